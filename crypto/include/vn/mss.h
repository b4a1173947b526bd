/* The message-security layer on Zolt: key checks and schedules, symmetric message encryption
 * in the version-1 and random-IV layouts, and the layer's trace component "_SEM".
 *
 * Every function returns 0 or one of the MSS_E codes, and on failure sets the calling
 * thread's error record (catalogue "vnseclib.cat", set 1) with its message. Output buffers
 * are allocated by the layer; the caller frees their value. */
#ifndef VN_MSS_H
#define VN_MSS_H

#include <pthread.h>
#include <stdint.h>

#include "vn/sec_types.h"
#include "vn/tr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MSS_E_ARGUMENT 4 /* bad argument, or a key this function does not serve */
#define MSS_E_MEMORY 6
#define MSS_E_BUFFER 7   /* not a ciphertext of the expected layout */
#define MSS_E_KEYTYPE 27 /* key type not usable here, or RSA material of no supported type */
#define MSS_E_CRYPTO 29  /* a Zolt routine failed, or key material cannot be decoded */

/* Key-type tables: all seven, the five symmetric, the two RSA codes. */
extern const uint32_t mss__key_types[7];
extern const uint32_t mss__sym_key_types[5];
extern const uint32_t mss__asym_key_types[2];

int mss__key_type_valid(uint32_t code);
int mss__sym_key_type_valid(uint32_t code);
int mss__asym_key_type_valid(uint32_t code);
int32_t mss__get_key_types(sec_buffer_t buffer, int32_t *count, uint32_t **codes);
int mss__key_valid(const sec_key_desc *key);
int mss__key_valid2(const sec_key_desc *key);
int32_t mss__check_args(const char *routine, const sec_key_desc *key, const sec_buffer_desc *input,
                        const sec_buffer_desc *output);
int32_t mss__rsa_key_type(const sec_buffer_desc *material, uint32_t *type);
int32_t mss__compute_des_schedule(sec_key_t key);
int32_t mss__compute_aes_schedule(sec_key_t key);

/* Version-1 layout: 0x01, the plaintext length (4 bytes big-endian), CBC under an IV taken
 * from the key material, zero fill to the block. */
int32_t mss_des_encrypt_message(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_des_decrypt_message(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_aes_encrypt_message(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_aes_decrypt_message(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_des_encrypt_message2(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_des_decrypt_message2(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_aes_encrypt_message2(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_aes_decrypt_message2(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
/* Random-IV layout: a fresh random IV block, then CBC of the plaintext and its counted
 * padding (1, 2, ..., p-1, then p-1). */
int32_t mss_des_riv_encrypt_message2(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_des_riv_decrypt_message2(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_aes_riv_encrypt_message2(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_aes_riv_decrypt_message2(sec_key_t key, sec_buffer_t input, sec_buffer_t output);

/* Block layer: `outLength` bytes at `out` (the caller sized them for the layout). */
int32_t mss__sym_encrypt_message(sec_key_t key, sec_buffer_t input, int32_t outLength,
                                 unsigned char *out);
int32_t mss__sym_decrypt_message(sec_key_t key, sec_buffer_t input, int32_t outLength,
                                 unsigned char *out);
int32_t mss__sym_riv_encrypt_message(sec_key_t key, sec_buffer_t input, int32_t outLength,
                                     unsigned char *out);
int32_t mss__sym_riv_decrypt_message(sec_key_t key, sec_buffer_t input, int32_t *length,
                                     unsigned char *out);

/* Trace component "_SEM": categories Errors, Info, API, Perf, Cipher. */
extern const tr_category_description_t mss__trace_categories[5];
extern unsigned char mss__trace_detail_levels[5];
extern pthread_once_t mss__trace_register_once;
int mss__trace_register_vnmss(void);
int mss__trace_unregister_vnmss(void);
int mss__trace_routine_end(const char *routine, int32_t result);
int mss__trace_cipher_header(const void *buffer);

#ifdef __cplusplus
}
#endif

#endif
