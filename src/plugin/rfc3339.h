// RFC 3339 date-time parsing for the task timestamps the Engine reports.
//
// Accepted form: YYYY-MM-DD "T" hh:mm:ss [.fraction] ("Z" | ("+"|"-") hh:mm),
// with every field range-checked (month lengths and leap years included).
// The result is whole seconds since 1970-01-01T00:00:00Z: the fraction is
// dropped (or kept apart, to nanoseconds), the offset honoured, and times
// before 1970 are negative.
//
// Built on the std::chrono civil calendar, never on the C library's time
// functions, so that neither the locale nor the process's time zone can
// change the answer.
#ifndef SRC_PLUGIN_RFC3339_H_
#define SRC_PLUGIN_RFC3339_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace swarm::plugin {

// Seconds since the Unix epoch, or nothing when the text is not a valid stamp.
std::optional<int64_t> ParseRfc3339(std::string_view text);

// A stamp with its fraction, for ordering stamps of the same second.
struct Rfc3339Time {
  int64_t seconds = 0;  // as ParseRfc3339 gives them
  int32_t nanos = 0;    // the fraction's first nine digits
  auto operator<=>(const Rfc3339Time&) const = default;
};

std::optional<Rfc3339Time> ParseRfc3339Time(std::string_view text);

}  // namespace swarm::plugin

#endif  // SRC_PLUGIN_RFC3339_H_
