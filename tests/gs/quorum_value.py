#!/usr/bin/env python3
"""Reads the quorum group's state value (hex, 32 bytes) as its readers must: big-endian
"VNQG", version 1, quorum state, owner node, 16 zero bytes. Prints "state=S owner=O", or
"invalid" and exits 1."""
import struct
import sys

raw = bytes.fromhex(sys.argv[1])
if len(raw) != 32:
    print("invalid")
    sys.exit(1)
magic, version, state, owner = struct.unpack(">4sIIi", raw[:16])
if magic != b"VNQG" or version != 1 or raw[16:] != bytes(16) or state not in (0, 1, 2):
    print("invalid")
    sys.exit(1)
print(f"state={state} owner={owner}")
