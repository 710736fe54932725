// The shipped executable in a private namespace where the fake Engine serves
// the sample swarm, linked to the test as its agent: the fixture of the
// end-to-end tests of the agent link on the shipped plugin.
#ifndef TESTS_AGENT_TESTING_SERVED_H_
#define TESTS_AGENT_TESTING_SERVED_H_

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/fake_agent.h"
#include "tests/collector/testing/private_run.h"
#include "tests/support/support.h"
#include "tools/agent_side/link.h"

namespace agenttest {

using Clock = std::chrono::steady_clock;

inline const std::string kRegister = R"({"id":1,"type":2,"version":"6.4.0"})";
inline const std::string kStart = R"({"id":2,"type":4})";
inline const std::string kTerminate = R"({"id":3,"type":5})";

inline std::string exportRequest(uint32_t id, const std::string& key, const std::string& param = "") {
  std::string params = param.empty() ? "" : R"(,"parameters":[")" + param + R"("])";
  return R"({"id":)" + std::to_string(id) + R"(,"type":6,"key":")" + key + '"' + params +
         R"(,"timeout":30})";
}

inline bool isAnswerTo(const Frame& f, uint32_t id) {
  return f.body.rfind(R"({"id":)" + std::to_string(id) + R"(,"type":7,)", 0) == 0;
}

// The shipped plugin in a private namespace where the fake engine serves the
// sample swarm at /var/run/docker.sock, linked to this test as its agent.
class Served {
 public:
  explicit Served(const std::vector<std::string>& faults) {
    std::vector<std::string> args = {"--engine",     private_run::kEngine, "--engine-arg",
                                     "--state",      "--engine-arg",       private_run::kSample,
                                     "--engine-arg", "--log",              "--engine-arg",
                                     engineLog()};
    for (const std::string& f : faults) args.insert(args.end(), {"--engine-arg", "--fault", "--engine-arg", f});
    args.insert(args.end(), {"--", private_run::kPlugin, dir_.Path("agent.sock")});
    listener_ = std::make_unique<Listener>(dir_.Path("agent.sock"));
    runner_ = std::make_unique<Process>(private_run::kRunner, args);
    const int fd = listener_->Accept(milliseconds(20000));
    agent_ = std::make_unique<Conn>(fd);
    // The plugin itself, not the runner around it, is the one to signal.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid_ = cred.pid;
    fd_ = fd;
  }

  bool ok() const { return agent_->ok() && pid_ > 0; }
  Conn& agent() { return *agent_; }
  Process& runner() { return *runner_; }
  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The plugin's resident memory in KiB; 0 once it has ended.
  size_t RssKiB() const {
    const std::optional<std::string> status =
        test_support::TryReadFile("/proc/" + std::to_string(pid_) + "/status");
    const size_t at = status ? status->find("\nVmRSS:") : std::string::npos;
    return at == std::string::npos ? 0 : std::stoul(status->substr(at + 7));
  }

  // Reads frames until one satisfies done; false when the stream ends or the
  // deadline passes first.
  bool ReceiveUntil(const std::function<bool(const Frame&)>& done, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto f = agent_->Receive(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
      if (!f) return false;
      if (done(*f)) return true;
    }
    return false;
  }

  // Registers and starts the plugin and reads what that brings.
  bool Begin() {
    return agent_->Send(kRegister) && agent_->Send(kStart) &&
           ReceiveUntil([](const Frame& f) {
             return f.body == LogBody(5, "plugin DockerSwarm executed Start Request request");
           }, milliseconds(20000));
  }

  // The names of the plugin's threads; none once it has ended.
  std::vector<std::string> Threads() const {
    std::vector<std::string> names;
    std::error_code ec;
    const std::string task = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
      std::optional<std::string> comm = test_support::TryReadFile(entry.path() / "comm");
      if (!comm) continue;  // a thread that ended meanwhile
      if (!comm->empty() && comm->back() == '\n') comm->pop_back();
      names.push_back(*comm);
    }
    return names;
  }

  // The signals that the plugin's thread of that name blocks, one bit each
  // as /proc shows them (bit N-1 for signal N); nullopt without that thread.
  std::optional<uint64_t> Blocked(const std::string& name) const {
    std::error_code ec;
    const std::string task = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
      std::optional<std::string> comm = test_support::TryReadFile(entry.path() / "comm");
      if (!comm || *comm != name + "\n") continue;
      const std::optional<std::string> status = test_support::TryReadFile(entry.path() / "status");
      const size_t at = status ? status->find("\nSigBlk:\t") : std::string::npos;
      if (at == std::string::npos) return std::nullopt;
      return std::stoull(status->substr(at + 9, 16), nullptr, 16);
    }
    return std::nullopt;
  }

  // True once the plugin's threads satisfy want; prints how long that took.
  bool WaitForThreads(const std::string& what,
                      const std::function<bool(const std::vector<std::string>&)>& want,
                      milliseconds timeout) {
    const auto begin = Clock::now();
    while (!want(Threads())) {
      if (Clock::now() - begin > timeout) return false;
      std::this_thread::sleep_for(milliseconds(10));  // /proc is looked at again
    }
    std::cout << "[ figure ] " << what << " after "
              << std::chrono::duration_cast<milliseconds>(Clock::now() - begin).count()
              << " ms\n";
    return true;
  }

  // True once the engine has been asked for target count times.
  bool WaitForEngineRequest(const std::string& target, milliseconds timeout, size_t count = 1) {
    const auto deadline = Clock::now() + timeout;
    const std::string line = " GET " + target;
    while (Clock::now() < deadline) {
      const std::string log = test_support::ReadFile(engineLog());
      size_t seen = 0;
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        if (++seen == count) return true;
      }
      std::this_thread::sleep_for(milliseconds(10));  // the log is a file: looked at again
    }
    return false;
  }

 private:
  std::string engineLog() const { return dir_.Path("engine.log"); }

  TempDir dir_{"serving"};
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Process> runner_;
  std::unique_ptr<Conn> agent_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace agenttest

#endif  // TESTS_AGENT_TESTING_SERVED_H_
