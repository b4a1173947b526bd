// kvqd_cmdutils (registrations): the daemon's own commands that end a registration, wholly or
// for some resources, on the nodes it was sent to.
#define KVQD_SRC "kvqd_cmdutils"
#include <cstdlib>
#include <cstring>

#include "kvqd.h"
#include "kvqd_cmdutils.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_reg.h"
#include "kvqd_routg.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"

namespace {

constexpr uint8_t kGenusPartialUnreg = 10;
constexpr uint16_t kUnregRow = 8;
constexpr uint32_t kBodyLen = 24, kUnregCode = 0x10000008u;
// Just these bits pass from a registration to the commands made here, so both share scope and
// routing.
constexpr uint32_t kRegBits = SCOPE_LOCAL | SCOPE_PD | SCOPE_DM | RT_NODES | RT_PEER_DOMAINS;

// An internal block acting for the registration, with a body of five words: local processing
// reads it from the first slot, the sender to other nodes from the second.
cmd_trkng_blk_t *reg_block(cmd_trkng_blk_t *reg, uint8_t genus, const uint32_t (&words)[5]) {
  cmd_trkng_blk_t *c = alloc_ctb(1, reg->cmd, reg->cmd_len, nullptr, (reg->flags & kRegBits) | CTB_F_INTERNAL, reg->locale);
  c->version = 22;
  c->genus = genus;
  c->class_id = reg->class_id;
  c->origin_index = 0xFFFFFFFFu;
  c->targets[0].cmd_code = kUnregRow;
  xmit_cb_t *x = alloc_xcb(nullptr, 2, static_cast<int>(kBodyLen), static_cast<int>(kBodyLen), 0);
  x->kind = XCB_CMDLIST;
  x->flags |= XCB_F_KEEP;
  x->owner = c;
  x->slots_used = 2;
  for (uint32_t s = 0; s < 2; ++s) {
    auto *b = static_cast<uint8_t *>(x->slots[s].buf);
    // Five words fill 20 of the 24 bytes, so the clearing is what makes the last four zero in both
    // slots.
    std::memset(b, 0, kBodyLen);
    for (uint32_t i = 0; i < 5; ++i) vn::store_u32(b + 4 * i, words[i], vn::host_order());
    x->slots[s].length = kBodyLen;
  }
  x->total_length = kBodyLen;
  c->cmd_buf = x;
  return c;
}

// Index into the domain table: 0 for SCOPE_PD, which wins when both bits are set, 1 for SCOPE_DM,
// -1 when neither is, so a caller must test the sign before using it.
int scope_dom(const cmd_trkng_blk_t *c) { return (c->flags & SCOPE_PD) ? 0 : (c->flags & SCOPE_DM) ? 1 : -1; }

}  // namespace

void rhcl_append(cmd_trkng_blk_t *c, int which, const rhcl_entry_t &e) {
  auto *&l = reinterpret_cast<rsrc_handle_list_t *&>(c->hlist[which]);
  if (!l) {
    l = alloc_rhcl(4);
    l->owner = c;
  } else if (l->used == l->capacity) {
    // Doubling plus 4 takes a capacity of 4 to 12 and then 28, and also gets a list with no room
    // at all going.
    const uint32_t cap = l->capacity * 2 + 4;
    l->entries = static_cast<rhcl_entry_t *>(
        kvqd_realloc_clear(l->entries, sizeof(rhcl_entry_t) * cap, sizeof(rhcl_entry_t) * l->capacity));
    l->capacity = cap;
  }
  l->entries[l->used++] = e;
}

// Returns the block already queued, or null when there is no registration, no event data or no
// node in the first slot, so a caller must expect null.
cmd_trkng_blk_t *cmdu_make_runreg_cmd(cmd_trkng_blk_t *reg) {
  auto *er = reg ? static_cast<event_reg_t *>(reg->genus_blk) : nullptr;
  if (!er || !er->nodes.slot[0]) return nullptr;  // never sent to another node
  cmd_trkng_blk_t *c = reg_block(reg, CTB_GENUS_UNREG, {kBodyLen, kUnregCode, 0, reg->index, 0});
  // With ER_F_TARGETS the first slot's value goes over as it is, uncopied. Otherwise it points to
  // a node map, and the command gets a copy of its own that does not depend on the registration's.
  if (er->nodes.flags & ER_F_TARGETS) {
    c->flags |= CTB_F_UNREG_NODE;
    c->select_data = reinterpret_cast<void *>(er->nodes.slot[0]);
  } else {
    const auto *m = reinterpret_cast<const node_list_map_t *>(er->nodes.slot[0]);
    const size_t size = sizeof(node_list_map_t) + sizeof(uint32_t) * m->words;
    void *copy = kvqd_malloc(size);
    std::memcpy(copy, m, size);
    c->select_data = copy;
  }
  if (trc_on(TRC_CMDPROC, 1)) trc_printf("cmdutils: remote unregister %u for registration %u\n", c->index, reg->index);
  rtg_queue(c);
  return c;
}

// Sorts the chain into two handle lists, 0 for this node and 1 for others, and uses it up: each
// record is freed on the way, so the caller must not touch the chain afterwards.
cmd_trkng_blk_t *cmdu_make_punreg_cmd(cmd_trkng_blk_t *reg, event_rsrc_cb_t *chain, uint32_t count, uint32_t kind) {
  cmd_trkng_blk_t *c = reg_block(reg, kGenusPartialUnreg, {kBodyLen, 0, reg->seq, reg->index, kind});
  const int dom = scope_dom(reg);
  const uint16_t self = dom == 0 ? node_number_SR : dom == 1 ? node_number_DD : 0;
  const bool global = reg->flags & RT_PEER_DOMAINS;
  uint32_t n = 0;
  for (event_rsrc_cb_t *r = chain, *next; r; r = next) {
    next = r->next;
    KVQD_ASSERT(++n <= count, n, count);
    uint16_t node = NO_NODE;
    if (global) {
      // A zero node in the record counts as none, which sends the handle to the local list.
      node = r->node ? r->node : NO_NODE;
    } else if (dom >= 0 && (vn_rh_half(&r->rhcb->rh, 0) & VN_RH_HAS_NODE_ID)) {
      // The handle's first word is the high half of the node ID: words 1 and 2 give 0x100000002.
      node = get_node_num_from_ID(domain_entry(dom), (uint64_t(r->rhcb->rh.id[0]) << 32) | r->rhcb->rh.id[1]);
    }
    const int which = node == NO_NODE || node == self ? 0 : 1;
    // Tested before the append creates the list, so outstanding rises once however many local
    // handles follow.
    if (which == 0 && !c->hlist[0]) ++c->outstanding;  // the local list is one more answer
    rhcl_append(c, which, {r->rhcb, 0, 0, node, 0});  // the record's reference passes to the entry
    std::free(r);
  }
  if (trc_on(TRC_CMDPROC, 1))
    trc_printf("cmdutils: partial unregister %u (kind %u) of %u resources for registration %u\n", c->index, kind, n,
               reg->index);
  rtg_queue(c);
  return c;
}
