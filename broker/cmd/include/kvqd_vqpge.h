/* kvqd_vqpge: the command-specific fields of the error replies of commands that failed
 * validation. Each routine takes the client command and the reply (its head already built and
 * its body zeroed up to the table's response size). Main thread only. */
#ifndef KVQD_VQPGE_H
#define KVQD_VQPGE_H

#include <stdint.h>

#include "vn/cu_types.h"

#define VQPGE_DECL(name) void vqpge_##name(const uint8_t *cmd, uint8_t *reply)
VQPGE_DECL(register);
VQPGE_DECL(enumerate);
VQPGE_DECL(define_rsrc);
VQPGE_DECL(refresh_cfg);
VQPGE_DECL(query_attrs);
VQPGE_DECL(set_attrs);
VQPGE_DECL(undefine_rsrc);
VQPGE_DECL(invoke_action);
VQPGE_DECL(online);
VQPGE_DECL(offline);
VQPGE_DECL(reset);
VQPGE_DECL(get_acl);
VQPGE_DECL(set_acl);
VQPGE_DECL(qdef_class);
VQPGE_DECL(qdef_pattr);
VQPGE_DECL(qdef_dattr);
VQPGE_DECL(qdef_sd);
VQPGE_DECL(qdef_vv);
VQPGE_DECL(qdef_action);
/* These commands cannot fail validation: asked for a reply, they end the daemon. */
VQPGE_DECL(unreg);
VQPGE_DECL(qevent);
VQPGE_DECL(val_rsrc_handles);
#undef VQPGE_DECL

/* ---- class error replies -----------------------------------------------------------------
 * The whole reply of one command of a tracking block that failed after routing: entry is the
 * command's target entry, replies the number of replies the command will produce, rh the
 * handle concerned (or null). Returns the reply (in the block's session's reply buffer), or
 * null when the block no longer has a session. The caller sets the final-reply flag. */
struct cmd_trkng_blk;
struct cmd_err_desc;
#define VQPGCE_DECL(name)                                                                      \
  uint8_t *vqpgce_##name(struct cmd_trkng_blk *ctb, uint32_t entry, uint32_t replies,           \
                         const vn_resource_handle_t *rh, uint32_t error, const char *ffdc_id, \
                         const struct cmd_err_desc *ced, int more, uint32_t batch_index)
VQPGCE_DECL(enumerate);
VQPGCE_DECL(query_attrs);
VQPGCE_DECL(define_rsrc);
VQPGCE_DECL(undefine_rsrc);
VQPGCE_DECL(refresh_cfg);
VQPGCE_DECL(set_attrs);
VQPGCE_DECL(invoke_action);
VQPGCE_DECL(online);
VQPGCE_DECL(offline);
VQPGCE_DECL(reset);
VQPGCE_DECL(val_rsrc_handles);
VQPGCE_DECL(get_acl);
VQPGCE_DECL(set_acl);
VQPGCE_DECL(qevent);
#undef VQPGCE_DECL
/* The ACL replies, also the successful ones of the ACL requests the daemon serves. acl: a
 * 32-bit length and the ACL bytes (with_result only). */
uint8_t *vqpgce_get_acl_comm(struct cmd_trkng_blk *ctb, uint32_t entry, uint32_t replies,
                             const vn_resource_handle_t *rh, uint32_t error, const char *ffdc_id,
                             const struct cmd_err_desc *ced, int more, uint32_t batch_index,
                             int with_result, uint32_t acl_type, const uint8_t *acl);
uint8_t *vqpgce_set_acl_comm(struct cmd_trkng_blk *ctb, uint32_t entry, uint32_t replies,
                             const vn_resource_handle_t *rh, uint32_t error, const char *ffdc_id,
                             const struct cmd_err_desc *ced, int more, uint32_t batch_index,
                             int with_result);

#endif
