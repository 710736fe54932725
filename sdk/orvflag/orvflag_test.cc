/*
 * Checks flag records first on their own, then through the parser. The stand-alone tests call
 * rendering, registration and setting directly. The parser tests run one body over a table: each
 * case builds a fresh set with two boolean flags and a text value, parses its words, and captures
 * the printed output in a temporary file. Returned error, printed text, leftover words and final
 * values are then compared. The last test expects the process to die on a duplicate name.
 */
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/errs/errs.h"
#include "sdk/orvflag/bool.h"
#include "sdk/orvflag/flag.h"
#include "sdk/orvflag/parser.h"

namespace sdk::orvflag {
namespace {

std::string errText(const errs::Error& err) { return err ? err->Error() : "(null)"; }

TEST(FlagTest, Usage) {
  struct Case {
    Flag flag;
    std::string want;
  };
  // The name column is 40 characters wide after the two leading spaces. "-y --x" takes 6, leaving
  // 34 spaces even with an empty description. In the long case "-n --" plus 40 letters makes 45,
  // so no padding is added and "D" follows directly.
  const Case cases[] = {
      {{"help", "h", "Display this help message"},
       "  -h --help                               Display this help message"},
      {{"version", "V", "Print program version and exit"},
       "  -V --version                            Print program version and exit"},
      // A name wider than the column is not cut, and nothing separates it.
      {{std::string(40, 'n'), "n", "D"}, "  -n --" + std::string(40, 'n') + "D"},
      {{"x", "y", ""}, "  -y --x" + std::string(34, ' ')},
  };
  for (const Case& c : cases) EXPECT_EQ(c.flag.Usage(), c.want);
}

TEST(FlagTest, FlagsJoinUsageLinesInOrder) {
  bool a = false;
  bool b = false;
  EXPECT_EQ(Flags().Usage(), "");
  // "bb" stands before "aa" on purpose: sorting the lines by name would fail this test. Each name
  // pair takes 7 characters, hence 33 spaces of padding.
  const Flags flags({std::make_shared<BoolFlag>(Flag{"bb", "b", "Second"}, false, &b),
                     std::make_shared<BoolFlag>(Flag{"aa", "a", "First"}, false, &a)});
  EXPECT_EQ(flags.Usage(), "  -b --bb" + std::string(33, ' ') + "Second\n  -a --aa" +
                               std::string(33, ' ') + "First");
}

TEST(BoolFlagTest, RegisterWritesDefault) {
  for (const bool def : {false, true}) {
    // Starts at the opposite of the default, so a registration that wrote nothing would be
    // noticed.
    bool dest = !def;
    BoolFlag flag({"version", "V", ""}, def, &dest);
    FlagSet set("");
    flag.Register(set);
    EXPECT_EQ(dest, def);
    EXPECT_EQ(flag.String(), def ? "true" : "false");
  }
}

TEST(BoolFlagTest, Set) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {{"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
                        {"true", true}, {"True", true},   {"0", false},     {"f", false},
                        {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The destination starts opposite to the wanted value, which proves that Set wrote it. Each
    // case needs its own flag, because a successful Set makes the next one on the same record
    // fail.
    bool dest = !c.want;
    BoolFlag flag({"version", "V", ""}, false, &dest);
    EXPECT_EQ(flag.Set(c.text), nullptr);
    EXPECT_EQ(dest, c.want);
    EXPECT_EQ(flag.String(), c.want ? "true" : "false");
  }
}

TEST(BoolFlagTest, SetRefusesBadTextAndSecondUse) {
  bool dest = false;
  BoolFlag flag({"version", "V", ""}, false, &dest);
  EXPECT_EQ(errText(flag.Set("maybe")),
            "Failed to parse flag -V, --version value \"maybe\" as boolean: parsing \"maybe\" as "
            "boolean: invalid syntax.");
  // A quote inside the given text must come out escaped in both places where the message repeats
  // it.
  EXPECT_EQ(errText(flag.Set("a\"b")),
            "Failed to parse flag -V, --version value \"a\\\"b\" as boolean: parsing \"a\\\"b\" "
            "as boolean: invalid syntax.");
  EXPECT_FALSE(dest);
  // A refused text does not count as a use.
  ASSERT_EQ(flag.Set("true"), nullptr);
  EXPECT_TRUE(dest);
  // "false" is a valid text here, so the refusal comes from the earlier successful Set alone, and
  // the destination must stay true.
  EXPECT_EQ(errText(flag.Set("false")), "Argument -V, --version already set.");
  EXPECT_TRUE(dest);
}

// A non-boolean value for the parser's other road.
class TextValue : public Value {
 public:
  // Copies the text, since the view need not outlive the call. The word "bad" gives the table a
  // way to make a non-boolean flag fail, and leaves the old value in place.
  errs::Error Set(std::string_view text) override {
    if (text == "bad") return errs::New("bad value");
    value = text;
    return nullptr;
  }
  std::string String() const override { return value; }
  std::string value;
};

struct ParseCase {
  std::vector<std::string> words;
  // Also selects the checks: when it is not empty, the leftover words are not compared.
  std::string err;                            // the error line, empty for none
  std::vector<std::string> rest;              // words left after scanning
  std::map<std::string, std::string> values;  // flag -> String() afterwards
};

class FlagSetTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FlagSetTest, Parse) {
  const ParseCase& c = GetParam();
  bool help = false;
  bool version = false;
  TextValue name;
  FlagSet set("");
  // The list owns these records while the set holds plain pointers to them, so the list has to
  // stay alive until parsing is done.
  const Flags flags({std::make_shared<BoolFlag>(Flag{"help", "h", ""}, false, &help),
                     std::make_shared<BoolFlag>(Flag{"version", "V", ""}, false, &version)});
  flags.Register(set);
  set.Var(&name, "name", "a text");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  set.SetErrorOutput(out);
  // Writes to the same file as the error line, so the captured text also shows that the line comes
  // before the usage action.
  set.SetUsage([out] { std::fputs("USAGE\n", out); });

  const errs::Error err = set.Parse(c.words);

  // The file was just written; it must be repositioned before it can be read, and reading has to
  // begin at the start.
  std::rewind(out);
  std::string printed;
  // An int keeps the end-of-file result distinct from every byte value.
  for (int ch; (ch = std::fgetc(out)) != EOF;) printed += static_cast<char>(ch);
  std::fclose(out);
  if (c.err.empty()) {
    // The streamed message is evaluated only when the check fails, so a null error is not
    // dereferenced on success.
    EXPECT_EQ(err, nullptr) << err->Error();
    EXPECT_EQ(printed, "");
    EXPECT_EQ(set.Args(), c.rest);
  } else {
    ASSERT_NE(err, nullptr);
    // The error renders as the line itself: no capital, no full stop added.
    EXPECT_EQ(err->Error(), c.err);
    EXPECT_EQ(printed, c.err + "\nUSAGE\n");
  }
  const std::map<std::string, std::string> values = {{"help", help ? "true" : "false"},
                                                     {"version", version ? "true" : "false"},
                                                     {"name", name.value}};
  // Flags that a case does not name go unchecked. A name missing from the map above makes at()
  // throw.
  for (const auto& [flag, want] : c.values) EXPECT_EQ(values.at(flag), want) << flag;
}

// Words after a stop are left untouched: in {"--version", "sock", "-h"} the scan ends at "sock",
// so help stays false. Flags set before a failure keep their values: {"-V", "-x", "-h"} fails at
// "-x" with version already true. Messages use the name as typed, so the second use in {"-V",
// "--version"} is reported under "version".
INSTANTIATE_TEST_SUITE_P(
    Words, FlagSetTest,
    ::testing::Values(
        ParseCase{{}, "", {}, {{"help", "false"}, {"version", "false"}}},
        ParseCase{{"/tmp/agent.sock", "-V"}, "", {"/tmp/agent.sock", "-V"}, {{"version", "false"}}},
        ParseCase{{"-V"}, "", {}, {{"version", "true"}}},
        ParseCase{{"--V"}, "", {}, {{"version", "true"}}},
        ParseCase{{"-version"}, "", {}, {{"version", "true"}}},
        ParseCase{{"--version", "sock", "-h"},
                  "",
                  {"sock", "-h"},
                  {{"version", "true"}, {"help", "false"}}},
        ParseCase{{"-h", "-V"}, "", {}, {{"help", "true"}, {"version", "true"}}},
        ParseCase{{"-V=false", "x"}, "", {"x"}, {{"version", "false"}}},
        ParseCase{{"--help=1"}, "", {}, {{"help", "true"}}},
        ParseCase{{"-", "-V"}, "", {"-", "-V"}, {{"version", "false"}}},
        ParseCase{{"--", "-V"}, "", {"-V"}, {{"version", "false"}}},
        ParseCase{{"-h", "--", "--"}, "", {"--"}, {{"help", "true"}}},
        ParseCase{{"-name", "v", "w"}, "", {"w"}, {{"name", "v"}}},
        ParseCase{{"--name=-V"}, "", {}, {{"name", "-V"}, {"version", "false"}}},
        ParseCase{{"-name="}, "", {}, {{"name", ""}}},
        ParseCase{{"-x"}, "flag provided but not defined: -x", {}, {}},
        ParseCase{{"--xy=1"}, "flag provided but not defined: -xy", {}, {}},
        ParseCase{{"-V", "-x", "-h"},
                  "flag provided but not defined: -x",
                  {},
                  {{"version", "true"}, {"help", "false"}}},
        ParseCase{{"---x"}, "bad flag syntax: ---x", {}, {}},
        ParseCase{{"-=x"}, "bad flag syntax: -=x", {}, {}},
        ParseCase{{"--=x"}, "bad flag syntax: --=x", {}, {}},
        ParseCase{{"-V", "--version"},
                  "invalid boolean flag version: Argument -V, --version already set.",
                  {},
                  {{"version", "true"}}},
        ParseCase{{"-h", "-h=false"},
                  "invalid boolean value \"false\" for -h: Argument -h, --help already set.",
                  {},
                  {{"help", "true"}}},
        ParseCase{{"-V=maybe"},
                  "invalid boolean value \"maybe\" for -V: Failed to parse flag -V, --version "
                  "value \"maybe\" as boolean: parsing \"maybe\" as boolean: invalid syntax.",
                  {},
                  {{"version", "false"}}},
        ParseCase{{"-name"}, "flag needs an argument: -name", {}, {}},
        ParseCase{{"-name", "bad"}, "invalid value \"bad\" for flag -name: Bad value.", {}, {}}));

TEST(FlagSetDeathTest, RedefinedNameIsAProgrammingError) {
  bool a = false;
  BoolFlag one({"help", "h", ""}, false, &a);
  BoolFlag two({"hop", "h", ""}, false, &a);
  FlagSet set("");
  one.Register(set);
  // The second record registers "hop" without trouble and aborts at "h". The statement runs in a
  // child process, so this process survives. The anchors require the line to be all that is
  // written to stderr.
  EXPECT_DEATH(two.Register(set), "^flag redefined: h\n$");
}

}  // namespace
}  // namespace sdk::orvflag
