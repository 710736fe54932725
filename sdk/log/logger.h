// The logging interface of the kit: six printf-manner operations (Critf,
// Debugf, Errf, Infof, Tracef, Warningf). C++ cannot make a variadic template
// virtual, so an implementation overrides the single Logf, which receives the
// format and the captured arguments unchanged; the six operations are thin
// templates over it. Implementations must accept concurrent calls.
#ifndef SDK_LOG_LOGGER_H_
#define SDK_LOG_LOGGER_H_

#include <string_view>

#include "sdk/text/format.h"

namespace sdk::log {

// One numbering serves the process log's levels and the agent's severities.
enum Level : int { Info = 0, Crit = 1, Err = 2, Warning = 3, Debug = 4, Trace = 5 };

class Logger {
 public:
  virtual ~Logger() = default;

  // Logs one line made from format and args at the level.
  virtual void Logf(Level level, std::string_view format, text::Args args) = 0;

  template <typename... A>
  void Critf(std::string_view format, const A&... args) {
    LogAt(Crit, format, args...);
  }
  template <typename... A>
  void Debugf(std::string_view format, const A&... args) {
    LogAt(Debug, format, args...);
  }
  template <typename... A>
  void Errf(std::string_view format, const A&... args) {
    LogAt(Err, format, args...);
  }
  template <typename... A>
  void Infof(std::string_view format, const A&... args) {
    LogAt(Info, format, args...);
  }
  template <typename... A>
  void Tracef(std::string_view format, const A&... args) {
    LogAt(Trace, format, args...);
  }
  template <typename... A>
  void Warningf(std::string_view format, const A&... args) {
    LogAt(Warning, format, args...);
  }

 private:
  template <typename... A>
  void LogAt(Level level, std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      Logf(level, format, {});
    } else {
      const std::array<text::Arg, sizeof...(A)> captured{text::Arg(args)...};
      Logf(level, format, captured);
    }
  }
};

}  // namespace sdk::log

#endif  // SDK_LOG_LOGGER_H_
