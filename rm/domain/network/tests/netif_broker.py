#!/usr/bin/env python3
"""ZRQ.NetworkInterface of ZRQ.DomainRMd on a node in no domain ("IW"), under the controller
master and kvqd, in a network namespace of its own (run under `unshare -n`): veth pairs (one
with two addresses and an alias), a tun device with a peer address. kvqlist-api lists one
resource per interface with an IPv4 address; OpState follows "ip link set down" at the next
harvest (a refresh of the class harvests at once); a new veth gives a resource and a monitored
ResourceDefined, a removed one ResourceUndefined; HarvestInterval through kvqset-api.

netif_broker.py --rmd PATH --tool PATH --installed DIR. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/host/tests"))
sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/domain/tests"))
import broker_node as bn  # noqa: E402
import domainrm_broker as drb  # noqa: E402

SUB = "ZRQ.DomainRM"
CLS = "ZRQ.NetworkInterface"


def ip(*args):
    r = subprocess.run(["ip"] + list(args), capture_output=True, text=True)
    if r.returncode:
        bn.fail("ip %s: %s" % (" ".join(args), r.stderr))


def namespace():
    ip("link", "set", "lo", "up")
    ip("link", "add", "va", "type", "veth", "peer", "name", "vb")
    ip("addr", "add", "10.77.0.1/24", "dev", "va")
    ip("addr", "add", "10.77.1.1/24", "dev", "va")
    ip("addr", "add", "10.78.0.2/24", "dev", "vb")
    ip("addr", "add", "10.79.0.1/24", "dev", "vb", "label", "vb:1")
    ip("link", "add", "vc", "type", "veth", "peer", "name", "vd")
    ip("addr", "add", "10.81.0.1/24", "dev", "vc")
    ip("tuntap", "add", "dev", "tn0", "mode", "tun")
    ip("addr", "add", "10.80.0.1", "peer", "10.80.0.2", "dev", "tn0")
    for d in ("va", "vb", "vc", "vd", "tn0"):
        ip("link", "set", d, "up")


def mac(dev):
    """The hardware address as this namespace's kernel gives it (/sys is the machine's here)."""
    words = subprocess.run(["ip", "-o", "link", "show", dev], capture_output=True, text=True).stdout.split()
    return words[words.index("link/ether") + 1]


def listing(node, attrs):
    args = ["kvqlist-api", "-i", "-D", "|", "-s", "%s::::%s" % (CLS, "::".join(attrs))]
    r = node.run(*args, timeout=90)
    if r.returncode not in (0, 6):
        bn.fail("%s: exit %d\n%s%s\n%s" % (" ".join(args), r.returncode, r.stdout, r.stderr, node.log()))
    return sorted(tuple(l.split("|")) for l in r.stdout.splitlines() if l.count("|") == len(attrs) - 1)


def opstates(node, name):
    """The OpState values of the resources named `name` (a dynamic listing's last field)."""
    r = node.run("kvqlist-api", "-i", "-d", "-D", "|", "-s", '%s::Name=="%s"::OpState' % (CLS, name), timeout=90)
    if r.returncode not in (0, 6):
        bn.fail("OpState of %s: exit %d\n%s%s" % (name, r.returncode, r.stdout, r.stderr))
    return sorted(l.split("|")[-1] for l in r.stdout.splitlines() if "|" in l)


def refresh(node):
    r = node.run("kvqrenew-api", "-c", CLS, timeout=90)
    if r.returncode:
        bn.fail("kvqrenew-api %s: exit %d\n%s%s" % (CLS, r.returncode, r.stdout, r.stderr))


def interfaces(node):
    """One resource per IPv4 address of an interface: not lo, not the alias vb:1; the subnet, the
    tun's peer address, the veth's hardware address; OpState 1 for an up veth with an address."""
    rows = listing(node, ("Name", "IPAddress", "Subnet", "HardwareAddress", "Variety"))
    want = sorted([("tn0", "10.80.0.1", "10.80.0.1", "", "2"),
                   ("va", "10.77.0.1", "10.77.0.0", mac("va"), "1"),
                   ("va", "10.77.1.1", "10.77.1.0", mac("va"), "1"),
                   ("vb", "10.78.0.2", "10.78.0.0", mac("vb"), "1"),
                   ("vc", "10.81.0.1", "10.81.0.0", mac("vc"), "1")])
    if rows != want:
        bn.fail("listing: %r\nwant %r\n%s" % (rows, want, node.log()))
    dst = listing(node, ("Name", "DstAddress"))
    if ("tn0", "10.80.0.2") not in dst:
        bn.fail("tun's DstAddress: %r" % dst)
    states = {n: opstates(node, n) for n in ("va", "vc")}
    if states != {"va": ["1", "1"], "vc": ["1"]}:
        bn.fail("OpState: %r" % states)
    print("listing: ok", flush=True)
    return rows


def link_down(node):
    ip("link", "set", "vc", "down")
    refresh(node)
    if opstates(node, "vc") != ["2"]:
        bn.fail("OpState of vc down: %r" % opstates(node, "vc"))
    ip("link", "set", "vc", "up")
    print("link down: ok", flush=True)


def two_addresses_keep(node, first):
    """Three harvests leave the resources of va's two addresses as they were."""
    handles = listing(node, ("Name", "IPAddress", "ResourceHandle"))
    for _ in range(3):
        refresh(node)
    if listing(node, ("Name", "IPAddress", "ResourceHandle")) != handles:
        bn.fail("resources changed over three harvests")
    print("two addresses: ok", flush=True)


class Watcher:
    def __init__(self, node, tool, *exprs):
        self.proc = subprocess.Popen([tool, "watch"] + list(exprs), env=node.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines, self.lock = [], threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        want = ["registered %d 0x0" % i for i in range(len(exprs))]
        if not bn.eventually(lambda: all(w in self.out() for w in want), 60):
            bn.fail("registering %s: %s" % (exprs, self.out()))

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def out(self):
        with self.lock:
            return list(self.lines)

    def events(self, i):
        return [l for l in self.out() if l.startswith("event %d " % i)]

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def defined_and_undefined(node, tool):
    w = Watcher(node, tool, "ResourceDefined", "ResourceUndefined")
    try:
        ip("link", "add", "ve", "type", "veth", "peer", "name", "vf")
        ip("addr", "add", "10.82.0.1/24", "dev", "ve")
        ip("link", "set", "ve", "up")
        refresh(node)
        if not any(r[0] == "ve" for r in listing(node, ("Name", "IPAddress"))):
            bn.fail("no resource for ve")
        if not bn.eventually(lambda: w.events(0), 30):
            bn.fail("no ResourceDefined: %s" % w.out())
        ip("link", "del", "ve")
        refresh(node)
        if any(r[0] == "ve" for r in listing(node, ("Name", "IPAddress"))):
            bn.fail("ve's resource stays")
        if not bn.eventually(lambda: w.events(1), 30):
            bn.fail("no ResourceUndefined: %s" % w.out())
    finally:
        w.close()
    print("defined and undefined: ok", flush=True)


def harvest_interval(node):
    for v in ("4", "0", "14401"):
        r = node.run("kvqset-api", "-c", "%s::HarvestInterval::%s" % (CLS, v), timeout=90)
        if r.returncode == 0 or "2632-148" not in r.stdout + r.stderr:
            bn.fail("HarvestInterval %s: exit %d %s%s" % (v, r.returncode, r.stdout, r.stderr))
    for v in ("5", "14400"):
        r = node.run("kvqset-api", "-c", "%s::HarvestInterval::%s" % (CLS, v), timeout=90)
        if r.returncode:
            bn.fail("HarvestInterval %s: exit %d %s%s" % (v, r.returncode, r.stdout, r.stderr))
        got = bn.tb.cmd(node, "kvqlist-api", "-D", "|", "-c", CLS + "::HarvestInterval").strip()
        if not got.endswith(v):
            bn.fail("HarvestInterval after %s: %r" % (v, got))
    print("HarvestInterval: ok", flush=True)


def run(rmd, tool, installed):
    namespace()
    with bn.Node(installed, {}) as node:
        drb.in_no_domain(node)
        node.ctl("add", SUB, rmd, "-r", "no")
        node.start_kvqd()
        first = interfaces(node)
        link_down(node)
        two_addresses_keep(node, first)
        defined_and_undefined(node, tool)
        harvest_interval(node)
    print("netif_broker: passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--installed", required=True)
    a = ap.parse_args()
    run(os.path.abspath(a.rmd), os.path.abspath(a.tool), a.installed)


if __name__ == "__main__":
    main()
