#!/usr/bin/env python3
"""ZRQ.LedgerRMd against the framework's fake broker (tests/rmf/fakekvq.py): a monitor of
RecordsRemoved gets one report per removal run, with one range per run of consecutive sequence
numbers, as the manager hands it to the broker (ledger_broker.py shows it at a client of kvqd).

ledger_fake.py --daemon PATH. Environment: VN_SOURCE_DIR."""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("VN_SOURCE_DIR", ""), "tests/rmf"))
import fakekvq as fk  # noqa: E402
import make_fixtures as fx  # noqa: E402

fail = fk.fail
RM = "ZRQ.LedgerRM"
LOG, TPL = 0x61, 0x62
HOUR = 3600 * 1000000


class Session:
    def __init__(self, c):
        self.c = c
        self.t = 100
        self.notes = []

    def send(self, target, command, code):
        self.t += 1
        self.c.send(fk.cmd(self.t, [target], [command]))
        while True:
            m = self.c.next()
            if m[3] == 1:
                self.notes.append((fk.note(m), m))
                continue
            r = fk.response(m)
            if r["code"] == code and r["tracking"] == self.t:
                return r

    def gather(self, quiet=1.0):
        while not self.c.quiet(quiet):
            m = self.c.next()
            if m[3] == 1:
                self.notes.append((fk.note(m), m))


def values(vals):
    """[(id, type, value)]: texts (8), unsigned numbers (3), raw blocks for other pointer types."""
    a = fx.Area()
    ents = b""
    for i, t, v in vals:
        if t == 8:
            cell = a.block(v.encode() + b"\0")
        elif t == 3:
            cell = fx.cell_num("I", v)
        else:
            cell = a.block(v)
        ents += struct.pack("<ii", i, t) + cell
    return ents, a.b


def define(s, cid, vals):
    ents, area = values(vals)
    cmd = fx.area_cmd(0x400D, struct.pack("<II", 11, 0) + fx.NULL_CELL + struct.pack("<II", len(vals), 0) + ents,
                      40 + 16 * len(vals), area or None)
    r = s.send((2, 0, cid, 0), cmd, 0x400D)
    if r["error"]:
        fail("define in 0x%x: %r" % (cid, r["error"]))


def add(s, target, t):
    a = fx.Area()
    inp = a.block(fx.sd_block([(4, fx.cell_num("q", t)), (3, fx.cell_num("I", 0)), (3, fx.cell_num("I", 1)),
                               (3, fx.cell_num("I", 0))]))
    r = s.send(target, fx.area_cmd(0x4011, struct.pack("<IIII", 2, 0, 11, 0) + inp, 40, a.b), 0x4011)
    if any(x["error"] for x in r["results"]):
        fail("AddRecord: %r" % r["results"])


def removed_reports(s):
    """RecordsRemoved values noted so far: (records left, count, [bounds])."""
    out = []
    for n, m in s.notes:
        if n["code"] != 0x2005 or 2 not in n.get("values", {}):
            continue
        t, w1, w2 = n["values"][2]
        if t != 11:
            fail("RecordsRemoved of type %d" % t)
        aoff = struct.unpack_from("<I", m, 20)[0]
        sd = m[aoff + w1:aoff + w1 + w2]
        cnt = struct.unpack_from("<I", sd, 0)[0]
        types = [struct.unpack_from("<I", sd, 8 + 16 * i)[0] for i in range(cnt)]
        if types != [3, 3, 15]:
            fail("RecordsRemoved elements %r" % types)
        left, nums = struct.unpack_from("<I", sd, 16)[0], struct.unpack_from("<I", sd, 32)[0]
        arr = sd[struct.unpack_from("<I", sd, 48)[0]:]  # the array's place within the value
        n_el = struct.unpack_from("<I", arr, 0)[0]
        bounds = [struct.unpack_from("<q", arr, 8 + 8 * i)[0] for i in range(n_el)]
        out.append((left, nums, bounds))
    return out


def run(daemon, root):
    srv, socdir = fk.listen_rmsrv(root, [(LOG, "ZRQ.AuditLog"), (TPL, "ZRQ.AuditLogTemplate")], rm=RM)
    proc = subprocess.Popen([daemon], env=dict(os.environ, VN_ROOT=root), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        c = fk.accept_manager(srv, socdir, rm=RM)
        fk.bind_classes(c, LOG, TPL)
        s = Session(c)
        define(s, LOG, [(0, 8, "Mon"), (3, 8, "mon.cat"), (4, 3, 1), (5, 3, 1)])
        define(s, TPL, [(2, 3, 1), (3, 8, "Mon"), (4, 22, struct.pack("<II", 0, 0)), (5, 3, 1), (6, 8, "tick")])
        (h,) = s.send((2, 0, LOG, 0), fx.command(0x4006, b""), 0x4006)["handles"]
        s.t += 1
        tok = fk.bind_resource(c, s.t, h, target=(2, 0, LOG, 0))
        target = (3, 0, tok, LOG << 16)
        r = s.send(target, fk.start_cmd([(0, 2)]), 0x4020)
        if fk.start_items(r)[2]["error"]:
            fail("start monitoring RecordsRemoved: %r" % r)
        # Time order puts the recent record (sequence 4) last: the old ones, 1-3 and 5-6, are one
        # removal run with two ranges.
        now = int(time.time() * 1000000)
        for t in (now - 5 * HOUR, now - 5 * HOUR + 1, now - 5 * HOUR + 2, now, now - 4 * HOUR, now - 4 * HOUR + 1):
            add(s, target, t)
        s.gather()
        if removed_reports(s):
            fail("a report before anything was removed")
        items = s.send(target, fx.area_cmd(0x4014, struct.pack("<II", 1, 0) + struct.pack("<ii", 7, 3) +
                                           fx.cell_num("I", 1), 40, None), 0x4014)["items"]
        if any(i["error"] for i in items):
            fail("set RetentionPeriod: %r" % items)
        s.gather()
        got = removed_reports(s)
        if got != [(1, 4, [1, 3, 5, 6])]:
            fail("RecordsRemoved reports %r, want one with ranges 1-3 and 5-6" % got)
        fk.stop_toy(proc)
    finally:
        fk.reap(proc, srv)
        err = proc.stderr.read().decode(errors="replace")
        if err:
            print(err)
    print("ledger_fake: passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    a = ap.parse_args()
    root = tempfile.mkdtemp(prefix="ledger_")
    os.makedirs(os.path.join(root, "var/vn/cfg"), exist_ok=True)
    try:
        run(os.path.abspath(a.daemon), root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
