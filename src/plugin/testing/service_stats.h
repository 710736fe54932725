// Reading a swarm.services.stats value back into rows, and comparing each
// row's figures with what the single keys give for that service: the check
// that both paths compute the same figures from the same Engine state.
#ifndef SRC_PLUGIN_TESTING_SERVICE_STATS_H_
#define SRC_PLUGIN_TESTING_SERVICE_STATS_H_

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/errs/errs.h"
#include "sdk/json/decode.h"
#include "sdk/plugin/types.h"

namespace swarm::plugin::canned {

struct StatsRow {
  std::string id;
  std::string name;
  std::string stack;
  std::string key;
  std::string mode;
  std::optional<uint64_t> replicas_desired;
  int64_t replicas_running = -1;
  int64_t restarts = -1;
  int64_t tasks = -1;
  int64_t last_restart = -1;
  std::string update_state;
  std::string last_error;
  int64_t last_error_at = -1;
  std::string image;
  std::optional<uint64_t> desired_tasks;
  std::optional<uint64_t> running_tasks;
  std::optional<uint64_t> completed_tasks;
  std::optional<std::string> task_states;  // the object's compact text
  int64_t pending_since = -1;
  int64_t update_started = -1;
  int64_t update_completed = -1;
  std::string update_message;
  std::optional<uint64_t> completions_wanted;
};

}  // namespace swarm::plugin::canned

namespace sdk::json {
template <>
struct Schema<swarm::plugin::canned::StatsRow> {
  using R = swarm::plugin::canned::StatsRow;
  static constexpr std::string_view kName = "StatsRow";
  static constexpr std::array kFields = {
      Member<R, &R::id>("id"),
      Member<R, &R::name>("name"),
      Member<R, &R::stack>("stack"),
      Member<R, &R::key>("key"),
      Member<R, &R::mode>("mode"),
      Member<R, &R::replicas_desired>("replicas_desired"),
      Member<R, &R::replicas_running>("replicas_running"),
      Member<R, &R::restarts>("restarts"),
      Member<R, &R::tasks>("tasks"),
      Member<R, &R::last_restart>("last_restart"),
      Member<R, &R::update_state>("update_state"),
      Member<R, &R::last_error>("last_error"),
      Member<R, &R::last_error_at>("last_error_at"),
      Member<R, &R::image>("image"),
      Member<R, &R::desired_tasks>("desired_tasks"),
      Member<R, &R::running_tasks>("running_tasks"),
      Member<R, &R::completed_tasks>("completed_tasks"),
      RawMember<R, &R::task_states>("task_states"),
      Member<R, &R::pending_since>("pending_since"),
      Member<R, &R::update_started>("update_started"),
      Member<R, &R::update_completed>("update_completed"),
      Member<R, &R::update_message>("update_message"),
      Member<R, &R::completions_wanted>("completions_wanted"),
  };
};
}  // namespace sdk::json

namespace swarm::plugin::canned {

// The task_states object with these counts and 0 for every other state, in
// the order of a task's life.
inline std::string taskStates(const std::map<std::string, int64_t>& counts) {
  static const char* const kStates[] = {
      "new",   "allocated", "pending", "assigned", "accepted", "preparing", "ready",   "starting",
      "running", "complete", "shutdown", "failed", "rejected", "remove",    "orphaned"};
  std::string s = "{";
  for (const char* state : kStates) {
    if (s.size() > 1) s += ',';
    auto it = counts.find(state);
    s += std::string("\"") + state + "\":" + std::to_string(it == counts.end() ? 0 : it->second);
  }
  return s + "}";
}

// The rows of a stats value; a failure of the test when it does not decode.
inline std::vector<StatsRow> statsRows(std::string_view value) {
  // Strict: the value must be JSON throughout, not only where it is read.
  sdk::errs::Result<std::vector<StatsRow>> rows =
      sdk::json::DecodeArray<StatsRow>(value, {.strict = true});
  if (!rows.ok()) {
    ADD_FAILURE() << "stats do not decode: " << rows.error()->Error();
    return {};
  }
  return std::move(rows).value();
}

// What one single key gives for one service identifier: a value or an error.
using SingleKey = std::function<sdk::errs::Result<sdk::plugin::Value>(const std::string& key,
                                                                      const std::string& id)>;

// Every figure of the row equals its single key asked with the row's ID; a
// null desired count is a single key that fails with the undetermined count.
inline void expectSingleKeysAgree(const StatsRow& row, const SingleKey& single) {
  SCOPED_TRACE("service " + row.id + " (" + row.name + ")");
  const std::pair<const char*, int64_t> figures[] = {
      {"swarm.service.replicas_running", row.replicas_running},
      {"swarm.service.restarts", row.restarts},
      {"swarm.service.tasks", row.tasks},
      {"swarm.service.last_restart", row.last_restart},
  };
  auto integer = [&](const char* key) -> std::optional<int64_t> {
    sdk::errs::Result<sdk::plugin::Value> v = single(key, row.id);
    if (!v.ok()) return std::nullopt;
    if (const int64_t* n = std::get_if<int64_t>(&*v)) return *n;
    ADD_FAILURE() << key << " gave no integer";
    return std::nullopt;
  };
  for (const auto& [key, figure] : figures) EXPECT_EQ(integer(key), figure) << key;
  if (row.replicas_desired) {
    // Unsigned, as the Engine keeps it.
    sdk::errs::Result<sdk::plugin::Value> v = single("swarm.service.replicas_desired", row.id);
    ASSERT_TRUE(v.ok()) << v.error()->Error();
    const uint64_t* n = std::get_if<uint64_t>(&*v);
    ASSERT_NE(n, nullptr) << "swarm.service.replicas_desired gave no unsigned integer";
    EXPECT_EQ(*n, *row.replicas_desired);
  } else {
    sdk::errs::Result<sdk::plugin::Value> v = single("swarm.service.replicas_desired", row.id);
    ASSERT_FALSE(v.ok()) << "replicas_desired is null, the single key answers";
    EXPECT_EQ(v.error()->Error(),
              "Could not determine desired replicas for service " + row.id + ".");
  }
}

}  // namespace swarm::plugin::canned

#endif  // SRC_PLUGIN_TESTING_SERVICE_STATS_H_
