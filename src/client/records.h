// Engine records decoded from the Docker Engine's JSON answers.
//
// Decoded by the kit's record decoder (sdk/json/decode.h, where its rules are
// stated), with "json: " before its reasons (the handlers wrap them in
// "cannot unmarshal JSON"). Not strict: malformed JSON inside a member nothing
// reads is skipped unchecked. That fast path is for the lists; the client
// checks an error body's whole syntax (sdk/json/syntax.h) before it takes the
// message out of it.
//
// Numbers keep the Engine's types: its unsigned counts (replicas, the
// ServiceStatus counts) are uint64_t, up to 2^64 - 1, and its signed sizes
// and counts (resources, the swarm's node and manager counts) int64_t, whose
// negative values it never means and the decode refuses.
#ifndef SRC_CLIENT_RECORDS_H_
#define SRC_CLIENT_RECORDS_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/errs/errs.h"

namespace swarm::client {

struct ReplicatedService {
  std::optional<uint64_t> Replicas;
};

struct GlobalService {};

// The job modes (API 1.41).
struct ReplicatedJob {
  std::optional<uint64_t> MaxConcurrent;     // tasks run at once
  std::optional<uint64_t> TotalCompletions;  // tasks to complete in all
};
// Only its presence is read.
struct GlobalJob {};

struct ServiceMode {
  std::optional<ReplicatedService> Replicated;
  std::optional<GlobalService> Global;  // {} counts as present
  std::optional<client::ReplicatedJob> ReplicatedJob;
  std::optional<client::GlobalJob> GlobalJob;
};

struct ContainerSpec {
  std::string Image;  // as given, often with "@sha256:..." after the tag
};

struct TaskTemplate {
  client::ContainerSpec ContainerSpec;
};

struct ServiceSpec {
  std::string Name;
  ServiceMode Mode;
  std::optional<std::map<std::string, std::string>> Labels;
  client::TaskTemplate TaskTemplate;
};

// Present while an update runs and after it ended, until the next one.
struct UpdateStatus {
  std::string State;  // updating, paused, completed, rollback_started, ...
  std::string StartedAt;
  std::string CompletedAt;  // absent while the update runs
  std::string Message;
};

// The Engine's own task counts, given only with status=true.
struct ServiceStatus {
  uint64_t RunningTasks = 0;
  uint64_t DesiredTasks = 0;
  uint64_t CompletedTasks = 0;  // of jobs; 0 for services
};

struct Service {
  std::string ID;
  ServiceSpec Spec;
  std::optional<client::UpdateStatus> UpdateStatus;
  std::optional<client::ServiceStatus> ServiceStatus;
};

// CPUs in units of 10^-9 and bytes: a node's capacity or a task's reservation.
// The Engine keeps them signed; a negative one fails the decode.
struct Resources {
  int64_t NanoCPUs = 0;
  int64_t MemoryBytes = 0;
};

struct ResourceRequirements {
  client::Resources Reservations;
};

struct TaskSpec {
  ResourceRequirements Resources;
};

struct TaskContainerStatus {
  std::string ContainerID;
  int64_t ExitCode = 0;
};

struct TaskStatus {
  std::string State;
  std::string Timestamp;
  std::string Err;  // why the task failed or cannot be scheduled; empty when fine
  std::optional<TaskContainerStatus> ContainerStatus;
};

struct Task {
  std::string ID;
  std::string ServiceID;
  std::string NodeID;  // empty until the scheduler places the task
  std::string CreatedAt;
  TaskSpec Spec;
  TaskStatus Status;
  std::string DesiredState;
};

struct NodeSpec {
  std::string Role;          // manager, worker
  std::string Availability;  // active, pause, drain
};

struct EngineDescription {
  std::string EngineVersion;
};

struct NodeDescription {
  std::string Hostname;
  client::Resources Resources;
  EngineDescription Engine;
};

struct NodeStatus {
  std::string State;  // unknown, down, ready, disconnected
  std::string Message;
  std::string Addr;
};

// Absent on workers.
struct ManagerStatus {
  bool Leader = false;  // the Engine leaves the member out unless it is true
  std::string Reachability;  // unknown, unreachable, reachable
  std::string Addr;
};

struct Node {
  std::string ID;
  NodeSpec Spec;
  NodeDescription Description;
  client::NodeStatus Status;
  std::optional<client::ManagerStatus> ManagerStatus;
};

struct ClusterInfo {
  std::string ID;
};

// The part of the /info answer the collector reads. A worker gives no
// Managers, Nodes or Cluster; an Engine outside a swarm not even NodeID.
struct SwarmInfo {
  std::string NodeID;  // the local node; empty outside a swarm
  std::string NodeAddr;
  std::string LocalNodeState;  // inactive, pending, active, error, locked
  bool ControlAvailable = false;  // a manager
  std::string Error;
  // How many managers the node knows of (the entries of RemoteManagers).
  int64_t RemoteManagers = 0;
  // Signed in the Engine's answer; a negative count fails the decode.
  int64_t Nodes = 0;
  int64_t Managers = 0;
  ClusterInfo Cluster;
};

struct EngineInfo {
  std::string ServerVersion;
  SwarmInfo Swarm;
};

struct ErrorMessage {
  std::string Message;  // "message"
};

// The two members of the Engine's /version answer that decide which API
// version prefix the client speaks.
struct EngineVersion {
  std::string ApiVersion;     // "ApiVersion": the newest version served
  std::string MinAPIVersion;  // "MinAPIVersion": the oldest version served
};

// Decode a JSON array (null gives an empty list). The body is first copied
// into a padded buffer of the decoding thread.
sdk::errs::Result<std::vector<Service>> DecodeServices(std::string_view body);
sdk::errs::Result<std::vector<Task>> DecodeTasks(std::string_view body);

// How many bytes of spare capacity a std::string body needs to be decoded
// where it stands (reserve its length plus these); for the largest lists the
// copy costs about a tenth of the decode.
inline constexpr size_t kBodyPadding = 64;

sdk::errs::Result<std::vector<Service>> DecodeServicesInPlace(const std::string& body);
sdk::errs::Result<std::vector<Task>> DecodeTasksInPlace(const std::string& body);

// A std::string body is decoded in place when it has kBodyPadding bytes of
// spare capacity, else copied. Templates only so that a literal or a
// string_view still takes the overloads above.
template <std::same_as<std::string> S>
sdk::errs::Result<std::vector<Service>> DecodeServices(const S& body) {
  return DecodeServicesInPlace(body);
}
template <std::same_as<std::string> S>
sdk::errs::Result<std::vector<Task>> DecodeTasks(const S& body) {
  return DecodeTasksInPlace(body);
}
// The same lists decoded member by member only, without the scan of the
// structural index that the decodes above take first (sdk/json/decode.h):
// on every answer both give the same records or the same error text, as the
// records tests and fuzz harness check.
sdk::errs::Result<std::vector<Service>> DecodeServicesByMembers(std::string_view body);
sdk::errs::Result<std::vector<Task>> DecodeTasksByMembers(std::string_view body);
sdk::errs::Result<std::vector<Node>> DecodeNodesByMembers(std::string_view body);

// What a lookup of one service compares, valid during the call of the match
// that it is given to.
struct ServiceNames {
  std::string_view ID;
  std::string_view Name;  // Spec.Name
  // The value of the kStackNamespaceLabel label, if the service has it.
  std::optional<std::string_view> Stack;
};

// The label that names a service's stack.
inline constexpr std::string_view kStackNamespaceLabel = "com.docker.stack.namespace";

// The first service of a GET /services answer that match accepts, decoded
// whole; none when no service matches. Only the names match is given are
// built for the other services; the rest of every service is still checked,
// so that an answer fails here exactly as DecodeServices fails on it.
sdk::errs::Result<std::optional<Service>> FindService(
    const std::string& body, const std::function<bool(const ServiceNames&)>& match);

// Decode the /nodes answer, a JSON array (null gives an empty list).
sdk::errs::Result<std::vector<Node>> DecodeNodes(std::string_view body);
// Decode the /info answer: an object (members absent or null stay empty).
sdk::errs::Result<EngineInfo> DecodeInfo(std::string_view body);

// Decode an error body: an object whose "message" is a string or null, or null.
sdk::errs::Result<ErrorMessage> DecodeErrorMessage(std::string_view body);
// Decode the /version answer: an object (members absent or null stay empty).
sdk::errs::Result<EngineVersion> DecodeVersion(std::string_view body);

// --- networks: the address space of the swarm's networks -------------------
//
// What the swarm.networks.usage key reads: every network with its subnets,
// and of the service and task lists only the members that hold or claim an
// address. The Engine gives these as lists of records, which the decoder
// keeps as raw text and decodes a second time.

// One element of a network's IPAM.Config.
struct IPAMConfig {
  std::string Subnet;   // CIDR text, "10.0.1.0/24" or "fd00::/64"
  std::string IPRange;  // the part of the subnet handed out; empty: all of it
  std::string Gateway;  // reserved inside the subnet; empty when none was set
};

// One element of the GET /networks answer.
struct Network {
  std::string ID;      // "Id"
  std::string Name;
  std::string Driver;  // overlay, bridge, ...
  std::string Scope;   // swarm, local, global
  bool Ingress = false;  // the routing mesh's network
  std::vector<IPAMConfig> IPAM;  // IPAM.Config, in the Engine's order
};

// One element of a service's Endpoint.VirtualIPs.
struct VirtualIP {
  std::string NetworkID;
  std::string Addr;  // CIDR text
};

// A service of the GET /services answer, as far as its addresses go.
struct NetworkService {
  std::string ID;
  std::vector<VirtualIP> VirtualIPs;  // Endpoint.VirtualIPs
};

// One element of a task's NetworksAttachments.
struct NetworkAttachment {
  std::string NetworkID;  // Network.ID
  std::vector<std::string> Addresses;  // CIDR texts; empty until allocated
};

// A task of the GET /tasks answer, as far as its addresses go.
struct NetworkTask {
  std::string ID;
  std::string ServiceID;
  std::string NodeID;
  std::string DesiredState;
  std::string State;                 // Status.State
  std::vector<std::string> Targets;  // Spec.Networks[].Target: the networks it asks for
  std::vector<NetworkAttachment> Attachments;  // NetworksAttachments
};

// Decode the three answers, each a JSON array (null gives an empty list).
sdk::errs::Result<std::vector<Network>> DecodeNetworks(std::string_view body);
sdk::errs::Result<std::vector<NetworkService>> DecodeNetworkServices(std::string_view body);
sdk::errs::Result<std::vector<NetworkTask>> DecodeNetworkTasks(std::string_view body);

}  // namespace swarm::client

#endif  // SRC_CLIENT_RECORDS_H_
