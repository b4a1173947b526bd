/* kvqd_utils: checked memory, element pools, index tables, the daemon counters, start-up
 * values and the Unix-domain server maker. */
#ifndef KVQD_UTILS_H
#define KVQD_UTILS_H

#include <stddef.h>
#include <stdint.h>

#include "vn/cdef.h"
#include "vn/cu_types.h"

/* ---- memory ----------------------------------------------------------------------------- */
void *kvqd_malloc(size_t size);
void *kvqd_malloc_clear(size_t size);
void *kvqd_realloc(void *block, size_t size);
void *kvqd_realloc_clear(void *block, size_t new_size, size_t old_size);
void *kvqd_malloc_no_err_chk(size_t size);
void *kvqd_realloc_no_err_chk(void *block, size_t size);
typedef struct kvqd_mem_funcs {
  void *(*mem_malloc)(size_t);
  void (*mem_free)(void *);
  void *(*mem_realloc)(void *, size_t);
} kvqd_mem_funcs_t;
extern const kvqd_mem_funcs_t kvqd_mem_funcs;
/* The allocator's settings for the daemon, once at start: the blocks a listing passes through
 * (manager streams, reply records) are reused from the heap instead of being mapped and
 * faulted in anew each time. */
void kvqd_mem_settings(void);

/* ---- counters ----------------------------------------------------------------------------- */
#define KVQD_NUM_CNTRS 104
enum {
  CNT_GS_INIT = 0, CNT_GS_JOIN = 1, CNT_GS_RESP_CB = 2,
  CNT_INTVL_USR = 10, CNT_TOTAL_USR = 11, CNT_INTVL_SYS = 12, CNT_TOTAL_SYS = 13,
  CNT_INTVL_TIME = 14, CNT_TOTAL_TIME = 15,
  CNT_DATA_SINK = 47, CNT_SCHED_Q = 48, CNT_FREE_Q = 49,
  CNT_POOL_BASE = 64, /* created/free pairs of the nine pools */
};
extern uint32_t daemon_cntrs[KVQD_NUM_CNTRS];
/* The label that the long status prints for each counter, in counter order. */
extern const char *const dcounts_labels[KVQD_NUM_CNTRS];

/* ---- element pools --------------------------------------------------------------------- */
enum {
  POOL_GENERIC_Q = 0, POOL_RSEARCH_NODE = 1, POOL_RSRC_HANDLE_CB = 2, POOL_PEER_MSG_ANCHOR = 3,
  POOL_CACHED_PATTR = 4, POOL_EVENT_RSRC_CB = 5, POOL_NG_RH_REF = 6, POOL_NODE_NAME = 7,
  POOL_COMMON_SMB = 8,
};
typedef struct alloc_ctrl {
  uint32_t eye_catcher;
  void *free_list;
  uint16_t element_size;
  uint16_t per_chunk;
  uint32_t *created;  /* counters in daemon_cntrs */
  uint32_t *free_count;
} alloc_ctrl_t;
extern alloc_ctrl_t alloc_ctrl_table[];
extern const int alloc_ctrl_table_count;
/* Element sizes are fixed by the records later modules define; a pool whose size is still 0
 * takes its size from the first kvqd_pool_set_size call (before its first element). */
void kvqd_pool_set_size(int kind, uint16_t size);
void *alloc_element(int kind);
void free_element(int kind, void *element);

/* The generic queue element of pool 0. */
typedef struct gen_q_elem {
  struct gen_q_elem *next;
  uintptr_t spare;
  void *item;
} gen_q_elem_t;

/* ---- index tables ------------------------------------------------------------------------- */
typedef struct idx_table {
  uint32_t alloc_size;  /* bytes */
  uint32_t capacity;    /* slots, a multiple of 64 */
  uint32_t in_use;
  uint32_t free_head;   /* one-based number of the first free slot, 0 none */
  uintptr_t slots[];    /* record pointer, or (<= 65536) one-based next free slot */
} idx_table_t;
#define IDX_FREE_LIMIT 65536u
extern idx_table_t *idxctrl_cmd_trkng_blk;
extern idx_table_t *idxctrl_send_msg_blk;
extern idx_table_t *idxctrl_log_conn_cb;
extern idx_table_t *idxctrl_sami_records;
extern idx_table_t *idxctrl_mn_pd_blk;
uint16_t save_ptr_get_index(idx_table_t **table, void *record);
void remove_ptr_for_index(idx_table_t **table, uint32_t index);
static inline void *idx_lookup(const idx_table_t *t, uint32_t index) {
  if (!t || index >= t->capacity || t->slots[index] <= IDX_FREE_LIMIT) return nullptr;
  return reinterpret_cast<void *>(t->slots[index]);
}

/* ---- start-up values, utilisation, busy test ------------------------------------------- */
extern vn_resource_handle_t invalid_resource_handle;
extern int64_t base_time, base_utime, base_stime;
extern long kvqd_pagesize;
extern long kvqd_clk_tck;
/* The built-in quorum actions the class-definition loader copies into global classes. */
extern rsrc_action_t *dflt_act_quorum_change_proposed;
extern rsrc_action_t *dflt_act_quorum_change_complete;
uint32_t *get_utilization_stats(void);
int daemon_busy(int flag);
void init_misc(void);

int kvqd_cmp_attr_id(const void *a, const void *b);
int kvqd_cmp_action_id(const void *a, const void *b);
int kvqd_cmp_error_id(const void *a, const void *b);

/* ---- Unix-domain servers ---------------------------------------------------------------- */
/* Creates a listening Unix stream socket at the run-root form of `fixed_path` with `mode`,
 * registered for reading with `accept_handler` (argument: the descriptor); ends the daemon on
 * failure. Returns the descriptor. */
int make_Unix_server(const char *fixed_path, void (*accept_handler)(uintptr_t), unsigned mode);

/* Accepts one waiting connection on a listening socket and closes it at once, counting it
 * in *rejects: the servers whose sessions are not served yet. */
void kvqd_accept_and_close(int listen_fd, uint32_t *rejects);

/* Calls each(dir, name, arg) for every entry of the folder `dir`; a folder that cannot be
 * opened or read is logged with 2610-208 and ends the walk. */
void kvqd_scan_dir(const char *dir, void (*each)(const char *dir, const char *name, void *arg), void *arg);

#endif
