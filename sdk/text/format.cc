#include "sdk/text/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sdk/text/utf8.h"

namespace sdk::text {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int prec = -1;
};

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

// Pads body to the width, counting characters, as the flags ask.
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric = false) {
  const size_t n = RuneCount(body);
  if (spec.width < 0 || n >= static_cast<size_t>(spec.width)) {
    out.append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width) - n;
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after the sign.
    size_t signLen =
        (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, signLen));
    out.append(fill, '0');
    out.append(body.substr(signLen));
  } else {
    out.append(fill, spec.zero ? '0' : ' ');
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

std::string Integer(int64_t v, bool negative, uint64_t mag, int base, bool upper,
                    const Spec& spec) {
  (void)v;
  std::string digits;
  const char* hex = upper ? kHexUpper : kHexLower;
  if (mag == 0) digits = "0";
  while (mag > 0) {
    digits.insert(digits.begin(), hex[mag % static_cast<uint64_t>(base)]);
    mag /= static_cast<uint64_t>(base);
  }
  if (spec.prec >= 0 && digits.size() < static_cast<size_t>(spec.prec)) {
    digits.insert(0, static_cast<size_t>(spec.prec) - digits.size(), '0');
  }
  if (spec.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  if (negative) {
    digits.insert(digits.begin(), '-');
  } else if (spec.plus) {
    digits.insert(digits.begin(), '+');
  } else if (spec.space) {
    digits.insert(digits.begin(), ' ');
  }
  return digits;
}

// Shortest round-trip digits of a finite double: digits and decimal exponent
// such that value = 0.d1d2d3... * 10^dp.
void ShortestDigits(double v, std::string& digits, int& dp) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  dp = exp + 1;
  if (digits == "0") dp = 1;
}

std::string ExpForm(const std::string& digits, int dp) {
  std::string out(1, digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  int exp = digits == "0" ? 0 : dp - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

std::string FixedForm(const std::string& digits, int dp) {
  std::string out;
  if (dp <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out = digits;
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

std::string Float(double v, char verb, const Spec& spec) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    // Infinities keep their sign even without '+', so they never read as a bare word.
    body = v > 0 ? "+Inf" : "-Inf";
  } else {
    const bool neg = std::signbit(v);
    if (verb == 'v') verb = 'g';
    if (spec.prec < 0 && (verb == 'g' || verb == 'G' || verb == 'e' || verb == 'E')) {
      std::string digits;
      int dp;
      ShortestDigits(v, digits, dp);
      const int exp = dp - 1;
      if (verb == 'e' || verb == 'E' || (digits != "0" && (exp < -4 || exp >= 6))) {
        body = ExpForm(digits, dp);
      } else {
        body = FixedForm(digits, dp);
      }
      if (verb == 'E' || verb == 'G') {
        for (auto& c : body) c = (c == 'e') ? 'E' : c;
      }
    } else {
      char fmt[16];
      std::snprintf(fmt, sizeof fmt, "%%.%d%c", spec.prec < 0 ? 6 : spec.prec, verb);
      char buf[512];
      std::snprintf(buf, sizeof buf, fmt, std::fabs(v));
      body = buf;
    }
    if (neg) {
      body.insert(body.begin(), '-');
    } else if (spec.plus) {
      body.insert(body.begin(), '+');
    } else if (spec.space) {
      body.insert(body.begin(), ' ');
    }
  }
  return body;
}

void QuoteRuneTo(std::string& out, char32_t r, char quote, bool invalidByte, unsigned char byte) {
  if (invalidByte) {
    out += "\\x";
    out.push_back(kHexLower[byte >> 4]);
    out.push_back(kHexLower[byte & 0xF]);
    return;
  }
  if (r == static_cast<char32_t>(quote) || r == '\\') {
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

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  QuoteRuneTo(out, r, '\'', false, 0);
  out.push_back('\'');
  return out;
}

std::string Hex(std::string_view s, bool upper, const Spec& spec) {
  const char* hex = upper ? kHexUpper : kHexLower;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (spec.space && i > 0) out.push_back(' ');
    const auto b = static_cast<unsigned char>(s[i]);
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

// Default text of an argument, as %v shows it.
std::string DefaultText(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kString:
    case Arg::Kind::kError:
      return std::string(a.str());
    case Arg::Kind::kInt:
    case Arg::Kind::kChar:
      return std::to_string(a.i());
    case Arg::Kind::kUint:
      return std::to_string(a.u());
    case Arg::Kind::kFloat:
      return Float(a.f(), 'g', Spec{});
    case Arg::Kind::kBool:
      return a.u() ? "true" : "false";
    case Arg::Kind::kNil:
      return "<nil>";
  }
  return "";
}

void BadVerb(std::string& out, char verb, const Arg& a) {
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  if (a.kind() == Arg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += TypeName(a);
    out.push_back('=');
    out += DefaultText(a);
  }
  out.push_back(')');
}

void FormatOne(std::string& out, char verb, const Spec& spec, const Arg& a) {
  using K = Arg::Kind;
  switch (a.kind()) {
    case K::kString:
    case K::kError: {
      std::string_view s = a.str();
      switch (verb) {
        case 'v':
        case 's': {
          if (spec.prec >= 0) {
            size_t bytes = 0;
            for (int i = 0; i < spec.prec && bytes < s.size(); ++i) {
              bytes += DecodeRune(s.substr(bytes)).size;
            }
            s = s.substr(0, bytes);
          }
          Pad(out, s, spec);
          return;
        }
        case 'q':
          Pad(out, Quote(s), spec);
          return;
        case 'x':
        case 'X':
          Pad(out, Hex(s, verb == 'X', spec), spec);
          return;
        default:
          BadVerb(out, verb, a);
          return;
      }
    }
    case K::kInt:
    case K::kUint:
    case K::kChar: {
      const bool isSigned = a.kind() != K::kUint;
      const bool neg = isSigned && a.i() < 0;
      const uint64_t mag =
          isSigned ? (neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()))
                   : a.u();
      switch (verb) {
        case 'v':
        case 'd':
          Pad(out, Integer(a.i(), neg, mag, 10, false, spec), spec, spec.prec < 0);
          return;
        case 'x':
        case 'X':
          Pad(out, Integer(a.i(), neg, mag, 16, verb == 'X', spec), spec, spec.prec < 0);
          return;
        case 'o':
          Pad(out, Integer(a.i(), neg, mag, 8, false, spec), spec, spec.prec < 0);
          return;
        case 'b':
          Pad(out, Integer(a.i(), neg, mag, 2, false, spec), spec, spec.prec < 0);
          return;
        case 'c': {
          std::string s;
          AppendRune(s, neg ? kReplacementChar : static_cast<char32_t>(mag));
          Pad(out, s, spec);
          return;
        }
        case 'q':
          Pad(out, QuoteRune(neg ? kReplacementChar : static_cast<char32_t>(mag)), spec);
          return;
        default:
          BadVerb(out, verb, a);
          return;
      }
    }
    case K::kFloat:
      switch (verb) {
        case 'v':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
          Pad(out, Float(a.f(), verb == 'F' ? 'f' : verb, spec), spec, true);
          return;
        default:
          BadVerb(out, verb, a);
          return;
      }
    case K::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(out, a.u() ? "true" : "false", spec);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case K::kNil:
      if (verb == 'v') {
        Pad(out, "<nil>", spec);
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
    i = f.size();
    return false;
  }
  size_t j = i + 1;
  const int n = ParseNum(f, j);
  i = close + 1;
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
    QuoteRuneTo(out, d.rune, '"', !d.valid, static_cast<unsigned char>(s[0]));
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
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    for (bool more = true; more && i < f.size();) {
      switch (f[i]) {
        case '-':
          spec.minus = true, spec.zero = false, ++i;
          break;
        case '+':
          spec.plus = true, ++i;
          break;
        case '#':
          spec.sharp = true, ++i;
          break;
        case ' ':
          spec.space = true, ++i;
          break;
        case '0':
          spec.zero = !spec.minus, ++i;
          break;
        default:
          more = false;
      }
    }
    bool goodIndex = ParseIndex(f, i, argNum, args.size(), reordered);
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (argNum < args.size() && args[argNum].kind() == Arg::Kind::kInt) {
        spec.width = static_cast<int>(args[argNum].i());
        if (spec.width < 0) spec.minus = true, spec.width = -spec.width;
      } else {
        out += "%!(BADWIDTH)";
      }
      ++argNum;
    } else {
      spec.width = ParseNum(f, i);
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      goodIndex = goodIndex && ParseIndex(f, i, argNum, args.size(), reordered);
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argNum < args.size() && args[argNum].kind() == Arg::Kind::kInt) {
          spec.prec = static_cast<int>(args[argNum].i());
          if (spec.prec < 0) spec.prec = -1;
        } else {
          out += "%!(BADPREC)";
        }
        ++argNum;
      } else {
        spec.prec = ParseNum(f, i);
        if (spec.prec < 0) spec.prec = 0;
      }
    }
    goodIndex = goodIndex && ParseIndex(f, i, argNum, args.size(), reordered);
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one whole character.
    const Decoded vd = DecodeRune(f.substr(i));
    const char verb = vd.rune < 0x80 ? static_cast<char>(vd.rune) : '?';
    i += vd.size;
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
    const Arg& a = args[argNum++];
    switch (verb) {
      case 's':
      case 'v':
      case 'd':
      case 'q':
      case 'x':
      case 'X':
      case 'o':
      case 'b':
      case 'c':
      case 't':
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        FormatOne(out, verb, spec, a);
        break;
      default:
        BadVerb(out, verb, a);
        break;
    }
  }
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
