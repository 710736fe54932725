/*
 * Turns a JSON state document into texts ready to be served, and reads faults written as key=value
 * text or as JSON objects. LoadState empties its output, sets the version, then reads tasks before
 * services, because a service's counts come from the tasks gathered by then; nodes, networks, info
 * and faults follow. LoadStateFile hands it a file's text, and fault objects go member by member
 * through ParseFault, so both notations share one set of checks. A null Error means success; after
 * any other, the output may be partly filled. Syntax, version, info and faults can fail a load,
 * while a missing or mistyped member of a record just becomes an empty string.
 */
#include "tools/fake_engine/state.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "sdk/text/errno_text.h"
#include "sdk/text/json.h"
#include "src/client/version/api_version.h"

namespace fake_engine {
namespace {

using sdk::errs::Error;

// Also what LoadState falls back to when the document has no "version".
constexpr std::string_view kEngine20Version =
    R"({"Platform":{"Name":""},"Version":"20.10.24","ApiVersion":"1.41","MinAPIVersion":"1.12",)"
    R"("GitCommit":"5d6db84","GoVersion":"go1.19.8","Os":"linux","Arch":"amd64"})";
constexpr std::string_view kEngine29Version =
    R"({"Platform":{"Name":""},"Version":"29.1.3","ApiVersion":"1.52","MinAPIVersion":"1.44",)"
    R"("GitCommit":"f52814d","GoVersion":"go1.25.5","Os":"linux","Arch":"amd64"})";
constexpr std::string_view kNoSwarmInfo =
    R"({"Swarm":{"NodeID":"","NodeAddr":"","LocalNodeState":"inactive","ControlAvailable":false,)"
    R"("Error":"","RemoteManagers":null}})";

// Reads errno, so it has to come right after the failed call, before another call can change it.
Error systemError(std::string_view what) {
  return sdk::errs::Platform(std::string(what) + ": " + sdk::text::ErrnoText(errno));
}

std::string jsonText(simdjson::dom::element e) { return simdjson::to_string(e); }

// Gives "" when the key is missing, its value is no string or obj is no object, so callers can't
// tell these cases from an empty string.
std::string member(simdjson::dom::element obj, std::string_view key) {
  std::string_view s;
  if (obj[key].get(s) == simdjson::SUCCESS) return std::string(s);
  return "";
}

// Adds the object's members to *f one at a time. ParseFault changes just the fields it is given,
// so the repeated calls build up one fault.
Error parseFaultObject(simdjson::dom::object obj, Fault* f) {
  for (auto field : obj) {
    std::string_view key = field.key;
    std::string_view s;
    int64_t n = 0;
    // The two reads exclude each other: a JSON string gives text, a whole number that fits int64_t
    // gives its decimal form. So {"times":-1} becomes "times=-1", while true, null or 1.5 is
    // refused below unless the key is "body".
    bool isText = field.value.get(s) == simdjson::SUCCESS;
    bool isInt = field.value.get(n) == simdjson::SUCCESS;
    std::string value = isText ? std::string(s) : (isInt ? std::to_string(n) : "");
    if (key == "body" && !isText) {
      // A JSON value stands for its own compact text, as the Engine writes it.
      f->body = jsonText(field.value) + "\n";
      continue;
    }
    if (!isText && !isInt) {
      return sdk::errs::Platform("fault member \"" + std::string(key) + "\": not a text or number");
    }
    ORV_RETURN_IF_ERROR(ParseFault(std::string(key) + "=" + value, f));
  }
  return nullptr;
}

// In the order of Fault::Action.
constexpr std::string_view kActionNames[] = {
    "answer", "hang", "close", "close-mid-body", "hang-mid-body", "endless-body", "short-length",
    "stale-first",
};
// Compares the number of names with the last enumerator: kStaleFirst is 7, so 8 names are needed.
// It can't notice two swapped names, and an action added after kStaleFirst has to take its place
// here.
static_assert(std::size(kActionNames) == static_cast<size_t>(Fault::Action::kStaleFirst) + 1);

// The index of the name is the enumerator's value: "close-mid-body" is at index 3, which is
// kCloseMidBody. The match is exact, case included.
std::optional<Fault::Action> actionNamed(std::string_view name) {
  for (size_t i = 0; i < std::size(kActionNames); ++i) {
    if (kActionNames[i] == name) return static_cast<Fault::Action>(i);
  }
  return std::nullopt;
}

// The object's compact text without one of its members.
std::string withoutMember(simdjson::dom::object obj, std::string_view key) {
  std::string out = "{";
  for (auto field : obj) {
    if (field.key == key) continue;
    // The length tells whether a member has been written yet, so no stray comma appears even if
    // the left-out member came first.
    if (out.size() > 1) out += ',';
    sdk::text::AppendJsonString(out, field.key);
    out += ':';
    out += jsonText(field.value);
  }
  return out + "}";
}

// A missing, negative, fractional or non-numeric value counts as 0.
uint64_t unsignedMember(simdjson::dom::element obj, std::string_view key) {
  uint64_t n = 0;
  if (obj[key].get(n) == simdjson::SUCCESS) return n;
  return 0;
}

// Whether a task has ended: the states from "complete" on.
bool ended(std::string_view state) {
  // Any other state, the empty one of a task without a status included, counts as not ended.
  for (std::string_view s : {"complete", "shutdown", "failed", "rejected", "remove", "orphaned"}) {
    if (state == s) return true;
  }
  return false;
}

// What the Engine counts for a service with status=true: its running tasks
// (by state, whatever is desired: a lost node's task still counts), the tasks
// it wants, and completed tasks. It wants a replicated service's replicas, a
// global service's tasks meant to run, a replicated job's MaxConcurrent (the
// tasks run at once, even once the job is done; unset, 1) and a global job's
// tasks not yet ended (a running one's desired state is "complete").
std::string countedStatus(simdjson::dom::element service,
                          const std::vector<std::pair<std::string, std::string>>& tasks,
                          const std::vector<std::string>& taskStates, std::string_view id) {
  // tasks[i] holds a service ID and a desired state, and taskStates[i] the actual state of the
  // same task; both vectors must have the same length and order. One task can raise several
  // counters: desired "complete" and state "running" raises running and jobUnended.
  uint64_t running = 0, completed = 0, meantToRun = 0, jobUnended = 0;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (tasks[i].first != id) continue;
    if (taskStates[i] == "running") ++running;
    if (taskStates[i] == "complete") ++completed;
    if (tasks[i].second == "running") ++meantToRun;
    if (tasks[i].second == "complete" && !ended(taskStates[i])) ++jobUnended;
  }
  // The value for a global service, and for one without a mode known below. Two tasks meant to run
  // and one with desired state "shutdown" give 2.
  uint64_t desired = meantToRun;
  simdjson::dom::element mode, m;
  if (service["Spec"]["Mode"].get(mode) == simdjson::SUCCESS) {
    // The object check lets a mode that is present but null fall through to the next one.
    if (mode["Replicated"].get(m) == simdjson::SUCCESS && m.is_object()) {
      desired = unsignedMember(m, "Replicas");
    } else if (mode["ReplicatedJob"].get(m) == simdjson::SUCCESS && m.is_object()) {
      uint64_t maxConcurrent = 1;
      desired = m["MaxConcurrent"].get(maxConcurrent) == simdjson::SUCCESS ? maxConcurrent : 1;
    } else if (mode["GlobalJob"].get(m) == simdjson::SUCCESS && m.is_object()) {
      desired = jobUnended;
    }
  }
  // A bare member without outer braces, for LoadState to splice into the service's object.
  // Replicas 3 with two running tasks gives RunningTasks 2, DesiredTasks 3 and CompletedTasks 0.
  return R"("ServiceStatus":{"RunningTasks":)" + std::to_string(running) +
         R"(,"DesiredTasks":)" + std::to_string(desired) + R"(,"CompletedTasks":)" +
         std::to_string(completed) + "}";
}

}  // namespace

// The views point at string literals, so they outlive the returned vector.
std::vector<std::string_view> FaultActionNames() {
  return {std::begin(kActionNames), std::end(kActionNames)};
}

std::string_view Engine20Version() { return kEngine20Version; }
std::string_view Engine29Version() { return kEngine29Version; }
std::string_view NoSwarmInfo() { return kNoSwarmInfo; }

Error SetVersion(std::string_view versionJson, State* state) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto code = parser.parse(versionJson.data(), versionJson.size()).get(root);
      code != simdjson::SUCCESS || !root.is_object()) {
    return sdk::errs::Platform("version: not a JSON object");
  }
  // These are replaced before they are checked. On the error below, versionJson still holds its
  // former text, so the state no longer agrees with itself and the caller has to give it up.
  state->apiVersion = member(root, "ApiVersion");
  state->minApiVersion = member(root, "MinAPIVersion");
  state->engineVersion = member(root, "Version");
  if (!swarm::client::ParseApiVersion(state->apiVersion) ||
      !swarm::client::ParseApiVersion(state->minApiVersion)) {
    return sdk::errs::Platform("version: \"ApiVersion\" and \"MinAPIVersion\" must be versions");
  }
  state->versionJson = jsonText(root);
  return nullptr;
}

// A list that is missing or no array is skipped, which leaves its vector empty. The records own
// copies of their texts, as the parsed elements are gone once the local parser is.
Error LoadState(std::string_view json, State* out) {
  *out = State{};
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  if (auto code = parser.parse(json.data(), json.size()).get(root); code != simdjson::SUCCESS) {
    return sdk::errs::Platform(std::string("state: ") + simdjson::error_message(code));
  }
  simdjson::dom::element version;
  // Only a missing member brings the default; "version":null is passed on and refused as no
  // object.
  const bool versionGiven = root["version"].get(version) == simdjson::SUCCESS;
  ORV_RETURN_IF_ERROR(
      SetVersion(versionGiven ? jsonText(version) : std::string(kEngine20Version), out));
  simdjson::dom::array list;
  // Each task's service and desired state, and its state, for the counts.
  std::vector<std::pair<std::string, std::string>> taskOwners;
  std::vector<std::string> taskStates;
  if (root["tasks"].get(list) == simdjson::SUCCESS) {
    for (auto t : list) {
      out->tasks.push_back(
          {member(t, "ID"), member(t, "ServiceID"), member(t, "DesiredState"), jsonText(t)});
      taskOwners.emplace_back(out->tasks.back().serviceId, out->tasks.back().desiredState);
      simdjson::dom::element status;
      // Pushes an empty state for a task without one, since skipping it would shift the later
      // states onto the wrong tasks.
      taskStates.push_back(t["Status"].get(status) == simdjson::SUCCESS ? member(status, "State")
                                                                         : "");
    }
  }
  if (root["services"].get(list) == simdjson::SUCCESS) {
    for (auto s : list) {
      simdjson::dom::element spec;
      std::string name;
      if (s["Spec"].get(spec) == simdjson::SUCCESS) name = member(spec, "Name");
      State::Service service{member(s, "ID"), name, jsonText(s), ""};
      simdjson::dom::object obj;
      simdjson::dom::element recorded;
      if (s.get(obj) == simdjson::SUCCESS &&
          obj["ServiceStatus"].get(recorded) == simdjson::SUCCESS) {
        // The full text has to be copied before the next line replaces it with the one lacking the
        // status.
        service.jsonWithStatus = service.json;
        service.json = withoutMember(obj, "ServiceStatus");
      } else if (s.get(obj) == simdjson::SUCCESS) {
        service.jsonWithStatus = service.json;
        service.jsonWithStatus.pop_back();  // the closing brace
        // Reopened, {"ID":"a"} ends in a member and needs a comma, but {} leaves just the brace,
        // of length 1, and must not get one.
        if (service.jsonWithStatus.size() > 1) service.jsonWithStatus += ',';
        service.jsonWithStatus += countedStatus(s, taskOwners, taskStates, service.id) + "}";
      } else {
        service.jsonWithStatus = service.json;  // no object: served as it is
      }
      out->services.push_back(std::move(service));
    }
  }
  if (root["nodes"].get(list) == simdjson::SUCCESS) {
    for (auto n : list) {
      simdjson::dom::element spec, description;
      std::string name, role, membership;
      if (n["Spec"].get(spec) == simdjson::SUCCESS) {
        name = member(spec, "Name");
        role = member(spec, "Role");
        membership = member(spec, "Membership");
      }
      if (name.empty() && n["Description"].get(description) == simdjson::SUCCESS) {
        name = member(description, "Hostname");
      }
      if (membership.empty()) membership = "accepted";
      out->nodes.push_back({member(n, "ID"), name, role, membership, jsonText(n)});
    }
  }
  if (root["networks"].get(list) == simdjson::SUCCESS) {
    // Networks spell the key "Id", the other records "ID", and the lookup minds case.
    for (auto n : list) out->networks.push_back({member(n, "Id"), jsonText(n)});
  }
  simdjson::dom::element info;
  if (root["info"].get(info) == simdjson::SUCCESS) {
    // A null or a list is an error here; only a missing "info" gets the default.
    if (!info.is_object()) return sdk::errs::Platform("state: \"info\" is no object");
    out->infoJson = jsonText(info);
  } else {
    out->infoJson = kNoSwarmInfo;
  }
  if (root["faults"].get(list) == simdjson::SUCCESS) {
    for (auto f : list) {
      simdjson::dom::object obj;
      if (f.get(obj) != simdjson::SUCCESS)
        return sdk::errs::Platform("state: a fault is no object");
      Fault fault;
      // The first bad fault ends the load; the good ones keep the document's order.
      ORV_RETURN_IF_ERROR(parseFaultObject(obj, &fault));
      out->faults.push_back(std::move(fault));
    }
  }
  return nullptr;
}

// If the file can't be opened, *out stays untouched. An empty file reaches LoadState as empty
// text, which fails there as invalid JSON.
Error LoadStateFile(const std::string& path, State* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return systemError("open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return LoadState(ss.str(), out);
}

// Reads one pair per round and leaves unnamed fields of *out as they were. A repeated key
// overwrites the earlier value, and pairs before a bad one stay applied. "status=503,body=a,b"
// sets status 503, then body "a,b".
Error ParseFault(std::string_view spec, Fault* out) {
  while (!spec.empty()) {
    size_t eq = spec.find('=');
    if (eq == std::string_view::npos) {
      return sdk::errs::Platform("fault: \"" + std::string(spec) + "\" is not key=value");
    }
    std::string key(spec.substr(0, eq));
    spec.remove_prefix(eq + 1);
    std::string value;
    if (key == "body") {  // the rest, commas included
      value = std::string(spec);
      spec = {};
    } else {
      size_t comma = spec.find(',');
      value = std::string(spec.substr(0, comma));
      // After the last pair this leaves spec empty, which ends the loop; a single trailing comma
      // does the same and is accepted.
      spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    }
    // The whole value must be a number in int's range: "10ms", "+5", an empty value and an
    // overflowing one all fail.
    auto number = [&](int* n) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), *n);
      return ec == std::errc() && p == value.data() + value.size();
    };
    // Takes no minus sign, as the target is unsigned.
    auto number64 = [&](uint64_t* n) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), *n);
      return ec == std::errc() && p == value.data() + value.size();
    };
    // The conditions below test the value along with the key, so a refused value falls through to
    // the last branch: "status=99" parses, misses the range and is reported as bad.
    int n = 0;
    uint64_t big = 0;
    if (key == "path") {
      out->path = value;
    } else if (key == "service") {
      out->service = value;
    } else if (key == "status" && number(&n) && n >= 100 && n <= 999) {
      out->status = n;
    } else if (key == "delay" && number(&n) && n >= 0) {
      out->delayMs = n;
    } else if (key == "times" && number(&n)) {
      // No lower bound, because -1 is a valid value here.
      out->times = n;
    } else if (key == "body") {
      out->body = value;
    } else if (key == "action" && actionNamed(value)) {
      out->action = *actionNamed(value);
    } else if (key == "size" && number64(&big)) {
      out->size = big;
    } else if (key == "gap" && number(&n) && n >= 0) {
      out->gapMs = n;
    } else if (key == "encoding" && value == "auto") {
      out->encoding = Fault::Encoding::kAuto;
    } else if (key == "encoding" && value == "sized") {
      out->encoding = Fault::Encoding::kSized;
    } else if (key == "encoding" && value == "chunked") {
      out->encoding = Fault::Encoding::kChunked;
    } else {
      // Reached by unknown keys and by known keys with a refused value alike.
      return sdk::errs::Platform("fault: bad " + key + " \"" + value + "\"");
    }
  }
  return nullptr;
}

}  // namespace fake_engine
