#!/usr/bin/env python3
"""Writes tests/rm/fixtures/framework.txt: the commands of every code the framework reads, the
responses of every code it answers and the notifications it sends, laid out field by field from
the protocol's tables (little-endian, as on the x86 hosts the tests run on). Next to
stream.txt (kept by the broker's side) and in its format; both sides read both files.

Placement rules the layouts leave open and the framework fixes: a response's value data area
follows its entries, 8-aligned; error blocks follow it in entry order, each 8-aligned and
followed by its texts (first-failure id, catalogue, default text, string arguments)."""
import os
import struct

NONE = 0xFFFFFFFF


def pad8(b):
    return b + b"\0" * (-len(b) % 8)


def handle(cid, a=1, b=2, c=3, d=4):
    return struct.pack("<HHIIII", cid, 0, a, b, c, d)


# ---- values (relocatable form: blocks 8-aligned in the area, cells {offset, length}) ----

class Area:
    def __init__(self):
        self.b = b""

    def block(self, data):
        self.b = pad8(self.b)
        off = len(self.b)
        self.b += data
        return struct.pack("<II", off, len(data))


def cell_num(fmt, v):
    raw = struct.pack("<" + fmt, v)
    return raw + b"\0" * (8 - len(raw))


NULL_CELL = struct.pack("<II", NONE, 0)


def sd_block(elems):
    """Structured data of numbers: [(type, cell)]."""
    return struct.pack("<II", len(elems), 0) + b"".join(struct.pack("<II", t, 0) + c for t, c in elems)


# ---- commands ----

def command(code, fields, length=None):
    body = struct.pack("<HH", code, 0) + fields
    n = (4 + len(body) + 7) & ~7 if length is None else length
    out = struct.pack("<I", n) + body
    return out + b"\0" * (n - len(out))


def cmd_msg(targets, cmds, tracking=7, flags=0, locale=b"LOCALE!\0", identity=None, client_order=False):
    L = len(locale)
    tb = b"".join(struct.pack("<HHII4x", k, first, i0, i1) for k, first, i0, i1 in targets)
    cb = b"".join(cmds)
    if client_order:  # the broker's client commands: commands, identity, then targets
        coff = 64 + L
        ioff = coff + len(cb) if identity is not None else NONE
        toff = coff + len(cb) + (len(identity) if identity is not None else 0)
        rest = cb + (identity or b"") + tb
    else:
        toff = 64 + L
        coff = toff + len(tb)
        ioff = coff + len(cb) if identity is not None else NONE
        rest = tb + cb + (identity or b"")
    total = 64 + L + len(rest)
    total += -total % 8
    hdr = struct.pack("<IIIIIIII", (2 << 24) | total, tracking, 0, flags, len(targets), len(cmds),
                      len(identity) if identity is not None else 0, L)
    hdr += struct.pack("<IIIIIIII", ioff, 0, 64, 0, toff, 0, coff, 0)
    out = hdr + locale + rest
    return out + b"\0" * (total - len(out))


CLASS = (2, 0, 32, 0)
MANAGER = (1, 0, 0, 0)


def group_msg(targets, cmds, group, tracking=9, flags=0):
    """A client's command group as the broker sends it to a manager: a header of 56 + 8n bytes
    whose entries from byte 56 give each command's offset, a copy of the client's group as the
    locale block, the commands, then the targets."""
    n = len(cmds)
    hl = 56 + 8 * n
    coff = hl + len(group)
    cb = b"".join(cmds)
    toff = coff + len(cb)
    tb = b"".join(struct.pack("<HHII4x", k, first, i0, i1) for k, first, i0, i1 in targets)
    total = toff + len(tb)
    hdr = struct.pack("<IIIIIIIIIIIIII", (2 << 24) | total, tracking, 0, flags, len(targets), n, 0, len(group),
                      NONE, 0, hl, 0, toff, 0)
    at = coff
    for c in cmds:
        hdr += struct.pack("<II", at, 0)
        at += len(c)
    return hdr + group + cb + tb


def rtarget(index, cid, first=0, pos=0):
    return (3, first, ((pos & 0xFF) << 24) | index, ((pos >> 8) & 0xFFFF) | (cid << 16))


def area_cmd(code, fixed_before_area, fixed_len, area, tail=b""):
    """A command whose words at 8 and 12 are the data area's offset and length."""
    off = fixed_len if area is not None else NONE
    ln = len(area) if area is not None else 0
    body = struct.pack("<II", off, ln) + fixed_before_area
    assert 8 + len(body) == fixed_len, (code, 8 + len(body), fixed_len)
    return command(code, body + (area or b""))


def define():
    a = Area()
    c1 = a.block(b"toy1\0")
    vals = struct.pack("<ii", 0, 8) + c1 + struct.pack("<ii", 3, 3) + cell_num("I", 7)
    return area_cmd(0x400D, struct.pack("<II", 11, 0) + NULL_CELL + struct.pack("<II", 2, 0) + vals, 72, a.b)


def undefine():
    a = Area()
    opts = a.block(sd_block([(2, cell_num("i", 5))]))
    return area_cmd(0x400E, struct.pack("<II", 11, 0) + opts + struct.pack("<I", 1) + handle(32, 9, 9, 9, 9), 56, a.b)


def action():
    a = Area()
    inp = a.block(sd_block([(3, cell_num("I", 1)), (7, cell_num("d", 2.5))]))
    return area_cmd(0x4011, struct.pack("<IIII", 2, 0, 11, 0) + inp, 40, a.b)


def set_values():
    vals = struct.pack("<ii", 1, 4) + cell_num("q", 1 << 40) + struct.pack("<ii", 2, 7) + cell_num("d", 1.5)
    return area_cmd(0x4014, struct.pack("<II", 2, 0) + vals, 56, None)


def online():
    return area_cmd(0x4015, struct.pack("<II", 11, 0) + NULL_CELL + struct.pack("<II", 1, 0)
                    + struct.pack("<Q", 0x0102030405060708), 48, None)


def offline():
    return area_cmd(0x4016, struct.pack("<IIII", 1, 0, 11, 0) + NULL_CELL, 40, None)


def reset():
    return area_cmd(0x4017, struct.pack("<II", 11, 0) + NULL_CELL, 32, None)


def ids_cmd(code, ids):
    return command(code, struct.pack("<I", len(ids)) + b"".join(struct.pack("<i", i) for i in ids))


COMMANDS = [
    ("daemon.4001.class32.two", cmd_msg([CLASS], [command(0x4001, struct.pack("<I", 2) + handle(32) + handle(32, 5, 6, 7, 8))])),
    ("daemon.4003.classes32.33", cmd_msg([MANAGER], [command(0x4003, struct.pack("<IHHH", 2, 0, 32, 33))], tracking=0)),
    ("daemon.4006.class32", cmd_msg([CLASS], [command(0x4006, b"")])),
    ("daemon.4007.class32.select", cmd_msg([CLASS], [command(0x4007, b'Name == "a"\0')])),
    ("daemon.400B.class32.two", cmd_msg([CLASS], [command(0x400B, struct.pack("<I", 2) + handle(32) + struct.pack("<I", 0x11)
                                                   + handle(32, 5, 6, 7, 8) + struct.pack("<I", 0x12))])),
    ("daemon.400C.class32.two", cmd_msg([CLASS], [command(0x400C, struct.pack("<III", 2, 0, 1))])),
    ("daemon.400D.class32.define", cmd_msg([CLASS], [define()])),
    ("daemon.400E.class32.undefine", cmd_msg([CLASS], [undefine()])),
    ("daemon.400F.class32", cmd_msg([CLASS], [command(0x400F, b"")])),
    ("daemon.4011.resource.action", cmd_msg([rtarget(4, 32)], [action()])),
    ("daemon.4013.resource.get", cmd_msg([rtarget(4, 32)], [ids_cmd(0x4013, [0, 2, 0x7FFFFFFE])])),
    ("daemon.4014.resource.set", cmd_msg([rtarget(4, 32)], [set_values()])),
    ("daemon.4015.resource.online", cmd_msg([rtarget(4, 32)], [online()])),
    ("daemon.4016.resource.offline", cmd_msg([rtarget(4, 32)], [offline()])),
    ("daemon.4017.resource.reset", cmd_msg([rtarget(4, 32)], [reset()])),
    ("daemon.401E.class32.enable", cmd_msg([CLASS], [ids_cmd(0x401E, [1, 3])])),
    ("daemon.401F.class32.disable", cmd_msg([CLASS], [ids_cmd(0x401F, [1])])),
    ("daemon.4020.resource.start", cmd_msg([rtarget(4, 32)], [command(0x4020, struct.pack("<HHI", 1, 0, 2) + struct.pack("<iiii", 10, 0, 0, 3))])),
    ("daemon.4021.resource.stop", cmd_msg([rtarget(4, 32)], [command(0x4021, struct.pack("<HHI", 1, 0, 2) + struct.pack("<ii", 0, 3))])),
    ("daemon.4023.class32.match", cmd_msg([CLASS], [command(0x4023, struct.pack("<III", 5, 9, 3) + b"Load > 5\0")])),
    ("daemon.4024.class32.match", cmd_msg([CLASS], [command(0x4024, struct.pack("<II", 5, 9))])),
    ("daemon.4022.class32.ignored", cmd_msg([CLASS], [command(0x4022, b"")])),
    # a client batch as the broker lays it out: commands, identity data, then two resource targets
    ("daemon.batch.4014.identity", cmd_msg([rtarget(4, 32, 0, 0), rtarget(5, 32, 1, 1)], [set_values(), set_values()],
                                           flags=0x4, identity=b"IDENTITY-DATA-16", client_order=True)),
    # two commands for one resource: both apply, in order
    ("daemon.4013.4014.resource", cmd_msg([rtarget(4, 32)], [ids_cmd(0x4013, [1]), set_values()])),
    # the same as the broker sends a client's group of two commands: the offsets of both
    # commands from byte 56, the client's group where the locale block would be
    ("daemon.group.4014.4013.resource", group_msg([rtarget(4, 32, 0, 1)], [set_values(), ids_cmd(0x4013, [1])],
                                                  b"CLIENT-COMMAND-GROUP-24!")),
]


# ---- responses ----

def error_block(e):
    """(block bytes with texts, to be placed at an 8-aligned offset `at`)."""
    def place(at):
        nargs = len(e.get("args", []))
        texts = b""
        offs = {}
        cur = at + 32 + 12 * nargs
        for key in ("ffdc", "cat", "text"):
            if e.get(key) is not None:
                offs[key] = cur
                s = e[key].encode() + b"\0"
                texts += s
                cur += len(s)
        argb = b""
        for a in e.get("args", []):
            if isinstance(a, str):
                argb += struct.pack("<III", 5, cur, 0)
                s = a.encode() + b"\0"
                texts += s
                cur += len(s)
            else:
                argb += struct.pack("<Iii", 0, a, 0)
        blk = struct.pack("<IIIIII", e["id"], offs.get("ffdc", NONE), offs.get("cat", NONE), e.get("set", 0),
                          e.get("num", 0), offs.get("text", NONE)) + struct.pack("<H6x", nargs)
        return blk + argb + texts
    return place


def response(code, body, errors=(), area=None, area_word=None, flags=1, tracking=7, target=0,
             kind=2, id0=32, id1=0, node=0):
    """body: bytes with 0xEEEEEEEE placeholders for error offsets, in the order of `errors`
    (None = no error there)."""
    hdr = struct.pack("<IHHIIIHHIIQ", 0, code, flags, tracking, 0, target, kind, 0, id0, id1, node)
    msg = hdr + body
    if area is not None:
        msg = pad8(msg)
        aoff = len(msg)
        msg = msg[:area_word] + struct.pack("<I", aoff) + msg[area_word + 4:]
        msg += area
    offs = []
    for e in errors:
        if e is None:
            offs.append(NONE)
            continue
        msg = pad8(msg)
        offs.append(len(msg))
        msg += e(len(msg))
    msg = pad8(msg)
    for o in offs:
        i = msg.index(b"\xee\xee\xee\xee")
        msg = msg[:i] + struct.pack("<I", o) + msg[i + 4:]
    msg = msg.replace(b"\xee\xee\xee\xee", struct.pack("<I", NONE))
    return struct.pack("<I", (3 << 24) | len(msg)) + msg[4:]


ERR = b"\xee\xee\xee\xee"
NORSRC = error_block({"id": 0x10008, "cat": "vn_rmf.cat", "set": 1, "num": 5,
                      "text": "2620-005 No resource exists for the resource handle.\n"})
NOTSUP = error_block({"id": 0x10015, "cat": "vn_rmf.cat", "set": 1, "num": 11,
                      "text": "2620-011 The attribute is not present for the variety of the resource or cannot be monitored.\n"})
NOTCHG = error_block({"id": 0x18026, "cat": "vn_rmf.cat", "set": 1, "num": 17,
                      "text": "2620-017 The attribute %1$s was not changed because another attribute of the request failed.\n",
                      "args": ["Name"]})
INTERNAL = error_block({"id": 0x18001, "ffdc": "ffdc-id-1", "cat": "vn_rmf.cat", "set": 1, "num": 14,
                        "text": "2620-014 An internal error occurred: %1$s %2$d.\n", "args": ["open", 2]})


def entries16(items):
    return b"".join(struct.pack("<I4x", i) + ERR + b"\0" * 4 for i in items)


def values_rsp(code, entries, area, errors, kind=3, id0=4, id1=32 << 16):
    body = struct.pack("<IIII", 0, len(area), len(entries), 0)
    body += b"".join(struct.pack("<II", i, t) + c + ERR + b"\0" * 4 for i, t, c in entries)
    return response(code, body, errors, area=area, area_word=40, kind=kind, id0=id0, id1=id1)


def get_rsp():
    a = Area()
    c = a.block(b"toy1\0")
    return values_rsp(0x4013, [(0, 8, c), (2, 3, cell_num("I", 7)), (0x7FFFFFFE, 0, b"\0" * 8)], a.b, [None, None, NOTSUP])


def action_rsp():
    a = Area()
    out = a.block(sd_block([(3, cell_num("I", 42))]))
    off, ln = struct.unpack("<II", out)
    body = struct.pack("<IIII", 0, len(a.b), 1, 0) + struct.pack("<IIIIII", 2, 0, 0, 0, off, ln) + ERR + b"\0" * 4
    return response(0x4011, body, [None], area=a.b, area_word=40)


def start_rsp():
    """D-12: start flags 0x1 with a value, 0x3 started without one, 0 with the error."""
    body = struct.pack("<IIII", 0, 0, 3, 0)
    body += struct.pack("<IHHII", 4096, 1, 0, 0, 5) + cell_num("Q", 17) + ERR + b"\0" * 4
    body += struct.pack("<IHHII", 4104, 3, 0, 3, 1) + b"\0" * 8 + ERR + b"\0" * 4
    body += struct.pack("<IHHII", 0, 0, 0, 4, 2) + b"\0" * 8 + ERR + b"\0" * 4
    return response(0x4020, body, [None, None, NOTSUP], area=b"", area_word=40, kind=3, id0=4, id1=32 << 16)


def start_slots_rsp():
    """What a Quantity, a State and a Counter start answer with: a Float64 in its slot with the
    value also in the entry, a State value in the entry alone, a Counter's slot with no value yet,
    and an id the class lacks, not supported."""
    body = struct.pack("<IIII", 0, 0, 4, 0)
    body += struct.pack("<IHHII", 4096, 1, 0, 0, 7) + cell_num("d", 2.0) + ERR + b"\0" * 4
    body += struct.pack("<IHHII", 0, 1, 0, 1, 3) + cell_num("I", 0) + ERR + b"\0" * 4
    body += struct.pack("<IHHII", 4104, 3, 0, 2, 0) + b"\0" * 8 + ERR + b"\0" * 4
    body += struct.pack("<IHHII", 0, 0, 0, 7, 0) + b"\0" * 8 + ERR + b"\0" * 4
    return response(0x4020, body, [None, None, None, NOTSUP], area=b"", area_word=40, kind=3, id0=4, id1=32 << 16)


RESPONSES = [
    ("manager.4020.resource.slots", start_slots_rsp()),
    ("manager.4001.two", response(0x4001, struct.pack("<I4x", 2) + handle(32) + b"\0" * 4 + ERR + b"\0" * 4
                                  + handle(32, 5, 6, 7, 8) + b"\0" * 4 + ERR + b"\0" * 4, [None, NORSRC])),
    ("manager.4006.handles", response(0x4006, ERR + struct.pack("<4xI", 2) + handle(32) + handle(32, 5, 6, 7, 8), [None])),
    ("manager.4006.error", response(0x4006, ERR + struct.pack("<4xI", 0), [INTERNAL])),
    ("manager.400B.two", response(0x400B, struct.pack("<I4x", 2) + handle(32) + struct.pack("<III", 4, 32 << 16, 0x11) + ERR + b"\0" * 4
                                  + handle(32, 5, 6, 7, 8) + struct.pack("<III", 0, 0, 0x12) + ERR + b"\0" * 4, [None, NORSRC])),
    ("manager.400C.one", response(0x400C, struct.pack("<I4x", 1) + entries16([4]), [None])),
    ("manager.400D.handle", response(0x400D, struct.pack("<I4x", 1) + handle(32, 9, 9, 9, 9) + b"\0" * 4 + ERR + b"\0" * 4, [None])),
    ("manager.400E.error", response(0x400E, struct.pack("<I4x", 1) + handle(32, 9, 9, 9, 9) + b"\0" * 4 + ERR + b"\0" * 4, [NORSRC])),
    ("manager.400F.ok", response(0x400F, ERR + b"\0" * 4, [None])),
    ("manager.4011.class.output", action_rsp()),
    ("manager.4013.resource.values", get_rsp()),
    ("manager.4014.resource.two", response(0x4014, struct.pack("<I4x", 2) + entries16([1, 2]), [None, NOTCHG], kind=3, id0=4, id1=32 << 16)),
    ("manager.4015.ok", response(0x4015, ERR + b"\0" * 4, [None], kind=3, id0=4, id1=32 << 16)),
    ("manager.4016.ok", response(0x4016, ERR + b"\0" * 4, [None], kind=3, id0=4, id1=32 << 16)),
    ("manager.4017.error", response(0x4017, ERR + b"\0" * 4, [INTERNAL], kind=3, id0=4, id1=32 << 16)),
    ("manager.401E.class.value", values_rsp(0x401E, [(1, 3, cell_num("I", 9))], b"", [None], kind=2, id0=32, id1=0)),
    ("manager.401F.ok", response(0x401F, struct.pack("<I4x", 1) + entries16([1]), [None])),
    ("manager.4020.started", start_rsp()),
    ("manager.4021.ok", response(0x4021, struct.pack("<I4x", 2) + entries16([0, 3]), [None, None], kind=3, id0=4, id1=32 << 16)),
    ("manager.4023.handles", response(0x4023, ERR + struct.pack("<4xI", 1) + handle(32), [None])),
    ("manager.4024.ok", response(0x4024, ERR + b"\0" * 4, [None])),
    # a batch sent on as a whole to the node that serves its first target
    ("manager.4014.batch_redirect", response(0x4014, struct.pack("<I4x", 0), [], flags=5, kind=3, id0=4, id1=32 << 16,
                                             node=0x1234)),
    # a redirect: no answer, the node that serves the resource
    ("manager.4013.redirect", response(0x4013, struct.pack("<IIII", 0, 0, 0, 0), [], area=b"", area_word=40, flags=3,
                                       kind=3, id0=4, id1=32 << 16, node=0x0102030405060708)),
]


def notify(code, kind, body, id0=0, id1=0):
    """A notification; the message word holds the length after padding to 8 (values, match sets)."""
    n = 20 + len(body)
    return struct.pack("<IHHHHII", (1 << 24) | (n + (-n % 8)), code, 0, kind, 0, id0, id1) + body


def values_note(code, kind, id0, id1):
    a = Area()
    c = a.block(b"busy\0")
    entries = struct.pack("<ii", 0, 8) + c + struct.pack("<ii", 1, 5) + cell_num("Q", 123456789012)
    body = struct.pack("<III", 32 + len(entries), 0, 2) + entries + a.b
    return pad8(notify(code, kind, body, id0, id1))


NOTES = [
    ("manager.2004.class32", values_note(0x2004, 2, 32, 0)),
    ("manager.2005.resource", values_note(0x2005, 3, 4, 32 << 16)),
    # a State and a Counter's first value (after "started, no value yet"), no data area
    ("manager.2005.resource.state_counter", pad8(notify(0x2005, 3, struct.pack("<III", 64, 0, 2) + struct.pack("<ii", 1, 3)
                                                       + cell_num("I", 1) + struct.pack("<ii", 2, 5) + cell_num("Q", 10), 4, 32 << 16))),
    ("manager.2003.class32.two", pad8(notify(0x2003, 2, struct.pack("<I", 2) + handle(32) + handle(32, 5, 6, 7, 8), 32))),
    ("manager.2008.class32.undefined", pad8(notify(0x2008, 2, handle(32, 9, 9, 9, 9) + struct.pack("<I4x", 1)
                                                   + struct.pack("<III", 5, 9, 3), 32))),
    ("manager.2008.class32", pad8(notify(0x2008, 2, handle(32) + struct.pack("<I4x", 2) + struct.pack("<III", 5, 9, 1)
                                         + struct.pack("<III", 5, 9, 3), 32))),
]

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "rm", "fixtures", "framework.txt")
    with open(out, "w") as f:
        f.write("# Manager-protocol fixtures of the framework's side: a name, then the bytes in hex (little-endian\n")
        f.write("# host). Written by tests/rmf/make_fixtures.py; read with stream.txt by both sides.\n")
        for name, data in COMMANDS + RESPONSES + NOTES:
            f.write("%s %s\n" % (name, data.hex()))


if __name__ == "__main__":
    main()
