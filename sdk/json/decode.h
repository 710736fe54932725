// Package json: decoding JSON text into typed records, with one rule set for
// every decoder of the kit and the collector (agent messages, Engine answers).
//
// The rules are those of the common JSON decoders that the agent and the
// Docker Engine are written with, so that both peers' texts read here as they
// read there:
//  - A record's members are taken in document order; a later member that
//    matches a field overwrites what an earlier one stored ({"id":1,"ID":2}
//    gives 2).
//  - A member name matches a field exactly, or else under Unicode simple case
//    folding ("ID", "Id", and "\u212a" for "k", "\u017f" for "s"). A field
//    matched exactly is chosen before any field matched by folding.
//  - Members that match no field are skipped whatever they hold: numbers of
//    any size (1e400, 30-digit integers) and deep nesting never fail a decode.
//  - null leaves a scalar or a record as it is and empties an optional, a list
//    or a map. An object decodes into the record or map already there, so the
//    members of a repeated record merge; a list replaces the list.
//  - Strings are unescaped; invalid UTF-8 and lone surrogate escapes ("\ud800")
//    become U+FFFD, as those decoders do, rather than failing the decode.
//  - The body is one value: anything but white space after it is malformed
//    JSON, whatever the value's kind.
//  - A value of the wrong kind, a fraction or exponent for an integer, or a
//    number outside the field's range fails the whole decode with
//    "cannot unmarshal <value> into field <path> of type <type>", where the
//    value is the JSON kind ("string", "number 1.5", "object", ...) and the
//    path is the field names from the top, joined by dots.
//
// A record is described by specialising Schema with its type name and its
// field table; fields are made with Member (decoded by the member's type) or
// RawMember (any JSON value kept as its compact text):
//
//   template <>
//   struct sdk::json::Schema<Status> {
//     static constexpr std::string_view kName = "Status";
//     static constexpr std::array kFields = {Member<Status, &Status::State>("State"),
//                                            Member<Status, &Status::ExitCode>("ExitCode")};
//   };
//   errs::Error err = sdk::json::DecodeArray(body, &statuses, {.prefix = "json: "});
//
// Member types: std::string, uint32_t, int64_t, uint64_t, records with a
// Schema, std::optional of these, std::vector<std::string> and
// std::map<std::string, std::string>. Field names are ASCII (checked when the
// table is built at compile time).
//
// Errors are platform errors (errs::Platform) carrying the reason, with the
// options' prefix in front. Decoding is thread-safe: each thread has its own
// parser and padded buffer (for the bodies that have no padding of their
// own), kept for the thread's next decode (and freed when the thread ends).
#ifndef SDK_JSON_DECODE_H_
#define SDK_JSON_DECODE_H_

#include <simdjson.h>

#include <array>
#include <bit>
#include <concepts>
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

namespace sdk::json {

// How a decoder's errors read and how much of the body it checks. Each user
// keeps the error texts that its peers and logs already show.
struct Options {
  // Put before every error text (for example "json: ").
  std::string_view prefix = {};
  // Fields named as "a.b" in quotes rather than plainly.
  bool quote_fields = false;
  // Check the whole body against the JSON grammar before decoding. simdjson
  // skips members that no field reads without checking what they hold, so
  // only a strict decoder refuses malformed JSON inside an ignored member.
  bool strict = false;
  // What DecodeObject names as the target when the body is no object; empty
  // for "a value of type <name>".
  std::string_view target = {};
};

template <typename T>
struct Schema;  // specialised for each record: kName and kFields

class Decoder;
using Value = simdjson::ondemand::value;

// One field of record R: its JSON member name and how to decode a value into it.
template <typename R>
struct Field {
  std::string_view name;
  errs::Error (*decode)(Decoder& d, Value& v, R& record);
};

template <typename T>
concept Record = requires {
  { Schema<T>::kName } -> std::convertible_to<std::string_view>;
  Schema<T>::kFields;
};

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
}  // namespace internal

// A field stored in member M of R, decoded by the member's type.
template <typename R, auto M>
constexpr Field<R> Member(std::string_view name);

// A field holding any JSON value, stored as its compact text in member M (a
// std::optional<std::string>); null and absence give no value.
template <typename R, auto M>
constexpr Field<R> RawMember(std::string_view name);

// Decodes an object into *out; null decodes to nothing. Null on success.
template <Record R>
errs::Error DecodeObject(std::string_view body, R* out, const Options& options);

// Decodes an array of records into *out, replacing what it held; null gives an
// empty list, and a null element an empty record. On failure *out is empty.
template <Record R>
errs::Error DecodeArray(std::string_view body, std::vector<R>* out, const Options& options);

// The same, for a body with at least kPadding readable bytes after its end
// (a std::string with that much spare capacity: padded_string_view(s)): such
// a body is parsed where it stands instead of being copied first. The bytes
// after the end are only read, never written, and may hold anything.
template <Record R>
errs::Error DecodeArray(simdjson::padded_string_view body, std::vector<R>* out,
                        const Options& options);

// The bytes a body needs after its end to be parsed in place.
inline constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;

// Reports whether key matches the ASCII name under simple case folding.
bool FoldEqual(std::string_view key, std::string_view name);

// The state of one decode: the options, the path of fields being decoded and
// a scratch buffer for escaped member names. Made by DecodeObject and
// DecodeArray for one call, on one thread.
class Decoder {
 public:
  explicit Decoder(const Options& options) : options_(options) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  errs::Error Decode(Value& v, std::string& out) { return Text(v, out, "string"); }
  errs::Error Decode(Value& v, uint32_t& out);
  errs::Error Decode(Value& v, int64_t& out);
  errs::Error Decode(Value& v, uint64_t& out);
  errs::Error Decode(Value& v, std::vector<std::string>& out);
  errs::Error Decode(Value& v, std::map<std::string, std::string>& out);
  template <typename T>
  errs::Error Decode(Value& v, std::optional<T>& out);
  template <Record R>
  errs::Error Decode(Value& v, R& out);
  errs::Error DecodeRaw(Value& v, std::optional<std::string>& out);

  // The members of obj, in order, into the fields of R's table.
  template <Record R>
  errs::Error Members(simdjson::ondemand::object& obj, R& out);

  // A null at the top decodes to nothing; anything else there that is not
  // what the decode wants is refused, naming the target.
  errs::Error TopLevelNull(simdjson::ondemand::document& doc, std::string_view body);
  errs::Error TopLevelError(simdjson::ondemand::document& doc, std::string_view body,
                            std::string_view target);
  errs::Error ElementError(Value& v, std::string_view target);
  // Anything after the root value, once it is read, is malformed JSON.
  errs::Error AtEnd(simdjson::ondemand::document& doc);
  errs::Error SyntaxError(simdjson::error_code code) const;

 private:
  // The kind of the value; a syntax error for a literal starting with n that
  // is not null (the on-demand parser reads only the first byte).
  errs::Error Kind(Value& v, simdjson::ondemand::json_type* kind) {
    if (auto code = v.type().get(*kind)) return SyntaxError(code);
    if (*kind == simdjson::ondemand::json_type::null) return NullLiteral(v);
    return nullptr;
  }
  errs::Error NullLiteral(Value& v);
  errs::Error TypeError(Value& v, simdjson::ondemand::json_type kind, std::string_view type);
  // Text and Kind are inline: they run for most values of a decode.
  errs::Error Text(Value& v, std::string& out, std::string_view type);
  // The string token with escapes or white space after it.
  errs::Error TextOf(std::string_view token, std::string& out);
  template <typename T>
  errs::Error Integer(Value& v, T& out, std::string_view type);
  errs::Error Key(simdjson::ondemand::field& field, std::string_view* key);
  errs::Error Error(std::string_view reason) const;
  std::string Path() const;
  void Push(std::string_view name) {
    if (depth_ < path_.size()) path_[depth_] = name;
    ++depth_;
  }
  void Pop() { --depth_; }

  const Options& options_;
  std::array<std::string_view, 16> path_{};
  size_t depth_ = 0;
  std::string key_;
};

// ---------------------------------------------------------------------------
// Implementation details.

namespace internal {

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
errs::Error DecodeRawMember(Decoder& d, Value& v, R& record) {
  return d.DecodeRaw(v, record.*M);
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
    if (auto err = d.Decode(v, out.emplace_back())) return err;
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

template <Record R>
errs::Error DecodeArray(std::string_view body, size_t capacity, std::vector<R>* out,
                        const Options& options) {
  namespace od = simdjson::ondemand;
  out->clear();
  Decoder d(options);
  od::document doc;
  std::string_view text;
  if (auto err = Parse(body, capacity, options, d, &doc, &text)) return err;
  od::json_type kind;
  if (auto code = doc.type().get(kind)) return d.SyntaxError(code);
  if (kind == od::json_type::null) return d.TopLevelNull(doc, text);
  if (kind != od::json_type::array) {
    return d.TopLevelError(doc, text, "a list of type " + std::string(Schema<R>::kName));
  }
  errs::Error err = DecodeItems(d, doc, text, *out);
  if (!err) err = d.AtEnd(doc);
  if (err) out->clear();
  return err;
}

}  // namespace internal

template <typename R, auto M>
constexpr Field<R> Member(std::string_view name) {
  return {internal::AsciiName(name), &internal::DecodeMember<R, M>};
}

template <typename R, auto M>
constexpr Field<R> RawMember(std::string_view name) {
  return {internal::AsciiName(name), &internal::DecodeRawMember<R, M>};
}

inline errs::Error Decoder::Text(Value& v, std::string& out, std::string_view type) {
  simdjson::ondemand::json_type kind;
  if (auto err = Kind(v, &kind)) return err;
  if (kind == simdjson::ondemand::json_type::null) return nullptr;
  if (kind != simdjson::ondemand::json_type::string) return TypeError(v, kind, type);
  // The token runs from the opening quote to the next token. Most strings
  // hold no escape and end right before it.
  const std::string_view token = v.raw_json_token();
  const char* content = token.data() + 1;
  const char* end = internal::StringStop(content);
  if (*end == '"' && end + 1 == token.data() + token.size()) {
    out.assign(content, end);
    return nullptr;
  }
  return TextOf(token, out);
}

template <typename T>
errs::Error Decoder::Decode(Value& v, std::optional<T>& out) {
  simdjson::ondemand::json_type kind;
  if (auto err = Kind(v, &kind)) return err;
  if (kind == simdjson::ondemand::json_type::null) {
    out.reset();
    return nullptr;
  }
  if (!out) out.emplace();
  return Decode(v, *out);
}

template <Record R>
errs::Error Decoder::Decode(Value& v, R& out) {
  simdjson::ondemand::json_type kind;
  if (auto err = Kind(v, &kind)) return err;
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
        if (auto err = Key(field, &key)) return err;
        f = internal::Find(kFields, key);
      } else if (*internal::StringStop(raw) == '\\') {
        if (auto err = Key(field, &key)) return err;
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
errs::Error DecodeObject(std::string_view body, R* out, const Options& options) {
  namespace od = simdjson::ondemand;
  Decoder d(options);
  od::document doc;
  std::string_view text;
  if (auto err = internal::Parse(body, 0, options, d, &doc, &text)) return err;
  od::json_type kind;
  if (auto code = doc.type().get(kind)) return d.SyntaxError(code);
  if (kind == od::json_type::null) return d.TopLevelNull(doc, text);
  if (kind != od::json_type::object) {
    const std::string target = options.target.empty()
                                   ? "a value of type " + std::string(Schema<R>::kName)
                                   : std::string(options.target);
    return d.TopLevelError(doc, text, target);
  }
  od::object obj;
  if (auto code = doc.get_object().get(obj)) return d.SyntaxError(code);
  if (auto err = d.Members(obj, *out)) return err;
  return d.AtEnd(doc);
}

template <Record R>
errs::Error DecodeArray(std::string_view body, std::vector<R>* out, const Options& options) {
  return internal::DecodeArray(body, 0, out, options);
}

template <Record R>
errs::Error DecodeArray(simdjson::padded_string_view body, std::vector<R>* out,
                        const Options& options) {
  return internal::DecodeArray(body, body.capacity(), out, options);
}

}  // namespace sdk::json

#endif  // SDK_JSON_DECODE_H_
