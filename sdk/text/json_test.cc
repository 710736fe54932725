/*
 * Runs tables of inputs through AppendJsonString and AppendJsonNumber, each case into a fresh
 * string, and compares the whole output. The wanted strings are mostly raw literals, so a
 * backslash and an n there are two characters of JSON text, not a line feed.
 */
#include "sdk/text/json.h"

#include <gtest/gtest.h>

namespace sdk::text {
namespace {

TEST(JsonTest, Strings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"{#STACK.NAME}", R"("{#STACK.NAME}")"},
      // Escapes at both ends and next to each other, runs between them.
      {"\"", R"("\"")"},
      {R"([{"{#A}":"b\c"},{}])", R"("[{\"{#A}\":\"b\\c\"},{}]")"},
      {"\"\"<\n", R"("\"\"\u003c\n")"},
  };
  // The control character case gives its length, 3, because a string built from the bare literal
  // would end at the leading NUL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The cases stand on both sides of the switch to exponents: 1e20 and 0.000001 are written out,
// 1e21 and 1e-7 are not.
TEST(JsonTest, NumbersAreShortestRoundTrip) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {100, "100"},
      {50, "50"},
      {0, "0"},
      {2.0 / 3.0 * 100, "66.66666666666666"},
      {1.0 / 6.0 * 100, "16.666666666666664"},
      {0.5, "0.5"},
      {-3.25, "-3.25"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonNumber(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace sdk::text
