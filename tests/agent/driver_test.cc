// The test plugins driven by the agent-driver tool, the way a person checks a
// plugin by hand: each script's whole output (frames, exit, standard error) is
// compared. Only scripts whose frames all come from the request loop are used
// here, so that the output has one order.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/agent/fake_agent.h"

namespace agenttest {
namespace {

const std::string kDriver = Binary("tools/agent-driver");
const std::string kPlugin = Binary("tests/plugins/test-plugin");
const std::string kConfigPlugin = Binary("tests/plugins/test-plugin-config");

// The name goes between two spaces, so an empty one leaves both: trace("executing", "") expects
// "plugin TestPlugin executing  request", as the unknown type 13 case needs.
std::string trace(const std::string& verb, const std::string& request) {
  return LogBody(5, "plugin TestPlugin " + verb + " " + request + " request") + "\n";
}

// Closing lines for a plugin that had connected and wrote nothing to stdout. stderrJson is put
// between the quotes unchanged, so callers pass text that is already escaped: "\\n" in the source
// means a backslash and an n in the driver's output, not a line break.
std::string end(int code, const std::string& stderrJson) {
  return "# connection closed\n# exit code " + std::to_string(code) +
         "\n# stdout \"\"\n# stderr \"" + stderrJson + "\"\n";
}

// code is the exit status of the driver itself. The plugin's status appears only in out, on the "#
// exit code" line.
struct DriverRun {
  int code;
  std::string out;
};

DriverRun drive(const std::vector<std::string>& args) {
  Process p(kDriver, args);
  // A driver still running after 20 seconds gives -1, a code that no case expects, so a hang shows
  // up as a failure. The limit must stay above the 3.00 seconds that the missing socket case
  // spends waiting.
  auto exit = p.Wait(std::chrono::milliseconds(20000));
  return {exit ? exit->code : -1, p.Stdout()};
}

TEST(DriverTest, ScriptsServedByTheRequestLoop) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  // Kept without its final stop because the text is expected twice with different endings: closed
  // as a JSON string in the register response, and followed by an escaped line break on standard
  // error.
  const std::string mismatch62 =
      "Orvane agent 2 protocol version 6.2.0 does not match plugins 'TestPlugin' protocol version "
      "6.4.0";
  // A register without a version is reported with an empty one, which leaves two spaces before
  // "does".
  const std::string mismatchNone =
      "Orvane agent 2 protocol version  does not match plugins 'TestPlugin' protocol version 6.4.0";
  // The "executed" trace follows only a request that was handled and left the loop running. A
  // request that ends in a handler error lacks it, and so does Terminate. A rejected configuration
  // still gets it, because the rejection travels in the response and is no handler failure. The
  // second validate is answered with id 3, since the configure between them used up a number
  // without a response of its own.
  const Case cases[] = {
      {"unknown type 13",
       {kPlugin, "--", R"(json 1 {"id":9,"type":13})", "expectexit"},
       trace("executing", "") +
           end(2,
               "Failed to execute plugin handler: failed to handle request: unknown request "
               "recivied: 13.\\n")},
      {"register 6.2.0",
       {kPlugin, "--", "register 6.2.0", "expectexit"},
       trace("executing", "Register Request") + R"({"id":1,"type":3,"name":"","error":")" +
           mismatch62 + ".\"}\n" +
           end(2,
               "Failed to execute plugin handler: failed to handle request: failed to register "
               "plugin: failed to check version: " +
                   mismatch62 + ".\\n")},
      {"register without version",
       {kPlugin, "--", "register", "expectexit"},
       trace("executing", "Register Request") + R"({"id":1,"type":3,"name":"","error":")" +
           mismatchNone + ".\"}\n" +
           end(2,
               "Failed to execute plugin handler: failed to handle request: failed to register "
               "plugin: failed to check version: " +
                   mismatchNone + ".\\n")},
      {"signals while serving",
       // The Start Request's log line shows that the signals are taken over; before
       // that they would still end the process.
       {kPlugin, "--", "start", "waitlog test plugin started", "signal TERM", "signal INT",
        "start", "terminate", "expectexit"},
       trace("executing", "Start Request") + LogBody(0, "test plugin started") + "\n" +
           trace("executed", "Start Request") + trace("executing", "Start Request") +
           LogBody(0, "test plugin started") + "\n" + trace("executed", "Start Request") +
           trace("executing", "Terminate Request") + LogBody(0, "test plugin stopped") + "\n" +
           end(0, "")},
      {"socket created one second late",
       {"--socket-delay=1000", "--start-bool=T", kPlugin, "--", "start", "terminate", "expectexit"},
       trace("executing", "Start Request") + LogBody(0, "test plugin started") + "\n" +
           trace("executed", "Start Request") + trace("executing", "Terminate Request") +
           end(0, "")},
      {"closed in the middle of a frame",
       {kPlugin, "--", "closemid"},
       end(2,
           "Failed to execute plugin handler: failed to handle request: failed to read request "
           "data: failed to read data body: EOF.\\n")},
      {"validate without Configurator",
       {kPlugin, "--", R"(validate {"a":1})", "expectexit"},
       trace("executing", "Validate Request") +
           end(2,
               "Failed to execute plugin handler: failed to handle request: failed to validate "
               "config: plugin does not implement Configurator interface.\\n")},
      {"configurator",
       {kConfigPlugin, "--", R"(validate {"reject":"why"})", "wait 1", R"(configure null {"a":1})",
        "validate", "wait 1", "terminate", "expectexit"},
       trace("executing", "Validate Request") +
           R"({"id":1,"type":10,"error":"Configuration rejected: why."})" + "\n" +
           trace("executed", "Validate Request") + trace("executing", "Configure Request") +
           LogBody(0, R"(configure global: none, private: {"a":1})") + "\n" +
           trace("executed", "Configure Request") + trace("executing", "Validate Request") +
           R"({"id":3,"type":10})" + "\n" + trace("executed", "Validate Request") +
           trace("executing", "Terminate Request") + end(0, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRun r = drive(c.args);
    // The driver succeeds whenever it could play the script, so 0 is right even for a plugin that
    // ended with 2.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(DriverTest, StartUpFailuresWithoutAnAgent) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  // Neither plugin gets as far as a connection, so the output starts at the exit code, with no
  // trace and no "# connection closed" line. That is why end() is not used here. The boolean is
  // called the third parameter because the program name counts as the first and the socket path as
  // the second.
  const Case cases[] = {
      {"socket never appears",
       {"--socket-path=/nonexistent-dir/agent.sock", kPlugin, "--", "expectexit"},
       "# exit code 2\n# stdout \"\"\n# stderr \"Failed to execute plugin handler: failed to set "
       "connection: timeout occurred after 3.00 seconds while trying to create a connection: "
       "timeout occurred.\\n\"\n"},
      {"start option not a boolean",
       {"--start-bool=yes", kPlugin, "--", "expectexit"},
       "# exit code 2\n# stdout \"\"\n# stderr \"Failed to create new handler: failed to parse "
       "third parameter: parsing \\\"yes\\\" as boolean: invalid syntax.\\n\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRun r = drive(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(DriverTest, ExportForm) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  // Without "--" and a script, the driver prints the metric's result and its own exit code tells
  // the outcome: 1 for a metric error, 0 for a value. test.echo answers with the parameter count
  // and the parameters joined by a bar, so a and b give "2:a|b".
  const Case cases[] = {
      {{kPlugin, "export", "test.echo", "a", "b"}, 0, "test.echo a b = 2:a|b\n"},
      {{"--export-timeout=7", kPlugin, "export", "test.timeout"}, 0, "test.timeout = 7\n"},
      {{kPlugin, "export", "test.error"},
       1,
       "test.error error: Cannot fetch data: no such thing.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    DriverRun r = drive(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
}  // namespace agenttest
