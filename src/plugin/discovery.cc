// Service and stack discovery.
#include <set>
#include <string>
#include <string_view>

#include "src/client/records.h"
#include "src/plugin/handlers.h"
#include "src/plugin/lld.h"
#include "src/plugin/reads.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

HandlerResult discoverServices(client::Querier& querier, client::Deadline deadline, const Params&) {
  ORV_ASSIGN_OR_RETURN(const std::string body, querier.Query("services", std::nullopt, deadline));
  // Written while the answer is walked, from the names the walk holds for
  // one service at a time: no service record is built, and the answer is
  // still checked whole, so it fails as the service list's decode does.
  // IDs, names and stack labels are some fifth of an Engine's answer; room
  // is only taken as the text reaches it, so the estimate errs on the large
  // side rather than grow by a copy.
  LLDServicesWriter out(64 + body.size() / 3);
  std::string key;
  auto walked = client::FindService(body, [&](const client::ServiceNames& s) {
    const std::string_view stack = s.Stack.value_or(kStandalone);
    // In one reused string.
    key.clear();
    appendServiceKey(key, stack, s.Name);
    out.add({s.ID, s.Name, stack, key});
    return false;
  });
  if (!walked.ok()) return errs::Wrap(walked.error(), "cannot unmarshal JSON");
  return std::move(out).done();
}

HandlerResult discoverStacks(client::Querier& querier, client::Deadline deadline, const Params&) {
  ORV_ASSIGN_OR_RETURN(const std::vector<client::Service> services,
                       ListServices(querier, deadline));
  std::set<std::string_view> names;
  for (const client::Service& s : services) names.insert(stackNameView(s));
  std::vector<LLDStack> entries;
  entries.reserve(names.size());
  for (const std::string_view name : names) entries.push_back({name});
  return encodeLLD(entries);
}

}  // namespace swarm::plugin
