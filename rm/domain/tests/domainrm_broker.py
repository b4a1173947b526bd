#!/usr/bin/env python3
"""ZRQ.DomainRMd on one node: the controller master (subsystem "ZRQ.DomainRM", restarted by
policy), kvqd starting it from "ZRQ.DomainRM.mdef" at the first command on one of its classes,
its long status, the three stops and their exit statuses, the class table's errors, the restart
rule (a kill, an exit for a restart, the master's limit of two restarts in 120 s, the sixth quick
exit after a failed online attempt), a start-up that fails at a step (the text on standard error
and the error-log entry of template 16) and the debug-wait mark file.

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


def in_no_domain(node):
    """The node in no domain, as the peer-domain class starts on it: the domain list with its
    "IW" entry, both one-line files "IW", and the subsystems it stops (idle stand-ins here)."""
    for name, text in (("clusters", "IW IW\n"), ("default_cluster", "IW\n"), ("current_cluster", "IW\n")):
        with open(node.path("var/vn/cfg/" + name), "w") as f:
            f.write(text)
    for sub in ("vngpvs", "vntpvs", "vngpvsglsm"):
        node.ctl("add", sub, "/bin/sleep", "-a", "600", "-c", "signal", "-r", "no")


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
    # "/var/vn/cfg/DEBUG" is looked at by each refresh.
    for present, word in ((True, "DomainRMDebug 1"), (False, "DomainRMDebug 0")):
        before = traced_count(node, word)
        if present:
            open(node.path("var/vn/cfg/DEBUG"), "w").close()
        else:
            os.unlink(node.path("var/vn/cfg/DEBUG"))
        node.ctl("refresh", SUB)
        if not bn.eventually(lambda: traced_count(node, word) > before, 20):
            bn.fail("refresh did not see DEBUG %s" % ("made" if present else "removed"))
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


def exits_restarted_twice(node, faulty, fault, status):
    """An exit no stop caused is restarted; the third inside 120 s is not (the master's limit)."""
    node.ctl("stop", SUB)
    bn.eventually(lambda: not node.pid_of(node.rmd), 30)
    # The master may still be taking the last end in when the process is gone.
    if not bn.eventually(lambda: node.run("sxmctl", "remove", SUB).returncode == 0, 30):
        bn.fail("%s could not be removed after its stop" % SUB)
    node.ctl("add", SUB, faulty, "-r", "yes", "-e", "VN_DOMAINRM_FAULT=" + fault)
    before = len(re.findall(re.escape(SUB) + r" \(pid \d+\) ended with exit code %d" % status, master_log(node)))
    refused = (errlog(node) + master_log(node)).count("not restarted")
    node.ctl("start", SUB)

    def three():
        n = len(re.findall(re.escape(SUB) + r" \(pid \d+\) ended with exit code %d" % status, master_log(node)))
        return n - before >= 3

    if not bn.eventually(three, 60):
        bn.fail("exit %d: not restarted twice\n%s" % (status, master_log(node)))
    time.sleep(2)
    st = node.run("sxmctl", "status", SUB).stdout
    if node.pid_of(faulty) or (errlog(node) + master_log(node)).count("not restarted") <= refused:
        bn.fail("exit %d: a third end inside 120 s was restarted\n%s\n%s" % (status, st, master_log(node)[-2000:]))
    node.ctl("remove", SUB)
    node.ctl("add", SUB, node.rmd, "-r", "yes")
    node.ctl("start", SUB)
    running_pid(node, node.rmd)
    print("%s (exit %d) restarted twice, then not: ok" % (fault, status), flush=True)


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


OTHER = "VN.TestDomainOther"


def install_other_class(node):
    """A class the manager's definition claims but its class table does not hold."""
    src = node.path("var/tmp/%s.cdefsrc" % OTHER)
    with open(src, "w") as f:
        f.write("ControlDefinition\n\tFileVersion=1.0\n\nClassToManagerMapping\n\tResourceManager=ZRQ.DomainRM\n"
                "\tFirstKey=1\n\tLastKey=1\n\tMessageCatalog=\"ZRQ.DomainRM.cat\"\n\tDescriptiveMessageSet=2\n\n"
                "ResourceClass\n\tDescription=1\n\tDisplayName=2\n\tProperties=HasResources,MtypGlobal\n"
                "\tClassPermTemplate=\"default\"\n\tResourcePermTemplate=\"default\"\n\tName=%s\n\n"
                "PersistentClassAttribute\n\tName=\"Variety\"\n\tDescription=5\n\tDisplayName=6\n\tId=0\n"
                "\tDataType=UInt32\n\tVarietyRange=1,1\n\tProperties=ReadOnly,Public\n\tDefaultValue=1\n\n"
                "PersistentResourceAttribute\n\tName=\"ResourceHandle\"\n\tDescription=3\n\tDisplayName=4\n\tId=0\n"
                "\tDataType=RH\n\tVarietyRange=1,1\n\tProperties=ReadOnly,InvalForDefine,Public\n" % OTHER)
    r = node.run("vqcfg", "-n", src, node.path("usr/sbin/vorn/cfg/rmdefs/%s.cdef" % OTHER))
    if r.returncode:
        bn.fail("vqcfg: " + r.stdout + r.stderr)
    with open(node.path("usr/sbin/vorn/cfg/vn_class_ids"), "a") as f:
        f.write("%s 0x21\n" % OTHER)


def traced_count(node, text):
    """How often the manager's trace files hold the text."""
    d = node.path("var/vn/IW/log/vq/ZRQ.DomainRM")
    n = 0
    for f in os.listdir(d):
        if f.startswith("trace"):
            n += open(os.path.join(d, f), "rb").read().count(text.encode())
    return n


def traced(node, text):
    """Whether a trace file of the manager (the current one or a kept one) holds the text."""
    d = node.path("var/vn/IW/log/vq/ZRQ.DomainRM")
    for n in os.listdir(d):
        if n.startswith("trace") and text.encode() in open(os.path.join(d, n), "rb").read():
            return True
    return False


def refused_class(node, cls, err_id, msg):
    """The manager's refusal of a class as the client sees it: a refresh of the class carries
    the manager's own error; attribute values that could not be had are kvqd's 2610-405 (the
    manager's record is in its trace)."""
    r = node.run("kvqrenew-api", "-c", cls, timeout=90)
    if r.returncode == 0 or "::%d::%s" % (err_id, msg) not in r.stdout + r.stderr:
        bn.fail("%s refresh: exit %d\n%s%s" % (cls, r.returncode, r.stdout, r.stderr))
    r = node.run("kvqlist-api", "-c", cls + "::Variety", timeout=90)
    if r.returncode == 0 or "2610-405" not in r.stdout + r.stderr or not traced(node, msg):
        bn.fail("%s attributes: exit %d\n%s%s" % (cls, r.returncode, r.stdout, r.stderr))


def class_errors(node):
    """A class outside the table: 0x10007 with 2632-003 (an init function that throws: 0x18001
    with 2632-004, below)."""
    refused_class(node, OTHER, 0x10007, "2632-003")
    print("unknown class 2632-003: ok", flush=True)


def throwing_init(installed, faulty):
    """On a node of its own: the class's init function throws on the first command."""
    with bn.Node(installed, {}) as node:
        in_no_domain(node)
        node.ctl("add", SUB, faulty, "-r", "yes", "-e", "VN_DOMAINRM_FAULT=step:ZRQ.TieBreaker")
        node.start_kvqd()
        refused_class(node, "ZRQ.TieBreaker", 0x18001, "2632-004")
    print("throwing init 2632-004: ok", flush=True)


def sixth_quick_exit_is_final(node, faulty):
    """A failed online attempt after five quick exits ends the daemon for good: template 18,
    the no-restart marker, the subsystem left stopped."""
    run_dir = node.path("var/vn/IW/run/vq/ZRQ.DomainRM")
    os.makedirs(run_dir, exist_ok=True)
    with open(os.path.join(run_dir, "DomainRM_exit_markfile"), "w") as f:
        f.write("# Format: <tag> Version:<version #> <timestamp of exit> <counter>\n"
                "DomainRM_exit_markfile Version:1 %d 5\n" % (int(time.time()) - 10))
    node.ctl("add", SUB, faulty, "-r", "yes", "-e", "VN_DOMAINRM_FAULT=bailout")
    node.ctl("start", SUB)
    if not bn.eventually(lambda: os.path.exists(os.path.join(run_dir, "norestart")), 30):
        bn.fail("no norestart marker\n" + master_log(node)[-2000:])
    bn.eventually(lambda: not node.pid_of(faulty), 30)
    time.sleep(2)
    if node.pid_of(faulty):
        bn.fail("restarted after the end for good")
    if "DOMAINRM_EXITNR_ONLINEFAILED_ER" not in errlog(node):
        bn.fail("no template 18 entry")
    mark = open(os.path.join(run_dir, "DomainRM_exit_markfile")).read()
    if not re.search(r"Version:1 \d+ 1\n", mark):
        bn.fail("mark file counter not back to 1:\n" + mark)
    node.ctl("remove", SUB)
    print("sixth quick exit ends without restart: ok", flush=True)


def debug_wait(node, rmd):
    """With the debug-wait mark file the daemon waits before its first step."""
    run_dir = node.path("var/vn/IW/run/vq/ZRQ.DomainRM")
    os.makedirs(run_dir, exist_ok=True)
    mark = os.path.join(run_dir, "dbg_wait_markfile")
    open(mark, "w").close()
    started = errlog(node).count("DOMAINRM_STARTED_ST")
    p = subprocess.Popen([rmd], env=node.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3)
        if p.poll() is not None or errlog(node).count("DOMAINRM_STARTED_ST") != started:
            bn.fail("the daemon did not wait at the debug-wait mark file")
    finally:
        p.kill()
        p.wait()
        os.unlink(mark)
    print("debug-wait mark file: ok", flush=True)


def run(rmd, faulty, installed):
    with bn.Node(installed, {}) as node:
        node.rmd = rmd
        in_no_domain(node)
        node.ctl("add", SUB, rmd, "-r", "yes")
        install_other_class(node)
        node.start_kvqd()
        pid = first_command_starts_it(node, rmd)
        pid = killed_is_restarted(node, rmd, pid)
        pid = stops(node, rmd, pid)
        class_errors(node)
        # The domain's exit for a restart; any other end (as a failed clean-up's 1).
        exits_restarted_twice(node, faulty, "restart", 0)
        exits_restarted_twice(node, faulty, "exit:1", 1)
        node.ctl("stop", SUB)
        bn.eventually(lambda: not node.pid_of(rmd), 30)
        node.ctl("remove", SUB)
        sixth_quick_exit_is_final(node, faulty)
        failed_steps(node, faulty)
        debug_wait(node, rmd)
    throwing_init(installed, faulty)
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
