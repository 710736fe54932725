#!/usr/bin/env bash
# Soak: a long session of mixed exports on the shipped plugin, with Engine
# faults picked at random, to show that memory and descriptors stay flat.
#   scripts/soak.sh [EXPORTS] [CONCURRENCY]
# EXPORTS (default 100000) are sent in groups of CONCURRENCY (default 100):
# each group is written at once and awaited before the next. Every 10,000
# exports (and once before the first) it prints the plugin's resident memory,
# open descriptors and threads. The first 20,000 exports are the warm-up (the
# Engine client's pool of idle connections fills, the allocator settles). It
# fails when an export goes unanswered, when the descriptors at the end exceed
# the most seen in the warm-up by more than 8 (the Engine client keeps a few
# idle connections, whose number moves with the faults that close them; a
# leak grows without bound), or when the memory at the end exceeds that after
# the warm-up by more than a fifth. Not part of the test command: it takes
# about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

total=${1:-100000}
group=${2:-100}
every=${SOAK_EVERY:-10000}
dir=${BUILD_DIR:-build}

bash scripts/build.sh plain >/dev/null
plugin=$(readlink -f "$dir/src/main/docker-swarm-plugin")
work=$(mktemp -d /tmp/soak.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Faults by service, so that which export meets which fault is decided by the
# random choice of exports below.
faults=(
  'path=/v1.41/services,delay=2'
  'path=/v1.41/tasks,service=shop_web,delay=20'
  'path=/v1.41/tasks,service=loner,action=close-mid-body'
  'path=/v1.41/tasks,service=db_redis,action=close-mid-body,encoding=chunked'
  'path=/v1.41/tasks,service=ghost,action=close'
  'path=/v1.41/tasks,service=oneshot,body=not json'
  'path=/v1.41/tasks,service=flaky,status=500,body={"message":"boom"}'
)
exports=(
  'swarm.services.discovery'
  'swarm.stacks.discovery'
  'swarm.service.replicas_desired shop_web'
  'swarm.service.replicas_running shop_web'
  'swarm.service.replicas_running loner'
  'swarm.service.restarts db_redis'
  'swarm.service.tasks ghost'
  'swarm.service.last_restart oneshot'
  'swarm.service.tasks flaky'
  'swarm.service.restarts shop_worker'
  'swarm.stack.health shop'
  'swarm.stack.health standalone'
  'swarm.service.tasks nosuch'
)

# The script; "sleep 500" marks a pause in which the plugin is measured.
{
  echo 'register 6.4.0'
  echo 'wait 1'
  echo 'start'
  echo 'sleep 500'
  sent=0
  while ((sent < total)); do
    n=$((total - sent < group ? total - sent : group))
    for ((i = 0; i < n; i++)); do
      echo "export ${exports[RANDOM % ${#exports[@]}]}"
    done
    echo "wait $n"
    sent=$((sent + n))
    if ((sent % every == 0 || sent == total)); then echo 'sleep 500'; fi
  done
  echo 'terminate'
  echo 'expectexit'
} >"$work/script"

engine_args=(--engine "$dir/tools/fake-engine" --engine-arg --state
  --engine-arg tools/fake_engine/samples/sample-swarm.json)
for f in "${faults[@]}"; do engine_args+=(--engine-arg --fault --engine-arg "$f"); done

mkfifo "$work/out"
tests/collector/in-private-run.sh "${engine_args[@]}" -- \
  "$dir/tools/agent-driver" -v -t 60000 --script "$work/script" "$plugin" >"$work/out" &
runner=$!

# The plugin: the descendant of the runner that runs the shipped executable.
plugin_pid() {
  local p c
  for p in $(ps -o pid= --ppid "$runner"); do
    for c in $p $(ps -o pid= --ppid "$p"); do
      if [[ "$(readlink "/proc/$c/exe" 2>/dev/null)" == "$plugin" ]]; then
        echo "$c"
        return
      fi
    done
  done
}

measured=0
warm_fds=0 warm_rss="" last_rss="" last_fds="" status=""
while IFS= read -r line; do
  case "$line" in
    '# > sleep 500')
      pid=$(plugin_pid)
      rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
      threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
      fds=$(find "/proc/$pid/fd" -mindepth 1 | wc -l)
      printf 'soak: %7d exports  RSS %6d kB  descriptors %3d  threads %3d\n' \
        "$measured" "$rss" "$fds" "$threads"
      if ((measured <= 2 * every)); then
        ((fds > warm_fds)) && warm_fds=$fds
        warm_rss=$rss
      fi
      last_rss=$rss last_fds=$fds
      measured=$((measured + every > total ? total : measured + every))
      ;;
    '# exit '*) status=${line#\# exit } ;;
    '# '*) echo "soak: driver: ${line#\# }" ;;
  esac
done < <(grep --line-buffered -E '^# ' "$work/out" | grep --line-buffered -v -E '^# > (export|wait) ')
wait "$runner" || { echo "soak: FAILED: the session did not run to its end"; exit 1; }

failed=0
if [[ "$status" != "code 0" ]]; then
  echo "soak: FAILED: the plugin ended with $status"
  failed=1
fi
if ((last_fds > warm_fds + 8)); then
  echo "soak: FAILED: descriptors grew from at most $warm_fds in the warm-up to $last_fds"
  failed=1
fi
if ((last_rss * 5 > warm_rss * 6)); then
  echo "soak: FAILED: memory grew from $warm_rss kB after the warm-up to $last_rss kB"
  failed=1
fi
((failed == 0)) && echo "soak: $total exports answered; descriptors and memory flat"
exit "$failed"
