// Stack health: how many services of one stack run at least their desired
// number of tasks.
#include "src/plugin/lld.h"
#include "src/plugin/plugin.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

HandlerResult swarmPlugin::getStackHealth(const Params& params) {
  if (params.size() != 1) return {{}, errs::New("expected 1 parameter for stack health")};
  const std::string& stack = params[0];
  auto [services, err] = getServices();
  if (err) return {{}, err};

  StackHealth health;
  for (const client::Service& s : services) {
    if (stackName(s) != stack) continue;
    ++health.total;
    // A service whose counts cannot be had is unhealthy; the stack still
    // gets a value, so these errors are not reported.
    auto [desired, desiredErr] = getServiceDesiredReplicas(s);
    if (desiredErr) continue;
    auto [running, runningErr] = getServiceRunningTasks(s.ID);
    if (runningErr) continue;
    if (running >= desired) ++health.healthy;
  }
  if (health.total == 0) return {{}, errs::New("stack not found: " + stack)};
  return {encodeStackHealth(health), nullptr};
}

}  // namespace swarm::plugin
