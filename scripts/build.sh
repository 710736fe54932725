#!/usr/bin/env bash
# Configures and builds the project with Ninja.
#   scripts/build.sh            plain build (g++) in build/
#   scripts/build.sh asan       AddressSanitizer + UBSan build (clang++) in build-asan/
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
  *)
    echo "usage: $0 [plain|asan]" >&2
    exit 2
    ;;
esac
ninja -C "$dir"
