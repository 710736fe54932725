// swarm.services.stats: the figures of every service from two answers, the
// service list with the Engine's own counts and the whole task list, instead
// of five keys per service that each fetch the service list again.
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

#include "src/plugin/figures.h"
#include "src/plugin/handlers.h"
#include "src/plugin/lld.h"
#include "src/plugin/reads.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// The position of the first service with each ID; the IDs are views into
// the services.
std::unordered_map<std::string_view, uint32_t> indexByID(
    const std::vector<client::Service>& services) {
  std::unordered_map<std::string_view, uint32_t> index;
  index.reserve(services.size());
  for (uint32_t i = 0; i < services.size(); ++i) index.emplace(services[i].ID, i);
  return index;
}

}  // namespace

HandlerResult getServicesStats(client::Querier& querier, client::Deadline deadline, const Params&) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Service> services,
                       ListServicesWithStatus(querier, deadline));
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Task> tasks,
                       ListTasks(querier, deadline, std::nullopt));

  // Each service's tasks, as the Engine's service filter would give them:
  // in the answer's order. The first of two services with one ID takes them,
  // as a lookup by that ID finds the first. The tasks stay where the decode
  // put them; each service gets the run of their positions in `order` from
  // first[i] to first[i + 1].
  const std::unordered_map<std::string_view, uint32_t> index = indexByID(services);
  std::vector<uint32_t> owner(tasks.size());
  std::vector<uint32_t> first(services.size() + 1, 0);
  std::string_view lastID;
  uint32_t lastOwner = kNone;
  for (size_t t = 0; t < tasks.size(); ++t) {
    // The Engine lists a service's tasks mostly side by side.
    const std::string_view id = tasks[t].ServiceID;
    if (t == 0 || id != lastID) {
      lastID = id;
      const auto found = index.find(id);
      lastOwner = found == index.end() ? kNone : found->second;
    }
    owner[t] = lastOwner;
    if (lastOwner != kNone) ++first[lastOwner + 1];
  }
  for (size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
  std::vector<uint32_t> order(first.back());
  {
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (uint32_t t = 0; t < tasks.size(); ++t) {
      if (owner[t] != kNone) order[next[owner[t]]++] = t;
    }
  }

  std::vector<ServiceStats> stats(services.size());
  for (size_t i = 0; i < services.size(); ++i) {
    const client::Service& s = services[i];
    const TaskFigures own = taskFigures(
        tasks, std::span<const uint32_t>(order.data() + first[i], first[i + 1] - first[i]));
    ServiceStats& st = stats[i];
    st.id = s.ID;
    st.name = s.Spec.Name;
    st.stack = stackNameView(s);
    st.key = serviceKey(s);
    st.mode = serviceMode(s);
    // One service whose count is unknown does not fail the others: null.
    if (errs::Result<uint64_t> desired = desiredReplicas(s); desired.ok()) {
      st.replicasDesired = *desired;
    }
    st.replicasRunning = own.running;
    st.restarts = own.restarts;
    st.tasks = own.tasks;
    st.lastRestart = own.lastRestart;
    st.updateState = updateState(s);
    st.lastError = own.lastError;
    st.lastErrorAt = own.lastErrorAt;
    st.image = serviceImage(s);
    if (s.ServiceStatus) {
      st.desiredTasks = s.ServiceStatus->DesiredTasks;
      st.runningTasks = s.ServiceStatus->RunningTasks;
      st.completedTasks = s.ServiceStatus->CompletedTasks;
    }
    st.taskStates = own.states;
    st.pendingSince = own.pendingSince;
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
