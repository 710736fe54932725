// Connecting to the agent's Unix socket.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "sdk/plugin/container/handler.h"
#include "sdk/text/errno_text.h"
#include "sdk/text/format.h"

namespace sdk::container {
namespace {

errs::Error errnoError(std::string_view op, int err) {
  return errs::Platform(text::Format("%s: %s", op, text::ErrnoText(err)));
}

class SteadyTimer : public ConnectTimer {
 public:
  explicit SteadyTimer(std::chrono::nanoseconds limit)
      : deadline_(std::chrono::steady_clock::now() + limit) {}
  bool Fired() override { return !stopped_ && std::chrono::steady_clock::now() >= deadline_; }
  void Pause() override {
    // Never past the limit: the last attempt should come as late as it may.
    const auto left = deadline_ - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kConnectPause));
  }
  void Stop() override { stopped_ = true; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  bool stopped_ = false;
};

// The send timeout as a timeval; never zero, which would mean no limit.
timeval sendTimeout(std::chrono::nanoseconds limit) {
  const auto us =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// One attempt. A listener whose backlog is full makes connect wait for room;
// the socket's send timeout keeps that wait to the limit. (A non-blocking
// connect would fail at once with EAGAIN and leave no connection in progress.)
errs::Error dialUnix(const std::string& path, std::chrono::nanoseconds limit,
                     std::unique_ptr<comms::Connection>* conn) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() > sizeof(addr.sun_path)) {
    return errs::Platform(text::Format("dial unix %s: path too long", path));
  }
  ::memcpy(addr.sun_path, path.data(), path.size());
  // The length names the path's end, so that a path that fills sun_path
  // (with no room for a NUL) works as well, as the system allows.
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("socket", errno);
  const std::string op = text::Format("dial unix %s", path);
  const timeval limited = sendTimeout(limit);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limited, sizeof(limited)) != 0) {
    const int err = errno;
    ::close(fd);
    return errnoError("setsockopt", err);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EINPROGRESS) return errs::Platform(op + ": i/o timeout");
    return errnoError(op, err);
  }
  // Frames to the agent may wait as long as the agent takes to read them.
  const timeval unlimited{};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &unlimited, sizeof(unlimited)) != 0) {
    const int err = errno;
    ::close(fd);
    return errnoError("setsockopt", err);
  }
  *conn = std::make_unique<comms::Connection>(fd);
  return nullptr;
}

}  // namespace

Connector SystemConnector() {
  return Connector{
      [](std::chrono::nanoseconds limit) -> std::unique_ptr<ConnectTimer> {
        return std::make_unique<SteadyTimer>(limit);
      },
      dialUnix,
  };
}

errs::Result<std::unique_ptr<comms::Connection>> getConnection(const std::string& path,
                                                               std::chrono::nanoseconds limit,
                                                               const Connector& connector) {
  if (path.size() > kMaxSocketPath) {
    return errs::Errorf(
        "socket path %q is %d bytes long, longer than the %d bytes a Unix socket address holds",
        path, path.size(), kMaxSocketPath);
  }
  auto timer = connector.startTimer(limit);
  for (bool first = true;; first = false) {
    // Back to back, the attempts kept a processor busy for the whole limit.
    if (!first) timer->Pause();
    if (timer->Fired()) break;
    std::unique_ptr<comms::Connection> conn;
    // The attempt's own error says nothing the timeout does not: the agent's
    // socket is simply not there yet.
    if (!connector.dial(path, limit, &conn)) {
      timer->Stop();
      return conn;
    }
  }
  timer->Stop();
  const double seconds = std::chrono::duration<double>(limit).count();
  return errs::Wrapf(errs::New("timeout occurred"),
                     "timeout occurred after %.2f seconds while trying to create a connection",
                     seconds);
}

errs::Error ignoreSIGPIPE() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return errnoError("sigaction", errno);
  return nullptr;
}

errs::Error startSignalTask() {
  // Whatever thread a delivery lands on, it must do nothing there: a thread
  // that was started before this point may not block the signals.
  struct sigaction nothing {};
  nothing.sa_handler = [](int) {};
  sigemptyset(&nothing.sa_mask);
  nothing.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &nothing, nullptr) != 0 || ::sigaction(SIGTERM, &nothing, nullptr) != 0) {
    return errnoError("sigaction", errno);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return errnoError("pthread_sigmask", rc);
  }
  pthread_t thread;
  auto run = [](void*) -> void* { ignoreSIGINTandSIGTERM(); };
  if (int rc = pthread_create(&thread, nullptr, run, nullptr); rc != 0) {
    return errnoError("cannot start signal task", rc);
  }
  pthread_detach(thread);
  return nullptr;
}

void ignoreSIGINTandSIGTERM() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
  }
}

void tuneAllocator() {
  // By default the allocator makes up to eight arenas per processor as
  // threads contend, and the unused top of an arena other than the first is
  // never trimmed; it also raises the size from which blocks get mappings of
  // their own each time such a block is freed, so the megabytes of a large
  // answer end up in an arena's top. After a burst of exports, or one answer
  // of 10,000 services, tens of megabytes so stayed with the process. A few
  // arenas and fixed sizes keep what stays small; exports spend their time
  // waiting for the Engine, so a few arenas serve them as fast.
  mallopt(M_ARENA_MAX, kAllocatorArenas);
  mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  mallopt(M_TRIM_THRESHOLD, kOwnMappingFrom);
}

void releaseFreedMemory() {
  // Each export thread allocates from a malloc arena of its own, and the
  // allocator keeps what is freed there for later; once no export runs,
  // nothing will ask for it soon.
  malloc_trim(0);
}

}  // namespace sdk::container
