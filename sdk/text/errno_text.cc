#include "sdk/text/errno_text.h"

#include <string.h>

#include <cstdio>

namespace sdk::text {
namespace {

// strerror_r comes in two flavours, by the C library's feature macros: the
// GNU one returns the text (perhaps a constant, not buf), the POSIX one fills
// buf and returns a status. These overloads accept either.
[[maybe_unused]] std::string strerrorResult(const char* msg, const char* /*buf*/, int /*err*/) {
  return msg;
}
[[maybe_unused]] std::string strerrorResult(int rc, const char* buf, int err) {
  if (rc == 0) return buf;
  char unknown[32];
  std::snprintf(unknown, sizeof unknown, "Unknown error %d", err);
  return unknown;
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256] = {};
  return strerrorResult(strerror_r(err, buf, sizeof buf), buf, err);
}

std::string ErrnoLowerText(int err) {
  std::string s = ErrnoText(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace sdk::text
