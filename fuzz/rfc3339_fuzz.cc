// The task timestamp parser against a reference built on the C library's
// timegm: the same grammar checked character by character, the calendar
// checked by converting back with gmtime_r. An input whose first byte is odd
// is taken as raw text; otherwise the bytes choose the fields of a stamp
// (often out of range), so that the calendar arithmetic is explored as well as
// the grammar.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "src/plugin/rfc3339.h"

namespace {

bool digits(std::string_view s, size_t pos, size_t n) {
  if (s.size() < pos + n) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int number(std::string_view s, size_t pos, size_t n) {
  return std::stoi(std::string(s.substr(pos, n)));
}

std::optional<int64_t> reference(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !digits(s, i, 1) : s[i] != kShape[i]) return std::nullopt;
  }
  size_t pos = kShape.size();
  if (pos < s.size() && s[pos] == '.') {
    const size_t start = ++pos;
    while (digits(s, pos, 1)) ++pos;
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    if (!digits(s, pos + 1, 2) || s.size() < pos + 6 || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2)) {
      return std::nullopt;
    }
    const int oh = number(s, pos + 1, 2), om = number(s, pos + 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  const int hour = number(s, 11, 2), minute = number(s, 14, 2), second = number(s, 17, 2);
  // A leap second (60) is refused, as the parser documents.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const time_t t = timegm(&tm);
  std::tm back{};
  // timegm normalises 31 April to 1 May and month 13 to the next year; a date
  // that does not come back unchanged does not exist.
  if (gmtime_r(&t, &back) == nullptr || back.tm_year != year - 1900 || back.tm_mon != month - 1 ||
      back.tm_mday != day) {
    return std::nullopt;
  }
  return static_cast<int64_t>(t) - offset;
}

std::string twoDigits(int v) {
  return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

// A stamp whose fields come from the input, each a little beyond its range.
std::string structured(fuzz::Input& in) {
  const int year = (in.Byte() << 8 | in.Byte()) % 10000;
  // Appended piece by piece: g++ 12 at -O3 fails `"-" + std::string` on a
  // false -Wrestrict.
  std::string s = twoDigits(year / 100) + twoDigits(year % 100);
  for (const auto& [sep, range] :
       {std::pair{'-', 14}, {'-', 33}, {'T', 25}, {':', 61}, {':', 61}}) {
    s += sep;
    s += twoDigits(in.Byte() % range);
  }
  const int fraction = in.Byte() % 12;
  if (fraction > 0) {
    s += '.';
    s.append(static_cast<size_t>(fraction), '9');
  }
  const uint8_t zone = in.Byte() % 3;
  if (zone == 0) {
    s += "Z";
  } else {
    s += zone == 1 ? "+" : "-";
    s += twoDigits(in.Byte() % 25) + ":" + twoDigits(in.Byte() % 61);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool raw = in.Byte() % 2 == 1;
  const std::string stamp = raw ? std::string(in.Rest()) : structured(in);
  const std::optional<int64_t> got = swarm::plugin::ParseRfc3339(stamp);
  const std::optional<int64_t> want = reference(stamp);
  if (got != want) {
    fuzz::Fail("the parser and the timegm reference disagree",
               fuzz::Show(stamp) + ": parser " + (got ? std::to_string(*got) : "none") +
                   ", reference " + (want ? std::to_string(*want) : "none"));
  }
  return 0;
}
