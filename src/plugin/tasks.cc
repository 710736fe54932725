// Task history metrics: over the whole task list the Engine keeps for one
// service, not only the tasks meant to run.
#include "src/plugin/plugin.h"
#include "src/plugin/reads.h"
#include "src/plugin/rfc3339.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

errs::Result<std::vector<client::Task>> SwarmPlugin::serviceTasks(const Params& params,
                                                                  const char* arityMessage) {
  if (params.size() != 1) return errs::New(arityMessage);
  ORV_ASSIGN_OR_RETURN(const client::Service service, findServiceByIdentifier(params[0]));
  return ListTasks(*client, client::Filters{{"service", {service.ID}}});
}

HandlerResult SwarmPlugin::getServiceRestarts(const Context&, const Params& params) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Task> tasks,
                       serviceTasks(params, "expected 1 parameter for service restarts"));
  int64_t restarts = 0;
  for (const client::Task& t : tasks) {
    if (t.Status.State != "running") ++restarts;
  }
  return restarts;
}

HandlerResult SwarmPlugin::getServiceTaskCount(const Context&, const Params& params) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Task> tasks,
                       serviceTasks(params, "expected 1 parameter for service task count"));
  return static_cast<int64_t>(tasks.size());
}

HandlerResult SwarmPlugin::getServiceLastRestart(const Context&, const Params& params) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Task> tasks,
                       serviceTasks(params, "expected 1 parameter for service last restart"));
  // Starting from 0 means stamps before 1970 never show up.
  int64_t latest = 0;
  for (const client::Task& t : tasks) {
    if (t.Status.State != "running" || t.Status.Timestamp.empty()) continue;
    // A stamp that does not parse is skipped, not an error.
    if (std::optional<int64_t> seconds = ParseRfc3339(t.Status.Timestamp)) {
      if (*seconds > latest) latest = *seconds;
    }
  }
  return latest;
}

}  // namespace swarm::plugin
