// The DockerSwarm plugin for Orvane agent 2.
//
// Started by the agent as PROGRAM SOCKET [BOOL]; started by hand it prints its
// usage text (no arguments, -h) or its version block (-V).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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

// Started with standard input, output or error closed, the process would hand
// the lowest free descriptor to the first file or socket it opens: the agent
// connection could become descriptor 2, and a fatal error text would then go
// raw into the agent's stream. /dev/null takes each closed one first. This
// runs before the static constructors of the program's own code, any of which
// might open a file.
__attribute__((constructor(101))) void openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself: those below it are open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// Every export holds a connection to the Engine while it runs, and the agent
// may send hundreds at once; the usual soft limit of 1024 descriptors would
// refuse some of them ("too many open files") on a host whose hard limit
// allows far more. Like other long-running daemons, take all of it.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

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
  raiseDescriptorLimit();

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
