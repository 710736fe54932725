#!/usr/bin/env bash
# Runs the libFuzzer harnesses (fuzz/) for a while, all at once.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# SECONDS (default 20) is each harness's running time; TARGET names harnesses
# (frame, protocol, records, http_answer, rfc3339, flag, format, escaper,
# handlers; default: all).
# Each starts from its seed corpus (fuzz/corpus/TARGET, never written) and
# keeps what it finds in build-fuzz/corpus/TARGET for later runs; a crashing
# input is saved in build-fuzz/crashes/TARGET/ and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(frame protocol records http_answer rfc3339 flag format escaper handlers)
fi

dir=${FUZZ_BUILD_DIR:-build-fuzz}
bash scripts/build.sh fuzz

pids=()
for t in "${targets[@]}"; do
  bin="$dir/fuzz/${t}_fuzz"
  if [[ ! -x "$bin" ]]; then
    echo "fuzz: no harness named $t" >&2
    exit 2
  fi
  mkdir -p "$dir/corpus/$t" "$dir/crashes/$t"
  options=()
  # The frame reader may reserve the body a header announces, up to 2 GiB,
  # and commits it only as bytes arrive: the limit that counts is on resident
  # memory (-rss_limit_mb, 2 GiB by default), not on the size asked for.
  [[ "$t" == frame ]] && options+=(-malloc_limit_mb=4096)
  # -timeout: one input taking this long is a fault of its own (a hang).
  "$bin" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "${options[@]}" \
    -artifact_prefix="$dir/crashes/$t/" "$dir/corpus/$t" "fuzz/corpus/$t" \
    >"$dir/crashes/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/crashes/$t.log")
  if ((status == 0)); then
    printf 'fuzz: %-9s %12s runs, no crash\n' "$t" "${runs:-?}"
  else
    failed=1
    printf 'fuzz: %-9s FAILED (status %d); log %s, input:\n' "$t" "$status" "$dir/crashes/$t.log"
    ls -1 "$dir/crashes/$t/" | sed "s|^|  $dir/crashes/$t/|"
    grep -m1 -E '^(==[0-9]+==ERROR|fuzz check failed|SUMMARY)' "$dir/crashes/$t.log" | sed 's/^/  /' || true
  fi
done
exit "$failed"
