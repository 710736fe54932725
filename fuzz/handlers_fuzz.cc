// The plugin's handlers over fuzzed Engine answers: a querier serves the
// input's bytes as the Engine's answers, and Export runs the key the input
// names. Whatever the answers, an export reaches its handler (every handler
// asks the Engine first, so an export that asked nothing was refused for its
// parameters), gives a value or an error, and every text value it gives (the
// discovery lists, the stack health object) is valid JSON.
//
// Input: key byte ('0' and on, the keys in the metric table's order), parameter
// NUL, the services answer NUL, then the other answers (tasks, nodes, info,
// networks) separated by NUL, served in turn. Each key gets the parameter as
// many times as the metric table says it takes.
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sdk/plugin/container/interface.h"
#include "src/client/client.h"
#include "src/plugin/keys.h"
#include "src/plugin/plugin.h"

namespace {

namespace client = swarm::client;

class FuzzedEngine : public client::Querier {
 public:
  FuzzedEngine(std::string services, std::vector<std::string> tasks)
      : services_(std::move(services)), tasks_(std::move(tasks)) {}

  sdk::errs::Result<std::string> Query(std::string_view path, const std::optional<client::Filters>&,
                                       client::Deadline) override {
    ++asked_;
    if (path == "services") return services_;
    if (tasks_.empty()) return std::string("[]");
    return tasks_[next_++ % tasks_.size()];
  }

  size_t asked() const { return asked_; }

 private:
  std::string services_;
  std::vector<std::string> tasks_;
  size_t next_ = 0;
  size_t asked_ = 0;
};

swarm::plugin::SwarmPlugin& plugin() {
  // The registry keeps plugins for the life of the process: register once.
  static swarm::plugin::SwarmPlugin* p = [] {
    auto* made = new swarm::plugin::SwarmPlugin;
    if (auto err = made->registerMetrics()) fuzz::Fail("registerMetrics", err->Error());
    return made;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::span<const swarm::plugin::KeyInfo> keys = swarm::plugin::MetricKeys();
  const swarm::plugin::KeyInfo& row = keys[static_cast<uint8_t>(in.Byte() - '0') % keys.size()];
  const std::string key(row.key);
  const std::string param(in.Field('\0'));
  std::string services(in.Field('\0'));
  std::vector<std::string> tasks;
  while (!in.empty()) tasks.emplace_back(in.Field('\0'));

  swarm::plugin::SwarmPlugin& p = plugin();
  const auto engine = std::make_shared<FuzzedEngine>(std::move(services), std::move(tasks));
  p.client = engine;
  sdk::container::ExportCtx ctx(3);
  const std::vector<std::string> params(row.params, param);
  const auto [value, err] = p.Export(key, params, ctx);
  fuzz::Check(engine->asked() > 0, "an export that never reached its handler",
              key + " with " + std::to_string(params.size()) + " parameters");
  if (err) {
    fuzz::Check(std::holds_alternative<std::monostate>(value), "a value with an error");
    return 0;
  }
  if (const auto* s = std::get_if<std::string>(&value)) {
    fuzz::Check(fuzz::ValidJson(*s), "a text value that is not valid JSON",
                key + " gave " + fuzz::Show(*s));
  } else {
    // The Engine's unsigned counts come as uint64_t.
    fuzz::Check(std::holds_alternative<int64_t>(value) || std::holds_alternative<uint64_t>(value),
                "a value that is neither text nor integer", key);
  }
  return 0;
}
