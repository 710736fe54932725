// The request targets of the Engine client: an API path with its filters as
// the form-encoded JSON the Engine reads.
#ifndef SRC_CLIENT_REQUEST_H_
#define SRC_CLIENT_REQUEST_H_

#include <optional>
#include <string>
#include <string_view>

#include "src/client/client.h"

namespace swarm::client {

// Form-encodes s: letters, digits and -_.~ stay, a space becomes +, every
// other byte %XX with upper-case hexadecimal digits.
std::string FormEncode(std::string_view s);

// Compact JSON of the filters, keys in byte order.
std::string EncodeFilters(const Filters& filters);

// "/<path>[?filters=...]": what follows the version prefix; no filters, no
// query string.
std::string TargetAfterVersion(std::string_view path, const std::optional<Filters>& filters);

// "/<version><rest>".
std::string Target(std::string_view version, std::string_view rest);

}  // namespace swarm::client

#endif  // SRC_CLIENT_REQUEST_H_
