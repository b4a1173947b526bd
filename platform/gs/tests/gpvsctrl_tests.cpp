// vngpvsctrl's definitions of "vngpvs" and "vngpvsglsm" under a master of a private run root,
// and the companion subsystem started and stopped there.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "vn/sxm_table.h"
#include "vn_e2e.h"
#include "vn_test_kvqd.h"
#include "vn_test_root.h"

namespace {

using namespace vn_e2e;

constexpr const char* kId = "0nNYfZmI7CSzi0B7K2Zits";

class GpvsCtrl : public ::testing::Test {
 protected:
  // Each test gets a new fixture, so definitions made in one test are not seen by the next.
  void SetUp() override {
    ASSERT_FALSE(root_.make("vn-gpvsctrl-").empty());
    std::string out;
    ASSERT_TRUE(root_.start_master(&out)) << out;
  }
  // Reads the table from the master's file, so a change must be on disk by the time vngpvsctrl
  // exits.
  std::vector<vn::sxm::Def> table() {
    std::vector<vn::sxm::Def> defs;
    std::string err;
    EXPECT_TRUE(vn::sxm::parse_table(slurp(root_ / "var/vn/sxm/subsystems"), defs, err)) << err;
    return defs;
  }
  vn_test::RunRoot root_;
};

// The rows run in order against one master and build on each other: define, update, a series of
// refusals, then two removals. Moving a row changes what the later ones should find.
TEST_F(GpvsCtrl, DefineUpdateRemove) {
  const std::string ok = std::string("-a -p 12348 -i ") + kId + " -Q QuorumMembership -v 2.5.0.0";
  const std::string usage = "usage: vngpvsctrl -a -p PORT -i DOMAIN_ID -Q QUORUM_GROUP_NAME -v V.R.M.F | -d\n";
  struct {
    const char* what;
    std::string args;
    int code;
    std::string err;        // its output
    std::string groupArgs;  // gsd's arguments in the definition after it, "" when not defined
  } rows[] = {
      {"define", ok, 0, "", std::string("-d ") + kId + " -Q QuorumMembership -l 2.5.0.0"},
      {"define again: the new values in one definition",
       std::string("-a -p 12349 -i ") + kId + " -Q q.2 -v 2.4.5.0", 0, "", std::string("-d ") + kId + " -Q q.2 -l 2.4.5.0"},
      {"port 0", std::string("-a -p 0 -i ") + kId + " -Q q -v 2.5.0.0", 1, "vngpvsctrl: port 0 not in 1-65535\n", "="},
      {"a domain id gsd refuses", "-a -p 1 -i ../x -Q q -v 2.5.0.0", 1, "vngpvsctrl: malformed domain id \"../x\"\n", "="},
      {"a quorum group with a blank", std::string("-a -p 1 -i ") + kId + " -Q 'a b' -v 2.5.0.0", 1,
       "vngpvsctrl: malformed quorum group name \"a b\"\n", "="},
      {"a quorum group with a quote", std::string("-a -p 1 -i ") + kId + " -Q 'a\"' -v 2.5.0.0", 1,
       "vngpvsctrl: malformed quorum group name \"a\"\"\n", "="},
      {"a version out of range", std::string("-a -p 1 -i ") + kId + " -Q q -v 2.5.0.256", 1,
       "vngpvsctrl: malformed active version \"2.5.0.256\" (V.R.M.F, each 0-255)\n", "="},
      {"a value missing", "-a -p 12348", 1, usage, "="},
      {"-d with values", "-d -p 1", 1, usage, "="},
      {"remove", "-d", 0, "", ""},
      {"remove what is not defined", "-d", 0, "", ""},
  };
  std::string last;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Standard error is merged into the output, so an empty err also demands that a successful run
    // prints nothing.
    Cmd c = sh(bin("vngpvsctrl") + " " + r.args + " 2>&1");
    EXPECT_EQ(c.code, r.code) << c.out;
    EXPECT_EQ(c.out, r.err);
    const std::string want = r.groupArgs == "=" ? last : r.groupArgs;
    last = want;
    std::vector<vn::sxm::Def> defs = table();
    if (want.empty()) {
      EXPECT_TRUE(defs.empty());
      continue;
    }
    // Two entries even after the second define, which must replace and not add. The assertion also
    // guards the indexing below.
    ASSERT_EQ(defs.size(), 2u);
    // Picked by name, so the order of entries in the table does not matter.
    const vn::sxm::Def& g = defs[0].name == "vngpvs" ? defs[0] : defs[1];
    const vn::sxm::Def& c2 = defs[0].name == "vngpvs" ? defs[1] : defs[0];
    EXPECT_EQ(g.name, "vngpvs");
    EXPECT_EQ(g.path, bin("gsd"));
    EXPECT_EQ(g.args, want);
    EXPECT_EQ(g.comm, vn::sxm::Comm::socket);
    EXPECT_EQ(g.normal_sig, SIGTERM);
    EXPECT_FALSE(g.restart);
    EXPECT_EQ(g.wait, 10);
    // rfind limited to position 0 is a prefix test.
    EXPECT_EQ(g.env.rfind("VN_GS_PORT=", 0), 0u) << g.env;
    EXPECT_EQ(c2.name, "vngpvsglsm");
    EXPECT_EQ(c2.path, bin("vngpvsglsm"));
    EXPECT_FALSE(c2.restart);
  }
}

TEST_F(GpvsCtrl, CompanionIdlesUntilStopped) {
  ASSERT_EQ(sh(bin("vngpvsctrl") + " -a -p 12348 -i " + kId + " -Q q -v 2.5.0.0").code, 0);
  pid_t pid = 0;
  Cmd s = vn_test::start(root_, "vngpvsglsm", &pid);
  ASSERT_EQ(s.code, 0) << s.out;
  ASSERT_GT(pid, 0);
  // The pause makes the next check show that the companion stays up, not merely that it was
  // started.
  usleep(200000);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(vn_test::ctl(root_, "stop vngpvsglsm").code, 0);
  // Waits for the master to report the stop before looking at the pid, because the process may
  // still be ending when the stop command returns.
  EXPECT_TRUE(eventually([&] { return vn_test::ctl(root_, "status vngpvsglsm").out.find("inoperative") != std::string::npos; }));
  EXPECT_FALSE(alive(pid));
}

}  // namespace
