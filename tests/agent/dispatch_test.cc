// Requests served on the request loop: registration, validation,
// configuration, start and terminate, unknown types and malformed frames, each
// checked frame by frame and, where the loop ends, by the chain on standard
// error and the exit status.
#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/plugin/comms/connection.h"
#include "sdk/plugin/comms/protocol.h"
#include "simdjson.h"
#include "tests/agent/fake_agent.h"

namespace agenttest {
namespace {

// Runs a real plugin program per Session, plays the agent's side of the connection and compares
// what comes back. A handled request gives an "executing" trace, its answer or log line if it has
// one, then an "executed" trace; a request that fails leaves the second trace out. Tests of
// failures end in exit status 2 with an error chain on standard error, those that send Terminate
// in status 0. The program is picked by its abilities: the first has a Runner and no Configurator,
// the second the reverse.
const std::string kPlugin = Binary("tests/plugins/test-plugin");
const std::string kConfigPlugin = Binary("tests/plugins/test-plugin-config");

constexpr char kTerminate[] = R"({"id":0,"type":5})";

// The expected body of one trace frame: trace("executing", "Start Request") is a level 5 log
// reading "plugin TestPlugin executing Start Request request". An empty request name leaves two
// spaces before the last word, which the unknown types rely on.
std::string trace(const std::string& verb, const std::string& request) {
  return LogBody(5, "plugin TestPlugin " + verb + " " + request + " request");
}

// Compared as a whole map, so a metric added to or renamed in the test plugins must be changed
// here too, and the entry count of 16 in expectRegisterResponse with it.
const std::map<std::string, std::string> kMetrics = {
    {"test.slow", "Sleeps for the given milliseconds."},
    {"test.echo", "Echoes its parameters."},
    {"test.error", "Always fails."},
    {"test.empty", "Returns an empty text."},
    {"test.context", "Describes the export context."},
    {"test.timeout", "Returns the request timeout."},
    {"test.types", "Returns a value of the given kind."},
    {"test.log", "Logs at every level."},
};

// Checks a Register Response byte for byte around its metric list, whose
// pairs may come in any order but must each keep key and description together.
void expectRegisterResponse(const std::string& body, int id, int mask) {
  // With id 7 and mask 5 the body must start with {"id":7,"type":3 and end with "interfaces":5},
  // which also fixes the order of the members around the list.
  const std::string prefix =
      R"({"id":)" + std::to_string(id) + R"(,"type":3,"name":"TestPlugin","metrics":[)";
  const std::string suffix = R"(],"interfaces":)" + std::to_string(mask) + "}";
  // Guards the substr calls below: in a shorter body the size subtraction could wrap, or prefix
  // and suffix could overlap. ASSERT leaves this helper but not the calling test.
  ASSERT_GT(body.size(), prefix.size() + suffix.size()) << body;
  EXPECT_EQ(body.substr(0, prefix.size()), prefix);
  EXPECT_EQ(body.substr(body.size() - suffix.size()), suffix);

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(body).get(doc), simdjson::SUCCESS) << body;
  simdjson::dom::array metrics;
  ASSERT_EQ(doc["metrics"].get(metrics), simdjson::SUCCESS);
  std::vector<std::string> entries;
  for (simdjson::dom::element e : metrics) {
    std::string_view s;
    ASSERT_EQ(e.get(s), simdjson::SUCCESS);
    // Copied into strings because the views point into memory the parser owns.
    entries.emplace_back(s);
  }
  // Eight metrics as a flat list of key, description, key, description. The count is checked
  // before the map is built, since a key sent twice would vanish in the map; with 16 entries a
  // repeated key leaves fewer than eight pairs and the comparison fails.
  ASSERT_EQ(entries.size(), 16u);
  std::map<std::string, std::string> pairs;
  for (size_t i = 0; i + 1 < entries.size(); i += 2) pairs[entries[i]] = entries[i + 1];
  EXPECT_EQ(pairs, kMetrics);
}

// The rendered chain that ends the process after a failed request.
std::string serveFailure(const std::vector<std::string>& inner) {
  // Outermost message first. The two messages here are common to all failing requests, so callers
  // pass just what lies below them.
  std::vector<std::string> all{"failed to execute plugin handler", "failed to handle request"};
  all.insert(all.end(), inner.begin(), inner.end());
  return Rendered(all) + "\n";
}

// The raw text of the decoder's error for body, as the loop will see it.
template <typename Record>
std::string decoderText(const std::string& body) {
  // The expected text comes from running the same decoder on the same body, so the tests pin how
  // the loop wraps the error and not the decoder's wording. If the body decodes after all, the
  // fixed text returned instead cannot match the chain.
  const sdk::errs::Result<Record> r = sdk::comms::Unmarshal<Record>(body);
  return r.ok() ? "decoded without error" : r.error()->rawError();
}

// The raw text of the frame reader's error for bytes.
std::string readerText(const std::string& bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
  Conn writer(fds[1]);
  writer.SendRaw(bytes);
  // Closed before the read: the bytes stay buffered in the socket, and a reader that wants more
  // than was sent meets the end of the stream instead of waiting forever.
  writer.Close();
  sdk::comms::Connection reader(fds[0]);
  const sdk::errs::Result<sdk::comms::Frame> frame = sdk::comms::Read(reader);
  return frame.ok() ? "read without error" : frame.error()->rawError();
}

// Waits up to five seconds. The ASSERT on the optional comes first because the lines after it
// dereference the result.
void expectExit(Process& p, int code) {
  auto exit = p.Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, code);
}

TEST(DispatchTest, RegisterListsEveryMetricAndTheCapabilityMask) {
  struct Case {
    std::string program;
    int mask;
  };
  // The masks share the 1 and differ in the rest, 4 + 1 against 2 + 1, as the two programs differ
  // in what they implement.
  for (const Case& c : {Case{kPlugin, 5}, Case{kConfigPlugin, 3}}) {
    SCOPED_TRACE(c.program);
    Session s(c.program);
    ASSERT_TRUE(s.connected());
    // Two in a row: both answered in full.
    for (int id : {7, 8}) {
      // The id changes between the two requests, so an answer with a fixed or stale id is caught.
      ASSERT_TRUE(
          s.agent().Send(R"({"id":)" + std::to_string(id) + R"(,"type":2,"version":"6.4.0"})"));
      auto frames = s.agent().ReceiveN(3);
      ASSERT_EQ(frames.size(), 3u);
      for (const auto& f : frames) EXPECT_EQ(f.typeHeader, 1u);
      EXPECT_EQ(frames[0].body, trace("executing", "Register Request"));
      expectRegisterResponse(frames[1].body, id, c.mask);
      EXPECT_EQ(frames[2].body, trace("executed", "Register Request"));
    }
    ASSERT_TRUE(s.agent().Send(kTerminate));
    expectExit(s.plugin(), 0);
  }
}

TEST(DispatchTest, MemberNamesInCapitalsAreRead) {
  Session s(kPlugin);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.agent().Send(R"({"ID":5,"TYPE":2,"VERSION":"6.4.0"})"));
  auto frames = s.agent().ReceiveN(3);
  ASSERT_EQ(frames.size(), 3u);
  // The first 5 is the id read from "ID", the second the mask of this program.
  expectRegisterResponse(frames[1].body, 5, 5);
}

TEST(DispatchTest, RegisterWithAnotherVersionTellsTheAgentThenEnds) {
  struct Case {
    std::string request;
    std::string agentVersion;
  };
  // The version must match as exact text: a missing patch number, a later patch and a leading
  // space are all refused. A missing member reads as empty, which leaves two spaces after
  // "version" in the message.
  const Case cases[] = {
      {R"({"id":9,"type":2,"version":"6.2.0"})", "6.2.0"},
      {R"({"id":9,"type":2})", ""},
      {R"({"id":9,"type":2,"version":"6.4"})", "6.4"},
      {R"({"id":9,"type":2,"version":"6.4.1"})", "6.4.1"},
      {R"({"id":9,"type":2,"version":" 6.4.0"})", " 6.4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Session s(kPlugin);
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.agent().Send(c.request));
    // Kept without its final period because the reply to the agent adds one, while the chain for
    // standard error is built from the bare text.
    const std::string mismatch = "Orvane agent 2 protocol version " + c.agentVersion +
                                 " does not match plugins 'TestPlugin' protocol version 6.4.0";
    const std::vector<std::string> expected{
        trace("executing", "Register Request"),
        R"({"id":9,"type":3,"name":"","error":")" + mismatch + R"(."})",
    };
    // Drain is compared as a whole list, so an "executed" trace or a second reply after the
    // refusal would fail the test.
    EXPECT_EQ(s.agent().Drain(), expected);
    expectExit(s.plugin(), 2);
    EXPECT_EQ(s.plugin().Stderr(),
              serveFailure({"failed to register plugin", "failed to check version", mismatch}));
  }
}

TEST(DispatchTest, ValidateConfigureAndStartWithAConfigurator) {
  Session s(kConfigPlugin);
  ASSERT_TRUE(s.connected());
  // The steps share one session, so each also shows that the one before left the loop serving. A
  // surplus frame is not lost: it turns up as the first frame of the next step, or in the Drain
  // after Terminate.
  struct Step {
    std::string request;
    std::vector<std::string> frames;
  };
  const Step steps[] = {
      {R"({"id":3,"type":9,"private_options":{"a":1}})",
       {trace("executing", "Validate Request"), R"({"id":3,"type":10})",
        trace("executed", "Validate Request")}},
      {R"({"id":4,"type":9})",
       {trace("executing", "Validate Request"), R"({"id":4,"type":10})",
        trace("executed", "Validate Request")}},
      // A rejection is an answer: serving goes on.
      {R"({"id":5,"type":9,"private_options":{"reject":"why"}})",
       {trace("executing", "Validate Request"),
        R"({"id":5,"type":10,"error":"Configuration rejected: why."})",
        trace("executed", "Validate Request")}},
      // Configure writes nothing back.
      {R"({"id":6,"type":8,"global_options":null,"private_options":{"a":1}})",
       {trace("executing", "Configure Request"),
        LogBody(0, R"(configure global: none, private: {"a":1})"),
        trace("executed", "Configure Request")}},
      {R"({"id":7,"type":8,"global_options":{"Timeout":5,"SourceIP":"10.0.0.1"}})",
       {trace("executing", "Configure Request"),
        LogBody(0, R"(configure global: Timeout=5 SourceIP="10.0.0.1", private: none)"),
        trace("executed", "Configure Request")}},
      // No Runner: Start does nothing but the traces.
      {R"({"id":8,"type":4})",
       {trace("executing", "Start Request"), trace("executed", "Start Request")}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request);
    ASSERT_TRUE(s.agent().Send(step.request));
    std::vector<std::string> got;
    for (const auto& f : s.agent().ReceiveN(step.frames.size())) got.push_back(f.body);
    EXPECT_EQ(got, step.frames);
  }
  // Without Runner, Terminate stops nothing either.
  ASSERT_TRUE(s.agent().Send(kTerminate));
  EXPECT_EQ(s.agent().Drain(), std::vector<std::string>{trace("executing", "Terminate Request")});
  expectExit(s.plugin(), 0);
}

TEST(DispatchTest, StartCallsTheRunnerEachTime) {
  Session s(kPlugin);
  ASSERT_TRUE(s.connected());
  // The second Start must log again, so the plugin may not treat a repeated Start as already done.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(s.agent().Send(R"({"id":1,"type":4})"));
    std::vector<std::string> got;
    for (const auto& f : s.agent().ReceiveN(3)) got.push_back(f.body);
    EXPECT_EQ(got, (std::vector<std::string>{trace("executing", "Start Request"),
                                             LogBody(0, "test plugin started"),
                                             trace("executed", "Start Request")}));
  }
}

// Every request that ends the loop: what the agent receives before the end and
// the chain on standard error.
TEST(DispatchTest, FailuresThatEndTheLoop) {
  struct Case {
    std::string name;
    std::string program;
    // Header included, so a case can send a wrong type, a wrong length or a cut-off frame.
    std::string bytes;  // sent as they are
    bool closeAfter;    // the agent closes its side after sending
    // Not compared when closeAfter is set.
    std::vector<std::string> frames;
    std::vector<std::string> chain;  // below "failed to handle request"
  };
  // Valid JSON with a member of the wrong type, here a number for the version and below a number
  // for the options object, so decoding fails after the request type has been read and traced.
  const std::string badRegister = R"({"id":1,"type":2,"version":5})";
  const std::string badConfigure = R"({"id":1,"type":8,"global_options":5})";
  // A well-formed frame: type 1 and the true body length.
  auto frame = [](const std::string& body) {
    return FrameBytes(1, static_cast<int32_t>(body.size()), body);
  };
  // Named because the same bytes are both sent to the plugin and given to readerText for the
  // expected error.
  const std::string emptyFrame = FrameBytes(1, 0, "");
  const std::string negative = FrameBytes(1, -5, "abcde");
  // Bad frames give no trace, as no request was read from them. In the cut-off body the header
  // promises 100 bytes and 8 arrive. The two-byte header is built with an explicit length, since
  // its zero byte would otherwise end the string.
  std::vector<Case> cases = {
      {"validate without Configurator",
       kPlugin,
       frame(R"({"id":1,"type":9})"),
       false,
       {trace("executing", "Validate Request")},
       {"failed to validate config", "plugin does not implement Configurator interface"}},
      {"configure without Configurator",
       kPlugin,
       frame(R"({"id":1,"type":8})"),
       false,
       {trace("executing", "Configure Request")},
       {"failed to configure plugin", "plugin does not implement Configurator interface"}},
      {"register body undecodable",
       kPlugin,
       frame(badRegister),
       false,
       {trace("executing", "Register Request")},
       {"failed to register plugin", "failed to unmarshal register request body",
        decoderText<sdk::comms::RegisterRequest>(badRegister)}},
      {"configure body undecodable",
       kConfigPlugin,
       frame(badConfigure),
       false,
       {trace("executing", "Configure Request")},
       {"failed to configure plugin", "failed to unmarshal configure request body",
        decoderText<sdk::comms::ConfigureRequest>(badConfigure)}},
      {"data header 0",
       kPlugin,
       emptyFrame,
       false,
       {},
       {"failed to read request data", readerText(emptyFrame)}},
      {"type header 2",
       kPlugin,
       FrameBytes(2, 2, "{}"),
       false,
       {},
       {"failed to read request data", "only json data type (1) is supported"}},
      {"negative length",
       kPlugin,
       negative,
       false,
       {},
       {"failed to read request data", readerText(negative)}},
      {"closed in the middle of a body",
       kPlugin,
       FrameBytes(1, 100, R"({"id":1,)"),
       true,
       {},
       {"failed to read request data", "failed to read data body", "EOF"}},
      {"closed in the middle of a header",
       kPlugin,
       std::string("\x01\x00", 2),
       true,
       {},
       {"failed to read request data", "failed to read type header", "EOF"}},
  };
  // Unknown types, among them a body without "type" (reads as 0).
  const std::pair<int, std::string> unknown[] = {
      {0, ""},
      {1, "Log Request"},
      {3, "Register Response"},
      {7, "Export Response"},
      {10, "Validate Response"},
      {11, "Period Request"},
      {12, "Period Response"},
      {13, ""},
  };
  // The trace comes before the rejection, so the agent still gets one frame. Types 3, 7, 10 and 12
  // are responses, known by name yet refused as requests; 0 and 13 have no name. The spelling in
  // the expected chain is the program's own and must match it.
  for (const auto& [type, name] : unknown) {
    const std::string body = R"({"id":1,"type":)" + std::to_string(type) + "}";
    cases.push_back({"type " + std::to_string(type),
                     kPlugin,
                     frame(body),
                     false,
                     {LogBody(5, "plugin TestPlugin executing " + name + " request")},
                     {"unknown request recivied: " + std::to_string(type)}});
  }
  cases.push_back({"no type member",
                   kPlugin,
                   frame(R"({"id":1})"),
                   false,
                   {trace("executing", "")},
                   {"unknown request recivied: 0"}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh process for each case, because each one ends the loop.
    Session s(c.program);
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.agent().SendRaw(c.bytes));
    // Once the agent has closed its side it can receive nothing, so these cases are judged by exit
    // status and standard error alone. In the others the connection stays open, which shows that
    // the plugin ends by itself.
    if (c.closeAfter) {
      s.agent().Close();
    } else {
      EXPECT_EQ(s.agent().Drain(), c.frames);
    }
    expectExit(s.plugin(), 2);
    // Read after the exit, when the process can write nothing more.
    EXPECT_EQ(s.plugin().Stderr(), serveFailure(c.chain));
  }
}

}  // namespace
}  // namespace agenttest
