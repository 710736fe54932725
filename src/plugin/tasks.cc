// Task history metrics: over the whole task list the Engine keeps for one
// service, not only the tasks meant to run.
#include "src/plugin/plugin.h"
#include "src/plugin/rfc3339.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

std::pair<std::vector<client::Task>, errs::Error> swarmPlugin::serviceTasks(
    const Params& params, const char* arityMessage) {
  if (params.size() != 1) return {{}, errs::New(arityMessage)};
  auto [service, err] = findServiceByIdentifier(params[0]);
  if (err) return {{}, err};
  client::QueryResult result = client->Query("tasks", client::Filters{{"service", {service.ID}}});
  if (result.err) return {{}, result.err};
  std::vector<client::Task> tasks;
  if (errs::Error decodeErr = client::DecodeTasks(result.body, &tasks)) {
    return {{}, errs::Wrap(decodeErr, "cannot unmarshal JSON")};
  }
  return {std::move(tasks), nullptr};
}

HandlerResult swarmPlugin::getServiceRestarts(const Params& params) {
  auto [tasks, err] = serviceTasks(params, "expected 1 parameter for service restarts");
  if (err) return {{}, err};
  int64_t restarts = 0;
  for (const client::Task& t : tasks) {
    if (t.Status.State != "running") ++restarts;
  }
  return {restarts, nullptr};
}

HandlerResult swarmPlugin::getServiceTaskCount(const Params& params) {
  auto [tasks, err] = serviceTasks(params, "expected 1 parameter for service task count");
  if (err) return {{}, err};
  return {static_cast<int64_t>(tasks.size()), nullptr};
}

HandlerResult swarmPlugin::getServiceLastRestart(const Params& params) {
  auto [tasks, err] = serviceTasks(params, "expected 1 parameter for service last restart");
  if (err) return {{}, err};
  // Starting from 0 means stamps before 1970 never show up.
  int64_t latest = 0;
  for (const client::Task& t : tasks) {
    if (t.Status.State != "running" || t.Status.Timestamp.empty()) continue;
    // A stamp that does not parse is skipped, not an error.
    if (std::optional<int64_t> seconds = ParseRfc3339(t.Status.Timestamp)) {
      if (*seconds > latest) latest = *seconds;
    }
  }
  return {latest, nullptr};
}

}  // namespace swarm::plugin
