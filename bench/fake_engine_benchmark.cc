// The fake engine's own request rate: plain keep-alive HTTP/1.1 over one
// connection per thread, without libcurl, so the figure is the server's.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "bench/bench_support.h"

namespace {

// The running tasks of the service loner: one task, sent with Content-Length.
constexpr std::string_view kRequest =
    "GET /v1.41/tasks?filters=%7B%22desired-state%22%3A%5B%22running%22%5D%2C%22service%22%3A%5B%"
    "22ord4mjlsdxrvqjnzzhs251lo0%22%5D%7D HTTP/1.1\r\nHost: localhost\r\n\r\n";

int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// Reads one answer with a Content-Length body; false on any surprise.
bool readAnswer(int fd, std::string& buf) {
  buf.clear();
  char chunk[8192];
  size_t need = std::string::npos;
  while (buf.size() < need) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return false;
      size_t len = 0;
      std::from_chars(buf.data() + cl + 16, buf.data() + end, len);
      need = end + 4 + len;
    }
  }
  return buf.size() == need;
}

void BM_FakeEngineRequests(benchmark::State& state) {
  int fd = connectTo(bench::SampleEngineSocket());
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::string buf;
  for (auto _ : state) {
    if (send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(kRequest.size()) ||
        !readAnswer(fd, buf)) {
      state.SkipWithError("broken answer");
      break;
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FakeEngineRequests)->UseRealTime();
BENCHMARK(BM_FakeEngineRequests)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
