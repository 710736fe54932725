#include "sdk/plugin/comms/frame_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "sdk/plugin/comms/protocol.h"
#include "testing/read_logs.h"

namespace sdk::comms {
namespace {

using test_frames::ReadLogs;

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A writer on one end of a socket pair; reader is the agent's end.
struct Link {
  explicit Link(bool start = true) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    // A read that waits for bytes that never come fails instead of hanging.
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    conn = std::make_unique<Connection>(fds[0]);
    reader = std::make_unique<Connection>(fds[1]);
    FrameWriter::Hooks hooks;
    hooks.failed = [this](const errs::Error& err) {
      failures.push_back(err ? err->Error() : "<nil>");
    };
    hooks.dropNotice = [](size_t count) {
      LogRequest r;
      r.Type = kLogRequestType;
      r.Message = "dropped " + std::to_string(count);
      std::string frame;
      (void)EncodeFrame(r, &frame);
      return frame;
    };
    writer = std::make_unique<FrameWriter>(*conn, hooks);
    if (start) {
      EXPECT_EQ(writer->Start(), nullptr);
    }
  }
  ~Link() {
    // The writer's last write ends once the agent's end is gone.
    reader.reset();
    writer.reset();
  }

  std::unique_ptr<Connection> conn;
  std::unique_ptr<Connection> reader;
  std::unique_ptr<FrameWriter> writer;
  std::vector<std::string> failures;  // written by the failing thread, read after
};

std::string LogFrame(uint32_t task, uint32_t seq, size_t size) {
  LogRequest r;
  r.Type = kLogRequestType;
  r.Severity = task;
  r.Id = seq;
  r.Message = std::string(size, static_cast<char>('a' + task % 26));
  std::string frame;
  EXPECT_EQ(EncodeFrame(r, &frame), nullptr);
  return frame;
}

// Runs f on a thread of its own; true when it has returned by the deadline,
// which is far beyond any wait that is not a wait for the reader.
template <typename F>
bool ReturnsWithoutTheReader(F f) {
  auto done = std::async(std::launch::async, f);
  return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST(FrameWriterTest, FramesOfEveryRoomArriveWholeAndInEachThreadsOrder) {
  Link link;
  constexpr uint32_t kThreads = 6;
  constexpr uint32_t kFrames = 300;
  // Sizes vary up to beyond a socket buffer, so that sends are cut anywhere
  // and frames queue up behind them.
  auto size = [](uint32_t t, uint32_t i) { return size_t{1} + (i * 7919 + t * 104729) % 300000; };
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kFrames; i += 2) {
        // Pairs as an export sends its answer and its trace.
        EXPECT_TRUE(link.writer->Send(LogFrame(t, i, size(t, i)), LogFrame(t, i + 1, 5),
                                      Room::kWait));
      }
    });
  }
  // The request loop's two kinds, from one more thread.
  threads.emplace_back([&] {
    for (uint32_t i = 0; i < kFrames; ++i) {
      const Room room = i % 3 == 0 ? Room::kQueue : Room::kOrDrop;
      EXPECT_TRUE(link.writer->Send(LogFrame(kThreads, i, 1 + i % 200), {}, room));
    }
  });
  const std::vector<LogRequest> logs = ReadLogs(*link.reader, (kThreads + 1) * kFrames);
  for (auto& t : threads) t.join();
  ASSERT_EQ(logs.size(), (kThreads + 1) * kFrames);
  std::vector<uint32_t> next(kThreads + 1, 0);
  for (const LogRequest& log : logs) {
    ASSERT_LE(log.Severity, kThreads);
    const uint32_t t = log.Severity;
    ASSERT_EQ(log.Id, next[t]) << "thread " << t;
    const size_t want = t == kThreads ? 1 + log.Id % 200 : log.Id % 2 ? 5 : size(t, log.Id);
    EXPECT_EQ(log.Message.size(), want) << "thread " << t << " frame " << log.Id;
    ++next[t];
  }
  EXPECT_TRUE(link.failures.empty());
}

TEST(FrameWriterTest, TheLoopsSendsNeverWaitForAReaderThatStopped) {
  Link link;
  // Far more than the socket buffers hold: the reader takes none of it.
  const std::string big = LogFrame(0, 0, 6 << 20);
  size_t taken = 0;
  ASSERT_TRUE(ReturnsWithoutTheReader([&] {
    EXPECT_TRUE(link.writer->Send(big, {}, Room::kQueue));
    for (size_t i = 0; i < FrameWriter::kDropAbove; ++i) {
      // Half of them kept by the caller, as the loop's traces are, and gone
      // before they are written: what is queued is a copy.
      const std::string line = LogFrame(1, static_cast<uint32_t>(i), 50);
      taken += i % 2 ? link.writer->SendKept(line, {}, Room::kOrDrop)
                     : link.writer->Send(line, {}, Room::kOrDrop);
    }
    // Dropped in pairs, as an export's two traces go: each line counts.
    const std::string pair = LogFrame(1, 0, 50);
    for (int i = 0; i < 5; ++i) taken += link.writer->SendKept(pair, pair, Room::kOrDrop);
    for (int i = 0; i < 5; ++i) taken += link.writer->Send(pair, pair, Room::kOrDrop);
  }));
  EXPECT_EQ(taken, FrameWriter::kDropAbove);

  // An export's answer waits for room instead, and gives up once closed.
  std::atomic<bool> returned{false};
  bool sent = true;
  std::thread exporter([&] {
    sent = link.writer->Send(LogFrame(2, 0, 10), {}, Room::kWait);
    returned = true;
  });
  // Whatever the exporter does meanwhile, it must not have been taken yet.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(returned.load());

  // The reader comes back: everything taken arrives, and then, with nothing
  // sent meanwhile, the count of those dropped: the loop may have nothing
  // more to say for a long time.
  std::vector<LogRequest> logs = ReadLogs(*link.reader, 1 + FrameWriter::kDropAbove);
  ASSERT_EQ(logs.size(), 1 + FrameWriter::kDropAbove);
  EXPECT_EQ(logs[0].Message.size(), size_t{6} << 20);
  EXPECT_EQ(logs.back().Id, FrameWriter::kDropAbove - 1);
  exporter.join();
  EXPECT_TRUE(sent);  // room came back before the close
  logs = ReadLogs(*link.reader, 2);
  ASSERT_EQ(logs.size(), 2u) << "no notice of the drops";
  // The exporter's frame queued as room came, before the notice or after it.
  std::vector<std::string> rest{logs[0].Message, logs[1].Message};
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"cccccccccc", "dropped 20"}));
  // The count starts again.
  EXPECT_TRUE(link.writer->Send(LogFrame(1, 9999, 3), {}, Room::kOrDrop));
  logs = ReadLogs(*link.reader, 1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Message, "bbb");
}

TEST(FrameWriterTest, WaitingExportsGiveUpOnClose) {
  Link link;
  ASSERT_TRUE(link.writer->Send(LogFrame(0, 0, 8 << 20), {}, Room::kQueue));
  bool sent = true;
  std::thread exporter([&] { sent = link.writer->Send(LogFrame(2, 0, 10), {}, Room::kWait); });
  link.writer->Close();
  exporter.join();
  EXPECT_FALSE(sent);
  EXPECT_FALSE(link.writer->Send(LogFrame(1, 0, 10), {}, Room::kQueue));
}

TEST(FrameWriterTest, DrainEndsWhenAllIsWrittenOrAtTheDeadline) {
  {
    SCOPED_TRACE("a reading peer");
    Link link;
    steady_clock::time_point allRead;
    std::thread reader([&] {
      EXPECT_EQ(ReadLogs(*link.reader, 101).size(), 101u);
      allRead = steady_clock::now();
    });
    ASSERT_TRUE(link.writer->Send(LogFrame(0, 0, 4 << 20), {}, Room::kQueue));
    for (uint32_t i = 1; i <= 100; ++i) link.writer->Send(LogFrame(0, i, 100), {}, Room::kOrDrop);
    link.writer->Close();
    constexpr auto kStall = std::chrono::seconds(30);
    EXPECT_TRUE(link.writer->Drain(kStall));
    const auto returned = steady_clock::now();
    reader.join();
    // As soon as the queue is written, not once the limit has passed: a
    // Terminate behind queued frames must not wait for nothing.
    EXPECT_LT(returned - allRead, kStall / 2);
  }
  {
    SCOPED_TRACE("a peer that stopped reading");
    Link link;
    ASSERT_TRUE(link.writer->Send(LogFrame(0, 0, 4 << 20), {}, Room::kQueue));
    link.writer->Close();
    const auto begin = steady_clock::now();
    EXPECT_FALSE(link.writer->Drain(milliseconds(200)));
    EXPECT_GE(steady_clock::now() - begin, milliseconds(200));
  }
}

// A connection whose first send takes half of what it is given, and whose
// next one then takes nothing, as a full socket would, and returns only once
// the test has had another frame queued behind it.
class HalfSend : public Connection {
 public:
  using Connection::Connection;
  std::promise<void> halfSent, queued;

  errs::Error SendSome(std::span<const std::string_view> parts, size_t skip, bool wait,
                       size_t* sent) override {
    const int call = calls_++;
    if (call == 1) {
      halfSent.set_value();
      queued.get_future().wait();
      *sent = 0;
      return nullptr;
    }
    if (call > 1) return Connection::SendSome(parts, skip, wait, sent);
    size_t want = 0;
    for (std::string_view part : parts) want += part.size();
    want = (want - skip) / 2;
    std::vector<std::string_view> half;
    for (std::string_view part : parts) {
      const size_t from = std::min(skip, part.size());
      skip -= from;
      part.remove_prefix(from);
      part = part.substr(0, want);
      want -= part.size();
      if (!part.empty()) half.push_back(part);
    }
    return Connection::SendSome(half, 0, wait, sent);
  }

 private:
  std::atomic<int> calls_{0};
};

TEST(FrameWriterTest, TheRestOfACutSendGoesBeforeFramesQueuedMeanwhile) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  HalfSend conn(fds[0]);
  Connection reader(fds[1]);
  FrameWriter writer(conn, {});
  ASSERT_EQ(writer.Start(), nullptr);
  std::future<void> halfSent = conn.halfSent.get_future();
  std::thread first([&] { EXPECT_TRUE(writer.Send(LogFrame(0, 0, 1000), {}, Room::kQueue)); });
  ASSERT_EQ(halfSent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Queued while the first is half-way out, by another thread.
  EXPECT_TRUE(writer.Send(LogFrame(1, 0, 1000), {}, Room::kQueue));
  conn.queued.set_value();
  first.join();
  const std::vector<LogRequest> logs = ReadLogs(reader, 2);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Severity, 0u);
  EXPECT_EQ(logs[1].Severity, 1u);
  for (const LogRequest& log : logs) EXPECT_EQ(log.Message.size(), 1000u);
}

TEST(FrameWriterTest, FailedWriteCallsTheHookOnceAndDropsWhatFollows) {
  Link link;
  link.reader.reset();
  // The first send fails itself; the later ones are dropped.
  EXPECT_FALSE(link.writer->Send(LogFrame(0, 0, 10), {}, Room::kQueue));
  EXPECT_FALSE(link.writer->Send(LogFrame(0, 1, 10), {}, Room::kWait));
  EXPECT_FALSE(link.writer->Send(LogFrame(0, 2, 10), {}, Room::kOrDrop));
  EXPECT_FALSE(link.writer->Drain(std::chrono::seconds(30)));
  EXPECT_EQ(link.failures, std::vector<std::string>{"Failed to write data body: broken pipe."});
}

TEST(FrameWriterTest, OrderHoldsAcrossDirectSendsAndTheQueue) {
  Link link;
  uint32_t seq = 0;
  uint32_t expected = 0;
  auto answer = [&](size_t size) {  // an answer and its trace, as an export sends them
    std::string first = LogFrame(0, seq++, size);
    std::string second = LogFrame(0, seq++, 5);
    return link.writer->Send(std::move(first), std::move(second), Room::kWait);
  };
  auto readInOrder = [&](size_t count) {
    for (const LogRequest& log : ReadLogs(*link.reader, count)) EXPECT_EQ(log.Id, expected++);
  };
  for (size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Small frames into an empty socket: every room goes out at once.
    EXPECT_TRUE(link.writer->Send(LogFrame(0, seq++, 100), {}, Room::kQueue));
    EXPECT_TRUE(link.writer->Send(LogFrame(0, seq++, 100), {}, Room::kOrDrop));
    EXPECT_TRUE(answer(100));
    readInOrder(4);

    // An export's answer beyond the socket's room waits for the reader on
    // its own thread.
    std::thread reader([&] { readInOrder(1); });
    EXPECT_TRUE(link.writer->Send(LogFrame(0, seq++, 3 << 20), {}, Room::kWait));
    reader.join();

    // The loop's reply that does not fit leaves its rest to the writer
    // thread, and what follows queues behind it, whatever its room.
    EXPECT_TRUE(link.writer->Send(LogFrame(0, seq++, 3 << 20), {}, Room::kQueue));
    EXPECT_TRUE(link.writer->Send(LogFrame(0, seq++, 10), {}, Room::kOrDrop));
    EXPECT_TRUE(link.writer->Send(LogFrame(0, seq++, 10), {}, Room::kQueue));
    EXPECT_TRUE(answer(10));
    // Once the queue is written, the next round's frames go out directly.
    readInOrder(5);
  }
  EXPECT_EQ(expected, seq);
  EXPECT_TRUE(link.failures.empty());
}

TEST(FrameWriterDeathTest, AThreadThatCannotStartIsAnErrorOfStart) {
  // A process of its own, limited to the one thread it has.
  auto limited = [] {
    Link link(false);
    if (geteuid() == 0 && setuid(65534) != 0) _exit(4);  // the limit binds no root
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(5);
    const errs::Error err = link.writer->Start();
    if (err) std::fprintf(stderr, "start: %s\n", err->Error().c_str());
    _exit(err && link.failures.empty() ? 3 : 6);
  };
  EXPECT_EXIT(limited(), testing::ExitedWithCode(3),
              "start: cannot start the writer thread: resource temporarily unavailable");
}

}  // namespace
}  // namespace sdk::comms
