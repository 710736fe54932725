#!/usr/bin/env bash
# The real-Engine rows of the benchmark table: starts a private single-node
# swarm the way the single-node Engine suite does (tests/engine/lib.sh), with
# one service of two busybox tasks, and runs swarm_bench --engine-socket
# against it: the plugin's replicas_running exports one at a time beside a
# bare client's same two GETs on a kept connection. Prints those rows. Then it
# adds SERVICES services whose image is nowhere, each left with the history a
# swarm keeps of them (five rejected tasks, and no container), and writes to
# REFRESH_OUT the rows of a refresh of every per-service figure (swarm_bench
# --only refresh): five single keys per service against one
# swarm.services.stats, and one swarm.nodes.resources, with the Engine's
# requests, the answers' sizes and dockerd's CPU. Tears everything down, also
# when interrupted. Before the services without an image it adds two stack
# networks with four services of eight running tasks on them, and after the
# refresh it appends to REFRESH_OUT the rows of one swarm.networks.usage on
# that Engine (swarm_bench --only networks): its requests, the answers'
# sizes, dockerd's CPU and the plugin's time beside bare clients' same GETs.
#
#   bash bench/real_engine.sh [--only real|refresh|networks] BUILD_DIR REPS [REFRESH_OUT [SERVICES]]
#
# --only takes that part's rows alone: real the one-at-a-time export, refresh
# or networks (both after the services are added) the rows of that part.
#
# Needs root (a private dockerd); exits 77 when it cannot run here.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly HERE
root="$(cd "${HERE}/.." && pwd)"
SUITE=bench-real-engine
# shellcheck source=tests/engine/lib.sh
source "${root}/tests/engine/lib.sh"
only=""
if [[ "${1:-}" == --only ]]; then
  only="$2"
  shift 2
  [[ "${only}" =~ ^(real|refresh|networks)$ ]] || die "unknown part ${only}"
fi
runs() { [[ -z "${only}" || "${only}" == "$1" ]]; }
build="$(cd "$1" && pwd)"
reps="$2"
refresh_out="${3:-}"
idle_services="${4:-1000}"
readonly IMAGE=orv/busybox:realbench

[[ ${EUID} -eq 0 ]] || skip "not root: a private dockerd needs root here"

WORK=""
HOLDER=""
DOCKERD_PID=""
CONTAINERD_PID=""
CGROUP_NAME=""
IN_NS=()
DOCKER_IN_NS=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  restore_policy
  private_engine_stop
  if ((rc != 0 && SKIPPED == 0)) && [[ -n "${WORK}" && -s "${WORK}/dockerd.log" ]]; then
    tail -n 15 "${WORK}/dockerd.log" >&2
  fi
  [[ -z "${WORK}" ]] || rm -rf "${WORK}"
  exit "${rc}"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

engine_prereqs
private_engine_start orv-realbench
dk() { "${DOCKER_IN_NS[@]}" "$@"; }

busybox_rootfs_tar "${WORK}/rootfs" "${WORK}/rootfs.tar"
dk import --change 'CMD ["/bin/sh"]' --change 'ENV PATH=/bin' \
  "${WORK}/rootfs.tar" "${IMAGE}" >/dev/null
# The sample swarm's name, so that the requests taken from the fake engine
# apply here with only the service ID changed.
dk service create --detach --no-resolve-image --quiet --name shop_web --replicas 2 \
  "${IMAGE}" sh -c "${IDLE_CMD}" >/dev/null
deadline=$((SECONDS + 60))
until [[ "$(dk service ls --filter name=shop_web --format '{{.Replicas}}')" == 2/2 ]]; do
  ((SECONDS < deadline)) || die "shop_web not 2/2 after 60 s: $(dk service ps shop_web 2>&1 | tr '\n' ';')"
  sleep 0.5
done
log "shop_web running 2/2"

# A private mount namespace of its own, as for the fake engine, where
# swarm_bench binds the Engine's socket over /var/run/docker.sock.
bench_args=(--plugin "${build}/src/main/docker-swarm-plugin" --driver "${build}/tools/agent-driver"
  --sample "${root}/tools/fake_engine/samples/sample-swarm.json"
  --engine-socket "${ENGINE_SOCKET}" --reps "${reps}")
if runs real; then
  bash "${root}/tests/collector/in-private-run.sh" -- "${build}/bench/swarm_bench" \
    "${bench_args[@]}" --only real
fi
[[ -n "${refresh_out}" && "${only}" != real ]] || exit 0

# Two stacks' networks as a stack deploy makes them (an overlay network each,
# with the stack's label), and services on them in the default endpoint mode:
# each with a virtual IP, each running task with an address, each node with a
# task there a load-balancer address.
stack_services=0
for stack in shop:10.20.1.0/24 db:10.20.2.0/24; do
  dk network create --driver overlay --subnet "${stack#*:}" \
    --label "com.docker.stack.namespace=${stack%%:*}" "${stack%%:*}_default" >/dev/null
done
for svc in shop_api:shop:3 shop_front:shop:2 db_cache:db:2 db_main:db:1; do
  IFS=: read -r name stack replicas <<<"${svc}"
  dk service create --detach --no-resolve-image --quiet --name "${name}" --replicas "${replicas}" \
    --network "${stack}_default" --label "com.docker.stack.namespace=${stack}" \
    "${IMAGE}" sh -c "${IDLE_CMD}" >/dev/null
  stack_services=$((stack_services + 1))
done
deadline=$((SECONDS + 120))
until [[ "$(dk service ls --filter label=com.docker.stack.namespace --format '{{.Replicas}}' |
  sort | tr '\n' ' ')" == "1/1 2/2 2/2 3/3 " ]]; do
  ((SECONDS < deadline)) || die "the stack services do not all run after 120 s: $(dk service ls 2>&1 | tr '\n' ';')"
  sleep 0.5
done
log "${stack_services} stack services running on 2 overlay networks"

# Services with a task history, as a real swarm has one: each is rejected
# for its missing image (no registry is reachable, and none would have it)
# and given up after four restarts, which leaves the five tasks the Engine
# keeps per slot, with no container and then no more work for the Engine.
# Several clients at once, as the Engine takes them in parallel.
started=${SECONDS}
seq 1 "${idle_services}" | xargs -P 8 -I{} "${DOCKER_IN_NS[@]}" service create --detach \
  --no-resolve-image --quiet --name "ghost-{}" --restart-condition on-failure \
  --restart-max-attempts 4 --restart-delay 1s orv/absent:none sh -c "${IDLE_CMD}" >/dev/null
want=$((idle_services + 1 + stack_services))
got="$(dk service ls -q | wc -l)"
((got == want)) || die "${got} services after creating ${idle_services}, want ${want}"
log "${idle_services} services created in $((SECONDS - started)) s"
# Settled when every one of them has its five rejected tasks and none is
# meant to run any more. A loaded Engine gets through a few hundred of them a
# minute, so the deadline is generous; each look at the task list costs the
# Engine too, so it looks every 10 s.
rejected_now() {
  curl -sS --max-time 60 --unix-socket "${ENGINE_SOCKET}" http://localhost/v1.41/tasks |
    jq '[.[] | select(.Status.State == "rejected" and .DesiredState != "running")] | length'
}
deadline=$((SECONDS + 3600))
until [[ "$(rejected_now)" == $((idle_services * 5)) ]]; do
  ((SECONDS < deadline)) || die "not $((idle_services * 5)) rejected tasks after 3600 s: $(rejected_now)"
  sleep 10
done
log "$((idle_services * 5)) rejected tasks settled in $((SECONDS - started)) s"
# The Engine keeps working for a while after the last rejection; its CPU per
# second while no client asks anything is taken off every figure, so the
# figures are taken once it has calmed down (or after 10 minutes, when the
# idle rate the table prints says how calm it got).
cpu_ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/${DOCKERD_PID}/stat"; }
calm_since=${SECONDS}
while :; do
  t0="$(cpu_ticks)"
  sleep 5
  idle_ms=$((($(cpu_ticks) - t0) * 1000 / $(getconf CLK_TCK) / 5))
  ((idle_ms > 100 && SECONDS - calm_since < 600)) || break
done
log "dockerd at ${idle_ms} ms of CPU per second while idle, $((SECONDS - calm_since)) s after the tasks settled"
: >"${refresh_out}"
for part in refresh networks; do
  runs "${part}" || continue
  bash "${root}/tests/collector/in-private-run.sh" -- "${build}/bench/swarm_bench" \
    "${bench_args[@]}" --only "${part}" --engine-pid "${DOCKERD_PID}" >>"${refresh_out}"
done
