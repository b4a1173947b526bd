// PKCS#7 (RFC 2315): content types, reading ContentInfo structures into a token, signer
// infos, verification of signed data and extraction of contents.
//
// Verification accepts a signer when its own certificate's key verifies the signature and no
// CRL of its issuer lists its serial number; it builds no chain and checks no validity
// period, trust value or CRL signature.
#include <cstdlib>
#include <vector>

#include "x509_internal.h"

namespace zolt::x509 {
namespace {

const char* const kFormats[7] = {
    "",
    "30(06:A0?(04[3]))",
    "30(06:A0?(30(02[0+]31[2]30(06[8+]A0?(X[3]))A0?[4]A1?[5]31[6])))",
    "30(06:A0?(30(02[0+]31[1]30(06[8+]30[2+]80?[3]))))",
    "30(06:A0?(30(02[0+]31[1]31[2]30(06[8+]30:80?[3])A0?[4]A1?[5]31[6])))",
    "30(06:A0?(30(02[0+]30[2+]30(06[8+]A0?(X[3]))04[7])))",
    "30(06:A0?(30(02[0+]30(06[8+]30[2+]80?[3]))))",
};
const int kVersions[7] = {-1, -1, 1, 0, 1, 0, 0};

const uint8_t kMessageDigestOid[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
const uint8_t kContentTypeOid[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};

// A whole INTEGER element read as a signed number; false when it is not a small INTEGER.
bool read_version(const Zolt_asn1elem& e, int32_t* v) {
  const uint8_t* c;
  int32_t n;
  if (!e.value || e.value[0] != 0x02 || !element(e.value, e.value + e.len, &c, &n, nullptr) || n < 1 || n > 4)
    return false;
  int32_t x = (int8_t)c[0];
  for (int32_t i = 1; i < n; i++) x = (int32_t)((uint32_t)x << 8 | c[i]);
  *v = x;
  return true;
}

// The last arc of a PKCS#7 content-type OID (whole element), or an error.
int32_t p7_type_of_oid(const uint8_t* oid, int32_t len) {
  Zolt_asn1elem e[1] = {};
  int32_t r = Zolt_asn1_scan("06(2A864886F70D0107*[0])", oid, len, e);
  if (is_error(r) || e[0].len != 1 || e[0].value[0] < 1 || e[0].value[0] > 6) return ZOLT_ERR_ALGORITHM;
  return e[0].value[0];
}

void* context_of(void* contextOrKeyEntry) {
  return is_type(contextOrKeyEntry, ZOLT_T_KEY_ENTRY) ? Zolt_getContext(contextOrKeyEntry)
                                                       : contextOrKeyEntry;
}

using Parse = int32_t (*)(void** handle, void* context, const uint8_t* der);
using Add = int32_t (*)(void* token, void* member);

// A certificate that could not be read (a key type this library does not know, for one) and
// the error it gave.
struct Unread {
  const uint8_t* der;
  int32_t total;
  int32_t err;
};

// Parses each element of a SET's content and hands it to the token. With `unread` (for the
// certificates) an element that does not parse is kept there for the signers to judge, and a
// certificate present twice (openssl repeats the signer's when it is also given as an extra
// certificate) is added once.
int32_t add_all(void* token, void* context, const Zolt_asn1elem& set, Parse parse, Add add,
                std::vector<Unread>* unread = nullptr) {
  if (!set.value) return 0;
  const uint8_t* end = set.value + set.len;
  for (const uint8_t* p = set.value; p < end;) {
    int32_t total;
    if (!element(p, end, nullptr, nullptr, &total)) return ZOLT_ERR_ASN1_DATA;
    void* m = nullptr;
    int32_t r = parse(&m, context, p);
    if (is_error(r) && unread) {
      unread->push_back({p, total, r});
      r = 0;
    } else if (!is_error(r)) {
      r = add(token, m);
      if (unread && r == ZOLT_ERR_DUP_CERT) r = 0;
    }
    Zolt_dispose(&m);
    if (is_error(r)) return r;
    p += total;
  }
  return 0;
}

int32_t parse_signer(void** h, void* c, const uint8_t* der) { return Zolt_signerInfo(h, c, der); }

// A certificate that no signer names is skipped; the first one a signer names gives its error,
// as does one whose issuer and serial number cannot be read.
int32_t judge_unread(const Token* t, const std::vector<Unread>& unread) {
  for (const Unread& u : unread) {
    Zolt_asn1elem e[2] = {};
    if (is_error(Zolt_asn1_scan("30(30(A0?:02[0]30:30[1+]*)*)", u.der, u.total, e))) return u.err;
    const Span serial{e[0].value, e[0].len}, issuer{e[1].value, e[1].len};
    const MemberList& signers = t->lists[kSigners];
    for (int32_t i = 0; i < signers.count; i++) {
      auto* s = static_cast<const SignerInfo*>(signers.items[i]);
      if (same(s->issuer, issuer) && same(s->serial, serial)) return u.err;
    }
  }
  return 0;
}

struct DigestCache {
  uint8_t md5[16], sha1[20];
  bool haveMd5 = false, haveSha1 = false;
};

// The content digest of the given code, computed once per algorithm.
int32_t content_digest(DigestCache* dc, int32_t code, const Token* t, const uint8_t** out) {
  bool* have = code == ZOLT_HASH_MD5 ? &dc->haveMd5 : &dc->haveSha1;
  uint8_t* buf = code == ZOLT_HASH_MD5 ? dc->md5 : dc->sha1;
  if (code != ZOLT_HASH_MD5 && code != ZOLT_HASH_SHA1) return ZOLT_ERR_DIGEST;
  if (!*have) {
    int32_t r = digest(code, t->content, t->w1, buf);
    if (is_error(r)) return r;
    *have = true;
  }
  *out = buf;
  return code == ZOLT_HASH_MD5 ? 16 : 20;
}

bool listed_in(const Token* t, const SignerInfo* s) {
  if (!t) return false;
  const MemberList& crls = t->lists[kCrls];
  for (int32_t i = 0; i < crls.count; i++) {
    auto* c = static_cast<const Crl*>(crls.items[i]);
    if (!same(c->issuer, s->issuer) || !c->revoked.p) continue;
    const uint8_t* p = c->revoked.p;
    int32_t left = c->revoked.len;
    while (left > 0) {
      int32_t total;
      if (!element(p, p + left, nullptr, nullptr, &total)) break;
      Zolt_asn1elem e[1] = {};
      if (!is_error(Zolt_asn1_scan("30(02[0]*)", p, total, e)) && e[0].len == s->serial.len &&
          std::memcmp(e[0].value, s->serial.p, (size_t)e[0].len) == 0)
        return true;
      p += total;
      left -= total;
    }
  }
  return false;
}

// Checks the signature over a digest with the certificate's key.
int32_t check(const void* pub, uint32_t mode, const uint8_t* dg, int32_t dlen, const SignerInfo* s) {
  if (Zolt_getType(pub) == ZOLT_T_RSA_PUBLIC)
    return Zolt_rsaVerify(pub, mode & 0xE7, nullptr, dg, dlen, s->digest.p, s->digest.len);
  return Zolt_dsaVerify(pub, 0, nullptr, dg, dlen, s->digest.p, s->digest.len);
}

int32_t verify_signer(SignerInfo* s, const Token* t, const Token* t2, DigestCache* dc) {
  Cert* c = static_cast<Cert*>(s->cert);
  if (!c) return ZOLT_ERR_NOT_FOUND;
  if (listed_in(t, s) || listed_in(t2, s)) return ZOLT_ERR_REVOKED;
  const int32_t kt = c->pub ? Zolt_getType(c->pub) : 0;
  int32_t code;
  if (kt == ZOLT_T_RSA_PUBLIC) {
    if ((s->mode & ZOLT_RSA_PAD_MASK) != ZOLT_RSA_PKCS1) return ZOLT_ERR_DIGEST;
    code = (int32_t)(s->mode & ZOLT_RSA_HASH_MASK);
  } else if (kt == ZOLT_T_DSA_PUBLIC) {
    code = ZOLT_HASH_SHA1;
  } else {
    return ZOLT_ERR_DIGEST;
  }
  const uint8_t* dg;
  int32_t dlen = content_digest(dc, code, t, &dg);
  if (is_error(dlen)) return dlen;
  if (!s->auth.p) return check(c->pub, s->mode, dg, dlen, s);

  int32_t status = 0;
  const uint8_t* p;
  int32_t left;
  if (!element(s->auth.p, s->auth.p + s->auth.len, &p, &left, nullptr)) return ZOLT_ERR_ASN1_DATA;
  while (left > 0) {
    int32_t total;
    if (!element(p, p + left, nullptr, nullptr, &total)) return ZOLT_ERR_ASN1_DATA;
    Zolt_asn1elem e[2] = {};
    if (is_error(Zolt_asn1_scan("30(06[0+]31[1])", p, total, e))) return ZOLT_ERR_ASN1_DATA;
    if (e[0].len == 11 && !std::memcmp(e[0].value, kMessageDigestOid, 11)) {
      if (is_error(Zolt_asn1_scan("30(06(2A864886F70D010904)31(04[0])*)*", p, total, e)))
        return ZOLT_ERR_ASN1_DATA;
      if (e[0].len != dlen || std::memcmp(e[0].value, dg, (size_t)dlen) != 0) return 0;
      status = 1;
    } else if (e[0].len == 11 && !std::memcmp(e[0].value, kContentTypeOid, 11)) {
      if (is_error(Zolt_asn1_scan("30(06(2A864886F70D010903)31(06[0+])*)*", p, total, e)))
        return ZOLT_ERR_ASN1_DATA;
      if (p7_type_of_oid(e[0].value, e[0].len) != t->w2) return ZOLT_ERR_ALGORITHM;
    }
    p += total;
    left -= total;
  }
  if (status != 1) return status;
  uint8_t ad[20];
  int32_t alen = digest(code, s->auth.p, s->auth.len, ad);
  if (is_error(alen)) return alen;
  return check(c->pub, s->mode, ad, alen, s);
}

}  // namespace
}  // namespace zolt::x509

using namespace zolt::x509;

extern "C" {

int32_t Zolt_p7_contentType(const uint8_t* encoding, int32_t length) {
  if (!encoding || length < 0) return ZOLT_ERR_ARGUMENT;
  Zolt_asn1elem e[1] = {};
  int32_t r = Zolt_asn1_scan("30(06(2A864886F70D0107*[0])A0?)", encoding, length, e);
  if (is_error(r)) return r;
  if (e[0].len != 1) return ZOLT_ERR_ASN1_DATA;
  if (e[0].value[0] < 1 || e[0].value[0] > 6) return ZOLT_ERR_ALGORITHM;
  return e[0].value[0];
}

int32_t Zolt_p7(void** handle, void* contextOrKeyEntry, const uint8_t* encoding, int32_t length) {
  void* context = context_of(contextOrKeyEntry);
  if (!is_sw_context(context) || (!encoding && length != 0) || length < 0) return ZOLT_ERR_ARGUMENT;
  int32_t type = 0;
  Zolt_asn1elem e[9] = {};
  if (encoding) {
    type = Zolt_p7_contentType(encoding, length);
    if (is_error(type)) return type;
    int32_t r = Zolt_asn1_scan(kFormats[type], encoding, length, e);
    if (is_error(r)) return r;
    int32_t v;
    // Without a content field there is no version to check.
    if (kVersions[type] >= 0 && e[0].value && (!read_version(e[0], &v) || v != kVersions[type]))
      return ZOLT_ERR_FORMAT;
  }
  Token* t = new_token(handle, context, ZOLT_T_PKCS7_TOKEN);
  if (!t) return ZOLT_ERR_MEMORY;
  t->content = e[3].value;
  t->w1 = e[3].value ? e[3].len : 0;
  t->w2 = e[8].value ? p7_type_of_oid(e[8].value, e[8].len) : 0;
  std::vector<Unread> unread;
  int32_t r = add_all(t, context, e[4], Zolt_cert, Zolt_token_addCert, &unread);
  if (!is_error(r)) r = add_all(t, context, e[5], Zolt_crl, Zolt_token_addCrl);
  if (!is_error(r)) r = add_all(t, context, e[6], parse_signer, Zolt_token_addSignerInfo);
  if (!is_error(r)) r = judge_unread(t, unread);
  if (is_error(r)) {
    Zolt_dispose(handle);
    *handle = nullptr;
    return r;
  }
  return type;
}

int32_t Zolt_signerInfo(void** handle, void* context, const uint8_t* encoding) {
  if (!is_sw_context(context) || !encoding) return ZOLT_ERR_ARGUMENT;
  Span span;
  int32_t r;
  auto* s = static_cast<SignerInfo*>(
      new_with_copy(handle, context, ZOLT_T_SIGNER_INFO, sizeof(SignerInfo), nullptr, encoding, &span, &r));
  if (!s) return r;
  s->enc = span;
  uint8_t* copy = const_cast<uint8_t*>(span.p);
  const int32_t size = span.len;

  Zolt_asn1elem e[8] = {};
  int32_t v = -1;
  uint32_t digestCode = 0;
  if (!is_error(Zolt_asn1_scan("30(02[0+]30(X[1+]02[2])30[5]04[6])", copy, size, e))) {
    r = read_version(e[0], &v) && v == 0 ? 0 : ZOLT_ERR_FORMAT;
  } else {
    e[3] = e[4] = e[7] = Zolt_asn1elem{};
    r = Zolt_asn1_scan("30(02[0+]30(X[1+]02[2])30[3]A0?[4+]30[5]04[6]A1?[7+])", copy, size, e);
    if (!is_error(r)) {
      r = read_version(e[0], &v) && v == 1 ? 0 : ZOLT_ERR_FORMAT;
      if (!is_error(r)) {
        if (oid_at(e[3].value, e[3].len, oid::kSha1)) digestCode = ZOLT_HASH_SHA1;
        else if (oid_at(e[3].value, e[3].len, oid::kMd5)) digestCode = ZOLT_HASH_MD5;
        else r = ZOLT_ERR_DIGEST;
      }
    }
  }
  if (!is_error(r)) {
    if (oid_at(e[5].value, e[5].len, oid::kRsaEncryption))
      s->mode = digestCode | ZOLT_RSA_PKCS1;
    else if (oid_at(e[5].value, e[5].len, oid::kDsaWithSha1) || oid_at(e[5].value, e[5].len, oid::kDsa))
      s->mode = digestCode;  // DSA signs SHA-1 digests
    else
      r = ZOLT_ERR_DIGEST;
  }
  if (is_error(r)) return discard(handle, s, r);
  s->issuer = {e[1].value, e[1].len};
  s->serial = {e[2].value, e[2].len};
  s->digest = {e[6].value, e[6].len};
  // Tagged as SETs in the copy, so that the attributes can be hashed as they were signed.
  if (e[4].value) {
    copy[e[4].value - copy] = 0x31;
    s->auth = {e[4].value, e[4].len};
  }
  if (e[7].value) {
    copy[e[7].value - copy] = 0x31;
    s->unauth = {e[7].value, e[7].len};
  }
  return 0;
}

int32_t Zolt_p7_verify(void* contextOrKeyEntry, const uint8_t* encoding, int32_t length,
                       void* token2, void** tokenOut) {
  if (!encoding || length < 1) return ZOLT_ERR_ARGUMENT;
  void* local = nullptr;
  void** h = tokenOut ? tokenOut : &local;
  int32_t type = Zolt_p7(h, contextOrKeyEntry, encoding, length);
  if (is_error(type)) return type;
  Token* t = static_cast<Token*>(*h);
  int32_t r = 0;
  Token* t2 = nullptr;
  if (type != ZOLT_P7_SIGNED) {
    r = ZOLT_ERR_NOT_SIGNED;
  } else if (token2) {
    t2 = as_token(token2);
    if (!t2) r = ZOLT_ERR_TYPE;
  }
  if (!is_error(r)) {
    DigestCache dc;
    const MemberList& signers = t->lists[kSigners];
    for (int32_t i = 0; i < signers.count; i++) {
      auto* s = static_cast<SignerInfo*>(signers.items[i]);
      s->status = 0;
      s->status = verify_signer(s, t, t2, &dc);
      if (s->status > 0) r++;
    }
  }
  if (is_error(r) || !tokenOut) Zolt_dispose(h);
  if (is_error(r)) *h = nullptr;
  return r;
}

int32_t Zolt_p7_extract(const uint8_t* encoding, int32_t length, uint8_t** content,
                        int32_t outlen, uint32_t flags) {
  if (flags & ~0x1Fu) return ZOLT_ERR_ARGUMENT;
  int32_t type = Zolt_p7_contentType(encoding, length);
  if (is_error(type)) return type;
  const uint32_t want = flags & 0x0F;
  if ((want && (int32_t)want != type) || ((flags & ZOLT_P7_INNER_DATA) && type == ZOLT_P7_DATA))
    return ZOLT_ERR_TYPE;
  Zolt_asn1elem e[2] = {};
  int32_t r = Zolt_asn1_scan("30(06:A0?[0])", encoding, length, e);
  if (is_error(r)) return r;
  const uint8_t* p = nullptr;
  int32_t n = 0;
  if (!e[0].value) {
    if (type != ZOLT_P7_DATA) return ZOLT_ERR_DATA;
  } else if (type == ZOLT_P7_ENVELOPED || type == ZOLT_P7_SIGNED_ENVELOPED || type == ZOLT_P7_ENCRYPTED) {
    return ZOLT_ERR_NOT_SIGNED;
  } else {
    Zolt_asn1elem c[2] = {};
    const char* fmt = type == ZOLT_P7_DATA     ? "04[0]"
                      : type == ZOLT_P7_SIGNED ? "30(02[1]31:30[0+]*)"
                                               : "30(02[1]30:30[0+]*)";
    r = Zolt_asn1_scan(fmt, e[0].value, e[0].len, c);
    if (is_error(r)) return r;
    if (type != ZOLT_P7_DATA) {
      const uint8_t v = type == ZOLT_P7_SIGNED ? 1 : 0;
      if (c[1].len != 1 || c[1].value[0] != v) return ZOLT_ERR_FORMAT;
    }
    p = c[0].value;
    n = c[0].len;
    if (flags & ZOLT_P7_INNER_DATA) {
      uint8_t* inner = nullptr;
      n = Zolt_p7_extract(p, n, &inner, 0, ZOLT_P7_DATA);
      if (is_error(n)) return n;
      p = inner;
    }
  }
  if (!content) return outlen ? ZOLT_ERR_ARGUMENT : n;
  if (!*content) {
    *content = const_cast<uint8_t*>(p ? p : encoding);
    return n;
  }
  if (outlen < n) {
    int32_t shortfall = outlen - n;
    return is_error(shortfall) ? ZOLT_ERR_SIZE : shortfall;
  }
  if (n && *content != p) std::memmove(*content, p, (size_t)n);
  return n;
}

const uint8_t* Zolt_signerInfo_issuerName(const void* signerInfo) {
  SignerInfo* s = as_signer(signerInfo);
  return s ? s->issuer.p : nullptr;
}

int32_t Zolt_signerInfo_serialNumber(const void* signerInfo, const uint8_t** serial) {
  SignerInfo* s = as_signer(signerInfo);
  if (!s) return ZOLT_ERR_TYPE;
  if (serial) *serial = s->serial.p;
  return s->serial.len;
}

const uint8_t* Zolt_signerInfo_auth(const void* signerInfo) {
  SignerInfo* s = as_signer(signerInfo);
  return s ? s->auth.p : nullptr;
}

const uint8_t* Zolt_signerInfo_unauth(const void* signerInfo) {
  SignerInfo* s = as_signer(signerInfo);
  return s ? s->unauth.p : nullptr;
}

int32_t Zolt_signerInfo_status(const void* signerInfo) {
  SignerInfo* s = as_signer(signerInfo);
  return s ? s->status : ZOLT_ERR_TYPE;
}

}  // extern "C"
