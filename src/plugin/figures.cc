#include "src/plugin/figures.h"

#include "src/plugin/rfc3339.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

errs::Result<int64_t> desiredReplicas(const client::Service& service) {
  const client::ServiceMode& mode = service.Spec.Mode;
  if (mode.Replicated && mode.Replicated->Replicas) {
    // Taken over as is; the Engine never sends counts beyond int64.
    return static_cast<int64_t>(*mode.Replicated->Replicas);
  }
  if (mode.Global) return 1;
  return errs::New("could not determine desired replicas for service " + service.ID);
}

std::string serviceMode(const client::Service& service) {
  const client::ServiceMode& mode = service.Spec.Mode;
  // In the order desiredReplicas decides, so a mode holding both names the
  // one that gave the count.
  if (mode.Replicated && mode.Replicated->Replicas) return "replicated";
  if (mode.Global) return "global";
  if (mode.Replicated) return "replicated";
  return "";
}

std::string updateState(const client::Service& service) {
  return service.UpdateStatus ? service.UpdateStatus->State : "";
}

int64_t restartCount(const std::vector<client::Task>& tasks) {
  int64_t restarts = 0;
  for (const client::Task& t : tasks) {
    if (t.Status.State != "running") ++restarts;
  }
  return restarts;
}

int64_t taskCount(const std::vector<client::Task>& tasks) {
  return static_cast<int64_t>(tasks.size());
}

int64_t lastRestart(const std::vector<client::Task>& tasks) {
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

std::string lastError(const std::vector<client::Task>& tasks) {
  const client::Task* newest = nullptr;
  std::optional<Rfc3339Time> newestTime;
  for (const client::Task& t : tasks) {
    if (t.Status.Err.empty()) continue;
    const std::optional<Rfc3339Time> time = ParseRfc3339Time(t.Status.Timestamp);
    // nullopt orders below every time, so an unparsed stamp only wins alone.
    if (newest == nullptr || time > newestTime) {
      newest = &t;
      newestTime = time;
    }
  }
  return newest ? newest->Status.Err : "";
}

}  // namespace swarm::plugin
