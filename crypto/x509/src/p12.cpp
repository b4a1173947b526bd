// PKCS#12 (RFC 7292) reading: the password MAC is checked, triple-DES protected parts are
// decrypted in place, and certificates, keys and secrets go into a token.
#include <cstdlib>
#include <vector>

#include "x509_internal.h"

namespace zolt::x509 {
namespace {

const uint8_t kDataOid[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const uint8_t kEncryptedDataOid[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
const uint8_t kSha1Oid[7] = {0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A};
const uint8_t kPbePrefix[11] = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01};
const uint8_t kBagPrefix[12] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01};
const uint8_t kX509Cert[12] = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};
const uint8_t kFriendlyName[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x14};
const uint8_t kTrustAttr[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16};

enum Bag { kKeyBag = 1, kShroudedKeyBag = 2, kCertBag = 3, kSecretBag = 5 };

// Iteration counts beyond this are refused: a damaged or hostile file must not keep the
// reader busy for minutes (real files use a few thousand).
constexpr uint32_t kMaxIterations = 1000000;

// Key and IV lengths of the PBE algorithms 1.2.840.113549.1.12.1.n, by index n - 1.
struct P12AlgInfo {
  int32_t key, iv;
};
const P12AlgInfo P12_ALGINFOS[6] = {{16, 0}, {5, 0}, {24, 8}, {16, 8}, {16, 8}, {5, 8}};

bool is_oid(const Zolt_asn1elem& e, const uint8_t* oid, int32_t len) {
  return e.value && e.len == len && std::memcmp(e.value, oid, (size_t)len) == 0;
}

// An INTEGER (whole element) read big-endian as an iteration count.
int32_t iterations(const Zolt_asn1elem& e, uint32_t* out) {
  const uint8_t* c;
  int32_t n;
  if (!element(e.value, e.value + e.len, &c, &n, nullptr)) return ZOLT_ERR_ASN1_DATA;
  uint64_t v = 0;
  for (int32_t i = 0; i < n; i++) {
    v = (v << 8) | c[i];
    if (v > kMaxIterations) return ZOLT_ERR_FORMAT;
  }
  *out = (uint32_t)v;
  return 0;
}

// PBE index of a whole OID element; -1 when it is not one of the six.
int32_t pbe_index(const Zolt_asn1elem& e) {
  if (!e.value || e.len != 12 || std::memcmp(e.value, kPbePrefix, 11) != 0) return -1;
  int32_t n = e.value[11];
  return n >= 1 && n <= 6 ? n - 1 : -1;
}

struct Reader {
  void* context;
  Token* token;
  const uint8_t* password;
  int32_t passwordLength;
  bool decrypted = false;
};

// Decrypts [p, p + len) in place with the PBE of index 2 or 3; the plaintext length.
int32_t decrypt(Reader* rd, int32_t index, const Zolt_asn1elem& salt, const Zolt_asn1elem& iterEl,
                uint8_t* p, int32_t len) {
  if (index != 2 && index != 3) return ZOLT_ERR_ALGORITHM;
  uint32_t iter;
  int32_t r = iterations(iterEl, &iter);
  if (r) return r;
  if (len <= 0 || len % 8) return ZOLT_ERR_MISMATCH;
  uint8_t key[24], iv[8];
  const int32_t kl = P12_ALGINFOS[index].key;
  p12_pbe(key, kl, (int32_t)iter, 1, rd->password, rd->passwordLength, salt.value, salt.len, nullptr, 0);
  p12_pbe(iv, 8, (int32_t)iter, 2, rd->password, rd->passwordLength, salt.value, salt.len, nullptr, 0);
  void* ks = nullptr;
  r = Zolt_desKey(&ks, rd->context, 0, key, kl);
  std::memset(key, 0, sizeof key);
  if (is_error(r)) return r;
  rd->decrypted = true;
  r = Zolt_des(ks, 1, iv, p, p, len);
  Zolt_dispose(&ks);
  if (is_error(r)) return r;
  const uint8_t pad = p[len - 1];
  if (pad < 1 || pad > 8) return ZOLT_ERR_MISMATCH;
  return len - pad;
}

// The bag's attributes for a member it produced: friendly name and trust value.
int32_t apply_attributes(void* member, const Zolt_asn1elem& attrs) {
  if (!attrs.value) return 0;
  const uint8_t* p = attrs.value;
  int32_t left = attrs.len;
  while (left > 0) {
    int32_t total;
    Zolt_asn1elem e[3] = {};
    if (!element(p, p + left, nullptr, nullptr, &total)) return ZOLT_ERR_ASN1_DATA;
    int32_t r = Zolt_asn1_scan("30[0+](06[1+]31(X[2]*))", p, total, e);
    if (is_error(r)) return r;
    if (is_oid(e[1], kFriendlyName, 11)) {
      char* text = wc2utf8(e[2].value, e[2].len);
      if (!text) return ZOLT_ERR_MEMORY;
      r = Zolt_setLabel_utf8(member, text);
      std::free(text);
      if (is_error(r)) return r;
    } else if (is_oid(e[1], kTrustAttr, 11) && e[2].tag == 0x02 && is_type(member, ZOLT_T_CERT)) {
      uint32_t v = 0;
      for (int32_t i = 0; i < e[2].len && i < 4; i++) v = (v << 8) | e[2].value[i];
      Zolt_cert_setTrust(member, (int32_t)v);
    }
    p += total;
    left -= total;
  }
  return 0;
}

int32_t add_key(Reader* rd, const uint8_t* pkcs8, int32_t len, const Zolt_asn1elem& attrs) {
  void* k = nullptr;
  int32_t r = Zolt_importKey(&k, rd->context, ZOLT_KEY_PKCS8, pkcs8, len);
  if (is_error(r)) return r;
  r = Zolt_token_addKey(&k, rd->token, k);
  if (r == ZOLT_ERR_DUPLICATE || r == ZOLT_ERR_DUP_CERT) {
    Zolt_dispose(&k);
    return 0;
  }
  if (is_error(r)) {
    Zolt_dispose(&k);
    return r;
  }
  return r == 0 ? apply_attributes(k, attrs) : 0;
}

int32_t read_bag(Reader* rd, const Zolt_asn1elem* b) {
  const Zolt_asn1elem& type = b[0];
  const Zolt_asn1elem& value = b[1];
  const Zolt_asn1elem& attrs = b[2];
  if (!type.value || type.len != 13 || std::memcmp(type.value, kBagPrefix, 12) != 0) return 0;
  Zolt_asn1elem e[4] = {};
  int32_t r;
  switch (type.value[12]) {
    case kSecretBag: {
      r = Zolt_asn1_scan("30(06[0]A0[1])", value.value, value.len, e);
      if (is_error(r)) return r;
      void* blob = nullptr;
      r = Zolt_token_addBlob(&blob, rd->token, e[0].value, e[0].len, e[1].value, e[1].len);
      if (is_error(r)) return r;
      return apply_attributes(blob, attrs);
    }
    case kCertBag: {
      r = Zolt_asn1_scan("30(06[0+]A0(04[1]))", value.value, value.len, e);
      if (is_error(r)) return r;
      if (!is_oid(e[0], kX509Cert, 12)) return ZOLT_ERR_ALGORITHM;
      int32_t total;
      if (!element(e[1].value, e[1].value + e[1].len, nullptr, nullptr, &total) || total != e[1].len)
        return ZOLT_ERR_ASN1_DATA;
      void* c = nullptr;
      r = Zolt_cert(&c, rd->context, e[1].value);
      if (is_error(r)) return r;
      r = Zolt_token_addCert(rd->token, c);
      if (r == 1) r = apply_attributes(c, attrs);
      else if (r == ZOLT_ERR_DUP_CERT) r = 0;
      Zolt_dispose(&c);
      return r;
    }
    case kKeyBag:
      return add_key(rd, value.value, value.len, attrs);
    case kShroudedKeyBag: {
      r = Zolt_asn1_scan("30(30(06[0+]30(04[1]02[2+]))04[3])", value.value, value.len, e);
      if (is_error(r)) return r;
      int32_t index = pbe_index(e[0]);
      rd->token->w2 = index;
      uint8_t* enc = const_cast<uint8_t*>(e[3].value);
      int32_t n = decrypt(rd, index, e[1], e[2], enc, e[3].len);
      if (is_error(n)) return n;
      return add_key(rd, enc, n, attrs);
    }
    default:
      return 0;
  }
}

int32_t read_safe_contents(Reader* rd, const uint8_t* p, int32_t left) {
  while (left > 0) {
    Zolt_asn1elem e[4] = {};
    int32_t r = Zolt_asn1_scan("30(06[0+]A0[1]31?[2])*[3]", p, left, e);
    if (is_error(r)) {
      e[0] = e[1] = e[2] = e[3] = Zolt_asn1elem{};
      r = Zolt_asn1_scan("06[0+]A0[1]31?[2]*[3]", p, left, e);
      if (is_error(r)) return r;
    }
    r = read_bag(rd, e);
    if (is_error(r)) return r;
    if (e[3].len >= left) return ZOLT_ERR_ASN1_DATA;
    p = e[3].value;
    left = e[3].len;
  }
  return 0;
}

int32_t read_content_info(Reader* rd, const Zolt_asn1elem& type, const Zolt_asn1elem& content) {
  Zolt_asn1elem e[6] = {};
  int32_t r;
  if (is_oid(type, kDataOid, 11)) {
    r = Zolt_asn1_scan("04(30[0])", content.value, content.len, e);
    if (is_error(r)) return r;
    return read_safe_contents(rd, e[0].value, e[0].len);
  }
  if (!is_oid(type, kEncryptedDataOid, 11)) return ZOLT_ERR_ALGORITHM;
  r = Zolt_asn1_scan("30(02[0]30(06[1+]30(06[2+]30(04[3]02[4+]))80[5]))", content.value, content.len, e);
  if (is_error(r)) return r;
  if (!is_oid(e[1], kDataOid, 11)) return ZOLT_ERR_ALGORITHM;
  int32_t index = pbe_index(e[2]);
  rd->token->w1 = index;
  uint8_t* enc = const_cast<uint8_t*>(e[5].value);
  int32_t n = decrypt(rd, index, e[3], e[4], enc, e[5].len);
  if (is_error(n)) return n;
  Zolt_asn1elem s[1] = {};
  r = Zolt_asn1_scan("30[0]", enc, n, s);
  if (is_error(r)) return r;
  return read_safe_contents(rd, s[0].value, s[0].len);
}

}  // namespace
}  // namespace zolt::x509

using namespace zolt::x509;

extern "C" {

int32_t p12_pbe(uint8_t* out, int32_t outlen, int32_t iterations, int32_t purpose,
                const uint8_t* password, int32_t passwordLength, const uint8_t* salt,
                int32_t saltLength, const uint8_t* data, int32_t dataLength) {
  if (!out || outlen < 0 || passwordLength < 0 || saltLength < 0 || dataLength < 0)
    return ZOLT_ERR_ARGUMENT;
  const int32_t sLen = 64 * ((saltLength + 63) / 64);
  const int32_t pLen = 64 * ((passwordLength + 63) / 64);
  std::vector<uint8_t> buf(64 + (size_t)sLen + (size_t)pLen);
  std::memset(buf.data(), purpose, 64);
  uint8_t* I = buf.data() + 64;
  for (int32_t i = 0; i < sLen; i++) I[i] = salt[i % saltLength];
  for (int32_t i = 0; i < pLen; i++) I[sLen + i] = password[i % passwordLength];
  const int32_t iLen = sLen + pLen;

  uint8_t macKey[20];
  uint8_t* dest = purpose == 3 ? macKey : out;
  const int32_t want = purpose == 3 ? 20 : outlen;
  for (int32_t done = 0; done < want;) {
    uint8_t A[20];
    Zolt_sha(nullptr, buf.data(), (int32_t)buf.size(), A);
    for (int32_t i = 1; i < iterations; i++) Zolt_sha(nullptr, A, 20, A);
    const int32_t n = want - done < 20 ? want - done : 20;
    std::memcpy(dest + done, A, (size_t)n);
    done += n;
    if (done >= want) break;
    // I_j = (I_j + B + 1) mod 2^512 for every 64-byte block, B being A repeated.
    uint8_t B[64];
    for (int i = 0; i < 64; i++) B[i] = A[i % 20];
    for (int32_t j = 0; j < iLen; j += 64) {
      unsigned carry = 1;
      for (int i = 63; i >= 0; i--) {
        carry += (unsigned)I[j + i] + B[i];
        I[j + i] = (uint8_t)carry;
        carry >>= 8;
      }
    }
  }
  std::memset(buf.data(), 0, buf.size());
  if (purpose != 3) return outlen;

  void* h = nullptr;
  int32_t r = Zolt_hmacInit(&h, nullptr, ZOLT_HASH_SHA1, macKey, 20);
  std::memset(macKey, 0, sizeof macKey);
  if (is_error(r)) return r;
  uint8_t mac[20];
  static const uint8_t empty[1] = {0};
  r = Zolt_hmac(h, data ? data : empty, dataLength, mac);
  Zolt_dispose(&h);
  if (is_error(r)) return r;
  const int32_t n = outlen < 20 ? outlen : 20;
  std::memcpy(out, mac, (size_t)n);
  return n;
}

int32_t Zolt_p12(void** handle, void* context, uint8_t* pfx, const uint8_t* password,
                 int32_t passwordLength) {
  if (!is_sw_context(context) || !handle || !pfx || passwordLength < 0 ||
      (passwordLength && !password))
    return ZOLT_ERR_ARGUMENT;
  int32_t size = der_size(pfx);
  if (is_error(size)) return size;
  Zolt_asn1elem e[8] = {};
  int32_t r = Zolt_asn1_scan(
      "30(02[0]30(06[1+]A0(04[2](30[7])))30(30(30(06[3+]X?:)04[4])04[5]02?[6+]))", pfx, size, e);
  if (is_error(r)) return r;
  if (e[0].len != 1 || e[0].value[0] != 3) return ZOLT_ERR_FORMAT;
  if (!is_oid(e[1], kDataOid, 11) || !is_oid(e[3], kSha1Oid, 7)) return ZOLT_ERR_ALGORITHM;
  uint32_t iter = 1;
  if (e[6].value && (r = iterations(e[6], &iter)) != 0) return r;

  uint8_t mac[20];
  r = p12_pbe(mac, 20, (int32_t)iter, 3, password, passwordLength, e[5].value, e[5].len, e[2].value, e[2].len);
  if (is_error(r)) return r;
  if (e[4].len != 20 || std::memcmp(mac, e[4].value, 20) != 0) return ZOLT_ERR_INTEGRITY;

  Token* t = new_token(handle, context, ZOLT_T_PKCS12_TOKEN);
  if (!t) return ZOLT_ERR_MEMORY;
  t->w1 = t->w2 = -1;
  t->w3 = (int32_t)iter;
  Reader rd{context, t, password, passwordLength};
  const uint8_t* p = e[7].value;
  int32_t left = e[7].len;
  while (left > 0 && !is_error(r)) {
    Zolt_asn1elem c[3] = {};
    r = Zolt_asn1_scan("30(06[0+]A0[1])*[2]", p, left, c);
    if (is_error(r)) break;
    r = read_content_info(&rd, c[0], c[1]);
    p = c[2].value;
    left = c[2].len;
  }
  // Decrypted parts lie in the caller's buffer: nothing of it survives the call.
  if (!is_error(r) || rd.decrypted) std::memset(pfx, 0, (size_t)size);
  if (is_error(r)) {
    Zolt_dispose(handle);
    *handle = nullptr;
    return r;
  }
  return 0;
}

int32_t Zolt_p12_info(const void* token, int32_t* certPbe, int32_t* keyPbe, int32_t* macIterations) {
  if (!is_type(token, ZOLT_T_PKCS12_TOKEN)) return ZOLT_ERR_TYPE;
  auto* t = static_cast<const Token*>(token);
  if (certPbe) *certPbe = t->w1;
  if (keyPbe) *keyPbe = t->w2;
  if (macIterations) *macIterations = t->w3;
  return 0;
}

}  // extern "C"
