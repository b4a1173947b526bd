// The mt_ calls: each group fetch reads its files once, bounded, and parses them with the
// parsers of metrics_parse.cpp into a plain record in the caller's buffer.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "metrics_parse.h"
#include "vn/files.h"
#include "vn/metrics.h"
#include "vn/root.h"

namespace {

using namespace vn::metrics;

constexpr uint32_t kMagic = 0x4d544731;  // "MTG1": the buffer holds a fetched group
constexpr size_t kProcLimit = 4 << 20;   // /proc/stat of a machine with thousands of processors
constexpr size_t kUtmpLimit = 16 << 20;

// Each of the four records begins with magic and valid, in this order. mt_get_datagroup and
// mt_datagroup_valid reach them as the first two 32-bit words without knowing the type, so nothing
// may go before them.
struct MemGroup {
  uint32_t magic, valid;
  MemInfo mem;
  int64_t uptime;
};
struct CpuGroup {
  uint32_t magic, valid;
  mt_cputimes_t cpu;
  VmStat vm;
};
struct UserGroup {
  uint32_t magic, valid;
  uint32_t users;
};
// The averages over 1, 5 and 15 minutes, in that order.
struct LoadGroup {
  uint32_t magic, valid;
  double load[3];
};

constexpr int kCounters = 9;
// The order must match the C_ indexes below: read_counters stores file i in counters[i]. For
// example "tx_fifo_errors" is fifth and is read back through C_OVF, which is 4.
const char* const kCounterFiles[kCounters] = {"rx_errors", "rx_dropped",  "tx_dropped", "tx_errors", "tx_fifo_errors",
                                              "rx_bytes",  "rx_packets", "tx_bytes",   "tx_packets"};
enum { C_IERR, C_IDROP, C_ODROP, C_OERR, C_OVF, C_IBYTES, C_IPKTS, C_OBYTES, C_OPKTS };

// The caller's buffer is a plain array of these, with mt_get_nddstat_size as the step.
struct NddEntry {
  char name[IF_NAMESIZE];
  uint64_t handle;
  int64_t counters[kCounters];
};

// Gives the record only once a fetch has completed, else null. The magic is the same for all
// groups, so it does not tell their types apart: G must be the type that belongs to n.
template <class G>
const G* group(mt_datagroups_t g, int n) {
  if (!g || !g[n]) return nullptr;
  const G* p = static_cast<const G*>(g[n]);
  return p->magic == kMagic ? p : nullptr;
}

long page_size() {
  long p = sysconf(_SC_PAGESIZE);
  // The fallback also keeps the page counts from dividing by zero.
  return p > 0 ? p : 4096;
}

// Cannot overflow here: parse_meminfo refuses values above INT64_MAX / 1024.
int64_t kb_to_bytes(int64_t kb) { return kb * 1024; }

// Builds a zeroed record on the stack and copies it out only when all its files were read, so a
// failure leaves buf as it was. The comma in the error returns sets errno and then gives -1.
int fill(int n, void* buf) {
  std::string text;
  int e;
  switch (n) {
    case MT_GROUP_MEMORY: {
      MemGroup m{};
      if ((e = vn::read_file("/proc/meminfo", text, kProcLimit))) return errno = e, -1;
      m.mem = parse_meminfo(text);
      m.valid = m.mem.valid;
      if ((e = vn::read_file("/proc/uptime", text, kProcLimit))) return errno = e, -1;
      // Text that does not parse is no error: the fetch succeeds, the value stays 0 and its bit
      // stays clear.
      if (parse_uptime(text, m.uptime)) m.valid |= MT_V_UPTIME;
      m.magic = kMagic;
      memcpy(buf, &m, sizeof m);
      return 0;
    }
    case MT_GROUP_CPU: {
      CpuGroup c{};
      if ((e = vn::read_file("/proc/stat", text, kProcLimit))) return errno = e, -1;
      if (parse_stat_cpu(text, c.cpu)) c.valid |= MT_V_CPUTIMES;
      if ((e = vn::read_file("/proc/vmstat", text, kProcLimit))) return errno = e, -1;
      c.vm = parse_vmstat(text);
      c.valid |= c.vm.valid;
      c.magic = kMagic;
      memcpy(buf, &c, sizeof c);
      return 0;
    }
    case MT_GROUP_USERS: {
      UserGroup u{};
      std::string path = vn::root_path("/var/run/utmp");
      e = vn::read_file(path, text, kUtmpLimit);
      if (e == ENOENT) {
        u.valid = MT_V_USERS;  // no utmp: nobody logged in
      } else if (e) {
        return errno = e, -1;
      } else if (count_utmp_users({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, u.users)) {
        u.valid = MT_V_USERS;
      }
      u.magic = kMagic;
      memcpy(buf, &u, sizeof u);
      return 0;
    }
    case MT_GROUP_LOAD: {
      LoadGroup l{};
      if ((e = vn::read_file("/proc/loadavg", text, kProcLimit))) return errno = e, -1;
      if (parse_loadavg(text, l.load)) l.valid = MT_V_LOAD;
      l.magic = kMagic;
      memcpy(buf, &l, sizeof l);
      return 0;
    }
  }
  return errno = EINVAL, -1;
}

// The buffer does not hold its own count, so the caller keeps index below the number of entries
// filled.
const NddEntry* entry_at(const void* buf, int index) {
  if (!buf || index < 0) return nullptr;
  return static_cast<const NddEntry*>(buf) + index;
}

// The counters of one device; a counter file that is missing or garbled reads 0.
void read_counters(const char* name, int64_t* out) {
  std::string text;
  for (int i = 0; i < kCounters; ++i) {
    std::string path = std::string("/sys/class/net/") + name + "/statistics/" + kCounterFiles[i];
    out[i] = 0;
    // 64 bytes are ample: a signed 64-bit number has at most 19 digits, plus the newline.
    if (vn::read_file(path, text, 64) == 0 && !parse_counter(text, out[i])) out[i] = 0;
  }
}

// Fails for entries that are no device, such as the plain file bonding_masters, which has no
// ifindex below it. Index 0 is refused because it stands for no interface.
bool read_ifindex(const char* name, uint64_t& index) {
  std::string text;
  int64_t v;
  std::string path = std::string("/sys/class/net/") + name + "/ifindex";
  if (vn::read_file(path, text, 64) || !parse_counter(text, v) || v <= 0) return false;
  index = uint64_t(v);
  return true;
}

}  // namespace

extern "C" {

// Nothing to set up: the fetched values live in the caller's buffers.
int mt_init(void) { return 0; }
void mt_term(void) {}

size_t mt_get_datagroup_size(int n) {
  switch (n) {
    case MT_GROUP_MEMORY: return sizeof(MemGroup);
    case MT_GROUP_CPU: return sizeof(CpuGroup);
    case MT_GROUP_USERS: return sizeof(UserGroup);
    case MT_GROUP_LOAD: return sizeof(LoadGroup);
  }
  return 0;
}

int mt_get_datagroup(int n, mt_datagroups_t g) {
  if (n < 0 || n >= MT_NUM_GROUPS || !g || !g[n]) return errno = EINVAL, -1;
  // Clearing the magic first means a failed refetch leaves the group unfetched, instead of letting
  // the value calls return the previous numbers.
  static_cast<uint32_t*>(g[n])[0] = 0;  // not fetched until it is
  return fill(n, g[n]);
}

uint32_t mt_datagroup_valid(int n, mt_datagroups_t g) {
  if (n < 0 || n >= MT_NUM_GROUPS || !g || !g[n]) return 0;
  const uint32_t* w = static_cast<const uint32_t*>(g[n]);
  return w[0] == kMagic ? w[1] : 0;
}

// Forms the whole body of a value call. The expression is evaluated only when the group was
// fetched; otherwise the call returns 0.
#define MEM(expr)                                    \
  const MemGroup* m = group<MemGroup>(g, MT_GROUP_MEMORY); \
  return m ? (expr) : 0
int64_t mt_get_total_ram(mt_datagroups_t g) { MEM(kb_to_bytes(m->mem.total_kb)); }
int64_t mt_get_total_swap(mt_datagroups_t g) { MEM(kb_to_bytes(m->mem.swap_total_kb)); }
int64_t mt_get_free_swap(mt_datagroups_t g) { MEM(kb_to_bytes(m->mem.swap_free_kb)); }
// 16384 kB is 16777216 bytes, which makes 4096 pages of 4096 bytes.
int64_t mt_get_total_pages(mt_datagroups_t g) { MEM(kb_to_bytes(m->mem.total_kb) / page_size()); }
int64_t mt_get_free_pages(mt_datagroups_t g) { MEM(kb_to_bytes(m->mem.free_kb) / page_size()); }
int64_t mt_get_uptime(mt_datagroups_t g) { MEM(m->uptime); }
#undef MEM

#define CPU(expr)                                 \
  const CpuGroup* c = group<CpuGroup>(g, MT_GROUP_CPU); \
  return c ? (expr) : 0
int64_t mt_get_pagein_count(mt_datagroups_t g) { CPU(c->vm.pgpgin); }
int64_t mt_get_pageout_count(mt_datagroups_t g) { CPU(c->vm.pgpgout); }
int64_t mt_get_pgsp_pagein_count(mt_datagroups_t g) { CPU(c->vm.pswpin); }
int64_t mt_get_pgsp_pageout_count(mt_datagroups_t g) { CPU(c->vm.pswpout); }
#undef CPU

// An unfetched group gives all zeros rather than leaving *out as it was.
void mt_get_total_cputimes(mt_datagroups_t g, mt_cputimes_t* out) {
  if (!out) return;
  const CpuGroup* c = group<CpuGroup>(g, MT_GROUP_CPU);
  *out = c ? c->cpu : mt_cputimes_t{};
}

uint32_t mt_get_num_users(mt_datagroups_t g) {
  const UserGroup* u = group<UserGroup>(g, MT_GROUP_USERS);
  return u ? u->users : 0;
}

static double load_at(mt_datagroups_t g, int i) {
  const LoadGroup* l = group<LoadGroup>(g, MT_GROUP_LOAD);
  return l ? l->load[i] : 0;
}
double mt_get_load_avg_1(mt_datagroups_t g) { return load_at(g, 0); }
double mt_get_load_avg_5(mt_datagroups_t g) { return load_at(g, 1); }
double mt_get_load_avg_15(mt_datagroups_t g) { return load_at(g, 2); }

size_t mt_get_nddstat_size(void) { return sizeof(NddEntry); }

// Counts devices past the capacity too but writes only the first `capacity`. Devices can appear
// between a count and a fill, so *count may exceed the capacity and only the smaller of the two is
// filled. On an error *count is not set.
int mt_get_nddstats(void* buf, int capacity, int* count) {
  if (!count || capacity < 0 || (capacity > 0 && !buf)) return EINVAL;
  DIR* d = opendir("/sys/class/net");
  if (!d) return errno;
  int n = 0;
  while (dirent* e = readdir(d)) {
    // Drops "." and ".." as well.
    if (!valid_ifname(e->d_name)) continue;
    uint64_t index;
    if (!read_ifindex(e->d_name, index)) continue;  // gone meanwhile, or not a device
    if (n < capacity) {
      NddEntry* out = static_cast<NddEntry*>(buf) + n;
      // The counters stay 0 in this listing; only mt_get_nddstat reads them, one device at a time
      // by handle.
      memset(out, 0, sizeof *out);
      // Fits with its ending zero: valid_ifname allows at most 15 characters.
      memcpy(out->name, e->d_name, strlen(e->d_name) + 1);
      out->handle = index;
    }
    ++n;
  }
  closedir(d);
  *count = n;
  return 0;
}

int mt_get_num_nddstats(int* count) { return mt_get_nddstats(nullptr, 0, count); }

const char* mt_get_nddstat_name(const void* buf, int index) {
  const NddEntry* e = entry_at(buf, index);
  return e ? e->name : "";
}

uint64_t mt_get_nddstat_handle(const void* buf, int index) {
  const NddEntry* e = entry_at(buf, index);
  return e ? e->handle : 0;
}

int mt_get_nddstat(void* entry, uint64_t handle) {
  // A larger handle would be cut by the conversion to unsigned below and could name another
  // device.
  if (!entry || handle == 0 || handle > UINT32_MAX) return EINVAL;
  char name[IF_NAMESIZE];
  // Looks up the present name, so a device renamed since the listing is still found. The name is
  // checked before it becomes part of a path.
  if (!if_indextoname(unsigned(handle), name) || !valid_ifname(name)) return ENODEV;
  NddEntry* e = static_cast<NddEntry*>(entry);
  memset(e, 0, sizeof *e);
  memcpy(e->name, name, strlen(name) + 1);
  e->handle = handle;
  read_counters(name, e->counters);
  return 0;
}

// Returns what the entry held when it was filled, without reading the kernel again; a null entry
// gives 0.
#define NDD(fn, i) \
  int64_t fn(const void* entry) { return entry ? static_cast<const NddEntry*>(entry)->counters[i] : 0; }
NDD(mt_get_nddstat_ierrors, C_IERR)
NDD(mt_get_nddstat_ipackets_drop, C_IDROP)
NDD(mt_get_nddstat_opackets_drop, C_ODROP)
NDD(mt_get_nddstat_oerrors, C_OERR)
NDD(mt_get_nddstat_xmitque_ovf, C_OVF)
NDD(mt_get_nddstat_ibytes, C_IBYTES)
NDD(mt_get_nddstat_ipackets, C_IPKTS)
NDD(mt_get_nddstat_obytes, C_OBYTES)
NDD(mt_get_nddstat_opackets, C_OPKTS)
#undef NDD

}  // extern "C"
