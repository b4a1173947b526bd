"""vnhostidlist and vnhostidresolve in the test's own UTS, network and mount namespaces (host
name, addresses and /etc/hosts of their own): options, the three output styles, names that do
not resolve and names with control bytes.  Usage: vnhostid_table.py BIN_DIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "tests"))
from hbatest import Root, same, finish, run_ns, namespaces_work  # noqa: E402

def run(r, prog, *args):
    return run_ns(r, prog, *args)


def ident(name):
    return "\n                Identity:  %s\n" % name


L = "vnhostidlist"
R = "vnhostidresolve"
LPURPOSE = "vnhostidlist: Lists the Host Based Authentication mechanism identities of the\nlocal system.\n"
LSYNTAX = "Usage: vnhostidlist [ -d | -h | -m | -s ] | [ -e msgnum[,msgnum...] ] [ -l { 1 | 2 | 3 | 4 } | -b ]\n"
RPURPOSE = "vnhostidresolve: Shows the host names that Host Based Authentication uses for\nremote systems.\n"
RSYNTAX = ("Usage: vnhostidresolve [ -d | -h | -m | -s ] | [ -e msgnum[,msgnum...] ] [ -l { 1 | 2 | 3 | 4 } | -b ]\n"
           "          hostname-or-address [hostname-or-address ...]\n")
HEAD = "vnhostidlist: The Host Based Authentication (HBA) mechanism identities for\nthe local system are:\n"
NOTE = ("\nvnhostidlist: At least one of these identities must be listed in the trusted host\n"
        "list of each remote server node.\n")
LEVEL = ("%s: Attention: This command is meant for manual diagnosis; it shows its\n"
         "names only at output level 1.\n")
IDS = ["testnode.example", "testnode", "127.0.0.1", "10.9.8.7", "::1"]


def found(op, name):
    return ("\t Host name or network address: %s\n\t Fully qualified host name\n"
            "\t      used for authentication: %s\n") % (op, name)


def notfound(op):
    return found(op, "[Cannot determine host name]")


def probe(cmd, kind, text):
    prefix = "%s:%-14s:" % (cmd, kind)
    return "".join(prefix + line for line in text.splitlines(True))


def cases():
    r = Root()
    opt = lambda cmd: ("2650-938 %s Failure: The command detected an incorrect option\nor a missing option argument.  "  # noqa: E731
                       "Please verify that the command was issued\ncorrectly.\n") % cmd
    twice = lambda cmd, o: ("2650-933 %s Failure: The following option was specified more\nthan once:\n\t %s\n"  # noqa: E731
                            "Please verify that the command was issued correctly.\n") % (cmd, o)
    table = [
        (L, (), 0, HEAD + "".join(ident(n) for n in IDS) + NOTE, ""),
        # Brief: one name a line, the host name first, not repeated.
        (L, ("-b",), 0, "".join(n + "\n" for n in IDS), ""),
        # Probe style at level 2: the attention message and none of the names; -b is ignored.
        (L, ("-l", "2", "-b"), 0, probe(L, "Trace", LPURPOSE) + probe(L, "Attention", LEVEL % L), ""),
        (L, ("-l", "1"), 0, probe(L, "Trace", LPURPOSE + HEAD + "".join(ident(n) for n in IDS) + NOTE), ""),
        (L, ("-d",), 0, "", ""),
        (L, ("-h",), 0, LPURPOSE + LSYNTAX, ""),
        (L, ("-s",), 0, "vnhostidlist: Obtains local Host Based Authentication mechanism host identities\n", ""),
        (L, ("-b", "-b"), 127, "", twice(L, "-b") + LPURPOSE + LSYNTAX),
        (L, ("-l", "5"), 127, "", opt(L) + LPURPOSE + LSYNTAX),
        (L, ("-l", "12"), 127, "", opt(L) + LPURPOSE + LSYNTAX),
        (L, ("-x",), 127, "", opt(L) + LPURPOSE + LSYNTAX),
        (L, ("-e", "2650-12"), 127, "",
         "2650-941 vnhostidlist Failure: Invalid message number string detected as\nargument to the -e option.  "
         "Message number strings are expected to have the\nfollowing format:\n\txxxx-yyy.\nThe failure condition "
         "was detected when parsing this portion of the argument\nstring:\n\t2650-12.\n" + LPURPOSE + LSYNTAX),
        (L, ("operand",), 127, "", opt(L) + LPURPOSE + LSYNTAX),
        (R, ("127.0.0.1",), 0, found("127.0.0.1", "localhost"), ""),
        (R, ("10.9.8.7", "testnode"), 0, found("10.9.8.7", "testnode.example") + found("testnode", "testnode.example"), ""),
        # A name that does not resolve: the command goes on and ends with 10.
        (R, ("nope.invalid", "127.0.0.1"), 10, notfound("nope.invalid") + found("127.0.0.1", "localhost"), ""),
        # Names from the resolver are shown with their control bytes escaped.
        (R, ("10.9.8.8",), 0, found("10.9.8.8", "evil\\x1b[2Jname"), ""),
        (R, ("-b", "10.9.8.7"), 0, "10.9.8.7: testnode.example\n", ""),
        (R, ("-l", "3", "nope.invalid"), 10, probe(R, "Attention", LEVEL % R) + probe(R, "Attention", notfound("nope.invalid")), ""),
        (R, (), 127, "", "2650-932 vnhostidresolve Failure: A required option or argument was omitted\nfrom this command.\n"
         + RPURPOSE + RSYNTAX),
        (R, ("",), 127, "", "2650-932 vnhostidresolve Failure: A required option or argument was omitted\nfrom this command.\n"
         + RPURPOSE + RSYNTAX),
        (R, ("-m",), 0, RPURPOSE + "vnhostidresolve shows, for each host name or network address, the fully qualified\n"
         "host name that Host Based Authentication on this system uses for that host.\n", ""),
        (R, ("-s",), 0, "vnhostidresolve: Obtains remote Host Based Authentication mechanism host identities\n", ""),
    ]
    for prog, args, rc, out, err in table:
        got = run(r, prog, *args)
        label = "%s %s" % (prog, " ".join(args))
        same(label + " exit", got[0], rc)
        same(label + " stdout", got[1], out)
        same(label + " stderr", got[2], err)
    r.close()


if not namespaces_work():
    print("SKIP: no namespaces")
    sys.exit(77)
cases()
finish()
