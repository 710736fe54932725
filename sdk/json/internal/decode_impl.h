// The definitions behind sdk/json/decode.h: its templates, the raw name match
// and the list sizing. Include decode.h, not this.
#ifndef SDK_JSON_INTERNAL_DECODE_IMPL_H_
#define SDK_JSON_INTERNAL_DECODE_IMPL_H_

#include <simdjson.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sdk/errs/errs.h"
#include "sdk/json/decode.h"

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

// The first quote or backslash at or after p, eight bytes at a time: in a
// string token of the padded buffer there is a closing quote, and the padding
// covers the bytes read past it. A byte equal to the wanted one becomes zero
// after the xor; the lowest zero byte of a word w sets the high bit of its
// byte in (w - 0x01..01) & ~w, and no byte below it is set.
inline const char* StringStop(const char* p) {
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
}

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
  const bool was = d.Checking();
  d.SetChecking(true);
  errs::Error err = d.Decode(v, scratch);
  d.SetChecking(was);
  return err;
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
  constexpr size_t kSample = 16;
  od::array items;
  if (auto code = doc.get_array().get(items)) return d.SyntaxError(code);
  for (auto item : items) {
    od::value v;
    if (auto code = std::move(item).get(v)) return d.SyntaxError(code);
    if (out.size() == kSample) {
      const size_t read = static_cast<size_t>(v.raw_json_token().data() - body.data());
      const size_t foretold = kSample + kSample * (body.size() - read) / read;
      out.reserve(foretold + foretold / 8);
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
errs::Result<std::vector<R>> DecodeArray(std::string_view body, size_t capacity,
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

template <Record Probe, Record R, typename Match, typename Reset>
errs::Result<std::optional<R>> FindInArray(std::string_view body, size_t capacity,
                                           const Options& options, Match& match, Reset& reset) {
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

}  // namespace internal

template <typename R, typename T>
constexpr Field<R> CheckedMember(std::string_view name) {
  return {internal::AsciiName(name), &internal::CheckMember<R, T>};
}

template <typename R, auto M, const std::string_view& K>
constexpr Field<R> MapKeyMember(std::string_view name) {
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::declval<R&>().*M)>,
                               std::optional<std::string>>,
                "a map entry member is an optional text");
  return {internal::AsciiName(name), &internal::DecodeEntryMember<R, M, K>};
}

template <Record Probe, Record R, typename Match, typename Reset>
errs::Result<std::optional<R>> FindInArray(simdjson::padded_string_view body,
                                           const Options& options, Match&& match,
                                           Reset&& reset) {
  return internal::FindInArray<Probe, R>(body, body.capacity(), options, match, reset);
}

template <typename R, auto M>
constexpr Field<R> Member(std::string_view name) {
  return {internal::AsciiName(name), &internal::DecodeMember<R, M>};
}

template <typename R, auto M>
constexpr Field<R> NonNegativeMember(std::string_view name) {
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(std::declval<R&>().*M)>, int64_t>,
                "a non-negative member is an int64_t");
  return {internal::AsciiName(name), &internal::DecodeNonNegativeMember<R, M>};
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
errs::Result<std::vector<R>> DecodeArray(simdjson::padded_string_view body,
                                         const Options& options) {
  return internal::DecodeArray<R>(body, body.capacity(), options);
}

}  // namespace sdk::json

#endif  // SDK_JSON_INTERNAL_DECODE_IMPL_H_
