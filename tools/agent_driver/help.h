// The agent driver's --help text.
#ifndef TOOLS_AGENT_DRIVER_HELP_H_
#define TOOLS_AGENT_DRIVER_HELP_H_

#include <string>

namespace agent_driver {

// The whole text, ending with a line break.
std::string HelpText();

}  // namespace agent_driver

#endif  // TOOLS_AGENT_DRIVER_HELP_H_
