/*
 * Wraps the system calls under the log: stamped lines written to a descriptor, operations on the
 * log file, the fatal exit, and a datagram client for the system log. File and stream output goes
 * through one write loop. The client keeps its socket under its own mutex: the public methods take
 * the lock, and the Locked ones expect it to be held.
 */
#include "sdk/log/log_nix.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sdk/text/errno_text.h"
#include "sdk/text/format.h"

namespace sdk::log::internal {
namespace {

// Writes all of data, going on after short writes and interruptions.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again; on other errors the
      // rest of the data is dropped.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string localTimestamp(bool micros) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm tm;
  ::localtime_r(&tv.tv_sec, &tm);
  std::string out = text::Format("%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Padding to six digits keeps the fraction correct and the stamp's width fixed: 42 microseconds
  // give ".000042".
  if (micros) out += text::Format(".%06d", static_cast<int64_t>(tv.tv_usec));
  return out;
}

void LineWriter::writeLine(std::string_view message) const {
  std::string line = localTimestamp(true);
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  // The stamp and space make line non-empty, so back() is defined even for an empty message.
  if (line.back() != '\n') line += '\n';
  writeAll(fd_, line);
}

int openLogFile(const std::string& name, bool truncate) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int fd;
  do {
    fd = ::open(name.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool fileSize(const std::string& name, int64_t* size) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return false;
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

void removeFile(const std::string& name) { std::remove(name.c_str()); }

std::string renameFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  return text::Format("rename %s %s: %s", from, to, text::ErrnoText(errno));
}

void exitWithMessage(std::string_view message) {
  std::string line = localTimestamp(false);
  line += ' ';
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line);
  ::_exit(1);
}

SysLogWriter::~SysLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

errs::Error SysLogWriter::connect() {
  std::lock_guard<std::mutex> lock(mu_);
  return connectLocked();
}

errs::Error SysLogWriter::connectLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared before the steps that can fail, so a failed reconnect leaves the client unconnected
    // and not holding a closed descriptor.
    fd_ = -1;
  }
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, since the zero left by memset must remain
  // as its terminator.
  if (path_.size() >= sizeof addr.sun_path) {
    return errs::Platform(text::Format("dial unixgram %s: socket path too long", path_));
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::Platform(text::Format("socket: %s", text::ErrnoText(errno)));
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(fd);
    return errs::Platform(text::Format("dial unixgram %s: %s", path_, text::ErrnoText(err)));
  }
  fd_ = fd;
  return nullptr;
}

errs::Error SysLogWriter::sendLocked(const std::string& packet) {
  if (fd_ < 0) return errs::Platform("not connected");
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a broken connection come back as an error and not as a SIGPIPE.
    n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errs::Platform(text::Format("write unixgram %s: %s", path_, text::ErrnoText(errno)));
  }
  return nullptr;
}

errs::Error SysLogWriter::write(int severity, std::string_view message) {
  const std::string packet = text::Format("<%d>%s: %s", facility_ * 8 + severity, tag_, message);
  std::lock_guard<std::mutex> lock(mu_);
  // A null error means success. The first failure's text is dropped: the caller gets the
  // reconnect's error or the second send's.
  if (!sendLocked(packet)) return nullptr;
  ORV_RETURN_IF_ERROR(connectLocked());
  return sendLocked(packet);
}

}  // namespace sdk::log::internal
