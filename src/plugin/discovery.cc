// Service and stack discovery.
#include <set>

#include "src/plugin/handlers.h"
#include "src/plugin/lld.h"
#include "src/plugin/reads.h"

namespace swarm::plugin {

HandlerResult discoverServices(client::Querier& querier, client::Deadline deadline, const Params&) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Service> services,
                       ListServices(querier, deadline));
  std::vector<LLDService> entries;
  entries.reserve(services.size());
  for (const client::Service& s : services) {
    entries.push_back({s.ID, s.Spec.Name, stackName(s), serviceKey(s)});
  }
  return encodeLLD(entries);
}

HandlerResult discoverStacks(client::Querier& querier, client::Deadline deadline, const Params&) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Service> services,
                       ListServices(querier, deadline));
  std::set<std::string> names;
  for (const client::Service& s : services) names.insert(stackName(s));
  std::vector<LLDStack> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) entries.push_back({name});
  return encodeLLD(entries);
}

}  // namespace swarm::plugin
