// Plugins built from the kit for the agent-link tests. Each variant is its own
// executable started as PROGRAM SOCKET [BOOL], like the real program:
//   test-plugin               Exporter and Runner (mask 5)
//   test-plugin-config        Exporter and Configurator (mask 3)
//   test-plugin-unregistered  registers nothing, so the handler's lookup fails
// All register as "TestPlugin" with the eight keys below.
#ifndef TESTS_PLUGINS_TEST_PLUGIN_H_
#define TESTS_PLUGINS_TEST_PLUGIN_H_

#include <string>
#include <utility>
#include <vector>

#include "sdk/errs/errs.h"
#include "sdk/plugin/base.h"
#include "sdk/plugin/types.h"

namespace testplugin {

inline constexpr const char* kName = "TestPlugin";

// Keys:
//   test.slow [ms]        sleeps ms milliseconds, returns ms as an integer
//   test.echo [p...]      text "<count>:" followed by the parameters joined by "|"
//   test.error            the error "Cannot fetch data: no such thing."
//   test.empty            the empty text
//   test.context          text describing what the export context answers
//   test.timeout          the context's Timeout as an integer
//   test.types [kind]     int, uint, double, bool, none, nan, or both (42 and an error)
//   test.log [text]       logs text at each of the six levels, returns "logged"
std::vector<std::string> MetricPairs();

std::pair<sdk::plugin::Value, sdk::errs::Error> ExportKey(sdk::plugin::Base& base,
                                                          const std::string& key,
                                                          const std::vector<std::string>& params,
                                                          sdk::plugin::ContextProvider& ctx);

// The road of the real program from registration on: NewHandler, the handler
// as the plugin's logger, Execute; exits 0 after a Terminate Request, or 2
// with the rendered error on standard error. plugin may be null.
[[noreturn]] void Run(sdk::errs::Error registerErr, sdk::plugin::Base* plugin);

}  // namespace testplugin

#endif  // TESTS_PLUGINS_TEST_PLUGIN_H_
