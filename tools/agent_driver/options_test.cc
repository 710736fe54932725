/*
 * Feeds word lists to ParseArgs and compares the resulting Options fields, or the exact error
 * text, with what is expected. ReadScript is never called, so the script files named here need not
 * exist and standard input is not touched. Each parse starts from a fresh Options, because
 * ParseArgs adds to the lists and leaves unmentioned members at their defaults.
 */
#include "tools/agent_driver/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent_driver {
namespace {

TEST(ParseArgsTest, OptionsBeforeProgram) {
  Options o;
  // Mixes both ways of giving a value, as a separate word and after '='. In --arg=--y the value
  // itself looks like an option and has to be kept as text.
  ASSERT_EQ(ParseArgs({"-t", "500", "--export-timeout=-2", "--start-bool=", "--arg", "x",
                       "--arg=--y", "--socket-delay=20", "--env=A=b=c", "--unsetenv", "HOME", "-v",
                       "./plugin", "--", "start", "wait 1\nterminate"},
                      &o),
            nullptr);
  EXPECT_EQ(o.timeoutMs, 500);
  EXPECT_EQ(o.exportTimeout, -2);
  // An unset optional does not equal "", so this also shows that an empty value was recorded as
  // given.
  EXPECT_EQ(o.startBool, "");
  EXPECT_EQ(o.extraArgs, (std::vector<std::string>{"x", "--y"}));
  EXPECT_EQ(o.socketDelayMs, 20);
  ASSERT_EQ(o.env.size(), 2u);
  EXPECT_EQ(o.env[0].first, "A");
  EXPECT_EQ(o.env[0].second, "b=c");
  EXPECT_EQ(o.env[1].first, "HOME");
  EXPECT_EQ(o.env[1].second, std::nullopt);
  EXPECT_TRUE(o.verbose);
  EXPECT_FALSE(o.printValues);
  EXPECT_EQ(o.program, "./plugin");
  EXPECT_FALSE(o.scriptFromStdin);
  // Two arguments follow --, but the second contains a line break, so they make three commands:
  // start, wait 1 and terminate.
  ASSERT_EQ(o.script.size(), 3u);
  EXPECT_EQ(o.script[1].op, Op::kWait);
}

TEST(ParseArgsTest, ScriptSources) {
  Options stdinScript;
  ASSERT_EQ(ParseArgs({"./plugin"}, &stdinScript), nullptr);
  EXPECT_TRUE(stdinScript.scriptFromStdin);

  Options file;
  ASSERT_EQ(ParseArgs({"--script", "s.txt", "./plugin"}, &file), nullptr);
  EXPECT_FALSE(file.scriptFromStdin);
  EXPECT_EQ(file.scriptFile, "s.txt");

  Options oneLine;
  ASSERT_EQ(ParseArgs({"./plugin", "export", "swarm.service.tasks", "", "web"}, &oneLine), nullptr);
  EXPECT_TRUE(oneLine.oneLine);
  EXPECT_TRUE(oneLine.printValues);
  ASSERT_EQ(oneLine.script.size(), 7u);
  // This version text comes from comms::kProtocolVersion, so the expectation has to follow when
  // that constant changes.
  EXPECT_EQ(oneLine.script[0].text, "6.4.0");
  EXPECT_EQ(oneLine.script[3].key, "swarm.service.tasks");
  // The empty parameter must keep its place; dropping it would move web to the first position.
  EXPECT_EQ(oneLine.script[3].params, (std::vector<std::string>{"", "web"}));

  // The export's own deadline holds from the export to its answer; the
  // terminate and the exit have that of -t again.
  Options ownDeadline;
  ASSERT_EQ(
      ParseArgs({"--export-deadline=300", "-t", "9000", "./plugin", "export", "k"}, &ownDeadline),
      nullptr);
  std::vector<std::string> lines;
  for (const Command& c : ownDeadline.script) lines.push_back(c.source);
  EXPECT_EQ(lines, (std::vector<std::string>{"register 6.4.0", "wait 1", "start", "deadline 300",
                                             "export k", "wait 1", "deadline 9000", "terminate",
                                             "expectexit"}));
  EXPECT_EQ(ownDeadline.script[3].number, 300);
  EXPECT_EQ(ownDeadline.script[6].number, 9000);
}

TEST(ParseArgsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "No PROGRAM given."},
      {{"-t", "0", "p"}, "Option -t: bad number \"0\"."},
      {{"--timeout=abc", "p"}, "Option --timeout: bad number \"abc\"."},
      {{"--export-deadline=0", "p"}, "Option --export-deadline: bad number \"0\"."},
      {{"--arg"}, "Option --arg needs a value."},
      {{"--verbose=1", "p"}, "Option --verbose takes no value."},
      {{"--env=NOVALUE", "p"}, "Option --env: \"NOVALUE\" is not NAME=VALUE."},
      {{"--frobnicate", "p"}, "Unknown option \"--frobnicate\"."},
      {{"p", "start"}, "Unexpected argument \"start\" after PROGRAM (script lines follow --)."},
      {{"p", "export"}, "Export needs a KEY."},
      {{"--script=f", "p", "--", "start"},
       "--script and a script on the command line exclude each other."},
      {{"p", "--", "start", "bogus"}, "Line 2: unknown command \"bogus\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    errs::Error err = ParseArgs(c.args, &o);
    // ASSERT rather than EXPECT, because the next line dereferences err. A failure here leaves the
    // whole test, so later cases do not run; the trace above names the arguments at fault.
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.want);
  }
}

}  // namespace
}  // namespace agent_driver
