#include "src/client/request.h"

#include <cctype>

#include "sdk/text/json.h"

namespace swarm::client {

std::string FormEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string EncodeFilters(const Filters& filters) {
  // std::map already orders the keys bytewise.
  std::string json = "{";
  bool firstKey = true;
  for (const auto& [name, values] : filters) {
    if (!firstKey) json += ',';
    firstKey = false;
    sdk::text::AppendJsonString(json, name);
    json += ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) json += ',';
      sdk::text::AppendJsonString(json, values[i]);
    }
    json += ']';
  }
  json += '}';
  return json;
}

std::string TargetAfterVersion(std::string_view path, const std::optional<Filters>& filters) {
  // Appended piece by piece: g++ 12 at -O3 takes `"/" + std::string(...)`
  // for an overlapping copy and fails the build with a false -Wrestrict.
  std::string rest = "/";
  rest += path;
  if (filters) {
    rest += "?filters=";
    rest += FormEncode(EncodeFilters(*filters));
  }
  return rest;
}

std::string Target(std::string_view version, std::string_view rest) {
  std::string t = "/";
  t += version;
  t += rest;
  return t;
}

}  // namespace swarm::client
