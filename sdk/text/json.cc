#include "sdk/text/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sdk::text {

namespace {

// The escape of one character, padded so that it is always stored as 8 bytes
// at once; len says how many of them count.
struct Escape {
  uint8_t len = 0;
  char text[8] = {};
};

// The escapes of a JSON string, and of the same text once that string is
// itself escaped as the body of another one: each backslash doubled, the
// quote behind one more. An entry of len 0 is a byte that stands for itself.
struct EscapeSet {
  std::array<Escape, 128> ascii{};
  Escape invalid, lineSep, paraSep;
};

constexpr Escape escapeOf(std::string_view once, bool twice) {
  Escape e;
  for (char c : once) {
    if (twice && (c == '\\' || c == '"')) e.text[e.len++] = '\\';
    e.text[e.len++] = c;
  }
  return e;
}

constexpr EscapeSet makeEscapes(bool twice) {
  constexpr char kHex[] = "0123456789abcdef";
  EscapeSet set;
  for (int b = 0; b < 0x20; ++b) {
    // Control characters without a short form, as \u00XX.
    const char text[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
    set.ascii[b] = escapeOf(std::string_view(text, sizeof text), twice);
  }
  set.ascii['\n'] = escapeOf("\\n", twice);
  set.ascii['\r'] = escapeOf("\\r", twice);
  set.ascii['\t'] = escapeOf("\\t", twice);
  set.ascii['\b'] = escapeOf("\\b", twice);
  set.ascii['\f'] = escapeOf("\\f", twice);
  set.ascii['"'] = escapeOf("\\\"", twice);
  set.ascii['\\'] = escapeOf("\\\\", twice);
  // HTML-sensitive, so that the text can sit inside a page unchanged.
  set.ascii['<'] = escapeOf("\\u003c", twice);
  set.ascii['>'] = escapeOf("\\u003e", twice);
  set.ascii['&'] = escapeOf("\\u0026", twice);
  set.invalid = escapeOf("\\ufffd", twice);
  // Line and paragraph separators break JavaScript string literals.
  set.lineSep = escapeOf("\\u2028", twice);
  set.paraSep = escapeOf("\\u2029", twice);
  return set;
}

constexpr EscapeSet kOnce = makeEscapes(false);
constexpr EscapeSet kTwice = makeEscapes(true);

constexpr bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at p[0] (a byte from 0x80 on)
// with n bytes available, or 0: overlong forms, surrogates, code points past
// U+10FFFF and truncated sequences are not well-formed.
inline size_t sequenceLength(const unsigned char* p, size_t n) {
  const unsigned char b = p[0];
  if (b < 0xC2 || b > 0xF4) return 0;
  if (b < 0xE0) return n >= 2 && isContinuation(p[1]) ? 2 : 0;
  if (b < 0xF0) {
    if (n < 3 || !isContinuation(p[1]) || !isContinuation(p[2])) return 0;
    if ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (n < 4 || !isContinuation(p[1]) || !isContinuation(p[2]) || !isContinuation(p[3])) return 0;
  if ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] > 0x8F)) return 0;
  return 4;
}

// Output is gathered in a buffer on the stack and appended to the string a
// few kilobytes at a time: each escape is then one 8-byte store instead of a
// call into the string, which was most of the cost on quote-heavy texts such
// as a JSON value carried inside a frame.
class Sink {
 public:
  // Every write stays within this many bytes past the last check for room:
  // a block of 16 and an escape of 8 behind up to 15 of its bytes.
  static constexpr size_t kStep = 32;

  explicit Sink(std::string& out) : out_(out) {}
  ~Sink() { flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Makes room for one step.
  void Room() {
    if (w_ > sizeof buf_ - kStep) flush();
  }
  char* At() { return buf_ + w_; }
  void Advance(size_t n) { w_ += n; }
  void Put(const Escape& e) {
    std::memcpy(buf_ + w_, e.text, sizeof e.text);
    w_ += e.len;
  }

 private:
  void flush() {
    out_.append(buf_, w_);
    w_ = 0;
  }

  std::string& out_;
  char buf_[4096];
  size_t w_ = 0;
};

// True for bytes that stand for themselves: printable ASCII other than the
// quote, the backslash and <, > and &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  return plain;
}();

#if defined(__SSE2__)
// A bit for each of the 16 bytes at p that does not stand for itself.
inline unsigned specialMask(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed, so that bytes from 0x80 on count as below 0x20 too.
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  // '<' (0x3c) and '>' (0x3e) are the only bytes that read 0x3e with bit 1 set.
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Writes the character at p[i], which does not stand for itself, and returns
// the index after it.
inline size_t escapeAt(Sink& sink, const EscapeSet& set, const unsigned char* p, size_t i,
                       size_t n) {
  const unsigned char b = p[i];
  if (b < 0x80) {
    sink.Put(set.ascii[b]);
    return i + 1;
  }
  const size_t len = sequenceLength(p + i, n - i);
  if (len == 0) {
    sink.Put(set.invalid);
    return i + 1;
  }
  if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
    sink.Put(p[i + 2] == 0xA8 ? set.lineSep : set.paraSep);
    return i + 3;
  }
  std::memcpy(sink.At(), p + i, len);
  sink.Advance(len);
  return i + len;
}

void appendEscaped(Sink& sink, const EscapeSet& set, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  while (i + 16 <= n) {
    sink.Room();
    // The block is stored whole; only the bytes before its first special
    // one are kept.
    std::memcpy(sink.At(), p + i, 16);
    const unsigned mask = specialMask(p + i);
    if (mask == 0) {
      sink.Advance(16);
      i += 16;
      continue;
    }
    const auto run = static_cast<size_t>(__builtin_ctz(mask));
    sink.Advance(run);
    i = escapeAt(sink, set, p, i + run, n);
  }
#endif
  while (i < n) {
    sink.Room();
    if (kPlain[p[i]]) {
      *sink.At() = static_cast<char>(p[i++]);
      sink.Advance(1);
    } else {
      i = escapeAt(sink, set, p, i, n);
    }
  }
}

// Room for the text and some escapes at once: a text of megabytes (a
// discovery answer) is then not copied again and again as it grows.
void reserveFor(std::string& out, std::string_view s, size_t quotes) {
  const size_t room = out.size() + s.size() + s.size() / 8 + quotes;
  if (room > out.capacity()) out.reserve(room);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  reserveFor(out, s, 2);
  out.push_back('"');
  {
    Sink sink(out);
    appendEscaped(sink, kOnce, s);
  }
  out.push_back('"');
}

void AppendNestedJsonString(std::string& out, std::string_view s) {
  reserveFor(out, s, 4);
  out += "\\\"";
  {
    Sink sink(out);
    appendEscaped(sink, kTwice, s);
  }
  out += "\\\"";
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
