#!/usr/bin/env python3
"""ZRQ.GaugeRMd under the real broker: the controller master, kvqd and the manager in a private
run root. Sensors are defined with kvqcreate-api; a query of their dynamic attributes runs the
command (ControlFlags 1: run when monitoring starts) and answers its values; saved data comes back
in the next run's environment and in the row; a command that never ends is stopped at the limit,
and meanwhile the class answers listings, definitions and a query of that sensor (its last
values); the defaults of ErrorExitValue and Variety are listed; a failed run leaves a GGRM record that ledgerlist shows; without an
audit-log manager the sensors answer all the same. A client registered for events by select
string gets the sensor's values and a report of each run, every RefreshInterval.

gauge_broker.py --rmd PATH --installed DIR --monitor PATH. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import pwd
import signal
import subprocess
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


def monitored(node, monitor):
    """A client registered by select string, once per attribute (Int32 == 5, Uint32 == 16,
    String != ""), on a sensor whose command prints "Int32=5 Uint32=0x10" and a String that
    differs in every run: 5 and 16 when monitoring starts, then a report of every run, one
    RefreshInterval (10 s) apart. A run of the schedule reports only the values that changed:
    5 and 16 are not sent again."""
    define(node, "watched", "printf \"Int32=5 Uint32=0x10 String='%s'\\n\" \"$(date +%s%N)\"")
    p = subprocess.Popen([monitor, "ZRQ.Sensor", 'Name == "watched"', "5", "45", "Int32 == 5", "Uint32 == 16",
                          'String != ""'],
                         env=node.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    events = [line.split() for line in out.splitlines() if line.startswith("event ")]
    values = [e[4:] for e in events]
    runs = [float(e[1]) for e in events if len(e) == 5 and e[4].startswith("String=")]
    ok = (p.returncode == 0 and all(e[2:4] == ["0x0", "0x0"] for e in events) and values.count(["Int32=5"]) == 1 and
          values.count(["Uint32=16"]) == 1 and len(runs) >= 3 and 8 <= runs[-1] - runs[-2] <= 12)
    if not ok:
        bn.fail("monitoring by selection: exit %s\n%s\n%s" % (p.returncode, out, node.log()))
    tb.cmd(node, "kvqdelete-api", "-s", 'ZRQ.Sensor::Name=="watched"')


def busy(node):
    """While the command of "forever" runs (until its limit), the class answers: a listing of the
    sensors, a definition and its removal, and a query of another of its values (the last one:
    the query of the running value itself waits in kvqd for the answer already asked for)."""
    tb.eventually(forever_pids, 5)
    for args, want in ((["kvqlist-api", "-i", "-s", "ZRQ.Sensor::::Name"], "forever"),
                       (["kvqcreate-api", "ZRQ.Sensor::Name::meanwhile::Command::true::RefreshInterval::0::UserName::" +
                         ("daemon" if os.geteuid() == 0 else pwd.getpwuid(os.getuid()).pw_name)], ""),
                       (["kvqdelete-api", "-s", 'ZRQ.Sensor::Name=="meanwhile"'], ""),
                       (["kvqlist-api", "-i", "-D", "|", "-s", 'ZRQ.Sensor::Name=="forever"::Name::Int32'],
                        "forever|0")):
        t0 = time.time()
        r = node.run(*args, timeout=30)
        if r.returncode != 0 or want not in r.stdout or time.time() - t0 > 5 or not forever_pids():
            bn.fail("while a command runs, %s: exit %d after %.1f s\n%s%s\n%s" % (
                " ".join(args), r.returncode, time.time() - t0, r.stdout, r.stderr, node.log()))


# Definition, change, action and removal through the broker: (arguments, exit code, a text the
# output must hold).
CHECKS = [
    (["kvqcreate-api", "ZRQ.Sensor::Name::b::Command::true::RefreshInterval::5::UserName::daemon"], 1, "2633-028"),
    (["kvqcreate-api", "ZRQ.Sensor::Name::ints::Command::true::RefreshInterval::0::UserName::daemon"], 1,
     '2633-012 Sensor name "ints" is already defined.'),
    (["kvqset-api", "-s", 'ZRQ.Sensor::Name=="ints"::ControlFlags::9'], 1, "2633-029"),
    (["kvqset-api", "-s", 'ZRQ.Sensor::Name=="ints"::Name::ints'], 1, "2633-012"),
    (["kvqset-api", "-s", 'ZRQ.Sensor::Name=="ints"::Command::false'], 1, '2633-003 Attribute "Command" is read-only'),
    (["kvqset-api", "-s", 'ZRQ.Sensor::Name=="ints"::Description::hello::ErrorExitValue::2'], 0, ""),
    (["kvqlist-api", "-i", "-D", "|", "-s", 'ZRQ.Sensor::Name=="ints"::Description::ErrorExitValue::ControlFlags'], 0,
     "hello|2|1"),
    # SetValues with Int32 (0x02): nothing monitors the sensor, so Result 0 and nothing reported.
    (["kvqinvoke-api", "-s", 'ZRQ.Sensor::Name=="saved"::SetValues::FieldIndicator::2::String::x::Int32::7::'
      'Uint32::0::Int64::0::Uint64::0::Float32::0::Float64::0'], 0, "Result::0"),
    (["kvqinvoke-api", "-s", 'ZRQ.Sensor::Name=="saved"::SetValues::FieldIndicator::1::String::::Int32::7::'
      'Uint32::0::Int64::0::Uint64::0::Float32::0::Float64::0'], 1, "2633-027"),
    (["kvqinvoke-api", "-s", 'ZRQ.Sensor::Name=="saved"::RunCommand::WaitCommandEnd::1'], 0, "Result::1"),
    (["kvqdelete-api", "-s", 'ZRQ.Sensor::Name=="saved"'], 0, ""),
]


def checks(node):
    for args, rc, text in CHECKS:
        r = node.run(*args, timeout=30)
        out = r.stdout + r.stderr
        if r.returncode != rc or text not in out:
            bn.fail("%s: exit %d, want %d with %r\n%s" % (" ".join(args), r.returncode, rc, text, out))
    names = sorted(tb.cmd(node, "kvqlist-api", "-i", "-s", "ZRQ.Sensor::::Name").split())
    if names != ["forever", "ints", "types"]:
        bn.fail("after the removal: %r" % names)


def run(rmd, installed, monitor):
    ledger = os.path.join(bn.BIN, "ZRQ.LedgerRMd")
    with bn.Node(installed, {"ZRQ.GaugeRM": rmd, "ZRQ.LedgerRM": ledger}) as node:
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
            # The defaults listed are the ones applied.
            if values(node, "ints", ["ErrorExitValue", "Variety"]) != ["1", "1"]:
                bn.fail("ints: listed defaults %r" % values(node, "ints", ["ErrorExitValue", "Variety"]))
            monitored(node, monitor)

            # Every kind of value, the structured one of the seven and the run's standard error.
            define(node, "types", "echo \"String='a b' Float64=2.5e3 Int64=-3 Uint64=0x20 Float32=0.5\"; echo e >&2")
            got = values(node, "types", ["String", "Float64", "Int64", "Uint64", "Float32", "SD", "ErrorMessage"])
            if got != ["a b", "2500", "-3", "32", "0.5", "[a b,0,0,-3,32,0.5,2500]", "e"]:
                bn.fail("types: %r\n%s" % (got, node.log()))

            define(node, "saved", "echo \"String='${SENSOR_SavedData-none}' SavedData='x$SENSOR_SavedData'\"")
            first = values(node, "saved", ["String"])
            second = values(node, "saved", ["String"])
            row = values(node, "saved", ["SavedData"])
            if (first, second, row) != (["none"], ["x"], ["xx"]):
                bn.fail("saved data: %r %r %r\n%s" % (first, second, row, node.log()))

            define(node, "forever", "exec sleep " + FOREVER, "ErrorExitValue", "0")
            t0 = time.time()
            query = subprocess.Popen([os.path.join(bn.BIN, "kvqlist-api"), "-i", "-D", "|", "-s",
                                      'ZRQ.Sensor::Name=="forever"::ExitValue'], env=node.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            busy(node)
            out, _ = query.communicate(timeout=60)
            got = [line for line in out.splitlines() if line.strip()]
            took = time.time() - t0
            if got != [str(128 + signal.SIGKILL)] or not 9 <= took < 25:
                bn.fail("forever: %r after %.1f s\n%s" % (got, took, node.log()))
            # A periodic run due at the same time may have started again: it ends at its limit.
            if not tb.eventually(lambda: not forever_pids(), 15):
                bn.fail("the stopped command still runs")
            t0 = time.time()
            if values(node, "ints", ["Name", "Int32"]) != ["ints", "5"] or time.time() - t0 > 5:
                bn.fail("the daemon does not answer after the stopped command\n%s" % node.log())
            checks(node)

            # A failed run (ErrorExitValue 2: exit 0 fails) is recorded in the audit log.
            define(node, "zero", "echo out; echo err >&2", "ErrorExitValue", "2")
            values(node, "zero", ["ExitValue"])
            want = "The Command echo out; echo err >&2 in Sensor zero exits with error 0."

            def listed():
                r = node.run("ledgerlist", "-x", "-S", "GGRM", "Message", timeout=30)
                return r.stdout if want in r.stdout else ""
            if not tb.eventually(listed, 20):
                r = node.run("ledgerlist", "-l", "-S", "GGRM", timeout=30)
                bn.fail("no GGRM record: %s%s\n%s" % (r.stdout, r.stderr, node.log()))
            r = node.run("ledgerlist", "-l", "-S", "GGRM", timeout=30)
            for field in ("out", "err"):
                if field not in r.stdout:
                    bn.fail("the record lacks the run's %s: %s" % (field, r.stdout))
            if not node.pid_of(rmd):
                bn.fail("the manager answered but does not run under this root")
        finally:
            for p in forever_pids():
                os.kill(p, signal.SIGKILL)
    print("gauge_broker: passed")


def without_ledger(rmd, installed):
    """No audit-log manager can be started: the class still comes up at once (its audit-log
    client waits for the broker on a thread of its own)."""
    with bn.Node(installed, {"ZRQ.GaugeRM": rmd}) as node:
        node.start_kvqd()
        t0 = time.time()
        define(node, "alone", "/bin/echo Int32=1", "ErrorExitValue", "2")
        if values(node, "alone", ["Int32", "ExitValue"]) != ["1", "0"] or time.time() - t0 > 10:
            bn.fail("without the audit-log manager: %.1f s\n%s" % (time.time() - t0, node.log()))
        if values(node, "alone", ["Name"]) != ["alone"]:
            bn.fail("the daemon does not answer without the audit-log manager")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--installed", required=True)
    ap.add_argument("--monitor", required=True)
    a = ap.parse_args()
    run(os.path.abspath(a.rmd), a.installed, os.path.abspath(a.monitor))
    without_ledger(os.path.abspath(a.rmd), a.installed)


if __name__ == "__main__":
    main()
