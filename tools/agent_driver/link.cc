/*
 * Passes socket work to agent_side and turns its results into the driver's own errors and notes.
 * The calls build on each other: a directory and path, a listener on that path, one accepted
 * connection, then frames read from and bytes sent to that descriptor. Accepting and reading have
 * no deadline and can block for as long as the plugin stays silent; only sending is limited in
 * time.
 */
#include "tools/agent_driver/link.h"

#include <sys/socket.h>
#include <sys/un.h>

#include "sdk/text/format.h"

namespace agent_driver {
namespace {

namespace text = sdk::text;
using agent_side::Clock;

// A frame body larger than this is not read: no plugin of ours sends one, and
// a corrupt length must not make the driver allocate gigabytes.
constexpr int32_t kMaxBody = 256 << 20;

}  // namespace

errs::Error MakeSocketDir(std::string* dir, std::string* socket) {
  ORV_RETURN_IF_ERROR(agent_side::MakeSocketDir("agent-driver", dir, socket));
  // sun_path must also hold the terminating NUL, hence >= and not >. On Linux the array has 108
  // bytes, so a path of 107 characters passes and one of 108 is refused.
  if (socket->size() >= sizeof(sockaddr_un::sun_path)) {
    return errs::Errorf("socket path %q is too long", *socket);
  }
  return nullptr;
}

errs::Error Listen(const std::string& path, int* out) {
  ORV_ASSIGN_OR_RETURN(*out, agent_side::Listen(path, 4));
  return nullptr;
}

errs::Error AcceptPlugin(int listenFd, int stopFd, int pidfd, int* out) {
  errs::Error why;
  switch (agent_side::Accept(listenFd, agent_side::kNoDeadline, stopFd, pidfd, out, &why)) {
    case agent_side::Accepted::kConnection:
      return nullptr;
    case agent_side::Accepted::kStopped:
      return errs::Platform("stopped before the plugin connected");
    case agent_side::Accepted::kExited:
      return errs::Platform("the plugin exited before connecting");
    case agent_side::Accepted::kTimeout:  // there is no deadline
    case agent_side::Accepted::kFailed:
      break;
  }
  // A null error means connected, so the fallback keeps a failure without a reason from looking
  // like success.
  return why ? why : errs::Platform("");
}

bool ReadFrame(int fd, RawFrame* frame, LinkEnd* end) {
  int32_t length = 0;
  std::string why;
  switch (agent_side::ReadFrame(fd, kMaxBody, agent_side::kNoDeadline, frame, &length, &why)) {
    case agent_side::ReadEnd::kFrame:
      return true;
    case agent_side::ReadEnd::kClosed:
      *end = {"connection closed", true};
      return false;
    // A reset counts as orderly as well: on Linux, a peer that closes a Unix socket while data is
    // still unread in it causes a reset here instead of a plain end of stream.
    case agent_side::ReadEnd::kReset:
      *end = {"connection reset", true};
      return false;
    case agent_side::ReadEnd::kFailed:
    case agent_side::ReadEnd::kTimeout:
      *end = {"read failed: " + why, false};
      return false;
    case agent_side::ReadEnd::kInHeader:
      *end = {"connection closed in the middle of a frame header: " + why, false};
      return false;
    case agent_side::ReadEnd::kInBody:
      *end = {text::Format("connection closed in the middle of a frame body of %d bytes: %s",
                           length, why),
              false};
      return false;
    case agent_side::ReadEnd::kBadLength:
      // The stream cannot be followed past this; close it as an agent would.
      *end = {text::Format("frame type=%d length=%d: bad length, connection closed",
                           frame->typeHeader, length),
              false};
      // shutdown ends both directions but leaves fd open, so the caller still owns it and has to
      // close it.
      shutdown(fd, SHUT_RDWR);
      return false;
  }
  return false;
}

errs::Error SendWithin(int fd, std::string_view bytes, std::chrono::milliseconds limit,
                       bool* timedOut) {
  bool late = false;
  // The limit becomes one absolute deadline before the first write, so it covers the whole send
  // and does not start again after partial progress. *timedOut is only ever set to true, so the
  // caller has to initialise it.
  errs::Error err = agent_side::SendAll(fd, bytes, Clock::now() + limit, &late);
  if (!err) return nullptr;
  if (late) *timedOut = true;
  if (late) return errs::Errorf("timeout: the plugin read nothing for %d ms", limit.count());
  return errs::Wrap(err, "write failed");
}

}  // namespace agent_driver
