// Queries per second of the real client against the fake engine, one thread
// and several sharing one client (as concurrent exports do).
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "src/client/client.h"

namespace {

using swarm::client::Filters;

std::shared_ptr<swarm::client::Querier> sharedClient() {
  static auto client =
      swarm::client::newClient(bench::SampleEngineSocket(), std::chrono::seconds(30));
  return client;
}

// Each query with an export's 30 s, as the plugin asks.
swarm::client::Deadline inTime() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

// The tasks of one service that should run: what replicas_running asks.
void BM_QueryRunningTasks(benchmark::State& state) {
  auto client = sharedClient();
  Filters filters{{"service", {"eizhxl3j2i73dn2uuth9cx24l"}}, {"desired-state", {"running"}}};
  size_t bytes = 0;
  for (auto _ : state) {
    auto result = client->Query("tasks", filters, inTime());
    if (!result.ok()) {
      state.SkipWithError(result.error()->Error().c_str());
      break;
    }
    bytes += result->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryRunningTasks)->UseRealTime();
BENCHMARK(BM_QueryRunningTasks)->Threads(8)->UseRealTime();

// The whole service list (about 7 kB, chunked): what every metric asks first.
void BM_QueryServices(benchmark::State& state) {
  auto client = sharedClient();
  for (auto _ : state) {
    auto result = client->Query("services", std::nullopt, inTime());
    if (!result.ok()) {
      state.SkipWithError(result.error()->Error().c_str());
      break;
    }
    benchmark::DoNotOptimize(result->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryServices)->UseRealTime();
BENCHMARK(BM_QueryServices)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
