// The brokers' peer group on the multi-node rig: one kvqd per node, started and restarted by
// the node's sxmmstr, joined through the node's gsd. What each broker knows shows in its long
// status (membership, peer count, group state) and its domain status (a line per peer-domain
// node: "I" member, "O" not; the second letter lower-case for an older level). The rig
// (VN_RIG_DIR) is brought up by a CTest fixture; without it every case skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_kvqd.h"

namespace {

using vn_e2e::Cmd;
using vn_rig_kvqd::member;
using vn_rig_kvqd::peer_count;

vn_rig_kvqd::Rig rig_of() {
  vn_rig_kvqd::Rig r;
  r.dir = vn_rig::dir();
  r.script = vn_e2e::source("scripts/rig");
  return r;
}
int nodes() { return rig_of().nodes(); }
std::string root(int i) { return rig_of().root(i); }
Cmd ctl(int i, const std::string& args) { return rig_of().ctl(i, args); }
std::string long_status(int i) { return rig_of().long_status(i); }
std::string domain_status(int i) { return rig_of().domain_status(i); }
void write_table(int i, const std::set<int>& members, const std::string& suffix = "") {
  ASSERT_TRUE(rig_of().write_table(i, members, suffix));
}
std::set<int> all_nodes() { return rig_of().all_nodes(); }
void prepare(int i) { ASSERT_TRUE(rig_of().prepare(i)); }

bool active(int i) { return rig_of().active(i); }
int kvqd_pid(int i) { return std::atoi(vn_rig::run("pidof " + std::to_string(i) + " kvqd").out.c_str()); }
// The controller refuses to start a broker that is still stopping (its end takes a while on a
// loaded machine): a stop waits for the end, a start for a stop of before to end.
bool stopping(int i) { return ctl(i, "status kvqd").out.find("stopping") != std::string::npos; }
void start(int i) {
  prepare(i);
  EXPECT_TRUE(vn_e2e::eventually([&] { return !stopping(i); }, 60000)) << ctl(i, "status kvqd").out;
  if (!active(i)) ctl(i, "start kvqd");
}
void stop(int i) {
  ctl(i, "stop kvqd");
  EXPECT_TRUE(vn_e2e::eventually([&] { return !active(i) && !stopping(i); }, 60000)) << ctl(i, "status kvqd").out;
}

// The two letters of node j in a domain status ("" when not listed).
std::string letters(const std::string& ds, int j) {
  char num[8];
  std::snprintf(num, sizeof num, "%04d", j);
  std::smatch m;
  std::regex r("  (\\S) (\\S)  0x[0-9a-f]{16}  " + std::string(num) + "  ");
  return std::regex_search(ds, m, r) ? m[1].str() + m[2].str() : "";
}

// Waits until every node of `who` is a member and counts `peers` peers.
bool settled(const std::set<int>& who, int peers, int ms = 60000) {
  return vn_e2e::eventually(
      [&] {
        for (int i : who) {
          std::string ls = long_status(i);
          if (!member(ls) || peer_count(ls) != peers) return false;
        }
        return true;
      },
      ms);
}
std::string tail(const std::string& path) { return vn_e2e::sh("tail -n 12 " + path).out; }
std::string statuses(const std::set<int>& who) {
  std::string s;
  for (int i : who)
    s += "--- node " + std::to_string(i) + "\n" + long_status(i) + domain_status(i) + tail(root(i) + "/var/vn/sxm/sxmmstr.log") +
         tail(root(i) + "/var/vn/IW/log/vq/default");
  return s;
}

// Every node's broker running and joined.
void whole_group() {
  for (int i = 1; i <= nodes(); ++i) start(i);
  ASSERT_TRUE(settled(all_nodes(), nodes() - 1, 90000)) << statuses(all_nodes());
}

class PeerGroupRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vn_rig::up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
    vn_rig::run("heal");
  }
  void TearDown() override {
    vn_rig::run("heal");
    for (int i = 1; i <= nodes(); ++i)
      if (access((root(i) + "/kvqd.ready").c_str(), F_OK) == 0) write_table(i, all_nodes());
  }
};

// The first broker of an empty group proposes the state value with its own node number; the
// later ones take the group's value, so every node shows the first one's number.
TEST_F(PeerGroupRig, FirstBrokerProposesTheStateValueLaterOnesCopyIt) {
  for (int i = 1; i <= nodes(); ++i) {
    prepare(i);
    stop(i);
  }
  const int first = 2;
  start(first);
  ASSERT_TRUE(settled({first}, 0)) << statuses({first});
  for (int i = 1; i <= nodes(); ++i) start(i);
  ASSERT_TRUE(settled(all_nodes(), nodes() - 1, 90000)) << statuses(all_nodes());
  for (int i = 1; i <= nodes(); ++i) {
    std::string ls = long_status(i);
    EXPECT_NE(ls.find("Daemon is connected to group services"), std::string::npos) << ls;
    EXPECT_NE(ls.find("PINST node number      = 0002"), std::string::npos) << "node " << i << "\n" << ls;
    EXPECT_NE(ls.find("\tVersion                = 1\n"), std::string::npos) << ls;
    EXPECT_NE(ls.find("Last requested change  = 0x01"), std::string::npos) << ls;
    std::string ds = domain_status(i);
    for (int j = 1; j <= nodes(); ++j) EXPECT_EQ(letters(ds, j), j == i ? "SS" : "IA") << "node " << i << " sees " << j << "\n" << ds;
  }
}

// A broker killed goes down in every other long status within the failure time; the
// controller starts it again and it rejoins. A partition shows per side, the heal merges.
TEST_F(PeerGroupRig, KillPartHealShowInEveryStatus) {
  whole_group();
  const int n = nodes();
  const int victim = n;
  std::set<int> rest = all_nodes();
  rest.erase(victim);
  // Started for this run without a restart, so that its absence can be seen.
  stop(victim);
  ASSERT_TRUE(settled(rest, n - 2, 30000)) << statuses(rest);
  ASSERT_EQ(ctl(victim, "start kvqd -R").code, 0);
  ASSERT_TRUE(settled(all_nodes(), n - 1, 60000)) << statuses(all_nodes());
  int pid = kvqd_pid(victim);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Token 1000 ms: corosync needs about 2 s; gsd sees the closed socket at once.
  ASSERT_TRUE(settled(rest, n - 2, 15000)) << statuses(rest);
  for (int i : rest) EXPECT_EQ(letters(domain_status(i), victim)[0], 'O') << domain_status(i);
  start(victim);
  ASSERT_TRUE(settled(all_nodes(), n - 1, 90000)) << statuses(all_nodes());

  // Partition: {1, 2} and the rest.
  std::string other;
  std::set<int> left = {1, 2}, right;
  for (int i = 3; i <= n; ++i) {
    other += (other.empty() ? "" : ",") + std::to_string(i);
    right.insert(i);
  }
  ASSERT_EQ(vn_rig::run("part 1,2 " + other).code, 0);
  EXPECT_TRUE(settled(left, 1, 30000)) << statuses(left);
  EXPECT_TRUE(settled(right, static_cast<int>(right.size()) - 1, 30000)) << statuses(right);
  for (int j : right) EXPECT_EQ(letters(domain_status(1), j)[0], 'O') << domain_status(1);
  ASSERT_EQ(vn_rig::run("heal").code, 0);
  EXPECT_TRUE(settled(all_nodes(), n - 1, 90000)) << statuses(all_nodes());
}

// A provider at an older level (instance 15) joining the group is a member at that level:
// up, with the older-level mark.
TEST_F(PeerGroupRig, OlderLevelProviderIsMarked) {
  whole_group();
  const int n = nodes();
  stop(n);
  std::set<int> rest = all_nodes();
  rest.erase(n);
  ASSERT_TRUE(settled(rest, n - 2, 30000)) << statuses(rest);
  // The probe answers every protocol with approve; it joins with the brokers' settings. It
  // stays until its input closes, so that it is still there when each member is looked at.
  vn_rig::Program probe(n, vn_e2e::bin("gsprobe"), {}, root(n) + "/gsprobe.out");
  probe.say("setup");
  probe.say("join kvq_peers 15");
  EXPECT_TRUE(vn_e2e::eventually(
      [&] {
        for (int i : rest)
          if (letters(domain_status(i), n) != "Ia") return false;
        return true;
      },
      30000))
      << statuses(rest) << "--- probe\n" << probe.output();
  for (int i : rest) EXPECT_EQ(peer_count(long_status(i)), n - 1) << statuses({i});
  // Its quit is a failure leave: down again.
  probe.stop();
  EXPECT_TRUE(vn_e2e::eventually([&] { return letters(domain_status(1), n)[0] == 'O'; }, 40000)) << statuses({1});
  start(n);
  ASSERT_TRUE(settled(all_nodes(), n - 1, 90000)) << statuses(all_nodes());
}

// A joiner missing from one member's table is rejected by that member and retries every
// 15 seconds; once the table with it is swapped in, the next attempt gets in.
TEST_F(PeerGroupRig, JoinerMissingFromATableRetriesUntilTheTableHasIt) {
  whole_group();
  const int n = nodes();
  stop(n);
  std::set<int> rest = all_nodes(), without = all_nodes();
  rest.erase(n);
  without.erase(n);
  ASSERT_TRUE(settled(rest, n - 2, 30000)) << statuses(rest);
  write_table(1, without, "old");
  Cmd r = ctl(1, "request kvqd 261 3 -x old");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(letters(domain_status(1), n), "");
  start(n);
  ASSERT_TRUE(vn_e2e::eventually([&] { return kvqd_pid(n) > 0; }, 20000));
  const int joiner = kvqd_pid(n);
  // Rejected attempts: the joiner stays outside for longer than one retry.
  sleep(20);
  EXPECT_FALSE(member(long_status(n))) << long_status(n);
  for (int i : rest) EXPECT_EQ(peer_count(long_status(i)), n - 2) << statuses(rest);
  write_table(1, all_nodes(), "new");
  r = ctl(1, "request kvqd 261 3 -x new");
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_TRUE(settled(all_nodes(), n - 1, 40000)) << statuses(all_nodes());
  // Its retries were joins on its one connection: the same daemon got in.
  EXPECT_EQ(kvqd_pid(n), joiner);
}

// A table swap that adds a node lets it join: until every member's table lists it, the
// members that do not know it reject it.
TEST_F(PeerGroupRig, AddedNodeJoinsAfterTheTableSwap) {
  whole_group();
  const int n = nodes();
  const int added = n >= 4 ? 4 : n;
  stop(added);
  std::set<int> rest = all_nodes(), without = all_nodes();
  rest.erase(added);
  without.erase(added);
  ASSERT_TRUE(settled(rest, n - 2, 30000)) << statuses(rest);
  for (int i : rest) {
    write_table(i, without, "old");
    ASSERT_EQ(ctl(i, "request kvqd 261 3 -x old").code, 0);
  }
  start(added);
  sleep(5);
  EXPECT_FALSE(member(long_status(added)));
  for (int i : rest) {
    write_table(i, all_nodes(), "add");
    Cmd r = ctl(i, "request kvqd 261 3 -x add");
    ASSERT_EQ(r.code, 0) << r.out;
  }
  ASSERT_TRUE(settled(all_nodes(), n - 1, 60000)) << statuses(all_nodes());
  for (int i : rest) EXPECT_EQ(letters(domain_status(i), added), "IA") << domain_status(i);
}

// A node added to the running domain: every node's corosync.conf lists it and the running
// corosyncs reload theirs (the group goes on meanwhile); once the members' tables list it,
// its broker joins the peer group.
TEST_F(PeerGroupRig, NodeAddedByACorosyncReloadJoins) {
  whole_group();
  const int n = nodes();
  std::set<int> before = all_nodes();
  Cmd a = vn_rig::run("add-node");
  ASSERT_EQ(a.code, 0) << a.out;
  const int added = n + 1;
  ASSERT_EQ(nodes(), added);
  for (int i : before) EXPECT_EQ(peer_count(long_status(i)), n - 1) << statuses(before);
  for (int i : before) {
    write_table(i, all_nodes(), "add");
    Cmd r = ctl(i, "request kvqd 261 3 -x add");
    ASSERT_EQ(r.code, 0) << r.out;
  }
  start(added);
  ASSERT_TRUE(settled(all_nodes(), added - 1, 90000)) << statuses(all_nodes());
  for (int i : before) EXPECT_EQ(letters(domain_status(i), added), "IA") << domain_status(i);
  EXPECT_EQ(letters(domain_status(added), 1), "IA") << domain_status(added);
}

// The broker's trace on node i, as the trace report prints it.
std::string trace(int i) {
  return vn_e2e::sh(vn_e2e::bin("tracereport") + " " + root(i) + "/var/vn/IW/log/vq/trace").out;
}

// A member lost while blocks to it are unsettled waits for them (0x4 beside 0x2) before its
// recovery. The blocks: a peer-domain command sent after the member was cut off, which the
// ring can carry only once it re-forms without that member, so it settles only when the
// broker gives it up, after the failure. Healed, the member is let in again (a member with
// blocks still unsettled would be voted out).
TEST_F(PeerGroupRig, MemberLostWithUnsettledBlocksAwaitsRecovery) {
  whole_group();
  const int n = nodes();
  const int victim = n, sender = 1;
  std::set<int> rest = all_nodes();
  rest.erase(victim);
  ASSERT_EQ(vn_rig::run("cut " + std::to_string(victim)).code, 0);
  const std::string cmd = vn_rig::cmd("exec " + std::to_string(sender) + " env VN_MANAGEMENT_SCOPE=2 timeout 60 " +
                                      vn_e2e::bin("kvqlist-api") + " -i -s VN.TestTypes::::I32") + " >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(settled(rest, n - 2, 30000)) << statuses(rest);
  const std::string down = "member down node=" + std::to_string(victim) + " instance=0 status=0x0006";
  EXPECT_TRUE(vn_e2e::eventually([&] { return trace(sender).find(down) != std::string::npos; }, 10000)) << trace(sender);
  // The broker gives the block up now that the member failed: it settles and the recovery
  // that waited runs.
  const std::regex recovered("recovery (of node " + std::to_string(victim) + " |\\(no peer recovery yet\\) \\(" +
                             std::to_string(victim) + ", )");
  EXPECT_TRUE(vn_e2e::eventually(
      [&] {
        std::string t = trace(sender);
        size_t at = t.find(down);
        return at != std::string::npos && std::regex_search(t.substr(at), recovered);
      },
      10000))
      << trace(sender);
  ASSERT_EQ(vn_rig::run("heal").code, 0);
  ASSERT_TRUE(settled(all_nodes(), n - 1, 90000)) << statuses(all_nodes());
}

// At "dcfg" trace level 2 the broker dumps the whole peer-domain table it loads: the anchor,
// then every node with its number and names.
TEST_F(PeerGroupRig, TraceLevelTwoDumpsTheWholeTable) {
  whole_group();
  const int n = nodes(), node = 1;
  stop(node);
  const std::string nd = rig_of().dir + "/n" + std::to_string(node);
  Cmd c = ctl(node, "start kvqd -R -a 'node-exec " + nd + " " + vn_e2e::bin("kvqd") + " -d gsi=1 -d dcfg=2'");
  ASSERT_EQ(c.code, 0) << c.out;
  ASSERT_TRUE(settled(all_nodes(), n - 1, 60000)) << statuses(all_nodes());
  const std::string t = trace(node);
  EXPECT_NE(t.find("Configuration Table Anchor  cfgtp = 0x"), std::string::npos) << t;
  EXPECT_NE(t.find("table type = 4  seq_no = 0  size = " + std::to_string(36 * n) + "  count = " + std::to_string(n)),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("Shared Resource Cluster Node Table"), std::string::npos) << t;
  for (int j = 1; j <= n; ++j) {
    char id[32];
    std::snprintf(id, sizeof id, "node ID = 0x%016llx", static_cast<unsigned long long>(vn_rig_kvqd::Rig::node_id(j)));
    EXPECT_NE(t.find(id), std::string::npos) << t;
    EXPECT_TRUE(std::regex_search(t, std::regex("node number = " + std::to_string(j) + "\\s+node status")));
    EXPECT_NE(t.find(std::string("n").append(std::to_string(j))), std::string::npos);
  }
  stop(node);
  start(node);
  ASSERT_TRUE(settled(all_nodes(), n - 1, 60000)) << statuses(all_nodes());
}

// Losing gsd ends the broker; the controller starts it again, it waits for gsd (set-up
// retried every 5 seconds) and rejoins.
TEST_F(PeerGroupRig, GsdStoppedEndsTheBrokerWhichRejoins) {
  whole_group();
  const int n = nodes();
  const int node = 2;
  int pid = kvqd_pid(node);
  ASSERT_GT(pid, 0);
  Cmd s = ctl(node, "stop vngpvs");
  ASSERT_EQ(s.code, 0) << s.out;
  EXPECT_TRUE(vn_e2e::eventually([&] { return kvqd_pid(node) != pid; }, 20000));
  std::set<int> rest = all_nodes();
  rest.erase(node);
  EXPECT_TRUE(settled(rest, n - 2, 30000)) << statuses(rest);
  EXPECT_TRUE(vn_e2e::eventually([&] { return long_status(node).find("Daemon is not connected to group services") != std::string::npos; }, 20000))
      << long_status(node);
  ASSERT_EQ(vn_rig::run("start " + std::to_string(node) + " vngpvs").code, 0);
  ASSERT_TRUE(settled(all_nodes(), n - 1, 90000)) << statuses(all_nodes());
}

}  // namespace
