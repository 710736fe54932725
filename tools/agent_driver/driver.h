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
// says so. See HelpText() (help.h) for the command line and options.h for
// its parser; session.h is the interpreter, tools/agent_side the plugin
// process and link.h the socket.
#ifndef TOOLS_AGENT_DRIVER_DRIVER_H_
#define TOOLS_AGENT_DRIVER_DRIVER_H_

#include "tools/agent_driver/options.h"

namespace agent_driver {

// Exit statuses of the driver.
inline constexpr int kExitOk = 0;         // the script ran to its end
inline constexpr int kExitNoValue = 1;    // one-line form: the export gave no value
inline constexpr int kExitUsage = 2;      // bad command line or script
inline constexpr int kExitRunFailed = 3;  // deadline passed, plugin not started, I/O failed

// Runs the plugin with the script; returns the driver's exit status.
int Run(const Options& options);

}  // namespace agent_driver

#endif  // TOOLS_AGENT_DRIVER_DRIVER_H_
