// ZRQ.DomainRMd on the multi-node rig: every node runs corosync (aes256/sha256), gsd, kvqd and
// the configuration daemon under its sxmmstr, its registry written by drmkit, the domain
// brought online at the daemon's start. Each table's rows take turns on one rig; a row starts
// from stopped daemons, a fresh registry and the daemons started in its join order. What a row
// checks is what every node shows: the group leader and providers in the daemon's long status,
// ZRQ.PeerNode OpState and CritRsrcActive through kvqlist-api, the error log; the time from
// the fault is printed with each row.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig_domain.h"

namespace {

using vn_rig_domain::Registry;
using vn_rig_domain::Rig;
using clk = std::chrono::steady_clock;

const Rig& rig() {
  static const Rig r = Rig::of_env();
  return r;
}
int N() { return rig().nodes(); }
std::set<int> all() { return rig().all_nodes(); }
std::set<int> but(std::set<int> s, int j) {
  s.erase(j);
  return s;
}

// Every node of `who` names `leader` and counts `providers`, and its listing shows each node
// of `on` online and each of `off` offline.
bool agree(const std::set<int>& who, int leader, int providers, const std::set<int>& on, const std::set<int>& off) {
  for (int i : who) {
    const std::string ls = rig().drm_status(i);
    if (Rig::status_number(ls, "GroupLeader") != leader || Rig::status_number(ls, "Providers") != providers)
      return false;
    auto v = rig().peer_nodes(i);
    for (int j : on)
      if (!v.count(j) || v[j].op_state != 1) return false;
    for (int j : off)
      if (!v.count(j) || v[j].op_state != 2) return false;
  }
  return true;
}

class DomainRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // CI brings the rig up as this suite's fixture; a missing rig is a failure, not a skip.
    ASSERT_TRUE(rig().up()) << "no rig in VN_RIG_DIR (the fixture needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
    rig().rig("heal");
    for (int i = 1; i <= N(); ++i) ASSERT_TRUE(rig().prepare(i)) << "node " << i;
  }
  void TearDown() override { rig().rig("heal"); }

  // What a fault left stopped runs again: corosync (vntpvs), gsd, kvqd.
  static void services() {
    for (int i = 1; i <= N(); ++i) {
      if (!rig().is_active(i, "vntpvs")) rig().rig("start " + std::to_string(i) + " vntpvs");
      if (!rig().is_active(i, "vngpvs")) rig().rig("start " + std::to_string(i) + " vngpvs");
      EXPECT_TRUE(rig().start(i, "kvqd")) << rig().ctl(i, "status kvqd").out;
    }
  }

  // From stopped daemons: each node's registry anew (`reg` of the node), the services up, gsd
  // refreshed (the peer-domain table's preferred flags), then the daemons started in `order`,
  // each one a member of the group before the next starts.
  static void fresh(const std::vector<int>& order, const std::function<Registry(int)>& reg = nullptr) {
    rig().rig("heal");
    for (int i = 1; i <= N(); ++i) ASSERT_TRUE(rig().stop(i, vn_rig_domain::kSub)) << rig().picture(i);
    services();
    for (int i = 1; i <= N(); ++i) {
      vn_e2e::Cmd c = rig().write_registry(i, reg ? reg(i) : Registry{});
      ASSERT_EQ(c.code, 0) << "node " << i << ": " << c.out;
      rig().ctl(i, "refresh vngpvs");
    }
    std::set<int> in;
    for (int i : order) {
      ASSERT_TRUE(rig().start(i, vn_rig_domain::kSub)) << rig().picture(i);
      in.insert(i);
      ASSERT_TRUE(vn_e2e::eventually([&] { return agree(in, order.front(), static_cast<int>(in.size()), in, {}); }, 90000))
          << "joining " << i << "\n" << rig().pictures(in);
    }
  }
};

// ---- Online ------------------------------------------------------------------------------

// All nodes at one version come online: one leader, every provider, every node online with no
// critical resources, the same configuration version everywhere.
TEST_F(DomainRig, OnlineAllNodesAgree) {
  std::vector<int> order;
  for (int i = 1; i <= N(); ++i) order.push_back(i);
  ASSERT_NO_FATAL_FAILURE(fresh(order));
  for (int i = 1; i <= N(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(rig().leader(i), 1);
    EXPECT_EQ(rig().providers(i), N());
    EXPECT_EQ(rig().config_version(i), 1u) << rig().drm_status(i);
    for (auto& [j, v] : rig().peer_nodes(i)) {
      EXPECT_EQ(v.op_state, 1) << "node " << j;
      EXPECT_EQ(v.crit, 0) << "node " << j;
    }
  }
}

// The first providers of a new group hold versions 7 and 9: the 7 leaves through a restart
// (template 8, the error-log entry), the 9 is the group's state value. A joiner newer than the
// group is rejected and ends on the 20th rejection while the group has quorum, on the 5th
// without (one rejection a second).
TEST_F(DomainRig, OnlineVersionsOfTheFirstProvidersAndANewerJoiner) {
  struct Row {
    const char* what;
    std::vector<int> members;  // started first, at version 9
    int first7;                // started beside them at version 7 (0: none)
    int newer;                 // joins at version 10 (0: none)
    long min_s, max_s;         // when the newer joiner ends
  } rows[] = {
      {"7 and 9 first", {2}, 1, 0, 0, 0},
      {"newer joiner, group with quorum: ends on the 20th", {1, 2}, 0, 3, 17, 60},
      {"newer joiner, group without quorum: ends on the 5th", {1}, 0, 3, 3, 16},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (int i = 1; i <= N(); ++i) ASSERT_TRUE(rig().stop(i, vn_rig_domain::kSub));
    services();
    for (int i = 1; i <= N(); ++i) {
      Registry g;
      g.version = i == r.first7 ? 7 : i == r.newer ? 10 : 9;
      ASSERT_EQ(rig().write_registry(i, g).code, 0);
    }
    if (r.first7) {
      ASSERT_TRUE(rig().start(r.first7, vn_rig_domain::kSub));
      ASSERT_TRUE(rig().start(r.members.front(), vn_rig_domain::kSub));
      EXPECT_TRUE(vn_e2e::eventually(
          [&] { return rig().errlog(r.first7).find("DOMAINRM_EXIT_CONFIG_ST") != std::string::npos; }, 60000))
          << rig().pictures({r.first7, r.members.front()});
      EXPECT_TRUE(vn_e2e::eventually([&] { return rig().config_version(r.members.front()) == 9; }, 60000))
          << rig().picture(r.members.front());
      EXPECT_EQ(rig().providers(r.members.front()), 1) << rig().picture(r.members.front());
      ASSERT_TRUE(rig().stop(r.first7, vn_rig_domain::kSub));
      continue;
    }
    std::set<int> in;
    for (int i : r.members) {
      ASSERT_TRUE(rig().start(i, vn_rig_domain::kSub));
      in.insert(i);
      ASSERT_TRUE(vn_e2e::eventually(
          [&] { return agree(in, r.members.front(), static_cast<int>(in.size()), in, {}); }, 90000))
          << rig().pictures(in);
    }
    const auto t0 = clk::now();
    ASSERT_TRUE(rig().start(r.newer, vn_rig_domain::kSub));
    EXPECT_TRUE(vn_e2e::eventually(
        [&] { return rig().errlog(r.newer).find("DOMAINRM_EXIT_CONFIG_ST") != std::string::npos; }, 90000))
        << rig().pictures(all());
    const long s = vn_rig_domain::ms_since(t0) / 1000;
    std::printf("%s: ended after %ld s\n", r.what, s);
    EXPECT_GE(s, r.min_s);
    EXPECT_LE(s, r.max_s);
    ASSERT_TRUE(rig().stop(r.newer, vn_rig_domain::kSub));
    // The group kept its members and its version.
    for (int i : in) EXPECT_EQ(rig().config_version(i), 9u) << rig().picture(i);
    EXPECT_TRUE(agree(in, r.members.front(), static_cast<int>(in.size()), in, {})) << rig().pictures(in);
  }
}

// ---- Leader and node states --------------------------------------------------------------

// Join order N..1 makes N the leader; each row faults the leader (or cuts node 2) and every
// node then names the new leader, counts the providers and lists each node's state; then the
// faulted part comes back and rejoins last.
TEST_F(DomainRig, LeaderAndNodeStates) {
  std::vector<int> order;
  for (int i = N(); i >= 1; --i) order.push_back(i);
  const int L = order[0], next = order[1];
  struct Row {
    const char* what;
    std::function<void()> fault;
    std::set<int> who;     // the nodes that show the outcome
    int leader;            // they name
    int providers;         // they count
    std::set<int> off;     // they list offline
    std::function<void()> repair;  // none: the controller brings it back by itself
    int leader_after;      // once repaired, everywhere
  } rows[] = {
      {"join order N..1", [] {}, all(), L, N(), {}, nullptr, L},
      {"kill -9 of the leader's DomainRMd", [&] { ASSERT_TRUE(rig().kill9(L, "ZRQ.DomainRMd")); }, but(all(), L), next,
       N() - 1, {L}, nullptr, next},
      {"kill -9 of the leader's gsd", [&] { ASSERT_TRUE(rig().kill9(L, "gsd")); }, but(all(), L), next, N() - 1, {L},
       [&] { rig().rig("start " + std::to_string(L) + " vngpvs"); }, next},
      {"kill -9 of the leader's corosync", [&] { ASSERT_TRUE(rig().kill9(L, "corosync")); }, but(all(), L), next,
       N() - 1, {L}, [] { services(); }, next},
      {"kvqd stopped on the leader over 2 s", [&] { ASSERT_TRUE(rig().stop(L, "kvqd")); }, but(all(), L), next, N(),
       {L}, [&] { ASSERT_TRUE(rig().start(L, "kvqd")); }, next},
      // Last: the heal that follows is a merge.
      {"cut 2", [] { rig().rig("cut 2"); }, but(all(), 2), L, N() - 1, {2}, nullptr, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(fresh(order));
    const auto t0 = clk::now();
    ASSERT_NO_FATAL_FAILURE(r.fault());
    std::set<int> on = all();
    for (int j : r.off) on.erase(j);
    // A daemon the controller restarts may be back before the outcome is looked at: then the
    // whole group after it stands for it.
    EXPECT_TRUE(vn_e2e::eventually(
        [&] {
          return agree(r.who, r.leader, r.providers, on, r.off) ||
                 (!r.repair && r.leader_after > 0 && agree(all(), r.leader_after, N(), all(), {}));
        },
        60000))
        << rig().pictures(all());
    std::printf("%s: leader %d everywhere after %ld ms\n", r.what, r.leader, vn_rig_domain::ms_since(t0));
    for (int i : r.who)
      for (auto& [j, v] : rig().peer_nodes(i)) EXPECT_EQ(v.crit, 0) << "node " << i << " lists " << j;
    if (r.leader_after < 0) continue;
    if (r.repair) {
      ASSERT_NO_FATAL_FAILURE(r.repair());
    }
    EXPECT_TRUE(vn_e2e::eventually([&] { return agree(all(), r.leader_after, N(), all(), {}); }, 120000))
        << rig().pictures(all());
    std::printf("%s: whole again after %ld ms\n", r.what, vn_rig_domain::ms_since(t0));
  }
}

// A preferred flag written into every node's peer-domain table and gsd refreshed: the leader
// moves to the preferred node at the next outcome (here a member's leave).
TEST_F(DomainRig, PreferredLeaderMovesAtTheNextOutcome) {
  std::vector<int> order;
  for (int i = N(); i >= 1; --i) order.push_back(i);
  ASSERT_NO_FATAL_FAILURE(fresh(order));
  for (int i = 1; i <= N(); ++i) {
    ASSERT_TRUE(rig().write_peer_table(i, {1}));
    ASSERT_EQ(rig().ctl(i, "refresh vngpvs").code, 0);
  }
  EXPECT_TRUE(agree(all(), N(), N(), all(), {})) << "moved before an outcome\n" << rig().pictures(all());
  const auto t0 = clk::now();
  ASSERT_TRUE(rig().stop(2, vn_rig_domain::kSub));
  EXPECT_TRUE(vn_e2e::eventually([&] { return agree(but(all(), 2), 1, N() - 1, but(all(), 2), {2}); }, 60000))
      << rig().pictures(all());
  std::printf("preferred: leader 1 after %ld ms\n", vn_rig_domain::ms_since(t0));
  for (int i = 1; i <= N(); ++i) {
    ASSERT_TRUE(rig().write_peer_table(i, {}));
    rig().ctl(i, "refresh vngpvs");
  }
}

}  // namespace
