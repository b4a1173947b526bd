// PKCS#7 structures from outside: reading into a token, verifying every signer (with the
// structure's own CRLs as the second token too), extraction and signer info parsing.
#include "fuzz_util.h"

using namespace fuzzx509;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> in(data, data + size);
  const int32_t len = (int32_t)size;
  void* t = nullptr;
  int32_t r = Zolt_p7_verify(context(), in.data(), len, nullptr, &t);
  if (r >= 0) {
    void* s[64];
    int32_t ns = Zolt_token_signerInfos(t, s, 64);
    // A result that is not negative counts signers, so it can't exceed the signer infos the token
    // lists.
    if (ns < r) std::abort();
    // The count may be larger than the array, so the loop stops at both limits.
    for (int32_t i = 0; i < ns && i < 64; i++) {
      Zolt_signerInfo_status(s[i]);
      render_name(Zolt_signerInfo_issuerName(s[i]));
    }
    void* again = nullptr;
    // The first token is passed in as the second one here, so it must stay alive until this call
    // is done.
    Zolt_p7_verify(context(), in.data(), len, t, &again);
    Zolt_dispose(&again);
  } else if (t) {
    std::abort();
  }
  Zolt_dispose(&t);
  for (uint32_t flags : {0u, 0x12u, 0x02u, 0x01u}) {
    uint8_t* p = nullptr;
    int32_t n = Zolt_p7_extract(in.data(), len, &p, 0, flags);
    if (n >= 0) {
      // The content is returned as a pointer into the input, not as a copy: it must lie wholly
      // inside, and it is not freed.
      if (n > len || p < in.data() || p + n > in.data() + len) std::abort();
      touch(p, n);
    }
  }
  size_t n = element_size(in.data(), size);
  if (n) {
    std::vector<uint8_t> der(in.begin(), in.begin() + (long)n);
    void* si = nullptr;
    if (Zolt_signerInfo(&si, context(), der.data()) == 0) render_name(Zolt_signerInfo_issuerName(si));
    Zolt_dispose(&si);
  }
  return 0;
}
