"""vnhostauthverify in the test's own namespaces: a sound set-up, then a table of damage to the
configuration, the key files and the trusted host list, each with its report, messages and exit
code, every file byte-identical afterwards; options and output styles.
Usage: vnhostauthverify_table.py BIN_DIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "tests"))
from hbatest import Root, check, same, finish, run_ns, namespaces_work, NS_IDS  # noqa: E402

C = "vnhostauthverify"
CFG = "/var/vn/cfg/vnguardd.cfg"
Q = "/var/vn/cfg/vn_has.qkf"
P = "/var/vn/cfg/vn_has.pkf"
T = "/var/vn/cfg/vn_has.thl"
PURPOSE = "vnhostauthverify: Verifies the Host Based Authentication mechanism configuration\nof the local system.\n"
SYNTAX = ("Usage: vnhostauthverify [ [ -d | -h | -m | -s ] | [ -e msgnum[,msgnum...] ]\n"
          "          [ -l { 1 | 2 | 3 | 4 } | -b ] [ -p pubkeyfile ] [ -q pvtkeyfile ]\n          [ -t thlfile ] ]\n")
BEGIN = ("------------------------------------------------------------------------\n"
         "Host Based Authentication Mechanism Verification Check\n\nPrivate and Public Key Verifications\n")
END = ("\nHost Based Authentication Mechanism Verification Check completed.\n"
       "------------------------------------------------------------------------\n")
AVAILABLE = "                  Status:  Available\n"
RSA512 = "                Key Type:  rsa512\n                           RSA key generation method, 512-bit key.\n"
RSA1024 = "                Key Type:  rsa1024\n                           RSA key generation method, 1024-bit key.\n"
FROM_CFG = "                  Source:  Configuration file.\n"
NOTPAIR = ("\n              Key Parity:  Configuration Error - Public and private\n"
           "                           keys are not in pair.\n")
PAIR = "\n              Key Parity:  Public and private keys are in pair.\n"
TRUSTED = "                  Status:  Trusted host.\n"
NOTTRUSTED = "                  Status:  Attention - Not a trusted host.\n"
KEYDIFF = ("                  Status:  Attention - Public key value does not match\n"
           "                           value obtained from public key file.\n")


def cfg_part(r, key=RSA512):
    return "\n      Configuration file:  %s\n" % r.path(CFG) + key


def pvt_part(r, status=""):
    return "\n        Private Key file:  %s\n" % r.path(Q) + FROM_CFG + status


def pub_part(r, status=""):
    return "\n         Public Key file:  %s\n" % r.path(P) + FROM_CFG + status


def thl_part(r, status=""):
    return ("\nTrusted Host List File Verifications\n\n  Trusted Host List file:  %s\n" % r.path(T)
            + FROM_CFG + status)


def ident(name, status):
    return "\n                Identity:  %s\n" % name + status


def parity(r):
    return ("vnhostauthverify: Private and public key parity test failed.  The private key file\n"
            "%s and the public key file %s do not hold a key pair.\n"
            "Name the right files with the -q and -p options, or create a new pair\nwith vnhostkeymake.\n"
            % (r.path(Q), r.path(P)))


def setup(r, method="rsa512"):
    r.write(CFG, "HBA_KEYGEN_METHOD = %s\n" % method, 0o444)
    same("keys", run_ns(r, "vnhostkeymake", "-n", "-f", "-m", method)[0], 0)
    same("seed", run_ns(r, "vntrustlist", "-s")[0], 0)


def keep(r, name, *files):
    return {f: r.read(f) for f in files}


def damage():
    r = Root()
    setup(r)
    good_keys = (r.read(Q), r.read(P))
    good_thl = r.read(T)
    all_trusted = "".join(ident(n, TRUSTED) for n in NS_IDS)
    sound = (BEGIN + cfg_part(r) + pvt_part(r, RSA512) + pub_part(r, RSA512) + PAIR + thl_part(r) + all_trusted + END)

    def restore():
        for f, data, mode in ((Q, good_keys[0], 0o400), (P, good_keys[1], 0o444), (T, good_thl, 0o444)):
            r.write(f, data, mode)

    # A second pair of the same method and one of the other method, for the pair tests.
    other = Root()
    setup(other)
    other512 = (other.read(Q), other.read(P))
    setup(other, "rsa1024")
    other1024 = (other.read(Q), other.read(P))
    other.close()

    def no_pub():
        os.unlink(r.path(P))

    def mode(f, m):
        return lambda: os.chmod(r.path(f), m)

    def put(f, data, m):
        return lambda: r.write(f, data, m)

    def swap():
        r.write(Q, good_keys[1], 0o400)
        r.write(P, good_keys[0], 0o444)

    def list_of(names, key):
        import struct
        out = b""
        for n in names:
            nb = n.encode() + b"\0"
            out += struct.pack(">IIIIIII", 28 + len(nb) + len(key), len(nb) + len(key), 0x54484C45, 0,
                               2 if n[0].isdigit() or ":" in n else 1, len(key), len(nb)) + nb + key
        return out

    missing_one = list_of([n for n in NS_IDS if n != "10.9.8.7"], good_keys[1])
    others_only = list_of(["elsewhere.example"], good_keys[1])
    wrong_key = list_of(NS_IDS, other512[1])
    some_wrong = list_of(NS_IDS[:2], good_keys[1]) + list_of(NS_IDS[2:], other512[1])
    cases = [
        ("sound", lambda: None, 0, sound, AVAILABLE * 4),
        ("public key missing", no_pub, 20,
         BEGIN + cfg_part(r) + pvt_part(r, RSA512) + pub_part(r, "                  Status:  Configuration Error - Missing.\n") + END,
         AVAILABLE * 2 + "2650-928 vnhostauthverify Failure: The public key file %s is not usable.  Verify\n"
         "the file, or name another one with the -p option.\n" % r.path(P)),
        ("private 0440", mode(Q, 0o440), 0,
         BEGIN + cfg_part(r) + pvt_part(r, "                  Status:  Attention - Expected file permissions\n"
                                           "                           are 0400 (r--------).\n" + RSA512)
         + pub_part(r, RSA512) + PAIR + thl_part(r) + all_trusted + END, AVAILABLE * 3),
        ("public 0644", mode(P, 0o644), 0,
         BEGIN + cfg_part(r) + pvt_part(r, RSA512) + pub_part(r, "                  Status:  Attention - Expected file permissions\n"
                                                                 "                           are 0444 (r--r--r--).\n" + RSA512)
         + PAIR + thl_part(r) + all_trusted + END, AVAILABLE * 3),
        ("5-byte private", put(Q, good_keys[0][:5], 0o400), 20,
         BEGIN + cfg_part(r) + pvt_part(r, "                  Status:  Attention - Keys not in pair, or private key\n"
                                           "                           corrupted.\n") + END,
         AVAILABLE * 2 + "2650-922 vnhostauthverify Failure: The private key in the file %s and the public key\n"
         "are not in pair, or the private key is corrupted.\n" % r.path(Q)),
        ("empty private", put(Q, b"", 0o400), 20,
         BEGIN + cfg_part(r) + pvt_part(r, "                  Status:  Configuration Error - Empty.\n") + END,
         AVAILABLE + "2650-929 vnhostauthverify Failure: The private key file %s is not usable.  Verify\n"
         "the file, or name another one with the -q option.\n" % r.path(Q)),
        ("swapped kinds", swap, 20,
         BEGIN + cfg_part(r) + pvt_part(r, "                  Status:  Attention - Keys not in pair, or private key\n"
                                           "                           corrupted.\n") + END,
         AVAILABLE * 2 + "2650-922 vnhostauthverify Failure: The private key in the file %s and the public key\n"
         "are not in pair, or the private key is corrupted.\n" % r.path(Q)),
        ("methods differing", put(P, other1024[1], 0o444), 20,
         BEGIN + cfg_part(r) + pvt_part(r, RSA512) + pub_part(r, RSA1024) + NOTPAIR + END, AVAILABLE * 3 + parity(r)),
        ("not a pair", put(P, other512[1], 0o444), 20,
         BEGIN + cfg_part(r) + pvt_part(r, RSA512) + pub_part(r, RSA512) + NOTPAIR + END, AVAILABLE * 3 + parity(r)),
        ("list lacking one identity", put(T, missing_one, 0o444), 10,
         BEGIN + cfg_part(r) + pvt_part(r, RSA512) + pub_part(r, RSA512) + PAIR + thl_part(r)
         + "".join(ident(n, NOTTRUSTED if n == "10.9.8.7" else TRUSTED) for n in NS_IDS)
         + "vnhostauthverify: Attention: Some identities of the local host are not listed in the\n"
           "trusted host list file %s (-t).\n" % r.path(T) + END, AVAILABLE * 4),
        ("list lacking every identity", put(T, others_only, 0o444), 20,
         BEGIN + cfg_part(r) + pvt_part(r, RSA512) + pub_part(r, RSA512) + PAIR + thl_part(r)
         + "".join(ident(n, NOTTRUSTED) for n in NS_IDS)
         + "vnhostauthverify: Attention: No identity of the local host is listed in the trusted host\n"
           "list file %s (-t).\n" % r.path(T) + END, AVAILABLE * 4),
        ("list with another key", put(T, wrong_key, 0o444), 20,
         BEGIN + cfg_part(r) + pvt_part(r, RSA512) + pub_part(r, RSA512) + PAIR + thl_part(r)
         + "".join(ident(n, KEYDIFF) for n in NS_IDS) + END,
         AVAILABLE * 4 + "vnhostauthverify: Failure: The identities of the local host listed in the trusted host\n"
         "list file %s all have another key than the one in the public key file\n%s (-t, -p).\n" % (r.path(T), r.path(P))),
        ("list with some other keys", put(T, some_wrong, 0o444), 10,
         BEGIN + cfg_part(r) + pvt_part(r, RSA512) + pub_part(r, RSA512) + PAIR + thl_part(r)
         + "".join(ident(n, TRUSTED if i < 2 else KEYDIFF) for i, n in enumerate(NS_IDS))
         + "vnhostauthverify: Attention: Some identities of the local host are listed in the trusted\n"
           "host list file %s with another key than the one in the public key file\n%s (-t, -p).\n" % (r.path(T), r.path(P))
         + END, AVAILABLE * 4),
        ("empty list", put(T, b"", 0o444), 10,
         BEGIN + cfg_part(r) + pvt_part(r, RSA512) + pub_part(r, RSA512) + PAIR
         + thl_part(r, "                  Status:  Configuration Error - Empty.\n")
         + "vnhostauthverify: Attention: The trusted host list file %s is not usable or empty\n(-t).\n" % r.path(T) + END,
         AVAILABLE * 3),
        ("damaged list", put(T, b"\0\0\0\x30" + b"x" * 20, 0o444), 20,
         BEGIN + cfg_part(r) + pvt_part(r, RSA512) + pub_part(r, RSA512) + PAIR + thl_part(r)
         + "                  Status:  Configuration Error - File not in\n"
           "                           proper format, or file corrupted\n" + END,
         AVAILABLE * 4 + "2650-931 vnhostauthverify Failure: The trusted host list file %s is not in the\n"
         "proper format, or it is corrupted.\n" % r.path(T)),
        ("configuration 0644", mode(CFG, 0o644), 0,
         BEGIN + "\n      Configuration file:  %s\n" % r.path(CFG)
         + "                  Status:  Attention - Expected file permissions\n                           are 0444 (r--r--r--).\n"
         + RSA512 + pvt_part(r, RSA512) + pub_part(r, RSA512) + PAIR + thl_part(r) + all_trusted + END, AVAILABLE * 3),
    ]
    for name, spoil, rc, out, err in cases:
        restore()
        os.chmod(r.path(CFG), 0o444)
        spoil()
        before = r.snapshot()
        got = run_ns(r, C)
        same(name + " exit", got[0], rc)
        same(name + " stdout", got[1], out)
        same(name + " stderr", got[2], err)
        same(name + " files unchanged", r.snapshot(), before)
    restore()
    os.chmod(r.path(CFG), 0o444)
    # A filtered message is not shown; the exit code stays.
    no_pub()
    got = run_ns(r, C, "-e", "2650-928,2650-929")
    same("filtered", (got[0], got[2]), (20, AVAILABLE * 2))
    restore()
    # Without a configuration file.
    os.chmod(r.path(CFG), 0o600)
    os.unlink(r.path(CFG))
    got = run_ns(r, C)
    same("no configuration", got, (20, BEGIN + "\n      Configuration file:  %s\n" % r.path("/usr/sbin/vorn/cfg/vnguardd.cfg")
                                    + "                  Status:  Configuration Error - Missing.\n" + END, ""))
    r.close()


def styles():
    r = Root()
    setup(r)
    opt = ("2650-938 vnhostauthverify Failure: The command detected an incorrect option\nor a missing option argument.  "
           "Please verify that the command was issued\ncorrectly.\n")
    cases = [
        (("-h",), 0, PURPOSE + SYNTAX, ""),
        (("-s",), 0, "vnhostauthverify: Verifies Host Based Authentication mechanism basic configuration\n", ""),
        (("-d",), 0, "", ""),
        (("-b", "-b"), 127, "", "2650-933 vnhostauthverify Failure: The following option was specified more\nthan once:\n\t -b\n"
         "Please verify that the command was issued correctly.\n" + PURPOSE + SYNTAX),
        (("-l", "0"), 127, "", opt + PURPOSE + SYNTAX),
        (("-q", ""), 127, "", opt + PURPOSE + SYNTAX),
        (("-e", "2650-9288"), 127, "", None),
        # Brief: report lines and kept lines only.
        (("-b",), 0, BEGIN + cfg_part(r) + pvt_part(r, RSA512) + pub_part(r, RSA512) + PAIR + thl_part(r)
         + "".join(ident(n, "") for n in NS_IDS) + END, AVAILABLE * 4),
        # -l with -b: the probe style at that level, not the brief report.
        (("-l", "4", "-b"), 0, "", "".join("vnhostauthverify:Error         :" + line
                                           for line in AVAILABLE.splitlines(True)) * 4),
    ]
    for args, rc, out, err in cases:
        got = run_ns(r, C, *args)
        same("%s exit" % " ".join(args), got[0], rc)
        same("%s stdout" % " ".join(args), got[1], out)
        if err is not None:
            same("%s stderr" % " ".join(args), got[2], err)
    got = run_ns(r, C, "-l", "1")
    check("probe level 1 prefixes every line", got[0] == 0 and got[1] and all(
        line.startswith("vnhostauthverify:Trace         :") for line in got[1].splitlines()), got[1])
    r.close()


if not namespaces_work():
    print("SKIP: no namespaces")
    sys.exit(77)
damage()
styles()
finish()
