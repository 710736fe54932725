// The export threads of the request handler, kept for reuse.
//
// Every Export Request runs on a thread of its own, at once and concurrently
// with the others, up to kMaxThreads of them: a slow Engine must not hold up a
// later request. Starting and ending a thread per export is most of the work
// of a small export, though, so a thread that has finished its export waits a
// while for the next one instead of ending. Run hands the task to such an idle
// thread when there is one and otherwise starts a new thread. With kMaxThreads
// threads busy (an agent that stopped reading holds each export's answer) the
// task waits, as the bytes of its request, for the first thread to finish:
// the threads, and the memory each one holds, stay bounded however many
// requests come.
//
// Idle threads end after the idle limit. When the last one ends, the pool
// calls its on-empty hook, which the handler uses to give the memory that the
// ended exports freed back to the system: after a burst of exports the
// process returns to the size it had before.
//
// Threads are detached and never joined; the process ends with _exit (see
// handler.h), abandoning any task still running or waiting. Threads inherit
// the signal mask of the thread that calls Run, and are named "export".
//
// Thread-safety: all members may be called from any thread.
#ifndef SDK_PLUGIN_CONTAINER_HANDLER_POOL_H_
#define SDK_PLUGIN_CONTAINER_HANDLER_POOL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sdk::container {

class ExportPool : public std::enable_shared_from_this<ExportPool> {
 public:
  // How long a thread waits for another export before it ends.
  static constexpr std::chrono::milliseconds kIdleLimit{2000};
  // The most threads at once: far more exports in flight than an agent asks
  // for at a time, and far fewer threads than the thousands that an agent
  // that stopped reading once made the plugin start.
  static constexpr size_t kMaxThreads = 256;

  // Use Create: the threads hold the pool.
  ExportPool(std::chrono::milliseconds idleLimit, std::function<void()> onEmpty,
             size_t maxThreads)
      : idleLimit_(idleLimit), onEmpty_(std::move(onEmpty)), maxThreads_(maxThreads) {}
  static std::shared_ptr<ExportPool> Create(std::chrono::milliseconds idleLimit = kIdleLimit,
                                            std::function<void()> onEmpty = nullptr,
                                            size_t maxThreads = kMaxThreads) {
    return std::make_shared<ExportPool>(idleLimit, std::move(onEmpty), maxThreads);
  }

  // Runs task on an idle thread, on a new one when none is idle, or once a
  // thread is free when maxThreads are busy. Never waits itself. Throws
  // std::system_error, as std::thread does, when a thread it needs cannot
  // be started; the task is then not run. handing, when given, is called
  // once the task is sure of a thread and before it can begin, so that what
  // it writes comes before anything the task writes; it must not call into
  // the pool, and is not called when Run throws.
  void Run(std::function<void()> task, const std::function<void()>& handing = nullptr);

  // Threads alive (running a task or idle), of those the idle ones, and the
  // tasks that wait for a thread.
  size_t Threads() const;
  size_t Idle() const;
  size_t Waiting() const;

 private:
  // An idle thread, on its own stack: Run takes it off the idle list, puts
  // the task in and sets given, on which the thread waits with a futex of its
  // own. A condition variable would cost a wake of the pool's lock as well
  // on every hand-over.
  struct Idler {
    std::atomic<uint32_t> given{0};
    std::function<void()> task;
  };

  void work(std::function<void()> task);
  // Waits for a task until the idle limit; false when the thread is to end
  // (it has left the idle list and the count of threads).
  bool awaitTask(Idler& self);

  const std::chrono::milliseconds idleLimit_;
  const std::function<void()> onEmpty_;
  const size_t maxThreads_;

  mutable std::mutex mu_;
  // Tasks that came while maxThreads_ were busy, in their order.
  std::deque<std::function<void()>> waiting_;
  size_t threads_ = 0;
  // Waiting threads not yet spoken for, the last to go idle at the back.
  std::vector<Idler*> idle_;
};

}  // namespace sdk::container

#endif  // SDK_PLUGIN_CONTAINER_HANDLER_POOL_H_
