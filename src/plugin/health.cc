// Stack health: how many services of one stack run at least their desired
// number of tasks.
#include <utility>

#include "src/plugin/figures.h"
#include "src/plugin/handlers.h"
#include "src/plugin/lld.h"
#include "src/plugin/reads.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

HandlerResult getStackHealth(client::Querier& querier, client::Deadline deadline,
                             const Params& params) {
  const std::string& stack = params[0];
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Service> services,
                       ListServices(querier, deadline));

  StackHealth health;
  for (const client::Service& s : services) {
    if (stackName(s) != stack) continue;
    ++health.total;
    // A service whose counts cannot be had is unhealthy; the stack still
    // gets a value, so these errors are not reported.
    const errs::Result<uint64_t> desired = desiredReplicas(s);
    if (!desired.ok()) continue;
    const errs::Result<int64_t> running = getServiceRunningTasks(querier, deadline, s.ID);
    if (!running.ok()) {
      // Past the export's end no further service can be read: the export
      // fails, naming the request it was on, rather than call them all unhealthy.
      if (std::chrono::steady_clock::now() >= deadline) return running.error();
      continue;
    }
    if (std::cmp_greater_equal(*running, *desired)) ++health.healthy;
  }
  if (health.total == 0) return errs::New("stack not found: " + stack);
  return encodeStackHealth(health);
}

}  // namespace swarm::plugin
