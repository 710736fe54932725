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

// Texts are scanned 16 bytes at a time: what must be escaped is found at
// every place in a block and across the end of one, and a character split by
// a block's end is judged whole.
TEST(JsonTest, StringsAcrossBlocks) {
  const std::string a15(15, 'a'), a16(16, 'a'), a14(14, 'a');
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {a15 + "\"", "\"" + a15 + "\\\"\""},
      {a16 + "<", "\"" + a16 + "\\u003c\""},
      {a16 + a15 + "&" + a15, "\"" + a16 + a15 + "\\u0026" + a15 + "\""},
      {"\n" + a16, "\"\\n" + a16 + "\""},
      {a15 + "\xc3\xa9" + a15, "\"" + a15 + "\xc3\xa9" + a15 + "\""},
      {a14 + "\xe2\x80\xa8" + a16, "\"" + a14 + "\\u2028" + a16 + "\""},
      {a15 + "\xf0\x9f\x90\xb3" + a16, "\"" + a15 + "\xf0\x9f\x90\xb3" + a16 + "\""},
      // Cut off by the end of the text, after a whole block.
      {a16 + "\xe2\x80", "\"" + a16 + "\\ufffd\\ufffd\""},
      {a16 + "\x01" + a16, "\"" + a16 + "\\u0001" + a16 + "\""},
      // Several escapes in one block, and in the last block with 16 more
      // bytes behind it.
      {"a\"b\"<>&\\\n\"" + std::string(8, 'c') + a16 + a16,
       "\"a\\\"b\\\"\\u003c\\u003e\\u0026\\\\\\n\\\"" + std::string(8, 'c') + a16 + a16 + "\""},
      {a15 + "\"" + a15 + "<" + a16, "\"" + a15 + "\\\"" + a15 + "\\u003c" + a16 + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The bounds of well-formed UTF-8: the first and last code point of each
// length pass as they are; overlong forms, surrogates, code points past
// U+10FFFF and bytes no sequence starts with give U+FFFD for each byte.
TEST(JsonTest, Utf8Bounds) {
  const std::string bad = "\\ufffd";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\xc2\x80", "\xc2\x80"},
      {"\xdf\xbf", "\xdf\xbf"},
      {"\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"\xee\x80\x80", "\xee\x80\x80"},
      {"\xef\xbf\xbf", "\xef\xbf\xbf"},
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"\xc0\xaf", bad + bad},
      {"\xc1\xbf", bad + bad},
      {"\xe0\x9f\xbf", bad + bad + bad},
      {"\xed\xa0\x80", bad + bad + bad},
      {"\xf0\x8f\xbf\xbf", bad + bad + bad + bad},
      {"\xf4\x90\x80\x80", bad + bad + bad + bad},
      {"\xf5\x80", bad + bad},
      {"\x80x", bad + "x"},
      {"\xc3(", bad + "("},
      {"\xe2\x80(", bad + bad + "("},
      {"\xf0\x9f\x90", bad + bad + bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "\"" + c.want + "\"");
  }
}

// Output longer than the escaper gathers at once, behind text already there.
TEST(JsonTest, LongOutputFollowsWhatIsThere) {
  std::string out = "[1,";
  std::string in, want = "[1,\"";
  for (int i = 0; i < 3000; ++i) {
    in += "\"<\xe2\x80\xa9x";
    want += "\\\"\\u003c\\u2029x";
  }
  AppendJsonString(out, in);
  EXPECT_EQ(out, want + "\"");
}

// A JSON text carried as a string: one pass gives what escaping the escaped
// text again gives, between that outer pair of quotes.
TEST(JsonTest, NestedStringsAreTheEscapeOfTheEscape) {
  std::string out = "{";
  AppendNestedJsonString(out, "a\"b\\<\n");
  EXPECT_EQ(out, R"({\"a\\\"b\\\\\\u003c\\n\")");

  const std::string a16(16, 'a');
  const std::string inputs[] = {
      "",
      "shop_web",
      R"([{"{#SERVICE.NAME}":"web"}])",
      "<b>&</b>\"\\",
      std::string("\0\x01\x1f\x7f\n\r\t\b\f", 9),
      "caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x90\xb3",
      "bad\xff\xfe\xc3",
      a16 + "\"" + a16 + "\xed\xa0\x80" + a16,
      std::string(3000, '"'),
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.substr(0, 40));
    std::string once, twice;
    AppendJsonString(once, in);
    AppendJsonString(twice, once);
    std::string nested = "x";
    AppendNestedJsonString(nested, in);
    // Built with append: g++ 12 at -O3 raises a false -Wrestrict alarm on
    // "x" + std::string&&.
    std::string want = "x";
    want.append(twice, 1, twice.size() - 2);
    EXPECT_EQ(nested, want);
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
