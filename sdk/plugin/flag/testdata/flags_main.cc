// Drives HandleFlags the way the program entry does, with the program's own
// notice, and makes its result visible to the tests: exit status 0 for
// ExitWithoutError, 3 for no error, 2 for an error (its text on stderr).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sdk/errs/errs.h"
#include "sdk/orverr/orverr.h"
#include "sdk/plugin/flag/flags.h"
#include "src/main/copyright.h"

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "";
  const sdk::errs::Error err =
      sdk::flag::HandleFlags("DockerSwarm", program, swarm::kCopyright, "", 1, 0, 6);
  std::fflush(stdout);
  if (sdk::errs::Is(err, sdk::orverr::ExitWithoutError)) _exit(0);
  if (err) {
    const std::string line = err->Error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    _exit(2);
  }
  _exit(3);
}
