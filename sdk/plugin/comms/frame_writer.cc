#include "sdk/plugin/comms/frame_writer.h"

#include <pthread.h>
#include <signal.h>

#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "sdk/text/errno_text.h"
#include "sdk/text/format.h"

namespace sdk::comms {

FrameWriter::~FrameWriter() {
  std::unique_lock lock(mu_);
  closed_ = stopped_ = quit_ = true;
  wake_.notify_all();
  room_.notify_all();
  idle_.wait(lock, [this] { return !threadRunning_; });
}

bool FrameWriter::Send(std::string first, std::string second, Room room) {
  std::unique_lock lock(mu_);
  if (room == Room::kWait) {
    room_.wait(lock, [this] { return closed_ || failed_ || queuedBytes_ < kWaitAbove; });
  }
  if (closed_ || failed_ || stopped_) return false;
  Item item{std::move(first), std::move(second), 0, room == Room::kOrDrop};
  if (item.droppable) {
    if (queuedDroppable_ >= kDropAbove) {
      ++dropped_;
      return false;
    }
    if (dropped_ > 0 && hooks_.dropNotice) {
      enqueue(Item{hooks_.dropNotice(dropped_), {}, 0, true});
      dropped_ = 0;
    }
  }
  if (owner_ != Owner::kNone || !queue_.empty()) {
    enqueue(std::move(item));
    // Whoever writes now goes on with the queue; otherwise the thread must.
    if (owner_ == Owner::kNone) wakeWriter(lock);
    return !failed_;
  }
  // Nothing ahead of it: out at once from this thread, as a direct write.
  owner_ = Owner::kCaller;
  lock.unlock();
  size_t sent = 0;
  errs::Error err = writeItem(item, room == Room::kWait, &sent);
  lock.lock();
  owner_ = Owner::kNone;
  if (err) {
    fail(lock, err);
    return false;
  }
  const bool rest = sent < item.size();
  if (rest) {
    if (failed_) return false;  // another thread's write failed meanwhile
    // The agent is not reading: the rest is the writer thread's, first of all.
    item.sent = sent;
    enqueue(std::move(item), true);
  }
  if (queue_.empty()) {
    idle_.notify_all();
  } else {
    wakeWriter(lock);
  }
  // A rest that no thread will write is dropped with what is queued.
  return !rest || !failed_;
}

void FrameWriter::enqueue(Item item, bool front) {
  queuedBytes_ += item.size() - item.sent;
  if (item.droppable) ++queuedDroppable_;
  if (front) {
    queue_.push_front(std::move(item));
  } else {
    queue_.push_back(std::move(item));
  }
}

void FrameWriter::wakeWriter(std::unique_lock<std::mutex>& lock) {
  if (quit_ || stopped_ || failed_) return;
  if (threadRunning_) {
    wake_.notify_one();
    return;
  }
  // Every signal blocked in it: the process's signals are the business of the
  // threads that expect them. The new thread inherits the starter's mask.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  errs::Error err;
  try {
    // Detached: a thread that has ended unjoined is a leak to the thread
    // sanitizer, and one may end with nobody to join it before the process
    // does. The destructor waits for its end instead.
    std::thread([this] { run(); }).detach();
    threadRunning_ = true;
    ++threadsStarted_;
  } catch (const std::system_error& e) {
    err = errs::Platform(text::Format("cannot start the writer thread: %s",
                                      text::ErrnoLowerText(e.code().value())));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (err) fail(lock, err);
}

errs::Error FrameWriter::writeItem(const Item& item, bool wait, size_t* sent) {
  const std::string_view parts[] = {item.first, item.second};
  *sent = 0;
  while (item.sent + *sent < item.size()) {
    size_t n = 0;
    if (auto err = conn_.SendSome(parts, item.sent + *sent, wait, &n)) {
      return errs::Wrap(err, "failed to write data body");
    }
    if (n == 0 && !wait) break;
    *sent += n;
  }
  return nullptr;
}

void FrameWriter::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  room_.notify_all();
}

bool FrameWriter::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const bool written = idle_.wait_until(lock, deadline, [this] {
    return failed_ || (queue_.empty() && owner_ == Owner::kNone);
  });
  stopped_ = true;
  wake_.notify_all();
  room_.notify_all();
  return written && !failed_;
}

void FrameWriter::run() {
  // So that it can be told apart in /proc/PID/task and top -H.
  pthread_setname_np(pthread_self(), "frame-writer");
  std::unique_lock lock(mu_);
  for (;;) {
    const bool work = wake_.wait_for(lock, idleLimit_, [this] {
      return quit_ || (!stopped_ && owner_ == Owner::kNone && !queue_.empty());
    });
    // Nothing to write for the idle limit: the next frame that must queue
    // starts a new thread (a caller writing now does so if it leaves a rest).
    if (quit_ || !work) {
      threadRunning_ = false;
      idle_.notify_all();  // the destructor may wait for this
      return;
    }
    owner_ = Owner::kThread;
    writeQueue(lock);
    owner_ = Owner::kNone;
    idle_.notify_all();
  }
}

void FrameWriter::writeQueue(std::unique_lock<std::mutex>& lock) {
  while (!queue_.empty() && !stopped_ && !failed_) {
    // As many whole frames as one send can gather. The views stay valid while
    // the lock is released: only the owner removes items, and a deque keeps
    // its elements in place as others are added.
    std::string_view parts[Connection::kMaxParts];
    size_t count = 0;
    for (const Item& item : queue_) {
      if (count + 2 > std::size(parts)) break;
      parts[count++] = item.first;
      if (!item.second.empty()) parts[count++] = item.second;
    }
    const size_t skip = queue_.front().sent;
    lock.unlock();
    size_t sent = 0;
    errs::Error err = conn_.SendSome(std::span(parts, count), skip, true, &sent);
    lock.lock();
    if (err) {
      fail(lock, errs::Wrap(err, "failed to write data body"));
      return;
    }
    while (sent > 0) {
      Item& front = queue_.front();
      const size_t rest = front.size() - front.sent;
      if (sent < rest) {
        front.sent += sent;
        queuedBytes_ -= sent;
        break;
      }
      sent -= rest;
      queuedBytes_ -= rest;
      if (front.droppable) --queuedDroppable_;
      queue_.pop_front();
    }
    room_.notify_all();
  }
}

bool FrameWriter::ThreadRunning() const {
  std::lock_guard lock(mu_);
  return threadRunning_;
}

size_t FrameWriter::ThreadsStarted() const {
  std::lock_guard lock(mu_);
  return threadsStarted_;
}

void FrameWriter::fail(std::unique_lock<std::mutex>& lock, const errs::Error& err) {
  if (failed_) return;
  failed_ = true;
  queue_.clear();
  queuedBytes_ = queuedDroppable_ = 0;
  room_.notify_all();
  idle_.notify_all();
  lock.unlock();
  if (hooks_.failed) hooks_.failed(err);
  lock.lock();
}

}  // namespace sdk::comms
