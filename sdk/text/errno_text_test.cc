#include "sdk/text/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace sdk::text {
namespace {

// These texts reach the agent and standard error inside error chains, and the
// end-to-end suites compare them byte for byte.
TEST(ErrnoTextTest, BothForms) {
  struct Case {
    int err;
    std::string asIs;
    std::string lower;
  } cases[] = {
      {ECONNREFUSED, "Connection refused", "connection refused"},
      {ENOENT, "No such file or directory", "no such file or directory"},
      {EPIPE, "Broken pipe", "broken pipe"},
      {EMFILE, "Too many open files", "too many open files"},
      {0, "Success", "success"},
      {99999, "Unknown error 99999", "unknown error 99999"},
      {-3, "Unknown error -3", "unknown error -3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoText(c.err), c.asIs);
    EXPECT_EQ(ErrnoLowerText(c.err), c.lower);
  }
}

}  // namespace
}  // namespace sdk::text
