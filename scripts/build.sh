#!/usr/bin/env bash
# Configures and builds the project with Ninja.
#   scripts/build.sh            plain build (g++) in build/
#   scripts/build.sh asan       AddressSanitizer + UBSan build (clang++) in build-asan/
#   scripts/build.sh tsan       ThreadSanitizer build (clang++) in build-tsan/
#   scripts/build.sh fuzz       the libFuzzer harnesses only (clang++, ASan + UBSan) in build-fuzz/
#   scripts/build.sh release    optimised build (-O3, g++) in build-release/: g++ 12
#                               warns at -O3 on code that is clean at -O2
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-plain}
case "$kind" in
  plain)
    dir=${BUILD_DIR:-build}
    cmake -G Ninja -S . -B "$dir" -DCMAKE_CXX_COMPILER="${CXX:-g++}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    ;;
  asan)
    dir=${ASAN_BUILD_DIR:-build-asan}
    cmake -G Ninja -S . -B "$dir" -DCMAKE_CXX_COMPILER="${ASAN_CXX:-clang++}" -DCMAKE_BUILD_TYPE=Debug \
      -DORV_SANITIZE=ON -DORV_BENCH=OFF >/dev/null
    ;;
  tsan)
    dir=${TSAN_BUILD_DIR:-build-tsan}
    cmake -G Ninja -S . -B "$dir" -DCMAKE_CXX_COMPILER="${TSAN_CXX:-clang++}" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TSAN=ON -DORV_BENCH=OFF >/dev/null
    ;;
  fuzz)
    dir=${FUZZ_BUILD_DIR:-build-fuzz}
    cmake -G Ninja -S . -B "$dir" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_FUZZ=ON -DORV_BENCH=OFF >/dev/null
    # Only the harnesses: the rest of the tree is built and tested elsewhere.
    exec ninja -C "$dir" fuzz_targets
    ;;
  release)
    dir=${RELEASE_BUILD_DIR:-build-release}
    cmake -G Ninja -S . -B "$dir" -DCMAKE_CXX_COMPILER="${CXX:-g++}" -DCMAKE_BUILD_TYPE=Release >/dev/null
    ;;
  *)
    echo "usage: $0 [plain|asan|tsan|fuzz|release]" >&2
    exit 2
    ;;
esac
ninja -C "$dir"
