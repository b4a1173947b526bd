#!/usr/bin/env python3
"""A fake resource manager for kvqd's tests, written from the manager protocol (the stream,
its notifications and responses), standard library only. It takes its lock (a write lock on
bytes 0-3 of "/var/vn/IW/lck/vq/RM<name>"), listens on "/var/vn/IW/soc/vq/RM<name>.0",
identifies itself on the daemon's "rmsrv", accepts the daemon's connection, and then follows
a script or the calls of a test. It can send any bytes, malformed streams included.

As a program (a start command): fakerm.py --root R --name N [--script FILE] [--log FILE]
The script is a JSON list of steps: {"expect": code}, {"send": fixture name},
{"send_hex": hex}, {"sleep": seconds}, {"say": text} (printed, so the daemon logs it),
{"serve": seconds} (answer nothing, keep the connection), {"watch": seconds} (the same,
logging every message as "msg 0x<code> <hex>"), {"answer": seconds, "handles": n,
"hold": [codes], "dattrs": {...}, "pattrs": {...}, "node_id": n} (answer the daemon's commands as Server does,
leaving the held codes unanswered; with node_id the handles carry that peer-domain node's
identifier, "actions": [case, ...]: class actions answered from a table). Received codes go to
--log, the process id to ROOT/fakerm.pid.

Class actions (0x4011 to the class) with "actions" given: each case is {"action": id or "*",
"records": [[[type, value], ...], ...] (the response records, each a structured data of
(data type, value) pairs: 2/3/4/5 numbers, 8 text, 9 binary as hex, 10 handle as 40 hex digits,
14 list of numbers, 19 list of texts), "error": {"id": n, "text": t, "cat": c, "set": s,
"num": m, "args": [...]} (the action fails with it instead), "delay": seconds (before the
answer), "exit": true (the manager ends at once, the action unanswered), "times": n (the case
serves n actions, then the next case of the action takes over; default: it serves all that
come)}. The first case whose action matches serves. Every class action is logged as one line
"action <id> <JSON list of [type, value] of its input>".

While answering, the manager keeps its dynamic attributes: "dattrs" maps "d<id>" (a resource's)
or "D<id>" (the class's) to [data type, first value, kept]; kept "shm" puts the value in the
daemon's shared-memory segment (Counter and Quantity), anything else reports it in 0x2005;
"pattrs" maps "p<id>" / "P<id>" to [data type, value] for the persistent attributes whose
notification the daemon enables (others are refused as not supported). A
test changes values through the control socket ROOT/fakerm.ctl, one JSON object a line, each
answered with one line: {"op": "value", "handle": i or null, "attr": id, "value": v} (the i-th
enumerated handle, null for the class), {"op": "undefine", "handle": i}, {"op": "match",
"handle": i, "change": 0-3} (0x2008 for every match set of the class), {"op": "ping"},
{"op": "hold", "codes": [c, ...]} (from now on a command holding any of these codes is kept
unanswered; answered "held" with the count kept so far), {"op": "release"} (the kept commands
answered now, the codes no longer held), {"op": "elsewhere", "class": c, "node_id": n}
(from now on a get-attributes on a resource of class c, and a define or undefine of the class,
is answered with a redirect: served by node n; a null node_id serves them here again; the
define's and undefine's redirect carries no handle, count 0), and
{"op": "wire", ...as "value"}: the value's 0x2005 stream in hex, not sent, with the connection
to the daemon passed along (SCM_RIGHTS) for a sender of its own."""
import ctypes
import fcntl
import json
import os
import re
import select
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "rmf"))
import make_fixtures  # noqa: E402  (the framework side's layouts: one error-block writer)
NONE = 0xFFFFFFFF


def load_fixtures():
    out = {}
    with open(os.path.join(HERE, "fixtures", "stream.txt")) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, hexbytes = line.split(None, 1)
                out[name] = bytes.fromhex(hexbytes.replace(" ", ""))
    return out


FIXTURES = load_fixtures()


# ---- layouts (host order: little-endian) ----------------------------------------------------

def word(kind, length):
    return struct.pack("<I", (kind << 24) | length)


def notify(code, cp_kind, body=b"", id0=0, id1=0, length=None):
    n = 20 + len(body) if length is None else length
    return word(1, n) + struct.pack("<HHHHII", code, 0, cp_kind, 0, id0, id1) + body


def response(code, cp_kind, body=b"", tracking=0, target=0, flags=1, id0=0, id1=0, node=0, length=None):
    n = 40 + len(body) if length is None else length
    return word(3, n) + struct.pack("<HHIIIHHIIQ", code, flags, tracking, 0, target, cp_kind, 0,
                                    id0, id1, node) + body


def stream(*msgs, count=None, offsets=None, total=None):
    n = len(msgs) if count is None else count
    hdr = 16 + 8 * len(msgs)
    size = hdr + sum(len(m) for m in msgs)
    out = struct.pack("<IBBBBII", size if total is None else total, 1, 2, 2, 0, n, 0)
    at = hdr
    for i, m in enumerate(msgs):
        out += struct.pack("<II", at if offsets is None else offsets[i], 0)
        at += len(m)
    return out + b"".join(msgs)


def handle(class_id, a=1, b=2, c=3, d=4):
    return struct.pack("<HHIIII", class_id, 0, a, b, c, d)


def ident(name, version=3, pid=None):
    raw = name.encode() + b"\0"
    raw += b"\0" * (-len(raw) % 8)
    body = struct.pack("<HHII", version, 0, os.getpid() if pid is None else pid, 0) + raw
    return stream(notify(0x2001, 0, body))


def parse_stream(data):
    """[(code, kind, message bytes)] of one whole stream."""
    total, b4, b5, b6, _, n, _ = struct.unpack_from("<IBBBBII", data, 0)
    assert total == len(data) and (b4, b5, b6) == (1, 2, 2), (total, len(data), b4, b5, b6)
    out = []
    for i in range(n):
        off, = struct.unpack_from("<I", data, 16 + 8 * i)
        w, = struct.unpack_from("<I", data, off)
        kind, length = w >> 24, w & 0xFFFFFF
        code, = struct.unpack_from("<H", data, off + 4)
        out.append((code, kind, data[off:off + length]))
    return out


def error_code(msg):
    """Reason and error id of a 0x1003."""
    reason, eoff = struct.unpack_from("<II", msg, 20)
    code, = struct.unpack_from("<I", msg, eoff)
    return reason, code


# Value words of a value entry by data type; strings are held in the data area.
WORDS = {2: "<i4x", 3: "<I4x", 4: "<q", 5: "<Q", 6: "<f4x", 7: "<d"}
STRING = 8
# Bytes a value takes in the shared-memory segment by data type.
SHM = {2: "<i", 3: "<I", 4: "<q", 5: "<Q", 6: "<f", 7: "<d"}


def value_entry(index, dtype, value, area):
    """A 16-byte value entry; a string is appended to `area` (a bytearray) and named by its
    offset there and its length."""
    if dtype == STRING:
        raw = str(value).encode() + b"\0"
        at = len(area)
        area += raw + b"\0" * (-len(raw) % 4)
        return struct.pack("<IIII", index, dtype, at, len(raw))
    return struct.pack("<II", index, dtype) + struct.pack(WORDS[dtype], value)


# ---- structured data in the relocatable form (offsets count from the block holding them) --

NUM = {2: "<i4x", 3: "<I4x", 4: "<q", 5: "<Q"}


def pointer_block(dtype, value):
    """The block of a value held by reference."""
    if dtype == 8:
        return str(value).encode() + b"\0"
    if dtype == 9:
        raw = bytes.fromhex(value)
        return struct.pack("<I", len(raw)) + raw
    if dtype == 10:
        return bytes.fromhex(value)
    if dtype == 14:
        return struct.pack("<II", len(value), 0) + b"".join(struct.pack("<I4x", v) for v in value)
    if dtype == 19:
        head = 8 + 8 * len(value)
        cells, texts = b"", b""
        for t in value:
            cells += struct.pack("<I4x", head + len(texts))
            texts += str(t).encode() + b"\0"
        return struct.pack("<II", len(value), 0) + cells + texts
    if dtype == 11:
        return sd_block([tuple(e) for e in value])
    raise ValueError("data type %d" % dtype)


def sd_block(elems):
    """A structured data of (data type, value) pairs."""
    head = 8 + 16 * len(elems)
    cells, blocks = b"", bytearray()
    for dtype, value in elems:
        if dtype in NUM:
            cells += struct.pack("<II", dtype, 0) + struct.pack(NUM[dtype], value)
            continue
        blocks += bytes(-(head + len(blocks)) % 8)
        blk = pointer_block(dtype, value)
        cells += struct.pack("<IIII", dtype, 0, head + len(blocks), len(blk))
        blocks += blk
    return struct.pack("<II", len(elems), 0) + cells + bytes(blocks)


def read_value(blk, dtype, cell):
    """A value of a structured data's element from its cell (pointers into `blk`)."""
    if dtype in NUM:
        return struct.unpack_from(NUM[dtype], cell)[0]
    off, ln = struct.unpack_from("<II", cell)
    if off == NONE:
        return None
    raw = blk[off:off + ln]
    if dtype == 8:
        return raw.split(b"\0", 1)[0].decode(errors="replace")
    if dtype == 9:
        n, = struct.unpack_from("<I", raw)
        return raw[4:4 + n].hex()
    if dtype == 10:
        return raw[:20].hex()
    if dtype == 14:
        n, = struct.unpack_from("<I", raw)
        return [struct.unpack_from("<I", raw, 8 + 8 * i)[0] for i in range(n)]
    if dtype == 19:
        n, = struct.unpack_from("<I", raw)
        out = []
        for i in range(n):
            o, = struct.unpack_from("<I", raw, 8 + 8 * i)
            out.append(raw[o:].split(b"\0", 1)[0].decode(errors="replace") if o else None)
        return out
    if dtype == 11:
        return read_sd(raw)
    return raw.hex()


def read_inner_value(blk, dtype, cell):
    """A value whose cell lies inside a block: a pointer cell there holds only the offset of
    its block from the holding block's start (0: none), the block running to that block's end
    (vn/pvalue.h)."""
    if dtype in NUM:
        return read_value(blk, dtype, cell)
    off, = struct.unpack_from("<I", cell)
    if off == 0 or off >= len(blk):
        return None
    return read_value(blk, dtype, struct.pack("<II", off, len(blk) - off))


def read_sd(blk):
    n, = struct.unpack_from("<I", blk, 0)
    out = []
    for i in range(n):
        dtype, = struct.unpack_from("<I", blk, 8 + 16 * i)
        out.append([dtype, read_inner_value(blk, dtype, blk[16 + 16 * i:24 + 16 * i])])
    return out


def action_input(c):
    """The input of an invoke-action command: [[type, value], ...] (empty without one)."""
    aoff, alen = struct.unpack_from("<II", c, 8)
    if aoff == NONE:
        return []
    area = c[aoff:aoff + alen]
    off, ln = struct.unpack_from("<II", c, 32)
    return read_sd(area[off:off + ln]) if off != NONE else []


def error_block(e, at):
    """An error block placed at message offset `at`, its texts after it (their offsets count
    from the message start), padded to 8: {"id", "ffdc", "cat", "set", "num", "text", "args"}."""
    out = make_fixtures.error_block(e)(at)
    return out + bytes(-len(out) % 8)


class Segment:
    """The daemon's shared-memory segment, attached read-write once the daemon names it."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.shmat.restype = ctypes.c_void_p
        self.libc.shmat.argtypes = (ctypes.c_int, ctypes.c_void_p, ctypes.c_int)
        self.addr = None

    def attach(self, seg_id):
        addr = self.libc.shmat(seg_id, None, 0)
        self.addr = None if addr in (None, ctypes.c_void_p(-1).value) else addr

    def write(self, offset, dtype, value):
        if self.addr is None:
            raise ValueError("no shared-memory segment")
        raw = struct.pack(SHM[dtype], value)
        ctypes.memmove(self.addr + offset, raw, len(raw))


class FakeRM:
    def __init__(self, root, name):
        self.root, self.name = root, name
        self.lck = os.path.join(root, "var/vn/IW/lck/vq", "RM" + name)
        self.sock_path = os.path.join(root, "var/vn/IW/soc/vq", "RM%s.0" % name)
        self.rmsrv = os.path.join(root, "var/vn/IW/soc/vq/rmsrv")
        self.lock_fd = None
        self.listener = None
        self.conn = None
        self.conn_open = False
        self.pending = b""

    def lock(self):
        os.makedirs(os.path.dirname(self.lck), exist_ok=True)
        self.lock_fd = os.open(self.lck, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.lockf(self.lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 4, 0)

    def listen(self):
        os.makedirs(os.path.dirname(self.sock_path), exist_ok=True)
        if os.path.exists(self.sock_path):
            os.unlink(self.sock_path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.sock_path)
        self.listener.listen(4)

    def identify(self, raw=None, close=True):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.rmsrv)
        s.sendall(ident(self.name) if raw is None else raw)
        if close:
            s.close()
            return None
        return s

    def start(self):
        self.lock()
        self.listen()

    def accept(self, timeout=10.0):
        self.listener.settimeout(timeout)
        try:
            self.conn, _ = self.listener.accept()
        except socket.timeout:
            return False
        self.pending = b""
        return True

    def next_stream(self):
        """A whole stream already received, or None."""
        if len(self.pending) >= 4:
            total, = struct.unpack_from("<I", self.pending, 0)
            if len(self.pending) >= total:
                data, self.pending = self.pending[:total], self.pending[total:]
                return parse_stream(data)
        return None

    def read_stream(self, timeout=10.0):
        """The next whole stream from the daemon as [(code, kind, bytes)], or None at its end."""
        self.conn.settimeout(timeout)
        self.conn_open = True
        while True:
            if len(self.pending) >= 4:
                total, = struct.unpack_from("<I", self.pending, 0)
                if len(self.pending) >= total:
                    data, self.pending = self.pending[:total], self.pending[total:]
                    return parse_stream(data)
            try:
                chunk = self.conn.recv(65536)
            except socket.timeout:
                raise TimeoutError("no stream from the daemon")
            if not chunk:
                self.conn_open = False
                return None
            self.pending += chunk

    def expect(self, code, timeout=10.0):
        """Reads until a message of this code arrives; returns it (None: connection ended)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            msgs = self.read_stream(max(0.1, deadline - time.time()))
            if msgs is None:
                return None
            for c, _, m in msgs:
                if c == code:
                    return m
        raise TimeoutError("no 0x%x" % code)

    def send(self, data):
        self.conn.sendall(data)

    def closed(self, timeout=10.0):
        """True when the daemon ends the connection (messages before the end are skipped)."""
        try:
            while self.read_stream(timeout) is not None:
                pass
            return True
        except (TimeoutError, ConnectionResetError):
            return False

    def drop(self):
        if self.conn:
            self.conn.close()
            self.conn = None

    def close(self):
        self.drop()
        if self.listener:
            self.listener.close()
            self.listener = None
        if self.lock_fd is not None:
            os.close(self.lock_fd)
            self.lock_fd = None


def conjuncts(sel):
    """The operands of the top-level "&&" of a select string (outside brackets and quotes)."""
    out, depth, quote, start, i = [], 0, None, 0, 0
    while i < len(sel):
        ch = sel[i]
        if quote:
            if ch == "\\":
                i += 1
            elif ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch in "({":
            depth += 1
        elif ch in ")}":
            depth -= 1
        elif depth == 0 and sel.startswith("&&", i):
            out.append(sel[start:i])
            start = i = i + 2
            continue
        i += 1
    out.append(sel[start:])
    return [unwrap(c) for c in out]


def unwrap(term):
    """A term without the parentheses around the whole of it."""
    term = term.strip()
    while term.startswith("(") and term.endswith(")"):
        depth = 0
        for i, ch in enumerate(term):
            depth += ch == "("
            depth -= ch == ")"
            if depth == 0 and i < len(term) - 1:
                return term  # "(a) && (b)": the first bracket closes early
        term = term[1:-1].strip()
    return term


NODE_IDS = re.compile(r"NodeIDs\s*\|<\s*(?:\{([^}]*)\}|(\S+))\Z")


def on_node(sel, node_id):
    """Whether resources whose NodeIDs hold just node_id pass the node restrictions of a select
    string: a top-level operand "NodeIDs |< {ids}" ("contained in": every element of the
    resource's list is one of the ids) or "NodeIDs |< id". Other operands are not evaluated,
    nor is a list that is not numbers (a name the daemon fills in)."""
    if node_id is None:
        return True
    for term in conjuncts(sel):
        m = NODE_IDS.match(term)
        if not m:
            continue
        try:
            ids = {int(x, 0) & 0xFFFFFFFFFFFFFFFF for x in (m.group(1) if m.group(2) is None else m.group(2)).split(",")
                   if x.strip()}
        except ValueError:
            continue
        if node_id not in ids:
            return False
    return True


def parse_command(msg):
    """A command message from the daemon: (tracking, targets, commands) with targets as
    (kind, first, id0, id1) and commands as (code, bytes). A header whose locale block is not
    at 64, or whose targets or commands start inside it, raises ValueError."""
    h = struct.unpack_from("<16I", msg, 0)
    tracking, ntargets, ncmds, toff, coff = h[1], h[4], h[5], h[12], h[14]
    body = 64 + h[7]
    if h[10] != 64 or body > len(msg) or toff < body or coff < body:
        raise ValueError("command header: locale at %d, length %d, targets at %d, commands at %d"
                         % (h[10], h[7], toff, coff))
    targets = [struct.unpack_from("<HHII", msg, toff + 16 * i) for i in range(ntargets)]
    cmds, at = [], coff
    for _ in range(ncmds):
        length, code = struct.unpack_from("<IH", msg, at)
        cmds.append((code, msg[at:at + length]))
        at += length
    return tracking, targets, cmds


class Server:
    """Answers the daemon's commands as a well-behaved manager: class binds, resource binds
    (token index i for the i-th bind, the class id in the second word), unbinds, enumerates
    (with `handles` handles of the class, none for a select string naming "none" or whose node
    restriction leaves this node out), match sets
    (0x4023 with those handles, 0x4024), starts and stops of monitoring and of persistent-attribute
    notification (the attributes the script gives it, others refused as not supported),
    refreshes, and with success validates, defines, undefines, actions, gets (Int32 7), sets,
    online, offline and reset. Every command code is logged."""

    def __init__(self, rm, handles=0, log=None, hold=(), dattrs=None, pattrs=None, node_id=None, actions=None):
        self.rm, self.handles, self.log, self.hold = rm, handles, log, set(hold)
        self.actions = [dict(c) for c in actions] if actions is not None else None
        self.node_id = node_id  # a peer-domain node's identifier its handles carry, or none
        self.next_token = 1
        self.tokens = {}  # handle bytes -> control-point token of its bind
        self.class_id = 0
        # "d<id>" / "D<id>" -> [data type, value, kept]
        self.dattrs = {k: list(v) for k, v in (dattrs or {}).items()}
        self.match_sets = {}  # (record id, sequence number) -> class id
        self.pattrs = dict(pattrs or {})  # "p<id>" / "P<id>" -> [data type, value]
        self.values = {}  # (handle index or None for the class, attribute id) -> current value
        self.index = {}  # control-point token -> handle index
        self.segment = Segment()
        self.ctl = None
        self.ctl_clients = []
        self.hold_whole = set()  # codes whose commands are kept whole until a release
        self.kept = []
        self.elsewhere = {}  # class id -> the node identifier its resources are served on now

    def rh(self, cls, i):
        """The i-th resource's handle of the class (with the node's identifier when given)."""
        if self.node_id is None:
            return handle(cls, 0, 0, 0, 100 + i)
        return handle(0x4000 | cls, self.node_id >> 32, self.node_id & 0xFFFFFFFF, 0, 100 + i)

    def note(self, text):
        if self.log:
            self.log.write(text + "\n")
            self.log.flush()

    def answer(self, msg):
        try:
            tracking, targets, cmds = parse_command(msg)
        except ValueError as e:
            # A manager that cannot read the command ends the connection.
            self.note("refused %s" % e)
            self.rm.drop()
            raise EOFError() from e
        if any(code in self.hold_whole for code, _ in cmds):
            for code, _ in cmds:
                self.note("kept 0x%x" % code)
            self.kept.append(msg)
            return
        out = []
        for code, c in cmds:
            self.note("cmd 0x%x" % code)
            if code in self.hold:
                continue
            if code == 0x4002:
                k, = struct.unpack_from("<I", c, 8)
                ids = struct.unpack_from("<%dH" % k, c, 14)
                body = struct.pack("<I4x", k) + b"".join(struct.pack("<H6xII", i, NONE, 0) for i in ids)
                out.append(response(0x4002, 1, body))
                continue
            kind, _, id0, id1 = targets[0]
            class_id = id0 & 0xFFFF
            if code == 0x400B:
                n, = struct.unpack_from("<I", c, 8)
                body = struct.pack("<I4x", n)
                for i in range(n):
                    h = c[12 + 24 * i:32 + 24 * i]
                    ref, = struct.unpack_from("<I", c, 32 + 24 * i)
                    body += h + struct.pack("<IIIII", self.next_token, class_id << 16, ref, NONE, 0)
                    self.tokens[bytes(h)] = self.next_token
                    self.index[self.next_token] = struct.unpack_from("<I", h, 16)[0] - 100
                    self.next_token += 1
                out.append(response(0x400B, 2, body, tracking=tracking, id0=class_id))
            elif code == 0x400C:
                n, = struct.unpack_from("<I", c, 8)
                idx = struct.unpack_from("<%dI" % n, c, 12)
                body = struct.pack("<I4x", n) + b"".join(struct.pack("<IIII", i, 0, NONE, 0) for i in idx)
                out.append(response(0x400C, 2, body, tracking=tracking, id0=class_id))
            elif code in (0x4006, 0x4007):
                # A select string naming "none", or restricted to other nodes, matches nothing.
                sel = c[8:].split(b"\0", 1)[0] if code == 0x4007 else b""
                n = 0 if b'"none"' in sel or not on_node(sel.decode(errors="replace"), self.node_id) else self.handles
                hs = b"".join(self.rh(class_id, i) for i in range(n))
                out.append(response(code, 2, struct.pack("<III", NONE, 0, n) + hs, tracking=tracking, id0=class_id))
            elif code == 0x4023:
                # A match set: the enumerate's handles, kept until its stop; changes go out as
                # 0x2008 on a test's request.
                rec, seq = struct.unpack_from("<II", c, 8)
                sel = c[20:].split(b"\0", 1)[0]
                self.match_sets[(rec, seq)] = class_id
                self.note("match start %d %d %s" % (rec, seq, sel.decode(errors="replace")))
                n = 0 if b'"none"' in sel or not on_node(sel.decode(errors="replace"), self.node_id) else self.handles
                hs = b"".join(self.rh(class_id, i) for i in range(n))
                body = struct.pack("<I4xI", NONE, n) + hs
                out.append(response(code, 2, body + bytes(-len(body) % 8), tracking=tracking, id0=class_id))
            elif code == 0x4024:
                rec, seq = struct.unpack_from("<II", c, 8)
                self.match_sets.pop((rec, seq), None)
                self.note("match stop %d %d" % (rec, seq))
                out.append(response(code, 2, struct.pack("<I4x", NONE), tracking=tracking, id0=class_id))
            elif code == 0x400F:
                out.append(response(code, 2, struct.pack("<II", NONE, 0), tracking=tracking, id0=class_id))
        out += self.answer_targets(msg, tracking, targets, cmds)
        if out:
            self.rm.send(stream(*out))

    # Codes answered once per target and command, with the target's kind and identifier.
    PER_TARGET = (0x4001, 0x400D, 0x400E, 0x4011, 0x4013, 0x4014, 0x4015, 0x4016, 0x4017, 0x4020, 0x4021,
                  0x401E, 0x401F)

    def answer_targets(self, msg, tracking, targets, cmds):
        """The answers to the commands that apply per target: for a class target every command,
        for a resource target those from its first command index on (only that one in a
        batch, header flag 0x4). The answer's target index is the command's index."""
        batch = struct.unpack_from("<I", msg, 12)[0] & 0x4
        out = []
        for kind, first, id0, id1 in targets:
            picked = range(len(cmds)) if kind == 2 else (range(first, first + 1) if batch else range(first, len(cmds)))
            for j in picked:
                code, c = cmds[j]
                if code not in self.PER_TARGET or code in self.hold:
                    continue
                node = self.elsewhere.get(id1 >> 16 if kind == 3 else id0 & 0xFFFF)
                if node is not None and (code == 0x4013 if kind == 3 else code in (0x400D, 0x400E)):
                    # "Served by that node": the broker sends the command there.
                    body = (struct.pack("<II I4x", NONE, 0, 0) if code == 0x4013 else
                            struct.pack("<I4x", 0) + bytes(20) + struct.pack("<4xI4x", NONE))
                    out.append(response(code, kind, body, tracking=tracking, target=j,
                                        flags=3, id0=id0, id1=id1, node=node))
                    continue
                # A resource target's first word: the token in the low 24 bits, the low byte of
                # its position in the batch above them.
                token = id0 & 0xFFFFFF if kind == 3 else 0
                if code == 0x4011 and kind == 2 and self.actions is not None:
                    body = self.class_action_body(c)
                elif code in (0x4020, 0x4021):
                    body = self.monitor_body(code, c, kind, token)
                elif code in (0x401E, 0x401F):
                    body = self.notify_body(code, c, token)
                else:
                    body = self.body(code, c, id0 & 0xFFFF if kind == 2 else id1 >> 16)
                out.append(response(code, kind, body, tracking=tracking, target=j, id0=id0, id1=id1))
        return out

    @staticmethod
    def body(code, c, class_id):
        """A successful answer's body (from offset 40) to one command."""
        if code == 0x4001:
            n, = struct.unpack_from("<I", c, 8)
            return struct.pack("<I4x", n) + b"".join(c[12 + 20 * i:32 + 20 * i] + struct.pack("<4xI4x", NONE)
                                                     for i in range(n))
        if code == 0x400D:
            return struct.pack("<I4x", 1) + handle(class_id, 0, 0, 0, 900) + struct.pack("<4xI4x", NONE)
        if code == 0x400E:
            return struct.pack("<I4x", 1) + c[36:56] + struct.pack("<4xI4x", NONE)
        if code == 0x4011:
            action, = struct.unpack_from("<I", c, 16)
            return struct.pack("<II I4x", NONE, 0, 1) + struct.pack("<IIIIIIII", action, 0, 0, 0, 0, 0, NONE, 0)
        if code == 0x4013:
            # Every attribute asked for, as an Int32 of value 7.
            n, = struct.unpack_from("<I", c, 8)
            ids = struct.unpack_from("<%dI" % n, c, 12)
            return struct.pack("<II I4x", NONE, 0, n) + b"".join(struct.pack("<IIIIII", i, 2, 7, 0, NONE, 0) for i in ids)
        if code == 0x4014:
            n, = struct.unpack_from("<I", c, 16)
            return struct.pack("<I4x", n) + b"".join(struct.pack("<IIII", i, 0, NONE, 0) for i in range(n))
        return struct.pack("<II", NONE, 0)  # online, offline, reset

    # ---- class actions from a table --------------------------------------------------

    def class_action_body(self, c):
        """The answer's body (from offset 40) to a class action, from the first case of its
        action; the input is logged first. A case with "exit" ends the manager here."""
        action, = struct.unpack_from("<I", c, 16)
        self.note("action %d %s" % (action, json.dumps(action_input(c))))
        case = None
        for k in self.actions:
            if k.get("action", "*") in ("*", action) and k.get("times", 1) > 0:
                case = k
                break
        case = case or {}
        if "times" in case:
            case["times"] -= 1
        if case.get("delay"):
            time.sleep(case["delay"])
        if case.get("exit"):
            self.note("exit in action %d" % action)
            os._exit(3)
        records = [] if case.get("error") else case.get("records", [])
        n = max(1, len(records))
        area = bytearray()
        outs = []
        for rec in records:
            area += bytes(-len(area) % 8)
            blk = sd_block([tuple(e) for e in rec])
            outs.append((len(area), len(blk)))
            area += blk
        area_at = 40 + 16 + 32 * n
        err_at = area_at + len(area) + (-len(area) % 8)
        results = b""
        for i in range(n):
            off, ln = outs[i] if i < len(outs) else (0, 0)
            err = err_at if case.get("error") and i == 0 else NONE
            results += struct.pack("<IIIIIIII", action, 0, 0, 0, off, ln, err, 0)
        body = struct.pack("<III4x", area_at if area else NONE, len(area), n) + results + bytes(area)
        if case.get("error"):
            body += bytes(-len(area) % 8) + error_block(case["error"], err_at)
        return body

    # ---- dynamic attributes ------------------------------------------------------------

    def dattr(self, token, attr):
        return self.dattrs.get(("d" if token else "D") + str(attr))

    def slot(self, token, attr):
        """A kept value's offset in the segment: behind the daemon's page, 8 bytes an
        attribute, a row of 16 attributes per control point (row 0: the class)."""
        return 4096 + 128 * token + 8 * attr

    def current(self, token, attr):
        d = self.dattr(token, attr)
        return self.values.get((self.index.get(token) if token else None, attr), d[1])

    def monitor_body(self, code, c, kind, token):
        """The answer to a start (0x4020) or stop (0x4021) of monitoring: every attribute
        started with its value (kept ones at their slot, their value written there) or
        stopped. An attribute the manager does not keep is refused as not supported."""
        n, = struct.unpack_from("<I", c, 12)
        if code == 0x4021:
            ids = struct.unpack_from("<%dI" % n, c, 16)
            for a in ids:
                self.note("stop %s%d %d" % ("d" if token else "D", a, token))
            return struct.pack("<I4x", n) + b"".join(struct.pack("<IIII", a, 0, NONE, 0) for a in ids)
        ids = [struct.unpack_from("<II", c, 16 + 8 * i)[1] for i in range(n)]
        entries, area, errors = [], bytearray(), []
        for a in ids:
            self.note("start %s%d %d" % ("d" if token else "D", a, token))
            d = self.dattr(token, a)
            if d is None or (d[2] == "shm" and self.segment.addr is None):
                errors.append(len(entries))
                entries.append((0, 0, struct.pack("<IIII", a, 0, 0, 0)))
                continue
            dtype, _, kept = d
            if kept == "shm":
                self.segment.write(self.slot(token, a), dtype, self.current(token, a))
                entries.append((self.slot(token, a), 0x1, value_entry(a, dtype, 0 if dtype != STRING else "", bytearray())))
            else:
                entries.append((0, 0x1, value_entry(a, dtype, self.current(token, a), area)))
        head = 40 + 16 + 32 * len(entries)
        area_at = head if area else NONE
        errs_at = head + len(area)
        out = b""
        for i, (slot, flags, entry) in enumerate(entries):
            err = errs_at + 40 * errors.index(i) if i in errors else NONE
            out += struct.pack("<IHH", slot, flags, 0) + entry + struct.pack("<II", err, 0)
        blocks = b"".join(struct.pack("<IIIIIIH6x", 0x10015, NONE, NONE, 0, 0, NONE, 0) + bytes(8) for _ in errors)
        return struct.pack("<I4xI4x", area_at, len(entries)) + out + bytes(area) + blocks

    def notify_body(self, code, c, token):
        """The answer to an enable (0x401E) or disable (0x401F) of persistent-attribute
        notification: every enabled attribute with its value, or refused as not supported when
        the manager does not keep it; every disabled one done."""
        n, = struct.unpack_from("<I", c, 8)
        ids = struct.unpack_from("<%dI" % n, c, 12)
        kind = "p" if token else "P"
        if code == 0x401F:
            for a in ids:
                self.note("disable %s%d %d" % (kind, a, token))
            return struct.pack("<I4x", n) + b"".join(struct.pack("<IIII", a, 0, NONE, 0) for a in ids)
        area, entries, errors = bytearray(), [], []
        for a in ids:
            self.note("enable %s%d %d" % (kind, a, token))
            d = self.pattrs.get(kind + str(a))
            if d is None:
                errors.append(len(entries))
                entries.append(struct.pack("<IIII", a, 0, 0, 0))
            else:
                entries.append(value_entry(a, d[0], d[1], area))
        head = 40 + 16 + 24 * len(entries)
        errs_at = head + len(area)
        out = b"".join(e + struct.pack("<II", errs_at + 40 * errors.index(i) if i in errors else NONE, 0)
                       for i, e in enumerate(entries))
        blocks = b"".join(struct.pack("<IIIIIIH6x", 0x10015, NONE, NONE, 0, 0, NONE, 0) + bytes(8) for _ in errors)
        return struct.pack("<I4xI4x", head if area else NONE, len(entries)) + out + bytes(area) + blocks

    def value_stream(self, cls, token, attr, value):
        """The 0x2005 stream of one value, for the resource of this token (0: the class)."""
        d = self.dattr(token, attr)
        area = bytearray()
        entry = value_entry(attr, d[0], value, area)
        # The data area follows the one entry (empty or not): at 20 + 12 + 16 from the start.
        body = struct.pack("<III", 48, 0, 1) + entry + bytes(area)
        if token:
            return stream(notify(0x2005, 3, body, id0=token, id1=cls << 16))
        return stream(notify(0x2005, 2, body, id0=cls))

    def notify_value(self, cls, i, attr, value):
        """A new value of handle i's attribute (i None: the class's): written to its slot when
        kept in the segment, else sent in 0x2005; only kept while the handle is not bound."""
        d = self.dattrs.get(("D" if i is None else "d") + str(attr))
        if d is None:
            raise ValueError("attribute %d is not kept" % attr)
        self.values[(i, attr)] = value
        token = self.token_of(cls, i)
        if token is None:
            return
        if d[2] == "shm":
            self.segment.write(self.slot(token, attr), d[0], value)
        else:
            self.rm.send(self.value_stream(cls, token, attr, value))

    def token_of(self, cls, i):
        if i is None:
            return 0
        return self.tokens.get(self.rh(cls, i))

    def control(self, req):
        op = req.get("op")
        if op == "ping":
            return {"ok": True}
        if op == "hold":
            self.hold_whole = set(req["codes"])
            return {"ok": True, "held": len(self.kept)}
        if op == "release":
            self.hold_whole = set()
            kept, self.kept = self.kept, []
            for m in kept:
                try:
                    self.answer(m)
                except OSError:  # the daemon's connection went meanwhile
                    break
            return {"ok": True, "released": len(kept)}
        cls = req.get("class", self.class_id)
        if op == "elsewhere":
            if req.get("node_id") is None:
                self.elsewhere.pop(cls, None)
            else:
                self.elsewhere[cls] = req["node_id"]
            return {"ok": True}
        if op == "value":
            self.notify_value(cls, req.get("handle"), req["attr"], req["value"])
            return {"ok": True}
        if op == "wire":
            # The bytes of a value's notification, and the connection to the daemon with them, for
            # a sender that writes them itself.
            token = self.token_of(cls, req.get("handle"))
            if token is None or self.dattr(token, req["attr"]) is None:
                raise ValueError("attribute %d is not monitored" % req["attr"])
            raw = self.value_stream(cls, token, req["attr"], req["value"])
            return {"ok": True, "hex": raw.hex(), "fd": self.rm.conn.fileno()}
        if op == "match":
            # Handle i's change (0 to 3) in every match set of the class.
            h = self.rh(cls, req["handle"])
            sets = [k for k, v in self.match_sets.items() if v == cls]
            body = h + struct.pack("<I4x", len(sets)) + b"".join(struct.pack("<III", r, q, req["change"]) for r, q in sets)
            self.rm.send(stream(notify(0x2008, 2, body + bytes(-len(body) % 8), id0=cls)))
            return {"ok": True, "sets": len(sets)}
        if op == "undefine":
            h = self.rh(cls, req["handle"])
            self.rm.send(stream(notify(0x2003, 2, struct.pack("<I", 1) + h, id0=cls)))
            return {"ok": True}
        raise ValueError("unknown op %r" % op)

    def listen_control(self):
        path = os.path.join(self.rm.root, "fakerm.ctl")
        if os.path.exists(path):
            os.unlink(path)
        self.ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.ctl.bind(path)
        self.ctl.listen(4)

    def on_control(self, s):
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.ctl_clients.remove(s)
            s.close()
            return
        for line in data.decode().splitlines():
            if not line.strip():
                continue
            try:
                out = self.control(json.loads(line))
            except (ValueError, KeyError, TypeError) as e:
                out = {"ok": False, "error": str(e)}
            line = (json.dumps(out) + "\n").encode()
            if "fd" in out:
                socket.send_fds(s, [line], [out["fd"]])
            else:
                s.sendall(line)

    def on_message(self, code, kind, m):
        if kind == 2:
            if not self.class_id and len(m) >= 64:
                # The first command names the class: its target's identifier or the bind's list.
                try:
                    _, targets, cmds = parse_command(m)
                    if cmds and cmds[0][0] == 0x4002:
                        self.class_id, = struct.unpack_from("<H", cmds[0][1], 14)
                    elif targets:
                        self.class_id = targets[0][2] & 0xFFFF if targets[0][0] == 2 else targets[0][3] >> 16
                except (ValueError, struct.error):
                    pass
            self.answer(m)
            return
        self.note("note 0x%x" % code)
        if code == 0x1002:
            seg, = struct.unpack_from("<I", m, 20)
            self.segment.attach(seg)

    def serve(self, seconds):
        deadline = time.time() + seconds
        self.listen_control()
        try:
            while time.time() < deadline:
                if not self.rm.conn:
                    return
                ready, _, _ = select.select([self.rm.conn, self.ctl] + self.ctl_clients, [], [],
                                            max(0.05, deadline - time.time()))
                for s in ready:
                    if s is self.ctl:
                        c, _ = self.ctl.accept()
                        self.ctl_clients.append(c)
                    elif s is not self.rm.conn:
                        self.on_control(s)
                if self.rm.conn not in ready:
                    continue
                try:
                    msgs = self.rm.read_stream(max(0.1, deadline - time.time()))
                except TimeoutError:
                    return
                while msgs is not None:
                    for code, kind, m in msgs:
                        try:
                            self.on_message(code, kind, m)
                        except EOFError:
                            return
                    msgs = self.rm.next_stream()
                if msgs is None and not self.rm.conn_open:
                    return
        finally:
            for c in self.ctl_clients:
                c.close()
            self.ctl.close()


def watch(rm, seconds, log):
    """Answers nothing for that long and logs every message the daemon sends, whole, as
    "msg 0x<code> <hex>"."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            msgs = rm.read_stream(max(0.1, deadline - time.time()))
        except TimeoutError:
            continue
        except OSError:
            return
        if msgs is None:
            return
        for code, _, m in msgs:
            if log:
                log.write("msg 0x%x %s\n" % (code, m.hex()))
                log.flush()


def main(argv):
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--script")
    p.add_argument("--log")
    a = p.parse_args(argv)
    steps = json.load(open(a.script)) if a.script else [{"serve": 60}]
    log = open(a.log, "a") if a.log else None
    rm = FakeRM(a.root, a.name)
    rm.start()
    with open(os.path.join(a.root, "fakerm.pid"), "w") as f:
        f.write("%d\n" % os.getpid())
    print("fake manager %s started" % a.name, flush=True)
    rm.identify()
    if not rm.accept(30):
        return 2
    for step in steps:
        if "expect" in step:
            m = rm.expect(step["expect"], step.get("timeout", 10))
            if log:
                log.write("got 0x%x\n" % step["expect"] if m is not None else "ended\n")
                log.flush()
        elif "send" in step:
            rm.send(stream(FIXTURES[step["send"]]))
        elif "send_hex" in step:
            rm.send(bytes.fromhex(step["send_hex"]))
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "say" in step:
            print(step["say"], flush=True)
        elif "answer" in step:
            Server(rm, step.get("handles", 0), log, step.get("hold", ()), step.get("dattrs"),
                   step.get("pattrs"), step.get("node_id"), step.get("actions")).serve(step["answer"])
        elif "serve" in step:
            try:
                rm.closed(step["serve"])
            except OSError:
                pass
        elif "watch" in step:
            watch(rm, step["watch"], log)
    rm.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
