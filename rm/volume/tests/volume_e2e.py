#!/usr/bin/env python3
"""ZRQ.VolumeRMd on real file systems, driven by the framework's fake broker.

Image files (ext2, ext3, ext4, a reiserfs superblock written here, swap) on loop devices this
test attaches and detaches itself; the manager and every mount live in a private mount
namespace. Only the test's own devices are asserted on (other loops of the machine may show up
in the partition list). Without loop devices (or root, or unshare) the test is skipped: the unit
tests run the same probes on the image files.

volume_e2e.py --rmd PATH"""
import argparse
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("VN_SOURCE_DIR", os.path.join(HERE, "../../.."))
sys.path.insert(0, os.path.join(SRC, "tests/rmf"))
import fakekvq as fk  # noqa: E402
import make_fixtures as fx  # noqa: E402

SKIP = 77
fk.RM = "ZRQ.VOLUMERM"
fk.CID = 0x60
CID = fk.CID

# Attribute ids of the resources.
A = {"ResourceHandle": 0, "Name": 1, "Variety": 2, "MountPoint": 5, "MountDir": 6, "Dev": 7, "Vfs": 8,
     "Permissions": 11, "Size": 14, "Frag": 15, "FsState": 21, "ErrorsBehavior": 22, "ReservedBlock": 23,
     "MountCount": 24, "MaxMntCount": 25, "NoDev": 26, "NoSuid": 27, "DumpInterval": 28, "FsckPass": 29,
     "BlockSize": 30}


def fail(msg):
    raise AssertionError(msg)


def sh(*args, check=True):
    r = subprocess.run(list(args), capture_output=True, text=True)
    if check and r.returncode:
        fail("%s: %s" % (" ".join(args), r.stderr))
    return r.stdout


def value(item):
    t, w1, w2 = item["type"], item["w1"], item["w2"]
    if item["error"]:
        return ("error", item["error"]["id"])
    if t == 8:
        return item["area"][w1:w1 + w2].rstrip(b"\0").decode()
    if t == 2:
        return struct.unpack("<i", struct.pack("<I", w1))[0]
    if t == 3:
        return w1
    if t == 5:
        return w1 | (w2 << 32)
    return ("type", t)


class Manager:
    def __init__(self, rmd, root):
        self.root = root
        stale = os.path.join(root, "var/vn/IW/soc/vq/rmsrv")
        if os.path.exists(stale):
            os.unlink(stale)  # the listener of an earlier fake broker
        self.srv, self.socdir = fk.listen_rmsrv(root, [(CID, "ZRQ.FileSystem")], rm=fk.RM)
        env = dict(os.environ, VN_ROOT=root)
        self.proc = subprocess.Popen([rmd], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self._connect()
        except BaseException:
            self.close()  # a manager that never got connected must not outlive the test
            raise

    def _connect(self):
        # The identification names the manager as its class definition and ".mdef" do.
        rd, _, _ = select.select([self.srv], [], [], 15)
        if not rd:
            fail("no identification")
        idc, _ = self.srv.accept()
        ident = fk.recv_stream(idc)[0]
        idc.close()
        name = ident[32:ident.index(b"\0", 32)].decode()
        if (struct.unpack_from("<H", ident, 4)[0], name, struct.unpack_from("<H", ident, 20)[0]) != (0x2001, fk.RM, 2):
            fail("identification %r" % ((hex(struct.unpack_from("<H", ident, 4)[0]), name),))
        self.c = fk.connect_manager(self.socdir, rm=fk.RM)
        self.notes = []
        fk.bind_classes(self.c, CID)
        self.tracking = 100
        self.tokens = {}

    def send(self, target, command, code):
        """The response to one command; notifications that come first are kept in self.notes."""
        self.tracking += 1
        self.c.send(fk.cmd(self.tracking, [target], [command]))
        while True:
            m = self.c.next(timeout=20)
            if m[3] == 1:
                self.notes.append(fk.note(m))
                continue
            r = fk.response(m)
            if r["code"] != code or not r["flags"] & 1:
                fail("expected the last response 0x%x, got 0x%x" % (code, r["code"]))
            return r

    def take_notes(self, quiet=0.5):
        while not self.c.quiet(quiet):
            m = self.c.next()
            if m[3] != 1:
                fail("a response nobody asked for")
            self.notes.append(fk.note(m))
        out, self.notes = self.notes, []
        return out

    def start(self, target, pairs):
        """Starts monitoring (interval, id) pairs: id -> the start answer's item."""
        return fk.start_items(self.send(target, fk.start_cmd(pairs), 0x4020))

    def states(self, notes, token):
        """The OpState values (id 1) the resource `token` reported, in order."""
        return [n["values"][1][1] for n in notes if n["code"] == 0x2005 and n["kind"] == 3 and n["id0"] == token
                and 1 in n["values"]]

    def handles(self):
        return self.send(fk.class_target(), fx.command(0x4006, b""), 0x4006)["handles"]

    def token(self, h):
        if h not in self.tokens:
            r = self.send(fk.class_target(), fx.command(0x400B, struct.pack("<I", 1) + h + struct.pack("<I", 1)), 0x400B)
            if r["items"][0]["error"]:
                fail("bind of a resource: %r" % r["items"][0]["error"])
            self.tokens[h] = struct.unpack_from("<I", r["items"][0]["raw"], 20)[0]
        return self.tokens[h]

    def get(self, h, names):
        r = self.send(fk.res_target(self.token(h)), fx.ids_cmd(0x4013, [A[n] for n in names]), 0x4013)
        by_id = {i["id"]: value(i) for i in r["items"]}
        return {n: by_id.get(A[n]) for n in names}

    def resources(self):
        """Dev -> (handle, attributes) of every resource."""
        out = {}
        for h in self.handles():
            a = self.get(h, list(A))
            out[a["Dev"]] = (h, a)
        return out

    def refresh(self):
        r = self.send(fk.class_target(), fx.command(0x400F, b""), 0x400F)
        if r["error"]:
            fail("refresh: %r" % r["error"])

    def state_op(self, h, which):
        cmd = {"online": (fx.online(), 0x4015), "offline": (fx.offline(), 0x4016), "reset": (fx.reset(), 0x4017)}[which]
        return self.send(fk.res_target(self.token(h)), cmd[0], cmd[1])["error"]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=30)
        if rc != 3:
            fail("manager exit %d after SIGTERM (stderr %r)" % (rc, self.proc.stderr.read()))

    def close(self):
        fk.reap(self.proc, self.srv)


def mounted_at(dev):
    """The mount points of a device in this namespace's /proc/mounts."""
    out = []
    with open("/proc/mounts") as f:
        for line in f:
            p = line.split()
            if p[0] == dev:
                out.append(p[1])
    return out


def dumpe2fs(img):
    out = {}
    for line in sh("dumpe2fs", "-h", img).splitlines():
        if ":" in line:
            k, v = line.split(":", 1)
            out[k.strip()] = v.strip()
    return out


def reiser_image(path):
    with open(path, "wb") as f:
        f.truncate(8 << 20)
        f.seek(65536 + 50)
        f.write(struct.pack("<H", 1) + b"ReIsEr2Fs\0")


def backing_file(dev):
    """The image a loop device is attached to, or None when it is free."""
    try:
        with open("/sys/block/%s/loop/backing_file" % os.path.basename(dev)) as f:
            return f.read().strip()
    except OSError:
        return None


def wait_detached(dev, img, seconds=60):
    """Whether the loop let go of img (free, or another process's meanwhile) within the bound."""
    end = time.time() + seconds
    while True:
        b = backing_file(dev)
        if b is None or os.path.realpath(b.removesuffix(" (deleted)")) != os.path.realpath(img):
            return True
        if time.time() >= end:
            return False
        time.sleep(0.1)


def run(rmd, work):
    root = os.path.join(work, "root")
    mnt = os.path.join(work, "mnt")
    for d in (root + "/etc", mnt):
        os.makedirs(d)
    loops = {}
    try:
        for t in ("ext2", "ext3", "ext4", "reiserfs", "swap"):
            img = os.path.join(work, t + ".img")
            if t == "reiserfs":
                reiser_image(img)
            else:
                with open(img, "wb") as f:
                    f.truncate(8 << 20)
                sh("mkswap", img) if t == "swap" else sh("mke2fs", "-q", "-F", "-t", t, img)
            loops[t] = sh("losetup", "-f", "--show", img).strip()
            os.makedirs(os.path.join(mnt, t))
        # ext3 in the file-system table and mounted; ext4 in the table only.
        with open(root + "/etc/fstab", "w") as f:
            f.write("# test table\n%s %s/ext3 ext3 defaults 1 2\n%s %s/ext4 ext4 defaults 0 0\n" % (
                loops["ext3"], mnt, loops["ext4"], mnt))
        sh("mount", "-t", "ext3", loops["ext3"], mnt + "/ext3")

        m = Manager(rmd, root)
        try:
            res = m.resources()
            for t in ("ext2", "ext3", "ext4", "reiserfs"):
                if loops[t] not in res:
                    fail("no resource for the %s loop %s: %r" % (t, loops[t], sorted(res)))
                a = res[loops[t]][1]
                if a["Vfs"] != t or a["Variety"] != 6:
                    fail("%s: Vfs %r variety %r" % (t, a["Vfs"], a["Variety"]))
                if a["Frag"] != ("error", 0x10015):
                    fail("Frag of variety 6 must be the variety error: %r" % (a["Frag"],))
                if t != "reiserfs":
                    d = dumpe2fs(os.path.join(work, t + ".img"))
                    want = {"FsState": d["Filesystem state"], "ReservedBlock": int(d["Reserved block count"]),
                            "MountCount": int(d["Mount count"]), "MaxMntCount": int(d["Maximum mount count"]),
                            "ErrorsBehavior": d["Errors behavior"].lower()}
                    got = {k: a[k] for k in want}
                    if t == "ext3":
                        got.pop("MountCount"), want.pop("MountCount")  # mounted since dumpe2fs ran
                        got.pop("FsState"), want.pop("FsState")
                    if got != want:
                        fail("%s superblock values %r, dumpe2fs %r" % (t, got, want))
            if loops["swap"] in res:
                fail("the swap loop became a resource")

            # Attribute requests: the class's Variety, read-only sets, repeated and unknown ids.
            r = m.send(fk.class_target(), fx.ids_cmd(0x4013, [0, 0, 5]), 0x4013)
            got = [(i["id"], value(i)) for i in r["items"]]
            if got[0] != (0, 1) or got[1] != (0, ("error", 0x18004)) or got[2] != (5, ("error", 0x10006)):
                fail("class attributes %r" % got)
            h3 = res[loops["ext3"]][0]
            r = m.send(fk.res_target(m.token(h3)), fx.ids_cmd(0x4013, [A["Dev"], A["Dev"], 32, -1]), 0x4013)
            got = [value(i) for i in r["items"]]
            if got != [loops["ext3"], loops["ext3"], ("error", 0x10006), ("error", 0x10006)]:
                fail("Dev twice and ids out of range: %r" % got)
            r = m.send(fk.res_target(m.token(h3)), fk.set_cmd(9), 0x4014)  # id 1 (Name), an int: read-only first
            if r["items"][0]["error"]["id"] != 0x10005:
                fail("set of a read-only attribute: %r" % r["items"][0]["error"])
            bogus = fx.handle(CID, 7, 7, 7, 7)
            r = m.send(fk.class_target(), fx.command(0x4001, struct.pack("<I", 2) + h3 + bogus), 0x4001)
            if r["items"][0]["error"] or r["items"][1]["error"]["id"] != 0x10008:
                fail("validate")

            e3 = res[loops["ext3"]][1]
            if (e3["Name"], e3["MountPoint"], e3["MountDir"], e3["Permissions"]) != (
                    mnt + "/ext3", mnt + "/ext3", mnt + "/ext3", "rw"):
                fail("mounted ext3 from the table: %r" % e3)
            if (e3["DumpInterval"], e3["FsckPass"]) != (1, 2):
                fail("dump and pass %r" % ((e3["DumpInterval"], e3["FsckPass"]),))
            st = os.statvfs(mnt + "/ext3")
            if e3["Size"] != st.f_blocks * st.f_frsize // 1024 or e3["BlockSize"] != st.f_frsize:
                fail("Size %r BlockSize %r, statvfs %d x %d" % (e3["Size"], e3["BlockSize"], st.f_blocks, st.f_frsize))
            e2 = res[loops["ext2"]][1]
            if (e2["Name"], e2["MountDir"], e2["DumpInterval"], e2["Size"]) != ("", "", 0, 0):
                fail("ext2 in no table: %r" % e2)

            # Space and inode use of the mounted ext3 as the start of monitoring answers them,
            # against statvfs of its mount.
            t3 = m.token(h3)
            items = m.start(fk.res_target(t3), [(5, 0), (5, 1), (5, 2), (5, 3)])
            st = os.statvfs(mnt + "/ext3")
            used = st.f_blocks - st.f_bfree
            pct = -(-100 * used // (used + st.f_bavail))
            ipct = -(-100 * (st.f_files - st.f_ffree) // st.f_files)
            got = {i: items[i]["w1"] for i in (1, 2, 3)}
            if got != {1: 1, 2: pct, 3: ipct} or any(items[i]["error"] for i in items):
                fail("start of monitoring on ext3: %r, statvfs gives %d%% and %d%% of inodes" % (items, pct, ipct))

            # Remounted read-only: the next refresh says "ro", to a client with the notification
            # of Permissions enabled, and ConfigChanged goes to the one monitoring it.
            r = m.send(fk.res_target(t3), fx.ids_cmd(0x401E, [A["Permissions"]]), 0x401E)
            if value(r["items"][0]) != "rw":
                fail("enabling Permissions answers its value: %r" % r["items"])
            m.take_notes()
            sh("mount", "-o", "remount,ro", mnt + "/ext3")
            m.refresh()
            notes = m.take_notes()
            perm = [n for n in notes if n["code"] == 0x2004 and n["id0"] == t3 and A["Permissions"] in n["values"]]
            cfg = [n for n in notes if n["code"] == 0x2005 and n["id0"] == t3 and n["values"].get(0, (0, 0))[1] == 1]
            if len(perm) != 1 or not cfg:
                fail("remount read-only: notifications %r" % notes)
            if m.get(h3, ["Permissions"])["Permissions"] != "ro":
                fail("Permissions after a read-only remount")

            # online of ext4 (in the table, not mounted): mounted where the table says, as ext4.
            h4 = res[loops["ext4"]][0]
            t4 = m.token(h4)
            if m.start(fk.res_target(t4), [(5, 1)])[1]["w1"] != 2:
                fail("OpState of the unmounted ext4 at the start of monitoring")
            with open(root + "/etc/mtab", "w") as f:
                f.write("%s0 /elsewhere ext4 rw 0 0\n" % loops["ext4"])  # a device whose name extends ours
            err = m.state_op(h4, "online")
            if err or mounted_at(loops["ext4"]) != [mnt + "/ext4"]:
                fail("online of ext4: %r, mounts %r" % (err, mounted_at(loops["ext4"])))
            seen = m.states(m.take_notes(), t4)
            if seen != [5, 1]:
                fail("OpState during online: %r" % seen)
            if "%s %s/ext4 ext4 " % (loops["ext4"], mnt) not in open("/proc/mounts").read():
                fail("ext4 not mounted as ext4")
            mtab = open(root + "/etc/mtab").read()
            if "%s %s/ext4 ext4" % (loops["ext4"], mnt) not in mtab:
                fail("online did not add its line to a regular mtab: %r" % mtab)
            if m.state_op(h4, "online"):
                fail("online of what is mounted where it belongs must succeed")
            # offline while a process sits in it: busy, still mounted.
            sitter = subprocess.Popen(["sleep", "60"], cwd=mnt + "/ext4")
            try:
                err = m.state_op(h4, "offline")
                if not err or err["id"] != 0x131 or "2637-018" not in err["text"]:
                    fail("offline of a busy file system: %r" % err)
                if mounted_at(loops["ext4"]) != [mnt + "/ext4"]:
                    fail("busy file system unmounted")
                seen = m.states(m.take_notes(), t4)
                if seen[-3:] != [6, 4, 1]:
                    fail("OpState during a busy offline: %r" % seen)
            finally:
                sitter.kill()
                sitter.wait()
            err = m.state_op(h4, "offline")
            if err or mounted_at(loops["ext4"]):
                fail("offline: %r, mounts %r" % (err, mounted_at(loops["ext4"])))
            seen = m.states(m.take_notes(), t4)
            if seen != [6, 2]:
                fail("OpState during offline: %r" % seen)
            if open(root + "/etc/mtab").read() != "%s0 /elsewhere ext4 rw 0 0\n" % loops["ext4"]:
                fail("offline must remove its own line only: %r" % open(root + "/etc/mtab").read())
            if m.state_op(h4, "offline"):
                fail("offline of what is not mounted must succeed")
            # A symlinked mtab stays a symlink.
            os.unlink(root + "/etc/mtab")
            os.symlink("/proc/mounts", root + "/etc/mtab")
            if m.state_op(h4, "online") or m.state_op(h4, "reset"):
                fail("online and reset with a symlinked mtab")
            if not os.path.islink(root + "/etc/mtab"):
                fail("the symlinked mtab was replaced")

            # A detached loop's resource goes at the next refresh, with one ResourceUndefined.
            m.start(fk.class_target(), [(0, 1)])
            m.take_notes()
            rdev = loops.pop("reiserfs")
            m.token(res[rdev][0])  # bound, so the broker hears of its end
            sh("losetup", "-d", rdev)
            # The kernel lets go of a loop only once its last opener closes it (udev probes each
            # change), so the detach is waited for before the refresh that must see it.
            if not wait_detached(rdev, os.path.join(work, "reiserfs.img")):
                fail("the loop %s stays attached to the test's image" % rdev)
            m.refresh()
            notes = m.take_notes()
            left = m.handles()
            # (another process of the machine may have taken the loop number meanwhile)
            taken = subprocess.run(["losetup", rdev], capture_output=True).returncode == 0
            if not taken:
                if res[rdev][0] in left:
                    fail("the detached loop's resource stays")
                # Loops of other runs on the machine may go in the same refresh: their resources
                # (bound by resources() above) share the one 0x2003; only ours must be in it, and
                # none that is still there.
                undef = [n for n in notes if n["code"] == 0x2005 and n["kind"] == 2 and 1 in n["values"]]
                gone = [n for n in notes if n["code"] == 0x2003]
                if (len(undef) != 1 or len(gone) != 1 or res[rdev][0] not in gone[0]["handles"]
                        or any(h in left for h in gone[0]["handles"])):
                    fail("undefined resource notifications %r" % notes)
            for t in ("ext2", "ext3", "ext4"):
                if res[loops[t]][0] not in left:
                    fail("%s resource lost at refresh" % t)
            m.stop()
        finally:
            m.close()
        # A restart keeps the resources and their handles (rows of the registry).
        m = Manager(rmd, root)
        try:
            again = m.resources()
            for t in ("ext2", "ext3", "ext4"):
                if again.get(loops[t], (None,))[0] != res[loops[t]][0]:
                    fail("%s resource handle changed across a restart" % t)
            m.stop()
        finally:
            m.close()
    finally:
        subprocess.run(["umount", "-R", mnt + "/ext3"], capture_output=True)
        subprocess.run(["umount", mnt + "/ext4"], capture_output=True)
        for dev in loops.values():
            subprocess.run(["losetup", "-d", dev], capture_output=True)
    print("volume e2e: passed on loop devices")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--inner", action="store_true")
    a = ap.parse_args()
    if not a.inner:
        if os.geteuid() != 0 or not all(shutil.which(t) for t in ("losetup", "unshare", "mke2fs", "mkswap", "dumpe2fs")):
            print("volume e2e: skipped (needs root, losetup, unshare, mke2fs, mkswap, dumpe2fs)")
            return SKIP
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
        if probe.returncode:
            print("volume e2e: skipped (no private mount namespace here)")
            return SKIP
        return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                               "--rmd", a.rmd, "--inner"]).returncode
    work = tempfile.mkdtemp(prefix="volume_e2e.")
    try:
        with open(os.path.join(work, "probe.img"), "wb") as f:
            f.truncate(1 << 20)
        r = subprocess.run(["losetup", "-f", "--show", os.path.join(work, "probe.img")], capture_output=True, text=True)
        if r.returncode:
            print("volume e2e: skipped (loop devices refused: %s)" % r.stderr.strip())
            return SKIP
        subprocess.run(["losetup", "-d", r.stdout.strip()])
        run(a.rmd, work)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
