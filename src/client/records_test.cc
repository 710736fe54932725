/*
 * Decodes recorded Docker Engine answers and short handwritten bodies, and compares the records,
 * or the exact error text, with what is wanted. The fixture readers load a recording as text;
 * decoded and failure then take the records or the error out of a Result and report to GoogleTest
 * when the outcome is the other one. The earlier tests compare with literal values. The later ones
 * take one decode as the reference for another: the decode by members for the scanning decode, and
 * the whole decode for FindService. Those render records as text, so that one comparison covers
 * many members. The tests share no mutable state and can run in any order.
 */
#include "src/client/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "src/client/testing/show_service.h"
#include "tests/support/support.h"

namespace swarm::client {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Reads a recorded answer from testdata/real-engine. A missing file is reported without stopping
// the test, because GoogleTest's ASSERT macros cannot be used in a function that returns a value.
// The test goes on with empty text, which is not valid JSON, so the decode that follows reports a
// second failure.
std::string fixture(const std::string& name) {
  auto content = test_support::TryReadFile(std::string(ORV_SOURCE_DIR) +
                                           "/src/client/testdata/real-engine/" + name);
  EXPECT_TRUE(content.has_value()) << "missing fixture " << name;
  return content.value_or("");
}

// A recorded answer of the three-node swarm (testdata/real-swarm).
std::string swarmFixture(const std::string& name) {
  // Differs from fixture in the directory alone: a recording has to be asked for through the
  // reader of the directory it lies in.
  auto content = test_support::TryReadFile(std::string(ORV_SOURCE_DIR) +
                                           "/src/client/testdata/real-swarm/" + name);
  EXPECT_TRUE(content.has_value()) << "missing fixture " << name;
  return content.value_or("");
}

// The records of a decode that must succeed; none, and a failure, otherwise.
template <typename R>
std::vector<R> decoded(sdk::errs::Result<std::vector<R>> result) {
  // The error text is added to the failure here, since the caller sees just an empty list
  // afterwards. Callers that index the list therefore assert its size first.
  if (!result.ok()) {
    ADD_FAILURE() << result.error()->Error();
    return {};
  }
  // The parameter is this function's own copy, so its list can be moved out instead of copied.
  return std::move(result).value();
}

// The error of a decode that must fail.
template <typename R>
sdk::errs::Error failure(const sdk::errs::Result<std::vector<R>>& result) {
  // The streamed part is evaluated only when the expectation fails, that is when the result holds
  // a list, so reading its size there does not touch a failed result.
  EXPECT_FALSE(result.ok()) << result->size() << " records";
  // Callers assert that the error is not null before they read its text, because the expectation
  // above does not stop the test.
  return result.error();
}

// Finds a service by its Spec.Name with a linear search; of two with the same name the first is
// returned. The pointer leads into the given vector, so that vector must outlive it and stay
// unchanged. Null means no such service, which is why callers assert on the pointer before they
// follow it.
const Service* byName(const std::vector<Service>& services, std::string_view name) {
  for (const auto& s : services) {
    if (s.Spec.Name == name) return &s;
  }
  return nullptr;
}

// Covers both service modes, a replica count of zero and the labels, on a list recorded from an
// Engine.
TEST(DecodeServicesTest, RecordedServiceList) {
  const std::vector<Service> services = decoded(DecodeServices(fixture("services.json")));
  ASSERT_EQ(services.size(), 11u);

  const Service* agent = byName(services, "agent");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->ID, "1bxp2ne0u0tlosipr8p6vlatd");
  // Global carries no members, so its presence is the whole information, and the mode that does
  // not apply has to stay absent.
  EXPECT_TRUE(agent->Spec.Mode.Global.has_value());
  EXPECT_FALSE(agent->Spec.Mode.Replicated.has_value());
  ASSERT_TRUE(agent->Spec.Labels.has_value());  // "Labels":{} is a map, empty
  EXPECT_TRUE(agent->Spec.Labels->empty());

  const Service* idle = byName(services, "idle");
  ASSERT_NE(idle, nullptr);
  ASSERT_TRUE(idle->Spec.Mode.Replicated.has_value());
  // Zero replicas is a count that was given. The comparison with an optional holding 0 tells it
  // from a count left out, which would be an empty optional.
  EXPECT_EQ(idle->Spec.Mode.Replicated->Replicas, std::optional<uint64_t>(0));
  EXPECT_FALSE(idle->Spec.Mode.Global.has_value());

  const Service* web = byName(services, "shop_web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->Spec.Mode.Replicated->Replicas, std::optional<uint64_t>(2));
  // ElementsAre checks order as well as content. The labels sit in a std::map, which sorts by key,
  // so the image label comes before the namespace label however the Engine sent them.
  EXPECT_THAT(*web->Spec.Labels, ElementsAre(Pair("com.docker.stack.image", "local/busybox:1"),
                                             Pair("com.docker.stack.namespace", "shop")));

  const Service* tool = byName(services, "standalone_tool");
  ASSERT_NE(tool, nullptr);
  // at() throws when the label is missing, which GoogleTest reports as a failure of this test.
  EXPECT_EQ(tool->Spec.Labels->at("com.docker.stack.namespace"), "standalone");
}

TEST(DecodeTasksTest, RecordedTaskLists) {
  std::vector<Task> tasks = decoded(DecodeTasks(fixture("tasks-service-shop_worker.json")));
  ASSERT_EQ(tasks.size(), 5u);
  int failed = 0;
  // Each task belongs to the service the answer was filtered by, and the failed ones carry a
  // container with its exit code. The failed tasks are counted on the way, because without the
  // count a list with none would pass the checks inside the branch unnoticed.
  for (const auto& t : tasks) {
    EXPECT_EQ(t.ServiceID, "lyxg8v7421ol3w0wumk41svei");
    EXPECT_FALSE(t.Status.Timestamp.empty());
    if (t.Status.State == "failed") {
      ++failed;
      EXPECT_EQ(t.DesiredState, "shutdown");
      // Asserted before the two reads below, which dereference the optional.
      ASSERT_TRUE(t.Status.ContainerStatus.has_value());
      EXPECT_EQ(t.Status.ContainerStatus->ExitCode, 1);
      EXPECT_EQ(t.Status.ContainerStatus->ContainerID.size(), 64u);
    }
  }
  // Four of the five recorded tasks failed.
  EXPECT_EQ(failed, 4);

  const Task& first = tasks[0];
  EXPECT_EQ(first.ID, "8i75szajqhzkmwxes7o4vuqib");
  // The time stays the text that the Engine sent. Its eight fraction digits come through as they
  // are, with no padding to nine and no rounding.
  EXPECT_EQ(first.Status.Timestamp, "2026-12-18T09:27:27.07472243Z");

  EXPECT_GT(decoded(DecodeTasks(fixture("tasks.json"))).size(), 10u);
  // A service without tasks is a successful decode of an empty list, not an error.
  const auto idle = DecodeTasks(fixture("tasks-service-idle.json"));
  ASSERT_TRUE(idle.ok()) << idle.error()->Error();
  EXPECT_TRUE(idle->empty());
}

TEST(DecodeErrorMessageTest, RecordedErrorBodies) {
  // The expected messages are the decoded text: the escaped quotes around the swarm commands in
  // the last body have to come out as plain quotes.
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"error-service-not-found.json", "service doesnotexist not found"},
      {"error-tasks-bad-filter.json", "Invalid filter 'bogus'"},
      {"error-api-version-too-new.json",
       "client version 1.99 is too new. Maximum supported API version is 1.41"},
      {"noswarm-error-services.json",
       "This node is not a swarm manager. Use \"docker swarm init\" or \"docker swarm join\" to "
       "connect this node to swarm and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const sdk::errs::Result<ErrorMessage> m = DecodeErrorMessage(fixture(c.file));
    // Fatal, so that the message below is not read from a failed result; the rest of the table is
    // then skipped.
    ASSERT_TRUE(m.ok()) << m.error()->Error();
    EXPECT_EQ(m->Message, c.message);
  }
}

TEST(DecodeVersionTest, RecordedVersion) {
  // Both versions are JSON strings and are compared as text, so nothing here depends on how a
  // version number is ordered or parsed.
  const sdk::errs::Result<EngineVersion> v = DecodeVersion(fixture("version.json"));
  ASSERT_TRUE(v.ok()) << v.error()->Error();
  EXPECT_EQ(v->ApiVersion, "1.41");
  EXPECT_EQ(v->MinAPIVersion, "1.12");
}

// Pins how JSON members map to a service record. Member names fold case, and the later of two
// matching members wins: "ID":"exact" followed by "id":"folded" gives "folded". The folding covers
// two letters beyond ASCII, so a member spelled with the long s (bytes C5 BF) followed by "pec" is
// read as Spec. Label keys are data and are not folded: the Kelvin sign stays the key as sent.
TEST(DecodeServicesTest, MemberRules) {
  // One body and the service it must give. The replica count is compared only when replicated is
  // true. Labels tells an absent or null member, nullopt, from a map that is present.
  struct Case {
    const char* name;
    std::string body;
    std::string id;
    std::string svc_name;
    bool replicated;
    std::optional<uint64_t> replicas;
    bool global;
    std::optional<std::map<std::string, std::string>> labels;
  } cases[] = {
      {"names without regard to case", R"([{"id":"a","spec":{"NAME":"n","mode":{"global":{}}}}])",
       "a", "n", false, std::nullopt, true, std::nullopt},
      {"a later member wins whatever its case", R"([{"ID":"exact","id":"folded"}])", "folded", "",
       false, std::nullopt, false, std::nullopt},
      {"last duplicate wins", R"([{"ID":"one","ID":"two"}])", "two", "", false, std::nullopt, false,
       std::nullopt},
      {"Kelvin sign and long s fold like k and s",
       "[{\"ID\":\"x\",\"\xC5\xBFpec\":{\"Name\":\"n\",\"Labels\":{\"\xE2\x84\xAA\":\"v\"}}}]", "x",
       "n", false, std::nullopt, false, std::map<std::string, std::string>{{"\xE2\x84\xAA", "v"}}},
      {"null members stay empty",
       R"([{"ID":null,"Spec":{"Name":null,"Mode":{"Replicated":null,"Global":null},"Labels":null}}])",
       "", "", false, std::nullopt, false, std::nullopt},
      {"replicated without a count",
       R"([{"ID":"r","Spec":{"Mode":{"Replicated":{"Replicas":null},"Global":{"x":1}}}}])", "r", "",
       true, std::nullopt, true, std::nullopt},
      {"largest count", R"([{"Spec":{"Mode":{"Replicated":{"Replicas":18446744073709551615}}}}])",
       "", "", true, uint64_t{18446744073709551615u}, false, std::nullopt},
      {"null label value is empty text", R"([{"Spec":{"Labels":{"a":null,"b":"x"}}}])", "", "",
       false, std::nullopt, false, std::map<std::string, std::string>{{"a", ""}, {"b", "x"}}},
      {"null element is an empty record", "[null]", "", "", false, std::nullopt, false,
       std::nullopt},
      {"unknown members are ignored",
       R"([{"Version":{"Index":3},"ID":"u","Spec":{"EndpointSpec":[1,2],"Name":"n"}}])", "u", "n",
       false, std::nullopt, false, std::nullopt},
      {"numbers of any size in unknown members",
       R"([{"Version":{"Index":1e400},"ID":"b","Big":123456789012345678901234567890}])", "b", "",
       false, std::nullopt, false, std::nullopt},
      {"deep nesting in an unknown member",
       "[{\"X\":" + std::string(2000, '[') + std::string(2000, ']') + ",\"ID\":\"d\"}]", "d", "",
       false, std::nullopt, false, std::nullopt},
      {"invalid UTF-8 and lone surrogates read as U+FFFD",
       "[{\"ID\":\"a\xff\",\"Spec\":{\"Name\":\"\\ud800\",\"Labels\":{\"\xc3\":\"\\udc00\"}}}]",
       "a\xef\xbf\xbd", "\xef\xbf\xbd", false, std::nullopt, false,
       std::map<std::string, std::string>{{"\xef\xbf\xbd", "\xef\xbf\xbd"}}},
  };
  // Several rows hold values in members the record does not have, such as 1e400, a 30-digit
  // integer or 2000 nested arrays. They must be skipped without an overflow or a depth limit
  // failing the list, and the ID after them must still be read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Service> services = decoded(DecodeServices(c.body));
    // Every body holds one element, the null one included: [null] gives a list with one empty
    // service, not an empty list.
    ASSERT_EQ(services.size(), 1u);
    const Service& s = services[0];
    EXPECT_EQ(s.ID, c.id);
    EXPECT_EQ(s.Spec.Name, c.svc_name);
    EXPECT_EQ(s.Spec.Mode.Replicated.has_value(), c.replicated);
    // Replicated can be present with no count in it: {"Replicas":null} sets the mode and leaves
    // Replicas empty. The outer optional is therefore tested first and the inner one compared as a
    // whole.
    if (s.Spec.Mode.Replicated) {
      EXPECT_EQ(s.Spec.Mode.Replicated->Replicas, c.replicas);
    }
    EXPECT_EQ(s.Spec.Mode.Global.has_value(), c.global);
    // Compares the optionals themselves, so an empty map and no map at all are different results.
    // A label whose value is null stays in the map with empty text.
    EXPECT_EQ(s.Spec.Labels, c.labels);
  }
}

TEST(DecodeServicesTest, TopLevel) {
  // A null answer and an empty array both mean no services, and white space around the array is
  // not trailing content.
  for (const char* body : {"null", " [ ] \n"}) {
    const auto services = DecodeServices(body);
    ASSERT_TRUE(services.ok()) << body << ": " << services.error()->Error();
    EXPECT_TRUE(services->empty()) << body;
  }
}

TEST(DecodeTasksTest, MemberRules) {
  // Names in lower case are read at each level of nesting, not just at the top. The exit code is
  // the signed number that may be negative: -2 is kept, whereas the decode refuses a negative size
  // or count.
  const std::vector<Task> tasks = decoded(DecodeTasks(R"([{"id":"t","serviceid":"s",
      "desiredstate":"running",
      "status":{"state":"running","timestamp":"2024-05-01T10:00:00Z",
      "containerstatus":{"containerid":"c","exitcode":-2}}},
      {"Status":{"ContainerStatus":null}}])"));
  // The second element has nothing but a Status, so it also shows that the members left out do not
  // fail the decode.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].ID, "t");
  EXPECT_EQ(tasks[0].ServiceID, "s");
  EXPECT_EQ(tasks[0].DesiredState, "running");
  EXPECT_EQ(tasks[0].Status.State, "running");
  EXPECT_EQ(tasks[0].Status.Timestamp, "2024-05-01T10:00:00Z");
  ASSERT_TRUE(tasks[0].Status.ContainerStatus.has_value());
  EXPECT_EQ(tasks[0].Status.ContainerStatus->ContainerID, "c");
  EXPECT_EQ(tasks[0].Status.ContainerStatus->ExitCode, -2);
  // A null member leaves the optional empty instead of creating a container status with exit code
  // 0.
  EXPECT_FALSE(tasks[1].Status.ContainerStatus.has_value());
}

// A value of the wrong type fails the whole list, and the reason names the
// value, the member and the wanted type so that an operator can find it.
TEST(DecodeTest, WrongTypesFailTheWholeDecode) {
  // A body, the decode to run on it (tasks or services) and the complete error text. The text is
  // compared exactly because the path in it is built while the decoder descends: Replicas inside
  // Replicated inside Mode inside Spec is reported as Spec.Mode.Replicated.Replicas. The path has
  // no list index, and a bad label value is reported under Spec.Labels without its key.
  struct Case {
    const char* body;
    bool tasks;
    const char* error;
  } cases[] = {
      {R"([{"Spec":{"Mode":{"Replicated":{"Replicas":"2"}}}}])", false,
       "json: cannot unmarshal string into field Spec.Mode.Replicated.Replicas of type uint64"},
      {R"([{"Spec":{"Mode":{"Replicated":{"Replicas":-1}}}}])", false,
       "json: cannot unmarshal number -1 into field Spec.Mode.Replicated.Replicas of type uint64"},
      {R"([{"Spec":{"Mode":{"Replicated":{"Replicas":1.5}}}}])", false,
       "json: cannot unmarshal number 1.5 into field Spec.Mode.Replicated.Replicas of type uint64"},
      {R"([{"ID":"ok"},{"ID":7}])", false,
       "json: cannot unmarshal number 7 into field ID of type string"},
      {R"([{"Spec":{"Labels":["a"]}}])", false,
       "json: cannot unmarshal array into field Spec.Labels of type map[string]string"},
      {R"([{"Spec":{"Labels":{"a":1}}}])", false,
       "json: cannot unmarshal number 1 into field Spec.Labels of type string"},
      {R"([{"Spec":{"Mode":{"Global":true}}}])", false,
       "json: cannot unmarshal bool into field Spec.Mode.Global of type GlobalService"},
      {R"([{"Spec":"x"}])", false,
       "json: cannot unmarshal string into field Spec of type ServiceSpec"},
      {R"([1])", false, "json: cannot unmarshal number 1 into a list element of type Service"},
      {R"({"ID":"x"})", false, "json: cannot unmarshal object into a list of type Service"},
      {R"("x")", true, "json: cannot unmarshal string into a list of type Task"},
      {R"([{"Status":{"State":false}}])", true,
       "json: cannot unmarshal bool into field Status.State of type string"},
      {R"([{"Status":{"ContainerStatus":{"ExitCode":1.0}}}])", true,
       "json: cannot unmarshal number 1.0 into field Status.ContainerStatus.ExitCode of type "
       "int64"},
      {R"([{"Status":{"ContainerStatus":{"ExitCode":9223372036854775808}}}])", true,
       "json: cannot unmarshal number 9223372036854775808 into field "
       "Status.ContainerStatus.ExitCode of type int64"},
      {R"([{"ServiceStatus":{"RunningTasks":-1}}])", false,
       "json: cannot unmarshal number -1 into field ServiceStatus.RunningTasks of type uint64"},
      {R"([{"Spec":{"Mode":{"ReplicatedJob":[]}}}])", false,
       "json: cannot unmarshal array into field Spec.Mode.ReplicatedJob of type ReplicatedJob"},
      {R"([{"Spec":{"TaskTemplate":{"ContainerSpec":{"Image":1}}}}])", false,
       "json: cannot unmarshal number 1 into field Spec.TaskTemplate.ContainerSpec.Image of type "
       "string"},
      {R"([{"UpdateStatus":{"StartedAt":0}}])", false,
       "json: cannot unmarshal number 0 into field UpdateStatus.StartedAt of type string"},
      {R"([{"Spec":{"Resources":{"Reservations":{"NanoCPUs":0.5}}}}])", true,
       "json: cannot unmarshal number 0.5 into field Spec.Resources.Reservations.NanoCPUs of "
       "type int64"},
      {R"([{"CreatedAt":null,"NodeID":[]}])", true,
       "json: cannot unmarshal array into field NodeID of type string"},
  };
  // An integer member refuses a number by how it is written too: 1.0 is rejected for ExitCode
  // although its value is whole. One bad element is enough to lose the list, as in the row where
  // {"ID":"ok"} comes before {"ID":7}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const sdk::errs::Error err =
        c.tasks ? failure(DecodeTasks(c.body)) : failure(DecodeServices(c.body));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.error);
    // The text is all there is to the error; it must not wrap another one that a caller could
    // unwrap.
    EXPECT_FALSE(err->HasUnwrap());
  }
}

// Each number the collector reads keeps the Engine's type: the unsigned
// counts take 0 to 2^64 - 1 and the signed sizes and counts 0 to 2^63 - 1;
// outside, the decode fails naming the member.
TEST(DecodeTest, EngineNumbersAtTheEdges) {
  // The member at path in an answer: {"A":{"B":number}} for "A.B".
  auto nested = [](std::string_view path, const std::string& number) {
    // Builds the opening and closing halves side by side, one pair of braces for each part of the
    // path. For "A.B" the first round appends {"A": and the second {"B": to the opening half,
    // while the closing half grows to two braces; the number goes between them.
    std::string open, close;
    for (size_t start = 0;;) {
      const size_t dot = path.find('.', start);
      // In the last round dot is npos, and npos minus start is still longer than the rest of the
      // path; substr cuts the length at the end of the text, so the last name is taken whole.
      open += "{\"" + std::string(path.substr(start, dot - start)) + "\":";
      close += '}';
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return open + number + close;
  };
  // The value decoded, or the error's text.
  auto read = [](const auto& result, auto get) -> std::string {
    // Value and error both come back as text, so that one column of expected strings can hold
    // either. to_string is chosen by the type of the member, so 18446744073709551615 prints in
    // full from an unsigned member.
    if (!result.ok()) return result.error()->Error();
    return std::to_string(get(*result));
  };
  // A member under test: its path in the answer, whether its type is unsigned, and a function that
  // decodes a body and gives the member's value or the error as text.
  struct Member {
    std::string path;
    bool isUnsigned;
    std::function<std::string(const std::string& body)> decode;
  };
  auto service = [&](std::string path, auto get) {
    // The returned function outlives this call, so it captures by value, taking copies of get and
    // read. The body is wrapped in brackets because the services answer is a list, and the getter
    // is applied to its single element.
    return Member{path, true, [=](const std::string& body) {
                    return read(DecodeServices("[" + body + "]"),
                                [&](const std::vector<Service>& l) { return get(l.at(0)); });
                  }};
  };
  auto node = [&](std::string path, auto get) {
    // Same shape for the nodes list. The false marks the member as signed, which selects the other
    // column of expected texts.
    return Member{path, false, [=](const std::string& body) {
                    return read(DecodeNodes("[" + body + "]"),
                                [&](const std::vector<Node>& l) { return get(l.at(0)); });
                  }};
  };
  auto task = [&](std::string path, auto get) {
    // Same shape for the tasks list, also signed.
    return Member{path, false, [=](const std::string& body) {
                    return read(DecodeTasks("[" + body + "]"),
                                [&](const std::vector<Task>& l) { return get(l.at(0)); });
                  }};
  };
  auto info = [&](std::string path, auto get) {
    // The info answer is an object, so the body is decoded as it is, without brackets.
    return Member{path, false,
                  [=](const std::string& body) { return read(DecodeInfo(body), get); }};
  };
  // ExitCode is a signed number too, but it has no place here: it accepts negative values, and the
  // signed column expects -1 to be refused.
  const Member members[] = {
      service("Spec.Mode.Replicated.Replicas",
              [](const Service& s) { return s.Spec.Mode.Replicated->Replicas.value(); }),
      service("ServiceStatus.RunningTasks",
              [](const Service& s) { return s.ServiceStatus->RunningTasks; }),
      service("ServiceStatus.DesiredTasks",
              [](const Service& s) { return s.ServiceStatus->DesiredTasks; }),
      service("ServiceStatus.CompletedTasks",
              [](const Service& s) { return s.ServiceStatus->CompletedTasks; }),
      node("Description.Resources.NanoCPUs",
           [](const Node& n) { return n.Description.Resources.NanoCPUs; }),
      node("Description.Resources.MemoryBytes",
           [](const Node& n) { return n.Description.Resources.MemoryBytes; }),
      task("Spec.Resources.Reservations.NanoCPUs",
           [](const Task& t) { return t.Spec.Resources.Reservations.NanoCPUs; }),
      task("Spec.Resources.Reservations.MemoryBytes",
           [](const Task& t) { return t.Spec.Resources.Reservations.MemoryBytes; }),
      info("Swarm.Managers", [](const EngineInfo& i) { return i.Swarm.Managers; }),
      info("Swarm.Nodes", [](const EngineInfo& i) { return i.Swarm.Nodes; }),
  };
  // @ stands for the member's path.
  const struct {
    std::string number;
    std::string asUnsigned;  // the value, or the error
    std::string asSigned;
  } edges[] = {
      {"0", "0", "0"},
      {"-1", "json: cannot unmarshal number -1 into field @ of type uint64",
       "json: cannot unmarshal negative number -1 into field @ of type int64"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808",
       "json: cannot unmarshal number 9223372036854775808 into field @ of type int64"},
      {"18446744073709551615", "18446744073709551615",
       "json: cannot unmarshal number 18446744073709551615 into field @ of type int64"},
      {"18446744073709551616",
       "json: cannot unmarshal number 18446744073709551616 into field @ of type uint64",
       "json: cannot unmarshal number 18446744073709551616 into field @ of type int64"},
  };
  // Runs each member against each edge. The edges lie on both sides of the limits:
  // 9223372036854775807 is 2^63 - 1, the last value a signed member takes, and
  // 18446744073709551615 is 2^64 - 1, the last for an unsigned one. For -1 the texts differ: an
  // unsigned type cannot hold it, while a signed member reports a "negative number".
  for (const Member& m : members) {
    for (const auto& e : edges) {
      SCOPED_TRACE(m.path + " = " + e.number);
      std::string want = m.isUnsigned ? e.asUnsigned : e.asSigned;
      // Expected errors hold one @, which becomes the path of the member; expected values hold
      // none and are left alone. For Swarm.Nodes the text ends up saying "into field Swarm.Nodes
      // of type int64".
      if (const size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, m.path);
      EXPECT_EQ(m.decode(nested(m.path, e.number)), want);
    }
  }
}

TEST(DecodeTest, MalformedJsonIsAnError) {
  // Empty text, an unclosed list, content after the list, text that is not JSON, and a comma
  // before a closing brace.
  for (const char* body : {"", "[", "[{\"ID\":\"a\"}] x", "not json", "[{\"ID\":\"a\",}]"}) {
    SCOPED_TRACE(body);
    const sdk::errs::Error err = failure(DecodeServices(body));
    ASSERT_NE(err, nullptr);
    // Only the prefix is compared, as the reason after it depends on where and how the text is
    // malformed.
    EXPECT_THAT(err->Error(), ::testing::StartsWith("json: invalid JSON: "));
  }
}

// An Engine answer with more after its list (an extra closing bracket, a
// second list) is malformed, not the list before it.
TEST(DecodeTest, TrailingContentAfterTheListIsMalformed) {
  constexpr std::string_view kTrailing =
      "json: invalid JSON: Unexpected trailing content in the JSON input.";
  // The recordings are valid lists, so the one added bracket is the sole reason for them to fail.
  // They also put it after a long list, where the handwritten bodies have it after a few bytes.
  const struct {
    std::string body;
    bool tasks;
  } cases[] = {
      {fixture("services.json") + "]", false},
      {fixture("tasks.json") + "]", true},
      {R"([{"ID":"a"}] [])", false},
      {R"([]])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const sdk::errs::Error err =
        c.tasks ? failure(DecodeTasks(c.body)) : failure(DecodeServices(c.body));
    ASSERT_NE(err, nullptr);
    // The exact text matters here: the list before the extra content is complete, so another
    // reason would mean that the decode stopped somewhere else.
    EXPECT_EQ(err->Error(), kTrailing);
  }
  // A single object follows the same rule as the lists. The error is held in a variable of its own
  // because the Result it comes from is a temporary.
  sdk::errs::Error err = DecodeErrorMessage(R"({"message":"boom"}})").error();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), kTrailing);
}

TEST(DecodeErrorMessageTest, Shapes) {
  // A body, whether it decodes, and the message when it does. An absent or null message and a null
  // body all decode to an empty message; a message of another type, or a body that is not an
  // object, fails.
  struct Case {
    const char* body;
    bool ok;
    const char* message;
  } cases[] = {
      {R"({"message":"boom"})", true, "boom"},
      {R"({"Message":"folded"})", true, "folded"},
      {R"({"message":null})", true, ""},
      {"{}", true, ""},
      {"null", true, ""},
      {R"({"message":3})", false, ""},
      {R"(["message"])", false, ""},
      {R"("message")", false, ""},
      {"", false, ""},
      {"<html>", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const sdk::errs::Result<ErrorMessage> m = DecodeErrorMessage(c.body);
    EXPECT_EQ(m.ok(), c.ok);
    // The message is read only from a successful result; in the rows that fail, the expected text
    // is a placeholder.
    if (m.ok()) {
      EXPECT_EQ(m->Message, c.message);
    }
  }
}

TEST(DecodeNodesTest, RecordedNodeLists) {
  // What one node of a recording must hold. A null reachability stands for a node without a
  // manager status, and leader is then not compared.
  struct Want {
    const char* hostname;
    const char* role;
    const char* availability;
    const char* state;
    const char* message;
    bool leader;               // ManagerStatus.Leader
    const char* reachability;  // null: no ManagerStatus
  };
  struct Case {
    const char* file;
    std::vector<Want> want;
  };
  // The first recording has a manager that is down: it keeps its manager status, now
  // "unreachable", and its role. The second has two workers, for which the member must be absent.
  const Case cases[] = {
      {"nodes-node3-killed.json",
       {{"node1", "manager", "active", "ready", "", true, "reachable"},
        {"node2", "manager", "drain", "ready", "", false, "reachable"},
        {"node3", "manager", "active", "down", "heartbeat failure", false, "unreachable"}}},
      {"workers-mgr-nodes.json",
       {{"node3", "worker", "active", "ready", "", false, nullptr},
        {"node2", "worker", "active", "ready", "", false, nullptr},
        {"node1", "manager", "active", "ready", "", true, "reachable"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<Node> nodes = decoded(DecodeNodes(swarmFixture(c.file)));
    // Asserted before the loop, which uses one index for both lists; the order of the nodes is
    // therefore part of the check.
    ASSERT_EQ(nodes.size(), c.want.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Node& n = nodes[i];
      const Want& w = c.want[i];
      SCOPED_TRACE(w.hostname);
      EXPECT_EQ(n.ID.size(), 25u);
      EXPECT_EQ(n.Description.Hostname, w.hostname);
      EXPECT_EQ(n.Description.Engine.EngineVersion, "20.10.24+dfsg1");
      EXPECT_EQ(n.Spec.Role, w.role);
      EXPECT_EQ(n.Spec.Availability, w.availability);
      EXPECT_EQ(n.Status.State, w.state);
      EXPECT_EQ(n.Status.Message, w.message);
      // rfind with position 0 can match only at the start of the text, so this tests for the
      // prefix.
      EXPECT_EQ(n.Status.Addr.rfind("10.213.0.", 0), 0u) << n.Status.Addr;
      // Fatal, so that the reads below run only where both sides agree that there is a manager
      // status.
      ASSERT_EQ(n.ManagerStatus.has_value(), w.reachability != nullptr);
      if (!n.ManagerStatus) continue;
      EXPECT_EQ(n.ManagerStatus->Leader, w.leader);
      EXPECT_EQ(n.ManagerStatus->Reachability, w.reachability);
    }
  }
}

TEST(DecodeInfoTest, LocalNodeOfRecordedAnswers) {
  // The last two bodies come from no swarm: an inactive node with an empty NodeID and a null
  // answer. Both decode to an empty ID rather than to an error.
  const std::pair<std::string, const char*> cases[] = {
      {fixture("info.json"), "7kh2cmhwehlcxalvong6pqeie"},
      {swarmFixture("leader-info.json"), "0oe4apkjbz2b2rbz9rx0r12uu"},
      {swarmFixture("follower-info.json"), "gdtxltbiamqkrtgipq923gyxu"},
      {R"({"Swarm":{"LocalNodeState":"inactive","NodeID":""}})", ""},
      {"null", ""},
  };
  for (const auto& [body, nodeID] : cases) {
    // substr cuts at the end of a shorter text, so the four characters of "null" are fine here.
    SCOPED_TRACE(body.substr(0, 60));
    const auto info = DecodeInfo(body);
    ASSERT_TRUE(info.ok()) << info.error()->Error();
    EXPECT_EQ(info->Swarm.NodeID, nodeID);
  }
  // The path in the error starts at the top of the answer, here with Swarm.
  const auto bad = DecodeInfo(R"({"Swarm":{"NodeID":1}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error()->Error(),
            "json: cannot unmarshal number 1 into field Swarm.NodeID of type string");
}

// What a manager, a worker and a node that left say of themselves.
TEST(DecodeInfoTest, SwarmStateOfRecordedAnswers) {
  // The swarm members of one node's own answer, with the counts in the order remote managers,
  // managers, nodes.
  struct Case {
    std::string body;
    const char* state;
    bool control;
    int64_t remoteManagers, managers, nodes;
    const char* cluster;
  };
  // The worker in the second row is active and knows one manager, yet its manager and node counts
  // are 0 and its cluster ID is empty, because a worker's answer leaves those members out. The
  // node that left knows no manager either.
  const Case cases[] = {
      {swarmFixture("jobs-node1-info.json"), "active", true, 1, 1, 3, "e8jlkotakwjj8wfcb3qmw5x1r"},
      {swarmFixture("jobs-node2-info.json"), "active", false, 1, 0, 0, ""},
      {swarmFixture("jobs-node3-left-info.json"), "inactive", false, 0, 0, 0, ""},
      {swarmFixture("leader-info.json"), "active", true, 3, 3, 3, "om1b9g0pp4adaf3cg95d72u12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto info = DecodeInfo(c.body);
    ASSERT_TRUE(info.ok()) << info.error()->Error();
    EXPECT_EQ(info->ServerVersion, "20.10.24+dfsg1");
    EXPECT_EQ(info->Swarm.LocalNodeState, c.state);
    EXPECT_EQ(info->Swarm.ControlAvailable, c.control);
    EXPECT_EQ(info->Swarm.RemoteManagers, c.remoteManagers);
    EXPECT_EQ(info->Swarm.Managers, c.managers);
    EXPECT_EQ(info->Swarm.Nodes, c.nodes);
    EXPECT_EQ(info->Swarm.Cluster.ID, c.cluster);
    EXPECT_EQ(info->Swarm.Error, "");
  }
  // The remote managers are counted from a second decode of their member.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"Swarm":{"RemoteManagers":{}}})",
       "json: cannot unmarshal object into a list of type Peer"},
      {R"({"Swarm":{"RemoteManagers":[{"Addr":1}]}})",
       "json: cannot unmarshal number 1 into field Addr of type string"},
      {R"({"Swarm":{"Nodes":1.5}})",
       "json: cannot unmarshal number 1.5 into field Swarm.Nodes of type int64"},
  };
  // The second decode starts at the list of managers, so its error paths start there too: a bad
  // address is reported as field Addr, without Swarm.RemoteManagers before it. Swarm.Nodes is read
  // in the first decode and keeps its full path.
  for (const auto& [body, want] : bad) {
    SCOPED_TRACE(body);
    const auto info = DecodeInfo(body);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error()->Error(), want);
  }
}

// The members of the Engine's own counts, jobs, reservations and capacity.
TEST(DecodeTest, JobsReservationsAndCapacityOfTheRecordedSwarm) {
  const std::vector<Service> services =
      decoded(DecodeServices(swarmFixture("jobs-mgr-services-status.json")));
  ASSERT_EQ(services.size(), 9u);
  // Within this test the name means the map, which hides the function declared above. Its pointers
  // lead into services, which is const and outlives the map.
  std::map<std::string, const Service*> byName;
  for (const Service& s : services) {
    EXPECT_TRUE(s.ServiceStatus.has_value()) << s.Spec.Name;
    byName[s.Spec.Name] = &s;
  }
  // at() throws for a name that the recording does not have, so a missing service fails the test
  // instead of being followed as a null pointer.
  const Service& job2 = *byName.at("job2");
  EXPECT_TRUE(job2.Spec.Mode.ReplicatedJob.has_value());
  EXPECT_FALSE(job2.Spec.Mode.Replicated.has_value());
  // An optional compared with a plain number is equal only when it holds that number, so an absent
  // count fails here without being dereferenced.
  EXPECT_EQ(job2.Spec.Mode.ReplicatedJob->MaxConcurrent, 2u);
  EXPECT_EQ(job2.Spec.Mode.ReplicatedJob->TotalCompletions, 2u);
  EXPECT_EQ(job2.ServiceStatus->DesiredTasks, 2u);
  EXPECT_EQ(job2.ServiceStatus->CompletedTasks, 2u);
  EXPECT_TRUE(byName.at("gjob")->Spec.Mode.GlobalJob.has_value());
  EXPECT_EQ(byName.at("agent")->ServiceStatus->RunningTasks, 3u);
  // The image comes through as the recording has it, tag included.
  EXPECT_EQ(byName.at("badimage")->Spec.TaskTemplate.ContainerSpec.Image, "nosuch/image:1");
  const Service& fixed = *byName.at("crashfix");
  ASSERT_TRUE(fixed.UpdateStatus.has_value());
  EXPECT_EQ(fixed.UpdateStatus->State, "completed");
  EXPECT_EQ(fixed.UpdateStatus->StartedAt, "2026-12-19T04:12:37.431869669Z");
  EXPECT_EQ(fixed.UpdateStatus->CompletedAt, "2026-12-19T04:12:42.827788676Z");
  EXPECT_EQ(fixed.UpdateStatus->Message, "update completed");
  // Without status=true the Engine gives no counts.
  for (const Service& s : decoded(DecodeServices(fixture("services.json")))) {
    // The counts have to stay absent: counts of 0 would read as a service with no running and no
    // desired tasks.
    EXPECT_FALSE(s.ServiceStatus.has_value()) << s.Spec.Name;
  }

  const std::vector<Task> tasks = decoded(DecodeTasks(swarmFixture("jobs-mgr-tasks.json")));
  ASSERT_EQ(tasks.size(), 20u);
  int reserving = 0;
  for (const Task& t : tasks) {
    SCOPED_TRACE(t.ID);
    EXPECT_FALSE(t.CreatedAt.empty());
    // The two sides must agree in both directions: a pending task has no node yet, and a task in
    // any other state has one.
    EXPECT_EQ(t.NodeID.empty(), t.Status.State == "pending");
    const Resources& r = t.Spec.Resources.Reservations;
    // Tasks without a reservation keep the default 0, which is how those with one are told apart.
    // 250000000 units of 10^-9 are a quarter of a CPU, and 33554432 bytes are 32 MiB.
    if (r.NanoCPUs != 0) {
      ++reserving;
      EXPECT_EQ(r.NanoCPUs, 250000000);
      EXPECT_EQ(r.MemoryBytes, 33554432);
    }
  }
  EXPECT_EQ(reserving, 2);

  const std::vector<Node> nodes = decoded(DecodeNodes(swarmFixture("jobs-mgr-nodes.json")));
  ASSERT_EQ(nodes.size(), 3u);
  for (const Node& n : nodes) {
    // 15000000000 units of 10^-9 are 15 CPUs. Both capacities are beyond the range of a 32-bit
    // integer.
    EXPECT_EQ(n.Description.Resources.NanoCPUs, 15000000000);
    EXPECT_EQ(n.Description.Resources.MemoryBytes, 25273036800);
  }
}

// The members a rolling update and failing tasks add to the records.
TEST(DecodeTest, UpdateStatusAndTaskErrorsOfTheRecordedSwarm) {
  const std::vector<Service> services =
      decoded(DecodeServices(swarmFixture("updating-services.json")));
  ASSERT_EQ(services.size(), 4u);
  for (const Service& s : services) {
    SCOPED_TRACE(s.Spec.Name);
    // One service in the recording is being updated. The others must have no update status at all,
    // not one with an empty state.
    ASSERT_EQ(s.UpdateStatus.has_value(), s.Spec.Name == "web");
    if (s.UpdateStatus) {
      EXPECT_EQ(s.UpdateStatus->State, "updating");
      EXPECT_EQ(s.UpdateStatus->Message, "update in progress");
    }
  }
  const std::vector<Task> tasks = decoded(DecodeTasks(swarmFixture("tasks-with-errors.json")));
  ASSERT_EQ(tasks.size(), 11u);
  int failed = 0;
  for (const Task& t : tasks) {
    SCOPED_TRACE(t.ID);
    // The error text goes with the failed state: the other tasks must leave it empty.
    if (t.Status.State == "failed") {
      ++failed;
      EXPECT_EQ(t.Status.Err, "task: non-zero exit (3)");
    } else {
      EXPECT_EQ(t.Status.Err, "");
    }
  }
  EXPECT_EQ(failed, 3);
}



// A lookup builds only the names it compares, yet finds each service as the
// whole decode has it, and is given the names that decode reads: members of
// any case, the last of repeated ones, labels merged across repeated members
// and emptied by a null, escaped keys.
// Every member of a task as one text, as ShowService for a service.
std::string showTask(const Task& t) {
  // The separators keep neighbouring members apart, so that text moved from one member to the next
  // changes the result. A member added to Task has to be added here too, or the comparisons of the
  // two decodes will not see it.
  std::string out = t.ID + "|" + t.ServiceID + "|" + t.NodeID + "|" + t.CreatedAt + "|" +
                    t.DesiredState + "|" + std::to_string(t.Spec.Resources.Reservations.NanoCPUs) +
                    "," + std::to_string(t.Spec.Resources.Reservations.MemoryBytes) + "|" +
                    t.Status.State + "|" + t.Status.Timestamp + "|" + t.Status.Err + "|";
  // A container status that is present but empty adds ",0", an absent one adds nothing, so the two
  // do not compare equal.
  if (t.Status.ContainerStatus) {
    out += t.Status.ContainerStatus->ContainerID + "," +
           std::to_string(t.Status.ContainerStatus->ExitCode);
  }
  return out;
}

// The lists are scanned first and decoded member by member where the scan
// gives up: both ways give the same records, or the same error text, from a
// body parsed in place and from one copied first.
template <typename R>
void expectSameAsByMembers(const std::string& body,
                           sdk::errs::Result<std::vector<R>> (*byMembers)(std::string_view),
                           sdk::errs::Result<std::vector<R>> (*inPlace)(const std::string&),
                           sdk::errs::Result<std::vector<R>> (*copied)(std::string_view),
                           std::string (*show)(const R&)) {
  // The decode by members is the reference: there are no expected values here, and the other two
  // ways must reach the same outcome, be it records or an error.
  const auto want = byMembers(body);
  std::string padded;
  // Reserves before assigning. The text then fits into the capacity already there, which leaves
  // the kBodyPadding spare bytes that decoding in place needs; a string copied directly from body
  // might have none.
  padded.reserve(body.size() + kBodyPadding);
  padded = body;
  // The first result comes from the padded string, the second from the decode that copies the body
  // into its own buffer.
  for (const auto& got : {inPlace(padded), copied(body)}) {
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error()->Error() : got.error()->Error());
    if (!want.ok()) {
      EXPECT_EQ(got.error()->Error(), want.error()->Error());
      // With both failed there are no lists to compare.
      continue;
    }
    // Sizes are settled before the loop indexes both lists.
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < want->size(); ++i) EXPECT_EQ(show((*got)[i]), show((*want)[i]));
  }
}

TEST(DecodeServicesTest, ScanGivesWhatTheDecodeByMembersGives) {
  // Bodies chosen for where a scan could part from the decode by members: escaped or folded names,
  // brackets inside texts, malformed values in members that are not read, repeated members, and
  // errors that both ways must word alike. What the records should hold is stated by the tests
  // with literal values above.
  const std::string bodies[] = {
      fixture("services.json"),
      fixture("services-status.json"),
      swarmFixture("jobs-mgr-services-status.json"),
      swarmFixture("updating-services.json"),
      // Names: escaped, folded, with bytes after the closing quote, empty.
      R"([{"\u0049D":"a","\u0053pec":{"N\u0061me":"n","\u004cabels":{"k\u0065y":"v"}}}])",
      R"([{"ID"x:"a","Spec"  :{"Name"	 :"n"}}])",
      R"([{"":1,"ID":"a","Sp":{},"Specs":{"Name":"x"},"SpecX":1}])",
      R"([{"id":"a","ID":"b","iD":"c"},{"Id":"d"}])",
      // Texts: escapes, white space around every token, a quote in the text.
      R"([{"ID":"a\"b\\c\u00e9\ud83d\ude00\n","Spec":{"Name":"\/x"}}])",
      "[ {\n \"ID\" : \"a\" ,\r\n\t\"Spec\" : { \"Name\" : \"n\" , \"Labels\" : { } } } ]\n",
      // Unread values of every kind, brackets inside texts, malformed inside.
      R"([{"X":"{[","Y":[{"]":"}"}],"Z":tru,"W":1e999,"V":{"a":[}},"ID":"a"}])",
      R"([{"Version":{"Index":1},"ID":"a","Endpoint":{"Spec":{}},"Spec":{"EndpointSpec":[[],{}]}}])",
      // Repeated records merge, repeated maps merge, lists replace.
      R"([{"Spec":{"Name":"a","Labels":{"x":"1"}},"Spec":{"Labels":{"y":"2","x":null}}}])",
      R"([{"Spec":{"Mode":{"Replicated":{"Replicas":1}},"Mode":{"Replicated":{}}}}])",
      R"([{"UpdateStatus":{"State":"updating"},"UpdateStatus":null,"ServiceStatus":{}}])",
      R"([{},null,{"ID":"a"},null])",
      "[]",
      " [ ] ",
      "null",
      // Failures, of the scan's own and of the decode's.
      "[",
      "[]x",
      "[{}]]",
      R"([{"ID":"a"},])",
      R"([{"ID":"a",}])",
      R"([{"ID":"a"}{"ID":"b"}])",
      R"([{"ID":"a" "Spec":{}}])",
      R"([{"ID" "a"}])",
      R"([{"ID":}])",
      R"([{"ID"::"a"}])",
      R"([{"X":[1,2}])",
      R"([{"ID":"a\q"}])",
      R"([{"I\q":"a"}])",
      R"([{"ID":"a"x}])",
      R"([{"ID":nul}])",
      R"([{"Spec":{"Mode":{"Replicated":{"Replicas":01}}}}])",
      R"([{"Spec":{"Mode":{"Replicated":{"Replicas":-0}}}}])",
      R"([{"Spec":{"Mode":{"Replicated":{"Replicas":1.0}}}}])",
      R"([{"Spec":{"Mode":{"Replicated":{"Replicas":18446744073709551616}}}}])",
      R"([{"Spec":{"Labels":{"a":1}}}])",
      R"([{"Spec":{"Labels":{"a":"b",}}}])",
      R"([{"ServiceStatus":{"RunningTasks":truex}}])",
      R"([1])",
      R"({"ID":"a"})",
      "[{\"ID\":\"a\xff\"}]",
      "[{\"ID\":\"a\"}]\x01",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.size() > 200 ? body.substr(0, 200) : body);
    // DecodeServices is overloaded. The parameter is a pointer to a function taking a string_view,
    // which selects the overload that copies the body; the template for std::string does not fit
    // that type.
    expectSameAsByMembers<Service>(body, DecodeServicesByMembers, DecodeServicesInPlace,
                                   DecodeServices, ShowService);
  }
}

TEST(DecodeTasksTest, ScanGivesWhatTheDecodeByMembersGives) {
  // Adds what the service bodies do not have: reservations, where a negative number is refused,
  // and exit codes, where it is allowed. The second body repeats Status with a null container
  // status, so the merge of the two has to be the same both ways.
  const std::string bodies[] = {
      fixture("tasks.json"),
      R"([{"ID":"t","Spec":{"Resources":{"Reservations":{"NanoCPUs":5,"MemoryBytes":0}}},
          "Status":{"State":"failed","Err":"x","ContainerStatus":{"ContainerID":"c","ExitCode":-1}},
          "Status":{"ContainerStatus":null},"DesiredState":"shutdown"}])",
      R"([{"Status":{"ContainerStatus":{"ExitCode":9223372036854775807}}},{"Slot":-1}])",
      R"([{"Spec":{"Resources":{"Reservations":{"NanoCPUs":-1}}}}])",
      R"([{"Spec":{"Resources":{"Reservations":{"MemoryBytes":-0}}}}])",
      R"([{"Status":{"ContainerStatus":{"ExitCode":9223372036854775808}}}])",
      R"([{"Status":{"ContainerStatus":{"ExitCode":"0"}}}])",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.size() > 200 ? body.substr(0, 200) : body);
    expectSameAsByMembers<Task>(body, DecodeTasksByMembers, DecodeTasksInPlace, DecodeTasks,
                                showTask);
  }
}

// The list is sized from its first elements wherever the body lies: a body
// copied into the decoder's buffer too, never more than twice what it holds.
TEST(DecodeServicesTest, ListSizedFromWhatItHolds) {
  // Forty elements of 10 bytes each, 39 commas and two brackets, 441 bytes in all. The elements
  // are alike, so an estimate taken from the first ones fits the rest.
  std::string body = "[";
  for (int i = 0; i < 40; ++i) body += std::string(i > 0 ? "," : "") + R"({"ID":"s"})";
  body += "]";
  std::string padded;
  // The spare capacity lets the second decode below work in the string itself. The order matters:
  // reserve first, then assign into the reserved space.
  padded.reserve(body.size() + kBodyPadding);
  padded = body;
  // The explicit string_view selects the overload that copies the body, the std::string the one
  // that can decode in place. The loop binds a reference, because a copied vector gets a capacity
  // of its own and the limit below would no longer measure what the decoder reserved.
  for (const auto& services : {DecodeServices(std::string_view(body)), DecodeServices(padded)}) {
    ASSERT_TRUE(services.ok()) << services.error()->Error();
    EXPECT_EQ(services->size(), 40u);
    // Twice the 40 elements held.
    EXPECT_LE(services->capacity(), 80u);
  }
}

TEST(FindServiceTest, FindsWhatTheWholeDecodeHas) {
  // The handwritten list covers how the stack label is read. Service b has it in the first of two
  // label maps, which merge; c loses it to a null; e repeats the key, so "t" counts; d spells it
  // with an escape; f differs in the case of one letter, which makes it another label. The ID b
  // occurs twice, so the later one must not be found.
  const std::string bodies[] = {
      fixture("services.json"),
      fixture("services-status.json"),
      swarmFixture("jobs-mgr-services-status.json"),
      swarmFixture("updating-services.json"),
      R"([null,{"id":"a","spec":{"name":"n","LABELS":{"com.docker.stack.namespace":"s"}}},
          {"ID":"b","Spec":{"Labels":{"com.docker.stack.namespace":"s","x":"1"},
                            "Labels":{"y":"2"},"Name":"m"}},
          {"ID":"c","Spec":{"Labels":{"com.docker.stack.namespace":"s"},"Labels":null}},
          {"ID":"d","Spec":{"Labels":{"com.docker.stack.namespac\u0065":null,"a":"b"}}},
          {"ID":"e","Spec":{"Labels":{"com.docker.stack.namespace":"s","com.docker.stack.namespace":"t"}}},
          {"ID":"g","Spec":{"Labels":{"com.docker.stack.namespace":"s"},
                            "labels":{"com.docker.stack.namespace":null}}},
          {"ID":"f","Spec":{"Labels":{"Com.docker.stack.namespace":"s"},"Mode":{"Global":{}}}},
          {"ID":"b","Spec":{"Name":"second b"}}])",
  };
  for (const std::string& body : bodies) {
    const std::vector<Service> all = decoded(DecodeServices(body));
    ASSERT_FALSE(all.empty());
    // Looks up each service of the list in turn by its ID, using the whole decode as the
    // reference.
    for (size_t i = 0; i < all.size(); ++i) {
      const Service& want = all[i];
      SCOPED_TRACE(ShowService(want));
      // The first service with this ID is the one found.
      size_t first = 0;
      while (all[first].ID != want.ID) ++first;
      std::vector<std::string> seen;
      const auto found = FindService(body, [&](const ServiceNames& n) {
        // Copies the names into a string, because the views are valid only while match runs.
        std::string names = std::string(n.ID) + "|" + std::string(n.Name) + "|";
        // The prefix is written only when the label exists, so a label with empty text gives
        // "stack=" and a missing one gives nothing.
        if (n.Stack) names += "stack=" + std::string(*n.Stack);
        seen.push_back(names);
        return n.ID == want.ID;
      });
      ASSERT_TRUE(found.ok()) << found.error()->Error();
      ASSERT_TRUE(found->has_value());
      EXPECT_EQ(ShowService(**found), ShowService(all[first]));
      // The names given for each service up to the match, as decoded whole.
      ASSERT_EQ(seen.size(), first + 1);
      for (size_t j = 0; j <= first; ++j) {
        // Builds the same text from the whole decode. A service without labels and one whose
        // labels lack the stack both end after the name.
        std::string names = all[j].ID + "|" + all[j].Spec.Name + "|";
        if (all[j].Spec.Labels) {
          if (auto it = all[j].Spec.Labels->find(std::string(kStackNamespaceLabel));
              it != all[j].Spec.Labels->end()) {
            names += "stack=" + it->second;
          }
        }
        EXPECT_EQ(seen[j], names);
      }
    }
    // Finding nothing is a success with an empty optional, not an error.
    const auto none = FindService(body, [](const ServiceNames&) { return false; });
    ASSERT_TRUE(none.ok()) << none.error()->Error();
    EXPECT_FALSE(none->has_value());
  }
  for (const char* body : {"null", " [ ]\n"}) {
    // The match accepts anything, so an empty result shows that there was no service to offer it.
    const auto found = FindService(body, [](const ServiceNames&) { return true; });
    ASSERT_TRUE(found.ok()) << body << ": " << found.error()->Error();
    EXPECT_FALSE(found->has_value()) << body;
  }
}

// A member the lookup does not build still fails it with the whole decode's
// text: before, in and after the service that matches.
TEST(FindServiceTest, FailsAsTheWholeDecode) {
  // In many of these bodies the service "m" comes first and is valid, with the bad part after it.
  // They show that the rest of the answer is still checked once a match is found.
  const char* bodies[] = {
      R"([{"ID":"m","Spec":{"Mode":{"Replicated":{"Replicas":"2"}}}}])",
      R"([{"ID":"m"},{"ID":"x","Spec":{"Mode":{"Global":true}}}])",
      R"([{"ID":"x","Spec":{"Mode":{"ReplicatedJob":{"MaxConcurrent":-1}}}},{"ID":"m"}])",
      R"([{"ID":"m"},{"Spec":{"TaskTemplate":{"ContainerSpec":{"Image":1}}}}])",
      R"([{"ID":"m"},{"Spec":{"TaskTemplate":[]}}])",
      R"([{"ID":"m"},{"UpdateStatus":{"StartedAt":0}}])",
      R"([{"ID":"m"},{"UpdateStatus":"x"}])",
      R"([{"ID":"m"},{"ServiceStatus":{"RunningTasks":1.5}}])",
      R"([{"ID":"m"},{"Spec":{"Labels":{"a":1}}}])",
      R"([{"ID":"m"},{"Spec":{"Labels":{"com.docker.stack.namespace":[]}}}])",
      R"([{"ID":"m"},{"Spec":{"Labels":["a"]}}])",
      R"([{"ID":"m"},{"Spec":{"Labels":{"a":"\x"}}}])",
      R"([{"ID":"m"},{"Spec":{"Labels":{"\x":"a"}}}])",
      R"([{"ID":"m"},{"Spec":{"Mode":{"Replicated":nul}}}])",
      R"([{"ID":"m"},{"ID":7}])",
      R"([{"ID":"m"},{"Spec":"x"}])",
      R"([{"ID":"m"},1])",
      R"([{"ID":"m"}]])",
      R"([{"ID":"m"},{"ID":"n"})",
      R"({"ID":"m"})",
      R"("m")",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // The whole decode supplies the expected text, so a change in the wording of an error needs no
    // change here.
    const sdk::errs::Error want = failure(DecodeServices(body));
    ASSERT_NE(want, nullptr);
    // With true the first service offered is accepted and the error may lie behind it; with false
    // there is no match at any point. The answer must fail with the same text in both cases.
    for (const bool matchAll : {true, false}) {
      const auto found = FindService(body, [&](const ServiceNames&) { return matchAll; });
      // Evaluated only if the lookup succeeded, when it is there to show whether a service was
      // found.
      ASSERT_FALSE(found.ok()) << "a match: " << found->has_value();
      EXPECT_EQ(found.error()->Error(), want->Error());
    }
  }
}

}  // namespace
}  // namespace swarm::client
