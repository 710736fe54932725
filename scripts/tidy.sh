#!/usr/bin/env bash
# Checks the naming rule of the README ("Layout and naming") over the
# project's sources and fails on any finding: the file names, then clang-tidy
# 14 with .clang-tidy on every translation unit of the plain build's
# compile_commands.json (the headers they include are checked with them), in
# parallel. The plain build must be configured first (scripts/build.sh plain).
#   scripts/tidy.sh [BUILD_DIR]    default: $BUILD_DIR or build
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-${BUILD_DIR:-build}}
jobs=${TIDY_JOBS:-$(nproc)}
if [[ ! -f "$dir/compile_commands.json" ]]; then
  echo "tidy: no $dir/compile_commands.json; configure the plain build first" >&2
  exit 2
fi
dirs=(sdk src tools bench tests fuzz)

# Files: snake_case.
bad=$(find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.cc' \) | awk -F/ '$NF !~ /^[a-z0-9_]+\.(h|cc)$/')
if [[ -n "$bad" ]]; then
  echo "tidy: file names not in snake_case:" >&2
  echo "$bad" >&2
  exit 1
fi

# Only the sources of the tree: not what the build generates in its directory.
regex="^$(pwd)/($(IFS='|'; echo "${dirs[*]}"))/"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! run-clang-tidy-14 -p "$dir" -quiet -j "$jobs" "$regex" >"$out" 2>&1; then
  # One line per finding, each once (a header is seen by every unit that
  # includes it), with the staged header paths turned back into the tree's.
  sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -E '^[^ ]+:[0-9]+:[0-9]+: (error|warning):' |
    sed -E "s#^$(pwd)/##; s#^([^:]*/)?include/[A-Za-z0-9_]+/##" | sort -u >&2 || cat "$out" >&2
  echo "tidy: the naming rule is broken (README, Layout and naming; .clang-tidy)" >&2
  exit 1
fi
