#include "sdk/text/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "sdk/text/utf8.h"

namespace sdk::text {

namespace {

// Bytes that stand for themselves in a JSON string: printable ASCII other
// than the quote, the backslash and the HTML-sensitive <, > and &. Others
// are escaped, or (from 0x80 on) checked as UTF-8.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  return plain;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the text and some escapes at once: a text of megabytes (a
  // discovery answer) is then not copied again and again as it grows.
  const size_t room = out.size() + s.size() + s.size() / 8 + 2;
  if (room > out.capacity()) out.reserve(room);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Runs that need no escape are found by table and copied whole.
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
          // Control characters and the HTML-sensitive <, > and &.
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const Decoded d = DecodeRune(s.substr(i));
    if (!d.valid) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Line and paragraph separators break JavaScript string literals.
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

void AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no such numbers; callers never produce them.
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  std::to_chars_result res;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // Exponents are written without padding: 1e-07 becomes 1e-7.
    const size_t e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
    return;
  }
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

}  // namespace sdk::text
