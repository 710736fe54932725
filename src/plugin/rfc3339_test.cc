#include "src/plugin/rfc3339.h"

#include <gtest/gtest.h>

namespace swarm::plugin {
namespace {

struct Stamp {
  const char* text;
  std::optional<int64_t> seconds;
};

TEST(ParseRfc3339, AcceptsStampsAndHonoursOffsets) {
  const Stamp cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T11:00:00Z", 1714561200},
      // 12:00 at +02:00 is 10:00 UTC, earlier than 11:00Z.
      {"2024-05-01T12:00:00+02:00", 1714557600},
      {"2024-05-01T05:30:00-04:30", 1714557600},
      {"2024-05-01T10:00:00.999999999Z", 1714557600},
      {"2024-05-01T10:00:00.5+00:00", 1714557600},
      // The Engine writes up to nine fraction digits, sometimes fewer.
      {"2026-12-18T09:27:09.09597952Z", 1797586029},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2000-02-29T23:59:59Z", 951868799},
      // Before the epoch the count is negative; the fraction is dropped
      // towards the earlier second, as the stamp's second field reads.
      {"1969-12-31T23:59:59Z", -1},
      {"1969-12-31T23:59:59.75Z", -1},
      {"1900-01-01T00:00:00Z", -2208988800},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"9999-12-31T23:59:59Z", 253402300799},
      // An offset can move a stamp across the epoch.
      {"1970-01-01T00:30:00+01:00", -1800},
  };
  for (const Stamp& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRfc3339(c.text), c.seconds);
  }
}

TEST(ParseRfc3339, RefusesMalformedStamps) {
  const char* cases[] = {
      "",
      "garbage",
      "2024-05-01",
      "2024-05-01 10:00:00Z",   // space instead of T
      "2024-05-01t10:00:00Z",   // lower-case t
      "2024-05-01T10:00:00z",   // lower-case z
      "2024-05-01T10:00:00",    // no zone
      "2024-05-01T10:00Z",      // no seconds
      "2024-5-01T10:00:00Z",    // one-digit month
      "24-05-01T10:00:00Z",     // two-digit year
      "2024-13-01T10:00:00Z",   // month 13
      "2024-00-01T10:00:00Z",   // month 0
      "2024-04-31T10:00:00Z",   // April has 30 days
      "2023-02-29T10:00:00Z",   // not a leap year
      "1900-02-29T10:00:00Z",   // centuries are not leap years
      "2024-05-00T10:00:00Z",   // day 0
      "2024-05-01T24:00:00Z",   // hour 24
      "2024-05-01T10:60:00Z",   // minute 60
      "2024-05-01T10:00:60Z",   // second 60
      "2024-05-01T10:00:00.Z",  // fraction without digits
      "2024-05-01T10:00:00+0200",
      "2024-05-01T10:00:00+02",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00+02:60",
      "2024-05-01T10:00:00Zjunk",
      "2024-05-01T10:00:00+02:00 ",
      "0001-01-01T00:00:00Z\n",
      "2024-05-01T1a:00:00Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseRfc3339(text), std::nullopt);
  }
}

// Stamps of one second are told apart by their fraction, for the newest task
// error; the seconds are those of ParseRfc3339.
TEST(ParseRfc3339, TimeKeepsTheFractionToNanoseconds) {
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600, 0},
      {"2024-05-01T10:00:00.5Z", 1714557600, 500000000},
      {"2026-12-18T09:27:09.09597952Z", 1797586029, 95979520},
      {"2024-05-01T10:00:00.123456789987Z", 1714557600, 123456789},
      {"2024-05-01T12:00:00.000000001+02:00", 1714557600, 1},
      {"1969-12-31T23:59:59.75Z", -1, 750000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Rfc3339Time> t = ParseRfc3339Time(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->seconds, c.seconds);
    EXPECT_EQ(t->nanos, c.nanos);
  }
  EXPECT_LT(*ParseRfc3339Time("2024-05-01T10:00:00.09Z"),
            *ParseRfc3339Time("2024-05-01T10:00:00.1Z"));
  EXPECT_EQ(ParseRfc3339Time("2024-05-01T10:00:00.Z"), std::nullopt);
}

}  // namespace
}  // namespace swarm::plugin
