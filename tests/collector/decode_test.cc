// End-to-end tests of how the shipped docker-swarm-plugin decodes hostile
// request bodies: the real executable, driven by the agent driver, reading
// the fake engine at /var/run/docker.sock inside a private mount namespace.
//
// A string that is not valid Unicode and deep nesting in a member nothing
// reads once ended the process or left a request unanswered; each is now
// answered under its own id and the request loop goes on. A body that is no
// JSON at all still ends the loop. The Engine's numbers come out as the
// Engine means them, whatever their size.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/collector/testing/private_run.h"
#include "tests/support/support.h"

namespace {

using private_run::kDriver;
using private_run::kPlugin;
using private_run::kSample;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

struct Session {
  int status = -1;
  std::vector<std::string> frames;  // frames the plugin sent, log frames left out
  std::string rest;                 // the driver's "# ..." lines
};

// The driver's script run against the plugin and a swarm state (the sample
// swarm unless given), with timeout(1) as the last guard against a hang.
Session drive(const std::vector<std::string>& script, const std::string& state = kSample) {
  std::vector<std::string> command = {kDriver, kPlugin, "--"};
  command.insert(command.end(), script.begin(), script.end());
  const private_run::Result r =
      private_run::Run(std::chrono::seconds(120), {{"--state", state}}, command);
  Session s;
  s.status = r.status;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("# ", 0) == 0) {
      s.rest += line + "\n";
    } else if (line.rfind(R"({"id":0,"type":1,)", 0) != 0) {
      s.frames.push_back(line);
    }
  }
  return s;
}

std::string exportBody(int id, const std::string& members) {
  return R"({"id":)" + std::to_string(id) + R"(,"type":6,)" + members + "}";
}

// The frame that answers request id; "" when none does.
std::string answerTo(const Session& s, int id) {
  const std::string head = R"({"id":)" + std::to_string(id) + ",";
  for (const std::string& f : s.frames) {
    if (f.rfind(head, 0) == 0) return f;
  }
  return "";
}

TEST(DecodeE2eTest, HostileStringsAndDeepNestingAreAnsweredUnderTheirOwnIds) {
  const std::string deep = std::string(1024, '[') + std::string(1024, ']');
  const struct {
    std::string name;
    std::string body;
    std::string answer;
  } kCases[] = {
      {"raw invalid UTF-8 byte",
       exportBody(11, R"("key":"swarm.service.tasks","parameters":["gh)"
                      "\xFF"
                      R"(ost"])"),
       R"({"id":11,"type":7,"error":"Failed to execute handler: service not found: gh)" +
           std::string(kReplacement) + R"(ost."})"},
      {"lone surrogate escape",
       exportBody(12, R"("key":"swarm.service.tasks","parameters":["\ud800"])"),
       R"({"id":12,"type":7,"error":"Failed to execute handler: service not found: )" +
           std::string(kReplacement) + R"(."})"},
      {"lone surrogate in a member nothing reads",
       exportBody(13, R"("x":"\udc00","key":"swarm.service.tasks","parameters":["ghost"])"),
       R"({"id":13,"type":7,"value":5})"},
      {"1,024 levels in a member nothing reads",
       exportBody(14, R"("x":)" + deep + R"(,"key":"swarm.service.tasks","parameters":["ghost"])"),
       R"({"id":14,"type":7,"value":5})"},
  };
  // Each in a session of its own, followed by a plain request: the loop must
  // answer that too, and end only at the Terminate Request.
  const std::string next =
      exportBody(20, R"("key":"swarm.service.replicas_desired","parameters":["agent"])");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Session s = drive({"register 6.4.0", "wait 1", "start", "json 1 " + c.body, "wait 1",
                             "json 1 " + next, "wait 1", "terminate", "expectexit"});
    EXPECT_EQ(s.status, 0) << s.rest;
    ASSERT_FALSE(s.frames.empty()) << s.rest;
    EXPECT_EQ(s.frames.front().rfind(R"({"id":1,"type":3,"name":"DockerSwarm",)", 0), 0u);
    const std::vector<std::string> answers(s.frames.begin() + 1, s.frames.end());
    EXPECT_EQ(answers, (std::vector<std::string>{c.answer, R"({"id":20,"type":7,"value":1})"}));
    EXPECT_NE(s.rest.find("# exit code 0\n"), std::string::npos) << s.rest;
  }
}

TEST(DecodeE2eTest, ABodyThatIsNoJsonStillEndsTheLoop) {
  const Session s = drive({"register 6.4.0", "wait 1", "json 1 not json", "expectexit"});
  EXPECT_EQ(s.status, 0) << s.rest;  // the driver's own status
  EXPECT_NE(s.rest.find("# exit code 2\n"), std::string::npos) << s.rest;
  EXPECT_NE(s.rest.find("Failed to execute plugin handler: failed to handle request: failed to "
                        "read request data: failed to unmarshal data body: invalid character "
                        "'o' at offset 1 in literal null."),
            std::string::npos)
      << s.rest;
}

// The issue's swarms: an unsigned count came out as -1 or
// -9223372036854775808, a negative size or count passed through, and two
// reservations of 2^63 - 1 on one node summed to a negative figure (and
// under the undefined-behaviour sanitizer ended the process, the exports
// unanswered). Each export is now answered, with the whole count or an
// error naming the member.
TEST(DecodeE2eTest, EngineNumbersAsTheEngineMeansThem) {
  test_support::TempDir dir("decode-e2e-numbers");
  ASSERT_TRUE(dir.ok());
  // s1 gets the fake Engine's own counts, made from its replicas; s2 has its own.
  const std::string large = R"({
  "info": {"Swarm": {"NodeID": "n1", "LocalNodeState": "active", "ControlAvailable": true,
                     "Managers": 9223372036854775807, "Nodes": 9223372036854775807}},
  "services": [
    {"ID": "s1", "Spec": {"Name": "big",
                          "Mode": {"Replicated": {"Replicas": 9223372036854775808}}}},
    {"ID": "s2", "Spec": {"Name": "huge",
                          "Mode": {"Replicated": {"Replicas": 18446744073709551615}}},
     "ServiceStatus": {"RunningTasks": 18446744073709551615, "DesiredTasks": 18446744073709551615,
                       "CompletedTasks": 18446744073709551615}}],
  "nodes": [{"ID": "n1", "Description": {"Hostname": "h1", "Resources":
              {"NanoCPUs": 9223372036854775807, "MemoryBytes": 9223372036854775807}}}],
  "tasks": [
    {"ID": "t1", "ServiceID": "s1", "NodeID": "n1", "DesiredState": "running",
     "Status": {"State": "running"}, "Spec": {"Resources": {"Reservations":
       {"NanoCPUs": 9223372036854775807, "MemoryBytes": 9223372036854775807}}}},
    {"ID": "t2", "ServiceID": "s1", "NodeID": "n1", "DesiredState": "running",
     "Status": {"State": "running"}, "Spec": {"Resources": {"Reservations":
       {"NanoCPUs": 9223372036854775807, "MemoryBytes": 9223372036854775807}}}}]
})";
  const std::string negative = R"({
  "info": {"Swarm": {"NodeID": "n1", "LocalNodeState": "active", "ControlAvailable": true,
                     "Managers": -1, "Nodes": -1}},
  "nodes": [{"ID": "n1", "Description": {"Hostname": "h1", "Resources":
              {"NanoCPUs": -1, "MemoryBytes": -1}}}]
})";
  ASSERT_TRUE(test_support::WriteFile(dir.Path("large.json"), large));
  ASSERT_TRUE(test_support::WriteFile(dir.Path("negative.json"), negative));

  auto exportOf = [](int id, const std::string& key, const std::string& param = "") {
    return "json 1 " + exportBody(id, R"("key":")" + key + R"(","parameters":[)" +
                                          (param.empty() ? "" : '"' + param + '"') + "]");
  };
  const std::string failed = R"(,"type":7,"error":"Failed to execute handler: )";
  const Session l = drive(
      {"register 6.4.0", "wait 1", "start", exportOf(2, "swarm.nodes.resources"),
       exportOf(3, "swarm.service.replicas_desired", "big"),
       exportOf(4, "swarm.service.replicas_desired", "huge"), exportOf(5, "swarm.services.stats"),
       exportOf(6, "swarm.node.local"), "wait 5", "terminate", "expectexit"},
      dir.Path("large.json"));
  EXPECT_NE(l.rest.find("# exit code 0\n"), std::string::npos) << l.rest;
  EXPECT_EQ(answerTo(l, 2),
            R"({"id":2)" + failed +
                "cannot add number 9223372036854775807 of field "
                "Spec.Resources.Reservations.NanoCPUs of task t2 into cpus_reserved of node n1 of "
                R"(type int64."})");
  EXPECT_EQ(answerTo(l, 3), R"({"id":3,"type":7,"value":9223372036854775808})");
  EXPECT_EQ(answerTo(l, 4), R"({"id":4,"type":7,"value":18446744073709551615})");
  const std::string stats = answerTo(l, 5);
  for (const std::string member :
       {R"(\"name\":\"big\",\"stack\":\"standalone\",\"key\":\"big\",\"mode\":\"replicated\",)"
        R"(\"replicas_desired\":9223372036854775808,)",
        R"(\"desired_tasks\":9223372036854775808,\"running_tasks\":2,\"completed_tasks\":0,)",
        R"(\"replicas_desired\":18446744073709551615,)",
        R"(\"desired_tasks\":18446744073709551615,\"running_tasks\":18446744073709551615,)"
        R"(\"completed_tasks\":18446744073709551615,)"}) {
    EXPECT_NE(stats.find(member), std::string::npos) << member << " not in " << stats;
  }
  EXPECT_NE(
      answerTo(l, 6).find(R"(\"managers\":9223372036854775807,\"nodes\":9223372036854775807,)"),
      std::string::npos)
      << answerTo(l, 6);

  const Session n =
      drive({"register 6.4.0", "wait 1", "start", exportOf(2, "swarm.nodes.resources"),
             exportOf(3, "swarm.node.local"), "wait 2", "terminate", "expectexit"},
            dir.Path("negative.json"));
  EXPECT_NE(n.rest.find("# exit code 0\n"), std::string::npos) << n.rest;
  const std::string undecodable = failed +
                                  "cannot unmarshal JSON: json: cannot unmarshal negative "
                                  "number -1 into field ";
  EXPECT_EQ(answerTo(n, 2),
            R"({"id":2)" + undecodable + R"(Description.Resources.NanoCPUs of type int64."})");
  EXPECT_EQ(answerTo(n, 3), R"({"id":3)" + undecodable + R"(Swarm.Managers of type int64."})");
}

}  // namespace
