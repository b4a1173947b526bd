// ACL files: forming the path, reading the text or its ".cacl" cache, compiling the text, and
// writing the cache. The cache writer may run as root in a user's home directory, so every
// file it makes is created exclusively, never through a symbolic link, and changed through
// its descriptor.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acl_internal.h"
#include "vn/cu_error.h"
#include "vn/cu_sys.h"

namespace {

// Plain functions with fixed parameters, so that their addresses fit the table below; `::open`
// itself is variadic and would not match its three-argument pointer.
int sys_open(const char *p, int f, mode_t m) { return ::open(p, f, m); }
ssize_t sys_write(int fd, const void *b, size_t n) { return ::write(fd, b, n); }
int sys_fsync(int fd) { return ::fsync(fd); }
int sys_fchown(int fd, uid_t u, gid_t g) { return ::fchown(fd, u, g); }
int sys_fchmod(int fd, mode_t m) { return ::fchmod(fd, m); }
int sys_rename(const char *a, const char *b) { return ::rename(a, b); }

}  // namespace

// Only the cache writer goes through this table. The reading side calls `::open` and `::read`
// directly, so a replaced entry leaves reads unaffected.
acl__sys_ops acl__sys = {sys_open, sys_write, sys_fsync, sys_fchown, sys_fchmod, sys_rename};
void acl__sys_reset() { acl__sys = {sys_open, sys_write, sys_fsync, sys_fchown, sys_fchmod, sys_rename}; }

// ---- names and users -----------------------------------------------------------------------

int sec__get_user_info(const char *user, uid_t *uid, std::string *home) {
  long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size; 16384 stands in, and the doubling below then
  // makes a 32768-byte buffer.
  if (sz <= 0) sz = 16384;
  size_t n = static_cast<size_t>(sz) * 2;
  char *buf = static_cast<char *>(std::malloc(n));
  if (!buf) return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec__get_user_info", static_cast<int>(n));
  struct passwd pw, *res = nullptr;
  int rc = getpwnam_r(user, &pw, buf, n, &res);
  // An unknown user gives rc 0 with a null `res`, so both are tested. The name comparison refuses
  // an account whose spelling differs from the one asked for.
  if (rc != 0 || !res || std::strcmp(res->pw_name, user) != 0) {
    std::free(buf);
    return acl_fail(SEC_ACL_E_USER, VNSEC_M_ACL(140), user);
  }
  *uid = res->pw_uid;
  // `pw_dir` points into `buf`, so it is copied before the free. The copy may throw for lack of
  // memory; catching it here releases `buf` and turns the exception into an error code.
  try {
    home->assign(res->pw_dir ? res->pw_dir : "");
  } catch (...) {
    std::free(buf);
    return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec__get_user_info", static_cast<int>(n));
  }
  std::free(buf);
  return 0;
}

// With a user, the file is a bare name in that user's home; without one, an absolute path is taken
// as it stands and a relative one goes under the current directory. `*uid` stays -1 unless a user
// was given and found.
int sec__get_aclfname(const char *file, const char *user, std::string *path, uid_t *uid) {
  *uid = static_cast<uid_t>(-1);
  std::string dir;
  if (user) {
    if (std::strchr(file, '/')) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(165), file, user);
    int rc = sec__get_user_info(user, uid, &dir);
    if (rc) return rc;
    // The 1 counts the joining slash: "/home/u" (7) and "acl" (3) make 11. The terminating zero is
    // not counted.
    if (dir.size() + std::strlen(file) + 1 > kAclPathMax) return acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(165), file, user);
  } else if (file[0] == '/') {
    if (std::strlen(file) > kAclPathMax) return acl_fail(SEC_ACL_E_NAME, VNSEC_M_ACL_167, "", file);
    *path = file;
    return 0;
  } else {
    char cwd[kAclPathMax + 1];
    if (!getcwd(cwd, sizeof cwd)) return acl_fail(SEC_ACL_E_NAME, VNSEC_M_ACL(166), "getcwd()", errno);
    dir = cwd;
    if (dir.size() + std::strlen(file) + 1 > kAclPathMax) return acl_fail(SEC_ACL_E_NAME, VNSEC_M_ACL_167, cwd, file);
  }
  *path = dir;
  // A directory of "/" already ends in a slash and gets no second one; an empty home yields "/"
  // plus the name.
  if (path->empty() || path->back() != '/') *path += '/';
  *path += file;
  return 0;
}

int acl__lock_acl_file(const char *, int, int) { return 0; }

// On success the caller owns `*bytes` and releases it with `std::free`. An empty file is also a
// success, with a null pointer and size 0, so callers test the size before using the bytes.
int acl__read_acl_file(const char *path, int fd, char **bytes, size_t *size) {
  *bytes = nullptr;
  *size = 0;
  // The size of what was opened, not of whatever the name points at by now.
  struct stat st;
  if (fstat(fd, &st) != 0) return acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(135), path, errno);
  if (st.st_size == 0) return 0;
  // The bound keeps n + 1 within a signed 32-bit int: the largest size accepted, 0x7FFFFFFE, gives
  // 0x7FFFFFFF. The casts to int32_t in the callers depend on it.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) >= 0x7FFFFFFF)
    return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec_read_acl_file", 0x7FFFFFFF);
  size_t n = static_cast<size_t>(st.st_size);
  // Every byte but the terminating zero is read over at once, so only that one is cleared.
  char *b = static_cast<char *>(std::malloc(n + 1));
  if (!b) return acl_fail(SEC_ACL_E_NOMEM, VNSEC_M_ACL(102), "sec_read_acl_file", static_cast<int>(n + 1));
  b[n] = 0;
  // One read must deliver the whole file. A short count, as when the file shrank after fstat, is
  // an error reported with errno 0 instead of a retry.
  ssize_t got = ::read(fd, b, n);
  if (got < 0 || static_cast<size_t>(got) != n) {
    int e = got < 0 ? errno : 0;
    std::free(b);
    return acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(139), static_cast<int>(got), static_cast<int>(n), e);
  }
  *bytes = b;
  *size = n;
  return 0;
}

// ---- compiling -----------------------------------------------------------------------------

namespace {

}  // namespace

int acl_compile_lines(char *text, size_t n, const sec_perm_set_desc *set, acl__trees *trees, uint32_t *entries,
                      const std::function<void(const sec_acle_desc &)> &seen, const std::function<bool(int)> &failed) {
  char *cursor = text;
  // The count includes the terminating zero, as the parser expects: text "abc" has n 3 and starts
  // with 4 remaining.
  int32_t remaining = static_cast<int32_t>(n + 1);
  int32_t line = 1;
  int first = 0;
  *entries = 0;
  for (;;) {
    sec_acle_desc a{};
    int rc = sec__read_acle_from_text(set, &cursor, &remaining, &line, &a);
    if (rc == 0) break;
    // The line was consumed but left the zeroed type untouched, so it holds no entry to add or
    // count.
    if (rc == 1 && a.type == 0) continue;
    if (rc == 1) {
      if (seen) seen(a);
      // A refusal by the trees replaces rc and falls through to the handling of parse errors
      // below, so both kinds reach `failed` alike.
      if ((rc = sec__add_acle_to_trees(&a, trees)) == 0) {
        ++*entries;
        continue;
      }
    }
    // Later errors do not replace the first one. Going on after an error makes progress because
    // the parser has already consumed the bad line.
    if (!first) first = rc;
    if (!failed || !failed(rc)) return first;
  }
  return first;
}

namespace {

// Compiles `n` bytes of text (followed by a zero) into a buffer; the first error ends it.
int compile_text(char *text, size_t n, const sec_perm_set_desc *set, sec_acl_buffer_t acl) {
  acl__trees trees;
  uint32_t entries = 0;
  int rc = acl_compile_lines(text, n, set, &trees, &entries, nullptr, nullptr);
  // Text without a single entry succeeds and leaves `acl` as the caller set it, that is, empty.
  if (rc || entries == 0) return rc;
  return sec__acltrees_to_acl(trees.trees.data(), trees.trees.size(), acl);
}

// The mask 07777 compares the permission bits with set-user-ID, set-group-ID and sticky, leaving
// out the file type.
bool same_attrs(const struct stat &a, const struct stat &b) {
  return a.st_uid == b.st_uid && a.st_gid == b.st_gid && (a.st_mode & 07777) == (b.st_mode & 07777);
}

// A cache fit to be read: a regular file (not a link), not empty, strictly newer than the
// ACL file, with its owner, group and mode.
bool cache_usable(const std::string &cache, const struct stat &file) {
  struct stat st;
  // lstat describes a link itself and not its target, so a link fails the regular-file test below.
  // This is a first look by name; read_cache repeats the type and attribute tests on the
  // descriptor.
  if (lstat(cache.c_str(), &st) != 0) {
    acl_trace_info("cache missing", cache.c_str());
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    acl_trace_info("cache not a regular file or empty", cache.c_str());
    return false;
  }
  // Times are compared in whole seconds, so an ACL edited in the same second as its cache cannot
  // be told from an older one. Equal times therefore count as stale: with the file at 100, a cache
  // at 100 is refused and one at 101 accepted.
  if (st.st_mtime <= file.st_mtime) {
    acl_trace_info("cache stale", cache.c_str());
    return false;
  }
  if (!same_attrs(st, file)) {
    acl_trace_info("cache of other ownership or mode", cache.c_str());
    return false;
  }
  return true;
}

// Reads the cache into *acl; false (error record cleared) when it cannot be used after all.
bool read_cache(const std::string &cache, const struct stat &file, uint32_t flags, sec_acl_buffer_t acl) {
  int fd = ::open(cache.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    cu_set_no_error_1();
    return false;
  }
  struct stat st;
  char *bytes = nullptr;
  size_t n = 0;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && same_attrs(st, file) &&
            acl__read_acl_file(cache.c_str(), fd, &bytes, &n) == 0 && n > 0;
  ::close(fd);
  if (ok) {
    acl->length = static_cast<int32_t>(n);
    acl->value = bytes;
    if ((flags & SEC_ACL_F_VALIDATE) && sec_convert_acl_to_host(1, acl) != 0) ok = false;
  }
  if (!ok) {
    std::free(bytes);
    acl->length = 0;
    acl->value = nullptr;
    acl_trace_info("cache refused, text used", cache.c_str());
    cu_set_no_error_1();
  }
  return ok;
}

}  // namespace

extern "C" int sec_read_acl_file(const char *file, const char *user, const sec_perm_set_desc *set,
                                 uint32_t flags, sec_acl_buffer_t acl, uint32_t *flags_out) {
  int32_t rc = 0;
  // The guard keeps a pointer to rc and reads it when the routine ends. That is why the returns
  // here assign to rc: a plain return of a value would leave the exit trace showing an older
  // result.
  AclApi api("sec_read_acl_file", &rc);
  // The number after the routine's name is the argument's position: 1 for `file`, and 5 for `acl`
  // below.
  if (!file) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_read_acl_file", 1, 0);
  if (!acl) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(101), "sec_read_acl_file", 5, 0);
  if (user && !*user) return rc = acl_fail(SEC_ACL_E_ARG, VNSEC_M_ACL(134));
  acl->length = 0;
  acl->value = nullptr;
  if (flags_out) *flags_out = 0;
  cu_set_no_error_1();
  set = acl_set_or_default(set);
  uint64_t t0 = cu_get_ctr_1();

  std::string path;
  uid_t uid;
  if ((rc = sec__get_aclfname(file, user, &path, &uid)) != 0) return rc;
  struct stat st;
  // stat follows links, so the ACL path itself may be one and the attributes are those of its
  // target. The caller gets the FILE code while the error record carries the NAME code.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return rc = acl_fail_as(SEC_ACL_E_FILE, SEC_ACL_E_NAME, VNSEC_M_ACL(135), path.c_str(), errno);
  if (st.st_size == 0) return rc = 0;
  // A user's ACL must belong to that user and not be writable by group or others: 0644 & 022 is 0
  // and passes, 0664 & 022 is 020 and is refused.
  if (user && (st.st_uid != uid || (st.st_mode & 022)))
    return rc = acl_fail(SEC_ACL_E_PERM, VNSEC_M_ACL(141), path.c_str(), user);

  std::string cache = path + ".cacl";
  // Setting the flag for an unusable cache also lets `flags_out` tell the caller that the text was
  // used.
  if (!(flags & SEC_ACL_F_TEXT) && !cache_usable(cache, st)) flags |= SEC_ACL_F_TEXT;
  if (!(flags & SEC_ACL_F_TEXT)) {
    if (read_cache(cache, st, flags, acl)) {
      flags &= ~static_cast<uint32_t>(SEC_ACL_F_CACHE | SEC_ACL_F_TEXT);
      if (flags_out) *flags_out = flags;
      acl_trace_perf("cache read", cu_get_ctr_1() - t0, static_cast<uint32_t>(acl->length));
      return rc = 0;
    }
    flags |= SEC_ACL_F_TEXT;
  }

  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the stat, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return rc = acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(137), path.c_str(), errno);
  // The file read must be the one examined: a name swapped in between is refused.
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    ::close(fd);
    return rc = acl_fail_as(SEC_ACL_E_FILE, SEC_ACL_E_NAME, VNSEC_M_ACL(135), path.c_str(), errno);
  }
  // Owner and mode can change without the inode changing, so the identity test above does not
  // cover them; they are tested again on the open file.
  if (user && (opened.st_uid != uid || (opened.st_mode & 022))) {
    ::close(fd);
    return rc = acl_fail(SEC_ACL_E_PERM, VNSEC_M_ACL(141), path.c_str(), user);
  }
  acl__lock_acl_file(path.c_str(), fd, 1);
  char *text = nullptr;
  size_t n = 0;
  rc = acl__read_acl_file(path.c_str(), fd, &text, &n);
  ::close(fd);
  if (rc) return rc;
  // Validation applies to a cache read only, so the flag is dropped from what is reported for
  // compiled text.
  flags &= ~static_cast<uint32_t>(SEC_ACL_F_VALIDATE);
  // The file may have been emptied since the stat. Then `text` is null, the result is an empty
  // ACL, and freeing null does nothing.
  rc = n ? compile_text(text, n, set, acl) : 0;
  std::free(text);
  if (rc) return rc;  // nothing was handed out
  acl_trace_perf("text compiled", cu_get_ctr_1() - t0, static_cast<uint32_t>(n));
  // A cache that could not be written does not fail the read: the compiled ACL is still returned
  // and the record cleared. SEC_ACL_F_CACHE survives in `flags_out` only if the writer gave 0, so
  // its answer 1 (nothing written) drops the flag too.
  if ((flags & SEC_ACL_F_CACHE) && (acl->length == 0 || sec__cache_aclbuffer(path.c_str(), acl, 0) != 0)) {
    cu_set_no_error_1();
    flags &= ~static_cast<uint32_t>(SEC_ACL_F_CACHE);
  }
  if (flags_out) *flags_out = flags;
  return rc = 0;
}

// ---- the cache writer ----------------------------------------------------------------------

namespace {

// The temporary name: the ACL path, ".", four hexadecimal digits, and four more while a file
// of that name exists.
int temp_name(const std::string &path, std::string *out) {
  unsigned seed = static_cast<unsigned>(cu_get_ctr_1() >> 32) ^ static_cast<unsigned>(getpid());
  char d[8];
  std::snprintf(d, sizeof d, "%04x", static_cast<unsigned>(rand_r(&seed)) & 0xFFFFu);
  *out = path + "." + d;
  struct stat st;
  // errno is looked at only when lstat fails. Any failure other than ENOENT also lengthens the
  // name, and the length limit ends the loop. A path "/a/acl" might try "/a/acl.1f3c", then
  // "/a/acl.1f3c09be".
  while (lstat(out->c_str(), &st) == 0 || errno != ENOENT) {
    if (out->size() + 4 > kAclPathMax) return acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(151), out->c_str());
    std::snprintf(d, sizeof d, "%04x", static_cast<unsigned>(rand_r(&seed)) & 0xFFFFu);
    *out += d;
  }
  return 0;
}

}  // namespace

// Gives 0 when a new cache is in place, 1 when there was nothing to do (no data, or a cache
// already newer and `force` not set), else an error code.
int sec__cache_aclbuffer(const char *path, const sec_acl_buffer_desc *acl, int force) {
  if (!acl || acl->length <= 0 || !acl->value) return 1;
  // Both ".cacl" and "." with four digits add 5 characters, so the longest path accepted grows to
  // 4094, within kAclPathMax.
  if (std::strlen(path) > 4089) return acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(148), path);
  std::string cache = std::string(path) + ".cacl";
  struct stat file, old;
  if (stat(path, &file) != 0) return acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(135), path, errno);
  bool exists = lstat(cache.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(135), path, errno);
  if (exists) {
    // An existing name is replaced only if it is a regular file with the ACL's owner and group; a
    // link fails here because lstat did not follow it.
    if (!S_ISREG(old.st_mode) || old.st_uid != file.st_uid || old.st_gid != file.st_gid)
      return acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(149), path);
    if ((old.st_mode & 07777) != (file.st_mode & 07777)) return acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(150), path);
    if (!force && old.st_mtime > file.st_mtime) return 1;
  }
  // The cache's own descriptor holds its place while the new one is written: created here
  // (exclusively, no permissions) when missing, else the very file examined above.
  bool created = false;
  // Until the rename, a placeholder made here is empty, and cache_usable refuses empty files, so
  // readers go to the text meanwhile.
  int cfd = acl__sys.open(cache.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
  if (cfd >= 0) {
    created = true;
  } else if (errno == EEXIST && exists) {
    // Without O_CREAT or O_TRUNC the old cache keeps its contents. The device and inode comparison
    // below rejects a file put under the name since the lstat.
    cfd = acl__sys.open(cache.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    struct stat now;
    if (cfd >= 0 && (fstat(cfd, &now) != 0 || now.st_dev != old.st_dev || now.st_ino != old.st_ino)) {
      ::close(cfd);
      cfd = -1;
      errno = EEXIST;
    }
  }
  if (cfd < 0) return acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(151), cache.c_str());

  // These are declared ahead of the first `goto out`, since C++ does not allow a jump past an
  // initialisation into its scope; the braces around `w` further down serve the same purpose.
  int rc = 0;
  std::string tmp;
  int tfd = -1;
  bool have_tmp = false;
  if ((rc = temp_name(path, &tmp)) != 0) goto out;
  // The temporary file lies beside the cache, so the rename stays within one directory. Mode 0
  // keeps ordinary users from opening it before its owner and permissions are set. O_EXCL fails if
  // the name was taken after temp_name looked.
  tfd = acl__sys.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
  if (tfd < 0) {
    rc = acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(151), tmp.c_str());
    goto out;
  }
  have_tmp = true;
  {
    ssize_t w = acl__sys.write(tfd, acl->value, static_cast<size_t>(acl->length));
    if (w != acl->length) {
      rc = acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(152), static_cast<int>(w), static_cast<int>(acl->length), w < 0 ? errno : 0);
      goto out;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the cache name
    // on a file with missing contents.
    if (acl__sys.fsync(tfd) != 0) {
      rc = acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(152), static_cast<int>(w), static_cast<int>(acl->length), errno);
      goto out;
    }
  }
  // Owner first, mode second: changing the owner can clear the set-user-ID and set-group-ID bits,
  // which the fchmod then sets as the ACL file has them.
  if (acl__sys.fchown(tfd, file.st_uid, file.st_gid) != 0) {
    rc = acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(154), cache.c_str(), static_cast<int>(file.st_uid), static_cast<int>(file.st_gid));
    goto out;
  }
  if (acl__sys.fchmod(tfd, file.st_mode & 07777) != 0) {
    rc = acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(155), cache.c_str(), static_cast<int>(file.st_mode & 07777));
    goto out;
  }
  ::close(tfd);
  // Marks the descriptor as closed, so that the cleanup does not close the number a second time.
  tfd = -1;
  // rename swaps the name in one step: a reader opening the cache gets either the former file or
  // the complete new one.
  if (acl__sys.rename(tmp.c_str(), cache.c_str()) != 0) {
    rc = acl_fail(SEC_ACL_E_FILE, VNSEC_M_ACL(177), tmp.c_str(), cache.c_str());
    goto out;
  }
  // The temporary name is gone after the rename, so the cleanup has nothing to unlink.
  have_tmp = false;
  created = false;  // the name now holds the new cache
out:
  if (tfd >= 0) ::close(tfd);
  if (have_tmp) ::unlink(tmp.c_str());
  ::close(cfd);
  // Only a placeholder made by this call is removed on failure; a cache that was there before
  // stays with its old contents.
  if (rc && created) ::unlink(cache.c_str());
  return rc;
}
