// Service lookup by identifier and the replica counts.
#include "src/plugin/lld.h"
#include "src/plugin/plugin.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

std::pair<client::Service, errs::Error> swarmPlugin::findServiceByIdentifier(
    const std::string& id) {
  auto [services, err] = getServices();
  if (err) return {{}, err};
  // By service, not by kind of test: the first service that matches in any
  // way wins, as the agent's discovery listed them in this order.
  for (client::Service& s : services) {
    if (id == s.ID || id == s.Spec.Name || id == serviceKey(s)) return {std::move(s), nullptr};
  }
  return {{}, errs::New("service not found: " + id)};
}

std::pair<int64_t, errs::Error> swarmPlugin::getServiceDesiredReplicas(
    const client::Service& service) {
  const client::ServiceMode& mode = service.Spec.Mode;
  if (mode.Replicated && mode.Replicated->Replicas) {
    // Taken over as is; the Engine never sends counts beyond int64.
    return {static_cast<int64_t>(*mode.Replicated->Replicas), nullptr};
  }
  if (mode.Global) return {1, nullptr};
  return {0, errs::New("could not determine desired replicas for service " + service.ID)};
}

std::pair<int64_t, errs::Error> swarmPlugin::getServiceRunningTasks(const std::string& serviceID) {
  client::QueryResult result = client->Query(
      "tasks", client::Filters{{"service", {serviceID}}, {"desired-state", {"running"}}});
  if (result.err) return {0, result.err};
  std::vector<client::Task> tasks;
  if (errs::Error err = client::DecodeTasks(result.body, &tasks)) {
    return {0, errs::Wrap(err, "cannot unmarshal JSON")};
  }
  int64_t running = 0;
  for (const client::Task& t : tasks) {
    // Desired running is not the same as running: tasks still starting are not.
    if (t.Status.State == "running") ++running;
  }
  return {running, nullptr};
}

HandlerResult swarmPlugin::getDesiredReplicas(const Params& params) {
  if (params.size() != 1) return {{}, errs::New("expected 1 parameter for desired replicas")};
  auto [service, err] = findServiceByIdentifier(params[0]);
  if (err) return {{}, err};
  auto [count, countErr] = getServiceDesiredReplicas(service);
  if (countErr) return {{}, countErr};
  return {count, nullptr};
}

HandlerResult swarmPlugin::getRunningTasks(const Params& params) {
  if (params.size() != 1) return {{}, errs::New("expected 1 parameter for running tasks")};
  auto [service, err] = findServiceByIdentifier(params[0]);
  if (err) return {{}, err};
  auto [count, countErr] = getServiceRunningTasks(service.ID);
  if (countErr) return {{}, countErr};
  return {count, nullptr};
}

}  // namespace swarm::plugin
