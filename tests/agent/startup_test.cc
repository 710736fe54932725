// Start-up and end of the plugin process: the command line, connecting to the
// agent, the plugin lookup, signals, and the chains on standard error. What
// the kit's handler does for any plugin is checked on the test plugin and on
// the shipped executable alike: the shipped one starts threads of its own
// (the Engine client's) before the handler runs.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/text/errno_text.h"
#include "tests/agent/fake_agent.h"
#include "tools/agent_side/child.h"

namespace agenttest {
namespace {

using std::chrono::steady_clock;

const std::string kPlugin = Binary("tests/plugins/test-plugin");
const std::string kShipped = Binary("src/main/docker-swarm-plugin");
const std::string kUnregistered = Binary("tests/plugins/test-plugin-unregistered");

constexpr char kRegister[] = R"({"id":1,"type":2,"version":"6.4.0"})";
constexpr char kTerminate[] = R"({"id":0,"type":5})";

// A plugin executable built on the kit, and what it says in its own words.
struct Program {
  const char* label;
  std::string path;
  std::string name;      // as registered
  std::string stopLine;  // the Info line of its Stop
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.label; }

const Program kPrograms[] = {
    {"TestPlugin", kPlugin, "TestPlugin", "test plugin stopped"},
    {"Shipped", kShipped, "DockerSwarm", "DockerSwarm plugin stopped"},
};

class StartupTest : public ::testing::TestWithParam<Program> {
 protected:
  const Program& program() const { return GetParam(); }
  std::string trace(const std::string& what) const {
    return LogBody(5, "plugin " + program().name + " " + what);
  }
  // Registers and checks the three frames that prove the loop is serving.
  void expectRegistered(Conn& agent) const {
    ASSERT_TRUE(agent.Send(kRegister));
    auto frames = agent.ReceiveN(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].body, trace("executing Register Request request"));
    EXPECT_EQ(frames[1].body.rfind(R"({"id":1,"type":3,"name":")" + program().name +
                                       R"(","metrics":[)",
                                   0),
              0u)
        << frames[1].body;
    EXPECT_EQ(frames[2].body, trace("executed Register Request request"));
  }
};

INSTANTIATE_TEST_SUITE_P(Programs, StartupTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_P(StartupTest, CommandLineFailuresEndBeforeConnecting) {
  struct Case {
    std::vector<std::string> args;
    std::string stderrText;
    bool kitOnly = false;  // the shipped executable prints its usage text instead
  };
  const Case cases[] = {
      {{}, "Failed to create new handler: no socket provided.\n", true},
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
    if (c.kitOnly && program().path != kPlugin) continue;
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
    Process p(program().path, c.args);
    // Well under the 3 s connect limit: no connection was attempted.
    auto exit = p.Wait(std::chrono::milliseconds(2000));
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 2);
    EXPECT_EQ(p.Stderr(), c.stderrText);
  }
}

TEST_P(StartupTest, SocketThatNeverAppearsTimesOutAfterThreeSecondsWithoutSpinning) {
  TempDir dir;
  const auto begin = steady_clock::now();
  agent_side::Child p;
  ASSERT_EQ(p.Start(program().path, {dir.path() + "/agent.sock"}), nullptr);
  rusage usage{};
  ASSERT_TRUE(p.AwaitExit(steady_clock::now() + std::chrono::seconds(10), &usage));
  p.AwaitOutputClosed(steady_clock::now() + std::chrono::seconds(10));  // all of standard error
  EXPECT_GE(steady_clock::now() - begin, std::chrono::seconds(3));
  // The process's own CPU time, all its threads: the attempts once kept a
  // processor busy for the whole wait.
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::cout << "[ figure ] " << program().label << ": " << cpu
            << " s of CPU during the connect wait\n";
  EXPECT_LT(cpu, 0.5);
  EXPECT_EQ(p.StatusText(), "exit code 2");
  EXPECT_EQ(p.Stderr(),
            "Failed to execute plugin handler: failed to set connection: timeout occurred after "
            "3.00 seconds while trying to create a connection: timeout occurred.\n");
}

// A path of dir/ and name of the given total length.
std::string pathOfLength(const TempDir& dir, size_t length) {
  std::string path = dir.path() + "/";
  return path + std::string(length - path.size(), 's');
}

TEST_P(StartupTest, SocketPathThatFillsTheAddressIsConnectedALongerOneFailsAtOnce) {
  TempDir dir;
  {
    SCOPED_TRACE("108 bytes, sun_path without a NUL");
    const std::string path = pathOfLength(dir, 108);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << sdk::text::ErrnoText(errno);
    ASSERT_EQ(::listen(fd, 1), 0);
    Process p(program().path, {path});
    ASSERT_TRUE(test_support::WaitReadable(fd, steady_clock::now() + std::chrono::seconds(10)));
    Conn agent(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    ::close(fd);
    ASSERT_TRUE(agent.ok());
    expectRegistered(agent);
    ASSERT_TRUE(agent.Send(kTerminate));
    auto exit = p.Wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->status(), 0) << p.Stderr();
  }
  {
    SCOPED_TRACE("109 bytes");
    const std::string path = pathOfLength(dir, 109);
    Process p(program().path, {path});
    auto exit = p.Wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->status(), 2);
    EXPECT_EQ(p.Stderr(), "Failed to execute plugin handler: failed to set connection: socket path \"" +
                              path +
                              "\" is 109 bytes long, longer than the 108 bytes a Unix socket "
                              "address holds.\n");
  }
}

TEST_P(StartupTest, SocketThatAppearsOneSecondLaterIsConnected) {
  TempDir dir;
  const std::string path = dir.path() + "/agent.sock";
  Process p(program().path, {path});
  // The scenario itself is the delay: the agent starts listening late.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Listener listener(path);
  ASSERT_TRUE(listener.ok());
  Conn agent(listener.Accept(std::chrono::milliseconds(5000)));
  ASSERT_TRUE(agent.ok());
  expectRegistered(agent);
  ASSERT_TRUE(agent.Send(kTerminate));
  auto exit = p.Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(p.Stderr(), "");
}

TEST(StartupTestOfTheKit, UnregisteredPluginIsReportedToTheAgentThenEnds) {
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

TEST_P(StartupTest, SecondArgumentDecidesWhetherTerminateStopsThePlugin) {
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
    Session s(program().path, c.extra);
    ASSERT_TRUE(s.connected());
    expectRegistered(s.agent());
    ASSERT_TRUE(s.agent().Send(kTerminate));
    std::vector<std::string> expected{trace("executing Terminate Request request")};
    if (c.stops) expected.push_back(LogBody(0, program().stopLine));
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

TEST_P(StartupTest, SigtermWhileConnectingEndsTheProcessBySignal) {
  TempDir dir;
  Process p(program().path, {dir.path() + "/agent.sock"});
  // Let it get into its 3 s of connect attempts before the signal lands.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.Signal(SIGTERM);
  auto exit = p.Wait(std::chrono::milliseconds(2000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->exited);
  EXPECT_EQ(exit->signal, SIGTERM);
}

TEST_P(StartupTest, SigtermAndSigintWhileServingAreIgnored) {
  // Registered and idle. The shipped executable's Engine client runs a thread
  // from before the handler's subscription; any thread may be the one a
  // signal lands on, so each is sent a few times.
  Session s(program().path);
  ASSERT_TRUE(s.connected());
  expectRegistered(s.agent());
  for (int i = 0; i < 5; ++i) {
    s.plugin().Signal(SIGTERM);
    s.plugin().Signal(SIGINT);
  }
  ASSERT_TRUE(s.agent().Send(kRegister));
  EXPECT_EQ(s.agent().ReceiveN(3).size(), 3u) << "no longer served: " << s.plugin().Stderr();
  ASSERT_TRUE(s.agent().Send(kTerminate));
  auto exit = s.plugin().Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status(), 0);
}

TEST(StartupTestOfTheKit, SigtermAndSigintDuringAnExportAreIgnored) {
  Session s(kPlugin);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.agent().Send(kRegister));
  ASSERT_EQ(s.agent().ReceiveN(3).size(), 3u);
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

TEST_P(StartupTest, AgentClosingBetweenFramesEndsWithEndOfStreamChain) {
  Session s(program().path);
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
