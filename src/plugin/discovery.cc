// Service and stack discovery, and the service list every other handler
// starts from.
#include <set>

#include "src/plugin/lld.h"
#include "src/plugin/plugin.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

std::pair<std::vector<client::Service>, errs::Error> swarmPlugin::getServices() {
  client::QueryResult result = client->Query("services", std::nullopt);
  if (result.err) return {{}, result.err};
  std::vector<client::Service> services;
  if (errs::Error err = client::DecodeServices(result.body, &services)) {
    return {{}, errs::Wrap(err, "cannot unmarshal JSON")};
  }
  return {std::move(services), nullptr};
}

HandlerResult swarmPlugin::discoverServices(const Params& params) {
  if (!params.empty()) return {{}, errs::New("expected no parameters for service discovery")};
  auto [services, err] = getServices();
  if (err) return {{}, err};
  std::vector<LLDService> entries;
  entries.reserve(services.size());
  for (const client::Service& s : services) {
    entries.push_back({s.ID, s.Spec.Name, stackName(s), serviceKey(s)});
  }
  return {encodeLLD(entries), nullptr};
}

HandlerResult swarmPlugin::discoverStacks(const Params& params) {
  if (!params.empty()) return {{}, errs::New("expected no parameters for stack discovery")};
  auto [services, err] = getServices();
  if (err) return {{}, err};
  std::set<std::string> names;
  for (const client::Service& s : services) names.insert(stackName(s));
  std::vector<LLDStack> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) entries.push_back({name});
  return {encodeLLD(entries), nullptr};
}

}  // namespace swarm::plugin
