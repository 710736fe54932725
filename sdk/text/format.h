// Package text: the one place where the system's printf-manner formatting
// lives. Every message, log line and error text of the kit and the collector
// is produced by Format.
//
// Verbs, the ones the system's messages use: %s (plain text), %d (decimal),
// %v (default text; an error renders as its text), %q (double-quoted, escaped
// like a quoted literal), %t (boolean), %x (hexadecimal integer), %f (fixed
// point, e.g. %.2f) and %% (a percent sign). A '-' (pad on the right) or '0'
// (pad numbers with zeros), a width counted in characters ("%-40s", "%02x")
// and a precision (for %f) may stand between '%' and the verb, and "%[n]s"
// picks the n-th argument (counting from 1); later verbs continue from there.
//
// Format is type-safe: arguments are captured as Arg values. A verb that does
// not fit its argument, a missing argument or an unused one never causes
// undefined behaviour; it leaves a visible marker in the text instead:
//   %!d(string=abc)   a verb that does not fit the argument, or no such verb
//   %!s(MISSING)      fewer arguments than verbs
//   %!(EXTRA int=3)   arguments left over
//   %!s(BADINDEX)     a bad %[n] index
//   %!(NOVERB)        a '%' at the end of the format
//
// Thread-safety: all functions are pure.
//
// Example:
//   std::string s = text::Format("plugin %s executing %s request", name, kind);
#ifndef SDK_TEXT_FORMAT_H_
#define SDK_TEXT_FORMAT_H_

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace sdk::text {

// One captured argument. Texts are held as views: an Arg must not outlive the
// argument it was made from (it lives for the duration of one Format call).
class Arg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kChar, kError, kNil };

  Arg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  Arg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  Arg(const char* s) : kind_(Kind::kString), str_(s ? std::string_view(s) : std::string_view()) {}
  Arg(bool b) : kind_(Kind::kBool), u_(b ? 1 : 0) {}
  Arg(char c) : kind_(Kind::kChar), i_(static_cast<unsigned char>(c)) {}
  Arg(std::nullptr_t) : kind_(Kind::kNil) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) Arg(T v)
      : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T v)
      : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}
  // Anything pointer-like whose pointee has Error() (an error value): rendered
  // as its text, or "<nil>" when null.
  template <typename E>
  requires requires(const E& e) {
    { e->Error() } -> std::convertible_to<std::string>;
    {static_cast<bool>(e)};
  }
  Arg(const E& e) : kind_(e ? Kind::kError : Kind::kNil), owned_(e ? std::string(e->Error()) : "") {
    str_ = owned_;
  }
  // Enumerations print as their underlying number.
  template <typename T>
  requires std::is_enum_v<T> Arg(T v) : Arg(static_cast<std::underlying_type_t<T>>(v)) {}

  Arg(const Arg& o) : kind_(o.kind_), str_(o.str_), i_(o.i_), u_(o.u_), f_(o.f_), owned_(o.owned_) {
    if (kind_ == Kind::kError) str_ = owned_;
  }
  Arg& operator=(const Arg&) = delete;

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string owned_;
};

using Args = std::span<const Arg>;

// Formats with already captured arguments (the form virtual functions take).
std::string FormatArgs(std::string_view format, Args args);

// Formats in the printf manner described above.
template <typename... A>
std::string Format(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(format, {});
  } else {
    const std::array<Arg, sizeof...(A)> captured{Arg(args)...};
    return FormatArgs(format, captured);
  }
}

// Go-style quoting (%q): double quotes around the text; \" \\ \a \b \f \n \r
// \t \v escaped; bytes of invalid UTF-8 as \xNN; non-printable characters as
// \uNNNN or \UNNNNNNNN; printable non-ASCII characters kept as they are.
std::string Quote(std::string_view s);

}  // namespace sdk::text

#endif  // SDK_TEXT_FORMAT_H_
