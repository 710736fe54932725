// JSON string escaping as the agent and the discovery values expect it: the
// characters <, > and & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028
// \u2029, invalid UTF-8 as \ufffd, control characters as \n \r \t \b \f or \u00XX,
// and \" \\. This is the one place where the system writes JSON strings.
#ifndef SDK_TEXT_JSON_H_
#define SDK_TEXT_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace sdk::text {

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// Appends s as a quoted JSON string inside the body of another JSON string,
// in one pass: the bytes that AppendJsonString of the text of
// AppendJsonString(s) writes between its own two quotes. For a JSON text
// built to be carried as a string value (a discovery answer inside a frame),
// so that it need not be built first and escaped again whole.
void AppendNestedJsonString(std::string& out, std::string_view s);

// Appends the shortest decimal that reads back as the same double, in the
// form JSON writers use (100, 66.66666666666666, 1e+21).
void AppendJsonNumber(std::string& out, double v);

}  // namespace sdk::text

#endif  // SDK_TEXT_JSON_H_
