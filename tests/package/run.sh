#!/usr/bin/env bash
# The Debian package end to end: builds it twice in two build directories and
# compares the bytes, runs lintian, installs it with dpkg, drives the installed
# executable through the agent driver against the fake engine, renders the
# manual page, then removes and purges the package and checks that nothing of
# it is left on disk. Installing needs root (dpkg). Without root, or where the
# package is installed already (that installation is the operator's and is
# left alone), the checks run on the package extracted into a temporary root.
#
#   tests/package/run.sh [TOOLS_DIR]
#
# TOOLS_DIR is a build directory holding tools/agent-driver and
# tools/fake-engine (default: build).
set -euo pipefail
cd "$(dirname "$0")/../.."

tools=${1:-build}
driver=$tools/tools/agent-driver
engine=$tools/tools/fake-engine
runner=tests/collector/in-private-run.sh
sample=tools/fake_engine/samples/sample-swarm.json
exe=/usr/libexec/orvane-agent2/plugins/docker-swarm-plugin
page=/usr/share/man/man8/docker-swarm-plugin.8.gz

fail() {
  echo "package test: FAIL: $*" >&2
  exit 1
}
step() { echo "-- $*"; }

[[ -x "$driver" && -x "$engine" ]] || fail "no agent driver or fake engine in $tools/tools"
start=$SECONDS

# dpkg gives up at once while another dpkg or apt holds its lock (other jobs
# on the machine may be installing packages); wait for the lock, within limits.
dpkg_waiting() {
  local deadline=$((SECONDS + 300)) out
  while true; do
    if out=$(dpkg "$@" 2>&1); then
      [[ -z "$out" ]] || printf '%s\n' "$out"
      return 0
    fi
    if [[ "$out" != *"lock"* ]] || ((SECONDS >= deadline)); then
      printf '%s\n' "$out" >&2
      return 1
    fi
    sleep 1
  done
}

step "two package builds"
deb=$(bash scripts/package.sh build-package | tail -n 1)
again=$(bash scripts/package.sh build-package-twice | tail -n 1)
name=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
if ! cmp "$deb" "$again"; then
  diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$again") || true
  fail "two builds of one commit differ"
fi
for d in "$deb" "$again"; do
  # grep -c reads to the end: grep -q would stop at the first match, and tar,
  # cut off by SIGPIPE, would make the pipeline fail under pipefail and so
  # hide the match.
  hits=$(dpkg-deb --fsys-tarfile "$d" | tar -xO | grep -a -c -F -e "$PWD" || true)
  [[ "$hits" == 0 ]] || fail "$d holds the build path $PWD"
done

step "lintian"
# Errors and warnings fail; the remaining tags (info) are shown.
lintian --fail-on error,warning --display-info "$deb" || fail "lintian"

step "install"
status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
installing=1
if [[ $(id -u) != 0 ]]; then
  installing=0
  why="installing needs root"
elif [[ -n "$status" && "$status" != not-installed ]]; then
  # Never ours: a run that installs the package purges it again on any exit.
  installing=0
  why="$name is $status on this machine and is left alone"
fi
if ((installing == 0)); then
  root=$(mktemp -d)
  trap 'rm -rf "$root"' EXIT
  echo "$why: testing the package extracted into $root"
  dpkg-deb -x "$deb" "$root"
  exe=$root$exe
  page=$root$page
else
  # Which of the package's paths exist without it (directories such as
  # /usr/share/man/man8): after the purge exactly these may remain.
  mapfile -t paths < <(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$')
  before=()
  for p in "${paths[@]}"; do
    [[ -e "$p" ]] && before+=("$p")
  done
  # A failing check must not leave the package installed behind it.
  trap 'dpkg_waiting -P "$name" >/dev/null || true' EXIT
  dpkg_waiting -i "$deb" || fail "dpkg -i"
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$name") == installed ]] || fail "not installed"
fi
[[ -x "$exe" ]] || fail "$exe missing or not executable"

printed=$("$exe" --version | sed -n 2p)
[[ "$printed" == "Version $version, built with "* ]] ||
  fail "the package is $version, the executable prints: $printed"

step "the installed executable, driven by the agent driver"
# Prints the driver's one-line export form (KEY PARAMS = VALUE, or error:).
export_line() {
  local with_engine=$1
  shift
  local args=()
  if [[ "$with_engine" == 1 ]]; then
    args=(--engine "$engine" --engine-arg --state --engine-arg "$sample")
    while [[ "${1:-}" == --fault ]]; do
      args+=(--engine-arg --fault --engine-arg "$2")
      shift 2
    done
  fi
  "$runner" "${args[@]}" -- "$driver" "$exe" export "$@" || true
}
expect() {
  [[ "$2" == "$3" ]] || fail "$1: got [$2], want [$3]"
}
expect "stack health" "$(export_line 1 swarm.stack.health shop)" \
  'swarm.stack.health shop = {"health_percentage":100,"healthy_services":2,"total_services":2,"unhealthy_services":0}'
expect "running replicas" "$(export_line 1 swarm.service.replicas_running shop_web)" \
  'swarm.service.replicas_running shop_web = 2'
# The key added in 1.3.0: db_default is full, with db_backup's task waiting.
expect "networks usage" "$(export_line 1 swarm.networks.usage)" \
  'swarm.networks.usage = [{"id":"zj9s8v8bob8xv53dtmxg4uk71","name":"db_default","driver":"overlay","ingress":false,"subnets":["10.0.2.0/29"],"capacity":5,"used":5,"used_tasks":2,"used_services":2,"used_nodes":1,"free":0,"tasks_waiting":1},{"id":"m3u0cxn8d4bvjq2aw7yhke5tr","name":"ingress","driver":"overlay","ingress":true,"subnets":["10.0.0.0/24"],"capacity":253,"used":3,"used_tasks":0,"used_services":0,"used_nodes":3,"free":250,"tasks_waiting":0},{"id":"rlgu76p3vdv5ynb379zigy7kr","name":"shop_default","driver":"overlay","ingress":false,"subnets":["10.0.1.0/24"],"capacity":253,"used":6,"used_tasks":3,"used_services":2,"used_nodes":1,"free":247,"tasks_waiting":0}]'
missing=$(export_line 0 swarm.service.tasks loner)
expect "no Engine socket" "$missing" \
  'swarm.service.tasks loner error: Failed to execute handler: cannot fetch data: GET http://localhost/v1.41/services via unix socket /var/run/docker.sock: connect: no such file or directory.'
manager_msg='This node is not a swarm manager. Use \"docker swarm init\" or \"docker swarm join\" to connect this node to swarm and try again.'
not_manager=$(export_line 1 --fault "path=/v1.41/services,status=503,body={\"message\":\"$manager_msg\"}" \
  swarm.services.discovery)
expect "not a manager" "$not_manager" \
  "swarm.services.discovery error: Failed to execute handler: ${manager_msg//\\\"/\"}"
registered=$("$runner" -- "$driver" "$exe" -- 'register 6.4.0' 'wait 1' terminate expectexit |
  grep '"type":3' | grep -o '"swarm\.[a-z_.]*"' | tr -d '"' | sort)
# The eight keys of 1.0, five of 1.1 and 1.2, and swarm.networks.usage of 1.3.
[[ $(wc -l <<<"$registered") == 15 ]] || fail "registration: $registered"
grep -qx swarm.networks.usage <<<"$registered" || fail "registration without swarm.networks.usage: $registered"
# Ends with status 2 and one line on stderr.
fatal() {
  local err status=0
  err=$("$exe" "$@" 2>&1 >/dev/null) || status=$?
  [[ $status == 2 ]] || fail "$exe $*: status $status, want 2"
  printf '%s\n' "$err"
}
no_agent=$(fatal /nonexistent/agent.sock)
bad_bool=$(fatal /nonexistent/agent.sock yes)

step "manual page"
# Wide, without hyphenation or justification, so that each quoted line stays
# one line; groff's warnings fail the test.
warnings=$(mktemp)
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings --nh --nj -l "$page" 2>"$warnings") ||
  fail "man -l $page"
[[ ! -s "$warnings" ]] || fail "man -l warns: $(cat "$warnings")"
rm -f "$warnings"
# What the page quotes must be what the installed executable does.
has() {
  grep -q -F -x -e "$(sed 's/^ *//' <<<"$2")" < <(sed 's/^ *//' <<<"$rendered") ||
    fail "the manual page lacks the $1 line: $2"
}
while IFS= read -r line; do [[ -z "$line" ]] || has "usage text" "$line"; done < <("$exe" --help)
while IFS= read -r line; do [[ -z "$line" ]] || has "version block" "$line"; done < <("$exe" -V)
while IFS= read -r key; do
  grep -q -E "^ *$key( |$)" <<<"$rendered" || fail "the manual page lacks the key $key"
done <<<"$registered"
has "socket missing" "${missing#swarm.service.tasks loner error: }"
has "not a manager" "${not_manager#swarm.services.discovery error: }"
has "agent socket" "$no_agent"
has "bad BOOL" "$bad_bool"
for section in SYNOPSIS ARGUMENTS "METRIC KEYS" REQUIREMENTS "EXIT STATUS" DIAGNOSTICS VERSION; do
  grep -q -x "$section" <<<"$rendered" || fail "the manual page has no $section section"
done

if ((installing == 0)); then
  echo "package test: OK, installation not tested ($((SECONDS - start)) s)"
  exit 0
fi

step "remove and purge"
dpkg_waiting -r "$name" || fail "dpkg -r"
[[ ! -e "$exe" ]] || fail "$exe is still there after dpkg -r"
# With no configuration files, dpkg -r leaves nothing to purge (dpkg says it
# ignores the request); -P must succeed all the same.
dpkg_waiting -P "$name" || fail "dpkg -P"
status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
[[ -z "$status" || "$status" == not-installed ]] || fail "$name is $status after dpkg -P"
left=()
for p in "${paths[@]}"; do
  if [[ -e "$p" && " ${before[*]} " != *" $p "* ]]; then
    left+=("$p")
  fi
done
for f in /var/lib/dpkg/info/"$name".*; do
  [[ -e "$f" ]] && left+=("$f")
done
((${#left[@]} == 0)) || fail "left on disk after dpkg -P: ${left[*]}"
trap - EXIT

echo "package test: OK ($((SECONDS - start)) s)"
