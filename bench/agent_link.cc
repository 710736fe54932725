#include "bench/agent_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// No wait of a benchmark may last longer; a plugin that hangs fails the run.
constexpr int kWaitMs = 120000;

void putLE(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t getLE(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The number after "name": in a compact JSON object, or -1.
int64_t memberNumber(std::string_view body, std::string_view name) {
  // Appended, not `"\"" + std::string(...)`: g++ 12 at -O3 fails that on a
  // false -Wrestrict.
  std::string pattern = "\"";
  pattern += name;
  pattern += "\":";
  size_t at = body.find(pattern);
  if (at == std::string_view::npos) return -1;
  int64_t v = -1;
  const char* p = body.data() + at + pattern.size();
  std::from_chars(p, body.data() + body.size(), v);
  return v;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string exportBody(uint32_t id, const ExportCall& call) {
  std::string body = "{\"id\":";
  body += std::to_string(id);
  body += ",\"type\":6,\"key\":";
  body += quoted(call.key);
  if (!call.params.empty()) {
    body += ",\"parameters\":[";
    for (size_t i = 0; i < call.params.size(); ++i) {
      if (i) body += ',';
      body += quoted(call.params[i]);
    }
    body += "]";
  }
  return body + ",\"timeout\":30}";
}

void checkAnswer(const std::string& body) {
  // A value's quotes are escaped, so the raw text "error": is the member.
  if (memberNumber(body, "type") != 7 || body.find("\"error\":") != std::string::npos ||
      body.find("\"value\":") == std::string::npos) {
    Die("unexpected export answer: " + body.substr(0, 300));
  }
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<int>& keep_fds = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Dup to itself clears close-on-exec (pipes are made without it anyway).
  for (int fd : keep_fds) posix_spawn_file_actions_adddup2(&actions, fd, fd);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int64_t statusField(const std::string& text, const char* name) {
  size_t at = text.find(name);
  if (at == std::string::npos) return 0;
  int64_t v = 0;
  const char* p = text.c_str() + at + std::strlen(name);
  while (*p == ' ' || *p == '\t') ++p;
  std::from_chars(p, text.c_str() + text.size(), v);
  return v;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

void Die(const std::string& message) {
  fprintf(stderr, "bench: %s\n", message.c_str());
  fflush(stdout);
  _exit(1);
}

AgentLink::~AgentLink() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

void AgentLink::Start(const std::string& program) {
  char tmpl[] = "/tmp/orv-bench-agent-XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp failed");
  dir_ = tmpl;
  std::string path = dir_ + "/agent.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0) {
    Die("cannot listen on " + path);
  }
  auto t0 = Clock::now();
  pid_ = spawn({program, path});
  pollfd pfd{listener, POLLIN, 0};
  if (::poll(&pfd, 1, 10000) != 1) Die("the plugin did not connect");
  fd_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir_.c_str());
  if (fd_ < 0) Die("accept failed");
  send(R"({"id":1,"type":2,"version":"6.4.0"})");
  std::string reply = readReply();
  register_time_ = Clock::now() - t0;
  if (memberNumber(reply, "type") != 3 || reply.find("\"DockerSwarm\"") == std::string::npos) {
    Die("unexpected register answer: " + reply);
  }
  send(R"({"id":2,"type":4})");
}

void AgentLink::send(const std::string& body) {
  putLE(out_, 1);
  putLE(out_, static_cast<uint32_t>(body.size()));
  out_ += body;
  pump(false);
}

// Moves bytes both ways without blocking on either: the plugin logs while it
// serves, and an agent that only wrote would soon have both sockets full.
void AgentLink::pump(bool wait) {
  pollfd pfd{fd_, static_cast<short>(POLLIN | (out_.size() > out_pos_ ? POLLOUT : 0)), 0};
  int r = ::poll(&pfd, 1, wait ? kWaitMs : 0);
  if (r < 0 && errno == EINTR) return;
  if (r == 0) {
    if (wait) Die("the plugin sent nothing for 120 s");
    return;
  }
  if (pfd.revents & POLLOUT) {
    ssize_t put = ::send(fd_, out_.data() + out_pos_, out_.size() - out_pos_,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && errno != EAGAIN && errno != EINTR) Die("cannot write to the plugin");
    if (put > 0) out_pos_ += static_cast<size_t>(put);
    if (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
    }
  }
  if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0) Die("the plugin closed the agent connection");
    if (got < 0 && errno != EAGAIN && errno != EINTR) Die("cannot read from the plugin");
    if (got > 0) in_.append(buf, static_cast<size_t>(got));
  }
}

std::string AgentLink::readReply() {
  while (true) {
    if (in_.size() - in_pos_ >= 8) {
      auto* head = reinterpret_cast<const unsigned char*>(in_.data() + in_pos_);
      if (getLE(head) != 1) Die("a frame with a type header other than 1");
      size_t length = getLE(head + 4);
      if (in_.size() - in_pos_ >= 8 + length) {
        std::string body = in_.substr(in_pos_ + 8, length);
        in_pos_ += 8 + length;
        if (in_pos_ == in_.size()) {
          in_.clear();
          in_pos_ = 0;
        } else if (in_pos_ > (1 << 20)) {
          in_.erase(0, in_pos_);
          in_pos_ = 0;
        }
        if (memberNumber(body, "type") != 1) return body;  // not a Log Request
        continue;
      }
    }
    pump(true);
  }
}

std::string AgentLink::Export(const ExportCall& call) {
  uint32_t id = next_id_++;
  send(exportBody(id, call));
  std::string reply = readReply();
  checkAnswer(reply);
  if (memberNumber(reply, "id") != id) Die("answer to another request: " + reply.substr(0, 200));
  return reply;
}

void AgentLink::ExportMany(const ExportCall& call, int count, int in_flight) {
  int sent = 0, answered = 0;
  for (; sent < std::min(count, in_flight); ++sent) send(exportBody(next_id_++, call));
  while (answered < count) {
    checkAnswer(readReply());
    ++answered;
    if (sent < count) {
      send(exportBody(next_id_++, call));
      ++sent;
    }
  }
}

void AgentLink::Terminate() {
  send(R"({"id":3,"type":5})");
  while (out_pos_ < out_.size()) pump(true);
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the plugin did not end with 0");
      return;
    }
    ::usleep(5000);
  }
  Die("the plugin did not end after the Terminate Request");
}

std::chrono::nanoseconds AgentLink::Cpu() const {
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
    Die("cannot read the plugin's CPU clock");
  }
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Memory AgentLink::ReadMemory() const {
  std::string proc = "/proc/" + std::to_string(pid_);
  std::string status = slurp(proc + "/status");
  Memory m;
  m.rss = statusField(status, "VmRSS:") * 1024;
  m.peak = statusField(status, "VmHWM:") * 1024;
  m.threads = static_cast<int>(statusField(status, "Threads:"));
  m.anon = statusField(slurp(proc + "/smaps_rollup"), "\nAnonymous:") * 1024;
  return m;
}

void AgentLink::ResetPeak() const {
  std::ofstream out("/proc/" + std::to_string(pid_) + "/clear_refs");
  out << "5";
}

std::chrono::nanoseconds RunCommand(const std::vector<std::string>& argv, int64_t* peak_rss,
                                    const std::vector<int>& keep_fds) {
  auto t0 = Clock::now();
  pid_t pid = spawn(argv, keep_fds);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) Die("wait4 failed");
  auto wall = Clock::now() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(argv[0] + " failed");
  if (peak_rss) *peak_rss = usage.ru_maxrss * 1024;
  return wall;
}

}  // namespace bench
