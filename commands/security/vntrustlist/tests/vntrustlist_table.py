"""vntrustlist: options, adding, removing, seeding, compacting, listing and removing the list
in a private VN_ROOT, exact output; 32 additions at once with removals and compaction between.
Usage: vntrustlist_table.py BIN_DIR"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "tests"))
from hbatest import BIN, Root, check, same, table, finish, twice, conflict, required, bad_option  # noqa: E402

C = "vntrustlist"
USAGE = ("Usage: vntrustlist { -a | -d | -h | -l | -r | -s | -z } [-f trustedhostfile]\n"
         "                   [-n hostname] [-m method] [-p identifier]\n"
         "  -a   Adds or replaces the entry of host -n with identifier -p made by method -m.\n"
         "  -d   Removes the entry of host -n.\n"
         "  -f   The trusted host list file.\n"
         "  -h   Displays this usage message.\n"
         "  -l   Lists the entries of the file.\n"
         "  -m   The identifier generation method: rsa512 or rsa1024.\n"
         "  -n   The host name or network address.\n"
         "  -p   The identifier value in hexadecimal.\n"
         "  -r   Removes the file.\n"
         "  -s   Adds an entry for every host name and address of the local host.\n"
         "  -z   Compacts the file.\n")
T = "/var/vn/cfg/vn_has.thl"


def needs(opt, action):
    return "2650-991 vntrustlist Failure: The '%s' option must be specified when\nusing the '%s' option.\n" % (opt, action)


def entry(host, method, value):
    return ("Host Identity:                %s\nIdentifier Generation Method: %s\nIdentifier Value:\n%s\n"
            "--------------------\n") % (host, method, value)


CONTENTS = "vntrustlist: Contents of trusted host list file:\n--------------------\n"
UNUSABLE = "2650-986 vntrustlist Failure: The trusted host list file is missing, cannot\nbe created or is not usable:\n\t{root}" + T + "\n"


def options():
    r = Root()
    table("options", r, C, [
        ((), 4, "", required(C, "2650-987") + USAGE),
        (("-a", "-n", "h", "-m", "rsa512", "-m", "rsa512", "-p", "00"), 4, "", twice(C, "2650-988", "-m") + USAGE),
        (("-l", "-l", "-z", "-z"), 4, "", twice(C, "2650-988", "-l") + twice(C, "2650-988", "-z") + USAGE),
        (("-r", "-l"), 4, "", conflict(C, "2650-990", "-r", "-l") + USAGE),
        (("-r", "-n", "h"), 4, "", conflict(C, "2650-990", "-r", "-n") + USAGE),
        (("-d", "-s", "-n", "h"), 4, "", conflict(C, "2650-990", "-d", "-s") + USAGE),
        (("-a", "-s", "-n", "h", "-m", "rsa512", "-p", "00"), 4, "", conflict(C, "2650-990", "-a", "-s") + USAGE),
        (("-a", "-n", "h", "-m", "rsa512"), 4, "", needs("-p", "-a") + USAGE),
        (("-a", "-p", "00", "-m", "rsa512"), 4, "", needs("-n", "-a") + USAGE),
        (("-d",), 4, "", needs("-n", "-d") + USAGE),
        (("-a", "-n", "h", "-m", "rsa-512", "-p", "00"), 4, "",
         "2650-992 vntrustlist Failure: The identifier generation method is not\nvalid:\n\trsa-512\n" + USAGE),
        (("-d", "-n", "-x"), 4, "", bad_option(C, "2650-994") + USAGE),
        (("-l", "-f", ""), 4, "", bad_option(C, "2650-994") + USAGE),
        (("-q",), 4, "", "vntrustlist: invalid option -- 'q'\n" + bad_option(C, "2650-994") + USAGE),
        (("-l", "extra"), 4, "", bad_option(C, "2650-994") + USAGE),
        (("-h",), 0, USAGE, ""),
    ])
    check("options make no list", not os.path.exists(r.path(T)))
    r.close()


def edits():
    r = Root()
    table("edits", r, C, [
        (("-d", "-n", "h"), 21, "", UNUSABLE),
        (("-l",), 21, "", UNUSABLE),
        (("-a", "-n", "hostA", "-m", "rsa512", "-p", "abc"), 31, "",
         "2650-944 vntrustlist Failure: The value provided for the host identity value\ndoes not end on a full byte boundary:\n\tabc\n"),
    ])
    check("odd identifier makes no list", not os.path.exists(r.path(T)))
    table("edits", r, C, [
        # A four-digit identifier on a system without a list creates it.
        (("-a", "-n", "hostA", "-m", "rsa512", "-p", "abcd"), 0,
         "vntrustlist: Created trusted host list file:\n\t{root}" + T + "\n", ""),
        (("-a", "-n", "HostB", "-m", "RSA1024", "-p", "0x01020304"), 0, "", ""),
        (("-l",), 0, CONTENTS + entry("hostA", "rsa512", "0x0002000100002001abcd")
         + entry("HostB", "rsa1024", "0x000200010000200201020304"), ""),
        # Replacing an entry keeps its place; identities compare without case.
        (("-a", "-n", "HOSTA", "-m", "rsa1024", "-p", "ff"), 0, "", ""),
        (("-l",), 0, CONTENTS + entry("HOSTA", "rsa1024", "0x0002000100002002ff")
         + entry("HostB", "rsa1024", "0x000200010000200201020304"), ""),
        (("-d", "-n", "nohost"), 16, "",
         "2650-989 vntrustlist Failure: The following host was not found in the\ntrusted host list file:\n\tnohost\n"),
        (("-d", "-n", "hostb"), 0, "vntrustlist: The following host was removed from the trusted host list:\n\thostb\n", ""),
        (("-z",), 0, "vntrustlist: The following trusted host list has been compressed:\n\t {root}" + T + "\n", ""),
        (("-l",), 0, CONTENTS + entry("HOSTA", "rsa1024", "0x0002000100002002ff"), ""),
        (("-s",), 21, "", "2650-948 vntrustlist Failure: No host identifier token is available for the\n"
         "local system.  Create the host keys with vnhostkeymake.\n"),
    ])
    same("list mode", r.mode(T), 0o444)
    # Seeding lists every identity of this host with the local public key, in one write.
    rc = r.run("vnhostkeymake", "-n", "-m", "rsa512")[0]
    same("keys made", rc, 0)
    same("seed", r.run(C, "-s")[:3], (0, "", ""))
    pub = "0x" + r.read("/var/vn/cfg/vn_has.pkf").hex()
    rc, out, err = r.run(C, "-l")
    ids = [line.split(None, 2)[2] for line in out.splitlines() if line.startswith("Host Identity:")]
    check("seeded identities", len(ids) >= 3 and "127.0.0.1" in ids and "HOSTA" in ids, out)
    check("seeded with the local key", out.count(pub) == len(ids) - 1, out)
    # A damaged list is refused and left as it was.
    r.write(T, b"\x00\x00\x00\x05junk", 0o444)
    before = r.read(T)
    table("damaged", r, C, [
        (("-a", "-n", "x", "-m", "rsa512", "-p", "00"), 21, "", UNUSABLE),
        (("-d", "-n", "x"), 21, "", UNUSABLE),
        (("-z",), 21, "", UNUSABLE),
        (("-l",), 21, "", UNUSABLE),
    ])
    same("damaged list unchanged", r.read(T), before)
    table("remove", r, C, [
        (("-r",), 0, "", ""),
        (("-r",), 21, "", "2650-927 vntrustlist Failure: The file {root}" + T + " could not be removed (errno 2).\n"),
    ])
    # -f names another list.
    other = r.path("/other.thl")
    table("other file", r, C, [(("-a", "-f", other, "-n", "h", "-m", "rsa512", "-p", "0102"), 0,
                                "vntrustlist: Created trusted host list file:\n\t%s\n" % other, "")])
    check("default list untouched", not os.path.exists(r.path(T)))
    r.close()


def concurrent():
    """32 additions of distinct hosts at once, with removals and compactions between: none lost."""
    r = Root()
    same("seed list", r.run(C, "-a", "-n", "gone", "-m", "rsa512", "-p", "0101")[0], 0)
    procs = []
    env = r.env()
    for i in range(32):
        procs.append(subprocess.Popen([C, "-a", "-n", "host%02d" % i, "-m", "rsa512", "-p", "%04x" % i],
                                      executable=os.path.join(BIN, C), env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        if i % 8 == 4:
            procs.append(subprocess.Popen([C, "-z"], executable=os.path.join(BIN, C), env=env,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        if i == 10:
            procs.append(subprocess.Popen([C, "-d", "-n", "gone"], executable=os.path.join(BIN, C), env=env,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE))
    for p in procs:
        out, err = p.communicate(timeout=120)
        same("concurrent %s exit" % " ".join(p.args[1:]), (p.returncode, err), (0, b""))
    rc, out, err = r.run(C, "-l")
    ids = sorted(line.split(None, 2)[2] for line in out.splitlines() if line.startswith("Host Identity:"))
    same("every host listed once", ids, ["host%02d" % i for i in range(32)])
    leftovers = [f for f in os.listdir(r.path("/var/vn/cfg")) if ".tmp" in f or f.endswith(".cir")]
    same("no temporaries left", leftovers, [])
    r.close()


options()
edits()
concurrent()
finish()
