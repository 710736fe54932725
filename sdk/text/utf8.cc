/*
 * Converts between UTF-8 bytes and code points through utf8proc and sorts code points by their
 * general category. Trimming and upper-casing both rest on DecodeRune and move by the size it
 * reports. No state is kept between calls.
 */
#include "sdk/text/utf8.h"

#include <utf8proc.h>

namespace sdk::text {

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0, false};
  utf8proc_int32_t r = -1;
  // utf8proc refuses overlong forms, surrogates and code points past
  // U+10FFFF, as well as truncated sequences; the first byte alone is then
  // consumed.
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                       static_cast<utf8proc_ssize_t>(s.size()), &r);
  // A negative n is utf8proc's error code. Consuming one byte lets a caller resume at the next:
  // "\xe0\x80\xaf" gives three replacement characters, one for each byte.
  if (n <= 0) return {kReplacementChar, 1, false};
  return {static_cast<char32_t>(r), static_cast<size_t>(n), true};
}

void AppendRune(std::string& out, char32_t r) {
  // utf8proc encodes surrogates as they are, which no UTF-8 reader accepts.
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(r))) r = kReplacementChar;
  // Four bytes hold the longest encoding, that of U+10FFFF; r is valid by now, so n is 1 to 4.
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

static utf8proc_category_t Category(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

bool IsLowerLetter(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_LL; }

bool IsSpace(char32_t r) {
  // These are control characters (category Cc), which the separator categories below do not cover.
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
      return true;
    default:
      break;
  }
  const auto c = Category(r);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

bool IsPrint(char32_t r) {
  // The ASCII space is category Zs, which the list leaves out, so other spaces such as U+00A0 do
  // not print.
  if (r == ' ') return true;
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = DecodeRune(s);
    if (!d.valid || !IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  // Trailing side: step back over one whole character at a time.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Continuation bytes look like 10xxxxxx. For "x\xe3\x80\x80" start goes from 3 to 1, where the
    // lead byte stands; it never goes back further than four bytes, the longest sequence.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Decoded d = DecodeRune(s.substr(start));
    // The character must reach the very end. In "x \x80" the step back lands on the space, whose
    // one byte leaves the stray \x80 uncovered, so nothing is trimmed.
    if (!d.valid || start + d.size != s.size() || !IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string UpperFirst(std::string_view s) {
  if (s.empty()) return std::string();
  const Decoded d = DecodeRune(s);
  std::string out;
  // The new first character takes at most 4 bytes and replaces at least 1, so 3 extra are enough.
  out.reserve(s.size() + 3);
  if (!d.valid) {
    out.push_back(s[0]);
  } else {
    AppendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(d.rune))));
  }
  // An invalid first byte has size 1, so the rest starts right behind it in both cases.
  out.append(s.substr(d.size));
  return out;
}

}  // namespace sdk::text
