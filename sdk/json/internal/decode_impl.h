// The definitions behind sdk/json/decode.h: its templates, the raw name match
// and the list sizing. Include decode.h, not this.
#ifndef SDK_JSON_INTERNAL_DECODE_IMPL_H_
#define SDK_JSON_INTERNAL_DECODE_IMPL_H_

#include <simdjson.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sdk/errs/errs.h"
#include "sdk/json/decode.h"
#include "sdk/json/internal/grammar.h"

namespace sdk::json {

namespace internal {

// Field names must be ASCII: the fold rule below is the exact simple folding
// only for ASCII names. They hold no quote, backslash or control character
// and are shorter than the parser's padding, so that a member name is matched
// on its raw bytes (see RawIs). Reached at compile time, the throw stops the
// build.
constexpr std::string_view AsciiName(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) throw "JSON field names must be ASCII";
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      throw "JSON field names need no escape";
    }
  }
  if (name.size() >= simdjson::SIMDJSON_PADDING) throw "JSON field name too long";
  return name;
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The name of a member type in type errors.
template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (Record<T>) {
    return Schema<T>::kName;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "[]string";
  } else {
    static_assert(std::is_same_v<T, std::map<std::string, std::string>>, "no JSON decoder");
    return "map[string]string";
  }
}

// The first quote or backslash at or after p: in a string token of the
// padded buffer there is a closing quote, and the padding covers the bytes
// read past it. Sixteen bytes at a time where the processor has SSE2 (every
// x86-64 one); else eight, where a byte equal to the wanted one becomes zero
// after the xor, and the lowest zero byte of a word w sets the high bit of
// its byte in (w - 0x01..01) & ~w, and no byte below it is set.
inline const char* StringStop(const char* p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (;; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (hits != 0) return p + std::countr_zero(hits);
  }
#else
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  for (;; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    const uint64_t hits =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
    if (hits != 0) return p + (std::countr_zero(hits) >> 3);
  }
#endif
}

// The unescaped text of a string token (from its opening quote to the next
// token, white space after the closing quote allowed) into out, replacing
// it; STRING_ERROR for an escape the grammar does not have, TAPE_ERROR for
// anything else after the closing quote.
simdjson::error_code TokenText(std::string_view token, std::string& out);
// The unescaped text of a string whose content starts at p, appended to out;
// false for an escape the grammar does not have.
bool AppendUnescaped(const char* p, std::string& out);

// A scan of a padded body's structural index (one offset per token, made by
// simdjson's first stage): the fast path of the list decodes. It reads what
// the Decoder reads, by the same rules, where the Decoder would succeed, and
// returns false (giving up, not an error) on anything else; the caller then
// decodes member by member for the error. It skips an unread value by its
// brackets alone, as the on-demand iterator does, so that it goes on from
// where the iterator would; and it knows a token's bytes without a cursor
// object per value.
class Scan {
 public:
  Scan(const char* buf, const uint32_t* index, uint32_t tokens)
      : buf_(buf), index_(index), tokens_(tokens) {}
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  // The first byte of the current token, or '\0' past the last one.
  char At() const { return pos_ < tokens_ ? buf_[index_[pos_]] : '\0'; }
  const char* Here() const { return buf_ + index_[pos_]; }
  // How far into the body the current token starts.
  size_t Offset() const { return index_[pos_]; }
  // The current token up to the next one (the index ends with the body's
  // length after the last token).
  std::string_view Token() const {
    return {Here(), static_cast<size_t>(index_[pos_ + 1] - index_[pos_])};
  }
  void Next() { ++pos_; }
  bool AtEnd() const { return pos_ == tokens_; }
  uint32_t Position() const { return pos_; }
  void Rewind(uint32_t pos) { pos_ = pos; }

  // Past the value at the current token: a scalar is one token, an object or
  // an array runs to where its brackets balance (what lies inside is not
  // looked at, as the iterator does not).
  bool Skip() {
    static constexpr std::array<int8_t, 256> kDepth = [] {
      std::array<int8_t, 256> d{};
      d['{'] = d['['] = 1;
      d['}'] = d[']'] = -1;
      return d;
    }();
    const char c = At();
    if (c == '\0' || c == ',' || c == ':' || c == '}' || c == ']') return false;
    ++pos_;
    if (c != '{' && c != '[') return true;
    for (int depth = 1; pos_ < tokens_;) {
      depth += kDepth[static_cast<unsigned char>(buf_[index_[pos_++]])];
      if (depth == 0) return true;
    }
    return false;
  }

  // At a member: its name as the Decoder reads it (raw when it holds no
  // escape, else unescaped into a buffer of the scan) and past the colon.
  // *raw is set when the name lies in the body, whose padding may then be
  // read past its end.
  bool Name(std::string_view* name, bool* raw) {
    if (At() != '"' || pos_ + 1 >= tokens_ || buf_[index_[pos_ + 1]] != ':') return false;
    const char* start = Here() + 1;
    const char* stop = StringStop(start);
    if (*stop == '"') {
      *name = std::string_view(start, static_cast<size_t>(stop - start));
      *raw = true;
    } else {
      key_.assign(start, stop);
      if (!AppendUnescaped(stop, key_)) return false;
      *name = key_;
      *raw = false;
    }
    pos_ += 2;
    return true;
  }

  // While checking, texts, lists and maps are read but not kept, as for the
  // Decoder.
  bool checking = false;
  // Texts only checked are unescaped here.
  std::string scratch;

 private:
  const char* buf_;
  const uint32_t* index_;
  uint32_t tokens_;
  uint32_t pos_ = 0;
  std::string key_;
};

// The body's structural index in this thread's index, and a scan of it; the
// body is copied into this thread's padded buffer unless capacity (the bytes
// readable from body.data()) leaves kPadding after it. False where the first
// stage refuses the body (empty, invalid UTF-8, an unclosed string), which
// the Decoder then reads as it does.
bool IndexBody(std::string_view body, size_t capacity, std::optional<Scan>* scan);

inline bool ScanNull(Scan& s) {
  if (TrimSpace(s.Token()) != "null") return false;
  s.Next();
  return true;
}

inline bool ScanText(Scan& s, std::string& out) {
  const char c = s.At();
  if (c == 'n') return ScanNull(s);
  if (c != '"') return false;
  const std::string_view token = s.Token();
  const char* content = token.data() + 1;
  const char* end = StringStop(content);
  if (*end == '"' && end + 1 == token.data() + token.size()) {
    if (!s.checking) out.assign(content, end);
  } else if (TokenText(token, s.checking ? s.scratch : out) != simdjson::SUCCESS) {
    return false;
  }
  s.Next();
  return true;
}

inline bool ScanBool(Scan& s, bool& out) {
  const char c = s.At();
  if (c == 'n') return ScanNull(s);
  const std::string_view token = TrimSpace(s.Token());
  if (token == "true") {
    out = true;
  } else if (token == "false") {
    out = false;
  } else {
    return false;
  }
  s.Next();
  return true;
}

template <typename T>
bool ScanInteger(Scan& s, T& out, bool negative = true) {
  const char c = s.At();
  if (c == 'n') return ScanNull(s);
  if (c != '-' && (c < '0' || c > '9')) return false;
  const std::string_view token = TrimSpace(s.Token());
  if (!IsNumber(token) || token.find_first_of(".eE") != std::string_view::npos) return false;
  if (std::is_unsigned_v<T> && token.front() == '-') return false;
  T value{};
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return false;
  if constexpr (std::is_signed_v<T>) {
    if (!negative && value < 0) return false;
  }
  out = value;
  s.Next();
  return true;
}

// After a value in an object or an array: true and *more set at a comma,
// true at the closing bracket c.
inline bool ScanSeparator(Scan& s, char close, bool* more) {
  const char c = s.At();
  s.Next();
  *more = c == ',';
  return *more || c == close;
}

// The members of the object whose '{' is the current token, to its closing
// brace: member(name, raw) reads each value (see Scan::Name).
template <typename F>
bool ScanObject(Scan& s, F&& member) {
  s.Next();
  if (s.At() == '}') {
    s.Next();
    return true;
  }
  for (bool more = true; more;) {
    std::string_view name;
    bool raw = false;
    if (!s.Name(&name, &raw) || !member(name, raw)) return false;
    if (!ScanSeparator(s, '}', &more)) return false;
  }
  return true;
}

// read() with the scan only checking what it reads, as for a member that is
// not kept.
template <typename F>
bool ScanChecking(Scan& s, F&& read) {
  const bool was = s.checking;
  s.checking = true;
  const bool ok = read();
  s.checking = was;
  return ok;
}

inline bool ScanTexts(Scan& s, std::vector<std::string>& out) {
  const char c = s.At();
  if (c == 'n') {
    if (!ScanNull(s)) return false;
    out.clear();
    return true;
  }
  if (c != '[') return false;
  s.Next();
  if (!s.checking) out.clear();
  if (s.At() == ']') {
    s.Next();
    return true;
  }
  for (bool more = true; more;) {
    if (!ScanText(s, s.checking ? s.scratch : out.emplace_back())) return false;
    if (!ScanSeparator(s, ']', &more)) return false;
  }
  return true;
}

// A map key as the Decoder takes it: raw or unescaped, never folded.
inline bool ScanMap(Scan& s, std::map<std::string, std::string>& out) {
  const char c = s.At();
  if (c == 'n') {
    if (!ScanNull(s)) return false;
    if (!s.checking) out.clear();
    return true;
  }
  if (c != '{') return false;
  return ScanObject(s, [&](std::string_view key, bool) {
    if (s.checking) return ScanText(s, s.scratch);
    const size_t before = out.size();
    auto at = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple());
    if (out.size() != before) return ScanText(s, at->second);
    std::string value;
    if (!ScanText(s, value)) return false;
    at->second = std::move(value);
    return true;
  });
}

// The entry of key alone, as Decoder::DecodeEntry.
inline bool ScanEntry(Scan& s, std::optional<std::string>& out, std::string_view key) {
  const char c = s.At();
  if (c == 'n') {
    if (!ScanNull(s)) return false;
    if (!s.checking) out.reset();
    return true;
  }
  if (c != '{') return false;
  return ScanObject(s, [&](std::string_view name, bool) {
    if (s.checking || name != key) return ScanChecking(s, [&] { return ScanText(s, s.scratch); });
    if (!out) {
      out.emplace();
    } else {
      out->clear();
    }
    return ScanText(s, *out);
  });
}

template <Record R>
bool ScanMembers(Scan& s, R& out);

inline bool ScanValue(Scan& s, std::string& out) { return ScanText(s, out); }
inline bool ScanValue(Scan& s, bool& out) { return ScanBool(s, out); }
inline bool ScanValue(Scan& s, uint32_t& out) { return ScanInteger(s, out); }
inline bool ScanValue(Scan& s, int64_t& out) { return ScanInteger(s, out); }
inline bool ScanValue(Scan& s, uint64_t& out) { return ScanInteger(s, out); }
inline bool ScanValue(Scan& s, std::vector<std::string>& out) { return ScanTexts(s, out); }
inline bool ScanValue(Scan& s, std::map<std::string, std::string>& out) { return ScanMap(s, out); }

template <Record R>
bool ScanValue(Scan& s, R& out) {
  const char c = s.At();
  if (c == 'n') return ScanNull(s);
  if (c != '{') return false;
  return ScanMembers(s, out);
}

template <typename T>
bool ScanValue(Scan& s, std::optional<T>& out) {
  if (s.At() == 'n') {
    if (!ScanNull(s)) return false;
    if (!s.checking) out.reset();
    return true;
  }
  if (!out) out.emplace();
  return ScanValue(s, *out);
}

// Whether a member of type T can be scanned: a record only if all its fields
// can. A record's Schema must come before the tables that hold it, which
// are made (and their scans chosen) where they stand.
template <typename T>
constexpr bool Scannable() {
  if constexpr (IsOptional<T>::value) {
    return Scannable<typename T::value_type>();
  } else if constexpr (Record<T>) {
    for (const auto& f : Schema<T>::kFields) {
      if (f.scan == nullptr) return false;
    }
    return true;
  } else {
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                      std::is_same_v<T, uint32_t> || std::is_same_v<T, int64_t> ||
                      std::is_same_v<T, uint64_t> ||
                      std::is_same_v<T, std::vector<std::string>> ||
                      std::is_same_v<T, std::map<std::string, std::string>>,
                  "a record member's Schema is declared after the table that holds it");
    return true;
  }
}

template <typename R, auto M>
bool ScanMember(Scan& s, R& record) {
  return ScanValue(s, record.*M);
}

template <typename R, auto M>
bool ScanNonNegativeMember(Scan& s, R& record) {
  return ScanInteger(s, record.*M, false);
}

template <typename R, typename T>
bool ScanCheckedMember(Scan& s, R&) {
  T scratch{};
  return ScanChecking(s, [&] { return ScanValue(s, scratch); });
}

template <typename R, auto M, const std::string_view& K>
bool ScanEntryMember(Scan& s, R& record) {
  return ScanEntry(s, record.*M, K);
}

template <typename R, auto M>
using MemberType = std::remove_cvref_t<decltype(std::declval<R&>().*M)>;

template <typename R, auto M>
errs::Error DecodeMember(Decoder& d, Value& v, R& record) {
  return d.Decode(v, record.*M);
}

template <typename R, auto M>
errs::Error DecodeNonNegativeMember(Decoder& d, Value& v, R& record) {
  return d.DecodeNonNegative(v, record.*M);
}

template <typename R, auto M>
errs::Error DecodeRawMember(Decoder& d, Value& v, R& record) {
  return d.DecodeRaw(v, record.*M);
}

template <typename R, typename T>
errs::Error CheckMember(Decoder& d, Value& v, R&) {
  T scratch{};
  return d.CheckOnly([&] { return d.Decode(v, scratch); });
}

template <typename R, auto M, const std::string_view& K>
errs::Error DecodeEntryMember(Decoder& d, Value& v, R& record) {
  return d.DecodeEntry(v, record.*M, K);
}

// Whether the member name whose raw bytes start at raw (in the padded buffer,
// after the opening quote) is field I's name exactly: the name's bytes, then
// the closing quote. A name needs no escape, so a key written with escapes
// never matches here; the bytes compared may run past a shorter key, but not
// past the padding. The name is a constant, so the compare is a few loads.
template <typename R, size_t I>
bool RawIs(const char* raw) {
  static constexpr std::string_view kName = Schema<R>::kFields[I].name;
  return std::memcmp(raw, kName.data(), kName.size()) == 0 && raw[kName.size()] == '"';
}

// The first field whose name the raw key is exactly, if any.
template <typename R, size_t... I>
const Field<R>* FindRaw([[maybe_unused]] const char* raw, std::index_sequence<I...>) {
  const Field<R>* found = nullptr;
  (void)((RawIs<R, I>(raw) && (found = &Schema<R>::kFields[I], true)) || ...);
  return found;
}

// Field I's name and zeros after it, so that a name is compared a word at a
// time.
template <typename R, size_t I>
constexpr std::array<char, simdjson::SIMDJSON_PADDING> PaddedName() {
  std::array<char, simdjson::SIMDJSON_PADDING> padded{};
  const std::string_view name = Schema<R>::kFields[I].name;
  for (size_t i = 0; i < name.size(); ++i) padded[i] = name[i];
  return padded;
}

// Whether the raw name key (in the padded body, so that the words after its
// end may be read) is field I's name.
template <typename R, size_t I>
bool ScanNameIs(std::string_view key) {
  static constexpr std::string_view kName = Schema<R>::kFields[I].name;
  static constexpr std::array<char, simdjson::SIMDJSON_PADDING> kPadded = PaddedName<R, I>();
  if (key.size() != kName.size()) return false;
  size_t i = 0;
  for (; i + 8 <= kName.size(); i += 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, key.data() + i, 8);
    std::memcpy(&b, kPadded.data() + i, 8);
    if (a != b) return false;
  }
  if constexpr (kName.size() % 8 != 0) {
    constexpr uint64_t kMask = (uint64_t{1} << (8 * (kName.size() % 8))) - 1;
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, key.data() + i, 8);
    std::memcpy(&b, kPadded.data() + i, 8);
    if (((a ^ b) & kMask) != 0) return false;
  }
  return true;
}

template <typename R, size_t... I>
const Field<R>* ScanFindRaw([[maybe_unused]] std::string_view key, std::index_sequence<I...>) {
  const Field<R>* found = nullptr;
  (void)((ScanNameIs<R, I>(key) && (found = &Schema<R>::kFields[I], true)) || ...);
  return found;
}

// The first bytes of the keys that may name one of R's fields other than
// exactly: a name's first letter under either case, the first byte of the
// Kelvin sign or of the long s where that letter is k or s, and the backslash
// of an escape.
template <typename R>
constexpr std::array<bool, 256> FoldStarts() {
  std::array<bool, 256> starts{};
  starts['\\'] = true;
  for (const Field<R>& f : Schema<R>::kFields) {
    if (f.name.empty()) continue;
    const char c = f.name[0];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    starts[static_cast<unsigned char>(lower)] = true;
    starts[static_cast<unsigned char>(upper)] = true;
    if (lower == 'k') starts[0xE2] = true;
    if (lower == 's') starts[0xC5] = true;
  }
  return starts;
}

// An exact name first, then the first field that matches by folding. Folding
// never makes a key shorter than the name (the characters outside ASCII that
// fold to ASCII letters take two or three bytes, so neither is it more than
// three times longer), and a key that folds to the name starts with a letter
// of either case or a byte outside ASCII: these rule out most keys before
// folding.
template <typename R>
const Field<R>* Find(std::span<const Field<R>> fields, std::string_view key) {
  for (const Field<R>& f : fields) {
    if (key == f.name) return &f;
  }
  if (key.empty()) return nullptr;
  const unsigned char first = static_cast<unsigned char>(key[0]);
  for (const Field<R>& f : fields) {
    if (key.size() < f.name.size() || key.size() > 3 * f.name.size()) continue;
    if (first < 0x80 && (first | 0x20) != (static_cast<unsigned char>(f.name[0]) | 0x20)) {
      continue;
    }
    if (FoldEqual(key, f.name)) return &f;
  }
  return nullptr;
}

// The members of the object at the current token into R's fields, chosen as
// Decoder::Members chooses them.
template <Record R>
bool ScanMembers(Scan& s, R& out) {
  static constexpr std::span<const Field<R>> kFields(Schema<R>::kFields);
  static constexpr std::array<bool, 256> kFoldStarts = FoldStarts<R>();
  return ScanObject(s, [&](std::string_view key, bool raw) {
    const Field<R>* f =
        raw ? ScanFindRaw<R>(key, std::make_index_sequence<Schema<R>::kFields.size()>())
            : nullptr;
    // A name with an escape folds only from its unescaped text; one that
    // starts with no letter of a field's name matches none.
    if (f == nullptr && !key.empty() && (!raw || kFoldStarts[static_cast<unsigned char>(key[0])])) {
      f = Find(kFields, key);
    }
    return f == nullptr ? s.Skip() : f->scan(s, out);
  });
}

// Where a list is sized (see DecodeItems).
inline constexpr size_t kSample = 16;

template <typename R>
void Foretell(std::vector<R>& out, size_t read, size_t size) {
  const size_t foretold = kSample + kSample * (size - read) / read;
  out.reserve(foretold + foretold / 8);
}

// The list at the top of the scanned body as DecodeItems reads it, to the end.
template <Record R>
bool ScanItems(Scan& s, std::string_view body, std::vector<R>& out) {
  if (s.At() != '[') return false;
  s.Next();
  if (s.At() == ']') {
    s.Next();
    return s.AtEnd();
  }
  for (bool more = true; more;) {
    if (out.size() == kSample) {
      Foretell(out, s.Offset(), body.size());
    }
    const char c = s.At();
    if (c == '{') {
      if (!ScanMembers(s, out.emplace_back())) return false;
    } else if (c == 'n') {
      if (!ScanNull(s)) return false;
      out.emplace_back();
    } else {
      return false;
    }
    if (!ScanSeparator(s, ']', &more)) return false;
  }
  if (out.capacity() > 2 * out.size() && out.size() > kSample) out.shrink_to_fit();
  return s.AtEnd();
}

// The elements of the array at the top of doc, whose text is body. Once the
// first kSample elements are read, the list is sized for as many more as
// their average length foretells in the rest of the body (with an eighth
// more), which saves most of the moves of growing it one doubling at a time.
// A list much shorter than foretold is shrunk, so that it never holds more
// than twice its size, as doubling gives at worst.
template <Record R>
errs::Error DecodeItems(Decoder& d, simdjson::ondemand::document& doc, std::string_view body,
                        std::vector<R>& out) {
  namespace od = simdjson::ondemand;
  od::array items;
  if (auto code = doc.get_array().get(items)) return d.SyntaxError(code);
  for (auto item : items) {
    od::value v;
    if (auto code = std::move(item).get(v)) return d.SyntaxError(code);
    if (out.size() == kSample) {
      Foretell(out, static_cast<size_t>(v.raw_json_token().data() - body.data()), body.size());
    }
    od::json_type kind;
    if (auto code = v.type().get(kind)) return d.SyntaxError(code);
    if (kind != od::json_type::object && kind != od::json_type::null) {
      return d.ElementError(v, "a list element of type " + std::string(Schema<R>::kName));
    }
    ORV_RETURN_IF_ERROR(d.Decode(v, out.emplace_back()));
  }
  if (out.capacity() > 2 * out.size() && out.size() > kSample) out.shrink_to_fit();
  return nullptr;
}

// The parsed body, in this thread's parser. capacity is how many bytes are
// readable from body.data(): with kPadding of them after the body it is
// parsed where it stands, else copied once into this thread's padded buffer
// (as is a body with invalid UTF-8, replaced there).
errs::Error Parse(std::string_view body, size_t capacity, const Options& options, Decoder& d,
                  simdjson::ondemand::document* doc, std::string_view* text);

// The answer's top level as a list of `name`: a null is an empty list (*null
// set), anything else but a list fails as the Engine's client would.
inline errs::Error TopLevelList(Decoder& d, simdjson::ondemand::document& doc,
                                std::string_view text, std::string_view name, bool* null) {
  namespace od = simdjson::ondemand;
  od::json_type kind;
  if (auto code = doc.type().get(kind)) return d.SyntaxError(code);
  *null = kind == od::json_type::null;
  if (*null) return d.TopLevelNull(doc, text);
  if (kind != od::json_type::array) {
    return d.TopLevelError(doc, text, "a list of type " + std::string(name));
  }
  return nullptr;
}

template <Record R>
errs::Result<std::vector<R>> DecodeArrayByMembers(std::string_view body, size_t capacity,
                                                  const Options& options) {
  namespace od = simdjson::ondemand;
  Decoder d(options);
  od::document doc;
  std::string_view text;
  ORV_RETURN_IF_ERROR(Parse(body, capacity, options, d, &doc, &text));
  std::vector<R> out;
  bool null = false;
  ORV_RETURN_IF_ERROR(TopLevelList(d, doc, text, Schema<R>::kName, &null));
  if (null) return out;
  ORV_RETURN_IF_ERROR(DecodeItems(d, doc, text, out));
  ORV_RETURN_IF_ERROR(d.AtEnd(doc));
  return out;
}

// A strict decode checks the whole syntax first, which the scan would not
// save.
template <Record R>
errs::Result<std::vector<R>> DecodeArray(std::string_view body, size_t capacity,
                                         const Options& options) {
  if constexpr (Scannable<R>()) {
    std::optional<Scan> scan;
    if (!options.strict && IndexBody(body, capacity, &scan)) {
      std::vector<R> out;
      if (ScanItems(*scan, body, out)) return out;
    }
  }
  return DecodeArrayByMembers<R>(body, capacity, options);
}

// FindInArray's walk over a scanned body: the probe of each element, then
// the element read again as an R from its first token when it matches.
template <Record Probe, Record R, typename Match, typename Reset>
bool ScanFind(Scan& s, std::optional<R>& found, Match& match, Reset& reset) {
  if (s.At() != '[') return false;
  s.Next();
  if (s.At() == ']') {
    s.Next();
    return s.AtEnd();
  }
  Probe probe{};
  for (bool more = true; more;) {
    reset(probe);
    const char c = s.At();
    if (c == 'n') {
      if (!ScanNull(s)) return false;
      if (!found && match(probe)) found.emplace();
    } else if (c == '{') {
      const uint32_t start = s.Position();
      if (!ScanMembers(s, probe)) return false;
      if (!found && match(probe)) {
        const uint32_t end = s.Position();
        s.Rewind(start);
        if (!ScanMembers(s, found.emplace()) || s.Position() != end) return false;
      }
    } else {
      return false;
    }
    if (!ScanSeparator(s, ']', &more)) return false;
  }
  return s.AtEnd();
}

template <Record Probe, Record R, typename Match, typename Reset>
errs::Result<std::optional<R>> FindInArrayByMembers(std::string_view body, size_t capacity,
                                                    const Options& options, Match& match,
                                                    Reset& reset) {
  namespace od = simdjson::ondemand;
  Decoder d(options);
  od::document doc;
  std::string_view text;
  ORV_RETURN_IF_ERROR(Parse(body, capacity, options, d, &doc, &text));
  std::optional<R> found;
  bool null = false;
  ORV_RETURN_IF_ERROR(TopLevelList(d, doc, text, Schema<R>::kName, &null));
  if (null) return found;
  od::json_type kind;
  od::array items;
  if (auto code = doc.get_array().get(items)) return d.SyntaxError(code);
  Probe probe{};
  for (auto item : items) {
    od::value v;
    if (auto code = std::move(item).get(v)) return d.SyntaxError(code);
    if (auto code = v.type().get(kind)) return d.SyntaxError(code);
    if (kind != od::json_type::object && kind != od::json_type::null) {
      return d.ElementError(v, "a list element of type " + std::string(Schema<R>::kName));
    }
    reset(probe);
    if (kind == od::json_type::null) {
      // A null element is an empty record, which may match too.
      ORV_RETURN_IF_ERROR(d.Decode(v, probe));
      if (!found && match(probe)) found.emplace();
      continue;
    }
    od::object obj;
    if (auto code = v.get_object().get(obj)) return d.SyntaxError(code);
    ORV_RETURN_IF_ERROR(d.Members(obj, probe));
    if (found || !match(probe)) continue;
    // The probe has checked the element: the second walk of it over the same
    // index only builds.
    if (auto code = obj.reset().error()) return d.SyntaxError(code);
    ORV_RETURN_IF_ERROR(d.Members(obj, found.emplace()));
  }
  ORV_RETURN_IF_ERROR(d.AtEnd(doc));
  return found;
}

template <Record Probe, Record R, typename Match, typename Reset>
errs::Result<std::optional<R>> FindInArray(std::string_view body, size_t capacity,
                                           const Options& options, Match& match, Reset& reset) {
  if constexpr (Scannable<Probe>() && Scannable<R>()) {
    std::optional<Scan> scan;
    if (!options.strict && IndexBody(body, capacity, &scan)) {
      std::optional<R> found;
      if (ScanFind<Probe, R>(*scan, found, match, reset)) return found;
    }
  }
  return FindInArrayByMembers<Probe, R>(body, capacity, options, match, reset);
}

}  // namespace internal

template <typename R, typename T>
constexpr Field<R> CheckedMember(std::string_view name) {
  return {internal::AsciiName(name), &internal::CheckMember<R, T>,
          internal::Scannable<T>() ? &internal::ScanCheckedMember<R, T> : nullptr};
}

template <typename R, auto M, const std::string_view& K>
constexpr Field<R> MapKeyMember(std::string_view name) {
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::declval<R&>().*M)>,
                               std::optional<std::string>>,
                "a map entry member is an optional text");
  return {internal::AsciiName(name), &internal::DecodeEntryMember<R, M, K>,
          &internal::ScanEntryMember<R, M, K>};
}

template <Record Probe, Record R, typename Match, typename Reset>
errs::Result<std::optional<R>> FindInArray(simdjson::padded_string_view body,
                                           const Options& options, Match&& match,
                                           Reset&& reset) {
  return internal::FindInArray<Probe, R>(body, body.capacity(), options, match, reset);
}

template <typename R, auto M>
constexpr Field<R> Member(std::string_view name) {
  return {internal::AsciiName(name), &internal::DecodeMember<R, M>,
          internal::Scannable<internal::MemberType<R, M>>() ? &internal::ScanMember<R, M>
                                                            : nullptr};
}

template <typename R, auto M>
constexpr Field<R> NonNegativeMember(std::string_view name) {
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::declval<R&>().*M)>, int64_t>,
                "a non-negative member is an int64_t");
  return {internal::AsciiName(name), &internal::DecodeNonNegativeMember<R, M>,
          &internal::ScanNonNegativeMember<R, M>};
}

template <typename R, auto M>
constexpr Field<R> RawMember(std::string_view name) {
  return {internal::AsciiName(name), &internal::DecodeRawMember<R, M>};
}

inline errs::Error Decoder::Text(Value& v, std::string& out, std::string_view type) {
  simdjson::ondemand::json_type kind;
  ORV_RETURN_IF_ERROR(Kind(v, &kind));
  if (kind == simdjson::ondemand::json_type::null) return nullptr;
  if (kind != simdjson::ondemand::json_type::string) return TypeError(v, kind, type);
  // The token runs from the opening quote to the next token. Most strings
  // hold no escape and end right before it.
  const std::string_view token = v.raw_json_token();
  const char* content = token.data() + 1;
  const char* end = internal::StringStop(content);
  if (*end == '"' && end + 1 == token.data() + token.size()) {
    if (!checking_) out.assign(content, end);
    return nullptr;
  }
  return TextOf(token, checking_ ? scratch_ : out);
}

template <typename T>
errs::Error Decoder::Decode(Value& v, std::optional<T>& out) {
  simdjson::ondemand::json_type kind;
  ORV_RETURN_IF_ERROR(Kind(v, &kind));
  if (kind == simdjson::ondemand::json_type::null) {
    if (!checking_) out.reset();
    return nullptr;
  }
  if (!out) out.emplace();
  return Decode(v, *out);
}

template <Record R>
errs::Error Decoder::Decode(Value& v, R& out) {
  simdjson::ondemand::json_type kind;
  ORV_RETURN_IF_ERROR(Kind(v, &kind));
  if (kind == simdjson::ondemand::json_type::null) return nullptr;
  if (kind != simdjson::ondemand::json_type::object) {
    return TypeError(v, kind, Schema<R>::kName);
  }
  simdjson::ondemand::object obj;
  if (auto code = v.get_object().get(obj)) return SyntaxError(code);
  return Members(obj, out);
}

template <Record R>
errs::Error Decoder::Members(simdjson::ondemand::object& obj, R& out) {
  static constexpr std::span<const Field<R>> kFields(Schema<R>::kFields);
  for (auto member : obj) {
    simdjson::ondemand::field field;
    if (auto code = std::move(member).get(field)) return SyntaxError(code);
    // Most names that a field reads are written exactly; of the others, only
    // those that may fold to a field's name are unescaped and folded, and
    // the rest are only checked for a malformed escape.
    static constexpr std::array<bool, 256> kFoldStarts = internal::FoldStarts<R>();
    const char* raw = field.key().raw();
    const Field<R>* f =
        internal::FindRaw<R>(raw, std::make_index_sequence<Schema<R>::kFields.size()>());
    if (f == nullptr) {
      std::string_view key;
      if (kFoldStarts[static_cast<unsigned char>(raw[0])]) {
        ORV_RETURN_IF_ERROR(Key(field, &key));
        f = internal::Find(kFields, key);
      } else if (*internal::StringStop(raw) == '\\') {
        ORV_RETURN_IF_ERROR(Key(field, &key));
      }
    }
    if (f == nullptr) continue;  // the iterator skips the value unread
    Push(f->name);
    errs::Error err = f->decode(*this, field.value(), out);
    Pop();
    if (err) return err;
  }
  return nullptr;
}

template <Record R>
errs::Result<R> DecodeObject(std::string_view body, const Options& options) {
  namespace od = simdjson::ondemand;
  Decoder d(options);
  od::document doc;
  std::string_view text;
  ORV_RETURN_IF_ERROR(internal::Parse(body, 0, options, d, &doc, &text));
  od::json_type kind;
  if (auto code = doc.type().get(kind)) return d.SyntaxError(code);
  R out{};
  if (kind == od::json_type::null) {
    ORV_RETURN_IF_ERROR(d.TopLevelNull(doc, text));
    return out;
  }
  if (kind != od::json_type::object) {
    const std::string target = options.target.empty()
                                   ? "a value of type " + std::string(Schema<R>::kName)
                                   : std::string(options.target);
    return d.TopLevelError(doc, text, target);
  }
  od::object obj;
  if (auto code = doc.get_object().get(obj)) return d.SyntaxError(code);
  ORV_RETURN_IF_ERROR(d.Members(obj, out));
  ORV_RETURN_IF_ERROR(d.AtEnd(doc));
  return out;
}

template <Record R>
errs::Result<std::vector<R>> DecodeArray(std::string_view body, const Options& options) {
  return internal::DecodeArray<R>(body, 0, options);
}

template <Record R>
errs::Result<std::vector<R>> DecodeArrayByMembers(std::string_view body, const Options& options) {
  return internal::DecodeArrayByMembers<R>(body, 0, options);
}

template <Record R>
errs::Result<std::vector<R>> DecodeArray(simdjson::padded_string_view body,
                                         const Options& options) {
  return internal::DecodeArray<R>(body, body.capacity(), options);
}

}  // namespace sdk::json

#endif  // SDK_JSON_INTERNAL_DECODE_IMPL_H_
