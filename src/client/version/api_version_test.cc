/*
 * Checks version parsing and ordering with tables of cases, each traced by its text so that a
 * failure names its row. The ordering test feeds the comparison from the parser, so it depends on
 * both.
 */
#include "src/client/version/api_version.h"

#include <gtest/gtest.h>

namespace swarm::client {
namespace {

TEST(ApiVersionTest, ReadsOnlyDigitsAndSingleDots) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<uint64_t>> want;
  };
  // The number in the last row exceeds uint64_t, so from_chars reports a range error and the whole
  // version is refused.
  const Case cases[] = {
      {"1.41", std::vector<uint64_t>{1, 41}},
      {"1.41.0", std::vector<uint64_t>{1, 41, 0}},
      {"29", std::vector<uint64_t>{29}},
      // Beyond an int: the client must not take such an Engine for a broken one.
      {"1.4294967296", std::vector<uint64_t>{1, 4294967296}},
      {"", std::nullopt},
      {"v1.41", std::nullopt},
      {"1..41", std::nullopt},
      {"1.41.", std::nullopt},
      {".41", std::nullopt},
      {"1.-41", std::nullopt},
      {"1.41 ", std::nullopt},
      {"1.99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseApiVersion(c.text), c.want);
  }
}

TEST(ApiVersionTest, OrdersByNumberAndPadsWithZeros) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  const Case cases[] = {
      {"1.41", "1.41", 0},  {"1.41", "1.41.0", 0}, {"1.9", "1.10", -1}, {"1.44", "1.41", 1},
      {"2.0", "1.99", 1},   {"1.41.1", "1.41", 1}, {"1", "1.0.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " against " << c.b);
    const auto a = ParseApiVersion(c.a), b = ParseApiVersion(c.b);
    // Ends the test at a text that does not parse, before the dereferences below.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(CompareApiVersions(*a, *b), c.want);
    // Swapping the arguments must flip the sign, and 0 stays 0.
    EXPECT_EQ(CompareApiVersions(*b, *a), -c.want);
  }
}

}  // namespace
}  // namespace swarm::client
