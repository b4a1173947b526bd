// X.509 certificates against certificates made by the openssl command: fields, times,
// fingerprints, extensions, issuer links, and signing and verifying in both directions.
#include <openssl/evp.h>

#include <cstring>

#include "pki.h"

using namespace x509test;

namespace {

std::string text_of(const uint8_t* name) {
  char buf[512];
  Zolt_x500name_utf8(name, buf, sizeof buf);
  return buf;
}

// openssl's ISO 8601 date, "2026-12-21 16:10:00Z", as the library's 14 digits.
std::string digits(const std::string& iso) {
  std::string d;
  for (char c : iso)
    if (c >= '0' && c <= '9') d += c;
  return d;
}

// Verifies a DER certificate with OpenSSL against the issuer's PEM certificate.
int openssl_verifies(const Bytes& der, const std::string& issuerPem) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, (long)der.size());
  FILE* f = fopen(path(issuerPem).c_str(), "r");
  X509* ca = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  int r = x && ca ? X509_verify(x, X509_get0_pubkey(ca)) : -1;
  X509_free(x);
  X509_free(ca);
  return r;
}

// The outer signature of a certificate, re-encoded with other DSA r and s contents.
Bytes with_dsa_signature(const Bytes& certDer, const Bytes& r, const Bytes& s) {
  Zolt_asn1elem e[3] = {};
  EXPECT_GE(Zolt_asn1_scan("30(30[0+]30[1+]03(00*[2]))", certDer.data(), (int32_t)certDer.size(), e), 0);
  Bytes tbs(e[0].value, e[0].value + e[0].len), alg(e[1].value, e[1].value + e[1].len);
  Bytes sig = tlv(0x30, cat({tlv(0x02, r), tlv(0x02, s)}));
  sig.insert(sig.begin(), 0x00);
  return tlv(0x30, cat({tbs, alg, tlv(0x03, sig)}));
}

}  // namespace

TEST(ZoltCert, FieldsMatchOpenssl) {
  for (const char* base : {"ca", "leaf", "dsa"}) {
    void* c = cert(base);
    ASSERT_NE(nullptr, c);
    const std::string pem = std::string(base) + ".pem";
    const uint8_t* serial = nullptr;
    int32_t sl = Zolt_cert_serialNumber(c, &serial);
    ASSERT_GT(sl, 0);
    std::string want = sh_out("openssl x509 -in " + pem + " -noout -serial");
    std::string got = hex(serial, (size_t)sl);
    while (got.size() > 2 && got.compare(0, 2, "00") == 0) got.erase(0, 2);
    EXPECT_EQ(want, "serial=" + got + "\n") << base;
    std::string subj = sh_out("openssl x509 -in " + pem + " -noout -subject -nameopt RFC2253");
    EXPECT_EQ(subj, "subject=" + text_of(Zolt_cert_subjectName(c)) + "\n");
    std::string iss = sh_out("openssl x509 -in " + pem + " -noout -issuer -nameopt RFC2253");
    EXPECT_EQ(iss, "issuer=" + text_of(Zolt_cert_issuerName(c)) + "\n");
    const char *nb = nullptr, *na = nullptr;
    EXPECT_EQ(0, Zolt_cert_validity(c, &nb, &na));
    std::string before = sh_out("openssl x509 -in " + pem + " -noout -startdate -dateopt iso_8601");
    std::string after = sh_out("openssl x509 -in " + pem + " -noout -enddate -dateopt iso_8601");
    EXPECT_EQ(digits(before), nb);
    EXPECT_EQ(digits(after), na);
    Bytes der = pki(std::string(base) + ".der");
    EXPECT_EQ(Zolt_asn1_size(Zolt_cert_encoding(c)), (int32_t)der.size());
    EXPECT_EQ(0, std::memcmp(Zolt_cert_encoding(c), der.data(), der.size()));
    EXPECT_NE(nullptr, Zolt_cert_subjectPublicKey(c));
    EXPECT_EQ(nullptr, Zolt_cert_subjectPrivateKey(c));
    Zolt_dispose(&c);
    EXPECT_EQ(nullptr, c);
  }
}

TEST(ZoltCert, GeneralizedTimeNotAfter) {
  void* c = cert("late");
  const char* na = nullptr;
  Zolt_cert_validity(c, nullptr, &na);
  EXPECT_STREQ("20500101000000", na);
  Zolt_dispose(&c);
}

TEST(ZoltCert, FingerprintsEqualOpenssl) {
  void* c = cert("leaf");
  uint8_t out[20];
  EXPECT_EQ(20, Zolt_cert_fingerprint(c, ZOLT_HASH_SHA1, out));
  std::string want = sh_out("openssl x509 -in leaf.pem -noout -fingerprint -sha1");
  std::string got;
  for (int i = 0; i < 20; i++) got += (i ? ":" : "") + hex(out + i, 1);
  EXPECT_EQ(want.substr(want.find('=')), "=" + got + "\n");
  EXPECT_EQ(16, Zolt_cert_fingerprint(c, ZOLT_HASH_MD5, out));
  want = sh_out("openssl x509 -in leaf.pem -noout -fingerprint -md5");
  got.clear();
  for (int i = 0; i < 16; i++) got += (i ? ":" : "") + hex(out + i, 1);
  EXPECT_EQ(want.substr(want.find('=')), "=" + got + "\n");
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_cert_fingerprint(c, 4, out));
  void* ctx = context();
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_cert_fingerprint(ctx, ZOLT_HASH_SHA1, out));
  Zolt_dispose(&c);
}

TEST(ZoltCert, Extensions) {
  void* ca = cert("ca");
  void* leaf = cert("leaf");
  int32_t crit = -1, cA = -1, path = -2;
  EXPECT_EQ(1, Zolt_cert_extnBasicConstraints(ca, &crit, &cA, &path));
  EXPECT_EQ(0xFF, crit);
  EXPECT_EQ(0xFF, cA);
  EXPECT_EQ(1, path);
  uint32_t bits = 0;
  EXPECT_EQ(0x06, Zolt_cert_extnKeyUsage(ca, &crit, &bits));
  EXPECT_EQ(0x06u, bits);
  EXPECT_EQ(0xFF, crit);
  EXPECT_EQ(0xA0, Zolt_cert_extnKeyUsage(leaf, &crit, &bits));  // digitalSignature, keyEncipherment
  uint8_t ski[64], aki[64];
  int32_t n = Zolt_cert_extnSubjectKeyIdentifier(ca, &crit, ski);
  EXPECT_EQ(20, n);
  EXPECT_EQ(0, crit);
  EXPECT_EQ(n, Zolt_cert_extnAuthKeyIdentifier(leaf, &crit, aki));
  EXPECT_EQ(0, std::memcmp(ski, aki, (size_t)n));
  EXPECT_EQ(n, Zolt_cert_extnAuthKeyIdentifier(ca, &crit, nullptr));  // self-issued: its own
  // The leaf has no basic constraints.
  EXPECT_EQ(0, Zolt_cert_extnBasicConstraints(leaf, &crit, &cA, &path));
  void* ctx = context();
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_cert_extnKeyUsage(ctx, &crit, &bits));
  Zolt_dispose(&ca);
  Zolt_dispose(&leaf);
}

TEST(ZoltCert, VersionOneHasNoExtensions) {
  // A version 1 certificate: the TBS without [0] version and [3] extensions, signed by us.
  void* k = key("ca");
  void* ca = cert("ca");
  Zolt_asn1elem e[8] = {};
  Bytes der = pki("ca.der");
  ASSERT_GE(Zolt_asn1_scan("30(30(A0:02[0+]30[1+]30[2+]30[3+]30[4+]30[5+]A3:)30:03:)", der.data(),
                           (int32_t)der.size(), e), 0);
  Bytes tbs;
  for (int i = 0; i < 6; i++) tbs.insert(tbs.end(), e[i].value, e[i].value + e[i].len);
  tbs = tlv(0x30, tbs);
  int32_t need = -Zolt_x509_sign(k, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, nullptr, tbs.data(), nullptr, 0);
  ASSERT_GT(need, 0);
  Bytes out((size_t)need);
  int32_t at = Zolt_x509_sign(k, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, nullptr, tbs.data(), out.data(), need);
  ASSERT_EQ(0, at);
  void* v1 = nullptr;
  ASSERT_EQ(0, Zolt_cert(&v1, context(), out.data()));
  int32_t crit, cA, path;
  uint32_t bits;
  EXPECT_EQ(0, Zolt_cert_extnBasicConstraints(v1, &crit, &cA, &path));
  EXPECT_EQ(0, Zolt_cert_extnKeyUsage(v1, &crit, &bits));
  EXPECT_EQ(0, Zolt_cert_extnSubjectKeyIdentifier(v1, &crit, nullptr));
  EXPECT_EQ(1, Zolt_cert_isSignerOf(ca, v1));
  EXPECT_EQ(1, openssl_verifies(out, "ca.pem"));
  Zolt_dispose(&v1);
  Zolt_dispose(&ca);
  Zolt_dispose(&k);
}

TEST(ZoltCert, IssuerLinks) {
  void* ca = cert("ca");
  void* leaf = cert("leaf");
  void* other = cert("dsa");
  EXPECT_EQ(1, Zolt_cert_isSignerOf(ca, ca));
  EXPECT_EQ(ca, Zolt_cert_signer(ca));  // self-signed: itself, no use counted
  EXPECT_EQ(0, Zolt_cert_isSignerOf(leaf, ca));
  EXPECT_EQ(0, Zolt_cert_isSignerOf(other, leaf));
  EXPECT_EQ(1, Zolt_cert_isSignerOf(ca, leaf));
  EXPECT_EQ(ca, Zolt_cert_signer(leaf));
  EXPECT_EQ(1, Zolt_cert_isSignerOf(ca, leaf));
  void* ctx = context();
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_cert_isSignerOf(ctx, leaf));
  // The leaf holds a use of the CA: the CA outlives our release of it.
  Zolt_dispose(&ca);
  EXPECT_NE(nullptr, ca);
  void* signer = Zolt_cert_signer(leaf);
  EXPECT_EQ(ca, signer);
  // Releasing the leaf releases the CA's last use (the self link counted none: a leak
  // checker sees it otherwise).
  Zolt_dispose(&leaf);
  Zolt_dispose(&other);
}

TEST(ZoltCert, MatchingKey) {
  void* leaf = cert("leaf");
  void* wrong = key("ca");
  void* right = key("leaf");
  EXPECT_EQ(0, Zolt_cert_matchingKey(leaf, wrong));
  EXPECT_EQ(1, Zolt_cert_matchingKey(leaf, right));
  EXPECT_EQ(right, Zolt_cert_subjectPrivateKey(leaf));
  void* ctx = context();
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_cert_matchingKey(ctx, right));
  Zolt_dispose(&right);
  EXPECT_NE(nullptr, right);  // still held by the certificate
  Zolt_dispose(&leaf);
  Zolt_dispose(&wrong);
}

TEST(ZoltCert, SignedByUsVerifiesWithOpenssl) {
  // Re-sign the leaf's to-be-signed part with the CA key: RSA with SHA-1 and MD5.
  Bytes der = pki("leaf.der");
  Zolt_asn1elem e[1] = {};
  ASSERT_GE(Zolt_asn1_scan("30(30[0+]30:03:)", der.data(), (int32_t)der.size(), e), 0);
  void* k = key("ca");
  void* ca = cert("ca");
  for (uint32_t mode : {ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, ZOLT_RSA_PKCS1 | ZOLT_HASH_MD5}) {
    int32_t need = -Zolt_x509_sign(k, mode, nullptr, e[0].value, nullptr, 0);
    Bytes out((size_t)need);
    EXPECT_EQ(-1, Zolt_x509_sign(k, mode, nullptr, e[0].value, out.data(), need - 1));
    ASSERT_EQ(0, Zolt_x509_sign(k, mode, nullptr, e[0].value, out.data(), need));
    EXPECT_EQ(1, Zolt_x509_verify(ca, out.data()));
    EXPECT_EQ(1, Zolt_x509_verify(Zolt_cert_subjectPublicKey(ca), out.data()));
    if (mode == (ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1)) {
      EXPECT_EQ(der, out);  // PKCS#1 v1.5 is deterministic: the same bytes as openssl's
    }
    out[out.size() - 5] ^= 1;
    EXPECT_EQ(0, Zolt_x509_verify(ca, out.data()));
  }
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_x509_sign(k, ZOLT_RSA_PKCS1 | 1, nullptr, e[0].value, nullptr, 0));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_x509_sign(k, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA256, nullptr, e[0].value, nullptr, 0));
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_x509_sign(ca, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, nullptr, e[0].value, nullptr, 0));
  Zolt_dispose(&ca);
  Zolt_dispose(&k);
}

TEST(ZoltCert, DsaSignaturesBothWays) {
  void* d = cert("dsa");
  Bytes der = pki("dsa.der");
  EXPECT_EQ(1, Zolt_x509_verify(d, der.data()));
  EXPECT_EQ(1, Zolt_cert_isSignerOf(d, d));
  // Our own DSA signature over the same to-be-signed part verifies with both.
  void* k = key("dsa");
  ASSERT_EQ(1, Zolt_cert_matchingKey(d, k));
  Zolt_asn1elem e[1] = {};
  ASSERT_GE(Zolt_asn1_scan("30(30[0+]30:03:)", der.data(), (int32_t)der.size(), e), 0);
  int32_t need = -Zolt_x509_sign(d, 0, nullptr, e[0].value, nullptr, 0);
  Bytes out((size_t)need);
  int32_t at = Zolt_x509_sign(d, 0, nullptr, e[0].value, out.data(), need);
  ASSERT_GE(at, 0);
  out.erase(out.begin(), out.begin() + at);
  EXPECT_EQ(1, Zolt_x509_verify(d, out.data()));
  EXPECT_EQ(1, openssl_verifies(out, "dsa.pem"));
  Zolt_dispose(&k);
  Zolt_dispose(&d);
}

TEST(ZoltCert, DsaIntegerWidths) {
  // r and s of the openssl signature, padded: 21 bytes with a leading 00 verify, 22 do not.
  void* d = cert("dsa");
  Bytes der = pki("dsa.der");
  Zolt_asn1elem e[3] = {};
  ASSERT_GE(Zolt_asn1_scan("30(30:30:03(0030(02[1]02[2])))", der.data(), (int32_t)der.size(), e), 0);
  Bytes r(e[1].value, e[1].value + e[1].len), s(e[2].value, e[2].value + e[2].len);
  while (r.size() > 1 && r[0] == 0) r.erase(r.begin());
  while (s.size() > 1 && s[0] == 0) s.erase(s.begin());
  Bytes r21 = r, r22;
  while (r21.size() < 21) r21.insert(r21.begin(), 0);
  r22 = r21;
  r22.insert(r22.begin(), 0);
  EXPECT_EQ(1, Zolt_x509_verify(d, with_dsa_signature(der, r21, s).data()));
  EXPECT_EQ(0, Zolt_x509_verify(d, with_dsa_signature(der, r22, s).data()));
  Bytes r21bad = r21;
  r21bad[0] = 1;
  EXPECT_EQ(0, Zolt_x509_verify(d, with_dsa_signature(der, r21bad, s).data()));
  Zolt_dispose(&d);
}

TEST(ZoltCert, Refusals) {
  Bytes der = pki("leaf.der");
  void* c = nullptr;
  void* digest = nullptr;
  ASSERT_GE(Zolt_shaInit(&digest, context()), 0);
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_cert(&c, digest, der.data()));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_cert(&c, context(), nullptr));
  Zolt_dispose(&digest);
  // A damaged field inside a complete element: the scan's error, no object left behind.
  Bytes bad = der;
  bad[4] = 0x31;  // the TBS SEQUENCE tag
  EXPECT_EQ(ZOLT_ERR_ASN1_DATA, Zolt_cert(&c, context(), bad.data()));
  EXPECT_EQ(nullptr, c);
  // A SHA-256 signature is not among the recognised algorithms.
  ASSERT_EQ(0, sh("openssl req -x509 -sha256 -newkey rsa:1024 -nodes -keyout s256.key -out s256.pem -subj /CN=s -days 1"));
  Bytes s256 = der_of("openssl x509 -in s256.pem -outform DER -out s256.der", "s256.der");
  ASSERT_EQ(0, Zolt_cert(&c, context(), s256.data()));
  EXPECT_EQ(ZOLT_ERR_ALGORITHM, Zolt_x509_verify(c, s256.data()));
  EXPECT_EQ(ZOLT_ERR_ALGORITHM, Zolt_cert_isSignerOf(c, c));
  Zolt_dispose(&c);
}
