/* A fixed CRC-32 (the IEEE 802.3 one: reflected polynomial 0xEDB88320, start and final value
 * 0xFFFFFFFF). It finds accidental changes of bytes, never deliberate ones: anyone can make a
 * file with a given CRC. */
#ifndef VN_SEC_CRC32_H
#define VN_SEC_CRC32_H

#include <stdint.h>

#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* *crc gets the CRC of in's bytes. Returns 0, or SEC_S_BAD_ARG (4) for a missing argument,
 * a negative length or a missing value of a non-empty buffer. */
int sec_crc32(const sec_buffer_desc *in, uint32_t *crc);

#ifdef __cplusplus
}
#endif

#endif
