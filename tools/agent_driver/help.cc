/*
 * Holds the driver's usage text as one string literal and hands it out as a value, with no state
 * and no formatting step. main prints it to stdout once ParseArgs has set options.help, before any
 * script is read, and exits with kExitOk. The text is kept by hand, apart from the parser:
 * defaults such as 10000 for -t and 3 for --export-timeout repeat the initial values in Options,
 * so a change to those members has to be copied here.
 */
#include "tools/agent_driver/help.h"

namespace agent_driver {

// Each call builds a new string, so the caller owns the result. main writes it with fputs through
// c_str(), which stops at the first NUL byte and adds no line break of its own. The literal
// therefore has to stay free of NUL bytes and bring its own final newline, which it does by
// closing on a separate line.
std::string HelpText() {
  // In a raw literal everything up to the closing parenthesis and quote is output: backslashes and
  // quotes need no escaping, and the backslash that ends a line of the example is printed instead
  // of joining two lines. A C++ comment placed inside would be printed too. Text containing a
  // closing parenthesis directly followed by a double quote would end the literal early; it would
  // need a delimiter, as in R"x(...)x". Usage starts right after the parenthesis so that the
  // output has no blank first line.
  return R"(Usage:
  agent-driver [OPTION...] PROGRAM -- LINE...        script lines as arguments
  agent-driver [OPTION...] PROGRAM < SCRIPT          script on standard input
  agent-driver [OPTION...] PROGRAM export KEY [PARAM...]
                                                     register, start, export, terminate

Plays the agent: listens on a Unix socket in a new temporary directory, starts
PROGRAM SOCKET [BOOL] [ARG...], accepts its connection and runs the script.
Every frame received is printed on stdout as it arrives: the body as is on a
line of its own, or "# frame type=T length=N hex=..." when the type header is
not 1 or the body is not one printable line. The driver's own lines begin with
"# "; the last three are
  # exit code N   (or: # exit signal N (SIGNAME))
  # stdout "..."  the plugin's standard output, as a JSON string
  # stderr "..."  the plugin's standard error, as a JSON string
When the script ends with the plugin still running, the driver closes its side
of the connection and waits for the plugin to exit.

The export form prints "KEY [PARAM...] = VALUE" (a text value shown as its
content) or "KEY [PARAM...] error: TEXT", with the plugin's warnings and errors
on stderr, and exits 0 when the export gave a value, 1 otherwise.

Options:
  -t, --timeout=MS        deadline of every wait (default 10000); when it passes
                          the plugin is killed
  --export-timeout=N      "timeout" of Export Requests (default 3)
  --export-deadline=MS    export form: the deadline of the wait for the export's
                          answer (default: that of -t)
  --start-bool=VALUE      pass VALUE as the plugin's second argument
  --arg=TEXT              one more argument after BOOL, verbatim (repeatable)
  --no-socket-arg         start PROGRAM [ARG...] without the socket argument
  --socket-delay=MS       create the listening socket MS after the start
  --socket-path=PATH      pass PATH as the socket and never create it
  --env=NAME=VALUE        set a variable for the plugin (repeatable)
  --unsetenv=NAME         remove a variable for the plugin (repeatable)
  --script=FILE           read the script from FILE
  --print-values          print value lines for Export Responses instead of frames
  -v, --verbose           print each command as "# > COMMAND" before it runs
  -h, --help              this text

Script: one command per line (or per argument after --); blank lines and lines
starting with # are skipped. Words split at blanks; '...' quotes literally ('' is
the empty word), "..." allows \" and \\. JSON and TEXT are taken as written.
Request ids count up from 1, for every request the driver builds.
  register [VERSION]      Register Request; no VERSION or -: no "version" member
  start                   Start Request
  export KEY [PARAM...]   Export Request
  burst N KEY [PARAM...]  N Export Requests back to back
  validate [JSON]         Validate Request, rest of line as "private_options"
  configure GLOBAL [JSON] Configure Request; GLOBAL as "global_options": JSON up
                          to the next blank or between '...' (- leaves it out);
                          the rest of the line as "private_options"
  terminate               Terminate Request
  raw HEX                 write these bytes (blanks between digits allowed)
  json TYPE BODY          a frame with type header TYPE and the rest of the line
                          as its body
  id N                    "id" of the next request
  timeout N               "timeout" of later Export Requests
  wait N                  wait for N more frames other than Log Requests
  waitframes N            wait for N more frames of any kind
  waitlog TEXT            wait for a later Log Request containing TEXT
  waitfile PATH           wait until PATH exists
  sleep MS                pause
  deadline MS             deadline of every later wait, in place of -t
  close                   close the connection
  closemid                send half a Start Request frame, then close
  signal NAME             send a signal (TERM, SIGINT, 9, ...) to the plugin
  expectexit              wait for the plugin to exit

Exit status: 0 the script ran to its end; 1 (export form) no value; 2 bad
command line or script; 3 the run failed (deadline passed, plugin not started,
no connection, write failed).

Example:
  agent-driver ./docker-swarm-plugin -- 'register 6.4.0' 'wait 1' start \
      'export swarm.stack.health shop' 'wait 1' terminate expectexit
)";
}

}  // namespace agent_driver
