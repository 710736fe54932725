// The agent driver: plays the monitoring agent's side of the plugin link so
// that tests and operators can start a plugin, send it a script of requests
// and see exactly what comes back.
//
// It listens on a Unix socket in a fresh temporary directory, starts the
// plugin as PROGRAM SOCKET [BOOL] [ARGS...], accepts its connection, runs the
// script and prints every frame it receives on stdout as it arrives: the body
// verbatim on a line of its own when it is printable JSON-like text with type
// header 1, otherwise a "# frame ..." line holding the bytes in hex. All other
// lines of the driver start with "# ". At the end it prints
//   # exit code N         or   # exit signal N (SIGNAME)
//   # stdout "..."            the plugin's captured output, as a JSON string
//   # stderr "..."
// Every wait has a deadline; when one passes the driver kills the plugin and
// says so. See HelpText() for the command line.
#ifndef TOOLS_AGENT_DRIVER_DRIVER_H_
#define TOOLS_AGENT_DRIVER_DRIVER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/errs/errs.h"
#include "tools/agent_driver/script.h"

namespace agent_driver {

// Exit statuses of the driver.
inline constexpr int kExitOk = 0;         // the script ran to its end
inline constexpr int kExitNoValue = 1;    // one-line form: the export gave no value
inline constexpr int kExitUsage = 2;      // bad command line or script
inline constexpr int kExitRunFailed = 3;  // deadline passed, plugin not started, I/O failed

struct Options {
  std::string program;
  std::optional<std::string> startBool;   // second argument of the plugin
  std::vector<std::string> extraArgs;     // after BOOL, verbatim
  bool socketArg = true;                  // false: start PROGRAM [ARGS...] only
  std::optional<std::string> socketPath;  // pass this path and never create it
  int64_t socketDelayMs = 0;              // create the listening socket this late
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set / unset
  int64_t timeoutMs = 10000;                                            // every wait's deadline
  int64_t exportTimeout = 3;  // "timeout" of Export Requests
  bool printValues = false;   // value lines instead of frames
  bool verbose = false;       // echo each command as "# > ..."
  bool help = false;
  bool oneLine = false;          // PROGRAM export KEY [PARAM...]
  bool scriptFromStdin = false;  // no script given: read stdin
  std::optional<std::string> scriptFile;
  std::vector<Command> script;
};

// Parses the arguments after the program name.
errs::Error ParseArgs(const std::vector<std::string>& args, Options* out);

// Reads the script from --script FILE or standard input when the options say
// so; a script given on the command line is already parsed.
errs::Error ReadScript(Options* o);

// The --help text.
std::string HelpText();

// The commands of the one-line form: register, start, one export, terminate.
std::vector<Command> OneLineScript(const std::string& key, const std::vector<std::string>& params);

// Runs the plugin with the script; returns the driver's exit status.
int Run(const Options& options);

}  // namespace agent_driver

#endif  // TOOLS_AGENT_DRIVER_DRIVER_H_
