// The Engine client's connections against an Engine scripted byte for byte:
// which answer a request takes, when a connection is kept, how often the
// Engine is asked, and what the budget of answers in flight counts.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/client/client.h"
#include "tests/support/support.h"

namespace swarm::client {
namespace {

// A status 200 answer with a Content-Length.
std::string answer200(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

struct Reply {
  std::string bytes;     // written in one go
  bool close = false;    // then the connection is closed
  size_t holdUntil = 0;  // written once this many requests have come, in all
};

// An Engine on a Unix socket that answers the n-th request it reads (over
// all connections, from 0) with replies[n], and every later one with
// answer200("fresh"). It logs each request's connection, numbered from 0.
class ScriptedEngine {
 public:
  ScriptedEngine(const std::string& path, std::vector<Reply> replies)
      : replies_(std::move(replies)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = listener_ >= 0 &&
          ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedEngine() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool ok() const { return ok_; }

  // The connection of each request so far.
  std::vector<int> Connections() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  struct Conn {
    int fd;
    int number;
    std::string in;
  };
  struct Pending {
    size_t conn;  // index into conns
    Reply reply;
  };

  void serve() {
    std::vector<Conn> conns;
    std::vector<Pending> pending;
    size_t requests = 0;
    int opened = 0;
    while (!stop_) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      for (const Conn& c : conns)
        fds.push_back({c.fd, static_cast<short>(c.fd >= 0 ? POLLIN : 0), 0});
      if (::poll(fds.data(), fds.size(), 20) > 0) {
        if (fds[0].revents & POLLIN) {
          conns.push_back({::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC), opened++, ""});
        }
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
          Conn& c = conns[i];
          if (c.fd < 0 || !(fds[i + 1].revents & (POLLIN | POLLHUP))) continue;
          char buf[4096];
          const ssize_t n = ::read(c.fd, buf, sizeof buf);
          if (n <= 0) {
            ::close(c.fd);
            c.fd = -1;
            continue;
          }
          c.in.append(buf, static_cast<size_t>(n));
          for (size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
            c.in.erase(0, end + 4);
            {
              std::lock_guard lock(mu_);
              log_.push_back(c.number);
            }
            pending.push_back(
                {i, requests < replies_.size() ? replies_[requests] : Reply{answer200("fresh")}});
            ++requests;
          }
        }
      }
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->reply.holdUntil > requests) {
          ++it;
          continue;
        }
        Conn& c = conns[it->conn];
        if (c.fd >= 0) {
          (void)!::send(c.fd, it->reply.bytes.data(), it->reply.bytes.size(), MSG_NOSIGNAL);
          if (it->reply.close) {
            ::close(c.fd);
            c.fd = -1;
          }
        }
        it = pending.erase(it);
      }
    }
    for (const Conn& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  const std::vector<Reply> replies_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> log_;
};

// A query's deadline, far enough that the client's own limit decides.
Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

std::string bodyOrError(const sdk::errs::Result<std::string>& r) {
  return r.ok() ? *r : "error: " + r.error()->Error();
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // The bodies (or errors) of the services queries asked one after another.
  std::vector<std::string> ask(int times) {
    auto client = newClient(socket_, std::chrono::seconds(10));
    std::vector<std::string> got;
    for (int i = 0; i < times; ++i) got.push_back(bodyOrError(client->Query("services", {}, soon())));
    return got;
  }

  test_support::TempDir dir_{"transport_test"};
  const std::string socket_ = dir_.Path("docker.sock");
};

// An answer that closes its kept connection is the request's own, asked once;
// the connection after it is trusted no more than any other: a stale answer
// in front of a later one's own on it is still found, and that request asked
// again on a new connection.
TEST_F(TransportTest, AnswerClosingAKeptConnectionIsTakenAndTheNextConnectionStillChecked) {
  ScriptedEngine engine(socket_, {
                                     {answer200("[]")},
                                     {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6"
                                      "\r\n\r\nclosed",
                                      true},
                                     {answer200("third")},
                                     {answer200("stale") + answer200("fourth")},
                                 });
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(ask(4), (std::vector<std::string>{"[]", "closed", "third", "fresh"}));
  EXPECT_EQ(engine.Connections(), (std::vector<int>{0, 0, 1, 1, 2}));
}

// The first answer on a new connection is the request's own, whatever comes
// behind it; the connection is not kept for the next request.
TEST_F(TransportTest, FirstAnswerOnANewConnectionIsTakenDespiteBytesBehindIt) {
  for (const std::string& stray : {std::string("junk\r\n\r\n"), answer200("second")}) {
    SCOPED_TRACE(stray);
    std::filesystem::remove(socket_);
    ScriptedEngine engine(socket_, {{answer200("first") + stray}});
    ASSERT_TRUE(engine.ok());
    EXPECT_EQ(ask(2), (std::vector<std::string>{"first", "fresh"}));
    EXPECT_EQ(engine.Connections(), (std::vector<int>{0, 1}));
  }
}

// Over a kept connection, the first bytes after a request are the rest of
// an earlier answer, too few to hold a head, and then the Engine says
// nothing more: they are no answer's start, so the request is asked again
// on a new connection at once, not left to wait for its time limit.
TEST_F(TransportTest, RestOfAnEarlierAnswerOnAKeptConnectionIsAskedAgainAtOnce) {
  for (const std::string& rest : {std::string("]\n"), std::string("x"), std::string("HTTX")}) {
    SCOPED_TRACE(rest);
    std::filesystem::remove(socket_);
    ScriptedEngine engine(socket_, {{answer200("[]")}, {rest}});
    ASSERT_TRUE(engine.ok());
    EXPECT_EQ(ask(2), (std::vector<std::string>{"[]", "fresh"}));
    EXPECT_EQ(engine.Connections(), (std::vector<int>{0, 0, 1}));
  }
}

// Two answers in flight at once that each announce the largest answer there
// is and send two bytes before closing: each fails for its own short body.
// Were the room made for an announced length counted, the second would be
// refused for the first one's word.
TEST_F(TransportTest, AnnouncedLengthsDoNotTakeTheBudgetOfAnswersInFlight) {
  const Reply liar{"HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\n[]", true, 2};
  ScriptedEngine engine(socket_, {liar, liar});
  ASSERT_TRUE(engine.ok());
  auto client = newClient(socket_, std::chrono::seconds(10));
  auto first = std::async(std::launch::async, [&] { return client->Query("services", {}, soon()); });
  auto second = std::async(std::launch::async, [&] { return client->Query("services", {}, soon()); });
  const std::string closed =
      "error: Cannot fetch data: GET http://localhost/v1.41/services via "
      "unix socket " +
      socket_ + ": read: connection closed before the end of the body.";
  EXPECT_EQ(bodyOrError(first.get()), closed);
  EXPECT_EQ(bodyOrError(second.get()), closed);
  EXPECT_EQ(engine.Connections().size(), 2u);
}

}  // namespace
}  // namespace swarm::client
