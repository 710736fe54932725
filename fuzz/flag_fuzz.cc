// The command-line flag parser over arbitrary words (the input split at NUL
// bytes), with the two boolean flags the plugin registers and one flag that
// takes a value. A refused command line gives exactly one of the parser's
// error lines, written once to its error output and followed by one run of
// the usage action; an accepted one leaves a tail of the words unscanned, and
// a flag is set only when a scanned word names it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sdk/orvflag/bool.h"
#include "sdk/orvflag/flag.h"
#include "sdk/orvflag/parser.h"

namespace {

namespace orvflag = sdk::orvflag;

// A flag with a value word; the text "bad" is refused.
class TextValue : public orvflag::Value {
 public:
  sdk::errs::Error Set(std::string_view text) override {
    if (text == "bad") return sdk::errs::New("refused");
    value_ = text;
    return nullptr;
  }
  std::string String() const override { return value_; }

 private:
  std::string value_;
};

constexpr std::string_view kErrorLines[] = {
    "flag provided but not defined: -", "bad flag syntax: ",         "invalid boolean flag ",
    "invalid boolean value \"",         "flag needs an argument: -", "invalid value \"",
};

// True when a scanned word (one or two dashes, then name, then end or "=")
// names one of the names.
bool named(const std::vector<std::string>& scanned, std::string_view a, std::string_view b) {
  for (std::string_view w : scanned) {
    if (w.rfind("--", 0) == 0) {
      w.remove_prefix(2);
    } else if (w.rfind('-', 0) == 0) {
      w.remove_prefix(1);
    } else {
      continue;
    }
    w = w.substr(0, w.find('='));
    if (w == a || w == b) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::string> words;
  while (!in.empty()) words.emplace_back(in.Field('\0'));

  bool help = false, version = false;
  TextValue text;
  orvflag::Flags flags({
      std::make_shared<orvflag::BoolFlag>(orvflag::Flag{"help", "h", "Display this help message"},
                                          false, &help),
      std::make_shared<orvflag::BoolFlag>(
          orvflag::Flag{"version", "V", "Print program version and exit"}, false, &version),
  });
  orvflag::FlagSet set("");
  flags.Register(set);
  set.Var(&text, "name", "a value");
  int usageRuns = 0;
  set.SetUsage([&] { ++usageRuns; });
  char* written = nullptr;
  size_t writtenSize = 0;
  std::FILE* errOut = open_memstream(&written, &writtenSize);
  fuzz::Check(errOut != nullptr, "open_memstream");
  set.SetErrorOutput(errOut);

  const sdk::errs::Error err = set.Parse(words);
  std::fclose(errOut);
  const std::string output(written, writtenSize);
  std::free(written);

  if (err) {
    const std::string line = err->Error();
    bool known = false;
    for (std::string_view prefix : kErrorLines) known = known || line.rfind(prefix, 0) == 0;
    fuzz::Check(known, "an error that is none of the parser's lines", fuzz::Show(line));
    fuzz::Check(output == line + "\n", "the error output is not the error's line",
                fuzz::Show(output));
    fuzz::Check(usageRuns == 1, "the usage action did not run exactly once");
    return 0;
  }
  fuzz::Check(output.empty() && usageRuns == 0, "output for an accepted command line",
              fuzz::Show(output));
  const std::vector<std::string>& rest = set.Args();
  fuzz::Check(
      rest.size() <= words.size() &&
          std::equal(rest.begin(), rest.end(), words.end() - static_cast<long>(rest.size())),
      "the words left are not a tail of the command line");
  const std::vector<std::string> scanned(words.begin(),
                                         words.end() - static_cast<long>(rest.size()));
  if (!rest.empty()) {
    const std::string& first = rest.front();
    fuzz::Check(first.empty() || first[0] != '-' || first == "-" ||
                    (!scanned.empty() && scanned.back() == "--"),
                "scanning stopped at a flag", fuzz::Show(first));
  }
  fuzz::Check(!help || named(scanned, "help", "h"), "help set by no word");
  fuzz::Check(!version || named(scanned, "version", "V"), "version set by no word");
  return 0;
}
