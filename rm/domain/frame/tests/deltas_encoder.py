#!/usr/bin/env python3
"""An independent writer of the class-action messages of starting nodes, configuration deltas,
connectivity tests and domain state (Python standard library only).

Builds every case of fixtures/deltas_fixtures.txt from the element layouts alone and checks that
the file holds the same lines; the C++ operations (asking side) and the serving double (answering
side) are checked against the same file. With --write the file is made anew.

Element forms: s:TEXT string, h:HEADER.ID0.ID1.ID2.ID3 resource handle (hex words), u32:DECIMAL,
u64:0xHEX, b:* a binary whose bytes the case does not fix (change streams, versions), as:A,B
array of strings."""
import sys

sys.dont_write_bytecode = True

DOMAIN = "dom1"
HANDLE = "h:%08x.%08x.%08x.%08x.%08x" % (0, 0x1A2B3C4D, 2, 0x80000001, 0)
ACTIVE = "2.5.0.0"
TS, GS, KVQ = 12347, 12348, 657
TARGET_ID, TARGET_NUMBER = 0x7602, 2


def u32(v):
    return "u32:%d" % v


def u64(v):
    return "u64:0x%x" % v


def s(t):
    return "s:" + t


ANY_BINARY = "b:*"

# name, side, action, elements
CASES = [
    # StartNode: domain, handle, the caller's version, first address index, address count, addresses
    ("startnode_request", "request", "StartNode", [s(DOMAIN), HANDLE, u64(5), u32(0), u32(1), s("10.9.0.1")]),
    ("startnode_answer_started", "answer", "StartNode", [u32(0), u64(TARGET_ID)]),
    ("startnode_answer_not_defined", "answer", "StartNode", [u32(4), u64(TARGET_ID)]),
    # InitConfig: domain, handle, the target's number, active version, mixed, three ports, the configuration
    ("initconfig_request", "request", "InitConfig",
     [s(DOMAIN), HANDLE, u32(TARGET_NUMBER), s(ACTIVE), u32(0), u32(TS), u32(GS), u32(KVQ), ANY_BINARY]),
    ("removeconfig_request", "request", "RemoveConfig", [s(DOMAIN), HANDLE]),
    # GetConfigDeltas: domain, handle, versions, and the force word only when forced
    ("getconfigdeltas_request", "request", "GetConfigDeltas", [s(DOMAIN), HANDLE, ANY_BINARY]),
    ("getconfigdeltas_request_forced", "request", "GetConfigDeltas", [s(DOMAIN), HANDLE, ANY_BINARY, u32(1)]),
    ("getconfigdeltas_answer", "answer", "GetConfigDeltas", [ANY_BINARY]),
    # TestNetConnectivity: the addresses to test from, then one array per group of addresses to reach
    ("testnet_request", "request", "TestNetConnectivity", ["as:10.9.0.1", "as:10.9.1.1"]),
    ("testnet_answer", "answer", "TestNetConnectivity", [u32(1)]),
    # GetDomainState: the options word; the answer's long form for an active domain
    ("getdomainstate_request", "request", "GetDomainState", [u32(0)]),
    ("getdomainstate_answer_online", "answer", "GetDomainState",
     [u32(0), u32(1), HANDLE, u64(0x1234), u32(2), u32(5), u32(1), u32(3), u64(0x7605)]),
    ("getdomainstate_answer_offline", "answer", "GetDomainState", [u32(0), u32(2)]),
]


def text():
    lines = ["# Class-action message fixtures: name, side, action, elements (see deltas_encoder.py).",
             "# Made by deltas_encoder.py; read by the operations' tests and the serving double's."]
    for name, side, action, elems in CASES:
        lines.append(" ".join([name, side, action] + elems))
    return "\n".join(lines) + "\n"


def main():
    args = sys.argv[1:]
    write = "--write" in args
    args = [a for a in args if a != "--write"]
    if len(args) != 1:
        print("usage: deltas_encoder.py [--write] FIXTURES", file=sys.stderr)
        return 2
    want = text()
    if write:
        with open(args[0], "w") as f:
            f.write(want)
        return 0
    with open(args[0]) as f:
        have = f.read()
    if have != want:
        print("fixtures differ from the encoder's", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
