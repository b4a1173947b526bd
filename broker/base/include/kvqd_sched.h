/* kvqd_sched: the timed-action scheduler (one delta list driven by a one-shot real-time
 * timer) and the wait queues. Main thread only. */
#ifndef KVQD_SCHED_H
#define KVQD_SCHED_H

#include <stddef.h>
#include <stdint.h>

#include "kvqd_inst.h"

typedef void (*sched_cb_t)(uintptr_t arg1, uintptr_t arg2);
typedef void (*sched_cb1_t)(uintptr_t arg);
/* Returns 0 to disable the offered action. */
typedef int (*sched_selector_t)(const void *cb, uintptr_t arg1, uintptr_t arg2, uintptr_t sel_arg);
typedef void (*sched_wait_cb_t)(void *object, int kind, intptr_t result);

/* One entry of the work queue, the wait queue or an instance's wait list (six words, widened). */
typedef struct wwq {
  struct wwq *next;
  union {
    struct {
      sched_cb_t cb;   /* two-argument callback, or */
      sched_cb1_t cb1; /* one-argument callback; both null: disabled */
      uintptr_t arg1, arg2;
      double delay;    /* seconds after the entry before it */
    } work;
    struct {
      void *object;
      sched_wait_cb_t routine;
      int kind;
      intptr_t result;
    } wait;
    struct {
      rsrc_inst_t *ri;
      void *cmd;
      const uint32_t *needed;
      int reason;
      uintptr_t value;
    } ri;
  } u;
} wwq_t;
size_t kvqd_sched_entry_size(void);

void sched_action2(sched_cb_t cb, uintptr_t arg1, uintptr_t arg2, double delay);
void sched_action(sched_cb1_t cb, uintptr_t arg, double delay);
void sched_process_work_queue(void);
void sched_execute_action_now(sched_cb_t cb, sched_selector_t selector, uintptr_t sel_arg);
/* The same for actions scheduled with sched_action. */
void sched_execute_action1_now(sched_cb1_t cb, sched_selector_t selector, uintptr_t sel_arg);

void sched_wait(sched_wait_cb_t routine, void *object, int kind);
void sched_wakeup(void *object, int kind, intptr_t result);
void sched_cancel_wait(void *object, int kind);
void sched_process_awake_queue(void);

void sched_wait_ri(rsrc_inst_t *ri, void *cmd, const uint32_t *needed, uintptr_t value);
void sched_wakeup_ri(rsrc_inst_t *ri, int all);
void sched_process_qry_awake_queue(void);

wwq_t *alloc_wwq(void);
void free_wwq(wwq_t *e);

/* The scheduler's rounding of a delay to half seconds, and of the timer's time left. */
double sched_round_delay(double delay);
double sched_round_left(long sec, long usec);

/* The interval timer, replaceable so that tests can watch it. set: arm (0 disarms);
 * stop: disarm and return the time that was left. Return 0 or -1 with errno. */
typedef struct sched_timer_ops {
  int (*set)(long sec, long usec);
  int (*stop)(long *sec_left, long *usec_left);
} sched_timer_ops_t;
extern sched_timer_ops_t sched_timer;

/* Delays of the queue in order (tests, trace): fills up to max, returns the count. */
int sched_queue_delays(double *out, int max);
/* Drops every scheduled action unrun (tests: what an earlier test left names its objects). */
void sched_drop_actions(void);

/* Query of dynamic attributes waiting on instances: the query module (broker/engine, above
 * this room) defines it; without it (a weak default here) nothing waits. */
void query_wait_for_insts(rsrc_inst_t *ri, void *cmd, int reason, uintptr_t value);

#endif
