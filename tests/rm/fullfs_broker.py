#!/usr/bin/env python3
"""kvqd and the five managers in a run root on a small tmpfs of the test's own (a private
mount namespace: run under `unshare -m --propagation private`; root only, else skipped).
Clients write audit records (each waiting for its answer), define, list and delete sensors,
run and list root commands, while the file system is filled for a few seconds and then freed.
No daemon ends, every command answers (success or an error) within its time, every record
answered 0 is listed afterwards, and every daemon serves again within seconds of the space
coming back.

fullfs_broker.py --installed DIR. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/host/tests"))
import broker_node as bn  # noqa: E402

MANAGERS = ["ZRQ.MachRM", "ZRQ.VOLUMERM", "ZRQ.LedgerRM", "ZRQ.GaugeRM", "ZRQ.PrivRM"]
# One command per daemon that it answers once it serves.
SERVES = {
    "ZRQ.MachRM": ["kvqlist-api", "-i", "-s", "ZRQ.Host::::Name"],
    "ZRQ.VOLUMERM": ["kvqlist-api", "-i", "-s", "ZRQ.FileSystem::::Name"],
    "ZRQ.LedgerRM": ["ledgerlist", "-x", "-s", "Category == 7", "Message"],
    "ZRQ.GaugeRM": ["kvqlist-api", "-i", "-s", "ZRQ.Sensor::::Name"],
    "ZRQ.PrivRM": ["kvqlist-api", "-i", "-s", "ZRQ.LPCommands::::Name"],
}
# kvqlist-api's exit for a class without resources.
NO_RESOURCES = 6
FS_KIB = 24 * 1024


def mount_tmpfs(path, kib):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(b"tmpfs", path.encode(), b"tmpfs", 0, ("size=%dk,mode=0755" % kib).encode()) != 0:
        return False
    return True


def umount(path):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.umount2(path.encode(), 2)  # MNT_DETACH


def fill(path):
    """Fills the file system with one file; returns its name."""
    name = os.path.join(path, "filler")
    block = b"f" * 65536
    with open(name, "wb", buffering=0) as f:
        while True:
            try:
                f.write(block)
            except OSError:
                break
        for size in (4096, 512, 1):
            try:
                while True:
                    f.write(block[:size])
            except OSError:
                pass
    return name


class Clients:
    """Client loops, each command bounded in time; what answered what is kept."""

    def __init__(self, node):
        self.node = node
        self.stop = False
        self.acked = set()
        self.hung = []
        self.counts = {}
        self.lock = threading.Lock()
        self.threads = []

    def run(self, *args):
        try:
            r = self.node.run(*args, timeout=60)
        except subprocess.TimeoutExpired:
            with self.lock:
                self.hung.append(" ".join(args))
            return None
        with self.lock:
            key = (args[0], r.returncode)
            self.counts[key] = self.counts.get(key, 0) + 1
        return r

    def writer(self, k):
        i = 0
        while not self.stop:
            tag = "w%d-%d" % (k, i)
            r = self.run("vn_alog_writer", "--count", "4", tag)
            if r is not None:
                with self.lock:
                    self.acked.update(m for m in re.findall(r"^ok (\S+ \d+)$", r.stdout, re.M))
            i += 1

    def sensors(self, k):
        i = 0
        user = "daemon"
        while not self.stop:
            name = "fs_s%d_%d" % (k, i)
            self.run("kvqcreate-api", "ZRQ.Sensor::Name::%s::Command::/bin/echo Int32=%d::RefreshInterval::0::"
                     "UserName::%s" % (name, i, user))
            self.run("kvqlist-api", "-i", "-s", "ZRQ.Sensor::::Name::Int32")
            self.run("kvqdelete-api", "-s", 'ZRQ.Sensor::Name=="%s"' % name)
            i += 1

    def root_commands(self):
        while not self.stop:
            self.run("kvqinvoke-api", "-s", 'ZRQ.LPCommands::Name=="fs_true"::RunRootCommand::CLParams::x')
            self.run("kvqlist-api", "-i", "-s", "ZRQ.LPCommands::::Name::CommandPath")
            self.run("kvqlist-api", "-i", "-s", "ZRQ.Host::::Name")

    def start(self):
        loops = [lambda: self.writer(0), lambda: self.writer(1), lambda: self.writer(2),
                 lambda: self.sensors(0), lambda: self.sensors(1), self.root_commands]
        for f in loops:
            t = threading.Thread(target=f)
            t.start()
            self.threads.append(t)

    def join(self):
        self.stop = True
        for t in self.threads:
            t.join()


def serves(node, mgr):
    r = node.run(*SERVES[mgr], timeout=30)
    return r.returncode in (0, NO_RESOURCES)


def run(installed):
    if os.geteuid() != 0:
        print("fullfs_broker: skipped (needs root)")
        return
    disk = tempfile.mkdtemp(prefix="vn-fullfs-")
    if not mount_tmpfs(disk, FS_KIB):
        os.rmdir(disk)
        print("fullfs_broker: skipped (cannot mount a tmpfs: run under unshare -m)")
        return
    os.environ["TMPDIR"] = disk
    tempfile.tempdir = disk
    try:
        daemons = {m: os.path.join(bn.BIN, bn.PROGRAMS[m]) for m in MANAGERS}
        with bn.Node(installed, daemons) as node:
            node.start_kvqd()
            bn.tb.cmd(node, "kvqcreate-api", "ZRQ.LPCommands::Name::fs_true::CommandPath::/bin/true")
            w = node.run("vn_alog_writer", "--count", "1", "first", timeout=120)
            if w.returncode:
                bn.fail("the first record: exit %d\n%s\n%s" % (w.returncode, w.stderr, node.log()))
            for mgr in MANAGERS:
                if not bn.eventually(lambda: serves(node, mgr), 30):
                    bn.fail("%s does not serve\n%s" % (mgr, node.log()))
            pids = {m: node.pid_of(os.path.join(bn.BIN, bn.PROGRAMS.get(m, m))) for m in MANAGERS + ["kvqd"]}
            if not all(pids.values()):
                bn.fail("not every daemon runs: %r" % pids)

            clients = Clients(node)
            clients.start()
            time.sleep(2)
            filler = fill(disk)
            time.sleep(6)
            os.unlink(filler)
            freed = time.monotonic()
            late = {}
            for mgr in MANAGERS:
                if not bn.eventually(lambda: serves(node, mgr), 15):
                    late[mgr] = "not serving 15 s after the space came back"
            back = time.monotonic() - freed
            time.sleep(2)
            clients.join()

            now = {m: node.pid_of(os.path.join(bn.BIN, bn.PROGRAMS.get(m, m))) for m in pids}
            ended = [m for m in pids if now[m] != pids[m]]
            problems = []
            if ended:
                problems.append("daemons ended: %s (pids before %r, after %r)" % (ended, pids, now))
            if late:
                problems.append("after the fill: %r" % late)
            if clients.hung:
                problems.append("commands without an answer: %r" % clients.hung[:5])
            out = node.run("ledgerlist", "-x", "-s", "Category == 1", "Message", timeout=120).stdout
            listed = set(m.group(1) for m in re.finditer(r"^(\S+ \d+) failed with 0", out, re.M))
            lost = sorted(clients.acked - listed)
            if lost:
                problems.append("%d of %d records answered 0 are not listed: %r" % (len(lost), len(clients.acked),
                                                                                 lost[:10]))
            if not clients.acked:
                problems.append("no record was answered 0")
            if problems:
                bn.fail("\n".join(problems) + "\ncommands: %r\n%s" % (clients.counts, node.log()))
            print("fullfs_broker: %d records answered 0, all listed; every daemon served again %.1f s after "
                  "the space came back; commands %r" % (len(clients.acked), back, clients.counts))
    finally:
        umount(disk)
        try:
            os.rmdir(disk)
        except OSError:
            pass
    print("fullfs_broker: passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--installed", required=True)
    run(ap.parse_args().installed)


if __name__ == "__main__":
    main()
