/*
 * Scans words from the left and hands each flag's text to the value registered under its name.
 * Values must be registered before parsing, as an unknown name is an error. The scan keeps its
 * position by shrinking a span of the words, which leaves the caller's words unchanged. Failures
 * share one route that prints the line, runs the usage action and returns the error.
 */
#include "sdk/orvflag/parser.h"

#include <cstdlib>

#include "sdk/text/format.h"

namespace sdk::orvflag {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Var(Value* value, std::string_view name, std::string_view usage) {
  if (formal_.find(name) != formal_.end()) {
    // Two records under one name is a fault of the program, not of its user.
    const std::string line = text::Format("flag redefined: %s\n", name);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::abort();
  }
  formal_.emplace(std::string(name), Entry{value, std::string(usage)});
}

void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

void FlagSet::SetErrorOutput(std::FILE* out) { errOut_ = out; }

void FlagSet::defaultUsage() const {
  std::FILE* out = errOut_ ? errOut_ : stderr;
  std::string text = name_.empty() ? "Usage:\n" : text::Format("Usage of %s:\n", name_);
  for (const auto& [name, entry] : formal_) {
    text += text::Format("  -%s\t%s\n", name, entry.usage);
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

errs::Error FlagSet::fail(std::string line) {
  std::FILE* out = errOut_ ? errOut_ : stderr;
  const std::string printed = line + "\n";
  std::fwrite(printed.data(), 1, printed.size(), out);
  // Flushed first, so the line is out before a usage action that may write by another way.
  std::fflush(out);
  if (usage_) {
    usage_();
  } else {
    defaultUsage();
  }
  return errs::Platform(line);
}

errs::Error FlagSet::Parse(std::span<const std::string> words) {
  rest_.clear();
  bool more = true;
  while (more) {
    // Returns at the first error; the leftover list then stays empty, but flags already set keep
    // their values.
    ORV_RETURN_IF_ERROR(parseOne(words, &more));
  }
  rest_.assign(words.begin(), words.end());
  return nullptr;
}

errs::Error FlagSet::parseOne(std::span<const std::string>& words, bool* more) {
  *more = false;
  if (words.empty()) return nullptr;
  const std::string& word = words.front();
  if (word.size() < 2 || word[0] != '-') return nullptr;
  size_t dashes = 1;
  if (word[1] == '-') {
    dashes = 2;
    if (word.size() == 2) {  // "--" ends the flags and is consumed
      words = words.subspan(1);
      return nullptr;
    }
  }
  const std::string_view body = std::string_view(word).substr(dashes);
  // For "---x" the body is "-x", and for "--=x" it is "=x"; neither begins with a name.
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return fail(text::Format("bad flag syntax: %s", word));
  }
  words = words.subspan(1);

  std::string_view name = body;
  std::string_view value;
  bool hasValue = false;
  // Splits at the first "=", so "--name=a=b" gives the value "a=b". "-name=" still counts as
  // having a value, an empty one.
  if (const size_t eq = body.find('='); eq != std::string_view::npos) {
    name = body.substr(0, eq);
    value = body.substr(eq + 1);
    hasValue = true;
  }

  const auto it = formal_.find(name);
  if (it == formal_.end()) {
    return fail(text::Format("flag provided but not defined: -%s", name));
  }
  Value* flag = it->second.value;

  // A boolean flag never takes the next word: in "-V false" the scan stops at "false".
  if (flag->IsBoolFlag()) {
    if (hasValue) {
      if (errs::Error err = flag->Set(value)) {
        return fail(text::Format("invalid boolean value %q for -%s: %v", value, name, err));
      }
    } else if (errs::Error err = flag->Set("true")) {
      return fail(text::Format("invalid boolean flag %s: %v", name, err));
    }
  } else {
    if (!hasValue) {
      if (words.empty()) return fail(text::Format("flag needs an argument: -%s", name));
      // Taken even if it begins with a dash: "-name -V" stores "-V".
      value = words.front();
      words = words.subspan(1);
    }
    if (errs::Error err = flag->Set(value)) {
      return fail(text::Format("invalid value %q for flag -%s: %v", value, name, err));
    }
  }
  *more = true;
  return nullptr;
}

}  // namespace sdk::orvflag
