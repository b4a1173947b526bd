// Trace files: the process's file table and the record writer over a mapped circular area.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tr_internal.h"
#include "vn/cu_sys.h"
#include "vn/ffdc.h"
#include "vn/files.h"
#include "vn/root.h"
#include "vn/tr_format.h"

extern char* program_invocation_short_name;

namespace vn::tr::detail {
namespace {

constexpr Order kOrder = host_order();
constexpr char kBuildLevel[] = "vn_tr 1.0";
// How often a file compares its clock base with the wall clock (records).
constexpr uint32_t kClockCheckEvery = 1024;
constexpr uint32_t kPrefetchAhead = 256;

struct File {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  bool used = false;
  std::string path;       // empty in slot 0: the default name is used
  uint32_t size = TR_DEFAULT_FILE_SIZE;
  int fd = -1;
  uint8_t* map = nullptr;
  uint32_t mapped = 0;
  uint32_t wpos = 0;
  uint32_t seq = 0;
  uint32_t conv[4] = {0, 0, 0, 0};
  uint32_t since_check = 0;
  bool started = false;    // "trace started" written for this process
  time_t retry_after = 0;  // a failed open is retried once a second at most
  uint64_t dropped = 0;
  // The disk could not back the file: the trace is off until the records dropped since
  // would have filled it once (its wrap), or until the process starts again.
  bool unreserved = false;
  uint64_t unreserved_bytes = 0;
};

File g_files[TR_MAX_FILES];
pthread_mutex_t g_table_mu = PTHREAD_MUTEX_INITIALIZER;
uint32_t g_pid = 0;
unsigned g_fork_gen = 0;

struct Lock {
  explicit Lock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Lock() { pthread_mutex_unlock(&m_); }
  pthread_mutex_t& m_;
};

uint32_t thread_id() {
  thread_local unsigned gen = ~0u;
  thread_local uint32_t tid = 0;
  if (gen != g_fork_gen) {
    tid = static_cast<uint32_t>(syscall(SYS_gettid));
    gen = g_fork_gen;
  }
  return tid;
}

// A fork keeps the files: a daemon that detaches goes on writing them. The mutexes are held
// across the fork so the child never inherits one locked by another thread.
void atfork_prepare() {
  registry_lock();
  pthread_mutex_lock(&g_table_mu);
  for (auto& f : g_files) pthread_mutex_lock(&f.mu);
}
void atfork_parent() {
  for (auto& f : g_files) pthread_mutex_unlock(&f.mu);
  pthread_mutex_unlock(&g_table_mu);
  registry_unlock();
}
void atfork_child() {
  g_pid = static_cast<uint32_t>(getpid());
  ++g_fork_gen;
  for (auto& f : g_files) {
    f.started = false;  // the child announces itself with its own pid
    pthread_mutex_unlock(&f.mu);
  }
  pthread_mutex_unlock(&g_table_mu);
  registry_unlock();
}
pthread_once_t g_once = PTHREAD_ONCE_INIT;
std::atomic<bool> g_inited{false};
void init_once() {
  g_pid = static_cast<uint32_t>(getpid());
  pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
  g_inited.store(true, std::memory_order_release);
}
void ensure_init() {
  if (!g_inited.load(std::memory_order_acquire)) pthread_once(&g_once, init_once);
}

void clock_base(uint32_t conv[4]) {
  timespec mono{}, wall{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &wall);
  int64_t ns = (int64_t(wall.tv_sec) - mono.tv_sec) * 1000000000 + (wall.tv_nsec - mono.tv_nsec);
  if (ns < 0) ns = 0;
  conv[0] = static_cast<uint32_t>(ns / 1000000000);
  conv[1] = static_cast<uint32_t>(ns % 1000000000);
  conv[2] = kTimeConvMonotonic;
  conv[3] = 0;
}

uint32_t ld32(const File& f, uint32_t off) { return load_u32(f.map + off, kOrder); }
uint16_t ld16(const File& f, uint32_t off) { return load_u16(f.map + off, kOrder); }
void st32(File& f, uint32_t off, uint32_t v) { store_u32(f.map + off, v, kOrder); }
void st16(File& f, uint32_t off, uint16_t v) { store_u16(f.map + off, v, kOrder); }
// Published words: a reader in another process must see them after what they cover.
void publish32(File& f, uint32_t off, uint32_t v) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(f.map + off), v, __ATOMIC_RELEASE);
}

bool slot_ok(const File& f, uint32_t s, uint32_t len) {
  return len >= kMinSlot && len % 4 == 0 && len <= f.mapped - s;
}

void put_slot(File& f, uint32_t off, uint32_t len, uint16_t type, uint32_t seq) {
  st32(f, off + kRecLength, len);
  st16(f, off + kRecType, type);
  st16(f, off + kRecType + 2, 0);
  publish32(f, off + kRecSeq, seq);
}

// Does the mapped file hold a tiling this writer can continue? Sets wpos and seq.
bool adopt(File& f) {
  if (f.mapped < kFirstSlot + kMinSlot) return false;
  if (f.map[kHdrFlags] != (kFlagLittleEndian | kFlag64Bit) || f.map[kHdrPlatform] != kPlatformLinuxIntel ||
      ld16(f, kHdrVersion) != kFileVersion || ld32(f, kHdrSize) != f.mapped ||
      ld32(f, kHdrFirstSlot) != kFirstSlot)
    return false;
  uint32_t w = ld32(f, kHdrWriterPos);
  if (w < kFirstSlot || w >= f.mapped || w % 4) return false;
  bool w_seen = false;
  uint32_t s = kFirstSlot;
  while (s < f.mapped) {
    uint32_t len = ld32(f, s + kRecLength);
    if (!slot_ok(f, s, len)) return false;
    if (s == w) w_seen = true;
    s += len;
  }
  if (s != f.mapped || !w_seen) return false;
  // The newest record is the last real one met walking round from the writer position.
  uint32_t newest = 0;
  s = w;
  do {
    uint16_t type = ld16(f, s + kRecType);
    uint32_t seq = ld32(f, s + kRecSeq);
    if (type >= 1 && type <= kLastRecordType) newest = seq;
    s += ld32(f, s + kRecLength);
    if (s == f.mapped) s = kFirstSlot;
  } while (s != w);
  f.wpos = w;
  f.seq = newest & ~1u;
  return true;
}

void write_header(File& f, bool fresh) {
  uint8_t* h = f.map;
  if (fresh) {
    std::memset(h, 0, kFirstSlot);
    h[kHdrFlags] = kFlagLittleEndian | kFlag64Bit;
    h[kHdrPlatform] = kPlatformLinuxIntel;
    st16(f, kHdrVersion, kFileVersion);
    st32(f, kHdrFirstSlot, kFirstSlot);
    st32(f, kHdrSize, f.mapped);
    st32(f, kHdrWriterPos, kFirstSlot);
  }
  st32(f, kHdrMachine, static_cast<uint32_t>(gethostid()));
  st32(f, kHdrPid, g_pid);
  std::memset(h + kHdrProgram, 0, 32);
  std::strncpy(reinterpret_cast<char*>(h + kHdrProgram), program_invocation_short_name, 31);
  std::memset(h + kHdrBuildLevel, 0, 32);
  std::memcpy(h + kHdrBuildLevel, kBuildLevel, sizeof kBuildLevel);
  uint64_t node_id = 0;
  struct stat st;
  // Only a node that has its identifier already: opening a trace file must not make one.
  if (::stat(vn::root_path(CU_NODE_ID_FILE).c_str(), &st) == 0) cu_get_node_id_1(&node_id);
  store_u64(h + kHdrNodeId, node_id, kOrder);
  st16(f, kHdrNode, 0);
  for (int i = 0; i < 4; ++i) st32(f, kHdrTimeConv + 4 * i, f.conv[i]);
  st16(f, kHdrStatus, kStatusWriterActive);
}

// An empty file: the header and one unused slot over the whole area.
void start_afresh(File& f) {
  std::memset(f.map, 0, kFirstSlot);
  write_header(f, true);
  put_slot(f, kFirstSlot, f.mapped - kFirstSlot, kTypeUnused, 0);
  f.wpos = kFirstSlot;
  f.seq = 0;
}

void unmap(File& f) {
  if (f.map) {
    st16(f, kHdrStatus, 0);
    munmap(f.map, f.mapped);
  }
  f.map = nullptr;
  f.mapped = 0;
}

void close_file(File& f) {
  unmap(f);
  if (f.fd >= 0) close(f.fd);  // also ends the writer lock
  f.fd = -1;
  f.started = false;
}

// Opens and locks a path for writing. Returns the descriptor or -1 with errno set.
int open_locked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // One writer per file. flock, not fcntl: tracereport's fcntl lock on the whole file must
  // still succeed while we write.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno == EWOULDBLOCK ? EBUSY : errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

std::string default_path() {
  return vn::root_path("/var/vn/IW/log/") + program_invocation_short_name + ".trace";
}

bool write_record(File& f, const char comp[4], uint16_t type, const uint8_t* payload,
                  uint32_t n);

void announce(File& f) {
  clock_base(f.conv);
  uint8_t p[24];
  store_u32(p, kStartedPoint, kOrder);
  store_u32(p + 4, g_pid, kOrder);
  for (int i = 0; i < 4; ++i) store_u32(p + 8 + 4 * i, f.conv[i], kOrder);
  st32(f, kHdrPid, g_pid);
  for (int i = 0; i < 4; ++i) st32(f, kHdrTimeConv + 4 * i, f.conv[i]);
  f.started = true;
  write_record(f, kLibraryComponent, kTypeStarted, p, sizeof p);
}

// Makes the file ready for records (under f.mu).
bool ensure_open(File& f) {
  if (f.map && f.mapped == f.size) {
    if (!f.started) announce(f);
    return true;
  }
  time_t now = time(nullptr);
  if (now < f.retry_after) return false;
  auto fail = [&] {
    f.retry_after = now + 1;
    return false;
  };
  unmap(f);
  if (f.fd < 0) {
    if (!f.path.empty()) return fail();  // its open failed earlier; set the name again
    std::string p = default_path();
    f.fd = open_locked(p);
    if (f.fd < 0 && errno == EBUSY) {
      p.append(".").append(std::to_string(g_pid));
      f.fd = open_locked(p);
    }
    if (f.fd < 0) return fail();
  }
  if (f.unreserved) {
    if (f.unreserved_bytes < f.size) return false;
    f.unreserved_bytes = 0;
  }
  struct stat st;
  if (fstat(f.fd, &st) != 0) return fail();
  bool keep = st.st_size == off_t(f.size);
  if (!keep && ftruncate(f.fd, 0) != 0) return fail();
  // Every page is backed before the mapping covers it: a store into a page the file system
  // cannot back would end the process with SIGBUS. A kept file may have been left sparse.
  if (int e = vn::reserve_file(f.fd, 0, off_t(f.size))) {
    if (!f.unreserved) {
      std::string p = f.path.empty() ? default_path() : f.path;
      fc_eid_t fid = "";
      fc_log_error_1(fid, nullptr, "vn_tr", "vorn", __FILE__, "1.1", __LINE__, 0, FFDC_ERROR, 0, nullptr, 0,
                     nullptr, "The trace file %s cannot be given its %u bytes (%s): that trace is off.", p.c_str(),
                     f.size, std::strerror(e));
    }
    f.unreserved = true;
    f.unreserved_bytes = 0;
    return false;
  }
  f.unreserved = false;
  void* m = mmap(nullptr, f.size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (m == MAP_FAILED) return fail();
  f.map = static_cast<uint8_t*>(m);
  f.mapped = f.size;
  if (keep && adopt(f)) {
    write_header(f, false);
  } else {
    start_afresh(f);
  }
  f.since_check = 0;
  announce(f);
  return true;
}

// Finds room for a record of `len` bytes at the writer position, keeping the area tiled.
// Returns the offset; `len` may grow to swallow a piece too small to be a slot.
uint32_t place(File& f, uint32_t& len) {
  uint32_t w = f.wpos;
  if (f.mapped - w < len) {
    put_slot(f, w, f.mapped - w, kTypeEmpty, kFillerSeq);
    w = kFirstSlot;
  }
  uint32_t s = w;
  uint16_t last_type = kTypeEmpty;
  while (s < w + len) {
    uint32_t l = ld32(f, s + kRecLength);
    if (!slot_ok(f, s, l)) {  // damaged by someone: the rest of the area becomes filler
      s = f.mapped;
      last_type = kTypeEmpty;
      break;
    }
    last_type = ld16(f, s + kRecType);
    s += l;
  }
  uint32_t left = s - (w + len);
  if (left < kMinSlot) {
    len += left;
  } else {
    put_slot(f, w + len, left, last_type == kTypeUnused ? kTypeUnused : kTypeEmpty,
             kFillerSeq);
  }
  return w;
}

bool write_record(File& f, const char comp[4], uint16_t type, const uint8_t* payload,
                  uint32_t n) {
  uint32_t len = (kRecHeader + n + 3) & ~3u;
  if (len > (f.mapped - kFirstSlot) / 2) {
    ++f.dropped;
    return false;
  }
  if (type != kTypeTimeConv && type != kTypeStarted && ++f.since_check >= kClockCheckEvery) {
    f.since_check = 0;
    uint32_t c[4];
    clock_base(c);
    int64_t d = (int64_t(c[0]) - f.conv[0]) * 1000000000 + (int64_t(c[1]) - f.conv[1]);
    if (d > 1000000 || d < -1000000) {  // the wall clock was set: tell readers the new base
      std::memcpy(f.conv, c, sizeof c);
      uint8_t p[16];
      for (int i = 0; i < 4; ++i) store_u32(p + 4 * i, c[i], kOrder);
      for (int i = 0; i < 4; ++i) st32(f, kHdrTimeConv + 4 * i, c[i]);
      write_record(f, kLibraryComponent, kTypeTimeConv, p, sizeof p);
    }
  }
  // Another process (a forked child, say) wrote since our last record: continue after it.
  if (ld32(f, kHdrWriterPos) != f.wpos && !adopt(f)) start_afresh(f);
  uint32_t off = place(f, len);
  uint8_t* r = f.map + off;
  if (n) std::memcpy(r + kRecHeader, payload, n);
  if (len > kRecHeader + n) std::memset(r + kRecHeader + n, 0, len - kRecHeader - n);
  std::memcpy(r + kRecComp, comp, 4);
  st32(f, off + kRecThread, thread_id());
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  st32(f, off + kRecTime, static_cast<uint32_t>(ts.tv_sec));
  st32(f, off + kRecTime + 4, static_cast<uint32_t>(ts.tv_nsec));
  f.seq += 2;
  if (f.seq == 0) f.seq = 2;  // 0 marks nothing, keep it for unused slots
  put_slot(f, off, len, type, f.seq);
  uint32_t next = off + len;
  f.wpos = next == f.mapped ? kFirstSlot : next;
  publish32(f, kHdrWriterPos, f.wpos);
  // The next records go where the last round left off, long out of the cache: fetch the
  // lines a few records ahead so that none waits for its line.
  __builtin_prefetch(f.map + f.wpos, 1);
  if (f.mapped - f.wpos > kPrefetchAhead) __builtin_prefetch(f.map + f.wpos + kPrefetchAhead, 1);
  return true;
}

}  // namespace

void start_once() { ensure_init(); }

int emit(const char comp[4], tr_file_t files, uint16_t type, const uint8_t* payload,
         uint32_t n) {
  ensure_init();
  if (files == 0) files = 1;
  int rc = TR_OK;
  for (int i = 0; i < TR_MAX_FILES && files; ++i, files >>= 1) {
    if (!(files & 1)) continue;
    File& f = g_files[i];
    Lock l(f.mu);
    if (!f.used && i != 0) continue;
    // A mapped, announced file of its size is the usual case: no call to find that out.
    const bool ready = f.map && f.mapped == f.size && f.started;
    if (!(ready || ensure_open(f)) || !write_record(f, comp, type, payload, n)) {
      ++f.dropped;
      if (f.unreserved) f.unreserved_bytes += kRecHeader + n;
      rc = TR_EFILE;
    }
  }
  return rc;
}

int file_slot(const std::string& path, bool create) {
  ensure_init();
  Lock t(g_table_mu);
  for (int i = 0; i < TR_MAX_FILES; ++i)
    if (g_files[i].used && g_files[i].path == path) return i;
  if (!create) return -1;
  for (int i = 1; i < TR_MAX_FILES; ++i) {
    File& f = g_files[i];
    Lock l(f.mu);
    if (f.used) continue;
    f.used = true;
    f.path = path;
    f.size = TR_DEFAULT_FILE_SIZE;
    return i;
  }
  return -1;
}

int set_file_path(int slot, const std::string& path) {
  ensure_init();
  Lock t(g_table_mu);
  File& f = g_files[slot];
  Lock l(f.mu);
  if (f.fd >= 0 && f.path == path && !path.empty()) return TR_OK;
  int fd = open_locked(path);
  if (fd < 0) return errno == EBUSY ? TR_EBUSY : TR_EFILE;
  close_file(f);
  f.used = true;
  f.path = path;
  f.fd = fd;
  f.retry_after = 0;
  f.unreserved = false;
  return TR_OK;
}

int set_file_size(int slot, uint32_t bytes) {
  ensure_init();
  File& f = g_files[slot];
  Lock l(f.mu);
  f.size = bytes & ~3u;
  f.retry_after = 0;
  f.unreserved = false;
  return TR_OK;  // a mapped file takes the new size at its next record
}

std::string file_path(int slot) {
  File& f = g_files[slot];
  Lock l(f.mu);
  if (!f.path.empty()) return f.path;
  return f.map ? default_path() : std::string();
}

uint32_t file_size(int slot) {
  File& f = g_files[slot];
  Lock l(f.mu);
  return f.size;
}

void close_all_files() {
  ensure_init();
  Lock t(g_table_mu);
  for (auto& f : g_files) {
    Lock l(f.mu);
    close_file(f);
    f.used = false;
    f.path.clear();
    f.size = TR_DEFAULT_FILE_SIZE;
    f.retry_after = 0;
  }
}

Writer& scratch() {
  thread_local Writer w(kOrder);
  w.clear();
  return w;
}

}  // namespace vn::tr::detail
