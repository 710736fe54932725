// The plugin object and its handlers against canned Engine answers: recorded
// answers of a real Engine where they exist, small hand-made swarms for the
// edge cases. Errors are compared as the agent receives them (Export's
// rendered error text).
#include "src/plugin/plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "sdk/plugin/registry.h"
#include "src/plugin/testing/canned_querier.h"

namespace swarm::plugin {
namespace {

using canned::CannedAnswer;
using canned::CannedQuerier;
using canned::fixture;
using canned::runningTasksQuery;
using canned::servicesQuery;
using canned::tasksQuery;

// Export must not look at the request context; every operation fails the test.
class UntouchedContext : public sdk::plugin::ContextProvider {
 public:
  uint64_t ClientID() override { return touched(), 0; }
  std::string Delay() override { return touched(), ""; }
  sdk::plugin::RegexpMatcher& GlobalRegexp() override { return touched(), matcher_; }
  uint64_t ItemID() override { return touched(), 0; }
  sdk::plugin::Meta* Meta() override { return touched(), nullptr; }
  sdk::plugin::ResultWriter& Output() override { return touched(), writer_; }
  int64_t Timeout() override { return touched(), 0; }

 private:
  struct Matcher : sdk::plugin::RegexpMatcher {
    std::pair<bool, std::string> Match(const std::string&, const std::string&, int64_t,
                                       std::string*) override {
      return {false, ""};
    }
  };
  struct Writer : sdk::plugin::ResultWriter {
    void Flush() override {}
    int64_t PersistSlotsAvailable() override { return 0; }
    int64_t SlotsAvailable() override { return 0; }
    void Write(sdk::plugin::Result*) override {}
  };

  void touched() { ADD_FAILURE() << "Export consulted the request context"; }
  Matcher matcher_;
  Writer writer_;
};

// The registry keeps plugins for the life of the process, so the test binary
// registers one and lets each test give it its own Engine answers.
SwarmPlugin& registered() {
  static SwarmPlugin* p = [] {
    auto* plugin = new SwarmPlugin;
    if (sdk::errs::Error err = plugin->registerMetrics()) {
      ADD_FAILURE() << "registerMetrics: " << err->Error();
    }
    return plugin;
  }();
  return *p;
}

struct Outcome {
  sdk::plugin::Value value;
  std::string error;  // rendered; empty when there was none
};

class SwarmPluginTest : public ::testing::Test {
 protected:
  void serve(std::vector<CannedAnswer> answers) {
    querier_ = std::make_shared<CannedQuerier>(std::move(answers));
    registered().client = querier_;
  }

  Outcome run(const std::string& key, const std::vector<std::string>& params) {
    UntouchedContext ctx;
    auto [value, err] = registered().Export(key, params, ctx);
    return {std::move(value), err ? err->Error() : ""};
  }

  // The integer value of an export that must succeed.
  int64_t integer(const std::string& key, const std::string& param) {
    Outcome o = run(key, {param});
    EXPECT_EQ(o.error, "");
    const int64_t* v = std::get_if<int64_t>(&o.value);
    if (v == nullptr) {
      ADD_FAILURE() << key << " did not return an integer";
      return -1;
    }
    return *v;
  }

  std::string text(const std::string& key, const std::vector<std::string>& params) {
    Outcome o = run(key, params);
    EXPECT_EQ(o.error, "");
    const std::string* v = std::get_if<std::string>(&o.value);
    if (v == nullptr) {
      ADD_FAILURE() << key << " did not return a text";
      return "";
    }
    return *v;
  }

  std::vector<canned::Query> asked() const { return querier_->asked(); }

  std::shared_ptr<CannedQuerier> querier_;
};

// The recorded swarm: services and the task answers recorded for five of them.
struct Recorded {
  const char* name;
  const char* id;
};
constexpr Recorded kRecorded[] = {
    {"shop_web", "eizhxl3j2i73dn2uuth9cx24l"}, {"shop_worker", "lyxg8v7421ol3w0wumk41svei"},
    {"agent", "1bxp2ne0u0tlosipr8p6vlatd"},    {"idle", "9oz8je2dqoakp2t2785j492oc"},
    {"ghost", "nln55ng0b8qv3gfmyvn0t37nn"},
};

std::vector<CannedAnswer> recordedSwarm() {
  std::vector<CannedAnswer> answers{{servicesQuery(), fixture("services"), std::nullopt}};
  for (const Recorded& r : kRecorded) {
    const std::string base = std::string("tasks-service-") + r.name;
    answers.push_back({tasksQuery(r.id), fixture(base), std::nullopt});
    answers.push_back({runningTasksQuery(r.id), fixture(base + "-running"), std::nullopt});
  }
  return answers;
}

// A hand-made service; labels none unless given.
std::string serviceJson(const std::string& id, const std::string& name, const std::string& mode,
                        const std::string& labels = "") {
  std::string s = R"({"ID":")" + id + R"(","Spec":{"Name":")" + name + R"(","Mode":)" + mode;
  if (!labels.empty()) s += R"(,"Labels":)" + labels;
  return s + "}}";
}
std::string replicated(int n) { return R"({"Replicated":{"Replicas":)" + std::to_string(n) + "}}"; }
const std::string kGlobal = R"({"Global":{}})";
std::string inStack(const std::string& stack) {
  return R"({"com.docker.stack.namespace":")" + stack + R"("})";
}
std::string list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
  return s + "]";
}
std::string task(const std::string& state, const std::string& stamp = "2024-05-01T10:00:00Z") {
  return R"({"ID":"t","Status":{"State":")" + state + R"(","Timestamp":")" + stamp + R"("}})";
}

TEST_F(SwarmPluginTest, RegistersTheEightKeysUnderDockerSwarm) {
  SwarmPlugin& p = registered();
  EXPECT_EQ(p.Name(), "DockerSwarm");
  auto accessor = sdk::plugin::GetByName("DockerSwarm");
  ASSERT_EQ(accessor.error(), nullptr);
  EXPECT_EQ(*accessor, &p);

  const std::map<std::string, std::string> want = {
      {"swarm.services.discovery", "Discover Docker Swarm services with stack information."},
      {"swarm.service.replicas_desired", "Returns the desired number of replicas for a service."},
      {"swarm.service.replicas_running", "Returns the number of running tasks for a service."},
      {"swarm.service.restarts", "Returns the number of task restarts for a service."},
      {"swarm.service.tasks", "Returns the total number of tasks for a service (for debugging)."},
      {"swarm.service.last_restart",
       "Returns the timestamp of the most recent running task (for restart detection)."},
      {"swarm.stacks.discovery", "Discover Docker Compose stacks."},
      {"swarm.stack.health", "Returns health status for a Docker Compose stack."},
  };
  std::map<std::string, std::string> got;
  for (const auto& [key, metric] : sdk::plugin::RegisteredMetrics) {
    EXPECT_EQ(metric->Plugin, &p) << key;
    got[key] = metric->Description;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(p.metrics.size(), want.size());
}

TEST_F(SwarmPluginTest, SecondPluginIsRefusedWithWrappedRegistryError) {
  registered();
  // Static: the registry must not keep it, but if it did it would outlive the test.
  static auto* other = new SwarmPlugin;
  sdk::errs::Error err = other->registerMetrics();
  ASSERT_NE(err, nullptr);
  // Which key is refused first depends on the set's order.
  std::set<std::string> allowed;
  for (const auto& [key, metric] : registered().metrics) {
    allowed.insert("Failed to register metrics: cannot register duplicate metric \"" + key + "\".");
  }
  EXPECT_TRUE(allowed.count(err->Error())) << err->Error();
}

TEST_F(SwarmPluginTest, StartAndStopLogThroughTheLogger) {
  struct Recorder : sdk::log::Logger {
    void Logf(sdk::log::Level level, std::string_view format, sdk::text::Args args) override {
      std::lock_guard lock(mu);
      lines.emplace_back(level, sdk::text::FormatArgs(format, args));
    }
    std::mutex mu;
    std::vector<std::pair<sdk::log::Level, std::string>> lines;
  };
  auto recorder = std::make_shared<Recorder>();
  SwarmPlugin& p = registered();
  auto saved = p.Logger;
  p.Logger = recorder;
  p.Start();
  p.Stop();
  p.Logger = saved;
  const std::vector<std::pair<sdk::log::Level, std::string>> want = {
      {sdk::log::Info, "DockerSwarm plugin started"},
      {sdk::log::Info, "DockerSwarm plugin stopped"},
  };
  EXPECT_EQ(recorder->lines, want);
}

TEST_F(SwarmPluginTest, UnknownKeysMakeNoEngineRequest) {
  serve({});
  const std::pair<const char*, const char*> cases[] = {
      {"swarm.foo", "Unknown metric swarm.foo."},
      {"Swarm.services.discovery", "Unknown metric Swarm.services.discovery."},
      {"swarm.stack.health ", "Unknown metric swarm.stack.health."},
      {"", "Unknown metric."},
  };
  for (const auto& [key, want] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(run(key, {}).error, want);
  }
  EXPECT_TRUE(asked().empty());
}

TEST_F(SwarmPluginTest, WrongParameterCountsAreRefusedBeforeTheEngine) {
  serve(recordedSwarm());
  struct Case {
    const char* key;
    std::vector<std::string> params;
    const char* want;
  };
  const Case cases[] = {
      {"swarm.services.discovery",
       {""},
       "Failed to execute handler: expected no parameters for service discovery."},
      {"swarm.services.discovery",
       {"x"},
       "Failed to execute handler: expected no parameters for service discovery."},
      {"swarm.stacks.discovery",
       {""},
       "Failed to execute handler: expected no parameters for stack discovery."},
      {"swarm.service.replicas_desired",
       {},
       "Failed to execute handler: expected 1 parameter for desired replicas."},
      {"swarm.service.replicas_running",
       {"a", "b"},
       "Failed to execute handler: expected 1 parameter for running tasks."},
      {"swarm.service.restarts",
       {},
       "Failed to execute handler: expected 1 parameter for service restarts."},
      {"swarm.service.tasks",
       {"a", "b"},
       "Failed to execute handler: expected 1 parameter for service task count."},
      {"swarm.service.last_restart",
       {},
       "Failed to execute handler: expected 1 parameter for service last restart."},
      {"swarm.stack.health",
       {"shop", "db"},
       "Failed to execute handler: expected 1 parameter for stack health."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Outcome o = run(c.key, c.params);
    EXPECT_EQ(o.error, c.want);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(o.value));
  }
  EXPECT_TRUE(asked().empty());
}

TEST_F(SwarmPluginTest, ServiceDiscoveryOfTheRecordedSwarm) {
  serve(recordedSwarm());
  EXPECT_EQ(
      text("swarm.services.discovery", {}),
      R"([{"{#SERVICE.ID}":"1bxp2ne0u0tlosipr8p6vlatd","{#SERVICE.NAME}":"agent","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"agent"},)"
      R"({"{#SERVICE.ID}":"9oz8je2dqoakp2t2785j492oc","{#SERVICE.NAME}":"idle","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"idle"},)"
      R"({"{#SERVICE.ID}":"eizhxl3j2i73dn2uuth9cx24l","{#SERVICE.NAME}":"shop_web","{#STACK.NAME}":"shop","{#SERVICE.KEY}":"shop_shop_web"},)"
      R"({"{#SERVICE.ID}":"f4taol6gv65cqael7jpj2utw2","{#SERVICE.NAME}":"db_redis","{#STACK.NAME}":"db","{#SERVICE.KEY}":"db_db_redis"},)"
      R"({"{#SERVICE.ID}":"fgnw6a38ektelxojrjedckwsp","{#SERVICE.NAME}":"flaky","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"flaky"},)"
      R"({"{#SERVICE.ID}":"glnv8cxcy3063t6z2vw8p9t6h","{#SERVICE.NAME}":"standalone_tool","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"standalone_tool"},)"
      R"({"{#SERVICE.ID}":"lyxg8v7421ol3w0wumk41svei","{#SERVICE.NAME}":"shop_worker","{#STACK.NAME}":"shop","{#SERVICE.KEY}":"shop_shop_worker"},)"
      R"({"{#SERVICE.ID}":"nln55ng0b8qv3gfmyvn0t37nn","{#SERVICE.NAME}":"ghost","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"ghost"},)"
      R"({"{#SERVICE.ID}":"ord4mjlsdxrvqjnzzhs251lo0","{#SERVICE.NAME}":"loner","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"loner"},)"
      R"({"{#SERVICE.ID}":"ortly0g31uyk0unq11065mcsa","{#SERVICE.NAME}":"oneshot","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"oneshot"},)"
      R"({"{#SERVICE.ID}":"zofx4bct98kjl67dpnaznueoy","{#SERVICE.NAME}":"db_postgres","{#STACK.NAME}":"db","{#SERVICE.KEY}":"db_db_postgres"}])");
  const std::vector<canned::Query> once = {servicesQuery()};
  EXPECT_EQ(asked(), once);
}

// The entries of a stack discovery, sorted: their order is not part of the value.
std::vector<std::string> stackEntries(std::string lld) {
  std::vector<std::string> entries;
  if (lld.size() < 2 || lld.front() != '[' || lld.back() != ']') {
    ADD_FAILURE() << "not an array: " << lld;
    return entries;
  }
  lld = lld.substr(1, lld.size() - 2);
  for (size_t start = 0; !lld.empty();) {
    const size_t end = lld.find("},{", start);
    entries.push_back(lld.substr(start, end == std::string::npos ? end : end + 1 - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST_F(SwarmPluginTest, StackDiscoveryListsEachStackOnce) {
  serve(recordedSwarm());
  const std::vector<std::string> want = {R"({"{#STACK.NAME}":"db"})", R"({"{#STACK.NAME}":"shop"})",
                                         R"({"{#STACK.NAME}":"standalone"})"};
  EXPECT_EQ(stackEntries(text("swarm.stacks.discovery", {})), want);
  const std::vector<canned::Query> once = {servicesQuery()};
  EXPECT_EQ(asked(), once);
}

TEST_F(SwarmPluginTest, DiscoveryOfHandMadeSwarms) {
  struct Case {
    const char* name;
    std::string body;
    const char* servicesWant;
    std::vector<std::string> stacksWant;
  };
  const Case cases[] = {
      {"no services", "[]", "[]", {}},
      {"null answer", "null", "[]", {}},
      {"empty stack label and markup",
       list({serviceJson("x1", "m<q>", replicated(1), inStack("")),
             serviceJson("x2", "a&b", replicated(1), inStack("standalone")),
             serviceJson("x3", "c", replicated(1), R"({"other":"1"})")}),
       R"([{"{#SERVICE.ID}":"x1","{#SERVICE.NAME}":"m\u003cq\u003e","{#STACK.NAME}":"","{#SERVICE.KEY}":"_m\u003cq\u003e"},)"
       R"({"{#SERVICE.ID}":"x2","{#SERVICE.NAME}":"a\u0026b","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"a\u0026b"},)"
       R"({"{#SERVICE.ID}":"x3","{#SERVICE.NAME}":"c","{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"c"}])",
       {R"({"{#STACK.NAME}":""})", R"({"{#STACK.NAME}":"standalone"})"}},
      {"same name twice",
       list({serviceJson("x1", "web", replicated(1), inStack("shop")),
             serviceJson("x2", "web", replicated(1), inStack("shop"))}),
       R"([{"{#SERVICE.ID}":"x1","{#SERVICE.NAME}":"web","{#STACK.NAME}":"shop","{#SERVICE.KEY}":"shop_web"},)"
       R"({"{#SERVICE.ID}":"x2","{#SERVICE.NAME}":"web","{#STACK.NAME}":"shop","{#SERVICE.KEY}":"shop_web"}])",
       {R"({"{#STACK.NAME}":"shop"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{servicesQuery(), c.body, std::nullopt}});
    EXPECT_EQ(text("swarm.services.discovery", {}), c.servicesWant);
    EXPECT_EQ(stackEntries(text("swarm.stacks.discovery", {})), c.stacksWant);
  }
}

TEST_F(SwarmPluginTest, PerServiceMetricsOfTheRecordedSwarm) {
  struct Case {
    const char* key;
    const char* identifier;
    int64_t want;
  };
  const Case cases[] = {
      // Name, service key and ID all find the service.
      {"swarm.service.replicas_desired", "shop_web", 2},
      {"swarm.service.replicas_desired", "shop_shop_web", 2},
      {"swarm.service.replicas_desired", "eizhxl3j2i73dn2uuth9cx24l", 2},
      {"swarm.service.replicas_desired", "agent", 1},  // global
      {"swarm.service.replicas_desired", "idle", 0},   // scaled to 0
      {"swarm.service.replicas_running", "shop_shop_web", 2},
      {"swarm.service.replicas_running", "shop_worker", 1},
      {"swarm.service.replicas_running", "agent", 1},
      {"swarm.service.replicas_running", "idle", 0},
      {"swarm.service.replicas_running", "ghost", 0},
      {"swarm.service.restarts", "shop_web", 0},
      {"swarm.service.restarts", "shop_worker", 4},  // crash loop
      {"swarm.service.restarts", "ghost", 5},        // rejected, one still "ready"
      {"swarm.service.restarts", "idle", 0},
      {"swarm.service.tasks", "shop_worker", 5},
      {"swarm.service.tasks", "agent", 1},
      {"swarm.service.tasks", "idle", 0},
      {"swarm.service.last_restart", "shop_worker", 1797586068},  // the running task only
      {"swarm.service.last_restart", "shop_web", 1797586029},     // the later of two
      {"swarm.service.last_restart", "ghost", 0},                 // nothing running
      {"swarm.service.last_restart", "idle", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " " << c.identifier);
    serve(recordedSwarm());
    EXPECT_EQ(integer(c.key, c.identifier), c.want);
  }
}

TEST_F(SwarmPluginTest, EngineRequestsOfEachMetric) {
  const std::string id = "lyxg8v7421ol3w0wumk41svei";
  struct Case {
    const char* key;
    std::vector<canned::Query> want;
  };
  const Case cases[] = {
      {"swarm.service.replicas_desired", {servicesQuery()}},
      {"swarm.service.replicas_running", {servicesQuery(), runningTasksQuery(id)}},
      {"swarm.service.restarts", {servicesQuery(), tasksQuery(id)}},
      {"swarm.service.tasks", {servicesQuery(), tasksQuery(id)}},
      {"swarm.service.last_restart", {servicesQuery(), tasksQuery(id)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    serve(recordedSwarm());
    run(c.key, {"shop_shop_worker"});
    EXPECT_EQ(asked(), c.want);
  }
}

TEST_F(SwarmPluginTest, LookupWalksServicesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> services;
    const char* identifier;
    int64_t desired;  // tells which service was found
  };
  const Case cases[] = {
      {"name of an earlier service beats ID of a later one",
       {serviceJson("a1", "x", replicated(3)), serviceJson("x", "b", replicated(5))},
       "x",
       3},
      {"ID of an earlier service beats name of a later one",
       {serviceJson("x", "a", replicated(3)), serviceJson("b1", "x", replicated(5))},
       "x",
       3},
      {"service key of an earlier service beats name of a later one",
       {serviceJson("a1", "web", replicated(3), inStack("shop")),
        serviceJson("b1", "shop_web", replicated(5))},
       "shop_web",
       3},
      {"later service found by its key",
       {serviceJson("a1", "web", replicated(3)),
        serviceJson("b1", "web", replicated(5), inStack("shop"))},
       "shop_web",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{servicesQuery(), list(c.services), std::nullopt}});
    EXPECT_EQ(integer("swarm.service.replicas_desired", c.identifier), c.desired);
  }
}

TEST_F(SwarmPluginTest, LookupFailures) {
  serve({{servicesQuery(),
          list({serviceJson("a1", "web", replicated(1), inStack("shop")),
                serviceJson("b1", "db", replicated(1))}),
          std::nullopt}});
  const std::pair<const char*, const char*> cases[] = {
      {"", "Failed to execute handler: service not found:."},
      {" web", "Failed to execute handler: service not found:  web."},
      {"Web", "Failed to execute handler: service not found: Web."},
      {"standalone_db", "Failed to execute handler: service not found: standalone_db."},
      {"shop_web.", "Failed to execute handler: service not found: shop_web."},
  };
  const char* keys[] = {"swarm.service.replicas_desired", "swarm.service.replicas_running",
                        "swarm.service.restarts", "swarm.service.tasks",
                        "swarm.service.last_restart"};
  for (const char* key : keys) {
    for (const auto& [identifier, want] : cases) {
      SCOPED_TRACE(::testing::Message() << key << " '" << identifier << "'");
      EXPECT_EQ(run(key, {identifier}).error, want);
    }
  }
}

TEST_F(SwarmPluginTest, DesiredReplicasByMode) {
  struct Case {
    const char* mode;
    const char* want;  // the value, or the error text
  };
  const Case cases[] = {
      {R"({"Replicated":{"Replicas":7}})", "7"},
      {R"({"Replicated":{"Replicas":0}})", "0"},
      {R"({"Global":{}})", "1"},
      {R"({"Replicated":{},"Global":{}})", "1"},
      {R"({"Replicated":{"Replicas":null},"Global":{}})", "1"},
      {R"({"Replicated":{}})",
       "Failed to execute handler: could not determine desired replicas for service s1."},
      {R"({})", "Failed to execute handler: could not determine desired replicas for service s1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    serve({{servicesQuery(), list({serviceJson("s1", "web", c.mode, inStack("shop"))}),
            std::nullopt}});
    // Asked by key: the error names the Engine's ID, not the text sent.
    Outcome o = run("swarm.service.replicas_desired", {"shop_web"});
    if (const int64_t* v = std::get_if<int64_t>(&o.value)) {
      EXPECT_EQ(std::to_string(*v), c.want);
      EXPECT_EQ(o.error, "");
    } else {
      EXPECT_EQ(o.error, c.want);
    }
  }
}

TEST_F(SwarmPluginTest, TaskCountsByState) {
  struct Case {
    const char* name;
    std::vector<std::string> tasks;
    int64_t running, restarts, total;
  };
  const Case cases[] = {
      {"no tasks", {}, 0, 0, 0},
      {"all running", {task("running"), task("running")}, 2, 0, 2},
      {"one running, two stopped", {task("running"), task("shutdown"), task("failed")}, 1, 2, 3},
      // Only the exact state counts as running.
      {"starting, empty and Running",
       {task("running"), task("starting"), task(""), task("Running")},
       1,
       3,
       4},
  };
  const std::string services = list({serviceJson("s1", "web", replicated(1))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Engine answers both task queries with the same list here, so the
    // running count shows the state test, not the Engine's filter.
    serve({{servicesQuery(), services, std::nullopt},
           {tasksQuery("s1"), list(c.tasks), std::nullopt},
           {runningTasksQuery("s1"), list(c.tasks), std::nullopt}});
    EXPECT_EQ(integer("swarm.service.replicas_running", "web"), c.running);
    EXPECT_EQ(integer("swarm.service.restarts", "web"), c.restarts);
    EXPECT_EQ(integer("swarm.service.tasks", "web"), c.total);
  }
}

TEST_F(SwarmPluginTest, LastRestartOfRunningTasks) {
  struct Case {
    const char* name;
    std::vector<std::string> tasks;
    int64_t want;
  };
  const Case cases[] = {
      {"offset and Z: the Z stamp is later",
       {task("running", "2024-05-01T12:00:00+02:00"), task("running", "2024-05-01T11:00:00Z")},
       1714561200},
      {"offset stamp later",
       {task("running", "2024-05-01T12:30:00+01:00"), task("running", "2024-05-01T11:00:00Z")},
       1714563000},
      {"fraction dropped", {task("running", "2024-05-01T10:00:00.999999999Z")}, 1714557600},
      {"empty stamp only", {task("running", "")}, 0},
      {"malformed stamp only", {task("running", "yesterday")}, 0},
      {"malformed stamp skipped",
       {task("running", "2024-05-01T10:00:00Z"), task("running", "2024-13-01T10:00:00Z")},
       1714557600},
      {"before 1970", {task("running", "1969-07-20T20:17:40Z")}, 0},
      {"later stamps of other states ignored",
       {task("complete", "2030-01-01T00:00:00Z"), task("running", "2024-05-01T10:00:00Z"),
        task("failed", "2031-01-01T00:00:00Z")},
       1714557600},
      {"no running task", {task("shutdown", "2024-05-01T10:00:00Z")}, 0},
  };
  const std::string services = list({serviceJson("s1", "web", replicated(1))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{servicesQuery(), services, std::nullopt},
           {tasksQuery("s1"), list(c.tasks), std::nullopt}});
    EXPECT_EQ(integer("swarm.service.last_restart", "s1"), c.want);
  }
}

TEST_F(SwarmPluginTest, EngineErrorsReachTheAgentWrappedOnce) {
  const std::string services = list({serviceJson("s1", "web", replicated(1), inStack("shop"))});
  struct Case {
    const char* name;
    std::vector<CannedAnswer> answers;
    const char* key;
    std::vector<std::string> params;
    const char* want;
  };
  const Case cases[] = {
      {"services query fails",
       {{servicesQuery(), "", "This node is not a swarm manager."}},
       "swarm.services.discovery",
       {},
       "Failed to execute handler: This node is not a swarm manager."},
      {"empty Engine message",
       {{servicesQuery(), "", ""}},
       "swarm.stacks.discovery",
       {},
       "Failed to execute handler:."},
      {"services query fails for a lookup",
       {{servicesQuery(), "", "boom"}},
       "swarm.service.tasks",
       {"web"},
       "Failed to execute handler: boom."},
      {"services query fails for health",
       {{servicesQuery(), "", "boom"}},
       "swarm.stack.health",
       {"shop"},
       "Failed to execute handler: boom."},
      {"tasks query fails",
       {{servicesQuery(), services, std::nullopt}, {tasksQuery("s1"), "", "task trouble"}},
       "swarm.service.restarts",
       {"web"},
       "Failed to execute handler: task trouble."},
      {"running tasks query fails",
       {{servicesQuery(), services, std::nullopt}, {runningTasksQuery("s1"), "", ""}},
       "swarm.service.replicas_running",
       {"web"},
       "Failed to execute handler:."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answers);
    EXPECT_EQ(run(c.key, c.params).error, c.want);
  }
}

TEST_F(SwarmPluginTest, UndecodableAnswersAreWrapped) {
  const std::string services = list({serviceJson("s1", "web", replicated(1), inStack("shop"))});
  // The decoder's own reason follows the wrap; take it from the decoder.
  auto expected = [](const std::string& body, bool asTasks) {
    const sdk::errs::Error err =
        asTasks ? client::DecodeTasks(body).error() : client::DecodeServices(body).error();
    EXPECT_NE(err, nullptr) << body;
    return sdk::errs::Wrap(sdk::errs::Wrap(err, "cannot unmarshal JSON"),
                           "failed to execute handler")
        ->Error();
  };
  struct Case {
    const char* key;
    std::vector<std::string> params;
    const char* servicesBody;  // null: the hand-made list
    const char* tasksBody;
  };
  const Case cases[] = {
      {"swarm.services.discovery", {}, "{}", nullptr},
      {"swarm.stacks.discovery", {}, "not json", nullptr},
      {"swarm.service.replicas_desired", {"web"}, R"([{"ID":5}])", nullptr},
      {"swarm.stack.health", {"shop"}, "", nullptr},
      {"swarm.service.replicas_running", {"web"}, nullptr, "{}"},
      {"swarm.service.restarts", {"web"}, nullptr, R"([{"Status":{"State":1}}])"},
      {"swarm.service.tasks", {"web"}, nullptr, "[1]"},
      {"swarm.service.last_restart", {"web"}, nullptr, "["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const bool tasks = c.tasksBody != nullptr;
    serve({{servicesQuery(), tasks ? services : c.servicesBody, std::nullopt},
           {tasksQuery("s1"), tasks ? c.tasksBody : "", std::nullopt},
           {runningTasksQuery("s1"), tasks ? c.tasksBody : "", std::nullopt}});
    const std::string want = expected(tasks ? c.tasksBody : c.servicesBody, tasks);
    EXPECT_EQ(run(c.key, c.params).error, want);
    EXPECT_EQ(want.rfind("Failed to execute handler: cannot unmarshal JSON: ", 0), 0u) << want;
  }
}

TEST_F(SwarmPluginTest, StackHealth) {
  struct Svc {
    std::string id;
    std::string json;
    // Running tasks answer; null: the Engine fails that request.
    std::optional<std::vector<std::string>> running;
  };
  struct Case {
    const char* name;
    std::vector<Svc> services;
    const char* stack;
    const char* want;
  };
  auto svc = [](const std::string& id, const std::string& mode, const std::string& stack,
                std::optional<int> running) {
    // Stack "-": no labels at all.
    Svc s{id, serviceJson(id, id, mode, stack == "-" ? "" : inStack(stack)), std::nullopt};
    if (running) s.running = std::vector<std::string>(*running, task("running"));
    return s;
  };
  const Case cases[] = {
      {"all healthy",
       {svc("a", replicated(2), "shop", 2), svc("b", replicated(1), "shop", 1),
        svc("z", replicated(1), "other", 0)},
       "shop",
       R"({"health_percentage":100,"healthy_services":2,"total_services":2,"unhealthy_services":0})"},
      {"two of three, more running than desired counts",
       {svc("a", replicated(3), "shop", 4), svc("b", replicated(2), "shop", 1),
        svc("c", kGlobal, "shop", 1)},
       "shop",
       R"({"health_percentage":66.66666666666666,"healthy_services":2,"total_services":3,"unhealthy_services":1})"},
      {"one of six",
       {svc("a", replicated(0), "s", 0), svc("b", replicated(1), "s", 0),
        svc("c", replicated(1), "s", 0), svc("d", kGlobal, "s", 0),
        svc("e", R"({"Replicated":{}})", "s", 5), svc("f", replicated(1), "s", std::nullopt)},
       "s",
       R"({"health_percentage":16.666666666666664,"healthy_services":1,"total_services":6,"unhealthy_services":5})"},
      {"tasks fail for one service only",
       {svc("a", replicated(1), "shop", std::nullopt), svc("b", replicated(1), "shop", 1)},
       "shop",
       R"({"health_percentage":50,"healthy_services":1,"total_services":2,"unhealthy_services":1})"},
      {"scaled to 0 without its tasks answer",
       {svc("a", replicated(0), "shop", std::nullopt)},
       "shop",
       R"({"health_percentage":0,"healthy_services":0,"total_services":1,"unhealthy_services":1})"},
      {"standalone gathers unlabelled and labelled services",
       {svc("a", replicated(1), "-", 1), svc("b", replicated(1), "standalone", 0),
        svc("c", replicated(1), "shop", 1)},
       "standalone",
       R"({"health_percentage":50,"healthy_services":1,"total_services":2,"unhealthy_services":1})"},
      {"empty stack name",
       {svc("a", replicated(1), "", 1)},
       "",
       R"({"health_percentage":100,"healthy_services":1,"total_services":1,"unhealthy_services":0})"},
      {"stack differing in case",
       {svc("a", replicated(1), "shop", 1)},
       "Shop",
       "Failed to execute handler: stack not found: Shop."},
      {"empty name without such services",
       {svc("a", replicated(1), "shop", 1)},
       "",
       "Failed to execute handler: stack not found:."},
      {"no services", {}, "web", "Failed to execute handler: stack not found: web."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> services;
    std::vector<CannedAnswer> answers;
    for (const Svc& s : c.services) services.push_back(s.json);
    answers.push_back({servicesQuery(), list(services), std::nullopt});
    for (const Svc& s : c.services) {
      if (s.running) {
        answers.push_back({runningTasksQuery(s.id), list(*s.running), std::nullopt});
      } else {
        answers.push_back({runningTasksQuery(s.id), "", "tasks unavailable"});
      }
    }
    serve(answers);
    Outcome o = run("swarm.stack.health", {c.stack});
    if (o.error.empty()) {
      const std::string* v = std::get_if<std::string>(&o.value);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, c.want);
    } else {
      EXPECT_EQ(o.error, c.want);
    }
  }
}

TEST_F(SwarmPluginTest, StackHealthSkipsTasksOfUndeterminedServices) {
  serve({{servicesQuery(),
          list({serviceJson("a", "a", "{}", inStack("shop")),
                serviceJson("b", "b", replicated(1), inStack("shop"))}),
          std::nullopt},
         {runningTasksQuery("b"), list({task("running")}), std::nullopt}});
  EXPECT_EQ(
      text("swarm.stack.health", {"shop"}),
      R"({"health_percentage":50,"healthy_services":1,"total_services":2,"unhealthy_services":1})");
  const std::vector<canned::Query> want = {servicesQuery(), runningTasksQuery("b")};
  EXPECT_EQ(asked(), want);
}

TEST_F(SwarmPluginTest, StackHealthOfTheRecordedShopStack) {
  serve(recordedSwarm());
  EXPECT_EQ(
      text("swarm.stack.health", {"shop"}),
      R"({"health_percentage":100,"healthy_services":2,"total_services":2,"unhealthy_services":0})");
}

}  // namespace
}  // namespace swarm::plugin
