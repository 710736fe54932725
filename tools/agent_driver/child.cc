/*
 * Forks and execs a program with its output on two pipes, then divides the work between threads:
 * the caller waits for the exit on a pidfd while CaptureLoop drains the pipes into stdout_ and
 * stderr_. Start must come first, as it creates the descriptors the others use. StopCapture wakes
 * the loop through the stop pipe and joins it, after which the texts no longer change. mu_ guards
 * only captureDone_, not the texts.
 */
#include "tools/agent_driver/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sdk/text/format.h"

extern char** environ;

namespace agent_driver {
namespace {

namespace text = sdk::text;

std::string Errno(int e) { return std::strerror(e); }

// sigabbrev_np gives "TERM" for 15, without the prefix, and null for a number it does not know.
std::string SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "?";
}

// Changes apply in order and each first drops the existing entry, so the last change to a name
// wins and leaves no duplicate.
std::vector<std::string> Environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    const std::string& name = change.first;
    const std::optional<std::string>& value = change.second;
    std::erase_if(env, [&](const std::string& v) {
      // Requiring '=' right after the name spares longer names: changing FOO removes FOO=1 but
      // keeps FOOBAR=1.
      return v.size() > name.size() && v.compare(0, name.size(), name) == 0 &&
             v[name.size()] == '=';
    });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

}  // namespace

Child::~Child() {
  // Must precede the closes, since the capture thread still polls and reads these descriptors.
  StopCapture();
  for (int* fd : {&stopRd_, &stopWr_, &outRd_, &errRd_, &pidfd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

errs::Error Child::Start(const std::vector<std::string>& args, const EnvChanges& changes) {
  // exec takes mutable char pointers, so they point into these copies, which must not change
  // afterwards.
  std::vector<std::string> argvText = args;
  std::vector<std::string> env = Environment(changes);
  std::vector<char*> argv, envp;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // All are close-on-exec; dup2 clears that flag on the copies at 0, 1 and 2, so those survive
  // exec.
  int stop[2], out[2], err[2], exec[2];
  if (pipe2(stop, O_CLOEXEC) != 0) return errs::Errorf("pipe: %s", Errno(errno));
  stopRd_ = stop[0];
  stopWr_ = stop[1];
  if (pipe2(out, O_CLOEXEC) != 0) return errs::Errorf("pipe: %s", Errno(errno));
  if (pipe2(err, O_CLOEXEC) != 0) return errs::Errorf("pipe: %s", Errno(errno));
  if (pipe2(exec, O_CLOEXEC) != 0) return errs::Errorf("pipe: %s", Errno(errno));
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return errs::Errorf("/dev/null: %s", Errno(errno));
  // The plugin starts as the agent starts it: nothing blocked and the default
  // action for the signals it handles, whatever the driver itself inherited
  // (a blocked SIGTERM or an ignored SIGINT would pass on through exec).
  sigset_t noSignals;
  sigemptyset(&noSignals);
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;

  // No other thread exists yet, so the child may do more than the strictly
  // async-signal-safe minimum before exec.
  pid_t pid = fork();
  if (pid < 0) return errs::Errorf("fork: %s", Errno(errno));
  if (pid == 0) {
    // Defaults come before unblocking, so a signal delivered at once already meets the default
    // action.
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaction(sig, &defaultAction, nullptr);
    sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvpe(argv[0], argv.data(), envp.data());
    int e = errno;
    ssize_t ignored = write(exec[1], &e, sizeof(e));
    (void)ignored;
    // Skips exit handlers and stdio buffers duplicated from the parent by fork.
    _exit(127);
  }
  close(devnull);
  // While the parent held a write end, its reads could never see end of file; the exec pipe read
  // below would hang after a successful exec.
  close(out[1]);
  close(err[1]);
  close(exec[1]);
  outRd_ = out[0];
  errRd_ = err[0];
  pid_ = pid;

  // The exec pipe closes unread when exec succeeds; otherwise it brings the
  // reason.
  int e = 0;
  ssize_t n;
  do {
    n = read(exec[0], &e, sizeof(e));
  } while (n < 0 && errno == EINTR);
  close(exec[0]);
  if (n == sizeof(e)) {
    waitpid(pid_, &status_, 0);
    exited_ = true;
    return errs::Errorf("cannot start %s: %s", args[0], Errno(e));
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) return errs::Errorf("pidfd_open: %s", Errno(errno));
  capture_ = std::thread(&Child::CaptureLoop, this);
  return nullptr;
}

void Child::CaptureLoop() {
  int fds[2] = {outRd_, errRd_};
  std::string* sinks[2] = {&stdout_, &stderr_};
  bool open[2] = {true, true};
  char buf[4096];
  while (open[0] || open[1]) {
    // poll ignores a negative descriptor and reports no events for it, so a finished stream simply
    // drops out.
    pollfd p[3] = {{open[0] ? fds[0] : -1, POLLIN, 0},
                   {open[1] ? fds[1] : -1, POLLIN, 0},
                   {stopRd_, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup without POLLIN also leads to a read, which returns 0 and closes the stream.
      if (p[i].revents == 0) continue;
      ssize_t n = read(fds[i], buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open[i] = false;
      }
    }
    // Stopping waits for a round in which both pipes are quiet, so output already written is
    // drained first. The stop byte is never read, so it stays pending until then.
    if (p[0].revents == 0 && p[1].revents == 0 && p[2].revents != 0) break;
  }
  std::lock_guard<std::mutex> lk(mu_);
  captureDone_ = true;
  cv_.notify_all();
}

bool Child::AwaitExit(Clock::duration limit) {
  if (exited_) return true;
  if (pidfd_ < 0) {
    waitpid(pid_, &status_, 0);
    exited_ = true;
    return true;
  }
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{pidfd_, POLLIN, 0};
    // Clamped because a negative timeout would wait forever; at 0 an exit that has already
    // happened is still noticed.
    int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    pid_t w;
    do {
      w = waitpid(pid_, &status_, 0);
    } while (w < 0 && errno == EINTR);
    exited_ = true;
    return true;
  }
}

void Child::Kill() {
  // Once reaped, the pid may be reused by another process, so it must not be signalled.
  if (exited_ || pid_ <= 0) return;
  kill(pid_, SIGKILL);
  AwaitExit(std::chrono::hours(1));  // SIGKILL cannot be refused
}

int Child::Signal(int sig) { return kill(pid_, sig) == 0 ? 0 : errno; }

std::string Child::StatusText() const {
  if (WIFEXITED(status_)) return text::Format("exit code %d", WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    return text::Format("exit signal %d (%s)", WTERMSIG(status_), SignalName(WTERMSIG(status_)));
  }
  return text::Format("exit status %d", status_);
}

// status_ starts at 0, which decodes as a clean exit, so ask only once exited() is true.
bool Child::ExitedCleanly() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

void Child::AwaitOutputClosed(Clock::time_point deadline) {
  if (!capture_.joinable()) return;
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate covers a capture that finished before this wait began, whose notification has
  // already passed.
  cv_.wait_until(lk, deadline, [&] { return captureDone_; });
}

void Child::StopCapture() {
  // Makes a second call harmless, as when the destructor follows an explicit stop.
  if (!capture_.joinable()) return;
  ssize_t ignored = write(stopWr_, "x", 1);
  (void)ignored;
  capture_.join();
}

}  // namespace agent_driver
