/* What instances and the monitoring answers call in the internal commands (kvqd_cmdutils) and
 * in the redirection of registrations (kvqd_reg), which are written elsewhere. Until then
 * kvqd_inst_later.cpp stands in: a monitoring block is a tracking block that counts its
 * segments in `outstanding`, and the commands themselves never leave. */
#ifndef KVQD_INST_LATER_H
#define KVQD_INST_LATER_H

#include <stdint.h>

#include "kvqd_ctb.h"
#include "kvqd_inst_var.h"

/* A new multi-command block (monitoring commands to a class's manager). */
cmd_trkng_blk_t *cmdu_make_common_mcmd(uint16_t class_id);
/* Start (start 1) or stop monitoring of a chain of variables (linked by req_next, grouped by
 * resource instance); marks each start (stop) command outstanding. */
void cmdu_start_stop_monitor(int start, uint16_t class_id, uint32_t most, var_inst_t *chain,
                             uintptr_t key1, uintptr_t key2);
/* Enable (enable 1) or disable notification of an instance's persistent attributes on a
 * multi-command block; marks each named cached attribute's command outstanding. */
void cmdu_enable_disable_pattr_notify(int enable, uint32_t most, cmd_trkng_blk_t *mcmd,
                                      rsrc_inst_t *ri, const int32_t *ids, uint32_t count);
/* The variables of one resource instance (linked by o.eval_next) moved to another node: their
 * registrations follow it. */
void reg_redirect(var_inst_t *chain, uintptr_t key1, uintptr_t key2);
/* The variable ids of a monitoring (or persistent-attribute) command that a block sent for
 * the handle-list entry `pos` (0xFFFFFF: the class's command). Fills up to max, returns how
 * many. */
uint32_t cmdu_sent_attr_ids(const cmd_trkng_blk_t *ctb, uint32_t pos, int32_t *ids, uint32_t max);

/* Puts a registration on its class's wait list until the class's cached values arrive. */
void cmd_wait_for_class_caching(rsrc_class_ctrl *cc, cmd_trkng_blk_t *ctb);

/* Compiles an event or re-arm expression of a registration on the attribute (kind letter,
 * index) of a class, resolving names as the validation of register commands does; 0 and
 * *out (null: nothing to evaluate), or the compiler's error. */
struct cu_expr;
int reg_comp_expr(uint16_t class_id, char kind, int32_t attr, const char *text, struct cu_expr **out);

/* Frees every block the stand-ins made (tests). */
void inst_later_reset(void);

#endif
