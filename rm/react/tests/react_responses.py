#!/usr/bin/env python3
"""Event responses and associations of ZRQ.ReactRMd under the real broker: the controller master,
kvqd, the event-response manager, the sensor manager and the audit-log manager in a private run
root. A condition on ZRQ.Sensor ("Int32 > 5", re-armed by "Int32 < 3"), a response whose action
runs react_probe (it records its environment, user and arguments) and an active association:
SetValues runs the response once per event as root with the REACTRM_ environment, the action's
EnvList after it and nothing of the controller's or the client's environment; the audit log holds
the will-run and outcome records. Then runEventResponse, four workers for five commands, a
command killed at its limit, a stop with a command running, the manager and kvqd killed with
SIGKILL (each next event runs the response once), and the idle stop once no association is
active.

react_responses.py --rmd PATH --installed DIR --probe PATH. Environment: VN_BIN_DIR,
VN_SOURCE_DIR."""
import argparse
import os
import pwd
import re
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/host/tests"))
import broker_node as bn  # noqa: E402
import toy_broker as tb  # noqa: E402

USER = "daemon" if os.geteuid() == 0 else pwd.getpwuid(os.getuid()).pw_name
ROOT_PATH = "PATH=/usr/sbin:/usr/bin:/sbin:/bin"
LIMIT = 4      # the manager's run limit in this test (seconds)
IDLE = 4       # the manager's idle time in this test (seconds)
TAG = "%07d" % os.getpid()  # this run's mark on its never-ending commands (other runs may be about)


def records(path):
    """The probe's records: one dict per run (mono, uid, args, env in order)."""
    try:
        text = open(path).read()
    except OSError:
        return []
    out, cur = [], None
    for line in text.splitlines():
        if line.startswith("mono="):
            cur = {"mono": int(line[5:]), "args": [], "env": []}
        elif cur is None:
            continue
        elif line.startswith("uid="):
            cur["uid"] = int(line[4:])
        elif line.startswith("arg="):
            cur["args"].append(line[4:])
        elif line.startswith("env="):
            cur["env"].append(line[4:])
        elif line == "end":
            out.append(cur)
            cur = None
    return out


def envdict(rec):
    return dict(e.split("=", 1) for e in rec["env"])


def set_int32(node, value):
    tb.cmd(node, "kvqinvoke-api", "-s", 'ZRQ.Sensor::Name=="s1"::SetValues::FieldIndicator::2::String::x::Int32::%d::'
           'Uint32::0::Int64::0::Uint64::0::Float32::0::Float64::0' % value)


def handle(node, cls, name):
    out = tb.cmd(node, "kvqlist-api", "-i", "-D", "|", "-s", '%s::Name=="%s"::ResourceHandle' % (cls, name)).strip()
    return out.strip('"')


def ledger(node):
    return node.run("ledgerlist", "-l", "-S", "REACTRM", timeout=30).stdout


def action(name, command, event_type=3, check=0, rc=0, stdout=1, env="{}", week="{}", start="{}", end="{}"):
    return "[%s,%s,%s,%s,\"%s\",%d,%d,%d,%d,%s,0]" % (name, week, start, end, command, event_type, check, rc, stdout,
                                                      env)


def define_response(node, name, *actions):
    tb.cmd(node, "kvqcreate-api", "ZRQ.EventResponse::Name::%s::Actions::{%s}" % (name, ",".join(actions)))


def run_response(node, name, env="{}", rc=0):
    return node.run("kvqinvoke-api", "-c", "ZRQ.EventResponse::::runEventResponse::EventResponseName::%s::"
                    "ConditionName::manual::EventFlags::0::EventTime::{1700000000,5}::Environment::%s" % (name, env),
                    timeout=30)


def wait_records(path, n, timeout=30):
    if not tb.eventually(lambda: len(records(path)) >= n, timeout):
        bn.fail("%s: %d records, want %d" % (path, len(records(path)), n))
    return records(path)


def flow(node, probe, out):
    """One event, one run as root with the event's environment; the re-arm event another."""
    tb.cmd(node, "kvqcreate-api", "ZRQ.Sensor::Name::s1::Command::/bin/true::RefreshInterval::0::UserName::" + USER)
    tb.cmd(node, "kvqcreate-api", "ZRQ.Condition::Name::c1::ResourceClass::ZRQ.Sensor::EventExpression::Int32 > 5::"
           "RearmExpression::Int32 < 3::SelectionString::Name == \"s1\"")
    define_response(node, "r1", action("a1", "%s %s argA" % (probe, out),
                                       env='{"EXTRA_ONE=1","PATH=/tmp/not-root-path"}'))
    cond, er, sensor = handle(node, "ZRQ.Condition", "c1"), handle(node, "ZRQ.EventResponse", "r1"), \
        handle(node, "ZRQ.Sensor", "s1")
    tb.cmd(node, "kvqcreate-api", "ZRQ.Association::Name::as1::ConditionHandle::%s::EventResponseHandle::%s::"
           "ActiveFlag::1" % (cond, er))
    if not tb.eventually(lambda: "Monitoring of condition c1 is started successfully." in ledger(node), 20):
        bn.fail("the active association did not register its condition:\n%s\n%s" % (ledger(node), node.log()))
    set_int32(node, 6)
    rec = wait_records(out, 1)[0]
    env = envdict(rec)
    want = {"REACTRM_COND_NAME": "c1", "REACTRM_COND_HANDLE": cond, "REACTRM_RSRC_HANDLE": sensor,
            "REACTRM_RSRC_NAME": "s1", "REACTRM_VALUE": "6", "REACTRM_DATA_TYPE": "VN_INT32",
            "REACTRM_TYPEID": "0", "REACTRM_ER_NAME": "r1", "REACTRM_ER_HANDLE": er,
            "REACTRM_RSRC_CLASS_PNAME": "ZRQ.Sensor", "REACTRM_EXPR": "Int32 > 5", "EXTRA_ONE": "1"}
    for k, v in want.items():
        if env.get(k) != v:
            bn.fail("%s=%r, want %r in %r" % (k, env.get(k), v, rec["env"]))
    # The shell passes its variables on in an order of its own: the order of the array the
    # manager hands over is checked beside the runner's code.
    names = [e.split("=", 1)[0] for e in rec["env"]]
    if "LD_PRELOAD" in env or "VN_ROOT" in env or env.get("PATH") != ROOT_PATH[5:] or names.count("PATH") != 1:
        bn.fail("the controller's or the client's environment reached the command: %r" % rec["env"])
    if os.geteuid() == 0 and (rec["uid"] != 0 or env.get("USER") != "root" or env.get("HOME") != "/root"):
        bn.fail("not run as root: uid %d %r" % (rec["uid"], rec["env"]))
    if rec["args"] != ["argA"]:
        bn.fail("arguments %r" % rec["args"])
    set_int32(node, 2)
    rec = wait_records(out, 2)[1]
    if envdict(rec).get("REACTRM_TYPEID") != "1" or envdict(rec).get("REACTRM_EXPR") != "Int32 < 3":
        bn.fail("re-arm run: %r" % rec["env"])
    time.sleep(2)
    if len(records(out)) != 2:
        bn.fail("the response ran %d times for two events" % len(records(out)))
    text = ledger(node)
    for want in ("Event from c1 that occurred at", "will cause %s %s argA from r1 to be executed." % (probe, out),
                 "Rearm event from c1", "to complete with a return code of 0", "probe-out"):
        if not tb.eventually(lambda: want in ledger(node), 15):
            bn.fail("no %r in the audit log:\n%s" % (want, ledger(node)))
    r = node.run("ledgerlist", "-x", "-S", "REACTRM", "TemplateId", timeout=30)
    ids = [int(x) for x in r.stdout.split() if x.isdigit()]
    if 39 not in ids or 43 not in ids:
        bn.fail("REACTRM templates %r (want 39 and 43)" % ids)
    return cond, er


CHECKS = [
    # (arguments, exit code, a text the output must hold)
    (["kvqcreate-api", "ZRQ.EventResponse::Name::r1"], 1, '2636-017 The event response name "r1" already exists.'),
    (["kvqcreate-api", "ZRQ.EventResponse::Name::  "], 1, "2636-068"),
    (["kvqcreate-api", 'ZRQ.EventResponse::Name::a"b'], 1, '2636-069 a"b is invalid.'),
    (["kvqcreate-api", "ZRQ.EventResponse::Name::bad::Actions::{" + action("x", "true", event_type=4) + "}"], 1,
     "2636-027"),
    (["kvqcreate-api", "ZRQ.EventResponse::Name::bad::Actions::{" + action("x", "true", env='{"1BAD=x"}') + "}"], 1,
     "2636-069 1BAD=x is invalid."),
    (["kvqcreate-api", "ZRQ.EventResponse::Name::bad::Actions::{" + action("x", "true") + "," + action("x", "true") +
      "}"], 1, '2636-023 The ActionName "x" for Structured Data number 1'),
    (["kvqcreate-api", "ZRQ.EventResponse::Name::empty"], 0, ""),
    (["kvqcreate-api", "ZRQ.EventResponse::Name::empty2::NodeIDs::{}"], 0, ""),
    (["kvqcreate-api", "ZRQ.EventResponse::Name::other::NodeIDs::{12345}"], 1, "2636-071"),
    (["kvqset-api", "-s", 'ZRQ.EventResponse::Name=="empty"::NodeIDs::{1}'], 1, "2636-005"),
    (["kvqset-api", "-s", 'ZRQ.EventResponse::Name=="empty"::Locked::1'], 0, ""),
    (["kvqset-api", "-s", 'ZRQ.EventResponse::Name=="empty"::Name::e3'], 1, "2636-073"),
    (["kvqdelete-api", "-s", 'ZRQ.EventResponse::Name=="empty"'], 1, "2636-074"),
    (["kvqset-api", "-s", 'ZRQ.EventResponse::Name=="empty"::Locked::0::Name::e3'], 0, ""),
    (["kvqdelete-api", "-s", 'ZRQ.EventResponse::Name=="e3"'], 0, ""),
    (["kvqinvoke-api", "-c", "ZRQ.EventResponse::::runEventResponse::EventResponseName::nosuch::ConditionName::m::"
      "EventFlags::0::EventTime::{1,0}::Environment::{}"], 1, "2636-066"),
    (["kvqinvoke-api", "-c", "ZRQ.EventResponse::::runEventResponse::EventResponseName::r1::ConditionName::m::"
      "EventFlags::0::EventTime::{1}::Environment::{}"], 1, "2636-066"),
]


def checks(node, cond, er):
    for args, rc, text in CHECKS + [
            (["kvqcreate-api", "ZRQ.Association::ConditionHandle::%s::EventResponseHandle::%s" % (cond, er)], 1,
             "2636-059"),
            (["kvqcreate-api", "ZRQ.Association::ConditionHandle::%s" % cond], 1,
             '2636-013 Attribute "EventResponseHandle"'),
            (["kvqcreate-api", "ZRQ.Association::ConditionHandle::%s::EventResponseHandle::%s::ActiveFlag::2" %
              (cond, er)], 1, "2636-058")]:
        r = node.run(*args, timeout=30)
        out = r.stdout + r.stderr
        if r.returncode != rc or text not in out:
            bn.fail("%s: exit %d, want %d with %r\n%s" % (" ".join(args), r.returncode, rc, text, out))


def assoc_rows(node):
    out = tb.cmd(node, "kvqlist-api", "-i", "-D", "|", "-s", "ZRQ.Association::::Name::ActiveFlag::Variety::Locked")
    return sorted(tuple(line.split("|")) for line in out.splitlines() if line.strip())


def associations(node, cond, er):
    """Definition, changes and setActiveFlags of associations on a second condition and
    response; removing a condition or a response removes its associations."""
    tb.cmd(node, "kvqcreate-api", "ZRQ.Condition::Name::c2::ResourceClass::ZRQ.Sensor::EventExpression::Int32 > 100::"
           "SelectionString::Name == \"s1\"")
    define_response(node, "r2", action("n", "true"))
    cond2, er2 = handle(node, "ZRQ.Condition", "c2"), handle(node, "ZRQ.EventResponse", "r2")
    for args, rc, text in [
            (["kvqcreate-api", "ZRQ.Association::ResourceHandle::%s::ConditionHandle::%s::EventResponseHandle::%s" %
              (er, cond2, er2)], 1, "2636-002"),
            (["kvqcreate-api", "ZRQ.Association::ConditionHandle::%s::EventResponseHandle::%s::NodeIDs::{12345}" %
              (cond2, er2)], 1, "2636-071"),
            (["kvqcreate-api", "ZRQ.Association::ConditionHandle::%s::EventResponseHandle::%s" % (er, er2)], 1,
             "2636-051"),
            (["kvqcreate-api", "ZRQ.Association::Name::as2::ConditionHandle::%s::EventResponseHandle::%s" %
              (cond2, er2)], 0, ""),
            (["kvqcreate-api", "ZRQ.Association::Name::as3::ConditionHandle::%s::EventResponseHandle::%s::Locked::1" %
              (cond2, er)], 0, "")]:
        r = node.run(*args, timeout=30)
        if r.returncode != rc or text not in r.stdout + r.stderr:
            bn.fail("%s: exit %d, want %d with %r\n%s%s" % (" ".join(args), r.returncode, rc, text, r.stdout,
                                                            r.stderr))
    if ("as2", "0", "1", "0") not in assoc_rows(node):
        bn.fail("a new association is inactive, Variety 1: %r" % assoc_rows(node))
    as2, as3 = handle(node, "ZRQ.Association", "as2"), handle(node, "ZRQ.Association", "as3")
    ids = tb.cmd(node, "kvqlist-api", "-i", "-s", 'ZRQ.Association::Name=="as2"::NodeIDs')
    if ids.count(",") or "{" not in ids:
        bn.fail("NodeIDs of a new association: %r" % ids)
    # as2 active first; then [as2, as3] with [1, 0]: as2 unchanged, as3 locked: one result {2, as3}.
    flags = "ZRQ.Association::::setActiveFlags::Associations::{%s}::ActiveFlags::{%s}"
    tb.cmd(node, "kvqinvoke-api", "-c", flags % (as2, "1"))
    if not tb.eventually(lambda: "Monitoring of condition c2 is started successfully." in ledger(node), 20):
        bn.fail("setActiveFlags 1 did not register c2:\n%s" % ledger(node)[-2000:])
    before = assoc_rows(node)
    r = tb.cmd(node, "kvqinvoke-api", "-c", flags % ("%s,%s" % (as2, as3), "1,0"))
    results = [line for line in r.splitlines() if line.strip()]
    if len(results) != 1 or "2" not in results[0] or as3.split()[-1] not in results[0]:
        bn.fail("setActiveFlags [active, locked]: %r" % results)
    if assoc_rows(node) != before:
        bn.fail("setActiveFlags changed something: %r -> %r" % (before, assoc_rows(node)))
    r = node.run("kvqinvoke-api", "-c", flags % (as2, "1,0"), timeout=30)
    if r.returncode == 0 or "2636-065" not in r.stdout + r.stderr:
        bn.fail("setActiveFlags with arrays of two lengths: %s%s" % (r.stdout, r.stderr))
    # Locked: only Name is refused; Locked 0 with Name passes.
    r = node.run("kvqset-api", "-s", 'ZRQ.Association::Name=="as3"::Name::x3', timeout=30)
    if r.returncode == 0 or "2636-073" not in r.stdout + r.stderr:
        bn.fail("a locked association took a Name: %s%s" % (r.stdout, r.stderr))
    tb.cmd(node, "kvqset-api", "-s", 'ZRQ.Association::Name=="as3"::Locked::0::Name::x3')
    # Moving an active association to another condition moves its registration.
    tb.cmd(node, "kvqset-api", "-s", 'ZRQ.Association::Name=="as2"::ConditionHandle::%s' % cond)
    if not tb.eventually(lambda: "Monitoring of condition c2 is stopped sucessfully." in ledger(node), 20):
        bn.fail("c2 stays registered after its association moved:\n%s" % ledger(node)[-2000:])
    # Removing the response removes its associations; removing the condition removes its own.
    tb.cmd(node, "kvqdelete-api", "-s", 'ZRQ.EventResponse::Name=="r2"')
    tb.cmd(node, "kvqdelete-api", "-s", 'ZRQ.Condition::Name=="c2"')
    names = [row[0] for row in assoc_rows(node)]
    if names != ["as1"]:
        bn.fail("associations after their response and condition went: %r" % names)


def run_action(node, out):
    """runEventResponse: REACTRM_ strings only; an LD_PRELOAD string runs nothing."""
    n = len(records(out))
    r = run_response(node, "r1", '{"REACTRM_NOTE=hello"}')
    if r.returncode:
        bn.fail("runEventResponse: %s%s" % (r.stdout, r.stderr))
    rec = wait_records(out, n + 1)[n]
    env = envdict(rec)
    if env.get("REACTRM_NOTE") != "hello" or "REACTRM_COND_NAME" in env or env.get("EXTRA_ONE") != "1":
        bn.fail("runEventResponse's environment: %r" % rec["env"])
    r = run_response(node, "r1", '{"LD_PRELOAD=/tmp/x.so"}')
    if r.returncode == 0 or "2636-066" not in r.stdout + r.stderr:
        bn.fail("an LD_PRELOAD string was taken: %s%s" % (r.stdout, r.stderr))
    time.sleep(2)
    if len(records(out)) != n + 1:
        bn.fail("the refused runEventResponse ran something")


def workers(node, probe, tmp):
    """Five commands at once: four start, the fifth when one ends; one that never ends is
    killed at the limit and its worker takes the next."""
    out = os.path.join(tmp, "five")
    gate = os.path.join(tmp, "five.go")
    # Each command holds its worker until the test opens the gate (well within the run limit).
    hold = "while [ ! -e %s ]; do sleep 0.05; done" % gate
    define_response(node, "r5", *[action("w%d" % i, "%s %s w%d; %s" % (probe, out, i, hold)) for i in range(5)])
    if run_response(node, "r5").returncode:
        bn.fail("runEventResponse r5")
    wait_records(out, 4, 40)
    time.sleep(0.5)  # a fifth worker would have started its command by now
    if len(records(out)) != 4:
        bn.fail("%d commands started while four workers were held" % len(records(out)))
    opened = time.monotonic()
    open(gate, "w").close()
    recs = wait_records(out, 5, 40)
    t = sorted(r["mono"] / 1e9 for r in recs)
    if t[4] < opened:
        bn.fail("the fifth command started before a worker was free: %r, the gate at %r" %
                ([x - t[0] for x in t], opened - t[0]))
    out = os.path.join(tmp, "stuck")
    define_response(node, "r6", *([action("s%d" % i, never(i)) for i in range(4)] +
                                  [action("p", "%s %s after" % (probe, out))]))
    start = time.monotonic()
    if run_response(node, "r6").returncode:
        bn.fail("runEventResponse r6")
    recs = wait_records(out, 1, LIMIT + 20)
    waited = recs[0]["mono"] / 1e9 - start
    if waited < LIMIT - 0.5:
        bn.fail("the fifth command started after %.1f s, before a worker was free\n%s" %
                (waited, workers_picture(node, tmp, start, [x - t[0] for x in t])))
    if not tb.eventually(lambda: never(0) + " from r6 to complete with a return code of 137" in ledger(node), 20):
        bn.fail("no record of the killed command (137):\n%s" % ledger(node)[-3000:])


def workers_picture(node, tmp, start, r5_starts):
    """What shows why a command found a worker free: the commands of this test still running
    (how long since they started, relative to the start of r6), when r5's five started, the
    audit log's tail and the broker's logs."""
    tick = os.sysconf("SC_CLK_TCK")
    now = time.monotonic()
    lines = []
    for d in sorted(os.listdir("/proc"), key=lambda x: int(x) if x.isdigit() else 0):
        if not d.isdigit():
            continue
        try:
            cmd = open("/proc/%s/cmdline" % d, "rb").read().replace(b"\0", b" ").decode(errors="replace").strip()
            stat = open("/proc/%s/stat" % d).read()
            uptime = float(open("/proc/uptime").read().split()[0])
        except OSError:
            continue
        if not (cmd.startswith(never("")) or tmp in cmd):
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        age = uptime - int(fields[19]) / tick  # starttime is the 22nd field
        lines.append("  pid %s ppid %s started %+.1f s from r6: %s" % (d, fields[1], (now - age) - start, cmd))
    return ("r5's commands started at %r s\nrunning now (%.1f s after r6 was asked for):\n%s\n"
            "audit log (REACTRM), its tail:\n%s\nbroker logs:\n%s" %
            (r5_starts, now - start, "\n".join(lines) or "  none", ledger(node)[-3000:], node.log()))


def never(i):
    """A command that does not end in the test's time (31 s), told apart from those of other
    runs of this test on the machine by this run's tag in its fraction."""
    return "sleep 31.%s%s" % (TAG, i)


def sleepers():
    """Processes of this run's never-ending commands (they carry no run root)."""
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if open("/proc/%s/cmdline" % d, "rb").read().startswith(never("").replace(" ", "\0").encode()):
                    out.append(int(d))
            except OSError:
                pass
    return out


def stop_running(node, rmd):
    """A stop with a command running ends within the bound and kills the command."""
    define_response(node, "r7", action("s", never(9)))
    run_response(node, "r7")
    if not tb.eventually(lambda: sleepers(), 10):
        bn.fail("the never-ending command did not start")
    start = time.monotonic()
    node.ctl("stop", "ZRQ.REACTRM")
    if not tb.eventually(lambda: not node.pid_of(rmd), 25):
        bn.fail("the manager did not stop with a command running")
    took = time.monotonic() - start
    if took > 20:
        bn.fail("the stop took %.1f s" % took)
    if not tb.eventually(lambda: not sleepers(), 5):
        bn.fail("the running command outlived the stop: %r" % sleepers())
    node.ctl("start", "ZRQ.REACTRM")
    if not tb.eventually(lambda: node.pid_of(rmd), 20):
        bn.fail("the manager did not start again")


def one_more_run(node, out, what):
    """The next event runs the response once (not twice, not never)."""
    n = len(records(out))
    set_int32(node, 6)
    wait_records(out, n + 1, 60)
    set_int32(node, 2)
    wait_records(out, n + 2, 30)
    time.sleep(2)
    if len(records(out)) != n + 2:
        bn.fail("after %s the response ran %d times for two events" % (what, len(records(out)) - n))


def kill_restarted(node, prog, what):
    """SIGKILL of the node's process running prog; the controller starts it again."""
    pid = node.pid_of(prog)
    if not pid:  # (0 would signal this test's own process group)
        bn.fail("no %s to kill" % what)
    os.kill(pid, signal.SIGKILL)
    if not tb.eventually(lambda: node.pid_of(prog) not in (0, pid), 30):
        bn.fail("%s was not started again after SIGKILL" % what)


def survival(node, rmd, out):
    """kill -9 of the manager: the controller starts it again and it registers its active
    association; kill -9 of kvqd: the controller starts it, the manager registers again."""
    kill_restarted(node, rmd, "the manager")
    one_more_run(node, out, "the manager's SIGKILL")
    kill_restarted(node, os.path.join(bn.BIN, "kvqd"), "kvqd")
    tb.eventually(lambda: "Internal Daemon Counters" in node.run("sxmctl", "status", "-l", "kvqd").stdout, 30)
    one_more_run(node, out, "kvqd's SIGKILL")


def idle(node, rmd, assoc):
    """Active, the manager stays past its idle time; with no association active it is stopped."""
    time.sleep(IDLE + 3)
    if not node.pid_of(rmd):
        bn.fail("the manager went idle with an active association")
    r = node.run("kvqinvoke-api", "-c", "ZRQ.Association::::setActiveFlags::Associations::{%s}::ActiveFlags::{5}" %
                 assoc, timeout=30)
    if r.returncode == 0 or "2636-058" not in r.stdout + r.stderr:
        bn.fail("setActiveFlags took the flag 5: %s%s" % (r.stdout, r.stderr))
    tb.cmd(node, "kvqinvoke-api", "-c", "ZRQ.Association::::setActiveFlags::Associations::{%s}::ActiveFlags::{0}" %
           assoc)
    if tb.cmd(node, "kvqlist-api", "-i", "-s", "ZRQ.Association::::ActiveFlag").split() != ["0"]:
        bn.fail("ActiveFlag after setActiveFlags 0")
    if not tb.eventually(lambda: not node.pid_of(rmd), IDLE + 20):
        bn.fail("the manager did not go idle with no association active")


def run(rmd, installed, probe):
    # What the controller and the clients carry must not reach a response command.
    os.environ["LD_PRELOAD"] = "libc.so.6"
    os.environ["PATH"] = "/tmp/vn-not-a-path:" + os.environ.get("PATH", "/usr/bin:/bin")
    daemons = {"ZRQ.GaugeRM": os.path.join(bn.BIN, "ZRQ.GaugeRMd"),
               "ZRQ.LedgerRM": os.path.join(bn.BIN, "ZRQ.LedgerRMd")}
    with bn.Node(installed, daemons) as node, tempfile.TemporaryDirectory(prefix="vn-react-") as tmp:
        os.chmod(tmp, 0o755)
        mdef = node.path("usr/sbin/vorn/cfg/rmdefs/ZRQ.REACTRM.mdef")
        with open(mdef, "a") as f:
            f.write("\tShutdownIdleTime=%d\n" % IDLE)
        # Both restarted by the controller when they end abnormally.
        node.ctl("remove", "kvqd")
        node.ctl("add", "kvqd", os.path.join(bn.BIN, "kvqd"), "-r", "yes")
        # The controller gives its daemons only what their definition says: the manager itself
        # carries LD_PRELOAD and another PATH.
        node.ctl("add", "ZRQ.REACTRM", rmd, "-r", "yes", "-e",
                 "LD_PRELOAD=libc.so.6 PATH=/tmp/vn-not-a-path:/usr/bin:/bin VN_REACTRM_RUN_LIMIT=%d" % LIMIT)
        node.start_kvqd()
        out = os.path.join(tmp, "probe")
        try:
            cond, er = flow(node, probe, out)
            checks(node, cond, er)
            associations(node, cond, er)
            run_action(node, out)
            workers(node, probe, tmp)
            stop_running(node, rmd)
            one_more_run(node, out, "the stop and start")
            survival(node, rmd, out)
            idle(node, rmd, handle(node, "ZRQ.Association", "as1"))
        finally:
            kill_all(sleepers())
    print("react_responses: passed")


def kill_all(pids):
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass


def main(run_test):
    """--rmd PATH --installed DIR --probe PATH, then run_test(rmd, installed, probe)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--installed", required=True)
    ap.add_argument("--probe", required=True)
    a = ap.parse_args()
    run_test(os.path.abspath(a.rmd), a.installed, os.path.abspath(a.probe))


if __name__ == "__main__":
    main(run)
