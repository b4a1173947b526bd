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
import re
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
    key = " " + attr + "=["
    at = line.find(key)
    if at < 0:
        return None
    body = line[at + len(key):]
    # It ends before the next attribute or at the line's end: its texts may hold blanks.
    end = re.search(r"\](?= \w+=|$)", body)
    body = body[:end.start()] if end else body
    return [tuple(e.split(":", 1)) for e in body.split("|")] if body else []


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


# Definitions, changes, removal and the action through the commands: (arguments, exit code, a
# text the output must hold).
CHECKS = [
    (["kvqcreate-api", "ZRQ.Condition::Name::c1::ResourceClass::ZRQ.Sensor::EventExpression::Int32 > 1"], 1,
     '2636-050 The condition name "c1" already exists.'),
    (["kvqcreate-api", "ZRQ.Condition::Name::   ::ResourceClass::ZRQ.Sensor::EventExpression::Int32 > 1"], 1,
     "2636-067"),
    (["kvqcreate-api", 'ZRQ.Condition::Name::a"b::ResourceClass::ZRQ.Sensor::EventExpression::Int32 > 1'], 1,
     '2636-069 a"b is invalid.'),
    (["kvqcreate-api", "ZRQ.Condition::Name::c2::ResourceClass::ZRQ.Sensor"], 1,
     '2636-013 Attribute "EventExpression" must be specified'),
    (["kvqcreate-api", "ZRQ.Condition::Name::c2::ResourceClass::ZRQ.Sensor::EventExpression::Int32 > 1::Severity::3"],
     1, "2636-057"),
    (["kvqcreate-api", "ZRQ.Condition::Name::c2::ResourceClass::ZRQ.Sensor::EventExpression::Int32 > 1::"
      "ManagementScope::3"], 1, "2636-070"),
    (["kvqcreate-api", "ZRQ.Condition::Name::c2::ResourceClass::ZRQ.Sensor::EventExpression::Int32 > 1::"
      "NodeNames::{*}"], 1, "2636-077"),
    (["kvqcreate-api", "ZRQ.Condition::Name::c2::ResourceClass::ZRQ.Sensor::EventExpression::Int32 >"], 1,
     "2636-063 KVQ Error:"),
    (["kvqcreate-api", "ZRQ.Condition::Name::c2::ResourceClass::ZRQ.Sensor::EventExpression::Nothing > 1"], 1,
     "2636-063"),
    # The manager's own classes cannot be watched (its one command thread would wait on itself).
    (["kvqcreate-api", "ZRQ.Condition::Name::c2::ResourceClass::ZRQ.Condition::EventExpression::ConfigChanged > 0"],
     1, "2636-063"),
    # A selection that would close the registration's group early is refused.
    (["kvqcreate-api", 'ZRQ.Condition::Name::c2::ResourceClass::ZRQ.Sensor::EventExpression::Int32 > 1::'
      'SelectionString::Name == "s1") || (Name != "s1"'], 1, "2636-063"),
    (["kvqcreate-api", "ZRQ.Condition::Name::c2::ResourceClass::ZRQ.Sensor::EventExpression::Int32@P > 1::"
      "Severity::2"], 0, ""),
    (["kvqlist-api", "-i", "-D", "|", "-s", 'ZRQ.Condition::Name=="c2"::DynamicAttribute::Severity::ManagementScope::'
      'Locked::NodeIDs'], 0, "Int32|2|1|0|{"),
    (["kvqset-api", "-s", 'ZRQ.Condition::Name=="c2"::Severity::3'], 1, "2636-057"),
    (["kvqset-api", "-s", 'ZRQ.Condition::Name=="c2"::Name::c2'], 1, "2636-050"),
    (["kvqset-api", "-s", 'ZRQ.Condition::Name=="c2"::NodeIDs::{1}'], 1, "2636-005"),
    (["kvqset-api", "-s", 'ZRQ.Condition::Name=="c2"::EventExpression::Int32 <'], 1, "2636-063"),
    (["kvqset-api", "-s", 'ZRQ.Condition::Name=="c2"::EventExpression::Uint32 > 4'], 0, ""),
    (["kvqlist-api", "-i", "-D", "|", "-s", 'ZRQ.Condition::Name=="c2"::DynamicAttribute'], 0, "Uint32"),
    (["kvqset-api", "-s", 'ZRQ.Condition::Name=="c2"::Locked::1'], 0, ""),
    (["kvqset-api", "-s", 'ZRQ.Condition::Name=="c2"::Severity::1'], 1, "2636-073"),
    (["kvqdelete-api", "-s", 'ZRQ.Condition::Name=="c2"'], 1, "2636-074"),
    (["kvqset-api", "-s", 'ZRQ.Condition::Name=="c2"::Locked::0::Severity::0'], 0, ""),
    (["kvqinvoke-api", "-s", 'ZRQ.Condition::Name=="c2"::queryEventStatus'], 0, "312"),
    (["kvqdelete-api", "-s", 'ZRQ.Condition::Name=="c2"'], 0, ""),
    # The response class is served (no responses yet).
    (["kvqlist-api", "-s", "ZRQ.EventResponse::"], 6, "2612-023 No resources found."),
]


def checks(node):
    for args, rc, text in CHECKS:
        r = node.run(*args, timeout=30)
        out = r.stdout + r.stderr
        if r.returncode != rc or text not in out:
            bn.fail("%s: exit %d, want %d with %r\n%s" % (" ".join(args), r.returncode, rc, text, out))
    if sorted(tb.cmd(node, "kvqlist-api", "-i", "-s", "ZRQ.Condition::::Name").split()) != ["c1"]:
        bn.fail("conditions after the checks: %r" % tb.cmd(node, "kvqlist-api", "-i", "-s", "ZRQ.Condition::::Name"))


def other_scopes(node, monitor):
    """On a node in no domain, the peer-domain and management-domain sessions cannot be had
    (43): each such condition is recorded once (template 36) and its MonitorStatus shows
    "monitored, not registered" (2 + 16)."""
    for name, scope in (("pd", "2"), ("dm", "4")):
        define_condition(node, name, "ManagementScope", scope)
        m = Monitor(node, monitor, 'Name == "%s"' % name, "LastEvent.Occurred >= 0", "MonitorStatus.Status >= 0")
        try:
            want = "%s cannot be monitored due to a valid KVQ session cannot be established." % name
            if not audit_has(node, want):
                bn.fail("scope %s: no template 36:\n%s\n%r" % (scope, ledger(node), m.lines))
            if not m.wait_for(lambda x: any((sd_elems(e, "MonitorStatus") or [None])[0] == ("3", "18")
                                            for e in x.events())):
                bn.fail("scope %s: MonitorStatus %r" % (scope, m.lines))
        finally:
            m.stop()
        tb.cmd(node, "kvqdelete-api", "-s", 'ZRQ.Condition::Name=="%s"' % name)


def manager_loss(node, monitor):
    """The sensor manager killed under a registered condition: the broker's error event is kept
    in the condition's state and recorded (template 32); with the manager started again the
    condition is registered anew and the next SetValues arrives."""
    gauge = os.path.join(bn.BIN, "ZRQ.GaugeRMd")
    m = Monitor(node, monitor, 'Name == "c1"', "LastEvent.Occurred == 1", "MonitorStatus.Status >= 0")
    try:
        if not m.wait_for(lambda x: sum(1 for line in x.lines if line.startswith("registered 0 0x0")) == 2):
            bn.fail("monitor did not register: %r" % m.lines)
        os.kill(node.pid_of(gauge), signal.SIGKILL)

        def errored(x):
            return [e for e in (sd_elems(line, "LastEvent") for line in x.events()) if e and e[1] != ("2", "0")]
        if not m.wait_for(errored, 30):
            bn.fail("no error event after the sensor manager went: %r\n%s" % (m.lines, node.log()))
        if not audit_has(node, "Error detected during monitoring for c1 on "):
            bn.fail("no error record (template 32):\n%s" % ledger(node))
    finally:
        m.stop()
    node.ctl("start", "ZRQ.GaugeRM")
    if not tb.eventually(lambda: node.pid_of(gauge), 20):
        bn.fail("the sensor manager did not start again")
    m = Monitor(node, monitor, 'Name == "c1"', "LastEvent.Occurred == 1")
    try:
        if not m.wait_for(lambda x: any(line.startswith("registered 0 0x0") for line in x.lines)):
            bn.fail("monitor did not register: %r" % m.lines)
        set_int32(node, "s1", 6)
        if not m.wait_for(lambda x: any((sd_elems(e, "LastEvent") or [("", "0")] * 4)[3] == ("2", "0")
                                        for e in x.events()), 30):
            bn.fail("no event after the sensor manager came back: %r\n%s" % (m.lines, node.log()))
        set_int32(node, "s1", 2)
    finally:
        m.stop()


def template_count(node):
    out = tb.cmd(node, "kvqlist-api", "-i", "-s", 'ZRQ.AuditLogTemplate::Subsystem=="REACTRM"::TemplateId')
    return len([line for line in out.splitlines() if line.strip()])


def trace_text(node):
    r = node.run("tracereport", node.path("var/vn/IW/log/vq/ZRQ.REACTRM/trace"), timeout=30)
    return r.stdout


def refused_record(node, monitor):
    """An AddRecord the audit log refuses (its template removed) leaves the event alone."""
    tb.cmd(node, "kvqdelete-api", "-s", 'ZRQ.AuditLogTemplate::Subsystem=="REACTRM" && TemplateId==37')
    m = Monitor(node, monitor, 'Name == "c1"', "LastEvent.Occurred == 1")
    try:
        if not m.wait_for(lambda x: any(line.startswith("registered 0 0x0") for line in x.lines)):
            bn.fail("monitor did not register: %r" % m.lines)
        n = len(m.events())
        set_int32(node, "s1", 9)
        if not m.wait_for(lambda x: any((sd_elems(e, "LastEvent") or [("", "0")] * 4)[3] == ("2", "0")
                                        for e in x.events()[n:])):
            bn.fail("no event with its record refused: %r\n%s" % (m.lines, node.log()))
        set_int32(node, "s1", 2)
    finally:
        m.stop()
    if not tb.eventually(lambda: "2639-032" in trace_text(node), 15):
        bn.fail("the refused record is not traced")


def broker_restart(node, monitor):
    """kvqd killed and restarted by the controller: the condition registers again (template 20),
    the next SetValues reaches the client, and its one monitoring reference ends with it."""
    m = Monitor(node, monitor, 'Name == "c1"', "LastEvent.Occurred == 1", reconnect=True)
    try:
        if not m.wait_for(lambda x: any(line.startswith("registered 0 0x0") for line in x.lines)):
            bn.fail("monitor did not register: %r" % m.lines)
        kvqd = os.path.join(bn.BIN, "kvqd")
        pid = node.pid_of(kvqd)
        os.kill(pid, signal.SIGKILL)
        if not tb.eventually(lambda: node.pid_of(kvqd) not in (0, pid), 30):
            bn.fail("the controller did not start kvqd again")
        if not m.wait_for(lambda x: "reconnected" in x.lines, 30):
            bn.fail("the monitor never saw the broker go: %r" % m.lines)
        if not m.wait_for(lambda x: sum(1 for line in x.lines if line.startswith("registered 0 0x0")) >= 2, 60):
            bn.fail("no registration after the restart: %r\n%s" % (m.lines, node.log()))
        if not audit_has(node, "Monitoring of condition c1 resumed after KVQ session was restored.", 60):
            bn.fail("no re-registration record (template 20):\n%s\n%s" % (ledger(node), trace_text(node)[-4000:]))
        n = len(m.events())
        set_int32(node, "s1", 8)
        if not m.wait_for(lambda x: any((sd_elems(e, "LastEvent") or [("", "0")] * 4)[3] == ("2", "0")
                                        for e in x.events()[n:]), 30):
            bn.fail("no event after the restart: %r\n%s" % (m.lines, node.log()))
        set_int32(node, "s1", 2)
        before = ledger(node).count("Monitoring of condition c1 is stopped sucessfully.")
    finally:
        m.stop()
    # One reference: the end of the monitoring deregisters the condition.
    if not tb.eventually(lambda: ledger(node).count("Monitoring of condition c1 is stopped sucessfully.") > before, 30):
        bn.fail("the condition stays registered after its only client went:\n%s" % ledger(node))


def manager_restart(node, rmd):
    """A second start of the manager reloads its conditions and defines no audit template."""
    if template_count(node) != 51:
        bn.fail("templates of REACTRM after the first start: %d" % template_count(node))
    node.ctl("stop", "ZRQ.REACTRM")
    if not tb.eventually(lambda: not node.pid_of(rmd), 20):
        bn.fail("the manager does not stop")
    # kvqd starts a manager on demand only once; the controller starts it again. Until it is
    # connected to kvqd (slow under the sanitizers) its classes are answered as not available.
    node.ctl("start", "ZRQ.REACTRM")
    tb.eventually(lambda: node.run("kvqlist-api", "-i", "-s", "ZRQ.Condition::::Name").returncode == 0, 30)
    names = tb.cmd(node, "kvqlist-api", "-i", "-s", "ZRQ.Condition::::Name").split()
    if names != ["c1"] or not node.pid_of(rmd):
        bn.fail("after the restart: %r" % names)
    time.sleep(1)
    if template_count(node) != 51 or "vqdefineTP" in trace_text(node).split("ZRQ.REACTRM started")[-1]:
        bn.fail("the second start defined templates:\n%s" % trace_text(node)[-3000:])


def run(rmd, installed, monitor):
    daemons = {"ZRQ.REACTRM": rmd, "ZRQ.GaugeRM": os.path.join(bn.BIN, "ZRQ.GaugeRMd"),
               "ZRQ.LedgerRM": os.path.join(bn.BIN, "ZRQ.LedgerRMd")}
    with bn.Node(installed, daemons) as node:
        # kvqd restarted by the controller when it ends.
        node.ctl("remove", "kvqd")
        node.ctl("add", "kvqd", os.path.join(bn.BIN, "kvqd"), "-r", "yes")
        node.start_kvqd()
        flow(node, monitor)
        checks(node)
        other_scopes(node, monitor)
        manager_restart(node, rmd)
        refused_record(node, monitor)
        manager_loss(node, monitor)
        broker_restart(node, monitor)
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
