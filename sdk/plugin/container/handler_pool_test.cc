#include "sdk/plugin/container/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sdk::container {
namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it, and a count of arrivals.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool WaitArrived(int n, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Waits until cond holds or the deadline passes.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds deadline = 5s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Exports below the bound never wait for one another: with every task blocked
// until all have started, a pool that queued any of them would never get
// there.
TEST(ExportPool, RunsEveryTaskAtOnceUpToItsBound) {
  constexpr int kTasks = 64;
  auto pool = ExportPool::Create();
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    pool->Run([&] {
      gate.Arrive();
      ++done;
    });
  }
  ASSERT_TRUE(gate.WaitArrived(kTasks, 10s));
  EXPECT_EQ(pool->Threads(), static_cast<size_t>(kTasks));
  gate.Open();
  ASSERT_TRUE(eventually([&] { return done == kTasks && pool->Idle() == kTasks; }));

  // The idle threads take the next burst: none is started.
  Gate second;
  for (int i = 0; i < kTasks; ++i) pool->Run([&] { second.Arrive(); });
  ASSERT_TRUE(second.WaitArrived(kTasks, 10s));
  EXPECT_EQ(pool->Threads(), static_cast<size_t>(kTasks));
  second.Open();
  // The gates live on this stack: every task must be out of them first.
  ASSERT_TRUE(eventually([&] { return pool->Idle() == kTasks; }));
}

// Past the bound a task waits for a thread instead of getting one; Run itself
// never waits (the request loop calls it), and every task runs in the end.
TEST(ExportPool, TasksPastTheBoundWaitForAThread) {
  constexpr int kBound = 4;
  constexpr int kTasks = 10;
  auto pool = ExportPool::Create(ExportPool::kIdleLimit, nullptr, kBound);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    pool->Run([&] {
      gate.Arrive();
      ++done;
    });
  }
  ASSERT_TRUE(gate.WaitArrived(kBound, 10s));
  EXPECT_EQ(pool->Threads(), static_cast<size_t>(kBound));
  EXPECT_EQ(pool->Waiting(), static_cast<size_t>(kTasks - kBound));
  gate.Open();
  ASSERT_TRUE(eventually([&] { return done == kTasks && pool->Idle() == kBound; }));
  EXPECT_EQ(pool->Threads(), static_cast<size_t>(kBound));
  EXPECT_EQ(pool->Waiting(), 0u);
}

TEST(ExportPool, ReusesAnIdleThread) {
  auto pool = ExportPool::Create();
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    pool->Run([&] {
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
    });
    ASSERT_TRUE(eventually([&] { return pool->Idle() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool->Threads(), 1u);
}

// Idle threads end, and the hook runs once the last one has: this is when the
// handler gives freed memory back.
TEST(ExportPool, IdleThreadsEndAfterTheLimitAndTheLastCallsTheHook) {
  std::atomic<int> emptied{0};
  auto pool = ExportPool::Create(50ms, [&] { ++emptied; });
  Gate gate;
  for (int i = 0; i < 4; ++i) pool->Run([&] { gate.Arrive(); });
  ASSERT_TRUE(gate.WaitArrived(4, 10s));
  EXPECT_EQ(emptied, 0);
  gate.Open();
  ASSERT_TRUE(eventually([&] { return pool->Threads() == 0 && emptied == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(emptied, 1);

  // A later export starts a thread again.
  std::atomic<bool> ran{false};
  pool->Run([&] { ran = true; });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  ASSERT_TRUE(eventually([&] { return emptied == 2; }));
}

// What the handing call sends (the loop's traces) comes before anything the
// task does, whichever way the task gets its thread; the call takes its time
// so that a task let go early would be seen.
TEST(ExportPool, TheHandingCallComesBeforeTheTask) {
  enum class Way { kNewThread, kIdleThread, kAfterABusyOne };
  for (Way way : {Way::kNewThread, Way::kIdleThread, Way::kAfterABusyOne}) {
    SCOPED_TRACE(static_cast<int>(way));
    auto pool = ExportPool::Create(ExportPool::kIdleLimit, nullptr, 1);
    Gate busy;
    if (way == Way::kIdleThread) {
      pool->Run([] {});
      ASSERT_TRUE(eventually([&] { return pool->Idle() == 1; }));
    } else if (way == Way::kAfterABusyOne) {
      pool->Run([&] { busy.Arrive(); });
      ASSERT_TRUE(busy.WaitArrived(1, 10s));
    }
    std::mutex mu;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
      std::lock_guard lock(mu);
      order.emplace_back(what);
    };
    pool->Run([&] { note("task"); }, [&] {
      std::this_thread::sleep_for(50ms);
      note("handing");
    });
    if (way == Way::kAfterABusyOne) {
      EXPECT_EQ(pool->Waiting(), 1u);
      busy.Open();
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return order.size() == 2;
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"handing", "task"}));
    ASSERT_TRUE(eventually([&] { return pool->Idle() == 1; }));
  }
}

}  // namespace
}  // namespace sdk::container
