/* What the command engine calls across its modules. Local processing, internal commands and
 * resource handles are built (kvqd_cmdproc, kvqd_cmdutils); the entries marked as not built
 * (event registrations, instances, queries, select-and-monitor records, the sender to other
 * nodes) have in kvqd_engine_later.cpp the behaviour that is sound while none of their
 * records exist. Their modules replace those definitions behind the same declarations. */
#ifndef KVQD_ENGINE_LATER_H
#define KVQD_ENGINE_LATER_H

#include <stdint.h>

#include "vn/cdef.h"
#include "vn/cu_types.h"

/* ---- local command processing (kvqd_cmdproc, built) ----------------------------------- */
/* Hands on the commands held while the manager's output was held. */
void cmd_send_stalled_to_RCP(rsrc_mgr_ctrl *m);
/* Hands on the commands waiting for a class's class or resource control points. */
void cmd_send_pending_to_RCCP(rsrc_class_ctrl *cc);
void cmd_send_pending_to_RCP(rsrc_class_ctrl *cc);
/* 1 when the class's control point was asked to bind and the answer is awaited. */
int rccp_bind_requested(const rsrc_class_ctrl *cc);
/* The bind answer arrived: the class control point is bound. */
void rccp_set_bound(rsrc_class_ctrl *cc);
/* 1 when a class of the manager holds work (waiting commands, a bind, a handle collection). */
int rm_class_has_work(const rsrc_class_ctrl *cc);

/* ---- internal commands and command tracking (kvqd_cmdutils, built) ---------------------- */
/* Fails, with the manager-gone answer, every block that was sent to one of the manager's
 * classes and waits for it. */
void cmdu_rm_gone(rsrc_mgr_ctrl *m);
/* The live tracking block at `index` that was sent to this manager, or null. */
void *ctb_sent_to_rm(const rsrc_mgr_ctrl *m, uint32_t index);
/* 1 when a tracking block may still reach the manager (the busy test). */
int ctb_may_reach_rm(const rsrc_mgr_ctrl *m);
/* A command of the block went to the manager: its answers name the block by its index, which
 * resolves while that same block (its sequence number) is alive. Called as commands are sent. */
struct cmd_trkng_blk;
void ctb_note_sent_to_rm(const rsrc_mgr_ctrl *m, const struct cmd_trkng_blk *ctb);

/* ---- resource handles (kvqd_cmdutils, kvqd_rcp: built) ---------------------------------- */
/* The resource handle block at a resource control-point index of a class, or null
 * (kvqd_rcp). */
void *rcp_block_at(const rsrc_class_ctrl *cc, uint32_t index);
/* The handle block of a resource handle (20 bytes) that a manager reported undefined (it is
 * marked so and queued for collection); null when no block is kept for it. */
void *rm_undefined_rh_block(const rsrc_class_ctrl *cc, const uint8_t *handle);

/* ---- local registration processing (kvqd_cmdproc, registration part) --------------------- */
/* Each takes a queue element of the local list; until registrations exist the block is
 * released unanswered. */
void cmd_pre_register(void *elem);
void cmd_register_local(void *elem);
void cmd_sami(void *elem);
void cmd_unsami(void *elem);
void cmd_unreg(void *elem);
void cmd_punreg(void *elem);
void cmd_pre_qevent(void *elem);
void cmd_qevent(void *elem);
/* Ties a recorded registration to this node's instances of its resources (or class) and
 * starts the monitoring no one else started. */
struct cmd_trkng_blk;
void cmd_register_local_cmplt(struct cmd_trkng_blk *ctb);
/* The peer domain runs too low a functional level for the registration here: its remaining
 * handles (or the class) get the domain-level node error and the handle list goes. */
void cmd_register_local_dfl_error(struct cmd_trkng_blk *ctb);
/* The end of a registration's wait for its cached persistent attributes. */
void cmd_send_pending_pac(rsrc_class_ctrl *cc, struct cmd_trkng_blk *ctb);

/* ---- queries (kvqd_query) ----------------------------------------------------------------- */
/* Definition queries over the block's query-definition list; dynamic attributes of its
 * handles (see kvqd_query.h). */
void query_qdef_rsrc_class(struct cmd_trkng_blk *ctb);
void query_qdef_pattr(struct cmd_trkng_blk *ctb);
void query_qdef_dattr(struct cmd_trkng_blk *ctb);
void query_qdef_sd(struct cmd_trkng_blk *ctb);
void query_qdef_vv(struct cmd_trkng_blk *ctb);
void query_qdef_action(struct cmd_trkng_blk *ctb);
void query_d_local(struct cmd_trkng_blk *ctb);

/* ---- event registrations (kvqd_reg) ----------------------------------------------------- */
/* Resources of a class were undefined (handles of 20 bytes each). */
void cmdu_undefine_not(rsrc_class_ctrl *cc, const uint8_t *handles, uint32_t count);

/* ---- instances (kvqd_inst, written: kvqd_inst_var.h) ----------------------------------- */
enum { INST_AVAILABLE = 0, INST_UNAVAILABLE = 1 };
/* The manager's instances become available or unavailable (damaged: its segment was). */
void inst_change_state(rsrc_mgr_ctrl *m, int state, int damaged);
void inst_cleanup(rsrc_mgr_ctrl *m);
/* The class's instance, or null when no registration or query made one. */
void *inst_class_instance(const rsrc_class_ctrl *cc);
/* The node that serves the class's instance when it is marked as served on another node,
 * else 65535 (no instance exists yet). */
uint16_t inst_class_served_elsewhere(const rsrc_class_ctrl *cc);

/* A variable's first value arrived: its bit in the resource instance's value-present map is
 * set and commands waiting for that instance are woken. */
struct rvo_var;
void inst_var_value_present(rvo_var *v);

/* ---- event evaluation (kvqd_evgn) ------------------------------------------------------- */
/* Evaluates the events of a chain of variables with new values (linked by eval_next). */
void evgen_eval_vars(rvo_var *chain);

/* ---- monitoring responses (kvqd_kvqmon, written) ---------------------------------------- */
/* Reports a change of a resource's ('d') or the class's ('D') configuration through its
 * ConfigChanged dynamic attribute. */
void kvq_assert_config_changed(uint16_t class_id, const vn_resource_handle_t *rh, char kind);

/* ---- select-and-monitor (kvqd_sami) ----------------------------------------------------- */
void sami_match_rsp(uint32_t record, uint32_t sequence, const uint8_t *filter_handle, int count,
                    int match_code);

#endif
