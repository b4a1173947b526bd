#!/usr/bin/env python3
"""Conditions on other managers' metrics through kvqd: one on a ZRQ.Host metric and, where root,
loop devices and a private mount namespace are permitted, one on ZRQ.FileSystem's PercentTotUsed of
a small ext4 image on a loop device this test attaches and detaches. A client monitoring each
condition's LastEvent gets the event of the registration's immediate evaluation with the metric's
value.

react_metrics.py --rmd PATH --installed DIR --monitor PATH. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import react_broker as rb  # noqa: E402

bn, tb = rb.bn, rb.tb


def watch(node, monitor, name, cls, expr, select=None):
    more = ["SelectionString", select] if select else []
    tb.cmd(node, "kvqcreate-api", "::".join(["ZRQ.Condition", "Name", name, "ResourceClass", cls, "EventExpression",
                                            expr] + more))
    m = rb.Monitor(node, monitor, 'Name == "%s"' % name, "EventOccurred.Occurred == 1")
    try:
        def fired(x):
            return [e for e in (rb.sd_elems(line, "EventOccurred") for line in x.events())
                    if e and len(e) > 10 and int(e[3][1]) & 0x2 == 0]
        if not m.wait_for(fired, 60):
            bn.fail("%s: no event of %s: %r\n%s" % (name, cls, m.lines, node.log()))
        e = fired(m)[0]
        # The value's type is the metric's, and it is the element after the ten fixed ones.
        if e[7][0] != "2" or e[7][1] != e[10][0] or int(e[7][1]) not in range(2, 8):
            bn.fail("%s: EventOccurred %r" % (name, e))
    finally:
        m.stop()


def run(rmd, installed, monitor, dev):
    daemons = {"ZRQ.REACTRM": rmd, "ZRQ.MachRM": os.path.join(bn.BIN, "ZRQ.MachRMd"),
               "ZRQ.LedgerRM": os.path.join(bn.BIN, "ZRQ.LedgerRMd")}
    if dev:
        daemons["ZRQ.VOLUMERM"] = os.path.join(bn.BIN, "ZRQ.VolumeRMd")
    with bn.Node(installed, daemons) as node:
        node.start_kvqd()
        watch(node, monitor, "idle", "ZRQ.Host", "PctTotalTimeIdle >= 0")
        if dev:
            # The file-system manager up and the image harvested before the condition is watched.
            if not tb.eventually(lambda: any(r[0] == dev for r in bn.listing(node, "ZRQ.FileSystem", ("Dev",))), 30):
                bn.fail("the loop device is not listed\n%s" % node.log())
            watch(node, monitor, "used", "ZRQ.FileSystem", "PercentTotUsed >= 0", 'Dev == "%s"' % dev)
    print("react_metrics: passed%s" % ("" if dev else " (no file system: loop devices refused here)"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--installed", required=True)
    ap.add_argument("--monitor", required=True)
    ap.add_argument("--inner", action="store_true")
    a = ap.parse_args()
    args = [os.path.abspath(a.rmd), a.installed, os.path.abspath(a.monitor)]
    ns = ["unshare", "-m", "--propagation", "private"]
    loops = os.geteuid() == 0 and all(shutil.which(t) for t in ("losetup", "unshare", "mke2fs"))
    if not a.inner and loops and subprocess.run(ns + ["true"], capture_output=True).returncode == 0:
        return subprocess.run(ns + [sys.executable, os.path.abspath(__file__), "--rmd", args[0], "--installed",
                                    args[1], "--monitor", args[2], "--inner"]).returncode
    if not a.inner:
        run(*args, None)
        return 0
    work = tempfile.mkdtemp(prefix="react_metrics.")
    dev = None
    try:
        img = os.path.join(work, "fs.img")
        with open(img, "wb") as f:
            f.truncate(8 << 20)
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", img], check=True, capture_output=True)
        r = subprocess.run(["losetup", "-f", "--show", img], capture_output=True, text=True)
        dev = r.stdout.strip() if r.returncode == 0 else None
        run(*args, dev)
    finally:
        if dev:
            subprocess.run(["losetup", "-d", dev], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
