// kvqd's peer-domain messaging on the rig: three brokers joined through group services start
// messaging at their own approval, under the ring's shared key. The rig (VN_RIG_DIR) is brought up by a CTest fixture;
// without it every case skips.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <string>

#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_kvqd.h"

namespace {

vn_rig_kvqd::Rig rig_of() {
  vn_rig_kvqd::Rig r;
  r.dir = vn_rig::dir();
  r.script = vn_e2e::source("scripts/rig");
  return r;
}

class KvqdSrRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vn_rig::up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    const vn_rig_kvqd::Rig rig = rig_of();
    for (int i = 1; i <= rig.nodes(); ++i) rig.ctl(i, "stop kvqd");
  }
};

TEST_F(KvqdSrRig, BrokersStartMessagingAtTheirApprovalUnderTheSharedKey) {
  const vn_rig_kvqd::Rig rig = rig_of();
  const std::set<int> all = rig.all_nodes();
  for (int i : all) {
    ASSERT_TRUE(rig.prepare(i));
    if (!rig.active(i)) rig.ctl(i, "start kvqd");
  }
  ASSERT_TRUE(vn_e2e::eventually(
      [&] {
        for (int i : all) {
          const std::string ls = rig.long_status(i);
          if (!vn_rig_kvqd::member(ls) || ls.find("Peer messaging: peer domain started") == std::string::npos)
            return false;
        }
        return true;
      },
      90000))
      << rig.long_status(1) << rig.long_status(2);
  for (int i : all) {
    const std::string log = vn_e2e::slurp(rig.root(i) + "/var/vn/IW/log/vq/default");
    EXPECT_EQ(log.find("not authenticated"), std::string::npos) << "the rig's ring has a shared key: " << log;
  }
}

}  // namespace
