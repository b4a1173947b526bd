// X.509 certificates: parsing into a library object, relations between certificates and
// keys, accessors, extension readers, signing and verifying of signed structures.
#include <cstdlib>

#include "x509_internal.h"

namespace zolt::x509 {
namespace {

// The bracketed numbers are the slots of the element array that Zolt_cert fills, not the order in
// the encoding: the subject is slot 2 although it follows the two times in slots 3 and 4. A plus
// sign stores the element with its header, which the names and the public key need because they
// are later read without a separate length. Without it only the content is stored, as for the
// serial number. Version, inner algorithm and unique identifiers are matched but not stored.
constexpr const char* kCertFormat =
    "30(30(A0?:02[0]30:30[1+]30(X[3+]X[4+])30[2+]30[5+]A1?:A2?:A3?[6])30:03[7])";

// Signature algorithms and the RSA mode each verifies with (0: DSA).
constexpr uint8_t kDsaWithSha1Oiw[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1B};
constexpr uint8_t kSha1Rsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
constexpr uint8_t kSha1RsaOiw[] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1D};
constexpr uint8_t kMd5Rsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};
constexpr uint8_t kMd2Rsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x02};
struct SigAlg {
  const uint8_t* oid;
  uint32_t mode;
};
// Each OID here carries its 06 tag and length byte, because the verifier compares it with an
// element captured header included.
constexpr SigAlg kSigAlgs[] = {{oid::kDsaWithSha1, 0}, {kDsaWithSha1Oiw, 0}, {kSha1Rsa, 0x1023},
                               {kSha1RsaOiw, 0x1023}, {kMd5Rsa, 0x1022},    {kMd2Rsa, 0x1021}};

// Extensions the readers look up: the hash of the OID content, which is the lookup key, and
// the whole OID, which must match too.
constexpr uint32_t kBasicConstraints = 318073, kSubjectKeyId = 318068, kKeyUsage = 318069,
                   kAuthKeyId = 318089;
struct KnownExtension {
  uint32_t hash;
  uint8_t oid[5];
};
// The hashes follow the last OID byte: 0x13 and 0x0E differ by 5, as do 318073 and 318068. A new
// reader needs its entry here, otherwise cert_getExtension accepts a match on the hash alone.
constexpr KnownExtension kKnownExtensions[] = {
    {kBasicConstraints, {0x06, 0x03, 0x55, 0x1D, 0x13}},
    {kSubjectKeyId, {0x06, 0x03, 0x55, 0x1D, 0x0E}},
    {kKeyUsage, {0x06, 0x03, 0x55, 0x1D, 0x0F}},
    {kAuthKeyId, {0x06, 0x03, 0x55, 0x1D, 0x23}},
};

const uint8_t* known_extension(uint32_t hash) {
  for (const auto& k : kKnownExtensions)
    if (k.hash == hash) return k.oid;
  return nullptr;
}

// Length -1 marks an absent optional element, so it stays distinct from one that is present but
// empty. The span borrows the element's memory and owns nothing.
void set_span(Span* s, const Zolt_asn1elem& e) {
  s->p = e.value;
  s->len = e.value ? e.len : -1;
}

// The extension's critical flag and value; 0 when absent, 1 found, or a scan error.
int32_t find_extension(const Cert* c, uint32_t hash, int32_t* critical, Zolt_asn1elem* e) {
  // Cleared before the search, so the caller reads "not critical" when the extension is absent or
  // the scan fails.
  if (critical) *critical = 0;
  if (!c->ext.p) return 0;
  int32_t r = cert_getExtension(hash, c->ext.p, c->ext.len, e);
  if (r != 1) return r;
  // This is the raw BOOLEAN octet, so a DER TRUE arrives as 255, not 1; test it for non-zero.
  if (critical) *critical = e[1].value && e[1].len > 0 ? e[1].value[0] : 0;
  return 1;
}

// Places an INTEGER content right-aligned in 20 bytes; false when it cannot be r or s.
bool place20(const Zolt_asn1elem& e, uint8_t* out) {
  const uint8_t* p = e.value;
  int32_t n = e.len;
  // A DER INTEGER gets a leading zero octet when its top bit would otherwise read as a sign. A
  // 20-byte r starting with 0x80 or more therefore arrives as 21 bytes, and only that zero may be
  // dropped.
  if (n == 21) {
    if (p[0] != 0) return false;
    p++, n--;
  }
  if (n > 20 || n < 0) return false;
  std::memset(out, 0, 20);
  // Shorter values keep their leading zeros in the output: an 18-byte integer lands at offset 2,
  // after two zero bytes.
  std::memcpy(out + 20 - n, p, (size_t)n);
  return true;
}

}  // namespace
}  // namespace zolt::x509

using namespace zolt::x509;

extern "C" {

void cert_disposeHook(void* payload) {
  auto* c = static_cast<Cert*>(payload);
  Zolt_dispose(&c->priv);
  Zolt_dispose(&c->pub);
  // A self-signed certificate points to itself without holding a reference, see
  // Zolt_cert_isSignerOf, so only a foreign signer is released here.
  if (c->signer != payload) Zolt_dispose(&c->signer);
  std::free(c->label);
  c->label = nullptr;
}

// Parses a certificate into a new object. Everything is read from the object's own copy of the
// DER, so the stored spans stay valid for as long as the object does. The signature is only
// located here; Zolt_cert_isSignerOf or Zolt_x509_verify checks it.
int32_t Zolt_cert(void** handle, void* context, const uint8_t* der) {
  if (!is_sw_context(context) || !der) return ZOLT_ERR_ARGUMENT;
  Span copy;
  int32_t r;
  auto* c = static_cast<Cert*>(
      new_with_copy(handle, context, ZOLT_T_CERT, sizeof(Cert), cert_disposeHook, der, &copy, &r));
  if (!c) return r;
  c->enc = copy;

  Zolt_asn1elem e[8] = {};
  r = Zolt_asn1_scan(kCertFormat, copy.p, copy.len, e);
  if (!is_error(r)) {
    set_span(&c->serial, e[0]);
    set_span(&c->issuer, e[1]);
    set_span(&c->subject, e[2]);
    set_span(&c->ext, e[6]);
    set_span(&c->sig, e[7]);
    r = Zolt_importKey(&c->pub, context, ZOLT_KEY_SPKI, e[5].value, e[5].len);
  }
  if (!is_error(r)) r = asn1_normalizeTime(e[3].value, c->notBefore);
  if (!is_error(r)) r = asn1_normalizeTime(e[4].value, c->notAfter);
  // By now the object may already hold an imported public key, so every failure after creation
  // leaves through this one discard.
  return is_error(r) ? discard(handle, c, r) : 0;
}

// Returns 1 when issuer signed cert, 0 when it did not, or an error code. The cheap name
// comparison comes before the signature check, and a proven issuer is remembered in cert, so
// asking again about the same pair returns at once.
int32_t Zolt_cert_isSignerOf(void* issuer, void* cert) {
  Cert* a = as_cert(issuer);
  Cert* c = as_cert(cert);
  if (!a || !c) return ZOLT_ERR_TYPE;
  if (c->signer == issuer) return 1;
  // Names are compared byte for byte as encoded; the same name in another string type or letter
  // case does not match.
  if (a->subject.len != c->issuer.len ||
      std::memcmp(a->subject.p, c->issuer.p, (size_t)c->issuer.len) != 0)
    return 0;
  int32_t r = Zolt_x509_verify(issuer, c->enc.p);
  if (is_error(r)) return r;
  if (r != 1) return 0;
  if (c->signer) {
    auto* old = static_cast<Cert*>(c->signer);
    // A known signer is replaced only when it lies outside the certificate's token and the new one
    // lies inside it. With cert and issuer in token T and the old signer in token U, the link
    // moves to issuer; in the other cases the old link stays and the answer is still 1.
    if (old->token == c->token || a->token != c->token) return 1;
    if (c->signer != cert) Zolt_dispose(&c->signer);
    c->signer = nullptr;
  }
  c->signer = issuer;
  // The certificate takes a reference on its signer, except on itself: a self-reference would keep
  // the count from ever reaching zero.
  if (issuer != cert) Zolt_link(issuer);
  return 1;
}

// Accepts a private key or a key entry wrapping one, and returns 1 if it pairs with the
// certificate's public key. A match also has a side effect: the first matching key is linked and
// kept, which is what later lets Zolt_x509_sign take the certificate in place of a key.
int32_t Zolt_cert_matchingKey(void* cert, void* key) {
  Cert* c = as_cert(cert);
  if (!c) return ZOLT_ERR_TYPE;
  void* k = is_type(key, ZOLT_T_KEY_ENTRY) ? static_cast<KeyEntry*>(key)->key : key;
  if (!k || !c->pub) return 0;
  const int32_t t = Zolt_getType(k);
  if (t != ZOLT_T_RSA_PRIVATE && t != ZOLT_T_DSA_PRIVATE) return 0;
  if (Zolt_isKeyPair(c->pub, k) != 1) return 0;
  if (!c->priv) {
    Zolt_link(k);
    c->priv = k;
  }
  return 1;
}

void* Zolt_cert_subjectPublicKey(const void* cert) {
  Cert* c = as_cert(cert);
  return c ? c->pub : nullptr;
}
void* Zolt_cert_subjectPrivateKey(const void* cert) {
  Cert* c = as_cert(cert);
  return c ? c->priv : nullptr;
}
void* Zolt_cert_signer(const void* cert) {
  Cert* c = as_cert(cert);
  return c ? c->signer : nullptr;
}
// The pointer leads into the certificate's own copy and must not outlive it. The element includes
// its header, so its length can be read from there.
const uint8_t* Zolt_cert_issuerName(const void* cert) {
  Cert* c = as_cert(cert);
  return c ? c->issuer.p : nullptr;
}
const uint8_t* Zolt_cert_subjectName(const void* cert) {
  Cert* c = as_cert(cert);
  return c ? c->subject.p : nullptr;
}
const uint8_t* Zolt_cert_encoding(const void* cert) {
  Cert* c = as_cert(cert);
  return c ? c->enc.p : nullptr;
}

// Returns the length of the INTEGER content, without tag and length bytes; a leading zero octet,
// if encoded, is counted.
int32_t Zolt_cert_serialNumber(const void* cert, const uint8_t** serial) {
  Cert* c = as_cert(cert);
  if (!c) return ZOLT_ERR_TYPE;
  if (serial) *serial = c->serial.p;
  return c->serial.len;
}

int32_t Zolt_cert_validity(const void* cert, const char** notBefore, const char** notAfter) {
  Cert* c = as_cert(cert);
  if (!c) return ZOLT_ERR_TYPE;
  if (notBefore) *notBefore = c->notBefore;
  if (notAfter) *notAfter = c->notAfter;
  return 0;
}

int32_t Zolt_cert_setTrust(void* cert, int32_t value) {
  Cert* c = as_cert(cert);
  if (!c) return ZOLT_ERR_TYPE;
  c->trust = value;
  return 0;
}

// A handle that is not a certificate gives 0, which cannot be told from a stored trust value of 0.
int32_t Zolt_cert_trust(const void* cert) {
  Cert* c = as_cert(cert);
  return c ? c->trust : 0;
}

int32_t Zolt_cert_fingerprint(const void* cert, int32_t code, uint8_t* out) {
  Cert* c = as_cert(cert);
  if (!c) return ZOLT_ERR_TYPE;
  if ((code != ZOLT_HASH_MD5 && code != ZOLT_HASH_SHA1) || !out) return ZOLT_ERR_ARGUMENT;
  // The hash covers the whole encoding, signature included, not just the signed part.
  return digest(code, c->enc.p, c->enc.len, out);
}

int32_t cert_getExtension(uint32_t hash, const uint8_t* extensions, int32_t length,
                          Zolt_asn1elem* elems) {
  const uint8_t* want = known_extension(hash);
  Zolt_asn1elem e[3] = {};
  int32_t r = Zolt_asn1_scan("30(*[1])", extensions, length, e);
  if (is_error(r)) return r;
  const uint8_t* p = e[1].value;
  int32_t left = e[1].len;
  while (left > 0) {
    r = Zolt_asn1_scan("30[0]*[1]", p, left, e);
    if (is_error(r)) return r;
    // The rest of the list is saved before the entry is examined, because the next round reuses
    // the same two slots.
    p = e[1].value;
    left = e[1].len;
    r = Zolt_asn1_scan("06[0+]01?[1]04[2]", e[0].value, e[0].len, elems);
    if (is_error(r)) return r;
    uint32_t h;
    // The hash picks the candidate and the full OID confirms it. For a hash outside the known
    // table there is no OID to compare, so the hash alone decides.
    if (oid_hash(elems[0].value, elems[0].len, &h) && h == hash &&
        (!want || oid_at(elems[0].value, elems[0].len, want)))
      return 1;
  }
  return 0;
}

int32_t Zolt_cert_extnBasicConstraints(const void* cert, int32_t* critical, int32_t* cA,
                                       int32_t* pathLength) {
  Cert* c = as_cert(cert);
  if (!c) return ZOLT_ERR_TYPE;
  Zolt_asn1elem e[3] = {};
  int32_t r = find_extension(c, kBasicConstraints, critical, e);
  // When the extension is absent or unreadable, cA and pathLength are left unwritten, so callers
  // look at the result first.
  if (r != 1) return r;
  Zolt_asn1elem v[2] = {};
  // cA is DEFAULT FALSE: DER leaves the BOOLEAN out when it is false.
  r = Zolt_asn1_scan("30(01?[0]02?[1])", e[2].value, e[2].len, v);
  if (is_error(r)) return r;
  if (cA) *cA = v[0].len > 0 ? v[0].value[0] : 0;
  if (pathLength) {
    if (!v[1].value) {
      *pathLength = -1;
    } else {
      // Big-endian content: the bytes 01 00 give 256. An absent path length was reported as -1
      // above, which keeps it apart from a limit of 0.
      uint32_t n = 0;
      for (int32_t i = 0; i < v[1].len && i < 4; i++) n = (n << 8) | v[1].value[i];
      *pathLength = (int32_t)n;
    }
  }
  return 1;
}

int32_t Zolt_cert_extnSubjectKeyIdentifier(const void* cert, int32_t* critical, uint8_t* out) {
  Cert* c = as_cert(cert);
  if (!c) return ZOLT_ERR_TYPE;
  Zolt_asn1elem e[3] = {};
  int32_t r = find_extension(c, kSubjectKeyId, critical, e);
  if (r != 1) return r;
  Zolt_asn1elem v[1] = {};
  // The extension value is itself an OCTET STRING wrapped in the extension's own, so a second one
  // is opened here. Passing a null out returns just the length.
  r = Zolt_asn1_scan("04[0]", e[2].value, e[2].len, v);
  if (is_error(r)) return r;
  if (out) std::memcpy(out, v[0].value, (size_t)v[0].len);
  return v[0].len;
}

int32_t Zolt_cert_extnKeyUsage(const void* cert, int32_t* critical, uint32_t* bits) {
  Cert* c = as_cert(cert);
  if (!c) return ZOLT_ERR_TYPE;
  if (bits) *bits = 0;
  Zolt_asn1elem e[3] = {};
  int32_t r = find_extension(c, kKeyUsage, critical, e);
  if (r != 1) return r;
  Zolt_asn1elem v[1] = {};
  r = Zolt_asn1_scan("03[0]", e[2].value, e[2].len, v);
  if (is_error(r)) return r;
  uint32_t u = 0;
  // Octet 0 of a BIT STRING counts the unused bits, so the flags begin at octet 1. Content 01 06
  // gives 0x06; the ninth flag sits at the top of octet 2 and becomes 0x100, so content 07 00 80
  // gives 0x100.
  if (v[0].len >= 2) u = v[0].value[1];
  if (v[0].len >= 3 && (v[0].value[2] & 0x80)) u |= 0x100;
  if (bits) *bits = u;
  return (int32_t)u;
}

int32_t Zolt_cert_extnAuthKeyIdentifier(const void* cert, int32_t* critical, uint8_t* out) {
  Cert* c = as_cert(cert);
  if (!c) return ZOLT_ERR_TYPE;
  Zolt_asn1elem e[3] = {};
  int32_t r = find_extension(c, kAuthKeyId, critical, e);
  if (r != 1) return r;
  Zolt_asn1elem v[3] = {};
  r = Zolt_asn1_scan("30(80?[0]81?[1]82?[2])", e[2].value, e[2].len, v);
  if (is_error(r)) return r;
  // The key identifier is optional: an extension naming only issuer and serial number returns 0,
  // the same as no extension at all.
  if (!v[0].value) return 0;
  if (out) std::memcpy(out, v[0].value, (size_t)v[0].len);
  return v[0].len;
}

int32_t Zolt_x509_sign(const void* keyOrCert, uint32_t flags, void* reserved, const uint8_t* tbs,
                       uint8_t* out, int32_t outlen) {
  const void* key = keyOrCert;
  // A certificate stands for its attached private key; if none was attached, key is null and the
  // type check below refuses it.
  if (Cert* c = as_cert(keyOrCert)) key = c->priv;
  const int32_t t = key ? Zolt_getType(key) : 0;
  if (t != ZOLT_T_RSA_PRIVATE && t != ZOLT_T_DSA_PRIVATE) return ZOLT_ERR_TYPE;
  if (!tbs || outlen < 0) return ZOLT_ERR_ARGUMENT;
  int32_t tbsLen = der_size(tbs);
  if (is_error(tbsLen)) return tbsLen;
  const bool measure = !out || outlen == 0;
  if (!out) outlen = 0;
  Zolt_asn1elem e[3] = {};
  e[0].value = tbs;
  e[0].len = tbsLen;

  if (t == ZOLT_T_RSA_PRIVATE) {
    const uint32_t digestBits = flags & ZOLT_RSA_HASH_MASK;
    if ((flags & ZOLT_RSA_PAD_MASK) != ZOLT_RSA_PKCS1 ||
        (digestBits != ZOLT_HASH_MD5 && digestBits != ZOLT_HASH_SHA1))
      return ZOLT_ERR_ARGUMENT;
    // A call without an output buffer yields the signature length, which sizes the allocation.
    int32_t k = Zolt_rsaSign(key, flags | ZOLT_HASH_DATA, reserved, tbs, tbsLen, nullptr);
    if (is_error(k)) return k;
    uint8_t* sig = static_cast<uint8_t*>(std::calloc(1, (size_t)k));
    if (!sig) return ZOLT_ERR_MEMORY;
    int32_t r = 0;
    // Measuring needs only the signature's size, which is the key size.
    if (!measure) r = Zolt_rsaSign(key, flags | ZOLT_HASH_DATA, reserved, tbs, tbsLen, sig);
    // Last byte of the signature OID, completing the prefix in the format below: 4 gives the OID
    // in kMd5Rsa, 5 the one in kSha1Rsa.
    const uint8_t last = digestBits == ZOLT_HASH_MD5 ? 4 : 5;
    if (!is_error(r)) {
      e[1].value = sig;
      e[1].len = k;
      e[2].value = &last;
      e[2].len = 1;
      r = Zolt_asn1_format("30(*[0]30(06(2a864886f70d0101*[2])0500)03(00*[1]))", out, outlen, e);
    }
    std::free(sig);
    return r;
  }

  // DSA: r and s as minimal INTEGERs. Measuring assumes both take 21 bytes, the most they can.
  uint8_t rs[40];
  if (measure) {
    // All bits set forces the extra sign octet on both integers, so the measured size is an upper
    // bound and the real signature may come out shorter.
    std::memset(rs, 0xFF, sizeof rs);
  } else {
    int32_t r = Zolt_dsaSign(key, ZOLT_DSA_HASH_DATA, reserved, tbs, tbsLen, rs);
    if (is_error(r)) return r;
  }
  e[1] = {0, 20, rs, nullptr, asn1_encodeIntFromBytes};
  e[2] = {0, 20, rs + 20, nullptr, asn1_encodeIntFromBytes};
  // dsa-with-sha1 without parameters (RFC 3279): with a NULL the outer identifier differs from
  // the one inside a to-be-signed part written to the standard, and verifiers refuse it.
  return Zolt_asn1_format("30(*[0]30(06(2a8648ce380403))03(0030(02[1&]02[2&])))", out, outlen, e);
}

int32_t Zolt_x509_verify(const void* keyOrCert, const uint8_t* signedEncoding) {
  const void* key = keyOrCert;
  if (Cert* c = as_cert(keyOrCert)) {
    key = c->pub;
    if (!key) return ZOLT_ERR_TYPE;
  }
  if (!signedEncoding) return ZOLT_ERR_ARGUMENT;
  Zolt_asn1elem e[4] = {};
  int32_t r = Zolt_asn1_scan("30(30[0+]30[3+](06[1+]X?:)03(00*[2]))", signedEncoding, -1, e);
  if (is_error(r)) return r;
  // Certificates and CRLs name the algorithm inside the signed part too (the first SEQUENCE
  // after the optional version and serial number, holding an OID); it must be the outer one,
  // parameters included. A request has its subject there, a SEQUENCE of SETs.
  Zolt_asn1elem inner[1] = {};
  // Skipping the optional version and serial number makes one pattern serve several structures. In
  // a request the captured SEQUENCE is the subject, whose content starts with a SET tag rather
  // than 06, so no comparison takes place.
  if (!is_error(Zolt_asn1_scan("30(A0?:02?:30[0+]*)", e[0].value, e[0].len, inner))) {
    const Span in{inner[0].value, inner[0].len}, out{e[3].value, e[3].len};
    const uint8_t* c;
    int32_t n;
    if (element(in.p, in.p + in.len, &c, &n, nullptr) && n > 0 && c[0] == 0x06 && !same(in, out))
      return ZOLT_ERR_MISMATCH;
  }
  const SigAlg* alg = nullptr;
  for (const auto& a : kSigAlgs)
    if (oid_at(e[1].value, e[1].len, a.oid)) alg = &a;
  if (!alg) return ZOLT_ERR_ALGORITHM;
  if (alg->mode == 0) {
    Zolt_asn1elem s[3] = {};
    r = Zolt_asn1_scan("30(02[1]02[2])", e[2].value, e[2].len, s);
    if (is_error(r)) return r;
    uint8_t rs[40];
    // An r or s that does not fit 20 bytes cannot belong to a valid signature, so the answer is 0,
    // "not verified", rather than an error code.
    if (!place20(s[1], rs) || !place20(s[2], rs + 20)) return 0;
    return Zolt_dsaVerify(key, ZOLT_DSA_HASH_DATA, nullptr, e[0].value, e[0].len, rs, 40);
  }
  return Zolt_rsaVerify(key, alg->mode, nullptr, e[0].value, e[0].len, e[2].value, e[2].len);
}

}  // extern "C"
