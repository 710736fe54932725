/*
 * Checks three things a handler needs at start-up and while serving: a connection to the agent's
 * Unix socket, the reading of the command line, and the JSON form of values. The connect loop is
 * tested twice over. First it runs against a fake world, whose timer and dial count their calls so
 * that no time passes; then against real sockets in a temporary directory, where the time limit, a
 * working link and a full backlog can be seen. The remaining tests are tables of inputs, each with
 * its expected result or exact error text.
 */
#include "sdk/plugin/container/handler.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/support.h"

namespace sdk::container {
namespace {

using std::chrono::milliseconds;

// A timer that fires once it has been looked at a given number of times, so
// the connect loop's timeout is proven without waiting.
class CountingTimer : public ConnectTimer {
 public:
  // The counters belong to the caller and are reached through pointers, because the connect loop
  // receives the timer in a unique_ptr and the test reads the counts after the loop has returned.
  CountingTimer(int firesAtCheck, int* checks, int* pauses, bool* stopped)
      : firesAtCheck_(firesAtCheck), checks_(checks), pauses_(pauses), stopped_(stopped) {}
  // Counts the look first, then compares: with firesAtCheck 1 the very first look fires. The count
  // never goes down, so a fired timer stays fired.
  bool Fired() override { return ++*checks_ >= firesAtCheck_; }
  void Pause() override { ++*pauses_; }
  void Stop() override { *stopped_ = true; }

 private:
  int firesAtCheck_;
  int* checks_;
  int* pauses_;
  bool* stopped_;
};

// Holds the script for one getConnection call (when the timer fires, which attempt succeeds) and
// records what the loop did. Use a new one for each call, as the counts are not reset.
struct FakeWorld {
  int firesAtCheck = 1;
  int succeedsAtAttempt = 0;  // 0: never
  int checks = 0;
  int pauses = 0;
  int attempts = 0;
  bool stopped = false;
  std::chrono::nanoseconds limitSeen{0};
  std::chrono::nanoseconds attemptLimitSeen{0};

  // Both functions capture this, so the FakeWorld must stay in place and outlive the connector and
  // any timer made by it.
  Connector connector() {
    return Connector{
        [this](std::chrono::nanoseconds limit) -> std::unique_ptr<ConnectTimer> {
          limitSeen = limit;
          return std::make_unique<CountingTimer>(firesAtCheck, &checks, &pauses, &stopped);
        },
        [this](const std::string&, std::chrono::nanoseconds limit,
               std::unique_ptr<comms::Connection>* conn) -> errs::Error {
          attemptLimitSeen = limit;
          // attempts is raised before the comparison, so it is at least 1 here and a
          // succeedsAtAttempt of 0 can never match.
          if (++attempts == succeedsAtAttempt) {
            int fds[2];
            // A Connection needs a descriptor, so a real socket pair supplies one. The tests using
            // this fake check no more than that the connection is not null, so the other end can
            // be closed at once.
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
              return errs::Platform("socketpair");
            ::close(fds[1]);
            *conn = std::make_unique<comms::Connection>(fds[0]);
            return nullptr;
          }
          // This text must not show up in the result: the tests expect the loop to report its own
          // timeout message, whatever the failed attempts said.
          return errs::Platform("dial unix: no such file or directory");
        },
    };
  }
};

TEST(GetConnectionTest, AttemptsWithPausesUntilTheTimerFires) {
  struct Case {
    const char* name;
    int firesAtCheck;
    int succeedsAtAttempt;
    bool connected;
    int attempts;
    int pauses;
  };
  // Take the second row, firing at look 5: looks 1 to 4 each lead to a failed attempt and a pause,
  // and look 5 ends the loop, giving 4 attempts and 4 pauses. In the third row attempts 1 and 2
  // fail and pause, and attempt 3 returns without a pause.
  const Case cases[] = {
      // The timer is looked at before every attempt: fired at once, no attempt.
      {"fired before the first attempt", 1, 0, false, 0, 0},
      // A pause comes between two attempts, and after the last failed one
      // (then the timer fires), never before the first.
      {"fails until the timer fires", 5, 0, false, 4, 4},
      {"succeeds on the third attempt", 10, 3, true, 3, 2},
      // An attempt under way when the timer fires is not cut short.
      {"succeeds on the last attempt", 2, 1, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    world.firesAtCheck = c.firesAtCheck;
    world.succeedsAtAttempt = c.succeedsAtAttempt;
    auto conn = getConnection("/agent.sock", std::chrono::seconds(3), world.connector());
    EXPECT_EQ(world.attempts, c.attempts);
    EXPECT_EQ(world.pauses, c.pauses);
    // The timer has to be stopped on both ways out, after a success as well as after it has fired.
    EXPECT_TRUE(world.stopped);
    EXPECT_EQ(world.limitSeen, std::chrono::seconds(3));
    // With no attempt made, attemptLimitSeen still holds its initial zero. Otherwise it holds the
    // limit of the last attempt, which is the full 3 seconds and not what remains of them.
    if (c.attempts > 0) {
      EXPECT_EQ(world.attemptLimitSeen, std::chrono::seconds(3));
    }
    if (c.connected) {
      ASSERT_EQ(conn.error(), nullptr);
      EXPECT_NE(*conn, nullptr);
    } else {
      ASSERT_NE(conn.error(), nullptr);
      EXPECT_EQ(conn.error()->Error(),
                "Timeout occurred after 3.00 seconds while trying to create a connection: timeout "
                "occurred.");
    }
  }
}

// The double nearest to 1.505 lies slightly below it, so two decimals give 1.50 and not 1.51. The
// fake timer fires at the first look, so the call returns without waiting.
TEST(GetConnectionTest, LimitIsWrittenWithTwoDecimals) {
  FakeWorld world;
  auto conn = getConnection("/agent.sock", milliseconds(1505), world.connector());
  ASSERT_NE(conn.error(), nullptr);
  EXPECT_EQ(conn.error()->Error(),
            "Timeout occurred after 1.50 seconds while trying to create a connection: timeout "
            "occurred.");
}

TEST(GetConnectionTest, PathTooLongForASocketAddressFailsAtOnce) {
  FakeWorld world;
  // Puts the timer's firing far away, so that the error can come from the length check alone and
  // not from a timeout.
  world.firesAtCheck = 1000;
  const std::string path = "/" + std::string(kMaxSocketPath, 'a');  // one byte too many
  auto conn = getConnection(path, std::chrono::seconds(3), world.connector());
  EXPECT_EQ(world.attempts, 0);
  ASSERT_NE(conn.error(), nullptr);
  EXPECT_EQ(conn.error()->Error(), "Socket path \"" + path +
                                       "\" is 109 bytes long, longer than the 108 bytes a Unix "
                                       "socket address holds.");
}

// Gives each test a fresh directory and a socket address inside it. No socket file exists until
// Listen binds one, so a test that skips Listen sees a missing socket.
class TempSocketDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    path_ = dir_ + "/agent.sock";
    addr_.sun_family = AF_UNIX;
    // string::copy writes no terminating null. The address was zeroed when the fixture was built
    // and its last byte is left out here, so the path always ends in a null.
    path_.copy(addr_.sun_path, sizeof(addr_.sun_path) - 1);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }

  // Plays the agent's side: a listening socket at path_.
  void Listen(int backlog) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr_), sizeof(addr_)), 0);
    ASSERT_EQ(::listen(listener_, backlog), 0);
  }

  // Accepts the plugin's connection and checks that a byte crosses it; a
  // reader that was left non-blocking would fail instead of waiting.
  void ExpectLinkCarriesData(comms::Connection& conn) {
    // One thread is enough: connecting to a Unix stream socket completes once the connection is
    // queued in the backlog, so it is already waiting here. accept takes the oldest queued
    // connection, so no other may be pending before the one under test.
    const int peer = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::write(peer, "x", 1), 1);
    char c = 0;
    size_t got = 0;
    EXPECT_EQ(conn.ReadSome({&c, 1}, &got), nullptr);
    EXPECT_EQ(got, 1u);
    ::close(peer);
  }

  test_support::TempDir tmp_{"handler-test"};
  std::string dir_;
  std::string path_;
  sockaddr_un addr_{};
  int listener_ = -1;
};

using GetConnectionRealTimeTest = TempSocketDir;

TEST_F(GetConnectionRealTimeTest, MissingSocketTimesOutAfterTheLimit) {
  const auto begin = std::chrono::steady_clock::now();
  auto conn = getConnection(dir_ + "/agent.sock", milliseconds(200));
  // Checks a lower bound only, since a busy machine may take any amount longer.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(200));
  ASSERT_NE(conn.error(), nullptr);
  EXPECT_EQ(conn.error()->Error(),
            "Timeout occurred after 0.20 seconds while trying to create a connection: timeout "
            "occurred.");
}

TEST_F(GetConnectionRealTimeTest, ListeningSocketIsConnectedAndBlocking) {
  Listen(1);
  auto conn = getConnection(path_, std::chrono::seconds(3));
  ASSERT_EQ(conn.error(), nullptr);
  ASSERT_NE(*conn, nullptr);
  ExpectLinkCarriesData(**conn);
}

// The agent's listener has not accepted yet and its backlog is full: the
// attempt must not pass off an unconnected socket as the link to the agent.
TEST_F(GetConnectionRealTimeTest, FullBacklogIsNoConnection) {
  Listen(0);
  // Pending connections that nobody accepts fill the backlog.
  std::vector<int> pending;
  for (;;) {
    // Non-blocking, because a blocking connect would wait for room in the full backlog and hang
    // the test. On a non-blocking Unix socket a full backlog shows as EAGAIN, which ends the loop.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof(addr_)) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    pending.push_back(fd);
    // Ends the test if the backlog does not fill, where the loop would otherwise go on opening
    // sockets.
    ASSERT_LT(pending.size(), 64u);
  }

  std::unique_ptr<comms::Connection> conn;
  // Calls dial directly to see the outcome of a single attempt; getConnection would try again and
  // report a timeout.
  errs::Error err = SystemConnector().dial(path_, milliseconds(100), &conn);
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(conn, nullptr);

  // Once the agent accepts, the next attempt connects and the link works.
  for (int fd : pending) {
    // Empties the queue of the filler connections, which both makes room for the next attempt and
    // ensures that the later accept returns the plugin's own connection.
    const int peer = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ::close(peer);
    ::close(fd);
  }
  auto linked = getConnection(path_, std::chrono::seconds(3));
  ASSERT_EQ(linked.error(), nullptr);
  ASSERT_NE(*linked, nullptr);
  ExpectLinkCarriesData(**linked);
}

TEST(NewHandlerTest, ReadsSocketAndStartOption) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
    bool registerStart;
  };
  // The third word is matched against set spellings, not without regard to case: "TRUE" is taken
  // and "tRUE" refused. A missing third word means false, while an empty one is present and fails
  // to parse. Words after the third are ignored.
  const Case cases[] = {
      {{"prog"}, "No socket provided.", false},
      {{"prog", "/run/agent.sock"}, "", false},
      {{"prog", "-V=false"}, "", false},  // flags are not skipped
      {{"prog", "/run/agent.sock", "T"}, "", true},
      {{"prog", "/run/agent.sock", "1"}, "", true},
      {{"prog", "/run/agent.sock", "TRUE"}, "", true},
      {{"prog", "/run/agent.sock", "False"}, "", false},
      {{"prog", "/run/agent.sock", "0", "ignored"}, "", false},
      {{"prog", "/run/agent.sock", "yes"},
       "Failed to parse third parameter: parsing \"yes\" as boolean: invalid syntax.",
       false},
      {{"prog", "/run/agent.sock", "tRUE"},
       "Failed to parse third parameter: parsing \"tRUE\" as boolean: invalid syntax.",
       false},
      {{"prog", "/run/agent.sock", ""},
       "Failed to parse third parameter: parsing \"\" as boolean: invalid syntax.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto handler = NewHandler("TestPlugin", c.args);
    if (!c.error.empty()) {
      ASSERT_NE(handler.error(), nullptr);
      EXPECT_EQ(handler.error()->Error(), c.error);
      continue;
    }
    ASSERT_EQ(handler.error(), nullptr);
    ASSERT_NE(*handler, nullptr);
    EXPECT_EQ((*handler)->name(), "TestPlugin");
    EXPECT_EQ((*handler)->socket(), c.args[1]);
    EXPECT_EQ((*handler)->registerStart(), c.registerStart);
  }
}

// Holds only while nothing follows the program name, since the first word is taken as the socket
// even when it looks like a flag.
TEST(NewHandlerTest, ReadsTheProcessCommandLine) {
  // The test binary runs without arguments.
  auto handler = NewHandler("TestPlugin");
  ASSERT_NE(handler.error(), nullptr);
  EXPECT_EQ(handler.error()->Error(), "No socket provided.");
}

TEST(EncodeValueTest, ValuesTakeTheirJsonForm) {
  struct Case {
    plugin::Value value;
    std::optional<std::string> json;
  };
  // No value gives no JSON at all, unlike an empty text, which gives a pair of quotes. The integer
  // limits must keep all their digits, which a detour through a double would lose.
  const Case cases[] = {
      {std::monostate{}, std::nullopt},
      {std::string(), "\"\""},
      {std::string("a\"b<&>\n"), R"("a\"b\u003c\u0026\u003e\n")"},
      {int64_t{-42}, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {0.5, "0.5"},
      {100.0, "100"},
      {true, "true"},
      {false, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.value_or("no value"));
    // Starts with old content so that the row without a value proves that encodeValue clears its
    // output.
    std::optional<std::string> json = "stale";
    EXPECT_EQ(encodeValue(c.value, &json), nullptr);
    EXPECT_EQ(json, c.json);
  }
}

// A text built with its JSON string form is written as that form; a value
// changed afterwards is written as its new self, never as the old form.
TEST(EncodeValueTest, TextsCarryTheirFormUntilTheValueChanges) {
  // The first argument is the text and the second its finished JSON form. The two agree: encoding
  // the text afresh gives the same form, which the last check of the loop below relies on.
  const plugin::Value built = plugin::Value::Text("[<\"a\">]", R"("[\u003c\"a\"\u003e]")");
  struct Case {
    const char* name;
    std::function<void(plugin::Value&)> change;
    std::optional<std::string> json;
  };
  const Case cases[] = {
      {"kept", [](plugin::Value&) {}, R"("[\u003c\"a\"\u003e]")"},
      {"copied", [&](plugin::Value& v) { v = plugin::Value(built); }, R"("[\u003c\"a\"\u003e]")"},
      {"text assigned", [](plugin::Value& v) { v = std::string("b&"); }, R"("b\u0026")"},
      {"text emplaced", [](plugin::Value& v) { v.emplace<std::string>("c>"); }, R"("c\u003e")"},
      {"index emplaced", [](plugin::Value& v) { v.emplace<1>("d\n"); }, R"("d\n")"},
      {"number assigned", [](plugin::Value& v) { v = int64_t{7}; }, "7"},
      {"emptied", [](plugin::Value& v) { v = plugin::Value(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes its own copy, so built stays intact for the next row and for the one that
    // copies it again.
    plugin::Value v = built;
    c.change(v);
    std::optional<std::string> kept, moved;
    EXPECT_EQ(encodeValue(v, &kept), nullptr);
    EXPECT_EQ(kept, c.json);
    // Has to follow the call above: that one must leave the value as it was, while this one may
    // take the stored form out of it.
    EXPECT_EQ(encodeValue(std::move(v), &moved), nullptr);
    EXPECT_EQ(moved, c.json);
    // Moved out, the form is gone; the text, if any, is still written right.
    std::optional<std::string> after;
    // Using v after the move is intended. The rvalue call may take the stored form but must leave
    // the text, from which the same JSON is then made again.
    EXPECT_EQ(encodeValue(v, &after), nullptr);
    EXPECT_EQ(after, c.json);
  }
}

// JSON has no notation for these numbers, so encodeValue must return an error that names the
// value, with an explicit sign for both infinities.
TEST(EncodeValueTest, NonFiniteDoublesHaveNoJsonForm) {
  const std::pair<double, const char*> cases[] = {
      {std::nan(""), "unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "unsupported value: -Inf"},
  };
  for (const auto& [v, text] : cases) {
    std::optional<std::string> json;
    auto err = encodeValue(v, &json);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), text);
  }
}

}  // namespace
}  // namespace sdk::container
