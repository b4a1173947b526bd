#!/usr/bin/env python3
"""ZRQ.MachRMd under the real broker: the controller master, kvqd and the manager added under it
in a private run root made from the build's installed files. The first kvqlist-api for ZRQ.Host
makes kvqd start the manager from its ".mdef"; the one host resource it lists is this machine.
The machine's distribution files copied into the root (as the demo does) name its distribution.
Each of the host's 53 dynamic attributes answers a query: a value when the host resource (variety
2) has the attribute, none when it does not; counters after their first rate (a few seconds).

host_broker.py --rmd PATH --installed DIR. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broker_node as bn  # noqa: E402


def sh(*args):
    return subprocess.run(list(args), capture_output=True, text=True, check=True).stdout.strip()


# Identifiers of the dynamic attributes the host resource has; the others are of other varieties.
AVAILABLE = {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 17, 18, 49, 50, 51, 52}


def dynamic_names():
    text = open(os.path.join(os.environ["VN_SOURCE_DIR"], "classdefs/ZRQ.Host.cdefsrc")).read()
    return re.findall(r'^DynamicResourceAttribute\n\tName="(\w+)"', text, re.M)


def dynamic(node):
    failures = []
    names = dynamic_names()
    if len(names) != 53:
        bn.fail("%d dynamic attributes in the class definition" % len(names))
    for i, name in enumerate(names):
        t0 = time.time()
        try:
            r = node.run("kvqlist-api", "-i", "-d", "-D", "|", "-s", "ZRQ.Host::::" + name, timeout=15)
        except subprocess.TimeoutExpired:
            failures.append("%s: no answer in 15 s" % name)
            continue
        value = r.stdout.strip()
        if r.returncode != 0 or bool(value) != (i in AVAILABLE):
            failures.append("%s: exit %d, %r after %.1f s%s" % (name, r.returncode, value, time.time() - t0, r.stderr))
    if failures:
        bn.fail("\n".join(failures) + "\n" + node.log())


# The distribution files of the host class, which the demo copies from the machine into its root.
DISTRO_FILES = ("redhat-release", "SuSE-release", "turbolinux-release", "mandrake-release", "debian_version",
                "system.cnf", "UnitedLinux-release")


def copy_distribution(node):
    os.makedirs(node.path("etc"), exist_ok=True)
    for f in DISTRO_FILES:
        if os.path.isfile("/etc/" + f):
            shutil.copy("/etc/" + f, node.path("etc"))


def distribution(node):
    """With the machine's distribution files copied into the root as the demo does, ZRQ.Host names
    the machine's distribution (on Debian, "Debian" and the first word of /etc/debian_version)."""
    if not os.path.exists("/etc/debian_version") or any(os.path.exists("/etc/" + f) for f in DISTRO_FILES[:4]):
        return
    want = [("Debian", open("/etc/debian_version").read().split()[0][:8])]
    got = bn.listing(node, "ZRQ.Host", ("DistributionName", "DistributionVersion"))
    if got != want:
        bn.fail("distribution: %r, want %r" % (got, want))


def run(rmd, installed):
    with bn.Node(installed, {"ZRQ.MachRM": rmd}) as node:
        copy_distribution(node)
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
        distribution(node)
        dynamic(node)
    print("host_broker: passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--installed", required=True)
    a = ap.parse_args()
    run(os.path.abspath(a.rmd), a.installed)


if __name__ == "__main__":
    main()
