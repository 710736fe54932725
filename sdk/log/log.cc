// The process-wide state of the log and the line road: level filter, system
// log, log file checks and rotation.
#include "sdk/log/log.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/log/log_nix.h"
#include "sdk/text/format.h"

namespace sdk::log {
namespace {

struct State {
  std::mutex logLock;
  // Read without the lock on every line; atomics keep a concurrent Configure
  // (tests only) defined.
  std::atomic<int> logLevel{Info};
  std::atomic<int> logMode{Plain};
  // Guarded by logLock.
  std::optional<internal::LineWriter> lineWriter;
  std::string logFileName;
  int64_t logFileSize = 0;
  int logFileHandle = -1;
  int64_t recordedSize = 0;
  // Set while the mode is System; replaced only by Configure, which must not
  // race with logging.
  std::shared_ptr<internal::SysLogWriter> systemWriter;
};

State& state() {
  // Never destroyed: threads may still log while the process ends.
  static State* s = new State;
  return *s;
}

void closeLogFile(State& s) {
  if (s.logFileHandle >= 0) {
    ::close(s.logFileHandle);
    s.logFileHandle = -1;
  }
}

// Opens the log file for appending: lines already in it are never overwritten.
void reopenLogFile(State& s) {
  closeLogFile(s);
  s.logFileHandle = internal::openLogFile(s.logFileName, /*truncate=*/false);
  if (s.logFileHandle < 0) {
    internal::exitWithMessage(text::Format("Cannot open log file %s", s.logFileName));
  }
  s.lineWriter.emplace(s.logFileHandle);
}

// Moves the log file to NAME.old and starts an empty one.
void moveLogFile(State& s) {
  const std::string oldName = s.logFileName + ".old";
  closeLogFile(s);
  s.lineWriter.reset();
  internal::removeFile(oldName);
  const std::string renameErr = internal::renameFile(s.logFileName, oldName);
  s.logFileHandle = internal::openLogFile(s.logFileName, /*truncate=*/true);
  if (s.logFileHandle < 0) {
    std::string message = text::Format("Cannot open log file %s", s.logFileName);
    if (!renameErr.empty()) {
      message = text::Format("%s and cannot rename it: %s", message, renameErr);
    }
    internal::exitWithMessage(message);
  }
  s.lineWriter.emplace(s.logFileHandle);
  if (!renameErr.empty()) {
    s.lineWriter->writeLine(text::Format("cannot rename log file \"%s\" to \"%s\":%s\n",
                                         s.logFileName, oldName, renameErr));
    s.lineWriter->writeLine(
        text::Format("Logfile %q size reached configured limit LogFileSize but moving it to %q "
                     "failed. The logfile was truncated.",
                     s.logFileName, oldName));
  }
}

// Checks the log file before each line in File mode: reopens it when it was
// removed, emptied or shortened, and moves it to NAME.old once it has grown
// past the limit. Runs under logLock.
void rotateLog(State& s) {
  if (s.logMode.load(std::memory_order_relaxed) != File) return;

  int64_t size = 0;
  const bool found = internal::fileSize(s.logFileName, &size);
  if (!found || size == 0 || s.recordedSize > size) {
    reopenLogFile(s);
    s.recordedSize = 0;
    return;
  }
  if (s.logFileSize != 0) {
    s.recordedSize = size;
    if (size > s.logFileSize) {
      moveLogFile(s);
      return;
    }
  }
  // The first line after Configure finds the file unchanged but not open yet.
  if (s.logFileHandle < 0) reopenLogFile(s);
}

// Severity of the system log for a level; -1 for none.
int sysLogSeverity(int level) {
  switch (level) {
    case Info:
      return 6;
    case Crit:
      return 2;
    case Err:
      return 3;
    case Warning:
      return 4;
    case Debug:
    case Trace:
      return 7;
    default:
      return -1;
  }
}

void procSysLog(State& s, std::string_view format, text::Args args, int level) {
  const int severity = sysLogSeverity(level);
  if (severity < 0) return;
  const std::shared_ptr<internal::SysLogWriter> writer = s.systemWriter;
  if (!writer) return;
  if (errs::Error err = writer->write(severity, text::FormatArgs(format, args))) {
    const std::string notice = text::Format("failed to write to syslog: %s", err);
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, notice.data(), notice.size());
  }
}

}  // namespace

errs::Error Configure(const Config& config) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.logLock);
  closeLogFile(s);
  s.lineWriter.reset();
  s.systemWriter.reset();
  s.recordedSize = 0;
  s.logFileName = config.fileName;
  s.logFileSize = config.fileSize;
  s.logLevel.store(config.level);
  s.logMode.store(Plain);

  switch (config.mode) {
    case Plain:
      return nullptr;
    case File:
      if (config.fileName.empty()) return errs::New("log file name is empty");
      // The file is opened by the first line, so that a failure to open it
      // ends the process as it does on every later reopen.
      s.logMode.store(File);
      return nullptr;
    case System: {
      auto writer = std::make_shared<internal::SysLogWriter>(config.sysLogSocket, config.sysLogTag,
                                                             config.sysLogFacility);
      if (errs::Error err = writer->connect()) {
        return errs::Wrap(err, "cannot connect to the system log");
      }
      s.systemWriter = std::move(writer);
      s.logMode.store(System);
      return nullptr;
    }
  }
  return errs::Errorf("unknown log mode %d", static_cast<int>(config.mode));
}

void AttachLineWriter(int fd) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.logLock);
  if (fd < 0) {
    s.lineWriter.reset();
  } else {
    s.lineWriter.emplace(fd);
  }
}

bool CheckLogLevel(int level) { return level <= state().logLevel.load(std::memory_order_relaxed); }

void procLog(std::string_view format, text::Args args, int level) {
  if (!CheckLogLevel(level)) return;
  State& s = state();
  if (s.logMode.load(std::memory_order_relaxed) == System) {
    procSysLog(s, format, args, level);
    return;
  }
  const std::string message = text::FormatArgs(format, args);
  std::lock_guard<std::mutex> lock(s.logLock);
  rotateLog(s);
  // Before a writer is attached the line has nowhere to go.
  if (s.lineWriter) s.lineWriter->writeLine(message);
}

}  // namespace sdk::log
