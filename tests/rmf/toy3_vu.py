#!/usr/bin/env python3
"""The domain version update between nodes: rm_toy3 processes in their own VN_ROOTs (nodes A, B,
C) with one domain id, the change streams and versions passed as files. B commits A's stream and
their states agree; an abort after the apply leaves B's tables; a stream written in big-endian
order (by this script, from the format's layout) applies; a damaged CRC, cluster id or record
length changes nothing; a commit ended between two tables is finished from the journal at the
next start; the changes built from another node's versions bring a third copy up to date.

toy3_vu.py --toy PATH"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakekvq  # noqa: E402  (the broker's class file the toy reads its class id from)

DOMAIN = "Tq3vXb8RkPz2LmN5cW7yAe"
RM, CLASS, CID = "ZRQ.Toy3RM", "ZRQ.RMToy3", 40


def fail(msg):
    raise AssertionError(msg)


class Node:
    def __init__(self, toy, base, name):
        self.toy, self.name = toy, name
        self.root = os.path.join(base, name)
        fakekvq.write_cdb(os.path.join(self.root, "var/vn/cfg/vq.%s.cdb" % RM), [(CID, CLASS)])

    def run(self, *args, crash=None, want=0):
        cmd = [self.toy] + (["-x", str(crash)] if crash else []) + ["--vu", DOMAIN] + list(args)
        p = subprocess.run(cmd, env=dict(os.environ, VN_ROOT=self.root), capture_output=True, text=True, timeout=60)
        if p.returncode != want:
            fail("%s %s: exit %d, want %d\n%s%s" % (self.name, args, p.returncode, want, p.stdout, p.stderr))
        return p.stdout

    def state(self):
        out = self.run("dump")
        return out[out.index("version "):]

    def path(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def journal_left(self):
        """A stream in the journal: a commit to finish (an empty journal is none)."""
        j = self.path("/var/vn/%s/registry/vu.pending" % DOMAIN)
        return os.path.exists(j) and os.path.getsize(j) > 0


def calls(out):
    return [l for l in out.splitlines() if l.split(" ")[0] in ("applied", "committed", "aborted") and
            not l.startswith("applied version")]


def same(a, b, what):
    sa, sb = a.state(), b.state()
    if sa != sb:
        fail("%s: %s and %s differ\n%s\n--\n%s" % (what, a.name, b.name, sa, sb))
    return sa


def read(p):
    with open(p, "rb") as f:
        return f.read()


def write(p, b):
    with open(p, "wb") as f:
        f.write(b)


# ---- the stream's layout, independent of the framework's writer ----

def pad(b, k):
    return b + b"\0" * (-len(b) % k)


def text(o, s):
    b = s.encode() + b"\0"
    return pad(struct.pack(o + "I", len(b)) + b, 4)


def handle(o, h):
    return struct.pack(o + "HHIIII", *h) + b"\0" * 4


def record(o, rtype, obj, seq, body):
    n = 16 + len(pad(body, 8))
    return pad(struct.pack(o + "HHIII", rtype, 0, n, obj, seq) + body, 8)


def stream(o, base, target, words, bodies):
    recs = b"".join(record(o, t, obj, seq, body) for seq, (t, obj, body) in enumerate(bodies))
    head = b"VUCS" + struct.pack(o + "IHHIIIQQIIIIII", 0x01020304, 1, 0, 64, 64 + len(recs), len(bodies), base,
                                 target, *words, 0, 0)
    s = bytearray(head + recs)
    struct.pack_into(o + "I", s, 60, zlib.crc32(bytes(s)))
    return bytes(s)


def order_of(b):
    return ">" if struct.unpack_from(">I", b, 4)[0] == 0x01020304 else "<"


def versions_of(blob):
    o = order_of(blob)
    return struct.unpack_from(o + "Q", blob, 16)[0], struct.unpack_from(o + "IIII", blob, 24)


def recrc(s):
    o = order_of(s)
    b = bytearray(s)
    struct.pack_into(o + "I", b, 60, 0)
    struct.pack_into(o + "I", b, 60, zlib.crc32(bytes(b)))
    return bytes(b)


def run(toy, tmp):
    A, B, C = (Node(toy, tmp, n) for n in "ABC")
    f = lambda name: os.path.join(tmp, name)
    write(f("machines"), b"node1\nnode2\n")

    # B commits A's stream: the same rows, handles, class row, file and versions.
    A.run("queue", f("s1"), "add:one", "add:two", "greet:from-A", "file:" + f("machines"))
    A.run("commit", f("s1"))
    out = B.run("commit", f("s1"))
    want = ["applied add one", "applied add two", "applied class Greeting", "committed add one",
            "committed add two", "committed class Greeting"]
    if calls(out) != want:
        fail("commit callbacks: %r" % calls(out))
    s = same(A, B, "after the first stream")
    if "version 1 objects 1 1" not in s or "greeting from-A" not in s or "file node1\nnode2\n" not in s:
        fail("state after the first stream:\n" + s)
    A.run("versions", f("vA"))
    B.run("versions", f("vB"))
    if read(f("vA")) != read(f("vB")):
        fail("versions blobs differ")

    # An abort after the apply: the *Aborted callbacks in reverse order, B's tables as they were.
    A.run("queue", f("s2"), "chg:one=changed", "del:two", "add:three")
    before = B.state()
    out = B.run("apply-abort", f("s2"))
    if calls(out) != ["applied chg one", "applied del two", "applied add three", "aborted add three",
                      "aborted del two", "aborted chg one"]:
        fail("abort callbacks: %r" % calls(out))
    if "applied version 2" not in out:
        fail("applied version after the apply:\n" + out)
    if B.state() != before:
        fail("the abort changed B:\n" + B.state())
    A.run("commit", f("s2"))
    B.run("commit", f("s2"))
    same(A, B, "after the second stream")

    # A stream written in big-endian order.
    B.run("versions", f("vB"))
    committed, words = versions_of(read(f("vB")))
    o = ">"
    path = "/bin/bigend"
    values = struct.pack(o + "I", 3) + struct.pack(o + "iI", 0, 8) + text(o, "bigend") + \
        struct.pack(o + "iI", 4, 8) + text(o, path) + struct.pack(o + "iII", 6, 3, sum(path.encode()))
    content = b"written big-endian\n"
    be = stream(o, committed, committed + 1, words, [
        (2, 1, handle(o, (CID, 1, 0x11111111, 0x22222222, 0x33333333, 0x44444444)) + values + struct.pack(o + "I", 0)),
        (1, 1, struct.pack(o + "I", 1) + struct.pack(o + "iI", 1, 8) + text(o, "from-big-endian") + struct.pack(o + "I", 0)),
        (5, 2, struct.pack(o + "II", 0o644, len(content)) + pad(content, 4) + struct.pack(o + "I", 0)),
        (7, 1, struct.pack(o + "Q", committed + 1)),
        (7, 2, struct.pack(o + "Q", committed + 1)),
    ])
    write(f("be"), be)
    B.run("commit", f("be"))
    A.run("commit", f("be"))
    s = same(A, B, "after the big-endian stream")
    for w in ("Name=bigend handle=0x0028 0x0001 0x11111111 0x22222222 0x33333333 0x44444444 CommandPath=/bin/bigend",
              "greeting from-big-endian", "file written big-endian", "version 3 objects 3 3"):
        if w not in s:
            fail("big-endian stream: %r not in\n%s" % (w, s))

    # Damaged streams change nothing: refused with 0x18001 before anything is staged.
    A.run("queue", f("s4"), "add:four")
    good = read(f("s4"))
    so = order_of(good)
    crc = bytearray(good)
    crc[60] ^= 1
    cluster = bytearray(good)
    struct.pack_into(so + "I", cluster, 40, struct.unpack_from(so + "I", good, 40)[0] ^ 1)
    longer = bytearray(good)
    struct.pack_into(so + "I", longer, 68, struct.unpack_from(so + "I", good, 68)[0] + 8)
    odd = bytearray(good)
    struct.pack_into(so + "I", odd, 68, struct.unpack_from(so + "I", good, 68)[0] - 4)
    before = B.state()
    for what, bad, step in [("CRC", bytes(crc), "apply"), ("cluster id", recrc(cluster), "apply"),
                            ("record length", recrc(longer), "apply"), ("record length not 8-aligned", recrc(odd), "commit"),
                            ("cluster id at commit", recrc(cluster), "commit")]:
        write(f("bad"), bad)
        out = B.run(step, f("bad"), want=2)
        if "error 0x18001" not in out or calls(out):
            fail("%s: %s" % (what, out))
        if B.state() != before:
            fail("%s changed B" % what)
        if B.journal_left():
            fail("%s left a journal" % what)

    # A commit ended between two table commits is finished from the journal at the next start.
    A.run("queue", f("s5"), "add:five", "greet:after-the-crash")
    A.run("commit", f("s5"))
    out = B.run("commit", f("s5"), crash=1, want=9)
    if "ended after table /ZRQ/RMToy3/Resources" not in out:
        fail("crash: " + out)
    if not B.journal_left():
        fail("no journal after the crash")
    s = same(A, B, "after the journal was replayed")
    if "greeting after-the-crash" not in s or "Name=five" not in s:
        fail("replayed state:\n" + s)
    if B.journal_left():
        fail("the journal stayed")

    # A third copy from nothing, from the changes built for its versions.
    C.run("versions", f("vC"))
    A.run("build", f("vC"), f("sC"))
    C.run("commit", f("sC"))
    same(A, C, "third copy")
    # A node one stream behind gets only what changed; versions the node cannot build from
    # (a requester ahead of it) give the whole configuration instead.
    B.run("versions", f("vB"))
    A.run("queue", f("s6"), "chg:three=again")
    A.run("commit", f("s6"))
    A.run("build", f("vB"), f("s7"))
    if struct.unpack_from(order_of(read(f("s7"))) + "H", read(f("s7")), 10)[0] != 0x2:
        fail("changes since B's versions are not a built part")
    B.run("commit", f("s7"))
    same(A, B, "after the changes since B's versions")
    ahead = bytearray(read(f("vB")))
    struct.pack_into(order_of(ahead) + "Q", ahead, 16, 99)
    write(f("vAhead"), bytes(ahead))
    out = A.run("build", f("vAhead"), f("sAll"))
    if "whole configuration (0x18032)" not in out:
        fail("no fallback: " + out)
    D = Node(toy, tmp, "D")
    D.run("commit", f("sAll"))
    same(A, D, "whole configuration")
    print("toy3_vu: passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--toy", required=True)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="toy3_vu_")
    try:
        run(a.toy, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
