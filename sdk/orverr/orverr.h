// Package orverr: coded errors, fixed process-wide values recognised by
// identity (errs::Is), also after they were wrapped.
//
// OrvaneError is a small value type holding two error values, err (carries the
// message) and cause (null in every predefined value). Two OrvaneErrors are
// equal when err and cause are the same objects (or both causes null), so every
// copy of a predefined value equals it. AsError() turns a value into an error
// value usable everywhere an errs::Error is.
//
// Thread-safety: the predefined values are constants, never written.
#ifndef SDK_ORVERR_ORVERR_H_
#define SDK_ORVERR_ORVERR_H_

#include <string>

#include "sdk/errs/errs.h"

namespace sdk::orverr {

class OrvaneError {
 public:
  OrvaneError(errs::Error err, errs::Error cause)
      : err_(std::move(err)), cause_(std::move(cause)) {}

  // The rendered text: base text (the inner value's Raw when err is itself an
  // OrvaneError), ": " and the cause's text when there is a cause, a final full
  // stop, first character upper-cased. No trimming.
  std::string Error() const;
  // The text of err alone.
  std::string Raw() const;
  const errs::Error& Cause() const { return cause_; }
  // Returns err, not the cause.
  const errs::Error& Unwrap() const { return err_; }
  // A new value whose err is this value (as an error) and whose cause is given.
  OrvaneError Wrap(errs::Error cause) const;

  // This value as an error value.
  errs::Error AsError() const;
  operator errs::Error() const { return AsError(); }

  bool operator==(const OrvaneError& o) const { return err_ == o.err_ && cause_ == o.cause_; }

 private:
  errs::Error err_;
  errs::Error cause_;
};

// If err holds an OrvaneError (made by AsError), returns a pointer to it.
const OrvaneError* AsOrvaneError(const errs::Error& err);

extern const OrvaneError TooFewParameters;   // "too few parameters"
extern const OrvaneError TooManyParameters;  // "too many parameters"
extern const OrvaneError ExitWithoutError;   // "no error; exit 0"

}  // namespace sdk::orverr

#endif  // SDK_ORVERR_ORVERR_H_
