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
  const canned::SingleKey single = [](const std::string& key, const std::string& id) {
    return ask(key, {id});
  };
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
  fake_engine::State state;
  ASSERT_EQ(fake_engine::LoadState(swarm, &state), nullptr);
  fake_engine::Engine engine(std::move(state));
  ASSERT_EQ(engine.Start(dir.Path("docker.sock")), nullptr);
  registered().client = client::newClient(dir.Path("docker.sock"), std::chrono::seconds(60));

  const HandlerResult value = ask("swarm.services.stats", {});
  ASSERT_TRUE(value.ok()) << value.error()->Error();
  const std::vector<canned::StatsRow> rows = canned::statsRows(std::get<std::string>(*value));
  ASSERT_EQ(rows.size(), 3u);
  const canned::SingleKey single = [](const std::string& key, const std::string& id) {
    return ask(key, {id});
  };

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
  engine.Stop();
}

}  // namespace
}  // namespace swarm::plugin
