// Exporter and Runner.
#include "sdk/log/logger.h"
#include "sdk/plugin/registry.h"
#include "tests/plugins/test_plugin.h"

namespace {

// Shares its metrics with the configurable variant through ExportKey. Start and Stop do nothing
// but log, which makes the calls visible from outside.
class TestPlugin : public sdk::plugin::Base,
                   public sdk::plugin::Exporter,
                   public sdk::plugin::Runner {
 public:
  std::pair<sdk::plugin::Value, sdk::errs::Error> Export(
      const std::string& key, const std::vector<std::string>& params,
      sdk::plugin::ContextProvider& ctx) override {
    return testplugin::ExportKey(*this, key, params, ctx);
  }
  void Start() override { Infof("test plugin started"); }
  void Stop() override { Infof("test plugin stopped"); }
};

}  // namespace

int main() {
  auto* plugin = new TestPlugin();  // lives for the process, as the registry requires
  // Registration finishes before Run begins. Its error travels as an argument, so Run can print it
  // and exit with 2.
  testplugin::Run(
      sdk::plugin::RegisterMetrics(plugin, testplugin::kName, testplugin::MetricPairs()), plugin);
}
