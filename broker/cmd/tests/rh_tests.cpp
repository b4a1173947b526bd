// Handle records and the placing of a command's handles in its local and remote lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_env.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_utils.h"
#include "kvqd_vqpfmt.h"

using namespace cmdtest;

namespace {

constexpr uint8_t kGenusQDattrs = 2;  // dynamic-attribute query

// A node id of 0 means the handle carries none and leaves the header flag clear. Otherwise the id
// is split with its high half first: 0x100000002 gives id[0] = 1 and id[1] = 2.
vn_resource_handle_t handle(uint16_t class_id, uint32_t id2, uint64_t node_id = 0) {
  vn_resource_handle_t rh{};
  uint16_t h0 = static_cast<uint16_t>(class_id | (node_id ? VN_RH_HAS_NODE_ID : 0));
  std::memcpy(&rh.header, &h0, 2);
  rh.id[0] = static_cast<uint32_t>(node_id >> 32);
  rh.id[1] = static_cast<uint32_t>(node_id);
  rh.id[2] = id2;
  return rh;
}

// Counts records handed out by the pool and not yet returned. The pool can hold free records from
// earlier tests, so the tests compare this with a baseline and not with zero.
uint32_t records_in_use() {
  const alloc_ctrl_t &p = alloc_ctrl_table[POOL_RSRC_HANDLE_CB];
  return *p.created - *p.free_count;
}

// Index 0 is the local list and 1 the remote one. The result is null as long as no handle was
// placed in that list.
rsrc_handle_list_t *list(cmd_trkng_blk_t *c, int which) {
  return static_cast<rsrc_handle_list_t *>(c->hlist[which]);
}

// Blocks made here; their handle lists are released when the test ends.
struct Blocks {
  std::vector<cmd_trkng_blk_t *> all;
  // The genus and flags2 are set after allocation, and must be in place before handles are
  // assigned, because the counting and the choice of node depend on them.
  cmd_trkng_blk_t *make(uint8_t genus, uint32_t targets, uint32_t flags, uint32_t flags2 = 0) {
    const uint8_t cmd[16] = {16};
    cmd_trkng_blk_t *c = alloc_ctb(targets, cmd, sizeof cmd, nullptr, flags, "C");
    c->genus = genus;
    c->flags2 = flags2;
    all.push_back(c);
    return c;
  }
  // Static so that a test can drop the references early. Clearing each pointer keeps the
  // destructor from freeing a list twice; free_rhcl is then called with null, as it is for a list
  // that was never made.
  static void release_lists(cmd_trkng_blk_t *c) {
    for (void *&h : c->hlist) {
      free_rhcl(static_cast<rsrc_handle_list_t *>(h));
      h = nullptr;
    }
  }
  // The lists go first because their pointers live in the block. A Blocks object is local to the
  // test body, so its references are gone before TearDown counts the records.
  ~Blocks() {
    for (cmd_trkng_blk_t *c : all) {
      release_lists(c);
      free_block(c);
    }
  }
};

class Handles : public ::testing::Test {
 protected:
  uint32_t pd_table[2] = {0, NT_SR_CLUSTER_NODE};
  node_ID_info_t n1{0x100000001ull, nullptr, NT_SR_CLUSTER_NODE, 1, NODE_F_UP, 16, "n1"};
  node_ID_info_t n2{0x100000002ull, nullptr, NT_SR_CLUSTER_NODE, 2, NODE_F_UP, 16, "n2"};
  // Indexed by node number with slot 0 empty, which is why the node count below is 3 for two
  // nodes.
  node_ID_info_t *by_number[3] = {nullptr, &n1, &n2};
  uint32_t baseline = 0;
  uint16_t saved_hops = hop_count_SR;
  void SetUp() override {
    install_classes(standard_classes());
    init_cluster_domain_info();
    cluster_domain_info[0].config_table = pd_table;
    cluster_domain_info[0].nodes_by_number = by_number;
    cluster_domain_info[0].node_count = 3;
    node_ID_hash_add(&n1);
    node_ID_hash_add(&n2);
    node_number_SR = 1;
    // Taken last, once the classes and nodes are set up, so that later differences come from the
    // test itself.
    baseline = records_in_use();
  }
  void TearDown() override {
    // Dropping the class state releases the trees' references. With the lists already released,
    // the count must be back at the baseline, which makes this a leak check for every test of the
    // fixture.
    free_class_rts();
    EXPECT_EQ(records_in_use(), baseline);
    clear_classes();
    // The hash table was given the addresses of the fixture's own nodes, so it is emptied before
    // they are destroyed.
    free_node_ID_hash_table();
    init_cluster_domain_info();
    node_number_SR = 0;
    hop_count_SR = saved_hops;
  }
};

TEST_F(Handles, CommandsNamingOneHandleShareItsRecord) {
  Blocks b;
  vn_resource_handle_t rh = handle(C_FS, 42);
  cmd_trkng_blk_t *q1 = b.make(CTB_GENUS_DIRECT, 2, SCOPE_LOCAL);
  cmd_trkng_blk_t *q2 = b.make(CTB_GENUS_DIRECT, 1, SCOPE_LOCAL);
  EXPECT_EQ(cmdu_assign_rsrc_hndls(q1, &rh, 1), 1u);
  EXPECT_EQ(cmdu_assign_rsrc_hndls(q2, &rh, 1), 1u);
  EXPECT_EQ(records_in_use(), baseline + 1);  // the spare of the second call went back
  rsrc_handle_cb_t *rec = rh_find(&rh);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->refs, 3);  // the tree and two list entries
  EXPECT_EQ(list(q1, 0)->entries[0].rhcb, rec);
  EXPECT_EQ(list(q2, 0)->entries[0].rhcb, rec);
  EXPECT_EQ(list(q1, 0)->owner, q1);
  // Genus 4 counts one answer per handle and command.
  EXPECT_EQ(q1->outstanding, 2u);
  EXPECT_EQ(q1->targets[0].outstanding, 1u);
  EXPECT_EQ(q1->targets[1].outstanding, 1u);

  // Releasing a list drops its references; the tree keeps the record cached.
  Blocks::release_lists(q1);
  EXPECT_EQ(rec->refs, 2);
  Blocks::release_lists(q2);
  EXPECT_EQ(rh_find(&rh), rec);
  EXPECT_EQ(rec->refs, 1);
}

TEST_F(Handles, RecordsTakeTheClassManagerStateAndAHandleTwiceGivesTwoEntries) {
  rsrc_class_rt_t *rt = class_rt(C_FS);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(class_rt(C_FS), rt);
  EXPECT_EQ(class_rt(99), nullptr);
  // Set before any handle is assigned, since a new record copies the flags of its class when it is
  // made.
  rt->class_rh.flags |= RHCB_F_RM_DOWN;
  Blocks b;
  vn_resource_handle_t rhs[3] = {handle(C_FS, 1), handle(C_FS, 2), handle(C_FS, 1)};
  cmd_trkng_blk_t *q = b.make(CTB_GENUS_EVENT_REG, 1, SCOPE_LOCAL);
  EXPECT_EQ(cmdu_assign_rsrc_hndls(q, rhs, 3), 3u);
  EXPECT_EQ(list(q, 0)->used, 3u);
  EXPECT_EQ(list(q, 0)->capacity, 3u);
  EXPECT_EQ(list(q, 0)->entries[0].rhcb, list(q, 0)->entries[2].rhcb);
  // The tree and entries 0 and 2 hold this record, so three entries need only two records.
  EXPECT_EQ(rh_find(&rhs[0])->refs, 3);
  EXPECT_EQ(rh_find(&rhs[1])->refs, 2);
  EXPECT_EQ(rh_find(&rhs[1])->flags, RHCB_F_RM_DOWN);
  EXPECT_EQ(records_in_use(), baseline + 2);
  EXPECT_EQ(q->outstanding, 0u);  // registrations count their answers elsewhere
  // A second call grows the list once by its count.
  EXPECT_EQ(cmdu_assign_rsrc_hndls(q, rhs, 2), 2u);
  // Growth is exact: 3 + 2 = 5, with no room to spare.
  EXPECT_EQ(list(q, 0)->capacity, 5u);
  EXPECT_EQ(list(q, 0)->used, 5u);
}

TEST_F(Handles, SpareRecordTakesTheStateOfTheClassItServes) {
  class_rt(C_FS)->class_rh.flags |= RHCB_F_RM_DOWN;
  Blocks b;
  vn_resource_handle_t known = handle(C_FS, 1);
  // This call leaves the known handle's record in the tree, marked as having its manager down, so
  // the next call finds it and has a spare left over.
  cmd_trkng_blk_t *q = b.make(CTB_GENUS_EVENT_REG, 1, SCOPE_LOCAL);
  ASSERT_EQ(cmdu_assign_rsrc_hndls(q, &known, 1), 1u);
  // The spare made for the known handle serves the next one, of a class whose manager is up.
  const vn_resource_handle_t mixed[] = {known, handle(C_DIVIDED, 2)};
  ASSERT_EQ(cmdu_assign_rsrc_hndls(q, mixed, 2), 2u);
  // The spare was prepared for a class whose manager is down. Had it kept those flags, this record
  // would show its manager as down too.
  EXPECT_EQ(rh_find(&mixed[1])->flags, 0);
  EXPECT_EQ(rh_find(&known)->flags, RHCB_F_RM_DOWN);
  EXPECT_EQ(records_in_use(), baseline + 2);
}

TEST_F(Handles, NodeOfTheHandleDecidesLocalOrRemote) {
  // A node of 65535 means no particular node. An id that the scope's table cannot resolve does not
  // drop the handle: it goes to the local list with 65535. The management row ends there because
  // this fixture fills only the table at index 0.
  struct Case {
    const char *what;
    uint32_t scope;
    uint64_t node_id;
    int list;
    uint16_t node;
  } cases[] = {
      {"no node id", SCOPE_PD, 0, 0, 65535},
      {"this node", SCOPE_PD, n1.node_id, 0, 1},
      {"another node", SCOPE_PD, n2.node_id, 1, 2},
      {"unknown node id", SCOPE_PD, 0x100000077ull, 0, 65535},
      {"local scope has no node table", SCOPE_LOCAL, n2.node_id, 0, 65535},
      {"management scope, node not in its table", SCOPE_DM, n2.node_id, 0, 65535},
  };
  for (const Case &c : cases) {
    Blocks b;
    cmd_trkng_blk_t *q = b.make(CTB_GENUS_DIRECT, 1, c.scope | RT_NODES);
    vn_resource_handle_t rh = handle(C_FS, 5, c.node_id);
    ASSERT_EQ(cmdu_assign_rsrc_hndls(q, &rh, 1), 1u) << c.what;
    ASSERT_NE(list(q, c.list), nullptr) << c.what;
    // Only the list that receives a handle is created; the other one stays null.
    EXPECT_EQ(list(q, 1 - c.list), nullptr) << c.what;
    const rhcl_entry_t &e = list(q, c.list)->entries[0];
    EXPECT_EQ(e.node, c.node) << c.what;
    EXPECT_EQ(e.hops, 0) << c.what;
    EXPECT_EQ(e.first_cmd, 0) << c.what;
  }
}

TEST_F(Handles, GlobalizedPeerDomainBlockCarriesTheDomainHopCount) {
  // Set to a value that differs from the 0 hops of blocks routed by node, so the entry shows where
  // its count came from. TearDown restores the saved value.
  hop_count_SR = 4;
  Blocks b;
  cmd_trkng_blk_t *q = b.make(kGenusQDattrs, 1, SCOPE_PD | RT_PEER_DOMAINS);
  vn_resource_handle_t rh = handle(C_GLOBAL, 9, n2.node_id);
  ASSERT_EQ(cmdu_assign_rsrc_hndls(q, &rh, 1), 1u);
  // Globalized: the node id inside the handle does not pick the node.
  ASSERT_NE(list(q, 0), nullptr);
  EXPECT_EQ(list(q, 0)->entries[0].node, 65535);
  EXPECT_EQ(list(q, 0)->entries[0].hops, 4);
  EXPECT_EQ(q->outstanding, 1u);
}

TEST_F(Handles, OneHandlePerCommandBatchNamesEachCommand) {
  // Three set-attributes commands of one node's batch, placed one call per command or all in
  // one call.
  for (bool one_call : {false, true}) {
    Blocks b;
    // With this flag handle i belongs to command i alone, and the numbering must carry on from one
    // call to the next. Three handles thus make 3 expected answers, not the 3 x 3 = 9 of a block
    // where each handle goes to every command.
    cmd_trkng_blk_t *q = b.make(CTB_GENUS_DIRECT, 3, SCOPE_PD | RT_NODES, CTB_F2_SINGLE_NODE_GROUP);
    vn_resource_handle_t rhs[3] = {handle(C_FS, 1, n2.node_id), handle(C_FS, 2, n2.node_id),
                                   handle(C_FS, 3, n2.node_id)};
    if (one_call) {
      EXPECT_EQ(cmdu_assign_rsrc_hndls(q, rhs, 3), 3u);
    } else {
      for (const auto &rh : rhs) EXPECT_EQ(cmdu_assign_rsrc_hndls(q, &rh, 1), 1u);
    }
    rsrc_handle_list_t *l = list(q, 1);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->used, 3u);
    for (uint16_t i = 0; i < 3; ++i) {
      EXPECT_EQ(l->entries[i].first_cmd, i) << one_call;
      EXPECT_EQ(l->entries[i].node, 2) << one_call;
      EXPECT_EQ(q->targets[i].outstanding, 1u) << one_call;
    }
    EXPECT_EQ(q->outstanding, 3u) << one_call;
  }
}

// Management domain: nodes 1 to 4, this node 1; domain "pdA" of nodes 2 and 3, domain "pdB"
// whose only member (4) is marked.
class MgmtHandles : public Handles {
 protected:
  uint32_t dm_table[2] = {0, NT_MANAGED_NODE};
  node_ID_info_t m1{0x200000001ull, nullptr, NT_MANAGED_NODE, 1, NODE_F_UP, 16, "m1"};
  node_ID_info_t m2{0x200000002ull, nullptr, NT_MANAGED_NODE, 2, NODE_F_UP, 16, "m2"};
  node_ID_info_t m3{0x200000003ull, nullptr, NT_MANAGED_NODE, 3, NODE_F_UP, 16, "m3"};
  node_ID_info_t m4{0x200000004ull, nullptr, NT_MANAGED_NODE, 4, NODE_F_UP, 16, "m4"};
  node_ID_info_t *dm_by_number[5] = {nullptr, &m1, &m2, &m3, &m4};
  void SetUp() override {
    // The base set-up comes first because it resets the domain table, which would wipe the entries
    // filled in below.
    Handles::SetUp();
    cluster_domain_info[1].config_table = dm_table;
    cluster_domain_info[1].nodes_by_number = dm_by_number;
    cluster_domain_info[1].node_count = 5;
    for (node_ID_info_t *n : {&m1, &m2, &m3, &m4}) node_ID_hash_add(n);
    node_number_DD = 1;
    // The negative number marks node 4, so pdB has no usable member although m4 itself is up.
    const int32_t a[] = {2, 3}, bmem[] = {-4};
    ASSERT_NE(mnpd_build_domain("pdA", 0x55, a, 2), nullptr);
    ASSERT_NE(mnpd_build_domain("pdB", 0x66, bmem, 1), nullptr);
  }
  void TearDown() override {
    dcfg_clear_mn_pds();
    node_number_DD = 0;
    Handles::TearDown();
  }
};

TEST_F(MgmtHandles, GlobalizedHandleGoesToItsDomainsPreferredNode) {
  Blocks b;
  cmd_trkng_blk_t *q = b.make(CTB_GENUS_DIRECT, 1, SCOPE_DM | RT_PEER_DOMAINS);
  // The handle names node 3, but that only selects the domain pdA; the node is then chosen among
  // the domain's members.
  vn_resource_handle_t rh = handle(C_GLOBAL, 1, m3.node_id);
  ASSERT_EQ(cmdu_assign_rsrc_hndls(q, &rh, 1), 1u);
  ASSERT_NE(list(q, 1), nullptr);
  EXPECT_EQ(list(q, 1)->entries[0].node, 2);  // first up member of pdA
  EXPECT_EQ(list(q, 1)->entries[0].hops, 3);  // two nodes plus one
  EXPECT_TRUE(rh_find(&rh)->flags & RHCB_F_PN_VALID);
}

TEST_F(MgmtHandles, StickyBlockFollowsTheRememberedPreferredNode) {
  Blocks b;
  vn_resource_handle_t rh = handle(C_GLOBAL, 1, m2.node_id);
  // The first assignment makes the record and its preferred node, 2. Only then can the test
  // overwrite it with 3 to tell a remembered choice from a fresh one.
  cmd_trkng_blk_t *first = b.make(CTB_GENUS_DIRECT, 1, SCOPE_DM | RT_PEER_DOMAINS);
  ASSERT_EQ(cmdu_assign_rsrc_hndls(first, &rh, 1), 1u);
  rh_find(&rh)->u.preferred = 3;  // a redirect to node 3 was remembered
  // Three kinds of block follow the remembered node 3, while a direct command chooses again and
  // gets 2. The direct one runs last, so nothing it does to the record can affect the others.
  for (uint8_t genus : {uint8_t(CTB_GENUS_EVENT_REG), kGenusQDattrs, uint8_t(CTB_GENUS_QEVENT),
                        uint8_t(CTB_GENUS_DIRECT)}) {
    cmd_trkng_blk_t *q = b.make(genus, 1, SCOPE_DM | RT_PEER_DOMAINS);
    ASSERT_EQ(cmdu_assign_rsrc_hndls(q, &rh, 1), 1u);
    EXPECT_EQ(list(q, 1)->entries[0].node, genus == CTB_GENUS_DIRECT ? 2 : 3) << int(genus);
  }
}

// Unlike a handle routed by node, which falls back to the local list when its node is unknown, a
// globalized one in the management scope is dropped. It must leave nothing behind: no record, list
// or expected answer.
TEST_F(MgmtHandles, HandleWithoutPreferredNodeIsLeftOutWithoutARecord) {
  const vn_resource_handle_t rhs[] = {
      handle(C_GLOBAL, 1, m4.node_id),           // its domain has no usable member
      handle(C_GLOBAL, 2, 0x200000099ull),        // an unknown node
      handle(C_GLOBAL, 3, m1.node_id),            // a node in no domain
  };
  for (const auto &rh : rhs) {
    Blocks b;
    cmd_trkng_blk_t *q = b.make(kGenusQDattrs, 1, SCOPE_DM | RT_PEER_DOMAINS);
    EXPECT_EQ(cmdu_assign_rsrc_hndls(q, &rh, 1), 0u) << rh.id[2];
    EXPECT_EQ(rh_find(&rh), nullptr) << rh.id[2];
    EXPECT_EQ(list(q, 0), nullptr);
    EXPECT_EQ(list(q, 1), nullptr);
    EXPECT_EQ(q->outstanding, 0u);
    EXPECT_EQ(records_in_use(), baseline);
  }
  // In a batch only the handle without a preferred node is skipped.
  Blocks b;
  const vn_resource_handle_t two[] = {rhs[0], handle(C_GLOBAL, 4, m2.node_id)};
  cmd_trkng_blk_t *q = b.make(CTB_GENUS_DIRECT, 2, SCOPE_DM | RT_PEER_DOMAINS);
  EXPECT_EQ(cmdu_assign_rsrc_hndls(q, two, 2), 1u);
  // Only the placed handle counts, once for each of the two commands: 1 x 2 = 2.
  EXPECT_EQ(q->outstanding, 2u);
  EXPECT_EQ(records_in_use(), baseline + 1);
}

TEST_F(Handles, FreeingTheClassStateKeepsRecordsListsStillName) {
  Blocks b;
  cmd_trkng_blk_t *q = b.make(CTB_GENUS_DIRECT, 1, SCOPE_LOCAL);
  vn_resource_handle_t rh = handle(C_FS, 8);
  ASSERT_EQ(cmdu_assign_rsrc_hndls(q, &rh, 1), 1u);
  // Taken from the list, because the handle can no longer be looked up once the class state is
  // freed.
  auto *rec = static_cast<rsrc_handle_cb_t *>(list(q, 0)->entries[0].rhcb);
  free_class_rts();
  EXPECT_EQ(rh_find(&rh), nullptr);
  EXPECT_EQ(rec->refs, 1);  // the list's
  EXPECT_EQ(records_in_use(), baseline + 1);
  // The list held the last reference, so releasing it returns the record to the pool.
  Blocks::release_lists(q);
  EXPECT_EQ(records_in_use(), baseline);
}

TEST_F(Handles, ReloadedClassKeepsItsRecords) {
  Blocks b;
  cmd_trkng_blk_t *q = b.make(CTB_GENUS_DIRECT, 1, SCOPE_LOCAL);
  vn_resource_handle_t rh = handle(C_FS, 8);
  ASSERT_EQ(cmdu_assign_rsrc_hndls(q, &rh, 1), 1u);
  rsrc_handle_cb_t *rec = rh_find(&rh);
  rsrc_class_ctrl *old = rsrc_class_ctrl_ptrs[C_FS];
  rsrc_class_ctrl fresh{};
  fresh.rc = old->rc;
  // Lookups go through this table, so both the entry and the state have to change over for the
  // record to be found again.
  rsrc_class_ctrl_ptrs[C_FS] = &fresh;
  class_rt_move(&fresh, old);
  // The state is moved, not copied: with the old pointer cleared it has a single owner and cannot
  // be freed twice.
  EXPECT_EQ(old->rt, nullptr);
  ASSERT_NE(fresh.rt, nullptr);
  // The control block also keeps a pointer to the tree inside the state, which has to follow the
  // move.
  EXPECT_EQ(fresh.rh_tree, &fresh.rt->rh_tree);
  EXPECT_EQ(rh_find(&rh), rec);
  EXPECT_EQ(class_rt(C_FS), fresh.rt);
  // Back to the fixture's control block so that it is freed with the others.
  class_rt_move(old, &fresh);
  rsrc_class_ctrl_ptrs[C_FS] = old;
  EXPECT_EQ(rh_find(&rh), rec);
}

}  // namespace
