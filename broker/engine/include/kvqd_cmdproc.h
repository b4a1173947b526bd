/* kvqd_cmdproc: local processing of the blocks routing selected for this node: commands to a
 * manager's class and resource control points (binding them first, waiting in per-class
 * queues), handle fetches by select string, validate handles, enumerate permissions and the
 * start of local queries. Main thread only. The entry points the manager side calls on a bind
 * answer or a disconnection are declared in kvqd_engine_later.h. */
#ifndef KVQD_CMDPROC_H
#define KVQD_CMDPROC_H

#include <stdint.h>

#include "kvqd_ctb.h"
#include "kvqd_routg.h"
#include "vn/cdef.h"

/* First flag word bits of this module. */
#define CTB_F_WAIT_RCP 0x200u
#define CTB_F_WAIT_STALL 0x400u
#define CTB_F_ENUM_FETCH 0x10000u
#define CTB_F_FETCH_ANSWERED 0x40000u
#define CTB_F_FETCH_FOUND 0x04000000u

/* Genus-4 command codes of the targets the daemon makes itself. */
#define CMD_CODE_ENUMERATE 9u
#define CMD_CODE_VALRH 25u

void cmd_send_to_RCCP(void *elem);
void cmd_send_to_RCP(void *elem);
void cmd_bind_to_RCCP(rsrc_class_ctrl *cc);
void cmd_bind_to_RCP(cmd_trkng_blk_t *ctb, uint32_t count);
void cmd_fetch_handles(void *elem);
/* An answer to an internal enumerate made for a handle fetch. Kinds: 0 no error, 1 manager
 * terminated, 2 enumerate error, 3 permission (letter in *denied), 4 class not installed,
 * 5 node not in the cluster, 7 not available, 9 permission denied to an identity. */
void cmd_enumerate_rsp(cmd_trkng_blk_t *enum_blk, const vn_resource_handle_t *rhs, uint32_t count,
                       int kind, const char *node_name, const char *denied, const char *ffdc_id,
                       const struct cmd_err_desc *ced2, uint32_t error2);
void cmd_fetch_handles_complete(uint32_t index, uint32_t seq);
void cmd_valrh(void *elem);
void cmd_enum_perm(cmd_trkng_blk_t *ctb);
void cmd_query_d_local(void *elem);
void cmd_qdef(void *elem);

/* Drops a queue element (the block loses that reference). */
void cmd_drop_elem(void *elem);
/* Waiting commands (tests, the busy test). */
uint32_t cmd_pending_rccp(const rsrc_class_ctrl *cc);
uint32_t cmd_pending_rcp(const rsrc_class_ctrl *cc);
/* The class goes down with its manager (bind states cleared, tokens dropped), or comes back. */
void cmd_class_rm_down(rsrc_class_ctrl *cc);
/* The class's manager was stopped by the daemon: the class and its handles are unbound, to be
 * bound again (and the manager started) by the next command. */
void cmd_class_unbound(rsrc_class_ctrl *cc);
void cmdproc_reset(void);

#endif
