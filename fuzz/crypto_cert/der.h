// DER pieces the certificate fuzz targets and their seed writer put together.
#ifndef VN_FUZZ_CRYPTO_CERT_DER_H
#define VN_FUZZ_CRYPTO_CERT_DER_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "../crypto_x509/fuzz_util.h"

namespace fuzzcert {

using Bytes = std::vector<uint8_t>;

inline Bytes tlv(uint8_t tag, const Bytes& content) {
  size_t n = content.size();
  Bytes out;
  if (n < 0x80) {
    out = {tag, static_cast<uint8_t>(n)};
  } else if (n < 0x100) {
    out = {tag, 0x81, static_cast<uint8_t>(n)};
  } else {
    out = {tag, 0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A Name of one common-name attribute.
inline Bytes cn_name(const std::string& cn) {
  return tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0C, text(cn))}))));
}

// sha1WithRSAEncryption with its NULL parameters.
inline Bytes sha1_rsa_alg() {
  return tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05}), {0x05, 0x00}}));
}

// A certificate around the two validity elements, unsigned (the parser does not check it).
inline Bytes cert_with_times(const Bytes& not_before, const Bytes& not_after, const Bytes& spki) {
  Bytes tbs = tlv(0x30, cat({tlv(0xA0, {0x02, 0x01, 0x02}), {0x02, 0x01, 0x07}, sha1_rsa_alg(), cn_name("issuer"),
                             tlv(0x30, cat({not_before, not_after})), cn_name("subject"), spki}));
  return tlv(0x30, cat({tbs, sha1_rsa_alg(), tlv(0x03, {0x00, 0x00})}));
}

// A context that can make keys (the parsers' context has no randomness).
inline void* keygen_context() {
  static void* ctx = [] {
    void* c = nullptr;
    Zolt_getDefaultContext(&c);
    return c;
  }();
  return ctx;
}

// The public key of a new RSA key pair, or empty.
inline Bytes rsa_spki(void** key, int32_t bits) {
  const uint8_t e[] = {0x02, 0x03, 0x01, 0x00, 0x01};
  if (Zolt_rsaKeyGen(key, keygen_context(), bits, e) != 0) return {};
  Bytes out(2048);
  int32_t n = Zolt_exportKey(*key, ZOLT_KEY_SPKI, out.data(), static_cast<int32_t>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace fuzzcert

#endif
