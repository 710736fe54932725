// The kit's JSON string escaper on the texts it is given: service names and
// label values one at a time, as the discovery and the request filters write
// them, and whole values escaped into the Export Response as one JSON string
// (every quote of them becomes \"): the discovery text and the
// swarm.services.stats value of a 10,000-service swarm.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sdk/text/json.h"
#include "src/plugin/lld.h"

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

// What the stats value holds for one service, its text members first; the
// numbers vary with i so that no two objects are alike.
struct StatsService {
  std::string id, name, stack, key, mode, updateState, lastError, image, updateMessage;
  int i;
};

StatsService statsService(int i) {
  StatsService s;
  s.i = i;
  s.id = "9oz8je2dqoakp2t2785j" + std::to_string(100000 + i);
  s.stack = i % 10 == 0 ? "standalone" : "shop" + std::to_string(i % 97);
  s.name = (i % 3 == 0 ? "web" : i % 3 == 1 ? "worker-queue" : "db") + std::to_string(i);
  s.key = s.stack == "standalone" ? s.name : s.stack + "_" + s.name;
  s.mode = i % 7 == 0 ? "global" : "replicated";
  s.image = "registry.example.com/shop/web:1." + std::to_string(i % 40) +
            "@sha256:4b0bd3b5b4ff1e0c8c3d6a9e1f2a7c5d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b";
  if (i % 50 == 0) {
    s.updateState = "rollback_completed";
    s.updateMessage = "rollback completed";
    s.lastError = "task: non-zero exit (137): <oom> & restarted";
  }
  return s;
}

// The member of a stats object, in the order the plugin writes them.
template <typename Strings, typename Raw>
void statsMembers(const StatsService& s, Strings str, Raw raw) {
  const std::string n = std::to_string(s.i % 5);
  str("id", s.id);
  str("name", s.name);
  str("stack", s.stack);
  str("key", s.key);
  str("mode", s.mode);
  raw("replicas_desired", n);
  raw("replicas_running", n);
  raw("restarts", std::to_string(s.i % 3));
  raw("tasks", n);
  raw("last_restart", std::to_string(1797586028 + s.i));
  str("update_state", s.updateState);
  str("last_error", s.lastError);
  raw("last_error_at", "0");
  str("image", s.image);
  raw("desired_tasks", n);
  raw("running_tasks", n);
  raw("completed_tasks", "0");
  raw("task_states",
      R"({"new":0,"allocated":0,"pending":0,"assigned":0,"accepted":0,"preparing":0,)"
      R"("ready":0,"starting":0,"running":)" + n +
          R"(,"complete":0,"shutdown":0,"failed":0,"rejected":0,"remove":0,"orphaned":0})");
  raw("pending_since", "0");
  raw("update_started", "0");
  raw("update_completed", "0");
  str("update_message", s.updateMessage);
}

// The stats value as the plugin builds it: a JSON text, strings escaped.
std::string statsText(int services) {
  std::string out = "[";
  for (int i = 0; i < services; ++i) {
    if (i) out += ',';
    out += '{';
    bool first = true;
    auto key = [&](const char* k) {
      if (!first) out += ',';
      first = false;
      sdk::text::AppendJsonString(out, k);
      out += ':';
    };
    statsMembers(
        statsService(i),
        [&](const char* k, const std::string& v) {
          key(k);
          sdk::text::AppendJsonString(out, v);
        },
        [&](const char* k, const std::string& v) {
          key(k);
          out += v;
        });
    out += '}';
  }
  out += ']';
  return out;
}

// Service names and label values of a realistic swarm, escaped one by one
// into one growing text as the discovery writes its members.
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) out.push_back(statsService(i).key);
  return out;
}

std::vector<std::string> labels() {
  return {
      "com.docker.stack.namespace",
      "shop",
      "com.docker.stack.image",
      "registry.example.com/shop/web:1.25",
      "traefik.http.routers.web.rule",
      "Host(`shop.example.com`) && PathPrefix(`/api`)",
      "org.opencontainers.image.description",
      "Boutique en ligne \xe2\x80\x94 fa\xc3\xa7" "ade <web> & API",
      "maintainer",
      "\xd0\x9a\xd0\xbe\xd0\xbc\xd0\xb0\xd0\xbd\xd0\xb4\xd0\xb0 \xd0\xbc\xd0\xb0\xd0\xb3\xd0\xb0\xd0\xb7\xd0\xb8\xd0\xbd\xd0\xb0",
      "deploy.notes",
      "first line\nsecond line\t\"quoted\"",
  };
}

void escapeEach(benchmark::State& state, const std::vector<std::string>& texts) {
  size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto& t : texts) {
      sdk::text::AppendJsonString(out, t);
      out += ',';
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

void BM_EscapeServiceNames(benchmark::State& state) { escapeEach(state, names()); }
BENCHMARK(BM_EscapeServiceNames);

void BM_EscapeLabels(benchmark::State& state) { escapeEach(state, labels()); }
BENCHMARK(BM_EscapeLabels);

// A whole value escaped as one JSON string, as the Export Response carries it.
void escapeWhole(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::string out;
    sdk::text::AppendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_AppendJsonString(benchmark::State& state) {
  escapeWhole(state, discoveryText(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_AppendJsonString)->Arg(100)->Arg(10000);

void BM_EscapeStatsValue(benchmark::State& state) {
  escapeWhole(state, statsText(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_EscapeStatsValue)->Arg(10000);

// The stats value of 10,000 services from its records to the string the
// frame carries: built as a JSON text and then escaped whole, against built
// straight in its escaped form with the nested escaper, in one pass.
void BM_StatsBuiltThenEscaped(benchmark::State& state) {
  std::vector<StatsService> services;
  for (int i = 0; i < 10000; ++i) services.push_back(statsService(i));
  for (auto _ : state) {
    std::string text = "[";
    for (const auto& s : services) {
      if (text.size() > 1) text += ',';
      text += '{';
      bool first = true;
      auto key = [&](const char* k) {
        if (!first) text += ',';
        first = false;
        sdk::text::AppendJsonString(text, k);
        text += ':';
      };
      statsMembers(
          s,
          [&](const char* k, const std::string& v) {
            key(k);
            sdk::text::AppendJsonString(text, v);
          },
          [&](const char* k, const std::string& v) {
            key(k);
            text += v;
          });
      text += '}';
    }
    text += ']';
    std::string value;
    sdk::text::AppendJsonString(value, text);
    benchmark::DoNotOptimize(value.data());
  }
}
BENCHMARK(BM_StatsBuiltThenEscaped);

void BM_StatsBuiltNested(benchmark::State& state) {
  std::vector<StatsService> services;
  for (int i = 0; i < 10000; ++i) services.push_back(statsService(i));
  for (auto _ : state) {
    std::string value = "\"[";
    for (const auto& s : services) {
      if (value.size() > 2) value += ',';
      value += '{';
      bool first = true;
      auto key = [&](const char* k) {
        if (!first) value += ',';
        first = false;
        sdk::text::AppendNestedJsonString(value, k);
        value += ':';
      };
      statsMembers(
          s,
          [&](const char* k, const std::string& v) {
            key(k);
            sdk::text::AppendNestedJsonString(value, v);
          },
          [&](const char* k, const std::string& v) {
            key(k);
            // Raw JSON has quotes of its own only in task_states' keys.
            for (char c : v) {
              if (c == '"') value += '\\';
              value += c;
            }
          });
      value += '}';
    }
    value += "]\"";
    benchmark::DoNotOptimize(value.data());
  }
}
BENCHMARK(BM_StatsBuiltNested);

// The plugin's own encoder on the same services: the text and, in the same
// walk, the string the frame carries, which the Export Response takes as is.
void BM_StatsEncoderBothForms(benchmark::State& state) {
  // The records' texts are views: the services they come from stay.
  std::vector<StatsService> services;
  for (int i = 0; i < 10000; ++i) services.push_back(statsService(i));
  std::vector<swarm::plugin::ServiceStats> records;
  for (int i = 0; i < 10000; ++i) {
    const StatsService& s = services[static_cast<size_t>(i)];
    swarm::plugin::ServiceStats& r = records.emplace_back();
    r.id = s.id;
    r.name = s.name;
    r.stack = s.stack;
    r.key = s.key;
    r.mode = s.mode;
    r.replicasDesired = static_cast<uint64_t>(i % 5);
    r.replicasRunning = r.tasks = i % 5;
    r.restarts = i % 3;
    r.lastRestart = 1797586028 + i;
    r.updateState = s.updateState;
    r.lastError = s.lastError;
    r.image = s.image;
    r.desiredTasks = r.runningTasks = static_cast<uint64_t>(i % 5);
    r.completedTasks = 0;
    r.taskStates[8] = i % 5;
    r.updateMessage = s.updateMessage;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    sdk::plugin::Value v = swarm::plugin::encodeServicesStats(records);
    std::optional<std::string> json = v.TakeJson();
    bytes = json->size();
    benchmark::DoNotOptimize(json->data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatsEncoderBothForms);

}  // namespace

BENCHMARK_MAIN();
