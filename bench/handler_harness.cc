// One whole-swarm handler called straight on a generated swarm's answers,
// held in memory: no agent link, no HTTP, so that callgrind counts the
// decode and the plugin's own work alone and the same every run.
//
//   handler_harness KEY SWARM.json [EXPORTS [OUT]]
//
// KEY is swarm.services.stats, swarm.services.discovery or
// swarm.networks.usage. Under callgrind only the exports are counted:
//   valgrind --tool=callgrind --instr-atstart=no build-bench/bench/handler_harness
//     swarm.services.stats build-bench/bench-swarms/swarm-10000.json 3
// (one line).
// Prints the value's size and, unless under valgrind, the CPU time per export;
// OUT, if given, receives the last value's text and its frame form, a line each,
// to compare the bytes of two builds.
#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

#include "src/client/client.h"
#include "src/client/records.h"
#include "src/plugin/handlers.h"
#include "tools/fake_engine/state.h"

namespace {

// The list answers as the fake engine serves them, by path.
class HeldQuerier : public swarm::client::Querier {
 public:
  explicit HeldQuerier(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {}

  sdk::errs::Result<std::string> Query(std::string_view path,
                                       const std::optional<swarm::client::Filters>&,
                                       swarm::client::Deadline) override {
    auto it = bodies_.find(std::string(path));
    if (it == bodies_.end()) return sdk::errs::New("no answer for " + std::string(path));
    // As the client hands a body over: with room to decode it in place.
    std::string body;
    body.reserve(it->second.size() + swarm::client::kBodyPadding);
    body = it->second;
    return body;
  }

 private:
  std::map<std::string, std::string> bodies_;
};

template <typename Items, typename Json>
std::string list(const Items& items, Json json) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += json(item);
  }
  return out + "]";
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: handler_harness KEY SWARM.json [EXPORTS]\n");
    return 2;
  }
  const std::string key = argv[1];
  const int exports = argc > 3 ? std::atoi(argv[3]) : 1;
  fake_engine::State state;
  if (auto err = fake_engine::LoadStateFile(argv[2], &state)) {
    fprintf(stderr, "%s\n", err->Error().c_str());
    return 1;
  }
  using S = fake_engine::State;
  std::map<std::string, std::string> bodies;
  bodies["services"] = list(state.services, [](const S::Service& s) { return s.json; });
  bodies["services?status=true"] =
      list(state.services, [](const S::Service& s) { return s.jsonWithStatus; });
  bodies["tasks"] = list(state.tasks, [](const S::Task& t) { return t.json; });
  bodies["networks"] = list(state.networks, [](const S::Network& n) { return n.json; });
  state = {};
  HeldQuerier querier(std::move(bodies));

  swarm::plugin::Handler handler = nullptr;
  if (key == "swarm.services.stats") handler = swarm::plugin::getServicesStats;
  if (key == "swarm.services.discovery") handler = swarm::plugin::discoverServices;
  if (key == "swarm.networks.usage") handler = swarm::plugin::getNetworksUsage;
  if (handler == nullptr) {
    fprintf(stderr, "unknown key %s\n", key.c_str());
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  size_t bytes = 0;
  const double start = cpuSeconds();
  for (int i = 0; i < exports; ++i) {
    CALLGRIND_START_INSTRUMENTATION;
    swarm::plugin::HandlerResult value = handler(querier, deadline, {});
    if (!value.ok()) {
      fprintf(stderr, "%s\n", value.error()->Error().c_str());
      return 1;
    }
    bytes = std::get<std::string>(*value).size();
    if (argc > 4 && i + 1 == exports) {
      FILE* out = fopen(argv[4], "w");
      const std::string* json = value->Json();
      if (out == nullptr) return 1;
      fprintf(out, "%s\n%s\n", std::get<std::string>(*value).c_str(),
              json ? json->c_str() : "(no frame form)");
      fclose(out);
    }
    // Freeing the value is the export's too: the handler's caller does it.
    value = sdk::errs::Result<sdk::plugin::Value>(sdk::plugin::Value{});
    CALLGRIND_STOP_INSTRUMENTATION;
  }
  const double cpu = cpuSeconds() - start;
  printf("%s: value %zu bytes", key.c_str(), bytes);
  if (RUNNING_ON_VALGRIND == 0) printf(", %.2f ms CPU per export", cpu * 1e3 / exports);
  printf("\n");
  return 0;
}
