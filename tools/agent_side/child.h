// A started plugin (or any program) as the agent's stand-ins run it: the
// tests' fake agent and Process, the agent driver and the benchmarks.
//
// The child is started with posix_spawn, its exit made pollable by a pidfd,
// and its standard output and error read into memory by a capture thread of
// its own while it runs, so that it never blocks on a full pipe. Standard
// input is /dev/null or a text fed through a pipe. Every wait takes a
// deadline.
//
// Thread-safety: Start, the exit operations and Signal belong to one thread;
// the output accessors may be called from any thread at any time.
#ifndef TOOLS_AGENT_SIDE_CHILD_H_
#define TOOLS_AGENT_SIDE_CHILD_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/errs/errs.h"

namespace agent_side {

using Clock = std::chrono::steady_clock;

// Changes to this process's environment: NAME=VALUE to set, no value to remove.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// In SpawnOptions::streams: start the child without that descriptor.
inline constexpr int kClosedStream = -1;

struct SpawnOptions {
  // The child's argv[0]; none: the program as given.
  std::optional<std::string> argv0 = std::nullopt;
  EnvChanges env = {};
  // Standard input, fed through a pipe that closes after it; none: /dev/null.
  std::optional<std::string> input = std::nullopt;
  // Keep this process's signal mask and ignored signals. Otherwise the child
  // starts as an agent starts a plugin: nothing blocked, and defaultSignals
  // (every signal when empty) at their default action.
  bool inheritSignals = false;
  std::vector<int> defaultSignals = {};
  // False: standard output and error go to /dev/null and nothing is captured,
  // for a child whose own timing is measured.
  bool capture = true;
  // Descriptors that stay open in the child under the same number.
  std::vector<int> keepFds = {};
  // Standard input, output and error given outright, over what input and
  // capture chose: a descriptor of this process to put there, or
  // kClosedStream for a child that starts without it (as a careless parent
  // may start the plugin).
  std::array<std::optional<int>, 3> streams = {};
};

class Child {
 public:
  Child() = default;
  // Kills and reaps a child still running; ends the capture.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts program (looked up in PATH when it has no slash) with args after
  // argv[0]. Null on success; otherwise why not, a platform error whose text
  // is the system's (e.g. "No such file or directory"), and the child counts
  // as exited with status 127. A start can succeed with pidfd() -1 only if
  // pidfd_open failed, which the error then says.
  sdk::errs::Error Start(const std::string& program, const std::vector<std::string>& args,
                         const SpawnOptions& options = {});

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Becomes readable when the child exits; -1 before Start.
  int pidfd() const { return pidfd_; }
  bool exited() const { return exited_; }
  // The wait status (as waitpid gives it) of an exited child.
  int waitStatus() const { return status_; }

  // True once the child has exited and is reaped; false at the deadline.
  // usage, when given, receives the child's resource usage.
  bool AwaitExit(Clock::time_point deadline, rusage* usage = nullptr);
  // Sends sig; 0 or the errno of kill(). ESRCH once reaped.
  int Signal(int sig);
  // SIGKILL, then reaps the child; nothing when it has exited already.
  void Kill();

  // "exit code N", "exit signal N (SIGNAME)" or "exit status N"; for an
  // exited child only.
  std::string StatusText() const;
  // True when the child exited by itself with status 0.
  bool ExitedCleanly() const;

  // What the capture has read so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until done(standard output so far) holds; false at the deadline or
  // once the output can grow no more without it holding.
  bool WaitForStdout(const std::function<bool(const std::string&)>& done,
                     Clock::time_point deadline);
  // Waits until both output pipes are closed or the deadline passes.
  void AwaitOutputClosed(Clock::time_point deadline);
  // Ends the capture after taking what the pipes hold now (also when a child
  // of the plugin still holds them open) and joins its thread.
  void StopCapture();

 private:
  void capture();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  int status_ = 0;

  // Our ends of the child's pipes, and the capture's wake-up.
  int outFd_ = -1;
  int errFd_ = -1;
  int inFd_ = -1;
  int wakeFd_ = -1;
  std::string input_;
  std::thread capture_;

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable grew_;
  std::string out_;
  std::string err_;
  bool outEnded_ = false;
  bool errEnded_ = false;
  bool captureDone_ = false;
};

}  // namespace agent_side

#endif  // TOOLS_AGENT_SIDE_CHILD_H_
