// A counting stand-in in front of a real Engine: listens on a Unix socket,
// forwards every connection byte for byte to the Engine's socket, and counts
// the HTTP requests that pass towards the Engine. The benchmarks' requests
// are GETs without a body, so each end of a request head ("\r\n\r\n") is one
// request.
//
// Thread-safety: one thread accepts, two per connection move bytes; Requests
// may be read from any thread.
#ifndef BENCH_PROXY_H_
#define BENCH_PROXY_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class CountingProxy {
 public:
  // Ends the run when it cannot listen on listenPath.
  CountingProxy(const std::string& listenPath, std::string enginePath);
  // Closes every connection and joins the threads.
  ~CountingProxy();
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;

  int64_t Requests() const { return requests_.load(); }

 private:
  void acceptLoop();
  // Moves bytes from one descriptor to the other until either side ends;
  // counts request heads when toEngine.
  void pipe(int from, int to, bool toEngine);

  std::string enginePath_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::atomic<int64_t> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards what follows
  std::vector<std::thread> pipes_;
  std::vector<int> fds_;
};

}  // namespace bench

#endif  // BENCH_PROXY_H_
