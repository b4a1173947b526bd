"""vnhostkeymake: options, generation, display, conversion and removal in a private VN_ROOT;
exact standard output, standard error and exit code.  Usage: vnhostkeymake_table.py BIN_DIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "tests"))
from hbatest import Root, check, same, table, finish, twice, conflict, required, bad_option  # noqa: E402

C = "vnhostkeymake"
USAGE = ("Usage: vnhostkeymake { -c | -d | -h | -i | -n | -r } [-f] [-m method]\n"
         "                     [-p publickeyfile] [-q privatekeyfile]\n"
         "  -c   Converts the private key file to the PKCS encoding.\n"
         "  -d   Displays the host identifier token of the local host.\n"
         "  -f   With -n: replaces existing key files.\n"
         "  -h   Displays this usage message.\n"
         "  -i   Lists the key generation methods and the default method.\n"
         "  -m   With -n: the key generation method.\n"
         "  -n   Generates a new key pair.\n"
         "  -p   The public key file.\n"
         "  -q   The private key file.\n"
         "  -r   Removes the private and the public key file.\n")
METHODS = ("\t rsa512            \t RSA key generation method, 512-bit key\n"
           "\t rsa1024           \t RSA key generation method, 1024-bit key\n")
Q = "/var/vn/cfg/vn_has.qkf"
P = "/var/vn/cfg/vn_has.pkf"


def exists(which, path):
    return ("2650-%d vnhostkeymake Failure: The %s key file already exists:\n\t%s\n"
            "Use the -f option to replace it.\n") % (966 if which == "private" else 967, which, path)


def options():
    r = Root()
    table("options", r, C, [
        ((), 4, "", required(C, "2650-961") + USAGE),
        (("-f",), 4, "", required(C, "2650-961") + USAGE),
        (("-i", "-i"), 4, "", twice(C, "2650-962", "-i") + USAGE),
        (("-n", "-d"), 4, "", conflict(C, "2650-963", "-d", "-n") + USAGE),
        (("-c", "-i"), 4, "", conflict(C, "2650-963", "-c", "-i") + USAGE),
        (("-n", "-r"), 4, "", conflict(C, "2650-963", "-r", "-n") + USAGE),
        (("-d", "-r"), 4, "", conflict(C, "2650-963", "-r", "-d") + USAGE),
        (("-z",), 4, "", "vnhostkeymake: invalid option -- 'z'\n" + bad_option(C, "2650-964") + USAGE),
        (("-n", "-m"), 4, "", "vnhostkeymake: option requires an argument -- 'm'\n" + bad_option(C, "2650-964") + USAGE),
        (("-n", "extra"), 4, "", bad_option(C, "2650-964") + USAGE),
        (("-h",), 0, USAGE, ""),
        # Without a readable daemon configuration the default method is rsa1024.
        (("-i",), 0, METHODS + "The default method used by this command is 'rsa1024'\n", ""),
        (("-n", "-m", "rsa-512"), 4, "", "2650-965 vnhostkeymake Failure: The key generation method is not valid:\n\trsa-512\n"),
        (("-n", "-m", "dsa512"), 4, "", "2650-965 vnhostkeymake Failure: The key generation method is not valid:\n\tdsa512\n"),
    ])
    check("options leave no key files", not os.path.exists(r.path(Q)) and not os.path.exists(r.path(P)))
    r.close()


def token_text(r):
    data = r.read(P)
    method = "rsa512" if data[4:8] == b"\x00\x00\x20\x01" else "rsa1024"
    return "0x" + data.hex() + "\n(generation method: %s)\n" % method


def lifecycle():
    r = Root()
    # RSA512 is accepted as rsa512; the default paths are the configuration's defaults.
    table("new", r, C, [(("-n", "-m", "RSA512"), 0, "", "")])
    same("private mode", r.mode(Q), 0o400)
    same("public mode", r.mode(P), 0o444)
    pvt, pub = r.read(Q), r.read(P)
    same("private kind and method", pvt[:8], b"\x00\x01\x00\x01\x00\x00\x20\x01")
    same("public kind and method", pub[:8], b"\x00\x02\x00\x01\x00\x00\x20\x01")
    table("show", r, C, [(("-d",), 0, token_text(r), "")])
    table("again", r, C, [
        (("-n",), 4, "", exists("private", r.path(Q))),
        # Conversion of a key already in PKCS form exits 0 without writing.
        (("-c",), 0, "", ""),
        (("-c", "-r"), 0, "", ""),
    ])
    same("-c leaves the private key", r.read(Q), pvt)
    # Only the public key there: the private one is written first, the public one refuses.
    os.rename(r.path(Q), r.path("/keep"))
    table("public only", r, C, [(("-n",), 4, "", exists("public", r.path(P)))])
    check("public only: no private key made", not os.path.exists(r.path(Q)))
    os.rename(r.path("/keep"), r.path(Q))
    table("replace", r, C, [(("-n", "-f"), 0, "", "")])
    check("-f replaced both", r.read(Q) != pvt and r.read(P) != pub)
    same("replaced private mode", r.mode(Q), 0o400)
    same("replaced public mode", r.mode(P), 0o444)
    same("rsa1024 by default", r.read(P)[4:8], b"\x00\x00\x20\x02")
    table("remove", r, C, [
        (("-r",), 0, "", ""),
        (("-d",), 21, "", "2650-979 vnhostkeymake Failure: The public key file is missing or cannot be\nread:\n\t%s\n" % r.path(P)),
        (("-r",), 21, "", "2650-927 vnhostkeymake Failure: The file %s could not be removed (errno 2).\n" % r.path(Q)),
    ])
    check("removed", not os.path.exists(r.path(Q)) and not os.path.exists(r.path(P)))
    r.close()


def paths_and_damage():
    r = Root()
    q, p = r.path("/k.q"), r.path("/k.p")
    table("paths", r, C, [
        (("-n", "-q", q, "-p", p, "-m", "rsa512"), 0, "", ""),
        (("-n", "-q", r.path("/no/such/dir/k.q"), "-p", p), 21, "",
         "2650-972 vnhostkeymake Failure: The directory of the private key file does\nnot exist or cannot be written:\n\t%s\n"
         % r.path("/no/such/dir")),
    ])
    same("paths: modes", (r.mode("/k.q"), r.mode("/k.p")), (0o400, 0o444))
    # A damaged file (shorter than a token header) gets its message and changes nothing.
    r.write("/short.q", b"\x00\x01\x00", 0o400)
    r.write("/short.p", b"\x00\x02\x00\x01\x00", 0o444)
    files = lambda: {k: v for k, v in r.snapshot().items() if not k.endswith(".lck")}  # noqa: E731
    before = files()
    table("damage", r, C, [
        (("-c", "-q", r.path("/short.q"), "-p", p), 21, "",
         "2650-924 vnhostkeymake Failure: The private key file %s cannot be read\n(code 27).\n" % r.path("/short.q")),
        (("-d", "-p", r.path("/short.p")), 23, "",
         "2650-976 vnhostkeymake Failure: Internal failure detected.\n\tFunction name: sec_print_localhost_token2\n"
         "\tReturn code from function: 27\n\tRoutine calling the function: vnhostkeymake_show_token\n"),
    ])
    same("damage: files unchanged", files(), before)
    r.close()


options()
lifecycle()
paths_and_damage()
finish()
