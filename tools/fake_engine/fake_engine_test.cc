#include "tools/fake_engine/fake_engine.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/support.h"

namespace fake_engine {
namespace {

using ::testing::HasSubstr;

constexpr char kState[] = R"({
  "services": [
    {"ID": "abc123", "Spec": {"Name": "web"}},
    {"ID": "abd999", "Spec": {"Name": "db"}},
    {"ID": "xyz000", "Spec": {"Name": "abc123"}}
  ],
  "tasks": [
    {"ID": "t1", "ServiceID": "abc123", "DesiredState": "running"},
    {"ID": "t2", "ServiceID": "abc123", "DesiredState": "shutdown"},
    {"ID": "t3", "ServiceID": "abd999", "DesiredState": "running"}
  ],
  "faults": [
    {"path": "/v1.41/tasks", "service": "db", "status": 500, "body": {"message": "db is down"}}
  ]
})";

struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
};

size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One GET through libcurl; target is path and query as sent.
Reply get(const std::string& socket, const std::string& target) {
  Reply r;
  CURL* curl = curl_easy_init();
  std::string url = "http://localhost" + target;
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(curl);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(curl);
  return r;
}

std::string tasksTarget(std::string_view filters_json) {
  char* esc = curl_easy_escape(nullptr, filters_json.data(), static_cast<int>(filters_json.size()));
  std::string t = std::string("/v1.41/tasks?filters=") + esc;
  curl_free(esc);
  return t;
}

class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    socket_ = dir_ + "/docker.sock";
  }
  void TearDown() override {
    if (engine_) engine_->Stop();
  }
  void Start(std::string_view version = {}) {
    State state;
    ASSERT_EQ(LoadState(kState, &state), nullptr);
    if (!version.empty()) {
      ASSERT_EQ(SetVersion(version, &state), nullptr);
    }
    engine_ = std::make_unique<Engine>(std::move(state));
    ASSERT_EQ(engine_->Start(socket_), nullptr);
  }

  test_support::TempDir tmp_{"fake_engine_test"};
  std::string dir_, socket_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(FakeEngineTest, TaskFiltersAsTheEngineReadsThem) {
  Start();
  struct Case {
    const char* filters;
    long status;
    std::string body;
  } cases[] = {
      // A full ID wins over a name that equals it.
      {R"({"service":["abc123"]})", 200,
       R"([{"ID":"t1","ServiceID":"abc123","DesiredState":"running"},)"
       R"({"ID":"t2","ServiceID":"abc123","DesiredState":"shutdown"}])"
       "\n"},
      {R"({"service":["web"],"desired-state":["running"]})", 200,
       R"([{"ID":"t1","ServiceID":"abc123","DesiredState":"running"}])"
       "\n"},
      {R"({"service":{"abc1":true}})", 200,
       R"([{"ID":"t1","ServiceID":"abc123","DesiredState":"running"},)"
       R"({"ID":"t2","ServiceID":"abc123","DesiredState":"shutdown"}])"
       "\n"},
      {R"({"desired-state":["running"],"id":["t3","t1"]})", 200,
       R"([{"ID":"t1","ServiceID":"abc123","DesiredState":"running"},)"
       R"({"ID":"t3","ServiceID":"abd999","DesiredState":"running"}])"
       "\n"},
      {R"({"desired-state":["accepted"]})", 200, "[]\n"},
      {R"({"service":["ab"]})", 400,
       R"x({"message":"service ab is ambiguous (2 matches found)"})x"
       "\n"},
      {R"({"service":["nope"]})", 404,
       R"({"message":"service nope not found"})"
       "\n"},
      {R"({"bogus":["x"]})", 400,
       R"({"message":"Invalid filter 'bogus'"})"
       "\n"},
      {R"({"service":["abd999"]})", 500,
       R"({"message":"db is down"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters);
    Reply r = get(socket_, tasksTarget(c.filters));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(FakeEngineTest, RoutesAndVersions) {
  Start(Engine29Version());
  struct Case {
    const char* target;
    long status;
    std::string body;
  } cases[] = {
      {"/v1.41/services", 400,
       R"({"message":"client version 1.41 is too old. Minimum supported API version is 1.44, )"
       R"(please upgrade your client to a newer version"})"
       "\n"},
      {"/v1.53/tasks", 400,
       R"({"message":"client version 1.53 is too new. Maximum supported API version is 1.52"})"
       "\n"},
      {"/v1.44/services", 200,
       R"([{"ID":"abc123","Spec":{"Name":"web"}},{"ID":"abd999","Spec":{"Name":"db"}},)"
       R"({"ID":"xyz000","Spec":{"Name":"abc123"}}])"
       "\n"},
      {"/version", 200, std::string(Engine29Version()) + "\n"},
      {"/v1.52/version", 200, std::string(Engine29Version()) + "\n"},
      {"/v1.44/nodes", 404,
       R"({"message":"page not found"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = get(socket_, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_THAT(r.headers, HasSubstr("Api-Version: 1.52\r\n"));
  }
}

TEST_F(FakeEngineTest, LargeBodiesAreChunkedSmallOnesSized) {
  Start();
  Fault big;
  big.path = "/v1.41/services";
  big.body = std::string(2049, 'x');
  engine_->AddFault(big);
  Reply r = get(socket_, "/v1.41/services");
  EXPECT_EQ(r.body, std::string(2049, 'x'));
  EXPECT_THAT(r.headers, HasSubstr("Transfer-Encoding: chunked\r\n"));

  r = get(socket_, "/v1.41/tasks");
  EXPECT_THAT(r.headers, HasSubstr("Content-Length: " + std::to_string(r.body.size()) + "\r\n"));
}

TEST(ParseFaultTest, Syntax) {
  Fault f;
  ASSERT_EQ(ParseFault("path=/v1.41/tasks,service=ID,status=500,delay=20,action=close-mid-body,"
                       "encoding=chunked,times=2,body={\"message\":\"a, b\"}",
                       &f),
            nullptr);
  EXPECT_EQ(f.path, "/v1.41/tasks");
  EXPECT_EQ(f.service, "ID");
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(f.delay_ms, 20);
  EXPECT_EQ(f.action, Fault::Action::kCloseMidBody);
  EXPECT_EQ(f.encoding, Fault::Encoding::kChunked);
  EXPECT_EQ(f.times, 2);
  EXPECT_EQ(f.body, "{\"message\":\"a, b\"}");

  struct Case {
    const char* spec;
    const char* error;
  } bad[] = {
      {"status=abc", "fault: bad status \"abc\""},
      {"status=42", "fault: bad status \"42\""},
      {"action=explode", "fault: bad action \"explode\""},
      {"delay=-1", "fault: bad delay \"-1\""},
      {"colour=red", "fault: bad colour \"red\""},
      {"path", "fault: \"path\" is not key=value"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.spec);
    Fault g;
    auto err = ParseFault(c.spec, &g);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.error);
  }
}

TEST_F(FakeEngineTest, ExecutableAnnouncesItselfLogsAndStopsOnSigterm) {
  std::string exe = std::string(ORV_BINARY_DIR) + "/tools/fake-engine";
  std::string log = dir_ + "/requests.log", pid_file = dir_ + "/pid";
  test_support::Process p(
      exe, {"--socket", socket_, "--engine", "29", "--log", log, "--pid-file", pid_file, "--fault",
            "path=/v1.44/services,status=503,body=down, really"});
  ASSERT_TRUE(p.started()) << p.startError();
  // The first line of its output, once it is complete or the deadline passes.
  p.WaitForStdout([](const std::string& out) { return out.find('\n') != std::string::npos; },
                  std::chrono::milliseconds(10000));
  const std::string out = p.Stdout();
  EXPECT_EQ(out.substr(0, out.find('\n')), "fake-engine: listening on " + socket_);
  std::ifstream pf(pid_file);
  int written = 0;
  pf >> written;
  EXPECT_EQ(written, p.pid());

  Reply r = get(socket_, "/v1.44/services");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "down, really");
  r = get(socket_, "/version");
  EXPECT_EQ(r.body, std::string(Engine29Version()) + "\n");

  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  const auto exit = p.Wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(exit.has_value());
  ASSERT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_FALSE(std::filesystem::exists(pid_file));

  EXPECT_EQ(test_support::ReadFile(log), "1 GET /v1.44/services\n2 GET /version\n");
}

}  // namespace
}  // namespace fake_engine
