#include "tools/agent_driver/driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "sdk/plugin/comms/protocol.h"
#include "sdk/text/format.h"
#include "sdk/text/json.h"
#include "sdk/text/utf8.h"

extern char** environ;

namespace agent_driver {
namespace {

namespace comms = sdk::comms;
namespace text = sdk::text;
using Clock = std::chrono::steady_clock;

// A frame body larger than this is not read: no plugin of ours sends one, and
// a corrupt length must not make the driver allocate gigabytes.
constexpr int32_t kMaxBody = 256 << 20;

// After the plugin has gone, how long its pipes and socket may take to drain.
constexpr auto kDrainGrace = std::chrono::milliseconds(1000);

std::string Errno(int e) { return std::strerror(e); }

std::string SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "?";
}

std::string JsonString(std::string_view s) {
  std::string out;
  text::AppendJsonString(out, s);
  return out;
}

std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// A body can be printed as it is when it is one line of valid UTF-8 that no
// reader would mistake for one of the driver's own "#" lines.
bool PrintableBody(std::string_view body) {
  if (body.empty() || body.front() == '#') return false;
  while (!body.empty()) {
    text::Decoded d = text::DecodeRune(body);
    if (!d.valid || d.rune < 0x20 || d.rune == 0x7f) return false;
    body.remove_prefix(d.size);
  }
  return true;
}

// Shell-like quoting of a parameter in value lines: bare when unambiguous.
std::string QuoteParam(const std::string& p) {
  bool bare = !p.empty();
  for (char c : p) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-/:@%+,=", c))) {
      bare = false;
    }
  }
  if (bare) return p;
  std::string out = "'";
  for (char c : p) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string_view SeverityName(uint32_t s) {
  static constexpr std::string_view kNames[] = {"Info", "Crit", "Err", "Warning", "Debug", "Trace"};
  return s < std::size(kNames) ? kNames[s] : "?";
}

bool ParseInt(std::string_view s, int64_t* v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size();
}

class Session {
 public:
  explicit Session(const Options& o) : opt_(o), timeout_(std::chrono::milliseconds(o.timeoutMs)) {
    st_.exportTimeout = o.exportTimeout;
  }
  ~Session() { Cleanup(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int Run();
  bool gotValue() const { return gotValue_; }

 private:
  enum class Link { kWaiting, kConnected, kClosed, kNone };

  errs::Error Prepare();
  errs::Error Listen();
  errs::Error Spawn();
  void LinkLoop();
  void ReadFrames(int fd);
  void HandleFrame(uint32_t typeHeader, const std::string& body);
  void CaptureLoop();

  errs::Error Execute(const Command& c);
  errs::Error AwaitConnection(int* fd);
  errs::Error Send(int fd, std::string_view bytes);
  template <typename Pred>
  errs::Error WaitFor(const Command& c, std::string_view what, Pred done);
  bool AwaitExit(Clock::duration limit);
  void KillPlugin(const std::string& why);
  void Finish();
  void ShutdownLink(int how);
  void Cleanup();

  void Out(const std::string& line);
  void Note(const std::string& line);

  const Options opt_;
  const Clock::duration timeout_;
  RequestState st_;

  std::string dir_;
  std::string socketPath_;
  int listenFd_ = -1;
  int stopRd_ = -1, stopWr_ = -1;  // wakes the helper threads
  int outRd_ = -1, errRd_ = -1;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;  // reaped; main thread only
  int status_ = 0;
  bool timedOut_ = false;  // a wait's deadline passed
  bool failed_ = false;    // the run did not go as the script said
  std::thread link_, capture_;
  std::string stdout_, stderr_;  // written by the capture thread until joined

  std::mutex outMu_;  // one whole line at a time on stdout and stderr

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  Link link_state_ = Link::kWaiting;
  std::string noLinkReason_;
  int connFd_ = -1;
  int64_t frames_ = 0, responses_ = 0;
  int64_t framesSeen_ = 0, responsesSeen_ = 0;  // what waits have taken
  std::vector<std::string> logs_;
  size_t logsSeen_ = 0;
  bool captureDone_ = false;
  std::map<uint32_t, std::deque<SentExport>> pending_;
  bool gotValue_ = false;
};

void Session::Out(const std::string& line) {
  std::lock_guard<std::mutex> lk(outMu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Session::Note(const std::string& line) {
  if (!opt_.printValues) return Out("# " + line);
  std::lock_guard<std::mutex> lk(outMu_);
  std::fprintf(stderr, "agent-driver: %s\n", line.c_str());
  std::fflush(stderr);
}

errs::Error Session::Prepare() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return errs::Errorf("pipe: %s", Errno(errno));
  stopRd_ = p[0];
  stopWr_ = p[1];
  if (opt_.socketPath) {
    socketPath_ = *opt_.socketPath;
    link_state_ = Link::kNone;
    noLinkReason_ = "no socket is created for --socket-path";
    return nullptr;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/agent-driver-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    return errs::Errorf("cannot make a temporary directory: %s", Errno(errno));
  }
  dir_ = templ;
  socketPath_ = dir_ + "/agent.sock";
  if (socketPath_.size() >= sizeof(sockaddr_un::sun_path)) {
    return errs::Errorf("socket path %q is too long", socketPath_);
  }
  if (opt_.socketDelayMs == 0) return Listen();
  return nullptr;
}

errs::Error Session::Listen() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::Errorf("socket: %s", Errno(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) {
    int e = errno;
    close(fd);
    return errs::Errorf("cannot listen on %s: %s", socketPath_, Errno(e));
  }
  listenFd_ = fd;
  return nullptr;
}

errs::Error Session::Spawn() {
  std::vector<std::string> args = {opt_.program};
  if (opt_.socketArg) {
    args.push_back(socketPath_);
    if (opt_.startBool) args.push_back(*opt_.startBool);
  }
  args.insert(args.end(), opt_.extraArgs.begin(), opt_.extraArgs.end());

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& setting : opt_.env) {
    const std::string& name = setting.first;
    const std::optional<std::string>& value = setting.second;
    std::erase_if(env, [&](const std::string& v) {
      return v.size() > name.size() && v.compare(0, name.size(), name) == 0 &&
             v[name.size()] == '=';
    });
    if (value) env.push_back(name + "=" + *value);
  }

  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2], exec[2];
  if (pipe2(out, O_CLOEXEC) != 0) return errs::Errorf("pipe: %s", Errno(errno));
  if (pipe2(err, O_CLOEXEC) != 0) return errs::Errorf("pipe: %s", Errno(errno));
  if (pipe2(exec, O_CLOEXEC) != 0) return errs::Errorf("pipe: %s", Errno(errno));
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return errs::Errorf("/dev/null: %s", Errno(errno));
  // The plugin starts as the agent starts it: nothing blocked and the default
  // action for the signals it handles, whatever the driver itself inherited
  // (a blocked SIGTERM or an ignored SIGINT would pass on through exec).
  sigset_t noSignals;
  sigemptyset(&noSignals);
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;

  // No other thread exists yet, so the child may do more than the strictly
  // async-signal-safe minimum before exec.
  pid_t pid = fork();
  if (pid < 0) return errs::Errorf("fork: %s", Errno(errno));
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaction(sig, &defaultAction, nullptr);
    sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvpe(argv[0], argv.data(), envp.data());
    int e = errno;
    ssize_t ignored = write(exec[1], &e, sizeof(e));
    (void)ignored;
    _exit(127);
  }
  close(devnull);
  close(out[1]);
  close(err[1]);
  close(exec[1]);
  outRd_ = out[0];
  errRd_ = err[0];
  pid_ = pid;

  int e = 0;
  ssize_t n;
  do {
    n = read(exec[0], &e, sizeof(e));
  } while (n < 0 && errno == EINTR);
  close(exec[0]);
  if (n == sizeof(e)) {
    waitpid(pid_, &status_, 0);
    exited_ = true;
    return errs::Errorf("cannot start %s: %s", opt_.program, Errno(e));
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) return errs::Errorf("pidfd_open: %s", Errno(errno));
  return nullptr;
}

void Session::LinkLoop() {
  auto giveUp = [&](const std::string& why) {
    std::lock_guard<std::mutex> lk(mu_);
    link_state_ = Link::kNone;
    noLinkReason_ = why;
    cv_.notify_all();
  };
  if (listenFd_ < 0) {
    pollfd stop{stopRd_, POLLIN, 0};
    if (poll(&stop, 1, static_cast<int>(opt_.socketDelayMs)) != 0) {
      return giveUp("stopped before the socket was created");
    }
    if (auto err = Listen()) return giveUp(err->Error());
  }
  int fd = -1;
  while (fd < 0) {
    pollfd fds[3] = {{listenFd_, POLLIN, 0}, {stopRd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return giveUp("poll: " + Errno(errno));
    }
    if (fds[0].revents != 0) {
      fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        return giveUp("accept: " + Errno(errno));
      }
      continue;
    }
    if (fds[1].revents != 0) return giveUp("stopped before the plugin connected");
    if (fds[2].revents != 0) return giveUp("the plugin exited before connecting");
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    connFd_ = fd;
    link_state_ = Link::kConnected;
    cv_.notify_all();
  }
  ReadFrames(fd);
  std::lock_guard<std::mutex> lk(mu_);
  link_state_ = Link::kClosed;
  cv_.notify_all();
}

// Fills buf; returns the number of bytes read before end of stream or an
// error (errno in *e, 0 at end of stream).
size_t ReadFull(int fd, char* buf, size_t size, int* e) {
  size_t got = 0;
  *e = 0;
  while (got < size) {
    ssize_t n = recv(fd, buf + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *e = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

void Session::ReadFrames(int fd) {
  std::string body;
  for (;;) {
    unsigned char hdr[8];
    int e = 0;
    size_t got = ReadFull(fd, reinterpret_cast<char*>(hdr), sizeof(hdr), &e);
    if (got < sizeof(hdr)) {
      // A plugin that exits with requests still unread resets the link
      // instead of closing it; what it wrote before has all been read.
      if (got == 0 && e == ECONNRESET) {
        if (!opt_.printValues) Note("connection reset");
      } else if (e != 0) {
        Note("read failed: " + Errno(e));
      } else if (got == 0) {
        if (!opt_.printValues) Note("connection closed");
      } else {
        Note(
            text::Format("connection closed in the middle of a frame header (%d of 8 bytes)", got));
      }
      return;
    }
    auto le = [&](int at) {
      return static_cast<uint32_t>(hdr[at]) | static_cast<uint32_t>(hdr[at + 1]) << 8 |
             static_cast<uint32_t>(hdr[at + 2]) << 16 | static_cast<uint32_t>(hdr[at + 3]) << 24;
    };
    uint32_t type = le(0);
    int32_t len = static_cast<int32_t>(le(4));
    if (len < 0 || len > kMaxBody) {
      // The stream cannot be followed past this; close it as an agent would.
      Note(text::Format("frame type=%d length=%d: bad length, connection closed", type, len));
      shutdown(fd, SHUT_RDWR);
      return;
    }
    body.resize(static_cast<size_t>(len));
    got = ReadFull(fd, body.data(), body.size(), &e);
    if (got < body.size()) {
      if (e != 0) {
        Note("read failed: " + Errno(e));
      } else {
        Note(text::Format("connection closed in the middle of a frame body (%d of %d bytes)", got,
                          len));
      }
      return;
    }
    HandleFrame(type, body);
  }
}

void Session::HandleFrame(uint32_t typeHeader, const std::string& body) {
  comms::Common common;
  bool decoded = typeHeader == 1 && comms::Unmarshal(body, &common) == nullptr;
  bool isLog = decoded && common.Type == comms::LogRequestType;
  comms::LogRequest log;
  if (isLog && comms::Unmarshal(body, &log) != nullptr) log = comms::LogRequest{};

  if (!opt_.printValues) {
    if (typeHeader == 1 && PrintableBody(body)) {
      Out(body);
    } else {
      Out(text::Format("# frame type=%d length=%d hex=%s", typeHeader, body.size(), Hex(body)));
    }
  } else if (isLog) {
    if (log.Severity >= 1 && log.Severity <= 3) {
      Note(text::Format("plugin log (%s): %s", SeverityName(log.Severity), log.Message));
    }
  } else if (decoded && common.Type == comms::RegisterResponseType) {
    comms::RegisterResponse r;
    if (comms::Unmarshal(body, &r) == nullptr && !r.Error.empty()) {
      Note("registration refused: " + r.Error);
    }
  } else if (decoded && common.Type == comms::ExportResponseType) {
    std::optional<SentExport> sent;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = pending_.find(common.Id);
      if (it != pending_.end()) {
        sent = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) pending_.erase(it);
      }
    }
    comms::ExportResponse r;
    if (auto err = comms::Unmarshal(body, &r)) {
      Note("undecodable Export Response: " + body);
    } else {
      std::string line = sent ? sent->key : text::Format("(unknown request id %d)", common.Id);
      if (sent) {
        for (const auto& p : sent->params) line += " " + QuoteParam(p);
      }
      if (r.Value) {
        // A text value is shown as its content: most values are JSON held in
        // a text, and an operator wants to read that JSON, not its escaping.
        std::string shown = *r.Value;
        comms::LogRequest unquote;
        if (!shown.empty() && shown.front() == '"' &&
            comms::Unmarshal("{\"message\":" + shown + "}", &unquote) == nullptr) {
          shown = unquote.Message;
        }
        line += " = " + shown;
      }
      if (!r.Error.empty())
        line += (r.Value ? " (error: " : " error: ") + r.Error + (r.Value ? ")" : "");
      if (!r.Value && r.Error.empty()) line += " = (no value)";
      if (r.Value && sent) {
        std::lock_guard<std::mutex> lk(mu_);
        gotValue_ = true;
      }
      Out(line);
    }
  }

  std::lock_guard<std::mutex> lk(mu_);
  ++frames_;
  if (isLog) {
    logs_.push_back(log.Message);
  } else {
    ++responses_;
  }
  cv_.notify_all();
}

void Session::CaptureLoop() {
  int fds[2] = {outRd_, errRd_};
  std::string* sinks[2] = {&stdout_, &stderr_};
  bool open[2] = {true, true};
  char buf[4096];
  while (open[0] || open[1]) {
    pollfd p[3] = {{open[0] ? fds[0] : -1, POLLIN, 0},
                   {open[1] ? fds[1] : -1, POLLIN, 0},
                   {stopRd_, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = read(fds[i], buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open[i] = false;
      }
    }
    if (p[0].revents == 0 && p[1].revents == 0 && p[2].revents != 0) break;
  }
  std::lock_guard<std::mutex> lk(mu_);
  captureDone_ = true;
  cv_.notify_all();
}

errs::Error Session::AwaitConnection(int* fd) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, timeout_, [&] { return link_state_ != Link::kWaiting; })) {
    timedOut_ = true;
    return errs::Errorf("timeout: the plugin did not connect within %d ms", opt_.timeoutMs);
  }
  if (link_state_ == Link::kNone) return errs::Errorf("no connection: %s", noLinkReason_);
  *fd = connFd_;
  return nullptr;
}

errs::Error Session::Send(int fd, std::string_view bytes) {
  auto deadline = Clock::now() + timeout_;
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errs::Errorf("write failed: %s", Errno(errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      timedOut_ = true;
      return errs::Errorf("timeout: the plugin read nothing for %d ms", opt_.timeoutMs);
    }
  }
  return nullptr;
}

template <typename Pred>
errs::Error Session::WaitFor(const Command& c, std::string_view what, Pred done) {
  std::unique_lock<std::mutex> lk(mu_);
  auto deadline = Clock::now() + timeout_;
  while (!done()) {
    if (link_state_ == Link::kClosed || link_state_ == Link::kNone) {
      return errs::Errorf("%s: the connection closed before %s", c.source, what);
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && !done()) {
      timedOut_ = true;
      return errs::Errorf("timeout: %s: no %s within %d ms", c.source, what, opt_.timeoutMs);
    }
  }
  return nullptr;
}

bool Session::AwaitExit(Clock::duration limit) {
  if (exited_) return true;
  if (pidfd_ < 0) {
    waitpid(pid_, &status_, 0);
    exited_ = true;
    return true;
  }
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{pidfd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    pid_t w;
    do {
      w = waitpid(pid_, &status_, 0);
    } while (w < 0 && errno == EINTR);
    exited_ = true;
    return true;
  }
}

void Session::KillPlugin(const std::string& why) {
  if (exited_) return;
  Note("killing the plugin: " + why);
  kill(pid_, SIGKILL);
  AwaitExit(std::chrono::hours(1));  // SIGKILL cannot be refused
}

void Session::ShutdownLink(int how) {
  std::lock_guard<std::mutex> lk(mu_);
  if (connFd_ >= 0) shutdown(connFd_, how);
}

errs::Error Session::Execute(const Command& c) {
  int fd = -1;
  if (NeedsConnection(c.op)) {
    if (auto err = AwaitConnection(&fd)) return err;
  }
  switch (c.op) {
    case Op::kRegister:
    case Op::kStart:
    case Op::kExport:
    case Op::kBurst:
    case Op::kValidate:
    case Op::kConfigure:
    case Op::kTerminate:
    case Op::kRaw:
    case Op::kJson: {
      std::vector<SentExport> sent;
      std::string bytes = EncodeCommand(c, st_, &sent);
      {
        // Registered before sending, so that a quick answer finds its request.
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& s : sent) pending_[s.id].push_back(std::move(s));
      }
      return Send(fd, bytes);
    }
    case Op::kCloseMid:
      if (auto err = Send(fd, EncodeCommand(c, st_))) return err;
      ShutdownLink(SHUT_RDWR);
      return nullptr;
    case Op::kClose:
      ShutdownLink(SHUT_RDWR);
      return nullptr;
    case Op::kId:
    case Op::kTimeout:
      EncodeCommand(c, st_);
      return nullptr;
    case Op::kWait: {
      int64_t want = 0;
      {
        std::lock_guard<std::mutex> lk(mu_);
        want = responsesSeen_ + c.number;
      }
      auto what = text::Format("%d response(s)", c.number);
      if (auto err = WaitFor(c, what, [&] { return responses_ >= want; })) return err;
      std::lock_guard<std::mutex> lk(mu_);
      responsesSeen_ = want;
      return nullptr;
    }
    case Op::kWaitFrames: {
      int64_t want = 0;
      {
        std::lock_guard<std::mutex> lk(mu_);
        want = framesSeen_ + c.number;
      }
      auto what = text::Format("%d frame(s)", c.number);
      if (auto err = WaitFor(c, what, [&] { return frames_ >= want; })) return err;
      std::lock_guard<std::mutex> lk(mu_);
      framesSeen_ = want;
      return nullptr;
    }
    case Op::kWaitLog: {
      const std::string& needle = *c.text;
      auto found = [&] {
        for (; logsSeen_ < logs_.size(); ++logsSeen_) {
          if (logs_[logsSeen_].find(needle) != std::string::npos) {
            ++logsSeen_;
            return true;
          }
        }
        return false;
      };
      return WaitFor(c, text::Format("log line containing %q", needle), found);
    }
    case Op::kSleep:
      std::this_thread::sleep_for(std::chrono::milliseconds(c.number));
      return nullptr;
    case Op::kSignal:
      if (exited_) return errs::Errorf("%s: the plugin has already exited", c.source);
      if (kill(pid_, static_cast<int>(c.number)) != 0) {
        return errs::Errorf("%s: %s", c.source, Errno(errno));
      }
      return nullptr;
    case Op::kExpectExit:
      if (!AwaitExit(timeout_)) {
        timedOut_ = true;
        return errs::Errorf("timeout: the plugin did not exit within %d ms", opt_.timeoutMs);
      }
      return nullptr;
  }
  return nullptr;
}

void Session::Finish() {
  if (pid_ > 0 && !exited_) {
    // As an agent that goes away: the plugin reads end of stream.
    ShutdownLink(SHUT_WR);
    if (!AwaitExit(timeout_)) {
      failed_ = true;
      KillPlugin(text::Format("it did not exit within %d ms after the script", opt_.timeoutMs));
    }
  }
  if (stopWr_ >= 0) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kDrainGrace, [&] {
      return link_state_ != Link::kConnected && (captureDone_ || !capture_.joinable());
    });
  }
  // Whatever still holds the plugin's ends open (a child of the plugin) must
  // not keep the driver waiting.
  ShutdownLink(SHUT_RDWR);
  if (stopWr_ >= 0) {
    ssize_t ignored = write(stopWr_, "x", 1);
    (void)ignored;
  }
  if (link_.joinable()) link_.join();
  if (capture_.joinable()) capture_.join();

  if (pid_ > 0 && exited_) {
    std::string status;
    if (WIFEXITED(status_)) {
      status = text::Format("exit code %d", WEXITSTATUS(status_));
    } else if (WIFSIGNALED(status_)) {
      status =
          text::Format("exit signal %d (%s)", WTERMSIG(status_), SignalName(WTERMSIG(status_)));
    } else {
      status = text::Format("exit status %d", status_);
    }
    if (!opt_.printValues) {
      Out("# " + status);
      Out("# stdout " + JsonString(stdout_));
      Out("# stderr " + JsonString(stderr_));
    } else {
      for (const auto& [id, list] : pending_) {
        for (const auto& s : list) {
          std::string line = s.key;
          for (const auto& p : s.params) line += " " + QuoteParam(p);
          Out(line + " error: no response");
        }
      }
      if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0) {
        Note("plugin " + status);
        std::string_view err = stderr_;
        while (!err.empty() && err.back() == '\n') err.remove_suffix(1);
        if (!err.empty()) Note("plugin stderr: " + std::string(err));
      }
    }
  }
}

void Session::Cleanup() {
  if (link_.joinable() || capture_.joinable()) Finish();
  for (int* fd : {&listenFd_, &stopRd_, &stopWr_, &outRd_, &errRd_, &pidfd_, &connFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (!dir_.empty()) {
    unlink(socketPath_.c_str());
    rmdir(dir_.c_str());
    dir_.clear();
  }
}

int Session::Run() {
  if (auto err = Prepare()) {
    Note(err->Error());
    return kExitRunFailed;
  }
  if (auto err = Spawn()) {
    Note(err->Error());
    KillPlugin("it could not be watched");
    return kExitRunFailed;
  }
  if (!opt_.socketPath) link_ = std::thread(&Session::LinkLoop, this);
  capture_ = std::thread(&Session::CaptureLoop, this);
  for (const Command& c : opt_.script) {
    if (opt_.verbose) Note("> " + c.source);
    if (auto err = Execute(c)) {
      Note(err->Error());
      failed_ = true;
      if (timedOut_) KillPlugin("a deadline passed");
      break;
    }
  }
  Finish();
  return failed_ ? kExitRunFailed : kExitOk;
}

}  // namespace

std::vector<Command> OneLineScript(const std::string& key, const std::vector<std::string>& params) {
  std::vector<Command> script;
  auto add = [&](Op op, std::string source) -> Command& {
    Command c;
    c.op = op;
    c.source = std::move(source);
    script.push_back(std::move(c));
    return script.back();
  };
  add(Op::kRegister, "register " + std::string(comms::kProtocolVersion)).text =
      std::string(comms::kProtocolVersion);
  add(Op::kWait, "wait 1").number = 1;
  add(Op::kStart, "start");
  Command& e = add(Op::kExport, "export " + key);
  e.key = key;
  e.params = params;
  add(Op::kWait, "wait 1").number = 1;
  add(Op::kTerminate, "terminate");
  add(Op::kExpectExit, "expectexit");
  return script;
}

errs::Error ParseArgs(const std::vector<std::string>& args, Options* o) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string name = a;
    std::optional<std::string> value;
    size_t eq = a.find('=');
    if (a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    auto takeValue = [&]() -> errs::Error {
      if (value) return nullptr;
      if (i + 1 >= args.size()) return errs::Errorf("option %s needs a value", name);
      value = args[++i];
      return nullptr;
    };
    auto number = [&](int64_t min, int64_t* out) -> errs::Error {
      if (auto err = takeValue()) return err;
      if (!ParseInt(*value, out) || *out < min) {
        return errs::Errorf("option %s: bad number %q", name, *value);
      }
      return nullptr;
    };
    auto flag = [&](bool* out) -> errs::Error {
      if (value) return errs::Errorf("option %s takes no value", name);
      *out = true;
      return nullptr;
    };
    errs::Error err;
    if (name == "-h" || name == "--help") {
      err = flag(&o->help);
      if (!err) return nullptr;
    } else if (name == "-v" || name == "--verbose") {
      err = flag(&o->verbose);
    } else if (name == "--print-values") {
      err = flag(&o->printValues);
    } else if (name == "--no-socket-arg") {
      bool none = false;
      err = flag(&none);
      o->socketArg = false;
    } else if (name == "-t" || name == "--timeout") {
      err = number(1, &o->timeoutMs);
    } else if (name == "--export-timeout") {
      err = number(std::numeric_limits<int64_t>::min(), &o->exportTimeout);
    } else if (name == "--socket-delay") {
      err = number(0, &o->socketDelayMs);
    } else if (name == "--start-bool") {
      if (!(err = takeValue())) o->startBool = *value;
    } else if (name == "--arg") {
      if (!(err = takeValue())) o->extraArgs.push_back(*value);
    } else if (name == "--socket-path") {
      if (!(err = takeValue())) o->socketPath = *value;
    } else if (name == "--script") {
      if (!(err = takeValue())) o->scriptFile = *value;
    } else if (name == "--env") {
      if (!(err = takeValue())) {
        size_t at = value->find('=');
        if (at == std::string::npos || at == 0) {
          err = errs::Errorf("option --env: %q is not NAME=VALUE", *value);
        } else {
          o->env.emplace_back(value->substr(0, at), value->substr(at + 1));
        }
      }
    } else if (name == "--unsetenv") {
      if (!(err = takeValue())) o->env.emplace_back(*value, std::nullopt);
    } else {
      err = errs::Errorf("unknown option %q", a);
    }
    if (err) return err;
  }
  if (i >= args.size()) return errs::New("no PROGRAM given");
  o->program = args[i++];
  if (i == args.size()) {
    o->scriptFromStdin = !o->scriptFile.has_value();
    return nullptr;
  }
  if (o->scriptFile)
    return errs::New("--script and a script on the command line exclude each other");
  if (args[i] == "export") {
    if (i + 1 >= args.size()) return errs::New("export needs a KEY");
    o->oneLine = true;
    o->printValues = true;
    o->script =
        OneLineScript(args[i + 1], std::vector<std::string>(args.begin() + i + 2, args.end()));
    return nullptr;
  }
  if (args[i] != "--") {
    return errs::Errorf("unexpected argument %q after PROGRAM (script lines follow --)", args[i]);
  }
  std::string script;
  for (++i; i < args.size(); ++i) script += args[i] + "\n";
  return ParseScript(script, &o->script);
}

errs::Error ReadScript(Options* o) {
  if (o->scriptFile) {
    std::ifstream in(*o->scriptFile, std::ios::binary);
    if (!in) return errs::Errorf("cannot read %s: %s", *o->scriptFile, Errno(errno));
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseScript(script, &o->script);
  }
  if (o->scriptFromStdin) {
    std::string script((std::istreambuf_iterator<char>(std::cin)),
                       std::istreambuf_iterator<char>());
    return ParseScript(script, &o->script);
  }
  return nullptr;
}

std::string HelpText() {
  return R"(Usage:
  agent-driver [OPTION...] PROGRAM -- LINE...        script lines as arguments
  agent-driver [OPTION...] PROGRAM < SCRIPT          script on standard input
  agent-driver [OPTION...] PROGRAM export KEY [PARAM...]
                                                     register, start, export, terminate

Plays the agent: listens on a Unix socket in a new temporary directory, starts
PROGRAM SOCKET [BOOL] [ARG...], accepts its connection and runs the script.
Every frame received is printed on stdout as it arrives: the body as is on a
line of its own, or "# frame type=T length=N hex=..." when the type header is
not 1 or the body is not one printable line. The driver's own lines begin with
"# "; the last three are
  # exit code N   (or: # exit signal N (SIGNAME))
  # stdout "..."  the plugin's standard output, as a JSON string
  # stderr "..."  the plugin's standard error, as a JSON string
When the script ends with the plugin still running, the driver closes its side
of the connection and waits for the plugin to exit.

The export form prints "KEY [PARAM...] = VALUE" (a text value shown as its
content) or "KEY [PARAM...] error: TEXT", with the plugin's warnings and errors
on stderr, and exits 0 when the export gave a value, 1 otherwise.

Options:
  -t, --timeout=MS        deadline of every wait (default 10000); when it passes
                          the plugin is killed
  --export-timeout=N      "timeout" of Export Requests (default 3)
  --start-bool=VALUE      pass VALUE as the plugin's second argument
  --arg=TEXT              one more argument after BOOL, verbatim (repeatable)
  --no-socket-arg         start PROGRAM [ARG...] without the socket argument
  --socket-delay=MS       create the listening socket MS after the start
  --socket-path=PATH      pass PATH as the socket and never create it
  --env=NAME=VALUE        set a variable for the plugin (repeatable)
  --unsetenv=NAME         remove a variable for the plugin (repeatable)
  --script=FILE           read the script from FILE
  --print-values          print value lines for Export Responses instead of frames
  -v, --verbose           print each command as "# > COMMAND" before it runs
  -h, --help              this text

Script: one command per line (or per argument after --); blank lines and lines
starting with # are skipped. Words split at blanks; '...' quotes literally ('' is
the empty word), "..." allows \" and \\. JSON and TEXT are taken as written.
Request ids count up from 1, for every request the driver builds.
  register [VERSION]      Register Request; no VERSION or -: no "version" member
  start                   Start Request
  export KEY [PARAM...]   Export Request
  burst N KEY [PARAM...]  N Export Requests back to back
  validate [JSON]         Validate Request, rest of line as "private_options"
  configure GLOBAL [JSON] Configure Request; GLOBAL as "global_options": JSON up
                          to the next blank or between '...' (- leaves it out);
                          the rest of the line as "private_options"
  terminate               Terminate Request
  raw HEX                 write these bytes (blanks between digits allowed)
  json TYPE BODY          a frame with type header TYPE and the rest of the line
                          as its body
  id N                    "id" of the next request
  timeout N               "timeout" of later Export Requests
  wait N                  wait for N more frames other than Log Requests
  waitframes N            wait for N more frames of any kind
  waitlog TEXT            wait for a later Log Request containing TEXT
  sleep MS                pause
  close                   close the connection
  closemid                send half a Start Request frame, then close
  signal NAME             send a signal (TERM, SIGINT, 9, ...) to the plugin
  expectexit              wait for the plugin to exit

Exit status: 0 the script ran to its end; 1 (export form) no value; 2 bad
command line or script; 3 the run failed (deadline passed, plugin not started,
no connection, write failed).

Example:
  agent-driver ./docker-swarm-plugin -- 'register 6.4.0' 'wait 1' start \
      'export swarm.stack.health shop' 'wait 1' terminate expectexit
)";
}

int Run(const Options& options) {
  Session session(options);
  int status = session.Run();
  if (options.oneLine) return session.gotValue() ? kExitOk : kExitNoValue;
  return status;
}

}  // namespace agent_driver
