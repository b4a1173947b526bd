// Table-driven, one byte per step: checksum inputs are a command and a script, not bulk data.
#include "vn/sec_crc32.h"

#include <array>
#include <cstddef>

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

extern "C" int sec_crc32(const sec_buffer_desc *in, uint32_t *crc) {
  constexpr int kBadArg = 4;
  if (!in || !crc || in->length < 0 || (in->length > 0 && !in->value)) return kBadArg;
  const auto *p = static_cast<const unsigned char *>(in->value);
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size_t(in->length); ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  *crc = c ^ 0xFFFFFFFFu;
  return 0;
}
