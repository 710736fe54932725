#!/usr/bin/env bash
# What the Engine suites do about a machine's Docker packaging, against
# stand-ins for dockerd and apt-get: an existing dockerd of 20.10 or later is
# used whatever its packaging, docker.io is installed only when no dockerd is
# there, never removing anything and with service start-up denied while apt
# runs, and anything else ends in one SKIP line.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly HERE
T="$(mktemp -d /tmp/orv-prereqs.XXXXXX)"
trap 'rm -rf "${T}"' EXIT
FAILS=0

# fake_dockerd DIR VERSION: a dockerd and its client in DIR.
fake_dockerd() {
  mkdir -p "$1"
  printf '#!/bin/sh\necho "Docker version %s, build 0000000"\n' "$2" >"$1/dockerd"
  printf '#!/bin/sh\nexit 0\n' >"$1/docker"
  chmod 755 "$1/dockerd" "$1/docker"
}

# A stand-in apt-get: records its arguments and whether policy-rc.d denied
# service start-up at that moment, then does what $APT_DOES says: "install"
# puts a dockerd 20.10.24 where docker.io would, "refuse" answers as apt does
# when it would have to remove a package.
mkdir -p "${T}/bin"
cat >"${T}/bin/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get $*" >>"${CASE}/apt.log"
if [[ -x "${POLICY_RC_D}" ]]; then
  "${POLICY_RC_D}"; echo "policy exit $?" >>"${CASE}/apt.log"
else
  echo "policy none" >>"${CASE}/apt.log"
fi
[[ "$1" == install ]] || exit 0
case "${APT_DOES}" in
  install)
    mkdir -p "${CASE}/usr/sbin"
    printf '#!/bin/sh\necho "Docker version 20.10.24+dfsg1, build 5d6db84"\n' >"${CASE}/usr/sbin/dockerd"
    printf '#!/bin/sh\nexit 0\n' >"${CASE}/usr/sbin/docker"
    chmod 755 "${CASE}/usr/sbin/dockerd" "${CASE}/usr/sbin/docker" ;;
  refuse)
    echo "E: Packages need to be removed but remove is disabled."; exit 100 ;;
esac
EOF
chmod 755 "${T}/bin/apt-get"

# run_case NAME SETUP APT_DOES: runs the prerequisites in a fresh case
# directory; leaves CASE, OUT and RC.
run_case() {
  export CASE="${T}/$1"
  mkdir -p "${CASE}/usr/sbin" "${CASE}/usr/bin" "${CASE}/bin"
  printf '#!/bin/sh\nexit 0\n' >"${CASE}/bin/busybox"
  chmod 755 "${CASE}/bin/busybox"
  (cd "${CASE}" && eval "$2")
  RC=0
  local dirs="${CASE}/usr/sbin ${CASE}/usr/bin" policy="${CASE}/usr/sbin/policy-rc.d"
  OUT="$(APT_DOES="$3" PATH="${T}/bin:${PATH}" DOCKERD_DIRS="${dirs}" POLICY_RC_D="${policy}" \
    STATIC_BUSYBOX_PATHS="${CASE}/bin/busybox" bash -c '
      SUITE=engine
      source "$1"
      engine_prereqs
      echo "dockerd=${DOCKERD} docker=${DOCKER}"' prereqs "${HERE}/lib.sh" 2>&1)" || RC=$?
}

expect_eq() {
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL  %s: %s\n        want: %s\n        got:  %s\n' "${CASE##*/}" "$1" "$2" "$3"
    FAILS=$((FAILS + 1))
  fi
}
apt_log() { cat "${CASE}/apt.log" 2>/dev/null || true; }

# name | setup in the case directory | what apt-get does | status | output | apt-get calls
cases=(
  "debian-20.10|fake_dockerd usr/sbin 20.10.24+dfsg1|fail|0|dockerd=CASE/usr/sbin/dockerd docker=CASE/usr/sbin/docker|"
  "docker-ce-28|fake_dockerd usr/bin 28.2.2|fail|0|dockerd=CASE/usr/bin/dockerd docker=CASE/usr/bin/docker|"
  "too-old|fake_dockerd usr/bin 19.03.15|fail|77|SKIP: engine: CASE/usr/bin/dockerd is version 19.03.15; the suite needs 20.10 or later|"
  "none-installs|:|install|0|engine: no dockerd found: installing docker.io
dockerd=CASE/usr/sbin/dockerd docker=CASE/usr/sbin/docker|apt-get install -y --no-remove --no-install-recommends docker.io
policy exit 101"
  "none-refused|:|refuse|77|engine: no dockerd found: installing docker.io
SKIP: engine: no dockerd here, and docker.io cannot be installed without removing anything: E: Packages need to be removed but remove is disabled.|apt-get install -y --no-remove --no-install-recommends docker.io
policy exit 101
apt-get update
policy exit 101
apt-get install -y --no-remove --no-install-recommends docker.io
policy exit 101"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name setup does status want calls <<<"${c//$'\n'/$'\x1f'}"
  for policy in none own; do
    setup_all="${setup}"
    # The machine's own policy-rc.d (here one that allows everything) must be
    # back afterwards, byte for byte; with none, none must be left.
    [[ "${policy}" == none ]] || setup_all+="; printf '#!/bin/sh\nexit 0\n' >usr/sbin/policy-rc.d; chmod 755 usr/sbin/policy-rc.d"
    run_case "${name}-${policy}" "${setup_all}" "${does}"
    expect_eq "exit status" "${status}" "${RC}"
    expect_eq "output" "${want//$'\x1f'/$'\n'}" "${OUT//${CASE}/CASE}"
    expect_eq "apt-get calls" "${calls//$'\x1f'/$'\n'}" "$(apt_log)"
    if [[ "${policy}" == none ]]; then
      expect_eq "policy-rc.d afterwards" "absent" "$([[ -e "${CASE}/usr/sbin/policy-rc.d" ]] && echo present || echo absent)"
    else
      expect_eq "policy-rc.d afterwards" $'#!/bin/sh\nexit 0' "$(cat "${CASE}/usr/sbin/policy-rc.d")"
    fi
    expect_eq "files left beside policy-rc.d" "" \
      "$(find "${CASE}/usr/sbin" -mindepth 1 ! -name dockerd ! -name docker ! -name policy-rc.d -printf '%f\n')"
  done
done

if ((FAILS)); then
  echo "prereqs: ${FAILS} failed"
  exit 1
fi
echo "prereqs: all $((${#cases[@]} * 2)) cases passed"
