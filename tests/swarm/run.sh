#!/usr/bin/env bash
# Runs the shipped plugin against a real four-node swarm (three managers, one
# worker) and checks it against the docker client's own view while nodes are
# drained, lost, and while the managers elect a leader or lose their quorum.
#
# usage: run.sh [PLUGIN [AGENT_DRIVER]]
#
# Every node is a private dockerd in namespaces of its own: a network namespace
# joined to a bridge in a further namespace by a veth pair (no route out, so
# nothing leaves the machine), a mount namespace in which the node's own
# directory covers /run (the Engine's socket is /var/run/docker.sock there, and
# the containerd shim sockets of different nodes stay apart) and /etc/docker
# (each node its own engine key), and a UTS namespace for the node's host name.
# Namespace holders and daemons die with this script even when no trap runs.
set -euo pipefail
export LC_ALL=C

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly HERE
SUITE=swarm
# shellcheck source=tests/engine/lib.sh
source "${HERE}/../engine/lib.sh"

BUILD_DIR="${BUILD_DIR:-${HERE}/../../build}"
PLUGIN="${1:-${BUILD_DIR}/src/main/docker-swarm-plugin}"
DRIVER="${2:-${BUILD_DIR}/tools/agent-driver}"

readonly NODES=4 MANAGERS=3
readonly SUBNET=10.213.0
readonly IMAGE=local/busybox:1
# The plugin's own limit on every Engine request.
readonly LIMIT_MS=30000
# Every wait on the Engine's state (nodes ready, tasks settled, a node marked
# down) ends at this deadline, generous for a loaded two-core machine: how long
# the Engine takes is printed as a figure, never judged.
readonly SETTLE_LIMIT=180

WORK=""
RUN_ID=""
BR_HOLDER=""
declare -a HOLDER DOCKERD_PID CONTAINERD_PID
NS_INODES=()
BASE_LINKS=""
STARTED=${SECONDS}
RECORD=""

suite_prereqs "private dockerds need"
unshare --net --mount --uts true 2>/dev/null || skip "cannot create network, mount and UTS namespaces here"

# --- per node ----------------------------------------------------------------

node_dir() { echo "${WORK}/n$1"; }
cgroup_name() { echo "orv-swarm-${RUN_ID}-n$1"; }
# The docker client of node N, from outside its namespaces: the socket is a
# file in the node's own directory. No context or configuration of the
# machine's user leaks in. dk_cmd serves xargs and timeout.
dk_cmd() {
  DK_CMD=(env -u DOCKER_CONTEXT -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH DOCKER_CONFIG="${WORK}/client"
    DOCKER_HOST="unix://$(node_dir "$1")/run/docker.sock" "${DOCKER}")
}
dkn() {
  dk_cmd "$1"
  shift
  "${DK_CMD[@]}" "$@"
}
# Raw Engine answers of node N: PATH [curl option...].
engine() {
  local n="$1" path="$2"
  shift 2
  curl -sS --max-time 35 --unix-socket "$(node_dir "${n}")/run/docker.sock" "$@" \
    "http://localhost/v1.41/${path}"
}
# Runs a command inside node N's namespaces, where the plugin finds the node's
# Engine at /var/run/docker.sock.
in_node() {
  local n="$1"
  shift
  nsenter --target "${HOLDER[n]}" --net --mount --uts -- "$@"
}
# The node the lib's helpers ask: its docker client and its namespaces.
CUR=1
dk() { dkn "${CUR}" "$@"; }
in_ns() { in_node "${CUR}" "$@"; }

ms_now() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
# The Engine's answer to GET PATH on node N ($1, $2) as one line: its message
# when it refuses, "a list of K" when it lists.
engine_says() {
  { engine "$1" "$2" --max-time 25 2>/dev/null || true; } |
    jq -r 'if type == "object" then .message // tostring else "a list of \(length)" end' 2>/dev/null ||
    echo "no answer"
}

# --- teardown, armed before anything starts ----------------------------------

# PIDs that belong to this run beyond doubt: processes in our cgroups, shims of
# our containerds, and anything in one of our network namespaces.
our_stragglers() {
  local n p ns
  for ((n = 1; n <= NODES; n++)); do
    find /sys/fs/cgroup/"$(cgroup_name "${n}")" /sys/fs/cgroup/*/"$(cgroup_name "${n}")" \
      -name cgroup.procs -exec cat {} + 2>/dev/null || true
  done
  for p in /proc/[0-9]*; do
    p="${p#/proc/}"
    [[ "${p}" != "$$" ]] || continue
    if tr '\0' ' ' 2>/dev/null <"/proc/${p}/cmdline" | grep -qF -- "${WORK}/"; then echo "${p}"; continue; fi
    ns="$(readlink "/proc/${p}/ns/net" 2>/dev/null)" || continue
    for n in "${NS_INODES[@]}"; do
      if [[ "${ns}" == "${n}" ]] && ! is_holder "${p}"; then echo "${p}"; fi
    done
  done
}
is_holder() {
  local h
  for h in "${BR_HOLDER}" "${HOLDER[@]}"; do [[ "$1" != "${h}" ]] || return 0; done
  return 1
}

# What must be gone once the run has cleaned up; prints one line per leftover.
leftovers() {
  local p n
  for p in /proc/[0-9]*; do
    p="${p#/proc/}"
    [[ "${p}" != "$$" && "${p}" != "${BASHPID}" ]] || continue
    if tr '\0' ' ' 2>/dev/null <"/proc/${p}/cmdline" | grep -qF -- "${WORK}"; then
      echo "process ${p}: $(tr '\0' ' ' 2>/dev/null <"/proc/${p}/cmdline" | cut -c1-100)"
    fi
    for n in "${NS_INODES[@]}"; do
      if [[ "$(readlink "/proc/${p}/ns/net" 2>/dev/null)" == "${n}" ]]; then echo "process ${p} in ${n}"; fi
    done
    if grep -qF -- "${WORK}" "/proc/${p}/mountinfo" 2>/dev/null; then echo "mount under ${WORK} seen by ${p}"; fi
  done
  for ((n = 1; n <= NODES; n++)); do
    compgen -G "/sys/fs/cgroup/*/$(cgroup_name "${n}")" >/dev/null && echo "cgroup $(cgroup_name "${n}")"
    [[ ! -d "/sys/fs/cgroup/$(cgroup_name "${n}")" ]] || echo "cgroup $(cgroup_name "${n}")"
  done
  [[ "$(ip -o link show | awk -F': ' '{print $2}' | sort | tr '\n' ' ')" == "${BASE_LINKS}" ]] ||
    echo "network links of the machine changed"
  [[ ! -e "${WORK}" ]] || echo "directory ${WORK}"
}

cleanup() {
  local rc=$? begun=${SECONDS} n p left
  trap - EXIT INT TERM
  set +e
  restore_policy
  if [[ -n "${WORK}" ]]; then
    # With no containers left a dockerd stops in a second: remove the services
    # through any manager that still answers.
    for ((n = 1; n <= MANAGERS; n++)); do
      if [[ -n "${DOCKERD_PID[n]:-}" ]] && alive "${DOCKERD_PID[n]}" &&
        timeout 5 curl -sf --unix-socket "$(node_dir "${n}")/run/docker.sock" \
          http://localhost/v1.41/services >/dev/null 2>&1; then
        dk_cmd "${n}"
        timeout 10 "${DK_CMD[@]}" service rm web agent pinned failing reserved >/dev/null 2>&1
        break
      fi
    done
    for ((n = 1; n <= NODES; n++)); do
      [[ -z "${DOCKERD_PID[n]:-}" ]] || kill -TERM "${DOCKERD_PID[n]}" 2>/dev/null
    done
    for ((n = 1; n <= NODES; n++)); do
      [[ -z "${DOCKERD_PID[n]:-}" ]] || stop_pid "${DOCKERD_PID[n]}" 20
      [[ -z "${CONTAINERD_PID[n]:-}" ]] || stop_pid "${CONTAINERD_PID[n]}" 5
    done
    for p in $(our_stragglers | sort -u); do kill -KILL "${p}" 2>/dev/null; done
    for p in "${HOLDER[@]}" "${BR_HOLDER}"; do stop_pid "${p}" 5; done
    for ((n = 1; n <= NODES; n++)); do
      find /sys/fs/cgroup/"$(cgroup_name "${n}")" /sys/fs/cgroup/*/"$(cgroup_name "${n}")" \
        -depth -type d -exec rmdir {} + 2>/dev/null
    done
    if ((rc != 0 && SKIPPED == 0)); then
      for ((n = 1; n <= NODES; n++)); do
        [[ -s "$(node_dir "${n}")/dockerd.log" ]] || continue
        echo "--- node${n}: last lines of dockerd.log ---" >&2
        tail -n 8 "$(node_dir "${n}")/dockerd.log" >&2
      done
    fi
    rm -rf "${WORK}"
    left="$(leftovers)"
    if [[ -z "${left}" ]]; then
      pass "teardown leaves no process, mount, namespace, link, cgroup or file ($((SECONDS - begun)) s)"
    else
      fail "teardown leaves nothing behind" "${left//$'\n'/; }"
    fi
  fi
  if ((SKIPPED == 0)); then
    if ((rc != 0)); then FAILED=$((FAILED + 1)); log "the run stopped early (status ${rc})"; fi
    log "${PASSED} passed, ${FAILED} failed ($((SECONDS - STARTED)) s)"
    ((FAILED == 0)) || rc=1
  fi
  exit "${rc}"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Names carry the run's own suffix: a concurrent run of this or the single-node
# suite uses other directories and cgroups, and the namespaces are unnamed.
WORK="$(mktemp -d /tmp/orv-swarm.XXXXXX)"
RUN_ID="${WORK##*.}"
BASE_LINKS="$(ip -o link show | awk -F': ' '{print $2}' | sort | tr '\n' ' ')"
mkdir -p "${WORK}/client"

wait_file() {
  local deadline=$((SECONDS + 60))
  until [[ -e "$1" ]]; do
    alive "$2" || die "namespace holder failed: $(cat "$1.log" 2>/dev/null)"
    ((SECONDS < deadline)) || die "namespace holder not ready after 60 s"
    sleep 0.05
  done
}

# --- the network: a bridge in a namespace of its own --------------------------

# shellcheck disable=SC2016  # expanded by the inner sh
setsid setpriv --pdeathsig KILL unshare --net -- sh -c '
  ip link set lo up && ip link add br0 type bridge && ip link set br0 up &&
  for f in /proc/sys/net/bridge/bridge-nf-call-*; do [ ! -e "$f" ] || echo 0 >"$f"; done
  touch "$1" && exec sleep infinity' bridge "${WORK}/br.ready" </dev/null >"${WORK}/br.ready.log" 2>&1 &
BR_HOLDER=$!
wait_file "${WORK}/br.ready" "${BR_HOLDER}"
NS_INODES+=("$(readlink "/proc/${BR_HOLDER}/ns/net")")

start_node_namespaces() {
  local n="$1" d
  d="$(node_dir "${n}")"
  mkdir -p "${d}/run" "${d}/etc-docker" "${d}/data" "${d}/exec"
  echo '{}' >"${d}/daemon.json"
  # mount -n: no utab entry in the machine's /run.
  # shellcheck disable=SC2016  # expanded by the inner sh
  setsid setpriv --pdeathsig KILL unshare --net --mount --uts --propagation private -- sh -c '
    hostname "$1" && mount -n --bind "$2/run" /run &&
    { [ ! -d /etc/docker ] || mount -n --bind "$2/etc-docker" /etc/docker; } &&
    mount -n -t tmpfs -o mode=755 orv-swarm-lib /var/lib &&
    ip link set lo up && touch "$2/ready" && exec sleep infinity' holder "node${n}" "${d}" \
    </dev/null >"${d}/ready.log" 2>&1 &
  HOLDER[n]=$!
  wait_file "${d}/ready" "${HOLDER[n]}"
  NS_INODES+=("$(readlink "/proc/${HOLDER[n]}/ns/net")")
  # Created inside the bridge's namespace, one end moved straight into the
  # node's: no veth end ever shows in the machine's namespace.
  nsenter --target "${BR_HOLDER}" --net -- ip link add "v${n}" type veth peer name eth0 netns "${HOLDER[n]}"
  nsenter --target "${BR_HOLDER}" --net -- ip link set "v${n}" master br0 up
  in_node "${n}" ip addr add "${SUBNET}.${n}/24" dev eth0
  in_node "${n}" ip link set eth0 up
}

start_dockerd() {
  local n="$1" d
  d="$(node_dir "${n}")"
  setpriv --pdeathsig TERM nsenter --target "${HOLDER[n]}" --net --mount --uts -- \
    env DOCKER_SERVICE_PREFER_OFFLINE_IMAGE=1 "${DOCKERD}" \
    --config-file "${d}/daemon.json" -H unix:///var/run/docker.sock \
    --data-root "${d}/data" --exec-root "${d}/exec" --pidfile "${d}/docker.pid" \
    --iptables=false --ip6tables=false --ip-masq=false --ip-forward=false \
    --bridge=none --userland-proxy=false --exec-opt native.cgroupdriver=cgroupfs \
    --cgroup-parent "/$(cgroup_name "${n}")" --swarm-default-advertise-addr "${SUBNET}.${n}" \
    </dev/null >>"${d}/dockerd.log" 2>&1 &
  DOCKERD_PID[n]=$!
  # Killed on purpose later: no job notice for it.
  disown "${DOCKERD_PID[n]}"
  CONTAINERD_PID[n]=""
}

# Waits until node N's dockerd answers, then notes its containerd.
await_dockerd() {
  local n="$1" limit="$2" deadline p f
  deadline=$((SECONDS + limit))
  until dkn "${n}" version >/dev/null 2>&1; do
    alive "${DOCKERD_PID[n]}" || die "node${n}: dockerd exited while starting"
    ((SECONDS < deadline)) || die "node${n}: dockerd not answering after ${limit} s"
    sleep 0.1
  done
  f="$(node_dir "${n}")/exec/containerd/containerd.pid"
  if [[ -s "${f}" ]]; then
    p="$(cat "${f}")"
    if [[ "$(ps -o ppid= -p "${p}" 2>/dev/null | tr -d ' ')" == "${DOCKERD_PID[n]}" ]]; then
      CONTAINERD_PID[n]="${p}"
    fi
  fi
}

# The abrupt death of a node: dockerd and its containerd killed outright.
# Once they are gone their PIDs and pid files are dropped: on a busy machine
# another process soon takes the PID, and a dockerd started again refuses
# ("pid file found, ensure docker is not running"), as would the teardown's
# TERM reach that stranger.
kill_node() {
  local n="$1" d
  d="$(node_dir "${n}")"
  kill -KILL "${DOCKERD_PID[n]}" ${CONTAINERD_PID[n]:+"${CONTAINERD_PID[n]}"} 2>/dev/null || true
  if wait_gone "${DOCKERD_PID[n]}" 5; then
    DOCKERD_PID[n]=""
    rm -f "${d}/docker.pid"
  fi
  if [[ -z "${CONTAINERD_PID[n]}" ]] || wait_gone "${CONTAINERD_PID[n]}" 5; then
    CONTAINERD_PID[n]=""
    rm -f "${d}/exec/containerd/containerd.pid"
  fi
}

# --- up ----------------------------------------------------------------------

for ((n = 1; n <= NODES; n++)); do start_node_namespaces "${n}"; done
# One after another: a dockerd gives its containerd a fixed time to start,
# which four starting together on a loaded two-core machine can exceed.
for ((n = 1; n <= NODES; n++)); do
  start_dockerd "${n}"
  await_dockerd "${n}" "${SETTLE_LIMIT}"
done
log "$(dkn 1 version --format 'dockerd {{.Server.Version}} (API {{.Server.APIVersion}})') on ${NODES} nodes up in $((SECONDS - STARTED)) s"

dkn 1 swarm init --advertise-addr "${SUBNET}.1" --listen-addr "${SUBNET}.1:2377" >/dev/null
for ((n = 2; n <= NODES; n++)); do
  role=worker
  ((n > MANAGERS)) || role=manager
  dkn "${n}" swarm join --token "$(dkn 1 swarm join-token -q "${role}")" \
    --advertise-addr "${SUBNET}.${n}" --listen-addr "${SUBNET}.${n}:2377" "${SUBNET}.1:2377" >/dev/null
done

# node ls as "HOSTNAME STATUS AVAILABILITY MANAGER-STATUS" lines, asked of node $1.
nodes_of() { dkn "$1" node ls --format '{{.Hostname}} {{.Status}} {{.Availability}} {{.ManagerStatus}}' 2>/dev/null | sort; }
wait_until() {
  local limit="$1" deadline
  shift
  deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
all_ready() { [[ "$(nodes_of 1 | grep -c ' Ready Active')" == "${NODES}" ]]; }
wait_until "${SETTLE_LIMIT}" all_ready || die "not all nodes Ready: $(nodes_of 1 | tr '\n' ';')"

busybox_rootfs_tar "${WORK}/rootfs" "${WORK}/rootfs.tar"
for ((n = 1; n <= NODES; n++)); do
  dkn "${n}" import --change 'CMD ["/bin/sh"]' --change 'ENV PATH=/bin' "${WORK}/rootfs.tar" "${IMAGE}" >/dev/null
done

# Running tasks of a service as "NAME NODE" lines (the client's view).
running_on() {
  dk service ps --filter desired-state=running --format '{{.Name}} {{.Node}} {{.CurrentState}}' "$1" |
    awk '$3 == "Running" {print $1, $2}' | sort
}

# The workload. The global service and the pinned one are placed first and
# settle before web is created: the scheduler spreads web's tasks over the
# nodes with the fewest tasks, so they land one on each manager, and node4
# (worker, holding agent and pinned) is where a drain later sends web's task.
CUR=1
create --name agent --mode global --label com.docker.stack.namespace=shop "${IMAGE}" sh -c "${IDLE_CMD}"
create --name pinned --constraint node.hostname==node4 "${IMAGE}" sh -c "${IDLE_CMD}"
unsettled() { die "$1 not running: $(dk service ps --no-trunc --format '{{.Name}} {{.Node}} {{.CurrentState}} {{.Error}}' "$1" | tr '\n' ';')"; }
wait_until "${SETTLE_LIMIT}" replicas_is agent "${NODES}/${NODES}" || unsettled agent
wait_until "${SETTLE_LIMIT}" replicas_is pinned 1/1 || unsettled pinned
create --name web --replicas 3 --label com.docker.stack.namespace=shop "${IMAGE}" sh -c "${IDLE_CMD}"
wait_until "${SETTLE_LIMIT}" replicas_is web 3/3 || unsettled web
log "swarm of ${MANAGERS} managers and $((NODES - MANAGERS)) worker settled in $((SECONDS - STARTED)) s"

declare -A SID
for s in web agent pinned; do SID[${s}]="$(dk service inspect --format '{{.ID}}' "${s}")"; done
declare -A KEY_OF=([web]=shop_web [agent]=shop_agent [pinned]=pinned)

# --- 1. spread ---------------------------------------------------------------

# Every per-service key against the client's view; a global service's desired
# count is 1 by the plugin's definition, its running count one per node.
check_service_keys() {
  local s="$1" id="${SID[$1]}" key="${KEY_OF[$1]}"
  if [[ "${s}" == agent ]]; then
    expect "${s}: replicas_desired is 1 (global)" "value 1" swarm.service.replicas_desired "${key}"
  else
    agree "${s}: replicas_desired" "docker_desired ${id}" swarm.service.replicas_desired "${key}"
  fi
  agree "${s}: replicas_running" "docker_running ${id}" swarm.service.replicas_running "${key}"
  agree "${s}: tasks" "docker_tasks ${id}" swarm.service.tasks "${key}"
  agree "${s}: restarts" "docker_restarts ${id}" swarm.service.restarts "${key}"
  agree "${s}: last_restart" "docker_last_restart ${id}" swarm.service.last_restart "${id}"
}
# The discovery the client's view implies (no service here has an empty
# stack label, so an empty label text means none).
discovery_want() {
  local id name stack key
  dk_cmd "${CUR}"
  while IFS='|' read -r id name stack; do
    [[ -n "${stack}" ]] || stack=standalone
    if [[ "${stack}" == standalone ]]; then key="${name}"; else key="${stack}_${name}"; fi
    printf '%s|%s|%s|%s\n' "${id}" "${name}" "${stack}" "${key}"
  done < <(dk service ls -q | xargs "${DK_CMD[@]}" service inspect \
    --format '{{.ID}}|{{.Spec.Name}}|{{index .Spec.Labels "com.docker.stack.namespace"}}') | sort
}
discovery_have() {
  jq -r '.[] | [.["{#SERVICE.ID}"], .["{#SERVICE.NAME}"], .["{#STACK.NAME}"], .["{#SERVICE.KEY}"]] | join("|")' \
    <<<"$1" 2>/dev/null | sort
}
# The health the client's view gives for stack $1.
stack_health() {
  local s ids=() label
  for s in web agent pinned; do
    label="$(dk service inspect --format '{{index .Spec.Labels "com.docker.stack.namespace"}}' "${s}")"
    if [[ "${label:-standalone}" == "$1" ]]; then ids+=("${SID[${s}]}"); fi
  done
  docker_health "${ids[@]}"
}
check_discoveries() {
  local got want have
  got="$(plug swarm.services.discovery)"
  want="$(discovery_want)"
  have="$(discovery_have "${got#value }")"
  check "${1}services discovery equals the client's service list" [ "${have}" == "${want}" ] -- \
    "want: ${want//$'\n'/ }" "got:  ${got}"
  got="$(plug swarm.stacks.discovery)"
  want="$( (dk stack ls --format '{{.Name}}'; echo standalone) | sort -u)"
  have="$(jq -r '.[] | .["{#STACK.NAME}"]' <<<"${got#value }" 2>/dev/null | sort)"
  check "${1}stacks discovery equals docker stack ls plus standalone" [ "${have}" == "${want}" ] -- \
    "want: ${want//$'\n'/ }" "got:  ${got}"
}

# --- the whole-swarm keys against the client's view ---------------------------

# The nodes as node N's client shows them (node ls, node inspect), one line
# per node in the form the plugin's swarm.nodes.status is reduced to below.
client_nodes() {
  local id host status avail mgr reach
  dk_cmd "$1"
  "${DK_CMD[@]}" node ls --format '{{.ID}} {{.Hostname}} {{.Status}} {{.Availability}} {{.ManagerStatus}}' |
    while read -r id host status avail mgr; do
      case "${mgr}" in
        Leader | Reachable) reach=reachable ;;
        "") reach="" ;;
        *) reach="${mgr,,}" ;;
      esac
      printf '%s|%s|%s|%s|%s|%s|%s\n' "${id}" "${host}" "${status,,}" "${avail,,}" "${reach}" \
        "$([[ "${mgr}" == Leader ]] && echo true || echo false)" \
        "$("${DK_CMD[@]}" node inspect --format '{{.Spec.Role}}|{{.Status.Addr}}|{{.Description.Engine.EngineVersion}}|{{.Status.Message}}' "${id}")"
    done | sort
}
plugin_nodes() {
  jq -r '.[] | [.id, .hostname, .state, .availability, .manager_reachability, (.leader | tostring),
    .role, .addr, .engine_version, .message] | join("|")' <<<"$1" 2>/dev/null | sort
}
# nodes_agree LABEL: swarm.nodes.status on node CUR is one of the client's
# node lists taken beside it; re-read a few times while nodes change.
nodes_agree() {
  local got states="${WORK}/nodes.states"
  for _ in 1 2 3 4; do
    watch_start "${states}" client_nodes "${CUR}"
    got="$(plug swarm.nodes.status)"
    watch_stop "${states}" client_nodes "${CUR}"
    NODES_VALUE="${got#value }"
    if [[ -n "$(plugin_nodes "${NODES_VALUE}")" ]] && watched "${states}" "$(plugin_nodes "${NODES_VALUE}")"; then
      pass "$1: nodes status is the client's node list"
      return
    fi
    sleep 1
  done
  fail "$1: nodes status is the client's node list" "client, in turn: $(watched_turns "${states}")" "plugin: ${got}"
}
# The managers' health that node N's client implies, as compact sorted JSON.
client_health() {
  dk_cmd "$1"
  "${DK_CMD[@]}" node ls --format '{{.Hostname}} {{.Status}} {{.ManagerStatus}}' |
    jq -RnSc --arg self "node$1" '[inputs | split(" ")] as $n
      | ([$n[] | select(.[2] != "")] | length) as $m
      | ([$n[] | select(.[2] == "Leader" or .[2] == "Reachable")] | length) as $r
      | ([$n[] | select(.[2] == "Leader") | .[0]] | first // "") as $l
      | {managers: $m, managers_reachable: $r, quorum: (($m / 2 | floor) + 1),
         failures_tolerated: ($r - (($m / 2 | floor) + 1)), leader: $l, local_is_leader: ($l == $self),
         nodes: ($n | length), nodes_ready: ([$n[] | select(.[1] == "Ready")] | length),
         nodes_down: ([$n[] | select(.[1] == "Down")] | length)}'
}
# health_agree LABEL: swarm.managers.health on node CUR is one of the
# client's views taken beside it.
health_agree() {
  local got have states="${WORK}/health.states"
  for _ in 1 2 3 4; do
    watch_start "${states}" client_health "${CUR}"
    got="$(plug swarm.managers.health)"
    watch_stop "${states}" client_health "${CUR}"
    have="$(jq -Sc . <<<"${got#value }" 2>/dev/null)"
    HEALTH_VALUE="${have}"
    if [[ -n "${have}" ]] && watched "${states}" "${have}"; then
      pass "$1: managers health is the client's view: ${have}"
      return
    fi
    sleep 1
  done
  fail "$1: managers health is the client's view" "client, in turn: $(watched_turns "${states}")" "plugin: ${got}"
}
# health_is LABEL JQ: the last managers health read holds JQ.
health_is() { check "$1" holds "$2" <<<"${HEALTH_VALUE:-null}" -- "health: ${HEALTH_VALUE}"; }
NEW_KEYS=(swarm.services.stats swarm.nodes.discovery swarm.nodes.status swarm.managers.health)

log "1. spread"
CUR=1
web_nodes="$(running_on web | awk '{print $2}' | sort | tr '\n' ' ')"
check "web: one task on each manager (${web_nodes% })" [ "${web_nodes}" == "node1 node2 node3 " ]
agent_nodes="$(running_on agent | awk '{print $2}' | sort -u | wc -l)"
check "agent: a running task on each of the ${NODES} nodes" [ "${agent_nodes}" == "${NODES}" ]
check "pinned: its task on node4" [ "$(running_on pinned | awk '{print $2}')" == node4 ]
check_discoveries ""
for s in web agent pinned; do check_service_keys "${s}"; done
expect "agent: replicas_running is the node count" "value ${NODES}" swarm.service.replicas_running shop_agent
for stack in shop standalone; do
  agree "stack health ${stack}" "stack_health ${stack}" swarm.stack.health "${stack}"
done
if needs_keys "spread: services stats" swarm.services.stats; then
  check_stats_names "spread: "
  for s in web agent pinned; do stats_agree "spread: ${s}" "${SID[${s}]}" "${KEY_OF[${s}]}"; done
fi
if needs_keys "spread: nodes discovery" swarm.nodes.discovery; then
  got="$(plug swarm.nodes.discovery)"
  want="$(client_nodes 1 | awk -F'|' '{print $1 "|" $2 "|" $7}')"
  have="$(jq -r '.[] | [.["{#NODE.ID}"], .["{#NODE.HOSTNAME}"], .["{#NODE.ROLE}"]] | join("|")' \
    <<<"${got#value }" 2>/dev/null | sort)"
  check "spread: nodes discovery equals the client's node list" [ "${have}" == "${want}" ] -- \
    "want: ${want//$'\n'/ }" "got:  ${got}"
fi
if needs_keys "spread: nodes status" swarm.nodes.status; then
  nodes_agree "spread"
  # shellcheck disable=SC2016  # jq's variable
  check "spread: all ${NODES} nodes are ready" \
    jq -e --argjson n "${NODES}" 'length == $n and all(.[]; .state == "ready")' <<<"${NODES_VALUE:-null}"
fi
if needs_keys "spread: managers health" swarm.managers.health; then
  health_agree "spread"
  health_is "spread: 3 of 3 managers reachable, 1 failure tolerated, node1 leads and is the local node" \
    '.managers == 3 and .managers_reachable == 3 and .failures_tolerated == 1 and .leader == "node1" and .local_is_leader'
fi

# --- 1b. the Engine's own counts, capacity, the local node --------------------

# The Engine's counts of the global service as the client's REPLICAS shows
# them (one task a node), beside the replicas_desired of 1 that the single
# keys keep for it.
docker_engine_counts_global() { docker_engine_counts "$1" | jq -c '. + {replicas_desired: 1}'; }
if needs_keys "spread: the Engine's counts, capacity, the local node" swarm.services.stats \
  swarm.nodes.resources swarm.node.local; then
  log "1b. the Engine's counts, capacity, the local node"
  begun=${SECONDS}
  CUR=1
  steady "spread: agent: the Engine's counts are the client's REPLICAS $(replicas_of agent), replicas_desired 1" \
    "docker_engine_counts_global ${SID[agent]}" \
    "$(stats_pick "${SID[agent]}" desired_tasks running_tasks replicas_desired)" swarm.services.stats
  # shellcheck disable=SC2016  # jq's variables
  check "spread: agent: the Engine wants ${NODES} tasks and runs them" \
    holds --arg id "${SID[agent]}" --argjson n "${NODES}" \
    '.[] | select(.id == $id) | .desired_tasks == $n and .running_tasks == $n' <<<"${STEADY_VALUE:-null}"
  # Reservations spread over the nodes; each node sums the tasks placed there.
  create --name reserved --replicas "${NODES}" --reserve-cpu 0.25 --reserve-memory 32M "${IMAGE}" sh -c "${IDLE_CMD}"
  wait_until "${SETTLE_LIMIT}" replicas_is reserved "${NODES}/${NODES}" || unsettled reserved
  steady "spread: nodes resources: capacity, tasks and reservations as node inspect and node ps show them" \
    docker_resources_view "${RESOURCES_PICK}" swarm.nodes.resources
  # shellcheck disable=SC2016  # jq's variables
  check "spread: nodes resources: ${NODES} × 0.25 CPUs and 32 MiB reserved in all, every node with its capacity" \
    holds --argjson n "${NODES}" 'length == $n and (map(.cpus_reserved) | add) == ($n * 0.25)
      and (map(.memory_reserved) | add) == ($n * 33554432) and all(.[]; .cpus > 0 and .memory_bytes > 0)' \
    <<<"${STEADY_VALUE:-null}" -- "resources: ${STEADY_VALUE}"
  dk service rm reserved >/dev/null
  for CUR in 1 2; do
    steady "spread: node local on manager node${CUR} is the client's docker info" \
      docker_local_view "${LOCAL_PICK}" swarm.node.local
    # shellcheck disable=SC2016  # jq's variables
    check "spread: node local on node${CUR}: active, a manager, ${MANAGERS} managers, ${NODES} nodes" \
      holds --argjson m "${MANAGERS}" --argjson n "${NODES}" '.state == "active" and .control_available
        and .managers == $m and .nodes == $n and .remote_managers == $m and .cluster_id != ""' \
      <<<"${STEADY_VALUE:-null}"
  done
  CUR=1
  log "1b: checked in $((SECONDS - begun)) s"
fi

source "${HERE}/networks_checks.sh"
# --- 2. the plugin on a worker -----------------------------------------------

log "2. worker"
refusal="$(dkn 4 service ls 2>&1 >/dev/null || true)"
refusal="${refusal#Error response from daemon: }"
check "the worker's client is refused: ${refusal:0:40}…" \
  [ "${refusal:0:34}" == "This node is not a swarm manager. " ]
log "worker: node4's Engine answers \"$(engine 4 services -i | head -n 1 | tr -d '\r')\" to GET services"
CUR=4
slowest=0
for k in "swarm.services.discovery" "swarm.stacks.discovery" "swarm.service.replicas_desired shop_web" \
  "swarm.service.replicas_running shop_web" "swarm.service.restarts shop_web" "swarm.service.tasks shop_web" \
  "swarm.service.last_restart shop_web" "swarm.stack.health shop"; do
  t0=$(ms_now)
  # shellcheck disable=SC2086  # key and parameter
  got="$(plug ${k})"
  t=$(($(ms_now) - t0))
  ((t <= slowest)) || slowest=${t}
  check "worker: ${k%% *} fails with the Engine's refusal" [ "${got}" == "error Failed to execute handler: ${refusal}" ] -- \
    "got: ${got}"
done
check "worker: no refusal took longer than the ${LIMIT_MS} ms limit (slowest ${slowest} ms)" \
  [ "${slowest}" -le $((LIMIT_MS + 1000)) ]
for k in "${NEW_KEYS[@]}"; do
  needs_keys "worker: ${k}" "${k}" || continue
  got="$(plug "${k}")"
  check "worker: ${k} fails with the Engine's refusal" [ "${got}" == "error Failed to execute handler: ${refusal}" ] -- \
    "got: ${got}"
done
CUR=1

# A worker knows its own node and the managers it reaches, and answers that
# while refusing every key about the swarm.
if needs_keys "worker: the local node" swarm.nodes.resources swarm.node.local; then
  CUR=4
  got="$(plug swarm.nodes.resources)"
  check "worker: swarm.nodes.resources fails with the Engine's refusal" \
    [ "${got}" == "error Failed to execute handler: ${refusal}" ] -- "got: ${got}"
  steady "worker: node local on node4 is the client's docker info" docker_local_view "${LOCAL_PICK}" swarm.node.local
  # shellcheck disable=SC2016  # jq's variable
  check "worker: node local: active, no manager, ${MANAGERS} remote managers" \
    holds --argjson m "${MANAGERS}" '.state == "active" and (.control_available | not) and .remote_managers == $m
      and .node_id != ""' <<<"${STEADY_VALUE:-null}"
  CUR=1
fi

# --- 3. drain ----------------------------------------------------------------

# The four task keys of web in one plugin session, as "running restarts tasks
# last_restart", and the same computed from the Engine's answers.
web_keys() {
  in_ns "${DRIVER}" --print-values --timeout="${DRIVER_WAIT_MS}" "${PLUGIN}" -- 'register 6.4.0' 'wait 1' start \
    "export swarm.service.replicas_running shop_web" "export swarm.service.restarts shop_web" \
    "export swarm.service.tasks shop_web" "export swarm.service.last_restart shop_web" \
    'wait 4' terminate expectexit 2>/dev/null |
    awk '/^swarm.service.replicas_running /{r=$NF} /^swarm.service.restarts /{s=$NF}
         /^swarm.service.tasks /{t=$NF} /^swarm.service.last_restart /{l=$NF}
         END {print r, s, t, l}'
}
# Both Engine answers the four keys are computed from, on one line.
engine_web_answers() {
  printf '%s\t%s\n' "$(engine "${CUR}" tasks -G --data-urlencode "filters={\"service\":[\"${SID[web]}\"]}" | tr -d '\n')" \
    "$(engine "${CUR}" tasks -G --data-urlencode \
      "filters={\"desired-state\":[\"running\"],\"service\":[\"${SID[web]}\"]}" | tr -d '\n')"
}
# The four keys from each line of engine_web_answers in FILE, in turn; the
# last line's task list is kept for web_task_states.
engine_web_keys() {
  local all run
  while IFS=$'\t' read -r all run; do
    printf '%s' "${all}" >"${WORK}/web-tasks.json"
    printf '%s %s\n' "$(jq '[.[] | select(.Status.State == "running")] | length' <<<"${run}" 2>/dev/null)" \
      "$(jq -r '[length - ([.[] | select(.Status.State == "running")] | length), length,
        ([.[] | select(.Status.State == "running" and .Status.Timestamp != "")
          | .Status.Timestamp | sub("\\.[0-9]+"; "") | fromdateiso8601] | max // 0)] | map(tostring) | join(" ")' \
        <<<"${all}" 2>/dev/null)"
  done <"$1"
}
# Whether each of the plugin's four values ($2, "a b c d") is that key of one
# of the Engine's states in FILE $1 (one "a b c d" a line): the four exports
# are four moments of the session.
sample_agrees() {
  local states="$1" got="$2" i
  [[ "${got}" =~ ^[0-9]+\ [0-9]+\ [0-9]+\ [0-9]+$ ]] || return 1
  for i in 1 2 3 4; do
    cut -d' ' -f"${i}" "${states}" | grep -qxF -- "$(cut -d' ' -f"${i}" <<<"${got}")" || return 1
  done
}
# web's tasks in the last Engine answer: "SLOT@NODE STATE/DESIRED TIME".
NODE_NAMES="$(dk node ls --format '{{.ID}} {{.Hostname}}' | jq -Rn '[inputs | split(" ") | {(.[0]): .[1]}] | add')"
web_task_states() {
  jq -r --argjson n "${NODE_NAMES}" 'sort_by(.CreatedAt) | map("web.\(.Slot)@\($n[.NodeID] // "-") \(.Status.State)/\(.DesiredState) \(.Status.Timestamp[11:23])") | join(", ")' \
    "${WORK}/web-tasks.json"
}
log "3. drain"
before_tasks="$(docker_tasks "${SID[web]}")"
before_restarts="$(docker_restarts "${SID[web]}")"
dkn 1 node update --availability drain node2 >/dev/null
drain_at=$(ms_now)
seen=()
bad=0
samples=0
answers=0
session_ms=0
while :; do
  t0=$(ms_now)
  watch_start "${WORK}/drain.answers" engine_web_answers
  g="$(web_keys)"
  watch_stop "${WORK}/drain.answers" engine_web_answers
  session_ms=$((session_ms + $(ms_now) - t0))
  engine_web_keys "${WORK}/drain.answers" >"${WORK}/drain.states"
  answers=$((answers + $(wc -l <"${WORK}/drain.states")))
  samples=$((samples + 1))
  sample_agrees "${WORK}/drain.states" "${g}" || { bad=$((bad + 1)); fail "drain: sample ${samples} against the Engine" \
    "plugin:          ${g}" "engine, in turn: $(watched_turns "${WORK}/drain.states")"; }
  if ((${#seen[@]} == 0)) || [[ "${seen[-1]}" != "${g// /,}" ]]; then
    seen+=("${g// /,}")
    log "drain: +$(($(ms_now) - drain_at)) ms: plugin ${g}; Engine: $(web_task_states); in turn during the session: $(watched_turns "${WORK}/drain.states")"
  fi
  # Settled: the old task has shut down and the replacement runs.
  if [[ "$(running_on web | awk '{print $2}' | sort | tr '\n' ' ')" == "node1 node3 node4 " ]] &&
    [[ "$(dk service ps --filter node=node2 --format '{{.CurrentState}}' web | awk '{print $1}')" == Shutdown ]]; then
    break
  fi
  (($(ms_now) - drain_at < SETTLE_LIMIT * 1000)) || { fail "drain: web settles within ${SETTLE_LIMIT} s"; break; }
done
settled_ms=$(($(ms_now) - drain_at))
check "drain: ${samples} samples while web's task moved agree with the Engine's answers" [ "${bad}" == 0 ]
log "drain: ${answers} Engine answers recorded beside ${samples} sessions of $((session_ms / samples)) ms on average"
log "drain: web settled after ${settled_ms} ms; values in turn (running,restarts,tasks,last_restart): ${seen[*]}"
check "drain: web's replacement runs on node4" [ "$(running_on web | awk '$2 == "node4"' | wc -l)" == 1 ]
expect "drain: replicas_running is the desired count again" "value 3" swarm.service.replicas_running shop_web
agree "drain: tasks counts the replaced task (before: ${before_tasks#value })" "docker_tasks ${SID[web]}" \
  swarm.service.tasks shop_web
agree "drain: restarts counts the replaced task (before: ${before_restarts#value })" \
  "docker_restarts ${SID[web]}" swarm.service.restarts shop_web
check "drain: tasks and restarts each grew by one" \
  [ "$(docker_tasks "${SID[web]}")/$(docker_restarts "${SID[web]}")" == \
  "value $((${before_tasks#value } + 1))/value $((${before_restarts#value } + 1))" ]
new_task="$(dk service ps -q --no-trunc --filter node=node4 --filter desired-state=running web)"
new_stamp="$(dk inspect --type task --format '{{.Status.Timestamp.Unix}}' "${new_task}")"
expect "drain: last_restart is the new task's time" "value ${new_stamp}" swarm.service.last_restart shop_web
# web's move says nothing of agent's: its task on node2 is let go on its own.
agent_on_active() { [[ "$(running_on agent | awk '{print $2}' | sort | tr '\n' ' ')" == "node1 node3 node4 " ]]; }
wait_until "${SETTLE_LIMIT}" agent_on_active ||
  fail "drain: agent runs on the 3 active nodes only within ${SETTLE_LIMIT} s" "$(running_on agent | tr '\n' ';')"
expect "drain: the global service runs on the 3 active nodes" "value 3" swarm.service.replicas_running shop_agent
if needs_keys "drain: nodes status" swarm.nodes.status; then
  nodes_agree "drain"
  check "drain: node2's availability is drain" \
    jq -e '.[] | select(.hostname == "node2") | .availability == "drain"' <<<"${NODES_VALUE:-null}"
fi
dkn 1 node update --availability active node2 >/dev/null
wait_until "${SETTLE_LIMIT}" replicas_is agent "${NODES}/${NODES}" || fail "drain: agent back on node2 after activation"
check "drain: web stays where it moved" [ "$(running_on web | awk '{print $2}' | sort | tr '\n' ' ')" == "node1 node3 node4 " ]

# --- 3b. the global service on a drained node ---------------------------------

# node2 holds only agent's task now (web moved off it above), so draining it
# again moves nothing but that task.
if needs_keys "drained: the Engine's counts" swarm.services.stats swarm.node.local; then
  log "3b. the global service with node2 drained"
  begun=${SECONDS}
  dkn 1 node update --availability drain node2 >/dev/null
  agent_off_node2() {
    replicas_is agent "$((NODES - 1))/$((NODES - 1))" &&
      [[ -z "$(dk service ps -q --filter node=node2 --filter desired-state=running agent)" ]]
  }
  wait_until "${SETTLE_LIMIT}" agent_off_node2 || fail "drained: agent leaves node2 within ${SETTLE_LIMIT} s"
  steady "drained: agent: the Engine's counts are the client's REPLICAS $(replicas_of agent), replicas_desired 1" \
    "docker_engine_counts_global ${SID[agent]}" \
    "$(stats_pick "${SID[agent]}" desired_tasks running_tasks replicas_desired)" swarm.services.stats
  dkn 1 node update --availability active node2 >/dev/null
  wait_until "${SETTLE_LIMIT}" replicas_is agent "${NODES}/${NODES}" || fail "drained: agent back on node2 after activation"
  log "3b: agent left node2 and came back; checked in $((SECONDS - begun)) s"
fi

# --- 4. node loss ------------------------------------------------------------

log "4. node loss"
node_status() { nodes_of 1 | awk -v n="$1" '$1 == n {print $2}'; }
kill_node 4
lost_at=$(ms_now)
node4_down() { [[ "$(node_status node4)" == Down ]]; }
wait_until "${SETTLE_LIMIT}" node4_down || die "node4 not marked down after ${SETTLE_LIMIT} s"
down_ms=$(($(ms_now) - lost_at))
log "node loss: node4 marked down ${down_ms} ms after its dockerd and containerd were killed"
log "node loss: node4 is $(dk node inspect node4 --format '{{.Status.State}} ({{.Status.Message}})')"
if needs_keys "node loss: nodes status" swarm.nodes.status; then
  nodes_agree "node loss"
  check "node loss: node4 is down" \
    jq -e '.[] | select(.hostname == "node4") | .state == "down"' <<<"${NODES_VALUE:-null}"
fi
if needs_keys "node loss: managers health" swarm.managers.health; then
  health_agree "node loss"
  health_is "node loss: 1 node down, ${MANAGERS} of ${MANAGERS} managers reachable" \
    '.nodes_down == 1 and .nodes_ready == 3 and .managers_reachable == 3'
fi
# The dead node cannot report: its tasks stay running, desired shutdown.
dead_tasks() {
  dk service ps --filter node=node4 --format '{{.Name}} {{.DesiredState}} {{.CurrentState}}' "$1" |
    awk '$2 == "Shutdown" && $3 == "Running"' | wc -l
}
web_ready() { [[ "$(running_on web | wc -l)" == 3 ]]; }
wait_until "${SETTLE_LIMIT}" web_ready || fail "node loss: web's replacement runs within ${SETTLE_LIMIT} s"
log "node loss: web's replacement runs $(($(ms_now) - lost_at)) ms after the kill"
for s in web agent pinned; do
  check "node loss: ${s}'s task on node4 stays running with desired state shutdown" \
    [ "$(dead_tasks "${s}")" == 1 ]
done
log "node loss: pinned's new task: $(dk service ps --no-trunc --filter desired-state=running --format '{{.CurrentState}}: {{.Error}}' pinned | head -n 1)"
replicas_now="web $(replicas_of web), agent $(replicas_of agent), pinned $(replicas_of pinned)"
log "node loss: the client's REPLICAS column: ${replicas_now}"
check "node loss: docker service ls shows web 4/3" [ "$(replicas_of web)" == 4/3 ]
# What the client counts with the plugin's own filter (desired state running).
docker_running_desired() { echo "value $(running_on "$1" | wc -l)"; }
for s in web agent pinned; do
  agree "node loss: ${s}: replicas_running leaves out node4's task" "docker_running_desired ${s}" \
    swarm.service.replicas_running "${KEY_OF[${s}]}"
done
expect "node loss: web: replicas_running 3, not the 4 of REPLICAS" "value 3" swarm.service.replicas_running shop_web
for s in web agent pinned; do
  for k in replicas_desired tasks restarts last_restart; do
    got="$(plug "swarm.service.${k}" "${KEY_OF[${s}]}")"
    RECORD+="${s}.${k}=${got#value } "
  done
  got="$(plug swarm.service.replicas_running "${KEY_OF[${s}]}")"
  RECORD+="${s}.replicas_running=${got#value } "
  agree "node loss: ${s}: tasks" "docker_tasks ${SID[${s}]}" swarm.service.tasks "${KEY_OF[${s}]}"
  agree "node loss: ${s}: restarts" "docker_restarts ${SID[${s}]}" swarm.service.restarts "${KEY_OF[${s}]}"
  agree "node loss: ${s}: last_restart" "docker_last_restart ${SID[${s}]}" swarm.service.last_restart "${KEY_OF[${s}]}"
done
expect "node loss: stack shop is healthy once the replacement runs" \
  'value {"health_percentage":100,"healthy_services":2,"total_services":2,"unhealthy_services":0}' \
  swarm.stack.health shop
expect "node loss: pinned cannot be placed, so standalone is unhealthy (REPLICAS says 1/1)" \
  'value {"health_percentage":0,"healthy_services":0,"total_services":1,"unhealthy_services":1}' \
  swarm.stack.health standalone
RECORD+="shop.health=$(plug swarm.stack.health shop | cut -d' ' -f2-) standalone.health=$(plug swarm.stack.health standalone | cut -d' ' -f2-)"
log "node loss: the plugin gives ${RECORD}"

# --- 4b. the Engine's counts and the stuck task after the node loss ------------

if needs_keys "node loss: the Engine's counts and the stuck task" swarm.services.stats swarm.nodes.resources \
  swarm.node.local; then
  log "4b. the Engine's counts and the stuck task after the node loss"
  begun=${SECONDS}
  steady "node loss: agent: the Engine's counts are the client's REPLICAS $(replicas_of agent), replicas_desired 1" \
    "docker_engine_counts_global ${SID[agent]}" \
    "$(stats_pick "${SID[agent]}" desired_tasks running_tasks replicas_desired)" swarm.services.stats
  # pinned's new task waits for node4, which is gone.
  steady "node loss: pinned: task states, pending_since and last_error as the client inspects its tasks" \
    "docker_task_view ${SID[pinned]}" \
    "$(stats_pick "${SID[pinned]}" task_states pending_since last_error last_error_at)" swarm.services.stats
  got="$(jq -c --arg id "${SID[pinned]}" '.[] | select(.id == $id) | [.task_states.pending, .pending_since, .last_error]' \
    <<<"${STEADY_VALUE:-null}" 2>/dev/null)"
  pending_created="$(docker_task_lines "${SID[pinned]}" | jq -s '[.[] | select(.state == "pending") | .created] | min')"
  # shellcheck disable=SC2016  # jq's variable
  check "node loss: pinned: 1 task pending since its creation (${pending_created}), last_error the scheduler's refusal: ${got}" \
    holds --argjson c "${pending_created:-0}" '.[0] == 1 and .[1] == $c and (.[2] | startswith("no suitable node"))' \
    <<<"${got:-null}"
  steady "node loss: nodes resources as node inspect and node ps show them" \
    docker_resources_view "${RESOURCES_PICK}" swarm.nodes.resources
  log "4b: checked in $((SECONDS - begun)) s"
fi

# --- 5 and 6: a steady stream of exports across a fault -----------------------

# The eight keys in turn, for the streams.
STREAM_KEYS=("swarm.service.replicas_running shop_web" "swarm.services.discovery"
  "swarm.service.tasks shop_agent" "swarm.stack.health shop" "swarm.service.replicas_desired pinned"
  "swarm.service.restarts shop_web" "swarm.stacks.discovery" "swarm.service.last_restart shop_web")
CUR=2
# The managers' health must fail with the Engine's texts and recover as well.
if needs_keys "failover and quorum: managers health in the streams" swarm.managers.health; then
  STREAM_KEYS+=(swarm.managers.health)
fi

# stream NODE OUT PHASE...: one plugin session on NODE whose exports follow
# the phases: "N@MS" sends N exports MS apart, "gate:NAME" holds the session
# until open_gate NAME (the suite opens a gate once the Engine itself shows
# the state the next phase needs, so no phase guesses how long a fault lasts).
# Then the eight keys once more, and it waits for every answer. OUT gets the
# driver's lines with the time (ms) in front, OUT.keys "ID KEY" per export.
# Runs in the background; its PID is in STREAM_PID, its export count in
# STREAM_COUNT, the id of the first of the final eight in STREAM_LAST8.
stream() {
  local n="$1" out="$2" script="${WORK}/stream.script" phase i k=0 id=2
  shift 2
  : >"${out}.keys"
  {
    echo 'register 6.4.0'
    echo 'wait 1'
    echo start
    for phase in "$@"; do
      if [[ "${phase}" == gate:* ]]; then
        echo "waitfile ${WORK}/${phase#gate:}.open"
        continue
      fi
      for ((i = 0; i < ${phase%@*}; i++)); do
        echo "export ${STREAM_KEYS[k % ${#STREAM_KEYS[@]}]}"
        echo "$((++id)) ${STREAM_KEYS[k % ${#STREAM_KEYS[@]}]}" >>"${out}.keys"
        echo "sleep ${phase#*@}"
        k=$((k + 1))
      done
    done
    for i in "${STREAM_KEYS[@]}"; do
      echo "export ${i}"
      echo "$((++id)) ${i}" >>"${out}.keys"
    done
    echo "wait $((id - 2))"
    echo terminate
    echo expectexit
  } >"${script}"
  STREAM_COUNT=$((id - 2))
  STREAM_LAST8=$((id - ${#STREAM_KEYS[@]} + 1))
  # The driver's deadline only stops a stuck session: every gate is opened by
  # the suite, at the latest when its own wait on the Engine has given up.
  (in_node "${n}" "${DRIVER}" -v --timeout=$((LIMIT_MS * 10)) --script="${script}" "${PLUGIN}" |
    while IFS= read -r line; do printf '%s %s\n' "$(ms_now)" "${line}"; done >"${out}") &
  STREAM_PID=$!
}
open_gate() { touch "${WORK}/$1.open"; }
# Whether stream output $1 holds at least $2 answers yet.
# Before the stream has written anything its output does not exist: 0.
answered() {
  local n
  n="$(grep -c '"type":7' "$1" 2>/dev/null)" || true
  ((${n:-0} >= $2))
}
# Whether stream output $1 holds an answer containing text $3 to an export
# sent at ms $2 or later. An Export Response begins with its "id"; a value
# holding JSON is a string there, its quotes escaped.
answered_since() {
  awk -v t="$2" -v f="$3" '
    $2 == "#" && $3 == ">" && $4 == "export" {sent[++k + 2] = $1; next}
    /"type":7/ && index($0, f) && match($0, /"id":[0-9]+/) {
      id = substr($0, RSTART + 5, RLENGTH - 5)
      if ((id in sent) && sent[id] >= t) found = 1
    }
    END {exit !found}' "$1"
}
# One line per export: "ID SENT_MS TOOK_MS value|error TEXT"; requests count
# from 1 (register), 2 (start), so the k-th export has id k + 2.
stream_table() {
  local out="$1"
  jq -Rr 'index(" ") as $i | (.[$i + 1:] | try fromjson catch null) as $b
      | select($b | type == "object" and .type == 7)
      | "\($b.id) \(.[:$i]) \([$b.value, $b.error] | tojson)"' "${out}" >"${out}.answers"
  awk '$2 == "#" && $3 == ">" && $4 == "export" {print ++k + 2, $1}' "${out}" >"${out}.sent"
  join <(sort -k1,1 "${out}.sent") <(sort -k1,1 "${out}.answers") | sort -n |
    while read -r id sent at answer; do
      if [[ "$(jq -r '.[1]' <<<"${answer}")" == null ]]; then
        printf '%s %s %s value %s\n' "${id}" "${sent}" "$((at - sent))" "$(jq -r '.[0]' <<<"${answer}")"
      else
        printf '%s %s %s error %s\n' "${id}" "${sent}" "$((at - sent))" "$(jq -r '.[1]' <<<"${answer}")"
      fi
    done
}
# What the client shows for the stream's keys that hold still across the
# faults (no service, stack or desired count changes there).
stream_wants() {
  WANT_SERVICES="$(discovery_want)"
  WANT_STACKS="$( (dk stack ls --format '{{.Name}}'; echo standalone) | sort -u)"
  WANT_PINNED="$(docker_desired "${SID[pinned]}")"
}
# Whether VALUE ($2) is what the client's view gives for KEY ($1). The task
# figures move while a node is lost and the client cannot be asked during an
# election, so for them the form is judged: an integer, and for the stack a
# health object of its two services.
stream_value_ok() {
  case "$1" in
    swarm.services.discovery) [[ "$(discovery_have "$2")" == "${WANT_SERVICES}" ]] ;;
    swarm.stacks.discovery)
      [[ "$(jq -r '.[] | .["{#STACK.NAME}"]' <<<"$2" 2>/dev/null | sort)" == "${WANT_STACKS}" ]] ;;
    "swarm.service.replicas_desired pinned") [[ "value $2" == "${WANT_PINNED}" ]] ;;
    swarm.managers.health)
      jq -e '(keys | sort) == (["failures_tolerated", "leader", "local_is_leader", "managers",
          "managers_reachable", "nodes", "nodes_down", "nodes_ready", "quorum"] | sort)
        and .managers == 3 and .nodes == 4 and .quorum == 2
        and .failures_tolerated == .managers_reachable - .quorum' <<<"$2" >/dev/null 2>&1 ;;
    "swarm.stack.health shop")
      jq -e 'keys == ["health_percentage", "healthy_services", "total_services", "unhealthy_services"]
        and .total_services == 2 and .healthy_services + .unhealthy_services == 2
        and .health_percentage == .healthy_services * 50' <<<"$2" >/dev/null 2>&1 ;;
    *) [[ "$2" =~ ^[0-9]+$ ]] ;;
  esac
}
# Checks shared by both streams: one answer per export, none beyond the limit,
# each the client's value, the Engine's own rpc error in the handler's chain or,
# from an export that ran for the whole limit, the plugin's own timeout text,
# and the final eight, sent once the Engine had a leader again, all values;
# those count only when the Engine still named a leader (LEADER_AFTER, $3)
# once they were answered.
check_stream() {
  local name="$1" out="$2" after="$3" count="${STREAM_COUNT}" table slowest dup bad="" id kind text key
  table="$(stream_table "${out}")"
  dup="$(cut -d' ' -f1 "${out}.answers" | sort | uniq -d | tr '\n' ' ')"
  check "${name}: every one of the ${count} exports got exactly one answer" \
    [ "$(wc -l <<<"${table}")/$(wc -l <"${out}.answers")/${dup}" == "${count}/${count}/" ] -- \
    "answered: $(wc -l <"${out}.answers"), duplicated ids: ${dup:-none}" "$(tail -n 3 "${out}" | tr '\n' ' ')"
  slowest="$(sort -k3,3n <<<"${table}" | tail -n 1 | cut -d' ' -f3)"
  check "${name}: no export took longer than the ${LIMIT_MS} ms limit (slowest ${slowest} ms)" \
    [ "${slowest:-0}" -le $((LIMIT_MS + 1000)) ]
  # The plugin's own limit may act before the Engine's rpc error comes. Its
  # timeout text is then the right answer, but only from an export that ran
  # for the whole limit; the count is printed, as it is 0 when the Engine
  # gives its errors at its usual 20 s.
  local ms timedOut=0
  while read -r id _ ms kind text; do
    key="$(awk -v i="${id}" '$1 == i {$1 = ""; print substr($0, 2)}' "${out}.keys")"
    if [[ "${kind}" == value ]]; then
      stream_value_ok "${key}" "${text}" || bad+="${id} ${key} = ${text:0:80}; "
    elif [[ "${text}" == "Failed to execute handler: cannot fetch data: GET "*": timed out after ${LIMIT_MS} ms." ]] &&
      ((ms >= LIMIT_MS - 100)); then
      timedOut=$((timedOut + 1))
    elif [[ "${text}" != "Failed to execute handler: rpc error: "* ]]; then
      bad+="${id} ${key} error ${text}; "
    fi
  done <<<"${table}"
  log "${name}: ${timedOut} export(s) ended by the plugin's own ${LIMIT_MS} ms limit before the Engine answered"
  check "${name}: every answer is the client's value, the Engine's rpc error in the handler's chain, or the plugin's limit" \
    [ -z "${bad}" ] -- "${bad}"
  local last8
  last8="$(awk -v f="${STREAM_LAST8}" '$1 >= f && $4 == "value"' <<<"${table}" | wc -l)"
  if [[ -n "${after}" ]]; then
    check "${name}: once the Engine has a leader again (${after} when the last answer was in), every key answers in the same plugin session" \
      [ "${last8}" == "${#STREAM_KEYS[@]}" ] -- \
      "$(awk -v f="${STREAM_LAST8}" '$1 >= f {print substr($0, 1, 140)}' <<<"${table}" | tr '\n' ';')"
  else
    printf 'SKIP: %s: %s: the Engine named no leader after the final round, so it shows nothing\n' \
      "${SUITE}" "${name}: every key answers once the Engine has a leader again"
  fi
  STREAM_TABLE="${table}"
}
# The leader that node N's Engine names now ("" while it names none or does
# not answer within a few seconds).
leader_now() {
  dk_cmd "$1"
  timeout 5 "${DK_CMD[@]}" node ls --format '{{.Hostname}} {{.ManagerStatus}}' 2>/dev/null |
    awk '$2 == "Leader" {print $1}' || true
}

# --- 5. leader failover ------------------------------------------------------

log "5. leader failover"
leader_of() { nodes_of "$1" | awk '$4 == "Leader" {print $1}'; }
CUR=2
check "failover: node1 leads before the fault" [ "$(leader_of 2)" == node1 ]
stream_wants
out5="${WORK}/stream5"
# About 30 s of exports across the fault; the final eight wait for a leader.
stream 2 "${out5}" 56@500 gate:leader5
wait_until 60 answered "${out5}" 3 || die "failover: the stream does not answer"
kill_node 1
killed5=$(ms_now)
new_leader() { [[ "$(leader_now 2)" == node[23] ]]; }
# How long an election takes is the Engine's affair; the deadline only ends a
# swarm that never recovers.
wait_until 300 new_leader || fail "failover: node2's Engine names a new leader within 300 s"
elected5=$(($(ms_now) - killed5))
open_gate leader5
wait "${STREAM_PID}" || true
check_stream "failover" "${out5}" "$(leader_now 2)"
# Observations, not checks: whether the plugin rode out this election without
# an error depends on how long the Engine took to elect.
errors5="$(awk '$4 == "error" {$1 = $2 = $3 = $4 = ""; print substr($0, 5)}' <<<"${STREAM_TABLE}" |
  sed -E 's/(rpc error: code = [A-Za-z]+ desc = [^.]*).*/\1/' | sort | uniq -c | awk '{$1 = $1 "x"; print}' | paste -sd ';')"
blocked5="$(awk -v k="${killed5}" '$2 >= k && $3 > 2000' <<<"${STREAM_TABLE}" | wc -l)"
slow5="$(awk -v k="${killed5}" '$2 >= k' <<<"${STREAM_TABLE}" | sort -k3,3n | tail -n 1 | cut -d' ' -f3)"
log "failover: node2's Engine names the new leader $(leader_now 2) ${elected5} ms after node1 was killed; slowest export ${slow5:-?} ms"
if [[ -z "${errors5}" ]]; then
  log "failover: observed: the election was ridden out without errors (${blocked5} exports blocked, then answered)"
else
  log "failover: observed: the Engine answered with its rpc errors during the election (${errors5}); ${blocked5} exports blocked over 2 s"
fi
log "failover: node1 is now $(dkn 2 node inspect node1 --format '{{.Status.State}} ({{.Status.Message}}), manager {{.ManagerStatus.Reachability}}')"
check_discoveries "failover: "
expect "failover: web: replicas_desired" "value 3" swarm.service.replicas_desired shop_web
if needs_keys "failover: managers health" swarm.managers.health; then
  # The new leader marks the old one unreachable in its own time.
  node1_unreachable() { [[ "$(nodes_of 2 | awk '$1 == "node1" {print $4}')" == Unreachable ]]; }
  wait_until "${SETTLE_LIMIT}" node1_unreachable || fail "failover: node1 unreachable within ${SETTLE_LIMIT} s"
  leader5="$(leader_now 2)"
  for CUR in 2 3; do
    health_agree "failover: on node${CUR}"
    health_is "failover: on node${CUR}: the leader is ${leader5:-none}, no longer node1; 2 of 3 managers reachable, 0 failures tolerated, local_is_leader $([[ "${leader5}" == "node${CUR}" ]] && echo true || echo false)" \
      ".leader == \"${leader5}\" and .leader != \"node1\" and .managers == 3 and .managers_reachable == 2
        and .failures_tolerated == 0 and .local_is_leader == $([[ "${leader5}" == "node${CUR}" ]] && echo true || echo false)"
  done
  CUR=2
fi

# --- 6. quorum lost ----------------------------------------------------------

log "6. quorum lost"
leader="$(leader_of 2)"
case "${leader}" in
  node2) victim=2 survivor=3 ;;
  node3) victim=3 survivor=2 ;;
  *) die "quorum: no leader among node2 and node3: $(nodes_of 2 | tr '\n' ';')" ;;
esac
CUR=${survivor}
out6="${WORK}/stream6"
# Exports while the surviving manager gives up on its leader; more once it
# says it has none (the lost manager is restarted only once the stream and a
# managers health export of its own have had that answer while the Engine
# showed it), during the restart, and the final eight with a leader.
stream "${survivor}" "${out6}" 30@1000 gate:noleader6 8@250 20@1000 gate:leader6
wait_until 60 answered "${out6}" 2 || die "quorum: the stream does not answer"
kill_node "${victim}"
killed6=$(ms_now)
# Until the surviving manager has given up on its leader, requests time out in
# the Engine; then it says the swarm has no leader.
# Asked with a short limit, so that the change shows within a second.
noleader=""
while :; do
  status="$(curl -sS --max-time 1 --unix-socket "$(node_dir "${survivor}")/run/docker.sock" \
    -o "${WORK}/quorum.json" -w '%{http_code}' http://localhost/v1.41/services 2>/dev/null || true)"
  msg="$(jq -r '.message? // empty' "${WORK}/quorum.json" 2>/dev/null || true)"
  if [[ "${msg}" == *"does not have a leader"* ]]; then noleader="${msg}"; break; fi
  (($(ms_now) - killed6 < 300000)) || break
  sleep 0.5
done
noleader_at=$(ms_now)
noleader_ms=$((noleader_at - killed6))
log "quorum: node${survivor}'s Engine answers ${status} \"${noleader:0:60}…\" ${noleader_ms} ms after node${victim} was killed"
check "quorum: the Engine reports the lost leader" [ -n "${noleader}" ]
open_gate noleader6
# The Engine keeps saying so until the lost manager starts again, and that
# waits for an export of the stream sent since and answered.
wait_until 120 answered_since "${out6}" "${noleader_at}" "does not have a leader" ||
  fail "quorum: an export sent once the Engine had no leader gets the no-leader answer within 120 s"
# The quorum alarm on an export of its own, which counts only when the
# Engine's node list, the plugin's first request, says it has no leader just
# before and just after it.
if [[ -n "${noleader}" ]] && needs_keys "quorum: managers health" swarm.managers.health; then
  amid_fault "quorum: managers health fails with the Engine's no-leader text" "does not have a leader" \
    "${SETTLE_LIMIT}" "engine_says ${survivor} nodes" swarm.managers.health
  log "quorum: managers health judged on export ${AMID_TRIES}: ${AMID_ANSWERS} Engine answers beside its session of ${AMID_MS} ms"
fi
# The Engine's last word before the restart closes the window of the stream's
# exports judged below.
held6="$(engine_says "${survivor}" services)"
held6_at=$(ms_now)
start_dockerd "${victim}"
restarted6=$(ms_now)
await_dockerd "${victim}" "${SETTLE_LIMIT}"
back_ms=$(($(ms_now) - restarted6))
some_leader() { [[ -n "$(leader_now "${survivor}")" ]]; }
wait_until 300 some_leader || fail "quorum: node${survivor}'s Engine names a leader within 300 s of the restart"
leader6_ms=$(($(ms_now) - restarted6))
open_gate leader6
wait "${STREAM_PID}" || true
check_stream "quorum" "${out6}" "$(leader_now "${survivor}")"
errs6="$(awk '$4 == "error" {$1 = $2 = $3 = $4 = ""; print substr($0, 5)}' <<<"${STREAM_TABLE}" | sort | uniq -c)"
log "quorum: errors seen: ${errs6//$'\n'/; }"
# The stream's exports sent after the Engine said it had no leader and
# answered before it said so for the last time before the restart.
window6="$(awk -v a="${noleader_at}" -v b="${held6_at}" '$2 >= a && $2 + $3 <= b' <<<"${STREAM_TABLE}")"
in6="$(grep -c . <<<"${window6}" || true)"
off6="$(grep -vF " error Failed to execute handler: ${noleader}" <<<"${window6}" | cut -c1-160 | paste -sd ';' || true)"
log "quorum: ${in6} exports of the stream sent and answered in the $((held6_at - noleader_at)) ms the Engine showed no leader"
# Observed, not judged: which of the stream's keys met the window is chance.
health6="$(awk '$4 == "error" && /does not have a leader/ {print $1}' <<<"${STREAM_TABLE}" |
  while read -r id; do grep -cx "${id} swarm.managers.health" "${out6}.keys" || true; done | grep -c '^1$' || true)"
log "quorum: observed: ${health6} of the stream's managers health exports met the no-leader answer"
if [[ -n "${noleader}" && "${held6}" == "${noleader}" ]]; then
  check "quorum: each of the ${in6} exports sent while the Engine had no leader fails with its no-leader text" \
    [ "${in6}" -ge 1 -a -z "${off6}" ] -- "others: ${off6:-none}"
else
  printf 'SKIP: %s: %s: the Engine said "%s" before the restart, so they show nothing\n' "${SUITE}" \
    "quorum: the stream's exports while the Engine had no leader" "${held6:0:80}"
fi
first_noleader="$(awk -v k="${killed6}" '$4 == "error" && /does not have a leader/ {print $2 - k}' <<<"${STREAM_TABLE}" | head -n 1)"
last_deadline="$(awk -v k="${killed6}" '$4 == "error" && /deadline exceeded/ {print $2 - k}' <<<"${STREAM_TABLE}" | tail -n 1)"
log "quorum: exports sent up to ${last_deadline:-?} ms after the kill timed out in the Engine; from ${first_noleader:-?} ms on the Engine said it had no leader"
recovered="$(awk -v r="${restarted6}" '$2 >= r && $4 == "value" {print $2 + $3 - r}' <<<"${STREAM_TABLE}" | head -n 1)"
log "quorum: node${victim}'s dockerd answers ${back_ms} ms after its restart, names a leader after ${leader6_ms} ms; exports recover after ${recovered:-never} ms"

# --- 7. a failing service ----------------------------------------------------

if needs_keys "failing service" swarm.services.stats; then
  log "7. a failing service"
  # Fails three times, then the Engine gives up: a stable failure history.
  create --name failing --restart-condition on-failure --restart-max-attempts 2 --restart-delay 1s \
    "${IMAGE}" sh -c 'exit 3'
  failed_three() {
    [[ "$(dk service ps --no-trunc --format '{{.CurrentState}}' failing | grep -c '^Failed ')" == 3 ]]
  }
  wait_until "${SETTLE_LIMIT}" failed_three || fail "failing: three failed tasks within ${SETTLE_LIMIT} s"
  fid="$(dk service inspect --format '{{.ID}}' failing)"
  newest="$(docker_last_error "${fid}")"
  # The client's ERROR column puts the text in double quotes.
  shown="$(dk service ps --no-trunc --format '{{.Error}}' failing | sed 's/^"\(.*\)"$/\1/' | sort -u | paste -sd ';')"
  log "failing: docker service ps --no-trunc shows the errors ${shown}"
  stats="$(plug swarm.services.stats)"
  check "failing: last_error is the Engine's text of its newest failed task, as the client shows it" \
    [ "$(stats_field "${stats#value }" "${fid}" last_error)" == "${newest}" -a "${newest}" == "task: non-zero exit (3)" \
      -a "${shown}" == "task: non-zero exit (3)" ] -- "client: ${newest} (${shown})" "stats: ${stats}"
  stats_agree "failing" "${fid}" failing
fi
source "${HERE}/jobs_checks.sh"  # jobs, reservations, a cut-off worker, a global crash
