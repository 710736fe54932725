// What the benchmarks share: a fake engine serving the bundled sample swarm
// from a temporary directory for the whole process.
#ifndef BENCH_BENCH_SUPPORT_H_
#define BENCH_BENCH_SUPPORT_H_

#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/support.h"
#include "tools/fake_engine/fake_engine.h"

namespace bench {

inline std::string ReadFile(const std::string& path) {
  auto content = test_support::TryReadFile(path);
  if (!content) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    abort();
  }
  return *content;
}

// The sample swarm, served until the process ends; the socket's path.
inline const std::string& SampleEngineSocket() {
  static const std::string kSocket = [] {
    // Function statics end in reverse order: the engine stops (atexit below),
    // then the directory with its socket goes.
    static test_support::TempDir dir("orv_bench");
    if (!dir.ok()) abort();
    fake_engine::State state;
    if (auto err = fake_engine::LoadStateFile(
            std::string(ORV_SOURCE_DIR) + "/tools/fake_engine/samples/sample-swarm.json", &state)) {
      fprintf(stderr, "%s\n", err->Error().c_str());
      abort();
    }
    static auto engine = std::make_unique<fake_engine::Engine>(std::move(state));
    atexit([] { engine->Stop(); });
    engine->KeepRequests(false);
    std::string path = dir.Path("docker.sock");
    if (auto err = engine->Start(path)) {
      fprintf(stderr, "%s\n", err->Error().c_str());
      abort();
    }
    return path;
  }();
  return kSocket;
}

}  // namespace bench

#endif  // BENCH_BENCH_SUPPORT_H_
