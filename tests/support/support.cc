/*
 * Gives tests temporary directories, whole-file reads and writes, capture of a descriptor into a
 * file, and child processes. Process is a thin layer over the child in agent_side: it turns
 * timeouts into steady-clock deadlines and the raw wait status into an Exit. TempDir and
 * StreamCapture undo their work in their destructors, and a failed set-up leaves an empty path_ or
 * a negative saved_ that tells them to do nothing.
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tools/agent_side/link.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second call harmless; StreamCapture also relies on it to mark a capture
// as over.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool WaitReadable(int fd, Clock::time_point deadline) {
  return agent_side::WaitReadable(fd, deadline);
}

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the X's in place, so it needs a writable string. path_ is set only on
  // success.
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code form keeps a failed removal from throwing out of the destructor.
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
    // One read may return less than the whole file, so the loop goes on until 0. A read
    // interrupted by a signal is tried again.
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

// A missing file and an empty one look the same here; TryReadFile tells them apart.
std::string ReadFile(const std::string& path) { return TryReadFile(path).value_or(""); }

bool WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing first flushes the buffer, so a late write error still shows in fail().
  out.close();
  return !out.fail();
}

StreamCapture::StreamCapture(int fd, const std::string& path) : fd_(fd), path_(path) {
  // Text buffered so far belongs to the old target, so it must leave before the descriptor is
  // switched.
  std::fflush(nullptr);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return;
  // The duplicate remembers the original target and is close-on-exec, so programs started
  // meanwhile do not inherit it.
  saved_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (saved_ >= 0 && ::dup2(file, fd) < 0) closeFd(saved_);
  ::close(file);
}

StreamCapture::~StreamCapture() { Finish(); }

std::string StreamCapture::Finish() {
  // True after a failed set-up or an earlier Finish, so the destructor may follow an explicit
  // call.
  if (saved_ < 0) return "";
  // Buffered text must reach the file before the descriptor is restored, or it would be missing
  // from the result.
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  closeFd(saved_);
  return ReadFile(path_);
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 ProcessOptions options) {
  agent_side::SpawnOptions spawn;
  spawn.argv0 = std::move(options.argv0);
  spawn.env = std::move(options.env);
  spawn.input = std::move(options.input);
  spawn.inheritSignals = options.inheritSignals;
  if (sdk::errs::Error err = child_.Start(program, args, spawn)) startError_ = err->Error();
}

void Process::Signal(int sig) { child_.Signal(sig); }

void Process::Kill() { child_.Kill(); }

std::optional<Exit> Process::Wait(milliseconds timeout) {
  // Empty both for a child that never started and for one still running at the deadline.
  if (!started() || !child_.AwaitExit(Clock::now() + timeout)) return std::nullopt;
  // Whatever the child wrote is in the pipes by now; a grandchild that kept
  // them open must not hold up the wait.
  child_.StopCapture();
  const int status = child_.waitStatus();
  Exit e;
  // An exit with 3 gives exited and code 3; death by SIGKILL sets only signal, to 9.
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

bool Process::WaitForStdout(const std::function<bool(const std::string&)>& done,
                            milliseconds timeout) {
  return child_.WaitForStdout(done, Clock::now() + timeout);
}

}  // namespace test_support
