#!/usr/bin/env bash
# A deleted test folder or test file must fail the configure, naming what is
# missing, instead of dropping out of the suite unseen. Each case configures a
# copy of the source tree with one path removed.
#   missing.sh CMAKE NINJA CXX SOURCE_DIR
set -euo pipefail
cmake=$1 ninja=$2 cxx=$3 source=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

removed=(
  tests/agent
  tests/collector
  tools/agent_driver
  sdk/plugin/comms/protocol_test.cc
  tools/agent_driver/driver_test.cc
)

failed=0
for path in "${removed[@]}"; do
  tree="$work/src"
  rm -rf "$tree" "$work/build"
  mkdir -p "$tree"
  (cd "$source" && tar cf - CMakeLists.txt LICENSE cmake bench fuzz sdk src tests tools) | (cd "$tree" && tar xf -)
  rm -rf "${tree:?}/$path"
  if "$cmake" -G Ninja -S "$tree" -B "$work/build" -DCMAKE_MAKE_PROGRAM="$ninja" \
      -DCMAKE_CXX_COMPILER="$cxx" >"$work/log" 2>&1; then
    echo "FAIL: configured without $path"
    failed=1
  elif ! grep -q "$(basename "$path")" "$work/log"; then
    echo "FAIL: configure without $path failed, but does not name it"
    cat "$work/log"
    failed=1
  else
    echo "ok: without $path the configure fails"
  fi
done
exit $failed
