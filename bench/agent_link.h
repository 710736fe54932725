// The agent's side of the plugin link, cut down to what the benchmarks time:
// start the plugin as PROGRAM SOCKET, register it, start it, send Export
// Requests one at a time or several in flight, and read the plugin process's
// own accounts (CPU clock, /proc/PID/status and smaps_rollup). Log Requests
// the plugin sends along the way are read and dropped, as an agent does once
// it has logged them. The socket, frame and process work is the agent
// side's (tools/agent_side).
//
// Thread-safety: one thread per AgentLink.
#ifndef BENCH_AGENT_LINK_H_
#define BENCH_AGENT_LINK_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/agent_side/child.h"

namespace bench {

struct ExportCall {
  std::string key;
  std::vector<std::string> params;
  // Set: the answer must be an error holding this text (an export that never
  // reaches the Engine); otherwise it must carry a value and no error.
  std::string error = {};
};

// What /proc says about a process's memory, in bytes.
struct Memory {
  int64_t rss = 0;   // VmRSS
  int64_t peak = 0;  // VmHWM
  int64_t anon = 0;  // Anonymous, from smaps_rollup
  int threads = 0;
};

class AgentLink {
 public:
  AgentLink() = default;
  ~AgentLink();
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  // Starts the plugin and registers it; the time from the start of the
  // process to the Register Response is in RegisterTime(). Aborts the
  // benchmark with a message when anything fails: a benchmark that goes on
  // after a broken answer measures nothing.
  void Start(const std::string& program);
  std::chrono::nanoseconds RegisterTime() const { return registerTime_; }

  // Sends the call and waits for its Export Response; returns the response
  // body. The response must carry a value and no error.
  std::string Export(const ExportCall& call);
  // Sends count exports of the call with at most inFlight outstanding at any
  // time, and waits for all of them.
  void ExportMany(const ExportCall& call, int count, int inFlight);
  // Sends every call, with at most inFlight outstanding at any time, and
  // waits for all of them.
  void ExportAll(const std::vector<ExportCall>& calls, int inFlight);

  // Terminate Request, then waits for the process to end.
  void Terminate();

  pid_t Pid() const { return plugin_.pid(); }
  // User and system time of the whole plugin process so far, every thread
  // included, ended ones too.
  std::chrono::nanoseconds Cpu() const;
  Memory ReadMemory() const;
  // Resets the peak (VmHWM) to the current RSS.
  void ResetPeak() const;

 private:
  // Queues one frame and writes what the socket takes now.
  void send(const std::string& body);
  void pump(bool wait);
  // Reads frames until an Export Response (or another non-log frame) comes;
  // returns its body.
  std::string readReply();

  agent_side::Child plugin_;
  int fd_ = -1;
  std::string dir_;
  uint32_t nextId_ = 10;
  std::chrono::nanoseconds registerTime_{};
  std::string out_, in_;
  size_t outPos_ = 0, inPos_ = 0;
};

// Runs argv to its end with stdin, stdout and stderr on /dev/null (keepFds
// stay open in the child); returns its wall time and fills peakRss (bytes)
// from the child's resource usage, which starts from this process's own peak.
std::chrono::nanoseconds RunCommand(const std::vector<std::string>& argv, int64_t* peakRss,
                                    const std::vector<int>& keepFds = {});

// Fails the benchmark run with the message.
[[noreturn]] void Die(const std::string& message);

}  // namespace bench

#endif  // BENCH_AGENT_LINK_H_
