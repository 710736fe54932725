#include "sdk/plugin/comms/frame_writer.h"

#include <pthread.h>
#include <signal.h>

#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "sdk/text/errno_text.h"
#include "sdk/text/format.h"

namespace sdk::comms {

FrameWriter::~FrameWriter() {
  {
    std::lock_guard lock(mu_);
    closed_ = stopped_ = quit_ = true;
  }
  wake_.notify_all();
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
}

errs::Error FrameWriter::Start() {
  // The new thread inherits the mask of the one that starts it.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  errs::Error err;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    err = errs::Platform(text::Format("cannot start the writer thread: %s",
                                      text::ErrnoLowerText(e.code().value())));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return err;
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
    return true;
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
  if (sent < item.size()) {
    // The agent is not reading: the rest is the writer thread's, first of all.
    item.sent = sent;
    queuedBytes_ += item.size() - sent;
    if (item.droppable) ++queuedDroppable_;
    queue_.push_front(std::move(item));
  }
  if (queue_.empty()) {
    idle_.notify_all();
  } else {
    wake_.notify_one();
  }
  return true;
}

void FrameWriter::enqueue(Item item) {
  queuedBytes_ += item.size() - item.sent;
  if (item.droppable) ++queuedDroppable_;
  queue_.push_back(std::move(item));
  if (owner_ == Owner::kNone) wake_.notify_one();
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
  std::unique_lock lock(mu_);
  for (;;) {
    // Once stopped it stays, writing nothing, until the process ends: a
    // thread that ended unjoined is a leak to the thread sanitizer.
    wake_.wait(lock, [this] {
      return quit_ || (!stopped_ && owner_ == Owner::kNone && !queue_.empty());
    });
    if (quit_) return;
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
