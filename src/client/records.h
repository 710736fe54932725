// Engine records decoded from the Docker Engine's JSON answers.
//
// Decoded by the kit's record decoder (sdk/json/decode.h) with its rules:
// member names match exactly or without regard to letter case, and a later
// member overwrites an earlier one; absent or null members stay empty; unknown
// members are ignored, whatever they hold; invalid UTF-8 and lone surrogates
// read as U+FFFD; a value of the wrong JSON type fails the whole decode with a
// platform error carrying the reason after "json: " (the handlers wrap it in
// "cannot unmarshal JSON"). Malformed JSON inside a member nothing reads is
// skipped unchecked, but anything after the top-level value is refused.
#ifndef SRC_CLIENT_RECORDS_H_
#define SRC_CLIENT_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/errs/errs.h"

namespace swarm::client {

struct ReplicatedService {
  std::optional<uint64_t> Replicas;
};

struct GlobalService {};

struct ServiceMode {
  std::optional<ReplicatedService> Replicated;
  std::optional<GlobalService> Global;  // {} counts as present
};

struct ServiceSpec {
  std::string Name;
  ServiceMode Mode;
  std::optional<std::map<std::string, std::string>> Labels;
};

struct Service {
  std::string ID;
  ServiceSpec Spec;
};

struct TaskContainerStatus {
  std::string ContainerID;
  int64_t ExitCode = 0;
};

struct TaskStatus {
  std::string State;
  std::string Timestamp;
  std::optional<TaskContainerStatus> ContainerStatus;
};

struct Task {
  std::string ID;
  std::string ServiceID;
  TaskStatus Status;
  std::string DesiredState;
};

struct ErrorMessage {
  std::string Message;  // "message"
};

// The two members of the Engine's /version answer that decide which API
// version prefix the client speaks.
struct EngineVersion {
  std::string ApiVersion;     // "ApiVersion": the newest version served
  std::string MinAPIVersion;  // "MinAPIVersion": the oldest version served
};

// How many bytes of spare capacity an answer's body needs to be decoded where
// it stands (reserve the body's length plus these); a body with less is
// first copied into a padded buffer of the decoding thread, which for the
// largest lists costs about a tenth of the decode.
inline constexpr size_t kBodyPadding = 64;

// Decode a JSON array (null gives an empty list). Null on success.
sdk::errs::Error DecodeServices(const std::string& body, std::vector<Service>* out);
sdk::errs::Error DecodeTasks(const std::string& body, std::vector<Task>* out);
// Decode an error body: an object whose "message" is a string or null, or null.
sdk::errs::Error DecodeErrorMessage(std::string_view body, ErrorMessage* out);
// Decode the /version answer: an object (members absent or null stay empty).
sdk::errs::Error DecodeVersion(std::string_view body, EngineVersion* out);

}  // namespace swarm::client

#endif  // SRC_CLIENT_RECORDS_H_
