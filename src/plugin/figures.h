// The per-service figures, each computed by one function over one service or
// the list of its tasks. The single keys call them on the answers they fetch
// for one service. swarm.services.stats calls the same service functions on
// its whole-swarm answers, and makes every task figure of a service in one
// walk (taskFigures), which must give what the task functions give for the
// same tasks: the stats equality test holds the two to each other.
#ifndef SRC_PLUGIN_FIGURES_H_
#define SRC_PLUGIN_FIGURES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/errs/errs.h"
#include "src/client/records.h"

namespace swarm::plugin {

// The count the service asks for: its replicas, or 1 for a global service.
// Unsigned, as the Engine keeps it: up to 2^64 - 1.
sdk::errs::Result<uint64_t> desiredReplicas(const client::Service& service);

// "replicated" or "global" as desiredReplicas reads the mode, then
// "replicated-job" or "global-job"; "" for a service that has none of them.
std::string_view serviceMode(const client::Service& service);

// The service's image as `docker service ls` shows it: a tagged image
// without the "@sha256:..." digest the Engine pins it with, and a Docker Hub
// one in its short form (docker.io/library/busybox:1 is busybox:1); an
// untagged image, or one named by its digest alone, as given. A part of the
// service's own text, valid as long as the service.
std::string_view serviceImage(const client::Service& service);

// The total a job's tasks are to complete, the T of the CLI's "(C/T
// completed)": a replicated job's TotalCompletions, a global job's completed
// and not yet completed tasks (none without the Engine's counts); none for
// a service that is not a job.
std::optional<uint64_t> completionsWanted(const client::Service& service);

// The service's UpdateStatus.State; "" when it has none.
std::string_view updateState(const client::Service& service);

// The tasks the Engine's desired-state=running filter gives.
inline bool meantToRun(const client::Task& task) { return task.DesiredState == "running"; }

// Tasks in state "running", exactly, among those select accepts: a task
// still starting is not counted. Over the tasks that are meant to run, this
// is the running replica count.
template <typename Select>
int64_t runningCount(const std::vector<client::Task>& tasks, Select select) {
  int64_t running = 0;
  for (const client::Task& t : tasks) {
    if (select(t) && t.Status.State == "running") ++running;
  }
  return running;
}

// Over an answer the Engine has already filtered.
inline int64_t runningCount(const std::vector<client::Task>& tasks) {
  return runningCount(tasks, [](const client::Task&) { return true; });
}

// Adds a task's reservation (the decoder keeps it non-negative) to its
// node's sum. A sum past int64 is refused as the decoder refuses a number
// out of range, naming the reservation's member (field, under
// Spec.Resources.Reservations), the task, the figure summed and the node.
sdk::errs::Error addReservation(int64_t& sum, int64_t reservation, std::string_view field,
                                const client::Task& task, std::string_view figure);

// Tasks in any state other than "running".
int64_t restartCount(const std::vector<client::Task>& tasks);

int64_t taskCount(const std::vector<client::Task>& tasks);

// The latest stamp of a running task in seconds since the epoch; 0 when none
// has a usable one.
int64_t lastRestart(const std::vector<client::Task>& tasks);

// An RFC 3339 stamp in seconds since the epoch; 0 when empty or unparsed.
int64_t unixTime(const std::string& stamp);

// The Engine's task states in the order of a task's life.
inline constexpr std::array<std::string_view, 15> kTaskStates = {
    "new",     "allocated", "pending",  "assigned", "accepted",
    "preparing", "ready",   "starting", "running",  "complete",
    "shutdown", "failed",   "rejected", "remove",   "orphaned"};

// Every figure of one service's tasks, made in one walk over them, each
// task's state looked up once.
struct TaskFigures {
  int64_t running = 0;      // runningCount of the tasks meant to run
  int64_t restarts = 0;     // restartCount
  int64_t tasks = 0;        // taskCount
  int64_t lastRestart = 0;  // lastRestart
  // The Status.Err of the task with the newest stamp among those that have
  // one; "" when none has. Stamps that do not parse rank below every stamp
  // that does; of equal stamps the first in the list wins.
  std::string_view lastError;
  // That task's stamp in seconds since the epoch; 0 when there is none or
  // its stamp does not parse.
  int64_t lastErrorAt = 0;
  // How many tasks are in each of kTaskStates; a state not among them is
  // not counted.
  std::array<int64_t, kTaskStates.size()> states{};
  // The CreatedAt, in seconds since the epoch, of the oldest task meant to
  // run that has not reached "running" yet; 0 when none waits.
  int64_t pendingSince = 0;
};

// The figures of tasks[i] for each i of which, in that order: one service's
// tasks among the whole list, without copying them out. The texts are views
// into tasks.
TaskFigures taskFigures(const std::vector<client::Task>& tasks, std::span<const uint32_t> which);

}  // namespace swarm::plugin

#endif  // SRC_PLUGIN_FIGURES_H_
