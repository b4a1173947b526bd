"""What the host-authentication command tests share: a private VN_ROOT, running a command
under its own name, the tables of cases, and the texts the commands print."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
failures = []


def check(name, cond, detail=""):
    if not cond:
        failures.append("%s: %s" % (name, detail))


def same(name, got, want):
    check(name, got == want, "\n--- got ---\n%r\n--- want ---\n%r" % (got, want))


class Root:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vn_hba_")
        os.makedirs(self.path("/var/vn/cfg"))

    def path(self, fixed=""):
        return self.dir + fixed

    def write(self, fixed, data, mode=None):
        p = self.path(fixed)
        if os.path.exists(p):
            os.chmod(p, 0o600)
            os.unlink(p)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if mode is not None:
            os.chmod(p, mode)

    def read(self, fixed):
        with open(self.path(fixed), "rb") as f:
            return f.read()

    def mode(self, fixed):
        return stat.S_IMODE(os.lstat(self.path(fixed)).st_mode)

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("VNSEC_") and k not in ("VN_CAS_CONFIG", "VN_SEC_CONFIG")}
        env["VN_ROOT"] = self.dir
        env["LANG"] = env["LC_ALL"] = "C"
        env.update(extra or {})
        return env

    def run(self, prog, *args, stdin="", env=None, argv0=None):
        p = subprocess.run([argv0 or prog] + list(args), executable=os.path.join(BIN, prog), env=self.env(env),
                           input=stdin, capture_output=True, text=True, timeout=120)
        return p.returncode, p.stdout, p.stderr

    def snapshot(self):
        """Every file under the root with its bytes and mode."""
        out = {}
        for d, _, files in os.walk(self.dir):
            for f in files:
                p = os.path.join(d, f)
                with open(p, "rb") as h:
                    out[p[len(self.dir):]] = (h.read(), stat.S_IMODE(os.lstat(p).st_mode))
        return out

    def close(self):
        shutil.rmtree(self.dir)


def table(name, root, prog, cases):
    """cases: (args, exit, stdout, stderr[, stdin]); texts may hold {root}; None is not compared."""
    for case in cases:
        args, rc, out, err = case[:4]
        stdin = case[4] if len(case) > 4 else ""
        got = root.run(prog, *args, stdin=stdin)
        label = "%s %s" % (name, " ".join(args))
        same(label + " exit", got[0], rc)
        if out is not None:
            same(label + " stdout", got[1], out.replace("{root}", root.dir))
        if err is not None:
            same(label + " stderr", got[2], err.replace("{root}", root.dir))


def finish():
    for f in failures:
        print("FAIL", f)
    print("%d failure(s)" % len(failures))
    sys.exit(1 if failures else 0)


def twice(cmd, num, opt):
    return ("%s %s Failure: The following option was specified more\nthan once:\n\t %s\n"
            "Please verify that the command was issued correctly.\n") % (num, cmd, opt)


def conflict(cmd, num, a, b):
    return ("%s %s Failure: The command was issued with conflicting\noptions.  The following options "
            "cannot be specified together in the same\nexecution of this command:\n\t %s and %s\n"
            "Please verify that the command was issued correctly.\n") % (num, cmd, a, b)


def required(cmd, num):
    return ("%s %s Failure: required options not provided.  Verify\nthat the command was entered "
            "correctly, using the following usage message\nas a guide.\n") % (num, cmd)


def bad_option(cmd, num):
    return ("%s %s Failure: The command detected an incorrect option\nor a missing option argument.  "
            "Please verify that the command was issued\ncorrectly.\n") % (num, cmd)


# The test's own UTS, network and mount namespaces: host name "testnode", the loopback device
# with 10.9.8.7 as well, and an /etc/hosts of its own.
HOSTS = ("127.0.0.1 localhost\n::1 localhost6\n10.9.8.7 testnode.example testnode\n"
         "10.9.8.8 evil\x1b[2Jname\n")
NS_SETUP = ("mount --bind \"$HOSTS\" /etc/hosts && hostname testnode && ip link set lo up && "
            "ip addr add 10.9.8.7/24 dev lo && exec -a \"$NAME\" \"$PROG\" \"$@\"")
# This host's identities there, in the order the services list them.
NS_IDS = ["testnode", "testnode.example", "127.0.0.1", "10.9.8.7", "::1"]


def namespaces_work():
    return subprocess.run(["unshare", "-unm", "true"]).returncode == 0


def run_ns(r, prog, *args):
    hosts = r.path("/hosts")
    with open(hosts, "w") as f:
        f.write(HOSTS)
    env = r.env({"HOSTS": hosts, "NAME": prog, "PROG": os.path.join(BIN, prog)})
    p = subprocess.run(["unshare", "-unm", "bash", "-c", NS_SETUP, "x"] + list(args), env=env,
                       capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr
