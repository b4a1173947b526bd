// kvqd_rvo: observation of shared-memory variables. A list per variable class holds its
// instances: new Quantities wait on the immediate list for their first reading, new Counters
// in a delayed batch until their first rate, then all are read on every tick of the class's
// observation interval. The segment is attached read-only, wherever the system places it, for
// one pass over a list; values are found by offset. A segment that cannot be read ends only
// its manager's connection.
#define KVQD_SRC "kvqd_rvo"
#include "kvqd_rvo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <sys/shm.h>
#include <vector>

#include "kvqd.h"
#include "kvqd_engine_later.h"
#include "kvqd_err.h"
#include "kvqd_kvq.h"
#include "kvqd_sched.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"

namespace {

constexpr int kCntSmemObserved = 36;

// The monotonic clock is not moved by changes to the system's time, which would distort the rates.
int64_t monotonic_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A circular list of variables behind a sentinel.
struct VarList {
  // An empty list's sentinel points at itself, so a VarList must stay at its address: a copy would
  // still point to the old one.
  rvo_var head{};
  VarList() { head.next = head.prev = &head; }
  bool empty() const { return head.next == &head; }
  void append(rvo_var *v) {
    v->prev = head.prev;
    v->next = &head;
    head.prev->next = v;
    head.prev = v;
  }
  // Moves every variable, in order, to the end of `to`.
  void move_to(VarList &to) {
    while (!empty()) {
      rvo_var *v = head.next;
      unlink(v);
      to.append(v);
    }
  }
  static void unlink(rvo_var *v) {
    v->prev->next = v->next;
    v->next->prev = v->prev;
    // Null links mark a variable as being on no list; rvo_add_shm_var asserts this and
    // rvo_del_shm_var tests it.
    v->next = v->prev = nullptr;
  }
};

struct obsv_ctrl;

// A batch of Counters that took their baseline together. start_us is the time of their latest
// reading: first the baseline, then the first rate.
struct obsv_delayed {
  uint32_t serial;
  VarList vars;
  int64_t start_us = 0;
  bool first_rate_done = false;
};

// The instances of one variable class. A Quantity goes from immediate to scheduled; a Counter goes
// from the open batch, through delayed, to scheduled. ctrl is null while no tick serves the list.
struct obsv_list {
  obsv_ctrl *ctrl = nullptr;
  double delay;
  VarList scheduled, immediate;
  std::vector<obsv_delayed *> delayed;  // in queue order
  obsv_delayed *open = nullptr;
  const rsrc_variable_class_t *vc;
};

// One timer record per observation interval, shared by the lists of the classes that use it.
// last_us is the time of the last tick, from which the next rates are measured.
struct obsv_ctrl {
  uint32_t serial;  // its timer's argument: the record may be gone when a timer fires
  double interval;
  bool immediate_wanted = false;
  std::vector<obsv_list *> lists;
  int64_t last_us = 0;
};

std::vector<obsv_ctrl *> g_ctrls;
std::vector<obsv_delayed *> g_delayed;  // every live delayed record, for its timer
uint32_t g_delayed_serial, g_ctrl_serial;

obsv_list *list_of(const rvo_var *v) {
  const rsrc_variable_class_t *vc = v->attr ? v->attr->u_ra_vclass : nullptr;
  return vc ? static_cast<obsv_list *>(vc->rvc_obsv_lists) : nullptr;
}

// Size of a value in the segment; 0 marks a type that cannot be observed, which rvo_offset_ok
// refuses.
size_t value_size(vn_data_type_t t) {
  switch (t) {
    case VN_INT32: case VN_UINT32: case VN_FLOAT32: return 4;
    case VN_INT64: case VN_UINT64: case VN_FLOAT64: return 8;
    default: return 0;
  }
}

// Unlinks the variables without freeing them and removes the batch from g_delayed. The owning
// list's pointer to it is the caller's to drop.
void free_delayed(obsv_delayed *d) {
  while (!d->vars.empty()) VarList::unlink(d->vars.head.next);
  g_delayed.erase(std::remove(g_delayed.begin(), g_delayed.end(), d), g_delayed.end());
  delete d;
}

void do_delayed_obsv(uintptr_t serial);
void do_sched_obsv(uintptr_t serial);

// The segment of a list's manager, attached read-only for one pass; null when it cannot be
// read (the manager's connection is then ended).
struct Attached {
  const uint8_t *base = nullptr;
  uint64_t size = 0;
  rsrc_mgr_ctrl *rm = nullptr;
  explicit Attached(rsrc_mgr_ctrl *m) : rm(m) {
    // base stays null on this path, and so read refuses every variable.
    if (!m || !m->rt || !m->rt->seg || (m->rt->seg->flags & SHM_DAMAGED)) return;
    shm_seg_ctrl *s = m->rt->seg;
    void *a = shmat(s->seg_id, nullptr, SHM_RDONLY);
    struct shmid_ds ds;
    if (a == reinterpret_cast<void *>(-1) || shmctl(s->seg_id, IPC_STAT, &ds) != 0) {
      // shmat reports EINVAL for an identifier that no longer exists, so a segment that is gone is
      // not logged as an error.
      if (errno != EINVAL) KVQD_LOG_ERR(KVQD_MSG_2610_202, "shmat", errno, strerror(errno));
      if (a != reinterpret_cast<void *>(-1)) shmdt(a);
      // Keeps later passes from trying to attach the segment again.
      s->flags |= SHM_DAMAGED;
      kvq_close_immediate(m);
      return;
    }
    base = static_cast<const uint8_t *>(a);
    // The size the system reports, not the one recorded for the manager, bounds the reads of this
    // pass.
    size = ds.shm_segsz;
  }
  ~Attached() {
    if (base && shmdt(base) != 0) {
      KVQD_LOG_ERR(KVQD_MSG_2610_202, "shmdt", errno, strerror(errno));
      rm->rt->seg->flags |= SHM_DAMAGED;
      kvq_close_immediate(rm);
    }
  }
  // One 4- or 8-byte copy of a value that lies inside the segment.
  bool read(const rvo_var *v, uint64_t *out) const {
    vn_data_type_t t = v->attr->ra_data_type;
    if (!base || !rvo_offset_ok(t, v->offset, size)) return false;
    // A 4-byte value is widened with zeros; its sign is restored by the code that interprets the
    // type.
    if (value_size(t) == 4) {
      uint32_t w;
      std::memcpy(&w, base + v->offset, 4);
      *out = w;
    } else {
      std::memcpy(out, base + v->offset, 8);
    }
    return true;
  }
};

vn_value_t typed(vn_data_type_t t, uint64_t raw) {
  vn_value_t v{};
  if (value_size(t) == 4) v.val_uint32 = static_cast<uint32_t>(raw);
  else v.val_uint64 = raw;
  return v;
}

// Reads every variable of a list and evaluates those with predicates.
void obsv_vars(VarList &list, int64_t elapsed_ms) {
  // The segment of the first variable's manager serves the whole list, so the variables of a list
  // must belong to one manager.
  if (list.empty()) return;
  Attached seg(list.head.next->rm);
  if (!seg.base) return;
  // Variables with predicates are chained up and evaluated after the loop, when the whole list has
  // its new values and evaluation can no longer upset the walk. The chain runs in reverse list
  // order.
  rvo_var *chain = nullptr;
  for (rvo_var *v = list.head.next; v != &list.head; v = v->next) {
    uint64_t raw;
    if (!seg.read(v, &raw)) continue;  // the segment no longer holds it
    vn_data_type_t t = v->attr->ra_data_type;
    // The old value and reading are saved first, as the rate below is formed from prev_raw.
    v->prev_value = v->value;
    v->prev_raw = v->raw;
    v->raw = raw;
    v->value = v->attr->ra_var_type == 1 ? typed(t, raw) : rvo_rate(t, raw, v->prev_raw, elapsed_ms);
    ++daemon_cntrs[kCntSmemObserved];
    // The first value a variable gets is reported once, when the flag is cleared.
    if (v->flags & RVO_NO_VALUE) {
      v->flags &= ~RVO_NO_VALUE;
      inst_var_value_present(v);
    }
    if (v->has_predicates) {
      v->eval_next = chain;
      chain = v;
    }
  }
  if (chain) evgen_eval_vars(chain);
}

// Finds or makes the record for an interval; equal intervals share one timer. The caller must then
// add a list, since a tick that finds no lists deletes the record.
obsv_ctrl *ctrl_for(double interval) {
  for (obsv_ctrl *c : g_ctrls)
    if (c->interval == interval) return c;
  auto *c = new obsv_ctrl{};
  c->serial = ++g_ctrl_serial;
  c->interval = interval;
  c->last_us = rvo_clock_us();  // the first tick measures from now
  g_ctrls.push_back(c);
  sched_action(do_sched_obsv, c->serial, interval);
  return c;
}

// Gives a batch its first rate. The batch is sought by serial, so a timer that outlives its batch
// does nothing.
void do_delayed_obsv(uintptr_t serial) {
  for (obsv_delayed *d : g_delayed) {
    if (d->serial != serial) continue;
    if (!d->vars.empty()) {
      int64_t now = rvo_clock_us();
      obsv_vars(d->vars, (now - d->start_us) / 1000);
      d->start_us = now;
    }
    // Set for an empty batch too, so that a later tick can drop it.
    d->first_rate_done = true;
    return;
  }
}

void do_sched_obsv(uintptr_t serial) {
  obsv_ctrl *c = nullptr;
  for (obsv_ctrl *k : g_ctrls)
    if (k->serial == serial) c = k;
  if (!c) return;
  int64_t now = rvo_clock_us();
  // Measured time, not the nominal interval, so a late tick still gives the right rates.
  int64_t elapsed = (now - c->last_us) / 1000;
  for (size_t i = 0; i < c->lists.size();) {
    obsv_list *l = c->lists[i];
    // Read before the batches join, because elapsed is not the time since a batch's last reading.
    obsv_vars(l->scheduled, elapsed);
    for (size_t k = 0; k < l->delayed.size();) {
      obsv_delayed *d = l->delayed[k];
      // With a delay of 5 and the first rate at 100 s, a tick at 104 s leaves the batch alone and
      // one at 106 s merges it.
      if (d->first_rate_done && now - d->start_us >= static_cast<int64_t>(l->delay * 1e6)) {
        if (!d->vars.empty()) {
          // Read over the batch's own time span at now, which becomes last_us below; from the next
          // tick on the merged variables fit the common elapsed time.
          obsv_vars(d->vars, (now - d->start_us) / 1000);
          d->vars.move_to(l->scheduled);
        }
        l->delayed.erase(l->delayed.begin() + static_cast<long>(k));
        free_delayed(d);
        // The erase moved the next batch to position k, so k is not advanced.
        continue;
      }
      ++k;
    }
    // A list with nothing left leaves the tick; rvo_add_shm_var attaches it again because ctrl is
    // null.
    if (l->scheduled.empty() && l->delayed.empty() && l->immediate.empty() && !l->open) {
      l->ctrl = nullptr;
      c->lists.erase(c->lists.begin() + static_cast<long>(i));
      continue;
    }
    ++i;
  }
  // The timer is set again only while lists remain; otherwise the record ends with this tick.
  if (!c->lists.empty()) {
    c->last_us = now;
    sched_action(do_sched_obsv, serial, c->interval);
    return;
  }
  g_ctrls.erase(std::remove(g_ctrls.begin(), g_ctrls.end(), c), g_ctrls.end());
  delete c;
}

}  // namespace

int64_t (*rvo_clock_us)(void) = monotonic_us;

// Change per second between two readings. From 100 to 350 in 5000 ms gives 250 * 1000 / 5000 = 50.
// Integer types use the size of the change, so a falling counter also gives a positive rate;
// floating types keep the sign. Without elapsed time the result is zero.
vn_value_t rvo_rate(vn_data_type_t type, uint64_t raw, uint64_t prev, int64_t elapsed_ms) {
  vn_value_t v{};
  if (elapsed_ms <= 0) return v;
  double ms = static_cast<double>(elapsed_ms);
  auto sat = [](double q, double max) { return q >= max ? max : q; };
  switch (type) {
    case VN_INT32: {
      // Taken in 64 bits, since the difference of two 32-bit values can exceed the 32-bit range.
      int64_t d = int64_t(int32_t(uint32_t(raw))) - int64_t(int32_t(uint32_t(prev)));
      float q = static_cast<float>(static_cast<double>(d < 0 ? -d : d) * 1000.0 / ms);
      // The limit is 2^31 because a float cannot hold 2147483647 exactly. Converting a larger
      // quotient to the integer type would be undefined.
      v.val_int32 = q >= 2147483648.0f ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(q);
      break;
    }
    case VN_UINT32: {
      uint32_t a = uint32_t(raw), b = uint32_t(prev);
      // The smaller is taken from the larger: 5 after 7 gives 2, not a wrapped 4294967294.
      float q = static_cast<float>(static_cast<double>(a > b ? a - b : b - a) * 1000.0 / ms);
      v.val_uint32 = q >= 4294967296.0f ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(q);
      break;
    }
    case VN_INT64: {
      int64_t a = int64_t(raw), b = int64_t(prev);
      // Subtracted as unsigned, because the difference of two distant signed values could
      // overflow.
      uint64_t d = a > b ? uint64_t(a) - uint64_t(b) : uint64_t(b) - uint64_t(a);
      double q = sat(static_cast<double>(d) * 1000.0 / ms, 9223372036854775808.0);
      v.val_int64 = q >= 9223372036854775808.0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(q);
      break;
    }
    case VN_UINT64: {
      uint64_t d = raw > prev ? raw - prev : prev - raw;
      double q = static_cast<double>(d) * 1000.0 / ms;
      v.val_uint64 = q >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(q);
      break;
    }
    case VN_FLOAT32: {
      float a, b;
      uint32_t ra = uint32_t(raw), rb = uint32_t(prev);
      std::memcpy(&a, &ra, 4);
      std::memcpy(&b, &rb, 4);
      v.val_float32 = (a - b) * 1000.0f / static_cast<float>(ms);
      break;
    }
    case VN_FLOAT64: {
      double a, b;
      std::memcpy(&a, &raw, 8);
      std::memcpy(&b, &prev, 8);
      v.val_float64 = (a - b) * 1000.0 / ms;
      break;
    }
    default: break;
  }
  return v;
}

// Accepts an offset that lies beyond the first page, is aligned to the value's size and leaves
// room for the whole value. With 4096-byte pages and a segment of 8192, an 8-byte value fits at
// 4096 and at 8184, but not at 4100 or 8192.
int rvo_offset_ok(vn_data_type_t type, uint32_t offset, uint64_t seg_size) {
  size_t n = value_size(type);
  uint64_t page = kvqd_pagesize > 0 ? static_cast<uint64_t>(kvqd_pagesize) : 4096;
  return n && offset >= page && offset % n == 0 && uint64_t(offset) + n <= seg_size;
}

// Seconds from a batch's baseline to its first rate, at least 5: a report interval of 3 gives 5,
// one of 5 gives 6.
double rvo_delay_interval(const rsrc_variable_class_t *vc) {
  return vc->rvc_report_interval < 5 ? 5.0 : vc->rvc_report_interval + 1.0;
}

void rvo_init_obsv_lists(rsrc_variable_class_t *vc) {
  if (vc->rvc_obsv_lists) return;
  auto *l = new obsv_list{};
  l->delay = rvo_delay_interval(vc);
  l->vc = vc;
  vc->rvc_obsv_lists = l;
}

void rvo_free_obsv_lists(rsrc_variable_class_t *vc) {
  auto *l = static_cast<obsv_list *>(vc->rvc_obsv_lists);
  if (!l) return;
  // Detached from the timer record first, so that no tick can reach the list once it is deleted.
  if (obsv_ctrl *c = l->ctrl) {
    c->lists.erase(std::remove(c->lists.begin(), c->lists.end(), l), c->lists.end());
    if (c->lists.empty()) {  // its pending tick finds no record by its serial
      g_ctrls.erase(std::remove(g_ctrls.begin(), g_ctrls.end(), c), g_ctrls.end());
      delete c;
    }
  }
  // Variables are only unlinked here; with null links a later rvo_del_shm_var on them does
  // nothing.
  for (VarList *vl : {&l->scheduled, &l->immediate})
    while (!vl->empty()) VarList::unlink(vl->head.next);
  // free_delayed changes g_delayed, not the vector walked here.
  for (obsv_delayed *d : l->delayed) free_delayed(d);
  if (l->open) free_delayed(l->open);
  delete l;
  vc->rvc_obsv_lists = nullptr;
}

// Starts the observation of a variable that is on no list. Returns -1 and leaves it unlinked if
// its offset does not suit the segment; without a segment the size is 0 and every offset is
// refused.
int rvo_add_shm_var(rvo_var *v) {
  obsv_list *l = list_of(v);
  KVQD_ASSERT(l && !v->next && !v->prev, l, v->next);
  uint64_t size = v->rm && v->rm->rt ? v->rm->rt->seg_size : 0;
  if (!rvo_offset_ok(v->attr->ra_data_type, v->offset, size)) return -1;
  if (!l->ctrl) {
    l->ctrl = ctrl_for(l->vc->rvc_obsv_interval);
    l->ctrl->lists.push_back(l);
  }
  // Type 1 takes its reading as the value and can have it at once; other types need two readings
  // and gather in the open batch.
  if (v->attr->ra_var_type == 1) {
    l->immediate.append(v);
  } else {
    if (!l->open) {
      l->open = new obsv_delayed{};
      l->open->serial = ++g_delayed_serial;
      g_delayed.push_back(l->open);
    }
    l->open->vars.append(v);
  }
  // Nothing is read here; the two flags ask for the next rvo_immediate.
  l->ctrl->immediate_wanted = true;
  kvqd_flags |= KVQD_F_IMMED_OBSV;
  return 0;
}

void rvo_del_shm_var(rvo_var *v) {
  if (v->next) VarList::unlink(v);
}

// Gives new Quantities their first value and new Counters their baseline, for the timer records
// that have asked for it.
void rvo_immediate(void) {
  for (obsv_ctrl *c : g_ctrls) {
    if (!c->immediate_wanted) continue;
    // Cleared before the reading, so that a variable added during evaluation asks for another
    // pass.
    c->immediate_wanted = false;
    for (obsv_list *l : c->lists) {
      if (!l->immediate.empty()) {
        // An elapsed time of 0 does no harm, since this list holds only type 1, which forms no
        // rate.
        obsv_vars(l->immediate, 0);
        l->immediate.move_to(l->scheduled);
      }
      obsv_delayed *d = l->open;
      if (!d) continue;
      // The batch is closed here; Counters added later start a new one with their own baseline.
      l->open = nullptr;
      if (d->vars.empty()) {
        free_delayed(d);
        continue;
      }
      // The baseline of the first rate.
      Attached seg(d->vars.head.next->rm);
      for (rvo_var *v = d->vars.head.next; v != &d->vars.head; v = v->next) {
        uint64_t raw;
        // Only the raw reading is stored, so a Counter still counts as without a value until its
        // first rate.
        if (seg.read(v, &raw)) v->raw = raw;
      }
      d->start_us = rvo_clock_us();
      sched_action(do_delayed_obsv, d->serial, l->delay);
      l->delayed.push_back(d);
    }
  }
}

int rvo_ctrl_count(void) { return static_cast<int>(g_ctrls.size()); }
int rvo_delayed_count(void) { return static_cast<int>(g_delayed.size()); }

int rvo_tick_interval(double interval) {
  for (obsv_ctrl *c : g_ctrls)
    if (c->interval == interval) {
      do_sched_obsv(c->serial);
      // Returns without another look at g_ctrls, as the tick may have deleted c and changed the
      // vector.
      return 1;
    }
  return 0;
}

void rvo_fire_delayed(void) {
  // The serials are copied first, so that a batch freed while another fires is simply not found.
  std::vector<uint32_t> serials;
  for (obsv_delayed *d : g_delayed) serials.push_back(d->serial);
  for (uint32_t s : serials) do_delayed_obsv(s);
}
