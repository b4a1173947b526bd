/* kvqd_trc: the trace component "_VQD" and its 27 categories, -d terms and run-time terms,
 * the message trace file, one-time dumps and the node status file. */
#ifndef KVQD_TRC_H
#define KVQD_TRC_H

#include <stdint.h>

#include "vn/tr.h"

enum {
  TRC_INIT = 0, TRC_CONFIG, TRC_INSTS, TRC_KVQCTRL, TRC_CCI, TRC_VQP, TRC_OBSV, TRC_EVGN,
  TRC_REG, TRC_PCI, TRC_MSGS, TRC_QUERY, TRC_GSI, TRC_EVAL, TRC_RDI, TRC_SCHED, TRC_SHM,
  TRC_SEC, TRC_ROUTG, TRC_CMDPROC, TRC_SAMI, TRC_RSTREE, TRC_RCV, TRC_SRI, TRC_DCFG,
  TRC_IOLISTS, TRC_NODESTAT, TRC_CATEGORY_COUNT
};
#define KVQD_TRC_COMP "_VQD"
#define KVQD_TRACE_FILE "/var/vn/IW/log/vq/trace"
#define KVQD_MSGTRACE_FILE "/var/vn/IW/log/vq/msgtrace"
#define KVQD_TRACE_SIZE 1048576u

extern const tr_category_description_t trace_categories[TRC_CATEGORY_COUNT];
extern unsigned char trace_levels[TRC_CATEGORY_COUNT];
extern unsigned char init_trace_levels[TRC_CATEGORY_COUNT];
extern tr_file_t trace_files[TRC_CATEGORY_COUNT];

/* Outside components whose levels the daemon passes on. */
typedef struct other_trace_component {
  const char *short_name;
  const char *component;
  int level;
} other_trace_component_t;
#define KVQD_OTHER_COMPONENTS 7
extern other_trace_component_t other_trace_components[KVQD_OTHER_COMPONENTS];
extern int PRMtracelevel;
extern int trace_msg_fd;
extern uint32_t msgtrace_seqno;

/* A category is on above `above` (trc_on(c, 0): any nonzero level). */
static inline int trc_on(int cat, unsigned above) { return tr_level(trace_levels, cat) > above; }
#define trc_printf(...) tr_record_printf_1(KVQD_TRC_COMP, __VA_ARGS__)

int set_initial_trace_level(const char *term);
void trc_enable(void);
int trc_set_level(const char *term);
int check_onetime_trace(const char *term);
void open_trace_msg_file(void);
void trc_suspend(void);
void trc_restore(void);

/* The message trace record header: eight 32-bit words in host order. */
#define KVQD_TMH_MAGIC 0x54724D67u
#define KVQD_TMH_LEN 32
/* Writes one record: the header and the message's segments (gathered, at most 1024 buffers a
 * write). seg/seg_len: the message's buffer segments from its first unsent one. */
void dump_msg_segments(uint32_t type, uint32_t xcb_flags, uint32_t peer_id,
                       const void *const *seg, const uint32_t *seg_len, int nseg);
/* One record of a message buffer: its type and flag bytes and every segment from its first
 * unsent one; id names the source or destination. */
struct xmit_cb;
void dump_msg(const struct xmit_cb *x, uint32_t id);

void dump_reg_events(void);
void dump_ctbs(void);
void dump_obsv_lists(void);
void dump_cached_tables(void);
void dump_cached_table(const void *table);
/* The domain tables' own dump (set by the module that loads them); without it the anchor. */
extern void (*dump_cached_table_hook)(const void *table);
/* Node status record (node ID, 16-bit status) into the node status file. */
void trc_node_status(uint64_t node_id, uint16_t status, uint32_t trace_point);

/* Writes what the gatherers under way hold (the daemon is about to end). */
void trc_flush_gathered(void);

#ifdef __cplusplus
#include <cstddef>
#include <utility>

/* The value records of one trace point over a batch of work, gathered: each entry (W values)
 * joins the record under way, which is written once full and when the gatherer goes (or the
 * daemon ends). A batch then costs a few records, each with the entries of many, where each
 * entry cost a record (its clock read, lock and header). Main thread only. */
class trc_gather_base {
 public:
  virtual void flush() = 0;

 protected:
  trc_gather_base();
  ~trc_gather_base();
  trc_gather_base(const trc_gather_base &) = delete;
  trc_gather_base &operator=(const trc_gather_base &) = delete;

 private:
  friend void trc_flush_gathered(void);
  trc_gather_base *outer_;
};

template <typename T, unsigned W>
class trc_gather final : public trc_gather_base {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "32- or 64-bit values");
  // Records hold a power of two of entries, at most TR_MAX_ITEMS values.
  static constexpr unsigned levels() {
    unsigned k = 0;
    while (W << (k + 1) <= TR_MAX_ITEMS) ++k;
    return k + 1;
  }
  static constexpr unsigned kMaxEntries = 1u << (levels() - 1);

 public:
  trc_gather(int cat, uint32_t id) : id_(id), on_(trc_on(cat, 0)) {}
  ~trc_gather() { flush(); }
  bool on() const { return on_; }
  template <typename... V>
  void add(V... v) {
    static_assert(sizeof...(V) == W, "one entry");
    if (!on_) return;
    T *e = vals_ + W * n_;
    ((*e++ = static_cast<T>(v)), ...);
    if (++n_ == kMaxEntries) flush();
  }
  void flush() override {
    unsigned done = 0;
    flush_from<levels() - 1>(done);
    n_ = 0;
  }

 private:
  // The entries left as one record of each power of two they hold.
  template <unsigned K>
  void flush_from(unsigned &done) {
    if ((n_ - done) >> K) {
      write(id_, vals_ + W * done, std::make_index_sequence<size_t(W) << K>{});
      done += 1u << K;
    }
    if constexpr (K > 0) flush_from<K - 1>(done);
  }
  template <size_t... I>
  static void write(uint32_t id, const T *v, std::index_sequence<I...>) {
    if constexpr (sizeof(T) == 8) tr_record_values_64_1(KVQD_TRC_COMP, id, sizeof...(I), uint64_t(v[I])...);
    else tr_record_values_32_1(KVQD_TRC_COMP, id, sizeof...(I), unsigned(v[I])...);
  }

  uint32_t id_;
  bool on_;
  unsigned n_ = 0;
  T vals_[W * kMaxEntries];
};
#endif

#endif
