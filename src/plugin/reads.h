// The typed Engine reads every handler starts from: one Query, one decode,
// and the one wrap of a decode failure in "cannot unmarshal JSON". Errors of
// Query pass through unchanged, so that identity tests still see them. Each
// read hands Query the deadline it is given: the export's one deadline.
#ifndef SRC_PLUGIN_READS_H_
#define SRC_PLUGIN_READS_H_

#include <functional>
#include <optional>
#include <vector>

#include "sdk/errs/errs.h"
#include "src/client/client.h"
#include "src/client/records.h"

namespace swarm::plugin {

// GET /services: every service, in the Engine's order.
sdk::errs::Result<std::vector<client::Service>> ListServices(client::Querier& querier,
                                                             client::Deadline deadline);
// GET /services: the first service that match accepts, or none; only the
// names of the others are built (client::FindService).
sdk::errs::Result<std::optional<client::Service>> FindService(
    client::Querier& querier, client::Deadline deadline,
    const std::function<bool(const client::ServiceNames&)>& match);
// GET /services?status=true: the same, each with the Engine's own task counts.
sdk::errs::Result<std::vector<client::Service>> ListServicesWithStatus(client::Querier& querier,
                                                                       client::Deadline deadline);
// GET /tasks with the filters given; none: every task of the swarm.
sdk::errs::Result<std::vector<client::Task>> ListTasks(
    client::Querier& querier, client::Deadline deadline,
    const std::optional<client::Filters>& filters);
// GET /nodes: every node of the swarm, in the Engine's order.
sdk::errs::Result<std::vector<client::Node>> ListNodes(client::Querier& querier,
                                                       client::Deadline deadline);
// GET /networks, /services and /tasks, each unfiltered and with only the
// members that tell who holds an address on which network.
sdk::errs::Result<std::vector<client::Network>> ListNetworks(client::Querier& querier,
                                                             client::Deadline deadline);
sdk::errs::Result<std::vector<client::NetworkService>> ListNetworkServices(
    client::Querier& querier, client::Deadline deadline);
sdk::errs::Result<std::vector<client::NetworkTask>> ListNetworkTasks(client::Querier& querier,
                                                                     client::Deadline deadline);
// GET /info: the local Engine, and its node in the swarm.
sdk::errs::Result<client::EngineInfo> GetInfo(client::Querier& querier, client::Deadline deadline);

}  // namespace swarm::plugin

#endif  // SRC_PLUGIN_READS_H_
