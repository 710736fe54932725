/*
 * Checks the encoders' output in both forms a Value carries: the JSON text and the JSON string
 * that holds it. The reference for the second form is twoPass, which escapes the finished text
 * whole, so the form made in one walk must match it byte for byte. Hand-written cases come first,
 * for names, member order, escapes and percentages. Then hostile texts go through the encoders
 * gathered in everyEncoder, and last a registered plugin answers from a fake Engine and its values
 * go through encodeValue.
 */
#include "src/plugin/lld.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "sdk/plugin/container/handler.h"
#include "sdk/text/json.h"
#include "src/client/client.h"
#include "src/plugin/plugin.h"
#include "src/plugin/testing/registered_plugin.h"
#include "tests/support/support.h"
#include "tools/fake_engine/fake_engine.h"
#include "tools/fake_engine/state.h"

namespace swarm::plugin {
namespace {

// The text of an encoder's value.
std::string text(const sdk::plugin::Value& v) {
  const std::string* t = std::get_if<std::string>(&v);
  // ADD_FAILURE marks the test failed but does not leave it, so an empty text is returned for the
  // caller's comparison to go on with.
  if (t == nullptr) {
    ADD_FAILURE() << "not a text";
    return "";
  }
  return *t;
}

// What the Export Response carries for v, the text escaped whole once more,
// as it was written before encoders made that form themselves.
std::string twoPass(const sdk::plugin::Value& v) {
  std::string out;
  // A text of [] becomes "[]" with its quotes, and each quote inside the text gains a backslash.
  sdk::text::AppendJsonString(out, text(v));
  return out;
}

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
  // A label with an empty value still counts as a stack, so mq gets the key _mq; only a missing
  // label falls back to standalone. A stack really labelled standalone gives the same key as no
  // stack.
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
  EXPECT_EQ(text(encodeLLD(std::vector<LLDService>{})), "[]");
  EXPECT_EQ(text(encodeLLD(std::vector<LLDService>{{"x1", "web", "shop", "shop_web"},
                                                   {"x2", "db", "standalone", "db"}})),
            R"([{"{#SERVICE.ID}":"x1","{#SERVICE.NAME}":"web","{#STACK.NAME}":"shop",)"
            R"("{#SERVICE.KEY}":"shop_web"},{"{#SERVICE.ID}":"x2","{#SERVICE.NAME}":"db",)"
            R"("{#STACK.NAME}":"standalone","{#SERVICE.KEY}":"db"}])");
}

TEST(EncodeLLD, EscapesMarkupAndQuotes) {
  // The first text stops the encoder's plain copy at <, its second byte, and goes through the
  // escapers instead. The empty one takes the plain path with nothing to copy.
  EXPECT_EQ(text(encodeLLD(std::vector<LLDStack>{{"a<b>&\"c\\"}, {""}})),
            R"([{"{#STACK.NAME}":"a\u003cb\u003e\u0026\"c\\"},{"{#STACK.NAME}":""}])");
  EXPECT_EQ(text(encodeLLD(std::vector<LLDStack>{})), "[]");
}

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
    const sdk::plugin::Value v = encodeStackHealth({c.healthy, c.total});
    EXPECT_EQ(text(v), c.want);
    // Stops the test here on null, because the next line dereferences the pointer.
    ASSERT_NE(v.Json(), nullptr);
    EXPECT_EQ(*v.Json(), twoPass(v));
  }
}

// Texts the escapers treat each in their own way, and one of them all in a
// run long enough for the escapers' blocks of 16 bytes.
const std::vector<std::string>& hostileTexts() {
  // Built on the first call and never deleted, so the reference handed out stays valid until the
  // program ends.
  static const std::vector<std::string>* texts = [] {
    auto* made = new std::vector<std::string>{
        "",
        "plain",
        "<>&",
        "\"quoted\"",
        "back\\slash\\",
        std::string("nul\0byte", 8),
        "\x01\x08\t\n\x0b\x0c\r\x1f\x7f",
        "\xff\xfe invalid \xc3( \xe2\x82 \xed\xa0\x80 \xc0\xaf",
        "line\xe2\x80\xa8separator\xe2\x80\xa9paragraph",
        "caf\xc3\xa9 \xd0\x9a\xd0\xbe \xf0\x9f\x90\xb3",
        "x<y>&\"z\\\x01\xe2\x80\xa8\xff\xc3\xa9\n and on, past sixteen bytes <&>\"\\",
    };
    // Far past every encoder's estimate and the steps its room is cleared
    // in, so the text's room grows while it is written.
    std::string longText;
    while (longText.size() < 300 * 1024) longText += made->back() + "plain run of bytes ";
    // Added only after the loop, which reads the mixed text through made->back().
    made->push_back(std::move(longText));
    return made;
  }();
  return *texts;
}

// Every encoder with t in each of its texts, and numbers at their edges.
std::vector<std::pair<std::string, sdk::plugin::Value>> everyEncoder(const std::string& t) {
  // Apart from key, the texts of ServiceStats are views into t, so t must stay alive until the
  // encoders below have run.
  ServiceStats st;
  st.id = st.name = st.stack = st.key = st.mode = t;
  // The widest numbers, 20 characters each with the sign of INT64_MIN, must fit the encoder's 24
  // bytes of digit room.
  st.replicasDesired = UINT64_MAX;
  st.replicasRunning = INT64_MIN;
  st.updateState = st.lastError = st.image = st.updateMessage = t;
  // Cast to unsigned, -1 is far above 9, so it must miss the single-digit shortcut and be written
  // in full.
  st.taskStates[8] = -1;
  ServiceStats job = st;
  // An unset count is written as null, while the 0 set on the next line must come out as 0; st has
  // the two the other way round.
  job.replicasDesired.reset();
  job.completionsWanted = 0;
  NodeState node{t, t, t, t, t, t, t, t, t, true};
  // Filled by position, so the values follow the record's member order: 250000000 is nanoCPUs,
  // encoded as 0.25, and the last -1 is memoryReserved.
  NodeResources res{t, t, 250000000, INT64_MAX, 1, 0, 1, -1};
  ManagersHealth mh{};
  mh.leader = t;
  LocalNode local{t, t, t, true, t, 1, 2, 3, t, t};
  return {
      {"services", encodeLLD(std::vector<LLDService>{{t, t, t, t}, {t, "", t, ""}})},
      {"stacks", encodeLLD(std::vector<LLDStack>{{t}, {t}})},
      {"nodes", encodeLLD(std::vector<LLDNode>{{t, t, t}})},
      {"stats", encodeServicesStats({st, job})},
      {"status", encodeNodesStatus({node, node})},
      {"managers", encodeManagersHealth(mh)},
      {"resources", encodeNodesResources({res, res})},
      {"local", encodeLocalNode(local)},
  };
}

TEST(EncodedForm, IsTheTextEscapedAgainForHostileTexts) {
  for (const std::string& t : hostileTexts()) {
    for (const auto& [name, v] : everyEncoder(t)) {
      // Escaped, control bytes stay readable in a failure message, and the cut at 80 bytes keeps
      // the 300 KiB text out of it.
      SCOPED_TRACE(name + " of " + twoPass(std::string(t)).substr(0, 80));
      ASSERT_NE(v.Json(), nullptr);
      EXPECT_EQ(*v.Json(), twoPass(v));
    }
    // The text itself, also where its room grew while it was written.
    std::string stack = R"({"{#STACK.NAME}":)";
    sdk::text::AppendJsonString(stack, t);
    stack += '}';
    EXPECT_EQ(text(encodeLLD(std::vector<LLDStack>{{t}, {t}})), "[" + stack + "," + stack + "]");
  }
  // Empty lists and empty objects alike.
  for (const sdk::plugin::Value& v :
       {encodeLLD(std::vector<LLDService>{}), encodeServicesStats({}), encodeNodesStatus({})}) {
    ASSERT_NE(v.Json(), nullptr);
    EXPECT_EQ(*v.Json(), "\"[]\"");
  }
}

// Every key on the sample swarm, through the real client and a fake Engine:
// what encodeValue gives the Export Response is the text escaped whole.
TEST(EncodedForm, IsTheTextEscapedAgainOnTheSampleSwarm) {
  // Declared before the engine, so it is destroyed after it and the socket's directory outlasts
  // the server.
  test_support::TempDir dir("form");
  ASSERT_TRUE(dir.ok());
  fake_engine::State state;
  ASSERT_EQ(fake_engine::LoadStateFile(
                std::string(ORV_SOURCE_DIR) + "/tools/fake_engine/samples/sample-swarm.json", &state),
            nullptr);
  fake_engine::Engine engine(std::move(state));
  ASSERT_EQ(engine.Start(dir.Path("docker.sock")), nullptr);
  SwarmPlugin& plugin = canned::registered();
  plugin.client = client::newClient(dir.Path("docker.sock"), std::chrono::seconds(30));

  // Keys that take parameters run only if listed here; others are skipped below without a failure.
  const std::map<std::string, std::vector<std::string>> params = {
      {"swarm.stack.health", {"shop"}},
  };
  size_t texts = 0;
  for (const auto& [key, metric] : plugin.metrics) {
    if (metric->params != 0 && !params.contains(key)) continue;
    SCOPED_TRACE(key);
    HandlerResult v = metric->handler(*plugin.client,
                                      std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                      metric->params ? params.at(key) : Params{});
    ASSERT_TRUE(v.ok()) << v.error()->Error();
    // Values that are not texts have no second form to compare.
    if (!std::holds_alternative<std::string>(*v)) continue;
    ++texts;
    EXPECT_NE(v->Json(), nullptr);
    // Taken before the value is moved from. The copying call must also come before the moving one,
    // which may leave nothing to encode.
    const std::string want = twoPass(*v);
    std::optional<std::string> kept, moved;
    ASSERT_EQ(sdk::container::encodeValue(*v, &kept), nullptr);
    ASSERT_EQ(sdk::container::encodeValue(std::move(*v), &moved), nullptr);
    EXPECT_EQ(kept, want);
    EXPECT_EQ(moved, want);
  }
  // Guards against the loop passing because it skipped keys; the number changes when a key that
  // answers with a text is added or removed.
  EXPECT_EQ(texts, 10u);
}

}  // namespace
}  // namespace swarm::plugin
