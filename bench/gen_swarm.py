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
  every tenth of them down and every seventh drained.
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

    with open(out_path, "w") as f:
        json.dump({"services": out_services, "tasks": out_tasks, "nodes": nodes, "info": info}, f,
                  separators=(",", ":"))


if __name__ == "__main__":
    main()
