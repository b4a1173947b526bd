// Peer-domain targets in a management domain (the domains a command names, the single target of
// a batched command and the level test for batches), the entry map of direct batches and the
// run-time state of reloaded and removed classes.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_utils.h"
#include "kvqd_utils_mnpd.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpval.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"

using namespace cmdtest;

namespace {

constexpr uint16_t C_IW = 9;         // MtypGlobal with HasIWAccess
constexpr uint16_t C_BATCHING = 10;  // MtypGlobal that batches sets
constexpr uint64_t kPeer = 0xffff0000ull;
constexpr int kPtbFreed = 27;  // "ptb's freed"

// Management domain of managed nodes 1 to 8 (IDs 0x2_0000_0000 + number, table of 10), all up;
// peer domains alpha {2, 3} and beta {4, 5}; nodes 1, 6, 7 and 8 are in no domain.
class DmTargets : public ::testing::Test {
 protected:
  TestDomain domain;
  mn_pd_blk_t *alpha = nullptr, *beta = nullptr;
  void SetUp() override {
    init_cluster_domain_info();
    auto defs = standard_classes();
    ClassDef iw("IW.WithAccess", C_IW, CP_HasIWAccess | CP_HasResources | CP_MtypGlobal);
    iw.pattrs = {{"Name", 1, VN_CHAR_PTR}};
    defs.push_back(iw);
    ClassDef batching("IW.Batching", C_BATCHING,
                      CP_HasResources | CP_MtypGlobal | CP_CanBatchSetAttr);
    batching.pattrs = {{"Name", 1, VN_CHAR_PTR}, {"Size", 2, VN_UINT64}};
    defs.push_back(batching);
    install_classes(defs);
    install_managed_domain(domain, 8);
    const int32_t a[] = {2, 3}, b[] = {4, 5};
    alpha = mnpd_build_domain("alpha", kAlphaCid, a, 2);
    beta = mnpd_build_domain("beta", kBetaCid, b, 2);
    ASSERT_TRUE(alpha && beta);
  }
  void TearDown() override { clear_domain_state(); }
  cmd_work_rec_t fresh(uint32_t routing) {
    cmd_work_rec_t rec{};
    rec.grouping = 0xff;
    rec.group_size = 1;
    rec.block_flags = routing;
    return rec;
  }
};

TEST_F(DmTargets, BatchTargetThroughPeerDomains) {
  enum Ptb { NONE, ONE_ENTRY, ONE_ENTRY_AND_NODES, TWO_ENTRIES, ONE_NODE, TWO_NODES, EMPTY };
  struct Case {
    const char *what;
    Ptb ptb;
    vn_resource_handle_t rh;
    uint64_t want;  // 0: no single target
  } cases[] = {
      {"one domain entry", ONE_ENTRY, node_handle(C_GLOBAL, 7), kPeer + 1},
      {"entry and node list", ONE_ENTRY_AND_NODES, node_handle(C_GLOBAL, 7), 0},
      {"two entries", TWO_ENTRIES, node_handle(C_GLOBAL, 7), 0},
      {"one single node", ONE_NODE, node_handle(C_GLOBAL, 2), 7},
      {"a range of nodes", TWO_NODES, node_handle(C_GLOBAL, 2), 0},
      {"empty block", EMPTY, node_handle(C_GLOBAL, 2), 0},
      // Without a block the handle decides.
      {"member node", NONE, node_handle(C_GLOBAL, 3), kPeer + 0},
      {"cluster resource", NONE, cluster_handle(C_GLOBAL, kAlphaCid), kPeer + 0},
      {"unknown cluster", NONE, cluster_handle(C_GLOBAL, 0x99), 0},
      {"node outside domains, IW access", NONE, node_handle(C_IW, 7), 7},
      {"node outside domains", NONE, node_handle(C_GLOBAL, 7), 0},
      {"unknown node", NONE, node_handle(C_GLOBAL, 9), 0},
  };
  ASSERT_EQ(alpha->id, 0);
  ASSERT_EQ(beta->id, 1);
  for (const Case &c : cases) {
    peer_domain_trkng_blk_t *p = nullptr;
    if (c.ptb != NONE) {
      p = ptb_new(2);
      if (c.ptb == ONE_ENTRY || c.ptb == ONE_ENTRY_AND_NODES || c.ptb == TWO_ENTRIES)
        p->entries[p->count++].pd_id = beta->id;
      if (c.ptb == TWO_ENTRIES) p->entries[p->count++].pd_id = alpha->id;
      if (c.ptb == ONE_ENTRY_AND_NODES || c.ptb == ONE_NODE || c.ptb == TWO_NODES) {
        p->nodes = alloc_node_list(1);
        p->nodes->count = 1;
        p->nodes->ranges[0] = {7, static_cast<uint16_t>(c.ptb == TWO_NODES ? 8 : 7)};
      }
    }
    Session s(22, LCCB_F_SCOPE_DM);
    cmd_work_rec_t rec = fresh(RT_PEER_DOMAINS);
    vqp_cmd_batch_via_rsrc_hndl(&s.lc, &c.rh, p, &rec);
    EXPECT_EQ(rec.target_node, c.want) << c.what;
    EXPECT_EQ(rec.grouping, c.want ? 1 : 0xff) << c.what;
    EXPECT_EQ(rec.has_handle, c.want ? 1 : 0) << c.what;
    free_ptb(p);
  }
}

TEST_F(DmTargets, PeerDomainTargetsBatchAtLevelThirteen) {
  alpha->dfl = 13;
  beta->dfl = 12;
  domain[6]->dfl = 12;
  struct Case {
    uint64_t target;
    int ok;
  } cases[] = {
      {kPeer + 0, 1}, {kPeer + 1, 0},
      {kPeer + 7, 0},  // no such domain
      {7, 1},          // a node number: the node's own level and state
      {6, 0},
      {0, 0},
  };
  for (const Case &c : cases) {
    Session s(22, LCCB_F_SCOPE_DM);
    s.lc.domain_info = domain.domain();
    cmd_work_rec_t rec{};
    rec.block_flags = RT_PEER_DOMAINS;
    rec.target_node = c.target;
    EXPECT_EQ(vqp_cmd_batch_dfl_ok(&s.lc, &rec), c.ok) << std::hex << c.target;
  }
}

// Peer-domain names of a command (a class query by peer domain through its target block) become
// the command's peer-domain tracking block; an unknown name is reported.
TEST_F(DmTargets, NamedPeerDomainsBecomeTheCommandsTrackingBlock) {
  auto query = [](const char *cls, std::vector<std::string> names) {
    CmdBuilder b(0x0400003a, 7, 128);
    b.str(32, cls);
    b.word(12, CMD_F_TARGET_BLOCK).word(28, 64).names(64 + 16, 64 + 20, names);
    return b.build();
  };
  struct Case {
    const char *what;
    std::vector<uint8_t> cmd;
    uint32_t scope;
    uint32_t err;
    const char *msg;
    std::vector<uint16_t> domains;  // of the tracking block, in its order
  } cases[] = {
      {"one domain", query("IW.Global", {"alpha"}), LCCB_F_SCOPE_DM, 0, "", {0}},
      {"two domains", query("IW.Global", {"beta", "alpha"}), LCCB_F_SCOPE_DM, 0, "", {0, 1}},
      {"unknown second name", query("IW.Global", {"alpha", "gamma"}), LCCB_F_SCOPE_DM,
       VQP_E_PD_NAME, "[190] gamma", {}},
      {"unknown first name", query("IW.Global", {"alph"}), LCCB_F_SCOPE_DM, VQP_E_PD_NAME,
       "[190] alph", {}},
      {"class not global", query("IW.Quantum", {"alpha"}), LCCB_F_SCOPE_DM, VQP_E_NOT_GLOBAL,
       "[189]", {}},
      {"peer-domain scope", query("IW.Global", {"alpha"}), LCCB_F_SCOPE_PD, VQP_E_NEED_DM,
       "[191]", {}},
      {"no names", query("IW.Global", {}), LCCB_F_SCOPE_DM, 0, "", {}},
  };
  for (const Case &c : cases) {
    Session s(22, c.scope);
    cmd_work_rec_t rec{};
    rec.grouping = 0xff;
    rec.group_size = 1;
    rec.class_id = KVQ_NO_CLASS_ID;
    std::memcpy(&rec.code_word, c.cmd.data() + 4, 4);
    void *out = nullptr;
    const uint32_t freed = daemon_cntrs[kPtbFreed];
    ASSERT_EQ(vqpval_query_attrs(&s.lc, c.cmd.data(), &out, &rec), c.err) << c.what;
    if (c.err) {
      const std::string t = ced_text(static_cast<cmd_err_desc_t *>(out));
      EXPECT_EQ(t.rfind(c.msg, 0), 0u) << c.what << ": " << t;
      std::free(out);
      continue;
    }
    auto *d = static_cast<vqpvd_query_attrs_t *>(out);
    std::vector<uint16_t> got;
    if (const peer_domain_trkng_blk_t *p = d->targets.ptb) {
      EXPECT_EQ(p->eye_catcher, PTB_EYE);
      for (uint32_t i = 0; i < p->count; ++i) got.push_back(p->entries[i].pd_id);
    }
    EXPECT_EQ(got, c.domains) << c.what;
    vqpfvd_query_attrs(d);  // the release frees the block
    EXPECT_EQ(daemon_cntrs[kPtbFreed] - freed, c.domains.empty() ? 0u : 1u) << c.what;
  }
}

// Sets by handle of cluster resources in a management-domain session go out as one batch per
// peer domain when that domain's level allows batches, else one block per command.
TEST_F(DmTargets, SetsByHandleBatchPerPeerDomain) {
  auto set_by_handle = [](uint32_t id, uint64_t cid, uint32_t res) {
    CmdBuilder b(0x8000001f, id, 56 + 24 + 8);
    b.handle(32, C_BATCHING).word(36, static_cast<uint32_t>(cid >> 32));
    b.word(40, static_cast<uint32_t>(cid)).word(44, res).word(48, 0x80000001u);
    b.word(52, 1).str(56, "Size").word(56 + 8, VN_UINT64).word64(56 + 16, 1);
    return b.build();
  };
  struct Case {
    const char *what;
    uint16_t alpha_dfl;
    std::vector<uint64_t> cids;
    std::vector<size_t> blocks;  // commands per routed block, in queue order
  } cases[] = {
      {"one domain at level 13", 13, {kAlphaCid, kAlphaCid}, {2}},
      {"one domain at level 12", 12, {kAlphaCid, kAlphaCid}, {1, 1}},
      {"two domains", 13, {kAlphaCid, kBetaCid}, {1, 1}},
  };
  for (const Case &c : cases) {
    alpha->dfl = c.alpha_dfl;
    beta->dfl = 13;
    Session s(22, LCCB_F_SCOPE_DM);
    s.lc.domain_info = domain.domain();
    std::vector<std::vector<uint8_t>> cmds;
    for (uint32_t i = 0; i < c.cids.size(); ++i) cmds.push_back(set_by_handle(10 + i, c.cids[i], i));
    ASSERT_EQ(vqp_process_client_cmds(&s.lc, to_heap(make_message(cmds))), 0) << c.what;
    std::vector<size_t> got;
    for (const Routed &r : drain_routing_queue(&s.lc)) got.push_back(r.codes.size());
    EXPECT_EQ(got, c.blocks) << c.what;
    EXPECT_TRUE(replies.empty()) << c.what << ": " << replies.front().text;
    reset_recording();
  }
}

// ---- direct batches -----------------------------------------------------------------------------

// Whether the block freed its genus block is read off the allocator's mapped chunks (the map
// is made large enough to be one). Under AddressSanitizer the allocator is its own: there a
// leaked map is reported at exit and a map freed twice at once.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainMalloc = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPlainMalloc = false;
#else
constexpr bool kPlainMalloc = true;
#endif
#else
constexpr bool kPlainMalloc = true;
#endif

TEST(DirectBatch, EntryMapIsFreedWithItsBlock) {
  if (kPlainMalloc) mallopt(M_MMAP_THRESHOLD, 64 * 1024);  // fixed: large blocks are mapped
  constexpr size_t kMap = 1u << 20;
  struct Case {
    uint8_t genus;
    bool map_flag;
    bool freed;  // whether freeing the block frees its genus block
  } cases[] = {{4, true, true}, {0, true, false}, {4, false, false}};
  for (const Case &c : cases) {
    cmd_trkng_blk_t *b = alloc_ctb(1, nullptr, 0, nullptr, 0, nullptr);
    b->genus = c.genus;
    if (c.map_flag) b->flags2 |= CTB_F2_ENTRY_MAP;
    void *map = std::malloc(kMap);
    b->genus_blk = map;
    const size_t before = mallinfo2().hblkhd;
    ASSERT_EQ(free_ctb_check(b), 1);
    if (kPlainMalloc) {
      EXPECT_EQ(before - mallinfo2().hblkhd >= kMap, c.freed) << int(c.genus) << " " << c.map_flag;
    }
    if (!c.freed) std::free(map);
  }
}

// ---- class run-time state ----------------------------------------------------------------------

// The loader's own reload and removal (copy_and_free_cct) with the daemon's wiring: the state of
// the replaced block goes to the new one, or, without the hand-over, is released with it.
class ClassState : public ::testing::Test {
 protected:
  rsrc_class_ctrl *orig = nullptr;
  uint32_t baseline = 0;
  void SetUp() override {
    install_classes(standard_classes());
    orig = rsrc_class_ctrl_ptrs[C_FS];
    cdef_services s{};
    s.move_runtime = kvqd_move_class_runtime;
    cdef_set_services(s);
    move_class_runtime_hook = class_rt_move;
    baseline = records_in_use();
  }
  void TearDown() override {
    rsrc_class_ctrl_ptrs[C_FS] = orig;
    move_class_runtime_hook = nullptr;
    cdef_set_services(cdef_services{});
    free_class_rts();
    clear_classes();
  }
  static uint32_t records_in_use() {
    const alloc_ctrl_t &p = alloc_ctrl_table[POOL_RSRC_HANDLE_CB];
    return p.created ? *p.created - *p.free_count : 0;
  }
  // A loaded block of the class that the loader is about to replace, with run-time state and
  // a record for each handle; the list of `ctb` names the first.
  rsrc_class_ctrl *replaced_block(cmd_trkng_blk_t *ctb, std::vector<vn_resource_handle_t> rhs) {
    auto *cc = new rsrc_class_ctrl();
    cc->rc = orig->rc;
    cc->rc.rc_num_dattrs = cc->rc.rc_num_dattrsC = 0;  // the variable classes stay with orig
    cc->class_rh = orig->class_rh;
    rsrc_class_ctrl_ptrs[C_FS] = cc;
    EXPECT_EQ(cmdu_assign_rsrc_hndls(ctb, rhs.data(), 1), 1u);
    for (size_t i = 1; i < rhs.size(); ++i) {
      cmd_trkng_blk_t *tmp = alloc_ctb(1, nullptr, 0, nullptr, SCOPE_LOCAL, nullptr);
      tmp->genus = CTB_GENUS_DIRECT;
      EXPECT_EQ(cmdu_assign_rsrc_hndls(tmp, &rhs[i], 1), 1u);
      free_block(tmp);  // the tree keeps the record
    }
    rsrc_class_ctrl_ptrs[C_FS] = orig;
    return cc;
  }
};

TEST_F(ClassState, AReloadedClassKeepsItsState) {
  cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, SCOPE_LOCAL, nullptr);
  ctb->genus = CTB_GENUS_DIRECT;
  vn_resource_handle_t h1{C_FS, {1, 2, 3, 4}}, h2{C_FS, {1, 2, 3, 5}};
  rsrc_class_ctrl *old = replaced_block(ctb, {h1, h2});
  rsrc_class_rt_t *rt = old->rt;
  ASSERT_NE(rt, nullptr);
  ASSERT_EQ(records_in_use(), baseline + 2);
  copy_and_free_cct(orig, old);  // frees old
  EXPECT_EQ(orig->rt, rt);
  EXPECT_EQ(orig->rh_tree, &rt->rh_tree);
  EXPECT_NE(rh_find(&h1), nullptr);
  EXPECT_NE(rh_find(&h2), nullptr);
  EXPECT_EQ(records_in_use(), baseline + 2);
  free_block(ctb);
}

TEST_F(ClassState, ARemovedClassReleasesItsRecords) {
  move_class_runtime_hook = nullptr;  // nothing takes the state over: it goes with the block
  cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, SCOPE_LOCAL, nullptr);
  ctb->genus = CTB_GENUS_DIRECT;
  vn_resource_handle_t h1{C_FS, {1, 2, 3, 4}}, h2{C_FS, {1, 2, 3, 5}};
  rsrc_class_ctrl *old = replaced_block(ctb, {h1, h2});
  EXPECT_EQ(cdef_free_class_rt, class_rt_free);  // filled when the first state was made
  ASSERT_EQ(records_in_use(), baseline + 2);
  copy_and_free_cct(orig, old);
  EXPECT_EQ(orig->rt, nullptr);
  EXPECT_EQ(orig->rh_tree, nullptr);  // no tree pointer into the freed state
  EXPECT_EQ(rh_find(&h1), nullptr);
  // The record only the tree held is gone; the one a list names lives until the list lets go.
  EXPECT_EQ(records_in_use(), baseline + 1);
  free_block(ctb);
  EXPECT_EQ(records_in_use(), baseline);
}

}  // namespace
