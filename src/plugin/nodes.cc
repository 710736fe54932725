// The swarm's nodes and managers: node discovery, each node's status, and
// the managers' health with the quorum it leaves.
#include "src/plugin/lld.h"
#include "src/plugin/plugin.h"
#include "src/plugin/reads.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

namespace {

bool isLeader(const client::Node& n) {
  return n.ManagerStatus && n.ManagerStatus->Leader;
}

}  // namespace

HandlerResult SwarmPlugin::discoverNodes(const Context&, const Params& params) {
  if (!params.empty()) return errs::New("expected no parameters for node discovery");
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Node> nodes, ListNodes(*client));
  std::vector<LLDNode> entries;
  entries.reserve(nodes.size());
  for (const client::Node& n : nodes) {
    entries.push_back({n.ID, n.Description.Hostname, n.Spec.Role});
  }
  return encodeLLD(entries);
}

HandlerResult SwarmPlugin::getNodesStatus(const Context&, const Params& params) {
  if (!params.empty()) return errs::New("expected no parameters for nodes status");
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Node> nodes, ListNodes(*client));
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

HandlerResult SwarmPlugin::getManagersHealth(const Context&, const Params& params) {
  if (!params.empty()) return errs::New("expected no parameters for managers health");
  // Without a quorum the Engine refuses the node list itself ("The swarm does
  // not have a leader. ..."), and that error is the alarm.
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Node> nodes, ListNodes(*client));
  ORV_ASSIGN_OR_RETURN(const client::EngineInfo info, GetInfo(*client));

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

}  // namespace swarm::plugin
