// The kit's JSON string escaper on the largest text it is given: the
// discovery answer of a 10,000-service swarm, escaped into the Export
// Response as one JSON string (every quote of it becomes \").
#include <benchmark/benchmark.h>

#include <string>

#include "sdk/text/json.h"

namespace {

// The shape of the plugin's discovery text: an array of objects with the
// service's ID, name and stack.
std::string discoveryText(int services) {
  std::string text = "[";
  for (int i = 0; i < services; ++i) {
    if (i) text += ',';
    const std::string stack = "stack" + std::to_string(i % 97);
    text += R"({"{#SERVICE.ID}":"k2x9w7q1m3n5b8v6c4z0a1s2d)" + std::to_string(i) +
            R"(","{#SERVICE.NAME}":")" + stack + "_web" + std::to_string(i) +
            R"(","{#STACK.NAME}":")" + stack + "\"}";
  }
  text += ']';
  return text;
}

void BM_AppendJsonString(benchmark::State& state) {
  const std::string text = discoveryText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    sdk::text::AppendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_AppendJsonString)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
