// agent-driver: plays the monitoring agent against a plugin. See HelpText().
#include <cstdio>
#include <string>
#include <vector>

#include "tools/agent_driver/driver.h"
#include "tools/agent_driver/help.h"
#include "tools/agent_driver/options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  agent_driver::Options options;
  if (auto err = agent_driver::ParseArgs(args, &options)) {
    std::fprintf(stderr, "agent-driver: %s\nTry agent-driver --help.\n", err->Error().c_str());
    return agent_driver::kExitUsage;
  }
  // Tested before ReadScript so that --help never waits for a script on standard input. ParseArgs
  // stops at the help option, so options.program may still be empty here.
  if (options.help) {
    std::fputs(agent_driver::HelpText().c_str(), stdout);
    return agent_driver::kExitOk;
  }
  if (auto err = agent_driver::ReadScript(&options)) {
    std::fprintf(stderr, "agent-driver: %s\n", err->Error().c_str());
    return agent_driver::kExitUsage;
  }
  // Usage errors have already returned, so Run gets a parsed script, and its result becomes the
  // exit status.
  return agent_driver::Run(options);
}
