/* What instances and the monitoring answers call in the redirection of registrations
 * (kvqd_reg), written elsewhere; kvqd_inst_later.cpp stands in until then. The internal
 * monitoring commands themselves are kvqd_cmdutils'. */
#ifndef KVQD_INST_LATER_H
#define KVQD_INST_LATER_H

#include <stdint.h>

#include "kvqd_cmdutils.h"
#include "kvqd_ctb.h"
#include "kvqd_inst_var.h"

/* The variables of one resource instance (linked by o.eval_next) moved to another node: their
 * registrations follow it. */
void reg_redirect(var_inst_t *chain, uintptr_t key1, uintptr_t key2);

/* Puts a registration on its class's wait list until the class's cached values arrive
 * (kvqd_cmdproc_wait.cpp). */
void cmd_wait_for_class_caching(rsrc_class_ctrl *cc, cmd_trkng_blk_t *ctb);
/* Empties the class's wait list: blocks whose requester is still there go to routing, the
 * others are released. */
void cmd_move_pending_to_routing(rsrc_class_ctrl *cc);
/* Blocks waiting on the class's list (tests). */
uint32_t cmd_class_waiting(const rsrc_class_ctrl *cc);

/* Compiles an event or re-arm expression of a registration on the attribute (kind letter,
 * index) of a class, resolving names as the validation of register commands does; 0 and
 * *out (null: nothing to evaluate), or the compiler's error. */
struct cu_expr;
int reg_comp_expr(uint16_t class_id, char kind, int32_t attr, const char *text, struct cu_expr **out);

/* Frees the monitoring blocks not yet sent (tests). */
void inst_later_reset(void);

#endif
