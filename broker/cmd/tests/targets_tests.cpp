// Command targets: node bit maps, node lists, routing kinds, batch targets and the
// functional-level test for batches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd_env.h"
#include "kvqd_domain.h"
#include "kvqd_vqputils_cmd.h"

using namespace cmdtest;

namespace {

// A probe result block of number pairs.
std::vector<uint64_t> probe(std::initializer_list<uint64_t> pairs, int polarity = 0) {
  // The first two elements are the 16-byte header and the values follow from index 2. The header's
  // count is the number of values, so two pairs give 4. Using uint64_t elements keeps the block
  // aligned for as_probe().
  std::vector<uint64_t> b(2 + pairs.size());
  cu_expr_probe_t h{polarity, VN_UINT32, static_cast<uint32_t>(pairs.size()), 0};
  std::memcpy(b.data(), &h, 16);
  size_t i = 2;
  for (uint64_t v : pairs) b[i++] = v;
  return b;
}
// Only a view of the vector, which has to outlive every use of the result.
const cu_expr_probe_t *as_probe(const std::vector<uint64_t> &b) {
  return reinterpret_cast<const cu_expr_probe_t *>(b.data());
}

// Peer domain with nodes 1..4 and 9 in a table of size 10; node 3 down, node 4 at level 12.
class Targets : public ::testing::Test {
 protected:
  // The tests lean on its gaps: 5 to 8 have no node, node 3 exists but is down, and node 4 is up
  // but one level below 13.
  TestDomain domain;
  void SetUp() override {
    init_cluster_domain_info();
    domain.install(0, NT_SR_CLUSTER_NODE, 10,
                   {{0x100000001ull, nullptr, NT_SR_CLUSTER_NODE, 1, NODE_F_UP, 13, "n1"},
                    {0x100000002ull, nullptr, NT_SR_CLUSTER_NODE, 2, NODE_F_UP, 16, "n2"},
                    {0x100000003ull, nullptr, NT_SR_CLUSTER_NODE, 3, 0, 16, "n3"},
                    {0x100000004ull, nullptr, NT_SR_CLUSTER_NODE, 4, NODE_F_UP, 12, "n4"},
                    {0x100000009ull, nullptr, NT_SR_CLUSTER_NODE, 9, NODE_F_UP, 13, "n9"}});
    install_classes(standard_classes());
  }
  void TearDown() override {
    clear_classes();
    free_node_ID_hash_table();
    init_cluster_domain_info();
    // Some tests set this global themselves, so it is cleared here for all of them.
    node_number_SR = 0;
  }
  const cluster_domain_info_t *dom() { return domain_entry(0); }
};

TEST_F(Targets, NodeMapFromNamesInArgumentAndProbeMode) {
  // A name may be a configured node name or a node ID in hexadecimal; 0x100000009 is the ID of
  // node 9.
  const char *ok[] = {"n2", "0x100000009"};
  const char *bad = nullptr;
  vqp_bit_map_t *m = make_node_bit_map_from_names(dom(), 0, ok, 2, &bad);
  EXPECT_EQ(bits(m), (std::vector<uint32_t>{2, 9}));
  EXPECT_EQ(m->highest, 9u);
  EXPECT_EQ(bad, nullptr);
  std::free(m);
  // A hexadecimal name of no configured node, or a partial hexadecimal, stops the walk.
  for (const char *name : {"0x100000005", "1x", "nobody"}) {
    const char *v[] = {"n1", name, "n2"};
    // The bad name stands between two good ones: a single failure discards the whole map,
    // including n1, which had already matched.
    EXPECT_EQ(make_node_bit_map_from_names(dom(), 0, v, 3, &bad), nullptr);
    EXPECT_STREQ(bad, name);
  }
  // With the mode argument at 1, an unknown name is skipped instead of ending the walk.
  const char *mixed[] = {"nobody", "n4"};
  m = make_node_bit_map_from_names(dom(), 1, mixed, 2, &bad);
  EXPECT_EQ(bits(m), (std::vector<uint32_t>{4}));
  std::free(m);
  // Without a node table there is no map, and the first name is reported.
  EXPECT_EQ(make_node_bit_map_from_names(domain_entry(1), 0, ok, 2, &bad), nullptr);
  EXPECT_STREQ(bad, "n2");
}

TEST_F(Targets, NodeMapsFromProbeValues) {
  // Values are read as pairs of first and last. 0x100000002 to 0x100000003 gives nodes 2 and 3,
  // while the second pair, from node 1's ID to node 9's, adds nothing.
  auto ids = probe({0x100000002ull, 0x100000003ull, 0x100000001ull, 0x100000009ull});
  vqp_bit_map_t *m = make_node_bit_map_from_IDs(dom(), as_probe(ids));
  EXPECT_EQ(bits(m), (std::vector<uint32_t>{2, 3}));  // the wide pair is not enumerated
  std::free(m);
  // A range over all numbers is cut down to the nodes that exist.
  auto all = probe({1, 4294967295ull});
  m = make_node_bit_map_from_node_numbers(dom(), as_probe(all));
  EXPECT_EQ(bits(m), (std::vector<uint32_t>{1, 2, 3, 4, 9}));
  std::free(m);
  // 3 to 5 gives 3 and 4, as there is no node 5. The low 16 bits of 0x10009 are 9, which selects
  // node 9.
  auto some = probe({3, 5, 0x10009, 0x10009});  // low word read as a 16-bit number
  m = make_node_bit_map_from_node_numbers(dom(), as_probe(some));
  EXPECT_EQ(bits(m), (std::vector<uint32_t>{3, 4, 9}));
  std::free(m);
  // 5 to 8 falls wholly into the gap, and the result is a null pointer rather than an empty map.
  auto none = probe({5, 8});
  EXPECT_EQ(make_node_bit_map_from_node_numbers(dom(), as_probe(none)), nullptr);
}

TEST_F(Targets, InvertKeepsOnlyExistingNodes) {
  vqp_bit_map_t *m = alloc_bit_map(9);
  set_bit_map(m, 2);
  m = invert_node_bit_map(dom(), m);
  // Node 3 is in the result although it is down: what counts is being in the table. 5 to 8 were
  // clear in the input too, but do not appear.
  EXPECT_EQ(bits(m), (std::vector<uint32_t>{1, 3, 4, 9}));
  EXPECT_EQ(m->count, 4u);
  // With node 2 added, the map covers every node, so its inverse is empty and comes back as null.
  for (uint32_t n : {2u}) set_bit_map(m, n);
  EXPECT_EQ(invert_node_bit_map(dom(), m), nullptr);
}

TEST_F(Targets, NodeListFromMap) {
  vqp_bit_map_t *m = alloc_bit_map(9);
  // Neighbouring bits merge into one range, so 3, 4 and 5 become 3..5 and 9 becomes 9..9. Node 5
  // is not in the domain, which shows that the list is made from the map alone.
  for (uint32_t n : {3u, 4u, 5u, 9u}) set_bit_map(m, n);
  node_list_t *l = make_node_list_from_bit_map(m);
  ASSERT_EQ(l->count, 2u);
  EXPECT_EQ(l->ranges[0].first, 3);
  EXPECT_EQ(l->ranges[0].last, 5);
  EXPECT_EQ(l->ranges[1].first, 9);
  EXPECT_EQ(l->ranges[1].last, 9);
  std::free(l);
  // A null map still yields an allocated list with a count of 0, which the caller has to free.
  l = make_node_list_from_bit_map(nullptr);
  EXPECT_EQ(l->count, 0u);
  std::free(l);
}

TEST_F(Targets, RoutingKindsByClassScopeAndVersion) {
  // For C_GLOBAL in DM scope the session version decides: 20 is accepted and 19 is not. C_FS is
  // routed by nodes in the same scope even at version 16.
  struct Case {
    uint16_t cls;
    uint32_t scope;
    uint32_t version;
    uint32_t err;
    uint32_t routing;
  } cases[] = {
      {C_FS, LCCB_F_SCOPE_LOCAL, 22, 0, RT_NODES},
      {C_FS, LCCB_F_SCOPE_DM, 16, 0, RT_NODES},
      {C_GLOBAL, LCCB_F_SCOPE_PD, 16, 0, RT_PEER_DOMAINS},
      {C_GLOBAL, LCCB_F_SCOPE_DM, 20, 0, RT_PEER_DOMAINS},
      {C_GLOBAL, LCCB_F_SCOPE_DM, 19, VQP_E_DM_SCOPE, 0},  // no locator
      {C_GLOBAL, LCCB_F_SCOPE_LOCAL, 22, 0, RT_NODES},
      {C_CENTRAL, LCCB_F_SCOPE_LOCAL, 22, VQP_E_DM_SCOPE, 0},
      {C_CENTRAL, LCCB_F_SCOPE_DM, 22, VQP_E_DM_SCOPE, 0},
  };
  for (const auto &c : cases) {
    Session s(c.version, c.scope);
    // A marker value, to show that a refused call leaves the caller's routing kind untouched.
    uint32_t r = 0xdead;
    cmd_err_desc_t *ced = nullptr;
    EXPECT_EQ(vqp_get_routing_type(&s.lc, c.cls, &r, &ced), c.err) << c.cls << " " << c.scope;
    if (c.err) {
      EXPECT_EQ(r, 0xdeadu);
      // rfind() with position 0 is a prefix test, so the rest of the class name does not matter.
      EXPECT_EQ(ced_text(ced).rfind("[151] IW.", 0), 0u);
    } else {
      EXPECT_EQ(r, c.routing);
    }
    std::free(ced);
  }
}

TEST_F(Targets, BatchTargetOfAHandleCommand) {
  vn_resource_handle_t rh{C_FS, {0x1, 0x9, 0, 5}};
  uint64_t saved = node_ID;
  // Both 32-bit halves are nonzero, which an ID needs to be taken as a single target. The end of
  // the test repeats the call with an upper half of 0 and gets none.
  node_ID = 0x0000000500000006ull;
  // When the handle carries a node ID, its first two words form the target: 0x1 and 0x9 give
  // 0x100000009. Peer domain routing takes node_number_SR instead, and in DM scope there is no
  // single target.
  struct Case {
    uint32_t scope;
    uint32_t routing;
    bool node_handle;
    uint64_t want;
  } cases[] = {
      {SCOPE_LOCAL, RT_NODES, false, 0x0000000500000006ull},
      {SCOPE_PD, RT_NODES, false, 0x0000000500000006ull},
      {SCOPE_PD, RT_NODES, true, 0x100000009ull},
      {SCOPE_PD, RT_PEER_DOMAINS, false, 7},
      {SCOPE_DM, RT_PEER_DOMAINS, false, 0},
  };
  node_number_SR = 7;
  for (const auto &c : cases) {
    Session s(22, c.scope);
    cmd_work_rec_t rec{};
    // Preset so that a change is visible: grouping becomes 1 only when a target is found and
    // otherwise keeps 0xff.
    rec.grouping = 0xff;
    rec.group_size = 1;
    rec.block_flags = c.routing;
    rh.header = C_FS | (c.node_handle ? VN_RH_HAS_NODE_ID : 0);
    vqp_cmd_batch_via_rsrc_hndl(&s.lc, &rh, nullptr, &rec);
    EXPECT_EQ(rec.target_node, c.want);
    EXPECT_EQ(rec.grouping, c.want ? 1 : 0xff);
    EXPECT_EQ(rec.has_handle, c.want ? 1 : 0);
  }
  node_ID = 0x0000000000000006ull;  // a half of 0: no single target
  Session s(22, SCOPE_PD);
  cmd_work_rec_t rec{};
  rec.grouping = 0xff;
  rec.group_size = 1;
  rec.block_flags = RT_NODES;
  rh.header = C_FS;
  vqp_cmd_batch_via_rsrc_hndl(&s.lc, &rh, nullptr, &rec);
  EXPECT_EQ(rec.target_node, 0u);
  // The fixture does not look after node_ID, so the test restores it itself.
  node_ID = saved;
}

TEST_F(Targets, BatchesNeedLevelThirteenOnTheTargetNode) {
  node_number_SR = 1;
  // Small targets are node numbers and large ones node IDs, and both forms are looked up. Node 1
  // at level 13 is the lowest that passes; 0, 5 and an unknown ID match no node and are refused.
  struct Case {
    uint64_t target;
    int ok;
  } cases[] = {{1, 1},          {2, 1},
               {3, 0},  // down
               {4, 0},  // level 12
               {0x100000002ull, 1}, {0x100000004ull, 0}, {0, 0}, {5, 0}, {0x7777777777ull, 0}};
  for (const auto &c : cases) {
    Session s(22, SCOPE_PD);
    s.lc.domain_info = &cluster_domain_info[0];
    cmd_work_rec_t rec{};
    rec.block_flags = RT_NODES;
    rec.target_node = c.target;
    EXPECT_EQ(vqp_cmd_batch_dfl_ok(&s.lc, &rec), c.ok) << std::hex << c.target;
  }
  Session local(22, SCOPE_LOCAL);
  // In local scope an empty record is enough: neither a target nor a domain is needed.
  cmd_work_rec_t rec{};
  EXPECT_EQ(vqp_cmd_batch_dfl_ok(&local.lc, &rec), 1);
  // Node 2 passes in the table above, so only the absent domain_info can cause the refusal here.
  Session nodomain(22, SCOPE_PD);
  rec.block_flags = RT_NODES;
  rec.target_node = 2;
  EXPECT_EQ(vqp_cmd_batch_dfl_ok(&nodomain.lc, &rec), 0);
  Session pd(22, SCOPE_PD);
  pd.lc.domain_info = &cluster_domain_info[0];
  rec.block_flags = RT_PEER_DOMAINS;
  // For peer domain routing the domain's active level decides, not that of a node: rec still names
  // node 2, at level 16, yet 12 is refused.
  active_dfl = 13;
  EXPECT_EQ(vqp_cmd_batch_dfl_ok(&pd.lc, &rec), 1);
  active_dfl = 12;
  EXPECT_EQ(vqp_cmd_batch_dfl_ok(&pd.lc, &rec), 0);
  // Reset by hand, because TearDown does not touch this global.
  active_dfl = 0;
}

}  // namespace
