/*
 * Builds the command line for one end-to-end run and carries it out. Words nests the wrappers from
 * the outside in, and Run starts the first word with the rest as its arguments, waits, then copies
 * the status and both outputs. A failed start or a missed deadline is recorded as a test failure
 * and returns the Result with status still -1.
 */
#include "tests/collector/testing/private_run.h"

#include <gtest/gtest.h>

#include <utility>

#include "tests/support/support.h"

namespace private_run {

std::vector<std::string> Words(std::chrono::seconds limit,
                               const std::optional<std::vector<std::string>>& engineArgs,
                               const std::vector<std::string>& command) {
  std::vector<std::string> words = {"setpriv", "--pdeathsig", "KILL", "--", "timeout", "-k", "5",
                                    std::to_string(limit.count()), kRunner};
  if (engineArgs) {
    // Each argument gets its own flag: {"a", "b"} becomes --engine-arg a --engine-arg b. An empty
    // list still starts an engine.
    words.insert(words.end(), {"--engine", kEngine});
    for (const std::string& a : *engineArgs) words.insert(words.end(), {"--engine-arg", a});
  }
  words.push_back("--");
  words.insert(words.end(), command.begin(), command.end());
  return words;
}

Result Run(std::chrono::seconds limit, const std::optional<std::vector<std::string>>& engineArgs,
           const std::vector<std::string>& command, std::optional<std::string> input) {
  const std::vector<std::string> words = Words(limit, engineArgs, command);
  Result r;
  test_support::Process p(words.front(), {words.begin() + 1, words.end()},
                          {.input = std::move(input)});
  if (!p.started()) {
    ADD_FAILURE() << "cannot start " << words.front() << ": " << p.startError();
    return r;
  }
  // Past timeout's own limit and its grace period.
  const auto exit = p.Wait(limit + std::chrono::seconds(10));
  // With a limit of 60 s, timeout sends its KILL by 65 s and this wait ends at 70 s.
  if (!exit) {
    ADD_FAILURE() << "timeout did not end";
    return r;
  }
  r.status = exit->status();
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace private_run
