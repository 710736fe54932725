#include "src/plugin/rfc3339.h"

#include <chrono>

namespace swarm::plugin {
namespace {

// The value of the two decimal digits at p, or a value above 99 when either
// is not a digit: each byte is taken as an unsigned distance from '0'.
inline unsigned twoDigits(const char* p) {
  const unsigned hi = static_cast<unsigned char>(p[0]) - unsigned{'0'};
  const unsigned lo = static_cast<unsigned char>(p[1]) - unsigned{'0'};
  return hi > 9 || lo > 9 ? 1000 : hi * 10 + lo;
}

}  // namespace

std::optional<int64_t> ParseRfc3339(std::string_view s) {
  const std::optional<Rfc3339Time> t = ParseRfc3339Time(s);
  if (!t) return std::nullopt;
  return t->seconds;
}

std::optional<Rfc3339Time> ParseRfc3339Time(std::string_view s) {
  // The fixed-width part, YYYY-MM-DDThh:mm:ss, read at its places; a stamp
  // has at least a zone after it. Tasks carry a few stamps each and a swarm
  // lists tens of thousands of tasks, so this is read without a scan.
  if (s.size() < 20) return std::nullopt;
  const char* p = s.data();
  if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':') {
    return std::nullopt;
  }
  const unsigned century = twoDigits(p), yy = twoDigits(p + 2), month = twoDigits(p + 5),
                 day = twoDigits(p + 8), hour = twoDigits(p + 11), minute = twoDigits(p + 14),
                 second = twoDigits(p + 17);
  // A bad digit reads above 99, so the range checks refuse it too.
  if (century > 99 || yy > 99 || month > 12 || day > 31 || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  // The calendar checks the month's length, leap years included.
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(century * 100 + yy)},
                                         std::chrono::month{month}, std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int32_t scale = 100000000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10) {
      nanos += (s[pos] - '0') * scale;  // digits past the ninth add 0
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    if (s.size() < pos + 5 || s[pos + 2] != ':') return std::nullopt;
    const unsigned oh = twoDigits(p + pos), om = twoDigits(p + pos + 3);
    if (oh > 23 || om > 59) return std::nullopt;
    pos += 5;
    offset = static_cast<int64_t>((oh * 60 + om) * 60);
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const auto midnight = std::chrono::sys_seconds{std::chrono::sys_days{date}};
  // Local time minus its offset from UTC gives UTC.
  return Rfc3339Time{
      midnight.time_since_epoch().count() + hour * 3600 + minute * 60 + second - offset, nanos};
}

}  // namespace swarm::plugin
