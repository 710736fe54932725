// What tests across the tree share: a temporary directory, whole-file reads
// and writes, a redirected standard stream, and a child process with its
// output captured and every wait bounded by a deadline.
#ifndef TESTS_SUPPORT_SUPPORT_H_
#define TESTS_SUPPORT_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/agent_side/child.h"

namespace test_support {

using std::chrono::milliseconds;

// A directory made by mkdtemp as /tmp/PREFIX-XXXXXX, removed with its content.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when mkdtemp failed; path() is empty then.
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // path()/name.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of a file; nothing when it cannot be read.
std::optional<std::string> TryReadFile(const std::string& path);
// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes the whole file, replacing it; false on any failure.
bool WriteFile(const std::string& path, std::string_view content);

// False when fd did not become readable (or hung up) before the deadline.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline);

// Sends one of this process's own descriptors (STDOUT_FILENO, STDERR_FILENO)
// to a file until Finish or destruction, for code that writes there directly.
class StreamCapture {
 public:
  StreamCapture(int fd, const std::string& path);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  bool ok() const { return saved_ >= 0; }
  // Restores the descriptor; what was written meanwhile.
  std::string Finish();

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

// How a process ended.
struct Exit {
  bool exited = false;  // true: code is the exit status; false: signal ended it
  int code = -1;
  int signal = 0;
  // The shell's form: the exit status, or 128 + the signal.
  int status() const { return exited ? code : 128 + signal; }
};

struct ProcessOptions {
  // The child's argv[0]; none: the program as given.
  std::optional<std::string> argv0 = std::nullopt;
  // Changes to the environment: NAME=VALUE set, or NAME removed when nullopt.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  // Standard input, fed through a pipe that closes after it; none: /dev/null.
  std::optional<std::string> input = std::nullopt;
  // Start with this process's signal mask and ignored signals, for tests of
  // what a child does with them; otherwise nothing blocked, all defaults.
  bool inheritSignals = false;
};

// A started child: program is searched in PATH when it has no slash, args do
// not count it. Standard output and error are read into memory while it runs,
// so it never blocks on them. Killed and reaped on destruction if still running.
// The agent-side stand-ins' child (tools/agent_side) with the tests' waits.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          ProcessOptions options = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // False when the program could not be started; startError() says why.
  bool started() const { return child_.started(); }
  const std::string& startError() const { return startError_; }
  pid_t pid() const { return child_.pid(); }

  void Signal(int sig);
  void Kill();
  // The exit, or nothing when the process still runs after the timeout (or
  // never started). Output written before the exit is all in Stdout/Stderr.
  std::optional<Exit> Wait(milliseconds timeout);
  // Waits until done(standard output so far) holds; false after the timeout
  // or once the output can grow no more without it holding.
  bool WaitForStdout(const std::function<bool(const std::string&)>& done, milliseconds timeout);

  // What was captured so far.
  std::string Stdout() const { return child_.Stdout(); }
  std::string Stderr() const { return child_.Stderr(); }

 private:
  agent_side::Child child_;
  std::string startError_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_SUPPORT_H_
