// Package plugin, types: what a plugin is to the rest of the kit.
//
// A plugin is one object that derives from Base (base.h), which implements
// Accessor, and from one or more capability interfaces below. A plugin "has" a
// capability when its class derives from the interface; the request handler
// finds out with dynamic_cast on the Accessor it got from the registry, and the
// registry checks at compile time that no stray capability operation exists
// (registry.h).
//
// Values that cross the agent link in JSON form:
//   - Value, what Export returns: nothing, a text, an integer, a double or a
//     boolean; the handler writes it as the JSON "value" of the Export Response.
//     A text may come with its JSON string form, made while the text was built
//     (Value::Text), which the handler then writes as it is instead of
//     escaping the whole text once more.
//   - PrivateOptions: any JSON value of a Validate or Configure Request, handed
//     over as its compact JSON text; no value when the member was absent or null.
#ifndef SDK_PLUGIN_TYPES_H_
#define SDK_PLUGIN_TYPES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/errs/errs.h"

namespace sdk::plugin {

using ValueVariant = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool>;

// One of the alternatives above, read with std::get, std::get_if and
// std::visit as the variant itself; a text may also carry its JSON string
// form. Assigning any other value drops that form with the old value.
class Value : public ValueVariant {
 public:
  using ValueVariant::ValueVariant;
  Value() = default;

  // The text with its JSON string form, quotes included, which must be the
  // bytes that sdk::text::AppendJsonString writes for text.
  static Value Text(std::string text, std::string json) {
    Value v(std::move(text));
    v.json_ = std::move(json);
    return v;
  }

  // Emplacing drops the form, as assigning does.
  template <typename T, typename... Args>
  T& emplace(Args&&... args) {
    json_.clear();
    return ValueVariant::emplace<T>(std::forward<Args>(args)...);
  }
  template <size_t I, typename... Args>
  std::variant_alternative_t<I, ValueVariant>& emplace(Args&&... args) {
    json_.clear();
    return ValueVariant::emplace<I>(std::forward<Args>(args)...);
  }

  // The JSON string form given with the text; null when there is none.
  // Changing the text in place (std::get<std::string>(v) = ...) leaves the
  // form behind: build a new Value instead.
  const std::string* Json() const {
    return json_.empty() || !std::holds_alternative<std::string>(*this) ? nullptr : &json_;
  }
  // The same, moved out; the value keeps its text but no longer its form.
  std::optional<std::string> TakeJson() {
    if (Json() == nullptr) return std::nullopt;
    std::optional<std::string> out(std::move(json_));
    json_.clear();
    return out;
  }

 private:
  std::string json_;  // empty: none (a JSON string has at least its two quotes)
};
using PrivateOptions = std::optional<std::string>;

struct GlobalOptions {
  int64_t Timeout = 0;
  std::string SourceIP;
};

struct Item {
  uint64_t Itemid = 0;
  std::string Key;
  std::string Delay;
  std::optional<uint64_t> LastLogsize;
  std::optional<int64_t> Mtime;
  int64_t Timeout = 0;
};

struct Result {
  uint64_t Itemid = 0;
  std::optional<std::string> Value;
  std::optional<std::string> EventSource;
  std::optional<int64_t> EventID;
  std::optional<int64_t> EventTimestamp;
  std::optional<int64_t> EventSeverity;
  std::chrono::system_clock::time_point Ts;
  errs::Error Error;
  std::optional<uint64_t> LastLogsize;
  std::optional<int64_t> Mtime;
  bool Persistent = false;
};

// Per-item state; the two counters are atomic (sequentially consistent) so
// that tasks may share them without a lock. Data has no such protection.
class Meta {
 public:
  void SetLastLogsize(uint64_t v) { lastLogsize_.store(v); }
  uint64_t LastLogsize() const { return lastLogsize_.load(); }
  void SetMtime(int32_t v) { mtime_.store(v); }
  int32_t Mtime() const { return mtime_.load(); }
  std::shared_ptr<void> Data;

 private:
  std::atomic<uint64_t> lastLogsize_{0};
  std::atomic<int32_t> mtime_{0};
};

class RegexpMatcher {
 public:
  virtual ~RegexpMatcher() = default;
  // Matches value against pattern; output, when not null, may receive a text.
  virtual std::pair<bool, std::string> Match(const std::string& value, const std::string& pattern,
                                             int64_t mode, std::string* output) = 0;
};

class ResultWriter {
 public:
  virtual ~ResultWriter() = default;
  virtual void Flush() = 0;
  virtual int64_t PersistSlotsAvailable() = 0;
  virtual int64_t SlotsAvailable() = 0;
  virtual void Write(Result* result) = 0;
};

class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual uint64_t ClientID() = 0;
  virtual std::string Delay() = 0;
  virtual RegexpMatcher& GlobalRegexp() = 0;
  virtual uint64_t ItemID() = 0;
  virtual plugin::Meta* Meta() = 0;  // null: no metadata record
  virtual ResultWriter& Output() = 0;
  virtual int64_t Timeout() = 0;
};

// The interface through which the kit holds a plugin (Base implements it).
class Accessor {
 public:
  virtual ~Accessor() = default;
  virtual bool HandleTimeout() const = 0;
  virtual void Init(const std::string& name) = 0;
  virtual bool IsExternal() const = 0;
  virtual int64_t MaxCapacity() const = 0;
  virtual std::string Name() const = 0;
  virtual void SetHandleTimeout(bool value) = 0;
  virtual void SetMaxCapacity(int64_t value) = 0;
};

class Exporter {
 public:
  virtual ~Exporter() = default;
  // Returns the metric's value, or an error. A value and an error may come
  // together, and the request handler then sends the agent both: so this is
  // a pair, not an errs::Result, which holds one or the other.
  virtual std::pair<Value, errs::Error> Export(const std::string& key,
                                               const std::vector<std::string>& params,
                                               ContextProvider& ctx) = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class Configurator {
 public:
  virtual ~Configurator() = default;
  // global is null when the request carried no options record.
  virtual void Configure(const GlobalOptions* global, const PrivateOptions& privateOptions) = 0;
  virtual errs::Error Validate(const PrivateOptions& privateOptions) = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual errs::Error Collect() = 0;
  virtual int64_t Period() = 0;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void Watch(const std::vector<Item*>& items, ContextProvider& ctx) = 0;
};

}  // namespace sdk::plugin

#endif  // SDK_PLUGIN_TYPES_H_
