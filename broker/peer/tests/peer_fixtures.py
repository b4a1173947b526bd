#!/usr/bin/env python3
"""Peer packets of kinds 1 to 10, written from the packet format alone, once as a big-endian and
once as a little-endian sender would. Fields the receiver converts follow the sender's order;
every other multi-byte field is written big-endian in both, so a converted packet of one order
must equal the other order's byte for byte (apart from the order byte itself).
Prints one line per kind: "<kind> <big-endian hex> <little-endian hex>"."""
import struct


class Enc:
    def __init__(self, order):
        self.o = order  # '>' or '<'
        self.b = bytearray()

    def u8(self, v):
        self.b += bytes([v])

    def u16(self, v):
        self.b += struct.pack(self.o + 'H', v)

    def u32(self, v):
        self.b += struct.pack(self.o + 'I', v)

    def u64(self, v):
        self.b += struct.pack(self.o + 'Q', v)

    def f64(self, v):
        self.b += struct.pack(self.o + 'd', v)

    def raw16(self, v):  # not converted: as sent
        self.b += struct.pack('>H', v)

    def raw32(self, v):
        self.b += struct.pack('>I', v)

    def data(self, s):
        self.b += s

    def pad(self, to):
        while len(self.b) % to:
            self.b += b'\0'

    def handle(self, seed):
        self.u16(0x0100 + seed)
        self.u16(0x0200 + seed)
        for k in range(4):
            self.u32(0x03000000 + seed * 16 + k)


def header(e, kind, payload, list_off=0, list_count=0, node_flag=0, no=1, count=1):
    e.u8(1)
    e.u8(1 if e.o == '>' else 2)
    e.u8(1)
    e.u8(kind)
    e.u32(0x11223344)            # sequence number
    e.u64(0x0102030405060708)    # incarnation
    e.u32(0x0000abcd)            # message index
    e.u16(no)
    e.u16(count)
    e.u32(payload)
    e.u16(list_off)
    e.u16(list_count)
    e.u16(node_flag)
    e.data(b'\0' * 14)


def locale(e):
    e.u32(40)
    e.raw32(0x0a0b0c0d)          # the second word is not a field the receiver reads
    for k in range(7):
        e.u32(0x100 + k)
    e.raw32(0x0e0f1011)


def kind1(o):
    p = Enc(o)
    # command header
    p.u16(0x0123)                # class
    p.u16(0x0c04)                # flags
    p.u8(4)                      # genus: a resource-manager command
    p.u8(0x13)                   # client protocol version
    p.u16(32)                    # locale offset
    p.u32(1)                     # commands in the batch
    p.u32(4)                     # four length words
    p.u32(40)
    p.u32(48)
    p.u32(8)
    p.u32(208)
    locale(p)
    # credentials: head, identity "ab", mapped "c", then the token at (5 + 27) & ~7 = 32
    p.u32(48)
    p.u32(0x51)
    p.u32(0x52)
    p.u32(3)
    p.u32(5)
    p.data(b'ab\0c\0' + b'\0' * 7)
    p.u32(0x61)
    p.u32(0x62)
    p.u32(4)
    p.data(b'TOKN')
    # code array: client codes travel as sent
    p.raw16(0x0007)
    p.data(b'\0' * 6)
    # command data: the manager message header
    c = Enc(o)
    c.u32(208 + 0x02000000)
    for k in range(1, 5):
        c.u32(0x1000 + k)        # 4 .. 16
    c.u32(2)                     # 20: two commands
    c.u32(0x1006)                # 24
    c.u32(0x1007)                # 28
    c.u32(0x1008)                # 32
    c.raw32(0x2009)              # 36
    c.u32(72)                    # 40: locale block
    c.raw32(0x200b)              # 44
    c.u32(0x100c)                # 48
    c.raw32(0x200d)              # 52
    c.u32(112)                   # command offsets, the second word of each as sent
    c.raw32(40)
    c.u32(152)
    c.raw32(56)
    locale(c)
    # 0x4011 invoke action: words 8 to 28, a double 1.0 of type 7 at 32
    c.u32(40)
    c.u16(0x4011)
    c.u16(0x0001)
    c.u32(40)                    # value area: empty, at the end
    for k in range(3):
        c.u32(0x3000 + k)
    c.u32(7)                     # 24: type VN_FLOAT64
    c.u32(0x3005)
    c.f64(1.0)
    # 0x4001 validate handles: two
    c.u32(56)
    c.u16(0x4001)
    c.u16(0)
    c.u32(2)
    c.handle(1)
    c.handle(2)
    c.pad(8)
    assert len(c.b) == 208, len(c.b)
    p.data(c.b)
    assert len(p.b) == 336, len(p.b)
    e = Enc(o)
    header(e, 1, len(p.b), list_off=48 + len(p.b), list_count=1, node_flag=1)
    e.data(p.b)
    e.handle(9)
    e.u16(0x0021)
    e.u16(0x0022)
    return e.b


def kind2(o):
    rec = Enc(o)
    rec.data(bytes(range(52)))   # the client response travels in the responder's order
    rec.raw32(64)                # 52: trailer offset
    rec.data(b'\0' * 8)
    rec.u32(0xabcd)              # peer response trailer
    rec.u32(0x11223344)
    rec.u32(3)
    rec.u16(1)
    rec.u16(0)
    rec.u64(0x0a0b0c0d0e0f1011)
    e = Enc(o)
    header(e, 2, 8 + len(rec.b))
    e.u32(len(rec.b))
    e.u32(0)
    e.data(rec.b)
    return e.b


def kind3(o):
    e = Enc(o)
    header(e, 3, 24, list_off=72, list_count=2)
    e.u32(0)
    e.u32(5)
    e.u32(0x77)
    e.u32(6)
    e.u64(0x1122334455667788)
    e.handle(3)
    e.handle(4)
    return e.b


def kind4(o):
    e = Enc(o)
    header(e, 4, 16)
    e.u32(1)
    e.u32(0xabcd)
    e.u32(0x11223344)
    e.u16(0x0123)
    e.u8(4)
    e.u8(0)
    return e.b


def kind56(o, six):
    p = Enc(o)
    name = b'dom\0'
    at = (24 if six else 16) + 16
    p.u16(1)
    p.u16(2)
    p.u16(len(name))
    p.u16(at)
    if six:
        p.u32(0x02030009)
        p.u32(0)
    p.u64(0xfeedface12345678)
    p.u64(0x0000000100000002)
    p.u64(0x0000000300000004)
    p.data(name)
    e = Enc(o)
    header(e, 6 if six else 5, len(p.b))
    e.data(p.b)
    return e.b


def kind7(o):
    e = Enc(o)
    header(e, 7, 16)
    e.u32(0x02030009)
    e.u32(0)
    e.u32(0)
    e.u32(0)
    return e.b


def kind8(o):
    names = [b'ZRQ.Host\0', b'ZRQ.Sensor\0']
    p = Enc(o)
    p.u16(len(names))
    p.u16(4 + 12 * len(names))
    at = 0
    for k, n in enumerate(names):
        p.u32(0x10 + k)
        p.u32(3)
        p.u16(at)
        p.u16(len(n))
        at += len(n)
    for n in names:
        p.data(n)
    e = Enc(o)
    header(e, 8, len(p.b))
    e.data(p.b)
    return e.b


def kind9(o):
    name = b'ZRQ.Host\0'
    e = Enc(o)
    header(e, 9, 12 + len(name))
    e.u32(7)
    e.u32(8)
    e.u16(len(name))
    e.u16(0)
    e.data(name)
    return e.b


def kind10(o):
    name = b'ZRQ.Host\0'
    chunk = b'cdef-bytes'
    e = Enc(o)
    header(e, 10, 24 + len(name) + len(chunk))
    e.u32(7)
    e.u32(8)
    e.u32(len(chunk))
    e.u16(0)
    e.u16(len(name))
    e.u16(24)
    e.u16(len(chunk))
    e.u16(24 + len(name))
    e.u16(0)
    e.data(name)
    e.data(chunk)
    return e.b


def response_record(o, code, error, flags, msg_index, seq, index, tflags, value, word16=0xFFFFFFFF,
                    fixed=56, handles=0, handle_at=None, denied=None, handle_node=0):
    """One kind-2 record as a responder writes it: a client-protocol response head, `fixed`
    bytes in all, then the peer response trailer; every word in the responder's order. With
    `handles`, an enumerate answer: the count at 80 and that many handles from 84; with
    `handle_at`, one handle there (with `handle_node`, handles of class 3 on peer-domain node
    0x1_0000_0000 + handle_node, resource k from 1, instead of the pattern); with `denied`, one text argument of the error (16 bytes:
    type 5, a zero word, the text's offset in the record as 64 bits) and the text."""
    body = Enc(o)
    if handles:
        fixed = max(fixed, 84 + 20 * handles)
    fixed = (fixed + 7) // 8 * 8
    args_at = fixed
    if denied is not None:
        fixed = (args_at + 16 + len(denied) + 1 + 7) // 8 * 8
    body.u32(0)                  # 0: length, set below
    body.u32(code)
    body.u32(0x77)               # 8: the responder's command id
    body.u32(flags)
    body.u32(word16)
    body.u32(0xFFFFFFFF)
    body.u32(0)
    body.u32(0xFFFFFFFF)
    body.u32(error)              # 32
    body.u32(0xFFFFFFFF)
    body.u32(0xFFFFFFFF)
    body.u32(args_at if denied is not None else 0xFFFFFFFF)
    body.u32(1 if denied is not None else 0)  # 48: error count
    body.u32(fixed)              # 52: the trailer's offset
    while len(body.b) < fixed:
        at = len(body.b)
        if denied is not None and at == args_at:
            body.u32(5)
            body.u32(0)
            body.u64(args_at + 16)
            body.data(denied.encode() + b'\0')
        elif handles and at == 80:
            body.u32(handles)
            for k in range(handles):
                if handle_node:
                    body.u16(0x4003)
                    body.u16(0)
                    body.u32(1)
                    body.u32(handle_node)
                    body.u32(k + 1)
                    body.u32(0)
                else:
                    body.handle(k + 1)
        elif handle_at is not None and at == handle_at:
            body.handle(9)
        else:
            body.u8(0)
    body.u32(msg_index)          # the trailer
    body.u32(seq)
    body.u32(index)
    body.u16(tflags)
    body.u16(0)
    body.u64(value)
    b = body.b
    b[0:4] = struct.pack(o + 'I', len(b))
    return bytes(b)


if len(__import__('sys').argv) > 1 and __import__('sys').argv[1] == 'records':
    # One record a line: order ('>' or '<') then key=value fields of response_record (numbers
    # in any base); prints the record's hex.
    import sys
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        kw = {k: (v if k == 'denied' else int(v, 0)) for k, v in (x.split('=') for x in parts[1:])}
        print(response_record(parts[0], **kw).hex())
    sys.exit(0)

makers = {1: kind1, 2: kind2, 3: kind3, 4: kind4, 5: lambda o: kind56(o, False),
          6: lambda o: kind56(o, True), 7: kind7, 8: kind8, 9: kind9, 10: kind10}
for k, f in makers.items():
    print(k, f('>').hex(), f('<').hex())
