#!/usr/bin/env python3
"""No response command of ZRQ.ReactRMd ends without a record, under the real broker (controller
master, kvqd, the manager, the sensor manager and the audit-log manager in a private run root).
A condition on ZRQ.Sensor ("Int32 > 5"), responses whose actions run react_probe and then wait
for a gate file, active associations:

- queue full: with the four workers held and a queue of two (VN_REACTRM_QUEUE_MAX), an event of
  five commands queues two and records the three it cannot run; the long status counts them; a
  stop then records the two queued as not run;
- kill -9 of the manager with four commands running and one queued: the controller starts it
  again, which records the four outcomes as unknown and the queued one as not run (and, as its
  condition is evaluated again at registration, runs the response anew);
- selection strings: one of the longest length the broker monitors is defined and its response
  runs; a longer one (64 KiB) is refused when the condition is defined or changed.

react_records.py --rmd PATH --installed DIR --probe PATH. Environment: VN_BIN_DIR,
VN_SOURCE_DIR."""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import react_responses as rr  # noqa: E402

bn, tb = rr.bn, rr.tb
QUEUE = 2        # the manager's queue bound in this test
MAX_SELECT = 62 * 1024  # the longest registration select string the manager takes


def status(node):
    return node.run("sxmctl", "status", "-l", "ZRQ.REACTRM", timeout=30).stdout


def status_line(node, label):
    for line in status(node).splitlines():
        if line.startswith(label):
            return line[len(label):].strip()
    return None


def held(probe, out, gate, name):
    """An action that records its start, then holds its worker until the gate opens."""
    return rr.action(name, "%s %s %s; while [ ! -e %s ]; do sleep 0.05; done" % (probe, out, name, gate))


def associate(node, cond_name, er_name, assoc_name):
    cond, er = rr.handle(node, "ZRQ.Condition", cond_name), rr.handle(node, "ZRQ.EventResponse", er_name)
    tb.cmd(node, "kvqcreate-api", "ZRQ.Association::Name::%s::ConditionHandle::%s::EventResponseHandle::%s::"
           "ActiveFlag::1" % (assoc_name, cond, er))
    want = "Monitoring of condition %s is started successfully." % cond_name
    if not tb.eventually(lambda: want in rr.ledger(node), 20):
        bn.fail("%s was not registered:\n%s" % (cond_name, rr.ledger(node)[-3000:]))


def define_manager(node, rmd, env):
    """The manager under the controller, restarted when it ends abnormally; started."""
    pid = node.pid_of(rmd)
    if pid:
        node.ctl("stop", "ZRQ.REACTRM")
        if not tb.eventually(lambda: not node.pid_of(rmd), 25):
            bn.fail("the manager did not stop")
        node.ctl("remove", "ZRQ.REACTRM")
    node.ctl("add", "ZRQ.REACTRM", rmd, "-r", "yes", *(["-e", env] if env else []))
    if pid:
        node.ctl("start", "ZRQ.REACTRM")
        if not tb.eventually(lambda: node.pid_of(rmd), 20):
            bn.fail("the manager did not start again")


def set_active(node, assoc_name, flag):
    tb.cmd(node, "kvqinvoke-api", "-c", "ZRQ.Association::::setActiveFlags::Associations::{%s}::ActiveFlags::{%d}" %
           (rr.handle(node, "ZRQ.Association", assoc_name), flag))


def count(node, text):
    return rr.ledger(node).count(text)


def queue_full(node, rmd, probe, tmp):
    """Four workers held by runEventResponse, then an event of five commands: two wait, three
    are recorded as not run; a stop then records the two as not run."""
    gate, out = os.path.join(tmp, "q.go"), os.path.join(tmp, "q")
    rr.define_response(node, "hold", held(probe, out, gate, "h"))
    rr.define_response(node, "five", *[rr.action("f%d" % i, "%s %s f%d" % (probe, out, i), event_type=1)
                                       for i in range(5)])
    associate(node, "c1", "five", "as_q")
    for i in range(4):  # one at a time: the queue of two never holds more than one of them
        if rr.run_response(node, "hold").returncode:
            bn.fail("runEventResponse hold")
        rr.wait_records(out, i + 1, 40)
    rr.set_int32(node, 6)
    full = "the response command queue was full (%d commands waiting)." % QUEUE
    if not tb.eventually(lambda: count(node, full) >= 3, 30):
        bn.fail("no record of the commands the full queue could not take:\n%s" % rr.ledger(node)[-4000:])
    text = rr.ledger(node)
    for i in (2, 3, 4):
        if "The command %s %s f%d from five could not be run. Event at" % (probe, out, i) not in text:
            bn.fail("no not-run record of f%d (queued in order, the last three are refused):\n%s" % (i, text[-4000:]))
    line = status_line(node, "Commands not run:")
    if not line or not line.startswith("3 (queue full 3,"):
        bn.fail("the long status does not count the three: %r\n%s" % (line, status(node)))
    # A stop with two queued: they are recorded as not run, the four held are killed (137).
    rr.set_int32(node, 2)
    set_active(node, "as_q", 0)
    define_manager(node, rmd, "")
    stopped = "the resource manager stopped before the command started."
    lines = [line for line in rr.ledger(node).splitlines() if stopped in line]
    if sorted(line.split(" from five ")[0].split()[-1] for line in lines) != ["f0", "f1"]:
        bn.fail("not-run records of the stop: %r" % lines)
    if not tb.eventually(lambda: count(node, "from hold to complete with a return code of 137") == 4, 20):
        bn.fail("the held commands' outcomes at the stop:\n%s" % rr.ledger(node)[-4000:])
    time.sleep(1)
    args = sorted(r["args"][0] for r in rr.records(out))
    if args != ["h", "h", "h", "h"]:
        bn.fail("what ran: %r" % args)


def killed(node, rmd, probe, tmp):
    """The issue's reproducer: five actions, four running and one queued when the manager is
    killed; the restarted manager records them, then the condition's evaluation at its
    registration runs the response again."""
    gate, out = os.path.join(tmp, "k.go"), os.path.join(tmp, "k")
    rr.define_response(node, "r5", *[held(probe, out, gate, "k%d" % i) for i in range(5)])
    associate(node, "c1", "r5", "as_k")
    rr.set_int32(node, 6)
    rr.wait_records(out, 4, 40)
    time.sleep(0.5)
    rr.kill_restarted(node, rmd, "the manager")
    unknown = "was running when the resource manager ended; its outcome is unknown."
    ended = "the resource manager ended before the command started."
    if not tb.eventually(lambda: count(node, unknown) >= 4 and count(node, ended) >= 1, 40):
        bn.fail("after the kill: %d outcome-unknown and %d not-run records, want 4 and 1:\n%s" %
                (count(node, unknown), count(node, ended), rr.ledger(node)[-5000:]))
    started = sorted(r["args"][0] for r in rr.records(out)[:4])
    queued = ({"k%d" % i for i in range(5)} - set(started)).pop()
    lines = [line for line in rr.ledger(node).splitlines() if ended in line]
    if len(lines) != 1 or "%s %s %s; while" % (probe, out, queued) not in lines[0]:
        bn.fail("the not-run record is not the queued command's (%s): %r" % (queued, lines))
    if status_line(node, "Outcomes unknown:") != "4" or "manager ended 1)" not in (status_line(node, "Commands not run:")
                                                                               or ""):
        bn.fail("the long status after the restart:\n%s" % status(node))
    open(gate, "w").close()
    # The restarted manager evaluates the condition again: the response runs anew, once.
    rr.wait_records(out, 9, 60)
    time.sleep(2)
    if len(rr.records(out)) != 9 or count(node, unknown) != 4 or count(node, ended) != 1:
        bn.fail("after the restart: %d runs (want 9), records %d and %d (want 4 and 1)" %
                (len(rr.records(out)), count(node, unknown), count(node, ended)))
    rr.set_int32(node, 2)
    set_active(node, "as_k", 0)


def selection(sel_len):
    """A selection of exactly sel_len bytes that picks s1."""
    head = 'Name == "s1" || Name == "'
    return head + "x" * (sel_len - len(head) - 1) + '"'


def selections(node, probe, tmp):
    out = os.path.join(tmp, "sel")
    rr.define_response(node, "rs", rr.action("s", "%s %s long" % (probe, out), event_type=1))
    tb.cmd(node, "kvqcreate-api", "ZRQ.Condition::Name::long::ResourceClass::ZRQ.Sensor::EventExpression::Int32 > 5::"
           "SelectionString::" + selection(MAX_SELECT))
    refusal = "the resource broker monitors select strings of at most %d bytes" % MAX_SELECT
    for args in (["kvqcreate-api", "ZRQ.Condition::Name::huge::ResourceClass::ZRQ.Sensor::EventExpression::Int32 > 5::"
                  "SelectionString::" + selection(64 * 1024)],
                 ["kvqcreate-api", "ZRQ.Condition::Name::huge::ResourceClass::ZRQ.Sensor::EventExpression::Int32 > 5::"
                  "SelectionString::" + selection(MAX_SELECT + 1)],
                 ["kvqset-api", "-s", 'ZRQ.Condition::Name=="long"::SelectionString::' + selection(64 * 1024)]):
        r = node.run(*args, timeout=30)
        if r.returncode == 0 or refusal not in r.stdout + r.stderr:
            bn.fail("%s ... (%d bytes): exit %d\n%s%s" % (args[0], len(args[-1]), r.returncode, r.stdout[-500:],
                                                          r.stderr[-500:]))
    names = tb.cmd(node, "kvqlist-api", "-i", "-s", "ZRQ.Condition::::Name").split()
    if '"huge"' in names or "huge" in names:
        bn.fail("a refused condition was stored: %r" % names)
    associate(node, "long", "rs", "as_s")
    rr.set_int32(node, 6)
    rr.wait_records(out, 1, 30)
    if "2610-413" in rr.ledger(node):
        bn.fail("the longest selection failed its monitoring:\n%s" % rr.ledger(node)[-3000:])
    rr.set_int32(node, 2)


def leftovers(tmp):
    """This run's held commands still about (their command lines name the test's folder)."""
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if tmp.encode() in open("/proc/%s/cmdline" % d, "rb").read():
                    out.append(int(d))
            except OSError:
                pass
    return out


def run(rmd, installed, probe):
    daemons = {"ZRQ.GaugeRM": os.path.join(bn.BIN, "ZRQ.GaugeRMd"),
               "ZRQ.LedgerRM": os.path.join(bn.BIN, "ZRQ.LedgerRMd")}
    with bn.Node(installed, daemons) as node, tempfile.TemporaryDirectory(prefix="vn-react-rec-") as tmp:
        os.chmod(tmp, 0o755)
        define_manager(node, rmd, "VN_REACTRM_QUEUE_MAX=%d" % QUEUE)
        node.start_kvqd()
        try:
            tb.cmd(node, "kvqcreate-api", "ZRQ.Sensor::Name::s1::Command::/bin/true::RefreshInterval::0::UserName::" +
                   rr.USER)
            tb.cmd(node, "kvqcreate-api", "ZRQ.Condition::Name::c1::ResourceClass::ZRQ.Sensor::EventExpression::"
                   "Int32 > 5::RearmExpression::Int32 < 3::SelectionString::Name == \"s1\"")
            queue_full(node, rmd, probe, tmp)
            # The queue's default bound from here on.
            killed(node, rmd, probe, tmp)
            selections(node, probe, tmp)
        finally:
            rr.kill_all(leftovers(tmp))
    print("react_records: passed")


if __name__ == "__main__":
    rr.main(run)
