#!/usr/bin/env python3
"""Writes a fake-engine state file holding a swarm of N services with tasks,
nodes and the local node's /info answer.

   gen_swarm.py N OUT.json [SEED]

The services and tasks are copies of the ones recorded from a real Engine 20.10
(src/client/testdata/real-engine/services.json and tasks.json), taken in turn,
so each generated service has the shape, mode and task history of one recorded
service: replicated and global services, stack and standalone services,
running tasks and failed, rejected and completed ones. IDs, names, stack
labels, slots and timestamps are varied so that no two services or tasks are
alike; about a fifth of the services belong to no stack.

On top of that, and drawn from a random source of its own so that the services
and tasks above stay the same for a seed:
- every 13th service is in the middle of, or done with, an update or a rollback
  (UpdateStatus.State updating, paused, completed, rollback_started,
  rollback_paused, rollback_completed, in turn);
- in every 11th service that has failed tasks, the newest failure is a kill,
  "task: non-zero exit (137)", unlike its older ones; every task's
  Status.Timestamp differs from the others of its service, so the newest error
  is never a tie;
- the nodes and /info are the sample swarm's (tools/fake_engine/samples:
  three managers, one unreachable, a down and a drained worker; the local node
  is a manager that is not the leader), plus one more worker per 100 services,
  every tenth of them down and every seventh drained;
- the network list a swarm manager gives: its four local networks, the ingress
  network (10.0.0.0/16) and one overlay network "<stack>_default" (a /24 of
  10.1.0.0 and up) for each stack whose services are attached to a network,
  as a stack deploy makes it. The recorded services attached to their stack's
  network (shop_web, shop_worker, db_redis, db_postgres) are attached to their
  new stack's network instead, their virtual IP and their tasks' addresses
  handed out in turn from it; every tenth of them publishes a port, so that
  it has a virtual IP on the ingress network too, and its tasks an address
  there.
"""
import copy
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDED = os.path.join(HERE, "..", "src", "client", "testdata", "real-engine")
SAMPLE = os.path.join(HERE, "..", "tools", "fake_engine", "samples", "sample-swarm.json")
ID_CHARS = "0123456789abcdefghijklmnopqrstuvwxyz"
STACK_LABEL = "com.docker.stack.namespace"


def new_id(rng, length=25, chars=ID_CHARS):
    return "".join(rng.choice(chars) for _ in range(length))


def shifted(timestamp, seconds):
    # "2026-12-18T09:27:09.09597952Z": vary the minutes and seconds only, which
    # keeps the text a valid RFC 3339 time of the same day.
    head, rest = timestamp[:14], timestamp[14:]
    minute, second = int(rest[0:2]), int(rest[3:5])
    total = (minute * 60 + second + seconds) % 3600
    return "%s%02d:%02d%s" % (head, total // 60, total % 60, rest[5:])


# The one recorded update state is "updating"; the others have the Engine's
# wording for them.
UPDATE_STATES = [
    ("updating", "update in progress", False),
    ("paused", "update paused due to failure or early termination of task %s", False),
    ("completed", "update completed", True),
    ("rollback_started", "update rolled back due to failure or early termination of task %s",
     False),
    ("rollback_paused", "rollback paused due to failure or early termination of task %s", False),
    ("rollback_completed", "rollback completed", True),
]


def add_updates(services, tasks_by_service):
    for n, s in enumerate(services[5::13]):
        state, message, done = UPDATE_STATES[n % len(UPDATE_STATES)]
        started = s["UpdatedAt"]
        status = {"State": state, "StartedAt": started}
        if done:
            status["CompletedAt"] = shifted(started, 60)
        tasks = tasks_by_service.get(s["ID"]) or [{"ID": s["ID"]}]
        status["Message"] = message % tasks[0]["ID"] if "%s" in message else message
        s["UpdateStatus"] = status


def instant(timestamp):
    # Sortable form of an RFC 3339 UTC time: fractions of differing lengths
    # do not compare as texts.
    whole, _, fraction = timestamp.rstrip("Z").partition(".")
    return whole, fraction.ljust(9, "0")


def add_kills(services, tasks_by_service):
    failing = [s for s in services
               if any(t["Status"]["State"] == "failed" for t in tasks_by_service.get(s["ID"], []))]
    for s in failing[::11]:
        failed = [t for t in tasks_by_service[s["ID"]] if t["Status"]["State"] == "failed"]
        newest = max(failed, key=lambda t: instant(t["Status"]["Timestamp"]))
        newest["Status"]["Err"] = "task: non-zero exit (137)"
        if newest["Status"].get("ContainerStatus"):
            newest["Status"]["ContainerStatus"]["ExitCode"] = 137


def swarm_nodes(count, rng):
    with open(SAMPLE) as f:
        sample = json.load(f)
    nodes, info = sample["nodes"], sample["info"]
    template = next(n for n in nodes if n["Spec"]["Role"] == "worker")
    for i in range(count // 100):
        w = copy.deepcopy(template)
        w["ID"] = new_id(rng)
        w["Description"]["Hostname"] = "worker%d" % (len(nodes) + 1)
        addr = "10.214.%d.%d" % (i // 250, i % 250 + 1)
        w["Status"] = {"State": "down", "Message": "heartbeat failure", "Addr": addr} \
            if i % 10 == 9 else {"State": "ready", "Addr": addr}
        w["Spec"]["Availability"] = "drain" if i % 7 == 6 else "active"
        nodes.append(w)
    info["Swarm"]["Nodes"] = len(nodes)
    return nodes, info


LOCAL_NETWORKS = [("bridge", "bridge", "172.18.0.0/16"), ("host", "host", None),
                  ("none", "null", None), ("docker_gwbridge", "bridge", "172.17.0.0/16")]


def network_object(name, nid, driver, scope, subnet, vxlan, ingress=False, stack=None):
    config = []
    if subnet:
        config = [{"Subnet": subnet, "Gateway": subnet.rsplit(".", 1)[0] + ".1"}]
    return {"Name": name, "Id": nid, "Created": "2026-12-18T09:27:07.177519634Z", "Scope": scope,
            "Driver": driver, "EnableIPv6": False,
            "IPAM": {"Driver": "default", "Options": None, "Config": config},
            "Internal": False, "Attachable": False, "Ingress": ingress,
            "ConfigFrom": {"Network": ""}, "ConfigOnly": False,
            "Containers": None if scope == "swarm" else {},
            "Options": {"com.docker.network.driver.overlay.vxlanid_list": str(vxlan)}
            if scope == "swarm" else {},
            "Labels": {STACK_LABEL: stack} if stack else None}


class Pool:
    """One swarm network and the next address it hands out."""

    def __init__(self, obj):
        self.obj = obj
        config = obj["IPAM"]["Config"][0]
        self.base = [int(b) for b in config["Subnet"].split("/")[0].split(".")]
        self.bits = int(config["Subnet"].split("/")[1])
        self.size = 1 << (32 - self.bits)
        self.next = 2  # .1 is the gateway

    def address(self):
        n = self.next
        # Past the subnet's end the addresses start again: the figures do not
        # depend on them being unique, only on the attachments being there.
        self.next = self.next + 1 if self.next + 1 < self.size - 1 else 2
        value = ((self.base[0] << 24) | (self.base[1] << 16) | (self.base[2] << 8) | self.base[3]) + n
        return "%d.%d.%d.%d/%d" % (value >> 24, (value >> 16) & 255, (value >> 8) & 255,
                                    value & 255, self.bits)

    def attachment(self, template):
        a = copy.deepcopy(template)
        net = a["Network"]
        net["ID"] = self.obj["Id"]
        net["Spec"]["Name"] = self.obj["Name"]
        labels = self.obj["Labels"]
        if labels:
            net["Spec"]["Labels"] = dict(labels)
        else:
            net["Spec"].pop("Labels", None)
        if self.obj["Ingress"]:
            net["Spec"]["Ingress"] = True
        net["DriverState"]["Options"] = dict(self.obj["Options"])
        net["IPAMOptions"]["Configs"] = [dict(c) for c in self.obj["IPAM"]["Config"]]
        a["Addresses"] = [self.address()]
        return a


def add_networks(services, tasks_by_service, rng):
    networks = [network_object(name, new_id(rng, 64, "0123456789abcdef"), driver, "local", subnet, 0)
                for name, driver, subnet in LOCAL_NETWORKS]
    ingress = Pool(network_object("ingress", new_id(rng), "overlay", "swarm", "10.0.0.0/16", 4096,
                                  ingress=True))
    networks.append(ingress.obj)
    pools = {}
    networked = 0
    for s in services:
        endpoint = s.get("Endpoint") or {}
        vips = endpoint.get("VirtualIPs") or []
        if not vips:
            continue
        stack = s["Spec"]["Labels"][STACK_LABEL]
        pool = pools.get(stack)
        if pool is None:
            k = len(pools)
            pool = Pool(network_object(stack + "_default", new_id(rng), "overlay", "swarm",
                                       "10.%d.%d.0/24" % (1 + k // 256, k % 256), 4097 + k,
                                       stack=stack))
            pools[stack] = pool
            networks.append(pool.obj)
        old = vips[0]["NetworkID"]
        vips[0] = {"NetworkID": pool.obj["Id"], "Addr": pool.address()}
        for n in s["Spec"]["TaskTemplate"].get("Networks") or []:
            if n["Target"] == old:
                n["Target"] = pool.obj["Id"]
        networked += 1
        publishes = networked % 10 == 1
        if publishes:
            port = {"Protocol": "tcp", "TargetPort": 80, "PublishedPort": 30000 + networked // 10,
                    "PublishMode": "ingress"}
            s["Spec"].setdefault("EndpointSpec", {"Mode": "vip"})["Ports"] = [port]
            endpoint["Spec"] = {"Mode": "vip", "Ports": [port]}
            endpoint["Ports"] = [port]
            vips.insert(0, {"NetworkID": ingress.obj["Id"], "Addr": ingress.address()})
        for t in tasks_by_service.get(s["ID"], []):
            for n in t["Spec"].get("Networks") or []:
                if n["Target"] == old:
                    n["Target"] = pool.obj["Id"]
            attachments = t.get("NetworksAttachments") or []
            if not attachments:
                continue
            template = attachments[0]
            t["NetworksAttachments"] = ([ingress.attachment(template)] if publishes else []) + \
                [pool.attachment(template)]
    return networks


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: gen_swarm.py N OUT.json [SEED]")
    count, out_path = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) == 4 else count)
    with open(os.path.join(RECORDED, "services.json")) as f:
        services = json.load(f)
    with open(os.path.join(RECORDED, "tasks.json")) as f:
        tasks = json.load(f)
    tasks_of = {}
    for t in tasks:
        tasks_of.setdefault(t["ServiceID"], []).append(t)

    stacks = max(1, count // 8)
    out_services, out_tasks = [], []
    for i in range(count):
        template = services[i % len(services)]
        s = copy.deepcopy(template)
        sid = new_id(rng)
        s["ID"] = sid
        s["Version"]["Index"] = 100 + i
        spec = s["Spec"]
        labels = spec.get("Labels") or {}
        base = spec["Name"].split("_")[-1]
        if STACK_LABEL in labels and labels[STACK_LABEL] != "standalone":
            stack = "stack%04d" % rng.randrange(stacks)
            labels[STACK_LABEL] = stack
            spec["Name"] = "%s_%s%d" % (stack, base, i)
            container_labels = spec["TaskTemplate"]["ContainerSpec"].get("Labels")
            if container_labels is not None:
                container_labels[STACK_LABEL] = stack
        else:
            spec["Name"] = "%s%d" % (base, i)
            if labels:
                labels["owner"] = "team%d" % rng.randrange(20)
        spec["Labels"] = labels
        out_services.append(s)

        offset = rng.randrange(3600)
        for t in tasks_of.get(template["ID"], []):
            c = copy.deepcopy(t)
            c["ID"] = new_id(rng)
            c["ServiceID"] = sid
            c["Version"]["Index"] = 100 + len(out_tasks)
            for key in ("CreatedAt", "UpdatedAt"):
                c[key] = shifted(c[key], offset)
            c["Status"]["Timestamp"] = shifted(c["Status"]["Timestamp"], offset)
            status = c["Status"].get("ContainerStatus")
            if status and status.get("ContainerID"):
                status["ContainerID"] = new_id(rng, 64, "0123456789abcdef")
            out_tasks.append(c)

    # Shapes the benchmarks do not read, from a source of their own: the
    # services and tasks above stay the same for a seed.
    extra = random.Random(rng.random())
    tasks_by_service = {}
    for t in out_tasks:
        tasks_by_service.setdefault(t["ServiceID"], []).append(t)
    add_updates(out_services, tasks_by_service)
    add_kills(out_services, tasks_by_service)
    nodes, info = swarm_nodes(count, extra)
    networks = add_networks(out_services, tasks_by_service, random.Random(extra.random()))

    with open(out_path, "w") as f:
        json.dump({"services": out_services, "tasks": out_tasks, "nodes": nodes, "info": info,
                   "networks": networks}, f,
                  separators=(",", ":"))


if __name__ == "__main__":
    main()
