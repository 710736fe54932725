#include "src/client/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "sdk/text/errno_text.h"

namespace swarm::client {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from the socket at a time; an answer's head may take more, up
// to what the parser allows.
constexpr size_t kReadSize = 32u << 10;
constexpr size_t kMaxBuffer = 128u << 10;

// What poll() may wait to reach until: at least 1 ms, so that a wait never
// spins; the caller checks the clock after it.
int waitMs(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
}

// Waits for events on fd until until; false when the time is up.
bool waitFor(int fd, short events, Clock::time_point until) {
  while (true) {
    if (Clock::now() >= until) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, waitMs(until));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call says what is wrong
  }
}

Exchange failed(std::string reason, bool retry = false) {
  Exchange ex;
  ex.fault = Exchange::Fault::kFailed;
  ex.reason = std::move(reason);
  ex.retry = retry;
  return ex;
}

Exchange fault(Exchange::Fault f) {
  Exchange ex;
  ex.fault = f;
  return ex;
}

}  // namespace

struct Transport::Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() { ::close(fd); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const int fd;
  bool reused = false;
  std::string in;  // the read buffer, kept with the connection
};

Transport::Transport(std::string socketPath) : socketPath_(std::move(socketPath)) {}

Transport::~Transport() = default;

std::unique_ptr<Transport::Conn> Transport::takeIdle() {
  while (true) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) return nullptr;
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    // No request is out on it: anything waiting (bytes, or the Engine's end
    // of the connection) belongs to none, and would be read as this
    // request's answer.
    pollfd p{c->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) {
      c->reused = true;
      return c;
    }
  }
}

void Transport::keep(std::unique_ptr<Conn> c) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
}

bool Transport::dropIdle() {
  std::unique_ptr<Conn> c;
  std::lock_guard lock(mu_);
  if (idle_.empty()) return false;
  c = std::move(idle_.front());
  idle_.erase(idle_.begin());
  return true;
}

std::unique_ptr<Transport::Conn> Transport::connect(std::string* reason) {
  int fd;
  // Out of descriptors, an idle connection is worth less than this request.
  while ((fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0 &&
         (errno == EMFILE || errno == ENFILE) && dropIdle()) {
  }
  if (fd < 0) {
    *reason = "connect: " + sdk::text::ErrnoLowerText(errno);
    return nullptr;
  }
  auto c = std::make_unique<Conn>(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof addr.sun_path) {
    *reason = "connect: " + sdk::text::ErrnoLowerText(ENAMETOOLONG);
    return nullptr;
  }
  std::memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());
  // Non-blocking: an Engine whose queue of pending connections is full
  // refuses at once with EAGAIN, which names the reason.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    *reason = "connect: " + sdk::text::ErrnoLowerText(errno);
    return nullptr;
  }
  return c;
}

Exchange Transport::Get(std::string_view target, Clock::time_point until, bool fresh,
                        AnswerBudget& budget, const AnswerLimits& limits) {
  if (until - Clock::now() < std::chrono::milliseconds(1)) return fault(Exchange::Fault::kTimedOut);
  std::unique_ptr<Conn> c = fresh ? nullptr : takeIdle();
  if (!c) {
    std::string why;
    c = connect(&why);
    if (!c) return failed(std::move(why));
  }
  const bool reused = c->reused;

  std::string request = "GET ";
  request += target;
  request += " HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(c->fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!waitFor(c->fd, POLLOUT, until)) return fault(Exchange::Fault::kTimedOut);
    } else {
      // A kept connection the Engine closed while it lay idle.
      return failed("write: " + sdk::text::ErrnoLowerText(errno), reused);
    }
  }

  AnswerParser parser(budget, limits);
  std::string& in = c->in;
  if (in.size() < kReadSize) in.resize(kReadSize);
  size_t have = 0;       // unread bytes at the front of in
  bool anyByte = false;  // of the answer
  AnswerParser::State state = AnswerParser::State::kMore;
  bool ended = false;   // the Engine closed the connection
  bool filled = false;  // the last read took all the room there was: more may wait
  while (true) {
    if (have > 0) {
      size_t used = 0;
      state = parser.Feed(std::string_view(in.data(), have), &used);
      if (used > 0) {
        std::memmove(in.data(), in.data() + used, have - used);
        have -= used;
      }
      if (state != AnswerParser::State::kMore) break;
      // A head larger than the buffer: more room, up to the parser's bound.
      if (have == in.size()) {
        if (in.size() >= kMaxBuffer) return failed("malformed answer: the head is too large");
        in.resize(in.size() * 2);
      }
    }
    if (!waitFor(c->fd, POLLIN, until)) return fault(Exchange::Fault::kTimedOut);
    const ssize_t n = ::recv(c->fd, in.data() + have, in.size() - have, 0);
    if (n > 0) {
      filled = static_cast<size_t>(n) == in.size() - have;
      have += static_cast<size_t>(n);
      anyByte = true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      const int err = errno;
      return failed("read: " + sdk::text::ErrnoLowerText(err), reused && !anyByte);
    }
    ended = true;
    state = parser.End();
    if (state == AnswerParser::State::kDone) break;
    if (state == AnswerParser::State::kMore) {
      if (!parser.HasHead()) {
        return failed("read: connection closed without an answer", reused);
      }
      return failed("read: connection closed before the end of the body");
    }
    break;
  }

  switch (state) {
    case AnswerParser::State::kDone:
    case AnswerParser::State::kCut:
      break;
    case AnswerParser::State::kTooLarge:
      return fault(Exchange::Fault::kTooLarge);
    case AnswerParser::State::kOverBudget:
      return fault(Exchange::Fault::kOverBudget);
    case AnswerParser::State::kBadChunk:
      return failed("read: illegal or missing hexadecimal sequence in chunked-encoding");
    case AnswerParser::State::kNotHttp:
    case AnswerParser::State::kMalformed:
    case AnswerParser::State::kMore:
      // Over a kept connection, a broken start of an answer is the rest of
      // an earlier one.
      if (reused && !parser.HasHead()) return failed("malformed answer: not an answer", true);
      if (state == AnswerParser::State::kNotHttp)
        return failed("received HTTP/0.9 when not allowed");
      return failed("malformed answer: " + parser.Why());
  }

  // Bytes behind a whole answer: already read, or waiting when the last read
  // could not take them all. (Bytes that come later are found before the
  // connection's next request.)
  char c1;
  const bool beyond = state == AnswerParser::State::kDone && !ended &&
                      (have > 0 || (filled && ::recv(c->fd, &c1, 1, MSG_PEEK | MSG_DONTWAIT) > 0));
  // Over a kept connection they say that the answer may be an earlier
  // request's; over a new one the first answer is this request's own.
  if (beyond && reused) return failed("malformed answer: bytes beyond the answer", true);
  Exchange ex;
  ex.status = parser.Status();
  ex.cut = state == AnswerParser::State::kCut;
  ex.body = parser.Body().Take();
  if (state == AnswerParser::State::kDone && !ended && !beyond && parser.KeepAlive()) {
    keep(std::move(c));
  }
  return ex;
}

}  // namespace swarm::client
