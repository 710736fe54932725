// Platform pieces of the process log: local time stamps, the time-stamping
// line writer, the log file's system calls and the system-log client.
#ifndef SDK_LOG_LOG_NIX_H_
#define SDK_LOG_LOG_NIX_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "sdk/errs/errs.h"

namespace sdk::log::internal {

// Local "YYYY/MM/DD HH:MM:SS", with ".uuuuuu" appended when micros is true.
std::string localTimestamp(bool micros);

// Writes each line as one write(2) to fd, after a local time stamp with
// microseconds and a space; adds the line break when the message lacks one.
// Does not own fd. Write failures are ignored: the log has nowhere to report
// them.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  void writeLine(std::string_view message) const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens the log file for writing with permissions 0644, creating it when
// missing: appending (lines already there are kept) or emptied. -1 on failure.
int openLogFile(const std::string& name, bool truncate);
// The file's size; false when it cannot be looked up.
bool fileSize(const std::string& name, int64_t* size);
// Removes a file or an empty directory; failures are ignored.
void removeFile(const std::string& name);
// Renames from to to; the failure's text, or empty on success.
std::string renameFile(const std::string& from, const std::string& to);
// Writes the local date and time, a space and message as one line to stderr
// and ends the process with status 1, without running exit handlers (other
// threads may be blocked on the log's lock).
[[noreturn]] void exitWithMessage(std::string_view message);

// A client of the system log over a Unix datagram socket: each message is
// sent as "<PRI>TAG: MESSAGE", PRI being facility * 8 + severity. A failed
// send reconnects once and sends again before the failure is reported.
// Safe for concurrent use.
class SysLogWriter {
 public:
  SysLogWriter(std::string socketPath, std::string tag, int facility)
      : path_(std::move(socketPath)), tag_(std::move(tag)), facility_(facility) {}
  ~SysLogWriter();
  SysLogWriter(const SysLogWriter&) = delete;
  SysLogWriter& operator=(const SysLogWriter&) = delete;

  errs::Error connect();
  errs::Error write(int severity, std::string_view message);

 private:
  errs::Error connectLocked();
  errs::Error sendLocked(const std::string& packet);

  const std::string path_;
  const std::string tag_;
  const int facility_;
  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace sdk::log::internal

#endif  // SDK_LOG_LOG_NIX_H_
