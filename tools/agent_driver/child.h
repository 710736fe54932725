// The plugin process as the agent driver runs it: started the way the agent
// starts a plugin, its standard output and error captured in full, its exit
// awaited with a deadline.
//
// The child gets /dev/null as standard input, no blocked signals and the
// default action for SIGINT, SIGTERM and SIGPIPE, whatever the driver itself
// inherited. A pidfd makes its exit something a poll can wait for.
//
// Thread-safety: Start, the exit operations and Signal belong to one thread
// (the interpreter's); a capture thread of the child's own fills the output
// texts, which may be read once StopCapture has returned.
#ifndef TOOLS_AGENT_DRIVER_CHILD_H_
#define TOOLS_AGENT_DRIVER_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/errs/errs.h"

namespace agent_driver {

namespace errs = sdk::errs;

// Changes to the driver's environment: NAME=VALUE to set, no value to remove.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class Child {
 public:
  using Clock = std::chrono::steady_clock;

  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv[0] (looked up in PATH) with argv and the changed environment,
  // and the thread that captures its output. A program that cannot be
  // executed gives "cannot start PROGRAM: REASON" and counts as exited.
  errs::Error Start(const std::vector<std::string>& argv, const EnvChanges& env);

  bool started() const { return pid_ > 0; }
  bool exited() const { return exited_; }
  // Becomes readable when the child exits; -1 before Start.
  int pidfd() const { return pidfd_; }

  // True once the child has exited and is reaped, waiting at most limit.
  bool AwaitExit(Clock::duration limit);

  // SIGKILL, then reaps the child; nothing when it has exited already.
  void Kill();

  // Sends sig to the child; 0 or the errno of kill().
  int Signal(int sig);

  // "exit code N", "exit signal N (SIGNAME)" or "exit status N"; for an
  // exited child only.
  std::string StatusText() const;
  // True when the child exited by itself with status 0.
  bool ExitedCleanly() const;

  // Waits until both output pipes are closed or the deadline passes.
  void AwaitOutputClosed(Clock::time_point deadline);
  // Ends the capture (also when a child of the plugin still holds the pipes
  // open) and joins its thread.
  void StopCapture();
  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }

 private:
  void CaptureLoop();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  int outRd_ = -1, errRd_ = -1;
  int stopRd_ = -1, stopWr_ = -1;  // wakes the capture thread
  std::thread capture_;
  std::string stdout_, stderr_;  // written by the capture thread until joined

  std::mutex mu_;
  std::condition_variable cv_;
  bool captureDone_ = false;
};

}  // namespace agent_driver

#endif  // TOOLS_AGENT_DRIVER_CHILD_H_
