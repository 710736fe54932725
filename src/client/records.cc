/*
 * Turns the Engine's JSON answers into the client's records. Each record has a Schema
 * specialization that ties JSON member names to C++ fields, and the Decode functions hand a body,
 * the record type and one shared set of options to the decoder in sdk/json. Lists of records
 * nested inside a record take two steps: the first decode keeps such a list as raw text in an
 * internal type, and a second one parses that text. FindService reads a small probe of each
 * service and asks its caller which one is wanted. No state is kept between calls, and a failure
 * at either step is returned in place of the whole result.
 */
#include "src/client/records.h"

#include <array>

#include "sdk/json/decode.h"

namespace swarm::client::internal {

// One element of the remote managers' list. DecodeInfo uses nothing but the number of these, so
// neither string reaches a caller.
struct Peer {
  std::string NodeID;
  std::string Addr;
};

struct PeerList {
  // The list's JSON text, not yet parsed. With no value here DecodeInfo skips the second parse and
  // leaves the count in EngineInfo as it was.
  std::optional<std::string> RemoteManagers;
};

// A second view of the body that EngineInfo is decoded from, holding just the path to the remote
// managers' list.
struct InfoPeers {
  PeerList Swarm;
};

// A service as a lookup reads it: its names, the rest only checked.
struct ServiceSpecNames {
  std::string Name;
  // The value of the single label kStackNamespaceLabel. Being optional, it keeps a service without
  // the label apart from one whose label is an empty string.
  std::optional<std::string> Stack;
};

// What FindService reads of a service before asking whether it matches. A field added here must
// also be cleared in FindService's second lambda, because that lambda prepares a probe for use
// again.
struct ServiceProbe {
  std::string ID;
  ServiceSpecNames Spec;
};

}  // namespace swarm::client::internal

namespace sdk::json {

// The specializations run from the inner records to the outer ones. C++ requires an explicit
// specialization to be declared before anything would instantiate the general template for that
// type, so a new nested record belongs above the record that holds it.
template <>
struct Schema<swarm::client::ReplicatedService> {
  using R = swarm::client::ReplicatedService;
  static constexpr std::string_view kName = "ReplicatedService";
  static constexpr std::array kFields = {Member<R, &R::Replicas>("Replicas")};
};

// Only its presence counts: {} is a global service.
template <>
struct Schema<swarm::client::GlobalService> {
  static constexpr std::string_view kName = "GlobalService";
  // With no initializer there is nothing for std::array to deduce from, so the element type and
  // the length of zero are written out, unlike in the lists that have members.
  static constexpr std::array<Field<swarm::client::GlobalService>, 0> kFields = {};
};

template <>
struct Schema<swarm::client::ReplicatedJob> {
  using R = swarm::client::ReplicatedJob;
  static constexpr std::string_view kName = "ReplicatedJob";
  static constexpr std::array kFields = {Member<R, &R::MaxConcurrent>("MaxConcurrent"),
                                         Member<R, &R::TotalCompletions>("TotalCompletions")};
};

// As with GlobalService, no member is read: an empty object is enough to mark the mode.
template <>
struct Schema<swarm::client::GlobalJob> {
  static constexpr std::string_view kName = "GlobalJob";
  static constexpr std::array<Field<swarm::client::GlobalJob>, 0> kFields = {};
};

template <>
struct Schema<swarm::client::ServiceMode> {
  using R = swarm::client::ServiceMode;
  static constexpr std::string_view kName = "ServiceMode";
  static constexpr std::array kFields = {
      Member<R, &R::Replicated>("Replicated"), Member<R, &R::Global>("Global"),
      Member<R, &R::ReplicatedJob>("ReplicatedJob"), Member<R, &R::GlobalJob>("GlobalJob")};
};

template <>
struct Schema<swarm::client::ContainerSpec> {
  using R = swarm::client::ContainerSpec;
  static constexpr std::string_view kName = "ContainerSpec";
  static constexpr std::array kFields = {Member<R, &R::Image>("Image")};
};

template <>
struct Schema<swarm::client::TaskTemplate> {
  using R = swarm::client::TaskTemplate;
  // The name differs from the C++ type and is the same as that of Schema<TaskSpec>. The two cover
  // different parts: a service's template is read for its container, a task's spec for its
  // resources.
  static constexpr std::string_view kName = "TaskSpec";
  static constexpr std::array kFields = {Member<R, &R::ContainerSpec>("ContainerSpec")};
};

template <>
struct Schema<swarm::client::ServiceSpec> {
  using R = swarm::client::ServiceSpec;
  static constexpr std::string_view kName = "ServiceSpec";
  // ServiceSpecNames below lists the same four JSON names in the same order. A member added,
  // renamed or retyped here needs the same change there, or a probe and a full decode will no
  // longer agree on which bodies they accept.
  static constexpr std::array kFields = {Member<R, &R::Name>("Name"), Member<R, &R::Mode>("Mode"),
                                         Member<R, &R::Labels>("Labels"),
                                         Member<R, &R::TaskTemplate>("TaskTemplate")};
};

template <>
struct Schema<swarm::client::UpdateStatus> {
  using R = swarm::client::UpdateStatus;
  static constexpr std::string_view kName = "UpdateStatus";
  static constexpr std::array kFields = {
      Member<R, &R::State>("State"), Member<R, &R::StartedAt>("StartedAt"),
      Member<R, &R::CompletedAt>("CompletedAt"), Member<R, &R::Message>("Message")};
};

template <>
struct Schema<swarm::client::ServiceStatus> {
  using R = swarm::client::ServiceStatus;
  static constexpr std::string_view kName = "ServiceStatus";
  static constexpr std::array kFields = {Member<R, &R::RunningTasks>("RunningTasks"),
                                         Member<R, &R::DesiredTasks>("DesiredTasks"),
                                         Member<R, &R::CompletedTasks>("CompletedTasks")};
};

template <>
struct Schema<swarm::client::Service> {
  using R = swarm::client::Service;
  static constexpr std::string_view kName = "Service";
  // ServiceProbe's schema follows this list member for member, so the two must be changed
  // together.
  static constexpr std::array kFields = {Member<R, &R::ID>("ID"), Member<R, &R::Spec>("Spec"),
                                         Member<R, &R::UpdateStatus>("UpdateStatus"),
                                         Member<R, &R::ServiceStatus>("ServiceStatus")};
};

// The names and member types of Service and ServiceSpec, so that a probe
// fails where and as the whole record would.
template <>
struct Schema<swarm::client::internal::ServiceSpecNames> {
  using R = swarm::client::internal::ServiceSpecNames;
  static constexpr std::string_view kName = "ServiceSpec";
  // CheckedMember names a type but no field, so the value has nowhere to be stored. MapKeyMember
  // takes one key out of the Labels object into Stack. The deduced std::array also needs one
  // common element type, so the different kinds of member can stand in one list only because they
  // all yield the same type.
  static constexpr std::array kFields = {
      Member<R, &R::Name>("Name"), CheckedMember<R, swarm::client::ServiceMode>("Mode"),
      MapKeyMember<R, &R::Stack, swarm::client::kStackNamespaceLabel>("Labels"),
      CheckedMember<R, swarm::client::TaskTemplate>("TaskTemplate")};
};

template <>
struct Schema<swarm::client::internal::ServiceProbe> {
  using R = swarm::client::internal::ServiceProbe;
  static constexpr std::string_view kName = "Service";
  // The two checked types are wrapped in std::optional, so that they stand for the optional
  // members of a service and not for required ones.
  static constexpr std::array kFields = {
      Member<R, &R::ID>("ID"), Member<R, &R::Spec>("Spec"),
      CheckedMember<R, std::optional<swarm::client::UpdateStatus>>("UpdateStatus"),
      CheckedMember<R, std::optional<swarm::client::ServiceStatus>>("ServiceStatus")};
};

template <>
struct Schema<swarm::client::Resources> {
  using R = swarm::client::Resources;
  static constexpr std::string_view kName = "Resources";
  // Both amounts use the non-negative form of a member, while the task counts in ServiceStatus use
  // the plain one. TaskSpec and NodeDescription both reach this schema, so a change here affects
  // the reading of tasks and nodes alike.
  static constexpr std::array kFields = {NonNegativeMember<R, &R::NanoCPUs>("NanoCPUs"),
                                         NonNegativeMember<R, &R::MemoryBytes>("MemoryBytes")};
};

template <>
struct Schema<swarm::client::ResourceRequirements> {
  using R = swarm::client::ResourceRequirements;
  static constexpr std::string_view kName = "ResourceRequirements";
  static constexpr std::array kFields = {Member<R, &R::Reservations>("Reservations")};
};

template <>
struct Schema<swarm::client::TaskSpec> {
  using R = swarm::client::TaskSpec;
  static constexpr std::string_view kName = "TaskSpec";
  // Of a task's spec only the resources are read here. The networks in the same JSON object are
  // read by NetworkTaskSpec, in a separate decode.
  static constexpr std::array kFields = {Member<R, &R::Resources>("Resources")};
};

template <>
struct Schema<swarm::client::TaskContainerStatus> {
  using R = swarm::client::TaskContainerStatus;
  static constexpr std::string_view kName = "TaskContainerStatus";
  static constexpr std::array kFields = {Member<R, &R::ContainerID>("ContainerID"),
                                         Member<R, &R::ExitCode>("ExitCode")};
};

template <>
struct Schema<swarm::client::TaskStatus> {
  using R = swarm::client::TaskStatus;
  static constexpr std::string_view kName = "TaskStatus";
  static constexpr std::array kFields = {
      Member<R, &R::State>("State"), Member<R, &R::Timestamp>("Timestamp"),
      Member<R, &R::Err>("Err"), Member<R, &R::ContainerStatus>("ContainerStatus")};
};

template <>
struct Schema<swarm::client::Task> {
  using R = swarm::client::Task;
  static constexpr std::string_view kName = "Task";
  static constexpr std::array kFields = {
      Member<R, &R::ID>("ID"),           Member<R, &R::ServiceID>("ServiceID"),
      Member<R, &R::NodeID>("NodeID"),   Member<R, &R::CreatedAt>("CreatedAt"),
      Member<R, &R::Spec>("Spec"),       Member<R, &R::Status>("Status"),
      Member<R, &R::DesiredState>("DesiredState")};
};

template <>
struct Schema<swarm::client::NodeSpec> {
  using R = swarm::client::NodeSpec;
  static constexpr std::string_view kName = "NodeSpec";
  static constexpr std::array kFields = {Member<R, &R::Role>("Role"),
                                         Member<R, &R::Availability>("Availability")};
};

template <>
struct Schema<swarm::client::EngineDescription> {
  using R = swarm::client::EngineDescription;
  static constexpr std::string_view kName = "EngineDescription";
  static constexpr std::array kFields = {Member<R, &R::EngineVersion>("EngineVersion")};
};

template <>
struct Schema<swarm::client::NodeDescription> {
  using R = swarm::client::NodeDescription;
  static constexpr std::string_view kName = "NodeDescription";
  static constexpr std::array kFields = {Member<R, &R::Hostname>("Hostname"),
                                         Member<R, &R::Resources>("Resources"),
                                         Member<R, &R::Engine>("Engine")};
};

template <>
struct Schema<swarm::client::NodeStatus> {
  using R = swarm::client::NodeStatus;
  static constexpr std::string_view kName = "NodeStatus";
  static constexpr std::array kFields = {Member<R, &R::State>("State"),
                                         Member<R, &R::Message>("Message"),
                                         Member<R, &R::Addr>("Addr")};
};

template <>
struct Schema<swarm::client::ManagerStatus> {
  using R = swarm::client::ManagerStatus;
  static constexpr std::string_view kName = "ManagerStatus";
  static constexpr std::array kFields = {Member<R, &R::Leader>("Leader"),
                                         Member<R, &R::Reachability>("Reachability"),
                                         Member<R, &R::Addr>("Addr")};
};

template <>
struct Schema<swarm::client::Node> {
  using R = swarm::client::Node;
  static constexpr std::string_view kName = "Node";
  static constexpr std::array kFields = {Member<R, &R::ID>("ID"), Member<R, &R::Spec>("Spec"),
                                         Member<R, &R::Description>("Description"),
                                         Member<R, &R::Status>("Status"),
                                         Member<R, &R::ManagerStatus>("ManagerStatus")};
};

template <>
struct Schema<swarm::client::ClusterInfo> {
  using R = swarm::client::ClusterInfo;
  static constexpr std::string_view kName = "ClusterInfo";
  static constexpr std::array kFields = {Member<R, &R::ID>("ID")};
};

template <>
struct Schema<swarm::client::SwarmInfo> {
  using R = swarm::client::SwarmInfo;
  static constexpr std::string_view kName = "SwarmInfo";
  // RemoteManagers is a field of SwarmInfo too, but it has no entry here: DecodeInfo sets it from
  // the length of a list that this decode passes over.
  static constexpr std::array kFields = {
      Member<R, &R::NodeID>("NodeID"),
      Member<R, &R::NodeAddr>("NodeAddr"),
      Member<R, &R::LocalNodeState>("LocalNodeState"),
      Member<R, &R::ControlAvailable>("ControlAvailable"),
      Member<R, &R::Error>("Error"),
      NonNegativeMember<R, &R::Nodes>("Nodes"),
      NonNegativeMember<R, &R::Managers>("Managers"),
      Member<R, &R::Cluster>("Cluster")};
};

template <>
struct Schema<swarm::client::EngineInfo> {
  using R = swarm::client::EngineInfo;
  // InfoPeers uses this same name, since both describe one and the same answer.
  static constexpr std::string_view kName = "Info";
  static constexpr std::array kFields = {Member<R, &R::ServerVersion>("ServerVersion"),
                                         Member<R, &R::Swarm>("Swarm")};
};

// The decoder has no lists of records; the remote managers are only counted,
// from the member's text decoded a second time as a list.
template <>
struct Schema<swarm::client::internal::PeerList> {
  using R = swarm::client::internal::PeerList;
  static constexpr std::string_view kName = "SwarmInfo";
  // RawMember stores the member's JSON text in the string, which DecodeInfo then parses as an
  // array of Peer.
  static constexpr std::array kFields = {RawMember<R, &R::RemoteManagers>("RemoteManagers")};
};

template <>
struct Schema<swarm::client::internal::InfoPeers> {
  using R = swarm::client::internal::InfoPeers;
  static constexpr std::string_view kName = "Info";
  static constexpr std::array kFields = {Member<R, &R::Swarm>("Swarm")};
};

template <>
struct Schema<swarm::client::internal::Peer> {
  using R = swarm::client::internal::Peer;
  static constexpr std::string_view kName = "Peer";
  static constexpr std::array kFields = {Member<R, &R::NodeID>("NodeID"),
                                         Member<R, &R::Addr>("Addr")};
};

template <>
struct Schema<swarm::client::ErrorMessage> {
  using R = swarm::client::ErrorMessage;
  static constexpr std::string_view kName = "ErrorMessage";
  // The Engine writes this key in lower case, unlike the capitalized keys of its records.
  static constexpr std::array kFields = {Member<R, &R::Message>("message")};
};

template <>
struct Schema<swarm::client::EngineVersion> {
  using R = swarm::client::EngineVersion;
  static constexpr std::string_view kName = "EngineVersion";
  // The two keys spell "Api" and "API" differently because the Engine's version answer does;
  // making them uniform would lose one of them.
  static constexpr std::array kFields = {Member<R, &R::ApiVersion>("ApiVersion"),
                                         Member<R, &R::MinAPIVersion>("MinAPIVersion")};
};

}  // namespace sdk::json

namespace swarm::client {
namespace {

// The Engine's answers are large and their unread members are skipped
// unchecked, so the decode is not strict (see sdk/json/decode.h).
constexpr sdk::json::Options kOptions{.prefix = "json: "};

}  // namespace

// The in-place decoders let the parser read past the end of the text, within the room that the
// transfer reserved behind the body. That room is kBodyPadding bytes, so it must be no smaller
// than what the decoder asks for; a mismatch stops the build here.
static_assert(kBodyPadding >= sdk::json::kPadding);

namespace {

// The body's type selects the decoder's overload: a plain string_view promises nothing about the
// bytes behind the text, a padded_string_view does. Both are views, so passing one by value does
// not copy the text.
template <typename R, typename Body>
sdk::errs::Result<std::vector<R>> decodeList(Body body) {
  return sdk::json::DecodeArray<R>(body, kOptions);
}

}  // namespace

sdk::errs::Result<std::vector<Service>> DecodeServices(std::string_view body) {
  return decodeList<Service>(body);
}

sdk::errs::Result<std::vector<Task>> DecodeTasks(std::string_view body) {
  return decodeList<Task>(body);
}

// Takes a std::string and not a string_view because the padded view is built from the string's
// capacity as well as its size. The spare capacity behind the text is the padding, so the caller
// must have reserved it; a string grown to just its own length may not have enough.
sdk::errs::Result<std::vector<Service>> DecodeServicesInPlace(const std::string& body) {
  return decodeList<Service>(simdjson::padded_string_view(body));
}

// The same demand on the string's spare capacity as in DecodeServicesInPlace.
sdk::errs::Result<std::vector<Task>> DecodeTasksInPlace(const std::string& body) {
  return decodeList<Task>(simdjson::padded_string_view(body));
}

// Another way through the decoder with the same schema and options as DecodeServices, so a member
// added to Schema<Service> reaches this form as well.
sdk::errs::Result<std::vector<Service>> DecodeServicesByMembers(std::string_view body) {
  return sdk::json::DecodeArrayByMembers<Service>(body, kOptions);
}

sdk::errs::Result<std::vector<Task>> DecodeTasksByMembers(std::string_view body) {
  return sdk::json::DecodeArrayByMembers<Task>(body, kOptions);
}

sdk::errs::Result<std::vector<Node>> DecodeNodesByMembers(std::string_view body) {
  return sdk::json::DecodeArrayByMembers<Node>(body, kOptions);
}

// Walks the array with two shapes: each service is read as a ServiceProbe and offered to match,
// and the one accepted is returned as a full Service. No match is not an error but an empty
// optional. The body is read in place, so it needs the same spare capacity as in
// DecodeServicesInPlace.
sdk::errs::Result<std::optional<Service>> FindService(
    const std::string& body, const std::function<bool(const ServiceNames&)>& match) {
  return sdk::json::FindInArray<internal::ServiceProbe, Service>(
      simdjson::padded_string_view(body), kOptions,
      [&match](const internal::ServiceProbe& p) {
        // A service with ID "a1", name "web_api" and stack label "web" is offered as {"a1",
        // "web_api", "web"}; without the label the last part stays empty. The object is local to
        // this lambda, so match must not keep a reference to it.
        ServiceNames names{p.ID, p.Spec.Name, std::nullopt};
        if (p.Spec.Stack) names.Stack = *p.Spec.Stack;
        return match(names);
      },
      [](internal::ServiceProbe& p) {
        // Empties the probe of what an earlier service left in it. Otherwise a service without the
        // stack label that follows one labelled "web" would still be offered with the stack "web",
        // and the lookup could return the wrong service.
        p.ID.clear();
        p.Spec.Name.clear();
        p.Spec.Stack.reset();
      });
}

sdk::errs::Result<std::vector<Node>> DecodeNodes(std::string_view body) {
  return decodeList<Node>(body);
}

// Decodes the same body twice, first for the plain members and then for the remote managers' text,
// which is parsed as a list of its own. An error in any of the three steps fails the call, so a
// malformed managers' list also loses the members already read.
sdk::errs::Result<EngineInfo> DecodeInfo(std::string_view body) {
  ORV_ASSIGN_OR_RETURN(EngineInfo info, sdk::json::DecodeObject<EngineInfo>(body, kOptions));
  ORV_ASSIGN_OR_RETURN(const internal::InfoPeers peers,
                       sdk::json::DecodeObject<internal::InfoPeers>(body, kOptions));
  if (peers.Swarm.RemoteManagers) {
    ORV_ASSIGN_OR_RETURN(
        const std::vector<internal::Peer> list,
        sdk::json::DecodeArray<internal::Peer>(*peers.Swarm.RemoteManagers, kOptions));
    // Two entries in the list give 2, and an empty list gives 0, which is a count and not the same
    // case as a missing list.
    info.Swarm.RemoteManagers = static_cast<int64_t>(list.size());
  }
  return info;
}

// The transfer's write callback keeps a refusal's body only up to kMaxRefusalBody, so a longer one
// is JSON broken off midway. Callers need to handle an error result here as well as a message.
sdk::errs::Result<ErrorMessage> DecodeErrorMessage(std::string_view body) {
  return sdk::json::DecodeObject<ErrorMessage>(body, kOptions);
}

sdk::errs::Result<EngineVersion> DecodeVersion(std::string_view body) {
  return sdk::json::DecodeObject<EngineVersion>(body, kOptions);
}

}  // namespace swarm::client

// --- networks ----------------------------------------------------------------

namespace swarm::client::internal {

// The wire forms: the lists of records inside them stay raw text until the
// second decode.
struct NetworkIPAM {
  std::optional<std::string> Config;
};

// Has the fields of Network except that the address settings are still raw. A new plain field
// takes four changes: here, in the schema below, in Network and in the copying loop of
// DecodeNetworks.
struct NetworkWire {
  std::string ID;
  std::string Name;
  std::string Driver;
  std::string Scope;
  bool Ingress = false;
  NetworkIPAM IPAM;
};

struct Endpoint {
  std::optional<std::string> VirtualIPs;
};

struct NetworkServiceWire {
  std::string ID;
  // The type is qualified because the member has the same name: an unqualified use would change
  // its meaning within the class, which C++ does not allow.
  internal::Endpoint Endpoint;
};

struct AttachedNetwork {
  std::string ID;
};

struct AttachmentWire {
  AttachedNetwork Network;
  // A list of plain strings is something the decoder reads directly, so unlike the lists of
  // records it needs no raw text and no second decode.
  std::vector<std::string> Addresses;
};

struct NetworkTarget {
  std::string Target;
};

struct NetworkTaskSpec {
  std::optional<std::string> Networks;
};

struct NetworkTaskStatus {
  std::string State;
};

// Two lists stay raw here, at different depths: the networks the task asks for, inside its spec,
// and the attachments it was given, at the top level. Status is a nested object of which only the
// state is taken.
struct NetworkTaskWire {
  std::string ID;
  std::string ServiceID;
  std::string NodeID;
  std::string DesiredState;
  NetworkTaskSpec Spec;
  NetworkTaskStatus Status;
  std::optional<std::string> NetworksAttachments;
};

}  // namespace swarm::client::internal

namespace sdk::json {

template <>
struct Schema<swarm::client::IPAMConfig> {
  using R = swarm::client::IPAMConfig;
  static constexpr std::string_view kName = "IPAMConfig";
  static constexpr std::array kFields = {Member<R, &R::Subnet>("Subnet"),
                                         Member<R, &R::IPRange>("IPRange"),
                                         Member<R, &R::Gateway>("Gateway")};
};

template <>
struct Schema<swarm::client::internal::NetworkIPAM> {
  using R = swarm::client::internal::NetworkIPAM;
  static constexpr std::string_view kName = "IPAM";
  static constexpr std::array kFields = {RawMember<R, &R::Config>("Config")};
};

template <>
struct Schema<swarm::client::internal::NetworkWire> {
  using R = swarm::client::internal::NetworkWire;
  static constexpr std::string_view kName = "NetworkResource";
  // The Engine spells a network's own key "Id", while services, tasks and nodes use "ID".
  static constexpr std::array kFields = {
      Member<R, &R::ID>("Id"),         Member<R, &R::Name>("Name"),
      Member<R, &R::Driver>("Driver"), Member<R, &R::Scope>("Scope"),
      Member<R, &R::Ingress>("Ingress"), Member<R, &R::IPAM>("IPAM")};
};

template <>
struct Schema<swarm::client::VirtualIP> {
  using R = swarm::client::VirtualIP;
  static constexpr std::string_view kName = "EndpointVirtualIP";
  static constexpr std::array kFields = {Member<R, &R::NetworkID>("NetworkID"),
                                         Member<R, &R::Addr>("Addr")};
};

template <>
struct Schema<swarm::client::internal::Endpoint> {
  using R = swarm::client::internal::Endpoint;
  static constexpr std::string_view kName = "Endpoint";
  static constexpr std::array kFields = {RawMember<R, &R::VirtualIPs>("VirtualIPs")};
};

template <>
struct Schema<swarm::client::internal::NetworkServiceWire> {
  using R = swarm::client::internal::NetworkServiceWire;
  static constexpr std::string_view kName = "Service";
  // The same JSON record as Schema<Service> describes, read for its virtual addresses instead of
  // its spec.
  static constexpr std::array kFields = {Member<R, &R::ID>("ID"),
                                         Member<R, &R::Endpoint>("Endpoint")};
};

template <>
struct Schema<swarm::client::internal::AttachedNetwork> {
  using R = swarm::client::internal::AttachedNetwork;
  static constexpr std::string_view kName = "Network";
  static constexpr std::array kFields = {Member<R, &R::ID>("ID")};
};

template <>
struct Schema<swarm::client::internal::AttachmentWire> {
  using R = swarm::client::internal::AttachmentWire;
  static constexpr std::string_view kName = "NetworkAttachment";
  static constexpr std::array kFields = {Member<R, &R::Network>("Network"),
                                         Member<R, &R::Addresses>("Addresses")};
};

template <>
struct Schema<swarm::client::internal::NetworkTarget> {
  using R = swarm::client::internal::NetworkTarget;
  static constexpr std::string_view kName = "NetworkAttachmentConfig";
  static constexpr std::array kFields = {Member<R, &R::Target>("Target")};
};

template <>
struct Schema<swarm::client::internal::NetworkTaskSpec> {
  using R = swarm::client::internal::NetworkTaskSpec;
  static constexpr std::string_view kName = "TaskSpec";
  static constexpr std::array kFields = {RawMember<R, &R::Networks>("Networks")};
};

template <>
struct Schema<swarm::client::internal::NetworkTaskStatus> {
  using R = swarm::client::internal::NetworkTaskStatus;
  static constexpr std::string_view kName = "TaskStatus";
  static constexpr std::array kFields = {Member<R, &R::State>("State")};
};

template <>
struct Schema<swarm::client::internal::NetworkTaskWire> {
  using R = swarm::client::internal::NetworkTaskWire;
  static constexpr std::string_view kName = "Task";
  // The names Networks and NetworksAttachments belong to different objects: the first is found
  // through Spec, the second directly on the task.
  static constexpr std::array kFields = {
      Member<R, &R::ID>("ID"),
      Member<R, &R::ServiceID>("ServiceID"),
      Member<R, &R::NodeID>("NodeID"),
      Member<R, &R::DesiredState>("DesiredState"),
      Member<R, &R::Spec>("Spec"),
      Member<R, &R::Status>("Status"),
      RawMember<R, &R::NetworksAttachments>("NetworksAttachments")};
};

}  // namespace sdk::json

namespace swarm::client {

namespace {

// The second decode of a list kept as raw text; none leaves the list empty.
template <typename R>
sdk::errs::Error decodeRawList(const std::optional<std::string>& raw, std::vector<R>& out) {
  // Returns before touching out, so the list is empty afterwards only if the caller passed an
  // empty one. A null Error means success.
  if (!raw) return nullptr;
  // Replaces the whole content of out; nothing is appended to what was there.
  ORV_ASSIGN_OR_RETURN(out, sdk::json::DecodeArray<R>(*raw, kOptions));
  return nullptr;
}

}  // namespace

// Decodes all networks into their wire form first, then moves each into a Network and parses its
// address settings. One network with bad settings fails the whole list, so a caller never gets a
// partial answer.
sdk::errs::Result<std::vector<Network>> DecodeNetworks(std::string_view body) {
  ORV_ASSIGN_OR_RETURN(std::vector<internal::NetworkWire> wire,
                       decodeList<internal::NetworkWire>(body));
  std::vector<Network> out;
  out.reserve(wire.size());
  // The loop variable is a non-const reference so that the strings can be moved out; the wire
  // records are not used again.
  for (internal::NetworkWire& w : wire) {
    Network& n = out.emplace_back();
    n.ID = std::move(w.ID);
    n.Name = std::move(w.Name);
    n.Driver = std::move(w.Driver);
    n.Scope = std::move(w.Scope);
    n.Ingress = w.Ingress;
    ORV_RETURN_IF_ERROR(decodeRawList(w.IPAM.Config, n.IPAM));
  }
  return out;
}

sdk::errs::Result<std::vector<NetworkService>> DecodeNetworkServices(std::string_view body) {
  ORV_ASSIGN_OR_RETURN(std::vector<internal::NetworkServiceWire> wire,
                       decodeList<internal::NetworkServiceWire>(body));
  std::vector<NetworkService> out;
  out.reserve(wire.size());
  for (internal::NetworkServiceWire& w : wire) {
    NetworkService& s = out.emplace_back();
    s.ID = std::move(w.ID);
    // The list of the record just added is still empty, so a service without virtual addresses
    // ends up with none.
    ORV_RETURN_IF_ERROR(decodeRawList(w.Endpoint.VirtualIPs, s.VirtualIPs));
  }
  return out;
}

// Flattens each task: the state comes up out of Status, the targets out of Spec and the network ID
// out of each attachment. As with networks, an error in one task's lists fails the whole call.
sdk::errs::Result<std::vector<NetworkTask>> DecodeNetworkTasks(std::string_view body) {
  ORV_ASSIGN_OR_RETURN(std::vector<internal::NetworkTaskWire> wire,
                       decodeList<internal::NetworkTaskWire>(body));
  std::vector<NetworkTask> out;
  out.reserve(wire.size());
  std::vector<internal::NetworkTarget> targets;
  std::vector<internal::AttachmentWire> attachments;
  for (internal::NetworkTaskWire& w : wire) {
    NetworkTask& t = out.emplace_back();
    t.ID = std::move(w.ID);
    t.ServiceID = std::move(w.ServiceID);
    t.NodeID = std::move(w.NodeID);
    t.DesiredState = std::move(w.DesiredState);
    t.State = std::move(w.Status.State);
    // The vector is shared by all turns of the loop, and decodeRawList leaves it alone when a task
    // has no list. Without this, a task without networks that follows one with two would get two
    // targets too, made of strings already moved from.
    targets.clear();
    ORV_RETURN_IF_ERROR(decodeRawList(w.Spec.Networks, targets));
    for (internal::NetworkTarget& n : targets) t.Targets.push_back(std::move(n.Target));
    // Needed for the same reason as the clearing of targets: a task with no attachments would
    // otherwise repeat the previous task's.
    attachments.clear();
    ORV_RETURN_IF_ERROR(decodeRawList(w.NetworksAttachments, attachments));
    for (internal::AttachmentWire& a : attachments) {
      // The braces fill the fields by position, network ID first and then its addresses, so the
      // order of the fields in the attachment record matters here.
      t.Attachments.push_back({std::move(a.Network.ID), std::move(a.Addresses)});
    }
  }
  return out;
}

}  // namespace swarm::client
