#!/usr/bin/env python3
"""ZRQ.PrivRMd under the real broker: the controller master, kvqd and the manager in a private
run root, the manager started by kvqd from its ".mdef" with LD_PRELOAD, IFS and a marker in the
environment its controller definition gives. Root commands are defined and run through the client library
(priv_client): output and RC, refused argument texts, a vetoing filter, a checksum that no
longer matches, the environment a command gets; with the audit-log manager built, the command
history too. Skipped (77) when not run as root (commands run as root).

priv_broker.py --rmd PATH --client PATH --installed DIR. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/host/tests"))
import broker_node as bn  # noqa: E402

SKIP = 77


def libc_path():
    for line in open("/proc/self/maps"):
        p = line.split()[-1]
        if "/libc.so" in p or "/libc-" in p:
            return p
    return "/nonexistent/libvn_preload.so"


class Client:
    def __init__(self, node, prog):
        self.node, self.prog = node, prog

    def __call__(self, *args):
        r = subprocess.run([self.prog] + list(args), env=self.node.env, capture_output=True, text=True, timeout=60)
        lines = r.stdout.splitlines()
        if r.returncode and not lines:
            bn.fail("priv_client %r: exit %d %s\n%s" % (args, r.returncode, r.stderr, self.node.log()))
        return lines

    def run(self, name, params):
        """(rc, stdout, stderr) or ("error", text)."""
        lines = self("run", name, params)
        if lines and lines[0].startswith("error "):
            return ("error", lines[0])
        got = dict(line.split(" ", 1) for line in lines)
        if "rc" not in got:
            bn.fail("run %s %r: %r" % (name, params, lines))
        text = lambda h: "" if h == "-" else bytes.fromhex(h).decode(errors="replace")  # noqa: E731
        return (int(got["rc"]), text(got["out"]), text(got["err"]))

    def history(self, n=None):
        lines = self("history", *([str(n)] if n is not None else []))
        if lines == ["empty"]:
            return []
        if any(not line.startswith("cmd ") for line in lines):
            bn.fail("history: %r" % lines)
        return [bytes.fromhex(line[4:]).decode() if line[4:] != "-" else "" for line in lines]

    def define(self, name, path, *attrs):
        lines = self("define", name, path, *attrs)
        return lines[0] if lines else ""


def expect_error(got, code, what):
    if got[0] != "error" or code not in got[1]:
        bn.fail("%s: %r, want %s" % (what, got, code))


def script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def run(rmd, client, installed, ledger):
    preload = libc_path()
    daemons = {"ZRQ.PrivRM": rmd}
    if ledger:
        daemons["ZRQ.LedgerRM"] = ledger
    machrm = os.path.join(os.environ["VN_BIN_DIR"], "ZRQ.MachRMd")
    if os.path.exists(machrm):
        daemons["ZRQ.MachRM"] = machrm  # the node name of the history records
    with bn.Node(installed, daemons) as node:
        # the controller starts the manager with the loader and shell variables of whoever set it up
        node.ctl("remove", "ZRQ.PrivRM")
        node.ctl("add", "ZRQ.PrivRM", rmd, "-e", "LD_PRELOAD=%s VN_CONTROLLER_MARK=1 IFS=x" % preload, "-r", "no")
        node.start_kvqd()
        c = Client(node, client)
        work = node.path("var/tmp/priv")
        os.makedirs(work)

        if c.define("ls", "/bin/ls") != "handle":
            bn.fail("define ls: %r\n%s" % (c.define("ls", "/bin/ls"), node.log()))
        pid = node.pid_of(rmd)
        if not pid:
            bn.fail("the manager does not run under this root")
        menv = open("/proc/%d/environ" % pid, "rb").read().split(b"\0")
        if ("LD_PRELOAD=" + preload).encode() not in menv or b"VN_CONTROLLER_MARK=1" not in menv:
            bn.fail("the manager was started without the controller's variables: %r" % menv)
        if c("get", "ls", "RunCmdName") != ["value ls"]:
            bn.fail("RunCmdName after define: %r" % c("get", "ls", "RunCmdName"))

        # output and RC; the argument text is split at blanks, never given to a shell
        rc, out, err = c.run("ls", "-a -l /")
        if rc != 0 or " .." not in out or "total" not in out:
            bn.fail("ls -a -l: %r" % ((rc, out, err),))
        before = c.history(1000) if ledger else []
        for bad in (";", "$(", "|", "\n", "\r", "\t", "&&", "`", ">"):
            expect_error(c.run("ls", "-l" + bad + "id"), "2667-008", "CLParams %r" % bad)
        if ledger and c.history(1000) != before:
            bn.fail("refused runs were recorded: %r" % c.history(1000)[:3])

        # exit codes are codes: 3 is 3; a signal is 128 + its number
        script(os.path.join(work, "exit3"), "#!/bin/sh\necho oops >&2\nexit 3\n")
        script(os.path.join(work, "killed"), "#!/bin/sh\nkill -TERM $$\n")
        c.define("exit3", os.path.join(work, "exit3"))
        c.define("killed", os.path.join(work, "killed"))
        got = c.run("exit3", "")
        if got != (3, "", "oops\n"):
            bn.fail("exit 3: %r" % (got,))
        if c.run("killed", "")[0] != 128 + 15:
            bn.fail("killed: %r" % (c.run("killed", ""),))

        # a filter that exits 1 vetoes the run; its arguments are FilterArg and CLParams whole
        script(os.path.join(work, "veto"), "#!/bin/sh\n[ \"$1\" = 'x y' ] && [ \"$2\" = '-v w' ] && exit 1\nexit 5\n")
        c.define("vetoed", "/bin/echo", "FilterScript=" + os.path.join(work, "veto"), "FilterArg=x y")
        expect_error(c.run("vetoed", "-v w"), "2667-012 FilterScript invocation resulted in error with return code 1",
                     "filter exiting 1")
        script(os.path.join(work, "pass"), "#!/bin/sh\nexit 0\n")
        c.define("passed", "/bin/echo", "FilterScript=" + os.path.join(work, "pass"))
        if c.run("passed", "hi") != (0, "hi\n", ""):
            bn.fail("filter exiting 0: %r" % (c.run("passed", "hi"),))

        # ControlFlags 2: a changed command file is not run until its checksum is taken again
        cmd = os.path.join(work, "checked")
        script(cmd, "#!/bin/sh\necho one\n")
        c.define("checked", cmd, "ControlFlags=2")
        if c.run("checked", "") != (0, "one\n", ""):
            bn.fail("checked command: %r" % (c.run("checked", ""),))
        script(cmd, "#!/bin/sh\necho two\n")
        expect_error(c.run("checked", ""), "2667-004", "changed command file")
        if c("recalc", "checked") != ["rc 0"]:
            bn.fail("ReCalCheckSum: %r" % c("recalc", "checked"))
        if c.run("checked", "") != (0, "two\n", ""):
            bn.fail("after ReCalCheckSum: %r" % (c.run("checked", ""),))
        os.mkfifo(os.path.join(work, "fifo"))
        c.define("fifo", os.path.join(work, "fifo"), "ControlFlags=2")
        expect_error(c.run("fifo", ""), "2667-003", "a FIFO as the command")

        # defines the class refuses
        for args, code in ((("sp", "/bin/ls -l"), "2667-013"), (("l2", "/bin/ls", "Lock=2"), "2667-009"),
                           (("cf", "/bin/ls", "ControlFlags=4"), "2667-010"),
                           (("rn", "/bin/ls", "RunCmdName="), "2667-014"), (("cs", "/bin/ls", "CheckSum=5"), "error")):
            got = c.define(*args)
            if code not in got:
                bn.fail("define %r: %r, want %s" % (args, got, code))

        # a locked resource stays (2667-007), an unlocked one of the same selection goes: the
        # broker removes them one handle at a time
        c.define("lk1", "/bin/true", "Lock=1")
        c.define("lk2", "/bin/true")
        r = node.run("kvqdelete-api", "-s", 'ZRQ.LPCommands::Name=="lk1" || Name=="lk2"', timeout=60)
        if "2667-007" not in r.stdout + r.stderr or c("get", "lk1", "Name") != ["value lk1"]:
            bn.fail("locked resource: %r, %r" % (r.stdout + r.stderr, c("get", "lk1", "Name")))
        if c("get", "lk2", "Name") == ["value lk2"]:
            bn.fail("the unlocked resource was not removed: %r" % (r.stdout + r.stderr))
        if c("set", "lk1", "Lock=0") != ["ok"]:
            bn.fail("unlocking: %r" % c("set", "lk1", "Lock=0"))
        r = node.run("kvqdelete-api", "-s", 'ZRQ.LPCommands::Name=="lk1"', timeout=60)
        if r.returncode or c("get", "lk1", "Name") == ["value lk1"]:
            bn.fail("unlocked resource not removed: %r" % (r.stdout + r.stderr))

        # the command's environment: PATH and the user's entries, nothing of the controller's
        c.define("env", "/usr/bin/env")
        rc, out, err = c.run("env", "")
        env = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        if rc != 0 or env.get("USER") != "root" or env.get("PATH") != "/usr/sbin:/usr/bin:/sbin:/bin":
            bn.fail("environment: %r" % out)
        for leak in ("LD_PRELOAD", "VN_CONTROLLER_MARK", "VN_ROOT", "IFS"):
            if leak in env:
                bn.fail("%s reached the command: %r" % (leak, out))

        # ReCalCheckSum of a file that cannot be read: ReturnCode is -1 as unsigned, CheckSum 0
        c.define("nofile", os.path.join(work, "missing"))
        if c("recalc", "nofile") != ["rc 4294967295"] or c("get", "nofile", "CheckSum") != ["value 0"]:
            bn.fail("ReCalCheckSum of a missing file: %r %r" % (c("recalc", "nofile"), c("get", "nofile", "CheckSum")))

        # the broker restarted under the manager: runs go on, and with the audit log the
        # history session is given up and a new one records the next run
        for i in range(2):
            node.ctl("stop", "kvqd")
            if not bn.eventually(lambda: "inoperative" in node.run("sxmctl", "status", "kvqd").stdout):
                bn.fail("kvqd did not stop")
            node.start_kvqd()
            if not bn.eventually(lambda: c.run("passed", "after restart %d" % i)[0] == 0, 30):
                bn.fail("no run after the broker restart\n" + node.log())
            if ledger and c.history(1) != ["/bin/echo after restart %d" % i]:
                bn.fail("not recorded after a broker restart: %r" % c.history(1))

        got = c("history", "1001")
        if not got or "2667-015" not in got[0]:
            bn.fail("GetCommandHistory 1001: %r" % got)

        if ledger:
            for i in range(20):
                if c.run("ls", "-d /tmp")[0] != 0:
                    bn.fail("run %d" % i)
            c("history", "0")
            for i in range(1, 21):
                c.run("passed", str(i))
            got = c.history(3)
            if got != ["/bin/echo 20", "/bin/echo 19", "/bin/echo 18"]:
                bn.fail("GetCommandHistory 3 after 20 runs: %r" % got)
            if len(c.history()) != 10 or c.history(1000)[0] != "/bin/echo 1":
                bn.fail("history without a number (10) or above the count (oldest first): %r" % c.history(1000))
            c("history", "0")
            if c.history(5) != []:
                bn.fail("history after clearing: %r" % c.history(5))
            hist = "history checked"
        else:
            hist = "history left out: no ZRQ.LedgerRMd in this build"
        if node.pid_of(rmd) != pid:
            bn.fail("the manager was restarted during the runs")
    print("priv_broker: passed (%s)" % hist)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--installed", required=True)
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("priv_broker: skipped (root commands need root)")
        return SKIP
    ledger = os.path.join(os.environ["VN_BIN_DIR"], "ZRQ.LedgerRMd")
    return run(os.path.abspath(a.rmd), os.path.abspath(a.client), a.installed, ledger if os.path.exists(ledger) else None)


if __name__ == "__main__":
    sys.exit(main())
