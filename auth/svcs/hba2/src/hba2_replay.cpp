// Replay protection: the time window, the lists of accepted pairs and the ring log.
#include "vn/hba2_replay.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/files.h"
#include "vn/root.h"

hba2_replay_array_desc hba2__replay_arrays[4];
int hba2__noof_replay_arrays;
void (*hba2__feb_hook)(int kind, const char *path, int err, int count);
int (*hba2__ttl_hook)(void);
int (*hba2__filemin_hook)(void);

namespace {

constexpr uint32_t kEntry = 16;
constexpr size_t kBlock = 512;

struct Anchor {
  unsigned state = 0;  // 0x1 file mutex made, 0x2 mapped
  pthread_mutex_t mutex;
  unsigned char *map = nullptr;
  size_t map_len = 0;
  hba2_rlf_header_desc *hdr = nullptr;
  unsigned char *area = nullptr;
  int fd = -1;          // kept open so that the ring can grow
  uint32_t wanted = 0;  // the capacity the setting asks for
  bool atexit_done = false;
} rlf;

std::string path() { return vn::root_path(HBA2_C_RPL_PATH); }
void feb(int kind, int err = 0, int count = 0) {
  if (hba2__feb_hook) hba2__feb_hook(kind, path().c_str(), err, count);
}
int ttl() { return hba2__ttl_hook ? hba2__ttl_hook() : 300; }
int filemin() { return hba2__filemin_hook ? hba2__filemin_hook() : 4096; }

template <class F>
auto retry(F f) {
  decltype(f()) r;
  do r = f();
  while (r < 0 && errno == EINTR);
  return r;
}

// Space counted as available: free blocks beyond one hundredth of all blocks, in 64 bits.
int available(int fd, uint64_t *bytes) {
  struct statvfs v;
  if (fstatvfs(fd, &v) != 0) {
    feb(HBA2_FEB_FSTATFS, errno);
    return -1;
  }
  uint64_t reserve = uint64_t(v.f_blocks) / 100;
  *bytes = uint64_t(v.f_bfree) < reserve ? 0 : (uint64_t(v.f_bfree) - reserve) * uint64_t(v.f_frsize ? v.f_frsize : v.f_bsize);
  return 0;
}

// Appends `n` bytes of filler at `at` in blocks of 512 (each starting 0xff for growth, zeros
// for a new file); returns the bytes written.
uint64_t fill(int fd, off_t at, uint64_t n, bool growth) {
  unsigned char block[kBlock] = {};
  if (growth) block[0] = 0xff;
  uint64_t done = 0;
  while (done < n) {
    size_t k = size_t(n - done < kBlock ? n - done : kBlock);
    ssize_t w = retry([&] { return pwrite(fd, block, k, at + off_t(done)); });
    if (w <= 0) {
      feb(HBA2_FEB_WRITE, errno, int(n - done));
      break;
    }
    done += uint64_t(w);
  }
  return done;
}

// The short-file rule: what was written, rounded down to whole entries; false below 16.
bool settle(int fd, uint64_t base, uint64_t want, uint64_t written, uint64_t *got) {
  if (written == want) {
    *got = want;
    return true;
  }
  if (written < kEntry) return false;
  *got = written / kEntry * kEntry;
  if (*got != written && ftruncate(fd, off_t(base + *got)) != 0) {
    // Only traced by the daemon: the header's capacity is what counts.
  }
  return true;
}

bool write_header(int fd, const hba2_rlf_header_desc &h) {
  if (vn::pwrite_all(fd, &h, sizeof h, 0) == 0) return true;
  feb(HBA2_FEB_WRITE, errno, int(sizeof h));
  return false;
}

// A new, empty log: 0, or 105 with the file removed.
int create_log(int *out_fd, hba2_rlf_header_desc *h) {
  std::string p = path();
  int fd = retry([&] { return open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
  if (fd < 0) {
    feb(errno == ENOSPC || errno == EDQUOT ? HBA2_FEB_NOSPC : HBA2_FEB_CREAT, errno);
    return 105;
  }
  auto fail = [&] {
    close(fd);
    unlink(p.c_str());
    return 105;
  };
  if (retry([&] { return fchown(fd, 0, 0); }) != 0) {
    feb(HBA2_FEB_CHOWN, errno);
    return fail();
  }
  if (retry([&] { return fchmod(fd, 0600); }) != 0) {
    feb(HBA2_FEB_CHMOD, errno);
    return fail();
  }
  uint64_t space = 0;
  if (available(fd, &space) != 0) return fail();
  uint64_t cap = rlf.wanted;
  if (space < cap + HBA2_C_RPL_HDRLEN) {
    cap = space < HBA2_C_RPL_HDRLEN + kEntry ? 0 : (space - HBA2_C_RPL_HDRLEN) / kEntry * kEntry;
    if (cap < kEntry) {
      feb(HBA2_FEB_NOSPC);
      return fail();
    }
  }
  *h = {HBA2_C_RPL_MAGIC, 1, 0, uint32_t(cap), 0, 0};
  if (!write_header(fd, *h)) return fail();
  uint64_t got = 0;
  if (!settle(fd, HBA2_C_RPL_HDRLEN, cap, fill(fd, HBA2_C_RPL_HDRLEN, cap, false), &got)) return fail();
  if (got != cap) {
    h->capacity = uint32_t(got);
    if (!write_header(fd, *h)) return fail();
  }
  fsync(fd);
  *out_fd = fd;
  return 0;
}

// Appends `add` filler bytes to an open log whose header is `h`; false when nothing usable
// was added.
bool grow(int fd, hba2_rlf_header_desc *h, uint64_t add) {
  uint64_t space = 0;
  if (available(fd, &space) != 0) return false;
  if (space < add) add = space / kEntry * kEntry;
  if (add < kEntry) {
    feb(HBA2_FEB_NOSPC);
    return false;
  }
  uint64_t base = HBA2_C_RPL_HDRLEN + uint64_t(h->capacity);
  uint64_t written = fill(fd, off_t(base), add, true), got = 0;
  if (!settle(fd, base, add, written, &got)) {
    if (written != add) feb(HBA2_FEB_NOSPC);
    return false;
  }
  h->capacity += uint32_t(got);
  return write_header(fd, *h);
}

// An existing log: 0 with the file open, 1 when it is unusable (it is then removed by the
// caller), 105 when it cannot even be looked at.
int use_log(const struct stat &st, int *out_fd, hba2_rlf_header_desc *h) {
  if (!S_ISREG(st.st_mode) || st.st_size < HBA2_C_RPL_HDRLEN || (st.st_mode & 022) || st.st_uid != 0) {
    feb(HBA2_FEB_FILE);
    return 1;
  }
  std::string p = path();
  int fd = retry([&] { return open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW); });
  if (fd < 0) {
    feb(HBA2_FEB_OPEN, errno);
    return 1;
  }
  ssize_t n = retry([&] { return pread(fd, h, sizeof *h, 0); });
  if (n < 0) feb(HBA2_FEB_READ, errno);
  // Entries are read and written inside the entry area only: a header that points outside it
  // or between entries is not used as it stands.
  bool bad = n != ssize_t(sizeof *h) || uint64_t(st.st_size) != uint64_t(h->capacity) + HBA2_C_RPL_HDRLEN ||
             h->capacity == 0 || h->capacity % kEntry || h->used > h->capacity || h->used % kEntry ||
             h->write_offset >= h->capacity || h->write_offset % kEntry;
  if (bad) {
    if (n >= 0) feb(HBA2_FEB_FILE);
    close(fd);
    return 1;
  }
  if (h->capacity < rlf.wanted && !grow(fd, h, rlf.wanted - h->capacity)) {
    close(fd);
    return 1;
  }
  fsync(fd);
  *out_fd = fd;
  return 0;
}

void free_lists() {
  for (auto &a : hba2__replay_arrays) {
    for (auto *n = a.head; n;) {
      auto *next = n->next;
      std::memset(n, 0, sizeof *n);
      std::free(n);
      n = next;
    }
    a.head = nullptr;
    a.count = 0;
  }
}

hba2_replay_array_desc &list_of(int64_t time) {
  return hba2__replay_arrays[uint64_t(time) % uint64_t(hba2__noof_replay_arrays)];
}

int nomem(int line) {
  return hba2__set_error(6, HBA2_M_NOMEM, int(sizeof(hba2_replay_node_desc)), HBA2_SRC, line);
}

// Makes the ring larger while the entry it would overwrite is younger than the time-to-live:
// such a pair, once overwritten, would be accepted again after a restart. The entries are laid
// out oldest first in the larger ring. Called with the file mutex held.
bool grow_ring(int64_t now, int t) {
  auto *h = rlf.hdr;
  if (h->used < h->capacity || rlf.fd < 0) return true;
  int64_t oldest;
  std::memcpy(&oldest, rlf.area + h->write_offset, sizeof oldest);
  if (oldest < now - int64_t(t)) return true;
  uint64_t cap = uint64_t(rlf.wanted) * HBA2_C_RPL_GROWTH_CAP;
  if (h->capacity >= cap) return false;
  uint64_t next = uint64_t(h->capacity) * 2 > cap ? cap : uint64_t(h->capacity) * 2;
  uint32_t old = h->capacity;
  if (vn::reserve_file(rlf.fd, 0, off_t(HBA2_C_RPL_HDRLEN + next)) != 0) return false;
  void *m = mremap(rlf.map, rlf.map_len, size_t(HBA2_C_RPL_HDRLEN + next), MREMAP_MAYMOVE);
  if (m == MAP_FAILED) {
    // The file keeps the reserved bytes beyond the capacity its header names; the next
    // start finds its size wrong and replaces it, so cut it back.
    if (ftruncate(rlf.fd, off_t(rlf.map_len)) != 0) return false;
    return false;
  }
  rlf.map = static_cast<unsigned char *>(m);
  rlf.map_len = size_t(HBA2_C_RPL_HDRLEN + next);
  rlf.hdr = reinterpret_cast<hba2_rlf_header_desc *>(rlf.map);
  rlf.area = rlf.map + HBA2_C_RPL_HDRLEN;
  uint32_t wo = rlf.hdr->write_offset;
  std::vector<unsigned char> tmp(rlf.area, rlf.area + old);
  std::memcpy(rlf.area, tmp.data() + wo, old - wo);
  std::memcpy(rlf.area + (old - wo), tmp.data(), wo);
  std::memset(rlf.area + old, 0, size_t(next - old));
  rlf.hdr->capacity = uint32_t(next);
  rlf.hdr->write_offset = old;
  rlf.hdr->used = old;
  return true;
}

}  // namespace

int hba2__replay_protection_init(void) {
  hba2__noof_replay_arrays = 0;
  for (auto &a : hba2__replay_arrays) {
    if (pthread_mutex_init(&a.mutex, nullptr) != 0) break;
    a.count = 0;
    a.head = nullptr;
    ++hba2__noof_replay_arrays;
  }
  if (hba2__noof_replay_arrays == 0) {
    int rc = hba2__set_error(23, HBA2_M_MUTEX, HBA2_SRC, __LINE__);
    feb(HBA2_FEB_MUTEX, EAGAIN);
    return rc;
  }
  int want = filemin();
  rlf.wanted = uint32_t(want > 0 && want < (1 << 22) ? want : 4096) * kEntry;
  std::string p = path();
  int fd = -1;
  hba2_rlf_header_desc h{};
  for (int removals = 0, replaced = 0;;) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        feb(HBA2_FEB_STAT, errno);
        return 105;
      }
      if (create_log(&fd, &h)) return 105;
      break;
    }
    int rc = use_log(st, &fd, &h);
    if (rc == 0) break;
    feb(HBA2_FEB_UNLINK);
    // A log that cannot be removed is tried once more, then the set-up fails; so does one
    // that keeps coming back in place of the removed one.
    if ((unlink(p.c_str()) != 0 && ++removals > 1) || ++replaced > 4) return 105;
  }
  if (int rc = pthread_mutex_init(&rlf.mutex, nullptr)) {
    close(fd);
    return rc;
  }
  rlf.state = 0x1;
  size_t len = size_t(HBA2_C_RPL_HDRLEN) + h.capacity;
  void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    feb(HBA2_FEB_MMAP, errno);
    close(fd);
    return 0;  // the lists alone: nothing survives a restart
  }
  rlf.map = static_cast<unsigned char *>(m);
  rlf.map_len = len;
  rlf.hdr = reinterpret_cast<hba2_rlf_header_desc *>(rlf.map);
  rlf.area = rlf.map + HBA2_C_RPL_HDRLEN;
  rlf.fd = fd;
  rlf.state |= 0x2;
  if (!rlf.atexit_done) {
    std::atexit(vnhba2__replay_protection_end);
    rlf.atexit_done = true;
  }
  int64_t now = time(nullptr);
  for (uint32_t off = 0; off < rlf.hdr->used; off += kEntry) {
    int64_t t;
    uint64_t n;
    std::memcpy(&t, rlf.area + off, 8);
    std::memcpy(&n, rlf.area + off + 8, 8);
    if (t >= now - int64_t(ttl()))
      if (int rc = hba2__replay_add_info_tolist(t, n, &list_of(t))) return rc;
  }
  return 0;
}

int hba2__replay_add_info_tolist(int64_t time, uint64_t nonce, hba2_replay_array_desc *list) {
  auto *node = static_cast<hba2_replay_node_desc *>(std::calloc(1, sizeof(hba2_replay_node_desc)));
  if (!node) return nomem(__LINE__);
  node->time = time;
  node->nonce = nonce;
  hba2_replay_node_desc *at = list->head, *last = nullptr;
  while (at && at->time < time) {
    last = at;
    at = at->next;
  }
  node->prev = last;
  node->next = at;
  if (at) at->prev = node;
  if (last) last->next = node;
  else list->head = node;
  ++list->count;
  return 0;
}

int hba2__replay_log_info_tofile(int64_t time, uint64_t nonce) {
  if ((rlf.state & 0x3) != 0x3) return 0;
  if (int rc = pthread_mutex_lock(&rlf.mutex)) return hba2__set_error(23, HBA2_M_LOCK, rc, HBA2_SRC, __LINE__);
  grow_ring(::time(nullptr), ttl());
  auto *h = rlf.hdr;
  std::memcpy(rlf.area + h->write_offset, &time, 8);
  std::memcpy(rlf.area + h->write_offset + 8, &nonce, 8);
  if (h->used < h->capacity) h->used += kEntry;
  h->write_offset += kEntry;
  if (h->write_offset >= h->capacity) h->write_offset = 0;
  pthread_mutex_unlock(&rlf.mutex);
  return 0;
}

int hba2__verify_creds_replay(const hba2_cred_desc *cred) {
  int t = ttl();
  if (t == 0) return 0;
  const char *owner = cred->owner.value && cred->owner.length > 0 ? static_cast<const char *>(cred->owner.value) : "";
  int64_t now = time(nullptr);
  // In 64 bits: a time far from now must not wrap into the window.
  int64_t skew = cred->time > now ? cred->time - now : now - cred->time;
  if (cred->time < now - int64_t(t) || cred->time > now + int64_t(t) || skew < 0)
    return hba2__set_error(33, HBA2_M_SKEW, owner, skew > INT32_MAX || skew < 0 ? INT32_MAX : int(skew), HBA2_SRC,
                           __LINE__);
  if (hba2__noof_replay_arrays == 0) return hba2__set_error(23, HBA2_M_LOCK, EINVAL, HBA2_SRC, __LINE__);
  auto &l = list_of(cred->time);
  if (int rc = pthread_mutex_lock(&l.mutex)) return hba2__set_error(23, HBA2_M_LOCK, rc, HBA2_SRC, __LINE__);
  while (l.head && l.head->time < now - int64_t(t)) {
    auto *n = l.head;
    l.head = n->next;
    if (l.head) l.head->prev = nullptr;
    --l.count;
    std::memset(n, 0, sizeof *n);
    std::free(n);
  }
  hba2_replay_node_desc *at = l.head, *last = nullptr;
  for (; at && at->time <= cred->time; last = at, at = at->next) {
    if (at->time == cred->time && at->nonce == cred->nonce) {
      pthread_mutex_unlock(&l.mutex);
      return hba2__set_error(13, HBA2_M_REPLAY, owner, static_cast<unsigned long long>(cred->nonce), HBA2_SRC,
                             __LINE__);
    }
  }
  auto *node = static_cast<hba2_replay_node_desc *>(std::calloc(1, sizeof(hba2_replay_node_desc)));
  if (!node) {
    pthread_mutex_unlock(&l.mutex);
    return nomem(__LINE__);
  }
  node->time = cred->time;
  node->nonce = cred->nonce;
  node->prev = last;
  node->next = at;
  if (at) at->prev = node;
  if (last) last->next = node;
  else l.head = node;
  ++l.count;
  hba2__replay_log_info_tofile(cred->time, cred->nonce);
  pthread_mutex_unlock(&l.mutex);
  return 0;
}

void vnhba2__replay_protection_end(void) {
  if ((rlf.state & 0x3) == 0x3) {
    msync(rlf.map, rlf.map_len, MS_SYNC);
    munmap(rlf.map, rlf.map_len);
    pthread_mutex_destroy(&rlf.mutex);
    rlf.state = 0;
    rlf.map = nullptr;
    rlf.hdr = nullptr;
    rlf.area = nullptr;
  }
  if (rlf.fd >= 0) close(rlf.fd);
  rlf.fd = -1;
}

void hba2__replay_reset(void) {
  vnhba2__replay_protection_end();
  if (rlf.state & 0x1) pthread_mutex_destroy(&rlf.mutex);
  rlf.state = 0;
  free_lists();
  for (int i = 0; i < hba2__noof_replay_arrays; ++i) pthread_mutex_destroy(&hba2__replay_arrays[i].mutex);
  hba2__noof_replay_arrays = 0;
}

const hba2_rlf_header_desc *hba2__replay_header(void) { return (rlf.state & 0x2) ? rlf.hdr : nullptr; }
