// ledgerlist and ledgerprune as programs: usage texts, option errors and exit codes without a
// broker, the restart on the two old distributions under the run root, and the listing and
// deleting against the stand-in broker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "model.h"
#include "vn/ledger_cmd.h"

namespace {

using model::run;

const std::string kUsageLs =
    "Usage: ledgerlist [-h] \n       ledgerlist [-a | -n node_name[,node_name]...][-l][-S subsystem_name][-s "
    "selection_string][-x] [FieldName ...]\n";
const std::string kUsageRm =
    "Usage: ledgerprune [-h] \n       ledgerprune [-a | -n node_name[,node_name]...][-S subsystem_name] -s "
    "selection_string [-V]\n";

struct Case {
  const char *what;
  const char *prog;
  std::vector<std::string> args;
  std::string out;
  std::string err;  // the start of standard error
  int rc;
};

void expect_all(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    model::Run r = run(c.prog, c.args);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.what << ": " << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.what;
    }
    EXPECT_EQ(r.rc, c.rc) << c.what;
  }
}

// A private run root without a broker.
class NoBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/vn-ledgercmd-XXXXXX";
    root = mkdtemp(t);
    setenv("VN_ROOT", root.c_str(), 1);
    setenv("LC_ALL", "C", 1);
  }
  void TearDown() override {
    std::string rm = "rm -rf " + root;
    EXPECT_EQ(std::system(rm.c_str()), 0);
    unsetenv("VN_ROOT");
  }
  void file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::string full = root + path;
    std::string mk = "mkdir -p " + full.substr(0, full.rfind('/'));
    ASSERT_EQ(std::system(mk.c_str()), 0);
    std::ofstream(full) << text;
    chmod(full.c_str(), mode);
  }
  std::string root;
};

const std::string kNoSession =
    "2639-100 ledgerlist: The following error was detected when issuing the KVQ API function vq_start_session:\n";

}  // namespace

TEST_F(NoBroker, UsageOptionErrorsAndExitCodes) {
  expect_all({
      {"-h", "ledgerlist", {"-h"}, kUsageLs, "", 0},
      {"unknown option", "ledgerlist", {"-V"}, kUsageLs, "", 3},
      {"-a with -n", "ledgerlist", {"-a", "-n", "n1"}, kUsageLs,
       "2639-109 ledgerlist: The -a and -n flags cannot be used together.\n", 5},
      {"operand in lower case", "ledgerlist", {"time"}, kUsageLs,
       "2639-106 ledgerlist: time is not a valid operand.  It must be one of the common field names.\n", 5},
      {"blank selection: no message", "ledgerlist", {"-s", "   "}, kUsageLs, "", 5},
      {"lone '#'", "ledgerlist", {"-s", "Time>#"}, kUsageLs,
       "2639-102 ledgerlist: The date and time specification must be an even number of decimal characters.\n", 5},
      {"month 13", "ledgerlist", {"-s", "Time>#1301"}, kUsageLs,
       "2639-104 ledgerlist: The specified absolute or relative time is not valid.\n", 5},
      {"-h after an error keeps its code", "ledgerlist", {"-q", "-h"}, kUsageLs, "", 3},
      {"no broker", "ledgerlist", {}, "", kNoSession, 1},
      {"no broker, single name check", "ledgerlist", {"-n", "GGRM"}, "", kNoSession, 1},
      {"prune -h", "ledgerprune", {"-h"}, kUsageRm, "", 0},
      {"prune without -s", "ledgerprune", {"-V"}, kUsageRm, "", 5},
      {"prune -x is not its option", "ledgerprune", {"-x", "-s", "x"}, kUsageRm, "", 3},
      {"prune -a with -n", "ledgerprune", {"-a", "-n", "n1", "-s", "x"}, kUsageRm,
       "2639-109 ledgerprune: The -a and -n flags cannot be used together.\n", 5},
      {"prune, no broker", "ledgerprune", {"-s", "Time<#0101"}, "",
       "2639-100 ledgerprune: The following error was detected when issuing the KVQ API function "
       "vq_start_session:\n",
       1},
  });
}

TEST_F(NoBroker, ThirdNameAndPathsCountByBaseName) {
  std::string bin = getenv("VN_BIN_DIR") ? getenv("VN_BIN_DIR") : ".";
  std::string other = root + "/ledgerother";
  ASSERT_EQ(symlink((bin + "/ledgerlist").c_str(), other.c_str()), 0);
  model::Run r = run(other, {"-h"});
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.rc, 0);
  r = run(bin + "/../bin/ledgerprune", {"-h"});
  EXPECT_EQ(r.out, kUsageRm);
}

TEST_F(NoBroker, ReleaseFilesOfTheRestart) {
  struct {
    const char *file, *line;
    bool want;
  } cases[] = {
      {"/etc/redhat-release", "Red Hat Enterprise Linux AS release 3 (Taroon Update 4)\n", true},
      {"/etc/redhat-release", "Red Hat Enterprise Linux AS release 4 (Nahant)\n", false},
      {"/etc/redhat-release", "CentOS release 3 (Final)\n", false},
      {"/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586)\n", true},
      {"/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586) PATCHLEVEL = 3\n", true},
      {"/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586) PATCHLEVEL = 4\n", false},
      {"/etc/SuSE-release", "SUSE LINUX Enterprise Server 10 (x86_64)\n", false},
      {nullptr, nullptr, false},
  };
  for (const auto &c : cases) {
    std::string rm = "rm -rf " + root + "/etc";
    ASSERT_EQ(std::system(rm.c_str()), 0);
    if (c.file) file(c.file, c.line);
    EXPECT_EQ(ledgerlist::isRHEL3_or_SLES9(), c.want) << (c.line ? c.line : "no release file");
  }
  // A Red Hat file wins over a SuSE one.
  file("/etc/redhat-release", "Fedora release 3\n");
  file("/etc/SuSE-release", "SUSE LINUX Enterprise Server 9 (i586)\n");
  EXPECT_FALSE(ledgerlist::isRHEL3_or_SLES9());
}

TEST_F(NoBroker, RestartReplacesTheProgramUnderTheRunRoot) {
  file("/etc/redhat-release", "Red Hat Enterprise Linux AS release 3 (Taroon)\n");
  model::Run r = run("ledgerlist", {"-h"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "2639-110 ledgerlist: Internal system call execv error (errno=2) on RHEL 3.0. Please check system "
                   "resources and try again.\n");
  EXPECT_EQ(r.rc, 6);
  file("/usr/bin/ledgerlist", "#!/bin/sh\necho \"$LD_ASSUME_KERNEL $*\"\n", 0755);
  r = run("ledgerlist", {"-h", "-x"});
  EXPECT_EQ(r.out, "2.4.19 -h -x\n");
  EXPECT_EQ(r.rc, 0);
  setenv("LD_ASSUME_KERNEL", "2.4.19", 1);
  r = run("ledgerlist", {"-h"});
  unsetenv("LD_ASSUME_KERNEL");
  EXPECT_EQ(r.out, kUsageLs);
}
