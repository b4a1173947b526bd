// Removing nodes from a five-node domain rig ("rig up 5 --domain 5"), from the front door. Node
// 3 is stopped (daemon and broker) and removed with an undefine request asked on node 2, which
// hands it to the group leader; node 5 is stopped and removed with the class action
// DelMultipleNodes. Each time every remaining node commits one version more, its listing, its
// broker's node table and its corosync's member list lose the node (the broker takes the table
// once the removed node's recovery is over). Node 3 restarted with its old configuration is
// kept out by the others; turned into a bare machine again and added back with NodeList 3, it
// joins under its old node id.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "vn/di.h"
#include "vn_e2e.h"
#include "vn_rig_addnode.h"

namespace {

using vn_rig_addnode::Rig;

const Rig& rig() {
  static const Rig r = Rig::of_env();
  return r;
}

// Node i's broker's node table: number -> node id.
std::map<int, uint64_t> table(int i) {
  vn::di::Table t;
  vn::di::Failure f;
  std::map<int, uint64_t> out;
  if (vn::di::read_table(rig().table_path(i), vn::di::kPeerNodes, true, t, f) == 0)
    for (const auto& e : t.entries) out[e.node_number] = e.node_id;
  return out;
}

// The node ids node i's corosync runs with in its node list.
std::set<int> ring(int i) {
  const std::string out = vn_rig::run("exec " + std::to_string(i) + " corosync-cmapctl -b nodelist.node").out;
  std::set<int> ids;
  static const std::regex id("nodeid \\(u32\\) = ([0-9]+)");
  for (std::sregex_iterator it(out.begin(), out.end(), id), end; it != end; ++it) ids.insert(std::stoi((*it)[1]));
  return ids;
}

// The node names node i lists.
std::set<std::string> listed(int i) {
  vn_e2e::Cmd c = rig().in_root(i, "VN_MANAGEMENT_SCOPE=1 " + vn_e2e::bin("kvqlist-api") + " -i -D '|' -s 'ZRQ.PeerNode::::Name' 2>&1");
  std::set<std::string> names;
  static const std::regex name("^\"?([A-Za-z0-9._-]+)\"?\\|?$");
  std::istringstream lines(c.out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, name)) names.insert(m[1]);
  }
  return names;
}

// A request at peer-domain scope in node `from`.
vn_e2e::Cmd ask(int from, const std::string& cmd) {
  return vn_rig::run("exec " + std::to_string(from) + " env VN_MANAGEMENT_SCOPE=2 " + cmd + " 2>&1");
}

class RemoveRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig().mixed()) << "no domain rig in VN_RIG_DIR (root and namespaces needed)";
    ::signal(SIGPIPE, SIG_IGN);
  }

  // Node n stopped (its daemon and broker) until every other member lists it offline.
  static void stopped(int n, const std::set<int>& others) {
    ASSERT_TRUE(rig().stop_drm(n));
    ASSERT_TRUE(rig().stop(n, "kvqd", "kvqd"));
    for (int i : others)
      ASSERT_TRUE(vn_e2e::eventually([&] { return rig().op_state(i, n) == 2; }, 60000))
          << "node " << i << " sees node " << n << " offline\n" << rig().picture(i);
  }

  // What every remaining node shows once `gone` left at `version`.
  static void shrunk(const std::set<int>& left, const std::set<int>& gone, unsigned long long version) {
    std::set<std::string> names;
    for (int j : left) names.insert("n" + std::to_string(j));
    for (int i : left) {
      SCOPED_TRACE("node " + std::to_string(i));
      EXPECT_TRUE(vn_e2e::eventually([&] { return rig().config_version(i) == version; }, 30000)) << rig().picture(i);
      EXPECT_TRUE(vn_e2e::eventually([&] { return listed(i) == names; }, 30000));
      // The broker refuses to drop a node while its recovery waits: the daemon offers the
      // table again until it takes it.
      EXPECT_TRUE(vn_e2e::eventually(
          [&] {
            auto t = table(i);
            for (int g : gone)
              if (t.count(g)) return false;
            return t.size() == left.size();
          },
          90000))
          << rig().domain_status(i);
      EXPECT_TRUE(vn_e2e::eventually(
          [&] {
            std::set<int> r = ring(i);
            for (int g : gone)
              if (r.count(g)) return false;
            return r == left;
          },
          30000))
          << "corosync reloaded without the removed nodeids\n" << rig().rig("conf " + std::to_string(i)).out;
    }
    for (int i : left) EXPECT_EQ(rig().providers(i), static_cast<int>(left.size())) << "node " << i;
  }
};

// Node 3 through an undefine request asked on node 2 (not the leader), node 5 through
// DelMultipleNodes on the leader; then node 3's old configuration is kept out.
TEST_F(RemoveRig, UndefineThenDelMultipleNodes) {
  ASSERT_EQ(rig().members(), 5);
  ASSERT_EQ(rig().form_domain(), "");
  const unsigned long long v0 = rig().config_version(1);
  ASSERT_NE(v0, ~0ull);

  ASSERT_NO_FATAL_FAILURE(stopped(3, {1, 2, 4, 5}));
  vn_e2e::Cmd c = ask(2, vn_e2e::bin("kvqdelete-api") + " -s 'ZRQ.PeerNode::Name==\"n3\"'");
  ASSERT_EQ(c.code, 0) << c.out << rig().pictures({1, 2});
  EXPECT_NE(rig().trace(1).find("RemoveConfigRemoteNodes"), std::string::npos) << "the leader served it";
  EXPECT_EQ(rig().trace(2).find("RemoveConfigRemoteNodes"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(shrunk({1, 2, 4, 5}, {3}, v0 + 1));

  // An online node is refused by name and nothing changes.
  c = ask(1, vn_e2e::bin("kvqinvoke-api") + " -c 'ZRQ.PeerNode::::DelMultipleNodes::NodeNames::{n4}::Forced::0'");
  EXPECT_NE(c.code, 0);
  EXPECT_NE(c.out.find("2632-026"), std::string::npos) << c.out;
  EXPECT_EQ(rig().config_version(1), v0 + 1);

  ASSERT_NO_FATAL_FAILURE(stopped(5, {1, 2, 4}));
  c = ask(1, vn_e2e::bin("kvqinvoke-api") + " -c 'ZRQ.PeerNode::::DelMultipleNodes::NodeNames::{n5}::Forced::0'");
  ASSERT_EQ(c.code, 0) << c.out << rig().pictures({1});
  ASSERT_NO_FATAL_FAILURE(shrunk({1, 2, 4}, {3, 5}, v0 + 2));

  // Node 3's broker restarted with its old table: no member lists it, it stays out.
  ASSERT_TRUE(rig().start(3, "kvqd"));
  EXPECT_FALSE(vn_e2e::eventually([&] { return vn_rig_kvqd::member(rig().long_status(3)); }, 20000))
      << rig().long_status(3);
  for (int i : {1, 2, 4}) EXPECT_EQ(vn_rig_kvqd::peer_count(rig().long_status(i)), 3) << "node " << i;
}

// Node 3, a bare machine again (its domain files gone, its ring left), added back with
// NodeList 3: it joins under its old node id and number.
TEST_F(RemoveRig, RemovedNodeAddedBackUnderItsNumber) {
  if (table(1).count(3) || !table(1).count(1)) GTEST_SKIP() << "needs the removal of the test before";
  const unsigned long long v = rig().config_version(1);
  for (const char* sub : {"kvqd", "vngpvs", "vntpvs"}) ASSERT_TRUE(rig().stop(3, sub, sub)) << sub;
  vn_e2e::sh("rm -rf " + rig().root(3) + "/var/vn/" + rig().domain() + " " + rig().root(3) + "/addnode.ready " +
             rig().root(3) + "/drm.ready");
  std::string why;
  auto mgr = rig().machine(3, &why);
  ASSERT_TRUE(mgr) << why;
  const std::string a3 = rig().addr(3);
  vn_e2e::Cmd c = ask(1, vn_e2e::bin("kvqcreate-api") + " 'ZRQ.PeerNode::Name::" + a3 + "::NodeList::{3}'");
  ASSERT_EQ(c.code, 0) << c.out << rig().pictures({1});
  for (int i : {1, 2, 4})
    EXPECT_TRUE(vn_e2e::eventually([&] { return rig().config_version(i) == v + 1; }, 30000)) << rig().picture(i);
  ASSERT_EQ(rig().place(3, mgr), "") << rig().picture(3);
  for (int i : {1, 2, 3, 4}) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_TRUE(vn_e2e::eventually([&] { return table(i).count(3) && table(i)[3] == Rig::node_id(3); }, 60000));
    EXPECT_TRUE(vn_e2e::eventually([&] { return ring(i) == std::set<int>{1, 2, 3, 4}; }, 60000));
  }
  EXPECT_TRUE(vn_e2e::eventually([&] { return vn_rig_kvqd::member(rig().long_status(3)); }, 60000))
      << rig().long_status(3);
  EXPECT_TRUE(vn_e2e::eventually([&] { return rig().providers(3) == 4; }, 90000)) << rig().pictures({1, 3});
}

}  // namespace
