// One swarm.networks.usage on the generated swarm of 10,000 services
// (bench/gen_swarm.py), through the plugin's Export and the real Engine
// client against the fake engine: the three lists fetched, decoded (the
// attachments and VIPs a second time from their raw text) and counted.
// swarm.services.stats on the same swarm stands beside it, the other export
// that reads the whole task list.
//
//   networks_bench [--services N] [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sdk/plugin/container/interface.h"
#include "src/client/client.h"
#include "src/plugin/plugin.h"
#include "tests/support/support.h"
#include "tools/fake_engine/fake_engine.h"

namespace {

int services = 10000;

// The two stack networks the recorded tasks are attached to, and the mesh.
void addNetworks(fake_engine::State& state) {
  const struct {
    const char* name;
    const char* id;
    const char* subnet;
    bool ingress;
  } networks[] = {
      {"ingress", "m3u0cxn8d4bvjq2aw7yhke5tr", "10.0.0.0/16", true},
      {"shop_default", "rlgu76p3vdv5ynb379zigy7kr", "10.1.0.0/16", false},
      {"db_default", "zj9s8v8bob8xv53dtmxg4uk71", "10.2.0.0/16", false},
  };
  for (const auto& n : networks) {
    std::string subnet = n.subnet;
    std::string gateway = subnet.substr(0, subnet.find('/') - 1) + "1";
    state.networks.push_back(
        {n.id, std::string(R"({"Name":")") + n.name + R"(","Id":")" + n.id +
                   R"(","Scope":"swarm","Driver":"overlay","Ingress":)" +
                   (n.ingress ? "true" : "false") + R"(,"IPAM":{"Driver":"default","Config":[)" +
                   R"({"Subnet":")" + subnet + R"(","Gateway":")" + gateway + R"("}]}})"});
  }
}

struct Swarm {
  test_support::TempDir dir{"networks_bench"};
  std::unique_ptr<fake_engine::Engine> engine;
  swarm::plugin::SwarmPlugin* plugin = nullptr;
};

Swarm& swarmOf() {
  static Swarm* s = [] {
    auto* made = new Swarm;
    if (!made->dir.ok()) abort();
    const std::string file = made->dir.Path("swarm.json");
    const std::string command = "python3 '" + std::string(ORV_SOURCE_DIR) +
                                "/bench/gen_swarm.py' " + std::to_string(services) + " '" + file +
                                "'";
    if (std::system(command.c_str()) != 0) {
      fprintf(stderr, "failed: %s\n", command.c_str());
      abort();
    }
    fake_engine::State state;
    if (auto err = fake_engine::LoadStateFile(file, &state)) {
      fprintf(stderr, "%s\n", err->Error().c_str());
      abort();
    }
    // Generated swarms carry their networks; older ones had none.
    if (state.networks.empty()) addNetworks(state);
    made->engine = std::make_unique<fake_engine::Engine>(std::move(state));
    made->engine->KeepRequests(false);
    if (auto err = made->engine->Start(made->dir.Path("docker.sock"))) {
      fprintf(stderr, "%s\n", err->Error().c_str());
      abort();
    }
    made->plugin = new swarm::plugin::SwarmPlugin;
    if (auto err = made->plugin->registerMetrics()) {
      fprintf(stderr, "%s\n", err->Error().c_str());
      abort();
    }
    made->plugin->client =
        swarm::client::newClient(made->dir.Path("docker.sock"), std::chrono::seconds(60));
    return made;
  }();
  return *s;
}

void exportKey(benchmark::State& state, const char* key) {
  Swarm& s = swarmOf();
  sdk::container::ExportCtx ctx(30000);
  size_t bytes = 0;
  for (auto _ : state) {
    auto [value, err] = s.plugin->Export(key, {}, ctx);
    if (err) {
      state.SkipWithError(err->Error().c_str());
      break;
    }
    bytes = std::get<std::string>(value).size();
  }
  state.counters["value_bytes"] = static_cast<double>(bytes);
  state.counters["services"] = services;
}

void BM_NetworksUsage(benchmark::State& state) { exportKey(state, "swarm.networks.usage"); }
BENCHMARK(BM_NetworksUsage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServicesStats(benchmark::State& state) { exportKey(state, "swarm.services.stats"); }
BENCHMARK(BM_ServicesStats)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--services") == 0) services = std::atoi(argv[i + 1]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
