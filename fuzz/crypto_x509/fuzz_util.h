// Shared by the structure fuzz targets: the entry points that read a DER element's length
// from its own header get only complete elements, copied into a buffer of exactly their size
// so that any read beyond shows under the sanitizers.
#ifndef VN_FUZZ_CRYPTO_X509_UTIL_H
#define VN_FUZZ_CRYPTO_X509_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vn/zolt_x509.h"

namespace fuzzx509 {

// The size of the complete element at data, or 0 when it does not lie within size.
inline size_t element_size(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t* p = data;
  int32_t len = asn1_rdLen(&p, data + size);
  if (ZOLT_IS_ERROR(len)) return 0;
  return (size_t)(p - data) + (size_t)len;
}

inline void* context() {
  static void* ctx = [] {
    void* c = nullptr;
    Zolt_getUnseededSwContext(&c);
    return c;
  }();
  return ctx;
}

// Reads every byte of a result so a short or dangling buffer shows.
inline void touch(const void* p, int32_t n) {
  volatile uint8_t sink = 0;
  for (int32_t i = 0; i < n; i++) sink = sink ^ static_cast<const uint8_t*>(p)[i];
  (void)sink;
}

inline void render_name(const uint8_t* name) {
  if (!name) return;
  char text[512];
  int32_t n = Zolt_x500name_utf8(name, text, sizeof text);
  if (n > 0 && std::strlen(text) >= sizeof text) std::abort();
  char comp[64];
  Zolt_x500name_component_utf8(name, "2.5.4.3", 0, comp, sizeof comp);
}

}  // namespace fuzzx509

#endif
