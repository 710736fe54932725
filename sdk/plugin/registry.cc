/*
 * Checks metrics at registration and records them in two process-wide tables, one from name to
 * plugin and one from key to metric. registerMetrics tests the number of strings, then passes the
 * pairs one by one to registerMetric, which runs its checks before its first write. GetByName
 * later reads the plugin table.
 */
#include "sdk/plugin/registry.h"

// g++ 12 with the sanitizers warns falsely inside libstdc++'s regex compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "sdk/text/utf8.h"

namespace sdk::plugin {
namespace {

// Compiled once; the first use is forced at start-up below.
const std::regex& keyPattern() {
  auto flags = std::regex::ECMAScript;
#ifdef __GLIBCXX__
  // libstdc++'s default matcher recurses once per character and overflows the
  // stack on keys of some 100000 characters; its breadth-first matcher does not.
  flags |= std::regex_constants::__polynomial;
#endif
  // The anchors make regex_search judge the whole key, and the plus sign refuses an empty one.
  static const std::regex kPattern("^[A-Za-z0-9\\._-]+$", flags);
  return kPattern;
}
[[maybe_unused]] const std::regex& compiledAtStart = keyPattern();

struct CapabilityRow {
  std::string_view operation;
  bool Capabilities::*implemented;
  std::string_view message;
};

// Each row ties an operation name to the flag that must be set when a class has it. Operations of
// one interface share a flag: Start and Stop both need Runner. The messages take the plugin name,
// then the operation.
constexpr CapabilityRow kCapabilityRows[] = {
    {"Export", &Capabilities::Exporter,
     "the %q plugin has %s method, but does not implement Exporter interface"},
    {"Collect", &Capabilities::Collector,
     "the %q plugin has %s method, but does not implement Collector interface"},
    {"Period", &Capabilities::Collector,
     "the %q plugin has %s method, but does not implement Collector interface"},
    {"Watch", &Capabilities::Watcher,
     "the %q plugin has %s method, but does not implement Watcher interface"},
    {"Configure", &Capabilities::Configurator,
     "the %q plugin has %s method, but does not implement Configurator interface"},
    {"Validate", &Capabilities::Configurator,
     "the %q plugin has %s method, but does not implement Configurator interface"},
    {"Start", &Capabilities::Runner,
     "the %q plugin has %s method, but does not implement Runner interface"},
    {"Stop", &Capabilities::Runner,
     "the %q plugin has %s method, but does not implement Runner interface"},
};

const CapabilityRow* findRow(std::string_view operation) {
  for (const auto& row : kCapabilityRows) {
    if (row.operation == operation) return &row;
  }
  return nullptr;
}

}  // namespace

namespace internal {

MetricTable& metricTable() {
  static MetricTable table;
  return table;
}

PluginTable& pluginTable() {
  static PluginTable table;
  return table;
}

errs::Error registerMetrics(Accessor* plugin, const Capabilities& caps, const std::string& name,
                            const std::vector<std::string>& pairs) {
  // Zero or one string gets this message; three, five and so on get the next. Past both tests the
  // size is even, so pairs[i + 1] below stays in range.
  if (pairs.size() < 2) return errs::New("expected at least one metric and its description");
  if (pairs.size() % 2 != 0) {
    return errs::New("expected even number of metric and description parameters");
  }
  for (size_t i = 0; i < pairs.size(); i += 2) {
    ORV_RETURN_IF_ERROR(registerMetric(plugin, caps, name, pairs[i], pairs[i + 1]));
  }
  return nullptr;
}

errs::Error registerMetric(Accessor* plugin, const Capabilities& caps, const std::string& name,
                           const std::string& key, const std::string& description) {
  if (!std::regex_search(key, keyPattern())) {
    return errs::Errorf("cannot register metric \"%s\" having invalid format", key);
  }
  // This test must precede description.back() below, which is undefined on an empty string.
  if (description.empty()) {
    return errs::Errorf("cannot register metric \"%s\" with empty description", key);
  }
  // Only a lower-case letter is refused: "1st metric." and "漢字." pass, though neither starts with
  // a capital.
  if (text::IsLowerLetter(text::DecodeRune(description).rune)) {
    return errs::Errorf(
        "cannot register metric \"%s\" with description without capital first letter: \"%s\"", key,
        description);
  }
  if (description.back() != '.') {
    return errs::Errorf("cannot register metric %q without dot at the end of description: %q", key,
                        description);
  }
  MetricTable& metrics = metricTable();
  // A repeat is refused even when it comes from the plugin that holds the key.
  if (metrics.contains(key)) return errs::Errorf("cannot register duplicate metric %q", key);

  // Operations come in ascending order, so a class with stray Export and Start members is refused
  // for Export. This also precedes the test for no interface at all, so such a class gets the more
  // exact message.
  for (std::string_view op : caps.Operations) {
    const CapabilityRow* row = findRow(op);
    if (row != nullptr && !(caps.*row->implemented)) {
      return errs::Errorf(row->message, name, op);
    }
  }
  if (!caps.Exporter && !caps.Collector && !caps.Runner && !caps.Watcher && !caps.Configurator) {
    return errs::Errorf("plugin %q does not implement any plugin interfaces", name);
  }
  PluginTable& plugins = pluginTable();
  auto found = plugins.find(name);
  // The same object may return under its own name to add metrics.
  if (found != plugins.end() && found->second != plugin) {
    return errs::Errorf("plugin name %q has been already registered by other plugin", name);
  }

  // Writing starts here, after the last check. Init runs once for each new name, so an object
  // registered under two names gets two calls.
  if (found == plugins.end()) {
    plugins.emplace(name, plugin);
    plugin->Init(name);
  }
  metrics.emplace(key, std::make_shared<Metric>(Metric{
                           .Plugin = plugin,
                           .Key = key,
                           .Description = description,
                           .UsrPrm = name == "UserParameter",
                       }));
  return nullptr;
}

}  // namespace internal

errs::Result<Accessor*> GetByName(const std::string& name) {
  const PluginTable& plugins = internal::pluginTable();
  if (auto found = plugins.find(name); found != plugins.end()) return found->second;
  return errs::Errorf("unknown plugin %q", name);
}

}  // namespace sdk::plugin
