// Node-group names in node maps, the node-group tree, local node names of sessions and the
// translation of node IDs into node names for clients.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_env.h"
#include "kvqd_domain.h"
#include "kvqd_utils.h"
#include "kvqd_vqputils_cmd.h"

namespace {

using cmdtest::bits;

// Management domain: nodes 1 to 5 in a table of 8, and the groups below. Node 7 has no entry.
class NodeGroups : public ::testing::Test {
 protected:
  cmdtest::TestDomain domain;
  cluster_domain_info_t *d = nullptr;
  void SetUp() override {
    init_cluster_domain_info();
    domain.install(1, NT_MANAGED_NODE, 8,
                   {{0x100000001ull, nullptr, NT_MANAGED_NODE, 1, NODE_F_UP, 13, "n1"},
                    {0x100000002ull, nullptr, NT_MANAGED_NODE, 2, NODE_F_UP, 13, "n2"},
                    {0x100000003ull, nullptr, NT_MANAGED_NODE, 3, NODE_F_UP, 13, "n3"},
                    {0x100000004ull, nullptr, NT_MANAGED_NODE, 4, NODE_F_UP, 13, "n4"},
                    {0x100000005ull, nullptr, NT_MANAGED_NODE, 5, NODE_F_UP, 13, "n5"}});
    d = domain.domain();
    group("g12", {1, 2});
    group("g2", {2});
    group("g345", {3, 4, 5});
    group("n5", {1});          // a group named like a node: the group is looked up first
    group("stale", {7});       // a number without a node adds nothing
    group("empty", {});
  }
  void TearDown() override {
    clear_node_groups(d);
    free_node_ID_hash_table();
    init_cluster_domain_info();
  }
  void group(const char *name, std::vector<uint16_t> members) {
    ASSERT_EQ(add_node_group(d, make_node_group(name, members.data(),
                                                static_cast<uint32_t>(members.size()))),
              1);
  }
};

TEST_F(NodeGroups, ArgumentModeNamesGroupsNodesAndNodeIDs) {
  struct Case {
    std::vector<const char *> names;
    std::vector<uint32_t> want;  // empty: the walk stops
    const char *failing;
  } cases[] = {
      {{"g12"}, {1, 2}, nullptr},
      {{"n3", "g12"}, {1, 2, 3}, nullptr},
      {{"g12", "n2"}, {1, 2}, nullptr},  // a node already set is no failure
      {{"n5"}, {1}, nullptr},
      {{"0x100000004"}, {4}, nullptr},   // the hexadecimal form of a node's ID
      {{"100000003", "g2"}, {2, 3}, nullptr},
      // A group whose nodes are all set already stops the walk and is reported.
      {{"g12", "g2", "n4"}, {}, "g2"},
      {{"n2", "g2"}, {}, "g2"},
      {{"g345", "g12", "g345"}, {}, "g345"},
      {{"stale"}, {}, "stale"},
      {{"empty"}, {}, "empty"},
      {{"g12", "nobody"}, {}, "nobody"},
      {{"0x100000007"}, {}, "0x100000007"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.names[0]);
    const char *bad = "untouched";
    vqp_bit_map_t *m = make_node_bit_map_from_names(
        d, 0, c.names.data(), static_cast<uint32_t>(c.names.size()), &bad);
    EXPECT_EQ(bits(m), c.want);
    if (c.failing) {
      EXPECT_STREQ(bad, c.failing);
    } else {
      EXPECT_EQ(bad, nullptr);
    }
    if (m) {
      EXPECT_EQ(m->count, c.want.size());
    }
    std::free(m);
  }
}

TEST_F(NodeGroups, ProbeModeSkipsWhatAddsNothing) {
  const char *names[] = {"g2", "g12", "stale", "nobody", "0x100000003", "n4"};
  vqp_bit_map_t *m = make_node_bit_map_from_names(d, 1, names, 6, nullptr);
  EXPECT_EQ(bits(m), (std::vector<uint32_t>{1, 2, 4}));  // IDs are read in argument mode only
  std::free(m);
  const char *none[] = {"stale", "empty"};
  EXPECT_EQ(make_node_bit_map_from_names(d, 1, none, 2, nullptr), nullptr);
}

TEST_F(NodeGroups, TreeKeepsOneGroupPerName) {
  const uint16_t other[] = {5};
  EXPECT_EQ(add_node_group(d, make_node_group("g2", other, 1)), 0);
  const node_group_t *g = get_node_group(d, "g2");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->count, 1u);
  EXPECT_EQ(g->nodes[0], 2u);
  EXPECT_EQ(g->eye_catcher, NODE_GROUP_EYE);
  EXPECT_EQ(get_node_group(d, "g"), nullptr);
  EXPECT_EQ(get_node_group(&cluster_domain_info[0], "g2"), nullptr);  // no tree there
  clear_node_groups(d);
  EXPECT_EQ(d->name2_tree, nullptr);
  const char *names[] = {"g12"};
  const char *bad = nullptr;
  EXPECT_EQ(make_node_bit_map_from_names(d, 0, names, 1, &bad), nullptr);
  EXPECT_STREQ(bad, "g12");
}

// ---- local node names of sessions -------------------------------------------------------------

struct Sess {
  log_conn_cb_t lc{};
  Sess(int socket, uint16_t peer_node, void *domain) {
    lc.eye_catcher = LCCB_EYE;
    lc.socket = socket;
    lc.peer_node = peer_node;
    lc.domain_info = domain;
    lc.node_name = "old";
    lc.index = save_ptr_get_index(&idxctrl_log_conn_cb, &lc);
  }
  ~Sess() { remove_ptr_for_index(&idxctrl_log_conn_cb, lc.index); }
};

TEST_F(NodeGroups, LocalNodeNamesFollowTheDomainMode) {
  // Mode 2 names come from the management-control-point table.
  uint32_t mcp_table[2] = {0, NT_MCP};
  node_ID_info_t mcp{0x200000002ull, nullptr, NT_MCP, 2, NODE_F_UP, 13, "mcp2"};
  node_ID_info_t *mcp_nodes[3] = {nullptr, nullptr, &mcp};
  cluster_domain_info[2].config_table = mcp_table;
  cluster_domain_info[2].nodes_by_number = mcp_nodes;
  cluster_domain_info[2].node_count = 3;
  struct Case {
    int mode;
    int socket;
    uint16_t peer_node;
    bool same_domain;
    const char *want;
  } cases[] = {
      {0, 5, 0, true, "local"},  {0, -1, 3, true, "local"},  {0, 5, 0, false, "old"},
      {1, 5, 0, true, "local"},  {1, -1, 3, true, "old"},    {2, -1, 2, true, "mcp2"},
      {2, 5, 0, true, "old"},    {2, -1, 9, true, Unknown_Node_Name},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " socket " << c.socket);
    cluster_domain_info_t *dom = &cluster_domain_info[c.mode];
    Sess s(c.socket, c.peer_node, c.same_domain ? dom : &cluster_domain_info[c.mode == 0 ? 1 : 0]);
    update_local_node_names(dom, "local");
    EXPECT_STREQ(s.lc.node_name, c.want);
  }
}

// ---- node IDs to names ---------------------------------------------------------------------------

std::vector<uint8_t> id_value(std::vector<uint64_t> ids) {
  std::vector<uint8_t> v(8 + 8 * ids.size(), 0);
  uint32_t n = static_cast<uint32_t>(ids.size());
  std::memcpy(v.data(), &n, 4);
  if (!ids.empty()) std::memcpy(v.data() + 8, ids.data(), 8 * ids.size());  // data() may be null
  return v;
}

// Reads a string-array value back, checking that every offset and length lies inside it.
std::vector<std::string> names_of(const void *value, uint32_t size) {
  const auto *p = static_cast<const uint8_t *>(value);
  uint32_t n;
  std::memcpy(&n, p, 4);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t off, len;
    std::memcpy(&off, p + 8 + 8 * i, 4);
    std::memcpy(&len, p + 12 + 8 * i, 4);
    EXPECT_LE(off + len, size);
    EXPECT_EQ(p[off + len - 1], 0);
    out.emplace_back(reinterpret_cast<const char *>(p + off));
  }
  return out;
}

TEST_F(NodeGroups, NodeIDsBecomeNamesOfTheSessionDomain) {
  uint64_t saved_id = node_ID;
  char *saved_name = local_node_names[0];
  static char here[] = "here";
  node_ID = 0x100000003ull;
  local_node_names[0] = here;
  log_conn_cb_t lc{};
  cmd_trkng_blk_t ctb{};
  ctb.session = &lc;
  struct Case {
    void *domain;
    uint32_t flags;
    std::vector<uint64_t> ids;
    std::vector<std::string> want;
  } cases[] = {
      {d, 0, {0x100000002ull, 0x100000009ull, 0x100000005ull},
       {"n2", Unknown_Node_Name, "n5"}},
      // No domain: only the local node has a name.
      {nullptr, 0, {0x100000003ull, 0x100000002ull}, {"here", Unknown_Node_Name}},
      // Commands to management-node peer domains use the peer domain only when in one.
      {d, 0x80004000u, {0x100000002ull}, {"n2"}},
      {d, 0, {}, {}},
  };
  for (const Case &c : cases) {
    lc.domain_info = c.domain;
    ctb.flags = c.flags;
    auto ids = id_value(c.ids);
    void *out = nullptr;
    uint32_t size = xlate_node_ID_to_NNL(&ctb, ids.data(), &out);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(size % 8, 0u);
    EXPECT_EQ(names_of(out, size), c.want);
    std::free(out);
  }
  // In a peer domain the same command reads the peer domain's table (none here).
  kvqd_flags |= KVQD_F_SR;
  lc.domain_info = d;
  ctb.flags = 0x80004000u;
  auto ids = id_value({0x100000002ull, 0x100000003ull});
  void *out = nullptr;
  uint32_t size = xlate_node_ID_to_NNL(&ctb, ids.data(), &out);
  EXPECT_EQ(names_of(out, size), (std::vector<std::string>{Unknown_Node_Name, "here"}));
  std::free(out);
  kvqd_flags &= ~KVQD_F_SR;
  node_ID = saved_id;
  local_node_names[0] = saved_name;
}

}  // namespace
