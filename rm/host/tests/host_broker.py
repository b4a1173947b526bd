#!/usr/bin/env python3
"""ZRQ.MachRMd under the real broker: the controller master, kvqd and the manager added under it
in a private run root made from the build's installed files. The first kvqlist-api for ZRQ.Host
makes kvqd start the manager from its ".mdef"; the one host resource it lists is this machine.

host_broker.py --rmd PATH --installed DIR. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker_node as bn  # noqa: E402


def sh(*args):
    return subprocess.run(list(args), capture_output=True, text=True, check=True).stdout.strip()


def run(rmd, installed):
    with bn.Node(installed, {"ZRQ.MachRMd": rmd}) as node:
        node.start_kvqd()
        if node.pid_of(rmd):
            bn.fail("the manager runs before any command for its class")
        attrs = ("Name", "NumProcessors", "KernelVersion", "Architecture")
        got = bn.listing(node, "ZRQ.Host", attrs)
        want = [(sh("hostname"), sh("nproc", "--all"), sh("uname", "-r"), sh("uname", "-m"))]
        if got != want:
            bn.fail("ZRQ.Host: %r, want %r\n%s" % (got, want, node.log()))
        if not node.pid_of(rmd):
            bn.fail("the manager answered but does not run under this root")
    print("host_broker: passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--installed", required=True)
    a = ap.parse_args()
    run(os.path.abspath(a.rmd), a.installed)


if __name__ == "__main__":
    main()
