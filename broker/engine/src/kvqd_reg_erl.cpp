// kvqd_reg_erl: the resources a registration covers, in the order they came (for scans) and in
// a tree by handle block (for look-ups), with each one's refresh generation and pending state.
#define KVQD_SRC "kvqd_reg"
#include <cstdlib>
#include <map>

#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_err.h"
#include "kvqd_reg.h"
#include "kvqd_utils.h"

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
    r->state = state;
    ++rhcb->refs;
    r->prev = l->tail;
    (l->tail ? l->tail->next : l->head) = r;
    l->tail = r;
    it->second = r;
    ++l->count;
    if (counted(state)) ++l->pending;
    ++added;
  }
  return added;
}

uint32_t reg_remove_from_event_rsrc_list(cmd_trkng_blk_t *ctb, rsrc_handle_cb_t *const *rhcbs, uint32_t count,
                                         int) {
  KVQD_ASSERT(count != 0, ctb, 0);
  erl_t *l = erl_of(reg_of(ctb));
  if (!l || !l->count) return 0;
  uint32_t removed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    auto it = l->tree.find(rhcbs[i]);
    if (it == l->tree.end()) continue;
    unlink_rsrc(l, it->second);
    ++removed;
  }
  // The partial unregister to the serving nodes goes with the commands to other nodes.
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
