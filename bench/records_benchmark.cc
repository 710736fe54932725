// Decoding of Engine answers: the recorded ones, and swarms of 100 to 10,000
// services made from them (the same members and nesting, with IDs, names and
// labels varied, and tasks that belong to the generated services).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "src/client/records.h"

namespace {

std::string fixture(const char* name) {
  return bench::ReadFile(std::string(ORV_SOURCE_DIR) + "/src/client/testdata/real-engine/" + name);
}

// The elements of a recorded JSON array, byte for byte as recorded.
std::vector<std::string> elements(const std::string& body) {
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(body);
  std::vector<std::string> out;
  simdjson::ondemand::document doc;
  simdjson::ondemand::array items;
  if (parser.iterate(padded).get(doc) || doc.get_array().get(items)) abort();
  for (auto item : items) {
    simdjson::ondemand::object obj;
    std::string_view raw;
    if (item.get_object().get(obj) || obj.raw_json().get(raw)) abort();
    out.emplace_back(raw);
  }
  return out;
}

// The quoted text that follows marker (marker ends with the opening quote).
std::string quotedAfter(std::string_view s, std::string_view marker) {
  const size_t at = s.find(marker);
  if (at == std::string_view::npos) abort();
  const size_t start = at + marker.size();
  return std::string(s.substr(start, s.find('"', start) - start));
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Replaces the object that follows marker (which ends with its colon).
void replaceObject(std::string& s, std::string_view marker, std::string_view with) {
  const size_t at = s.find(marker);
  if (at == std::string::npos) abort();
  const size_t start = at + marker.size();
  size_t end = start;
  int depth = 0;
  bool inString = false;
  do {
    const char c = s[end++];
    if (inString) {
      if (c == '\\') ++end;
      if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    }
  } while (depth > 0);
  s.replace(start, end - start, with);
}

// An identifier of the Engine's shape: 25 lower-case letters and digits.
std::string engineId(char kind, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string id(25, '0');
  id[0] = kind;
  uint64_t x = n * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(kind);
  for (size_t i = 1; i < id.size(); ++i) {
    id[i] = kDigits[x % 36];
    x = x / 36 ^ (x * 31 + i);
  }
  return id;
}

struct Swarm {
  std::string services;
  std::string tasks;
};

// A swarm of n services and n tasks (one for each service), of the recorded
// shapes in turn.
Swarm makeSwarm(size_t n) {
  const std::vector<std::string> services = elements(fixture("services.json"));
  const std::vector<std::string> tasks = elements(fixture("tasks.json"));
  Swarm swarm;
  std::vector<std::string> ids;
  swarm.services = "[";
  for (size_t i = 0; i < n; ++i) {
    std::string s = services[i % services.size()];
    const std::string id = engineId('s', i);
    replaceAll(s, quotedAfter(s, "{\"ID\":\""), id);
    const std::string name = quotedAfter(s, "\"Spec\":{\"Name\":\"");
    const std::string stack = "stack" + std::to_string(i % 97);
    replaceAll(s, "\"Name\":\"" + name + "\"",
               "\"Name\":\"" + stack + "_svc" + std::to_string(i) + "\"");
    replaceObject(s, "\"Labels\":",
                  "{\"com.docker.stack.image\":\"registry.local/team" + std::to_string(i % 13) +
                      "/app:" + std::to_string(i % 7) + "\",\"com.docker.stack.namespace\":\"" +
                      stack + "\",\"owner\":\"team" + std::to_string(i % 13) + "\"}");
    if (i > 0) swarm.services += ',';
    swarm.services += s;
    ids.push_back(id);
  }
  swarm.services += "]\n";

  swarm.tasks = "[";
  for (size_t i = 0; i < n; ++i) {
    std::string t = tasks[i % tasks.size()];
    replaceAll(t, quotedAfter(t, "{\"ID\":\""), engineId('t', i));
    replaceAll(t, quotedAfter(t, "\"ServiceID\":\""), ids[i]);
    if (t.find("\"ContainerID\":\"") != std::string::npos) {
      const std::string container = engineId('c', i) + engineId('d', i) + "0123456789abcd";
      replaceAll(t, quotedAfter(t, "\"ContainerID\":\""), container);
    }
    if (i > 0) swarm.tasks += ',';
    swarm.tasks += t;
  }
  swarm.tasks += "]\n";
  return swarm;
}

const Swarm& swarmOf(size_t n) {
  static std::vector<std::pair<size_t, Swarm>> made;
  for (const auto& [size, swarm] : made) {
    if (size == n) return swarm;
  }
  return made.emplace_back(n, makeSwarm(n)).second;
}

// What the handlers call with the answer's std::string.
sdk::errs::Result<std::vector<swarm::client::Service>> decodeServices(const std::string& body) {
  return swarm::client::DecodeServices(body);
}
sdk::errs::Result<std::vector<swarm::client::Task>> decodeTasks(const std::string& body) {
  return swarm::client::DecodeTasks(body);
}

// Decodes body over and over; the first decode is checked against what the
// generator made, so that a decoder that drops records cannot look fast.
// padded: the body has the spare capacity that lets it be parsed where it
// stands (kBodyPadding); else it has none and is copied first.
template <typename Record, typename Decode>
void decodeLoop(benchmark::State& state, const std::string& answer, size_t want, Decode decode,
                bool padded = true) {
  std::string body = answer;
  body.shrink_to_fit();
  if (padded) body.reserve(body.size() + swarm::client::kBodyPadding);
  std::optional<sdk::errs::Result<std::vector<Record>>> records;
  records.emplace(decode(body));
  if (!records->ok()) {
    state.SkipWithError(records->error()->Error().c_str());
    return;
  }
  std::set<std::string> ids;
  for (const Record& r : **records) ids.insert(r.ID);
  if (want != 0 && ((*records)->size() != want || ids.size() != want)) {
    state.SkipWithError("decoded records differ from the generated ones");
    return;
  }
  for (auto _ : state) {
    // Freeing the last answer's records is not part of decoding this one.
    state.PauseTiming();
    records.reset();
    state.ResumeTiming();
    records.emplace(decode(body));
    if (!records->ok()) {
      state.SkipWithError(records->error()->Error().c_str());
      break;
    }
    benchmark::DoNotOptimize((*records)->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["bytes"] = static_cast<double>(body.size());
}

void BM_DecodeServices(benchmark::State& state) {
  decodeLoop<swarm::client::Service>(state, fixture("services.json"), 11, decodeServices);
}
BENCHMARK(BM_DecodeServices);

void BM_DecodeTasks(benchmark::State& state) {
  decodeLoop<swarm::client::Task>(state, fixture("tasks.json"), 21, decodeTasks);
}
BENCHMARK(BM_DecodeTasks);

// The argument is the number of services, and of tasks.
void BM_DecodeGeneratedServices(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  decodeLoop<swarm::client::Service>(state, swarmOf(n).services, n, decodeServices);
}
BENCHMARK(BM_DecodeGeneratedServices)->Arg(100)->Arg(1000)->Arg(10000);

void BM_DecodeGeneratedTasks(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  decodeLoop<swarm::client::Task>(state, swarmOf(n).tasks, n, decodeTasks);
}
BENCHMARK(BM_DecodeGeneratedTasks)->Arg(100)->Arg(1000)->Arg(10000);

// The same lists from bodies without spare capacity, which are copied into a
// padded buffer before they are parsed.
void BM_DecodeGeneratedServicesCopied(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  decodeLoop<swarm::client::Service>(state, swarmOf(n).services, n, decodeServices, false);
}
BENCHMARK(BM_DecodeGeneratedServicesCopied)->Arg(10000);

void BM_DecodeGeneratedTasksCopied(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  decodeLoop<swarm::client::Task>(state, swarmOf(n).tasks, n, decodeTasks, false);
}
BENCHMARK(BM_DecodeGeneratedTasksCopied)->Arg(10000);

// The lookup of one service by its key (stack_name), as a per-service key
// makes it: the last service of N, so that the whole list is walked.
void BM_FindGeneratedService(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string body = swarmOf(n).services;
  body.shrink_to_fit();
  body.reserve(body.size() + swarm::client::kBodyPadding);
  const std::string key = "stack" + std::to_string((n - 1) % 97) + "_stack" +
                          std::to_string((n - 1) % 97) + "_svc" + std::to_string(n - 1);
  const auto match = [&key](const swarm::client::ServiceNames& s) {
    if (!s.Stack) return false;
    return key.size() == s.Stack->size() + 1 + s.Name.size() && key.starts_with(*s.Stack) &&
           key.ends_with(s.Name);
  };
  {
    const auto found = swarm::client::FindService(body, match);
    if (!found.ok() || !found->has_value() ||
        (*found)->ID != swarm::client::DecodeServices(body)->back().ID) {
      state.SkipWithError("the lookup did not find the last service");
      return;
    }
  }
  for (auto _ : state) {
    auto found = swarm::client::FindService(body, match);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FindGeneratedService)->Arg(100)->Arg(1000)->Arg(10000);

namespace od = simdjson::ondemand;

// The yardstick of the decoders: simdjson on-demand reading every member a
// Service has (names compared exactly, texts as views into simdjson's own
// buffer, counts as numbers), building nothing.
size_t walkObject(od::object obj, size_t (*member)(std::string_view, od::value)) {
  size_t sum = 0;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) abort();
    sum += member(key, field.value());
  }
  return sum;
}

size_t walkText(od::value v) {
  std::string_view s;
  if (v.is_null()) return 0;
  if (v.get_string().get(s)) abort();
  return s.size();
}

size_t walkCount(od::value v) {
  uint64_t n = 0;
  if (v.is_null()) return 0;
  if (v.get_uint64().get(n)) abort();
  return static_cast<size_t>(n);
}

size_t walkRecord(od::value v, size_t (*member)(std::string_view, od::value)) {
  od::object obj;
  if (v.is_null()) return 0;
  if (v.get_object().get(obj)) abort();
  return walkObject(obj, member);
}

size_t walkTexts(std::string_view, od::value v) { return walkText(v); }
size_t walkCounts(std::string_view, od::value v) { return walkCount(v); }

size_t walkMode(std::string_view key, od::value v) {
  if (key == "Replicated" || key == "ReplicatedJob") return walkRecord(v, walkCounts);
  if (key == "Global" || key == "GlobalJob") return walkRecord(v, walkCounts);
  return 0;
}

size_t walkContainer(std::string_view key, od::value v) {
  return key == "Image" ? walkText(v) : 0;
}

size_t walkTemplate(std::string_view key, od::value v) {
  return key == "ContainerSpec" ? walkRecord(v, walkContainer) : 0;
}

size_t walkSpec(std::string_view key, od::value v) {
  if (key == "Name") return walkText(v);
  if (key == "Mode") return walkRecord(v, walkMode);
  if (key == "Labels") return walkRecord(v, walkTexts);
  if (key == "TaskTemplate") return walkRecord(v, walkTemplate);
  return 0;
}

size_t walkUpdate(std::string_view key, od::value v) {
  if (key == "State" || key == "StartedAt" || key == "CompletedAt" || key == "Message") {
    return walkText(v);
  }
  return 0;
}

size_t walkService(std::string_view key, od::value v) {
  if (key == "ID") return walkText(v);
  if (key == "Spec") return walkRecord(v, walkSpec);
  if (key == "UpdateStatus") return walkRecord(v, walkUpdate);
  if (key == "ServiceStatus") return walkRecord(v, walkCounts);
  return 0;
}

// One walk of every element of the generated list over the members the
// walker reads.
template <typename Walker>
void walkList(benchmark::State& state, const std::string& list, Walker walker) {
  const simdjson::padded_string body(list);
  od::parser parser;
  for (auto _ : state) {
    od::document doc;
    od::array items;
    if (parser.iterate(body).get(doc) || doc.get_array().get(items)) abort();
    size_t sum = 0;
    for (auto item : items) {
      od::object obj;
      if (item.get_object().get(obj)) abort();
      sum += walkObject(obj, walker);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_OnDemandWalkServices(benchmark::State& state) {
  walkList(state, swarmOf(static_cast<size_t>(state.range(0))).services, walkService);
}
BENCHMARK(BM_OnDemandWalkServices)->Arg(100)->Arg(1000)->Arg(10000);

size_t walkReservations(std::string_view key, od::value v) {
  if (key == "NanoCPUs" || key == "MemoryBytes") {
    int64_t n = 0;
    if (v.is_null()) return 0;
    if (v.get_int64().get(n)) abort();
    return static_cast<size_t>(n);
  }
  return 0;
}

size_t walkRequirements(std::string_view key, od::value v) {
  return key == "Reservations" ? walkRecord(v, walkReservations) : 0;
}

size_t walkTaskSpec(std::string_view key, od::value v) {
  return key == "Resources" ? walkRecord(v, walkRequirements) : 0;
}

size_t walkContainerStatus(std::string_view key, od::value v) {
  if (key == "ContainerID") return walkText(v);
  if (key == "ExitCode") {
    int64_t n = 0;
    if (v.is_null()) return 0;
    if (v.get_int64().get(n)) abort();
    return static_cast<size_t>(n);
  }
  return 0;
}

size_t walkTaskStatus(std::string_view key, od::value v) {
  if (key == "State" || key == "Timestamp" || key == "Err") return walkText(v);
  if (key == "ContainerStatus") return walkRecord(v, walkContainerStatus);
  return 0;
}

size_t walkTask(std::string_view key, od::value v) {
  if (key == "ID" || key == "ServiceID" || key == "NodeID" || key == "CreatedAt" ||
      key == "DesiredState") {
    return walkText(v);
  }
  if (key == "Spec") return walkRecord(v, walkTaskSpec);
  if (key == "Status") return walkRecord(v, walkTaskStatus);
  return 0;
}

// The same for every member a Task has, over the generated tasks. Both walks
// read what the whole decodes read; the services walk is also what a service
// lookup reads (the rest of a service is checked there as it is decoded).
void BM_OnDemandWalkTasks(benchmark::State& state) {
  walkList(state, swarmOf(static_cast<size_t>(state.range(0))).tasks, walkTask);
}
BENCHMARK(BM_OnDemandWalkTasks)->Arg(10000);

// For comparison on the same machine and bytes: simdjson's own parse
// (its structural index, as the decoders start with) of the generated lists,
// with no record built. Argument 0: services, 1: tasks.
void BM_SimdjsonIterate(benchmark::State& state) {
  const Swarm& swarm = swarmOf(10000);
  const simdjson::padded_string body(state.range(0) == 0 ? swarm.services : swarm.tasks);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    simdjson::ondemand::document doc;
    if (auto code = parser.iterate(body).get(doc)) {
      state.SkipWithError(simdjson::error_message(code));
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SimdjsonIterate)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
