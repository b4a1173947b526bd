#!/usr/bin/env python3
"""A protocol-16 client of the broker for the events tests (the client library speaks 22 only):
starts a session at 16 with the independent encoder of tests/session, registers by handle
(code 4) on an attribute, prints "registered", then prints the first event it gets as
"event code=0x.. error=0x.. flags=0x.." and ends.

usage: p16_events.py SOCKET HANDLE_HEX EXPRESSION"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "session"))
import pclient  # noqa: E402

NONE = 0xFFFFFFFF


def register(c, handle, expr):
    """The register-by-handle command: reg id 16, handle 32, options 52, expression 56, no re-arm
    60, no attribute names 64; the expression after the fixed part."""
    c.ids += 1
    text = pclient.pad8(expr.encode() + b"\0")
    body = bytearray(72) + text
    struct.pack_into(c.o + "IIIIIII", body, 0, len(body), 0x40000004, c.ids, 0, 7, NONE, 0)
    struct.pack_into(c.o + "I", body, 28, NONE)
    body[32:52] = handle
    struct.pack_into(c.o + "IIIII", body, 52, 0, 72, NONE, 0, 0)
    return bytes(body)


def records(c):
    """The records of the next reply message as (code, error, word 56 or None); the header in the
    client's order, each record in the daemon's (as pclient reads them), 56-byte records too."""
    head = c.recv_exact(4)
    total = struct.unpack(c.o + "I", head)[0]
    m = head + c.recv_exact(total - 4)
    first, n = struct.unpack_from(c.o + "II", m, 20)
    offs = [first] + [struct.unpack_from(c.o + "I", m, 32 + 4 * i)[0] for i in range(n - 1)]
    out = []
    for off in offs:
        ro = "<" if struct.unpack_from("<I", m, off)[0] <= total - off else ">"
        ln = struct.unpack_from(ro + "I", m, off)[0]
        w = struct.unpack_from(ro + "%dI" % (ln // 4), m, off)
        out.append((w[1], w[8], w[14] if len(w) > 14 else None))
    return out


def main():
    path, handle, expr = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3]
    c = pclient.Client(path, "<")
    pclient.p16(c)
    c.s.sendall(c.message([register(c, handle, expr)]))
    code, error, _ = records(c)[0]
    if error:
        print("refused 0x%x" % error, flush=True)
        return 1
    print("registered", flush=True)
    c.s.settimeout(30)
    while True:
        for code, error, flags in records(c):
            if code & 0x20000000:
                print("event code=0x%x error=0x%x flags=0x%x" % (code, error, flags), flush=True)
                return 0


if __name__ == "__main__":
    sys.exit(main())
