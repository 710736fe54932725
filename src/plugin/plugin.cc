#include "src/plugin/plugin.h"

#include <array>

#include "sdk/plugin/registry.h"
#include "src/plugin/keys.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

namespace {

// How long one export lasts: every Engine request it makes ends by then.
constexpr std::chrono::seconds kExportDeadline{30};

struct Row {
  const char* key;
  const char* description;
  // How many parameters the key takes (none or one), and what its error
  // names when a request gives another number.
  size_t params;
  const char* what;
  Handler handler;
};

// The metric table. Its order decides the order of construction and the key
// byte of the handlers fuzz harness, whose seeds name keys by their place.
constexpr Row kRows[] = {
    {"swarm.services.discovery", "Discover Docker Swarm services with stack information.", 0,
     "service discovery", discoverServices},
    {"swarm.stacks.discovery", "Discover Docker Compose stacks.", 0, "stack discovery",
     discoverStacks},
    {"swarm.service.replicas_desired", "Returns the desired number of replicas for a service.", 1,
     "desired replicas", getDesiredReplicas},
    {"swarm.service.replicas_running", "Returns the number of running tasks for a service.", 1,
     "running tasks", getRunningTasks},
    {"swarm.service.restarts", "Returns the number of task restarts for a service.", 1,
     "service restarts", getServiceRestarts},
    {"swarm.service.tasks", "Returns the total number of tasks for a service (for debugging).", 1,
     "service task count", getServiceTaskCount},
    {"swarm.service.last_restart",
     "Returns the timestamp of the most recent running task (for restart detection).", 1,
     "service last restart", getServiceLastRestart},
    {"swarm.stack.health", "Returns health status for a Docker Compose stack.", 1, "stack health",
     getStackHealth},
    {"swarm.services.stats",
     "Returns the replica counts, task history, update state and last task error of every "
     "service.",
     0, "services stats", getServicesStats},
    {"swarm.nodes.discovery", "Discover Docker Swarm nodes.", 0, "node discovery", discoverNodes},
    {"swarm.nodes.status",
     "Returns the role, availability, state and manager status of every node.", 0, "nodes status",
     getNodesStatus},
    {"swarm.managers.health", "Returns the reachable managers, quorum and leader of the swarm.", 0,
     "managers health", getManagersHealth},
    {"swarm.nodes.resources",
     "Returns the CPUs and memory of every node and what the tasks placed on it reserve.", 0,
     "nodes resources", getNodesResources},
    {"swarm.node.local",
     "Returns the local node's swarm state and the managers it knows; answers on workers too.", 0,
     "local node", getNodeLocal},
    {"swarm.networks.usage",
     "Returns the addresses every swarm network has, what takes them and the tasks that wait for "
     "one.",
     0, "networks usage", getNetworksUsage},
};

constexpr auto kKeys = [] {
  std::array<KeyInfo, std::size(kRows)> keys{};
  for (size_t i = 0; i < std::size(kRows); ++i) keys[i] = {kRows[i].key, kRows[i].params};
  return keys;
}();

std::string arityError(const Row& row) {
  return std::string(row.params == 0 ? "expected no parameters for "
                                     : "expected 1 parameter for ") +
         row.what;
}

}  // namespace

errs::Error SwarmPlugin::registerMetrics() {
  std::map<SwarmMetricKey, std::shared_ptr<SwarmMetric>> table;
  for (const Row& row : kRows) {
    auto entry = std::make_shared<SwarmMetric>();
    // The schemas only carry descriptions: Export checks the parameter count.
    entry->metric = sdk::metric::New(row.description, {}, false);
    entry->params = row.params;
    entry->arityError = arityError(row);
    entry->handler = row.handler;
    table.emplace(row.key, std::move(entry));
  }
  metrics = std::move(table);

  sdk::metric::MetricSet set;
  for (const auto& [key, entry] : metrics) set[key] = entry->metric;
  if (errs::Error err = sdk::plugin::RegisterMetrics(this, kPluginName, set.List())) {
    return errs::Wrap(err, "failed to register metrics");
  }
  return nullptr;
}

std::pair<sdk::plugin::Value, errs::Error> SwarmPlugin::Export(
    const std::string& key, const std::vector<std::string>& params, sdk::plugin::ContextProvider&) {
  auto it = metrics.find(key);
  if (it == metrics.end()) return {{}, errs::New("unknown metric " + key)};
  const SwarmMetric& entry = *it->second;
  // Before the handler, so that a wrong count never reaches the Engine.
  if (params.size() != entry.params) {
    return {{}, errs::Wrap(errs::New(entry.arityError), "failed to execute handler")};
  }
  // One deadline for every Engine request of the export, together.
  const client::Deadline deadline = std::chrono::steady_clock::now() + kExportDeadline;
  HandlerResult value = entry.handler(*client, deadline, params);
  if (!value.ok()) return {{}, errs::Wrap(value.error(), "failed to execute handler")};
  return {std::move(value).value(), nullptr};
}

std::span<const KeyInfo> MetricKeys() { return kKeys; }

// Start and Stop only log: Launch sets the client and the metrics before it runs the request
// handler, so nothing is opened here or released in Stop.
void SwarmPlugin::Start() { Infof("DockerSwarm plugin started"); }

void SwarmPlugin::Stop() { Infof("DockerSwarm plugin stopped"); }

}  // namespace swarm::plugin
