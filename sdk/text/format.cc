/*
 * Builds message text from a format string and captured arguments, and quotes strings for %q.
 * FormatArgs walks the format from left to right, copies plain text, gathers what follows a
 * percent sign into a Field, and hands the verb and one argument to FormatOne. FormatOne chooses
 * the text by the argument's kind, and Pad appends it to the one output string that all steps
 * share. Mistakes become markers in that same string, written by BadVerb or by FormatArgs itself,
 * so the caller gets a text back in those cases too.
 */
#include "sdk/text/format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "sdk/text/utf8.h"

namespace sdk::text {
namespace {

// Integer indexes this by digit value for base 10 as well as 16, and the escapes in QuoteRuneTo
// use it too, so the order matters.
constexpr char kHexLower[] = "0123456789abcdef";

// What may stand between '%' and the verb.
struct Field {
  bool minus = false;
  bool zero = false;
  int width = -1;
  // -1 means the format gave none, which differs from 0: %f then prints 6 decimals, while 0 prints
  // no fraction.
  int prec = -1;
};

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // The loop ends only if DecodeRune consumes at least one byte of non-empty input; Quote relies
    // on the same.
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

// Pads body to the width, counting characters, as the flags ask.
void Pad(std::string& out, std::string_view body, const Field& field, bool numeric = false) {
  const size_t n = RuneCount(body);
  // The negative width must be tested first: cast to size_t, -1 would become a huge width. Text
  // that already fills the width is appended whole, not cut.
  if (field.width < 0 || n >= static_cast<size_t>(field.width)) {
    out.append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(field.width) - n;
  if (field.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (field.zero && numeric) {
    // Zeros go after the sign.
    const size_t signLen = !body.empty() && body[0] == '-' ? 1 : 0;
    // For -42 with width 5, fill is 2 and the pieces are "-", "00" and "42", giving "-0042".
    out.append(body.substr(0, signLen));
    out.append(fill, '0');
    out.append(body.substr(signLen));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string_view TypeName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kString:
      return "string";
    case Arg::Kind::kInt:
      return "int";
    case Arg::Kind::kUint:
      return "uint";
    case Arg::Kind::kFloat:
      return "float64";
    case Arg::Kind::kBool:
      return "bool";
    case Arg::Kind::kChar:
      return "int32";
    case Arg::Kind::kError:
      return "error";
    case Arg::Kind::kNil:
      return "";
  }
  return "";
}

// Takes sign and magnitude apart, so the lowest int64_t needs no special case. Digits are written
// from the end of buf backwards, since the remainder yields the last digit first.
std::string Integer(bool negative, uint64_t mag, unsigned base) {
  char buf[24];  // 20 decimal digits of a uint64_t and a sign
  char* p = buf + sizeof buf;
  // The body runs once even for a magnitude of 0, which gives "0" rather than an empty text.
  do {
    *--p = kHexLower[mag % base];
    mag /= base;
  } while (mag > 0);
  if (negative) *--p = '-';
  return std::string(p, buf + sizeof buf);
}

// The shortest text that reads back as v; only error markers show it.
std::string ShortestFloat(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, static_cast<size_t>(res.ptr - buf));
}

void QuoteRuneTo(std::string& out, char32_t r, bool invalidByte, unsigned char byte) {
  // An invalid byte is handled before r is looked at, so the output shows the byte itself, not the
  // decoder's substitute.
  if (invalidByte) {
    out += "\\x";
    out.push_back(kHexLower[byte >> 4]);
    out.push_back(kHexLower[byte & 0xF]);
    return;
  }
  // Must come before the IsPrint test: both characters are printable and would otherwise go out
  // without their backslash.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out.push_back(kHexLower[(r >> 4) & 0xF]);
    out.push_back(kHexLower[r & 0xF]);
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexLower[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexLower[(r >> shift) & 0xF]);
  }
}

// Default text of an argument, as %v and the error markers show it.
std::string DefaultText(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kString:
    case Arg::Kind::kError:
      return std::string(a.str());
    case Arg::Kind::kInt:
    // A char shows as its number, so 'a' reads as 97.
    case Arg::Kind::kChar:
      return std::to_string(a.i());
    case Arg::Kind::kUint:
      return std::to_string(a.u());
    case Arg::Kind::kFloat:
      return ShortestFloat(a.f());
    case Arg::Kind::kBool:
      return a.u() ? "true" : "false";
    case Arg::Kind::kNil:
      return "<nil>";
  }
  return "";
}

// "%!d(string=abc)": the verb does not fit the argument.
void BadVerb(std::string& out, char verb, const Arg& a) {
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  // Nil has no type name, so the marker is "%!s(<nil>)" without an equals sign.
  if (a.kind() == Arg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += TypeName(a);
    out.push_back('=');
    out += DefaultText(a);
  }
  out.push_back(')');
}

void FormatOne(std::string& out, char verb, const Field& field, const Arg& a) {
  using K = Arg::Kind;
  switch (a.kind()) {
    case K::kString:
    case K::kError:
      if (verb == 'v' || verb == 's') {
        Pad(out, a.str(), field);
      } else if (verb == 'q') {
        Pad(out, Quote(a.str()), field);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case K::kInt:
    case K::kUint:
    case K::kChar: {
      const bool isSigned = a.kind() != K::kUint;
      const bool neg = isSigned && a.i() < 0;
      // Negation is done in unsigned arithmetic, which wraps, because negating the lowest int64_t
      // as a signed value would overflow. For -7 the cast gives 2^64 - 7, and 0 minus that is 7.
      const uint64_t mag =
          isSigned ? (neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()))
                   : a.u();
      if (verb == 'v' || verb == 'd') {
        Pad(out, Integer(neg, mag, 10), field, true);
      } else if (verb == 'x') {
        // A negative number prints as sign and magnitude, not two's complement: -255 gives "-ff".
        Pad(out, Integer(neg, mag, 16), field, true);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    }
    case K::kFloat:
      if (verb == 'f') {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", field.prec < 0 ? 6 : field.prec, a.f());
        Pad(out, buf, field, true);
      } else if (verb == 'v') {
        // 1.5 prints as "1.5" here but as "1.500000" with %f; a precision in the format has no
        // effect on %v.
        Pad(out, ShortestFloat(a.f()), field, true);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case K::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(out, a.u() ? "true" : "false", field);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case K::kNil:
      if (verb == 'v') {
        Pad(out, "<nil>", field);
      } else {
        BadVerb(out, verb, a);
      }
      return;
  }
}

// Parses a decimal number at format[i]; returns -1 when there is none.
int ParseNum(std::string_view f, size_t& i) {
  if (i >= f.size() || f[i] < '0' || f[i] > '9') return -1;
  int n = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    // Once n reaches 1000000 further digits are consumed but ignored, so n stays below 10000000
    // and cannot overflow an int.
    if (n < 1000000) n = n * 10 + (f[i] - '0');
    ++i;
  }
  return n;
}

// Parses "[n]" at format[i]; sets argNum (0-based). Returns false on a bad index.
bool ParseIndex(std::string_view f, size_t& i, size_t& argNum, size_t nargs, bool& reordered) {
  if (i >= f.size() || f[i] != '[') return true;
  reordered = true;
  const size_t close = f.find(']', i);
  if (close == std::string_view::npos) {
    // Without a closing bracket the rest of the format is consumed, so FormatArgs ends with the
    // NOVERB marker.
    i = f.size();
    return false;
  }
  size_t j = i + 1;
  const int n = ParseNum(f, j);
  // Moves past the bracket even when the index is bad, so that the verb can still be read and
  // named in the marker. argNum then keeps its old value.
  i = close + 1;
  // The j test rejects anything between the number and the bracket, such as "[1x]".
  if (n < 1 || j != close || static_cast<size_t>(n) > nargs) return false;
  argNum = static_cast<size_t>(n - 1);
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const Decoded d = DecodeRune(s);
    QuoteRuneTo(out, d.rune, !d.valid, static_cast<unsigned char>(s[0]));
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

std::string FormatArgs(std::string_view f, Args args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argNum = 0;
  bool reordered = false;
  size_t i = 0;
  while (i < f.size()) {
    const size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Field field;
    // Leading zeros are taken as flags here, so in "%05d" the width parser sees only the 5.
    for (; i < f.size() && (f[i] == '-' || f[i] == '0'); ++i) {
      if (f[i] == '-') field.minus = true;
      if (f[i] == '0') field.zero = true;
    }
    if (field.minus) field.zero = false;  // padding on the right is never zeros
    // An index may stand before the width or right before the verb. It overwrites argNum, which is
    // why later verbs continue from there.
    bool goodIndex = ParseIndex(f, i, argNum, args.size(), reordered);
    field.width = ParseNum(f, i);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits gives -1 from ParseNum, raised to 0 here: "%.f" means no decimals.
      field.prec = std::max(ParseNum(f, i), 0);
    }
    goodIndex = goodIndex && ParseIndex(f, i, argNum, args.size(), reordered);
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one whole character.
    const Decoded vd = DecodeRune(f.substr(i));
    // A non-ASCII verb becomes '?', which no argument kind accepts, so it ends in a marker; its
    // full size is still skipped.
    const char verb = vd.rune < 0x80 ? static_cast<char>(vd.rune) : '?';
    i += vd.size;
    // Tested before the index and argument checks, because a percent sign uses no argument.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (!goodIndex) {
      out += "%!";
      out.push_back(verb);
      out += "(BADINDEX)";
      continue;
    }
    if (argNum >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, verb, field, args[argNum++]);
  }
  // Leftovers are reported only when no index was used, since with indexes argNum no longer tells
  // which arguments were used. For "%s" with "a", 3 and "b", argNum is 1 and the marker lists
  // "int=3, string=b".
  if (!reordered && argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      if (args[k].kind() == Arg::Kind::kNil) {
        out += "<nil>";
      } else {
        out += TypeName(args[k]);
        out.push_back('=');
        out += DefaultText(args[k]);
      }
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace sdk::text
