#!/usr/bin/env bash
# The benchmark command: builds the release configuration (optimised, with
# debug information for the profilers) in build-bench/, generates swarms of
# 100, 1,000 and 10,000 services, and prints one table of the plugin beside a
# bare client, curl | jq, Python's json and simdjson, each figure a median of
# repeated runs. It writes the table, nproc and this command into
# bench/RESULTS.md and draws bench/scaling.svg.
#
#   bash scripts/bench.sh [--reps R] [--real-engine] [--only PART]
#
# R repetitions per figure (default 5). --only PART (small, scale, large,
# stats, networks, held, long, start) takes only that part's rows and prints
# them; bench/RESULTS.md and bench/scaling.svg are then left as they are. With
# --real-engine as well, PART (real, refresh, networks) names the real-Engine
# part too, whose rows follow. Runs as root or in a user namespace:
# the fake engine takes /var/run/docker.sock inside a private mount namespace,
# never the host's. --real-engine adds the rows taken against a private
# single-node swarm of the machine's dockerd (bench/real_engine.sh; root only):
# the one-at-a-time export, then, with 1,000 services and their 5,000 rejected
# tasks added, a refresh of every per-service figure, the nodes' resources and
# the network usage.
set -euo pipefail
# The Debian tools, not shims that a user environment may put first.
export PATH=/usr/bin:/bin:/usr/sbin:/sbin:$PATH
cd "$(dirname "$0")/.."
root=$PWD
reps=5
real_engine=0
only=()
while (($#)); do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --real-engine) real_engine=1; shift ;;
    --only) only=(--only "$2"); shift 2 ;;
    *) echo "bench: unknown option $1" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh
for tool in jq curl python3 gnuplot; do
  if ! command -v "$tool" >/dev/null; then
    pkg=$tool
    [[ $tool == gnuplot ]] && pkg=gnuplot-nox
    if [[ $(id -u) -ne 0 ]]; then
      echo "bench: $tool is missing; install the Debian package $pkg" >&2
      exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$pkg"
  fi
done

dir=${BENCH_BUILD_DIR:-build-bench}
cmake -G Ninja -S . -B "$dir" -DCMAKE_CXX_COMPILER="${CXX:-g++}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$dir" docker-swarm-plugin agent-driver swarm_bench >/dev/null

swarms=()
mkdir -p "$dir/bench-swarms"
for n in 100 1000 10000; do
  file="$dir/bench-swarms/swarm-$n.json"
  [[ -s "$file" && "$file" -nt bench/gen_swarm.py ]] || python3 bench/gen_swarm.py "$n" "$file"
  swarms+=(--swarm "$root/$file")
done

table="$dir/bench-table.md"
data="$dir/bench-scaling.dat"
start=$(date -u +%s)
bash tests/collector/in-private-run.sh -- "$root/$dir/bench/swarm_bench" \
  --plugin "$root/$dir/src/main/docker-swarm-plugin" --driver "$root/$dir/tools/agent-driver" \
  --sample "$root/tools/fake_engine/samples/sample-swarm.json" "${swarms[@]}" \
  --reps "$reps" --data "$root/$data" "${only[@]}" >"$table"
# A part of the fake engine alone has no real-Engine rows.
if ((${#only[@]})) && [[ ! ${only[1]} =~ ^(real|refresh|networks)$ ]]; then
  real_engine=0
fi
if ((${#only[@]})) && ! ((real_engine)); then
  cat "$table"
  exit 0
fi
if ((real_engine)); then
  rc=0
  bash bench/real_engine.sh "${only[@]}" "$dir" "$reps" "$root/$dir/bench-refresh.md" >"$dir/bench-real.md" || rc=$?
  if ((rc == 77)); then
    echo "bench: no real-Engine rows: $(grep '^SKIP' "$dir/bench-real.md" || true)" >&2
  elif ((rc != 0)); then
    echo "bench: the real-Engine part failed (status $rc)" >&2
    exit "$rc"
  else
    # Its rows only, below the fake engine's rows of the same exports: the
    # one-at-a-time export, the refresh of every per-service figure, and the
    # network usage.
    parts="$(grep '^| ' "$dir/bench-refresh.md" 2>/dev/null | grep -v -e '^| figure' -e '^|---' || true)"
    rows="$(grep '^| same' "$dir/bench-real.md" || true)" \
      refresh="$(grep -v 'networks.usage' <<<"$parts" || true)" \
      networks="$(grep 'networks.usage' <<<"$parts" || true)" awk \
      'function put(name) { if (ENVIRON[name] != "") print ENVIRON[name]; put_[name] = 1 }
       { print }
       /^\| same, 8 in flight, the plugin.s figures less that/ { put("rows") }
       /^\| same: peak memory of a refresh/ { put("refresh") }
       /^\| same: per export in a session, wall \/ plugin CPU/ { put("networks") }
       END { if (!put_["rows"]) put("rows"); if (!put_["refresh"]) put("refresh");
             if (!put_["networks"]) put("networks") }' \
      "$table" >"$table.new"
    mv "$table.new" "$table"
  fi
  if ((${#only[@]})); then
    cat "$table"
    exit 0
  fi
fi
took=$(($(date -u +%s) - start))
cat "$table"

gnuplot <<EOF
set terminal svg size 800,600 font "sans,12" background "white"
set output "$root/bench/scaling.svg"
set title "swarm.services.discovery: time per export (median of $reps)"
set xlabel "services in the swarm"
set ylabel "milliseconds"
set logscale xy
set key below vertical maxrows 3 width -4
set grid
set xrange [70:14000]
set xtics ("100" 100, "1,000" 1000, "10,000" 10000)
plot "$root/$data" using 1:2 with linespoints lw 2 title "plugin, in a session", \
     "" using 1:3 with linespoints lw 2 title "bare GET, kept connection", \
     "" using 1:4 with linespoints lw 2 dt 2 title "bare GET + simdjson on-demand", \
     "" using 1:5 with linespoints lw 2 title "plugin, whole process (one-liner)", \
     "" using 1:6 with linespoints lw 2 title "curl | jq", \
     "" using 1:7 with linespoints lw 2 title "curl | Python json"
EOF

{
  echo "# Benchmark results"
  echo
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') with \`bash scripts/bench.sh --reps $reps$( ((real_engine)) && echo ' --real-engine')\`"
  echo "(${took} s): $(nproc) processors (\`nproc\`), $(uname -r),"
  echo "$(g++ --version | head -1), RelWithDebInfo (-O2 -g). Every figure is the median of $reps"
  echo "repetitions; the machine is shared, so read the ratios rather than the absolute times."
  echo "What each row measures, and how: bench/README.md."
  echo
  cat "$table"
  echo
  echo "![time per export against the number of services](scaling.svg)"
} >bench/RESULTS.md
echo "bench: wrote bench/RESULTS.md and bench/scaling.svg (${took} s)"
