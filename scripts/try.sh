#!/usr/bin/env bash
# Installs what is missing, builds, and runs the plugin on the bundled sample
# swarm: a fake Docker Engine serves the sample, the agent driver plays the
# agent, and every metric key's value is printed.
#
# Only the three programs the demo runs are built (the plugin, the agent
# driver and the fake Engine), without the tests, the benchmarks or debug
# information, in build-try/ so that the full build in build/ keeps its
# settings; and only the packages that build needs are installed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake ninja-build g++ pkg-config libboost-dev libsimdjson-dev \
  libutf8proc-dev util-linux
dir=${TRY_BUILD_DIR:-build-try}
# -O1: the decoders' templates take twice as long to compile at -O2, and the
# demo's few requests do not need the speed.
cmake -G Ninja -S . -B "$dir" -DCMAKE_CXX_COMPILER="${CXX:-g++}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DORV_TESTS=OFF -DORV_BENCH=OFF >/dev/null
ninja -C "$dir" docker-swarm-plugin agent-driver fake-engine
BUILD_DIR="$dir" exec bash scripts/demo.sh
