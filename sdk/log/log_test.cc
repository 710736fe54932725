/*
 * Tests the process-wide log end to end by reading what reaches a plain file, a rotated log file,
 * stderr or a local datagram socket. The fixture gives each test its own directory and resets the
 * log before and after it, since the state is shared by the whole process. Plain tests go through
 * plainTo and plainLines, and File tests through fileMode followed by a first line, which is what
 * opens the file. System tests start a SysLogServer before Configure, because that mode connects
 * at once.
 */
#include "sdk/log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/text/errno_text.h"
#include "tests/support/support.h"

namespace sdk::log {
namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::WriteFile;

// The length of the local time stamp and its space at the start of line
// ("YYYY/MM/DD HH:MM:SS.uuuuuu "), or 0 when there is none.
size_t stampLength(std::string_view line) {
  // A 'd' stands for one digit and the other characters for themselves; with the final space the
  // shape is 27 characters long.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd.dddddd ";
  if (line.size() < kShape.size()) return 0;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) return 0;
  }
  return kShape.size();
}

// The log lines of a text with their time stamps checked and removed.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t n = stampLength(line);
    // The failure is not fatal and n is 0, so the line is kept whole and also shows up in the
    // caller's comparison.
    if (n == 0) ADD_FAILURE() << "line without time stamp: " << line;
    out.push_back(line.substr(n));
  }
  return out;
}

// A temporary directory and a clean process log around each test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(Configure(Config{}), nullptr);
  }
  void TearDown() override {
    // Runs before the close: the reset detaches the line writer, which would otherwise keep a
    // descriptor number that the system may hand out again.
    EXPECT_EQ(Configure(Config{}), nullptr);
    if (outFd_ >= 0) close(outFd_);
  }

  // Plain mode at the level, lines going to the file "out".
  void plainTo(int level) {
    // Must come before AttachLineWriter, since Configure detaches the current writer.
    ASSERT_EQ(Configure(Config{.level = level}), nullptr);
    // O_TRUNC gives each call an empty file. O_APPEND matters when a test empties the file while
    // it is open: the next line then starts at offset 0, not after a gap of zero bytes at the old
    // position.
    outFd_ = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(outFd_, 0);
    AttachLineWriter(outFd_);
  }
  std::vector<std::string> plainLines() { return messages(ReadFile(path("out"))); }

  // Only sets the mode; the file is opened or created by the first line logged afterwards.
  void fileMode(int64_t limit, int level = Info) {
    ASSERT_EQ(
        Configure(Config{.level = level, .mode = File, .fileName = path("log"), .fileSize = limit}),
        nullptr);
  }

  std::string path(const std::string& name) const { return dir_.Path(name); }

  test_support::TempDir dir_{"log_test"};
  int outFd_ = -1;
};

TEST_F(LogTest, LevelFilter) {
  struct Case {
    int level;
    std::vector<std::string> want;
  };
  // A line passes when its level is not above the configured one. Level 2 therefore lets through
  // info, crit and err, numbered 0 to 2, and drops the other three.
  const Case cases[] = {
      {0, {"info"}},
      {2, {"info", "crit", "err"}},
      {5, {"info", "crit", "err", "warning", "debug", "trace"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    plainTo(c.level);
    Infof("info");
    Critf("crit");
    Errf("err");
    Warningf("warning");
    Debugf("debug");
    Tracef("trace");
    EXPECT_EQ(plainLines(), c.want);
    // The same filter applies to the loggers made by New.
    ASSERT_EQ(ftruncate(outFd_, 0), 0);
    auto logger = New("m");
    logger->Infof("info");
    logger->Critf("crit");
    logger->Errf("err");
    logger->Warningf("warning");
    logger->Debugf("debug");
    logger->Tracef("trace");
    std::vector<std::string> prefixed;
    for (const std::string& w : c.want) prefixed.push_back("[m] " + w);
    EXPECT_EQ(plainLines(), prefixed);
    // plainTo overwrites outFd_ without closing it, so each round closes its own descriptor; the
    // -1 keeps TearDown from closing it a second time.
    close(outFd_);
    outFd_ = -1;
  }
}

TEST_F(LogTest, CheckLogLevel) {
  ASSERT_EQ(Configure(Config{.level = Err}), nullptr);
  EXPECT_TRUE(CheckLogLevel(Info));
  EXPECT_TRUE(CheckLogLevel(Err));
  EXPECT_FALSE(CheckLogLevel(Warning));
}

TEST_F(LogTest, PrefixIsPartOfTheFormat) {
  struct Case {
    std::string module;
    std::string want;
  };
  const Case cases[] = {
      {"DockerSwarm", "[DockerSwarm] started 3 of 5"},
      {"", "started 3 of 5"},
      // The prefix is formatted with the arguments: a verb in it consumes one.
      {"a%d", "[a3] started 5 of %!d(MISSING)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    plainTo(Trace);
    New(c.module)->Warningf("started %d of %d", 3, 5);
    EXPECT_EQ(plainLines(), std::vector<std::string>{c.want});
    close(outFd_);
    outFd_ = -1;
  }
}

TEST_F(LogTest, LineFormat) {
  plainTo(Info);
  Infof("one %s", "x");
  Infof("two\n");
  const std::string got = ReadFile(path("out"));
  // A line break is added only when the message has none.
  ASSERT_EQ(got.size(), 2 * 27 + std::string("one x\ntwo\n").size()) << got;
  // The first line takes 27 + 6 = 33 bytes, so the second stamp starts at 33 and its message at 33
  // + 27 = 60.
  EXPECT_EQ(stampLength(got), 27u) << got;
  EXPECT_EQ(got.substr(27, 6), "one x\n");
  EXPECT_EQ(stampLength(std::string_view(got).substr(33)), 27u) << got;
  EXPECT_EQ(got.substr(60), "two\n");
}

TEST_F(LogTest, LinesBeforeAWriterIsAttachedAreDropped) {
  // The level lets both lines through, so they are lost only because no writer is attached.
  ASSERT_EQ(Configure(Config{.level = Trace}), nullptr);
  Infof("lost");
  Critf("lost too");
  plainTo(Trace);
  Infof("kept");
  EXPECT_EQ(plainLines(), std::vector<std::string>{"kept"});
}

TEST_F(LogTest, RecreatedFilePermissions) {
  WriteFile(path("log"), "earlier\n");
  fileMode(0);
  Infof("a");
  // The log still holds the unlinked file open. The next line looks the name up, doesn't find it
  // and reopens, which creates a new file; without that check "b" would go to the file that has no
  // name any more.
  ASSERT_EQ(unlink(path("log").c_str()), 0);
  // The recreated file gets 0644 under the usual umask.
  const mode_t mask = umask(022);
  Infof("b");
  // The mask belongs to the whole process, so it is put back before the checks that could end the
  // test.
  umask(mask);
  EXPECT_EQ(messages(ReadFile(path("log"))), std::vector<std::string>{"b"});
  struct stat st;
  ASSERT_EQ(stat(path("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LogTest, SizeLimit) {
  struct Case {
    int64_t size;  // of the file when the line comes
    bool rotates;
  };
  // The size is compared before the line is written, and only a size above the limit rotates. At
  // exactly 1000 the line is still appended, which takes the file past the limit until the next
  // line comes.
  const Case cases[] = {{999, false}, {1000, false}, {1001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content(static_cast<size_t>(c.size), 'x');
    WriteFile(path("log"), content);
    // An older generation is present in each case, so the test also shows that a rotation replaces
    // it and that it stays untouched otherwise.
    WriteFile(path("log.old"), "an earlier generation\n");
    fileMode(1000);
    // The file existed before Configure, yet its size already counts for this first line: with
    // 1001 bytes it is moved before being opened for appending.
    Infof("line");
    const std::string current = ReadFile(path("log"));
    if (c.rotates) {
      EXPECT_EQ(ReadFile(path("log.old")), content);
      EXPECT_EQ(messages(current), std::vector<std::string>{"line"});
    } else {
      EXPECT_EQ(ReadFile(path("log.old")), "an earlier generation\n");
      ASSERT_EQ(current.substr(0, content.size()), content);
      EXPECT_EQ(messages(current.substr(content.size())), std::vector<std::string>{"line"});
    }
  }
}

TEST_F(LogTest, LinesAfterRotationAreAppended) {
  WriteFile(path("log"), std::string(1001, 'x'));
  fileMode(1000);
  // Rotation leaves the recorded size at 1001 while the new file holds just this line.
  Infof("first");
  // The next line finds the file smaller than recorded and reopens it.
  Infof("second");
  // The reopen for the second line set the recorded size to 0, so this line finds a larger file,
  // records its size and uses the open descriptor.
  Infof("third");
  EXPECT_EQ(messages(ReadFile(path("log"))),
            (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(ReadFile(path("log.old")), std::string(1001, 'x'));
}

TEST_F(LogTest, NoLimitNeverRotates) {
  fileMode(0);
  const std::string big(300, 'y');
  // Each line takes 27 + 300 + 1 = 328 bytes, so the file grows to 6560 bytes; a limit of 0 skips
  // the size comparison.
  for (int i = 0; i < 20; ++i) Infof("%s", big);
  EXPECT_FALSE(fs::exists(path("log.old")));
  EXPECT_EQ(messages(ReadFile(path("log"))), std::vector<std::string>(20, big));
}

TEST_F(LogTest, FileChangedFromOutsideIsReopened) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    std::string left;  // what the change leaves in the file
  };
  // Each case meets a different condition of the check: the name is not found, the size is 0, or
  // the size is below the recorded one. For the last, "before again" records the 34 bytes of the
  // first line, and "kept\n" leaves 5.
  const Case cases[] = {
      {"removed", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, ""},
      {"emptied", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, ""},
      {"shortened", [](const std::string& p) { WriteFile(p, "kept\n"); }, "kept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fileMode(100000);
    Infof("before");
    Infof("before again");  // records the size
    c.change(path("log"));
    Infof("after");
    const std::string got = ReadFile(path("log"));
    // The reopen appends, so what the change left in the file must still stand in front of the new
    // line.
    ASSERT_EQ(got.substr(0, c.left.size()), c.left);
    EXPECT_EQ(messages(got.substr(c.left.size())), std::vector<std::string>{"after"});
    // The next case must start without a file, or "before" would be appended to this case's lines.
    ASSERT_TRUE(fs::remove(path("log")));
  }
}

TEST_F(LogTest, OldNameTakenByADirectory) {
  WriteFile(path("log"), std::string(1001, 'x'));
  fs::create_directory(path("log.old"));
  // A file inside keeps the directory from being removed, as an empty one would be. The rename
  // onto it then fails, and the log file is truncated in place.
  WriteFile(path("log.old/inside"), "z");
  fileMode(1000);
  Infof("line");
  // Finds the file shorter than the recorded 1001 bytes and reopens it for appending, so the two
  // notices and "line" must survive.
  Infof("next");
  const std::string name = path("log");
  const std::string old = path("log.old");
  EXPECT_EQ(messages(ReadFile(name)),
            (std::vector<std::string>{
                "cannot rename log file \"" + name + "\" to \"" + old + "\":rename " + name + " " +
                    old + ": " + sdk::text::ErrnoText(EISDIR),
                "Logfile \"" + name +
                    "\" size reached configured limit LogFileSize but moving it "
                    "to \"" +
                    old + "\" failed. The logfile was truncated.",
                "line",
                "next",
            }));
  EXPECT_EQ(ReadFile(path("log.old/inside")), "z");
}

// A line stamped like the log's stderr messages, the rest matched literally.
std::string stampedLine(const std::string& message) {
  // The expected text becomes part of a regular expression, so its special characters, such as the
  // dots in a path, are escaped to match only themselves.
  std::string quoted;
  for (char ch : message) {
    if (std::strchr(R"(\^$.|?*+()[]{})", ch)) quoted += '\\';
    quoted += ch;
  }
  return "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + quoted + "\n$";
}

TEST_F(LogTest, CannotOpenEndsTheProcess) {
  // The parent directory doesn't exist, so the open fails even though it may create the file.
  const std::string name = path("missing/log");
  // The statement runs in a child process, which lets the test outlive the exit. Configure has to
  // succeed there, as the file is not opened until the first line; if it returned an error,
  // nothing would be logged and the expected exit would not happen.
  EXPECT_EXIT(
      {
        if (Configure(Config{.mode = File, .fileName = name}) == nullptr) Infof("line");
      },
      ::testing::ExitedWithCode(1), stampedLine("Cannot open log file " + name));
}

// Lines from many threads arrive whole.
TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  plainTo(Info);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread fills its lines with its own letter, so a piece of another thread's line
      // inside one would break the exact comparison below.
      const std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Infof("%d %s", t, body);
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<int> count(kThreads);
  for (const std::string& m : plainLines()) {
    // One character is enough for the thread number because kThreads is below 10.
    const int t = m[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << m;
    ASSERT_EQ(m, std::to_string(t) + " " + std::string(200, static_cast<char>('a' + t)));
    ++count[t];
  }
  // Equal counts show that no line was lost or written twice, which the check of each line alone
  // can't tell.
  EXPECT_EQ(count, std::vector<int>(kThreads, kLines));
}

TEST_F(LogTest, ConcurrentLinesAcrossRotations) {
  // A line takes 27 + 102 + 1 = 130 bytes, so 154 lines make 20020 bytes and the next one rotates.
  // The 2000 lines therefore rotate the file many times.
  fileMode(20000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) Infof("%d %s", t, std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (std::thread& t : threads) t.join();
  // Only the last two generations still exist, so the test checks that the surviving lines are
  // whole and doesn't count them.
  const std::vector<std::string> current = messages(ReadFile(path("log")));
  const std::vector<std::string> old = messages(ReadFile(path("log.old")));
  EXPECT_FALSE(old.empty());
  for (const auto* lines : {&current, &old}) {
    for (const std::string& m : *lines) {
      // The digit, the space and 100 letters make 102; the digit then tells which letter must fill
      // the rest.
      ASSERT_EQ(m.size(), 102u) << m;
      EXPECT_EQ(m.substr(2), std::string(100, static_cast<char>('a' + (m[0] - '0')))) << m;
    }
  }
}

// A datagram socket standing in for the system log daemon.
class SysLogServer {
 public:
  // The work is left to open() because the ASSERT macros return from the function and so can't be
  // used in a constructor.
  explicit SysLogServer(std::string path) : path_(std::move(path)) { open(); }
  ~SysLogServer() { close(); }

  void open() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the zero from the initializer still
    // ends the path.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << sdk::text::ErrnoText(errno);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Closing a Unix socket leaves its name in the directory, and a later bind to the same path
    // would fail while the name is there.
    unlink(path_.c_str());
  }
  // The next datagram, or "(none)" after 5 seconds.
  std::string receive() {
    pollfd p{fd_, POLLIN, 0};
    // The time limit turns a message that never comes into a failed comparison and not a test that
    // hangs.
    if (poll(&p, 1, 5000) != 1) return "(none)";
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
  }
  // True when nothing is waiting.
  bool idle() {
    pollfd p{fd_, POLLIN, 0};
    // A timeout of 0 returns at once, so this sees only datagrams that have already arrived.
    return poll(&p, 1, 0) == 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(LogTest, SysLogSeverities) {
  // Must exist before Configure, which connects to the path at once and would fail without a bound
  // socket.
  SysLogServer server(path("syslog"));
  ASSERT_EQ(
      Configure(Config{
          .level = Trace, .mode = System, .sysLogSocket = path("syslog"), .sysLogTag = "swarm"}),
      nullptr);
  // Level -1 passes the filter, being below the configured level, but has no severity, so nothing
  // may be sent. A datagram sent for it would be the first one received and fail the first case.
  procLog("out of range", {}, -1);
  struct Case {
    std::function<void()> log;
    std::string want;
  };
  // The number is facility * 8 + severity with the default facility 1: info gives 8 + 6 = 14 and
  // crit 8 + 2 = 10. Debug and trace share severity 7, hence 15 for both.
  const Case cases[] = {
      {[] { Infof("i %d", 1); }, "<14>swarm: i 1"},
      {[] { Critf("c"); }, "<10>swarm: c"},
      {[] { Errf("e"); }, "<11>swarm: e"},
      {[] { Warningf("w"); }, "<12>swarm: w"},
      {[] { Debugf("d"); }, "<15>swarm: d"},
      {[] { Tracef("t"); }, "<15>swarm: t"},
      {[] { New("DockerSwarm")->Critf("n"); }, "<10>swarm: [DockerSwarm] n"},
  };
  for (const Case& c : cases) {
    c.log();
    EXPECT_EQ(server.receive(), c.want);
  }
  EXPECT_TRUE(server.idle());
}

TEST_F(LogTest, SysLogFacility) {
  SysLogServer server(path("syslog"));
  ASSERT_EQ(
      Configure(Config{
          .mode = System, .sysLogSocket = path("syslog"), .sysLogTag = "t", .sysLogFacility = 16}),
      nullptr);
  Infof("x");
  // 16 * 8 + 6 = 134.
  EXPECT_EQ(server.receive(), "<134>t: x");
}

TEST_F(LogTest, SysLogReconnectsOnce) {
  SysLogServer server(path("syslog"));
  ASSERT_EQ(Configure(Config{.mode = System, .sysLogSocket = path("syslog"), .sysLogTag = "t"}),
            nullptr);
  // A restarted daemon: the old connection is dead, a new one works.
  server.close();
  // Binds a new socket to the same path, while the log's connection still refers to the closed
  // one. The send fails, the writer reconnects by path, and the second send arrives.
  server.open();
  test_support::StreamCapture capture(STDERR_FILENO, path("stderr"));
  Infof("after restart");
  // A send that succeeds after the reconnect counts as success, so no notice is written.
  EXPECT_EQ(capture.Finish(), "");
  EXPECT_EQ(server.receive(), "<14>t: after restart");
}

TEST_F(LogTest, SysLogFailureGoesToStderr) {
  SysLogServer server(path("syslog"));
  ASSERT_EQ(Configure(Config{
                .level = Trace, .mode = System, .sysLogSocket = path("syslog"), .sysLogTag = "t"}),
            nullptr);
  // This also removes the path, so the reconnect fails with ENOENT.
  server.close();
  test_support::StreamCapture capture(STDERR_FILENO, path("stderr"));
  Infof("lost");
  // The failed reconnect left no socket, so this line's first send fails as not connected. The
  // writer tries to connect again and reports that error, which makes both notices the same.
  Errf("lost");
  const std::string one =
      "failed to write to syslog: dial unixgram " + path("syslog") + ": " + sdk::text::ErrnoText(ENOENT);
  // The notices follow each other directly because they are written without a line break.
  EXPECT_EQ(capture.Finish(), one + one);
}

TEST_F(LogTest, SysLogConnectFailure) {
  const errs::Error err =
      Configure(Config{.mode = System, .sysLogSocket = path("nothing"), .sysLogTag = "t"});
  ASSERT_NE(err, nullptr);
  // Configure passes the text with a small first letter; the capital and the closing full stop
  // come from the error's own formatting.
  EXPECT_EQ(err->Error(), "Cannot connect to the system log: dial unixgram " + path("nothing") +
                              ": " + sdk::text::ErrnoText(ENOENT) + ".");
}

}  // namespace
}  // namespace sdk::log
