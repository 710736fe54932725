/*
 * Runs a helper program as a child process for each command line and compares its exit status,
 * standard output and standard error with exact expected text. runFlags collects those three into
 * an Outcome; usageFor and expectVersion supply the expected blocks. Only the compiler's version
 * is matched by shape, because it changes with the build. The last test calls PrintVersion in this
 * process instead, with standard output captured to a file.
 */
#include "sdk/plugin/flag/flags.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/plugin/flag/version.h"
#include "tests/support/support.h"

namespace sdk::flag {
namespace {

// The output of one run of the test program.
struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// The notice the test program hands to HandleFlags: several lines, a blank
// one, quotes and a final newline, like a licence text.
constexpr std::string_view kNotice =
    "Copyright (c) 2026 Test notice\n"
    "\n"
    "Permission is granted \"AS IS\", 100% of it.\n";

// Runs the program that calls HandleFlags like the program entry, started with
// argv0 as the first word of its command line.
Outcome runFlags(const std::string& argv0, const std::vector<std::string>& args) {
  test_support::Process p(FLAGS_MAIN, args,
                          {.argv0 = argv0, .env = {{"FLAGS_NOTICE", std::string(kNotice)}}});
  Outcome run;
  const auto exit = p.Wait(std::chrono::seconds(30));
  // No result within 30 seconds leaves status at -1 and both texts empty, so the caller's status
  // check fails instead of the test hanging.
  if (!exit) return run;
  if (exit->exited) run.status = exit->code;
  run.out = p.Stdout();
  run.err = p.Stderr();
  return run;
}

std::string usageFor(const std::string& program) {
  return "DockerSwarm plugin for Orvane agent 2\n"
         "\n"
         "Usage of \"" +
         program +
         "\"\n"
         "    " +
         program +
         " -h\n"
         "    " +
         program +
         " -V\n"
         "\n"
         "Options:\n"
         "  -h --help                               Display this help message\n"
         "  -V --version                            Print program version and exit\n";
}

// True for a compiler name and a three-part version number, e.g. "g++ 12.2.0".
bool isToolchain(std::string_view s) {
  if (s.starts_with("g++ ")) {
    s.remove_prefix(4);
  } else if (s.starts_with("clang ")) {
    s.remove_prefix(6);
  } else {
    return false;
  }
  // Each turn takes one run of digits and the dot after it. "12.2.0" gives parts = 3; "12..0"
  // fails on the empty run, and "12.2." on the dot with nothing behind it.
  int parts = 0;
  while (!s.empty()) {
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == 0) return false;
    ++parts;
    s.remove_prefix(digits);
    if (!s.empty()) {
      if (s[0] != '.') return false;
      s.remove_prefix(1);
      if (s.empty()) return false;
    }
  }
  return parts == 3;
}

// Checks a version block: the toolchain text apart, everything byte for byte.
void expectVersion(const std::string& out, const std::string& head, const std::string& version,
                   const std::string& notice) {
  const std::string versionLine = "Version " + version + ", built with ";
  // substr cuts at the end of a short output, so truncated text fails the comparison here rather
  // than throwing. Once this passes, toolStart lies within out. A failed ASSERT leaves this
  // helper, not the calling test.
  ASSERT_EQ(out.substr(0, head.size() + versionLine.size()), head + versionLine) << out;
  const size_t toolStart = head.size() + versionLine.size();
  const size_t toolEnd = out.find('\n', toolStart);
  ASSERT_NE(toolEnd, std::string::npos) << out;
  EXPECT_TRUE(isToolchain(out.substr(toolStart, toolEnd - toolStart))) << out;
  // The tail starts at the line break that ends the toolchain text. A notice that itself ends in a
  // line break is followed by a second one, so the block then closes with an empty line.
  EXPECT_EQ(out.substr(toolEnd), "\nProtocol version 6.4.0\n\n" + notice + "\n");
}

void expectVersionBlock(const std::string& out) {
  // The plugin name and the numbers 1, 0 and 6 are fixed in the helper program; a change there
  // must be made here too.
  expectVersion(out, "Orvane DockerSwarm plugin\n", "1.0.6", std::string(kNotice));
}

constexpr const char* kProgram = "/usr/libexec/plugins/swarm";

enum class Want { kUsage, kVersion, kNothing, kError };

struct Case {
  std::vector<std::string> args;
  Want want;
  std::string errorLine;  // for kError
};

class HandleFlagsTest : public ::testing::TestWithParam<Case> {};

TEST_P(HandleFlagsTest, CommandLine) {
  const Case& c = GetParam();
  const Outcome run = runFlags(kProgram, c.args);
  switch (c.want) {
    case Want::kUsage:
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, usageFor("swarm"));
      EXPECT_EQ(run.err, "");
      break;
    case Want::kVersion:
      EXPECT_EQ(run.status, 0);
      expectVersionBlock(run.out);
      EXPECT_EQ(run.err, "");
      break;
    case Want::kNothing:
      EXPECT_EQ(run.status, 3) << "HandleFlags returned an error";
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "");
      break;
    case Want::kError:
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, usageFor("swarm"));
      // The parser's own line, then the returned error as the entry prints it:
      // the same text, since it renders unchanged.
      EXPECT_EQ(run.err, c.errorLine + "\n" + c.errorLine + "\n");
      break;
  }
}

// Help wins over version in either order. Parsing stops at the first word that is not a flag, so
// "/tmp/agent.sock -V" prints nothing, and "-" and "--" hide a following -V the same way. An
// unknown flag is still an error after -h. Names may carry one dash or two, and a boolean may take
// a value: "-V=false" counts as not asked for.
INSTANTIATE_TEST_SUITE_P(
    Words, HandleFlagsTest,
    ::testing::Values(
        Case{{}, Want::kUsage, ""}, Case{{"-h"}, Want::kUsage, ""},
        Case{{"--help"}, Want::kUsage, ""}, Case{{"-help"}, Want::kUsage, ""},
        Case{{"--h"}, Want::kUsage, ""}, Case{{"-h", "-V"}, Want::kUsage, ""},
        Case{{"-V", "-h"}, Want::kUsage, ""}, Case{{"-h", "/tmp/agent.sock"}, Want::kUsage, ""},
        Case{{"-V"}, Want::kVersion, ""}, Case{{"--V"}, Want::kVersion, ""},
        Case{{"-version"}, Want::kVersion, ""}, Case{{"--version"}, Want::kVersion, ""},
        Case{{"-V=true", "/tmp/agent.sock"}, Want::kVersion, ""},
        Case{{"/tmp/agent.sock"}, Want::kNothing, ""},
        Case{{"/tmp/agent.sock", "true"}, Want::kNothing, ""},
        Case{{"/tmp/agent.sock", "-V"}, Want::kNothing, ""}, Case{{"-V=false"}, Want::kNothing, ""},
        Case{{"--help=0", "sock"}, Want::kNothing, ""}, Case{{"--", "-V"}, Want::kNothing, ""},
        Case{{"-", "-V"}, Want::kNothing, ""},
        Case{{"-V", "--version"},
             Want::kError,
             "invalid boolean flag version: Argument -V, --version already set."},
        Case{{"-V=maybe"},
             Want::kError,
             "invalid boolean value \"maybe\" for -V: Failed to parse flag -V, --version value "
             "\"maybe\" as boolean: parsing \"maybe\" as boolean: invalid syntax."},
        Case{{"-x"}, Want::kError, "flag provided but not defined: -x"},
        Case{{"-h", "--xyz=1"}, Want::kError, "flag provided but not defined: -xyz"},
        Case{{"---x"}, Want::kError, "bad flag syntax: ---x"},
        Case{{"-=x"}, Want::kError, "bad flag syntax: -=x"}));

TEST(HandleFlagsTest, ProgramNameInUsage) {
  struct Path {
    std::string argv0;
    std::string shown;
  };
  // The shown name is the last path element: trailing slashes are dropped, an empty path becomes
  // "." and one of slashes alone becomes "/".
  const Path paths[] = {
      {"/usr/libexec/plugins/swarm", "swarm"},
      {"swarm", "swarm"},
      {"./bin/docker-swarm-plugin//", "docker-swarm-plugin"},
      {"", "."},
      {"///", "/"},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.argv0);
    const Outcome run = runFlags(p.argv0, {"-h"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, usageFor(p.shown));
  }
}

TEST(PrintVersionTest, SuffixFollowsThePatchNumber) {
  test_support::TempDir dir("flags_test");
  // The capture must be in place before PrintVersion writes. PrintVersion flushes stdout itself,
  // so the text has left the stdio buffer when Finish is called.
  test_support::StreamCapture capture(STDOUT_FILENO, dir.Path("out"));
  ASSERT_TRUE(capture.ok());
  PrintVersion("Other", "Line one\nLine two\n", 2, 13, 0, "-rc1");
  expectVersion(capture.Finish(), "Orvane Other plugin\n", "2.13.0-rc1", "Line one\nLine two\n");
}

}  // namespace
}  // namespace sdk::flag
