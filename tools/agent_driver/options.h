// The agent driver's command line: what to start, how, and which script to
// run. The --help text (help.h) describes every option.
//
// Thread-safety: pure functions and plain values.
#ifndef TOOLS_AGENT_DRIVER_OPTIONS_H_
#define TOOLS_AGENT_DRIVER_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/errs/errs.h"
#include "tools/agent_driver/script.h"

namespace agent_driver {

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
  // Export form: the deadline of the wait for the export's answer, apart
  // from that of the start.
  std::optional<int64_t> exportDeadlineMs;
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

// The commands of the one-line form: register, start, one export, terminate;
// with o.exportDeadlineMs, that deadline for the export's answer alone.
std::vector<Command> OneLineScript(const std::string& key, const std::vector<std::string>& params,
                                   const Options& o);

}  // namespace agent_driver

#endif  // TOOLS_AGENT_DRIVER_OPTIONS_H_
