/*
 * Runs a program as a child process and, if asked, feeds its stdin and collects its stdout and
 * stderr. Start makes the pipes, spawns the program and leaves the parent's pipe ends to a capture
 * thread. That thread appends to out_ and err_ under mu_ and signals grew_, on which the output
 * waits sleep. The exit is followed separately, through a pidfd, and recorded in exited_ and
 * status_. To have the output up to the exit, call AwaitExit first and then StopCapture.
 */
#include "tools/agent_side/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "sdk/text/errno_text.h"

extern char** environ;

namespace agent_side {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Time left for poll: 0 once the deadline has passed, and at most INT32_MAX ms, about 24.8 days,
// which is what Kill's time_point::max comes to.
int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

std::vector<std::string> environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    const std::string& name = change.first;
    const std::optional<std::string>& value = change.second;
    // The = after the name must match too: a change to A removes A=1 but not AB=1. Without a new
    // value the variable stays removed.
    std::erase_if(env, [&](const std::string& v) {
      return v.size() > name.size() && v.compare(0, name.size(), name) == 0 &&
             v[name.size()] == '=';
    });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Reads what fd has now into sink; closes fd on end of stream or error.
void drain(int& fd, std::string& sink, std::mutex& mu) {
  char buf[65536];
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::lock_guard<std::mutex> lock(mu);
      sink.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    closeFd(fd);
  }
}

}  // namespace

Child::~Child() {
  // The order matters: the thread uses these descriptors and StopCapture needs wakeFd_, so they
  // are closed after the join.
  if (started() && !exited_) Kill();
  StopCapture();
  for (int* fd : {&pidfd_, &wakeFd_, &outFd_, &errFd_, &inFd_}) closeFd(*fd);
}

sdk::errs::Error Child::Start(const std::string& program, const std::vector<std::string>& args,
                              const SpawnOptions& options) {
  std::vector<std::string> words{options.argv0.value_or(program)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into words, so words must be complete here; a later insertion could move the
  // strings.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> envWords = environment(options.env);
  std::vector<char*> envp;
  for (auto& w : envWords) envp.push_back(w.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  bool piped = true;
  if (options.capture) piped = ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0;
  if (piped && options.input) piped = ::pipe2(in, O_CLOEXEC) == 0;
  if (!piped) {
    // The text is taken before the closes, which may change errno. Below, 127 << 8 is the wait
    // status of an exit with code 127.
    sdk::errs::Error why =
        sdk::errs::Platform(std::string("cannot make the pipes: ") + sdk::text::ErrnoText(errno));
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &in[0], &in[1]}) closeFd(*fd);
    exited_ = true;
    status_ = 127 << 8;
    return why;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.capture) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The actions run in the order added, so these replace the defaults above. With streams[2] set
  // to 1, stderr goes wherever the child's stdout points by then.
  for (int fd = 0; fd < 3; ++fd) {
    if (!options.streams[fd]) continue;
    if (*options.streams[fd] == kClosedStream) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, *options.streams[fd], fd);
    }
  }
  // A dup onto itself clears close-on-exec.
  for (int fd : options.keepFds) posix_spawn_file_actions_adddup2(&actions, fd, fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (!options.inheritSignals) {
    // A blocked SIGTERM or an ignored SIGINT would pass on through exec.
    sigset_t none, defaults;
    sigemptyset(&none);
    if (options.defaultSignals.empty()) {
      sigfillset(&defaults);
    } else {
      sigemptyset(&defaults);
      for (int sig : options.defaultSignals) sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies. Were the parent's copies of out[1] and err[1] left open, the
  // reads would never see the end of the stream.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  inFd_ = in[1];
  if (rc != 0) {
    for (int* fd : {&outFd_, &errFd_, &inFd_}) closeFd(*fd);
    exited_ = true;
    status_ = 127 << 8;
    return sdk::errs::Platform(sdk::text::ErrnoText(rc));
  }
  pid_ = pid;
  sdk::errs::Error result;
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // The program is running by now, so the set-up goes on and the error is returned at the end;
  // AwaitExit then waits without a pidfd.
  if (pidfd_ < 0) result = sdk::errs::Platform("pidfd_open: " + sdk::text::ErrnoText(errno));

  input_ = options.input.value_or("");
  for (int fd : {outFd_, errFd_, inFd_}) {
    // drain reads until EAGAIN, and a write that blocked on a full stdin pipe would keep the
    // thread from emptying the output pipes the child may be waiting on.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  if (outFd_ < 0 && inFd_ < 0) {
    std::lock_guard<std::mutex> lock(mu_);
    outEnded_ = errEnded_ = captureDone_ = true;
    return result;
  }
  outEnded_ = outFd_ < 0;
  errEnded_ = errFd_ < 0;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  capture_ = std::thread(&Child::capture, this);
  return result;
}

bool Child::AwaitExit(Clock::time_point deadline, rusage* usage) {
  if (exited_) return true;
  if (!started()) return false;
  // The pidfd becomes readable when the process ends; without one, only a
  // blocking wait is left.
  if (pidfd_ >= 0) {
    for (;;) {
      pollfd p{pidfd_, POLLIN, 0};
      const int n = ::poll(&p, 1, remainingMs(deadline));
      if (n > 0) break;
      if (n == 0 || errno != EINTR) return false;
    }
  }
  rusage ignored{};
  pid_t got;
  // Reaps the child and fills status_. Afterwards its pid may be given to another process, which
  // is why Signal and Kill do nothing once exited_ is set.
  while ((got = ::wait4(pid_, &status_, 0, usage != nullptr ? usage : &ignored)) < 0 &&
         errno == EINTR) {
  }
  if (got != pid_) return false;
  exited_ = true;
  return true;
}

int Child::Signal(int sig) {
  if (!started() || exited_) return ESRCH;
  return ::kill(pid_, sig) == 0 ? 0 : errno;
}

void Child::Kill() {
  if (!started() || exited_) return;
  ::kill(pid_, SIGKILL);
  AwaitExit(Clock::time_point::max());  // SIGKILL cannot be refused
}

// A wait status of 768 (3 << 8) gives "exit code 3", and 9 gives "exit signal 9 (SIGKILL)".
// sigabbrev_np returns the name without SIG, or null for an unknown number.
std::string Child::StatusText() const {
  if (WIFEXITED(status_)) return "exit code " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    const char* abbrev = ::sigabbrev_np(WTERMSIG(status_));
    return "exit signal " + std::to_string(WTERMSIG(status_)) + " (" +
           (abbrev != nullptr ? std::string("SIG") + abbrev : "?") + ")";
  }
  return "exit status " + std::to_string(status_);
}

bool Child::ExitedCleanly() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

std::string Child::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Child::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// done runs with mu_ held, so it must not call Stdout or another method that locks it. The last
// call decides the result, because the wait also ends on a closed stream or at the deadline.
bool Child::WaitForStdout(const std::function<bool(const std::string&)>& done,
                          Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  grew_.wait_until(lock, deadline, [&] { return done(out_) || outEnded_ || captureDone_; });
  return done(out_);
}

// A process the child left behind can hold the pipes open after the child's own exit, so this may
// last until the deadline.
void Child::AwaitOutputClosed(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  grew_.wait_until(lock, deadline, [&] { return (outEnded_ && errEnded_) || captureDone_; });
}

void Child::StopCapture() {
  if (!capture_.joinable()) return;
  const uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // The counter cannot overflow from one write; nothing else can fail here.
  }
  capture_.join();
}

void Child::capture() {
  // A write to a child that has gone raises SIGPIPE in the writing thread:
  // blocked here, it turns into EPIPE.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  size_t inAt = 0;
  if (input_.empty()) closeFd(inFd_);
  bool stopping = false;
  while (!stopping && (outFd_ >= 0 || errFd_ >= 0 || inFd_ >= 0)) {
    pollfd p[4] = {
        {outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {inFd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    stopping = p[3].revents != 0;
    // A stop still drains what the pipes hold, so output written before it is not lost. Testing
    // revents against 0 also catches POLLHUP, the end of a stream with nothing left to read.
    if (p[0].revents != 0 || stopping) drain(outFd_, out_, mu_);
    if (p[1].revents != 0 || stopping) drain(errFd_, err_, mu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      outEnded_ = outFd_ < 0;
      errEnded_ = errFd_ < 0;
    }
    grew_.notify_all();
    while (inFd_ >= 0 && p[2].revents != 0 && inAt < input_.size()) {
      const ssize_t n = ::write(inFd_, input_.data() + inAt, input_.size() - inAt);
      if (n > 0) {
        inAt += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        break;
      } else {
        closeFd(inFd_);
      }
    }
    if (inAt == input_.size()) closeFd(inFd_);
  }
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(inFd_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After a stop the streams may still be open at the child's end; the flags are set all the
    // same, so no waiter sleeps on.
    outEnded_ = errEnded_ = true;
    captureDone_ = true;
  }
  grew_.notify_all();
}

}  // namespace agent_side
