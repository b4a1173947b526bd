// The mechanism layer's process state: vnsec.cfg, the plug-in table, mechanism data of
// service tokens and the saved per-thread error.
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "vn/sec_seterr.h"
#include "vn/cu_error.h"
#include "vn/root.h"
#include "vn/sec_mal.h"

// Finds and parses the configuration, turns its records into plug-in table entries, loads
// plug-ins, ties entries to tokens and keeps one saved error per thread. SEC_STATE holds the
// configuration list and the table. sec__read_reserve_select drives a refresh: a changed file is
// parsed into a sorted list, entries in use are marked unconfirmed, and each record then confirms
// or creates its entry. The two lookups by code or name take SEC_STATE.lock themselves, while the
// refresh and load functions take no lock. sec__init_once has to come first, since it sets up the
// lock, the table and the error key.
sec_state_desc SEC_STATE;
pthread_once_t sec__init_once_block = PTHREAD_ONCE_INIT;

namespace {

pthread_key_t sec__error_key;
// Stays false when the key could not be created; the error functions test it before they touch
// sec__error_key.
bool sec__error_ok = false;

// A configuration file is a few lines; anything larger is refused before it is read.
constexpr int64_t kMaxCfgSize = 1 << 20;

// One saved error of one thread. The record owns errp until sec__error_retrieve hands it back or
// sec__error_cleanup releases it.
struct sec_error_s {
  int32_t rc;
  sec_mal_status_desc st;
  cu_error_t *errp;
};

// Runs as the key's destructor at thread exit and is also called directly by sec__error_clear,
// which may pass null.
void sec__error_cleanup(void *p) {
  auto *e = static_cast<sec_error_s *>(p);
  if (!e) return;
  cu_rel_error_1(e->errp);
  std::free(e);
}

char *dup(const char *s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  char *p = static_cast<char *>(std::malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

// Null matches nothing, not even another null, so two absent strings count as different.
bool same(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// An unsigned number filling the whole field: decimal, 0x hexadecimal or 0 octal.
bool parse_u32(const std::string &f, uint32_t &v) {
  // strtoull would accept leading blanks and a sign, turning "-1" into a huge value, so the first
  // character must be a digit.
  if (f.empty() || !std::isdigit(static_cast<unsigned char>(f[0]))) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long x = std::strtoull(f.c_str(), &end, 0);
  // The whole field must be consumed: "010" gives 8 and "0x10" gives 16, but "08" stops at the 8
  // and is refused, as is 4294967296, one above the limit.
  if (errno || *end || x > UINT32_MAX) return false;
  v = static_cast<uint32_t>(x);
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

void free_rec(sec_config_rec_t r) {
  if (!r) return;
  std::free(r->name);
  std::free(r->zname);
  std::free(r->path);
  std::free(r);
}

int cfg_error() { return vnsec_set_error(21, VNSEC_M_MECH_CFG); }

}  // namespace

extern "C" {

// Zeroes the whole state, so it belongs behind sec__init_once rather than in ordinary calls.
// Returns 1 when the error key exists and 0 otherwise.
int sec__cts_init(void) {
  std::memset(&SEC_STATE, 0, sizeof SEC_STATE);
  sec__simple_init(&SEC_STATE.lock);
  for (auto &e : SEC_STATE.mpms.entries) {
    sec__simple_init(&e.lock);
    // Must follow the memset, which would otherwise overwrite the all-ones start value with zeros.
    for (auto &s : e.symtble) s = ~uintptr_t{0};
  }
  const char *env = std::getenv("VN_SEC_CONFIG");
  std::string path;
  // A non-empty variable wins without a check that the file exists and is used as given, without
  // vn::root_path. Of the two built-in places the second is taken only when stat fails on the
  // first.
  if (env && *env) {
    path = env;
  } else {
    path = vn::root_path("/var/vn/cfg/vnsec.cfg");
    struct stat st;
    if (stat(path.c_str(), &st) != 0) path = vn::root_path("/usr/sbin/vorn/cfg/vnsec.cfg");
  }
  // The copy can be null when memory runs out; sec__check_cfg_file tests for that before the name
  // is used.
  SEC_STATE.config.fname = dup(path.c_str());
  sec__error_ok = pthread_key_create(&sec__error_key, sec__error_cleanup) == 0;
  return sec__error_ok ? 1 : 0;
}

static void init_once_routine() { sec__cts_init(); }
void sec__init_once(void) { pthread_once(&sec__init_once_block, init_once_routine); }

int sec__check_cfg_file(int64_t *mtime, int64_t *size) {
  *mtime = 0;
  *size = 0;
  struct stat st;
  if (!SEC_STATE.config.fname || stat(SEC_STATE.config.fname, &st) != 0) return cfg_error();
  *mtime = static_cast<int64_t>(st.st_mtime);
  *size = static_cast<int64_t>(st.st_size);
  return 0;
}

void sec__free_config_recs(sec_config_rec_t recs) {
  while (recs) {
    sec_config_rec_t n = recs->next;
    free_rec(recs);
    recs = n;
  }
}

// Returns 0 with *out null for a blank or comment line, so callers must test both the result and
// the record. On success the caller owns the record.
int sec__parse_config_rec(const char *line, sec_config_rec_t *out) {
  *out = nullptr;
  size_t i = 0, n = std::strlen(line);
  while (i < n && blank(line[i])) ++i;
  if (i == n || line[i] == '#') return 0;
  if (!std::isalnum(static_cast<unsigned char>(line[i]))) return cfg_error();
  // Four fields, each ended by white space.
  std::string f[4];
  for (int k = 0; k < 4; ++k) {
    while (i < n && blank(line[i])) ++i;
    size_t s = i;
    while (i < n && !blank(line[i])) ++i;
    // White space must follow the fourth field too, even when no flags come after it: "10 abc 5
    // /p" is refused, while the same line with one trailing blank is accepted.
    if (i == s || i == n) return cfg_error();  // missing field, or nothing after it
    f[k].assign(line + s, i - s);
  }
  uint32_t prio, code;
  if (!parse_u32(f[0], prio) || !parse_u32(f[2], code) ||
      !std::isalpha(static_cast<unsigned char>(f[1][0])))
    return cfg_error();
  while (i < n && blank(line[i])) ++i;
  uint32_t flags = 0;
  std::string zname;
  bool has_zname = false;
  // Flag letters form one word, in either case, and unlisted letters are skipped. "iz[a b]u" sets
  // all three flags with zname "a b": the jump past ']' lets the brackets hold a blank. Text after
  // the word is ignored.
  while (i < n && !blank(line[i])) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i++])));
    if (c == 'i') flags |= SEC_CFG_F_I;
    else if (c == 'u') flags |= SEC_CFG_F_U;
    else if (c == 'z') {
      if (i >= n || line[i] != '[') return cfg_error();
      const char *close = static_cast<const char *>(std::memchr(line + i + 1, ']', n - i - 1));
      if (!close) return cfg_error();
      zname.assign(line + i + 1, close);
      // "z[]" sets the Z flag but leaves zname null, so the flag alone does not promise a name.
      has_zname = !zname.empty();
      flags |= SEC_CFG_F_Z;
      i = static_cast<size_t>(close - line) + 1;
    }
  }
  // calloc leaves prev and next null and lets free_rec release a half-filled record.
  auto *r = static_cast<sec_config_rec_t>(std::calloc(1, sizeof(sec_config_rec_desc)));
  if (!r) return vnsec_set_error(6, VNSEC_M_MECH_ALLOC);
  r->code = code;
  r->priority = prio;
  r->flags = flags;
  r->name = dup(f[1].c_str());
  r->path = dup(f[3].c_str());
  r->zname = has_zname ? dup(zname.c_str()) : nullptr;
  if (!r->name || !r->path || (has_zname && !r->zname)) {
    free_rec(r);
    return vnsec_set_error(6, VNSEC_M_MECH_ALLOC);
  }
  *out = r;
  return 0;
}

// Builds a list in ascending priority, in which code, name and priority are each unique. The
// caller owns it on success; on failure *recs stays null and nothing is kept.
int sec__read_config_file(int64_t size, sec_config_rec_t *recs, int32_t *count) {
  *recs = nullptr;
  *count = 0;
  // size comes from an earlier stat, so it is checked before it sets the buffer length.
  if (size < 0 || size > kMaxCfgSize) return cfg_error();
  int fd = ::open(SEC_STATE.config.fname, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cfg_error();
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t k = ::read(fd, text.data() + got, text.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  ::close(fd);
  // A file that shrank after the stat gives fewer bytes than expected and is refused rather than
  // parsed in part.
  if (got != text.size()) return cfg_error();
  // NUL bytes end the text as they would end a C string.
  text.resize(std::strlen(text.c_str()));
  sec_config_rec_t head = nullptr;
  int32_t kept = 0;
  int rc = 0;
  size_t pos = 0;
  while (rc == 0 && pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    sec_config_rec_t r = nullptr;
    // A parse error also takes this continue; the loop condition then sees rc and ends the loop.
    if ((rc = sec__parse_config_rec(line.c_str(), &r)) != 0 || !r) continue;
    sec_config_rec_t at = nullptr, last = nullptr;
    // The scan runs to the end even after the insertion point is known, because a duplicate code
    // or name may sit further on.
    for (sec_config_rec_t k = head; k; k = k->next) {
      if (k->code == r->code || same(k->name, r->name)) {
        // The message uses r's name and code, so r is freed only after this call.
        rc = vnsec_set_error(21, VNSEC_M_MECH_DUP_MPM, r->name, r->code, k->name, k->code);
        break;
      }
      if (k->priority == r->priority) {
        rc = vnsec_set_error(21, VNSEC_M_MECH_DUP_PRIO, r->name, r->code, k->name, k->code,
                       static_cast<int>(r->priority));
        break;
      }
      // The first record with a higher priority becomes the successor: with 10 and 30 in the list,
      // 20 goes in before 30. If none is higher, the new record follows last.
      if (!at && k->priority > r->priority) at = k;
      last = k;
    }
    if (rc) {
      free_rec(r);
      break;
    }
    if (at) {
      r->next = at;
      r->prev = at->prev;
      if (at->prev) at->prev->next = r;
      else head = r;
      at->prev = r;
    } else {
      r->prev = last;
      if (last) last->next = r;
      else head = r;
    }
    ++kept;
  }
  if (rc == 0 && kept == 0) {
    // Only comments are a valid (empty) configuration; only white space is not.
    bool any = false;
    for (char c : text) any = any || !std::isspace(static_cast<unsigned char>(c));
    if (!any) rc = cfg_error();
  }
  if (rc) {
    sec__free_config_recs(head);
    return rc;
  }
  *recs = head;
  *count = kept;
  return 0;
}

// Returns 1 when the file is no newer than the last successful read, 0 after a new list is in
// place, otherwise an error.
int sec__read_config(void) {
  sec_config_desc &c = SEC_STATE.config;
  int64_t mtime, size;
  int rc = sec__check_cfg_file(&mtime, &size);
  if (rc == 0) {
    if (c.rtime != 0 && c.rtime >= mtime) return 1;
    sec_config_rec_t recs = nullptr;
    int32_t count = 0;
    rc = sec__read_config_file(size, &recs, &count);
    if (rc == 0) {
      // The old list is dropped only once the new one has parsed, so a rejected file leaves the
      // former records and rtime in place.
      sec__free_config_recs(c.cfg_recs);
      c.cfg_recs = recs;
      c.count = count;
      c.rtime = now();
    }
  }
  // Runs after failures as well as after a new read. Every entry in use stays unusable until
  // sec__reserve_mpm meets its record again, which is how a plug-in removed from the file drops
  // out.
  for (int i = 0; i < SEC_MPM_MAX; ++i)
    if (SEC_STATE.mpms.entries[i].state) SEC_STATE.mpms.entries[i].state |= SEC_MPM_UNCONFIRMED;
  return rc;
}

// The LOADED bit plays no part: an entry can be usable before its plug-in is opened.
int sec__mpm_usable(const sec_mpm_entry_desc *e) {
  return e && (e->state & SEC_MPM_RESERVED) &&
         !(e->state & (SEC_MPM_INCONSISTENT | SEC_MPM_UNCONFIRMED));
}

// Finds the entry with the record's code and brings its strings up to date, or fills a new slot.
// Entries point at their own copies, so the configuration list can be freed later.
int sec__reserve_mpm(sec_config_rec_t rec, sec_mpm_entry_t *entry) {
  *entry = nullptr;
  sec_mpm_desc &t = SEC_STATE.mpms;
  int slot = -1;
  if (t.count > 0) {
    int first_free = -1, last_used = -1, met = 0, visited = 0;
    // Stops once all entries in use have been met, so free slots beyond the last one are not seen
    // here; last_used covers them.
    for (int i = 0; i < SEC_MPM_MAX && met < t.count; ++i, ++visited) {
      sec_mpm_entry_desc &e = t.entries[i];
      if (e.state == 0) {
        if (first_free < 0) first_free = i;
        continue;
      }
      ++met;
      last_used = i;
      if (e.code != rec->code) continue;
      char *old_name = nullptr, *old_path = nullptr;
      bool name_set = false, path_set = false;
      if (!same(e.name, rec->name)) {
        // A loaded plug-in keeps its old name. The entry is marked and the scan goes on, so the
        // changed record can end up in a slot of its own.
        if (e.object) {
          e.state |= SEC_MPM_INCONSISTENT;
          continue;
        }
        char *n = dup(rec->name);
        if (!n) return vnsec_set_error(6, VNSEC_M_MECH_NOMEM, "sec__reserve_mpm[1]", (int)std::strlen(rec->name) + 1);
        // The old string is held until every copy has succeeded, so that a later allocation
        // failure can put it back.
        old_name = e.name;
        e.name = n;
        name_set = true;
      }
      if (!same(e.path, rec->path)) {
        if (e.object) {
          e.state = SEC_MPM_INCONSISTENT;
          continue;
        }
        char *p = dup(rec->path);
        if (!p) {
          if (name_set) {
            std::free(e.name);
            e.name = old_name;
          }
          return vnsec_set_error(6, VNSEC_M_MECH_NOMEM, "sec__reserve_mpm[2]", (int)std::strlen(rec->path) + 1);
        }
        old_path = e.path;
        e.path = p;
        path_set = true;
      }
      // Two null names also come here, because same() rejects nulls; the replacement then just
      // stores null again.
      if (!same(e.zname, rec->zname)) {
        char *z = rec->zname ? dup(rec->zname) : nullptr;
        if (rec->zname && !z) {
          if (name_set) std::free(e.name), e.name = old_name, old_name = nullptr;
          if (path_set) std::free(e.path), e.path = old_path, old_path = nullptr;
          return vnsec_set_error(6, VNSEC_M_MECH_NOMEM, e.zname ? "sec__reserve_mpm[4]" : "sec__reserve_mpm[3]",
                           (int)std::strlen(rec->zname) + 1);
        }
        // The last step that can fail is past, so the old zname needs no rollback.
        std::free(e.zname);
        e.zname = z;
      }
      std::free(old_name);
      std::free(old_path);
      // RESERVED and LOADED survive; only the two bits that block use are cleared.
      e.state &= ~(SEC_MPM_INCONSISTENT | SEC_MPM_UNCONFIRMED);
      *entry = &e;
      return 0;
    }
    // A gap is reused first: with slots 0 and 2 in use, slot 1 is taken. With 0 and 1 in use there
    // is no gap, so last_used + 1 gives 2.
    if (first_free >= 0) slot = first_free;
    else if (visited >= SEC_MPM_MAX || last_used + 1 >= SEC_MPM_MAX) return cfg_error();
    else slot = last_used + 1;
  } else {
    slot = 0;
  }
  sec_mpm_entry_desc &e = t.entries[slot];
  char *n = dup(rec->name);
  if (!n) return vnsec_set_error(6, VNSEC_M_MECH_NOMEM, "sec__reserve_mpm[5]", (int)std::strlen(rec->name) + 1);
  char *p = dup(rec->path);
  char *z = rec->zname ? dup(rec->zname) : nullptr;
  // All copies are made before the entry is touched, so a failure leaves the slot free with state
  // 0.
  if (!p || (rec->zname && !z)) {
    std::free(n);
    std::free(p);
    std::free(z);
    return vnsec_set_error(6, VNSEC_M_MECH_NOMEM, "sec__reserve_mpm[6]", (int)std::strlen(rec->path) + 1);
  }
  e.code = rec->code;
  e.name = n;
  e.path = p;
  e.zname = z;
  e.object = nullptr;
  e.state = SEC_MPM_RESERVED;
  ++t.count;
  *entry = &e;
  return 0;
}

// Returns a null-terminated array in slot order, which need not be priority order. The caller
// frees the array but not the entries, which belong to the table.
int sec__select_mpms(sec_mpm_entry_t **list) {
  *list = nullptr;
  // The extra element is the terminator, left null by calloc.
  size_t bytes = sizeof(sec_mpm_entry_t) * static_cast<size_t>(SEC_STATE.mpms.count + 1);
  auto *l = static_cast<sec_mpm_entry_t *>(std::calloc(1, bytes));
  if (!l) return vnsec_set_error(6, VNSEC_M_MECH_NOMEM, "sec__select_mpms", (int)bytes);
  int k = 0;
  for (int i = 0, met = 0; i < SEC_MPM_MAX && met < SEC_STATE.mpms.count; ++i) {
    sec_mpm_entry_desc &e = SEC_STATE.mpms.entries[i];
    if (!e.state) continue;
    ++met;
    if (sec__mpm_usable(&e)) l[k++] = &e;
  }
  *list = l;
  return 0;
}

int sec__read_reserve_select(sec_mpm_entry_t **list) {
  int rc = sec__read_config();
  if (rc == 1) {
    // An unchanged file is no error: the table already reflects it, so only the selection remains.
    rc = 0;
  } else if (rc == 0) {
    // Stops at the first record that fails; entries of later records then remain unconfirmed.
    for (sec_config_rec_t r = SEC_STATE.config.cfg_recs; r && rc == 0; r = r->next) {
      sec_mpm_entry_t e;
      rc = sec__reserve_mpm(r, &e);
    }
  }
  if (rc == 0 && list) rc = sec__select_mpms(list);
  return rc;
}

static void sec__load_mpm_cleanup(void *p) {
  auto *e = static_cast<sec_mpm_entry_t>(p);
  if (e->object) dlclose(e->object);
  e->object = nullptr;
}

// Returns 0 with an open descriptor the caller must close, or an errno value with *fd at -1.
int sec__open_mpm_file(const char *path, int *fd) {
  *fd = -1;
  int f = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (f < 0) return path ? errno : EINVAL;
  struct stat st;
  int err = 0;
  if (fstat(f, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode) || st.st_size == 0) err = ENOENT;
  else if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & S_IWOTH)) err = EPERM;
  if (err) {
    ::close(f);
    return err;
  }
  *fd = f;
  return 0;
}

void *sec__dlopen_mpm_fd(int fd, const char *path) {
  // Loaded by its path (a name like /proc/self/fd/N would alias whatever was loaded under it
  // before), then kept only when the loader mapped the very file that was checked.
  struct stat want;
  // The caller keeps fd open through the comparison, so the checked inode cannot be freed and its
  // number given to another file.
  if (fstat(fd, &want) != 0) return nullptr;
  dlerror();
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) return nullptr;
  struct link_map *lm = nullptr;
  struct stat got;
  if (dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_name || stat(lm->l_name, &got) != 0 ||
      got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
    dlclose(h);
    // Set after dlclose, which may change errno itself; sec__load_mpm reads it as the cause.
    errno = EPERM;
    return nullptr;
  }
  return h;
}

// Opens and checks the file, maps it, then runs its mpm_init. The descriptor stays open until the
// end, because the mapped file is compared with it.
int sec__load_mpm(sec_mpm_entry_t e) {
  if (!e || !e->path) return vnsec_set_error(22, VNSEC_M_MECH_MPM_STAT, "", EINVAL);
  int rc = 0, fd = -1;
  int err = sec__open_mpm_file(e->path, &fd);
  if (err) {
    rc = vnsec_set_error(22, VNSEC_M_MECH_MPM_STAT, e->path, err);
    sec__trace_mpm_load(234, e, err, nullptr);
  } else if (!(e->object = sec__dlopen_mpm_fd(fd, e->path))) {
    // errno is saved first, since the calls that follow may overwrite it.
    int why = errno;
    const char *m = dlerror();
    rc = vnsec_set_error(22, VNSEC_M_MECH_MPM_DLOPEN, e->path, why, m ? m : "<no error message>");
    sec__trace_mpm_load(235, e, why, m);
  } else {
    sec__trace_mpm_load(238, e, 0, nullptr);
    // Clears any stale message, so that text fetched after dlsym belongs to dlsym.
    dlerror();
    void *sym = dlsym(e->object, "mpm_init");
    if (!sym) {
      const char *m = dlerror();
      rc = vnsec_set_error(22, VNSEC_M_MECH_MPM_DLSYM, e->path, errno, m ? m : "<no error message>");
      sec__trace_mpm_load(233, e, 0, nullptr);
      dlclose(e->object);
      e->object = nullptr;
    } else {
      sec__trace_mpm_load(232, e, 0, nullptr);
      auto init = reinterpret_cast<void (*)(void)>(sym);
      // If the thread is cancelled inside init, the handler closes the library and clears object.
      // On a normal return, pop(0) removes the handler without running it.
      pthread_cleanup_push(sec__load_mpm_cleanup, e);
      init();
      pthread_cleanup_pop(0);
      e->ltime = now();
      sec__trace_mpm_load(239, e, 0, nullptr);
    }
  }
  if (fd >= 0) ::close(fd);
  // Set after a failed attempt as well, so the return value, not this bit, tells how the load
  // went.
  e->state |= SEC_MPM_LOADED;
  return rc;
}

static void unlock_state(void *) { pthread_mutex_unlock(&SEC_STATE.lock); }

// Returns the first entry in use with this code, whatever its other state bits, or null. Entries
// sit in a fixed array, so the pointer stays valid after the unlock.
sec_mpm_entry_t sec__get_mpm_entry(uint32_t code) {
  sec__init_once();
  // Declared before pthread_cleanup_push, because that macro and its pop form a block of their
  // own.
  sec_mpm_entry_t found = nullptr;
  pthread_mutex_lock(&SEC_STATE.lock);
  pthread_cleanup_push(unlock_state, nullptr);
  for (int i = 0, met = 0; i < SEC_MPM_MAX && met < SEC_STATE.mpms.count && !found; ++i) {
    sec_mpm_entry_desc &e = SEC_STATE.mpms.entries[i];
    if (!e.state) continue;
    ++met;
    if (e.code == code) found = &e;
  }
  // The argument 1 runs the handler, so this is the normal unlock; cancellation in between runs
  // the same handler.
  pthread_cleanup_pop(1);
  return found;
}

// Variants 2 and 3: the entry by code or mnemonic among the entries in use.
static int lookup_entry(const uint32_t *code, const char *name, sec_mpm_entry_t *out) {
  *out = nullptr;
  pthread_mutex_lock(&SEC_STATE.lock);
  pthread_cleanup_push(unlock_state, nullptr);
  for (int i = 0, met = 0; i < SEC_MPM_MAX && met < SEC_STATE.mpms.count && !*out; ++i) {
    sec_mpm_entry_desc &e = SEC_STATE.mpms.entries[i];
    if (!e.state) continue;
    ++met;
    // A non-null code decides the search and name is then ignored.
    if (code ? e.code == *code : same(e.name, name)) *out = &e;
  }
  pthread_cleanup_pop(1);
  if (!*out) return vnsec_set_error(8, VNSEC_M_MECH_BADCODE);
  if ((*out)->state & (SEC_MPM_INCONSISTENT | SEC_MPM_UNCONFIRMED)) {
    char hex[16];
    if (code) std::snprintf(hex, sizeof hex, "%08X", *code);
    // Copied before *out is cleared, because the message still needs the state.
    uint32_t st = (*out)->state;
    *out = nullptr;
    return vnsec_set_error(8, VNSEC_M_MECH_MPM_STATE, code ? hex : name, st);
  }
  return 0;
}

// Puts new, zeroed data at the head of the token's list, which then owns it. The entry is only
// referenced, and no lock is taken.
static int attach(sec_mal_token_t token, sec_mpm_entry_t entry, sec_mech_data_t *data) {
  auto *d = static_cast<sec_mech_data_t>(std::calloc(1, sizeof(sec_mech_data_desc)));
  if (!d) return vnsec_set_error(6, VNSEC_M_MECH_ALLOC);
  d->mpm = entry;
  d->next = token->mdata_list;
  token->mdata_list = d;
  *data = d;
  return 0;
}

int sec__check_mech_data(sec_mal_token_t token, sec_mpm_entry_t entry, sec_mech_data_t *data) {
  *data = nullptr;
  // Existing data is reused, so repeated calls for one entry do not add duplicates.
  for (sec_mech_data_t d = token->mdata_list; d; d = d->next)
    if (d->mpm == entry) return *data = d, 0;
  return attach(token, entry, data);
}

int sec__check_mech_data2(sec_mal_token_t token, uint32_t code, sec_mech_data_t *data) {
  *data = nullptr;
  // Data already on the token is returned without looking at the entry's state. The null test
  // matters because sec__check_mech_data stores the entry it is given as it is.
  for (sec_mech_data_t d = token->mdata_list; d; d = d->next)
    if (d->mpm && d->mpm->code == code) return *data = d, 0;
  sec_mpm_entry_t e;
  int rc = lookup_entry(&code, nullptr, &e);
  return rc ? rc : attach(token, e, data);
}

int sec__check_mech_data3(sec_mal_token_t token, const char *mnemonic, sec_mech_data_t *data) {
  *data = nullptr;
  for (sec_mech_data_t d = token->mdata_list; d; d = d->next)
    if (d->mpm && same(d->mpm->name, mnemonic)) return *data = d, 0;
  sec_mpm_entry_t e;
  int rc = lookup_entry(nullptr, mnemonic, &e);
  return rc ? rc : attach(token, e, data);
}

int sec__error_capture(int rc, const sec_mal_status_desc *status) {
  sec__init_once();
  // The first error wins: while one is saved, later captures on this thread return 0 and change
  // nothing.
  if (!sec__error_ok || pthread_getspecific(sec__error_key)) return 0;
  auto *e = static_cast<sec_error_s *>(std::calloc(1, sizeof(sec_error_s)));
  if (!e) return vnsec_set_error(6, VNSEC_M_MECH_ALLOC);
  e->rc = rc;
  if (status) e->st = *status;
  cu_get_error_1(&e->errp);
  pthread_setspecific(sec__error_key, e);
  return 0;
}

// Hands the saved error back and empties the slot, so a second call yields zeros. status must not
// be null, unlike in sec__error_clear.
int sec__error_retrieve(int *rc, sec_mal_status_t status) {
  sec__init_once();
  std::memset(status, 0, sizeof *status);
  *rc = 0;
  if (!sec__error_ok) {
    status->maj_stat = 25;
    return 0;
  }
  auto *e = static_cast<sec_error_s *>(pthread_getspecific(sec__error_key));
  if (!e) return 0;
  *rc = e->rc;
  *status = e->st;
  cu_pset_error_1(e->errp);
  // Frees only the record: errp has just gone to cu_pset_error_1, and sec__error_cleanup would
  // release it.
  std::free(e);
  pthread_setspecific(sec__error_key, nullptr);
  return 0;
}

void sec__error_clear(sec_mal_status_t status) {
  sec__init_once();
  if (status) std::memset(status, 0, sizeof *status);
  if (!sec__error_ok) return;
  sec__error_cleanup(pthread_getspecific(sec__error_key));
  // Without this the key would keep a freed pointer, and the destructor would free it again at
  // thread exit.
  pthread_setspecific(sec__error_key, nullptr);
}

// Frees what the structure points to, not the structure itself. Zeroing it afterwards makes a
// second call harmless.
void sec__free_privset_info(sec_privset_info_t ps) {
  if (!ps) return;
  std::free(ps->name);
  std::free(ps->mname);
  for (int i = 0; i < ps->gcount && ps->groups; ++i) std::free(ps->groups[i].value);
  std::free(ps->groups);
  std::memset(ps, 0, sizeof *ps);
}

}  // extern "C"
