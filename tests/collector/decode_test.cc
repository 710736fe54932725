// End-to-end tests of how the shipped docker-swarm-plugin decodes hostile
// request bodies: the real executable, driven by the agent driver, reading
// the fake engine at /var/run/docker.sock inside a private mount namespace.
//
// A string that is not valid Unicode and deep nesting in a member nothing
// reads once ended the process or left a request unanswered; each is now
// answered under its own id and the request loop goes on. A body that is no
// JSON at all still ends the loop.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/collector/testing/private_run.h"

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

// The driver's script run against the plugin and the sample swarm, with
// timeout(1) as the last guard against a hang.
Session drive(const std::vector<std::string>& script) {
  std::vector<std::string> command = {kDriver, kPlugin, "--"};
  command.insert(command.end(), script.begin(), script.end());
  const private_run::Result r =
      private_run::Run(std::chrono::seconds(120), {{"--state", kSample}}, command);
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

}  // namespace
