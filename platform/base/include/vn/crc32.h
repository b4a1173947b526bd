// CRC-32 (IEEE 802.3, the reflected 0xEDB88320 form): the one checksum of journals, streams,
// template identifiers and command checksums.
#ifndef VN_CRC32_H
#define VN_CRC32_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace vn {

// The CRC of the bytes, continued from `crc` (0 to start): crc32(b, crc32(a)) is crc32(a + b).
uint32_t crc32(std::span<const uint8_t> b, uint32_t crc = 0);
inline uint32_t crc32(const void* p, size_t n, uint32_t crc = 0) {
  return crc32(std::span<const uint8_t>(static_cast<const uint8_t*>(p), n), crc);
}

}  // namespace vn

#endif
