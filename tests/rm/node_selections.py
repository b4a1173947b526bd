#!/usr/bin/env python3
"""Selections by node on every class of every built manager, through kvqd with the real managers:
for each class, "NodeNameList |< {host}" and "NodeIDs |< {id}" with this node list what the empty
selection lists, another node's name or id lists nothing, and kvqlist-api -o with this node names
the resource, and kvqinvoke-api -P names this node when it holds more permitted resources than
allowed; a node named twice counts once; the least-privilege manager's history records name
this node and ledgerlist selects them by node. The installed class definitions must mark both attributes selectable.

node_selections.py --installed DIR. Environment: VN_BIN_DIR, VN_SOURCE_DIR."""
import argparse
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import classes_broker as cb  # noqa: E402

bn, tb = cb.bn, cb.tb


def run(installed):
    daemons = {m: os.path.join(bn.BIN, bn.PROGRAMS[m]) for m in cb.MANAGERS}
    host = socket.gethostname()
    failures = []
    with bn.Node(installed, daemons) as node:
        node.start_kvqd()
        for d in cb.DEFINE:
            tb.cmd(node, "kvqcreate-api", d)
        ids = re.findall(r"\{(\d+)\}", tb.cmd(node, "kvqlist-api", "-s", "ZRQ.Host::::NodeIDs"))
        if not ids:
            bn.fail("no node id of ZRQ.Host\n" + node.log())
        node_id = ids[0]
        for mgr, classes in cb.MANAGERS.items():
            for cls in classes:
                key = cb.KEY.get(cls, "Name")
                rc, every, out = cb.names(node, cls, "")
                if rc != 0:
                    failures.append("%s (%s), empty selection: exit %d\n%s" % (cls, mgr, rc, out))
                    continue
                # A class without resources here still takes the selections (none found).
                cases = [("NodeNameList |< {'%s'}" % host, every), ("NodeNameList |< {'no_such_node'}", []),
                         ("NodeIDs |< {%s}" % node_id, every), ("NodeIDs |< {1}", [])]
                for select, want in cases:
                    got_rc, got, out = cb.names(node, cls, select)
                    if (got_rc, got) != (0, want):
                        failures.append("%s (%s), %s: exit %d %r, want %r\n%s" % (cls, mgr, select, got_rc, got, want, out))
                if key == "Name" and every:
                    r = node.run("kvqlist-api", "-i", "-o", "%s::%s::%s::Name" % (cls, every[0], host), timeout=30)
                    if r.returncode != 0 or r.stdout.split() != [every[0]] * len(r.stdout.split()) or not r.stdout.split():
                        failures.append("%s (%s), -o by node: exit %d\n%s%s" % (cls, mgr, r.returncode, r.stdout, r.stderr))
        # Two permitted resources on this node where one is the most allowed: the node is named.
        tb.cmd(node, "kvqcreate-api", "ZRQ.LPCommands::Name::sel_ls2::CommandPath::/bin/ls")
        r = node.run("kvqinvoke-api", "-P", "ZRQ.LPCommands::q::1::::ReCalCheckSum", timeout=30)
        want = "2612-368 More than the maximum number of permitted resources was found on %s.\n" % host
        if want not in r.stdout + r.stderr:
            failures.append("kvqinvoke-api -P with a maximum of 1: exit %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
        # The least-privilege manager names this node in its history records once its lookup by
        # NodeIDs has answered (records made before that carry an empty name): a root command
        # run again until its record names the node, then ledgerlist selects it by node.
        named = os.geteuid() != 0  # root commands run only for root
        for _ in range(0 if named else 20):
            r = node.run("kvqinvoke-api", "-s", 'ZRQ.LPCommands::Name=="sel_ls"::RunRootCommand::CLParams::-d /',
                         timeout=30)
            if r.returncode != 0:
                failures.append("RunRootCommand: exit %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
                break
            r = node.run("ledgerlist", "-S", "PrivRM", "-n", host, timeout=30)
            if r.returncode == 0 and ("::%s::" % host) in r.stdout:
                named = True
                break
            time.sleep(0.5)
        if not named:
            failures.append("no history record names node %s\n%s%s" % (host, r.stdout, r.stderr))
        # A node named twice is one node: the class action runs there.
        r = node.run("kvqinvoke-api", "-c", "ZRQ.LPCommands::%s,%s::GetCommandHistory" % (host, host), timeout=30)
        if r.returncode != 0:
            failures.append("kvqinvoke-api -c with the node twice: exit %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
        if failures:
            bn.fail("\n".join(failures) + "\n" + node.log())
    print("node_selections: passed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--installed", required=True)
    run(ap.parse_args().installed)


if __name__ == "__main__":
    main()
