#!/usr/bin/env python3
"""An independent encoder of the version-two records (Python standard library only).

Builds every case of records_fixtures.txt from the record layout alone and checks that the
file holds the same bytes; the C++ writers and readers are checked against the same file.
With --write the file is made anew."""
import os
import struct
import sys

sys.dont_write_bytecode = True  # the source tree stays as it is

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "lib", "tests"))
from tagged import fbytes, fixtures, fstr, f32, f64, idlist, label  # noqa: E402


def request(magic=0, version=0, flags=0, name=None, host=None, ccdb=b""):
    return (f32(0xB1A0, magic) + f32(0xB1A1, version) + f32(0xB1A2, flags) + fstr(0xB1A3, name)
            + fstr(0xB1A4, host) + fbytes(0xB1A5, ccdb) + label(0xB1AF))


def reply(status=0, ctx=0, name=None, host=None, skey=b"", ccdb=b""):
    return (f32(0xB1B0, 0x7265706C) + f32(0xB1B1, 1) + f32(0xB1B2, 0) + f32(0xB1B3, status)
            + fbytes(0xB1B4, b"") + f32(0xB1B5, ctx) + fstr(0xB1B6, name) + fstr(0xB1B7, host)
            + fbytes(0xB1B8, skey) + fbytes(0xB1B9, ccdb) + label(0xB1BF))


def ccdb(cred, sig):
    return (f32(0xB1C0, 0x63636462) + f32(0xB1C1, 1) + f32(0xB1C2, 0) + fbytes(0xB1C3, cred)
            + fbytes(0xB1C4, sig) + label(0xB1CF))


NODE = "0x00000000deadbeef"


def cred(flags, time=1700000000, nonce=0x0102030405060708, owner="alice",
         hosts=((1, "node1"),), target="svc", thost=((1, "node2"),), skey=b""):
    b = (f32(0xB1D0, 0x63726564) + f32(0xB1D1, 1) + f32(0xB1D2, flags) + f32(0xB1D3, 1)
         + f64(0xB1D4, time) + f64(0xB1D5, nonce) + fstr(0xB1D6, owner))
    if flags & 0x10000000 and flags & 0x4:
        b += idlist(0xB1D7, [(4, NODE)])
    return (b + idlist(0xB1D8, list(hosts)) + fstr(0xB1D9, target) + idlist(0xB1DA, list(thost))
            + fbytes(0xB1DB, skey) + label(0xB1DF))


def fields(rec):
    """Splits a record's top-level fields (each list field counted as one)."""
    out, i = [], 0
    while i < len(rec):
        (l,) = struct.unpack(">H", rec[i:i + 2])
        if l in (0xB1AF, 0xB1BF, 0xB1CF, 0xB1DF):
            break
        (n,) = struct.unpack(">I", rec[i + 2:i + 6])
        out.append(rec[i:i + 6 + n])
        i += 6 + n
    return out


REQ = request(0x72657175, 1, 0x2, "kvqd", "node2", b"\x01\x02")
# (name, expected reader result, bytes)
CASES = [
    ("ccdb_example", "ok", ccdb(b"\x01\x02\x03", b"\xaa\xbb")),
    ("request_empty", "ok", request()),
    ("request_full", "ok", REQ),
    ("request_reordered", "ok", b"".join(reversed(fields(REQ))) + label(0xB1AF)),
    ("request_no_end", "ok", REQ[:-2]),
    ("request_trailing", "ok", REQ + b"\xde\xad\xbe\xef"),
    ("request_unknown_label", "ok", REQ[:-2] + f32(0xB1AC, 0) + label(0xB1AF)),
    ("request_name_twice", "4", REQ[:-2] + fstr(0xB1A3, "x") + label(0xB1AF)),
    ("request_low_label", "4", f32(0xB19F, 1) + REQ),
    ("reply_starts_end_label", "4", label(0xB1AF) + reply()),
    ("reply_then", "ok", reply(0, 43200, "alice", "node1", b"\x11\x22", b"\x33")),
    ("reply_no_context", "ok", reply(0, -1, "alice", "node1")),
    ("cred_client_nodeid", "ok", cred(0x10000004)),
    ("cred_nodeid_flag_alone", "ok", cred(0x4)),
    ("cred_server", "ok", cred(0x20000000, skey=b"\x55\x66\x77")),
    ("cred_time_nonce_extremes", "ok", cred(0x10000000, time=-1, nonce=0xFFFFFFFFFFFFFFFF)),
    ("cred_two_target_hosts", "13", cred(0x10000000, thost=((1, "node2"), (2, "10.0.0.2")))),
    ("cred_no_target_host", "13", cred(0x10000000, thost=())),
    ("cred_two_hosts", "ok", cred(0x10000000, hosts=((1, "node1"), (2, "10.0.0.1")))),
]


def render():
    lines = ["# Version-two record fixtures: name, expected reader result (ok or the code), bytes",
             "# in hex. Made by records_encoder.py; read by the C++ record tests."]
    lines += ["%s %s %s" % (n, e, b.hex()) for n, e, b in CASES]
    return "\n".join(lines) + "\n"


def main():
    assert len(CASES[0][2]) == 49 and len(CASES[1][2]) == 50
    return fixtures(sys.argv[-1], render(), sys.argv)

if __name__ == "__main__":
    sys.exit(main())
