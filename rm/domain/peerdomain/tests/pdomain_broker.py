#!/usr/bin/env python3
"""The peer-domain class of ZRQ.DomainRMd on one node under the controller master: the start-up
as one table (the files and stored rows before, then status text, markers, subsystems and
kvqlist-api ZRQ.PeerDomain), then the class's attributes through kvqlist-api, kvqset-api and a
client of its own (repeated ids and values of another type, which the commands never send), and
its class events through monitoring clients registered on the class.

On a node of its own "vngpvs", "vntpvs" and "vngpvsglsm" are idle subsystems: the class only
stops them. With --rig DIR the node is a one-node rig's (scripts/rig): "vntpvs" is the topology
daemon over its one-node machine list with its corosync, "vngpvs" is gsd, "vngpvsglsm" idle. The
broker's subsystem is "kvqd".

pdomain_broker.py --rmd PATH --faulty PATH --tool PATH --installed DIR [--rig DIR].
Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ["VN_SOURCE_DIR"], "rm/host/tests"))
import broker_node as bn  # noqa: E402

SUB = "ZRQ.DomainRM"
IDLE = ("vngpvs", "vntpvs", "vngpvsglsm")
STALE = "7LqX2hV0c9Kd3mNpQr8sTu"  # a listed domain without a resource


def domain_id(word):
    """The identifier of the handle pdomain_tool stores for a word (id words 0x1a2b3c4d, 0,
    0x80000000|word, word), as cu_rsrc_id_to_string_1 writes it."""
    n = (0x1A2B3C4D << 96) | ((0x80000000 | word) << 32) | word
    digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
    out = ""
    for _ in range(22):
        out = digits[n % 62] + out
        n //= 62
    return out


class RigNode:
    """Node 1 of a running one-node rig as the rows use a node: the installed files copied in,
    kvqd and the manager defined for the row; at its end the row's subsystems go, the rig's
    domain files come back and its vntpvs and gsd run again."""

    idle = ("vngpvsglsm",)

    def __init__(self, installed, rig):
        self.rig = rig
        self.root = os.path.join(rig, "n1", "root")
        self.env = dict(os.environ, VN_ROOT=self.root)
        self.saved = {n: open(self.path("var/vn/cfg/" + n)).read() for n in ("clusters", "current_cluster")}
        # The class definitions, the manager's definition and the catalogues (the rig has its
        # own programs in place).
        for rel in ("usr/sbin/vorn/cfg", "usr/sbin/vorn/msgs"):
            if os.path.isdir(os.path.join(installed, rel)):
                shutil.copytree(os.path.join(installed, rel), self.path(rel), dirs_exist_ok=True, symlinks=True)
        for d in ("var/tmp", "var/adm/ffdc"):
            os.makedirs(self.path(d), exist_ok=True)
        write(self, "var/vn/cfg/vnkvq.acls", "DEFAULT\n UNAUTHENT * rwx\n")
        if self.run("sxmctl", "status", "kvqd").returncode != 0:
            self.ctl("add", "kvqd", os.path.join(bn.BIN, "kvqd"), "-r", "no")

    def path(self, rel):
        return os.path.join(self.root, rel)

    def run(self, prog, *args, timeout=60):
        return subprocess.run([os.path.join(bn.BIN, prog)] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def ctl(self, *args):
        r = self.run("sxmctl", *args)
        if r.returncode:
            bn.fail("sxmctl %s: %s" % (" ".join(args), r.stdout + r.stderr))
        return r.stdout + r.stderr

    def start_kvqd(self):
        self.ctl("start", "kvqd")
        if not bn.eventually(lambda: "Internal Daemon Counters" in self.run("sxmctl", "status", "-l", "kvqd").stdout):
            bn.fail("kvqd did not come up")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for sub in (SUB, "kvqd") + self.idle:
            self.run("sxmctl", "stop", sub)
        bn.eventually(lambda: all(not active(self, s) for s in (SUB, "kvqd") + self.idle), 30)
        # The master may still be taking an end in: a removal is tried until it is done.
        for sub in (SUB, self.idle[0]):
            bn.eventually(lambda: self.run("sxmctl", "remove", sub).returncode == 0
                          or self.run("sxmctl", "status", sub).returncode != 0, 10)
        shutil.rmtree(self.path("var/vn/IW/registry"), ignore_errors=True)
        for rel in ("DEBUG", "DomainRM.autostart", "DomainRM-online.autostart", "default_cluster"):
            try:
                os.unlink(self.path("var/vn/cfg/" + rel))
            except OSError:
                pass
        for n, text in self.saved.items():
            write(self, "var/vn/cfg/" + n, text)
        # gsd ends when corosync does not take it yet: it is started again until it stays.
        gsd_ready = lambda: active(self, "vngpvs") and os.path.exists(self.path("var/vn/run/gs/gsd.sock"))
        for sub, ready in (("vntpvs", lambda: active(self, "vntpvs")), ("vngpvs", gsd_ready)):
            for _ in range(10):
                if ready():
                    break
                if not active(self, sub):
                    subprocess.run([os.path.join(os.environ["VN_SOURCE_DIR"], "scripts/rig"), "-d", self.rig, "start",
                                    "1", sub], capture_output=True, text=True, timeout=60)
                bn.eventually(ready, 3)
            if not ready():
                bn.fail("the rig's %s does not run again: %s" % (sub, status(self, sub)))
        return False


def write(node, rel, text):
    with open(node.path(rel), "w") as f:
        f.write(text)


def status(node, sub):
    return node.run("sxmctl", "status", sub).stdout


def active(node, sub):
    return re.search(r"\bactive\b", status(node, sub)) is not None


def long_status(node):
    return node.run("sxmctl", "status", "-l", SUB).stdout


def master_log(node):
    try:
        return open(node.path("var/vn/sxm/sxmmstr.log"), errors="replace").read()
    except OSError:
        return ""


def prepare(node, tool, row):
    write(node, "var/vn/cfg/clusters", "IW IW\n%s gone\n" % STALE)
    os.makedirs(node.path("var/vn/%s/cfg" % STALE), exist_ok=True)
    write(node, "var/vn/cfg/default_cluster", row["default"] + "\n")
    write(node, "var/vn/cfg/current_cluster", row["current"] + "\n")
    if row.get("debug"):
        write(node, "var/vn/cfg/DEBUG", "")
    if row.get("marker"):
        write(node, "var/vn/cfg/DomainRM.autostart", "kept\n")
    if row["rows"]:
        r = node.run(tool, "rows", *row["rows"])
        if r.returncode:
            bn.fail("pdomain_tool rows: %s%s" % (r.stdout, r.stderr))
    for sub in getattr(node, "idle", IDLE):
        node.ctl("add", sub, "/bin/sleep", "-a", "600", "-c", "signal", "-n", "TERM", "-f", "KILL", "-r", "no")
        node.ctl("start", sub)
    for sub in IDLE:
        if not bn.eventually(lambda: active(node, sub), 20):
            bn.fail("%s is not running: %s" % (sub, status(node, sub)))


def started_offline(node):
    return bn.eventually(lambda: "Offline" in long_status(node), 30)


def resources(node, tool_path):
    """The class's domains through kvqd: kvqlist-api's answer, and the identifiers the
    enumeration gives (the attribute values are the domain resource's, not built here)."""
    # The class may have just started kvqd (the no-domain rows): a session is refused
    # (2612-022) until kvqd listens.
    r = None

    def listed():
        nonlocal r
        r = node.run("kvqlist-api", "-s", "ZRQ.PeerDomain::::Name", timeout=90)
        return not (r.returncode == 5 and "2612-022" in r.stdout + r.stderr)

    bn.eventually(listed, 20)
    if r.returncode not in (0, 6):
        bn.fail("kvqlist-api ZRQ.PeerDomain: exit %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
    out = tool(node, tool_path, "list")
    return sorted(l.split()[1] for l in out.splitlines() if l.startswith("domain "))


def ids_of(rows):
    return sorted(domain_id(int(r.split(":")[1])) for r in rows)


def start_up_row(installed, rmd, faulty, tool_path, row, rig=None):
    with (RigNode(installed, rig) if rig else bn.Node(installed, {})) as node:
        prepare(node, tool_path, row)
        prog = faulty if row.get("fault") else rmd
        extra = ["-e", "VN_DOMAINRM_FAULT=" + row["fault"]] if row.get("fault") else []
        node.ctl("add", SUB, prog, "-r", "no", *extra)
        # kvqd writes the manager's class file the class needs; the rows that show the class
        # starting kvqd stop it again first.
        node.start_kvqd()
        if not row["kvqd_first"]:
            node.ctl("stop", "kvqd")
            if not bn.eventually(lambda: not active(node, "kvqd"), 20):
                bn.fail("kvqd did not stop")
        node.ctl("start", SUB)
        name = row["name"]
        if row.get("bails"):
            # The restart path of the default domain: topology and group services stopped, the
            # propagation refused (this node is not in the domain's node table), the online
            # failure logged and the daemon ended for its restart.
            if not bn.eventually(lambda: re.search(re.escape(SUB) + r" \(pid \d+\) ended with exit code 0",
                                                   master_log(node)), 60):
                bn.fail("%s: the daemon did not end\n%s" % (name, master_log(node)[-2000:]))
            try:
                log = open(node.path("var/adm/ffdc/errlog"), errors="replace").read()
            except OSError:
                log = ""
            at = log.find("DOMAINRM_ONLINEFAILED_ER")
            if at < 0 or log.find("DOMAINRM_EXIT_ONLINEFAILED_ER", at) < 0:
                bn.fail("%s: no online failure before the exit\n%s" % (name, log[-1500:]))
            if active(node, "vngpvs") or active(node, "vntpvs"):
                bn.fail("%s: vngpvs %s, vntpvs %s" % (name, status(node, "vngpvs"), status(node, "vntpvs")))
            print("%s: restart path bails out: ok" % name, flush=True)
            return
        if row.get("fails"):
            if not bn.eventually(lambda: re.search(re.escape(SUB) + r" \(pid \d+\) ended with exit code 1",
                                                   master_log(node)), 60):
                bn.fail("%s: the start did not fail\n%s" % (name, master_log(node)[-2000:]))
            def errlog():
                try:
                    return open(node.path("var/adm/ffdc/errlog"), errors="replace").read()
                except OSError:
                    return ""
            if not bn.eventually(lambda: "DOMAINRM_ERROR_ER" in errlog(), 10):
                bn.fail("%s: no DOMAINRM_ERROR_ER\n%s\n%s" % (name, errlog()[-1500:], master_log(node)[-1500:]))
            if not active(node, "vngpvs") or active(node, "kvqd") or not active(node, "vntpvs"):
                bn.fail("%s: vngpvs %s, kvqd %s" % (name, status(node, "vngpvs"), status(node, "kvqd")))
            print("%s: start-up fails: ok" % name, flush=True)
            return
        if row["offline"]:
            if not started_offline(node):
                bn.fail("%s: no Offline status\n%s\n%s" % (name, long_status(node), master_log(node)[-2000:]))
        else:
            if not bn.eventually(lambda: "Initializing PeerDomain class" in long_status(node)
                                 or "Status:" in long_status(node), 30):
                bn.fail("%s: no status\n%s" % (name, long_status(node)))
            time.sleep(2)
            if "Offline" in long_status(node):
                bn.fail("%s: Offline set\n%s" % (name, long_status(node)))
        # The subsystems as the row leaves them; the broker's is "kvqd".
        want_stopped = row["stops"]
        for sub in ("vngpvs", "vntpvs"):
            stopped = bn.eventually(lambda: not active(node, sub), 15) if want_stopped else not active(node, sub)
            if stopped != want_stopped:
                bn.fail("%s: %s %s" % (name, sub, status(node, sub)))
        if not bn.eventually(lambda: active(node, "kvqd"), 30):
            bn.fail("%s: kvqd not active\n%s" % (name, status(node, "kvqd")))
        marker = os.path.exists(node.path("var/vn/cfg/DomainRM.autostart"))
        if row["marker_after"] == "later":
            marker = bn.eventually(lambda: os.path.exists(node.path("var/vn/cfg/DomainRM.autostart")), 15)
        elif marker and row.get("marker"):
            if open(node.path("var/vn/cfg/DomainRM.autostart")).read() != "kept\n":
                bn.fail("%s: the marker was rewritten" % name)
        if marker != bool(row["marker_after"]):
            bn.fail("%s: DomainRM.autostart %s" % (name, "present" if marker else "missing"))
        stale_kept = os.path.isdir(node.path("var/vn/" + STALE))
        if stale_kept != row.get("debug", False):
            bn.fail("%s: the stale definition's folder %s" % (name, "kept" if stale_kept else "removed"))
        got = resources(node, tool_path)
        if got != ids_of(row["rows"]):
            bn.fail("%s: resources %s, want %s" % (name, got, ids_of(row["rows"])))
        print("%s: ok" % name, flush=True)
        if row.get("then"):
            row["then"](node, tool_path)


def tool(node, path, *args):
    r = node.run(path, *args, timeout=90)
    if r.returncode:
        bn.fail("pdomain_tool %s: exit %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


def class_operations(node, path):
    """On a node in no domain: OnlineDomain is ""; AvailableQuorumTypes asked twice is one value
    and one 2632-002; Variety (0x10005) and OnlineDomain as uint32 (0x10014) each followed by a
    valid value that is still written, while a get shows the live ""."""
    r = node.run("kvqlist-api", "-c", "ZRQ.PeerDomain::OnlineDomain", timeout=90)
    if r.returncode or r.stdout.strip().strip('"') != "":
        bn.fail("OnlineDomain: exit %d %r %s" % (r.returncode, r.stdout, r.stderr))
    out = tool(node, path, "get", "AvailableQuorumTypes", "Variety")
    if "value AvailableQuorumTypes Normal=0 Quick=1 Override=2 TRELS=3" not in out or "value Variety 1" not in out:
        bn.fail("AvailableQuorumTypes:\n" + out)
    # A repeated name is kvqd's own refusal before the class sees it (the class's 2632-002 for
    # a repeated id is its unit test's).
    out = tool(node, path, "get", "AvailableQuorumTypes", "AvailableQuorumTypes")
    if "2610-337" not in out:
        bn.fail("AvailableQuorumTypes twice:\n" + out)
    # Variety is refused by the class (0x10005) and the value after it is still written; a
    # uint32 for OnlineDomain is kvqd's own refusal of the command (the class's 0x10014 is its
    # unit test's), so nothing is written then.
    for first, value, want, stored_after in (("Variety=u:2", "a", "error Variety 0x10005", "a"),
                                              ("OnlineDomain=u:5", "b", "error 0x3002e", "a")):
        out = tool(node, path, "set", first, "OnlineDomain=s:" + value)
        stored = tool(node, path, "stored").strip()
        if want not in out or stored != "stored OnlineDomain " + stored_after:
            bn.fail("set %s then OnlineDomain=%s: %s; %s" % (first, value, out, stored))
    r = node.run("kvqset-api", "-c", "ZRQ.PeerDomain::OnlineDomain::c", timeout=90)
    if r.returncode or tool(node, path, "stored").strip() != "stored OnlineDomain c":
        bn.fail("kvqset-api OnlineDomain: exit %d %s%s" % (r.returncode, r.stdout, r.stderr))
    r = node.run("kvqlist-api", "-c", "ZRQ.PeerDomain::OnlineDomain", timeout=90)
    if r.stdout.strip().strip('"') != "":
        bn.fail("OnlineDomain after the set: %r" % r.stdout)
    print("class operations: ok", flush=True)


class Watcher:
    """pdomain_tool watch: a monitoring client on a session of its own with one class
    registration per expression; its output lines are gathered as they come."""

    def __init__(self, node, path, *exprs):
        self.exprs = exprs
        self.proc = subprocess.Popen([path, "watch"] + list(exprs), env=node.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def out(self):
        with self.lock:
            return list(self.lines)

    def events(self, i):
        return [l for l in self.out() if l.startswith("event %d " % i)]

    def registered(self):
        want = ["registered %d 0x0" % i for i in range(len(self.exprs))]
        if not bn.eventually(lambda: all(w in self.out() for w in want), 60):
            bn.fail("registering %s: %s" % (self.exprs, self.out()))

    def unreg(self, i):
        self.proc.stdin.write("unreg %d\n" % i)
        self.proc.stdin.flush()
        if not bn.eventually(lambda: "unregistered %d 0x0" % i in self.out(), 60):
            bn.fail("unregistering %s: %s" % (self.exprs[i], self.out()))

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)


QUIET = 3  # seconds without a further event before a count is taken as final


def class_events(node, path):
    """ConfigChanged and OnlineDomain events of clients registered on the class: one ConfigChanged
    per kvqset-api while monitored, none after the registration (the class's monitoring) ended;
    two clients registering at the same moment on different attributes (monitoring bits 2 and 0,
    notification bit 1) each keep theirs while the other's registrations end one by one."""
    # Each phase: the watchers' expressions, registered at once; its steps (the registration
    # ended first, the values set, then the events of each (watcher, registration) in all); the
    # OnlineDomain values its events carry, in order.
    for exprs, steps, values_seen in (
            ([["ConfigChanged"]],
             [("three sets while monitored", None, ["e1", "e2", "e3"], {(0, 0): 3}),
              ("after the registration ended", (0, 0), ["e4", "e5"], {(0, 0): 3})], {}),
            ([["ConfigChanged"], ['OnlineDomain != ""', "ResourceDefined"]],
             # Enabling OnlineDomain's notification answers with the stored value (the first
             # phase's last): one event.
             [("both registered at once", None, [], {(0, 0): 0, (1, 0): 1, (1, 1): 0}),
              ("two sets", None, ["f1", "f2"], {(0, 0): 2, (1, 0): 3, (1, 1): 0}),
              ("ResourceDefined ended", (1, 1), ["f3"], {(0, 0): 3, (1, 0): 4, (1, 1): 0}),
              ("OnlineDomain ended", (1, 0), ["f4"], {(0, 0): 4, (1, 0): 4}),
              ("ConfigChanged ended", (0, 0), ["f5"], {(0, 0): 4, (1, 0): 4})],
             {(1, 0): ["e5", "f1", "f2", "f3"]})):
        watchers = [Watcher(node, path, *e) for e in exprs]
        try:
            for w in watchers:
                w.registered()
            for name, ended, values, want in steps:
                if ended:
                    watchers[ended[0]].unreg(ended[1])
                event_step(node, watchers, name, values, want)
            for (w, i), values in values_seen.items():
                got = [l.split(" ", 3)[3] for l in watchers[w].events(i)]
                if got != ['"%s"' % v for v in values]:
                    bn.fail("%s: OnlineDomain events %s, want %s" % (exprs[w][i], got, values))
        finally:
            for w in watchers:
                w.close()
    print("class events: ok", flush=True)


def event_step(node, watchers, name, values, want):
    """Sets OnlineDomain to each value; then each (watcher, registration) of `want` has had
    exactly that many events in all; ConfigChanged's carry no value (its type is none)."""
    for v in values:
        r = node.run("kvqset-api", "-c", "ZRQ.PeerDomain::OnlineDomain::" + v, timeout=90)
        if r.returncode:
            bn.fail("%s: kvqset-api OnlineDomain=%s: exit %d %s%s" % (name, v, r.returncode, r.stdout, r.stderr))
    counts = lambda: {k: len(watchers[k[0]].events(k[1])) for k in want}
    bn.eventually(lambda: all(counts()[k] >= n for k, n in want.items()), 30)
    time.sleep(QUIET)
    bad = counts() != want
    for (w, i) in want:
        if watchers[w].exprs[i] == "ConfigChanged":
            bad = bad or any(not re.match(r"event %d ConfigChanged none \d+$" % i, l) for l in watchers[w].events(i))
    if bad:
        bn.fail("%s: events %s, want %s\n%s" % (name, counts(), want, "\n".join(sum((w.out() for w in watchers), []))))


def run(installed, rmd, faulty, tool_path, rig):
    d1 = domain_id(1)
    rows = [
        dict(name="no stored domain", default="IW", current="IW", rows=[], marker=True, kvqd_first=False,
             offline=True, stops=True, marker_after=False,
             then=lambda node, path: (class_operations(node, path), class_events(node, path))),
        dict(name="three stored rows", default="IW", current="IW", rows=["d1:1:1", "d2:2", "d3:3:3"],
             marker=True, kvqd_first=False, offline=True, stops=True, marker_after=True),
        dict(name="default file naming a domain this node is not in", default=d1, current="IW", rows=["d1:1:1"],
             kvqd_first=True, bails=True),
        dict(name="current file naming one, default IW", default="IW", current=d1, rows=["d1:1:1"],
             kvqd_first=True, offline=True, stops=False, marker_after="later"),
        dict(name="a stop failing 5 times", default="IW", current="IW", rows=[], kvqd_first=False,
             fault="stopfail:5", offline=True, stops=True, marker_after=False),
        dict(name="a stop failing 6 times", default="IW", current="IW", rows=[], kvqd_first=False,
             fault="stopfail:6", fails=True),
        dict(name="DEBUG: no clean-up", default="IW", current="IW", rows=[], kvqd_first=False, debug=True,
             offline=True, stops=True, marker_after=False),
    ]
    for row in rows:
        start_up_row(installed, rmd, faulty, tool_path, row, rig)
    print("pdomain_broker: passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rmd", required=True)
    ap.add_argument("--faulty", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--installed", required=True)
    ap.add_argument("--rig")
    a = ap.parse_args()
    if a.rig and not os.path.exists(os.path.join(a.rig, "tag")):
        print("no rig: skipped")
        sys.exit(77)
    run(a.installed, os.path.abspath(a.rmd), os.path.abspath(a.faulty), os.path.abspath(a.tool), a.rig)


if __name__ == "__main__":
    main()
