// End-to-end tests of the shipped docker-swarm-plugin against an Engine that
// misbehaves in ways only the Engine client sees: error bodies that are not
// JSON, refusals that are not about the API version, answers that come late,
// bursts of exports wider than the client's pool. Each test is named after
// the fault it guards against.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/fake_agent.h"
#include "tests/collector/testing/private_run.h"
#include "tests/support/sanitizers.h"
#include "tests/support/support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using private_run::kDriver;
using private_run::kEngine;
using private_run::kPlugin;
using private_run::kRunner;
using private_run::kSample;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Engine arguments: the sample swarm with these faults.
std::vector<std::string> sampleWith(const std::vector<std::string>& faults) {
  std::vector<std::string> args = {"--state", kSample};
  for (const std::string& f : faults) args.insert(args.end(), {"--fault", f});
  return args;
}

// The driver's one-line export form inside the private namespace: its output
// line, without the newline.
std::string exportLine(const std::vector<std::string>& engineArgs,
                       const std::vector<std::string>& driverArgs) {
  std::vector<std::string> command = {kDriver};
  command.insert(command.end(), driverArgs.begin(), driverArgs.end());
  const private_run::Result r = private_run::Run(std::chrono::seconds(90), engineArgs, command);
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A refusal whose body is not the Engine's {"message":...} names its status
// and request before the body, as a refusal with no body does; a long body is
// cut at 64 KiB.
TEST(EngineFaultsTest, ErrorBodyThatIsNotTheEnginesNamesStatusAndRequest) {
  const std::string named =
      "swarm.services.discovery error: Failed to execute handler: cannot fetch data: GET "
      "http://localhost/v1.41/services via unix socket /var/run/docker.sock: Engine answered "
      "status 500 with no message: ";
  struct Case {
    std::string fault;  // after "path=/v1.41/services,status=500,"
    std::string want;
  } cases[] = {
      {"body=<html>oops</html>", named + "<html>oops</html>."},
      {R"(body={"message":"boom","junk":tru})", named + R"({"message":"boom","junk":tru}.)"},
      {R"(body={"junk":[1,],"message":"boom"})", named + R"({"junk":[1,],"message":"boom"}.)"},
      {"encoding=chunked,size=100000,body=<html>oops</html>",
       named + "<html>oops</html>" + std::string(65536 - 17, ' ') + "... (cut at 65536 bytes)."},
      {R"(body={"message":"boom"})",
       "swarm.services.discovery error: Failed to execute handler: boom."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(exportLine(sampleWith({"path=/v1.41/services,status=500," + c.fault}),
                         {kPlugin, "export", "swarm.services.discovery"}),
              c.want);
  }
}

TEST(EngineFaultsTest, RefusalForAnotherReasonAsksNoVersion) {
  test_support::TempDir dir("engine-faults-refusal");
  ASSERT_TRUE(dir.ok());
  const std::string log = dir.Path("requests.log");
  std::vector<std::string> engine =
      sampleWith({R"(path=/v1.41/services,status=400,body={"message":"Invalid filter 'x'"})"});
  engine.insert(engine.end(), {"--log", log});
  EXPECT_EQ(exportLine(engine, {kPlugin, "export", "swarm.services.discovery"}),
            "swarm.services.discovery error: Failed to execute handler: Invalid filter 'x'.");
  EXPECT_EQ(lines(test_support::ReadFile(log)), std::vector<std::string>{"1 GET /v1.41/services"});
}

// The Engine's 30-second limit is the plugin's own; an Engine that takes a few
// seconds (a busy manager) still gets its answer through.
TEST(EngineFaultsTest, SlowEngineIsWaitedForWithinTheLimit) {
  const auto start = Clock::now();
  EXPECT_EQ(
      exportLine(sampleWith({"path=/v1.41/services,delay=4000"}),
                 {"-t", "60000", kPlugin, "export", "swarm.service.replicas_desired", "agent"}),
      "swarm.service.replicas_desired agent = 1");
  std::printf("export through an Engine answering after 4 s: %.1f s\n",
              std::chrono::duration<double>(Clock::now() - start).count());
}

// A memory cgroup of its own below this process's, for a plugin that must
// live within a memory limit; removed again at the end. Made under cgroup v1
// (the memory hierarchy) or v2, whichever the machine has.
class MemoryCgroup {
 public:
  MemoryCgroup(const std::string& name, long long limit) {
    const std::optional<std::string> self = test_support::TryReadFile("/proc/self/cgroup");
    if (!self) {
      why_ = "no /proc/self/cgroup";
      return;
    }
    std::string base;
    for (const std::string& line : lines(*self)) {
      const size_t a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
      if (controllers == "memory" || controllers.find("memory,") != std::string::npos ||
          controllers.find(",memory") != std::string::npos) {
        base = "/sys/fs/cgroup/memory" + path;
        v2_ = false;
        break;
      }
      if (controllers.empty() && std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) {
        base = "/sys/fs/cgroup" + path;
        v2_ = true;
      }
    }
    if (base.empty()) {
      why_ = "no memory cgroup hierarchy";
      return;
    }
    dir_ = base + "/" + name;
    std::error_code ec;
    if (!std::filesystem::create_directory(dir_, ec)) {
      why_ = "cannot make " + dir_ + ": " + (ec ? ec.message() : "it exists");
      dir_.clear();
      return;
    }
    const std::string bytes = std::to_string(limit);
    // Swap counts as memory, so the limit cannot be dodged by swapping.
    const bool ok =
        v2_ ? test_support::WriteFile(dir_ + "/memory.max", bytes) &&
                  (!std::filesystem::exists(dir_ + "/memory.swap.max") ||
                   test_support::WriteFile(dir_ + "/memory.swap.max", "0"))
            : test_support::WriteFile(dir_ + "/memory.limit_in_bytes", bytes) &&
                  (!std::filesystem::exists(dir_ + "/memory.memsw.limit_in_bytes") ||
                   test_support::WriteFile(dir_ + "/memory.memsw.limit_in_bytes", bytes));
    if (!ok) why_ = "cannot set the memory limit of " + dir_;
  }
  ~MemoryCgroup() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // Where a process writes its pid to join.
  std::string procs() const { return dir_ + "/cgroup.procs"; }
  // The most memory its processes held at once, in MiB; -1 when unknown.
  long long peakMiB() const {
    const auto text =
        test_support::TryReadFile(dir_ + (v2_ ? "/memory.peak" : "/memory.max_usage_in_bytes"));
    return text ? std::stoll(*text) >> 20 : -1;
  }

 private:
  std::string dir_;
  std::string why_;
  bool v2_ = false;
};

// Far below what an endless answer takes within the 30-second limit, well
// above what the plugin needs for an answer at the size limit: about 260 MiB,
// and up to about 1.6 GiB under ThreadSanitizer, whose shadow memory follows
// every byte the body takes.
constexpr long long kMemoryLimit = test_support::kThreadSanitizer ? 4LL << 30 : 1LL << 30;

// The plugin with the Engine's answer endless: that export fails with the
// limit named, the plugin lives on within a memory limit far below what the
// endless answer would take, and the next export has its value.
TEST(EngineFaultsTest, EndlessAnswerFailsAtTheLimitAndThePluginLivesOn) {
  test_support::TempDir dir("engine-faults-endless");
  ASSERT_TRUE(dir.ok());
  MemoryCgroup cgroup("engine-faults-" + std::to_string(::getpid()), kMemoryLimit);
  if (!cgroup.ok()) GTEST_SKIP() << "no memory cgroup can be made here: " << cgroup.why();
  const std::string confined = dir.Path("confined");
  ASSERT_TRUE(test_support::WriteFile(confined, "#!/bin/sh\necho $$ > " + cgroup.procs() +
                                                    " || exit 125\nexec " + kPlugin + " \"$@\"\n"));
  ASSERT_EQ(::chmod(confined.c_str(), 0755), 0);
  std::vector<std::string> command = {kDriver, "--print-values", "-t",     "60000", confined,
                                      "--",    "register 6.4.0", "wait 1", "start"};
  for (const char* e : {"swarm.services.discovery", "swarm.service.replicas_desired agent"}) {
    command.insert(command.end(), {std::string("export ") + e, "wait 1"});
  }
  command.insert(command.end(), {"terminate", "expectexit"});
  const private_run::Result r =
      private_run::Run(std::chrono::seconds(90),
                       sampleWith({"path=/v1.41/services,action=endless-body,times=1"}), command);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out),
            (std::vector<std::string>{
                "swarm.services.discovery error: Failed to execute handler: cannot fetch data: GET "
                "http://localhost/v1.41/services via unix socket /var/run/docker.sock: Engine "
                "answer exceeds the limit of 268435456 bytes.",
                "swarm.service.replicas_desired agent = 1"}))
      << r.err;
  std::printf("plugin's peak memory through an endless Engine answer: %lld MiB\n",
              cgroup.peakMiB());
}

// The Engine announces half of its answer, sends that half and the rest
// 300 ms later on the same connection; the export after it, sent at once,
// must not read that rest as its own answer.
TEST(EngineFaultsTest, LateBytesBeyondAnAnswerDoNotPoisonTheNextExport) {
  std::vector<std::string> command = {kDriver,          "--print-values", kPlugin, "--",
                                      "register 6.4.0", "wait 1",         "start"};
  for (int i = 0; i < 3; ++i) {
    command.insert(command.end(), {"export swarm.service.replicas_desired agent", "wait 1"});
  }
  command.insert(command.end(), {"terminate", "expectexit"});
  const private_run::Result r = private_run::Run(
      std::chrono::seconds(60),
      sampleWith({"path=/v1.41/services,action=short-length,gap=300,times=1"}), command);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), 3u) << r.out;
  // The first answer is cut short by its own length.
  EXPECT_EQ(got[0].rfind("swarm.service.replicas_desired agent error: Failed to execute handler: "
                         "cannot unmarshal JSON: ",
                         0),
            0u)
      << got[0];
  EXPECT_EQ(got[1], "swarm.service.replicas_desired agent = 1");
  EXPECT_EQ(got[2], "swarm.service.replicas_desired agent = 1");
}

// OpenSSL configurations that load a module, each with what it needs in the
// environment. No Engine request uses TLS, and the plugin runs as root: no
// library it loads may obey them, so the module (the marker module) must
// never be loaded, and every key must still answer.
TEST(EngineFaultsTest, OpensslConfigurationRunsNoModule) {
  test_support::TempDir dir("engine-faults-openssl");
  ASSERT_TRUE(dir.ok());
  const std::string module = MARKER_MODULE;
  const std::string moduleDir = std::filesystem::path(module).parent_path();
  const std::string moduleName = std::filesystem::path(module).filename();
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> env;  // beyond OPENSSL_CONF
  } cases[] = {
      {"a provider by path",
       "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nmark = mark\n"
       "[mark]\nmodule = " +
           module + "\nactivate = 1\n",
       {}},
      {"a provider by name in OPENSSL_MODULES",
       "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nmark = mark\n"
       "[mark]\nmodule = " +
           moduleName + "\nactivate = 1\n",
       {"OPENSSL_MODULES=" + moduleDir}},
      {"an engine",
       "openssl_conf = init\n[init]\nengines = engines\n[engines]\nmark = mark\n"
       "[mark]\ndynamic_path = " +
           module + "\ninit = 1\n",
       {}},
  };
  const std::vector<std::pair<std::string, std::string>> exports = {
      {"swarm.services.discovery", "["},
      {"swarm.stacks.discovery", "["},
      {"swarm.service.replicas_desired agent", "1"},
      {"swarm.service.replicas_running eizhxl3j2i73dn2uuth9cx24l", "2"},
      {"swarm.service.restarts shop_worker", "4"},
      {"swarm.service.tasks ghost", "5"},
      {"swarm.service.last_restart shop_shop_worker", "1797586068"},
      {"swarm.stack.health shop",
       R"({"health_percentage":100,"healthy_services":2,"total_services":2,"unhealthy_services":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = dir.Path("openssl.cnf"), marker = dir.Path("loaded");
    ASSERT_TRUE(test_support::WriteFile(config, c.config));
    std::filesystem::remove(marker);
    std::vector<std::string> command = {kDriver, "--print-values", "--env=OPENSSL_CONF=" + config,
                                        "--env=ORV_MARKER_FILE=" + marker};
    for (const std::string& e : c.env) command.push_back("--env=" + e);
    command.insert(command.end(), {kPlugin, "--", "register 6.4.0", "wait 1", "start"});
    for (const auto& [request, value] : exports) {
      command.insert(command.end(), {"export " + request, "wait 1"});
    }
    command.insert(command.end(), {"terminate", "expectexit"});
    const private_run::Result r =
        private_run::Run(std::chrono::seconds(90), sampleWith({}), command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the module was loaded";
    const std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), exports.size()) << r.out;
    for (size_t i = 0; i < exports.size(); ++i) {
      const std::string want = exports[i].first + " = " + exports[i].second;
      EXPECT_EQ(got[i].substr(0, want.size()), want);
    }
  }
}

// A sanitizer's shadow memory mirrors what the plugin touches, and the
// address sanitizer also keeps freed blocks resident for a while (its
// quarantine, 256 MiB), so under either the resident peak says nothing of
// the plugin's own buffers: an address-sanitized run of six endless answers
// peaked at 576.4 MiB where the plain build's peak is 294 to 378 MiB.
constexpr bool kShadowMemory = test_support::kThreadSanitizer || test_support::kAddressSanitizer;

// /proc/PID/status's field (VmRSS, VmHWM) in KiB; -1 when unknown.
long long statusKiB(pid_t pid, const std::string& field) {
  const std::optional<std::string> text =
      test_support::TryReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return -1;
  const size_t at = text->find("\n" + field + ":");
  return at == std::string::npos ? -1 : std::atoll(text->c_str() + at + field.size() + 2);
}

// The shipped plugin in one session with the fake engine serving the sample
// with the faults given, its pid known, registered and started; exports are
// sent as frames and their answers collected by id.
class Session {
 public:
  Session(const std::string& name, const std::vector<std::string>& faults)
      : dir_(name), listener_(dir_.Path("agent.sock")) {
    std::vector<std::string> args = {"--engine", kEngine, "--engine-arg", "--state",
                                     "--engine-arg", kSample, "--engine-arg", "--log",
                                     "--engine-arg", dir_.Path("requests.log")};
    for (const std::string& f : faults) {
      args.insert(args.end(), {"--engine-arg", "--fault", "--engine-arg", f});
    }
    args.insert(args.end(), {"--", "sh", "-c", R"(echo "$$"; exec "$0" "$1")", kPlugin,
                             dir_.Path("agent.sock")});
    runner_ = std::make_unique<test_support::Process>(kRunner, args);
  }
  ~Session() {
    if (agent_) agent_->Send(R"({"id":3,"type":5})");
    if (runner_ && runner_->started()) runner_->Wait(milliseconds(20000));
  }

  // Starts it; the reason when that fails.
  std::string Start() {
    if (!dir_.ok() || !listener_.ok()) return "no test directory or listener";
    if (!runner_->started()) return runner_->startError();
    if (!runner_->WaitForStdout(
            [](const std::string& out) { return out.find('\n') != std::string::npos; },
            milliseconds(20000))) {
      return "no pid: " + runner_->Stderr();
    }
    pid_ = std::stoi(runner_->Stdout());
    const int fd = listener_.Accept(milliseconds(20000));
    if (fd < 0) return "no connection: " + runner_->Stderr();
    agent_ = std::make_unique<agenttest::Conn>(fd);
    agent_->Send(R"({"id":1,"type":2,"version":"6.4.0"})");
    agent_->Send(R"({"id":2,"type":4})");
    while (true) {
      auto f = agent_->Receive(milliseconds(20000));
      if (!f) return "not registered: " + runner_->Stderr();
      if (f->body.find(R"("type":3)") != std::string::npos) return "";
    }
  }

  pid_t pid() const { return pid_; }
  std::string log() const { return test_support::ReadFile(dir_.Path("requests.log")); }

  // Sends an export of key with its parameters (a JSON array's inside).
  uint32_t Export(const std::string& key, const std::string& params = "") {
    const uint32_t id = next_++;
    agent_->Send(R"({"id":)" + std::to_string(id) + R"(,"type":6,"key":")" + key +
                 R"(","parameters":[)" + params + R"(],"timeout":30})");
    return id;
  }

  // The Export Response bodies of the exports sent so far, by id; waits
  // until every one is answered or the deadline passes.
  std::map<uint32_t, std::string> Answers(milliseconds deadline = milliseconds(90000)) {
    const auto until = Clock::now() + deadline;
    while (answers_.size() < next_ - kFirst && Clock::now() < until) {
      auto f = agent_->Receive(std::chrono::duration_cast<milliseconds>(until - Clock::now()));
      if (!f) break;
      if (f->body.find(R"("type":7)") == std::string::npos) continue;
      const size_t at = f->body.find(R"("id":)");
      answers_[static_cast<uint32_t>(std::atoi(f->body.c_str() + at + 5))] = f->body;
    }
    return answers_;
  }

 private:
  static constexpr uint32_t kFirst = 10;
  test_support::TempDir dir_;
  agenttest::Listener listener_;
  std::unique_ptr<test_support::Process> runner_;
  std::unique_ptr<agenttest::Conn> agent_;
  pid_t pid_ = -1;
  uint32_t next_ = kFirst;
  std::map<uint32_t, std::string> answers_;
};

const std::string kEndlessError =
    R"("error":"Failed to execute handler: cannot fetch data: GET http://localhost/v1.41/services )"
    R"(via unix socket /var/run/docker.sock: Engine answer exceeds the limit of 268435456 bytes."})";

// A failed large answer leaves no memory behind: the plugin's resident
// memory after an endless answer is back where it was, and its peak stays
// near one and a half times the answer limit, not twice.
TEST(EngineFaultsTest, FailedLargeAnswerGivesItsMemoryBack) {
  Session s("engine-faults-rss", {"path=/v1.41/services,action=endless-body,times=1,delay=1000"});
  ASSERT_EQ(s.Start(), "");
  // The Engine answers the second services request as usual: the first
  // export's memory is the base.
  const uint32_t endless = s.Export("swarm.services.discovery");
  auto answers = s.Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[endless].find(kEndlessError), std::string::npos) << answers[endless];
  const long long peak = statusKiB(s.pid(), "VmHWM"), after = statusKiB(s.pid(), "VmRSS");
  s.Export("swarm.services.discovery");
  answers = s.Answers();
  ASSERT_EQ(answers.size(), 2u);
  const long long normal = statusKiB(s.pid(), "VmRSS");
  std::printf("resident memory: peak %lld MiB through an endless answer, %lld MiB after it, "
              "%lld MiB after a normal export\n",
              peak >> 10, after >> 10, normal >> 10);
  // The limit is 256 MiB: one answer growing to it holds 128 + 256 MiB at
  // most, besides what the process holds anyway.
  if (!kShadowMemory) {
    EXPECT_LE(peak, (384 + 64) << 10);
  }
  EXPECT_LE(after, normal + (8 << 10));
}

// Endless answers at once are held to one budget of 512 MiB together: each
// export fails, with the limit of one answer or of all, and the peak stays
// near the budget, not the limit of one answer times their number.
TEST(EngineFaultsTest, EndlessAnswersAtOnceShareOneBudget) {
  constexpr int kAtOnce = 6;
  Session s("engine-faults-budget", {"path=/v1.41/services,action=endless-body,delay=500"});
  ASSERT_EQ(s.Start(), "");
  for (int i = 0; i < kAtOnce; ++i) s.Export("swarm.services.discovery");
  const auto answers = s.Answers();
  ASSERT_EQ(answers.size(), static_cast<size_t>(kAtOnce));
  const std::string budget =
      R"(via unix socket /var/run/docker.sock: Engine answers in flight exceed their limit of )"
      R"(536870912 bytes together."})";
  int overBudget = 0;
  for (const auto& [id, body] : answers) {
    const bool one = body.find(kEndlessError) != std::string::npos;
    const bool all = body.find(budget) != std::string::npos;
    EXPECT_TRUE(one || all) << body;
    overBudget += all;
  }
  const long long peak = statusKiB(s.pid(), "VmHWM");
  std::printf("%d endless answers at once: %d over the budget; peak resident memory %lld MiB\n",
              kAtOnce, overBudget, peak >> 10);
  EXPECT_GE(overBudget, 1);
  if (!kShadowMemory) {
    EXPECT_LE(peak, (512 + 64) << 10);
  }
}

// An Engine that closes every kept connection it is asked on, without an
// answer: libcurl resends such a request on its own, on the next kept
// connection, which the Engine closes in turn. An export sends its request
// twice at most, and says why it failed.
TEST(EngineFaultsTest, EngineClosingKeptConnectionsIsAskedTwiceAtMost) {
  // Eight exports held at once leave eight connections kept.
  Session s("engine-faults-resend", {"path=/v1.41/services,delay=1000,times=8",
                                      "path=/v1.41/tasks,action=close"});
  ASSERT_EQ(s.Start(), "");
  for (int i = 0; i < 8; ++i) s.Export("swarm.services.discovery");
  ASSERT_EQ(s.Answers().size(), 8u);
  const uint32_t id = s.Export("swarm.service.replicas_running", R"("agent")");
  auto answers = s.Answers();
  ASSERT_EQ(answers.size(), 9u);
  EXPECT_NE(answers[id].find(R"(:7,"error":"Failed to execute handler: cannot fetch data: GET )"
                             R"(http://localhost/v1.41/tasks?filters=%7B%22desired-state%22%3A)"
                             R"(%5B%22running%22%5D%2C%22service%22%3A%5B%221bxp2ne0u0tlosipr8p6v)"
                             R"(latd%22%5D%7D via unix socket /var/run/docker.sock: read: )"
                             R"(connection closed without an answer."})"),
            std::string::npos)
      << answers[id];
  size_t tasks = 0;
  for (const std::string& line : lines(s.log())) {
    tasks += line.find(" GET /v1.41/tasks") != std::string::npos;
  }
  EXPECT_EQ(tasks, 2u) << s.log();
}

// More exports at once than connections kept: as each ends, libcurl closes
// its connection for want of room in its cache. That close is no sign of
// bytes beyond the answer, and no export asks the Engine a second time.
TEST(EngineFaultsTest, ExportsBeyondTheKeptConnectionsAskTheEngineOnce) {
  Session s("engine-faults-ask-once", {"path=/v1.41/services,delay=1000"});
  ASSERT_EQ(s.Start(), "");
  constexpr size_t kAtOnce = 20;  // more than the 8 connections kept
  for (size_t round = 1; round <= 2; ++round) {  // the second round reuses connections
    for (size_t i = 0; i < kAtOnce; ++i) s.Export("swarm.services.discovery");
    ASSERT_EQ(s.Answers().size(), kAtOnce * round);
  }
  for (const auto& [id, answer] : s.Answers()) {
    EXPECT_EQ(answer.find("error"), std::string::npos) << id << ": " << answer;
  }
  size_t services = 0;
  for (const std::string& line : lines(s.log())) {
    services += line.find(" GET /v1.41/services") != std::string::npos;
  }
  EXPECT_EQ(services, 2 * kAtOnce) << s.log();
}

// One deadline for the whole export, 30 s from its start: the Engine's
// requests share it, each starting with what is left, and the export fails
// with the timeout text naming the request it was on. A two-request key whose
// requests take 25 s each, and a stack of two services whose every request
// takes 20 s (a manager with no leader), are answered by about 30 s, not 50
// or 60.
TEST(EngineFaultsTest, AnExportsRequestsShareOneDeadline) {
  struct Case {
    std::vector<std::string> faults;
    std::vector<std::string> key;
    std::string want;
  } cases[] = {
      {{"path=/v1.41/services,delay=25000", "path=/v1.41/tasks,delay=25000"},
       {"swarm.services.stats"},
       "swarm.services.stats error: Failed to execute handler: cannot fetch data: GET "
       "http://localhost/v1.41/tasks via unix socket /var/run/docker.sock: timed out after "
       "30000 ms."},
      {{"path=/v1.41/nodes,delay=25000", "path=/v1.41/info,delay=25000"},
       {"swarm.managers.health"},
       "swarm.managers.health error: Failed to execute handler: cannot fetch data: GET "
       "http://localhost/v1.41/info via unix socket /var/run/docker.sock: timed out after "
       "30000 ms."},
      {{"delay=20000"},
       {"swarm.stack.health", "shop"},
       "swarm.stack.health shop error: Failed to execute handler: cannot fetch data: GET "
       "http://localhost/v1.41/tasks?filters="},
  };
  std::vector<std::future<std::pair<std::string, double>>> runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c] {
      std::vector<std::string> driver = {"-t", "120000", kPlugin, "export"};
      driver.insert(driver.end(), c.key.begin(), c.key.end());
      const auto start = Clock::now();
      std::string line = exportLine(sampleWith(c.faults), driver);
      return std::make_pair(line, std::chrono::duration<double>(Clock::now() - start).count());
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto [line, seconds] = runs[i].get();
    SCOPED_TRACE(cases[i].key[0]);
    EXPECT_EQ(line.substr(0, cases[i].want.size()), cases[i].want);
    EXPECT_THAT(line, ::testing::EndsWith("timed out after 30000 ms."));
    std::printf("%s answered after %.1f s\n", cases[i].key[0].c_str(), seconds);
    // 30 s and a margin generous for a loaded machine; the requests' own
    // limits would take 50 s and 60 s.
    EXPECT_LT(seconds, 45.0);
  }
}

// The Engine's late rest of an earlier answer turns up 20 s into an export's
// request on a kept connection; the request is asked once more on a new
// connection, where the Engine hangs. The second try has only what is left
// of the export's 30 s, not a whole limit of its own.
TEST(EngineFaultsTest, RetryAfterAPoisonedConnectionKeepsTheExportsDeadline) {
  Session s("engine-faults-retry-deadline",
            {"path=/v1.41/services,action=short-length,gap=20000,times=1",
             "path=/v1.41/services,action=hang"});
  ASSERT_EQ(s.Start(), "");
  // Cut short by its own length; its connection is kept, the rest to come.
  const uint32_t first = s.Export("swarm.services.discovery");
  ASSERT_EQ(s.Answers().size(), 1u);
  const auto start = Clock::now();
  const uint32_t second = s.Export("swarm.services.discovery");
  auto answers = s.Answers();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_NE(answers[first].find("cannot unmarshal JSON"), std::string::npos) << answers[first];
  EXPECT_NE(answers[second].find(
                R"("error":"Failed to execute handler: cannot fetch data: GET )"
                R"(http://localhost/v1.41/services via unix socket /var/run/docker.sock: )"
                R"(timed out after 30000 ms."})"),
            std::string::npos)
      << answers[second];
  std::printf("poisoned after 20 s, the retry hanging: answered after %.1f s\n", seconds);
  // 30 s and a margin generous for a loaded machine; a retry with a whole
  // limit of its own would take 50 s.
  EXPECT_LT(seconds, 45.0);
  size_t services = 0;
  for (const std::string& line : lines(s.log())) {
    services += line.find(" GET /v1.41/services") != std::string::npos;
  }
  EXPECT_EQ(services, 3u) << "the first export's request, the second's and its one retry\n"
                          << s.log();
}

// Over a kept connection the Engine sends a whole answer that belongs to no
// request (an empty list) in the same write as the real answer. The client
// must not take the first for the second, however the two fall into
// libcurl's reads: a stale answer within its first read, and one longer than
// that.
TEST(EngineFaultsTest, StaleAnswerBeforeTheRealOneIsNotTaken) {
  for (const int size : {0, 40000, 200000}) {
    SCOPED_TRACE("stale answer padded to " + std::to_string(size) + " bytes");
    Session s("engine-faults-stale",
              {"path=/v1.41/services,action=stale-first,times=1,size=" + std::to_string(size) +
               ",body=[]"});
    ASSERT_EQ(s.Start(), "");
    // Asks only for the nodes: the connection it leaves is kept.
    const uint32_t nodes = s.Export("swarm.nodes.discovery");
    ASSERT_EQ(s.Answers().size(), 1u);
    const uint32_t services = s.Export("swarm.services.discovery");
    auto answers = s.Answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[nodes].find(R"(\"{#NODE.HOSTNAME}\":\"vm\")"), std::string::npos)
        << answers[nodes];
    EXPECT_NE(answers[services].find(R"(\"{#SERVICE.NAME}\":\"shop_web\")"), std::string::npos)
        << answers[services];
  }
}

// Descriptors the plugin holds: /proc/PID/fd.
int openDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Lines in the fake engine's request log.
size_t loggedRequests(const std::string& log) {
  const std::optional<std::string> text = test_support::TryReadFile(log);
  return text ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

// Bursts of exports wider than the client's pool of idle connections: each
// export in flight holds one descriptor, the connections that do not fit the
// pool are closed, and the plugin's descriptors after each burst stay where
// the first burst left them.
TEST(EngineFaultsTest, BurstsWiderThanThePoolLeaveNoDescriptorsBehind) {
  constexpr int kBursts = 5, kWidth = 32;
  test_support::TempDir dir("engine-faults-fds");
  ASSERT_TRUE(dir.ok());
  const std::string log = dir.Path("requests.log");
  agenttest::Listener listener(dir.Path("agent.sock"));
  ASSERT_TRUE(listener.ok());
  // The Engine holds every services request long enough for the whole burst
  // to be in flight at once.
  test_support::Process runner(kRunner, {"--engine",     kEngine,
                                         "--engine-arg", "--state",
                                         "--engine-arg", kSample,
                                         "--engine-arg", "--fault",
                                         "--engine-arg", "path=/v1.41/services,delay=1500",
                                         "--engine-arg", "--log",
                                         "--engine-arg", log,
                                         "--",           "sh",
                                         "-c",           R"(echo "$$"; exec "$0" "$1")",
                                         kPlugin,        dir.Path("agent.sock")});
  ASSERT_TRUE(runner.started()) << runner.startError();
  ASSERT_TRUE(runner.WaitForStdout(
      [](const std::string& out) { return out.find('\n') != std::string::npos; },
      milliseconds(20000)))
      << runner.Stderr();
  const pid_t pid = std::stoi(runner.Stdout());
  const int fd = listener.Accept(milliseconds(20000));
  ASSERT_GE(fd, 0) << runner.Stderr();
  agenttest::Conn agent(fd);
  ASSERT_TRUE(agent.Send(R"({"id":1,"type":2,"version":"6.4.0"})"));
  ASSERT_TRUE(agent.Send(R"({"id":2,"type":4})"));
  // Register and start are answered (start with nothing); their traces too.
  const auto exportResponse = [](const agenttest::Frame& f) {
    return f.body.find(R"("type":7)") != std::string::npos;
  };
  const auto registered = [](const agenttest::Frame& f) {
    return f.body.find(R"("type":3)") != std::string::npos;
  };
  for (bool done = false; !done;) {
    auto f = agent.Receive(milliseconds(20000));
    ASSERT_TRUE(f) << runner.Stderr();
    done = registered(*f);
  }
  const int before = openDescriptors(pid);
  ASSERT_GT(before, 0);

  std::vector<int> held, after;
  uint32_t id = 10;
  for (int burst = 0; burst < kBursts; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    const size_t asked = loggedRequests(log);
    for (int i = 0; i < kWidth; ++i) {
      ASSERT_TRUE(agent.Send(R"({"id":)" + std::to_string(id++) +
                             R"(,"type":6,"key":"swarm.services.discovery","timeout":30})"));
    }
    const auto deadline = Clock::now() + milliseconds(20000);
    while (loggedRequests(log) < asked + kWidth && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(loggedRequests(log), asked + kWidth) << "the burst did not reach the Engine";
    held.push_back(openDescriptors(pid));
    int answered = 0;
    while (answered < kWidth) {
      auto f = agent.Receive(milliseconds(30000));
      ASSERT_TRUE(f) << "after " << answered << " answers\n" << runner.Stderr();
      if (exportResponse(*f)) {
        ++answered;
        EXPECT_EQ(f->body.find(R"("error")"), std::string::npos) << f->body;
      }
    }
    // The last answer is written after its export's handle went back.
    after.push_back(openDescriptors(pid));
  }
  std::string figures = "descriptors: " + std::to_string(before) + " idle before;";
  for (int b = 0; b < kBursts; ++b) {
    figures += " " + std::to_string(held[b]) + " with " + std::to_string(kWidth) + " in flight, " +
               std::to_string(after[b]) + " after;";
  }
  std::printf("%s\n", figures.c_str());
  // Each export in flight holds its Engine connection and nothing else, and
  // at most 8 connections are kept for reuse.
  constexpr int kKept = 8;
  for (int h : held) EXPECT_LE(h - before, kWidth) << figures;
  for (int a : after) EXPECT_LE(a - before, kKept) << figures;
  for (int b = 1; b < kBursts; ++b) EXPECT_EQ(after[b], after[0]) << figures;
  agent.Send(R"({"id":3,"type":5})");
  const auto exit = runner.Wait(milliseconds(20000));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status(), 0) << runner.Stderr();
}

// What each of the plugin's descriptors is: "0 -> /dev/null" and so on.
std::vector<std::string> descriptors(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string() + " -> " +
                  std::filesystem::read_symlink(it->path(), ec).string());
  }
  return out;
}

std::string describe(const std::vector<std::string>& fds) {
  std::string out;
  for (const std::string& fd : fds) out += fd + "\n";
  return out;
}

size_t sockets(const std::vector<std::string>& fds) {
  return static_cast<size_t>(std::count_if(fds.begin(), fds.end(), [](const std::string& fd) {
    return fd.find(" -> socket:") != std::string::npos;
  }));
}

// Asked one export at a time, the plugin holds what it held once registered
// (its standard streams, the agent's connection, what the runner left open)
// and from its first Engine request on the one Engine connection it keeps
// for the next: at most one descriptor more, and two sockets, after every
// export, whatever the export asked, and the same count after each. The
// count at registration is only a bound: a loaded machine once showed one
// descriptor there that was gone by the first export.
TEST(EngineFaultsTest, OneExportAtATimeHoldsAFixedNumberOfDescriptors) {
  Session s("engine-faults-fixed-fds", {});
  ASSERT_EQ(s.Start(), "");
  const std::vector<std::string> registered = descriptors(s.pid());
  EXPECT_EQ(sockets(registered), 1u) << describe(registered);
  const std::pair<const char*, const char*> exports[] = {
      {"swarm.services.discovery", ""},
      {"swarm.service.replicas_running", R"("agent")"},
      {"swarm.stack.health", R"("shop")"},
      {"swarm.service.replicas_desired", R"("nosuch")"},
      {"swarm.services.discovery", ""},
  };
  size_t asked = 0;
  std::vector<std::string> first;
  for (const auto& [key, params] : exports) {
    SCOPED_TRACE(key);
    s.Export(key, params);
    ASSERT_EQ(s.Answers().size(), ++asked);
    const std::vector<std::string> held = descriptors(s.pid());
    if (first.empty()) first = held;
    EXPECT_LE(held.size(), registered.size() + 1)
        << describe(held) << "registered:\n" << describe(registered);
    EXPECT_EQ(held.size(), first.size()) << describe(held) << "after the first:\n"
                                         << describe(first);
    EXPECT_EQ(sockets(held), 2u) << describe(held);
  }
}

}  // namespace
