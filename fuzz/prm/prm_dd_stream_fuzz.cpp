// The DD/MN stream reader over any bytes, cut into reads of sizes the input chooses; every
// frame it hands out is taken through the body readers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vn/prm_dd.h"

namespace dd = vn::prm::dd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = size_t(data[0]) * 17 + 1;
  dd::StreamReader r;
  for (size_t at = 1; at < size;) {
    size_t n = std::min({step, size - at, r.space()});
    if (n == 0) break;
    std::memcpy(r.tail(), data + at, n);
    r.commit(n);
    at += n;
    dd::Frame f;
    dd::Check c;
    while ((c = r.next(f)) == dd::Check::ok) {
      dd::Greeting g;
      uint32_t v = 0;
      std::span<const uint8_t> p;
      if (f.type == dd::Type::greeting && dd::read_greeting(f.body, g) == dd::Check::ok)
        for (uint8_t b : g.sealed) v += b;
      if (f.type == dd::Type::heartbeat) dd::read_heartbeat(f.body, v);
      if (f.type == dd::Type::data && dd::read_data(f.body, v, p) == dd::Check::ok && !p.empty()) v += p.back();
      for (uint8_t b : f.mac) v += b;
      (void)v;
    }
    if (c != dd::Check::more) break;
  }
  return 0;
}
