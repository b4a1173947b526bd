#!/usr/bin/env python3
"""An independent client of the broker's session protocol, for tests.

Writes requests in a chosen byte order ('<' little, '>' big) from the protocol description:
32-byte header {total, version, order code, 1, 0, "KVQP", 0x4344, flags, sequence, first
offset, count, offset 0}, commands {length, code, identifier, ...} padded to 8. Replies: the
total-length word is in the daemon's order, the rest of the header in ours, the records in the
daemon's order (their length word tells which).

usage: pclient.py SOCKET SCENARIO ORDER [HOLD_SECONDS]
scenarios: p22 (negotiated session), p16 (start without negotiation), p16m (the same with a
           methods list), v23 (version 23),
           ahead22 (p22 with the start, the negotiation and the methods in one write),
           garbage, offer16 (negotiation offering only 16), ahead16 (the same with the start
           and the methods in one write), seqskip (skipped sequence number),
           malformed (a command whose count does not fit, answered 0x30038),
           declare64 (a message declaring 64 MiB, partly sent)
Prints one line "OK ..." or "FAIL ..."; exit 0 on OK.
"""
import os
import socket
import struct
import sys
import time

NONE = 0xFFFFFFFF


def pad8(b):
    return b + b"\0" * (-len(b) % 8)


class Client:
    def __init__(self, path, order):
        self.o = order
        self.code = 2 if order == "<" else 1
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(60)  # a bound on a hung daemon, not a measure: load makes it slow
        self.s.connect(path)
        self.seq = 0
        self.ids = 0
        self.version = 22
        self.rseq = 0

    def w(self, *words):
        return struct.pack(self.o + "%dI" % len(words), *words)

    def command(self, code, fixed, items=()):
        """fixed: dict offset -> word; items: list of (offset word position, bytes)."""
        self.ids += 1
        size = max([32] + [off + 4 for off in fixed] + [p + 8 for p, _ in items])
        size = (size + 7) & ~7
        body = bytearray(size)
        struct.pack_into(self.o + "I", body, 4, code)
        struct.pack_into(self.o + "I", body, 8, self.ids)
        for off, v in fixed.items():
            struct.pack_into(self.o + "I", body, off, v & 0xFFFFFFFF)
        for pos, data in items:
            if data is None:
                struct.pack_into(self.o + "II", body, pos, NONE, 0)
                continue
            off = len(body)
            body += pad8(data)
            struct.pack_into(self.o + "II", body, pos, off, len(data))
        struct.pack_into(self.o + "I", body, 0, len(body))
        return bytes(body)

    def message(self, cmds, version=None, seq=None):
        n = len(cmds)
        first = (28 + 4 * n + 7) & ~7
        total = first + sum(len(c) for c in cmds)
        self.seq += 1
        hdr = bytearray(first)
        struct.pack_into(self.o + "I", hdr, 0, total)
        hdr[4] = self.version if version is None else version
        hdr[5] = self.code
        hdr[6] = 1
        hdr[7] = 0
        struct.pack_into(self.o + "IHHIIII", hdr, 8, 0x4B565150, 0x4344, 0,
                         self.seq if seq is None else seq, first, n, first)
        off = first
        for i, c in enumerate(cmds[:-1]):
            off += len(c)
            struct.pack_into(self.o + "I", hdr, 32 + 4 * i, off)
        return bytes(hdr) + b"".join(cmds)

    def recv_exact(self, n):
        b = b""
        while len(b) < n:
            part = self.s.recv(n - len(b))
            if not part:
                raise EOFError("closed after %d of %d bytes" % (len(b), n))
            b += part
        return b

    def reply(self):
        head = self.recv_exact(4)
        total = None
        for o in ("<", ">"):
            v = struct.unpack(o + "I", head)[0]
            if v % 8 == 0 and 88 <= v <= 1 << 26:
                total = v
                break
        if total is None:
            raise ValueError("implausible length %r" % head)
        m = head + self.recv_exact(total - 4)
        magic, kind, flags, seq, first, n = struct.unpack_from(self.o + "IHHIII", m, 8)
        if magic != 0x4B565150 or kind != 0x5253:
            raise ValueError("bad reply header %x %x" % (magic, kind))
        self.rseq += 1
        if seq != self.rseq:
            raise ValueError("reply sequence %d, expected %d" % (seq, self.rseq))
        if m[5] != self.code:
            raise ValueError("reply order code %d" % m[5])
        offs = [struct.unpack_from(self.o + "I", m, 28)[0]] + \
            [struct.unpack_from(self.o + "I", m, 32 + 4 * i)[0] for i in range(n - 1)]
        recs = []
        for off in offs:
            ro = "<" if struct.unpack_from("<I", m, off)[0] <= total - off else ">"
            ln = struct.unpack_from(ro + "I", m, off)[0]
            rec = m[off:off + ln]
            words = struct.unpack_from(ro + "16I", rec, 0)
            recs.append({"code": words[1], "id": words[2], "flags": words[3],
                         "error": words[8], "v56": words[14], "v60": words[15], "rec": rec, "o": ro})
        return recs

    def ask(self, cmd, **kw):
        self.s.sendall(self.message([cmd], **kw))
        r = self.reply()[0]
        if r["id"] != self.ids:
            raise ValueError("reply to id %d, expected %d" % (r["id"], self.ids))
        return r

    def closed(self, timeout=10):
        self.s.settimeout(timeout)
        try:
            return self.s.recv(1) == b""
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False


def session_info(c):
    return {48: os.getpid(), 52: 0, 56: int(time.time()), 60: 0, 64: 0, 68: NONE,
            72: 0xFFFF, 76: 8, 80: 0xFF, 84: 0, 88: 1}


def with_info(c, words):
    d = session_info(c)
    d.update(words)
    return d


# A mechanism list has no count: its length gives the codes after the type and version.
METHODS = bytes([0x81, 1, 0, 0, 0, 0])          # mechanism list: "none" (code 0)
TOKEN = bytes([0x82, 1, 0, 0, 0, 0])            # context buffer of "none", no data


def expect(cond, what):
    if not cond:
        raise ValueError(what)


def after_methods(c):
    """The authentication, protection and session information steps of a session at 22."""
    r = c.ask(c.command(2, {}, [(32, TOKEN)]))
    expect(r["error"] == 0 and r["flags"] & 1, "authenticate reply %r" % r)
    r = c.ask(c.command(0x1000037, {32: 0}))
    expect(r["error"] == 0 and r["v56"] == 0, "protection reply %r" % r)
    r = c.ask(c.command(0x2e, session_info(c)))
    expect(r["error"] == 0, "session info reply %r" % r)


def p22(c):
    r = c.ask(c.command(1, with_info(c, {12: 4}), [(32, None), (40, None)]))
    expect(r["error"] == 0 and r["flags"] == 5, "start reply %r" % r)
    r = c.ask(c.command(0x2c, {40: 2, 44: 17, 48: 22}, [(32, None)]))
    expect(r["error"] == 0 and r["v60"] == 22, "negotiate reply %r" % r)
    r = c.ask(c.command(0x2d, {}, [(32, METHODS)]))
    expect(r["error"] == 0 and r["v56"] == 64, "reconcile reply %r" % r)
    after_methods(c)
    return "session established at 22"


def p16(c):
    c.version = 16
    r = c.ask(c.command(1, with_info(c, {12: 0}), [(32, None), (40, None)]))
    expect(r["error"] == 0 and r["flags"] == 1 and r["v56"] == NONE, "start reply %r" % r)
    r = c.ask(c.command(2, {}, [(32, TOKEN)]))
    expect(r["error"] == 0 and r["flags"] & 1, "authenticate reply %r" % r)
    expect(struct.unpack_from(r["o"] + "I", r["rec"], 28)[0] == 0, "protocol word of 16")
    return "session established at 16"


def p16m(c):
    c.version = 16
    r = c.ask(c.command(1, with_info(c, {12: 0}), [(32, None), (40, METHODS)]))
    expect(r["error"] == 0 and r["flags"] == 1 and r["v56"] == 64 and r["v60"] == len(METHODS),
           "start reply %r" % r)
    expect(r["rec"][64:64 + len(METHODS)] == METHODS, "reconciled methods")
    r = c.ask(c.command(2, {}, [(32, TOKEN)]))
    expect(r["error"] == 0 and r["flags"] & 1, "authenticate reply %r" % r)
    return "session established at 16 with methods"


def badlist(c):
    """A mechanism list whose length is no whole number of codes: refused with 0x70001."""
    r = c.ask(c.command(1, with_info(c, {12: 4}), [(32, None), (40, None)]))
    expect(r["error"] == 0, "start reply %r" % r)
    r = c.ask(c.command(0x2c, {40: 2, 44: 17, 48: 22}, [(32, None)]))
    expect(r["error"] == 0 and r["v60"] == 22, "negotiate reply %r" % r)
    r = c.ask(c.command(0x2d, {}, [(32, METHODS + b"\0")]))
    expect(r["error"] == 0x70001, "reconcile reply %r" % r)
    return "answered 0x70001"


def v23(c):
    c.s.sendall(c.message([c.command(1, with_info(c, {12: 4}), [(32, None), (40, None)])],
                          version=23))
    expect(c.closed(), "not closed")
    return "closed"


def garbage(c):
    c.s.sendall(os.urandom(256))
    expect(c.closed(), "not closed")
    return "closed"


def offer16(c):
    r = c.ask(c.command(1, with_info(c, {12: 4}), [(32, None), (40, None)]))
    r = c.ask(c.command(0x2c, {40: 1, 44: 16}, [(32, None)]))
    expect(r["error"] == 0x20001, "negotiate reply %r" % r)
    expect(c.closed(), "not closed after 0x20001")
    return "refused 16 and closed"


def ahead16(c):
    """Start, a negotiation offering only 16 and the methods sent together: the start is
    answered, the negotiation refused, and the methods behind it passed over."""
    cmds = [c.command(1, with_info(c, {12: 4}), [(32, None), (40, None)]),
            c.command(0x2c, {40: 1, 44: 16}, [(32, None)]),
            c.command(0x2d, {}, [(32, METHODS)])]
    c.s.sendall(b"".join(c.message([x]) for x in cmds))
    r = c.reply()[0]
    expect(r["id"] == 1 and r["error"] == 0 and r["flags"] == 5, "start reply %r" % r)
    r = c.reply()[0]
    expect(r["id"] == 2 and r["error"] == 0x20001, "negotiate reply %r" % r)
    expect(c.closed(), "not closed after 0x20001")
    return "refused 16, passed over the methods and closed"


def ahead22(c):
    """p22 with the start, the negotiation and the methods in one write: their three
    answers come back together, in order, in the first bytes that arrive."""
    cmds = [c.command(1, with_info(c, {12: 4}), [(32, None), (40, None)]),
            c.command(0x2c, {40: 2, 44: 17, 48: 22}, [(32, None)]),
            c.command(0x2d, {}, [(32, METHODS)])]
    c.s.sendall(b"".join(c.message([x]) for x in cmds))
    first = len(c.s.recv(1 << 16, socket.MSG_PEEK))
    got = 0
    for want_id, check in ((1, lambda r: r["flags"] == 5), (2, lambda r: r["v60"] == 22),
                           (3, lambda r: r["v56"] == 64)):
        r = c.reply()[0]
        got += len(r["rec"]) + 32
        expect(r["id"] == want_id and r["error"] == 0 and check(r), "reply %d %r" % (want_id, r))
    expect(first == got, "first arrival %d bytes of the %d of the three answers" % (first, got))
    after_methods(c)
    return "session established at 22, the first answers together"


def seqskip(c):
    p22(c)
    c.seq += 1
    c.s.sendall(c.message([c.command(9, {})]))
    expect(c.closed(), "not closed")
    return "closed"


def malformed(c):
    """After the session start, twice a query by select of VN.TestTypes whose name count
    (1000) does not fit the command: answered 0x30038 each time, the session kept."""
    p22(c)
    for _ in range(2):
        body = bytearray(c.command(0x8800000a, {36: NONE, 56: 1000, 60: 0}))
        struct.pack_into(c.o + "I", body, 32, len(body))
        body += pad8(b"VN.TestTypes\0")
        struct.pack_into(c.o + "I", body, 0, len(body))
        r = c.ask(bytes(body))
        expect(r["error"] == 0x30038, "malformed reply %r" % r)
    return "answered 0x30038 twice"


def declare64(c):
    """After the session start, the header of a message declaring 64 MiB and then
    PCLIENT_BYTES (default 4096) bytes of it; says whether the daemon closed the session
    within PCLIENT_WAIT seconds (default 0.5; a client expecting the close waits longer, as a
    loaded machine's daemon may be slow to read)."""
    p22(c)
    c.seq += 1
    hdr = bytearray(32)
    struct.pack_into(c.o + "I", hdr, 0, 64 << 20)
    hdr[4], hdr[5], hdr[6] = 22, c.code, 1
    struct.pack_into(c.o + "IHHIIII", hdr, 8, 0x4B565150, 0x4344, 0, c.seq, 32, 1, 32)
    try:
        c.s.sendall(bytes(hdr) + b"\0" * int(os.environ.get("PCLIENT_BYTES", "4096")))
    except (BrokenPipeError, ConnectionResetError):
        return "closed"
    return "closed" if c.closed(float(os.environ.get("PCLIENT_WAIT", "0.5"))) else "open"


def main():
    path, scenario, order = sys.argv[1], sys.argv[2], sys.argv[3]
    hold = float(sys.argv[4]) if len(sys.argv) > 4 else 0
    try:
        c = Client(path, order)
        text = globals()[scenario](c)
        print("OK " + text, flush=True)
        if hold:
            sys.stdin.readline() if hold < 0 else time.sleep(hold)
        return 0
    except Exception as e:  # noqa: BLE001 - any failure is the test's answer
        print("FAIL %s: %s" % (type(e).__name__, e), flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
