// The JSON string escaper against the escaper it replaced, kept here as the
// reference: a loop over the text that asks the UTF-8 decoder about every
// byte from 0x80 on. Both writers must give the same bytes for every input,
// after text already in the output, and the nested form must give what the
// reference gives when its own output is escaped once more.
#include <array>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "sdk/text/json.h"
#include "sdk/text/utf8.h"

namespace {

namespace text = sdk::text;

constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  return plain;
}();

void reference(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && kPlain[p[i]]) ++i;
    if (i == s.size()) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.append(s, start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const text::Decoded d = text::DecodeRune(s.substr(i));
    if (!d.valid) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  // Text already in the output stays, and the escape goes behind it.
  const std::string before = "[1,";

  std::string want = before;
  reference(want, s);
  std::string got = before;
  text::AppendJsonString(got, s);
  fuzz::Check(got == want, "AppendJsonString differs from the reference",
              fuzz::Show(got) + " where the reference gives " + fuzz::Show(want));

  std::string once;
  reference(once, s);
  std::string twice;
  reference(twice, once);
  want = before + twice.substr(1, twice.size() - 2);
  got = before;
  text::AppendNestedJsonString(got, s);
  fuzz::Check(got == want, "AppendNestedJsonString differs from the reference escaped twice",
              fuzz::Show(got) + " where the reference gives " + fuzz::Show(want));
  return 0;
}
