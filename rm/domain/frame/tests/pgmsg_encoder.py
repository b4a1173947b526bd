#!/usr/bin/env python3
"""An independent encoder of the provider group's messages (Python standard library only).

Builds every case of fixtures/pgmsg_fixtures.txt from the message layouts alone, in both byte
orders, and checks that the file holds the same bytes; the C++ readers and writers are checked
against the same file. With --write the file is made anew."""
import struct
import sys

sys.dont_write_bytecode = True

LE, BE = "<", ">"


# ---- Group-message header: flag, flag, 2 pad, request, totalLen, startPos, endPos ----------

def group_hdr(order, request, total, start, end, force=False):
    flag = (1 if order == LE else 0) | (2 if force else 0)
    return struct.pack(order + "BBHiiii", flag, 0, 0, request, total, start, end)


def first_segment(order, request, payload, force=False):
    return group_hdr(order, request, len(payload), 0, len(payload) - 1, force) + payload


def later_segment(order, request, total, start, data, force=False):
    # always the whole 2004-byte structure: header and a 1984-byte data area
    seg = group_hdr(order, request, total, start, start + len(data) - 1, force) + data
    return seg + bytes(2004 - len(seg))


# ---- Payloads -----------------------------------------------------------------------------

def node_text(number, name):
    return ("%d-%s" % (number, name)).encode()


def node_list(order, numbers, count=None):
    count = len(numbers) if count is None else count
    return struct.pack(order + "i", count) + b"".join(struct.pack(order + "i", n) for n in numbers)


def state_value(version, word=None):
    b = struct.pack(">Q", version)
    return b if word is None else b + struct.pack(">I", word)


# ---- GSL messages -------------------------------------------------------------------------

def gsl_hdr(order, req, length, node_id, node_number, short=b"", version=2):
    env = 19 if order == LE else 17  # bit 1: little-endian numbers
    return struct.pack(order + "BBHIQIH8sH", env, version, req, length, node_id, node_number, 0,
                       short.ljust(8, b"\0"), 0)


INT, LONG, LONGLONG, DOUBLE, RESERVED, STR, PTR = range(7)


def slot(text):
    raw = text.encode() + b"\0"
    size = (len(text) + 4) & ~3
    return raw.ljust(size, b"\0")


def gsl_error(order, initiator, error_id, msgset, msgnum, ffdc=None, cat=None, default=None, args=(),
              node_id=0, node_number=0):
    """args: (type, value) pairs; a STR value is its text (or None)."""
    at = 56 + 16 * len(args)
    strings = b""
    ofs = []
    for t in (ffdc, cat, default):
        if t is None:
            ofs.append(0)
        else:
            ofs.append(at + len(strings))
            strings += slot(t)
    entries = b""
    for typ, value in args:
        if typ in (INT,):
            v = struct.pack(order + "iI", value, 0)
        elif typ in (LONG, LONGLONG, PTR):
            v = struct.pack(order + "q", value)
        elif typ == DOUBLE:
            v = struct.pack(order + "d", value)
        elif typ == STR:
            if value is None:
                v = struct.pack(order + "II", 0, 0)
            else:
                v = struct.pack(order + "II", at + len(strings), 0)
                strings += slot(value)
        else:
            v = bytes(8)
        entries += struct.pack(order + "II", typ, 0) + v
    length = at + len(strings)
    fixed = struct.pack(order + "IiiiHHHH", initiator, error_id, msgset, msgnum, ofs[0], ofs[1], ofs[2], len(args))
    return gsl_hdr(order, 257, length, node_id, node_number) + fixed + entries + strings


def with_u32(msg, order, at, value):
    return msg[:at] + struct.pack(order + "I", value) + msg[at + 4:]


def with_u16(msg, order, at, value):
    return msg[:at] + struct.pack(order + "H", value) + msg[at + 2:]


NODE_ID = 0x0011223344556677
D55 = ("2632-055 The requested operation failed because a subsystem that required configuration "
       "coordination returned an invalid response code %1$d.\n")
TYPED = "%1$d %2$ld %3$lld %4$f %6$s %7$p %8$s"
TYPED_ARGS = ((INT, -2), (LONG, -3), (LONGLONG, 0x0102030405060708), (DOUBLE, 1.5), (RESERVED, 0),
              (STR, "node2"), (PTR, 0x1234), (STR, None))


def err55(order):
    return gsl_error(order, 2, 13, 1, 55, "1Abc", "ZRQ.DomainRM.cat", D55, ((INT, 7),), NODE_ID, 2)


def typed(order):
    return gsl_error(order, 3, 47, 1, 55, None, "ZRQ.DomainRM.cat", TYPED, TYPED_ARGS, NODE_ID, 3)


NEXT_DATA = bytes((i * 7) & 0xFF for i in range(1984))
LONG_NAME = "1-" + "a" * 254  # 256 bytes

# (name, expected reader result, bytes)
CASES = [
    # segments: the C++ side reads each and writes the local-order ones and every header
    ("seg_first_le", "ok", first_segment(LE, 3, b"0123456789")),
    ("seg_first_be", "ok", first_segment(BE, 3, b"0123456789")),
    ("seg_force_be", "ok", first_segment(BE, 2, b"abc", force=True)),
    ("seg_empty_le", "ok", first_segment(LE, 0, b"")),
    ("seg_empty_be", "ok", first_segment(BE, 0, b"")),
    ("seg_next_be", "ok", later_segment(BE, 2, 2000, 16, NEXT_DATA)),
    ("seg_next_le", "ok", later_segment(LE, 2, 2000, 16, NEXT_DATA)),
    ("seg_total_negative_le", "refused", group_hdr(LE, 3, -5, 0, -1)),
    ("seg_total_2gib_be", "refused", group_hdr(BE, 2, 0x7FFFFFFF, 0, 9) + b"0123456789"),
    ("seg_total_cap_plus1_le", "refused", group_hdr(LE, 2, 16 * 1024 * 1024 + 1, 0, 9) + b"0123456789"),
    ("seg_data_short_le", "refused", group_hdr(LE, 3, 10, 0, 9) + b"01234"),
    ("seg_end_past_total_be", "refused", group_hdr(BE, 3, 10, 0, 10) + b"0123456789a"),
    ("seg_start_negative_le", "refused", group_hdr(LE, 3, 10, -1, 3) + b"01234"),
    ("seg_hdr_short", "refused", group_hdr(LE, 3, 10, 0, 9)[:19]),
    # payloads
    ("nodetext_ok", "ok", node_text(12, "nodeA.example")),
    ("nodetext_no_name", "ok", node_text(7, "")),
    ("nodetext_255", "ok", LONG_NAME[:-1].encode()),
    ("nodetext_256", "refused", LONG_NAME.encode()),
    ("nodelist_le", "ok", node_list(LE, [1, 2, 2047])),
    ("nodelist_be", "ok", node_list(BE, [1, 2, 2047])),
    ("nodelist_short_be", "refused", node_list(BE, [1, 2], count=3)),
    ("nodelist_3001_le", "empty", node_list(LE, [], count=3001)),
    ("nodelist_negative_be", "empty", node_list(BE, [], count=-1)),
    ("quorum_le", "ok", struct.pack("<I", 2)),
    ("quorum_be", "ok", struct.pack(">I", 2)),
    ("quorum_7_be", "refused", struct.pack(">I", 7)),
    ("quorum_short", "refused", b"\0\0\0"),
    # group state values: the reader's format
    ("state_v1", "1", state_value(0x0000000100000009)),
    ("state_fmt2", "2", state_value(0x0000000100000009, 2)),
    ("state_fmt3", "3", state_value(0x0000000100000009, 3)),
    ("state_7bytes", "-1", state_value(0x0000000100000009)[:7]),
    ("state_10bytes", "-1", state_value(0x0000000100000009) + b"\0\2"),
    # GSL messages: the two orders of one error, the typed arguments, the bounds
    ("gsl_err55_le", "ok", err55(LE)),
    ("gsl_err55_be", "ok", err55(BE)),
    ("gsl_typed_le", "ok", typed(LE)),
    ("gsl_typed_be", "ok", typed(BE)),
    ("gsl_bare_be", "ok", gsl_error(BE, 4, 13, 1, 110)),
    ("gsl_other_be", "other", gsl_hdr(BE, 5, 32, NODE_ID, 9, b"hello")),
    ("gsl_v1_be", "ok", err55(BE)[:1] + b"\1" + err55(BE)[2:]),
    ("gsl_len_past_le", "refused", with_u32(err55(LE), LE, 4, len(err55(LE)) + 4)),
    ("gsl_len_below_hdr_be", "refused", with_u32(err55(BE), BE, 4, 20)),
    ("gsl_hdr_short_le", "refused", err55(LE)[:31]),
    ("gsl_fixed_short_be", "refused", with_u32(err55(BE)[:50], BE, 4, 50)),
    ("gsl_args_past_le", "refused", with_u16(err55(LE), LE, 54, 200)),
    ("gsl_ofs_past_be", "refused", with_u16(err55(BE), BE, 52, len(err55(BE)) + 8)),
    ("gsl_str_arg_past_le", "refused", with_u32(typed(LE), LE, 56 + 16 * 5 + 8, len(typed(LE)))),
    ("gsl_no_nul_be", "refused", with_u32(err55(BE)[:-4] + b"tail", BE, 4, len(err55(BE)))),
]


def render():
    lines = ["# Provider-group message fixtures: name, expected reader result, bytes in hex.",
             "# Made by pgmsg_encoder.py; read by the C++ message tests."]
    lines += ["%s %s %s" % (n, e, b.hex()) for n, e, b in CASES]
    return "\n".join(lines) + "\n"


def main():
    assert len(first_segment(LE, 0, b"")) == 20 and len(later_segment(BE, 2, 2000, 16, NEXT_DATA)) == 2004
    assert len(gsl_error(BE, 4, 13, 1, 110)) == 56 and len(gsl_hdr(LE, 5, 32, 0, 0)) == 32
    path, want = sys.argv[-1], render()
    if "--write" in sys.argv:
        with open(path, "w") as f:
            f.write(want)
        return 0
    with open(path) as f:
        have = f.read()
    if have == want:
        return 0
    for a, b in zip(have.splitlines(), want.splitlines()):
        if a != b:
            print("differs:\n  file:    %s\n  encoder: %s" % (a[:120], b[:120]))
    print("fixture file and encoder disagree")
    return 1


if __name__ == "__main__":
    sys.exit(main())
