// PKCS#12 files from outside, read with the password "pw". When the bytes scan as a PFX the
// MAC is recomputed and patched in, so that mutations reach the decryption and the bags
// instead of stopping at the integrity check.
#include "fuzz_util.h"

using namespace fuzzx509;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t n = element_size(data, size);
  if (!n || n > (1u << 20)) return 0;
  std::vector<uint8_t> pfx(data, data + n);
  static const uint8_t pw[] = {0, 'p', 0, 'w', 0, 0};
  const bool patch = size > n && (data[n] & 1);
  if (patch) {
    Zolt_asn1elem e[8] = {};
    if (Zolt_asn1_scan("30(02:30(06:A0(04[2]))30(30(30:04[4])04[5]02?[6+]))", pfx.data(), (int32_t)n, e) >= 0 &&
        e[4].len == 20) {
      uint32_t iter = 1;
      if (e[6].value && e[6].len == 3) iter = e[6].value[2];  // small counts only: stay fast
      uint8_t mac[20];
      if (p12_pbe(mac, 20, (int32_t)iter, 3, pw, sizeof pw, e[5].value, e[5].len, e[2].value, e[2].len) == 20)
        std::memcpy(const_cast<uint8_t*>(e[4].value), mac, 20);
    }
  }
  void* t = nullptr;
  int32_t r = Zolt_p12(&t, context(), pfx.data(), pw, sizeof pw);
  if (r == 0) {
    void* certs[64];
    int32_t nc = Zolt_token_certs(t, certs, 64);
    for (int32_t i = 0; i < nc && i < 64; i++) {
      const char* label = Zolt_label_utf8(certs[i]);
      if (label) touch(label, (int32_t)std::strlen(label));
    }
    Zolt_p12_info(t, nullptr, nullptr, nullptr);
  } else if (t) {
    std::abort();
  }
  Zolt_dispose(&t);
  return 0;
}
