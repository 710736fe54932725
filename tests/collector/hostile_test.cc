// End-to-end tests of the shipped docker-swarm-plugin against hostile or
// failing peers and surroundings: an agent that dies with the plugin's
// standard error, standard descriptors closed at start, a pids cgroup that
// lets no export thread start, a Terminate arriving while large answers are
// being written or while the agent has stopped reading, a frame header
// announcing a huge body, an Engine that cannot be connected to because
// descriptors ran out or its listen queue is full, more exports in flight
// than the usual soft descriptor limit allows, a TLS key-log variable in the
// environment, and a private-namespace runner ended from outside.
// Each test is named after the fault it guards against.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/text/errno_text.h"
#include "tests/agent/fake_agent.h"
#include "tests/collector/testing/private_run.h"
#include "tests/support/sanitizers.h"
#include "tests/support/support.h"
#include "tools/agent_side/child.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using private_run::kDriver;
using private_run::kEngine;
using private_run::kPlugin;
using private_run::kRunner;
using private_run::kSample;
const std::string kKitPlugin = std::string(ORV_BINARY_DIR) + "/tests/plugins/test-plugin";

const std::string kRegister = R"({"id":1,"type":2,"version":"6.4.0"})";
const std::string kStart = R"({"id":2,"type":4})";
const std::string kTerminate = R"({"id":3,"type":5})";

std::string exportRequest(uint32_t id, const std::string& key) {
  return R"({"id":)" + std::to_string(id) + R"(,"type":6,"key":")" + key + R"(","timeout":3})";
}

// A standard stream the child starts without.
constexpr int kClosed = -2;

// A child started with the standard streams given (-1: /dev/null, kClosed:
// none), every signal at its default and nothing else inherited.
class Child {
 public:
  Child(const std::vector<std::string>& argv, int out, int err, int in = -1) {
    agent_side::SpawnOptions options;
    options.capture = false;
    const int streams[3] = {in, out, err};
    for (int fd = 0; fd < 3; ++fd) {
      if (streams[fd] == kClosed) options.streams[fd] = agent_side::kClosedStream;
      if (streams[fd] >= 0) options.streams[fd] = streams[fd];
    }
    const sdk::errs::Error why =
        child_.Start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), options);
    EXPECT_EQ(why, nullptr) << "cannot start " << argv[0] << ": " << why->Error();
  }
  pid_t pid() const { return child_.pid(); }

  // How it ended, or nothing when it still runs after the timeout.
  std::optional<test_support::Exit> Wait(milliseconds timeout) {
    if (!child_.AwaitExit(Clock::now() + timeout)) return std::nullopt;
    const int status = child_.waitStatus();
    return test_support::Exit{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                              WIFSIGNALED(status) ? WTERMSIG(status) : 0};
  }

 private:
  agent_side::Child child_;
};

// The write end of a pipe whose read end is already closed: every write to it
// fails with EPIPE, or raises SIGPIPE where that is not ignored.
int brokenPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::close(fds[0]);
  return fds[1];
}

TEST(HostileTest, WritesToAPipeWithoutReaderEndWithTheirStatusNotSIGPIPE) {
  // Usage and version output to a standard output whose reader has gone.
  for (const std::vector<std::string>& argv :
       std::vector<std::vector<std::string>>{{kPlugin}, {kPlugin, "-V"}, {kPlugin, "--help"}}) {
    SCOPED_TRACE(argv.back());
    const int out = brokenPipe();
    ASSERT_GE(out, 0);
    Child child(argv, out, -1);
    ::close(out);
    const auto exit = child.Wait(milliseconds(10000));
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited) << "signal " << exit->signal;
    EXPECT_EQ(exit->status(), 0);
  }
  // The agent dies: its socket closes and so does the read end of the
  // plugin's standard error, where the plugin then reports the failed read.
  // The kit's own handler sees to it for any plugin built on it.
  for (const std::string& program : {kPlugin, kKitPlugin}) {
    SCOPED_TRACE(program);
    test_support::TempDir dir("hostile-sigpipe");
    agenttest::Listener listener(dir.Path("agent.sock"));
    ASSERT_TRUE(listener.ok());
    const int err = brokenPipe();
    ASSERT_GE(err, 0);
    Child child({program, dir.Path("agent.sock")}, -1, err);
    ::close(err);
    const int conn = listener.Accept(milliseconds(10000));
    ASSERT_GE(conn, 0);
    ::close(conn);
    const auto exit = child.Wait(milliseconds(10000));
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited) << "signal " << exit->signal;
    EXPECT_EQ(exit->status(), 2);
  }
}

uint32_t le32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Everything the peer on fd sends until it closes its side; nothing when the
// deadline passes first.
std::optional<std::string> readToEnd(int fd, Clock::time_point deadline) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    if (!test_support::WaitReadable(fd, deadline)) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<size_t>(n));
  }
}

// The bodies of a stream that holds whole JSON frames and nothing else;
// nothing when a byte of it is not part of one (text written raw, a frame
// cut short).
std::optional<std::vector<std::string>> wholeFrames(const std::string& bytes) {
  std::vector<std::string> bodies;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 8 || le32(bytes.data() + at) != 1) return std::nullopt;
    const uint32_t length = le32(bytes.data() + at + 4);
    if (bytes.size() - at - 8 < length) return std::nullopt;
    bodies.push_back(bytes.substr(at + 8, length));
    at += 8 + length;
  }
  return bodies;
}

TEST(HostileTest, ClosedStandardDescriptorsNeverBecomeTheAgentLink) {
  // The request loop's fatal error goes to standard error; were the agent
  // connection descriptor 2, that text would land raw in the agent's stream.
  struct Case {
    const char* closed;
    int in, out, err;
  };
  const Case cases[] = {
      {"standard error", -1, -1, kClosed},
      {"standard output and error", -1, kClosed, kClosed},
      {"all three", kClosed, kClosed, kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closed);
    test_support::TempDir dir("hostile-stdclosed");
    agenttest::Listener listener(dir.Path("agent.sock"));
    ASSERT_TRUE(listener.ok());
    Child child({kPlugin, dir.Path("agent.sock")}, c.out, c.err, c.in);
    const int fd = listener.Accept(milliseconds(10000));
    ASSERT_GE(fd, 0);
    const std::string unknown = R"({"id":2,"type":13})";
    const std::string requests =
        agenttest::FrameBytes(1, static_cast<int32_t>(kRegister.size()), kRegister) +
        agenttest::FrameBytes(1, static_cast<int32_t>(unknown.size()), unknown);
    ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    const std::optional<std::string> stream = readToEnd(fd, Clock::now() + milliseconds(10000));
    ::close(fd);
    ASSERT_TRUE(stream) << "the plugin did not close its side";
    const auto bodies = wholeFrames(*stream);
    ASSERT_TRUE(bodies) << "not whole frames: " << *stream;
    EXPECT_EQ(std::count_if(bodies->begin(), bodies->end(),
                            [](const std::string& b) {
                              return b.rfind(R"({"id":1,"type":3,"name":"DockerSwarm",)", 0) == 0;
                            }),
              1)
        << *stream;
    const auto exit = child.Wait(milliseconds(10000));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status(), 2);
  }
}

// A pids cgroup of this test's own, under the v1 pids hierarchy or the unified
// one, whichever the machine has; removed again once empty.
class PidsCgroup {
 public:
  PidsCgroup() {
    const std::string name = "orv-hostile-" + std::to_string(::getpid());
    for (const std::string base : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      if (base == "/sys/fs/cgroup" &&
          test_support::ReadFile(base + "/cgroup.controllers").find("pids") == std::string::npos) {
        why_ += base + " has no pids controller; ";
        continue;
      }
      const std::string dir = base + "/" + name;
      if (::mkdir(dir.c_str(), 0755) != 0) {
        why_ += "mkdir " + dir + ": " + sdk::text::ErrnoText(errno) + "; ";
        continue;
      }
      if (::access((dir + "/pids.max").c_str(), W_OK) == 0 &&
          ::access((dir + "/cgroup.procs").c_str(), W_OK) == 0) {
        path_ = dir;
        return;
      }
      why_ += dir + " has no writable pids.max; ";
      ::rmdir(dir.c_str());
    }
  }
  ~PidsCgroup() {
    if (path_.empty()) return;
    // The last task leaves a moment after it has been reaped.
    const auto deadline = Clock::now() + milliseconds(10000);
    while (::rmdir(path_.c_str()) != 0 && errno == EBUSY && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& why() const { return why_; }
  std::string procs() const { return path_ + "/cgroup.procs"; }
  // Tasks (threads) in the cgroup now; -1 when unreadable.
  long Current() const {
    const std::string v = test_support::ReadFile(path_ + "/pids.current");
    return v.empty() ? -1 : std::stol(v);
  }
  // A number, or "max" for no limit.
  bool SetMax(const std::string& max) const {
    return test_support::WriteFile(path_ + "/pids.max", max);
  }

 private:
  std::string path_;
  std::string why_;
};

std::optional<uint32_t> answerId(const std::string& body) {
  static const std::regex kResponse(R"(^\{"id":([0-9]+),"type":7,.*\}$)");
  std::smatch m;
  if (!std::regex_match(body, m, kResponse)) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(m[1]));
}

TEST(HostileTest, ExportWhoseThreadCannotStartIsAnsweredWithTheError) {
  PidsCgroup cgroup;
  if (!cgroup.ok()) GTEST_SKIP() << "no pids cgroup can be made here: " << cgroup.why();
  test_support::TempDir dir("hostile-pids");
  agenttest::Listener listener(dir.Path("agent.sock"));
  ASSERT_TRUE(listener.ok());
  // The plugin enters the cgroup before it starts. Its Engine answers after
  // 4 s, so that the first export's thread is still busy as the others come
  // even on a loaded machine.
  test_support::Process runner(
      kRunner,
      {"--engine", kEngine, "--engine-arg", "--state", "--engine-arg", kSample, "--engine-arg",
       "--fault", "--engine-arg", "path=/v1.41/services,delay=4000", "--", "sh", "-c",
       R"(echo $$ > "$1" && exec "$0" "$2")", kPlugin, cgroup.procs(), dir.Path("agent.sock")});
  ASSERT_TRUE(runner.started()) << runner.startError();
  const int fd = listener.Accept(milliseconds(10000));
  ASSERT_GE(fd, 0) << runner.Stderr();
  agenttest::Conn agent(fd);

  std::vector<std::string> frames;
  // Reads frames until want of them are Export Responses; false on timeout.
  auto awaitAnswers = [&](size_t want) {
    size_t got = 0;
    const auto deadline = Clock::now() + milliseconds(30000);
    while (got < want) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      const auto frame = agent.Receive(std::max(left, milliseconds(1)));
      if (!frame) return false;
      frames.push_back(frame->body);
      if (answerId(frame->body)) ++got;
    }
    return true;
  };
  auto exportAgent = [](uint32_t id) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"type":6,"key":"swarm.service.replicas_desired","parameters":["agent"],"timeout":3})";
  };

  ASSERT_TRUE(agent.Send(kRegister));
  for (;;) {
    const auto frame = agent.Receive(milliseconds(10000));
    ASSERT_TRUE(frame) << runner.Stderr();
    if (frame->body.find(R"("type":3,)") != std::string::npos) break;
  }
  // Every thread the plugin keeps is running now (the request loop, the
  // signal task and whatever the runtime adds): room for one more.
  const long threads = cgroup.Current();
  ASSERT_GT(threads, 0);
  ASSERT_TRUE(cgroup.SetMax(std::to_string(threads + 1)));
  constexpr uint32_t kExports = 8;
  for (uint32_t id = 10; id < 10 + kExports; ++id) ASSERT_TRUE(agent.Send(exportAgent(id)));
  ASSERT_TRUE(awaitAnswers(kExports)) << "answers so far:\n" << testing::PrintToString(frames);

  const std::string failed = "Cannot start export task: Resource temporarily unavailable.";
  std::map<uint32_t, int> times;
  size_t values = 0, errors = 0, errLines = 0;
  for (const std::string& body : frames) {
    if (const auto id = answerId(body)) {
      ++times[*id];
      values += body == R"({"id":)" + std::to_string(*id) + R"(,"type":7,"value":1})";
      errors +=
          body == R"({"id":)" + std::to_string(*id) + R"(,"type":7,"error":")" + failed + R"("})";
    }
    errLines +=
        body == agenttest::LogBody(2, "failed to handle request for plugin DockerSwarm, " + failed);
  }
  for (uint32_t id = 10; id < 10 + kExports; ++id) EXPECT_EQ(times[id], 1) << "id " << id;
  EXPECT_GE(values, 1u);
  EXPECT_GE(errors, 1u);
  EXPECT_EQ(values + errors, kExports) << testing::PrintToString(frames);
  // The log line stays beside the answer.
  EXPECT_EQ(errLines, errors);

  // The loop goes on serving, with values again once threads can start.
  ASSERT_TRUE(cgroup.SetMax("max"));
  ASSERT_TRUE(agent.Send(exportAgent(30)));
  frames.clear();
  ASSERT_TRUE(awaitAnswers(1));
  EXPECT_NE(std::find(frames.begin(), frames.end(), R"({"id":30,"type":7,"value":1})"),
            frames.end())
      << testing::PrintToString(frames);
  ASSERT_TRUE(agent.Send(kTerminate));
  const auto exit = runner.Wait(milliseconds(20000));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status(), 0) << runner.Stderr();
}

// A swarm of n services, each in a stack of its own: the service discovery
// answer is about 130 bytes per service.
std::string bigSwarm(int n) {
  std::string services;
  for (int i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "svc%022d", i);
    if (i) services += ',';
    services += R"({"ID":")" + std::string(id) + R"(","Spec":{"Name":"service-)" +
                std::to_string(i) + R"(","Labels":{"com.docker.stack.namespace":"stack-)" +
                std::to_string(i) + R"("},"Mode":{"Replicated":{"Replicas":1}}}})";
  }
  return R"({"services":[)" + services + "]}";
}

// What one plugin process sent, frame by frame, until it closed the stream.
struct Stream {
  size_t wholeFrames = 0;
  size_t answers = 0;   // Export Responses among them
  size_t cutBytes = 0;  // bytes of a last frame the stream ended inside
  bool ended = false;   // the plugin closed its side before the deadline
};

// Sends the register, start and exports, then Terminate as soon as the first
// large answer is on its way, and reads everything until the plugin has gone.
Stream terminateDuringAnswers(int fd, int exports) {
  agenttest::Conn agent(::dup(fd));
  agent.Send(kRegister);
  agent.Send(kStart);
  for (int i = 0; i < exports; ++i) agent.Send(exportRequest(10 + i, "swarm.services.discovery"));
  Stream s;
  const auto deadline = Clock::now() + milliseconds(20000);
  bool terminated = false;
  for (;;) {
    char header[8];
    size_t got = 0;
    while (got < sizeof header) {
      if (!test_support::WaitReadable(fd, deadline)) return s;
      const ssize_t n = ::read(fd, header + got, sizeof header - got);
      if (n <= 0) {
        s.ended = n == 0;
        s.cutBytes = got;
        return s;
      }
      got += static_cast<size_t>(n);
    }
    const uint32_t length = le32(header + 4);
    if (length > 100000 && !terminated) {
      agent.Send(kTerminate);
      terminated = true;
    }
    std::string body(length, '\0');
    size_t have = 0;
    while (have < length) {
      if (!test_support::WaitReadable(fd, deadline)) return s;
      const ssize_t n = ::read(fd, body.data() + have, length - have);
      if (n <= 0) {
        s.ended = n == 0;
        s.cutBytes = sizeof header + have;
        return s;
      }
      have += static_cast<size_t>(n);
    }
    ++s.wholeFrames;
    if (body.find(R"("type":7)") != std::string::npos) ++s.answers;
  }
}

TEST(HostileTest, TerminateDuringLargeAnswersNeverCutsAFrame) {
  test_support::TempDir dir("hostile-terminate");
  ASSERT_TRUE(test_support::WriteFile(dir.Path("swarm.json"), bigSwarm(5000)));
  agenttest::Listener listener(dir.Path("agent.sock"));
  ASSERT_TRUE(listener.ok());
  // One namespace and Engine; the plugin is started again and again, each
  // time with a second argument "true" (Terminate skips the plugin's Stop,
  // so the process ends right after the loop's trace) or "false".
  constexpr int kRuns = 24;
  const std::string loop =
      R"(for i in $(seq 1 "$2"); do if [ $((i % 2)) = 0 ]; then b=true; else b=false; fi; )"
      R"("$0" "$1" "$b"; echo "exit $?"; done)";
  test_support::Process runner(
      kRunner,
      {"--engine", kEngine, "--engine-arg", "--state", "--engine-arg", dir.Path("swarm.json"), "--",
       "bash", "-c", loop, kPlugin, dir.Path("agent.sock"), std::to_string(kRuns)});
  ASSERT_TRUE(runner.started()) << runner.startError();
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int fd = listener.Accept(milliseconds(10000));
    ASSERT_GE(fd, 0) << runner.Stderr();
    const Stream s = terminateDuringAnswers(fd, 6);
    ::close(fd);
    ASSERT_TRUE(s.ended) << "the plugin did not end";
    EXPECT_EQ(s.cutBytes, 0u) << "the stream ended inside a frame, after " << s.wholeFrames
                              << " whole frames";
    EXPECT_GE(s.answers, 1u);
  }
  const auto exit = runner.Wait(milliseconds(20000));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status(), 0) << runner.Stderr();
  std::string want;
  for (int run = 0; run < kRuns; ++run) want += "exit 0\n";
  EXPECT_EQ(runner.Stdout(), want);
}

TEST(HostileTest, TerminateWhileTheAgentStopsReadingEndsWithStatusZero) {
  // An export's answer of some 650 kB is on its way when the agent stops
  // reading; the writer waits for the agent with the write lock held, and
  // the Terminate Request's trace, the plugin's stop line and the final
  // stop of writes all wait behind it.
  test_support::TempDir dir("hostile-terminate-unread");
  ASSERT_TRUE(test_support::WriteFile(dir.Path("swarm.json"), bigSwarm(5000)));
  for (const std::string skipStop : {"false", "true"}) {
    SCOPED_TRACE("second argument " + skipStop);
    const std::string socket = dir.Path("agent-" + skipStop + ".sock");
    agenttest::Listener listener(socket);
    ASSERT_TRUE(listener.ok());
    // The answer comes a while after the request, once the loop has traced
    // it and waits for the next request.
    test_support::Process runner(
        kRunner, {"--engine", kEngine, "--engine-arg", "--state", "--engine-arg",
                  dir.Path("swarm.json"), "--engine-arg", "--fault", "--engine-arg",
                  "path=/v1.41/services,delay=300", "--", kPlugin, socket, skipStop});
    ASSERT_TRUE(runner.started()) << runner.startError();
    const int fd = listener.Accept(milliseconds(10000));
    ASSERT_GE(fd, 0) << runner.Stderr();
    agenttest::Conn agent(::dup(fd));
    ASSERT_TRUE(agent.Send(kRegister));
    ASSERT_TRUE(agent.Send(kStart));
    const std::string executed =
        agenttest::LogBody(5, "plugin DockerSwarm executed Export Request request");
    // Until the loop has traced an export and waits for the next request, and
    // that export's large answer is the next frame to come.
    bool answering = false;
    for (uint32_t id = 10; id < 15 && !answering; ++id) {
      ASSERT_TRUE(agent.Send(exportRequest(id, "swarm.services.discovery")));
      bool large = false;
      for (;;) {
        const auto frame = agent.Receive(milliseconds(10000));
        ASSERT_TRUE(frame) << runner.Stderr();
        large = large || frame->body.size() > 100000;
        if (frame->body == executed) break;
      }
      // An answer that came before the trace has been read whole: again.
      if (large) continue;
      const auto deadline = Clock::now() + milliseconds(10000);
      while (!answering) {
        char header[8];
        ASSERT_TRUE(test_support::WaitReadable(fd, deadline)) << runner.Stderr();
        const ssize_t n = ::recv(fd, header, sizeof header, MSG_PEEK);
        ASSERT_GT(n, 0);
        if (n < static_cast<ssize_t>(sizeof header)) {
          std::this_thread::sleep_for(milliseconds(1));
          continue;
        }
        answering = le32(header + 4) > 100000;
        if (!answering) {
          ASSERT_TRUE(agent.Receive(milliseconds(10000)));
        }
      }
    }
    ASSERT_TRUE(answering);
    ASSERT_TRUE(agent.Send(kTerminate));
    const auto terminated = Clock::now();
    auto exit = runner.Wait(milliseconds(30000));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - terminated);
    if (!exit) {
      agent.Close();
      ::close(fd);
      exit = runner.Wait(milliseconds(10000));
      ADD_FAILURE() << "the plugin did not end after the Terminate Request; once the agent "
                       "closed, it ended with status "
                    << (exit ? exit->status() : -1) << "\n"
                    << runner.Stderr();
      continue;
    }
    std::cout << "[ figure ] ended " << took.count() << " ms after the Terminate Request\n";
    EXPECT_EQ(exit->status(), 0) << runner.Stderr();
    EXPECT_EQ(runner.Stderr(), "");
    ::close(fd);
  }
}

// The resident set of a process in kB, from /proc/PID/status.
long residentKB(pid_t pid) {
  std::istringstream in(test_support::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(HostileTest, HugeAnnouncedLengthCommitsOnlyWhatArrives) {
  test_support::TempDir dir("hostile-length");
  agenttest::Listener listener(dir.Path("agent.sock"));
  ASSERT_TRUE(listener.ok());
  test_support::Process plugin(kPlugin, {dir.Path("agent.sock")});
  ASSERT_TRUE(plugin.started()) << plugin.startError();
  const int fd = listener.Accept(milliseconds(10000));
  ASSERT_GE(fd, 0);
  agenttest::Conn agent(fd);
  // 2 GiB less one byte (the largest length the signed header allows), then
  // the first 7 bytes of the body.
  ASSERT_TRUE(agent.SendRaw(agenttest::FrameBytes(1, 0x7fffffff, R"({"id":1)")));
  // Once the plugin has taken every byte off the socket it has made its body
  // buffer and is waiting for the rest.
  const auto deadline = Clock::now() + milliseconds(10000);
  int unread = -1;
  while ((::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread > 0) && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(unread, 0);
  const long rss = residentKB(plugin.pid());
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 64 * 1024) << "kB resident while 7 bytes of the body have arrived";
  agent.Close();
  const auto exit = plugin.Wait(milliseconds(10000));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status(), 2);
  EXPECT_EQ(plugin.Stderr(),
            "Failed to execute plugin handler: failed to handle request: failed to read request "
            "data: failed to read data body: EOF.\n");
}

using Result = private_run::Result;

// The agent driver inside the private namespace with the fake Engine started
// with engineArgs; timeout(1) guards against a hang.
Result drive(const std::vector<std::string>& engineArgs, const std::vector<std::string>& driver) {
  std::vector<std::string> command = {kDriver};
  command.insert(command.end(), driver.begin(), driver.end());
  return private_run::Run(std::chrono::seconds(60), engineArgs, command);
}

// A sanitizer's own checks need descriptors (UBSan probes memory through a
// pipe): with none left they report errors of their own.
constexpr bool kSanitized = test_support::kAddressSanitizer;

const std::string kConnectFailed =
    "swarm.services.discovery error: Failed to execute handler: cannot fetch data: GET "
    "http://localhost/v1.41/services via unix socket /var/run/docker.sock: connect: ";

TEST(HostileTest, EngineConnectWithDescriptorsExhaustedNamesTheReason) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers cannot run without free descriptors";
  test_support::TempDir dir("hostile-nofile");
  // Three descriptors for the standard streams and one for the agent: the
  // Engine connection finds none left.
  const std::string limited = dir.Path("limited");
  ASSERT_TRUE(
      test_support::WriteFile(limited, "#!/bin/sh\nulimit -n 4\nexec " + kPlugin + " \"$@\"\n"));
  ASSERT_EQ(::chmod(limited.c_str(), 0755), 0);
  const Result r = drive({"--state", kSample}, {limited, "export", "swarm.services.discovery"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, kConnectFailed + "too many open files.\n");
}

// The fake Engine's answers from the sample swarm, each after a delay, so
// that many exports hold their Engine connections at once.
std::vector<std::string> slowEngine(int delayMs) {
  return {"--state", kSample, "--fault", "path=/v1.41/services,delay=" + std::to_string(delayMs)};
}

// The Export Responses in an agent driver session, by id: what follows
// "type":7, each id as many times as it came.
std::multimap<uint32_t, std::string> exportAnswers(const std::string& out) {
  static const std::regex kResponse(R"(^\{"id":([0-9]+),"type":7,(.*)\}$)");
  std::multimap<uint32_t, std::string> got;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kResponse)) got.emplace(std::stoul(m[1]), m[2]);
  }
  return got;
}

TEST(HostileTest, MoreExportsInFlightThanTheUsualSoftDescriptorLimitAllGetValues) {
  // The plugin starts with the soft limit of 1024 that most systems give and
  // a hard limit far above it; 1,200 exports held by a slow Engine need a
  // descriptor each, more than 1024, so only a plugin that lifts its soft
  // limit answers them all. The fake Engine's ends of the connections need as
  // many, so this process and the Engine lift their own soft limit too.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  constexpr rlim_t kNeeded = 8192;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kNeeded) {
    GTEST_SKIP() << "the hard descriptor limit " << lim.rlim_max << " is below " << kNeeded;
  }
  if (lim.rlim_cur < kNeeded) {
    lim.rlim_cur = kNeeded;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  test_support::TempDir dir("hostile-softlimit");
  const std::string limited = dir.Path("limited");
  ASSERT_TRUE(test_support::WriteFile(
      limited, "#!/bin/sh\nulimit -S -n 1024 || exit 125\nexec " + kPlugin + " \"$@\"\n"));
  ASSERT_EQ(::chmod(limited.c_str(), 0755), 0);
  constexpr int kExports = 1200;
  const std::string script = "register 6.4.0\nwait 1\nstart\nburst " + std::to_string(kExports) +
                             " swarm.service.replicas_desired agent\nwait " +
                             std::to_string(kExports) + "\nterminate\nexpectexit\n";
  // The Engine holds each answer for 10 s, long past the time a loaded
  // machine takes to start all the exports, so that they are in flight at once.
  const Result r = private_run::Run(std::chrono::seconds(150), slowEngine(10000),
                                    {kDriver, "-t", "90000", limited}, script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n# exit code 0\n"), std::string::npos)
      << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  const auto got = exportAnswers(r.out);
  EXPECT_EQ(got.size(), static_cast<size_t>(kExports));
  // The driver numbers its requests from 1: register, start, then the burst.
  size_t wrong = 0;
  std::string firstWrong;
  for (uint32_t id = 3; id < 3 + kExports; ++id) {
    const auto [first, last] = got.equal_range(id);
    if (std::distance(first, last) == 1 && first->second == R"("value":1)") continue;
    if (wrong++ == 0) {
      firstWrong = "id " + std::to_string(id) + ": " +
                   (first == last ? std::string("no answer") : first->second);
    }
  }
  EXPECT_EQ(wrong, 0u) << "exports without their one value, the first " << firstWrong;
}

// The processes whose command line names text, each with that command line.
std::map<pid_t, std::string> processesNaming(const std::string& text) {
  std::map<pid_t, std::string> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::optional<std::string> cmdline = test_support::TryReadFile("/proc/" + name + "/cmdline");
    if (!cmdline || cmdline->find(text) == std::string::npos) continue;
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    found[static_cast<pid_t>(std::stol(name))] = *cmdline;
  }
  return found;
}

std::string describe(const std::map<pid_t, std::string>& processes) {
  std::string text;
  for (const auto& [pid, cmdline] : processes) text += std::to_string(pid) + ": " + cmdline + "\n";
  return text;
}

TEST(HostileTest, RunnerEndedFromOutsideLeavesNoProcessBehind) {
  // A failing test kills the children it started on destruction, and a
  // timeout(1) in turn may be killed; whatever ends the runner, the fake
  // Engine and the command in its private namespace go with it.
  enum class Start {
    kAlone,    // RUNNER ...
    kTimeout,  // timeout -k 5 600 RUNNER ...
    // A shell that starts private_run's own words and waits: the test
    // process, as ctest kills it at its limit.
    kUnderTest,
  };
  struct Case {
    const char* how;
    Start start;
    int signal;  // sent to what the test started
  };
  const Case cases[] = {
      {"the runner killed outright", Start::kAlone, SIGKILL},
      {"timeout(1) around the runner killed outright", Start::kTimeout, SIGKILL},
      {"timeout(1) around the runner ending it, as at its limit", Start::kTimeout, SIGTERM},
      {"the test running it killed outright", Start::kUnderTest, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Every process of this case names the directory on its command line:
    // the Engine by its state file, the command by its own path.
    test_support::TempDir dir("hostile-orphans");
    ASSERT_TRUE(test_support::WriteFile(dir.Path("swarm.json"), test_support::ReadFile(kSample)));
    const std::string sleeper = dir.Path("sleep");
    std::error_code ec;
    std::filesystem::create_symlink(
        std::filesystem::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep", sleeper, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::vector<std::string> args = {kRunner,      "--engine", kEngine,  "--engine-arg", "--state",
                                     "--engine-arg", dir.Path("swarm.json"), "--", sleeper, "600"};
    std::string program = kRunner;
    switch (c.start) {
      case Start::kAlone:
        args.erase(args.begin());
        break;
      case Start::kTimeout:
        args.insert(args.begin(), {"-k", "5", "600"});
        program = "timeout";
        break;
      case Start::kUnderTest:
        args = private_run::Words(std::chrono::seconds(600),
                                  std::vector<std::string>{"--state", dir.Path("swarm.json")},
                                  {sleeper, "600"});
        args.insert(args.begin(), {"-c", "\"$@\" & wait", "sh"});
        program = "sh";
        break;
    }
    test_support::Process started(program, args);
    ASSERT_TRUE(started.started()) << started.startError();
    // Both are up once the Engine and the command run under their own names.
    const auto running = [&] {
      bool engine = false, command = false;
      for (const auto& [pid, cmdline] : processesNaming(dir.path())) {
        engine = engine || cmdline.rfind(kEngine + " ", 0) == 0;
        command = command || cmdline.rfind(sleeper + " ", 0) == 0;
      }
      return engine && command;
    };
    auto deadline = Clock::now() + milliseconds(30000);
    while (!running() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(running()) << describe(processesNaming(dir.path())) << started.Stderr();

    started.Signal(c.signal);
    ASSERT_TRUE(started.Wait(milliseconds(30000)));
    deadline = Clock::now() + milliseconds(30000);
    while (!processesNaming(dir.path()).empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    const auto left = processesNaming(dir.path());
    EXPECT_TRUE(left.empty()) << "left behind:\n" << describe(left);
    // This test leaves nothing behind either, even when it fails.
    for (const auto& [pid, cmdline] : left) ::kill(pid, SIGKILL);
  }
}

TEST(HostileTest, EngineListenQueueFullNamesTheReason) {
  const Result r = drive({"--listen-queue-full"}, {kPlugin, "export", "swarm.services.discovery"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, kConnectFailed + "resource temporarily unavailable.\n");
}

TEST(HostileTest, TlsKeyLogVariableCreatesNoFile) {
  test_support::TempDir dir("hostile-keylog");
  const std::string keylog = dir.Path("keys.log");
  const Result r = drive({"--state", kSample}, {"--env=SSLKEYLOGFILE=" + keylog, kPlugin, "export",
                                                "swarm.service.replicas_desired", "agent"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "swarm.service.replicas_desired agent = 1\n");
  struct stat st;
  EXPECT_NE(::stat(keylog.c_str(), &st), 0) << keylog << " was created";
}

}  // namespace
