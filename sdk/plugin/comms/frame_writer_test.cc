#include "sdk/plugin/comms/frame_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <memory>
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
  explicit Link(milliseconds idleLimit = FrameWriter::kIdleLimit) {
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
    writer = std::make_unique<FrameWriter>(*conn, hooks, idleLimit);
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
    for (size_t i = 0; i < FrameWriter::kDropAbove + 10; ++i) {
      taken += link.writer->Send(LogFrame(1, static_cast<uint32_t>(i), 50), {}, Room::kOrDrop);
    }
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

  // The reader comes back: everything taken arrives, and the next line is
  // preceded by the count of those dropped.
  std::vector<LogRequest> logs = ReadLogs(*link.reader, 1 + FrameWriter::kDropAbove);
  ASSERT_EQ(logs.size(), 1 + FrameWriter::kDropAbove);
  EXPECT_EQ(logs[0].Message.size(), size_t{6} << 20);
  EXPECT_EQ(logs.back().Id, FrameWriter::kDropAbove - 1);
  EXPECT_TRUE(link.writer->Send(LogFrame(1, 9999, 3), {}, Room::kOrDrop));
  exporter.join();
  EXPECT_TRUE(sent);  // room came back before the close
  logs = ReadLogs(*link.reader, 3);
  ASSERT_EQ(logs.size(), 3u);
  std::vector<std::string> rest;
  for (const auto& log : logs) rest.push_back(log.Message);
  // The exporter's frame may come before or after the two lines, never between.
  const std::vector<std::string> exportFirst{"cccccccccc", "dropped 10", "bbb"};
  const std::vector<std::string> exportLast{"dropped 10", "bbb", "cccccccccc"};
  EXPECT_TRUE(rest == exportFirst || rest == exportLast) << rest[0] << ", " << rest[1];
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
    std::thread reader([&] { EXPECT_EQ(ReadLogs(*link.reader, 101).size(), 101u); });
    ASSERT_TRUE(link.writer->Send(LogFrame(0, 0, 4 << 20), {}, Room::kQueue));
    for (uint32_t i = 1; i <= 100; ++i) link.writer->Send(LogFrame(0, i, 100), {}, Room::kOrDrop);
    link.writer->Close();
    EXPECT_TRUE(link.writer->Drain(steady_clock::now() + std::chrono::seconds(30)));
    reader.join();
  }
  {
    SCOPED_TRACE("a peer that stopped reading");
    Link link;
    ASSERT_TRUE(link.writer->Send(LogFrame(0, 0, 4 << 20), {}, Room::kQueue));
    link.writer->Close();
    const auto begin = steady_clock::now();
    EXPECT_FALSE(link.writer->Drain(begin + milliseconds(200)));
    EXPECT_GE(steady_clock::now() - begin, milliseconds(200));
  }
}

TEST(FrameWriterTest, FailedWriteCallsTheHookOnceAndDropsWhatFollows) {
  Link link;
  link.reader.reset();
  // The first send fails itself; the later ones are dropped.
  EXPECT_FALSE(link.writer->Send(LogFrame(0, 0, 10), {}, Room::kQueue));
  EXPECT_FALSE(link.writer->Send(LogFrame(0, 1, 10), {}, Room::kWait));
  EXPECT_FALSE(link.writer->Send(LogFrame(0, 2, 10), {}, Room::kOrDrop));
  EXPECT_FALSE(link.writer->Drain(steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(link.failures, std::vector<std::string>{"Failed to write data body: broken pipe."});
}

// Waits with a deadline far beyond the idle limit for the writer thread to
// have ended; prints how long that took.
bool ThreadEnds(const FrameWriter& writer) {
  const auto begin = steady_clock::now();
  while (writer.ThreadRunning()) {
    if (steady_clock::now() - begin > std::chrono::seconds(30)) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::printf("[ figure ] the writer thread ended %lld ms after the queue was read\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(
                                         steady_clock::now() - begin)
                                         .count()));
  return true;
}

TEST(FrameWriterTest, TheThreadRunsOnlyWhileFramesQueueAndTheirOrderHoldsAcrossIt) {
  Link link(milliseconds(50));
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
    EXPECT_FALSE(link.writer->ThreadRunning());
    EXPECT_EQ(link.writer->ThreadsStarted(), round);
    readInOrder(4);

    // An export's answer beyond the socket's room waits for the reader on
    // its own thread: no writer thread for that either.
    std::thread reader([&] { readInOrder(1); });
    EXPECT_TRUE(link.writer->Send(LogFrame(0, seq++, 3 << 20), {}, Room::kWait));
    reader.join();
    EXPECT_EQ(link.writer->ThreadsStarted(), round);

    // The loop's reply that does not fit leaves its rest to a new thread,
    // and what follows queues behind it, whatever its room.
    EXPECT_TRUE(link.writer->Send(LogFrame(0, seq++, 3 << 20), {}, Room::kQueue));
    EXPECT_TRUE(link.writer->ThreadRunning());
    EXPECT_EQ(link.writer->ThreadsStarted(), round + 1);
    EXPECT_TRUE(link.writer->Send(LogFrame(0, seq++, 10), {}, Room::kOrDrop));
    EXPECT_TRUE(link.writer->Send(LogFrame(0, seq++, 10), {}, Room::kQueue));
    EXPECT_TRUE(answer(10));
    readInOrder(5);
    // Once the queue is written it ends; the next round starts another.
    ASSERT_TRUE(ThreadEnds(*link.writer));
  }
  EXPECT_EQ(expected, seq);
  EXPECT_TRUE(link.failures.empty());
}

TEST(FrameWriterDeathTest, AThreadThatCannotStartFailsTheWriterLikeAFailedWrite) {
  // A process of its own, limited to the one thread it has.
  auto limited = [] {
    Link link;
    if (geteuid() == 0 && setuid(65534) != 0) _exit(4);  // the limit binds no root
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(5);
    const bool first = link.writer->Send(LogFrame(0, 0, 6 << 20), {}, Room::kQueue);
    const bool next = link.writer->Send(LogFrame(0, 1, 10), {}, Room::kWait);
    const bool drained = link.writer->Drain(steady_clock::now() + std::chrono::seconds(30));
    for (const std::string& f : link.failures) std::fprintf(stderr, "failure: %s\n", f.c_str());
    _exit(!first && !next && !drained && link.failures.size() == 1 ? 3 : 6);
  };
  EXPECT_EXIT(limited(), testing::ExitedWithCode(3),
              "failure: cannot start the writer thread: resource temporarily unavailable");
}

}  // namespace
}  // namespace sdk::comms
