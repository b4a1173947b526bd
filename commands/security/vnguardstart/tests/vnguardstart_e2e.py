"""vnguardstart under the controller master of a private run root: an undefined subsystem, an
inactive one started, a running vnguardd probed to its dispatcher, a stand-in daemon answering
another status, a subsystem whose socket never listens; as root, a set-user-id copy run by
nobody in the test's own mount and pid namespaces.  Usage: vnguardstart_e2e.py BIN_DIR"""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "tests"))
from hbatest import BIN, check, same, finish  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DAEMON = os.path.join(HERE, "probe_daemon.py")
SOCK = "/var/vn/IW/soc/vncas/server/.vncassrv"
S = "SXM system vncas"


class Run:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vn_vgs_")
        os.chmod(self.dir, 0o755)
        for d in ("/var/vn/IW/soc", "/var/vn/IW/run", "/var/vn/IW/log", "/var/vn/cfg"):
            os.makedirs(self.dir + d)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("VNSEC_", "VN_TR_"))}
        self.env["VN_ROOT"] = self.dir
        with open(self.dir + "/var/vn/cfg/vnguardd.cfg", "w") as f:
            f.write("MAXTHREADS = 3\nTRACELEVELS = _SEC:Info=4\n")
        p = subprocess.run([os.path.join(BIN, "sxmmstr"), "-t", "10"], env=self.env, cwd="/",
                           capture_output=True, text=True, timeout=30)
        same("master starts", p.returncode, 0)

    def ctl(self, *args):
        p = subprocess.run([os.path.join(BIN, "sxmctl")] + list(args), env=self.env, cwd="/",
                           capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout + p.stderr

    def start(self, *args, env=None):
        t = time.time()
        p = subprocess.run(["vnguardstart"] + list(args), executable=os.path.join(BIN, "vnguardstart"),
                           env=dict(self.env, **(env or {})), cwd="/", capture_output=True, text=True, timeout=200)
        return p.returncode, p.stdout, p.stderr, time.time() - t

    def pids(self):
        out = []
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % p, "rb") as f:
                    if ("VN_ROOT=" + self.dir).encode() in f.read().split(b"\0"):
                        out.append(int(p))
            except OSError:
                pass
        return out

    def close(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for p in self.pids():
                try:
                    os.kill(p, sig)
                except OSError:
                    pass
            for _ in range(50):
                if not self.pids():
                    break
                time.sleep(0.1)
        drop_daemon_lock(self.dir)
        shutil.rmtree(self.dir)


def drop_daemon_lock(root):
    """The daemon's single-instance lock, a semaphore keyed to its socket folder, stays when
    the daemon was killed: it goes with the run root."""
    libc = ctypes.CDLL(None, use_errno=True)
    key = libc.ftok((root + "/var/vn/IW/soc/vncas/server").encode(), 102)
    if key != -1:
        sem = libc.semget(key, 0, 0)
        if sem >= 0:
            libc.semctl(sem, 0, 0)  # IPC_RMID


def daemon_args(r, status):
    return "%s %s %d %s" % (DAEMON, r.dir + SOCK, status, r.dir + "/uids")


def undefined_and_started():
    r = Run()
    # Not defined to the controller: 41, nothing started.
    rc, out, err, _ = r.start("-v")
    same("undefined", (rc, out, err), (41, "An error occurred when attempting to acquire status of %s.\n"
                                           "\tMake sure that the named SXM system is defined and has a valid definition.\n" % S, ""))
    same("undefined: nothing runs", [p for p in r.pids() if p != min(r.pids())], [])
    rc, out = r.ctl("add", "vncas", os.path.join(BIN, "vnguardd"), "-c", "socket", "-r", "no", "-e", "VN_ROOT=" + r.dir)
    same("defined", rc, 0)
    # Inactive: started, then ready.
    rc, out, err, _ = r.start("-v", "-f", "x", "-t", "-l", "y", "-s", "z", "-q")
    check("inactive started", rc == 0 and re.fullmatch(
        "%s is inactive or inoperative.\n%s was started successfully \\(pid = \\d+\\).\n%s is ready to receive requests.\n"
        % (S, S, S), out) is not None, "%d %r %r" % (rc, out, err))
    # Running: with -a the probe reaches the dispatcher at the first attempt.
    rc, out, err, took = r.start("-v")
    same("running", (rc, out), (0, "%s is active.\n%s is ready to receive requests.\n" % (S, S)))
    rc, out, err, took = r.start("-a", "-v", "-a")
    same("probe to the dispatcher", (rc, out), (0, "%s is active.\n%s is ready to process requests.\n" % (S, S)))
    check("one attempt", took < 5, "took %.1f s" % took)
    same("quiet", r.start("-a")[:3], (0, "", ""))
    refreshes(r)
    r.close()


def reloads(r):
    p = subprocess.run([os.path.join(BIN, "tracereport"), r.dir + "/var/vn/IW/log/vnsec/vnguardd/trace"],
                       capture_output=True, text=True, timeout=60)
    return p.stdout.count("_SECid=0x%08x" % 344)


def refreshes(r):
    """32 additions at once while vnguardd runs: each change asks it to reload its cache, and it
    reloads after the last one too."""
    env = dict(r.env)
    procs = [subprocess.Popen(["vntrustlist", "-a", "-n", "host%02d" % i, "-m", "rsa512", "-p", "%04x" % i],
                              executable=os.path.join(BIN, "vntrustlist"), env=env, cwd="/",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) for i in range(32)]
    for p in procs:
        _, err = p.communicate(timeout=120)
        same("refresh add exit", (p.returncode, err), (0, b""))
    # The daemon tells a reload by the list's time and its own clock, both in whole seconds.
    time.sleep(1.1)
    before = reloads(r)
    p = subprocess.run([os.path.join(BIN, "vntrustlist"), "-a", "-n", "last", "-m", "rsa512", "-p", "0102"],
                       env=env, cwd="/", capture_output=True, timeout=60)
    same("last add", p.returncode, 0)
    for _ in range(50):
        if reloads(r) > before:
            break
        time.sleep(0.1)
    check("reloaded after the last change", reloads(r) > before, "%d then %d" % (before, reloads(r)))
    if os.environ.get("VGS_DEBUG"):
        p = subprocess.run([os.path.join(BIN, "tracereport"), r.dir + "/var/vn/IW/log/vnsec/vnguardd/trace"],
                           capture_output=True, text=True, timeout=60)
        print(p.stdout[-3000:])
    p = subprocess.run([os.path.join(BIN, "vntrustlist"), "-l"], env=env, cwd="/", capture_output=True, text=True, timeout=60)
    ids = [line.split(None, 2)[2] for line in p.stdout.splitlines() if line.startswith("Host Identity:")]
    check("every host listed", all("host%02d" % i in ids for i in range(32)) and "last" in ids, p.stdout)


def stand_ins():
    r = Run()
    # A daemon that answers the probe with status 7: every attempt fails, 41.
    same("stand-in defined", r.ctl("add", "vncas", "/usr/bin/python3", "-a", daemon_args(r, 7), "-c", "signal", "-r", "no")[0], 0)
    same("stand-in started", r.start()[0], 0)
    rc, out, err, took = r.start("-a", "-v")
    same("status 7", (rc, out), (41, "%s is active.\n%s was started but unable to receive requests.\n" % (S, S)))
    with open(r.dir + "/uids") as f:
        same("status 7: 61 attempts and the start's one", len(f.read().split()), 62)
    same("without -a the sent request is enough", r.start()[0], 0)
    same("stand-in stopped", r.ctl("stop", "vncas", "-c")[0], 0)
    for _ in range(100):
        if "inoperative" in r.ctl("status", "vncas")[1]:
            break
        time.sleep(0.1)
    same("stand-in removed", r.ctl("remove", "vncas")[0], 0)
    os.unlink(r.dir + SOCK)
    # A subsystem whose socket never listens: 1, after 61 attempts with growing waits.
    same("sleeper defined", r.ctl("add", "vncas", "/bin/sleep", "-a", "600", "-c", "signal", "-r", "no")[0], 0)
    rc, out, err, took = r.start("-v")
    check("nothing listening", rc == 1 and out.endswith("%s was started but unable to receive requests.\n" % S),
          "%d %r" % (rc, out))
    check("nothing listening: waited", 25 < took < 60, "took %.1f s" % took)
    r.close()


SETUID = r'''
set -e
mount -t tmpfs -o mode=0755 none /var
mkdir -p /var/vn/IW/soc /var/vn/IW/run /var/vn/IW/log /var/vn/cfg /var/vn/bin
cp "$BIN/vnguardstart" /var/vn/bin/vnguardstart
chown root:root /var/vn/bin/vnguardstart
chmod 4755 /var/vn/bin/vnguardstart
unset VN_ROOT
"$BIN/sxmmstr" -t 10
"$BIN/sxmctl" add vncas /usr/bin/python3 -a "$DAEMON /var/vn/IW/soc/vncas/server/.vncassrv 100 /var/vn/uids" -c signal -r no >/dev/null
touch /var/vn/uids && chmod 666 /var/vn/uids
# The caller's run root is not taken by a set-user-id run: this one would name nothing.
set +e
# A set-user-id run cannot be traced, so a sanitizer build's leak check cannot run in it.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
VN_ROOT=/nonexistent setpriv --reuid=65534 --regid=65534 --clear-groups /var/vn/bin/vnguardstart -v -a
echo "rc=$?"
cat /var/vn/uids
'''


def setuid():
    if os.geteuid() != 0:
        print("SKIP setuid: not root")
        return
    p = subprocess.run(["unshare", "-m", "-p", "-f", "--mount-proc", "bash", "-c", SETUID],
                       env=dict(os.environ, BIN=BIN, DAEMON=DAEMON), capture_output=True, text=True, timeout=120)
    lines = p.stdout.splitlines()
    check("setuid copy started the subsystem as root and connected as nobody",
          lines[:4] == ["%s is inactive or inoperative." % S] + lines[1:2] + ["%s is ready to process requests." % S, "rc=0"]
          and re.fullmatch("%s was started successfully \\(pid = \\d+\\)." % S, lines[1] if len(lines) > 1 else "")
          and set(lines[4:]) == {"65534"}, "%r %r" % (p.stdout, p.stderr))


undefined_and_started()
stand_ins()
setuid()
finish()
