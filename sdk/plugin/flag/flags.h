// Package flag: the plugin's command line as started by hand.
//
// HandleFlags knows two boolean flags, help (h) and version (V), each taken
// with one or two dashes. With no words after the program path, or with help,
// it prints the usage text to standard output; with version it prints the
// version block (version.h). In both cases it returns
// orverr::ExitWithoutError, on which the caller ends the process with status
// 0. A malformed flag gives the parser's error (see sdk/orvflag/parser.h):
// its line is already on standard error and the usage text on standard
// output; the error renders as that line unchanged. Otherwise (the agent's
// command line: a socket path first) it returns null and prints nothing.
#ifndef SDK_PLUGIN_FLAG_FLAGS_H_
#define SDK_PLUGIN_FLAG_FLAGS_H_

#include <span>
#include <string>
#include <string_view>

#include "sdk/errs/errs.h"

namespace sdk::flag {

// args are the command-line words after the program path.
errs::Error HandleFlags(std::string_view pluginName, std::string_view programPath,
                        std::string_view copyright, std::string_view versionSuffix, int major,
                        int minor, int patch, std::span<const std::string> args);

// The same, with the words read from the process's own command line
// (/proc/self/cmdline, all words after the first). programPath is still the
// caller's (normally argv[0]).
errs::Error HandleFlags(std::string_view pluginName, std::string_view programPath,
                        std::string_view copyright, std::string_view versionSuffix, int major,
                        int minor, int patch);

// The last element of a path: the text after the last "/" once trailing
// slashes are removed; "." for an empty path, "/" for slashes only.
std::string baseName(std::string_view path);

}  // namespace sdk::flag

#endif  // SDK_PLUGIN_FLAG_FLAGS_H_
