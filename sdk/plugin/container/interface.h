// The request context handed to a plugin's Export, and its two do-nothing
// companions. Exports served through the agent link have no item, no client,
// no metadata and nowhere to write extra results, so those answers are fixed
// and empty; only the agent's timeout is passed on.
//
// Thread-safety: EmptyMatcher and EmptyResultWriter have no state and are
// shared by all exports; each export has its own ExportCtx.
#ifndef SDK_PLUGIN_CONTAINER_INTERFACE_H_
#define SDK_PLUGIN_CONTAINER_INTERFACE_H_

#include <cstdint>
#include <string>
#include <utility>

#include "sdk/plugin/types.h"

namespace sdk::container {

// Never matches and never writes to its output.
class EmptyMatcher : public plugin::RegexpMatcher {
 public:
  std::pair<bool, std::string> Match(const std::string& value, const std::string& pattern,
                                     int64_t mode, std::string* output) override;
};

// Drops every result and has no slots.
class EmptyResultWriter : public plugin::ResultWriter {
 public:
  void Flush() override;
  int64_t PersistSlotsAvailable() override;
  int64_t SlotsAvailable() override;
  void Write(plugin::Result* result) override;
};

// The context of one Export Request: its "timeout" and empty answers.
class ExportCtx : public plugin::ContextProvider {
 public:
  explicit ExportCtx(int64_t timeout) : timeout_(timeout) {}

  uint64_t ClientID() override;
  std::string Delay() override;
  plugin::RegexpMatcher& GlobalRegexp() override;
  uint64_t ItemID() override;
  plugin::Meta* Meta() override;
  plugin::ResultWriter& Output() override;
  int64_t Timeout() override;

 private:
  int64_t timeout_;
};

}  // namespace sdk::container

#endif  // SDK_PLUGIN_CONTAINER_INTERFACE_H_
