/* kvqd_vqputils: error descriptors in the client's locale, response records, reply assembly
 * and completion. Main thread only. */
#ifndef KVQD_VQPUTILS_H
#define KVQD_VQPUTILS_H

#include <stddef.h>
#include <stdint.h>

#include "vn/cu_types.h"

#include "kvqd_blk.h"

struct log_conn_cb;
struct cu_error;

/* An error descriptor: three words, then the body (arguments, text, string arguments);
 * every position inside is an offset from the body. */
typedef struct cmd_err_desc {
  uint32_t body_len;
  uint32_t text_off;
  uint32_t arg_count;
  uint8_t body[];
} cmd_err_desc_t;

#define CED_MAX_ARGS 8
#define RSP_HEAD_LEN 56
#define RSP_TRAILER_LEN 24
#define RSP_F_FINAL 0x1u

/* fmt: one letter per argument, i (int32), L (int64), s (string). Free with std::free. */
cmd_err_desc_t *vqp_make_ced(const char *locale, int msg_id, const char *fmt, ...);
/* vqp_make_ced(locale, msg_id, "s", s) for a string whose length is known. */
cmd_err_desc_t *vqp_make_ced_str(const char *locale, int msg_id, const char *s, size_t len);
/* Room for a descriptor of `size` bytes, 8-aligned, that its giver keeps and frees itself. */
typedef void *(*vqp_ced_room_fn)(void *arg, size_t size);
/* vqp_make_ced_str laid out in room(arg, size): never freed with std::free. */
cmd_err_desc_t *vqp_make_ced_str_in(vqp_ced_room_fn room, void *arg, const char *locale, int msg_id,
                                    const char *s, size_t len);

/* A descriptor for an outside-library error: its catalogue, set and number in the locale,
 * its default text and arguments (at most 8; a pointer argument is an internal error). */
cmd_err_desc_t *vqp_make_ced_from_cu_error(const char *locale, const struct cu_error *err);
/* A descriptor from the error fields of a peer's response record (error code at 32 through
 * the argument count at 48, offsets from the record). *ffdc points into the record, or is
 * null. Returns 0, or -1 when a field does not lie inside the record's rec_len bytes. */
int vqp_make_ced_rsp_error(const uint8_t *rec, uint32_t rec_len, cmd_err_desc_t **ced,
                           const char **ffdc);
/* The identity text to print: "identity/host" for a network identity with a second name
 * (at most size - 2 characters), else the identity itself. */
const char *fetch_network_id(const void *identity, char *buf, size_t size);

/* A slot for a formatted command of a tracking block's command buffer (kind 0). */
struct cmd_trkng_blk;
/* Permission denied: for letter '~' (action not defined) message 229/230 and *error 0x40020;
 * else 2610-440 (with the handle) or 2610-441 naming identity, letter, class and node; the
 * caller sets the error code then. */
cmd_err_desc_t *make_eaccess_ced(const struct cmd_trkng_blk *ctb, char letter,
                                 const vn_resource_handle_t *rh, uint32_t *error);
cmd_err_desc_t *make_eaccess_l_ced(const struct cmd_trkng_blk *ctb, const char *identity,
                                   const char *node);
xcb_slot_t *vqp_get_next_cmd_buf(struct cmd_trkng_blk *ctb, uint32_t size, uint32_t slots);
/* A slot of the block's monitoring/notification command buffer (kind 1); slot_count 0 lets
 * the buffer grow. */
xcb_slot_t *vqp_get_next_mcmd_buf(struct cmd_trkng_blk *ctb, uint32_t size, uint32_t slot_count);
/* The header of a command group sent directly to a manager (genus 4), in slot 0. */
void vqp_make_cmd_grp_pkt_hdr(struct cmd_trkng_blk *ctb);

/* Counts the reply messages made, and those grown into another place: what points into a
 * session's current reply message is still good while the count has not moved. */
extern uint32_t vqp_reply_serial;
/* Gives a slot of the session's current reply (from vqp_get_next_rsp_buf with no record
 * size) `len` bytes laid out behind the records before it, in blocks the reply message owns:
 * records a pass makes by the hundred cost no allocation and free apiece. A block serves the
 * session's current reply only while no reply message has been made or moved since it was
 * taken. Only for a client socket whose reply does not go at once (close after). */
void vqp_carve_record(const struct log_conn_cb *lc, xcb_slot_t *s, uint32_t len);
/* The next free slot of the session's reply; the caller writes the record and sets the
 * slot's length. */
xcb_slot_t *vqp_get_next_rsp_buf(struct log_conn_cb *lc, uint32_t rec_size, uint32_t slots,
                                 uint8_t order, uint16_t src_id);
/* Another slot of the session's current reply whose bytes continue the record of the slot
 * before (a record in pieces, of a client socket session). It may move the reply: slots taken
 * before are found again by their index. */
xcb_slot_t *vqp_next_rsp_part(struct log_conn_cb *lc);
void vqp_complete_response(struct log_conn_cb *lc);
void vqp_complete_response_queue(void);

/* A response record made by the daemon: head, `fixed` bytes of command-specific part (the
 * caller fills bytes 56..fixed), the descriptor's body, the first-failure identifier and, for
 * a peer session, the trailer (its address in *trailer). Returns the slot. */
xcb_slot_t *vqprsp_d_common(struct log_conn_cb *lc, uint16_t class_id, uint32_t code, uint32_t id,
                            uint32_t slots, uint32_t fixed, uint32_t err, const char *ffdc_id,
                            const cmd_err_desc_t *ced, int more, uint32_t batch_index,
                            uint8_t **trailer);

/* Records of one reply message laid out one behind the other in blocks the message owns:
 * the first record of a block owns it (its slot's capacity), the others lie inside it. Only
 * for a client socket: a peer session's records are handed on one by one. Start zeroed;
 * `want` is the room still to come, so that one block takes the records that follow. */
typedef struct vqp_rsp_carve {
  const void *xcb; /* the reply message the block belongs to */
  uint8_t *next;
  uint32_t left;
  uint32_t want;
} vqp_rsp_carve_t;
/* vqprsp_d_common, the record carved from `carve` where the session allows it. */
xcb_slot_t *vqprsp_d_common_carved(struct log_conn_cb *lc, vqp_rsp_carve_t *carve, uint16_t class_id,
                                   uint32_t code, uint32_t id, uint32_t slots, uint32_t fixed,
                                   uint32_t err, const cmd_err_desc_t *ced, uint32_t batch_index,
                                   uint8_t **trailer);
/* The length of vqprsp_d_common's record without a first-failure identifier. */
uint32_t vqprsp_d_len(const struct log_conn_cb *lc, uint32_t fixed, const cmd_err_desc_t *ced);

/* Signs a completed reply (slot 0 gets the signature blocks); set by kvqd_sec. */
void dsec_sign_message(struct log_conn_cb *lc);

#endif
