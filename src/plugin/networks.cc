// swarm.networks.usage: how much of each swarm network's address space is
// taken, and by what. When an overlay subnet is full the Engine leaves the
// next task in state "new" without an error; this key shows it coming.
//
// What holds an address, as a real Engine hands them out and takes them back:
//  - every task that is not dead: a task gives its address back once both
//    its state and its desired state are past "running" (a failed or
//    completed task the orchestrator has shut down keeps its attachment in
//    the task list, but the address is handed out again);
//  - every virtual IP of a service on the network;
//  - one load-balancer address on each node that holds a task with an
//    address on the network, released with the node's last such task; on
//    the ingress network every node of the swarm has one, whether or not a
//    task runs there, and the nodes are counted from the task list.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/plugin/figures.h"
#include "src/plugin/handlers.h"
#include "src/plugin/lld.h"
#include "src/plugin/reads.h"

namespace swarm::plugin {

namespace {

// Counts past this are reported as it: a /64 holds more than 2^64 - 1.
constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

uint64_t addSaturated(uint64_t a, uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

struct Address {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // the first 4 for IPv4
};

bool parseAddress(const std::string& text, Address& out) {
  if (inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
    out.v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
    out.v6 = true;
    return true;
  }
  return false;
}

// Whether a and b agree in their first `bits` bits.
bool samePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((a.bytes[byte] & mask) != (b.bytes[byte] & mask)) return false;
  }
  return true;
}

// Whether the host part of a (the bits after `prefix` of `width`) is all
// zeros (ones false) or all ones (ones true).
bool hostPartIs(const Address& a, int prefix, int width, bool ones) {
  for (int i = prefix; i < width; ++i) {
    const bool set = (a.bytes[i / 8] & (0x80 >> (i % 8))) != 0;
    if (set != ones) return false;
  }
  return true;
}

// The addresses the Engine can hand out in one subnet: all of them but the
// network address, the broadcast address (IPv4 only) and the gateway. 0 for
// a subnet that does not parse.
uint64_t capacity(const client::IPAMConfig& config) {
  const size_t slash = config.Subnet.find('/');
  if (slash == std::string::npos) return 0;
  Address net;
  if (!parseAddress(config.Subnet.substr(0, slash), net)) return 0;
  const int width = net.v6 ? 128 : 32;
  int prefix = 0;
  const std::string bits = config.Subnet.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return 0;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > width) return 0;
  const int hostBits = width - prefix;
  if (hostBits >= 64) return kSaturated;
  const uint64_t size = uint64_t{1} << hostBits;
  // The network address, and for IPv4 the broadcast address (one and the
  // same in a /32).
  uint64_t reserved = 1;
  if (!net.v6 && size > 1) reserved = 2;
  Address gw;
  if (!config.Gateway.empty() && parseAddress(config.Gateway, gw) && gw.v6 == net.v6 &&
      samePrefix(gw, net, prefix) && !hostPartIs(gw, prefix, width, false) &&
      (net.v6 || !hostPartIs(gw, prefix, width, true))) {
    ++reserved;
  }
  return size > reserved ? size - reserved : 0;
}

// Where a state stands in a task's life; unknown states count as early.
bool pastRunning(const std::string& state) {
  constexpr size_t kRunning = 8;
  static_assert(kTaskStates[kRunning] == "running");
  for (size_t i = kRunning + 1; i < kTaskStates.size(); ++i) {
    if (kTaskStates[i] == state) return true;
  }
  return false;
}

// A dead task's address is handed out again.
bool holdsAddress(const client::NetworkTask& t) {
  return !(pastRunning(t.State) && pastRunning(t.DesiredState));
}

struct Usage {
  const client::Network* network = nullptr;
  uint64_t capacity = 0;
  uint64_t tasks = 0;
  uint64_t services = 0;
  std::unordered_set<std::string_view> nodes;
  uint64_t waiting = 0;
};

}  // namespace

HandlerResult getNetworksUsage(client::Querier& querier, client::Deadline deadline, const Params&) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Network> networks,
                       ListNetworks(querier, deadline));
  ORV_ASSIGN_OR_RETURN(const std::vector<client::NetworkService> services,
                       ListNetworkServices(querier, deadline));
  ORV_ASSIGN_OR_RETURN(const std::vector<client::NetworkTask> tasks,
                       ListNetworkTasks(querier, deadline));

  std::vector<Usage> usage;
  // A task names its networks by ID, or by name when it was created so.
  std::unordered_map<std::string_view, size_t> byID, byName;
  for (const client::Network& n : networks) {
    if (n.Scope != "swarm") continue;
    Usage& u = usage.emplace_back();
    u.network = &n;
    for (const client::IPAMConfig& c : n.IPAM) u.capacity = addSaturated(u.capacity, capacity(c));
    byID.emplace(n.ID, usage.size() - 1);
    byName.emplace(n.Name, usage.size() - 1);
  }
  auto find = [&](std::string_view idOrName) -> Usage* {
    if (auto it = byID.find(idOrName); it != byID.end()) return &usage[it->second];
    if (auto it = byName.find(idOrName); it != byName.end()) return &usage[it->second];
    return nullptr;
  };

  // The networks each service has a virtual IP on: its tasks belong there
  // too, the ingress network's included, which no task names.
  std::unordered_map<std::string_view, std::vector<Usage*>> vipsOf;
  for (const client::NetworkService& s : services) {
    for (const client::VirtualIP& vip : s.VirtualIPs) {
      Usage* u = find(vip.NetworkID);
      if (u == nullptr || vip.Addr.empty()) continue;
      ++u->services;
      vipsOf[s.ID].push_back(u);
    }
  }

  std::unordered_set<std::string_view> swarmNodes;
  std::vector<Usage*> attached, wanted;
  for (const client::NetworkTask& t : tasks) {
    if (!t.NodeID.empty()) swarmNodes.insert(t.NodeID);
    const bool holds = holdsAddress(t);
    attached.clear();
    for (const client::NetworkAttachment& a : t.Attachments) {
      Usage* u = find(a.NetworkID);
      if (u == nullptr || a.Addresses.empty()) continue;
      attached.push_back(u);
      if (!holds) continue;
      u->tasks += a.Addresses.size();
      if (!t.NodeID.empty()) u->nodes.insert(t.NodeID);
    }
    // The tasks the Engine's desired-state=running filter gives.
    if (t.DesiredState != "running") continue;
    wanted.clear();
    for (const std::string& target : t.Targets) {
      if (Usage* u = find(target)) wanted.push_back(u);
    }
    if (auto it = vipsOf.find(t.ServiceID); it != vipsOf.end()) {
      wanted.insert(wanted.end(), it->second.begin(), it->second.end());
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
      Usage* u = wanted[i];
      // Each network once, however many ways the task names it.
      bool seen = false;
      for (size_t j = 0; j < i && !seen; ++j) seen = wanted[j] == u;
      for (Usage* a : attached) seen = seen || a == u;
      if (!seen) ++u->waiting;
    }
  }
  std::vector<NetworkUsage> out;
  out.reserve(usage.size());
  for (const Usage& u : usage) {
    NetworkUsage& o = out.emplace_back();
    o.network = u.network;
    o.capacity = u.capacity;
    o.usedTasks = u.tasks;
    o.usedServices = u.services;
    o.usedNodes = u.network->Ingress ? swarmNodes.size() : u.nodes.size();
    o.used = addSaturated(addSaturated(u.tasks, u.services), o.usedNodes);
    // A capacity too large to count leaves as much free.
    if (u.capacity == kSaturated) {
      o.free = kSaturated;
    } else if (u.capacity > o.used) {
      o.free = u.capacity - o.used;
    }
    o.tasksWaiting = u.waiting;
  }
  return encodeNetworksUsage(out);
}

}  // namespace swarm::plugin
