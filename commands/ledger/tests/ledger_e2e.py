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
    with bn.Node(installed, {"ZRQ.LedgerRMd": os.path.join(bn.BIN, "ZRQ.LedgerRMd")}) as node:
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
    print("ledger_e2e: passed")


def sent_without_waiting(node):
    """A client that sends its records without waiting and then ends at once: every record
    reaches the log, since the client's end waits (bounded) for their answers."""
    w = node.run("vn_alog_writer", "--async", "1000", timeout=120)
    if w.returncode:
        bn.fail("vn_alog_writer --async: exit %d\n%s" % (w.returncode, w.stderr))
    out = node.run("ledgerlist", "-x", "-s", "Category == 1", "Message", timeout=120).stdout
    got = sorted(int(m) for m in re.findall(r"^async (\d+) failed", out, re.M))
    if got != list(range(1000)):
        bn.fail("of 1000 records sent without waiting %d are listed" % len(got))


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
