// swarm.services.stats against the single keys on generated swarms of 100,
// 1,000 and 10,000 services (bench/gen_swarm.py): every figure of every
// service must equal what its single key gives for the same Engine state.
//
// The stats are fetched from a fake Engine through the real client. The
// single keys of the 100-service swarm ask that same Engine, so they also go
// through its filters and the lookup in the whole service list. For the larger
// swarms the five single keys of each of the 10,000 services would fetch the
// whole service list 50,000 times; there each service's single keys are asked
// of a canned Engine holding that service and the task lists its filters give.
// Under the sanitizers the 10,000-service swarm alone would take most of a
// minute, so it runs in the plain build only; 100 and 1,000 run everywhere.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sdk/json/decode.h"
#include "sdk/plugin/registry.h"
#include "src/client/client.h"
#include "src/plugin/plugin.h"
#include "src/plugin/testing/canned_querier.h"
#include "src/plugin/testing/registered_plugin.h"
#include "src/plugin/testing/service_stats.h"
#include "tests/support/sanitizers.h"
#include "tests/support/support.h"
#include "tools/fake_engine/fake_engine.h"
#include "tools/fake_engine/state.h"

namespace swarm::plugin {
namespace {

using canned::CannedAnswer;

constexpr int kLargest =
    test_support::kAddressSanitizer || test_support::kThreadSanitizer ? 1000 : 10000;

using canned::registered;

HandlerResult ask(const std::string& key, const Params& params) {
  const client::Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  return registered().metrics.at(key)->handler(*registered().client, deadline, params);
}

// A single key of one service, as canned::expectSingleKeysAgree asks it.
HandlerResult askFor(const std::string& key, const std::string& id) { return ask(key, {id}); }

// Serves swarm (the fake Engine's state as JSON) at dir's socket, points the
// plugin's client at it and gives the stats rows; the Engine stays up for
// the single keys.
void serveAndStat(test_support::TempDir& dir, const std::string& swarm,
                  std::unique_ptr<fake_engine::Engine>* engine,
                  std::vector<canned::StatsRow>* rows) {
  fake_engine::State state;
  ASSERT_EQ(fake_engine::LoadState(swarm, &state), nullptr);
  *engine = std::make_unique<fake_engine::Engine>(std::move(state));
  ASSERT_EQ((*engine)->Start(dir.Path("docker.sock")), nullptr);
  registered().client = client::newClient(dir.Path("docker.sock"), std::chrono::seconds(60));
  const HandlerResult value = ask("swarm.services.stats", {});
  ASSERT_TRUE(value.ok()) << value.error()->Error();
  *rows = canned::statsRows(std::get<std::string>(*value));
}

std::string join(const std::vector<std::string>& items) {
  std::string s = "[";
  for (const std::string& item : items) {
    if (s.size() > 1) s += ',';
    s += item;
  }
  return s + "]";
}

// One entry of the service discovery.
struct DiscoveredService {
  std::string id, name, stack, key;
};

}  // namespace
}  // namespace swarm::plugin

template <>
struct sdk::json::Schema<swarm::plugin::DiscoveredService> {
  using R = swarm::plugin::DiscoveredService;
  static constexpr std::string_view kName = "DiscoveredService";
  static constexpr std::array kFields = {
      Member<R, &R::id>("{#SERVICE.ID}"), Member<R, &R::name>("{#SERVICE.NAME}"),
      Member<R, &R::stack>("{#STACK.NAME}"), Member<R, &R::key>("{#SERVICE.KEY}")};
};

namespace swarm::plugin {
namespace {

// Each service's task lists as the Engine's filters give them.
struct Filtered {
  std::vector<std::string> all;
  std::vector<std::string> running;  // desired state running
};

class GeneratedSwarmTest : public ::testing::TestWithParam<int> {};

TEST_P(GeneratedSwarmTest, EveryFigureEqualsItsSingleKey) {
  const int n = GetParam();
  if (n > kLargest) GTEST_SKIP() << "the " << n << "-service swarm runs in the plain build";
  test_support::TempDir dir("stats");
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.Path("swarm.json");
  const std::string command = "python3 '" + std::string(ORV_SOURCE_DIR) + "/bench/gen_swarm.py' " +
                              std::to_string(n) + " '" + file + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fake_engine::State state;
  ASSERT_EQ(fake_engine::LoadStateFile(file, &state), nullptr);
  ASSERT_EQ(state.services.size(), static_cast<size_t>(n));

  fake_engine::State served = state;
  fake_engine::Engine engine(std::move(served));
  engine.KeepRequests(false);
  ASSERT_EQ(engine.Start(dir.Path("docker.sock")), nullptr);
  const std::shared_ptr<client::Querier> real =
      client::newClient(dir.Path("docker.sock"), std::chrono::seconds(60));

  registered().client = real;
  const HandlerResult value = ask("swarm.services.stats", {});
  ASSERT_TRUE(value.ok()) << value.error()->Error();
  const std::vector<canned::StatsRow> rows = canned::statsRows(std::get<std::string>(*value));
  ASSERT_EQ(rows.size(), state.services.size());

  // Names, stacks and keys as the discovery gives them.
  const HandlerResult lld = ask("swarm.services.discovery", {});
  ASSERT_TRUE(lld.ok()) << lld.error()->Error();
  auto decoded = sdk::json::DecodeArray<DiscoveredService>(std::get<std::string>(*lld), {});
  ASSERT_TRUE(decoded.ok()) << decoded.error()->Error();
  const std::vector<DiscoveredService> discovered = std::move(decoded).value();
  ASSERT_EQ(discovered.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(rows[i].id, discovered[i].id);
    EXPECT_EQ(rows[i].name, discovered[i].name);
    EXPECT_EQ(rows[i].stack, discovered[i].stack);
    EXPECT_EQ(rows[i].key, discovered[i].key);
  }

  std::map<std::string, Filtered> filtered;
  for (const fake_engine::State::Task& t : state.tasks) {
    Filtered& f = filtered[t.serviceId];
    f.all.push_back(t.json);
    if (t.desiredState == "running") f.running.push_back(t.json);
  }

  const auto started = std::chrono::steady_clock::now();
  const canned::SingleKey single = askFor;
  std::set<std::string> updateStates;
  size_t errors = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const canned::StatsRow& row = rows[i];
    // In the Engine's order.
    ASSERT_EQ(row.id, state.services[i].id) << "row " << i;
    if (n <= 100) {
      registered().client = real;
    } else {
      const Filtered& f = filtered[row.id];
      registered().client = std::make_shared<canned::CannedQuerier>(std::vector<CannedAnswer>{
          {canned::servicesQuery(), join({state.services[i].json}), std::nullopt},
          {canned::tasksQuery(row.id), join(f.all), std::nullopt},
          {canned::runningTasksQuery(row.id), join(f.running), std::nullopt}});
    }
    canned::expectSingleKeysAgree(row, single);
    if (::testing::Test::HasFailure()) break;  // one service's report is enough
    updateStates.insert(row.update_state);
    if (!row.last_error.empty()) ++errors;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d services: single keys of every service compared in %.2f s\n", n, seconds);

  // The generator puts updates and task errors into every swarm this size.
  const std::set<std::string> states = {"",
                                        "updating",
                                        "paused",
                                        "completed",
                                        "rollback_started",
                                        "rollback_paused",
                                        "rollback_completed"};
  EXPECT_EQ(updateStates, states);
  EXPECT_GT(errors, 0u);
  engine.Stop();
}

INSTANTIATE_TEST_SUITE_P(Sizes, GeneratedSwarmTest, ::testing::Values(100, 1000, 10000));

// Two answers the generator never makes, each once broke the agreement: a
// mode holding both Replicated (with a count) and Global, whose mode must be
// read in the order that gave the desired count, and two services with one
// ID, whose tasks belong to the first, as the single keys' lookup finds it.
TEST(StatsEqualityTest, AmbiguousModesAndRepeatedIDs) {
  test_support::TempDir dir("stats");
  ASSERT_TRUE(dir.ok());
  const std::string swarm = R"json({
    "services": [
      {"ID": "both", "Spec": {"Name": "both", "Mode": {"Global": {}, "Replicated": {"Replicas": 2}}}},
      {"ID": "twin", "Spec": {"Name": "first", "Mode": {"Replicated": {"Replicas": 3}}}},
      {"ID": "twin", "Spec": {"Name": "second", "Mode": {"Global": {}}}}
    ],
    "tasks": [
      {"ID": "b1", "ServiceID": "both", "DesiredState": "running",
       "Status": {"State": "running", "Timestamp": "2024-05-01T10:00:00Z"}},
      {"ID": "t1", "ServiceID": "twin", "DesiredState": "running",
       "Status": {"State": "running", "Timestamp": "2024-05-01T10:00:00Z"}},
      {"ID": "t2", "ServiceID": "twin", "DesiredState": "shutdown",
       "Status": {"State": "failed", "Timestamp": "2024-05-01T09:00:00Z", "Err": "task: non-zero exit (1)"}}
    ]})json";
  std::unique_ptr<fake_engine::Engine> engine;
  std::vector<canned::StatsRow> rows;
  ASSERT_NO_FATAL_FAILURE(serveAndStat(dir, swarm, &engine, &rows));
  ASSERT_EQ(rows.size(), 3u);
  const canned::SingleKey single = askFor;

  EXPECT_EQ(rows[0].mode, "replicated");
  EXPECT_EQ(rows[0].replicas_desired, 2);
  canned::expectSingleKeysAgree(rows[0], single);

  EXPECT_EQ(rows[1].name, "first");
  EXPECT_EQ(rows[1].tasks, 2);
  EXPECT_EQ(rows[1].last_error, "task: non-zero exit (1)");
  canned::expectSingleKeysAgree(rows[1], single);

  EXPECT_EQ(rows[2].name, "second");
  EXPECT_EQ(rows[2].mode, "global");
  EXPECT_EQ(rows[2].tasks, 0);
  EXPECT_EQ(rows[2].replicas_running, 0);
  engine->Stop();
}

// The figures made in one walk over each service's tasks, on stamps and
// states the generator never makes: fractions and offsets, equal stamps,
// stamps that do not parse or lie before 1970, unknown states and a state in
// the wrong case, a task of no service, and texts that need escaping. The
// single keys must agree; the figures they do not give are as the rules
// read.
TEST(StatsEqualityTest, StampsStatesAndTextsTheGeneratorNeverMakes) {
  test_support::TempDir dir("stats");
  ASSERT_TRUE(dir.ok());
  const std::string swarm = R"json({
    "services": [
      {"ID": "s<1>", "Spec": {"Name": "we\"b\\&", "Labels": {"com.docker.stack.namespace": "sh\u2028op<>"},
       "Mode": {"Replicated": {"Replicas": 3}}}},
      {"ID": "s2", "Spec": {"Name": "caf\u00e9", "Mode": {"Global": {}}}},
      {"ID": "s3", "Spec": {"Name": "j", "Mode": {"ReplicatedJob": {"TotalCompletions": 5}}}},
      {"ID": "s4", "Spec": {"Name": "n", "Mode": {}}}
    ],
    "tasks": [
      {"ID": "t1", "ServiceID": "s<1>", "DesiredState": "running", "CreatedAt": "2024-05-01T09:00:00Z",
       "Status": {"State": "running", "Timestamp": "2024-05-01T10:00:00.5Z"}},
      {"ID": "t2", "ServiceID": "s<1>", "DesiredState": "running",
       "Status": {"State": "running", "Timestamp": "2024-05-01T11:00:00+02:00"}},
      {"ID": "t3", "ServiceID": "s<1>", "DesiredState": "running", "CreatedAt": "2024-05-01T08:59:00.999Z",
       "Status": {"State": "pending", "Timestamp": "2024-05-01T10:00:00.50Z", "Err": "first <tie>"}},
      {"ID": "t4", "ServiceID": "s<1>", "DesiredState": "running", "CreatedAt": "bogus",
       "Status": {"State": "assigned", "Timestamp": "2024-05-01T10:00:00.5Z", "Err": "second"}},
      {"ID": "t5", "ServiceID": "s<1>", "DesiredState": "shutdown",
       "Status": {"State": "weird", "Timestamp": "2024-13-01T10:00:00Z", "Err": "bad stamp"}},
      {"ID": "x", "ServiceID": "nobody", "DesiredState": "running",
       "Status": {"State": "running", "Timestamp": "2030-01-01T00:00:00Z", "Err": "orphan"}},
      {"ID": "t6", "ServiceID": "s<1>", "DesiredState": "shutdown",
       "Status": {"State": "failed", "Timestamp": "2024-05-01T09:59:59.999999999Z", "Err": "older"}},
      {"ID": "t7", "ServiceID": "s2", "DesiredState": "running",
       "Status": {"State": "running", "Timestamp": "1969-12-31T23:59:59Z"}},
      {"ID": "t8", "ServiceID": "s2", "DesiredState": "running",
       "Status": {"State": "running", "Timestamp": "2024-02-30T00:00:00Z", "Err": "only unparsed"}},
      {"ID": "t9", "ServiceID": "s3", "DesiredState": "complete",
       "Status": {"State": "complete", "Timestamp": "2024-05-01T10:00:00Z"}},
      {"ID": "t10", "ServiceID": "s3", "DesiredState": "running", "CreatedAt": "2024-05-01T07:00:00-01:30",
       "Status": {"State": "new", "Timestamp": "2024-05-01T10:00:00.123456789123Z"}},
      {"ID": "t11", "ServiceID": "s4", "DesiredState": "running", "CreatedAt": "2024-05-01T09:00:00Z",
       "Status": {"State": "Running", "Timestamp": "2024-05-01T10:00:00Z"}},
      {"ID": "t12", "ServiceID": "s4", "DesiredState": "running", "CreatedAt": "2024-05-01T09:00:00Z",
       "Status": {"State": "orphaned", "Timestamp": "2024-05-01T10:00:00Z"}}
    ]})json";
  std::unique_ptr<fake_engine::Engine> engine;
  std::vector<canned::StatsRow> rows;
  ASSERT_NO_FATAL_FAILURE(serveAndStat(dir, swarm, &engine, &rows));
  ASSERT_EQ(rows.size(), 4u);
  const canned::SingleKey single = askFor;
  for (const canned::StatsRow& row : rows) canned::expectSingleKeysAgree(row, single);

  struct Want {
    const char* id;
    int64_t running, restarts, tasks, lastRestart;
    const char* error;
    int64_t errorAt, pendingSince;
    std::map<std::string, int64_t> states;
  };
  const Want want[] = {
      // 10:00:00.5Z is later than 11:00+02:00; of the two errors at
      // 10:00:00.5 the first listed wins, "older" is older and "bad stamp"
      // does not parse; "bogus" is no creation time.
      {"s<1>",
       2,
       4,
       6,
       1714557600,
       "first <tie>",
       1714557600,
       1714553940,
       {{"pending", 1}, {"assigned", 1}, {"running", 2}, {"failed", 1}}},
      // Before 1970 and on 30 February: no restart time; an error whose
      // stamp does not parse wins alone.
      {"s2", 2, 0, 2, 0, "only unparsed", 0, 0, {{"running", 2}}},
      // Created at 07:00 at -01:30, 08:30 UTC.
      {"s3", 0, 2, 2, 0, "", 0, 1714552200, {{"new", 1}, {"complete", 1}}},
      // "Running" is no state: not running, not waiting, not counted.
      {"s4", 0, 2, 2, 0, "", 0, 0, {{"orphaned", 1}}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const canned::StatsRow& r = rows[i];
    const Want& w = want[i];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(r.id, w.id);
    EXPECT_EQ(r.replicas_running, w.running);
    EXPECT_EQ(r.restarts, w.restarts);
    EXPECT_EQ(r.tasks, w.tasks);
    EXPECT_EQ(r.last_restart, w.lastRestart);
    EXPECT_EQ(r.last_error, w.error);
    EXPECT_EQ(r.last_error_at, w.errorAt);
    EXPECT_EQ(r.pending_since, w.pendingSince);
    EXPECT_EQ(r.task_states, canned::taskStates(w.states));
  }
  EXPECT_EQ(rows[0].name, "we\"b\\&");
  EXPECT_EQ(rows[0].stack, "sh\xe2\x80\xa8op<>");
  EXPECT_EQ(rows[0].key, "sh\xe2\x80\xa8op<>_we\"b\\&");
  EXPECT_EQ(rows[1].key, "caf\xc3\xa9");
  EXPECT_EQ(rows[2].key, "j");
  engine->Stop();
}

}  // namespace
}  // namespace swarm::plugin
