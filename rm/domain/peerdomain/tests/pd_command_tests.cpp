// Local commands through CCommand (arguments reach the program whole, a failing definition
// command's error output in the daemon error, directories made afresh) and the auto-start
// markers on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "vn/cu_error.h"
#include "vn/domainrm_core.h"
#include "vn/files.h"
#include "vn/pd_command.h"
#include "vn/pd_files.h"
#include "vn/rmf_errors.h"
#include "vn/root.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

using namespace domainrm;
namespace fs = std::filesystem;

namespace {

// Each test gets its own directory from RunRoot, and SetUp stops the test when it cannot be made.
// Paths handed to the code as "/var/vn/..." land beneath it: what vn_root_mkdirs makes for
// "/var/vn/d1/sub" is found again as root_ / "var/vn/d1/sub".
class PdCommand : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.make("pdcommand.").empty()); }
  vn_test::RunRoot root_;
};

// A program's arguments as it saw them: the script writes each on a line of `out`.
constexpr const char* kEcho = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0\"";

// With "sh -c", the word after the script is $0 and the rest are "$@", so kEcho writes to `out`
// and lists what follows it. The format is cut into words at its own blanks; a value put in by a
// conversion does not cut a word further.
TEST_F(PdCommand, ExecCommand) {
  const std::string out = root_ / "args", pwned = root_ / "pwned";
  // If a shell read this value as command text, either touch would create `pwned`, which the check
  // after the loop looks for.
  const std::string nasty = "a b\t;$(touch " + pwned + ")|`touch " + pwned + "`&& *";
  const struct {
    const char* what;
    int result;  // 0, 1 (non-zero), -1
  } cases[] = {
      {"blanks and shell characters stay one argument", 0},
      {"a word holding text and arguments", 0},
      {"exit status 1", 1},
      {"a program that does not exist", -1},
      {"a line over 511 characters", -1},
      {"a conversion commands never use", -1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Output left by one case must not pass for the output of the next.
    unlink(out.c_str());
    int rc = 0;
    std::string want;
    switch (i) {
      case 0:
        rc = exec_command("/bin/sh -c %s %s %s", kEcho, out.c_str(), nasty.c_str());
        want = nasty + "\n";
        break;
      case 1:
        // One word may mix text with several conversions: "/var/vn/%s/cfg:%d" with "dom 1" and 42
        // becomes the single argument "/var/vn/dom 1/cfg:42", and "%%x" becomes "%x", so two lines
        // are expected.
        rc = exec_command("/bin/sh -c %s %s /var/vn/%s/cfg:%d %%x", kEcho, out.c_str(), "dom 1", 42);
        want = "/var/vn/dom 1/cfg:42\n%x\n";
        break;
      case 2:
        rc = exec_command("/bin/sh -c %s", "exit 1");
        break;
      case 3:
        rc = exec_command("%s/none %s", root_.path().c_str(), "x");
        break;
      case 4:
        rc = exec_command("/bin/sh -c %s %s", "touch \"$0\"", (root_.path() + "/" + std::string(500, 'y')).c_str());
        break;
      case 5:
        // The shell would return 0 for "exit 0", so -1 shows that the command was refused for its
        // %f and not run.
        rc = exec_command("/bin/sh -c %s %f", "exit 0", 1.5);
        break;
    }
    if (cases[i].result == 1)
      EXPECT_GT(rc, 0);
    else
      EXPECT_EQ(rc, cases[i].result);
    if (!want.empty()) {
      EXPECT_EQ(vn_e2e::slurp(out), want);
    }
  }
  EXPECT_FALSE(fs::exists(pwned));
  // A 500-character name can exceed the file system's limit, for which the overload without an
  // error code would throw.
  std::error_code ec;
  EXPECT_FALSE(fs::exists(root_.path() + "/" + std::string(500, 'y'), ec));
}

TEST_F(PdCommand, RunCommandReportsTheExitCodeAndTheStartOfTheErrorOutput) {
  // 3,000 bytes on standard error (lines of a counting digit), then exit 2.
  std::string err;
  // 59 digits and a newline make 60 bytes, so 50 lines give the 3,000. The first 1023 bytes are 17
  // full lines and "777" of the eighteenth; the changing digit shows whether the start or another
  // part was kept.
  for (int i = 0; err.size() < 3000; ++i) err += std::string(59, char('0' + i % 10)) + "\n";
  err.resize(3000);
  ASSERT_EQ(vn::write_file_atomic(root_ / "err", err), 0);
  const struct {
    int msg;
    uint32_t code;
  } cases[] = {{104, 27}, {105, 41}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    try {
      // The script's "out" goes to standard output, so the exact comparison below also proves that
      // this stream stays out of the message.
      run_command(c.msg, c.code, "/bin/sh -c %s %s", "cat \"$0\" >&2; echo out; exit 2", (root_ / "err").c_str());
      FAIL() << "no error";
    } catch (const vorn_base::CErrorException& e) {
      ASSERT_NE(e.getError(), nullptr);
      EXPECT_EQ(e.getError()->cu_error_id, c.code);
      EXPECT_EQ(e.getError()->cu_msg_num, c.msg);
      char* text = nullptr;
      ASSERT_EQ(cu_get_errmsg_1(e.getError(), &text), 0);
      const std::string want = std::string("2632-") + std::to_string(c.msg) +
                               " An exit code of 2 was returned from the command that defines or undefines the " +
                               (c.msg == 104 ? "topology" : "group") +
                               " services subsystem. The error output from this command is: " + err.substr(0, 1023);
      EXPECT_EQ(std::string(text), want);
      cu_rel_errmsg_1(text);
    }
  }
  // The exit code decides: text on standard error with exit 0 is no failure.
  EXPECT_EQ(run_command(104, 27, "/bin/sh -c %s", "echo fine >&2; exit 0"), 0);
  EXPECT_THROW(run_command(104, 27, "%s/none", root_.path().c_str()), vorn_base::CException);
  lclCommand cmd(16);
  // Each stream is appended to separately, and a null piece of length 0 adds nothing. The second
  // call fills standard error to its 1023 bytes, so the later "f" is dropped while standard output
  // still grows to "abcd".
  cmd.outputCapture("ab", 2, nullptr, 0);
  cmd.outputCapture(nullptr, 0, std::string(2000, 'e').c_str(), 2000);
  cmd.outputCapture("cd", 2, "f", 1);
  EXPECT_STREQ(cmd.getStdout(), "abcd");
  EXPECT_EQ(cmd.getStderrLength(), 1023);
  EXPECT_EQ(std::string(cmd.getStderr()), std::string(1023, 'e'));
}

TEST_F(PdCommand, MkdirReplace) {
  // The mask can be read only by setting it, so the old value is put back at once.
  const mode_t mask = umask(022);
  umask(mask);
  ASSERT_EQ(vn_root_mkdirs("/var/vn/d1/sub", 0700), 0);
  ASSERT_EQ(vn::write_file_atomic(root_ / "var/vn/d1/sub/f", "x"), 0);
  // The rows build on each other: the third gets EEXIST because the first left /var/vn/d1 in
  // place.
  const struct {
    const char* what;
    const char* path;
    int replace;
    int err;  // 0: made afresh
  } cases[] = {
      {"an existing folder replaced", "/var/vn/d1", 1, 0},
      {"a new folder", "/var/vn/d2", 0, 0},
      {"an existing folder without replace", "/var/vn/d1", 0, EEXIST},
      {"a missing parent", "/var/vn/none/d3", 1, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int code = 0;
    std::string call;
    try {
      EXPECT_EQ(mkdir_replace(c.path, 0750, c.replace), 0);
    } catch (const vorn_rmf::RMOperError& e) {
      call = e.getFailingCall();
      code = e.getErrorCode();
    }
    EXPECT_EQ(code, c.err);
    if (c.err) {
      EXPECT_EQ(call, "mkdir");
      continue;
    }
    const std::string p = root_ / (c.path + 1);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask cuts the requested mode: 022 leaves 0750 as it is, 077 would make it 0700.
    EXPECT_EQ(st.st_mode & 07777, 0750 & ~mask);
    EXPECT_TRUE(fs::is_empty(p));
  }
}

TEST_F(PdCommand, AutoStartMarkers) {
  // The lengths 72 and 73 are one more than the visible text with its line end (71 and 72 bytes),
  // so each string takes in the literal's NUL, which the file holds too.
  const struct {
    const char* path;
    void (*enable)();
    void (*disable)();
    const char* function;
    std::string content;
  } markers[] = {
      {"var/vn/cfg/DomainRM.autostart", pdfiles::enableAutoStart, pdfiles::disableAutoStart,
       "PeerDomainRccp::enableAutoStart",
       std::string("Do not remove this file as long as the node is defined to any domains.\n", 72)},
      {"var/vn/cfg/DomainRM-online.autostart", pdfiles::enableOnlineAutoStart, pdfiles::disableOnlineAutoStart,
       "PeerDomainRccp::enableOnlineAutoStart",
       std::string("Do not remove this file as long as the node is online in a peer domain.\n", 73)},
  };
  for (const auto& m : markers) {
    SCOPED_TRACE(m.path);
    const std::string p = root_ / m.path;
    // Both rounds need the folder gone, and the first leaves it behind with its marker.
    fs::remove_all(root_ / "var/vn/cfg");
    // The folder missing: the exclusive create fails.
    try {
      m.enable();
      FAIL() << "no error";
    } catch (const vorn_rmf::RMOperError& e) {
      EXPECT_STREQ(e.getFailingCall(), "open");
      EXPECT_STREQ(e.getFunction(), m.function);
      EXPECT_EQ(e.getErrorCode(), ENOENT);
    }
    m.disable();  // nothing there: no error
    ASSERT_EQ(vn_root_mkdirs("/var/vn/cfg", 0755), 0);
    // An existing marker keeps its content and time.
    ASSERT_EQ(vn::write_file_atomic(p, "kept by hand"), 0);
    // A time far in the past makes a rewrite visible, since writing the file again would set the
    // present time.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
    m.enable();
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(vn_e2e::slurp(p), "kept by hand");
    // Removed, it comes back with its bytes and its NUL.
    m.disable();
    EXPECT_FALSE(fs::exists(p));
    m.enable();
    EXPECT_EQ(vn_e2e::slurp(p), m.content);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // Only bits beyond 0644 are refused, because the mask of the run may take more away.
    EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
  }
}

}  // namespace
