#!/usr/bin/env python3
"""Writes a fake-engine state file holding a swarm of N services with tasks.

   gen_swarm.py N OUT.json [SEED]

The services and tasks are copies of the ones recorded from a real Engine 20.10
(src/client/testdata/real-engine/services.json and tasks.json), taken in turn,
so each generated service has the shape, mode and task history of one recorded
service: replicated and global services, stack and standalone services,
running tasks and failed, rejected and completed ones. IDs, names, stack
labels, slots and timestamps are varied so that no two services or tasks are
alike; about a fifth of the services belong to no stack.
"""
import copy
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDED = os.path.join(HERE, "..", "src", "client", "testdata", "real-engine")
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

    with open(out_path, "w") as f:
        json.dump({"services": out_services, "tasks": out_tasks}, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
