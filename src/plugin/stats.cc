// swarm.services.stats: the figures of every service from two answers, the
// service list with the Engine's own counts and the whole task list, instead
// of five keys per service that each fetch the service list again.
#include <string_view>
#include <unordered_map>

#include "src/plugin/figures.h"
#include "src/plugin/handlers.h"
#include "src/plugin/lld.h"
#include "src/plugin/reads.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

HandlerResult getServicesStats(client::Querier& querier, client::Deadline deadline, const Params&) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Service> services,
                       ListServicesWithStatus(querier, deadline));
  ORV_ASSIGN_OR_RETURN(std::vector<client::Task> tasks, ListTasks(querier, deadline, std::nullopt));

  // Each service's tasks, as the Engine's service filter would give them:
  // in the answer's order. The first of two services with one ID takes them,
  // as a lookup by that ID finds the first.
  std::unordered_map<std::string_view, size_t> byID;
  byID.reserve(services.size());
  for (size_t i = 0; i < services.size(); ++i) byID.emplace(services[i].ID, i);
  std::vector<std::vector<client::Task>> tasksOf(services.size());
  for (client::Task& t : tasks) {
    if (auto it = byID.find(t.ServiceID); it != byID.end()) {
      tasksOf[it->second].push_back(std::move(t));
    }
  }

  std::vector<ServiceStats> stats;
  stats.reserve(services.size());
  for (size_t i = 0; i < services.size(); ++i) {
    const client::Service& s = services[i];
    const std::vector<client::Task>& own = tasksOf[i];
    ServiceStats& st = stats.emplace_back();
    st.id = s.ID;
    st.name = s.Spec.Name;
    st.stack = stackName(s);
    st.key = serviceKey(s);
    st.mode = serviceMode(s);
    // One service whose count is unknown does not fail the others: null.
    if (errs::Result<uint64_t> desired = desiredReplicas(s); desired.ok()) {
      st.replicasDesired = *desired;
    }
    st.replicasRunning = runningCount(own, meantToRun);
    st.restarts = restartCount(own);
    st.tasks = taskCount(own);
    st.lastRestart = lastRestart(own);
    st.updateState = updateState(s);
    st.lastError = lastError(own);
    st.lastErrorAt = lastErrorAt(own);
    st.image = serviceImage(s);
    if (s.ServiceStatus) {
      st.desiredTasks = s.ServiceStatus->DesiredTasks;
      st.runningTasks = s.ServiceStatus->RunningTasks;
      st.completedTasks = s.ServiceStatus->CompletedTasks;
    }
    st.taskStates = taskStates(own);
    st.pendingSince = pendingSince(own);
    if (s.UpdateStatus) {
      st.updateStarted = unixTime(s.UpdateStatus->StartedAt);
      st.updateCompleted = unixTime(s.UpdateStatus->CompletedAt);
      st.updateMessage = s.UpdateStatus->Message;
    }
    st.completionsWanted = completionsWanted(s);
  }
  return encodeServicesStats(stats);
}

}  // namespace swarm::plugin
