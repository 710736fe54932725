#include "src/plugin/figures.h"

#include <algorithm>

#include "sdk/text/format.h"
#include "src/plugin/rfc3339.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

errs::Result<uint64_t> desiredReplicas(const client::Service& service) {
  const client::ServiceMode& mode = service.Spec.Mode;
  if (mode.Replicated && mode.Replicated->Replicas) return *mode.Replicated->Replicas;
  if (mode.Global) return 1;
  return errs::New("could not determine desired replicas for service " + service.ID);
}

std::string_view serviceMode(const client::Service& service) {
  const client::ServiceMode& mode = service.Spec.Mode;
  // In the order desiredReplicas decides, so a mode holding both names the
  // one that gave the count.
  if (mode.Replicated && mode.Replicated->Replicas) return "replicated";
  if (mode.Global) return "global";
  if (mode.Replicated) return "replicated";
  if (mode.ReplicatedJob) return "replicated-job";
  if (mode.GlobalJob) return "global-job";
  return "";
}

namespace {

// Whether the first component of an image name is a registry, not a path.
bool isDomain(std::string_view component) {
  return component.find_first_of(".:") != std::string_view::npos || component == "localhost";
}

// A tagged name (no digest) in the short form the CLI shows for Docker Hub:
// without its docker.io or index.docker.io registry, and without "library/"
// before an official image's one-part name.
std::string_view familiarName(std::string_view name) {
  std::string_view path = name;
  if (const size_t slash = name.find('/'); slash != std::string_view::npos) {
    const std::string_view domain = name.substr(0, slash);
    if (isDomain(domain)) {
      if (domain != "docker.io" && domain != "index.docker.io") return name;
      path = name.substr(slash + 1);
    }
  }
  constexpr std::string_view kLibrary = "library/";
  if (path.starts_with(kLibrary) && path.find('/', kLibrary.size()) == std::string_view::npos) {
    path.remove_prefix(kLibrary.size());
  }
  return path;
}

}  // namespace

std::string_view serviceImage(const client::Service& service) {
  const std::string& image = service.Spec.TaskTemplate.ContainerSpec.Image;
  const std::string_view name = std::string_view(image).substr(0, image.find('@'));
  // A tag is a ':' after the last '/' (one before it belongs to a registry's
  // port). The CLI shortens tagged names only; an untagged one, or one named
  // by its digest alone, is shown as given.
  const size_t slash = name.rfind('/');
  const size_t colon = name.rfind(':');
  const bool tagged =
      colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash);
  return tagged ? familiarName(name) : image;
}

std::optional<uint64_t> completionsWanted(const client::Service& service) {
  const client::ServiceMode& mode = service.Spec.Mode;
  // In the order serviceMode names the mode: a mode that holds a service
  // mode is no job.
  if ((mode.Replicated && mode.Replicated->Replicas) || mode.Global || mode.Replicated) {
    return std::nullopt;
  }
  if (mode.ReplicatedJob) {
    // Unset, the Engine takes MaxConcurrent, and that is 1 when unset.
    const client::ReplicatedJob& job = *mode.ReplicatedJob;
    return job.TotalCompletions.value_or(job.MaxConcurrent.value_or(1));
  }
  // A global job's DesiredTasks are its tasks not yet completed, so its
  // total is those and the completed ones, as the CLI counts it. A total
  // past uint64 is no count: null, as an unknown replicas_desired is.
  if (mode.GlobalJob && service.ServiceStatus) {
    uint64_t total = 0;
    if (__builtin_add_overflow(service.ServiceStatus->CompletedTasks,
                               service.ServiceStatus->DesiredTasks, &total)) {
      return std::nullopt;
    }
    return total;
  }
  return std::nullopt;
}

std::string_view updateState(const client::Service& service) {
  if (!service.UpdateStatus) return "";
  return service.UpdateStatus->State;
}

errs::Error addReservation(int64_t& sum, int64_t reservation, std::string_view field,
                           const client::Task& task, std::string_view figure) {
  if (!__builtin_add_overflow(sum, reservation, &sum)) return nullptr;
  return errs::New(sdk::text::Format(
      "cannot add number %d of field Spec.Resources.Reservations.%s of task %s into %s of "
      "node %s of type int64",
      reservation, field, task.ID, figure, task.NodeID));
}

int64_t restartCount(const std::vector<client::Task>& tasks) {
  int64_t restarts = 0;
  for (const client::Task& t : tasks) {
    if (t.Status.State != "running") ++restarts;
  }
  return restarts;
}

int64_t taskCount(const std::vector<client::Task>& tasks) {
  return static_cast<int64_t>(tasks.size());
}

int64_t lastRestart(const std::vector<client::Task>& tasks) {
  // Starting from 0 means stamps before 1970 never show up.
  int64_t latest = 0;
  for (const client::Task& t : tasks) {
    if (t.Status.State != "running" || t.Status.Timestamp.empty()) continue;
    // A stamp that does not parse is skipped, not an error.
    if (std::optional<int64_t> seconds = ParseRfc3339(t.Status.Timestamp)) {
      if (*seconds > latest) latest = *seconds;
    }
  }
  return latest;
}

int64_t unixTime(const std::string& stamp) {
  if (stamp.empty()) return 0;
  return ParseRfc3339(stamp).value_or(0);
}

namespace {

// The position of state in kTaskStates; kTaskStates.size() when unknown. By
// length first: most lengths hold one or two states.
size_t stateIndex(std::string_view state) {
  auto is = [&state](size_t i) { return state == kTaskStates[i]; };
  switch (state.size()) {
    case 3:
      if (is(0)) return 0;
      break;
    case 5:
      if (is(6)) return 6;
      break;
    case 6:
      if (is(11)) return 11;
      if (is(13)) return 13;
      break;
    case 7:
      if (is(8)) return 8;
      if (is(2)) return 2;
      break;
    case 8:
      for (size_t i : {3, 4, 7, 9, 10, 12, 14}) {
        if (is(i)) return i;
      }
      break;
    case 9:
      if (is(1)) return 1;
      if (is(5)) return 5;
      break;
    default:
      break;
  }
  return kTaskStates.size();
}

constexpr size_t kRunningIndex = 8;
static_assert(kTaskStates[kRunningIndex] == "running");

}  // namespace

TaskFigures taskFigures(const std::vector<client::Task>& tasks, std::span<const uint32_t> which) {
  TaskFigures f;
  f.tasks = static_cast<int64_t>(which.size());
  const client::Task* newestError = nullptr;
  std::optional<Rfc3339Time> newestErrorTime;
  std::optional<int64_t> oldestPending;
  for (const uint32_t i : which) {
    const client::Task& t = tasks[i];
    const size_t state = stateIndex(t.Status.State);
    const bool meant = meantToRun(t);
    if (state < f.states.size()) ++f.states[state];
    if (state == kRunningIndex) {
      if (meant) ++f.running;
      // Starting from 0 means stamps before 1970 never show up; a stamp
      // that does not parse is skipped, not an error.
      if (!t.Status.Timestamp.empty()) {
        if (std::optional<int64_t> seconds = ParseRfc3339(t.Status.Timestamp)) {
          f.lastRestart = std::max(f.lastRestart, *seconds);
        }
      }
    } else {
      ++f.restarts;
      // Meant to run and not there yet: the states before "running".
      if (meant && state < kRunningIndex && !t.CreatedAt.empty()) {
        const std::optional<int64_t> created = ParseRfc3339(t.CreatedAt);
        if (created && (!oldestPending || *created < *oldestPending)) oldestPending = created;
      }
    }
    if (!t.Status.Err.empty()) {
      const std::optional<Rfc3339Time> time = ParseRfc3339Time(t.Status.Timestamp);
      // nullopt orders below every time, so an unparsed stamp only wins alone.
      if (newestError == nullptr || time > newestErrorTime) {
        newestError = &t;
        newestErrorTime = time;
      }
    }
  }
  if (newestError != nullptr) {
    f.lastError = newestError->Status.Err;
    if (newestErrorTime) f.lastErrorAt = newestErrorTime->seconds;
  }
  f.pendingSince = oldestPending.value_or(0);
  return f;
}

}  // namespace swarm::plugin
