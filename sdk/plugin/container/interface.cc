#include "sdk/plugin/container/interface.h"

namespace sdk::container {
namespace {

emptyMatcher sharedMatcher;
emptyResultWriter sharedWriter;

}  // namespace

std::pair<bool, std::string> emptyMatcher::Match(const std::string&, const std::string&, int64_t,
                                                 std::string*) {
  return {false, ""};
}

void emptyResultWriter::Flush() {}
int64_t emptyResultWriter::PersistSlotsAvailable() { return 0; }
int64_t emptyResultWriter::SlotsAvailable() { return 0; }
void emptyResultWriter::Write(plugin::Result*) {}

uint64_t exportCtx::ClientID() { return 0; }
std::string exportCtx::Delay() { return ""; }
plugin::RegexpMatcher& exportCtx::GlobalRegexp() { return sharedMatcher; }
uint64_t exportCtx::ItemID() { return 0; }
plugin::Meta* exportCtx::Meta() { return nullptr; }
plugin::ResultWriter& exportCtx::Output() { return sharedWriter; }
int64_t exportCtx::Timeout() { return timeout_; }

}  // namespace sdk::container
