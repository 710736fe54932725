#!/usr/bin/env bash
# How amid_fault (lib.sh) judges an export made during a fault, against a
# stand-in Engine and plugin: an export counts only when the Engine's answers
# just before and just after it show the fault, it must then carry one of the
# Engine's fault answers, and exports the Engine did not bracket are sent again.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly HERE
SUITE=judge
# shellcheck source=tests/engine/lib.sh
source "${HERE}/lib.sh"
WORK="$(mktemp -d /tmp/orv-judge.XXXXXX)"
trap 'rm -rf "${WORK}"' EXIT
FAILS=0

readonly NOLEADER="rpc error: code = Unknown desc = The swarm does not have a leader."
readonly DEADLINE="rpc error: code = DeadlineExceeded desc = context deadline exceeded."
readonly LISTED="a list of 4"
readonly CHAIN="error Failed to execute handler: "

# The stand-in Engine's answer is whatever the file holds.
engine_view() { cat "${WORK}/engine"; }
# The stand-in plugin: export number i takes line i of the case's script,
# "MID|AFTER|ANSWER": the Engine says MID while the export runs, until the
# judge's loop has recorded it (none when empty), says AFTER from then on, and
# ANSWER is the export's answer.
plug() {
  local n mid after answer
  n=$(($(cat "${WORK}/count") + 1))
  echo "${n}" >"${WORK}/count"
  IFS='|' read -r mid after answer < <(sed -n "${n}p" "${WORK}/script")
  if [[ -n "${mid}" ]]; then
    echo "${mid}" >"${WORK}/engine"
    until grep -qxF -- "${mid}" "${WORK}/amid.states"; do sleep 0.05; done
  fi
  echo "${after}" >"${WORK}/engine"
  echo "${answer}"
}

# judge NAME BEFORE VERDICT EXPORTS LINE...: the Engine says BEFORE when the
# first export is sent, the exports take the LINEs in turn, and the judge must
# end with VERDICT ("ok" or "FAIL") after EXPORTS exports ("" for any).
CASES=0
judge() {
  local name="$1" before="$2" want="$3" want_tries="$4" got verdict tries line
  shift 4
  CASES=$((CASES + 1))
  echo "${before}" >"${WORK}/engine"
  echo 0 >"${WORK}/count"
  printf '%s\n' "$@" >"${WORK}/script"
  got="$(amid_fault "judged" "does not have a leader" 2 engine_view swarm.managers.health
    echo "exports ${AMID_TRIES}")"
  verdict="$(head -n 1 <<<"${got}" | cut -d' ' -f1)"
  tries="$(tail -n 1 <<<"${got}" | cut -d' ' -f2)"
  if [[ "${verdict}" == "${want}" && (-z "${want_tries}" || "${tries}" == "${want_tries}") ]]; then
    echo "ok    ${name}"
  else
    FAILS=$((FAILS + 1))
    echo "FAIL  ${name}: want ${want} after ${want_tries:-any} exports, got ${verdict} after ${tries}"
    while IFS= read -r line; do echo "        ${line}"; done <<<"${got}"
  fi
}

judge "the Engine's fault text while the fault holds" "${NOLEADER}" ok 1 "|${NOLEADER}|${CHAIN}${NOLEADER}"
judge "a value while the fault holds" "${NOLEADER}" FAIL 1 "|${NOLEADER}|value {\"managers\":3}"
judge "an error the Engine never gave" "${NOLEADER}" FAIL 1 "|${NOLEADER}|${CHAIN}${DEADLINE}"
judge "the fault begins during the first export" "${LISTED}" ok 2 \
  "|${NOLEADER}|value 3" "|${NOLEADER}|${CHAIN}${NOLEADER}"
judge "the fault ends during the first export" "${NOLEADER}" ok 3 \
  "|${LISTED}|value 3" "|${NOLEADER}|value 3" "|${NOLEADER}|${CHAIN}${NOLEADER}"
judge "another answer the Engine gave during the export" "${NOLEADER}" ok 2 \
  "${DEADLINE}|${NOLEADER}|${CHAIN}${DEADLINE}" "|${NOLEADER}|${CHAIN}${NOLEADER}"
# Without a bracketed export the judge gives up at its limit, whatever the count.
judge "the Engine never shows the fault" "${LISTED}" FAIL "" \
  "|${LISTED}|value 3" "|${LISTED}|value 3" "|${LISTED}|value 3" "|${LISTED}|value 3" "|${LISTED}|value 3"

if ((FAILS)); then
  echo "judge: ${FAILS} of ${CASES} cases failed"
  exit 1
fi
echo "judge: all ${CASES} cases passed"
