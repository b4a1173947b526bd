// Per-command batches: one member re-issued as a command of its own, and the compaction of a
// partly answered class batch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_mnpd.h"
#include "kvqd_utils.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_batch.h"

using namespace cmdtest;

namespace {

constexpr uint32_t kCmdLen = 16;

vn_resource_handle_t handle(uint16_t class_id, uint32_t id2) {
  vn_resource_handle_t rh{};
  uint16_t h0 = class_id;
  std::memcpy(&rh.header, &h0, 2);
  rh.id[2] = id2;
  return rh;
}

// The marker word of a formatted command (its position in the batch, counted from 1).
uint32_t marker(const xcb_slot_t &s) {
  uint32_t v = 0;
  if (s.buf && s.length >= 12) std::memcpy(&v, static_cast<const uint8_t *>(s.buf) + 8, 4);
  return v;
}

rsrc_handle_list_t *list(cmd_trkng_blk_t *c, int which) {
  return static_cast<rsrc_handle_list_t *>(c->hlist[which]);
}

void unlink(cmd_trkng_blk_t *c) {
  if (!c->next) return;
  static_cast<ctb_list_t *>(c->prev)->next = c->next;
  static_cast<ctb_list_t *>(c->next)->prev = c->prev;
  c->next = c->prev = nullptr;
}

void release(cmd_trkng_blk_t *c) {
  for (void *&h : c->hlist) {
    free_rhcl(static_cast<rsrc_handle_list_t *>(h));
    h = nullptr;
  }
  free_ptb(static_cast<peer_domain_trkng_blk_t *>(c->ptb));
  c->ptb = nullptr;
  unlink(c);
  free_block(c);
}

// Takes every block off routing_queue.
std::vector<cmd_trkng_blk_t *> take_routed() {
  std::vector<cmd_trkng_blk_t *> out;
  for (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head); e;) {
    auto *c = static_cast<cmd_trkng_blk_t *>(e->item);
    EXPECT_EQ(c->refs, 1);
    EXPECT_TRUE(c->flags & CTB_F_ROUTING_QUEUED);
    c->refs--;
    c->flags &= ~CTB_F_ROUTING_QUEUED;
    out.push_back(c);
    auto *next = e->next;
    free_element(POOL_GENERIC_Q, e);
    e = next;
  }
  routing_queue.head = routing_queue.tail = nullptr;
  return out;
}

class Batches : public ::testing::Test {
 protected:
  Session s{22, LCCB_F_SCOPE_PD};
  std::vector<cmd_trkng_blk_t *> mine;

  void SetUp() override { install_classes(standard_classes()); }
  void TearDown() override {
    for (cmd_trkng_blk_t *c : take_routed()) release(c);
    for (cmd_trkng_blk_t *c : mine) release(c);
    free_class_rts();
    clear_classes();
  }

  // A client batch of `n` commands for one node, each formatted into its own slot.
  cmd_trkng_blk_t *batch(uint32_t n, uint32_t flags, uint32_t flags2 = 0) {
    const uint8_t group[24] = {24};
    cmd_trkng_blk_t *b = alloc_ctb(n, group, sizeof group, nullptr, flags, "C");
    b->flags |= 0x1;
    b->flags2 |= CTB_F2_SINGLE_NODE_GROUP | flags2;
    b->genus = CTB_GENUS_DIRECT;
    b->session = &s.lc;
    b->version = 22;
    b->class_id = C_FS;
    b->hops = 6;
    for (uint32_t i = 0; i < n; ++i) {
      xcb_slot_t *slot = vqp_get_next_cmd_buf(b, kCmdLen, n);
      uint32_t words[4] = {kCmdLen, 0x4014, i + 1, 0};
      std::memcpy(slot->buf, words, sizeof words);
      slot->length = kCmdLen;
      b->targets[i].cmd_code = 31;
      b->targets[i].reply_id = 100 + i;
    }
    vqp_make_cmd_grp_pkt_hdr(b);
    mine.push_back(b);
    return b;
  }
};

TEST_F(Batches, HandleMemberBecomesACommandOfItsOwn) {
  cmd_trkng_blk_t *b = batch(3, SCOPE_PD | RT_NODES, CTB_F2_EXTRA_SLOT);
  vn_resource_handle_t rhs[3] = {handle(C_FS, 1), handle(C_FS, 2), handle(C_FS, 3)};
  for (const auto &rh : rhs) ASSERT_EQ(cmdu_assign_rsrc_hndls(b, &rh, 1), 1u);
  rhcl_entry_t *member = &list(b, 0)->entries[1];
  member->hops = 5;
  auto *rec = static_cast<rsrc_handle_cb_t *>(member->rhcb);
  const uint16_t refs = rec->refs;

  cmd_trkng_blk_t *c = vqp_convert_cmd_batch_cmd(b, &b->targets[1], member, 0);
  EXPECT_EQ(routing_queue.tail ? static_cast<gen_q_elem_t *>(routing_queue.tail)->item : nullptr, c);
  EXPECT_EQ(c->genus, CTB_GENUS_DIRECT);
  EXPECT_EQ(c->flags & ~CTB_F_ROUTING_QUEUED, 0x1u | SCOPE_PD | RT_NODES);
  EXPECT_EQ(c->flags2, CTB_F2_EXTRA_SLOT);
  EXPECT_EQ(c->session, &s.lc);
  EXPECT_EQ(s.lc.cmd_list.prev, c);
  EXPECT_EQ(c->origin_index, 0xFFFFFFFFu);
  EXPECT_EQ(c->class_id, C_FS);
  EXPECT_EQ(c->hops, 6);
  EXPECT_EQ(c->version, 22);
  ASSERT_EQ(c->target_count, 1);
  EXPECT_EQ(c->targets[0].cmd_code, 31);
  EXPECT_EQ(c->targets[0].reply_id, 101u);
  EXPECT_EQ(c->targets[0].outstanding, 1u);
  EXPECT_EQ(c->outstanding, 1u);
  // The handle is assigned again, with the member's hop count, and shares the record.
  EXPECT_EQ(list(c, 1), nullptr);
  ASSERT_NE(list(c, 0), nullptr);
  ASSERT_EQ(list(c, 0)->used, 1u);
  EXPECT_EQ(list(c, 0)->entries[0].rhcb, rec);
  EXPECT_EQ(list(c, 0)->entries[0].node, 65535);
  EXPECT_EQ(list(c, 0)->entries[0].hops, 5);
  EXPECT_EQ(rec->refs, refs + 1);
  // Resource-level: the command is copied, the batch keeps its own.
  ASSERT_NE(c->cmd_buf, nullptr);
  EXPECT_EQ(c->cmd_buf->slots_used, 2u);
  EXPECT_EQ(marker(c->cmd_buf->slots[1]), 2u);
  EXPECT_NE(c->cmd_buf->slots[1].buf, b->cmd_buf->slots[2].buf);
  EXPECT_EQ(marker(b->cmd_buf->slots[2]), 2u);
  EXPECT_EQ(c->cmd_buf->slots[0].buf != nullptr, true);  // group header built
  EXPECT_EQ(c->cmd_len, b->cmd_len);
}

TEST_F(Batches, ClassMemberTakesOverItsSlotAndFollowsTheBatchTarget) {
  struct Case {
    const char *what;
    uint32_t flags;
    bool single_node;
  } cases[] = {
      {"nodes, peer-domain scope, one node", SCOPE_PD | RT_NODES | CTB_F_SINGLE_NODE, true},
      {"nodes, peer-domain scope, no node", SCOPE_PD | RT_NODES, false},
      {"nodes, local scope", SCOPE_LOCAL | RT_NODES | CTB_F_SINGLE_NODE, false},
      {"nodes, management scope, one node", SCOPE_DM | RT_NODES | CTB_F_SINGLE_NODE, true},
      {"peer domains, peer-domain scope", SCOPE_PD | RT_PEER_DOMAINS | CTB_F_SINGLE_NODE, true},
  };
  for (const Case &k : cases) {
    cmd_trkng_blk_t *b = batch(3, k.flags | CTB_F_CLASS_LEVEL | CTB_F_NODE_ATTR);
    if (k.flags & CTB_F_SINGLE_NODE) b->select_data = reinterpret_cast<void *>(uintptr_t{7});
    void *slot_buf = b->cmd_buf->slots[3].buf;
    cmd_trkng_blk_t *c = vqp_convert_cmd_batch_cmd(b, &b->targets[2], nullptr, 0);
    EXPECT_EQ(c->flags & (CTB_F_CLASS_LEVEL | CTB_F_NODE_ATTR | RT_NODES | RT_PEER_DOMAINS),
              (k.flags & (RT_NODES | RT_PEER_DOMAINS)) | CTB_F_CLASS_LEVEL | CTB_F_NODE_ATTR)
        << k.what;
    EXPECT_EQ((c->flags & CTB_F_SINGLE_NODE) != 0, k.single_node) << k.what;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c->select_data), k.single_node ? 7u : 0u) << k.what;
    EXPECT_EQ(c->targets[0].reply_id, 102u) << k.what;
    EXPECT_EQ(c->hlist[0], nullptr) << k.what;
    EXPECT_EQ(c->hlist[1], nullptr) << k.what;
    // The slot itself moves: the batch's is emptied.
    EXPECT_EQ(c->cmd_buf->slots[1].buf, slot_buf) << k.what;
    EXPECT_EQ(marker(c->cmd_buf->slots[1]), 3u) << k.what;
    EXPECT_EQ(b->cmd_buf->slots[3].buf, nullptr) << k.what;
    EXPECT_EQ(b->cmd_buf->slots[3].capacity, 0u) << k.what;
    EXPECT_EQ(b->cmd_buf->slots[3].length, 0u) << k.what;
    for (cmd_trkng_blk_t *r : take_routed()) release(r);
  }
}

TEST_F(Batches, ManagementClassMemberGetsItsOwnPeerDomainTarget) {
  for (uint16_t entries : {uint16_t{1}, uint16_t{0}}) {
    cmd_trkng_blk_t *b = batch(2, SCOPE_DM | RT_PEER_DOMAINS | CTB_F_CLASS_LEVEL);
    auto *bp = ptb_new(1);
    bp->owner = b;
    if (entries) {
      bp->count = 1;
      bp->entries[0] = {3, 9, 4, 9, 0, PTBE_F_DONE, 3};
    }
    b->ptb = bp;
    cmd_trkng_blk_t *c = vqp_convert_cmd_batch_cmd(b, &b->targets[0], nullptr, 6);
    auto *p = static_cast<peer_domain_trkng_blk_t *>(c->ptb);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, bp);
    EXPECT_EQ(p->owner, c);
    if (entries) {
      ASSERT_EQ(p->count, 1);
      EXPECT_EQ(p->entries[0].pd_id, 3);
      EXPECT_EQ(p->entries[0].preferred, 6);
      EXPECT_EQ(p->entries[0].hops, 4);
      EXPECT_EQ(p->entries[0].serving, 0);
      EXPECT_EQ(p->entries[0].flags, 0);
      EXPECT_EQ(p->nodes, nullptr);
    } else {
      EXPECT_EQ(p->count, 0);
      ASSERT_NE(p->nodes, nullptr);
      ASSERT_EQ(p->nodes->count, 1u);
      EXPECT_EQ(p->nodes->ranges[0].first, 6);
      EXPECT_EQ(p->nodes->ranges[0].last, 6);
    }
    EXPECT_EQ(b->ptb, bp);  // the batch keeps its own
    for (cmd_trkng_blk_t *r : take_routed()) release(r);
  }
}

int smb_drops = 0;
void count_drop(cmd_trkng_blk_t *) { ++smb_drops; }

TEST_F(Batches, CompactingKeepsTheUnansweredCommandsInOrder) {
  // Five commands of which the second and fourth are answered.
  struct Case {
    const char *what;
    std::vector<uint16_t> status;  // empty: the target entries' flags tell
  } cases[] = {
      {"send-message block status", {static_cast<uint16_t>((1u << 2) | (1u << 6) | (1u << 1))}},
      {"target entry flags", {}},
  };
  for (const Case &k : cases) {
    cmd_trkng_blk_t *b = batch(5, SCOPE_PD | RT_NODES | CTB_F_CLASS_LEVEL);
    for (uint32_t i : {0u, 2u, 4u}) b->targets[i].outstanding = 1;
    b->outstanding = 3;
    if (k.status.empty()) b->targets[1].flags = b->targets[3].flags = 0x2;
    int dummy = 0;
    b->common_smb = &dummy;
    smb_drops = 0;
    ctb_drop_common_smb = count_drop;
    xmit_cb_t *old = b->cmd_buf;
    void *kept_buf = old->slots[3].buf;

    vqp_compact_class_cmd_batch(b, k.status.empty() ? nullptr : k.status.data());
    ctb_drop_common_smb = nullptr;

    ASSERT_EQ(b->target_count, 3) << k.what;
    std::vector<uint32_t> ids, markers;
    for (uint32_t i = 0; i < 3; ++i) {
      ids.push_back(b->targets[i].reply_id);
      EXPECT_EQ(b->targets[i].outstanding, 1u) << k.what;
      markers.push_back(marker(b->cmd_buf->slots[1 + i]));
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{100, 102, 104})) << k.what;
    EXPECT_EQ(markers, (std::vector<uint32_t>{1, 3, 5})) << k.what;
    EXPECT_EQ(b->cmd_buf->slots[2].buf, kept_buf) << k.what;  // moved, not copied
    EXPECT_EQ(b->cmd_buf->slots_used, 4u) << k.what;
    EXPECT_NE(b->cmd_buf->slots[0].buf, nullptr) << k.what;
    for (uint32_t i = 3; i < 5; ++i) {
      EXPECT_EQ(b->targets[i].reply_id, 0u) << k.what;
      EXPECT_EQ(b->targets[i].cmd_code, 0) << k.what;
    }
    EXPECT_EQ(b->outstanding, 3u) << k.what;
    EXPECT_EQ(b->common_smb, nullptr) << k.what;
    EXPECT_EQ(smb_drops, 1) << k.what;
  }
}

TEST_F(Batches, CompactingANotYetAnsweredBatchChangesNothing) {
  cmd_trkng_blk_t *b = batch(3, SCOPE_PD | RT_NODES | CTB_F_CLASS_LEVEL);
  for (uint32_t i = 0; i < 3; ++i) b->targets[i].outstanding = 1;
  b->outstanding = 3;
  xmit_cb_t *before = b->cmd_buf;
  vqp_compact_class_cmd_batch(b, nullptr);
  EXPECT_EQ(b->cmd_buf, before);
  EXPECT_EQ(b->target_count, 3);
  EXPECT_EQ(b->targets[2].reply_id, 102u);
}

}  // namespace
