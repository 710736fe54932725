// fake-engine: serves a swarm state over a Unix socket as the Docker Engine
// would, for demos, end-to-end tests and benchmarks. See README.md.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "sdk/errs/errs.h"
#include "sdk/text/errno_text.h"
#include "tools/fake_engine/fake_engine.h"

namespace {

// Goes to stdout with exit code 0 for --help, and to stderr with exit code 2 for a bad command
// line.
constexpr char kUsage[] =
    "usage: fake-engine --socket PATH [--state FILE] [--engine 20|29] [--fault SPEC]...\n"
    "                   [--log FILE] [--pid-file FILE] [--listen-queue-full]\n";

// Returns the exit code, so that main can end with "return fail(...)".
int fail(const std::string& message) {
  fprintf(stderr, "fake-engine: %s\n", message.c_str());
  return 2;
}

// An Engine too busy to accept: a listener whose queue of pending
// connections is full, so that every connect fails with EAGAIN. Fills in the
// two descriptors that keep it so (the listener and the one queued
// connection).
sdk::errs::Error fullListener(const std::string& path, int fds[2]) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed addr supplies: with a
  // 108-byte sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return sdk::errs::Platform("socket path too long");
  memcpy(addr.sun_path, path.data(), path.size());
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(path.c_str());
  fds[0] = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A backlog of 0 leaves room for one pending connection; this process
  // takes it itself.
  if (fds[0] < 0 || bind(fds[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fds[0], 0) != 0) {
    return sdk::errs::Platform("cannot listen on " + path + ": " + sdk::text::ErrnoText(errno));
  }
  // A Unix stream connect completes once it is queued, without an accept, so one thread can play
  // both ends here. Nothing ever accepts it, which keeps the place taken.
  fds[1] = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fds[1] < 0 || connect(fds[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return sdk::errs::Platform("cannot fill the listen queue: " + sdk::text::ErrnoText(errno));
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, statePath, logPath, pidPath, engine = "20";
  std::vector<std::string> faults;
  bool queueFull = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument as the option's value and moves i past it, whatever it looks like:
    // "--socket --log" sets the path to "--log". Returns false when no argument is left.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    bool ok = true;
    if (arg == "--socket") {
      ok = value(&socketPath);
    } else if (arg == "--state") {
      ok = value(&statePath);
    } else if (arg == "--engine") {
      ok = value(&engine) && (engine == "20" || engine == "29");
    } else if (arg == "--fault") {
      ok = value(&v);
      faults.push_back(v);
    } else if (arg == "--log") {
      ok = value(&logPath);
    } else if (arg == "--pid-file") {
      ok = value(&pidPath);
    } else if (arg == "--listen-queue-full") {
      queueFull = true;
    } else if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else {
      ok = false;
    }
    if (!ok) {
      fputs(kUsage, stderr);
      return 2;
    }
  }
  if (socketPath.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }

  // Without a state file an empty object is loaded, so the defaults of LoadState still apply.
  fake_engine::State state;
  if (!statePath.empty()) {
    if (auto err = fake_engine::LoadStateFile(statePath, &state)) return fail(err->Error());
  } else if (auto err = fake_engine::LoadState("{}", &state)) {
    return fail(err->Error());
  }
  // Must follow the loading, which resets the state. "29" replaces even a version given in the
  // state file, while "20" leaves that one in place.
  if (engine == "29") {
    if (auto err = fake_engine::SetVersion(fake_engine::Engine29Version(), &state)) {
      return fail(err->Error());
    }
  }
  // Appended after the faults of the state file, in the order of the command line.
  for (const auto& spec : faults) {
    fake_engine::Fault fault;
    if (auto err = fake_engine::ParseFault(spec, &fault)) return fail(err->Error());
    state.faults.push_back(std::move(fault));
  }

  // Signals are taken by sigwait below, never by the serving threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Threads inherit the mask of their creator, so the signals must be blocked before the server
  // starts; sigwait also needs them blocked.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that hangs up mid-answer then costs a failed write (EPIPE) instead of the process.
  signal(SIGPIPE, SIG_IGN);

  if (queueFull) {
    int fds[2] = {-1, -1};
    if (auto err = fullListener(socketPath, fds)) return fail(err->Error());
    printf("fake-engine: listening on %s\n", socketPath.c_str());
    // Piped output is fully buffered, so without the flush a script waiting for this line would
    // not see it while the process sleeps in sigwait.
    fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    unlink(socketPath.c_str());
    return 0;
  }

  fake_engine::Engine server(std::move(state));
  if (!logPath.empty()) {
    if (auto err = server.SetLogFile(logPath)) return fail(err->Error());
  }
  server.KeepRequests(false);
  if (auto err = server.Start(socketPath)) return fail(err->Error());
  if (!pidPath.empty()) {
    // Written under another name and renamed, so a reader finds either no new file or a complete
    // one. This comes after Start has succeeded, so a failed start writes no pid.
    std::string tmp = pidPath + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f || fprintf(f, "%d\n", static_cast<int>(getpid())) < 0 || fclose(f) != 0 ||
        rename(tmp.c_str(), pidPath.c_str()) != 0) {
      return fail("cannot write " + pidPath + ": " + sdk::text::ErrnoText(errno));
    }
  }
  printf("fake-engine: listening on %s\n", socketPath.c_str());
  fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  if (!pidPath.empty()) unlink(pidPath.c_str());
  return 0;
}
