// The measurements the scenarios of swarm_bench share: per-export wall and
// CPU of the plugin in a session and of bare clients making the same GETs,
// the fake engine's own rate, decoding baselines, and whole processes timed
// from start to end.
#ifndef BENCH_FIGURES_H_
#define BENCH_FIGURES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/agent_link.h"
#include "bench/stats.h"
#include "sdk/errs/errs.h"

namespace bench {

// Per-export wall and plugin CPU of count exports in one session.
struct SessionFigure {
  double wallUs, cpuUs;
};

SessionFigure MeasureSession(AgentLink& link, const ExportCall& call, int count, int inFlight,
                            int reps);
// The same GETs from one bare client: per round, wall and CPU of this thread.
SessionFigure MeasureBare(const std::vector<std::string>& targets, int count, int reps);
// The same rounds from bench/bare_get, a few lines of C that only find where
// each answer ends: the floor under MeasureBare, median of rounds.
SessionFigure MeasureBareC(const std::vector<std::string>& targets, int rounds);
// Rounds of the targets from threads bare clients at once: wall per round,
// and the CPU of all client threads per round.
SessionFigure MeasureBareParallel(const std::vector<std::string>& targets, int count, int threads,
                           int reps);
// Requests per second the engine answers for target from threads raw clients.
double EngineRate(const std::string& target, int threads, int reps, int perThread = 4000);

// What the discovery needs from each service, read with simdjson's on-demand
// parser: the least work any decoder can do on these bytes.
double OnDemandUs(const std::string& body, int reps);
double DomUs(const std::string& body, int reps);
// The same for the per-service statistics: of each service its ID, name,
// stack label, mode and replicas and update state; of each task its service,
// desired state and status (state, time stamp, error).
double OnDemandStatsUs(const std::string& services, const std::string& tasks, int reps);
// The same for the network usage: of each network its ID, name, driver,
// scope, ingress flag and IPAM subnets and gateways; of each service its ID
// and virtual IPs; of each task its IDs, node, states, the networks its spec
// asks for and its attachments with their addresses.
double OnDemandNetworksUs(const std::string& networks, const std::string& services,
                          const std::string& tasks, int reps);

template <typename Record>
double DecodeUs(const std::string& body, int reps,
                sdk::errs::Result<std::vector<Record>> (*decode)(std::string_view)) {
  std::optional<sdk::errs::Result<std::vector<Record>>> out;
  return MedianOf(reps, [&] {
    // Freeing the last answer's records is not part of decoding this one.
    out.reset();
    auto t0 = Clock::now();
    out.emplace(decode(body));
    const double t = Micros(Clock::now() - t0);
    if (!out->ok()) Die(out->error()->Error());
    return t;
  });
}

// Median wall time of argv run to its end; *peak, when given, the median
// peak RSS. One run first warms the page cache and the dynamic loader.
double WholeProcessMs(const std::vector<std::string>& argv, int reps, int64_t* peak = nullptr);
std::vector<std::string> Shell(const std::string& command);
std::string ShellQuote(const std::string& s);
// What a shell command prints, without a final newline.
std::string OutputOf(const std::string& command);

// The text of an Export Response's "value".
std::string ExportValue(const std::string& response);

// Exports per repetition so that one takes some 0.3 s at the given cost.
int CountFor(double microsEach, int atLeast = 5);
// Wall time of one export, from three.
double PerExportUs(AgentLink& link, const ExportCall& call);

}  // namespace bench

#endif  // BENCH_FIGURES_H_
