#!/usr/bin/env python3
"""Writes error stack files byte by byte, independently of the system's own writer, so the
readers can be tried on damaged and unusual files.

usage: mkstack.py OUT KIND
  badlen    one good record, then a length word of 2045
  reusedpid two records of process 4242 with different parents
  wrapped   a wrapped stack: records B1 B2 at the end stretch, A1 at the start
  version8  version code 8 with out-of-range control information and one record
"""
import struct
import sys

FID_A = "7" + "/" * 5 + "." * 36
FID = lambda c: ("7" + c * 6 + "/" * 10 + "." * 25)[:42]


def record(fid, assoc, pname, pid, ppid, desc):
    def s(t):
        return t.encode() + b"\0"
    body = struct.pack("<i", 0)
    body += fid.encode().ljust(43, b"\0") + assoc.encode().ljust(43, b"\0")
    body += struct.pack("<i", 1000000000) + s(pname) + struct.pack("<iiI", pid, ppid, pid)
    body += s("file.c") + s("1.1") + s("lpp") + struct.pack("<i", 7)
    body += s("") + struct.pack("<ii", -1, -1) + s(desc) + struct.pack("<i", 0) + s("details")
    return struct.pack("<I", len(body)) + body


def header(version, start, wpos, earliest, size, wrapped):
    return struct.pack("<iiiiiB3x", version, start, wpos, earliest, size, wrapped)


def main():
    out, kind = sys.argv[1], sys.argv[2]
    size = 8192
    img = bytearray(size)
    if kind == "badlen":
        r = record(FID("A"), "", "proc", 1, 1, "good record")
        img[24:24 + len(r)] = r
        bad = struct.pack("<I", 2045) + b"x" * 8
        img[24 + len(r):24 + len(r) + len(bad)] = bad
        wpos = 24 + len(r) + len(bad)
        img[0:24] = header(0, 24, wpos, 24, size, 0)
    elif kind == "reusedpid":
        r1 = record(FID("A"), "", "first", 4242, 1, "first life")
        r2 = record(FID("B"), "", "second", 4242, 77, "second life")
        img[24:24 + len(r1)] = r1
        img[24 + len(r1):24 + len(r1) + len(r2)] = r2
        img[0:24] = header(0, 24, 24 + len(r1) + len(r2), 24, size, 0)
    elif kind == "wrapped":
        a1 = record(FID("C"), "", "newest", 3, 1, "record A1")
        b1 = record(FID("D"), "", "oldest", 1, 1, "record B1")
        b2 = record(FID("E"), "", "older", 2, 1, "record B2")
        img[24:24 + len(a1)] = a1
        wpos = 24 + len(a1)
        earliest = 4000
        img[earliest:earliest + len(b1)] = b1
        img[earliest + len(b1):earliest + len(b1) + len(b2)] = b2
        img[0:24] = header(0, 24, wpos, earliest, size, 1)
    elif kind == "version8":
        r = record(FID("F"), "", "future", 5, 1, "future record")
        img[24:24 + len(r)] = r
        img[0:24] = header(8, 24, 24 + len(r), 24, 99999, 7)
    else:
        sys.exit("unknown kind " + kind)
    with open(out, "wb") as f:
        f.write(img)


if __name__ == "__main__":
    main()
