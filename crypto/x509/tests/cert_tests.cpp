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

// A CA as `openssl req -x509` makes it, a leaf with the extensions of openssl's usual leaf
// profile (basicConstraints CA:FALSE, which DER writes as an empty SEQUENCE), and a leaf with
// private extensions whose OIDs hash like those of basic constraints, key usage and the two
// key identifiers (2.5.28.x against 2.5.29.x), each carrying a value of that extension's form.
void make_default_certs() {
  static bool done = [] {
    const char* usual = "basicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\n"
                        "authorityKeyIdentifier=keyid,issuer\n";
    write_file("usual.ext", usual, std::strlen(usual));
    const char* lookalike = "2.5.28.80=DER:30:03:01:01:FF\n2.5.28.76=DER:03:02:05:A0\n"
                            "2.5.28.75=DER:04:02:AB:CD\n2.5.28.96=DER:30:04:80:02:AB:CD\n";
    write_file("lookalike.ext", lookalike, std::strlen(lookalike));
    const char* steps[] = {
        "openssl req -x509 -sha1 -newkey rsa:2048 -nodes -keyout dca.key -out dca.pem -days 30 -subj '/CN=Default CA'",
        "openssl req -new -newkey rsa:2048 -nodes -keyout dleaf.key -out dleaf.csr -subj '/CN=default leaf'",
        "openssl x509 -req -sha1 -in dleaf.csr -CA dca.pem -CAkey dca.key -set_serial 7 -days 30 "
        "-extfile usual.ext -out dleaf.pem",
        "openssl x509 -req -sha1 -in dleaf.csr -CA dca.pem -CAkey dca.key -set_serial 8 -days 30 "
        "-extfile lookalike.ext -out lookalike.pem",
    };
    for (const char* s : steps) EXPECT_EQ(0, sh(s)) << s;
    for (const char* c : {"dca", "dleaf", "lookalike"})
      EXPECT_EQ(0, sh(std::string("openssl x509 -in ") + c + ".pem -outform DER -out " + c + ".der")) << c;
    return true;
  }();
  (void)done;
}

void* default_cert(const std::string& base) {
  make_default_certs();
  Bytes der = read_file(base + ".der");
  void* c = nullptr;
  EXPECT_EQ(0, Zolt_cert(&c, context(), der.data())) << base;
  return c;
}

// The certificate's to-be-signed part with its signature algorithm replaced (a whole
// AlgorithmIdentifier).
Bytes tbs_with(const Bytes& der, const Bytes& inner) {
  Zolt_asn1elem e[4] = {};
  EXPECT_GE(Zolt_asn1_scan("30(30(A0?[0+]02[1+]30:*[2])30:03:)", der.data(), (int32_t)der.size(), e), 0);
  Bytes version = e[0].value ? Bytes(e[0].value, e[0].value + e[0].len) : Bytes{};
  return tlv(0x30, cat({version, Bytes(e[1].value, e[1].value + e[1].len), inner,
                        Bytes(e[2].value, e[2].value + e[2].len)}));
}

// The certificate with both algorithm identifiers replaced, signed again by openssl with the
// key file using SHA-1 and PKCS#1 v1.5.
Bytes resigned(const Bytes& der, const Bytes& inner, const Bytes& outer, const std::string& keyFile) {
  Bytes tbs = tbs_with(der, inner);
  write_file("resign.tbs", tbs.data(), tbs.size());
  EXPECT_EQ(0, sh("openssl dgst -sha1 -sign " + keyFile + " -out resign.sig resign.tbs"));
  Bytes sig = read_file("resign.sig");
  sig.insert(sig.begin(), 0x00);
  return tlv(0x30, cat({tbs, outer, tlv(0x03, sig)}));
}

// AlgorithmIdentifier of the OID content given, with a NULL parameter unless told otherwise.
Bytes alg_id(const Bytes& oid, bool null = true) {
  return tlv(0x30, cat({tlv(0x06, oid), null ? Bytes{0x05, 0x00} : Bytes{}}));
}
const Bytes kSha1RsaOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};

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
  for (int i = 0; i < 20; i++) got.append(i ? ":" : "").append(hex(out + i, 1));
  EXPECT_EQ(want.substr(want.find('=')), "=" + got + "\n");
  EXPECT_EQ(16, Zolt_cert_fingerprint(c, ZOLT_HASH_MD5, out));
  want = sh_out("openssl x509 -in leaf.pem -noout -fingerprint -md5");
  got.clear();
  for (int i = 0; i < 16; i++) got.append(i ? ":" : "").append(hex(out + i, 1));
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
  // Re-sign the leaf's to-be-signed part with the CA key: RSA with SHA-1 and MD5, the part
  // naming the algorithm that signs it.
  Bytes der = pki("leaf.der");
  Zolt_asn1elem e[1] = {};
  ASSERT_GE(Zolt_asn1_scan("30(30[0+]30:03:)", der.data(), (int32_t)der.size(), e), 0);
  void* k = key("ca");
  void* ca = cert("ca");
  for (uint32_t mode : {ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, ZOLT_RSA_PKCS1 | ZOLT_HASH_MD5}) {
    Bytes oid = kSha1RsaOid;
    oid.back() = mode == (ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1) ? 5 : 4;
    const Bytes tbs = tbs_with(der, alg_id(oid));
    int32_t need = -Zolt_x509_sign(k, mode, nullptr, tbs.data(), nullptr, 0);
    Bytes out((size_t)need);
    EXPECT_EQ(-1, Zolt_x509_sign(k, mode, nullptr, tbs.data(), out.data(), need - 1));
    ASSERT_EQ(0, Zolt_x509_sign(k, mode, nullptr, tbs.data(), out.data(), need));
    EXPECT_EQ(1, Zolt_x509_verify(ca, out.data()));
    EXPECT_EQ(1, Zolt_x509_verify(Zolt_cert_subjectPublicKey(ca), out.data()));
    EXPECT_EQ(1, openssl_verifies(out, "ca.pem"));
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

TEST(ZoltCert, OpensslDefaultCaAndLeaf) {
  void* ca = default_cert("dca");
  void* leaf = default_cert("dleaf");
  ASSERT_TRUE(ca && leaf);
  const struct {
    void* cert;
    int32_t critical, cA;
  } cases[] = {{ca, 0xFF, 0xFF}, {leaf, 0, 0}};
  for (const auto& c : cases) {
    int32_t crit = -1, cA = -1, path = -2;
    EXPECT_EQ(1, Zolt_cert_extnBasicConstraints(c.cert, &crit, &cA, &path));
    EXPECT_EQ(c.critical, crit);
    EXPECT_EQ(c.cA, cA);
    EXPECT_EQ(-1, path);
  }
  // The leaf's CA:FALSE is the empty SEQUENCE DER writes for a BOOLEAN left at its default.
  Zolt_asn1elem e[3] = {};
  const uint8_t* enc = Zolt_cert_encoding(leaf);
  Zolt_asn1elem x[1] = {};
  ASSERT_GE(Zolt_asn1_scan("30(30(A0:02:30:30:30:30:30:A3[0])30:03:)", enc, -1, x), 0);
  ASSERT_EQ(1, cert_getExtension(318073, x[0].value, x[0].len, e));
  EXPECT_EQ(hex(e[2].value, (size_t)e[2].len), "3000");
  uint8_t ski[32], aki[32];
  int32_t crit;
  EXPECT_EQ(20, Zolt_cert_extnSubjectKeyIdentifier(ca, &crit, ski));
  EXPECT_EQ(20, Zolt_cert_extnAuthKeyIdentifier(leaf, &crit, aki));
  EXPECT_EQ(0, std::memcmp(ski, aki, 20));
  EXPECT_EQ(1, Zolt_cert_isSignerOf(ca, ca));
  EXPECT_EQ(1, Zolt_cert_isSignerOf(ca, leaf));
  Zolt_dispose(&leaf);
  Zolt_dispose(&ca);
}

TEST(ZoltCert, LookalikeExtensionOidsAreNotTaken) {
  // The private 2.5.28.x extensions come first; the readers skip them and find the real key
  // identifiers behind them.
  void* c = default_cert("lookalike");
  void* ca = default_cert("dca");
  ASSERT_TRUE(c && ca);
  int32_t crit = -1, cA = -1, path = -2;
  uint32_t bits = 7;
  EXPECT_EQ(0, Zolt_cert_extnBasicConstraints(c, &crit, &cA, &path));
  EXPECT_EQ(0, Zolt_cert_extnKeyUsage(c, &crit, &bits));
  EXPECT_EQ(0u, bits);
  uint8_t ski[32], aki[32], caSki[32];
  EXPECT_EQ(20, Zolt_cert_extnSubjectKeyIdentifier(c, &crit, ski));
  EXPECT_EQ(20, Zolt_cert_extnAuthKeyIdentifier(c, &crit, aki));
  ASSERT_EQ(20, Zolt_cert_extnSubjectKeyIdentifier(ca, &crit, caSki));
  EXPECT_EQ(0, std::memcmp(aki, caSki, 20));
  Zolt_dispose(&ca);
  Zolt_dispose(&c);
}

TEST(ZoltCert, SignatureAlgorithmsComparedWhole) {
  // The leaf's to-be-signed part, signed again by openssl with the CA key (SHA-1, PKCS#1
  // v1.5) under other algorithm identifiers. 1.2.840.113549.1.0.66 has the hash of
  // sha1WithRSAEncryption; md5WithRSAEncryption inside differs from the outer one.
  Bytes der = (make_default_certs(), read_file("dleaf.der"));
  void* ca = default_cert("dca");
  ASSERT_NE(nullptr, ca);
  const Bytes forged = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x00, 0x42};
  const Bytes md5Rsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};
  const struct {
    const char* what;
    Bytes inner, outer;
    int32_t result;
  } cases[] = {
      {"as made", alg_id(kSha1RsaOid), alg_id(kSha1RsaOid), 1},
      {"both forged", alg_id(forged), alg_id(forged), ZOLT_ERR_ALGORITHM},
      {"outer forged", alg_id(kSha1RsaOid), alg_id(forged), ZOLT_ERR_MISMATCH},
      {"inner MD5", alg_id(md5Rsa), alg_id(kSha1RsaOid), ZOLT_ERR_MISMATCH},
      {"inner without NULL", alg_id(kSha1RsaOid, false), alg_id(kSha1RsaOid), ZOLT_ERR_MISMATCH},
  };
  for (const auto& c : cases) {
    Bytes cert = resigned(der, c.inner, c.outer, "dca.key");
    EXPECT_EQ(c.result, Zolt_x509_verify(ca, cert.data())) << c.what;
    // OpenSSL refuses the same ones (it knows no forged OID and compares the two as well).
    EXPECT_EQ(c.result == 1, openssl_verifies(cert, "dca.pem") == 1) << c.what;
    void* leaf = nullptr;
    ASSERT_EQ(0, Zolt_cert(&leaf, context(), cert.data())) << c.what;
    EXPECT_EQ(c.result, Zolt_cert_isSignerOf(ca, leaf)) << c.what;
    Zolt_dispose(&leaf);
  }
  Zolt_dispose(&ca);
}
