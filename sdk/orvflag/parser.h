// Package orvflag, parser: the kit's command-line flag parser.
//
// A FlagSet is a set of named values that scans a list of words from left to
// right. Accepted forms, each with one or two leading dashes:
//   -name          a boolean flag (IsBoolFlag) set with the text "true"
//   -name=value    any flag set with value
//   -name value    a non-boolean flag set with the next word
// Scanning stops, without error, at the first word that does not begin with
// "-", at a lone "-", and after "--" (which is consumed); Args() gives the
// words left over.
//
// Errors never end the process: for each one the set writes one line (and a
// line break) to its error output, runs its usage action, and returns a
// platform error (errs::Platform) whose text is that line exactly, without
// the capital letter and full stop of rendered message errors. The lines:
//   flag provided but not defined: -NAME
//   bad flag syntax: WORD                        (e.g. ---x or -=x)
//   invalid boolean flag NAME: SET-ERROR         (-NAME failed to set)
//   invalid boolean value "TEXT" for -NAME: SET-ERROR
//   flag needs an argument: -NAME
//   invalid value "TEXT" for flag -NAME: SET-ERROR
// where NAME is the name as typed without its dashes and SET-ERROR the
// rendered text of the error of Value::Set.
//
// Thread-safety: none; a FlagSet belongs to the thread that parses.
#ifndef SDK_ORVFLAG_PARSER_H_
#define SDK_ORVFLAG_PARSER_H_

#include <cstdio>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/errs/errs.h"

namespace sdk::orvflag {

// The value behind one or more flag names.
class Value {
 public:
  virtual ~Value() = default;
  // Takes the text given on the command line; null on success.
  virtual errs::Error Set(std::string_view text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // True when the flag takes no separate value word.
  virtual bool IsBoolFlag() const { return false; }
};

class FlagSet {
 public:
  // name is shown by the default usage action only ("" for none).
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers value (not owned; must outlive the set) under name. Defining a
  // name twice is a programming error and ends the process with
  // "flag redefined: NAME".
  void Var(Value* value, std::string_view name, std::string_view usage);

  // Replaces the usage action run after each error line.
  void SetUsage(std::function<void()> usage);
  // Where the error lines go; stderr unless set.
  void SetErrorOutput(std::FILE* out);

  // Scans words (the command line without the program path).
  errs::Error Parse(std::span<const std::string> words);

  // The words left after scanning stopped.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Entry {
    Value* value;
    std::string usage;
  };

  // Scans one word; sets *more to false when scanning ends.
  errs::Error parseOne(std::span<const std::string>& words, bool* more);
  errs::Error fail(std::string line);
  void defaultUsage() const;

  std::string name_;
  std::map<std::string, Entry, std::less<>> formal_;
  std::function<void()> usage_;
  std::FILE* errOut_ = nullptr;
  std::vector<std::string> rest_;
};

}  // namespace sdk::orvflag

#endif  // SDK_ORVFLAG_PARSER_H_
