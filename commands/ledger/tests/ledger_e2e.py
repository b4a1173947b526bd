#!/usr/bin/env python3
"""ledgerlist and ledgerprune through kvqd with the audit-log manager ZRQ.LedgerRMd, in a
private run root made from the build's installed files. A test program writes records through
the managers' audit-log client; the listings are compared as tables and in the long form (the
record times, which the client takes from the clock, as a pattern), with '#' dates in -s; then
ledgerprune -V removes records and reports the counts.

ledger_e2e.py --installed DIR. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import re
import subprocess
import sys
import time

os.environ.update(TZ="UTC", LC_ALL="C")
sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/host/tests"))
import broker_node as bn  # noqa: E402

TIME = re.compile(r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d")
USEC = re.compile(r"<t> \d{6}")
SEQ = re.compile(r"0x[0-9a-f]{16}")

HEADING = "Time              Subsystem Category Description\n"
# Description starts at 37: Time 17, Subsystem 9, Category 8, a blank after each.
TABLE = (HEADING
         + "<t> LedgerTes Info     ls done \n" + " " * 37 + "second line\n"
         + "<t> LedgerTes Error    df failed with 2 \n"
         + "<t> LedgerTes Info     true done \n" + " " * 37 + "second line\n")
# The label width is the widest heading or extended label of the record's template: 14 for
# template 7 ("Command output"), 11 for template 1 ("Description"); further lines at W + 1.
LONG = ("Time           = <t> <us>\n"
        "Subsystem      = LedgerTest\n"
        "Category       = Info\n"
        "Description    = ls done\n" + " " * 15 + "second line\n"
        "Command output = ls -l\n" + " " * 15 + "/tmp\n"
        "\n"
        "Time        = <t> <us>\n"
        "Subsystem   = LedgerTest\n"
        "Category    = Error\n"
        "Description = df failed with 2\n"
        "\n"
        "Time           = <t> <us>\n"
        "Subsystem      = LedgerTest\n"
        "Category       = Info\n"
        "Description    = true done\n" + " " * 15 + "second line\n"
        "Command output = \n"
        "\n")


def shown(text):
    return USEC.sub("<t> <us>", TIME.sub("<t>", text))


def expect(node, prog, args, want_out, want_err="", rc=0, raw=False, mask=None):
    r = node.run(prog, *args, timeout=60)
    out = r.stdout if raw else shown(r.stdout)
    if mask:
        out = mask.sub("<s>", out)
    if out != want_out or r.stderr != want_err or r.returncode != rc:
        bn.fail("%s %s: exit %d (want %d)\n--- out:\n%s--- want:\n%s--- err:\n%s--- want:\n%s\n%s"
                % (prog, " ".join(args), r.returncode, rc, out, want_out, r.stderr, want_err, node.log()))
    return r.stdout


def run(installed):
    with bn.Node(installed, {"ZRQ.LedgerRM": os.path.join(bn.BIN, "ZRQ.LedgerRMd")}) as node:
        node.start_kvqd()
        w = node.run("vn_alog_writer", timeout=120)
        if w.returncode:
            bn.fail("vn_alog_writer: exit %d\n%s%s\n%s" % (w.returncode, w.stdout, w.stderr, node.log()))

        expect(node, "ledgerlist", [], TABLE)
        expect(node, "ledgerlist", ["-l", "-S", "LedgerTest"], LONG)
        # A lone -n naming the subsystem; ids zero-padded to 3, sequence numbers rising.
        out = expect(node, "ledgerlist", ["-x", "-n", "LedgerTest", "TemplateId", "SequenceNumber"],
                     "007 <s> \n001 <s> \n007 <s> \n", raw=True, mask=SEQ)
        seqs = [int(s, 16) for s in SEQ.findall(out)]
        if seqs != sorted(seqs) or len(set(seqs)) != 3:
            bn.fail("sequence numbers not rising: %r" % seqs)
        # The whole scope: the node column first, 13 wide with no node named, so the
        # description starts at 51.
        name = node.run("ledgerlist", "-a", "-x", "NodeName").stdout.split("\n")[0].strip()
        if not name:
            bn.fail("no node name in the records")
        n = name.ljust(13)
        expect(node, "ledgerlist", ["-a"],
               "Node Name     " + HEADING
               + n + " <t> LedgerTes Info     ls done \n" + " " * 51 + "second line\n"
               + n + " <t> LedgerTes Error    df failed with 2 \n"
               + n + " <t> LedgerTes Info     true done \n" + " " * 51 + "second line\n")
        expect(node, "ledgerlist", ["-x", "-s", "Time > #-0001 && Category == 1", "Message"], "df failed with 2 \n")
        expect(node, "ledgerlist", ["-s", "Time < #-0001"], HEADING)
        expect(node, "ledgerlist", ["-S", "Nope"], "",
               "2639-108 ledgerlist: The specified subsystem \"Nope\" does not exist.\n")

        expect(node, "ledgerprune", ["-V", "-a", "-s", "TemplateId == 1"],
               name + ": ledgerprune: 1 records have been deleted from the audit log.\n")
        expect(node, "ledgerlist", ["-x", "Message"],
               "ls done \nsecond line\ntrue done \nsecond line\n")
        expect(node, "ledgerprune", ["-V", "-S", "LedgerTest", "-s", "Time > #-0001"],
               "ledgerprune: 2 records have been deleted from the audit log.\n")
        expect(node, "ledgerlist", [], HEADING)
        restarted_broker(node)
        sent_without_waiting(node)
        killed_after_answers(node)
        damaged_log(node)
    print("ledger_e2e: passed")


def damaged_log(node):
    """The manager started on an audit log whose container was damaged while it was down:
    it starts, keeps what is sound, says in the error log what recovery dropped, and serves."""
    rmd = os.path.join(bn.BIN, "ZRQ.LedgerRMd")
    log = node.path("var/vn/IW/run/vq/ZRQ.LedgerRM/auditlog")

    def stop():
        node.run("sxmctl", "stop", "ZRQ.LedgerRM")
        if not bn.eventually(lambda: not node.pid_of(rmd)):
            bn.fail("ZRQ.LedgerRMd does not stop")

    def listing():
        got = []
        if not bn.eventually(lambda: got.append(node.run("ledgerlist", "-x", "-s", "Category == 1", "Message",
                                                         timeout=60)) or got[-1].returncode == 0, 30):
            bn.fail("no listing on the damaged log: %s\n%s" % (got[-1].stderr, node.log()))
        return set(re.findall(r"^(dmg \d+) failed with 0", got[-1].stdout, re.M))

    # Past its restart limit, started again here: until it is connected to the broker (slow
    # under the sanitizers), commands for it are answered at once that it is not available.
    node.run("sxmctl", "start", "ZRQ.LedgerRM")
    listing()
    w = node.run("vn_alog_writer", "--count", "10", "dmg", timeout=120)
    if w.returncode:
        bn.fail("vn_alog_writer --count: exit %d\n%s" % (w.returncode, w.stderr))
    written = listing()
    if len(written) != 10:
        bn.fail("of 10 records answered 0, %d are listed" % len(written))
    stop()
    orig = open(log, "rb").read()
    size = len(orig)

    def put(data):
        with open(log, "wb") as f:
            f.write(data)

    cases = [  # what, damage, records kept, an error-log entry
        ("a random heap header", lambda: put(bytes((i * 37 + 11) & 255 for i in range(64)) + orig[64:]), written,
         True),
        ("cut to 100 bytes", lambda: put(orig[:100]), set(), True),
        ("all zeros", lambda: put(bytes(size)), set(), True),
        ("64 MiB of zeros appended", lambda: put(orig + bytes(64 << 20)), written, False),
    ]
    for what, damage, kept, logged in cases:
        errlog = node.path("var/adm/ffdc/errlog")
        before = open(errlog, errors="replace").read().count("was damaged") if os.path.exists(errlog) else 0
        damage()
        node.ctl("start", "ZRQ.LedgerRM")
        got = listing()
        if got != kept:
            bn.fail("%s: listed %d of the records, want %d\n%s" % (what, len(got), len(kept), node.log()))
        after = open(errlog, errors="replace").read().count("was damaged") if os.path.exists(errlog) else 0
        if (after > before) != logged:
            bn.fail("%s: error-log entries of the recovery %d -> %d" % (what, before, after))
        stop()
        put(orig)
    node.ctl("start", "ZRQ.LedgerRM")


def killed_after_answers(node):
    """ZRQ.LedgerRMd killed (-9) right after the n-th answer of a writer that goes on: the
    broker starts it again for the next records, and every record answered 0 is listed."""
    rmd = os.path.join(bn.BIN, "ZRQ.LedgerRMd")
    # Restarted by the controller, as a node runs it.
    node.run("sxmctl", "stop", "ZRQ.LedgerRM")
    bn.eventually(lambda: not node.pid_of(rmd))
    node.ctl("remove", "ZRQ.LedgerRM")
    node.ctl("add", "ZRQ.LedgerRM", rmd, "-r", "yes")
    node.ctl("start", "ZRQ.LedgerRM")
    acked = set()
    for n in (1, 25):
        # Once the manager (restarted by the controller after the last kill) serves again.
        if not bn.eventually(lambda: node.run("ledgerlist", "-x", "-s", "Category == 7", "Message").returncode == 0, 30):
            bn.fail("ZRQ.LedgerRMd does not serve again\n%s" % node.log())
        tag = "kill%d" % n
        w = subprocess.Popen([os.path.join(bn.BIN, "vn_alog_writer"), "--count", "40", tag], env=node.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        seen = 0
        killed = False
        for line in w.stdout:
            if line.startswith("ok "):
                acked.add(line[3:].strip())
                seen += 1
            if seen == n and not killed:
                pid = node.pid_of(rmd)
                if pid:
                    os.kill(pid, 9)
                killed = True
        w.wait(timeout=120)
        if not killed:
            bn.fail("%s: the writer was never answered %d times\n%s" % (tag, n, w.stderr.read()))
    # The manager may still be coming back from the last kill: its listing once it serves.
    got = []
    if not bn.eventually(lambda: got.append(node.run("ledgerlist", "-x", "-s", "Category == 1", "Message",
                                                     timeout=120)) or got[-1].returncode == 0, 30):
        bn.fail("no listing after the kills: %s\n%s" % (got[-1].stderr, node.log()))
    listed = set(re.findall(r"^(kill\d+ \d+) failed with 0", got[-1].stdout, re.M))
    lost = sorted(acked - listed)
    if lost:
        bn.fail("records answered 0 and lost with the manager's kill: %r\n%s" % (lost, node.log()))
    # One end more is past the controller's restart limit: the status says so, and a command
    # for the manager is answered at once that it is not available.
    # (pid 0 would signal this test's own process group)
    pid = bn.eventually(lambda: node.pid_of(rmd), 60)
    if not pid:
        bn.fail("ZRQ.LedgerRMd was not started again after the kills\n%s" % node.log())
    os.kill(pid, 9)
    if not bn.eventually(lambda: "failed" in node.run("sxmctl", "status", "ZRQ.LedgerRM").stdout, 20):
        bn.fail("the restart limit is not shown: %s" % node.run("sxmctl", "status", "ZRQ.LedgerRM").stdout)
    t0 = time.monotonic()
    r = node.run("ledgerlist", timeout=60)
    if r.returncode == 0 or "2610-415" not in r.stderr or time.monotonic() - t0 > 10:
        bn.fail("a command for a manager past its restart limit: exit %d after %.1f s\n%s"
                % (r.returncode, time.monotonic() - t0, r.stderr))


def sent_without_waiting(node):
    """A client that sends its records without waiting and then ends at once: its end waits
    for their answers, for a bounded time (3 s). Under load the bound may pass first; the
    client then says in the error log how many were not answered, and only those may be
    missing from the log."""
    errlog = node.path("var/adm/ffdc/errlog")

    def errlog_text():
        try:
            return open(errlog, errors="replace").read()
        except OSError:
            return ""

    before = len(errlog_text())
    t0 = time.monotonic()
    w = node.run("vn_alog_writer", "--async", "1000", timeout=120)
    took = time.monotonic() - t0
    if w.returncode:
        bn.fail("vn_alog_writer --async: exit %d\n%s" % (w.returncode, w.stderr))
    said = re.findall(r"sent without waiting did not reach the audit log: (\d+) not answered when the client "
                      r"ended, (\d+) lost with their session", errlog_text()[before:])
    unanswered = sum(int(a) for a, _ in said)
    lost = sum(int(b) for _, b in said)
    out = node.run("ledgerlist", "-x", "-s", "Category == 1", "Message", timeout=120).stdout
    got = sorted(int(m) for m in re.findall(r"^async (\d+) failed", out, re.M))
    missing = sorted(set(range(1000)) - set(got))
    why = "(missing %r, %d said not answered, %d lost, the writer took %.1f s)\n%s\n%s" % (
        missing[:20], unanswered, lost, took, w.stderr, node.log())
    if len(got) != len(set(got)) or not set(got) <= set(range(1000)):
        bn.fail("records sent without waiting listed twice or never sent " + why)
    # Nothing is lost with the session here, and the client gives up on answers only once its
    # bound has passed.
    if lost or (unanswered and took < 3) or len(missing) > unanswered:
        bn.fail("of 1000 records sent without waiting %d are listed %s" % (len(got), why))


def restarted_broker(node):
    """The client keeps its session across records; after kvqd is restarted the next record
    finds the loss and opens a new session."""
    w = subprocess.Popen([os.path.join(bn.BIN, "vn_alog_writer"), "--then-one-more"], env=node.env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if w.stdout.readline() != "written\n":
            bn.fail("the writer did not write:\n" + w.stderr.read())
        node.ctl("stop", "kvqd")
        bn.eventually(lambda: "Internal Daemon Counters" not in node.run("sxmctl", "status", "-l", "kvqd").stdout)
        node.start_kvqd()
        w.stdin.write("go\n")
        w.stdin.flush()
        if w.wait(timeout=120):
            bn.fail("the record after the restart: %s\n%s" % (w.stderr.read(), node.log()))
    finally:
        if w.poll() is None:
            w.kill()
            w.wait()
    expect(node, "ledgerlist", ["-x", "-s", "Category == 1", "Message"],
           "df failed with 2 \nafter failed with 0 \n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--installed", required=True)
    run(ap.parse_args().installed)


if __name__ == "__main__":
    main()
