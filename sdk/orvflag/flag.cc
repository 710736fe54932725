/*
 * Renders flag records as aligned usage lines and passes registration on in list order.
 */
#include "sdk/orvflag/flag.h"

#include "sdk/text/format.h"

namespace sdk::orvflag {

std::string Flag::Usage() const {
  // "-h --help" has 9 characters, so 31 spaces follow it.
  return text::Format("  %-40s%s", text::Format("-%s --%s", Shorthand, Name), Description);
}

void Flags::Register(FlagSet& set) const {
  for (const auto& flag : list_) flag->Register(set);
}

std::string Flags::Usage() const {
  std::string out;
  for (size_t i = 0; i < list_.size(); ++i) {
    if (i > 0) out += '\n';
    out += list_[i]->Usage();
  }
  return out;
}

}  // namespace sdk::orvflag
