/*
 * Spawns a plugin process and talks to it over a Unix socket in framed JSON messages, so that the
 * cost of its answers can be timed. Requests are appended to out_ and answers collect in in_, each
 * with an offset marking how far it has been used; pump moves bytes in both directions and
 * readReply cuts frames out of in_. Start must come first, since it makes the connection the
 * exports use, and Terminate last. A failed step or an unexpected answer ends the whole process
 * through Die, so callers get no error to handle.
 */
#include "bench/agent_link.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/agent_side/link.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// No wait of a benchmark may last longer; a plugin that hangs fails the run.
constexpr int kWaitMs = 120000;

// No frame of the plugin's comes near it.
constexpr int32_t kMaxBody = 1 << 30;

// The number after "name": in a compact JSON object, or -1.
int64_t memberNumber(std::string_view body, std::string_view name) {
  // Appended, not `"\"" + std::string(...)`: g++ 12 at -O3 fails that on a
  // false -Wrestrict.
  std::string pattern = "\"";
  pattern += name;
  pattern += "\":";
  // The first match at any depth wins. In {"id":12,"type":7}, "type": is found at offset 9 and is
  // 7 characters long, so parsing starts at offset 16 and gives 7. If no number follows,
  // from_chars leaves v at -1.
  size_t at = body.find(pattern);
  if (at == std::string_view::npos) return -1;
  int64_t v = -1;
  const char* p = body.data() + at + pattern.size();
  std::from_chars(p, body.data() + body.size(), v);
  return v;
}

// Escapes quotes and backslashes only, so the text must hold no control characters, which JSON
// does not allow raw in a string.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Id 10, key k and parameters a and b give
// {"id":10,"type":6,"key":"k","parameters":["a","b"],"timeout":30}. Without parameters that member
// is left out rather than sent as an empty array.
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

void checkAnswer(const std::string& body, const ExportCall& call) {
  // A value's quotes are escaped, so the raw text "error": is the member.
  const bool hasError = body.find("\"error\":") != std::string::npos;
  const bool expected = call.error.empty()
                            ? !hasError && body.find("\"value\":") != std::string::npos
                            : hasError && body.find(call.error) != std::string::npos;
  if (memberNumber(body, "type") != 7 || !expected) {
    Die("unexpected export answer: " + body.substr(0, 300));
  }
}

agent_side::SpawnOptions quiet(const std::vector<int>& keepFds = {}) {
  agent_side::SpawnOptions o;
  o.capture = false;
  o.inheritSignals = true;
  o.keepFds = keepFds;
  return o;
}

void start(agent_side::Child& child, const std::vector<std::string>& argv,
           const std::vector<int>& keepFds = {}) {
  // argv[0] is the program and is passed apart from its arguments, so argv must not be empty.
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (sdk::errs::Error err = child.Start(argv[0], args, quiet(keepFds))) {
    Die("cannot start " + argv[0] + ": " + err->Error());
  }
}

// The name includes its colon. from_chars does not skip blanks, hence the loop before it:
// "VmRSS:\t 5120 kB" gives 5120. A missing field gives 0.
int64_t statusField(const std::string& text, const char* name) {
  size_t at = text.find(name);
  if (at == std::string::npos) return 0;
  int64_t v = 0;
  const char* p = text.c_str() + at + std::strlen(name);
  while (*p == ' ' || *p == '\t') ++p;
  std::from_chars(p, text.c_str() + text.size(), v);
  return v;
}

// A file that cannot be opened yields an empty string, which statusField then turns into 0.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// _exit runs no destructors or atexit handlers and flushes no stdio buffers, so figures already
// printed to stdout are flushed by hand.
void Die(const std::string& message) {
  fprintf(stderr, "bench: %s\n", message.c_str());
  fflush(stdout);
  _exit(1);
}

AgentLink::~AgentLink() {
  if (fd_ >= 0) ::close(fd_);
}

void AgentLink::Start(const std::string& program) {
  std::string path;
  if (auto err = agent_side::MakeSocketDir("orv-bench-agent", &dir_, &path)) Die(err->rawError());
  sdk::errs::Result<int> listening = agent_side::Listen(path, 1);
  if (!listening.ok()) Die(listening.error()->rawError());
  const int listener = *listening;
  // The clock starts before the process does, so registerTime_ covers its start-up, the connection
  // and the register exchange.
  auto t0 = Clock::now();
  start(plugin_, {program, path});
  sdk::errs::Error why;
  const auto accepted = agent_side::Accept(listener, t0 + std::chrono::seconds(10), -1,
                                           plugin_.pidfd(), &fd_, &why);
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir_.c_str());
  // The socket file and its directory are removed before this check, so a failed start leaves
  // neither behind. An accepted connection no longer needs the path.
  if (accepted != agent_side::Accepted::kConnection)
    Die("the plugin did not connect " + (why ? why->Error() : ""));
  // The fixed requests use ids 1 to 3 and exports count up from 10, so the two ranges stay apart.
  send(R"({"id":1,"type":2,"version":"6.4.0"})");
  std::string reply = readReply();
  registerTime_ = Clock::now() - t0;
  if (memberNumber(reply, "type") != 3 || reply.find("\"DockerSwarm\"") == std::string::npos) {
    Die("unexpected register answer: " + reply);
  }
  send(R"({"id":2,"type":4})");
}

// What the socket does not take now stays in out_ and goes out in later pumps, including those
// readReply makes while it waits.
void AgentLink::send(const std::string& body) {
  agent_side::AppendFrame(out_, body);
  pump(false);
}

// Moves bytes both ways without blocking on either: the plugin logs while it
// serves, and an agent that only wrote would soon have both sockets full.
void AgentLink::pump(bool wait) {
  // POLLOUT is asked for only while bytes are pending. An idle socket is nearly always writable,
  // so asking for it regardless would turn a waiting poll into a busy loop.
  pollfd pfd{fd_, static_cast<short>(POLLIN | (out_.size() > outPos_ ? POLLOUT : 0)), 0};
  int r = ::poll(&pfd, 1, wait ? kWaitMs : 0);
  // Nothing has moved, but the callers that wait do so in a loop and poll again.
  if (r < 0 && errno == EINTR) return;
  if (r == 0) {
    if (wait) Die("the plugin sent nothing for 120 s");
    return;
  }
  if (pfd.revents & POLLOUT) {
    // MSG_NOSIGNAL turns a closed peer into an error for Die instead of a SIGPIPE that kills the
    // benchmark without a message.
    ssize_t put = ::send(fd_, out_.data() + outPos_, out_.size() - outPos_,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && errno != EAGAIN && errno != EINTR) Die("cannot write to the plugin");
    if (put > 0) outPos_ += static_cast<size_t>(put);
    if (outPos_ == out_.size()) {
      out_.clear();
      outPos_ = 0;
    }
  }
  // poll reports POLLHUP and POLLERR unasked. Reading on them lets recv return the end or the
  // error; ignoring them would make a waiting caller spin.
  if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0) Die("the plugin closed the agent connection");
    if (got < 0 && errno != EAGAIN && errno != EINTR) Die("cannot read from the plugin");
    if (got > 0) in_.append(buf, static_cast<size_t>(got));
  }
}

std::string AgentLink::readReply() {
  agent_side::RawFrame frame;
  while (true) {
    switch (agent_side::TakeFrame(in_, &inPos_, kMaxBody, &frame)) {
      case agent_side::ReadEnd::kFrame:
        if (frame.typeHeader != 1) Die("a frame with a type header other than 1");
        // Used bytes are dropped cheaply when nothing follows them, otherwise only once they
        // exceed 1 MiB, so that a burst of small frames does not shift the rest of the buffer each
        // time.
        if (inPos_ == in_.size()) {
          in_.clear();
          inPos_ = 0;
        } else if (inPos_ > (1 << 20)) {
          in_.erase(0, inPos_);
          inPos_ = 0;
        }
        if (memberNumber(frame.body, "type") != 1) return frame.body;  // not a Log Request
        continue;
      case agent_side::ReadEnd::kBadLength:
        Die("a frame with a bad length");
      default:
        // Waiting here also keeps writing out_, so a request that is only partly sent cannot hold
        // up its own answer.
        pump(true);
    }
  }
}

std::string AgentLink::Export(const ExportCall& call) {
  uint32_t id = nextId_++;
  send(exportBody(id, call));
  std::string reply = readReply();
  checkAnswer(reply, call);
  // Holds only while no other request is outstanding. A missing id reads as -1, which never equals
  // the unsigned id.
  if (memberNumber(reply, "id") != id) Die("answer to another request: " + reply.substr(0, 200));
  return reply;
}

void AgentLink::ExportMany(const ExportCall& call, int count, int inFlight) {
  ExportAll(std::vector<ExportCall>(static_cast<size_t>(count), call), inFlight);
}

void AgentLink::ExportAll(const std::vector<ExportCall>& calls, int inFlight) {
  const size_t count = calls.size();
  size_t sent = 0, answered = 0;
  // Fills the window, then each answer lets one more call out. With 5 calls and inFlight 2, two go
  // out at once, the first three answers release the rest and the last two release nothing. Ids
  // are not compared, so answers may arrive in any order. inFlight must be at least 1, or the
  // first wait has nothing to wait for.
  for (; sent < std::min(count, static_cast<size_t>(inFlight)); ++sent) {
    send(exportBody(nextId_++, calls[sent]));
  }
  while (answered < count) {
    // Every call of one batch expects the same kind of answer.
    checkAnswer(readReply(), calls[answered]);
    ++answered;
    if (sent < count) {
      send(exportBody(nextId_++, calls[sent]));
      ++sent;
    }
  }
}

void AgentLink::Terminate() {
  // send may leave part of the frame queued, so out_ is drained before the 5 s wait for the exit
  // begins.
  send(R"({"id":3,"type":5})");
  while (outPos_ < out_.size()) pump(true);
  if (!plugin_.AwaitExit(Clock::now() + std::chrono::seconds(5))) {
    Die("the plugin did not end after the Terminate Request");
  }
  if (!plugin_.ExitedCleanly()) Die("the plugin did not end with 0");
}

std::chrono::nanoseconds AgentLink::Cpu() const {
  clockid_t clock;
  timespec ts{};
  // The process must still exist, so read this before Terminate.
  if (clock_getcpuclockid(plugin_.pid(), &clock) != 0 || clock_gettime(clock, &ts) != 0) {
    Die("cannot read the plugin's CPU clock");
  }
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Memory AgentLink::ReadMemory() const {
  std::string proc = "/proc/" + std::to_string(plugin_.pid());
  std::string status = slurp(proc + "/status");
  Memory m;
  // /proc gives kB: 5120 becomes 5242880 bytes.
  m.rss = statusField(status, "VmRSS:") * 1024;
  m.peak = statusField(status, "VmHWM:") * 1024;
  m.threads = static_cast<int>(statusField(status, "Threads:"));
  // The leading newline ties the match to the start of a line.
  m.anon = statusField(slurp(proc + "/smaps_rollup"), "\nAnonymous:") * 1024;
  return m;
}

void AgentLink::ResetPeak() const {
  std::ofstream out("/proc/" + std::to_string(plugin_.pid()) + "/clear_refs");
  // The text reaches the kernel when the stream closes on return, so a workload started afterwards
  // counts from the new peak.
  out << "5";
}

std::chrono::nanoseconds RunCommand(const std::vector<std::string>& argv, int64_t* peakRss,
                                    const std::vector<int>& keepFds) {
  auto t0 = Clock::now();
  agent_side::Child child;
  start(child, argv, keepFds);
  rusage usage{};
  if (!child.AwaitExit(t0 + std::chrono::milliseconds(kWaitMs), &usage)) {
    Die(argv[0] + " did not end within 120 s");
  }
  // Taken before the exit status is checked. It includes the time to spawn the child.
  auto wall = Clock::now() - t0;
  if (!child.ExitedCleanly()) Die(argv[0] + " failed");
  // Linux gives ru_maxrss in KiB.
  if (peakRss) *peakRss = usage.ru_maxrss * 1024;
  return wall;
}

}  // namespace bench
