#!/usr/bin/env python3
"""ZRQ.VolumeRMd under the real broker: the controller master, kvqd and the manager in a private
run root and a private mount namespace. A small ext4 image on a loop device this test attaches
(and detaches) is listed by kvqlist-api ZRQ.FileSystem, the manager started by kvqd from its
".mdef". Skipped (77) where root, loop devices or mount namespaces are refused.

volume_broker.py --rmd PATH --installed DIR. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/host/tests"))
import broker_node as bn  # noqa: E402

SKIP = 77


def sh(*args):
    r = subprocess.run(list(args), capture_output=True, text=True)
    if r.returncode:
        bn.fail("%s: %s" % (" ".join(args), r.stderr))
    return r.stdout.strip()


def run(rmd, installed, work):
    img = os.path.join(work, "fs.img")
    with open(img, "wb") as f:
        f.truncate(8 << 20)
    sh("mke2fs", "-q", "-F", "-t", "ext4", img)
    r = subprocess.run(["losetup", "-f", "--show", img], capture_output=True, text=True)
    if r.returncode:
        print("volume_broker: skipped (loop devices refused: %s)" % r.stderr.strip())
        return SKIP
    dev = r.stdout.strip()
    try:
        with bn.Node(installed, {"ZRQ.VOLUMERM": rmd}) as node:
            node.start_kvqd()
            if node.pid_of(rmd):
                bn.fail("the manager runs before any command for its class")
            rows = bn.listing(node, "ZRQ.FileSystem", ("Dev", "Vfs"))
            if (dev, "ext4") not in rows:
                bn.fail("ZRQ.FileSystem: %r, no (%s, ext4)\n%s" % (rows, dev, node.log()))
            if not node.pid_of(rmd):
                bn.fail("the manager answered but does not run under this root")
    finally:
        subprocess.run(["losetup", "-d", dev], capture_output=True)
    print("volume_broker: passed (%s)" % dev)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--installed", required=True)
    ap.add_argument("--inner", action="store_true")
    a = ap.parse_args()
    if not a.inner:
        if os.geteuid() != 0 or not all(shutil.which(t) for t in ("losetup", "unshare", "mke2fs")):
            print("volume_broker: skipped (needs root, losetup, unshare, mke2fs)")
            return SKIP
        ns = ["unshare", "-m", "--propagation", "private"]
        if subprocess.run(ns + ["true"], capture_output=True).returncode:
            print("volume_broker: skipped (no private mount namespace here)")
            return SKIP
        return subprocess.run(ns + [sys.executable, os.path.abspath(__file__), "--rmd", a.rmd, "--installed",
                                    a.installed, "--inner"]).returncode
    work = tempfile.mkdtemp(prefix="volume_broker.")
    try:
        return run(os.path.abspath(a.rmd), a.installed, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
