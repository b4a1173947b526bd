// kvqd_shm: the managers' System V shared-memory segments. The daemon creates a manager's
// segment, writes its header and red zone once, records it in a key file so that a restarted
// daemon can adopt it, checks the header periodically, and removes it with the connection.
// Key files and segments are outside input: sizes and headers are checked before use.
#define KVQD_SRC "kvqd_shm"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvqd.h"
#include "kvqd_env.h"
#include "kvqd_err.h"
#include "kvqd_kvq.h"
#include "kvqd_trc.h"
#include "kvqd_utils.h"
#include "vn/root.h"

shm_seg_ctrl seg_ctrl_list = {&seg_ctrl_list, &seg_ctrl_list, 0, -1, nullptr, 0};
void (*shm_create_step)(int step) = nullptr;

namespace {

constexpr char kMagic[32] = "KVQ Shared Memory Magic String!";
constexpr uint32_t kFormat = 0x30303032;
constexpr uint32_t kClusterAt = 36, kNameAt = 292, kZeroAt = 548, kRedZoneAt = 552, kField = 256;
// Neither -s nor repeated growth may ask the system for more than this.
constexpr uint64_t kMaxSegSize = 256ull * 1024 * 1024;

size_t page() { return kvqd_pagesize > 0 ? static_cast<size_t>(kvqd_pagesize) : 4096; }

void syserr(const char *call, int err) { KVQD_LOG_ERR(KVQD_MSG_2610_202, call, err, strerror(err)); }

std::string key_path(const char *rm_name) {
  return vn::root_path(std::string(KVQD_LCK_DIR "/RM") + rm_name + "SHM");
}

// "RM<name>SHM.new": written before a segment is made and removed once its key file names it,
// holding the creating daemon's pid. Left behind, it tells the next daemon that a creation was
// cut short, so the segment it may have made (named by no key file) is found and removed.
constexpr char kIntent[] = ".new";
std::string intent_path(const char *rm_name) { return key_path(rm_name) + kIntent; }

void step(int n) {
  if (shm_create_step) shm_create_step(n);
}

// A segment of this daemon's user and group that someone (the manager) holds and whose header
// is intact for the manager.
bool own_segment_of(int32_t id, const char *rm_name) {
  struct shmid_ds ds;
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_perm.uid != geteuid() || ds.shm_perm.gid != getegid() ||
      ds.shm_segsz < page() || ds.shm_nattch == 0)
    return false;
  void *addr = shmat(id, nullptr, SHM_RDONLY);
  if (addr == reinterpret_cast<void *>(-1)) return false;
  int intact = check_red_zone(static_cast<const uint8_t *>(addr), ds.shm_segsz, rm_name);
  shmdt(addr);
  return intact != 0;
}

bool listed(int32_t id) {
  for (shm_seg_ctrl *s = seg_ctrl_list.next; s != &seg_ctrl_list; s = s->next)
    if (s->seg_id == id) return true;
  return false;
}

void log_entry_int_text(int index, int32_t v, const char *text) {
  kvqd_detail_t d{};
  kvqd_detail_int(&d, v);
  kvqd_detail_text(&d, text, 80);
  log_error(index, KVQD_SRC, __LINE__, KVQD_SRC_VERSION, KVQD_LOG_KIND_ERROR, d.buf, d.len, 0);
}

void append(shm_seg_ctrl *s) {
  s->prev = seg_ctrl_list.prev;
  s->next = &seg_ctrl_list;
  seg_ctrl_list.prev->next = s;
  seg_ctrl_list.prev = s;
}

shm_seg_ctrl *new_ctrl(int32_t id, rsrc_mgr_ctrl *m) {
  auto *s = static_cast<shm_seg_ctrl *>(kvqd_malloc_clear(sizeof(shm_seg_ctrl)));
  s->eye_catcher = SHM_SEG_EYE;
  s->seg_id = id;
  s->rm = m;
  append(s);
  return s;
}

// A size read from a key file or grown by the manager's requests, kept only when usable.
bool size_ok(uint64_t size) { return size >= page() && size <= kMaxSegSize; }

bool field_equals(const uint8_t *f, const char *text) {
  size_t n = std::strlen(text);
  if (n >= kField || std::memcmp(f, text, n) != 0) return false;
  for (size_t i = n; i < kField; ++i)
    if (f[i] != 0) return false;
  return true;
}

void put_u32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

uint32_t shm_default_size(void) {
  if (shm_alloc_size > 0 && uint64_t(shm_alloc_size) * 1024 <= kMaxSegSize)
    return static_cast<uint32_t>(shm_alloc_size) * 1024;
  return page() < 65536 ? 131072 : static_cast<uint32_t>(3 * page());
}

void shm_fill_header(uint8_t *addr, size_t pg, const char *rm_name) {
  std::memcpy(addr, kMagic, sizeof kMagic);
  put_u32(addr + 32, kFormat);
  std::memset(addr + kClusterAt, 0, 2 * kField);
  std::strncpy(reinterpret_cast<char *>(addr + kClusterAt), cluster_id, kField - 1);
  std::strncpy(reinterpret_cast<char *>(addr + kNameAt), rm_name, kField - 1);
  put_u32(addr + kZeroAt, 0);
  uint32_t n = static_cast<uint32_t>((pg - 556) / 4 + 1);
  for (uint32_t i = 0; i < n; ++i) put_u32(addr + kRedZoneAt + 4 * i, n - i);
}

int check_red_zone(const uint8_t *addr, size_t len, const char *rm_name) {
  size_t pg = page();
  if (len < pg) return 0;
  vn::Reader r(addr, pg, kvqw::kOrder);
  uint8_t magic[32];
  uint32_t w = 0;
  if (!r.bytes(magic, 32) || std::memcmp(magic, kMagic, 32) != 0) return 0;
  if (!r.u32(w) || w != kFormat) return 0;
  if (!field_equals(addr + kClusterAt, cluster_id) || !field_equals(addr + kNameAt, rm_name)) return 0;
  if (!r.peek_at(kZeroAt, w) || w != 0) return 0;
  uint32_t n = static_cast<uint32_t>((pg - 556) / 4 + 1);
  if (!r.seek(kRedZoneAt)) return 0;
  for (uint32_t i = 0; i < n; ++i)
    if (!r.u32(w) || w != n - i) return 0;
  return 1;
}

int mk_key_file(const char *path, const char *text) {
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_entry_int_text(KVQD_2610_112_ER, errno, path);
    return -1;
  }
  size_t n = std::strlen(text);
  int rc = 0;
  if (write(fd, text, n) != static_cast<ssize_t>(n)) {
    syserr("write", errno);
    unlink(path);
    rc = -1;
  }
  close(fd);
  return rc;
}

int shm_parse_key_text(const char *text, size_t len, int32_t *seg_id, uint32_t *size) {
  size_t i = 0;
  bool neg = i < len && text[i] == '-';
  if (neg) ++i;
  int64_t id = 0;
  size_t d0 = i;
  for (; i < len && text[i] >= '0' && text[i] <= '9' && id <= 0x7FFFFFFF; ++i) id = id * 10 + (text[i] - '0');
  if (i == d0 || id > 0x7FFFFFFF) return -1;
  *seg_id = static_cast<int32_t>(neg ? -id : id);
  uint64_t sz = 0;
  if (i < len && text[i] == ' ') {
    for (++i; i < len && text[i] >= '0' && text[i] <= '9' && sz <= 0xFFFFFFFFull; ++i) sz = sz * 10 + uint64_t(text[i] - '0');
  }
  *size = sz > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(sz);
  return 0;
}

int shm_get_shm_seg(rsrc_mgr_ctrl *m, int32_t seg_id) {
  rsrc_mgr_rt *rt = rm_rt(m);
  if (seg_id >= 0) {
    if (rt->seg && rt->seg->seg_id == seg_id) return 0;
    if (rt->seg) {
      shm_del_shm_seg(rt->seg, 0);
      rt->seg = nullptr;
    }
    // The manager still holds a segment this daemon does not know (made by an earlier daemon
    // whose key file was lost): it is this manager's, so it goes; the manager asks for a new one.
    if (!listed(seg_id) && own_segment_of(seg_id, m->rm.rm_name)) shmctl(seg_id, IPC_RMID, nullptr);
    return -1;
  }
  if (rt->seg) return 0;
  uint32_t size = rt->seg_size && size_ok(rt->seg_size) ? rt->seg_size : shm_default_size();
  std::string path = key_path(m->rm.rm_name), intent = intent_path(m->rm.rm_name);
  char text[32];
  std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (mk_key_file(intent.c_str(), text) != 0) return -1;
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0660);
  if (id < 0) {
    syserr("shmget", errno);
    unlink(intent.c_str());
    return -1;
  }
  step(1);
  // The header before the key file: a key file names only a finished segment, which the next
  // daemon can recognise as its own.
  void *addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void *>(-1)) {
    syserr("shmat", errno);
    shmctl(id, IPC_RMID, nullptr);
    unlink(intent.c_str());
    return -1;
  }
  shm_fill_header(static_cast<uint8_t *>(addr), page(), m->rm.rm_name);
  shmdt(addr);
  step(2);
  std::snprintf(text, sizeof text, "%d %u\n", id, size);
  if (mk_key_file(path.c_str(), text) != 0) {
    shmctl(id, IPC_RMID, nullptr);
    unlink(intent.c_str());
    return -1;
  }
  step(3);
  unlink(intent.c_str());
  rt->seg = new_ctrl(id, m);
  rt->seg_size = size;
  if (trc_on(TRC_SHM, 0)) trc_printf("shm: segment %d of %u bytes for %s\n", id, size, m->rm.rm_name);
  return 0;
}

void shm_del_shm_seg(shm_seg_ctrl *seg, int keep_size) {
  if (shmctl(seg->seg_id, IPC_RMID, nullptr) != 0 && errno != EINVAL) syserr("shmctl(IPC_RMID)", errno);
  rsrc_mgr_ctrl *m = seg->rm;
  std::string path = key_path(m->rm.rm_name);
  bool kept = false;
  if (keep_size) {
    char text[32];
    std::snprintf(text, sizeof text, "%d %u\n", -1, rm_rt(m)->seg_size);
    kept = mk_key_file(path.c_str(), text) == 0;
  }
  if (!kept && unlink(path.c_str()) != 0) syserr("unlink", errno);
  seg->prev->next = seg->next;
  seg->next->prev = seg->prev;
  seg->eye_catcher = 0;
  std::free(seg);
}

void shm_update_seg_size(rsrc_mgr_ctrl *m) {
  rsrc_mgr_rt *rt = rm_rt(m);
  uint64_t next = uint64_t(rt->seg_size ? rt->seg_size : shm_default_size()) + shm_default_size();
  if (next <= kMaxSegSize) rt->seg_size = static_cast<uint32_t>(next);
}

// One key file "RM<name>SHM" left by an earlier daemon: keep its segment for its manager when
// it is intact and unused, remove it otherwise; the file goes unless the segment was kept.
static void reclaim_one(const char *dir, const char *name, void *) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  std::string fname = name;
  if (fname.size() < 6 || fname.compare(0, 2, "RM") != 0 || fname.compare(fname.size() - 3, 3, "SHM") != 0)
    return;
  std::string rm_name = fname.substr(2, fname.size() - 5);
  std::string path = std::string(dir) + "/" + fname;
  bool keep = false;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    log_entry_int_text(KVQD_2610_112_ER, errno, path.c_str());
  } else {
    char text[32];
    ssize_t n = read(fd, text, 31);
    int e = errno;
    close(fd);
    int32_t id = -1;
    uint32_t size = 0;
    if (n <= 0) {
      syserr("read", n < 0 ? e : 0);
    } else if (shm_parse_key_text(text, static_cast<size_t>(n), &id, &size) == 0) {
      int rmid = cdbi_get_rm_id(rm_name.c_str());
      rsrc_mgr_ctrl *m = rmid >= 0 ? rm_by_id(static_cast<uint32_t>(rmid)) : nullptr;
      if (m) rm_rt(m)->seg_size = size_ok(size) ? size : 0;
      struct shmid_ds ds;
      if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_perm.uid == uid &&
          ds.shm_perm.gid == gid && ds.shm_segsz >= page() && ds.shm_nattch <= 1) {
        void *addr = shmat(id, nullptr, SHM_RDONLY);
        if (addr == reinterpret_cast<void *>(-1)) {
          if (errno != EINVAL) syserr("shmat", errno);
        } else {
          int intact = check_red_zone(static_cast<const uint8_t *>(addr), ds.shm_segsz, rm_name.c_str());
          shmdt(addr);
          if (intact && m && !rm_rt(m)->seg) {
            rm_rt(m)->seg = new_ctrl(id, m);
            if (!size_ok(size)) rm_rt(m)->seg_size = static_cast<uint32_t>(ds.shm_segsz);
            keep = true;
          } else if (intact && !m) {
            shmctl(id, IPC_RMID, nullptr);
          }
        }
      }
    }
  }
  if (!keep) unlink(path.c_str());
}

// "RM<name>SHM.new" left by a daemon that ended while it made a segment: every segment that
// daemon made then, of this user and group, attached by no one and kept for no manager, is
// removed. A segment is taken for it only when its creator is that pid and it was made within
// seconds of the file (a later process with the same pid made its segments later).
static void reclaim_intent(const char *dir, const char *name, void *) {
  std::string fname = name;
  size_t n = fname.size(), k = sizeof kIntent - 1;
  if (n < 6 + k || fname.compare(0, 2, "RM") != 0 || fname.compare(n - 3 - k, 3 + k, std::string("SHM") + kIntent) != 0)
    return;
  std::string path = std::string(dir) + "/" + fname;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  long pid = 0;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char text[32];
    ssize_t got = read(fd, text, sizeof text - 1);
    if (got > 0) {
      text[got] = 0;
      pid = std::strtol(text, nullptr, 10);
    }
  }
  if (fd >= 0) close(fd);
  if (pid > 0 && pid != static_cast<long>(getpid())) {
    struct shm_info info;
    int max = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds *>(&info));
    for (int i = 0; i <= max; ++i) {
      struct shmid_ds ds;
      int id = shmctl(i, SHM_STAT, &ds);
      if (id < 0 || ds.shm_cpid != pid || ds.shm_perm.uid != geteuid() || ds.shm_perm.gid != getegid() ||
          ds.shm_nattch != 0 || listed(id))
        continue;
      long d = static_cast<long>(ds.shm_ctime) - static_cast<long>(st.st_mtime);
      if (d < -2 || d > 2) continue;
      shmctl(id, IPC_RMID, nullptr);
    }
  }
  unlink(path.c_str());
}

void shm_reclaim_shm_segs(void) {
  kvqd_scan_dir(vn::root_path(KVQD_LCK_DIR).c_str(), reclaim_one, nullptr);
  kvqd_scan_dir(vn::root_path(KVQD_LCK_DIR).c_str(), reclaim_intent, nullptr);
}

void shm_chk_shm_segs(void) {
  for (shm_seg_ctrl *s = seg_ctrl_list.next, *next; s != &seg_ctrl_list; s = next) {
    next = s->next;
    if (s->flags & SHM_DAMAGED) continue;
    rsrc_mgr_ctrl *m = s->rm;
    void *addr = shmat(s->seg_id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void *>(-1)) {
      // Gone, or no longer ours to read: that manager's connection ends, the daemon serves on.
      if (errno != EINVAL) syserr("shmat", errno);
      s->flags |= SHM_DAMAGED;
      kvq_close_immediate(m);
      continue;
    }
    if (!check_red_zone(static_cast<const uint8_t *>(addr), page(), m->rm.rm_name)) {
      s->flags |= SHM_DAMAGED;
      char name[320];
      std::snprintf(name, sizeof name, KVQD_RUN_DIR "/rzdump.RM%s.%ld", m->rm.rm_name,
                    static_cast<long>(time(nullptr)));
      std::string path = vn::root_path(name);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        log_entry_int_text(KVQD_2610_113_ER, errno, path.c_str());
      } else {
        ssize_t w = write(fd, addr, page());
        (void)w;
        log_entry_int_text(KVQD_2610_114_ER, s->seg_id, path.c_str());
        close(fd);
      }
    }
    shmdt(addr);
  }
}
