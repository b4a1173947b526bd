// Routing and remote handles:
// nothing is queued for them until their modules exist, so each entry point has nothing to do.
#include "kvqd.h"
#include "kvqd_ctb.h"
#include "kvqd_later.h"
#include "kvqd_sched.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "kvqd_vqp.h"

// Until commands are routed, each block the command layer queued is shown in the trace and
// released, so its session's command list and the block counters stay balanced. Its daemon
// command goes into the message trace once, as a sender does when it writes the buffer; with
// no destination yet the record's identifier is 0.
void rtg_route_cmds(void *chain) {
  auto *e = static_cast<gen_q_elem_t *>(chain);
  while (e) {
    auto *c = static_cast<cmd_trkng_blk_t *>(e->item);
    if (c->cmd_buf && trc_on(TRC_MSGS, 0) && !(c->cmd_buf->flags & XCB_F_TRACED)) {
      dump_msg(c->cmd_buf, 0);
      c->cmd_buf->flags |= XCB_F_TRACED;
    }
    if (trc_on(TRC_ROUTG, 0) || trc_on(TRC_MSGS, 0)) {
      uint32_t bytes = 0;
      if (c->cmd_buf)
        for (uint32_t i = 0; i < c->cmd_buf->slots_used; ++i) bytes += c->cmd_buf->slots[i].length;
      trc_printf("routg: block %u class %u flags 0x%x: %u commands, %u bytes formatted, not routed\n",
                 c->index, c->class_id, c->flags, c->target_count, bytes);
      for (uint32_t i = 0; i < c->target_count; ++i)
        trc_printf("routg:   command %u code 0x%x reply id %u\n", i, c->targets[i].cmd_code,
                   c->targets[i].reply_id);
    }
    c->refs--;
    c->flags &= ~CTB_F_ROUTING_QUEUED;
    free_ctb_check(c);
    auto *next = e->next;
    free_element(POOL_GENERIC_Q, e);
    e = next;
  }
}
void rtg_delayed_to_routing_queue(void) {
  delayed_routing_queue.head = delayed_routing_queue.tail = nullptr;
}
void cmdu_clean_remote_rh(int) {}
// The query module replaces this where it is linked.
__attribute__((weak)) void query_wait_for_insts(rsrc_inst_t *, void *, int, uintptr_t) {}
