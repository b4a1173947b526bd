/* kvqd_reg: event registrations: the registration table of a session (or of a peer broker's
 * connection) and the predicates that tie a registration to the variable instances it
 * evaluates. Main thread only. */
#ifndef KVQD_REG_H
#define KVQD_REG_H

#include <stdint.h>

#include <vector>

#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_inst_var.h"
#include "kvqd_utils_node.h"

#define EVENT_REG_EYE 0x47455245u /* "GERE" */

/* Register options. */
#define VQ_REG_OPTS_IMMED_EVAL 0x2u
#define VQ_REG_OPTS_REARM_EVENT 0x4u
#define VQ_REG_OPTS_KEEP_REG 0x8u

/* pred_list flags set here. */
#define PRED_F_REARM 0x0001u
#define PRED_F_IMMED 0x0002u
#define PRED_F_REFRESH 0x0004u
#define PRED_F_ENDED 0x0100u
#define PRED_F_SELECT 0x0200u
#define PRED_F_ARRIVED_1 0x0800u
#define PRED_F_ARRIVED_2 0x1000u

typedef struct pred_list {
  struct pred_list *next, *prev;  /* in the variable's circular list */
  var_inst_t *vi;                 /* null: a free entry */
  void *expr, *rearm;             /* the registration's compiled expressions */
  uint16_t state;
  uint16_t flags;
  uint32_t reg_index;             /* the registration's tracking block */
  uint32_t acl_gen;               /* the ACL set a granted permission was checked under */
} pred_list_t;

/* Hung on the registration's tracking block (genus_blk). Entry counts are 32-bit: one
 * registration may cover more than 65,535 resources. */
typedef struct event_reg {
  uint32_t eye_catcher;
  pred_list_t *preds;
  uint32_t preds_alloc, preds_used;
  void *expr, *rearm;
  void *erl;  /* the registration's resource list (kvqd_reg_erl), null while empty */
  /* The nodes it was sent to (kind 0x1), that were announced as gone (0x2, also the nodes a
   * class-level refresh goes to) and that were told their level is too low (0x10); the
   * flags word also holds ER_F_*. */
  nlm_reg_slots_t nodes;
  uint16_t serving; /* the node serving a class-level peer-domain registration, 0 none */
} event_reg_t;
#define ER_F_TARGETS 0x1u
#define ER_F_LEFT 0x2u
#define ER_F_REFRESH 0x4u
#define ER_F_HELD 0x8u
#define ER_F_DFL 0x10u

/* Results of filling a registration-table slot. */
enum {
  REG_TABLE_OK = 0,
  REG_TABLE_BAD_ID = 1, /* the session's split words give a shift of 32 or more, or an index of 65536 or more */
  REG_TABLE_IN_USE = 2, /* the id names a registration already held */
  REG_EXPR_FAILED = 3,  /* an expression does not compile here (a peer's: answered by an error event) */
};
/* The client error the refusals are answered with (the id given as its argument). */
#define REG_ERR_BAD_REG_ID 0x30027u

/* The two indices of a registration id by the session's split words; 0, or REG_TABLE_BAD_ID. */
int reg_split_id(const log_conn_cb_t *lc, uint32_t reg_id, uint32_t *first, uint32_t *second);
int reg_table_put(log_conn_cb_t *lc, uint32_t reg_id, uint32_t ctb_index);
/* The registration's block, or null; mode > 0 also empties the slot, mode < 0 traces no miss. */
cmd_trkng_blk_t *reg_get_reg_ctb(log_conn_cb_t *lc, uint32_t reg_id, int mode);
void reg_table_free(log_conn_cb_t *lc);
/* Slots the table holds (tests): it follows the registrations held. */
uint32_t reg_table_slots(const log_conn_cb_t *lc);

/* Registers the block's register command (id at 12, kind at 28, attribute at 32, expression
 * offsets at 36 and 40) on its session: REG_TABLE_OK, or a refusal above with nothing kept. */
int reg_register(cmd_trkng_blk_t *ctb, const uint8_t *cmd, uint32_t cmd_len);

/* A registration record for a block (zeroed, with its expressions). */
event_reg_t *reg_new_event_reg(cmd_trkng_blk_t *ctb, void *expr, void *rearm);
void reg_free_event_reg(cmd_trkng_blk_t *ctb);

/* Links a predicate of the registration to each variable of `chain` (linked by req_next,
 * `count` of them); returns the variables whose monitoring must start (linked by req_next)
 * and their number in *nstart. `cmd` is the register command (flags at 24, kind at 28). */
var_inst_t *reg_assgn_insts(cmd_trkng_blk_t *reg, const uint8_t *cmd, uint32_t cmd_len, int by_select,
                            var_inst_t *chain, uint32_t count, uint32_t *nstart);
/* Unlinks every predicate: variables whose monitoring may stop (linked by req_next) and, when
 * asked for, the resource instances whose cached attributes it used (linked by chain_next). */
void unlink_preds(event_reg_t *er, var_inst_t **stop, uint32_t *nstop, rsrc_inst_t **attrs, uint32_t *nattrs);

/* The persistent attributes whose values the registration's events carry (cached here). */
std::vector<int32_t> reg_cached_pattr_ids(const cmd_trkng_blk_t *ctb);
/* Ends one predicate (its entry zeroed, the array freed when none is left); its variable goes
 * on the stop list (linked by req_next) when no one else uses its monitoring. */
void reg_end_pred(event_reg_t *er, pred_list_t *p, var_inst_t **stop, uint32_t *nstop);

/* A peer broker's register command for an id already registered on its connection joins that
 * registration: its local handles are appended (or the class registration is asked to run
 * here again) and the registration is routed again. 0 when merged, 1 when there is none. */
int reg_check_for_prior_reg(cmd_trkng_blk_t *ctb, const uint8_t *cmd, uint32_t cmd_len);

/* Ends the registration of an id (its slot emptied): its predicates are unlinked into the
 * lists as above (the attribute list only when it caches persistent attributes). Returns its
 * block, or null for an id not registered. */
cmd_trkng_blk_t *reg_unreg_event(log_conn_cb_t *lc, uint32_t reg_id, var_inst_t **stop, uint32_t *nstop,
                                 rsrc_inst_t **attrs, uint32_t *nattrs);
/* Ends every registration of a closing session or peer connection: monitoring and caching
 * no one else uses stop, the blocks go once nothing is outstanding, the table is freed. */
void reg_unreg_event_all(log_conn_cb_t *lc);
/* A partial unregister (genus 10: {24, 0, registration sequence number, its block index,
 * kind}) removes the predicates of the registration on the resources of the block's local
 * handle list, announcing the end by kind; returns the registration block or null. */
cmd_trkng_blk_t *reg_punreg_event(cmd_trkng_blk_t *punreg, var_inst_t **stop, uint32_t *nstop,
                                  rsrc_inst_t **attrs, uint32_t *nattrs);
/* The partial unregister cannot reach the resources' node, or the registration no longer
 * covers them here: the registration's client gets one error event per entry (flags by kind,
 * the node's name, or the session's when null). Nothing without a registration (or with
 * another sequence number), a session, or a kind that reports. Returns the events sent. */
uint32_t reg_proxy_punreg(cmd_trkng_blk_t *punreg, const rhcl_entry_t *entries, uint32_t count,
                          const char *node_name);
/* A query event takes the registration's resources on this node (its local handle list, each
 * with a reference) as its own first handle list, one answer each; returns their number. */
uint32_t reg_qevent_assign_rhs(cmd_trkng_blk_t *query, cmd_trkng_blk_t *reg);
/* The predicate flags that announce the end of a partial unregister of `kind` (0: none). */
uint16_t reg_punreg_flags(uint32_t kind);

/* ---- resource lists (kvqd_reg_erl) ------------------------------------------------------- */
/* Resource states in a registration's list. */
#define ERL_S_REFRESH_SENT 0x1u
#define ERL_S_REG_SENT 0x2u
#define ERL_S_REFRESH_PEND 0x4u
#define ERL_S_HELD_BACK 0x8u
typedef struct event_rsrc_cb {
  struct event_rsrc_cb *next, *prev;
  struct rsrc_handle_cb *rhcb; /* holds a reference */
  uint8_t gen;
  uint8_t state;
  uint16_t node;
} event_rsrc_cb_t;

/* Adds (or refreshes) resources given by their handle blocks; kind 0 is a client's single
 * handle, kinds 1 to 4 a match-set answer (option 0x1 its first part). Returns how many were
 * new to the list. */
/* For kinds 1 to 4 each new resource is routed: node_id is the answering node's (kind 4's
 * last part removes that node's resources of older generations), the serving node is chosen
 * by the block's routing and the entry goes to the local or remote handle list; the block is
 * queued for routing when any went. */
uint32_t reg_add_refresh_event_rsrc_list(cmd_trkng_blk_t *ctb, struct rsrc_handle_cb *const *rhcbs, uint32_t count,
                                         int kind, uint32_t options, uint64_t node_id = 0);
/* The same for handles (20 bytes each, from a match-set answer): their records are found or
 * made in the class's tree. */
uint32_t reg_add_refresh_event_rsrc_handles(cmd_trkng_blk_t *ctb, const vn_resource_handle_t *rhs, uint32_t count,
                                            int kind, uint32_t options, uint64_t node_id);
/* Takes the resources out of the list (their references dropped); returns how many were held. */
uint32_t reg_remove_from_event_rsrc_list(cmd_trkng_blk_t *ctb, struct rsrc_handle_cb *const *rhcbs, uint32_t count,
                                         int punreg_kind);
/* The resource's state bits (-1 when not in the list); mode 0 sets refresh pending, 1 clears
 * every state, 2 only reads. *out gets the record when asked for. A peer-domain class
 * registration answers for its own class refresh (0x4; mode 1 also ends a hold-back). */
int reg_set_refresh_state(cmd_trkng_blk_t *ctb, struct rsrc_handle_cb *rhcb, int mode, event_rsrc_cb_t **out);
/* Removes by reason (4 end of a refresh, 5 node or domain no longer targeted, 6 node gone,
 * 9 node removed from the configuration) the resources of a node (node_id, 0 for none) or
 * of a managed peer domain (pd_id, 65535 for none); those of reasons 4 and 5 go to one
 * partial unregister of punreg_kind, reasons 6 and 9 are announced (0xA0 and the node's
 * name). Returns how many were removed. */
uint32_t reg_delete_from_erl(cmd_trkng_blk_t *ctb, int reason, uint32_t punreg_kind, uint16_t pd_id,
                             uint64_t node_id);
/* A node left a domain (kind 0 peer domain, 1 management domain, else unscoped): its
 * resources leave every registration selected by mode (0 all, 1 globalized, 2 globalized of
 * classes with HasIWAccess). */
void reg_remove_node_rh_from_event_rsrc_list(int domain_kind, uint16_t node, uint64_t node_id, int mode);
/* A node new to the block's targets gets the resources it serves (kind 0 peer domain, 1
 * management domain; flag: the node is the first active one of its managed peer domain).
 * Returns how many were queued. */
uint32_t reg_scan_event_rsrc_list_for_send(int domain, cmd_trkng_blk_t *ctb, uint16_t node, int flag);
/* Node errors: 0x40011 node left, 0x40015 monitoring suspended (redirect mode 1 or 2 moves
 * the resources to an alternate node), 0x40017 class not installed. Returns the events sent. */
uint32_t reg_node_error(cmd_trkng_blk_t *ctb, uint16_t node, uint32_t error, int redirect_mode);
/* The node (0x4001B) or its domain (0x4001C) runs too low a functional level for the given
 * handle entries (24 bytes each, the handle first; none for class level). Returns the events
 * sent. */
uint32_t reg_node_dfl_error(cmd_trkng_blk_t *ctb, uint16_t node, uint32_t error, const uint8_t *entries,
                            uint32_t count);
/* The functional level of the peer domain (or of the managed peer domain pd_id) rose from old
 * to new: the client registrations held back for a level in between are routed again. Returns
 * how many were. */
uint32_t cmdu_redrive_SR_global_regs(uint16_t old_level, uint16_t new_level);
uint32_t cmdu_redrive_DD_global_regs(uint16_t pd_id, uint16_t old_level, uint16_t new_level);
/* A node joined (kind 0 peer domain, 1 management domain; first_node: the first active node of
 * its managed peer domain): client registrations that are not peer-domain globalized are
 * routed to it. Returns how many were. */
uint32_t cmdu_reg_to_new_nodes(int domain_kind, uint16_t node, int first_node);
/* After the node tables of a domain changed (change 0 or -1; a positive node number when a
 * managed node's answer changed the picture): client registrations by select string expand
 * their select strings again and follow the nodes they now name. Returns how many were redone. */
uint32_t cmdu_redo_reg_select(int domain, int change);
/* The same for the management-domain globalized ones with a peer-domain block: the block is
 * made again from the select string (mode 0: the removed domains and nodes lose their
 * resources; 1: they also get a stop and the added ones a start; -1: starts without the added
 * node list). cmdu_redo_reg_ptb runs it with mode 0 (flag 0) or -1 for every such
 * registration of the domain's client sessions. */
int redo_reg_ptb(int domain, cmd_trkng_blk_t *c, int mode); /* 1 when redone */
uint32_t cmdu_redo_reg_ptb(int domain, int flag);
/* After a registration went to the message's node: that node serves its resources. */
void reg_update_erl_node_numbers(const struct send_msg_blk *smb);
/* The resource record of a handle block in the registration's list, or null. */
event_rsrc_cb_t *reg_erl_find(const event_reg_t *er, const struct rsrc_handle_cb *rhcb);
uint32_t reg_erl_count(const event_reg_t *er);
uint32_t reg_erl_pending(const event_reg_t *er);
uint8_t reg_erl_generation(const event_reg_t *er);
event_rsrc_cb_t *reg_erl_first(const event_reg_t *er);
void reg_free_erl(event_reg_t *er);

#endif
