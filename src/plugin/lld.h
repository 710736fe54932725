// The agent's low-level discovery (LLD) records and the stack health object,
// and the two names every service is known by besides its ID: its stack name
// and its service key.
//
// Encodings are compact JSON with members in the record order the agent's
// discovery macros expect; strings go through sdk::text::AppendJsonString, so
// <, > and & come out as \u003c, \u003e and \u0026. An empty list is "[]".
#ifndef SRC_PLUGIN_LLD_H_
#define SRC_PLUGIN_LLD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "src/client/records.h"

namespace swarm::plugin {

// The label a stack deploy puts on each of its services.
inline constexpr char kStackLabel[] = "com.docker.stack.namespace";
// The stack name of a service that belongs to no stack.
inline constexpr char kStandalone[] = "standalone";

// The value of the stack label, even when empty; "standalone" without it.
std::string stackName(const client::Service& service);
// The service name for standalone services, otherwise stack "_" name.
std::string serviceKey(const client::Service& service);

struct LLDService {
  std::string ID;
  std::string Name;
  std::string StackName;
  std::string ServiceKey;
};

struct LLDStack {
  std::string StackName;
};

struct StackHealth {
  int64_t healthy = 0;
  int64_t total = 0;
};

std::string encodeLLD(const std::vector<LLDService>& services);
std::string encodeLLD(const std::vector<LLDStack>& stacks);
// {"health_percentage":..,"healthy_services":..,"total_services":..,
// "unhealthy_services":..}; total must be at least 1.
std::string encodeStackHealth(const StackHealth& health);

}  // namespace swarm::plugin

#endif  // SRC_PLUGIN_LLD_H_
