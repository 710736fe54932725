// Boolean parsing shared by the command line and the handler start-up.
#ifndef SDK_TEXT_PARSE_H_
#define SDK_TEXT_PARSE_H_

#include <optional>
#include <string>
#include <string_view>

namespace sdk::text {

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE",
// "false", "False" are false; anything else gives no value.
std::optional<bool> ParseBool(std::string_view s);

// The text of the syntax error for a rejected boolean, naming the text:
//   parsing "yes" as boolean: invalid syntax
std::string BoolSyntaxErrorText(std::string_view s);

}  // namespace sdk::text

#endif  // SDK_TEXT_PARSE_H_
