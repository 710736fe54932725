// Package comms, frame writer: every frame to the agent, from any thread, in
// whole frames and in the order each thread sent them, without making a
// caller that must not wait (the request loop) wait for the agent to read.
//
// A frame goes out at once from the thread that sends it when nothing is
// queued and nobody is writing: the normal path costs one send, as a direct
// write does. Otherwise it is queued, and the writer thread writes the queue
// (several frames per send) as the agent takes them. A caller that must not
// wait tries its send without waiting and leaves the rest to the writer
// thread.
//
// The writer thread is started once (Start) and kept until the destructor:
// it is needed exactly when the agent falls behind, which is also when the
// process is likeliest to be short of threads (a burst of exports), and a
// thread that was never started then could only end the plugin. Frames that
// queue before Start wait for it. Its name is "frame-writer".
//
// How a send may wait for room (Room):
// - kWait: the export threads. They wait while kWaitAbove bytes or more are
//   queued, and give up once the writer is closed.
// - kQueue: replies of the request loop. Never waits; never dropped: each
//   answers a request the agent sent, and is small. Tried without waiting,
//   the rest queued.
// - kOrDrop: the request loop's log lines. Never waits; dropped while
//   kDropAbove such lines are queued. The first write that makes room again
//   queues the notice that the hooks make, saying how many: the agent hears
//   of the drops as soon as it reads again, not only with the next line.
//
// Sends that wait for the agent wait for it to take bytes, not for a whole
// frame, so that Drain can tell an agent that reads slowly from one that has
// stopped.
//
// A failed write (the agent has gone) calls the failure hook once, on the
// thread that wrote; everything queued and sent after it is dropped.
//
// Thread-safety: Send may be called from any thread; Start, Close and Drain
// belong to the thread that owns the writer.
#ifndef SDK_PLUGIN_COMMS_FRAME_WRITER_H_
#define SDK_PLUGIN_COMMS_FRAME_WRITER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "sdk/errs/errs.h"
#include "sdk/plugin/comms/connection.h"

namespace sdk::comms {

enum class Room { kWait, kQueue, kOrDrop };

class FrameWriter {
 public:
  // Bytes queued above which kWait senders wait: a few large answers.
  static constexpr size_t kWaitAbove = size_t{4} << 20;
  // kOrDrop frames queued from which more are dropped: some 400 kB of lines.
  static constexpr size_t kDropAbove = 4096;

  struct Hooks {
    // A write failed, with the error "failed to write data body: ...".
    std::function<void(const errs::Error&)> failed;
    // The frame queued once room comes back after count kOrDrop drops.
    std::function<std::string(size_t count)> dropNotice;
  };

  FrameWriter(Connection& conn, Hooks hooks) : conn_(conn), hooks_(std::move(hooks)) {}
  // Stops the writer thread and waits for its end; its write must be able to
  // end (the peer reads or has closed). A process that ends with _exit never
  // runs it.
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Starts the writer thread, with every signal blocked in it; an error when
  // the system has no thread to give. Calls after the first do nothing.
  errs::Error Start();

  // Sends first and then second (when not empty), frames of EncodeFrame,
  // together: no other frame comes between them. False when they were
  // dropped: the writer is closed or has failed, or kOrDrop found it full.
  bool Send(std::string first, std::string second, Room room);
  // The same for frames the caller keeps (pre-built lines): they are copied
  // only when they cannot go out at once.
  bool SendKept(std::string_view first, std::string_view second, Room room);
  // The same for a frame of the caller's followed by one it keeps.
  bool SendWithKept(std::string first, std::string_view second, Room room);

  // From now on every Send drops its frames; those waiting give up.
  void Close();

  // Waits until every frame taken is written or a write has failed, or until
  // the agent has taken no byte for stall (counted from the call at the
  // earliest): an agent that keeps reading gets it all. From then on no
  // further write begins (one under way goes on, and may be cut short by the
  // end of the process). True when everything was written.
  bool Drain(std::chrono::milliseconds stall);

 private:
  struct Item {
    std::string first, second;
    size_t sent = 0;  // bytes of first + second already written
    bool droppable = false;
    size_t size() const { return first.size() + second.size(); }
    // Lines, as the drop counts go: one, or two with a second frame.
    static size_t frames(std::string_view second) { return second.empty() ? 1 : 2; }
    size_t frames() const { return frames(second); }
  };
  enum class Owner { kNone, kCaller, kThread };

  void run();
  // Queues item, at the back or the front (the lock held).
  void enqueue(Item item, bool front = false);
  // Wakes the writer thread (the lock held).
  void wakeWriter();
  // Notes that the agent took bytes just now.
  void progressed();
  // Writes the queue until it is empty, or with wait false until the socket
  // is full; the lock is held on entry and exit.
  void writeQueue(std::unique_lock<std::mutex>& lock, bool wait);
  // Send for frames owned (std::string, moved in) or kept (std::string_view).
  template <typename First, typename Second>
  bool send(First first, Second second, Room room);
  // The bytes of first and second from offset from on, waiting for the peer
  // or not; *sent counts what went out this time.
  errs::Error writeItem(std::string_view first, std::string_view second, size_t from, bool wait,
                        size_t* sent);
  // Records the first failure (the lock held), drops the queue, and calls
  // the hook after releasing the lock.
  void fail(std::unique_lock<std::mutex>& lock, const errs::Error& err);

  Connection& conn_;
  const Hooks hooks_;

  // When the agent last took bytes, from any writing thread; steady clock.
  std::atomic<std::chrono::steady_clock::rep> lastProgress_{0};

  mutable std::mutex mu_;
  bool threadRunning_ = false;  // the writer thread is in run()
  std::condition_variable wake_;  // the writer thread: work or stop
  std::condition_variable room_;  // kWait senders: room, close or failure
  std::condition_variable idle_;  // Drain: the queue written; the destructor: no thread
  std::deque<Item> queue_;
  Owner owner_ = Owner::kNone;
  size_t queuedBytes_ = 0;
  size_t queuedDroppable_ = 0;
  size_t dropped_ = 0;
  bool closed_ = false;
  bool failed_ = false;
  bool stopped_ = false;
  bool quit_ = false;  // the destructor's: the writer thread returns
};

}  // namespace sdk::comms

#endif  // SDK_PLUGIN_COMMS_FRAME_WRITER_H_
