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
  Escape quote;  // around the string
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
  set.quote = escapeOf("\"", twice);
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

// True for bytes that stand for themselves: printable ASCII other than the
// quote, the backslash and <, > and &.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  return plain;
}();

// Writes the character at p[i], which does not stand for itself, at w and
// returns the index after it.
template <const EscapeSet& set>
[[gnu::always_inline]] inline size_t escapeOne(char*& w, const unsigned char* p, size_t i,
                                               size_t n) {
  const unsigned char b = p[i];
  const Escape* e = nullptr;
  size_t len = 1;
  if (b < 0x80) {
    e = &set.ascii[b];
  } else {
    len = sequenceLength(p + i, n - i);
    if (len == 0) {
      e = &set.invalid;
      len = 1;
    } else if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] | 1) == 0xA9) {
      e = p[i + 2] == 0xA8 ? &set.lineSep : &set.paraSep;
    }
  }
  if (e != nullptr) {
    std::memcpy(w, e->text, sizeof e->text);
    w += e->len;
  } else {
    // Well-formed: copied as it is, two to four bytes.
    w[0] = static_cast<char>(b);
    w[1] = static_cast<char>(p[i + 1]);
    if (len > 2) w[2] = static_cast<char>(p[i + 2]);
    if (len > 3) w[3] = static_cast<char>(p[i + 3]);
    w += len;
  }
  return i + len;
}

#if defined(__SSE2__)
// A bit for each of the 16 bytes of v that does not stand for itself.
inline unsigned specialMask(__m128i v) {
  // Signed, so that bytes from 0x80 on count as below 0x20 too.
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  // '<' (0x3c) and '>' (0x3e) are the only bytes that read 0x3e with bit 1 set.
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

// Writes the block of 16 ASCII bytes at src, from the byte from on, with its
// escapes (a bit of mask for each): the bytes between two escapes are copied
// 16 at a time, and the write position moves on by as many as count, so src
// must be readable for 32 bytes. Quote-heavy texts have several escapes in
// most blocks; they are all written in one go instead of the block being
// looked at again behind each.
template <const EscapeSet& set>
[[gnu::always_inline]] inline void asciiBlock(char*& w, const unsigned char* src, unsigned mask,
                                              unsigned from = 0) {
  unsigned pos = from;
  while (mask != 0) {
    const auto k = static_cast<unsigned>(__builtin_ctz(mask));
    std::memcpy(w, src + pos, 16);
    w += k - pos;
    const Escape& e = set.ascii[src[k]];
    std::memcpy(w, e.text, sizeof e.text);
    w += e.len;
    pos = k + 1;
    mask &= mask - 1;
  }
  std::memcpy(w, src + pos, 16);
  w += 16 - pos;
}
#endif

// The output is gathered in a buffer on the stack and appended to the string
// a few kilobytes at a time: each escape is then one 8-byte store instead of
// a call into the string, which was most of the cost on quote-heavy texts
// such as a JSON value carried inside a frame. The write position is a local
// pointer so that it stays in a register across the stores.
template <const EscapeSet& set>
void appendQuoted(std::string& out, std::string_view s) {
  // The most one step writes: a block of 16 bytes all escaped, and the 16
  // bytes a copy may store beyond.
  constexpr size_t kStep = 16 * sizeof(Escape) + 32;
  const Escape& quote = set.quote;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  if (n < 16) {
    // Names and keys, most of the calls: when no byte needs an escape, the
    // string goes out in one append, quotes and all.
    char small[16 + 2 * sizeof quote.text];
    std::memcpy(small, quote.text, sizeof quote.text);
    char* at = small + quote.len;
    while (i < n && kPlain[p[i]]) *at++ = static_cast<char>(p[i++]);
    if (i == n) {
      std::memcpy(at, quote.text, sizeof quote.text);
      out.append(small, static_cast<size_t>(at - small) + quote.len);
      return;
    }
    i = 0;
  }
  char buf[8192];
  char* w = buf;
  char* const limit = buf + sizeof buf - kStep;
  std::memcpy(w, quote.text, sizeof quote.text);
  w += quote.len;
  auto flush = [&] {
    out.append(buf, static_cast<size_t>(w - buf));
    w = buf;
  };
#if defined(__SSE2__)
  while (i + 16 <= n) {
    if (w > limit) flush();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    const unsigned mask = specialMask(v);
    if (mask == 0) {
      w += 16;
      i += 16;
    } else if (_mm_movemask_epi8(v) == 0 && i + 32 <= n) {
      // Copied from the text itself: a copy of the block just stored on the
      // stack would be read back at another offset, which the processor
      // cannot forward from the store and waits for.
      asciiBlock<set>(w, p + i, mask);
      i += 16;
    } else {
      // A character from 0x80 on may run past the block: the bytes before
      // the first special one are kept, and the character written alone.
      const auto run = static_cast<size_t>(__builtin_ctz(mask));
      w += run;
      i = escapeOne<set>(w, p, i + run, n);
    }
  }
  if (i < n && n >= 16) {
    // The last 16 bytes of the text as one block, of which those already
    // written are skipped.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    if (_mm_movemask_epi8(v) == 0) {
      if (w > limit) flush();
      const auto from = static_cast<unsigned>(16 - (n - i));
      const unsigned mask = specialMask(v) & (~0U << from);
      if (mask == 0) {
        std::memcpy(w, p + i, n - i);
        w += n - i;
      } else {
        // Through a copy, which is read at other offsets than it was stored
        // at and so waits for the store: once per text at most.
        alignas(16) unsigned char last[32] = {};
        _mm_store_si128(reinterpret_cast<__m128i*>(last), v);
        asciiBlock<set>(w, last, mask, from);
      }
      i = n;
    }
  }
#endif
  while (i < n) {
    if (w > limit) flush();
    if (kPlain[p[i]]) {
      *w++ = static_cast<char>(p[i++]);
    } else {
      i = escapeOne<set>(w, p, i, n);
    }
  }
  if (w > limit) flush();
  std::memcpy(w, quote.text, sizeof quote.text);
  w += quote.len;
  flush();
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
  appendQuoted<kOnce>(out, s);
}

void AppendNestedJsonString(std::string& out, std::string_view s) {
  reserveFor(out, s, 4);
  appendQuoted<kTwice>(out, s);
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
