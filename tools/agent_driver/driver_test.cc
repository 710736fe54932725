#include "tools/agent_driver/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace agent_driver {
namespace {

using ::testing::HasSubstr;

// These tests run the built driver against the echo plugin.

struct Result {
  std::string out, err;
  int status = -1;  // exit code, or 128 + signal
};

// Runs the driver with args and the given standard input; kills it after a
// generous limit so that a faulty driver fails the test instead of hanging it.
// The driver gets this test's signal mask and ignored signals, which some
// tests set up on purpose.
Result runDriver(const std::vector<std::string>& args, const std::string& input = "") {
  Result r;
  test_support::Process p(AGENT_DRIVER, args, {.input = input, .inheritSignals = true});
  if (!p.started()) {
    ADD_FAILURE() << "cannot start the driver: " << p.startError();
    return r;
  }
  auto exit = p.Wait(std::chrono::seconds(60));
  if (!exit) {
    ADD_FAILURE() << "the driver did not finish";
    p.Kill();
    exit = p.Wait(std::chrono::seconds(60));
  }
  r.out = p.Stdout();
  r.err = p.Stderr();
  if (exit) r.status = exit->status();
  return r;
}

const std::string kEcho = ECHO_PLUGIN;
// The deadline of a run that expects answers: the plugin must start, connect
// and answer in time on a loaded machine. Where a case shows a deadline
// passing, it starts a short one with "deadline" once what it needs is there.
const std::string kAmpleMs = "60000";
const std::string kRegistered =
    R"({"id":1,"type":3,"name":"Echo","metrics":["echo","Echoes its parameters.","hang","Never answers."],"interfaces":1})";

TEST(DriverTest, PrintsEveryFrameThenExitAndStandardError) {
  Result r = runDriver({"--start-bool=T", "--arg=x y", "--env=ECHO_NOTE=hi", kEcho, "--",
                        "register 6.4.0", "wait 1", "start", "waitlog started with", "timeout 30",
                        "export echo a '' b", "export nope", "wait 2", "terminate", "expectexit"});
  EXPECT_EQ(
      r.out,
      kRegistered + "\n" +
          R"({"id":0,"type":1,"severity":0,"message":"started with 2 more argument(s): [T] [x y] note=hi"})"
          "\n"
          R"({"id":3,"type":7,"value":"timeout=30 params=a,,b"})"
          "\n"
          R"({"id":4,"type":7,"error":"Unknown metric \"nope\"."})"
          "\n"
          "# connection closed\n"
          "# exit code 0\n"
          "# stdout \"\"\n"
          "# stderr \"echo: terminated\\n\"\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, kExitOk);
}

TEST(DriverTest, ScriptFromStandardInput) {
  Result r = runDriver({kEcho}, "# comment\nregister 6.4.0\nwait 1\nterminate\nexpectexit\n");
  EXPECT_EQ(r.out, kRegistered +
                       "\n# connection closed\n# exit code 0\n# stdout \"\"\n"
                       "# stderr \"echo: terminated\\n\"\n");
  EXPECT_EQ(r.status, kExitOk);
}

TEST(DriverTest, ScriptErrorStopsBeforeStartingThePlugin) {
  Result r = runDriver({kEcho}, "start\nfrobnicate\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "agent-driver: Line 2: unknown command \"frobnicate\".\n");
  EXPECT_EQ(r.status, kExitUsage);
}

TEST(DriverTest, OddFramesAreShownInHex) {
  Result r = runDriver(
      {kEcho, "--", "register 6.4.0", "wait 1", "export odd", "waitframes 4", "expectexit"});
  EXPECT_EQ(r.out, kRegistered +
                       "\n# frame type=2 length=3 hex=610a62\n"
                       "# frame type=1 length=3 hex=780a79\n"
                       "# frame type=1 length=0 hex=\n"
                       "# frame type=1 length=-1: bad length, connection closed\n"
                       "# exit code 2\n# stdout \"\"\n"
                       "# stderr \"echo: Failed to read type header: EOF.\\n\"\n");
  EXPECT_EQ(r.status, kExitOk);
}

// The kit's reader says only that a read failed; the driver still tells a
// link cut between frames from one cut inside a frame.
TEST(DriverTest, LinkCutInsideAFrame) {
  struct Case {
    std::string bytes;  // of a frame with a 10-byte body
    std::string note;
  } cases[] = {
      {"3", "# connection closed in the middle of a frame header: EOF\n"},
      {"8", "# connection closed in the middle of a frame body of 10 bytes: EOF\n"},
      {"12", "# connection closed in the middle of a frame body of 10 bytes: EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Result r = runDriver({kEcho, "--", "export cut " + c.bytes, "expectexit"});
    EXPECT_EQ(r.out, c.note + "# exit code 0\n# stdout \"\"\n# stderr \"\"\n");
    EXPECT_EQ(r.status, kExitOk);
  }
}

TEST(DriverTest, HandMadeFramesReachThePluginUnchanged) {
  struct Case {
    std::string line;
    std::string stderrText;
  } cases[] = {
      {"raw 02000000 02000000 7b7d", "echo: Only json data type (1) is supported.\\n"},
      {"closemid", "echo: Failed to read data body: EOF.\\n"},
      {"close", "echo: Failed to read type header: EOF.\\n"},
      {"json 1 {\"TYPE\":13}", "echo: unknown request 13\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Result r = runDriver({kEcho, "--", c.line, "expectexit"});
    EXPECT_THAT(r.out,
                HasSubstr("# exit code 2\n# stdout \"\"\n# stderr \"" + c.stderrText + "\"\n"));
    EXPECT_EQ(r.status, kExitOk);
  }
}

TEST(DriverTest, DeadlineKillsAHungPlugin) {
  struct Case {
    std::vector<std::string> args;
    std::string note;
  } cases[] = {
      {{"-t", kAmpleMs, kEcho, "--", "register 6.4.0", "wait 1", "deadline 300", "export hang",
        "wait 1"},
       "# Timeout: wait 1: no 1 response(s) within 300 ms.\n"},
      {{"-t", "300", "--socket-delay=60000", kEcho, "--", "start"},
       "# Timeout: the plugin did not connect within 300 ms.\n"},
      {{"-t", "300", kEcho, "--", "expectexit"},
       "# Timeout: the plugin did not exit within 300 ms.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result r = runDriver(c.args);
    EXPECT_THAT(r.out, HasSubstr(c.note + "# killing the plugin: a deadline passed\n"));
    EXPECT_THAT(r.out, HasSubstr("# exit signal 9 (SIGKILL)\n"));
    EXPECT_EQ(r.status, kExitRunFailed);
  }
}

TEST(DriverTest, ScriptEndClosesTheLinkAndWaitsForTheExit) {
  Result r = runDriver({kEcho, "--", "register 6.4.0", "wait 1"});
  EXPECT_EQ(r.out, kRegistered +
                       "\n# connection closed\n# exit code 2\n# stdout \"\"\n"
                       "# stderr \"echo: Failed to read type header: EOF.\\n\"\n");
  EXPECT_EQ(r.status, kExitOk);
}

TEST(DriverTest, WaitFailsAtOnceWhenThePluginGoesAway) {
  Result r = runDriver({kEcho, "--", "register 6.2.0", "wait 1", "wait 1"});
  EXPECT_EQ(r.out, R"({"id":1,"type":3,"name":"","error":"Version 6.2.0 refused."})"
                   "\n# connection closed\n"
                   "# Wait 1: the connection closed before 1 response(s).\n"
                   "# exit code 2\n# stdout \"\"\n# stderr \"echo: Version 6.2.0 refused.\\n\"\n");
  EXPECT_EQ(r.status, kExitRunFailed);
}

TEST(DriverTest, SignalReachesThePlugin) {
  Result r = runDriver({kEcho, "--", "register 6.4.0", "wait 1", "signal TERM", "expectexit"});
  EXPECT_THAT(r.out, HasSubstr("# exit signal 15 (SIGTERM)\n"));
  EXPECT_EQ(r.status, kExitOk);
}

// The plugin starts with default signal handling, as the agent starts it,
// even when the driver itself was started with signals blocked or ignored.
TEST(DriverTest, PluginDoesNotInheritTheDriversSignalState) {
  struct Case {
    const char* signal;
    int number;
    bool ignore;  // ignored in the driver; otherwise blocked
  };
  const Case cases[] = {{"TERM", SIGTERM, false}, {"INT", SIGINT, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    sigset_t set, previousMask;
    sigemptyset(&set);
    sigaddset(&set, c.number);
    struct sigaction ignore = {}, previousAction = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, c.ignore ? nullptr : &set, &previousMask), 0);
    if (c.ignore) {
      ASSERT_EQ(sigaction(c.number, &ignore, &previousAction), 0);
    }
    Result r = runDriver({"-t", kAmpleMs, kEcho, "--", "register 6.4.0", "wait 1",
                          std::string("signal ") + c.signal, "expectexit"});
    if (c.ignore) sigaction(c.number, &previousAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    EXPECT_THAT(r.out, HasSubstr(std::string("# exit signal ") + std::to_string(c.number) +
                                 " (SIG" + c.signal + ")\n"));
    EXPECT_EQ(r.status, kExitOk);
  }
}

TEST(DriverTest, SocketOptions) {
  // A late socket: the plugin's connect retries find it.
  Result late = runDriver(
      {"--socket-delay=300", kEcho, "--", "register 6.4.0", "wait 1", "terminate", "expectexit"});
  EXPECT_THAT(late.out, HasSubstr(kRegistered + "\n"));
  EXPECT_THAT(late.out, HasSubstr("# exit code 0\n"));

  // A path that is never created: the plugin gives up, and commands that need
  // the link fail without waiting.
  Result never = runDriver({"--socket-path=/nonexistent/agent.sock", "--env", "ECHO_CONNECT_MS=50",
                            kEcho, "--", "expectexit", "start"});
  EXPECT_EQ(never.out,
            "# No connection: no socket is created for --socket-path.\n"
            "# exit code 2\n# stdout \"\"\n"
            "# stderr \"echo: cannot connect to /nonexistent/agent.sock\\n\"\n");
  EXPECT_EQ(never.status, kExitRunFailed);

  // Without the socket argument the program gets only the extra arguments.
  Result bare = runDriver({"--no-socket-arg", kEcho, "--", "expectexit"});
  EXPECT_EQ(bare.out, "# exit code 2\n# stdout \"\"\n# stderr \"echo: no socket\\n\"\n");
}

TEST(DriverTest, ProgramThatCannotStart) {
  Result r = runDriver({"/nonexistent/plugin", "--", "start"});
  EXPECT_EQ(r.out, "# Cannot start /nonexistent/plugin: No such file or directory.\n");
  EXPECT_EQ(r.status, kExitRunFailed);
}

TEST(DriverTest, OneLineForm) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"-t", kAmpleMs, kEcho, "export", "echo", "a b", ""},
       "echo 'a b' '' = timeout=3 params=a b,\n",
       "",
       kExitOk},
      {{"-t", kAmpleMs, "--export-timeout=7", kEcho, "export", "echo"},
       "echo = timeout=7 params=\n",
       "",
       kExitOk},
      {{"-t", kAmpleMs, kEcho, "export", "nope", "x"},
       "nope x error: Unknown metric \"nope\".\n",
       "",
       kExitNoValue},
      // Only the export's answer has the short deadline: a start slower than
      // it (the socket comes late) still ends in the export's timeout.
      {{"-t", kAmpleMs, "--export-deadline=300", "--socket-delay=500",
        "--env=ECHO_CONNECT_MS=60000", kEcho, "export", "hang"},
       "hang error: no response\n",
       "agent-driver: Timeout: wait 1: no 1 response(s) within 300 ms.\n"
       "agent-driver: killing the plugin: a deadline passed\n"
       "agent-driver: plugin exit signal 9 (SIGKILL)\n",
       kExitNoValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result r = runDriver(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// waitfile holds the script, not the link: the session goes on once the file
// exists, and a file that never comes ends the run at the deadline.
TEST(DriverTest, WaitFileHoldsTheScriptUntilTheFileExists) {
  test_support::TempDir dir("driver");
  ASSERT_TRUE(dir.ok());
  const std::string flag = dir.Path("go");
  test_support::Process p(
      AGENT_DRIVER, {"-t", kAmpleMs, kEcho, "--", "register 6.4.0", "wait 1", "waitfile " + flag,
                     "export echo x", "wait 1", "terminate", "expectexit"});
  ASSERT_TRUE(p.started()) << p.startError();
  ASSERT_TRUE(p.WaitForStdout(
      [](const std::string& out) { return out.find("\"type\":3") != std::string::npos; },
      std::chrono::seconds(60)));
  EXPECT_THAT(p.Stdout(), ::testing::Not(HasSubstr("params=x")));
  ASSERT_TRUE(test_support::WriteFile(flag, ""));
  auto exit = p.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status(), kExitOk);
  EXPECT_THAT(p.Stdout(), HasSubstr(R"({"id":2,"type":7,"value":"timeout=3 params=x"})"));

  Result never = runDriver({"-t", kAmpleMs, kEcho, "--", "register 6.4.0", "wait 1", "deadline 300",
                            "waitfile " + dir.Path("never"), "export echo x", "wait 1"});
  const std::string missing = dir.Path("never");
  EXPECT_THAT(never.out, HasSubstr("# Timeout: waitfile " + missing + ": no file " + missing +
                                   " within 300 ms.\n# killing the plugin: a deadline passed\n"));
  EXPECT_THAT(never.out, ::testing::Not(HasSubstr("params=x")));
  EXPECT_EQ(never.status, kExitRunFailed);
}

TEST(DriverTest, BurstIsAnsweredInFull) {
  Result r = runDriver(
      {kEcho, "--", "register 6.4.0", "burst 1000 echo p", "wait 1001", "terminate", "expectexit"});
  size_t answers = 0;
  for (size_t at = 0;
       (at = r.out.find("\"value\":\"timeout=3 params=p\"", at)) != std::string::npos; ++at) {
    ++answers;
  }
  EXPECT_EQ(answers, 1000u);
  EXPECT_THAT(r.out, HasSubstr(R"({"id":1001,"type":7,"value":"timeout=3 params=p"})"));
  EXPECT_EQ(r.status, kExitOk);
}

}  // namespace
}  // namespace agent_driver
