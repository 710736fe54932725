/*
 * Matches a boolean against twelve exact spellings, without trimming or case folding, so "tRUE"
 * gives no value; the error text quotes what was rejected.
 */
#include "sdk/text/parse.h"

#include "sdk/text/format.h"

namespace sdk::text {

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::string BoolSyntaxErrorText(std::string_view s) {
  return Format("parsing %q as boolean: invalid syntax", s);
}

}  // namespace sdk::text
