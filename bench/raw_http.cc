#include "bench/raw_http.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstring>

#include "sdk/text/errno_text.h"

namespace bench {

RawHttp::~RawHttp() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttp::fail(std::string why) {
  error_ = std::move(why);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return false;
}

bool RawHttp::connect() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) return fail("socket path too long");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail("socket: " + sdk::text::ErrnoText(errno));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("connect " + path_ + ": " + sdk::text::ErrnoText(errno));
  }
  len_ = pos_ = 0;
  return true;
}

bool RawHttp::fill(size_t n) {
  // Bytes already there are left where they are: a chunked answer is read as
  // one chunk after another out of what one recv brought, and moving the
  // unread rest to the front for each chunk copied that rest again per chunk
  // (for 2 KiB chunks, some 200 kB moved for each 2 kB read).
  while (len_ - pos_ < n) {
    if (cap_ - len_ < 65536 || cap_ - pos_ < n) {
      // Room at the end only when a recv needs it: the unread bytes go to
      // the front, into a bigger buffer if they and n would not fit.
      const size_t unread = len_ - pos_;
      const size_t need = n + 65536;
      if (need > cap_) {
        // Grown by doubling into uninitialised room: no zero-filling.
        size_t cap = std::max({2 * cap_, need, size_t{262144}});
        std::unique_ptr<char[]> bigger(new char[cap]);
        if (unread > 0) std::memcpy(bigger.get(), buf_.get() + pos_, unread);
        buf_ = std::move(bigger);
        cap_ = cap;
      } else if (unread > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, unread);
      }
      moved_ += unread;
      pos_ = 0;
      len_ = unread;
    }
    ssize_t got = ::recv(fd_, buf_.get() + len_, cap_ - len_, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      return fail(got == 0 ? "connection closed" : "recv: " + sdk::text::ErrnoText(errno));
    }
    len_ += static_cast<size_t>(got);
  }
  return true;
}

bool RawHttp::Get(std::string_view target) {
  if (fd_ < 0 && !connect()) return false;
  request_.assign("GET ");
  request_.append(target);
  request_.append(" HTTP/1.1\r\nHost: localhost\r\n\r\n");
  if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request_.size())) {
    return fail("send failed");
  }
  // The head.
  size_t headEnd;
  while ((headEnd = unread().find("\r\n\r\n")) == std::string_view::npos) {
    // Asking for one byte more than is unread forces at least one recv; otherwise the loop would
    // spin on the same bytes.
    if (!fill(len_ - pos_ + 1)) return false;
  }
  // This view points into the buffer, so the status and headers must be parsed before the next
  // fill.
  std::string_view head = unread().substr(0, headEnd);
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return fail("not an HTTP/1.1 answer");
  std::from_chars(head.data() + 9, head.data() + 12, status_);
  bool chunked = false;
  size_t length = std::string_view::npos;
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t next = head.find("\r\n", at + 2);
    // On the last header next is npos, and substr then takes the rest of the head.
    std::string_view line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
    at = next;
    if (line.size() > 16 && strncasecmp(line.data(), "Content-Length: ", 16) == 0) {
      std::from_chars(line.data() + 16, line.data() + line.size(), length);
    } else if (line.size() >= 26 && strncasecmp(line.data(), "Transfer-Encoding: chunked", 26) == 0) {
      chunked = true;
    }
  }
  pos_ += headEnd + 4;
  body_.clear();
  if (!chunked) {
    if (length == std::string_view::npos) return fail("neither Content-Length nor chunked");
    if (!fill(length)) return false;
    body_.assign(buf_.get() + pos_, length);
    pos_ += length;
    return true;
  }
  while (true) {
    size_t lineEnd;
    while ((lineEnd = unread().find("\r\n")) == std::string_view::npos) {
      if (!fill(len_ - pos_ + 1)) return false;
    }
    const char* line = buf_.get() + pos_;
    size_t size = 0;
    // Sizes are hexadecimal: "1a" is 26, so the fill below asks for 28 bytes, the chunk and its
    // line end. Parsing stops at the first other character, which skips a chunk extension.
    auto [p, ec] = std::from_chars(line, line + lineEnd, size, 16);
    if (ec != std::errc() || p == line) return fail("bad chunk size");
    pos_ += lineEnd + 2;
    if (!fill(size + 2)) return false;
    body_.append(buf_.get() + pos_, size);
    pos_ += size + 2;
    if (size == 0) return true;
  }
}

}  // namespace bench
