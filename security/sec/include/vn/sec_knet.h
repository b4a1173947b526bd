/* The knet keys derived from a shared key file: what corosync's knet runs with.
 *
 * Corosync's knet takes a key of SEC_KNET_KEY_LEN bytes. vntpvs copies the keys of
 * "<file>.knet" (1 or 2 of them, 256 bytes each, in key-file order, root's file with mode
 * 0600) and never derives. Each is HKDF-SHA256 (extract and expand over the cryptographic
 * library's HMAC) with input the marshalled key, salt the domain id's text (no terminator) and
 * info "vorn knet" followed by the key version as 8 bytes big-endian: node number (high 32
 * bits), then iterator (low 32 bits). Results: 0, 4 bad argument, 23 the file cannot be
 * written, 29 cryptographic failure. */
#ifndef VN_SEC_KNET_H
#define VN_SEC_KNET_H

#include <stddef.h>
#include <stdint.h>

#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_KNET_KEY_LEN 256
#define SEC_KNET_INFO "vorn knet"
#define SEC_KNET_MAX_KEYS 2 /* what vntpvs reads */

typedef struct sec_knet_src_s {
  sec_buffer_desc marshalled; /* the key as the key file holds it */
  uint64_t version;           /* nodenum << 32 | iterator */
} sec_knet_src_desc;

/* One key's knet key into out[SEC_KNET_KEY_LEN]. */
int sec_derive_knet_key(const sec_buffer_desc *marshalled, const char *domain_id, uint64_t version,
                        uint8_t *out);
/* Derives every key (count 1 to SEC_KNET_MAX_KEYS, in file order) and replaces
 * "<keyfile>.knet" whole with mode 0600. */
int sec_write_knet_keys(const char *keyfile, const char *domain_id, const sec_knet_src_desc *keys,
                        int count);

/* HKDF-SHA256, extract then expand; len 1 to 255 x 32. */
int sec__hkdf_sha256(const void *ikm, size_t ikm_len, const void *salt, size_t salt_len,
                     const void *info, size_t info_len, uint8_t *out, size_t len);

#ifdef __cplusplus
}
#endif
#endif
