#include "sdk/plugin/comms/frame_writer.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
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
  return send(std::move(first), std::move(second), room);
}

bool FrameWriter::SendKept(std::string_view first, std::string_view second, Room room) {
  return send(first, second, room);
}

bool FrameWriter::SendWithKept(std::string first, std::string_view second, Room room) {
  return send(std::move(first), second, room);
}

template <typename First, typename Second>
bool FrameWriter::send(First first, Second second, Room room) {
  std::unique_lock lock(mu_);
  if (room == Room::kWait) {
    room_.wait(lock, [this] { return closed_ || failed_ || queuedBytes_ < kWaitAbove; });
  }
  if (closed_ || failed_ || stopped_) return false;
  const bool droppable = room == Room::kOrDrop;
  if (droppable && queuedDroppable_ >= kDropAbove) {
    // The notice of these follows once the writer makes room (writeQueue).
    dropped_ += Item::frames(second);
    return false;
  }
  // Frames the caller keeps are copied only when they must wait.
  auto item = [&](size_t sent) {
    return Item{std::string(std::move(first)), std::string(std::move(second)), sent, droppable};
  };
  if (owner_ != Owner::kNone || !queue_.empty()) {
    enqueue(item(0));
    // Whoever writes now goes on with the queue; otherwise the thread must.
    if (owner_ == Owner::kNone) wakeWriter();
    return true;
  }
  // Nothing ahead of it: out at once from this thread, as a direct write.
  owner_ = Owner::kCaller;
  lock.unlock();
  size_t sent = 0;
  errs::Error err = writeItem(first, second, 0, room == Room::kWait, &sent);
  lock.lock();
  owner_ = Owner::kNone;
  if (err) {
    fail(lock, err);
    return false;
  }
  const bool rest = sent < first.size() + second.size();
  if (rest) {
    if (failed_) return false;  // another thread's write failed meanwhile
    // The agent is not reading: the rest is the writer thread's, first of all.
    enqueue(item(sent), true);
  } else if (!queue_.empty() && !stopped_) {
    // Frames queued behind this one while it went out (the loop's trace and
    // an export's answer often cross): the socket had room for this one and
    // most likely has for them, so out they go from here too, without
    // waiting, rather than waking the writer thread for a few bytes.
    owner_ = Owner::kCaller;
    writeQueue(lock, false);
    owner_ = Owner::kNone;
  }
  if (queue_.empty()) {
    idle_.notify_all();
  } else {
    wakeWriter();
  }
  // A rest that no thread will write is dropped with what is queued.
  return !rest || !failed_;
}

void FrameWriter::enqueue(Item item, bool front) {
  queuedBytes_ += item.size() - item.sent;
  if (item.droppable) queuedDroppable_ += item.frames();
  if (front) {
    queue_.push_front(std::move(item));
  } else {
    queue_.push_back(std::move(item));
  }
}

errs::Error FrameWriter::Start() {
  std::lock_guard lock(mu_);
  if (threadRunning_) return nullptr;
  // Every signal blocked in it: the process's signals are the business of the
  // threads that expect them. The new thread inherits the starter's mask.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  errs::Error err;
  try {
    // Detached: the process ends with _exit while it waits, with nobody to
    // join it. The destructor waits for its end instead.
    std::thread([this] { run(); }).detach();
    threadRunning_ = true;
  } catch (const std::system_error& e) {
    err = errs::Platform(text::Format("cannot start the writer thread: %s",
                                      text::ErrnoLowerText(e.code().value())));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Frames may have queued before; they are the new thread's now.
  if (!err && !queue_.empty()) wake_.notify_one();
  return err;
}

void FrameWriter::wakeWriter() {
  // Without a thread yet, the queue waits for Start.
  if (threadRunning_) wake_.notify_one();
}

void FrameWriter::progressed() {
  lastProgress_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_relaxed);
}

errs::Error FrameWriter::writeItem(std::string_view first, std::string_view second, size_t from,
                                   bool wait, size_t* sent) {
  const std::string_view parts[] = {first, second};
  const size_t size = first.size() + second.size();
  *sent = 0;
  while (from + *sent < size) {
    size_t n = 0;
    if (auto err = conn_.SendSome(parts, from + *sent, wait, &n)) {
      return errs::Wrap(err, "failed to write data body");
    }
    if (n == 0 && !wait) break;
    if (n > 0) progressed();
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

bool FrameWriter::Drain(std::chrono::milliseconds stall) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  const Clock::time_point begin = Clock::now();
  bool written = false;
  for (;;) {
    if (failed_ || (queue_.empty() && owner_ == Owner::kNone)) {
      written = !failed_;
      break;
    }
    // Each byte the agent takes moves the end on: only an agent that stops
    // reading has its frames cut.
    const Clock::time_point last{Clock::duration(lastProgress_.load(std::memory_order_relaxed))};
    const Clock::time_point end = std::max(begin, last) + stall;
    if (Clock::now() >= end) break;
    idle_.wait_until(lock, end);
  }
  stopped_ = true;
  wake_.notify_all();
  room_.notify_all();
  return written;
}

void FrameWriter::run() {
  // So that it can be told apart in /proc/PID/task and top -H.
  pthread_setname_np(pthread_self(), "frame-writer");
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] {
      return quit_ || (!stopped_ && owner_ == Owner::kNone && !queue_.empty());
    });
    if (quit_) {
      threadRunning_ = false;
      idle_.notify_all();  // the destructor waits for this
      return;
    }
    owner_ = Owner::kThread;
    writeQueue(lock, true);
    owner_ = Owner::kNone;
    // Drain waits for this: the queue is written.
    idle_.notify_all();
  }
}

void FrameWriter::writeQueue(std::unique_lock<std::mutex>& lock, bool wait) {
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
    errs::Error err = conn_.SendSome(std::span(parts, count), skip, wait, &sent);
    lock.lock();
    if (err) {
      fail(lock, errs::Wrap(err, "failed to write data body"));
      return;
    }
    if (sent == 0 && !wait) return;  // the socket is full: the writer thread's
    if (sent > 0) progressed();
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
      if (front.droppable) queuedDroppable_ -= front.frames();
      queue_.pop_front();
    }
    if (dropped_ > 0 && queuedDroppable_ < kDropAbove && hooks_.dropNotice) {
      // The agent reads again: it hears of the drops now, not with whatever
      // line the loop sends next, which may never come.
      enqueue(Item{hooks_.dropNotice(dropped_), {}, 0, true});
      dropped_ = 0;
    }
    room_.notify_all();
  }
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
