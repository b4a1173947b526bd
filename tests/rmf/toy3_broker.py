#!/usr/bin/env python3
"""The version-3 toy under the real broker: kvqd starts rm_toy3 from its ".mdef"; resources are
defined, changed and removed by name through the framework's table-driven defaults (the toy's
validation and its CheckSum column included); a class action that calls another class action of
its own class through its broker (RMAC) is answered with two command threads. With one, the
framework traces the warning for a blocking broker call from the last free command thread and
the starvation of that thread, and the call is given up after the toy's relay time.

toy3_broker.py --toy PATH. Environment: VN_BIN_DIR (programs), VN_SOURCE_DIR (the tree)."""
import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import toy_broker as tb  # noqa: E402  (the run root with kvqd under the controller master)

RM, CLASS = "ZRQ.Toy3RM", "ZRQ.RMToy3"
fail, cmd = tb.fail, tb.cmd


def node_of(toy, threads, relay):
    return tb.Node(toy, rm=RM, cls=CLASS, cid=40, toy_args="-t %d -r %d" % (threads, relay), idle=300)


def numbers(out, *names):
    """The values the tools print after each element name."""
    got = []
    for n in names:
        m = re.search(r"\b%s\W+(\d+)" % n, out)
        if not m:
            fail("no %s in %r" % (n, out))
        got.append(int(m.group(1)))
    return got


def listing(node):
    out = {}
    for line in cmd(node, "kvqlist-api", "-i", "-D", "|", "-s", CLASS + "::::Name::CommandPath::CheckSum").splitlines():
        f = line.split("|")
        if len(f) == 3:
            out[f[0]] = (f[1], int(f[2]))
    return out


def trace(node):
    try:
        return open(node.path("var/vn/IW/log/vq/%s/trace" % RM), "rb").read()
    except OSError:
        return b""


WARNING = b"warning: a broker request from the last free command thread"
STARVED = b"all command threads busy for > 10 s serving 0x4011; 1 waiting"


def table_driven_and_relay(toy):
    node = node_of(toy, 2, 60)
    try:
        node.start_kvqd()
        cmd(node, "kvqcreate-api", CLASS + "::Name::a::CommandPath::/bin/a")  # starts the toy
        r = node.run("kvqcreate-api", CLASS + "::Name::b::CommandPath::rel", timeout=30)
        if r.returncode == 0:
            fail("a relative CommandPath was accepted: the manager's validation did not run")
        if listing(node) != {"a": ("/bin/a", sum(b"/bin/a"))}:
            fail("after the defines: %r" % listing(node))
        cmd(node, "kvqset-api", "-s", CLASS + "::Name==\"a\"::CommandPath::/bin/bb")
        if listing(node) != {"a": ("/bin/bb", sum(b"/bin/bb"))}:
            fail("after the set (CheckSum follows the path): %r" % listing(node))
        changes, created = numbers(cmd(node, "kvqinvoke-api", "-c", CLASS + "::::Counts"), "Changes", "Created")
        if (changes, created) != (1, 1):
            fail("committed changes %d, resources %d" % (changes, created))
        # class action 1 of the same class through the broker, served by the second thread
        answered, resources = numbers(cmd(node, "kvqinvoke-api", "-c", CLASS + "::::Relay"), "Answered", "Resources")
        if (answered, resources) != (1, 1):
            fail("the relayed class action: answered %d, resources %d" % (answered, resources))
        if WARNING in trace(node):
            fail("a warning with a free command thread left")
        cmd(node, "kvqdelete-api", "-s", CLASS + "::Name==\"a\"")
        if listing(node):
            fail("after the delete: %r" % listing(node))
    finally:
        node.close()


def starvation(toy):
    relay = 15
    node = node_of(toy, 1, relay)
    try:
        node.start_kvqd()
        cmd(node, "kvqcreate-api", CLASS + "::Name::a::CommandPath::/bin/a")
        t0 = time.time()
        try:
            out = cmd(node, "kvqinvoke-api", "-c", CLASS + "::::Relay")
        except subprocess.TimeoutExpired:
            fail("the relay with one command thread never ended\n" + node.log())
        took = time.time() - t0
        if numbers(out, "Answered")[0] != 0 or took < relay - 1:
            fail("with one thread the relayed call must be given up after %d s: %r after %.1f s" % (relay, out, took))
        t = trace(node)
        for want in (WARNING, STARVED):
            if want not in t:
                fail("not traced: %r" % want)
        # the thread is free again: the class action the broker had queued meanwhile does not
        # stand in the way of the next command
        if numbers(cmd(node, "kvqinvoke-api", "-c", CLASS + "::::Counts"), "Created")[0] != 1:
            fail("Counts after the starvation")
    finally:
        node.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--toy", required=True)
    a = ap.parse_args()
    toy = os.path.abspath(a.toy)
    table_driven_and_relay(toy)
    starvation(toy)
    print("toy3_broker: passed")


if __name__ == "__main__":
    main()
