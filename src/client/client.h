// Package client: the Docker Engine API client of the collector.
//
// One GET of an API path ("services", "tasks") with optional filters, over the
// Engine's Unix socket, returning the raw body or an error. The handlers use it
// through the narrow Querier interface so that their tests can serve canned
// answers; the real Client speaks HTTP/1.1 through its own transport.
//
// Thread-safety: Client is safe for concurrent use. It has no thread of its
// own: each query runs on the thread that asks, over a connection of its
// own, a kept one where one is idle. So no thread of the client can exist
// before the request handler's signal rule holds, and an export never waits
// for a thread to be made for the client, nor for another export's bytes.
//
// Descriptors: one per request in flight and at most 8 idle connections
// kept for reuse; nothing else.
//
// Inside, one job per file: request.h builds the targets, transport.h moves
// the bytes over the connections it keeps, answer_parser.h reads an answer,
// answer_buffer.h holds the answers' memory, refusal.h names the Engine's
// refusals; client.cc keeps Query, the API version fallback, the one retry
// and the texts of the failures.
#ifndef SRC_CLIENT_CLIENT_H_
#define SRC_CLIENT_CLIENT_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/errs/errs.h"

namespace swarm::client {

// Filter name to values; encoded as compact JSON with keys in byte order.
using Filters = std::map<std::string, std::vector<std::string>>;

// The time by which a query must have its answer: an export's end, or a
// caller's own limit outside an export.
using Deadline = std::chrono::steady_clock::time_point;

class Querier {
 public:
  virtual ~Querier() = default;
  // GET /v1.41/<path>[?filters=...]; filters absent: no query string. The
  // body of a status 200, else the error. Client's bodies keep kBodyPadding
  // bytes of spare capacity (records.h), so they are decoded where they stand.
  // The query's requests end by deadline, together, each with what is left
  // (a request's own limit still holds when it comes first); past it the
  // query fails with the client's timeout text, naming its request. An
  // export hands every query it makes the same deadline.
  virtual sdk::errs::Result<std::string> Query(std::string_view path,
                                               const std::optional<Filters>& filters,
                                               Deadline deadline) = 0;
};

// Built by newClient; see client.cc.
class Client;

// A client whose every request goes to socketPath, each limited to timeout
// overall (connect to end of body).
std::shared_ptr<Querier> newClient(const std::string& socketPath,
                                   std::chrono::milliseconds timeout);

}  // namespace swarm::client

#endif  // SRC_CLIENT_CLIENT_H_
