#include "sdk/plugin/base.h"

#include <cstdio>
#include <cstdlib>

#include "sdk/log/log.h"
#include "sdk/text/format.h"

namespace sdk::plugin {

void Base::Init(const std::string& name) {
  // The process logger builds the "[name] " prefix itself.
  Logger = sdk::log::New(name);
  name_ = name;
}

sdk::log::Logger& Base::logger() const {
  if (!Logger) {
    // A programming error: start-up sets the logger before the first log call.
    const std::string msg = text::Format("plugin %q logs without a logger\n", name_);
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::abort();
  }
  return *Logger;
}

}  // namespace sdk::plugin
