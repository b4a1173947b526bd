// Adding machines to a peer domain from the front door, on a rig of three domain nodes and two
// machines beside them ("rig up 5 --domain 3"). A define request of ZRQ.PeerNode reaches a
// node that is not the group leader, which hands it to the leader; the leader harvests the
// machine (its test manager answers with the machine's real values), proposes the change, and
// every node commits it: one configuration version more, the new machine list (corosync
// reloaded), the broker's node table swapped in. The leader then places the whole
// configuration on the machine (InitConfig, recorded there); the kit applies it as the
// machine's daemon would, the machine joins the ring and its daemon joins the group with the
// group's version. The rig (VN_RIG_DIR) is the suite's CTest fixture; each suite a rig of its
// own, as each adds its machines once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "vn/di.h"
#include "vn/rmf_vustream.h"
#include "vn_e2e.h"
#include "vn_rig_addnode.h"

namespace {

using vn_rig_addnode::Element;
using vn_rig_addnode::Rig;
namespace vu = vorn_rmf::core::vu;

const Rig& rig() {
  static const Rig r = Rig::of_env();
  return r;
}

// The broker's domain node table of node i: number -> node id.
std::map<int, uint64_t> table_of(int i) {
  vn::di::Table t;
  std::map<int, uint64_t> out;
  vn::di::Failure f;
  if (vn::di::read_table(rig().table_path(i), vn::di::kPeerNodes, true, t, f) != 0) return out;
  for (const auto& e : t.entries) out[e.node_number] = e.node_id;
  return out;
}

// The node numbers node i's listing gives the node named `name` ("" when it lists none).
std::string numbers_of(int i, const std::string& name) {
  vn_e2e::Cmd c = rig().in_root(i, "VN_MANAGEMENT_SCOPE=1 " + vn_e2e::bin("kvqlist-api") + " -i -D '|' -s 'ZRQ.PeerNode::Name==\"" +
                                       name + "\"::NodeList' 2>&1");
  std::string s = c.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '|')) s.pop_back();
  return s;
}

// Node i's broker has the table naming node number n loaded (its peer-domain status).
bool broker_lists(int i, int n) {
  char num[8];
  std::snprintf(num, sizeof num, "%04d", n);
  return std::regex_search(rig().domain_status(i), std::regex(std::string("0x[0-9a-f]{16}  ") + num + "  "));
}

// Corosync's loaded node list on node i holds node id `n`.
bool corosync_lists(int i, int n) {
  return vn_rig::run("exec " + std::to_string(i) + " corosync-cmapctl -b nodelist.node").out.find("nodeid (u32) = " +
                                                                                                 std::to_string(n)) !=
         std::string::npos;
}

class AddNodeRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig().mixed()) << "no rig with machines beside its domain in VN_RIG_DIR (root and namespaces needed)";
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(rig().members(), 3) << "each suite adds its machines to a fresh rig once";
    ASSERT_EQ(rig().form_domain(), "");
    version_ = rig().config_version(1);
    ASSERT_NE(version_, ~0ull);
  }

  // The define request in node `from` at peer-domain scope; its output and exit code.
  static vn_e2e::Cmd define(int from, const std::string& operand) {
    return vn_rig::run("exec " + std::to_string(from) + " env VN_MANAGEMENT_SCOPE=2 " + vn_e2e::bin("kvqcreate-api") +
                       " '" + operand + "' 2>&1");
  }

  // What every node shows once `added` are committed, before any of them runs: one version
  // more, corosync's node list and the broker's table naming each of them under its number.
  void committed(const std::set<int>& added) const {
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(vn_e2e::eventually([&] { return rig().config_version(i) == version_ + 1; }, 30000))
          << "node " << i << " commits one version\n" << rig().picture(i);
      for (int n : added) {
        EXPECT_TRUE(vn_e2e::eventually([&] { return corosync_lists(i, n); }, 30000))
            << "node " << i << "'s corosync reloaded with node " << n;
        EXPECT_EQ(table_of(i).count(n), 1u) << "node " << i << "'s broker table names node " << n;
        EXPECT_TRUE(broker_lists(i, n)) << "node " << i << "'s broker swapped its table in\n" << rig().domain_status(i);
      }
    }
  }

  // InitConfig on machine m: its number and the whole configuration (every node, the machine
  // list naming the new ones).
  void seeded(int m, const std::set<int>& added) const {
    const std::vector<Element> in = rig().init_config(m);
    ASSERT_GE(in.size(), 12u) << rig().manager_log(m);
    EXPECT_EQ(in[2].text, std::to_string(m));
    const std::string bytes = vn_rig_addnode::unhex(in[8].text);
    vu::Stream s;
    ASSERT_EQ(vu::read_stream({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, s), "");
    EXPECT_TRUE(s.flags & vu::kFull) << "the whole configuration, not a change";
    EXPECT_EQ(s.target, version_ + 1);
    int nodes = 0;
    std::string machines;
    for (const vu::Record& r : s.records) {
      if (r.type == vu::kAdd && r.obj == 3) ++nodes;
      if (r.type == vu::kFile && r.obj == 6 && r.bytes) machines.assign(r.bytes->begin(), r.bytes->end());
    }
    EXPECT_EQ(nodes, static_cast<int>(3 + added.size()));
    for (int n : added) EXPECT_NE(machines.find("nodeid: " + std::to_string(n) + "\n"), std::string::npos) << machines;
  }

  // The machines placed in order, each joining with the group's version; then every node lists
  // each one under its number.
  void joined(std::map<int, std::unique_ptr<vn_rig::Program>>& managers, const std::map<int, std::string>& names) {
    for (auto& [m, mgr] : managers) {
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_EQ(rig().place(m, mgr), "") << rig().picture(m);
      // Every member's table named it before its broker started: it joins the brokers' group
      // at once, not at a retry 15 s later.
      ASSERT_TRUE(vn_e2e::eventually([&] { return vn_rig_kvqd::member(rig().long_status(m)); }, 30000))
          << rig().long_status(m);
      EXPECT_LT(vn_rig_domain::ms_since(t0), 15000) << "node " << m << "'s broker joined at a retry";
      ASSERT_TRUE(vn_e2e::eventually([&] { return rig().providers(m) == rig().members(); }, 90000))
          << rig().pictures(rig().all_nodes());
      EXPECT_EQ(rig().config_version(m), version_ + 1);
      EXPECT_EQ(rig().leader(m), 1);
    }
    for (int i = 1; i <= rig().members(); ++i)
      for (const auto& [m, name] : names) {
        EXPECT_TRUE(broker_lists(i, m)) << "node " << i << "'s broker lists node " << m;
        EXPECT_TRUE(vn_e2e::eventually([&] { return numbers_of(i, name) == "{" + std::to_string(m) + "}"; }, 10000))
            << "node " << i << " lists " << name << ": " << numbers_of(i, name);
      }
  }

  // Whether node i's daemon ran the harvest of new nodes (its trace says so).
  static bool harvested(int i) { return rig().trace(i).find("doParallelOperation HarvestRemoteNodes") != std::string::npos; }

  unsigned long long version_ = 0;
};

// Node 4 alone, asked on a node that is not the group leader.
TEST_F(AddNodeRig, OneMachineThroughANonLeader) {
  std::string why;
  std::map<int, std::unique_ptr<vn_rig::Program>> managers;
  managers[4] = rig().machine(4, &why);
  ASSERT_TRUE(managers[4]) << why;
  const std::string a4 = rig().addr(4);
  vn_e2e::Cmd c = define(2, "ZRQ.PeerNode::Name::" + a4);
  ASSERT_EQ(c.code, 0) << c.out << rig().pictures({1, 2});
  EXPECT_TRUE(std::regex_search(c.out, std::regex("0x[0-9a-f]{4} 0x[0-9a-f]{4}"))) << "the new node's handle\n" << c.out;
  // Served by the leader: it harvested the machine, node 2 did nothing of the request itself.
  EXPECT_TRUE(harvested(1));
  EXPECT_FALSE(harvested(2));
  ASSERT_NO_FATAL_FAILURE(committed({4}));
  ASSERT_NO_FATAL_FAILURE(seeded(4, {4}));
  ASSERT_NO_FATAL_FAILURE(joined(managers, {{4, a4}}));
}

// Nodes 4 and 5 in one request on the group leader: node 4 by Name with its number in NodeList,
// node 5 in the options with its number and flags.
TEST_F(AddNodeRig, TwoMachinesInOneRequest) {
  std::string why;
  std::map<int, std::unique_ptr<vn_rig::Program>> managers;
  for (int m : {4, 5}) {
    managers[m] = rig().machine(m, &why);
    ASSERT_TRUE(managers[m]) << why;
  }
  const std::string a4 = rig().addr(4), a5 = rig().addr(5);
  vn_e2e::Cmd c = define(1, "ZRQ.PeerNode::Name::" + a4 + "::NodeList::{4}::::(VN_CHAR_PTR_ARRAY)::{" + a5 +
                                "}::(VN_UINT32_ARRAY)::{5}::(VN_UINT32)::0::(VN_UINT32_ARRAY)::{1}::(VN_UINT32_ARRAY)::{1}");
  ASSERT_EQ(c.code, 0) << c.out << rig().pictures({1});
  ASSERT_NO_FATAL_FAILURE(committed({4, 5}));
  for (int m : {4, 5}) ASSERT_NO_FATAL_FAILURE(seeded(m, {4, 5}));
  ASSERT_NO_FATAL_FAILURE(joined(managers, {{4, a4}, {5, a5}}));
}

// Requests the leader refuses whole (no continue-on-error): the combined error names each
// problem under the node's name, and nothing changes on any node (version, broker table,
// corosync's node list). The machine's code level comes through the installed-version seam.
TEST_F(AddNodeRig, RefusalsChangeNothing) {
  const std::string a4 = rig().addr(4), a4b = rig().addr(4, 1);
  const struct {
    const char* what;
    const char* level;  // node 4's installed code level ("" the build's)
    std::string operand;
    std::vector<std::string> errors;
  } rows[] = {
      {"a name that does not resolve", "", "ZRQ.PeerNode::Name::no-such-node.invalid", {"2632-077", "2632-043"}},
      {"a code level below the domain's", "2.4.0.0", "ZRQ.PeerNode::Name::" + a4, {"2632-077", "2632-071"}},
      {"one machine under two of its addresses", "",
       "ZRQ.PeerNode::Name::" + a4 + "::::(VN_CHAR_PTR_ARRAY)::{" + a4b + "}", {"2632-077", "2632-067"}},
  };
  const std::string seam = rig().root(4) + "/var/vn/cfg/test_installed_version";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (*r.level)
      std::ofstream(seam, std::ios::trunc) << r.level << "\n";
    else
      unlink(seam.c_str());
    std::string why;
    auto mgr = rig().machine(4, &why);
    ASSERT_TRUE(mgr) << why;
    vn_e2e::Cmd c = define(1, r.operand);
    EXPECT_NE(c.code, 0) << c.out;
    for (const std::string& e : r.errors) EXPECT_NE(c.out.find(e), std::string::npos) << e << "\n" << c.out;
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(rig().config_version(i), version_) << "node " << i;
      EXPECT_EQ(table_of(i).count(4), 0u) << "node " << i;
      EXPECT_FALSE(broker_lists(i, 4)) << "node " << i;
      EXPECT_FALSE(corosync_lists(i, 4)) << "node " << i;
    }
    EXPECT_TRUE(rig().init_config(4).empty()) << "no machine is seeded";
  }
  unlink(seam.c_str());
}

}  // namespace
