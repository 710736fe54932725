// Drives HandleFlags the way the program entry does and makes its result
// visible to the tests: exit status 0 for ExitWithoutError, 3 for no error, 2
// for an error (its text on stderr). The notice comes from the test, in
// FLAGS_NOTICE: the kit knows no product's notice.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sdk/errs/errs.h"
#include "sdk/orverr/orverr.h"
#include "sdk/plugin/flag/flags.h"

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "";
  const char* notice = std::getenv("FLAGS_NOTICE");
  if (notice == nullptr) {
    std::fputs("FLAGS_NOTICE is not set\n", stderr);
    _exit(4);
  }
  const sdk::errs::Error err = sdk::flag::HandleFlags("DockerSwarm", program, notice, "", 1, 0, 6);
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
