// The per-manager class file reader on arbitrary bytes, as they come and with the length and
// checksum words made right, so the entry and name checks are reached.
#include <cstdint>
#include <vector>

#include "vn/rm_wire.h"

using namespace vorn_rmf::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cdb c;
  parse_cdb({data, size}, c);
  std::vector<uint8_t> f(data, data + size);
  if (f.size() >= 48 && f.size() % 4 == 0) {
    vn::store_u32(f.data(), uint32_t(f.size() - 4), kOrder);
    vn::store_u32(f.data() + 8, 0x464D5431, kOrder);
    uint32_t sum = uint32_t(f.size() - 4);
    for (size_t at = 8; at < f.size(); at += 4) sum ^= vn::load_u32(f.data() + at, kOrder);
    vn::store_u32(f.data() + 4, sum, kOrder);
    if (parse_cdb(f, c).empty() && build_cdb(c).size() < 48) __builtin_trap();
  }
  return 0;
}
