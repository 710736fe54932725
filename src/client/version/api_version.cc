/*
 * Turns dotted version texts into lists of numbers and orders two such lists, so callers parse
 * both texts first and compare only what parsed.
 */
#include "src/client/version/api_version.h"

#include <algorithm>
#include <charconv>

namespace swarm::client {

std::optional<std::vector<uint64_t>> ParseApiVersion(std::string_view v) {
  std::vector<uint64_t> parts;
  while (true) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p == v.data()) return std::nullopt;
    parts.push_back(n);
    v.remove_prefix(static_cast<size_t>(p - v.data()));
    if (v.empty()) return parts;
    if (v[0] != '.') return std::nullopt;
    // Only the dot is dropped, so the next round must find a digit: "1.41." leaves nothing to
    // read, from_chars fails and the result is nullopt.
    v.remove_prefix(1);
  }
}

int CompareApiVersions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace swarm::client
