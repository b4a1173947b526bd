#!/usr/bin/env python3
"""Fuzz seeds from a rig run: the packets foreign_peer received (rx-N: kvqd's, little-endian) and
sent (tx-N: its own, big-endian) written as inputs of the peer fuzz targets that take whole
packets, one message a seed: per packet a control byte, the packet's length (16-bit
big-endian) and the packet. The control byte is the target's: 0 for the read handler's (from
node 1, its first peer), 2 for the command processor's (a whole packet).

rig_seeds.py SEEDS_DIR CORPUS_DIR [CONTROL [KIND]]"""
import os
import struct
import sys


def packets(folder):
    names = [n for n in os.listdir(folder) if n.startswith(("rx-", "tx-"))]
    for n in sorted(names, key=lambda n: int(n.split("-")[1])):
        with open(os.path.join(folder, n), "rb") as f:
            yield f.read()


def messages(folder):
    """Whole messages: packets 1 to n of one sequence number in a row."""
    cur = []
    for p in packets(folder):
        if len(p) < 48 or (p[1] & 3) not in (1, 2):
            continue
        o = ">" if p[1] & 3 == 1 else "<"
        number, count = struct.unpack_from(o + "HH", p, 20)
        if number == 1:
            cur = []
        cur.append(p)
        if number == count:
            yield o, p[3], cur
            cur = []


def main(seeds, corpus, control=0, only=None):
    os.makedirs(corpus, exist_ok=True)
    seen = set()
    for o, kind, msg in messages(seeds):
        if only is not None and kind != only:
            continue
        data = b"".join(bytes([control]) + struct.pack(">H", len(p)) + p for p in msg)
        if data in seen:
            continue
        seen.add(data)
        name = "rig_kind%d_%s_%d" % (kind, "be" if o == ">" else "le", len(seen))
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)
    print("%d seeds" % len(seen))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0,
         int(sys.argv[4]) if len(sys.argv) > 4 else None)
