// Docker Engine API versions ("1.41"): the one reading and ordering of them,
// for the client, which picks the version it asks for, and for the fake
// Engine, which refuses those it does not serve.
//
// Thread-safety: pure functions.
#ifndef SRC_CLIENT_VERSION_API_VERSION_H_
#define SRC_CLIENT_VERSION_API_VERSION_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace swarm::client {

// The numbers of a dotted version; nullopt unless it is digits and single
// dots only ("1.41", not "v1.41", "1..41" or "1.41.").
std::optional<std::vector<uint64_t>> ParseApiVersion(std::string_view v);

// -1, 0 or 1 as a is older than, the same as or newer than b. Numbers are
// compared as numbers ("1.9" is older than "1.10"), and missing ones count as
// 0 ("1.41" is "1.41.0").
int CompareApiVersions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

}  // namespace swarm::client

#endif  // SRC_CLIENT_VERSION_API_VERSION_H_
