#!/usr/bin/env python3
"""Independent checker of a per-manager class file "/var/vn/cfg/vq.<manager>.cdb".

Layout (native byte order of the writer; this machine's order here):
  header 48 bytes: length (file size - 4), checksum, format 0x464D5431, spare 0,
  time stamp (seconds, microseconds), class count, highest class id (16), spare (16),
  string-area offset (48 + 32 * count) and a zero word, the manager's class key (16),
  entry size 32 (16), two zero 16-bit spares;
  per class 32 bytes: id (16), 0 (16), name length with NUL (16), 0 (16), .cdef checksum,
  class-section length, flags (16; only bit 0), three zero 16-bit spares, name offset from
  the string area and a zero word;
  string area: the names with their NULs back to back in entry order, padded with zeros to
  a multiple of 4.
  Checksum: the length word XOR every 32-bit word from offset 8 to the end.

Usage: rm_cdb_check.py FILE [--key N] [--class NAME:ID:FLAGS ...]
Prints what it found; exits 1 on the first violation."""
import struct
import sys

ORDER = "<" if sys.byteorder == "little" else ">"


def fail(msg):
    print("rm_cdb_check: " + msg)
    sys.exit(1)


def check(path, key=None, classes=None):
    data = open(path, "rb").read()
    if len(data) < 48:
        fail("shorter than its header")
    (length, checksum, fmt, spare1, secs, usecs, count, max_id, spare2, str_off, str_hi,
     rm_key, entry_size, spares) = struct.unpack(ORDER + "IIIIIIIHHIIHHI", data[:48])
    if length + 4 != len(data):
        fail("length word %d does not match the size %d" % (length, len(data)))
    if fmt != 0x464D5431:
        fail("format word 0x%08x" % fmt)
    if spare1 or spare2 or spares or str_hi:
        fail("header spares not zero")
    if entry_size != 32:
        fail("entry size %d" % entry_size)
    if str_off != 48 + 32 * count:
        fail("string offset %d for %d classes" % (str_off, count))
    if len(data) % 4:
        fail("size not a multiple of 4")
    words = struct.unpack(ORDER + "%dI" % ((len(data) - 8) // 4), data[8:])
    s = length
    for w in words:
        s ^= w
    if s != checksum:
        fail("checksum 0x%08x, computed 0x%08x" % (checksum, s))
    strings = data[str_off:]
    found = []
    expect_name_off = 0
    highest = 0
    for i in range(count):
        e = data[48 + 32 * i: 80 + 32 * i]
        cid, sp1, nlen, sp2, csum, dsize, flags, r1, r2, r3, noff, nhi = struct.unpack(
            ORDER + "HHHHIIHHHHII", e)
        if sp1 or sp2 or r1 or r2 or r3 or nhi:
            fail("entry %d spares not zero" % i)
        if flags & ~1:
            fail("entry %d flags 0x%x" % (i, flags))
        if noff != expect_name_off:
            fail("entry %d name offset %d, expected %d" % (i, noff, expect_name_off))
        name = strings[noff:noff + nlen]
        if len(name) != nlen or not name.endswith(b"\0") or b"\0" in name[:-1]:
            fail("entry %d name not %d bytes with one NUL" % (i, nlen))
        expect_name_off += nlen
        highest = max(highest, cid)
        found.append((name[:-1].decode(), cid, flags, csum, dsize))
    pad = len(strings) - expect_name_off
    if pad < 0 or pad > 3 or (expect_name_off + pad) % 4 or strings[expect_name_off:] != b"\0" * pad:
        fail("string area padding %d" % pad)
    if highest != max_id:
        fail("highest class id %d, header says %d" % (highest, max_id))
    if key is not None and rm_key != key:
        fail("class key %d, expected %d" % (rm_key, key))
    if classes is not None:
        got = [(n, c, f) for (n, c, f, _, _) in found]
        if got != classes:
            fail("classes %r, expected %r" % (got, classes))
    for n, c, f, csum, dsize in found:
        print("%s id=%d flags=%d checksum=0x%08x section=%d" % (n, c, f, csum, dsize))
    return found


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    key = None
    classes = None
    i = 2
    while i < len(argv):
        if argv[i] == "--key":
            key = int(argv[i + 1], 0)
            i += 2
        elif argv[i] == "--class":
            n, c, f = argv[i + 1].rsplit(":", 2)
            classes = (classes or []) + [(n, int(c), int(f))]
            i += 2
        else:
            fail("unknown argument " + argv[i])
    check(argv[1], key, classes)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
