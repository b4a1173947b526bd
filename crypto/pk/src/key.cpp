// Key objects: import from PKCS#1, PKCS#8, SubjectPublicKeyInfo (bare or inside a signed
// public key, a PKCS#10 request or a certificate), domain parameters and length-prefixed
// field lists; export to the same standard encodings; key material as lists of INTEGER
// contents; object comparison and sizes.
#include <cstdlib>
#include <vector>

#include "pk_internal.h"

using zolt::pk::DlKey;
using zolt::pk::RsaKey;

extern "C" {

// Equality of certificates, CRLs and signer infos (same type, checked by the caller), defined
// by the module that owns those objects; absent when it is not linked.
__attribute__((weak)) int32_t zolt_structure_equals(const void* a, const void* b);

const uint8_t AlgId_rsaEncryption[15] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                         0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
const uint8_t AlgId_x9_57_dsa[13] = {0x30, 0x0B, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                     0xCE, 0x38, 0x04, 0x01, 0x05, 0x00};
const uint8_t AlgId_dhKeyAgreement[15] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                          0xF7, 0x0D, 0x01, 0x03, 0x01, 0x05, 0x00};
const uint8_t ASN1_v0[3] = {0x02, 0x01, 0x00};

}  // extern "C"

namespace {

enum class Alg { Rsa, Dsa, Dh };

// The OID element inside each algorithm identifier object (tag, length, content).
const uint8_t* oid_of(Alg a) {
  switch (a) {
    case Alg::Rsa:
      return AlgId_rsaEncryption + 2;
    case Alg::Dsa:
      return AlgId_x9_57_dsa + 2;
    default:
      return AlgId_dhKeyAgreement + 2;
  }
}

// The captured OID content against each known OID, compared whole (a hash of the content
// would let a different OID with the same hash pass for a known one).
bool algorithm_of(const Zolt_asn1elem& oid, Alg* out) {
  for (Alg a : {Alg::Rsa, Alg::Dsa, Alg::Dh}) {
    const uint8_t* o = oid_of(a);
    if (oid.len == o[1] && std::memcmp(oid.value, o + 2, o[1]) == 0) {
      *out = a;
      return true;
    }
  }
  return false;
}

const char* const kMaterialFormats[] = {
    "30(020100 02[0&]02[1&]02[2&]02[3&]02[4&]02[5&]02[6&]02[7&])",
    ("30(02010030(06092A864886F70D010101 0500)04(30(020100 02[0&]02[1&]02[2&]02[3&]02[4&]02[5&]"
     "02[6&]02[7&]))A0?:)"),
    "30(30(06092A864886F70D010101 0500)03(0030(02[0&]02[1&])))",
    "30(02010030(06072a8648ce380401 30(02[0&]02[1&]02[2&]))04(02[3&])A0?:)",
    "30(30(06072a8648ce380401 30(02[0&]02[1&]02[2&]))03(0002[3&]))",
    "30(06072a8648ce380401 30(02[0&]02[1&]02[2&]))",
    "30(02010030(06092A864886F70D010301 30(02[0&]02[1&]))04(02[2&])A0?:)",
    "30(30(06092A864886F70D010301 30(02[0&]02[1&]))03(0002[2&]))",
    "30(06092A864886F70D010301 30(02[0&]02[1&]))",
};
const int32_t kMaterialCodes[] = {4, 0, 1, 16, 17, 18, 32, 33, 34};
const int32_t kMaterialInts[] = {8, 8, 2, 4, 4, 3, 3, 3, 2};

int32_t material_index(int32_t code) {
  for (int32_t i = 0; i < 9; i++)
    if (kMaterialCodes[i] == code) return i;
  return -1;
}

// An INTEGER content without its leading zero bytes, and the words it needs.
struct Int {
  Zolt_item item;
  int32_t words;
};
Int int_of(const Zolt_asn1elem& e) {
  Int r{{e.value, e.value ? e.len : 0}, 0};
  r.words = asn1_ckInt(&r.item);
  return r;
}
bool fits(const Int& v, uint32_t* field, int32_t words) {
  if (v.words > words) return false;
  return bn_readData(field, words, v.item.data, v.item.len) >= 0;
}
bool too_big(const Int& v) { return v.words * 32 > zolt::pk::kMaxKeyBits; }

bool is_zero(const uint32_t* a, int32_t n) { return bn_trimDigits(a, n) == 0; }

int32_t fail_disposing(void** handle, int32_t code) {
  Zolt_dispose(handle);
  return code;
}

// RSAPrivateKey at data (form 1, or the content of a PKCS#8 OCTET STRING).
int32_t import_rsa_private(void** handle, void* context, const uint8_t* data, int32_t len) {
  Zolt_asn1elem el[9] = {};
  int32_t r = Zolt_asn1_scan("30(02[0]02[1]02[2]02[3]02[4]02[5]02[6]02[7]02[8])", data, len, el);
  if (r < 0) return r;
  if (asn1_cmp(&el[0], ASN1_v0) != 1) return ZOLT_ERR_FORMAT;
  Int n = int_of(el[1]), e = int_of(el[2]), d = int_of(el[3]), p = int_of(el[4]),
      q = int_of(el[5]), dp = int_of(el[6]), dq = int_of(el[7]), qi = int_of(el[8]);
  if (too_big(n) || too_big(p) || too_big(e) || too_big(q)) return ZOLT_ERR_LENGTH;
  const int32_t h = p.words;
  const int32_t nw = n.words ? n.words : 2 * h;
  const int32_t ew = e.words;
  if (nw == 0) return ZOLT_ERR_DATA;
  RsaKey* key = zolt::pk::new_rsa(handle, context, ZOLT_T_RSA_PRIVATE, nw, ew, h);
  if (!key) return ZOLT_ERR_MEMORY;
  if (!fits(n, key->n, nw) || !fits(e, key->e, ew) || !fits(d, key->d, nw))
    return fail_disposing(handle, ZOLT_ERR_DATA);
  if (h > 0) {
    if (!fits(p, key->p, h) || !fits(q, key->q, h) || !fits(dp, key->dP, h) ||
        !fits(dq, key->dQ, h) || !fits(qi, key->qInv, h))
      return fail_disposing(handle, ZOLT_ERR_DATA);
    // The Montgomery blocks need odd primes; anything else is not a key.
    if (!(key->p[0] & 1) || !(key->q[0] & 1) || is_zero(key->q, h))
      return fail_disposing(handle, ZOLT_ERR_DATA);
    bn_montgomeryParams(key->mp, key->p, h, 3);
    bn_montgomeryParams(key->mq, key->q, h, 3);
  }
  if (n.words == 0) {
    if (h == 0) return fail_disposing(handle, ZOLT_ERR_DATA);
    // Complete the key from e, p and q.
    BN_SCRATCH(pm1, h);
    BN_SCRATCH(qm1, h);
    BN_SCRATCH(phi, 2 * h);
    bn_sub_1(pm1, key->p, h, 1);
    bn_sub_1(qm1, key->q, h, 1);
    bn_mul_n(phi, pm1, qm1, h);
    if (d.words == 0) bn_modinv(key->d, key->e, ew, phi, 2 * h);
    if (dp.words == 0) {
      bn_div_qr(nullptr, key->dP, key->d, bn_trimDigits(key->d, nw), pm1, bn_trimDigits(pm1, h));
      bn_div_qr(nullptr, key->dQ, key->d, bn_trimDigits(key->d, nw), qm1, bn_trimDigits(qm1, h));
    }
    if (qi.words == 0) bn_modinv(key->qInv, key->q, h, key->p, h);
    bn_mul_n(key->n, key->p, key->q, h);
    zolt::pk::wipe(phi, 8 * (size_t)h);
  }
  // An even modulus is no RSA key; refusing it keeps every private exponentiation on the
  // constant-time path, which needs an odd modulus.
  if (!(key->n[0] & 1)) return fail_disposing(handle, ZOLT_ERR_DATA);
  zolt::pk::rsa_sizes(key);
  if (key->k == 0) return fail_disposing(handle, ZOLT_ERR_DATA);
  return 0;
}

int32_t import_rsa_public(void** handle, void* context, const uint8_t* data, int32_t len) {
  Zolt_asn1elem el[2] = {};
  int32_t r = Zolt_asn1_scan("30(02[0]02[1])", data, len, el);
  if (r < 0) return r;
  Int n = int_of(el[0]), e = int_of(el[1]);
  if (too_big(n) || too_big(e)) return ZOLT_ERR_LENGTH;
  if (n.words == 0) return ZOLT_ERR_DATA;
  RsaKey* key = zolt::pk::new_rsa(handle, context, ZOLT_T_RSA_PUBLIC, n.words, e.words, 0);
  if (!key) return ZOLT_ERR_MEMORY;
  fits(n, key->n, n.words);
  fits(e, key->e, e.words);
  zolt::pk::rsa_sizes(key);
  return 0;
}

// DSA (q present) and DH keys from their parameters and, for forms 2 and 3, the value.
int32_t import_dl(void** handle, void* context, Alg alg, int32_t form, const Zolt_asn1elem& params,
                  const Zolt_asn1elem* value) {
  Zolt_asn1elem el[8] = {};
  int32_t r = alg == Alg::Dsa ? Zolt_asn1_scan("30(02[4]02[5]02[6])", params.value, params.len, el)
                              : Zolt_asn1_scan("30(02[4]02[5])", params.value, params.len, el);
  if (r < 0) return r;
  if (value) {
    r = Zolt_asn1_scan("02[7]", value->value, value->len, el);
    if (r < 0) return r;
  }
  Int p = int_of(el[4]);
  Int q = alg == Alg::Dsa ? int_of(el[5]) : Int{};
  Int g = alg == Alg::Dsa ? int_of(el[6]) : int_of(el[5]);
  Int v = value ? int_of(el[7]) : Int{};
  if (too_big(p)) return ZOLT_ERR_LENGTH;
  if (alg == Alg::Dsa && (p.item.len < 64 || p.item.len % 8)) return ZOLT_ERR_LENGTH;
  if (p.words == 0 || !(p.item.data[p.item.len - 1] & 1)) return ZOLT_ERR_DATA;
  const int32_t pw = p.words;
  const bool priv = form == ZOLT_KEY_PKCS8, pub = form == ZOLT_KEY_SPKI;
  uint32_t type;
  if (alg == Alg::Dsa)
    type = priv ? ZOLT_T_DSA_PRIVATE : pub ? ZOLT_T_DSA_PUBLIC : ZOLT_T_DSA_PARAMS;
  else
    type = priv ? ZOLT_T_DH_PRIVATE : pub ? ZOLT_T_DH_PUBLIC : ZOLT_T_DH_PARAMS;
  const int32_t xw = priv ? (alg == Alg::Dsa ? 5 : pw) : 0;
  DlKey* key = zolt::pk::new_dl(handle, context, type, pw, alg == Alg::Dsa ? 5 : 0, priv || pub, xw);
  if (!key) return ZOLT_ERR_MEMORY;
  fits(p, key->p, pw);
  if (!fits(g, key->g, pw)) return fail_disposing(handle, ZOLT_ERR_DATA);
  if (alg == Alg::Dsa) {
    if (!fits(q, key->q, 5) || bn_bitLen(key->q, 5) > 160 || is_zero(key->q, 5))
      return fail_disposing(handle, ZOLT_ERR_DATA);
  }
  bn_montgomeryParams(key->mont, key->p, pw, 2);
  zolt::pk::dl_sizes(key);
  if (pub && !fits(v, key->y, pw)) return fail_disposing(handle, ZOLT_ERR_DATA);
  if (priv) {
    if (!fits(v, key->x, xw) || (alg == Alg::Dsa && bn_bitLen(key->x, 5) > 160))
      return fail_disposing(handle, ZOLT_ERR_DATA);
    zolt::pk::dl_secret_exp(key, key->y, key->g, key->x, xw);
  }
  return 0;
}

int32_t import_fields(void** handle, void* context, const uint8_t* data, int32_t len) {
  Zolt_asn1elem f[3] = {};
  int32_t count = 0;
  for (int32_t at = 0; at < len;) {
    if (len - at < 2) return ZOLT_ERR_LENGTH;
    int32_t l = data[at] << 8 | data[at + 1];
    if (l > len - at - 2 || count == 3) return ZOLT_ERR_LENGTH;
    f[count].value = data + at + 2;
    f[count].len = l;
    count++;
    at += 2 + l;
  }
  if (count < 2) return ZOLT_ERR_LENGTH;
  Int a = int_of(f[0]), b = int_of(f[1]);
  if (count == 2) {
    if (too_big(a) || too_big(b)) return ZOLT_ERR_LENGTH;
    if (a.words == 0) return ZOLT_ERR_DATA;
    RsaKey* key = zolt::pk::new_rsa(handle, context, ZOLT_T_RSA_PUBLIC, a.words, b.words, 0);
    if (!key) return ZOLT_ERR_MEMORY;
    fits(a, key->n, a.words);
    fits(b, key->e, b.words);
    zolt::pk::rsa_sizes(key);
    return 0;
  }
  Int y = int_of(f[2]);
  if (too_big(a)) return ZOLT_ERR_LENGTH;
  if (a.words == 0 || !(a.item.data[a.item.len - 1] & 1)) return ZOLT_ERR_DATA;
  DlKey* key = zolt::pk::new_dl(handle, context, ZOLT_T_DH_PUBLIC, a.words, 0, true, 0);
  if (!key) return ZOLT_ERR_MEMORY;
  fits(a, key->p, a.words);
  if (!fits(b, key->g, a.words) || !fits(y, key->y, a.words))
    return fail_disposing(handle, ZOLT_ERR_DATA);
  bn_montgomeryParams(key->mont, key->p, a.words, 2);
  zolt::pk::dl_sizes(key);
  return 0;
}

Zolt_asn1elem int_elem(const uint32_t* words, int32_t count) {
  Zolt_asn1elem e{};
  e.value = reinterpret_cast<const uint8_t*>(words);
  e.len = count;
  e.func = asn1_encodeInt;
  return e;
}
Zolt_asn1elem der_elem(const uint8_t* der) {
  Zolt_asn1elem e{};
  e.value = der;
  e.len = Zolt_asn1_size(der);
  return e;
}

// Formats into scratch, then copies to out when it fits.
int32_t emit(const char* fmt, Zolt_asn1elem* el, uint8_t* out, int32_t outlen) {
  int32_t need = Zolt_asn1_format(fmt, nullptr, 0, el);
  if (ZOLT_IS_ERROR(need) || need > 0) return ZOLT_ERR_ENCODING;
  std::vector<uint8_t> buf((size_t)-need);
  int32_t start = Zolt_asn1_format(fmt, buf.data(), -need, el);
  if (start < 0) return ZOLT_ERR_ENCODING;
  int32_t size = -need - start;
  if (size > outlen) {
    zolt::pk::wipe(buf.data(), buf.size());
    return outlen - size;
  }
  std::memcpy(out, buf.data() + start, (size_t)size);
  zolt::pk::wipe(buf.data(), buf.size());
  return size;
}

int32_t emit_fields(const uint32_t* const* nums, const int32_t* counts, int32_t n, uint8_t* out,
                    int32_t outlen) {
  int32_t size = 0;
  for (int32_t i = 0; i < n; i++) size += 2 + bn_byteLen(nums[i], counts[i]);
  if (size > outlen) return outlen - size;
  uint8_t* p = out;
  for (int32_t i = 0; i < n; i++) {
    int32_t l = bn_byteLen(nums[i], counts[i]);
    *p++ = (uint8_t)(l >> 8);
    *p++ = (uint8_t)l;
    zolt::pk::words_to_field(p, l, nums[i], counts[i]);
    p += l;
  }
  return size;
}

bool same_number(const uint32_t* a, int32_t an, const uint32_t* b, int32_t bn) {
  int32_t x = a ? bn_trimDigits(a, an) : 0, y = b ? bn_trimDigits(b, bn) : 0;
  return x == y && (x == 0 || bn_cmp(a, b, x) == 0);
}

}  // namespace

extern "C" {

int32_t Zolt_importKey(void** handle, void* context, int32_t form, const uint8_t* data,
                       int32_t len) {
  if (!handle || !data || !zolt::pk::is_sw_context(context)) return ZOLT_ERR_ARGUMENT;
  if (len < 0) {
    if (form == ZOLT_KEY_FIELDS) return ZOLT_ERR_ARGUMENT;
    len = Zolt_asn1_size(data);
    if (len < 0) return len;
  }
  Zolt_asn1elem el[9] = {};
  int32_t r;
  const uint8_t* spki = data;
  int32_t spki_len = len;
  switch (form) {
    case ZOLT_KEY_CERT:
    case ZOLT_KEY_PKCS10:
    case ZOLT_KEY_SIGNED_SPKI: {
      const char* fmt = form == ZOLT_KEY_CERT
                            ? "30(30(A0?:02:30:30:30:30:30[0+]A1?:A2?:A3?:)30:03:)"
                        : form == ZOLT_KEY_PKCS10 ? "30(30(02[1]30:30[0+]A0:)30:03:)"
                                                  : "30(30(30[0+]X:)30:03:)";
      r = Zolt_asn1_scan(fmt, data, len, el);
      if (r < 0) return r;
      if (form == ZOLT_KEY_PKCS10 && asn1_cmp(&el[1], ASN1_v0) != 1) return ZOLT_ERR_FORMAT;
      spki = el[0].value;
      spki_len = el[0].len;
      form = ZOLT_KEY_SPKI;
      break;
    }
    case ZOLT_KEY_PKCS1:
      return import_rsa_private(handle, context, data, len);
    case ZOLT_KEY_FIELDS:
      return import_fields(handle, context, data, len);
    case ZOLT_KEY_SPKI:
    case ZOLT_KEY_PKCS8:
    case ZOLT_KEY_PARAMS:
      break;
    default:
      return ZOLT_ERR_ARGUMENT;
  }
  Zolt_asn1elem* value = &el[2];
  if (form == ZOLT_KEY_SPKI) {
    r = Zolt_asn1_scan("30(30(06[0]X[1+])03(00*[2]))", spki, spki_len, el);
  } else if (form == ZOLT_KEY_PKCS8) {
    r = Zolt_asn1_scan("30(02[4]30(06[0]X[1+])04[2]A0?[3])", data, len, el);
    if (r >= 0 && asn1_cmp(&el[4], ASN1_v0) != 1) return ZOLT_ERR_FORMAT;
  } else {
    r = Zolt_asn1_scan("30(06[0]X[1+])", data, len, el);
    value = nullptr;
  }
  if (r < 0) return r;
  Alg alg;
  if (!algorithm_of(el[0], &alg)) return ZOLT_ERR_ALGORITHM;
  if (alg == Alg::Rsa) {
    if (form == ZOLT_KEY_PKCS8) return import_rsa_private(handle, context, el[2].value, el[2].len);
    if (form == ZOLT_KEY_SPKI) return import_rsa_public(handle, context, el[2].value, el[2].len);
    return ZOLT_ERR_ARGUMENT;
  }
  Zolt_asn1elem params = el[1];
  return import_dl(handle, context, alg, form, params, value);
}

int32_t Zolt_exportKey(const void* keyp, int32_t form, uint8_t* out, int32_t outlen) {
  if (outlen < 0) return ZOLT_ERR_ARGUMENT;
  if (outlen > 0 && !out) return ZOLT_ERR_ARGUMENT;
  const int32_t t = Zolt_getType(keyp);
  Zolt_asn1elem el[9] = {};
  if (t == ZOLT_T_RSA_PUBLIC || t == ZOLT_T_RSA_PRIVATE) {
    const RsaKey* k = static_cast<const RsaKey*>(keyp);
    if (form == ZOLT_KEY_FIELDS) {
      const uint32_t* nums[2] = {k->n, k->e};
      const int32_t counts[2] = {k->nw, k->ew};
      return emit_fields(nums, counts, 2, out, outlen);
    }
    el[0] = int_elem(k->n, k->nw);
    el[1] = int_elem(k->e, k->ew);
    if (form == ZOLT_KEY_SPKI) {
      el[2] = der_elem(AlgId_rsaEncryption);
      return emit("30(X[2+]03(00 30(02[0&]02[1&])))", el, out, outlen);
    }
    if ((form != ZOLT_KEY_PKCS1 && form != ZOLT_KEY_PKCS8) || t != ZOLT_T_RSA_PRIVATE)
      return ZOLT_ERR_ENCODING;
    static const uint32_t zero = 0;
    const int32_t h = k->h;
    el[2] = int_elem(k->d, k->nw);
    el[3] = h ? int_elem(k->p, h) : int_elem(&zero, 0);
    el[4] = h ? int_elem(k->q, h) : int_elem(&zero, 0);
    el[5] = h ? int_elem(k->dP, h) : int_elem(&zero, 0);
    el[6] = h ? int_elem(k->dQ, h) : int_elem(&zero, 0);
    el[7] = h ? int_elem(k->qInv, h) : int_elem(&zero, 0);
    if (form == ZOLT_KEY_PKCS1)
      return emit("30(02010002[0&]02[1&]02[2&]02[3&]02[4&]02[5&]02[6&]02[7&])", el, out, outlen);
    el[8] = der_elem(AlgId_rsaEncryption);
    return emit("30(020100X[8+]04(30(02010002[0&]02[1&]02[2&]02[3&]02[4&]02[5&]02[6&]02[7&])))", el,
                out, outlen);
  }
  const bool dsa = t >= ZOLT_T_DSA_PARAMS && t <= ZOLT_T_DSA_PRIVATE;
  const bool dh = t >= ZOLT_T_DH_PARAMS && t <= ZOLT_T_DH_PRIVATE;
  if (!dsa && !dh) return ZOLT_ERR_EXPORT;
  const DlKey* k = static_cast<const DlKey*>(keyp);
  const bool priv = t == ZOLT_T_DSA_PRIVATE || t == ZOLT_T_DH_PRIVATE;
  const bool params = t == ZOLT_T_DSA_PARAMS || t == ZOLT_T_DH_PARAMS;
  if (form == ZOLT_KEY_FIELDS) {
    if (!dh || params) return ZOLT_ERR_TYPE;
    const uint32_t* nums[3] = {k->p, k->g, k->y};
    const int32_t counts[3] = {k->pw, k->pw, k->pw};
    return emit_fields(nums, counts, 3, out, outlen);
  }
  if (form == ZOLT_KEY_PKCS8 && !priv) return ZOLT_ERR_ENCODING;
  if (form == ZOLT_KEY_SPKI && params) return ZOLT_ERR_ENCODING;
  el[0] = int_elem(k->p, k->pw);
  if (dsa) {
    el[1] = int_elem(k->q, 5);
    el[2] = int_elem(k->g, k->pw);
    el[5] = der_elem(AlgId_x9_57_dsa + 2);
    if (form == ZOLT_KEY_PKCS8) {
      el[3] = int_elem(k->x, 5);
      return emit("30(020100 30(X[5+]30(02[0&]02[1&]02[2&]))04(02[3&]))", el, out, outlen);
    }
    if (form == ZOLT_KEY_SPKI) {
      el[4] = int_elem(k->y, k->pw);
      return emit("30(30(X[5+]30(02[0&]02[1&]02[2&]))03(00 02[4&]))", el, out, outlen);
    }
    return emit("30(X[5+]30(02[0&]02[1&]02[2&]))", el, out, outlen);
  }
  el[1] = int_elem(k->g, k->pw);
  el[4] = der_elem(AlgId_dhKeyAgreement + 2);
  if (form == ZOLT_KEY_PKCS8) {
    el[2] = int_elem(k->x, k->xw);
    return emit("30(020100 30(X[4+]30(02[0&]02[1&]))04(02[2&]))", el, out, outlen);
  }
  if (form == ZOLT_KEY_SPKI) {
    el[3] = int_elem(k->y, k->pw);
    return emit("30(30(X[4+]30(02[0&]02[1&]))03(00 02[3&]))", el, out, outlen);
  }
  return emit("30(X[4+]30(02[0&]02[1&]))", el, out, outlen);
}

int32_t Zolt_key_decodeMaterial(const uint8_t* data, int32_t len, Zolt_material* material) {
  if (!data) return ZOLT_ERR_DATA;
  if (len < 0) {
    len = Zolt_asn1_size(data);
    if (len < 0) return ZOLT_ERR_DATA;
  }
  for (int32_t i = 0; i < 9; i++) {
    Zolt_asn1elem el[8] = {};
    if (Zolt_asn1_scan(kMaterialFormats[i], data, len, el) < 0) continue;
    if (material)
      for (int32_t j = 0; j < kMaterialInts[i]; j++) material[j] = {el[j].value, el[j].len};
    return kMaterialCodes[i] == 4 ? 0 : kMaterialCodes[i];
  }
  return ZOLT_ERR_DATA;
}

int32_t Zolt_key_encodeMaterial(int32_t code, uint8_t* out, int32_t outlen,
                                const Zolt_material* material) {
  int32_t i = material_index(code);
  if (i < 0 || !material || outlen < 0) return ZOLT_ERR_ARGUMENT;
  Zolt_asn1elem el[8] = {};
  for (int32_t j = 0; j < kMaterialInts[i]; j++) {
    el[j].value = material[j].data;
    el[j].len = material[j].len;
    el[j].func = asn1_encodeIntFromBytes;
  }
  return Zolt_asn1_format(kMaterialFormats[i], out, outlen, el);
}

int32_t Zolt_equals(const void* a, const void* b) {
  if (a == b) return 1;
  if (!a || !b) return 0;
  int32_t t = Zolt_getType(a);
  if (t != Zolt_getType(b)) return 0;
  switch (t) {
    case ZOLT_T_KEY_ENTRY:
      return Zolt_equals(Zolt_key_privateKey(a), Zolt_key_privateKey(b));
    case ZOLT_T_RSA_PUBLIC:
    case ZOLT_T_RSA_PRIVATE: {
      auto* x = static_cast<const RsaKey*>(a);
      auto* y = static_cast<const RsaKey*>(b);
      return x->nw == y->nw && bn_cmp(x->n, y->n, x->nw) == 0;
    }
    case ZOLT_T_DSA_PUBLIC:
    case ZOLT_T_DSA_PRIVATE: {
      auto* x = static_cast<const DlKey*>(a);
      auto* y = static_cast<const DlKey*>(b);
      return x->pw == y->pw && bn_cmp(x->y, y->y, x->pw) == 0;
    }
    case ZOLT_T_CERT:
    case ZOLT_T_CRL:
    case ZOLT_T_SIGNER_INFO:
      // Their layouts belong to the structure module, which supplies the comparison.
      return zolt_structure_equals ? zolt_structure_equals(a, b) : 0;
    default:
      return 0;
  }
}

void* Zolt_key_privateKey(const void* entry) {
  if (Zolt_getType(entry) != ZOLT_T_KEY_ENTRY) return nullptr;
  return static_cast<void* const*>(entry)[2];  // label, owning token, key object
}

int32_t getsize(const void* object, int32_t bits) {
  if (!object) return 0;
  int32_t t = Zolt_getType(object);
  if (t == ZOLT_T_RSA_PUBLIC || t == ZOLT_T_RSA_PRIVATE) {
    auto* k = static_cast<const RsaKey*>(object);
    return bits ? bn_bitLen(k->n, k->nw) : k->k;
  }
  if ((t >= ZOLT_T_DSA_PARAMS && t <= ZOLT_T_DSA_PRIVATE) ||
      (t >= ZOLT_T_DH_PARAMS && t <= ZOLT_T_DH_PRIVATE)) {
    auto* k = static_cast<const DlKey*>(object);
    return bits ? bn_bitLen(k->p, k->pw) : k->k;
  }
  if (Zolt_isA(object, ZOLT_T_PUBKEY) >= 0) return ZOLT_ERR_ARGUMENT;
  return bits ? Zolt_getBitSize(object) : Zolt_getSize(object);
}

int32_t Zolt_compare(const void* first, const void* second) {
  if (!first && !second) return 3;
  if (!first || !second) return 0;
  int32_t t1 = Zolt_getType(first), t2 = Zolt_getType(second);
  int32_t p1 = Zolt_isA(first, -1), p2 = Zolt_isA(second, -1);
  if (p1 != p2 || Zolt_isA(first, ZOLT_T_PUBKEY) < 0 || p1 == ZOLT_T_PUBKEY || t1 > t2) return 0;
  if (p1 != ZOLT_T_RSA && p1 != ZOLT_T_DSA && p1 != ZOLT_T_DH) return 0;
  bool differ = false;
  if (p1 == ZOLT_T_RSA) {
    auto* a = static_cast<const RsaKey*>(first);
    auto* b = static_cast<const RsaKey*>(second);
    differ = !same_number(a->n, a->nw, b->n, b->nw) || !same_number(a->e, a->ew, b->e, b->ew);
    if (!differ && t1 == ZOLT_T_RSA_PRIVATE) {
      differ = !same_number(a->d, a->nw, b->d, b->nw) || !same_number(a->p, a->h, b->p, b->h) ||
               !same_number(a->q, a->h, b->q, b->h) || !same_number(a->dP, a->h, b->dP, b->h) ||
               !same_number(a->dQ, a->h, b->dQ, b->h) ||
               !same_number(a->qInv, a->h, b->qInv, b->h);
    }
  } else {
    auto* a = static_cast<const DlKey*>(first);
    auto* b = static_cast<const DlKey*>(second);
    differ = !same_number(a->p, a->pw, b->p, b->pw) || !same_number(a->g, a->pw, b->g, b->pw);
    if (p1 == ZOLT_T_DSA) differ = differ || !same_number(a->q, 5, b->q, 5);
    const int32_t base = p1 == ZOLT_T_DSA ? ZOLT_T_DSA_PARAMS : ZOLT_T_DH_PARAMS;
    if (!differ && t1 > base) differ = !same_number(a->y, a->pw, b->y, b->pw);
    if (!differ && t1 == base + 2) differ = !same_number(a->x, a->xw, b->x, b->xw);
  }
  if (differ) return 1;
  return t1 == t2 ? 3 : 2;
}

}  // extern "C"
