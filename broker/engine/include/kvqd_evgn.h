/* kvqd_evgn: event evaluation and notification. Variables with new values (or a new state)
 * are evaluated against the predicates of the registrations that use them; each predicate
 * alternates between its event and its rearm expression, and an event response goes to the
 * registration's session. Main thread only. */
#ifndef KVQD_EVGN_H
#define KVQD_EVGN_H

#include <stdint.h>
#include <sys/time.h>

#include "kvqd_ctb.h"
#include "kvqd_reg.h"

/* Predicate flags read and written here (beside those of kvqd_reg.h). */
#define PRED_F_ERROR_SENT 0x0004u
#define PRED_F_STATE_MASK 0x0038u
#define PRED_F_EVENT_SENT 0x0040u
#define PRED_F_PERM_OK 0x0080u
#define PRED_F_PERM_DENIED 0x0100u
#define PRED_F_FORCED 0x0400u
#define PRED_F_ARM_UNKNOWN 0x2000u

/* pred_list state: the expression current. */
enum { PRED_EXPR_EVENT = 0, PRED_EXPR_REARM = 1 };

/* Event flags of an event response. */
#define EVF_REARM 0x001u
#define EVF_FALSE 0x002u
#define EVF_IMMED 0x004u
#define EVF_ERROR 0x008u
#define EVF_ATTR_UNSUPPORTED 0x010u
#define EVF_FORCED 0x200u

/* Event errors. */
#define EVE_NOT_DEFINED 0x40001u
#define EVE_UNDEFINED 0x40002u
#define EVE_SHM_DAMAGED 0x40003u
#define EVE_STALE 0x40004u
#define EVE_EXPR 0x40005u
#define EVE_DENIED 0x40010u
#define EVE_NOT_AVAILABLE 0x40014u
#define EVE_SUSPENDED 0x40015u
#define EVE_NOT_STARTED 0x40016u
#define EVE_NO_DATA 0x40019u
#define EVE_NOT_SUPPORTED 0x4001au

/* The error an event carries: code and message; for an expression error the reported
 * number and the attribute's name, for a denied permission the check's letter. */
typedef struct evgen_error {
  uint32_t code;
  uint32_t msg;
  int32_t number;
  const char *attr_name;
  char letter;
} evgen_error_t;

extern struct timeval current_timestamp;

/* The reported number of an evaluator code: 5..8 and 13 -> 1..5, any other -> code + 100. */
int32_t evgen_expr_error_number(int code);

/* Evaluates the chain (linked by eval_next); reg_index -1 for every registration, else only
 * that registration's predicates; force reports the current state even when nothing changed.
 * Returns the number of events sent (the response queue is completed when any was); the
 * run's events carry one time stamp, read when the first is built. */
int evgen_eval(rvo_var *chain, int64_t reg_index, int force);
/* One event response for a predicate of a variable: 1 when made, 0 when suppressed. */
int event_notify(var_inst_t *v, pred_list_t *p, int result, const evgen_error_t *err);
/* An error or state event without attribute entries (ced: a descriptor, or null to make one
 * from msg), stamped with current_timestamp as the caller set it; 1 when sent, 0 when there
 * was nothing to send. */
struct cmd_err_desc;
int evgen_err_event_notify(cmd_trkng_blk_t *ctb, const vn_resource_handle_t *rh, uint32_t code, uint32_t msg,
                           const struct cmd_err_desc *ced, const char *arg, uint32_t flags,
                           const char *node_name, uint16_t node_number);
/* The error event of an expression that fails with evaluator (or compiler) code `code`. */
int evgen_expr_error_event(cmd_trkng_blk_t *ctb, int code, const char *attr_name);
/* The name of an attribute (kind letter, index) of a class, or "". */
const char *reg_attr_name(const rsrc_class_ctrl *cc, char kind, int32_t attr);

#endif
