/*
 * Keeps the text of each error as given and renders it only on request, so that a wrapper can
 * build its line from the raw text of its cause and normalise the whole once. The factories hide
 * three concrete kinds behind the shared pointer, and Is follows Unwrap from link to link. No
 * value changes after construction.
 */
#include "sdk/errs/errs.h"

#include <cstdio>
#include <cstdlib>

#include "sdk/text/utf8.h"

namespace sdk::errs {
namespace {

class StringError final : public ErrorValue {
 public:
  explicit StringError(std::string msg) : msg_(std::move(msg)) {}
  std::string Error() const override { return orvaneErrorString(msg_); }
  bool HasRawError() const override { return true; }
  std::string rawError() const override { return msg_; }

 private:
  std::string msg_;
};

class MessageWrappedError final : public ErrorValue {
 public:
  MessageWrappedError(errs::Error err, std::string msg)
      : err_(std::move(err)), msg_(std::move(msg)) {}
  std::string Error() const override { return orvaneErrorString(rawError()); }
  bool HasRawError() const override { return true; }
  // Recurses down the chain; a cause without raw text, such as a platform error, gives its
  // rendered text instead.
  std::string rawError() const override {
    std::string inner;
    if (!err_) {
      inner = "nil error";
    } else if (err_->HasRawError()) {
      inner = err_->rawError();
    } else {
      inner = err_->Error();
    }
    return text::Format("%s: %s", msg_, inner);
  }
  bool HasUnwrap() const override { return true; }
  errs::Error Unwrap() const override { return err_; }

 private:
  errs::Error err_;
  std::string msg_;
};

class PlatformError final : public ErrorValue {
 public:
  explicit PlatformError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

std::string orvaneErrorString(std::string_view s) {
  const std::string_view trimmed = text::TrimSpace(s);
  if (trimmed.empty()) return std::string();
  std::string out = text::UpperFirst(trimmed);
  // The early return on empty text matters here: back() of an empty string is undefined.
  if (out.back() != '.') out.push_back('.');
  return out;
}

Error New(std::string_view msg) { return std::make_shared<StringError>(std::string(msg)); }

Error Wrap(Error err, std::string_view msg) {
  return std::make_shared<MessageWrappedError>(std::move(err), std::string(msg));
}

Error Platform(std::string_view text) { return std::make_shared<PlatformError>(std::string(text)); }

bool Is(const Error& err, const Error& target) {
  // A null target matches only a null err, and past this line *target can be dereferenced.
  if (!target) return !err;
  for (Error link = err; link;) {
    // Equals is asked of the link, so the link's kind decides what equality means; a null from
    // Unwrap ends the loop.
    if (link == target || link->Equals(*target)) return true;
    if (!link->HasUnwrap()) return false;
    link = link->Unwrap();
  }
  return false;
}

namespace internal {

void resultFault(std::string_view what, const Error& err) {
  std::string line(what);
  if (err) line += ": " + err->Error();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  // abort() need not flush stdio buffers.
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

}  // namespace sdk::errs
