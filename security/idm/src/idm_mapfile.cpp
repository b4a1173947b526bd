// Identity map files: which of the three count, their entries for one mechanism, and noticing
// when one changed, appeared or disappeared.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "idm_trace.h"
#include "vn/sec_seterr.h"
#include "vn/tr.h"
#include "vn/mss_files.h"
#include "vn/root.h"
#include "vn/sec_idm.h"

namespace {

// Builds the list of map entries for one mechanism and rereads the files only when the record of
// names, times and flags shows a change. idm__native_read_mapfiles makes that record on first use,
// tests each file against it, then opens, read-locks and parses the files in use, in the order of
// this table, into one list. The record carries state from call to call, so callers must pass the
// same one again. Nothing here locks the record or the list; idm__native_map_identity calls with
// its mechanism's mutex held.
const char *const kMapFiles[IDM_MAPFILE_COUNT] = {
    "/var/vn/cfg/vnsec_map.local",
    "/var/vn/cfg/vnsec_map.global",
    "/usr/sbin/vorn/cfg/vnsec_map.global",
};

bool blank(char c) { return c == ' ' || c == '\t'; }

void zfree(char *s) {
  if (!s) return;
  std::memset(s, 0, std::strlen(s));
  std::free(s);
}

char *dup_n(const char *s, size_t n) {
  char *p = static_cast<char *>(std::malloc(n + 1));
  if (!p) return nullptr;
  std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

// One line of at most IDM_LINE_MAX - 1 characters with its newline. A longer line is read to
// its end and reported as too long, so that its tail is never taken for a line of its own.
enum class Line { ok, too_long, end };
// The newline counts towards the length: were IDM_LINE_MAX 8, seven characters with the newline
// would fill buf[0] to buf[6] and the NUL buf[7], while an eighth would make the line too long. A
// last line without a newline still counts as a line.
Line read_line(FILE *f, char *buf) {
  size_t n = 0;
  int c;
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (n < IDM_LINE_MAX - 1) buf[n] = static_cast<char>(c);
    ++n;
    if (c == '\n') break;
  }
  if (!any) return Line::end;
  if (n > IDM_LINE_MAX - 1) return Line::too_long;
  buf[n] = '\0';
  return Line::ok;
}

// What close_mapfile has to undo; -1 and null mean nothing is held. Once stream is set it owns fd,
// so fclose alone must close both.
struct FileGuard {
  int fd;
  FILE *stream;
};
void close_mapfile(void *p) {
  auto *g = static_cast<FileGuard *>(p);
  if (g->fd >= 0) sec__unlock_file(g->fd, "idm__native_read_mapfiles");
  if (g->stream) std::fclose(g->stream);
  else if (g->fd >= 0) sec__close_file(g->fd);
  g->fd = -1;
  g->stream = nullptr;
}

}  // namespace

extern "C" {

int idm__native_get_mapfile_names(sec_idm_native_cachef_t *rec) {
  *rec = nullptr;
  auto *r = static_cast<sec_idm_native_cachef_t>(std::calloc(1, sizeof(sec_idm_native_cachef_desc)));
  if (!r) return vnsec_set_error(6, VNSEC_M_6XX(654), "idm__native_get_mapfile_names", (int)sizeof *r);
  r->sinc_magic = IDM_CACHEF_MAGIC;
  r->sinc_fcount = IDM_MAPFILE_COUNT;
  for (int i = 0; i < IDM_MAPFILE_COUNT; ++i) {
    std::string p = vn::root_path(kMapFiles[i]);
    r->sinc_fname[i] = dup_n(p.c_str(), p.size());
    if (!r->sinc_fname[i]) {
      idm__native_release_cachef(&r);
      return vnsec_set_error(6, VNSEC_M_6XX(654), "idm__native_get_mapfile_names", (int)p.size() + 1);
    }
  }
  *rec = r;
  return 0;
}

// Returns 0 when file i calls for a reread, 1 when it does not, more on error. j is the file that
// takes precedence over i, or -1; while j exists, i is not in use. Result 21 from sec__time_file
// is taken as a missing file, not an error.
int idm__native_test_mapfiles_v1(sec_idm_native_cachef_t rec, int i, int j) {
  time_t mt = 0;
  int rc = sec__time_file(rec->sinc_fname[i], &mt);
  if (rc != 0 && rc != 21)
    return vnsec_set_error(23, VNSEC_M_6XX(655), "sec__time_file", rc, "idm__native_test_mapfiles_v1");
  uint32_t &fl = rec->sinc_flags[i];
  bool changed = false;
  if (rc == 21) {
    // A disappearance is reported once: GONE is set here and cleared by the next test.
    if (fl & IDM_F_EXISTS) {
      fl = (fl & ~(IDM_F_EXISTS | IDM_F_INUSE | IDM_F_CHANGED)) | IDM_F_GONE;
      rec->sinc_fmtime[i] = rec->sinc_frtime[i] = 0;
      return 0;
    }
    fl &= ~IDM_F_GONE;
    return 1;
  }
  bool overridden = false;
  if (j >= 0) {
    time_t jt;
    overridden = sec__time_file(rec->sinc_fname[j], &jt) == 0;
  }
  if (!(fl & IDM_F_EXISTS)) {
    fl = IDM_F_EXISTS;
    rec->sinc_fmtime[i] = static_cast<int64_t>(mt);
    if (overridden) return 1;
    fl |= IDM_F_INUSE | IDM_F_CHANGED;
    return 0;
  }
  fl = IDM_F_EXISTS;
  if (!overridden) {
    fl |= IDM_F_INUSE;
    // With mtime 100 and a read at second 100, the next test reports a change again; if that
    // reread happens at 105, sinc_frtime becomes 105 and later tests stay quiet.
    if (static_cast<int64_t>(mt) != rec->sinc_fmtime[i]) {
      rec->sinc_fmtime[i] = static_cast<int64_t>(mt);
      changed = true;
    } else if (static_cast<int64_t>(mt) == rec->sinc_frtime[i]) {
      // Rewritten within the second it was read in: it may have changed since.
      changed = true;
    }
  }
  // File i may be untouched and still become the one to use because j has just gone. This needs j
  // tested before i in the same pass.
  if (j >= 0 && (rec->sinc_flags[j] & IDM_F_GONE)) changed = true;
  if (changed) fl |= IDM_F_CHANGED;
  if (idm__trace_level(IDM_TR_DIAG))
    tr_record_printf_1(IDM_TR_COMP, "map file %s flags 0x%x mtime %lld", rec->sinc_fname[i], fl, (long long)mt);
  return changed ? 0 : 1;
}

int idm__native_test_mapfiles(sec_idm_native_cachef_t rec) {
  // The unsigned subtraction checks the range 0x1dcde500 to 0x1dcde5ff in one comparison, as
  // smaller values wrap to huge ones.
  if (!rec || rec->sinc_magic - 0x1dcde500u >= 256 || (rec->sinc_magic & 0xff) != 1)
    return vnsec_set_error(23, VNSEC_M_6XX(655), "idm__native_test_mapfiles", rec ? (int)rec->sinc_magic : 0,
                     "idm__native_read_mapfiles");
  int result = 1;
  for (int i = 0; i < IDM_MAPFILE_COUNT; ++i) {
    // File 2 stands in for file 1 and is used only while that one is absent; file 0 is used
    // whenever it exists. The loop goes on after a change so that the flags of the later files are
    // set too.
    int rc = idm__native_test_mapfiles_v1(rec, i, i == 2 ? 1 : -1);
    if (rc > 1) {
      for (auto &f : rec->sinc_flags) f &= ~(IDM_F_INUSE | IDM_F_CHANGED);
      return rc;
    }
    if (rc == 0) result = 0;
  }
  return result;
}

// On success the caller owns an open, read-locked descriptor wrapped in the stream; on failure all
// is undone and the outputs stay -1 and null. 37 covers a file that vanished after it was tested.
int idm__ready_mapfile(const char *path, int *fd, FILE **stream) {
  *fd = -1;
  *stream = nullptr;
  int f = -1;
  int rc = sec__open_file(path, SEC_FILE_READ, &f);
  if (rc == 21) return 37;
  if (rc == 12) return vnsec_set_error(36, VNSEC_M_6XX(653), "idm__ready_mapfile", path);
  if (rc == 6) return vnsec_set_error(36, VNSEC_M_6XX(654), "idm__ready_mapfile", 0);
  if (rc) return vnsec_set_error(23, VNSEC_M_6XX(655), "idm__open_mapfile", rc, "idm__ready_mapfile");
  rc = sec__readlock_file(f, "idm__ready_mapfile");
  if (rc) {
    sec__close_file(f);
    if (rc == 30) return vnsec_set_error(30, VNSEC_M_6XX(656), "idm__readlock_mapfile", path);
    return vnsec_set_error(23, VNSEC_M_6XX(655), "idm__readlock_mapfile", rc, "idm__ready_mapfile");
  }
  FILE *s = fdopen(f, "r");
  if (!s) {
    // Saved first, since unlocking and closing may overwrite errno.
    int e = errno;
    sec__unlock_file(f, "idm__ready_mapfile");
    sec__close_file(f);
    return vnsec_set_error(23, VNSEC_M_6XX(657), path, f, e);
  }
  *fd = f;
  *stream = s;
  return 0;
}

// To be called before each append. Only a count that is a multiple of 10 grows the block: 0 gives
// 10 slots, 10 gives 20 with slots 10 to 19 zeroed. The block may move, so pointers to entries do
// not survive the call; on failure the old block stays in place.
int idm__alloc_entries(int32_t count, sec_idm_native_entry_t *entries) {
  if (count % 10 != 0) return 0;
  size_t bytes = sizeof(sec_idm_native_entry_desc) * static_cast<size_t>(count + 10);
  auto *p = static_cast<sec_idm_native_entry_t>(std::realloc(*entries, bytes));
  if (!p) return vnsec_set_error(6, VNSEC_M_6XX(658), "idm__alloc_entries", (int)bytes);
  std::memset(p + count, 0, sizeof(sec_idm_native_entry_desc) * 10);
  *entries = p;
  return 0;
}

// Returns 0 on a match. The colon must follow at once: for mnemonic "abc", "abc:x" matches,
// "abcd:x" and "abc :x" do not.
int idm__test_entry_mech(const char *mnemonic, const char *line) {
  size_t n = std::strlen(mnemonic);
  return std::strncmp(line, mnemonic, n) == 0 && line[n] == ':' ? 0 : 1;
}

// Takes the text after the colon, either "left = right" or "!left". From " joe = bob x" it stores
// "joe" and "bob" and ignores the rest. A line of neither form is skipped with 0, so it does not
// stop the file.
int idm__read_mapfile_entries(const char *line, int32_t *count, sec_idm_native_entry_t *entries) {
  const char *p = line;
  while (blank(*p)) ++p;
  const char *lhs, *lhs_end, *rhs = nullptr, *rhs_end = nullptr;
  bool deny = *p == '!';
  if (deny) {
    if (std::strchr(p, '=')) return 0;
    ++p;
    while (blank(*p)) ++p;
    lhs = p;
    while (*p && !blank(*p) && *p != '=') ++p;
    lhs_end = p;
  } else {
    lhs = p;
    while (*p && !blank(*p) && *p != '=') ++p;
    lhs_end = p;
    const char *eq = std::strchr(p, '=');
    if (!eq) return 0;
    rhs = eq + 1;
    while (blank(*rhs)) ++rhs;
    rhs_end = rhs;
    while (*rhs_end && !blank(*rhs_end)) ++rhs_end;
    if (rhs_end == rhs) return 0;
  }
  if (lhs_end == lhs) return 0;
  int rc = idm__alloc_entries(*count, entries);
  if (rc) return rc;
  sec_idm_native_entry_desc &e = (*entries)[*count];
  e.time = static_cast<int64_t>(std::time(nullptr));
  // A "!" entry has no right side; if the translator then leaves the rule's mapping null, a match
  // yields an empty mapping with result 0.
  e.flags = deny ? 1 : 0;
  e.crindex = 0;
  e.lhmap = dup_n(lhs, static_cast<size_t>(lhs_end - lhs));
  e.rhmap = deny ? nullptr : dup_n(rhs, static_cast<size_t>(rhs_end - rhs));
  if (!e.lhmap || (!deny && !e.rhmap)) {
    zfree(e.lhmap);
    zfree(e.rhmap);
    std::memset(&e, 0, sizeof e);
    return vnsec_set_error(23, VNSEC_M_6XX(658), "idm__read_mapfile_entries", (int)std::strlen(line) + 1);
  }
  if (idm__trace_level(IDM_TR_DIAG))
    tr_record_printf_1(IDM_TR_COMP, "entry %s%s%s", deny ? "!" : "", e.lhmap, deny ? "" : "=");
  ++*count;
  return 0;
}

int idm__parse_mapfile(const char *mnemonic, const char *path, FILE *stream, int32_t *count,
                       sec_idm_native_entry_t *entries) {
  (void)path;
  char buf[IDM_LINE_MAX];
  size_t mlen = std::strlen(mnemonic);
  for (;;) {
    Line l = read_line(stream, buf);
    if (l == Line::end) break;
    if (l == Line::too_long) continue;
    char *nl = std::strchr(buf, '\n');
    if (nl) *nl = '\0';
    if (!buf[0]) continue;
    if (char *hash = std::strchr(buf, '#')) *hash = '\0';
    char *p = buf;
    while (blank(*p)) ++p;
    if (!*p) continue;
    if (idm__test_entry_mech(mnemonic, p) != 0) continue;
    int rc = idm__read_mapfile_entries(p + mlen + 1, count, entries);
    if (rc) return rc;
  }
  return 0;
}

void idm__native_release_entry_list(int32_t *count, sec_idm_native_entry_t *entries) {
  if (!count || !entries) return;
  if (*entries) {
    for (int32_t i = 0; i < *count; ++i) {
      zfree((*entries)[i].lhmap);
      zfree((*entries)[i].rhmap);
    }
    // Rounds up to the steps of idm__alloc_entries: 13 entries give 22 / 10 * 10 = 20 slots.
    int32_t cap = (*count + 9) / 10 * 10;
    std::memset(*entries, 0, sizeof(sec_idm_native_entry_desc) * static_cast<size_t>(cap));
    std::free(*entries);
  }
  *entries = nullptr;
  *count = 0;
}

void idm__native_release_cachef(sec_idm_native_cachef_t *rec) {
  if (!rec || !*rec) return;
  for (auto *n : (*rec)->sinc_fname) zfree(n);
  std::memset(*rec, 0, sizeof **rec);
  std::free(*rec);
  *rec = nullptr;
}

// Returns 1 when nothing changed and an error above 1, both leaving the caller's list alone. On 0
// the old list has been freed and replaced, so *count and *entries must come in as an earlier
// result or as 0 and null.
int idm__native_read_mapfiles(const char *mnemonic, sec_idm_native_cachef_t *rec, int32_t *count,
                              sec_idm_native_entry_t *entries) {
  if (!mnemonic || !*mnemonic)
    return vnsec_set_error(23, VNSEC_M_6XX(651), "idm__native_read_mapfiles", 1, (void *)mnemonic);
  if (!rec) return vnsec_set_error(23, VNSEC_M_6XX(651), "idm__native_read_mapfiles", 2, (void *)rec);
  if (!count) return vnsec_set_error(23, VNSEC_M_6XX(651), "idm__native_read_mapfiles", 3, (void *)count);
  if (!entries) return vnsec_set_error(23, VNSEC_M_6XX(651), "idm__native_read_mapfiles", 4, (void *)entries);
  if (!*rec) {
    int rc = idm__native_get_mapfile_names(rec);
    if (rc) return rc;
  }
  sec_idm_native_cachef_t r = *rec;
  int rc = idm__native_test_mapfiles(r);
  if (rc != 0) return rc;
  int32_t n = 0;
  sec_idm_native_entry_t list = nullptr;
  for (int i = 0; i < IDM_MAPFILE_COUNT && rc == 0; ++i) {
    // An unchanged file is read as well, because the new list replaces the old one as a whole.
    if (!(r->sinc_flags[i] & IDM_F_INUSE)) continue;
    FileGuard g{-1, nullptr};
    rc = idm__ready_mapfile(r->sinc_fname[i], &g.fd, &g.stream);
    if (rc) break;
    // Push and pop are macros that must pair in one block, with no return or break between them.
    // The handler runs if the thread is cancelled while parsing, and pop(1) runs it on the normal
    // path.
    pthread_cleanup_push(close_mapfile, &g);
    rc = idm__parse_mapfile(mnemonic, r->sinc_fname[i], g.stream, &n, &list);
    pthread_cleanup_pop(1);
    if (rc == 0) {
      r->sinc_frtime[i] = static_cast<int64_t>(std::time(nullptr));
      r->sinc_flags[i] &= ~IDM_F_CHANGED;
    }
  }
  if (rc) {
    idm__native_release_entry_list(&n, &list);
    return rc;
  }
  idm__native_release_entry_list(count, entries);
  *count = n;
  *entries = list;
  return 0;
}

}  // extern "C"
