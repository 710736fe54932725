#include "sdk/plugin/container/handler_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

namespace sdk::container {

namespace {

// The word's own futex: a wait that returns when the word is no longer
// expected, on a wake, or once timeout (when given) has passed.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* timeout) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
                timeout, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* word) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
}

}  // namespace

void ExportPool::Run(std::function<void()> task, const std::function<void()>& handing) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    // The usual way, kept short: the thread is spoken for once it is off the
    // idle list, and handing runs without the lock, so that threads ending
    // their exports never wait for it; the task goes over once it has
    // returned.
    Idler* idler = idle_.back();
    idle_.pop_back();
    lock.unlock();
    if (handing) handing();
    idler->task = std::move(task);
    idler->given.store(1, std::memory_order_release);
    futexWake(&idler->given);
    return;
  }
  // handing runs under the lock here, which a thread takes before it begins
  // a task: whatever it sends comes before anything the task sends.
  if (threads_ >= maxThreads_) {
    if (handing) handing();
    waiting_.push_back(std::move(task));
    return;
  }
  // Started under the lock too; rare, as threads are kept while exports come.
  std::thread([self = shared_from_this(), task = std::move(task)]() mutable {
    self->work(std::move(task));
  }).detach();
  ++threads_;
  if (handing) handing();
}

bool ExportPool::awaitTask(Idler& self) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + idleLimit_;
  while (self.given.load(std::memory_order_acquire) == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
    if (left.count() <= 0) {
      std::unique_lock lock(mu_);
      auto mine = std::find(idle_.begin(), idle_.end(), &self);
      if (mine != idle_.end()) {
        idle_.erase(mine);
        const bool last = --threads_ == 0;
        lock.unlock();
        if (last && onEmpty_) onEmpty_();
        return false;
      }
      // Spoken for by a Run that is handing its task over: it comes at once.
      lock.unlock();
      while (self.given.load(std::memory_order_acquire) == 0) futexWait(&self.given, 0, nullptr);
      break;
    }
    const timespec wait{static_cast<time_t>(left.count() / 1000000000),
                        static_cast<long>(left.count() % 1000000000)};
    futexWait(&self.given, 0, &wait);
  }
  return true;
}

void ExportPool::work(std::function<void()> task) {
  // So that export threads can be told apart in /proc/PID/task and top -H.
  pthread_setname_np(pthread_self(), "export");
  // Run may still be handing this task over.
  { std::lock_guard lock(mu_); }
  Idler self;
  for (;;) {
    task();
    task = nullptr;  // what the export held goes before the wait, not after
    {
      std::lock_guard lock(mu_);
      if (!waiting_.empty()) {
        task = std::move(waiting_.front());
        waiting_.pop_front();
        continue;
      }
      self.given.store(0, std::memory_order_relaxed);
      // The last to go idle is the first taken: its stack and caches are warm.
      idle_.push_back(&self);
    }
    if (!awaitTask(self)) return;
    task = std::move(self.task);
  }
}

size_t ExportPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t ExportPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t ExportPool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace sdk::container
