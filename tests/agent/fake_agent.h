// A small stand-in for the agent, for tests that drive a plugin executable
// over a real Unix socket: it listens, starts the plugin as PROGRAM SOCKET
// [BOOL], moves raw frames, sends signals and collects the exit status and
// standard error. Every wait has a deadline; nothing sleeps and polls. The
// socket, frame and process work is the agent side's (tools/agent_side).
#ifndef TESTS_AGENT_FAKE_AGENT_H_
#define TESTS_AGENT_FAKE_AGENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/support.h"
#include "tools/agent_side/link.h"

namespace agenttest {

using std::chrono::milliseconds;

// Temporary directories and started plugins (their output captured, their
// waits bounded) come from the shared test support.
using test_support::Exit;
using test_support::Process;
using test_support::TempDir;

// The listening socket of the agent.
class Listener {
 public:
  explicit Listener(const std::string& path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The accepted connection's descriptor, or -1 after the deadline.
  int Accept(milliseconds timeout);

 private:
  int fd_ = -1;
};

// One frame as it came off the wire.
using Frame = agent_side::RawFrame;

// The agent's side of the connection.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends body as one frame with type header 1.
  bool Send(std::string_view body);
  // Sends bytes as they are.
  bool SendRaw(std::string_view bytes);
  // The next frame, or nothing on end of stream, error or timeout.
  std::optional<Frame> Receive(milliseconds timeout = milliseconds(5000));
  // The next frames; fewer when the stream ends or the timeout passes first.
  std::vector<Frame> ReceiveN(size_t n, milliseconds timeout = milliseconds(5000));
  // The bodies of all frames until the plugin closes its side (or the timeout).
  std::vector<std::string> Drain(milliseconds timeout = milliseconds(5000));
  // True when the plugin closed its side with no further frame before the timeout.
  bool AtEnd(milliseconds timeout = milliseconds(5000));
  void Close();
  // Stops reading: the plugin's next write fails while its reads still wait.
  void ShutdownRead();

 private:
  int fd_;
};

// Frame bytes: type header, length, body.
std::string FrameBytes(uint32_t typeHeader, int32_t length, std::string_view body);

// The body of a Log Request as the handler writes it; msg must need no escapes
// beyond \" and \\.
std::string LogBody(int severity, std::string_view msg);

// The rendered text of a chain of messages, outermost first: joined by ": ",
// first letter upper-cased, one final full stop (the texts here are ASCII).
std::string Rendered(const std::vector<std::string>& messages);

// Path of a built executable, e.g. Binary("tests/plugins/test-plugin").
std::string Binary(const std::string& relative);

// A temporary directory, a listener, the started plugin and the accepted
// connection: the common set-up of a served plugin.
class Session {
 public:
  explicit Session(const std::string& program, const std::vector<std::string>& extraArgs = {});
  // True when the plugin connected.
  bool connected() const { return conn_ && conn_->ok(); }
  Conn& agent() { return *conn_; }
  Process& plugin() { return *process_; }
  const std::string& socketPath() const { return socketPath_; }

 private:
  TempDir dir_;
  std::string socketPath_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Process> process_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace agenttest

#endif  // TESTS_AGENT_FAKE_AGENT_H_
