#include "src/client/records.h"

#include <simdjson.h>

#include <array>
#include <limits>
#include <utility>

#include "sdk/text/json.h"

namespace swarm::client {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The one character outside ASCII that folds to each of these ASCII letters;
// the Engine's own decoder lets them match, so a member named with them does.
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // folds to k
constexpr std::string_view kLongS = "\xC5\xBF";           // folds to s

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reports whether key equals the (ASCII) member name without regard to case.
bool foldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char n : name) {
    n = lowerAscii(n);
    if (i >= key.size()) return false;
    if (lowerAscii(key[i]) == n) {
      ++i;
    } else if (n == 'k' && key.substr(i, kKelvinSign.size()) == kKelvinSign) {
      i += kKelvinSign.size();
    } else if (n == 's' && key.substr(i, kLongS.size()) == kLongS) {
      i += kLongS.size();
    } else {
      return false;
    }
  }
  return i == key.size();
}

// The member chosen for one field of a record: an exact name beats one that
// matches only without regard to case; among equals the last one wins.
struct Pick {
  element value;
  int rank = 0;  // 0 none, 1 case-insensitive, 2 exact
  bool found() const { return rank != 0 && value.type() != element_type::NULL_VALUE; }
};

template <size_t N>
std::array<Pick, N> pickMembers(simdjson::dom::object obj,
                                const std::array<std::string_view, N>& names) {
  std::array<Pick, N> picks{};
  for (auto field : obj) {
    for (size_t i = 0; i < N; ++i) {
      int rank = field.key == names[i] ? 2 : (foldEqual(field.key, names[i]) ? 1 : 0);
      if (rank != 0 && rank >= picks[i].rank) picks[i] = Pick{field.value, rank};
    }
  }
  return picks;
}

// How a JSON value is named in a decoding error; numbers show their value.
std::string describe(element v) {
  switch (v.type()) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
    case element_type::INT64:
      return "number " + std::to_string(v.get_int64().value_unsafe());
    case element_type::UINT64:
      return "number " + std::to_string(v.get_uint64().value_unsafe());
    case element_type::DOUBLE: {
      std::string s = "number ";
      sdk::text::AppendJsonNumber(s, v.get_double().value_unsafe());
      return s;
    }
  }
  return "value";
}

// Walks one parsed document; the first type mismatch ends the decode.
class Decoder {
 public:
  const std::string& error() const { return error_; }

  bool elementMismatch(element v, std::string_view type) {
    error_ = "json: cannot unmarshal " + describe(v) + " into a list element of type " +
             std::string(type);
    return false;
  }

  bool mismatch(element v, std::string_view field, std::string_view type) {
    error_ = "json: cannot unmarshal " + describe(v) + " into field " + std::string(field) +
             " of type " + std::string(type);
    return false;
  }

  bool text(const Pick& p, std::string_view field, std::string* out) {
    out->clear();
    if (!p.found()) return true;
    std::string_view s;
    if (p.value.get(s) != simdjson::SUCCESS) return mismatch(p.value, field, "string");
    out->assign(s);
    return true;
  }

  bool int64(const Pick& p, std::string_view field, int64_t* out) {
    *out = 0;
    if (!p.found()) return true;
    if (p.value.type() != element_type::INT64) return mismatch(p.value, field, "int64");
    *out = p.value.get_int64().value_unsafe();
    return true;
  }

  bool uint64(const Pick& p, std::string_view field, std::optional<uint64_t>* out) {
    out->reset();
    if (!p.found()) return true;
    switch (p.value.type()) {
      case element_type::UINT64:
        *out = p.value.get_uint64().value_unsafe();
        return true;
      case element_type::INT64:
        if (int64_t n = p.value.get_int64().value_unsafe(); n >= 0) {
          *out = static_cast<uint64_t>(n);
          return true;
        }
        break;
      default:
        break;
    }
    return mismatch(p.value, field, "uint64");
  }

  // Fetches an object member: false on a wrong type, *present false when
  // absent or null.
  bool object(const Pick& p, std::string_view field, std::string_view type,
              simdjson::dom::object* obj, bool* present) {
    *present = false;
    if (!p.found()) return true;
    if (p.value.get(*obj) != simdjson::SUCCESS) return mismatch(p.value, field, type);
    *present = true;
    return true;
  }

  bool labels(const Pick& p, std::string_view field,
              std::optional<std::map<std::string, std::string>>* out) {
    out->reset();
    simdjson::dom::object obj;
    bool present;
    if (!object(p, field, "map[string]string", &obj, &present)) return false;
    if (!present) return true;
    auto& m = out->emplace();
    for (auto kv : obj) {
      std::string value;
      if (!text(Pick{kv.value, 2}, field, &value)) return false;
      m.insert_or_assign(std::string(kv.key), std::move(value));
    }
    return true;
  }

  bool mode(simdjson::dom::object obj, ServiceMode* out) {
    static constexpr std::array<std::string_view, 2> kNames = {"Replicated", "Global"};
    auto p = pickMembers(obj, kNames);
    simdjson::dom::object sub;
    bool present;
    if (!object(p[0], "Spec.Mode.Replicated", "ReplicatedService", &sub, &present)) return false;
    if (present) {
      static constexpr std::array<std::string_view, 1> kReplicated = {"Replicas"};
      auto& r = out->Replicated.emplace();
      if (!uint64(pickMembers(sub, kReplicated)[0], "Spec.Mode.Replicated.Replicas", &r.Replicas))
        return false;
    }
    if (!object(p[1], "Spec.Mode.Global", "GlobalService", &sub, &present)) return false;
    if (present) out->Global.emplace();
    return true;
  }

  bool service(element v, Service* out) {
    simdjson::dom::object obj;
    if (v.type() == element_type::NULL_VALUE) return true;
    if (v.get(obj) != simdjson::SUCCESS) return elementMismatch(v, "Service");
    static constexpr std::array<std::string_view, 2> kNames = {"ID", "Spec"};
    auto p = pickMembers(obj, kNames);
    if (!text(p[0], "ID", &out->ID)) return false;
    simdjson::dom::object spec;
    bool present;
    if (!object(p[1], "Spec", "ServiceSpec", &spec, &present)) return false;
    if (!present) return true;
    static constexpr std::array<std::string_view, 3> kSpec = {"Name", "Mode", "Labels"};
    auto s = pickMembers(spec, kSpec);
    if (!text(s[0], "Spec.Name", &out->Spec.Name)) return false;
    simdjson::dom::object mode_obj;
    if (!object(s[1], "Spec.Mode", "ServiceMode", &mode_obj, &present)) return false;
    if (present && !mode(mode_obj, &out->Spec.Mode)) return false;
    return labels(s[2], "Spec.Labels", &out->Spec.Labels);
  }

  bool task(element v, Task* out) {
    simdjson::dom::object obj;
    if (v.type() == element_type::NULL_VALUE) return true;
    if (v.get(obj) != simdjson::SUCCESS) return elementMismatch(v, "Task");
    static constexpr std::array<std::string_view, 4> kNames = {"ID", "ServiceID", "Status",
                                                               "DesiredState"};
    auto p = pickMembers(obj, kNames);
    if (!text(p[0], "ID", &out->ID) || !text(p[1], "ServiceID", &out->ServiceID) ||
        !text(p[3], "DesiredState", &out->DesiredState)) {
      return false;
    }
    simdjson::dom::object status;
    bool present;
    if (!object(p[2], "Status", "TaskStatus", &status, &present)) return false;
    if (!present) return true;
    static constexpr std::array<std::string_view, 3> kStatus = {"State", "Timestamp",
                                                                "ContainerStatus"};
    auto s = pickMembers(status, kStatus);
    if (!text(s[0], "Status.State", &out->Status.State) ||
        !text(s[1], "Status.Timestamp", &out->Status.Timestamp)) {
      return false;
    }
    simdjson::dom::object cs;
    if (!object(s[2], "Status.ContainerStatus", "TaskContainerStatus", &cs, &present)) return false;
    if (!present) return true;
    static constexpr std::array<std::string_view, 2> kContainer = {"ContainerID", "ExitCode"};
    auto c = pickMembers(cs, kContainer);
    auto& container = out->Status.ContainerStatus.emplace();
    return text(c[0], "Status.ContainerStatus.ContainerID", &container.ContainerID) &&
           int64(c[1], "Status.ContainerStatus.ExitCode", &container.ExitCode);
  }

 private:
  std::string error_;
};

// Parses body; the parser is per thread because exports decode concurrently.
sdk::errs::Error parse(std::string_view body, element* root) {
  thread_local simdjson::dom::parser parser;
  if (auto code = parser.parse(body.data(), body.size()).get(*root); code != simdjson::SUCCESS) {
    return sdk::errs::Platform(std::string("json: invalid JSON: ") + simdjson::error_message(code));
  }
  return nullptr;
}

template <typename Record, typename DecodeOne>
sdk::errs::Error decodeList(std::string_view body, std::string_view type, std::vector<Record>* out,
                            DecodeOne decode_one) {
  out->clear();
  element root;
  if (auto err = parse(body, &root)) return err;
  if (root.type() == element_type::NULL_VALUE) return nullptr;
  simdjson::dom::array items;
  if (root.get(items) != simdjson::SUCCESS) {
    return sdk::errs::Platform("json: cannot unmarshal " + describe(root) +
                               " into a list of type " + std::string(type));
  }
  Decoder d;
  std::vector<Record> records;
  records.reserve(items.size());
  for (element item : items) {
    if (!(d.*decode_one)(item, &records.emplace_back())) return sdk::errs::Platform(d.error());
  }
  *out = std::move(records);
  return nullptr;
}

}  // namespace

sdk::errs::Error DecodeServices(std::string_view body, std::vector<Service>* out) {
  return decodeList(body, "Service", out, &Decoder::service);
}

sdk::errs::Error DecodeTasks(std::string_view body, std::vector<Task>* out) {
  return decodeList(body, "Task", out, &Decoder::task);
}

sdk::errs::Error DecodeErrorMessage(std::string_view body, ErrorMessage* out) {
  out->Message.clear();
  element root;
  if (auto err = parse(body, &root)) return err;
  if (root.type() == element_type::NULL_VALUE) return nullptr;
  simdjson::dom::object obj;
  if (root.get(obj) != simdjson::SUCCESS) {
    return sdk::errs::Platform("json: cannot unmarshal " + describe(root) +
                               " into a value of type ErrorMessage");
  }
  static constexpr std::array<std::string_view, 1> kNames = {"message"};
  Decoder d;
  if (!d.text(pickMembers(obj, kNames)[0], "message", &out->Message)) {
    return sdk::errs::Platform(d.error());
  }
  return nullptr;
}

sdk::errs::Error DecodeVersion(std::string_view body, EngineVersion* out) {
  *out = EngineVersion{};
  element root;
  if (auto err = parse(body, &root)) return err;
  simdjson::dom::object obj;
  if (root.get(obj) != simdjson::SUCCESS) {
    return sdk::errs::Platform("json: cannot unmarshal " + describe(root) +
                               " into a value of type EngineVersion");
  }
  static constexpr std::array<std::string_view, 2> kNames = {"ApiVersion", "MinAPIVersion"};
  auto p = pickMembers(obj, kNames);
  Decoder d;
  if (!d.text(p[0], "ApiVersion", &out->ApiVersion) ||
      !d.text(p[1], "MinAPIVersion", &out->MinAPIVersion)) {
    return sdk::errs::Platform(d.error());
  }
  return nullptr;
}

}  // namespace swarm::client
