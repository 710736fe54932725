// UTF-8 helpers built on utf8proc: decoding one character, the lower-case
// letter test, whole-character upper-casing and Unicode white-space trimming.
// A byte that starts no valid sequence decodes as U+FFFD and advances by one
// byte, so no input makes these functions fail. Pure functions, thread-safe.
#ifndef SDK_TEXT_UTF8_H_
#define SDK_TEXT_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sdk::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Decoded {
  char32_t rune;  // U+FFFD for an invalid sequence
  size_t size;    // bytes consumed, at least 1 for non-empty input; 0 for empty input
  bool valid;     // false when the bytes started no valid sequence
};

// Decodes the first character of s.
Decoded DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r (U+FFFD for an invalid code point).
void AppendRune(std::string& out, char32_t r);

// True for Unicode general category Ll.
bool IsLowerLetter(char32_t r);

// True for Unicode white space (the White_Space property).
bool IsSpace(char32_t r);

// True for characters that print (letters, marks, numbers, punctuation,
// symbols and the ASCII space).
bool IsPrint(char32_t r);

// Removes Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

// Replaces the first character by its upper-case mapping; the rest is kept
// byte for byte. An invalid first byte is kept as it is.
std::string UpperFirst(std::string_view s);

}  // namespace sdk::text

#endif  // SDK_TEXT_UTF8_H_
