// The swarm's nodes and managers: node discovery, each node's status and
// capacity, the managers' health with the quorum it leaves, and the local
// node's own view, which a worker gives too.
#include <unordered_map>

#include "src/plugin/figures.h"
#include "src/plugin/handlers.h"
#include "src/plugin/lld.h"
#include "src/plugin/reads.h"

namespace swarm::plugin {

namespace {

bool isLeader(const client::Node& n) { return n.ManagerStatus && n.ManagerStatus->Leader; }

// Whether the scheduler holds the task's reservation on its node: from
// "assigned" until it ends. Before that it may carry a node's ID and still be
// refused there (a global task "pending" with "insufficient resources"); a
// task being stopped holds its node until it has stopped.
bool heldOnNode(const client::Task& t) {
  const std::string& s = t.Status.State;
  return s == "assigned" || s == "accepted" || s == "preparing" || s == "ready" ||
         s == "starting" || s == "running";
}

}  // namespace

HandlerResult discoverNodes(client::Querier& querier, client::Deadline deadline, const Params&) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Node> nodes, ListNodes(querier, deadline));
  std::vector<LLDNode> entries;
  entries.reserve(nodes.size());
  for (const client::Node& n : nodes) {
    entries.push_back({n.ID, n.Description.Hostname, n.Spec.Role});
  }
  return encodeLLD(entries);
}

HandlerResult getNodesStatus(client::Querier& querier, client::Deadline deadline, const Params&) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Node> nodes, ListNodes(querier, deadline));
  std::vector<NodeState> states;
  states.reserve(nodes.size());
  for (const client::Node& n : nodes) {
    states.push_back({n.ID, n.Description.Hostname, n.Spec.Role, n.Spec.Availability,
                      n.Status.State, n.Status.Message, n.Status.Addr,
                      n.Description.Engine.EngineVersion,
                      n.ManagerStatus ? n.ManagerStatus->Reachability : "", isLeader(n)});
  }
  return encodeNodesStatus(states);
}

HandlerResult getManagersHealth(client::Querier& querier, client::Deadline deadline,
                                const Params&) {
  // Without a quorum the Engine refuses the node list itself ("The swarm does
  // not have a leader. ..."), and that error is the alarm.
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Node> nodes, ListNodes(querier, deadline));
  ORV_ASSIGN_OR_RETURN(const client::EngineInfo info, GetInfo(querier, deadline));

  ManagersHealth h;
  const client::Node* leader = nullptr;
  for (const client::Node& n : nodes) {
    ++h.nodes;
    if (n.Status.State == "ready") ++h.nodesReady;
    if (n.Status.State == "down") ++h.nodesDown;
    // A manager is a node with a manager status, as the Engine counts them.
    if (!n.ManagerStatus) continue;
    ++h.managers;
    if (n.ManagerStatus->Reachability == "reachable") ++h.managersReachable;
    if (leader == nullptr && isLeader(n)) leader = &n;
  }
  h.quorum = h.managers / 2 + 1;
  h.failuresTolerated = h.managersReachable - h.quorum;
  if (leader) {
    h.leader = leader->Description.Hostname;
    h.localIsLeader = !info.Swarm.NodeID.empty() && leader->ID == info.Swarm.NodeID;
  }
  return encodeManagersHealth(h);
}

HandlerResult getNodesResources(client::Querier& querier, client::Deadline deadline,
                                const Params&) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Node> nodes, ListNodes(querier, deadline));
  // Every task: the scheduler counts a task by its state, not by what is
  // desired of it (a running job task is desired "complete", one being
  // stopped "shutdown"), so no desired-state filter gives them.
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Task> tasks,
                       ListTasks(querier, deadline, std::nullopt));

  std::vector<NodeResources> out;
  out.reserve(nodes.size());
  // The first of two nodes with one ID takes the tasks.
  std::unordered_map<std::string_view, size_t> byID;
  for (const client::Node& n : nodes) {
    byID.emplace(n.ID, out.size());
    out.push_back({n.ID, n.Description.Hostname, n.Description.Resources.NanoCPUs,
                   n.Description.Resources.MemoryBytes});
  }
  for (const client::Task& t : tasks) {
    if (!heldOnNode(t)) continue;
    auto it = byID.find(t.NodeID);
    if (it == byID.end()) continue;  // not placed yet, or on a node that is gone
    NodeResources& r = out[it->second];
    ++r.tasks;
    if (t.Status.State == "running") ++r.tasksRunning;
    const client::Resources& reserved = t.Spec.Resources.Reservations;
    ORV_RETURN_IF_ERROR(
        addReservation(r.nanoCPUsReserved, reserved.NanoCPUs, "NanoCPUs", t, "cpus_reserved"));
    ORV_RETURN_IF_ERROR(addReservation(r.memoryReserved, reserved.MemoryBytes, "MemoryBytes", t,
                                       "memory_reserved"));
  }
  return encodeNodesResources(out);
}

HandlerResult getNodeLocal(client::Querier& querier, client::Deadline deadline, const Params&) {
  // /info is the one read a worker or an Engine outside a swarm answers.
  ORV_ASSIGN_OR_RETURN(const client::EngineInfo info, GetInfo(querier, deadline));
  const client::SwarmInfo& s = info.Swarm;
  return encodeLocalNode({s.NodeID, s.NodeAddr, s.LocalNodeState, s.ControlAvailable, s.Error,
                          s.RemoteManagers, s.Managers, s.Nodes, s.Cluster.ID, info.ServerVersion});
}

}  // namespace swarm::plugin
