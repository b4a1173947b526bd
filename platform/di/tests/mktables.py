#!/usr/bin/env python3
"""Writes domain node table files, each a case of the reader's table, and a manifest.

An independent writer of the file format: a 64-byte header of sixteen native 32-bit words, then
entries, name lists (arrays of string offsets), IPv4 addresses and NUL-terminated strings.
Usage: mktables.py DIR. The manifest DIR/cases lists per line:
  name type local_id local_number rc damage numbers names
(rc: the reader's result; damage: the refusal code, 0 when none; numbers: node numbers after
numbering, comma-separated, or '-'; names: each entry's names joined by '+', entries by ',', or
'-' when not checked)."""
import os
import struct
import sys

ESZ = {1: 48, 2: 16, 3: 44, 4: 36}
LOCAL = 0x1122334455667788


class Img:
    """share: equal strings and lists are written once and every entry points at that copy."""

    def __init__(self, share=False):
        self.strings = b""
        self.names = b""
        self.addrs = b""
        self.seen = {} if share else None

    def once(self, key, write):
        if self.seen is None:
            return write()
        if key not in self.seen:
            self.seen[key] = write()
        return self.seen[key]

    def s(self, text):
        def write():
            off = len(self.strings)
            self.strings += text.encode() + b"\0"
            return off
        return self.once(("s", text), write)

    def nl(self, names):
        def write():
            offs = [self.s(n) for n in names]
            off = len(self.names)
            self.names += struct.pack("=%dI" % len(offs), *offs)
            return off
        return self.once(("n", tuple(names)), write)

    def al(self, addrs):
        def write():
            off = len(self.addrs)
            self.addrs += struct.pack("=%dI" % len(addrs), *addrs)
            return off
        return self.once(("a", tuple(addrs)), write)


def node(nid, number=0, names=None, addrs=None, key="key", seq=1, status=0):
    return dict(id=nid, number=number, names=names or ["n%x" % nid], addrs=addrs or [],
                key=key, seq=seq, status=status)


def table(ttype, entries, seq=7, patch_entry=None, patch_head=None, tail=b"", bad_check=False,
          size_delta=0, cut=None, share=False):
    img = Img(share)
    ents = b""
    for i, e in enumerate(entries):
        if ttype == 2:
            raw = struct.pack("=IIIHH", img.s(e["group"]), img.nl(e["names"]), e.get("seq", 1),
                              len(e["names"]), 0)
        elif ttype == 1:
            raw = struct.pack("=QIIHHHHIIIIHHHH", e["id"], 0, 1, e["number"], e["status"], 0, 0,
                              img.s(e["key"]), img.nl(e["names"]), img.al(e["addrs"]), e["seq"],
                              len(e["names"]), len(e["addrs"]), 0, 0)
        elif ttype == 3:
            raw = struct.pack("=QIIHHHHIIIIHH", e["id"], 0, 3, e["number"], e["status"], 0, 0,
                              img.s(e["key"]), img.s(e["names"][0]), img.al(e["addrs"]), e["seq"],
                              len(e["addrs"]), 0)
        else:
            raw = struct.pack("=QIIHHHHIIHH", e["id"], 0, 4, e["number"], e["status"], 0, 0,
                              img.nl(e["names"]), e["seq"], len(e["names"]), 0)
        assert len(raw) == ESZ[ttype]
        if patch_entry and patch_entry[0] == i:
            off, fmt, val = patch_entry[1:]
            raw = raw[:off] + struct.pack(fmt, val) + raw[off + struct.calcsize(fmt):]
        ents += raw
    eo = 64
    no = eo + len(ents)
    ao = no + len(img.names)
    so = ao + len(img.addrs)
    naddr = len(img.addrs) // 4
    head = [0, 0, seq, ttype, 0, eo, len(ents), len(entries), no, len(img.names), 0, ao,
            len(img.addrs), naddr if ttype == 1 else 0, so, len(img.strings)]
    if patch_head:
        for k, v in patch_head.items():
            head[k] = v
    body = ents + img.names + img.addrs + img.strings + tail
    words = struct.pack("=14I", *head[2:]) + body
    if cut is not None:
        words = words[:cut - 8]
    head[0] = 8 + len(words) + size_delta
    chk = head[0]
    for k in range(0, len(words) - len(words) % 4, 4):
        chk ^= struct.unpack_from("=I", words, k)[0]
    if bad_check:
        chk ^= 0x10
    return struct.pack("=II", head[0], chk) + words


def peers(*nums, local_twice=False, local=True):
    out = []
    if local:
        out.append(node(LOCAL, 1))
    if local_twice:
        out.append(node(LOCAL, 9))
    for k, n in enumerate(nums):
        out.append(node(0x100 + k, n))
    return out


MN = [node(0x10, 0, ["a"], [0x0a000001, 0x0a000002]), node(0x11, 3, ["b", "b2"]),
      node(0x12, 0, ["c"]), node(0x13, 1, ["d"], [0x0a000004]), node(0x14, 0, ["e"])]

CASES = [
    # name, type, bytes, local_number, rc, damage, numbers
    ("mn_numbered", 1, table(1, MN), 0, 0, 0, "2,3,4,1,5"),
    ("ng_good", 2, table(2, [dict(group="g1", names=["a", "b"]), dict(group="g2", names=[])]),
     0, 0, 0, "-"),
    ("mcp_good", 3, table(3, [node(0x20, 0, ["mcp1"], [0x0a000009])]), 0, 0, 0, "1"),
    ("pd_good", 4, table(4, peers(2, 3)), 1, 0, 0, "1,2,3"),
    ("size_word", 1, table(1, MN, size_delta=4), 0, 4, 1, "-"),
    ("check_word", 1, table(1, MN, bad_check=True), 0, 4, 3, "-"),
    ("size_not_multiple_of_4", 4, table(4, peers(2), tail=b"\x01\x02"), 1, 0, 0, "1,2"),
    ("wrong_type", 1, table(2, [dict(group="g", names=[])]), 0, 4, 4, "-"),
    ("local_missing", 4, table(4, peers(2, 3, local=False)), 0, 4, 5, "-"),
    ("local_twice", 4, table(4, peers(2, local_twice=True)), 0, 4, 5, "-"),
    ("local_number_not_own", 4, table(4, peers(2, 3)), 2, 4, 13, "-"),
    ("pd_without_number", 4, table(4, peers(2, 0)), 1, 4, 12, "-"),
    ("number_twice", 1, table(1, [node(1, 4), node(2, 4)]), 0, 4, 10, "-"),
    ("header_cut", 1, table(1, MN, cut=40), 0, 4, 6, "-"),
    ("section_past_end", 1, table(1, MN, patch_head={15: 100000}), 0, 4, 6, "-"),
    ("section_offset_wraps", 4, table(4, peers(2), patch_head={8: 0xfffffff0}), 1, 4, 6, "-"),
    ("count_times_size", 1, table(1, MN, patch_head={7: 4}), 0, 4, 7, "-"),
    ("count_huge", 4, table(4, peers(2), patch_head={7: 0x80000000}), 1, 4, 7, "-"),
    ("string_outside", 1, table(1, MN, patch_entry=(0, 24, "=I", 5000)), 0, 4, 8, "-"),
    ("string_without_nul", 3, table(3, [node(0x20, 0, ["mcp1"])], tail=b"",
                                    patch_head={15: 4}), 0, 4, 8, "-"),
    ("name_list_outside", 4, table(4, peers(2), patch_entry=(1, 24, "=I", 4000)), 1, 4, 9, "-"),
    ("name_count_past_list", 1, table(1, MN, patch_entry=(4, 40, "=H", 60)), 0, 4, 9, "-"),
    ("addr_list_outside", 1, table(1, MN, patch_entry=(0, 42, "=H", 9)), 0, 4, 9, "-"),
    ("addr_status_too_long", 1, table(1, MN, patch_head={13: 99}), 0, 4, 6, "-"),
    ("group_member_string_outside", 2,
     table(2, [dict(group="g", names=["x"])], patch_head={15: 2}), 0, 4, 8, "-"),
    ("empty_table", 1, table(1, []), 0, 0, 0, ""),
    # Entries pointing at one list: more names and addresses than the sections hold words.
    ("shared_lists", 1, table(1, [node(0x30 + k, 0, ["a", "b"], [0x0a000001, 0x0a000002])
                                  for k in range(3)], share=True), 0, 0, 0, "1,2,3",
     "a+b,a+b,a+b"),
    ("shared_lists_too_many", 2,
     table(2, [dict(group="g", names=["x"] * 65535)] * 257, share=True), 0, 4, 9, "-"),
]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "cases"), "w") as m:
        for name, ttype, data, lnum, rc, damage, numbers, *names in CASES:
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
            m.write("%s %d 0x%x %d %d %d %s %s\n" % (name, ttype, LOCAL, lnum, rc, damage,
                                                     numbers or "-", names[0] if names else "-"))
        with open(os.path.join(out, "empty_file"), "wb"):
            pass
        m.write("empty_file 1 0x%x 0 1 0 - -\n" % LOCAL)


if __name__ == "__main__":
    main()
