# shellcheck shell=bash
# Helpers shared by the suites that run the shipped plugin against real Docker
# Engines (tests/engine/run.sh, tests/swarm/run.sh). Sourced, never run.
#
# A suite sets SUITE (the prefix of its lines), defines `dk` (the docker client
# bound to the Engine it asks) and `in_ns` (runs a command where the plugin
# sees that Engine at /var/run/docker.sock), and sets PLUGIN, DRIVER, WORK.

# Exit status that ctest counts as a skip (SKIP_RETURN_CODE of the tests).
readonly SKIP_STATUS=77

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
plug() {
  local out rc=0 trouble
  out="$(in_ns "${DRIVER}" "${PLUGIN}" export "$@" 2>"${WORK}/driver.err")" || rc=$?
  trouble="$(grep -v '^agent-driver: plugin log (' "${WORK}/driver.err" | tr '\n' ' ' || true)"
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

# Compares the plugin's answer with the docker view taken just before and just
# after it; services that move are re-read a few times before a mismatch
# counts.
agree() {
  local label="$1" view="$2" before after got
  shift 2
  for _ in 1 2 3 4; do
    before="$(${view})"
    got="$(plug "$@")"
    after="$(${view})"
    if [[ "${got}" == "${before}" || "${got}" == "${after}" ]]; then
      pass "${label}: ${got#value }"
      return
    fi
    sleep 1
  done
  fail "${label}" "plugin: ${got}" "docker: ${before} / ${after}"
}

# Exact answers that do not depend on the Engine's moving state.
expect() {
  local label="$1" want="$2" got
  shift 2
  got="$(plug "$@")"
  if [[ "${got}" == "${want}" ]]; then pass "${label}"; else fail "${label}" "want: ${want}" "got:  ${got}"; fi
}
