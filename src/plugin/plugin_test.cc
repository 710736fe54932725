// The plugin object and its handlers against canned Engine answers: recorded
// answers of a real Engine where they exist, small hand-made swarms for the
// edge cases. Errors are compared as the agent receives them (Export's
// rendered error text).
#include "src/plugin/plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "sdk/plugin/registry.h"
#include "src/plugin/testing/canned_querier.h"
#include "src/plugin/testing/registered_plugin.h"
#include "src/plugin/testing/service_stats.h"

namespace swarm::plugin {
namespace {

using canned::allTasksQuery;
using canned::CannedAnswer;
using canned::CannedQuerier;
using canned::fixture;
using canned::infoQuery;
using canned::nodesQuery;
using canned::runningTasksQuery;
using canned::servicesQuery;
using canned::swarmFixture;
using canned::tasksQuery;

// Export must not look at the request context; every operation fails the test.
class UntouchedContext : public sdk::plugin::ContextProvider {
 public:
  // The comma operator runs touched(), which returns nothing, and then yields a neutral value of
  // the return type. The override thus records the failure and still lets Export carry on, so the
  // test reports the misuse instead of ending inside the call.
  uint64_t ClientID() override { return touched(), 0; }
  std::string Delay() override { return touched(), ""; }
  // A reference has to name a live object, so this hands out the member matcher_, which lives as
  // long as the context. A local matcher would leave Export with a dangling reference.
  sdk::plugin::RegexpMatcher& GlobalRegexp() override { return touched(), matcher_; }
  uint64_t ItemID() override { return touched(), 0; }
  // The null pointer is harmless while Export keeps off the context. An Export that began to read
  // the Meta would first record the failure through touched() and then dereference null, so expect
  // a crash right after the failure message.
  sdk::plugin::Meta* Meta() override { return touched(), nullptr; }
  sdk::plugin::ResultWriter& Output() override { return touched(), writer_; }
  int64_t Timeout() override { return touched(), 0; }

 private:
  // Exists because GlobalRegexp() must return an object of the abstract matcher type. It answers
  // "no match" with an empty text and leaves the output pointer unwritten.
  struct Matcher : sdk::plugin::RegexpMatcher {
    std::pair<bool, std::string> Match(const std::string&, const std::string&, int64_t,
                                       std::string*) override {
      return {false, ""};
    }
  };
  // The concrete writer behind Output(). It reports no free slots and drops what is written, so a
  // result sent through the context, not returned from Export, would show up nowhere but in the
  // failure touched() records.
  struct Writer : sdk::plugin::ResultWriter {
    void Flush() override {}
    int64_t PersistSlotsAvailable() override { return 0; }
    int64_t SlotsAvailable() override { return 0; }
    void Write(sdk::plugin::Result*) override {}
  };

  // ADD_FAILURE records a failure without returning from the caller, which is why it can sit in a
  // helper. A fatal FAIL() would return from this helper only, and the override would go on just
  // the same.
  void touched() { ADD_FAILURE() << "Export consulted the request context"; }
  Matcher matcher_;
  Writer writer_;
};

using canned::registered;

// What an export gave, with the error already rendered to the text the agent would see. The tests
// that look at both members expect std::monostate in `value` whenever `error` is set.
struct Outcome {
  sdk::plugin::Value value;
  std::string error;  // rendered; empty when there was none
};

// Fixture for tests that share one registered plugin object. A client set by one test stays in
// that plugin when the next one starts, so a test that exports has to call serve() itself or set
// the client before its first export.
class SwarmPluginTest : public ::testing::Test {
 protected:
  // Puts a new querier with these answers behind the shared plugin. Since the querier is new,
  // asked() and deadlines() speak only of the requests made after the latest serve(). The plugin
  // and the fixture both hold it through a shared pointer. Call it between exports, not during
  // one, because the plugin expects `client` to stay put while handlers run.
  void serve(std::vector<CannedAnswer> answers) {
    querier_ = std::make_shared<CannedQuerier>(std::move(answers));
    registered().client = querier_;
  }

  // Calls Export as the agent would, with a context that fails the test when touched, and flattens
  // the pair it returns into an Outcome. A null error becomes the empty string, so `error` equal
  // to "" stands for success in the tests.
  Outcome run(const std::string& key, const std::vector<std::string>& params) {
    UntouchedContext ctx;
    auto [value, err] = registered().Export(key, params, ctx);
    // `value` is a structured binding and would be copied without the explicit move. The
    // conditional avoids calling Error() on the null error of a successful export.
    return {std::move(value), err ? err->Error() : ""};
  }

  // The integer value of an export that must succeed; the counts the Engine
  // keeps unsigned come as uint64_t, and these must fit int64 here.
  int64_t integer(const std::string& key, const std::string& param) {
    // Wraps the one identifier in a parameter list, so this helper suits the keys that take
    // exactly one parameter.
    Outcome o = run(key, {param});
    EXPECT_EQ(o.error, "");
    // The two integer alternatives are distinct types in the variant, so each has to be asked for
    // in turn. Trying int64_t first lets signed figures such as the restarts return without a
    // range test.
    if (const int64_t* v = std::get_if<int64_t>(&o.value)) return *v;
    const uint64_t* u = std::get_if<uint64_t>(&o.value);
    // in_range refuses an unsigned value above 2^63 - 1: 9223372036854775807 passes,
    // 9223372036854775808 does not. Without it the cast below would turn the larger one into a
    // negative number that a comparison might report in a confusing way. The null test must come
    // first, since the range test dereferences the pointer.
    if (u == nullptr || !std::in_range<int64_t>(*u)) {
      ADD_FAILURE() << key << " did not return an integer of int64";
      return -1;
    }
    return static_cast<int64_t>(*u);
  }

  // The counterpart of integer() for keys that answer with text. A failed export or another value
  // type records a failure and gives back "", so callers compare against something defined. EXPECT
  // and ADD_FAILURE are used because the fatal ASSERT forms compile only in functions returning
  // void.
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

  // The requests of the current querier in the order they were made, as the comparisons below rely
  // on that order. Needs an earlier serve(): until then querier_ is null.
  std::vector<canned::Query> asked() const { return querier_->asked(); }

  // Kept beside the plugin's own pointer so that a test can read the recorded requests and
  // deadlines after the export has returned.
  std::shared_ptr<CannedQuerier> querier_;
};

// The recorded swarm: services and the task answers recorded for five of them.
struct Recorded {
  // Does double duty: it is the service's name in the swarm and the tail of its fixture names, so
  // "idle" leads to "tasks-service-idle" and "tasks-service-idle-running".
  const char* name;
  const char* id;
};
// The five services that have task answers of their own. The service list holds eleven, so a task
// query for one of the other six, such as flaky, finds no answer in recordedSwarm().
constexpr Recorded kRecorded[] = {
    {"shop_web", "eizhxl3j2i73dn2uuth9cx24l"}, {"shop_worker", "lyxg8v7421ol3w0wumk41svei"},
    {"agent", "1bxp2ne0u0tlosipr8p6vlatd"},    {"idle", "9oz8je2dqoakp2t2785j492oc"},
    {"ghost", "nln55ng0b8qv3gfmyvn0t37nn"},
};

// The answers for the keys that read services or the tasks of a single service: one service list
// plus two task lists for each of the five recorded services, 11 answers in all. The whole-swarm
// keys need further answers, which their tests append.
std::vector<CannedAnswer> recordedSwarm() {
  std::vector<CannedAnswer> answers{{servicesQuery(), fixture("services"), std::nullopt}};
  for (const Recorded& r : kRecorded) {
    const std::string base = std::string("tasks-service-") + r.name;
    answers.push_back({tasksQuery(r.id), fixture(base), std::nullopt});
    // The Engine filters the running list itself, so it is recorded separately and not derived
    // from the full list. That keeps the running count tested against a real filter.
    answers.push_back({runningTasksQuery(r.id), fixture(base + "-running"), std::nullopt});
  }
  return answers;
}

// A hand-made service; labels none unless given.
std::string serviceJson(const std::string& id, const std::string& name, const std::string& mode,
                        const std::string& labels = "") {
  // Pastes its arguments in without escaping. `id` and `name` must therefore need no JSON escapes,
  // while `mode` and `labels` must be complete JSON values. For example ("s1", "web", "{}") gives
  // {"ID":"s1","Spec":{"Name":"web","Mode":{}}}.
  std::string s = R"({"ID":")" + id + R"(","Spec":{"Name":")" + name + R"(","Mode":)" + mode;
  // Empty text leaves the Labels member out altogether. That differs from inStack(""), which is
  // not empty text and yields a stack label whose value is empty; the discovery tests depend on
  // telling the two apart.
  if (!labels.empty()) s += R"(,"Labels":)" + labels;
  return s + "}}";
}
// replicated(3) gives {"Replicated":{"Replicas":3}}. The parameter is an int, so tests of negative
// or 64-bit counts write the mode out by hand.
std::string replicated(int n) { return R"({"Replicated":{"Replicas":)" + std::to_string(n) + "}}"; }
const std::string kGlobal = R"({"Global":{}})";
// A Labels object carrying the stack namespace label, from which the plugin takes a service's
// stack name. The stack text is inserted unescaped.
std::string inStack(const std::string& stack) {
  return R"({"com.docker.stack.namespace":")" + stack + R"("})";
}
// Joins ready JSON values into an array. The comma goes before each item but the first, so no
// items give "[]" and one item gives no comma.
std::string list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
  return s + "]";
}
// A task with just the members the per-service figures read. The fixed ID is fine here because
// these tests do not tell tasks apart by it. The default stamp is 1714557600 as Unix time, the
// base from which the expected values further down are counted.
std::string task(const std::string& state, const std::string& stamp = "2024-05-01T10:00:00Z") {
  return R"({"ID":"t","Status":{"State":")" + state + R"(","Timestamp":")" + stamp + R"("}})";
}

// Checks the registration from both ends: the name leads the registry to this very object, and the
// registry's metrics, taken together, are exactly the expected ones.
TEST_F(SwarmPluginTest, RegistersEveryKeyUnderDockerSwarm) {
  SwarmPlugin& p = registered();
  EXPECT_EQ(p.Name(), "DockerSwarm");
  auto accessor = sdk::plugin::GetByName("DockerSwarm");
  // Fatal, because the next statement dereferences the result.
  ASSERT_EQ(accessor.error(), nullptr);
  EXPECT_EQ(*accessor, &p);

  // Adding a key to the metric table means adding it here with its description, and also to the
  // arity and deadline tests below, which compare their coverage with the table.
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
      {"swarm.services.stats",
       "Returns the replica counts, task history, update state and last task error of every "
       "service."},
      {"swarm.nodes.discovery", "Discover Docker Swarm nodes."},
      {"swarm.nodes.status",
       "Returns the role, availability, state and manager status of every node."},
      {"swarm.managers.health", "Returns the reachable managers, quorum and leader of the swarm."},
      {"swarm.nodes.resources",
       "Returns the CPUs and memory of every node and what the tasks placed on it reserve."},
      {"swarm.node.local",
       "Returns the local node's swarm state and the managers it knows; answers on workers too."},
      {"swarm.networks.usage",
       "Returns the addresses every swarm network has, what takes them and the tasks that wait for "
       "one."},
  };
  // Built from the whole global registry, so the comparison catches a surplus key as well as an
  // absent one. It also means that another plugin registering metrics in this test program would
  // make the test fail.
  std::map<std::string, std::string> got;
  for (const auto& [key, metric] : sdk::plugin::RegisteredMetrics) {
    EXPECT_EQ(metric->Plugin, &p) << key;
    got[key] = metric->Description;
  }
  EXPECT_EQ(got, want);
  // The map comparison looks at the registry, this one at the plugin's own table. Equal sizes show
  // that the table holds no row beyond the 15 registered keys.
  EXPECT_EQ(p.metrics.size(), want.size());
}

// Registering the same keys twice must give an error, not replace the first plugin's entries. The
// bare registered() call makes sure that the first plugin holds the keys before the second one
// tries; when this test runs alone nothing else would have done so.
TEST_F(SwarmPluginTest, SecondPluginIsRefusedWithWrappedRegistryError) {
  registered();
  // Static: the registry must not keep it, but if it did it would outlive the test.
  static auto* other = new SwarmPlugin;
  // Called directly, as the start-up would do it, so the text checked is the wrap of
  // registerMetrics() around the registry's own message, capitalised and closed with a full stop
  // by the rendering.
  sdk::errs::Error err = other->registerMetrics();
  ASSERT_NE(err, nullptr);
  // Which key is refused first depends on the set's order.
  std::set<std::string> allowed;
  // Collects one permitted message for each key, and the error has to equal one of them. Asking
  // for a particular key would tie the test to the iteration order.
  for (const auto& [key, metric] : registered().metrics) {
    allowed.insert("Failed to register metrics: cannot register duplicate metric \"" + key + "\".");
  }
  EXPECT_TRUE(allowed.count(err->Error())) << err->Error();
}

// Swaps the shared plugin's logger for a recording one, runs Start and Stop, and puts the old
// logger back before checking, so later tests do not write into this recorder.
TEST_F(SwarmPluginTest, StartAndStopLogThroughTheLogger) {
  struct Recorder : sdk::log::Logger {
    void Logf(sdk::log::Level level, std::string_view format, sdk::text::Args args) override {
      // Guards `lines` while a message is appended, so Logf may be entered from more than one
      // thread.
      std::lock_guard lock(mu);
      // Renders the message at once. The format arrives as a string_view, which does not own its
      // characters, so keeping it for later could leave it pointing at text that is gone.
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
  // Restored before the EXPECT on purpose: whatever the comparison finds, the shared plugin no
  // longer refers to this test's recorder.
  p.Logger = saved;
  const std::vector<std::pair<sdk::log::Level, std::string>> want = {
      {sdk::log::Info, "DockerSwarm plugin started"},
      {sdk::log::Info, "DockerSwarm plugin stopped"},
  };
  // Compares level, text and order together, so a changed log level or a swapped message fails as
  // well.
  EXPECT_EQ(recorder->lines, want);
}

// Key lookup is exact. Another letter case or a trailing space makes an unknown key, and that is
// settled before the Engine is asked, which the empty request list at the end confirms for the
// four cases together.
TEST_F(SwarmPluginTest, UnknownKeysMakeNoEngineRequest) {
  serve({});
  // The wanted texts show what the rendering does at the end of a message: trailing space goes and
  // a full stop is added. So "swarm.stack.health " is refused with a text that reads like the
  // valid key, and the empty key leaves just "Unknown metric.".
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

// Real answers are served although none should be used. If a key lost its count check its handler
// could run, and the test would then see a value, another error text or a recorded request.
TEST_F(SwarmPluginTest, WrongParameterCountsAreRefusedBeforeTheEngine) {
  serve(recordedSwarm());
  struct Key {
    const char* key;
    bool takesOne;  // else none
    const char* message;
  };
  // One row for each registered key with its exact error text. `takesOne` selects the lists of
  // wrong parameters, and the comparison of `covered` at the end fails when a new key has no row
  // here.
  const Key keys[] = {
      {"swarm.services.discovery", false, "expected no parameters for service discovery"},
      {"swarm.stacks.discovery", false, "expected no parameters for stack discovery"},
      {"swarm.services.stats", false, "expected no parameters for services stats"},
      {"swarm.nodes.discovery", false, "expected no parameters for node discovery"},
      {"swarm.nodes.status", false, "expected no parameters for nodes status"},
      {"swarm.managers.health", false, "expected no parameters for managers health"},
      {"swarm.nodes.resources", false, "expected no parameters for nodes resources"},
      {"swarm.node.local", false, "expected no parameters for local node"},
      {"swarm.networks.usage", false, "expected no parameters for networks usage"},
      {"swarm.service.replicas_desired", true, "expected 1 parameter for desired replicas"},
      {"swarm.service.replicas_running", true, "expected 1 parameter for running tasks"},
      {"swarm.service.restarts", true, "expected 1 parameter for service restarts"},
      {"swarm.service.tasks", true, "expected 1 parameter for service task count"},
      {"swarm.service.last_restart", true, "expected 1 parameter for service last restart"},
      {"swarm.stack.health", true, "expected 1 parameter for stack health"},
  };
  // Too few and too many for every key: a check in one direction only fails.
  const std::vector<std::vector<std::string>> wrongForOne = {{}, {"shop", "db"}, {"", ""}};
  // {""} belongs here because an empty string is still one parameter. A check that looked for
  // empty text instead of counting would let it through.
  const std::vector<std::vector<std::string>> wrongForNone = {{""}, {"x"}, {"x", "y"}};
  std::set<std::string> covered;
  for (const Key& k : keys) {
    covered.insert(k.key);
    // Binds a reference to one of the two lists. Both operands are const objects of the same type,
    // so the conditional yields the chosen list itself and copies nothing.
    for (const std::vector<std::string>& params : k.takesOne ? wrongForOne : wrongForNone) {
      SCOPED_TRACE(::testing::Message() << k.key << " with " << params.size() << " parameters");
      Outcome o = run(k.key, params);
      EXPECT_EQ(o.error, std::string("Failed to execute handler: ") + k.message + ".");
      // A refused call must hand back no value beside the error, not even an empty text or a zero
      // that could be taken for a figure.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(o.value));
    }
  }
  // Checked once after the loops: serve() ran once, so this list covers every call above it.
  EXPECT_TRUE(asked().empty());
  std::set<std::string> registeredKeys;
  for (const auto& [key, entry] : registered().metrics) registeredKeys.insert(key);
  EXPECT_EQ(covered, registeredKeys) << "a key without its arity cases";
}

// Every Engine request of an export is handed one deadline, 30 s after Export
// began: judged against the clock read just before and just after Export, so
// the bound is as tight as the call is short, however loaded the machine.
TEST_F(SwarmPluginTest, EveryRequestOfAnExportEndsThirtySecondsAfterExportBegan) {
  using std::chrono::nanoseconds;
  // Built once and served afresh for each case. The additions to recordedSwarm() are the lists
  // that the whole-swarm keys read.
  std::vector<CannedAnswer> answers = recordedSwarm();
  answers.push_back({canned::servicesStatusQuery(), fixture("services-status"), std::nullopt});
  answers.push_back({allTasksQuery(), fixture("tasks"), std::nullopt});
  answers.push_back({nodesQuery(), fixture("nodes"), std::nullopt});
  answers.push_back({infoQuery(), fixture("info"), std::nullopt});
  answers.push_back({{"networks", std::nullopt},
                     canned::recorded("real-swarm/networks", "networks"),
                     std::nullopt});
  // Parameters that let each key make all its requests: the stack health of
  // "shop" reads the running tasks of each of its services.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"swarm.services.discovery", {}},
      {"swarm.stacks.discovery", {}},
      {"swarm.service.replicas_desired", {"shop_web"}},
      {"swarm.service.replicas_running", {"shop_web"}},
      {"swarm.service.restarts", {"shop_web"}},
      {"swarm.service.tasks", {"shop_web"}},
      {"swarm.service.last_restart", {"shop_web"}},
      {"swarm.stack.health", {"shop"}},
      {"swarm.services.stats", {}},
      {"swarm.nodes.discovery", {}},
      {"swarm.nodes.status", {}},
      {"swarm.managers.health", {}},
      {"swarm.nodes.resources", {}},
      {"swarm.node.local", {}},
      {"swarm.networks.usage", {}},
  };
  // Gathers the keys that have a case, to be held against the metric table after the loop, so a
  // newly registered key cannot go without a deadline test.
  std::set<std::string> covered;
  for (const auto& [key, params] : cases) {
    SCOPED_TRACE(key);
    covered.insert(key);
    // A new querier for each key. With a shared one the deadlines of earlier exports would mix
    // with the present ones and the test for equal deadlines would fail.
    serve(answers);
    // Read immediately before the call. Export takes its own clock reading later than this one,
    // which makes the 30 s below a true lower bound.
    const auto before = std::chrono::steady_clock::now();
    const Outcome o = run(key, params);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(o.error, "");
    const std::vector<client::Deadline> deadlines = querier_->deadlines();
    // Fatal because deadlines.front() on an empty vector is undefined. It also keeps a key that
    // asked nothing from passing the loop below unseen.
    ASSERT_FALSE(deadlines.empty()) << "no Engine request";
    for (const client::Deadline d : deadlines) {
      // Equal deadlines show that the limit belongs to the export as a whole. If each request
      // started its own 30 s, a key with two requests could run for up to 60 s.
      EXPECT_EQ((d - deadlines.front()).count(), 0) << "a request with a deadline of its own";
    }
    const int64_t fromStart = nanoseconds(deadlines.front() - before).count();
    // Export reads the clock somewhere between `before` and `after`, so its deadline lies between
    // before + 30 s and after + 30 s. With a call of 5 ms whose reading falls 1 ms in, fromStart
    // is 30.001 s and has to lie from 30 to 30.005 s.
    EXPECT_GE(fromStart, nanoseconds(std::chrono::seconds(30)).count());
    EXPECT_LE(fromStart, nanoseconds(std::chrono::seconds(30) + (after - before)).count());
  }
  std::set<std::string> registeredKeys;
  for (const auto& [key, entry] : registered().metrics) registeredKeys.insert(key);
  EXPECT_EQ(covered, registeredKeys) << "a key without its case";
}

// Pins the full text, member order included, for eleven services. A service in a stack gets stack,
// underscore and name as its key, so shop_web in shop becomes shop_shop_web, the stack showing
// twice because the name already carries it. A service outside any stack has the stack name
// "standalone" and its bare name as key.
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
  // One service list is enough for the discovery. A task request, or a lookup per service, would
  // show up here.
  EXPECT_EQ(asked(), once);
}

// The entries of a stack discovery, sorted: their order is not part of the value.
std::vector<std::string> stackEntries(std::string lld) {
  // Splits the array text without a JSON parser, which works because the entries are flat objects.
  // A stack name that itself contained the text },{ would be cut in two, so keep such names out of
  // the cases that use this.
  std::vector<std::string> entries;
  // The size is tested first because front() and back() need a non-empty string. It also refuses a
  // lone "[" that would otherwise count as both brackets.
  if (lld.size() < 2 || lld.front() != '[' || lld.back() != ']') {
    ADD_FAILURE() << "not an array: " << lld;
    return entries;
  }
  lld = lld.substr(1, lld.size() - 2);
  // An empty array leaves empty text once the brackets are off. The condition then skips the loop,
  // so "[]" gives no entries and not a single empty one.
  for (size_t start = 0; !lld.empty();) {
    const size_t end = lld.find("},{", start);
    // The closing brace stays with the left entry. In {1},{2} the separator is found at 2, so
    // three characters from 0 give {1}, and the next start, end + 2, is 4, the opening brace of
    // {2}. With no separator left, the length npos takes the rest of the text.
    entries.push_back(lld.substr(start, end == std::string::npos ? end : end + 1 - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The recorded eleven services fall into three stacks: two in db, two in shop and seven unlabelled
// ones, which are gathered under "standalone". The wanted list is written in sorted order because
// stackEntries() sorts what it finds.
TEST_F(SwarmPluginTest, StackDiscoveryListsEachStackOnce) {
  serve(recordedSwarm());
  const std::vector<std::string> want = {R"({"{#STACK.NAME}":"db"})", R"({"{#STACK.NAME}":"shop"})",
                                         R"({"{#STACK.NAME}":"standalone"})"};
  EXPECT_EQ(stackEntries(text("swarm.stacks.discovery", {})), want);
  const std::vector<canned::Query> once = {servicesQuery()};
  EXPECT_EQ(asked(), once);
}

// Serves one body to both discoveries and so shows how the two treat the same service: each
// service has an entry of its own, while a stack shared by several is listed once.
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
    // Both keys below are answered from this one canned service list, so they describe the same
    // swarm.
    serve({{servicesQuery(), c.body, std::nullopt}});
    EXPECT_EQ(text("swarm.services.discovery", {}), c.servicesWant);
    EXPECT_EQ(stackEntries(text("swarm.stacks.discovery", {})), c.stacksWant);
  }
}

// Figures of a real swarm through the single keys. For shop_worker they hang together: 5 tasks, 1
// running, and so 4 restarts, because a restart is counted as a task that is not in the running
// state.
TEST_F(SwarmPluginTest, PerServiceMetricsOfTheRecordedSwarm) {
  struct Case {
    const char* key;
    const char* identifier;
    int64_t want;
  };
  // For ghost the restart count takes in a task that is still "ready": being on the way to running
  // does not exempt a task. The global service agent has a desired count of 1, and a service with
  // nothing running reports a last restart of 0.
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

// Pins the order and the number of requests. The value is ignored on purpose; the test above
// judges that.
TEST_F(SwarmPluginTest, EngineRequestsOfEachMetric) {
  // The test passes the service key, yet this ID has to appear in the task filters. It shows that
  // the lookup turns whatever identifier was sent into the Engine's ID before tasks are asked for.
  const std::string id = "lyxg8v7421ol3w0wumk41svei";
  struct Case {
    const char* key;
    std::vector<canned::Query> want;
  };
  // The desired count comes from the service list alone. The running count asks for the filtered
  // task list, while the other three keys take the full task history.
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

// The lookup goes through the services in the Engine's order and tests name, ID and key on each
// one before moving on. The first service that matches in any of the three ways wins, so an exact
// name further down the list does not beat a key match higher up.
TEST_F(SwarmPluginTest, LookupWalksServicesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> services;
    const char* identifier;
    // The two services of a case have different replica counts, 3 for the first and 5 for the
    // second, so the number alone names the service found.
    int64_t desired;  // tells which service was found
  };
  // In the third case web in stack shop has the key shop_web and comes before the service really
  // named shop_web, so the answer is 3. In the fourth the first web has no stack, its key is plain
  // "web", and the search goes on to the second one and gives 5.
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

// An identifier that fits no service ends in an error quoting it as sent. Matching is exact:
// letter case, a leading space and a trailing dot each make it fail.
TEST_F(SwarmPluginTest, LookupFailures) {
  // No task lists are served. The five keys have to fail at the lookup with the same text, so none
  // of them gets as far as asking for tasks.
  serve({{servicesQuery(),
          list({serviceJson("a1", "web", replicated(1), inStack("shop")),
                serviceJson("b1", "db", replicated(1))}),
          std::nullopt}});
  // "standalone_db" is not found because a service outside any stack has its bare name as key. The
  // texts also show the rendering: the empty identifier leaves "not found:" and a full stop, "
  // web" keeps its own space beside the separator, and "shop_web." already ends in a full stop and
  // gets no second one.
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

// Covers where the desired count comes from: the replica number if there is one, else 1 for a
// global service, else an error. A Replicated object without a number, or with null, does not stop
// a Global beside it from giving 1.
TEST_F(SwarmPluginTest, DesiredReplicasByMode) {
  struct Case {
    const char* mode;
    const char* want;  // the value, or the error text
  };
  // The two numbers just outside uint64, 2^64 and -1, must fail while decoding and are not clamped
  // or wrapped. 9223372036854775808 is the first value a signed 64-bit integer could not hold, so
  // it shows that the whole path stays unsigned.
  const Case cases[] = {
      {R"({"Replicated":{"Replicas":7}})", "7"},
      {R"({"Replicated":{"Replicas":0}})", "0"},
      // Unsigned, as the Engine keeps it, up to 2^64 - 1.
      {R"({"Replicated":{"Replicas":9223372036854775807}})", "9223372036854775807"},
      {R"({"Replicated":{"Replicas":9223372036854775808}})", "9223372036854775808"},
      {R"({"Replicated":{"Replicas":18446744073709551615}})", "18446744073709551615"},
      {R"({"Replicated":{"Replicas":18446744073709551616}})",
       "Failed to execute handler: cannot unmarshal JSON: json: cannot unmarshal number "
       "18446744073709551616 into field Spec.Mode.Replicated.Replicas of type uint64."},
      {R"({"Replicated":{"Replicas":-1}})",
       "Failed to execute handler: cannot unmarshal JSON: json: cannot unmarshal number -1 into "
       "field Spec.Mode.Replicated.Replicas of type uint64."},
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
    // A success of another integer type lands in the else branch, where the empty error text does
    // not equal the wanted number. So this also checks that the key returns uint64_t, for a global
    // service too.
    if (const uint64_t* v = std::get_if<uint64_t>(&o.value)) {
      EXPECT_EQ(std::to_string(*v), c.want);
      EXPECT_EQ(o.error, "");
    } else {
      EXPECT_EQ(o.error, c.want);
    }
  }
}

// Three keys over one task list. In each case restarts is the total less the running count, as in
// 4 tasks with 1 running, which gives 3.
TEST_F(SwarmPluginTest, TaskCountsByState) {
  struct Case {
    const char* name;
    std::vector<std::string> tasks;
    int64_t running, restarts, total;
  };
  // The last case fixes what "running" means: "starting", the empty state and "Running" with a
  // capital each count as not running, and therefore as restarts.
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

// The key gives the latest stamp among the tasks in state running, as Unix seconds, and 0 when
// none of them has a usable one.
TEST_F(SwarmPluginTest, LastRestartOfRunningTasks) {
  struct Case {
    const char* name;
    std::vector<std::string> tasks;
    int64_t want;
  };
  // Stamps have to be compared as instants. 12:00 at +02:00 is 10:00 UTC, 1714557600, and so
  // earlier than 11:00Z, 1714561200, although its text sorts later. 12:30 at +01:00 is 11:30 UTC,
  // 1714563000, and wins. Fractions are cut, not rounded: .999999999 adds nothing. The 1969 stamp
  // would be -14182940 but the key answers 0. Month 13 does not parse, and that task is passed
  // over without failing the key.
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
    // Asked by the ID s1, where the counts above were asked by name.
    EXPECT_EQ(integer("swarm.service.last_restart", "s1"), c.want);
  }
}

// An Engine failure comes out with one prefix, whether the service list or a later task list
// failed, and whatever kind of key was asked.
TEST_F(SwarmPluginTest, EngineErrorsReachTheAgentWrappedOnce) {
  const std::string services = list({serviceJson("s1", "web", replicated(1), inStack("shop"))});
  struct Case {
    const char* name;
    std::vector<CannedAnswer> answers;
    const char* key;
    std::vector<std::string> params;
    const char* want;
  };
  // The third member of an answer decides success: nullopt is a good answer, while a text is a
  // failure even when empty. The cases with "" make sure that an error without a message is still
  // an error, rendered as the prefix alone, and is not taken for an empty list.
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

// A body of the wrong shape has to fail the key with the decoder's reason inside two wraps, for
// the service list as well as for the task list.
TEST_F(SwarmPluginTest, UndecodableAnswersAreWrapped) {
  const std::string services = list({serviceJson("s1", "web", replicated(1), inStack("shop"))});
  // The decoder's own reason follows the wrap; take it from the decoder.
  auto expected = [](const std::string& body, bool asTasks) {
    // Runs the same decoder on the same body as the handler would, so the test does not repeat the
    // decoder's wording. `asTasks` must match the list that holds the bad body, or the reason
    // would come from the wrong decoder.
    const sdk::errs::Error err =
        asTasks ? client::DecodeTasks(body).error() : client::DecodeServices(body).error();
    EXPECT_NE(err, nullptr) << body;
    // The inner wrap is the one the reads add, the outer one is Export's. Error() on the outermost
    // then gives the capital letter and the final full stop.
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
  // Each row sets exactly one of the two bodies. The first four break the service list; the others
  // leave it good so that the lookup succeeds and the task list is reached.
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
    // The conditional turns only the chosen operand into a string, so the null servicesBody of a
    // task row is never read as text.
    serve({{servicesQuery(), tasks ? services : c.servicesBody, std::nullopt},
           {tasksQuery("s1"), tasks ? c.tasksBody : "", std::nullopt},
           {runningTasksQuery("s1"), tasks ? c.tasksBody : "", std::nullopt}});
    const std::string want = expected(tasks ? c.tasksBody : c.servicesBody, tasks);
    EXPECT_EQ(run(c.key, c.params).error, want);
    // Guards the computed expectation itself. The other side is built with the same Wrap function,
    // so this literal prefix is what ties the test to the words the agent sees. rfind with
    // position 0 is a starts-with test.
    EXPECT_EQ(want.rfind("Failed to execute handler: cannot unmarshal JSON: ", 0), 0u) << want;
  }
}

// A service is healthy when its running tasks reach the desired count; running more than desired
// is healthy too. A service whose desired count or tasks cannot be determined counts as unhealthy
// and does not fail the key.
TEST_F(SwarmPluginTest, StackHealth) {
  // One service of a case with the answer to its running tasks query kept apart, so that a request
  // for one service can fail while the others succeed.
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
  // Builds a service whose ID is also its name. Leaving out the number of running tasks makes the
  // Engine refuse that service's task request.
  auto svc = [](const std::string& id, const std::string& mode, const std::string& stack,
                std::optional<int> running) {
    // Stack "-": no labels at all.
    Svc s{id, serviceJson(id, id, mode, stack == "-" ? "" : inStack(stack)), std::nullopt};
    // The parentheses pick the constructor taking a count and a value, so 2 gives two running
    // tasks. With 0 the list is empty but present, which is a good answer and not a failed one.
    if (running) s.running = std::vector<std::string>(*running, task("running"));
    return s;
  };
  // The digits of the percentage depend on dividing first: 2/3 is 0.6666666666666666, and times
  // 100 that prints as 66.66666666666666, where 200/3 would end in 67. In "one of six" only a
  // passes, with 0 running of 0 desired; b, c and d have 0 of 1, e has no desired count despite
  // its 5 tasks, and f's request fails.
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
    // Answers are set up for services of other stacks as well. Their figures must not leak in: the
    // service z in "other" is unhealthy, and the shop stack still shows 100 per cent.
    for (const Svc& s : c.services) {
      if (s.running) {
        answers.push_back({runningTasksQuery(s.id), list(*s.running), std::nullopt});
      } else {
        // The text of this failure appears in none of the wanted values, as the health key
        // swallows it and counts the service as unhealthy.
        answers.push_back({runningTasksQuery(s.id), "", "tasks unavailable"});
      }
    }
    serve(answers);
    Outcome o = run("swarm.stack.health", {c.stack});
    // The error text is looked at before the value because `want` holds either of the two. A
    // success where an error was wanted still fails, since the JSON does not equal the error text.
    if (o.error.empty()) {
      const std::string* v = std::get_if<std::string>(&o.value);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, c.want);
    } else {
      EXPECT_EQ(o.error, c.want);
    }
  }
}

// Service a has neither replicas nor global mode, so no running count could make it healthy and
// its tasks are not asked for. It still counts towards the total: 1 healthy of 2 gives 50.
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
  // The request list has the service list and b's tasks and nothing for a, so the skipped request
  // is proved by its absence here.
  EXPECT_EQ(asked(), want);
}

// shop_worker counts as healthy although the per-service test shows 4 restarts for it. Health
// compares the present running and desired counts and takes no account of the task history.
TEST_F(SwarmPluginTest, StackHealthOfTheRecordedShopStack) {
  serve(recordedSwarm());
  EXPECT_EQ(
      text("swarm.stack.health", {"shop"}),
      R"({"health_percentage":100,"healthy_services":2,"total_services":2,"unhealthy_services":0})");
}

// A task of a hand-made swarm, with what the stats read from it.
struct SwarmTask {
  // Ties the task to a service. An ID that no listed service has makes a leftover task, which the
  // stats must ignore.
  std::string serviceID;
  // The state the swarm wants for the task, as opposed to `state`, the one it is in. The two
  // differ for a task that is being stopped: desired "shutdown" while still "running".
  std::string desired;
  std::string state;
  // Time of the last state change. The last restart and the time of the last error are read from
  // it.
  std::string stamp;
  std::string err;
  // Creation time, from which the waiting time of a task is told. It defaults to empty so that the
  // many tasks that do not need it can leave it off.
  std::string created = "";
  // Builds the task object and leaves out CreatedAt and Err when they are empty, so these cases
  // show a task where the members are absent. Texts go in unescaped and must contain nothing that
  // JSON would need escaped.
  std::string json() const {
    std::string j = R"({"ID":"t","ServiceID":")" + serviceID + R"(","DesiredState":")" + desired +
                    '"';
    if (!created.empty()) j += R"(,"CreatedAt":")" + created + '"';
    j += R"(,"Status":{"State":")" + state + R"(","Timestamp":")" + stamp + '"';
    if (!err.empty()) j += R"(,"Err":")" + err + '"';
    return j + "}}";
  }
};

// What an Engine holding these services and tasks answers: the service list,
// the whole task list, and each service's lists as its filters select them.
std::vector<CannedAnswer> swarmAnswers(
    const std::vector<std::pair<std::string, std::string>>& services,
    const std::vector<SwarmTask>& tasks) {
  // Imitates what the Engine's filters would select, so the stats, which read the whole task list,
  // and the single keys, which read filtered ones, can be compared over the same tasks.
  std::vector<std::string> serviceJsons, all;
  for (const auto& [id, json] : services) serviceJsons.push_back(json);
  for (const SwarmTask& t : tasks) all.push_back(t.json());
  // The same service list is given under two queries: the single keys ask for the plain one, the
  // stats for the one with the Engine's own counts.
  std::vector<CannedAnswer> answers = {{servicesQuery(), list(serviceJsons), std::nullopt},
                                       {canned::servicesStatusQuery(), list(serviceJsons),
                                        std::nullopt},
                                       {allTasksQuery(), list(all), std::nullopt}};
  for (const auto& [id, json] : services) {
    std::vector<std::string> own, running;
    for (const SwarmTask& t : tasks) {
      if (t.serviceID != id) continue;
      own.push_back(t.json());
      // Selects by the desired state, not the present one, as the running query's filter does. A
      // task with desired "running" but state "starting" is in this list, and the handler still
      // has to test the state itself.
      if (t.desired == "running") running.push_back(t.json());
    }
    answers.push_back({tasksQuery(id), list(own), std::nullopt});
    answers.push_back({runningTasksQuery(id), list(running), std::nullopt});
  }
  return answers;
}

// The single keys through Export, asked by service ID.
canned::SingleKey throughExport() {
  // The lambda captures nothing and uses whatever client the shared plugin has when it is called.
  // The comparisons must therefore run before the next serve().
  return [](const std::string& key, const std::string& id) -> HandlerResult {
    UntouchedContext ctx;
    auto [value, err] = registered().Export(key, {id}, ctx);
    // Takes off the wrap Export added, so the caller gets the handler's own error in the form that
    // a direct handler call would return.
    if (err) return err->Unwrap();
    return std::move(value);
  };
}

// The members after last_error of a service that is no job, without the
// Engine's counts, an image or update times.
std::string plainTail(int64_t lastErrorAt, const std::map<std::string, int64_t>& states) {
  // Starts with a comma and ends with the brace that closes the row, so it can be appended
  // straight after the last_error member. The three nulls stand for a service without
  // ServiceStatus; pending_since is 0 because the tasks in these cases have no creation time.
  return R"(,"last_error_at":)" + std::to_string(lastErrorAt) +
         R"(,"image":"","desired_tasks":null,"running_tasks":null,"completed_tasks":null,)"
         R"("task_states":)" +
         canned::taskStates(states) +
         R"(,"pending_since":0,"update_started":0,"update_completed":0,"update_message":"",)"
         R"("completions_wanted":null})";
}

// Checks the whole text of the stats, then the requests, and then that each row gives the same
// figures as the single keys.
TEST_F(SwarmPluginTest, ServicesStatsOfHandMadeSwarms) {
  // Written out by hand because serviceJson() has no place for an UpdateStatus, which sits beside
  // Spec and not inside it.
  const std::string updating =
      R"({"ID":"a","Spec":{"Name":"web","Mode":{"Replicated":{"Replicas":2}},)"
      R"("Labels":{"com.docker.stack.namespace":"shop"}},"UpdateStatus":{"State":"paused"}})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> services;
    std::vector<SwarmTask> tasks;
    std::string want;
  };
  // Service a has 6 tasks, 3 of them in state running, so restarts is 3. replicas_running is 2,
  // since the third is no longer meant to run, but its stamp 10:06 is still the last restart,
  // 1714557960. Of the errors the one at 09:00:01.1 is the latest and gives 1714554001; the one
  // with an unreadable stamp loses to it. When no error has a usable stamp the first in the list
  // stays and its time is 0.
  const Case cases[] = {
      {"empty swarm", {}, {}, "[]"},
      {"tasks of services that are gone",
       {},
       {{"gone", "running", "running", "2024-05-01T10:00:00Z", ""}},
       "[]"},
      {"replicated in an update, global, and no mode",
       {{"a", updating},
        {"b", serviceJson("b", "agent", kGlobal)},
        {"c", serviceJson("c", "odd<&>", "{}", inStack("x"))}},
       {
           {"a", "running", "running", "2024-05-01T10:00:00Z", ""},
           {"a", "running", "running", "2024-05-01T10:05:00Z", ""},
           // Being stopped: not meant to run, but running still.
           {"a", "shutdown", "running", "2024-05-01T10:06:00Z", ""},
           {"a", "shutdown", "failed", "2024-05-01T09:00:00.9Z", "task: non-zero exit (137)"},
           {"a", "shutdown", "rejected", "2024-05-01T09:00:01.1Z", "No such image: x"},
           {"a", "shutdown", "failed", "not a stamp", "older than any stamp"},
           {"b", "running", "running", "2024-05-01T08:00:00Z", ""},
           {"b", "running", "starting", "2024-05-01T11:00:00Z", ""},
           {"c", "running", "pending", "2024-05-01T07:00:00Z",
            "no suitable node (scheduling constraints not satisfied on 2 nodes)"},
           {"gone", "running", "running", "2024-05-01T12:00:00Z", ""},
       },
       R"([{"id":"a","name":"web","stack":"shop","key":"shop_web","mode":"replicated",)"
       R"("replicas_desired":2,"replicas_running":2,"restarts":3,"tasks":6,)"
       R"("last_restart":1714557960,"update_state":"paused","last_error":"No such image: x")" +
           plainTail(1714554001, {{"running", 3}, {"failed", 2}, {"rejected", 1}}) +
           R"(,{"id":"b","name":"agent","stack":"standalone","key":"agent","mode":"global",)"
           R"("replicas_desired":1,"replicas_running":1,"restarts":1,"tasks":2,)"
           R"("last_restart":1714550400,"update_state":"","last_error":"")" +
           plainTail(0, {{"running", 1}, {"starting", 1}}) +
           R"(,{"id":"c","name":"odd\u003c\u0026\u003e","stack":"x","key":"x_odd\u003c\u0026\u003e",)"
           R"("mode":"","replicas_desired":null,"replicas_running":0,"restarts":1,"tasks":1,)"
           R"("last_restart":0,"update_state":"",)"
           R"x("last_error":"no suitable node (scheduling constraints not satisfied on 2 nodes)")x" +
           plainTail(1714546800, {{"pending", 1}}) + "]"},
      {"an error without a usable stamp",
       {{"a", serviceJson("a", "web", replicated(1))}},
       {{"a", "shutdown", "failed", "", "first"}, {"a", "shutdown", "failed", "", "second"}},
       R"([{"id":"a","name":"web","stack":"standalone","key":"web","mode":"replicated",)"
       R"("replicas_desired":1,"replicas_running":0,"restarts":2,"tasks":2,"last_restart":0,)"
       R"("update_state":"","last_error":"first")" +
           plainTail(0, {{"failed", 2}}) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(swarmAnswers(c.services, c.tasks));
    const std::string value = text("swarm.services.stats", {});
    EXPECT_EQ(value, c.want);
    // However many services there are, the stats make two requests: the services with the Engine's
    // counts and the whole task list.
    const std::vector<canned::Query> two = {canned::servicesStatusQuery(), allTasksQuery()};
    // Has to come before the loop below, because the single keys ask the same querier and would
    // add their requests to this list.
    EXPECT_EQ(asked(), two);
    for (const canned::StatsRow& row : canned::statsRows(value)) {
      canned::expectSingleKeysAgree(row, throughExport());
    }
  }
}

// Services, tasks and the filtered task lists all recorded from one Engine:
// the desired-state filter the single key leaves to the Engine gives the
// count the stats make of the whole list.
TEST_F(SwarmPluginTest, ServicesStatsOfTheRecordedSwarmEqualTheSingleKeys) {
  // The recorded answers serve the single keys, and the two whole lists added to them serve the
  // stats.
  std::vector<CannedAnswer> answers = recordedSwarm();
  answers.push_back({canned::servicesStatusQuery(), fixture("services-status"), std::nullopt});
  answers.push_back({allTasksQuery(), fixture("tasks"), std::nullopt});
  serve(answers);
  const std::vector<canned::StatsRow> rows = canned::statsRows(text("swarm.services.stats", {}));
  ASSERT_EQ(rows.size(), 11u);
  // Six of the eleven rows have no recorded task lists and are skipped. Counting the compared ones
  // keeps the test from passing when no ID matched at all.
  size_t compared = 0;
  for (const canned::StatsRow& row : rows) {
    for (const Recorded& r : kRecorded) {
      if (row.id != r.id) continue;
      canned::expectSingleKeysAgree(row, throughExport());
      ++compared;
    }
  }
  // The counter has to reach 5, so each recorded service must have turned up among the rows.
  EXPECT_EQ(compared, std::size(kRecorded));
}

// A swarm caught in the middle of an update. The restarts again are tasks less running ones: web
// has 4 tasks with 3 running, failer 3 with none. agent runs 3 tasks but shows a desired count of
// 1, the fixed figure for a global service.
TEST_F(SwarmPluginTest, ServicesStatsOfARollingUpdateWithFailingTasks) {
  serve({{canned::servicesStatusQuery(), swarmFixture("updating-services"), std::nullopt},
         {allTasksQuery(), swarmFixture("tasks-with-errors"), std::nullopt}});
  struct Want {
    const char* name;
    const char* mode;
    int64_t desired, running, restarts, tasks;
    const char* update;
    const char* error;
  };
  // As the client shows them (cli.txt): web 3/3 updating, failer 0/1 failing.
  const Want want[] = {
      {"pinned", "replicated", 1, 1, 0, 1, "", ""},
      {"failer", "replicated", 1, 0, 3, 3, "", "task: non-zero exit (3)"},
      {"web", "replicated", 3, 3, 1, 4, "updating", ""},
      {"agent", "global", 1, 3, 0, 3, "", ""},
  };
  const std::vector<canned::StatsRow> rows = canned::statsRows(text("swarm.services.stats", {}));
  // Fatal, since the loop indexes both lists by the same position. The rows come in the order of
  // the wanted list, so a changed order fails on the names.
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].mode, want[i].mode);
    EXPECT_EQ(rows[i].replicas_desired, want[i].desired);
    EXPECT_EQ(rows[i].replicas_running, want[i].running);
    EXPECT_EQ(rows[i].restarts, want[i].restarts);
    EXPECT_EQ(rows[i].tasks, want[i].tasks);
    EXPECT_EQ(rows[i].update_state, want[i].update);
    EXPECT_EQ(rows[i].last_error, want[i].error);
    // Compares two truths: the last restart is 0 exactly for the service with nothing running. The
    // stamps themselves are not checked here.
    EXPECT_EQ(rows[i].last_restart == 0, want[i].running == 0);
  }
}

// Covers the discovery, with its three members for each node, and the status key over the same
// node list.
TEST_F(SwarmPluginTest, NodesDiscoveryAndStatus) {
  serve({{nodesQuery(), swarmFixture("nodes-node3-killed"), std::nullopt}});
  EXPECT_EQ(
      text("swarm.nodes.discovery", {}),
      R"([{"{#NODE.ID}":"0oe4apkjbz2b2rbz9rx0r12uu","{#NODE.HOSTNAME}":"node1","{#NODE.ROLE}":"manager"},)"
      R"({"{#NODE.ID}":"gdtxltbiamqkrtgipq923gyxu","{#NODE.HOSTNAME}":"node2","{#NODE.ROLE}":"manager"},)"
      R"({"{#NODE.ID}":"oy0tj2hzovnsurjamfdq1x0mc","{#NODE.HOSTNAME}":"node3","{#NODE.ROLE}":"manager"}])");

  struct Case {
    const char* name;
    std::string nodes;
    const char* want;
  };
  // A drained node is still "ready" and reachable; availability and state are separate members. A
  // node without a ManagerStatus, as workers are, gets an empty reachability and leader false, and
  // so does one whose Leader is null. Members the Engine leaves out come back as empty texts, so a
  // row has the same members whatever the node.
  const Case cases[] = {
      {"a leader, a drained manager and one down", swarmFixture("nodes-node3-killed"),
       R"([{"id":"0oe4apkjbz2b2rbz9rx0r12uu","hostname":"node1","role":"manager",)"
       R"("availability":"active","state":"ready","message":"","addr":"10.213.0.1",)"
       R"("engine_version":"20.10.24+dfsg1","manager_reachability":"reachable","leader":true},)"
       R"({"id":"gdtxltbiamqkrtgipq923gyxu","hostname":"node2","role":"manager",)"
       R"("availability":"drain","state":"ready","message":"","addr":"10.213.0.2",)"
       R"("engine_version":"20.10.24+dfsg1","manager_reachability":"reachable","leader":false},)"
       R"({"id":"oy0tj2hzovnsurjamfdq1x0mc","hostname":"node3","role":"manager",)"
       R"("availability":"active","state":"down","message":"heartbeat failure",)"
       R"("addr":"10.213.0.3","engine_version":"20.10.24+dfsg1",)"
       R"("manager_reachability":"unreachable","leader":false}])"},
      {"workers have no manager status", swarmFixture("workers-mgr-nodes"),
       R"([{"id":"5j2x1aey8o7gbz8ir8bu1fw01","hostname":"node3","role":"worker",)"
       R"("availability":"active","state":"ready","message":"","addr":"10.213.0.3",)"
       R"("engine_version":"20.10.24+dfsg1","manager_reachability":"","leader":false},)"
       R"({"id":"res75j2tgucjh5cti9ugtuqh2","hostname":"node2","role":"worker",)"
       R"("availability":"active","state":"ready","message":"","addr":"10.213.0.2",)"
       R"("engine_version":"20.10.24+dfsg1","manager_reachability":"","leader":false},)"
       R"({"id":"ty0rocmv3ky4a64ahjwllpzbd","hostname":"node1","role":"manager",)"
       R"("availability":"active","state":"ready","message":"","addr":"10.213.0.1",)"
       R"("engine_version":"20.10.24+dfsg1","manager_reachability":"reachable","leader":true}])"},
      {"unknown and disconnected, paused, a node that is not the leader",
       R"([{"ID":"n1","Spec":{"Role":"manager","Availability":"pause"},)"
       R"("Description":{"Hostname":"h<1>"},"Status":{"State":"unknown",)"
       R"("Message":"Node moved to \"unknown\" state due to leadership change in cluster"},)"
       R"("ManagerStatus":{"Leader":false,"Reachability":"unreachable"}},)"
       R"({"ID":"n2","Spec":{"Role":"worker"},"Status":{"State":"disconnected"},)"
       R"("ManagerStatus":{"Leader":null}}])",
       R"([{"id":"n1","hostname":"h\u003c1\u003e","role":"manager","availability":"pause",)"
       R"("state":"unknown",)"
       R"("message":"Node moved to \"unknown\" state due to leadership change in cluster",)"
       R"("addr":"","engine_version":"","manager_reachability":"unreachable","leader":false},)"
       R"({"id":"n2","hostname":"","role":"worker","availability":"","state":"disconnected",)"
       R"("message":"","addr":"","engine_version":"","manager_reachability":"","leader":false}])"},
      {"no nodes", "[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{nodesQuery(), c.nodes, std::nullopt}});
    EXPECT_EQ(text("swarm.nodes.status", {}), c.want);
    // The status key needs the node list alone, without a request for each node.
    const std::vector<canned::Query> once = {nodesQuery()};
    EXPECT_EQ(asked(), once);
  }
}

// Checks the arithmetic of the manager figures. The quorum is half the managers rounded down plus
// one, and the failures tolerated are the reachable managers beyond it.
TEST_F(SwarmPluginTest, ManagersHealth) {
  // n managers, the first leading when leader is set; reachable the first r.
  auto managers = [](int n, int reachable, bool leader) {
    std::vector<std::string> nodes;
    for (int i = 0; i < n; ++i) {
      // Appended, not `"m" + std::to_string(i)`: g++ 12 at -O3 takes that for
      // an overlapping copy and fails the build with a false -Wrestrict.
      std::string id = "m";
      id += std::to_string(i);
      // The first `reachable` managers are both reachable and "ready", the others unreachable and
      // "down". So in these swarms nodes_ready equals managers_reachable; the recorded swarm with
      // workers is the one that tells the two apart.
      std::string status =
          std::string(R"({"Reachability":")") + (i < reachable ? "reachable" : "unreachable") + '"';
      // At most m0 leads. Other nodes have no Leader member at all, which the key must read as
      // false.
      if (leader && i == 0) status += R"(,"Leader":true)";
      nodes.push_back(R"({"ID":")" + id + R"(","Description":{"Hostname":"h)" + id +
                      R"("},"Status":{"State":")" + (i < reachable ? "ready" : "down") +
                      R"("},"ManagerStatus":)" + status + "}}");
    }
    return list(nodes);
  };
  // The part of the /info answer that names the local node. The key compares this ID with the
  // leader's to fill local_is_leader.
  auto info = [](const std::string& nodeID) {
    return R"({"Swarm":{"NodeID":")" + nodeID + R"("}})";
  };
  struct Case {
    const char* name;
    std::string nodes;
    std::string info;
    const char* want;
  };
  // Quorums worked out: 1 manager needs 1, 3 need 2, 4 need 3 and 5 need 3. With 4 managers and 3
  // reachable the tolerance is 3 - 3 = 0, no better than 3 managers with 2 reachable. The leader
  // is named by host, as in "hm0" for the node m0. Without a leader the name is empty, and an
  // /info that names no node must not be taken for a match with it.
  const Case cases[] = {
      {"three managers, one down, asked on the leader", swarmFixture("nodes-node3-killed"),
       swarmFixture("leader-info"),
       R"({"managers":3,"managers_reachable":2,"quorum":2,"failures_tolerated":0,)"
       R"("leader":"node1","local_is_leader":true,"nodes":3,"nodes_ready":2,"nodes_down":1})"},
      {"three managers, one drained, asked on a follower", swarmFixture("nodes-node2-drained"),
       swarmFixture("follower-info"),
       R"({"managers":3,"managers_reachable":3,"quorum":2,"failures_tolerated":1,)"
       R"("leader":"node1","local_is_leader":false,"nodes":3,"nodes_ready":3,"nodes_down":0})"},
      {"one manager and two workers", swarmFixture("workers-mgr-nodes"),
       info("ty0rocmv3ky4a64ahjwllpzbd"),
       R"({"managers":1,"managers_reachable":1,"quorum":1,"failures_tolerated":0,)"
       R"("leader":"node1","local_is_leader":true,"nodes":3,"nodes_ready":3,"nodes_down":0})"},
      {"the single-node Engine", fixture("nodes"), fixture("info"),
       R"({"managers":1,"managers_reachable":1,"quorum":1,"failures_tolerated":0,)"
       R"("leader":"vm","local_is_leader":true,"nodes":1,"nodes_ready":1,"nodes_down":0})"},
      {"four managers need three", managers(4, 3, true), info("m1"),
       R"({"managers":4,"managers_reachable":3,"quorum":3,"failures_tolerated":0,)"
       R"("leader":"hm0","local_is_leader":false,"nodes":4,"nodes_ready":3,"nodes_down":1})"},
      {"five managers, two lost", managers(5, 3, true), info("m0"),
       R"({"managers":5,"managers_reachable":3,"quorum":3,"failures_tolerated":0,)"
       R"("leader":"hm0","local_is_leader":true,"nodes":5,"nodes_ready":3,"nodes_down":2})"},
      {"no leader among the nodes", managers(3, 3, false), info("m0"),
       R"({"managers":3,"managers_reachable":3,"quorum":2,"failures_tolerated":1,)"
       R"("leader":"","local_is_leader":false,"nodes":3,"nodes_ready":3,"nodes_down":0})"},
      {"outside a swarm /info names no node", managers(1, 1, false), R"({"Swarm":{}})",
       R"({"managers":1,"managers_reachable":1,"quorum":1,"failures_tolerated":0,)"
       R"("leader":"","local_is_leader":false,"nodes":1,"nodes_ready":1,"nodes_down":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{nodesQuery(), c.nodes, std::nullopt}, {infoQuery(), c.info, std::nullopt}});
    EXPECT_EQ(text("swarm.managers.health", {}), c.want);
    // The nodes are asked for first and the local node second. The tests of Engine faults rely on
    // that order.
    const std::vector<canned::Query> two = {nodesQuery(), infoQuery()};
    EXPECT_EQ(asked(), two);
  }
}

// The message of a recorded error answer, as the client makes it the error.
std::string engineMessage(const std::string& name) {
  // Takes the expected text from the recording through the client's own decoder, so the tests do
  // not repeat the Engine's wording.
  const sdk::errs::Result<client::ErrorMessage> m = client::DecodeErrorMessage(swarmFixture(name));
  EXPECT_TRUE(m.ok()) << name;
  // Guards the access: on a failed decode the message gives way to an empty text, after the EXPECT
  // above has recorded the failure.
  return m.ok() ? m->Message : "";
}

// The whole-swarm keys pass the Engine's refusals on with the single prefix of Export, give no
// value, and stop at the request that failed.
TEST_F(SwarmPluginTest, EngineFaultsOfTheWholeSwarmKeys) {
  const std::string worker = engineMessage("workers-worker2-nodes");
  const std::string noLeader = engineMessage("quorum-500-no-leader");
  // Makes sure that the recording really is the refusal of a worker. Otherwise an empty or
  // unrelated text could satisfy the cases below, which compare it only with itself.
  ASSERT_EQ(worker.rfind("This node is not a swarm manager.", 0), 0u);
  const std::string nodes = swarmFixture("nodes-node3-killed");
  const std::string services = fixture("services");
  struct Case {
    const char* name;
    const char* key;
    std::vector<CannedAnswer> answers;
    std::string want;
    std::vector<canned::Query> asked;
  };
  // The `asked` lists matter as much as the texts: when the services or nodes fail, the tasks or
  // /info are not asked for. "info trouble" carries a full stop in `want` because the rendering
  // adds one.
  const Case cases[] = {
      {"worker refuses the services",
       "swarm.services.stats",
       {{canned::servicesStatusQuery(), "", worker}},
       worker,
       {canned::servicesStatusQuery()}},
      {"worker refuses the tasks",
       "swarm.services.stats",
       {{canned::servicesStatusQuery(), services, std::nullopt}, {allTasksQuery(), "", worker}},
       worker,
       {canned::servicesStatusQuery(), allTasksQuery()}},
      {"worker refuses the nodes",
       "swarm.nodes.discovery",
       {{nodesQuery(), "", worker}},
       worker,
       {nodesQuery()}},
      {"worker refuses the node status",
       "swarm.nodes.status",
       {{nodesQuery(), "", worker}},
       worker,
       {nodesQuery()}},
      {"worker refuses the managers",
       "swarm.managers.health",
       {{nodesQuery(), "", worker}},
       worker,
       {nodesQuery()}},
      {"quorum lost",
       "swarm.managers.health",
       {{nodesQuery(), "", noLeader}},
       noLeader,
       {nodesQuery()}},
      {"/info fails",
       "swarm.managers.health",
       {{nodesQuery(), nodes, std::nullopt}, {infoQuery(), "", "info trouble"}},
       "info trouble.",
       {nodesQuery(), infoQuery()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answers);
    Outcome o = run(c.key, {});
    EXPECT_EQ(o.error, "Failed to execute handler: " + c.want);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(o.value));
    EXPECT_EQ(asked(), c.asked);
  }
}

// The same two wraps as for the single keys, now for the four kinds of list or object that the
// whole-swarm keys decode.
TEST_F(SwarmPluginTest, UndecodableAnswersOfTheWholeSwarmKeys) {
  const std::string nodes = swarmFixture("nodes-node3-killed");
  struct Case {
    const char* key;
    std::vector<CannedAnswer> answers;
    std::string body;  // the answer that does not decode
    // A plain function pointer is enough, as the lambdas assigned to it capture nothing. The four
    // decoders return different types, so each lambda reduces its decoder to the error.
    sdk::errs::Error (*decode)(const std::string&);
  };
  auto services = [](const std::string& b) { return client::DecodeServices(b).error(); };
  auto tasks = [](const std::string& b) { return client::DecodeTasks(b).error(); };
  auto nodeList = [](const std::string& b) { return client::DecodeNodes(b).error(); };
  auto info = [](const std::string& b) { return client::DecodeInfo(b).error(); };
  // `body` has to repeat the undecodable answer of its row exactly, since the expected reason is
  // taken from decoding `body`. Where the bad answer is the second one, the first is good, so the
  // key gets that far.
  const Case cases[] = {
      {"swarm.services.stats", {{canned::servicesStatusQuery(), "{}", std::nullopt}}, "{}",
       services},
      {"swarm.services.stats",
       {{canned::servicesStatusQuery(), "[]", std::nullopt},
        {allTasksQuery(), R"([{"Status":{"Err":7}}])", std::nullopt}},
       R"([{"Status":{"Err":7}}])",
       tasks},
      {"swarm.nodes.discovery", {{nodesQuery(), "[", std::nullopt}}, "[", nodeList},
      {"swarm.nodes.status",
       {{nodesQuery(), R"([{"ManagerStatus":{"Reachability":1}}])", std::nullopt}},
       R"([{"ManagerStatus":{"Reachability":1}}])",
       nodeList},
      {"swarm.managers.health",
       {{nodesQuery(), nodes, std::nullopt}, {infoQuery(), R"({"Swarm":[]})", std::nullopt}},
       R"({"Swarm":[]})",
       info},
  };
  for (const Case& c : cases) {
    // The parentheses make the inner sum a std::string first. Without them two character pointers
    // would be added, which does not compile.
    SCOPED_TRACE(c.key + (" " + c.body));
    serve(c.answers);
    const sdk::errs::Error reason = c.decode(c.body);
    // Fatal because a null reason could not be wrapped into an expectation: it would mean that the
    // body decodes after all.
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(run(c.key, {}).error,
              sdk::errs::Wrap(sdk::errs::Wrap(reason, "cannot unmarshal JSON"),
                              "failed to execute handler")
                  ->Error());
  }
}

// The Engine's error reaches Export as the same object, wrapped once: the
// reads add nothing to it, so an identity test on it still holds.
TEST_F(SwarmPluginTest, EngineErrorsReachExportAsTheSameObject) {
  // A querier that fails one path with a given error object and leaves the other paths to canned
  // answers, so a key can be led through its first request and fail on a later one.
  class FailingOn : public client::Querier {
   public:
    FailingOn(std::string path, sdk::errs::Error err, std::vector<CannedAnswer> answers)
        : path_(std::move(path)), err_(std::move(err)), answers_(std::move(answers)) {}
    sdk::errs::Result<std::string> Query(std::string_view path,
                                         const std::optional<client::Filters>& filters,
                                         client::Deadline deadline) override {
      // Compares the whole path, query part included, so "services" and "services?status=true" are
      // different targets. The filters are not looked at: "tasks" fails for the running tasks as
      // well as for the full list.
      if (path == path_) return err_;
      return answers_.Query(path, filters, deadline);
    }

   private:
    std::string path_;
    sdk::errs::Error err_;
    CannedQuerier answers_;
  };
  struct Case {
    const char* key;
    std::vector<std::string> params;
    const char* failing;
  };
  // The keys that make two requests and can fail on either, such as the managers health, have a
  // row for each of them; the others have one path each.
  const Case cases[] = {
      {"swarm.services.discovery", {}, "services"},
      {"swarm.stacks.discovery", {}, "services"},
      {"swarm.service.replicas_desired", {"shop_web"}, "services"},
      {"swarm.service.replicas_running", {"shop_web"}, "tasks"},
      {"swarm.service.restarts", {"shop_web"}, "tasks"},
      {"swarm.service.tasks", {"shop_web"}, "services"},
      {"swarm.service.last_restart", {"shop_web"}, "tasks"},
      {"swarm.stack.health", {"shop"}, "services"},
      {"swarm.services.stats", {}, "services?status=true"},
      {"swarm.services.stats", {}, "tasks"},
      {"swarm.nodes.discovery", {}, "nodes"},
      {"swarm.nodes.status", {}, "nodes"},
      {"swarm.managers.health", {}, "nodes"},
      {"swarm.managers.health", {}, "info"},
      {"swarm.nodes.resources", {}, "nodes"},
      {"swarm.nodes.resources", {}, "tasks"},
      {"swarm.node.local", {}, "info"},
  };
  std::vector<CannedAnswer> answers = recordedSwarm();
  answers.push_back({canned::servicesStatusQuery(), fixture("services-status"), std::nullopt});
  answers.push_back({allTasksQuery(), fixture("tasks"), std::nullopt});
  answers.push_back({canned::tasksMeantToRunQuery(), fixture("tasks"), std::nullopt});
  answers.push_back({nodesQuery(), fixture("nodes"), std::nullopt});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " failing on " << c.failing);
    const sdk::errs::Error engine = sdk::errs::New("engine trouble");
    // Sets the client directly and not through serve(), so querier_ still refers to something
    // else. asked() would tell nothing about this test.
    registered().client = std::make_shared<FailingOn>(c.failing, engine, answers);
    UntouchedContext ctx;
    auto [value, err] = registered().Export(c.key, c.params, ctx);
    ASSERT_NE(err, nullptr);
    // Compares the error objects themselves, not their texts. One Unwrap() must lead straight to
    // the object the querier returned, so a second wrap added anywhere on the way would fail here.
    EXPECT_EQ(err->Unwrap(), engine);
    EXPECT_TRUE(sdk::errs::Is(err, engine));
    EXPECT_EQ(err->Error(), "Failed to execute handler: engine trouble.");
  }
}

// The members the Engine's own counts and the task list add, on answers of a
// real swarm with jobs, a task no node can take, reservations, a crash fixed
// by an update and an image that does not exist; judged by the client's view
// of the same state (jobs-cli.txt).
TEST_F(SwarmPluginTest, ServicesStatsOfJobsAStuckTaskAndAFixedCrash) {
  // Recorded from a swarm that has jobs in it. The expectations cover the members of a stats row
  // that the single keys do not offer.
  serve({{canned::servicesStatusQuery(), swarmFixture("jobs-mgr-services-status"), std::nullopt},
         {allTasksQuery(), swarmFixture("jobs-mgr-tasks"), std::nullopt}});
  // replicasDesired is the single key's figure and may be absent; the three counts after it are
  // the Engine's own. The struct keeps them apart because they disagree for jobs and for global
  // services.
  struct Want {
    const char* name;
    const char* mode;
    std::optional<int64_t> replicasDesired;
    int64_t desired, running, completed;
    std::map<std::string, int64_t> states;
    int64_t pendingSince;
    const char* error;
    int64_t errorAt;
    int64_t updateStarted, updateCompleted;
    const char* updateMessage;
  };
  // The rows follow the order of the recorded service list. For crashfix the error at 1797653544
  // lies 13 s before the update began at 1797653557, which lets a reader of the stats tell an old
  // error from a present one. A rejected task is not waiting, so badimage has an error time but no
  // pending_since, while stuck has both.
  const Want want[] = {
      {"pinned", "replicated", 1, 1, 1, 0, {{"running", 1}}, 0, "", 0, 0, 0, ""},
      {"web", "replicated", 3, 3, 3, 0, {{"running", 3}}, 0, "", 0, 0, 0, ""},
      {"resv", "replicated", 2, 2, 2, 0, {{"running", 2}}, 0, "", 0, 0, 0, ""},
      // "0/2 (2/2 completed)"; the single keys know no count for a job.
      {"job2", "replicated-job", std::nullopt, 2, 0, 2, {{"complete", 2}}, 0, "", 0, 0, 0, ""},
      {"stuck",
       "replicated",
       1,
       1,
       0,
       0,
       {{"pending", 1}},
       1797653542,
       "no suitable node (scheduling constraints not satisfied on 3 nodes)",
       1797653542,
       0,
       0,
       ""},
      {"gjob", "global-job", std::nullopt, 0, 0, 3, {{"complete", 3}}, 0, "", 0, 0, 0, ""},
      {"badimage",
       "replicated",
       1,
       1,
       0,
       0,
       {{"rejected", 3}},
       0,
       "No such image: nosuch/image:1",
       1797653547,
       0,
       0,
       ""},
      // The old error stays, but from before the update that fixed it.
      {"crashfix",
       "replicated",
       1,
       1,
       1,
       0,
       {{"failed", 1}, {"running", 1}},
       0,
       "task: non-zero exit (3)",
       1797653544,
       1797653557,
       1797653562,
       "update completed"},
      {"agent", "global", 1, 3, 3, 0, {{"running", 3}}, 0, "", 0, 0, 0, ""},
  };
  const std::vector<canned::StatsRow> rows = canned::statsRows(text("swarm.services.stats", {}));
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Want& w = want[i];
    SCOPED_TRACE(w.name);
    const canned::StatsRow& r = rows[i];
    EXPECT_EQ(r.name, w.name);
    EXPECT_EQ(r.mode, w.mode);
    EXPECT_EQ(r.replicas_desired, w.replicasDesired);
    EXPECT_EQ(r.desired_tasks, w.desired);
    EXPECT_EQ(r.running_tasks, w.running);
    EXPECT_EQ(r.completed_tasks, w.completed);
    // The wanted map names just the states that occur; taskStates() turns it into the same text
    // form that the row holds.
    EXPECT_EQ(r.task_states, canned::taskStates(w.states));
    EXPECT_EQ(r.pending_since, w.pendingSince);
    EXPECT_EQ(r.last_error, w.error);
    EXPECT_EQ(r.last_error_at, w.errorAt);
    EXPECT_EQ(r.update_started, w.updateStarted);
    EXPECT_EQ(r.update_completed, w.updateCompleted);
    EXPECT_EQ(r.update_message, w.updateMessage);
    EXPECT_EQ(r.image, std::string(w.name) == "badimage" ? "nosuch/image:1" : "local/busybox:1");
    // "(2/2 completed)" and "(3/3 completed)"; services are no jobs.
    const std::string name = w.name;
    // For a service that is no job the total must be absent, not 0. The global job's 3 comes out
    // right although its desired count is already 0, because the completed tasks are counted in.
    EXPECT_EQ(r.completions_wanted, name == "job2"   ? std::optional<uint64_t>(2)
                                    : name == "gjob" ? std::optional<uint64_t>(3)
                                                     : std::nullopt);
  }
}

// A global service with one of three nodes down: the Engine counts what
// `docker service ls` shows (3/2, the lost node's task still running), the
// single key's desired count stays 1.
TEST_F(SwarmPluginTest, ServicesStatsOfAGlobalServiceWithANodeDown) {
  // Recorded while one node was down, when the Engine's running count can exceed its desired one.
  serve(
      {{canned::servicesStatusQuery(), swarmFixture("node3down-mgr-services-status"), std::nullopt},
       {allTasksQuery(), swarmFixture("node3down-mgr-tasks"), std::nullopt}});
  const std::vector<canned::StatsRow> rows = canned::statsRows(text("swarm.services.stats", {}));
  ASSERT_EQ(rows.size(), 3u);
  struct Want {
    const char* name;
    int64_t replicasDesired, desired, running;
    int64_t pending;  // tasks in state pending
  };
  // web shows 4 running for 3 desired: the lost node's task is still counted beside its
  // replacement. agent has three figures that differ, 1 from the single key's rule, 2 desired and
  // 3 running by the Engine's count.
  const Want want[] = {{"web", 3, 3, 4, 0}, {"pinned", 1, 1, 1, 1}, {"agent", 1, 2, 3, 0}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].replicas_desired, want[i].replicasDesired);
    EXPECT_EQ(rows[i].desired_tasks, want[i].desired);
    EXPECT_EQ(rows[i].running_tasks, want[i].running);
    EXPECT_EQ(rows[i].completed_tasks, 0);
    // The trailing comma ends the number, so a wanted 1 does not match 10.
    EXPECT_NE(rows[i].task_states->find("\"pending\":" + std::to_string(want[i].pending) + ","),
              std::string::npos)
        << *rows[i].task_states;
    // pending_since is set exactly for the service with a pending task, which is pinned.
    EXPECT_EQ(rows[i].pending_since != 0, want[i].pending != 0);
  }
}

TEST_F(SwarmPluginTest, ServicesStatsOfHandMadeModesImagesUpdatesAndStates) {
  // `more` is placed inside Spec and has to close it. A plain "}" does just that; the text may
  // also go on after the brace with members that sit beside Spec. The brace added here closes the
  // service.
  auto service = [](const std::string& mode, const std::string& more) {
    return R"({"ID":"s","Spec":{"Name":"n","Mode":)" + mode + more + "}";
  };
  // Its three braces close ContainerSpec, TaskTemplate and Spec, so it is passed as the whole of
  // `more`.
  auto image = [](const std::string& i) {
    return R"(,"TaskTemplate":{"ContainerSpec":{"Image":")" + i + R"("}}})";
  };
  // Begins with the brace that ends Spec, because UpdateStatus belongs to the service and not to
  // its Spec. `status` must be a complete JSON object.
  auto update = [](const std::string& status) { return R"(},"UpdateStatus":)" + status; };
  const std::string t0 = "2024-05-01T10:00:00Z";  // 1714557600
  struct Case {
    const char* name;
    std::string service;
    std::vector<SwarmTask> tasks;
    // The members of the row that the case is about.
    const char* mode;
    std::string image;
    // The Engine's counts. An absent value stands for a service answer without a ServiceStatus,
    // which must come out as null and not as 0.
    std::optional<int64_t> desired, running, completed;
    // The states expected to be counted, with those at zero left out.
    std::map<std::string, int64_t> states;
    int64_t pendingSince;
    int64_t started, completedAt;
    const char* message;
  };
  // Eighteen tasks, of which the last three are in states the Engine does not have: "Running" with
  // a capital, the empty text and "paused". They must be counted under no state.
  std::vector<SwarmTask> everyState;
  for (const char* st : {"new", "allocated", "pending", "assigned", "accepted", "preparing",
                         "ready", "starting", "running", "complete", "shutdown", "failed",
                         "rejected", "remove", "orphaned", "Running", "", "paused"}) {
    // The desired state is "shutdown", so none of these tasks counts as waiting, and pending_since
    // stays 0 even with tasks in "pending" or "new".
    everyState.push_back({"s", "shutdown", st, t0, ""});
  }
  // The expected counts: one for each of the 15 states the Engine has. Being a list of its own, it
  // does not follow a change of the list above by accident.
  std::map<std::string, int64_t> oneEach;
  for (const char* st :
       {"new", "allocated", "pending", "assigned", "accepted", "preparing", "ready", "starting",
        "running", "complete", "shutdown", "failed", "rejected", "remove", "orphaned"}) {
    oneEach[st] = 1;
  }
  // A colon marks a tag only after the last slash: reg.example:5000/app@sha256:abc has no tag and
  // keeps its digest, while app:2 after the same port loses it. Of the waiting tasks the one
  // created at 08:59:59.9 is the oldest, giving 1714553999. The earlier ones, from 06:00 and
  // 07:00, do not count, as they run, have ended, are not meant to run or have no known state.
  // ServiceStatus without CompletedTasks gives 0 completed, not null.
  const Case cases[] = {
      {"a replicated job",
       service(R"({"ReplicatedJob":{"MaxConcurrent":2,"TotalCompletions":2}})", "}"),
       {},
       "replicated-job",
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0,
       0,
       0,
       ""},
      {"a global job",
       service(R"({"GlobalJob":{}})", "}"),
       {},
       "global-job",
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0,
       0,
       0,
       ""},
      // Decided in the order of the desired count: replicas before global.
      {"replicas beside a job",
       service(R"({"Replicated":{"Replicas":2},"ReplicatedJob":{}})", "}"),
       {},
       "replicated",
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0,
       0,
       0,
       ""},
      {"the Engine's counts, zero ones too",
       service(kGlobal, R"(},"ServiceStatus":{"RunningTasks":0,"DesiredTasks":0})"),
       {},
       "global",
       "",
       0,
       0,
       0,
       {},
       0,
       0,
       0,
       ""},
      {"the Engine's counts of a job",
       service(R"({"GlobalJob":{}})",
               R"(},"ServiceStatus":{"RunningTasks":1,"DesiredTasks":3,"CompletedTasks":2})"),
       {},
       "global-job",
       "",
       3,
       1,
       2,
       {},
       0,
       0,
       0,
       ""},
      {"a tagged image loses its digest",
       service(kGlobal, image("busybox:1@sha256:abc")),
       {},
       "global",
       "busybox:1",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0,
       0,
       0,
       ""},
      {"a registry port is no tag",
       service(kGlobal, image("reg.example:5000/app@sha256:abc")),
       {},
       "global",
       "reg.example:5000/app@sha256:abc",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0,
       0,
       0,
       ""},
      {"a registry port and a tag",
       service(kGlobal, image("reg.example:5000/app:2@sha256:abc")),
       {},
       "global",
       "reg.example:5000/app:2",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0,
       0,
       0,
       ""},
      {"an image without a digest",
       service(kGlobal, image("app")),
       {},
       "global",
       "app",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0,
       0,
       0,
       ""},
      {"every state once, and states the Engine does not have", service(kGlobal, "}"), everyState,
       "global", "", std::nullopt, std::nullopt, std::nullopt, oneEach, 0, 0, 0, ""},
      {"the oldest task still waiting to run",
       service(kGlobal, "}"),
       {{"s", "running", "pending", t0, "", "2024-05-01T09:00:00Z"},
        {"s", "running", "new", t0, "", "2024-05-01T08:59:59.9Z"},
        {"s", "running", "starting", t0, "", "2024-05-01T09:30:00Z"},
        // Not waiting: running, past running, or no longer meant to run.
        {"s", "running", "running", t0, "", "2024-05-01T07:00:00Z"},
        {"s", "running", "failed", t0, "", "2024-05-01T07:00:00Z"},
        {"s", "shutdown", "pending", t0, "", "2024-05-01T07:00:00Z"},
        {"s", "ready", "ready", t0, "", "2024-05-01T07:00:00Z"},
        // A state the Engine does not have is not waiting either.
        {"s", "running", "", t0, "", "2024-05-01T06:00:00Z"},
        // A stamp that does not parse is passed over.
        {"s", "running", "pending", t0, "", "yesterday"}},
       "global",
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {{"pending", 3}, {"new", 1}, {"starting", 1}, {"running", 1}, {"failed", 1}, {"ready", 1}},
       1714553999,
       0,
       0,
       ""},
      {"no task waits",
       service(kGlobal, "}"),
       {{"s", "running", "running", t0, "", t0}},
       "global",
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {{"running", 1}},
       0,
       0,
       0,
       ""},
      {"an update running",
       service(kGlobal, update(R"({"State":"updating","StartedAt":"2024-05-01T10:00:00Z",)"
                               R"("Message":"update in progress"})")),
       {},
       "global",
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0,
       1714557600,
       0,
       "update in progress"},
      {"an update paused",
       service(
           kGlobal,
           update(R"({"State":"paused","StartedAt":"2024-05-01T10:00:00Z",)"
                  R"("Message":"update paused due to failure or early termination of task x"})")),
       {},
       "global",
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0,
       1714557600,
       0,
       "update paused due to failure or early termination of task x"},
      {"an update completed",
       service(kGlobal,
               update(R"({"State":"completed","StartedAt":"2024-05-01T10:00:00Z",)"
                      R"("CompletedAt":"2024-05-01T10:01:00.5Z","Message":"update completed"})")),
       {},
       "global",
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0,
       1714557600,
       1714557660,
       "update completed"},
      {"a rollback started",
       service(kGlobal, update(R"({"State":"rollback_started","StartedAt":"2024-05-01T10:00:00Z",)"
                               R"("Message":"update rolled back due to failure"})")),
       {},
       "global",
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0,
       1714557600,
       0,
       "update rolled back due to failure"},
      {"a rollback paused",
       service(kGlobal, update(R"({"State":"rollback_paused","StartedAt":"2024-05-01T10:00:00Z",)"
                               R"("Message":"rollback paused"})")),
       {}, "global", "", std::nullopt, std::nullopt, std::nullopt, {}, 0, 1714557600, 0,
       "rollback paused"},
      {"a rollback completed",
       service(kGlobal,
               update(R"({"State":"rollback_completed","StartedAt":"2024-05-01T10:00:00Z",)"
                      R"("CompletedAt":"2024-05-01T10:02:00Z","Message":"rollback completed"})")),
       {},
       "global",
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0,
       1714557600,
       1714557720,
       "rollback completed"},
      {"update times that do not parse",
       service(kGlobal, update(R"({"State":"updating","StartedAt":"soon","CompletedAt":""})")),
       {},
       "global",
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0,
       0,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(swarmAnswers({{"s", c.service}}, c.tasks));
    const std::vector<canned::StatsRow> rows = canned::statsRows(text("swarm.services.stats", {}));
    // Fatal, so that rows[0] below exists.
    ASSERT_EQ(rows.size(), 1u);
    const canned::StatsRow& r = rows[0];
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.image, c.image);
    EXPECT_EQ(r.desired_tasks, c.desired);
    EXPECT_EQ(r.running_tasks, c.running);
    EXPECT_EQ(r.completed_tasks, c.completed);
    EXPECT_EQ(r.task_states, canned::taskStates(c.states));
    EXPECT_EQ(r.pending_since, c.pendingSince);
    EXPECT_EQ(r.update_started, c.started);
    EXPECT_EQ(r.update_completed, c.completedAt);
    EXPECT_EQ(r.update_message, c.message);
    // Runs the single keys over the same answers. It holds for the jobs too, where the stats have
    // no desired count and the single key has none to give.
    canned::expectSingleKeysAgree(r, throughExport());
  }
}

// The mode, the single key's count and the total a job's tasks are to
// complete, the T of the client's "R/D (C/T completed)". A replicated job's
// DesiredTasks is its MaxConcurrent, and a global job's the tasks not yet
// completed, so neither is that total (recorded on a real swarm:
// "2/2 (0/6 completed)" with DesiredTasks 2, "0/5 (2/2 completed)" with 5,
// "2/2 (2/4 completed)" with 2).
TEST_F(SwarmPluginTest, ServicesStatsModesAndJobTotals) {
  // Takes running, desired and completed in this order and starts with a comma, as the text goes
  // in after the closing brace of Spec.
  auto status = [](int running, int desired, int completed) {
    return R"(,"ServiceStatus":{"RunningTasks":)" + std::to_string(running) +
           R"(,"DesiredTasks":)" + std::to_string(desired) + R"(,"CompletedTasks":)" +
           std::to_string(completed) + "}";
  };
  struct Case {
    const char* name;
    std::string mode;
    std::string status;  // "" for none
    const char* wantMode;
    // Both unsigned, since the largest case holds 2^64 - 1. Absent means that the row must show
    // null.
    std::optional<uint64_t> replicasDesired, completionsWanted;
  };
  // A replicated job's total is TotalCompletions, so 6 for the job that runs 2 at a time, whatever
  // the Engine's counts say. A global job's total is desired plus completed: 2 + 2 = 4 in mid-run
  // and 0 + 3 = 3 when done, with the running tasks not added as they are among the desired ones.
  // 18446744073709551615 + 1 would wrap to 0, and the row shows null instead.
  const Case cases[] = {
      {"replicated", R"({"Replicated":{"Replicas":3}})", status(3, 3, 0), "replicated", 3,
       std::nullopt},
      {"replicated without a count", R"({"Replicated":{}})", "", "replicated", std::nullopt,
       std::nullopt},
      {"global", kGlobal, status(0, 0, 0), "global", 1, std::nullopt},
      {"replicas beside a job", R"({"Replicated":{"Replicas":2},"ReplicatedJob":{}})", "",
       "replicated", 2, std::nullopt},
      {"no mode", "{}", "", "", std::nullopt, std::nullopt},
      {"replicated job, 6 by 2, mid-run",
       R"({"ReplicatedJob":{"MaxConcurrent":2,"TotalCompletions":6}})", status(2, 2, 2),
       "replicated-job", std::nullopt, 6},
      {"replicated job, 2 by 5, done",
       R"({"ReplicatedJob":{"MaxConcurrent":5,"TotalCompletions":2}})", status(0, 5, 2),
       "replicated-job", std::nullopt, 2},
      // Unset, the Engine takes MaxConcurrent for the total, and 1 for that.
      {"replicated job without a total", R"({"ReplicatedJob":{"MaxConcurrent":3}})", "",
       "replicated-job", std::nullopt, 3},
      {"replicated job with neither", R"({"ReplicatedJob":{}})", "", "replicated-job", std::nullopt,
       1},
      {"global job with a slow node", R"({"GlobalJob":{}})", status(2, 2, 2), "global-job",
       std::nullopt, 4},
      {"global job done", R"({"GlobalJob":{}})", status(0, 0, 3), "global-job", std::nullopt, 3},
      {"global job without the Engine's counts", R"({"GlobalJob":{}})", "", "global-job",
       std::nullopt, std::nullopt},
      // Unsigned as the Engine keeps them: the largest total whole, and a sum
      // past uint64 no count at all rather than a wrapped one.
      {"replicated job of 2^64 - 1",
       R"({"ReplicatedJob":{"MaxConcurrent":1,"TotalCompletions":18446744073709551615}})", "",
       "replicated-job", std::nullopt, UINT64_MAX},
      {"global job whose counts sum past uint64", R"({"GlobalJob":{}})",
       R"(,"ServiceStatus":{"RunningTasks":0,"DesiredTasks":18446744073709551615,"CompletedTasks":1})",
       "global-job", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the mode inside Spec and the status behind it. With an empty status the service simply
    // has no ServiceStatus member. There are no tasks, as neither the mode nor the total is read
    // from them.
    serve(swarmAnswers(
        {{"s", R"({"ID":"s","Spec":{"Name":"n","Mode":)" + c.mode + "}" + c.status + "}"}}, {}));
    const std::vector<canned::StatsRow> rows = canned::statsRows(text("swarm.services.stats", {}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mode, c.wantMode);
    EXPECT_EQ(rows[0].replicas_desired, c.replicasDesired);
    EXPECT_EQ(rows[0].completions_wanted, c.completionsWanted);
    canned::expectSingleKeysAgree(rows[0], throughExport());
  }
}

// The image as the client's service list shows it, as given through the API
// on a real swarm: tagged Docker Hub names in their short form, everything
// else as given.
TEST_F(SwarmPluginTest, ServicesStatsImageAsTheClientShowsIt) {
  // A digest of the full length, 64 hexadecimal digits, so the cases have the form of real
  // references.
  const std::string digest =
      "@sha256:1111111111111111111111111111111111111111111111111111111111111111";
  // For docker.io/library/busybox:1 with a digest the digest goes first, then the registry, then
  // "library/", leaving busybox:1. With org/app behind it "library/" stays, because the name has
  // two parts. The registry is matched exactly: capitals, a port or another host name keep the
  // reference as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"docker.io/library/busybox:latest", "busybox:latest"},
      {"index.docker.io/library/busybox:2", "busybox:2"},
      {"docker.io/org/app:1", "org/app:1"},
      {"index.docker.io/org/app:2", "org/app:2"},
      {"docker.io/busybox:1", "busybox:1"},
      {"library/busybox:3", "busybox:3"},
      {"docker.io/library/busybox:1" + digest, "busybox:1"},
      {"local/busybox:1" + digest, "local/busybox:1"},
      // "library/" goes only before a one-part name.
      {"docker.io/library/org/app:1", "library/org/app:1"},
      // Untagged names, and digests alone, stay as given.
      {"docker.io/library/busybox", "docker.io/library/busybox"},
      {"index.docker.io/library/busybox", "index.docker.io/library/busybox"},
      {"docker.io/library/busybox" + digest, "docker.io/library/busybox" + digest},
      {"busybox", "busybox"},
      // Other registries, and Docker Hub's under other names, keep them.
      {"registry-1.docker.io/library/busybox:1", "registry-1.docker.io/library/busybox:1"},
      {"localhost:5000/library/busybox:1", "localhost:5000/library/busybox:1"},
      {"localhost/library/busybox:1", "localhost/library/busybox:1"},
      {"example.com/library/busybox:1", "example.com/library/busybox:1"},
      {"DOCKER.IO/library/busybox:1", "DOCKER.IO/library/busybox:1"},
      {"docker.io:443/library/busybox:1", "docker.io:443/library/busybox:1"},
      {"", ""},
  };
  for (const auto& [given, shown] : cases) {
    SCOPED_TRACE(given);
    // The image text goes in unescaped, which suits references. The mode and the empty task list
    // are only there to make a complete service.
    serve(swarmAnswers({{"s", R"({"ID":"s","Spec":{"Name":"n","Mode":{"Global":{}},)"
                              R"("TaskTemplate":{"ContainerSpec":{"Image":")" +
                                  given + R"("}}}})"}},
                       {}));
    const std::vector<canned::StatsRow> rows = canned::statsRows(text("swarm.services.stats", {}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].image, shown);
  }
}

// Adds up, for each node, what the tasks placed on it reserve, and sets that beside the capacity
// of the node.
TEST_F(SwarmPluginTest, NodesResources) {
  // A node of the given resources ("" for none) and a task, meant to run
  // unless told otherwise.
  auto node = [](const std::string& id, const std::string& resources) {
    // The host name is the ID with an h before it, so "b" becomes "hb". Without resources the
    // member is left out, which has to read as a capacity of 0.
    std::string n = R"({"ID":")" + id + R"(","Description":{"Hostname":"h)" + id + '"';
    if (!resources.empty()) n += R"(,"Resources":)" + resources;
    return n + "}}";
  };
  // Hides the task() of the enclosing namespace within this test, since these tasks need a node
  // and reservations in place of a stamp.
  auto task = [](const std::string& nodeID, const std::string& state,
                 const std::string& reservations, const std::string& desired = "running") {
    std::string t = R"({"ID":"t","NodeID":")" + nodeID + R"(","DesiredState":")" + desired +
                    R"(","Status":{"State":")" + state + '"' + "}";
    // Empty text leaves out the whole Spec, while "{}" gives a Reservations object without
    // figures. Both must count as a reservation of nothing.
    if (!reservations.empty())
      t += R"(,"Spec":{"Resources":{"Reservations":)" + reservations + "}}";
    return t + "}";
  };
  struct Case {
    const char* name;
    std::string nodes;
    std::string tasks;
    std::string want;
  };
  // Node b reserves 1.5 CPUs and one billionth, shown as 1.500000001, on a capacity of 0.5: the
  // figure is not capped. In the scheduler case the seven held tasks reserve doubling amounts, 0.1
  // up to 6.4 CPUs and 1 to 64 bytes, which sum to 12.7 and 127. Any wrongly left out task would
  // show in the sum by its own amount, and any wrongly added one by 100 CPUs and 1000 bytes. Of
  // those seven, three are running.
  const Case cases[] = {
      // resv's two tasks reserve 0.25 CPU and 32 MiB each, on node3 and node2.
      {"a real swarm with reservations", swarmFixture("jobs-mgr-nodes"),
       swarmFixture("jobs-mgr-tasks"),
       R"([{"id":"23fekxq9l4xp6mbwm07nuirji","hostname":"node1","cpus":15,)"
       R"("memory_bytes":25273036800,"tasks":3,"tasks_running":3,"cpus_reserved":0,)"
       R"("memory_reserved":0},)"
       R"({"id":"owf9z0ydk3k1ltkhoa9je0x3f","hostname":"node3","cpus":15,)"
       R"("memory_bytes":25273036800,"tasks":4,"tasks_running":4,"cpus_reserved":0.25,)"
       R"("memory_reserved":33554432},)"
       R"({"id":"z549humk6yk7ode54bldtxfms","hostname":"node2","cpus":15,)"
       R"("memory_bytes":25273036800,"tasks":3,"tasks_running":3,"cpus_reserved":0.25,)"
       R"("memory_reserved":33554432}])"},
      {"a node without resources, tasks with and without reservations",
       list({node("a", ""), node("b", R"({"NanoCPUs":500000000,"MemoryBytes":1073741824})")}),
       list({task("b", "running", R"({"NanoCPUs":1500000000,"MemoryBytes":100})"),
             task("b", "starting", R"({"NanoCPUs":1,"MemoryBytes":1})"), task("b", "running", "{}"),
             // Not placed, or on a node not listed.
             task("", "pending", R"({"NanoCPUs":7})"),
             task("gone", "running", R"({"NanoCPUs":7})")}),
       R"([{"id":"a","hostname":"ha","cpus":0,"memory_bytes":0,"tasks":0,"tasks_running":0,)"
       R"("cpus_reserved":0,"memory_reserved":0},)"
       R"({"id":"b","hostname":"hb","cpus":0.5,"memory_bytes":1073741824,"tasks":3,)"
       R"("tasks_running":2,"cpus_reserved":1.500000001,"memory_reserved":101}])"},
      // The scheduler holds a task's reservation from "assigned" until the
      // task ends, whatever is desired of it: a job's running task (desired
      // complete) and one being stopped (desired shutdown or remove) hold
      // it; a global task refused where it stands ("pending" with the node's
      // ID), one not yet past "pending", and every ended one do not.
      {"the tasks the scheduler holds on a node",
       list({node("n", R"({"NanoCPUs":2000000000,"MemoryBytes":1000})")}),
       list({task("n", "running", R"({"NanoCPUs":100000000,"MemoryBytes":1})", "complete"),
             task("n", "running", R"({"NanoCPUs":200000000,"MemoryBytes":2})", "shutdown"),
             task("n", "running", R"({"NanoCPUs":400000000,"MemoryBytes":4})", "remove"),
             task("n", "assigned", R"({"NanoCPUs":800000000,"MemoryBytes":8})"),
             task("n", "accepted", R"({"NanoCPUs":1600000000,"MemoryBytes":16})"),
             task("n", "preparing", R"({"NanoCPUs":3200000000,"MemoryBytes":32})", "complete"),
             task("n", "ready", R"({"NanoCPUs":6400000000,"MemoryBytes":64})"),
             task("n", "new", R"({"NanoCPUs":100000000000,"MemoryBytes":1000})"),
             task("n", "allocated", R"({"NanoCPUs":100000000000,"MemoryBytes":1000})"),
             task("n", "pending", R"({"NanoCPUs":100000000000,"MemoryBytes":1000})"),
             task("n", "complete", R"({"NanoCPUs":100000000000,"MemoryBytes":1000})", "complete"),
             task("n", "shutdown", R"({"NanoCPUs":100000000000,"MemoryBytes":1000})", "shutdown"),
             task("n", "failed", R"({"NanoCPUs":100000000000,"MemoryBytes":1000})", "shutdown"),
             task("n", "rejected", R"({"NanoCPUs":100000000000,"MemoryBytes":1000})", "shutdown"),
             task("n", "remove", R"({"NanoCPUs":100000000000,"MemoryBytes":1000})", "remove"),
             task("n", "orphaned", R"({"NanoCPUs":100000000000,"MemoryBytes":1000})", "shutdown"),
             task("n", "", R"({"NanoCPUs":100000000000,"MemoryBytes":1000})")}),
       R"([{"id":"n","hostname":"hn","cpus":2,"memory_bytes":1000,"tasks":7,"tasks_running":3,)"
       R"("cpus_reserved":12.7,"memory_reserved":127}])"},
      {"two nodes with one ID: the first takes the tasks",
       list({node("a", R"({"NanoCPUs":4000000000})"), node("a", "")}),
       list({task("a", "running", R"({"NanoCPUs":1000000000})")}),
       R"([{"id":"a","hostname":"ha","cpus":4,"memory_bytes":0,"tasks":1,"tasks_running":1,)"
       R"("cpus_reserved":1,"memory_reserved":0},)"
       R"({"id":"a","hostname":"ha","cpus":0,"memory_bytes":0,"tasks":0,"tasks_running":0,)"
       R"("cpus_reserved":0,"memory_reserved":0}])"},
      {"no nodes", "[]", list({task("a", "running", "")}), "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{nodesQuery(), c.nodes, std::nullopt}, {allTasksQuery(), c.tasks, std::nullopt}});
    EXPECT_EQ(text("swarm.nodes.resources", {}), c.want);
    // The whole task list is asked for, without a filter on the desired state: a running task with
    // desired "shutdown" or "complete" holds its reservation too and would otherwise be lost.
    const std::vector<canned::Query> two = {nodesQuery(), allTasksQuery()};
    EXPECT_EQ(asked(), two);
  }

  const std::string worker = engineMessage("workers-worker2-nodes");
  // No task answer is served, because a refused node list must end the export before the tasks are
  // asked for.
  serve({{nodesQuery(), "", worker}});
  EXPECT_EQ(run("swarm.nodes.resources", {}).error, "Failed to execute handler: " + worker);
  // Reservations are whole billionths of a CPU, so a fraction is a type error and is not rounded.
  const std::string undecodable = R"([{"Spec":{"Resources":{"Reservations":{"NanoCPUs":0.5}}}}])";
  // An empty node list is a good answer. The export goes on to the tasks and must fail on them,
  // although there is no node to add them to.
  serve({{nodesQuery(), "[]", std::nullopt}, {allTasksQuery(), undecodable, std::nullopt}});
  EXPECT_EQ(run("swarm.nodes.resources", {}).error,
            sdk::errs::Wrap(
                sdk::errs::Wrap(client::DecodeTasks(undecodable).error(), "cannot unmarshal JSON"),
                "failed to execute handler")
                ->Error());
}

// The Engine's unsigned counts come out as the Engine gave them, up to
// 2^64 - 1, in the stats, the single key and the stack's health; a count the
// Engine cannot mean fails the decode.
TEST_F(SwarmPluginTest, UnsignedCountsAtTheEdges) {
  // The number is text, so it can be pasted into the answer and searched for in the output without
  // passing through an integer type of the test.
  struct Case {
    std::string number;
    std::string health;  // of the service's stack with one running task; or the error
  };
  const std::string unhealthy =
      R"({"health_percentage":0,"healthy_services":0,"total_services":1,"unhealthy_services":1})";
  // The one running task is enough for 0 desired and too little for the others. The numbers from
  // 2^63 up test the comparison: read as signed, 9223372036854775808 would be negative, 1 would
  // exceed it, and the service would wrongly count as healthy.
  const Case cases[] = {
      {"0", R"({"health_percentage":100,"healthy_services":1,"total_services":1,)"
            R"("unhealthy_services":0})"},
      {"9223372036854775807", unhealthy},
      {"9223372036854775808", unhealthy},
      {"18446744073709551615", unhealthy},
      {"-1",
       "Failed to execute handler: cannot unmarshal JSON: json: cannot unmarshal number -1 "
       "into field Spec.Mode.Replicated.Replicas of type uint64."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The same number stands in the Spec and in the three counts of ServiceStatus. For -1 the
    // error names the field in Spec, which comes first in the answer.
    const std::string service =
        R"({"ID":"a","Spec":{"Name":"web","Mode":{"Replicated":{"Replicas":)" + c.number +
        R"(}}},"ServiceStatus":{"RunningTasks":)" + c.number + R"(,"DesiredTasks":)" + c.number +
        R"(,"CompletedTasks":)" + c.number + "}}";
    serve(
        swarmAnswers({{"a", service}}, {{"a", "running", "running", "2024-05-01T10:00:00Z", ""}}));
    // The service has no labels, so its stack is "standalone".
    const Outcome health = run("swarm.stack.health", {"standalone"});
    if (c.number == "-1") {
      EXPECT_EQ(health.error, c.health);
      EXPECT_EQ(run("swarm.services.stats", {}).error, c.health);
      // With -1 neither key returns a value, so there is nothing to search in or to compare with
      // the single keys.
      continue;
    }
    EXPECT_EQ(health.error, "");
    EXPECT_EQ(std::get<std::string>(health.value), c.health);
    const std::string value = text("swarm.services.stats", {});
    // Searches the raw text, not a parsed row, so a number that was rounded or printed with an
    // exponent would be found out. The comma after it makes sure that the whole number matched.
    EXPECT_NE(value.find(R"("replicas_desired":)" + c.number + ","), std::string::npos) << value;
    EXPECT_NE(value.find(R"("desired_tasks":)" + c.number + R"(,"running_tasks":)" + c.number +
                         R"(,"completed_tasks":)" + c.number + ","),
              std::string::npos)
        << value;
    for (const canned::StatsRow& row : canned::statsRows(value)) {
      canned::expectSingleKeysAgree(row, throughExport());
    }
  }
}

// A node's reservations are summed as int64, as the Engine keeps them; a sum
// that passes 2^63 - 1 fails the key naming the member, the task and the
// node, where it once wrapped to a negative figure.
TEST_F(SwarmPluginTest, NodesResourcesSumsAtTheEdges) {
  const std::string kMax = "9223372036854775807";
  // Here the tasks need IDs of their own, as the error for an overflowing sum names the task that
  // was being added.
  auto task = [](const std::string& id, const std::string& cpus, const std::string& memory) {
    return R"({"ID":")" + id +
           R"(","NodeID":"n","DesiredState":"running","Status":{"State":"running"},)"
           R"("Spec":{"Resources":{"Reservations":{"NanoCPUs":)" +
           cpus + R"(,"MemoryBytes":)" + memory + "}}}}";
  };
  // The one row expected for node n. `tasks` fills both counts because each task in this test is
  // running. The CPU figures are given as text, in the form in which the key prints them.
  auto resources = [](const std::string& cpus, const std::string& memory, int tasks,
                      const std::string& cpusReserved, const std::string& memoryReserved) {
    return R"([{"id":"n","hostname":"h","cpus":)" + cpus + R"(,"memory_bytes":)" + memory +
           R"(,"tasks":)" + std::to_string(tasks) + R"(,"tasks_running":)" + std::to_string(tasks) +
           R"(,"cpus_reserved":)" + cpusReserved + R"(,"memory_reserved":)" + memoryReserved + "}]";
  };
  struct Case {
    const char* name;
    std::string capacity;  // the node's Resources
    std::vector<std::string> tasks;
    std::string want;  // the value, or the error
  };
  // 4611686018427387904 + 4611686018427387903 is exactly 2^63 - 1 and must pass, as must 1 +
  // 9223372036854775806 for the memory. With two of the largest the first fits and t2 is the one
  // refused, so the error names t2. CPUs are printed in units of one CPU and rounded by the
  // double, 9223372036.854776, while the memory stays a whole number to the last digit.
  const Case cases[] = {
      {"the largest capacity and reservation",
       R"({"NanoCPUs":)" + kMax + R"(,"MemoryBytes":)" + kMax + "}",
       {task("t1", kMax, kMax)},
       resources("9223372036.854776", kMax, 1, "9223372036.854776", kMax)},
      {"a sum of exactly 2^63 - 1",
       "{}",
       {task("t1", "4611686018427387904", "1"),
        task("t2", "4611686018427387903", "9223372036854775806")},
       resources("0", "0", 2, "9223372036.854776", kMax)},
      {"two of the largest CPU reservations",
       "{}",
       {task("t1", kMax, "0"), task("t2", kMax, "0")},
       "Failed to execute handler: cannot add number 9223372036854775807 of field "
       "Spec.Resources.Reservations.NanoCPUs of task t2 into cpus_reserved of node n of type "
       "int64."},
      {"two of the largest memory reservations",
       "{}",
       {task("t1", "1", kMax), task("t2", "1", kMax)},
       "Failed to execute handler: cannot add number 9223372036854775807 of field "
       "Spec.Resources.Reservations.MemoryBytes of task t2 into memory_reserved of node n of type "
       "int64."},
      {"a reservation below 0",
       "{}",
       {task("t1", "-1", "0")},
       "Failed to execute handler: cannot unmarshal JSON: json: cannot unmarshal negative number "
       "-1 into field Spec.Resources.Reservations.NanoCPUs of type int64."},
      {"a capacity below 0",
       R"({"MemoryBytes":-1})",
       {},
       "Failed to execute handler: cannot unmarshal JSON: json: cannot unmarshal negative number "
       "-1 into field Description.Resources.MemoryBytes of type int64."},
      {"a capacity of 2^63",
       R"({"NanoCPUs":9223372036854775808})",
       {},
       "Failed to execute handler: cannot unmarshal JSON: json: cannot unmarshal number "
       "9223372036854775808 into field Description.Resources.NanoCPUs of type int64."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capacity goes in as JSON, so the cases can give a number that no signed 64-bit integer
    // holds.
    const std::string nodes =
        R"([{"ID":"n","Description":{"Hostname":"h","Resources":)" + c.capacity + "}}]";
    // The tasks answer whichever task list the key asks for.
    serve({{nodesQuery(), nodes, std::nullopt},
           {canned::tasksMeantToRunQuery(), list(c.tasks), std::nullopt},
           {allTasksQuery(), list(c.tasks), std::nullopt}});
    const Outcome o = run("swarm.nodes.resources", {});
    // `want` holds the value or the error text; which of the two applies follows from what came
    // back, and a mix-up fails the comparison.
    if (const std::string* v = std::get_if<std::string>(&o.value)) {
      EXPECT_EQ(*v, c.want);
    } else {
      EXPECT_EQ(o.error, c.want);
    }
  }
}

// The one whole-swarm key that reads /info alone, so it has an answer on workers, on a node that
// left and on one that cannot reach its managers. The manager keys are refused by the Engine
// there.
TEST_F(SwarmPluginTest, LocalNodeOnAnyEngine) {
  struct Case {
    const char* name;
    std::string info;
    std::string want;
  };
  // A worker knows its managers, remote_managers 1, but managers and nodes are 0 and the cluster
  // ID is empty, because its Engine does not report them. RemoteManagers given as null, as [] or
  // not at all counts as 0, and an entry without an address still counts as one. An empty object
  // gives empty texts, zeros and false, and no error.
  const Case cases[] = {
      {"a manager", swarmFixture("jobs-node1-info"),
       R"({"node_id":"23fekxq9l4xp6mbwm07nuirji","node_addr":"10.213.0.1","state":"active",)"
       R"("control_available":true,"error":"","remote_managers":1,"managers":1,"nodes":3,)"
       R"("cluster_id":"e8jlkotakwjj8wfcb3qmw5x1r","engine_version":"20.10.24+dfsg1"})"},
      {"a manager of three", swarmFixture("leader-info"),
       R"({"node_id":"0oe4apkjbz2b2rbz9rx0r12uu","node_addr":"10.213.0.1","state":"active",)"
       R"("control_available":true,"error":"","remote_managers":3,"managers":3,"nodes":3,)"
       R"("cluster_id":"om1b9g0pp4adaf3cg95d72u12","engine_version":"20.10.24+dfsg1"})"},
      {"a worker", swarmFixture("jobs-node2-info"),
       R"({"node_id":"z549humk6yk7ode54bldtxfms","node_addr":"10.213.0.2","state":"active",)"
       R"("control_available":false,"error":"","remote_managers":1,"managers":0,"nodes":0,)"
       R"("cluster_id":"","engine_version":"20.10.24+dfsg1"})"},
      {"a node that left the swarm", swarmFixture("jobs-node3-left-info"),
       R"({"node_id":"","node_addr":"","state":"inactive","control_available":false,"error":"",)"
       R"("remote_managers":0,"managers":0,"nodes":0,"cluster_id":"",)"
       R"("engine_version":"20.10.24+dfsg1"})"},
      {"a locked manager",
       R"({"ServerVersion":"20.10.24","Swarm":{"NodeID":"","NodeAddr":"10.0.0.1",)"
       R"("LocalNodeState":"locked","ControlAvailable":false,"Error":"","RemoteManagers":null}})",
       R"({"node_id":"","node_addr":"10.0.0.1","state":"locked","control_available":false,)"
       R"("error":"","remote_managers":0,"managers":0,"nodes":0,"cluster_id":"",)"
       R"("engine_version":"20.10.24"})"},
      {"a node joining, cut off from its managers",
       R"({"Swarm":{"NodeID":"n","LocalNodeState":"pending","RemoteManagers":[]}})",
       R"({"node_id":"n","node_addr":"","state":"pending","control_available":false,)"
       R"("error":"","remote_managers":0,"managers":0,"nodes":0,"cluster_id":"",)"
       R"("engine_version":""})"},
      {"a node in error",
       R"({"Swarm":{"LocalNodeState":"error","Error":"could not reach \"10.0.0.9:2377\"",)"
       R"("RemoteManagers":[{"NodeID":"a","Addr":"x"},{"NodeID":"b"}]}})",
       R"({"node_id":"","node_addr":"","state":"error","control_available":false,)"
       R"("error":"could not reach \"10.0.0.9:2377\"","remote_managers":2,"managers":0,)"
       R"("nodes":0,"cluster_id":"","engine_version":""})"},
      {"an empty answer", "{}",
       R"({"node_id":"","node_addr":"","state":"","control_available":false,"error":"",)"
       R"("remote_managers":0,"managers":0,"nodes":0,"cluster_id":"","engine_version":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{infoQuery(), c.info, std::nullopt}});
    EXPECT_EQ(text("swarm.node.local", {}), c.want);
    // A second request, say for the nodes, would fail on a worker and take the key down with it,
    // so exactly one is allowed.
    const std::vector<canned::Query> once = {infoQuery()};
    EXPECT_EQ(asked(), once);
  }

  // Wrong types are the decoder's type errors, wrapped as every read's are.
  for (const std::string body :
       {R"({"Swarm":{"RemoteManagers":"a"}})", R"({"Swarm":{"RemoteManagers":[1]}})",
        R"({"Swarm":{"Managers":"3"}})", R"({"Swarm":{"Managers":-1}})",
        R"({"Swarm":{"Nodes":-1}})", R"({"Swarm":{"ControlAvailable":1}})",
        R"({"ServerVersion":20})", "[]"}) {
    SCOPED_TRACE(body);
    // The reason is taken from the decoder itself. The bodies have a wrong type at different
    // depths, from the whole answer being an array down to a single negative count.
    const sdk::errs::Error reason = client::DecodeInfo(body).error();
    // Fatal: a body that decoded would leave no reason to build the expected text from.
    ASSERT_NE(reason, nullptr);
    serve({{infoQuery(), body, std::nullopt}});
    EXPECT_EQ(run("swarm.node.local", {}).error,
              sdk::errs::Wrap(sdk::errs::Wrap(reason, "cannot unmarshal JSON"),
                              "failed to execute handler")
                  ->Error());
  }
  // When the Engine cannot be reached at all, the text reaches the agent like any other Engine
  // error, behind the one prefix and closed with a full stop.
  serve({{infoQuery(), "", "Cannot connect to the Docker daemon"}});
  EXPECT_EQ(run("swarm.node.local", {}).error,
            "Failed to execute handler: Cannot connect to the Docker daemon.");
}

}  // namespace
}  // namespace swarm::plugin
