# shellcheck shell=bash
# Helpers shared by the suites that run the shipped plugin against real Docker
# Engines (tests/engine/run.sh, tests/swarm/run.sh). Sourced, never run.
#
# A suite sets SUITE (the prefix of its lines), defines `dk` (the docker client
# bound to the Engine it asks) and `in_ns` (runs a command where the plugin
# sees that Engine at /var/run/docker.sock), and sets PLUGIN, DRIVER, WORK.

# Exit status that ctest counts as a skip (SKIP_RETURN_CODE of the tests).
readonly SKIP_STATUS=77

# Shell loop that ends at once on SIGTERM; sh as a container's first process
# would otherwise ignore the signal and hold every stop for the grace period.
# shellcheck disable=SC2034  # the suites' service command
readonly IDLE_CMD="trap 'exit 0' TERM; while :; do sleep 1; done"

# The agent driver's deadline for each wait in the suites' one-off sessions:
# well past the plugin's own 30 s limit per Engine request, so that the
# plugin's limit decides, not how fast the machine answers.
# shellcheck disable=SC2034  # used by the suites too
readonly DRIVER_WAIT_MS=90000

SKIPPED=0
PASSED=0
FAILED=0

log() { printf '%s: %s\n' "${SUITE}" "$*"; }
die() { printf '%s: FATAL: %s\n' "${SUITE}" "$*" >&2; exit 1; }
skip() {
  printf 'SKIP: %s: %s\n' "${SUITE}" "$*"
  # shellcheck disable=SC2034  # read by the suite's exit trap
  SKIPPED=1
  exit "${SKIP_STATUS}"
}

pass() {
  PASSED=$((PASSED + 1))
  printf 'ok    %s\n' "$1"
}
fail() {
  FAILED=$((FAILED + 1))
  printf 'FAIL  %s\n' "$1"
  shift
  local line
  for line in "$@"; do printf '        %s\n' "${line}"; done
}
# check LABEL CONDITION-COMMAND... [-- DETAIL...]: passes when the command does.
check() {
  local label="$1" details=() cmd=()
  shift
  while (($#)) && [[ "$1" != -- ]]; do cmd+=("$1"); shift; done
  (($#)) && shift
  details=("$@")
  if "${cmd[@]}"; then pass "${label}"; else fail "${label}" "${details[@]}"; fi
}

# --- processes ---------------------------------------------------------------

alive() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 1
  [[ "${state}" != Z* ]]
}

# Waits up to $2 seconds for PID $1 to end.
wait_gone() {
  local deadline=$((SECONDS + $2))
  while alive "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# Ends PID $1 with TERM, then KILL after $2 seconds.
stop_pid() {
  [[ -n "$1" ]] && alive "$1" || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait_gone "$1" "$2" && return 0
  kill -KILL "$1" 2>/dev/null || true
  wait_gone "$1" 5 || true
}

# --- what the suites need on the machine -------------------------------------
#
# A test command must never remove or replace what the machine has, nor start
# a system service: an existing dockerd of any packaging is used as it is, and
# packages are installed only when the tool is missing, with apt-get refusing
# any removal and with service start-up denied while it runs.

# Overridable so that the prerequisite test can run against stand-ins.
DOCKERD_DIRS="${DOCKERD_DIRS:-/usr/sbin /usr/bin /usr/local/sbin /usr/local/bin}"
POLICY_RC_D="${POLICY_RC_D:-/usr/sbin/policy-rc.d}"
STATIC_BUSYBOX_PATHS="${STATIC_BUSYBOX_PATHS:-/bin/busybox /usr/bin/busybox}"
POLICY_SAVED=""

find_dockerd() {
  local d
  for d in ${DOCKERD_DIRS}; do
    if [[ -x "${d}/dockerd" ]]; then echo "${d}/dockerd"; return 0; fi
  done
  return 1
}

# The docker client that belongs to the Engine: beside dockerd or in /usr/bin
# (a newer client elsewhere on PATH may format its columns differently).
find_docker_client() {
  local d
  for d in "$(dirname "$1")" /usr/bin ${DOCKERD_DIRS}; do
    if [[ -x "${d}/docker" ]]; then echo "${d}/docker"; return 0; fi
  done
  command -v docker
}

# "20.10" and later count; prints the version found.
dockerd_version_ok() {
  local text major minor
  text="$("$1" --version 2>/dev/null)" || return 1
  [[ "${text}" =~ ([0-9]+)\.([0-9]+)\.[0-9]+ ]] || return 1
  echo "${BASH_REMATCH[0]}"
  major=$((10#${BASH_REMATCH[1]}))
  minor=$((10#${BASH_REMATCH[2]}))
  ((major > 20 || (major == 20 && minor >= 10)))
}

static_busybox() {
  local b
  for b in ${STATIC_BUSYBOX_PATHS}; do
    [[ -x "${b}" ]] || continue
    # A dynamic busybox would find no libraries inside the image.
    if ! LC_ALL=C ldd "${b}" >/dev/null 2>&1; then echo "${b}"; return 0; fi
  done
  return 1
}

# Puts back the policy-rc.d that was there before (or none).
restore_policy() {
  [[ -n "${POLICY_SAVED}" ]] || return 0
  rm -f "${POLICY_RC_D}"
  if [[ "${POLICY_SAVED}" != none ]]; then mv -f "${POLICY_SAVED}" "${POLICY_RC_D}"; fi
  POLICY_SAVED=""
}

# apt_install PACKAGE...: installs without removing anything and without
# starting services; on failure APT_WHY holds apt's complaint. Runs in the
# suite's own shell, so that its exit trap can still put policy-rc.d back.
APT_WHY=""
apt_install() {
  local rc=0 out
  if [[ -e "${POLICY_RC_D}" ]]; then
    POLICY_SAVED="$(mktemp "${POLICY_RC_D}.orv-saved.XXXXXX")"
    cp -p "${POLICY_RC_D}" "${POLICY_SAVED}"
  else
    POLICY_SAVED=none
  fi
  printf '#!/bin/sh\n# Written by a test run while it installs packages: no service starts.\nexit 101\n' \
    >"${POLICY_RC_D}.orv-new"
  chmod 755 "${POLICY_RC_D}.orv-new"
  mv -f "${POLICY_RC_D}.orv-new" "${POLICY_RC_D}"
  export DEBIAN_FRONTEND=noninteractive
  local cmd=(apt-get install -y --no-remove --no-install-recommends "$@")
  out="$("${cmd[@]}" 2>&1)" || {
    apt-get update >/dev/null 2>&1 || true
    out="$("${cmd[@]}" 2>&1)" || rc=$?
  }
  restore_policy
  if ((rc != 0)); then
    APT_WHY="$(grep -E '^E: ' <<<"${out}" | head -n 2 | paste -sd ' ')"
    return "${rc}"
  fi
}

# Sets DOCKERD, DOCKER and BUSYBOX, installing what is missing; skips the
# suite when that cannot be done soundly.
engine_prereqs() {
  local version missing=()
  if ! DOCKERD="$(find_dockerd)"; then
    log "no dockerd found: installing docker.io"
    apt_install docker.io ||
      skip "no dockerd here, and docker.io cannot be installed without removing anything: ${APT_WHY:-apt-get failed}"
    DOCKERD="$(find_dockerd)" || skip "docker.io installed, but no dockerd in ${DOCKERD_DIRS}"
  fi
  version="$(dockerd_version_ok "${DOCKERD}")" ||
    skip "${DOCKERD} is version ${version:-unknown}; the suite needs 20.10 or later"
  # shellcheck disable=SC2034  # the suite's client
  DOCKER="$(find_docker_client "${DOCKERD}")" || skip "no docker client beside ${DOCKERD}"

  BUSYBOX="$(static_busybox)" || missing+=(busybox-static)
  command -v jq >/dev/null || missing+=(jq)
  command -v curl >/dev/null || missing+=(curl)
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    apt_install "${missing[@]}" ||
      skip "cannot install ${missing[*]} without removing anything: ${APT_WHY:-apt-get failed}"
    BUSYBOX="$(static_busybox)" || skip "no static busybox after installing busybox-static"
  fi
  local tool
  for tool in nsenter unshare setsid setpriv ip; do
    command -v "${tool}" >/dev/null || skip "missing ${tool}"
  done
}

# The start every Engine suite shares: root (skipping with "not root: NEED
# root here ..." otherwise), engine_prereqs with the machine's policy-rc.d
# restored on exit, and PLUGIN and DRIVER checked and made absolute.
suite_prereqs() {
  # A rootless Engine would need its own tool chain; the suites run as root.
  if [[ ${EUID} -ne 0 ]]; then
    skip "not root: $1 root here (cgroups, overlay mounts, namespaces)"
  fi
  trap 'restore_policy' EXIT
  engine_prereqs
  [[ -x "${PLUGIN}" ]] || die "plugin binary not found: ${PLUGIN}"
  [[ -x "${DRIVER}" ]] || die "agent driver not found: ${DRIVER}"
  PLUGIN="$(readlink -f "${PLUGIN}")"
  DRIVER="$(readlink -f "${DRIVER}")"
}

# --- the image ---------------------------------------------------------------

# Writes a tar of a busybox root file system (no registry is reachable) to $2,
# built in directory $1.
busybox_rootfs_tar() {
  local dir="$1" applet
  mkdir -p "${dir}/bin"
  cp "${BUSYBOX}" "${dir}/bin/busybox"
  for applet in $("${dir}/bin/busybox" --list); do
    [[ "${applet}" == busybox ]] || ln -s busybox "${dir}/bin/${applet}"
  done
  tar -C "${dir}" -cf "$2" .
}

# --- the plugin through the agent driver -------------------------------------

# Exports KEY [PARAM...] through the agent driver and prints "value TEXT" or
# "error TEXT": the value as the agent receives it (a text value as its
# content), or the error text of the Export Response. The driver prints
# "KEY PARAM... = VALUE" or "KEY PARAM... error: TEXT"; on its stderr, apart
# from the plugin's log lines, it only reports trouble (the plugin exiting
# with a failure status, its stderr, a killed plugin), and that spoils the
# answer.
# A session beside another (a watch loop's) has a stderr file of its own.
plug() {
  local out rc=0 trouble err="${WORK}/driver.${BASHPID}.err"
  out="$(in_ns "${DRIVER}" --timeout="${DRIVER_WAIT_MS}" "${PLUGIN}" export "$@" 2>"${err}")" || rc=$?
  trouble="$(grep -v '^agent-driver: plugin log (' "${err}" | tr '\n' ' ' || true)"
  rm -f "${err}"
  if [[ -n "${trouble}" ]]; then
    printf 'driver reported (status %d): %s / %s\n' "${rc}" "${out}" "${trouble}"
  elif [[ ${rc} == 0 && "${out}" == "$* = "* ]]; then
    printf 'value %s\n' "${out#"$* = "}"
  elif [[ ${rc} == 1 && "${out}" == "$* error: "* ]]; then
    printf 'error %s\n' "${out#"$* error: "}"
  else
    printf 'driver failed (status %d): %s\n' "${rc}" "${out}"
  fi
}

# The docker view of one service, each printed as the plugin would.
docker_replicas() { dk service ls --filter "id=$1" --format '{{.Replicas}}'; }
docker_desired() { echo "value $(docker_replicas "$1" | cut -d/ -f2 | cut -d' ' -f1)"; }
docker_running() { echo "value $(docker_replicas "$1" | cut -d/ -f1)"; }
docker_tasks() { echo "value $(dk service ps -q --no-trunc "$1" | wc -l)"; }
docker_restarts() {
  echo "value $(dk service ps --no-trunc --format '{{.CurrentState}}' "$1" | grep -vc '^Running ' || true)"
}
docker_last_restart() {
  local newest=0 state stamp ids
  mapfile -t ids < <(dk service ps -q --no-trunc "$1")
  if ((${#ids[@]})); then
    while read -r state stamp; do
      if [[ "${state}" == running ]] && ((stamp > newest)); then newest=${stamp}; fi
    done < <(dk inspect --type task --format '{{.Status.State}} {{.Status.Timestamp.Unix}}' "${ids[@]}")
  fi
  echo "value ${newest}"
}

# REPLICAS of service NAME ("RUNNING/DESIRED"), as the client's list shows it.
replicas_of() { dk service ls --format '{{.Name}} {{.Replicas}}' | awk -v n="$1" '$1 == n {print $2}'; }
replicas_is() { [[ "$(replicas_of "$1")" == "$2" ]]; }

# Creates a service without asking a registry (none is reachable).
create() { dk service create --detach --no-resolve-image --quiet "$@" >/dev/null; }

# The health object the plugin should give for a stack of the services with
# IDs $@, from the client's REPLICAS column: a service is healthy when as many
# of its tasks run as it wants; a global one wants 1 by the plugin's
# definition (the client counts one per node).
docker_health() {
  local id running desired total=0 healthy=0
  for id in "$@"; do
    IFS=/ read -r running desired <<<"$(docker_replicas "${id}" | cut -d' ' -f1)"
    if [[ "$(dk service inspect --format '{{if .Spec.Mode.Global}}global{{end}}' "${id}")" == global ]]; then
      desired=1
    fi
    total=$((total + 1))
    if ((running >= desired)); then healthy=$((healthy + 1)); fi
  done
  echo "value $(jq -nc --argjson h "${healthy}" --argjson t "${total}" \
    '{health_percentage: ($h / $t * 100), healthy_services: $h, total_services: $t, unhealthy_services: ($t - $h)}')"
}

# The newest task error of a service as the client shows it: the Err of the
# task with the newest status time among those that have one ("" when none).
docker_last_error() {
  local ids
  mapfile -t ids < <(dk service ps -q --no-trunc "$1")
  ((${#ids[@]})) || return 0
  # The Engine may prune a listed task before it is inspected (a service that
  # keeps failing makes new tasks all the time); the rest still tell.
  { dk inspect --type task --format '{{.Status.Timestamp.UnixNano}} {{.Status.Err}}' "${ids[@]}" \
    2>/dev/null || true; } | awk 'NF > 1' | sort -n | tail -n 1 | cut -d' ' -f2-
}
# The state of a service's last update, "" when it has had none.
docker_update_state() {
  dk service inspect --format '{{if .UpdateStatus}}{{.UpdateStatus.State}}{{end}}' "$1"
}

# --- the whole-swarm keys ----------------------------------------------------

# The keys the plugin registers, one a line.
registered_keys() {
  in_ns "${DRIVER}" --timeout="${DRIVER_WAIT_MS}" "${PLUGIN}" -- 'register 6.4.0' 'wait 1' terminate \
    expectexit 2>/dev/null | grep '"type":3' |
    jq -r '.metrics | to_entries[] | select(.key % 2 == 0) | .value' 2>/dev/null || true
}
# needs_keys LABEL KEY...: whether the plugin registers every KEY; if not,
# prints a SKIP line for the checks named LABEL (a missing key is no pass).
REGISTERED=""
needs_keys() {
  local label="$1" k missing=()
  shift
  if [[ -z "${REGISTERED}" ]]; then
    REGISTERED="$(registered_keys)"
    # Without the list every such check would be skipped, so its absence fails.
    [[ -n "${REGISTERED}" ]] || fail "${label}: the plugin's register response lists its keys"
  fi
  for k in "$@"; do grep -qxF -- "${k}" <<<"${REGISTERED}" || missing+=("${k}"); done
  ((${#missing[@]} == 0)) && return 0
  printf 'SKIP: %s: %s: the plugin does not register %s\n' "${SUITE}" "${label}" "${missing[*]}"
  return 1
}

# --- the Engine's states beside a plugin session -----------------------------
#
# A plugin session and a view of the Engine are never taken at the same
# instant, and while the Engine changes it passes through states that neither
# a view taken before a session nor one taken after it may show (on a loaded
# machine a session spans several). So a loop beside the session takes the
# view again and again, from before the session starts until after it ends,
# and a value of the plugin counts when it equals one of the states seen.

# One answer of a view as one line.
fold() { local text="$1"; printf '%s\n' "${text//$'\n'/ ; }"; }
# watch_start FILE VIEW...: runs the command VIEW... in a loop in the
# background, each answer folded to a line of FILE; returns once the first
# answer, taken wholly before what follows, is in. The loop also ends once
# FILE's directory is gone (a suite that stopped early).
watch_start() {
  local file="$1"
  shift
  : >"${file}"
  rm -f "${file}.stop"
  (
    until [[ -e "${file}.stop" || ! -d "${file%/*}" ]]; do
      fold "$("$@" 2>/dev/null || true)" >>"${file}"
    done
  ) </dev/null >/dev/null 2>&1 &
  WATCH_PID=$!
  until [[ -s "${file}" ]] || ! alive "${WATCH_PID}"; do sleep 0.02; done
}
# watch_stop FILE VIEW...: ends the loop, then takes the view once more, wholly
# after what came before.
watch_stop() {
  local file="$1"
  shift
  touch "${file}.stop"
  wait "${WATCH_PID}" 2>/dev/null || true
  fold "$("$@" 2>/dev/null || true)" >>"${file}"
}
# Whether answer $2 is one of the states in FILE $1.
watched() { grep -qxF -- "$(fold "$2")" "$1"; }
# The states in FILE $1 in turn, each change once, for a failure's detail.
watched_turns() { uniq "$1" | cut -c1-400 | paste -sd '|' | sed 's/|/ | /g'; }

# --- an export while the Engine shows a fault --------------------------------
#
# What the plugin says during a fault is judged on an export that the Engine
# itself bracketed with the fault: a loop beside the session asks the Engine
# from just before the export is sent until just after it is answered
# (watch_start/watch_stop), and the export counts only when the first and the
# last of those answers show the fault. The suite keeps the fault in place
# until such an export has been judged, so no check hangs on which export of
# a stream lands in a window of the Engine's timing.

# amid_fault LABEL FAULT LIMIT VIEW KEY [PARAM...]: exports KEY until one
# export is bracketed by answers of the command VIEW that both hold the text
# FAULT, for up to LIMIT seconds; that export must fail with one of the
# answers recorded beside it that shows the fault, in the handler's chain.
# An answer the Engine gave between the brackets without the fault is right,
# but shows nothing, so the export is taken again. Sets AMID_TRIES (exports
# sent), AMID_ANSWERS (the Engine's answers beside the counted one) and
# AMID_MS (its session).
amid_fault() {
  local label="$1" fault="$2" limit="$3" states="${WORK}/amid.states" got said first last t0 deadline
  local -a view
  read -ra view <<<"$4"
  shift 4
  deadline=$((SECONDS + limit))
  AMID_TRIES=0
  while :; do
    AMID_TRIES=$((AMID_TRIES + 1))
    t0=${EPOCHREALTIME/./}
    watch_start "${states}" "${view[@]}"
    got="$(plug "$@")"
    watch_stop "${states}" "${view[@]}"
    # shellcheck disable=SC2034  # read by the suites after a judged export
    AMID_MS=$(((${EPOCHREALTIME/./} - t0) / 1000))
    # shellcheck disable=SC2034
    AMID_ANSWERS="$(wc -l <"${states}")"
    first="$(head -n 1 "${states}")"
    last="$(tail -n 1 "${states}")"
    said="${got#error Failed to execute handler: }"
    if [[ "${first}" == *"${fault}"* && "${last}" == *"${fault}"* ]]; then
      if [[ "${got}" == "error Failed to execute handler: "* && "${said}" == *"${fault}"* ]] &&
        watched "${states}" "${said}"; then
        pass "${label}"
        return
      fi
      if [[ "${got}" != "error Failed to execute handler: "* ]] || ! watched "${states}" "${said}"; then
        fail "${label}" "the Engine, in turn: $(watched_turns "${states}")" "plugin: ${got}"
        return
      fi
    fi
    if ((SECONDS >= deadline)); then
      fail "${label}" "no export within ${limit} s had the fault shown by the Engine before and after it" \
        "the Engine, in turn, around the last: $(watched_turns "${states}")" "plugin: ${got}"
      return
    fi
    sleep 0.5
  done
}

# Field $3 of service $2's object in the swarm.services.stats value $1, as the
# single keys print it ("value N", "value null", or the text of a string).
stats_field() {
  jq -r --arg id "$2" --arg f "$3" '.[] | select(.id == $id) | .[$f] | if . == null then "null" else tostring end' \
    <<<"$1" 2>/dev/null
}
# The figures of service $1 in the swarm.services.stats value $2 as one line,
# "F=V" for each field of stats_agree, tab-separated.
stats_figures() {
  jq -r --arg id "$1" '.[] | select(.id == $id)
      | ["replicas_desired", "replicas_running", "restarts", "tasks", "last_restart", "last_error",
         "update_state"] as $f | [$f[] as $k | "\($k)=\(.[$k] | if . == null then "null" else tostring end)"]
      | join("\t")' <<<"$2" 2>/dev/null
}
# stats_agree LABEL ID KEY: every figure of service ID in swarm.services.stats
# equals its single key (asked by KEY), and last_error and update_state the
# client's view; each is compared with the stats a loop takes beside the
# single keys, and a service that moves is re-read a few times before it counts.
stats_agree() {
  local label="$1" id="$2" key="$3" states="${WORK}/stats.states" f want bad line figures
  local fields=(replicas_desired replicas_running restarts tasks last_restart)
  for _ in 1 2 3 4; do
    watch_start "${states}" plug swarm.services.stats
    declare -A got=()
    for f in "${fields[@]}"; do got[${f}]="$(plug "swarm.service.${f}" "${key}")"; done
    got[last_error]="value $(docker_last_error "${id}")"
    got[update_state]="value $(docker_update_state "${id}")"
    watch_stop "${states}" plug swarm.services.stats
    figures="$(while IFS= read -r line; do stats_figures "${id}" "${line#value }"; done <"${states}")"
    bad=""
    for f in "${fields[@]}" last_error update_state; do
      want="${got[${f}]}"
      [[ "${want}" == "value "* ]] && tr '\t' '\n' <<<"${figures}" | grep -qxF -- "${f}=${want#value }" ||
        bad+="${f}: single ${want#value } stats $(tr '\t' '\n' <<<"${figures}" | grep "^${f}=" | cut -d= -f2- |
          uniq | paste -sd '/'); "
    done
    if [[ -z "${bad}" ]]; then
      pass "${label}: services stats equals the single keys"
      return
    fi
    sleep 1
  done
  fail "${label}: services stats equals the single keys" "${bad}" "stats: $(tail -n 1 "${states}" | cut -c1-300)"
}
# services stats names every service as the discovery does, in the same
# (the Engine's) order, and gives each the mode the client shows.
check_stats_names() {
  local stats disc want have id mode bad=""
  stats="$(plug swarm.services.stats)"
  disc="$(plug swarm.services.discovery)"
  want="$(jq -r '.[] | [.["{#SERVICE.ID}"], .["{#SERVICE.NAME}"], .["{#STACK.NAME}"], .["{#SERVICE.KEY}"]] | join("|")' \
    <<<"${disc#value }" 2>/dev/null)"
  have="$(jq -r '.[] | [.id, .name, .stack, .key] | join("|")' <<<"${stats#value }" 2>/dev/null)"
  check "${1}services stats names the services as the discovery does, in its order" \
    [ -n "${have}" -a "${have}" == "${want}" ] -- "discovery: ${want//$'\n'/ }" "stats:     ${stats}"
  for id in $(jq -r '.[].id' <<<"${stats#value }" 2>/dev/null); do
    mode="$(dk service inspect --format '{{if .Spec.Mode.Global}}global{{else}}replicated{{end}}' "${id}")"
    [[ "$(stats_field "${stats#value }" "${id}" mode)" == "${mode}" ]] || bad+="${id}: ${mode}; "
  done
  check "${1}services stats gives each service the client's mode" [ -z "${bad}" ] -- "${bad}"
}

# Compares the plugin's answer with the states of the docker view recorded
# beside its session; services that move are re-read a few times before a
# mismatch counts.
agree() {
  local label="$1" states="${WORK}/agree.states" got
  local -a view
  read -ra view <<<"$2"
  shift 2
  for _ in 1 2 3 4; do
    watch_start "${states}" "${view[@]}"
    got="$(plug "$@")"
    watch_stop "${states}" "${view[@]}"
    if watched "${states}" "${got}"; then
      pass "${label}: ${got#value }"
      return
    fi
    sleep 1
  done
  fail "${label}" "plugin: ${got}" "docker, in turn: $(watched_turns "${states}")"
}

# Exact answers that do not depend on the Engine's moving state.
expect() {
  local label="$1" want="$2" got
  shift 2
  got="$(plug "$@")"
  if [[ "${got}" == "${want}" ]]; then pass "${label}"; else fail "${label}" "want: ${want}" "got:  ${got}"; fi
}

# --- one private Engine ------------------------------------------------------
#
# Used by the single-node suite and by the benchmark's real-Engine row. The
# Engine is private to its run: its own data and exec roots under WORK, a
# network namespace holding only loopback (so nothing can leave the machine),
# and a mount namespace with a tmpfs on /run so that the Engine's socket is
# /var/run/docker.sock there, while the machine's own /var/run stays
# untouched. The caller initialises WORK, HOLDER, DOCKERD_PID, CONTAINERD_PID
# and CGROUP_NAME to "" and arms a trap that calls private_engine_stop before
# calling private_engine_start; afterwards IN_NS and DOCKER_IN_NS run a command
# or the docker client inside the namespaces, and ENGINE_SOCKET names the
# socket as seen from outside them.

# PIDs that belong to this run beyond any doubt: members of the cgroups the
# Engine put its containers under, and processes in our network namespace
# (shims and the like), except the namespace holder itself.
private_engine_stragglers() {
  if [[ -n "${CGROUP_NAME}" ]]; then
    find /sys/fs/cgroup/"${CGROUP_NAME}" /sys/fs/cgroup/*/"${CGROUP_NAME}" \
      -name cgroup.procs -exec cat {} + 2>/dev/null || true
  fi
  if [[ -n "${HOLDER}" ]] && alive "${HOLDER}"; then
    local ns p
    ns="$(readlink "/proc/${HOLDER}/ns/net")" || return 0
    for p in /proc/[0-9]*; do
      p="${p#/proc/}"
      [[ "${p}" != "${HOLDER}" ]] || continue
      if [[ "$(readlink "/proc/${p}/ns/net" 2>/dev/null)" == "${ns}" ]]; then echo "${p}"; fi
    done
  fi
}

# Stops the Engine and everything it started; leaves WORK to the caller.
private_engine_stop() {
  if [[ -n "${DOCKERD_PID}" ]] && alive "${DOCKERD_PID}"; then
    # Services first: with no containers left the Engine stops in a second.
    local ids deadline=$((SECONDS + 20))
    mapfile -t ids < <("${DOCKER_IN_NS[@]}" service ls -q 2>/dev/null)
    if ((${#ids[@]})); then "${DOCKER_IN_NS[@]}" service rm "${ids[@]}" >/dev/null 2>&1; fi
    while [[ -n "$("${DOCKER_IN_NS[@]}" ps -q 2>/dev/null)" ]] && ((SECONDS < deadline)); do
      sleep 0.3
    done
    stop_pid "${DOCKERD_PID}" 20
  fi
  stop_pid "${CONTAINERD_PID}" 10
  local p
  for p in $(private_engine_stragglers | sort -u); do
    kill -KILL "${p}" 2>/dev/null
  done
  stop_pid "${HOLDER}" 5
  if [[ -n "${CGROUP_NAME}" ]]; then
    # cgroup v1 has one tree per controller, v2 a single one.
    find /sys/fs/cgroup/"${CGROUP_NAME}" /sys/fs/cgroup/*/"${CGROUP_NAME}" \
      -depth -type d -exec rmdir {} + 2>/dev/null
  fi
  return 0
}

# private_engine_start NAME: a fresh WORK (/tmp/NAME.XXXXXX) and the Engine,
# in swarm mode, its cgroups under NAME-XXXXXX. Needs DOCKERD and DOCKER.
private_engine_start() {
  WORK="$(mktemp -d "/tmp/$1.XXXXXX")"
  CGROUP_NAME="$1-${WORK##*.}"
  # On Debian /var/run is a symlink to /run; mount over whichever holds the socket.
  local run_dir=/run
  [[ "$(readlink -f /var/run)" == /run ]] || run_dir=/var/run

  mkdir -p "${WORK}/data" "${WORK}/exec" "${WORK}/client"
  echo '{}' >"${WORK}/daemon.json"

  if ! unshare --net --mount true 2>/dev/null; then
    skip "cannot create network and mount namespaces here"
  fi

  # The holder keeps the namespaces alive; everything else joins them by its PID.
  # Besides /run it covers the two places dockerd writes to whatever its roots
  # are: /etc/docker (its trust key) and /var/lib/docker (the load balancers'
  # hosts files of overlay networks); the latter may not exist, so /var/lib.
  # mount -n: a utab entry would be written to the machine's /run before the
  # tmpfs covers it.
  # The parent-death signals end the holder and dockerd even when the caller
  # is killed outright (a test timeout) and no trap runs.
  # shellcheck disable=SC2016  # expanded by the inner sh
  setsid setpriv --pdeathsig KILL unshare --net --mount --propagation private -- sh -c '
    mount -n -t tmpfs -o mode=755 orv-engine-run "$1" &&
    { [ ! -d /etc/docker ] || mount -n -t tmpfs -o mode=755 orv-engine-etc /etc/docker; } &&
    mount -n -t tmpfs -o mode=755 orv-engine-lib /var/lib &&
    ip link set lo up &&
    touch "$2" && exec sleep infinity' holder "${run_dir}" "${WORK}/holder.ready" \
    </dev/null >"${WORK}/holder.log" 2>&1 &
  HOLDER=$!
  IN_NS=(nsenter --target "${HOLDER}" --net --mount --
    env -u DOCKER_HOST -u DOCKER_CONTEXT -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH
    DOCKER_CONFIG="${WORK}/client")
  DOCKER_IN_NS=("${IN_NS[@]}" "${DOCKER}")
  # The holder's root is the machine's, so its /run is reached through /proc.
  # shellcheck disable=SC2034  # read by the caller
  ENGINE_SOCKET="/proc/${HOLDER}/root${run_dir}/docker.sock"
  local deadline=$((SECONDS + 60))
  until [[ -e "${WORK}/holder.ready" ]]; do
    alive "${HOLDER}" || die "namespace holder failed: $(cat "${WORK}/holder.log")"
    ((SECONDS < deadline)) || die "namespace holder not ready after 60 s"
    sleep 0.1
  done

  setpriv --pdeathsig TERM nsenter --target "${HOLDER}" --net --mount -- \
    env DOCKER_SERVICE_PREFER_OFFLINE_IMAGE=1 "${DOCKERD}" \
    --data-root "${WORK}/data" --exec-root "${WORK}/exec" \
    --pidfile "${WORK}/dockerd.pid" --config-file "${WORK}/daemon.json" \
    -H unix:///var/run/docker.sock --cgroup-parent "/${CGROUP_NAME}" \
    --iptables=false --ip6tables=false --ip-masq=false --ip-forward=false \
    --bridge=none --userland-proxy=false \
    </dev/null >"${WORK}/dockerd.log" 2>&1 &
  DOCKERD_PID=$!

  local started=${SECONDS} p
  deadline=$((SECONDS + 180))
  until "${DOCKER_IN_NS[@]}" version >/dev/null 2>&1; do
    alive "${DOCKERD_PID}" || die "dockerd exited while starting"
    ((SECONDS < deadline)) || die "dockerd not answering after 180 s"
    sleep 0.2
  done
  # The containerd it spawned; kept only if it really is dockerd's child.
  if [[ -s "${WORK}/exec/containerd/containerd.pid" ]]; then
    p="$(cat "${WORK}/exec/containerd/containerd.pid")"
    if [[ "$(ps -o ppid= -p "${p}" 2>/dev/null | tr -d ' ')" == "${DOCKERD_PID}" ]]; then
      CONTAINERD_PID="${p}"
    fi
  fi
  log "dockerd $("${DOCKER_IN_NS[@]}" version --format '{{.Server.Version}} (API {{.Server.APIVersion}})') up in $((SECONDS - started)) s"

  "${DOCKER_IN_NS[@]}" swarm init --advertise-addr 127.0.0.1 --listen-addr 127.0.0.1:2377 >/dev/null
}

# --- the Engine's own counts, task states, updates, capacity -----------------

# The task states of the Engine in their lifecycle order.
readonly TASK_STATES=(new allocated pending assigned accepted preparing ready starting running
  complete shutdown failed rejected remove orphaned)

# steady LABEL VIEW JQ KEY [PARAM...]: the client's view (what the command
# VIEW prints, compact JSON) is the same just before and just after an export
# of KEY, and the value of that export reduced by the jq filter JQ equals it.
# While the Engine moves the three are taken again, for a while, before a
# mismatch counts: a value is judged only against a view that held still
# around it.
steady() {
  local label="$1" view="$2" filter="$3" before got have after tries=0
  shift 3
  while :; do
    tries=$((tries + 1))
    # An error answer or a client that fails is no JSON: that mismatches.
    before="$(${view} | jq -Sc . 2>/dev/null || true)"
    got="$(plug "$@")"
    have="$(jq -Sc "${filter}" <<<"${got#value }" 2>/dev/null || true)"
    after="$(${view} | jq -Sc . 2>/dev/null || true)"
    if [[ -n "${before}" && "${before}" == "${after}" && "${have}" == "${before}" ]]; then
      pass "${label}: ${have:0:160}"
      STEADY_VALUE="${got#value }"
      return
    fi
    ((tries < 8)) || break
    sleep 1
  done
  # shellcheck disable=SC2034  # read by the suites after a steady check
  STEADY_VALUE="${got#value }"
  fail "${label}" "client: ${before:0:400}" "plugin: ${have:0:400}" "client after: ${after:0:400}"
}
# holds JQ [jq option...]: whether the JSON on standard input holds JQ.
holds() { jq -e "$@" >/dev/null 2>&1; }
# The jq filter that takes service $1's object out of a swarm.services.stats
# value and keeps the members $2... of it.
stats_pick() {
  local id="$1" members
  shift
  members="$(IFS=,; echo "$*")"
  echo "first(.[] | select(.id == \"${id}\")) | {${members}}"
}

# The Engine's counts of service $1 as the client's REPLICAS column shows them:
# "R/D", "R/D (max N per node)", and for jobs "R/D (C/T completed)". Jobs get
# completed_tasks too; the client shows no completed count for other services.
docker_engine_counts() {
  local r
  r="$(docker_replicas "$1")"
  [[ "${r}" =~ ^([0-9]+)/([0-9]+)( \(([0-9]+)/[0-9]+ completed\))? ]] || return 0
  if [[ -n "${BASH_REMATCH[3]}" ]]; then
    printf '{"desired_tasks":%d,"running_tasks":%d,"completed_tasks":%d}\n' \
      "${BASH_REMATCH[2]}" "${BASH_REMATCH[1]}" "${BASH_REMATCH[4]}"
  else
    printf '{"desired_tasks":%d,"running_tasks":%d}\n' "${BASH_REMATCH[2]}" "${BASH_REMATCH[1]}"
  fi
}

# Every task of service $1 as the client inspects it, one JSON object a line:
# state, desired state, creation and status time (Unix seconds) and error.
docker_task_lines() {
  local ids
  mapfile -t ids < <(dk service ps -q --no-trunc "$1")
  ((${#ids[@]})) || return 0
  # A task pruned between the list and the inspect is left out; the view then
  # differs from the one taken around it, and steady takes both again.
  dk inspect --type task --format \
    '{"state":{{json .Status.State}},"desired":{{json .DesiredState}},"created":{{.CreatedAt.Unix}},"at":{{.Status.Timestamp.Unix}},"at_ns":{{.Status.Timestamp.UnixNano}},"err":{{json .Status.Err}}}' \
    "${ids[@]}" 2>/dev/null || true
}
# The task figures of service $1 in the client's view: the count per state
# (every state present), the creation time of the oldest task meant to run
# that has not reached running, the newest error and its time.
docker_task_view() {
  docker_task_lines "$1" | jq -sc --args '
    . as $t | $ARGS.positional as $order | ($order | index("running")) as $run
    | {task_states: (reduce $order[] as $s ({}; .[$s] = 0)
                     | reduce $t[] as $x (.; .[$x.state] += 1)),
       pending_since: ([$t[] | select(.desired == "running" and (.state as $s | $order | index($s)) < $run)
                        | .created] | min // 0),
       last_error: ([$t[] | select(.err != "")] | max_by(.at_ns) | .err // ""),
       last_error_at: ([$t[] | select(.err != "")] | max_by(.at_ns) | .at // 0)}' "${TASK_STATES[@]}"
}

# The last update of service $1 as the client's inspect shows it, its times
# in Unix seconds (0 where the Engine gives none).
docker_update_view() {
  dk service inspect --format '{{if .UpdateStatus}}{"update_state":{{json .UpdateStatus.State}},"update_started":{{if .UpdateStatus.StartedAt}}{{.UpdateStatus.StartedAt.Unix}}{{else}}0{{end}},"update_completed":{{if .UpdateStatus.CompletedAt}}{{.UpdateStatus.CompletedAt.Unix}}{{else}}0{{end}},"update_message":{{json .UpdateStatus.Message}}}{{else}}{"update_state":"","update_started":0,"update_completed":0,"update_message":""}{{end}}' "$1"
}

# Every node with its capacity, and what the tasks the scheduler holds there
# reserve (from assigned until they end, whatever their desired state), as the
# client's node inspect and node ps show them, sorted by ID.
docker_resources_view() {
  local id ids
  mapfile -t ids < <(dk node ls -q)
  for id in "${ids[@]}"; do
    local tasks=()
    mapfile -t tasks < <(dk node ps --no-trunc --format '{{.ID}}' "${id}")
    {
      dk node inspect --format '{"node":{"id":{{json .ID}},"hostname":{{json .Description.Hostname}},"nano":{{.Description.Resources.NanoCPUs}},"memory_bytes":{{.Description.Resources.MemoryBytes}}}}' "${id}"
      if ((${#tasks[@]})); then
        dk inspect --type task --format '{"state":{{json .Status.State}},"res":{{json .Spec.Resources}}}' "${tasks[@]}"
      fi
    } | jq -sc '.[0].node as $n
      | [.[1:][] | select(.state | IN("assigned", "accepted", "preparing", "ready", "starting", "running"))] as $t
      | {id: $n.id, hostname: $n.hostname, cpus: ($n.nano / 1e9), memory_bytes: $n.memory_bytes,
         tasks: ($t | length), tasks_running: ([$t[] | select(.state == "running")] | length),
         cpus_reserved: (([$t[] | .res.Reservations.NanoCPUs // 0] | add // 0) / 1e9),
         memory_reserved: ([$t[] | .res.Reservations.MemoryBytes // 0] | add // 0)}'
  done | jq -sc 'sort_by(.id)'
}
# The plugin's swarm.nodes.resources reduced to the same form.
# shellcheck disable=SC2034  # the suites' filter
readonly RESOURCES_PICK='sort_by(.id) | map({id, hostname, cpus, memory_bytes, tasks, tasks_running, cpus_reserved, memory_reserved})'

# swarm.node.local as the client's docker info of the node implies it.
docker_local_view() {
  dk info --format '{{json .Swarm}}{{"\n"}}{{json .ServerVersion}}' |
    jq -sc '.[0] as $s | {node_id: ($s.NodeID // ""), node_addr: ($s.NodeAddr // ""),
      state: ($s.LocalNodeState // ""), control_available: ($s.ControlAvailable // false),
      error: ($s.Error // ""), remote_managers: ($s.RemoteManagers // [] | length),
      managers: ($s.Managers // 0), nodes: ($s.Nodes // 0), cluster_id: ($s.Cluster.ID // ""),
      engine_version: .[1]}'
}
# shellcheck disable=SC2034  # the suites' filter
readonly LOCAL_PICK='{node_id, node_addr, state, control_available, error, remote_managers, managers, nodes, cluster_id, engine_version}'
