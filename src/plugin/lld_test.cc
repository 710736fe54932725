/*
 * Pins how stack names and service keys follow from labels, and the exact text of the discovery
 * and stack health encodings. Whole JSON strings are compared, so a changed member order, an added
 * space or another escape fails as surely as a wrong value. The table tests loop over their cases
 * under SCOPED_TRACE, which makes a failure say which case it came from.
 */
#include "src/plugin/lld.h"

#include <gtest/gtest.h>

namespace swarm::plugin {
namespace {

// Labels is passed as an optional so that a case can tell a service without a label map from one
// whose map lacks the stack label.
client::Service service(std::string id, std::string name,
                        std::optional<std::map<std::string, std::string>> labels) {
  client::Service s;
  s.ID = std::move(id);
  s.Spec.Name = std::move(name);
  s.Spec.Labels = std::move(labels);
  return s;
}

TEST(ServiceNames, StackNameAndServiceKey) {
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> labels;
    const char* stack;
    const char* key;
  };
  // "api" has labels but not the stack one, and "cache" carries the fallback name as its real
  // label; both get the bare name as key. "mq" shows that an empty label still counts as a stack.
  const Case cases[] = {
      {"web", {{{kStackLabel, "shop"}}}, "shop", "shop_web"},
      {"db", std::nullopt, "standalone", "db"},
      {"api", {{{"com.docker.stack.image", "x"}}}, "standalone", "api"},
      {"cache", {{{kStackLabel, "standalone"}}}, "standalone", "cache"},
      {"mq", {{{kStackLabel, ""}}}, "", "_mq"},
      // Only the exact text "standalone" drops the prefix.
      {"q", {{{kStackLabel, "Standalone"}}}, "Standalone", "Standalone_q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const client::Service s = service("x1", c.name, c.labels);
    EXPECT_EQ(stackName(s), c.stack);
    EXPECT_EQ(serviceKey(s), c.key);
  }
}

TEST(EncodeLLD, ServicesCompactInMemberOrder) {
  // The vector type is spelled out because a bare {} would fit every encodeLLD overload.
  EXPECT_EQ(encodeLLD(std::vector<LLDService>{}), "[]");
  EXPECT_EQ(encodeLLD(std::vector<LLDService>{{"x1", "web", "shop", "shop_web"},
                                              {"x2", "db", "standalone", "db"}}),
            R"([{"{#SERVICE.ID}":"x1","{#SERVICE.NAME}":"web","{#STACK.NAME}":"shop",)"
            R"("{#SERVICE.KEY}":"shop_web"},{"{#SERVICE.ID}":"x2","{#SERVICE.NAME}":"db",)"
            R"("{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"db"}])");
}

// The input ends in one backslash, which JSON doubles. The second stack has an empty name and must
// still give an object with its member.
TEST(EncodeLLD, EscapesMarkupAndQuotes) {
  EXPECT_EQ(encodeLLD(std::vector<LLDStack>{{"a<b>&\"c\\"}, {""}}),
            R"([{"{#STACK.NAME}":"a\u003cb\u003e\u0026\"c\\"},{"{#STACK.NAME}":""}])");
  EXPECT_EQ(encodeLLD(std::vector<LLDStack>{}), "[]");
}

// Whole percentages carry no decimal point, and 2 of 3 gives the fewest digits that read back as
// the same double.
TEST(EncodeStackHealth, PercentageIsShortestRoundTrip) {
  struct Case {
    int64_t healthy, total;
    const char* want;
  };
  const Case cases[] = {
      {3, 3,
       R"({"health_percentage":100,"healthy_services":3,"total_services":3,"unhealthy_services":0})"},
      {1, 2,
       R"({"health_percentage":50,"healthy_services":1,"total_services":2,"unhealthy_services":1})"},
      {0, 4,
       R"({"health_percentage":0,"healthy_services":0,"total_services":4,"unhealthy_services":4})"},
      {2, 3,
       R"({"health_percentage":66.66666666666666,"healthy_services":2,"total_services":3,)"
       R"("unhealthy_services":1})"},
      // Dividing before scaling: multiplying first would give ...668.
      {1, 6,
       R"({"health_percentage":16.666666666666664,"healthy_services":1,"total_services":6,)"
       R"("unhealthy_services":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.healthy << "/" << c.total);
    // The braces fill StackHealth by position, healthy before total.
    EXPECT_EQ(encodeStackHealth({c.healthy, c.total}), c.want);
  }
}

}  // namespace
}  // namespace swarm::plugin
