#include "tests/agent/fake_agent.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace agenttest {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::WaitReadable;

}  // namespace

Listener::Listener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return;
  ::memcpy(addr.sun_path, path.data(), path.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 8) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::Accept(milliseconds timeout) {
  if (fd_ < 0 || !WaitReadable(fd_, Clock::now() + timeout)) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Conn::ShutdownRead() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

bool Conn::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Conn::Send(std::string_view body) {
  return SendRaw(FrameBytes(1, static_cast<int32_t>(body.size()), body));
}

bool Conn::readFull(char* p, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!WaitReadable(fd_, deadline)) return false;
    const ssize_t got = ::read(fd_, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<Frame> Conn::Receive(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  unsigned char header[8];
  if (fd_ < 0 || !readFull(reinterpret_cast<char*>(header), 8, deadline)) return std::nullopt;
  Frame f;
  f.typeHeader = header[0] | header[1] << 8 | header[2] << 16 | uint32_t{header[3]} << 24;
  const uint32_t len = header[4] | header[5] << 8 | header[6] << 16 | uint32_t{header[7]} << 24;
  if (len > (64u << 20)) return std::nullopt;  // not a frame this plugin writes
  f.body.resize(len);
  if (!readFull(f.body.data(), len, deadline)) return std::nullopt;
  return f;
}

std::vector<Frame> Conn::ReceiveN(size_t n, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<Frame> frames;
  while (frames.size() < n) {
    auto f = Receive(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    if (!f) break;
    frames.push_back(std::move(*f));
  }
  return frames;
}

std::vector<std::string> Conn::Drain(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> bodies;
  while (auto f = Receive(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()))) {
    bodies.push_back(std::move(f->body));
  }
  return bodies;
}

bool Conn::AtEnd(milliseconds timeout) {
  if (fd_ < 0 || !WaitReadable(fd_, Clock::now() + timeout)) return false;
  char c;
  return ::read(fd_, &c, 1) == 0;
}

std::string FrameBytes(uint32_t typeHeader, int32_t length, std::string_view body) {
  std::string out;
  const auto len = static_cast<uint32_t>(length);
  for (uint32_t v : {typeHeader, len}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  out.append(body);
  return out;
}

std::string LogBody(int severity, std::string_view msg) {
  std::string escaped;
  for (char c : msg) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "{\"id\":0,\"type\":1,\"severity\":" + std::to_string(severity) + ",\"message\":\"" +
         escaped + "\"}";
}

std::string Rendered(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) out += (out.empty() ? "" : ": ") + m;
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

std::string Binary(const std::string& relative) {
  return std::string(ORV_BINARY_DIR) + "/" + relative;
}

Session::Session(const std::string& program, const std::vector<std::string>& extraArgs) {
  socketPath_ = dir_.path() + "/agent.sock";
  listener_ = std::make_unique<Listener>(socketPath_);
  std::vector<std::string> args{socketPath_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<Process>(program, args);
  conn_ = std::make_unique<Conn>(listener_->Accept(milliseconds(5000)));
}

}  // namespace agenttest
