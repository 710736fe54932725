/*
 * Exercises the shared helpers against the real system: files under /tmp, this process's own
 * stdout, and children such as sh, bash, cat and sleep. A process test starts a child and, when it
 * compares the complete output, waits for the exit first, because Wait promises that earlier
 * output has arrived by then. Waits that should succeed get kLimit, while those that should fail
 * get 50 ms or less to keep the run short.
 */
#include "tests/support/support.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace test_support {
namespace {

const milliseconds kLimit(10000);

TEST(TempDirTest, MadeUnderTmpAndRemovedWithItsContent) {
  // Outlives the block, so the name is still known after dir's destructor has run.
  std::string path;
  {
    TempDir dir("support_test");
    ASSERT_TRUE(dir.ok());
    path = dir.path();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(path.rfind("/tmp/support_test-", 0), 0u) << path;
    EXPECT_TRUE(std::filesystem::is_directory(path));
    ASSERT_TRUE(std::filesystem::create_directory(dir.Path("sub")));
    ASSERT_TRUE(WriteFile(dir.Path("sub/file"), "x"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileTest, WriteThenReadKeepsEveryByte) {
  TempDir dir;
  // The explicit length keeps the embedded NUL; from the literal alone the string would end after
  // "a".
  const std::string content("a\0b\r\n\xff", 6);
  ASSERT_TRUE(WriteFile(dir.Path("f"), content));
  EXPECT_EQ(ReadFile(dir.Path("f")), content);
  // Five bytes over six: without truncation the old last byte would follow "short".
  ASSERT_TRUE(WriteFile(dir.Path("f"), "short"));
  EXPECT_EQ(ReadFile(dir.Path("f")), "short");
  EXPECT_EQ(TryReadFile(dir.Path("f")), "short");
  ASSERT_TRUE(WriteFile(dir.Path("empty"), ""));
  // An empty file gives an engaged optional, unlike the nullopt of a missing one.
  EXPECT_EQ(TryReadFile(dir.Path("empty")), "");
  // Unreadable: nothing from TryReadFile, and ReadFile cannot tell it from empty.
  EXPECT_EQ(TryReadFile(dir.Path("missing")), std::nullopt);
  // A directory exists but has no bytes to read, so existence alone must not count as success.
  EXPECT_EQ(TryReadFile(dir.path()), std::nullopt);
  EXPECT_EQ(ReadFile(dir.Path("missing")), "");
  EXPECT_FALSE(WriteFile(dir.Path("no/such/dir"), "x"));
}

TEST(StreamCaptureTest, TakesWhatIsWrittenToTheDescriptorThenRestoresIt) {
  TempDir dir;
  StreamCapture first(STDOUT_FILENO, dir.Path("first"));
  ASSERT_TRUE(first.ok());
  // Bypasses stdio, so these bytes reach the file before the buffered text, which fixes the
  // expected order.
  ASSERT_EQ(::write(STDOUT_FILENO, "direct\n", 7), 7);
  std::printf("buffered");  // still in stdio's buffer: Finish flushes it into the file
  EXPECT_EQ(first.Finish(), "direct\nbuffered");
  EXPECT_EQ(first.Finish(), "");

  // A second capture sees only its own output: the first one let go.
  StreamCapture second(STDOUT_FILENO, dir.Path("second"));
  ASSERT_EQ(::write(STDOUT_FILENO, "again\n", 6), 6);
  EXPECT_EQ(second.Finish(), "again\n");
  EXPECT_EQ(ReadFile(dir.Path("first")), "direct\nbuffered");
}

// The result is constructed directly in the caller's variable, so the deleted copy constructor is
// no obstacle.
Process shell(const std::string& script, ProcessOptions options = {}) {
  return Process("/bin/sh", {"-c", script}, std::move(options));
}

TEST(ProcessTest, ExitAndCapturedOutput) {
  struct Case {
    std::string script;
    bool exited;
    int code;
    int signal;
    int status;
    std::string out, err;
  };
  // The field that does not apply keeps Exit's default: code -1 after a signal, signal 0 after a
  // normal exit. In the scripts $$ is the shell's own pid, so SIGTERM (15) ends the shell itself
  // and status() gives 143.
  const Case cases[] = {
      {"echo out; echo err >&2", true, 0, 0, 0, "out\n", "err\n"},
      {"printf 'no newline'; exit 3", true, 3, 0, 3, "no newline", ""},
      {"echo before >&2; kill -TERM $$", false, -1, SIGTERM, 128 + SIGTERM, "", "before\n"},
      {"kill -KILL $$", false, -1, SIGKILL, 128 + SIGKILL, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Process p = shell(c.script);
    ASSERT_TRUE(p.started()) << p.startError();
    const auto exit = p.Wait(kLimit);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->exited, c.exited);
    EXPECT_EQ(exit->code, c.code);
    EXPECT_EQ(exit->signal, c.signal);
    EXPECT_EQ(exit->status(), c.status);
    EXPECT_EQ(p.Stdout(), c.out);
    EXPECT_EQ(p.Stderr(), c.err);
  }
}

TEST(ProcessTest, OutputLargerThanAPipeNeverBlocksTheChild) {
  // 1 MiB on each stream, read by nobody until the exit.
  Process p = shell("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2");
  const auto exit = p.Wait(kLimit);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(p.Stdout(), std::string(1 << 20, '\0'));
  EXPECT_EQ(p.Stderr(), std::string(1 << 20, '\0'));
}

TEST(ProcessTest, InputArgv0AndEnvironment) {
  ::setenv("SUPPORT_TEST_KEPT", "kept", 1);
  ::setenv("SUPPORT_TEST_GONE", "gone", 1);
  const std::string big(300000, 'i');  // more than a pipe holds
  // With no operand after the script, $0 is the shell's argv[0]. The form ${NAME-unset} yields
  // "unset" only for an absent variable, not an empty one, so it proves the removal. wc finishes
  // only once its input pipe is closed.
  Process p("/bin/sh",
            {"-c",
             "echo \"$0 ${SUPPORT_TEST_KEPT} ${SUPPORT_TEST_NEW} "
             "${SUPPORT_TEST_GONE-unset}\"; wc -c"},
            {.argv0 = "named",
             .env = {{"SUPPORT_TEST_NEW", "a=b"}, {"SUPPORT_TEST_GONE", std::nullopt}},
             .input = big});
  ::unsetenv("SUPPORT_TEST_KEPT");
  ::unsetenv("SUPPORT_TEST_GONE");
  const auto exit = p.Wait(kLimit);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(p.Stdout(), "named kept a=b unset\n300000\n");
}

TEST(ProcessTest, NoInputIsAnEmptyStream) {
  // cat reads until end of file, so it exits by itself only if its input ends at once.
  Process p("/bin/cat", {});
  const auto exit = p.Wait(kLimit);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(p.Stdout(), "");
}

TEST(ProcessTest, ProgramIsSearchedInPath) {
  Process p("sh", {"-c", "echo found"});
  ASSERT_TRUE(p.Wait(kLimit).has_value());
  EXPECT_EQ(p.Stdout(), "found\n");
}

TEST(ProcessTest, ProgramThatCannotStart) {
  Process p("/nonexistent/program", {});
  EXPECT_FALSE(p.started());
  // The system's text for ENOENT: the caller learns why exec failed instead of seeing a shell-like
  // exit code.
  EXPECT_EQ(p.startError(), "No such file or directory");
  EXPECT_FALSE(p.Wait(milliseconds(0)).has_value());
  EXPECT_EQ(p.Stdout(), "");
}

TEST(ProcessTest, SignalStateIsResetUnlessInherited) {
  // SIGPIPE ignored here: a child that inherits it survives writing to a
  // closed pipe and reports the failure; a reset one dies of the signal.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  // head leaves after one byte, so yes soon writes to a pipe without a reader. PIPESTATUS, a bash
  // array, holds the status of yes: 141 if SIGPIPE (13) killed it, 1 if its write merely failed.
  const std::vector<std::string> args = {"-c", "yes | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}"};
  // Both children must start before the old action is restored, as they differ only in what they
  // do with the ignored SIGPIPE.
  Process reset("/bin/bash", args);
  Process inherited("/bin/bash", args, {.inheritSignals = true});
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(reset.Wait(kLimit).has_value());
  ASSERT_TRUE(inherited.Wait(kLimit).has_value());
  EXPECT_EQ(reset.Stdout(), std::to_string(128 + SIGPIPE) + "\n");
  EXPECT_EQ(inherited.Stdout(), "1\n");
}

TEST(ProcessTest, WaitHasADeadlineAndDestructionKills) {
  pid_t pid;
  {
    Process p("/bin/sleep", {"60"});
    pid = p.pid();
    EXPECT_FALSE(p.Wait(milliseconds(50)).has_value());
    // Signal 0 delivers nothing and only checks that the pid exists: the timed-out Wait left the
    // child running.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Reaped, so the pid names no process of ours any more.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ProcessTest, ExitIsSeenWhileAGrandchildHoldsTheOutputOpen) {
  // The background sleep keeps the shell's stdout open for 30 s, longer than kLimit, so a Wait
  // that needed end of file would time out here.
  Process p = shell("echo parent; sleep 30 & exit 4");
  const auto exit = p.Wait(kLimit);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 4);
  EXPECT_EQ(p.Stdout(), "parent\n");
}

TEST(ProcessTest, WaitForStdoutSeesOutputWhileTheChildRuns) {
  // exec puts sleep in the shell's place, so the SIGTERM below hits the process that is running.
  Process p = shell("echo ready; exec sleep 60");
  const auto hasLine = [](const std::string& out) { return out.find('\n') != std::string::npos; };
  EXPECT_TRUE(p.WaitForStdout(hasLine, kLimit));
  EXPECT_EQ(p.Stdout(), "ready\n");
  // "ready\n" is exactly 6 bytes and sleep prints nothing, so the condition cannot come true and
  // the timeout must end the wait.
  EXPECT_FALSE(
      p.WaitForStdout([](const std::string& out) { return out.size() > 6; }, milliseconds(50)));
  p.Signal(SIGTERM);
  const auto exit = p.Wait(kLimit);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGTERM);
}

}  // namespace
}  // namespace test_support
