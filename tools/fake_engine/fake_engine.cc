/*
 * Runs an HTTP/1.1 server on a Unix socket, with one accept thread and a detached thread per
 * connection. A connection thread reads a request, records it, has Answers work out the normal
 * answer, takes the first matching fault and lets respond write the bytes as that fault bends
 * them. PaddedBody yields a body with spaces put in piece by piece, and Sender joins small pieces
 * into large writes. The threads share the faults, the request record and the open sockets under
 * mu_. Stopping needs its order: raise stopping_, join the accept thread, shut the sockets, then
 * wait for active_ to reach zero.
 */
#include "tools/fake_engine/fake_engine.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "sdk/text/errno_text.h"

namespace fake_engine {
namespace {

using sdk::errs::Error;

// Reads errno, so it must come before any call that may change it; Start builds the error first
// and closes the socket after.
Error systemError(std::string_view what) {
  return sdk::errs::Platform(std::string(what) + ": " + sdk::text::ErrnoText(errno));
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has left
// into a false result instead of a SIGPIPE, which by default ends the process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A body with spaces put in: the bytes of [from, to) are appended in pieces.
// It is never made whole, since a padded one may be gigabytes.
class PaddedBody {
 public:
  // The spaces go after an opening [ or {, where JSON allows them, and at the end of any other
  // text. A size no larger than the body adds none. Only a view is kept, so the text must outlive
  // the object.
  PaddedBody(std::string_view body, uint64_t size)
      : body_(body),
        pad_(size > body.size() ? size - body.size() : 0),
        at_(!body.empty() && (body[0] == '[' || body[0] == '{') ? 1 : body.size()) {}

  uint64_t size() const { return body_.size() + pad_; }

  // Offsets count in the padded body; past the spaces they are shifted back by pad_. With "[]"
  // padded to 40, Append(0, 40) yields "[", 38 spaces and, from offset 39, the byte at 39 - 38 =
  // 1, "]".
  template <typename Sink>
  void Append(uint64_t from, uint64_t to, Sink&& sink) const {
    if (from < at_) {
      sink(body_.substr(from, std::min<uint64_t>(to, at_) - from));
      from = std::min<uint64_t>(to, at_);
    }
    while (from < to && from < at_ + pad_) {
      uint64_t n = std::min<uint64_t>({to, at_ + pad_}) - from;
      n = std::min<uint64_t>(n, spaces().size());
      sink(spaces().substr(0, n));
      from += n;
    }
    if (from < to) sink(body_.substr(from - pad_, to - from));
  }

  static std::string_view spaces() {
    static const std::string kSpaces(64 * 1024, ' ');
    return kSpaces;
  }

 private:
  std::string_view body_;
  uint64_t pad_;
  size_t at_;
};

// Collects output and sends it in large writes: a padded body in pieces of
// kChunkAbove would otherwise be a system call per 2 KiB. Large pieces (the
// service list framed once) go out as they are, without a copy.
class Sender {
 public:
  explicit Sender(int fd) : fd_(fd) {}
  // Everything added until the next Flush goes out in one write.
  void Gather() { gather_ = true; }
  void Add(std::string_view data) {
    if (!ok_) return;
    if (gather_) {
      buf_ += data;
      return;
    }
    // What is already buffered must go first, or the large piece would overtake it.
    if (data.size() >= kDirect) {
      if (Flush()) ok_ = sendAll(fd_, data);
      return;
    }
    buf_ += data;
    if (buf_.size() >= kFlushAt) Flush();
  }
  // A failed send is final: ok_ stays false, and later pieces are dropped. Flush also ends
  // gathering.
  bool Flush() {
    if (ok_ && !buf_.empty()) ok_ = sendAll(fd_, buf_);
    buf_.clear();
    gather_ = false;
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  static constexpr size_t kDirect = 64 * 1024;
  static constexpr size_t kFlushAt = 256 * 1024;

  int fd_;
  bool ok_ = true;
  bool gather_ = false;
  std::string buf_;
};

}  // namespace

// answers_ keeps a reference to state_, so state_ must stay declared before it. faults_ is a copy
// that may change and count down while state_ stays const.
Engine::Engine(State state) : state_(std::move(state)), answers_(state_), faults_(state_.faults) {}

// Connection threads write to log_ in record, so it is closed only once Stop has waited for them.
Engine::~Engine() {
  Stop();
  if (log_) fclose(log_);
}

Error Engine::Start(const std::string& socketPath) {
  sockaddr_un addr{};
  // The array must also hold the closing NUL, so a path exactly as long as sun_path is refused.
  if (socketPath.size() >= sizeof(addr.sun_path)) {
    return sdk::errs::Platform("socket path too long: " + socketPath);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("socket");
  ::unlink(socketPath.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto err = systemError("bind " + socketPath);
    ::close(fd);
    return err;
  }
  // The Engine (a Go server) listens with the kernel's limit
  // (net.core.somaxconn, to which a larger backlog is cut), so a burst of
  // connections queues instead of being refused.
  if (::listen(fd, 65535) != 0) {
    auto err = systemError("listen " + socketPath);
    ::close(fd);
    return err;
  }
  listenFd_ = fd;
  socketPath_ = socketPath;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return nullptr;
}

void Engine::Stop() {
  if (stopping_.exchange(true)) return;
  // On Linux this wakes the blocked accept4 with an error, which ends acceptLoop. The descriptor
  // is closed only after the join, so the thread can't accept on a reused number.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  std::unique_lock lock(mu_);
  // The shutdown wakes threads blocked in recv or send, and the notify wakes those in pause; each
  // then closes its own socket. They are detached, so waiting for active_ takes the place of a
  // join.
  for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  cv_.notify_all();
  cv_.wait(lock, [this] { return active_ == 0; });
}

Error Engine::SetLogFile(const std::string& path) {
  // Opened before the old log is closed, so a failure leaves logging as it was.
  FILE* f = fopen(path.c_str(), "a");
  if (!f) return systemError("open " + path);
  std::lock_guard lock(mu_);
  if (log_) fclose(log_);
  log_ = f;
  return nullptr;
}

void Engine::KeepRequests(bool keep) {
  std::lock_guard lock(mu_);
  keepRequests_ = keep;
}

void Engine::AddFault(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void Engine::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<Request> Engine::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Counts from the Engine's start, not from this call, and also while KeepRequests is off. False
// means the count was still short at the deadline.
bool Engine::WaitForRequests(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return requestCount_ >= n; });
}

void Engine::record(int connection, std::string_view method, std::string_view target) {
  std::lock_guard lock(mu_);
  ++requestCount_;
  if (keepRequests_) {
    requests_.push_back({connection, std::string(method), std::string(target)});
  }
  if (log_) {
    fprintf(log_, "%d %.*s %.*s\n", connection, static_cast<int>(method.size()), method.data(),
            static_cast<int>(target.size()), target.data());
    fflush(log_);
  }
  cv_.notify_all();
}

// Waits on cv_ instead of sleeping, so Stop can cut a long delay short. record notifies the same
// cv_; the predicate then sends the wait back for the rest of its time.
bool Engine::pause(int ms) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void Engine::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Registered before the thread exists; if the new thread did this itself, Stop could find
    // active_ at zero while a connection was about to start.
    openFds_.push_back(fd);
    ++active_;
    int connection = ++connections_;
    std::thread([this, fd, connection] { serveConnection(fd, connection); }).detach();
  }
}

// The first match in order of adding wins, so an earlier fault hides a later one on the same
// requests until it is spent. times counts down to 0, which means spent; a negative value never
// runs out. The path is compared whole, version prefix included. The result is a copy, usable
// without the lock.
std::optional<Fault> Engine::takeFault(std::string_view path,
                                       const std::vector<std::string>& services) {
  std::lock_guard lock(mu_);
  for (auto& f : faults_) {
    if (f.times == 0 || (!f.path.empty() && f.path != path)) continue;
    if (!f.service.empty() &&
        std::find(services.begin(), services.end(), f.service) == services.end()) {
      continue;
    }
    if (f.times > 0) --f.times;
    return f;
  }
  return std::nullopt;
}

void Engine::serveConnection(int fd, int connection) {
  std::string in;
  char buf[16384];
  bool open = true;
  while (open && !stopping_) {
    size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      continue;
    }
    std::string_view head(in.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) break;
    // Copied, since the buffer they point into changes before they are used. In "GET /info
    // HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 bytes from 4.
    std::string method(line.substr(0, sp1));
    std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view protocol = line.substr(sp2 + 1);
    bool keepAlive = protocol == "HTTP/1.1";
    size_t contentLength = 0;
    std::string_view headers =
        lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!headers.empty()) {
      size_t e = headers.find("\r\n");
      std::string_view h = headers.substr(0, e);
      headers = e == std::string_view::npos ? std::string_view() : headers.substr(e + 2);
      size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(h.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") {
        std::from_chars(value.data(), value.data() + value.size(), contentLength);
      } else if (name == "connection") {
        std::string v(value);
        std::transform(v.begin(), v.end(), v.begin(), ::tolower);
        if (v == "close") keepAlive = false;
        if (v == "keep-alive") keepAlive = true;
      }
    }
    // A request body is read and dropped; no route takes one.
    while (in.size() < headEnd + 4 + contentLength) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    if (!open) break;
    in.erase(0, headEnd + 4 + contentLength);
    // Recorded before any fault applies, so WaitForRequests also sees requests that are then
    // delayed, hung or closed.
    record(connection, method, target);

    Answer answer;
    if (method == "GET") {
      // Comes before takeFault, which matches a fault's service against the filter left in
      // answer.services.
      answers_.Route(target, &answer);
    } else {
      answer.Fail(404, MessageBody("page not found"));
    }
    std::string path = target.substr(0, target.find('?'));
    auto fault = takeFault(path, answer.services);
    if (fault && fault->delayMs > 0 && !pause(fault->delayMs)) break;
    if (!respond(fd, answer, fault, keepAlive)) break;
  }
  // Closing and forgetting the socket share one lock, or Stop could shut a descriptor number that
  // had been reused. The notify lets Stop see active_ drop.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
  --active_;
  cv_.notify_all();
}

bool Engine::respond(int fd, const Answer& answer, const std::optional<Fault>& fault,
                     bool keepAlive) {
  int status = answer.status;
  std::string_view full = answer.shared ? *answer.shared : answer.body;
  const std::string* prechunked = answer.prechunked;
  Fault::Encoding encoding = Fault::Encoding::kAuto;
  Fault::Action action = Fault::Action::kAnswer;
  uint64_t size = 0;
  // Here the fault's body and size shape the early answer, so the request's own answer must follow
  // unbent.
  const bool stale = fault && fault->action == Fault::Action::kStaleFirst;
  if (fault && !stale) {
    if (fault->status) status = *fault->status;
    if (fault->body) {
      full = *fault->body;
      prechunked = nullptr;
    }
    encoding = fault->encoding;
    action = fault->action;
    size = fault->size;
  }
  char buf[4096];
  auto untilClientLeaves = [&] {
    // Ends when the client gives up, or when Stop shuts the socket.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  };
  if (action == Fault::Action::kClose) return false;
  if (action == Fault::Action::kHang) {
    untilClientLeaves();
    return false;
  }
  const PaddedBody body(full, size);
  const bool endless = action == Fault::Action::kEndlessBody;
  const bool shortLength = action == Fault::Action::kShortLength;
  const bool stall = action == Fault::Action::kHangMidBody;
  const bool truncate = action == Fault::Action::kCloseMidBody || stall;
  // The choice rests on the padded length, even when only half is sent: with kAuto, 2048 bytes go
  // out sized and 2049 chunked. A short length is never chunked, as it needs a length to announce.
  const bool chunked =
      endless ||
      (!shortLength && (encoding == Fault::Encoding::kChunked ||
                        (encoding == Fault::Encoding::kAuto && body.size() > kChunkAbove)));

  char date[64];
  time_t now = time(nullptr);
  tm t;
  gmtime_r(&now, &t);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &t);
  std::string head;
  head += "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  head += "Api-Version: " + state_.apiVersion + "\r\n";
  head += "Content-Type: " + answer.contentType + "\r\n";
  head += "Docker-Experimental: false\r\nOstype: linux\r\n";
  head += "Server: Docker/" + state_.engineVersion + " (linux)\r\n";
  head += std::string("Date: ") + date + "\r\n";
  if (!keepAlive) head += "Connection: close\r\n";

  Sender out(fd);
  if (stale) {
    // An earlier request's answer, come late: the client reads it first.
    const std::string oldBody = fault->body.value_or("[]");
    const PaddedBody old(oldBody, fault->size);
    // Both answers must leave in one write, so that the real one is already behind the stale one
    // when the client reads.
    out.Gather();
    out.Add("HTTP/1.1 200 OK\r\nApi-Version: " + state_.apiVersion +
            "\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(old.size()) + "\r\n\r\n");
    old.Append(0, old.size(), [&](std::string_view piece) { out.Add(piece); });
  }
  if (endless) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    out.Add(head);
    out.Add("1\r\n[\r\n");
    std::string chunk;
    // One frame of 64 KiB of spaces is sent again and again behind the opening [. The loop ends
    // when a send fails, because the client left or Stop shut the socket, or when stopping_ is
    // seen.
    AppendChunk(chunk, PaddedBody::spaces());
    while (!stopping_ && out.Flush()) out.Add(chunk);
    return false;
  }
  // What is sent before the connection ends, stalls or pauses.
  const uint64_t sent = truncate || shortLength ? body.size() / 2 : body.size();
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    out.Add(head);
    // The ready-made chunks hold the whole body and the last chunk, so they serve only when
    // nothing is cut or padded.
    if (!truncate && size == 0 && prechunked) {
      out.Add(*prechunked);
    } else {
      // A body of 5000 bytes goes out as chunks of 2048, 2048 and 904, with the sizes written as
      // 800, 800 and 388.
      for (uint64_t i = 0; i < sent; i += kChunkAbove) {
        uint64_t end = std::min<uint64_t>(sent, i + kChunkAbove);
        char hex[20];
        auto [p, ec] = std::to_chars(hex, hex + sizeof hex, end - i, 16);
        out.Add(std::string_view(hex, p - hex));
        out.Add("\r\n");
        body.Append(i, end, [&](std::string_view piece) { out.Add(piece); });
        out.Add("\r\n");
      }
      // Without this last chunk the client can tell that the body was cut.
      if (!truncate) out.Add("0\r\n\r\n");
    }
  } else {
    // A cut-off body must still announce more than it sends; a short one
    // announces no more than the first part.
    uint64_t announced = truncate ? std::max<uint64_t>(body.size(), 2) : sent;
    // For 118 bytes, a cut-off body announces 118 and sends 59, while a short one announces 59.
    // The minimum of 2 covers an empty body, which has nothing to cut: it announces 2 and sends
    // none.
    head += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
    out.Add(head);
    body.Append(0, sent, [&](std::string_view piece) { out.Add(piece); });
  }
  if (!out.Flush()) return false;
  if (shortLength) {
    if (!pause(fault->gapMs)) return false;
    body.Append(sent, body.size(), [&](std::string_view piece) { out.Add(piece); });
    if (!out.Flush()) return false;
  }
  if (stall) untilClientLeaves();
  // After a cut the connection must close, since the client is still owed bytes. After a short
  // length it may live on, with the stray bytes in it.
  return !truncate && keepAlive;
}

}  // namespace fake_engine
