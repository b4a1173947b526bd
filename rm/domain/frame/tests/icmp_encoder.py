#!/usr/bin/env python3
"""An independent encoder of ICMP datagrams as a raw IPv4 socket hands them over (Python
standard library only): an IPv4 header (RFC 791) and an ICMP message (RFC 792).

Builds every case of fixtures/icmp_fixtures.txt and checks that the file holds the same bytes;
the C++ ping tests read the same file, and the fuzz target's seeds are its datagrams. The
identifier of the test double is 0x1234; identifier and sequence stand in the sender's own
(here little-endian) order, as the requester writes them. With --write the file is made anew,
with --corpus DIR the datagrams are written there too."""
import os
import struct
import sys

sys.dont_write_bytecode = True
# The fixture file's check and rewrite, shared with the other encoders.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../auth/lib/tests"))
from tagged import fixtures  # noqa: E402

IDENT = 0x1234


def cksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def ip(src, dst, payload_len, words=5, ihl=None):
    opts = b"\x01" * (4 * words - 20)  # NOP options fill a longer header
    hdr = struct.pack("!BBHHHBBH4s4s", 0x40 | (words if ihl is None else ihl), 0, 4 * words + payload_len,
                      0x1c46, 0, 64, 1, 0, bytes(map(int, src.split("."))), bytes(map(int, dst.split("."))))
    hdr += opts
    return hdr[:10] + struct.pack("!H", cksum(hdr)) + hdr[12:]


def icmp(type_, code, ident, seq, data_len=56):
    body = struct.pack("<HH", ident, seq) + bytes(data_len)
    msg = struct.pack("!BBH", type_, code, 0) + body
    return msg[:2] + struct.pack("!H", cksum(msg)) + msg[4:]


def datagram(type_, code, ident=IDENT, seq=1, data_len=56, words=5, ihl=None, src="10.0.0.2", dst="10.0.0.1"):
    m = icmp(type_, code, ident, seq, data_len)
    return ip(src, dst, len(m), words, ihl) + m


REQUEST = icmp(8, 0, IDENT, 1)  # the 64 bytes our requester sends

CASES = [
    # name, 1 = an answer of ours, bytes
    ("reply", "1", datagram(0, 0)),
    ("reply_min", "1", datagram(0, 0, data_len=0)),
    ("reply_options", "1", datagram(0, 0, words=15, data_len=0, src="192.168.7.9", dst="192.168.7.1")),
    ("reply_short", "0", datagram(0, 0, data_len=0)[:27]),
    ("reply_options_short", "0", datagram(0, 0, words=15, data_len=0)[:67]),
    ("ihl_4", "0", datagram(0, 0, ihl=4)),
    ("ihl_0", "0", datagram(0, 0, ihl=0)),
    # forged: our identifier, but a destination-unreachable report
    ("unreachable_ours", "0", datagram(3, 1)),
    # our own request to a local address, as the raw socket sees it
    ("request_ours", "0", ip("127.0.0.1", "127.0.0.1", 64) + REQUEST),
    ("reply_code1", "0", datagram(0, 1)),
    ("reply_seq2", "0", datagram(0, 0, seq=2)),
    ("reply_other_ident", "0", datagram(0, 0, ident=0x4321)),
    ("header_only", "0", datagram(0, 0)[:20]),
    ("one_byte", "0", b"\x45"),
    ("empty", "0", b""),
    ("request", "-", REQUEST),
]


def render():
    lines = ["# ICMP datagrams (IP header first): name, 1 when it is an echo reply of ours, bytes in hex.",
             "# Made by icmp_encoder.py; read by the C++ ping tests; \"request\" is the request we send."]
    lines += ["%s %s %s" % (n, e, b.hex() if b else "-") for n, e, b in CASES]
    return "\n".join(lines) + "\n"


def main():
    assert len(REQUEST) == 64 and cksum(REQUEST) == 0
    assert len(datagram(0, 0, words=15, data_len=0)) == 68
    if "--corpus" in sys.argv:
        d = sys.argv[sys.argv.index("--corpus") + 1]
        os.makedirs(d, exist_ok=True)
        for n, _, b in CASES:
            with open(os.path.join(d, n), "wb") as f:
                f.write(b)
    return fixtures(sys.argv[-1], render(), sys.argv)


if __name__ == "__main__":
    sys.exit(main())
