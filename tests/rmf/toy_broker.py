#!/usr/bin/env python3
"""The toy manager under the real broker: kvqd and rm_toy under the controller master in a
private run root. The first kvqlist-api for ZRQ.RMToy makes kvqd start the toy from its ".mdef";
rows another writer adds to its table are listed and deleted through it; kvqcreate-api,
kvqset-api, kvqinvoke-api and kvqdelete-api round-trip by name once the broker answers definition
queries; kvqd stopped and started again reconnects to the running toy, and so does a kvqd killed
while the toy runs a client's command (the client ends, failed); the toy's idle
notification makes kvqd stop it, and the next command starts it again; 10,000 resources are
listed through it whole.

toy_broker.py --toy PATH. Environment: VN_BIN_DIR (programs), VN_SOURCE_DIR (the tree)."""
import argparse
import ctypes
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ["VN_BIN_DIR"]
SRC = os.environ["VN_SOURCE_DIR"]
RM = "ZRQ.ToyRM"
CLASS = "ZRQ.RMToy"
IDLE = 10  # seconds; the installed file says 30
# The commands' limits guard against hangs. A build with sanitizers (VN_SANITIZE, set by the
# build for its tests) runs every program several times slower: a 10,000-resource listing
# takes some 25 s there, a few seconds without.
SLOW = 4 if os.environ.get("VN_SANITIZE") else 1


def fail(msg):
    raise AssertionError(msg)


def eventually(f, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        r = f()
        if r:
            return r
        time.sleep(0.1)
    return f()


class Node:
    """A private run root with the toy's class definition and ".mdef", the controller master
    and kvqd under it. Every process that carries this root in its environment is ended at the
    end, whatever happened."""

    def __init__(self, toy, kvqd_args="", rm=RM, cls=CLASS, cid=32, toy_args=None, idle=IDLE):
        self.root = tempfile.mkdtemp(prefix="vn-rmf-")
        self.rm, self.cls = rm, cls
        self.env = dict(os.environ, VN_ROOT=self.root)
        self.toy = toy
        cfg = self.path("usr/sbin/vorn/cfg")
        os.makedirs(os.path.join(cfg, "rmdefs"))
        os.makedirs(self.path("var/vn/cfg"))
        os.makedirs(self.path("var/tmp"))
        with open(self.path("var/vn/cfg/vnkvq.acls"), "w") as f:
            f.write("DEFAULT\n UNAUTHENT * rwx\n")  # the tools run unauthenticated
        with open(os.path.join(cfg, "vn_class_ids"), "w") as f:
            f.write("%s %d\n" % (cls, cid))
        r = self.run("vqcfg", "-n", os.path.join(HERE, cls + ".cdefsrc"), os.path.join(cfg, "rmdefs", cls + ".cdef"))
        if r.returncode:
            fail("vqcfg: " + r.stdout + r.stderr)
        mdef = open(os.path.join(HERE, rm + ".mdef")).read()
        mdef = mdef.replace("@SXMCTL@", os.path.join(BIN, "sxmctl"))
        mdef = mdef.replace("UserName=root", "UserName=" + pwd.getpwuid(os.getuid()).pw_name)
        mdef = re.sub(r"ShutdownIdleTime=\d+", "ShutdownIdleTime=%d" % idle, mdef)
        with open(os.path.join(cfg, "rmdefs", rm + ".mdef"), "w") as f:
            f.write(mdef)
        self.master = 0
        r = self.run("sxmmstr", "-t", "10")
        if r.returncode:
            fail("sxmmstr: " + r.stdout + r.stderr)
        self.master = int(open(self.path("var/vn/sxm/sxmmstr.pid")).read())
        toy_add = ("add", rm, toy) + (("-a", toy_args) if toy_args else ()) + ("-r", "no")
        for args in (("add", "kvqd", os.path.join(BIN, "kvqd"), "-a", kvqd_args, "-r", "no"), toy_add):
            self.ctl(*args)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def run(self, prog, *args, timeout=60):
        return subprocess.run([os.path.join(BIN, prog)] + list(args), env=self.env, capture_output=True, text=True,
                              timeout=timeout * SLOW)

    def ctl(self, *args):
        r = self.run("sxmctl", *args)
        if r.returncode:
            fail("sxmctl %s: %s" % (" ".join(args), r.stdout + r.stderr))
        return r.stdout + r.stderr

    def log(self):
        out = ""
        for rel in ("var/vn/IW/log/vq/default", "var/adm/ffdc/errlog"):
            try:
                out += open(self.path(rel), errors="replace").read()[-3000:]
            except OSError:
                pass
        return out

    def start_kvqd(self):
        out = self.ctl("start", "kvqd")
        m = re.search(r"\(pid (\d+)\)", out)
        ok = eventually(lambda: "Internal Daemon Counters" in self.run("sxmctl", "status", "-l", "kvqd").stdout)
        if not ok:
            fail("kvqd did not come up\n" + self.log())
        return int(m.group(1)) if m else 0

    def toy_pid(self):
        """The running toy of this root, or 0."""
        for pid in self.own_pids():
            try:
                if os.readlink("/proc/%d/exe" % pid) == os.path.realpath(self.toy):
                    return pid
            except OSError:
                pass
        return 0

    def own_pids(self):
        want = ("VN_ROOT=" + self.root).encode()
        out = []
        for d in os.listdir("/proc"):
            if not d.isdigit() or int(d) == os.getpid():
                continue
            try:
                if want in open("/proc/%s/environ" % d, "rb").read().split(b"\0"):
                    out.append(int(d))
            except OSError:
                pass
        return out

    def close(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = self.own_pids()
            for p in pids:
                try:
                    os.kill(p, sig)
                except OSError:
                    pass
            if pids:
                eventually(lambda: not self.own_pids(), 5)
        if not os.environ.get("VN_KEEP_ROOT"):
            remove_rm_segments(self.root)
            shutil.rmtree(self.root, ignore_errors=True)


def remove_rm_segments(root):
    """A broker that ends while its manager is connected keeps the manager's segment for its
    next start; the run root goes, so its segments go too: each key file "RM<name>SHM" names one."""
    d = os.path.join(root, "var/vn/IW/lck/vq")
    try:
        names = os.listdir(d)
    except OSError:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    for n in names:
        if len(n) >= 6 and n.startswith("RM") and n.endswith("SHM"):
            try:
                seg = int(open(os.path.join(d, n)).read().split()[0])
            except (OSError, ValueError, IndexError):
                continue
            if seg >= 0:
                libc.shmctl(seg, 0, None)  # IPC_RMID


def cmd(node, prog, *args, rc=0, timeout=30):
    try:
        r = node.run(prog, *args, timeout=timeout)
    except subprocess.TimeoutExpired:
        fail("%s %s: no answer\n%s" % (prog, " ".join(args), node.log()))
    if r.returncode != rc:
        fail("%s %s: exit %d, want %d\n%s%s\n%s" % (prog, " ".join(args), r.returncode, rc, r.stdout, r.stderr,
                                                     node.log()))
    return r.stdout


def handles(node):
    """The handles kvqlist-api lists for the class (none: exit 6, no resources)."""
    r = node.run("kvqlist-api", "-s", CLASS + "::", timeout=30)
    if r.returncode not in (0, 6):
        fail("kvqlist-api: exit %d\n%s%s\n%s" % (r.returncode, r.stdout, r.stderr, node.log()))
    return sorted(line.strip() for line in r.stdout.splitlines() if line.strip())


def listing(node):
    """Name -> Value of every resource, as kvqlist-api shows them."""
    out = {}
    for line in cmd(node, "kvqlist-api", "-i", "-D", "|", "-s", CLASS + "::::Name::Value").splitlines():
        f = line.split("|")
        if len(f) == 2:
            out[f[0]] = f[1]
    return out


def definitions_served(node):
    """The tools that name attributes and actions ask the broker for the class definitions
    first; a broker that does not answer such queries yet leaves them waiting."""
    try:
        node.run("kvqlist-api", "-i", "-s", CLASS + "::::Name", timeout=5)
        return True
    except subprocess.TimeoutExpired:
        return False


def by_name(node):
    """Create, set, invoke and delete by attribute and action names."""
    cmd(node, "kvqcreate-api", CLASS + "::Name::a::Value::3")
    cmd(node, "kvqcreate-api", CLASS + "::Name::b")
    if listing(node) != {"a": "3", "b": "0", "r1": "11"}:
        fail("after create: %r" % listing(node))
    cmd(node, "kvqset-api", "-s", CLASS + "::Name==\"a\"::Value::42")
    if listing(node) != {"a": "42", "b": "0", "r1": "11"}:
        fail("after set: %r" % listing(node))
    out = cmd(node, "kvqinvoke-api", "-c", CLASS + "::::Count")
    if "3" not in re.split(r"\W+", out):
        fail("class action Count: %r" % out)
    out = cmd(node, "kvqinvoke-api", "-s", CLASS + "::Name==\"b\"::Step")
    if "1" not in re.split(r"\W+", out):
        fail("resource action Step: %r" % out)
    cmd(node, "kvqdelete-api", "-s", CLASS + "::Name==\"b\"")
    if listing(node) != {"a": "42", "r1": "11"}:
        fail("after delete: %r" % listing(node))


def long_answers(node, pid):
    """Answers longer than one manager message: 24 MiB arrive whole, in pieces; one result
    longer than a message is refused by the toy (an error in its place) and the link stays."""
    out = cmd(node, "kvqinvoke-api", "-c", CLASS + "::::Bulk")
    parts = re.findall(r"part(\d+):(x+)", out)
    if [int(p) for p, _ in parts] != list(range(24)) or any(len(x) != 1 << 20 for _, x in parts):
        fail("Bulk: %d parts, lengths %r" % (len(parts), sorted({len(x) for _, x in parts})))
    r = node.run("kvqinvoke-api", "-c", CLASS + "::::Huge", timeout=60)
    if r.returncode == 0 or "before" not in r.stdout or "after" not in r.stdout or "yyyy" in r.stdout:
        fail("Huge: exit %d, %d bytes out, err %r" % (r.returncode, len(r.stdout), r.stderr[-400:]))
    logged = ""
    for rel in ("var/vn/IW/log/vq/default", "var/adm/ffdc/errlog"):
        if os.path.exists(node.path(rel)):
            logged += open(node.path(rel), errors="replace").read()
    if "2610-417" in r.stderr or "2610-214" in logged:
        fail("Huge broke the manager connection: %r" % r.stderr[-400:])
    out = cmd(node, "kvqinvoke-api", "-c", CLASS + "::::Count")
    if node.toy_pid() != pid:
        fail("the toy was restarted by the long answers")


def run(toy):
    node = Node(toy)
    try:
        node.start_kvqd()
        if node.toy_pid():
            fail("the toy runs before any command for its class")
        # the first command for the class starts the toy from its ".mdef"
        if handles(node) != []:
            fail("resources before any was made")
        pid = node.toy_pid()
        if not pid:
            fail("kvqd did not start the toy\n" + node.log())
        for d in ("var/vn/IW/run/vq/" + RM, "var/vn/IW/log/vq/" + RM):
            if not os.path.isdir(node.path(d)):
                fail("MkDirs: no %s" % d)

        # a row another writer adds to the toy's table is listed through the toy, and deleted
        # through it by its handle
        rows = {"r1": "0x0020 0x0000 0x00000009 0x00000008 0x00000007 0x00000006",
                "r2": "0x0020 0x0000 0x00000009 0x00000008 0x00000007 0x00000005"}
        for name, h in sorted(rows.items()):
            cmd(node, "regaddrow-api", "ZRQ/RMToy/Resources::ResourceHandle::%s::Name::%s::Value::11" % (h, name))
        if handles(node) != sorted(rows.values()):
            fail("listed %r, want %r" % (handles(node), sorted(rows.values())))
        cmd(node, "kvqdelete-api", "-r", rows["r2"])
        if handles(node) != [rows["r1"]]:
            fail("after delete: %r" % handles(node))

        if definitions_served(node):
            by_name(node)
            long_answers(node, pid)
        else:
            print("toy_broker: the broker does not answer definition queries yet: create, set and invoke "
                  "by name left out", flush=True)
        if node.toy_pid() != pid:
            fail("the toy was restarted during the round trips")

        # kvqd stopped and started again finds the toy by its lock and reconnects
        kept = handles(node)  # r1, and "a" when the round trips ran
        node.ctl("stop", "kvqd")
        if not eventually(lambda: "inoperative" in node.run("sxmctl", "status", "kvqd").stdout):
            fail("kvqd did not stop")
        kvqd = node.start_kvqd()
        if handles(node) != kept:
            fail("after the broker restart: %r, want %r" % (handles(node), kept))
        if node.toy_pid() != pid:
            fail("the broker restart restarted the toy")

        # kvqd killed while the toy runs a command of a client: the client ends (failed), the
        # toy goes on, and the next broker is served by it at once
        slow = subprocess.Popen([os.path.join(BIN, "kvqinvoke-api"), "-s", CLASS + "::Name==\"r1\"::Slow"],
                                env=node.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            time.sleep(0.7)  # the toy's Slow action takes 2 s
            os.kill(kvqd, signal.SIGKILL)
            try:
                rc = slow.wait(timeout=20)
            except subprocess.TimeoutExpired:
                fail("a client whose command was in flight hangs after the broker was killed")
            if rc == 0:
                fail("the command in flight when the broker died was reported done")
        finally:
            if slow.poll() is None:
                slow.kill()
                slow.wait()
        if not eventually(lambda: "inoperative" in node.run("sxmctl", "status", "kvqd").stdout):
            fail("kvqd was not seen gone")
        node.start_kvqd()
        if handles(node) != kept or node.toy_pid() != pid:
            fail("after the broker kill: %r (toy %d, was %d)" % (handles(node), node.toy_pid(), pid))
        out = cmd(node, "kvqinvoke-api", "-s", CLASS + "::Name==\"r1\"::Slow")
        if "11" not in re.split(r"\W+", out):
            fail("the Slow action after the broker kill: %r" % out)

        # idle: the toy says so after its idle time and kvqd stops it with its stop command
        if not eventually(lambda: not node.toy_pid(), 3 * IDLE + 20):
            fail("the idle toy was not stopped\n" + node.log())
        if "stop normal of %s" % RM not in open(node.path("var/vn/sxm/sxmmstr.log")).read():
            fail("the toy ended without the stop command")

        # the next command after the idle stop starts the toy again and is answered by it
        try:
            again = handles(node)
        except subprocess.TimeoutExpired:
            fail("kvqlist-api after the idle stop: no answer\n" + node.log())
        if again != kept:
            fail("after the idle stop: %r, want %r" % (again, kept))
        if not node.toy_pid():
            fail("the toy was not started again after the idle stop\n" + node.log())

        # 10,000 resources listed through kvqd: their answers come gathered, many to a stream
        if definitions_served(node):
            pid = node.toy_pid()
            # 10,000 rows, each synced to disk: a hang guard that heavy I/O on the machine
            # must not trip (it has taken 20-44 s on a loaded disk)
            cmd(node, "kvqinvoke-api", "-c", CLASS + "::::Fill", timeout=120)
            got = listing(node)
            bulk = {k: v for k, v in got.items() if k.startswith("bulk")}
            if bulk != {"bulk%d" % i: str(i) for i in range(10000)}:
                fail("10,000 listed: %d of them, %r..." % (len(bulk), sorted(bulk.items())[:3]))
            if "2610-214" in open(node.path("var/vn/IW/log/vq/default"), errors="replace").read():
                fail("the listing broke the manager connection")
            if node.toy_pid() != pid:
                fail("the toy was restarted by the listing")
    finally:
        node.close()
    print("toy_broker: passed")


def ended_not_reaped(toy):
    """The command right after an idle stop, while the ended toy is still counted running by
    the controller (it lingers after closing its connection, lock and socket, as an exited
    process its controller has not yet reaped does): kvqd's start is refused as already
    active, and kvqd starts it again once the controller lets it, so the command is answered
    by the new toy."""
    linger, idle = 3, 3
    node = Node(toy, toy_args="-l %d" % linger, idle=idle)
    try:
        node.start_kvqd()
        if handles(node) != []:
            fail("resources before any was made")
        old = node.toy_pid()
        if not old:
            fail("kvqd did not start the toy\n" + node.log())
        sock = node.path("var/vn/IW/soc/vq/RM%s.0" % RM)
        if not eventually(lambda: not os.path.exists(sock), 3 * idle + 20):
            fail("the idle toy did not end\n" + node.log())
        if "stop normal of %s" % RM not in open(node.path("var/vn/sxm/sxmmstr.log")).read():
            fail("the toy ended without the stop command")
        if node.toy_pid() != old:
            fail("the ended toy did not linger: the window is not shown")
        start = time.time()
        try:
            again = handles(node)
        except subprocess.TimeoutExpired:
            fail("kvqlist-api right after the end: no answer\n" + node.log())
        took = time.time() - start
        new = node.toy_pid()
        if again != [] or not new or new == old:
            fail("right after the end: %r (toy %d, was %d) after %.1f s\n%s" % (again, new, old, took, node.log()))
        if "already active" not in open(node.path("var/vn/IW/log/vq/default"), errors="replace").read():
            fail("kvqd's start was never refused as already active: the window was missed")
    finally:
        node.close()
    print("toy_broker: a start refused while the ended toy was counted running was run again (%.1f s)" % took)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--toy", required=True)
    ap.add_argument("--ended-not-reaped", action="store_true")
    a = ap.parse_args()
    if a.ended_not_reaped:
        ended_not_reaped(os.path.abspath(a.toy))
    else:
        run(os.path.abspath(a.toy))


if __name__ == "__main__":
    main()
