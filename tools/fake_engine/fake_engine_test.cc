/*
 * Drives the fake Engine over a real Unix socket and compares status, headers and bodies with
 * literal expected text. A test loads a JSON state, moves it into an Engine listening in a
 * temporary directory, then sends requests through libcurl with get() or, where framing, silence
 * or a dropped connection must be seen, through RawClient. Faults are mostly parsed from key=value
 * text and added while the engine runs, so loops that reuse one engine for unrelated faults clear
 * the earlier ones first. One test checks the fault syntax with no engine at all, and the last one
 * runs the built executable as a child process.
 */
#include "tools/fake_engine/fake_engine.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "sdk/text/errno_text.h"
#include "tests/support/support.h"

namespace fake_engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

// The data is built around near misses: the third service is named abc123, which is the ID of the
// first, and the IDs abc123 and abd999 share the prefix "ab". Of the nodes, n3wrk alone has a
// Spec.Name and a Membership. The fault hits task lists filtered by the service db; the unfiltered
// list must still answer 200. Expected bodies in the tests repeat these objects byte for byte
// without the optional spaces, so a change here must be made there too.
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
  "nodes": [
    {"ID": "n1mgr", "Spec": {"Role": "manager"}, "Description": {"Hostname": "alpha"}},
    {"ID": "n2wrk", "Spec": {"Role": "worker"}, "Description": {"Hostname": "beta"}},
    {"ID": "n3wrk", "Spec": {"Name": "gamma", "Role": "worker", "Membership": "pending"},
     "Description": {"Hostname": "host3"}}
  ],
  "info": {"Swarm": {"NodeID": "n1mgr", "LocalNodeState": "active", "ControlAvailable": true}},
  "faults": [
    {"path": "/v1.41/tasks", "service": "db", "status": 500, "body": {"message": "db is down"}}
  ]
})";

struct Reply {
  // A long, because curl_easy_getinfo writes the response code through a long pointer.
  long status = 0;
  std::string body;
  // Holds the status line as well, and each line keeps its CRLF, so a test can match a whole
  // header line and not just a part of its value.
  std::string headers;
};

// Serves as both the body and the header callback, with out pointing to the string to fill.
// libcurl may call it several times per answer, hence the append, and takes a return value other
// than size * n as a failed write that aborts the transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One GET through libcurl; target is path and query as sent.
Reply get(const std::string& socket, const std::string& target) {
  Reply r;
  // A new handle for each call means a new connection for each call, closed by the cleanup below.
  // The request log checked in the last test relies on this: two calls appear there as connections
  // 1 and 2.
  CURL* curl = curl_easy_init();
  // The host only completes the URL and the Host header; the socket path option decides where the
  // connection goes.
  std::string url = "http://localhost" + target;
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Bounds the whole transfer, so an engine that hangs fails the test instead of blocking it. It
  // must stay above the 4000 ms delay that DelayedAnswerArrivesWhole asks for.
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

// Percent-escapes the JSON so that its quotes and braces can stand in a query: {"id":["t1"]} is
// sent as %7B%22id%22%3A%5B%22t1%22%5D%7D.
std::string tasksTarget(std::string_view filtersJson) {
  char* esc = curl_easy_escape(nullptr, filtersJson.data(), static_cast<int>(filtersJson.size()));
  std::string t = std::string("/v1.41/tasks?filters=") + esc;
  curl_free(esc);
  return t;
}

// The unfiltered service list of kState, 118 bytes with the final newline. Faults that cut a body
// in the middle are expected to cut this one after 59 bytes.
constexpr char kServicesBody[] =
    R"([{"ID":"abc123","Spec":{"Name":"web"}},{"ID":"abd999","Spec":{"Name":"db"}},)"
    R"({"ID":"xyz000","Spec":{"Name":"abc123"}}])"
    "\n";

// A client on a bare connection, to see what no HTTP library would show: a
// head without its body, bytes after the announced end, a peer that stalls.
class RawClient {
 public:
  // Tells why Read stopped: the framing was satisfied, the peer closed or failed first, nothing
  // came for the quiet time, or the byte cap was reached. PrintTo indexes its names by these
  // values, so both must keep the same order.
  enum class End { kComplete, kClosed, kQuiet, kCapped };
  struct Seen {
    End end = End::kQuiet;
    // Keeps the CRLF of its last header line but not the empty line after it.
    std::string head;  // up to the blank line
    // Filled even when the answer never completes, which is how the tests see the half body sent
    // before a close or a hang.
    std::string body;  // as framed: de-chunked, or the bytes after the head
  };

  explicit RawClient(const std::string& socket) {
    // Close-on-exec keeps the descriptor out of child processes; a copy held there would keep the
    // connection open after the destructor closes this one.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating NUL of the path.
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << sdk::text::ErrnoText(errno);
  }
  ~RawClient() { ::close(fd_); }

  // Sends no Connection header, so under HTTP/1.1 the connection stays open for a further request.
  // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion rather than a SIGPIPE that
  // would kill the test program.
  void Send(const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }

  // Reads one answer until it is complete, the peer closes, `cap` bytes came
  // or nothing arrives for `quiet`.
  Seen Read(std::chrono::milliseconds quiet, size_t cap = 64 << 20) {
    Seen seen;
    // Collects the raw bytes since the call began. The answer is parsed again from the start after
    // each receive, so no parser state has to survive between rounds. Bytes in leftover_ are not
    // looked at, so a caller expecting some takes them with ReadBytes first.
    std::string in;
    char buf[65536];
    while (true) {
      size_t headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // The + 2 keeps the CRLF of the last header, so the search for "Transfer-Encoding:
        // chunked\r\n" below also finds it when it is the final header line.
        seen.head = in.substr(0, headEnd + 2);
        std::string rest = in.substr(headEnd + 4);
        bool chunked = seen.head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
        size_t used =
            chunked ? dechunk(rest, &seen.body) : contentLength(seen.head, rest, &seen.body);
        // npos means that the body is still incomplete. Otherwise used is where this answer ends,
        // and what follows it was sent beyond the announced end and is kept for ReadBytes.
        if (used != std::string::npos) {
          leftover_ = rest.substr(used);
          seen.end = End::kComplete;
          return seen;
        }
      }
      // Counts raw bytes, head and chunk framing included. It is tested after the parse, so an
      // answer that completes in the same read still counts as complete, and in can pass the cap
      // by nearly one buffer.
      if (in.size() >= cap) {
        seen.end = End::kCapped;
        return seen;
      }
      // The deadline is set anew before each receive, so quiet limits the gap between bytes and
      // not the length of the whole answer.
      if (!test_support::WaitReadable(fd_, std::chrono::steady_clock::now() + quiet)) {
        seen.end = End::kQuiet;
        return seen;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // Without an empty line there is no parsed head, so whatever came is shown as the head.
        // For the "close" action this must be the empty string, which proves that not one byte was
        // sent.
        if (headEnd == std::string::npos) seen.head = in;
        seen.end = End::kClosed;
        return seen;
      }
      in.append(buf, static_cast<size_t>(n));
    }
  }

  // Exactly n bytes after the end of the last complete answer.
  std::string ReadBytes(size_t n) {
    // Takes what Read had already received past the end of its answer, since those bytes are no
    // longer in the socket. The result is shorter than n if the peer closes or stays silent for
    // kLong.
    std::string out = leftover_.substr(0, n);
    leftover_.erase(0, out.size());
    char buf[4096];
    while (out.size() < n &&
           test_support::WaitReadable(fd_, std::chrono::steady_clock::now() + kLong)) {
      // Asks for no more than is still missing, so the start of a following answer stays in the
      // socket for the next Read.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  static constexpr std::chrono::milliseconds kLong{10000};

 private:
  // The bytes of rest that the chunks took, npos until the last chunk; what
  // arrived so far goes into body either way.
  static size_t dechunk(const std::string& rest, std::string* body) {
    // Each call sees the body from its first byte again, so the result of the previous call must
    // go or it would appear twice.
    body->clear();
    size_t at = 0;
    while (true) {
      size_t eol = rest.find("\r\n", at);
      if (eol == std::string::npos) return std::string::npos;
      // The chunk size is hexadecimal. For "5\r\nhello\r\n0\r\n\r\n" the first round reads n = 5
      // and moves at to 1 + 2 + 5 + 2 = 10; the second reads n = 0, moves at to 15 and returns it,
      // the full length.
      size_t n = std::stoul(rest.substr(at, eol - at), nullptr, 16);
      // append stops at the end of rest, so a chunk that has only partly arrived still adds the
      // bytes that are there.
      body->append(rest, eol + 2, n);
      // The last 2 stands for the CRLF that closes a chunk; until it is here the chunk does not
      // count as received. This holds for the final empty chunk too, so the answer completes only
      // with its closing CRLF.
      if (rest.size() < eol + 2 + n + 2) return std::string::npos;
      at = eol + 2 + n + 2;
      if (n == 0) return at;
    }
  }
  static size_t contentLength(const std::string& head, const std::string& rest, std::string* body) {
    size_t at = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the CR after the digits. A head
    // without the header counts as having an empty body, complete at once.
    size_t n = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    *body = rest.substr(0, n);
    return rest.size() >= n ? n : std::string::npos;
  }

  int fd_ = -1;
  // Bytes received after the end of the last complete answer, set by Read and used up by
  // ReadBytes.
  std::string leftover_;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RawClient. With it a failed comparison prints "quiet" instead of raw bytes.
void PrintTo(RawClient::End end, std::ostream* os) {
  constexpr const char* kNames[] = {"complete", "closed", "quiet", "capped"};
  *os << kNames[static_cast<int>(end)];
}

// Gives each test its own temporary directory and socket path. Tests that need another state than
// kState skip Start() and put their own engine into engine_, where TearDown finds it just the
// same.
class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a
    // directory for its socket.
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    socket_ = dir_ + "/docker.sock";
  }
  void TearDown() override {
    // engine_ is null in a test that never made one, such as the one that runs the executable.
    if (engine_) engine_->Stop();
  }
  // Loads kState and, if a version is given, replaces the /version answer before the engine is
  // built, because the engine keeps its state const from then on.
  void Start(std::string_view version = {}) {
    State state;
    ASSERT_EQ(LoadState(kState, &state), nullptr);
    if (!version.empty()) {
      ASSERT_EQ(SetVersion(version, &state), nullptr);
    }
    engine_ = std::make_unique<Engine>(std::move(state));
    ASSERT_EQ(engine_->Start(socket_), nullptr);
  }

  // Declared before engine_, so it is destroyed after it: the engine is gone before the directory
  // of its socket.
  test_support::TempDir tmp_{"fake_engine_test"};
  std::string dir_, socket_;
  std::unique_ptr<Engine> engine_;
};

// Covers list and map forms of a filter, several filters at once and the refusals. "abc1" is
// resolved as an ID prefix. "ab" fits the IDs abc123 and abd999 and is ambiguous with 2 matches;
// the service merely named abc123 is not counted. The last case asks for abd999 by ID and must
// still meet the fault declared for the name db.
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
      {"/v1.44/swarm", 404,
       R"({"message":"page not found"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = get(socket_, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Checked for refusals and the 404 too: a client can learn the version from any of these
    // answers.
    EXPECT_THAT(r.headers, HasSubstr("Api-Version: 1.52\r\n"));
  }
}

// The whole-swarm reads: nodes (with the filters the Engine takes), /info and
// the unfiltered task list, each in state order.
TEST_F(FakeEngineTest, NodesInfoAndAllTasks) {
  Start();
  const std::string n1 =
      R"({"ID":"n1mgr","Spec":{"Role":"manager"},"Description":{"Hostname":"alpha"}})";
  const std::string n2 =
      R"({"ID":"n2wrk","Spec":{"Role":"worker"},"Description":{"Hostname":"beta"}})";
  const std::string n3 =
      R"({"ID":"n3wrk","Spec":{"Name":"gamma","Role":"worker","Membership":"pending"},)"
      R"("Description":{"Hostname":"host3"}})";
  // Joins the items as the Engine's list body. out holds just "[" before the first item, so a size
  // above 1 means that a comma is due.
  auto list = [](std::initializer_list<std::string> items) {
    std::string out = "[";
    for (const auto& i : items) out += (out.size() > 1 ? "," : "") + i;
    return out + "]\n";
  };
  auto nodes = [](std::string_view filters) {
    char* esc = curl_easy_escape(nullptr, filters.data(), static_cast<int>(filters.size()));
    std::string t = std::string("/v1.41/nodes?filters=") + esc;
    curl_free(esc);
    return t;
  };
  // Values of one filter are alternatives, while different filters must all hold: pending with
  // worker gives n3, pending with manager gives nothing. "n2" and "al" match as prefixes, and the
  // request order n2, n1mgr does not change the state order of the result. "host3" finds nothing,
  // because n3 goes by its name gamma. Role ignores case, an empty role matches all three nodes,
  // and a node without a Membership counts as accepted.
  struct Case {
    std::string target;
    long status;
    std::string body;
  } cases[] = {
      {"/v1.41/nodes", 200, list({n1, n2, n3})},
      {"/nodes", 200, list({n1, n2, n3})},
      {nodes(R"({"id":["n2","n1mgr"]})"), 200, list({n1, n2})},
      // A name is Spec.Name when there is one, else the host name.
      {nodes(R"({"name":["gam","host3","al"]})"), 200, list({n1, n3})},
      {nodes(R"({"role":["WORKER"]})"), 200, list({n2, n3})},
      {nodes(R"({"role":{"manager":true}})"), 200, list({n1})},
      {nodes(R"({"role":[""]})"), 200, list({n1, n2, n3})},
      {nodes(R"({"membership":["accepted"]})"), 200, list({n1, n2})},
      {nodes(R"({"membership":["pending"],"role":["worker"]})"), 200, list({n3})},
      {nodes(R"({"membership":["pending"],"role":["manager"]})"), 200, "[]\n"},
      {nodes(R"({"role":["boss"]})"), 400,
       R"({"message":"Invalid role filter value: boss"})"
       "\n"},
      {nodes(R"({"membership":["gone"]})"), 400,
       R"({"message":"Invalid membership filter value: gone"})"
       "\n"},
      {nodes(R"({"label":["a=b"]})"), 400,
       R"({"message":"Invalid filter 'label'"})"
       "\n"},
      {"/v1.41/info", 200,
       R"({"Swarm":{"NodeID":"n1mgr","LocalNodeState":"active","ControlAvailable":true}})"
       "\n"},
      {"/v1.41/tasks", 200,
       R"([{"ID":"t1","ServiceID":"abc123","DesiredState":"running"},)"
       R"({"ID":"t2","ServiceID":"abc123","DesiredState":"shutdown"},)"
       R"({"ID":"t3","ServiceID":"abd999","DesiredState":"running"}])"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = get(socket_, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// status=true adds the Engine's own counts to each service: those the state
// holds, else counted from its tasks as the real Engine counts them (a
// replicated job wants its MaxConcurrent, mid-run and done; a global job its
// tasks not yet ended, whose desired state is "complete"); without it no
// service has any.
TEST_F(FakeEngineTest, ServiceCountsOnlyWithStatus) {
  State state;
  ASSERT_EQ(LoadState(R"json({
    "services": [
      {"ID": "rec", "ServiceStatus": {"RunningTasks": 4, "DesiredTasks": 3, "CompletedTasks": 0},
       "Spec": {"Mode": {"Replicated": {"Replicas": 3}}}},
      {"ID": "glo", "Spec": {"Mode": {"Global": {}}}},
      {"ID": "job", "Spec": {"Mode": {"ReplicatedJob": {"TotalCompletions": 2}}}},
      {"ID": "rep", "Spec": {"Mode": {"Replicated": {"Replicas": 2}}}},
      {"ID": "j6", "Spec": {"Mode": {"ReplicatedJob": {"MaxConcurrent": 2, "TotalCompletions": 6}}}},
      {"ID": "gj", "Spec": {"Mode": {"GlobalJob": {}}}}
    ],
    "tasks": [
      {"ServiceID": "glo", "DesiredState": "running", "Status": {"State": "running"}},
      {"ServiceID": "glo", "DesiredState": "shutdown", "Status": {"State": "running"}},
      {"ServiceID": "glo", "DesiredState": "running", "Status": {"State": "pending"}},
      {"ServiceID": "job", "DesiredState": "complete", "Status": {"State": "complete"}},
      {"ServiceID": "rep", "DesiredState": "shutdown", "Status": {"State": "failed"}},
      {"ServiceID": "j6", "DesiredState": "complete", "Status": {"State": "running"}},
      {"ServiceID": "j6", "DesiredState": "complete", "Status": {"State": "complete"}},
      {"ServiceID": "gj", "DesiredState": "complete", "Status": {"State": "running"}},
      {"ServiceID": "gj", "DesiredState": "complete", "Status": {"State": "starting"}},
      {"ServiceID": "gj", "DesiredState": "complete", "Status": {"State": "complete"}},
      {"ServiceID": "gj", "DesiredState": "shutdown", "Status": {"State": "failed"}}
    ]})json",
                      &state),
            nullptr);
  engine_ = std::make_unique<Engine>(std::move(state));
  ASSERT_EQ(engine_->Start(socket_), nullptr);
  // The counts stored with "rec" must be gone here: held in the state, they are still shown only
  // on request.
  const std::string plain =
      R"([{"ID":"rec","Spec":{"Mode":{"Replicated":{"Replicas":3}}}},)"
      R"({"ID":"glo","Spec":{"Mode":{"Global":{}}}},)"
      R"({"ID":"job","Spec":{"Mode":{"ReplicatedJob":{"TotalCompletions":2}}}},)"
      R"({"ID":"rep","Spec":{"Mode":{"Replicated":{"Replicas":2}}}},)"
      R"({"ID":"j6","Spec":{"Mode":{"ReplicatedJob":{"MaxConcurrent":2,"TotalCompletions":6}}}},)"
      R"({"ID":"gj","Spec":{"Mode":{"GlobalJob":{}}}}])"
      "\n";
  // Stored counts keep their place in "rec"; computed ones follow the Spec. "glo" has 2 running
  // because the task due to shut down still runs, and 2 desired from the two tasks whose desired
  // state is running. "rep" wants its 2 replicas though its one task failed. "j6" wants 2, with 1
  // running and 1 done. "gj" has four tasks: the running and the starting one make 2 desired, the
  // finished one is completed, and the failed one counts nowhere.
  const std::string counted =
      R"([{"ID":"rec","ServiceStatus":{"RunningTasks":4,"DesiredTasks":3,"CompletedTasks":0},)"
      R"("Spec":{"Mode":{"Replicated":{"Replicas":3}}}},)"
      R"({"ID":"glo","Spec":{"Mode":{"Global":{}}},)"
      R"("ServiceStatus":{"RunningTasks":2,"DesiredTasks":2,"CompletedTasks":0}},)"
      R"({"ID":"job","Spec":{"Mode":{"ReplicatedJob":{"TotalCompletions":2}}},)"
      R"("ServiceStatus":{"RunningTasks":0,"DesiredTasks":1,"CompletedTasks":1}},)"
      R"({"ID":"rep","Spec":{"Mode":{"Replicated":{"Replicas":2}}},)"
      R"("ServiceStatus":{"RunningTasks":0,"DesiredTasks":2,"CompletedTasks":0}},)"
      R"({"ID":"j6","Spec":{"Mode":{"ReplicatedJob":{"MaxConcurrent":2,"TotalCompletions":6}}},)"
      R"("ServiceStatus":{"RunningTasks":1,"DesiredTasks":2,"CompletedTasks":1}},)"
      R"({"ID":"gj","Spec":{"Mode":{"GlobalJob":{}}},)"
      R"("ServiceStatus":{"RunningTasks":1,"DesiredTasks":2,"CompletedTasks":1}}])"
      "\n";
  // Empty, "0" and "false" switch the counts off, while "1", "TRUE" and even "yes" switch them on.
  // The last target also carries an empty filter object, {}, which must not get in the way.
  const std::pair<const char*, const std::string*> cases[] = {
      {"/v1.41/services", &plain},
      {"/v1.41/services?status=true", &counted},
      {"/services?status=1", &counted},
      {"/v1.41/services?status=TRUE", &counted},
      {"/v1.41/services?status=false", &plain},
      {"/v1.41/services?status=0", &plain},
      {"/v1.41/services?status=", &plain},
      {"/v1.41/services?filters=%7B%7D&status=yes", &counted},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    Reply r = get(socket_, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, *want);
  }
}

// The network list: the state's networks in state order, none without any,
// and the Engine's own filters refused rather than ignored.
TEST_F(FakeEngineTest, NetworksInStateOrder) {
  const std::string ingress =
      R"({"Name":"ingress","Id":"ing1","Scope":"swarm","Ingress":true,)"
      R"("IPAM":{"Config":[{"Subnet":"10.0.0.0/24","Gateway":"10.0.0.1"}]}})";
  const std::string bridge = R"({"Name":"bridge","Id":"br0","Scope":"local"})";
  State state;
  ASSERT_EQ(LoadState("{\"networks\": [" + ingress + ", " + bridge + "]}", &state), nullptr);
  engine_ = std::make_unique<Engine>(std::move(state));
  ASSERT_EQ(engine_->Start(socket_), nullptr);
  EXPECT_EQ(get(socket_, "/v1.41/networks").body, "[" + ingress + "," + bridge + "]\n");
  // The escaped filter reads {"scope":["swarm"]}.
  const Reply filtered = get(socket_, "/v1.41/networks?filters=%7B%22scope%22%3A%5B%22swarm%22%5D%7D");
  EXPECT_EQ(filtered.status, 400);
  EXPECT_EQ(filtered.body, R"({"message":"Invalid filter 'scope'"})" "\n");

  // The second engine uses the same socket path, so the first is stopped before it. The last read
  // can then only be answered from the empty state.
  engine_->Stop();
  State empty;
  ASSERT_EQ(LoadState("{}", &empty), nullptr);
  engine_ = std::make_unique<Engine>(std::move(empty));
  ASSERT_EQ(engine_->Start(socket_), nullptr);
  EXPECT_EQ(get(socket_, "/v1.41/networks").body, "[]\n");
}

// A state without nodes or info: an Engine outside any swarm, as far as the
// two reads go.
TEST_F(FakeEngineTest, NoNodesAndNoSwarmInfoByDefault) {
  State state;
  ASSERT_EQ(LoadState("{}", &state), nullptr);
  engine_ = std::make_unique<Engine>(std::move(state));
  ASSERT_EQ(engine_->Start(socket_), nullptr);
  EXPECT_EQ(get(socket_, "/v1.41/nodes").body, "[]\n");
  EXPECT_EQ(get(socket_, "/v1.41/info").body, std::string(NoSwarmInfo()) + "\n");

  State bad;
  // A wrong type must be reported while the state is loaded, with the key named, and not surface
  // later as a strange /info answer.
  auto err = LoadState(R"({"info": []})", &bad);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "state: \"info\" is no object");
}

// Faults match the new paths as any other: a worker refuses the cluster
// reads with the Engine's 503 and still answers /info.
TEST_F(FakeEngineTest, FaultsPlayAWorker) {
  Start();
  const std::string refusal =
      R"({"message":"This node is not a swarm manager. Worker nodes can't be used to view or )"
      R"(modify cluster state. Please run this command on a manager node or promote the current )"
      R"(node to a manager."})";
  for (const char* path : {"/v1.41/nodes", "/v1.41/services", "/v1.41/tasks"}) {
    Fault f;
    // The body comes last in the text because it runs to the end of it, commas included. It is
    // sent exactly as given, with no newline added, unlike the body object of the fault in kState.
    ASSERT_EQ(ParseFault(std::string("path=") + path + ",status=503,body=" + refusal, &f), nullptr);
    // The faults add up, one for each path, and carry no times limit.
    engine_->AddFault(f);
  }
  for (const char* path : {"/v1.41/nodes", "/v1.41/services", "/v1.41/tasks"}) {
    SCOPED_TRACE(path);
    Reply r = get(socket_, path);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, refusal);
    EXPECT_THAT(r.headers, HasSubstr("HTTP/1.1 503 Service Unavailable\r\n"));
  }
  EXPECT_EQ(get(socket_, "/v1.41/info").status, 200);
}

TEST_F(FakeEngineTest, LargeBodiesAreChunkedSmallOnesSized) {
  Start();
  Fault big;
  big.path = "/v1.41/services";
  // One byte more than kChunkAbove (2048), the smallest size that goes out in chunks by default.
  big.body = std::string(2049, 'x');
  engine_->AddFault(big);
  Reply r = get(socket_, "/v1.41/services");
  EXPECT_EQ(r.body, std::string(2049, 'x'));
  EXPECT_THAT(r.headers, HasSubstr("Transfer-Encoding: chunked\r\n"));

  r = get(socket_, "/v1.41/tasks");
  EXPECT_THAT(r.headers, HasSubstr("Content-Length: " + std::to_string(r.body.size()) + "\r\n"));
}

// Every action, each with what a client must see of it on the wire.
TEST_F(FakeEngineTest, FaultActionsOnTheWire) {
  Start();
  using End = RawClient::End;
  const std::string full = kServicesBody;
  // 59 of the 118 bytes.
  const std::string half = full.substr(0, full.size() / 2);
  const std::string sized = "Content-Length: " + std::to_string(full.size()) + "\r\n";
  // A chunked body opening a list that never ends: [ and then spaces only.
  const Matcher<std::string> endless = ::testing::Truly([](const std::string& b) {
    // Asks for more than 1 MiB of decoded body. The read below stops at 4 MiB of raw bytes, which
    // leaves ample room for the chunk framing.
    return b.size() > (1 << 20) && b[0] == '[' && b.find_first_not_of(' ', 1) == std::string::npos;
  });
  struct Case {
    const char* action;
    const char* extra;  // more of the fault
    End end;
    // An empty string as matcher demands exactly nothing, so "hang" and "close" fail if even a
    // status line arrives.
    Matcher<std::string> head;
    Matcher<std::string> body;
  } cases[] = {
      {"answer", "", End::kComplete, HasSubstr(sized), full},
      {"hang", "", End::kQuiet, "", ""},
      {"close", "", End::kClosed, "", ""},
      {"close-mid-body", ",encoding=sized", End::kClosed, HasSubstr(sized), half},
      {"close-mid-body", ",encoding=chunked", End::kClosed,
       HasSubstr("Transfer-Encoding: chunked\r\n"), half},
      {"hang-mid-body", "", End::kQuiet, HasSubstr(sized), half},
      {"endless-body", "", End::kCapped, HasSubstr("Transfer-Encoding: chunked\r\n"), endless},
      // The rest follows; ShortLengthPoisonsTheConnection looks at it.
      {"short-length", ",gap=0", End::kComplete,
       HasSubstr("Content-Length: " + std::to_string(half.size()) + "\r\n"), half},
      // The stale answer comes first, padded as any body; the real one after it.
      {"stale-first", ",size=40,body=[]", End::kComplete, HasSubstr("Content-Length: 40\r\n"),
       "[" + std::string(38, ' ') + "]"},
  };
  std::set<std::string_view> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + c.extra);
    covered.insert(c.action);
    engine_->ClearFaults();
    Fault f;
    ASSERT_EQ(ParseFault(std::string("path=/v1.41/services,action=") + c.action + c.extra, &f),
              nullptr);
    engine_->AddFault(f);
    // A new connection for each case, since several actions leave the old one closed, stalled or
    // out of step.
    RawClient client(socket_);
    client.Send("/v1.41/services");
    // Silence is waited for briefly where it is the answer; a slow machine
    // can only make it longer.
    auto seen = client.Read(
        c.end == End::kQuiet ? std::chrono::milliseconds(300) : RawClient::kLong, 4 << 20);
    EXPECT_EQ(seen.end, c.end);
    EXPECT_THAT(seen.head, c.head);
    EXPECT_THAT(seen.body, c.body);
  }
  const auto names = FaultActionNames();
  // Ties the table to the list of known actions: a new action without a case here fails the test.
  EXPECT_EQ(covered, std::set<std::string_view>(names.begin(), names.end()));
}

// The announced length ends early; the rest of the body comes after the gap
// on the same connection, where a client that keeps it reads it as the start
// of its next answer.
TEST_F(FakeEngineTest, ShortLengthPoisonsTheConnection) {
  Start();
  Fault f;
  // With times=1 the fault is used up by the first request, so the second one on the same
  // connection gets the normal answer.
  ASSERT_EQ(ParseFault("path=/v1.41/services,action=short-length,gap=50,times=1", &f), nullptr);
  engine_->AddFault(f);
  const std::string full = kServicesBody;
  RawClient client(socket_);
  client.Send("/v1.41/services");
  auto seen = client.Read(RawClient::kLong);
  ASSERT_EQ(seen.end, RawClient::End::kComplete);
  EXPECT_EQ(seen.body, full.substr(0, full.size() / 2));
  // These bytes must be taken before the next request. Left in the stream, they would stand before
  // the status line of the second answer.
  EXPECT_EQ(client.ReadBytes(full.size() - full.size() / 2), full.substr(full.size() / 2));
  client.Send("/v1.41/services");
  seen = client.Read(RawClient::kLong);
  EXPECT_EQ(seen.end, RawClient::End::kComplete);
  EXPECT_EQ(seen.body, full);
}

// size= pads with spaces where JSON allows them, so the answer means the
// same; it is never smaller than the body.
TEST_F(FakeEngineTest, PaddedAnswersKeepTheirMeaning) {
  Start();
  const std::string services = kServicesBody;
  struct Case {
    const char* fault;
    const char* target;
    // For a list or an object the spaces go after the opening bracket, at = 1. For the plain text
    // "OK" they go to the end, at = 2.
    std::string base;  // the answer unpadded
    size_t at;         // where the spaces go
    // The expected length on the wire. With size=10 it stays at 118, the unpadded length.
    size_t size;
    const char* framing;
  } cases[] = {
      {"path=/v1.41/services,size=1000000", "/v1.41/services", services, 1, 1000000,
       "Transfer-Encoding: chunked\r\n"},
      {"path=/v1.41/services,size=5000,encoding=sized", "/v1.41/services", services, 1, 5000,
       "Content-Length: 5000\r\n"},
      {"path=/v1.41/services,size=10", "/v1.41/services", services, 1, services.size(),
       "Content-Length: 118\r\n"},
      {"path=/version,size=3000,status=404,body={\"message\":\"x\"}", "/version",
       "{\"message\":\"x\"}", 1, 3000, "Transfer-Encoding: chunked\r\n"},
      {"path=/_ping,size=5", "/_ping", "OK", 2, 5, "Content-Length: 5\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    engine_->ClearFaults();
    Fault f;
    ASSERT_EQ(ParseFault(c.fault, &f), nullptr);
    engine_->AddFault(f);
    Reply r = get(socket_, c.target);
    EXPECT_THAT(r.headers, HasSubstr(c.framing));
    // Fatal on purpose: the slices below assume this length and would throw or mislead with
    // another one.
    ASSERT_EQ(r.body.size(), c.size);
    // For size=5000 this is 5000 - 118 = 4882 spaces. Cutting them out at c.at must give back the
    // unpadded answer.
    const size_t pad = c.size - c.base.size();
    EXPECT_EQ(r.body.substr(c.at, pad), std::string(pad, ' '));
    EXPECT_EQ(r.body.substr(0, c.at) + r.body.substr(c.at + pad), c.base);
  }
}

// An Engine that answers after 4 s still answers in full.
TEST_F(FakeEngineTest, DelayedAnswerArrivesWhole) {
  Start();
  Fault f;
  ASSERT_EQ(ParseFault("path=/v1.41/services,delay=4000", &f), nullptr);
  engine_->AddFault(f);
  auto t0 = std::chrono::steady_clock::now();
  Reply r = get(socket_, "/v1.41/services");
  // Steady time cannot jump when the system clock is set, so the lower bound holds for the real
  // waiting time.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kServicesBody);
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
  EXPECT_EQ(f.delayMs, 20);
  EXPECT_EQ(f.action, Fault::Action::kCloseMidBody);
  EXPECT_EQ(f.encoding, Fault::Encoding::kChunked);
  EXPECT_EQ(f.times, 2);
  // The comma inside the body does not start a new key, as the body takes the rest of the text.
  EXPECT_EQ(f.body, "{\"message\":\"a, b\"}");
  ASSERT_EQ(ParseFault("action=short-length,gap=0,size=300000000000", &f), nullptr);
  EXPECT_EQ(f.action, Fault::Action::kShortLength);
  EXPECT_EQ(f.gapMs, 0);
  // Larger than 32 bits can hold, so the size has to be parsed and kept in a wider type.
  EXPECT_EQ(f.size, 300000000000u);

  struct Case {
    // Errors name the key and the value as given. "42" is a number but no acceptable status, "1k"
    // fails because of its trailing letter, and an unknown key is reported in the same form as a
    // bad value.
    const char* spec;
    const char* error;
  } bad[] = {
      {"status=abc", "fault: bad status \"abc\""},
      {"status=42", "fault: bad status \"42\""},
      {"action=explode", "fault: bad action \"explode\""},
      {"delay=-1", "fault: bad delay \"-1\""},
      {"size=-1", "fault: bad size \"-1\""},
      {"size=1k", "fault: bad size \"1k\""},
      {"gap=-5", "fault: bad gap \"-5\""},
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
  std::string log = dir_ + "/requests.log", pidFile = dir_ + "/pid";
  // Engine 29 serves no API below 1.44, hence the /v1.44 path in the fault and the request. The
  // fault body contains a comma and must come through the command line whole.
  test_support::Process p(
      exe, {"--socket", socket_, "--engine", "29", "--log", log, "--pid-file", pidFile, "--fault",
            "path=/v1.44/services,status=503,body=down, really"});
  ASSERT_TRUE(p.started()) << p.startError();
  // The first line of its output, once it is complete or the deadline passes.
  p.WaitForStdout([](const std::string& out) { return out.find('\n') != std::string::npos; },
                  std::chrono::milliseconds(10000));
  const std::string out = p.Stdout();
  // The line is the signal that the socket accepts connections; the requests below follow without
  // any retry.
  EXPECT_EQ(out.substr(0, out.find('\n')), "fake-engine: listening on " + socket_);
  std::ifstream pf(pidFile);
  int written = 0;
  pf >> written;
  EXPECT_EQ(written, p.pid());

  Reply r = get(socket_, "/v1.44/services");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "down, really");
  r = get(socket_, "/version");
  EXPECT_EQ(r.body, std::string(Engine29Version()) + "\n");

  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  // SIGTERM must lead to an orderly end: exit code 0, with the socket and the pid file removed by
  // the process itself.
  const auto exit = p.Wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(exit.has_value());
  ASSERT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_FALSE(std::filesystem::exists(pidFile));

  // Both requests are logged with the target as received, including the one a fault answered.
  EXPECT_EQ(test_support::ReadFile(log), "1 GET /v1.44/services\n2 GET /version\n");
}

}  // namespace
}  // namespace fake_engine
