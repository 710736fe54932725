// The formatter and the JSON text writers with untrusted input: a format
// string and arguments of every kind taken from the input. Format must never
// misbehave whatever the verbs; "%s" gives its text back unchanged; Quote
// gives valid UTF-8 between double quotes; a JSON string written from valid
// UTF-8 reads back as that text, and a number as the same double.
//
// Input: format NUL text NUL, then arguments, each a kind byte and its bytes
// up to the next NUL.
#include <simdjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sdk/errs/errs.h"
#include "sdk/text/format.h"
#include "sdk/text/json.h"

namespace {

namespace text = sdk::text;

bool validUtf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

template <typename T>
T bitsOf(std::string_view bytes) {
  T v{};
  std::memcpy(&v, bytes.data(), std::min(sizeof v, bytes.size()));
  return v;
}

void checkJsonString(std::string_view s) {
  std::string json;
  text::AppendJsonString(json, s);
  fuzz::Check(fuzz::ValidJson(json), "a JSON string that is not valid JSON", fuzz::Show(json));
  if (!validUtf8(s)) return;  // invalid sequences become U+FFFD
  simdjson::dom::parser parser;
  std::string_view back;
  fuzz::Check(
      parser.parse(simdjson::padded_string(json)).get_string().get(back) == simdjson::SUCCESS &&
          back == s,
      "a JSON string that does not read back as its text", fuzz::Show(json));
}

void checkJsonNumber(double v) {
  if (!std::isfinite(v)) return;
  std::string json;
  text::AppendJsonNumber(json, v);
  fuzz::Check(fuzz::ValidJson(json), "a JSON number that is not valid JSON", json);
  const double back = std::strtod(json.c_str(), nullptr);
  fuzz::Check(back == v && std::signbit(back) == std::signbit(v),
              "a JSON number that does not read back as its double", json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string format(in.Field('\0'));
  const std::string plain(in.Field('\0'));

  fuzz::Check(text::Format("%s", plain) == plain, "%s changed its text", fuzz::Show(plain));
  const std::string quoted = text::Quote(plain);
  fuzz::Check(
      quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"' && validUtf8(quoted),
      "Quote gave no valid quoted text", fuzz::Show(quoted));
  checkJsonString(plain);

  // Texts and errors the arguments refer to; a deque keeps them in place.
  std::deque<std::string> texts;
  std::vector<sdk::errs::Error> errors;
  std::vector<text::Arg> args;
  while (!in.empty() && args.size() < 8) {
    const uint8_t kind = in.Byte();
    const std::string_view bytes = in.Field('\0');
    switch (kind % 8) {
      case 0:
        args.emplace_back(std::string_view(texts.emplace_back(bytes)));
        break;
      case 1:
        args.emplace_back(bitsOf<int64_t>(bytes));
        break;
      case 2:
        args.emplace_back(bitsOf<uint64_t>(bytes));
        break;
      case 3: {
        const double d = bitsOf<double>(bytes);
        checkJsonNumber(d);
        args.emplace_back(d);
        break;
      }
      case 4:
        args.emplace_back(!bytes.empty() && bytes[0] % 2 == 1);
        break;
      case 5:
        args.emplace_back(bytes.empty() ? 'x' : bytes[0]);
        break;
      case 6:
        args.emplace_back(errors.emplace_back(sdk::errs::New(bytes)));
        break;
      case 7:
        args.emplace_back(nullptr);
        break;
    }
  }
  const std::string out = text::FormatArgs(format, args);
  if (args.empty() && format.find('%') == std::string::npos) {
    fuzz::Check(out == format, "a format without verbs changed", fuzz::Show(format));
  }
  return 0;
}
