// A shared object that leaves a mark when it is loaded: its constructor
// creates the file named by ORV_MARKER_FILE. Named as a module in an OpenSSL
// configuration, it shows whether a process loaded (and so ran) it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void leaveMark() {
  if (const char* path = std::getenv("ORV_MARKER_FILE")) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
