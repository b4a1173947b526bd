// Commands between brokers on the rig: per node a kvqd under its sxmmstr, the fake manager and
// the sensor manager behind it; the clients are the command-line tools run inside a node. The
// rig (VN_RIG_DIR) is brought up by a CTest fixture; without it every case skips.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <string>

#include "peercmd_rig.h"

namespace {

using peercmd::Brokers;

class PeerCmdRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vn_rig::up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(b.start({1, 2, 3}, 2)) << b.rig.long_status(1) << b.log(1);
  }
  static void TearDownTestSuite() {
    if (vn_rig::up()) Brokers().stop_all();
  }
  Brokers b;
};

// Every broker serves its own node: the fake manager's two resources and a sensor defined
// there, through the manager each broker starts from its ".mdef".
TEST_F(PeerCmdRig, EachBrokerServesItsOwnManagers) {
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    vn_e2e::Cmd l = b.tool(i, "kvqlist-api", "-i -s 'VN.TestTypes::::I32'", "1");
    EXPECT_EQ(l.code, 0) << l.out << b.log(i);
    EXPECT_EQ(peercmd::lines(l.out), (std::multiset<std::string>{"7", "7"})) << l.out;
    const std::string name = "s" + std::to_string(i);
    vn_e2e::Cmd c = b.tool(i, "kvqcreate-api", "'ZRQ.Sensor::Name::" + name +
                                                    "::Command::true::RefreshInterval::0::UserName::daemon'", "1");
    EXPECT_TRUE(c.code == 0 || c.out.find("already defined") != std::string::npos) << c.out << b.log(i);
    vn_e2e::Cmd s = b.tool(i, "kvqlist-api", "-i -s 'ZRQ.Sensor::::Name'", "1");
    EXPECT_EQ(s.code, 0) << s.out;
    EXPECT_EQ(peercmd::lines(s.out), (std::multiset<std::string>{name})) << s.out;
  }
}

}  // namespace
