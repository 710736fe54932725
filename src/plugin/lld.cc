#include "src/plugin/lld.h"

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

void appendKey(std::string& out, const char* key) {
  if (out.back() != '{') out += ',';
  sdk::text::AppendJsonString(out, key);
  out += ':';
}

// Each adds a member to an open object, with a comma unless it is the first.
void appendMember(std::string& out, const char* key, const std::string& value) {
  appendKey(out, key);
  sdk::text::AppendJsonString(out, value);
}

void appendMember(std::string& out, const char* key, int64_t value) {
  appendKey(out, key);
  out += std::to_string(value);
}

void appendMember(std::string& out, const char* key, std::optional<int64_t> value) {
  appendKey(out, key);
  out += value ? std::to_string(*value) : "null";
}

void appendBool(std::string& out, const char* key, bool value) {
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
