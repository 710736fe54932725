/*
 * Checks a JSON text in one pass from left to right, building no values and using no recursion,
 * and stops at the first breach of the grammar. One loop alternates between expecting a value and
 * deciding what may follow it, while helpers consume strings, numbers, literals and member names.
 * They all share one position, which moves only forward, and a stack of bits telling objects from
 * arrays. An unexpected character is reported with its byte offset; running out of text and
 * nesting too deeply are reported without one.
 */
#include "sdk/json/syntax.h"

#include <array>
#include <cstdint>
#include <string>

#include "sdk/json/internal/grammar.h"
#include "sdk/text/format.h"

namespace sdk::json {
namespace {

using internal::IsDigit;
using internal::IsSpace;

class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  // The outer loop starts wherever a value must come; the inner one runs once a value is complete.
  // Position and depth are not reset, so a Checker serves for one call.
  errs::Error Check() {
    SkipSpace();
    for (;;) {
      // A value is expected here.
      if (AtEnd()) return Eof();
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        // Tested before Open, which would otherwise set a bit for a level beyond those open_ is
        // sized for.
        if (depth_ == kMaxDepth) return errs::Platform("JSON nested too deeply");
        Open(c == '{');
        ++pos_;
        SkipSpace();
        if (AtEnd()) return Eof();
        // An empty container must close here, because the top of the loop accepts no closing
        // bracket. That is also why "[1,]" fails at offset 3.
        if (s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          --depth_;
        } else if (c == '{') {
          ORV_RETURN_IF_ERROR(Key());
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        ORV_RETURN_IF_ERROR(String());
      } else if (c == '-' || IsDigit(c)) {
        ORV_RETURN_IF_ERROR(Number());
      } else if (c == 't' || c == 'f' || c == 'n') {
        ORV_RETURN_IF_ERROR(Literal());
      } else {
        return Invalid("looking for beginning of value");
      }

      // After a complete value: close levels or go on to the next element.
      for (;;) {
        SkipSpace();
        if (depth_ == 0) {
          if (!AtEnd()) return Invalid("after top-level value");
          return nullptr;
        }
        if (AtEnd()) return Eof();
        const char d = s_[pos_];
        const bool inObject = InObject();
        if (d == ',') {
          ++pos_;
          SkipSpace();
          if (inObject) {
            ORV_RETURN_IF_ERROR(Key());
          }
          break;
        }
        if (d == (inObject ? '}' : ']')) {
          ++pos_;
          --depth_;
          continue;
        }
        return Invalid(inObject ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  // One bit per open level (set for an object), so that the deepest nesting
  // allowed needs no allocation.
  void Open(bool object) {
    // At depth_ 70 the new level is bit 6 of word 1. Closing a level leaves its bit behind, so an
    // array must clear what an earlier object at that depth may have set.
    const uint64_t bit = uint64_t{1} << (depth_ % 64);
    if (object) {
      open_[depth_ / 64] |= bit;
    } else {
      open_[depth_ / 64] &= ~bit;
    }
    ++depth_;
  }
  // Needs depth_ of at least 1, or the subtraction wraps; Check returns at depth 0 before asking.
  bool InObject() const { return (open_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(s_[pos_])) ++pos_;
  }
  static errs::Error Eof() { return errs::Platform("unexpected end of JSON input"); }
  // Reads the byte at pos_, so callers rule out the end of the text first. A byte outside
  // printable ASCII is shown in hex, a line feed as '\x0a'.
  errs::Error Invalid(std::string_view where) const {
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    std::string shown;
    if (c == '\'') {
      shown = "'\\''";
    } else if (c >= 0x20 && c < 0x7f) {
      shown = std::string("'") + static_cast<char>(c) + "'";
    } else {
      shown = text::Format("'\\x%02x'", static_cast<unsigned>(c));
    }
    return errs::Platform(text::Format("invalid character %s at offset %d %s", shown, pos_, where));
  }
  // An object member's name and its colon; leaves pos_ at the value.
  errs::Error Key() {
    if (AtEnd()) return Eof();
    if (s_[pos_] != '"') return Invalid("looking for beginning of object key string");
    ORV_RETURN_IF_ERROR(String());
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos_] != ':') return Invalid("after object key");
    ++pos_;
    SkipSpace();
    return nullptr;
  }
  errs::Error String() {
    ++pos_;  // the opening quote
    while (!AtEnd()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return nullptr;
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      if (AtEnd()) return Eof();
      const char e = s_[pos_];
      if (e == 'u') {
        ++pos_;
        // pos_ advances with each digit, so an error points at the offending character itself.
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (AtEnd()) return Eof();
          if (internal::HexDigit(s_[pos_]) < 0) return Invalid("in \\u hexadecimal character escape");
        }
        continue;
      }
      if (internal::EscapedChar(e) == '\0') return Invalid("in string escape code");
      ++pos_;
    }
    return Eof();
  }
  errs::Error Number() {
    const internal::NumberScan scan = internal::ScanNumber(s_, pos_);
    // Set before the switch so that errors refer to where the scan broke off: "-" gives an
    // unexpected end, "1.e5" an invalid 'e' at offset 2.
    pos_ = scan.end;
    switch (scan.fault) {
      case internal::NumberFault::kNone:
        break;
      case internal::NumberFault::kInteger:
        return AtEnd() ? Eof() : Invalid("in numeric literal");
      case internal::NumberFault::kFraction:
        return AtEnd() ? Eof() : Invalid("after decimal point in numeric literal");
      case internal::NumberFault::kExponent:
        return AtEnd() ? Eof() : Invalid("in exponent of numeric literal");
    }
    // "01" or "1x": whatever follows a number must end it.
    if (AtEnd()) return nullptr;
    const char next = s_[pos_];
    if (internal::IsAlnum(next) || next == '.' || next == '-' || next == '+') {
      return Invalid("after numeric literal");
    }
    return nullptr;
  }
  errs::Error Literal() {
    // Check has already limited the first letter to t, f or n. Letters after the word are left to
    // Check, which refuses the x of "truex" as following a value.
    const std::string_view word = s_[pos_] == 't' ? "true" : s_[pos_] == 'f' ? "false" : "null";
    for (char w : word) {
      if (AtEnd()) return Eof();
      if (s_[pos_] != w) return Invalid(text::Format("in literal %s", word));
      ++pos_;
    }
    return nullptr;
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  // Rounded up to whole words: 65 levels would take two.
  std::array<uint64_t, (kMaxDepth + 63) / 64> open_{};
};

}  // namespace

errs::Error CheckSyntax(std::string_view text) { return Checker(text).Check(); }

}  // namespace sdk::json
