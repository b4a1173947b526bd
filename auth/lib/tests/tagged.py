"""The framing of tagged fields, shared by the independent encoders of the fields and of the
records built from them (Python standard library only): a field is a 16-bit label, a 32-bit
length and the value, all big-endian; an end label is a label alone."""
import struct


def label(l):
    return struct.pack(">H", l)


def f32(l, v, length=4):
    return struct.pack(">HII", l, length, v & 0xFFFFFFFF)


def f64(l, v):
    return struct.pack(">HIQ", l, 8, v & 0xFFFFFFFFFFFFFFFF)


def fbytes(l, b):
    return struct.pack(">HI", l, len(b)) + b


def fstr(l, s):
    """A text with its 0 byte; None is a field of length 0."""
    return fbytes(l, b"" if s is None else s.encode("utf-8") + b"\0")


def idlist(l, entries):
    """A host identity list: its count, then a type and a text per entry, then its end label."""
    b = label(l) + f32(0xB0F1, len(entries or []))
    for t, text in entries or []:
        b += f32(0xB0F2, t) + fstr(0xB0F3, text)
    return b + label(0xB0FF)


def fixtures(path, want, argv):
    """With --write the fixture file is made anew; otherwise it must hold `want`: 0, or 1 with
    the lines that differ."""
    if "--write" in argv:
        with open(path, "w") as f:
            f.write(want)
        return 0
    with open(path) as f:
        have = f.read()
    if have == want:
        return 0
    for a, b in zip(have.splitlines(), want.splitlines()):
        if a != b:
            print("differs:\n  file:    %s\n  encoder: %s" % (a, b))
    print("fixture file and encoder disagree")
    return 1
