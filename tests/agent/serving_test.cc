// The shipped executable serving against the fake Engine while its agent
// misbehaves: SIGTERM and SIGINT sent to it while exports run or have just
// run, an agent that stops reading and then sends a Terminate Request while
// exports are still in flight, and the threads it keeps while idle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/fake_agent.h"
#include "tests/collector/testing/private_run.h"
#include "tests/support/sanitizers.h"
#include "tests/support/support.h"
#include "tools/agent_side/link.h"

namespace agenttest {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kRegister = R"({"id":1,"type":2,"version":"6.4.0"})";
const std::string kStart = R"({"id":2,"type":4})";
const std::string kTerminate = R"({"id":3,"type":5})";

std::string exportRequest(uint32_t id, const std::string& key, const std::string& param = "") {
  std::string params = param.empty() ? "" : R"(,"parameters":[")" + param + R"("])";
  return R"({"id":)" + std::to_string(id) + R"(,"type":6,"key":")" + key + '"' + params +
         R"(,"timeout":30})";
}

bool isAnswerTo(const Frame& f, uint32_t id) {
  return f.body.rfind(R"({"id":)" + std::to_string(id) + R"(,"type":7,)", 0) == 0;
}

// The shipped plugin in a private namespace where the fake engine serves the
// sample swarm at /var/run/docker.sock, linked to this test as its agent.
class Served {
 public:
  explicit Served(const std::vector<std::string>& faults) {
    std::vector<std::string> args = {"--engine",     private_run::kEngine, "--engine-arg",
                                     "--state",      "--engine-arg",       private_run::kSample,
                                     "--engine-arg", "--log",              "--engine-arg",
                                     engineLog()};
    for (const std::string& f : faults) args.insert(args.end(), {"--engine-arg", "--fault", "--engine-arg", f});
    args.insert(args.end(), {"--", private_run::kPlugin, dir_.Path("agent.sock")});
    listener_ = std::make_unique<Listener>(dir_.Path("agent.sock"));
    runner_ = std::make_unique<Process>(private_run::kRunner, args);
    const int fd = listener_->Accept(milliseconds(20000));
    agent_ = std::make_unique<Conn>(fd);
    // The plugin itself, not the runner around it, is the one to signal.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid_ = cred.pid;
    fd_ = fd;
  }

  bool ok() const { return agent_->ok() && pid_ > 0; }
  Conn& agent() { return *agent_; }
  Process& runner() { return *runner_; }
  int fd() const { return fd_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // Reads frames until one satisfies done; false when the stream ends or the
  // deadline passes first.
  bool ReceiveUntil(const std::function<bool(const Frame&)>& done, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto f = agent_->Receive(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
      if (!f) return false;
      if (done(*f)) return true;
    }
    return false;
  }

  // Registers and starts the plugin and reads what that brings.
  bool Begin() {
    return agent_->Send(kRegister) && agent_->Send(kStart) &&
           ReceiveUntil([](const Frame& f) {
             return f.body == LogBody(5, "plugin DockerSwarm executed Start Request request");
           }, milliseconds(20000));
  }

  // The names of the plugin's threads; none once it has ended.
  std::vector<std::string> Threads() const {
    std::vector<std::string> names;
    std::error_code ec;
    const std::string task = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
      std::optional<std::string> comm = test_support::TryReadFile(entry.path() / "comm");
      if (!comm) continue;  // a thread that ended meanwhile
      if (!comm->empty() && comm->back() == '\n') comm->pop_back();
      names.push_back(*comm);
    }
    return names;
  }

  // The signals that the plugin's thread of that name blocks, one bit each
  // as /proc shows them (bit N-1 for signal N); nullopt without that thread.
  std::optional<uint64_t> Blocked(const std::string& name) const {
    std::error_code ec;
    const std::string task = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
      std::optional<std::string> comm = test_support::TryReadFile(entry.path() / "comm");
      if (!comm || *comm != name + "\n") continue;
      const std::optional<std::string> status = test_support::TryReadFile(entry.path() / "status");
      const size_t at = status ? status->find("\nSigBlk:\t") : std::string::npos;
      if (at == std::string::npos) return std::nullopt;
      return std::stoull(status->substr(at + 9, 16), nullptr, 16);
    }
    return std::nullopt;
  }

  // True once the plugin's threads satisfy want; prints how long that took.
  bool WaitForThreads(const std::string& what,
                      const std::function<bool(const std::vector<std::string>&)>& want,
                      milliseconds timeout) {
    const auto begin = Clock::now();
    while (!want(Threads())) {
      if (Clock::now() - begin > timeout) return false;
      std::this_thread::sleep_for(milliseconds(10));  // /proc is looked at again
    }
    std::cout << "[ figure ] " << what << " after "
              << std::chrono::duration_cast<milliseconds>(Clock::now() - begin).count()
              << " ms\n";
    return true;
  }

  // True once the engine has been asked for target.
  bool WaitForEngineRequest(const std::string& target, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (test_support::ReadFile(engineLog()).find(" GET " + target) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(10));  // the log is a file: looked at again
    }
    return false;
  }

 private:
  std::string engineLog() const { return dir_.Path("engine.log"); }

  TempDir dir_{"serving"};
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Process> runner_;
  std::unique_ptr<Conn> agent_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

struct SignalCase {
  const char* name;
  std::vector<std::string> faults;
  bool inFlight;  // signalled while the Engine holds the answer
};

void signalWhileServing(const SignalCase& c) {
  Served s(c.faults);
  ASSERT_TRUE(s.ok()) << s.runner().Stderr();
  ASSERT_TRUE(s.Begin()) << s.runner().Stderr();
  ASSERT_TRUE(s.agent().Send(exportRequest(10, "swarm.services.discovery")));
  auto answered = [](uint32_t id) { return [id](const Frame& f) { return isAnswerTo(f, id); }; };
  if (c.inFlight) {
    ASSERT_TRUE(s.WaitForEngineRequest("/v1.41/services", milliseconds(20000)));
  } else {
    ASSERT_TRUE(s.ReceiveUntil(answered(10), milliseconds(20000))) << s.runner().Stderr();
  }
  // Any thread may be the one a process-directed signal lands on.
  for (int i = 0; i < 5; ++i) {
    s.Signal(SIGTERM);
    s.Signal(SIGINT);
  }
  if (c.inFlight) {
    ASSERT_TRUE(s.ReceiveUntil(answered(10), milliseconds(20000)))
        << "no answer; the plugin ended with status "
        << (s.runner().Wait(milliseconds(20000)) ? s.runner().Wait(milliseconds(0))->status() : -1);
  }
  ASSERT_TRUE(s.agent().Send(exportRequest(11, "swarm.stacks.discovery")));
  ASSERT_TRUE(s.ReceiveUntil(answered(11), milliseconds(20000)))
      << "no answer; the plugin ended with status "
      << (s.runner().Wait(milliseconds(20000)) ? s.runner().Wait(milliseconds(0))->status() : -1);
  ASSERT_TRUE(s.agent().Send(kTerminate));
  const auto exit = s.runner().Wait(milliseconds(20000));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status(), 0) << s.runner().Stderr();
  EXPECT_EQ(s.runner().Stderr(), "");
}

TEST(ServingTest, SigtermAndSigintNeverEndTheShippedPluginWhileItServes) {
  // The Engine client's thread, started before the handler subscribes to the
  // signals, is where they once landed and ended the process. (Registered
  // and idle: StartupTest.SigtermAndSigintWhileServingAreIgnored.)
  const SignalCase cases[] = {
      {"an export in flight against a slow Engine", {"path=/v1.41/services,delay=1500"}, true},
      {"right after the first Engine request", {}, false},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    signalWhileServing(c);
  }
}

TEST(ServingTest, TerminateBehindFramesTheAgentDoesNotReadEndsWithStatusZero) {
  // Answers and traces fill the socket while the agent reads nothing; the
  // tasks requests are held by the Engine, so those exports are still in
  // flight at the Terminate. The request loop once waited to write a trace,
  // and the Terminate behind it was never read.
  Served s({"path=/v1.41/tasks,delay=2000"});
  ASSERT_TRUE(s.ok()) << s.runner().Stderr();
  ASSERT_TRUE(s.Begin()) << s.runner().Stderr();
  std::string requests;
  uint32_t id = 10;
  for (int i = 0; i < 400; ++i) agent_side::AppendFrame(requests, exportRequest(id++, "swarm.services.discovery"));
  for (int i = 0; i < 50; ++i) {
    agent_side::AppendFrame(requests, exportRequest(id++, "swarm.service.replicas_running", "agent"));
  }
  agent_side::AppendFrame(requests, kTerminate);
  bool timedOut = false;
  const sdk::errs::Error why =
      agent_side::SendAll(s.fd(), requests, Clock::now() + milliseconds(20000), &timedOut);
  ASSERT_EQ(why, nullptr) << "the plugin stopped reading requests: " << why->Error();
  ASSERT_FALSE(timedOut) << "the plugin stopped reading requests";
  const auto sent = Clock::now();
  auto exit = s.runner().Wait(milliseconds(30000));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
  if (!exit) {
    s.agent().Close();
    exit = s.runner().Wait(milliseconds(20000));
    FAIL() << "still running 30 s after the Terminate Request; once the agent closed it ended "
              "with status "
           << (exit ? exit->status() : -1) << ": " << s.runner().Stderr();
  }
  std::cout << "[ figure ] ended " << took.count() << " ms after the Terminate Request was sent\n";
  EXPECT_EQ(exit->status(), 0) << s.runner().Stderr();
  EXPECT_EQ(s.runner().Stderr(), "");
}

// The thread sanitizer runs a background thread of its own in the plugin.
constexpr size_t kSanitizerThreads = test_support::kThreadSanitizer ? 1 : 0;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// What an answer says, without its id.
std::string answerValue(const Frame& f) { return f.body.substr(f.body.find(R"("type":7)")); }

// Sends an Export Request of key and waits for its answer; none when it
// cannot be sent or does not come.
std::optional<Frame> answerOf(Served& s, uint32_t id, const std::string& key) {
  std::optional<Frame> answer;
  if (!s.agent().Send(exportRequest(id, key))) return answer;
  (void)s.ReceiveUntil([&](const Frame& f) {
    if (isAnswerTo(f, id)) answer = f;
    return answer.has_value();
  }, milliseconds(20000));
  return answer;
}

TEST(ServingTest, IdleWithTwoThreadsAfterRegistrationABurstAndAnAgentThatStoppedReading) {
  // The request loop and the signal thread; the writer thread only while
  // frames wait for the agent, export threads only while exports come.
  Served s({});
  ASSERT_TRUE(s.ok()) << s.runner().Stderr();
  ASSERT_TRUE(s.Begin()) << s.runner().Stderr();
  auto idle = [](const std::vector<std::string>& names) {
    return !names.empty() && names.size() <= 2 + kSanitizerThreads;
  };
  ASSERT_TRUE(s.WaitForThreads("two threads after registration", idle, milliseconds(30000)))
      << "threads: " << joined(s.Threads());

  // One answer to compare the rest with.
  const std::optional<Frame> first = answerOf(s, 10, "swarm.services.discovery");
  ASSERT_TRUE(first) << s.runner().Stderr();
  ASSERT_EQ(first->body.find("error"), std::string::npos) << first->body;
  const std::string value = answerValue(*first);

  // A burst at once: a thread for each export in flight, and frames queued
  // behind each other's.
  constexpr uint32_t kBurst = 200;
  std::string requests;
  for (uint32_t id = 100; id < 100 + kBurst; ++id) {
    agent_side::AppendFrame(requests, exportRequest(id, "swarm.services.discovery"));
  }
  bool timedOut = false;
  ASSERT_EQ(agent_side::SendAll(s.fd(), requests, Clock::now() + milliseconds(20000), &timedOut),
            nullptr);
  uint32_t answered = 0;
  ASSERT_TRUE(s.ReceiveUntil([&](const Frame& f) {
    if (f.body.find(R"(,"type":7,)") == std::string::npos) return false;
    EXPECT_EQ(answerValue(f), value) << f.body;
    return ++answered == kBurst;
  }, milliseconds(30000))) << answered << " answers; " << s.runner().Stderr();
  ASSERT_TRUE(s.WaitForThreads("two threads after a burst of exports", idle, milliseconds(30000)))
      << "threads: " << joined(s.Threads());

  // The agent reads nothing while more replies come than the socket holds:
  // the writer thread takes them; once read, it ends again.
  constexpr uint32_t kReplies = 2000;
  requests.clear();
  for (uint32_t id = 1000; id < 1000 + kReplies; ++id) {
    agent_side::AppendFrame(requests,
                            R"({"id":)" + std::to_string(id) + R"(,"type":2,"version":"6.4.0"})");
  }
  ASSERT_EQ(agent_side::SendAll(s.fd(), requests, Clock::now() + milliseconds(20000), &timedOut),
            nullptr)
      << "the plugin stopped reading requests";
  auto writing = [](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), "frame-writer") != names.end();
  };
  ASSERT_TRUE(s.WaitForThreads("the writer thread while the agent does not read", writing,
                               milliseconds(30000)))
      << "threads: " << joined(s.Threads());
  // It blocks every signal: the process's are the business of the threads
  // that expect them.
  const std::optional<uint64_t> blocked = s.Blocked("frame-writer");
  ASSERT_TRUE(blocked.has_value());
  for (int sig = 1; sig < 32; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;  // never blocked
    EXPECT_TRUE(*blocked >> (sig - 1) & 1) << "signal " << sig << " in " << std::hex << *blocked;
  }
  // Nor do they disturb it or end the plugin.
  for (int i = 0; i < 5; ++i) {
    s.Signal(SIGTERM);
    s.Signal(SIGINT);
  }
  uint32_t next = 1000;
  ASSERT_TRUE(s.ReceiveUntil([&](const Frame& f) {
    if (f.body.find(R"(,"type":3,)") == std::string::npos) return false;
    EXPECT_EQ(f.body.rfind(R"({"id":)" + std::to_string(next) + ",", 0), 0u) << f.body;
    return ++next == 1000 + kReplies;
  }, milliseconds(30000))) << next - 1000 << " replies; " << s.runner().Stderr();
  ASSERT_TRUE(s.WaitForThreads("two threads once the agent had read all", idle,
                               milliseconds(30000)))
      << "threads: " << joined(s.Threads());

  const std::optional<Frame> last = answerOf(s, 20, "swarm.services.discovery");
  ASSERT_TRUE(last) << s.runner().Stderr();
  EXPECT_EQ(answerValue(*last), value);
  ASSERT_TRUE(s.agent().Send(kTerminate));
  const auto exit = s.runner().Wait(milliseconds(20000));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status(), 0) << s.runner().Stderr();
  EXPECT_EQ(s.runner().Stderr(), "");
}

}  // namespace
}  // namespace agenttest
