/*
 * Answers request targets the way an Engine's HTTP API would, out of a State held in memory. Route
 * splits off the query, checks and strips a version prefix, and picks the answer by exact path.
 * The list paths go through listAnswer, which decodes the filters parameter into a FilterMap
 * before calling the handler it was given. Handlers join the JSON text each item already carries,
 * so nothing is re-serialised per item. The services lists are the exception to building per
 * request: the constructor prepares them and servicesAnswer hands out pointers. A refusal goes
 * through Answer::Fail, and the handler then returns at once.
 */
#include "tools/fake_engine/answers.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "sdk/text/json.h"
#include "src/client/version/api_version.h"

namespace fake_engine {
namespace {

using swarm::client::CompareApiVersions;
using swarm::client::ParseApiVersion;

// A list answer: the JSON of each item that keep accepts, in state order,
// and the newline the Engine ends every JSON body with.
template <typename T, typename Keep>
std::string listBody(const std::vector<T>& items, Keep keep, std::string T::*json = &T::json) {
  // One character appended, not assigned: g++ 12 at -O3 takes the assignment
  // of a literal for an overlapping copy (a false -Wrestrict).
  std::string body;
  body += '[';
  for (const T& item : items) {
    if (!keep(item)) continue;
    // The opening bracket is already in body, so a size above 1 means that an item has been
    // written. Testing the loop index instead would put a comma first whenever keep rejects the
    // first item.
    if (body.size() > 1) body += ',';
    body += item.*json;
  }
  body += "]\n";
  return body;
}

// The value of one hex digit in either case, or -1 for any other character, which lets formDecode
// check both digits before it combines them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component: "+" becomes a space and "%7B" becomes 7 * 16 + 11 = 123, "{". An
// escape that is cut short or has a non-hex digit is not an error; its "%" is copied as it is and
// the characters after it are read normally.
std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of one query parameter, decoded; nullopt when absent.
std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  // The query is split at "&" and "=" before anything is decoded, so an escaped "%26" inside a
  // value cannot end the pair. The first pair with the name wins, and names are compared decoded.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (formDecode(pair.substr(0, eq)) == name) {
      // A name without "=" counts as present with an empty value, which callers can tell from
      // nullopt.
      return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

namespace errs = sdk::errs;

// Reads the Engine's filter JSON: {"name":["v",...]} or {"name":{"v":true}}.
// Its errors are the reasons the Engine's refusal gives, as they are.
errs::Result<FilterMap> parseFilters(const std::string& json) {
  // The parser's buffers are reused from call to call, one parser per thread. What obj refers to
  // lives in the parser and lasts only until its next parse, so every key and value is copied into
  // out.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::object obj;
  // Invalid JSON and valid JSON that is not an object both end here, as get(obj) passes on a parse
  // error or reports the wrong type.
  if (auto code = parser.parse(json).get(obj); code != simdjson::SUCCESS) {
    return errs::Platform(simdjson::error_message(code));
  }
  FilterMap out;
  for (auto field : obj) {
    // Entries keep the order of the JSON, and a repeated name gets an entry of its own. The
    // reference is good for this round only, since the next emplace_back may move the elements.
    auto& values = out.emplace_back(std::string(field.key), std::vector<std::string>()).second;
    simdjson::dom::array arr;
    simdjson::dom::object set;
    if (field.value.get(arr) == simdjson::SUCCESS) {
      for (auto v : arr) {
        std::string_view s;
        if (v.get(s) != simdjson::SUCCESS) return errs::Platform("filter values must be strings");
        values.emplace_back(s);
      }
    } else if (field.value.get(set) == simdjson::SUCCESS) {
      // In the set form only the keys are read: {"v":false} selects v just as {"v":true} does.
      for (auto kv : set) values.emplace_back(kv.key);
    } else {
      return errs::Platform("filter values must be a list or a set");
    }
  }
  return out;
}

}  // namespace

// Appends one HTTP chunk: the size in hex, then the data, each followed by CRLF; 26 bytes start
// with "1a". Empty data would come out as "0" and a blank line, which ends a chunked body, so
// callers must pass some data before the end.
void AppendChunk(std::string& out, std::string_view data) {
  char hex[20];
  auto [p, ec] = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
  out.append(hex, p);
  out += "\r\n";
  out += data;
  out += "\r\n";
}

// The Engine's error body; its encoder escapes as AppendJsonString does.
std::string MessageBody(std::string_view message) {
  std::string out = "{\"message\":";
  sdk::text::AppendJsonString(out, message);
  out += "}\n";
  return out;
}

namespace {

// Cuts body into chunks of kChunkAbove bytes, the last one holding the rest, and adds the
// zero-size chunk that ends the body. An empty body yields just that ending.
std::string inChunks(const std::string& body) {
  std::string chunked;
  for (size_t i = 0; i < body.size(); i += kChunkAbove) {
    AppendChunk(chunked, std::string_view(body).substr(i, kChunkAbove));
  }
  return chunked + "0\r\n\r\n";
}

// The Engine's reading of a flag such as status=: true unless empty, 0, no,
// false or none, in any case.
bool flagValue(std::string v) {
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char above 127 may have.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t first = v.find_first_not_of(" \t");
  // Trims blanks at both ends: for " no " first is 1 and the last non-blank is at 2, so 2
  // characters remain. A value of blanks alone becomes empty and thus reads as false.
  v = first == std::string::npos ? "" : v.substr(first, v.find_last_not_of(" \t") - first + 1);
  return !(v.empty() || v == "0" || v == "no" || v == "false" || v == "none");
}

}  // namespace

// Builds each services list in two forms, plain and chunked. The chunked forms are cut from the
// plain ones, so those must be filled first. Later changes to the state's services would not show
// in these bodies.
Answers::Answers(const State& state) : state_(state) {
  auto all = [](const State::Service&) { return true; };
  servicesBody_ = listBody(state_.services, all);
  servicesStatusBody_ = listBody(state_.services, all, &State::Service::jsonWithStatus);
  // A list of 10,000 services is megabytes: framing and copying it anew for
  // each request would make the fake engine the slow side of a benchmark.
  servicesChunked_ = inChunks(servicesBody_);
  servicesStatusChunked_ = inChunks(servicesStatusBody_);
}

// Without a filters parameter the handler gets an empty map, the same as for "{}". A parameter
// that is present but does not parse is refused with 400 before the handler runs.
void Answers::listAnswer(ListAnswer answer, std::string_view query, Answer* out) const {
  FilterMap map;
  if (auto filters = queryParam(query, "filters")) {
    errs::Result<FilterMap> parsed = parseFilters(*filters);
    if (!parsed.ok()) {
      out->Fail(400, MessageBody("invalid filters: " + parsed.error()->Error()));
      return;
    }
    map = std::move(parsed).value();
  }
  (this->*answer)(map, query, out);
}

void Answers::servicesAnswer(const FilterMap& map, std::string_view query, Answer* out) const {
  if (!map.empty()) {
    out->Fail(400, MessageBody("Invalid filter '" + map[0].first + "'"));
    return;
  }
  const std::optional<std::string> status = queryParam(query, "status");
  const bool counted = status && flagValue(*status);
  // Both pointers refer to members of this object, so it must outlive the use of the answer. They
  // have to be chosen by the same flag, or the plain and chunked forms would disagree.
  out->shared = counted ? &servicesStatusBody_ : &servicesBody_;
  out->prechunked = counted ? &servicesStatusChunked_ : &servicesChunked_;
}

// Keeps the tasks that match every filter given, where one value of a filter is enough. Service
// values are first resolved to full IDs, as tasks refer to services by ID; the other values are
// compared exactly, so an unknown desired state is not refused but matches no task.
void Answers::tasksAnswer(const FilterMap& map, std::string_view, Answer* out) const {
  std::vector<std::string> serviceIds, states, ids;
  bool byService = false, byState = false, byId = false;
  for (auto& [name, values] : map) {
    if (name == "service") {
      byService = true;
      for (auto& v : values) {
        // As the Engine resolves it: full ID, then name, then a unique ID prefix.
        const State::Service* found = nullptr;
        int prefixMatches = 0;
        for (auto& s : state_.services) {
          if (s.id == v) {
            found = &s;
            prefixMatches = 0;
            break;
          }
        }
        if (!found) {
          for (auto& s : state_.services) {
            if (s.name == v) {
              found = &s;
              break;
            }
          }
        }
        // An empty value is kept out because it is a prefix of every ID.
        if (!found && !v.empty()) {
          for (auto& s : state_.services) {
            if (s.id.starts_with(v)) {
              found = &s;
              ++prefixMatches;
            }
          }
        }
        // This must come before found is used, since after several prefix matches it points at the
        // last of them. With IDs ab1 and ab2, "ab" counts 2 and is refused, while "ab1" was
        // settled by the full ID pass.
        if (prefixMatches > 1) {
          out->Fail(400, MessageBody("service " + v + " is ambiguous (" +
                                     std::to_string(prefixMatches) + " matches found)"));
          return;
        }
        if (!found) {
          out->Fail(404, MessageBody("service " + v + " not found"));
          // Replaces whatever earlier values had added, leaving just the one that was not found.
          out->services = {v};
          return;
        }
        serviceIds.push_back(found->id);
        out->services.push_back(v);
        out->services.push_back(found->id);
        out->services.push_back(found->name);
      }
    } else if (name == "desired-state") {
      byState = true;
      states.insert(states.end(), values.begin(), values.end());
    } else if (name == "id") {
      byId = true;
      ids.insert(ids.end(), values.begin(), values.end());
    } else {
      out->Fail(400, MessageBody("Invalid filter '" + name + "'"));
      return;
    }
  }
  auto contains = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  out->body = listBody(state_.tasks, [&](const State::Task& t) {
    // The by flags tell an absent filter, which lets every task through, from one given with no
    // values, which matches none.
    return (!byService || contains(serviceIds, t.serviceId)) &&
           (!byState || contains(states, t.desiredState)) && (!byId || contains(ids, t.id));
  });
}

// Turns each filter into a Test, then keeps the nodes that pass all tests, each by at least one of
// its values. IDs and names match by case-sensitive prefix, role and membership by the whole
// lowercased word.
void Answers::nodesAnswer(const FilterMap& map, std::string_view, Answer* out) const {
  // Each filter: the node's member it reads, and whether a value is a prefix.
  struct Test {
    std::string State::Node::*field;
    bool prefix;
    std::vector<std::string> values;
  };
  std::vector<Test> tests;
  for (auto& [name, values] : map) {
    if (name == "id" || name == "name") {
      tests.push_back({name == "id" ? &State::Node::id : &State::Node::name, true, values});
      continue;
    }
    if (name != "role" && name != "membership") {
      out->Fail(400, MessageBody("Invalid filter '" + name + "'"));
      return;
    }
    // The Engine takes these in any case, skips empty ones and refuses the rest.
    const std::vector<std::string> known = name == "role"
                                               ? std::vector<std::string>{"worker", "manager"}
                                               : std::vector<std::string>{"accepted", "pending"};
    Test test{name == "role" ? &State::Node::role : &State::Node::membership, false, {}};
    for (const auto& v : values) {
      if (v.empty()) continue;
      std::string lower = v;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (std::find(known.begin(), known.end(), lower) == known.end()) {
        out->Fail(400, MessageBody("Invalid " + name + " filter value: " + v));
        return;
      }
      test.values.push_back(lower);
    }
    // A role or membership filter with nothing but empty values adds no test and so restricts
    // nothing; a test without values would reject every node.
    if (!test.values.empty()) tests.push_back(std::move(test));
  }
  out->body = listBody(state_.nodes, [&](const State::Node& n) {
    return std::all_of(tests.begin(), tests.end(), [&](const Test& t) {
      const std::string& have = n.*t.field;
      return std::any_of(t.values.begin(), t.values.end(), [&](const std::string& v) {
        return t.prefix ? have.starts_with(v) : have == v;
      });
    });
  });
}

void Answers::networksAnswer(const FilterMap& map, std::string_view, Answer* out) const {
  // The Engine's own filters (driver, id, name, scope, ...) are not played.
  if (!map.empty()) {
    out->Fail(400, MessageBody("Invalid filter '" + map[0].first + "'"));
    return;
  }
  out->body = listBody(state_.networks, [](const State::Network&) { return true; });
}

void Answers::Route(std::string_view target, Answer* out) const {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // "/version" enters here too, giving "ersion" as the version text. When the text does not parse,
  // path stays whole and is matched below.
  if (path.starts_with("/v")) {
    size_t slash = path.find('/', 1);
    // For "/v1.41/tasks" slash is 6, so the version is the 4 characters from index 2, "1.41", and
    // path later becomes "/tasks".
    std::string_view version = path.substr(2, slash == std::string_view::npos ? slash : slash - 2);
    if (const auto asked = ParseApiVersion(version)) {
      // A state read by SetVersion holds versions; in one made by hand an
      // empty one reads as 0.
      const std::vector<uint64_t> none;
      const std::vector<uint64_t> min = ParseApiVersion(state_.minApiVersion).value_or(none);
      const std::vector<uint64_t> max = ParseApiVersion(state_.apiVersion).value_or(none);
      // Both bounds are inclusive: a version equal to the minimum or the maximum is accepted. A
      // path without a version prefix skips the check.
      if (CompareApiVersions(*asked, min) < 0) {
        out->Fail(400, MessageBody("client version " + std::string(version) +
                                   " is too old. Minimum supported API version is " +
                                   state_.minApiVersion +
                                   ", please upgrade your client to a newer version"));
        return;
      }
      if (CompareApiVersions(*asked, max) > 0) {
        out->Fail(
            400, MessageBody("client version " + std::string(version) +
                             " is too new. Maximum supported API version is " + state_.apiVersion));
        return;
      }
      // A bare "/v1.41" leaves an empty path, which ends as "page not found".
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
  }
  if (path == "/version") {
    out->body = state_.versionJson + "\n";
  } else if (path == "/services") {
    listAnswer(&Answers::servicesAnswer, query, out);
  } else if (path == "/tasks") {
    listAnswer(&Answers::tasksAnswer, query, out);
  } else if (path == "/nodes") {
    listAnswer(&Answers::nodesAnswer, query, out);
  } else if (path == "/networks") {
    listAnswer(&Answers::networksAnswer, query, out);
  } else if (path == "/info") {
    out->body = state_.infoJson + "\n";
  } else if (path == "/_ping") {
    out->body = "OK";
    out->contentType = "text/plain; charset=utf-8";
  } else {
    out->Fail(404, MessageBody("page not found"));
  }
}

}  // namespace fake_engine
