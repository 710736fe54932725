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
echo "Error as the agent sees it:"
printf '  swarm.stack.health nosuch = %s\n' "$(value swarm.stack.health nosuch)"
echo
echo "The fake Engine answered $(wc -l <"$work/engine.log") requests."
