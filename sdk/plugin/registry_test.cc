/*
 * Registers small plugin classes through RegisterMetrics and checks both the returned error text
 * and what the two tables hold afterwards. The classes differ in the interfaces they derive from
 * and in the stray members they carry, so each leads the capability check down a chosen path. make
 * creates the objects and keep owns them, which keeps the pointers stored in the tables valid from
 * one test to the next. textOf and lookup turn errors and lookups into values that compare easily.
 */
#include "sdk/plugin/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/log/log.h"
#include "sdk/plugin/base.h"
#include "tests/support/support.h"

// The registry's tables are process-wide and never emptied: every test uses
// keys and plugin names of its own.
namespace sdk::plugin {
namespace {

using ::testing::UnorderedElementsAre;

// Test plugins. Each counts its Init calls.
class Counting : public Base {
 public:
  // The base call must stay: other tests read the name and the log prefix of the registered
  // object. The count then tells how often the registry met a new name for it.
  void Init(const std::string& name) override {
    Base::Init(name);
    ++inits;
  }
  int inits = 0;
};

// Has no capability operation and no interface, so it passes the check for stray members and fails
// the one after it.
class OnlyBase : public Counting {};

class StrayStart : public Counting {
 public:
  void Start() {}
};

// Both members are stray. Export sorts before Start, so the error names Export.
class WrongExportStrayStart : public Counting {
 public:
  int Export(const std::string&) { return 0; }
  void Start() {}
};

class ExporterOnly : public Counting, public Exporter {
 public:
  std::pair<Value, errs::Error> Export(const std::string&, const std::vector<std::string>&,
                                       ContextProvider&) override {
    return {};
  }
};

class ExporterRunner : public ExporterOnly, public Runner {
 public:
  void Start() override {}
  void Stop() override {}
};

// A final class cannot be probed by derivation; its members are still seen.
class FinalRunner final : public Counting, public Runner {
 public:
  // The fallback probe takes the address of the member, which works here because Start and Stop
  // are public, not templates and not overloaded.
  void Start() override {}
  void Stop() override {}
};

// Runner is implemented in full, yet the extra Export still causes a refusal: one valid interface
// does not excuse a stray operation of another.
class RunnerWithStrayExport : public Counting, public Runner {
 public:
  void Start() override {}
  void Stop() override {}
  void Export() {}
};

// Taking the address of an overloaded Stop without a target type would be ambiguous and look like
// a missing member; the derivation probe still finds it.
class OverloadedStrayStop : public ExporterOnly {
 public:
  void Stop() {}
  void Stop(int) {}
};

// As with overloads, the address of a member template cannot be taken without choosing T, so this
// needs the derivation probe.
class TemplateStrayWatch : public ExporterOnly {
 public:
  template <typename T>
  void Watch(T) {}
};

class StrayPeriodHelper {
 public:
  int64_t Period() { return 0; }
};
// Period comes from a second base class, so the probe has to look through inheritance.
class InheritedStrayPeriod : public ExporterOnly, public StrayPeriodHelper {};

// The signature is the one ConfiguratorOnly overrides, but without deriving from Configurator it
// does not count.
class StrayValidate : public ExporterOnly {
 public:
  errs::Error Validate(const PrivateOptions&) { return nullptr; }
};

class CollectorOnly : public Counting, public Collector {
 public:
  errs::Error Collect() override { return nullptr; }
  int64_t Period() override { return 0; }
};

class WatcherOnly : public Counting, public Watcher {
 public:
  void Watch(const std::vector<Item*>&, ContextProvider&) override {}
};

class ConfiguratorOnly : public Counting, public Configurator {
 public:
  void Configure(const GlobalOptions*, const PrivateOptions&) override {}
  errs::Error Validate(const PrivateOptions&) override { return nullptr; }
};

// Plugin objects must outlive their registration.
std::deque<std::unique_ptr<Accessor>>& keep() {
  static std::deque<std::unique_ptr<Accessor>> objects;
  return objects;
}

template <typename T>
T* make() {
  auto p = std::make_unique<T>();
  // Taken before the move, which leaves p null but the object where it is.
  T* raw = p.get();
  keep().push_back(std::move(p));
  return raw;
}

// Success gives an empty string, as in the want fields of the case tables. For the registry's
// errors, Error() returns the text with a capital first letter and a final dot, which is why the
// expected texts differ from the messages in the registry.
std::string textOf(const errs::Error& err) { return err ? err->Error() : ""; }

// The plugin GetByName finds, or null; its error text has a test of its own.
Accessor* lookup(const std::string& name) {
  auto found = GetByName(name);
  return found.ok() ? *found : nullptr;
}

// Registers a fresh object of T under name with one pair.
template <typename T>
errs::Error registerOne(const std::string& name, const std::string& key) {
  // Each call makes a new object, so a second call with a name already registered would be refused
  // as another plugin.
  return RegisterMetrics(make<T>(), name, {key, "A metric."});
}

TEST(RegistryTest, CapabilityChecks) {
  struct Case {
    const char* name;
    std::function<errs::Error(const std::string& name, const std::string& key)> reg;
    std::string want;  // rendered error; empty for success
  };
  const Case cases[] = {
      {"only-base", registerOne<OnlyBase>,
       "Plugin \"only-base\" does not implement any plugin interfaces."},
      {"stray-start", registerOne<StrayStart>,
       "The \"stray-start\" plugin has Start method, but does not implement Runner interface."},
      {"wrong-export", registerOne<WrongExportStrayStart>,
       "The \"wrong-export\" plugin has Export method, but does not implement Exporter "
       "interface."},
      {"runner-stray-export", registerOne<RunnerWithStrayExport>,
       "The \"runner-stray-export\" plugin has Export method, but does not implement Exporter "
       "interface."},
      {"overloaded-stop", registerOne<OverloadedStrayStop>,
       "The \"overloaded-stop\" plugin has Stop method, but does not implement Runner "
       "interface."},
      {"template-watch", registerOne<TemplateStrayWatch>,
       "The \"template-watch\" plugin has Watch method, but does not implement Watcher "
       "interface."},
      {"inherited-period", registerOne<InheritedStrayPeriod>,
       "The \"inherited-period\" plugin has Period method, but does not implement Collector "
       "interface."},
      {"stray-validate", registerOne<StrayValidate>,
       "The \"stray-validate\" plugin has Validate method, but does not implement Configurator "
       "interface."},
      // The key checks come first.
      {"only-base-bad-key",
       [](const std::string& name, const std::string&) {
         // Ignores the key it is given and passes one with a space. OnlyBase would fail the
         // capability check too, so the error text shows which check ran first.
         return registerOne<OnlyBase>(name, "bad key");
       },
       "Cannot register metric \"bad key\" having invalid format."},
      {"exporter", registerOne<ExporterOnly>, ""},
      {"exporter-runner", registerOne<ExporterRunner>, ""},
      {"final-runner", registerOne<FinalRunner>, ""},
      {"collector", registerOne<CollectorOnly>, ""},
      {"watcher", registerOne<WatcherOnly>, ""},
      {"configurator", registerOne<ConfiguratorOnly>, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("cap.") + c.name;
    EXPECT_EQ(textOf(c.reg(c.name, key)), c.want);
    Accessor* found = lookup(c.name);
    if (c.want.empty()) {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Name(), c.name);
      // contains comes first because operator[] would add a null record for a missing key to the
      // process-wide table.
      ASSERT_TRUE(RegisteredMetrics.contains(key));
      EXPECT_EQ(RegisteredMetrics[key]->Plugin, found);
    } else {
      EXPECT_EQ(found, nullptr);
      EXPECT_FALSE(RegisteredMetrics.contains(key));
    }
  }
}

TEST(RegistryTest, StoredAccessorAnswersCapabilityCasts) {
  auto* p = make<ExporterRunner>();
  ASSERT_EQ(RegisterMetrics(p, "cast-test", {"cast.key", "A metric."}), nullptr);
  Accessor* found = lookup("cast-test");
  ASSERT_NE(found, nullptr);
  // With several base classes each interface has its own place inside the object. The casts from
  // the stored Accessor must find the same subobjects as the casts from the full type, and give
  // null for an interface the class lacks.
  EXPECT_EQ(dynamic_cast<Exporter*>(found), static_cast<Exporter*>(p));
  EXPECT_EQ(dynamic_cast<Runner*>(found), static_cast<Runner*>(p));
  EXPECT_EQ(dynamic_cast<Configurator*>(found), nullptr);
}

TEST(RegistryTest, KeyAndDescriptionRules) {
  struct Case {
    std::string key;
    std::string description;
    std::string want;
  };
  // Rows follow the order of the checks: key format, empty description, first letter, final dot.
  // The byte 0xff is not valid UTF-8, yet that description is accepted, since the byte does not
  // decode to a lower-case letter.
  const Case cases[] = {
      {"swarm.service.replicas_desired", "Desired replicas.", ""},
      {"kd.Mixed-Case_09", "A metric.", ""},
      {"kd.a b", "A metric.", "Cannot register metric \"kd.a b\" having invalid format."},
      {"kd.a/b", "A metric.", "Cannot register metric \"kd.a/b\" having invalid format."},
      {"kd.a,b", "A metric.", "Cannot register metric \"kd.a,b\" having invalid format."},
      {"kd.a[b]", "A metric.", "Cannot register metric \"kd.a[b]\" having invalid format."},
      {"kd.a:b", "A metric.", "Cannot register metric \"kd.a:b\" having invalid format."},
      {"kd.é", "A metric.", "Cannot register metric \"kd.é\" having invalid format."},
      {"kd.nl\n", "A metric.", "Cannot register metric \"kd.nl\n\" having invalid format."},
      {"", "A metric.", "Cannot register metric \"\" having invalid format."},
      {"kd.empty", "", "Cannot register metric \"kd.empty\" with empty description."},
      {"kd.lower", "lower first.",
       "Cannot register metric \"kd.lower\" with description without capital first letter: "
       "\"lower first.\"."},
      {"kd.lower-accent", "élan.",
       "Cannot register metric \"kd.lower-accent\" with description without capital first "
       "letter: \"élan.\"."},
      {"kd.upper-accent", "Élan.", ""},
      {"kd.title-case", "ǅ is title-case.", ""},
      {"kd.digit", "1st metric.", ""},
      {"kd.space", " Leading space.", ""},
      {"kd.uncased", "漢字.", ""},
      {"kd.invalid-utf8", "\xff invalid first byte.", ""},
      {"kd.nodot", "No dot",
       "Cannot register metric \"kd.nodot\" without dot at the end of description: \"No dot\"."},
      {"kd.dot-space", "Dot then space. ",
       "Cannot register metric \"kd.dot-space\" without dot at the end of description: \"Dot "
       "then space. \"."},
  };
  auto* p = make<ExporterOnly>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(textOf(RegisterMetrics(p, "key-rules", {c.key, c.description})), c.want);
    EXPECT_EQ(RegisteredMetrics.contains(c.key), c.want.empty());
  }
}

TEST(RegistryTest, VeryLongKeyDoesNotOverflowTheStack) {
  // The key has 5 + 200000 = 200005 characters, and the slash of the invalid one comes last, so
  // the matcher has to go through the whole key before refusing it.
  const std::string valid = "long." + std::string(200000, 'k');
  const std::string invalid = valid + "/";
  auto* p = make<ExporterOnly>();
  EXPECT_EQ(RegisterMetrics(p, "long-keys", {valid, "A metric."}), nullptr);
  EXPECT_EQ(textOf(RegisterMetrics(p, "long-keys", {invalid, "A metric."})),
            "Cannot register metric \"" + invalid + "\" having invalid format.");
}

TEST(RegistryTest, PairCountIsCheckedBeforeAnyPair) {
  struct Case {
    std::vector<std::string> pairs;
    std::string want;
  };
  // One string is odd as well, but the minimum is tested first. In the three-string row the first
  // pair is valid on its own, and the checks below show that it was not registered.
  const Case cases[] = {
      {{}, "Expected at least one metric and its description."},
      {{"count.one"}, "Expected at least one metric and its description."},
      {{"count.first", "A metric.", "count.third"},
       "Expected even number of metric and description parameters."},
  };
  auto* p = make<ExporterOnly>();
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(RegisterMetrics(p, "pair-count", c.pairs)), c.want);
  }
  EXPECT_FALSE(RegisteredMetrics.contains("count.first"));
  EXPECT_EQ(lookup("pair-count"), nullptr);
  EXPECT_EQ(p->inits, 0);
}

TEST(RegistryTest, FailingPairStopsTheCallAndKeepsEarlierPairs) {
  auto* p = make<ExporterOnly>();
  // tb.four is valid and missing afterwards only because the call ended at tb.three.
  const errs::Error err = RegisterMetrics(
      p, "third-bad", {"tb.one", "One.", "tb.two", "Two.", "tb.three", "bad.", "tb.four", "Four."});
  EXPECT_EQ(textOf(err),
            "Cannot register metric \"tb.three\" with description without capital first letter: "
            "\"bad.\".");
  EXPECT_TRUE(RegisteredMetrics.contains("tb.one"));
  EXPECT_TRUE(RegisteredMetrics.contains("tb.two"));
  EXPECT_FALSE(RegisteredMetrics.contains("tb.three"));
  EXPECT_FALSE(RegisteredMetrics.contains("tb.four"));
  // Init ran with tb.one, the pair that recorded the name; tb.two found the name present.
  EXPECT_EQ(p->inits, 1);
}

TEST(RegistryTest, DuplicateKeyKeepsFirstRegistration) {
  auto* first = make<ExporterOnly>();
  auto* other = make<ExporterOnly>();
  ASSERT_EQ(RegisterMetrics(first, "dup-first", {"dup.key", "First."}), nullptr);
  EXPECT_EQ(textOf(RegisterMetrics(first, "dup-first", {"dup.key", "Again."})),
            "Cannot register duplicate metric \"dup.key\".");
  // The duplicate test precedes the writing of the plugin name, so a second plugin with a new name
  // gets the same error.
  EXPECT_EQ(textOf(RegisterMetrics(other, "dup-other", {"dup.key", "Other."})),
            "Cannot register duplicate metric \"dup.key\".");
  const auto& m = RegisteredMetrics.at("dup.key");
  EXPECT_EQ(m->Plugin, first);
  EXPECT_EQ(m->Key, "dup.key");
  EXPECT_EQ(m->Description, "First.");
  // The refused call registered nothing, not even the plugin name.
  EXPECT_EQ(lookup("dup-other"), nullptr);
  EXPECT_EQ(other->inits, 0);
}

TEST(RegistryTest, NameHeldByAnotherObjectIsRefused) {
  auto* a = make<ExporterOnly>();
  auto* b = make<ExporterOnly>();
  ASSERT_EQ(RegisterMetrics(a, "shared-name", {"sn.a1", "A one."}), nullptr);
  // Both keys are new and well formed; the call stops at sn.b1 because the name is held by another
  // object.
  EXPECT_EQ(textOf(RegisterMetrics(b, "shared-name", {"sn.b1", "B one.", "sn.b2", "B two."})),
            "Plugin name \"shared-name\" has been already registered by other plugin.");
  EXPECT_FALSE(RegisteredMetrics.contains("sn.b1"));
  EXPECT_EQ(b->inits, 0);

  // The same object may add more pairs; Init does not run again.
  ASSERT_EQ(RegisterMetrics(a, "shared-name", {"sn.a2", "A two.", "sn.a3", "A three."}), nullptr);
  EXPECT_EQ(a->inits, 1);
  EXPECT_EQ(lookup("shared-name"), a);
  EXPECT_EQ(RegisteredMetrics.at("sn.a3")->Plugin, a);
}

// Renders what the object's current logger writes to the process log.
std::string loggedLine(Base* p, const char* msg) {
  test_support::TempDir dir("registry_test");
  EXPECT_TRUE(dir.ok());
  const std::string path = dir.Path("log");
  // Opened for reading and writing: the logger writes through the descriptor, then this function
  // reads the line back through the stream.
  FILE* f = std::fopen(path.c_str(), "w+");
  EXPECT_EQ(log::Configure(log::Config{}), nullptr);
  log::AttachLineWriter(fileno(f));
  p->Infof("%s", msg);
  // Detaches the logger before the file is closed, so that it keeps no descriptor that is no
  // longer open.
  log::AttachLineWriter(-1);
  char buf[256] = {};
  std::rewind(f);
  std::string line = std::fgets(buf, sizeof buf, f) ? buf : "";
  std::fclose(f);
  // Drop the time stamp "YYYY/MM/DD HH:MM:SS.uuuuuu ".
  return line.size() > 27 ? line.substr(27) : line;
}

TEST(RegistryTest, OneObjectUnderTwoNames) {
  auto* p = make<ExporterOnly>();
  ASSERT_EQ(RegisterMetrics(p, "name-one", {"two.first", "First."}), nullptr);
  ASSERT_EQ(RegisterMetrics(p, "name-two", {"two.second", "Second."}), nullptr);
  // Each new name brings one Init call, and the later one decides the name and the log prefix,
  // though both table entries still lead to the same object.
  EXPECT_EQ(p->inits, 2);
  EXPECT_EQ(lookup("name-one"), p);
  EXPECT_EQ(lookup("name-two"), p);
  EXPECT_EQ(p->Name(), "name-two");
  EXPECT_EQ(loggedLine(p, "hello"), "[name-two] hello\n");
}

TEST(RegistryTest, UserParameterRecordsAreMarked) {
  ASSERT_EQ(registerOne<ExporterOnly>("UserParameter", "usr.key"), nullptr);
  // This name contains "UserParameter" but is not equal to it, so the mark depends on the whole
  // name.
  ASSERT_EQ(registerOne<ExporterOnly>("NotUserParameter", "notusr.key"), nullptr);
  EXPECT_TRUE(RegisteredMetrics.at("usr.key")->UsrPrm);
  EXPECT_FALSE(RegisteredMetrics.at("notusr.key")->UsrPrm);
}

TEST(RegistryTest, GetByNameOfUnknownName) {
  auto found = GetByName("never-registered");
  EXPECT_FALSE(found.ok());
  EXPECT_EQ(textOf(found.error()), "Unknown plugin \"never-registered\".");
}

TEST(RegistryTest, CapabilityReportListsOperationsInByteOrder) {
  // The members are declared in another order than the expected list, so the result cannot come
  // from declaration order.
  class Everything : public Base,
                     public Exporter,
                     public Runner,
                     public Configurator,
                     public Collector,
                     public Watcher {
   public:
    std::pair<Value, errs::Error> Export(const std::string&, const std::vector<std::string>&,
                                         ContextProvider&) override {
      return {};
    }
    void Start() override {}
    void Stop() override {}
    void Configure(const GlobalOptions*, const PrivateOptions&) override {}
    errs::Error Validate(const PrivateOptions&) override { return nullptr; }
    errs::Error Collect() override { return nullptr; }
    int64_t Period() override { return 0; }
    void Watch(const std::vector<Item*>&, ContextProvider&) override {}
  };
  const Capabilities caps = CapabilitiesOf<Everything>();
  EXPECT_THAT(caps.Operations, testing::ElementsAre("Collect", "Configure", "Export", "Period",
                                                    "Start", "Stop", "Validate", "Watch"));
  EXPECT_TRUE(caps.Exporter && caps.Runner && caps.Configurator && caps.Collector && caps.Watcher);
  EXPECT_TRUE(CapabilitiesOf<OnlyBase>().Operations.empty());
}

}  // namespace
}  // namespace sdk::plugin
