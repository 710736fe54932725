// Task history metrics: over the whole task list the Engine keeps for one
// service, not only the tasks meant to run.
#include "src/plugin/figures.h"
#include "src/plugin/plugin.h"
#include "src/plugin/reads.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

errs::Result<std::vector<client::Task>> SwarmPlugin::serviceTasks(const std::string& id) {
  ORV_ASSIGN_OR_RETURN(const client::Service service, findServiceByIdentifier(id));
  return ListTasks(*client, client::Filters{{"service", {service.ID}}});
}

HandlerResult SwarmPlugin::getServiceRestarts(const Context&, const Params& params) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Task> tasks, serviceTasks(params[0]));
  return restartCount(tasks);
}

HandlerResult SwarmPlugin::getServiceTaskCount(const Context&, const Params& params) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Task> tasks, serviceTasks(params[0]));
  return taskCount(tasks);
}

HandlerResult SwarmPlugin::getServiceLastRestart(const Context&, const Params& params) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Task> tasks, serviceTasks(params[0]));
  return lastRestart(tasks);
}

}  // namespace swarm::plugin
