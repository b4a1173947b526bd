// The change stream reader on arbitrary bytes, as they come and with the header's length and
// CRC made right, so the records are reached. A stream it takes is written back byte for byte.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vn/rmf_vustream.h"

using namespace vorn_rmf::core;

namespace {
void check(const std::vector<uint8_t>& b) {
  vu::Stream s;
  size_t at = 0;
  if (!vu::read_stream(b, s, &at).empty()) return;
  vn::Order o = vn::load_u32(b.data() + at + 4, vn::Order::big) == vu::kOrderWord ? vn::Order::big : vn::Order::little;
  std::vector<uint8_t> again = vu::write_stream(s, o);
  if (again.size() != b.size() - at || std::memcmp(again.data(), b.data() + at, again.size()) != 0) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> f(data, data + size);
  check(f);
  if (f.size() >= vu::kHeadLen) {
    vn::Order o = size % 2 ? vn::Order::big : vn::Order::little;
    std::memcpy(f.data(), "VUCS", 4);
    vn::store_u32(f.data() + 4, vu::kOrderWord, o);
    vn::store_u16(f.data() + 8, 1, o);
    vn::store_u32(f.data() + 12, vu::kHeadLen, o);
    vn::store_u32(f.data() + 16, uint32_t(f.size()), o);
    vn::store_u32(f.data() + 60, 0, o);
    vn::store_u32(f.data() + 60, vu::crc32(f), o);
    check(f);
  }
  return 0;
}
