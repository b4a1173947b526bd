// The rig's bare form on 3 nodes of its own (machines before a domain): every node's kvqd
// answers a TCP session from the next node, the configuration daemon runs, no corosync runs
// and no domain file exists. The
// rig (VN_RIG_DIR) is brought up and taken down by CTest fixtures; the down's leftovers are
// checked by the fixture's own test after it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_bare.h"

namespace {

using vn_rig_bare::Rig;

class BareRig : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = Rig::of_env();
    if (!rig_.up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ASSERT_TRUE(rig_.bare()) << "not a bare rig";
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(rig_.start_all());
    for (int i = 1; i <= rig_.nodes(); ++i)
      ASSERT_TRUE(vn_e2e::eventually([&] { return rig_.listening(i); }, 60000)) << "node " << i;
  }
  Rig rig_;
};

// Node `to`'s host key read over TCP from node `from` by a session that offers mechanism "none"
// (no node trusts another's key yet), as a domain's creator first reaches a new node.
std::string key_over_tcp(const Rig& rig, int from, int to) {
  vn_e2e::Cmd c = vn_rig::run("exec " + std::to_string(from) + " " + vn_e2e::bin("../tests/drm_harvest_keyprobe") + " " +
                              rig.addr(to) + " 1 2>&1");
  std::istringstream lines(c.out);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("key ", 0) == 0) return l.substr(4);
  return "";
}

TEST_F(BareRig, EveryBrokerAnswersAnotherNodeOverTcp) {
  const int n = rig_.nodes();
  for (int to = 1; to <= n; ++to) {
    const int from = to % n + 1;
    const std::string own =
        vn_e2e::sh("od -An -v -tx1 " + rig_.root(to) + "/var/vn/cfg/vn_has.pkf | tr -d ' \\n'").out;
    ASSERT_FALSE(own.empty()) << "node " << to;
    std::string got;
    // The first reads may meet the broker while it starts its host manager.
    EXPECT_TRUE(vn_e2e::eventually([&] { return (got = key_over_tcp(rig_, from, to)) == own; }, 30000))
        << "node " << from << " to node " << to << ": " << got;
  }
}

// The configuration daemon starts and stays up on a machine in no domain.
TEST_F(BareRig, ConfigurationDaemonRunsWithoutDomain) {
  for (int i = 1; i <= rig_.nodes(); ++i) {
    ASSERT_TRUE(rig_.start(i, "ZRQ.DomainRM")) << rig_.ctl(i, "status ZRQ.DomainRM").out;
    EXPECT_TRUE(vn_e2e::eventually([&] { return rig_.drm_status(i).find("Offline") != std::string::npos; }, 30000))
        << rig_.drm_status(i);
    EXPECT_TRUE(rig_.is_active(i, "ZRQ.DomainRM")) << rig_.ctl(i, "status ZRQ.DomainRM").out;
  }
}

TEST_F(BareRig, NoDomainAndNoCorosync) {
  for (int i = 1; i <= rig_.nodes(); ++i) {
    const std::string r = rig_.root(i);
    // The local domain alone, wherever a domain is named.
    EXPECT_EQ(vn_e2e::slurp(r + "/var/vn/cfg/clusters"), "IW IW\n") << i;
    EXPECT_EQ(vn_e2e::slurp(r + "/var/vn/cfg/current_cluster"), "IW\n") << i;
    EXPECT_EQ(vn_e2e::slurp(r + "/var/vn/cfg/default_cluster"), "IW\n") << i;
    // No domain's folder (its identifier's 22 digits) beside the local ones.
    for (const auto& e : std::filesystem::directory_iterator(r + "/var/vn"))
      EXPECT_NE(e.path().filename().string().size(), 22u) << e.path();
    EXPECT_NE(vn_rig::run("exec " + std::to_string(i) + " corosync-quorumtool -s").code, 0) << "node " << i;
    EXPECT_EQ(rig_.pid(i, "corosync"), 0) << i;
    EXPECT_FALSE(rig_.is_active(i, "vntpvs")) << i;
    EXPECT_FALSE(rig_.is_active(i, "vngpvs")) << i;
  }
}

}  // namespace
