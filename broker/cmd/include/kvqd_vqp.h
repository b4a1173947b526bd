/* kvqd_vqp: client command batches and the client command table `cmd_vgf_funcs`, the daemon's
 * single list of client command codes. Main thread only. */
#ifndef KVQD_VQP_H
#define KVQD_VQP_H

#include <stdint.h>

#include "kvqd_ctb.h"
#include "kvqd_vqpval.h"

struct log_conn_cb;

/* Error reply routine: fills the command-specific fields of an error reply. */
typedef void (*vqp_ge_fn)(const uint8_t *cmd, uint8_t *reply);
/* Class error reply routine: the whole reply of one command of a routed tracking block (see
 * kvqd_vqpge.h). */
typedef uint8_t *(*vqp_gce_fn)(cmd_trkng_blk_t *ctb, uint32_t entry, uint32_t replies,
                               const vn_resource_handle_t *rh, uint32_t error, const char *ffdc_id,
                               const cmd_err_desc_t *ced, int more, uint32_t batch_index);
/* Format routine: the command, its validated data, the block, the block's command count. */
typedef void (*vqp_fmt_fn)(const uint8_t *cmd, void *data, cmd_trkng_blk_t *ctb, uint32_t n);

/* Peer code list entry: {lowest protocol version, 0, code}, ended by version 0. */
typedef struct vqp_peer_code {
  uint8_t version;
  uint8_t zero;
  uint16_t code;
} vqp_peer_code_t;

typedef struct cmd_vgf_entry {
  uint32_t code_word;
  uint32_t rsp_size;
  vqp_val_fn validate;
  vqp_rel_fn release;
  vqp_ge_fn error_reply;
  vqp_gce_fn class_error_reply;
  vqp_fmt_fn format;
  uint32_t perm;
  uint32_t versions;  /* bit n: protocol version 16 + n */
  const vqp_peer_code_t *peer_cmd;
  const vqp_peer_code_t *peer_rsp;
  uint32_t peer_code_opts;  /* low 16 bits: code sent to daemons; bit 16: extra segment */
  uint32_t class_prop_mask;
} cmd_vgf_entry_t;

#define CMD_VGF_ROWS 69
#define CMD_VGF_OPT_SEGMENT 0x10000u
extern const cmd_vgf_entry_t cmd_vgf_funcs[CMD_VGF_ROWS];

/* The code under which a command or reply received from a peer of protocol `version` is
 * processed (list null or no entry: the code itself). */
uint16_t vqp_peer_code(const vqp_peer_code_t *list, uint32_t version, uint16_t code);

/* Message header fields read here. */
#define VQP_MSG_FLAGS 14
#define VQP_MSG_COUNT 24
#define VQP_MSG_OFFSETS 28
#define VQP_MSG_F_ORDERED 0x1u

/* Owns and frees `msg` in every case. 0: consumed; -1: the message held a command that may
 * not be accepted at all (the caller closes the session; nothing was answered). */
int vqp_process_client_cmds(struct log_conn_cb *lc, uint8_t *msg);
void vqp_reorg_client_commands(struct log_conn_cb *lc, cmd_work_rec_t **recs, uint32_t count);
int vqp_compare_client_commands(const void *a, const void *b);
void vqp_ignore_rsps(struct log_conn_cb *lc);

/* Wires the command layer into the daemon core's session, tracking-block and loader hooks. */
void vqp_install_hooks(void);

/* Blocks made by a batch are appended to routing_queue as pool-0 elements; ctb flag bits. */
#define CTB_F_CLIENT 0x1u
#define CTB_F_ROUTING_QUEUED 0x800000u
#define CTB_F2_SINGLE_NODE_GROUP 0x10u
#define CTB_F2_GROUPED_SET 0x20u

#endif
