/* Typed keys, random numbers and signatures of the message-security services.
 *
 * Random numbers: one generator per process (the cryptographic library's), seeded from the
 * kernel (getrandom) by sec__seed_random, or on first use; it keeps state, so every draw takes
 * one mutex: safe in any number of threads.
 *
 * Symmetric keys made by sec_generate_sym_key2 (key bytes by type):
 *   0x00010101 DES_CBC, 0x00010202 DES_MD5   8 bytes (each byte of odd parity)
 *   0x00020203 3DES_MD5                      24 bytes (odd parity)
 *   0x00060207 AES128_MD5                    16 bytes
 *   0x00030204 AES256_MD5                    32 bytes
 *
 * A marshalled typed key (big-endian): u32 type, i32 version, u32 length, then the key bytes;
 * 12 + length bytes in all, at most SEC_TYPED_KEY_MAX. The reader refuses unknown types,
 * lengths that do not fit the type (symmetric keys exactly as above; RSA material 3 bytes or
 * more) and any length other than what the buffer holds.
 *
 * Signatures (sec_sign_message, sec_verify_message in vn/mss_rsa.h): RSASSA-PKCS1-v1_5 over
 * SHA-256. Results: 0, 4 bad argument, 6 no memory, 12 the signature does not match,
 * 23 internal (no randomness), 27 bad key value, 29 cryptographic failure. */
#ifndef VN_SEC_KEYS_H
#define VN_SEC_KEYS_H

#include <stddef.h>
#include <stdint.h>

#include "vn/mss_rsa.h"
#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_TYPED_KEY_MAX 65536

int sec__seed_random(void);
/* count bytes at dest; count 0 does nothing. */
int sec__generate_random(void *dest, int32_t count);

/* Fills the caller's key: type, version 1, length and new bytes, no schedule. */
int sec_generate_sym_key2(uint32_t type, sec_key_t key);
int sec_marshal_typed_key(const sec_key_desc *key, sec_buffer_t out);
/* The key receives new bytes (release with sec_release_typed_key). */
int sec_unmarshal_typed_key(const sec_buffer_desc *in, sec_key_t key);
/* Wipes and frees the key bytes and schedule; the record is left empty. */
int sec_release_typed_key(sec_key_t key);
/* RSA: the modulus length (64 or 128); DES types 8; AES types 16. */
int sec_cipher_block_size(const sec_key_desc *key, int32_t *size);

/* Hexadecimal text to bytes, two digits a byte, high digit first; with `prefix` an "0x" or
 * "0X" first is skipped. 0; 31 odd number of digits; 4 a character that is not a digit;
 * 27 more than `max` bytes. */
#ifdef __cplusplus
}
#include <vector>
int sec__hex_to_bytes(const char *hex, size_t max, std::vector<uint8_t> &out, bool prefix = true);
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
