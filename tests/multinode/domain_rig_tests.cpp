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
    // A listing asked before the daemon is the broker's manager makes the broker start the
    // manager itself; its start command then fails and its stop command ends the daemon.
    if (!std::regex_search(ls, std::regex("Broker:\\s+connected"))) return false;
    auto v = rig().peer_nodes(i);
    for (int j : on)
      if (!v.count(j) || v[j].op_state != 1) return false;
    for (int j : off)
      if (!v.count(j) || v[j].op_state != 2) return false;
  }
  return true;
}

class DomainRig : public ::testing::Test {
 public:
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


 public:
  // Every node's registry anew, its daemon stopped. A broker starts its manager by itself
  // for a command that came while the manager was away: one that started while the registry
  // was written is stopped and the registry written again.
  static void registries(const std::function<Registry(int)>& reg) {
    for (int round = 0; round < 3; ++round) {
      for (int i = 1; i <= N(); ++i) {
        vn_e2e::Cmd c = rig().write_registry(i, reg ? reg(i) : Registry{});
        if (c.code != 0 && round < 2) break;
        ASSERT_EQ(c.code, 0) << "node " << i << ": " << c.out;
      }
      bool quiet = true;
      for (int i = 1; i <= N(); ++i) quiet = quiet && !rig().is_active(i, vn_rig_domain::kSub);
      if (quiet) return;
      ASSERT_TRUE(rig().stop_all_drm()) << rig().pictures(all());
    }
    FAIL() << "a daemon kept starting while the registry was written";
  }

 public:
  // From stopped daemons: each node's registry anew (`reg` of the node), the services up, gsd
  // refreshed (the peer-domain table's preferred flags), then the daemons started in `order`,
  // each one a member of the group before the next starts.
  static void fresh(const std::vector<int>& order, const std::function<Registry(int)>& reg = nullptr) {
    rig().rig("heal");
    ASSERT_TRUE(rig().stop_all_drm()) << rig().pictures(all());
    services();
    ASSERT_NO_FATAL_FAILURE(registries(reg));
    for (int i = 1; i <= N(); ++i) rig().ctl(i, "refresh vngpvs");
    std::set<int> in;
    for (int i : order) {
      ASSERT_TRUE(rig().start_drm(i)) << rig().picture(i);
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

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Node `members` at version 9 form the group; then node `later` joins at version `v`.
void group_at_9_then(const std::vector<int>& members, int later, uint32_t v) {
  ASSERT_TRUE(rig().stop_all_drm()) << rig().pictures(all());
  ASSERT_NO_FATAL_FAILURE(DomainRig::registries([&](int i) {
    Registry g;
    g.version = i == later ? v : 9;
    return g;
  }));
  std::set<int> in;
  for (int i : members) {
    ASSERT_TRUE(rig().start_drm(i));
    in.insert(i);
    ASSERT_TRUE(vn_e2e::eventually([&] { return agree(in, members.front(), static_cast<int>(in.size()), in, {}); }, 90000))
        << rig().pictures(in);
  }
  for (int i : in) EXPECT_EQ(rig().config_version(i), 9u) << rig().picture(i);
}

// A provider whose version is older than the group's state value leaves through a restart:
// template 8 (the two versions its detail), while the group keeps 9 as its state value.
TEST_F(DomainRig, OnlineAnOlderProviderRestartsTheGroupKeepsItsVersion) {
  ASSERT_NO_FATAL_FAILURE(services());
  ASSERT_NO_FATAL_FAILURE(group_at_9_then({2}, 1, 7));
  const int before = count(rig().errlog(1), "DOMAINRM_EXIT_CONFIG_ST");
  ASSERT_TRUE(rig().start_drm(1));
  EXPECT_TRUE(vn_e2e::eventually([&] { return count(rig().errlog(1), "DOMAINRM_EXIT_CONFIG_ST") > before; }, 60000))
      << rig().pictures({1, 2});
  const std::string log = rig().errlog(1), entry = log.substr(log.rfind("DOMAINRM_EXIT_CONFIG_ST"));
  EXPECT_NE(entry.find("Domain Configuration Version: 0000000000000009"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Node Configuration Version: 0000000000000007"), std::string::npos) << entry;
  ASSERT_TRUE(rig().stop_drm(1));
  EXPECT_EQ(rig().config_version(2), 9u) << rig().picture(2);
  EXPECT_TRUE(agree({2}, 2, 1, {2}, {})) << rig().picture(2);
}

// A joiner newer than the group is rejected (2632-158) and retries on a new connection; it
// ends on the 20th rejection while the group has quorum, on the 5th without (one a second).
// Disabled: the join's rejection ends the online attempt at once (the daemon restarts, and
// with it the count), so no process reaches the 5th or the 20th.
TEST_F(DomainRig, DISABLED_OnlineANewerJoinerEndsOnThe20thOrThe5th) {
  struct Row {
    const char* what;
    std::vector<int> members;  // the group, at version 9
    long min_s, max_s;         // when the joiner at version 10 ends
  } rows[] = {
      {"group with quorum: the 20th", {1, 2}, 17, 60},
      {"group without quorum: the 5th", {1}, 3, 16},
  };
  const int joiner = 3;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(services());
    ASSERT_NO_FATAL_FAILURE(group_at_9_then(r.members, joiner, 10));
    const int before = count(rig().errlog(joiner), "DOMAINRM_EXIT_CONFIG_ST");
    const auto t0 = clk::now();
    ASSERT_TRUE(rig().start_drm(joiner));
    EXPECT_TRUE(vn_e2e::eventually(
        [&] { return count(rig().errlog(joiner), "DOMAINRM_EXIT_CONFIG_ST") > before; }, 90000))
        << rig().pictures(all());
    const long s = vn_rig_domain::ms_since(t0) / 1000;
    std::printf("%s: ended after %ld s\n", r.what, s);
    EXPECT_GE(s, r.min_s);
    EXPECT_LE(s, r.max_s);
    ASSERT_TRUE(rig().stop_drm(joiner));
    std::set<int> in(r.members.begin(), r.members.end());
    for (int i : in) EXPECT_EQ(rig().config_version(i), 9u) << rig().picture(i);
    EXPECT_TRUE(agree(in, r.members.front(), static_cast<int>(in.size()), in, {})) << rig().pictures(in);
  }
}

// ---- Leader and node states --------------------------------------------------------------

// Join order N..1 makes N the leader; each row faults the leader (or cuts node 2) and every
// node then names the new leader, counts the providers and lists each node's state; then the
// faulted part comes back and rejoins last.
// `shown`: the rows the daemon shows now (true) or not yet (false, the disabled test below).
void leader_rows(bool shown) {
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
    bool shown = true;
  } rows[] = {
      {"join order N..1", [] {}, all(), L, N(), {}, nullptr, L},
      {"kill -9 of the leader's DomainRMd", [&] { ASSERT_TRUE(rig().kill9(L, "ZRQ.DomainRMd")); }, but(all(), L), next,
       N() - 1, {L}, nullptr, next},
      {"kill -9 of the leader's gsd", [&] { ASSERT_TRUE(rig().kill9(L, "gsd")); }, but(all(), L), next, N() - 1, {L},
       [&] { rig().rig("start " + std::to_string(L) + " vngpvs"); }, next},
      {"kill -9 of the leader's corosync", [&] { ASSERT_TRUE(rig().kill9(L, "corosync")); }, but(all(), L), next,
       N() - 1, {L}, [] { DomainRig::services(); }, next},
      // Not shown yet: the leader leaves and joins again last, but the others keep listing it
      // online (its not-connected bit does not reach them).
      {"kvqd stopped on the leader over 2 s", [&] { ASSERT_TRUE(rig().stop(L, "kvqd")); }, but(all(), L), next, N(),
       {L}, [&] { ASSERT_TRUE(rig().start(L, "kvqd")); }, next, false},
      // Last: the heal that follows is a merge.
      {"cut 2", [] { rig().rig("cut 2"); }, but(all(), 2), L, N() - 1, {2}, nullptr, -1},
  };
  for (const Row& r : rows) {
    if (r.shown != shown) continue;
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(DomainRig::fresh(order));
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

TEST_F(DomainRig, LeaderAndNodeStates) { leader_rows(true); }
TEST_F(DomainRig, DISABLED_LeaderAndNodeStatesNotShownYet) { leader_rows(false); }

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
  ASSERT_TRUE(rig().stop_drm(2));
  EXPECT_TRUE(vn_e2e::eventually([&] { return agree(but(all(), 2), 1, N() - 1, but(all(), 2), {2}); }, 60000))
      << rig().pictures(all());
  std::printf("preferred: leader 1 after %ld ms\n", vn_rig_domain::ms_since(t0));
  for (int i = 1; i <= N(); ++i) {
    ASSERT_TRUE(rig().write_peer_table(i, {}));
    rig().ctl(i, "refresh vngpvs");
  }
}

// ---- Quorum ------------------------------------------------------------------------------

// Every node of each side shows its side's quorum state (the domain's operational quorum
// state in the daemon's long status: 0 has quorum, 1 pending, 2 none).
struct Side {
  std::set<int> nodes;
  int quorum_state;
};
bool sides_show(const std::vector<Side>& sides) {
  for (const Side& sd : sides)
    for (int i : sd.nodes)
      if (Rig::status_number(rig().drm_status(i), "OpQuorumState") != sd.quorum_state) return false;
  return true;
}
std::set<int> range(int a, int b) {
  std::set<int> s;
  for (int i = a; i <= b; ++i) s.insert(i);
  return s;
}

// Each row: the quorum settings of the registry, a fault, what each side then shows.
// Disabled: the domain's operational quorum state is not evaluated yet (the peer-domain class's
// updateOpQuorumState is not built), so no long status shows it.
TEST_F(DomainRig, DISABLED_QuorumByTypeAndPartition) {
  const int n = N();
  struct Row {
    const char* what;
    bool fits;  // the rig has the nodes the row needs
    Registry reg;
    std::string fault;  // rig verb
    std::vector<Side> sides;
  };
  Registry normal, two, over, trels, four;
  two.quorum_nodes = {1, 2};
  over.quorum_type = 2;
  trels.quorum_type = 3;
  four.quorum_nodes = {1, 2, 3, 4};
  std::string singles = "part";
  for (int i = 1; i <= n; ++i) singles += " " + std::to_string(i);
  std::vector<Side> alone;
  for (int i = 1; i <= n; ++i) alone.push_back({{i}, 2});
  const Row rows[] = {
      {"Normal, one node cut: the rest has quorum", true, normal, "cut " + std::to_string(n),
       {{range(1, n - 1), 0}, {{n}, 2}}},
      {"Normal, every node cut: none has quorum", true, normal, singles, alone},
      {"Normal, part 1,2 and the rest: the majority side has quorum", true, normal,
       "part 1,2 " + [&] {
         std::string r;
         for (int i = 3; i <= n; ++i) r += (r.empty() ? "" : ",") + std::to_string(i);
         return r;
       }(),
       {{{1, 2}, n == 3 ? 0 : 2}, {range(3, n), n == 3 ? 2 : 0}}},
      {"4 quorum nodes split 2/2: a tie on both sides", n >= 5, four, "part 1,2 3,4,5",
       {{{1, 2}, 1}, {{3, 4, 5}, 1}}},
      {"2 quorum nodes, one cut: the other keeps quorum", true, two, "cut 2", {{but(all(), 2), 0}}},
      {"Override: quorum whatever the cut", true, over, "cut " + std::to_string(n), {{range(1, n - 1), 0}, {{n}, 0}}},
      {"TRELS follows the quorum group", true, trels, "cut " + std::to_string(n), {{range(1, n - 1), 0}, {{n}, 2}}},
  };
  std::vector<int> order;
  for (int i = 1; i <= n; ++i) order.push_back(i);
  for (const Row& r : rows) {
    if (!r.fits) continue;
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(fresh(order, [&](int) { return r.reg; }));
    EXPECT_TRUE(vn_e2e::eventually([&] { return sides_show({{all(), 0}}); }, 30000)) << rig().pictures(all());
    const auto t0 = clk::now();
    ASSERT_EQ(rig().rig(r.fault).code, 0);
    EXPECT_TRUE(vn_e2e::eventually([&] { return sides_show(r.sides); }, 60000)) << rig().pictures(all());
    std::printf("%s: after %ld ms\n", r.what, vn_rig_domain::ms_since(t0));
  }
}

// With critical resources active on a node, losing quorum (announcement 9 of state 2) or
// group services (512, gsd stopped) protects them: under a run root the protection only
// records its method and time in protect.log.
TEST_F(DomainRig, DISABLED_QuorumLossWithCriticalResourcesHaltsTheNode) {
  const int n = N();
  std::vector<int> order;
  for (int i = 1; i <= n; ++i) order.push_back(i);
  struct Row {
    const char* what;
    std::function<void()> fault;
  } rows[] = {
      {"cut: announcement 9 of state 2", [&] { rig().rig("cut " + std::to_string(n)); }},
      {"gsd stopped: 512", [&] { rig().ctl(n, "stop vngpvs"); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(fresh(order));
    // Critical resources become active on a node through the peer-domain class, which is not
    // built: nothing here can make them so yet.
    ADD_FAILURE() << "no way to make critical resources active on node " << n;
    EXPECT_TRUE(vn_e2e::eventually([&] { return rig().peer_nodes(1)[n].crit == 1; }, 30000)) << rig().picture(1);
    r.fault();
    EXPECT_TRUE(vn_e2e::eventually([&] { return !rig().protect_log(n).empty(); }, 60000)) << rig().picture(n);
    for (int i = 1; i < n; ++i) EXPECT_TRUE(rig().protect_log(i).empty()) << "node " << i;
  }
}

// ---- Partition and heal ------------------------------------------------------------------

// "part 1,2 REST": each side keeps a leader (its first joiner; its quorum state is the quorum
// table's row of the same cut); at the
// heal every daemon hears event 2 (gsd's merge event), gsd dissolves the smaller side after the
// undecided minute and its daemons rejoin: one incarnation, one leader, one configuration
// version; the brokers' peer group serves on through the minute.
void partition_then_heal() {
  const int n = N();
  std::vector<int> order;
  for (int i = 1; i <= n; ++i) order.push_back(i);
  ASSERT_NO_FATAL_FAILURE(DomainRig::fresh(order));
  const std::set<int> small = {1, 2}, large = range(3, n);
  std::string rest;
  for (int i : large) rest += (rest.empty() ? "" : ",") + std::to_string(i);
  const auto gsd_trace = [](int i) {
    return vn_e2e::sh(vn_e2e::bin("tracereport") + " " + rig().root(i) + "/var/vn/run/gs/trace").out;
  };
  ASSERT_EQ(rig().rig("part 1,2 " + rest).code, 0);
  // 3 nodes: {1, 2} is the larger side; 5: {3, 4, 5}.
  const std::set<int>& big = small.size() >= large.size() ? small : large;
  const std::set<int>& little = &big == &small ? large : small;
  EXPECT_TRUE(vn_e2e::eventually(
      [&] { return agree(small, 1, 2, small, large) && agree(large, 3, static_cast<int>(large.size()), large, small); },
      60000))
      << rig().pictures(all());
  const auto t0 = clk::now();
  ASSERT_EQ(rig().rig("heal").code, 0);
  EXPECT_TRUE(vn_e2e::eventually(
      [&] {
        for (int i = 1; i <= n; ++i)
          if (gsd_trace(i).find("merge event") == std::string::npos) return false;
        return true;
      },
      30000))
      << "no merge event everywhere";
  // The undecided minute: the brokers stay members.
  while (vn_rig_domain::ms_since(t0) < 50000) {
    for (int i = 1; i <= n; ++i)
      EXPECT_TRUE(vn_rig_kvqd::member(rig().long_status(i))) << "node " << i << "\n" << rig().long_status(i);
    sleep(5);
  }
  const int leader = *big.begin();
  EXPECT_TRUE(vn_e2e::eventually([&] { return agree(all(), leader, n, all(), {}); }, 120000)) << rig().pictures(all());
  std::printf("part 1,2 %s and heal: whole after %ld ms\n", rest.c_str(), vn_rig_domain::ms_since(t0));
  EXPECT_GE(vn_rig_domain::ms_since(t0), 55000) << "the smaller side went before the undecided minute";
  for (int i : little) EXPECT_NE(gsd_trace(i).find("dissolved"), std::string::npos) << "node " << i;
  for (int i = 1; i <= n; ++i) EXPECT_EQ(rig().config_version(i), 1u) << rig().picture(i);
}
// On 3 nodes the dissolved side is one node.
TEST_F(DomainRig, PartitionThenHeal) { partition_then_heal(); }
// On 5 nodes it is two: not shown yet, their restarted daemons form a group of their own
// instead of joining the other side's, and a minute later that side is dissolved as well.
TEST_F(DomainRig, DISABLED_PartitionThenHealTwoNodesDissolved) { partition_then_heal(); }

// ---- Stops ------------------------------------------------------------------------------

// Requests 0, 1, 4, 6, 7, 8, 12, 13 through the commands that propose them (the domain's and a
// node's offline, the class action StopMultipleNodes): who goes offline, what the proposer's
// caller is told (2632-110 with the refusing node's 2632-055, 2632-021 for a second stop while
// one is reserved), a voter killed mid-phase (default reject, summary 8: the proposal is sent
// again), the proposer killed.
TEST_F(DomainRig, DISABLED_StopRequests) {
  const int n = N();
  std::vector<int> order;
  for (int i = 1; i <= n; ++i) order.push_back(i);
  const auto offline_node = [](int i, int force) {
    return rig().in_root(1, vn_e2e::bin("kvqoffline-api") + " -s 'ZRQ.PeerNode::Name==\"n" + std::to_string(i) +
                                "\"" + (force ? "::Force::1'" : "'"));
  };
  const auto stop_nodes = [](const std::string& names, int force) {
    return rig().in_root(1, vn_e2e::bin("kvqinvoke-api") + " -c 'ZRQ.PeerNode::::StopMultipleNodes::NodeNames::{" + names +
                                "}::Forced::" + std::to_string(force) + "'");
  };
  const auto offline_domain = [](int force) {
    return rig().in_root(1, vn_e2e::bin("kvqoffline-api") + " -s 'ZRQ.PeerDomain::Name==\"rig\"" +
                                (force ? "::Force::1'" : "'"));
  };
  struct Row {
    const char* what;
    std::function<vn_e2e::Cmd()> propose;
    std::set<int> gone;       // offline afterwards in every remaining node's listing
    std::string says;         // in the proposer's answer ("" for success)
  } rows[] = {
      {"request 4: one node stops", [&] { return offline_node(n, 0); }, {n}, ""},
      {"request 8: one node stops, forced", [&] { return offline_node(n, 1); }, {n}, ""},
      {"request 12: two nodes stop", [&] { return stop_nodes("\"n2\",\"n3\"", 0); }, {2, 3}, ""},
      {"request 13: two nodes stop, forced", [&] { return stop_nodes("\"n2\",\"n3\"", 1); }, {2, 3}, ""},
      {"request 12 naming an unknown node first: skipped, the rest checked",
       [&] { return stop_nodes("\"nosuch\",\"n2\"", 0); }, {2}, ""},
      {"request 0: the domain stops", [&] { return offline_domain(0); }, all(), ""},
      {"request 6: the domain stops, forced", [&] { return offline_domain(1); }, all(), ""},
      {"request 1: the domain is removed",
       [] { return rig().in_root(1, vn_e2e::bin("kvqdelete-api") + " -s 'ZRQ.PeerDomain::Name==\"rig\"'"); }, all(), ""},
      {"request 7: the domain is removed, forced",
       [] { return rig().in_root(1, vn_e2e::bin("kvqdelete-api") + " -s 'ZRQ.PeerDomain::Name==\"rig\"::Force::1'"); },
       all(), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(fresh(order));
    vn_e2e::Cmd c = r.propose();
    if (r.says.empty())
      EXPECT_EQ(c.code, 0) << c.out;
    else
      EXPECT_NE(c.out.find(r.says), std::string::npos) << c.out;
    std::set<int> left = all();
    for (int j : r.gone) left.erase(j);
    EXPECT_TRUE(vn_e2e::eventually(
        [&] {
          for (int i : r.gone)
            if (rig().providers(i) > 0) return false;
          return left.empty() || agree(left, *left.begin(), static_cast<int>(left.size()), left, r.gone);
        },
        60000))
        << rig().pictures(all());
  }
}

}  // namespace
