// The agent's end of the plugin link, shared by the stand-ins that play the
// agent (the tests' fake agent, the agent driver, the benchmarks): a
// listening Unix socket, the accept of the plugin's connection, and raw
// frames read and written with deadlines.
//
// Raw means any type header and any body: unlike the kit's reader, which
// refuses a type header other than 1, these read every frame that can be
// followed, so that a plugin's odd frames can be shown or asserted on. Only
// a length above the caller's limit ends the stream.
//
// Errors are the kit's error values (sdk/errs, which needs nothing of the
// kit above it): message errors for what failed, platform errors holding the
// system's text where only that is known. The texts in ReadFrame's *why
// stay plain, as they are parts of the caller's own notes.
//
// Thread-safety: plain functions on descriptors; the caller decides which
// thread reads and which writes.
#ifndef TOOLS_AGENT_SIDE_LINK_H_
#define TOOLS_AGENT_SIDE_LINK_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/errs/errs.h"
#include "tools/agent_side/child.h"

namespace agent_side {

// Waits for no deadline.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// False when fd did not become readable (or hung up) before the deadline.
bool WaitReadable(int fd, Clock::time_point deadline);

// Makes $TMPDIR/PREFIX-XXXXXX (TMPDIR defaults to /tmp); *socket is its
// agent.sock. Fails when the path is too long for a Unix socket.
sdk::errs::Error MakeSocketDir(std::string_view prefix, std::string* dir, std::string* socket);

// A listening Unix stream socket bound to path.
sdk::errs::Result<int> Listen(const std::string& path, int backlog = 8);

enum class Accepted { kConnection, kTimeout, kStopped, kExited, kFailed };

// Accepts one connection on listenFd. Gives up at the deadline, when stopFd
// becomes readable, or when the plugin exits (pidfd readable); -1 leaves
// either out. *why holds a platform error with the system's text for kFailed.
Accepted Accept(int listenFd, Clock::time_point deadline, int stopFd, int pidfd, int* fd,
                sdk::errs::Error* why);

// One frame as it came: any type header, the body of the announced length.
struct RawFrame {
  uint32_t typeHeader = 0;
  std::string body;
};

// Frame bytes: type header, the length as its unsigned 32-bit form, body.
std::string FrameBytes(uint32_t typeHeader, int32_t length, std::string_view body);
// Appends body as one frame with type header 1.
void AppendFrame(std::string& out, std::string_view body);

enum class ReadEnd {
  kFrame,      // a whole frame was read
  kClosed,     // end of stream at a frame boundary
  kReset,      // the peer reset the link at a frame boundary
  kFailed,     // a read failed at a frame boundary (*why: the system's text)
  kInHeader,   // the stream ended or failed in a header (*why)
  kInBody,     // the stream ended or failed in a body (*why; frame has its header)
  kBadLength,  // negative or above the limit (frame has its header, no body)
  kTimeout,    // the deadline passed
};

// Reads the next frame from fd. The texts in *why follow the kit's
// connection: "EOF" for an end of stream, else the system's text in lower
// case. length is left in *length for kBadLength and kInBody.
ReadEnd ReadFrame(int fd, int32_t maxBody, Clock::time_point deadline, RawFrame* frame,
                  int32_t* length, std::string* why);

// A frame from the front of buf[*at...] when it holds a whole one: the body
// is copied out and *at moves past it. kBadLength for a length above
// maxBody; kTimeout when more bytes are needed.
ReadEnd TakeFrame(const std::string& buf, size_t* at, int32_t maxBody, RawFrame* frame);

// Sends all of bytes on fd without raising SIGPIPE. *timedOut is set when the
// peer took nothing until the deadline (the error then reads "timeout");
// otherwise a failure is a platform error with the system's text.
sdk::errs::Error SendAll(int fd, std::string_view bytes, Clock::time_point deadline,
                         bool* timedOut);

}  // namespace agent_side

#endif  // TOOLS_AGENT_SIDE_LINK_H_
