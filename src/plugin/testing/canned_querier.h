// A Querier for handler tests: answers from a table of (path, filters) rows
// and records every query it was asked, with the deadline it was handed, so
// a test can show which Engine requests a handler made (or that it made
// none) and by when they had to end. A query with no row is
// answered with an error naming it, which no handler turns into success.
#ifndef SRC_PLUGIN_TESTING_CANNED_QUERIER_H_
#define SRC_PLUGIN_TESTING_CANNED_QUERIER_H_

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sdk/errs/errs.h"
#include "src/client/client.h"
#include "tests/support/support.h"

namespace swarm::plugin::canned {

struct Query {
  std::string path;
  std::optional<client::Filters> filters;
  bool operator==(const Query&) const = default;
  // For the failure messages of EXPECT_EQ.
  friend void PrintTo(const Query& q, std::ostream* os) {
    *os << q.path;
    if (!q.filters) return;
    for (const auto& [name, values] : *q.filters) {
      *os << " " << name << "=";
      for (const std::string& v : values) *os << v << ";";
    }
  }
};

struct CannedAnswer {
  Query query;
  std::string body;
  // Message of the error Query returns instead of the body; none: success.
  std::optional<std::string> errMessage;
};

class CannedQuerier : public client::Querier {
 public:
  explicit CannedQuerier(std::vector<CannedAnswer> answers) : answers_(std::move(answers)) {}

  sdk::errs::Result<std::string> Query(std::string_view path,
                                       const std::optional<client::Filters>& filters,
                                       client::Deadline deadline) override {
    canned::Query q{std::string(path), filters};
    std::lock_guard lock(mu_);
    asked_.push_back(q);
    deadlines_.push_back(deadline);
    for (const CannedAnswer& a : answers_) {
      if (a.query == q) {
        if (a.errMessage) return sdk::errs::New(*a.errMessage);
        return a.body;
      }
    }
    return sdk::errs::New("no canned answer for " + q.path);
  }

  std::vector<canned::Query> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // The deadline of each query of asked(), in the same order.
  std::vector<client::Deadline> deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }

 private:
  std::vector<CannedAnswer> answers_;
  mutable std::mutex mu_;
  std::vector<canned::Query> asked_;
  std::vector<client::Deadline> deadlines_;
};

inline Query servicesQuery() { return {"services", std::nullopt}; }
// With the Engine's own task counts; the query rides in the path.
inline Query servicesStatusQuery() { return {"services?status=true", std::nullopt}; }
inline Query tasksQuery(const std::string& serviceID) {
  return {"tasks", client::Filters{{"service", {serviceID}}}};
}
inline Query runningTasksQuery(const std::string& serviceID) {
  return {"tasks", client::Filters{{"desired-state", {"running"}}, {"service", {serviceID}}}};
}
inline Query allTasksQuery() { return {"tasks", std::nullopt}; }
inline Query tasksMeantToRunQuery() {
  return {"tasks", client::Filters{{"desired-state", {"running"}}}};
}
inline Query nodesQuery() { return {"nodes", std::nullopt}; }
inline Query infoQuery() { return {"info", std::nullopt}; }

// A recorded answer of src/client/testdata/<dir>, read whole.
inline std::string recorded(const std::string& dir, const std::string& name) {
  const std::string path =
      std::string(ORV_SOURCE_DIR) + "/src/client/testdata/" + dir + "/" + name + ".json";
  auto content = test_support::TryReadFile(path);
  if (!content) ADD_FAILURE() << "cannot read " << path;
  return content.value_or("");
}

// Of the single-node Engine (testdata/real-engine).
inline std::string fixture(const std::string& name) { return recorded("real-engine", name); }
// Of the three-node swarm (testdata/real-swarm).
inline std::string swarmFixture(const std::string& name) { return recorded("real-swarm", name); }

}  // namespace swarm::plugin::canned

#endif  // SRC_PLUGIN_TESTING_CANNED_QUERIER_H_
