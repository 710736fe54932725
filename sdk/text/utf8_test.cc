/*
 * Checks decoding, encoding, trimming, upper-casing and the lower-case test against byte strings
 * written as hex escapes, so the expected results do not depend on the encoding of the source.
 * Decoding is checked for all three fields of its result, since callers rely on the size even when
 * the sequence is invalid.
 */
#include "sdk/text/utf8.h"

#include <gtest/gtest.h>

namespace sdk::text {
namespace {

// The refused sequences include U+0000 in two bytes (\xc0\x80), the first surrogate U+D800
// (\xed\xa0\x80) and 0x110000, one past the last code point (\xf4\x90\x80\x80). Each consumes one
// byte, however long it looks.
TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
    bool valid;
  } cases[] = {
      {"", kReplacementChar, 0, false},
      {"a", 'a', 1, true},
      {"\xc3\xa9x", 0xE9, 2, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xff", kReplacementChar, 1, false},
      {"\x80", kReplacementChar, 1, false},
      {"\xc3", kReplacementChar, 1, false},
      {"\xc0\x80", kReplacementChar, 1, false},
      {"\xed\xa0\x80", kReplacementChar, 1, false},
      {"\xf4\x90\x80\x80", kReplacementChar, 1, false},
      {"\xe0\x80\xaf", kReplacementChar, 1, false},      // overlong, three bytes
      {"\xf0\x80\x80\xaf", kReplacementChar, 1, false},  // overlong, four bytes
      {"\xed\xbf\xbf", kReplacementChar, 1, false},      // last surrogate
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.valid, c.valid);
  }
}

// A sequence cut short by the end of the view is refused, even where the
// bytes that would complete it follow in memory.
TEST(Utf8Test, DecodeRuneStopsAtTheEndOfTheView) {
  const std::string whole = "\xe2\x82\xac\xf0\x9f\x98\x80";
  const struct {
    // The three-byte character starts at 0 and the four-byte one at 3, so every cut keeps the lead
    // byte and loses at least one byte of the tail.
    size_t from, len;
  } cuts[] = {{0, 1}, {0, 2}, {3, 1}, {3, 2}, {3, 3}};
  for (const auto& c : cuts) {
    SCOPED_TRACE(testing::Message() << c.from << "+" << c.len);
    const Decoded d = DecodeRune(std::string_view(whole).substr(c.from, c.len));
    EXPECT_EQ(d.rune, kReplacementChar);
    EXPECT_EQ(d.size, 1u);
    EXPECT_FALSE(d.valid);
  }
}

TEST(Utf8Test, AppendRune) {
  struct Case {
    char32_t rune;
    std::string want;
  } cases[] = {
      {'a', "a"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x20AC, "\xe2\x82\xac"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      // No UTF-8 reader accepts these; they become U+FFFD.
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.rune));
    // Starting from "x" shows that the encoding is added behind the text already there.
    std::string out = "x";
    AppendRune(out, c.rune);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(Utf8Test, TrimUpperAndClasses) {
  EXPECT_EQ(TrimSpace("  cannot fetch data  "), "cannot fetch data");
  // The trailing side holds characters of two, two and three bytes (U+0085, U+00A0, U+3000), so
  // each step back must find the lead byte.
  EXPECT_EQ(TrimSpace("\t\n\v\f\r x \xc2\x85\xc2\xa0\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("\xe2\x80\xa8 y \xe2\x80\xa9"), "y");
  // An invalid byte is not white space and stops the trimming from both sides.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8b"), "\xe2\x80\x8b");  // zero-width space is no white space

  EXPECT_EQ(UpperFirst("\xc3\xa9t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
  EXPECT_EQ(UpperFirst("abc"), "Abc");
  EXPECT_EQ(UpperFirst("\xce\xb1\xce\xb2"), "\xce\x91\xce\xb2");  // Greek alpha
  EXPECT_EQ(UpperFirst("1a"), "1a");
  // The literal is split because a hex escape takes every hex digit that follows, and "a" is one.
  EXPECT_EQ(UpperFirst("\xff"
                       "a"),
            "\xff"
            "a");
  EXPECT_EQ(UpperFirst(""), "");

  EXPECT_TRUE(IsLowerLetter('a'));
  EXPECT_TRUE(IsLowerLetter(0xE9));
  EXPECT_FALSE(IsLowerLetter('A'));
  EXPECT_FALSE(IsLowerLetter(0x01C5));  // title case
  EXPECT_FALSE(IsLowerLetter(0x05D0));  // letter without case
  EXPECT_FALSE(IsLowerLetter('1'));
  // An invalid byte decodes to this character, so it does not count as a lower-case letter.
  EXPECT_FALSE(IsLowerLetter(kReplacementChar));
}

}  // namespace
}  // namespace sdk::text
