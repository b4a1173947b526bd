// PKCS#10 certification requests (RFC 2986): writing and signing, reading and verifying.
#include <cstdlib>

#include "x509_internal.h"

using namespace zolt::x509;

extern "C" {

int32_t Zolt_p10_encodeAndSign(const void* key, uint32_t flags, void* reserved,
                               const uint8_t* subject, const uint8_t* attributes, uint8_t* out,
                               int32_t outlen) {
  if (!subject) return ZOLT_ERR_ARGUMENT;
  int32_t sl = der_size(subject);
  if (is_error(sl)) return sl;
  int32_t n = Zolt_exportKey(key, ZOLT_KEY_SPKI, nullptr, 0);
  if (is_error(n)) return n;
  if (n >= 0) return ZOLT_ERR_ENCODING;
  const int32_t spkiLen = -n;
  Zolt_asn1elem e[3] = {};
  static const uint8_t none = 0;
  e[2] = {0, 0, &none, nullptr, nullptr};  // an empty [0] without attributes
  if (attributes) {
    const uint8_t* c;
    int32_t cl, total;
    const int32_t al = der_size(attributes);
    if (is_error(al) || !element(attributes, attributes + al, &c, &cl, &total)) return ZOLT_ERR_ASN1_DATA;
    e[2] = {0, cl, c, nullptr, nullptr};
  }
  auto* spki = static_cast<uint8_t*>(std::malloc((size_t)spkiLen));
  if (!spki) return ZOLT_ERR_MEMORY;
  int32_t r = Zolt_exportKey(key, ZOLT_KEY_SPKI, spki, spkiLen);
  uint8_t* tbs = nullptr;
  if (!is_error(r)) {
    e[0] = {0, sl, subject, nullptr, nullptr};
    e[1] = {0, spkiLen, spki, nullptr, nullptr};
    const char* fmt = "30(020100 X[0+]X[1+]A0[2])";
    int32_t size = -Zolt_asn1_format(fmt, nullptr, 0, e);
    tbs = static_cast<uint8_t*>(std::malloc((size_t)size));
    if (!tbs) {
      r = ZOLT_ERR_MEMORY;
    } else {
      r = Zolt_asn1_format(fmt, tbs, size, e);
      if (!is_error(r)) r = Zolt_x509_sign(key, flags, reserved, tbs + r, out, outlen);
    }
  }
  std::free(tbs);
  std::free(spki);
  return r;
}

int32_t Zolt_p10_decodeAndVerify(void** keyHandle, void* context, const uint8_t** subject,
                                 const uint8_t** attributes, const uint8_t* request) {
  if (!keyHandle || !request) return ZOLT_ERR_ARGUMENT;
  Zolt_asn1elem e[3] = {};
  int32_t r = Zolt_asn1_scan("30(30(020100 30[0+]30[1+]A0[2+])30:03:)", request, -1, e);
  if (is_error(r)) return r;
  r = Zolt_importKey(keyHandle, context, ZOLT_KEY_SPKI, e[1].value, e[1].len);
  if (is_error(r)) return r;
  r = Zolt_x509_verify(*keyHandle, request);
  if (is_error(r)) return r;
  if (subject) *subject = e[0].value;
  if (attributes) *attributes = e[2].value;
  return r;
}

}  // extern "C"
