// Package errs: the kit's error values.
//
// Every failure is an immutable error value, shared by reference (Error holds
// a shared pointer to a const ErrorValue; null means "no error"), that renders
// as one line of text through Error(). A dropped Error is a compile error
// under -Werror. Two kinds live here:
//   - message errors (New, Errorf): the text of a message;
//   - wrapped errors (Wrap, Wrapf): a context message around a cause, whose
//     raw text is "msg: cause".
// Their rendered text is normalised once, at the outermost link: Unicode white
// space trimmed, the first character upper-cased, a final full stop added. So
//   Wrap(Wrap(New("c"), "b"), "a")->Error() == "A: b: c."
// Platform errors (sockets, files, decoders) are made with Platform(): they
// render their text unchanged and offer no Unwrap.
//
// Is(err, target) is the identity test: it walks the Unwrap chain and compares
// each link with the target by identity (coded errors of orverr compare by
// value, see orverr.h). Errors are never compared by their text.
//
// Result<T> is what an operation that gives a value or fails returns: either
// a T or a non-null Error, never both, never neither. It converts implicitly
// from either, so a function returns a value or an error alike:
//
//   Result<Service> findService(const std::string& id) {
//     ORV_ASSIGN_OR_RETURN(std::vector<Service> services, getServices());
//     for (Service& s : services) if (s.ID == id) return std::move(s);
//     return New("service not found: " + id);
//   }
//
// ORV_ASSIGN_OR_RETURN(lhs, expr) evaluates expr, a Result; on an error it
// returns that same error (unwrapped, so identity tests still see it) from the
// enclosing function, whose return type must accept an Error (a Result or an
// Error); otherwise it moves the value into lhs, a declaration or a variable.
// It expands to several statements: not for the branch of a brace-less if.
// Where a layer adds context, test ok() and Wrap error() by hand.
//
// ORV_RETURN_IF_ERROR(expr) evaluates expr, an Error, and returns it from the
// enclosing function when it is not null, unwrapped like the above:
//
//   ORV_RETURN_IF_ERROR(conn.WriteAll(frame));
//
// Reading the value of an error, or making a Result from a null Error, is a
// programming error: the process writes a message naming the fault (and the
// error's text) on standard error and aborts. A literal nullptr does not
// compile, as it would not say whether it meant a null value or no error.
//
// Thread-safety: error values are immutable; any thread may create, share and
// render them. A Result is a plain value, as safe as its T.
#ifndef SDK_ERRS_ERRS_H_
#define SDK_ERRS_ERRS_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sdk/text/format.h"

namespace sdk::errs {

class ErrorValue;

// A shared reference to an immutable error value; null means "no error".
// [[nodiscard]] so that a dropped error fails the build (-Werror): where
// dropping one is meant, the call site says so with a (void) cast and a why.
// It behaves as the shared pointer it holds: null, a bool test, ->, ==, and
// implicit construction from a shared pointer to any error kind.
class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  Error(std::nullptr_t) noexcept {}
  template <typename V>
  requires std::is_convertible_v<V*, const ErrorValue*>
  Error(std::shared_ptr<V> v) noexcept : v_(std::move(v)) {}

  explicit operator bool() const noexcept { return v_ != nullptr; }
  const ErrorValue* operator->() const noexcept { return v_.get(); }
  const ErrorValue& operator*() const noexcept { return *v_; }
  const ErrorValue* get() const noexcept { return v_.get(); }

  // Identity: the same error object, or both null.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.v_ == b.v_; }
  friend bool operator==(const Error& a, std::nullptr_t) noexcept { return !a.v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

// The interface every error value implements.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The rendered text.
  virtual std::string Error() const = 0;
  // True when the value offers Unwrap (a link of a chain).
  virtual bool HasUnwrap() const { return false; }
  // The next error of the chain; null when there is none.
  virtual errs::Error Unwrap() const { return nullptr; }
  // True when the value offers rawError (message and wrapped errors only).
  virtual bool HasRawError() const { return false; }
  // The text before normalisation.
  virtual std::string rawError() const { return Error(); }
  // Equality used by Is: identity unless a kind says otherwise.
  virtual bool Equals(const ErrorValue& other) const { return this == &other; }
};

// Normalises a text: trims Unicode white space, upper-cases the first
// character, appends "." unless the text ends with one; empty stays empty.
std::string orvaneErrorString(std::string_view s);

// A message error.
Error New(std::string_view msg);

// New of the formatted text.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  return New(text::Format(format, args...));
}

// A wrapped error; a null cause is kept and renders as "nil error".
Error Wrap(Error err, std::string_view msg);

// Wrap with a formatted message.
template <typename... A>
Error Wrapf(Error err, std::string_view format, const A&... args) {
  return Wrap(std::move(err), text::Format(format, args...));
}

// A platform error: renders its text as given, has no Unwrap and no rawError.
Error Platform(std::string_view text);

// The identity test.
bool Is(const Error& err, const Error& target);

namespace internal {
// Ends the process for a misuse of Result; err may be null.
[[noreturn]] void resultFault(std::string_view what, const Error& err);

// What makes a Result an error: an Error or a coded error, not a literal null.
template <typename E>
concept errorLike =
    std::is_convertible_v<E&&, Error> && !std::is_same_v<std::remove_cvref_t<E>, std::nullptr_t>;

// What makes a Result<T> a value: anything a T is made from that is no error.
template <typename U, typename T, typename Self>
concept valueLike = std::is_constructible_v<T, U&&> && !std::is_convertible_v<U&&, Error> &&
                    !std::is_same_v<std::remove_cvref_t<U>, Self>;
}  // namespace internal

// A T or an error; see the file comment.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_convertible_v<T, Error>, "a Result of an error is an Error");

 public:
  // Implicit where T itself converts implicitly from the argument.
  template <typename U>
  requires internal::valueLike<U, T, Result>
  explicit(!std::is_convertible_v<U&&, T>) Result(U&& value) : value_(std::forward<U>(value)) {}

  template <internal::errorLike E>
  Result(E&& err) : err_(std::forward<E>(err)) {
    if (!err_) internal::resultFault("errs::Result made from a null error", nullptr);
  }

  // Ambiguous: a null value of a pointer T, or no error? Say which.
  Result(std::nullptr_t) = delete;

  // True when the Result holds a value.
  bool ok() const { return !err_; }

  // The error; null when ok().
  const Error& error() const { return err_; }

  // The value; aborts when !ok().
  const T& value() const& {
    check();
    return *value_;
  }
  T& value() & {
    check();
    return *value_;
  }
  T&& value() && {
    check();
    return std::move(*value_);
  }

  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

 private:
  void check() const {
    if (err_) internal::resultFault("value of an errs::Result that holds an error", err_);
  }

  // Exactly one of the two is set.
  std::optional<T> value_;
  Error err_;
};

#define ORV_ERRS_CONCAT_INNER_(a, b) a##b
#define ORV_ERRS_CONCAT_(a, b) ORV_ERRS_CONCAT_INNER_(a, b)
#define ORV_ASSIGN_OR_RETURN(lhs, expr) \
  ORV_ASSIGN_OR_RETURN_IMPL_(ORV_ERRS_CONCAT_(orvResult_, __LINE__), lhs, expr)
#define ORV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return tmp.error();               \
  lhs = std::move(tmp).value()
#define ORV_RETURN_IF_ERROR(expr)                           \
  do {                                                      \
    if (::sdk::errs::Error orvErr_ = (expr)) return orvErr_; \
  } while (0)

}  // namespace sdk::errs

#endif  // SDK_ERRS_ERRS_H_
