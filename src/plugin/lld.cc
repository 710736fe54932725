#include "src/plugin/lld.h"

#include <concepts>

#include "sdk/text/json.h"

namespace swarm::plugin {

std::string stackName(const client::Service& service) {
  const auto& labels = service.Spec.Labels;
  if (labels) {
    if (auto it = labels->find(kStackLabel); it != labels->end()) return it->second;
  }
  return kStandalone;
}

std::string serviceKey(const client::Service& service) {
  std::string stack = stackName(service);
  if (stack == kStandalone) return service.Spec.Name;
  return stack + "_" + service.Spec.Name;
}

namespace {

void appendKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  sdk::text::AppendJsonString(out, key);
  out += ':';
}

// Each adds a member to an open object, with a comma unless it is the first.
void appendMember(std::string& out, std::string_view key, const std::string& value) {
  appendKey(out, key);
  sdk::text::AppendJsonString(out, value);
}

void appendMember(std::string& out, std::string_view key, int64_t value) {
  appendKey(out, key);
  out += std::to_string(value);
}

// Signed or unsigned, each as its own type writes it.
template <std::integral N>
void appendMember(std::string& out, std::string_view key, std::optional<N> value) {
  appendKey(out, key);
  out += value ? std::to_string(*value) : "null";
}

// Units of 10^-9 as a JSON number: 4000000000 as 4, 250000000 as 0.25.
void appendNanos(std::string& out, std::string_view key, int64_t nanos) {
  appendKey(out, key);
  sdk::text::AppendJsonNumber(out, static_cast<double>(nanos) / 1e9);
}

void appendBool(std::string& out, std::string_view key, bool value) {
  appendKey(out, key);
  out += value ? "true" : "false";
}

// [ each item as one object ].
template <typename T, typename Members>
std::string encodeArray(const std::vector<T>& items, Members members) {
  std::string out = "[";
  for (const T& item : items) {
    if (out.size() > 1) out += ',';
    out += '{';
    members(out, item);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

std::string encodeLLD(const std::vector<LLDService>& services) {
  return encodeArray(services, [](std::string& out, const LLDService& s) {
    appendMember(out, "{#SERVICE.ID}", s.ID);
    appendMember(out, "{#SERVICE.NAME}", s.Name);
    appendMember(out, "{#STACK.NAME}", s.StackName);
    appendMember(out, "{#SERVICE.KEY}", s.ServiceKey);
  });
}

std::string encodeLLD(const std::vector<LLDStack>& stacks) {
  return encodeArray(stacks, [](std::string& out, const LLDStack& s) {
    appendMember(out, "{#STACK.NAME}", s.StackName);
  });
}

std::string encodeLLD(const std::vector<LLDNode>& nodes) {
  return encodeArray(nodes, [](std::string& out, const LLDNode& n) {
    appendMember(out, "{#NODE.ID}", n.ID);
    appendMember(out, "{#NODE.HOSTNAME}", n.Hostname);
    appendMember(out, "{#NODE.ROLE}", n.Role);
  });
}

std::string encodeServicesStats(const std::vector<ServiceStats>& services) {
  return encodeArray(services, [](std::string& out, const ServiceStats& s) {
    appendMember(out, "id", s.id);
    appendMember(out, "name", s.name);
    appendMember(out, "stack", s.stack);
    appendMember(out, "key", s.key);
    appendMember(out, "mode", s.mode);
    appendMember(out, "replicas_desired", s.replicasDesired);
    appendMember(out, "replicas_running", s.replicasRunning);
    appendMember(out, "restarts", s.restarts);
    appendMember(out, "tasks", s.tasks);
    appendMember(out, "last_restart", s.lastRestart);
    appendMember(out, "update_state", s.updateState);
    appendMember(out, "last_error", s.lastError);
    appendMember(out, "last_error_at", s.lastErrorAt);
    appendMember(out, "image", s.image);
    appendMember(out, "desired_tasks", s.desiredTasks);
    appendMember(out, "running_tasks", s.runningTasks);
    appendMember(out, "completed_tasks", s.completedTasks);
    appendKey(out, "task_states");
    out += '{';
    for (size_t i = 0; i < kTaskStates.size(); ++i) {
      appendMember(out, kTaskStates[i], s.taskStates[i]);
    }
    out += '}';
    appendMember(out, "pending_since", s.pendingSince);
    appendMember(out, "update_started", s.updateStarted);
    appendMember(out, "update_completed", s.updateCompleted);
    appendMember(out, "update_message", s.updateMessage);
    appendMember(out, "completions_wanted", s.completionsWanted);
  });
}

std::string encodeNodesStatus(const std::vector<NodeState>& nodes) {
  return encodeArray(nodes, [](std::string& out, const NodeState& n) {
    appendMember(out, "id", n.id);
    appendMember(out, "hostname", n.hostname);
    appendMember(out, "role", n.role);
    appendMember(out, "availability", n.availability);
    appendMember(out, "state", n.state);
    appendMember(out, "message", n.message);
    appendMember(out, "addr", n.addr);
    appendMember(out, "engine_version", n.engineVersion);
    appendMember(out, "manager_reachability", n.managerReachability);
    appendBool(out, "leader", n.leader);
  });
}

std::string encodeManagersHealth(const ManagersHealth& h) {
  std::string out = "{";
  appendMember(out, "managers", h.managers);
  appendMember(out, "managers_reachable", h.managersReachable);
  appendMember(out, "quorum", h.quorum);
  appendMember(out, "failures_tolerated", h.failuresTolerated);
  appendMember(out, "leader", h.leader);
  appendBool(out, "local_is_leader", h.localIsLeader);
  appendMember(out, "nodes", h.nodes);
  appendMember(out, "nodes_ready", h.nodesReady);
  appendMember(out, "nodes_down", h.nodesDown);
  out += '}';
  return out;
}

std::string encodeNodesResources(const std::vector<NodeResources>& nodes) {
  return encodeArray(nodes, [](std::string& out, const NodeResources& n) {
    appendMember(out, "id", n.id);
    appendMember(out, "hostname", n.hostname);
    appendNanos(out, "cpus", n.nanoCPUs);
    appendMember(out, "memory_bytes", n.memoryBytes);
    appendMember(out, "tasks", n.tasks);
    appendMember(out, "tasks_running", n.tasksRunning);
    appendNanos(out, "cpus_reserved", n.nanoCPUsReserved);
    appendMember(out, "memory_reserved", n.memoryReserved);
  });
}

std::string encodeLocalNode(const LocalNode& n) {
  std::string out = "{";
  appendMember(out, "node_id", n.nodeID);
  appendMember(out, "node_addr", n.nodeAddr);
  appendMember(out, "state", n.state);
  appendBool(out, "control_available", n.controlAvailable);
  appendMember(out, "error", n.error);
  appendMember(out, "remote_managers", n.remoteManagers);
  appendMember(out, "managers", n.managers);
  appendMember(out, "nodes", n.nodes);
  appendMember(out, "cluster_id", n.clusterID);
  appendMember(out, "engine_version", n.engineVersion);
  out += '}';
  return out;
}

std::string encodeStackHealth(const StackHealth& health) {
  // Divide first, then scale: 1 of 6 must read 16.666666666666664.
  const double percentage =
      static_cast<double>(health.healthy) / static_cast<double>(health.total) * 100;
  std::string out = "{\"health_percentage\":";
  sdk::text::AppendJsonNumber(out, percentage);
  out += ",\"healthy_services\":" + std::to_string(health.healthy);
  out += ",\"total_services\":" + std::to_string(health.total);
  out += ",\"unhealthy_services\":" + std::to_string(health.total - health.healthy);
  out += '}';
  return out;
}

}  // namespace swarm::plugin
