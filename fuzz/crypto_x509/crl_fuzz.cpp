// Revocation lists arrive inside PKCS#7 structures from outside: parsing, the issuer name
// and membership of a token.
#include "fuzz_util.h"

using namespace fuzzx509;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t n = element_size(data, size);
  if (!n) return 0;
  std::vector<uint8_t> der(data, data + n);
  void* crl = nullptr;
  if (Zolt_crl(&crl, context(), der.data()) != 0) {
    if (crl) std::abort();
    return 0;
  }
  render_name(Zolt_crl_issuerName(crl));
  void* t = nullptr;
  Zolt_p7(&t, context(), nullptr, 0);
  if (Zolt_token_addCrl(t, crl) != 1) std::abort();
  Zolt_dispose(&t);
  Zolt_dispose(&crl);
  return 0;
}
