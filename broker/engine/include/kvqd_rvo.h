/* kvqd_rvo: observation of Counter and Quantity variables whose values their manager keeps in
 * its shared-memory segment. Instances are kept in lists per variable class, the lists grouped
 * by observation interval; values are read on the interval's timer (Counters turned into rates
 * per second) and, for new instances, at once. Main thread only. */
#ifndef KVQD_RVO_H
#define KVQD_RVO_H

#include <stdint.h>

#include "vn/cdef.h"
#include "vn/cu_types.h"

#define RVO_NO_VALUE 0x0001u   /* no value read yet */
#define RVO_NO_DATA 0x2000u    /* started, but the manager has no data in the segment yet */

/* The part of a variable instance that observation keeps; the instance module embeds it in
 * its variable instances. Values are found by their offset in the manager's segment, never by
 * an address kept between attaches. */
struct rsrc_inst;
struct rvo_var {
  rvo_var *next, *prev;         /* in one observation list, or both null */
  struct rsrc_inst *ri;         /* the owning resource instance, null for none */
  const rsrc_dattr_t *attr;     /* data type, variable type and variable class */
  rsrc_mgr_ctrl *rm;            /* the manager whose segment holds the value */
  vn_value_t value, prev_value;
  uint64_t raw, prev_raw;       /* readings as stored: 4 bytes zero-extended, or 8 */
  uint32_t offset;              /* of the value in the segment */
  uint16_t flags;
  uint16_t has_predicates;      /* evaluated after a reading */
  rvo_var *eval_next;
};

/* The rate per second of a Counter read as `raw` after `prev` over `elapsed_ms`: differences in
 * 64 bits, conversions that saturate instead of overflowing, 0 for no elapsed time. */
vn_value_t rvo_rate(vn_data_type_t type, uint64_t raw, uint64_t prev, int64_t elapsed_ms);
/* 1 when a value of `type` at `offset` lies past the first page, aligned, inside `seg_size`. */
int rvo_offset_ok(vn_data_type_t type, uint32_t offset, uint64_t seg_size);

void rvo_init_obsv_lists(rsrc_variable_class_t *vc);
void rvo_free_obsv_lists(rsrc_variable_class_t *vc);
/* Starts observing; -1 (nothing done) when its offset cannot hold its value. */
int rvo_add_shm_var(rvo_var *v);
void rvo_del_shm_var(rvo_var *v);
void rvo_immediate(void);

/* Observation records alive (tests): control records, delayed records. */
int rvo_ctrl_count(void);
int rvo_delayed_count(void);
/* The delay interval of a variable class's list, seconds. */
double rvo_delay_interval(const rsrc_variable_class_t *vc);
/* Runs the tick of the control record of an interval at once (tests); 0 when there is none. */
int rvo_tick_interval(double interval);
/* Runs every pending first-rate timer at once (tests). */
void rvo_fire_delayed(void);
/* The clock in microseconds; replaceable by tests. */
extern int64_t (*rvo_clock_us)(void);

#endif
