// Decoding of the recorded Engine answers.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "src/client/records.h"

namespace {

std::string fixture(const char* name) {
  return bench::ReadFile(std::string(ORV_SOURCE_DIR) + "/src/client/testdata/real-engine/" + name);
}

void BM_DecodeServices(benchmark::State& state) {
  std::string body = fixture("services.json");
  std::vector<swarm::client::Service> services;
  for (auto _ : state) {
    if (auto err = swarm::client::DecodeServices(body, &services)) {
      state.SkipWithError(err->Error().c_str());
      break;
    }
    benchmark::DoNotOptimize(services.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeServices);

void BM_DecodeTasks(benchmark::State& state) {
  std::string body = fixture("tasks.json");
  std::vector<swarm::client::Task> tasks;
  for (auto _ : state) {
    if (auto err = swarm::client::DecodeTasks(body, &tasks)) {
      state.SkipWithError(err->Error().c_str());
      break;
    }
    benchmark::DoNotOptimize(tasks.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeTasks);

}  // namespace

BENCHMARK_MAIN();
