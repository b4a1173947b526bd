// Certificate revocation lists, parsed once into a library object. Their own signature and
// dates are not checked here or anywhere in the library.
#include "x509_internal.h"

using namespace zolt::x509;

extern "C" {

void crl_disposeHook(void*) {}

int32_t Zolt_crl(void** handle, void* context, const uint8_t* der) {
  if (!is_sw_context(context) || !der) return ZOLT_ERR_ARGUMENT;
  Span copy;
  int32_t r;
  auto* c = static_cast<Crl*>(
      new_with_copy(handle, context, ZOLT_T_CRL, sizeof(Crl), crl_disposeHook, der, &copy, &r));
  if (!c) return r;
  c->enc = copy;

  Zolt_asn1elem e[9] = {};
  r = Zolt_asn1_scan("30(30(02?[0+]30[1]X[2+]X[3+]X?[4+]30?[5]A0?[6])30[7]03[8])", copy.p, copy.len, e);
  if (!is_error(r) && e[0].value) {
    static const uint8_t v1[3] = {0x02, 0x01, 0x01};
    if (e[0].len != 3 || std::memcmp(e[0].value, v1, 3) != 0) r = ZOLT_ERR_FORMAT;
  }
  if (!is_error(r)) {
    // The two signature algorithms name the same OID, compared whole.
    int32_t inner, outer;
    bool a = e[1].len > 0 && e[1].value[0] == 0x06 &&
             element(e[1].value, e[1].value + e[1].len, nullptr, nullptr, &inner);
    bool b = e[7].len > 0 && e[7].value[0] == 0x06 &&
             element(e[7].value, e[7].value + e[7].len, nullptr, nullptr, &outer);
    if (!a || !b) r = ZOLT_ERR_ASN1_DATA;
    else if (!same({e[1].value, inner}, {e[7].value, outer})) r = ZOLT_ERR_MISMATCH;
  }
  if (!is_error(r)) {
    c->issuer = {e[2].value, e[2].len};
    c->revoked = {e[5].value, e[5].value ? e[5].len : -1};
    c->ext = {e[6].value, e[6].value ? e[6].len : -1};
    c->sigAlg = {e[7].value, e[7].len};
    c->sig = {e[8].value, e[8].len};
    r = asn1_normalizeTime(e[3].value, c->thisUpdate);
  }
  if (!is_error(r) && e[4].value) r = asn1_normalizeTime(e[4].value, c->nextUpdate);
  return is_error(r) ? discard(handle, c, r) : 0;
}

const uint8_t* Zolt_crl_issuerName(const void* crl) {
  return is_type(crl, ZOLT_T_CRL) ? static_cast<const Crl*>(crl)->issuer.p : nullptr;
}

}  // extern "C"
