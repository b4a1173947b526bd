/* kvqd_routg: command routing. The main loop hands the router the detached routing queue
 * (rtg_route_cmds, declared in kvqd_later.h); it decides per tracking block whether its work
 * is done here, on other nodes or both, hands the remote list to the sender and then the
 * local list to local processing. No network or manager calls; main thread only. */
#ifndef KVQD_ROUTG_H
#define KVQD_ROUTG_H

#include <stdint.h>

#include "kvqd_cmdsend.h"
#include "kvqd_ctb.h"
#include "kvqd_utils.h"

/* Routing results: bit 0 this node, bit 1 other nodes. */
#define RTG_LOCAL 0x1u
#define RTG_REMOTE 0x2u

/* First flag word bits routing reads or writes (beyond kvqd_ctb.h and kvqd_vqp.h). */
#define CTB_F_RELEASE 0x00200000u
#define CTB_F_LOCAL_DONE 0x02000000u
/* Second flag word. */
#define CTB_F2_ORDERED 0x010u
#define CTB_F2_DELAYED 0x100u

/* The query-definition list of a genus-3 block (its first handle list). */
#define QDL_EYE 0x51444C30u
typedef struct qdef_entry {
  uint16_t class_id;
  uint16_t node;
  uint16_t desc;  /* 0 none wanted, 1 wanted, 2 wanted but not available here */
} qdef_entry_t;
typedef struct qdef_list {
  uint32_t eye_catcher;
  uint32_t count;
  uint32_t next;
  qdef_entry_t entries[];
} qdef_list_t;

/* A {head, tail} list of queue elements (the routed lists, the waiting queues). */
struct rtg_list {
  gen_q_elem_t *head = nullptr, *tail = nullptr;
  void push(gen_q_elem_t *e) {
    e->next = nullptr;
    if (tail) tail->next = e;
    else head = e;
    tail = e;
  }
  gen_q_elem_t *take() {
    gen_q_elem_t *h = head;
    head = tail = nullptr;
    return h;
  }
  uint32_t size() const {
    uint32_t n = 0;
    for (gen_q_elem_t *e = head; e; e = e->next) ++n;
    return n;
  }
};

uint32_t route_qdef(cmd_trkng_blk_t *ctb);
uint32_t route_subdivided(cmd_trkng_blk_t *ctb);
uint32_t route_globalized(cmd_trkng_blk_t *ctb);

/* Appends the block to routing_queue unless it is on it (one more reference). */
void rtg_queue(cmd_trkng_blk_t *ctb);
/* Appends the block to delayed_routing_queue unless it is on it (one more reference). */
void rtg_delay(cmd_trkng_blk_t *ctb);

/* Where the routed lists go: the sender of commands for other nodes and local processing
 * (a list of pool-0 queue elements each holding one reference). */
void cmd_process_cmds(void *local);

#endif
