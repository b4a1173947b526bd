// Signed structures (certificates, requests, lists) checked against a key or certificate
// from outside. The first byte picks the signer: 0 a public key, 1 a certificate, each the
// element after it; 2 the signed element's own certificate. Then comes the signed element.
#include "der.h"

using namespace fuzzx509;

namespace {

// The next complete element, copied to exactly its size; empty when there is none.
std::vector<uint8_t> take(const uint8_t*& p, const uint8_t* end) {
  size_t n = element_size(p, static_cast<size_t>(end - p));
  if (!n) return {};
  std::vector<uint8_t> out(p, p + n);
  p += n;
  return out;
}

void check(int32_t r) {
  // A result is a verdict (0 or 1) or an error code, nothing else.
  if (r != 0 && r != 1 && !ZOLT_IS_ERROR(r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 1 << 16) return 0;
  const uint8_t sel = data[0] % 3;
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  std::vector<uint8_t> signer;
  if (sel != 2 && (signer = take(p, end)).empty()) return 0;
  std::vector<uint8_t> signed_enc = take(p, end);
  if (signed_enc.empty()) return 0;

  void* key = nullptr;
  void* issuer = nullptr;
  void* subject = nullptr;
  if (sel == 0) {
    if (Zolt_importKey(&key, context(), ZOLT_KEY_SPKI, signer.data(), static_cast<int32_t>(signer.size())) == 0)
      check(Zolt_x509_verify(key, signed_enc.data()));
  } else if (sel == 1) {
    if (Zolt_cert(&issuer, context(), signer.data()) == 0) {
      check(Zolt_x509_verify(issuer, signed_enc.data()));
      if (Zolt_cert(&subject, context(), signed_enc.data()) == 0) check(Zolt_cert_isSignerOf(issuer, subject));
    }
  } else if (Zolt_cert(&subject, context(), signed_enc.data()) == 0) {
    check(Zolt_x509_verify(subject, signed_enc.data()));
    check(Zolt_cert_isSignerOf(subject, subject));
  }
  Zolt_dispose(&subject);
  Zolt_dispose(&issuer);
  Zolt_dispose(&key);
  return 0;
}
