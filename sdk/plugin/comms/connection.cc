#include "sdk/plugin/comms/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "sdk/text/errno_text.h"
#include "sdk/text/format.h"

namespace sdk::comms {

namespace {

// The system's text for errno, lower case like other platform messages
// ("connection reset by peer", "broken pipe").
errs::Error errnoError(int err) { return errs::Platform(text::ErrnoLowerText(err)); }

uint32_t uint32LE(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

constexpr uint32_t kJsonDataType = 1;

// Bytes taken from the socket per read while a body comes in.
constexpr size_t kBodyChunk = 64 << 10;

// Reads a body of exactly length bytes into one buffer of that capacity. The
// buffer is reserved, not filled: its pages are committed only as the bytes
// land, so a header announcing up to 2 GiB costs nothing before the body
// arrives (a zero-filled buffer would commit all of it up front).
errs::Error readBody(Connection& conn, size_t length, std::string* body) {
  try {
    body->reserve(length);
  } catch (const std::bad_alloc&) {
    return errs::Wrap(errs::Errorf("cannot allocate %d bytes", length), "failed to read data body");
  }
  char chunk[kBodyChunk];
  while (body->size() < length) {
    const size_t want = std::min(length - body->size(), sizeof chunk);
    size_t got = 0;
    if (auto err = conn.ReadSome(std::span<char>(chunk, want), &got)) {
      return errs::Wrap(err, "failed to read data body");
    }
    body->append(chunk, got);
  }
  return nullptr;
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

errs::Error Connection::ReadSome(std::span<char> buf, size_t* got) {
  *got = 0;
  if (buf.empty()) return nullptr;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return nullptr;
    }
    if (n == 0) return errs::Platform("EOF");
    if (errno == EINTR) continue;
    return errnoError(errno);
  }
}

errs::Error Connection::WriteAll(std::string_view data) { return WriteAll({}, data); }

errs::Error Connection::WriteAll(std::string_view head, std::string_view data) {
  const std::string_view parts[] = {head, data};
  return WriteAll(parts);
}

errs::Error Connection::WriteAll(std::span<const std::string_view> parts) {
  // Two frames of two parts each need no allocation.
  iovec onStack[4];
  std::vector<iovec> onHeap;
  iovec* vec = onStack;
  if (parts.size() > std::size(onStack)) {
    onHeap.resize(parts.size());
    vec = onHeap.data();
  }
  size_t count = 0;
  for (std::string_view part : parts) {
    if (!part.empty()) vec[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  // The lock is held for the whole buffer so that a frame written by one task
  // is never split by another task's frame.
  std::unique_lock<std::mutex> lock(writeMu_, std::defer_lock);
  if (!lockWrites(lock)) return errs::Platform("i/o timeout");
  iovec* next = vec;
  while (count > 0) {
    ssize_t n = sendSome(next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ETIMEDOUT) return errs::Platform("i/o timeout");
      return errnoError(errno);
    }
    auto sent = static_cast<size_t>(n);
    while (count > 0 && sent >= next->iov_len) {
      sent -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + sent;
      next->iov_len -= sent;
    }
  }
  return nullptr;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point fromNanos(int64_t ns) {
  return SteadyClock::time_point(std::chrono::nanoseconds(ns));
}

}  // namespace

void Connection::AbandonWritesAfter(SteadyClock::time_point deadline) {
  // 0 means no deadline; a clock reading of 0 is a moment long past.
  const int64_t ns = std::chrono::nanoseconds(deadline.time_since_epoch()).count();
  abandonAt_.store(ns == 0 ? 1 : ns);
}

bool Connection::lockWrites(std::unique_lock<std::mutex>& lock) {
  const int64_t at = abandonAt_.load();
  if (at == 0) {
    lock.lock();
    return true;
  }
  // Only a process about to end waits with a deadline, so a poll costs
  // nothing that matters; a timed mutex would cost every write (and the
  // thread sanitizer cannot follow its timed lock).
  const auto deadline = fromNanos(at);
  for (;;) {
    if (lock.try_lock()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ssize_t Connection::sendSome(iovec* vec, size_t count) {
  msghdr msg{};
  msg.msg_iov = vec;
  msg.msg_iovlen = count;
  const int64_t at = abandonAt_.load();
  // MSG_NOSIGNAL: a peer that has gone away must give EPIPE, not SIGPIPE.
  if (at == 0) return ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
  for (;;) {
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(fromNanos(at) - SteadyClock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30))) < 0 &&
        errno != EINTR) {
      return -1;
    }
  }
}

bool Connection::StopWrites() {
  std::unique_lock<std::mutex> lock(writeMu_, std::defer_lock);
  if (!lockWrites(lock)) return false;
  stopped_ = std::move(lock);
  return true;
}

errs::Error readData(Connection& conn, std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    size_t got = 0;
    if (auto err = conn.ReadSome(buf.subspan(filled), &got)) return err;
    filled += got;
  }
  return nullptr;
}

errs::Result<Frame> Read(Connection& conn) {
  char header[4];
  if (auto err = readData(conn, header)) return errs::Wrap(err, "failed to read type header");
  if (uint32LE(header) != kJsonDataType) {
    // The rest of the frame stays unread: its layout is unknown.
    return errs::Errorf("only json data type (%d) is supported", kJsonDataType);
  }

  if (auto err = readData(conn, header)) return errs::Wrap(err, "failed to read data header");
  // The length is read as signed; a set top bit is a malformed frame, refused
  // before anything is allocated for it.
  const auto length = static_cast<int32_t>(uint32LE(header));
  if (length < 0) {
    return errs::Wrap(errs::Errorf("negative body length %d", length),
                      "failed to read data header");
  }

  std::string body;
  if (auto err = readBody(conn, static_cast<size_t>(length), &body)) return err;

  errs::Result<Common> decoded = Unmarshal<Common>(body);
  if (!decoded.ok()) return errs::Wrap(decoded.error(), "failed to unmarshal data body");
  return Frame{decoded->Id, decoded->Type, std::move(body)};
}

namespace {

// Frames of one or two bodies, headers and bodies in one gathering write: the
// same bytes as one assembled buffer, without copying a body of megabytes.
errs::Error writeFrames(Connection& conn, std::span<const std::string_view> bodies) {
  char headers[2][8];
  std::string_view parts[4];
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (bodies[i].size() > std::numeric_limits<uint32_t>::max()) {
      // The data header cannot hold the length; a cut length would desync
      // the stream for every later frame.
      return errs::Wrap(errs::Errorf("body of %d bytes is too long for a frame", bodies[i].size()),
                        "failed to write data header");
    }
    const uint32_t fields[2] = {kJsonDataType, static_cast<uint32_t>(bodies[i].size())};
    for (int b = 0; b < 8; ++b) {
      headers[i][b] = static_cast<char>((fields[b / 4] >> (8 * (b % 4))) & 0xff);
    }
    parts[2 * i] = std::string_view(headers[i], sizeof headers[i]);
    parts[2 * i + 1] = bodies[i];
  }
  if (auto err = conn.WriteAll(std::span(parts, 2 * bodies.size()))) {
    return errs::Wrap(err, "failed to write data body");
  }
  return nullptr;
}

}  // namespace

errs::Error WriteFrame(Connection& conn, std::string_view body) {
  const std::string_view bodies[] = {body};
  return writeFrames(conn, bodies);
}

errs::Error WriteFrames(Connection& conn, std::string_view first, std::string_view second) {
  const std::string_view bodies[] = {first, second};
  return writeFrames(conn, bodies);
}

}  // namespace sdk::comms
