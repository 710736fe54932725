// Exporter and Configurator, without Runner. Validate rejects private options
// holding a "reject" member (its text says why); Configure logs what it got.
#include <simdjson.h>

#include "sdk/plugin/registry.h"
#include "sdk/text/format.h"
#include "tests/plugins/test_plugin.h"

namespace {

// Shares its metrics with the other variant through ExportKey and adds the configuration calls. It
// stores no options: Configure only logs them and Validate only judges them, so the metrics answer
// the same whatever was configured.
class ConfigPlugin : public sdk::plugin::Base,
                     public sdk::plugin::Exporter,
                     public sdk::plugin::Configurator {
 public:
  std::pair<sdk::plugin::Value, sdk::errs::Error> Export(
      const std::string& key, const std::vector<std::string>& params,
      sdk::plugin::ContextProvider& ctx) override {
    return testplugin::ExportKey(*this, key, params, ctx);
  }

  void Configure(const sdk::plugin::GlobalOptions* global,
                 const sdk::plugin::PrivateOptions& privateOptions) override {
    const std::string g =
        global ? sdk::text::Format("Timeout=%d SourceIP=%q", global->Timeout, global->SourceIP)
               : "none";
    Infof("configure global: %s, private: %s", g, privateOptions.value_or("none"));
  }

  sdk::errs::Error Validate(const sdk::plugin::PrivateOptions& privateOptions) override {
    // Absent options are valid. An empty string is not absent: it goes to the parser and fails as
    // not JSON.
    if (!privateOptions) return nullptr;
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(*privateOptions).get(doc) != simdjson::SUCCESS) {
      return sdk::errs::New("private options are not JSON");
    }
    // A view into memory owned by parser, so it must not outlive it.
    std::string_view why;
    // Only a string member rejects: {"reject": "bad port"} gives "configuration rejected: bad
    // port", while {"reject": 1} or a document that is not an object passes.
    if (doc["reject"].get(why) == simdjson::SUCCESS) {
      return sdk::errs::Errorf("configuration rejected: %s", why);
    }
    return nullptr;
  }
};

}  // namespace

int main() {
  auto* plugin = new ConfigPlugin();  // lives for the process, as the registry requires
  testplugin::Run(
      sdk::plugin::RegisterMetrics(plugin, testplugin::kName, testplugin::MetricPairs()), plugin);
}
