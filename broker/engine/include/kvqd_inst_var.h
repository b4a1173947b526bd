/* kvqd_inst: resource and variable instances. A variable instance holds the monitoring state
 * of one dynamic attribute of one resource (or of the class), or stands for a cached
 * persistent attribute in expressions. Requests from registrations ('r') and queries ('q')
 * and the manager's completions move a variable through: none -> start pending -> started ->
 * stop pending -> none; errors end in the undefined, not-supported or redirected marks.
 *
 * Slots: an attribute id below the class's count of attributes of its level has its own slot;
 * every other id (a peer's id beyond the local definition) shares the one slot after them,
 * which holds the dummy "locally_undefined_attribute". inst_slot() gives the slot, also for
 * the value-present bit map. Main thread only. */
#ifndef KVQD_INST_VAR_H
#define KVQD_INST_VAR_H

#include <stdint.h>

#include "kvqd_inst.h"
#include "kvqd_rvo.h"
#include "vn/cdef.h"

#define VAR_INST_EYE 0x56415249u

/* var_inst state flags (o.flags) */
#define VI_NO_VALUE 0x0001u
#define VI_STALE 0x0002u
#define VI_SHM_DAMAGED 0x0004u
#define VI_UNDEFINED 0x0008u
#define VI_STARTED_R 0x0010u
#define VI_STARTED_Q 0x0020u
#define VI_PEND_R 0x0040u
#define VI_PEND_Q 0x0080u
#define VI_STOP_PEND 0x0100u
#define VI_START_OUT 0x0200u
#define VI_STOP_OUT 0x0400u
#define VI_UNSUPPORTED 0x0800u
#define VI_REDIRECTED 0x1000u
#define VI_NO_DATA 0x2000u
#define VI_MONITOR_BITS 0x07f0u /* 0x10 to 0x400 */

/* Manager error ids of monitoring answers. */
#define INST_ERR_NOT_SUPPORTED 0x10015u
#define INST_ERR_UNDEFINED 0x1000au
#define INST_ERR_REDIRECTED 0x20002u

struct pred_list;

typedef struct var_inst {
  rvo_var o;                   /* first: observation links, instance, definition, values, state */
  uint32_t eye_catcher;
  const rsrc_pattr_t *pattr;   /* kinds 'p' and 'P' (o.attr is then null) */
  uint32_t len, prev_len;      /* data lengths of pointer-typed values */
  int32_t attr_id;
  vn_data_type_t type;
  char kind;                   /* 'd', 'D', 'p', 'P' */
  uint8_t pending_mark;        /* set by local registration, consumed by the next predicate */
  struct pred_list *preds;     /* o.has_predicates counts them */
  struct var_inst *req_next;   /* in a start or stop request list */
} var_inst_t;

static inline var_inst_t *var_of(rvo_var *o) { return reinterpret_cast<var_inst_t *>(o); }

/* The slot of an attribute id in an instance's arrays (see above). */
uint32_t inst_slot(const rsrc_inst_t *ri, int32_t attr_id);
/* Number of attributes of the instance's level ('D'/'d': dynamic, 'P'/'p': persistent). */
uint32_t inst_attr_count(const rsrc_class_ctrl *cc, char kind);

rsrc_inst_t *inst_get_rsrc_inst(uint16_t class_id, char kind, struct rsrc_handle_cb *owner);
void inst_free_rsrc_inst(rsrc_inst_t *ri);
var_inst_t *inst_find_var_inst(uint16_t class_id, int32_t attr_id, char kind, struct rsrc_handle_cb *owner);
var_inst_t *inst_find_cpa_var_inst(uint16_t class_id, int32_t attr_id, char kind,
                                   struct rsrc_handle_cb *owner);

/* 0 nothing to send, 1 wait for the outstanding command, 2 send a start (stop) command. */
int inst_request_monitor_var(var_inst_t *v, char requester);
int inst_request_stop_monitor_var(var_inst_t *v, char requester);
/* 0 done, 1 a stop (start) became pending meanwhile: send it. The error id must be one the
 * monitoring answers accept (they refuse any other first). */
int inst_complete_monitor_var(var_inst_t *v, uint32_t shm_offset, uint32_t error_id, uint16_t data_code);
void inst_change_pend_to_started(var_inst_t *v);
int inst_complete_stop_monitor_var(var_inst_t *v, uint32_t error_id);

/* Caching persistent attributes for a chain of instances (linked by chain_next). Returns the
 * number of values not yet valid. */
int inst_request_pattr_caching(rsrc_inst_t *chain, uint32_t count, char kind, uint32_t nids,
                               const int32_t *ids);
void inst_request_stop_pattr_caching(rsrc_inst_t *chain, uint32_t count, char kind, uint32_t nids,
                                     const int32_t *ids);
int inst_complete_pattr_caching(rsrc_inst_t *ri, cached_pattr_t *cp, uint32_t error_id);
int inst_complete_stop_pattr_caching(rsrc_inst_t *ri, cached_pattr_t *cp, uint32_t error_id);
void inst_free_cached_pattr(cached_pattr_t *cp);
/* The cached attribute of an id, or null. */
cached_pattr_t *inst_cached_pattr(const rsrc_inst_t *ri, int32_t attr_id);

void inst_reset_redir_state(rsrc_inst_t *ri);
/* Marks variables and cached attributes stale (down) or undefined and evaluates them; returns
 * the number of outstanding enable commands given up. */
int inst_mark_var_insts(rsrc_inst_t *ri, int damaged, int down, char kind);
struct cmd_trkng_blk;
void mark_var_insts_fresh(struct cmd_trkng_blk *mcmd, uint32_t nhandles, rsrc_inst_t *ri, char kind);

/* The class's count of enable commands outstanding (its instance work in progress). */
uint32_t inst_class_pending(const rsrc_class_ctrl *cc);
void inst_add_pending(const rsrc_class_ctrl *cc, int32_t delta);
/* Sets the value-present bit of a variable. */
void inst_set_present(var_inst_t *v);

const rsrc_pattr_t *get_dummy_pattrp(void);
const rsrc_dattr_t *get_dummy_dattrp(void);

/* 1 for a Counter or Quantity variable observed in shared memory (its variable class has its
 * observation lists; without them its values can only come by notification). */
static inline int vi_is_shm(const var_inst_t *v) {
  return v->o.attr && v->o.attr->ra_var_type <= 1 && v->o.attr->u_ra_vclass &&
         v->o.attr->u_ra_vclass->rvc_obsv_lists;
}

#endif
