// The swarm state a fake Engine serves and the faults that bend its answers:
// the records, the state document's reader and the fault syntax of
// --fault and of the state's "faults" (README.md).
//
// Thread-safety: plain values and pure functions.
#ifndef TOOLS_FAKE_ENGINE_STATE_H_
#define TOOLS_FAKE_ENGINE_STATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/errs/errs.h"

namespace fake_engine {

// A deviation from the normal answer for the requests it matches.
struct Fault {
  enum class Action {
    kAnswer,        // answer (with the status and body below, if given)
    kHang,          // never answer; keep the connection until the client leaves
    kClose,         // close the connection without answering
    kCloseMidBody,  // send the head and half of the body, then close
    kHangMidBody,   // send the head and half of the body, then keep still
    kEndlessBody,   // send a chunked head, then chunks until the client leaves
    kShortLength,   // announce half the body's length, send half, the rest after gapMs
    kStaleFirst,    // a whole answer of body (padded to size) in the same write before the answer
  };
  enum class Encoding { kAuto, kSized, kChunked };

  std::string path;     // exact request path without query ("/v1.41/tasks"); empty: any
  std::string service;  // only requests whose "service" filter names this ID or name
  std::optional<int> status;
  std::optional<std::string> body;
  int delayMs = 0;  // before the answer (or the close)
  Action action = Action::kAnswer;
  Encoding encoding = Encoding::kAuto;
  int times = -1;  // matching requests it applies to; -1: all
  // Pads the body with spaces to this many bytes (0: as it is), streamed, so
  // that an answer of gigabytes costs no memory. The spaces go after the
  // opening [ or { of a JSON body, which so stays valid and means the same.
  uint64_t size = 0;
  int gapMs = 300;  // kShortLength: pause before the rest of the body
};

// The answers to serve. Services, tasks and nodes are kept as compact JSON
// texts, with the few members the filters and the service counts read.
struct State {
  struct Service {
    std::string id;
    std::string name;
    std::string json;  // without ServiceStatus, as GET /services gives it
    // With the Engine's ServiceStatus, as GET /services?status=true gives it:
    // the one the state holds, else counted from the state's tasks.
    std::string jsonWithStatus;
  };
  struct Task {
    std::string id;
    std::string serviceId;
    std::string desiredState;
    std::string json;
  };
  struct Node {
    std::string id;
    std::string name;        // Spec.Name, else Description.Hostname, as the Engine names it
    std::string role;        // Spec.Role
    std::string membership;  // Spec.Membership, else "accepted": every node listed has joined
    std::string json;
  };
  // A network as GET /networks gives it, served as it is.
  struct Network {
    std::string id;  // "Id"
    std::string json;
  };
  std::vector<Service> services;
  std::vector<Task> tasks;
  std::vector<Node> nodes;
  std::vector<Network> networks;
  std::string infoJson;       // the /info answer
  std::string versionJson;    // the /version answer
  std::string apiVersion;     // its "ApiVersion"
  std::string minApiVersion;  // its "MinAPIVersion"
  std::string engineVersion;  // its "Version"
  std::vector<Fault> faults;
};

// The /version answer of an Engine of the 20.10 line (API 1.12 to 1.41) and of
// one of the 29 line, which refuses API versions below 1.44.
std::string_view Engine20Version();
std::string_view Engine29Version();

// The /info answer when the state has none: an Engine in no swarm.
std::string_view NoSwarmInfo();

// Reads a state document: {"version":{...},"info":{...},"services":[...],
// "tasks":[...],"nodes":[...],"networks":[...],"faults":[...]}; every member
// may be left out.
sdk::errs::Error LoadState(std::string_view json, State* out);
sdk::errs::Error LoadStateFile(const std::string& path, State* out);
// Replaces the /version answer (and so the API versions served).
sdk::errs::Error SetVersion(std::string_view versionJson, State* state);
// Parses "key=value,key=value,...": path, service, status, delay (ms), action
// (answer|hang|close|close-mid-body|hang-mid-body|endless-body|short-length), encoding
// (auto|sized|chunked), times, size (bytes), gap (ms) and body, which takes the rest of the
// text, commas included.
sdk::errs::Error ParseFault(std::string_view spec, Fault* out);
// The names ParseFault takes for action=, one for each Fault::Action.
std::vector<std::string_view> FaultActionNames();

}  // namespace fake_engine

#endif  // TOOLS_FAKE_ENGINE_STATE_H_
