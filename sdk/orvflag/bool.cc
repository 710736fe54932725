/*
 * Stores a parsed boolean through a caller-owned pointer, with one private mark shared by both
 * names to refuse repeated use.
 */
#include "sdk/orvflag/bool.h"

#include "sdk/text/parse.h"

namespace sdk::orvflag {

void BoolFlag::Register(FlagSet& set) {
  *Dest = Default;
  set.Var(this, Name, "");
  set.Var(this, Shorthand, "");
}

errs::Error BoolFlag::Set(std::string_view given) {
  if (set_) return errs::Errorf("argument -%s, --%s already set", Shorthand, Name);
  const std::optional<bool> value = text::ParseBool(given);
  if (!value) {
    return errs::Wrapf(errs::Platform(text::BoolSyntaxErrorText(given)),
                       "failed to parse flag -%s, --%s value %q as boolean", Shorthand, Name,
                       given);
  }
  *Dest = *value;
  // Marked after a successful parse, so a refused text leaves the flag still usable.
  set_ = true;
  return nullptr;
}

std::string BoolFlag::String() const { return *Dest ? "true" : "false"; }

}  // namespace sdk::orvflag
