// A stand-in for the Docker Engine's HTTP API on a Unix socket.
//
// Serves GET /version, /services and /tasks (with or without a version prefix
// such as /v1.41/) from a swarm state: the Engine's own service and task
// objects, the /version answer and a list of injectable faults. Requests are
// HTTP/1.1 with keep-alive; every connection gets a thread of its own.
// Requests are recorded (connection number, method, target) so that tests can
// assert what a client asked for and over how many connections.
//
// The API versions served are those between the "MinAPIVersion" and the
// "ApiVersion" of the /version answer; others are refused with status 400 and
// the Engine's own message, so a newer Engine is played by its /version answer.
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

namespace fake_engine {

// A deviation from the normal answer for the requests it matches.
struct Fault {
  enum class Action {
    kAnswer,        // answer (with the status and body below, if given)
    kHang,          // never answer; keep the connection until the client leaves
    kClose,         // close the connection without answering
    kCloseMidBody,  // send the head and half of the body, then close
    kHangMidBody,   // send the head and half of the body, then keep still
    kEndlessBody,   // send a chunked head, then chunks until the client leaves
    kShortLength,   // announce half the body's length, send half, the rest after gap_ms
  };
  enum class Encoding { kAuto, kSized, kChunked };

  std::string path;     // exact request path without query ("/v1.41/tasks"); empty: any
  std::string service;  // only requests whose "service" filter names this ID or name
  std::optional<int> status;
  std::optional<std::string> body;
  int delay_ms = 0;  // before the answer (or the close)
  Action action = Action::kAnswer;
  Encoding encoding = Encoding::kAuto;
  int times = -1;  // matching requests it applies to; -1: all
  // Pads the body with spaces to this many bytes (0: as it is), streamed, so
  // that an answer of gigabytes costs no memory. The spaces go after the
  // opening [ or { of a JSON body, which so stays valid and means the same.
  uint64_t size = 0;
  int gap_ms = 300;  // kShortLength: pause before the rest of the body
};

// The answers to serve. Services and tasks are kept as compact JSON texts.
struct State {
  struct Service {
    std::string id;
    std::string name;
    std::string json;
  };
  struct Task {
    std::string id;
    std::string service_id;
    std::string desired_state;
    std::string json;
  };
  std::vector<Service> services;
  std::vector<Task> tasks;
  std::string version_json;     // the /version answer
  std::string api_version;      // its "ApiVersion"
  std::string min_api_version;  // its "MinAPIVersion"
  std::string engine_version;   // its "Version"
  std::vector<Fault> faults;
};

// The /version answer of an Engine of the 20.10 line (API 1.12 to 1.41) and of
// one of the 29 line, which refuses API versions below 1.44.
std::string_view Engine20Version();
std::string_view Engine29Version();

// Reads a state document: {"version":{...},"services":[...],"tasks":[...],
// "faults":[...]}; every member may be left out.
sdk::errs::Error LoadState(std::string_view json, State* out);
sdk::errs::Error LoadStateFile(const std::string& path, State* out);
// Replaces the /version answer (and so the API versions served).
sdk::errs::Error SetVersion(std::string_view version_json, State* state);
// Parses "key=value,key=value,...": path, service, status, delay (ms), action
// (answer|hang|close|close-mid-body|hang-mid-body|endless-body|short-length), encoding
// (auto|sized|chunked), times, size (bytes), gap (ms) and body, which takes the rest of the
// text, commas included.
sdk::errs::Error ParseFault(std::string_view spec, Fault* out);
// The names ParseFault takes for action=, one for each Fault::Action.
std::vector<std::string_view> FaultActionNames();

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

  // Listens on socket_path (an old socket file there is replaced) and serves
  // on background threads until Stop.
  sdk::errs::Error Start(const std::string& socket_path);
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
  struct Answer;
  void acceptLoop();
  void serveConnection(int fd, int connection);
  // The normal answer to one GET.
  void route(std::string_view target, Answer* out);
  void tasksAnswer(std::string_view query, Answer* out);
  void servicesAnswer(std::string_view query, Answer* out);
  std::optional<Fault> takeFault(std::string_view path, const std::vector<std::string>& services);
  void record(int connection, std::string_view method, std::string_view target);
  // Sleeps for ms unless the engine stops first; false when stopping.
  bool pause(int ms);
  // Writes the answer as the fault (if any) bends it; false when the
  // connection must end.
  bool respond(int fd, const Answer& answer, const std::optional<Fault>& fault, bool keep_alive);

  State state_;
  std::string services_body_;
  std::string services_chunked_;  // services_body_ in chunks, with the last one
  int listen_fd_ = -1;
  std::string socket_path_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::vector<Fault> faults_;
  std::vector<int> open_fds_;
  int active_ = 0;
  bool keep_requests_ = true;
  std::vector<Request> requests_;
  size_t request_count_ = 0;
  FILE* log_ = nullptr;
};

}  // namespace fake_engine

#endif  // TOOLS_FAKE_ENGINE_FAKE_ENGINE_H_
