#!/usr/bin/env python3
"""vnaccesscheck run as a program: malformed files, option errors, dumps and the cache it
writes, compared with an encoder of the ACL buffer written here from the format alone."""
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

BIN = os.path.join(os.environ.get("VN_BIN_DIR", "."), "vnaccesscheck")

USAGE = ("Syntax:\n\tvnaccesscheck [-c] [-s] [-u <username>] [-v] -f <ACL file name>\n"
         "or, for help:\n\tvnaccesscheck -h\n")
TYPES = {"n": 1, "o": 2, "u": 4, "e": 8, "g": 16}
LETTERS = "rwcxCqledvsao"


def encode(text):
    """The ACL buffer of a valid ACL text: sub-ACLs in the reverse order of their first
    appearance, user and group entries in case-blind order, expanded ones as written."""
    subs = []  # [type, mech, [(perm, id)]]
    for line in text.splitlines():
        toks = line.split("#", 1)[0].split() if not line.lstrip().startswith("#") else []
        if not toks:
            continue
        t = TYPES[toks[0].lower()]
        mech, ident, rest = "", "", toks[1:]
        if t in (4, 8):
            mech, ident, rest = rest[0].lower(), rest[1], rest[2:]
        elif t == 16:
            ident, rest = rest[0], rest[1:]
        perm = 0
        for ch in (rest[0] if rest else ""):
            perm |= 1 << LETTERS.index(ch)
        for s in subs:
            if s[0] == t and s[1] == mech:
                s[2].append((perm, ident))
                break
        else:
            subs.append([t, mech, [(perm, ident)]])
    out = struct.pack("<BBBH", 0x85, 1, 2, len(subs))
    for t, mech, es in reversed(subs):
        if t in (4, 16):
            es = sorted(es, key=lambda e: e[1].lower().encode())
        m = mech.encode() + b"\0" if mech else b""
        body = b"".join(struct.pack("<BIH", 1, p, len(i) + 1 if i else 0) + (i.encode() + b"\0" if i else b"")
                        for p, i in es)
        out += struct.pack("<IBIB", 10 + len(m) + len(body), t, len(es), len(m)) + m + body
    return out


def run(*args, cwd=None):
    p = subprocess.run([BIN, *args], capture_output=True, cwd=cwd)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def msg(text):
    """A message as printed: its text and one more newline."""
    return text + "\n"


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vnaccesscheck_")
        self.path = os.path.join(self.dir, "f.acl")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, data, mode=0o644):
        with open(self.path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(self.path, mode)


class Malformed(Base):
    # One file per message: the text, the message and the code it ends the check with.
    CASES = [
        ("n r\no r\0\n", "2650-144 Failure: The ACL file holds a zero byte before its end, at line 2.\n", 42),
        ("u abcdefghijklmnopq bob r\n",
         "2650-145 Failure: The mechanism mnemonic abcdefghijklmnopq at line 1 in the ACL file is\n"
         "longer than 16 characters.\n", 42),
        ("u unix bob r\nu UNIX BOB w\n",
         "2650-157 Failure: The ACL holds a second entry of type u for mechanism unix\nand identity BOB.\n", 18),
        ("#" + "x" * 1095 + "\n",
         "2650-158 Failure: The ACL entry at line 1 in the ACL file is longer than the\n"
         "maximum of 1096 characters.\n", 37),
        ("g\n", "2650-172 Failure: The ACL entry at line 1 in the ACL file is missing a\nrequired field.\n", 42),
        ("o r w\n", "2650-173 Failure: The ACL entry at line 1 in the ACL file has characters\n"
                    "after its last field.\n", 42),
        ("n r\nn w\n", "2650-174 Failure: The ACL holds a second entry of type n.\n", 18),
        ("g staff r\ng STAFF w\n", "2650-175 Failure: The ACL holds a second entry of type g for the identity STAFF.\n", 18),
        ("x r\n", "2650-179 Failure: The ACL entry at line 1 in the ACL file has the type \"x\",\n"
                  "which is not valid. Valid types are n, o, u, e and g (or N, O, U, E and G).\n", 42),
        ("o rz\n", "2650-180 Failure: The ACL entry at line 1 in the ACL file has the permissions\n"
                   "\"rz\", which are not valid.\n", 36),
    ]

    def test_each_message_with_and_without_c(self):
        for text, message, code in self.CASES:
            for opts in ([], ["-c"]):
                with self.subTest(message=message[:8], opts=opts):
                    self.write(text)
                    rc, out, err = run(*opts, "-f", self.path)
                    self.assertEqual(err, msg(message))
                    self.assertEqual(out, "")
                    # With -c the first error is still the exit code.
                    self.assertEqual(rc, code)

    def test_c_reports_every_error_and_checks_on(self):
        self.write("n r\ng staff\nx\nu unix a\nu unix A\no r r\nu unix\ng ok r\n")
        rc, _, err = run("-f", self.path)
        self.assertEqual((rc, err.count("2650-")), (42, 1))
        self.assertIn("line 3", err)
        rc, _, err = run("-c", "-s", "-f", self.path)
        nums = [l[:8] for l in err.splitlines() if l.startswith("2650-")]
        self.assertEqual(nums, ["2650-179", "2650-157", "2650-173", "2650-172", "2650-176"])
        self.assertEqual(rc, 42)
        self.assertFalse(os.path.exists(self.path + ".cacl"))

    def test_missing_and_special_files(self):
        rc, _, err = run("-f", os.path.join(self.dir, "none"))
        self.assertEqual(rc, 105)
        self.assertTrue(err.startswith("2650-168 "))
        rc, _, err = run("-f", self.dir)
        self.assertEqual(rc, 105)
        rc, _, err = run("-u", "no-such-user-here", "-f", "x")
        self.assertEqual((rc, err), (15, msg("2650-140 Failure: The user no-such-user-here is not known to this system.\n")))
        rc, _, err = run("-u", "root", "-f", "a/b")
        self.assertEqual(rc, 4)
        self.assertTrue(err.startswith("2650-165 "))


class Options(Base):
    def test_option_errors(self):
        self.write("n r\n")
        cases = [
            ([], "2650-162 Failure: required options not provided.  Verify that the command was\n"
                 "entered correctly, using the following usage message as a guide.\n"),
            (["-c", "-c", "-f", self.path], "2650-160 Failure: The following option was specified more than once:\n"
                                            "\t -c\nPlease verify that the command was issued correctly.\n"),
            (["-f", self.path, "-t", "a", "-t", "b"], "2650-160 Failure: The following option was specified more than once:\n"
                                                      "\t -t\nPlease verify that the command was issued correctly.\n"),
            (["-x", "-f", self.path], "2650-161 Failure: The command detected an incorrect option or a missing option\n"
                                      "argument.  Please verify that the command was issued correctly.\n"),
            (["-f"], "2650-161 Failure: The command detected an incorrect option or a missing option\n"
                     "argument.  Please verify that the command was issued correctly.\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = run(*args)
                self.assertEqual(rc, 4)
                self.assertEqual(out, "")
                # getopt's own diagnostic may come first.
                self.assertTrue(err.endswith(msg(message) + USAGE), err)

    def test_warnings(self):
        self.write("n r\n")
        rc, _, err = run("-S", "-v", "-f", self.path)
        self.assertEqual(rc, 0)
        self.assertEqual(err, msg("2650-163 Warning: The '-S' option is not supported; the file is examined\n"
                                  "in the normal way.\n") + "type = n; permission = r\n")
        self.assertEqual(run("-S", "-t", "x", "-f", self.path), (0, "", ""))
        rc, _, err = run("-s", "-u", "no-such-user-here", "-f", "x")
        self.assertTrue(err.startswith(msg("2650-164 Warning: The '-s' option is ignored because the\n"
                                           "command was invoked with the '-u' option.\n")))
        self.assertEqual(rc, 15)

    def test_help(self):
        rc, out, err = run("-h")
        self.assertEqual((rc, out), (0, ""))
        self.assertTrue(err.startswith("vnaccesscheck: Checks an ACL file for syntactical validity.\nSyntax:\n"))
        for o in ("-c", "-f", "-h", "-s", "-u", "-v"):
            self.assertIn("\t" + o + "\t", err)


class Dumps(Base):
    def test_verbose(self):
        self.write("n r\ng staff rwx\n# note\nu UNIX bob@h q\ne unix adm* \n")
        rc, out, err = run("-v", "-f", self.path)
        self.assertEqual((rc, out), (0, ""))
        self.assertEqual(err, "type = n; permission = r\ntype = g; id = staff; permission = rwx\n"
                              "type = u; mech = unix; id = bob@h; permission = q\n"
                              "type = e; mech = unix; id = adm*; permission = \n")

    def test_empty(self):
        self.write("")
        self.assertEqual(run("-f", self.path), (0, "", ""))
        rc, _, err = run("-v", "-f", self.path)
        self.assertEqual((rc, err), (0, msg("2650-171 Warning: The ACL file %s is empty.\n" % self.path)))


class Cache(Base):
    TEXT = ("# ACL\nn r\ng staff rwx\nu unix zed q\nu UNIX Bob@h rw\ne unix b* l\ne unix a* l\n"
            "g Admin a\no\nu krb5 x@Y o\n")

    def cache(self):
        with open(self.path + ".cacl", "rb") as f:
            return f.read()

    def test_written_with_the_files_owner_group_and_mode(self):
        self.write(self.TEXT, 0o640)
        os.chown(self.path, 1234, 5678)
        rc, out, err = run("-s", "-f", "f.acl", cwd=self.dir)
        self.assertEqual((rc, out, err), (0, "", ""))
        self.assertEqual(self.cache(), encode(self.TEXT))
        st = os.stat(self.path + ".cacl")
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (1234, 5678, 0o640))
        self.assertEqual(sorted(os.listdir(self.dir)), ["f.acl", "f.acl.cacl"])

    def test_replaces_a_newer_cache(self):
        self.write(self.TEXT)
        with open(self.path + ".cacl", "wb") as f:
            f.write(b"stale")
        os.chmod(self.path + ".cacl", 0o644)
        future = time.time() + 3600
        os.utime(self.path + ".cacl", (future, future))
        self.assertEqual(run("-s", "-f", self.path), (0, "", ""))
        self.assertEqual(self.cache(), encode(self.TEXT))

    def test_comments_only_give_the_header(self):
        self.write("# nothing\n")
        self.assertEqual(run("-s", "-f", self.path), (0, "", ""))
        self.assertEqual(self.cache(), bytes([0x85, 1, 2, 0, 0]))

    def test_cache_of_other_mode_is_refused(self):
        self.write("n r\n")
        with open(self.path + ".cacl", "wb") as f:
            f.write(b"x")
        os.chmod(self.path + ".cacl", 0o600)
        rc, _, err = run("-s", "-f", self.path)
        self.assertEqual(rc, 37)
        self.assertTrue(err.startswith("2650-150 "))


class UserFiles(Base):
    """-u: the user comes from a private password file bound over /etc/passwd in a mount
    namespace of the test's own, so the machine's user database is never touched."""
    UID = 4321

    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.dir, "home") + "/"  # ends in "/"
        os.mkdir(self.home)
        self.passwd = os.path.join(self.dir, "passwd")
        with open(self.passwd, "w") as f:
            f.write("tuser:x:%d:%d::%s:/bin/sh\n" % (self.UID, self.UID, self.home))
        probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount --bind %s /etc/passwd" % self.passwd],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here")
        self.path = os.path.join(self.home, "f.acl")

    def run_user(self, *args):
        p = subprocess.run(["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/passwd && shift && exec "$@"',
                            self.passwd, "x", BIN, *args], capture_output=True)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_owned_file_checked_and_s_ignored(self):
        self.write("n r\n")
        os.chown(self.path, self.UID, self.UID)
        self.assertEqual(self.run_user("-u", "tuser", "-f", "f.acl", "-v"), (0, "", "type = n; permission = r\n"))
        rc, _, err = self.run_user("-s", "-u", "tuser", "-f", "f.acl")
        self.assertEqual((rc, err), (0, msg("2650-164 Warning: The '-s' option is ignored because the\n"
                                            "command was invoked with the '-u' option.\n")))
        self.assertFalse(os.path.exists(self.path + ".cacl"))

    def test_wrong_owner_or_writable_by_others(self):
        for uid, mode in ((self.UID, 0o664), (self.UID, 0o646), (0, 0o644)):
            with self.subTest(uid=uid, mode=oct(mode)):
                self.write("n r\n", mode)
                os.chown(self.path, uid, uid)
                rc, _, err = self.run_user("-u", "tuser", "-f", "f.acl")
                self.assertEqual(rc, 36)
                self.assertEqual(err, msg("2650-169 Failure: The ACL file %s is not owned by the user tuser, or it is\n"
                                          "writable by group or others.\n" % self.path))

    def test_names(self):
        rc, _, err = self.run_user("-u", "tuser", "-f", "none.acl")
        self.assertEqual(rc, 105)
        # One "/" between a home ending in "/" and the name.
        self.assertTrue(err.startswith("2650-168 Failure: The ACL file %snone.acl does not exist" % self.home), err)
        rc, _, err = self.run_user("-u", "tuser", "-f", "../f.acl")
        self.assertEqual(rc, 4)
        self.assertTrue(err.startswith("2650-165 "))


if __name__ == "__main__":
    unittest.main(verbosity=1)
