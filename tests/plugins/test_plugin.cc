/*
 * Answers the test metrics for the plugin variants and drives the process around them. ExportKey
 * picks a behaviour by key and returns a value, an error or both. Run takes the outcome of
 * registration, creates the handler, makes it the plugin's logger and executes it. Both ways out
 * of Run go through _exit, so it does not return to main.
 */
#include "tests/plugins/test_plugin.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "sdk/plugin/container/handler.h"
#include "sdk/text/format.h"

namespace testplugin {

using sdk::errs::Error;
using sdk::plugin::Value;

// A flat list in which each key is followed by its description. A key added here also needs a
// branch in ExportKey, or it ends in the unknown metric error.
std::vector<std::string> MetricPairs() {
  return {
      "test.slow",    "Sleeps for the given milliseconds.",
      "test.echo",    "Echoes its parameters.",
      "test.error",   "Always fails.",
      "test.empty",   "Returns an empty text.",
      "test.context", "Describes the export context.",
      "test.timeout", "Returns the request timeout.",
      "test.types",   "Returns a value of the given kind.",
      "test.log",     "Logs at every level.",
  };
}

std::pair<Value, Error> ExportKey(sdk::plugin::Base& base, const std::string& key,
                                  const std::vector<std::string>& params,
                                  sdk::plugin::ContextProvider& ctx) {
  if (key == "test.slow") {
    // Text without a leading number counts as 0, and "250ms" as 250. Zero or a negative number
    // does not sleep.
    const int64_t ms = params.empty() ? 0 : std::strtoll(params[0].c_str(), nullptr, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return {ms, nullptr};
  }
  if (key == "test.echo") {
    // The count tells no parameters ("0:") from one empty parameter ("1:"); {"a", "b"} gives
    // "2:a|b".
    std::string out = std::to_string(params.size()) + ":";
    for (size_t i = 0; i < params.size(); ++i) out += (i ? "|" : "") + params[i];
    return {out, nullptr};
  }
  if (key == "test.error") {
    return {std::monostate{},
            sdk::errs::Wrap(sdk::errs::New("no such thing"), "cannot fetch data")};
  }
  if (key == "test.empty") return {std::string(), nullptr};
  if (key == "test.context") {
    sdk::plugin::Result result;
    // Written and flushed before the slot counts are read below, so the returned text would show
    // an effect on them.
    result.Value = "dropped";
    ctx.Output().Write(&result);
    ctx.Output().Flush();
    // A preset value, so the text shows whether Match wrote to its output argument.
    std::string output = "untouched";
    auto [matched, text] = ctx.GlobalRegexp().Match("abc", "a.*", 0, &output);
    return {sdk::text::Format(
                "timeout=%d slots=%d persist=%d match=%t text=%q output=%q meta=%t client=%d "
                "item=%d delay=%q",
                ctx.Timeout(), ctx.Output().SlotsAvailable(), ctx.Output().PersistSlotsAvailable(),
                matched, text, output, ctx.Meta() != nullptr, ctx.ClientID(), ctx.ItemID(),
                ctx.Delay()),
            nullptr};
  }
  if (key == "test.timeout") return {ctx.Timeout(), nullptr};
  if (key == "test.types") {
    const std::string kind = params.empty() ? "" : params[0];
    if (kind == "int") return {int64_t{-7}, nullptr};
    // 18446744073709551615, which does not fit a signed 64-bit integer.
    if (kind == "uint") return {std::numeric_limits<uint64_t>::max(), nullptr};
    if (kind == "double") return {200.0 / 3.0, nullptr};
    if (kind == "bool") return {true, nullptr};
    if (kind == "nan") return {std::numeric_limits<double>::quiet_NaN(), nullptr};
    // Value and error are both set, to exercise a caller that gets the two together.
    if (kind == "both") return {int64_t{42}, sdk::errs::New("partial result")};
    // The empty value answers "none", a missing kind and an unknown kind alike.
    return {std::monostate{}, nullptr};
  }
  if (key == "test.log") {
    const std::string text = params.empty() ? "" : params[0];
    base.Infof("info %s", text);
    base.Critf("crit %s", text);
    base.Errf("err %s", text);
    base.Warningf("warning %s", text);
    base.Debugf("debug %s", text);
    base.Tracef("trace %s", text);
    return {std::string("logged"), nullptr};
  }
  return {std::monostate{}, sdk::errs::Errorf("unknown metric %s", key)};
}

namespace {

// Ends the process with status 2 without running static destructors. err is dereferenced, so it
// must not be null.
[[noreturn]] void fail(const Error& err) {
  std::fprintf(stderr, "%s\n", err->Error().c_str());
  std::fflush(stderr);
  _exit(2);
}

}  // namespace

void Run(Error registerErr, sdk::plugin::Base* plugin) {
  if (registerErr) fail(registerErr);
  auto handler = sdk::container::NewHandler(kName);
  if (!handler.ok()) fail(sdk::errs::Wrap(handler.error(), "failed to create new handler"));
  // Set before Execute, so that the plugin logs through the handler while it runs. The variant
  // that registers nothing passes null.
  if (plugin != nullptr) plugin->Logger = *handler;
  if (auto execErr = (*handler)->Execute()) {
    fail(sdk::errs::Wrap(execErr, "failed to execute plugin handler"));
  }
  // Abandoned exports may still run: leave without static destructors.
  std::fflush(stdout);
  // _exit does not flush stdio buffers, hence the flush just before it.
  _exit(0);
}

}  // namespace testplugin
