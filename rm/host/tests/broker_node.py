"""A private run root for a manager under the real broker: the build's installed files (class
definitions, class ids, ".mdef" files), the controller master, kvqd and the given daemons added
under it, none started. Every process that carries the root in its environment is ended by
close(), whatever happened; the node is a context manager."""
import os
import pwd
import re
import shutil
import sys
import tempfile

SRC = os.environ["VN_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SRC, "tests/rmf"))
import toy_broker as tb  # noqa: E402

BIN = tb.BIN
fail = tb.fail
eventually = tb.eventually

# Each manager's program. Its subsystem carries the manager's name, as its ".mdef" starts it and
# as the framework's exit without restart stops it.
PROGRAMS = {"ZRQ.MachRM": "ZRQ.MachRMd", "ZRQ.VOLUMERM": "ZRQ.VolumeRMd", "ZRQ.LedgerRM": "ZRQ.LedgerRMd",
            "ZRQ.GaugeRM": "ZRQ.GaugeRMd", "ZRQ.PrivRM": "ZRQ.PrivRMd", "ZRQ.REACTRM": "ZRQ.ReactRMd"}


class Node(tb.Node):
    def __init__(self, installed, daemons):
        """installed: the build's run root; daemons: controller name -> program."""
        self.root = tempfile.mkdtemp(prefix="vn-rm-")
        self.env = dict(os.environ, VN_ROOT=self.root)
        self.toy = None
        self.master = 0
        try:
            shutil.copytree(installed, self.root, dirs_exist_ok=True, symlinks=True)
            for d in ("var/vn/cfg", "var/tmp"):
                os.makedirs(self.path(d), exist_ok=True)
            with open(self.path("var/vn/cfg/vnkvq.acls"), "w") as f:
                f.write("DEFAULT\n UNAUTHENT * rwx\n")  # the tools run unauthenticated
            if os.geteuid():
                self._own_mdefs()
            r = self.run("sxmmstr", "-t", "10")
            if r.returncode:
                fail("sxmmstr: " + r.stdout + r.stderr)
            self.master = int(open(self.path("var/vn/sxm/sxmmstr.pid")).read())
            self.ctl("add", "kvqd", os.path.join(BIN, "kvqd"), "-r", "no")
            for name, prog in daemons.items():
                self.ctl("add", name, prog, "-r", "no")
        except BaseException:
            self.close()
            raise

    def _own_mdefs(self):
        """Directories a manager's ".mdef" asks for are made for its user: this user here."""
        d = self.path("usr/sbin/vorn/cfg/rmdefs")
        me = pwd.getpwuid(os.getuid()).pw_name
        for n in os.listdir(d):
            if n.endswith(".mdef"):
                p = os.path.join(d, n)
                text = open(p).read()
                with open(p, "w") as f:
                    f.write(re.sub(r"UserName=\S+", "UserName=" + me, text))

    def pid_of(self, prog):
        """The running process of this root that executes prog, or 0."""
        self.toy = prog
        return self.toy_pid()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def listing(node, cls, attrs):
    """One tuple of the attribute values per resource of the class, as kvqlist-api shows them."""
    out = tb.cmd(node, "kvqlist-api", "-i", "-D", "|", "-s", "%s::::%s" % (cls, "::".join(attrs)))
    rows = []
    for line in out.splitlines():
        f = line.split("|")
        if len(f) == len(attrs):
            rows.append(tuple(f))
    return rows
