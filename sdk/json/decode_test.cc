/*
 * Feeds JSON bodies to the decoder and compares what comes out with expected text. Most tests go
 * through a small harness: a body is decoded into a record covering the member kinds, the record
 * or the error is rendered as one string by Show, and that string is compared. Other tests compare
 * two decodes of the same body, such as scanned against member by member, copied against in place,
 * or checked against stored. The last test holds the name folding rule against utf8proc's Unicode
 * data.
 */
#include "sdk/json/decode.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/json/syntax.h"

namespace sdk::json {
namespace {

// A record of every kind of member the decoder knows.
struct Inner {
  // Nested texts are needed to show merging: a second object for the same record that lacks this
  // member must leave it as it was.
  std::string Name;
  // Optional, so that null, which empties it, can be told from 0. Its 64 unsigned bits also let
  // the tests reach 18446744073709551615, beyond what Signed can hold.
  std::optional<uint64_t> Count;
};

// The members carry initial values because an absent or null scalar is left as it is; without them
// a test would read indeterminate numbers. Show treats these same values as "nothing decoded".
struct Item {
  std::string ID;
  std::string Kind;
  uint32_t Size = 0;
  int64_t Signed = 0;
  bool Flag = false;
  // The same record type as Plain, but optional: a null empties this one, while it leaves Plain
  // with whatever earlier members stored.
  std::optional<Inner> Ref;
  Inner Plain;
  std::vector<std::string> List;
  // Optional around the map, so that {} gives a map without entries and null gives no map at all;
  // Show prints the first as Labels={} and the second not at all.
  std::optional<std::map<std::string, std::string>> Labels;
  // A Raw field is the one kind that has no scan, so its presence keeps lists of Item on the
  // decode member by member.
  std::optional<std::string> Raw;
};

// Item's members only checked, under its names and types; no Raw member.
struct CheckedItem {};

// Item without its Raw member, so that a list of them is scanned.
struct ScannedItem : Item {};

// A size its peer keeps signed, though it is never negative.
struct Sized {
  // Starts at 0, which is also what the null case expects back, since null stores nothing.
  int64_t Bytes = 0;
};

}  // namespace

// The unnamed namespace is closed for the specialisations because a template must be specialised
// in a namespace that encloses it, here sdk::json. Each must also come before the first use that
// would instantiate it, so keep them above the tests and keep Inner's ahead of the tables that
// refer to Inner.
template <>
struct Schema<Sized> {
  static constexpr std::string_view kName = "Sized";
  // The std::array's element type and length are deduced from the initialisers, so each entry of a
  // table must be a Field of the same record.
  static constexpr std::array kFields = {NonNegativeMember<Sized, &Sized::Bytes>("Bytes")};
};

template <>
struct Schema<Inner> {
  // Appears in errors where a value of another kind stands in for the record, as in "field Ref of
  // type Inner".
  static constexpr std::string_view kName = "Inner";
  static constexpr std::array kFields = {Member<Inner, &Inner::Name>("Name"),
                                         Member<Inner, &Inner::Count>("Count")};
};

template <>
struct Schema<Item> {
  using R = Item;
  static constexpr std::string_view kName = "Item";
  // The spelling given here is what errors print, whatever the body used: {"id":true} is reported
  // as field ID. A member added to Item needs an entry here, a line in Show, and entries in the
  // two tables below if the comparisons are to cover it.
  static constexpr std::array kFields = {
      Member<R, &R::ID>("ID"),     Member<R, &R::Kind>("Kind"),
      Member<R, &R::Size>("Size"), Member<R, &R::Signed>("Signed"),
      Member<R, &R::Flag>("Flag"), Member<R, &R::Ref>("Ref"),
      Member<R, &R::Plain>("Plain"),
      Member<R, &R::List>("List"), Member<R, &R::Labels>("Labels"),
      RawMember<R, &R::Raw>("Raw")};
};

template <>
struct Schema<ScannedItem> {
  using R = ScannedItem;
  // Reuses the name Item, so that error texts which name the record read the same for both types.
  static constexpr std::string_view kName = "Item";
  // Item's table without Raw. Every remaining kind has a scan, so DecodeArray tries the structural
  // index first for this type, and a list of it can be compared with DecodeArrayByMembers.
  static constexpr std::array kFields = {
      Member<R, &R::ID>("ID"),     Member<R, &R::Kind>("Kind"),
      Member<R, &R::Size>("Size"), Member<R, &R::Signed>("Signed"),
      Member<R, &R::Flag>("Flag"), Member<R, &R::Ref>("Ref"),
      Member<R, &R::Plain>("Plain"),
      Member<R, &R::List>("List"), Member<R, &R::Labels>("Labels")};
};

template <>
struct Schema<CheckedItem> {
  using R = CheckedItem;
  static constexpr std::string_view kName = "Item";
  // The types must match those of Item's members, optionals included, because the type decides
  // both what null does and which type name an error gives. For example, uint32_t for Size is what
  // makes 4294967296 fail here as it does for Item.
  static constexpr std::array kFields = {
      CheckedMember<R, std::string>("ID"),
      CheckedMember<R, std::string>("Kind"),
      CheckedMember<R, uint32_t>("Size"),
      CheckedMember<R, int64_t>("Signed"),
      CheckedMember<R, bool>("Flag"),
      CheckedMember<R, std::optional<Inner>>("Ref"),
      CheckedMember<R, Inner>("Plain"),
      CheckedMember<R, std::vector<std::string>>("List"),
      CheckedMember<R, std::optional<std::map<std::string, std::string>>>("Labels")};
};

namespace {

// Gives "{a #1}" for Name a and Count 1. A missing Count prints nothing while a Count of 0 prints
// " #0", and an empty Name leaves the space at the front, as in "{ #18446744073709551615}".
std::string Show(const Inner& in) {
  std::string s = "{" + in.Name;
  if (in.Count) s += " #" + std::to_string(*in.Count);
  return s + "}";
}

// The members that differ from a fresh record, in table order.
std::string Show(const Item& r) {
  // Values equal to a fresh record's are left out, so a decoded 0, false or empty text looks the
  // same as an absent member. That is why {"Flag":true,"Flag":false} is expected to show as
  // "empty".
  std::string s;
  // Separates entries by looking at whether s already holds text, so the callers below need not
  // know which of them comes first.
  auto add = [&s](std::string_view name, const std::string& v) {
    if (!s.empty()) s += ' ';
    s += std::string(name) + "=" + v;
  };
  if (!r.ID.empty()) add("ID", r.ID);
  if (!r.Kind.empty()) add("Kind", r.Kind);
  if (r.Size != 0) add("Size", std::to_string(r.Size));
  if (r.Signed != 0) add("Signed", std::to_string(r.Signed));
  if (r.Flag) add("Flag", "true");
  if (r.Ref) add("Ref", Show(*r.Ref));
  if (!r.Plain.Name.empty() || r.Plain.Count) add("Plain", Show(r.Plain));
  // A null list and a list without elements both vanish here; only lists with elements are told
  // apart.
  if (!r.List.empty()) {
    std::string l;
    // The first element brings the opening bracket and later ones a comma. An empty element still
    // shows as a gap: "a", "" and "c" give [a,,c].
    for (const auto& e : r.List) l += (l.empty() ? "[" : ",") + e;
    add("List", l + "]");
  }
  if (r.Labels) {
    std::string l = "{";
    // A size above 1 means that something already follows the opening brace. The map iterates in
    // byte order of its keys, so K comes before k whatever the order in the body.
    for (const auto& [k, v] : *r.Labels) l += (l.size() > 1 ? "," : "") + k + ":" + v;
    add("Labels", l + "}");
  }
  if (r.Raw) add("Raw", *r.Raw);
  // A body that sets nothing must still give a visible result, or the expected text would be an
  // empty string.
  return s.empty() ? "empty" : s;
}

// Puts "error: " before a failure, so that an expected text states whether the decode should fail
// as well as what it should say. The options' prefix comes after that word.
std::string Decode(std::string_view body, const Options& options = {}) {
  errs::Result<Item> r = DecodeObject<Item>(body, options);
  if (!r.ok()) return "error: " + r.error()->Error();
  return Show(*r);
}

// Body and want are owned strings rather than views because several cases are built by
// concatenation, and a view of such a temporary would dangle.
struct Case {
  std::string_view name;
  std::string body;
  std::string want;
};

void RunCases(const std::vector<Case>& cases, const Options& options = {}) {
  for (const Case& c : cases) {
    // The trace names the case in a failure message; the expectation below does not stop the loop,
    // so one run reports each failing case.
    SCOPED_TRACE(std::string(c.name) + ": " + c.body);
    EXPECT_EQ(Decode(c.body, options), c.want);
  }
}

// Two rules meet here. Matching accepts the folded spellings, including the Kelvin sign for k and
// the long s for s, whether written as UTF-8 or as escapes. Precedence then follows the order in
// the body, not the quality of the match: {"ID":"exact","id":"folded"} gives folded, and swapping
// the members gives exact.
TEST(DecodeTest, MatchesNamesExactlyOrByFoldingAndTheLastMemberWins) {
  RunCases({
      {"exact", R"({"ID":"a","Kind":"k","Size":3})", "ID=a Kind=k Size=3"},
      {"other cases", R"({"id":"a","KIND":"k","sIzE":3})", "ID=a Kind=k Size=3"},
      {"escaped name", R"({"I\u0044":"a"})", "ID=a"},
      {"Kelvin sign for k", "{\"\xE2\x84\xAAind\":\"x\"}", "Kind=x"},
      {"Kelvin sign escaped", R"({"\u212aIND":"x"})", "Kind=x"},
      {"long s for s", R"({"\u017fize":4})", "Size=4"},
      {"long s unescaped", "{\"\xC5\xBFize\":4}", "Size=4"},
      {"escaped first letter", R"({"\u0049D":"a"})", "ID=a"},
      // Dotted and dotless i fold to nothing in ASCII under simple folding.
      {"dotless i is no i", R"({"K\u0131nd":"x","\u0130D":"y"})", "empty"},
      {"a longer name is another", R"({"IDs":"a","Kinds":"b"})", "empty"},
      {"exact then folded", R"({"ID":"exact","id":"folded"})", "ID=folded"},
      {"folded then exact", R"({"id":"folded","ID":"exact"})", "ID=exact"},
      {"repeated number", R"({"Size":1,"size":2,"SIZE":3})", "Size=3"},
      {"names of nested records", R"({"ref":{"name":"n","COUNT":2}})", "Ref={n #2}"},
  });
}

TEST(DecodeTest, IgnoredMembersNeverFail) {
  // The member's object is one level, as the common decoders count.
  const std::string deep = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  const std::vector<Case> cases = {
      {"huge numbers", R"({"x":1e400,"y":123456789012345678901234567890,"ID":"a"})", "ID=a"},
      {"negative and fractions", R"({"x":-0.5e-400,"Size":7})", "Size=7"},
      {"nested records of the same names", R"({"x":{"ID":"inner","Kind":[1]},"ID":"a"})", "ID=a"},
      {"deepest nesting", "{\"x\":" + deep + ",\"ID\":\"deep\"}", "ID=deep"},
      {"every kind of value", R"({"a":true,"b":null,"c":"s","d":[{}],"e":{"f":[]}})", "empty"},
  };
  // Both modes must agree because these bodies are well-formed: strictness adds a grammar and
  // depth check, but no opinion on the size or kind of an ignored value.
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    RunCases(cases, {.strict = strict});
  }
}

TEST(DecodeTest, NullsObjectsAndLists) {
  // Many cases repeat a member, since the effect of a null or of a second value shows only against
  // something already stored. Ref given {"Name":"a"} and then {"Count":1} becomes {a #1}, while
  // List given two elements and then one keeps only the last list. The raw cases show that white
  // space goes outside strings but stays within them, and that 1e400 is kept as text without being
  // converted.
  RunCases({
      {"null keeps a scalar", R"({"ID":"a","ID":null,"Size":2,"Size":null})", "ID=a Size=2"},
      {"null keeps a bool", R"({"Flag":true,"flag":null})", "Flag=true"},
      {"the last bool wins", R"({"Flag":true,"Flag":false})", "empty"},
      {"null empties an optional record", R"({"Ref":{"Name":"a"},"Ref":null})", "empty"},
      {"null leaves a record", R"({"Plain":{"Name":"a"},"Plain":null})", "Plain={a}"},
      {"empty object is a record", R"({"Ref":{}})", "Ref={}"},
      {"records merge", R"({"Ref":{"Name":"a"},"ref":{"Count":1}})", "Ref={a #1}"},
      {"null count is none", R"({"Ref":{"Count":5,"Count":null}})", "Ref={}"},
      {"largest count", R"({"Plain":{"Count":18446744073709551615}})",
       "Plain={ #18446744073709551615}"},
      {"list replaced", R"({"List":["a","b"],"list":["c"]})", "List=[c]"},
      {"null element is empty text", R"({"List":["a",null,"c"]})", "List=[a,,c]"},
      {"null list", R"({"List":["a"],"List":null})", "empty"},
      {"maps merge, a key keeps its last value",
       R"({"Labels":{"a":"1","b":"2"},"labels":{"b":"3","c":null}})", "Labels={a:1,b:3,c:}"},
      {"map keys are not folded", R"({"Labels":{"k":"1","K":"2"}})", "Labels={K:2,k:1}"},
      {"null map", R"({"Labels":{"a":"1"},"Labels":null})", "empty"},
      {"raw value kept compact", R"({"Raw": { "a" : [ 1e400, "x  y" ] } })",
       R"(Raw={"a":[1e400,"x  y"]})"},
      {"raw scalar", R"({"Raw": -0.0E-0 })", "Raw=-0.0E-0"},
      {"raw null is none", R"({"Raw":[1],"Raw":null})", "empty"},
      {"integer limits", R"({"Size":4294967295,"Signed":-9223372036854775808})",
       "Size=4294967295 Signed=-9223372036854775808"},
      {"top-level null", "null", "empty"},
      {"white space around", " \n{ \"ID\" : \"a\" }\t", "ID=a"},
  });
}

TEST(DecodeTest, StringsDecodeAsTheCommonDecodersDo) {
  RunCases({
      {"escapes", R"({"ID":"\"\\\/\b\f\n\r\t\u00e9\u0000"})",
       "ID=\"\\/\b\f\n\r\t\xC3\xA9" + std::string(1, '\0')},
      {"surrogate pair", R"({"ID":"\ud83d\ude00"})", "ID=\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"({"ID":"a\ud800b"})",
       "ID=a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate", R"({"ID":"\udc00"})", "ID=\xEF\xBF\xBD"},
      {"high surrogate then a letter escape", R"({"ID":"\ud800\u0041"})",
       "ID=\xEF\xBF\xBD"
       "A"},
      {"two high surrogates", R"({"ID":"\ud800\ud800"})", "ID=\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lone surrogate at the end", R"({"ID":"\udbff"})", "ID=\xEF\xBF\xBD"},
      {"invalid byte", "{\"ID\":\"a\xFFz\"}", "ID=a\xEF\xBF\xBDz"},
      {"truncated sequence", "{\"ID\":\"\xE2\x84\"}", "ID=\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "{\"ID\":\"\xED\xA0\x80\"}", "ID=\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong form", "{\"ID\":\"\xC0\xAF\"}", "ID=\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid text untouched", "{\"ID\":\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\"}",
       "ID=\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"invalid bytes in a name match nothing", "{\"I\xFF\":\"a\",\"x\xFF\":\"\xFF\"}", "empty"},
      {"in list, map and nested record",
       "{\"List\":[\"\\ud800\"],\"Labels\":{\"\xFF\":\"\\udfff\"},\"Ref\":{\"Name\":\"\xFF\"}}",
       "Ref={\xEF\xBF\xBD} List=[\xEF\xBF\xBD] Labels={\xEF\xBF\xBD:\xEF\xBF\xBD}"},
  });
}

TEST(DecodeTest, TypeErrorsNameTheValueTheFieldAndTheType) {
  // Numbers are quoted as the body writes them, so 1.0 and 1e2 are refused for integers even
  // though their values are whole. An element of the wrong kind is reported under its list's or
  // map's field with the element type, string, whereas a wrong container names []string or
  // map[string]string. Only the first fault in body order is reported.
  RunCases({
      {"string for an integer", R"({"Size":"1"})",
       "error: cannot unmarshal string into field Size of type uint32"},
      {"bool for a text", R"({"id":true})",
       "error: cannot unmarshal bool into field ID of type string"},
      {"string for a bool", R"({"Flag":"true"})",
       "error: cannot unmarshal string into field Flag of type bool"},
      {"number for a bool", R"({"Flag":1})",
       "error: cannot unmarshal number 1 into field Flag of type bool"},
      {"number for a text", R"({"ID":7})",
       "error: cannot unmarshal number 7 into field ID of type string"},
      {"fraction", R"({"Size":1.5})",
       "error: cannot unmarshal number 1.5 into field Size of type uint32"},
      {"whole fraction", R"({"Signed":1.0})",
       "error: cannot unmarshal number 1.0 into field Signed of type int64"},
      {"exponent", R"({"Size":1e2})",
       "error: cannot unmarshal number 1e2 into field Size of type uint32"},
      {"negative for unsigned", R"({"Size":-1})",
       "error: cannot unmarshal number -1 into field Size of type uint32"},
      {"negative zero for unsigned", R"({"Size":-0})",
       "error: cannot unmarshal number -0 into field Size of type uint32"},
      {"above uint32", R"({"Size":4294967296})",
       "error: cannot unmarshal number 4294967296 into field Size of type uint32"},
      {"above int64", R"({"Signed":9223372036854775808})",
       "error: cannot unmarshal number 9223372036854775808 into field Signed of type int64"},
      {"below int64", R"({"Signed":-9223372036854775809})",
       "error: cannot unmarshal number -9223372036854775809 into field Signed of type int64"},
      {"nested path", R"({"Ref":{"Count":"2"}})",
       "error: cannot unmarshal string into field Ref.Count of type uint64"},
      {"nested negative", R"({"Plain":{"Count":-1}})",
       "error: cannot unmarshal number -1 into field Plain.Count of type uint64"},
      {"array for a record", R"({"Ref":[]})",
       "error: cannot unmarshal array into field Ref of type Inner"},
      {"text for a list", R"({"List":"a"})",
       "error: cannot unmarshal string into field List of type []string"},
      {"number in a list", R"({"List":["a",1]})",
       "error: cannot unmarshal number 1 into field List of type string"},
      {"list for a map", R"({"Labels":["a"]})",
       "error: cannot unmarshal array into field Labels of type map[string]string"},
      {"number in a map", R"({"Labels":{"a":1}})",
       "error: cannot unmarshal number 1 into field Labels of type string"},
      {"the first fault ends it", R"({"ID":1,"Size":"x"})",
       "error: cannot unmarshal number 1 into field ID of type string"},
      {"top-level array", "[1]", "error: cannot unmarshal array into a value of type Item"},
      {"top-level number", " 7 ", "error: cannot unmarshal number 7 into a value of type Item"},
      {"top-level text", R"("x")", "error: cannot unmarshal string into a value of type Item"},
  });
}

// An int64 that must not be negative takes 0 to 2^63 - 1; below 0 it is
// refused in the words of a value out of range, naming the value negative.
TEST(DecodeTest, NonNegativeIntegersAtTheEdges) {
  // Here -0 is accepted, unlike for an unsigned member. The word "negative" appears only for a
  // value that fits an int64 and is below 0: -1 has it, while -1.5 fails as a fraction and
  // 9223372036854775808, which is 2^63, fails as out of range.
  const struct {
    std::string_view body;
    std::string_view want;  // the value, or the error text
  } cases[] = {
      {R"({"Bytes":0})", "0"},
      {R"({"Bytes":-0})", "0"},
      {R"({"Bytes":9223372036854775807})", "9223372036854775807"},
      {R"({"Bytes":-1})", "cannot unmarshal negative number -1 into field Bytes of type int64"},
      {R"({"Bytes":-9223372036854775808})",
       "cannot unmarshal negative number -9223372036854775808 into field Bytes of type int64"},
      {R"({"Bytes":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into field Bytes of type int64"},
      {R"({"Bytes":18446744073709551615})",
       "cannot unmarshal number 18446744073709551615 into field Bytes of type int64"},
      {R"({"Bytes":-1.5})", "cannot unmarshal number -1.5 into field Bytes of type int64"},
      {R"({"Bytes":"1"})", "cannot unmarshal string into field Bytes of type int64"},
      {R"({"Bytes":null})", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    errs::Result<Sized> r = DecodeObject<Sized>(c.body, {});
    // One string stands for either outcome, so a value that should have been refused shows up in
    // the failure message as the number it decoded to.
    EXPECT_EQ(r.ok() ? std::to_string(r->Bytes) : r.error()->Error(), c.want);
  }
}

TEST(DecodeTest, OptionsShapeTheTexts) {
  // Options holds views and not strings; the literals used here outlive the decode, which is what
  // any caller has to ensure for the texts it passes.
  struct OptionCase {
    std::string_view name;
    Options options;
    std::string_view body;
    std::string_view want;
  } cases[] = {
      {"prefix",
       {.prefix = "json: "},
       R"({"Size":true})",
       "error: json: cannot unmarshal bool into field Size of type uint32"},
      {"quoted path",
       {.quote_fields = true},
       R"({"Ref":{"Count":-1}})",
       R"(error: cannot unmarshal number -1 into field "Ref.Count" of type uint64)"},
      {"target",
       {.target = "a message object"},
       "[]",
       "error: cannot unmarshal array into a message object"},
      {"prefix on syntax errors",
       {.prefix = "json: ", .strict = true},
       "{",
       "error: json: unexpected end of JSON input"},
  };
  // The quoted form puts one pair of quotes around the whole dotted path, and a target replaces
  // the entire phrase "a value of type Item". The prefix stands in front of syntax errors as well
  // as type errors.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.body, c.options), c.want);
  }
}

// Malformed JSON in a member that no field reads is refused only by a strict
// decoder; in what a decode reads it is refused by both.
TEST(DecodeTest, MalformedJson) {
  // Offsets in the strict texts count bytes from 0: in {"x":tru,"ID":"a"} the comma that breaks
  // the literal is at 8. The lenient column either shows the decoded record, where the fault lies
  // in a skipped value, or carries simdjson's own message, so a change of that library's wording
  // would show up here.
  const struct {
    std::string body;
    std::string_view strict;
    std::string_view lenient;
  } kCases[] = {
      {R"({"x":tru,"ID":"a"})", "invalid character ',' at offset 8 in literal true", "ID=a"},
      {R"({"x":[1,],"ID":"a"})", "invalid character ']' at offset 8 looking for beginning of value",
       "ID=a"},
      {R"({"x":01,"ID":"a"})", "invalid character '1' at offset 6 after numeric literal", "ID=a"},
      {R"({"x":{"a" 1},"ID":"a"})", "invalid character '1' at offset 10 after object key", "ID=a"},
      {"{\"x\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}",
       "JSON nested too deeply", "empty"},
      {R"({"ID":tru})", "invalid character '}' at offset 9 in literal true",
       "error: invalid JSON: Problem while parsing an atom starting with the letter 't'"},
      {R"({"ID":nul})", "invalid character '}' at offset 9 in literal null",
       "error: invalid JSON: Problem while parsing an atom starting with the letter 'n'"},
      {R"({"Size":01})", "invalid character '1' at offset 9 after numeric literal",
       "error: invalid JSON: Problem while parsing a number"},
      {R"({"ID":"\q"})", "invalid character 'q' at offset 8 in string escape code",
       "error: invalid JSON: Problem while parsing a string"},
      // A name no field reads is still unescaped.
      {R"({"x\q":1,"ID":"a"})", "invalid character 'q' at offset 4 in string escape code",
       "error: invalid JSON: Problem while parsing a string"},
      {R"({"ID":"a" "Kind":"b"})",
       "invalid character '\"' at offset 10 after object key:value pair",
       "error: invalid JSON: The JSON document has an improper structure: missing or "
       "superfluous commas, braces, missing keys, etc."},
      {"not json", "invalid character 'o' at offset 1 in literal null",
       "error: invalid JSON: Problem while parsing an atom starting with the letter 'n'"},
      {"null x", "invalid character 'x' at offset 5 after top-level value",
       "error: invalid JSON: Unexpected trailing content in the JSON input."},
      {"{} x", "invalid character 'x' at offset 3 after top-level value",
       "error: invalid JSON: JSON document ended early in the middle of an object or array."},
      {R"({"ID":"a"}})", "invalid character '}' at offset 10 after top-level value",
       "error: invalid JSON: Unexpected trailing content in the JSON input."},
      {R"({"ID":"a"} {"ID":"b"})", "invalid character '{' at offset 11 after top-level value",
       "error: invalid JSON: Unexpected trailing content in the JSON input."},
      // Refused for what follows before for its kind.
      {"[1]]", "invalid character ']' at offset 3 after top-level value",
       "error: invalid JSON: Unexpected trailing content in the JSON input."},
      {R"({"ID":"a)", "unexpected end of JSON input",
       "error: invalid JSON: A string is opened, but never closed."},
      {"", "unexpected end of JSON input", "error: invalid JSON: Empty: no JSON found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    // The strict column leaves out the "error: " that Decode adds, since each of these bodies must
    // fail when strict. The lenient column has to spell it out because some of its entries
    // succeed.
    EXPECT_EQ(Decode(c.body, {.strict = true}), "error: " + std::string(c.strict));
    EXPECT_EQ(Decode(c.body), c.lenient);
  }
}

// A template so that the type of the argument selects the DecodeArray overload: a string_view is
// the ordinary body, a padded_string_view the one parsed where it stands.
template <typename Body>
std::string ShowList(Body body) {
  errs::Result<std::vector<Item>> items = DecodeArray<Item>(body, {});
  // The closing semicolon marks the end of the error text, so the expected strings for failing
  // lists end in one too.
  if (!items.ok()) return "error: " + items.error()->Error() + ";";
  std::string out;
  for (const Item& i : *items) out += (out.empty() ? "" : " | ") + Show(i);
  // Keeps a list without records ("none") apart from a list holding one fresh record ("empty").
  return out.empty() ? "none" : out;
}

// The list decoded from a copy and, the same, where it stands: the body's
// spare capacity is filled with JSON text that a read past the end would take
// for more records, trailing content or the end of a string.
std::string DecodeList(std::string_view body) {
  const std::string copied = ShowList(body);
  static constexpr std::string_view kPast = R"(,{"ID":"past the end"}]"\)";
  std::string padded(body);
  // Goes through the filler text in a circle until kPadding bytes are appended, whatever that
  // constant is for the library in use.
  for (size_t i = 0; i < kPadding; ++i) padded += kPast[i % kPast.size()];
  // Shrinking changes the size but not the capacity, so the bytes appended above become the spare
  // room after the body. The string's terminator takes the first of them.
  padded.resize(body.size());
  // States the precondition of the in-place overload, kPadding readable bytes after the end,
  // before relying on it.
  EXPECT_GE(padded.capacity(), padded.size() + kPadding);
  EXPECT_EQ(ShowList(simdjson::padded_string_view(padded)), copied) << "in place";
  return copied;
}

// A list is sized from its first records: these lists have far more records
// after those than foretold (the first are long), or far fewer.
std::pair<std::string, std::string> SizedList(size_t first, size_t firstLength, size_t rest) {
  std::string body = "[", want;
  for (size_t i = 0; i < first + rest; ++i) {
    const std::string id = std::to_string(i);
    // Only the leading records get the filler, and it goes into x, which no field reads. It
    // therefore changes the bytes per record without changing the expected text.
    const size_t pad = i < first ? firstLength : 0;
    // Appended piece by piece: g++ 12 at -O3 falsely flags "literal" + string.
    if (i) body += ',';
    body += R"({"x":")";
    body.append(pad, 'x');
    body += R"(","ID":")";
    body += id;
    body += "\"}";
    want += i ? " | ID=" : "ID=";
    want += id;
  }
  return {body + "]", want};
}

TEST(DecodeArrayTest, ListsOfRecords) {
  // The first 16 records take a little over 1,000 bytes each and the next 200 about 20. The body
  // is thus some 20,000 bytes, which at the leading records' size would suggest about 20 records
  // where there are 216.
  const auto [more, moreWant] = SizedList(16, 1000, 200);
  // The opposite case: 17 records of under 20 bytes, to which the case below adds 100,000 spaces,
  // so that the body's length suggests thousands of records.
  const auto [fewer, fewerWant] = SizedList(16, 0, 1);
  // The order of the cases matters: the long bodies come first, so that the short ones after them
  // run with a thread buffer that has already grown.
  const Case kCases[] = {
      {"far more records than the first foretell", more, moreWant},
      {"far fewer records than the first foretell", fewer + std::string(100000, ' '), fewerWant},
      {"records in order", R"([{"ID":"a"},{"id":"b","Size":2}])", "ID=a | ID=b Size=2"},
      {"empty", " [ ] ", "none"},
      {"null", "null", "none"},
      {"null element is an empty record", "[null,{}]", "empty | empty"},
      {"an object", R"({"ID":"a"})", "error: cannot unmarshal object into a list of type Item;"},
      {"a number element", R"([{"ID":"a"},1])",
       "error: cannot unmarshal number 1 into a list element of type Item;"},
      {"a failing element empties the list", R"([{"ID":"a"},{"ID":2}])",
       "error: cannot unmarshal number 2 into field ID of type string;"},
      {"unfinished", R"([{"ID":"a"})",
       "error: invalid JSON: JSON document ended early in the middle of an object or array.;"},
      {"an extra closing bracket", R"([{"ID":"a"}]])",
       "error: invalid JSON: Unexpected trailing content in the JSON input.;"},
      {"two lists", "[] []",
       "error: invalid JSON: Unexpected trailing content in the JSON input.;"},
      {"unfinished string", R"([{"ID":"a)",
       "error: invalid JSON: A string is opened, but never closed.;"},
      {"invalid UTF-8", "[{\"ID\":\"a\xFFz\"}]", "ID=a\xEF\xBF\xBDz"},
      // After a long body the thread's buffer is larger than the next one.
      {"short after long", R"([{"ID":"z"}])", "ID=z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeList(c.body), c.want);
  }
}

// A member only checked fails where and as the member decoded would, and
// takes what it takes; texts with escapes are unescaped to be checked.
// A list of records whose fields all have a scan is scanned over the
// structural index first: it reads as the decode member by member reads it,
// records or error, for every kind of member, built or only checked, from a
// copy and in place.
TEST(DecodeArrayTest, ScanGivesWhatTheDecodeByMembersGives) {
  // The first bodies mix valid members with escaped names, repeats, nulls and odd spacing. Most of
  // the later ones hold a single fault each, so that one kind of member at a time makes the scan
  // give up and the decode by members supply the error.
  const char* bodies[] = {
      R"([{"ID":"a","Kind":"k","Size":4294967295,"Signed":-9223372036854775808,"Flag":true,
          "Ref":{"Name":"r","Count":18446744073709551615},"Plain":{"Name":"p"},
          "List":["x",null,"\u0041"],"Labels":{"b":"2","a":"1"}}])",
      R"([{"size":1,"FLAG":false,"\u0046lag":true,"ref":null,"Plain":{"Count":1},
          "Plain":{"Name":"merged"},"List":["a"],"List":["b"],"Labels":{},"Labels":null}])",
      R"([ { "ID" : "a" , "List" : [ "b" , "c" ] , "List" : null , "Flag" : false } , null , { } ])",
      R"([{"Size":-0,"Signed":-0,"Ref":{"Count":null},"Other":[{"Size":"x"}]}])",
      R"([{"Size":4294967296}])",
      R"([{"Size":-1}])",
      R"([{"Size":1e2}])",
      R"([{"Signed":9223372036854775808}])",
      R"([{"Flag":"true"}])",
      R"([{"Flag":tru}])",
      R"([{"Flag":true false}])",
      R"([{"List":[1]}])",
      R"([{"List":"x"}])",
      R"([{"List":["a",]}])",
      R"([{"List":[,"a"]}])",
      R"([{"Ref":[]}])",
      R"([{"Plain":"x"}])",
      R"([{"Labels":{"a":"b","a":1}}])",
      R"([{"Labels":{"a" "b"}}])",
      R"([{"ID":"a"},{"ID":"b"})",
  };
  // Takes any result whose records derive from Item. The separator after each record makes an
  // empty list ("") differ from a list with one fresh record ("empty | ").
  auto show = [](const auto& items) {
    if (!items.ok()) return "error: " + items.error()->Error();
    std::string out;
    for (const Item& i : *items) out += Show(i) + " | ";
    return out;
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // The decode without the scan is the reference, so no expected texts are written out; this
    // test proves agreement, while the tests above pin down the actual results.
    const std::string want = show(DecodeArrayByMembers<ScannedItem>(body, {}));
    EXPECT_EQ(show(DecodeArray<ScannedItem>(body, {})), want);
    std::string padded;
    // Reserving before the assignment gives the copy a buffer with kPadding bytes to spare, which
    // the in-place overload requires.
    padded.reserve(std::string_view(body).size() + kPadding);
    padded = body;
    EXPECT_EQ(show(DecodeArray<ScannedItem>(simdjson::padded_string_view(padded), {})), want);
    // A CheckedItem stores nothing that could be shown, so for it only success and the error text
    // are compared.
    const auto checked = DecodeArray<CheckedItem>(body, {});
    const auto checkedWant = DecodeArrayByMembers<CheckedItem>(body, {});
    // Fatal on purpose: the error texts are read below only if both decodes failed, and a mismatch
    // here would leave one of them without an error to read.
    ASSERT_EQ(checked.ok(), checkedWant.ok());
    if (!checked.ok()) {
      EXPECT_EQ(checked.error()->Error(), checkedWant.error()->Error());
    }
  }
}

TEST(DecodeTest, CheckedMembersFailAsDecodedOnes) {
  // The first body must pass, with escapes and nulls in several places; the others must fail. Bad
  // escapes are placed in a list element, a map key and a map value because a text that is not
  // kept must still be unescaped for the fault to be found.
  const char* bodies[] = {
      R"({"ID":"a\u00e9\n","Kind":null,"Size":7,"Signed":-3,"Flag":true,
          "Ref":{"Name":"r","Count":2},"Plain":null,"List":["x","\"y\"",null],
          "Labels":{"k\u0041":"v\t","n":null}})",
      R"({"ID":1})",
      R"({"kind":[]})",
      R"({"Size":-1})",
      R"({"Size":4294967296})",
      R"({"Signed":1.5})",
      R"({"Flag":"true"})",
      R"({"Ref":{"Count":"2"}})",
      R"({"Plain":{"Name":{}}})",
      R"({"Plain":3})",
      R"({"List":"x"})",
      R"({"List":["x",2]})",
      R"({"List":["\x"]})",
      R"({"Labels":{"a":1}})",
      R"({"Labels":{"\x":"a"}})",
      R"({"Labels":{"a":"\q"}})",
      R"({"Labels":[]})",
      R"({"Ref":nul})",
      R"({"ID":"a"}})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const errs::Result<Item> decoded = DecodeObject<Item>(body, {});
    const errs::Result<CheckedItem> checked = DecodeObject<CheckedItem>(body, {});
    // Checks the outcome first, since the texts below exist only when both decodes have failed.
    ASSERT_EQ(checked.ok(), decoded.ok());
    if (!decoded.ok()) {
      EXPECT_EQ(checked.error()->Error(), decoded.error()->Error());
    }
  }
}

TEST(DecodeTest, ErrorsArePlatformErrors) {
  errs::Error err = DecodeObject<Item>(R"({"Size":-1})", {}).error();
  // Stops the test when there is no error, because the lines below dereference it.
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "cannot unmarshal number -1 into field Size of type uint32");
  EXPECT_FALSE(err->HasUnwrap());
  EXPECT_FALSE(err->HasRawError());
}

// The fold rule holds only the two characters outside ASCII that fold to an
// ASCII letter; the Unicode data says which those are.
TEST(FoldEqualTest, AgreesWithUnicodeCaseFolding) {
  // Filled in ascending order of code point, which is the order the expected vector has to follow.
  std::vector<utf8proc_int32_t> foldToAscii;
  for (utf8proc_int32_t c = 0x80; c <= 0x10FFFF; ++c) {
    // Skips values that are no Unicode scalar, such as the surrogates from 0xD800 to 0xDFFF.
    if (!utf8proc_codepoint_valid(c)) continue;
    utf8proc_int32_t folded[4];
    const utf8proc_ssize_t n = utf8proc_decompose_char(c, folded, 4, UTF8PROC_CASEFOLD, nullptr);
    // A count of 1 keeps only characters that fold to a single character. The sharp s, U+00DF,
    // folds to the two letters ss and is left out, as simple folding has no such expansion. The
    // count is tested first because folded is not initialised and may not have been filled.
    if (n == 1 && folded[0] < 0x80) foldToAscii.push_back(c);
  }
  EXPECT_EQ(foldToAscii, (std::vector<utf8proc_int32_t>{0x017F, 0x212A}));

  // The two arguments are not interchangeable: key comes from the body and may hold any bytes,
  // even a sequence cut short, while name is the ASCII field name. The pair @ and ` differ only in
  // bit 0x20, just as A and a do, so a comparison that ignores that bit for every character would
  // wrongly accept them.
  const struct {
    std::string_view key, name;
    bool want;
  } kCases[] = {
      {"id", "ID", true},       {"Id", "ID", true},           {"ID", "ID", true},
      {"I", "ID", false},       {"IDX", "ID", false},         {"", "ID", false},
      {"", "", true},           {"\xE2\x84\xAA", "k", true},  {"\xE2\x84\xAA", "K", true},
      {"\xC5\xBF", "S", true},  {"\xE2\x84\xAA", "s", false}, {"\xE2\x84", "k", false},
      {"\xC4\xB1", "i", false}, {"_-.", "_-.", true},         {"@", "`", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FoldEqual(c.key, c.name), c.want) << c.key << " / " << c.name;
  }
}

}  // namespace
}  // namespace sdk::json
