// kvqd_vqputils (batch part): conversion of one batch member into a command of its own and
// compaction of a partly answered class batch.
#define KVQD_SRC "kvqd_vqputils_batch"
#include "kvqd_vqputils_batch.h"

#include <cstdlib>
#include <cstring>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_conn.h"
#include "kvqd_err.h"
#include "kvqd_mnpd.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_cmd.h"

// Tested before use in vqp_compact_class_cmd_batch: while unset, the release step is skipped, but
// the block's common_smb pointer is cleared all the same.
void (*ctb_drop_common_smb)(cmd_trkng_blk_t *ctb) = nullptr;

namespace {

constexpr uint32_t kInternalCmds = 0x2u | 0x4u;
constexpr uint16_t kTargetAnswering = 0x2u;  // an answer for the command has begun
// What a converted member inherits from its batch's flags; the session scope bits are added in the
// alloc_ctb call.
constexpr uint32_t kCopiedFlags = CTB_F_CLASS_LEVEL | RT_NODES | RT_PEER_DOMAINS | CTB_F_NODE_ATTR;

// The state both operations require of a batch.
void check_batch(const cmd_trkng_blk_t *b) {
  // Must be the first check, since the ones below read through b.
  KVQD_ASSERT(b && b->eye_catcher == CTB_EYE, b, b ? b->eye_catcher : 0);
  KVQD_ASSERT(b->genus == CTB_GENUS_DIRECT, b->genus, b->index);
  KVQD_ASSERT(b->flags2 & CTB_F2_SINGLE_NODE_GROUP, b->flags2, b->index);
  KVQD_ASSERT(!(b->flags & kInternalCmds), b->flags, b->index);
  KVQD_ASSERT(b->func_level == 0, b->func_level, b->index);
}

void session_list_append(log_conn_cb *lc, cmd_trkng_blk_t *ctb) {
  // The list is circular through its head: head->prev is the last block, and the new block's next
  // leads back to the head.
  ctb_list_t *head = &lc->cmd_list;
  auto *tail = static_cast<cmd_trkng_blk_t *>(head->prev);
  ctb->next = head;
  ctb->prev = tail;
  tail->next = ctb;
  head->prev = ctb;
}

// A slot of the block's command buffer that takes over `from` (buffer, capacity, length).
void take_over_slot(cmd_trkng_blk_t *ctb, xcb_slot_t *from, uint32_t slots) {
  // Asks for a token one-byte buffer, which is freed because the slot's contents are replaced.
  // Emptying `from` afterwards leaves the buffer with a single owner.
  xcb_slot_t *s = vqp_get_next_cmd_buf(ctb, 1, slots);
  if (s->capacity) std::free(s->buf);
  *s = *from;
  *from = {};
}

// Searches the block's handle lists, skipping missing and empty ones, and insists on exactly one
// handle in total.
rhcl_entry_t *only_handle_entry(cmd_trkng_blk_t *c) {
  rhcl_entry_t *found = nullptr;
  uint32_t total = 0;
  for (void *h : c->hlist) {
    auto *l = static_cast<rsrc_handle_list_t *>(h);
    if (!l || !l->used) continue;
    total += l->used;
    found = &l->entries[0];
  }
  KVQD_ASSERT(total == 1 && found, total, c->index);
  return found;
}

}  // namespace

void vqp_routing_queue_append(cmd_trkng_blk_t *ctb) {
  auto *e = static_cast<gen_q_elem_t *>(alloc_element(POOL_GENERIC_Q));
  e->next = nullptr;
  e->item = ctb;
  if (routing_queue.tail)
    static_cast<gen_q_elem_t *>(routing_queue.tail)->next = e;
  else
    routing_queue.head = e;
  routing_queue.tail = e;
  // The queue holds a pointer to the block, so it counts as a reference of its own.
  ctb->refs++;
  ctb->flags |= CTB_F_ROUTING_QUEUED;
}

// Builds a stand-alone block for member i of the batch, with its own target, handle or domain data
// and command bytes, and queues it for routing. rh_entry must be given for a resource batch and be
// null for a class-level one; the assertions in the two branches enforce this.
cmd_trkng_blk_t *vqp_convert_cmd_batch_cmd(cmd_trkng_blk_t *b, ctb_target_t *entry,
                                           const rhcl_entry_t *rh_entry, uint16_t node) {
  check_batch(b);
  KVQD_ASSERT(entry >= b->targets && entry < b->targets + b->target_count, entry, b->target_count);
  const uint32_t i = static_cast<uint32_t>(entry - b->targets);
  xmit_cb_t *bx = b->cmd_buf;
  KVQD_ASSERT(bx && 1 + i < bx->slots_used, bx, i);
  // Member i sits in slot 1 + i, as slot 0 is not a member's.
  xcb_slot_t *from = &bx->slots[1 + i];
  KVQD_ASSERT(from->buf != nullptr, i, from->length);

  cmd_trkng_blk_t *c = alloc_ctb(1, b->cmd, b->cmd_len, b->identity,
                                 CTB_F_CLIENT | (b->flags & (LCCB_F_SCOPES | kCopiedFlags)),
                                 b->locale);
  c->genus = CTB_GENUS_DIRECT;
  c->session = b->session;
  c->version = b->version;
  c->class_id = b->class_id;
  c->hops = b->hops;
  c->flags2 |= b->flags2 & CTB_F2_EXTRA_SLOT;
  if (c->session) session_list_append(c->session, c);
  c->origin_index = 0xFFFFFFFFu;
  c->targets[0].cmd_code = entry->cmd_code;
  c->targets[0].reply_id = entry->reply_id;

  if (rh_entry) {
    KVQD_ASSERT(!(b->flags & CTB_F_CLASS_LEVEL), b->flags, i);
    const auto *rec = static_cast<const rsrc_handle_cb_t *>(rh_entry->rhcb);
    const vn_resource_handle_t rh = rec->rh;
    uint32_t n = cmdu_assign_rsrc_hndls(c, &rh, 1);
    KVQD_ASSERT(n == 1, n, i);
    // The assignment made a fresh handle entry; the hop count reached so far is carried over from
    // the batch's entry.
    only_handle_entry(c)->hops = rh_entry->hops;
  } else {
    KVQD_ASSERT(b->flags & CTB_F_CLASS_LEVEL, b->flags, i);
    const uint32_t routing = b->flags & (RT_NODES | RT_PEER_DOMAINS);
    const uint32_t scope = b->flags & LCCB_F_SCOPES;
    if (routing == RT_NODES && scope == SCOPE_LOCAL) {
      // served here: no target to carry over
    } else if (routing == RT_NODES || (routing == RT_PEER_DOMAINS && scope == SCOPE_PD)) {
      if (b->flags & CTB_F_SINGLE_NODE) {
        c->flags |= CTB_F_SINGLE_NODE;
        c->select_data = b->select_data;
      }
    } else if (routing == RT_PEER_DOMAINS && scope == SCOPE_DM) {
      const auto *bp = static_cast<const peer_domain_trkng_blk_t *>(b->ptb);
      KVQD_ASSERT(node != 0 && node != NO_NODE && bp, node, bp);
      KVQD_ASSERT(bp->count <= 1, bp->count, i);
      // A batch with one domain entry gives a block with one entry whose node is replaced by
      // `node`. A batch without entries gives a block with none and a node list of the single
      // range {node, node}.
      peer_domain_trkng_blk_t *p = ptb_new(bp->count);
      p->owner = c;
      if (bp->count == 1) {
        const ptb_entry_t &be = bp->entries[0];
        p->entries[0] = {be.pd_id, node, be.hops, 0, 0, 0, be.node_count};
        p->count = 1;
      } else {
        p->nodes = alloc_node_list(1);
        p->nodes->ranges[0] = {node, node};
      }
      c->ptb = p;
    } else {
      KVQD_ASSERT_FAIL(routing, scope, "batch member target");
    }
  }

  // A class-level member's buffer moves to the new block and leaves the batch's slot empty. A
  // resource member's bytes are copied, so the batch keeps its own.
  if (c->flags & CTB_F_CLASS_LEVEL) {
    take_over_slot(c, from, 1);
  } else {
    xcb_slot_t *s = vqp_get_next_cmd_buf(c, from->length, 1);
    std::memcpy(s->buf, from->buf, from->length);
    s->length = from->length;
  }
  // Follows the slot step so that the member's command is in place; queueing comes last, once the
  // block is complete.
  vqp_make_cmd_grp_pkt_hdr(c);
  vqp_routing_queue_append(c);
  return c;
}

// Drops the answered members and closes the gaps in targets and slots. With 4 members of which 0
// and 2 are answered, members 1 and 3 become targets 0 and 1. b->outstanding must already equal
// the number left.
void vqp_compact_class_cmd_batch(cmd_trkng_blk_t *b, const uint16_t *status) {
  check_batch(b);
  KVQD_ASSERT(b->flags & CTB_F_CLASS_LEVEL, b->flags, b->index);
  const uint32_t n = b->outstanding, total = b->target_count;
  KVQD_ASSERT(n >= 1 && n <= total, n, total);
  if (n == total) return;
  xmit_cb_t *old = b->cmd_buf;
  KVQD_ASSERT(old && old->slots_used >= total + 1, old, total);
  // A buffer still waiting on the manager's write queue must not be freed under it.
  KVQD_ASSERT(!(b->flags & CTB_F_CMD_QUEUED), b->flags, b->index);
  // Detached first so that take_over_slot fills a new buffer of n slots and not the one being
  // read.
  b->cmd_buf = nullptr;

  uint32_t kept = 0;
  for (uint32_t i = 0; i < total; ++i) {
    // Two status bits per member, eight members per word, the lower bit being tested: member 10 is
    // bit 4 of status[1]. Without a status array the target's own flag decides.
    const bool answered = status ? (status[i / 8] >> (2 * (i % 8))) & 1u
                                 : (b->targets[i].flags & kTargetAnswering) != 0;
    if (answered) {
      KVQD_ASSERT(b->targets[i].outstanding == 0, i, b->targets[i].outstanding);
      continue;
    }
    KVQD_ASSERT(kept < n, kept, n);
    take_over_slot(b, &old->slots[1 + i], n);
    // kept never exceeds i, so the copy goes downwards and cannot overwrite a target still to be
    // read.
    if (kept != i) b->targets[kept] = b->targets[i];
    ++kept;
  }
  KVQD_ASSERT(kept == n, kept, n);
  std::memset(&b->targets[n], 0, sizeof(ctb_target_t) * (total - n));
  b->target_count = static_cast<uint16_t>(n);
  vqp_make_cmd_grp_pkt_hdr(b);
  // The slots taken over were emptied in the old buffer, so freeing it does not reach the commands
  // that b keeps.
  free_xcb(old);

  if (b->common_smb) {
    if (ctb_drop_common_smb) ctb_drop_common_smb(b);
    b->common_smb = nullptr;
  }
}
