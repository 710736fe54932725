# shellcheck shell=bash
# The swarm suite's checks of swarm.networks.usage, sourced by tests/swarm/run.sh
# once the swarm has settled (web, agent, pinned running; CUR=1, the leader).
#
# The Engine's own state is the judge twice over:
#  - what each node's Engine holds on a network (GET /networks/NAME on every
#    node: its tasks' endpoints and its load-balancer endpoint, "lb-NAME" or
#    "ingress-sbox") and the services' virtual IPs (GET /services) must be
#    the plugin's used_tasks, used_nodes and used_services, read before and
#    after the export (steady);
#  - the Engine's refusal: scaled to exactly `free` more tasks a service
#    places them all, one more stays in state "new" while the plugin reads
#    free 0 and tasks_waiting 1, and once one holder of an address goes that
#    task is placed.
# It leaves no service or network of its own behind.

# The figures the Engines' own state gives for network $1: endpoints on every
# node, split into tasks and load balancers, and the VIPs on it.
engine_net_view() {
  local name="$1" id n tasks=0 nodes=0 answer t l
  id="$(dk network inspect --format '{{.Id}}' "${name}")" || return 1
  for ((n = 1; n <= NODES; n++)); do
    answer="$(engine "${n}" "networks/${id}")"
    # A node without a task on the network does not know it (404).
    jq -e '.Id' <<<"${answer}" >/dev/null 2>&1 || continue
    t="$(jq '[.Containers // {} | keys[] | select(startswith("lb-") or . == "ingress-sbox" | not)] | length' <<<"${answer}")"
    l="$(jq '[.Containers // {} | keys[] | select(startswith("lb-") or . == "ingress-sbox")] | length' <<<"${answer}")"
    tasks=$((tasks + t))
    nodes=$((nodes + l))
  done
  engine 1 services | jq -c --arg id "${id}" --argjson t "${tasks}" --argjson l "${nodes}" \
    '{used_tasks: $t, used_services: ([.[].Endpoint.VirtualIPs // [] | .[] | select(.NetworkID == $id)] | length),
      used_nodes: $l}'
}
net_pick() { echo "first(.[] | select(.name == \"$1\")) | {used_tasks, used_services, used_nodes}"; }
# Member $2 of network $1 in the last steady value.
net_field() { jq -r --arg n "$1" "first(.[] | select(.name == \$n)) | .$2" <<<"${STEADY_VALUE:-null}"; }
# net_agrees LABEL NAME: the plugin's figures of network NAME are the Engine's.
net_agrees() { steady "$1" "engine_net_view $2" "$(net_pick "$2")" swarm.networks.usage; }

# The tasks of service $1 meant to run, as "RUNNING NEW" counts.
run_new() {
  dk service ps --filter desired-state=running --format '{{.CurrentState}}' "$1" |
    awk '/^Running/ {r++} /^New/ {n++} END {print r + 0, n + 0}'
}
run_new_is() { [[ "$(run_new "$1")" == "$2" ]]; }
# fill_view SERVICE RUNNING NEW: the Engine's view of a network that SERVICE
# fills, as the plugin's free and tasks_waiting are reduced to: none free and
# NEW waiting while SERVICE runs RUNNING tasks and leaves NEW in "new", else
# the counts themselves.
fill_view() {
  local counts
  counts="$(run_new "$1")"
  jq -nc --argjson r "${counts% *}" --argjson w "${counts#* }" --argjson run "$2" --argjson new "$3" \
    'if $r == $run and $w == $new then {free: 0, tasks_waiting: $new} else {running: $r, new: $w} end'
}

# refuse NET NODE HOLDER: scales a service on NODE (which already has a load
# balancer on NET, so no address goes to one) to exactly the plugin's `free`
# tasks, then one more; HOLDER is a service whose removal frees addresses.
refuse() {
  local net="$1" node="$2" holder="$3" fill="fill-$1" free
  # Without tasks first: the service's own VIP is one of the addresses taken.
  create --name "${fill}" --network "${net}" --constraint "node.hostname==${node}" \
    --replicas 0 "${IMAGE}" sh -c "${IDLE_CMD}"
  vip_of() { [[ "$(engine_net_view "${net}" | jq .used_services)" == "$1" ]]; }
  wait_until "${SETTLE_LIMIT}" vip_of "$(($(net_field "${net}" used_services) + 1))" ||
    fail "${net}: ${fill} has its VIP" "$(engine_net_view "${net}")"
  net_agrees "${net}: ${fill} without tasks: the plugin's figures are the Engine's" "${net}"
  free="$(net_field "${net}" free)"
  if ! [[ "${free}" =~ ^[0-9]+$ ]] || ((free < 1 || free > 60)); then
    fail "${net}: free is a small count to fill" "free: ${free}"
    return
  fi
  dk service scale --detach "${fill}=${free}" >/dev/null
  if wait_until "${SETTLE_LIMIT}" run_new_is "${fill}" "${free} 0"; then
    pass "${net}: the Engine places exactly free (${free}) more tasks"
  else
    fail "${net}: the Engine places exactly free (${free}) more tasks" "running, new: $(run_new "${fill}")"
  fi
  steady "${net}: full: free 0, nothing waiting" "fill_view ${fill} ${free} 0" \
    "first(.[] | select(.name == \"${net}\")) | {free, tasks_waiting}" swarm.networks.usage
  dk service scale --detach "${fill}=$((free + 1))" >/dev/null
  if ! wait_until "${SETTLE_LIMIT}" run_new_is "${fill}" "${free} 1"; then
    fail "${net}: one task more than free stays new" "running, new: $(run_new "${fill}")"
  else
    steady "${net}: one task more than free stays new; the plugin reads free 0 and tasks_waiting 1" \
      "fill_view ${fill} ${free} 1" "first(.[] | select(.name == \"${net}\")) | {free, tasks_waiting}" \
      swarm.networks.usage
    log "${net}: the waiting task: $(dk service ps --no-trunc --filter desired-state=running \
      --format '{{.Name}} node="{{.Node}}" {{.CurrentState}} err="{{.Error}}"' "${fill}" | grep ' New ' | head -n 1)"
    net_agrees "${net}: full, the plugin's figures are the Engine's" "${net}"
  fi
  # The wait was for an address: one holder gone, the task is placed.
  dk service rm "${holder}" >/dev/null
  if wait_until "${SETTLE_LIMIT}" run_new_is "${fill}" "$((free + 1)) 0"; then
    pass "${net}: with ${holder} gone, the waiting task runs"
  else
    fail "${net}: with ${holder} gone, the waiting task runs" "running, new: $(run_new "${fill}")"
  fi
  dk service rm "${fill}" >/dev/null
}

# Node of a running task of service $1.
node_of() { running_on "$1" | awk 'NR == 1 {print $2}'; }
gone() { ! dk service ps "$1" >/dev/null 2>&1; }

if needs_keys "networks" swarm.networks.usage; then
  log "networks: addresses left on overlay networks"
  begun=${SECONDS}
  CUR=1

  # A /28: 13 addresses. One task on node1 takes its VIP, its address and
  # node1's load balancer.
  dk network create --driver overlay --subnet 10.50.0.0/28 probe28 >/dev/null
  create --name p28 --network probe28 --constraint node.hostname==node1 "${IMAGE}" sh -c "${IDLE_CMD}"
  wait_until "${SETTLE_LIMIT}" replicas_is p28 1/1 || unsettled p28
  net_agrees "probe28: the plugin's figures are the Engine's" probe28
  check "probe28: subnet 10.50.0.0/28, 13 addresses, 3 used (a task, a VIP, node1's load balancer), 10 free" \
    holds '.[] | select(.name == "probe28") | .driver == "overlay" and .ingress == false
      and .subnets == ["10.50.0.0/28"] and .capacity == 13 and .used == 3 and .free == 10' \
    <<<"${STEADY_VALUE:-null}" -- "usage: ${STEADY_VALUE}"
  refuse probe28 node1 p28

  # A /27 with services across the nodes: a global one and three replicas.
  dk network create --driver overlay --subnet 10.51.0.0/27 net27 >/dev/null
  create --name g27 --mode global --network net27 "${IMAGE}" sh -c "${IDLE_CMD}"
  create --name r27 --replicas 3 --network net27 "${IMAGE}" sh -c "${IDLE_CMD}"
  wait_until "${SETTLE_LIMIT}" replicas_is g27 "${NODES}/${NODES}" || unsettled g27
  wait_until "${SETTLE_LIMIT}" replicas_is r27 3/3 || unsettled r27
  net_agrees "net27: global and replicated services across the nodes: the plugin's figures are the Engine's" net27
  check "net27: a load balancer on each of the ${NODES} nodes, two VIPs, $((NODES + 3)) tasks" \
    holds --argjson n "${NODES}" '.[] | select(.name == "net27") | .capacity == 29
      and .used_nodes == $n and .used_services == 2 and .used_tasks == $n + 3' \
    <<<"${STEADY_VALUE:-null}" -- "usage: ${STEADY_VALUE}"
  # Without the global service a node with no task left gives its load
  # balancer back.
  dk service rm g27 >/dev/null
  wait_until "${SETTLE_LIMIT}" gone g27 || fail "net27: g27 removed"
  no_g27() { [[ "$(engine_net_view net27 | jq .used_tasks)" == 3 ]]; }
  wait_until "${SETTLE_LIMIT}" no_g27 || fail "net27: the Engine drops g27's endpoints" "$(engine_net_view net27)"
  net_agrees "net27: without the global service: the plugin's figures are the Engine's" net27
  log "net27: r27 runs on $(running_on r27 | awk '{print $2}' | sort | paste -sd ' '); $(net_field net27 used_nodes) load balancers"
  refuse net27 "$(node_of r27)" r27

  # The routing mesh: a published port puts a VIP and the tasks' addresses on
  # the ingress network, where every node has an address of its own.
  if dk service create --detach --no-resolve-image --quiet --name pub --publish 18080:80 \
    --replicas 2 "${IMAGE}" sh -c "${IDLE_CMD}" >/dev/null 2>"${WORK}/pub.err"; then
    if wait_until "${SETTLE_LIMIT}" replicas_is pub 2/2; then
      net_agrees "ingress: a published port: the plugin's figures are the Engine's" ingress
      check "ingress: one VIP, two tasks, an address on each of the ${NODES} nodes" \
        holds --argjson n "${NODES}" '.[] | select(.ingress) | .name == "ingress" and .used_services == 1
          and .used_tasks == 2 and .used_nodes == $n and .tasks_waiting == 0' \
        <<<"${STEADY_VALUE:-null}" -- "usage: ${STEADY_VALUE}"
    else
      log "ingress: pub does not run here: $(dk service ps --no-trunc --format '{{.CurrentState}} {{.Error}}' pub | head -n 1)"
    fi
    dk service rm pub >/dev/null
  else
    log "ingress: these Engines cannot publish a port: $(head -c 300 "${WORK}/pub.err")"
  fi

  for s in fill-probe28 fill-net27 pub; do wait_until "${SETTLE_LIMIT}" gone "${s}" || true; done
  net_rm() { dk network rm probe28 net27 >/dev/null 2>&1; }
  wait_until "${SETTLE_LIMIT}" net_rm || fail "networks: probe28 and net27 removed"
  log "networks: checked in $((SECONDS - begun)) s"
fi
