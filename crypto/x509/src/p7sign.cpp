// PKCS#7 signing: data ContentInfos, signer infos made from parameters, and signed data for
// every signer info of a token, written backwards into the caller's buffer.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "x509_internal.h"

namespace zolt::x509 {
namespace {

const uint8_t kDataOid[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const uint8_t kSignedDataOid[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const uint8_t kMessageDigestOid[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
const uint8_t kContentTypeOid[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};

// AlgorithmIdentifier contents (format2oid).
struct AlgInfo {
  uint32_t code;
  int32_t digestSize;
  int32_t len;
  uint8_t content[13];
};
const AlgInfo format2oid[] = {
    {3, 20, 9, {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00}},
    {2, 16, 12, {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00}},
    {0x20, 0, 13, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00}},
    {0, 0, 0, {}},
};
// dsa-with-sha1 without parameters, as RFC 3370 writes it for DSA signers.
const uint8_t kDsaWithSha1[9] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};

const AlgInfo* alg(uint32_t code) {
  for (const AlgInfo* a = format2oid; a->code; a++)
    if (a->code == code) return a;
  return nullptr;
}

// Backwards writer: positions fall below zero while measuring (no output).
struct Back {
  uint8_t* out;
  int32_t pos;
  void put(const uint8_t* p, int32_t n) {
    pos -= n;
    if (out && n) std::memmove(out + pos, p, (size_t)n);
  }
  void header(int32_t end, int32_t tag) { pos = asn1_prependTag(out, pos, end - pos, tag); }
  int32_t format(const char* fmt, Zolt_asn1elem* e) {
    if (!out) {
      int32_t r = Zolt_asn1_format(fmt, nullptr, 0, e);
      if (is_error(r)) return r;
      pos += r;
      return 0;
    }
    int32_t r = Zolt_asn1_format(fmt, out, pos, e);
    if (is_error(r)) return r;
    if (r < 0) return ZOLT_ERR_SIZE;
    pos = r;
    return 0;
  }
};

struct Signing {
  const uint8_t* inner;  // the content octets that are digested
  int32_t innerLen;
  int32_t innerType;
  uint8_t md5[16], sha1[20];
  bool haveMd5 = false, haveSha1 = false;
};

int32_t content_digest(Signing* sg, int32_t code, const uint8_t** out) {
  static const uint8_t empty[1] = {0};
  bool* have = code == ZOLT_HASH_MD5 ? &sg->haveMd5 : &sg->haveSha1;
  uint8_t* buf = code == ZOLT_HASH_MD5 ? sg->md5 : sg->sha1;
  if (!*have) {
    int32_t r = digest(code, sg->inner ? sg->inner : empty, sg->innerLen, buf);
    if (is_error(r)) return r;
    if (r > 20) return ZOLT_ERR_DIGEST_SIZE;
    *have = true;
  }
  *out = buf;
  return code == ZOLT_HASH_MD5 ? 16 : 20;
}

// DER SET OF order: encodings compared as octet strings, the shorter padded with zeros.
bool der_less(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    uint8_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

void put_header(std::vector<uint8_t>* v, int tag, size_t len) {
  v->push_back((uint8_t)tag);
  if (len < 128) {
    v->push_back((uint8_t)len);
  } else {
    int n = 0;
    for (size_t l = len; l; l >>= 8) n++;
    v->push_back((uint8_t)(0x80 | n));
    for (int i = n - 1; i >= 0; i--) v->push_back((uint8_t)(len >> (8 * i)));
  }
}

std::vector<uint8_t> attribute(const uint8_t oid[11], const uint8_t* value, int32_t vlen) {
  std::vector<uint8_t> set;
  put_header(&set, 0x31, (size_t)vlen);
  set.insert(set.end(), value, value + vlen);
  std::vector<uint8_t> a;
  put_header(&a, 0x30, 11 + set.size());
  a.insert(a.end(), oid, oid + 11);
  a.insert(a.end(), set.begin(), set.end());
  return a;
}

// The authenticated attributes as signed: the caller's attributes with the messageDigest of
// this content (any given one is replaced) and a contentType when none is given, in DER order.
// `out` receives the content of the SET.
int32_t build_auth(const SignerInfo* s, const uint8_t* dg, int32_t dlen, int32_t innerType,
                   std::vector<uint8_t>* out) {
  const uint8_t* p;
  int32_t left;
  if (!element(s->auth.p, s->auth.p + s->auth.len, &p, &left, nullptr)) return ZOLT_ERR_ASN1_DATA;
  std::vector<std::vector<uint8_t>> attrs;
  bool haveType = false;
  while (left > 0) {
    int32_t total;
    Zolt_asn1elem e[2] = {};
    if (!element(p, p + left, nullptr, nullptr, &total) ||
        is_error(Zolt_asn1_scan("30(06[0+]31[1])", p, total, e)))
      return ZOLT_ERR_ASN1_DATA;
    const bool isDigest = e[0].len == 11 && !std::memcmp(e[0].value, kMessageDigestOid, 11);
    if (e[0].len == 11 && !std::memcmp(e[0].value, kContentTypeOid, 11)) haveType = true;
    if (!isDigest) attrs.emplace_back(p, p + total);
    p += total;
    left -= total;
  }
  uint8_t md[22] = {0x04, (uint8_t)dlen};
  std::memcpy(md + 2, dg, (size_t)dlen);
  attrs.push_back(attribute(kMessageDigestOid, md, dlen + 2));
  if (!haveType) {
    uint8_t ct[11];
    std::memcpy(ct, kDataOid, 11);
    ct[10] = (uint8_t)innerType;
    attrs.push_back(attribute(kContentTypeOid, ct, 11));
  }
  std::sort(attrs.begin(), attrs.end(), der_less);
  out->clear();
  for (auto& a : attrs) out->insert(out->end(), a.begin(), a.end());
  return 0;
}

// One SignerInfo, written before what is already in the output.
int32_t formatSingleSigner(Back* b, const SignerInfo* s, Signing* sg, bool measuring) {
  void* key = s->key;
  if (!key && s->cert) key = static_cast<Cert*>(s->cert)->priv;
  if (!key) return ZOLT_ERR_NOT_FOUND;
  const int32_t kt = Zolt_getType(key);
  int32_t code;
  const uint8_t* encAlg;
  int32_t encAlgLen;
  if (kt == ZOLT_T_RSA_PRIVATE) {
    if ((s->mode & ZOLT_RSA_PAD_MASK) != ZOLT_RSA_PKCS1) return ZOLT_ERR_DIGEST;
    code = (int32_t)(s->mode & ZOLT_RSA_HASH_MASK);
    encAlg = alg(0x20)->content;
    encAlgLen = alg(0x20)->len;
  } else if (kt == ZOLT_T_DSA_PRIVATE) {
    code = ZOLT_HASH_SHA1;  // DSA signs SHA-1 digests only
    encAlg = kDsaWithSha1;
    encAlgLen = sizeof kDsaWithSha1;
  } else {
    return ZOLT_ERR_DIGEST;
  }
  const AlgInfo* da = alg((uint32_t)code);
  if (!code || !da || da->code == 0x20) return ZOLT_ERR_ENCODING;

  uint8_t zero[20] = {};
  const uint8_t* dg = zero;
  int32_t dlen = da->digestSize;
  if (!measuring) {
    dlen = content_digest(sg, code, &dg);
    if (is_error(dlen)) return dlen;
  }
  std::vector<uint8_t> auth;
  uint8_t ad[20];
  const uint8_t* toSign = dg;
  int32_t signLen = dlen;
  if (s->auth.p) {
    int32_t r = build_auth(s, dg, dlen, sg->innerType, &auth);
    if (r) return r;
    // The signature covers the DER encoding of the attributes as a SET.
    std::vector<uint8_t> set;
    put_header(&set, 0x31, auth.size());
    set.insert(set.end(), auth.begin(), auth.end());
    signLen = digest(code, set.data(), (int32_t)set.size(), ad);
    if (is_error(signLen)) return signLen;
    toSign = ad;
  }

  int32_t sigLen;
  std::vector<uint8_t> sig;
  if (kt == ZOLT_T_RSA_PRIVATE) {
    sigLen = Zolt_rsaSign(key, s->mode & 0xE7, nullptr, toSign, signLen, nullptr);
    if (is_error(sigLen)) return sigLen;
    sig.assign((size_t)sigLen, 0);
    if (!measuring) {
      int32_t r = Zolt_rsaSign(key, s->mode & 0xE7, nullptr, toSign, signLen, sig.data());
      if (is_error(r)) return r;
    }
  } else {
    sigLen = 40;
    sig.assign(40, 0);
    if (!measuring) {
      int32_t r = Zolt_dsaSign(key, 0, nullptr, toSign, signLen, sig.data());
      if (is_error(r)) return r;
    }
  }

  static const uint8_t v1 = 1;
  Zolt_asn1elem e[8] = {};
  e[0] = {0, 1, &v1, nullptr, nullptr};
  e[1] = {0, s->issuer.len, s->issuer.p, nullptr, nullptr};
  e[2] = {0, s->serial.len, s->serial.p, nullptr, nullptr};
  e[3] = {0, da->len, da->content, nullptr, nullptr};
  if (s->auth.p) {
    static const uint8_t none = 0;
    e[4] = {0, (int32_t)auth.size(), auth.empty() ? &none : auth.data(), nullptr, nullptr};
  }
  e[5] = {0, encAlgLen, encAlg, nullptr, nullptr};
  e[6] = {0, sigLen, sig.data(), nullptr, nullptr};
  const uint8_t* uc = nullptr;
  int32_t ulen = 0;
  if (s->unauth.p && element(s->unauth.p, s->unauth.p + s->unauth.len, &uc, &ulen, nullptr))
    e[7] = {0, ulen, uc, nullptr, nullptr};
  return b->format("30(02[0]30(X[1+]02[2])30[3]A0?[4]30[5]04[6]A1?[7])", e);
}

int32_t formatDigests(Back* b, const Token* t) {
  bool md5 = false, sha1 = false;
  const MemberList& signers = t->lists[kSigners];
  for (int32_t i = 0; i < signers.count; i++) {
    auto* s = static_cast<const SignerInfo*>(signers.items[i]);
    void* key = s->key ? s->key : (s->cert ? static_cast<Cert*>(s->cert)->priv : nullptr);
    uint32_t code = key && Zolt_getType(key) == ZOLT_T_DSA_PRIVATE ? (uint32_t)ZOLT_HASH_SHA1 : s->mode & 7;
    if (code == ZOLT_HASH_MD5) md5 = true;
    else if (code == ZOLT_HASH_SHA1) sha1 = true;
    else return ZOLT_ERR_ENCODING;
  }
  const int32_t end = b->pos;
  // Written backwards: SHA-1 first, so that MD5 comes first in the SET.
  for (uint32_t code : {3u, 2u}) {
    if ((code == 3 && !sha1) || (code == 2 && !md5)) continue;
    const AlgInfo* a = alg(code);
    const int32_t at = b->pos;
    b->put(a->content, a->len);
    b->header(at, 0x30);
  }
  b->header(end, 0x31);
  return 0;
}

int32_t sign0(const Token* t, const uint8_t* content, int32_t length, uint32_t flags,
              Signing* sg, uint8_t* out, int32_t outlen) {
  const bool measuring = !out;
  Back b{out, outlen};
  const int32_t end = b.pos;
  const MemberList& signers = t->lists[kSigners];
  for (int32_t i = signers.count; i-- > 0;) {
    int32_t r = formatSingleSigner(&b, static_cast<const SignerInfo*>(signers.items[i]), sg, measuring);
    if (r) return r;
  }
  b.header(end, 0x31);
  for (int which : {kCrls, kCerts}) {
    const MemberList& l = t->lists[which];
    if (!l.count) continue;
    const int32_t at = b.pos;
    for (int32_t i = l.count; i-- > 0;) {
      const Span& enc = which == kCerts ? static_cast<const Cert*>(l.items[i])->enc
                                        : static_cast<const Crl*>(l.items[i])->enc;
      b.put(enc.p, enc.len);
    }
    b.header(at, which == kCerts ? 0xA0 : 0xA1);
  }
  if (flags & ZOLT_P7_INNER_DATA) {
    int32_t size = Zolt_p7_data(content, length, nullptr, 0);
    b.pos -= size;
    if (out) Zolt_p7_data(content, length, out + b.pos, size);
  } else {
    b.put(content, length);
  }
  int32_t r = formatDigests(&b, t);
  if (r) return r;
  static const uint8_t version[3] = {0x02, 0x01, 0x01};
  b.put(version, 3);
  b.header(end, 0x30);
  b.header(end, 0xA0);
  b.put(kSignedDataOid, 11);
  b.header(end, 0x30);
  return outlen - b.pos;
}

}  // namespace
}  // namespace zolt::x509

using namespace zolt::x509;

extern "C" {

int32_t Zolt_p7_data(const void* bytes, int32_t length, uint8_t* out, int32_t outlen) {
  if (length < 0 || (!out && outlen != 0) || (length > 0 && !bytes && out)) return ZOLT_ERR_ARGUMENT;
  int32_t body = 11;
  const bool wrap = bytes || length > 0;
  if (wrap) {
    const int32_t os = 1 + lenbytes(length) + length;
    body += 1 + lenbytes(os) + os;
  }
  const int32_t size = 1 + lenbytes(body) + body;
  if (!out) return size;
  if (outlen < size) return outlen - size;
  Back b{out, size};
  if (wrap) {
    b.pos -= length;
    if (length) std::memmove(out + b.pos, bytes, (size_t)length);
    b.header(size, 0x04);
    b.header(size, 0xA0);
  }
  b.put(kDataOid, 11);
  b.header(size, 0x30);
  return size;
}

int32_t Zolt_signerInfo_params(void** handle, void* contextOrCert, void* key, uint32_t mode,
                               const uint8_t* issuer, const uint8_t* serial,
                               int32_t serialLength, const uint8_t* auth,
                               const uint8_t* unauth) {
  Cert* c = as_cert(contextOrCert);
  void* context = c ? Zolt_getContext(c) : contextOrCert;
  if (!is_sw_context(context)) return ZOLT_ERR_ARGUMENT;
  if (c && !issuer) issuer = c->issuer.p;
  if (c && !serial) serial = c->serial.p, serialLength = c->serial.len;
  if (!issuer || !serial || serialLength < 0) return ZOLT_ERR_ARGUMENT;
  const int32_t il = der_size(issuer);
  const int32_t al = auth ? der_size(auth) : 0;
  const int32_t ul = unauth ? der_size(unauth) : 0;
  if (is_error(il) || is_error(al) || is_error(ul)) return ZOLT_ERR_ASN1_DATA;
  const size_t size = sizeof(SignerInfo) + (size_t)il + (size_t)serialLength + (size_t)al + (size_t)ul;
  auto* s = static_cast<SignerInfo*>(Zolt_new(handle, context, ZOLT_T_SIGNER_INFO, (uint32_t)size));
  if (!s) return ZOLT_ERR_MEMORY;
  std::memset(s, 0, sizeof(SignerInfo));
  uint8_t* p = tail(s, sizeof(SignerInfo));
  s->enc = {p, (int32_t)(size - sizeof(SignerInfo))};
  std::memcpy(p, issuer, (size_t)il);
  s->issuer = {p, il};
  p += il;
  if (serialLength) std::memcpy(p, serial, (size_t)serialLength);
  s->serial = {p, serialLength};
  p += serialLength;
  if (auth) {
    std::memcpy(p, auth, (size_t)al);
    p[0] = 0x31;
    s->auth = {p, al};
    p += al;
  }
  if (unauth) {
    std::memcpy(p, unauth, (size_t)ul);
    p[0] = 0x31;
    s->unauth = {p, ul};
  }
  s->mode = mode;
  s->cert = c;
  s->key = key;
  return 0;
}

int32_t Zolt_p7_sign(void* token, const uint8_t* content, int32_t length, uint8_t* out,
                     int32_t outlen, uint32_t flags) {
  Token* t = as_token(token);
  if (!t) return ZOLT_ERR_TYPE;
  if (outlen < 0 || (!out && outlen != 0) || (flags & ~0x1Fu) || t->lists[kSigners].count == 0)
    return ZOLT_ERR_ARGUMENT;
  Signing sg;
  if (flags & ZOLT_P7_INNER_DATA) {
    if (length < 0 || (length > 0 && !content)) return ZOLT_ERR_ARGUMENT;
    sg.inner = content;
    sg.innerLen = length;
    sg.innerType = ZOLT_P7_DATA;
  } else {
    int32_t type = Zolt_p7_contentType(content, length);
    if (is_error(type)) return type;
    // The digest covers the content octets inside the ContentInfo, as the verifier reads them.
    Zolt_asn1elem e[1] = {};
    int32_t r = Zolt_asn1_scan("30(06:A0?(X[0]))", content, length, e);
    if (is_error(r)) return r;
    sg.inner = e[0].value;
    sg.innerLen = e[0].value ? e[0].len : 0;
    sg.innerType = type;
  }
  int32_t size = sign0(t, content, length, flags, &sg, nullptr, 0);
  if (is_error(size)) return size;
  if (!out) return size;
  if (outlen < size) return outlen - size;
  int32_t r = sign0(t, content, length, flags, &sg, out, size);
  return is_error(r) ? r : size;
}

}  // extern "C"
