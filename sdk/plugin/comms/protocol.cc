/*
 * Converts the agent protocol's messages between C++ structs and JSON text, and gives message type
 * codes a readable name. For writing, each Marshal overload builds one ObjectWriter on the
 * caller's string, writes the id and type, then the message's own members in a fixed order. For
 * reading, Unmarshal hands the body to the generic record decoder, which is steered by a Schema
 * specialization per struct. The two directions share no table: a key appears once in Marshal and
 * once in Schema, so a renamed or added member must be changed in both.
 */
#include "sdk/plugin/comms/protocol.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/json/decode.h"
#include "sdk/text/json.h"

namespace sdk::comms {

// An unlisted code is no error here: it takes the default branch, so a new message type needs its
// own case to be named.
std::string GetRequestName(uint32_t code) {
  switch (code) {
    case kLogRequestType:
      return "Log Request";
    case kRegisterRequestType:
      return "Register Request";
    case kRegisterResponseType:
      return "Register Response";
    case kStartRequestType:
      return "Start Request";
    case kTerminateRequestType:
      return "Terminate Request";
    case kExportRequestType:
      return "Export Request";
    case kExportResponseType:
      return "Export Response";
    case kConfigureRequestType:
      return "Configure Request";
    case kValidateRequestType:
      return "Validate Request";
    case kValidateResponseType:
      return "Validate Response";
    case kPeriodRequestType:
      return "Period Request";
    case kPeriodResponseType:
      return "Period Response";
    default:
      return "";
  }
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Appends the members of an object one after another, placing the commas.
class ObjectWriter {
 public:
  // Appends to what the string already holds and never clears it, which is what lets an object be
  // nested in another on the same string.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // The closing brace is written when the writer goes out of scope, so the text is complete only
  // after that, and the string must outlive the writer.
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void Uint(std::string_view name, uint64_t v) {
    Name(name);
    AppendInteger(v);
  }
  void Int(std::string_view name, int64_t v) {
    Name(name);
    AppendInteger(v);
  }
  void String(std::string_view name, std::string_view v) {
    Name(name);
    text::AppendJsonString(out_, v);
  }
  // The elements get their own comma rule, by index, apart from first_. {"a", "b"} becomes
  // ["a","b"], and an empty vector becomes [].
  void Strings(std::string_view name, const std::vector<std::string>& v) {
    Name(name);
    out_.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_.push_back(',');
      text::AppendJsonString(out_, v[i]);
    }
    out_.push_back(']');
  }
  // Pre-encoded JSON text, written as is; null when there is none.
  void Raw(std::string_view name, const std::optional<std::string>& v) {
    Name(name);
    // The text is neither escaped nor checked, so it must be one complete JSON value or the whole
    // message becomes malformed.
    out_.append(v ? std::string_view(*v) : std::string_view("null"));
  }
  void Global(std::string_view name, const std::optional<GlobalOptions>& v) {
    Name(name);
    if (!v) {
      // Returns before the inner writer exists; its constructor and destructor would otherwise put
      // braces after the null.
      out_.append("null");
      return;
    }
    // A second writer on the same string with a first_ of its own, so its first member gets no
    // comma. It is destroyed on return, which closes the nested object before the outer one writes
    // its next member.
    ObjectWriter inner(out_);
    inner.Int("Timeout", v->Timeout);
    inner.String("SourceIP", v->SourceIP);
  }
  void Common(const comms::Common& c) {
    Uint("id", c.Id);
    Uint("type", c.Type);
  }

 private:
  // Must run exactly once before each value, since it places both the comma and the colon. For Id
  // 7 and Type 3 the first call adds no comma and the second does: {"id":7,"type":3}.
  void Name(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    text::AppendJsonString(out_, name);
    out_.push_back(':');
  }
  template <typename T>
  void AppendInteger(T v) {
    // The longest 64-bit values take 20 characters, signed or unsigned, so 24 suffice and to_chars
    // cannot run out of room. It writes no terminating zero, hence the append up to res.ptr.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

// A struct that converts to Common but has no overload of its own would be taken here, and its
// other members would be left out silently.
void Marshal(const Common& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
}

void Marshal(const LogRequest& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  w.Uint("severity", r.Severity);
  w.String("message", r.Message);
}

void Marshal(const RegisterRequest& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  w.String("version", r.ProtocolVersion);
}

void Marshal(const RegisterResponse& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  w.String("name", r.Name);
  // Empty metrics, zero interfaces and an empty error are left out altogether, so the receiver
  // cannot tell them from members never set.
  if (!r.Metrics.empty()) w.Strings("metrics", r.Metrics);
  if (r.Interfaces != 0) w.Uint("interfaces", r.Interfaces);
  if (!r.Error.empty()) w.String("error", r.Error);
}

void Marshal(const ValidateRequest& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  // Written even when there are no options, as null, unlike the optional members of the responses.
  w.Raw("private_options", r.PrivateOptions);
}

void Marshal(const ValidateResponse& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  if (!r.Error.empty()) w.String("error", r.Error);
}

void Marshal(const ConfigureRequest& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  w.Global("global_options", r.GlobalOptions);
  w.Raw("private_options", r.PrivateOptions);
}

void Marshal(const ExportRequest& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  w.String("key", r.Key);
  if (!r.Params.empty()) w.Strings("parameters", r.Params);
  // Written also when zero, while an empty parameter list is omitted.
  w.Int("timeout", r.Timeout);
}

void Marshal(const ExportResponse& r, std::string& out) {
  ObjectWriter w(out);
  w.Common(r);
  // The check keeps Raw from writing null: an absent value leaves the key out. Value and error are
  // tested separately, so a response may carry both, one or neither.
  if (r.Value) w.Raw("value", r.Value);
  if (!r.Error.empty()) w.String("error", r.Error);
}

// ---------------------------------------------------------------------------
// Reading
//
// The kit's record decoder, in its strict form: an agent body is refused
// whole when it is malformed anywhere, also inside a member nothing reads,
// and so a body that is no JSON at all ends the request loop.

namespace {

// Shared by every Unmarshal instantiation, so a change here alters how all message types are read.
constexpr json::Options kOptions{
    .quote_fields = true, .strict = true, .target = "a message object"};

}  // namespace
}  // namespace sdk::comms

namespace sdk::json {

// The members of Common ("id", "type") stand at the top level of every
// message, first.
template <>
struct Schema<comms::Common> {
  using R = comms::Common;
  static constexpr std::string_view kName = "Common";
  static constexpr std::array kFields = {Member<R, &R::Id>("id"), Member<R, &R::Type>("type")};
};

template <>
struct Schema<comms::LogRequest> {
  using R = comms::LogRequest;
  static constexpr std::string_view kName = "LogRequest";
  // Lists id and type again, because a schema names all the members of its struct and takes
  // nothing from the one for Common.
  static constexpr std::array kFields = {Member<R, &R::Id>("id"), Member<R, &R::Type>("type"),
                                         Member<R, &R::Severity>("severity"),
                                         Member<R, &R::Message>("message")};
};

template <>
struct Schema<comms::RegisterRequest> {
  using R = comms::RegisterRequest;
  static constexpr std::string_view kName = "RegisterRequest";
  static constexpr std::array kFields = {Member<R, &R::Id>("id"), Member<R, &R::Type>("type"),
                                         Member<R, &R::ProtocolVersion>("version")};
};

template <>
struct Schema<comms::RegisterResponse> {
  using R = comms::RegisterResponse;
  static constexpr std::string_view kName = "RegisterResponse";
  // The last three keys may be missing from a body that Marshal wrote, as it skips them when empty
  // or zero.
  static constexpr std::array kFields = {Member<R, &R::Id>("id"),
                                         Member<R, &R::Type>("type"),
                                         Member<R, &R::Name>("name"),
                                         Member<R, &R::Metrics>("metrics"),
                                         Member<R, &R::Interfaces>("interfaces"),
                                         Member<R, &R::Error>("error")};
};

template <>
struct Schema<comms::ValidateRequest> {
  using R = comms::ValidateRequest;
  static constexpr std::string_view kName = "ValidateRequest";
  // The member that Marshal writes with Raw is bound with RawMember here; the two choices belong
  // together. Both helpers must yield the same type, since std::array deduces its element type
  // from the list.
  static constexpr std::array kFields = {Member<R, &R::Id>("id"), Member<R, &R::Type>("type"),
                                         RawMember<R, &R::PrivateOptions>("private_options")};
};

template <>
struct Schema<comms::ValidateResponse> {
  using R = comms::ValidateResponse;
  static constexpr std::string_view kName = "ValidateResponse";
  static constexpr std::array kFields = {Member<R, &R::Id>("id"), Member<R, &R::Type>("type"),
                                         Member<R, &R::Error>("error")};
};

// Named "object" in type errors, as the agent link always has.
template <>
struct Schema<comms::GlobalOptions> {
  using R = comms::GlobalOptions;
  static constexpr std::string_view kName = "object";
  // These keys are capitalized, unlike those of the messages, and match what ObjectWriter::Global
  // writes.
  static constexpr std::array kFields = {Member<R, &R::Timeout>("Timeout"),
                                         Member<R, &R::SourceIP>("SourceIP")};
};

template <>
struct Schema<comms::ConfigureRequest> {
  using R = comms::ConfigureRequest;
  static constexpr std::string_view kName = "ConfigureRequest";
  // global_options has a struct type with its own Schema, which is specialized above because a
  // specialization must be declared before its first use.
  static constexpr std::array kFields = {Member<R, &R::Id>("id"), Member<R, &R::Type>("type"),
                                         Member<R, &R::GlobalOptions>("global_options"),
                                         RawMember<R, &R::PrivateOptions>("private_options")};
};

template <>
struct Schema<comms::ExportRequest> {
  using R = comms::ExportRequest;
  static constexpr std::string_view kName = "ExportRequest";
  static constexpr std::array kFields = {
      Member<R, &R::Id>("id"), Member<R, &R::Type>("type"), Member<R, &R::Key>("key"),
      Member<R, &R::Params>("parameters"), Member<R, &R::Timeout>("timeout")};
};

template <>
struct Schema<comms::ExportResponse> {
  using R = comms::ExportResponse;
  static constexpr std::string_view kName = "ExportResponse";
  static constexpr std::array kFields = {Member<R, &R::Id>("id"), Member<R, &R::Type>("type"),
                                         RawMember<R, &R::Value>("value"),
                                         Member<R, &R::Error>("error")};
};

}  // namespace sdk::json

namespace sdk::comms {

// Defined here rather than in a header, so other source files can link only against the
// instantiations listed below.
template <typename R>
errs::Result<R> Unmarshal(std::string_view body) {
  return json::DecodeObject<R>(body, kOptions);
}

// A new message type needs a line here, after its Schema specialization; without one, callers in
// other files fail to link.
template errs::Result<Common> Unmarshal(std::string_view body);
template errs::Result<LogRequest> Unmarshal(std::string_view body);
template errs::Result<RegisterRequest> Unmarshal(std::string_view body);
template errs::Result<RegisterResponse> Unmarshal(std::string_view body);
template errs::Result<ValidateRequest> Unmarshal(std::string_view body);
template errs::Result<ValidateResponse> Unmarshal(std::string_view body);
template errs::Result<ConfigureRequest> Unmarshal(std::string_view body);
template errs::Result<ExportRequest> Unmarshal(std::string_view body);
template errs::Result<ExportResponse> Unmarshal(std::string_view body);

}  // namespace sdk::comms
