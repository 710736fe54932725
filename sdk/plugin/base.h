// Package plugin, base: the record every plugin object derives from.
//
// Base implements Accessor (name and settings, Init) and offers the six log
// operations of sdk::log::Logger, forwarding each call, format and arguments
// unchanged, to the shared Logger it holds. A plugin class derives publicly
// from Base and from its capability interfaces (types.h):
//
//   class EchoPlugin : public sdk::plugin::Base, public sdk::plugin::Exporter {
//    public:
//     std::pair<Value, errs::Error> Export(const std::string& key,
//                                          const std::vector<std::string>& params,
//                                          ContextProvider& ctx) override;
//   };
//
// A new Base has no Logger, an empty name, capacity 0 and both flags false.
// The registry calls Init, which installs the process logger; the program
// entry then replaces Logger by the request handler. Logging before a Logger
// is set is a programming error: the process aborts with a message naming the
// plugin (see Critf and the others).
//
// SetExternal is an operation of Base only, not of Accessor: the kit, which
// holds plugins as Accessor, cannot change it.
//
// Thread-safety: Base has no lock. Its fields are written during start-up and
// only read once requests are served; the log operations may then be called
// from any thread, and the Logger must accept concurrent calls.
#ifndef SDK_PLUGIN_BASE_H_
#define SDK_PLUGIN_BASE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/log/logger.h"
#include "sdk/plugin/types.h"

namespace sdk::plugin {

class Base : public Accessor {
 public:
  // The logger every log operation forwards to; null in a new record.
  std::shared_ptr<sdk::log::Logger> Logger;

  // Installs the name and a new process logger whose lines carry the prefix
  // "[name] " (no prefix for an empty name). Each call replaces both.
  void Init(const std::string& name) override;

  std::string Name() const override { return name_; }
  int64_t MaxCapacity() const override { return maxCapacity_; }
  void SetMaxCapacity(int64_t value) override { maxCapacity_ = value; }
  bool IsExternal() const override { return external_; }
  void SetExternal(bool value) { external_ = value; }
  bool HandleTimeout() const override { return handleTimeout_; }
  void SetHandleTimeout(bool value) override { handleTimeout_ = value; }

  // Log operations: forward to Logger; abort when no Logger is set.
  template <typename... A>
  void Critf(std::string_view format, const A&... args) const {
    logger().Critf(format, args...);
  }
  template <typename... A>
  void Debugf(std::string_view format, const A&... args) const {
    logger().Debugf(format, args...);
  }
  template <typename... A>
  void Errf(std::string_view format, const A&... args) const {
    logger().Errf(format, args...);
  }
  template <typename... A>
  void Infof(std::string_view format, const A&... args) const {
    logger().Infof(format, args...);
  }
  template <typename... A>
  void Tracef(std::string_view format, const A&... args) const {
    logger().Tracef(format, args...);
  }
  template <typename... A>
  void Warningf(std::string_view format, const A&... args) const {
    logger().Warningf(format, args...);
  }

 private:
  // The current Logger; aborts with "plugin \"<name>\" logs without a logger".
  sdk::log::Logger& logger() const;

  std::string name_;
  int64_t maxCapacity_ = 0;
  bool external_ = false;
  bool handleTimeout_ = false;
};

}  // namespace sdk::plugin

#endif  // SDK_PLUGIN_BASE_H_
