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

#endif
