// The shipped executable, the agent driver and the fake engine, and the one
// way the collector's end-to-end tests run a command next to them: inside a
// private mount namespace (in-private-run.sh), under timeout(1) as the last
// guard against a hang.
#ifndef TESTS_COLLECTOR_TESTING_PRIVATE_RUN_H_
#define TESTS_COLLECTOR_TESTING_PRIVATE_RUN_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace private_run {

inline const std::string kPlugin = PLUGIN_BIN;
inline const std::string kDriver = AGENT_DRIVER;
inline const std::string kEngine = FAKE_ENGINE;
inline const std::string kRunner =
    std::string(ORV_SOURCE_DIR) + "/tests/collector/in-private-run.sh";
inline const std::string kSample =
    std::string(ORV_SOURCE_DIR) + "/tools/fake_engine/samples/sample-swarm.json";

struct Result {
  int status = -1;  // exit status; 128+N for signal N; -1 when it did not start or end
  std::string out;
  std::string err;
};

// The words Run starts: setpriv --pdeathsig KILL -- timeout -k 5 LIMIT
// in-private-run.sh [--engine FAKE_ENGINE [--engine-arg A]...] -- COMMAND...;
// engineArgs none: no Engine socket at all. The parent-death KILL ends
// timeout(1), and so the runner, when the test itself is killed (by ctest at
// its limit): orphaned, timeout would keep them alive until its own limit.
std::vector<std::string> Words(std::chrono::seconds limit,
                               const std::optional<std::vector<std::string>>& engineArgs,
                               const std::vector<std::string>& command);

// Words, run to its end.
// Input, if any, is COMMAND's standard input. A run that cannot start or does
// not end a while past the limit is a test failure.
Result Run(std::chrono::seconds limit, const std::optional<std::vector<std::string>>& engineArgs,
           const std::vector<std::string>& command,
           std::optional<std::string> input = std::nullopt);

}  // namespace private_run

#endif  // TESTS_COLLECTOR_TESTING_PRIVATE_RUN_H_
