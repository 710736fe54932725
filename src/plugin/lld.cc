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

void appendMember(std::string& out, const char* key, const std::string& value) {
  sdk::text::AppendJsonString(out, key);
  out += ':';
  sdk::text::AppendJsonString(out, value);
}

}  // namespace

std::string encodeLLD(const std::vector<LLDService>& services) {
  std::string out = "[";
  for (size_t i = 0; i < services.size(); ++i) {
    const LLDService& s = services[i];
    if (i > 0) out += ',';
    out += '{';
    appendMember(out, "{#SERVICE.ID}", s.ID);
    out += ',';
    appendMember(out, "{#SERVICE.NAME}", s.Name);
    out += ',';
    appendMember(out, "{#STACK.NAME}", s.StackName);
    out += ',';
    appendMember(out, "{#SERVICE.KEY}", s.ServiceKey);
    out += '}';
  }
  out += ']';
  return out;
}

std::string encodeLLD(const std::vector<LLDStack>& stacks) {
  std::string out = "[";
  for (size_t i = 0; i < stacks.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    appendMember(out, "{#STACK.NAME}", stacks[i].StackName);
    out += '}';
  }
  out += ']';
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
