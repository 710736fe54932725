// A burst of 1,000 concurrent exports on the shipped docker-swarm-plugin,
// against the fake engine with delays and connections closed in the middle of
// a body. Every export must be answered exactly once, under its own id, with
// the answer the same export gets when it runs alone: concurrency may change
// the order of the answers, never their content.
//
// The plugin runs one thread per export, so this is also the load under which
// the ThreadSanitizer build looks for data races: a report on the plugin's
// standard error, or from the fake engine, fails the test.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/collector/testing/private_run.h"

namespace {

// Every services request waits, so that the exports overlap; the tasks of
// some services come late, cut short (with a length or chunked) or as an
// error status.
const std::vector<std::string> kFaults = {
    "path=/v1.41/services,delay=100",
    "path=/v1.41/tasks,service=shop_web,delay=300",
    "path=/v1.41/tasks,service=loner,action=close-mid-body",
    "path=/v1.41/tasks,service=db_redis,action=close-mid-body,encoding=chunked,delay=100",
    R"(path=/v1.41/tasks,service=flaky,delay=200,status=500,body={"message":"boom"})",
};

// The exports of the burst, in turn: values, errors, and the two largest
// answers (the service list and a stack's health over two services).
const std::vector<std::string> kExports = {
    "swarm.services.discovery",
    "swarm.service.replicas_running shop_web",
    "swarm.service.replicas_running loner",
    "swarm.service.restarts shop_worker",
    "swarm.service.tasks db_redis",
    "swarm.service.last_restart flaky",
    "swarm.stack.health shop",
    "swarm.service.replicas_desired agent",
};

constexpr int kBurst = 1000;
// The driver numbers every request from 1: register, start, then the exports.
constexpr uint32_t kFirstExportId = 3;

using Session = private_run::Result;

// The driver with script (on its standard input) inside the private mount
// namespace, the fake engine serving the sample swarm with kFaults.
Session drive(const std::string& script) {
  std::vector<std::string> engine = {"--state", private_run::kSample};
  for (const std::string& f : kFaults) engine.insert(engine.end(), {"--fault", f});
  return private_run::Run(std::chrono::seconds(170), engine,
                          {private_run::kDriver, "-t", "60000", private_run::kPlugin}, script);
}

std::string script(const std::vector<std::string>& exports, bool waitEach) {
  std::string s = "register 6.4.0\nwait 1\nstart\n";
  for (const std::string& e : exports) {
    s += "export " + e + "\n";
    if (waitEach) s += "wait 1\n";
  }
  if (!waitEach) s += "wait " + std::to_string(exports.size()) + "\n";
  return s + "terminate\nexpectexit\n";
}

// The Export Responses of a session: id to what follows "type":7, (the value
// or the error), each id as many times as it came.
std::multimap<uint32_t, std::string> answers(const Session& s) {
  static const std::regex kResponse(R"(^\{"id":([0-9]+),"type":7,(.*)\}$)");
  std::multimap<uint32_t, std::string> got;
  std::istringstream in(s.out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kResponse)) got.emplace(std::stoul(m[1]), m[2]);
  }
  return got;
}

// The plugin's end as the driver reports it, and no sanitizer report from
// either side.
void expectCleanEnd(const Session& s) {
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_NE(s.out.find("\n# exit code 0\n# stdout \"\"\n# stderr \"\"\n"), std::string::npos)
      << s.out.substr(s.out.size() > 2000 ? s.out.size() - 2000 : 0);
  EXPECT_EQ(s.err.find("Sanitizer"), std::string::npos) << s.err;
}

// A thousand exports hold a few thousand descriptors at once (each one's
// Engine connection and the fake engine's end of it). Lift the soft limit
// towards the hard one so that this test is about concurrency; running out
// of descriptors is a fault of its own.
bool enoughDescriptors() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  const rlim_t want = 16384;
  if (lim.rlim_cur >= want) return true;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max > want ? want : lim.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= 8192;
}

TEST(BurstTest, EveryExportAnsweredOnceWithItsOwnAnswer) {
  if (!enoughDescriptors()) GTEST_SKIP() << "the descriptor limit is below 8192";

  // Each export alone, one after the other: the answers the burst must give.
  const Session alone = drive(script(kExports, true));
  expectCleanEnd(alone);
  const auto reference = answers(alone);
  ASSERT_EQ(reference.size(), kExports.size()) << alone.out;
  std::vector<std::string> want;
  for (uint32_t id = kFirstExportId; id < kFirstExportId + kExports.size(); ++id) {
    ASSERT_EQ(reference.count(id), 1u) << "id " << id << "\n" << alone.out;
    want.push_back(reference.find(id)->second);
  }
  // The answers alone mix values and errors as the faults intend; an Engine
  // that is missing altogether (every answer an error) must not pass.
  const auto values = std::count_if(want.begin(), want.end(), [](const std::string& a) {
    return a.rfind(R"("value":)", 0) == 0;
  });
  EXPECT_GE(values, 4) << alone.out;
  EXPECT_GE(static_cast<long>(want.size()) - values, 2) << alone.out;

  std::vector<std::string> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(kExports[i % kExports.size()]);
  const Session all = drive(script(burst, false));
  expectCleanEnd(all);
  const auto got = answers(all);
  EXPECT_EQ(got.size(), burst.size());
  for (uint32_t i = 0; i < burst.size(); ++i) {
    const uint32_t id = kFirstExportId + i;
    const auto [first, last] = got.equal_range(id);
    const auto times = std::distance(first, last);
    EXPECT_EQ(times, 1) << "id " << id << " (" << burst[i] << ") answered " << times << " times";
    for (auto it = first; it != last; ++it) {
      EXPECT_EQ(it->second, want[i % want.size()]) << "id " << id << " (" << burst[i] << ")";
    }
  }
  // No answer under an id that was never asked.
  EXPECT_TRUE(got.empty() || (got.begin()->first >= kFirstExportId &&
                              got.rbegin()->first < kFirstExportId + burst.size()));
}

}  // namespace
