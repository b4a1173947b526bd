#!/usr/bin/env python3
"""A fake broker for the framework's tests, standard library only, written from the manager
protocol: the per-manager class file, the "rmsrv" listener and the identification check, the
connection to the manager's socket, 0x1001, the class bind, then commands, with every response
decoded and held to the rules the broker enforces (a response the broker would close the link
on fails the test).

fakekvq.py --toy PATH [--root DIR]: runs the toy manager's script (slice 3 of the framework)."""
import argparse
import os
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


def recv_exact(sock, n, timeout=10):
    buf = b""
    end = time.time() + timeout
    while len(buf) < n:
        left = end - time.time()
        if left <= 0:
            fail("timed out waiting for %d bytes (have %d)" % (n, len(buf)))
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            continue
        chunk = sock.recv(n - len(buf))
        if not chunk:
            fail("connection closed by the manager")
        buf += chunk
    return buf


def recv_stream(sock, timeout=10):
    hdr = recv_exact(sock, 16, timeout)
    total, b4, b5, b6, _, count, _ = struct.unpack("<IBBBBII", hdr)
    if (b4, b5, b6) != (1, 2, 2):
        fail("stream header bytes %r" % ((b4, b5, b6),))
    data = hdr + recv_exact(sock, total - 16, timeout)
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
    r = response(conn.next())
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


def listen_rmsrv(root, classes):
    write_cdb(os.path.join(root, "var/vn/cfg/vq.%s.cdb" % RM), classes)
    socdir = os.path.join(root, "var/vn/IW/soc/vq")
    os.makedirs(socdir, exist_ok=True)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(os.path.join(socdir, "rmsrv"))
    srv.listen(4)
    return srv, socdir


def accept_manager(srv, socdir, idle=0):
    """Takes the manager's identification and connects to it as the broker would."""
    rd, _, _ = select.select([srv], [], [], 15)
    if not rd:
        fail("no identification")
    idc, _ = srv.accept()
    if struct.unpack_from("<H", recv_stream(idc)[0], 4)[0] != 0x2001:
        fail("identification code")
    idc.close()
    return connect_manager(socdir, idle)


def connect_manager(socdir, idle=0):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(socdir, "RM%s.0" % RM))
    c = Conn(s)
    c.send(struct.pack("<IHHHHIIHH", (1 << 24) | 24, 0x1001, 0, 0, 0, 0, 0, 1, idle))
    if struct.unpack_from("<H", c.next(), 4)[0] != 0x2002:
        fail("no 0x2002")
    return c


def bind_classes(c, *cids):
    c.send(cmd(0, [(1, 0, 0, 0)], [fx.command(0x4002, struct.pack("<IH", len(cids), 0) +
                                              b"".join(struct.pack("<H", i) for i in cids))]))
    r = expect(c, 0x4002)
    if [struct.unpack_from("<H", i["raw"], 0)[0] for i in r["items"]] != list(cids):
        fail("class bind answer %r" % r["items"])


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
        for want in ("Manager:", RM, "serving ZRQ.RMToy", "Trace levels:", "_RMF:Errors=1"):
            if want not in st.stdout:
                fail("long status lacks %r: %s" % (want, st.stdout + st.stderr))
        if not os.path.isdir(os.path.join(root, "var/vn/IW/log/vq", RM)):
            fail("no trace folder")
        r = ctl("trace", RM, "on", "-l")
        if r.returncode != 0 or "_RMF:Info=4" not in ctl("status", "-l", RM).stdout:
            fail("long trace on: %s" % (r.stdout + r.stderr))
        r = ctl("stop", RM)
        if r.returncode != 0:
            fail("sxmctl stop: %s" % (r.stdout + r.stderr))
        # the link closes and the socket file goes once the manager cleaned up
        try:
            extra = c.next(timeout=20)
        except Exception:
            extra = None
        if extra is not None:
            fail("a message after the stop")
        deadline = time.time() + 20
        while os.path.exists(os.path.join(socdir, "RM%s.0" % RM)) and time.time() < deadline:
            time.sleep(0.1)
        if os.path.exists(os.path.join(socdir, "RM%s.0" % RM)):
            fail("socket file left after the controller stop")
        deadline = time.time() + 20
        while "active" in ctl("status", RM).stdout and time.time() < deadline:
            time.sleep(0.2)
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--toy", required=True)
    ap.add_argument("--root")
    ap.add_argument("--controller", action="store_true")
    ap.add_argument("--hazards", action="store_true")
    ap.add_argument("--registry", action="store_true")
    a = ap.parse_args()
    root = a.root or tempfile.mkdtemp(prefix="fakekvq_")
    try:
        script = run_under_controller if a.controller else run_hazards if a.hazards else run
        (run_registry if a.registry else script)(a.toy, root)
    finally:
        if not a.root:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
