#include "sdk/plugin/container/handler_pool.h"

#include <pthread.h>

#include <thread>

namespace sdk::container {

void ExportPool::Run(std::function<void()> task, const std::function<void()>& handing) {
  std::unique_lock lock(mu_);
  if (idle_ > 0) {
    // The usual way, kept short: the thread is spoken for, and handing runs
    // without the lock, so that threads ending their exports never wait for
    // it; the task is handed over only once it has returned.
    --idle_;
    if (handing) {
      lock.unlock();
      handing();
      lock.lock();
    }
    handed_.push_back(std::move(task));
    lock.unlock();
    wake_.notify_one();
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

void ExportPool::work(std::function<void()> task) {
  // So that export threads can be told apart in /proc/PID/task and top -H.
  pthread_setname_np(pthread_self(), "export");
  // Run may still be handing this task over.
  { std::lock_guard lock(mu_); }
  for (;;) {
    task();
    task = nullptr;  // what the export held goes before the wait, not after
    std::unique_lock lock(mu_);
    if (!waiting_.empty()) {
      task = std::move(waiting_.front());
      waiting_.pop_front();
      continue;
    }
    ++idle_;
    // Any waiting thread may take a handed task: the count of idle threads,
    // not the identity of the one woken, is what Run relies on.
    bool given = false;
    while (!(given = wake_.wait_for(lock, idleLimit_, [this] { return !handed_.empty(); }))) {
      // With no idle thread left, every waiting one is spoken for: this one
      // stays for the task that Run is about to hand over.
      if (idle_ > 0) break;
    }
    if (!given) {
      --idle_;
      const bool last = --threads_ == 0;
      lock.unlock();
      if (last && onEmpty_) onEmpty_();
      return;
    }
    task = std::move(handed_.front());
    handed_.pop_front();
  }
}

size_t ExportPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t ExportPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

size_t ExportPool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace sdk::container
