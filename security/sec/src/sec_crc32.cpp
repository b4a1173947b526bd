/*
 * Computes the CRC-32 of a caller's buffer, which may have a null value if its length is 0.
 */
#include "vn/sec_crc32.h"

#include "vn/crc32.h"

extern "C" int sec_crc32(const sec_buffer_desc *in, uint32_t *crc) {
  constexpr int kBadArg = 4;
  if (!in || !crc || in->length < 0 || (in->length > 0 && !in->value)) return kBadArg;
  *crc = vn::crc32(in->value, size_t(in->length));
  return 0;
}
