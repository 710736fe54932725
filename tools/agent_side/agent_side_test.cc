/*
 * Checks frame reading and writing, accepting a connection, and child process handling against
 * real sockets, pipes and programs. The frame tests put bytes, some cut short or with a bad
 * length, into one end of a socket pair and compare the ReadEnd reported for the other end. The
 * accept test brings about four outcomes in turn, and the child tests run small commands and
 * compare status text, output and signal masks. Deadlines that are meant to pass are 20 or 50 ms;
 * the others come from soon().
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/agent_side/child.h"
#include "tools/agent_side/link.h"

namespace agent_side {
namespace {

using std::chrono::milliseconds;

Clock::time_point soon() { return Clock::now() + std::chrono::seconds(10); }

// A connected pair: [0] the agent's end, [1] the plugin's.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void closePlugin() {
    ::close(fd[1]);
    // Marks the end as closed, so the destructor does not close a number that may by then belong
    // to another descriptor.
    fd[1] = -1;
  }
};

// How a stream that stops after these bytes reads: each case writes the bytes
// from the plugin's end, closes it, and reads twice.
TEST(ReadFrameTest, EndsOfTheStream) {
  struct Case {
    std::string name;
    std::string bytes;
    ReadEnd first;
    ReadEnd second;
    std::string why;
    int32_t length;
  };
  // The second argument is the length the header declares, not the size of the text: FrameBytes(1,
  // 10, "{}") promises ten body bytes and delivers two.
  const std::string frame = FrameBytes(1, 2, "{}");
  const Case cases[] = {
      {"nothing", "", ReadEnd::kClosed, ReadEnd::kClosed, "", 0},
      {"whole frame", frame, ReadEnd::kFrame, ReadEnd::kClosed, "", 2},
      {"odd type header", FrameBytes(7, 2, "{}"), ReadEnd::kFrame, ReadEnd::kClosed, "", 2},
      {"half a header", frame.substr(0, 3), ReadEnd::kInHeader, ReadEnd::kClosed, "EOF", 0},
      {"half a body", FrameBytes(1, 10, "{}"), ReadEnd::kInBody, ReadEnd::kClosed, "EOF", 10},
      {"negative length", FrameBytes(1, -1, ""), ReadEnd::kBadLength, ReadEnd::kClosed, "", -1},
      {"above the limit", FrameBytes(1, 101, ""), ReadEnd::kBadLength, ReadEnd::kClosed, "", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    bool late = false;
    ASSERT_EQ(SendAll(p.fd[1], c.bytes, soon(), &late), nullptr);
    p.closePlugin();
    RawFrame f;
    int32_t length = 0;
    std::string why;
    // With a limit of 100, a declared length of 101 is one too many. No body follows it in this
    // case, so the second read finds the stream at its end.
    EXPECT_EQ(ReadFrame(p.fd[0], 100, soon(), &f, &length, &why), c.first);
    EXPECT_EQ(why, c.why);
    if (c.first == ReadEnd::kFrame) {
      // The type header is sent low byte first, so for these small types the first byte holds the
      // whole value.
      EXPECT_EQ(f.typeHeader, static_cast<uint32_t>(c.bytes[0]));
      EXPECT_EQ(f.body, "{}");
    } else if (c.first != ReadEnd::kInHeader && c.first != ReadEnd::kClosed) {
      EXPECT_EQ(length, c.length);
    }
    EXPECT_EQ(ReadFrame(p.fd[0], 100, soon(), &f, &length, &why), c.second);
  }
}

TEST(ReadFrameTest, DeadlinePassesOnASilentOrStalledPeer) {
  // The first peer sends nothing; the second declares four body bytes and sends two. Both ends
  // stay open, so the deadline is what has to end the read.
  for (const std::string& bytes : {std::string(), FrameBytes(1, 4, "{}")}) {
    Pair p;
    bool late = false;
    ASSERT_EQ(SendAll(p.fd[1], bytes, soon(), &late), nullptr);
    RawFrame f;
    int32_t length = 0;
    std::string why;
    EXPECT_EQ(ReadFrame(p.fd[0], 100, Clock::now() + milliseconds(50), &f, &length, &why),
              ReadEnd::kTimeout);
  }
}

TEST(TakeFrameTest, WholeFramesOnlyFromTheFrontOfTheBuffer) {
  std::string buf;
  AppendFrame(buf, "{\"a\":1}");
  AppendFrame(buf, "");
  const std::string whole = buf;
  RawFrame f;
  size_t at = 0;
  // Every cut short of the first frame's end is "more bytes needed".
  for (size_t cut = 0; cut < 15; ++cut) {
    size_t from = 0;
    EXPECT_EQ(TakeFrame(whole.substr(0, cut), &from, 100, &f), ReadEnd::kTimeout) << cut;
    // The position must not move on a partial frame, or a retry with more bytes would start in the
    // middle of it.
    EXPECT_EQ(from, 0u);
  }
  ASSERT_EQ(TakeFrame(buf, &at, 100, &f), ReadEnd::kFrame);
  EXPECT_EQ(f.typeHeader, 1u);
  EXPECT_EQ(f.body, "{\"a\":1}");
  // Eight header bytes and the seven of {"a":1} make 15. The empty frame after it is a header
  // alone, so the position ends at 23.
  EXPECT_EQ(at, 15u);
  ASSERT_EQ(TakeFrame(buf, &at, 100, &f), ReadEnd::kFrame);
  EXPECT_EQ(f.body, "");
  EXPECT_EQ(at, buf.size());
  EXPECT_EQ(TakeFrame(buf, &at, 100, &f), ReadEnd::kTimeout);

  size_t from = 0;
  EXPECT_EQ(TakeFrame(FrameBytes(1, 101, ""), &from, 100, &f), ReadEnd::kBadLength);
  EXPECT_EQ(TakeFrame(FrameBytes(1, -5, ""), &from, 100, &f), ReadEnd::kBadLength);
  EXPECT_EQ(from, 0u);
}

TEST(SendAllTest, APeerThatReadsNothingTimesOutAndAClosedOneFails) {
  Pair p;
  bool late = false;
  const std::string big(16 << 20, 'x');  // far more than the socket buffers hold
  // The peer's end is open but unread, so the buffers fill and the 16 MiB send stalls until its 50
  // ms are over.
  const sdk::errs::Error timedOut = SendAll(p.fd[0], big, Clock::now() + milliseconds(50), &late);
  ASSERT_NE(timedOut, nullptr);
  EXPECT_EQ(timedOut->Error(), "timeout");
  EXPECT_TRUE(late);

  late = false;
  p.closePlugin();
  // With the peer closed the send fails with EPIPE; a SIGPIPE at its default action would end the
  // test program instead.
  const sdk::errs::Error failed = SendAll(p.fd[0], "x", soon(), &late);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Error(), "Broken pipe");
  EXPECT_FALSE(late);
}

TEST(AcceptTest, ConnectionOrWhyNot) {
  char dirTemplate[] = "/tmp/agent_side_test-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string path = std::string(dirTemplate) + "/agent.sock";
  const sdk::errs::Result<int> listening = Listen(path);
  ASSERT_TRUE(listening.ok()) << listening.error()->Error();
  const int listenFd = *listening;
  int fd = -1;
  sdk::errs::Error why;

  // The two -1 arguments leave out the stop descriptor and the pidfd, so with no connection
  // pending the deadline has to end the wait.
  EXPECT_EQ(Accept(listenFd, Clock::now() + milliseconds(20), -1, -1, &fd, &why),
            Accepted::kTimeout);

  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  EXPECT_EQ(Accept(listenFd, soon(), stop[0], -1, &fd, &why), Accepted::kStopped);

  Child quick;
  ASSERT_EQ(quick.Start("/bin/true", {}), "");
  EXPECT_EQ(Accept(listenFd, soon(), -1, quick.pidfd(), &fd, &why), Accepted::kExited);

  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(Accept(listenFd, soon(), -1, -1, &fd, &why), Accepted::kConnection);
  EXPECT_GE(fd, 0);
  ::close(peer);

  for (int f : {fd, listenFd, stop[0], stop[1]}) ::close(f);
  ::unlink(path.c_str());
  ::rmdir(dirTemplate);
  // These 205 characters do not fit in sun_path, which holds 108 bytes on Linux.
  const std::string longPath = "/tmp/" + std::string(200, 'x');
  const sdk::errs::Result<int> tooLong = Listen(longPath, 1);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error()->rawError(), "cannot listen on " + longPath + ": File name too long");
}

TEST(ChildTest, StartFailureCountsAsExited) {
  Child c;
  // Start gives back the system's text, and the child then counts as one that ended with 127, the
  // code shells use for a command not found.
  EXPECT_EQ(c.Start("no-such-program-anywhere", {}), "No such file or directory");
  EXPECT_FALSE(c.started());
  EXPECT_TRUE(c.exited());
  EXPECT_EQ(c.StatusText(), "exit code 127");
  EXPECT_EQ(c.Signal(SIGTERM), ESRCH);
  EXPECT_TRUE(c.AwaitExit(soon()));
}

TEST(ChildTest, StatusTexts) {
  struct Case {
    std::string script;
    int signal;  // sent once the child runs; 0: none
    std::string text;
    bool clean;
  };
  // The word up shows that the shell is running before the signal goes out. exec puts sleep in the
  // shell's own process, so the signal ends it and no sleep is left behind.
  const Case cases[] = {
      {"exit 0", 0, "exit code 0", true},
      {"exit 3", 0, "exit code 3", false},
      {"echo up; exec sleep 60", SIGTERM, "exit signal 15 (SIGTERM)", false},
      {"echo up; exec sleep 60", SIGKILL, "exit signal 9 (SIGKILL)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Child child;
    ASSERT_EQ(child.Start("/bin/sh", {"-c", c.script}), "");
    if (c.signal != 0) {
      ASSERT_TRUE(child.WaitForStdout([](const std::string& s) { return s == "up\n"; }, soon()));
      EXPECT_EQ(child.Signal(c.signal), 0);
    }
    ASSERT_TRUE(child.AwaitExit(soon()));
    EXPECT_EQ(child.StatusText(), c.text);
    EXPECT_EQ(child.ExitedCleanly(), c.clean);
  }
}

// The benchmarks' way: no capture, a descriptor passed on, resource usage.
TEST(ChildTest, UncapturedWithAKeptDescriptorAndUsage) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  SpawnOptions o;
  o.capture = false;
  o.keepFds = {pipeFds[1]};
  Child c;
  ASSERT_EQ(c.Start("/bin/sh",
                    {"-c", "echo lost; echo kept >&" + std::to_string(pipeFds[1])}, o),
            "");
  ::close(pipeFds[1]);
  rusage usage{};
  ASSERT_TRUE(c.AwaitExit(soon(), &usage));
  EXPECT_TRUE(c.ExitedCleanly());
  EXPECT_GT(usage.ru_maxrss, 0);
  char buf[16] = {};
  // Five bytes are the word kept and its line feed. The word lost went to /dev/null, since stdout
  // is not captured.
  EXPECT_EQ(::read(pipeFds[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "kept\n");
  ::close(pipeFds[0]);
  EXPECT_EQ(c.Stdout(), "");
  c.AwaitOutputClosed(soon());  // nothing to wait for
}

// Only the named signals go back to their default action; others stay
// ignored as inherited, and nothing stays blocked.
TEST(ChildTest, DefaultSignalsNamedOnly) {
  struct sigaction ignore = {}, oldInt = {}, oldHup = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &oldInt), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &oldHup), 0);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);

  SpawnOptions o;
  o.defaultSignals = {SIGINT};
  Child c;
  // grep reads its own status and so shows the masks that came down to it through the shell. The
  // error is checked after the handlers and the mask are restored, so a failure here cannot leave
  // them changed for later tests.
  const std::string err = c.Start("/bin/sh", {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"}, o);

  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(err, "");
  ASSERT_TRUE(c.AwaitExit(soon()));
  c.StopCapture();
  // Masks in hex, bit N-1 for signal N: SIGHUP (1) is bit 0, SIGINT (2) bit 1.
  const std::string out = c.Stdout();
  // Skips the seven characters of the label; stoull passes over the tab that follows. With both
  // signals ignored the two low bits would be 3; SIGINT back at its default leaves 1.
  const auto ign = std::stoull(out.substr(out.find("SigIgn:") + 7), nullptr, 16);
  const auto blk = std::stoull(out.substr(out.find("SigBlk:") + 7), nullptr, 16);
  EXPECT_EQ(blk, 0u) << out;
  EXPECT_TRUE(ign & 1u) << out;
  EXPECT_FALSE(ign & 2u) << out;
}

}  // namespace
}  // namespace agent_side
