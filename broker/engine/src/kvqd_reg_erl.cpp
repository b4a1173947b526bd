// kvqd_reg_erl: the resources a registration covers, in the order they came (for scans) and in
// a tree by handle block (for look-ups), with each one's refresh generation and pending state.
#define KVQD_SRC "kvqd_reg"
#include <cstdlib>
#include <map>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_err.h"
#include "kvqd_mnpd.h"
#include "kvqd_reg.h"
#include "kvqd_routg.h"
#include "kvqd_sami.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"

namespace {

struct erl_t {
  std::map<const rsrc_handle_cb_t *, event_rsrc_cb_t *> tree;
  event_rsrc_cb_t *head = nullptr, *tail = nullptr;
  uint32_t count = 0, pending = 0;
  uint8_t gen = 1;
};

erl_t *erl_of(const event_reg_t *er) { return er ? static_cast<erl_t *>(er->erl) : nullptr; }

event_reg_t *reg_of(cmd_trkng_blk_t *ctb) {
  auto *er = static_cast<event_reg_t *>(ctb->genus_blk);
  KVQD_ASSERT(er && er->eye_catcher == EVENT_REG_EYE, ctb, er);
  return er;
}

// Appends an entry to one of the block's handle lists (made, or grown by 16).
void add_entry(cmd_trkng_blk_t *ctb, int which, const rhcl_entry_t &en) {
  auto *&hl = reinterpret_cast<rsrc_handle_list_t *&>(ctb->hlist[which]);
  if (!hl) {
    hl = alloc_rhcl(16);
    hl->owner = ctb;
  } else if (hl->used == hl->capacity) {
    hl->entries = static_cast<rhcl_entry_t *>(kvqd_realloc_clear(hl->entries, sizeof(rhcl_entry_t) * (hl->capacity + 16),
                                                                 sizeof(rhcl_entry_t) * hl->capacity));
    hl->capacity += 16;
  }
  hl->entries[hl->used++] = en;
  ++static_cast<rsrc_handle_cb_t *>(en.rhcb)->refs;
}

void drop_ref(rsrc_handle_cb_t *rhcb) {
  if (rhcb_release) rhcb_release(rhcb);
}

// A resource in a pending state counts once, whichever of the bits it has.
bool counted(uint8_t state) { return state & (ERL_S_REFRESH_SENT | ERL_S_REG_SENT | ERL_S_REFRESH_PEND); }

void unlink_rsrc(erl_t *l, event_rsrc_cb_t *r) {
  if (counted(r->state)) --l->pending;
  (r->prev ? r->prev->next : l->head) = r->next;
  (r->next ? r->next->prev : l->tail) = r->prev;
  l->tree.erase(r->rhcb);
  --l->count;
  drop_ref(r->rhcb);
  std::free(r);
}

}  // namespace

uint32_t reg_add_refresh_event_rsrc_list(cmd_trkng_blk_t *ctb, rsrc_handle_cb_t *const *rhcbs, uint32_t count,
                                         int kind, uint32_t options) {
  event_reg_t *er = reg_of(ctb);
  erl_t *l = erl_of(er);
  if (!l) er->erl = l = new erl_t;
  if (kind == 4 && (options & 0x1)) {
    // A new refresh generation; after 255 the count starts again at 2 with every resource at 1.
    if (l->gen == 255) {
      l->gen = 2;
      for (event_rsrc_cb_t *r = l->head; r; r = r->next) r->gen = 1;
    } else {
      ++l->gen;
    }
  }
  const uint8_t state = kind == 3 ? ERL_S_REG_SENT : (kind == 2 || kind == 4) ? ERL_S_REFRESH_SENT : 0;
  const uint16_t entry_flag = kind == 3 ? 0x80 : (kind == 2 || kind == 4) ? 0x40 : 0;
  uint32_t added = 0;
  for (uint32_t i = 0; i < count; ++i) {
    rsrc_handle_cb_t *rhcb = rhcbs[i];
    if (!rhcb) continue;
    auto [it, fresh] = l->tree.emplace(rhcb, nullptr);
    if (!fresh) {
      it->second->gen = l->gen;
      continue;
    }
    auto *r = static_cast<event_rsrc_cb_t *>(kvqd_malloc_clear(sizeof(event_rsrc_cb_t)));
    r->rhcb = rhcb;
    r->gen = l->gen;
    ++rhcb->refs;
    r->prev = l->tail;
    (l->tail ? l->tail->next : l->head) = r;
    l->tail = r;
    it->second = r;
    ++l->count;
    ++added;
    if (kind == 0) continue;
    // A match-set answer's resource is served here (the node of a handle without node id):
    // it goes to the block's local handle list for the local pass.
    r->node = NO_NODE;
    add_entry(ctb, 0, {rhcb, 0, entry_flag, NO_NODE, 0});
    r->state = state;
    if (counted(state)) ++l->pending;
  }
  if (added && kind != 0 && !(ctb->flags & CTB_F_ROUTING_QUEUED)) rtg_queue(ctb);
  // The end of a refresh: what the answer did not name any more has stopped matching.
  if (kind == 4 && (options & 0x2)) {
    event_rsrc_cb_t *chain = nullptr, **tail = &chain;
    uint32_t n = 0;
    for (event_rsrc_cb_t *r = l->head, *next; r; r = next) {
      next = r->next;
      if (r->gen == l->gen) continue;
      if (counted(r->state)) --l->pending;
      (r->prev ? r->prev->next : l->head) = r->next;
      (r->next ? r->next->prev : l->tail) = r->prev;
      l->tree.erase(r->rhcb);
      --l->count;
      r->next = r->prev = nullptr;
      *tail = r;
      tail = &r->next;
      ++n;
    }
    if (n) cmdu_make_punreg_cmd(ctb, chain, n, 1);
  }
  return added;
}

uint32_t reg_remove_from_event_rsrc_list(cmd_trkng_blk_t *ctb, rsrc_handle_cb_t *const *rhcbs, uint32_t count,
                                         int punreg_kind) {
  KVQD_ASSERT(count != 0, ctb, 0);
  erl_t *l = erl_of(reg_of(ctb));
  if (!l || !l->count) return 0;
  event_rsrc_cb_t *chain = nullptr, **tail = &chain;
  uint32_t removed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    auto it = l->tree.find(rhcbs[i]);
    if (it == l->tree.end()) continue;
    event_rsrc_cb_t *r = it->second;
    if (counted(r->state)) --l->pending;
    (r->prev ? r->prev->next : l->head) = r->next;
    (r->next ? r->next->prev : l->tail) = r->prev;
    l->tree.erase(it);
    --l->count;
    r->next = r->prev = nullptr;
    *tail = r;
    tail = &r->next;
    ++removed;
  }
  // The serving nodes' copies let go of them; the records pass to that command.
  if (removed) cmdu_make_punreg_cmd(ctb, chain, removed, static_cast<uint32_t>(punreg_kind));
  return removed;
}

int reg_set_refresh_state(cmd_trkng_blk_t *ctb, rsrc_handle_cb_t *rhcb, int mode, event_rsrc_cb_t **out) {
  erl_t *l = erl_of(reg_of(ctb));
  auto it = l ? l->tree.find(rhcb) : decltype(l->tree)::iterator{};
  if (!l || it == l->tree.end()) return -1;
  event_rsrc_cb_t *r = it->second;
  if (out) *out = r;
  const bool was = counted(r->state);
  if (mode == 0) r->state = static_cast<uint8_t>((r->state & ~(ERL_S_REFRESH_SENT | ERL_S_REG_SENT)) | ERL_S_REFRESH_PEND);
  else if (mode == 1) r->state = 0;
  if (mode != 2) {
    const bool now = counted(r->state);
    if (was && !now) --l->pending;
    if (!was && now) ++l->pending;
  }
  return r->state & (ERL_S_REFRESH_SENT | ERL_S_REG_SENT | ERL_S_REFRESH_PEND);
}

uint32_t reg_erl_count(const event_reg_t *er) { return erl_of(er) ? erl_of(er)->count : 0; }
uint32_t reg_erl_pending(const event_reg_t *er) { return erl_of(er) ? erl_of(er)->pending : 0; }
uint8_t reg_erl_generation(const event_reg_t *er) { return erl_of(er) ? erl_of(er)->gen : 1; }
event_rsrc_cb_t *reg_erl_first(const event_reg_t *er) { return erl_of(er) ? erl_of(er)->head : nullptr; }

void reg_free_erl(event_reg_t *er) {
  erl_t *l = erl_of(er);
  if (!l) return;
  while (l->head) unlink_rsrc(l, l->head);
  delete l;
  er->erl = nullptr;
}
