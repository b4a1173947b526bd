/* The message-security services' file and lock calls: key files, the trusted host list and
 * the identity map files are tested, dated, opened, locked and re-moded through them.
 *
 * Results: 0 success, 4 bad argument, 6 out of memory, 12 access denied, 21 missing (or no
 * space), 23 any other failure, 30 a lock not granted in time. Locks are open-file-description
 * locks: they conflict with every other descriptor of the file, in this process or another,
 * and with ordinary fcntl record locks; closing the descriptor drops them. */
#ifndef VN_MSS_FILES_H
#define VN_MSS_FILES_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_FILE_READ 0  /* sec__open_file: read only */
#define SEC_FILE_WRITE 1 /* sec__open_file: read and write; the file must exist */

/* How long a lock request waits for a holder to let go. */
#define SEC_LOCK_WAIT_MS 10000

/* 0 when the path names something, 21 when not. */
int sec__test_file(const char *path);
/* The modification time in seconds (64-bit); 0 or 21 as sec__test_file. */
int sec__time_file(const char *path, time_t *mtime);
int sec__open_file(const char *path, int mode, int *fd);
int sec__close_file(int fd);
/* Shared and exclusive locks of the whole file; `owner` names the caller for diagnosis. */
int sec__readlock_file(int fd, const char *owner);
int sec__writelock_file(int fd, const char *owner);
/* The same with a wait of `wait_ms` milliseconds. */
int sec__lock_file_wait(int fd, int exclusive, const char *owner, int wait_ms);
int sec__unlock_file(int fd, const char *owner);
int sec__change_file_perms(const char *path, uint32_t mode);

#ifdef __cplusplus
}
#endif

#endif
