/*
 * Builds the version block line by line and writes it to stdout through print, flushing once at
 * the end.
 */
#include "sdk/plugin/flag/version.h"

#include <cstdio>

#include "sdk/plugin/comms/protocol.h"
#include "sdk/text/format.h"

namespace sdk::flag {
namespace {

// Writes by length, so a percent sign in the notice comes out as it stands.
void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// g++.
std::string toolchainVersion() {
#if defined(__clang__)
  return text::Format("clang %d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return text::Format("g++ %d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "an unknown compiler";
#endif
}

void PrintVersion(std::string_view pluginName, std::string_view copyright, int major, int minor,
                  int patch, std::string_view versionSuffix) {
  print(text::Format("Orvane %s plugin\n", pluginName));
  print(text::Format("Version %d.%d.%d%s, built with %s\n", major, minor, patch, versionSuffix,
                     toolchainVersion()));
  print(text::Format("Protocol version %s\n", comms::kProtocolVersion));
  print(text::Format("\n"));
  print(text::Format("%s\n", copyright));
  std::fflush(stdout);
}

}  // namespace sdk::flag
