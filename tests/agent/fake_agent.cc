/*
 * Plays the agent's end of the socket for the tests, turning the error results of agent_side into
 * plain booleans, -1 descriptors and empty optionals that a test can assert on. Session ties the
 * parts together: it listens, starts the plugin with the socket path as first argument and wraps
 * the accepted descriptor in a Conn. Reads go through Receive, which ReceiveN and Drain repeat
 * under one shared deadline, while Send frames a body and hands it to SendRaw.
 */
#include "tests/agent/fake_agent.h"

#include <sys/socket.h>
#include <unistd.h>

#include "tools/agent_side/link.h"

namespace agenttest {
namespace {

using Clock = std::chrono::steady_clock;

// No frame this plugin writes comes near it.
constexpr int32_t kMaxBody = 64 << 20;

}  // namespace

Listener::Listener(const std::string& path) {
  const sdk::errs::Result<int> fd = agent_side::Listen(path);
  fd_ = fd.ok() ? *fd : -1;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::Accept(milliseconds timeout) {
  if (fd_ < 0) return -1;
  int fd = -1;
  sdk::errs::Error why;
  agent_side::Accept(fd_, Clock::now() + timeout, -1, -1, &fd, &why);
  return fd;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless. The destructor calls it again, and by then the number may
  // belong to another descriptor.
  fd_ = -1;
}

void Conn::ShutdownRead() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

bool Conn::SendRaw(std::string_view bytes) {
  bool timedOut = false;
  return fd_ >= 0 && !agent_side::SendAll(fd_, bytes, agent_side::kNoDeadline, &timedOut);
}

bool Conn::Send(std::string_view body) {
  std::string frame;
  agent_side::AppendFrame(frame, body);
  return SendRaw(frame);
}

std::optional<Frame> Conn::Receive(milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  Frame f;
  int32_t length = 0;
  std::string why;
  if (agent_side::ReadFrame(fd_, kMaxBody, Clock::now() + timeout, &f, &length, &why) !=
      agent_side::ReadEnd::kFrame) {
    return std::nullopt;
  }
  return f;
}

std::vector<Frame> Conn::ReceiveN(size_t n, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<Frame> frames;
  while (frames.size() < n) {
    // Passes on only the time left: after 1200 of 5000 ms, the next frame gets 3800.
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
  if (fd_ < 0 || !agent_side::WaitReadable(fd_, Clock::now() + timeout)) return false;
  char c;
  // Zero bytes means end of stream. Otherwise a byte of the next frame is consumed, so do not call
  // Receive afterwards.
  return ::read(fd_, &c, 1) == 0;
}

std::string FrameBytes(uint32_t typeHeader, int32_t length, std::string_view body) {
  return agent_side::FrameBytes(typeHeader, length, body);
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
  // A stop already there is not doubled, and an empty chain becomes a single stop.
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

std::string Binary(const std::string& relative) {
  return std::string(ORV_BINARY_DIR) + "/" + relative;
}

Session::Session(const std::string& program, const std::vector<std::string>& extraArgs) {
  socketPath_ = dir_.path() + "/agent.sock";
  // Listening starts before the plugin does, so the socket exists when it tries to connect.
  listener_ = std::make_unique<Listener>(socketPath_);
  std::vector<std::string> args{socketPath_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<Process>(program, args);
  // If nothing connects within five seconds, Conn holds -1 and connected() is false.
  conn_ = std::make_unique<Conn>(listener_->Accept(milliseconds(5000)));
}

}  // namespace agenttest
