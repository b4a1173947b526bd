#!/usr/bin/env python3
"""ZRQ.MachRMd against the framework's fake broker (tests/rmf/fakekvq.py), in a network and
mount namespace of its own (run under `unshare -n -m`): the host resource against the
commands beside it, the distribution files of the run root, the device classes over veth
devices named eth7, tr0, fi0 and atm0, program definitions and the host key.

machrm_fake.py --daemon PATH"""
import argparse
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("VN_SOURCE_DIR", ""), "tests/rmf"))
import fakekvq as fk  # noqa: E402
import make_fixtures as fx  # noqa: E402

fail = fk.fail
RM = "ZRQ.MachRM"
CLASSES = {"ZRQ.ATMDevice": 0x40, "ZRQ.EthernetDevice": 0x41, "ZRQ.FDDIDevice": 0x42, "ZRQ.TokenRingDevice": 0x43,
           "ZRQ.Host": 0x44, "ZRQ.Program": 0x45, "ZRQ.HostPublic": 0x46}


def sh(*args):
    r = subprocess.run(list(args), capture_output=True, text=True)
    if r.returncode != 0:
        fail("%s: %s" % (" ".join(args), r.stderr))
    return r.stdout.strip()


class Session:
    def __init__(self, c):
        self.c = c
        self.t = 100

    def send(self, target, command, code):
        self.t += 1
        self.c.send(fk.cmd(self.t, [target], [command]))
        r = fk.expect(self.c, code)
        if r["tracking"] != self.t:
            fail("answer to %d came for %d" % (self.t, r["tracking"]))
        return r

    def enum(self, cls):
        return self.send((2, 0, CLASSES[cls], 0), fx.command(0x4006, b""), 0x4006)

    def bind(self, cls, handles):
        body = struct.pack("<I", len(handles)) + b"".join(h + struct.pack("<I", i + 1) for i, h in enumerate(handles))
        r = self.send((2, 0, CLASSES[cls], 0), fx.command(0x400B, body), 0x400B)
        return [struct.unpack_from("<I", it["raw"], 20)[0] for it in r["items"]]

    def get(self, cls, token, ids):
        r = self.send((3, 0, token, CLASSES[cls] << 16), fx.ids_cmd(0x4013, ids), 0x4013)
        return r["items"]

    def refresh(self, cls):
        r = self.send((2, 0, CLASSES[cls], 0), fx.command(0x400F, b""), 0x400F)
        if r["error"]:
            fail("refresh of %s: %r" % (cls, r["error"]))

    @staticmethod
    def encode(values):
        """Attribute values (id, text or unsigned 32-bit) and their data area."""
        a = fx.Area()
        vals = b""
        for aid, v in values:
            if isinstance(v, str):
                vals += struct.pack("<ii", aid, 8) + a.block(v.encode() + b"\0")
            else:
                vals += struct.pack("<ii", aid, 3) + fx.cell_num("I", v)
        return struct.pack("<II", len(values), 0) + vals, a.b

    def define(self, cls, values):
        vals, area = self.encode(values)
        body = struct.pack("<II", 11, 0) + fx.NULL_CELL + vals
        return self.send((2, 0, CLASSES[cls], 0), fx.area_cmd(0x400D, body, 40 + 16 * len(values), area), 0x400D)

    def set_values(self, target, values):
        vals, area = self.encode(values)
        return self.send(target, fx.area_cmd(0x4014, vals, 24 + 16 * len(values), area), 0x4014)["items"]

    def set_string(self, cls, token, aid, text):
        return self.set_values((3, 0, token, CLASSES[cls] << 16), [(aid, text)])

    def class_get(self, cls, ids):
        return self.send((2, 0, CLASSES[cls], 0), fx.ids_cmd(0x4013, ids), 0x4013)["items"]


def value(item):
    t, w1, w2, area = item["type"], item["w1"], item["w2"], item["area"]
    if item["error"]:
        return ("error", item["error"]["id"])
    if t == 8:
        return area[w1:w1 + w2].rstrip(b"\0").decode()
    if t in (2, 3):
        return w1
    if t in (4, 5):
        return w1 | (w2 << 32)
    if t == 9:
        return area[w1:w1 + w2]
    return (t, w1, w2)


def values(items):
    return {i["id"]: value(i) for i in items}


def start(daemon, root):
    srv, socdir = fk.listen_rmsrv(root, sorted((v, k) for k, v in CLASSES.items()), rm=RM)
    env = dict(os.environ, VN_ROOT=root)
    proc = subprocess.Popen([daemon, "ignored", "-x"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        c = fk.accept_manager(srv, socdir, rm=RM)
        fk.bind_classes(c, *sorted(CLASSES.values()))
    except BaseException:
        fk.reap(proc, srv)  # a manager that never got connected must not outlive the test
        raise
    return proc, srv, Session(c)


def host_checks(s, root):
    (h,) = s.enum("ZRQ.Host")["handles"]
    (tok,) = s.bind("ZRQ.Host", [h])
    v = values(s.get("ZRQ.Host", tok, [0, 4, 7, 10, 8, 9, 2, 12, 13, 99]))
    want = {0: socket.gethostname(), 4: int(sh("nproc", "--all")), 7: sh("uname", "-r"), 10: sh("uname", "-m"),
            8: "Debian", 9: "12.5", 2: 2, 12: ("error", 0x10015), 13: ("error", 0x10015), 99: ("error", 0x18000)}
    if v != want:
        fail("host values %r, want %r" % (v, want))
    # A client's new Name is put back by the next refresh (a read of Name refreshes first).
    r = s.set_string("ZRQ.Host", tok, 0, "renamed")
    if r[0]["error"]:
        fail("set Name: %r" % r[0]["error"])
    if value(s.get("ZRQ.Host", tok, [0])[0]) != socket.gethostname():
        fail("the host name was not put back")
    err = s.set_string("ZRQ.Host", tok, 7, "x")[0]["error"]
    if not err or err["id"] != 0x10005 or err["args"][:1] != ["KernelVersion"]:
        fail("KernelVersion is read-only: %r" % err)
    # The request rules: a repeated class attribute gets one value and 2634-006; a resource
    # attribute named twice is answered twice; an unknown id does not stop a valid change.
    items = s.class_get("ZRQ.Host", [0, 0])
    if [value(i) for i in items] != [1, ("error", 0x18004)] and [value(i) for i in items] != [("error", 0x18004), 1]:
        fail("class attributes read twice: %r" % [value(i) for i in items])
    if [value(i) for i in s.get("ZRQ.Host", tok, [2, 2])] != [2, 2]:
        fail("a resource attribute read twice")
    items = s.set_values((3, 0, tok, CLASSES["ZRQ.Host"] << 16), [(40, "x"), (0, "again"), (0, "twice")])
    got = sorted((i["id"], i["error"]["id"] if i["error"] else 0) for i in items)
    if got != [(0, 0), (0, 0x18004), (40, 0x18000)]:
        fail("change with an unknown id: %r" % got)
    if value(s.class_get("ZRQ.Host", [0])[0]) != 1:
        fail("class Variety")
    err = s.set_values((2, 0, CLASSES["ZRQ.Host"], 0), [(0, 5)])[0]["error"]
    if not err or err["id"] != 0x10005:
        fail("the class Variety is read-only: %r" % err)
    # The distribution changes at a refresh.
    with open(os.path.join(root, "etc/debian_version"), "w") as f:
        f.write("13.1\n")
    s.refresh("ZRQ.Host")
    if value(s.get("ZRQ.Host", tok, [9])[0]) != "13.1":
        fail("the refresh did not take the new distribution version")
    monitoring_checks(s, tok)


def device_checks(s, root):
    for a, b in (("eth7", "tr0"), ("fi0", "atm0")):
        sh("ip", "link", "add", a, "type", "veth", "peer", "name", b)
    s.refresh("ZRQ.EthernetDevice")  # made at the bind, before the devices: the refresh finds them
    names = {}
    for cls in ("ZRQ.EthernetDevice", "ZRQ.TokenRingDevice", "ZRQ.FDDIDevice", "ZRQ.ATMDevice"):
        s.refresh(cls)
        hs = s.enum(cls)["handles"]
        toks = s.bind(cls, hs) if hs else []
        names[cls] = sorted(value(s.get(cls, t, [0])[0]) for t in toks)
    if names != {"ZRQ.EthernetDevice": ["eth7"], "ZRQ.TokenRingDevice": ["tr0"], "ZRQ.FDDIDevice": ["fi0"],
                 "ZRQ.ATMDevice": ["atm0"]}:
        fail("devices by class: %r" % names)
    # 17 devices gone at one refresh: undefined in batches of 16 and 1.
    for i in range(17):
        sh("ip", "link", "add", "eth%d" % (20 + i), "type", "veth", "peer", "name", "p%d" % i)
    s.refresh("ZRQ.EthernetDevice")
    hs = s.enum("ZRQ.EthernetDevice")["handles"]
    if len(hs) != 18:
        fail("18 ethernet devices expected, %d" % len(hs))
    s.bind("ZRQ.EthernetDevice", hs)
    for i in range(17):
        sh("ip", "link", "del", "eth%d" % (20 + i))
    s.t += 1
    s.c.send(fk.cmd(s.t, [(2, 0, CLASSES["ZRQ.EthernetDevice"], 0)], [fx.command(0x400F, b"")]))
    rsps, notes = fk.gather(s.c, 0x400F)
    batches = [len(n["handles"]) for n in notes if n["code"] == 0x2003]
    if sorted(batches) != [1, 16]:
        fail("undefinition batches %r" % batches)
    hs = s.enum("ZRQ.EthernetDevice")["handles"]
    if len(hs) != 1:
        fail("after the removal %d devices" % len(hs))


def monitoring_checks(s, tok):
    """State attributes of the host resource through the framework's monitoring."""
    target = (3, 0, tok, CLASSES["ZRQ.Host"] << 16)
    s.t += 1
    s.c.send(fk.cmd(s.t, [target], [fk.start_cmd([(1, 52), (1, 1), (60, 49)])]))
    st = fk.start_items(fk.expect(s.c, 0x4020))
    if st[52]["error"] or (st[52]["type"], st[52]["w1"]) != (3, 1):
        fail("ActiveMgtScopes at the start: %r" % st[52])
    if not st[1]["error"] or st[1]["error"]["id"] != 0x10015:
        fail("ProcRunQueue is not on the host resource: %r" % st[1])
    if st[49]["error"] or st[49]["type"] != 18:
        fail("LoadAverage at the start: %r" % st[49])
    # The broker's mode 3 (information 0x1003): the scopes become 7 at once.
    err = struct.pack("<IIIIIIH6x", 0x1003, fk.NONE, fk.NONE, 0, 0, fk.NONE, 0)
    body = struct.pack("<III", 2, 32, 0) + err + b"\0" * 12
    s.c.send(struct.pack("<IHHHHII", (1 << 24) | (20 + len(body)), 0x1003, 0, 1, 0, 0, 0) + body)
    _, notes = fk.gather(s.c, None, quiet=1.0)
    vals = [n["values"].get(52) for n in notes if n["code"] == 0x2005]
    if (3, 7, 0) not in vals:
        fail("ActiveMgtScopes after mode 3: %r" % notes)
    s.t += 1
    s.c.send(fk.cmd(s.t, [target], [fk.stop_cmd([52, 49])]))
    fk.expect(s.c, 0x4021)


def program_checks(s):
    r = s.define("ZRQ.Program", [(0, "s1"), (4, "sleep")])
    if r["error"]:
        fail("define: %r" % r["error"])
    h = r["handle"]
    (tok,) = s.bind("ZRQ.Program", [h])
    items = s.get("ZRQ.Program", tok, [0, 4, 2, 6, 5, 3])
    v = values(items)
    if v[0] != "s1" or v[4] != "sleep" or v[2] != 1 or v[6] != 1:
        fail("program values %r" % v)
    nodes = next(i for i in items if i["id"] == 3)
    arr = nodes["area"][nodes["w1"]:nodes["w1"] + nodes["w2"]]
    if nodes["type"] != 16 or struct.unpack_from("<I", arr, 0)[0] != 1:
        fail("NodeIDs of a defined program: %r" % nodes)
    a = fx.Area()
    other = struct.pack("<IIQ", 1, 0, 0x1234)
    vals = struct.pack("<ii", 0, 8) + a.block(b"s5\0") + struct.pack("<ii", 4, 8) + a.block(b"x\0") + \
        struct.pack("<ii", 3, 16) + a.block(other)
    body = struct.pack("<II", 11, 0) + fx.NULL_CELL + struct.pack("<II", 3, 0) + vals
    e = s.send((2, 0, CLASSES["ZRQ.Program"], 0), fx.area_cmd(0x400D, body, 88, a.b), 0x400D)["error"]
    if not e or e["id"] != 0x1000F:
        fail("NodeIDs of another node: %r" % e)
    for vals, eid, arg in (([(0, "s2")], 0x18006, "ProgramName"), ([(0, "s3"), (4, "x"), (6, 1)], 0x18000, "Origin"),
                           ([(0, "s4"), (4, "x"), (5, "owner == 1")], 0x18005, None)):
        e = s.define("ZRQ.Program", vals)["error"]
        if not e or e["id"] != eid or (arg and e["args"][:1] != [arg]):
            fail("define %r: %r" % (vals, e))
    err = s.set_string("ZRQ.Program", tok, 4, "x")[0]["error"]
    if not err or err["id"] != 0x10005:
        fail("set on a program: %r" % err)
    r = s.send((2, 0, CLASSES["ZRQ.Program"], 0), fk.undefine_cmd(h), 0x400E)
    if r["error"] or s.enum("ZRQ.Program")["handles"]:
        fail("undefine: %r" % r["error"])


def matchset_checks(s, root):
    """A match set of the first shape defines one resource, a second reuses it; Processes of a
    program reported when its process starts and ends; the second stop deletes the resource."""
    cls = (2, 0, CLASSES["ZRQ.Program"], 0)
    # Recovery complete for the class: an unused implicit resource may go from now on.
    s.c.send(struct.pack("<IHHHHII", (1 << 24) | 20, 0x1006, 0, 2, 0, CLASSES["ZRQ.Program"], 0))
    time.sleep(0.3)
    sel = 'ProgramName == "vnhsleep9"'
    h = s.send(cls, fk.match_cmd(1, 1, 0, sel), 0x4023)["handles"]
    if len(h) != 1 or s.send(cls, fk.match_cmd(1, 2, 0, sel), 0x4023)["handles"] != h:
        fail("match-set starts %r" % h)
    (h,) = h
    (tok,) = s.bind("ZRQ.Program", [h])
    v = values(s.get("ZRQ.Program", tok, [0, 5, 6]))
    if v != {0: "ProgramName == 'vnhsleep9'", 5: "", 6: 0}:
        fail("implicit resource %r" % v)
    e = s.send(cls, fk.undefine_cmd(h), 0x400E)["error"]
    if not e or e["id"] != 0x1000D:
        fail("an implicit resource cannot be undefined: %r" % e)
    target = (3, 0, tok, CLASSES["ZRQ.Program"] << 16)
    s.t += 1
    s.c.send(fk.cmd(s.t, [target], [fk.start_cmd([(1, 1)])]))
    st = fk.start_items(fk.expect(s.c, 0x4020))
    if st[1]["error"] or st[1]["type"] != 11:
        fail("Processes at the start: %r" % st[1])
    binary = os.path.join(root, "vnhsleep9")
    shutil.copy("/bin/sleep", binary)

    def processes_note(within):
        end = time.time() + within
        while time.time() < end:
            m = s.c.next(timeout=max(0.1, end - time.time()))
            if m[3] == 1:
                n = fk.note(m)
                if n["code"] == 0x2005 and 1 in n["values"]:
                    return n
        fail("no Processes report within %d s" % within)

    proc = subprocess.Popen([binary, "60"])
    try:
        processes_note(14)  # the start, at the next poll (every 10 s; room for a loaded machine)
    finally:
        proc.kill()
        proc.wait()
    processes_note(14)  # the end, at the next dead-process check
    s.t += 1
    s.c.send(fk.cmd(s.t, [target], [fk.stop_cmd([1])]))
    fk.expect(s.c, 0x4021)
    s.send(cls, fx.command(0x4024, struct.pack("<II", 1, 1)), 0x4024)
    if s.enum("ZRQ.Program")["handles"] != [h]:
        fail("the first stop kept the resource")
    s.t += 1
    s.c.send(fk.cmd(s.t, [cls], [fx.command(0x4024, struct.pack("<II", 1, 2))]))
    rsps, notes = fk.gather(s.c, 0x4024)
    if [r["error"] for r in rsps if r["code"] == 0x4024] != [None]:
        fail("second stop %r" % rsps)
    if not any(n["code"] == 0x2003 and n["handles"] == [h] for n in notes):
        fail("no undefinition of the implicit resource: %r" % notes)
    if s.enum("ZRQ.Program")["handles"]:
        fail("the second stop did not delete the resource")


def hostkey_checks(s, root):
    token = bytes([0, 2, 0, 1, 0, 0, 0x20, 0x02]) + b"\x30\x81\x89" + bytes(range(40))
    (h,) = s.enum("ZRQ.HostPublic")["handles"]
    (tok,) = s.bind("ZRQ.HostPublic", [h])
    table = os.path.join(root, "var/vn/IW/registry/local_tree/ZRQ,HostPublic,Resources")
    v = values(s.get("ZRQ.HostPublic", tok, [4, 1]))
    if v[1] != 1 or v[4] not in (b"", b"\0\0\0\0"):
        fail("no key yet: %r" % v)
    with open(os.path.join(root, "var/vn/cfg/vn_has.pkf"), "wb") as f:
        f.write(token)
    v = values(s.get("ZRQ.HostPublic", tok, [4]))
    if token not in v[4]:
        fail("PublicKeyBinary %r" % v[4])
    before = open(table, "rb").read()
    s.get("ZRQ.HostPublic", tok, [4, 3])
    if open(table, "rb").read() != before:
        fail("an unchanged key was written again")
    os.unlink(os.path.join(root, "var/vn/cfg/vn_has.pkf"))
    v = values(s.get("ZRQ.HostPublic", tok, [4]))
    if token in v[4]:
        fail("a missing token must empty the key")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    a = ap.parse_args()
    root = tempfile.mkdtemp(prefix="machrm_")
    os.makedirs(os.path.join(root, "etc"))
    os.makedirs(os.path.join(root, "var/vn/cfg"), exist_ok=True)
    with open(os.path.join(root, "etc/debian_version"), "w") as f:
        f.write("12.5 and more\n")
    # This namespace's devices in /sys/class/net.
    sh("mount", "-t", "sysfs", "none", "/sys")
    proc = srv = None
    try:
        proc, srv, s = start(a.daemon, root)
        host_checks(s, root)
        device_checks(s, root)
        program_checks(s)
        matchset_checks(s, root)
        hostkey_checks(s, root)
        fk.stop_toy(proc)
    finally:
        if proc:
            fk.reap(proc, srv)
            err = proc.stderr.read().decode(errors="replace")
            if err:
                print(err)
        shutil.rmtree(root, ignore_errors=True)
    print("machrm_fake: passed")


if __name__ == "__main__":
    main()
