// A stand-in for the Docker Engine's HTTP API on a Unix socket.
//
// Serves GET /version, /info, /services, /tasks and /nodes (with or without a
// version prefix such as /v1.41/) from a swarm state: the Engine's own
// service, task and node objects, the /info and /version answers and a list of
// injectable faults. Requests are
// HTTP/1.1 with keep-alive; every connection gets a thread of its own.
// Requests are recorded (connection number, method, target) so that tests can
// assert what a client asked for and over how many connections.
//
// The API versions served are those between the "MinAPIVersion" and the
// "ApiVersion" of the /version answer; others are refused with status 400 and
// the Engine's own message, so a newer Engine is played by its /version answer.
//
// Three rooms: state.h (the state, its reader and the faults), answers.h (what
// the Engine answers, from the state alone) and this file, the HTTP/1.1 server
// that reads requests, applies the faults and writes the answers.
//
// Thread-safety: all public members may be called from any thread while the
// engine serves.
//
// Example:
//   fake_engine::State state;
//   if (auto err = fake_engine::LoadStateFile("sample-swarm.json", &state)) ...
//   fake_engine::Engine engine(std::move(state));
//   if (auto err = engine.Start(dir + "/docker.sock")) ...
#ifndef TOOLS_FAKE_ENGINE_FAKE_ENGINE_H_
#define TOOLS_FAKE_ENGINE_FAKE_ENGINE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/errs/errs.h"
#include "tools/fake_engine/answers.h"
#include "tools/fake_engine/state.h"

namespace fake_engine {

struct Request {
  int connection = 0;  // 1 for the first connection accepted, and so on
  std::string method;
  std::string target;  // path and query exactly as received
};

class Engine {
 public:
  explicit Engine(State state);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Listens on socketPath (an old socket file there is replaced) and serves
  // on background threads until Stop.
  sdk::errs::Error Start(const std::string& socketPath);
  // Closes the socket and every connection and waits for the threads.
  void Stop();

  // Appends one line per request ("<connection> <method> <target>") to the
  // file, flushed at once.
  sdk::errs::Error SetLogFile(const std::string& path);
  // Keep requests in memory for Requests() (on by default).
  void KeepRequests(bool keep);
  void AddFault(Fault fault);
  void ClearFaults();

  std::vector<Request> Requests() const;
  int Connections() const { return connections_.load(); }
  // Waits until n requests were received or the deadline passed.
  bool WaitForRequests(size_t n, std::chrono::milliseconds deadline) const;

 private:
  void acceptLoop();
  void serveConnection(int fd, int connection);
  std::optional<Fault> takeFault(std::string_view path, const std::vector<std::string>& services);
  void record(int connection, std::string_view method, std::string_view target);
  // Sleeps for ms unless the engine stops first; false when stopping.
  bool pause(int ms);
  // Writes the answer as the fault (if any) bends it; false when the
  // connection must end.
  bool respond(int fd, const Answer& answer, const std::optional<Fault>& fault, bool keepAlive);

  const State state_;
  const Answers answers_;
  int listenFd_ = -1;
  std::string socketPath_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::vector<Fault> faults_;
  std::vector<int> openFds_;
  int active_ = 0;
  bool keepRequests_ = true;
  std::vector<Request> requests_;
  size_t requestCount_ = 0;
  FILE* log_ = nullptr;
};

}  // namespace fake_engine

#endif  // TOOLS_FAKE_ENGINE_FAKE_ENGINE_H_
