// Test aid for the Engine client's records: every member of a service as one
// text, so that two records are compared whole (the lookup against the whole
// decode, in the records tests and the records fuzz harness).
#ifndef SRC_CLIENT_TESTING_SHOW_SERVICE_H_
#define SRC_CLIENT_TESTING_SHOW_SERVICE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "src/client/records.h"

namespace swarm::client {

inline std::string ShowService(const Service& s) {
  std::string out = s.ID + "|" + s.Spec.Name + "|";
  const ServiceMode& m = s.Spec.Mode;
  auto count = [](const std::optional<uint64_t>& n) { return n ? std::to_string(*n) : "-"; };
  if (m.Replicated) out += "R" + count(m.Replicated->Replicas);
  if (m.Global) out += "G";
  if (m.ReplicatedJob) {
    out += "J" + count(m.ReplicatedJob->MaxConcurrent) + "/" +
           count(m.ReplicatedJob->TotalCompletions);
  }
  if (m.GlobalJob) out += "g";
  out += "|";
  if (s.Spec.Labels) {
    out += "{";
    for (const auto& [k, v] : *s.Spec.Labels) out += k + "=" + v + ";";
    out += "}";
  }
  out += "|" + s.Spec.TaskTemplate.ContainerSpec.Image + "|";
  if (s.UpdateStatus) {
    out += s.UpdateStatus->State + "," + s.UpdateStatus->StartedAt + "," +
           s.UpdateStatus->CompletedAt + "," + s.UpdateStatus->Message;
  }
  out += "|";
  if (s.ServiceStatus) {
    out += std::to_string(s.ServiceStatus->RunningTasks) + "," +
           std::to_string(s.ServiceStatus->DesiredTasks) + "," +
           std::to_string(s.ServiceStatus->CompletedTasks);
  }
  return out;
}

}  // namespace swarm::client

#endif  // SRC_CLIENT_TESTING_SHOW_SERVICE_H_
