// Shared by the fuzz harnesses: cutting an input into fields, the JSON
// validity check, and the failure report.
//
// A harness is a libFuzzer entry point (LLVMFuzzerTestOneInput) that checks
// properties of the code under test and calls Fail when one does not hold.
// The same harness links either with libFuzzer (ORV_FUZZ builds) or with
// replay_main.cc, which runs it once on each file of its seed corpus.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// Prints what failed and aborts: libFuzzer keeps the input as a crash, the
// replay driver's test fails.
[[noreturn]] void Fail(std::string_view what, std::string_view detail = {});

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// Cuts an input into fields from the front.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  // The next byte; 0 once the input is used up.
  uint8_t Byte();
  // The bytes up to the next sep (which is consumed), or all that is left.
  std::string_view Field(char sep = '\0');
  std::string_view Rest();

 private:
  std::string_view rest_;
};

// text without JSON white space at either end.
std::string_view TrimJsonSpace(std::string_view s);

// True when text is exactly one JSON document in valid UTF-8.
bool ValidJson(std::string_view text);

// The text between quotes, with bytes outside printable ASCII as \xNN, for
// failure reports.
std::string Show(std::string_view s);

}  // namespace fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
