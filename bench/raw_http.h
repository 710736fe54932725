// The bare client of the benchmarks: HTTP/1.1 GETs on one kept Unix-socket
// connection, with no library in between, so that its time is the least any
// client can spend on the same Engine requests. It reads Content-Length and
// chunked bodies into a buffer it reuses, and nothing else: no redirects, no
// trailers, no pipelining.
//
// Thread-safety: one RawHttp per thread.
#ifndef BENCH_RAW_HTTP_H_
#define BENCH_RAW_HTTP_H_

#include <memory>
#include <string>
#include <string_view>

namespace bench {

class RawHttp {
 public:
  explicit RawHttp(std::string socketPath) : path_(std::move(socketPath)) {}
  ~RawHttp();
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  // One GET of target ("/v1.41/services"); the body stays in Body() until the
  // next call. False (with Error() saying why) on any failure; the connection
  // is then dropped and the next call opens a new one.
  bool Get(std::string_view target);
  std::string_view Body() const { return body_; }
  int Status() const { return status_; }
  const std::string& Error() const { return error_; }
  // Bytes moved within the receive buffer so far: the client's own copying,
  // which must stay small beside the bodies it reads.
  size_t MovedBytes() const { return moved_; }

 private:
  bool connect();
  bool fail(std::string why);
  // Makes sure the buffer holds at least n unread bytes; they are moved to
  // its start only when a receive needs the room behind them.
  bool fill(size_t n);
  std::string_view unread() const { return {buf_.get() + pos_, len_ - pos_}; }

  std::string path_;
  int fd_ = -1;
  std::string request_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, len_ = 0, pos_ = 0, moved_ = 0;
  std::string body_;
  int status_ = 0;
  std::string error_;
};

}  // namespace bench

#endif  // BENCH_RAW_HTTP_H_
