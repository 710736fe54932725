// Package comms, connection: moving one frame over the agent's stream socket.
//
// Frame: type header (u32 LE, always 1 = JSON), data header (body length, u32
// LE when written, read as signed i32), body (one JSON message record).
//
// Read is called by one task only (the request loop). Write may be called by
// any number of tasks at once: each frame (header and body gathered into one
// write) is sent under the connection's write lock until every byte is out,
// so frames of different tasks never interleave. A peer that has closed makes Write fail
// with an error; it never raises SIGPIPE.
//
// Memory for an incoming body follows the bytes that actually arrive: a header
// that announces a huge length commits nothing until the body comes.
#ifndef SDK_PLUGIN_COMMS_CONNECTION_H_
#define SDK_PLUGIN_COMMS_CONNECTION_H_

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "sdk/errs/errs.h"
#include "sdk/plugin/comms/protocol.h"

namespace sdk::comms {

// A connected stream socket. Owns the descriptor and closes it on destruction.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

  // One read of at most buf.size() bytes into buf; *got receives the count.
  // End of stream is the platform error "EOF".
  errs::Error ReadSome(std::span<char> buf, size_t* got);

  // Sends all of data under the write lock, looping over partial writes.
  errs::Error WriteAll(std::string_view data);
  // The same for head followed by data, gathered into each write.
  errs::Error WriteAll(std::string_view head, std::string_view data);
  // The same for all parts one after another, gathered into each write.
  errs::Error WriteAll(std::span<const std::string_view> parts);

  // From now on no write waits past deadline, neither for the write lock nor
  // for the peer to take bytes: one that would fails with "i/o timeout". For
  // a process that is about to end and must not hang on a peer that has
  // stopped reading. A write already waiting for the peer keeps waiting (it
  // holds the lock, so the others give up at the deadline). Call it once.
  void AbandonWritesAfter(std::chrono::steady_clock::time_point deadline);

  // Takes the write lock and keeps it: a frame being written is finished
  // first, and every later WriteAll waits for good. For a process about to
  // end (with _exit) while other threads may still write, so that the peer
  // sees only whole frames. Call it once, from the thread that will end the
  // process or destroy the connection. After AbandonWritesAfter it waits no
  // longer than the deadline and returns false when it could not take the
  // lock: a frame may then be cut short.
  bool StopWrites();

 private:
  // Locks writeMu_ into lock; false when the deadline passed first.
  bool lockWrites(std::unique_lock<std::mutex>& lock);
  // One sendmsg of vec, waiting at most until the deadline when one is set.
  ssize_t sendSome(iovec* vec, size_t count);

  int fd_;
  std::mutex writeMu_;
  // Nanoseconds of the steady clock; 0: writes may wait for good.
  std::atomic<int64_t> abandonAt_{0};
  // Held from StopWrites on; declared after the mutex so that it is released
  // before the mutex goes away.
  std::unique_lock<std::mutex> stopped_;
};

struct Frame {
  uint32_t id = 0;
  uint32_t type = 0;
  std::string body;
};

// Reads one frame; see the error texts in connection.cc.
errs::Result<Frame> Read(Connection& conn);

// Fills buf completely from the connection.
errs::Error readData(Connection& conn, std::span<char> buf);

// Writes body as one frame (type header 1, length, body) in one write.
errs::Error WriteFrame(Connection& conn, std::string_view body);

// Writes first and second as two frames in one write: a task's frames that
// are ready together leave with one system call and one wake-up of the peer,
// and no other task's frame comes between them.
errs::Error WriteFrames(Connection& conn, std::string_view first, std::string_view second);

// Encodes the record and writes it as one frame.
template <typename Record>
errs::Error Write(Connection& conn, const Record& record) {
  std::string body;
  Marshal(record, body);
  return WriteFrame(conn, body);
}

}  // namespace sdk::comms

#endif  // SDK_PLUGIN_COMMS_CONNECTION_H_
