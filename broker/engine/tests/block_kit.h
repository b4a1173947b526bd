// Tracking blocks as the engine's passes take them, for its tests and fuzz targets: a queue
// element for a pass, a registration on its session's list, and the routing queue let go of
// unrouted.
#ifndef KVQD_BLOCK_KIT_H
#define KVQD_BLOCK_KIT_H

#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_reg.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"

namespace block_kit {

// A queue element holding the block, as the router hands one to a pass.
inline void *element(cmd_trkng_blk_t *c) {
  auto *e = static_cast<gen_q_elem_t *>(alloc_element(POOL_GENERIC_Q));
  e->next = nullptr;
  e->item = c;
  ++c->refs;
  return e;
}

// The block at the tail of the session's registration list, as the formatter links it.
inline void link_registration(log_conn_cb_t *lc, cmd_trkng_blk_t *c) {
  auto *head = reinterpret_cast<cmd_trkng_blk_t *>(&lc->reg_list);
  auto *tail = static_cast<cmd_trkng_blk_t *>(lc->reg_list.prev);
  c->next = head;
  c->prev = tail;
  tail->next = c;
  lc->reg_list.prev = c;
}

// A registration recorded on its session's list, as local registration leaves it.
inline void record_registration(log_conn_cb_t *lc, cmd_trkng_blk_t *c) {
  reg_new_event_reg(c, nullptr, nullptr);
  c->flags |= CTB_F_REGISTERED;
  link_registration(lc, c);
}

// The block off its session's registration list (when it is on one).
inline void unlink_registration(cmd_trkng_blk_t *c) {
  if (!c->next) return;
  static_cast<cmd_trkng_blk_t *>(c->prev)->next = c->next;
  static_cast<cmd_trkng_blk_t *>(c->next)->prev = c->prev;
  c->next = c->prev = nullptr;
}

// A registration let go of: its record freed and the block off its session's list, ready to
// be freed.
inline void drop_registration(cmd_trkng_blk_t *c) {
  c->flags &= ~CTB_F_REGISTERED;
  reg_free_event_reg(c);
  unlink_registration(c);
}

// Lets go of every block queued for routing, unrouted.
inline void drop_routed() {
  auto *e = static_cast<gen_q_elem_t *>(routing_queue.head);
  routing_queue.head = routing_queue.tail = nullptr;
  while (e) {
    gen_q_elem_t *next = e->next;
    auto *c = static_cast<cmd_trkng_blk_t *>(e->item);
    cmd_drop_elem(e);
    c->flags &= ~CTB_F_ROUTING_QUEUED;
    c->outstanding = 0;
    free_ctb_check(c);
    e = next;
  }
}

}  // namespace block_kit

#endif
