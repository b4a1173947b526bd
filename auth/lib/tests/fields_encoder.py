#!/usr/bin/env python3
"""An independent encoder of the tagged fields (Python standard library only).

Builds every case of fields_fixtures.txt from the field layout alone and checks that the file
holds the same bytes; the C++ writers and readers are checked against the same file. With
--write the file is made anew."""
import struct
import sys

sys.dont_write_bytecode = True  # the source tree stays as it is

from tagged import fbytes, fixtures, fstr, f32, f64, idlist, label

OK = "ok"


ARG = {"int": 0xCEB8, "long": 0xCEB9, "longlong": 0xCEBA, "double": 0xCEBB,
       "str": 0xCEBC, "ptr": 0xCEBD}


def errblock(l, e):
    if e is None:
        return fbytes(l, b"")
    b = f32(0xCEB1, e["id"]) + fstr(0xCEB2, e.get("ffdc")) + fstr(0xCEB3, e.get("cat"))
    b += f32(0xCEB4, e.get("set", 0)) + f32(0xCEB5, e.get("num", 0)) + fstr(0xCEB6, e.get("dflt"))
    b += f32(0xCEB7, len(e["args"]))
    for kind, v in e["args"]:
        if kind in ("int", "long", "ptr"):
            b += f32(ARG[kind], v)
        elif kind == "longlong":
            b += f64(ARG[kind], v)
        elif kind == "double":
            b += f64(ARG[kind], 0)  # the value does not travel
        elif kind == "str":
            b += fstr(ARG[kind], v)
        # reserved: no field
    return fbytes(l, b)


def skey(l, ktype, value):
    if not value:
        return b""
    return fbytes(l, f32(0xCEA1, ktype) + fbytes(0xCEA2, value))


ERR_ARGS = {"id": 12, "ffdc": "ffdc-1", "cat": "vnhba.cat", "set": 1, "num": 72,
            "dflt": "2649-136 %1$s %2$f %3$d", "args": [("str", "a"), ("double", 2.5), ("int", 7)]}
ERR_KINDS = {"id": 4, "args": [("long", -2), ("longlong", 0x100000002), ("reserved", None),
                               ("ptr", 0x1234), ("str", None)]}

# (name, expected reader result, bytes). Names say which reader reads them back.
CASES = [
    ("int32_1234", OK, f32(0xB1A0, 0x1234)),
    ("int32_len5", 4, struct.pack(">HI", 0xB1A0, 5) + b"\0\0\x12\x34\0"),
    ("int32_cut", 4, struct.pack(">HI", 0xB1A0, 4) + b"\0\0"),
    ("int64_split", OK, f64(0xB1A4, 0x0000000100000002)),
    ("str_abc", OK, fstr(0xB1A3, "abc")),
    ("str_null", OK, fstr(0xB1A3, None)),
    ("str_empty", OK, fstr(0xB1A3, "")),
    ("str_nozero", 4, fbytes(0xB1A3, b"abc")),
    ("str_pastend", 4, struct.pack(">HI", 0xB1A3, 9) + b"abc\0"),
    ("bytes_3", OK, fbytes(0xB1A5, b"\x01\x02\x03")),
    ("bytes_empty", OK, fbytes(0xB1A5, b"")),
    ("err_null", OK, errblock(0xB1A6, None)),
    ("err_args", OK, errblock(0xB1A6, ERR_ARGS)),
    ("err_kinds", OK, errblock(0xB1A6, ERR_KINDS)),
    ("err_twice_id", 4, fbytes(0xB1A6, f32(0xCEB1, 1) + f32(0xCEB1, 2))),
    ("err_arg_first", 4, fbytes(0xB1A6, f32(0xCEB8, 1) + f32(0xCEB7, 1))),
    ("err_arg_beyond", 4, fbytes(0xB1A6, f32(0xCEB7, 1) + f32(0xCEB8, 1) + f32(0xCEB8, 2))),
    ("err_low_label", 4, fbytes(0xB1A6, f32(0xCEB0, 1))),
    ("err_skip_ok", OK, fbytes(0xB1A6, f32(0xCEB1, 3) + f32(0xCEC0, 2) + b"zz")),
    ("err_skip_pastend", 4, fbytes(0xB1A6, f32(0xCEB1, 3) + f32(0xCEC0, 3) + b"zz")),
    ("err_field_pastblock", 4, fbytes(0xB1A6, struct.pack(">HI", 0xCEB1, 4) + b"\0\0") + b"\0\0"),
    ("err_count_huge", 4, fbytes(0xB1A6, f32(0xCEB7, 0x40000000))),
    ("skey_des", OK, skey(0xB0A9, 0x00010202, bytes(range(0x11, 0x19)))),
    ("skey_missing", OK, skey(0xB0A9, 0x00010202, b"")),
    ("skey_twice", 4, fbytes(0xB0A9, f32(0xCEA1, 1) + f32(0xCEA1, 2))),
    ("idl_two", OK, idlist(0xB0AA, [(1, "node1"), (2, "10.0.0.1")])),
    ("idl_null", OK, idlist(0xB0AA, None)),
    ("idl_three_types", 23, label(0xB0AA) + f32(0xB0F1, 2) + f32(0xB0F2, 1) + fstr(0xB0F3, "a")
     + f32(0xB0F2, 2) + fstr(0xB0F3, "b") + f32(0xB0F2, 1) + fstr(0xB0F3, "c") + label(0xB0FF)),
    ("idl_text_first", 23, label(0xB0AA) + f32(0xB0F1, 1) + fstr(0xB0F3, "a") + f32(0xB0F2, 1)
     + label(0xB0FF)),
    ("idl_text_twice", 23, label(0xB0AA) + f32(0xB0F1, 1) + f32(0xB0F2, 1) + fstr(0xB0F3, "a")
     + fstr(0xB0F3, "b") + label(0xB0FF)),
    ("idl_count_huge", 4, label(0xB0AA) + f32(0xB0F1, 0x10000000) + label(0xB0FF)),
    ("idl_no_end", 4, label(0xB0AA) + f32(0xB0F1, 1) + f32(0xB0F2, 1) + fstr(0xB0F3, "a")),
    ("idl_count_twice", 4, label(0xB0AA) + f32(0xB0F1, 0) + f32(0xB0F1, 0) + label(0xB0FF)),
]


def render():
    lines = ["# Tagged-field fixtures: name, expected reader result (ok or the code), bytes in hex",
             "# ('-' for no bytes). Made by fields_encoder.py; read by the C++ field tests."]
    for name, expect, data in CASES:
        lines.append("%s %s %s" % (name, expect, data.hex() if data else "-"))
    return "\n".join(lines) + "\n"


def main():
    rc = fixtures(sys.argv[-1], render(), sys.argv)
    if rc == 0 and "--write" not in sys.argv:
        print("%d fixtures agree" % len(CASES))
    return rc

if __name__ == "__main__":
    sys.exit(main())
