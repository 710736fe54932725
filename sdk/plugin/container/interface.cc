/*
 * Answers a plugin's questions about its export with zero, empty or null, except for the timeout
 * given to the constructor. GlobalRegexp and Output must return references, so they lend out two
 * objects kept at file scope.
 */
#include "sdk/plugin/container/interface.h"

namespace sdk::container {
namespace {

// Static lifetime keeps these references valid after the ExportCtx is gone.
EmptyMatcher sharedMatcher;
EmptyResultWriter sharedWriter;

}  // namespace

std::pair<bool, std::string> EmptyMatcher::Match(const std::string&, const std::string&, int64_t,
                                                 std::string*) {
  return {false, ""};
}

void EmptyResultWriter::Flush() {}
int64_t EmptyResultWriter::PersistSlotsAvailable() { return 0; }
int64_t EmptyResultWriter::SlotsAvailable() { return 0; }
void EmptyResultWriter::Write(plugin::Result*) {}

uint64_t ExportCtx::ClientID() { return 0; }
std::string ExportCtx::Delay() { return ""; }
plugin::RegexpMatcher& ExportCtx::GlobalRegexp() { return sharedMatcher; }
uint64_t ExportCtx::ItemID() { return 0; }
plugin::Meta* ExportCtx::Meta() { return nullptr; }
plugin::ResultWriter& ExportCtx::Output() { return sharedWriter; }
int64_t ExportCtx::Timeout() { return timeout_; }

}  // namespace sdk::container
