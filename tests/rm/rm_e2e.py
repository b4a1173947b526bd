#!/usr/bin/env python3
"""End to end: kvqd under the controller master with a private run root and the fake
manager of fakerm.py. A manager found by its lock is connected to; a started manager's
directories and output; an unrunnable start command; pending identifications; a killed
manager; the idle notification and the stop command; malformed streams, one row per closing
result code (dump, 2610-214, the 0x1003 with the code, reconnection) and streams served on;
commands for a manager that cannot serve them answered "not available", never left waiting.
Environment: VN_BIN_DIR (programs), VN_SOURCE_DIR (the tree)."""
import glob
import os
import pwd
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fakerm  # noqa: E402
from fakerm import FakeRM, notify, response, stream, handle, NONE  # noqa: E402

BIN = os.environ["VN_BIN_DIR"]
SRC = os.environ["VN_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests/rmf"))
from toy_broker import remove_rm_segments  # noqa: E402
RM = "VN.TestRM"
CLASS = 32  # VN.TestTypes (MtypDivided, counters in shared memory)
passed = failed = 0
# The start command runs the fake manager by a full path with argument 0 cut to "python3",
# which a Python installed outside the system path may not find itself from.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def expect(cond, what):
    global passed, failed
    if cond:
        passed += 1
    else:
        failed += 1
        print("FAILED: " + what, flush=True)
    return cond


def eventually(f, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if f():
            return True
        time.sleep(0.05)
    return f()


class Daemon:
    def __init__(self, mdef, extra_setup=None):
        self.root = tempfile.mkdtemp(prefix="vn-rm-")
        self.env = dict(os.environ, VN_ROOT=self.root)
        rmdefs = os.path.join(self.root, "usr/sbin/vorn/cfg/rmdefs")
        os.makedirs(rmdefs)
        os.makedirs(os.path.join(self.root, "var/vn/cfg"))
        shutil.copy(os.path.join(SRC, "classdefs/vn_class_ids"), os.path.join(self.root, "usr/sbin/vorn/cfg/vn_class_ids"))
        src = os.path.join(SRC, "classdefs/VN.TestTypes.cdefsrc")
        r = subprocess.run([os.path.join(BIN, "vqcfg"), "-n", src, os.path.join(rmdefs, "VN.TestTypes.cdef")],
                           env=self.env, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr + r.stdout
        if mdef is not None:
            with open(os.path.join(rmdefs, RM + ".mdef"), "w") as f:
                f.write(mdef.replace("@ROOT@", self.root))
        if extra_setup:
            extra_setup(self.root)
        r = self.run("sxmmstr", "-t", "10")
        assert r.returncode == 0, r.stdout + r.stderr
        self.master = int(open(os.path.join(self.root, "var/vn/sxm/sxmmstr.pid")).read())
        self.pid = 0

    def run(self, prog, *args):
        return subprocess.run([os.path.join(BIN, prog)] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=60)

    def start(self, args=""):
        r = self.run("sxmctl", "add", "kvqd", os.path.join(BIN, "kvqd"), "-a", args, "-r", "no")
        assert r.returncode == 0, r.stdout + r.stderr
        r = self.run("sxmctl", "start", "kvqd")
        assert r.returncode == 0, r.stdout + r.stderr
        m = re.search(r"\(pid (\d+)\)", r.stdout + r.stderr)
        self.pid = int(m.group(1)) if m else 0
        ok = eventually(lambda: "Internal Daemon Counters" in self.run("sxmctl", "status", "-l", "kvqd").stdout)
        assert ok, self.deflog() + self.errlog()

    def path(self, rel):
        return os.path.join(self.root, rel)

    def deflog(self):
        try:
            return open(self.path("var/vn/IW/log/vq/default"), errors="replace").read()
        except OSError:
            return ""

    def errlog(self):
        try:
            return open(self.path("var/adm/ffdc/errlog"), errors="replace").read()
        except OSError:
            return ""

    def alive(self):
        try:
            return open("/proc/%d/stat" % self.pid).read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    def stop(self):
        for p in (self.pid, self.master):
            if p:
                try:
                    os.kill(p, signal.SIGTERM)
                except OSError:
                    pass
        time.sleep(0.3)
        for p in (self.pid, self.master):
            if p:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
        remove_rm_segments(self.root)  # never leave a segment behind
        shutil.rmtree(self.root, ignore_errors=True)

    def key_file(self):
        try:
            return open(self.path("var/vn/IW/lck/vq/RM%sSHM" % RM)).read()
        except OSError:
            return None


def segment_exists(seg):
    r = subprocess.run(["ipcs", "-m", "-i", str(seg)], capture_output=True, text=True)
    return r.returncode == 0 and "not found" not in r.stdout + r.stderr


MDEF = """ResourceManager
\tClassKey=1
\tStartCommand=/bin/true
\tStopCommand="/bin/touch @ROOT@/stopped"
\tStartTime=30
\tShutdownIdleTime=300
"""


def connected(rm, d):
    """The daemon connected: the first message is the client identity with the idle time."""
    if not expect(rm.accept(10), "the daemon connects\n" + d.deflog()):
        return False
    msgs = rm.read_stream()
    expect(msgs and msgs[0][2] == fakerm.FIXTURES["daemon.1001.idle300"], "0x1001 first: %r" % (msgs,))
    return True


# ---- a manager found by its lock; shared memory; the malformed-stream table -----------------------

def test_lock_shm_and_malformed_streams():
    d = Daemon(MDEF)
    rm = FakeRM(d.root, RM)
    rm.start()  # locked and listening before the daemon starts: found by its lock
    try:
        d.start()
        if not connected(rm, d):
            return
        rm.send(stream(notify(0x2002, 0, struct.pack("<I", NONE))))
        m = rm.expect(0x1002)
        seg, = struct.unpack_from("<i", m, 20)
        expect(seg >= 0 and segment_exists(seg), "segment %d exists" % seg)
        expect(d.key_file() == "%d 131072\n" % seg, "key file: %r" % d.key_file())

        # Streams the daemon reads and serves on: no message, an unknown command's response,
        # an idle-less manager message type, a response whose command is gone.
        served = [
            ("count 0", stream()),
            ("manager message type 3", stream(notify(0x200B, 1, struct.pack("<I", 3)))),
            ("a response to no command", stream(response(0x4013, 2, struct.pack("<IIII", NONE, 0, 0, 0), tracking=77, id0=CLASS))),
            ("start-monitor answers to no command", stream(fakerm.FIXTURES["manager.4020.class32.started_with_value"],
                                                          fakerm.FIXTURES["manager.4020.class32.started_no_value"])),
            ("a sound structured value to no command", stream(fakerm.FIXTURES["manager.4013.class32.sd"])),
        ]
        for what, data in served:
            rm.send(data)
        time.sleep(0.5)
        rm.send(stream(notify(0x2002, 0, struct.pack("<I", seg))))  # its own segment: fine
        rm.send(stream(notify(0x200B, 1, struct.pack("<I", 3))))
        expect(not rm.closed(1.0), "served on")

        other_h = handle(CLASS + 1)
        rows = [
            # what, bytes, closing code, dump written
            ("offset table does not fit", stream(count=100), 4, True),
            ("message word past the end", stream(notify(0x200C, 1), offsets=[200]), 1, True),
            ("message one byte past the end", stream(notify(0x200C, 1, length=21)), 2, True),
            ("command kind from a manager", stream(fakerm.word(2, 20) + b"\0" * 16), 3, True),
            ("notification shorter than its header", stream(fakerm.word(1, 8) + struct.pack("<HH", 0x200C, 0)), 5, True),
            ("notification without its class bit", stream(notify(0x4002, 1)), 100, True),
            ("response without its class bit", stream(response(0x2002, 1)), 200, True),
            ("identification on the connection", stream(notify(0x2001, 0, b"\0" * 16)), 3, True),
            ("no handler for the code", stream(response(0x4003, 1)), 3, True),
            ("wrong control-point kind", stream(notify(0x2003, 0, struct.pack("<I", 0))), 101, True),
            ("unknown class", stream(notify(0x2003, 2, struct.pack("<I", 0), id0=99)), 102, True),
            ("handles beyond the message", stream(notify(0x2003, 2, struct.pack("<I", 1000) + handle(CLASS), id0=CLASS)), 5, True),
            ("a handle of another class", stream(notify(0x2003, 2, struct.pack("<I", 1) + other_h, id0=CLASS)), 106, True),
            ("values of an unbound resource", stream(notify(0x2005, 3, struct.pack("<IIII", NONE, 0, 0, 0), id0=5, id1=CLASS << 16)), 103, True),
            ("values without an instance", stream(notify(0x2004, 2, struct.pack("<IIII", NONE, 0, 0, 0), id0=CLASS)), 104, True),
            ("a string value without its end", stream(fakerm.FIXTURES["manager.2005.class32.string_unended"]), 5, True),
            ("structured data claiming more than its block", stream(fakerm.FIXTURES["manager.4013.class32.sd_overlong"]), 5, True),
            ("value data beyond the message", stream(notify(0x2004, 2, struct.pack("<III", 48, 0, 1) + struct.pack("<IIII", 0, 8, 0, 100), id0=CLASS)), 5, True),
            ("unknown match change type", stream(notify(0x2008, 2, handle(CLASS) + struct.pack("<I4x", 1) + struct.pack("<III", 1, 1, 4), id0=CLASS)), 108, True),
            ("a divided class refuses moves", stream(notify(0x200A, 2, handle(CLASS) + struct.pack("<Q", 7), id0=CLASS)), 219, True),
            ("bind answer with a tracking index", stream(response(0x4002, 1, struct.pack("<I4x", 0), tracking=3)), 999, True),
            ("bind answer naming an unknown class", stream(response(0x4002, 1, struct.pack("<I4x", 1) + struct.pack("<H6xII", 99, NONE, 0))), 206, True),
            ("empty bind answer", stream(response(0x4002, 1, struct.pack("<I4x", 0))), 207, True),
            ("bind answer for a class not being bound", fakerm.FIXTURES["manager.4002.class32"], 208, False),
            ("resource bind answer to no command", stream(response(0x400B, 2, struct.pack("<I4x", 0), tracking=9, id0=CLASS)), 201, True),
            ("response of a wrong control-point kind", stream(response(0x4013, 1)), 202, True),
            ("segment id the daemon did not make", stream(notify(0x2002, 0, struct.pack("<I", 0x7FFFFFF0))), 300, False),
            ("segment exhausted", stream(fakerm.FIXTURES["manager.2009"]), 301, False),
        ]
        for what, data, code, dumped in rows:
            if what == "bind answer for a class not being bound":
                data, dumped = stream(data), True
            before = set(glob.glob(d.path("var/vn/IW/log/vq/rmpe.*")))
            log_before = d.deflog().count("2610-214")
            rm.send(data)
            m = rm.expect(0x1003, 5) if rm.conn else None
            if not expect(m is not None, "%s: 0x1003" % what):
                break
            expect(error_code(m) == (1, code), "%s: code %r, want %d" % (what, error_code(m), code))
            expect(rm.closed(5), "%s: connection closed" % what)
            new = set(glob.glob(d.path("var/vn/IW/log/vq/rmpe.*"))) - before
            expect(bool(new) == dumped, "%s: dump %r" % (what, new))
            expect((d.deflog().count("2610-214") > log_before) == dumped, "%s: 2610-214" % what)
            if new:
                f = new.pop()
                expect(open(f, "rb").read() == data, "%s: the dump holds the stream" % what)
                expect(os.stat(f).st_mode & 0o777 == 0o444, "%s: dump mode" % what)
            rm.drop()
            rm.identify()
            if not connected(rm, d):
                break
        expect("Error is (0) 2. Message dump file is " in d.deflog(), "2610-214 text\n" + d.deflog()[-2000:])
        expect(d.alive(), "the daemon serves on")
        # 0x2009 grew the size for the next segment; the connection's end removed the segment
        expect(not segment_exists(seg), "the segment went with its connection")
        expect(d.key_file() == "-1 131072\n", "key file keeps the size: %r" % d.key_file())
        rm.send(stream(notify(0x2002, 0, struct.pack("<I", NONE))))
        m = rm.expect(0x1002)
        seg, = struct.unpack_from("<i", m, 20)
        expect(d.key_file() == "%d 262144\n" % seg, "0x2009 grew the next segment: %r" % d.key_file())
    finally:
        rm.close()
        d.stop()


def error_code(m):
    return fakerm.error_code(m)


# ---- identifications and a killed manager ------------------------------------------------------------

def test_pending_identifications_and_kill():
    d = Daemon(MDEF)
    try:
        d.start()
        rm = FakeRM(d.root, RM)
        rm.start()
        # Identifications that are not one: a wrong code, an unknown name, a stream too long.
        for raw, value in [(stream(notify(0x2002, 0, b"\0" * 16)), 0x2002),
                           (fakerm.ident("VN.NoSuchRM"), 0),
                           (struct.pack("<I", 4096) + b"\0" * 12, 4096)]:
            s = rm.identify(raw, close=False)
            s.settimeout(5)
            try:
                got = s.recv(1)
            except ConnectionResetError:
                got = b""
            expect(got == b"", "refused identification closed (%d)" % value)
            s.close()
            expect(eventually(lambda: "Incorrect Resource Manager ID notification is detected (%d)." % value in d.deflog()),
                   "2610-212 (%d)" % value)
        # Incomplete ones: a closed connection, and two left open (the daemon keeps serving)
        s = rm.identify(b"\x30\0\0\0\1", close=True)
        expect(eventually(lambda: "2610-211" in d.deflog()), "2610-211 for an incomplete identification")
        stuck = [rm.identify(b"\x30\0\0\0", close=False) for _ in range(2)]
        rm.identify()
        if not connected(rm, d):
            return
        first = rm.conn
        rm.identify()
        rm.identify()
        expect(not rm.accept(1.0), "no connection while the old one is open")
        rm.conn = first
        rm.drop()
        expect(rm.accept(5), "first pending identification: connected when the old connection ended")
        rm.drop()
        expect(rm.accept(5), "second pending identification: connected after the next end")
        rm.drop()
        expect(not rm.accept(2.0), "nothing pending: no more connections")
        for s in stuck:
            s.close()
        rm.close()

        # A manager process with a segment, killed: the segment goes, the key file keeps the size,
        # the restarted manager is connected.
        script = os.path.join(d.root, "script.json")
        open(script, "w").write('[{"expect": 4097}, {"send": "manager.2002.none"}, {"expect": 4098}, {"serve": 60}]')
        log = os.path.join(d.root, "rm.log")
        p = subprocess.Popen([sys.executable, os.path.join(HERE, "fakerm.py"), "--root", d.root, "--name", RM,
                              "--script", script, "--log", log])
        expect(eventually(lambda: os.path.exists(log) and "got 0x1002" in open(log).read()), "segment sent")
        seg = int(d.key_file().split()[0])
        expect(segment_exists(seg), "segment %d" % seg)
        p.kill()
        p.wait()
        expect(eventually(lambda: not segment_exists(seg)), "segment removed after kill -9")
        expect(eventually(lambda: d.key_file() == "-1 131072\n"), "key file keeps the size: %r" % d.key_file())
        rm = FakeRM(d.root, RM)
        rm.start()
        rm.identify()
        expect(connected(rm, d), "restarted manager connected")
        rm.close()
        expect(d.alive(), "daemon alive")
    finally:
        d.stop()


# ---- starting and stopping ------------------------------------------------------------------------

def test_autostart_mkdirs_output_and_stop():
    user = "nobody"
    pw = pwd.getpwnam(user)
    script = '[{"say": "hello from the start command"}, {"expect": 4097}, {"send": "manager.200C"}, {"serve": 30}]'
    mdef = ("ResourceManager\n\tClassKey=1\n"
            "\tStartCommand=\"%s %s --root @ROOT@ --name %s --script @ROOT@/script.json\"\n"
            "\tStopCommand=\"/bin/touch @ROOT@/stopped\"\n\tStartTime=30\n"
            "\tProperties=AutoStart,MkDirs\n\tUserName=%s\n\tStartCondition=@ROOT@/cond\n") % (
        PYTHON, os.path.join(HERE, "fakerm.py"), RM, user)

    def setup(root):
        open(os.path.join(root, "cond"), "w").close()
        open(os.path.join(root, "script.json"), "w").write(script)
    d = Daemon(mdef, setup)
    try:
        d.start()
        for kind in ("run", "log"):
            p = d.path("var/vn/IW/%s/vq/%s" % (kind, RM))
            ok = eventually(lambda: os.path.isdir(p))
            expect(ok and os.stat(p).st_uid == pw.pw_uid and os.stat(p).st_gid == pw.pw_gid,
                   "%s directory owned by %s" % (kind, user))
        expect(eventually(lambda: "2610-210 Output from the Resource Manager %s start command:\nfake manager" % RM in d.deflog()),
               "start command output logged\n" + d.deflog())
        expect(eventually(lambda: "hello from the start command" in d.deflog()), "its later output too")
        # The started manager identified, was connected, and said it is idle: the stop command ran.
        expect(eventually(lambda: os.path.exists(d.path("stopped")), 15), "0x200C ran the stop command\n" + d.deflog())
        expect(d.alive(), "daemon alive")
    finally:
        d.stop()


def test_unrunnable_start_command():
    mdef = ("ResourceManager\n\tClassKey=1\n\tStartCommand=\"/nonexistent/rmd -x\"\n\tStopCommand=/bin/true\n"
            "\tStartTime=2\n\tProperties=AutoStart\n\tStartCondition=@ROOT@/cond\n")
    d = Daemon(mdef, lambda root: open(os.path.join(root, "cond"), "w").close())
    try:
        d.start()
        f = d.path("var/vn/IW/log/vq/default.RMgr.0")
        expect(eventually(lambda: os.path.exists(f) and "2610-209" in open(f).read()), "2610-209 in default.RMgr.0")
        if os.path.exists(f):
            t = open(f).read()
            expect("execv" in t and "/nonexistent/rmd" in t, "names the call and the program: " + t)
        expect(eventually(lambda: "Cannot start resource manager." in d.errlog()), "failed start in the error log")
        expect(d.alive(), "daemon alive")
    finally:
        d.stop()


def test_unavailable_managers():
    """Commands for a class whose manager cannot serve them are answered "not available" at
    once, or at the end of the manager's start time, never left waiting: (".mdef" text or None,
    seconds allowed, the selection's expected text). The class-level query names the manager."""
    fake = ("\tStartCommand=\"%s %s --root @ROOT@ --name %s --script @ROOT@/script.json\"\n" %
            (PYTHON, os.path.join(HERE, "fakerm.py"), RM))
    rows = [
        ("no .mdef", None, 5),
        ("a start command that fails", "\tStartCommand=/bin/false\n\tStartTime=30\n", 5),
        ("a start command that cannot run", "\tStartCommand=/nonexistent/rmd\n\tStartTime=30\n", 5),
        ("a manager that never says it is ready", fake + "\tStartTime=3\n", 12),
    ]
    script = '[{"expect": 4097}, {"serve": 60}]'
    for what, body, limit in rows:
        mdef = None if body is None else "ResourceManager\n\tClassKey=1\n" + body + "\tStopCommand=/bin/true\n"
        def setup(root):
            open(os.path.join(root, "script.json"), "w").write(script)
            with open(os.path.join(root, "var/vn/cfg/vnkvq.acls"), "w") as f:
                f.write("DEFAULT\n UNAUTHENT * rwx\n")  # the tool runs unauthenticated
        d = Daemon(mdef, setup)
        try:
            d.start()
            for args, text in ((["-s", "VN.TestTypes::::*p"], "2610-426"),
                               (["-c", "VN.TestTypes::*p"], "2610-415 Cannot execute the command. The resource "
                                                            "manager %s is not available." % RM)):
                t0 = time.time()
                try:
                    r = d.run("kvqlist-api", *args)
                    out, rc = r.stdout + r.stderr, r.returncode
                except subprocess.TimeoutExpired:
                    out, rc = "no answer", -1
                took = time.time() - t0
                expect(rc == 1 and text in out and took < limit,
                       "%s, kvqlist-api %s: exit %d after %.1f s\n%s" % (what, " ".join(args), rc, took, out))
            expect(d.alive(), what + ": daemon alive")
        finally:
            d.stop()


for t in (test_lock_shm_and_malformed_streams, test_pending_identifications_and_kill,
          test_autostart_mkdirs_output_and_stop, test_unrunnable_start_command, test_unavailable_managers):
    print("== " + t.__name__, flush=True)
    try:
        t()
    except Exception as e:  # a broken step fails the test, the others still run
        import traceback
        traceback.print_exc()
        expect(False, "%s raised %r" % (t.__name__, e))
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
