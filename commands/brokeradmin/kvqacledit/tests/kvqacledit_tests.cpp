// kvqacledit run as a program in a private run root: malformed input and files with their
// exact messages and exit codes, each mode's written layout, the lock, and the commit under
// injected failures and kills.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "acledit.h"
#include "vn_test_root.h"

namespace {

namespace fs = std::filesystem;

// Runs the built program through the shell and judges it from outside, by its exit status, its two
// output streams and the files it leaves. The fixture prepares a root with the configuration, lock
// and installed-default folders; a test writes the ACL file there, sends stanzas on standard input
// and compares whole file contents. The files in that root are the state that carries over between
// runs of one test, so the loops write the ACL file anew and reset ".orig" before each case.
struct Out {
  int code;
  std::string err, out;
};

// A file that cannot be opened reads as an empty string, so comparing the result with known text
// also catches a missing file.
std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Edit : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("vn-acledit-", vn_test::RunRoot::Env::kLeave);
    ASSERT_FALSE(root_.empty());
    // The program creates its lock and temporary files but not their folders, so these must exist
    // before the first run.
    fs::create_directories(root_ + "/var/vn/cfg");
    fs::create_directories(root_ + "/var/vn/lck");
    fs::create_directories(root_ + "/usr/sbin/vorn/cfg");
    // Without VN_BIN_DIR the program is looked for in the current directory.
    bin_ = std::string(std::getenv("VN_BIN_DIR") ? std::getenv("VN_BIN_DIR") : ".") + "/kvqacledit";
  }
  std::string acls() { return root_ + "/var/vn/cfg/vnkvq.acls"; }
  // A new file each time: after a kill the ACL file and ".orig" may be one file by two names.
  void put(const std::string &p, const std::string &text) {
    // Unlinking first breaks a hard link between the two names; truncating in place would change
    // the text under both.
    fs::remove(p);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  // The pieces go into the shell line unquoted, so "-a -d" arrives as two arguments. The wrap text
  // stands between the VN_ROOT assignment and the program, so it can hold further assignments and
  // a command that starts the program, and it must end with a blank.
  Out run(const std::string &args, const std::string &input, const std::string &wrap = "") {
    put(root_ + "/stdin", input);
    std::string cmd = "VN_ROOT=" + root_ + " " + wrap + bin_ + " " + args + " <" + root_ + "/stdin >" + root_ +
                      "/stdout 2>" + root_ + "/stderr";
    int st = std::system(cmd.c_str());
    // A negative code means a signal ended the shell itself. When just the command under it is
    // killed, the shell normally exits with a status above 128 instead.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st), slurp(root_ + "/stderr"), slurp(root_ + "/stdout")};
  }
  vn_test::RunRoot run_root_;
  std::string root_, bin_;
};

// The layout matches what the program writes, except for the single tab before "# class A": a
// rewrite puts four there. Any commit therefore shows in the text, even in a stanza the edit does
// not touch. Identities are right-aligned to the widest of their stanza (four blanks plus 14 for
// root@LOCALHOST, so bob@h1 gets 12 blanks), and permissions are padded to 12 columns.
const char kFile[] =
    "# the node's ACLs\n"
    "VN.A\t# class A\n"
    "    root@LOCALHOST\t*\trw          \n"
    "            bob@h1\tR\tl           \t# bob\n"
    "\n"
    "DEFAULT\n"
    "    LOCALHOST\t*\tr           \n";

TEST_F(Edit, MalformedInputAndFilesGiveTheirMessageAndExit1) {
  const std::string p = "kvqacledit: ";
  const std::string f = root_ + "/var/vn/cfg/vnkvq.acls";
  // Limits are tested just past the edge: the long input line is a blank plus 1022 letters, 1023
  // bytes without its newline. Rows that set a file pair it with valid input for another stanza,
  // which shows that the whole file must parse, not just the stanza being edited.
  struct Case {
    const char *what;
    std::string args, input, file;  // file "" keeps kFile
    std::string msg;
  } cases[] = {
      {"long line", "", "VN.A\n " + std::string(1022, 'x') + "\n", "", p + "2611-000 Line 2 in STDIN is longer than 1022 bytes.\n"},
      {"duplicate stanza", "", "VN.A\n a * r\nVN.A\n b * r\n", "", p + "2611-003 Line 3 in STDIN contains a duplicate VN.A stanza name.\n"},
      {"missing type", "", "VN.A\n alice\n", "", p + "2611-005 Missing type at line 2 in STDIN.\n"},
      {"comment as the type", "", "VN.A\n alice #x\n", "", p + "2611-005 Missing type at line 2 in STDIN.\n"},
      {"invalid type", "", "VN.A\n alice RC r\n", "", p + "2611-006 Invalid type at line 2 in STDIN.\n"},
      {"invalid permissions", "", "VN.A\n alice * rq\n", "", p + "2611-007 Invalid permissions at line 2 in STDIN.\n"},
      {"invalid token", "", "VN.A\n alice * r extra\n", "", p + "2611-008 Invalid token at line 2 in STDIN.\n"},
      {"user type", "", "VN.A\n ssh:alice * r\n", "", p + "2611-009 Invalid user type keyword at line 2 in STDIN.\n"},
      {"entry outside a stanza", "", "VN.Foo\n\n a * r\n", "", p + "2611-010 Stanza line found outside of stanza at line 3 in STDIN.\n"},
      {"seventeen stanzas", "", [] {
         std::string s;
         // S0 to S16 make 17 stanzas, one over kMaxStanzas.
         for (int i = 0; i < 17; ++i) s.append("S").append(std::to_string(i) + "\n a * r\n");
         return s;
       }(), "", p + "2611-011 More than 16 stanzas found in STDIN.\n"},
      {"empty stanza with an option", "-a", "VN.A\nVN.B\n a * r\n", "", p + "2611-012 Command option requires non-empty stanza at line 1 in STDIN.\n"},
      {"no stanza", "", "# nothing\n\n", "", p + "2611-021 No stanzas read from standard input.\n"},
      {"unknown option", "-x", "VN.A\n a * r\n", "", p + "2611-019 'x' is not a valid option.\n"},
      {"two options", "-a -d", "VN.A\n a * r\n", "", p + "2611-020 Only one option is permitted.\n"},
      {"bad file entry", "", "VN.B\n a * r\n", "VN.A\n a * z\n", p + "2611-007 Invalid permissions at line 2 in " + f + ".\n"},
      {"file entry outside a stanza", "", "VN.B\n a * r\n", "VN.A\n a * r\n\n b * r\n", p + "2611-010 Stanza line found outside of stanza at line 4 in " + f + ".\n"},
      {"long file line", "", "VN.B\n a * r\n", "#" + std::string(1100, 'c') + "\n", p + "2611-000 Line 1 in " + f + " is longer than 1022 bytes.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = c.file.empty() ? kFile : c.file;
    put(acls(), before);
    put(acls() + ".orig", "previous\n");
    Out o = run(c.args, c.input);
    EXPECT_EQ(o.code, 1);
    // Only the start is compared here, because option errors print the usage text after their
    // message; the branch below asks for equality in the other cases.
    EXPECT_EQ(o.err.substr(0, c.msg.size()), c.msg);
    // The std::string makes this a comparison of text; two plain literals would compare addresses.
    if (c.what == std::string("unknown option") || c.what == std::string("two options"))
      EXPECT_NE(o.err.find("Usage: kvqacledit [ -h | -a | -d  | -r ]\n"), std::string::npos);
    else
      EXPECT_EQ(o.err, c.msg);
    EXPECT_EQ(slurp(acls()), before);
    EXPECT_EQ(slurp(acls() + ".orig"), "previous\n");
    // Errors in the ACL file come after the temporary file has been created, so this listing
    // proves that it was removed again, whatever process number is in its name.
    for (auto &e : fs::directory_iterator(root_ + "/var/vn/cfg"))
      EXPECT_TRUE(e.path().filename() == "vnkvq.acls" || e.path().filename() == "vnkvq.acls.orig") << e.path();
  }
  Out h = run("-h", "");
  EXPECT_EQ(h.code, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(h.out.rfind("Usage: kvqacledit [ -h | -a | -d  | -r ]\n    -h  Display this usage statement.\n", 0), 0u) << h.out;
}

TEST_F(Edit, EachModeWritesTheLayoutByteForByte) {
  // The appended VN.New stanza is given out of order to show the sorting: user at host, then "*",
  // UNAUTHENT and the local identity, as in the Form values. In the row that adds nothing,
  // host:root@LOCALHOST counts as the same entry as root@LOCALHOST, and its q is already covered
  // by rw.
  struct Case {
    const char *what;
    std::string args, input, want;  // want "" : file untouched
  } cases[] = {
      {"whole stanza replaced", "", "VN.A\n unix:carol@h2 C q # new\n",
       "# the node's ACLs\nVN.A\n    unix:carol@h2\tC\tq           \t# new\n\nDEFAULT\n    LOCALHOST\t*\tr           \n"},
      {"whole stanza deleted, a new one appended", "", "VN.A\nVN.New  # added\n UNAUTHENT R l\n *  R q\n zed@h0 * r\n none:root * a\n",
       "# the node's ACLs\n\nDEFAULT\n    LOCALHOST\t*\tr           \n\nVN.New\t\t\t\t# added\n"
       "       zed@h0\t*\tr           \n            *\tR\tq           \n    UNAUTHENT\tR\tl           \n    none:root\t*\ta           \n"},
      {"-a adds bits and rebuilds the string", "-a", "VN.A\n bob@h1 R qevdcso\n",
       "# the node's ACLs\nVN.A\t\t\t\t# class A\n    root@LOCALHOST\t*\trw          \n            bob@h1\tR\trw          \t# bob\n\nDEFAULT\n    LOCALHOST\t*\tr           \n"},
      {"-a q to l gives ql", "-a", "VN.A\n bob@h1 R q\n",
       "# the node's ACLs\nVN.A\t\t\t\t# class A\n    root@LOCALHOST\t*\trw          \n            bob@h1\tR\tql          \t# bob\n\nDEFAULT\n    LOCALHOST\t*\tr           \n"},
      {"-a that adds nothing leaves the file", "-a", "VN.A\n host:root@LOCALHOST * q\n", ""},
      {"-a a new entry sorts in", "-a", "VN.A\n amy@h1 R s\n",
       "# the node's ACLs\nVN.A\t\t\t\t# class A\n    root@LOCALHOST\t*\trw          \n            amy@h1\tR\ts           \n            bob@h1\tR\tl           \t# bob\n\nDEFAULT\n    LOCALHOST\t*\tr           \n"},
      {"-r replaces permissions and comment", "-r", "VN.A\n bob@h1 R s\n",
       "# the node's ACLs\nVN.A\t\t\t\t# class A\n    root@LOCALHOST\t*\trw          \n            bob@h1\tR\ts           \n\nDEFAULT\n    LOCALHOST\t*\tr           \n"},
      {"-d of the only entry drops the name line", "-d", "DEFAULT\n LOCALHOST * \n",
       "# the node's ACLs\nVN.A\t\t\t\t# class A\n    root@LOCALHOST\t*\trw          \n            bob@h1\tR\tl           \t# bob\n\n"},
      {"-d of an unknown stanza changes nothing", "-d", "VN.Z\n a * r\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    put(acls(), kFile);
    // 0640 differs from the 0644 the temporary file is opened with, so the mode check below fails
    // unless the old mode is copied.
    chmod(acls().c_str(), 0640);
    // With no ".orig" beforehand, its presence after the run tells whether a commit took place.
    fs::remove(acls() + ".orig");
    Out o = run(c.args, c.input);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    if (c.want.empty()) {
      // With no change counted, the program returns before it writes or links anything; a rewrite
      // would show in the tabs of the name line.
      EXPECT_EQ(slurp(acls()), kFile);
      EXPECT_FALSE(fs::exists(acls() + ".orig"));
    } else {
      EXPECT_EQ(slurp(acls()), c.want);
      EXPECT_EQ(slurp(acls() + ".orig"), kFile);
      struct stat st;
      ASSERT_EQ(stat(acls().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u) << "the old mode is kept";
    }
  }
  // Removing the last entries of a file's only stanza keeps its name line: a file without any
  // stanza is refused by the broker, and the access removed would stay granted.
  put(acls(), "# one stanza\nDEFAULT\n    UNAUTHENT\t*\trwx         \n");
  Out last = run("-d", "DEFAULT\n UNAUTHENT * \n");
  EXPECT_EQ(last.code, 0) << last.err;
  // The name line returns at the offset where its stanza was dropped, here 13, just after the
  // comment line and its newline.
  EXPECT_EQ(slurp(acls()), "# one stanza\nDEFAULT\n");
  // Only the installed default: the result becomes the node's own file, no ".orig".
  fs::remove(acls());
  // The run above committed and left a ".orig", which would spoil the check that none is made.
  fs::remove(acls() + ".orig");
  put(root_ + "/usr/sbin/vorn/cfg/vnkvq.acls", "DEFAULT\n    LOCALHOST\t*\tr           \n");
  Out o = run("-a", "DEFAULT\n LOCALHOST * s\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(slurp(acls()), "DEFAULT\n    LOCALHOST\t*\trs          \n");
  EXPECT_FALSE(fs::exists(acls() + ".orig"));
}

TEST_F(Edit, ABusyLockIsGivenUpAfterSixTries) {
  put(acls(), kFile);
  int fd = open((root_ + "/var/vn/lck/vnkvq.acls.lock").c_str(), O_RDWR | O_CREAT, 0660);
  ASSERT_GE(fd, 0);
  // Zeroed start and length with whence 0 lock the whole file. Such locks belong to a process, so
  // the one held here blocks the program started below.
  struct flock fl{};
  fl.l_type = F_WRLCK;
  ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
  const time_t t0 = time(nullptr);
  // The input must be valid, since it is parsed before the lock is tried.
  Out o = run("", "VN.A\n a * r\n");
  const time_t took = time(nullptr) - t0;
  close(fd);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "kvqacledit: 2611-016 ACL file is busy.\n");
  // Six tries have five sleeps of one second between them, so about 5 seconds pass; the bounds
  // leave room for clock rounding and a slow start.
  EXPECT_GE(took, 4);
  EXPECT_LE(took, 8);
  EXPECT_EQ(slurp(acls()), kFile);
}

// Each commit step killed, or failing: the file is the old or the new one, whole, and ".orig"
// the previous (a failure puts everything back).
TEST_F(Edit, KillOrFailureAtEachCommitStepLeavesOldOrNewAndThePrevious) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string input = "VN.A\n carol@h2 C q\n";
  put(acls(), kFile);
  Out ref = run("", input);
  ASSERT_EQ(ref.code, 0) << ref.err;
  // The undisturbed run supplies the expected new text, so this test does not depend on layout
  // details.
  const std::string fresh = slurp(acls());
  struct Step {
    // "when=N" picks the Nth call of that name. With a ".orig" present the commit runs fsync 1
    // (new file), link 1 (old ".orig" kept aside), link 2 and rename 1 (current file to ".orig"),
    // fsync 2 (folder), rename 2 (new file into place), fsync 3 (folder). Reordering the commit
    // changes which step a row hits.
    const char *inject;  // strace injection
    bool killed;
  } steps[] = {
      {"fsync:signal=SIGKILL:when=1", true},     {"link:signal=SIGKILL:when=1", true},
      {"link:signal=SIGKILL:when=2", true},      {"rename:signal=SIGKILL:when=1", true},
      {"fsync:signal=SIGKILL:when=2", true},     {"rename:signal=SIGKILL:when=2", true},
      {"fsync:signal=SIGKILL:when=3", true},     {"fsync:error=EIO:when=1", false},
      {"link:error=EPERM:when=1", false},        {"link:error=EPERM:when=2", false},
      {"rename:error=EXDEV:when=1", false},      {"rename:error=EXDEV:when=2", false},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.inject);
    put(acls(), kFile);
    // Without an existing ".orig" the first link would not happen, and the link counts in the
    // table would shift by one.
    put(acls() + ".orig", "previous\n");
    // LeakSanitizer cannot run under a tracer (a sanitizer build): its leak check is left out.
    Out o = run("", input,
                std::string("ASAN_OPTIONS=\"${ASAN_OPTIONS}${ASAN_OPTIONS:+:}detect_leaks=0\" strace -f -qq -o /dev/null "
                            "-e trace=fsync,link,rename -e inject=") + s.inject + " ");
    const std::string now = slurp(acls()), orig = slurp(acls() + ".orig");
    EXPECT_TRUE(now == kFile || now == fresh) << now << "|" << orig << "|" << o.err;
    // The new file goes into place after ".orig" has been replaced, so new text together with the
    // older ".orig" would mean a wrong order. While the old text is still there, either ".orig" is
    // acceptable.
    if (now == fresh) EXPECT_EQ(orig, kFile);
    else EXPECT_TRUE(orig == "previous\n" || orig == kFile) << orig << "|" << now << "|" << o.err;
    // A killed run cannot roll back or choose its exit status, so these stricter checks are for
    // injected errors.
    if (!s.killed) {
      EXPECT_EQ(o.code, 1) << o.err;
      EXPECT_EQ(now, kFile);
      EXPECT_EQ(orig, "previous\n") << "a failure leaves .orig as it was";
    }
  }
}

// A reader polling the file while edits run only ever sees one whole version.
TEST_F(Edit, APollingReaderSeesOnlyWholeVersions) {
  put(acls(), "VN.A\n    a@h\t*\tq           \n");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 30; ++i) {
      // Even rounds write rw and odd ones q. As the file starts with q, each round is a real
      // change and ends in a rename; repeating a value would leave the file alone and test
      // nothing.
      const std::string in = "VN.A\n a@h * " + std::string(i % 2 ? "q" : "rw") + "\n";
      put(root_ + "/stdin." + std::to_string(i), in);
      std::string cmd = "VN_ROOT=" + root_ + " " + bin_ + " <" + root_ + "/stdin." + std::to_string(i) + " 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) _exit(1);
    }
    // _exit skips the fixture's destructors and the test framework's exit work, which belong to
    // the parent.
    _exit(0);
  }
  const std::string v1 = "VN.A\n    a@h\t*\tq           \n", v2 = "VN.A\n    a@h\t*\trw          \n";
  int bad = 0, reads = 0, st = 0;
  // WNOHANG gives 0 while the child runs, so the loop polls until the child ends and also collects
  // its status.
  while (waitpid(child, &st, WNOHANG) == 0) {
    const std::string now = slurp(acls());
    ++reads;
    // A moment without the file reads as empty text and counts as bad too.
    if (now != v1 && now != v2) ++bad;
  }
  // The child reports a failed edit through its exit status, which is checked here in the parent.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(bad, 0) << reads << " reads";
}

}  // namespace
