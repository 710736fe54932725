// The DockerSwarm plugin for Orvane agent 2.
//
// Started by the agent as PROGRAM SOCKET [BOOL]; started by hand it prints its
// usage text (no arguments, -h) or its version block (-V).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sdk/errs/errs.h"
#include "sdk/orverr/orverr.h"
#include "sdk/plugin/flag/flags.h"
#include "src/main/copyright.h"
#include "src/plugin/launch.h"
#include "src/plugin/plugin.h"

namespace {

// Export threads may still be running; _exit leaves them and the static
// objects they use alone instead of destroying those under them.
[[noreturn]] void end(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  namespace errs = sdk::errs;
  namespace plugin = swarm::plugin;

  // Standard output or error may be a pipe whose reader is gone (the agent
  // that died, `plugin -V | true`): such a write must fail, not kill the
  // process by SIGPIPE, so that it still ends with status 0 or 2.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string program = argc > 0 ? argv[0] : "";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  errs::Error err = sdk::flag::HandleFlags(plugin::kPluginName, program, swarm::kCopyright,
                                           plugin::kVersionSuffix, plugin::kVersionMajor,
                                           plugin::kVersionMinor, plugin::kVersionPatch, args);
  if (errs::Is(err, sdk::orverr::ExitWithoutError)) end(0);
  if (!err) err = plugin::Launch();
  if (err) {
    std::fprintf(stderr, "%s\n", err->Error().c_str());
    end(2);
  }
  end(0);
}
