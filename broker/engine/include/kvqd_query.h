/* kvqd_query: queries the daemon answers itself. Definition queries (genus 3) are answered from
 * the class definitions loaded here, one record per entry of the block's query-definition
 * list, with texts from the class's catalogue in the command's locale. Queries of dynamic
 * attributes (genus 2) are answered from the variable instances: an attribute nobody monitors
 * is started for the query, the block waits on the resource instance for the first values,
 * answers and stops the query's monitoring when no other query uses it. Main thread only. */
#ifndef KVQD_QUERY_H
#define KVQD_QUERY_H

#include <stdint.h>

#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_inst_var.h"
#include "kvqd_routg.h"

/* A variable answered with what it holds, without a monitoring request (classes whose
 * resource values are always there). */
#define VI_QUERY_AS_IS 0x4000u
/* rc_props: resource values are answered without monitoring. */
#define RC_P_QUERY_NO_MONITOR 0x20000u
/* The entry index of a class-level query. */
#define QUERY_CLASS_ENTRY 0xFFFFFFFFu

/* Definition queries: every entry left in the block's query-definition list, one class each. */
void query_qdef_rsrc_class(cmd_trkng_blk_t *ctb);
void query_qdef_pattr(cmd_trkng_blk_t *ctb);
void query_qdef_dattr(cmd_trkng_blk_t *ctb);
void query_qdef_sd(cmd_trkng_blk_t *ctb);
void query_qdef_vv(cmd_trkng_blk_t *ctb);
void query_qdef_action(cmd_trkng_blk_t *ctb);

/* The variables of one resource instance (count of them, in the order of the query's
 * attribute ids) for the handle-list entry `entry` (QUERY_CLASS_ENTRY: the class). */
void query_var_insts(cmd_trkng_blk_t *ctb, var_inst_t **vars, uint32_t count, uint32_t entry, int no_monitor);
/* The record of one resource; releases the variables from the query afterwards. */
void queue_rsp(cmd_trkng_blk_t *ctb, var_inst_t **vars, uint32_t count, uint32_t entry);
/* Every remaining handle-list entry (or the class) of a genus-2 block on this node. */
void query_d_local(cmd_trkng_blk_t *ctb);

/* Query-use count of a variable (tests). */
uint32_t query_uses(const var_inst_t *v);
/* Forgets every query and use (tests: the variables they name are gone). */
void query_reset(void);

#endif
