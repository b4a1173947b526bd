// kvqd_utils: checked memory, element pools, index tables, counters, start-up values and the
// Unix-domain server maker. Main thread only; nothing here is locked.
#define KVQD_SRC "kvqd_utils"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <sys/un.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_domain.h"
#include "kvqd_err.h"
#include "kvqd_sched.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "vn/root.h"

// ---- memory -----------------------------------------------------------------------------

namespace {
// Both limits are 16 << 20 = 16,777,216 bytes, which fits the int that mallopt takes as a value.
constexpr int kMmapThreshold = 16 << 20, kTrimThreshold = 16 << 20;
}

// A size of zero becomes one byte, because malloc(0) may return null and that null would be
// reported here as exhausted memory.
void *kvqd_malloc(size_t size) {
  void *p = std::malloc(size ? size : 1);
  if (!p) KVQD_ASSERT_FAIL(size, 0, "kvqd_malloc");
  return p;
}

// Clears exactly the bytes asked for. With a size of zero the single byte that kvqd_malloc obtains
// stays uninitialised.
void *kvqd_malloc_clear(size_t size) {
  void *p = kvqd_malloc(size);
  std::memset(p, 0, size);
  return p;
}

// A size of zero becomes one byte, since realloc with zero may free the block and return null. A
// null block acts as a first allocation. The block may move, so the caller has to go on with the
// returned pointer only.
void *kvqd_realloc(void *block, size_t size) {
  void *p = std::realloc(block, size ? size : 1);
  if (!p) KVQD_ASSERT_FAIL(block, size, "kvqd_realloc");
  return p;
}

// Clears just the part that was added: growing from 64 to 96 bytes zeroes bytes 64 to 95, and
// shrinking zeroes nothing. The old size must come from the caller, as nothing here remembers it.
void *kvqd_realloc_clear(void *block, size_t new_size, size_t old_size) {
  char *p = static_cast<char *>(kvqd_realloc(block, new_size));
  if (new_size > old_size) std::memset(p + old_size, 0, new_size - old_size);
  return p;
}

// These two hand a null result to the caller instead of asserting. After a failed realloc of a
// nonzero size the old block is still valid and still belongs to the caller.
void *kvqd_malloc_no_err_chk(size_t size) { return std::malloc(size); }
void *kvqd_realloc_no_err_chk(void *block, size_t size) { return std::realloc(block, size); }

// Plain free is enough as the partner, because both checked functions return blocks from the C
// heap.
const kvqd_mem_funcs_t kvqd_mem_funcs = {kvqd_malloc, std::free, kvqd_realloc};

// The settings act on later allocations; blocks that exist already stay where they are.
void kvqd_mem_settings(void) {
  // Fixed thresholds: glibc's own move up after each freed mapping, so a stream of a few
  // megabytes alternates between a fresh mapping and heap memory that is trimmed away again,
  // and every page of it faults. What stays free at the top of the heap is bounded.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

// ---- counters ---------------------------------------------------------------------------

uint32_t daemon_cntrs[KVQD_NUM_CNTRS];

// Labels are matched to daemon_cntrs by position alone. The nine pairs from "Generic q elems" to
// "free CSMBs" follow the order of the pools in alloc_ctrl_table, with the created count first and
// the free count second, so a pool that moves there has to move here as well.
const char *const dcounts_labels[KVQD_NUM_CNTRS] = {
    "GS init attempts", "GS join attempts", "GS resp callback", "writev() stream",
    "msgs wrtn stream", "maxd wrtn stream", "CCI conn rejects", "KVQ conn rejects",
    "Retry req msg",    "Retry rsp msg",    "Intervl usr util", "Total usr util",
    "Intervl sys util", "Total sys util",   "Intervl time",     "Total time",
    "lccb's created",   "lccb's freed",     "ctb's created",    "ctb's freed",
    "smb's created",    "smb's freed",      "SAMI recs creatd", "SAMI recs freed",
    "mnpd's created",   "mnpd's freed",     "ptb's created",    "ptb's freed",
    "rsrc inst creatd", "rsrc inst freed",  "var inst creatd",  "var inst freed",
    "Events regstrd",   "Events unregstrd", "Insts assigned",   "Insts unassigned",
    "Smem vars obsrv",  "State vars obsrv", "Preds evaluated",  "Events generated",
    "PRM msgs to all",  "PRM msgs to peer", "PRM resp msgs",    "PRM msgs rcvd",
    "PRM_NODATA",       "PRM_HBRECV",       "PRM_BADMSG errs",  "data sink msgs",
    "Sched q elements", "Free q elements",  "xcb allocated",    "xcb free",
    "xcb free cmdlist", "xcb free mcmdlst", "xcb free clntcmd", "xcb free clntrsp",
    "xcb free frmpeer", "xcb free allpeer", "xcb free topeer",  "xcb free peerrsp",
    "xcb free rmrsp",   "xcb free kvqcmd",  "xcb free unknown", "reserved",
    "Generic q elems",  "Free gq elems",    "Rsearch nodes",    "Free RS nodes",
    "Rsrc Hndl CBs",    "Free RHCBs",       "Peer Msg Anchors", "Free PMAs",
    "Cached PAttr",     "Free CPAs",        "Event Rsrc CBs",   "free ERCBs",
    "NG RH references", "free NRRs",        "Node Name CBs",    "free NNCBs",
    "Common SM bufs",   "free CSMBs",       "rhcl's created",   "rhcl's freed",
    "CFA's created",    "CFA's freed",      "CFR's created",    "CFR's freed",
    "ACL's created",    "ACL's freed",      "Sec rec methods",  "Sec authent",
    "Missed sec rsps",  "Wake sec thread",  "Wake main thread", "Enq sec request",
    "Deq sec request",  "Enq sec response", "Deq sec response", "Timer starts",
    "1st msg timeouts", "Message timeouts", "Start timeouts",   "Command timeouts",
};

// ---- element pools ----------------------------------------------------------------------

namespace {
// Chunk header: the pool's eye-catcher, the element size and count; padded so that the
// elements after it stay pointer-aligned.
struct chunk_hdr {
  uint32_t eye_catcher;
  uint16_t element_size;
  uint16_t count;
  uint64_t pad;
};
// The fields add up to 4 + 2 + 2 + 8 = 16 bytes. A header that grew to an odd size would shift
// every element behind it off pointer alignment, and this stops the build instead.
static_assert(sizeof(chunk_hdr) % alignof(void *) == 0, "elements stay aligned");
}  // namespace

// The null is the empty free list, and k selects the pool's pair of counters: k = 3 gives
// CNT_POOL_BASE + 6 for elements made and CNT_POOL_BASE + 7 for those free. A size of 0 marks a
// pool whose record size has not been set yet; alloc_element asserts on it.
#define POOL(eye, size, per, k) \
  {eye, nullptr, size, per, &daemon_cntrs[CNT_POOL_BASE + 2 * (k)], &daemon_cntrs[CNT_POOL_BASE + 2 * (k) + 1]}
// Sizes of records defined by later modules are set by them (kvqd_pool_set_size); the three
// records defined here are a generic queue element, an unreferenced-handle reference (two
// links and a handle block pointer) and a node name block (a name and its node entry).
alloc_ctrl_t alloc_ctrl_table[] = {
    POOL(0x67716530, sizeof(gen_q_elem_t), 16, 0), POOL(0x72736e30, 0, 127, 1),
    POOL(0x72686362, 0, 127, 2),                   POOL(0x706d6130, 0, 16, 3),
    POOL(0x63706130, 0, 16, 4),                    POOL(0x65726230, 0, 127, 5),
    POOL(0x6e727230, 3 * sizeof(void *), 16, 6),   POOL(0x6e6e6230, 2 * sizeof(void *), 64, 7),
    POOL(0x63736d62, 0, 32, 8),
};
#undef POOL
// Taken from the table itself, so the range checks on kind follow when a row is added.
const int alloc_ctrl_table_count = sizeof alloc_ctrl_table / sizeof alloc_ctrl_table[0];

// The first call for a pool of size 0 fixes its element size. Later calls with the same or a
// smaller size change nothing, and a larger one asserts.
void kvqd_pool_set_size(int kind, uint16_t size) {
  if (kind < 0 || kind >= alloc_ctrl_table_count) KVQD_ASSERT_FAIL(kind, size, "pool kind");
  alloc_ctrl_t &p = alloc_ctrl_table[kind];
  if (size < sizeof(void *)) size = sizeof(void *);  // the free link lives in the element
  // Rounds up to a multiple of the pointer alignment, so that elements laid end to end stay
  // aligned. With 8-byte pointers 20 becomes 24, while 24 stays 24.
  size = static_cast<uint16_t>((size + alignof(void *) - 1) & ~(alignof(void *) - 1));
  if (p.element_size == 0) p.element_size = size;
  // A record that grows after its pool made chunks would overrun them.
  KVQD_ASSERT(p.element_size >= size, p.element_size, size);
}

// Pops the head of the pool's free list and first carves a new chunk when the list is empty. Only
// the first word is set on return: the rest of the element holds heap garbage or what its former
// user left, so the caller must initialise it.
void *alloc_element(int kind) {
  if (kind < 0 || kind >= alloc_ctrl_table_count) KVQD_ASSERT_FAIL(kind, 0, "alloc_element");
  alloc_ctrl_t &p = alloc_ctrl_table[kind];
  if (!p.free_list) {
    // With a size of 0 all elements of the chunk would share one address.
    KVQD_ASSERT(p.element_size != 0, kind, 0);
    size_t esize = p.element_size;
    // One block holds the header and all elements. On a 64-bit system a node name chunk takes 16 +
    // 16 * 64 = 1040 bytes.
    char *chunk = static_cast<char *>(kvqd_malloc(sizeof(chunk_hdr) + esize * p.per_chunk));
    chunk_hdr *h = reinterpret_cast<chunk_hdr *>(chunk);
    h->eye_catcher = p.eye_catcher;
    h->element_size = p.element_size;
    h->count = p.per_chunk;
    h->pad = 0;
    char *first = chunk + sizeof(chunk_hdr);
    // Links the elements in address order and ends the chain with null, so a fresh chunk is handed
    // out from its low end upwards.
    for (unsigned i = 0; i < p.per_chunk; ++i) {
      void *next = (i + 1 < p.per_chunk) ? first + (i + 1) * esize : nullptr;
      std::memcpy(first + i * esize, &next, sizeof next);
    }
    // Overwriting the head loses nothing, because this branch runs only when the list is empty.
    p.free_list = first;
    *p.created += p.per_chunk;
    *p.free_count += p.per_chunk;
  }
  void *e = p.free_list;
  void *next;
  std::memcpy(&next, e, sizeof next);
  p.free_list = next;
  // The created count stays as it is, so created minus free is the number of elements in use.
  --*p.free_count;
  // A taken element carries its pool's eye-catcher in its first word until it is returned.
  std::memset(e, 0, sizeof(void *));
  // The eye-catcher fills four bytes. With 8-byte pointers the other half of the word stays zero
  // from the memset before it.
  std::memcpy(e, &p.eye_catcher, sizeof p.eye_catcher);
  return e;
}

// The kind must be the one the element was taken with, since the element joins that pool's list
// and is handed out again at that pool's size. The element freed last is reused first.
void free_element(int kind, void *element) {
  if (kind < 0 || kind >= alloc_ctrl_table_count) KVQD_ASSERT_FAIL(kind, 0, "free_element");
  alloc_ctrl_t &p = alloc_ctrl_table[kind];
  // The free link overwrites the first word, so a freed element never shows the eye-catcher.
  std::memcpy(element, &p.free_list, sizeof(void *));
  p.free_list = element;
  ++*p.free_count;
}

// ---- index tables -----------------------------------------------------------------------

idx_table_t *idxctrl_cmd_trkng_blk;
// daemon_busy measures load by the in_use count of this table. The pointer is null before the
// first record is saved and again after the last one is removed.
idx_table_t *idxctrl_send_msg_blk;
idx_table_t *idxctrl_log_conn_cb;
idx_table_t *idxctrl_sami_records;
idx_table_t *idxctrl_mn_pd_blk;

namespace {
// Tables start with 64 slots and grow by 64, which lands exactly on the limit of 65536.
const uint32_t kIdxStep = 64;
// The number of different values a uint16_t index can take, 0 to 65535.
const uint32_t kIdxMax = 65536;

// Chains the free slots through their own storage. Links are slot numbers plus one, so that 0 can
// end the chain: for 64 to 128, slot 64 holds 66, slot 126 holds 128, slot 127 holds 0 and the
// head becomes 65. The old head is overwritten, so the chain must be empty before the call.
void thread_free(idx_table_t *t, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) t->slots[i] = (i + 1 < to) ? i + 2 : 0;
  t->free_head = from + 1;
}
}  // namespace

// Stores the record in the first free slot and returns the slot number, where 0 is a valid index.
// Growing may move the table, so callers have to reach it through the table variable and not keep
// its address. The record's address must lie above IDX_FREE_LIMIT, or remove_ptr_for_index takes
// the slot for a free one.
uint16_t save_ptr_get_index(idx_table_t **table, void *record) {
  idx_table_t *t = *table;
  if (!t) {
    size_t size = sizeof(idx_table_t) + kIdxStep * sizeof(uintptr_t);
    t = static_cast<idx_table_t *>(kvqd_malloc(size));
    t->alloc_size = static_cast<uint32_t>(size);
    t->capacity = kIdxStep;
    t->in_use = 0;
    thread_free(t, 0, kIdxStep);
    *table = t;
  } else if (t->in_use > kIdxMax - 1) {
    // Tested before growing, because slot 65536 would no longer fit the 16-bit result.
    KVQD_ASSERT_FAIL(t->in_use, 0, "index table full");
  }
  if (t->free_head == 0) {
    // The table is full below its capacity; a full table of 65536 slots asserted above.
    uint32_t old = t->capacity;
    // alloc_size already includes the table header, so only the 64 new slots are added.
    size_t size = t->alloc_size + kIdxStep * sizeof(uintptr_t);
    t = static_cast<idx_table_t *>(kvqd_realloc(t, size));
    t->alloc_size = static_cast<uint32_t>(size);
    t->capacity = old + kIdxStep;
    // Only the new slots are chained. Those in use keep their numbers, so indexes given out
    // earlier remain valid.
    thread_free(t, old, t->capacity);
    *table = t;
  }
  uint32_t slot = t->free_head - 1;
  // The slot's link has to be read before the record overwrites it. With a head of 65, slot 64 is
  // taken and its content, 66, becomes the new head.
  t->free_head = static_cast<uint32_t>(t->slots[slot]);
  t->slots[slot] = reinterpret_cast<uintptr_t>(record);
  ++t->in_use;
  return static_cast<uint16_t>(slot);
}

// A missing table, an index past the capacity and a slot that is already free are ignored; the
// last is recognised by a value no greater than IDX_FREE_LIMIT. The freed index is the next one
// given out, so a holder must forget it on removal.
void remove_ptr_for_index(idx_table_t **table, uint32_t index) {
  idx_table_t *t = *table;
  if (!t || index >= t->capacity || t->slots[index] <= IDX_FREE_LIMIT) return;
  t->slots[index] = t->free_head;
  t->free_head = index + 1;
  // The last removal gives the whole table back, and the next save starts again with 64 slots at
  // index 0.
  if (--t->in_use == 0) {
    std::free(t);
    *table = nullptr;
  }
}

// ---- start-up values, utilisation, busy test ----------------------------------------------

vn_resource_handle_t invalid_resource_handle;
// Starting points in clock ticks, set by init_misc and subtracted by get_utilization_stats.
int64_t base_time, base_utime, base_stime;
long kvqd_pagesize;
long kvqd_clk_tck;
// Also serves as the mark that the built-in actions exist: build_builtin_actions does nothing once
// it is set.
rsrc_action_t *dflt_act_quorum_change_proposed;
rsrc_action_t *dflt_act_quorum_change_complete;

// Each call closes one interval and opens the next, so the interval counters cover the time since
// the previous call by whichever caller. While KVQD_F_UTIL_FROZEN is set the counters stay as they
// were. The result is the live array and not a copy.
uint32_t *get_utilization_stats(void) {
  if (kvqd_flags & KVQD_F_UTIL_FROZEN) return daemon_cntrs;
  struct tms t;
  int64_t now = static_cast<int64_t>(times(&t));
  // The subtraction is done in 64 bits and then cut to 32. The unsigned interval differences still
  // come out right when a total wraps.
  uint32_t elapsed = static_cast<uint32_t>(now - base_time);
  uint32_t user = static_cast<uint32_t>(static_cast<int64_t>(t.tms_utime) - base_utime);
  uint32_t sys = static_cast<uint32_t>(static_cast<int64_t>(t.tms_stime) - base_stime);
  // The interval must be worked out before the total is replaced: with a stored total of 500 and
  // 620 ticks elapsed, it is 120 and the new total is 620.
  daemon_cntrs[CNT_INTVL_TIME] = elapsed - daemon_cntrs[CNT_TOTAL_TIME];
  daemon_cntrs[CNT_TOTAL_TIME] = elapsed;
  daemon_cntrs[CNT_INTVL_USR] = user - daemon_cntrs[CNT_TOTAL_USR];
  daemon_cntrs[CNT_TOTAL_USR] = user;
  daemon_cntrs[CNT_INTVL_SYS] = sys - daemon_cntrs[CNT_TOTAL_SYS];
  daemon_cntrs[CNT_TOTAL_SYS] = sys;
  return daemon_cntrs;
}

// A nonzero flag or a missing table means not busy.
int daemon_busy(int flag) {
  if (flag || !idxctrl_send_msg_blk) return 0;
  uint32_t free_slots = kIdxMax - idxctrl_send_msg_blk->in_use;
  // Busy starts at 49153 entries in use, which leaves 16383 free; with 49152 in use 16384 are free
  // and the answer is still 0.
  if (free_slots > 16383) return 0;
  KVQD_LOG_ERR(KVQD_MSG_2610_218, static_cast<int>(free_slots), 0, "daemon_busy");
  return 1;
}

namespace {
// The built-in quorum actions as the loader's native records: action, empty variety list and
// structured-data input. Built once and kept for the daemon's life.
struct builtin_actions {
  // All records share one block because they point at each other: the actions at the variety list
  // and the two definitions, and the definitions at these field arrays.
  sd_field proposed_fields[2];
  sd_field complete_fields[1];
  sd_def_t proposed_sd, complete_sd;
  variety_list_t empty_vl;
  rsrc_action_t proposed, complete;
};

void build_builtin_actions() {
  // Static, since the records keep pointers to these names after the function has returned.
  static char added[] = "NodesAdded", removed[] = "NodesRemoved", result[] = "Result";
  static char n1[] = "quorumChangeProposed", n2[] = "quorumChangeComplete";
  if (dflt_act_quorum_change_proposed) return;  // built already: an initialisation again keeps them
  builtin_actions *b = static_cast<builtin_actions *>(kvqd_malloc_clear(sizeof(builtin_actions)));
  // No valid values and no action of their own (0xFFFF); valid-value kind 1 as the compiler
  // writes for a plain field.
  b->proposed_fields[0] = {added, VN_UINT32_ARRAY, 0, 0, nullptr, 0xFFFF, 1};
  b->proposed_fields[1] = {removed, VN_UINT32_ARRAY, 0, 0, nullptr, 0xFFFF, 1};
  b->complete_fields[0] = {result, VN_INT32, 0, 0, nullptr, 0xFFFF, 1};
  // The counts 2 and 1 have to agree with the lengths of the field arrays.
  b->proposed_sd = {vn::cdef::kIdSdDef, 2, b->proposed_fields};
  b->complete_sd = {vn::cdef::kIdSdDef, 1, b->complete_fields};
  b->empty_vl = {vn::cdef::kIdVarietyList, 0, nullptr};
  uint32_t cbid;
  // Copied as bytes, so the four characters lie in memory in this order on either byte order.
  std::memcpy(&cbid, "cBDC", 4);
  b->proposed = {cbid, 0x7ffffffe, 0, 0, 0, 0, 0, 64, n1, &b->empty_vl, &b->proposed_sd, nullptr};
  b->complete = {cbid, 0x7ffffffd, 0, 0, 0, 0, 0, 64, n2, &b->empty_vl, &b->complete_sd, nullptr};
  dflt_act_quorum_change_proposed = &b->proposed;
  dflt_act_quorum_change_complete = &b->complete;
}

struct struct_size {
  const char *name;
  int size;
};
}  // namespace

// Has to run before get_utilization_stats, whose differences are taken from the base values set
// here.
void init_misc(void) {
  std::memcpy(&invalid_resource_handle, cu_ptr_invld_rsrc_hndl_1, sizeof invalid_resource_handle);
  struct tms t;
  // times() counts from an arbitrary point in the past, so its result is useful only as a
  // difference.
  base_time = static_cast<int64_t>(times(&t));
  base_utime = static_cast<int64_t>(t.tms_utime);
  base_stime = static_cast<int64_t>(t.tms_stime);
  kvqd_pagesize = sysconf(_SC_PAGESIZE);
  kvqd_clk_tck = sysconf(_SC_CLK_TCK);
  init_cluster_domain_info();
  build_builtin_actions();
  if (trc_on(TRC_INIT, 2)) {
    // Records defined by later modules are listed as they appear.
    static const struct_size sizes[] = {
        {"work_queue", (int)kvqd_sched_entry_size()}, {"wait_queue", (int)kvqd_sched_entry_size()},
        {"ri_wait_queue", (int)kvqd_sched_entry_size()},
        {"cluster_domain_info", (int)sizeof(cluster_domain_info_t)},
        {"daemon_cntrs", (int)sizeof daemon_cntrs},
    };
    for (const auto &s : sizes) trc_printf("init: sizeof(struct %s) = %d\n", s.name, s.size);
  }
}

// Expects the id as a signed 32-bit number in the first four bytes of each record; memcpy puts no
// alignment demand on them. Comparing avoids the overflow of a subtraction: -2147483648 against 1
// gives -1 as it should.
int kvqd_cmp_attr_id(const void *a, const void *b) {
  int32_t x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  return x < y ? -1 : x > y ? 1 : 0;
}
int kvqd_cmp_action_id(const void *a, const void *b) { return kvqd_cmp_attr_id(a, b); }
int kvqd_cmp_error_id(const void *a, const void *b) { return kvqd_cmp_attr_id(a, b); }

// ---- Unix-domain servers --------------------------------------------------------------------

int make_Unix_server(const char *fixed_path, void (*accept_handler)(uintptr_t), unsigned mode) {
  std::string path = vn::root_path(fixed_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KVQD_SYSCALL_ERR("socket", errno);
    kvqd_exit(1);
  }
  struct sockaddr_un sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // The path must leave room for a terminator; Linux has 108 bytes here, so 107 is the longest
  // accepted.
  if (path.size() >= sizeof sa.sun_path) {
    KVQD_SYSCALL_ERR("bind", ENAMETOOLONG);
    kvqd_exit(1);
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  // The length covers the family field and the path bytes without a terminator: a 20-byte path
  // gives 2 + 20 = 22 on Linux.
  socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size());
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
    int e = errno;
    // A socket's name stays in the file system after its process ends, and bind then refuses it.
    // The name is removed and bind tried once more, so no other running server may be using this
    // path.
    if (e == EADDRINUSE) {
      unlink(path.c_str());
      e = bind(fd, reinterpret_cast<sockaddr *>(&sa), len) == 0 ? 0 : errno;
    }
    if (e) {
      KVQD_SYSCALL_ERR("bind", e);
      kvqd_exit(1);
    }
  }
  // The umask cuts the mode of the file that bind creates, so the wanted mode is set explicitly.
  // Until listen is called connections are refused, so none arrives under the earlier mode.
  chmod(path.c_str(), mode);
  // Without O_NONBLOCK an accept would stall the main thread whenever the waiting client had
  // already gone.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (listen(fd, 128) != 0) {
    KVQD_SYSCALL_ERR("listen", errno);
    kvqd_exit(1);
  }
  set_read_select(fd, static_cast<uintptr_t>(fd), accept_handler);
  return fd;
}

// Takes a waiting connection only to close it, so the client sees an end of file. Left in the
// backlog, it would keep the listening socket readable.
void kvqd_accept_and_close(int listen_fd, uint32_t *rejects) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // These three mean that there is nothing to take at the moment, so they are neither logged nor
    // counted.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      KVQD_LOG_ERR(KVQD_MSG_2610_202, "accept", errno, strerror(errno));
    return;
  }
  ++*rejects;
  close(fd);
}

// Calls back for the entries in the order readdir gives them, including "." and "..". The name
// belongs to the directory stream, so a callback that needs it later must copy it.
void kvqd_scan_dir(const char *dir, void (*each)(const char *dir, const char *name, void *arg), void *arg) {
  DIR *d = opendir(dir);
  if (!d) {
    // Saved at once, because later calls may change errno.
    int e = errno;
    KVQD_LOG_ERR(KVQD_MSG_2610_208, "opendir", dir, e, strerror(e));
    return;
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // reset in each round since the callback may have left a value there.
    errno = 0;
    dirent *de = readdir(d);
    if (!de) {
      if (errno) {
        int e = errno;
        KVQD_LOG_ERR(KVQD_MSG_2610_208, "readdir", dir, e, strerror(e));
      }
      break;
    }
    each(dir, de->d_name, arg);
  }
  closedir(d);
}
