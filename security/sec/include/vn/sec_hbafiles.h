/* Replacing the files of host-based authentication whole: the host key pair, the trusted host
 * list, typed key files and key caches.
 *
 * A file is replaced by a temporary beside it ("<path>.tmp.<pid>.<n>"), created O_EXCL and
 * O_NOFOLLOW with the file's final mode (so it is never readable by more than the final file),
 * written, fsynced and renamed over the path; the folder is synced after the rename. No mode is
 * ever set by path. Writers of one file exclude each other with the write lock of the lock file
 * "<path>.lck" beside it (mode 0600, never renamed or removed, so every writer locks the same
 * inode whatever renames happen to the file itself).
 *
 * Results: 0, 4 bad argument, 6 no memory, 12 access denied, 21 missing folder or no space
 * (*err tells which errno), 23 other failure, 30 lock not granted in time, 37 no temporary. */
#ifndef VN_SEC_HBAFILES_H
#define VN_SEC_HBAFILES_H

#include <stddef.h>
#include <stdint.h>

#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_LOCK_SUFFIX ".lck"

/* Steps at which a test may make a replacement fail (sec__replace_fault). */
#define SEC_STEP_OPEN 1
#define SEC_STEP_WRITE 2
#define SEC_STEP_FSYNC 3
#define SEC_STEP_RENAME 4
/* Test-only: when set and it returns an errno value for (step, path), that step fails with it. */
extern int (*sec__replace_fault)(int step, const char *path);

/* Replaces `path` with `len` bytes of `data` and mode `mode`. *err (may be null) receives the
 * errno value of a failure. */
int sec__replace_file(const char *path, const void *data, size_t len, uint32_t mode, int *err);

/* A temporary written and synced but not yet renamed: the pieces of a replacement that a caller
 * makes several of before renaming them together. */
typedef struct sec_pending_s {
  char sp_tmp[4200];
  char sp_path[4097];
} sec_pending_desc;
int sec__prepare_file(const char *path, const void *data, size_t len, uint32_t mode, sec_pending_desc *p, int *err);
int sec__commit_file(sec_pending_desc *p, int *err);
void sec__abandon_file(sec_pending_desc *p);

/* The write lock of "<path>.lck": *fd receives the held descriptor; release with
 * sec__unlock_beside. */
int sec__lock_beside(const char *path, int *fd, int *err);
void sec__unlock_beside(int fd);

/* Records a new host key pair: both files replaced under the private key file's lock. Unless
 * `replace`, a key file that exists gives 4 (*which tells which). The private file gets 0400,
 * the public one 0444. The two renames are made private first; when the second fails the old
 * private key is put back, so on any failure both files are as before. *which is 1 (private)
 * or 2 (public) for the file a failure concerns. A null `pub` records only the private key. */
int sec__record_host_keypair(const char *pvt_path, const char *pub_path, const sec_buffer_desc *pvt,
                             const sec_buffer_desc *pub, int replace, int *which, int *err);

#ifdef __cplusplus
}
#endif

#endif
