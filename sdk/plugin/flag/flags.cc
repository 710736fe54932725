/*
 * Handles a command line typed by hand: prints usage or version when asked and tells the caller
 * whether to go on. The shorter HandleFlags reads the process's own words, drops the program and
 * calls the longer one, which registers the flags, parses and then decides. The usage function is
 * set before parsing because the parser needs it for a malformed flag.
 */
#include "sdk/plugin/flag/flags.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "sdk/orverr/orverr.h"
#include "sdk/orvflag/bool.h"
#include "sdk/orvflag/flag.h"
#include "sdk/orvflag/parser.h"
#include "sdk/plugin/flag/version.h"
#include "sdk/text/format.h"

namespace sdk::flag {
namespace {

// Arguments are numbered because the program name, the second, is used three times.
constexpr std::string_view kUsageFormat =
    "%[1]s plugin for Orvane agent 2\n\nUsage of \"%[2]s\"\n    %[2]s -h\n    %[2]s -V\n\n"
    "Options:\n%[3]s\n";

// The process's own command line: the kernel keeps it as NUL-terminated words.
errs::Error readCommandLine(std::vector<std::string>* words) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return errs::Platform("cannot read /proc/self/cmdline");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    // "prog\0-h\0" gives "prog" (0 to 4) and "-h" (5 to 7), then start is 8, the size, and the
    // loop ends. Two NULs in a row keep an empty word.
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    words->emplace_back(all, start, end - start);
    start = end + 1;
  }
  return nullptr;
}

}  // namespace

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Slashes alone have shrunk to one by now; without this line the cut below would leave an empty
  // name. "/opt/p//" becomes "/opt/p", then "p".
  if (path == "/") return "/";
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

errs::Error HandleFlags(std::string_view pluginName, std::string_view programPath,
                        std::string_view copyright, std::string_view versionSuffix, int major,
                        int minor, int patch, std::span<const std::string> args) {
  bool help = false;
  bool version = false;
  orvflag::FlagSet set("");
  const orvflag::Flags flags({
      std::make_shared<orvflag::BoolFlag>(orvflag::Flag{"help", "h", "Display this help message"},
                                          false, &help),
      std::make_shared<orvflag::BoolFlag>(
          orvflag::Flag{"version", "V", "Print program version and exit"}, false, &version),
  });
  flags.Register(set);

  const std::string program = baseName(programPath);
  const auto usage = [&] {
    const std::string text = text::Format(kUsageFormat, pluginName, program, flags.Usage());
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed here so the text is out even if the process ends without stdio's cleanup.
    std::fflush(stdout);
  };
  set.SetUsage(usage);

  ORV_RETURN_IF_ERROR(set.Parse(args));

  // Checked after parsing, so a malformed flag is reported first. Help wins when both flags are
  // set.
  if (args.empty() || help) {
    usage();
    return orverr::ExitWithoutError;
  }
  if (version) {
    PrintVersion(pluginName, copyright, major, minor, patch, versionSuffix);
    return orverr::ExitWithoutError;
  }
  return nullptr;
}

errs::Error HandleFlags(std::string_view pluginName, std::string_view programPath,
                        std::string_view copyright, std::string_view versionSuffix, int major,
                        int minor, int patch) {
  std::vector<std::string> words;
  ORV_RETURN_IF_ERROR(readCommandLine(&words));
  // subspan(1) is undefined on an empty span, so a command line without words is handled apart.
  const std::span<const std::string> args =
      words.empty() ? std::span<const std::string>() : std::span(words).subspan(1);
  return HandleFlags(pluginName, programPath, copyright, versionSuffix, major, minor, patch, args);
}

}  // namespace sdk::flag
