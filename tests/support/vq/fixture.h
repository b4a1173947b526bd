// Byte fixtures written word by word in a chosen byte order.
#ifndef VQ_CMDS_TESTS_FIXTURE_H
#define VQ_CMDS_TESTS_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "vn/bytes.h"

struct Fx {
  // Room for a message at once: the fields go in without the vector growing from empty.
  explicit Fx(vn::Order order) : o(order) { b.reserve(256); }
  vn::Order o;
  std::vector<uint8_t> b;
  Fx &w(uint32_t v) {
    uint8_t t[4];
    vn::store_u32(t, v, o);
    b.insert(b.end(), t, t + 4);
    return *this;
  }
  Fx &h(uint16_t v) {
    uint8_t t[2];
    vn::store_u16(t, v, o);
    b.insert(b.end(), t, t + 2);
    return *this;
  }
  Fx &s(const char *t, size_t n) {
    size_t at = b.size();
    b.resize(at + n);
    if (n) std::memcpy(b.data() + at, t, n);
    return *this;
  }
  Fx &z(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // Pads with zeros to a multiple of 8.
  Fx &pad() { return z((8 - b.size() % 8) % 8); }
  // Overwrites a word written earlier.
  Fx &at(size_t off, uint32_t v) {
    vn::store_u32(b.data() + off, v, o);
    return *this;
  }
};

#endif
