// Package plugin, registry: the process-wide record of which plugin serves
// which metric key.
//
// At start-up a plugin hands all its keys and descriptions to RegisterMetrics
// in one call; the registry checks each pair, checks the plugin's capabilities,
// records the plugin under its name (calling its Init the first time it sees
// the name) and records each metric. Afterwards the request handler looks the
// plugin up with GetByName and lists RegisteredMetrics to the agent.
//
//   auto* plugin = new SwarmPlugin;  // lives for the process
//   if (auto err = sdk::plugin::RegisterMetrics(plugin, "DockerSwarm", set.List())) ...
//
// How capabilities are found. C++ has no run-time reflection, so
// RegisterMetrics is a template that inspects the plugin's class T at compile
// time and hands a plain Capabilities report to the non-template code:
//   - For each capability operation name (Collect, Configure, Export, Period,
//     Start, Stop, Validate, Watch) whether T has a member of that name. The
//     probe derives a helper class from T and from a class with a member of
//     the same name: the name is then ambiguous exactly when T has one, so
//     overloaded functions, member templates and inherited members are seen
//     too. Limits: the probe sees members of any access and kind (a private
//     function or a data member named Start counts as a Start operation), and
//     for a final class, which cannot be derived from, it falls back to taking
//     the member's address, which sees only one public non-template,
//     non-overloaded member.
//   - Whether T* converts to each capability interface, i.e. T derives from it
//     publicly and unambiguously. Deriving from an interface and overriding its
//     operations is what "implements the interface in full" means: the
//     compiler enforces the signatures, and a class that misses one stays
//     abstract. A class that has an Export of another signature without
//     deriving from Exporter is refused naming Export.
// The request handler later finds capabilities with dynamic_cast on the
// stored Accessor, so plugins must derive from the interfaces publicly.
//
// The tables are created before main runs and never emptied; entries are
// never removed or replaced. They are not locked: all registration happens on
// the start-up thread before any request is served; afterwards they are only
// read. Plugin objects are not owned by the registry and must live for the
// rest of the process.
#ifndef SDK_PLUGIN_REGISTRY_H_
#define SDK_PLUGIN_REGISTRY_H_

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sdk/errs/errs.h"
#include "sdk/plugin/types.h"

namespace sdk::plugin {

// The registry record of one metric key.
struct Metric {
  Accessor* Plugin = nullptr;  // the owning plugin, not owned
  std::string Key;
  std::string Description;
  bool UsrPrm = false;  // true when the plugin's name is "UserParameter"
};

using MetricTable = std::unordered_map<std::string, std::shared_ptr<Metric>>;
using PluginTable = std::unordered_map<std::string, Accessor*>;

// What the registry needs to know about a plugin's class.
struct Capabilities {
  // The capability operation names the class has, in ascending byte order.
  // Names outside the capability table play no part in the checks, so they
  // are not listed.
  std::vector<std::string_view> Operations;
  bool Exporter = false;
  bool Collector = false;
  bool Runner = false;
  bool Watcher = false;
  bool Configurator = false;
};

namespace internal {

// The tables behind RegisteredMetrics and registeredPlugins; created on first
// use, so registration works whatever the order of static initialisation.
MetricTable& metricTable();
PluginTable& pluginTable();

// The non-template part of RegisterMetrics.
errs::Error registerMetrics(Accessor* plugin, const Capabilities& caps, const std::string& name,
                            const std::vector<std::string>& pairs);

// Registers one pair after its eight checks; a failing call changes nothing.
errs::Error registerMetric(Accessor* plugin, const Capabilities& caps, const std::string& name,
                           const std::string& key, const std::string& description);

// Plugin name -> plugin. Inline so that it is initialised before any variable
// defined after this header in any translation unit.
inline PluginTable& registeredPlugins = pluginTable();

// Member probes: see the file comment.
#define ORV_PLUGIN_MEMBER_PROBE_(op)                           \
  struct op##Decoy {                                           \
    int op;                                                    \
  };                                                           \
  template <typename T>                                        \
  struct op##Probe : T, op##Decoy {};                          \
  template <typename T>                                        \
  constexpr bool has##op() {                                   \
    if constexpr (std::is_class_v<T> && !std::is_final_v<T>) { \
      return !requires { &op##Probe<T>::op; };                 \
    } else {                                                   \
      return requires { &T::op; };                             \
    }                                                          \
  }

ORV_PLUGIN_MEMBER_PROBE_(Collect)
ORV_PLUGIN_MEMBER_PROBE_(Configure)
ORV_PLUGIN_MEMBER_PROBE_(Export)
ORV_PLUGIN_MEMBER_PROBE_(Period)
ORV_PLUGIN_MEMBER_PROBE_(Start)
ORV_PLUGIN_MEMBER_PROBE_(Stop)
ORV_PLUGIN_MEMBER_PROBE_(Validate)
ORV_PLUGIN_MEMBER_PROBE_(Watch)

#undef ORV_PLUGIN_MEMBER_PROBE_

}  // namespace internal

// Metric key -> registry record, for every plugin of the process.
inline MetricTable& RegisteredMetrics = internal::metricTable();

// The capability report of class T, made at compile time.
template <typename T>
Capabilities CapabilitiesOf() {
  Capabilities caps;
  // Listed in ascending byte order.
  if (internal::hasCollect<T>()) caps.Operations.push_back("Collect");
  if (internal::hasConfigure<T>()) caps.Operations.push_back("Configure");
  if (internal::hasExport<T>()) caps.Operations.push_back("Export");
  if (internal::hasPeriod<T>()) caps.Operations.push_back("Period");
  if (internal::hasStart<T>()) caps.Operations.push_back("Start");
  if (internal::hasStop<T>()) caps.Operations.push_back("Stop");
  if (internal::hasValidate<T>()) caps.Operations.push_back("Validate");
  if (internal::hasWatch<T>()) caps.Operations.push_back("Watch");
  caps.Exporter = std::is_convertible_v<T*, plugin::Exporter*>;
  caps.Collector = std::is_convertible_v<T*, plugin::Collector*>;
  caps.Runner = std::is_convertible_v<T*, plugin::Runner*>;
  caps.Watcher = std::is_convertible_v<T*, plugin::Watcher*>;
  caps.Configurator = std::is_convertible_v<T*, plugin::Configurator*>;
  return caps;
}

// Registers the pairs (key, description, key, description, ...) of the
// plugin under the name. The first failing pair ends the call with its error;
// pairs before it stay registered. The plugin must not be null.
template <typename T>
requires std::is_convertible_v<T*, Accessor*> errs::Error RegisterMetrics(
    T* plugin, const std::string& name, const std::vector<std::string>& pairs) {
  return internal::registerMetrics(plugin, CapabilitiesOf<T>(), name, pairs);
}

// The plugin registered under the name, or the error "unknown plugin %q".
errs::Result<Accessor*> GetByName(const std::string& name);

}  // namespace sdk::plugin

#endif  // SDK_PLUGIN_REGISTRY_H_
