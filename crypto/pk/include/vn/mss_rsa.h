/* RSA message encryption of the message-security layer (version-1 and version-2 layouts over
 * one block layer of framed raw-RSA blocks), and the private-key format library's conversions
 * of the version-one RSA key encodings to DER.
 *
 * Version-one encodings (first byte, then the modulus length in bits as two big-endian bytes):
 *   public  0x12 | bits | n (k bytes) | t (2 bytes): the public exponent is 2^t + 1
 *   private 0x11 | bits | p | q | dP | dQ (k/2 bytes each)
 * so that an RSA-512 key takes 69 and 131 bytes and an RSA-1024 key 133 and 259. */
#ifndef VN_MSS_RSA_H
#define VN_MSS_RSA_H

#include <stdint.h>

#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t mss_rsa_encrypt_message(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_rsa_decrypt_message(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_rsa_encrypt_message2(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_rsa_decrypt_message2(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_rsa_encrypt_message3(sec_key_t key, sec_buffer_t input, sec_buffer_t output);
int32_t mss_rsa_decrypt_message3(sec_key_t key, sec_buffer_t input, sec_buffer_t output);

/* Block layer: ceil(L / (k - 2)) blocks of k bytes into `out` (outLength bytes available). */
int32_t mss__rsa_encrypt_message(sec_key_t key, sec_buffer_t input, int32_t outLength,
                                 unsigned char *out);
/* Opens input->length / k blocks, writing exactly `length` plaintext bytes. */
int32_t mss__rsa_decrypt_message(sec_key_t key, sec_buffer_t input, int32_t length,
                                 unsigned char *out);

/* Signatures of the message-security services: RSASSA-PKCS1-v1_5 with SHA-256 (RFC 8017,
 * section 8.2), so that any implementation of the standard verifies them and they verify its.
 * The signature is k bytes (64 for RSA-512, 128 for RSA-1024), allocated here. The typed key's
 * material is any form the block layer takes (version-one encodings, PKCS#8, SPKI). Verify:
 * 0 when the signature matches, MSS_E_SIGNATURE when it does not. */
#define MSS_E_SIGNATURE 12
int32_t sec_sign_message(sec_key_t key, sec_buffer_t data, sec_buffer_t signature);
int32_t sec_verify_message(sec_key_t key, sec_buffer_t data, sec_buffer_t signature);

/* Version-one key material to DER: a SubjectPublicKeyInfo, or a PKCS#8 private key. The
 * result buffer is allocated; the caller wipes and frees its value. 0, or 4 / 6 with the
 * error record set. */
int32_t sec__generate_pub_spki(const sec_buffer_desc *material, sec_buffer_t result);
int32_t sec__generate_prv_crpld(const sec_buffer_desc *material, sec_buffer_t result);

#ifdef __cplusplus
}
#endif

#endif
