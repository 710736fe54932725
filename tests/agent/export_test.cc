// Export Requests: each on a task of its own, answered with its own id, its
// value in JSON form or the metric's error, followed by the completion trace;
// failures of one export only log an Err line.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/plugin/comms/protocol.h"
#include "simdjson.h"
#include "tests/agent/fake_agent.h"

namespace agenttest {
namespace {

// Runs a plugin process against a fake agent, sends it Export Requests as raw JSON and compares
// the frames that come back, byte for byte in most tests. Each test opens its own Session, so
// nothing carries over between tests, while the cases inside one test share a process and also
// show that it keeps serving. Expected frames fall into two groups: the traces of the request
// loop, then those of the export task. The later tests look at concurrency and at how the process
// ends, through its exit code and what it wrote to stderr.
const std::string kPlugin = Binary("tests/plugins/test-plugin");

// Ends the process with exit code 0; losing the connection gives 2 instead.
constexpr char kTerminate[] = R"({"id":0,"type":5})";

// The first two traces come from the loop and show only that the request was taken on. The third
// comes from the export task after its response, and is absent when no response could be made.
const std::string kExecuting = LogBody(5, "plugin TestPlugin executing Export Request request");
const std::string kExecuted = LogBody(5, "plugin TestPlugin executed Export Request request");
const std::string kCompleted = LogBody(5, "plugin TestPlugin export request completed");

std::string exportErr(const std::string& text) {
  return LogBody(2, "failed to handle request for plugin TestPlugin, " + text);
}

// The frames of one export: the loop's two traces, which leave together
// before the export task can begin, then the export task's own frames in
// their order. Returns the export task's frames.
std::vector<std::string> exportTaskFrames(Conn& agent, size_t taskFrames) {
  // The count must be exact: 2 for an export that is answered (response and completion trace), 1
  // for one that only logs its Err line, and more when the metric itself logs.
  auto frames = agent.ReceiveN(2 + taskFrames);
  std::vector<std::string> bodies;
  for (const auto& f : frames) bodies.push_back(f.body);
  EXPECT_EQ(bodies.size(), 2 + taskFrames);
  // The size check above records a failure but does not stop, so without this return a short read
  // would index past the end and form an invalid range.
  if (bodies.size() < 2) return {};
  EXPECT_EQ(bodies[0], kExecuting);
  EXPECT_EQ(bodies[1], kExecuted);
  return {bodies.begin() + 2, bodies.end()};
}

TEST(ExportTest, ResponsesCarryTheIdAndTheValueOrTheError) {
  struct Case {
    std::string request;
    std::string response;
  };
  // test.echo answers with the parameter count, a colon and the parameters joined by a bar, so no
  // parameters give "0:". The table pins the edges of the encoding: an empty string is still sent
  // as a value while "none" leaves the member out, "both" sends value and error together,
  // 18446744073709551615 is the largest 64-bit unsigned integer and must not pass through a signed
  // or floating type, and the characters <, & and > are escaped. Member names in upper case are
  // accepted too.
  const Case cases[] = {
      {R"({"id":17,"type":6,"key":"test.timeout","parameters":["svc"],"timeout":3})",
       R"({"id":17,"type":7,"value":3})"},
      {R"({"id":18,"type":6,"key":"test.echo","parameters":["a","b <&>"]})",
       R"({"id":18,"type":7,"value":"2:a|b \u003c\u0026\u003e"})"},
      {R"({"id":19,"type":6,"key":"test.echo"})", R"({"id":19,"type":7,"value":"0:"})"},
      {R"({"id":20,"type":6,"key":"test.empty"})", R"({"id":20,"type":7,"value":""})"},
      {R"({"id":21,"type":6,"key":"test.error"})",
       R"({"id":21,"type":7,"error":"Cannot fetch data: no such thing."})"},
      {R"({"id":22,"type":6,"key":"no.such.key"})",
       R"({"id":22,"type":7,"error":"Unknown metric no.such.key."})"},
      {R"({"id":23,"type":6,"key":"test.types","parameters":["int"]})",
       R"({"id":23,"type":7,"value":-7})"},
      {R"({"id":24,"type":6,"key":"test.types","parameters":["uint"]})",
       R"({"id":24,"type":7,"value":18446744073709551615})"},
      {R"({"id":25,"type":6,"key":"test.types","parameters":["double"]})",
       R"({"id":25,"type":7,"value":66.66666666666667})"},
      {R"({"id":26,"type":6,"key":"test.types","parameters":["bool"]})",
       R"({"id":26,"type":7,"value":true})"},
      {R"({"id":27,"type":6,"key":"test.types","parameters":["none"]})", R"({"id":27,"type":7})"},
      {R"({"id":28,"type":6,"key":"test.types","parameters":["both"]})",
       R"({"id":28,"type":7,"value":42,"error":"Partial result."})"},
      {R"({"id":4294967295,"type":6,"key":"test.timeout","timeout":-1})",
       R"({"id":4294967295,"type":7,"value":-1})"},
      {R"({"ID":29,"TYPE":6,"KEY":"test.echo","PARAMETERS":["x"],"TIMEOUT":1})",
       R"({"id":29,"type":7,"value":"1:x"})"},
      // Whatever the plugin does with its context, nothing comes of it.
      {R"({"id":30,"type":6,"key":"test.context","timeout":9})",
       R"({"id":30,"type":7,"value":"timeout=9 slots=0 persist=0 match=false text=\"\" )"
       R"(output=\"untouched\" meta=false client=0 item=0 delay=\"\""})"},
  };
  Session s(kPlugin);
  ASSERT_TRUE(s.connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(s.agent().Send(c.request));
    // Two frames in every case: a metric's error or an unknown key is still a response, so the
    // completion trace follows it as well.
    EXPECT_EQ(exportTaskFrames(s.agent(), 2), (std::vector<std::string>{c.response, kCompleted}));
  }
  ASSERT_TRUE(s.agent().Send(kTerminate));
  s.agent().Drain();
  auto exit = s.plugin().Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
}

TEST(ExportTest, FailedExportLogsAnErrLineAndServingGoesOn) {
  const std::string fraction = R"({"id":5,"type":6,"key":"test.timeout","timeout":1.5})";
  // The expected reason is taken from decoding the same body here, so the test follows the
  // decoder's wording. The body fails because 1.5 is no whole number of seconds.
  const sdk::errs::Error decodeErr =
      sdk::comms::Unmarshal<sdk::comms::ExportRequest>(fraction).error();
  // The table below dereferences this error, so the test must stop here if the body decoded after
  // all.
  ASSERT_NE(decodeErr, nullptr);
  struct Case {
    std::string request;
    std::string errLine;
  };
  const Case cases[] = {
      {fraction,
       exportErr(Rendered({"failed to unmarshal export request body", decodeErr->rawError()}))},
      // NaN has no JSON form; sending it would corrupt the frame.
      {R"({"id":6,"type":6,"key":"test.types","parameters":["nan"]})",
       exportErr("Failed to write response: failed to marshal request: unsupported value: NaN.")},
  };
  Session s(kPlugin);
  ASSERT_TRUE(s.connected());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(s.agent().Send(c.request));
    EXPECT_EQ(exportTaskFrames(s.agent(), 1), std::vector<std::string>{c.errLine});
  }
  // The first frame read now must be this request's own trace, so a late response or completion
  // trace from the failed exports would show up here.
  ASSERT_TRUE(s.agent().Send(R"({"id":7,"type":6,"key":"test.empty"})"));
  EXPECT_EQ(exportTaskFrames(s.agent(), 2),
            (std::vector<std::string>{R"({"id":7,"type":7,"value":""})", kCompleted}));
}

TEST(ExportTest, PluginLogLinesKeepTheirSeveritiesAndComeBeforeTheResponse) {
  Session s(kPlugin);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.agent().Send(R"({"id":3,"type":6,"key":"test.log","parameters":["x"]})"));
  // Eight frames: six log lines, the response and the completion trace.
  EXPECT_EQ(exportTaskFrames(s.agent(), 8),
            (std::vector<std::string>{LogBody(0, "info x"), LogBody(1, "crit x"),
                                      LogBody(2, "err x"), LogBody(3, "warning x"),
                                      LogBody(4, "debug x"), LogBody(5, "trace x"),
                                      R"({"id":3,"type":7,"value":"logged"})", kCompleted}));
}

TEST(ExportTest, SlowExportDoesNotHoldUpTheOthers) {
  Session s(kPlugin);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.agent().Send(R"({"id":1,"type":6,"key":"test.slow","parameters":["400"]})"));
  ASSERT_TRUE(s.agent().Send(R"({"id":2,"type":6,"key":"test.echo","parameters":["b"]})"));
  ASSERT_TRUE(s.agent().Send(R"({"id":3,"type":6,"key":"test.echo","parameters":["c"]})"));
  std::vector<std::string> responses;
  // Three exports of four frames each. Their traces may interleave in many ways, so only the
  // responses are kept, in order of arrival.
  for (const auto& f : s.agent().ReceiveN(12)) {
    if (f.body.rfind(R"({"id":)", 0) == 0 && f.body.find(R"("type":7)") != std::string::npos) {
      responses.push_back(f.body);
    }
  }
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[2], R"({"id":1,"type":7,"value":400})");
  // The two quick exports may finish in either order. Sorting just these two leaves the check that
  // the slow one came last intact.
  std::sort(responses.begin(), responses.begin() + 2);
  EXPECT_EQ(responses[0], R"({"id":2,"type":7,"value":"1:b"})");
  EXPECT_EQ(responses[1], R"({"id":3,"type":7,"value":"1:c"})");
}

TEST(ExportTest, ThousandExportsInOneBurstAreEachAnsweredWholeFrames) {
  constexpr int kCount = 1000;
  Session s(kPlugin);
  ASSERT_TRUE(s.connected());
  std::string burst;
  // The id is also the parameter, so an answer mixed up between exports shows: id 7 must give the
  // value "1:7".
  for (int id = 1; id <= kCount; ++id) {
    const std::string body = R"({"id":)" + std::to_string(id) +
                             R"(,"type":6,"key":"test.echo","parameters":[")" + std::to_string(id) +
                             R"("]})";
    burst += FrameBytes(1, static_cast<int32_t>(body.size()), body);
  }
  ASSERT_TRUE(s.agent().SendRaw(burst));

  // Four frames per export; an interleaved frame would break the framing or
  // the JSON of a body.
  auto frames = s.agent().ReceiveN(4 * kCount, std::chrono::milliseconds(30000));
  ASSERT_EQ(frames.size(), 4u * kCount);
  simdjson::dom::parser parser;
  std::map<std::string, int> logs;
  std::set<uint64_t> answered;
  for (const auto& f : frames) {
    ASSERT_EQ(f.typeHeader, 1u);
    simdjson::dom::element doc;
    ASSERT_EQ(parser.parse(f.body).get(doc), simdjson::SUCCESS) << f.body;
    uint64_t type = 0, id = 0;
    ASSERT_EQ(doc["type"].get(type), simdjson::SUCCESS);
    ASSERT_EQ(doc["id"].get(id), simdjson::SUCCESS);
    // Log bodies name no export, so they can only be counted by their text.
    if (type == 1) {
      ++logs[f.body];
      continue;
    }
    ASSERT_EQ(type, 7u) << f.body;
    EXPECT_EQ(f.body, R"({"id":)" + std::to_string(id) + R"(,"type":7,"value":"1:)" +
                          std::to_string(id) + R"("})");
    EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kCount));
  // Comparing the whole map also rules out any other log body, such as an Err line.
  EXPECT_EQ(logs, (std::map<std::string, int>{
                      {kExecuting, kCount}, {kExecuted, kCount}, {kCompleted, kCount}}));
}

TEST(ExportTest, TerminateAbandonsRunningExports) {
  Session s(kPlugin);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.agent().Send(R"({"id":1,"type":6,"key":"test.slow","parameters":["1500"]})"));
  ASSERT_TRUE(s.agent().Send(kTerminate));
  // Had the process waited for the export, its response would come before the end.
  for (const auto& body : s.agent().Drain()) {
    EXPECT_EQ(body.find(R"("type":7)"), std::string::npos) << body;
  }
  auto exit = s.plugin().Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(s.plugin().Stderr(), "");
}

TEST(ExportTest, AgentClosingWhileAnExportRunsEndsTheProcess) {
  Session s(kPlugin);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.agent().Send(R"({"id":1,"type":6,"key":"test.slow","parameters":["300"]})"));
  // Waiting for both loop traces makes sure the export was taken on before the connection goes;
  // otherwise the loop could fail on writing a trace.
  ASSERT_EQ(s.agent().ReceiveN(2).size(), 2u);
  s.agent().Close();
  auto exit = s.plugin().Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 2);
  // Whichever notices first ends the process: the loop's read at the end of
  // stream or the export task whose response and Err line cannot be written.
  // Both may get their line out before the process is gone.
  const std::string loopEnd =
      "Failed to execute plugin handler: failed to handle request: failed to read request data: "
      "failed to read type header: EOF.\n";
  const std::string logEnd = "failed to log message Failed to write data body: broken pipe.\n";
  const std::string got = s.plugin().Stderr();
  EXPECT_TRUE(got == loopEnd || got == logEnd || got == loopEnd + logEnd || got == logEnd + loopEnd)
      << got;
}

TEST(ExportTest, FailedResponseWriteThenFailedLogWriteEndsTheProcess) {
  Session s(kPlugin);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.agent().Send(R"({"id":1,"type":6,"key":"test.slow","parameters":["200"]})"));
  // As above, both traces must be through first, so that the response is the first write to fail.
  ASSERT_EQ(s.agent().ReceiveN(2).size(), 2u);
  // The loop keeps waiting for the next request; only the export task writes.
  s.agent().ShutdownRead();
  auto exit = s.plugin().Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 2);
  EXPECT_EQ(s.plugin().Stderr(), "failed to log message Failed to write data body: broken pipe.\n");
}

}  // namespace
}  // namespace agenttest
