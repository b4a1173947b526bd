#!/usr/bin/env python3
"""A fake broker for the framework's tests, standard library only, written from the manager
protocol: the per-manager class file, the "rmsrv" listener and the identification check, the
connection to the manager's socket, 0x1001, the class bind, then commands, with every response
decoded and held to the rules the broker enforces (a response the broker would close the link
on fails the test).

fakekvq.py --toy PATH [--root DIR]: runs the toy manager's script (slice 3 of the framework)."""
import argparse
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_fixtures as fx  # noqa: E402  (the fixture layouts: commands and values)

NONE = 0xFFFFFFFF
RM = "ZRQ.ToyRM"
CLASS = "ZRQ.RMToy"
CID = 32
CID2 = 33


def fail(msg):
    raise AssertionError(msg)


# ---- files ----

def write_cdb(path, classes):
    ents, strings = b"", b""
    for cid, name in classes:
        ents += struct.pack("<HHHHIIH6xII", cid, 0, len(name) + 1, 0, 0, 0, 0, len(strings), 0)
        strings += name.encode() + b"\0"
    strings += b"\0" * (-len(strings) % 4)
    n = len(classes)
    hdr = struct.pack("<IIIIIIIHHIIHHI", 48 + 32 * n + len(strings) - 4, 0, 0x464D5431, 0, int(time.time()), 0, n,
                      max(c for c, _ in classes), 0, 48 + 32 * n, 0, 1, 32, 0)
    f = bytearray(hdr + ents + strings)
    s = struct.unpack_from("<I", f, 0)[0]
    for at in range(8, len(f), 4):
        s ^= struct.unpack_from("<I", f, at)[0]
    struct.pack_into("<I", f, 4, s)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(f)


# ---- stream ----

def stream(*msgs):
    hdr = 16 + 8 * len(msgs)
    out = struct.pack("<IBBBBII", hdr + sum(len(m) for m in msgs), 1, 2, 2, 0, len(msgs), 0)
    at = hdr
    for m in msgs:
        out += struct.pack("<II", at, 0)
        at += len(m)
    return out + b"".join(msgs)


def recv_exact(sock, n, timeout=10, most=None):
    """n bytes; with `most`, read at most that many at a time (a reader that falls behind)."""
    buf = b""
    end = time.time() + timeout
    while len(buf) < n:
        left = end - time.time()
        if left <= 0:
            fail("timed out waiting for %d bytes (have %d)" % (n, len(buf)))
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            continue
        chunk = sock.recv(min(n - len(buf), most or n))
        if not chunk:
            fail("connection closed by the manager")
        buf += chunk
    return buf


def recv_stream(sock, timeout=10, most=None):
    hdr = recv_exact(sock, 16, timeout, most)
    total, b4, b5, b6, _, count, _ = struct.unpack("<IBBBBII", hdr)
    if (b4, b5, b6) != (1, 2, 2):
        fail("stream header bytes %r" % ((b4, b5, b6),))
    data = hdr + recv_exact(sock, total - 16, timeout, most)
    msgs = []
    for i in range(count):
        off = struct.unpack_from("<I", data, 16 + 8 * i)[0]
        word = struct.unpack_from("<I", data, off)[0]
        ln = word & 0xFFFFFF
        if off + ln > total:
            fail("message past the stream")
        msgs.append(data[off:off + ln])
    return msgs


class Conn:
    def __init__(self, sock):
        self.s = sock
        self.pending = []
        self.notes = []

    def send(self, *msgs):
        self.s.sendall(stream(*msgs))

    def next(self, timeout=10):
        while not self.pending:
            self.pending.extend(recv_stream(self.s, timeout))
        return self.pending.pop(0)

    def quiet(self, seconds):
        r, _, _ = select.select([self.s], [], [], seconds)
        return not r and not self.pending


# ---- responses ----

def text_at(m, off):
    if off == NONE:
        return None
    end = m.index(b"\0", off)
    return m[off:end].decode()


def error_at(m, off):
    if off == NONE:
        return None
    eid, ffdc, cat, st, num, dflt, nargs = struct.unpack_from("<IIIIIIH", m, off)
    if nargs > 8:
        fail("error block with %d arguments: the broker closes the link" % nargs)
    args = []
    for i in range(nargs):
        t, w1, w2 = struct.unpack_from("<III", m, off + 32 + 12 * i)
        if t > 5:
            fail("error argument type %d" % t)
        args.append(text_at(m, w1) if t == 5 else w1)
    return {"id": eid, "cat": text_at(m, cat), "text": text_at(m, dflt), "args": args}


def response(m):
    word, code, flags, tracking, _, target, kind, _, id0, id1, node = struct.unpack_from("<IHHIIIHHIIQ", m, 0)
    if word >> 24 != 3:
        fail("not a response: kind %d" % (word >> 24))
    if (word & 0xFFFFFF) != len(m):
        fail("response length word")
    r = {"code": code, "flags": flags, "tracking": tracking, "target": target, "kind": kind, "id0": id0, "id1": id1,
         "node": node, "m": m}
    if flags & 4:
        # a local batch redirect: the whole batch to the node, no body, never with 0x2 (219)
        if not node or flags & 2:
            fail("batch redirect without a node, or with the redirect flag (219)")
        if any(struct.unpack_from("<I", m, o)[0] not in (0, NONE) for o in range(40, len(m) - 3, 4)):
            fail("a batch redirect with a body %r" % m[40:])
        return r
    if flags & 2:
        # a redirect: the node, and no body (counts 0, error offsets none)
        if not node or flags & 4:
            fail("redirect without a node, or with the batch flag (219)")
        if any(struct.unpack_from("<I", m, o)[0] not in (0, NONE) for o in range(40, len(m) - 3, 4)):
            fail("a redirect with a body %r" % m[40:])
        return r
    if code in (0x4006, 0x4007, 0x4023):
        r["error"] = error_at(m, struct.unpack_from("<I", m, 40)[0])
        n = struct.unpack_from("<I", m, 48)[0]
        r["handles"] = [m[52 + 20 * i:72 + 20 * i] for i in range(n)]
        if r["error"] and r["handles"]:
            fail("handles and an error in one response (214)")
    elif code in (0x400D, 0x400E):
        n = struct.unpack_from("<I", m, 40)[0]
        if n != 1:
            fail("define/undefine count %d (214)" % n)
        r["handle"] = m[48:68]
        r["error"] = error_at(m, struct.unpack_from("<I", m, 72)[0])
    elif code in (0x400F, 0x4015, 0x4016, 0x4017, 0x4024):
        r["error"] = error_at(m, struct.unpack_from("<I", m, 40)[0])
    elif code in (0x4013, 0x401E):
        aoff, alen, n = struct.unpack_from("<III", m, 40)
        area = m[aoff:aoff + alen]
        r["items"] = []
        for i in range(n):
            idx, t, w1, w2, eo = struct.unpack_from("<IIIII", m, 56 + 24 * i)
            r["items"].append({"id": idx, "type": t, "w1": w1, "w2": w2, "error": error_at(m, eo), "area": area})
    elif code == 0x4011:
        aoff, alen, n = struct.unpack_from("<III", m, 40)
        r["area"] = m[aoff:aoff + alen]
        r["results"] = []
        for i in range(n):
            aid, ref, _, _, oo, ol, eo = struct.unpack_from("<IIIIIII", m, 56 + 32 * i)
            r["results"].append({"action": aid, "out": r["area"][oo:oo + ol], "error": error_at(m, eo)})
    elif code in (0x4001, 0x4002, 0x400B, 0x400C, 0x4014, 0x401F, 0x4021, 0x4020):
        n = struct.unpack_from("<I", m, 40)[0] if code != 0x4020 else struct.unpack_from("<I", m, 48)[0]
        size = {0x4001: 32, 0x4002: 16, 0x400B: 40, 0x400C: 16, 0x4014: 16, 0x401F: 16, 0x4021: 16, 0x4020: 32}[code]
        start = 56 if code == 0x4020 else 48
        eo_at = {0x4001: 24, 0x4002: 8, 0x400B: 32, 0x400C: 8, 0x4014: 8, 0x401F: 8, 0x4021: 8, 0x4020: 24}[code]
        if n == 0:
            fail("empty list (207)")
        r["items"] = []
        for i in range(n):
            e = m[start + size * i:start + size * (i + 1)]
            item = {"raw": e, "error": error_at(m, struct.unpack_from("<I", e, eo_at)[0])}
            if code in (0x400C, 0x4014, 0x401F, 0x4021):
                item["id"] = struct.unpack_from("<I", e, 0)[0]
            if code in (0x400C, 0x401F, 0x4021) and item["error"] and not (kind == 3 and item["error"]["id"] == 0x1000A):
                fail("error in an unbind/stop/disable answer (218)")
            r["items"].append(item)
        if code == 0x4002 and any(i["error"] for i in r["items"]):
            fail("class bind answered with an error (218)")
    else:
        fail("response code 0x%x the broker has no handler for" % code)
    return r


def expect(conn, code, last=True):
    m = conn.next()
    while m[3] == 1:  # notifications on the way (0x2003 of a bound resource undefined) are kept
        conn.notes.append(note(m))
        m = conn.next()
    r = response(m)
    if r["code"] != code:
        fail("expected response 0x%x, got 0x%x" % (code, r["code"]))
    if last and not r["flags"] & 1:
        fail("response 0x%x without the last flag" % code)
    return r


def cmd(tracking, targets, cmds, flags=0):
    return fx.cmd_msg(targets, cmds, tracking=tracking, flags=flags)


def class_target():
    return (2, 0, CID, 0)


def res_target(token):
    return (3, 0, token, CID << 16)


def define_cmd(name, value):
    a = fx.Area()
    c = a.block(name.encode() + b"\0")
    vals = struct.pack("<ii", 0, 8) + c + struct.pack("<ii", 1, 2) + fx.cell_num("i", value)
    return fx.area_cmd(0x400D, struct.pack("<II", 11, 0) + fx.NULL_CELL + struct.pack("<II", 2, 0) + vals, 72, a.b)


def set_cmd(value):
    vals = struct.pack("<ii", 1, 2) + fx.cell_num("i", value)
    return fx.area_cmd(0x4014, struct.pack("<II", 1, 0) + vals, 40, None)


def action_cmd(aid):
    return fx.area_cmd(0x4011, struct.pack("<IIII", aid, 0, 11, 0) + fx.NULL_CELL, 40, None)


def value_of(item):
    if item["type"] == 8:
        area = item["area"]
        return area[item["w1"]:item["w1"] + item["w2"]].rstrip(b"\0").decode()
    if item["type"] == 2:
        return struct.unpack("<i", struct.pack("<I", item["w1"]))[0]
    fail("value type %d" % item["type"])


# ---- the script ----

def run(toy, root):
    env = dict(os.environ, VN_ROOT=root)
    write_cdb(os.path.join(root, "var/vn/cfg/vq.%s.cdb" % RM), [(CID, CLASS)])
    socdir = os.path.join(root, "var/vn/IW/soc/vq")
    os.makedirs(socdir, exist_ok=True)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(os.path.join(socdir, "rmsrv"))
    srv.listen(4)
    proc = subprocess.Popen([toy], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # identification: one stream, one message at 24, code 0x2001, our name
        r, _, _ = select.select([srv], [], [], 15)
        if not r:
            fail("no identification")
        idc, _ = srv.accept()
        msgs = recv_stream(idc)
        idc.close()
        if len(msgs) != 1:
            fail("identification of %d messages" % len(msgs))
        m = msgs[0]
        code, kind = struct.unpack_from("<HxxH", m, 4)
        version = struct.unpack_from("<H", m, 20)[0]
        name = m[32:m.index(b"\0", 32)].decode()
        if (code, kind, name, version) != (0x2001, 0, RM, 2):
            fail("identification %r" % ((hex(code), kind, name, version),))

        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(socdir, "RM%s.0" % RM))
        c = Conn(s)
        c.send(struct.pack("<IHHHHIIHH", (1 << 24) | 24, 0x1001, 0, 0, 0, 0, 0, 1, 0))  # client id 1, no idle time
        m = c.next()
        if struct.unpack_from("<H", m, 4)[0] != 0x2002 or struct.unpack_from("<I", m, 20)[0] != NONE:
            fail("no 0x2002 without a segment after 0x1001")

        bind = cmd(0, [(1, 0, 0, 0)], [fx.command(0x4002, struct.pack("<IH", 1, 0) + struct.pack("<H", CID))])
        c.send(bind)
        r = expect(c, 0x4002)
        if r["kind"] != 1 or struct.unpack_from("<H", r["items"][0]["raw"], 0)[0] != CID:
            fail("class bind answer")

        c.send(cmd(11, [class_target()], [define_cmd("toy1", 7)]))
        r = expect(c, 0x400D)
        if r["error"] or r["tracking"] != 11:
            fail("define: %r" % r["error"])
        h = r["handle"]
        if struct.unpack_from("<H", h, 0)[0] & 0x1FFF != CID:
            fail("handle of another class")

        c.send(cmd(12, [class_target()], [fx.command(0x4006, b"")]))
        r = expect(c, 0x4006)
        if r["handles"] != [h]:
            fail("enumerate after define: %r" % r["handles"])
        # by a select string, as the broker fetches handles for a client's selection: the rows
        # of the table it matches; one that does not compile is an error without handles
        for tracking, sel, want in ((101, b'Name=="toy1"', [h]), (102, b'Value > 7', []),
                                 (103, b'Name=="toy1" && Value == 7', [h])):
            c.send(cmd(tracking, [class_target()], [fx.command(0x4007, sel + b"\0")]))
            r = expect(c, 0x4007)
            if r["error"] or r["handles"] != want:
                fail("enumerate by %r: %r %r" % (sel, r["error"], r["handles"]))
        c.send(cmd(104, [class_target()], [fx.command(0x4007, b'NoSuchColumn == 1\0')]))
        r = expect(c, 0x4007)
        if not r["error"] or r["handles"]:
            fail("enumerate by a select that does not compile: %r %r" % (r["error"], r["handles"]))

        c.send(cmd(13, [class_target()], [fx.command(0x400B, struct.pack("<I", 1) + h + struct.pack("<I", 0x11))]))
        r = expect(c, 0x400B)
        e = r["items"][0]["raw"]
        token, ident1, ref = struct.unpack_from("<III", e, 20)
        if r["items"][0]["error"] or ident1 != CID << 16 or ref != 0x11 or e[:20] != h:
            fail("resource bind answer")

        c.send(cmd(14, [res_target(token)], [fx.ids_cmd(0x4013, [0, 1, 0x7FFFFFFE])]))
        r = expect(c, 0x4013)
        vals = {i["id"]: i for i in r["items"]}
        if value_of(vals[0]) != "toy1" or value_of(vals[1]) != 7:
            fail("get values")
        if vals[0x7FFFFFFE]["error"]["id"] != 0x10006:
            fail("the broker's ActivePeerDomain must come back 0x10006")

        # two commands for one resource: both answered, in order
        c.send(cmd(15, [res_target(token)], [set_cmd(9), fx.ids_cmd(0x4013, [1])]))
        r = expect(c, 0x4014)
        if r["items"][0]["error"] or r["target"] != 0:
            fail("set")
        r = expect(c, 0x4013)
        if value_of(r["items"][0]) != 9 or r["target"] != 1:
            fail("value after set")
        # the same as the broker sends a client's group: offsets table, the client's group as block
        c.send(fx.group_msg([res_target(token)], [set_cmd(10), fx.ids_cmd(0x4013, [1])], b"CLIENT-GROUP-16!",
                            tracking=115))
        r = expect(c, 0x4014)
        if r["items"][0]["error"] or r["target"] != 0 or r["tracking"] != 115:
            fail("set in a broker group")
        r = expect(c, 0x4013)
        if value_of(r["items"][0]) != 10 or r["target"] != 1:
            fail("value after set in a broker group")

        c.send(cmd(16, [class_target()], [action_cmd(2)]))
        r = expect(c, 0x4011)
        out = r["results"][0]["out"]
        if r["results"][0]["error"] or struct.unpack_from("<IIII", out, 0)[0:3] != (1, 0, 3) or struct.unpack_from("<I", out, 16)[0] != 1:
            fail("class action output %r" % out)

        # an exception in the manager's override is an answer naming the call, not a crash
        c.send(cmd(17, [class_target()], [action_cmd(1)]))
        r = expect(c, 0x4011)
        err = r["results"][0]["error"]
        if not err or err["id"] != 0x18001 or err["args"][:2] != ["toy_failing_call", 5]:
            fail("exception answer %r" % err)

        bogus = fx.handle(CID, 7, 7, 7, 7)
        c.send(cmd(18, [class_target()], [fx.command(0x4001, struct.pack("<I", 2) + h + bogus)]))
        r = expect(c, 0x4001)
        if r["items"][0]["error"] or r["items"][1]["error"]["id"] != 0x10008:
            fail("validate")

        # a code the broker has no handler for is never answered
        c.send(cmd(19, [class_target()], [fx.command(0x4022, b"")]))
        if not c.quiet(0.5):
            fail("0x4022 answered")

        c.send(cmd(20, [class_target()], [fx.area_cmd(0x400E, struct.pack("<II", 11, 0) + fx.NULL_CELL + struct.pack("<I", 1) + h, 56, None)]))
        r = expect(c, 0x400E)
        if r["error"] or r["handle"] != h:
            fail("undefine")
        c.send(cmd(21, [class_target()], [fx.command(0x4006, b"")]))
        r = expect(c, 0x4006)
        if r["handles"]:
            fail("enumerate after undefine")
        # the deleted resource's token reaches nothing any more
        c.send(cmd(22, [res_target(token)], [fx.ids_cmd(0x4013, [1])]))
        r = expect(c, 0x4013)
        if r["items"][0]["error"]["id"] != 0x10008:
            fail("get on a deleted resource")

        # A resource kept across a broker reconnect, its token index with it.
        c.send(cmd(23, [class_target()], [define_cmd("keep", 3)]))
        keep = expect(c, 0x400D)["handle"]
        c.send(cmd(24, [class_target()], [fx.command(0x400B, struct.pack("<I", 1) + keep + struct.pack("<I", 0x21))]))
        keep_token = struct.unpack_from("<I", expect(c, 0x400B)["items"][0]["raw"], 20)[0]

        # A command whose count runs past it: the manager dumps it, closes the link, stays up
        # and identifies again.
        bad = bytearray(cmd(25, [class_target()], [fx.command(0x4001, struct.pack("<I", 2) + h + bogus)]))
        struct.pack_into("<I", bad, 64 + 8 + 16 + 8, 3)
        c.send(bytes(bad))
        try:
            c.next(timeout=5)
            fail("a malformed command was answered")
        except AssertionError as e:
            if "closed by the manager" not in str(e):
                raise
        s.close()
        dumps = os.listdir(os.path.join(root, "var/vn/IW/log/vq", RM))
        if not any(d.startswith("badmsg.") for d in dumps):
            fail("no dump of the malformed message")
        r, _, _ = select.select([srv], [], [], 10)
        if not r:
            fail("no identification after the broker's connection ended")
        idc, _ = srv.accept()
        recv_stream(idc)
        idc.close()
        if proc.poll() is not None:
            fail("the manager ended on a malformed command")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(socdir, "RM%s.0" % RM))
        c = Conn(s)
        c.send(struct.pack("<IHHHHIIHH", (1 << 24) | 24, 0x1001, 0, 0, 0, 0, 0, 1, 0))
        if struct.unpack_from("<H", c.next(), 4)[0] != 0x2002:
            fail("no 0x2002 on the new connection")
        c.send(bind)
        expect(c, 0x4002)
        c.send(cmd(26, [class_target()], [fx.command(0x4006, b"")]))
        if expect(c, 0x4006)["handles"] != [keep]:
            fail("resources lost across the reconnect")
        c.send(cmd(27, [class_target()], [fx.command(0x400B, struct.pack("<I", 1) + keep + struct.pack("<I", 0x22))]))
        if struct.unpack_from("<I", expect(c, 0x400B)["items"][0]["raw"], 20)[0] != keep_token:
            fail("the token index of a resource changed across a reconnect")

        # a second manager of the name does not start: the lock
        second = subprocess.run([toy], env=env, capture_output=True, timeout=20)
        if second.returncode == 0 or b"fcntl(F_SETLK)" not in second.stderr:
            fail("second instance: rc %d %r" % (second.returncode, second.stderr))

        proc.send_signal(signal.SIGTERM)
        if proc.wait(timeout=20) != 0:
            fail("manager exit %d" % proc.returncode)
        if os.path.exists(os.path.join(socdir, "RM%s.0" % RM)):
            fail("socket file left behind")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        srv.close()
    print("fakekvq: toy script passed")


def fixture(fname, name):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rm", "fixtures", fname)
    for line in open(path):
        if line.startswith(name + " "):
            return line.split()[1]
    fail("no fixture %s" % name)


def listen_rmsrv(root, classes, rm=None):
    rm = rm or RM  # read at the call: other scripts set RM for their managers
    write_cdb(os.path.join(root, "var/vn/cfg/vq.%s.cdb" % rm), classes)
    socdir = os.path.join(root, "var/vn/IW/soc/vq")
    os.makedirs(socdir, exist_ok=True)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(os.path.join(socdir, "rmsrv"))
    srv.listen(4)
    return srv, socdir


def accept_manager(srv, socdir, idle=0, want_segment=None, rm=None, version=2):
    """Takes the manager's identification and connects to it as the broker would."""
    rm = rm or RM
    rd, _, _ = select.select([srv], [], [], 15)
    if not rd:
        fail("no identification")
    idc, _ = srv.accept()
    m = recv_stream(idc)[0]
    idc.close()
    if struct.unpack_from("<H", m, 4)[0] != 0x2001 or struct.unpack_from("<H", m, 20)[0] != version:
        fail("identification code or version")
    if m[32:m.index(b"\0", 32)].decode() != rm:
        fail("identification name")
    return connect_manager(socdir, idle, want_segment, rm)


def connect_manager(socdir, idle=0, want_segment=None, rm=None):
    rm = rm or RM
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(socdir, "RM%s.0" % rm))
    c = Conn(s)
    c.send(struct.pack("<IHHHHIIHH", (1 << 24) | 24, 0x1001, 0, 0, 0, 0, 0, 1, idle))
    m = c.next()
    if struct.unpack_from("<H", m, 4)[0] != 0x2002:
        fail("no 0x2002")
    if want_segment is not None and struct.unpack_from("<I", m, 20)[0] != want_segment & NONE:
        fail("0x2002 names segment 0x%x, not 0x%x" % (struct.unpack_from("<I", m, 20)[0], want_segment & NONE))
    return c


def bind_classes(c, *cids):
    c.send(cmd(0, [(1, 0, 0, 0)], [fx.command(0x4002, struct.pack("<IH", len(cids), 0) +
                                              b"".join(struct.pack("<H", i) for i in cids))]))
    r = expect(c, 0x4002)
    if [struct.unpack_from("<H", i["raw"], 0)[0] for i in r["items"]] != list(cids):
        fail("class bind answer %r" % r["items"])


def wait_stopped(ctl, socdir):
    deadline = time.time() + 20
    while os.path.exists(os.path.join(socdir, "RM%s.0" % RM)) and time.time() < deadline:
        time.sleep(0.1)
    if os.path.exists(os.path.join(socdir, "RM%s.0" % RM)):
        fail("socket file left after the controller stop")
    # the socket goes when the link closes; the process ends after its clean-up (slow on a
    # loaded machine under sanitizers)
    # (a stopping manager is not shown as active, and the controller refuses its start)
    deadline = time.time() + 60
    while time.time() < deadline:
        state = ctl("status", RM).stdout
        if "active" not in state and "stopping" not in state:
            break
        time.sleep(0.2)


def link_ends(c, what):
    """The manager closes the link with nothing more sent."""
    try:
        extra = c.next(timeout=20)
    except (AssertionError, OSError):  # closed, or reset
        extra = None
    if extra is not None:
        fail("%s: 0x%x" % (what, struct.unpack_from("<H", extra, 4)[0]))


def run_under_controller(toy, root):
    """The toy as a controller subsystem: started by sxmmstr, found by the fake broker, its long
    status through sxmctl, and a controller stop ends it cleanly (socket file removed)."""
    env = dict(os.environ, VN_ROOT=root)
    bindir = os.environ["VN_BIN_DIR"]

    def ctl(*args):
        return subprocess.run([os.path.join(bindir, "sxmctl")] + list(args), env=env, capture_output=True,
                              text=True, timeout=60)

    srv, socdir = listen_rmsrv(root, [(CID, CLASS)])
    r = subprocess.run([os.path.join(bindir, "sxmmstr"), "-t", "10"], env=env, capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        fail("sxmmstr: %s" % (r.stdout + r.stderr))
    master = int(open(os.path.join(root, "var/vn/sxm/sxmmstr.pid")).read())
    try:
        for args in (("add", RM, toy, "-r", "no"), ("start", RM)):
            r = ctl(*args)
            if r.returncode != 0:
                fail("sxmctl %s: %s" % (args[0], r.stdout + r.stderr))
        c = accept_manager(srv, socdir)
        bind_classes(c, CID)
        c.send(cmd(1, [class_target()], [define_cmd("sxm1", 3)]))
        if expect(c, 0x400D)["error"]:
            fail("define under the controller")
        st = ctl("status", "-l", RM)
        for want in ("Manager:", RM, "serving ZRQ.RMToy", "Trace levels:", "_RMF:Errors=1", "Broker:", "connected",
                     "Classes bound:", CLASS, "Command threads:"):
            if want not in st.stdout:
                fail("long status lacks %r: %s" % (want, st.stdout + st.stderr))
        if not os.path.isdir(os.path.join(root, "var/vn/IW/log/vq", RM)):
            fail("no trace folder")
        r = ctl("trace", RM, "on", "-l")
        if r.returncode != 0 or "_RMF:Info=4" not in ctl("status", "-l", RM).stdout:
            fail("long trace on: %s" % (r.stdout + r.stderr))
        # a normal stop answers what was taken: a running action and two queued commands
        c.send(cmd(2, [class_target()], [define_cmd("sxm2", 4)]))
        h = expect(c, 0x400D)["handle"]
        tok = bind_resource(c, 3, h)
        c.send(cmd(4, [res_target(tok)], [action_cmd(3)]))
        c.send(cmd(5, [class_target()], [fx.command(0x4006, b"")]))
        c.send(cmd(6, [class_target()], [fx.command(0x4006, b"")]))
        time.sleep(0.3)
        r = ctl("stop", RM)
        if r.returncode != 0:
            fail("sxmctl stop: %s" % (r.stdout + r.stderr))
        got = [response(c.next(timeout=20))["tracking"] for _ in range(3)]
        if got != [4, 5, 6]:
            fail("answers before a normal stop: %r" % got)
        # the link closes and the socket file goes once the manager cleaned up
        link_ends(c, "a message after the stop")
        wait_stopped(ctl, socdir)

        # a forced stop does not wait for what is queued: the link closes at once
        r = ctl("start", RM)
        if r.returncode != 0:
            fail("sxmctl start again: %s" % (r.stdout + r.stderr))
        c = accept_manager(srv, socdir)
        bind_classes(c, CID)
        tok = bind_resource(c, 7, h)
        c.send(cmd(8, [res_target(tok)], [action_cmd(3)]))
        c.send(cmd(9, [class_target()], [fx.command(0x4006, b"")]))
        time.sleep(0.3)
        t0 = time.time()
        r = ctl("stop", RM, "-f")
        if r.returncode != 0:
            fail("sxmctl stop -f: %s" % (r.stdout + r.stderr))
        link_ends(c, "an answer after a forced stop")
        if time.time() - t0 > 10:
            fail("a forced stop waited for the drain")
        wait_stopped(ctl, socdir)

        # a manager that ends itself for good is not restarted, although its definition says so
        deadline = time.time() + 20
        while ctl("remove", RM).returncode != 0 and time.time() < deadline:
            time.sleep(0.2)  # the master may still be reaping the forced stop
        for args in (("add", RM, toy, "-r", "yes"), ("start", RM)):
            r = ctl(*args)
            if r.returncode != 0:
                fail("sxmctl %s: %s" % (args[0], r.stdout + r.stderr))
        c = accept_manager(srv, socdir)
        bind_classes(c, CID)
        c.send(cmd(10, [class_target()], [action_cmd(8)]))
        link_ends(c, "an answer from a manager that ended itself")
        wait_stopped(ctl, socdir)
        time.sleep(3)  # a respawn would have come by now
        if " active" in ctl("status", RM).stdout:
            fail("the manager that ended itself was started again: %s" % ctl("status", RM).stdout)
        marker = os.path.join(root, "var/vn/IW/run/vq", RM, "norestart")
        if not os.path.exists(marker) or not open(marker).read().strip().isdigit():
            fail("no marker of the exit without restart")
    finally:
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.kill(master, sig)
            except ProcessLookupError:
                break
            time.sleep(0.5)
        srv.close()
    print("fakekvq: toy under the controller passed")


def undefine_cmd(h):
    return fx.area_cmd(0x400E, struct.pack("<II", 11, 0) + fx.NULL_CELL + struct.pack("<I", 1) + h, 56, None)


def stop_toy(proc):
    proc.send_signal(signal.SIGTERM)
    if proc.wait(timeout=20) != 0:
        fail("manager exit %d" % proc.returncode)


def reap(proc, srv):
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    if srv:
        srv.close()


def action_int(r):
    res = r["results"][0]
    if res["error"]:
        fail("action error %r" % res["error"])
    return struct.unpack_from("<i", res["out"], 16)[0]


def trace_text(root):
    try:
        return open(os.path.join(root, "var/vn/IW/log/vq", RM, "trace"), "rb").read()
    except OSError:
        return b""


def run_hazards(toy, root):
    """Two command threads: a resource deleted while a call is inside it; a class whose control
    point fails at the bind and later; both threads held past the starvation limit; the idle
    notification."""
    env = dict(os.environ, VN_ROOT=root)
    srv, socdir = listen_rmsrv(root, [(CID, CLASS), (CID2, "ZRQ.RMToyFlaky")])
    proc = subprocess.Popen([toy, "-t", "2"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        c = accept_manager(srv, socdir)
        # the flaky class is reported bound although its control point failed (an error here
        # would make the broker reconnect for ever)
        bind_classes(c, CID, CID2)
        flaky = (2, 0, CID2, 0)
        c.send(cmd(1, [flaky], [fx.command(0x4006, b"")]))
        r = expect(c, 0x4006)
        if not r["error"] or r["error"]["id"] != 0x18001 or r["error"]["args"][:1] != ["toy_flaky_create"]:
            fail("a command of a class not made must carry createRCCP's error: %r" % r["error"])
        c.send(cmd(2, [flaky], [fx.command(0x4006, b"")]))
        r = expect(c, 0x4006)
        if r["error"] or r["handles"]:
            fail("createRCCP tried again on the next command: %r" % r["error"])

        # routing: "remote..." resources are served by node 0x1234; a redirect to this node
        # itself would close the link and is answered with an error instead
        tokens = {}
        for i, name in enumerate(("remote1", "self1")):
            c.send(cmd(30 + i, [class_target()], [define_cmd(name, 1)]))
            rh = expect(c, 0x400D)["handle"]
            c.send(cmd(32 + i, [class_target()], [fx.command(0x400B, struct.pack("<I", 1) + rh + struct.pack("<I", 1))]))
            tokens[name] = struct.unpack_from("<I", expect(c, 0x400B)["items"][0]["raw"], 20)[0]
        c.send(cmd(34, [res_target(tokens["remote1"])], [fx.ids_cmd(0x4013, [1]), action_cmd(3)]))
        for code in (0x4013, 0x4011):
            r = expect(c, code)
            if r["flags"] != 3 or r["node"] != 0x1234:
                fail("redirect of 0x%x: flags %d node 0x%x" % (code, r["flags"], r["node"]))
        # a batch goes as a whole: one answer for its first target, flag 0x4
        c.send(cmd(36, [(3, 0, tokens["remote1"], CID << 16), (3, 1, tokens["self1"], CID << 16)],
                   [set_cmd(4), set_cmd(5)], flags=0x4))
        r = response(c.next())
        if (r["code"], r["flags"], r["node"], r["tracking"], r["target"]) != (0x4014, 5, 0x1234, 36, 0):
            fail("batch redirect %r" % {k: r[k] for k in ("code", "flags", "node", "tracking", "target")})
        if not c.quiet(0.5):
            fail("more than one answer to a redirected batch")
        # "not carried out" only in a batch; outside one it would close the link
        c.send(cmd(39, [class_target()], [define_cmd("plain1", 1)]))
        t_del = bind_resource(c, 40, expect(c, 0x400D)["handle"])
        c.send(cmd(37, [res_target(t_del)], [set_cmd(-16)]))
        if expect(c, 0x4014)["items"][0]["error"]["id"] != 0x18001:
            fail("0x10016 outside a batch must be corrected")
        c.send(cmd(38, [(3, 0, t_del, CID << 16)], [set_cmd(-16)], flags=0x4))
        if expect(c, 0x4014)["items"][0]["error"]["id"] != 0x10016:
            fail("0x10016 of a batch member must stay")
        # an answer the manager itself redirects: to another node as a redirect, to this node
        # (which would close the link) as an error
        c.send(cmd(41, [res_target(t_del)], [action_cmd(9)]))
        r = expect(c, 0x4011)
        if r["flags"] != 3 or r["node"] != 0x1234:
            fail("redirect by the response: flags %d node 0x%x" % (r["flags"], r["node"]))
        c.send(cmd(42, [res_target(t_del)], [action_cmd(10)]))
        err = expect(c, 0x4011)["results"][0]["error"]
        if not err or err["id"] != 0x18001 or err["args"][:1] != ["cannot redirect"]:
            fail("a response redirected to this node must be refused: %r" % err)
        c.send(cmd(35, [res_target(tokens["self1"])], [fx.ids_cmd(0x4013, [1])]))
        err = expect(c, 0x4013)["items"][0]["error"]
        if not err or err["id"] != 0x18001 or err["args"][:1] != ["cannot redirect"]:
            fail("a redirect to this node must be refused: %r" % err)

        # deletion while a call is inside the object: the call finishes on a whole object
        c.send(cmd(3, [class_target()], [define_cmd("del1", 9)]))
        h = expect(c, 0x400D)["handle"]
        c.send(cmd(4, [class_target()], [fx.command(0x400B, struct.pack("<I", 1) + h + struct.pack("<I", 1))]))
        token = struct.unpack_from("<I", expect(c, 0x400B)["items"][0]["raw"], 20)[0]
        c.send(cmd(5, [res_target(token)], [action_cmd(3)]))
        time.sleep(0.3)
        c.send(cmd(6, [class_target()], [undefine_cmd(h)]))
        r = expect(c, 0x400E)
        if r["error"] or r["tracking"] != 6:
            fail("undefine while an action runs: %r" % r)
        r = expect(c, 0x4011)
        if r["tracking"] != 5 or action_int(r) != 9:
            fail("the running action saw its object destroyed: %d" % action_int(r))
        c.send(cmd(7, [res_target(token)], [action_cmd(3)]))
        if expect(c, 0x4011)["results"][0]["error"]["id"] != 0x10008:
            fail("an action on a deleted resource")

        # both command threads held for 11 s with a command waiting: traced once
        c.send(cmd(8, [class_target()], [action_cmd(4)]))
        c.send(cmd(9, [class_target()], [action_cmd(4)]))
        time.sleep(0.3)
        c.send(cmd(10, [class_target()], [fx.command(0x4006, b"")]))
        got = sorted(response(c.next(timeout=30))["tracking"] for _ in range(3))
        if got != [8, 9, 10]:
            fail("answers after the busy period: %r" % got)
        n = trace_text(root).count(b"all command threads busy for > 10 s serving 0x4011 0x4011; 1 waiting")
        if n != 1:
            fail("starvation traced %d times" % n)

        # idle notifications: one per idle period the broker gave (1 s)
        c.s.close()
        c = connect_manager(socdir, idle=1)
        t0 = time.time()
        for _ in range(2):
            m = c.next(timeout=5)
            if struct.unpack_from("<H", m, 4)[0] != 0x200C or struct.unpack_from("<H", m, 8)[0] != 1:
                fail("expected the idle notification, got %r" % m[:12])
        if time.time() - t0 < 1.5:
            fail("idle notifications closer than the idle time")

        stop_toy(proc)
    finally:
        reap(proc, srv)
    print("fakekvq: hazards passed")


def run_registry(toy, root):
    """The toy's resources are rows of "/ZRQ/RMToy/Resources": regrawdump shows a defined one,
    and a row added by regaddrow-api is a resource at the next enumerate."""
    env = dict(os.environ, VN_ROOT=root)
    env.pop("VN_SR_FS_HOME", None)
    bindir = os.environ["VN_BIN_DIR"]

    def tool(*args):
        return subprocess.run([os.path.join(bindir, args[0])] + list(args[1:]), env=env, capture_output=True,
                              text=True, timeout=60)

    # Each run's trace is kept as trace.1, trace.2, ... while the files stay within the toy's
    # 4 MiB of disk (1 MiB each): the fourth older one goes.
    logdir = os.path.join(root, "var/vn/IW/log/vq", RM)
    for run in range(6):
        p = subprocess.Popen([toy], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.stdout.readline() != b"rm_toy ready\n":
            fail("toy run %d did not start" % run)
        stop_toy(p)
    kept = sorted(f for f in os.listdir(logdir) if f.startswith("trace"))
    if kept != ["trace", "trace.1", "trace.2", "trace.3"]:
        fail("trace files kept: %r" % kept)
    srv, socdir = listen_rmsrv(root, [(CID, CLASS)])
    proc = subprocess.Popen([toy], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        c = accept_manager(srv, socdir)
        bind_classes(c, CID)
        c.send(cmd(1, [class_target()], [define_cmd("reg1", 5)]))
        h = expect(c, 0x400D)["handle"]
        dump = tool("regrawdump", os.path.join(root, "var/vn/IW/registry/local_tree/ZRQ,RMToy,Resources"))
        # the row record's bytes, as hex words: the name is in them
        if dump.returncode != 0 or b"reg1\0".hex() not in "".join(dump.stdout.split()) or "row record" not in dump.stdout:
            fail("regrawdump: %s" % (dump.stdout + dump.stderr))
        added = struct.pack("<HHIIII", CID, 0, 9, 8, 7, 6)
        r = tool("regaddrow-api", "ZRQ/RMToy/Resources::ResourceHandle::0x%04x 0 9 8 7 6::Name::fromreg::Value::11" % CID)
        if r.returncode != 0:
            fail("regaddrow-api: %s" % (r.stdout + r.stderr))
        c.send(cmd(2, [class_target()], [fx.command(0x4006, b"")]))
        if sorted(expect(c, 0x4006)["handles"]) != sorted([h, added]):
            fail("the added row is not a resource at the next enumerate")
        c.send(cmd(3, [class_target()], [fx.command(0x400B, struct.pack("<I", 1) + added + struct.pack("<I", 1))]))
        token = struct.unpack_from("<I", expect(c, 0x400B)["items"][0]["raw"], 20)[0]
        c.send(cmd(4, [res_target(token)], [set_cmd(12), fx.ids_cmd(0x4013, [0, 1])]))
        expect(c, 0x4014)
        vals = {i["id"]: value_of(i) for i in expect(c, 0x4013)["items"]}
        if vals != {0: "fromreg", 1: 12}:
            fail("values of the added row: %r" % vals)
        # five connections ended by the broker's protocol-error notice within a minute: the
        # manager is told (asyncError SEVERE) instead of looping
        err_note = bytes.fromhex(fixture("stream.txt", "daemon.1003.reason1.code2"))
        c.s.close()
        for _ in range(5):
            c = accept_manager(srv, socdir)
            c.send(err_note)
            c.s.close()
        c = accept_manager(srv, socdir)
        bind_classes(c, CID)
        deadline = time.time() + 5
        while b"asynchronous error 1 0" not in trace_text(root) and time.time() < deadline:
            time.sleep(0.1)
        if trace_text(root).count(b"asynchronous error 1 0") != 1:
            fail("no severe asynchronous error after five protocol-error losses")
        # recovery complete: the manager hears it once per connection, at the first class
        rec = bytes.fromhex(fixture("stream.txt", "daemon.1006.class32"))
        c.send(rec, rec)
        deadline = time.time() + 5
        while b"connection state 2" not in trace_text(root) and time.time() < deadline:
            time.sleep(0.1)
        time.sleep(0.3)
        if trace_text(root).count(b"connection state 2") != 1:
            fail("recovery complete told %d times" % trace_text(root).count(b"connection state 2"))
        listed = tool("reglisttable-api", "-s", "ZRQ/RMToy/Resources")
        if "fromreg::12" not in listed.stdout:
            fail("a set did not reach the row: %s" % (listed.stdout + listed.stderr))
        c.send(cmd(5, [class_target()], [undefine_cmd(h)]))
        expect(c, 0x400E)
        if "reg1" in tool("reglisttable-api", "-s", "ZRQ/RMToy/Resources").stdout:
            fail("an undefined resource kept its row")
        stop_toy(proc)
    finally:
        reap(proc, srv)
    print("fakekvq: registry-backed resources passed")


# ---- shared memory (the broker's side: segment, header, reading slots) ----

class Segment:
    """A System V segment made as the broker makes it: header, cluster id, manager name, red zone."""
    IPC_PRIVATE, IPC_CREAT, IPC_EXCL, IPC_RMID = 0, 0o1000, 0o2000, 0

    # The broker writes its domain's identifier; a root with no domain list has an empty one.
    def __init__(self, size, name=None, cluster=""):
        name = name or RM
        import ctypes
        self.c = ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.shmat.restype = ctypes.c_void_p
        self.libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        self.libc.shmdt.argtypes = [ctypes.c_void_p]
        self.libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        self.libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
        self.id = self.libc.shmget(self.IPC_PRIVATE, size, self.IPC_CREAT | self.IPC_EXCL | 0o660)
        if self.id < 0:
            fail("shmget: errno %d" % ctypes.get_errno())
        self.addr = self.libc.shmat(self.id, None, 0)
        if self.addr in (None, ctypes.c_void_p(-1).value):
            fail("shmat")
        self.page = os.sysconf("SC_PAGE_SIZE")
        n = (self.page - 556) // 4 + 1
        hdr = bytearray(self.page)
        hdr[0:32] = b"KVQ Shared Memory Magic String!\0"
        struct.pack_into("<I", hdr, 32, 0x30303032)
        hdr[36:36 + len(cluster)] = cluster.encode()
        hdr[292:292 + len(name)] = name.encode()
        for i in range(n):
            struct.pack_into("<I", hdr, 552 + 4 * i, n - i)
        ctypes.memmove(self.addr, bytes(hdr), self.page)
        self.first_page = bytes(hdr)

    def read(self, off, n):
        return self.c.string_at(self.addr + off, n)

    def f64(self, off):
        return struct.unpack("<d", self.read(off, 8))[0]

    def u64(self, off):
        return struct.unpack("<Q", self.read(off, 8))[0]

    def remove(self):
        self.libc.shmctl(self.id, self.IPC_RMID, None)

    def close(self):
        if self.addr:
            self.libc.shmdt(self.addr)
            self.addr = None
        self.remove()


def seg_note(seg_id):
    return struct.pack("<IHHHHIIi", (1 << 24) | 24, 0x1002, 0, 0, 0, 0, 0, seg_id)


def daemon_note(code):
    return struct.pack("<IHHHHII", (1 << 24) | 20, code, 0, 0, 0, 0, 0)


def start_cmd(pairs):
    return fx.command(0x4020, struct.pack("<HHI", 1, 0, len(pairs)) + b"".join(struct.pack("<ii", iv, i) for iv, i in pairs))


def stop_cmd(ids):
    return fx.command(0x4021, struct.pack("<HHI", 1, 0, len(ids)) + b"".join(struct.pack("<i", i) for i in ids))


def match_cmd(record, seq, options, select):
    return fx.command(0x4023, struct.pack("<III", record, seq, options) + select.encode() + b"\0")


def start_items(r):
    out = {}
    for it in r["items"]:
        slot, flags = struct.unpack_from("<IH", it["raw"], 0)
        idx, t, w1, w2 = struct.unpack_from("<IIII", it["raw"], 8)
        out[idx] = {"slot": slot, "flags": flags, "type": t, "w1": w1, "w2": w2, "error": it["error"]}
    return out


def note(m):
    """A manager notification, held to the broker's rules (a breach closes the link)."""
    word, code, _, kind, _, id0, id1 = struct.unpack_from("<IHHHHII", m, 0)
    if word >> 24 != 1 or (word & 0xFFFFFF) != len(m):
        fail("notification word")
    n = {"code": code, "kind": kind, "id0": id0, "id1": id1}
    if code in (0x2004, 0x2005):
        aoff, _, cnt = struct.unpack_from("<III", m, 20)
        n["values"] = {}
        for i in range(cnt):
            idx, t, w1, w2 = struct.unpack_from("<IIII", m, 32 + 16 * i)
            n["values"][idx] = (t, w1, w2)
    elif code == 0x2003:
        cnt = struct.unpack_from("<I", m, 20)[0]
        n["handles"] = [m[24 + 20 * i:44 + 20 * i] for i in range(cnt)]
        if len(set(n["handles"])) != cnt:
            fail("the same handle twice in one 0x2003 (107)")
    elif code == 0x2008:
        n["handle"] = m[20:40]
        cnt = struct.unpack_from("<I", m, 40)[0]
        n["changes"] = [struct.unpack_from("<III", m, 48 + 12 * i) for i in range(cnt)]
        if any(t > 3 for _, _, t in n["changes"]):
            fail("match change type (108)")
    elif code == 0x200B:
        n["type"] = struct.unpack_from("<I", m, 20)[0]
        if kind != 1:
            fail("0x200B of control-point kind %d (101)" % kind)
    elif code not in (0x2009, 0x200C):
        fail("notification 0x%x" % code)
    return n


def gather(c, until_code=None, quiet=1.0, timeout=10):
    """Messages up to the response `until_code` (if given), then whatever comes within `quiet` s:
    (responses, notes)."""
    rsps, notes = [], []
    end = time.time() + timeout
    while until_code is not None and not any(r["code"] == until_code for r in rsps):
        if time.time() > end:
            fail("no response 0x%x" % until_code)
        m = c.next(timeout=max(0.1, end - time.time()))
        (notes.append(note(m)) if m[3] == 1 else rsps.append(response(m)))
    while not c.quiet(quiet):
        m = c.next()
        (notes.append(note(m)) if m[3] == 1 else rsps.append(response(m)))
    return rsps, notes


def bind_resource(c, tracking, h, target=None):
    c.send(cmd(tracking, [target or class_target()], [fx.command(0x400B, struct.pack("<I", 1) + h + struct.pack("<I", 1))]))
    return struct.unpack_from("<I", expect(c, 0x400B)["items"][0]["raw"], 20)[0]


def install_cdef(root):
    """The toy's class definition, where the framework finds variable types."""
    cdefdir = os.path.join(root, "usr/sbin/vorn/cfg/rmdefs")
    os.makedirs(cdefdir, exist_ok=True)
    r = subprocess.run([os.path.join(os.environ["VN_BIN_DIR"], "vqcfg"), "-n",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "ZRQ.RMToy.cdefsrc"),
                        os.path.join(cdefdir, CLASS + ".cdef")], capture_output=True, text=True)
    if r.returncode != 0:
        fail("vqcfg: %s" % (r.stdout + r.stderr))


def connect_with_resource(srv, socdir, seg, name, value):
    """The broker's side up to one bound resource: identification, the segment offered, the
    class bound, a resource defined and bound. (connection, handle, token)"""
    c = accept_manager(srv, socdir)
    c.send(seg_note(seg.id))
    bind_classes(c, CID)
    c.send(cmd(1, [class_target()], [define_cmd(name, value)]))
    h = expect(c, 0x400D)["handle"]
    return c, h, bind_resource(c, 2, h)


def enumerate_all(c, tracking):
    """The handles of one enumerate of the class, over every response message up to the last."""
    c.send(cmd(tracking, [class_target()], [fx.command(0x4006, b"")]))
    out = []
    while True:
        r = expect(c, 0x4006, last=False)
        if r["error"]:
            fail("enumerate error %r" % r["error"])
        out += r["handles"]
        if r["flags"] & 1:
            return out


def run_hardening(toy, root):
    """A segment too small, grown by the broker at the next connection; the link lost with
    commands in flight; an enumerate of 10,000 rows; a broker that stops reading."""
    env = dict(os.environ, VN_ROOT=root)
    install_cdef(root)
    srv, socdir = listen_rmsrv(root, [(CID, CLASS)])
    proc = subprocess.Popen([toy, "-t", "2"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    small = Segment(os.sysconf("SC_PAGE_SIZE") + 8)
    segs = [small]
    try:
        c, h1, tok = connect_with_resource(srv, socdir, small, "hard1", 5)
        LOAD, OPS = 0, 2

        # one slot: Ops does not start and the broker hears once that the segment is full;
        # as the broker does, it ends the link, removes the segment and offers a larger one
        c.send(cmd(3, [res_target(tok)], [start_cmd([(1, LOAD), (1, OPS)])]))
        rs, ns = gather(c, 0x4020)
        st = start_items(rs[0])
        if st[OPS]["flags"] != 0 or st[OPS]["error"]["id"] != 0x10015 or [n["code"] for n in ns] != [0x2009]:
            fail("a full segment: %r %r" % (st, ns))
        c.s.close()
        small.remove()
        big = Segment(65536)
        segs.append(big)
        c = accept_manager(srv, socdir, want_segment=NONE)
        c.send(seg_note(big.id))
        bind_classes(c, CID)
        if bind_resource(c, 4, h1) != tok:
            fail("token changed across the reconnect")
        c.send(cmd(5, [res_target(tok)], [start_cmd([(1, LOAD), (1, OPS)])]))
        st = start_items(expect(c, 0x4020))
        if any(st[i]["error"] or not big.page <= st[i]["slot"] < 65536 for i in (LOAD, OPS)):
            fail("starts on the larger segment %r" % st)
        c.send(cmd(6, [res_target(tok)], [action_cmd(5)]))
        gather(c, 0x4011)
        if big.f64(st[LOAD]["slot"]) != 6.0 or big.u64(st[OPS]["slot"]) != 10:
            fail("values in the larger segment: %r %r" % (big.f64(st[LOAD]["slot"]), big.u64(st[OPS]["slot"])))

        # the link lost while commands run: the next connection is served at once and never
        # gets an answer of the old one
        c.send(cmd(7, [res_target(tok)], [action_cmd(3)]))  # 2 s inside the manager
        time.sleep(0.3)
        c.s.close()
        c = accept_manager(srv, socdir, want_segment=big.id)
        bind_classes(c, CID)
        bind_resource(c, 8, h1)
        c.send(cmd(9, [class_target()], [action_cmd(2)]))
        if action_int(expect(c, 0x4011)) != 1:
            fail("class action after the loss")
        rs, ns = gather(c, None, quiet=2.5)
        if rs:
            fail("an answer of the lost connection reached the new one: %r" % [r["tracking"] for r in rs])

        # 10,000 rows added at once are enumerated, each once
        c.send(cmd(10, [class_target()], [action_cmd(7)]))
        rs, _ = gather(c, 0x4011, quiet=0.1, timeout=60)
        if action_int(rs[0]) != 10000:
            fail("fill")
        hs = enumerate_all(c, 11)
        if len(hs) != 10001 or len(set(hs)) != 10001 or h1 not in hs:
            fail("enumerate of 10,001 resources gave %d (%d distinct)" % (len(hs), len(set(hs))))

        # a broker that reads nothing: the manager queues a bounded amount, keeps reading
        # commands, and ends the link after its stall limit; the next link is served
        c.s.settimeout(10)
        try:
            for i in range(60):
                c.send(cmd(100 + i, [class_target()], [fx.command(0x4006, b"")]))
        except socket.timeout:
            fail("the manager stopped reading commands while its answers waited")
        rd, _, _ = select.select([srv], [], [], 50)
        if not rd:
            fail("a broker that reads nothing kept the link for ever")
        m = re.search(rb"took nothing for \d+ s with (\d+) bytes waiting", trace_text(root))
        if not m or int(m.group(1)) > (5 << 20):
            fail("output waiting for the broker not bounded: %r" % (m.group(0) if m else trace_text(root)[-2000:]))
        c.s.close()
        c = accept_manager(srv, socdir, want_segment=big.id)
        bind_classes(c, CID)
        c.send(cmd(200, [class_target()], [action_cmd(2)]))
        if action_int(expect(c, 0x4011)) != 10001:
            fail("class action after the stall")
        # stopped while its writers wait for a broker that reads nothing: it still ends
        for i in range(40):
            c.send(cmd(300 + i, [class_target()], [fx.command(0x4006, b"")]))
        time.sleep(2)
        stop_toy(proc)
    finally:
        reap(proc, srv)
        for sg in segs:
            sg.close()
    print("fakekvq: hardening passed")


def run_monitoring(toy, root):
    """Shared-memory values and notifications: start answers with slots and start flags, values
    through the slots and 0x2005, suspend/resume coalescing, enable and 0x2004, match sets and
    0x2008, 0x2003, synthetic stops at a link loss, the segment kept across a broker restart and
    given up once the broker removed it, 0x2009 on a full segment, changes racing a start or an
    enable, a start right after a stop. Two command threads, as the managers have."""
    env = dict(os.environ, VN_ROOT=root)
    install_cdef(root)
    srv, socdir = listen_rmsrv(root, [(CID, CLASS)])
    proc = subprocess.Popen([toy, "-t", "2"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seg = Segment(131072)
    segs = [seg]
    try:
        c, h1, tok = connect_with_resource(srv, socdir, seg, "mon1", 7)
        LOAD, STATE, OPS = 0, 1, 2

        # start: Load (Quantity) with a value in its slot, OpState (State) with its value in the
        # answer, Ops (Counter) started without a value yet, an unknown id not supported
        c.send(cmd(3, [res_target(tok)], [start_cmd([(1, LOAD), (1, STATE), (1, OPS), (1, 7)])]))
        st = start_items(expect(c, 0x4020))
        if list(st) != [LOAD, STATE, OPS, 7]:
            fail("start answer not in request order: %r" % list(st))
        ld, sv, ops = st[LOAD], st[STATE], st[OPS]
        if ld["flags"] != 1 or ld["slot"] < seg.page or ld["slot"] % 8 or seg.f64(ld["slot"]) != 2.0:
            fail("Load start %r (slot value %r)" % (ld, seg.f64(ld["slot"]) if ld["slot"] >= seg.page else None))
        if sv["flags"] != 1 or sv["slot"] != 0 or (sv["type"], sv["w1"]) != (3, 0):
            fail("OpState start %r" % sv)
        if ops["flags"] != 3 or ops["slot"] < seg.page or ops["slot"] == ld["slot"] or seg.u64(ops["slot"]) != 0:
            fail("Ops start %r" % ops)
        if st[7]["flags"] != 0 or st[7]["error"]["id"] != 0x10015:
            fail("an unknown id must come back not supported (any other error closes the link): %r" % st[7])

        def step(tracking):
            c.send(cmd(tracking, [res_target(tok)], [action_cmd(5)]))
            return gather(c, 0x4011)

        # a step: Load into its slot only, OpState by 0x2005, Ops into its slot and, being its
        # first value, once by 0x2005. The step may run before the start's thread let go of its
        # ids (the answer is out by then): its values then come one per note, after the answer
        rs, ns = step(4)
        if not ns or any(n["code"] != 0x2005 or n["kind"] != 3 or n["id0"] != tok or n["id1"] != CID << 16 for n in ns):
            fail("notes of the first step %r" % ns)
        got = [(i, v) for n in ns for i, v in n["values"].items()]
        if sorted(got) != [(STATE, (3, 1, 0)), (OPS, (5, 10, 0))]:
            fail("values of the first step %r" % ns)
        if seg.f64(ld["slot"]) != 6.0 or seg.u64(ops["slot"]) != 10:
            fail("slots after a step: %r %r" % (seg.f64(ld["slot"]), seg.u64(ops["slot"])))
        rs, ns = step(5)
        if len(ns) != 1 or ns[0]["values"] != {STATE: (3, 0, 0)}:
            fail("notes of the second step %r" % ns)
        if seg.f64(ld["slot"]) != 10.0 or seg.u64(ops["slot"]) != 20:
            fail("slots after the second step")
        time.sleep(1.5)  # the toy's sampler reports Load into its slot meanwhile: no messages
        if not c.quiet(0.2) or seg.f64(ld["slot"]) != 10.0:
            fail("the sampler sent something or moved the value")

        # suspended: nothing leaves until resume; two OpState values coalesce to the latest
        c.send(daemon_note(0x1008))
        c.send(cmd(6, [res_target(tok)], [action_cmd(5)]))
        c.send(cmd(7, [res_target(tok)], [action_cmd(5)]))
        if not c.quiet(1.0):
            fail("a message while suspended")
        c.send(daemon_note(0x100A))
        rs, ns = gather(c, None, quiet=0.8)
        if sorted(r["tracking"] for r in rs) != [6, 7] or len(ns) != 1 or ns[0]["values"] != {STATE: (3, 0, 0)}:
            fail("after resume: %r %r" % ([r["tracking"] for r in rs], ns))

        # stopped: no more OpState notes
        c.send(cmd(8, [res_target(tok)], [stop_cmd([STATE])]))
        if expect(c, 0x4021)["items"][0]["error"]:
            fail("stop answer")
        rs, ns = step(9)
        if ns:
            fail("a note after the stop %r" % ns)

        # enable Value: the answer carries it; a set reaches the broker by 0x2004
        c.send(cmd(10, [res_target(tok)], [fx.ids_cmd(0x401E, [1, 0x33])]))
        en = expect(c, 0x401E)["items"]
        if (en[0]["id"], en[0]["type"], en[0]["w1"]) != (1, 2, 7) or en[0]["error"]:
            fail("enable answer %r" % en[0])
        if en[1]["error"]["id"] != 0x10015:
            fail("enable of an unknown id: %r" % en[1]["error"])

        # a match set on Value > 5 follows defines, changes and undefines
        c.send(cmd(11, [class_target()], [match_cmd(5, 9, 2, "Value > 5")]))
        if expect(c, 0x4023)["handles"] != [h1]:
            fail("match set start")
        c.send(cmd(12, [class_target()], [define_cmd("mon2", 9)]))
        rs, ns = gather(c, 0x400D)
        h2 = [r for r in rs if r["code"] == 0x400D][0]["handle"]
        if [(n["code"], n["handle"], n["changes"]) for n in ns] != [(0x2008, h2, [(5, 9, 1)])]:
            fail("match change for a new resource %r" % ns)
        c.send(cmd(13, [class_target()], [define_cmd("mon3", 1)]))
        rs, ns = gather(c, 0x400D)
        h3 = [r for r in rs if r["code"] == 0x400D][0]["handle"]
        if ns:
            fail("a note for a resource outside the match set %r" % ns)
        c.send(cmd(14, [res_target(tok)], [set_cmd(2)]))
        rs, ns = gather(c, 0x4014)
        got = sorted((n["code"], n.get("values"), n.get("changes")) for n in ns)
        if got != [(0x2004, {1: (2, 2, 0)}, None), (0x2008, None, [(5, 9, 0)])]:
            fail("notes of a set leaving the match set %r" % got)
        c.send(cmd(15, [class_target()], [undefine_cmd(h2)]))
        rs, ns = gather(c, 0x400E)
        if [(n["code"], n["handle"], n["changes"]) for n in ns] != [(0x2008, h2, [(5, 9, 3)])]:
            fail("match change of an undefined resource %r" % ns)
        tok3 = bind_resource(c, 16, h3)
        c.send(cmd(17, [class_target()], [undefine_cmd(h3)]))
        rs, ns = gather(c, 0x400E)
        if [(n["code"], n["handles"]) for n in ns] != [(0x2003, [h3])]:
            fail("0x2003 for a bound resource undefined %r" % ns)
        if seg.read(0, seg.page) != seg.first_page:
            fail("the manager wrote into the broker's first page")
        c.send(cmd(18, [class_target()], [action_cmd(6)]))
        if action_int(expect(c, 0x4011)) != 1:
            fail("Load sampler not running")

        # the broker is killed: the link drops. Synthetic stops end the sampler; the segment stays
        c.s.close()
        c = accept_manager(srv, socdir, want_segment=seg.id)
        bind_classes(c, CID)
        if bind_resource(c, 20, h1) != tok:
            fail("token changed across the reconnect")
        c.send(cmd(21, [class_target()], [action_cmd(6)]))
        if action_int(expect(c, 0x4011)) != 0:
            fail("the sampler was not stopped at the loss")
        c.send(cmd(22, [class_target()], [define_cmd("mon4", 8)]))
        rs, ns = gather(c, 0x400D)
        if ns:
            fail("a match set outlived the connection %r" % ns)
        c.send(cmd(23, [res_target(tok)], [start_cmd([(1, LOAD), (1, STATE)])]))
        st = start_items(expect(c, 0x4020))
        if st[LOAD]["flags"] != 1 or seg.f64(st[LOAD]["slot"]) != 22.0 or (st[STATE]["flags"], st[STATE]["w1"]) != (1, 1):
            fail("start after the reconnect %r" % st)
        rs, ns = step(24)
        if seg.f64(st[LOAD]["slot"]) != 26.0 or [n["values"] for n in ns] != [{STATE: (3, 0, 0)}]:
            fail("values after the reconnect %r" % ns)

        # OpState changes on another thread before the start's snapshot, between the snapshot
        # and the answer, once the answer is made but not written, and right after it. As the
        # broker does, a note before the answer is dropped and the answer's value taken: the
        # changed value (1) must be what the broker holds in the end
        for k, name in enumerate(("race-before", "race-between", "race-answer", "race-after")):
            c.send(cmd(40 + 3 * k, [class_target()], [define_cmd(name, 0)]))
            rtok = bind_resource(c, 41 + 3 * k, expect(c, 0x400D)["handle"])
            c.send(cmd(42 + 3 * k, [res_target(rtok)], [start_cmd([(1, STATE)])]))
            held, order, answered = None, [], False
            while not answered or not c.quiet(0.5):
                m = c.next()
                if m[3] == 1:
                    n = note(m)
                    if n["code"] == 0x2005 and n["id0"] == rtok and STATE in n["values"]:
                        order.append("note")
                        if answered:
                            held = n["values"][STATE][1]
                    continue
                r = response(m)
                if r["code"] == 0x4020:
                    it = start_items(r)[STATE]
                    if it["flags"] != 1 or it["error"]:
                        fail("%s: start %r" % (name, it))
                    order.append("answer")
                    held, answered = it["w1"], True
            if held != 1 or order[0] != "answer":
                fail("%s: the broker holds OpState %r (messages %r)" % (name, held, order))

        # The same for Value around an enable
        for k, name in enumerate(("prace-before", "prace-between", "prace-answer", "prace-after")):
            c.send(cmd(60 + 3 * k, [class_target()], [define_cmd(name, 0)]))
            rtok = bind_resource(c, 61 + 3 * k, expect(c, 0x400D)["handle"])
            c.send(cmd(62 + 3 * k, [res_target(rtok)], [fx.ids_cmd(0x401E, [1])]))
            held, order, answered = None, [], False
            while not answered or not c.quiet(0.5):
                m = c.next()
                if m[3] == 1:
                    n = note(m)
                    if n["code"] == 0x2004 and n["id0"] == rtok and 1 in n["values"]:
                        order.append("note")
                        if answered:
                            held = n["values"][1][1]
                    continue
                r = response(m)
                if r["code"] == 0x401E:
                    it = r["items"][0]
                    if it["error"]:
                        fail("%s: enable %r" % (name, it))
                    order.append("answer")
                    held, answered = it["w1"], True
            if held != 1 or order[0] != "answer":
                fail("%s: the broker holds Value %r (messages %r)" % (name, held, order))

        # A stop answered, its thread held back until the broker's next start of the id was
        # answered: that start stays in effect, OpState still reaches the broker. The thread
        # is held after the framework's answer, or inside the manager's callback once the
        # callback itself answered
        for name, base in (("slow-stop", 80), ("slow-stop-in", 90)):
            c.send(cmd(base, [class_target()], [define_cmd(name, 0)]))
            stok = bind_resource(c, base + 1, expect(c, 0x400D)["handle"])
            for k in range(2):
                c.send(cmd(base + 2 + 2 * k, [res_target(stok)], [start_cmd([(1, STATE)])]))
                if start_items(expect(c, 0x4020))[STATE]["error"]:
                    fail("%s: start %d" % (name, k))
                if k == 0:
                    c.send(cmd(base + 3, [res_target(stok)], [stop_cmd([STATE])]))
                    if expect(c, 0x4021)["items"][0]["error"]:
                        fail("%s: stop" % name)
            c.send(cmd(base + 6, [res_target(stok)], [action_cmd(5)]))
            rs, ns = gather(c, 0x4011)
            if not [n for n in ns if n["code"] == 0x2005 and n["id0"] == stok and STATE in n["values"]]:
                fail("%s: no OpState after the second start %r" % (name, ns))

        # the broker removed the segment at the connection's end: it is not offered again; a
        # segment with room for one value makes the second start not supported, 0x2009 once
        c.s.close()
        seg.remove()
        small = Segment(seg.page + 8)
        segs.append(small)
        c = accept_manager(srv, socdir, want_segment=NONE)
        c.send(seg_note(small.id))
        bind_classes(c, CID)
        bind_resource(c, 30, h1)
        c.send(cmd(31, [res_target(tok)], [start_cmd([(1, LOAD), (1, OPS)])]))
        rs, ns = gather(c, 0x4020)
        st = start_items(rs[0])
        if st[LOAD]["slot"] != small.page or st[OPS]["flags"] != 0 or st[OPS]["error"]["id"] != 0x10015:
            fail("starts on a full segment %r" % st)
        if [n["code"] for n in ns] != [0x2009]:
            fail("0x2009 once: %r" % ns)
        stop_toy(proc)
    finally:
        reap(proc, srv)
        for sg in segs:
            sg.close()
    print("fakekvq: monitoring passed")


# ---- the version-3 toy: a class from a class definition ----

RM3, CLASS3, CID3 = "ZRQ.Toy3RM", "ZRQ.RMToy3", 40


def values_area(vals):
    """[(id, type, value)] as 16-byte entries and their data area (strings 8, numbers 2, 3)."""
    a = fx.Area()
    ents = b""
    for i, t, v in vals:
        cell = a.block(v.encode() + b"\0") if t == 8 else fx.cell_num({2: "i", 3: "I"}[t], v)
        ents += struct.pack("<ii", i, t) + cell
    return ents, a.b


def define3(vals):
    ents, area = values_area(vals)
    return fx.area_cmd(0x400D, struct.pack("<II", 11, 0) + fx.NULL_CELL + struct.pack("<II", len(vals), 0) + ents,
                       40 + 16 * len(vals), area or None)


def set3(vals):
    ents, area = values_area(vals)
    return fx.area_cmd(0x4014, struct.pack("<II", len(vals), 0) + ents, 24 + 16 * len(vals), area or None)


def sd_uints(out, n):
    return [struct.unpack_from("<I", out, 16 + 16 * i)[0] for i in range(n)]


def run_toy3(toy, root):
    """The table-driven defaults: define with the class's checks and its own validation, get
    and set all-or-nothing with chgResourceCommitted, class attributes, undefine, a runnable,
    and resource objects made from the table's rows after a restart."""
    env = dict(os.environ, VN_ROOT=root)
    srv, socdir = listen_rmsrv(root, [(CID3, CLASS3)], rm=RM3)
    target = (2, 0, CID3, 0)
    start = lambda: subprocess.Popen([toy], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc = start()
    try:
        c = accept_manager(srv, socdir, rm=RM3, version=3)
        bind_classes(c, CID3)
        cases = [  # (values, error id, argument)
            ([(0, 8, "a"), (4, 8, "rel/x")], 0x1000F, "CommandPath"),  # the manager's own check
            ([(4, 8, "/bin/a")], 0x18006, "Name"),                    # required
            ([(0, 8, "a"), (4, 8, "/bin/a"), (6, 3, 5)], 0x18000, "CheckSum"),  # not allowed at define
            ([(0, 8, "a"), (0, 8, "b"), (4, 8, "/bin/a")], 0x18004, "Name"),  # given twice
            ([(0, 3, 1), (4, 8, "/bin/a")], 0x10014, "Name"),         # wrong type
            ([(0, 8, "a"), (4, 8, "/bin/a"), (9, 3, 1)], 0x10006, 9),  # no such attribute
        ]
        for k, (vals, eid, arg) in enumerate(cases):
            c.send(cmd(100 + k, [target], [define3(vals)]))
            err = expect(c, 0x400D)["error"]
            if not err or err["id"] != eid or err["args"][:1] != [arg]:
                fail("define case %d: %r" % (k, err))
        c.send(cmd(1, [target], [define3([(0, 8, "cmd1"), (4, 8, "/bin/true"), (5, 8, "first")])]))
        r = expect(c, 0x400D)
        if r["error"]:
            fail("define: %r" % r["error"])
        h = r["handle"]
        c.send(cmd(2, [target], [fx.command(0x4006, b"")]))
        if expect(c, 0x4006)["handles"] != [h]:
            fail("enumerate after define")
        c.send(cmd(3, [target], [fx.command(0x400B, struct.pack("<I", 1) + h + struct.pack("<I", 1))]))
        tok = struct.unpack_from("<I", expect(c, 0x400B)["items"][0]["raw"], 20)[0]
        rt = (3, 0, tok, CID3 << 16)

        def get(ids):
            c.send(cmd(4, [rt], [fx.ids_cmd(0x4013, ids)]))
            return {i["id"]: i for i in expect(c, 0x4013)["items"]}

        def text(item):
            return item["area"][item["w1"]:item["w1"] + item["w2"]].rstrip(b"\0").decode()

        v = get([0, 1, 2, 3, 4, 5, 6, 9])
        node_ids = v[3]["area"][v[3]["w1"]:v[3]["w1"] + v[3]["w2"]]
        if (text(v[0]), v[1]["area"][v[1]["w1"]:v[1]["w1"] + 20], v[2]["w1"], text(v[4]), text(v[5]), v[6]["w1"]) != \
                ("cmd1", h, 1, "/bin/true", "first", sum(b"/bin/true")) or v[3]["type"] != 16 or \
                struct.unpack_from("<I", node_ids, 0)[0] != 1:
            fail("values after define %r" % {k: (i["type"], i["w1"]) for k, i in v.items()})
        if v[9]["error"]["id"] != 0x10006:
            fail("get of an unknown id")

        def set_items(vals, tracking):
            c.send(cmd(tracking, [rt], [set3(vals)]))
            return {i["id"]: i["error"] for i in expect(c, 0x4014)["items"]}

        if any(set_items([(5, 8, "second")], 5).values()):
            fail("set of Description")
        # all or nothing: a bad path fails, the description is "not changed because of" it
        e = set_items([(4, 8, "bad"), (5, 8, "third")], 6)
        if e[4]["id"] != 0x1000F or e[5]["id"] != 0x18026 or e[5]["args"][:1] != ["CommandPath"]:
            fail("all-or-nothing set %r" % e)
        if set_items([(6, 3, 1)], 7)[6]["id"] != 0x10005:
            fail("set of a read-only attribute")
        if any(set_items([(4, 8, "/bin/false")], 8).values()):
            fail("set of CommandPath")
        v = get([4, 5, 6])
        if (text(v[4]), text(v[5]), v[6]["w1"]) != ("/bin/false", "second", sum(b"/bin/false")):
            fail("values after the sets: the manager's CheckSum follows the path")

        # class attributes: row 0 of the class table
        c.send(cmd(9, [target], [fx.ids_cmd(0x4013, [1])]))
        if text(expect(c, 0x4013)["items"][0]) != "hello":
            fail("class default")
        c.send(cmd(10, [target], [set3([(1, 8, "hi")])]))
        if expect(c, 0x4014)["items"][0]["error"]:
            fail("class set")
        c.send(cmd(11, [target], [fx.ids_cmd(0x4013, [1])]))
        if text(expect(c, 0x4013)["items"][0]) != "hi":
            fail("class value after set")

        # an apply callback that throws: the define fails naming the call, nothing is kept
        c.send(cmd(18, [target], [define3([(0, 8, "reject"), (4, 8, "/bin/x")])]))
        err = expect(c, 0x400D)["error"]
        if not err or err["id"] != 0x18001 or err["args"][:1] != ["toy3_reject"]:
            fail("a failing apply: %r" % err)
        c.send(cmd(12, [target], [action_cmd(1)]))
        counts = sd_uints(expect(c, 0x4011)["results"][0]["out"], 4)
        # (only records applied before a failing one are aborted: here none)
        if counts != [2, 1, 7, 0]:
            fail("commits, runnable, aborts %r" % counts)

        c.send(cmd(19, [target], [action_cmd(2)]))
        rs, ns = gather(c, 0x4011, quiet=0.3)
        if sd_uints(rs[0]["results"][0]["out"], 1) != [0] or [(n["code"], n.get("type")) for n in ns] != [(0x200B, 11)]:
            fail("status request: %r %r" % (rs[0]["results"], ns))
        c.send(cmd(20, [target], [action_cmd(3)]))
        if sd_uints(expect(c, 0x4011)["results"][0]["out"], 1) != [1]:
            fail("two opens of one cluster tree gave two objects")
        c.send(cmd(13, [target], [define3([(0, 8, "cmd2"), (4, 8, "/bin/ls")])]))
        h2 = expect(c, 0x400D)["handle"]
        c.send(cmd(14, [target], [undefine_cmd(h)]))
        if expect(c, 0x400E)["error"]:
            fail("undefine")
        c.send(cmd(15, [target], [fx.command(0x4006, b"")]))
        if expect(c, 0x4006)["handles"] != [h2]:
            fail("enumerate after undefine (or the rejected resource was kept)")
        if not any(n["code"] == 0x2003 for n in c.notes):
            # the notification is sent apart from the answers: on a loaded machine it may come later
            rs, ns = gather(c, quiet=2.0)
            c.notes.extend(ns)
            if rs:
                fail("unexpected responses %r" % rs)
        if [n["handles"] for n in c.notes if n["code"] == 0x2003] != [[h]]:
            fail("0x2003 for the bound resource undefined: %r" % c.notes)
        stop_toy(proc)

        # a new process: the objects come from the table's rows
        c.s.close()
        proc = start()
        c = accept_manager(srv, socdir, rm=RM3, version=3)
        bind_classes(c, CID3)
        c.send(cmd(16, [target], [fx.command(0x4006, b"")]))
        if expect(c, 0x4006)["handles"] != [h2]:
            fail("resources after a restart")
        c.send(cmd(17, [target], [fx.command(0x400B, struct.pack("<I", 1) + h2 + struct.pack("<I", 1))]))
        tok = struct.unpack_from("<I", expect(c, 0x400B)["items"][0]["raw"], 20)[0]
        rt = (3, 0, tok, CID3 << 16)
        if text(get([0])[0]) != "cmd2":
            fail("value after a restart")

        # a resource bind for a class this manager does not serve: every resource gets the
        # error (an empty answer would close the link)
        c.send(cmd(25, [(2, 0, 41, 0)], [fx.command(0x400B, struct.pack("<I", 1) + h2 + struct.pack("<I", 1))]))
        if expect(c, 0x400B)["items"][0]["error"]["id"] != 0x10007:
            fail("bind for an unknown class")
        # batches through the batch slots: two defines in one message, then one set per
        # resource target
        c.send(cmd(21, [target], [define3([(0, 8, "b1"), (4, 8, "/bin/b1")]), define3([(0, 8, "b2"), (4, 8, "/bin/b2")])],
                   flags=0x4))
        rs = [expect(c, 0x400D) for _ in range(2)]
        if sorted(r["target"] for r in rs) != [0, 1] or any(r["error"] for r in rs):
            fail("batch define %r" % [(r["target"], r["error"]) for r in rs])
        hb = [r["handle"] for r in sorted(rs, key=lambda r: r["target"])]
        toks = [bind_resource(c, 22 + i, x, target) for i, x in enumerate(hb)]
        c.send(cmd(24, [(3, 0, toks[0], CID3 << 16), (3, 1, toks[1], CID3 << 16)],
                   [set3([(5, 8, "bd1")]), set3([(5, 8, "bd2")])], flags=0x4))
        rs = [expect(c, 0x4014) for _ in range(2)]
        if sorted(r["target"] for r in rs) != [0, 1] or any(i["error"] for r in rs for i in r["items"]):
            fail("batch set %r" % [(r["target"], r["items"]) for r in rs])
        rt = (3, 0, toks[1], CID3 << 16)
        if text(get([5])[5]) != "bd2":
            fail("value after a batch set")
        c.send(cmd(26, [target], [undefine_cmd(hb[0]), undefine_cmd(hb[1])], flags=0x4))
        rs = [expect(c, 0x400E) for _ in range(2)]
        if sorted(r["handle"] for r in rs) != sorted(hb) or any(r["error"] for r in rs):
            fail("batch undefine %r" % [(r["handle"], r["error"]) for r in rs])
        c.send(cmd(27, [target], [fx.command(0x4006, b"")]))
        if expect(c, 0x4006)["handles"] != [h2]:
            fail("enumerate after a batch undefine")

        # termRMapi closes the link and the listening socket (the broker finds nothing to
        # connect to); initRMapi makes the socket again and identifies at once
        sock = os.path.join(socdir, "RM%s.0" % RM3)
        c.send(cmd(28, [target], [action_cmd(5)]))
        expect(c, 0x4011)
        try:
            while True:
                # notifications still on the way (the batch undefine's) may come before the end
                m = c.next(timeout=10)
                if m[3] != 1:
                    fail("a message instead of the end of the link")
        except AssertionError as e:
            if "closed" not in str(e):
                raise
        c = accept_manager(srv, socdir, rm=RM3, version=3)
        bind_classes(c, CID3)
        c.send(cmd(29, [target], [action_cmd(6)]))
        rc, gone = sd_uints(expect(c, 0x4011)["results"][0]["out"], 2)
        if (rc, gone) != (0, 1) or not os.path.exists(sock):
            fail("termRMapi returned %d, socket gone %d, socket back %s" % (rc, gone, os.path.exists(sock)))
        stop_toy(proc)
    finally:
        reap(proc, srv)
    print("fakekvq: version-3 toy passed")


def run_gathered(toy, root):
    """Answers of a get over many targets leave gathered: as streams of at most 128 KiB of
    messages (a single longer message goes alone), small at first and towards the end, one
    answer a target, each with the last flag; a command with no target gets nothing; a get
    whose answers add up to more than one message can say (16 MiB) arrives whole, in pieces."""
    env = dict(os.environ, VN_ROOT=root)
    srv, socdir = listen_rmsrv(root, [(CID3, CLASS3)], rm=RM3)
    proc = subprocess.Popen([toy], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    batch = 128 << 10
    try:
        c = accept_manager(srv, socdir, rm=RM3, version=3)
        bind_classes(c, CID3)
        target = (2, 0, CID3, 0)
        c.send(cmd(1, [target], [define3([(0, 8, "big"), (4, 8, "/bin/true"), (5, 8, "d")])]))
        h = expect(c, 0x400D)["handle"]
        c.send(cmd(2, [target], [fx.command(0x400B, struct.pack("<I", 1) + h + struct.pack("<I", 1))]))
        tok = struct.unpack_from("<I", expect(c, 0x400B)["items"][0]["raw"], 20)[0]
        rt = (3, 0, tok, CID3 << 16)
        tracking = [10]

        def describe(n):
            tracking[0] += 1
            c.send(cmd(tracking[0], [rt], [set3([(5, 8, "x" * n)])]))
            r = response(c.next(30))
            if r["code"] != 0x4014 or r["items"][0]["error"]:
                fail("set of a text of %d bytes: %r" % (n, r.get("items")))

        def get_many(n, size):
            """The streams (message counts) that answer a get of Description for n targets."""
            tracking[0] += 1
            c.send(cmd(tracking[0], [rt] * n, [fx.ids_cmd(0x4013, [5])]))
            streams, got = [], 0
            while got < n:
                msgs = recv_stream(c.s, 30)
                if sum(len(m) for m in msgs) > batch and len(msgs) > 1:
                    fail("a stream of %d messages over the batch" % len(msgs))
                for m in msgs:
                    r = response(m)
                    if (r["code"], r["tracking"], r["flags"] & 1, r["id0"]) != (0x4013, tracking[0], 1, tok):
                        fail("answer %d of %d: %r" % (got, n, (r["code"], r["tracking"], r["flags"], r["id0"])))
                    if len(m) != size or r["items"][0]["error"]:
                        fail("answer %d: %d bytes (%d expected), error %r" % (got, len(m), size, r["items"][0]["error"]))
                    got += 1
                streams.append(len(msgs))
            if not c.quiet(0.3):
                fail("more than %d answers" % n)
            return streams

        # an action's parts sent on one by one leave together too: all in order, the last
        # flag on the last only, in a few streams of at most a batch each
        c.send(cmd(5, [target], [action_cmd(7)]))
        texts, streams, done = [], 0, False
        while not done:
            msgs = recv_stream(c.s, 30)
            streams += 1
            if sum(len(m) for m in msgs) > batch and len(msgs) > 1:
                fail("a stream of %d parts over the batch" % len(msgs))
            for m in msgs:
                if done:
                    fail("a part after the last")
                r = response(m)
                if r["code"] != 0x4011 or any(x["error"] for x in r["results"]):
                    fail("action part %r" % r.get("results"))
                texts += [x["out"] for x in r["results"]]
                done = bool(r["flags"] & 1)
        nums = [int(re.search(rb"(\d\d)x{2048}", t).group(1)) for t in texts]
        if nums != list(range(40)) or streams > 4:
            fail("parts %r in %d streams" % (nums, streams))

        # a long answer read slowly: the manager's output fills the link and waits for room
        # while the action goes on; every part still comes once, in order, the last flag on
        # the last only
        c.send(cmd(6, [target], [action_cmd(8)]))
        texts, done, streams = [], False, 0
        time.sleep(0.5)
        while not done:
            msgs = recv_stream(c.s, 30)
            streams += 1
            if streams % 8 == 0:
                time.sleep(0.02)
            for m in msgs:
                if done:
                    fail("a long answer's part after the last")
                r = response(m)
                if r["code"] != 0x4011 or r["tracking"] != 6 or any(x["error"] for x in r["results"]):
                    fail("long answer part %r" % r.get("results"))
                texts += [x["out"] for x in r["results"]]
                done = bool(r["flags"] & 1)
        nums = [int(re.search(rb"(\d{4})x{2048}", t).group(1)) for t in texts]
        if nums != list(range(2000)):
            fail("long answer: %d parts, in order %s" % (len(nums), nums == sorted(nums)))
        if not c.quiet(0.3):
            fail("more after a long answer")

        # parts sent on with an error among them (its block behind the part's area), then one
        # result nearly as long as a part may carry (its own part) and one longer, refused with
        # an error in its place: every result once, in order, the last flag on the last only
        c.send(cmd(7, [target], [action_cmd(9)]))
        results, done = [], False
        while not done:
            for m in recv_stream(c.s, 60):
                if done:
                    fail("a part after the last")
                r = response(m)
                if r["code"] != 0x4011 or r["tracking"] != 7:
                    fail("part of action 9: 0x%x %d" % (r["code"], r["tracking"]))
                results += r["results"]
                done = bool(r["flags"] & 1)
        if len(results) != 32:
            fail("action 9: %d results" % len(results))
        for i, x in enumerate(results[:30]):
            if i == 12:
                if not x["error"] or x["error"]["args"][:1] != ["toy3 part error"] or x["out"]:
                    fail("the error among the parts: %r" % x["error"])
            elif x["error"] or not re.fullmatch(b"%02d" % i + b"x{2048}", x["out"][24:-1]):
                fail("action 9 result %d: %r %r" % (i, x["error"], x["out"][:40]))
        if results[30]["error"] or len(results[30]["out"]) != 24 + (15 << 20) - (64 << 10) + 1:
            fail("the long result: %r, %d bytes" % (results[30]["error"], len(results[30]["out"])))
        if not results[31]["error"] or results[31]["error"]["args"][:1] != ["result longer than one message"]:
            fail("the result too long: %r" % results[31]["error"])
        if not c.quiet(0.3):
            fail("more after action 9")

        # one answer's size with a short text, then a text that makes 16 answers one batch
        c.send(cmd(3, [rt], [fx.ids_cmd(0x4013, [5])]))
        small = len(expect(c, 0x4013)["m"])
        size = batch // 16
        describe(size - small + 8 - 1)  # a text takes its NUL, rounded up to 8 bytes
        c.send(cmd(4, [], [fx.ids_cmd(0x4013, [5])]))  # no target: no answer
        if get_many(1, size) != [1]:
            fail("a get of one target")
        # the first answer leaves alone (the broker starts on it early); the rest still leave
        # gathered (streams queued behind a slow reader may also leave as one)
        for n in (16, 17, 40):
            got = get_many(n, size)
            if got[0] != 1 or len(got) > n // 2 + 2:
                fail("%d answers came as streams %r" % (n, got))
        # more than 16 MiB in all, each answer longer than a batch: one stream each
        long_text = 3 << 19  # 1.5 MiB
        describe(long_text)
        big = small - 8 + long_text + 8
        if get_many(12, big) != [1] * 12:
            fail("answers longer than a batch")

        # a reader that falls behind: the socket fills, the manager's writes go in part and its
        # writers wait for room; every answer still arrives once and in order, in streams as
        # gathered (one reaches the batch only with its last message: none are merged), an
        # unknown target's error in its place among them
        describe(size - small + 8 - 1)
        unknown = (3, 0, 999999, CID3 << 16)
        n = 240
        targets = [rt] * n
        targets[97] = unknown
        tracking[0] += 1
        c.send(cmd(tracking[0], targets, [fx.ids_cmd(0x4013, [5])]))
        time.sleep(1.0)
        got = []
        while len(got) < n:
            msgs = recv_stream(c.s, 30, most=3000)
            if sum(len(m) for m in msgs[:-1]) >= batch:
                fail("behind a slow reader: a stream of %d messages over the batch" % len(msgs))
            got += [response(m) for m in msgs]
        for k, r in enumerate(got):
            lost = k == 97
            if (r["code"], r["tracking"], r["flags"] & 1, r["id0"]) != (0x4013, tracking[0], 1, 999999 if lost else tok):
                fail("behind a slow reader, answer %d: %r" % (k, (r["code"], r["tracking"], r["flags"], r["id0"])))
            if bool(r["items"][0]["error"]) != lost or (not lost and len(r["m"]) != size):
                fail("behind a slow reader, answer %d: %d bytes, error %r" % (k, len(r["m"]), r["items"][0]["error"]))
        if not c.quiet(0.3):
            fail("more than %d answers behind a slow reader" % n)

        # an answer as long as a message can say (8 values of a text that make it 0xFFFFF8
        # bytes) leaves whole; with one value more, the target gets an error in its place
        top = (0xFFFFFF & ~7) - 56 - 24 * 8
        describe(top // 8 - 1)
        for ids in ([5] * 8, [5] * 9):
            tracking[0] += 1
            c.send(cmd(tracking[0], [rt, unknown, rt], [fx.ids_cmd(0x4013, ids)]))
            got = []
            while len(got) < 3:
                got += [response(m) for m in recv_stream(c.s, 60)]
            for k, r in enumerate(got):
                items = r["items"]
                if r["tracking"] != tracking[0] or r["id0"] != (999999 if k == 1 else tok):
                    fail("%d values, answer %d: %r" % (len(ids), k, (r["tracking"], r["id0"])))
                if k == 1:
                    ok = items[0]["error"] is not None
                elif len(ids) == 8:
                    ok = len(r["m"]) == top + 56 + 24 * 8 and len(items) == 8 and not any(i["error"] for i in items)
                else:
                    ok = len(items) == 1 and items[0]["error"] and \
                        items[0]["error"]["args"][:1] == ["answer longer than one message"]
                if not ok:
                    fail("%d values, answer %d: %d bytes, %r" % (len(ids), k, len(r["m"]), [i["error"] for i in items]))
        if not c.quiet(0.3):
            fail("more after the answers at the frame limit")
        stop_toy(proc)
    finally:
        reap(proc, srv)
    print("fakekvq: gathered answers passed")


def run_batched_gets(toy, root):
    """A class that reads a listing's gets in runs answers as its resources' own gets do: the
    same answers in the same order, across runs and their ends, for a resource whose row went
    behind the manager's back (its read fails), an unknown target and an unknown attribute among
    them, and a target asked twice."""
    def norm(m):
        """An answer without what differs between two nodes (the error blocks' FFDC ids)."""
        r = response(m)
        items = []
        for i in r["items"]:
            e = i["error"]
            value = i["area"][i["w1"]:i["w1"] + i["w2"]] if i["type"] >= 8 else (i["w1"], i["w2"])
            items.append((i["id"], i["type"], value, e and (e["id"], e["cat"], e["text"], e["args"])))
        return (r["code"], r["flags"], r["tracking"], r["target"], r["kind"], r["id0"], r["id1"], items)

    def session(batch):
        sub = os.path.join(root, "b" if batch else "p")
        os.makedirs(sub)
        env = dict(os.environ, VN_ROOT=sub)
        srv, socdir = listen_rmsrv(sub, [(CID3, CLASS3)], rm=RM3)
        proc = subprocess.Popen([toy, "-b", "1" if batch else "0"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            c = accept_manager(srv, socdir, rm=RM3, version=3)
            bind_classes(c, CID3)
            target = (2, 0, CID3, 0)
            toks = []
            for i in range(70):
                c.send(cmd(100 + i, [target], [define3([(0, 8, "r%d" % i), (4, 8, "/bin/true"), (5, 8, "d%d" % i)])]))
                h = expect(c, 0x400D)["handle"]
                c.send(cmd(200 + i, [target], [fx.command(0x400B, struct.pack("<I", 1) + h + struct.pack("<I", 1))]))
                toks.append(struct.unpack_from("<I", expect(c, 0x400B)["items"][0]["raw"], 20)[0])
            rts = [(3, 0, t, CID3 << 16) for t in toks]
            c.send(cmd(9, [rts[33]], [set3([(5, 8, "changed")])]))
            if expect(c, 0x4014)["items"][0]["error"]:
                fail("set of a Description")
            # the row of r10 goes behind the manager's back: its object stays, its read fails
            subprocess.run([os.path.join(os.environ["VN_BIN_DIR"], "regdelrow-api"), "-s",
                            '/ZRQ/RMToy3/Resources::Name == "r10"'], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            targets = rts[:40] + [(3, 0, 999999, CID3 << 16)] + rts[40:] + rts[:2]
            got = []
            for tracking, ids in ((10, [0, 2, 4, 5, 6]), (11, [5, 9, 0, 5])):
                c.send(cmd(tracking, targets, [fx.ids_cmd(0x4013, ids)]))
                got += [norm(c.next(30)) for _ in targets]
            for k, t in enumerate([rts[10], rts[11], rts[33]]):
                c.send(cmd(20 + k, [t], [fx.ids_cmd(0x4013, [5, 9])]))
                got.append(norm(c.next(30)))
            if not c.quiet(0.3):
                fail("more answers than targets")
            stop_toy(proc)
            return got
        finally:
            reap(proc, srv)

    one_by_one, in_runs = session(False), session(True)
    if len(one_by_one) != len(in_runs):
        fail("%d answers one by one, %d in runs" % (len(one_by_one), len(in_runs)))
    for k, (a, b) in enumerate(zip(one_by_one, in_runs)):
        if a != b:
            fail("answer %d one by one %r, in runs %r" % (k, a, b))
    # what was compared says what it should: r10 failed, the unknown target too, r33 changed
    by_tok = {}
    for a in one_by_one[:73]:
        by_tok.setdefault(a[5], a)
    r10, r11, r33 = one_by_one[73 * 2:]
    if not all(i[3] for i in r10[7]) or any(i[3] for i in r11[7] if i[0] == 5) or by_tok[999999][7][0][3] is None:
        fail("errors: r10 %r, r11 %r, unknown %r" % (r10[7], r11[7], by_tok[999999][7]))
    if [i[2] for i in r33[7] if i[0] == 5] != [b"changed\0"] or r11[7][1][3][0] != 0x10006:
        fail("values: r33 %r, r11 %r" % (r33[7], r11[7]))
    print("fakekvq: batched gets passed")


def run_readers(toy, root):
    """Who reads the broker's messages: an idle command thread reads and runs what it read, the
    I/O thread reads on while a command runs long. Per number of command threads: answers of
    back-to-back streams and of one long stream in order (one thread), a long command holding
    nothing up (several threads) or keeping its place (one), a link closed in the middle of a
    burst and one made again, and a stop in the middle of a burst."""
    env = dict(os.environ, VN_ROOT=root)
    srv, socdir = listen_rmsrv(root, [(CID, CLASS)])

    def count_cmd(t):
        return cmd(t, [class_target()], [action_cmd(2)])

    def answers(c, n, timeout=30):
        return [response(c.next(timeout=timeout))["tracking"] for _ in range(n)]

    def burst_streams(c, first, n):
        c.s.sendall(b"".join(stream(count_cmd(first + i)) for i in range(n)))

    try:
        for threads in (1, 3):
            proc = subprocess.Popen([toy, "-t", str(threads)], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                c = accept_manager(srv, socdir)
                bind_classes(c, CID)
                c.send(cmd(1, [class_target()], [define_cmd("slow1", 5)]))
                token = bind_resource(c, 2, expect(c, 0x400D)["handle"])
                one = threads == 1
                cases = [
                    # (what, send, trackings sent in order, order kept)
                    ("streams back to back", lambda: burst_streams(c, 100, 300), list(range(100, 400)), one),
                    ("one stream", lambda: c.send(*[count_cmd(500 + i) for i in range(50)]), list(range(500, 550)), one),
                ]
                for what, send, sent, ordered in cases:
                    send()
                    got = answers(c, len(sent))
                    if (got if ordered else sorted(got)) != sent:
                        fail("%d threads, %s: answers %r" % (threads, what, got[:20]))
                # a command of 2 s, alone or right behind quick ones (the hand-over timer then
                # runs from theirs), then quick ones
                for before in (0, 10):
                    t0 = time.time()
                    c.s.sendall(b"".join(stream(count_cmd(600 - before + i)) for i in range(before)) +
                                stream(cmd(600, [res_target(token)], [action_cmd(3)])))
                    time.sleep(0.1)
                    burst_streams(c, 601, 20)
                    got = answers(c, 21 + before)
                    if one and got != list(range(600 - before, 621)):
                        fail("one thread: the long command lost its place: %r" % got)
                    if not one:
                        quick = list(range(600 - before, 600)) + list(range(601, 621))
                        if got[-1] != 600 or sorted(got[:-1]) != quick:
                            fail("%d threads: quick commands waited for the long one: %r" % (threads, got))
                        if time.time() - t0 > 10:
                            fail("%d threads: answers took %.1f s" % (threads, time.time() - t0))
                # the link closed in the middle of a burst; the manager tells the broker again
                burst_streams(c, 700, 200)
                c.s.close()
                c = accept_manager(srv, socdir)
                bind_classes(c, CID)
                burst_streams(c, 900, 50)
                got = answers(c, 50)
                if sorted(got) != list(range(900, 950)) or (one and got != list(range(900, 950))):
                    fail("%d threads: after a new link: %r" % (threads, got))
                # a stop in the middle of a burst ends the manager cleanly
                burst_streams(c, 1000, 300)
                stop_toy(proc)
            finally:
                reap(proc, None)
    finally:
        srv.close()
    print("fakekvq: readers passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--toy", required=True)
    ap.add_argument("--root")
    ap.add_argument("--controller", action="store_true")
    ap.add_argument("--hazards", action="store_true")
    ap.add_argument("--registry", action="store_true")
    ap.add_argument("--monitoring", action="store_true")
    ap.add_argument("--toy3", action="store_true")
    ap.add_argument("--hardening", action="store_true")
    ap.add_argument("--gathered", action="store_true")
    ap.add_argument("--readers", action="store_true")
    ap.add_argument("--batched-gets", action="store_true")
    a = ap.parse_args()
    # 10,000 registry rows mean 20,000 syncs: memory-backed where the machine has it
    fast = a.hardening and os.access("/dev/shm", os.W_OK)
    root = a.root or tempfile.mkdtemp(prefix="fakekvq_", dir="/dev/shm" if fast else None)
    try:
        script = run_under_controller if a.controller else run_hazards if a.hazards else run
        if a.toy3:
            script = run_toy3
        elif a.registry:
            script = run_registry
        elif a.monitoring:
            script = run_monitoring
        elif a.hardening:
            script = run_hardening
        elif a.gathered:
            script = run_gathered
        elif a.readers:
            script = run_readers
        elif a.batched_gets:
            script = run_batched_gets
        script(a.toy, root)
    finally:
        if not a.root:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
