// LoggerImpl: the Logger that plugins receive from New.
#include <memory>
#include <string>
#include <string_view>

#include "sdk/log/log.h"
#include "sdk/text/format.h"

namespace sdk::log {
namespace {

class LoggerImpl final : public Logger {
 public:
  explicit LoggerImpl(std::string prefix) : prefix_(std::move(prefix)) {}

  // The prefix joins the format, not the message: the arguments are formatted
  // after it.
  void Logf(Level level, std::string_view format, text::Args args) override {
    if (!CheckLogLevel(level)) return;
    if (prefix_.empty()) {
      procLog(format, args, level);
      return;
    }
    std::string joined;
    joined.reserve(prefix_.size() + format.size());
    joined.append(prefix_).append(format);
    procLog(joined, args, level);
  }

 private:
  const std::string prefix_;
};

}  // namespace

std::shared_ptr<Logger> New(const std::string& module) {
  return std::make_shared<LoggerImpl>(module.empty() ? std::string()
                                                     : text::Format("[%s] ", module));
}

}  // namespace sdk::log
