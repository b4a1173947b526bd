/* kvqd_cmdutils (redirection): commands re-targeted when a node answers that another node
 * serves the resource, when the node they went to fails, and when hop counts run out. The
 * peer layer calls the answer entry points with what a peer sent, so each checks its
 * arguments and refuses (traced, nothing changed) what does not fit the live blocks.
 * Main thread only. */
#ifndef KVQD_CMDUTILS_REDIR_H
#define KVQD_CMDUTILS_REDIR_H

#include <stdint.h>

#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_mnpd.h"
#include "kvqd_smb.h"

/* Results of the answer entry points. */
enum {
  REDIR_OK = 0,
  REDIR_NO_BLOCK,    /* the send-message block or its tracking block is gone or not ours */
  REDIR_BAD_ANSWER,  /* the answer's trailer does not lie inside it or is no redirect */
  REDIR_BAD_ENTRY,   /* the entry index is outside the message's handle list, or done */
  REDIR_NO_RECORD,   /* no handle record (or class record) for the target */
  REDIR_NO_NODE,     /* the node named is unknown (event redirects) */
  REDIR_NOT_BATCH,   /* the kind of redirect does not fit: a batch redirect for a block that is
                        no client batch, a single one for a class batch */
  REDIR_ANSWERED,    /* the message was already redirected or answered */
  REDIR_NO_INSTANCE  /* a peer-domain record without its resource instance */
};

/* Re-targets the block (or, with rec, the resource of that record) at `node` with one hop
 * less; at hop count 1 or 0 a peer-domain block comes back to this node with 0. Returns the
 * node it now goes to. */
uint16_t cmdu_redirect_command(cmd_trkng_blk_t *ctb, uint16_t node, rsrc_handle_cb_t *rec,
                               uint16_t first_cmd, uint16_t hops, ptb_entry_t *entry);

/* A peer's redirect answer (a response record with its peer trailer, in host order) to a
 * single command: entry is the index of the message's handle-list entry concerned. */
int cmdu_redirect_response(send_msg_blk_t *smb, const uint8_t *answer, uint32_t len,
                           uint32_t entry, int sticky);
/* A peer's redirect answer to a batch sent direct to a manager (genus 4). */
int cmdu_batch_redirect_response(send_msg_blk_t *smb, const uint8_t *answer, uint32_t len);
/* A peer's event with the redirect mark for a registration: the resource (handle, or null for
 * a class-level registration) moved to the node the answer names; entry is the index of the
 * registration's peer-domain tracking-block entry, -1 for none. */
int cmdu_redirect_event(cmd_trkng_blk_t *reg, const uint8_t *answer, uint32_t len,
                        const vn_resource_handle_t *rh, int32_t entry);
/* A query of dynamic attributes found locally that its resource (rec, null for the class) is
 * served on `node`: answered with 2610-426 when it may not follow, answered with a redirect
 * for a peer's query, else re-targeted there. */
void cmdu_redirect_query_d_cmd(cmd_trkng_blk_t *ctb, uint16_t node, rsrc_handle_cb_t *rec,
                               uint16_t first, uint16_t hops);
/* A registration found locally that its resource (rec, null for the class) is served on
 * `node`: an error event 0x40014 (2610-426) when it may not follow, an empty event naming the
 * node for a peer's registration (the peer follows), else re-targeted there. */
void cmdu_redirect_reg_cmd(cmd_trkng_blk_t *ctb, uint16_t node, rsrc_handle_cb_t *rec);
/* The batch's session went: every answer still expected from the message is dropped. */
void skip_remaining_batch_cmds(send_msg_blk_t *smb);

/* Scheduled redirect after the message's node failed. Both arguments are keys of
 * redirect_key(), so that an action whose blocks went meanwhile finds nothing. */
static inline uintptr_t redirect_key(uint32_t index, uint32_t seq) {
  return (static_cast<uintptr_t>(index) << 32) | seq;
}
void cmdu_scheduled_redirect(uintptr_t ctb_key, uintptr_t smb_key);
/* Selector of sched_execute_action_now: runs at once the pending redirects of
 * management-domain messages that went to the node (sel_arg), marking them early. */
int cmdu_check_sched_redirect(const void *action, uintptr_t ctb_key, uintptr_t smb_key,
                              uintptr_t node);

/* The target's hop count ran out in the management domain: it is answered with 2610-426
 * naming the message's node (a handle fetch gets its enumerate answer). */
void cmdu_DD_hop_count_exhausted(cmd_trkng_blk_t *ctb, send_msg_blk_t *smb, rsrc_handle_cb_t *rec,
                                 uint16_t first_cmd);

/* Refusals of the answer entry points since start (tests). */
extern uint32_t redir_refusals;

#endif
