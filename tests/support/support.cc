#include "tests/support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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

bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

std::optional<std::string> TryReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      closeFd(fd);
      return std::nullopt;
    }
  }
  closeFd(fd);
  return content;
}

std::string ReadFile(const std::string& path) { return TryReadFile(path).value_or(""); }

bool WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return !out.fail();
}

StreamCapture::StreamCapture(int fd, const std::string& path) : fd_(fd), path_(path) {
  std::fflush(nullptr);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return;
  saved_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (saved_ >= 0 && ::dup2(file, fd) < 0) closeFd(saved_);
  ::close(file);
}

StreamCapture::~StreamCapture() { Finish(); }

std::string StreamCapture::Finish() {
  if (saved_ < 0) return "";
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  closeFd(saved_);
  return ReadFile(path_);
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 ProcessOptions options) {
  std::vector<std::string> words{options.argv0.value_or(program)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<std::string> envWords;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& change : options.env) changed = changed || change.first == name;
    if (!changed) envWords.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) envWords.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& w : envWords) envp.push_back(w.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  bool piped = ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0;
  if (piped && options.input) {
    piped = ::pipe2(in, O_CLOEXEC) == 0;
  } else if (piped) {
    in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    piped = in[0] >= 0;
  }
  if (!piped) {
    startError_ = std::string("cannot make the pipes: ") + std::strerror(errno);
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &in[0], &in[1]}) closeFd(*fd);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (!options.inheritSignals) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  inFd_ = in[1];
  if (rc != 0) {
    startError_ = std::strerror(rc);
    closeFd(outFd_);
    closeFd(errFd_);
    closeFd(inFd_);
    return;
  }
  pid_ = pid;
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  input_ = options.input.value_or("");
  for (int fd : {outFd_, errFd_, inFd_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  pump_ = std::thread(&Process::pump, this);
}

Process::~Process() {
  if (started() && !exit_) {
    Kill();
    Wait(milliseconds(5000));
  }
  stopPump();
  closeFd(pidfd_);
  closeFd(wakeFd_);
}

void Process::Signal(int sig) {
  if (started() && !exit_) ::kill(pid_, sig);
}

void Process::Kill() { Signal(SIGKILL); }

std::optional<Exit> Process::Wait(milliseconds timeout) {
  if (exit_ || !started() || pidfd_ < 0) return exit_;
  // The pidfd becomes readable when the process ends.
  if (!WaitReadable(pidfd_, Clock::now() + timeout)) return std::nullopt;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid_) return std::nullopt;
  Exit e;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  exit_ = e;
  // Whatever the child wrote is in the pipes by now; a grandchild that kept
  // them open must not hold up the wait.
  stopPump();
  return exit_;
}

bool Process::WaitForStdout(const std::function<bool(const std::string&)>& done,
                            milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  grew_.wait_until(lock, Clock::now() + timeout,
                   [&] { return done(out_) || outEnded_ || pumpDone_; });
  return done(out_);
}

std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

void Process::stopPump() {
  if (!pump_.joinable()) return;
  const uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // The counter cannot overflow from one write; nothing else can fail here.
  }
  pump_.join();
}

void Process::pump() {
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
    if (p[0].revents != 0 || stopping) drain(outFd_, out_, mu_);
    if (p[1].revents != 0 || stopping) drain(errFd_, err_, mu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      outEnded_ = outFd_ < 0;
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
    pumpDone_ = true;
  }
  grew_.notify_all();
}

}  // namespace test_support
