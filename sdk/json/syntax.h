// A strict check of one JSON text against the grammar (RFC 8259), for the
// decoders that must refuse malformed JSON wherever it stands: simdjson's
// on-demand parser checks only what a decode reads, and skips the members no
// field reads unchecked. UTF-8 is not checked here: invalid sequences in
// strings decode as U+FFFD.
#ifndef SDK_JSON_SYNTAX_H_
#define SDK_JSON_SYNTAX_H_

#include <cstddef>
#include <string_view>

#include "sdk/errs/errs.h"

namespace sdk::json {

// Nesting deeper than this is refused, as by the common decoders.
inline constexpr size_t kMaxDepth = 10000;

// Null when text is one JSON value with nothing but white space around it;
// otherwise a platform error naming the first fault and its byte offset.
errs::Error CheckSyntax(std::string_view text);

}  // namespace sdk::json

#endif  // SDK_JSON_SYNTAX_H_
