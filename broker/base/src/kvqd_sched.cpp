// kvqd_sched: timed actions on a delta list ordered by due time, driven by one one-shot
// ITIMER_REAL timer whose SIGALRM reaches the loop through the signal pipe; plus the wait
// queue and the per-instance wait lists. Main thread only.
//
// Delays are kept in half seconds so that actions due at the same tick run in one pass.
// Actions scheduled while the queue is run or scanned are held aside (wq_delayed) and
// inserted afterwards: the walk never sees a changing queue, and a callback that
// reschedules itself never runs twice in one pass.
#define KVQD_SRC "kvqd_sched"
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/time.h>

#include "kvqd.h"
#include "kvqd_err.h"
#include "kvqd_sched.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"

namespace {
// Each entry's delay counts from the entry before it, and the head's from the moment the timer was
// last armed. Actions due in 1, 1.5 and 3 seconds are stored as 1, 0.5 and 1.5.
wwq_t *work_queue;  // first scheduled action
// Entries held here carry their full rounded delay, not a delta, until insert_delayed() places
// them.
wwq_t *wq_delayed, *wq_delayed_tail;
int queue_being_processed;
struct q {
  wwq_t *head, *tail;
};
q wait_queue, awake_queue, qry_awake_queue;
// Free entries are linked through next. Blocks are not given back to the heap, so an entry's
// address stays valid for the life of the process.
wwq_t *wwq_free_list;

// Clears next because an entry moved over from another list still carries that list's link.
void append(q &qu, wwq_t *e) {
  e->next = nullptr;
  if (qu.tail) qu.tail->next = e;
  else qu.head = e;
  qu.tail = e;
}

// The zeroed it_interval is what makes the timer one-shot; each expiry has to be followed by a new
// arming.
int real_set(long sec, long usec) {
  struct itimerval it;
  std::memset(&it, 0, sizeof it);
  it.it_value.tv_sec = sec;
  it.it_value.tv_usec = usec;
  return setitimer(ITIMER_REAL, &it, nullptr);
}

// Disarms the timer and reports the time that was left, which is zero when it had expired or was
// not running.
int real_stop(long *sec, long *usec) {
  struct itimerval zero, old;
  std::memset(&zero, 0, sizeof zero);
  if (setitimer(ITIMER_REAL, &zero, &old) != 0) return -1;
  *sec = old.it_value.tv_sec;
  *usec = old.it_value.tv_usec;
  return 0;
}

// Arms the timer for the first action; a first action already due runs in the next loop
// turn without a signal (a zero timer value would disarm the timer instead).
void arm_first() {
  if (!work_queue) return;
  double d = work_queue->u.work.delay;
  if (d > 0) {
    long sec = static_cast<long>(d);
    // Queue delays are multiples of 0.5, so usec is 0 or 500000 and cannot round up to a full
    // second: 2.5 gives 2 and 500000.
    long usec = static_cast<long>(std::lround((d - static_cast<double>(sec)) * 1e6));
    if (sched_timer.set(sec, usec) != 0) {
      KVQD_SYSCALL_ERR("setitimer", errno);
      kvqd_exit(1);
    }
  } else {
    caught_alrm = 1;
    kvqd_flags |= KVQD_F_NO_WAIT;
  }
}

// Walks the list, taking each passed delta off d. With 1, 0.5, 1.5 queued, a new 2 becomes 1, then
// 0.5, and goes before the 1.5, which shrinks to 1.0. The due times are then 1, 1.5, 2 and 3.
void queue_insert(wwq_t *e) {
  double d = e->u.work.delay;
  wwq_t **link = &work_queue;
  int pos = 0;
  for (wwq_t *cur = work_queue; cur; link = &cur->next, cur = cur->next, ++pos) {
    // Exact comparison of doubles works only because both rounding functions yield multiples of
    // 0.5. A third action for the same time lands between the first two, so callers cannot rely on
    // scheduling order within a tick.
    if (d == cur->u.work.delay) {  // due together: right after it
      e->u.work.delay = 0;
      e->next = cur->next;
      cur->next = e;
      if (trc_on(TRC_SCHED, 2)) trc_printf("sched: inserted at %d (same time)\n", pos + 1);
      return;
    }
    if (d < cur->u.work.delay) {
      e->u.work.delay = d;
      // Only the direct successor is adjusted; later deltas count from it and keep their due
      // times.
      cur->u.work.delay -= d;
      e->next = cur;
      *link = e;
      if (trc_on(TRC_SCHED, 2)) trc_printf("sched: inserted at %d\n", pos);
      return;
    }
    d -= cur->u.work.delay;
  }
  e->u.work.delay = d;
  e->next = nullptr;
  *link = e;
  if (trc_on(TRC_SCHED, 2)) trc_printf("sched: appended at %d\n", pos);
  if (trc_on(TRC_SCHED, 3))
    for (wwq_t *c = work_queue; c; c = c->next) trc_printf("sched:   %p %.1f\n", (void *)c, c->u.work.delay);
}

// Detaches the list first and reads next before each insertion, since queue_insert() overwrites
// the link.
void insert_delayed() {
  wwq_t *e = wq_delayed;
  wq_delayed = wq_delayed_tail = nullptr;
  while (e) {
    wwq_t *next = e->next;
    queue_insert(e);
    e = next;
  }
}

void schedule(wwq_t *e) {
  if (queue_being_processed) {
    e->next = nullptr;
    if (wq_delayed_tail) wq_delayed_tail->next = e;
    else wq_delayed = e;
    wq_delayed_tail = e;
    return;
  }
  long sec = 0, usec = 0;
  if (sched_timer.stop(&sec, &usec) != 0) {
    KVQD_SYSCALL_ERR("setitimer", errno);
    kvqd_exit(1);
  }
  // The head must be brought up to date before a new delay, counted from now, is compared with it.
  // A head of 5 with 3 seconds left becomes 3, and a new action in 4 seconds is stored behind it
  // as 1. An expiry not yet handled leaves 0, and arm_first() then requests a pass at once.
  if (work_queue) work_queue->u.work.delay = sched_round_left(sec, usec);
  queue_insert(e);
  arm_first();
}


// Offers each queued action with this callback to the selector, which gets the action's arguments
// and does the work itself if it wants to. A selector result of 0 means the action is done.
void execute_now(const void *cb, bool one_arg, sched_selector_t selector, uintptr_t sel_arg) {
  if (!work_queue) return;
  queue_being_processed = 1;
  int seen = 0, offered = 0, disabled = 0;
  for (wwq_t *e = work_queue; e; e = e->next) {
    ++seen;
    const void *ecb = one_arg ? reinterpret_cast<const void *>(e->u.work.cb1)
                              : reinterpret_cast<const void *>(e->u.work.cb);
    if (!ecb || ecb != cb) continue;
    ++offered;
    if (selector(cb, e->u.work.arg1, e->u.work.arg2, sel_arg) == 0) {
      // The entry stays queued with no callback, because unlinking it would make all later actions
      // come due too early. sched_process_work_queue() frees it at its time without calling
      // anything.
      e->u.work.cb = nullptr;
      e->u.work.cb1 = nullptr;
      ++disabled;
    }
  }
  if (trc_on(TRC_SCHED, 2))
    trc_printf("sched: execute now: %d seen, %d offered, %d disabled\n", seen, offered, disabled);
  queue_being_processed = 0;
  insert_delayed();
}
}  // namespace

// The scheduler reaches the timer only through this table, so another pair of functions can
// replace setitimer. Both must return 0 on success; anything else ends the daemon.
sched_timer_ops_t sched_timer = {real_set, real_stop};

size_t kvqd_sched_entry_size(void) { return sizeof(wwq_t); }

double sched_round_delay(double delay) {
  // A negative delay counts as 0: inserted as it stands it would push every later action back.
  if (!(delay > 0)) return 0;
  double whole = std::floor(delay);
  double f = delay - whole;
  if (f == 0) return whole;
  return f <= 0.5 ? whole + 0.5 : whole + 1.0;
}

// Rounds to the nearest half second, unlike sched_round_delay(): 2 s 249999 us gives 2.0, 2 s
// 250000 us gives 2.5, 2 s 750000 us gives 3.0.
double sched_round_left(long sec, long usec) {
  if (usec < 250000) return static_cast<double>(sec);
  if (usec < 750000) return static_cast<double>(sec) + 0.5;
  return static_cast<double>(sec) + 1.0;
}

wwq_t *alloc_wwq(void) {
  if (!wwq_free_list) {
    wwq_t *block = static_cast<wwq_t *>(kvqd_malloc(16 * sizeof(wwq_t)));
    for (int i = 0; i < 16; ++i) block[i].next = i + 1 < 16 ? &block[i + 1] : nullptr;
    wwq_free_list = block;
    daemon_cntrs[CNT_SCHED_Q] += 16;
    daemon_cntrs[CNT_FREE_Q] += 16;
  }
  wwq_t *e = wwq_free_list;
  wwq_free_list = e->next;
  --daemon_cntrs[CNT_FREE_Q];
  // Callers fill in only the fields they use; the pass over the queue depends on the unused
  // callback pointer being null.
  std::memset(e, 0, sizeof *e);
  return e;
}

void free_wwq(wwq_t *e) {
  e->next = wwq_free_list;
  wwq_free_list = e;
  ++daemon_cntrs[CNT_FREE_Q];
}

void sched_action2(sched_cb_t cb, uintptr_t arg1, uintptr_t arg2, double delay) {
  wwq_t *e = alloc_wwq();
  e->u.work.cb = cb;
  e->u.work.arg1 = arg1;
  e->u.work.arg2 = arg2;
  e->u.work.delay = sched_round_delay(delay);
  schedule(e);
}

void sched_action(sched_cb1_t cb, uintptr_t arg, double delay) {
  wwq_t *e = alloc_wwq();
  e->u.work.cb1 = cb;
  e->u.work.arg1 = arg;
  e->u.work.delay = sched_round_delay(delay);
  schedule(e);
}

// Runs the head without looking at its delay, so it must be called only once the timer has expired
// or a pass was requested. It goes on while the next delta is 0.
void sched_process_work_queue(void) {
  if (!work_queue) return;
  queue_being_processed = 1;
  int entries = 0, run = 0;
  do {
    wwq_t *e = work_queue;
    work_queue = e->next;
    ++entries;
    if (e->u.work.cb) {
      ++run;
      e->u.work.cb(e->u.work.arg1, e->u.work.arg2);
    } else if (e->u.work.cb1) {
      ++run;
      e->u.work.cb1(e->u.work.arg1);
    }
    free_wwq(e);
  } while (work_queue && work_queue->u.work.delay == 0);
  if (trc_on(TRC_SCHED, 2)) trc_printf("sched: %d entries, %d callbacks\n", entries, run);
  queue_being_processed = 0;
  // The remaining head now counts from the tick just run, so the full delays held aside can be
  // inserted as they are. With 2 left in front, an action rescheduled for 1 gives 1, 1.
  insert_delayed();
  arm_first();
}

void sched_execute_action_now(sched_cb_t cb, sched_selector_t selector, uintptr_t sel_arg) {
  execute_now(reinterpret_cast<const void *>(cb), false, selector, sel_arg);
}

void sched_execute_action1_now(sched_cb1_t cb, sched_selector_t selector, uintptr_t sel_arg) {
  execute_now(reinterpret_cast<const void *>(cb), true, selector, sel_arg);
}

// Leaves the timer alone; an expiry that finds the queue empty makes sched_process_work_queue()
// return at once.
void sched_drop_actions(void) {
  while (work_queue) {
    wwq_t *e = work_queue;
    work_queue = e->next;
    free_wwq(e);
  }
}

// Reports the stored deltas, not times from now, and returns how many were written.
int sched_queue_delays(double *out, int max) {
  int n = 0;
  for (wwq_t *e = work_queue; e && n < max; e = e->next) out[n++] = e->u.work.delay;
  return n;
}

// ---- wait queues ------------------------------------------------------------------------

void sched_wait(sched_wait_cb_t routine, void *object, int kind) {
  wwq_t *e = alloc_wwq();
  e->u.wait.object = object;
  e->u.wait.routine = routine;
  e->u.wait.kind = kind;
  append(wait_queue, e);
}

namespace {
// Unlinks the entries of `qu` that match, passing each to `take`.
template <typename F>
void take_matching(q &qu, void *object, int kind, F take) {
  wwq_t *prev = nullptr;
  for (wwq_t *e = qu.head; e;) {
    // Read before take() runs, since take() frees the entry or links it into another queue.
    wwq_t *next = e->next;
    // A kind of -1 matches every wait on the object.
    if (e->u.wait.object == object && (kind == -1 || e->u.wait.kind == kind)) {
      if (prev) prev->next = next;
      else qu.head = next;
      if (qu.tail == e) qu.tail = prev;
      take(e);
    } else {
      prev = e;
    }
    e = next;
  }
}
}  // namespace

// Only moves the waiters; their routines run later, from sched_process_awake_queue(), each with
// the same result.
void sched_wakeup(void *object, int kind, intptr_t result) {
  bool woke = false;
  take_matching(wait_queue, object, kind, [&](wwq_t *e) {
    e->u.wait.result = result;
    append(awake_queue, e);
    woke = true;
  });
  if (woke) kvqd_flags |= KVQD_F_AWAKE;
}

void sched_cancel_wait(void *object, int kind) {
  take_matching(wait_queue, object, kind, [](wwq_t *e) { free_wwq(e); });
  // A waiter already woken may still be queued here, and its routine would otherwise be called
  // with the cancelled object.
  take_matching(awake_queue, object, kind, [](wwq_t *e) { free_wwq(e); });
}

void sched_process_awake_queue(void) {
  while (wwq_t *e = awake_queue.head) {
    awake_queue.head = e->next;
    if (!awake_queue.head) awake_queue.tail = nullptr;
    // The entry is unlinked before the call, so the routine may wait, wake or cancel itself.
    // Waiters it wakes join the tail and run in this same loop.
    e->u.wait.routine(e->u.wait.object, e->u.wait.kind, e->u.wait.result);
    free_wwq(e);
  }
  kvqd_flags &= ~KVQD_F_AWAKE;
}

void sched_wait_ri(rsrc_inst_t *ri, void *cmd, const uint32_t *needed, uintptr_t value) {
  wwq_t *e = alloc_wwq();
  e->u.ri.ri = ri;
  e->u.ri.cmd = cmd;
  // The bit map is kept by pointer, so it must stay valid until the waiter is woken.
  e->u.ri.needed = needed;
  e->u.ri.value = value;
  e->next = nullptr;
  if (ri->ri_wait_tail) ri->ri_wait_tail->next = e;
  else ri->ri_wait_head = e;
  ri->ri_wait_tail = e;
  ri->ri_wait_flags |= 1;
}

// With all equal to 1 every waiter is woken; otherwise only those whose needed bits are all
// present. For needed 0x5, present 0x4 keeps it waiting and present 0x7 wakes it.
void sched_wakeup_ri(rsrc_inst_t *ri, int all) {
  int seen = 0;
  wwq_t *prev = nullptr;
  unsigned words = ri->ri_present_bytes / 4;
  for (wwq_t *e = ri->ri_wait_head; e;) {
    wwq_t *next = e->next;
    ++seen;
    KVQD_ASSERT(e->u.ri.ri == ri, e->u.ri.ri, ri);
    bool wake = all == 1;
    if (!wake) {
      wake = true;
      for (unsigned w = 0; w < words && wake; ++w)
        if ((e->u.ri.needed[w] & ri->ri_present[w]) != e->u.ri.needed[w]) wake = false;
    }
    if (wake) {
      if (prev) prev->next = next;
      else ri->ri_wait_head = next;
      if (ri->ri_wait_tail == e) ri->ri_wait_tail = prev;
      // Handed on to query_wait_for_insts(), which can thus tell a forced wakeup from a satisfied
      // one.
      e->u.ri.reason = all;
      append(qry_awake_queue, e);
      kvqd_flags |= KVQD_F_QRY_AWAKE;
    } else {
      prev = e;
    }
    e = next;
  }
  if (all == 1) KVQD_ASSERT(ri->ri_wait_head == nullptr, ri->ri_wait_head, ri);
  // Bit 0 says that the instance has waiters, so it falls together with the last one.
  if (all == 1 || !ri->ri_wait_head) ri->ri_wait_flags &= static_cast<uint16_t>(~1u);
  if (trc_on(TRC_SCHED, 2)) trc_printf("sched: %d waiters of instance %p\n", seen, (void *)ri);
}

// The query module (broker/engine) defines the real one where it is linked; the scheduler's own
// users (the base's tests) have no query waiting on an instance.
__attribute__((weak)) void query_wait_for_insts(rsrc_inst_t *, void *, int, uintptr_t) {}

void sched_process_qry_awake_queue(void) {
  while (wwq_t *e = qry_awake_queue.head) {
    qry_awake_queue.head = e->next;
    if (!qry_awake_queue.head) qry_awake_queue.tail = nullptr;
    // Unlinked first, as in the other awake queue, so the query may start a new wait on the same
    // instance.
    query_wait_for_insts(e->u.ri.ri, e->u.ri.cmd, e->u.ri.reason, e->u.ri.value);
    free_wwq(e);
  }
  kvqd_flags &= ~KVQD_F_QRY_AWAKE;
}
