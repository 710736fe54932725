/*
 * Turns one Engine answer into typed records: each public function names a path, filters and a
 * decoder, and hands them to the read template. Control goes from Query to the decoder and back to
 * the caller as a value or an error. Nothing is kept between calls, so two reads in a row may see
 * different states of the swarm.
 */
#include "src/plugin/reads.h"

#include <string>

namespace swarm::plugin {

namespace errs = sdk::errs;

namespace {

// The return type is whatever decode returns for a string, so one body serves lists, an optional
// and a single record. That type needs ok() and error(), and must be constructible from the errors
// returned here.
template <typename Decode>
auto read(client::Querier& querier, client::Deadline deadline, std::string_view path,
          const std::optional<client::Filters>& filters, Decode decode)
    -> decltype(decode(std::string())) {
  // A failed Query leaves here, before decode runs. The body dies when read returns, so a decoder
  // must not hand back views into it.
  ORV_ASSIGN_OR_RETURN(const std::string body, querier.Query(path, filters, deadline));
  // Not const, so that the return below can move a long list instead of copying it.
  auto decoded = decode(body);
  if (!decoded.ok()) return errs::Wrap(decoded.error(), "cannot unmarshal JSON");
  return decoded;
}

}  // namespace

errs::Result<std::vector<client::Service>> ListServices(client::Querier& querier,
                                                        client::Deadline deadline) {
  return read(querier, deadline, "services", std::nullopt,
              [](const std::string& body) { return client::DecodeServices(body); });
}

errs::Result<std::optional<client::Service>> FindService(
    client::Querier& querier, client::Deadline deadline,
    const std::function<bool(const client::ServiceNames&)>& match) {
  // Capturing match by reference works because read calls the decoder before it returns. No match
  // is a success holding an empty optional; findServiceByIdentifier makes that an error.
  return read(querier, deadline, "services", std::nullopt,
              [&match](const std::string& body) { return client::FindService(body, match); });
}

errs::Result<std::vector<client::Service>> ListServicesWithStatus(client::Querier& querier,
                                                                  client::Deadline deadline) {
  // The query goes in the path: Query adds only the filters.
  return read(querier, deadline, "services?status=true", std::nullopt,
              [](const std::string& body) { return client::DecodeServices(body); });
}

errs::Result<std::vector<client::Task>> ListTasks(client::Querier& querier,
                                                  client::Deadline deadline,
                                                  const std::optional<client::Filters>& filters) {
  // getServiceRunningTasks passes service and desired-state filters here, getServicesStats passes
  // none.
  return read(querier, deadline, "tasks", filters,
              [](const std::string& body) { return client::DecodeTasks(body); });
}

errs::Result<std::vector<client::Node>> ListNodes(client::Querier& querier,
                                                  client::Deadline deadline) {
  return read(querier, deadline, "nodes", std::nullopt,
              [](const std::string& body) { return client::DecodeNodes(body); });
}

errs::Result<std::vector<client::Network>> ListNetworks(client::Querier& querier,
                                                        client::Deadline deadline) {
  return read(querier, deadline, "networks", std::nullopt,
              [](const std::string& body) { return client::DecodeNetworks(body); });
}

errs::Result<std::vector<client::NetworkService>> ListNetworkServices(client::Querier& querier,
                                                                      client::Deadline deadline) {
  // The same request as ListServices; only the decoder differs.
  return read(querier, deadline, "services", std::nullopt,
              [](const std::string& body) { return client::DecodeNetworkServices(body); });
}

errs::Result<std::vector<client::NetworkTask>> ListNetworkTasks(client::Querier& querier,
                                                                client::Deadline deadline) {
  return read(querier, deadline, "tasks", std::nullopt,
              [](const std::string& body) { return client::DecodeNetworkTasks(body); });
}

errs::Result<client::EngineInfo> GetInfo(client::Querier& querier, client::Deadline deadline) {
  return read(querier, deadline, "info", std::nullopt,
              [](const std::string& body) { return client::DecodeInfo(body); });
}

}  // namespace swarm::plugin
