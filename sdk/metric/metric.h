// Package metric: declarative schemas of metrics and their positional
// parameters, and their evaluation against the raw parameters of a request.
//
// A plugin declares one schema per metric key at start-up:
//
//   metric::MetricSet set{
//       {"swarm.stack.health", metric::New("Health summary of a stack", {}, false)},
//       {"db.ping", metric::New("checks the server.",
//                               {metric::NewConnParam("URI", "Server URI.")->WithSession(),
//                                metric::NewConnParam("User", "User name.")->WithDefault("guest"),
//                                metric::NewParam("Database", "Database name.")->SetRequired()},
//                               false)},
//   };
//   RegisterMetrics(plugin, "Example", set.List());
//
// and evaluates a request's raw parameters against it:
//
//   auto [params, extra, defaults, err] = set["db.ping"]->EvalParams(raw, sessions);
//
// Faults in a declaration (a bad description, a misplaced session parameter,
// conflicting builders, a sessions value of the wrong shape) are programming
// errors: the process writes the message and a line break on standard error
// and aborts. Failures caused by a request's values are returned as errors.
//
// Sessions. A sessions value is a std::any that must hold a Sessions map:
// session name -> SessionRecord, where a SessionRecord lists the session's
// fields as (parameter name, value) pairs in their declared order. Any other
// content, an empty std::any included, is the fatal "sessions must be map of
// strings" once a session has to be looked up.
//
// Thread-safety: schemas and parameters are built on one thread at start-up
// and only read afterwards; any number of threads may then evaluate against
// one schema, provided the validators accept concurrent calls.
#ifndef SDK_METRIC_METRIC_H_
#define SDK_METRIC_METRIC_H_

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/errs/errs.h"

namespace sdk::metric {

enum ParamKind : int64_t {
  // The first positional place: names a configured session, or else is the
  // value of a connection parameter.
  paramKindSession = 0,
  // Describes a connection; a session in use supplies it unless the request does.
  paramKindConn = 1,
  // An ordinary positional parameter.
  paramKindGeneral = 2,
  // Takes no positional place; only a named session supplies it.
  paramKindSessionOnly = 3,
};

// Checks one parameter value. Called concurrently when requests are.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual errs::Error Validate(const std::string& value) const = 0;
};

// One positional parameter. Always owned by shared_ptr (made by the New*Param
// constructors below); the builders change the parameter and return it, so
// calls chain.
class Param : public std::enable_shared_from_this<Param> {
 public:
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  ParamKind Kind() const { return kind_; }
  bool Required() const { return required_; }
  const std::shared_ptr<const Validator>& GetValidator() const { return validator_; }
  const std::optional<std::string>& Default() const { return defaultValue_; }

  // Turns a connection parameter into the session parameter.
  std::shared_ptr<Param> WithSession();
  // Sets a default; the validator, if any, is not run on it.
  std::shared_ptr<Param> WithDefault(std::string value);
  // Sets the validator and runs it on an existing default.
  std::shared_ptr<Param> WithValidator(std::shared_ptr<const Validator> validator);
  // Marks the parameter required.
  std::shared_ptr<Param> SetRequired();

 private:
  friend std::shared_ptr<Param> newParam(std::string name, std::string description, ParamKind kind);
  Param(std::string name, std::string description, ParamKind kind)
      : name_(std::move(name)), description_(std::move(description)), kind_(kind) {}

  std::string name_;
  std::string description_;
  ParamKind kind_;
  bool required_ = false;
  std::shared_ptr<const Validator> validator_;
  std::optional<std::string> defaultValue_;
};

// New parameters: optional, without default or validator.
std::shared_ptr<Param> NewParam(std::string name, std::string description);  // general
std::shared_ptr<Param> NewConnParam(std::string name, std::string description);
std::shared_ptr<Param> NewSessionOnlyParam(std::string name, std::string description);

// A session's fields: (parameter name, value), in declared order.
using SessionRecord = std::vector<std::pair<std::string, std::string>>;
// Session name -> record; the only content a sessions std::any may hold.
using Sessions = std::map<std::string, SessionRecord>;

// What EvalParams returns; on error the other three members are empty.
struct EvalResult {
  // Parameter name -> value; with a session also "sessionName".
  std::map<std::string, std::string> params;
  // Raw values behind the last positional place (only with varParam).
  std::vector<std::string> extraParams;
  // Names whose value in params is a default.
  std::set<std::string> defaults;
  errs::Error err;
};

using Params = std::vector<std::shared_ptr<Param>>;

// A metric schema.
class Metric {
 public:
  const std::string& Description() const { return description_; }
  const Params& GetParams() const { return params_; }
  bool VarParam() const { return varParam_; }

  // Maps the raw positional values of one request (an empty text counts as
  // not given) to parameter values; sessions as in the file comment.
  EvalResult EvalParams(const std::vector<std::string>& raw, const std::any& sessions) const;

  // The number check and the session lookup of EvalParams: the named
  // session's record, or null when the first value names no session.
  errs::Result<const SessionRecord*> parseRawParams(const std::vector<std::string>& raw,
                                                    const std::any& sessions) const;

 private:
  friend std::shared_ptr<Metric> newMetric(std::string_view description, Params params,
                                           bool varParam, bool checkConnRow);
  Metric(std::string description, Params params, bool varParam)
      : description_(std::move(description)), params_(std::move(params)), varParam_(varParam) {}

  std::string description_;
  Params params_;
  bool varParam_;
};

// A schema: the description trimmed, its first character upper-cased and a
// final full stop added when missing; params in positional order (the
// parameter objects are shared, not copied). varParam lets a request carry
// more values than there are places. Connection parameters must stand in one
// unbroken run, at place 0 or right after the session parameter.
std::shared_ptr<Metric> New(std::string_view description, Params params, bool varParam);

// New with the connection-row rule switchable.
std::shared_ptr<Metric> newMetric(std::string_view description, Params params, bool varParam,
                                  bool checkConnRow);

// Metric key -> schema.
class MetricSet : public std::map<std::string, std::shared_ptr<Metric>> {
 public:
  using map::map;
  // Key, description, key, description, ... for RegisterMetrics.
  std::vector<std::string> List() const;
};

// The first character, a whole UTF-8 character, upper-cased.
std::string ucFirst(std::string_view s);

// The record stored under the name, or null; fatal when sessions holds no
// Sessions map.
const SessionRecord* findSession(const std::string& name, const std::any& sessions);

// Fills params (and defaults) from a session's record; fatal for a field that
// names no parameter of the schema.
errs::Error mergeWithSessionData(std::map<std::string, std::string>& params, const Params& schema,
                                 const SessionRecord& session, std::set<std::string>& defaults);

// 1..10 as words ("first".."tenth"), otherwise the number with its English
// suffix ("11th", "21st", "0th", "-1th").
std::string ordinalize(int64_t n);

}  // namespace sdk::metric

#endif  // SDK_METRIC_METRIC_H_
