// The agent's low-level discovery (LLD) records, the objects of the stack
// health, services stats, nodes status and managers health keys, and the two
// names every service is known by besides its ID: its stack name
// and its service key.
//
// Encodings are compact JSON with members in the record order the agent's
// discovery macros expect; strings go through sdk::text::AppendJsonString, so
// <, > and & come out as \u003c, \u003e and \u0026. An empty list is "[]".
// Each is a text Value that carries its JSON string form as well, made in the
// same walk, so that the Export Response need not escape the text again.
#ifndef SRC_PLUGIN_LLD_H_
#define SRC_PLUGIN_LLD_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/plugin/types.h"
#include "src/client/records.h"
#include "src/plugin/figures.h"

namespace swarm::plugin {

// The label a stack deploy puts on each of its services.
inline constexpr char kStackLabel[] = "com.docker.stack.namespace";
// The stack name of a service that belongs to no stack.
inline constexpr char kStandalone[] = "standalone";

// The value of the stack label, even when empty; "standalone" without it.
std::string stackName(const client::Service& service);
// The same as a view into the service's labels (or of the constant).
std::string_view stackNameView(const client::Service& service);
// The service name for standalone services, otherwise stack "_" name.
std::string serviceKey(const client::Service& service);
// The same key of a service of stack named name, appended to out.
void appendServiceKey(std::string& out, std::string_view stack, std::string_view name);

// Views: the texts stay with the records they come from while encoding.
struct LLDService {
  std::string_view ID;
  std::string_view Name;
  std::string_view StackName;
  std::string_view ServiceKey;
};

struct LLDStack {
  std::string_view StackName;
};

struct StackHealth {
  int64_t healthy = 0;
  int64_t total = 0;
};

struct LLDNode {
  std::string ID;
  std::string Hostname;
  std::string Role;
};

// One service's figures; see figures.h. The texts are views into the
// decoded service and tasks, which outlive the encoding; only the key is
// made.
struct ServiceStats {
  std::string_view id;
  std::string_view name;
  std::string_view stack;
  std::string key;
  std::string_view mode;
  std::optional<uint64_t> replicasDesired;  // none: null, the count is unknown
  int64_t replicasRunning = 0;
  int64_t restarts = 0;
  int64_t tasks = 0;
  int64_t lastRestart = 0;
  std::string_view updateState;
  std::string_view lastError;
  int64_t lastErrorAt = 0;
  std::string_view image;
  // The Engine's ServiceStatus; none: null, the Engine gave none.
  std::optional<uint64_t> desiredTasks;
  std::optional<uint64_t> runningTasks;
  std::optional<uint64_t> completedTasks;
  std::array<int64_t, kTaskStates.size()> taskStates{};  // in the order of kTaskStates
  int64_t pendingSince = 0;
  int64_t updateStarted = 0;
  int64_t updateCompleted = 0;
  std::string_view updateMessage;
  std::optional<uint64_t> completionsWanted;  // none: null, not a job
};

// One swarm network's addresses, as swarm.networks.usage counts them.
struct NetworkUsage {
  const client::Network* network = nullptr;  // ID, name, driver, ingress, subnets
  uint64_t capacity = 0;
  uint64_t used = 0;
  uint64_t usedTasks = 0;
  uint64_t usedServices = 0;
  uint64_t usedNodes = 0;
  uint64_t free = 0;
  uint64_t tasksWaiting = 0;
};

struct NodeState {
  std::string id;
  std::string hostname;
  std::string role;
  std::string availability;
  std::string state;
  std::string message;
  std::string addr;
  std::string engineVersion;
  std::string managerReachability;  // "" for workers
  bool leader = false;
};

struct NodeResources {
  std::string id;
  std::string hostname;
  int64_t nanoCPUs = 0;  // given as CPUs
  int64_t memoryBytes = 0;
  int64_t tasks = 0;
  int64_t tasksRunning = 0;
  int64_t nanoCPUsReserved = 0;  // given as CPUs
  int64_t memoryReserved = 0;
};

struct LocalNode {
  std::string nodeID;
  std::string nodeAddr;
  std::string state;
  bool controlAvailable = false;
  std::string error;
  int64_t remoteManagers = 0;
  int64_t managers = 0;
  int64_t nodes = 0;
  std::string clusterID;
  std::string engineVersion;
};

struct ManagersHealth {
  int64_t managers = 0;
  int64_t managersReachable = 0;
  int64_t quorum = 0;
  int64_t failuresTolerated = 0;
  std::string leader;  // hostname; "" when there is none
  bool localIsLeader = false;
  int64_t nodes = 0;
  int64_t nodesReady = 0;
  int64_t nodesDown = 0;
};

sdk::plugin::Value encodeLLD(const std::vector<LLDService>& services);
// The same text made one service at a time, for a walk of the answer that
// holds a service's names only while it hands them over.
class LLDServicesWriter {
 public:
  // expected: about how long the text will be.
  explicit LLDServicesWriter(size_t expected);
  ~LLDServicesWriter();
  LLDServicesWriter(const LLDServicesWriter&) = delete;
  LLDServicesWriter& operator=(const LLDServicesWriter&) = delete;

  void add(const LLDService& service);
  sdk::plugin::Value done() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
sdk::plugin::Value encodeLLD(const std::vector<LLDStack>& stacks);
sdk::plugin::Value encodeLLD(const std::vector<LLDNode>& nodes);
// Arrays and objects with their members in the order of the records above.
sdk::plugin::Value encodeServicesStats(const std::vector<ServiceStats>& services);
sdk::plugin::Value encodeNodesStatus(const std::vector<NodeState>& nodes);
sdk::plugin::Value encodeManagersHealth(const ManagersHealth& health);
sdk::plugin::Value encodeNodesResources(const std::vector<NodeResources>& nodes);
sdk::plugin::Value encodeLocalNode(const LocalNode& node);
sdk::plugin::Value encodeNetworksUsage(const std::vector<NetworkUsage>& networks);
// {"health_percentage":..,"healthy_services":..,"total_services":..,
// "unhealthy_services":..}; total must be at least 1.
sdk::plugin::Value encodeStackHealth(const StackHealth& health);

}  // namespace swarm::plugin

#endif  // SRC_PLUGIN_LLD_H_
