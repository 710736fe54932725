/*
 * Binds each metric key to a handler method and runs that handler when the key is requested.
 * registerMetrics turns the static rows into the metrics map and registers the same keys with the
 * SDK; Export looks a key up in that map, gives the handler a deadline and wraps its error. The
 * map must be filled before Export can find a key, and Launch does so before it creates the
 * request handler. The map's handlers keep a raw pointer to the plugin, so the object must outlive
 * them and stay at its address.
 */
#include "src/plugin/plugin.h"

#include "sdk/plugin/registry.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

namespace {

// How long one export's context lasts.
constexpr std::chrono::seconds kExportDeadline{30};

using Handler = HandlerResult (SwarmPlugin::*)(const Context&, const Params&);

// The handler is a pointer to a member function and needs an object to run on, which
// registerMetrics supplies.
struct Row {
  const char* key;
  const char* description;
  Handler handler;
};

// The metric table. Its order only decides the order of construction.
constexpr Row kRows[] = {
    {"swarm.services.discovery", "Discover Docker Swarm services with stack information.",
     &SwarmPlugin::discoverServices},
    {"swarm.service.replicas_desired", "Returns the desired number of replicas for a service.",
     &SwarmPlugin::getDesiredReplicas},
    {"swarm.service.replicas_running", "Returns the number of running tasks for a service.",
     &SwarmPlugin::getRunningTasks},
    {"swarm.service.restarts", "Returns the number of task restarts for a service.",
     &SwarmPlugin::getServiceRestarts},
    {"swarm.service.tasks", "Returns the total number of tasks for a service (for debugging).",
     &SwarmPlugin::getServiceTaskCount},
    {"swarm.service.last_restart",
     "Returns the timestamp of the most recent running task (for restart detection).",
     &SwarmPlugin::getServiceLastRestart},
    {"swarm.stacks.discovery", "Discover Docker Compose stacks.", &SwarmPlugin::discoverStacks},
    {"swarm.stack.health", "Returns health status for a Docker Compose stack.",
     &SwarmPlugin::getStackHealth},
    {"swarm.services.stats",
     "Returns the replica counts, task history, update state and last task error of every "
     "service.",
     &SwarmPlugin::getServicesStats},
    {"swarm.nodes.discovery", "Discover Docker Swarm nodes.", &SwarmPlugin::discoverNodes},
    {"swarm.nodes.status",
     "Returns the role, availability, state and manager status of every node.",
     &SwarmPlugin::getNodesStatus},
    {"swarm.managers.health", "Returns the reachable managers, quorum and leader of the swarm.",
     &SwarmPlugin::getManagersHealth},
    {"swarm.nodes.resources",
     "Returns the CPUs and memory of every node and what the tasks placed on it reserve.",
     &SwarmPlugin::getNodesResources},
    {"swarm.node.local",
     "Returns the local node's swarm state and the managers it knows; answers on workers too.",
     &SwarmPlugin::getNodeLocal},
};

}  // namespace

errs::Error SwarmPlugin::registerMetrics() {
  std::map<SwarmMetricKey, std::shared_ptr<SwarmMetric>> table;
  for (const Row& row : kRows) {
    auto entry = std::make_shared<SwarmMetric>();
    // The schemas only carry descriptions: handlers check their own arity.
    entry->metric = sdk::metric::New(row.description, {}, false);
    // Copies the member pointer into the lambda, so the stored handler does not depend on the row
    // reference of this loop.
    entry->handler = [this, h = row.handler](const Context& ctx, const Params& params) {
      return (this->*h)(ctx, params);
    };
    // Keys in kRows must be unique: emplace keeps the first entry for a key and drops a later one
    // without an error.
    table.emplace(row.key, std::move(entry));
  }
  metrics = std::move(table);

  sdk::metric::MetricSet set;
  // Built from metrics rather than from kRows, so the keys registered are the ones Export can
  // find.
  for (const auto& [key, entry] : metrics) set[key] = entry->metric;
  if (errs::Error err = sdk::plugin::RegisterMetrics(this, kPluginName, set.List())) {
    return errs::Wrap(err, "failed to register metrics");
  }
  return nullptr;
}

std::pair<sdk::plugin::Value, errs::Error> SwarmPlugin::Export(
    const std::string& key, const std::vector<std::string>& params, sdk::plugin::ContextProvider&) {
  // Uses find because operator[] would insert an empty entry for an unknown key.
  auto it = metrics.find(key);
  if (it == metrics.end()) return {{}, errs::New("unknown metric " + key)};
  // One point in time for the whole handler, however many Engine requests it makes, and on the
  // steady clock, so setting the system time does not move it. A handler has to compare it itself,
  // as getStackHealth does after a failed read.
  const Context ctx{std::chrono::steady_clock::now() + kExportDeadline};
  HandlerResult value = it->second->handler(ctx, params);
  if (!value.ok()) return {{}, errs::Wrap(value.error(), "failed to execute handler")};
  // Moves the text out of the result, which holds a value only because the error case has returned
  // above.
  return {std::move(value).value(), nullptr};
}

// Start and Stop only log: Launch sets the client and the metrics before it runs the request
// handler, so nothing is opened here or released in Stop.
void SwarmPlugin::Start() { Infof("DockerSwarm plugin started"); }

void SwarmPlugin::Stop() { Infof("DockerSwarm plugin stopped"); }

}  // namespace swarm::plugin
