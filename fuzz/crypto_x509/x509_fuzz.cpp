// Certificates from peers and files: parsing, names, extensions, fingerprints and the
// signature check over whatever the bytes hold.
#include "fuzz_util.h"

using namespace fuzzx509;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t n = element_size(data, size);
  if (!n) return 0;
  std::vector<uint8_t> der(data, data + n);
  render_name(der.data());  // the same bytes taken as a Name
  void* c = nullptr;
  if (Zolt_cert(&c, context(), der.data()) != 0) {
    if (c) std::abort();
    return 0;
  }
  render_name(Zolt_cert_issuerName(c));
  render_name(Zolt_cert_subjectName(c));
  const uint8_t* serial = nullptr;
  int32_t serial_len = Zolt_cert_serialNumber(c, &serial);  // sets serial: call it first
  touch(serial, serial_len);
  int32_t crit, cA, path;
  uint32_t bits;
  uint8_t id[256];
  Zolt_cert_extnBasicConstraints(c, &crit, &cA, &path);
  Zolt_cert_extnKeyUsage(c, &crit, &bits);
  int32_t l = Zolt_cert_extnSubjectKeyIdentifier(c, &crit, nullptr);
  if (l > 0 && l <= (int32_t)sizeof id) Zolt_cert_extnSubjectKeyIdentifier(c, &crit, id);
  l = Zolt_cert_extnAuthKeyIdentifier(c, &crit, nullptr);
  if (l > 0 && l <= (int32_t)sizeof id) Zolt_cert_extnAuthKeyIdentifier(c, &crit, id);
  uint8_t fp[20];
  Zolt_cert_fingerprint(c, ZOLT_HASH_SHA1, fp);
  Zolt_cert_isSignerOf(c, c);
  Zolt_dispose(&c);
  return 0;
}
