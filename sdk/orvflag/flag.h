// Package orvflag, flag: flag records that render their own line of a usage
// text, and the ordered list of them.
//
// Thread-safety: none; built and used on the start-up thread.
#ifndef SDK_ORVFLAG_FLAG_H_
#define SDK_ORVFLAG_FLAG_H_

#include <memory>
#include <string>
#include <vector>

#include "sdk/orvflag/parser.h"

namespace sdk::orvflag {

// The names and the description shared by all flag records.
struct Flag {
  std::string Name;       // long name, e.g. "help"
  std::string Shorthand;  // one-letter name, e.g. "h"
  std::string Description;

  // "  " + "-h --help" padded to 40 columns + Description (never cut).
  std::string Usage() const;
};

// A flag record that can register itself with a parser.
class Flager {
 public:
  virtual ~Flager() = default;
  virtual void Register(FlagSet& set) = 0;
  // One line of the usage text, without a line break.
  virtual std::string Usage() const = 0;
};

// An ordered list of flag records.
class Flags {
 public:
  Flags() = default;
  explicit Flags(std::vector<std::shared_ptr<Flager>> list) : list_(std::move(list)) {}

  // Registers every member, in list order.
  void Register(FlagSet& set) const;
  // The members' lines joined with "\n"; no line break after the last one.
  std::string Usage() const;

 private:
  std::vector<std::shared_ptr<Flager>> list_;
};

}  // namespace sdk::orvflag

#endif  // SDK_ORVFLAG_FLAG_H_
