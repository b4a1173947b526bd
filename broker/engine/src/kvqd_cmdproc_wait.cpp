// The registration wait list of a class: peer registrations of a globalized class wait there
// while the class still expects cached persistent-attribute values from its manager, and go
// on to routing when a caching wait on the class ends.
#define KVQD_SRC "kvqd_cmdproc"
#include <unordered_map>

#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_cmdutils.h"
#include "kvqd_err.h"
#include "kvqd_inst_later.h"
#include "kvqd_routg.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"

namespace {

constexpr uint32_t kCtbF2ClassWait = 0x8;

struct wait_list {
  gen_q_elem_t *head = nullptr, *tail = nullptr;
  uint32_t count = 0;
};

// By class id: a reloaded class keeps its waiting blocks.
std::unordered_map<uint16_t, wait_list> &lists() {
  static std::unordered_map<uint16_t, wait_list> l;
  return l;
}

}  // namespace

void cmd_wait_for_class_caching(rsrc_class_ctrl *cc, cmd_trkng_blk_t *ctb) {
  if (ctb->flags2 & kCtbF2ClassWait) return;  // waits once
  auto *e = static_cast<gen_q_elem_t *>(alloc_element(POOL_GENERIC_Q));
  e->next = nullptr;
  e->spare = 0;
  e->item = ctb;
  ++ctb->refs;
  wait_list &l = lists()[cc->rc.rc_class_id];
  (l.tail ? l.tail->next : l.head) = e;
  l.tail = e;
  ++l.count;
  ctb->flags2 |= kCtbF2ClassWait;
}

void cmd_move_pending_to_routing(rsrc_class_ctrl *cc) {
  if (!cc) return;
  auto it = lists().find(cc->rc.rc_class_id);
  if (it == lists().end()) return;
  gen_q_elem_t *e = it->second.head;
  lists().erase(it);
  while (e) {
    gen_q_elem_t *next = e->next;
    auto *c = static_cast<cmd_trkng_blk_t *>(e->item);
    KVQD_ASSERT(c && c->eye_catcher == CTB_EYE, c, e);
    cmd_drop_elem(e);
    c->flags2 &= ~kCtbF2ClassWait;
    if (trc_on(TRC_CMDPROC, 0)) tr_record_values_32_1(KVQD_TRC_COMP, 413, 1, c->index);
    if (c->session) rtg_queue(c);
    else cmdu_release(c);
    e = next;
  }
}

uint32_t cmd_class_waiting(const rsrc_class_ctrl *cc) {
  auto it = cc ? lists().find(cc->rc.rc_class_id) : lists().end();
  return it == lists().end() ? 0 : it->second.count;
}
