/* A message buffer: a gather list of slots written to a socket as one message. The base's
 * message trace dumps it (dump_msg); the session layer makes, queues and frees them
 * (kvqd_blk.h). */
#ifndef KVQD_XCB_H
#define KVQD_XCB_H

#include <stdint.h>

typedef struct xcb_slot {
  uint32_t capacity; /* non-zero: the slot owns buf */
  void *buf;
  uint32_t length;
  /* Bit 31: the slot's bytes continue the record of the slot before (a reply record in
   * pieces). The low bits, when not 0: buf lies in a shared received block, this handle's
   * (kvqd_blk.h). */
  uint32_t part = 0;
} xcb_slot_t;
#define XCB_PART_CONT 0x80000000u

typedef struct xmit_cb {
  uint32_t eye_catcher;
  struct xmit_cb *next;
  void *owner;
  uint32_t total_length;
  uint32_t bytes_written;
  uint8_t kind;
  uint8_t flags;
  uint16_t src_id;
  uint32_t slots_used;
  uint32_t first_slot;
  uint32_t slot_count;
  xcb_slot_t slots[];
} xmit_cb_t;

#endif
