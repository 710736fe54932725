// Package comms, protocol: the message records of the agent link, their type
// codes and names, and their JSON form.
//
// Writing (Marshal) gives compact JSON with the members in record order and
// Common's "id" and "type" first; members marked "omitted when empty" are left
// out when they hold their zero value. Strings are escaped as text/json.h says.
// Reading (Unmarshal) is the kit's record decoder (sdk/json/decode.h, where
// its rules are stated) in its strict form: a body malformed anywhere, also
// inside a member nothing reads, is refused whole. Errors returned are
// platform errors carrying the decoder's reason, field names in quotes.
//
// This package knows nothing of plugins.
#ifndef SDK_PLUGIN_COMMS_PROTOCOL_H_
#define SDK_PLUGIN_COMMS_PROTOCOL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/errs/errs.h"

namespace sdk::comms {

// The agent protocol version this kit speaks; registration requires the
// agent's version to equal it byte for byte, and the version block prints it.
inline constexpr std::string_view kProtocolVersion = "6.4.0";

// Message type codes ("type" member).
inline constexpr uint32_t kLogRequestType = 1;
inline constexpr uint32_t kRegisterRequestType = 2;
inline constexpr uint32_t kRegisterResponseType = 3;
inline constexpr uint32_t kStartRequestType = 4;
inline constexpr uint32_t kTerminateRequestType = 5;
inline constexpr uint32_t kExportRequestType = 6;
inline constexpr uint32_t kExportResponseType = 7;
inline constexpr uint32_t kConfigureRequestType = 8;
inline constexpr uint32_t kValidateRequestType = 9;
inline constexpr uint32_t kValidateResponseType = 10;
inline constexpr uint32_t kPeriodRequestType = 11;
inline constexpr uint32_t kPeriodResponseType = 12;

// The type's name ("Log Request", ...); empty for an unknown code.
std::string GetRequestName(uint32_t code);

struct Common {
  uint32_t Id = 0;    // "id"
  uint32_t Type = 0;  // "type"
};

struct LogRequest : Common {
  uint32_t Severity = 0;  // "severity", always written
  std::string Message;    // "message", always written
};

struct RegisterRequest : Common {
  std::string ProtocolVersion;  // "version"
};

struct RegisterResponse : Common {
  std::string Name;                  // "name", always written
  std::vector<std::string> Metrics;  // "metrics", omitted when empty
  uint32_t Interfaces = 0;           // "interfaces", omitted when 0
  std::string Error;                 // "error", omitted when empty
};

// "private_options" of Validate and Configure Requests: the compact JSON text
// of any JSON value; no value when absent or null.
using RawJson = std::optional<std::string>;

struct ValidateRequest : Common {
  RawJson PrivateOptions;  // "private_options"
};

struct ValidateResponse : Common {
  std::string Error;  // "error", omitted when empty
};

struct GlobalOptions {
  int64_t Timeout = 0;   // "Timeout"
  std::string SourceIP;  // "SourceIP"
};

struct ConfigureRequest : Common {
  std::optional<comms::GlobalOptions> GlobalOptions;  // "global_options", absent or null: none
  RawJson PrivateOptions;                             // "private_options"
};

struct ExportRequest : Common {
  std::string Key;                  // "key"
  std::vector<std::string> Params;  // "parameters", omitted when empty
  int64_t Timeout = 0;              // "timeout"
};

struct ExportResponse : Common {
  // "value": the JSON text of the value, written as is; omitted when absent.
  // A text value is held here already encoded as a JSON string.
  std::optional<std::string> Value;
  std::string Error;  // "error", omitted when empty
};

// Encoding: compact JSON of the record, appended to out.
void Marshal(const Common& r, std::string& out);
void Marshal(const LogRequest& r, std::string& out);
void Marshal(const RegisterRequest& r, std::string& out);
void Marshal(const RegisterResponse& r, std::string& out);
void Marshal(const ValidateRequest& r, std::string& out);
void Marshal(const ValidateResponse& r, std::string& out);
void Marshal(const ConfigureRequest& r, std::string& out);
void Marshal(const ExportRequest& r, std::string& out);
void Marshal(const ExportResponse& r, std::string& out);

// Decoding into one of the records above (Unmarshal<ExportRequest>(body)):
// the record, or a platform error with the reason. Defined for those records
// only; another type fails to link.
template <typename R>
errs::Result<R> Unmarshal(std::string_view body);

}  // namespace sdk::comms

#endif  // SDK_PLUGIN_COMMS_PROTOCOL_H_
