// File and lock calls of the message-security services.
#include "vn/mss_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Turns errno into the services' result codes. A path component that is no directory counts as
// missing, and a read-only file system as access denied.
int of_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return 21;
    case EACCES:
    case EPERM:
    case EROFS: return 12;
    case ENOMEM: return 6;
    default: return 23;
  }
}

int lock(int fd, short type, int wait_ms) {
  if (fd < 0 || wait_ms < 0) return 4;
  // Zeroed because start and length 0 cover the file to its end, and because open-file-description
  // locks require l_pid to be 0.
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;  // the whole file, whatever its length becomes
  // Polled rather than waited for, so the wait has a bound and a signal cannot cut it short.
  for (int waited = 0;; waited += 20) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno == EBADF ? 4 : 23;
    // Checked after the attempt, so a wait of 0 still tries once. With 50 the attempts come at 0,
    // 20, 40 and 60 ms, and then 30 is returned.
    if (waited >= wait_ms) return 30;
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

extern "C" {

int sec__test_file(const char *path) {
  if (!path || !*path) return 4;
  struct stat st;
  // lstat does not follow a symbolic link, so a dangling one counts as present here, whereas
  // sec__time_file reports it missing.
  return lstat(path, &st) == 0 ? 0 : of_errno(errno);
}

int sec__time_file(const char *path, time_t *mtime) {
  if (!path || !*path || !mtime) return 4;
  struct stat st;
  if (stat(path, &st) != 0) return of_errno(errno);
  *mtime = st.st_mtime;
  return 0;
}

int sec__open_file(const char *path, int mode, int *fd) {
  if (!path || !*path || !fd || (mode != SEC_FILE_READ && mode != SEC_FILE_WRITE)) return 4;
  // Without O_CREAT a missing file gives 21. O_CLOEXEC keeps the descriptor, and any lock on it,
  // from programs started later.
  int f = ::open(path, (mode == SEC_FILE_READ ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY);
  if (f < 0) return of_errno(errno);
  *fd = f;
  return 0;
}

int sec__close_file(int fd) {
  if (fd < 0) return 4;
  return ::close(fd) == 0 ? 0 : 23;
}

// The owner's name is accepted but not used.
int sec__lock_file_wait(int fd, int exclusive, const char *, int wait_ms) {
  return lock(fd, exclusive ? F_WRLCK : F_RDLCK, wait_ms);
}

int sec__readlock_file(int fd, const char *owner) {
  return sec__lock_file_wait(fd, 0, owner, SEC_LOCK_WAIT_MS);
}

int sec__writelock_file(int fd, const char *owner) {
  return sec__lock_file_wait(fd, 1, owner, SEC_LOCK_WAIT_MS);
}

int sec__unlock_file(int fd, const char *) {
  if (fd < 0) return 4;
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  return errno == EBADF ? 4 : 23;
}

int sec__change_file_perms(const char *path, uint32_t mode) {
  // Only permission, set-id and sticky bits are accepted; a mode with file type bits, as stat
  // returns it, gives 4.
  if (!path || !*path || (mode & ~07777u)) return 4;
  return chmod(path, static_cast<mode_t>(mode)) == 0 ? 0 : of_errno(errno);
}

}  // extern "C"
