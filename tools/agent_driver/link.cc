#include "tools/agent_driver/link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sdk/text/format.h"

namespace agent_driver {
namespace {

namespace comms = sdk::comms;
namespace text = sdk::text;
using Clock = std::chrono::steady_clock;

// A frame body larger than this is not read: no plugin of ours sends one, and
// a corrupt length must not make the driver allocate gigabytes.
constexpr int32_t kMaxBody = 256 << 20;

std::string Errno(int e) { return std::strerror(e); }

uint32_t Uint32LE(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

errs::Error MakeSocketDir(std::string* dir, std::string* socket) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/agent-driver-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    return errs::Errorf("cannot make a temporary directory: %s", Errno(errno));
  }
  *dir = templ;
  *socket = templ + "/agent.sock";
  if (socket->size() >= sizeof(sockaddr_un::sun_path)) {
    return errs::Errorf("socket path %q is too long", *socket);
  }
  return nullptr;
}

errs::Error Listen(const std::string& path, int* out) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::Errorf("socket: %s", Errno(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) {
    int e = errno;
    close(fd);
    return errs::Errorf("cannot listen on %s: %s", path, Errno(e));
  }
  *out = fd;
  return nullptr;
}

errs::Error AcceptPlugin(int listenFd, int stopFd, int pidfd, int* out) {
  for (;;) {
    pollfd fds[3] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return errs::Platform("poll: " + Errno(errno));
    }
    if (fds[0].revents != 0) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        *out = fd;
        return nullptr;
      }
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        return errs::Platform("accept: " + Errno(errno));
      }
      continue;
    }
    if (fds[1].revents != 0) return errs::Platform("stopped before the plugin connected");
    if (fds[2].revents != 0) return errs::Platform("the plugin exited before connecting");
  }
}

bool ReadFrame(comms::Connection& conn, RawFrame* frame, LinkEnd* end) {
  // Whether the stream ends here, between two frames, and how: the kit's
  // reader only says that a read failed.
  char first;
  ssize_t n;
  do {
    n = recv(conn.fd(), &first, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    *end = {"connection closed", true};
    return false;
  }
  if (n < 0) {
    // A plugin that exits with requests still unread resets the link
    // instead of closing it; what it wrote before has all been read.
    *end = errno == ECONNRESET ? LinkEnd{"connection reset", true}
                               : LinkEnd{"read failed: " + Errno(errno), false};
    return false;
  }

  char header[8];
  if (auto err = comms::readData(conn, header)) {
    *end = {"connection closed in the middle of a frame header: " + err->Error(), false};
    return false;
  }
  const uint32_t type = Uint32LE(header);
  const auto length = static_cast<int32_t>(Uint32LE(header + 4));
  if (length < 0 || length > kMaxBody) {
    // The stream cannot be followed past this; close it as an agent would.
    *end = {text::Format("frame type=%d length=%d: bad length, connection closed", type, length),
            false};
    shutdown(conn.fd(), SHUT_RDWR);
    return false;
  }
  frame->typeHeader = type;
  frame->body.resize(static_cast<size_t>(length));
  if (auto err = comms::readData(conn, frame->body)) {
    *end = {text::Format("connection closed in the middle of a frame body of %d bytes: %s", length,
                         err->Error()),
            false};
    return false;
  }
  return true;
}

errs::Error SendWithin(int fd, std::string_view bytes, std::chrono::milliseconds limit,
                       bool* timedOut) {
  auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errs::Errorf("write failed: %s", Errno(errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      *timedOut = true;
      return errs::Errorf("timeout: the plugin read nothing for %d ms", limit.count());
    }
  }
  return nullptr;
}

}  // namespace agent_driver
