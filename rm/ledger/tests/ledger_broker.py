#!/usr/bin/env python3
"""ZRQ.LedgerRMd under the real broker: the controller master, kvqd and the manager in a private
run root made from the build's installed files. The client tests define subsystems and templates
and add, list and delete records through the client library, and a client registered on a
subsystem receives RecordsRemoved, one event per removal run; then a writer streams records, the
manager is killed with SIGKILL in the middle, and after kvqd starts it again every record kept is
whole and in time order and the numbers go on; a client watching RecordsRemoved meanwhile gets
the stale error, the report of the manager back and the next removal. Last, a template whose
subsystem row was removed stops the manager's start.
kvqd does not itself start a manager again that died; the controller starts it here.

ledger_broker.py --rmd PATH --client PATH --installed DIR. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import queue
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/host/tests"))
import broker_node as bn  # noqa: E402


def client(node, flt, timeout=120):
    extra = ["--gtest_also_run_disabled_tests"] if "DISABLED" in flt else []
    try:
        r = subprocess.run([CLIENT, "--gtest_filter=" + flt] + extra, env=node.env,
                           capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        # What it wrote so far (bytes here, whatever text= says), to see where it waits.
        def text(b):
            return (b.decode(errors="replace") if isinstance(b, bytes) else b or "")
        bn.fail("%s: no end in %d s\n%s%s\n%s" % (flt, timeout, text(e.stdout)[-6000:], text(e.stderr)[-3000:],
                                                  node.log()))
    if r.returncode:
        bn.fail("%s: exit %d\n%s%s\n%s" % (flt, r.returncode, r.stdout[-6000:], r.stderr[-3000:], node.log()))
    return r.stdout


def said(proc, word, what, node, limit=120):
    """Waits up to `limit` seconds for a line of proc's stderr holding word; a client that hangs
    fails the run with the node's log instead of running into the test's limit."""
    lines = queue.Queue()

    def read():
        for line in proc.stderr:
            lines.put(line)
            if word in line:
                return
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    end = time.time() + limit
    while True:
        try:
            line = lines.get(timeout=max(0.0, end - time.time()))
        except queue.Empty:
            bn.fail("%s did not get going in %d s\n%s" % (what, limit, node.log()))
        if line is None:
            bn.fail("%s ended before it got going: exit %s\n%s" % (what, proc.wait(), node.log()))
        if word in line:
            return


def killed_in_a_stream(node, rmd):
    # A client watching RecordsRemoved across the restart; told by a line when the manager is back.
    watch = subprocess.Popen([CLIENT, "--gtest_also_run_disabled_tests", "--gtest_filter=Broker.DISABLED_WatchAcrossRestart"],
                             env=node.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        said(watch, "watching", "the watcher", node)
        stream_and_kill(node, rmd)
        watch.stdin.write("back\n")
        watch.stdin.flush()
        out, err = watch.communicate(timeout=60)
        if watch.returncode:
            bn.fail("watching across the restart: exit %d\n%s%s\n%s" % (watch.returncode, out[-6000:], err[-3000:],
                                                                          node.log()))
        print("".join(l + "\n" for l in out.splitlines() if l.startswith("watched")), end="", flush=True)
    finally:
        if watch.poll() is None:
            watch.kill()
            watch.wait()


def stream_and_kill(node, rmd):
    w = subprocess.Popen([CLIENT, "--gtest_also_run_disabled_tests", "--gtest_filter=Broker.DISABLED_Stream"],
                         env=node.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        said(w, "streaming", "the writer", node)
        time.sleep(0.5)
        pid = node.pid_of(rmd)
        if not pid:
            bn.fail("no manager to kill")
        os.kill(pid, signal.SIGKILL)
        w.wait(timeout=60)
    finally:
        if w.poll() is None:
            w.kill()
            w.wait()
    # kvqd does not start a manager again on the next command after it died: the controller does.
    if not bn.eventually(lambda: not node.pid_of(rmd)):
        bn.fail("the killed manager did not end")
    node.ctl("start", "ZRQ.LedgerRM")
    out = client(node, "Broker.DISABLED_StreamKept")
    print("".join(l + "\n" for l in out.splitlines() if l.startswith("kept")), end="", flush=True)
    if node.pid_of(rmd) in (0, pid):
        bn.fail("no new manager answers")


def start_refused_without_subsystem(node, rmd):
    """A stored template whose subsystem row is gone stops the start, naming the subsystem."""
    node.ctl("stop", "ZRQ.LedgerRM")
    if not bn.eventually(lambda: not node.pid_of(rmd)):
        bn.fail("the manager did not stop")
    bn.tb.cmd(node, "regdelrow-api", "-s", 'ZRQ/AuditLog/Resources::Name == "Stream"')
    r = subprocess.run([rmd], env=node.env, capture_output=True, text=True, timeout=60)
    want = '2639-019 Unknown subsystem name "Stream" specified in template definition.'
    if r.returncode == 0 or "Cannot start resource manager ZRQ.LedgerRM" not in r.stderr or want not in r.stderr:
        bn.fail("start without the subsystem: exit %d\n%s" % (r.returncode, r.stderr))


def install_catalogue(node):
    """The texts of the subsystem "Cat" of the client tests, for every locale ("C")."""
    d = node.path("usr/sbin/vorn/msgs/C")
    os.makedirs(d, exist_ok=True)
    src = node.path("var/tmp/cattexts.msg")
    with open(src, "w") as f:
        f.write("$set 1\n1 Cat records: %s\n5 Five from the catalogue\n")
    subprocess.run(["gencat", os.path.join(d, "cattexts.cat"), src], check=True)


def run(rmd, installed):
    with bn.Node(installed, {"ZRQ.LedgerRM": rmd}) as node:
        install_catalogue(node)
        node.start_kvqd()
        out = client(node, "Broker.*")
        print("".join(l + "\n" for l in out.splitlines() if "PASSED" in l or "OK ]" in l), end="", flush=True)
        if not os.path.exists(node.path("var/vn/IW/run/vq/ZRQ.LedgerRM/auditlog")):
            bn.fail("no audit log under the run root")
        killed_in_a_stream(node, rmd)
        start_refused_without_subsystem(node, rmd)
    print("ledger_broker: passed")


def main():
    global CLIENT
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--installed", required=True)
    a = ap.parse_args()
    CLIENT = os.path.abspath(a.client)
    run(os.path.abspath(a.rmd), a.installed)


CLIENT = ""
if __name__ == "__main__":
    main()
