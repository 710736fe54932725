// Package flag, version: the version block printed by "-V".
#ifndef SDK_PLUGIN_FLAG_VERSION_H_
#define SDK_PLUGIN_FLAG_VERSION_H_

#include <string>
#include <string_view>

namespace sdk::flag {

// Writes to standard output, and flushes:
//   Orvane NAME plugin
//   Version MAJOR.MINOR.PATCH, then SUFFIX directly, ", built with TOOLCHAIN"
//   Protocol version 6.4.0
//   (an empty line)
//   the copyright notice, then a line break
void PrintVersion(std::string_view pluginName, std::string_view copyright, int major, int minor,
                  int patch, std::string_view versionSuffix);

// The compiler and its version, e.g. "g++ 12.2.0" or "clang 14.0.6".
std::string toolchainVersion();

}  // namespace sdk::flag

#endif  // SDK_PLUGIN_FLAG_VERSION_H_
