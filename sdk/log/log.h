// Package log: the process's own log. One process-wide sink with a level
// filter; lines go to a time-stamping line writer (Plain), to the system log
// (System) or to a size-limited log file with one ".old" generation (File).
//
// Plugins reach it through the Logger made by New, which puts "[module] " in
// front of every format text. The state starts at level 0, Plain mode and no
// line writer: until Configure or AttachLineWriter is called every line is
// dropped.
//
// Thread-safety: every operation may be called from any thread. Configure and
// AttachLineWriter are meant for start-up (and tests); they must not race with
// logging from other threads.
#ifndef SDK_LOG_LOG_H_
#define SDK_LOG_LOG_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/errs/errs.h"
#include "sdk/log/logger.h"
#include "sdk/text/format.h"

namespace sdk::log {

enum Mode : int { Plain = 0, System = 1, File = 2 };

// Facility of the system log messages (RFC 3164 numbering): user.
inline constexpr int kFacilityUser = 1;

struct Config {
  int level = Info;
  Mode mode = Plain;
  // File mode: path of the log file and its size limit in bytes (0: none).
  std::string fileName = "";
  int64_t fileSize = 0;
  // System mode: path of the datagram socket of the system log, the identity
  // tag and the facility put in front of each message.
  std::string sysLogSocket = "/dev/log";
  std::string sysLogTag = "";
  int sysLogFacility = kFacilityUser;
};

// Replaces the whole process-wide state: closes what was open (file, system
// log connection), detaches the line writer, then applies config. In File
// mode the file is opened (appending) by the first line, so that a failure to
// open it ends the process like every later reopen does (status 1). In System
// mode the socket is connected at once; a failure is returned and leaves the
// log dropping lines.
errs::Error Configure(const Config& config);

// Makes a time-stamping line writer on fd (not owned, never closed here) the
// writer of Plain mode; a negative fd detaches it.
void AttachLineWriter(int fd);

// A Logger whose lines begin with "[module] " (nothing for an empty module).
std::shared_ptr<Logger> New(const std::string& module);

// True when a line of the level is written.
bool CheckLogLevel(int level);

// Writes one line of the level made from format and args, if the level allows.
void procLog(std::string_view format, text::Args args, int level);

namespace internal {
template <typename... A>
void logAt(int level, std::string_view format, const A&... args) {
  if (!CheckLogLevel(level)) return;
  if constexpr (sizeof...(A) == 0) {
    procLog(format, {}, level);
  } else {
    const std::array<text::Arg, sizeof...(A)> captured{text::Arg(args)...};
    procLog(format, captured, level);
  }
}
}  // namespace internal

template <typename... A>
void Infof(std::string_view format, const A&... args) {
  internal::logAt(Info, format, args...);
}
template <typename... A>
void Critf(std::string_view format, const A&... args) {
  internal::logAt(Crit, format, args...);
}
template <typename... A>
void Errf(std::string_view format, const A&... args) {
  internal::logAt(Err, format, args...);
}
template <typename... A>
void Warningf(std::string_view format, const A&... args) {
  internal::logAt(Warning, format, args...);
}
template <typename... A>
void Debugf(std::string_view format, const A&... args) {
  internal::logAt(Debug, format, args...);
}
template <typename... A>
void Tracef(std::string_view format, const A&... args) {
  internal::logAt(Trace, format, args...);
}

}  // namespace sdk::log

#endif  // SDK_LOG_LOG_H_
