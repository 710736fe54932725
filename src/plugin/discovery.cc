// Service and stack discovery, and the service list every other handler
// starts from.
#include <set>

#include "src/plugin/lld.h"
#include "src/plugin/plugin.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

errs::Result<std::vector<client::Service>> SwarmPlugin::getServices() {
  client::QueryResult result = client->Query("services", std::nullopt);
  if (result.err) return result.err;
  std::vector<client::Service> services;
  if (errs::Error err = client::DecodeServices(result.body, &services)) {
    return errs::Wrap(err, "cannot unmarshal JSON");
  }
  return services;
}

HandlerResult SwarmPlugin::discoverServices(const Context&, const Params& params) {
  if (!params.empty()) return errs::New("expected no parameters for service discovery");
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Service> services, getServices());
  std::vector<LLDService> entries;
  entries.reserve(services.size());
  for (const client::Service& s : services) {
    entries.push_back({s.ID, s.Spec.Name, stackName(s), serviceKey(s)});
  }
  return encodeLLD(entries);
}

HandlerResult SwarmPlugin::discoverStacks(const Context&, const Params& params) {
  if (!params.empty()) return errs::New("expected no parameters for stack discovery");
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Service> services, getServices());
  std::set<std::string> names;
  for (const client::Service& s : services) names.insert(stackName(s));
  std::vector<LLDStack> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) entries.push_back({name});
  return encodeLLD(entries);
}

}  // namespace swarm::plugin
