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
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/text/errno_text.h"
#include "tests/agent/fake_agent.h"
#include "tests/agent/testing/served.h"
#include "tests/collector/testing/private_run.h"
#include "tests/support/sanitizers.h"
#include "tests/support/support.h"
#include "tools/agent_side/link.h"

namespace agenttest {
namespace {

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

TEST(ServingTest, IdleWithThreeThreadsAfterRegistrationABurstAndAnAgentThatStoppedReading) {
  // The request loop, the signal thread and the writer thread, kept from
  // start-up on: one started only once frames queue could not be had when a
  // burst of exports had taken every thread the system gives. Export threads
  // only while exports come.
  Served s({});
  ASSERT_TRUE(s.ok()) << s.runner().Stderr();
  ASSERT_TRUE(s.Begin()) << s.runner().Stderr();
  auto idle = [](const std::vector<std::string>& names) {
    return !names.empty() && names.size() <= 3 + kSanitizerThreads;
  };
  ASSERT_TRUE(s.WaitForThreads("three threads after registration", idle, milliseconds(30000)))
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
  ASSERT_TRUE(s.WaitForThreads("three threads after a burst of exports", idle,
                               milliseconds(30000)))
      << "threads: " << joined(s.Threads());

  // The agent reads nothing while more replies come than the socket holds:
  // the writer thread takes them, each one, also past the request loop's
  // 4,096 waiting lines (with 2,000 a reply lost there went unseen in most
  // runs).
  constexpr uint32_t kReplies = 5000;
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
  ASSERT_TRUE(s.WaitForThreads("three threads once the agent had read all", idle,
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

// The count of a Warning that says how many lines were dropped, if f is one.
std::optional<size_t> droppedCount(const Frame& f) {
  std::string prefix = LogBody(3, "plugin DockerSwarm dropped ");
  prefix.resize(prefix.size() - 2);  // the closing quote and brace
  if (f.body.rfind(prefix, 0) != 0) return std::nullopt;
  return std::stoul(f.body.substr(prefix.size()));
}

TEST(ServingTest, TheDroppedLinesAreCountedAsSoonAsTheAgentReadsAgain) {
  // Answers that ask the Engine nothing come faster than the agent reads;
  // the request loop's traces beyond the 4,096 it keeps are dropped. Once
  // the agent reads again, it hears how many without sending anything more:
  // the notice once waited for the loop's next line.
  Served s({});
  ASSERT_TRUE(s.ok()) << s.runner().Stderr();
  ASSERT_TRUE(s.Begin()) << s.runner().Stderr();
  constexpr size_t kExports = 5000;
  std::string requests;
  for (uint32_t id = 100; id < 100 + kExports; ++id) {
    agent_side::AppendFrame(requests, exportRequest(id, "swarm.service.replicas_running"));
  }
  bool timedOut = false;
  ASSERT_EQ(agent_side::SendAll(s.fd(), requests, Clock::now() + milliseconds(20000), &timedOut),
            nullptr)
      << "the plugin stopped reading requests";
  // A busy agent: it reads nothing for a while.
  std::this_thread::sleep_for(milliseconds(3000));
  const std::string executing = LogBody(5, "plugin DockerSwarm executing Export Request request");
  const std::string executed = LogBody(5, "plugin DockerSwarm executed Export Request request");
  size_t answers = 0, traces = 0, dropped = 0, notices = 0;
  const bool counted = s.ReceiveUntil([&](const Frame& f) {
    if (f.body.find(R"(,"type":7,)") != std::string::npos) {
      ++answers;
    } else if (f.body == executing || f.body == executed) {
      ++traces;
    } else if (std::optional<size_t> n = droppedCount(f)) {
      dropped += *n;
      ++notices;
    }
    return answers == kExports && traces + dropped == 2 * kExports;
  }, milliseconds(30000));
  std::cout << "[ figure ] " << traces << " traces read, " << dropped << " counted as dropped in "
            << notices << " notices\n";
  ASSERT_TRUE(counted) << answers << " answers; of " << 2 * kExports << " traces " << traces
                       << " read and " << dropped << " counted as dropped. " << s.runner().Stderr();
  EXPECT_GT(dropped, 0u) << "nothing dropped: the agent did not fall behind far enough";
  ASSERT_TRUE(s.agent().Send(kTerminate));
  const auto exit = s.runner().Wait(milliseconds(20000));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status(), 0) << s.runner().Stderr();
}

TEST(ServingTest, AnAgentThatReadsSlowlyAfterATerminateGetsWholeFrames) {
  // Megabytes of answers wait when the Terminate comes, and the agent reads
  // 8 KiB every 10 ms: longer than 3 s in all, but never 3 s without a byte.
  // The plugin once cut a frame 3 s after the Terminate all the same.
  Served s({});
  ASSERT_TRUE(s.ok()) << s.runner().Stderr();
  ASSERT_TRUE(s.Begin()) << s.runner().Stderr();
  const std::optional<Frame> first = answerOf(s, 10, "swarm.services.discovery");
  ASSERT_TRUE(first) << s.runner().Stderr();
  // Some 3 MiB of answers and their traces, below the 4 MiB at which exports
  // wait, so that each one is queued by the time the Engine has answered all.
  const size_t exports = (size_t{3} << 20) / (first->body.size() + 100);
  std::string requests;
  for (uint32_t id = 100; id < 100 + exports; ++id) {
    agent_side::AppendFrame(requests, exportRequest(id, "swarm.services.discovery"));
  }
  bool timedOut = false;
  ASSERT_EQ(agent_side::SendAll(s.fd(), requests, Clock::now() + milliseconds(20000), &timedOut),
            nullptr);
  ASSERT_TRUE(s.WaitForEngineRequest("/v1.41/services", milliseconds(60000), exports + 1))
      << s.runner().Stderr();
  ASSERT_TRUE(s.agent().Send(kTerminate));
  const auto terminated = Clock::now();

  std::string stream;
  char chunk[8192];
  const auto deadline = terminated + milliseconds(120000);
  for (;;) {
    ASSERT_TRUE(agent_side::WaitReadable(s.fd(), deadline)) << "no end of stream";
    const ssize_t n = ::read(s.fd(), chunk, sizeof chunk);
    ASSERT_GE(n, 0) << sdk::text::ErrnoText(errno);
    if (n == 0) break;
    stream.append(chunk, static_cast<size_t>(n));
    std::this_thread::sleep_for(milliseconds(10));  // the agent's pace
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - terminated);
  std::cout << "[ figure ] " << exports << " answers; " << stream.size() << " bytes read in "
            << took.count() << " ms after the Terminate Request\n";
  // At 8 KiB per 10 ms, this much takes longer than the 3 s.
  EXPECT_GT(stream.size(), size_t{2500} << 10) << "too little was waiting";
  size_t at = 0, frames = 0;
  while (at + 8 <= stream.size()) {
    uint32_t length = 0;
    for (int b = 7; b >= 4; --b) length = length << 8 | static_cast<unsigned char>(stream[at + b]);
    if (at + 8 + length > stream.size()) break;
    const std::string_view body(stream.data() + at + 8, length);
    ASSERT_TRUE(body.size() >= 2 && body.front() == '{' && body.back() == '}')
        << "frame " << frames << " at byte " << at;
    at += 8 + length;
    ++frames;
  }
  EXPECT_EQ(at, stream.size()) << "after " << frames << " whole frames, " << stream.size() - at
                               << " bytes of a frame cut short";
  const auto exit = s.runner().Wait(milliseconds(20000));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status(), 0) << s.runner().Stderr();
  EXPECT_EQ(s.runner().Stderr(), "");
}

}  // namespace
}  // namespace agenttest
