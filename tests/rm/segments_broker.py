#!/usr/bin/env python3
"""The shared-memory segments kvqd makes for the managers' variable classes (ZRQ.MachRM's and
ZRQ.VOLUMERM's) go with the managers, however they end: a stop while kvqd runs, a stop or a
forced stop after kvqd ended first (the demo's order), the controller's end, and a kill -9 after
kvqd ended, where the manager's next start removes what its predecessor left. Run in an IPC
namespace of its own (`unshare -i`), so that every segment there is one this test made.

segments_broker.py --installed DIR. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/host/tests"))
import broker_node as bn  # noqa: E402

MANAGERS = {"ZRQ.MachRM": "ZRQ.Host", "ZRQ.VOLUMERM": "ZRQ.FileSystem"}


def segments():
    """(id, attached processes) of every System V segment of this IPC namespace."""
    out = []
    with open("/proc/sysvipc/shm") as f:
        next(f)
        for line in f:
            w = line.split()
            out.append((int(w[1]), int(w[6])))
    return out


def active(node, name):
    return node.run("sxmctl", "status", name).stdout.rstrip().endswith(" active")


def stop(node, name, *how):
    node.ctl("stop", name, *how)
    if not bn.eventually(lambda: not active(node, name), 20):
        bn.fail("%s does not stop\n%s" % (name, node.log()))


def managers_up(node, first=False):
    """kvqd and the managers run, each manager with its segment: at first kvqd starts them for a
    listing of their classes; later the controller does (kvqd starts a manager on demand once)."""
    if not active(node, "kvqd"):
        node.start_kvqd()
    for m, cls in MANAGERS.items():
        if first:
            bn.listing(node, cls, ("Name",))
        elif not active(node, m):
            node.ctl("start", m)
    if not bn.eventually(lambda: len(segments()) == len(MANAGERS) and all(n for _, n in segments()), 20):
        bn.fail("segments of the running managers: %r\n%s" % (segments(), node.log()))


def expect_none(case, node):
    if not bn.eventually(lambda: not segments(), 10):
        bn.fail("%s: segments left %r\n%s" % (case, segments(), node.log()))


def run(installed):
    if segments():
        bn.fail("segments before the test: run it in an IPC namespace of its own (unshare -i)")
    programs = {m: os.path.join(bn.BIN, bn.PROGRAMS[m]) for m in MANAGERS}
    with bn.Node(installed, programs) as node:
        managers_up(node, first=True)
        for m in MANAGERS:
            stop(node, m)
        expect_none("stopped while kvqd runs", node)

        for how in ((), ("-f",)):
            managers_up(node)
            stop(node, "kvqd")
            for m in MANAGERS:
                stop(node, m, *how)
            expect_none("stopped%s after kvqd ended" % (" by force" if how else ""), node)

        managers_up(node)
        stop(node, "kvqd")
        for m, prog in programs.items():
            os.kill(node.pid_of(prog), signal.SIGKILL)
            if not bn.eventually(lambda: not active(node, m), 10):
                bn.fail("%s outlives kill -9" % m)
        if len(segments()) != len(MANAGERS):
            bn.fail("after kill -9 without kvqd: %r" % segments())
        for m in MANAGERS:
            node.ctl("start", m)
        expect_none("started again after kill -9", node)
        for m in MANAGERS:
            stop(node, m)

        managers_up(node)
        stop(node, "kvqd")
        os.kill(node.master, signal.SIGTERM)  # the controller ends its subsystems
        if not bn.eventually(lambda: not node.own_pids(), 20):
            bn.fail("processes outlive the controller: %r" % node.own_pids())
        expect_none("the controller ended after kvqd", node)
        log = open(node.path("var/vn/sxm/sxmmstr.log")).read().splitlines(True)
        crashed = [line for line in log if "ended by signal" in line and not line.rstrip().endswith(" 9")]
        if crashed:
            bn.fail("managers crashed:\n" + "".join(crashed))
    print("segments_broker: passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--installed", required=True)
    run(ap.parse_args().installed)


if __name__ == "__main__":
    main()
