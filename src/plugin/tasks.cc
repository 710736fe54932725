// Task history metrics: over the whole task list the Engine keeps for one
// service, not only the tasks meant to run.
#include "src/plugin/figures.h"
#include "src/plugin/handlers.h"
#include "src/plugin/reads.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

namespace {

// Resolves the one identifier and fetches that service's whole task list.
errs::Result<std::vector<client::Task>> serviceTasks(client::Querier& querier,
                                                     client::Deadline deadline,
                                                     const std::string& id) {
  ORV_ASSIGN_OR_RETURN(const client::Service service,
                       findServiceByIdentifier(querier, deadline, id));
  return ListTasks(querier, deadline, client::Filters{{"service", {service.ID}}});
}

}  // namespace

HandlerResult getServiceRestarts(client::Querier& querier, client::Deadline deadline,
                                 const Params& params) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Task> tasks,
                       serviceTasks(querier, deadline, params[0]));
  return restartCount(tasks);
}

HandlerResult getServiceTaskCount(client::Querier& querier, client::Deadline deadline,
                                  const Params& params) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Task> tasks,
                       serviceTasks(querier, deadline, params[0]));
  return taskCount(tasks);
}

HandlerResult getServiceLastRestart(client::Querier& querier, client::Deadline deadline,
                                    const Params& params) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Task> tasks,
                       serviceTasks(querier, deadline, params[0]));
  return lastRestart(tasks);
}

}  // namespace swarm::plugin
