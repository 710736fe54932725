/*
 * Runs CheckSyntax over two tables of JSON texts, one refused and one accepted. Both go through a
 * helper that turns the returned error into a string, so a whole message, offset included, is
 * compared at once. Offsets count bytes from 0, and the last text of each table sits on either
 * side of kMaxDepth.
 */
#include "sdk/json/syntax.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sdk::json {
namespace {

// A null error becomes "ok", which none of the expected messages equals, so a text wrongly
// accepted in the first table also fails its comparison.
std::string Check(std::string_view text) {
  errs::Error err = CheckSyntax(text);
  return err ? err->Error() : "ok";
}

TEST(CheckSyntaxTest, NamesTheFirstFaultAndItsOffset) {
  // The text member owns its bytes because the last case is built at run time; want can be a view
  // since it points at literals.
  const struct {
    std::string text;
    std::string_view want;
  } kCases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {R"({"id":1} x)", "invalid character 'x' at offset 9 after top-level value"},
      {R"({"id":1}{})", "invalid character '{' at offset 8 after top-level value"},
      {R"({"id":1,"x":[1,]})", "invalid character ']' at offset 15 looking for beginning of value"},
      {R"({"id" 1})", "invalid character '1' at offset 6 after object key"},
      {R"({"id":1 "type":2})", "invalid character '\"' at offset 8 after object key:value pair"},
      {R"({"x":[1 2]})", "invalid character '2' at offset 8 after array element"},
      {R"({"x":[1}})", "invalid character '}' at offset 7 after array element"},
      {R"({"x":{"a":1]})", "invalid character ']' at offset 11 after object key:value pair"},
      {R"({id:1})", "invalid character 'i' at offset 1 looking for beginning of object key string"},
      {R"({"id":1,})",
       "invalid character '}' at offset 8 looking for beginning of object key string"},
      {"{\"x\":\"a\x01\"}", "invalid character '\\x01' at offset 7 in string literal"},
      {R"({"x":"\q"})", "invalid character 'q' at offset 7 in string escape code"},
      {R"({"x":"\u12g4"})",
       "invalid character 'g' at offset 10 in \\u hexadecimal character escape"},
      {R"({"x":01})", "invalid character '1' at offset 6 after numeric literal"},
      {R"({"x":1.})", "invalid character '}' at offset 7 after decimal point in numeric literal"},
      {R"({"x":-})", "invalid character '}' at offset 6 in numeric literal"},
      {R"({"x":1e})", "invalid character '}' at offset 7 in exponent of numeric literal"},
      {R"({"x":+1})", "invalid character '+' at offset 5 looking for beginning of value"},
      {R"({"x":tru})", "invalid character '}' at offset 8 in literal true"},
      {R"({"x":'a'})", "invalid character '\\'' at offset 5 looking for beginning of value"},
      {R"({"x":nul)", "unexpected end of JSON input"},
      {R"({"x":"abc)", "unexpected end of JSON input"},
      {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), "JSON nested too deeply"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Check(c.text), c.want) << c.text;
  }
}

TEST(CheckSyntaxTest, AcceptsWhatTheGrammarAllows) {
  // Levels alternate so that each close is checked against its own opening.
  std::string mixed;
  // Even i opens an array and odd i an object, so the innermost level, i = 9999, is an object
  // whose value is the 0 added next. That makes exactly kMaxDepth levels, the deepest nesting
  // still accepted.
  for (size_t i = 0; i < kMaxDepth; ++i) mixed += i % 2 == 0 ? "[" : "{\"k\":";
  mixed += "0";
  // Closes from the inside out, starting with "}" for i = 9999. The test reads i before the
  // decrement because an unsigned i can't go below 0 to end the loop.
  for (size_t i = kMaxDepth; i-- > 0;) mixed += i % 2 == 0 ? "]" : "}";
  const std::string kCases[] = {
      "null",
      " 7 ",
      R"("a\"\\\/\b\f\n\r\t\u00e9\ud800")",
      "\"\xff\xfe invalid UTF-8 is not the grammar's concern\"",
      R"({"a":[1,-0,0.5,1e400,-1.5E-7,123456789012345678901234567890,true,false,null,{},[]]})",
      " {\n \"id\" : 7 ,\t\"type\":4 }\r\n",
      mixed,
  };
  for (const auto& text : kCases) {
    // The prefix keeps the deeply nested text from flooding a failure report.
    EXPECT_EQ(Check(text), "ok") << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace sdk::json
