// swarm_bench: the plugin's cost beside what operators use today, in one table.
//
//   swarm_bench --plugin P --driver D --sample FILE --swarm FILE... [--reps R]
//               [--data FILE] [--only small|scale|large|stats|networks|held|long|start]
//   swarm_bench --plugin P --driver D --sample FILE --engine-socket PATH [--reps R]
//               [--engine-pid PID] [--only real|refresh|networks]
//
// With --engine-socket the figures are taken against the real Engine
// listening at PATH (linked at /var/run/docker.sock, so this too must run in
// a private mount namespace): the one-at-a-time replicas_running, and with
// the Engine's dockerd PID, the refresh and the network usage.
//
// Must run where /var/run/docker.sock may be taken (scripts/bench.sh runs it
// in a private mount namespace): it serves each swarm state there with the fake
// engine inside this process, starts the plugin over the agent protocol and
// times the same work done by the plugin, by a bare client on a kept
// connection, by curl piped into jq and into Python, and by simdjson alone.
// Each figure is the median of R repetitions. --data writes the scaling
// figures (one line per swarm) for the chart.
#include <errno.h>
#include <signal.h>
#include <simdjson.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_link.h"
#include "bench/figures.h"
#include "bench/proxy.h"
#include "bench/raw_http.h"
#include "bench/served.h"
#include "bench/stats.h"
#include "sdk/text/errno_text.h"
#include "src/client/records.h"
#include "tools/fake_engine/fake_engine.h"

namespace bench {
namespace {

constexpr char kDiscovery[] = "swarm.services.discovery";
constexpr char kRunning[] = "swarm.service.replicas_running";
constexpr char kStats[] = "swarm.services.stats";
constexpr char kResources[] = "swarm.nodes.resources";
constexpr char kNetworks[] = "swarm.networks.usage";
// Every per-service figure, one key each: what a refresh without
// swarm.services.stats asks for every service.
constexpr const char* kSingleKeys[] = {
    "swarm.service.replicas_desired", "swarm.service.replicas_running",
    "swarm.service.restarts", "swarm.service.tasks", "swarm.service.last_restart"};
// The members of each object of swarm.services.stats.
constexpr const char* kStatsMembers[] = {
    "id", "name", "stack", "key", "mode", "replicas_desired", "replicas_running",
    "restarts", "tasks", "last_restart", "update_state", "last_error", "last_error_at", "image",
    "desired_tasks", "running_tasks", "completed_tasks", "task_states", "pending_since",
    "update_started", "update_completed", "update_message", "completions_wanted"};

// The transformation of swarm.services.discovery, for the tools operators use.
constexpr char kJq[] =
    R"([.[] | (.Spec.Labels // {})["com.docker.stack.namespace"] as $ns | )"
    R"(($ns // "standalone") as $stack | {"{#SERVICE.ID}": .ID, "{#SERVICE.NAME}": .Spec.Name, )"
    R"("{#STACK.NAME}": $stack, "{#SERVICE.KEY}": )"
    R"((if $stack == "standalone" then .Spec.Name else $stack + "_" + .Spec.Name end)}])";
constexpr char kPython[] =
    "import json,sys\n"
    "out=[]\n"
    "for s in json.load(sys.stdin) or []:\n"
    "  spec=s.get('Spec') or {}; name=spec.get('Name','')\n"
    "  stack=(spec.get('Labels') or {}).get('com.docker.stack.namespace','standalone')\n"
    "  out.append({'{#SERVICE.ID}':s.get('ID',''),'{#SERVICE.NAME}':name,'{#STACK.NAME}':stack,\n"
    "   '{#SERVICE.KEY}':name if stack=='standalone' else stack+'_'+name})\n"
    "sys.stdout.write(json.dumps(out,separators=(',',':')))\n";

// How long memory figures wait after the last answer: longer than the plugin
// keeps an idle export thread.
constexpr useconds_t kSettleUs = 3000000;

struct Options {
  std::string plugin, driver, sample, data, engineSocket;
  pid_t enginePid = 0;  // the real Engine's dockerd, for its CPU
  std::vector<std::string> swarms;
  int reps = 5;
  // One part: small, scale, large, stats, networks, held, long, start;
  // against a real Engine: real, refresh, networks.
  std::string only;
  bool Runs(const char* part) const { return only.empty() || only == part; }
};

// The agent link's own part of an export: the same key with its parameter
// missing is answered at once, with no Engine request, on the same export
// path (the request loop, an export thread, the frames both ways).
const ExportCall kAsksTheEngineNothing{kRunning, {}, "expected 1 parameter for running tasks"};

// Rows of an export that asks the Engine nothing (link: the agent link's own
// cost), and of the plugin's figures less it beside the bare client's.
void addLinkRows(Table& table, const std::string& how, const SessionFigure& link,
                 const SessionFigure& plugin, const SessionFigure& bare) {
  table.Add({"same" + how + ", an export that asks the Engine nothing (the parameter missing): "
             "wall / plugin CPU per export",
             TimeText(link.wallUs) + " / " + TimeText(link.cpuUs),
             "the share of the plugin's figures above",
             Fmt("%.0f %%", 100 * link.wallUs / plugin.wallUs) + " / " +
                 Fmt("%.0f %%", 100 * link.cpuUs / plugin.cpuUs),
             ""});
  table.Add({"same" + how + ", the plugin's figures less that: wall / CPU per export",
             TimeText(plugin.wallUs - link.wallUs) + " / " + TimeText(plugin.cpuUs - link.cpuUs),
             "bare client: " + TimeText(bare.wallUs) + " / " + TimeText(bare.cpuUs),
             RatioText(plugin.wallUs - link.wallUs, bare.wallUs) + " / " +
                 RatioText(plugin.cpuUs - link.cpuUs, bare.cpuUs),
             ""});
}

// The small per-service export on the sample swarm: one at a time, 8 in
// flight, the agent link's own share, and what the engine itself can serve.
void smallExports(const Options& o, Table& table) {
  Served served(o.sample);
  AgentLink link;
  link.Start(o.plugin);
  ExportCall call{kRunning, {"shop_web"}};
  auto targets = served.Capture([&] { link.Export(call); });
  if (targets.size() != 2) Die("replicas_running made " + std::to_string(targets.size()) + " requests");
  int count = CountFor(PerExportUs(link, call));

  auto plugin = MeasureSession(link, call, count, 1, o.reps);
  auto bare = MeasureBare(targets, count, o.reps);
  table.Add({"`replicas_running`, sample swarm, one at a time: wall per export",
             TimeText(plugin.wallUs), "bare client, same 2 GETs, kept connection: " +
             TimeText(bare.wallUs), RatioText(plugin.wallUs, bare.wallUs), ""});
  table.Add({"same: plugin process CPU per export", TimeText(plugin.cpuUs),
             "bare client thread CPU: " + TimeText(bare.cpuUs),
             RatioText(plugin.cpuUs, bare.cpuUs), "≤ 2×"});

  auto eight = MeasureSession(link, call, count * 4, 8, o.reps);
  auto bare8 = MeasureBareParallel(targets, count * 4, 8, o.reps);
  table.Add({"same, 8 in flight: wall per export", TimeText(eight.wallUs),
             "8 bare client threads: " + TimeText(bare8.wallUs),
             RatioText(eight.wallUs, bare8.wallUs), "≤ 3×"});
  table.Add({"same, 8 in flight: plugin CPU per export", TimeText(eight.cpuUs),
             "8 bare client threads' CPU: " + TimeText(bare8.cpuUs),
             RatioText(eight.cpuUs, bare8.cpuUs), ""});

  auto link1 = MeasureSession(link, kAsksTheEngineNothing, count, 1, o.reps);
  auto link8 = MeasureSession(link, kAsksTheEngineNothing, count * 4, 8, o.reps);
  addLinkRows(table, "", link1, plugin, bare);
  addLinkRows(table, ", 8 in flight", link8, eight, bare8);

  double rate1 = EngineRate(targets[1], 1, o.reps);
  double rate8 = EngineRate(targets[1], 8, o.reps);
  double asked = 2e6 / eight.wallUs;
  table.Add({"fake engine's own rate, the tasks GET (raw client, 1 / 8 threads)",
             Fmt("%.0f", rate1) + " / " + Fmt("%.0f req/s", rate8),
             "the plugin at 8 in flight asks " + Fmt("%.0f req/s", asked),
             RatioText(rate8, asked) + " headroom", ""});
  link.Terminate();
}

struct ScalePoint {
  size_t services;
  double bytes;
  double pluginUs, pluginCpuUs, getUs, parseUs, onelinerMs, jqMs, pythonMs;
  double runningUs, runningBareUs;
};

ScalePoint scalePoint(const Options& o, const std::string& file, Table& table) {
  Served served(file);
  ScalePoint p{};
  p.services = served.size();
  std::string n = std::to_string(p.services);
  AgentLink link;
  link.Start(o.plugin);

  ExportCall discovery{kDiscovery, {}};
  auto targets = served.Capture([&] { link.Export(discovery); });
  if (targets.size() != 1) Die("discovery made " + std::to_string(targets.size()) + " requests");
  std::string body = Fetch(targets[0]);
  p.bytes = static_cast<double>(body.size());
  int count = CountFor(PerExportUs(link, discovery));
  auto plugin = MeasureSession(link, discovery, count, 1, o.reps);
  auto bare = MeasureBare(targets, count, o.reps);
  p.pluginUs = plugin.wallUs;
  p.pluginCpuUs = plugin.cpuUs;
  p.getUs = bare.wallUs;
  p.parseUs = OnDemandUs(body, o.reps * 3);
  table.Add({"`services.discovery`, " + n + " services (" + Mb(p.bytes) +
                 "), per export in a session: wall / plugin CPU",
             TimeText(p.pluginUs) + " / " + TimeText(p.pluginCpuUs),
             "bare GET " + TimeText(p.getUs) + " + simdjson on-demand " + TimeText(p.parseUs),
             RatioText(p.pluginUs, p.getUs + p.parseUs), p.services >= 10000 ? "≤ 2.5×" : ""});

  ExportCall running{kRunning, {served.MiddleService()}};
  auto rtargets = served.Capture([&] { link.Export(running); });
  if (rtargets.size() != 2) Die("replicas_running made " + std::to_string(rtargets.size()) + " requests");
  int rcount = CountFor(PerExportUs(link, running));
  auto rplugin = MeasureSession(link, running, rcount, 1, o.reps);
  auto rbare = MeasureBare(rtargets, rcount, o.reps);
  p.runningUs = rplugin.wallUs;
  p.runningBareUs = rbare.wallUs;
  table.Add({"one per-service key (`replicas_running`), " + n + " services",
             TimeText(p.runningUs) + " / CPU " + TimeText(rplugin.cpuUs),
             "bare services + tasks GETs " + TimeText(p.runningBareUs),
             RatioText(p.runningUs, p.runningBareUs), ""});

  std::string curl = std::string("curl -s --unix-socket ") + kSocket + " http://localhost" + targets[0];
  std::string jq = curl + " | jq -c " + ShellQuote(kJq);
  std::string python = curl + " | python3 -c " + ShellQuote(kPython);
  // The comparisons must do the same work: all three give the same text.
  std::string value = ExportValue(link.Export(discovery));
  if (std::count(value.begin(), value.end(), '#') != static_cast<long>(4 * p.services)) {
    Die("the discovery does not list " + n + " services");
  }
  if (OutputOf(jq) != value || OutputOf(python) != value) {
    Die("curl | jq or curl | python3 gives another discovery text than the plugin");
  }
  link.Terminate();

  p.onelinerMs = WholeProcessMs({o.driver, o.plugin, "export", kDiscovery}, o.reps);
  p.jqMs = WholeProcessMs(Shell(jq), o.reps);
  p.pythonMs = WholeProcessMs(Shell(python), o.reps);
  table.Add({"`services.discovery`, " + n + " services, whole process via the one-liner",
             Fmt("%.1f ms", p.onelinerMs),
             "curl \\| jq " + Fmt("%.1f ms", p.jqMs) + "; curl \\| Python json " +
                 Fmt("%.1f ms", p.pythonMs),
             RatioText(p.onelinerMs, p.jqMs) + ", " + RatioText(p.onelinerMs, p.pythonMs), ""});
  return p;
}

// Decoding, peak memory and memory after the answer on the largest swarm.
void largeSwarm(const Options& o, const std::string& file, Table& table) {
  Served served(file);
  std::string services = Fetch("/v1.41/services");
  std::string tasks = Fetch("/v1.41/tasks");
  size_t taskCount = 0;
  {
    auto list = swarm::client::DecodeTasks(tasks);
    if (!list.ok()) Die(list.error()->Error());
    taskCount = list->size();
  }
  int reps = o.reps * 3;
  double decServices = DecodeUs<swarm::client::Service>(services, reps, swarm::client::DecodeServices);
  double decTasks = DecodeUs<swarm::client::Task>(tasks, reps, swarm::client::DecodeTasks);
  double domServices = DomUs(services, reps), domTasks = DomUs(tasks, reps);
  double onDemandServices = OnDemandUs(services, reps);
  auto rate = [](const std::string& b, double micros) { return Fmt("%.0f MB/s", b.size() / micros); };
  table.Add({"decode of the " + std::to_string(served.size()) + "-service answer (" +
                 Mb(services.size()) + ") in the plugin's decoder",
             TimeText(decServices) + " (" + rate(services, decServices) + ")",
             "simdjson DOM " + TimeText(domServices) + ", on-demand " + TimeText(onDemandServices) + " (" +
                 rate(services, onDemandServices) + ")",
             RatioText(decServices, domServices) + ", " + RatioText(decServices, onDemandServices), "≥ 1000 MB/s"});
  table.Add({"decode of the " + std::to_string(taskCount) + "-task answer (" + Mb(tasks.size()) +
                 ")",
             TimeText(decTasks) + " (" + rate(tasks, decTasks) + ")",
             "simdjson DOM " + TimeText(domTasks) + " (" + rate(tasks, domTasks) + ")",
             RatioText(decTasks, domTasks), "≥ 1000 MB/s"});

  double big1 = EngineRate("/v1.41/services", 1, o.reps, 20);
  double big8 = EngineRate("/v1.41/services", 8, o.reps, 10);
  table.Add({"fake engine's own rate, the " + std::to_string(served.size()) +
                 "-service list (raw client, 1 / 8 threads)",
             Fmt("%.0f", big1) + " / " + Fmt("%.0f GETs/s", big8),
             Fmt("%.0f", big1 * services.size() / 1e6) + " / " +
                 Fmt("%.0f MB/s", big8 * services.size() / 1e6),
             "", ""});

  AgentLink link;
  link.Start(o.plugin);
  usleep(100000);
  auto idle = link.ReadMemory();
  // The peak of an export in a running session, not of the first one.
  link.Export({kDiscovery, {}});
  usleep(kSettleUs);
  auto idleAgain = link.ReadMemory();
  link.ResetPeak();
  std::string answer = link.Export({kDiscovery, {}});
  auto after = link.ReadMemory();
  for (int i = 0; i < 5; ++i) link.Export({kDiscovery, {}});
  auto after6 = link.ReadMemory();
  usleep(kSettleUs);
  auto settled = link.ReadMemory();
  double body = static_cast<double>(services.size());
  table.Add({"peak memory answering `services.discovery` of " + std::to_string(served.size()) +
                 " services (VmHWM; above idle), second export of a session",
             Mb(after.peak) + "; " + Mb(after.peak - idleAgain.rss),
             "the Engine's answer " + Mb(body) + ", the Export Response " + Mb(answer.size()),
             RatioText(after.peak - idleAgain.rss, body) + " of the answer", "≤ 2.5×"});
  table.Add({"memory after the answer (RSS above idle: at once after 2 and after 7 exports; 3 s "
             "later)",
             Mb(after.rss - idle.rss) + " / " + Mb(after6.rss - idle.rss) + "; " +
                 Mb(settled.rss - idle.rss),
             "idle RSS " + Mb(idle.rss), "", "returned"});
  link.Terminate();
}

// 500 exports held open by an engine that waits before each answer.
void heldOpen(const Options& o, Table& table) {
  constexpr int kHeld = 500;
  constexpr int kDelayMs = 1500;
  Served served(o.sample);
  AgentLink link;
  link.Start(o.plugin);
  ExportCall call{"swarm.service.replicas_desired", {"shop_web"}};
  link.Export(call);
  usleep(100000);
  auto idle = link.ReadMemory();
  fake_engine::Fault delay;
  delay.path = "/v1.41/services";
  delay.delayMs = kDelayMs;
  delay.times = kHeld;
  served.engine().AddFault(delay);
  auto t0 = Clock::now();
  std::thread sampler;
  std::atomic<int> mostThreads{0};
  std::atomic<bool> done{false};
  sampler = std::thread([&] {
    while (!done) {
      mostThreads = std::max(mostThreads.load(), link.ReadMemory().threads);
      usleep(20000);
    }
  });
  link.ExportMany(call, kHeld, kHeld);
  double allMs = Millis(Clock::now() - t0);
  done = true;
  sampler.join();
  usleep(200000);
  auto after = link.ReadMemory();
  usleep(kSettleUs);
  auto settled = link.ReadMemory();
  table.Add({"500 exports held open by a " + std::to_string(kDelayMs) + " ms Engine delay",
             "all answered in " + Fmt("%.0f ms", allMs) + "; at most " +
                 std::to_string(mostThreads.load()) + " threads; peak " + Mb(after.peak),
             "idle RSS " + Mb(idle.rss) + "; after: " + Mb(after.rss) + " at once, " +
                 Mb(settled.rss) + " 3 s later",
             Mb(settled.rss - idle.rss) + " above idle", "≤ 2 MB above idle"});
  link.Terminate();
}

// A long session: does the process keep what it took?
void longSession(const Options& o, Table& table) {
  Served served(o.sample);
  AgentLink link;
  link.Start(o.plugin);
  ExportCall call{kRunning, {"shop_web"}};
  link.Export(call);
  usleep(100000);
  auto idle = link.ReadMemory();
  constexpr int kExports = 20000;
  auto t0 = Clock::now();
  link.ExportMany(call, kExports, 8);
  double wall = Millis(Clock::now() - t0);
  usleep(kSettleUs);
  auto after = link.ReadMemory();
  table.Add({"long session: 20,000 `replicas_running` exports, 8 in flight",
             "RSS " + Mb(after.rss) + " 3 s after (" + Fmt("%.1f s", wall / 1e3) + ")",
             "RSS " + Mb(idle.rss) + " at the start", Mb(after.rss - idle.rss) + " more", ""});
  link.Terminate();
}

void startUp(const Options& o, Table& table) {
  Served served(o.sample);
  int runs = o.reps * 4;
  double reg = MedianOf(runs, [&] {
    AgentLink link;
    link.Start(o.plugin);
    double t = Millis(link.RegisterTime());
    link.Terminate();
    return t;
  });
  int64_t curlPeak = 0;
  double curl = WholeProcessMs({"curl", "--version"}, runs);
  double truth = WholeProcessMs({"/bin/true"}, runs);
  // A child's peak RSS is counted from this (large) process's when it is
  // spawned straight from here, so a small Python parent reads curl's own.
  {
    int fds[2];
    if (pipe(fds) != 0) Die("pipe failed");
    std::string fd = std::to_string(fds[1]);
    bench::RunCommand({"python3", "-c",
                       "import os,resource,subprocess,sys\n"
                       "subprocess.run(sys.argv[2:],stdout=subprocess.DEVNULL,check=True)\n"
                       "os.write(int(sys.argv[1]),b'%d' % resource.getrusage("
                       "resource.RUSAGE_CHILDREN).ru_maxrss)\n",
                       fd, "curl", "-s", "--unix-socket", kSocket,
                       "http://localhost/v1.41/services"},
                      nullptr, {fds[1]});
    close(fds[1]);
    char buf[32] = {};
    if (read(fds[0], buf, sizeof buf - 1) <= 0) Die("no peak RSS from curl");
    close(fds[0]);
    curlPeak = atoll(buf) * 1024;
  }
  table.Add({"start to Register Response", Fmt("%.2f ms", reg),
             "`curl --version` " + Fmt("%.2f ms", curl) + "; `/bin/true` " + Fmt("%.2f ms", truth),
             RatioText(reg, curl) + ", " + RatioText(reg, truth), "report"});

  AgentLink link;
  link.Start(o.plugin);
  usleep(200000);
  auto idle = link.ReadMemory();
  table.Add({"idle after registration: RSS, of which anonymous (smaps_rollup)",
             Mb(idle.rss) + ", anonymous " + Mb(idle.anon) + ", " + std::to_string(idle.threads) +
                 " threads",
             "curl CLI peak RSS (GET of the sample's services) " + Mb(curlPeak), "", "report"});
  link.Terminate();
}

// The ID of the service named name, as the Engine at kSocket lists it.
std::string engineServiceId(const std::string& servicesTarget, const std::string& name) {
  std::string body = Fetch(servicesTarget);
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  if (parser.parse(body).get(list)) Die("services answer is not a JSON array");
  for (auto s : list) {
    std::string_view n, id;
    if (s.at_pointer("/Spec/Name").get(n) == simdjson::SUCCESS && n == name &&
        s["ID"].get(id) == simdjson::SUCCESS) {
      return std::string(id);
    }
  }
  Die("the Engine lists no service " + name);
}

// The Engine's version as it reports it ("20.10.24+dfsg1").
std::string engineVersion() {
  std::string body = Fetch("/version");
  simdjson::dom::parser parser;
  std::string_view v;
  if (parser.parse(body)["Version"].get(v)) Die("no Version in the Engine's /version answer");
  return std::string(v);
}

// replicas_running of shop_web, one at a time, against the real Engine at
// o.engineSocket, linked at /var/run/docker.sock. The targets are the ones the plugin asks the fake engine
// for on the sample swarm, with the sample's service ID replaced by the real
// one, so the bare client makes the same two GETs the plugin makes.
void realEngine(const Options& o, Table& table) {
  ExportCall call{kRunning, {"shop_web"}};
  std::vector<std::string> targets;
  std::string sampleId;
  {
    Served served(o.sample);
    AgentLink link;
    link.Start(o.plugin);
    targets = served.Capture([&] { link.Export(call); });
    link.Terminate();
    sampleId = served.IdOf("shop_web");
  }
  if (targets.size() != 2) Die("replicas_running made " + std::to_string(targets.size()) + " requests");
  // A symbolic link, not a bind mount: the Engine's socket lies in another
  // mount namespace, whose mounts cannot be bound from here.
  if (symlink(o.engineSocket.c_str(), kSocket) != 0) {
    Die("cannot link " + std::string(kSocket) + " to " + o.engineSocket + ": " +
        sdk::text::ErrnoText(errno));
  }
  std::string realId = engineServiceId(targets[0], "shop_web");
  std::string version = engineVersion();
  size_t at = targets[1].find(sampleId);
  if (at == std::string::npos) Die("the tasks request does not name the service ID: " + targets[1]);
  targets[1].replace(at, sampleId.size(), realId);

  AgentLink link;
  link.Start(o.plugin);
  std::string first = link.Export(call);
  int count = CountFor(PerExportUs(link, call));
  // Plugin and bare client in turn, so that the Engine's own drift over the
  // run (it has background work of its own) falls on both alike.
  std::vector<double> pw, pc, bw, bc, lw, lc;
  for (int r = 0; r < o.reps; ++r) {
    auto p = MeasureSession(link, call, count, 1, 1);
    auto b = MeasureBare(targets, count, 1);
    auto l = MeasureSession(link, kAsksTheEngineNothing, count, 1, 1);
    pw.push_back(p.wallUs);
    pc.push_back(p.cpuUs);
    bw.push_back(b.wallUs);
    bc.push_back(b.cpuUs);
    lw.push_back(l.wallUs);
    lc.push_back(l.cpuUs);
  }
  SessionFigure plugin{Median(pw), Median(pc)}, bare{Median(bw), Median(bc)};
  SessionFigure linkOnly{Median(lw), Median(lc)};
  link.Terminate();
  unlink(kSocket);
  table.Add({"same against the real Engine " + version +
                 " (`replicas_running` of a 2-task service, one at a time): wall per export",
             TimeText(plugin.wallUs), "bare client, same 2 GETs, kept connection: " +
             TimeText(bare.wallUs), RatioText(plugin.wallUs, bare.wallUs), "≤ 1.1×"});
  table.Add({"same, real Engine: plugin process CPU per export", TimeText(plugin.cpuUs),
             "bare client thread CPU: " + TimeText(bare.cpuUs),
             RatioText(plugin.cpuUs, bare.cpuUs), ""});
  addLinkRows(table, ", real Engine", linkOnly, plugin, bare);
  fprintf(stderr, "swarm_bench: the plugin's first answer from the real Engine: %s\n", first.c_str());
}

// The number of objects in the value of a swarm.services.stats answer, after
// checking that the first one has every member of the contract.
size_t statsObjects(const std::string& response) {
  const std::string value = ExportValue(response);
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  if (parser.parse(value).get(list)) Die("services.stats: not a JSON array: " + value.substr(0, 200));
  if (list.size() > 0) {
    for (const char* member : kStatsMembers) {
      simdjson::dom::element e;
      if (list.at(0)[member].get(e)) {
        Die(std::string("services.stats: no ") + member + " in " + value.substr(0, 300));
      }
    }
  }
  return list.size();
}

// swarm.services.stats on the largest swarm: the plugin's refresh of every
// per-service figure beside the two bare GETs it needs and an on-demand parse
// of both answers, and the plugin's peak memory beside the two answers.
void servicesStats(const Options& o, const std::string& file, Table& table) {
  Served served(file);
  AgentLink link;
  link.Start(o.plugin);
  usleep(100000);
  auto idle = link.ReadMemory();
  ExportCall stats{kStats, {}};
  std::string first;
  auto targets = served.Capture([&] { first = link.Export(stats); });
  const std::vector<std::string> want = {"/v1.41/services?status=true", "/v1.41/tasks"};
  if (targets != want) {
    std::string made;
    for (const auto& t : targets) made += " " + t;
    Die("services.stats made " + std::to_string(targets.size()) + " requests:" + made);
  }
  if (statsObjects(first) != served.size()) Die("services.stats does not list every service");
  const std::string services = Fetch(targets[0]), tasks = Fetch(targets[1]);
  size_t taskCount = 0;
  {
    simdjson::dom::parser parser;
    simdjson::dom::array list;
    if (parser.parse(tasks).get(list)) Die("the tasks answer is not a JSON array");
    taskCount = list.size();
  }
  const std::string n = std::to_string(served.size());
  table.Add({"`services.stats`, " + n + " services, " + std::to_string(taskCount) +
                 " tasks: Engine requests per refresh",
             std::to_string(targets.size()) + " (`GET " + targets[0] + "`, `GET " + targets[1] + "`)",
             "one per-service key alone makes 2 (`replicas_running`)", "", "2"});

  int count = CountFor(PerExportUs(link, stats), 3);
  auto plugin = MeasureSession(link, stats, count, 1, o.reps);
  auto bare = MeasureBare(targets, count, o.reps);
  // The yardstick is the faster of the two bare clients, so that no cost of
  // the benchmark's own client counts for the plugin.
  auto bareC = MeasureBareC(targets, count * o.reps);
  const double getUs = std::min(bare.wallUs, bareC.wallUs);
  const double parse = OnDemandStatsUs(services, tasks, o.reps * 3);
  table.Add({"same: per refresh in a session, wall / plugin CPU",
             TimeText(plugin.wallUs) + " / " + TimeText(plugin.cpuUs),
             "bare GETs of both " + TimeText(getUs) + " (C++ client " + TimeText(bare.wallUs) +
                 ", C client " + TimeText(bareC.wallUs) + ") + simdjson on-demand of both " +
                 TimeText(parse),
             RatioText(plugin.wallUs, getUs + parse), "≤ 2×"});

  // The peak of a refresh in a running session, not of the first one.
  usleep(kSettleUs);
  auto idleAgain = link.ReadMemory();
  link.ResetPeak();
  std::string answer = link.Export(stats);
  auto after = link.ReadMemory();
  const double answers = static_cast<double>(services.size() + tasks.size());
  table.Add({"same: peak memory of a refresh (VmHWM; above idle), second of a session",
             Mb(after.peak) + "; " + Mb(after.peak - idleAgain.rss),
             "the two answers " + Mb(services.size()) + " + " + Mb(tasks.size()) +
                 ", the Export Response " + Mb(answer.size()) + "; idle RSS " + Mb(idle.rss),
             RatioText(after.peak - idleAgain.rss, answers) + " of the answers", "≤ 2.5×"});
  link.Terminate();
}

// User and system time of a process so far, from /proc/PID/stat, in ms.
double processCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) Die("cannot read /proc/" + std::to_string(pid) + "/stat");
  // After the command's ")": state is field 3, utime 14 and stime 15.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What one pass of f cost: wall, the plugin's CPU and the Engine's CPU (its
// idle rate over the same wall taken off) and the requests it made.
struct Pass {
  double wallMs = 0, pluginCpuMs = 0, engineCpuMs = 0;
  int64_t requests = 0;
};

class EngineMeter {
 public:
  EngineMeter(pid_t pid, const CountingProxy& proxy) : pid_(pid), proxy_(proxy) {
    // dockerd works in the background too (the swarm's own bookkeeping).
    const double c0 = processCpuMs(pid_);
    const auto t0 = Clock::now();
    usleep(2000000);
    idlePerMs_ = (processCpuMs(pid_) - c0) / Millis(Clock::now() - t0);
  }
  double idlePerSecondMs() const { return idlePerMs_ * 1000; }

  Pass Measure(AgentLink* link, const std::function<void()>& f) const {
    const int64_t r0 = proxy_.Requests();
    const double c0 = processCpuMs(pid_);
    const auto p0 = link ? link->Cpu() : nanoseconds(0);
    const auto t0 = Clock::now();
    f();
    Pass p;
    p.wallMs = Millis(Clock::now() - t0);
    p.engineCpuMs = std::max(0.0, processCpuMs(pid_) - c0 - idlePerMs_ * p.wallMs);
    p.pluginCpuMs = link ? Millis(link->Cpu() - p0) : 0;
    p.requests = proxy_.Requests() - r0;
    return p;
  }

  // The median pass of reps, each of count calls of f, per call.
  Pass Median(int reps, int count, AgentLink* link, const std::function<void()>& f) const {
    std::vector<double> wall, plugin, engine, requests;
    for (int r = 0; r < reps; ++r) {
      Pass p = Measure(link, [&] {
        for (int i = 0; i < count; ++i) f();
      });
      wall.push_back(p.wallMs / count);
      plugin.push_back(p.pluginCpuMs / count);
      engine.push_back(p.engineCpuMs / count);
      requests.push_back(static_cast<double>(p.requests) / count);
    }
    return {bench::Median(wall), bench::Median(plugin), bench::Median(engine),
            static_cast<int64_t>(bench::Median(requests))};
  }

 private:
  pid_t pid_;
  const CountingProxy& proxy_;
  double idlePerMs_ = 0;
};

// Each figure the median of its own over the passes.
Pass medianPass(const std::vector<Pass>& passes) {
  std::vector<double> wall, plugin, engine, requests;
  for (const auto& p : passes) {
    wall.push_back(p.wallMs);
    plugin.push_back(p.pluginCpuMs);
    engine.push_back(p.engineCpuMs);
    requests.push_back(static_cast<double>(p.requests));
  }
  return {Median(wall), Median(plugin), Median(engine), static_cast<int64_t>(Median(requests))};
}

std::string msText(double v) {
  if (v >= 10000) return Fmt("%.1f s", v / 1e3);
  return v >= 100 ? Fmt("%.0f ms", v) : Fmt("%.1f ms", v);
}

// The targets the plugin asks for call on the sample swarm, served by the
// fake engine at kSocket for as long as it takes.
std::vector<std::string> sampleTargets(const Options& o, const ExportCall& call) {
  Served served(o.sample);
  AgentLink link;
  link.Start(o.plugin);
  auto targets = served.Capture([&] { link.Export(call); });
  link.Terminate();
  return targets;
}

// An answer's size: the small ones in kB, so that they do not show as 0.0 MB.
std::string sizeText(size_t bytes) {
  return bytes < 100000 ? Fmt("%.1f kB", static_cast<double>(bytes) / 1e3) : Mb(static_cast<double>(bytes));
}

// The number of elements of a JSON array answer.
size_t arrayLength(const std::string& body, const char* what) {
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  if (parser.parse(body).get(list)) Die(std::string(what) + " answer is not a JSON array");
  return list.size();
}

// The three answers of swarm.networks.usage and what they hold.
struct NetworkAnswers {
  std::string networks, services, tasks;
  size_t networkCount = 0, swarmNetworks = 0, serviceCount = 0, taskCount = 0;
};

NetworkAnswers fetchNetworkAnswers(const std::vector<std::string>& targets) {
  NetworkAnswers a;
  a.networks = Fetch(targets[0]);
  a.services = Fetch(targets[1]);
  a.tasks = Fetch(targets[2]);
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  if (parser.parse(a.networks).get(list)) Die("the networks answer is not a JSON array");
  a.networkCount = list.size();
  for (auto n : list) {
    std::string_view scope;
    if (n["Scope"].get(scope) == simdjson::SUCCESS && scope == "swarm") ++a.swarmNetworks;
  }
  a.serviceCount = arrayLength(a.services, "services");
  a.taskCount = arrayLength(a.tasks, "tasks");
  return a;
}

// The requests of swarm.networks.usage as the plugin made them; ends the run
// unless they are the three unfiltered lists.
void checkNetworkTargets(const std::vector<std::string>& targets) {
  const std::vector<std::string> want = {"/v1.41/networks", "/v1.41/services", "/v1.41/tasks"};
  if (targets != want) {
    std::string made;
    for (const auto& t : targets) made += " " + t;
    Die("networks.usage made " + std::to_string(targets.size()) + " requests:" + made);
  }
}

// The number of objects in a swarm.networks.usage value: one per swarm
// network of the Engine's list, or the answer is not the plugin's whole work.
size_t usageObjects(const std::string& response) {
  const std::string value = ExportValue(response);
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  if (parser.parse(value).get(list)) Die("networks.usage: not a JSON array: " + value.substr(0, 200));
  return list.size();
}

// The requests counted, then each target with the size of its answer.
std::string networkRequestsText(int64_t requests, const std::vector<std::string>& targets,
                                const NetworkAnswers& a) {
  return std::to_string(requests) + " (`GET " + targets[0] + "` " + sizeText(a.networks.size()) + ", `GET " + targets[1] +
         "` " + sizeText(a.services.size()) + ", `GET " + targets[2] + "` " +
         sizeText(a.tasks.size()) + ")";
}

// swarm.networks.usage on the largest swarm: one export beside the faster of
// the two bare clients making its three GETs, plus an on-demand parse of what
// it reads of the three answers.
void networksUsage(const Options& o, const std::string& file, Table& table) {
  Served served(file);
  AgentLink link;
  link.Start(o.plugin);
  ExportCall usage{kNetworks, {}};
  std::string first;
  auto targets = served.Capture([&] { first = link.Export(usage); });
  checkNetworkTargets(targets);
  const NetworkAnswers a = fetchNetworkAnswers(targets);
  if (a.swarmNetworks == 0) Die("the swarm has no swarm network: " + file);
  if (usageObjects(first) != a.swarmNetworks) Die("networks.usage does not list every swarm network");
  table.Add({"`networks.usage`, " + std::to_string(a.serviceCount) + " services, " +
                 std::to_string(a.taskCount) + " tasks, " + std::to_string(a.swarmNetworks) +
                 " swarm networks of " + std::to_string(a.networkCount) +
                 ": Engine requests per export, answer sizes",
             networkRequestsText(static_cast<int64_t>(targets.size()), targets, a), "", "", "3"});

  int count = CountFor(PerExportUs(link, usage), 3);
  auto plugin = MeasureSession(link, usage, count, 1, o.reps);
  auto bare = MeasureBare(targets, count, o.reps);
  // The faster of the two bare clients is the yardstick.
  auto bareC = MeasureBareC(targets, count * o.reps);
  const double getUs = std::min(bare.wallUs, bareC.wallUs);
  const double parse = OnDemandNetworksUs(a.networks, a.services, a.tasks, o.reps * 3);
  table.Add({"same: per export in a session, wall / plugin CPU",
             TimeText(plugin.wallUs) + " / " + TimeText(plugin.cpuUs),
             "bare GETs of the three " + TimeText(getUs) + " (C++ client " + TimeText(bare.wallUs) +
                 ", C client " + TimeText(bareC.wallUs) + ") + simdjson on-demand of the three " +
                 TimeText(parse),
             RatioText(plugin.wallUs, getUs + parse), ""});
  link.Terminate();
}

// A refresh of every per-service figure against the real Engine at
// o.engineSocket, which holds many services besides the ones that run (most
// of them with a history of rejected tasks, as a swarm keeps them): five
// single keys for each service, then one swarm.services.stats, and one
// swarm.nodes.resources, each with the Engine's requests (counted by a proxy
// in front of it, which every client here goes through alike), dockerd's CPU,
// the plugin's time and its peak memory. The bare client's yardsticks make
// the plugin's own requests, taken from the fake engine, and the same
// without status=true.
void realRefresh(const Options& o, Table& table) {
  if (o.enginePid <= 0) Die("--only refresh needs --engine-pid");
  const auto statsTargets = sampleTargets(o, {kStats, {}});
  const auto resourceTargets = sampleTargets(o, {kResources, {}});
  if (statsTargets.size() != 2 || statsTargets[0] != "/v1.41/services?status=true") {
    Die("services.stats asks " + std::to_string(statsTargets.size()) +
        " targets, not services?status=true and tasks");
  }
  if (resourceTargets.size() != 2) {
    Die("nodes.resources asks " + std::to_string(resourceTargets.size()) + " targets, not 2");
  }
  // The same two requests as an older client makes them.
  const std::vector<std::string> plainTargets = {"/v1.41/services", statsTargets[1]};

  CountingProxy proxy(kSocket, o.engineSocket);
  const std::string version = engineVersion();
  std::vector<std::string> ids;
  const std::string services = Fetch(statsTargets[0]), tasks = Fetch(statsTargets[1]);
  const std::string nodes = Fetch(resourceTargets[0]), running = Fetch(resourceTargets[1]);
  {
    simdjson::dom::parser parser;
    simdjson::dom::array list;
    if (parser.parse(services).get(list)) Die("services answer is not a JSON array");
    for (auto s : list) {
      std::string_view id;
      if (s["ID"].get(id)) Die("a service without an ID");
      ids.emplace_back(id);
    }
  }
  const size_t taskCount = arrayLength(tasks, "tasks");
  const std::string n = std::to_string(ids.size());
  EngineMeter meter(o.enginePid, proxy);

  // The yardsticks, from one bare client on a kept connection.
  RawHttp http(kSocket);
  auto bareRound = [&](const std::vector<std::string>& targets) {
    return [&http, &targets] {
      for (const auto& t : targets) {
        if (!http.Get(t) || http.Status() != 200) Die("bare client: " + http.Error());
      }
    };
  };
  const double parse = OnDemandStatsUs(services, tasks, o.reps * 3) / 1e3;
  const double parseResources = (DomUs(nodes, o.reps * 3) + DomUs(running, o.reps * 3)) / 1e3;

  AgentLink link;
  link.Start(o.plugin);
  usleep(100000);
  ExportCall stats{kStats, {}}, resources{kResources, {}};
  if (statsObjects(link.Export(stats)) != ids.size()) Die("services.stats does not list every service");
  const std::string resourcesValue = ExportValue(link.Export(resources));
  if (resourcesValue.empty() || resourcesValue[0] != '[') Die("nodes.resources: " + resourcesValue);
  // The plugin and the bare client in turn, one pass each per repetition, so
  // that the Engine's own drift (its background work comes and goes) falls
  // on all of them alike.
  std::vector<Pass> plainPasses, statusPasses, onePasses, bareResPasses, resPasses;
  for (int r = 0; r < o.reps; ++r) {
    plainPasses.push_back(meter.Median(1, 3, nullptr, bareRound(plainTargets)));
    statusPasses.push_back(meter.Median(1, 3, nullptr, bareRound(statsTargets)));
    onePasses.push_back(meter.Median(1, 3, &link, [&] { link.Export(stats); }));
    bareResPasses.push_back(meter.Median(1, 5, nullptr, bareRound(resourceTargets)));
    resPasses.push_back(meter.Median(1, 5, &link, [&] { link.Export(resources); }));
  }
  auto plain = medianPass(plainPasses), withStatus = medianPass(statusPasses),
       one = medianPass(onePasses), bareResources = medianPass(bareResPasses),
       res = medianPass(resPasses);

  // The peak of a refresh in a running session, not of the first one.
  usleep(kSettleUs);
  auto idle = link.ReadMemory();
  link.ResetPeak();
  const std::string answer = link.Export(stats);
  auto after = link.ReadMemory();

  std::vector<ExportCall> singles;
  for (const auto& id : ids) {
    for (const char* key : kSingleKeys) singles.push_back({key, {id}});
  }
  // Once: it takes minutes. 8 in flight, as an agent's pollers would.
  auto five = meter.Measure(&link, [&] { link.ExportAll(singles, 8); });
  link.Terminate();

  const std::string where = "real Engine " + version + ", " + n + " services, " +
                            std::to_string(taskCount) + " tasks";
  table.Add({"refresh of every per-service figure, " + where + ": five single keys each (" +
                 std::to_string(singles.size()) + " exports, 8 in flight): Engine requests, "
                 "dockerd CPU, plugin wall / CPU",
             std::to_string(five.requests) + " requests, dockerd " + msText(five.engineCpuMs) +
                 ", plugin " + msText(five.wallMs) + " / " + msText(five.pluginCpuMs),
             "one `services.stats`: " + std::to_string(one.requests) + " requests, dockerd " +
                 msText(one.engineCpuMs) + ", plugin " + msText(one.wallMs) + " / " +
                 msText(one.pluginCpuMs),
             RatioText(five.engineCpuMs, one.engineCpuMs) + " dockerd CPU, " +
                 RatioText(five.wallMs, one.wallMs) + " wall",
             ""});
  table.Add({"same, one `services.stats`: Engine requests per refresh, answer sizes",
             std::to_string(one.requests) + " (`GET " + statsTargets[0] + "` " + sizeText(services.size()) +
                 ", `GET " + statsTargets[1] + "` " + sizeText(tasks.size()) + ")",
             "", "", "2"});
  table.Add({"same, one `services.stats`: dockerd CPU per refresh", msText(one.engineCpuMs),
             "the same two GETs without `status=true` from a bare client: dockerd " +
                 msText(plain.engineCpuMs) + " (with it: " + msText(withStatus.engineCpuMs) +
                 "); dockerd idle " + msText(meter.idlePerSecondMs()) + "/s, taken off",
             RatioText(one.engineCpuMs, plain.engineCpuMs), "≤ 1.5×"});
  table.Add({"same, one `services.stats`: plugin wall / CPU per refresh",
             msText(one.wallMs) + " / " + msText(one.pluginCpuMs),
             "bare GETs of both " + msText(withStatus.wallMs) + " + simdjson on-demand of both " +
                 msText(parse),
             RatioText(one.wallMs, withStatus.wallMs + parse), "≤ 2×"});
  const double answers = static_cast<double>(services.size() + tasks.size());
  table.Add({"same, one `services.stats`: peak memory of a refresh (VmHWM; above idle), in a "
             "running session",
             Mb(after.peak) + "; " + Mb(after.peak - idle.rss),
             "the two answers " + Mb(services.size()) + " + " + Mb(tasks.size()) +
                 ", the Export Response " + Mb(answer.size()) + "; idle RSS " + Mb(idle.rss),
             RatioText(after.peak - idle.rss, answers) + " of the answers", "≤ 2.5×"});
  table.Add({"same, one `nodes.resources` (`GET " + resourceTargets[0] + "` " + sizeText(nodes.size()) +
                 ", `GET " + resourceTargets[1] + "` " + sizeText(running.size()) +
                 "): dockerd CPU, plugin wall / CPU per export",
             "dockerd " + msText(res.engineCpuMs) + ", plugin " + msText(res.wallMs) + " / " +
                 msText(res.pluginCpuMs),
             "the same two GETs from a bare client: dockerd " + msText(bareResources.engineCpuMs) +
                 ", wall " + msText(bareResources.wallMs) + " + simdjson DOM of both " +
                 msText(parseResources),
             RatioText(res.engineCpuMs, bareResources.engineCpuMs) + " dockerd CPU, " +
                 RatioText(res.wallMs, bareResources.wallMs + parseResources) + " wall",
             ""});
}

// One swarm.networks.usage against the real Engine at o.engineSocket (the
// Engine of the refresh, with its stack networks and task history): the
// Engine's requests and answers, dockerd's CPU and the plugin's time, beside
// the same three GETs of both bare clients on a kept connection and an
// on-demand parse of the answers. Everything goes through the counting proxy.
void realNetworks(const Options& o, Table& table) {
  if (o.enginePid <= 0) Die("--only networks needs --engine-pid");
  const auto targets = sampleTargets(o, {kNetworks, {}});
  checkNetworkTargets(targets);

  CountingProxy proxy(kSocket, o.engineSocket);
  const std::string version = engineVersion();
  const NetworkAnswers a = fetchNetworkAnswers(targets);
  EngineMeter meter(o.enginePid, proxy);
  RawHttp http(kSocket);
  auto bareRound = [&] {
    for (const auto& t : targets) {
      if (!http.Get(t) || http.Status() != 200) Die("bare client: " + http.Error());
    }
  };
  const double parse = OnDemandNetworksUs(a.networks, a.services, a.tasks, o.reps * 3) / 1e3;

  AgentLink link;
  link.Start(o.plugin);
  usleep(100000);
  ExportCall usage{kNetworks, {}};
  if (usageObjects(link.Export(usage)) != a.swarmNetworks) {
    Die("networks.usage does not list every swarm network");
  }
  // The plugin and the bare clients in turn, as for the refresh.
  constexpr int kRounds = 5;
  std::vector<Pass> barePasses, pluginPasses;
  std::vector<double> cWalls;
  for (int r = 0; r < o.reps; ++r) {
    barePasses.push_back(meter.Median(1, kRounds, nullptr, bareRound));
    pluginPasses.push_back(meter.Median(1, kRounds, &link, [&] { link.Export(usage); }));
    cWalls.push_back(MeasureBareC(targets, kRounds).wallUs / 1e3);
  }
  link.Terminate();
  const Pass bare = medianPass(barePasses), plugin = medianPass(pluginPasses);
  const double cWall = Median(cWalls);
  const double getMs = std::min(bare.wallMs, cWall);

  table.Add({"`networks.usage`, real Engine " + version + ", " + std::to_string(a.serviceCount) +
                 " services, " + std::to_string(a.taskCount) + " tasks, " +
                 std::to_string(a.swarmNetworks) + " swarm networks of " +
                 std::to_string(a.networkCount) + ": Engine requests per export, answer sizes",
             networkRequestsText(plugin.requests, targets, a), "", "", "3"});
  table.Add({"same, one `networks.usage`: dockerd CPU per export", msText(plugin.engineCpuMs),
             "the same three GETs from a bare client: dockerd " + msText(bare.engineCpuMs) +
                 "; dockerd idle " + msText(meter.idlePerSecondMs()) + "/s, taken off",
             RatioText(plugin.engineCpuMs, bare.engineCpuMs), ""});
  table.Add({"same, one `networks.usage`: plugin wall / CPU per export",
             msText(plugin.wallMs) + " / " + msText(plugin.pluginCpuMs),
             "bare GETs of the three " + msText(getMs) + " (C++ client " + msText(bare.wallMs) +
                 ", C client " + msText(cWall) + ") + simdjson on-demand of the three " +
                 msText(parse),
             RatioText(plugin.wallMs, getMs + parse), ""});
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--plugin") o.plugin = next();
    else if (a == "--driver") o.driver = next();
    else if (a == "--sample") o.sample = next();
    else if (a == "--swarm") o.swarms.push_back(next());
    else if (a == "--data") o.data = next();
    else if (a == "--reps") o.reps = std::max(1, atoi(next().c_str()));
    else if (a == "--only") o.only = next();
    else if (a == "--engine-socket") o.engineSocket = next();
    else if (a == "--engine-pid") o.enginePid = atoi(next().c_str());
    else Die("unknown argument " + a);
  }
  if (o.plugin.empty() || o.driver.empty() || o.sample.empty() ||
      (o.swarms.empty() && o.engineSocket.empty())) {
    Die("usage: swarm_bench --plugin P --driver D --sample FILE --swarm FILE... [--reps R] [--data FILE] [--only PART]");
  }
  return o;
}

int run(int argc, char** argv) {
  Options o = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  Table table;
  if (!o.engineSocket.empty()) {
    if (o.Runs("real")) realEngine(o, table);
    if (o.Runs("refresh")) realRefresh(o, table);
    if (o.Runs("networks")) realNetworks(o, table);
    table.Print();
    return 0;
  }
  if (o.Runs("small")) smallExports(o, table);
  std::vector<ScalePoint> points;
  if (o.Runs("scale")) {
    for (const auto& f : o.swarms) points.push_back(scalePoint(o, f, table));
  }
  if (points.size() >= 2) {
    const auto &a = points.front(), &b = points.back();
    double perA = a.pluginUs / a.services, perB = b.pluginUs / b.services;
    double rperA = a.runningUs / a.services, rperB = b.runningUs / b.services;
    table.Add({"growth " + std::to_string(a.services) + " → " + std::to_string(b.services) +
                   " services: time per service, discovery / replicas_running",
               Fmt("%.2f", perA) + " → " + Fmt("%.2f µs", perB) + " / " + Fmt("%.2f", rperA) +
                   " → " + Fmt("%.2f µs", rperB),
               "linear growth keeps the time per service", RatioText(perB, perA) + " / " +
                   RatioText(rperB, rperA), "≈ 1× (linear)"});
  }
  if (o.Runs("large")) largeSwarm(o, o.swarms.back(), table);
  if (o.Runs("stats")) servicesStats(o, o.swarms.back(), table);
  if (o.Runs("networks")) networksUsage(o, o.swarms.back(), table);
  if (o.Runs("held")) heldOpen(o, table);
  if (o.Runs("long")) longSession(o, table);
  if (o.Runs("start")) startUp(o, table);
  table.Print();
  if (!o.data.empty() && !points.empty()) {
    std::ofstream out(o.data);
    out << "# services plugin_session_ms bare_get_ms get_plus_ondemand_ms oneliner_ms curl_jq_ms "
           "python_ms\n";
    for (const auto& p : points) {
      out << p.services << ' ' << p.pluginUs / 1e3 << ' ' << p.getUs / 1e3 << ' '
          << (p.getUs + p.parseUs) / 1e3 << ' ' << p.onelinerMs << ' ' << p.jqMs << ' '
          << p.pythonMs << '\n';
    }
  }
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::run(argc, argv); }
