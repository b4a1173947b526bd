/* kvqd_cmdutils: internal commands of the daemon, the last step of every command sent direct
 * to a resource manager (its handle part, queueing, the manager-gone, no-access and handle
 * error answers), the blocks a manager still has to answer, and the rest of the handle
 * records' life: handles from peers, re-targeting, collection, departed nodes. Main thread. */
#ifndef KVQD_CMDUTILS_H
#define KVQD_CMDUTILS_H

#include <stdint.h>

#include "kvqd_blk.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "vn/cdef.h"

/* First flag word bits of this module. */
#define CTB_F_INTERNAL 0x2u
#define CTB_F_INTERNALS 0x6u
#define CTB_F_SENT 0x100000u       /* handed to a manager, answer awaited */
#define CTB_F_RECOVERY 0x1000000u  /* counted by a class in recovery */
/* Second flag word: the block carries the client's identity data. */
#define CTB_F2_IDENTITY CTB_F2_EXTRA_SLOT
/* Target (command) flags. */
#define TGT_F_PARTIAL 0x1u
#define TGT_F_ANSWERED 0x2u
#define TGT_F_ERRORED 0x4u

/* A resource-manager command block (genus 4) for the class, made for `for_blk` (its scope,
 * identity and locale) or for the daemon (its locale, `identity`); the caller writes the
 * command of `size` bytes into *seg and closes the group with vqp_make_cmd_grp_pkt_hdr. */
cmd_trkng_blk_t *cmdu_make_common_cmd(uint16_t class_id, cmd_trkng_blk_t *for_blk, const void *identity,
                                      uint32_t size, xcb_slot_t **seg);

/* The daemon's own class-level command for this node (a bind, an unbind), one answer
 * expected: *cmd is the zeroed command of `len` bytes with its length and code written; the
 * caller fills the rest and closes the group (vqp_make_cmd_grp_pkt_hdr). */
cmd_trkng_blk_t *cmdu_make_own_cmd(uint16_t class_id, uint16_t code, uint32_t len, uint8_t **cmd);

/* While a class's manager comes back (on), the internal commands made for it are counted; the
 * manager is told that recovery is complete once the last counted one is sent. */
void cmdu_class_recovery(uint16_t class_id, int on);
/* A counted command that will not be sent (an empty monitoring block) no longer counts. */
void cmdu_recovery_uncount(cmd_trkng_blk_t *ctb);

void cmdu_complete_direct_cmd(cmd_trkng_blk_t *ctb, rsrc_class_ctrl *cc);
void cmdu_rm_gone_rsp(cmd_trkng_blk_t *ctb, rsrc_mgr_ctrl *m, int after_send);
void cmdu_rm_gone_irsp(cmd_trkng_blk_t *ctb, rsrc_mgr_ctrl *m, int after_send);
void cmdu_no_access_rsp(cmd_trkng_blk_t *ctb, char letter);
void cmdu_no_access_irsp(cmd_trkng_blk_t *ctb, char letter);
void cmdu_return_rh_errors(cmd_trkng_blk_t *ctb);
void cmdu_proc_rh_errors(cmd_trkng_blk_t *ctb);
void cmdu_local_dfl_error(cmd_trkng_blk_t *ctb);

/* The remote part of a block reaches no node: each remote handle (or each command of a
 * class-level block) is answered with 2610-425. */
void cmdu_no_node(cmd_trkng_blk_t *ctb);
/* The block is freed when it expects nothing more and nothing refers to it. */
void cmdu_release(cmd_trkng_blk_t *ctb);
/* The access check of a block's command against a handle record (or the class's own); 0 when
 * granted or when the block has no identity copy, else the letter of the missing permission. */
char cmdu_access_check(const cmd_trkng_blk_t *ctb, const rsrc_handle_cb_t *rhcb, uint32_t perm);

/* ---- commands that end registrations on other nodes (kvqd_cmdutils_reg) ----------------- */
/* Appends an entry to the block's local (0) or remote (1) handle list, made or grown as
 * needed; the entry's reference is the caller's to give. */
void rhcl_append(cmd_trkng_blk_t *ctb, int which, const rhcl_entry_t &e);
struct event_rsrc_cb;
/* The unregister (genus 8) to the nodes the registration was sent to, queued for routing;
 * null (nothing made) when it never went to another node. */
cmd_trkng_blk_t *cmdu_make_runreg_cmd(cmd_trkng_blk_t *reg);
/* A partial unregister (genus 10) of `kind` for a chain of removed resource records (linked
 * by next, `count` of them), queued for routing: each resource goes to its serving node's
 * list (the local one for this node or one unknown); the records are consumed, their handle
 * references pass to the entries. */
cmd_trkng_blk_t *cmdu_make_punreg_cmd(cmd_trkng_blk_t *reg, struct event_rsrc_cb *chain, uint32_t count,
                                      uint32_t kind);

/* ---- monitoring blocks (genus 5) --------------------------------------------------------- */
struct var_inst;
struct rsrc_inst;
/* A new multi-command block for the class's manager, queued for routing; routing lets it go
 * while no segment was added. */
cmd_trkng_blk_t *cmdu_make_common_mcmd(uint16_t class_id);
/* The block is being sent: the class's slot that holds it (resource or class level) lets it
 * go, so no later request is added to it. */
void cmdu_clear_mcmd_slot(const cmd_trkng_blk_t *c);
/* Start (start 1) or stop monitoring of a chain of variables (linked by req_next, grouped by
 * resource instance): one 0x4020 (0x4021) segment per group on the class's collecting block
 * for the kind and the two keys; marks each start (stop) outstanding. */
void cmdu_start_stop_monitor(int start, uint16_t class_id, uint32_t most, struct var_inst *chain,
                             uintptr_t key1, uintptr_t key2);
/* Enable (enable 1) or disable notification of an instance's persistent attributes: one
 * 0x401E (0x401F) segment on the block; marks each named cached attribute outstanding. */
void cmdu_enable_disable_pattr_notify(int enable, uint32_t most, cmd_trkng_blk_t *mcmd,
                                      struct rsrc_inst *ri, const int32_t *ids, uint32_t count);
/* The attribute ids of the monitoring (or notification) segment a block sent for the handle
 * list position `pos` (0xFFFFFF: the class's segment). Fills up to max, returns how many. */
uint32_t cmdu_sent_attr_ids(const cmd_trkng_blk_t *ctb, uint32_t pos, int32_t *ids, uint32_t max);
/* Drops the monitoring blocks not yet sent and the classes' collecting slots (tests). */
void cmdu_mcmd_reset(void);

/* ---- handle records ---------------------------------------------------------------------- */
/* Peer handle records of 24 bytes: the handle, the first command index, flags. 0, or 1 when a
 * record names a command index beyond the block's count (nothing is assigned then). */
int cmdu_assign_rhs_from_peer(cmd_trkng_blk_t *ctb, const uint8_t *records, uint32_t count);
/* Appends a second-pass copy of *entry to a set-attributes batch; 0, or 218 when the batch's
 * re-targeting limit is passed (the manager repeated its answer). *entry follows the list. */
int cmdu_reassign_tgt_batch_tgt(cmd_trkng_blk_t *ctb, rhcl_entry_t **entry);
/* The entry the n-th second-pass entry appended to a set-attributes batch copies, or -1. */
int32_t cmdu_retarget_source(const cmd_trkng_blk_t *ctb, uint32_t n);
/* A record reported undefined or not known joins its class's collection list. */
void enqueue_ng_rh(rsrc_class_ctrl *cc, rsrc_handle_cb_t *rhcb);
void cmdu_garbage_collect_rh(uintptr_t arg);
/* Records of departed nodes or peer domains held by their tree alone; all-zero: every one. */
void cmdu_clean_remote_rh_key(uint32_t node_low, uint32_t node_high, uint32_t pd_id);
/* Records waiting on a class's collection list (tests). */
uint32_t cmdu_ng_rh_count(const rsrc_class_ctrl *cc);

/* Forgets the module's per-manager and per-class state (tests). */
void cmdu_reset(void);

#endif
