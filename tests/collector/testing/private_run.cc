#include "tests/collector/testing/private_run.h"

#include <gtest/gtest.h>

#include <utility>

#include "tests/support/support.h"

namespace private_run {

Result Run(std::chrono::seconds limit, const std::optional<std::vector<std::string>>& engineArgs,
           const std::vector<std::string>& command, std::optional<std::string> input) {
  std::vector<std::string> args = {"-k", "5", std::to_string(limit.count()), kRunner};
  if (engineArgs) {
    args.insert(args.end(), {"--engine", kEngine});
    for (const std::string& a : *engineArgs) args.insert(args.end(), {"--engine-arg", a});
  }
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  Result r;
  test_support::Process p("timeout", args, {.input = std::move(input)});
  if (!p.started()) {
    ADD_FAILURE() << "cannot start timeout: " << p.startError();
    return r;
  }
  // Past timeout's own limit and its grace period.
  const auto exit = p.Wait(limit + std::chrono::seconds(10));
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
