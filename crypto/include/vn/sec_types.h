/* Typed keys and buffers of the message-security layer, and the seven key-type codes. */
#ifndef VN_SEC_TYPES_H
#define VN_SEC_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes handed between the layer and its callers. Output buffers are allocated by the layer
 * with malloc; the caller frees `value`. */
typedef struct sec_buffer_s {
  int32_t length;
  void *value;
} sec_buffer_desc, *sec_buffer_t;

/* A key with its type code, version, material and (symmetric keys) cipher key schedule. */
typedef struct sec_key_s {
  uint32_t type;
  int32_t version;
  int32_t length;
  unsigned char *value;
  void *schedule; /* Zolt key schedule made from `value`; held by the key */
} sec_key_desc, *sec_key_t;

#define SEC_C_KEYTYPE_DES_CBC 0x00010101u
#define SEC_C_KEYTYPE_DES_MD5 0x00010202u
#define SEC_C_KEYTYPE_3DES_MD5 0x00020203u
#define SEC_C_KEYTYPE_AES256_MD5 0x00030204u
#define SEC_C_KEYTYPE_RSA512_SHA 0x00040305u
#define SEC_C_KEYTYPE_RSA1024_SHA 0x00050306u
#define SEC_C_KEYTYPE_AES128_MD5 0x00060207u

#ifdef __cplusplus
}
#endif

#endif
