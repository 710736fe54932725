/*
 * One thread accepts clients and opens a separate engine connection for each, then two threads per
 * pair copy bytes, one in each direction. Only the client-to-engine copy looks for head ends.
 * Teardown depends on its order: the event descriptor ends the accept loop first, so that no new
 * pair can appear, then the sockets are shut down to wake blocked reads, and descriptors are
 * closed only after their threads have been joined.
 */
#include "bench/proxy.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "bench/agent_link.h"
#include "sdk/text/errno_text.h"
#include "tools/agent_side/link.h"

namespace bench {
namespace {

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave one byte of sun_path for the terminating zero, which the zeroed addr
  // already holds.
  if (path.size() >= sizeof addr.sun_path) return -1;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace

CountingProxy::CountingProxy(const std::string& listenPath, std::string enginePath)
    : enginePath_(std::move(enginePath)) {
  sdk::errs::Result<int> listening = agent_side::Listen(listenPath, 64);
  if (!listening.ok()) Die(listening.error()->rawError());
  listenFd_ = *listening;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread(&CountingProxy::acceptLoop, this);
}

CountingProxy::~CountingProxy() {
  const uint64_t one = 1;
  if (::write(stopFd_, &one, sizeof one) < 0) Die("cannot stop the proxy");
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutdown makes a blocked read return but keeps the descriptor number taken, so a pipe still
    // running cannot touch an unrelated file that reused it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : pipes_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
  ::close(stopFd_);
}

void CountingProxy::acceptLoop() {
  for (;;) {
    int client = -1;
    sdk::errs::Error why;
    auto got = agent_side::Accept(listenFd_, agent_side::kNoDeadline, stopFd_, -1, &client, &why);
    if (got == agent_side::Accepted::kStopped) return;
    if (got != agent_side::Accepted::kConnection) Die("proxy: " + (why ? why->Error() : ""));
    const int engine = connectTo(enginePath_);
    if (engine < 0) {
      Die("proxy: cannot connect to " + enginePath_ + ": " + sdk::text::ErrnoText(errno));
    }
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(client);
    fds_.push_back(engine);
    pipes_.emplace_back(&CountingProxy::pipe, this, client, engine, true);
    pipes_.emplace_back(&CountingProxy::pipe, this, engine, client, false);
  }
}

void CountingProxy::pipe(int from, int to, bool toEngine) {
  char buf[65536];
  // The last bytes of the previous read: a head's end may straddle two.
  std::string tail;
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (toEngine) {
      std::string seen = tail;
      seen.append(buf, static_cast<size_t>(n));
      for (size_t at = seen.find("\r\n\r\n"); at != std::string::npos;
           at = seen.find("\r\n\r\n", at + 4)) {
        ++requests_;
      }
      // Three bytes are one fewer than the marker, so a counted marker cannot sit whole in tail
      // and count again. A read ending in "\r\n\r" followed by one starting with "\n" gives one
      // count, on the second read.
      tail = seen.substr(seen.size() > 3 ? seen.size() - 3 : 0);
    }
    bool late = false;
    if (agent_side::SendAll(to, std::string_view(buf, static_cast<size_t>(n)),
                            agent_side::kNoDeadline, &late)) {
      break;
    }
  }
  // The other direction sees the end too.
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

}  // namespace bench
