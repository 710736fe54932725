// Service lookup by identifier and the replica counts.
#include "src/plugin/figures.h"
#include "src/plugin/handlers.h"
#include "src/plugin/lld.h"
#include "src/plugin/reads.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

errs::Result<client::Service> findServiceByIdentifier(client::Querier& querier,
                                                      client::Deadline deadline,
                                                      const std::string& id) {
  // By service, not by kind of test: the first service that matches in any
  // way wins, as the agent's discovery listed them in this order. The key is
  // serviceKey's, compared without being built.
  ORV_ASSIGN_OR_RETURN(
      std::optional<client::Service> found,
      FindService(querier, deadline, [&id](const client::ServiceNames& s) {
        if (id == s.ID || id == s.Name) return true;
        if (!s.Stack || *s.Stack == kStandalone) return false;
        const std::string_view stack = *s.Stack;
        return id.size() == stack.size() + 1 + s.Name.size() && id.starts_with(stack) &&
               id[stack.size()] == '_' && id.ends_with(s.Name);
      }));
  if (!found) return errs::New("service not found: " + id);
  return std::move(*found);
}

errs::Result<int64_t> getServiceRunningTasks(client::Querier& querier, client::Deadline deadline,
                                             const std::string& serviceID) {
  ORV_ASSIGN_OR_RETURN(
      const std::vector<client::Task> tasks,
      ListTasks(querier, deadline,
                client::Filters{{"service", {serviceID}}, {"desired-state", {"running"}}}));
  return runningCount(tasks);
}

HandlerResult getDesiredReplicas(client::Querier& querier, client::Deadline deadline,
                                 const Params& params) {
  ORV_ASSIGN_OR_RETURN(const client::Service service,
                       findServiceByIdentifier(querier, deadline, params[0]));
  ORV_ASSIGN_OR_RETURN(const uint64_t count, desiredReplicas(service));
  return count;
}

HandlerResult getRunningTasks(client::Querier& querier, client::Deadline deadline,
                              const Params& params) {
  ORV_ASSIGN_OR_RETURN(const client::Service service,
                       findServiceByIdentifier(querier, deadline, params[0]));
  ORV_ASSIGN_OR_RETURN(const int64_t count, getServiceRunningTasks(querier, deadline, service.ID));
  return count;
}

}  // namespace swarm::plugin
