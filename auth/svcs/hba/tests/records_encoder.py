#!/usr/bin/env python3
"""An independent encoder of the four records of host-based authentication version one
(Python standard library only).

Builds every case of records_fixtures.txt from the record layout alone and checks that the
file holds the same bytes; the C++ writers and readers are checked against the same file.
With --write the file is made anew.

A line: name, record kind, expected reader result and the bytes in hex. The result "ok" says
the record reads and the writer makes the same bytes again; "read" that it reads but is not
written that way (skipped labels, another order, bytes after the end); "code:row" a refusal
with that code and message-table row."""
import os
import struct
import sys

sys.dont_write_bytecode = True  # the source tree stays as it is

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "lib", "tests"))
from tagged import fbytes, fixtures, fstr, f32, idlist, label  # noqa: E402


def skey(l, ktype, key):
    return fbytes(l, f32(0xCEA1, ktype) + fbytes(0xCEA2, key))


REQ, REP, CRD, ENC = 0xB0A0, 0xB0B0, 0xB0C0, 0xB0E0


def request(flags=0, name="root", host="vm", creds=b"", magic=0x7675646F, version=1):
    return (f32(0xB0A1, magic) + f32(0xB0A2, version) + f32(0xB0A3, flags) + fstr(0xB0A4, name) +
            fstr(0xB0A5, host) + fbytes(0xB0A6, creds) + label(0xB0AF))


def reply(status=0, key=None, creds=b"", cid=None, flags=0):
    body = f32(0xB0B1, 0x70656D74) + f32(0xB0B2, 1) + f32(0xB0B3, flags) + f32(0xB0B4, status) + fbytes(0xB0B5, b"")
    if key is not None:
        body += skey(0xB0B6, 0x00010202, key)
    return body + fbytes(0xB0B7, creds) + fstr(0xB0B8, cid) + label(0xB0BF)


def creds_v1(host="vm", enc=b"\x5a" * 4):
    return f32(0xB0C1, 0x67616B6E) + f32(0xB0C2, 1) + f32(0xB0C3, 0) + fstr(0xB0C4, host) + fbytes(0xB0C5, enc) + label(0xB0CF)


def creds_v2(entries, tidtype=2, enc=b"\x5a" * 4):
    return (f32(0xB0C1, 0x67616B6E) + f32(0xB0C2, 2) + f32(0xB0C3, tidtype) + idlist(0xB0C4, entries) +
            fbytes(0xB0C5, enc) + label(0xB0CF))


def enc_fields_v1(ts=1700000000, host="vm", user="nobody", target="root@vm", ktype=0x00010202, kval=b"\x11" * 64):
    return [f32(0xB0E1, 0x7A6F726C), f32(0xB0E2, 1), f32(0xB0E3, ts), fstr(0xB0E4, host), fstr(0xB0E5, user),
            fstr(0xB0EA, target), fbytes(0xB0E6, b""), f32(0xB0E7, ktype), fbytes(0xB0E8, kval), fbytes(0xB0E9, b"")]


def cases():
    c = []
    add = lambda name, kind, result, data: c.append((name, kind, result, data))
    add("req_full", "request", "ok", request(0x800, "root", "vm", b"\x01\x02\x03"))
    add("req_absent_texts", "request", "ok", request(0x400000, None, None, b""))
    add("req_end_only", "request", "read", label(0xB0AF))
    skipped = request()[:-2] + f32(0xB0A7, 3) + b"\x01\x02\x03" + label(0xB0AF)
    add("req_skip_len4", "request", "read", skipped)
    add("req_skip_len8", "request", "4:72", request()[:-2] + f32(0xB0A7, 3, 8) + b"\0" * 4 + label(0xB0AF))
    add("req_label_b0a0", "request", "4:72", f32(0xB0A0, 1) + request())
    add("req_after_end", "request", "read", request() + b"\xde\xad")
    add("req_no_end", "request", "read", request()[:-2])
    add("req_field_past_end", "request", "4:72", f32(0xB0A1, 0x7675646F) + struct.pack(">HI", 0xB0A6, 9) + b"\x01")
    add("rep_success_no_key", "reply", "ok", reply(0, None, b"\x07" * 5, None))
    add("rep_key_and_id", "reply", "ok", reply(0, b"\x01\x23\x45\x67\x89\xab\xcd\xef", b"", "nobody@vm", 1))
    add("rep_status_twice", "reply", "4:34", reply()[:-2] + f32(0xB0B4, 5) + label(0xB0BF))
    add("crd_v1", "creds", "ok", creds_v1())
    add("crd_v2_empty_list", "creds", "ok", creds_v2([]))
    add("crd_v2_two_ids", "creds", "ok", creds_v2([(2, "10.0.0.1"), (2, "::1")]))
    add("crd_host_before_version", "creds", "4:72",
        f32(0xB0C1, 0x67616B6E) + fstr(0xB0C4, "vm") + f32(0xB0C2, 1) + f32(0xB0C3, 0) + fbytes(0xB0C5, b"\1") + label(0xB0CF))
    add("crd_without_c3", "creds", "4:29",
        f32(0xB0C1, 0x67616B6E) + f32(0xB0C2, 1) + fstr(0xB0C4, "vm") + fbytes(0xB0C5, b"\1") + label(0xB0CF))
    add("crd_version_3", "creds", "4:72",
        f32(0xB0C1, 0x67616B6E) + f32(0xB0C2, 3) + f32(0xB0C3, 0) + fstr(0xB0C4, "vm") + fbytes(0xB0C5, b"\1") + label(0xB0CF))
    f = enc_fields_v1()
    add("enc_v1_target_sixth", "encdata", "ok", b"".join(f) + label(0xB0EF))
    moved = f[:5] + f[6:] + [f[5]]
    add("enc_v1_target_last", "encdata", "read", b"".join(moved) + label(0xB0EF))
    add("enc_v1_no_key", "encdata", "ok", b"".join(enc_fields_v1(ktype=0, kval=b"")) + label(0xB0EF))
    add("enc_label_b0e0", "encdata", "4:72", f32(0xB0E0, 0) + b"".join(f) + label(0xB0EF))
    add("enc_missing_spare", "encdata", "4:29", b"".join(f[:9]) + label(0xB0EF))
    v2 = [f32(0xB0E1, 0x7A6F726C), f32(0xB0E2, 2), f32(0xB0E3, 1700000000), idlist(0xB0E4, [(1, "vm")]),
          fstr(0xB0E5, "nobody"), idlist(0xB0EA, [(2, "root@vm")]), fbytes(0xB0E6, b""), f32(0xB0E7, 0),
          fbytes(0xB0E8, b""), fbytes(0xB0E9, b"")]
    add("enc_v2_lists", "encdata", "ok", b"".join(v2) + label(0xB0EF))
    return c


def main():
    path = sys.argv[-1]
    lines = ["# HBA v1 record fixtures: name, kind, expected reader result (ok: reads and writes back the",
             "# same bytes; read: reads only; code:row refused), bytes in hex. Made by records_encoder.py."]
    lines += ["%s %s %s %s" % (n, k, r, d.hex()) for n, k, r, d in cases()]
    return fixtures(path, "\n".join(lines) + "\n", sys.argv)

if __name__ == "__main__":
    sys.exit(main())
