// Start-up of the DockerSwarm plugin process once the command line has been
// handled: Engine client, plugin object and its metrics, request handler, and
// then serving the agent until it terminates the plugin.
#ifndef SRC_PLUGIN_LAUNCH_H_
#define SRC_PLUGIN_LAUNCH_H_

#include <chrono>

#include "sdk/errs/errs.h"

namespace swarm::plugin {

// The numbers come from the project version in the top CMakeLists.txt, which
// also names the Debian package's version: one place for both.
inline constexpr int kVersionMajor = ORV_VERSION_MAJOR;
inline constexpr int kVersionMinor = ORV_VERSION_MINOR;
inline constexpr int kVersionPatch = ORV_VERSION_PATCH;
inline constexpr char kVersionSuffix[] = "";

// Where the Engine listens, and how long one Engine request may take.
inline constexpr char kDockerSocket[] = "/var/run/docker.sock";
inline constexpr std::chrono::seconds kEngineTimeout{30};

// Runs the plugin until the agent's Terminate Request (no error), or returns
// the error that stopped it. Call once, from the main thread.
sdk::errs::Error Launch();

}  // namespace swarm::plugin

#endif  // SRC_PLUGIN_LAUNCH_H_
