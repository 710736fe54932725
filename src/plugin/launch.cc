#include "src/plugin/launch.h"

#include "sdk/plugin/container/handler.h"
#include "src/plugin/plugin.h"

namespace swarm::plugin {

namespace errs = sdk::errs;

errs::Error Launch() {
  auto dockerClient = client::newClient(kDockerSocket, kEngineTimeout);

  // The registry and the request handler refer to the plugin until the process
  // ends, which happens without destructors; so it is never freed.
  auto* plugin = new SwarmPlugin;
  plugin->client = std::move(dockerClient);
  if (errs::Error err = plugin->registerMetrics()) return err;

  errs::Result<std::shared_ptr<sdk::container::Handler>> handler =
      sdk::container::NewHandler(kPluginName);
  if (!handler.ok()) return errs::Wrap(handler.error(), "failed to create new handler");
  plugin->Logger = *handler;

  if (errs::Error err = (*handler)->Execute()) {
    return errs::Wrap(err, "failed to execute plugin handler");
  }
  return nullptr;
}

}  // namespace swarm::plugin
