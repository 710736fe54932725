// How the agent driver shows what the plugin sends: frames as they came, or
// (with --print-values) one line per Export Response.
//
// Thread-safety: pure functions.
#ifndef TOOLS_AGENT_DRIVER_REPORT_H_
#define TOOLS_AGENT_DRIVER_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/plugin/comms/protocol.h"
#include "tools/agent_driver/script.h"

namespace agent_driver {

// The body as it is when the type header is 1 and the body is one printable
// line; otherwise "# frame type=T length=N hex=...".
std::string FrameLine(uint32_t typeHeader, std::string_view body);

// "KEY [PARAM...]", each parameter quoted as a shell would need it.
std::string RequestText(const SentExport& sent);

// The value line of an Export Response: "KEY [PARAM...] = VALUE",
// "... error: TEXT" or "... = (no value)"; sent is null for a response to no
// request of ours, which is shown by its id.
std::string ValueLine(const SentExport* sent, uint32_t id, const sdk::comms::ExportResponse& r);

// The name of a Log Request severity ("Info" ... "Trace"), "?" for others.
std::string_view SeverityName(uint32_t severity);

// s as a JSON string.
std::string JsonString(std::string_view s);

}  // namespace agent_driver

#endif  // TOOLS_AGENT_DRIVER_REPORT_H_
