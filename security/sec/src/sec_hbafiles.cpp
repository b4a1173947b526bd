// Whole-file replacement and writer locks of the host-based authentication files.
#include "vn/sec_hbafiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vn/mss_files.h"
#include "vn/sec_hostkey.h"

// Null in normal use. If set, it is asked before each step, and a nonzero answer is taken as that
// step's errno without performing the step.
int (*sec__replace_fault)(int step, const char *path) = nullptr;

namespace {

int fault(int step, const char *path) { return sec__replace_fault ? sec__replace_fault(step, path) : 0; }

int resultOf(int e) {
  if (e == EACCES || e == EPERM) return 12;
  if (e == ENOMEM) return 6;
  if (e == ENOENT || e == ENOTDIR || e == ENOSPC || e == EDQUOT || e == EROFS || e == ELOOP || e == EMLINK) return 21;
  return 23;
}

// Gives the caller the raw errno through err and returns the result code it maps to. Codes
// returned without this call, such as 4 and 37, leave err at 0.
int fail(int e, int *err) {
  if (err) *err = e;
  return resultOf(e);
}

// "/x/y" gives "/x", "/y" gives "/" and "y" gives ".".
std::string dirOf(const std::string &p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

// A rename lasts through a crash only once its directory is synced. Failures are ignored because
// the rename has already taken effect.
void syncDir(const std::string &path) {
  int d = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

int writeAll(int fd, const uint8_t *p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return ENOSPC;  // a write of nothing is a full disk
    done += size_t(w);
  }
  return 0;
}

}  // namespace

extern "C" {

// First half of a replacement: writes the new content to a temporary file beside the target, which
// stays untouched. A non-empty sp_tmp means that a temporary file is pending; sec__commit_file or
// sec__abandon_file must follow.
int sec__prepare_file(const char *path, const void *data, size_t len, uint32_t mode, sec_pending_desc *p, int *err) {
  if (err) *err = 0;
  if (!path || !*path || (!data && len) || !p || strlen(path) >= sizeof p->sp_path) return 4;
  snprintf(p->sp_path, sizeof p->sp_path, "%s", path);
  p->sp_tmp[0] = 0;
  int fd = -1;
  // A name already taken moves on to the next number, as from a.tmp.42.0 to a.tmp.42.1 for process
  // 42; any other error ends the loop.
  for (int i = 0; i < 100 && fd < 0; ++i) {
    snprintf(p->sp_tmp, sizeof p->sp_tmp, "%s.tmp.%d.%d", path, int(getpid()), i);
    int e = fault(SEC_STEP_OPEN, path);
    if (e) {
      p->sp_tmp[0] = 0;
      return fail(e, err);
    }
    fd = ::open(p->sp_tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (fd < 0 && errno != EEXIST) {
      e = errno;
      p->sp_tmp[0] = 0;
      return fail(e, err);
    }
  }
  if (fd < 0) {
    p->sp_tmp[0] = 0;
    return 37;
  }
  // The umask may have narrowed the mode; set it on the descriptor, never by path.
  int e = ::fchmod(fd, mode & 0777) != 0 ? errno : 0;
  // From here e keeps the first failure and later steps are skipped. The sync comes before any
  // rename, so the final name never refers to data that has not reached the disk.
  if (!e) e = fault(SEC_STEP_WRITE, path);
  if (!e) e = writeAll(fd, static_cast<const uint8_t *>(data), len);
  if (!e) e = fault(SEC_STEP_FSYNC, path);
  if (!e && ::fsync(fd) != 0) e = errno;
  // Runs whatever happened before, so the descriptor is not leaked; its own error counts only if
  // there was none earlier.
  if (::close(fd) != 0 && !e) e = errno;
  if (e) {
    sec__abandon_file(p);
    return fail(e, err);
  }
  return 0;
}

int sec__commit_file(sec_pending_desc *p, int *err) {
  if (err) *err = 0;
  if (!p || !p->sp_tmp[0]) return 4;
  int e = fault(SEC_STEP_RENAME, p->sp_path);
  // Both names lie in the same directory, so the rename swaps the file in one step and readers see
  // either the old or the new content.
  if (!e && ::rename(p->sp_tmp, p->sp_path) != 0) e = errno;
  if (e) {
    sec__abandon_file(p);
    return fail(e, err);
  }
  // Marks the file as no longer pending, so a later sec__abandon_file does nothing.
  p->sp_tmp[0] = 0;
  syncDir(p->sp_path);
  return 0;
}

void sec__abandon_file(sec_pending_desc *p) {
  if (p && p->sp_tmp[0]) {
    ::unlink(p->sp_tmp);
    p->sp_tmp[0] = 0;
  }
}

int sec__replace_file(const char *path, const void *data, size_t len, uint32_t mode, int *err) {
  sec_pending_desc p;
  int rc = sec__prepare_file(path, data, len, mode, &p, err);
  return rc ? rc : sec__commit_file(&p, err);
}

// Locks a separate file beside the target. A replacement renames a new inode over the target, so a
// lock on the target itself would stay with the old one.
int sec__lock_beside(const char *path, int *fd, int *err) {
  if (err) *err = 0;
  if (!path || !*path || !fd) return 4;
  std::string lk = std::string(path) + SEC_LOCK_SUFFIX;
  int f = ::open(lk.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (f < 0) return fail(errno, err);
  int rc = sec__writelock_file(f, "sec__lock_beside");
  if (rc) {
    ::close(f);
    return rc;
  }
  *fd = f;
  return 0;
}

// The lock file remains on disk for the next writer.
void sec__unlock_beside(int fd) {
  if (fd < 0) return;
  sec__unlock_file(fd, "sec__lock_beside");
  ::close(fd);
}

// Installs a private key and optionally its public key as a pair. On failure which tells the file
// concerned: 1 the private, 2 the public. Without replace, an existing file of either kind is
// refused with 4.
int sec__record_host_keypair(const char *pvt_path, const char *pub_path, const sec_buffer_desc *pvt,
                             const sec_buffer_desc *pub, int replace, int *which, int *err) {
  int w = 0, e = 0;
  if (!which) which = &w;
  if (!err) err = &e;
  *which = 1;
  *err = 0;
  if (!pvt_path || !pvt || !pvt->value || pvt->length <= 0 || (pub && (!pub_path || !pub->value || pub->length <= 0)))
    return 4;
  int lk = -1;
  // Taken before the existence checks, so no other writer using this lock can create the files
  // between check and rename.
  int rc = sec__lock_beside(pvt_path, &lk, err);
  if (rc) return rc;
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  bool had_pvt = ::lstat(pvt_path, &st) == 0;
  if (!replace) {
    if (had_pvt) rc = 4;
    else if (pub && ::lstat(pub_path, &st) == 0) {
      *which = 2;
      rc = 4;
    }
  }
  sec_pending_desc pp, up;
  // Lets the cleanup at the end run on both, also when a prepare step was never reached.
  pp.sp_tmp[0] = up.sp_tmp[0] = 0;
  // Both files are fully written before either is renamed, so a full disk is met while the old
  // pair is still in place.
  if (rc == 0) rc = sec__prepare_file(pvt_path, pvt->value, size_t(pvt->length), 0400, &pp, err);
  if (rc == 0 && pub) {
    *which = 2;
    rc = sec__prepare_file(pub_path, pub->value, size_t(pub->length), 0444, &up, err);
    if (rc) *which = 2;
  }
  // The old private key stays reachable until the public key is in place, to be put back.
  std::string keep;
  if (rc == 0 && pub && had_pvt) {
    for (int i = 0; i < 100; ++i) {
      keep = std::string(pvt_path) + ".old." + std::to_string(getpid()) + "." + std::to_string(i);
      // A hard link keeps the old key's inode under a second name when the rename replaces the
      // first.
      if (::link(pvt_path, keep.c_str()) == 0) break;
      int le = errno;
      keep.clear();
      if (le != EEXIST) {
        *which = 1;
        rc = fail(le, err);
        break;
      }
    }
    if (rc == 0 && keep.empty()) rc = 37;
  }
  if (rc == 0) {
    *which = 1;
    rc = sec__commit_file(&pp, err);
  }
  if (rc == 0 && pub) {
    *which = 2;
    rc = sec__commit_file(&up, err);
    if (rc) {
      // The public key could not be placed, so the private one is undone: the old key is renamed
      // back, or, if there was none, the new one is removed.
      if (!keep.empty()) {
        if (::rename(keep.c_str(), pvt_path) == 0) keep.clear();
      } else {
        ::unlink(pvt_path);
      }
      syncDir(pvt_path);
    }
  }
  // After success the spare link to the old key is dropped; after a restore keep is already empty.
  if (!keep.empty()) ::unlink(keep.c_str());
  sec__abandon_file(&pp);
  sec__abandon_file(&up);
  sec__unlock_beside(lk);
  return rc;
}

}  // extern "C"
