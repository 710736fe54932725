// Package errs: the kit's error values.
//
// Every failure is an immutable error value, shared by reference (Error is a
// shared pointer to a const ErrorValue; null means "no error"), that renders
// as one line of text through Error(). Two kinds live here:
//   - message errors (New, Errorf): the text of a message;
//   - wrapped errors (Wrap, Wrapf): a context message around a cause, whose
//     raw text is "msg: cause".
// Their rendered text is normalised once, at the outermost link: Unicode white
// space trimmed, the first character upper-cased, a final full stop added. So
//   Wrap(Wrap(New("c"), "b"), "a")->Error() == "A: b: c."
// Platform errors (sockets, files, decoders) are made with Platform(): they
// render their text unchanged and offer no Unwrap.
//
// Is(err, target) is the identity test: it walks the Unwrap chain and compares
// each link with the target by identity (coded errors of orverr compare by
// value, see orverr.h). Errors are never compared by their text.
//
// Thread-safety: error values are immutable; any thread may create, share and
// render them.
#ifndef SDK_ERRS_ERRS_H_
#define SDK_ERRS_ERRS_H_

#include <memory>
#include <string>
#include <string_view>

#include "sdk/text/format.h"

namespace sdk::errs {

class ErrorValue;
using Error = std::shared_ptr<const ErrorValue>;

// The interface every error value implements.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The rendered text.
  virtual std::string Error() const = 0;
  // True when the value offers Unwrap (a link of a chain).
  virtual bool HasUnwrap() const { return false; }
  // The next error of the chain; null when there is none.
  virtual errs::Error Unwrap() const { return nullptr; }
  // True when the value offers rawError (message and wrapped errors only).
  virtual bool HasRawError() const { return false; }
  // The text before normalisation.
  virtual std::string rawError() const { return Error(); }
  // Equality used by Is: identity unless a kind says otherwise.
  virtual bool Equals(const ErrorValue& other) const { return this == &other; }
};

// Normalises a text: trims Unicode white space, upper-cases the first
// character, appends "." unless the text ends with one; empty stays empty.
std::string orvaneErrorString(std::string_view s);

// A message error.
Error New(std::string_view msg);

// New of the formatted text.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  return New(text::Format(format, args...));
}

// A wrapped error; a null cause is kept and renders as "nil error".
Error Wrap(Error err, std::string_view msg);

// Wrap with a formatted message.
template <typename... A>
Error Wrapf(Error err, std::string_view format, const A&... args) {
  return Wrap(std::move(err), text::Format(format, args...));
}

// A platform error: renders its text as given, has no Unwrap and no rawError.
Error Platform(std::string_view text);

// The identity test.
bool Is(const Error& err, const Error& target);

}  // namespace sdk::errs

#endif  // SDK_ERRS_ERRS_H_
