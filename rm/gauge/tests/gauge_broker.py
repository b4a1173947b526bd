#!/usr/bin/env python3
"""ZRQ.GaugeRMd under the real broker: the controller master, kvqd and the manager in a private
run root. Sensors are defined with kvqcreate-api; a query of their dynamic attributes runs the
command (ControlFlags 1: run when monitoring starts) and answers its values; saved data comes back
in the next run's environment and in the row; a command that never ends is stopped at the limit
and the daemon answers again.

gauge_broker.py --rmd PATH --installed DIR. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import pwd
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/host/tests"))
import broker_node as bn  # noqa: E402
import toy_broker as tb  # noqa: E402

# The never-ending command carries this token so that it is found and ended whatever happens
# (its environment is the sensor's, not the run root's).
FOREVER = "1000.%d" % os.getpid()


def forever_pids():
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                args = open("/proc/%s/cmdline" % d, "rb").read().split(b"\0")
            except OSError:
                continue
            if FOREVER.encode() in args:
                out.append(int(d))
    return out


def values(node, name, attrs):
    out = tb.cmd(node, "kvqlist-api", "-i", "-D", "|", "-s", 'ZRQ.Sensor::Name=="%s"::%s' % (name, "::".join(attrs)))
    lines = [line for line in out.splitlines() if line.strip()]
    if len(lines) != 1:
        bn.fail("%s: %r" % (name, out))
    return lines[0].split("|")


def define(node, name, command, *more):
    user = "daemon" if os.geteuid() == 0 else pwd.getpwuid(os.getuid()).pw_name
    tb.cmd(node, "kvqcreate-api", "::".join(["ZRQ.Sensor", "Name", name, "Command", command, "RefreshInterval", "10",
                                            "UserName", user, "ControlFlags", "1"] + list(more)))


def run(rmd, installed):
    with bn.Node(installed, {"ZRQ.GaugeRMd": rmd}) as node:
        try:
            node.start_kvqd()
            if node.pid_of(rmd):
                bn.fail("the manager runs before any command for its class")
            define(node, "ints", "printf 'Int32=5 Uint32=0x10\\n'")
            # A run is answered when its command ends, with its exit code (not at the time limit
            # with none, as when the daemon's child reaping takes the status from the runner).
            t0 = time.time()
            got = values(node, "ints", ["Int32", "Uint32", "ExitValue"])
            if got != ["5", "16", "0"] or time.time() - t0 > 5:
                bn.fail("ints: %r after %.1f s\n%s" % (got, time.time() - t0, node.log()))

            define(node, "saved", "echo \"String='${SENSOR_SavedData-none}' SavedData='x$SENSOR_SavedData'\"")
            first = values(node, "saved", ["String"])
            second = values(node, "saved", ["String"])
            row = values(node, "saved", ["SavedData"])
            if (first, second, row) != (["none"], ["x"], ["xx"]):
                bn.fail("saved data: %r %r %r\n%s" % (first, second, row, node.log()))

            define(node, "forever", "exec sleep " + FOREVER, "ErrorExitValue", "0")
            t0 = time.time()
            got = values(node, "forever", ["ExitValue"])
            took = time.time() - t0
            if got != [str(128 + signal.SIGKILL)] or not 9 <= took < 25:
                bn.fail("forever: %r after %.1f s\n%s" % (got, took, node.log()))
            # A periodic run due at the same time may have started again: it ends at its limit.
            if not tb.eventually(lambda: not forever_pids(), 15):
                bn.fail("the stopped command still runs")
            t0 = time.time()
            if values(node, "ints", ["Name", "Int32"]) != ["ints", "5"] or time.time() - t0 > 5:
                bn.fail("the daemon does not answer after the stopped command\n%s" % node.log())
            if not node.pid_of(rmd):
                bn.fail("the manager answered but does not run under this root")
        finally:
            for p in forever_pids():
                os.kill(p, signal.SIGKILL)
    print("gauge_broker: passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--installed", required=True)
    a = ap.parse_args()
    run(os.path.abspath(a.rmd), a.installed)


if __name__ == "__main__":
    main()
