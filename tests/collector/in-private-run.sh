#!/bin/bash
# Runs a command in a private mount namespace whose /run (and so
# /var/run/docker.sock) is a fresh tmpfs, optionally with the fake engine
# listening at /var/run/docker.sock, so the plugin finds its Engine exactly
# where it looks in production without touching the host's socket.
#
#   in-private-run.sh [--engine FAKE_ENGINE [--engine-arg ARG]...] -- COMMAND [ARG...]
#
# Without --engine the socket is absent. The command's exit status is the
# script's; the engine is stopped before the script ends. As root the
# namespace is made directly, otherwise inside a user namespace.
#
# Nothing it starts outlives it, however it ends: killed outright (a test's
# child killed on destruction, a timeout's KILL), it takes the engine and the
# command with it by their parent-death signal, and it dies itself with
# whatever started it. The command's own children end with their agent.
set -euo pipefail

if [[ "${ORV_PRIVATE_RUN_INSIDE:-}" != 1 ]]; then
  # The parent-death signal is set after unshare: entering a user namespace
  # would clear it.
  if [[ $(id -u) == 0 ]]; then
    exec env ORV_PRIVATE_RUN_INSIDE=1 unshare --mount --propagation private -- \
      setpriv --pdeathsig KILL -- "$0" "$@"
  fi
  exec env ORV_PRIVATE_RUN_INSIDE=1 unshare --map-root-user --mount --propagation private -- \
    setpriv --pdeathsig KILL -- "$0" "$@"
fi
unset ORV_PRIVATE_RUN_INSIDE

engine=""
engine_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --engine) engine="$2"; shift 2 ;;
    --engine-arg) engine_args+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "in-private-run.sh: unknown option $1" >&2; exit 125 ;;
  esac
done
if [[ $# -eq 0 ]]; then
  echo "in-private-run.sh: no command" >&2
  exit 125
fi

# -n: no mount table entry, which would create /run/mount on the host first.
mount -n -t tmpfs -o mode=0755 tmpfs /run
# On systems where /var/run is a directory of its own, hide it as well.
if [[ "$(readlink -f /var/run)" != /run ]]; then
  mount -n -t tmpfs -o mode=0755 tmpfs /var/run
fi

engine_pid=""
stop_engine() {
  if [[ -n "$engine_pid" ]]; then
    kill -TERM "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true
    engine_pid=""
  fi
}
# Also run when a signal ends the script.
trap stop_engine EXIT

if [[ -n "$engine" ]]; then
  # The engine says "fake-engine: listening on PATH" once it accepts
  # connections; read that line (with a deadline) instead of polling.
  fifo=/run/fake-engine.ready
  mkfifo "$fifo"
  setpriv --pdeathsig KILL -- "$engine" --socket /var/run/docker.sock "${engine_args[@]}" >"$fifo" &
  engine_pid=$!
  exec 3<"$fifo"
  if ! read -r -t 10 -u 3 line || [[ "$line" != "fake-engine: listening on "* ]]; then
    echo "in-private-run.sh: the fake engine did not start" >&2
    exit 125
  fi
  # Keep draining its standard output so that it can never block on it.
  setpriv --pdeathsig KILL -- cat <&3 >/dev/null &
  exec 3<&-
fi

status=0
setpriv --pdeathsig KILL -- "$@" || status=$?
stop_engine
exit "$status"
