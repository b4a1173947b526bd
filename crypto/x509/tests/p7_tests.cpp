// PKCS#7 signed data: structures signed by openssl smime verify with us, ours verify with
// openssl smime, revocation and missing certificates show in the signer status, and the
// content type, extraction and size rules hold.
#include <cstring>

#include "pki.h"

using namespace x509test;

namespace {

const std::string kMessage = "Zolt signs this.\nSecond line.\n";

// DER of a PKCS#7 file made by openssl (its streaming output may use indefinite lengths,
// which the reader does not take; they are converted first, as a caller would).
Bytes definite(const Bytes& in) {
  // Input that is not indefinite comes back as it is, so callers can pass any openssl output
  // through here.
  if (Zolt_isIndefiniteEnc(in.data(), (int32_t)in.size()) != 1) return in;
  // The exact size is computed first, and the expansion must then write just that many bytes.
  Bytes out((size_t)Zolt_definiteSize(in.data(), (int32_t)in.size()));
  EXPECT_EQ((int32_t)out.size(), Zolt_expandIndefinite(in.data(), (int32_t)in.size(), out.data()));
  return out;
}

// -nodetach keeps the content inside the structure, and -binary stops openssl from turning line
// ends into CR LF. Tests that search for the message or compare it byte for byte need both.
// msg.txt stays behind and is used again by the encryption case.
Bytes smime_sign(const std::string& out, const std::string& options) {
  make_pki();
  write_file("msg.txt", kMessage.data(), kMessage.size());
  EXPECT_EQ(0, sh("openssl smime -sign -binary -nodetach -outform DER -in msg.txt -out " + out + " " + options));
  return definite(read_file(out));
}

std::vector<int32_t> statuses(void* token) {
  void* s[8] = {};
  // The result is the number of signers, which the loop limits to the 8 slots there are. A
  // negative error code gives an empty vector, which then fails the comparison in the caller.
  int32_t n = Zolt_token_signerInfos(token, s, 8);
  std::vector<int32_t> out;
  for (int32_t i = 0; i < n && i < 8; i++) out.push_back(Zolt_signerInfo_status(s[i]));
  return out;
}

// A token holding the leaf certificate with its key and one signer info for it.
void* signing_token(const char* base, uint32_t mode, const uint8_t* auth = nullptr) {
  // Null input of length 0 creates an empty token to be filled by hand.
  void* t = nullptr;
  EXPECT_EQ(0, Zolt_p7(&t, context(), nullptr, 0));
  void* c = cert(base);
  void* k = key(base);
  // Matching stores the key with the certificate. That is why k can be disposed on the next line
  // while the token still signs; without this step signing ends in ZOLT_ERR_NOT_FOUND.
  EXPECT_EQ(1, Zolt_cert_matchingKey(c, k));
  Zolt_dispose(&k);
  EXPECT_EQ(1, Zolt_token_addCert(t, c));
  void* si = nullptr;
  // The certificate supplies the issuer and serial number, so those arguments stay null and 0.
  EXPECT_EQ(0, Zolt_signerInfo_params(&si, c, nullptr, mode, nullptr, nullptr, 0, auth, nullptr));
  EXPECT_EQ(1, Zolt_token_addSignerInfo(t, si));
  // The token keeps what was added to it, so the local handles can go before it is used for
  // signing.
  Zolt_dispose(&si);
  Zolt_dispose(&c);
  return t;
}

Bytes sign(void* token, const Bytes& content, uint32_t flags) {
  // The first call has no buffer and only asks for the size; the second must produce exactly that
  // many bytes.
  int32_t size = Zolt_p7_sign(token, content.data(), (int32_t)content.size(), nullptr, 0, flags);
  EXPECT_GT(size, 0);
  // EXPECT does not stop the test, so this keeps a negative error code from being turned into a
  // huge vector size.
  if (size <= 0) return {};
  Bytes out((size_t)size);
  EXPECT_EQ(size, Zolt_p7_sign(token, content.data(), (int32_t)content.size(), out.data(), size, flags));
  return out;
}

// openssl smime's verdict on our signed data, and the content it extracts.
bool openssl_accepts(const Bytes& p7, std::string* content) {
  write_file("ours.p7", p7.data(), p7.size());
  // A file left by an earlier call would otherwise pass for the content of this one when openssl
  // fails to write any.
  std::remove(path("ours.out").c_str());
  // -noverify skips only the check of the signer's certificate chain; the signature and the digest
  // are still checked.
  bool ok = sh("openssl smime -verify -noverify -binary -inform DER -in ours.p7 -out ours.out") == 0;
  Bytes c = read_file("ours.out");
  content->assign(c.begin(), c.end());
  return ok;
}

Bytes message() { return str(kMessage); }

// An EC certificate from the CA (a key type the library does not read), and its twin made
// with the leaf's serial number, so that a signer of the leaf names it.
void make_ec_certs() {
  // The static initializer runs the commands once per process, however many tests ask for the
  // files.
  static bool done = [] {
    make_pki();
    std::string serial = sh_out("openssl x509 -in leaf.pem -noout -serial");
    // openssl prints "serial=" with hex digits and a newline. Both ends are cut off, so that the
    // digits can follow 0x in -set_serial below.
    serial = serial.substr(serial.find('=') + 1);
    serial.erase(serial.find_last_not_of("\n") + 1);
    const char* steps[] = {
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.csr "
        "-subj '/CN=ec'",
        "openssl x509 -req -sha1 -in ec.csr -CA ca.pem -CAkey ca.key -set_serial 77 -days 3 -out ec.pem",
    };
    for (const char* s : steps) EXPECT_EQ(0, sh(s)) << s;
    // A signer info names its certificate by issuer and serial number. The same CA and the leaf's
    // serial therefore make this EC certificate answer to a signer of the leaf.
    EXPECT_EQ(0, sh("openssl x509 -req -sha1 -in ec.csr -CA ca.pem -CAkey ca.key -days 3 -out ectwin.pem "
                    "-set_serial 0x" + serial));
    return true;
  }();
  (void)done;
}

}  // namespace

TEST(ZoltP7, OpensslSignedDataVerifies) {
  const struct {
    const char* name;
    const char* options;
  } cases[] = {
      {"attributes, SHA-1", "-signer leaf.pem -inkey leaf.key -md sha1 -certfile ca.pem"},
      {"attributes, MD5", "-signer leaf.pem -inkey leaf.key -md md5"},
      {"no attributes", "-signer leaf.pem -inkey leaf.key -md sha1 -noattr"},
  };
  for (const auto& c : cases) {
    Bytes p7 = smime_sign("o.p7", c.options);
    EXPECT_EQ(ZOLT_P7_SIGNED, Zolt_p7_contentType(p7.data(), (int32_t)p7.size())) << c.name;
    void* t = nullptr;
    // The result counts the signers that verify, so 1 means the only signer is good.
    EXPECT_EQ(1, Zolt_p7_verify(context(), p7.data(), (int32_t)p7.size(), nullptr, &t)) << c.name;
    EXPECT_EQ(std::vector<int32_t>{1}, statuses(t)) << c.name;
    void* s[1];
    Zolt_token_signerInfos(t, s, 1);
    // The case name decides what is expected: only "no attributes" starts with "no attr", and only
    // there must the accessor return null.
    EXPECT_EQ(std::string(c.name).find("no attr") == 0, Zolt_signerInfo_auth(s[0]) == nullptr);
    if (Zolt_signerInfo_auth(s[0])) {
      EXPECT_EQ(0x31, Zolt_signerInfo_auth(s[0])[0]);  // SET-tagged copy
    }
    Zolt_dispose(&t);
    // A changed content byte fails every signer.
    Bytes bad = p7;
    size_t at = std::string(bad.begin(), bad.end()).find("Zolt signs");
    ASSERT_NE(std::string::npos, at);
    // Flipping this bit turns Z into z. No length changes, so the structure still parses and the
    // failure comes from the digest alone.
    bad[at] ^= 0x20;
    EXPECT_EQ(0, Zolt_p7_verify(context(), bad.data(), (int32_t)bad.size(), nullptr, nullptr)) << c.name;
  }
}

TEST(ZoltP7, RevokedAndUnknownSigners) {
  Bytes p7 = smime_sign("two.p7", "-md sha1 -signer leaf.pem -inkey leaf.key -signer gone.pem -inkey gone.key");
  // The CA's CRL lists "gone"; it comes in a second token.
  ASSERT_EQ(0, sh("openssl crl2pkcs7 -in crl1.pem -outform DER -out crl.p7"));
  Bytes crls = read_file("crl.p7");
  void* second = nullptr;
  // crl2pkcs7 wraps the CRL in signed data without signers, so it reads as ZOLT_P7_SIGNED and its
  // CRL lands in the token.
  ASSERT_EQ(ZOLT_P7_SIGNED, Zolt_p7(&second, context(), crls.data(), (int32_t)crls.size()));
  EXPECT_EQ(1, Zolt_token_crls(second, nullptr, 0));
  void* t = nullptr;
  // Without the CRL both signers count. With the second token the count drops to 1 and the signer
  // "gone" gets its own status, while the leaf's result is untouched.
  EXPECT_EQ(2, Zolt_p7_verify(context(), p7.data(), (int32_t)p7.size(), nullptr, nullptr));
  EXPECT_EQ(1, Zolt_p7_verify(context(), p7.data(), (int32_t)p7.size(), second, &t));
  EXPECT_EQ((std::vector<int32_t>{1, ZOLT_ERR_REVOKED}), statuses(t));
  Zolt_dispose(&t);
  // The extra token is checked for its type, so a context in its place is an error and not an
  // empty source.
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_p7_verify(context(), p7.data(), (int32_t)p7.size(), context(), nullptr));

  Bytes bare = smime_sign("bare.p7", "-md sha1 -signer leaf.pem -inkey leaf.key -nocerts");
  // With -nocerts and no second token the signer's certificate cannot be found. That is a signer
  // status, not an error of the call: the result is 0 and the token is still returned.
  EXPECT_EQ(0, Zolt_p7_verify(context(), bare.data(), (int32_t)bare.size(), nullptr, &t));
  EXPECT_EQ(std::vector<int32_t>{ZOLT_ERR_NOT_FOUND}, statuses(t));
  Zolt_dispose(&t);
  Zolt_dispose(&second);
}

TEST(ZoltP7, OurSignedDataVerifiesWithOpenssl) {
  // signingTime as an authenticated attribute of the caller's; the signer adds the
  // messageDigest and contentType that make the signature checkable.
  Bytes signingTime = tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05}),
                                     tlv(0x31, tlv(0x17, str("261221120000Z")))}));
  // The caller hands over the attributes in the [0] form they have in a signer info, tag A0.
  Bytes auth = tlv(0xA0, signingTime);
  // A messageDigest the caller got wrong is replaced by the content's.
  Bytes staleDigest = tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04}),
                                     tlv(0x31, tlv(0x04, Bytes(20, 0xEE)))}));
  // The stale digest has 20 bytes, while the MD5 case that uses it needs 16. Leaving it in place
  // would give both a wrong value and a wrong length.
  Bytes stale = tlv(0xA0, cat({staleDigest, signingTime}));
  const struct {
    const char* name;
    uint32_t mode;
    const uint8_t* auth;
  } cases[] = {
      {"SHA-1", ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, nullptr},
      {"MD5", ZOLT_RSA_PKCS1 | ZOLT_HASH_MD5, nullptr},
      {"SHA-1 with attributes", ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, auth.data()},
      {"MD5 with a stale messageDigest", ZOLT_RSA_PKCS1 | ZOLT_HASH_MD5, stale.data()},
  };
  for (const auto& c : cases) {
    void* t = signing_token("leaf", c.mode, c.auth);
    // ZOLT_P7_INNER_DATA says that the content is bare bytes, to be wrapped as data. With flags of
    // 0 the input must already be a ContentInfo.
    Bytes p7 = sign(t, message(), ZOLT_P7_INNER_DATA);
    std::string content;
    EXPECT_TRUE(openssl_accepts(p7, &content)) << c.name;
    EXPECT_EQ(kMessage, content) << c.name;
    EXPECT_EQ(1, Zolt_p7_verify(context(), p7.data(), (int32_t)p7.size(), nullptr, nullptr)) << c.name;
    // Signing a ContentInfo gives the same signed data as signing its bytes.
    int32_t dn = Zolt_p7_data(kMessage.data(), (int32_t)kMessage.size(), nullptr, 0);
    Bytes ci((size_t)dn);
    Zolt_p7_data(kMessage.data(), (int32_t)kMessage.size(), ci.data(), dn);
    // The token signs a second time here, so signing must not use up its signers or keys.
    Bytes p7b = sign(t, ci, 0);
    EXPECT_TRUE(openssl_accepts(p7b, &content)) << c.name;
    EXPECT_EQ(1, Zolt_p7_verify(context(), p7b.data(), (int32_t)p7b.size(), nullptr, nullptr)) << c.name;
    Zolt_dispose(&t);
  }
}

TEST(ZoltP7, TwoSignersAndDigestOrder) {
  void* t = signing_token("leaf", ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1);
  void* g = cert("gone");
  void* gk = key("gone");
  Zolt_cert_matchingKey(g, gk);
  Zolt_token_addCert(t, g);
  void* si = nullptr;
  // This signer uses MD5 and the one from signing_token SHA-1, so the digest set must list two
  // algorithms.
  ASSERT_EQ(0, Zolt_signerInfo_params(&si, g, nullptr, ZOLT_RSA_PKCS1 | ZOLT_HASH_MD5, nullptr, nullptr, 0, nullptr, nullptr));
  Zolt_token_addSignerInfo(t, si);
  Bytes p7 = sign(t, message(), ZOLT_P7_INNER_DATA);
  Zolt_asn1elem e[2] = {};
  ASSERT_GE(Zolt_asn1_scan("30(06:A0(30(02:31[0]*)))", p7.data(), (int32_t)p7.size(), e), 0);
  const Bytes md5 = tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}), {0x05, 0x00}}));
  const Bytes sha1 = tlv(0x30, cat({tlv(0x06, {0x2B, 0x0E, 0x03, 0x02, 0x1A}), {0x05, 0x00}}));
  // The capture has no plus sign, so it holds the content of the SET without its header. MD5 is
  // expected first although the SHA-1 signer was added first: the order of the set does not follow
  // that of the signers.
  EXPECT_EQ(cat({md5, sha1}), Bytes(e[0].value, e[0].value + e[0].len));
  std::string content;
  EXPECT_TRUE(openssl_accepts(p7, &content));
  void* out = nullptr;
  EXPECT_EQ(2, Zolt_p7_verify(context(), p7.data(), (int32_t)p7.size(), nullptr, &out));
  // Both signers' certificates travel in the output, which is why the verification above needs no
  // second token.
  EXPECT_EQ(2, Zolt_token_certs(out, nullptr, 0));
  Zolt_dispose(&out);
  Zolt_dispose(&si);
  Zolt_dispose(&gk);
  Zolt_dispose(&g);
  Zolt_dispose(&t);
}

TEST(ZoltP7, DsaSigner) {
  // A DSA key takes only the hash in its mode, with no RSA padding flag.
  void* t = signing_token("dsa", ZOLT_HASH_SHA1);
  Bytes p7 = sign(t, message(), ZOLT_P7_INNER_DATA);
  void* out = nullptr;
  EXPECT_EQ(1, Zolt_p7_verify(context(), p7.data(), (int32_t)p7.size(), nullptr, &out));
  // The signer carries dsa-with-sha1 as its signature algorithm.
  void* s[1];
  ASSERT_EQ(1, Zolt_token_signerInfos(out, s, 1));
  const uint8_t dsaWithSha1[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};
  // The search includes the OID's tag and length, 9 bytes in all, so only the complete OID
  // matches.
  EXPECT_NE(std::string::npos, std::string(p7.begin(), p7.end()).find(std::string(dsaWithSha1, dsaWithSha1 + 9)));
  Zolt_dispose(&out);
  Zolt_dispose(&t);
}

TEST(ZoltP7, SigningSizesAndRefusals) {
  void* t = signing_token("leaf", ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1);
  Bytes m = message();
  int32_t size = Zolt_p7_sign(t, m.data(), (int32_t)m.size(), nullptr, 0, ZOLT_P7_INNER_DATA);
  Bytes out((size_t)size);
  // A short buffer yields its size minus the size needed, so one missing byte gives -1. Callers
  // must not take every small negative result for an error code.
  EXPECT_EQ(-1, Zolt_p7_sign(t, m.data(), (int32_t)m.size(), out.data(), size - 1, ZOLT_P7_INNER_DATA));
  EXPECT_EQ(size, Zolt_p7_sign(t, m.data(), (int32_t)m.size(), out.data(), size, ZOLT_P7_INNER_DATA));
  // A null buffer is a size query only together with a size of 0.
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_p7_sign(t, m.data(), (int32_t)m.size(), nullptr, 5, ZOLT_P7_INNER_DATA));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_p7_sign(t, m.data(), (int32_t)m.size(), out.data(), -1, ZOLT_P7_INNER_DATA));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_p7_sign(t, m.data(), (int32_t)m.size(), nullptr, 0, 0x30));
  EXPECT_EQ(ZOLT_ERR_ASN1_DATA, Zolt_p7_sign(t, m.data(), (int32_t)m.size(), nullptr, 0, 0));  // not a ContentInfo
  Zolt_dispose(&t);

  // A signer info without a key, and a token without signers.
  void* bare = nullptr;
  Zolt_p7(&bare, context(), nullptr, 0);
  // A token without signers is an argument error, whereas a signer whose certificate has no key
  // gives ZOLT_ERR_NOT_FOUND below.
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_p7_sign(bare, m.data(), (int32_t)m.size(), nullptr, 0, ZOLT_P7_INNER_DATA));
  // Zolt_cert_matchingKey is left out on purpose for this certificate: the signer can be added,
  // but there is no private key to sign with.
  void* c = cert("leaf");
  void* si = nullptr;
  Zolt_signerInfo_params(&si, c, nullptr, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, nullptr, nullptr, 0, nullptr, nullptr);
  Zolt_token_addSignerInfo(bare, si);
  EXPECT_EQ(ZOLT_ERR_NOT_FOUND, Zolt_p7_sign(bare, m.data(), (int32_t)m.size(), nullptr, 0, ZOLT_P7_INNER_DATA));
  Zolt_dispose(&si);
  Zolt_dispose(&c);
  Zolt_dispose(&bare);

  // Parameter checks of signer infos.
  void* h = nullptr;
  // A signer is named either by a certificate or by issuer and serial number. With neither there
  // is nothing to identify it.
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_signerInfo_params(&h, context(), nullptr, 0x23, nullptr, nullptr, 0, nullptr, nullptr));
  Bytes issuer = name({rdn({atv(oid254(3), 0x13, str("x"))})});
  const uint8_t serial[] = {1};
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_signerInfo_params(&h, context(), nullptr, 0x23, issuer.data(), serial, -1, nullptr, nullptr));
  // A tag with an indefinite length and nothing behind it: the attributes must be complete
  // definite DER.
  const uint8_t badAttr[] = {0xA0, 0x80};
  EXPECT_EQ(ZOLT_ERR_ASN1_DATA, Zolt_signerInfo_params(&h, context(), nullptr, 0x23, issuer.data(), serial, 1, badAttr, nullptr));
  EXPECT_EQ(0, Zolt_signerInfo_params(&h, context(), nullptr, 0x23, issuer.data(), serial, 1, nullptr, nullptr));
  const uint8_t* sp = nullptr;
  // The serial number comes back as a length and a pointer to its content bytes, without the
  // INTEGER header.
  EXPECT_EQ(1, Zolt_signerInfo_serialNumber(h, &sp));
  EXPECT_EQ(1, sp[0]);
  EXPECT_EQ(0, std::memcmp(issuer.data(), Zolt_signerInfo_issuerName(h), issuer.size()));
  Zolt_dispose(&h);
}

TEST(ZoltP7, DataContentInfo) {
  const uint8_t three[] = {1, 2, 3};
  // Three bytes need 5 as an OCTET STRING, 7 inside [0], 18 with the 11 bytes of the type OID and
  // 20 with the outer SEQUENCE. Without data the [0] part is left out altogether, so 11 + 2 = 13
  // remain.
  EXPECT_EQ(20, Zolt_p7_data(three, 3, nullptr, 0));
  EXPECT_EQ(13, Zolt_p7_data(nullptr, 0, nullptr, 0));
  uint8_t out[20];
  EXPECT_EQ(-1, Zolt_p7_data(three, 3, out, 19));
  EXPECT_EQ(20, Zolt_p7_data(three, 3, out, 20));
  const Bytes want = tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}),
                                    tlv(0xA0, tlv(0x04, {1, 2, 3}))}));
  EXPECT_EQ(want, Bytes(out, out + 20));
  // The bytes may already lie in the output: they are moved into place.
  uint8_t inPlace[20] = {7, 8, 9};
  EXPECT_EQ(20, Zolt_p7_data(inPlace, 3, inPlace, 20));
  // The content ends the 20 bytes, so it starts at 20 - 3 = 17. The header covers the place where
  // the input lay, so the bytes have to be moved before the header is written.
  EXPECT_EQ(0, std::memcmp(inPlace + 17, "\x07\x08\x09", 3));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_p7_data(three, -1, nullptr, 0));
  // Null data is allowed only with a length of 0, as in the 13-byte case above.
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_p7_data(nullptr, 3, out, 20));
}

TEST(ZoltP7, ContentTypesAndExtraction) {
  Bytes p7 = smime_sign("x.p7", "-signer leaf.pem -inkey leaf.key -md sha1");
  uint8_t* p = nullptr;
  // With a null pointer and a size of 0 the call sets p to the content instead of filling a
  // buffer, and nothing has to be freed here.
  int32_t n = Zolt_p7_extract(p7.data(), (int32_t)p7.size(), &p, 0, 0x12);
  EXPECT_EQ(kMessage, std::string(p, p + n));
  p = nullptr;
  n = Zolt_p7_extract(p7.data(), (int32_t)p7.size(), &p, 0, 0x02);  // the inner ContentInfo
  EXPECT_EQ(ZOLT_P7_DATA, Zolt_p7_contentType(p, n));
  // With no output pointer at all only the size is returned. Flags of 0 select the same inner
  // ContentInfo as 0x02 does for signed data.
  EXPECT_EQ(n, Zolt_p7_extract(p7.data(), (int32_t)p7.size(), nullptr, 0, 0));
  std::vector<uint8_t> buf(10);
  uint8_t* b = buf.data();
  // The message has 30 bytes, so a buffer of 10 gives 10 - 30 = -20, the shortfall as a negative
  // number.
  EXPECT_EQ(10 - (int32_t)kMessage.size(), Zolt_p7_extract(p7.data(), (int32_t)p7.size(), &b, 10, 0x12));
  buf.resize(kMessage.size());
  // resize may move the vector's storage, so the pointer has to be taken again.
  b = buf.data();
  EXPECT_EQ((int32_t)kMessage.size(), Zolt_p7_extract(p7.data(), (int32_t)p7.size(), &b, (int32_t)buf.size(), 0x12));
  EXPECT_EQ(kMessage, std::string(buf.begin(), buf.end()));
  // 0x01 asks for plain data and fails on signed data, while the same flag works on the data
  // ContentInfo further down.
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_p7_extract(p7.data(), (int32_t)p7.size(), nullptr, 0, 0x01));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_p7_extract(p7.data(), (int32_t)p7.size(), nullptr, 0, 0x20));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_p7_extract(p7.data(), (int32_t)p7.size(), nullptr, 3, 0));

  int32_t dn = Zolt_p7_data(kMessage.data(), (int32_t)kMessage.size(), nullptr, 0);
  Bytes data((size_t)dn);
  Zolt_p7_data(kMessage.data(), (int32_t)kMessage.size(), data.data(), dn);
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_p7_extract(data.data(), dn, nullptr, 0, 0x11));
  p = nullptr;
  EXPECT_EQ((int32_t)kMessage.size(), Zolt_p7_extract(data.data(), dn, &p, 0, 0x01));
  uint8_t oidOnly[13];
  ASSERT_EQ(13, Zolt_p7_data(nullptr, 0, oidOnly, 13));
  // Missing content counts as empty: the result is 0, not an error.
  EXPECT_EQ(0, Zolt_p7_extract(oidOnly, 13, nullptr, 0, 0));  // data without content

  // Encrypted data: read as type 6 with no members; not signed data.
  ASSERT_EQ(0, sh("openssl cms -EncryptedData_encrypt -in msg.txt -aes-128-cbc -secretkey "
                  "000102030405060708090A0B0C0D0E0F -outform DER -out enc.der"));
  Bytes enc = definite(read_file("enc.der"));
  void* t = nullptr;
  EXPECT_EQ(ZOLT_P7_ENCRYPTED, Zolt_p7(&t, context(), enc.data(), (int32_t)enc.size()));
  // The type is recognized and a token is made, but what is encrypted is not looked into, so no
  // certificates appear.
  EXPECT_EQ(0, Zolt_token_certs(t, nullptr, 0));
  Zolt_dispose(&t);
  EXPECT_EQ(ZOLT_ERR_NOT_SIGNED, Zolt_p7_verify(context(), enc.data(), (int32_t)enc.size(), nullptr, nullptr));
  EXPECT_EQ(ZOLT_ERR_NOT_SIGNED, Zolt_p7_extract(enc.data(), (int32_t)enc.size(), nullptr, 0, 0));

  const Bytes unknown = tlv(0x30, tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x09}));
  // The structure is well formed here and only its type is unknown, which gives ZOLT_ERR_ALGORITHM
  // and not a data error.
  EXPECT_EQ(ZOLT_ERR_ALGORITHM, Zolt_p7_contentType(unknown.data(), (int32_t)unknown.size()));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_p7_contentType(nullptr, 0));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_p7_verify(context(), p7.data(), 0, nullptr, nullptr));
}

TEST(ZoltP7, AttributesWithoutMessageDigest) {
  // A hand-made signer whose authenticated attributes hold only a contentType: its signature
  // over the attributes is right, but without a messageDigest nothing binds the content.
  void* leaf = cert("leaf");
  void* k = key("leaf");
  const Bytes dataOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  const Bytes ctAttr = tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03}),
                                      tlv(0x31, tlv(0x06, dataOid))}));
  // The signature is made over the attributes under the SET tag 31, while the signer info below
  // carries the same attributes under A0. Signing the A0 form would make the signature wrong and
  // hide what this test is about.
  Bytes set = tlv(0x31, ctAttr);
  uint8_t sig[256];
  // The 256 bytes returned are the size of a signature by a 2048-bit key, and sig has exactly that
  // room.
  ASSERT_EQ(256, Zolt_rsaSign(k, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1 | ZOLT_HASH_DATA, nullptr, set.data(),
                              (int32_t)set.size(), sig));
  const uint8_t* serial;
  int32_t sl = Zolt_cert_serialNumber(leaf, &serial);
  const uint8_t* issuer = Zolt_cert_issuerName(leaf);
  // The issuer pointer comes without a length, so its size is read from the DER header. The serial
  // is bare content and needs its INTEGER header put back.
  Bytes ias = tlv(0x30, cat({Bytes(issuer, issuer + Zolt_asn1_size(issuer)), tlv(0x02, Bytes(serial, serial + sl))}));
  const Bytes sha1 = tlv(0x30, cat({tlv(0x06, {0x2B, 0x0E, 0x03, 0x02, 0x1A}), {0x05, 0x00}}));
  const Bytes rsa = tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), {0x05, 0x00}}));
  Bytes si = tlv(0x30, cat({{0x02, 0x01, 0x01}, ias, sha1, tlv(0xA0, ctAttr), rsa, tlv(0x04, Bytes(sig, sig + 256))}));
  const uint8_t* enc = Zolt_cert_encoding(leaf);
  // The leaf certificate is included so that the signer can be found. Otherwise the status would
  // be ZOLT_ERR_NOT_FOUND and the attribute check would never be reached.
  Bytes sd = tlv(0x30, cat({{0x02, 0x01, 0x01}, tlv(0x31, sha1),
                            tlv(0x30, cat({tlv(0x06, dataOid), tlv(0xA0, tlv(0x04, str("hi")))})),
                            tlv(0xA0, Bytes(enc, enc + Zolt_asn1_size(enc))), tlv(0x31, si)}));
  Bytes p7 = tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}), tlv(0xA0, sd)}));
  void* t = nullptr;
  EXPECT_EQ(0, Zolt_p7_verify(context(), p7.data(), (int32_t)p7.size(), nullptr, &t));
  // Status 0 means that the signer was examined and did not verify; error codes are kept for
  // signers that could not be examined.
  EXPECT_EQ(std::vector<int32_t>{0}, statuses(t));
  Zolt_dispose(&t);
  Zolt_dispose(&k);
  Zolt_dispose(&leaf);
}

TEST(ZoltP7, CertificatesNoSignerUsesAreSkipped) {
  make_ec_certs();
  ASSERT_EQ(0, sh("cat ca.pem ec.pem > ca_ec.pem"));
  // The last field counts the certificates that end up in the token. A repeated leaf counts once,
  // the EC certificate is left out, and the CA is kept beside the leaf although no signer names
  // it.
  const struct {
    const char* name;
    const char* options;
    int32_t certs;
  } cases[] = {
      {"signer given again", "-certfile leaf.pem", 1},
      {"extra EC certificate", "-certfile ec.pem", 1},
      {"CA and EC certificates", "-certfile ca_ec.pem", 2},
  };
  for (const auto& c : cases) {
    Bytes p7 = smime_sign("set.p7", std::string("-signer leaf.pem -inkey leaf.key -md sha1 ") + c.options);
    void* t = nullptr;
    EXPECT_EQ(1, Zolt_p7_verify(context(), p7.data(), (int32_t)p7.size(), nullptr, &t)) << c.name;
    EXPECT_EQ(std::vector<int32_t>{1}, statuses(t)) << c.name;
    EXPECT_EQ(c.certs, Zolt_token_certs(t, nullptr, 0)) << c.name;
    Zolt_dispose(&t);
  }
  // A certificate the signer does name still has to be read: its error stands.
  Bytes twin = der_of("openssl x509 -in ectwin.pem -outform DER -out ectwin.der", "ectwin.der");
  void* c = nullptr;
  // The expected error is taken from reading the twin directly, so the test holds whatever code
  // the library gives for such a certificate.
  const int32_t err = Zolt_cert(&c, context(), twin.data());
  ASSERT_TRUE(ZOLT_IS_ERROR(err));
  // -nocerts leaves out the real leaf and -certfile puts in the twin, so the only certificate that
  // matches the signer's issuer and serial is the unreadable one.
  Bytes p7 = smime_sign("twin.p7", "-signer leaf.pem -inkey leaf.key -md sha1 -nocerts -certfile ectwin.pem");
  void* t = nullptr;
  // The reading error ends the whole call, unlike a missing certificate, which only shows in the
  // signer's status. No token is returned.
  EXPECT_EQ(err, Zolt_p7_verify(context(), p7.data(), (int32_t)p7.size(), nullptr, &t));
  EXPECT_EQ(nullptr, t);
}

TEST(ZoltP7, StreamedBerThroughTheConverter) {
  // openssl smime -stream writes BER: indefinite lengths and the content cut into OCTET STRING
  // segments. Converted here it must give what openssl's own conversion gives, and verify.
  make_pki();
  std::string big;
  // Lines are added until the text reaches 20000 bytes, and their numbers make a lost, repeated or
  // misplaced segment visible in the final comparison.
  for (int i = 0; big.size() < 20000; i++) big += "line " + std::to_string(i) + " of the streamed content\n";
  write_file("big.txt", big.data(), big.size());
  // With attributes the content is checked through the messageDigest; without them the signature
  // covers the content directly. Wrongly joined segments must fail on either path.
  for (const char* extra : {"", "-noattr"}) {
    ASSERT_EQ(0, sh(std::string("openssl smime -sign -binary -nodetach -stream -outform DER -md sha1 -signer leaf.pem "
                                "-inkey leaf.key -in big.txt -out big.ber ") + extra));
    ASSERT_EQ(0, sh("openssl pkcs7 -inform DER -in big.ber -outform DER -out big.der"));
    Bytes ber = read_file("big.ber");
    // definite returns other input unchanged, so without this check the test could pass without
    // converting anything.
    ASSERT_EQ(1, Zolt_isIndefiniteEnc(ber.data(), (int32_t)ber.size())) << extra;
    Bytes der = definite(ber);
    // Comparing the whole file also covers the lengths of the enclosing elements, which a
    // successful verification alone would not prove.
    EXPECT_EQ(read_file("big.der"), der) << extra;
    EXPECT_EQ(1, Zolt_p7_verify(context(), der.data(), (int32_t)der.size(), nullptr, nullptr)) << extra;
    uint8_t* p = nullptr;
    int32_t n = Zolt_p7_extract(der.data(), (int32_t)der.size(), &p, 0, 0x12);
    // The string below is built from p and n, which is only valid when the extraction succeeded.
    ASSERT_GT(n, 0) << extra;
    EXPECT_EQ(big, std::string(p, p + n)) << extra;
  }
}

TEST(ZoltP7, SignerAlgorithmsComparedWhole) {
  // The signer info's algorithm fields lie outside what the signature covers. OIDs whose
  // content hashes like SHA-1 (1.3.14.3.1.87) and rsaEncryption (1.2.840.113549.1.0.62) put
  // there must not be taken for them.
  for (const char* extra : {"", "-noattr"}) {
    Bytes p7 = smime_sign("alg.p7", std::string("-signer leaf.pem -inkey leaf.key -md sha1 ") + extra);
    Zolt_asn1elem e[2] = {};
    // The optional A0? before the signature algorithm lets one pattern fit signers with and
    // without attributes.
    ASSERT_GE(Zolt_asn1_scan("30(06:A0(30(02:31:30:A0?:A1?:31(30(02:30:30[0+]A0?:30[1+]04:)))))", p7.data(),
                             (int32_t)p7.size(), e), 0) << extra;
    // Offsets are used instead of the captured pointers because the changes are made in copies of
    // p7.
    const size_t digestAt = (size_t)(e[0].value - p7.data()), sigAt = (size_t)(e[1].value - p7.data());
    // These checks pin the layout that the offsets below rely on. In the digest element the OID
    // content fills bytes 4 to 8, so its last two are at 7 and 8; in the signature element it
    // fills 4 to 12, so they are at 11 and 12.
    ASSERT_EQ(hex(e[0].value, (size_t)e[0].len), "300906052B0E03021A0500");
    ASSERT_EQ(hex(e[1].value, (size_t)e[1].len), "300D06092A864886F70D0101010500");
    const struct {
      const char* what;
      size_t at;  // the last two OID content bytes
      uint8_t a, b;
    } cases[] = {{"digest", digestAt + 7, 0x01, 0x57}, {"signature", sigAt + 11, 0x00, 0x3E}};
    // The unchanged file must verify first, so that the failures below can only come from the two
    // bytes replaced.
    EXPECT_EQ(1, Zolt_p7_verify(context(), p7.data(), (int32_t)p7.size(), nullptr, nullptr)) << extra;
    for (const auto& c : cases) {
      // Each case starts from a fresh copy, so just one algorithm field is changed at a time.
      Bytes forged = p7;
      forged[c.at] = c.a;
      forged[c.at + 1] = c.b;
      // The call itself returns an error here, not a count of 0 as it does for a signature that
      // fails.
      EXPECT_EQ(ZOLT_ERR_DIGEST, Zolt_p7_verify(context(), forged.data(), (int32_t)forged.size(), nullptr, nullptr))
          << c.what << extra;
    }
  }
}
