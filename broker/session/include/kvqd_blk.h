/* kvqd_utils_blk: message buffers (xmit_cb), gather lists written to a socket as one
 * message, and their release rules. */
#ifndef KVQD_BLK_H
#define KVQD_BLK_H

#include <stdint.h>

#include "kvqd_xcb.h"

#define XCB_EYE 0x58434230u

/* Kinds (each has its "xcb free" counter). */
enum {
  XCB_CMDLIST = 0, XCB_MCMDLIST = 1, XCB_CLNTCMD = 4, XCB_CLNTRSP = 5, XCB_FRMPEER = 6,
  XCB_ALLPEER = 7, XCB_TOPEER = 8, XCB_PEERRSP = 9, XCB_RMRSP = 10, XCB_KVQCMD = 11
};
/* Flags. */
#define XCB_F_TRACED 0x1
#define XCB_F_KEEP 0x2
#define XCB_F_CHARGED 0x4
#define XCB_F_END 0x8

/* The buffer itself (xmit_cb_t) is the base's, whose message trace dumps it (kvqd_xcb.h). */

typedef struct xcb_queue {
  xmit_cb_t *head;
  xmit_cb_t *tail;
} xcb_queue_t;

/* Sizes, one per slot: 0 ends the list, -1 repeats the previous size (512 when it was below
 * 2) for every remaining slot, 0 or 1 reserves a slot without a buffer. */
xmit_cb_t *alloc_xcb(xcb_queue_t *queue, uint32_t slot_count, ...);
/* A buffer of empty slots whose allocation also holds `bytes` more (8-aligned, zeroed) at
 * *area, for a slot whose bytes go with the buffer (capacity 0). It must not be grown. */
xmit_cb_t *alloc_xcb_with_area(uint32_t slot_count, uint32_t bytes, void **area);
/* The buffer grown by n + 4 slots; use the returned address. */
xmit_cb_t *realloc_xcb(xmit_cb_t *xcb, uint32_t n);
void free_xcb(xmit_cb_t *xcb);
/* Appends to a {head, tail} queue (the head may have been emptied by a writer). */
void xcb_enqueue(xcb_queue_t *queue, xmit_cb_t *xcb);
/* Frees every buffer of a queue. */
void free_xcb_queue(xcb_queue_t *queue);

/* Received blocks that reply slots point into instead of holding a copy (a manager's data
 * forwarded as it came). The reader offers a block while it hands the block's streams over and
 * withdraws it after (the value the offer returned goes back to withdraw); each slot that
 * shares the block keeps it until the slot is freed, and the last to let go frees it. */
uint32_t xcb_block_offer(void *block, uint32_t len);
void xcb_block_withdraw(uint32_t previous);
/* Points `s` at the `len` bytes at `p` inside the offered block, sharing the block, when it
 * holds them and is mostly being shared (a small piece does not keep a large block alive);
 * false leaves `s` alone: the caller copies. */
int xcb_slot_share(xcb_slot_t *s, const void *p, uint32_t len);
/* Blocks alive for the slots sharing them, for tests. */
uint32_t xcb_shared_blocks(void);

/* Releases a buffer's charge to its resource manager; set by the manager stream module.
 * Without it a charged buffer is only un-flagged. */
extern void (*kvq_charge_rm_hook)(xmit_cb_t *xcb, int charge);

#endif
