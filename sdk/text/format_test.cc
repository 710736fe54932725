/*
 * Pins down the exact text that Format and Quote produce, both for correct formats and for
 * mistaken ones. Most checks are tables of cases whose loop compares a result with the wanted
 * string. In the Format tables the calls run while the table is being built, so the loop only
 * compares finished strings. The error value test uses a small stand-alone type, which shows that
 * formatting depends on the shape of an error and not on one particular class.
 */
#include "sdk/text/format.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace sdk::text {
namespace {

TEST(QuoteTest, EscapesLikeAQuotedLiteral) {
  struct Case {
    // Held as std::string so that an input can contain a NUL byte; that case passes its length of
    // 5, as a plain literal would end at the NUL.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable non-ASCII kept
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xff", R"("\xff")"},                  // invalid UTF-8 byte
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // a tag character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    // Names the input on failure, because all cases fail at the same two lines.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
    // The %q verb without a width must add nothing to what Quote returns, so one table serves
    // both.
    EXPECT_EQ(Format("%q", c.in), c.want);
  }
}

// Covers padding, index and number limits besides the plain verbs. In "%[2]s %s" with a, b and c,
// the index picks b and the next verb goes on to c; the unused a gives no EXTRA marker because an
// index was used.
TEST(FormatTest, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Format("plain"), "plain"},
      {Format("%s and %s", "a", std::string("b")), "a and b"},
      {Format("%d %d %d", 42, -7, uint32_t{4000000000u}), "42 -7 4000000000"},
      {Format("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Format("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Format("%v %v %v", "x", 3, true), "x 3 true"},
      {Format("%t", false), "false"},
      {Format("%.2f", 3.0), "3.00"},
      {Format("%.2f", 2.999), "3.00"},
      {Format("%f", 1.5), "1.500000"},
      {Format("%-10s|", "ab"), "ab        |"},
      {Format("%10s|", "ab"), "        ab|"},
      {Format("%-4s|", "\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9 |"},  // width counts characters
      {Format("%-3s|", "toolong"), "toolong|"},                       // never cut
      {Format("  %-40s%s", "-h --help", "Display this help message"),
       "  -h --help                               Display this help message"},
      {Format("%05d", -42), "-0042"},
      {Format("%-05d|", 42), "42   |"},  // padding on the right is never zeros
      {Format("%04d/%02d/%02d", 2026, 3, 14), "2026/03/14"},
      {Format(".%06d", 4200), ".004200"},
      {Format("%02x %02x %x", 5, 255, uint32_t{0xdeadbeef}), "05 ff deadbeef"},
      {Format("100%%"), "100%"},
      {Format("%[2]s %[1]s", "a", "b"), "b a"},
      {Format("%[1]s-%[1]s", "z"), "z-z"},
      {Format("%[1]s plugin, \"%[2]s\" %[2]s", "P", "x"), "P plugin, \"x\" x"},
      {Format("%[2]s %s", "a", "b", "c"), "b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Has just the Error() method that Arg's pointer-like constructor asks for; a shared_ptr to it
// supplies the arrow and the test for null.
struct FakeErrValue {
  std::string Error() const { return "boom: it broke"; }
};

TEST(FormatTest, ErrorValuesRenderAsTheirText) {
  auto err = std::make_shared<FakeErrValue>();
  // Stays empty, so Arg captures it as nil and does not call Error(). Nil fits only %v, hence the
  // marker expected for %s.
  std::shared_ptr<FakeErrValue> none;
  EXPECT_EQ(Format("failed: %v", err), "failed: boom: it broke");
  EXPECT_EQ(Format("failed: %s", err), "failed: boom: it broke");
  EXPECT_EQ(Format("%q", err), "\"boom: it broke\"");
  EXPECT_EQ(Format("%v", none), "<nil>");
  EXPECT_EQ(Format("%s", none), "%!s(<nil>)");
}

// Each marker's text is fixed here, including how two combine: "%-" with 1 stops at NOVERB before
// taking the argument, so the 1 is then listed as EXTRA. A bad index yields only BADINDEX, since
// trying one already turns the EXTRA check off.
TEST(FormatTest, MistakesLeaveVisibleMarkers) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Format("%d", "abc"), "%!d(string=abc)"},
      {Format("%s", 5), "%!s(int=5)"},
      {Format("%x", "hi"), "%!x(string=hi)"},
      {Format("%d", 1.5), "%!d(float64=1.5)"},
      {Format("%t", 1), "%!t(int=1)"},
      {Format("%q", true), "%!q(bool=true)"},
      {Format("%s %s", "a"), "a %!s(MISSING)"},
      {Format("%d"), "%!d(MISSING)"},
      {Format("%s", "a", 3, "b"), "a%!(EXTRA int=3, string=b)"},
      {Format("%s", "a", 2.5), "a%!(EXTRA float64=2.5)"},
      {Format("%z", "a"), "%!z(string=a)"},
      {Format("%[3]s", "a"), "%!s(BADINDEX)"},
      {Format("%[0]s", "a"), "%!s(BADINDEX)"},
      {Format("%[x]s", "a"), "%!s(BADINDEX)"},
      {Format("end %"), "end %!(NOVERB)"},
      {Format("%-", 1), "%!(NOVERB)%!(EXTRA int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace sdk::text
