// Package json: decoding JSON text into typed records, with one rule set for
// every decoder of the kit and the collector (agent messages, Engine answers).
//
// The rules are those of the common JSON decoders that the agent and the
// Docker Engine are written with, so that both peers' texts read here as they
// read there. They are stated here once; the users of the decoder name only
// their options:
//  - A record's members are taken in document order; a later member that
//    matches a field overwrites what an earlier one stored ({"id":1,"ID":2}
//    gives 2).
//  - A member name matches a field exactly, or else under Unicode simple case
//    folding ("ID", "Id", and "\u212a" for "k", "\u017f" for "s"). A field
//    matched exactly is chosen before any field matched by folding.
//  - Members that match no field are skipped whatever they hold: numbers of
//    any size (1e400, 30-digit integers) never fail a decode, nor does
//    nesting of any depth in a decode that is not strict. A strict decode
//    refuses a body nested more than kMaxDepth (10,000) levels deep anywhere,
//    the outermost value counted as one, with "JSON nested too deeply" (after
//    the options' prefix); the agent's frames are decoded strictly, so such a
//    frame ends the request loop, and with it the process.
//  - null leaves a scalar or a record as it is and empties an optional, a list
//    or a map. An object decodes into the record or map already there, so the
//    members of a repeated record merge; a list replaces the list.
//  - Strings are unescaped; invalid UTF-8 and lone surrogate escapes ("\ud800")
//    become U+FFFD, as those decoders do, rather than failing the decode.
//  - Absent members leave their fields as they are.
//  - The body is one value: anything but white space after it is malformed
//    JSON, whatever the value's kind. Malformed JSON in a value a field reads
//    fails the decode; inside a member that no field reads, only a strict
//    decode (Options::strict) finds it.
//  - A value of the wrong kind, a fraction or exponent for an integer, or a
//    number outside the field's range fails the whole decode with
//    "cannot unmarshal <value> into field <path> of type <type>", where the
//    value is the JSON kind ("string", "number 1.5", "object", ...) and the
//    path is the field names from the top, joined by dots. A field made with
//    NonNegativeMember is an int64 that refuses a value below 0 in the same
//    words, the value named "negative number -1"; -0 is 0.
//
// A record is described by specialising Schema with its type name and its
// field table; fields are made with Member (decoded by the member's type),
// NonNegativeMember (an int64_t that must not be negative) or RawMember (any
// JSON value kept as its compact text), CheckedMember (a value checked as
// a member of its type would be, and not kept) or MapKeyMember (a map of
// which one entry is kept):
//
//   template <>
//   struct sdk::json::Schema<Status> {
//     static constexpr std::string_view kName = "Status";
//     static constexpr std::array kFields = {Member<Status, &Status::State>("State"),
//                                            Member<Status, &Status::ExitCode>("ExitCode")};
//   };
//   errs::Result<std::vector<Status>> statuses =
//       sdk::json::DecodeArray<Status>(body, {.prefix = "json: "});
//
// Member types: std::string, bool, uint32_t, int64_t, uint64_t, records with a
// Schema, std::optional of these, std::vector<std::string> and
// std::map<std::string, std::string>. Field names are ASCII (checked when the
// table is built at compile time).
//
// Errors are platform errors (errs::Platform) carrying the reason, with the
// options' prefix in front. Decoding is thread-safe: each thread has its own
// parser, structural index (for the scan of the lists) and padded buffer (for
// the bodies that have no padding of their own), kept for the thread's next
// decode (and freed when the thread ends).
#ifndef SDK_JSON_DECODE_H_
#define SDK_JSON_DECODE_H_

#include <simdjson.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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
namespace internal {
class Scan;
}  // namespace internal

// One field of record R: its JSON member name and how to decode a value into it.
template <typename R>
struct Field {
  std::string_view name;
  errs::Error (*decode)(Decoder& d, Value& v, R& record);
  // The same over the scan of a list's index (see DecodeArray), or null for a
  // field that has none: false wherever decode might fail.
  bool (*scan)(internal::Scan& s, R& record) = nullptr;
};

template <typename T>
concept Record = requires {
  { Schema<T>::kName } -> std::convertible_to<std::string_view>;
  Schema<T>::kFields;
};


// A field stored in member M of R, decoded by the member's type.
template <typename R, auto M>
constexpr Field<R> Member(std::string_view name);

// A field stored in the int64_t member M of R that holds a count or a size
// its peer keeps signed: a negative value is refused as one out of range.
template <typename R, auto M>
constexpr Field<R> NonNegativeMember(std::string_view name);

// A field holding any JSON value, stored as its compact text in member M (a
// std::optional<std::string>); null and absence give no value.
template <typename R, auto M>
constexpr Field<R> RawMember(std::string_view name);

// A field checked as a member of type T is decoded, with every error that
// decode has, but stored nowhere: a record that reads only some members of
// another keeps the other's checks without building what it does not read.
template <typename R, typename T>
constexpr Field<R> CheckedMember(std::string_view name);

// A field holding a map of texts of which only the value of key K is kept,
// in member M of R, a std::optional<std::string>: none when the map is null
// or has no such key (a null value is the empty text, and maps merge as
// for a whole map); the other entries are checked as for a whole map.
template <typename R, auto M, const std::string_view& K>
constexpr Field<R> MapKeyMember(std::string_view name);

// Decodes an object into a record; null gives an empty record.
template <Record R>
errs::Result<R> DecodeObject(std::string_view body, const Options& options);

// Decodes an array of records; null gives an empty list, and a null element
// an empty record. A list of records whose fields all have a scan (all but
// RawMember) is first read by a scan of simdjson's structural index alone,
// which skips an unread value by its brackets and takes a member name's end
// from its quote; any answer the scan does not take as plainly well-formed
// is decoded again member by member, which gives the error texts.
template <Record R>
errs::Result<std::vector<R>> DecodeArray(std::string_view body, const Options& options);

// The same decode member by member only, without the scan: what DecodeArray
// must give on every body (for the tests and the fuzz harness).
template <Record R>
errs::Result<std::vector<R>> DecodeArrayByMembers(std::string_view body, const Options& options);

// The same, for a body with at least kPadding readable bytes after its end
// (a std::string with that much spare capacity: padded_string_view(s)): such
// a body is parsed where it stands instead of being copied first. The bytes
// after the end are only read, never written, and may hold anything.
template <Record R>
errs::Result<std::vector<R>> DecodeArray(simdjson::padded_string_view body, const Options& options);

// The first element of an array of R that match accepts, decoded into an R;
// none when no element matches. Each element is first decoded into a Probe,
// whose table has R's names and member types (made with CheckedMember for
// what match does not read), and match is given the probe; reset empties a
// probe for the next element, keeping what it allocated. The matching
// element is then decoded again as an R from the same parse. Every element
// is checked, so that the errors are those of DecodeArray<R> on the body.
// The walk holds this thread's parser and index: match must not decode JSON
// itself. Where the scan gives up on a body (see DecodeArray), the walk
// member by member calls match again from the first element.
template <Record Probe, Record R, typename Match, typename Reset>
errs::Result<std::optional<R>> FindInArray(simdjson::padded_string_view body,
                                           const Options& options, Match&& match,
                                           Reset&& reset);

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
  errs::Error Decode(Value& v, bool& out);
  errs::Error Decode(Value& v, uint32_t& out);
  errs::Error Decode(Value& v, int64_t& out);
  errs::Error Decode(Value& v, uint64_t& out);
  errs::Error DecodeNonNegative(Value& v, int64_t& out);
  errs::Error Decode(Value& v, std::vector<std::string>& out);
  errs::Error Decode(Value& v, std::map<std::string, std::string>& out);
  template <typename T>
  errs::Error Decode(Value& v, std::optional<T>& out);
  template <Record R>
  errs::Error Decode(Value& v, R& out);
  errs::Error DecodeRaw(Value& v, std::optional<std::string>& out);
  // The value of key's entry alone; the others are checked only.
  errs::Error DecodeEntry(Value& v, std::optional<std::string>& out, std::string_view key);

  // decode() with this decoder checking only: values are checked as they are
  // decoded but texts, lists and maps are left as they are (integers and
  // flags may still be stored).
  template <typename F>
  errs::Error CheckOnly(F&& decode) {
    const bool was = checking_;
    checking_ = true;
    errs::Error err = decode();
    checking_ = was;
    return err;
  }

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
  errs::Error Integer(Value& v, T& out, std::string_view type, bool negative = true);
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
  // The unescaped text of a string that is only checked.
  std::string scratch_;
  bool checking_ = false;
};

}  // namespace sdk::json

// The definitions of the templates above.
#include "sdk/json/internal/decode_impl.h"

#endif  // SDK_JSON_DECODE_H_
