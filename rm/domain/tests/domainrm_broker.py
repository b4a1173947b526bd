#!/usr/bin/env python3
"""ZRQ.DomainRMd on one node: the controller master (subsystem "ZRQ.DomainRM", restarted by
policy), kvqd starting it from "ZRQ.DomainRM.mdef" at the first command on one of its classes,
its long status, the three stops and their exit statuses, the restart rule (a kill, an exit for
a restart, the master's limit of two restarts in 120 s) and a start-up that fails at a step
(the text on standard error and the error-log entry of template 16).

domainrm_broker.py --rmd PATH --faulty PATH --installed DIR. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/host/tests"))
import broker_node as bn  # noqa: E402

SUB = "ZRQ.DomainRM"


def master_log(node):
    try:
        return open(node.path("var/vn/sxm/sxmmstr.log"), errors="replace").read()
    except OSError:
        return ""


def errlog(node):
    try:
        return open(node.path("var/adm/ffdc/errlog"), errors="replace").read()
    except OSError:
        return ""


def ends(node, pid):
    """The exit of pid as the master logged it ("exit code N" or "signal N")."""
    pat = re.compile(r"%s \(pid %d\) ended (with exit code|by signal) (\d+)" % (re.escape(SUB), pid))
    found = []

    def seen():
        m = pat.search(master_log(node))
        if m:
            found.append(("signal " if "signal" in m.group(1) else "exit ") + m.group(2))
        return bool(found)

    if not bn.eventually(seen, 30):
        bn.fail("pid %d of %s did not end\n%s" % (pid, SUB, master_log(node)))
    return found[0]


def running_pid(node, prog, other=0):
    pid = []

    def up():
        p = node.pid_of(prog)
        if p and p != other:
            pid.append(p)
            return True
        return False

    if not bn.eventually(up, 30):
        bn.fail("no %s running\n%s\n%s" % (prog, master_log(node), node.log()))
    return pid[0]


def first_command_starts_it(node, rmd):
    r = node.run("kvqlist-api", "-s", "ZRQ.PeerDomain::", timeout=90)
    if r.returncode not in (0, 6):
        bn.fail("kvqlist-api ZRQ.PeerDomain: exit %d\n%s%s\n%s" % (r.returncode, r.stdout, r.stderr, node.log()))
    pid = running_pid(node, rmd)
    st = node.ctl("status", "-l", SUB)
    for want in ("Manager:", SUB, "Status:", "Offline", "Trace levels:"):
        if want not in st:
            bn.fail("long status lacks %r:\n%s" % (want, st))
    node.ctl("refresh", SUB)
    print("started by kvqd, status and refresh: ok", flush=True)
    return pid


def stops(node, rmd, pid):
    """Each stop ends the daemon with its own status; none of them is restarted."""
    for flag, code in ((None, "exit 1"), ("-f", "exit 2"), ("-c", "exit 3")):
        node.ctl("stop", SUB, *([flag] if flag else []))
        got = ends(node, pid)
        if got != code:
            bn.fail("stop %s: %s, want %s" % (flag or "normal", got, code))
        time.sleep(1.5)
        if node.pid_of(rmd):
            bn.fail("stop %s: restarted" % (flag or "normal"))
        node.ctl("start", SUB)
        pid = running_pid(node, rmd, pid)
    if "DOMAINRM_STOPPED_ST" not in errlog(node):
        bn.fail("no DOMAINRM_STOPPED_ST entry:\n" + errlog(node)[-2000:])
    print("stops normal, forced, cancel end 1, 2, 3: ok", flush=True)
    return pid


def killed_is_restarted(node, rmd, pid):
    os.kill(pid, signal.SIGKILL)
    if ends(node, pid) != "signal 9":
        bn.fail("kill -9 not seen")
    new = running_pid(node, rmd, pid)
    print("kill -9 restarted: ok", flush=True)
    return new


def exits_restarted_twice(node, faulty, status):
    """An exit no stop caused is restarted; the third inside 120 s is not (the master's limit)."""
    node.ctl("stop", SUB)
    bn.eventually(lambda: not node.pid_of(node.rmd), 30)
    node.ctl("remove", SUB)
    node.ctl("add", SUB, faulty, "-r", "yes", "-e", "VN_DOMAINRM_FAULT=exit:%d" % status)
    before = len(re.findall(re.escape(SUB) + r" \(pid \d+\) ended with exit code %d" % status, master_log(node)))
    node.ctl("start", SUB)

    def three():
        n = len(re.findall(re.escape(SUB) + r" \(pid \d+\) ended with exit code %d" % status, master_log(node)))
        return n - before >= 3

    if not bn.eventually(three, 60):
        bn.fail("exit %d: not restarted twice\n%s" % (status, master_log(node)))
    time.sleep(2)
    st = node.run("sxmctl", "status", SUB).stdout
    if node.pid_of(faulty) or "not restarted" not in errlog(node) + master_log(node):
        bn.fail("exit %d: a third end inside 120 s was restarted\n%s\n%s" % (status, st, master_log(node)[-2000:]))
    node.ctl("remove", SUB)
    print("exit %d restarted twice, then not: ok" % status, flush=True)


def failed_steps(node, faulty):
    """A failing step ends the start with the frame's text and template 16's entry."""
    for step in ("sec_start", "scheduler", "provider"):
        env = dict(node.env, VN_DOMAINRM_FAULT="step:" + step)
        r = subprocess.run([faulty], env=env, capture_output=True, text=True, timeout=60)
        want = "Cannot start resource manager ZRQ.DomainRM due to exception"
        if r.returncode == 0 or want not in r.stderr or step not in r.stderr:
            bn.fail("step %s: exit %d\n%s" % (step, r.returncode, r.stderr))
    if "DOMAINRM_ERROR_ER" not in errlog(node):
        bn.fail("no DOMAINRM_ERROR_ER entry:\n" + errlog(node)[-2000:])
    print("start-up failing at sec_start, scheduler, provider: ok", flush=True)


def run(rmd, faulty, installed):
    with bn.Node(installed, {}) as node:
        node.rmd = rmd
        node.ctl("add", SUB, rmd, "-r", "yes")
        node.start_kvqd()
        pid = first_command_starts_it(node, rmd)
        pid = killed_is_restarted(node, rmd, pid)
        stops(node, rmd, pid)
        exits_restarted_twice(node, faulty, 0)
        failed_steps(node, faulty)
    print("domainrm_broker: passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--faulty", required=True)
    ap.add_argument("--installed", required=True)
    a = ap.parse_args()
    run(os.path.abspath(a.rmd), os.path.abspath(a.faulty), a.installed)


if __name__ == "__main__":
    main()
