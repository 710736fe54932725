// Service and stack discovery.
#include <set>

#include "src/plugin/lld.h"
#include "src/plugin/plugin.h"
#include "src/plugin/reads.h"

namespace swarm::plugin {

// Gives one entry for each service, in the order ListServices returned them; if listing fails, the
// error is returned before any entry is built.
HandlerResult SwarmPlugin::discoverServices(const Context&, const Params&) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Service> services, ListServices(*client));
  std::vector<LLDService> entries;
  entries.reserve(services.size());
  for (const client::Service& s : services) {
    entries.push_back({s.ID, s.Spec.Name, stackName(s), serviceKey(s)});
  }
  return encodeLLD(entries);
}

HandlerResult SwarmPlugin::discoverStacks(const Context&, const Params&) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Service> services, ListServices(*client));
  // The set folds services with the same stack name into one entry and sorts the names: b, a, b
  // gives a, then b.
  std::set<std::string> names;
  for (const client::Service& s : services) names.insert(stackName(s));
  std::vector<LLDStack> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) entries.push_back({name});
  return encodeLLD(entries);
}

}  // namespace swarm::plugin
