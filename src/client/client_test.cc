#include "src/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "sdk/text/errno_text.h"
#include "tests/support/support.h"
#include "tools/fake_engine/fake_engine.h"

namespace swarm::client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// As an export would give: 30 s from now, so a request's own limit decides
// unless a test set it longer.
Deadline Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

constexpr char kState[] = R"({
  "services": [
    {"ID": "abc123", "Spec": {"Name": "web", "Mode": {"Replicated": {"Replicas": 2}}}},
    {"ID": "def456", "Spec": {"Name": "db", "Mode": {"Global": {}}}}
  ],
  "tasks": [
    {"ID": "t1", "ServiceID": "abc123", "DesiredState": "running", "Status": {"State": "running"}},
    {"ID": "t2", "ServiceID": "abc123", "DesiredState": "shutdown", "Status": {"State": "failed"}}
  ]
})";

constexpr char kServicesBody[] =
    R"([{"ID":"abc123","Spec":{"Name":"web","Mode":{"Replicated":{"Replicas":2}}}},)"
    R"({"ID":"def456","Spec":{"Name":"db","Mode":{"Global":{}}}}])"
    "\n";

fake_engine::Fault fault(std::string_view spec) {
  fake_engine::Fault f;
  auto err = fake_engine::ParseFault(spec, &f);
  EXPECT_EQ(err, nullptr) << err->Error();
  return f;
}

std::string text(const sdk::errs::Error& err) { return err ? err->Error() : "<no error>"; }

// The body of an answer that came; none after an error.
std::string bodyOf(const sdk::errs::Result<std::string>& result) {
  return result.ok() ? *result : "<no body>";
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    socket_ = dir_ + "/docker.sock";
  }

  void TearDown() override {
    if (engine_) engine_->Stop();
  }

  // Starts the fake engine; versionJson replaces the 20.10 Engine's answer.
  void StartEngine(std::string_view versionJson = {}) {
    fake_engine::State state;
    ASSERT_EQ(fake_engine::LoadState(kState, &state), nullptr);
    if (!versionJson.empty()) {
      ASSERT_EQ(fake_engine::SetVersion(versionJson, &state), nullptr);
    }
    engine_ = std::make_unique<fake_engine::Engine>(std::move(state));
    ASSERT_EQ(engine_->Start(socket_), nullptr);
  }

  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : engine_->Requests()) out.push_back(r.target);
    return out;
  }

  std::shared_ptr<Querier> NewClient(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return newClient(socket_, timeout);
  }

  // A socket bound at the Engine's path, listening with room for 8 pending
  // connections unless listening is false; -1 (and a failure) when either
  // step fails.
  int BindEngineSocket(bool listening = true) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    (!listening || listen(fd, 8) == 0);
    EXPECT_TRUE(ok) << sdk::text::ErrnoText(errno);
    if (!ok) {
      close(fd);
      return -1;
    }
    return fd;
  }

  test_support::TempDir tmp_{"client_test"};
  std::string dir_;
  std::string socket_;
  std::unique_ptr<fake_engine::Engine> engine_;
};

TEST_F(ClientTest, RequestTargets) {
  StartEngine();
  struct Case {
    const char* name;
    const char* path;
    std::optional<Filters> filters;
    const char* target;
  } cases[] = {
      {"no filters, no query", "services", std::nullopt, "/v1.41/services"},
      {"keys sorted, compact JSON", "tasks",
       Filters{{"service", {"abc123"}}, {"desired-state", {"running"}}},
       "/v1.41/tasks?filters=%7B%22desired-state%22%3A%5B%22running%22%5D%2C%22service%22%3A%5B%"
       "22abc123%22%5D%7D"},
      {"an empty map still gives a query", "tasks", Filters{}, "/v1.41/tasks?filters=%7B%7D"},
      {"form encoding of every kind of byte", "tasks",
       Filters{{"service", {"a b-_.~", "<&>", "\xC3\xA9", ""}}},
       "/v1.41/tasks?filters=%7B%22service%22%3A%5B%22a+b-_.~%22%2C%22%5Cu003c%5Cu0026%5Cu003e%22%"
       "2C%22%C3%A9%22%2C%22%22%5D%7D"},
      {"no values", "tasks", Filters{{"service", {}}},
       "/v1.41/tasks?filters=%7B%22service%22%3A%5B%5D%7D"},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = engine_->Requests().size();
    (void)client->Query(c.path, c.filters, Soon());
    auto requests = engine_->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, c.target);
  }
}

TEST_F(ClientTest, ReturnsTheBodyOfStatus200Unchanged) {
  StartEngine();
  auto client = NewClient();
  auto result = client->Query("services", std::nullopt, Soon());
  EXPECT_EQ(result.error(), nullptr) << text(result.error());
  EXPECT_EQ(bodyOf(result), kServicesBody);

  result = client->Query("tasks", Filters{{"service", {"db"}}}, Soon());
  EXPECT_EQ(result.error(), nullptr) << text(result.error());
  EXPECT_EQ(bodyOf(result), "[]\n");
}

// A query's deadline bounds it: one asked past it, or with less than a
// millisecond left, fails at once with the timeout text naming its request,
// and sends nothing; a later query with time left is answered.
TEST_F(ClientTest, DeadlineBoundsItsQueries) {
  StartEngine();
  auto client = NewClient();
  for (const auto left : {std::chrono::microseconds(-1000000), std::chrono::microseconds(0),
                          std::chrono::microseconds(900)}) {
    SCOPED_TRACE(std::to_string(left.count()) + " us left");
    auto result = client->Query("services", std::nullopt, std::chrono::steady_clock::now() + left);
    ASSERT_NE(result.error(), nullptr);
    EXPECT_EQ(result.error()->Error(),
              "Cannot fetch data: GET http://localhost/v1.41/services via unix socket " + socket_ +
                  ": timed out after 30000 ms.");
    EXPECT_THAT(Targets(), ::testing::IsEmpty());
  }
  auto result = client->Query("services", std::nullopt, Soon());
  EXPECT_EQ(bodyOf(result), kServicesBody) << text(result.error());
}

TEST_F(ClientTest, StatusHandling) {
  StartEngine();
  // A refusal with no message of the Engine's names its status and request.
  const auto noMessage = [this](int status, std::string_view body = "") {
    std::string t = "Cannot fetch data: GET http://localhost/v1.41/services via unix socket " +
                    socket_ + ": Engine answered status " + std::to_string(status) +
                    " with no message";
    if (!body.empty()) t += ": " + std::string(body);
    return t + ".";
  };
  struct Case {
    const char* fault;
    std::string body;                  // on success
    std::optional<std::string> error;  // rendered; none on success
  } cases[] = {
      {"status=200,body=", "", std::nullopt},
      {"status=200,body=not json at all", "not json at all", std::nullopt},
      {R"(status=404,body={"message":"service x not found"})", "", "Service x not found."},
      {"status=500,body=<html>oops</html>", "", noMessage(500, "<html>oops</html>")},
      {"status=500,body={}", "", noMessage(500, "{}")},
      {"status=500,body=null", "", noMessage(500, "null")},
      {R"(status=500,body={"message":null})", "", noMessage(500, R"({"message":null})")},
      {R"(status=500,body={"message":""})", "", noMessage(500, R"({"message":""})")},
      {R"(status=502,body={"error":"bad gateway"})", "",
       noMessage(502, R"({"error":"bad gateway"})")},
      {R"(status=500,body={"message":3})", "", noMessage(500, R"({"message":3})")},
      {R"(status=500,body={"message":"boom","junk":tru})", "",
       noMessage(500, R"({"message":"boom","junk":tru})")},
      {R"(status=500,body={"message":"boom"} trailing)", "",
       noMessage(500, R"({"message":"boom"} trailing)")},
      {R"(status=500,body={"message":"boom","nested":[1,}])", "",
       noMessage(500, R"({"message":"boom","nested":[1,}])")},
      {"status=500,body=", "", noMessage(500)},
      {"status=404,body=", "", noMessage(404)},
      {"status=204,body=", "", noMessage(204)},
      {"status=302,body=", "", noMessage(302)},
      {R"(status=201,body={"message":"created, but still not 200"})", "",
       "Created, but still not 200."},
      {R"(status=503,body={"message":"This node is not a swarm manager."})", "",
       "This node is not a swarm manager."},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    engine_->ClearFaults();
    engine_->AddFault(fault(std::string("path=/v1.41/services,") + c.fault));
    auto result = client->Query("services", std::nullopt, Soon());
    if (!c.error) {
      EXPECT_EQ(result.error(), nullptr) << text(result.error());
      EXPECT_EQ(bodyOf(result), c.body);
    } else {
      ASSERT_NE(result.error(), nullptr);
      EXPECT_EQ(result.error()->Error(), *c.error);
    }
  }
}

// A refusal's body is read to 64 KiB, whatever its length or framing; the
// text names the status and the request, then the body's start, marked as
// cut, and the next request is answered.
TEST_F(ClientTest, RefusalBodiesAreReadToABoundedSize) {
  StartEngine();
  auto client = NewClient();
  for (const char* encoding : {"sized", "chunked"}) {
    SCOPED_TRACE(encoding);
    engine_->ClearFaults();
    engine_->AddFault(fault(std::string("path=/v1.41/services,times=1,status=500,size=100000000,"
                                        "encoding=") +
                            encoding + ",body=<html>oops</html>"));
    auto result = client->Query("services", std::nullopt, Soon());
    ASSERT_NE(result.error(), nullptr);
    const std::string got = result.error()->Error();
    const std::string start =
        "Cannot fetch data: GET http://localhost/v1.41/services via unix "
        "socket " +
        socket_ + ": Engine answered status 500 with no message: <html>oops</html>";
    EXPECT_EQ(got.substr(0, start.size()), start);
    EXPECT_LE(got.size(), start.size() + 65536u + 64u);
    EXPECT_THAT(got, ::testing::EndsWith("... (cut at 65536 bytes)."));
    result = client->Query("services", std::nullopt, Soon());
    EXPECT_EQ(bodyOf(result), kServicesBody) << text(result.error());
  }
}

TEST_F(ClientTest, SizedAndChunkedBodiesArriveWhole) {
  std::string big = "[";
  for (int i = 0; i < 500; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]";
  StartEngine();
  auto client = NewClient();
  for (const char* encoding : {"sized", "chunked"}) {
    for (const std::string& body : {std::string("[]"), big}) {
      SCOPED_TRACE(std::string(encoding) + " " + std::to_string(body.size()));
      engine_->ClearFaults();
      engine_->AddFault(
          fault(std::string("path=/v1.41/services,encoding=") + encoding + ",body=" + body));
      auto result = client->Query("services", std::nullopt, Soon());
      EXPECT_EQ(result.error(), nullptr) << text(result.error());
      EXPECT_EQ(bodyOf(result), body);
    }
  }
}

// Transport failures are wrapped in "cannot fetch data" around a text that
// says in plain words what was asked of whom and what went wrong.
TEST_F(ClientTest, BrokenAnswers) {
  StartEngine();
  std::string where =
      "Cannot fetch data: GET http://localhost/v1.41/services via unix socket " + socket_ + ": ";
  struct Case {
    const char* fault;
    std::string error;
  } cases[] = {
      {"action=close-mid-body,encoding=sized",
       where + "read: connection closed before the end of the body."},
      {"action=close-mid-body,encoding=chunked",
       where + "read: connection closed before the end of the body."},
      {"action=close", where + "read: connection closed without an answer."},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    engine_->ClearFaults();
    // On every request: libcurl asks again once when a reused connection
    // closes without an answer.
    engine_->AddFault(fault(std::string("path=/v1.41/services,") + c.fault));
    auto result = client->Query("services", std::nullopt, Soon());
    ASSERT_NE(result.error(), nullptr);
    EXPECT_EQ(result.error()->Error(), c.error);
    ASSERT_TRUE(result.error()->HasUnwrap());
    EXPECT_FALSE(result.error()->Unwrap()->HasUnwrap());
    // The failure leaves nothing behind: the next query connects again.
    engine_->ClearFaults();
    result = client->Query("services", std::nullopt, Soon());
    EXPECT_EQ(result.error(), nullptr) << text(result.error());
    EXPECT_EQ(bodyOf(result), kServicesBody);
  }
}

// The room made for a body before it arrives comes from the answer's
// Content-Length; a peer that claims a terabyte and sends two bytes must get
// a read error, not an attempt at a terabyte.
TEST_F(ClientTest, AnAnnouncedLengthIsNotTakenAtItsWord) {
  const int listener = BindEngineSocket();
  ASSERT_GE(listener, 0);
  std::thread server([listener] {
    char buf[4096];
    int fd = accept(listener, nullptr, nullptr);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n[]";
    if (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
      (void)!write(fd, answer.data(), answer.size());
    }
    if (fd >= 0) close(fd);
  });
  auto result = NewClient(std::chrono::seconds(5))->Query("services", std::nullopt, Soon());
  server.join();
  close(listener);
  ASSERT_NE(result.error(), nullptr);
  EXPECT_EQ(result.error()->Error(),
            "Cannot fetch data: GET http://localhost/v1.41/services via unix "
            "socket " +
                socket_ + ": read: connection closed before the end of the body.");
}

TEST_F(ClientTest, NoSocket) {
  auto result = NewClient()->Query("tasks", Filters{}, Soon());
  ASSERT_NE(result.error(), nullptr);
  EXPECT_EQ(result.error()->Error(),
            "Cannot fetch data: GET http://localhost/v1.41/tasks?filters=%7B%7D via unix socket " +
                socket_ + ": connect: no such file or directory.");
}

TEST_F(ClientTest, ConnectionRefused) {
  // A socket file that nobody listens on.
  const int fd = BindEngineSocket(/*listening=*/false);
  ASSERT_GE(fd, 0);
  auto result = NewClient()->Query("services", std::nullopt, Soon());
  close(fd);
  ASSERT_NE(result.error(), nullptr);
  EXPECT_EQ(result.error()->Error(),
            "Cannot fetch data: GET http://localhost/v1.41/services via unix socket " + socket_ +
                ": connect: connection refused.");
}

// A listener with a full queue of pending connections, or none at all
// listening on the socket file: each connect fails with its own reason, also
// on a client whose earlier connect failed for another one.
TEST_F(ClientTest, ConnectFailuresNameTheirOwnReason) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
  auto listenerAt = [&](bool listening, int* queued) {
    std::filesystem::remove(socket_);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    *queued = -1;
    if (listening) {
      // A backlog of 0 has room for one pending connection: take it.
      EXPECT_EQ(listen(fd, 0), 0);
      *queued = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(connect(*queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    return fd;
  };
  auto client = NewClient(std::chrono::seconds(5));
  const std::string where =
      "Cannot fetch data: GET http://localhost/v1.41/services via unix socket " + socket_ +
      ": connect: ";
  const struct {
    bool queueFull;  // false: a bound socket nobody listens on
    std::string want;
  } steps[] = {
      {true, where + "resource temporarily unavailable."},
      {false, where + "connection refused."},
      {true, where + "resource temporarily unavailable."},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.want);
    int queued = -1;
    const int fd = listenerAt(step.queueFull, &queued);
    auto result = client->Query("services", std::nullopt, Soon());
    close(fd);
    if (queued >= 0) close(queued);
    EXPECT_EQ(text(result.error()), step.want);
  }
}

TEST_F(ClientTest, PermissionDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root passes every permission check on the socket";
  StartEngine();
  ASSERT_EQ(chmod(socket_.c_str(), 0), 0);
  auto result = NewClient()->Query("services", std::nullopt, Soon());
  ASSERT_NE(result.error(), nullptr);
  EXPECT_EQ(result.error()->Error(),
            "Cannot fetch data: GET http://localhost/v1.41/services via unix socket " + socket_ +
                ": connect: permission denied.");
}

TEST_F(ClientTest, TimeLimitCoversTheWholeExchange) {
  StartEngine();
  auto client = NewClient(std::chrono::milliseconds(300));
  std::string expected = "Cannot fetch data: GET http://localhost/v1.41/services via unix socket " +
                         socket_ + ": timed out after 300 ms.";
  for (const char* spec :
       {"path=/v1.41/services,delay=5000,times=1", "path=/v1.41/services,action=hang,times=1",
        "path=/v1.41/services,action=hang-mid-body,encoding=sized,times=1",
        "path=/v1.41/services,action=hang-mid-body,encoding=chunked,times=1"}) {
    SCOPED_TRACE(spec);
    engine_->AddFault(fault(spec));
    auto start = std::chrono::steady_clock::now();
    auto result = client->Query("services", std::nullopt, Soon());
    ASSERT_NE(result.error(), nullptr);
    EXPECT_EQ(result.error()->Error(), expected);
    // Far below the engine's delay: the client gave up on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

// An answer may be as large as the limit and no larger, whatever its
// encoding; one past it fails that request alone, and its connection is not
// used again.
TEST_F(ClientTest, AnswersUpToTheLimit) {
  constexpr size_t kLimit = 256u << 20;
  StartEngine();
  auto client = NewClient();
  const std::string tooLarge =
      "Cannot fetch data: GET http://localhost/v1.41/services via unix "
      "socket " +
      socket_ + ": Engine answer exceeds the limit of 268435456 bytes.";
  struct Case {
    std::string fault;
    bool fits;
  } cases[] = {
      {"encoding=sized,size=" + std::to_string(kLimit), true},
      {"encoding=chunked,size=" + std::to_string(kLimit), true},
      {"encoding=sized,size=" + std::to_string(kLimit + 1), false},
      {"encoding=chunked,size=" + std::to_string(kLimit + 1), false},
      {"action=endless-body", false},
  };
  ASSERT_TRUE(client->Query("services", std::nullopt, Soon()).ok());  // the connection later ones keep
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    engine_->ClearFaults();
    engine_->AddFault(fault("path=/v1.41/services,times=1," + c.fault));
    const int connections = engine_->Connections();
    auto result = client->Query("services", std::nullopt, Soon());
    if (c.fits) {
      ASSERT_TRUE(result.ok()) << text(result.error());
      EXPECT_EQ(result->size(), kLimit);
    } else {
      EXPECT_EQ(text(result.error()), tooLarge);
    }
    result = client->Query("services", std::nullopt, Soon());
    EXPECT_EQ(bodyOf(result), kServicesBody);
    EXPECT_EQ(engine_->Connections() - connections, c.fits ? 0 : 1)
        << "connections opened for the answer and the one after it";
  }
}

// Two answers of 200 MB with their length given, in flight at once: both
// arrive whole within the budget of answers in flight (512 MiB), which counts
// what they hold, not the steps a growing buffer would take.
TEST_F(ClientTest, TwoLargeSizedAnswersAtOnceFitTheBudget) {
  constexpr size_t kSize = 200'000'000;
  StartEngine();
  engine_->AddFault(fault("path=/v1.41/services,delay=300,encoding=sized,size=" +
                          std::to_string(kSize)));
  auto client = NewClient();
  auto one = [&] {
    auto result = client->Query("services", std::nullopt, Soon());
    return result.ok() ? std::to_string(result->size()) : text(result.error());
  };
  auto first = std::async(std::launch::async, one);
  auto second = std::async(std::launch::async, one);
  EXPECT_EQ(first.get(), std::to_string(kSize));
  EXPECT_EQ(second.get(), std::to_string(kSize));
  EXPECT_EQ(engine_->Requests().size(), 2u);
}

// The time limit holds while bytes still come, as long as they never reach
// the size limit.
TEST_F(ClientTest, TimeLimitHoldsWhileTheBodyFlows) {
  const int listener = BindEngineSocket();
  ASSERT_GE(listener, 0);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    int fd = accept(listener, nullptr, nullptr);
    char buf[4096];
    if (fd < 0 || read(fd, buf, sizeof buf) <= 0) return;
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n[\r\n";
    // send, not write: the client leaves while chunks still go out, and
    // that must not raise SIGPIPE here.
    bool ok = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    // A chunk of 64 spaces every 10 ms: a body that never ends and never grows large.
    const std::string chunk = "40\r\n" + std::string(64, ' ') + "\r\n";
    while (ok && !stop) {
      ok = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
  });
  auto result = NewClient(std::chrono::milliseconds(500))->Query("services", std::nullopt, Soon());
  stop = true;
  server.join();
  close(listener);
  EXPECT_EQ(text(result.error()),
            "Cannot fetch data: GET http://localhost/v1.41/services via unix socket " + socket_ +
                ": timed out after 500 ms.");
}

// The Engine announces half its body, sends that, and the rest a while later
// on the same connection: the rest belongs to no request. The next request
// gets its own answer whether the rest came before it (waiting on the kept
// connection) or while it was on its way.
TEST_F(ClientTest, LateBytesBeyondAnAnswerDoNotPoisonTheNextRequest) {
  for (int pause : {0, 600}) {
    SCOPED_TRACE("next request after " + std::to_string(pause) + " ms");
    StartEngine();
    engine_->AddFault(fault("path=/v1.41/services,action=short-length,gap=300,times=1"));
    auto client = NewClient(std::chrono::seconds(10));
    auto result = client->Query("services", std::nullopt, Soon());
    ASSERT_TRUE(result.ok()) << text(result.error());
    EXPECT_EQ(*result, std::string(kServicesBody).substr(0, result->size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    for (int i = 0; i < 2; ++i) {
      result = client->Query("services", std::nullopt, Soon());
      EXPECT_EQ(bodyOf(result), kServicesBody) << text(result.error());
    }
    engine_->Stop();
  }
}

TEST_F(ClientTest, IgnoresProxySettingsOfTheEnvironment) {
  StartEngine();
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, "http://127.0.0.1:9", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto result = NewClient()->Query("services", std::nullopt, Soon());
  for (const char* v : vars) unsetenv(v);
  EXPECT_EQ(result.error(), nullptr) << text(result.error());
  EXPECT_EQ(bodyOf(result), kServicesBody);
}

TEST_F(ClientTest, SequentialQueriesShareOneConnection) {
  StartEngine();
  auto client = NewClient();
  for (int i = 0; i < 5; ++i) {
    auto result = client->Query(i % 2 ? "services" : "tasks", std::nullopt, Soon());
    EXPECT_EQ(result.error(), nullptr) << text(result.error());
  }
  EXPECT_EQ(engine_->Connections(), 1);
  auto requests = engine_->Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_EQ(r.connection, 1);
}

TEST_F(ClientTest, ConcurrentQueries) {
  StartEngine();
  auto client = NewClient();
  // No more threads than the client keeps idle handles (8): then every handle
  // goes back to the pool, and reuse bounds the connections by the threads.
  // With more threads, handles beyond the pool are closed and reopened, and
  // the count depends on timing.
  constexpr int kThreads = 8, kEach = 80;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto result = t % 2 ? client->Query("services", std::nullopt, Soon())
                            : client->Query("tasks", Filters{{"service", {"db"}}}, Soon());
        if (!result.error() && bodyOf(result) == (t % 2 ? std::string(kServicesBody) : "[]\n"))
          ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(engine_->Requests().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_LE(engine_->Connections(), kThreads);
}

// Engines of the 29 line refuse API v1.41; the client moves to the oldest
// version such an Engine serves, once, and stays there.
TEST_F(ClientTest, MovesToTheEnginesOldestVersionWhenV141IsRefused) {
  StartEngine(fake_engine::Engine29Version());
  auto client = NewClient();
  auto result = client->Query("services", std::nullopt, Soon());
  EXPECT_EQ(result.error(), nullptr) << text(result.error());
  EXPECT_EQ(bodyOf(result), kServicesBody);
  result = client->Query("tasks", Filters{{"service", {"abc123"}}}, Soon());
  EXPECT_EQ(result.error(), nullptr) << text(result.error());
  result = client->Query("services", std::nullopt, Soon());
  EXPECT_EQ(result.error(), nullptr) << text(result.error());
  EXPECT_THAT(Targets(),
              ElementsAre("/v1.41/services", "/version", "/v1.44/services",
                          "/v1.44/tasks?filters=%7B%22service%22%3A%5B%22abc123%22%5D%7D",
                          "/v1.44/services"));
}

TEST_F(ClientTest, ConcurrentFirstQueriesAskForTheVersionOnce) {
  StartEngine(fake_engine::Engine29Version());
  auto client = NewClient();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto result = client->Query("services", std::nullopt, Soon());
      if (!result.error() && bodyOf(result) == kServicesBody) ++good;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8);
  auto targets = Targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/version"), 1);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/v1.44/services"), 8);
}

// A refusal of v1.41 that /version does not explain returns the original
// answer, and the client goes on speaking v1.41.
TEST_F(ClientTest, KeepsV141WhenTheVersionAnswerDoesNotCallForAnother) {
  struct Case {
    const char* name;
    const char* versionFault;
  } cases[] = {
      {"the Engine serves 1.41", ""},
      {"oldest version compared by number, not text",
       R"(body={"ApiVersion":"1.52","MinAPIVersion":"1.9"})"},
      {"oldest above newest", R"(body={"ApiVersion":"1.43","MinAPIVersion":"1.44"})"},
      {"not a version", R"(body={"ApiVersion":"1.52","MinAPIVersion":"1.44x"})"},
      {"no versions", R"(body={"Version":"29.1.3"})"},
      {"undecodable", "body=garbage"},
      {"version fails", R"(status=500,body={"message":"no"})"},
      {"version cut off", "action=close-mid-body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartEngine();
    engine_->AddFault(fault(
        R"(path=/v1.41/tasks,status=400,body={"message":"client version 1.41 is too old. )"
        R"(Minimum supported API version is 1.44, please upgrade your client to a newer version"})"));
    if (*c.versionFault) engine_->AddFault(fault(std::string("path=/version,") + c.versionFault));
    auto client = NewClient();
    auto result = client->Query("tasks", Filters{{"bogus", {"x"}}}, Soon());
    ASSERT_NE(result.error(), nullptr);
    EXPECT_EQ(result.error()->Error(),
              "Client version 1.41 is too old. Minimum supported API version is 1.44, please "
              "upgrade your client to a newer version.");
    result = client->Query("services", std::nullopt, Soon());
    EXPECT_EQ(result.error(), nullptr) << text(result.error());
    EXPECT_THAT(Targets(), ElementsAre("/v1.41/tasks?filters=%7B%22bogus%22%3A%5B%22x%22%5D%7D",
                                       "/version", "/v1.41/services"));
    engine_->Stop();
  }
}

// Only the Engine's "too old" refusal is worth a question about its versions;
// every other 400 is the answer, with no request more.
TEST_F(ClientTest, OtherRefusalsDoNotAskForTheVersion) {
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {R"({"message":"Invalid filter 'bogus'"})", "Invalid filter 'bogus'."},
      {R"({"message":"the plugin version 1.41 is too old"})",
       "The plugin version 1.41 is too old."},
      {R"({"message":"client version 1.41 is not welcome"})",
       "Client version 1.41 is not welcome."},
      {"client version 1.41 is too old",
       "Cannot fetch data: GET http://localhost/v1.41/services via unix socket " + socket_ +
           ": Engine answered status 400 with no message: client version 1.41 is too old."},
      {R"({"message":"client version 1.41 is too old","x":tru})",
       "Cannot fetch data: GET http://localhost/v1.41/services via unix socket " + socket_ +
           R"(: Engine answered status 400 with no message: )"
           R"({"message":"client version 1.41 is too old","x":tru}.)"},
  };
  StartEngine(fake_engine::Engine29Version());
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    engine_->ClearFaults();
    engine_->AddFault(fault(std::string("path=/v1.41/services,status=400,body=") + c.body));
    const size_t before = engine_->Requests().size();
    auto result = client->Query("services", std::nullopt, Soon());
    EXPECT_EQ(text(result.error()), c.error);
    EXPECT_EQ(engine_->Requests().size(), before + 1);
  }
  EXPECT_THAT(Targets(), ::testing::Each("/v1.41/services"));
}

TEST_F(ClientTest, RefusalAfterTheMoveIsReturnedAsItIs) {
  // An Engine that refuses v1.41 and whose oldest version fails as well.
  StartEngine(fake_engine::Engine29Version());
  engine_->AddFault(fault(R"(path=/v1.44/services,status=400,body={"message":"still no"})"));
  auto client = NewClient();
  auto result = client->Query("services", std::nullopt, Soon());
  ASSERT_NE(result.error(), nullptr);
  EXPECT_EQ(result.error()->Error(), "Still no.");
  result = client->Query("services", std::nullopt, Soon());
  EXPECT_EQ(result.error()->Error(), "Still no.");
  EXPECT_THAT(Targets(),
              ElementsAre("/v1.41/services", "/version", "/v1.44/services", "/v1.44/services"));
}

// An Engine (or something in its place) that writes more after an answer
// leaves those bytes waiting on the kept connection. They belong to no
// request, so they must not come back as the answer to the next one.
TEST_F(ClientTest, BytesAfterAnAnswerDoNotBecomeTheNextAnswer) {
  struct Case {
    const char* name;
    std::string stray;
  } cases[] = {
      {"a whole second answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"},
      {"junk", "junk\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(socket_);
    const int listener = BindEngineSocket();
    ASSERT_GE(listener, 0);

    // The first request is answered "[]"; once the client has that answer,
    // the stray bytes follow on the same connection. Every later request, on
    // any connection, is answered "fresh".
    std::promise<void> firstDone, straySent;
    std::atomic<bool> stop{false};
    std::thread server([&] {
      auto answer = [](int fd, std::string_view body) {
        std::string a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + std::string(body);
        return write(fd, a.data(), a.size()) == static_cast<ssize_t>(a.size());
      };
      char buf[4096];
      int first = accept(listener, nullptr, nullptr);
      if (first < 0 || read(first, buf, sizeof buf) <= 0 || !answer(first, "[]")) return;
      firstDone.get_future().wait();
      if (write(first, c.stray.data(), c.stray.size()) < 0) return;
      straySent.set_value();
      std::vector<pollfd> fds = {{listener, POLLIN, 0}, {first, POLLIN, 0}};
      while (!stop) {
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
          if (!(fds[i].revents & POLLIN)) continue;
          if (i == 0) {
            fds.push_back({accept(listener, nullptr, nullptr), POLLIN, 0});
          } else if (read(fds[i].fd, buf, sizeof buf) > 0) {
            answer(fds[i].fd, "fresh");
          }
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
    });

    auto client = NewClient(std::chrono::seconds(5));
    auto result = client->Query("services", std::nullopt, Soon());
    EXPECT_EQ(result.error(), nullptr) << text(result.error());
    EXPECT_EQ(bodyOf(result), "[]");
    firstDone.set_value();
    straySent.get_future().wait();
    result = client->Query("tasks", std::nullopt, Soon());
    EXPECT_EQ(result.error(), nullptr) << text(result.error());
    EXPECT_EQ(bodyOf(result), "fresh");

    stop = true;
    server.join();
    close(listener);
  }
}

// A transfer that fails after connecting is described by its own failure,
// not by the system error an earlier transfer of the same client left.
TEST_F(ClientTest, ReadFailuresAfterAFailedConnectNameTheirOwnCause) {
  struct Case {
    const char* name;
    std::string reply;  // empty: close with the request unread, which resets
    std::string reason;
  } cases[] = {
      {"reset by the peer", "", "read: connection reset by peer"},
      {"broken chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "read: illegal or missing hexadecimal sequence in chunked-encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(socket_);
    auto client = NewClient(std::chrono::seconds(5));
    auto result = client->Query("services", std::nullopt, Soon());
    ASSERT_NE(result.error(), nullptr);
    EXPECT_THAT(result.error()->Error(),
                ::testing::EndsWith(": connect: no such file or directory."));

    const int listener = BindEngineSocket();
    ASSERT_GE(listener, 0);
    std::thread server([&] {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) == 1) {
        char buf[4096];
        if (!c.reply.empty() && read(fd, buf, sizeof buf) > 0 &&
            write(fd, c.reply.data(), c.reply.size()) > 0) {
          // Wait for the client to give up on the answer.
          while (read(fd, buf, sizeof buf) > 0) {
          }
        }
      }
      close(fd);
    });
    result = client->Query("services", std::nullopt, Soon());
    server.join();
    close(listener);
    ASSERT_NE(result.error(), nullptr);
    EXPECT_EQ(result.error()->Error(),
              "Cannot fetch data: GET http://localhost/v1.41/services via unix socket " + socket_ +
                  ": " + c.reason + ".");
  }
}

}  // namespace
}  // namespace swarm::client
