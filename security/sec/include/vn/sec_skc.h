/* The symmetric key cache: a file of pre-generated session keys of one type, optionally
 * encrypted with a pre-encryption key.
 *
 * File format (all words big-endian):
 *    0  u32 magic       0x564E4B43 ("VNKC")
 *    4  u32 version     1
 *    8  u32 read count  times the cache was read by a consumer; 0 when written
 *   12  u32 key type    des_md5, 3des_md5 or aes256_md5
 *   16  u32 key count   1 to SEC_SKC_MAX_KEYS
 *   20  u32 flags       SEC_SKC_PREENCRYPTED when the body is encrypted
 *   24  u32 body length the bytes that follow, nothing after them
 *   28      body: the keys, each a marshalled typed key (vn/sec_keys.h); when pre-encrypted, the
 *           keys encrypted as one message with the pre-encryption key (DES, 3DES or AES types
 *           through their ciphers, RSA types through the RSA block layer)
 * The cache is written whole with mode 0600 (vn/sec_hbafiles.h), over an existing one only when
 * complete. Results: 0 (1 from start: the keys were already there), 4 bad argument or
 * attribute, 6 no memory, 12 access denied, 21 missing, corrupt or no space, 23 other failure,
 * 27 bad pre-encryption key, 29 cryptographic failure, 30 lock not granted in time. */
#ifndef VN_SEC_SKC_H
#define VN_SEC_SKC_H

#include <stddef.h>
#include <stdint.h>

#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_SKC_MAGIC 0x564E4B43u
#define SEC_SKC_HEADER 28
#define SEC_SKC_MAX_KEYS 65536
#define SEC_SKC_PREENCRYPTED 1u

/* Context attributes. */
#define SEC_SKC_ATTR_FILE 1     /* const char *: the cache file */
#define SEC_SKC_ATTR_KEYTYPE 3  /* uint32_t *: the cache key type */
#define SEC_SKC_ATTR_PREKEY 4   /* const sec_key_desc *: the pre-encryption key (copied) */
#define SEC_SKC_ATTR_NKEYS 5    /* int32_t *: the number of keys */

typedef struct sec_skc_ctx_s *sec_skc_ctx_t;

int sec_skc_alloc_context(sec_skc_ctx_t *ctx);
int sec_skc_set_ctx_attribute(sec_skc_ctx_t ctx, int attr, const void *value);
/* Generates the keys. */
int sec_skc_start_context(sec_skc_ctx_t ctx);
/* Waits until every key is there (generation runs in the start call: returns at once). */
int sec__skc_fullcache_wait(sec_skc_ctx_t ctx);
/* Writes the cache file (flags must be 0). */
int sec_skc_sync_context(sec_skc_ctx_t ctx, int flags);
/* Wipes the keys and frees the context; *ctx is cleared. */
int sec_skc_end_context(sec_skc_ctx_t *ctx);
int sec__skc_read_keycache_header(const char *file, int32_t *version, int32_t *readcount, uint32_t *keytype,
                                  int32_t *keycount, uint32_t *flags);
/* The header of cache bytes checked (for tests and fuzzing): 0 or 21. */
int sec__skc_parse_header(const void *data, size_t len, int32_t *version, int32_t *readcount, uint32_t *keytype,
                          int32_t *keycount, uint32_t *flags);

#ifdef __cplusplus
}
#endif

#endif
