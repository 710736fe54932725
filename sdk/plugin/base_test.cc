/*
 * Checks Base from three sides: its zero state and settings, the forwarding of log calls, and the
 * abort when no logger is set. Forwarding is observed through RecordingLogger, which a test
 * assigns to the public Logger field and then queries for what arrived. The logger that Init
 * installs writes to the process log instead, so that test redirects the log to a temporary file
 * through ProcessLogCapture, which must be constructed before the first log call and restores
 * nothing but a detached writer when it ends.
 */
#include "sdk/plugin/base.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/log/log.h"
#include "tests/support/support.h"

namespace sdk::plugin {
namespace {

// The kit holds plugins as Accessor and must not be able to change "external".
template <typename T>
concept CanSetExternal = requires(T& t) {
  // For a type without SetExternal the requirement is simply unsatisfied and the concept is false,
  // so the negative assertion below compiles instead of stopping the build.
  t.SetExternal(true);
};
static_assert(CanSetExternal<Base>);
static_assert(!CanSetExternal<Accessor>);

// Keeps what reached it: the level, the format as given and the formatted line.
class RecordingLogger : public log::Logger {
 public:
  struct Entry {
    log::Level level;
    std::string format;
    std::string line;
  };

  void Logf(log::Level level, std::string_view format, text::Args args) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The format is copied because a string_view does not own its text, and entries are read after
    // the call has returned.
    entries_.push_back({level, std::string(format), text::FormatArgs(format, args)});
  }

  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// Sends the process log to a temporary file for the duration of a test.
class ProcessLogCapture {
 public:
  ProcessLogCapture() {
    path_ = dir_.Path("log");
    fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_EQ(log::Configure(log::Config{}), nullptr);
    log::AttachLineWriter(fd_);
  }
  ~ProcessLogCapture() {
    // Detach first: closing first would leave the log holding a descriptor number that a later
    // open may reuse.
    log::AttachLineWriter(-1);
    ::close(fd_);
  }

  // The lines written so far, each without its time stamp.
  std::vector<std::string> Lines() const {
    std::istringstream in(test_support::ReadFile(path_));
    std::vector<std::string> lines;
    // The stamp is 10 + 1 + 15 + 1 = 27 characters; a line no longer than that is kept whole, so
    // it shows up in a failed comparison.
    for (std::string line; std::getline(in, line);) {
      // "YYYY/MM/DD HH:MM:SS.uuuuuu " comes first.
      lines.push_back(line.size() > 27 ? line.substr(27) : line);
    }
    return lines;
  }

 private:
  test_support::TempDir dir_{"base_test"};
  std::string path_;
  int fd_ = -1;
};

TEST(BaseTest, NewRecordIsZero) {
  Base b;
  EXPECT_EQ(b.Logger, nullptr);
  EXPECT_EQ(b.Name(), "");
  EXPECT_EQ(b.MaxCapacity(), 0);
  EXPECT_FALSE(b.IsExternal());
  EXPECT_FALSE(b.HandleTimeout());
}

TEST(BaseTest, InitInstallsNameAndPrefixedProcessLogger) {
  ProcessLogCapture capture;
  Base b;
  b.SetMaxCapacity(7);
  b.SetExternal(true);

  b.Init("");
  EXPECT_EQ(b.Name(), "");
  ASSERT_NE(b.Logger, nullptr);
  b.Infof("no prefix %d", 1);

  b.Init("first");
  b.Infof("line %s", "a");
  // Holding this copy keeps the first logger alive, so the second cannot be allocated at the same
  // address and make the inequality below fail by chance.
  const auto firstLogger = b.Logger;

  b.Init("second");
  EXPECT_EQ(b.Name(), "second");
  EXPECT_NE(b.Logger, firstLogger);
  b.Infof("line %s", "b");

  // Init leaves the settings alone.
  EXPECT_EQ(b.MaxCapacity(), 7);
  EXPECT_TRUE(b.IsExternal());
  EXPECT_THAT(capture.Lines(),
              testing::ElementsAre("no prefix 1", "[first] line a", "[second] line b"));
}

TEST(BaseTest, LogOperationsForwardFormatAndArgumentsUnchanged) {
  auto rec = std::make_shared<RecordingLogger>();
  Base b;
  b.Logger = rec;
  // A "%" verb in the format proves that nothing formats before the Logger.
  b.Critf("c %s %d", "x", 1);
  b.Debugf("d %q", "y");
  b.Errf("e %v", errs::New("boom"));
  b.Infof("i");
  b.Tracef("t %d%%", 100);
  b.Warningf("w %t", true);

  const auto entries = rec->entries();
  struct Want {
    log::Level level;
    const char* format;
    const char* line;
  };
  const Want want[] = {
      {log::Crit, "c %s %d", "c x 1"},  {log::Debug, "d %q", "d \"y\""},
      {log::Err, "e %v", "e Boom."},    {log::Info, "i", "i"},
      {log::Trace, "t %d%%", "t 100%"}, {log::Warning, "w %t", "w true"},
  };
  // Fatal on purpose: the loop indexes want by the number of entries, so a surplus entry would
  // read past the table.
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(want[i].format);
    EXPECT_EQ(entries[i].level, want[i].level);
    EXPECT_EQ(entries[i].format, want[i].format);
    EXPECT_EQ(entries[i].line, want[i].line);
  }
}

TEST(BaseTest, ConcurrentLoggingDeliversEveryLine) {
  auto rec = std::make_shared<RecordingLogger>();
  Base b;
  b.Logger = rec;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&b, t] {
      for (int i = 0; i < kLines; ++i) b.Infof("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();

  // Every thread's lines arrive whole and in that thread's order.
  std::vector<int> next(kThreads, 0);
  const auto entries = rec->entries();
  ASSERT_EQ(entries.size(), size_t{kThreads * kLines});
  for (const auto& e : entries) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(e.line.c_str(), "thread %d line %d", &t, &i), 2) << e.line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Threads may interleave freely, but each counter must step 0, 1, 2 up to 199; a lost or
    // swapped line breaks the match.
    EXPECT_EQ(i, next[t]++) << e.line;
  }
}

// GoogleTest runs suites whose names end in DeathTest first, before other tests start threads,
// since a death test forks.
TEST(BaseDeathTest, LoggingWithoutLoggerAborts) {
  Base b;
  EXPECT_DEATH(b.Infof("hello"), testing::StrEq("plugin \"\" logs without a logger\n"));
  b.Init("named");
  b.Logger = nullptr;
  EXPECT_DEATH(b.Errf("hello %d", 1), testing::StrEq("plugin \"named\" logs without a logger\n"));
}

}  // namespace
}  // namespace sdk::plugin
