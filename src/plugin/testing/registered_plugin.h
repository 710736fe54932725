// The one SwarmPlugin a handler test binary registers. The registry keeps
// plugins for the life of the process, so every test of the binary shares
// this one and gives it its own Engine answers through its client.
#ifndef SRC_PLUGIN_TESTING_REGISTERED_PLUGIN_H_
#define SRC_PLUGIN_TESTING_REGISTERED_PLUGIN_H_

#include <gtest/gtest.h>

#include "sdk/errs/errs.h"
#include "src/plugin/plugin.h"

namespace swarm::plugin::canned {

inline SwarmPlugin& registered() {
  static SwarmPlugin* p = [] {
    auto* plugin = new SwarmPlugin;
    if (sdk::errs::Error err = plugin->registerMetrics()) {
      ADD_FAILURE() << "registerMetrics: " << err->Error();
    }
    return plugin;
  }();
  return *p;
}

}  // namespace swarm::plugin::canned

#endif  // SRC_PLUGIN_TESTING_REGISTERED_PLUGIN_H_
