#include "sdk/plugin/comms/connection.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/plugin/comms/protocol.h"
#include "testing/read_logs.h"

namespace sdk::comms {
namespace {

using test_frames::ReadLogs;

std::string Uint32LE(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

std::string Header(uint32_t dataType, uint32_t length) {
  return Uint32LE(dataType) + Uint32LE(length);
}

std::string JsonFrame(std::string_view body) {
  return Header(1, static_cast<uint32_t>(body.size())) + std::string(body);
}

// A reader that waits for bytes that never come fails after this long
// instead of hanging the suite.
void SetReadDeadline(int fd, int seconds) {
  timeval tv{.tv_sec = seconds, .tv_usec = 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
}

// A connected socket pair: conn is the end under test, peer the raw other end.
struct Pair {
  explicit Pair(int kind = SOCK_STREAM) {
    int fds[2];
    if (socketpair(AF_UNIX, kind | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    conn = std::make_unique<Connection>(fds[0]);
    peer = fds[1];
    SetReadDeadline(fds[0], 10);
    SetReadDeadline(fds[1], 10);
  }
  ~Pair() { ClosePeer(); }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  std::string Receive(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(peer, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  void ClosePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
  // Whatever the end under test has not consumed yet (peer closed first).
  std::string Unread() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(conn->fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  std::unique_ptr<Connection> conn;
  int peer = -1;
};

std::string Rendered(const errs::Error& err) { return err ? err->Error() : "<nil>"; }

TEST(WriteTest, SendsHeaderAndBodyAsOneFrame) {
  Pair p;
  ExportResponse r;
  r.Id = 258;
  r.Type = kExportResponseType;
  r.Value = "42";
  ASSERT_EQ(Write(*p.conn, r), nullptr);
  const std::string body = R"({"id":258,"type":7,"value":42})";
  EXPECT_EQ(p.Receive(8 + body.size()), std::string("\x01\0\0\0\x1e\0\0\0", 8) + body);

  ASSERT_EQ(WriteFrame(*p.conn, ""), nullptr);
  EXPECT_EQ(p.Receive(8), std::string("\x01\0\0\0\0\0\0\0", 8));

  // The length is little-endian in all four bytes.
  const std::string big(0x10203, 'x');
  ASSERT_EQ(WriteFrame(*p.conn, big), nullptr);
  EXPECT_EQ(p.Receive(8), std::string("\x01\0\0\0\x03\x02\x01\0", 8));
  EXPECT_EQ(p.Receive(big.size()), big);
}

TEST(ReadTest, ReadsFramesOneAfterAnother) {
  const struct {
    std::string_view body;
    uint32_t id;
    uint32_t type;
  } kCases[] = {
      {R"({"id":1,"type":2,"version":"6.4.0"})", 1, 2},
      {R"({"ID":7,"TYPE":6,"key":"k"})", 7, 6},
      {R"({"id":4294967295})", 4294967295u, 0},
      {"{}", 0, 0},
  };
  Pair p;
  std::string stream;
  for (const auto& c : kCases) stream += JsonFrame(c.body);
  p.Send(stream);
  for (const auto& c : kCases) {
    const errs::Result<Frame> f = Read(*p.conn);
    ASSERT_EQ(Rendered(f.error()), "<nil>") << c.body;
    EXPECT_EQ(f->id, c.id) << c.body;
    EXPECT_EQ(f->type, c.type) << c.body;
    EXPECT_EQ(f->body, c.body);
  }
}

// Each one-byte packet is its own read, so every header and the body arrive
// in many pieces that readData must put together.
TEST(ReadTest, AssemblesAFrameFromManySmallReads) {
  Pair p(SOCK_SEQPACKET);
  const std::string body = R"({"id":3,"type":5})";
  for (char c : JsonFrame(body)) p.Send(std::string_view(&c, 1));
  const errs::Result<Frame> f = Read(*p.conn);
  ASSERT_EQ(Rendered(f.error()), "<nil>");
  EXPECT_EQ(f->id, 3u);
  EXPECT_EQ(f->type, 5u);
  EXPECT_EQ(f->body, body);
}

struct BadStream {
  std::string_view name;
  std::string sent;
  bool closeAfter;
  std::string_view want;
  std::string unread;  // what Read must leave in the stream
};

std::vector<BadStream> badStreams() {
  return {
      {"closed between frames", "", true, "Failed to read type header: EOF.", ""},
      {"closed inside the type header", std::string("\x01\0", 2), true,
       "Failed to read type header: EOF.", ""},
      {"other data type", Header(2, 5) + "hello", false, "Only json data type (1) is supported.",
       Uint32LE(5) + "hello"},
      {"data type 0", Header(0, 2) + "{}", false, "Only json data type (1) is supported.",
       Uint32LE(2) + "{}"},
      {"closed inside the data header", std::string("\x01\0\0\0\x05\0", 6), true,
       "Failed to read data header: EOF.", ""},
      {"negative length", Header(1, 0xffffffff) + "{}", false,
       "Failed to read data header: negative body length -1.", "{}"},
      {"top bit alone", Header(1, 0x80000000) + "{}", false,
       "Failed to read data header: negative body length -2147483648.", "{}"},
      {"closed inside the body", Header(1, 20) + R"({"id":1,)", true,
       "Failed to read data body: EOF.", ""},
      {"empty body", Header(1, 0) + JsonFrame("{}"), false,
       "Failed to unmarshal data body: unexpected end of JSON input.", JsonFrame("{}")},
      {"undecodable body", JsonFrame(R"({"id":-1,"type":6})"), false,
       R"(Failed to unmarshal data body: cannot unmarshal number -1 into field "id" of type )"
       R"(uint32.)",
       ""},
      {"body not an object", JsonFrame("[6]"), false,
       "Failed to unmarshal data body: cannot unmarshal array into a message object.", ""},
  };
}

TEST(ReadTest, RefusesMalformedAndCutFrames) {
  for (const auto& c : badStreams()) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.Send(c.sent);
    if (c.closeAfter) p.ClosePeer();
    EXPECT_EQ(Rendered(Read(*p.conn).error()), c.want);
    p.ClosePeer();
    EXPECT_EQ(p.Unread(), c.unread);
  }
}

// The buffered reader fails where and as Read does, also when the bad frame
// comes after a good one that the same read took.
TEST(FrameReaderTest, RefusesMalformedAndCutFramesAsReadDoes) {
  const std::string good = JsonFrame(R"({"id":1,"type":4})");
  for (bool after : {false, true}) {
    for (const auto& c : badStreams()) {
      SCOPED_TRACE(std::string(c.name) + (after ? ", after a good frame" : ""));
      Pair p;
      p.Send((after ? good : "") + c.sent);
      if (c.closeAfter) p.ClosePeer();
      FrameReader reader(*p.conn);
      if (after) {
        const errs::Result<Frame> f = reader.Read();
        ASSERT_EQ(Rendered(f.error()), "<nil>");
        EXPECT_EQ(f->type, 4u);
      }
      EXPECT_EQ(Rendered(reader.Read().error()), c.want);
    }
  }
}

TEST(FrameReaderTest, PlatformErrorsAsReadGivesThem) {
  Connection closed(-1);
  FrameReader reader(closed);
  EXPECT_EQ(Rendered(reader.Read().error()), "Failed to read type header: bad file descriptor.");
}

// Frames sent together are taken by one read and handed out one by one; a body
// larger than the buffer, and one cut into one-byte pieces, come out whole.
TEST(FrameReaderTest, ReadsWhatArrivesInWholeFrames) {
  const std::string large(FrameReader::kBufferSize * 2 + 17, 'x');
  const std::string largeBody = R"({"id":9,"type":4,"pad":")" + large + R"("})";
  struct Case {
    std::string_view name;
    int kind;
    bool bytewise;
    std::vector<std::string> bodies;
  };
  const Case cases[] = {
      {"pipelined",
       SOCK_STREAM,
       false,
       {R"({"id":1,"type":6,"key":"a"})", R"({"ID":2,"TYPE":6,"key":"b"})", "{}",
        R"({"id":3,"type":5})"}},
      {"larger than the buffer, between small ones",
       SOCK_STREAM,
       false,
       {R"({"id":1,"type":4})", largeBody, R"({"id":2,"type":5})"}},
      {"a byte per read", SOCK_SEQPACKET, true, {R"({"id":3,"type":5})", R"({"id":4,"type":4})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.kind);
    std::string stream;
    for (const auto& body : c.bodies) stream += JsonFrame(body);
    std::thread sender([&] {
      if (!c.bytewise) return p.Send(stream);
      for (char ch : stream) p.Send(std::string_view(&ch, 1));
    });
    FrameReader reader(*p.conn);
    for (const auto& body : c.bodies) {
      const errs::Result<Frame> f = reader.Read();
      ASSERT_EQ(Rendered(f.error()), "<nil>");
      const errs::Result<Common> common = Unmarshal<Common>(body);
      ASSERT_TRUE(common.ok());
      EXPECT_EQ(f->id, common->Id);
      EXPECT_EQ(f->type, common->Type);
      EXPECT_EQ(f->body, body);
    }
    sender.join();
    EXPECT_EQ(reader.Buffered(), 0u);
  }
}

// The point of the buffer: small frames that are there together need one
// read, not three each.
TEST(FrameReaderTest, OneReadTakesFramesSentTogether) {
  Pair p;
  const std::string first = JsonFrame(R"({"id":1,"type":6})");
  const std::string rest = JsonFrame(R"({"id":2,"type":6})") + JsonFrame(R"({"id":3,"type":5})");
  p.Send(first + rest);
  FrameReader reader(*p.conn);
  ASSERT_EQ(Rendered(reader.Read().error()), "<nil>");
  EXPECT_EQ(reader.Buffered(), rest.size());
}

TEST(ReadTest, ReportsPlatformErrorsInLowerCase) {
  {
    // A peer that closes with our bytes still unread resets the connection.
    Pair p;
    ASSERT_EQ(WriteFrame(*p.conn, "{}"), nullptr);
    p.ClosePeer();
    EXPECT_EQ(Rendered(Read(*p.conn).error()),
              "Failed to read type header: connection reset by peer.");
  }
  {
    Connection closed(-1);
    EXPECT_EQ(Rendered(Read(closed).error()), "Failed to read type header: bad file descriptor.");
  }
}

TEST(ReadDataTest, EmptyBufferIsFullWithoutReading) {
  // Any read on this descriptor would fail.
  Connection closed(-1);
  EXPECT_EQ(readData(closed, std::span<char>()), nullptr);
}

TEST(ReadDataTest, FillsTheBufferAndLeavesTheRest) {
  Pair p;
  p.Send("abcdefgh");
  char buf[5];
  ASSERT_EQ(readData(*p.conn, buf), nullptr);
  EXPECT_EQ(std::string_view(buf, 5), "abcde");
  p.ClosePeer();
  EXPECT_EQ(p.Unread(), "fgh");
}

TEST(WriteTest, ClosedPeerGivesAnErrorNotASignal) {
  // With the default action SIGPIPE would end this test binary.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  Pair p;
  p.ClosePeer();
  LogRequest r;
  r.Type = kLogRequestType;
  r.Message = "after the agent left";
  EXPECT_EQ(Rendered(Write(*p.conn, r)), "Failed to write data body: broken pipe.");
  EXPECT_EQ(Rendered(WriteFrame(*p.conn, "{}")), "Failed to write data body: broken pipe.");
  std::signal(SIGPIPE, previous);
}

TEST(ConnectionTest, DestructorClosesTheDescriptor) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SetReadDeadline(fds[1], 10);
  delete new Connection(fds[0]);
  char c;
  EXPECT_EQ(read(fds[1], &c, 1), 0);  // end of stream, not a time-out
  close(fds[1]);
}

// Writers on one end, Read on the other. HangUp() closes the reading end so
// that writers still blocked in a write (after a broken stream made the reader
// give up) fail instead of hanging the test.
struct StreamPair {
  StreamPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    SetReadDeadline(fds[1], 10);
    writer = std::make_unique<Connection>(fds[0]);
    reader = std::make_unique<Connection>(fds[1]);
  }
  void HangUp() { reader.reset(); }
  std::unique_ptr<Connection> writer;
  std::unique_ptr<Connection> reader;
};

LogRequest NumberedLog(uint32_t task, uint32_t seq, size_t size) {
  LogRequest r;
  r.Type = kLogRequestType;
  r.Severity = task;
  r.Id = seq;  // sequence number within the task
  r.Message = std::string(size, static_cast<char>('a' + task));
  return r;
}

TEST(WriteTest, LargeFramesFromTwoTasksDoNotInterleave) {
  StreamPair s;
  constexpr size_t kSize = 1 << 20;  // far more than the socket buffer holds
  constexpr uint32_t kTasks = 2;
  constexpr uint32_t kFrames = 4;
  std::vector<std::thread> writers;
  std::vector<errs::Error> results(kTasks);
  for (uint32_t t = 0; t < kTasks; ++t) {
    writers.emplace_back([&s, &results, t] {
      for (uint32_t i = 0; i < kFrames && !results[t]; ++i) {
        results[t] = Write(*s.writer, NumberedLog(t, i, kSize));
      }
    });
  }
  std::vector<LogRequest> logs = ReadLogs(*s.reader, kTasks * kFrames);
  s.HangUp();
  for (auto& w : writers) w.join();
  for (const auto& err : results) EXPECT_EQ(Rendered(err), "<nil>");
  ASSERT_EQ(logs.size(), kTasks * kFrames);
  std::vector<uint32_t> next(kTasks, 0);
  for (const auto& log : logs) {
    ASSERT_LT(log.Severity, kTasks);
    EXPECT_EQ(log.Id, next[log.Severity]++);
    EXPECT_TRUE(log.Message == NumberedLog(log.Severity, 0, kSize).Message)
        << "frame " << log.Id << " of task " << log.Severity << " is damaged";
  }
}

TEST(WriteTest, SmallFramesFromManyTasksArriveWholeAndInTaskOrder) {
  StreamPair s;
  constexpr uint32_t kTasks = 12;
  constexpr uint32_t kFrames = 400;
  // Sizes vary so that frame borders fall anywhere in the stream.
  auto size = [](uint32_t t, uint32_t i) { return size_t{1} + (i * 37 + t) % 3000; };
  std::vector<std::thread> writers;
  for (uint32_t t = 0; t < kTasks; ++t) {
    writers.emplace_back([&s, &size, t] {
      for (uint32_t i = 0; i < kFrames; ++i) {
        if (errs::Error err = Write(*s.writer, NumberedLog(t, i, size(t, i)))) {
          ADD_FAILURE() << err->Error();
          return;
        }
      }
    });
  }
  std::vector<LogRequest> logs = ReadLogs(*s.reader, size_t{kTasks} * kFrames);
  s.HangUp();
  for (auto& w : writers) w.join();
  ASSERT_EQ(logs.size(), size_t{kTasks} * kFrames);
  std::vector<uint32_t> next(kTasks, 0);
  for (const auto& log : logs) {
    ASSERT_LT(log.Severity, kTasks);
    const uint32_t t = log.Severity;
    EXPECT_EQ(log.Id, next[t]) << "task " << t;
    EXPECT_EQ(log.Message, NumberedLog(t, log.Id, size(t, log.Id)).Message);
    next[t] = log.Id + 1;
  }
  for (uint32_t t = 0; t < kTasks; ++t) EXPECT_EQ(next[t], kFrames) << "task " << t;
}

// Two frames written together arrive as the bytes of two single frames, also
// when either is empty or larger than the socket buffer.
TEST(WriteTest, TwoFramesInOneWriteAreTheBytesOfTwoFrames) {
  struct Case {
    size_t first, second;
  } cases[] = {{2, 3}, {0, 5}, {7, 0}, {0, 0}, {3 << 20, 1}, {1, 3 << 20}, {3 << 20, 2 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " and " + std::to_string(c.second) + " bytes");
    Pair p;
    const std::string first(c.first, 'f'), second(c.second, 's');
    const std::string want = JsonFrame(first) + JsonFrame(second);
    std::string got;
    std::thread reader([&] { got = p.Receive(want.size()); });  // more than a socket buffer
    EXPECT_EQ(Rendered(WriteFrames(*p.conn, first, second)), "<nil>");
    reader.join();
    EXPECT_TRUE(got == want) << "received " << got.size() << " of " << want.size() << " bytes";
  }
}

TEST(WriteTest, FramesWrittenTogetherAreNotSplitByOtherTasks) {
  StreamPair s;
  constexpr size_t kSize = 1 << 20;  // far more than the socket buffer holds
  constexpr uint32_t kTasks = 3;
  constexpr uint32_t kPairs = 3;
  std::vector<std::thread> writers;
  for (uint32_t t = 0; t < kTasks; ++t) {
    writers.emplace_back([&s, t] {
      for (uint32_t i = 0; i < kPairs; ++i) {
        std::string first, second;
        Marshal(NumberedLog(t, 2 * i, kSize), first);
        Marshal(NumberedLog(t, 2 * i + 1, 3), second);
        if (errs::Error err = WriteFrames(*s.writer, first, second)) {
          ADD_FAILURE() << err->Error();
          return;
        }
      }
    });
  }
  std::vector<LogRequest> logs = ReadLogs(*s.reader, kTasks * kPairs * 2);
  s.HangUp();
  for (auto& w : writers) w.join();
  ASSERT_EQ(logs.size(), kTasks * kPairs * 2);
  for (size_t i = 0; i < logs.size(); i += 2) {
    EXPECT_EQ(logs[i + 1].Severity, logs[i].Severity) << "frame " << i + 1 << " split a pair";
    EXPECT_EQ(logs[i + 1].Id, logs[i].Id + 1);
    EXPECT_TRUE(logs[i].Message == NumberedLog(logs[i].Severity, 0, kSize).Message);
  }
}

// A signal that interrupts a blocked write makes it return early: with the
// count sent so far (a partial write) or, before any byte, with EINTR. Both
// must be continued, or the frame is cut.
TEST(WriteTest, InterruptedWritesAreContinued) {
  struct sigaction quiet = {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &previous), 0);

  StreamPair s;
  constexpr size_t kSize = 8 << 20;
  std::atomic<bool> done{false};
  errs::Error first, second;
  std::thread writer([&] {
    first = Write(*s.writer, NumberedLog(0, 0, kSize));
    second = Write(*s.writer, NumberedLog(1, 1, 10));
    done = true;
  });
  const pthread_t target = writer.native_handle();
  std::thread signaller([&] {
    while (!done) {
      pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));  // pacing only
    }
  });
  std::vector<LogRequest> logs = ReadLogs(*s.reader, 2);
  s.HangUp();  // a writer stuck on a broken stream now fails and sets done
  // The signaller goes first: it must never signal a thread already joined.
  signaller.join();
  writer.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(Rendered(first), "<nil>");
  EXPECT_EQ(Rendered(second), "<nil>");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].Message == NumberedLog(0, 0, kSize).Message) << "the large frame is damaged";
  EXPECT_EQ(logs[1].Message, "bbbbbbbbbb");
}

}  // namespace
}  // namespace sdk::comms
