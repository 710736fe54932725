// Package orvflag, bool: a boolean flag under a long and a one-letter name.
//
// Both names act on the same record and the same destination, and the flag
// may be given once per command line: a second occurrence under either name
// fails with "argument -V, --version already set".
#ifndef SDK_ORVFLAG_BOOL_H_
#define SDK_ORVFLAG_BOOL_H_

#include <string>
#include <string_view>

#include "sdk/errs/errs.h"
#include "sdk/orvflag/flag.h"
#include "sdk/orvflag/parser.h"

namespace sdk::orvflag {

class BoolFlag : public Flag, public Flager, public Value {
 public:
  // dest is owned by the caller and must outlive the flag's use.
  BoolFlag(Flag flag, bool defaultValue, bool* dest)
      : Flag(std::move(flag)), Default(defaultValue), Dest(dest) {}

  // Writes Default to Dest, then registers this record under Name and then
  // Shorthand, each with an empty usage text.
  void Register(FlagSet& set) override;
  // Parses text as a boolean (sdk/text/parse.h) into Dest; refuses a second
  // occurrence and a text that is no boolean, leaving Dest unchanged.
  errs::Error Set(std::string_view text) override;
  // "true" or "false" after the current value behind Dest.
  std::string String() const override;
  bool IsBoolFlag() const override { return true; }
  std::string Usage() const override { return Flag::Usage(); }

  bool Default;
  bool* Dest;

 private:
  bool set_ = false;
};

}  // namespace sdk::orvflag

#endif  // SDK_ORVFLAG_BOOL_H_
