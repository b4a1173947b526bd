// Validity times of certificates from outside. The first byte picks the input: 0 a whole
// certificate; 1 two time elements, placed as not-before and not-after in a certificate made
// here; 2 one time element alone. Every accepted time is 14 digits and a NUL.
#include "der.h"

using namespace fuzzx509;
using namespace fuzzcert;

namespace {

const Bytes& spki() {
  static const Bytes s = [] {
    void* k = nullptr;
    Bytes b = rsa_spki(&k, 512);
    Zolt_dispose(&k);
    return b;
  }();
  return s;
}

void check_text(const char* t) {
  if (!t) std::abort();
  for (int i = 0; i < 14; i++)
    if (t[i] < '0' || t[i] > '9') std::abort();
  if (t[14] != '\0') std::abort();
}

void check_cert(const Bytes& der) {
  void* c = nullptr;
  if (Zolt_cert(&c, context(), der.data()) == 0) {
    const char* nb = nullptr;
    const char* na = nullptr;
    if (Zolt_cert_validity(c, &nb, &na) != 0) std::abort();
    check_text(nb);
    check_text(na);
  }
  Zolt_dispose(&c);
}

void check_time(const Bytes& el) {
  char t[15];
  if (asn1_normalizeTime(el.data(), t) == 0) check_text(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 1 << 16) return 0;
  const uint8_t* p = data + 1;
  const size_t left = size - 1;
  switch (data[0] % 3) {
    case 0: {
      size_t n = element_size(p, left);
      if (n) check_cert(Bytes(p, p + n));
      break;
    }
    case 1: {
      size_t a = element_size(p, left);
      if (!a) break;
      size_t b = element_size(p + a, left - a);
      if (!b) break;
      Bytes t1(p, p + a), t2(p + a, p + a + b);
      check_time(t1);
      check_time(t2);
      check_cert(cert_with_times(t1, t2, spki()));
      break;
    }
    default: {
      size_t n = element_size(p, left);
      if (n) check_time(Bytes(p, p + n));
      break;
    }
  }
  return 0;
}
