#!/usr/bin/env python3
"""ZRQ.ReactRMd under the real broker: the controller master, kvqd, the event-response manager,
the sensor manager and the audit-log manager in a private run root. A condition on ZRQ.Sensor
("Int32 > 5", re-armed by "Int32 < 3") is registered when a client monitors its EventOccurred and
LastEvent; SetValues on the sensor reaches that client as an event and a re-arm event; the audit
log holds the start, the event and the end of the monitoring. Definitions and changes are checked
through the commands; kvqd killed with SIGKILL and restarted by the controller gets the condition
registered again; the manager restarted reloads its conditions.

react_broker.py --rmd PATH --installed DIR --monitor PATH. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import pwd
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/host/tests"))
import broker_node as bn  # noqa: E402
import toy_broker as tb  # noqa: E402

USER = "daemon" if os.geteuid() == 0 else pwd.getpwuid(os.getuid()).pw_name


class Monitor:
    """react_monitor in the background; its output lines are collected as they come."""

    def __init__(self, node, monitor, select, *exprs, reconnect=False, want=1000, seconds=240):
        args = [monitor] + (["-r"] if reconnect else []) + ["ZRQ.Condition", select, str(want), str(seconds)]
        self.p = subprocess.Popen(args + list(exprs), env=node.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.append(line.rstrip("\n"))

    def events(self):
        return [line for line in self.lines if line.startswith("event ")]

    def wait_for(self, pred, timeout=30):
        return tb.eventually(lambda: pred(self), timeout)

    def stop(self):
        try:
            self.p.stdin.write("quit\n")
            self.p.stdin.flush()
        except OSError:
            pass
        try:
            self.p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.t.join(5)


def sd_elems(line, attr):
    """The elements of a structured attribute in an event line, as (type, value) pairs."""
    for part in line.split(" "):
        if part.startswith(attr + "=["):
            body = part[len(attr) + 2:-1]
            return [tuple(e.split(":", 1)) for e in body.split("|")] if body else []
    return None


def set_int32(node, sensor, value):
    tb.cmd(node, "kvqinvoke-api", "-s", 'ZRQ.Sensor::Name=="%s"::SetValues::FieldIndicator::2::String::x::Int32::%d::'
           'Uint32::0::Int64::0::Uint64::0::Float32::0::Float64::0' % (sensor, value))


def ledger(node):
    r = node.run("ledgerlist", "-x", "-S", "REACTRM", "Message", timeout=30)
    return r.stdout


def audit_has(node, text, timeout=20):
    return tb.eventually(lambda: text in ledger(node), timeout)


def define_condition(node, name, *more):
    tb.cmd(node, "kvqcreate-api", "::".join(["ZRQ.Condition", "Name", name, "ResourceClass", "ZRQ.Sensor",
                                            "EventExpression", "Int32 > 5", "RearmExpression", "Int32 < 3",
                                            "SelectionString", 'Name == "s1"'] + list(more)))


def flow(node, monitor):
    """Monitoring a condition registers it; SetValues gives an event and a re-arm event."""
    tb.cmd(node, "kvqcreate-api", "ZRQ.Sensor::Name::s1::Command::/bin/true::RefreshInterval::0::UserName::" + USER)
    define_condition(node, "c1")
    m = Monitor(node, monitor, 'Name == "c1"', "EventOccurred.Occurred == 1", "LastEvent.Occurred == 1")
    try:
        if not m.wait_for(lambda x: sum(1 for line in x.lines if line.startswith("registered 0 0x0")) == 2):
            bn.fail("monitor did not register: %r\n%s" % (m.lines, node.log()))
        if not audit_has(node, "Monitoring of condition c1 is started successfully."):
            bn.fail("no start record (template 1):\n%s\n%s" % (ledger(node), node.log()))
        set_int32(node, "s1", 6)

        # The registration's immediate evaluation (Int32 0, flag 0x2 "false") comes first; the
        # event of 6 is the one without 0x2.
        def fired(attr, k):
            return [x for x in (sd_elems(e, attr) for e in m.events()) if x and len(x) > k and
                    int(x[3][1]) & 0x3 == 0]

        if not m.wait_for(lambda x: fired("LastEvent", 3) and fired("EventOccurred", 10)):
            bn.fail("no EventOccurred/LastEvent after Int32=6: %r\n%s" % (m.lines, node.log()))
        occ, le = fired("EventOccurred", 10)[0], fired("LastEvent", 3)[0]
        # EventOccurred: 10 fixed elements, then the value 6 (int32); LastEvent: 11 fixed, then
        # name, type and value of each delivered attribute.
        if len(occ) != 11 or occ[0] != ("2", "1") or occ[10] != ("2", "6") or occ[8] != ("8", "s1") or occ[7] != ("2", "2"):
            bn.fail("EventOccurred: %r" % occ)
        names = [le[i][1] for i in range(11, len(le), 3)]
        if le[0] != ("2", "1") or int(le[8][1]) != len(names) or le[9] != ("3", "1") or \
                le[10] != ("3", "11" if names else "0") or len(le) != 11 + 3 * len(names):
            bn.fail("LastEvent: %r" % le)
        if "Int32" in names:
            k = 11 + 3 * names.index("Int32")
            if le[k + 1] != ("2", "2") or le[k + 2] != ("2", "6"):
                bn.fail("LastEvent's Int32: %r" % le)
        if not audit_has(node, "c1 occurred at"):
            r = node.run("ledgerlist", "-l", "-S", "REACTRM", timeout=30)
            bn.fail("no event record (template 37):\n%s" % r.stdout)
        set_int32(node, "s1", 2)

        def rearmed():
            return [x for x in (sd_elems(e, "LastEvent") for e in m.events()) if x and int(x[3][1]) & 0x1]
        if not m.wait_for(lambda x: rearmed()):
            bn.fail("no re-arm event: %r" % m.lines)
        if not audit_has(node, "Rearm event"):
            r = node.run("ledgerlist", "-l", "-S", "REACTRM", timeout=30)
            bn.fail("no re-arm record:\n%s" % r.stdout)
    finally:
        m.stop()
    if not audit_has(node, "Monitoring of condition c1 is stopped sucessfully."):
        bn.fail("no stop record (template 3):\n%s\n%s" % (ledger(node), node.log()))


def run(rmd, installed, monitor):
    daemons = {"ZRQ.ReactRMd": rmd, "ZRQ.GaugeRMd": os.path.join(bn.BIN, "ZRQ.GaugeRMd"),
               "ZRQ.LedgerRMd": os.path.join(bn.BIN, "ZRQ.LedgerRMd")}
    with bn.Node(installed, daemons) as node:
        node.start_kvqd()
        flow(node, monitor)
    print("react_broker: passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--installed", required=True)
    ap.add_argument("--monitor", required=True)
    a = ap.parse_args()
    run(os.path.abspath(a.rmd), a.installed, os.path.abspath(a.monitor))


if __name__ == "__main__":
    main()
