// Package comms, connection: moving one frame over the agent's stream socket.
//
// Frame: type header (u32 LE, always 1 = JSON), data header (body length, u32
// LE when written, read as signed i32), body (one JSON message record).
//
// Read (or one FrameReader, through which the request loop reads) is called
// by one task only. Write may be called by any number of tasks at once: each
// frame (header and body gathered into one write) is sent under the
// connection's write lock until every byte is out, so frames of different
// tasks never interleave. A peer that has closed makes Write fail with an
// error; it never raises SIGPIPE. The request handler writes through a
// FrameWriter instead (frame_writer.h), whose callers need never wait for the
// peer.
//
// Memory for an incoming body follows the bytes that actually arrive: a header
// that announces a huge length commits nothing until the body comes.
#ifndef SDK_PLUGIN_COMMS_CONNECTION_H_
#define SDK_PLUGIN_COMMS_CONNECTION_H_

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
  virtual ~Connection();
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

  // One send of parts, gathered, from part offset skip on; *sent receives the
  // bytes taken, which may be fewer than offered. With wait true it waits
  // until the peer has room for some, and returns as soon as any are taken,
  // so that the caller sees each step of a slow reader. With wait false a
  // full socket buffer gives *sent 0 and no error. No lock is taken: the
  // caller sees to it that one writer at a time uses this (FrameWriter
  // does), and that parts hold at most kMaxParts. Virtual so that a test can
  // stop a send at a byte of its choice.
  static constexpr size_t kMaxParts = 512;
  virtual errs::Error SendSome(std::span<const std::string_view> parts, size_t skip, bool wait,
                               size_t* sent);

 private:
  int fd_;
  std::mutex writeMu_;
};

// Type header and data header.
inline constexpr size_t kFrameHeaderSize = 8;

struct Frame {
  uint32_t id = 0;
  uint32_t type = 0;
  std::string body;
  // An Export Request's body decoded as its record, when it decodes so: the
  // one decoding of the frame serves the dispatch and the export alike.
  std::optional<ExportRequest> exportRequest;
};

// Reads one frame; see the error texts in connection.cc. It takes from the
// connection exactly the bytes of the frame, and no more.
errs::Result<Frame> Read(Connection& conn);

// Reads frames from one connection through a buffer: one read takes what the
// peer has sent, often one whole frame and several when it pipelines, where
// Read needs three per frame (type header, data header, body). The frames and
// the errors are those of Read; bytes read past a frame stay in the buffer
// for the next one, so a connection is read through one FrameReader only.
//
// Thread-safety: one thread at a time.
class FrameReader {
 public:
  // Bytes taken from the socket per read: a pipelined burst of requests, or
  // a large body in pieces.
  static constexpr size_t kBufferSize = 64 << 10;

  explicit FrameReader(Connection& conn);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  errs::Result<Frame> Read();

  // Bytes read from the connection that no frame has taken yet.
  size_t Buffered() const { return end_ - begin_; }

 private:
  // Fills out from the buffer, reading when it is empty; a failed read ends
  // it with that read's error.
  errs::Error fill(std::span<char> out);
  // Appends length bytes to body the same way.
  errs::Error appendBody(size_t length, std::string* body);
  errs::Error refill();

  Connection& conn_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0, end_ = 0;
};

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

// The frame bytes of a record, header and body in one buffer, ready for
// FrameWriter: the body is encoded in place behind the header, so even an
// answer of megabytes is never copied.
errs::Error FinishFrame(std::string& frame);
template <typename Record>
errs::Error EncodeFrame(const Record& record, std::string* frame) {
  frame->assign(kFrameHeaderSize, '\0');
  Marshal(record, *frame);
  return FinishFrame(*frame);
}

}  // namespace sdk::comms

#endif  // SDK_PLUGIN_COMMS_CONNECTION_H_
