// Package plugin of the collector: the DockerSwarm plugin object, its metric
// table and the metric handlers.
//
// SwarmPlugin joins the collector to the kit: it is the Accessor registered
// under "DockerSwarm" (through Base), an Exporter whose Export dispatches a key
// to its handler, and a Runner. Handlers are free functions (handlers.h): they
// read the Docker Engine through the Querier in `client`, each query by the
// deadline Export hands them, and return an integer or a text holding JSON.
//
// Where things are:
//   plugin.cc     the metric table (a row per key: name, parameter count,
//                 handler), registration, Export (which checks each key's
//                 parameter count and sets the export's deadline), Start/Stop
//   handlers.h    the handlers and the steps they share
//   reads.cc      the typed Engine reads (ListServices, ListTasks): Query,
//                 decode, and the one "cannot unmarshal JSON" wrap
//   figures.cc    the per-service figures, shared by the single keys and
//                 the whole-swarm stats: desired and running counts,
//                 restarts, tasks, last restart, last error
//   discovery.cc  the service and stack discovery keys
//   services.cc   service lookup by identifier, the replica count keys
//   tasks.cc      the task history keys (restarts, tasks, last restart)
//   health.cc     the stack health key
//   stats.cc      swarm.services.stats: every service's figures at once
//   nodes.cc      the node discovery, node status, node resources, managers
//                 health and local node keys
//   networks.cc   swarm.networks.usage: the addresses left on each swarm
//                 network
//   lld.cc        stack name and service key of a service, the encoders
//   rfc3339.cc    the task timestamp parser
//   launch.cc     the program's start: client, plugin, request handler
//
// Thread-safety: `client` and `metrics` are set during start-up and only read
// afterwards; Export and every handler may run on several threads at once.
// Handlers keep no state between calls and cache nothing.
#ifndef SRC_PLUGIN_PLUGIN_H_
#define SRC_PLUGIN_PLUGIN_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/errs/errs.h"
#include "sdk/metric/metric.h"
#include "sdk/plugin/base.h"
#include "sdk/plugin/types.h"
#include "src/client/client.h"
#include "src/plugin/handlers.h"

namespace swarm::plugin {

inline constexpr char kPluginName[] = "DockerSwarm";

using SwarmMetricKey = std::string;

struct SwarmMetric {
  std::shared_ptr<sdk::metric::Metric> metric;
  // Called by Export only with `params` parameters.
  Handler handler = nullptr;
  // The number of parameters the key takes, and the error for any other.
  size_t params = 0;
  std::string arityError;
};

class SwarmPlugin : public sdk::plugin::Base,
                    public sdk::plugin::Exporter,
                    public sdk::plugin::Runner {
 public:
  std::shared_ptr<client::Querier> client;
  std::map<SwarmMetricKey, std::shared_ptr<SwarmMetric>> metrics;

  // Builds the metric table and registers its keys under "DockerSwarm".
  sdk::errs::Error registerMetrics();

  std::pair<sdk::plugin::Value, sdk::errs::Error> Export(
      const std::string& key, const std::vector<std::string>& params,
      sdk::plugin::ContextProvider& ctx) override;
  void Start() override;
  void Stop() override;
};

}  // namespace swarm::plugin

#endif  // SRC_PLUGIN_PLUGIN_H_
