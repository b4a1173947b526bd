// Routing, replies, the security thread, shared memory, observation and remote handles:
// nothing is queued for them until their modules exist, so each entry point has nothing to do.
#include "kvqd.h"
#include "kvqd_later.h"
#include "kvqd_sched.h"

void dsec_enable_security(void) {}
void rtg_route_cmds(void *) {}
void rtg_delayed_to_routing_queue(void) {
  delayed_routing_queue.head = delayed_routing_queue.tail = nullptr;
}
void vqp_complete_response_queue(void) {}
void shm_reclaim_shm_segs(void) {}
void shm_chk_shm_segs(void) {}
void rvo_immediate(void) {}
void cmdu_clean_remote_rh(int) {}
void query_wait_for_insts(rsrc_inst_t *, void *, int, uintptr_t) {}
