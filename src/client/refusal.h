// The Engine's refusals (a status other than 200): the error each gives, and
// whether one asks for another API version.
#ifndef SRC_CLIENT_REFUSAL_H_
#define SRC_CLIENT_REFUSAL_H_

#include <optional>
#include <string>
#include <string_view>

#include "sdk/errs/errs.h"

namespace swarm::client {

// The most of a refusal's body that is read: far above any message the
// Engine writes, far below what a broken one could send.
inline constexpr size_t kMaxRefusalBody = 64u << 10;

// The message of an Engine error body ({"message":"..."}), or nothing when
// the body is not one whole JSON value of that form or its message is empty.
std::optional<std::string> EngineMessage(std::string_view body);

// The error of a refusal (a status other than 200) of request ("GET <url>
// via unix socket <path>"): the Engine's message when it has one; else a
// text naming the status and the request, in the form of the transport
// errors, followed by the body (cut is set when the body was longer than
// kMaxRefusalBody and body holds its start).
sdk::errs::Error Refusal(long status, std::string_view body, bool cut, std::string_view request);

// Whether an Engine's refusal says that the API version asked is below the
// oldest it serves: "client version 1.41 is too old. Minimum supported API
// version is 1.44, ...".
bool IsVersionTooOld(std::string_view message);

}  // namespace swarm::client

#endif  // SRC_CLIENT_REFUSAL_H_
