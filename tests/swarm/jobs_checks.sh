# Sourced by run.sh once its own sections are done: jobs as the client counts
# them, reservations as the scheduler holds them, and the alarms of a cut-off
# worker and of a global service that crashes on every node. Every value is
# judged against the Engine's own state read before and after the plugin's
# session; every wait on the Engine ends at a deadline, never at a time.
# shellcheck shell=bash

log "8. jobs, reservations, a cut-off worker, a global crash"
begun8=${SECONDS}

# A manager that answers (earlier sections may have stopped some), and the
# worker, brought back if an earlier section stopped it.
JM=""
for ((n = 1; n <= MANAGERS; n++)); do
  if alive "${DOCKERD_PID[n]}" && dkn "${n}" node ls >/dev/null 2>&1; then JM=${n} && break; fi
done
[[ -n "${JM}" ]] || die "jobs: no manager answers"
CUR=${JM}
readonly JW=${NODES}
if ! alive "${DOCKERD_PID[JW]}"; then
  start_dockerd "${JW}"
  await_dockerd "${JW}" "${SETTLE_LIMIT}"
fi
worker_ready() { [[ "$(nodes_of "${JM}" | awk -v h="node${JW}" '$1 == h {print $2}')" == Ready ]]; }
wait_until "${SETTLE_LIMIT}" worker_ready || die "jobs: node${JW} not Ready: $(nodes_of "${JM}" | tr '\n' ';')"

# Tasks that end only once they take a token from their own gate directory,
# so that a job holds still at a chosen count of completions.
GATES="${WORK}/gates"
TOKENS=0
gate_of() { mkdir -p "${GATES}/$1" && echo "${GATES}/$1"; }
give_tokens() {
  local i
  for ((i = 0; i < $2; i++)); do TOKENS=$((TOKENS + 1)) && touch "${GATES}/$1/tok.${TOKENS}"; done
}
# shellcheck disable=SC2016  # expanded in the task
readonly GATED_CMD='while :; do for f in /gate/tok.*; do
  if [ -e "$f" ] && mv "$f" "/gate/used.${f##*.}" 2>/dev/null; then exit 0; fi; done; sleep 0.2; done'
gated() {
  local name="$1"
  shift
  create --name "${name}" --mount "type=bind,source=$(gate_of "${name}"),target=/gate" "$@" \
    "${IMAGE}" sh -c "${GATED_CMD}"
}
# The client's whole REPLICAS column of service $1, "(C/T completed)" too.
job_replicas() { dk service ls --format '{{.Name}}|{{.Replicas}}' | awk -F'|' -v n="$1" '$1 == n {print $2}'; }
job_is() { [[ "$(job_replicas "$1")" == "$2" ]]; }
replicas_match() { [[ "$(job_replicas "$1")" =~ $2 ]]; }
sid_of() { dk service inspect --format '{{.ID}}' "$1"; }

# --- jobs --------------------------------------------------------------------

# job_agree LABEL NAME: the job's REPLICAS rendered from swarm.services.stats,
# "running_tasks/desired_tasks (completed_tasks/completions_wanted completed)",
# is one of the client's REPLICAS seen beside the session; JOB_VALUE is the
# job's object.
job_agree() {
  local label="$1" id states="${WORK}/jobs.states" got shown
  id="$(sid_of "$2")"
  for _ in 1 2 3 4; do
    watch_start "${states}" docker_replicas "${id}"
    got="$(plug swarm.services.stats)"
    watch_stop "${states}" docker_replicas "${id}"
    JOB_VALUE="$(jq -c --arg id "${id}" 'first(.[] | select(.id == $id))' <<<"${got#value }" 2>/dev/null)"
    shown="$(jq -r '"\(.running_tasks)/\(.desired_tasks) (\(.completed_tasks)/\(.completions_wanted) completed)"' \
      <<<"${JOB_VALUE:-null}" 2>/dev/null)"
    if watched "${states}" "${shown}"; then
      pass "${label}: ${shown}, as the client shows it"
      return
    fi
    sleep 1
  done
  fail "${label}: the client's REPLICAS" "plugin: ${shown}" "client, in turn: $(watched_turns "${states}")"
}
# job_alarm LABEL WANT: whether the job alarm (completed_tasks below
# completions_wanted) on the last job_agree's object is WANT (true or false).
job_alarm() {
  check "$1: the job alarm (completed_tasks below completions_wanted) is ${2}" \
    holds "(.completed_tasks < .completions_wanted) == $2" <<<"${JOB_VALUE:-null}" -- "object: ${JOB_VALUE}"
}

gated j6 --mode replicated-job --replicas 6 --max-concurrent 2
gated j25 --mode replicated-job --replicas 2 --max-concurrent 5
# Not on a node an earlier section stopped: its task would wait for it.
gone=()
for h in $(nodes_of "${JM}" | awk '$2 != "Ready" {print $1}'); do gone+=(--constraint "node.hostname!=${h}"); done
gated gj --mode global-job "${gone[@]}"
wait_until "${SETTLE_LIMIT}" job_is j6 "2/2 (0/6 completed)" || unsettled j6
wait_until "${SETTLE_LIMIT}" replicas_match j25 '^2/5 \(0/2 completed\)$' || unsettled j25
wait_until "${SETTLE_LIMIT}" replicas_match gj '^([1-9][0-9]*)/\1 \(0/\1 completed\)$' || unsettled gj
gj_nodes="$(job_replicas gj | cut -d/ -f1)"
# Mid-run: two of j6's six done, one node of the global job still running.
give_tokens j6 2
give_tokens gj $((gj_nodes - 1))
wait_until "${SETTLE_LIMIT}" job_is j6 "2/2 (2/6 completed)" || unsettled j6
wait_until "${SETTLE_LIMIT}" job_is gj "1/1 ($((gj_nodes - 1))/${gj_nodes} completed)" || unsettled gj
job_agree "jobs: j6 (6 by 2) mid-run" j6
job_alarm "jobs: j6 mid-run" true
job_agree "jobs: j25 (2 by 5) mid-run" j25
job_alarm "jobs: j25 mid-run" true
job_agree "jobs: gj (global, one node still running)" gj
job_alarm "jobs: gj mid-run" true
give_tokens j6 4
give_tokens j25 2
give_tokens gj 1
wait_until "${SETTLE_LIMIT}" job_is j6 "0/2 (6/6 completed)" || unsettled j6
wait_until "${SETTLE_LIMIT}" job_is j25 "0/5 (2/2 completed)" || unsettled j25
wait_until "${SETTLE_LIMIT}" job_is gj "0/0 (${gj_nodes}/${gj_nodes} completed)" || unsettled gj
for j in j6 j25 gj; do
  job_agree "jobs: ${j} done" "${j}"
  job_alarm "jobs: ${j} done" false
done
dk service rm j6 j25 gj >/dev/null

# --- reservations ------------------------------------------------------------

# On the worker, against its real memory: a task being stopped (desired
# remove, within its stop grace period) and a running job task (desired
# complete) each hold 30 %. A service that fits in what the plugin leaves free
# must be placed, one that does not must be refused; a global service refused
# there must not count.
log "8b. reservations on node${JW}"
mem="$(dk node inspect --format '{{.Description.Resources.MemoryBytes}}' "node${JW}")"
pin=(--constraint "node.hostname==node${JW}")
share=$((mem * 30 / 100))
# shellcheck disable=SC2016  # expanded in the task
create --name holder "${pin[@]}" --reserve-memory "${share}" --stop-grace-period 900s \
  "${IMAGE}" sh -c "trap '' TERM; while :; do sleep 1; done"
wait_until "${SETTLE_LIMIT}" replicas_is holder 1/1 || unsettled holder
dk service scale --detach holder=0 >/dev/null
gated jobhold --mode replicated-job "${pin[@]}" --reserve-memory "${share}"
wait_until "${SETTLE_LIMIT}" job_is jobhold "1/1 (0/1 completed)" || unsettled jobhold
# Both still hold their node: the stopping task running, desired to be
# removed (as a scale to 0 does) or shut down.
holding() {
  [[ "$(dk service ps --format '{{.DesiredState}} {{.CurrentState}}' holder | awk '{print $1, $2}')" =~ ^(Remove|Shutdown)\ Running$ ]] &&
    job_is jobhold "1/1 (0/1 completed)"
}
wait_until "${SETTLE_LIMIT}" holding || fail "reservations: holder stopping and jobhold running" \
  "holder: $(dk service ps --format '{{.DesiredState}} {{.CurrentState}}' holder | tr '\n' ';')"
# The worker's object in the last steady value.
worker_res() { jq -c --arg h "node${JW}" 'first(.[] | select(.hostname == $h))' <<<"${STEADY_VALUE:-null}"; }
steady "reservations: a stopping task and a running job task: nodes resources as node inspect and node ps show them" \
  docker_resources_view "${RESOURCES_PICK}" swarm.nodes.resources
res="$(worker_res)"
# shellcheck disable=SC2016  # jq's variable
check "reservations: node${JW} counts both tasks it holds, 2 × ${share} bytes" \
  holds --argjson s "${share}" '.memory_reserved >= 2 * $s and .tasks >= 2' <<<"${res:-null}" -- "node${JW}: ${res}"
free=$(($(jq '.memory_bytes - .memory_reserved' <<<"${res:-null}" 2>/dev/null || echo 0)))
margin=$((mem / 20))
# The scheduler's verdict on service $1: placed (running), refused (its
# error names insufficient resources), or "" while it has none yet.
verdict() {
  local line
  line="$(dk service ps --no-trunc --format '{{.CurrentState}}|{{.Error}}' "$1" | head -n 1)"
  case "${line}" in
    Running*) echo placed ;;
    *"insufficient resources"*) echo refused ;;
  esac
}
has_verdict() { [[ -n "$(verdict "$1")" ]]; }
create --name nofit "${pin[@]}" --reserve-memory $((free + margin)) "${IMAGE}" sh -c "${IDLE_CMD}"
wait_until "${SETTLE_LIMIT}" has_verdict nofit || true
check "reservations: a service reserving ${margin} bytes more than the $((free)) the plugin leaves free on node${JW} is refused" \
  [ "$(verdict nofit)" == refused ] -- "nofit: $(dk service ps --no-trunc --format '{{.CurrentState}} {{.Error}}' nofit | head -n 1)"
dk service rm nofit >/dev/null
create --name fits "${pin[@]}" --reserve-memory $((free - margin)) "${IMAGE}" sh -c "${IDLE_CMD}"
wait_until "${SETTLE_LIMIT}" has_verdict fits || true
check "reservations: a service reserving ${margin} bytes less than the plugin leaves free on node${JW} is placed" \
  [ "$(verdict fits)" == placed ] -- "fits: $(dk service ps --no-trunc --format '{{.CurrentState}} {{.Error}}' fits | head -n 1)"
check "reservations: holder still stopping and jobhold still running after the placements" holding
steady "reservations: with fits placed, nodes resources as node inspect and node ps show them" \
  docker_resources_view "${RESOURCES_PICK}" swarm.nodes.resources
res="$(worker_res)"
free=$(($(jq '.memory_bytes - .memory_reserved' <<<"${res:-null}" 2>/dev/null || echo 0)))
# A global service that fits everywhere but on the worker: its task there
# waits, refused, with the worker's ID.
create --name greedy --mode global --reserve-memory $((free + margin)) "${IMAGE}" sh -c "${IDLE_CMD}"
greedy_refused() {
  dk service ps --no-trunc --format '{{.Node}}|{{.CurrentState}}|{{.Error}}' greedy |
    grep -q "^node${JW}|Pending.*insufficient resources"
}
wait_until "${SETTLE_LIMIT}" greedy_refused ||
  fail "reservations: greedy refused on node${JW}" "$(dk service ps --no-trunc --format '{{.Node}} {{.CurrentState}} {{.Error}}' greedy | tr '\n' ';')"
res_before="${res}"
steady "reservations: a global task refused on node${JW}: nodes resources as node inspect and node ps show them" \
  docker_resources_view "${RESOURCES_PICK}" swarm.nodes.resources
res="$(worker_res)"
# Its reservation is what would show: the node's task count may move
# meanwhile with tasks of other services (a loaded run once saw one more,
# reserving nothing), and the steady check above has held that count to the
# Engine's own task list, in which the refused task is pending.
check "reservations: the refused task adds nothing to node${JW}" \
  [ "$(jq -c '.memory_reserved' <<<"${res:-null}")" == "$(jq -c '.memory_reserved' <<<"${res_before:-null}")" ] -- \
  "before: ${res_before}" "now: ${res}"
check "reservations: no node is reserved beyond its memory" \
  holds 'length > 0 and all(.[]; .memory_reserved <= .memory_bytes)' <<<"${STEADY_VALUE:-null}" -- \
  "resources: ${STEADY_VALUE}"
dk service rm greedy fits >/dev/null
give_tokens jobhold 1
# The stopping task would hold on for its whole grace period.
mapfile -t holder_ids < <(dkn "${JW}" ps -q --filter label=com.docker.swarm.service.name=holder)
((${#holder_ids[@]} == 0)) || dkn "${JW}" kill "${holder_ids[@]}" >/dev/null
dk service rm holder jobhold >/dev/null

# --- a global service crashing on every node ---------------------------------

# The client shows 0/0 and nothing waits, so neither desired_tasks above
# running_tasks nor pending_since tells; its newest error does, recent.
log "8c. a global service crashing on every node"
crash_start="$(date +%s)"
create --name crasher --mode global --restart-delay 1s "${IMAGE}" sh -c 'exit 3'
crashed() { [[ "$(dk service ps --format '{{.CurrentState}}' crasher | grep -c '^Failed ')" -ge 2 ]]; }
wait_until "${SETTLE_LIMIT}" crashed || fail "crasher: failed tasks within ${SETTLE_LIMIT} s"
got="$(plug swarm.services.stats)"
crasher="$(jq -c --arg id "$(sid_of crasher)" 'first(.[] | select(.id == $id))' <<<"${got#value }" 2>/dev/null)"
log "crasher: the client shows $(job_replicas crasher); the plugin desired/running $(jq -r '"\(.desired_tasks)/\(.running_tasks)"' <<<"${crasher:-null}"), pending_since $(jq -r .pending_since <<<"${crasher:-null}")"
# shellcheck disable=SC2016  # jq's variable
check "crasher: the alarm fires: last_error a non-zero exit at or after its creation" \
  holds --argjson t "${crash_start}" '(.last_error | startswith("task: non-zero exit")) and .last_error_at >= $t' \
  <<<"${crasher:-null}" -- "crasher: ${crasher}"
dk service rm crasher >/dev/null

# --- a worker cut off --------------------------------------------------------

# Its link down, the worker keeps saying active with its managers for a
# while, as its own /info does; the managers mark it down.
log "8d. node${JW} cut off"
nsenter --target "${BR_HOLDER}" --net -- ip link set "v${JW}" down
cut_at=${SECONDS}
worker_down() { [[ "$(nodes_of "${JM}" | awk -v h="node${JW}" '$1 == h {print $2}')" == Down ]]; }
wait_until "${SETTLE_LIMIT}" worker_down || fail "cut off: the managers mark node${JW} down within ${SETTLE_LIMIT} s"
log "cut off: node${JW} marked down $((SECONDS - cut_at)) s after its link went down"
nodes_agree "cut off"
# shellcheck disable=SC2016  # jq's variable
check "cut off: the alarm fires on the managers: node${JW} state down in swarm.nodes.status" \
  holds --arg h "node${JW}" 'any(.[]; .hostname == $h and .state == "down")' <<<"${NODES_VALUE:-null}"
CUR=${JW}
steady "cut off: node local on node${JW} is its own docker info" docker_local_view "${LOCAL_PICK}" swarm.node.local
log "cut off: node${JW} says of itself: $(jq -c '{state, error, remote_managers}' <<<"${STEADY_VALUE:-null}")"
CUR=${JM}
nsenter --target "${BR_HOLDER}" --net -- ip link set "v${JW}" up
wait_until "${SETTLE_LIMIT}" worker_ready || fail "cut off: node${JW} Ready again within ${SETTLE_LIMIT} s"
log "8: checked in $((SECONDS - begun8)) s"
