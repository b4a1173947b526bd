// The configuration-update protocol on the 3-node domain rig: a class attribute set through
// one node's kvqd reaches the group leader's daemon, which proposes it; every node applies and
// commits it in the same protocol and shows the new configuration version and value, or none
// of them does; a node cut off from the others takes no part.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "vn_e2e.h"
#include "vn_rig_domain.h"

namespace {

using vn_rig_domain::Rig;

const Rig& rig() {
  static const Rig r = Rig::of_env();
  return r;
}
int N() { return rig().nodes(); }

std::string classValue(int i, const std::string& attr) { return rig().class_value(i, attr); }

// Every node names node 1 as leader of all N providers.
bool joined() {
  for (int i = 1; i <= N(); ++i)
    if (rig().leader(i) != 1 || rig().providers(i) != N()) return false;
  return true;
}

class UpdateRig : public ::testing::Test {
 protected:
  // Each row from stopped daemons, fresh registries, the daemons started one after the other.
  void SetUp() override {
    ASSERT_TRUE(rig().up()) << "no rig in VN_RIG_DIR (the fixture needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
    rig().rig("heal");
    for (int i = 1; i <= N(); ++i) ASSERT_TRUE(rig().prepare(i)) << "node " << i;
    ASSERT_TRUE(rig().stop_all_drm());
    for (int i = 1; i <= N(); ++i) {
      if (!rig().is_active(i, "vntpvs")) rig().rig("start " + std::to_string(i) + " vntpvs");
      if (!rig().is_active(i, "vngpvs")) rig().rig("start " + std::to_string(i) + " vngpvs");
      ASSERT_TRUE(rig().start(i, "kvqd")) << "node " << i;
      vn_e2e::Cmd c = rig().write_registry(i, {});
      ASSERT_EQ(c.code, 0) << "node " << i << ": " << c.out;
    }
    for (int i = 1; i <= N(); ++i) {
      ASSERT_TRUE(rig().start_drm(i)) << rig().picture(i);
      ASSERT_TRUE(vn_e2e::eventually([&] { return rig().providers(i) == i && rig().leader(i) == 1; }, 90000))
          << rig().picture(i);
    }
    ASSERT_TRUE(vn_e2e::eventually(joined, 60000)) << rig().pictures(rig().all_nodes());
  }
  void TearDown() override { rig().rig("heal"); }
};

// Each settable class attribute set on a non-leader: a value the class takes is committed on
// every node at one new version; one it refuses changes nothing anywhere. The rows run in
// order on one registry, so a refused row follows a taken one of its attribute. No tie breaker
// but the active one exists on the rig, so OpQuorumTieBreaker has refused rows only.
TEST_F(UpdateRig, ClassAttributeSetOnANonLeaderReachesEveryNode) {
  const struct {
    const char* what;
    const char* attr;
    const char* value;
    bool taken;
  } cases[] = {
      {"Fanout 20", "Fanout", "20", true},
      {"Fanout 2049: refused", "Fanout", "2049", false},
      {"Fanout 15: refused", "Fanout", "15", false},
      {"CritRsrcProtMethod 7", "CritRsrcProtMethod", "7", true},
      {"CritRsrcProtMethod 8: refused", "CritRsrcProtMethod", "8", false},
      {"CritRsrcProtMethod 0: refused", "CritRsrcProtMethod", "0", false},
      {"OpQuorumOverride 1", "OpQuorumOverride", "1", true},
      {"OpQuorumOverride 2: refused", "OpQuorumOverride", "2", false},
      {"QuorumType 1 (quick, from normal)", "QuorumType", "1", true},
      {"QuorumType 2: refused", "QuorumType", "2", false},
      {"OpQuorumTieBreaker the active one: refused", "OpQuorumTieBreaker", "Operator", false},
      {"OpQuorumTieBreaker none such: refused", "OpQuorumTieBreaker", "Fail", false},
  };
  const char* const attrs[] = {"Fanout", "CritRsrcProtMethod", "OpQuorumOverride", "QuorumType", "OpQuorumTieBreaker"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned long long before = rig().config_version(1);
    std::map<std::string, std::string> want;
    for (const char* a : attrs) {
      want[a] = classValue(1, a);
      ASSERT_NE(want[a], "") << a;
    }
    for (int i = 2; i <= N(); ++i) EXPECT_EQ(rig().config_version(i), before) << "node " << i;
    // In node 2 at peer-domain scope: its kvqd sends the set on to the group leader's.
    vn_e2e::Cmd set = vn_e2e::sh(rig().run("exec 2 env VN_MANAGEMENT_SCOPE=2 " + vn_e2e::bin("kvqset-api") +
                                           " -c ZRQ.PeerNode::" + c.attr + "::" + c.value + " 2>&1"));
    EXPECT_EQ(set.code == 0, c.taken) << set.out;
    const unsigned long long version = before + (c.taken ? 1 : 0);
    if (c.taken) want[c.attr] = c.value;
    // Every attribute on every node: the set one changed or not, the others untouched.
    auto everywhere = [&] {
      for (int i = 1; i <= N(); ++i) {
        if (rig().config_version(i) != version) return false;
        for (const auto& [a, v] : want)
          if (classValue(i, a) != v) return false;
      }
      return true;
    };
    EXPECT_TRUE(vn_e2e::eventually(everywhere, 30000)) << rig().pictures(rig().all_nodes());
    for (int i = 1; i <= N(); ++i) {
      EXPECT_EQ(rig().config_version(i), version) << "node " << i;
      EXPECT_EQ(classValue(i, c.attr), want[c.attr]) << "node " << i;
      EXPECT_EQ(rig().leader(i), 1) << "node " << i;
    }
  }
}

// "part 1,2 3": the side with the leader and a majority takes a set at a new version; the cut
// node neither applies nor commits it and keeps its version until the heal.
TEST_F(UpdateRig, PartitionedNodeTakesNoUpdate) {
  const unsigned long long before = rig().config_version(1);
  const std::string was = classValue(3, "Fanout");
  ASSERT_EQ(rig().rig("part 1,2 3").code, 0);
  auto pair = [] {
    for (int i : {1, 2})
      if (rig().leader(i) != 1 || rig().providers(i) != 2) return false;
    return true;
  };
  ASSERT_TRUE(vn_e2e::eventually(pair, 60000)) << rig().pictures(rig().all_nodes());
  vn_e2e::Cmd set =
      vn_e2e::sh(rig().run("exec 2 env VN_MANAGEMENT_SCOPE=2 " + vn_e2e::bin("kvqset-api") + " -c ZRQ.PeerNode::Fanout::24"));
  EXPECT_EQ(set.code, 0) << set.out;
  auto majority = [&] {
    for (int i : {1, 2})
      if (rig().config_version(i) != before + 1 || classValue(i, "Fanout") != "24") return false;
    return true;
  };
  EXPECT_TRUE(vn_e2e::eventually(majority, 30000)) << rig().pictures({1, 2});
  EXPECT_EQ(rig().config_version(3), before) << rig().picture(3);
  EXPECT_EQ(classValue(3, "Fanout"), was);
}

}  // namespace
