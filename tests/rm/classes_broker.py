#!/usr/bin/env python3
"""Every class of every built manager under the real broker answers selections: kvqd and the
six managers under the controller master in a private run root made from the build's installed
files. For each class, a selection that matches every resource lists what the empty selection
lists, a selection by the first resource's name lists that resource, and one that matches nothing
lists nothing, never an error. An event registration by select string on the host resource gets
its values, not an error event; each manager runs as the subsystem of its manager name; when kvqd
is then killed, the monitoring client's dispatch call returns with an error.

classes_broker.py --installed DIR --monitor PATH. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/host/tests"))
import broker_node as bn  # noqa: E402
import toy_broker as tb  # noqa: E402

MANAGERS = {
    "ZRQ.MachRM": ["ZRQ.Host", "ZRQ.Program", "ZRQ.EthernetDevice", "ZRQ.TokenRingDevice", "ZRQ.FDDIDevice",
                    "ZRQ.ATMDevice", "ZRQ.HostPublic"],
    "ZRQ.VOLUMERM": ["ZRQ.FileSystem"],
    "ZRQ.LedgerRM": ["ZRQ.AuditLog", "ZRQ.AuditLogTemplate"],
    "ZRQ.GaugeRM": ["ZRQ.Sensor"],
    "ZRQ.PrivRM": ["ZRQ.LPCommands"],
    "ZRQ.REACTRM": ["ZRQ.Condition"],
}

# The selectable attribute each class is listed and selected by (Name where the class has one).
KEY = {"ZRQ.HostPublic": "Hostname", "ZRQ.AuditLogTemplate": "TemplateId"}

# Resources defined first, so that the classes that start empty have one to select.
DEFINE = [
    "ZRQ.Sensor::Name::sel_sensor::Command::true::RefreshInterval::0::UserName::daemon",
    "ZRQ.LPCommands::Name::sel_ls::CommandPath::/bin/ls",
    "ZRQ.Program::Name::sel_prog::ProgramName::kvqd",
    "ZRQ.Condition::Name::sel_cond::ResourceClass::ZRQ.Sensor::EventExpression::Int32 > 5",
]


def names(node, cls, select):
    """(exit code, sorted key values) of a selection; no resources is exit 0 or 6 with none."""
    r = node.run("kvqlist-api", "-i", "-s", "%s::%s::%s" % (cls, select, KEY.get(cls, "Name")), timeout=30)
    got = sorted(line.strip() for line in r.stdout.splitlines() if line.strip())
    rc = 0 if r.returncode == 6 and not got else r.returncode
    return rc, got, r.stdout + r.stderr


def literal(cls, value):
    return value if cls in ("ZRQ.AuditLogTemplate",) else '"%s"' % value


def misnamed(node):
    """Each manager, started by kvqd from its ".mdef", runs as the subsystem of its manager name,
    the one its framework's exit without restart stops (the long status's "Manager:")."""
    out = []
    for mgr in MANAGERS:
        r = node.run("sxmctl", "status", "-l", mgr, timeout=30)
        said = re.findall(r"^Manager:\s+(\S+)\s*$", r.stdout, re.M)
        if r.returncode or said != [mgr]:
            out.append("subsystem %s: exit %d, manager %r\n%s%s" % (mgr, r.returncode, said, r.stdout, r.stderr))
    return out


def broker_killed(node, monitor, host):
    """A client monitoring the host while kvqd is killed: its dispatch call ends with an error.
    Returns what went wrong, or None."""
    p = subprocess.Popen([monitor, "ZRQ.Host", 'Name=="%s"' % host, "1000", "60", "ActiveMgtScopes > 0"],
                         env=node.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        first = p.stdout.readline()
        while first and not first.startswith("event "):
            first = p.stdout.readline()
        kvqd = [pid for pid in node.own_pids() if os.path.realpath("/proc/%d/exe" % pid).endswith("/kvqd")]
        for pid in kvqd:
            os.kill(pid, signal.SIGKILL)
        t0 = time.time()
        out, _ = p.communicate(timeout=20)
        if not kvqd or p.returncode != 3 or "dispatch 0" in out or "dispatch " not in out or time.time() - t0 > 10:
            return "monitoring client of a killed broker: exit %s after %.1f s\n%s%s" % (
                p.returncode, time.time() - t0, first, out)
        return None
    except subprocess.TimeoutExpired:
        p.kill()
        return "monitoring client of a killed broker: still waiting\n" + p.communicate()[0]


def run(installed, monitor):
    daemons = {m: os.path.join(bn.BIN, bn.PROGRAMS[m]) for m in MANAGERS}
    failures = []
    with bn.Node(installed, daemons) as node:
        node.start_kvqd()
        for d in DEFINE:
            tb.cmd(node, "kvqcreate-api", d)
        for mgr, classes in MANAGERS.items():
            for cls in classes:
                key = KEY.get(cls, "Name")
                rc, every, out = names(node, cls, "")
                if rc != 0:
                    failures.append("%s (%s), empty selection: exit %d\n%s" % (cls, mgr, rc, out))
                    continue
                none = literal(cls, "987654")
                cases = [("%s!=%s" % (key, none), (0, every)), ("%s==%s" % (key, none), (0, []))]
                if every:
                    cases.append(("%s==%s" % (key, literal(cls, every[0])), (0, [n for n in every if n == every[0]])))
                for select, want in cases:
                    got_rc, got, out = names(node, cls, select)
                    if (got_rc, got) != want:
                        failures.append("%s (%s), %s: exit %d %r, want %r\n%s" % (cls, mgr, select, got_rc, got,
                                                                                  want, out))
        failures += misnamed(node)
        host = socket.gethostname()
        p = subprocess.run([monitor, "ZRQ.Host", 'Name=="%s"' % host, "1", "20", "ActiveMgtScopes > 0"],
                           env=node.env, capture_output=True, text=True, timeout=60)
        events = [line.split() for line in p.stdout.splitlines() if line.startswith("event ")]
        if p.returncode != 0 or not events or events[0][2:4] != ["0x0", "0x0"]:
            failures.append("events on ZRQ.Host by select string: exit %d\n%s%s" % (p.returncode, p.stdout,
                                                                                   p.stderr))
        lost = broker_killed(node, monitor, host)
        if lost:
            failures.append(lost)
        if failures:
            bn.fail("\n".join(failures) + "\n" + node.log())
    print("classes_broker: passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--installed", required=True)
    ap.add_argument("--monitor", required=True)
    a = ap.parse_args()
    run(a.installed, os.path.abspath(a.monitor))


if __name__ == "__main__":
    main()
