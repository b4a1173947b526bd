// The versions blob reader on arbitrary bytes, as they come and with its count and length made
// right. A blob it takes is written back byte for byte.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vn/rmf_vustream.h"

using namespace vorn_rmf::core;

namespace {
void check(const std::vector<uint8_t>& b) {
  vu::Versions v;
  if (!vu::read_versions(b, v).empty()) return;
  vn::Order o = vn::load_u32(b.data() + 4, vn::Order::big) == vu::kOrderWord ? vn::Order::big : vn::Order::little;
  if (vu::write_versions(v, o) != b) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> f(data, data + size);
  check(f);
  if (f.size() >= 48) {
    f.resize(48 + (f.size() - 48) / 16 * 16);
    vn::Order o = size % 2 ? vn::Order::big : vn::Order::little;
    std::memcpy(f.data(), "VUVS", 4);
    vn::store_u32(f.data() + 4, 0x01020304, o);
    vn::store_u16(f.data() + 10, uint16_t((f.size() - 48) / 16), o);
    vn::store_u32(f.data() + 12, uint32_t(f.size()), o);
    check(f);
  }
  return 0;
}
