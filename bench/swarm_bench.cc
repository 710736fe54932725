// swarm_bench: the plugin's cost beside what operators use today, in one table.
//
//   swarm_bench --plugin P --driver D --sample FILE --swarm FILE... [--reps R]
//               [--data FILE] [--only small|scale|large|held|long|start]
//   swarm_bench --plugin P --driver D --sample FILE --engine-socket PATH [--reps R]
//
// With --engine-socket the one-at-a-time replicas_running figure is taken
// against the real Engine listening at PATH (linked at /var/run/docker.sock,
// so this too must run in a private mount namespace), and nothing else.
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
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_link.h"
#include "bench/figures.h"
#include "bench/served.h"
#include "bench/stats.h"
#include "src/client/records.h"
#include "tools/fake_engine/fake_engine.h"

namespace bench {
namespace {

constexpr char kDiscovery[] = "swarm.services.discovery";
constexpr char kRunning[] = "swarm.service.replicas_running";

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
  std::string plugin, driver, sample, data, engine_socket;
  std::vector<std::string> swarms;
  int reps = 5;
  std::string only;  // one part: small, scale, large, held, long, start
  bool Runs(const char* part) const { return only.empty() || only == part; }
};

// The small per-service export on the sample swarm: one at a time, 8 in
// flight, and what the engine itself can serve.
void smallExports(const Options& o, Table& table) {
  Served served(o.sample);
  AgentLink link;
  link.Start(o.plugin);
  ExportCall call{kRunning, {"shop_web"}};
  auto targets = served.Capture([&] { link.Export(call); });
  if (targets.size() != 2) Die("replicas_running made " + std::to_string(targets.size()) + " requests");
  int count = countFor(perExportUs(link, call));

  auto plugin = sessionFigure(link, call, count, 1, o.reps);
  auto bare = bareFigure(targets, count, o.reps);
  table.Add({"`replicas_running`, sample swarm, one at a time: wall per export",
             timeText(plugin.wall_us), "bare client, same 2 GETs, kept connection: " +
             timeText(bare.wall_us), ratioText(plugin.wall_us, bare.wall_us), ""});
  table.Add({"same: plugin process CPU per export", timeText(plugin.cpu_us),
             "bare client thread CPU: " + timeText(bare.cpu_us),
             ratioText(plugin.cpu_us, bare.cpu_us), "≤ 2×"});

  auto eight = sessionFigure(link, call, count * 4, 8, o.reps);
  auto bare8 = bareParallel(targets, count * 4, 8, o.reps);
  table.Add({"same, 8 in flight: wall per export", timeText(eight.wall_us),
             "8 bare client threads: " + timeText(bare8.wall_us),
             ratioText(eight.wall_us, bare8.wall_us), "≤ 3×"});
  table.Add({"same, 8 in flight: plugin CPU per export", timeText(eight.cpu_us),
             "8 bare client threads' CPU: " + timeText(bare8.cpu_us),
             ratioText(eight.cpu_us, bare8.cpu_us), ""});

  double rate1 = engineRate(targets[1], 1, o.reps);
  double rate8 = engineRate(targets[1], 8, o.reps);
  double asked = 2e6 / eight.wall_us;
  table.Add({"fake engine's own rate, the tasks GET (raw client, 1 / 8 threads)",
             fmt("%.0f", rate1) + " / " + fmt("%.0f req/s", rate8),
             "the plugin at 8 in flight asks " + fmt("%.0f req/s", asked),
             ratioText(rate8, asked) + " headroom", ""});
  link.Terminate();
}

struct ScalePoint {
  size_t services;
  double bytes;
  double plugin_us, plugin_cpu_us, get_us, parse_us, oneliner_ms, jq_ms, python_ms;
  double running_us, running_bare_us;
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
  std::string body = fetch(targets[0]);
  p.bytes = static_cast<double>(body.size());
  int count = countFor(perExportUs(link, discovery));
  auto plugin = sessionFigure(link, discovery, count, 1, o.reps);
  auto bare = bareFigure(targets, count, o.reps);
  p.plugin_us = plugin.wall_us;
  p.plugin_cpu_us = plugin.cpu_us;
  p.get_us = bare.wall_us;
  p.parse_us = onDemandUs(body, o.reps * 3);
  table.Add({"`services.discovery`, " + n + " services (" + mb(p.bytes) +
                 "), per export in a session: wall / plugin CPU",
             timeText(p.plugin_us) + " / " + timeText(p.plugin_cpu_us),
             "bare GET " + timeText(p.get_us) + " + simdjson on-demand " + timeText(p.parse_us),
             ratioText(p.plugin_us, p.get_us + p.parse_us), p.services >= 10000 ? "≤ 2.5×" : ""});

  ExportCall running{kRunning, {served.middleService()}};
  auto rtargets = served.Capture([&] { link.Export(running); });
  if (rtargets.size() != 2) Die("replicas_running made " + std::to_string(rtargets.size()) + " requests");
  int rcount = countFor(perExportUs(link, running));
  auto rplugin = sessionFigure(link, running, rcount, 1, o.reps);
  auto rbare = bareFigure(rtargets, rcount, o.reps);
  p.running_us = rplugin.wall_us;
  p.running_bare_us = rbare.wall_us;
  table.Add({"one per-service key (`replicas_running`), " + n + " services",
             timeText(p.running_us) + " / CPU " + timeText(rplugin.cpu_us),
             "bare services + tasks GETs " + timeText(p.running_bare_us),
             ratioText(p.running_us, p.running_bare_us), ""});

  std::string curl = std::string("curl -s --unix-socket ") + kSocket + " http://localhost" + targets[0];
  std::string jq = curl + " | jq -c " + shellQuote(kJq);
  std::string python = curl + " | python3 -c " + shellQuote(kPython);
  // The comparisons must do the same work: all three give the same text.
  std::string value = exportValue(link.Export(discovery));
  if (std::count(value.begin(), value.end(), '#') != static_cast<long>(4 * p.services)) {
    Die("the discovery does not list " + n + " services");
  }
  if (outputOf(jq) != value || outputOf(python) != value) {
    Die("curl | jq or curl | python3 gives another discovery text than the plugin");
  }
  link.Terminate();

  p.oneliner_ms = wholeProcessMs({o.driver, o.plugin, "export", kDiscovery}, o.reps);
  p.jq_ms = wholeProcessMs(shell(jq), o.reps);
  p.python_ms = wholeProcessMs(shell(python), o.reps);
  table.Add({"`services.discovery`, " + n + " services, whole process via the one-liner",
             fmt("%.1f ms", p.oneliner_ms),
             "curl \\| jq " + fmt("%.1f ms", p.jq_ms) + "; curl \\| Python json " +
                 fmt("%.1f ms", p.python_ms),
             ratioText(p.oneliner_ms, p.jq_ms) + ", " + ratioText(p.oneliner_ms, p.python_ms), ""});
  return p;
}

// Decoding, peak memory and memory after the answer on the largest swarm.
void largeSwarm(const Options& o, const std::string& file, Table& table) {
  Served served(file);
  std::string services = fetch("/v1.41/services");
  std::string tasks = fetch("/v1.41/tasks");
  size_t task_count = 0;
  {
    auto list = swarm::client::DecodeTasks(tasks);
    if (!list.ok()) Die(list.error()->Error());
    task_count = list->size();
  }
  int reps = o.reps * 3;
  double dec_s = decodeUs<swarm::client::Service>(services, reps, swarm::client::DecodeServices);
  double dec_t = decodeUs<swarm::client::Task>(tasks, reps, swarm::client::DecodeTasks);
  double dom_s = domUs(services, reps), dom_t = domUs(tasks, reps);
  double od_s = onDemandUs(services, reps);
  auto rate = [](const std::string& b, double micros) { return fmt("%.0f MB/s", b.size() / micros); };
  table.Add({"decode of the " + std::to_string(served.size()) + "-service answer (" +
                 mb(services.size()) + ") in the plugin's decoder",
             timeText(dec_s) + " (" + rate(services, dec_s) + ")",
             "simdjson DOM " + timeText(dom_s) + ", on-demand " + timeText(od_s) + " (" +
                 rate(services, od_s) + ")",
             ratioText(dec_s, dom_s) + ", " + ratioText(dec_s, od_s), "≥ 1000 MB/s"});
  table.Add({"decode of the " + std::to_string(task_count) + "-task answer (" + mb(tasks.size()) +
                 ")",
             timeText(dec_t) + " (" + rate(tasks, dec_t) + ")",
             "simdjson DOM " + timeText(dom_t) + " (" + rate(tasks, dom_t) + ")",
             ratioText(dec_t, dom_t), "≥ 1000 MB/s"});

  double big1 = engineRate("/v1.41/services", 1, o.reps, 20);
  double big8 = engineRate("/v1.41/services", 8, o.reps, 10);
  table.Add({"fake engine's own rate, the " + std::to_string(served.size()) +
                 "-service list (raw client, 1 / 8 threads)",
             fmt("%.0f", big1) + " / " + fmt("%.0f GETs/s", big8),
             fmt("%.0f", big1 * services.size() / 1e6) + " / " +
                 fmt("%.0f MB/s", big8 * services.size() / 1e6),
             "", ""});

  AgentLink link;
  link.Start(o.plugin);
  usleep(100000);
  auto idle = link.ReadMemory();
  // The peak of an export in a running session, not of the first one.
  link.Export({kDiscovery, {}});
  usleep(kSettleUs);
  auto idle_again = link.ReadMemory();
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
             mb(after.peak) + "; " + mb(after.peak - idle_again.rss),
             "the Engine's answer " + mb(body) + ", the Export Response " + mb(answer.size()),
             ratioText(after.peak - idle_again.rss, body) + " of the answer", "≤ 2.5×"});
  table.Add({"memory after the answer (RSS above idle: at once after 2 and after 7 exports; 3 s "
             "later)",
             mb(after.rss - idle.rss) + " / " + mb(after6.rss - idle.rss) + "; " +
                 mb(settled.rss - idle.rss),
             "idle RSS " + mb(idle.rss), "", "returned"});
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
  std::atomic<int> most_threads{0};
  std::atomic<bool> done{false};
  sampler = std::thread([&] {
    while (!done) {
      most_threads = std::max(most_threads.load(), link.ReadMemory().threads);
      usleep(20000);
    }
  });
  link.ExportMany(call, kHeld, kHeld);
  double all_ms = ms(Clock::now() - t0);
  done = true;
  sampler.join();
  usleep(200000);
  auto after = link.ReadMemory();
  usleep(kSettleUs);
  auto settled = link.ReadMemory();
  table.Add({"500 exports held open by a " + std::to_string(kDelayMs) + " ms Engine delay",
             "all answered in " + fmt("%.0f ms", all_ms) + "; at most " +
                 std::to_string(most_threads.load()) + " threads; peak " + mb(after.peak),
             "idle RSS " + mb(idle.rss) + "; after: " + mb(after.rss) + " at once, " +
                 mb(settled.rss) + " 3 s later",
             mb(settled.rss - idle.rss) + " above idle", "≤ 2 MB above idle"});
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
  double wall = ms(Clock::now() - t0);
  usleep(kSettleUs);
  auto after = link.ReadMemory();
  table.Add({"long session: 20,000 `replicas_running` exports, 8 in flight",
             "RSS " + mb(after.rss) + " 3 s after (" + fmt("%.1f s", wall / 1e3) + ")",
             "RSS " + mb(idle.rss) + " at the start", mb(after.rss - idle.rss) + " more", ""});
  link.Terminate();
}

void startUp(const Options& o, Table& table) {
  Served served(o.sample);
  int runs = o.reps * 4;
  double reg = medianOf(runs, [&] {
    AgentLink link;
    link.Start(o.plugin);
    double t = ms(link.RegisterTime());
    link.Terminate();
    return t;
  });
  int64_t curl_peak = 0;
  double curl = wholeProcessMs({"curl", "--version"}, runs);
  double truth = wholeProcessMs({"/bin/true"}, runs);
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
    curl_peak = atoll(buf) * 1024;
  }
  table.Add({"start to Register Response", fmt("%.2f ms", reg),
             "`curl --version` " + fmt("%.2f ms", curl) + "; `/bin/true` " + fmt("%.2f ms", truth),
             ratioText(reg, curl) + ", " + ratioText(reg, truth), "report"});

  AgentLink link;
  link.Start(o.plugin);
  usleep(200000);
  auto idle = link.ReadMemory();
  table.Add({"idle after registration: RSS, of which anonymous (smaps_rollup)",
             mb(idle.rss) + ", anonymous " + mb(idle.anon) + ", " + std::to_string(idle.threads) +
                 " threads",
             "curl CLI peak RSS (GET of the sample's services) " + mb(curl_peak), "", "report"});
  link.Terminate();
}

// The ID of the service named name, as the Engine at kSocket lists it.
std::string engineServiceId(const std::string& services_target, const std::string& name) {
  std::string body = fetch(services_target);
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
  std::string body = fetch("/version");
  simdjson::dom::parser parser;
  std::string_view v;
  if (parser.parse(body)["Version"].get(v)) Die("no Version in the Engine's /version answer");
  return std::string(v);
}

// replicas_running of shop_web, one at a time, against the real Engine at
// o.engine_socket, linked at /var/run/docker.sock. The targets are the ones the plugin asks the fake engine
// for on the sample swarm, with the sample's service ID replaced by the real
// one, so the bare client makes the same two GETs the plugin makes.
void realEngine(const Options& o, Table& table) {
  ExportCall call{kRunning, {"shop_web"}};
  std::vector<std::string> targets;
  std::string sample_id;
  {
    Served served(o.sample);
    AgentLink link;
    link.Start(o.plugin);
    targets = served.Capture([&] { link.Export(call); });
    link.Terminate();
    sample_id = served.idOf("shop_web");
  }
  if (targets.size() != 2) Die("replicas_running made " + std::to_string(targets.size()) + " requests");
  // A symbolic link, not a bind mount: the Engine's socket lies in another
  // mount namespace, whose mounts cannot be bound from here.
  if (symlink(o.engine_socket.c_str(), kSocket) != 0) {
    Die("cannot link " + std::string(kSocket) + " to " + o.engine_socket + ": " + strerror(errno));
  }
  std::string real_id = engineServiceId(targets[0], "shop_web");
  std::string version = engineVersion();
  size_t at = targets[1].find(sample_id);
  if (at == std::string::npos) Die("the tasks request does not name the service ID: " + targets[1]);
  targets[1].replace(at, sample_id.size(), real_id);

  AgentLink link;
  link.Start(o.plugin);
  std::string first = link.Export(call);
  int count = countFor(perExportUs(link, call));
  // Plugin and bare client in turn, so that the Engine's own drift over the
  // run (it has background work of its own) falls on both alike.
  std::vector<double> pw, pc, bw, bc;
  for (int r = 0; r < o.reps; ++r) {
    auto p = sessionFigure(link, call, count, 1, 1);
    auto b = bareFigure(targets, count, 1);
    pw.push_back(p.wall_us);
    pc.push_back(p.cpu_us);
    bw.push_back(b.wall_us);
    bc.push_back(b.cpu_us);
  }
  SessionFigure plugin{median(pw), median(pc)}, bare{median(bw), median(bc)};
  link.Terminate();
  unlink(kSocket);
  table.Add({"same against the real Engine " + version +
                 " (`replicas_running` of a 2-task service, one at a time): wall per export",
             timeText(plugin.wall_us), "bare client, same 2 GETs, kept connection: " +
             timeText(bare.wall_us), ratioText(plugin.wall_us, bare.wall_us), "≤ 1.05×"});
  table.Add({"same, real Engine: plugin process CPU per export", timeText(plugin.cpu_us),
             "bare client thread CPU: " + timeText(bare.cpu_us),
             ratioText(plugin.cpu_us, bare.cpu_us), ""});
  fprintf(stderr, "swarm_bench: the plugin's first answer from the real Engine: %s\n", first.c_str());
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
    else if (a == "--engine-socket") o.engine_socket = next();
    else Die("unknown argument " + a);
  }
  if (o.plugin.empty() || o.driver.empty() || o.sample.empty() ||
      (o.swarms.empty() && o.engine_socket.empty())) {
    Die("usage: swarm_bench --plugin P --driver D --sample FILE --swarm FILE... [--reps R] [--data FILE] [--only PART]");
  }
  return o;
}

int run(int argc, char** argv) {
  Options o = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  Table table;
  if (!o.engine_socket.empty()) {
    realEngine(o, table);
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
    double per_a = a.plugin_us / a.services, per_b = b.plugin_us / b.services;
    double rper_a = a.running_us / a.services, rper_b = b.running_us / b.services;
    table.Add({"growth " + std::to_string(a.services) + " → " + std::to_string(b.services) +
                   " services: time per service, discovery / replicas_running",
               fmt("%.2f", per_a) + " → " + fmt("%.2f µs", per_b) + " / " + fmt("%.2f", rper_a) +
                   " → " + fmt("%.2f µs", rper_b),
               "linear growth keeps the time per service", ratioText(per_b, per_a) + " / " +
                   ratioText(rper_b, rper_a), "≈ 1× (linear)"});
  }
  if (o.Runs("large")) largeSwarm(o, o.swarms.back(), table);
  if (o.Runs("held")) heldOpen(o, table);
  if (o.Runs("long")) longSession(o, table);
  if (o.Runs("start")) startUp(o, table);
  table.Print();
  if (!o.data.empty() && !points.empty()) {
    std::ofstream out(o.data);
    out << "# services plugin_session_ms bare_get_ms get_plus_ondemand_ms oneliner_ms curl_jq_ms "
           "python_ms\n";
    for (const auto& p : points) {
      out << p.services << ' ' << p.plugin_us / 1e3 << ' ' << p.get_us / 1e3 << ' '
          << (p.get_us + p.parse_us) / 1e3 << ' ' << p.oneliner_ms << ' ' << p.jq_ms << ' '
          << p.python_ms << '\n';
    }
  }
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::run(argc, argv); }
