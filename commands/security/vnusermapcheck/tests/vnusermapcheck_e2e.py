"""vnusermapcheck against the test-only plug-in "tstid" in a private VN_ROOT: option errors,
listing, load failures, missing files, the three detail levels, denials, the global map's
override, and lines that are too long.  Usage: vnusermapcheck_e2e.py BIN_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile

BIN = sys.argv[1]
PROG = os.path.join(BIN, "vnusermapcheck")
MODULE = os.path.realpath(os.path.join(BIN, "..", "mpm", "vn_mpm_tstid.so"))
USAGE = "vnusermapcheck: Verification utility for the VnSec security identity mapping"
failures = []


def check(name, cond, detail=""):
    if not cond:
        failures.append("%s: %s" % (name, detail))


class Root:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vn_umc_")
        os.makedirs(self.path("/var/vn/cfg"))
        os.makedirs(self.path("/usr/sbin/vorn/cfg"))

    def path(self, fixed):
        return self.dir + fixed

    def write(self, fixed, text):
        with open(self.path(fixed), "w") as f:
            f.write(text)

    def run(self, *args):
        env = dict(os.environ, VN_ROOT=self.dir)
        env.pop("VN_SEC_CONFIG", None)
        p = subprocess.run([PROG] + list(args), env=env, capture_output=True, text=True, timeout=30)
        return p.returncode, p.stdout, p.stderr

    def close(self):
        shutil.rmtree(self.dir)


def options():
    r = Root()
    r.write("/var/vn/cfg/vnsec.cfg", "1 tstid 0x7e570001 %s \n" % MODULE)
    cases = [
        # args, exit, message on stderr (or None), usage on stderr
        ((), 4, "2650-678", True),
        (("-d", "x", "-m", "tstid", "a@b"), 4, "2650-679 vnusermapcheck Failure: The detail level x", True),
        (("-d", "-l", "-m", "tstid", "a@b"), 4, "2650-682", True),
        (("-d", "l", "-d", "m", "-m", "tstid", "a@b"), 4, "2650-680", True),
        (("-m", "a", "-m", "b", "x"), 4, "2650-681", True),
        (("-m", "-x", "x"), 4, "2650-678", True),
        (("-z",), 4, "2650-683", False),
        (("-m",), 4, "2650-683", False),
        (("-i", "-m", "tstid"), 4, "2650-684", True),
        (("-m", "tstid"), 4, "2650-678", True),
        (("-d", "l", "a@b"), 4, "2650-678", True),
        (("-m", "tstid", "a@b", "c@d"), 4, "2650-697", True),
        (("-m", "tstid", ""), 4, "2650-696", True),
        (("-m", "kerberos", "a@b"), 4, "2650-695 vnusermapcheck Failure: The security mechanism kerberos", False),
    ]
    for args, code, msg, usage in cases:
        rc, out, err = r.run(*args)
        name = "options %r" % (args,)
        check(name, rc == code, "exit %d" % rc)
        # getopt's own diagnostic may come first
        check(name, err.startswith(msg) or ("\n" + msg) in err, err)
        check(name, (USAGE in err) == usage, err)
        check(name, out == "", out)
    rc, out, err = r.run("-h")
    check("-h", rc == 0 and out.startswith(USAGE) and err == "", (rc, out, err))
    rc, out, err = r.run("-h", "-z")
    check("-h first", rc == 0 and out.startswith(USAGE), (rc, out, err))
    r.close()


def listing_and_loading():
    r = Root()
    rc, out, err = r.run("-i")
    check("no configuration", rc == 21 and err.startswith("2650-668"), (rc, err))
    text = os.path.join(r.dir, "text.so")
    with open(text, "w") as f:
        f.write("not a module")
    r.write("/usr/sbin/vorn/cfg/vnsec.cfg",
            "3 tstid 0x7e570001 %s \n1 gone 1 %s/none.so \n2 text 2 %s \n4 libm 4 %s \n"
            % (MODULE, r.dir, text, "/lib/x86_64-linux-gnu/libm.so.6"))
    rc, out, err = r.run("-i", "-i", "ignored")
    check("-i lists by priority", rc == 0 and out ==
          "vnusermapcheck: Security mechanisms supported by the VnSec library on this\nnode:\n"
          "\t gone\n\t text\n\t tstid\n\t libm\n", (rc, out, err))
    cases = [("gone", "2650-685"), ("text", "2650-686"), ("libm", "2650-687")]
    for mech, msg in cases:
        if mech == "libm" and not os.path.exists("/lib/x86_64-linux-gnu/libm.so.6"):
            continue
        rc, out, err = r.run("-m", mech, "a@b")
        check("load " + mech, rc == 22 and err.startswith(msg) and
              ("2650-671 vnusermapcheck Failure: The module of the security mechanism %s" % mech) in err,
              (rc, err))
    # A module others may write is not loaded.
    open_mod = os.path.join(r.dir, "open.so")
    shutil.copy(MODULE, open_mod)
    os.chmod(open_mod, 0o666)
    r.write("/var/vn/cfg/vnsec.cfg", "1 tstid 0x7e570001 %s \n" % open_mod)
    rc, out, err = r.run("-m", "tstid", "a@b")
    check("writable by others", rc == 22 and err.startswith("2650-685"), (rc, err))
    # The loaded plug-in with no map file at all.
    r.write("/var/vn/cfg/vnsec.cfg", "1 tstid 0x7e570001 %s \n" % MODULE)
    rc, out, err = r.run("-m", "tstid", "a@b")
    check("no maps", rc == 23 and err.startswith("2650-670") and "idm__native_read_mapfiles" in err
          and "from function: 1\n" in err, (rc, err))
    r.close()


def mapping():
    r = Root()
    r.write("/var/vn/cfg/vnsec.cfg", "1 tstid 0x7e570001 %s \n" % MODULE)
    long_line = "# " + "x" * 1021 + "tstid: dave@h3=dave\n"  # its tail would read as a mapping
    r.write("/var/vn/cfg/vnsec_map.local",
            "# the node's own map\n"
            "tstid: alice@h1 = al   trailing words\n"
            "tstid: !bob@h1\n"
            "tstid: bob@*=bobby\n"
            "TSTID: eve@h1=upper\n"
            "tstid : eve@h1=blank\n"
            "tstid: !eve@h1=x\n"
            "tstid: garbage=x\n"
            "tstid: frank@?=frank\n"
            "other: eve@h1=other\n"
            + long_line)
    r.write("/usr/sbin/vorn/cfg/vnsec_map.global", "tstid: carol@h2=installed\n")
    cases = [
        (("-m", "tstid", "alice@h1"), 0, "vnusermapcheck: alice@h1 maps to al\n"),
        (("-d", "medium", "-m", "tstid", "alice@h1"), 0, "\t alice@h1=al : maps alice@h1 to al\n"),
        (("-m", "tstid", "bob@h1"), 0, "vnusermapcheck: Mapping explicitly denied for bob@h1\n"),
        (("-d", "m", "-m", "tstid", "bob@h1"), 0, "\t !bob@h1 : denies a mapping for bob@h1\n"),
        (("-m", "tstid", "bob@h9"), 0, "vnusermapcheck: bob@h9 maps to bobby\n"),
        (("-d", "h", "-m", "tstid", "bob@h9"), 0,
         "\t alice@h1=al : did not yield a map\n\t !bob@h1 : did not yield a map\n"
         "\t bob@*=bobby : maps bob@h9 to bobby\n"),
        (("-m", "tstid", "nohost"), 31, "\t nohost : Network identifier is incorrect.\n"),
        (("-m", "tstid", "carol@h2"), 0, "vnusermapcheck: carol@h2 maps to installed\n"),
        # The last entry (the installed global map's) did not match: 38. Lines of other
        # mechanisms, with a blank before the colon or in upper case, and the tail of the
        # long comment line are no entries.
        (("-m", "tstid", "eve@h1"), 38, "vnusermapcheck: No mapping found for security network identifier eve@h1\n"),
        (("-d", "m", "-m", "tstid", "eve@h1"), 38, "\t garbage=x : Rule is not valid.\n"
         "vnusermapcheck: No mapping found for security network identifier eve@h1\n"),
        (("-d", "h", "-m", "tstid", "dave@h3"), 38,
         "\t alice@h1=al : did not yield a map\n\t !bob@h1 : did not yield a map\n"
         "\t bob@*=bobby : did not yield a map\n\t garbage=x : Rule is not valid.\n"
         "\t frank@?=frank Entry bypassed because localhost keyword cannot be resolved.\n"
         "\t carol@h2=installed : did not yield a map\n"
         "vnusermapcheck: No mapping found for security network identifier dave@h3\n"),
    ]
    for args, code, out_want in cases:
        rc, out, err = r.run(*args)
        check("map %r" % (args,), rc == code and out == out_want and err == "", (rc, out, err))
    # The global map under /var/vn/cfg overrides the installed one, and going away brings it back.
    r.write("/var/vn/cfg/vnsec_map.global", "tstid: carol@h2=cluster\n")
    rc, out, err = r.run("-m", "tstid", "carol@h2")
    check("global override", rc == 0 and out == "vnusermapcheck: carol@h2 maps to cluster\n", (rc, out, err))
    os.unlink(r.path("/var/vn/cfg/vnsec_map.global"))
    rc, out, err = r.run("-m", "tstid", "carol@h2")
    check("installed back", rc == 0 and out == "vnusermapcheck: carol@h2 maps to installed\n", (rc, out, err))
    # The last entry's rule did not match: "No mapping found", 38.
    r.write("/var/vn/cfg/vnsec_map.local", "tstid: alice@h1=al\n")
    os.unlink(r.path("/usr/sbin/vorn/cfg/vnsec_map.global"))
    rc, out, err = r.run("-m", "tstid", "zed@h1")
    check("no mapping", rc == 38 and out ==
          "vnusermapcheck: No mapping found for security network identifier zed@h1\n", (rc, out, err))
    # The last entry was passed over (invalid rule, bypassed entry): 1, nothing printed.
    r.write("/var/vn/cfg/vnsec_map.local", "tstid: alice@h1=al\ntstid: garbage=x\ntstid: frank@?=f\n")
    rc, out, err = r.run("-m", "tstid", "zed@h1")
    check("passed over", rc == 1 and out == "" and err == "", (rc, out, err))
    # A map file with no entry of the mechanism: nothing printed, 0.
    r.write("/var/vn/cfg/vnsec_map.local", "other: a@b=c\n")
    rc, out, err = r.run("-m", "tstid", "zed@h1")
    check("no entries", rc == 0 and out == "" and err == "", (rc, out, err))
    r.close()


options()
listing_and_loading()
mapping()
for f in failures:
    print("FAIL", f)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
