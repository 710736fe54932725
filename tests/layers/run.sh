#!/usr/bin/env bash
# Builds tests/layers/fixture with the project's cmake/orv.cmake and checks,
# case by case, that an include of a linked package's header compiles and an
# include of any other package's header fails with "not found"; and that a
# package header including a header of a PRIVATE_DEPS package fails its
# header check.
#   run.sh CMAKE NINJA CXX ORV_CMAKE
set -euo pipefail
cmake=$1 ninja=$2 cxx=$3 orv_cmake=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name           header         links       want
cases=(
  "direct        lo/lo.h        lo          builds"
  "through_deps  lo/lo.h        mid         builds"
  "own_private   priv/priv.h    priv        builds"
  "header_only   only/only.h    only        builds"
  "unlinked      lo/lo.h        only        fails"
  "not_upward    mid/mid.h      lo          fails"
  "private_dep   lo/lo.h        priv        fails"
  "unlinked_hdr  only/only.h    lo          fails"
  "nothing       lo/lo.h        -           fails"
)

# target                               header     want
header_checks=(
  "mid_verify_interface_header_sets      lo/lo.h    builds"
  "leaky_verify_interface_header_sets    lo/lo.h    fails"
)

for c in "${cases[@]}"; do
  read -r name header links _ <<<"$c"
  [[ $links == - ]] && links=""
  echo "layer_case($name \"$header\" $links)" >>"$work/cases.cmake"
done

if ! "$cmake" -G Ninja -S "$here/fixture" -B "$work/build" -DCMAKE_MAKE_PROGRAM="$ninja" \
    -DCMAKE_CXX_COMPILER="$cxx" -DORV_CMAKE="$orv_cmake" -DCASES="$work/cases.cmake" \
    >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  echo "FAIL: the fixture does not configure"
  exit 1
fi

failed=0
# check TARGET HEADER WANT: builds TARGET; a failure must be HEADER not found.
check() {
  local target=$1 header=$2 want=$3 got
  if "$ninja" -C "$work/build" "$target" >"$work/$target.log" 2>&1; then got=builds; else got=fails; fi
  if [[ $got != "$want" ]]; then
    echo "FAIL: $target (includes $header): $got, want $want"
    cat "$work/$target.log"
    failed=1
  elif [[ $got == fails ]] &&
      ! grep -Eq "$header.*(No such file or directory|file not found)" "$work/$target.log"; then
    echo "FAIL: $target failed, but not because $header was not found"
    cat "$work/$target.log"
    failed=1
  else
    echo "ok: $target $got"
  fi
}
for c in "${cases[@]}"; do
  read -r name header _ want <<<"$c"
  check "$name" "$header" "$want"
done
for c in "${header_checks[@]}"; do
  read -r target header want <<<"$c"
  check "$target" "$header" "$want"
done
exit $failed
