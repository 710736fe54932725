// The shipped executable short of threads: in a pids cgroup whose limit a
// burst of exports reaches, and against an agent that sends exports but never
// reads their answers, so that every export holding one would wait forever.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/plugin/container/handler_pool.h"
#include "tests/agent/testing/served.h"
#include "tests/support/sanitizers.h"

namespace agenttest {
namespace {

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A pids cgroup of its own, under cgroup v1's pids hierarchy or cgroup v2's
// root, whichever this machine has; removed at the end.
class PidsCgroup {
 public:
  explicit PidsCgroup(size_t max) {
    static int made = 0;
    for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      const std::string path =
          root + "/orv-limits-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
      if (::mkdir(path.c_str(), 0755) != 0) continue;
      // A v2 hierarchy without the pids controller gives a group without it.
      if (::access((path + "/pids.max").c_str(), W_OK) != 0 ||
          !writeFile(path + "/pids.max", std::to_string(max))) {
        ::rmdir(path.c_str());
        continue;
      }
      path_ = path;
      return;
    }
  }
  ~PidsCgroup() {
    if (path_.empty()) return;
    // The plugin has ended, or is being ended, with its test.
    const auto deadline = Clock::now() + milliseconds(20000);
    while (::rmdir(path_.c_str()) != 0 && errno == EBUSY && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));  // its last threads are gone soon
    }
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  bool ok() const { return !path_.empty(); }
  // Moves the process, with all its threads, into the group.
  bool Add(pid_t pid) const { return writeFile(path_ + "/cgroup.procs", std::to_string(pid)); }

 private:
  std::string path_;
};

struct LimitCase {
  size_t pidsMax;
  uint32_t burst;
};

void burstInACgroup(const LimitCase& c) {
  PidsCgroup group(c.pidsMax);
  if (!group.ok()) GTEST_SKIP() << "no pids cgroup can be made here (root and pids are needed)";
  // Every export waits for the Engine a while, so that the whole burst is in
  // flight at once.
  Served s({"path=/v1.41/services,delay=300"});
  ASSERT_TRUE(s.ok()) << s.runner().Stderr();
  ASSERT_TRUE(s.Begin()) << s.runner().Stderr();
  ASSERT_TRUE(group.Add(s.pid()));

  std::string requests;
  for (uint32_t id = 100; id < 100 + c.burst; ++id) {
    agent_side::AppendFrame(requests, exportRequest(id, "swarm.services.discovery"));
  }
  bool timedOut = false;
  ASSERT_EQ(agent_side::SendAll(s.fd(), requests, Clock::now() + milliseconds(20000), &timedOut),
            nullptr)
      << "the plugin stopped reading requests";
  std::set<uint32_t> answered;
  size_t values = 0, failedAlone = 0;
  const bool all = s.ReceiveUntil([&](const Frame& f) {
    if (f.body.find(R"(,"type":7,)") == std::string::npos) return false;
    const uint32_t id = static_cast<uint32_t>(std::stoul(f.body.substr(6)));
    EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << f.body;
    if (f.body.find(R"("value":)") != std::string::npos) {
      ++values;
    } else {
      EXPECT_NE(f.body.find(R"("error":"Cannot start export task)"), std::string::npos) << f.body;
      ++failedAlone;
    }
    return answered.size() == c.burst;
  }, milliseconds(60000));
  std::cout << "[ figure ] pids.max " << c.pidsMax << ", " << c.burst << " exports: " << values
            << " answered with a value, " << failedAlone << " failed alone\n";
  auto state = [&s] {
    const std::optional<Exit> ended = s.runner().Wait(milliseconds(5000));
    return (ended ? "the plugin ended with status " + std::to_string(ended->status())
                  : std::string("the plugin runs")) +
           ": " + s.runner().Stderr();
  };
  ASSERT_TRUE(all) << answered.size() << " of " << c.burst << " answered; " << state();
  EXPECT_GT(failedAlone, 0u) << "the burst never reached the limit";

  // And it goes on serving.
  std::optional<Frame> after;
  ASSERT_TRUE(s.agent().Send(exportRequest(20, "swarm.services.discovery")));
  ASSERT_TRUE(s.ReceiveUntil([&](const Frame& f) {
    if (isAnswerTo(f, 20)) after = f;
    return after.has_value();
  }, milliseconds(20000))) << s.runner().Stderr();
  EXPECT_NE(after->body.find(R"("value":)"), std::string::npos) << after->body;
  ASSERT_TRUE(s.agent().Send(kTerminate));
  const auto exit = s.runner().Wait(milliseconds(20000));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status(), 0) << s.runner().Stderr();
  EXPECT_EQ(s.runner().Stderr(), "");
}

TEST(LimitsTest, ExportsPastAThreadLimitFailAloneAndTheRestAreAnswered) {
  // The plugin once exited with status 2 here: its frame writer could not
  // start its thread once the burst had them all.
  const LimitCase cases[] = {{64, 100}, {64, 200}, {64, 400}, {128, 200}, {128, 400}};
  for (const LimitCase& c : cases) {
    SCOPED_TRACE("pids.max " + std::to_string(c.pidsMax) + ", " + std::to_string(c.burst) +
                 " exports");
    burstInACgroup(c);
    if (IsSkipped() || HasFatalFailure()) return;
  }
}

TEST(LimitsTest, AnAgentThatNeverReadsLeavesAtMostTheBoundOfExportThreads) {
  // Each export's thread waits for room for its answer, which never comes;
  // the requests past the bound wait as requests. 8,000 exports once made
  // thousands of threads and hundreds of MiB.
  Served s({});
  ASSERT_TRUE(s.ok()) << s.runner().Stderr();
  ASSERT_TRUE(s.Begin()) << s.runner().Stderr();
  const size_t threadsBefore = s.Threads().size();
  const size_t rssBefore = s.RssKiB();

  std::atomic<bool> stop{false};
  std::atomic<size_t> most{0};
  std::thread sampler([&] {
    while (!stop) {
      most = std::max(most.load(), s.Threads().size());
      std::this_thread::sleep_for(milliseconds(20));  // /proc is looked at again
    }
  });
  constexpr uint32_t kExports = 8000;
  std::string requests;
  for (uint32_t id = 100; id < 100 + kExports; ++id) {
    agent_side::AppendFrame(requests, exportRequest(id, "swarm.services.discovery"));
  }
  bool timedOut = false;
  const sdk::errs::Error why =
      agent_side::SendAll(s.fd(), requests, Clock::now() + milliseconds(60000), &timedOut);
  // The threads that the last requests read would start.
  std::this_thread::sleep_for(milliseconds(1000));
  stop = true;
  sampler.join();
  const size_t rssAfter = s.RssKiB();
  std::cout << "[ figure ] threads " << threadsBefore << " before, at most " << most.load()
            << " with " << kExports << " exports; resident " << rssBefore / 1024 << " MiB before, "
            << rssAfter / 1024 << " MiB after\n";
  ASSERT_EQ(why, nullptr) << "the plugin stopped reading requests: " << why->Error();
  ASSERT_FALSE(timedOut) << "the plugin stopped reading requests";
  // The request loop, the signal thread and the writer thread beside them.
  const size_t sanitizer = test_support::kThreadSanitizer ? 1 : 0;
  EXPECT_LE(most.load(), sdk::container::ExportPool::kMaxThreads + 3 + sanitizer);

  // A Terminate behind all of that is still read, and ends the plugin once
  // the agent has taken nothing for 3 s.
  std::string terminate;
  agent_side::AppendFrame(terminate, kTerminate);
  ASSERT_EQ(agent_side::SendAll(s.fd(), terminate, Clock::now() + milliseconds(20000), &timedOut),
            nullptr);
  const auto sent = Clock::now();
  const auto exit = s.runner().Wait(milliseconds(30000));
  ASSERT_TRUE(exit) << "still running 30 s after the Terminate Request";
  std::cout << "[ figure ] ended "
            << std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count()
            << " ms after the Terminate Request\n";
  EXPECT_EQ(exit->status(), 0) << s.runner().Stderr();
  EXPECT_EQ(s.runner().Stderr(), "");
}

}  // namespace
}  // namespace agenttest
