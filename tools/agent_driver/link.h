// The agent's end of the plugin link, as the driver plays it and words it:
// a listening Unix socket in a fresh temporary directory, the accept of the
// plugin's connection, raw frames read and bytes sent with a deadline. The
// work is the agent side's (tools/agent_side); this says what the driver
// prints about it.
//
// Unlike the kit's Read, which refuses any type header but 1, the driver
// reads every frame it can follow, so that a plugin's odd frames can be shown;
// only a length no frame of ours can have ends the stream.
//
// Thread-safety: plain functions; the caller decides which thread reads.
#ifndef TOOLS_AGENT_DRIVER_LINK_H_
#define TOOLS_AGENT_DRIVER_LINK_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/errs/errs.h"
#include "tools/agent_side/link.h"

namespace agent_driver {

namespace errs = sdk::errs;

// Makes $TMPDIR/agent-driver-XXXXXX (TMPDIR defaults to /tmp); *socket is
// its agent.sock.
errs::Error MakeSocketDir(std::string* dir, std::string* socket);

// A listening Unix stream socket bound to path.
errs::Error Listen(const std::string& path, int* fd);

// Accepts one connection on listenFd; gives up when stopFd becomes readable
// or the plugin exits (pidfd readable). The error text says why.
errs::Error AcceptPlugin(int listenFd, int stopFd, int pidfd, int* fd);

// One frame as it came: any type header, the body of the announced length.
using agent_side::RawFrame;

// How the stream of frames ended.
struct LinkEnd {
  std::string note;  // what the driver says about it
  // At a frame boundary, as a plugin that exits leaves it: worth a note only
  // where frames are shown.
  bool orderly = false;
};

// Reads the next frame from the connected fd. False at the end of the
// stream, with *end saying how it ended; a bad length also shuts the
// connection down, since the stream cannot be followed past it.
bool ReadFrame(int fd, RawFrame* frame, LinkEnd* end);

// Sends all of bytes on fd, giving up when the plugin reads nothing until
// the deadline (*timedOut set then).
errs::Error SendWithin(int fd, std::string_view bytes, std::chrono::milliseconds limit,
                       bool* timedOut);

}  // namespace agent_driver

#endif  // TOOLS_AGENT_DRIVER_LINK_H_
