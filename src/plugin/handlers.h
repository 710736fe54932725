// The metric handlers, one free function per key of the metric table, and
// the steps several of them share. A handler reads the Engine through
// `querier` alone, hands every query the export's one `deadline`, and is
// called by Export only with the number of parameters its row lists.
//
// Thread-safety: handlers keep no state between calls and cache nothing; any
// number of them may run at once on one Querier.
#ifndef SRC_PLUGIN_HANDLERS_H_
#define SRC_PLUGIN_HANDLERS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/errs/errs.h"
#include "sdk/plugin/types.h"
#include "src/client/client.h"
#include "src/client/records.h"

namespace swarm::plugin {

using Params = std::vector<std::string>;
// A handler gives a value or an error, never both.
using HandlerResult = sdk::errs::Result<sdk::plugin::Value>;
// What a row of the metric table calls.
using Handler = HandlerResult (*)(client::Querier& querier, client::Deadline deadline,
                                  const Params& params);

// The first service whose ID, name or service key is id.
sdk::errs::Result<client::Service> findServiceByIdentifier(client::Querier& querier,
                                                           client::Deadline deadline,
                                                           const std::string& id);
// The running tasks among those the service wants running.
sdk::errs::Result<int64_t> getServiceRunningTasks(client::Querier& querier,
                                                  client::Deadline deadline,
                                                  const std::string& serviceID);

// discovery.cc
HandlerResult discoverServices(client::Querier&, client::Deadline, const Params&);
HandlerResult discoverStacks(client::Querier&, client::Deadline, const Params&);
// services.cc
HandlerResult getDesiredReplicas(client::Querier&, client::Deadline, const Params&);
HandlerResult getRunningTasks(client::Querier&, client::Deadline, const Params&);
// tasks.cc
HandlerResult getServiceRestarts(client::Querier&, client::Deadline, const Params&);
HandlerResult getServiceTaskCount(client::Querier&, client::Deadline, const Params&);
HandlerResult getServiceLastRestart(client::Querier&, client::Deadline, const Params&);
// health.cc
HandlerResult getStackHealth(client::Querier&, client::Deadline, const Params&);
// stats.cc
HandlerResult getServicesStats(client::Querier&, client::Deadline, const Params&);
// nodes.cc
HandlerResult discoverNodes(client::Querier&, client::Deadline, const Params&);
HandlerResult getNodesStatus(client::Querier&, client::Deadline, const Params&);
HandlerResult getManagersHealth(client::Querier&, client::Deadline, const Params&);
HandlerResult getNodesResources(client::Querier&, client::Deadline, const Params&);
HandlerResult getNodeLocal(client::Querier&, client::Deadline, const Params&);
// networks.cc
HandlerResult getNetworksUsage(client::Querier&, client::Deadline, const Params&);

}  // namespace swarm::plugin

#endif  // SRC_PLUGIN_HANDLERS_H_
