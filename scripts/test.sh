#!/usr/bin/env bash
# The whole test suite, in this order (each stage's heading is printed as
# "== ..."; the first failure stops the run):
#   1. scripts/deps.sh: installs what is missing;
#   2. the plain g++ build;
#   3. the naming check: scripts/tidy.sh (clang-tidy 14 with .clang-tidy over
#      the plain build's compile commands, and the file names);
#   4. the plain build's tests, all but the real-Engine suites;
#   5. the release build (g++ -O3), built only: it must stay warning-free;
#   6. tests/package/run.sh: builds the Debian package twice, runs lintian on
#      it and tests it installed (as root, with dpkg);
#   7. the suites against real Docker Engines, in the plain build, one after
#      the other and alone: label "engine" (the single-node suite), then
#      label "swarm" (the multi-node swarm suite). Where they cannot run
#      soundly (not root, an Engine older than 20.10, docker.io not
#      installable without removing anything) they print one SKIP line, ctest
#      counts them as skipped, and the rest still runs;
#   8. the AddressSanitizer + UndefinedBehaviorSanitizer build (clang++) and
#      its tests;
#   9. the ThreadSanitizer build (clang++) and its tests;
#   10. each fuzz harness for a short while on its corpus, all at once.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)

echo "== plain build (g++)"
bash scripts/build.sh plain
echo "== naming check (clang-tidy)"
TIDY_JOBS=$jobs bash scripts/tidy.sh "${BUILD_DIR:-build}"
echo "== plain tests"
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$jobs" -LE engine
# An operator's `-DCMAKE_BUILD_TYPE=Release` build (-O3) must stay warning-free
# too: g++ 12 raises false alarms there that -O2 never shows.
echo "== release build (g++ -O3, build only)"
bash scripts/build.sh release
echo "== Debian package (build twice, lintian, install, run, remove)"
bash tests/package/run.sh "${BUILD_DIR:-build}"
# The real Engines run alone, so that their start-up load does not skew the
# timing-sensitive cases above.
echo "== real Docker Engine suite"
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -L engine -LE swarm --verbose
echo "== real multi-node swarm suite"
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -L swarm --verbose

echo "== sanitizer build (clang++, ASan + UBSan)"
bash scripts/build.sh asan
echo "== sanitizer tests"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "${ASAN_BUILD_DIR:-build-asan}" --output-on-failure -j "$jobs" -LE engine

echo "== ThreadSanitizer build (clang++)"
bash scripts/build.sh tsan
echo "== ThreadSanitizer tests"
# Every report fails: the process stops at the first one with status 66.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "${TSAN_BUILD_DIR:-build-tsan}" --output-on-failure -j "$jobs" -LE engine

echo "== fuzzing (each harness ${FUZZ_SECONDS:-20} s, all at once)"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
