/*
 * Carries frames over a Unix stream socket: a little-endian type header and body length of four
 * bytes each, then the body. MakeSocketDir supplies the path for Listen, Accept turns the
 * listening descriptor into a connection, and frames then pass over that connection. Waits go
 * through poll, with the time left worked out anew from an absolute deadline, so retries do not
 * lengthen it. ReadFrame takes its bytes from a descriptor, while TakeFrame cuts them from a
 * buffer the caller has filled. No state is kept between calls.
 */
#include "tools/agent_side/link.h"

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sdk/text/errno_text.h"

namespace agent_side {
namespace {

// Milliseconds for poll: -1 for no deadline.
int pollMs(Clock::time_point deadline) {
  // Without this case the largest time point would be clamped below to INT32_MAX milliseconds, an
  // end after about 24.8 days.
  if (deadline == kNoDeadline) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already past gives 0, so poll still looks once without waiting. Less than a
  // millisecond left also counts as 0.
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

uint32_t uint32LE(const char* p) {
  uint32_t v = 0;
  // Starts at the highest byte, p[3]: the bytes 01 02 00 00 give 0x0201, or 513. The unsigned cast
  // keeps a byte of 0x80 or more from being sign-extended over the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void putLE(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

enum class Fill { kFull, kEnded, kTimeout };

// Fills n bytes at p from fd; *why says how it ended otherwise.
Fill readFull(int fd, char* p, size_t n, Clock::time_point deadline, std::string* why) {
  // With n of 0, as for an empty body, this returns kFull without waiting.
  while (n > 0) {
    // Waits before each read, as a short read may leave the rest still to come and a blocking
    // descriptor would ignore the deadline.
    if (!WaitReadable(fd, deadline)) return Fill::kTimeout;
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) {
      *why = "EOF";
      return Fill::kEnded;
    }
    if (got < 0) {
      *why = sdk::text::ErrnoLowerText(errno);
      return Fill::kEnded;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Fill::kFull;
}

}  // namespace

bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, pollMs(deadline));
    // A hang-up or socket error counts as readable too; the caller's next read tells which it was.
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

sdk::errs::Error MakeSocketDir(std::string_view prefix, std::string* dir, std::string* socket) {
  const char* tmp = ::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/";
  templ += prefix;
  templ += "-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on templ holds the real directory name.
  if (::mkdtemp(templ.data()) == nullptr) {
    return sdk::errs::New("cannot make a temporary directory: " + sdk::text::ErrnoText(errno));
  }
  *dir = templ;
  *socket = templ + "/agent.sock";
  return nullptr;
}

sdk::errs::Result<int> Listen(const std::string& path, int backlog) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused as well, because one byte must stay for the terminating zero, which the
  // zeroed addr supplies.
  if (path.size() >= sizeof(addr.sun_path)) {
    return sdk::errs::New("cannot listen on " + path + ": " + sdk::text::ErrnoText(ENAMETOOLONG));
  }
  ::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sdk::errs::New("socket: " + sdk::text::ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, backlog) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return sdk::errs::New("cannot listen on " + path + ": " + sdk::text::ErrnoText(e));
  }
  return fd;
}

Accepted Accept(int listenFd, Clock::time_point deadline, int stopFd, int pidfd, int* out,
                sdk::errs::Error* why) {
  for (;;) {
    // poll skips an entry with a negative descriptor and leaves its revents at 0, which is how -1
    // leaves out stopFd or pidfd.
    pollfd fds[3] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int n = ::poll(fds, 3, pollMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      *why = sdk::errs::Platform("poll: " + sdk::text::ErrnoText(errno));
      return Accepted::kFailed;
    }
    if (n == 0) return Accepted::kTimeout;
    // Looked at first, so a connection already waiting is taken even if the plugin has exited or a
    // stop was asked for meanwhile.
    if (fds[0].revents != 0) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        *out = fd;
        return Accepted::kConnection;
      }
      // These three errors mean that this connection is gone or the call was interrupted, so the
      // loop waits for another within the same deadline.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        *why = sdk::errs::Platform("accept: " + sdk::text::ErrnoText(errno));
        return Accepted::kFailed;
      }
      continue;
    }
    if (fds[1].revents != 0) return Accepted::kStopped;
    if (fds[2].revents != 0) return Accepted::kExited;
  }
}

std::string FrameBytes(uint32_t typeHeader, int32_t length, std::string_view body) {
  std::string out;
  out.reserve(8 + body.size());
  putLE(out, typeHeader);
  // The length is the caller's and need not match body; -1 goes out as four ff bytes.
  putLE(out, static_cast<uint32_t>(length));
  out.append(body);
  return out;
}

void AppendFrame(std::string& out, std::string_view body) {
  putLE(out, 1);
  putLE(out, static_cast<uint32_t>(body.size()));
  out.append(body);
}

ReadEnd ReadFrame(int fd, int32_t maxBody, Clock::time_point deadline, RawFrame* frame,
                  int32_t* length, std::string* why) {
  // Whether the stream ends here, between two frames, and how: a plugin that
  // exits leaves it so.
  if (!WaitReadable(fd, deadline)) return ReadEnd::kTimeout;
  char first;
  ssize_t n;
  do {
    // Peeking leaves the byte queued, so readFull still gets all eight header bytes. It separates
    // an end between frames from one inside a header.
    n = ::recv(fd, &first, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return ReadEnd::kClosed;
  if (n < 0) {
    // A plugin that exits with requests still unread resets the link
    // instead of closing it; what it wrote before has all been read.
    if (errno == ECONNRESET) return ReadEnd::kReset;
    *why = sdk::text::ErrnoText(errno);
    return ReadEnd::kFailed;
  }

  char header[8];
  switch (readFull(fd, header, sizeof header, deadline, why)) {
    case Fill::kFull:
      break;
    case Fill::kEnded:
      return ReadEnd::kInHeader;
    case Fill::kTimeout:
      return ReadEnd::kTimeout;
  }
  frame->typeHeader = uint32LE(header);
  frame->body.clear();
  *length = static_cast<int32_t>(uint32LE(header + 4));
  // Checked before the resize, as a negative length turned into size_t would ask for an enormous
  // body.
  if (*length < 0 || *length > maxBody) return ReadEnd::kBadLength;
  frame->body.resize(static_cast<size_t>(*length));
  switch (readFull(fd, frame->body.data(), frame->body.size(), deadline, why)) {
    case Fill::kFull:
      return ReadEnd::kFrame;
    case Fill::kEnded:
      return ReadEnd::kInBody;
    case Fill::kTimeout:
      return ReadEnd::kTimeout;
  }
  return ReadEnd::kTimeout;
}

ReadEnd TakeFrame(const std::string& buf, size_t* at, int32_t maxBody, RawFrame* frame) {
  // Needs *at to be no greater than buf.size(), since the unsigned subtraction would wrap.
  if (buf.size() - *at < 8) return ReadEnd::kTimeout;
  const char* head = buf.data() + *at;
  const auto length = static_cast<int32_t>(uint32LE(head + 4));
  if (length < 0 || length > maxBody) return ReadEnd::kBadLength;
  // With length 5 and 12 bytes left, 12 - 8 = 4 is too few. frame and *at are still untouched, so
  // the caller can append bytes and call again.
  if (buf.size() - *at - 8 < static_cast<size_t>(length)) return ReadEnd::kTimeout;
  frame->typeHeader = uint32LE(head);
  frame->body.assign(head + 8, static_cast<size_t>(length));
  *at += 8 + static_cast<size_t>(length);
  return ReadEnd::kFrame;
}

sdk::errs::Error SendAll(int fd, std::string_view bytes, Clock::time_point deadline,
                         bool* timedOut) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT makes a full socket buffer return EAGAIN instead of blocking past the deadline;
    // the wait is then left to poll.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return sdk::errs::Platform(sdk::text::ErrnoText(errno));
    pollfd p{fd, POLLOUT, 0};
    const int ms = pollMs(deadline);
    // The deadline covers the whole of bytes, not each send. Any other poll result, an
    // interruption included, goes back to send, which reports a real error itself.
    if (ms == 0 || ::poll(&p, 1, ms) == 0) {
      *timedOut = true;
      return sdk::errs::Platform("timeout");
    }
  }
  return nullptr;
}

}  // namespace agent_side
