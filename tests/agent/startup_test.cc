// Start-up and end of the plugin process: the command line, connecting to the
// agent, the plugin lookup, signals, and the chains on standard error.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/agent/fake_agent.h"

namespace agenttest {
namespace {

using std::chrono::steady_clock;

const std::string kPlugin = Binary("tests/plugins/test-plugin");
const std::string kUnregistered = Binary("tests/plugins/test-plugin-unregistered");

constexpr char kRegister[] = R"({"id":1,"type":2,"version":"6.4.0"})";
constexpr char kTerminate[] = R"({"id":0,"type":5})";

// Registers and checks the three frames that prove the loop is serving.
void expectRegistered(Conn& agent) {
  ASSERT_TRUE(agent.Send(kRegister));
  auto frames = agent.ReceiveN(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].body, LogBody(5, "plugin TestPlugin executing Register Request request"));
  EXPECT_EQ(frames[1].body.rfind(R"({"id":1,"type":3,"name":"TestPlugin","metrics":[)", 0), 0u)
      << frames[1].body;
  EXPECT_EQ(frames[2].body, LogBody(5, "plugin TestPlugin executed Register Request request"));
}

TEST(StartupTest, CommandLineFailuresEndBeforeConnecting) {
  struct Case {
    std::vector<std::string> args;
    std::string stderrText;
  };
  const Case cases[] = {
      {{}, "Failed to create new handler: no socket provided.\n"},
      {{"/nonexistent/agent.sock", "yes"},
       "Failed to create new handler: failed to parse third parameter: parsing \"yes\" as boolean: "
       "invalid syntax.\n"},
      {{"/nonexistent/agent.sock", "tRUE"},
       "Failed to create new handler: failed to parse third parameter: parsing \"tRUE\" as "
       "boolean: invalid syntax.\n"},
      {{"/nonexistent/agent.sock", ""},
       "Failed to create new handler: failed to parse third parameter: parsing \"\" as boolean: "
       "invalid syntax.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
    Process p(kPlugin, c.args);
    // Well under the 3 s connect limit: no connection was attempted.
    auto exit = p.Wait(std::chrono::milliseconds(2000));
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 2);
    EXPECT_EQ(p.Stderr(), c.stderrText);
  }
}

TEST(StartupTest, SocketThatNeverAppearsTimesOutAfterThreeSeconds) {
  TempDir dir;
  const auto begin = steady_clock::now();
  Process p(kPlugin, {dir.path() + "/agent.sock"});
  auto exit = p.Wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_GE(steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 2);
  EXPECT_EQ(p.Stderr(),
            "Failed to execute plugin handler: failed to set connection: timeout occurred after "
            "3.00 seconds while trying to create a connection: timeout occurred.\n");
}

TEST(StartupTest, SocketThatAppearsOneSecondLaterIsConnected) {
  TempDir dir;
  const std::string path = dir.path() + "/agent.sock";
  Process p(kPlugin, {path});
  // The scenario itself is the delay: the agent starts listening late.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Listener listener(path);
  ASSERT_TRUE(listener.ok());
  Conn agent(listener.Accept(std::chrono::milliseconds(3000)));
  ASSERT_TRUE(agent.ok());
  expectRegistered(agent);
  ASSERT_TRUE(agent.Send(kTerminate));
  auto exit = p.Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(p.Stderr(), "");
}

TEST(StartupTest, UnregisteredPluginIsReportedToTheAgentThenEnds) {
  Session s(kUnregistered);
  ASSERT_TRUE(s.connected());
  auto frame = s.agent().Receive();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->typeHeader, 1u);
  EXPECT_EQ(
      frame->body,
      LogBody(2, "failed to get accessor for plugin TestPlugin, Unknown plugin \"TestPlugin\"."));
  auto exit = s.plugin().Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 2);
  EXPECT_EQ(s.plugin().Stderr(),
            "Failed to execute plugin handler: failed to get accessor: unknown plugin "
            "\"TestPlugin\".\n");
  EXPECT_TRUE(s.agent().AtEnd());
}

TEST(StartupTest, SecondArgumentDecidesWhetherTerminateStopsThePlugin) {
  struct Case {
    std::vector<std::string> extra;
    bool stops;
  };
  const Case cases[] = {
      {{}, true},     {{"0"}, true},  {{"false"}, true},
      {{"T"}, false}, {{"1"}, false}, {{"True", "yes"}, false},  // third ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "none" : c.extra[0]);
    Session s(kPlugin, c.extra);
    ASSERT_TRUE(s.connected());
    expectRegistered(s.agent());
    ASSERT_TRUE(s.agent().Send(kTerminate));
    std::vector<std::string> expected{
        LogBody(5, "plugin TestPlugin executing Terminate Request request")};
    if (c.stops) expected.push_back(LogBody(0, "test plugin stopped"));
    std::vector<std::string> got;
    for (auto f = s.agent().Receive(); f; f = s.agent().Receive()) got.push_back(f->body);
    EXPECT_EQ(got, expected);  // and no second trace
    auto exit = s.plugin().Wait(std::chrono::milliseconds(5000));
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(s.plugin().Stderr(), "");
  }
}

TEST(StartupTest, SigtermWhileConnectingEndsTheProcessBySignal) {
  TempDir dir;
  Process p(kPlugin, {dir.path() + "/agent.sock"});
  // Let it get into its 3 s of connect attempts before the signal lands.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.Signal(SIGTERM);
  auto exit = p.Wait(std::chrono::milliseconds(2000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->exited);
  EXPECT_EQ(exit->signal, SIGTERM);
}

TEST(StartupTest, SigtermAndSigintWhileServingAreIgnored) {
  Session s(kPlugin);
  ASSERT_TRUE(s.connected());
  expectRegistered(s.agent());
  s.plugin().Signal(SIGTERM);
  s.plugin().Signal(SIGINT);
  // An export thread, started after the subscription, must not die of them either.
  ASSERT_TRUE(s.agent().Send(R"({"id":2,"type":6,"key":"test.slow","parameters":["300"]})"));
  ASSERT_TRUE(s.agent().Receive().has_value());  // first trace: the export thread is starting
  // Land the signals inside the export's 300 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.plugin().Signal(SIGTERM);
  s.plugin().Signal(SIGINT);
  bool answered = false;
  for (auto f = s.agent().Receive(); f && !answered; f = s.agent().Receive()) {
    answered = f->body == R"({"id":2,"type":7,"value":300})";
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(s.plugin().Wait(std::chrono::milliseconds(0)).has_value());
  ASSERT_TRUE(s.agent().Send(kTerminate));
  auto exit = s.plugin().Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
}

TEST(StartupTest, AgentClosingBetweenFramesEndsWithEndOfStreamChain) {
  Session s(kPlugin);
  ASSERT_TRUE(s.connected());
  expectRegistered(s.agent());
  s.agent().Close();
  auto exit = s.plugin().Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 2);
  EXPECT_EQ(s.plugin().Stderr(),
            "Failed to execute plugin handler: failed to handle request: failed to read request "
            "data: failed to read type header: EOF.\n");
}

}  // namespace
}  // namespace agenttest
