// The metric keys as the metric table declares them, for code that must walk
// every key without reaching into the plugin object (the handlers fuzz harness).
#ifndef SRC_PLUGIN_KEYS_H_
#define SRC_PLUGIN_KEYS_H_

#include <cstddef>
#include <span>
#include <string_view>

namespace swarm::plugin {

struct KeyInfo {
  std::string_view key;
  // Export refuses any other number of parameters before the handler runs.
  size_t params;
};

// Every key of the metric table, in the table's order.
std::span<const KeyInfo> MetricKeys();

}  // namespace swarm::plugin

#endif  // SRC_PLUGIN_KEYS_H_
