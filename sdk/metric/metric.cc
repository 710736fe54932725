/*
 * Builds parameter schemas through chained builders and evaluates a request's positional values
 * against them. The builders and newMetric check a declaration and abort the process through
 * fatal, while faults in a request's values come back in EvalResult::err. EvalParams has
 * parseRawParams count the values and look up a session, then walks the schema in order, and last
 * lets mergeWithSessionData fill what the request left out. The merge must follow the walk,
 * because it keeps non-empty values already stored.
 */
#include "sdk/metric/metric.h"

#include <cstdio>
#include <cstdlib>

#include "sdk/orverr/orverr.h"
#include "sdk/text/format.h"
#include "sdk/text/utf8.h"

namespace sdk::metric {
namespace {

// A fault in a plugin's own declarations: nothing can recover from it.
[[noreturn]] void fatal(std::string_view msg) {
  std::string line(msg);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

errs::Error requiredError(const std::string& ordinal, const std::string& name) {
  return errs::Wrapf(orverr::TooFewParameters, "%s parameter %q is required", ordinal, name);
}

errs::Error invalidError(errs::Error cause, const std::string& ordinal, const std::string& name) {
  return errs::Wrapf(std::move(cause), "invalid %s parameter %q", ordinal, name);
}

EvalResult failed(errs::Error err) {
  // Starting from a fresh result drops the parameters and defaults gathered before the failure, so
  // the caller sees no half-filled maps.
  EvalResult out;
  out.err = std::move(err);
  return out;
}

// Positional places: every parameter except the session-only ones.
size_t placeCount(const Params& params) {
  // For a session, two connection, one session-only and one general parameter this gives 4, the
  // most values parseRawParams accepts without varParam.
  size_t n = 0;
  for (const auto& p : params) {
    if (p->Kind() != paramKindSessionOnly) ++n;
  }
  return n;
}

}  // namespace

std::shared_ptr<Param> newParam(std::string name, std::string description, ParamKind kind) {
  // The constructor is private and open to this friend, so make_shared could not call it. A
  // shared_ptr must own the object before a builder runs, since the builders call
  // shared_from_this.
  return std::shared_ptr<Param>(new Param(std::move(name), std::move(description), kind));
}

std::shared_ptr<Param> NewParam(std::string name, std::string description) {
  return newParam(std::move(name), std::move(description), paramKindGeneral);
}

std::shared_ptr<Param> NewConnParam(std::string name, std::string description) {
  return newParam(std::move(name), std::move(description), paramKindConn);
}

std::shared_ptr<Param> NewSessionOnlyParam(std::string name, std::string description) {
  return newParam(std::move(name), std::move(description), paramKindSessionOnly);
}

std::shared_ptr<Param> Param::WithSession() {
  if (kind_ != paramKindConn)
    fatal("only connection typed parameter can be transformed to session");
  kind_ = paramKindSession;
  return shared_from_this();
}

std::shared_ptr<Param> Param::WithDefault(std::string value) {
  // Together with the check in SetRequired this keeps a parameter from being both required and
  // defaulted, whichever builder is called first.
  if (required_) fatal("default value cannot be applied to a required parameter");
  defaultValue_ = std::move(value);
  return shared_from_this();
}

std::shared_ptr<Param> Param::WithValidator(std::shared_ptr<const Validator> validator) {
  if (!validator) fatal("validator cannot be nil");
  validator_ = std::move(validator);
  if (defaultValue_) {
    if (auto err = validator_->Validate(*defaultValue_)) {
      fatal(text::Format("invalid default value %q for parameter %q: %s", *defaultValue_, name_,
                         err->Error()));
    }
  }
  return shared_from_this();
}

std::shared_ptr<Param> Param::SetRequired() {
  if (defaultValue_) fatal("required parameter cannot have a default value");
  required_ = true;
  return shared_from_this();
}

std::string ucFirst(std::string_view s) { return text::UpperFirst(s); }

std::shared_ptr<Metric> New(std::string_view description, Params params, bool varParam) {
  return newMetric(description, std::move(params), varParam, true);
}

std::shared_ptr<Metric> newMetric(std::string_view description, Params params, bool varParam,
                                  bool checkConnRow) {
  std::string desc = ucFirst(text::TrimSpace(description));
  // Must come before back(), which is undefined on an empty string.
  if (desc.empty()) fatal("metric description cannot be empty");
  if (desc.back() != '.') desc += '.';

  // The place of the last connection parameter seen; -1 when a general
  // parameter comes first and no connection parameter may follow.
  int64_t last = (!params.empty() && params.front()->Kind() != paramKindGeneral) ? 0 : -1;
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = *params[i];
    // Names are the keys of the result map, so duplicates would share one entry. This runs before
    // the session check, so a parameter breaking both rules is reported for its name.
    for (size_t k = 0; k < i; ++k) {
      if (params[k]->Name() == p.Name()) {
        fatal(text::Format("name of parameter %q must be unique", p.Name()));
      }
    }
    if (i > 0 && p.Kind() == paramKindSession) fatal("session must be placed first");
    if (p.Kind() == paramKindConn && checkConnRow) {
      // For conn, general, conn the third has i = 2 and last = 0, and the gap of 2 aborts. After a
      // leading general parameter last is -1, so a connection parameter at i = 1 already has a gap
      // of 2.
      if (static_cast<int64_t>(i) - last > 1) {
        fatal("parameters describing a connection must be placed in a row");
      }
      last = static_cast<int64_t>(i);
    }
  }
  return std::shared_ptr<Metric>(new Metric(std::move(desc), std::move(params), varParam));
}

std::vector<std::string> MetricSet::List() const {
  std::vector<std::string> out;
  out.reserve(size() * 2);
  for (const auto& [key, m] : *this) {
    out.push_back(key);
    out.push_back(m->Description());
  }
  return out;
}

std::string ordinalize(int64_t n) {
  static constexpr const char* kWords[] = {"first", "second",  "third",  "fourth", "fifth",
                                           "sixth", "seventh", "eighth", "ninth",  "tenth"};
  if (n >= 1 && n <= 10) return kWords[n - 1];
  const char* suffix = "th";
  // In C++ the remainder of a negative number is zero or negative, so no case matches and -21
  // keeps "th".
  switch (n % 10) {
    case 1:
      if (n % 100 != 11) suffix = "st";
      break;
    case 2:
      if (n % 100 != 12) suffix = "nd";
      break;
    case 3:
      if (n % 100 != 13) suffix = "rd";
      break;
  }
  return std::to_string(n) + suffix;
}

const SessionRecord* findSession(const std::string& name, const std::any& sessions) {
  // The pointer form of any_cast gives null for an empty any or another type instead of throwing.
  // The record returned below points into the caller's map and must not outlive it.
  const auto* map = std::any_cast<Sessions>(&sessions);
  if (map == nullptr) fatal("sessions must be map of strings");
  auto found = map->find(name);
  return found == map->end() ? nullptr : &found->second;
}

errs::Result<const SessionRecord*> Metric::parseRawParams(const std::vector<std::string>& raw,
                                                          const std::any& sessions) const {
  // Counting comes before the lookup, so surplus values give an error even when the sessions value
  // has the wrong type.
  if (!varParam_ && raw.size() > placeCount(params_)) return orverr::TooManyParameters;
  const SessionRecord* session = nullptr;
  if (!raw.empty() && !params_.empty() && params_.front()->Kind() == paramKindSession) {
    session = findSession(raw.front(), sessions);
  }
  return session;
}

EvalResult Metric::EvalParams(const std::vector<std::string>& raw, const std::any& sessions) const {
  errs::Result<const SessionRecord*> parsed = parseRawParams(raw, sessions);
  if (!parsed.ok()) return failed(parsed.error());
  const SessionRecord* session = *parsed;

  EvalResult out;
  // The place in raw. It falls behind the schema index once a session-only parameter has been
  // skipped.
  size_t j = 0;
  for (const auto& p : params_) {
    ParamKind kind = p->Kind();
    if (kind == paramKindSessionOnly) continue;
    if (kind == paramKindSession) {
      if (session != nullptr) {
        // The first raw value is the session's name.
        ++j;
        continue;
      }
      // The text named no session, so it is taken as the connection value itself, under the usual
      // required, default and validator rules.
      kind = paramKindConn;
    }
    const std::string ordinal = ordinalize(static_cast<int64_t>(j) + 1);
    // The session supplies what the request leaves out, under its own rules.
    const bool throughSession = kind == paramKindConn && session != nullptr;

    std::optional<std::string> value;
    if (j < raw.size() && !raw[j].empty()) {
      value = raw[j];
    } else if (p->Required() && !throughSession) {
      return failed(requiredError(ordinal, p->Name()));
    } else if (p->Default() && !throughSession) {
      value = *p->Default();
      out.defaults.insert(p->Name());
    }

    if (value) {
      // Defaults are checked here too, which catches one set after the validator. With a session,
      // connection values skip this check but general ones do not.
      if (p->GetValidator() && !throughSession) {
        if (auto verr = p->GetValidator()->Validate(*value)) {
          return failed(invalidError(verr, ordinal, p->Name()));
        }
      }
      if (kind == paramKindConn || kind == paramKindGeneral) out.params[p->Name()] = *value;
    }
    ++j;
  }

  if (session != nullptr) {
    if (auto merr = mergeWithSessionData(out.params, params_, *session, out.defaults)) {
      return failed(merr);
    }
    // Written after the merge, so it replaces a parameter value stored under the same key.
    out.params["sessionName"] = raw.front();
  }
  // j now equals the number of places. Without varParam the count check has kept raw within it, so
  // nothing is left to copy.
  if (raw.size() > j) out.extraParams.assign(raw.begin() + static_cast<ptrdiff_t>(j), raw.end());
  return out;
}

errs::Error mergeWithSessionData(std::map<std::string, std::string>& params, const Params& schema,
                                 const SessionRecord& session, std::set<std::string>& defaults) {
  for (const auto& [field, fieldValue] : session) {
    std::string value = fieldValue;
    const Param* param = nullptr;
    size_t place = 0;
    for (size_t i = 0; i < schema.size(); ++i) {
      if (schema[i]->Name() == field) {
        param = schema[i].get();
        // Counts session-only parameters as well, unlike the ordinals in EvalParams.
        place = i + 1;
        break;
      }
    }
    if (param == nullptr) fatal(text::Format("cannot find parameter %q in schema", field));
    const std::string ordinal = ordinalize(static_cast<int64_t>(place));

    bool defaulted = false;
    if (value.empty()) {
      // Judged on the session's own field before params is consulted, so a value from the request
      // does not help.
      if (param->Required()) return requiredError(ordinal, param->Name());
      if (param->Default()) {
        value = *param->Default();
        defaulted = true;
      }
    }
    // Also runs when the request's value will win below.
    if (param->GetValidator()) {
      if (auto err = param->GetValidator()->Validate(value)) {
        return invalidError(err, ordinal, param->Name());
      }
    }
    auto entry = params.find(param->Name());
    if (entry == params.end() || entry->second.empty()) {
      params[param->Name()] = value;
      // Recorded only when the default was really stored, so a name whose value came from the
      // request stays out.
      if (defaulted) defaults.insert(param->Name());
    }
  }
  return nullptr;
}

}  // namespace sdk::metric
