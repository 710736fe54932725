#include "sdk/orverr/orverr.h"

#include "sdk/text/utf8.h"

namespace sdk::orverr {
namespace {

// The error-value form of an OrvaneError: equality by both parts, so that a
// copy of a predefined value is recognised by errs::Is.
class OrvaneErrorValue final : public errs::ErrorValue {
 public:
  explicit OrvaneErrorValue(OrvaneError v) : v_(std::move(v)) {}
  std::string Error() const override { return v_.Error(); }
  bool HasUnwrap() const override { return true; }
  errs::Error Unwrap() const override { return v_.Unwrap(); }
  bool Equals(const errs::ErrorValue& other) const override {
    const auto* o = dynamic_cast<const OrvaneErrorValue*>(&other);
    return o != nullptr && o->v_ == v_;
  }
  const OrvaneError& value() const { return v_; }

 private:
  OrvaneError v_;
};

}  // namespace

std::string OrvaneError::Error() const {
  std::string s;
  if (const OrvaneError* inner = AsOrvaneError(err_)) {
    s = inner->Raw();
  } else if (err_) {
    s = err_->Error();
  }
  if (cause_) s += ": " + cause_->Error();
  if (s.empty() || s.back() != '.') s.push_back('.');
  return text::UpperFirst(s);
}

std::string OrvaneError::Raw() const { return err_ ? err_->Error() : std::string(); }

OrvaneError OrvaneError::Wrap(errs::Error cause) const {
  return OrvaneError(AsError(), std::move(cause));
}

errs::Error OrvaneError::AsError() const { return std::make_shared<OrvaneErrorValue>(*this); }

const OrvaneError* AsOrvaneError(const errs::Error& err) {
  const auto* v = dynamic_cast<const OrvaneErrorValue*>(err.get());
  return v ? &v->value() : nullptr;
}

// The message errors are platform-style values so that a coded error renders
// its message as written, with its own capital and full stop added by Error().
const OrvaneError TooFewParameters(errs::Platform("too few parameters"), nullptr);
const OrvaneError TooManyParameters(errs::Platform("too many parameters"), nullptr);
const OrvaneError ExitWithoutError(errs::Platform("no error; exit 0"), nullptr);

}  // namespace sdk::orverr
