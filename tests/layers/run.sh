#!/usr/bin/env bash
# Builds tests/layers/fixture with the project's cmake/orv.cmake and checks,
# case by case, that an include of a linked package's header compiles and an
# include of any other package's header fails with "not found".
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
for c in "${cases[@]}"; do
  read -r name header links want <<<"$c"
  if "$ninja" -C "$work/build" "$name" >"$work/$name.log" 2>&1; then got=builds; else got=fails; fi
  if [[ $got != "$want" ]]; then
    echo "FAIL: $name (includes $header, links ${links}): $got, want $want"
    cat "$work/$name.log"
    failed=1
  elif [[ $got == fails ]] &&
      ! grep -Eq "$header.*(No such file or directory|file not found)" "$work/$name.log"; then
    # It must fail for the missing header, not for anything else.
    echo "FAIL: $name failed, but not because $header was not found"
    cat "$work/$name.log"
    failed=1
  else
    echo "ok: $name $got"
  fi
done
exit $failed
