// The agent driver's script language and the request frames it sends.
//
// A script is a list of commands, one per line; blank lines and lines whose
// first non-blank character is '#' are skipped. Words are separated by blanks;
// a word may be quoted as in a shell: '...' keeps everything literally ('' is
// the empty word), "..." allows \" and \\, and adjacent pieces join into one
// word. JSON and free text are taken verbatim instead: the rest of the line
// for validate, configure, json and waitlog, and configure's GLOBAL.
//
//   register [VERSION]     Register Request; no VERSION or "-": no "version"
//   start                  Start Request
//   export KEY [PARAM...]  Export Request with the current export timeout
//   burst N KEY [PARAM...] N Export Requests written back to back
//   validate [JSON]        Validate Request; JSON is "private_options" as is
//   configure GLOBAL [JSON] Configure Request; GLOBAL is JSON up to the next
//                          blank, or between single quotes ("-": absent)
//   terminate              Terminate Request
//   raw HEX                these bytes as they are (blanks between digits allowed)
//   json TYPE BODY         one frame with type header TYPE and BODY as is
//   id N                   the next request's "id" (later ones count on from it)
//   timeout N              "timeout" of later Export Requests
//   wait N                 wait for N more non-log frames
//   waitframes N           wait for N more frames of any kind
//   waitlog TEXT           wait for a later Log Request whose message contains TEXT
//   sleep MS               pause
//   deadline MS            deadline of every later wait, in place of -t
//   close                  close the connection
//   closemid               send half a Start Request frame, then close
//   signal NAME            send a signal (TERM, SIGINT, 9, ...) to the plugin
//   expectexit             wait for the plugin to exit
//
// Thread-safety: pure functions and plain values.
#ifndef TOOLS_AGENT_DRIVER_SCRIPT_H_
#define TOOLS_AGENT_DRIVER_SCRIPT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/errs/errs.h"

namespace agent_driver {

namespace errs = sdk::errs;

enum class Op {
  kRegister,
  kStart,
  kExport,
  kBurst,
  kValidate,
  kConfigure,
  kTerminate,
  kRaw,
  kJson,
  kId,
  kTimeout,
  kWait,
  kWaitFrames,
  kWaitLog,
  kWaitFile,
  kSleep,
  kDeadline,
  kClose,
  kCloseMid,
  kSignal,
  kExpectExit,
};

// One parsed script command. Only the fields its Op uses are set.
struct Command {
  Op op = Op::kStart;
  std::string source;  // the command as written, for messages
  // register: the version; validate/configure: "private_options"; json: the
  // body; waitlog: the text; waitfile: the path. No value means the member is left out.
  std::optional<std::string> text;
  std::optional<std::string> global;  // configure: "global_options"
  std::string key;                    // export, burst
  std::vector<std::string> params;    // export, burst
  std::string bytes;                  // raw
  // burst: count; json: type header; id, timeout, wait, waitframes, sleep:
  // their number; signal: the signal number.
  int64_t number = 0;

  bool operator==(const Command&) const = default;
};

// True for commands that need the connection to the plugin.
bool NeedsConnection(Op op);

// Splits s into words with the quoting rules above.
errs::Error SplitWords(std::string_view s, std::vector<std::string>* words);

// Parses one line. *out is left empty for a blank or comment line.
errs::Error ParseLine(std::string_view line, std::optional<Command>* out);

// Parses a whole script; errors name the 1-based line.
errs::Error ParseScript(std::string_view script, std::vector<Command>* out);

// The signal number for a name such as TERM, SIGTERM or 15; 0 when unknown.
int SignalNumber(std::string_view name);

// A frame as the agent writes it: type header, body length, body.
std::string EncodeFrame(uint32_t typeHeader, std::string_view body);

// What request encoding remembers between commands.
struct RequestState {
  uint32_t nextId = 1;
  int64_t exportTimeout = 3;
};

// An Export Request that was sent, for matching its response.
struct SentExport {
  uint32_t id = 0;
  std::string key;
  std::vector<std::string> params;
};

// The bytes a sending command writes (register ... closemid; for closemid the
// half frame). Settings (id, timeout) update st and give no bytes. Every
// request takes the next id; exports are appended to *exports when not null.
std::string EncodeCommand(const Command& c, RequestState& st,
                          std::vector<SentExport>* exports = nullptr);

}  // namespace agent_driver

#endif  // TOOLS_AGENT_DRIVER_SCRIPT_H_
