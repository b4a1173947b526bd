/* Typed key files: versioned keys of one key type, one of them active.
 *
 * Format (all words big-endian):
 *    0  u32 magic      0x564E544B ("VNTK")
 *    4  u32 format     1
 *    8  u32 key type   every key's type
 *   12  i32 active     the active key's version
 *   16  u32 count      number of keys, 1 or more
 *   20      the keys, each a marshalled typed key (vn/sec_keys.h: type, version, length, bytes),
 *           versions distinct and not negative
 * nothing after the last key. Anything else, or a file above SEC_KEYFILE_MAX bytes, is corrupt
 * (21). The key written last is the active one; a key written without a version (-1) gets the
 * highest version plus one. The file is replaced whole with mode 0600 under the write lock of
 * "<file>.lck" (vn/sec_hbafiles.h).
 *
 * Results: 0, 4 bad argument, 6 no memory, 7 the caller's buffer is too small (its length and
 * the count are set to what is needed now), 9 version exists (write) or not found, 21 corrupt,
 * 23 other failure, 27 key type differs from the file's (or a key value that does not fit its
 * type), 30 lock not granted in time, 35 the active version cannot be deleted, 36 no privilege,
 * 37 file missing or holding no keys, or no space. */
#ifndef VN_SEC_KEYFILE_H
#define VN_SEC_KEYFILE_H

#include <stddef.h>
#include <stdint.h>

#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_KEYFILE_MAGIC 0x564E544Bu
#define SEC_KEYFILE_HEADER 20
#define SEC_KEYFILE_MAX (1024 * 1024)

/* The key of `version` (-1: the active one) into *key (release with sec_release_typed_key). */
int sec_read_typed_key(const char *path, int32_t version, sec_key_t key);
/* Every key. Without buf->value: buf->length receives the bytes needed for the key array and
 * *count the number of keys. With a buffer of buf->length bytes: *keys receives the array
 * (placed in the buffer; the active key first), each key's value a new allocation, and *count
 * their number; a file
 * grown meanwhile gives 7 with the new needs. */
int sec_read_typed_keyfile(const char *path, sec_buffer_t buf, int32_t *count, sec_key_t *keys);
/* Adds `key` (type, version or -1, value); it becomes the active key. The file is created when
 * missing. */
int sec_write_typed_key(const char *path, const sec_key_desc *key);
/* Deletes version `version` of `type` (flags must be 1). */
int sec_delete_typed_key(const char *path, int flags, uint32_t type, int32_t version);

/* The bytes of a typed key file read and checked (for tests and fuzzing): 0 or 21. */
int sec__parse_typed_keyfile(const void *data, size_t len, uint32_t *type, int32_t *active, int32_t *count);

#ifdef __cplusplus
}
#endif

#endif
