#!/usr/bin/env python3
"""Writes fixtures/stream.txt: the resource-manager stream's messages laid out field by field
from the protocol's tables (little-endian, as on the x86 hosts the tests run on). Run it
again only when a layout is meant to change; the file is checked in and read by kvqd's
tests, the fake manager and, later, the framework's fake broker."""
import os
import struct

NONE = 0xFFFFFFFF


def word(kind, length):
    return struct.pack("<I", (kind << 24) | length)


def notify(code, cp_kind, body, id0=0, id1=0, length=None):
    n = 20 + len(body) if length is None else length
    return word(1, n) + struct.pack("<HHHHII", code, 0, cp_kind, 0, id0, id1) + body


def response(code, cp_kind, body, tracking=0, id0=0, flags=1, id1=0):
    # header: code, flags, tracking index, reserved, target index 0, kind, id, node id
    return word(3, 40 + len(body)) + struct.pack("<HHIIIHHIIQ", code, flags, tracking, 0, 0, cp_kind, 0, id0, id1, 0) + body


def stream(*msgs):
    hdr = 16 + 8 * len(msgs)
    total = hdr + sum(len(m) for m in msgs)
    out = struct.pack("<IBBBBII", total, 1, 2, 2, 0, len(msgs), 0)
    at = hdr
    for m in msgs:
        out += struct.pack("<II", at, 0)
        at += len(m)
    return out + b"".join(msgs)


def error_block(code):
    # error id, no identifier, no catalogue, set 0, number 0, no default text, no arguments
    return struct.pack("<IIIIIIH6x", code, NONE, NONE, 0, 0, NONE, 0)


def ident(name, version=3, pid=4242):
    raw = name.encode() + b"\0"
    raw += b"\0" * (-len(raw) % 8)
    body = struct.pack("<HHII", version, 0, pid, 0) + raw
    return stream(notify(0x2001, 0, body))


F = [
    ("daemon.1001.idle0", notify(0x1001, 0, struct.pack("<HH", 1, 0))),
    ("daemon.1001.idle300", notify(0x1001, 0, struct.pack("<HH", 1, 300))),
    ("daemon.1002.seg12345", notify(0x1002, 0, struct.pack("<I", 12345))),
    ("daemon.1003.reason1.code2", notify(0x1003, 1, struct.pack("<III", 1, 32, 0) + error_block(2) + b"\0" * 12)),
    ("daemon.1003.reason1.code301", notify(0x1003, 1, struct.pack("<III", 1, 32, 0) + error_block(301) + b"\0" * 12)),
    ("daemon.1003.reason2.code4096", notify(0x1003, 1, struct.pack("<III", 2, 32, 0) + error_block(0x1000) + b"\0" * 12)),
    ("daemon.1006.class32", word(1, 20) + struct.pack("<HHHHH6x", 0x1006, 0, 2, 0, 32)),
    ("daemon.1007.type5", notify(0x1007, 1, struct.pack("<III", 5, 0, 16) + struct.pack("<QII", 0x0102030405060708, 0, 1))),
    # Address status: the node's identifier and address count, {up, offset of the text} per
    # address, then the texts; 10.0.0.1 up, 10.0.0.2 down.
    ("daemon.1007.type1.up_down", notify(0x1007, 1, struct.pack("<III", 1, 0, 50) + struct.pack("<QII", 0x0102030405060708, 2, 0)
                                         + struct.pack("<IIII", 1, 32, 0, 41) + b"10.0.0.1\0" + b"10.0.0.2\0")),
    ("daemon.1008", notify(0x1008, 1, b"")),
    ("daemon.1009", notify(0x1009, 1, b"")),
    ("daemon.100A", notify(0x100A, 1, b"")),
    # the class bind with an 8-byte locale block "LOCALE!\0" and classes 32 and 33
    ("daemon.4002.locale8.classes32.33",
     word(2, 80 + 8 + 24) + struct.pack("<IIIIIII", 0, 0, 0, 1, 1, 0, 8)
     + struct.pack("<IIIIIIII", NONE, 0, 64, 0, 72, 0, 88, 0) + b"LOCALE!\0"
     + struct.pack("<HH8x4x", 1, 0) + struct.pack("<IHHI2xHH", 24, 0x4002, 0, 2, 32, 33) + b"\0" * 6),
    ("daemon.stream.1001.1003", stream(notify(0x1001, 0, struct.pack("<HH", 1, 0)),
                                       notify(0x1003, 1, struct.pack("<III", 2, 32, 0) + error_block(0x1000) + b"\0" * 12))),
    ("manager.ident.VN.TestRM", ident("VN.TestRM")),
    ("manager.2002.none", notify(0x2002, 0, struct.pack("<I", NONE))),
    ("manager.2009", notify(0x2009, 0, b"")),
    ("manager.200B.type3", notify(0x200B, 1, struct.pack("<I", 3))),
    ("manager.200B.type2", notify(0x200B, 1, struct.pack("<I", 2))),
    ("manager.200C", notify(0x200C, 1, b"")),
    ("manager.2003.class32.one", notify(0x2003, 2, struct.pack("<I", 1) + struct.pack("<HHIIII", 32, 0, 1, 2, 3, 4), id0=32)),
    # 0x4020 answers (start monitoring) for class 32, tracking index 5: start flags 0x1 started
    # with a value (slot 4096, a u32 42), 0x3 started without a value yet (slot 4104); bit 0x2
    # is the "no value yet" that the daemon's instances read
    ("manager.4020.class32.started_with_value",
     response(0x4020, 2, struct.pack("<I4xI4x", NONE, 1) + struct.pack("<IHHIIIIII", 4096, 0x1, 0, 0, 3, 42, 0, NONE, 0), 5, 32)),
    ("manager.4020.class32.started_no_value",
     response(0x4020, 2, struct.pack("<I4xI4x", NONE, 1) + struct.pack("<IHHIIIIII", 4104, 0x3, 0, 1, 3, 0, 0, NONE, 0), 5, 32)),
    # 0x4002 answer for class 32 without an error
    ("manager.4002.class32", word(3, 64) + struct.pack("<HHIIIHH8xQ", 0x4002, 1, 0, 0, 0, 1, 0, 0)
     + struct.pack("<I4x", 1) + struct.pack("<H6xII", 32, NONE, 0)),
    # 0x2005 for class 32 with one string value (attribute 0, type 8) in the data area at 48:
    # "abc" ending inside its 4 bytes, and the same 3 bytes without the end (refused, code 5)
    ("manager.2005.class32.string", notify(0x2005, 2, struct.pack("<IIIIIII", 48, 0, 1, 0, 8, 0, 4) + b"abc\0" + bytes(4), id0=32)),
    ("manager.2005.class32.string_unended", notify(0x2005, 2, struct.pack("<IIIIIII", 48, 0, 1, 0, 8, 0, 3) + b"abc", id0=32)),
    # 0x4013 answer (get attributes) for class 32, tracking index 5: one structured-data value
    # {count 1: a u32 7} in the data area at 80, 24 bytes; and one claiming 5 elements in it
    ("manager.4013.class32.sd",
     response(0x4013, 2, struct.pack("<IIII", 80, 24, 1, 0) + struct.pack("<IIIIII", 0, 11, 0, 24, NONE, 0)
              + struct.pack("<IIIIQ", 1, 0, 3, 0, 7), 5, 32)),
    ("manager.4013.class32.sd_overlong",
     response(0x4013, 2, struct.pack("<IIII", 80, 24, 1, 0) + struct.pack("<IIIIII", 0, 11, 0, 24, NONE, 0)
              + struct.pack("<IIIIQ", 5, 0, 3, 0, 7), 5, 32)),
    # 0x4011 answer (invoke action) for class 32, tracking index 5: two results without an
    # error whose outputs "one" and "two" lie in the data area at 120; and one result whose
    # output runs past its 4-byte area (refused, code 5)
    ("manager.4011.class32.outputs",
     response(0x4011, 2, struct.pack("<IIII", 120, 8, 2, 0) + (bytes(16) + struct.pack("<IIII", 0, 4, NONE, 0))
              + (bytes(16) + struct.pack("<IIII", 4, 4, NONE, 0)) + b"one\0two\0", 5, 32)),
    ("manager.4011.class32.output_past_area",
     response(0x4011, 2, struct.pack("<IIII", 88, 4, 1, 0) + bytes(16) + struct.pack("<IIII", 2, 4, NONE, 0) + b"abc\0" + bytes(4), 5, 32)),
    # 0x4014 answer (set attributes) for class 32, tracking index 5: attribute 0 failed with
    # 0x10005 (its error block at 80), attribute 1 set
    ("manager.4014.class32.failed",
     response(0x4014, 2, struct.pack("<II", 2, 0) + struct.pack("<IIII", 0, 0, 80, 0) + struct.pack("<IIII", 1, 0, NONE, 0)
              + error_block(0x10005), 5, 32)),
    # 0x400D answer (define) for class 32, tracking index 5: the new resource's handle
    # {class 32; 1, 2, 3, 42}, no error
    ("manager.400d.class32.defined",
     response(0x400D, 2, struct.pack("<I4x", 1) + struct.pack("<IIIII", 32, 1, 2, 3, 42) + struct.pack("<4xI4x", NONE), 5, 32)),
    # 0x4001 answer (validate handles) for class 32, tracking index 5: one handle, valid
    ("manager.4001.class32.valid",
     response(0x4001, 2, struct.pack("<I4x", 1) + struct.pack("<IIIII", 32, 1, 2, 3, 42) + struct.pack("<4xI4x", NONE), 5, 32)),
    # 0x4015 answer (online) for a resource of class 32: control point slot 5, handle-list
    # entry 0, tracking index 5, no error
    ("manager.4015.class32.slot5", response(0x4015, 3, struct.pack("<I4x", NONE), 5, 5, id1=32 << 16)),
    # Monitoring answers for class 32, tracking index 5: start of attribute 0 refused as not
    # supported (error block after the entry); stop of attribute 0; enable of persistent
    # attribute 0 with a u32 42; disable of it; a match set of two handles (padded to 8);
    # the match-set stop
    ("manager.4020.class32.not_supported",
     response(0x4020, 2, struct.pack("<I4xI4x", NONE, 1) + struct.pack("<IHHIIIIII", 0, 0, 0, 0, 3, 0, 0, 88, 0)
              + error_block(0x10015), 5, 32)),
    ("manager.4021.class32", response(0x4021, 2, struct.pack("<I4x", 1) + struct.pack("<IIII", 0, 0, NONE, 0), 5, 32)),
    ("manager.401E.class32.value",
     response(0x401E, 2, struct.pack("<I4xI4x", NONE, 1) + struct.pack("<IIIIII", 0, 3, 42, 0, NONE, 0), 5, 32)),
    ("manager.401F.class32", response(0x401F, 2, struct.pack("<I4x", 1) + struct.pack("<IIII", 0, 0, NONE, 0), 5, 32)),
    ("manager.4023.class32.two",
     response(0x4023, 2, struct.pack("<I4xI", NONE, 2) + struct.pack("<HHIIII", 32, 0, 1, 2, 3, 4)
              + struct.pack("<HHIIII", 32, 0, 1, 2, 3, 5) + bytes(4), 5, 32)),
    ("manager.4024.class32", response(0x4024, 2, struct.pack("<I4x", NONE), 5, 32)),
    # A resource's values: 0x2005 for the resource of control point 5 of class 32 (identifier
    # words 5 and 32 << 16): attribute 0, a u32 1, the (empty) data area after the entry; the
    # 0x4020 answer (kind 3, tracking index 5) starting attribute 0 with a u32 2
    ("manager.2005.resource5.u32", notify(0x2005, 3, struct.pack("<III", 48, 0, 1) + struct.pack("<IIII", 0, 3, 1, 0),
                                          id0=5, id1=32 << 16)),
    ("manager.4020.resource5.started_with_value",
     word(3, 88) + struct.pack("<HHIIIHHIIQ", 0x4020, 1, 5, 0, 0, 3, 0, 5, 32 << 16, 0)
     + struct.pack("<I4xI4x", NONE, 1) + struct.pack("<IHHIIIIII", 0, 0x1, 0, 0, 3, 2, 0, NONE, 0)),
    # A match set changed: the resource {class 32; 1, 2, 3, 4} now matches (type 1) the match
    # set of record 7, sequence number 9
    ("manager.2008.class32.matches", notify(0x2008, 2, struct.pack("<HHIIII", 32, 0, 1, 2, 3, 4)
                                            + struct.pack("<I4x", 1) + struct.pack("<III", 7, 9, 1) + bytes(4), id0=32)),
    # 0x2008 match-set changes for class 32, select-and-monitor record 5 of sequence 9, the
    # filter handle {32, 0, 1, 2, 3, 4}: change type 0 (stopped matching), 3 (undefined); the
    # message padded to 8 bytes as the framework writes it
    ("manager.2008.class32.stopped",
     notify(0x2008, 2, struct.pack("<HHIIII", 32, 0, 1, 2, 3, 4) + struct.pack("<I4xIII", 1, 5, 9, 0) + bytes(4), id0=32)),
    ("manager.2008.class32.undefined",
     notify(0x2008, 2, struct.pack("<HHIIII", 32, 0, 1, 2, 3, 4) + struct.pack("<I4xIII", 1, 5, 9, 3) + bytes(4), id0=32)),
]

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "fixtures", "stream.txt"), "w") as f:
    f.write("# Resource-manager stream fixtures: a name, then the bytes in hex (little-endian host).\n")
    f.write("# Written by make_fixtures.py from the protocol's layouts; shared by kvqd's tests, the\n")
    f.write("# fake manager (tests/rm/fakerm.py) and the framework's fake broker.\n")
    for name, data in F:
        f.write("%s %s\n" % (name, data.hex()))
