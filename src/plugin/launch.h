// Start-up of the DockerSwarm plugin process once the command line has been
// handled: Engine client, plugin object and its metrics, request handler, and
// then serving the agent until it terminates the plugin.
#ifndef SRC_PLUGIN_LAUNCH_H_
#define SRC_PLUGIN_LAUNCH_H_

#include <chrono>

#include "sdk/errs/errs.h"
#include "src/plugin/version.h"

namespace swarm::plugin {

// kVersionMajor, kVersionMinor and kVersionPatch are in version.h.
inline constexpr char kVersionSuffix[] = "";

// Where the Engine listens, and how long one Engine request may take.
inline constexpr char kDockerSocket[] = "/var/run/docker.sock";
inline constexpr std::chrono::seconds kEngineTimeout{30};

// Runs the plugin until the agent's Terminate Request (no error), or returns
// the error that stopped it. Call once, from the main thread.
sdk::errs::Error Launch();

}  // namespace swarm::plugin

#endif  // SRC_PLUGIN_LAUNCH_H_
