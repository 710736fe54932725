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

// A body of length bytes goes into one buffer of that capacity, reserved, not
// filled: its pages are committed only as the bytes land, so a header
// announcing up to 2 GiB costs nothing before the body arrives (a zero-filled
// buffer would commit all of it up front).
errs::Error reserveBody(size_t length, std::string* body) {
  try {
    body->reserve(length);
  } catch (const std::bad_alloc&) {
    return errs::Wrap(errs::Errorf("cannot allocate %d bytes", length), "failed to read data body");
  }
  return nullptr;
}

// Reads a body of exactly length bytes.
errs::Error readBody(Connection& conn, size_t length, std::string* body) {
  if (auto err = reserveBody(length, body)) return err;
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
  std::lock_guard<std::mutex> lock(writeMu_);
  iovec* next = vec;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL: a peer that has gone away must give EPIPE, not SIGPIPE.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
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

errs::Error Connection::SendSome(std::span<const std::string_view> parts, size_t skip, bool wait,
                                 size_t* sent) {
  *sent = 0;
  iovec vec[kMaxParts];
  size_t count = 0;
  for (std::string_view part : parts) {
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    part.remove_prefix(skip);
    skip = 0;
    if (count == kMaxParts) break;
    vec[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  if (count == 0) return nullptr;
  msghdr msg{};
  msg.msg_iov = vec;
  msg.msg_iovlen = count;
  // Never a blocking send: on a stream socket one returns only once all of
  // it is taken, and an agent that reads a little at a time would look like
  // one that reads nothing until then.
  for (;;) {
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *sent = static_cast<size_t>(n);
      return nullptr;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoError(errno);
    if (!wait) return nullptr;
    // A peer that has gone wakes this too; the next send gives its error.
    pollfd room{fd_, POLLOUT, 0};
    if (::poll(&room, 1, -1) < 0 && errno != EINTR) return errnoError(errno);
  }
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

namespace {

// The frame from a source of its bytes: source.fill(span) fills the span,
// source.body(length, &body) appends the body's bytes.
template <typename Source>
errs::Result<Frame> readFrame(Source& source) {
  char header[4];
  if (auto err = source.fill(header)) return errs::Wrap(err, "failed to read type header");
  if (uint32LE(header) != kJsonDataType) {
    // The rest of the frame stays unread: its layout is unknown.
    return errs::Errorf("only json data type (%d) is supported", kJsonDataType);
  }

  if (auto err = source.fill(header)) return errs::Wrap(err, "failed to read data header");
  // The length is read as signed; a set top bit is a malformed frame, refused
  // before anything is allocated for it.
  const auto length = static_cast<int32_t>(uint32LE(header));
  if (length < 0) {
    return errs::Wrap(errs::Errorf("negative body length %d", length),
                      "failed to read data header");
  }

  std::string body;
  if (auto err = source.body(static_cast<size_t>(length), &body)) return err;

  // Most frames are Export Requests: decoded as one, a body needs no second
  // decoding for the export. Any other body, or one that is not a valid
  // Export Request, is taken for its common members alone, and its request
  // decodes it again as before (with the same errors).
  errs::Result<ExportRequest> asExport = Unmarshal<ExportRequest>(body);
  if (asExport.ok()) {
    Frame frame{asExport->Id, asExport->Type, std::move(body), std::nullopt};
    if (frame.type == kExportRequestType) frame.exportRequest = std::move(asExport).value();
    return frame;
  }
  errs::Result<Common> decoded = Unmarshal<Common>(body);
  if (!decoded.ok()) return errs::Wrap(decoded.error(), "failed to unmarshal data body");
  return Frame{decoded->Id, decoded->Type, std::move(body), std::nullopt};
}

}  // namespace

errs::Result<Frame> Read(Connection& conn) {
  struct Exact {
    Connection& conn;
    errs::Error fill(std::span<char> out) { return readData(conn, out); }
    errs::Error body(size_t length, std::string* body) { return readBody(conn, length, body); }
  } source{conn};
  return readFrame(source);
}

FrameReader::FrameReader(Connection& conn)
    : conn_(conn), buf_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

errs::Result<Frame> FrameReader::Read() {
  struct Buffered {
    FrameReader& reader;
    errs::Error fill(std::span<char> out) { return reader.fill(out); }
    errs::Error body(size_t length, std::string* body) {
      if (auto err = reserveBody(length, body)) return err;
      if (auto err = reader.appendBody(length, body)) {
        return errs::Wrap(err, "failed to read data body");
      }
      return nullptr;
    }
  } source{*this};
  return readFrame(source);
}

errs::Error FrameReader::refill() {
  size_t got = 0;
  if (auto err = conn_.ReadSome(std::span<char>(buf_.get(), kBufferSize), &got)) return err;
  begin_ = 0;
  end_ = got;
  return nullptr;
}

errs::Error FrameReader::fill(std::span<char> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    if (begin_ == end_) {
      if (auto err = refill()) return err;
    }
    const size_t n = std::min(out.size() - filled, end_ - begin_);
    std::copy_n(buf_.get() + begin_, n, out.data() + filled);
    begin_ += n;
    filled += n;
  }
  return nullptr;
}

errs::Error FrameReader::appendBody(size_t length, std::string* body) {
  while (body->size() < length) {
    if (begin_ == end_) {
      if (auto err = refill()) return err;
    }
    const size_t n = std::min(length - body->size(), end_ - begin_);
    body->append(buf_.get() + begin_, n);
    begin_ += n;
  }
  return nullptr;
}

errs::Error FinishFrame(std::string& frame) {
  const size_t length = frame.size() - kFrameHeaderSize;
  if (length > std::numeric_limits<uint32_t>::max()) {
    return errs::Wrap(errs::Errorf("body of %d bytes is too long for a frame", length),
                      "failed to write data header");
  }
  const uint32_t fields[2] = {kJsonDataType, static_cast<uint32_t>(length)};
  for (size_t b = 0; b < kFrameHeaderSize; ++b) {
    frame[b] = static_cast<char>((fields[b / 4] >> (8 * (b % 4))) & 0xff);
  }
  return nullptr;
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
