#!/usr/bin/env bash
# Demo: the DockerSwarm plugin answering every metric key for the bundled
# sample swarm, driven the way the agent drives it.
#
#   bash scripts/demo.sh        (after scripts/build.sh; BUILD_DIR defaults to build)
#
# The fake Engine serves tools/fake_engine/samples/sample-swarm.json at
# /var/run/docker.sock inside a private mount namespace (a fresh tmpfs on
# /run), so the plugin reads the very socket path it reads in production
# while the host's own /run stays untouched. Needs unshare (util-linux); as a
# normal user it uses a user namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
[[ "$build" = /* ]] || build="$root/$build"
plugin="$build/src/main/docker-swarm-plugin"
driver="$build/tools/agent-driver"
engine="$build/tools/fake-engine"
state="$root/tools/fake_engine/samples/sample-swarm.json"

if [[ "${ORV_DEMO_INSIDE:-}" != 1 ]]; then
  for f in "$plugin" "$driver" "$engine"; do
    if [[ ! -x "$f" ]]; then
      echo "demo: $f is missing; build first (bash scripts/build.sh)" >&2
      exit 1
    fi
  done
  ns=(unshare --mount --propagation private)
  [[ $(id -u) == 0 ]] || ns=(unshare --map-root-user --mount --propagation private)
  exec env ORV_DEMO_INSIDE=1 BUILD_DIR="$build" "${ns[@]}" -- bash "$0" "$@"
fi

# From here on: inside the private mount namespace.
work=$(mktemp -d /tmp/swarm-demo-XXXXXX)
engine_pid=""
cleanup() {
  if [[ -n "$engine_pid" ]]; then
    kill -TERM "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# -n: no mount table entry, which would create /run/mount on the host first.
mount -n -t tmpfs -o mode=0755 tmpfs /run
[[ "$(readlink -f /var/run)" == /run ]] || mount -n -t tmpfs -o mode=0755 tmpfs /var/run

mkfifo "$work/ready"
"$engine" --socket /var/run/docker.sock --state "$state" --log "$work/engine.log" \
  >"$work/ready" 2>"$work/engine.err" &
engine_pid=$!
exec 3<"$work/ready"
if ! read -r -t 10 -u 3 line; then
  echo "demo: the fake engine did not start:" >&2
  cat "$work/engine.err" >&2
  exit 1
fi
cat <&3 >/dev/null &
exec 3<&-

# One export through the agent driver; prints the value, or "error: TEXT".
value() {
  local out
  out=$("$driver" "$plugin" export "$@" 2>/dev/null) || true
  local request="$*"
  if [[ "$out" == "$request = "* ]]; then
    printf '%s' "${out#"$request = "}"
  elif [[ "$out" == *" error: "* ]]; then
    printf 'error: %s' "${out#* error: }"
  else
    printf 'error: no answer'
  fi
}

# The values of one member across a discovery array.
members() {
  grep -o "\"{#$1}\":\"[^\"]*\"" | sed "s/^\"{#$1}\":\"//; s/\"\$//"
}

# The objects of a compact JSON array, one a line (strings and nesting kept
# whole, so a brace inside an error text does not split an object).
objects() {
  awk '{
    n = length($0); depth = 0; instr = 0; esc = 0; cur = ""
    for (i = 1; i <= n; i++) {
      c = substr($0, i, 1)
      if (instr) {
        cur = cur c
        if (esc) esc = 0; else if (c == "\\") esc = 1; else if (c == "\"") instr = 0
        continue
      }
      if (c == "\"") instr = 1
      if (c == "{") depth++
      if (depth > 0) cur = cur c
      if (c == "}" && --depth == 0) { print cur; cur = "" }
    }
  }'
}

# The first member NAME of a compact JSON object: a string's text (escapes
# as they are) or a number or literal.
field() {
  local re="\"$2\":(\"(([^\"\\\\]|\\\\.)*)\"|([^,}]*))"
  [[ "$1" =~ $re ]] || return 0
  if [[ "${BASH_REMATCH[1]}" == \"* ]]; then
    printf '%s' "${BASH_REMATCH[2]}"
  else
    printf '%s' "${BASH_REMATCH[4]}"
  fi
}

# How long ago a Unix time was, roughly; "-" for 0.
age() {
  local t=$1 now d
  [[ "$t" =~ ^[0-9]+$ && "$t" != 0 ]] || { printf -- '-'; return; }
  now=$(date +%s)
  d=$((now - t))
  if ((d < 0)); then
    date -u -d "@$t" '+%Y-%m-%d %H:%M UTC'
  elif ((d < 120)); then
    printf '%ds ago' "$d"
  elif ((d < 7200)); then
    printf '%dm ago' $((d / 60))
  elif ((d < 172800)); then
    printf '%dh ago' $((d / 3600))
  else
    printf '%dd ago' $((d / 86400))
  fi
}

# Bytes in GiB, or MiB below one GiB.
bytes() {
  awk -v b="$1" 'BEGIN {
    if (b >= 1073741824) printf "%.1f GiB", b / 1073741824; else printf "%.0f MiB", b / 1048576
  }'
}

echo "DockerSwarm plugin $("$plugin" -V | sed -n 's/^Version \([^,]*\),.*/\1/p'), driven by the agent driver"
echo "Engine: the fake engine at /var/run/docker.sock (private mount namespace)"
echo "Sample swarm: $state"
echo

services=$(value swarm.services.discovery)
stacks=$(value swarm.stacks.discovery)
echo "swarm.services.discovery"
echo "  $services"
echo
printf '  %-27s %-17s %-14s %s\n' "{#SERVICE.ID}" "{#SERVICE.NAME}" "{#STACK.NAME}" "{#SERVICE.KEY}"
paste <(members SERVICE.ID <<<"$services") <(members SERVICE.NAME <<<"$services") \
  <(members STACK.NAME <<<"$services") <(members SERVICE.KEY <<<"$services") |
  while IFS=$'\t' read -r id name stack key; do
    printf '  %-27s %-17s %-14s %s\n' "$id" "$name" "$stack" "$key"
  done
echo
echo "swarm.stacks.discovery"
echo "  $stacks"
echo

while read -r key; do
  echo "service $key"
  printf '  %-32s %s\n' "swarm.service.replicas_desired" "$(value swarm.service.replicas_desired "$key")"
  printf '  %-32s %s\n' "swarm.service.replicas_running" "$(value swarm.service.replicas_running "$key")"
  printf '  %-32s %s\n' "swarm.service.restarts" "$(value swarm.service.restarts "$key")"
  printf '  %-32s %s\n' "swarm.service.tasks" "$(value swarm.service.tasks "$key")"
  last=$(value swarm.service.last_restart "$key")
  if [[ "$last" =~ ^[0-9]+$ && "$last" != 0 ]]; then
    last="$last ($(date -u -d "@$last" '+%Y-%m-%d %H:%M:%S UTC'))"
  elif [[ "$last" == 0 ]]; then
    last="0 (no running task)"
  fi
  printf '  %-32s %s\n' "swarm.service.last_restart" "$last"
done < <(members SERVICE.KEY <<<"$services")
echo

while read -r stack; do
  printf 'stack %-12s swarm.stack.health = %s\n' "$stack" "$(value swarm.stack.health "$stack")"
done < <(members STACK.NAME <<<"$stacks")
echo

stats=$(value swarm.services.stats)
echo "swarm.services.stats (one request for the list with the Engine's counts, one for every task)"
printf '  %-16s %-15s %-9s %-13s %-13s %-10s %s\n' NAME MODE REPLICAS "ENGINE" PENDING UPDATE \
  "LAST ERROR (AGE)"
while read -r row; do
  [[ -n "$row" ]] || continue
  engine_count="$(field "$row" running_tasks)/$(field "$row" desired_tasks)"
  completed=$(field "$row" completed_tasks)
  [[ "$completed" =~ ^[1-9] ]] && engine_count+=" ($completed done)"
  pending=$(field "$row" pending)
  since=$(field "$row" pending_since)
  [[ "$since" != 0 ]] && pending+=" ($(age "$since"))"
  err=$(field "$row" last_error)
  [[ -n "$err" ]] && err="$err ($(age "$(field "$row" last_error_at)"))"
  desired=$(field "$row" replicas_desired)
  update=$(field "$row" update_state)
  printf '  %-16s %-15s %-9s %-13s %-13s %-10s %s\n' "$(field "$row" name)" "$(field "$row" mode)" \
    "$(field "$row" replicas_running)/${desired/null/-}" "$engine_count" \
    "$pending" "${update:--}" "${err:--}"
done < <(objects <<<"$stats")
echo

echo "swarm.nodes.status"
printf '  %-8s %-8s %-12s %-8s %-13s %-7s %s\n' HOSTNAME ROLE AVAILABILITY STATE MANAGER LEADER \
  MESSAGE
while read -r row; do
  [[ -n "$row" ]] || continue
  manager=$(field "$row" manager_reachability)
  printf '  %-8s %-8s %-12s %-8s %-13s %-7s %s\n' "$(field "$row" hostname)" \
    "$(field "$row" role)" "$(field "$row" availability)" "$(field "$row" state)" "${manager:--}" \
    "$(field "$row" leader)" "$(field "$row" message)"
done < <(objects <<<"$(value swarm.nodes.status)")
echo

echo "swarm.nodes.resources"
printf '  %-8s %-5s %-9s %-6s %-8s %-14s %s\n' HOSTNAME CPUS MEMORY TASKS RUNNING "CPUS RESERVED" \
  "MEMORY RESERVED"
while read -r row; do
  [[ -n "$row" ]] || continue
  printf '  %-8s %-5s %-9s %-6s %-8s %-14s %s\n' "$(field "$row" hostname)" "$(field "$row" cpus)" \
    "$(bytes "$(field "$row" memory_bytes)")" "$(field "$row" tasks)" \
    "$(field "$row" tasks_running)" "$(field "$row" cpus_reserved)" \
    "$(bytes "$(field "$row" memory_reserved)")"
done < <(objects <<<"$(value swarm.nodes.resources)")
echo

echo "swarm.networks.usage (free below a margin, or tasks waiting with none free: a task stuck in new)"
printf '  %-15s %-8s %-15s %-9s %-5s %-23s %-5s %s\n' NAME DRIVER SUBNETS CAPACITY USED \
  "(TASKS + VIPS + NODES)" FREE WAITING
while read -r row; do
  [[ -n "$row" ]] || continue
  name=$(field "$row" name)
  [[ "$(field "$row" ingress)" == true ]] && name+=" (mesh)"
  subnets=$(grep -o '"subnets":\[[^]]*\]' <<<"$row" | sed 's/^"subnets":\[//; s/\]$//; s/"//g')
  printf '  %-15s %-8s %-15s %-9s %-5s %-23s %-5s %s\n' "$name" "$(field "$row" driver)" \
    "${subnets:--}" "$(field "$row" capacity)" "$(field "$row" used)" \
    "($(field "$row" used_tasks) + $(field "$row" used_services) + $(field "$row" used_nodes))" \
    "$(field "$row" free)" "$(field "$row" tasks_waiting)"
done < <(objects <<<"$(value swarm.networks.usage)")
echo

echo "swarm.managers.health"
echo "  $(value swarm.managers.health)"
echo "swarm.node.local"
echo "  $(value swarm.node.local)"
echo
echo "Error as the agent sees it:"
printf '  swarm.stack.health nosuch = %s\n' "$(value swarm.stack.health nosuch)"
echo
echo "The fake Engine answered $(wc -l <"$work/engine.log") requests."
