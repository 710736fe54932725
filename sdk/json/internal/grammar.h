// The JSON grammar's character classes, number syntax and one-letter escapes,
// shared by the strict syntax check and the record decoder so that both read
// the same language.
#ifndef SDK_JSON_INTERNAL_GRAMMAR_H_
#define SDK_JSON_INTERNAL_GRAMMAR_H_

#include <cstddef>
#include <string_view>

namespace sdk::json::internal {

// JSON's white space: nothing else, no Unicode spaces.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of a hexadecimal digit, or -1.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte a one-letter escape (the letter after the backslash) stands for,
// or '\0' when the grammar has no such escape; \u is not one of them.
constexpr char EscapedChar(char letter) {
  switch (letter) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return '\0';
  }
}

constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Where a number's grammar broke off: digits missing in the integer part,
// after the decimal point or in the exponent.
enum class NumberFault { kNone, kInteger, kFraction, kExponent };

struct NumberScan {
  size_t end;         // just past the number, or where the fault stands
  NumberFault fault;  // kNone for a whole number
};

// Reads the longest number of the grammar starting at s[pos]: an optional
// minus, 0 or digits without a leading zero, a fraction, an exponent. What
// follows the number is the caller's to judge ("01" scans as the number 0).
constexpr NumberScan ScanNumber(std::string_view s, size_t pos) {
  size_t i = pos;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return {i, NumberFault::kInteger};
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return {i, NumberFault::kFraction};
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return {i, NumberFault::kExponent};
  }
  return {i, NumberFault::kNone};
}

// Whether s is exactly one number of the grammar.
constexpr bool IsNumber(std::string_view s) {
  const NumberScan scan = ScanNumber(s, 0);
  return scan.fault == NumberFault::kNone && scan.end == s.size();
}

}  // namespace sdk::json::internal

#endif  // SDK_JSON_INTERNAL_GRAMMAR_H_
