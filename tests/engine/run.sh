#!/usr/bin/env bash
# Runs the shipped plugin against a real Docker Engine in swarm mode and checks
# every metric key against what the docker client itself reports.
#
# usage: run.sh [PLUGIN [AGENT_DRIVER]]
#   PLUGIN        default ${BUILD_DIR}/src/main/docker-swarm-plugin
#   AGENT_DRIVER  default ${BUILD_DIR}/tools/agent-driver
#
# The Engine is private to this run: its own data and exec roots under a fresh
# temporary directory, a network namespace holding only loopback (so nothing
# can leave the machine), and a mount namespace with a tmpfs on /run so that
# the Engine's socket is /var/run/docker.sock there, which is the path the
# plugin reads, while the machine's own /var/run stays untouched. Everything
# that talks to the Engine (docker client, agent driver, plugin) is run inside
# those namespaces with nsenter.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly HERE
SUITE=engine
# shellcheck source=tests/engine/lib.sh
source "${HERE}/lib.sh"
BUILD_DIR="${BUILD_DIR:-${HERE}/../../build}"
PLUGIN="${1:-${BUILD_DIR}/src/main/docker-swarm-plugin}"
DRIVER="${2:-${BUILD_DIR}/tools/agent-driver}"
if [[ $# -lt 2 && ! -x "${DRIVER}" ]]; then DRIVER="${BUILD_DIR}/tools/agent_driver/agent-driver"; fi

readonly IMAGE=orv/busybox:local
# Generous for a loaded two-core machine; the time taken is printed, not judged.
readonly SETTLE_SECONDS=240

SUMMARY=0
WORK=""
HOLDER=""
DOCKERD_PID=""
CONTAINERD_PID=""
CGROUP_NAME=""

# --- prerequisites -----------------------------------------------------------

suite_prereqs "a private dockerd needs"

# --- cleanup, armed before anything is started -------------------------------

cleanup() {
  local rc=$? begun=${SECONDS}
  trap - EXIT INT TERM
  set +e
  restore_policy
  private_engine_stop
  if ((rc != 0 && SKIPPED == 0)) && [[ -n "${WORK}" && -s "${WORK}/dockerd.log" ]]; then
    echo "--- last lines of dockerd.log ---" >&2
    tail -n 25 "${WORK}/dockerd.log" >&2
  fi
  if [[ -n "${WORK}" ]]; then
    rm -rf "${WORK}"
    log "stopped and cleaned up in $((SECONDS - begun)) s"
  fi
  if ((rc != 0 && SKIPPED == 0 && SUMMARY == 0)); then
    log "${PASSED} passed, $((FAILED + 1)) failed (the run stopped early)"
  fi
  exit "${rc}"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command inside the Engine's namespaces, with a clean docker client
# environment (no contexts or hosts of the machine's user leak in).
# IN_NS is set once the holder runs; DOCKER_IN_NS serves xargs.
IN_NS=()
DOCKER_IN_NS=()
in_ns() { "${IN_NS[@]}" "$@"; }
dk() { "${DOCKER_IN_NS[@]}" "$@"; }
remove_services() {
  local ids
  mapfile -t ids < <(dk service ls -q)
  if ((${#ids[@]})); then dk service rm "${ids[@]}" >/dev/null; fi
}

# --- the private Engine ------------------------------------------------------

private_engine_start orv-engine

# --- a local image, since no registry is reachable ---------------------------

busybox_rootfs_tar "${WORK}/rootfs" "${WORK}/rootfs.tar"
dk import --change 'CMD ["/bin/sh"]' --change 'ENV PATH=/bin' \
  "${WORK}/rootfs.tar" "${IMAGE}" >/dev/null

# --- the workload ------------------------------------------------------------

cat >"${WORK}/shop.yml" <<EOF
version: "3.8"
services:
  web:
    image: ${IMAGE}
    command: ["sh", "-c", "${IDLE_CMD}"]
    deploy:
      replicas: 2
  worker:
    image: ${IMAGE}
    command: ["sh", "-c", "trap 'exit 1' TERM; sleep 2 & wait \$\$!; exit 1"]
    deploy:
      restart_policy:
        condition: on-failure
        delay: 5s
EOF
cat >"${WORK}/db.yml" <<EOF
version: "3.8"
services:
  postgres:
    image: ${IMAGE}
    command: ["sh", "-c", "${IDLE_CMD}"]
  redis:
    image: ${IMAGE}
    command: ["sh", "-c", "${IDLE_CMD}"]
EOF
dk stack deploy --resolve-image never -c "${WORK}/shop.yml" shop >/dev/null
dk stack deploy --resolve-image never -c "${WORK}/db.yml" db >/dev/null

create --name loner "${IMAGE}" sh -c "${IDLE_CMD}"
create --name agent --mode global "${IMAGE}" sh -c "${IDLE_CMD}"
create --name idle --replicas 0 "${IMAGE}" sh -c "${IDLE_CMD}"
# A stack label that says "standalone" must look like no stack label at all.
create --name tool --label com.docker.stack.namespace=standalone "${IMAGE}" sh -c "${IDLE_CMD}"
# Fails three times, then the Engine gives up: a stable failure history.
create --name flaky --restart-condition on-failure --restart-max-attempts 2 \
  --restart-delay 1s "${IMAGE}" sh -c 'exit 3'
# Runs once and is done: a complete task is no running one.
create --name oneshot --restart-condition none "${IMAGE}" true
# Rejected over and over: the image is nowhere.
create --name ghost --restart-delay 3s orv/absent:none sh -c "${IDLE_CMD}"

# --- wait for the tasks to settle --------------------------------------------

# Polls the check $1 each second until it holds; after SETTLE_SECONDS the
# suite ends with "$2 after N s" and the Engine's list of services.
settle() {
  local deadline=$((SECONDS + SETTLE_SECONDS))
  until "$1"; do
    if ((SECONDS >= deadline)); then
      dk service ls >&2 || true
      die "$2 after ${SETTLE_SECONDS} s"
    fi
    sleep 1
  done
}

# Current-state words ("Running", "Failed", ...) of all tasks of a service.
task_states() { dk service ps --no-trunc --format '{{.CurrentState}}' "$1" | awk '{print $1}'; }

settled() {
  local s
  for s in shop_web:2/2 db_postgres:1/1 db_redis:1/1 loner:1/1 agent:1/1 idle:0/0 tool:1/1; do
    [[ "$(replicas_of "${s%%:*}")" == "${s#*:}" ]] || return 1
  done
  [[ "$(task_states flaky | grep -c '^Failed$')" == 3 ]] || return 1
  [[ "$(task_states oneshot)" == Complete ]] || return 1
  (($(task_states shop_worker | grep -c '^Failed$') >= 1)) || return 1
  (($(task_states ghost | grep -c '^Rejected$') >= 1)) || return 1
}

started=${SECONDS}
settle settled "workload not settled"
log "workload settled in $((SECONDS - started)) s"

# --- every key through the shipped binary ------------------------------------

# Service IDs and names as the Engine's own client lists them.
declare -A NAME_OF STACK_OF DOCKER_STACKS
SERVICE_IDS=()
while IFS='|' read -r id name; do
  SERVICE_IDS+=("${id}")
  NAME_OF[${id}]="${name}"
  STACK_OF[${id}]=standalone
done < <(dk service ls -q | xargs "${DOCKER_IN_NS[@]}" service inspect --format '{{.ID}}|{{.Spec.Name}}')
# A service's stack is the one `docker stack services` lists it under.
for stack in $(dk stack ls --format '{{.Name}}'); do
  DOCKER_STACKS[${stack}]=1
  for id in $(dk stack services --format '{{.ID}}' "${stack}"); do
    for full in "${SERVICE_IDS[@]}"; do
      if [[ "${full}" == "${id}"* ]]; then STACK_OF[${full}]="${stack}"; fi
    done
  done
done
key_of() {
  local stack="${STACK_OF[$1]}"
  if [[ "${stack}" == standalone ]]; then echo "${NAME_OF[$1]}"; else echo "${stack}_${NAME_OF[$1]}"; fi
}

check_services_discovery() {
  local got value want have id
  got="$(plug swarm.services.discovery)"
  value="${got#value }"
  if [[ "${got}" != value\ * ]] || ! jq -e 'type == "array"' <<<"${value}" >/dev/null 2>&1; then
    fail "services discovery is a JSON array" "got: ${got}"
    return
  fi
  if [[ "$(jq -c . <<<"${value}")" == "${value}" ]] &&
    jq -e 'all(.[]; keys_unsorted == ["{#SERVICE.ID}","{#SERVICE.NAME}","{#STACK.NAME}","{#SERVICE.KEY}"])' \
      <<<"${value}" >/dev/null; then
    pass "services discovery is compact, members in order"
  else
    fail "services discovery is compact, members in order" "got: ${value}"
  fi
  want="$(for id in "${SERVICE_IDS[@]}"; do
    printf '%s|%s|%s|%s\n' "${id}" "${NAME_OF[${id}]}" "${STACK_OF[${id}]}" "$(key_of "${id}")"
  done | sort)"
  have="$(jq -r '.[] | [.["{#SERVICE.ID}"], .["{#SERVICE.NAME}"], .["{#STACK.NAME}"], .["{#SERVICE.KEY}"]] | join("|")' \
    <<<"${value}" | sort)"
  if [[ "${have}" == "${want}" ]]; then
    pass "services discovery lists every service with its stack and key"
  else
    fail "services discovery lists every service with its stack and key" \
      "$(diff <(echo "${want}") <(echo "${have}") | grep '^[<>]' | tr '\n' ';')"
  fi
}

check_stacks_discovery() {
  local got value want have=""
  got="$(plug swarm.stacks.discovery)"
  value="${got#value }"
  want="$(printf '%s\n' "${!DOCKER_STACKS[@]}" standalone | sort -u)"
  if [[ "${got}" == value\ * ]] && jq -e 'type == "array"' <<<"${value}" >/dev/null 2>&1; then
    have="$(jq -r '.[] | .["{#STACK.NAME}"]' <<<"${value}" | sort)"
  fi
  # Sorting would hide a name listed twice, so the compact text must also
  # hold exactly as many entries as there are names.
  if [[ "${have}" == "${want}" && "$(jq -c . <<<"${value}")" == "${value}" &&
        "$(jq length <<<"${value}")" == "$(wc -l <<<"${want}")" ]]; then
    pass "stacks discovery equals docker stack ls plus standalone"
  else
    fail "stacks discovery equals docker stack ls plus standalone" "want: ${want//$'\n'/ }" "got:  ${got}"
  fi
}

check_service() {
  local id="$1" name="${NAME_OF[$1]}" key
  key="$(key_of "$1")"
  local ident
  # The three identifiers the discovery hands out all resolve to this service
  # (outside a stack the key is the name).
  for ident in $(printf '%s\n' "${id}" "${name}" "${key}" | sort -u); do
    agree "replicas_desired ${name} by ${ident}" "docker_desired ${id}" \
      swarm.service.replicas_desired "${ident}"
  done
  agree "replicas_running ${name}" "docker_running ${id}" swarm.service.replicas_running "${key}"
  agree "tasks ${name}" "docker_tasks ${id}" swarm.service.tasks "${key}"
  agree "restarts ${name}" "docker_restarts ${id}" swarm.service.restarts "${key}"
  agree "last_restart ${name}" "docker_last_restart ${id}" swarm.service.last_restart "${name}"
}

# The health the client's view gives for stack $1.
stack_health() {
  local id ids=()
  for id in "${SERVICE_IDS[@]}"; do
    if [[ "${STACK_OF[${id}]}" == "$1" ]]; then ids+=("${id}"); fi
  done
  docker_health "${ids[@]}"
}

# The one-line form shows a text value as its content, so the JSON types of
# the values are checked on the Export Responses themselves: integers travel as
# numbers, discovery and health as strings holding JSON.
check_wire_types() {
  local service="$1" stack="$2" out want got
  out="$(in_ns "${DRIVER}" --timeout="${DRIVER_WAIT_MS}" "${PLUGIN}" -- 'register 6.4.0' 'wait 1' start \
    'export swarm.services.discovery' 'export swarm.stacks.discovery' \
    "export swarm.service.replicas_desired ${service}" \
    "export swarm.service.replicas_running ${service}" \
    "export swarm.service.restarts ${service}" "export swarm.service.tasks ${service}" \
    "export swarm.service.last_restart ${service}" "export swarm.stack.health ${stack}" \
    'wait 8' terminate expectexit 2>&1)" || true
  want="$(printf '%s\n' '3 string' '4 string' '5 number' '6 number' '7 number' '8 number' \
    '9 number' '10 string')"
  got="$(grep '^{' <<<"${out}" | jq -r 'select(.type == 7) | "\(.id) \(.value | type)"' 2>/dev/null |
    sort -n || true)"
  if [[ "${got}" == "${want}" ]]; then
    pass "value types on the wire"
  else
    fail "value types on the wire" "want: ${want//$'\n'/ }" "got:  ${got//$'\n'/ }" \
      "$(grep '"type":7' <<<"${out}" | tr '\n' ' ')"
  fi
}

log "checking ${#SERVICE_IDS[@]} services through $(basename "${PLUGIN}")"
check_wire_types shop_shop_web shop
check_services_discovery
check_stacks_discovery
for id in "${SERVICE_IDS[@]}"; do check_service "${id}"; done
for stack in $(printf '%s\n' "${!DOCKER_STACKS[@]}" standalone | sort -u); do
  agree "stack health ${stack}" "stack_health ${stack}" swarm.stack.health "${stack}"
done

# The whole-swarm figures against the single keys and the client's view.
if needs_keys "services stats" swarm.services.stats; then
  check_stats_names ""
  for id in "${SERVICE_IDS[@]}"; do stats_agree "${NAME_OF[${id}]}" "${id}" "$(key_of "${id}")"; done
  flaky_id="$(dk service inspect --format '{{.ID}}' flaky)"
  stats="$(plug swarm.services.stats)"
  check "flaky: last_error is its newest failed task's \"task: non-zero exit (3)\"" \
    [ "$(stats_field "${stats#value }" "${flaky_id}" last_error)" == "task: non-zero exit (3)" ] -- "stats: ${stats}"
fi

# --- the Engine's own counts, jobs, stuck tasks, updates, capacity ------------

# Services of their own, created once the checks above are done, so that the
# workload they judge stays as it was. Each waits on the Engine's state first;
# the figures are then judged against a view that holds still around them.
# `fixed` crashes until its environment is fixed by an update; `paused`
# breaks on its update, which the Engine then pauses.
CRASH_CMD="test -n \"\${ORV_FIXED}\" || exit 3; ${IDLE_CMD}"
BREAK_CMD="test -z \"\${ORV_BROKEN}\" || exit 3; ${IDLE_CMD}"
# shellcheck disable=SC2016  # jq's variables
engine_counts_and_updates() {
  local begun=${SECONDS} started=${SECONDS} id s stats got
  create --name job --mode replicated-job --replicas 2 "${IMAGE}" true
  create --name gjob --mode global-job "${IMAGE}" true
  create --name stuck --constraint node.labels.orv.none==yes "${IMAGE}" sh -c "${IDLE_CMD}"
  create --name rolling --replicas 2 --update-monitor 1s "${IMAGE}" sh -c "${IDLE_CMD}"
  create --name paused --restart-condition none --update-monitor 5s --update-failure-action pause "${IMAGE}" sh -c "${BREAK_CMD}"
  create --name fixed --restart-condition on-failure --restart-max-attempts 1 --restart-delay 1s \
    "${IMAGE}" sh -c "${CRASH_CMD}"
  create --name reserved --replicas 2 --reserve-cpu 0.25 --reserve-memory 32M "${IMAGE}" sh -c "${IDLE_CMD}"
  declare -gA RID=()
  for s in job gjob stuck rolling paused fixed reserved; do
    RID[${s}]="$(dk service inspect --format '{{.ID}}' "${s}")"
  done

  # A mode comes from the service's definition and holds from the start.
  stats="$(plug swarm.services.stats)"
  check "job: mode replicated-job" [ "$(stats_field "${stats#value }" "${RID[job]}" mode)" == replicated-job ] -- "stats: ${stats:0:300}"
  check "gjob: mode global-job" [ "$(stats_field "${stats#value }" "${RID[gjob]}" mode)" == global-job ] -- "stats: ${stats:0:300}"
  check "stats: task_states has every state, in the Engine's lifecycle order" \
    [ "$(jq -c --arg id "${RID[stuck]}" '.[] | select(.id == $id) | .task_states | keys_unsorted' <<<"${stats#value }" 2>/dev/null)" == \
      "$(jq -nc '$ARGS.positional' --args "${TASK_STATES[@]}")" ] -- "stats: ${stats:0:400}"

  first_phase() {
    [[ "$(docker_replicas "${RID[job]}")" == *"(2/2 completed)" ]] || return 1
    [[ "$(docker_replicas "${RID[gjob]}")" == *"(1/1 completed)" ]] || return 1
    [[ "$(task_states stuck)" == Pending ]] || return 1
    [[ "$(dk service ps --no-trunc --format '{{.Error}}' stuck)" == *"no suitable node"* ]] || return 1
    replicas_is rolling 2/2 && replicas_is paused 1/1 && replicas_is reserved 2/2 || return 1
    [[ "$(task_states fixed | grep -c '^Failed$')" == 2 ]]
  }
  settle first_phase "new services not settled"
  log "jobs done, stuck task pending, services running in $((SECONDS - started)) s"

  # fixed's update must start in a later second than its last failure, or
  # "older than the running task" could not tell one from the other.
  local failed_at
  failed_at="$(docker_task_view "${RID[fixed]}" | jq -r .last_error_at)"
  while (($(date +%s) <= failed_at)); do sleep 0.2; done
  dk service update --detach --quiet --env-add ORV_V=2 rolling >/dev/null
  dk service update --detach --quiet --env-add ORV_BROKEN=1 paused >/dev/null
  dk service update --detach --quiet --env-add ORV_FIXED=1 fixed >/dev/null
  second_phase() {
    [[ "$(docker_update_state "${RID[rolling]}")" == completed ]] || return 1
    [[ "$(docker_update_state "${RID[paused]}")" == paused ]] || return 1
    [[ "$(docker_update_state "${RID[fixed]}")" == completed ]] && replicas_is fixed 1/1
  }
  started=${SECONDS}
  settle second_phase "updates not done"
  log "rolling update completed, paused update paused, fixed runs in $((SECONDS - started)) s"

  # desired_tasks, running_tasks (and completed_tasks of jobs) are the client's
  # REPLICAS: the global service wants 1 task on this one node.
  local agent_id
  agent_id="$(dk service inspect --format '{{.ID}}' agent)"
  for s in agent job gjob stuck rolling reserved; do
    id="${RID[${s}]:-${agent_id}}"
    if [[ "${s}" == *job ]]; then
      steady "${s}: the Engine's counts are the client's REPLICAS $(docker_replicas "${id}")" \
        "docker_engine_counts ${id}" "$(stats_pick "${id}" desired_tasks running_tasks completed_tasks)" swarm.services.stats
      check "${s}: all its completions done" holds --arg id "${id}" --argjson n "$([[ ${s} == job ]] && echo 2 || echo 1)" \
        '.[] | select(.id == $id) | .completed_tasks == $n' <<<"${STEADY_VALUE:-null}"
    else
      steady "${s}: the Engine's counts are the client's REPLICAS $(docker_replicas "${id}")" \
        "docker_engine_counts ${id}" "$(stats_pick "${id}" desired_tasks running_tasks)" swarm.services.stats
    fi
  done
  # A job has no desired count of the single keys' kind.
  check "jobs: replicas_desired null" holds --arg j "${RID[job]}" --arg g "${RID[gjob]}" \
    '[.[] | select(.id == $j or .id == $g) | .replicas_desired] == [null, null]' <<<"${STEADY_VALUE:-null}"

  # The stuck task: pending for ever, with the scheduler's refusal.
  steady "stuck: task states, pending_since and last_error as the client inspects its task" \
    "docker_task_view ${RID[stuck]}" "$(stats_pick "${RID[stuck]}" task_states pending_since last_error last_error_at)" \
    swarm.services.stats
  got="$(jq -c --arg id "${RID[stuck]}" '.[] | select(.id == $id) | [.task_states.pending, .pending_since, .last_error]' <<<"${STEADY_VALUE}" 2>/dev/null)"
  check "stuck: 1 pending task since its creation, last_error the scheduler's refusal: ${got}" \
    holds --argjson c "$(docker_task_lines "${RID[stuck]}" | jq -s 'map(.created) | min')" \
    '.[0] == 1 and .[1] == $c and (.[2] | startswith("no suitable node"))' <<<"${got:-null}"
  stats_agree "stuck" "${RID[stuck]}" stuck

  # Updates: the times and the Engine's message as inspect shows them.
  local -A upd=()
  for s in rolling paused fixed; do
    steady "${s}: update as inspect shows it" "docker_update_view ${RID[${s}]}" \
      "$(stats_pick "${RID[${s}]}" update_state update_started update_completed update_message)" swarm.services.stats
    upd[${s}]="${STEADY_VALUE}"
  done
  check "rolling: update started before it completed, with the message \"update completed\"" \
    holds --arg id "${RID[rolling]}" '.[] | select(.id == $id)
      | .update_started > 0 and .update_completed >= .update_started and .update_message == "update completed"' \
    <<<"${upd[rolling]:-null}"
  check "paused: update_completed 0 while paused, the message names the failed task" \
    holds --arg id "${RID[paused]}" '.[] | select(.id == $id)
      | .update_started > 0 and .update_completed == 0 and (.update_message | startswith("update paused due to failure"))' \
    <<<"${upd[paused]:-null}"

  # A crash that an update fixed: the error stays, but its time is older than
  # the running task's start.
  steady "fixed: last_error and last_error_at as the client inspects its tasks" \
    "docker_task_view ${RID[fixed]}" "$(stats_pick "${RID[fixed]}" task_states pending_since last_error last_error_at)" \
    swarm.services.stats
  local run_at
  run_at="$(docker_task_lines "${RID[fixed]}" | jq -s '[.[] | select(.state == "running") | .at] | max')"
  got="$(jq -c --arg id "${RID[fixed]}" '.[] | select(.id == $id) | [.last_error, .last_error_at]' <<<"${STEADY_VALUE}" 2>/dev/null)"
  check "fixed: last_error_at older than its running task's start (${run_at}): ${got}" \
    holds --argjson r "${run_at:-0}" '.[0] == "task: non-zero exit (3)" and .[1] > 0 and .[1] < $r' <<<"${got:-null}"

  # Capacity: the two reserved tasks on the one node, beside the others' none.
  if needs_keys "reservations" swarm.nodes.resources; then
    steady "nodes resources: capacity, tasks and reservations as node inspect and node ps show them" \
      docker_resources_view "${RESOURCES_PICK}" swarm.nodes.resources
    check "nodes resources: the node has 0.5 CPUs and 64 MiB reserved by reserved's 2 tasks" \
      holds 'length == 1 and .[0].cpus_reserved == 0.5 and .[0].memory_reserved == 67108864 and .[0].cpus > 0' \
      <<<"${STEADY_VALUE:-null}" -- "resources: ${STEADY_VALUE}"
  fi
  log "the Engine's counts, jobs, stuck task, updates and capacity checked in $((SECONDS - begun)) s"
}
if needs_keys "the Engine's counts, jobs, updates and capacity" swarm.services.stats swarm.node.local; then
  engine_counts_and_updates
  steady "node local on the manager is the client's docker info" docker_local_view "${LOCAL_PICK}" swarm.node.local
  check "node local: active, a manager, 1 remote manager" \
    holds '.state == "active" and .control_available and .remote_managers == 1 and .managers == 1 and .nodes == 1 and .cluster_id != ""' \
    <<<"${STEADY_VALUE:-null}"
fi

# Names the client shows but the plugin must not take: the stack's short
# service name, and a stack named in other letter case.
expect "short compose name is no identifier" \
  "error Failed to execute handler: service not found: web." swarm.service.replicas_desired web
expect "stack names are case-sensitive" \
  "error Failed to execute handler: stack not found: SHOP." swarm.stack.health SHOP

# An Engine that has left the swarm answers with an error status; its message
# must reach the agent unchanged inside the handler's context.
remove_services
dk swarm leave --force >/dev/null
noswarm="$(in_ns curl -sS --unix-socket /var/run/docker.sock http://localhost/v1.41/services |
  jq -r .message)"
expect "engine error status after swarm leave" \
  "error Failed to execute handler: ${noswarm}" swarm.services.discovery
# The one key that answers outside a swarm: the node is inactive there.
if needs_keys "node local after swarm leave" swarm.node.local; then
  steady "node local after swarm leave is the client's docker info" docker_local_view "${LOCAL_PICK}" swarm.node.local
  check "node local after swarm leave: inactive, no node ID, cluster or managers" \
    holds '.state == "inactive" and .node_id == "" and (.control_available | not) and .remote_managers == 0
      and .managers == 0 and .nodes == 0 and .cluster_id == "" and .engine_version != ""' <<<"${STEADY_VALUE:-null}"
fi

# A stopped Engine takes its socket with it. The cause's wording is the HTTP
# library's, so only the chain around it is compared.
stop_pid "${DOCKERD_PID}" 20
stop_pid "${CONTAINERD_PID}" 10
got="$(plug swarm.stacks.discovery)"
if [[ "${got}" == "error Failed to execute handler: cannot fetch data: "*. &&
      "${got}" != *..  ]]; then
  pass "engine stopped: ${got#error }"
else
  fail "engine stopped" "want: error Failed to execute handler: cannot fetch data: <cause>." \
    "got:  ${got}"
fi

# --- summary -----------------------------------------------------------------

SUMMARY=1
log "${PASSED} passed, ${FAILED} failed"
((FAILED == 0))
