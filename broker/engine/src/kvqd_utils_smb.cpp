// kvqd_utils (peer part): send-message blocks, common send-message buffers, peer message
// anchors and the peer packet header.
#define KVQD_SRC "kvqd_utils_smb"
#include "kvqd_smb.h"

#include <cstdlib>
#include <cstring>

#include "kvqd.h"
#include "kvqd_conn.h"
#include "kvqd_err.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_env.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_vqputils_batch.h"
#include "vn/bytes.h"

namespace {
constexpr int kCntSmbCreated = 20, kCntSmbFreed = 21;

// The first two pointers of a send-message block seen as a ring link. The tracking block's head is
// viewed the same way from smb_next on, so these casts hold only while next and prev lead the
// block and the head's two pointers lie side by side in that order.
struct smb_link {
  send_msg_blk_t *next;
  send_msg_blk_t *prev;
};
smb_link *head_of(cmd_trkng_blk_t *ctb) { return reinterpret_cast<smb_link *>(&ctb->smb_next); }
smb_link *link_of(send_msg_blk_t *s) { return reinterpret_cast<smb_link *>(s); }

// The release that was in the hook when smb_install_hooks wrapped it; null when the hook was
// empty.
void (*prior_release)(cmd_trkng_blk_t *) = nullptr;

// Gives up the tracking block's use of its common buffer. The owner is cleared first because
// send-message blocks may still hold the buffer after the tracking block has gone. A second call
// finds no buffer and does nothing.
void drop_ctb_common(cmd_trkng_blk_t *ctb) {
  auto *c = static_cast<common_smb_t *>(ctb->common_smb);
  if (!c) return;
  c->owner = nullptr;
  drop_common_smb(c);
  ctb->common_smb = nullptr;
}

// The tracking block's release: what the hook held before (the peer-domain tracking block),
// then the send-message blocks, then the common buffer.
void release_parts(cmd_trkng_blk_t *ctb) {
  if (prior_release) prior_release(ctb);
  free_smbs(ctb);
  drop_ctb_common(ctb);
}
}  // namespace

send_msg_blk_t *alloc_smb(uint32_t commands) {
  // Each command has a two-bit status and eight share a 16-bit word, so 9 commands take (9 + 7) /
  // 8 = 2 words, and a response block made with 0 commands has none.
  const uint32_t words = (commands + 7) / 8;
  auto *s = static_cast<send_msg_blk_t *>(
      kvqd_malloc_clear(sizeof(send_msg_blk_t) + sizeof(uint16_t) * words));
  s->eye_catcher = SMB_EYE;
  s->seq = next_unique_sequence_number();
  s->index = save_ptr_get_index(&idxctrl_send_msg_blk, s);
  s->mnpd_id = -1;
  s->status_words = words;
  ++daemon_cntrs[kCntSmbCreated];
  if (trc_on(TRC_PCI, 0))
    tr_record_values_64_1(KVQD_TRC_COMP, 186, 2, static_cast<uint64_t>(s->index),
                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s)));
  return s;
}

// Frees the block only when every packet is accounted for. Otherwise it stays linked and indexed
// with just a flag set, so a caller can't assume the memory has gone. The block must already be
// off its anchor.
void free_smb(send_msg_blk_t *s) {
  KVQD_ASSERT(s && s->eye_catcher == SMB_EYE, s, s ? s->eye_catcher : 0);
  KVQD_ASSERT(s->anchor == nullptr, s->index, s->node);
  // With 3 packets, 2 delivered and 1 given up allow the free, while 2 delivered and none given up
  // defer it. A block that never had a packet is freed at once.
  if (s->delivered + s->given_up != s->packets) {
    s->flags |= SMB_F_FREE_PENDING;  // the peer layer frees it at its last packet
    return;
  }
  smb_unlink(s);
  free_rhcl(s->hlist);
  if (s->flags & SMB_F_HANDLES) std::free(s->u.harray);
  free_xcb_queue(&s->chain);
  if (s->common) drop_common_smb(s->common);
  if (trc_on(TRC_PCI, 0))
    tr_record_values_64_1(KVQD_TRC_COMP, 187, 2, static_cast<uint64_t>(s->index),
                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s)));
  // The index entry goes before the memory does, so that smb_find can't reach a freed block.
  remove_ptr_for_index(&idxctrl_send_msg_blk, s->index);
  s->eye_catcher = 0;
  std::free(s);
  ++daemon_cntrs[kCntSmbFreed];
}

// A null next means the block is on no ring, which makes a repeated call harmless. The neighbour
// may be the tracking block's head rather than a block, so only its two link pointers are touched.
void smb_unlink(send_msg_blk_t *s) {
  if (!s->next) return;
  link_of(s->prev)->next = s->next;
  link_of(s->next)->prev = s->prev;
  s->next = s->prev = nullptr;
  s->ctb = nullptr;
}

void free_smbs(cmd_trkng_blk_t *ctb) {
  smb_link *h = head_of(ctb);
  // A null next is a head that was never set up as a ring; an empty ring points back to itself.
  if (!h->next) return;
  while (h->next != reinterpret_cast<send_msg_blk_t *>(h)) {
    send_msg_blk_t *s = h->next;
    // Unlinking comes first so that the loop moves on even when the block is only flagged, and so
    // that a block outliving this call no longer points to the tracking block. The anchor is
    // tested below because free_smb asserts that there is none.
    smb_unlink(s);
    // A block still queued for its node is the peer layer's to free once it is sent.
    if (s->anchor || s->delivered + s->given_up != s->packets) s->flags |= SMB_F_FREE_PENDING;
    else free_smb(s);
  }
}

// Finds a block by the index and sequence number that its packet headers carry. The sequence must
// match too, so an index that now belongs to another block gives null.
send_msg_blk_t *smb_find(uint32_t index, uint32_t seq) {
  auto *s = static_cast<send_msg_blk_t *>(idx_lookup(idxctrl_send_msg_blk, index));
  return s && s->eye_catcher == SMB_EYE && s->seq == seq ? s : nullptr;
}

cmd_trkng_blk_t *ctb_find(uint32_t index, uint32_t seq) {
  auto *c = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, index));
  return c && c->eye_catcher == CTB_EYE && c->seq == seq ? c : nullptr;
}

int smb_cmd_answered(const send_msg_blk_t *s, uint32_t i) {
  if (i / 8 >= s->status_words) return 0;
  // Tests only the low bit of the pair, so a command marked 2 (not complete) reads as unanswered,
  // just like one never marked. An index beyond the status words also gives 0.
  return (s->status[i / 8] >> (2 * (i % 8))) & 1u;
}

// Replaces the command's pair with 1 for complete or 2 for not complete, clearing the old pair
// first so that the two values never mix. Command 10 lies in word 1 at shift 4, so complete sets
// 0x0010 and not complete sets 0x0020.
void smb_set_cmd_status(send_msg_blk_t *s, uint32_t i, int complete) {
  if (i / 8 >= s->status_words) return;
  const unsigned shift = 2 * (i % 8);
  uint16_t w = static_cast<uint16_t>(s->status[i / 8] & ~(3u << shift));
  w = static_cast<uint16_t>(w | ((complete ? 1u : 2u) << shift));
  s->status[i / 8] = w;
}

// Takes over msg, which the last drop_common_smb passes to std::free, so it must come from malloc.
// The count starts at 1 for the creator; a further holder needs a count of its own, since each
// drop takes one away.
common_smb_t *alloc_common_smb(cmd_trkng_blk_t *owner, uint8_t *msg, uint32_t len) {
  kvqd_pool_set_size(POOL_COMMON_SMB, sizeof(common_smb_t));
  auto *c = static_cast<common_smb_t *>(alloc_element(POOL_COMMON_SMB));
  c->msg = msg;
  c->len = len;
  c->uses = 1;
  c->owner = owner;
  return c;
}

void drop_common_smb(common_smb_t *c) {
  KVQD_ASSERT(c->uses > 0, c, c->uses);
  if (--c->uses) return;
  std::free(c->msg);
  free_element(POOL_COMMON_SMB, c);
}

// ---- anchors --------------------------------------------------------------------------------

namespace {
cluster_domain_info_t *anchor_domain(uint32_t domain) {
  KVQD_ASSERT(domain <= 2, domain, 0);
  return &cluster_domain_info[domain];
}
}  // namespace

// Returns the node's anchor, making the domain's table and the anchor on first use. The table
// keeps the size node_count had at that moment, so a node added later fails the pma_count
// assertion instead of indexing past the end.
peer_msg_anchor_t *get_pma(uint32_t domain, uint32_t node) {
  cluster_domain_info_t *d = anchor_domain(domain);
  KVQD_ASSERT(node < 65535 && node < d->node_count, node, d->node_count);
  if (!d->peer_msg_anchors) {
    d->peer_msg_anchors = static_cast<void **>(kvqd_malloc_clear(sizeof(void *) * d->node_count));
    d->pma_count = d->node_count;
  }
  KVQD_ASSERT(node < d->pma_count, node, d->pma_count);
  auto *&slot = reinterpret_cast<peer_msg_anchor_t *&>(d->peer_msg_anchors[node]);
  if (slot) return slot;
  kvqd_pool_set_size(POOL_PEER_MSG_ANCHOR, sizeof(peer_msg_anchor_t));
  auto *a = static_cast<peer_msg_anchor_t *>(alloc_element(POOL_PEER_MSG_ANCHOR));
  // The list relies on a null next at its tail, so the pool element is cleared before it is
  // linked.
  std::memset(a, 0, sizeof *a);
  a->eye_catcher = PMA_EYE;
  a->node = static_cast<uint16_t>(node);
  a->domain = static_cast<uint16_t>(domain);
  if (d->pma_tail) static_cast<peer_msg_anchor_t *>(d->pma_tail)->next = a;
  else d->pma_head = a;
  d->pma_tail = a;
  slot = a;
  return a;
}

// Empties the node's table slot but leaves the domain's list untouched; free_pma_table walks that
// list and resets it afterwards.
void free_pma(peer_msg_anchor_t *a) {
  KVQD_ASSERT(a && a->eye_catcher == PMA_EYE, a, a ? a->eye_catcher : 0);
  cluster_domain_info_t *d = anchor_domain(a->domain);
  if (d->peer_msg_anchors && a->node < d->pma_count) d->peer_msg_anchors[a->node] = nullptr;
  a->eye_catcher = 0;
  free_element(POOL_PEER_MSG_ANCHOR, a);
}

peer_msg_anchor_t *pma_first(uint32_t domain) {
  return static_cast<peer_msg_anchor_t *>(anchor_domain(domain)->pma_head);
}

void free_pma_table(uint32_t domain) {
  cluster_domain_info_t *d = anchor_domain(domain);
  for (auto *a = static_cast<peer_msg_anchor_t *>(d->pma_head), *next = a; a; a = next) {
    // Read before free_pma gives the element back to the pool.
    next = a->next;
    free_pma(a);
  }
  d->pma_head = d->pma_tail = nullptr;
  std::free(d->peer_msg_anchors);
  d->peer_msg_anchors = nullptr;
  // The domain is now as it was before its first anchor, so the next get_pma builds a table for
  // the current node count.
  d->pma_count = 0;
}

void put_peer_msg_hdr(uint8_t *h, uint8_t kind, uint32_t seq, uint32_t index, uint16_t packet,
                      uint16_t packets, uint32_t payload, uint16_t hoff, uint16_t hcount,
                      uint16_t refresh) {
  vn::Writer w(vn::host_order());
  w.reserve(PEER_HDR_LEN);
  w.u8(1).u8(2).u8(1).u8(kind).u32(seq).u64(daemon_incarnation).u32(index).u16(packet).u16(packets);
  // The fields end at byte 34, the alignment brings them to 40 and zeros fill the rest, so h needs
  // room for PEER_HDR_LEN bytes.
  w.u32(payload).u16(hoff).u16(hcount).u16(refresh).align(8).zeros(PEER_HDR_LEN - 40);
  std::memcpy(h, w.data().data(), PEER_HDR_LEN);
}

// Adds one response packet with its header filled in; the payload behind the header is left
// unwritten. A null *smb gets a new block, and later calls add to that block and ignore node and
// domain.
xmit_cb_t *make_common_peer_rsp(send_msg_blk_t **smb, uint16_t node, uint16_t domain, uint32_t payload,
                                uint8_t kind) {
  if (!*smb) {
    *smb = alloc_smb(0);
    (*smb)->flags = SMB_F_RESPONSES;
    (*smb)->node = node;
    (*smb)->domain = domain;
  }
  send_msg_blk_t *s = *smb;
  // Keeps payload plus header within a signed int, as alloc_xcb is given the size as one.
  KVQD_ASSERT(payload <= 0x7FFFFFFFu - PEER_HDR_LEN, payload, s->index);
  xmit_cb_t *x = alloc_xcb(&s->chain, 1, static_cast<int>(payload + PEER_HDR_LEN), 0);
  x->kind = XCB_TOPEER;
  x->owner = s;
  x->slots_used = 1;
  x->slots[0].length = payload + PEER_HDR_LEN;
  x->total_length = payload + PEER_HDR_LEN;
  // Counting the packet here makes free_smb wait until it is delivered or given up.
  ++s->packets;
  put_peer_msg_hdr(static_cast<uint8_t *>(x->slots[0].buf), kind, s->seq, s->index, 1, 1, payload, 0, 0, 0);
  return x;
}

void smb_install_hooks(void) {
  if (ctb_release_parts == release_parts) return;
  // Another release wrapped over this one still calls it: wrapping again would make the chain
  // a loop. Only a head set back to what this one wrapped (or cleared) is wrapped anew.
  static bool installed = false;
  // If the hook held A, prior_release is A. A later wrapper W in the hook differs from A and is
  // left alone, while A put back, or null, is wrapped again.
  if (installed && ctb_release_parts && ctb_release_parts != prior_release) return;
  installed = true;
  prior_release = ctb_release_parts;
  ctb_release_parts = release_parts;
  ctb_drop_common_smb = drop_ctb_common;
}

// The peer layer (above this room) defines these. A single node has no peer to send to: the
// sender finds no node table and never gets here. Weak, so that the peer layer, or a test
// double of it, links its own.
__attribute__((weak)) void pci_enqueue_smb(send_msg_blk_t *smb) {
  log_assert(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, reinterpret_cast<uintptr_t>(smb), 0,
             "no peer node");
}
__attribute__((weak)) int pci_no_node_error_subdivided(send_msg_blk_t *smb) {
  log_assert(KVQD_SRC, __LINE__, KVQD_SRC_VERSION, reinterpret_cast<uintptr_t>(smb), 0,
             "no peer node");
  return 0;
}
