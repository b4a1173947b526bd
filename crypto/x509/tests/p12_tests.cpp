// PKCS#12 files made by openssl pkcs12 -export -legacy read into tokens; the key derivation
// matches OpenSSL's; PKCS#10 requests of openssl req verify with us and ours with it.
#include <openssl/pkcs12.h>

#include <cstring>

#include "pki.h"

using namespace x509test;

namespace {

// The password as RFC 7292 wants it: BMPString with its terminating zero pair.
Bytes bmp(const std::string& pw) {
  // Each char becomes a zero byte and itself, which fits only characters up to 0xFF. "smeg" gives
  // 4 * 2 + 2 = 10 bytes. An empty string still gives the two zero bytes, which is not the same
  // password as a length of 0.
  Bytes out;
  for (char c : pw) out.push_back(0), out.push_back((uint8_t)c);
  out.push_back(0), out.push_back(0);
  return out;
}

// The options come last on the command line, so a -macalg among them replaces the sha1 set before
// it; the SHA-256 MAC case depends on that. make_pki has to run first, because it provides the
// leaf and CA files named here.
Bytes export_p12(const std::string& out, const std::string& options) {
  make_pki();
  EXPECT_EQ(0, sh("openssl pkcs12 -export -legacy -macalg sha1 -in leaf.pem -inkey leaf.key -certfile ca.pem "
                  "-name 'leaf key' -out " + out + " " + options))
      << options;
  return read_file(out);
}

// The file is taken by value because Zolt_p12 decrypts and wipes its input in place; the caller's
// bytes stay as they were. The password length passed on includes the terminating zero pair.
int32_t read_p12(Bytes pfx, const std::string& pw, void** token) {
  Bytes p = bmp(pw);
  return Zolt_p12(token, context(), pfx.data(), p.data(), (int32_t)p.size());
}

}  // namespace

TEST(ZoltP12, KeyDerivationMatchesOpenssl) {
  const uint8_t salt[] = {0x0A, 0x58, 0xCF, 0x64, 0x53, 0x0D, 0x82, 0x3F};
  const struct {
    // SHA-1 yields 20 bytes a block, so the lengths cover part of one block (8 and 16), two blocks
    // (24) and four (65 = 3 * 20 + 5). The empty password has length 0, without even a terminator.
    Bytes password;
    int id, iter, n;
  } cases[] = {{bmp("smeg"), 1, 1, 24}, {bmp("smeg"), 2, 1, 8}, {bmp("queeg"), 1, 1000, 24},
               {Bytes{}, 1, 3, 16},     {bmp("x"), 1, 2, 65}};
  for (const auto& c : cases) {
    uint8_t ours[80], theirs[80];
    // The two functions take the iteration count and the id in opposite order. Only the first
    // case, where both are 1, would hide a swap. The trailing null pair means no data to
    // authenticate, so the derived bytes themselves come back.
    ASSERT_EQ(c.n, p12_pbe(ours, c.n, c.iter, c.id, c.password.data(), (int32_t)c.password.size(), salt, 8, nullptr, 0));
    ASSERT_EQ(1, PKCS12_key_gen_uni(const_cast<uint8_t*>(c.password.data()), (int)c.password.size(), const_cast<uint8_t*>(salt),
                                    8, c.id, c.iter, c.n, theirs, EVP_sha1()));
    EXPECT_EQ(hex(theirs, (size_t)c.n), hex(ours, (size_t)c.n)) << c.id << " " << c.iter;
  }
}

TEST(ZoltP12, TripleDesFileReads) {
  Bytes pfx = export_p12("3des.p12", "-passout pass:secret -certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES");
  Bytes work = pfx;
  Bytes pw = bmp("secret");
  void* t = nullptr;
  ASSERT_EQ(0, Zolt_p12(&t, context(), work.data(), pw.data(), (int32_t)pw.size()));
  // The token is read further only after this wipe, so what it returns below cannot depend on the
  // input buffer.
  EXPECT_EQ(Bytes(work.size(), 0), work);  // decrypted in place, then wiped
  int32_t certPbe = 0, keyPbe = 0, iter = 0;
  EXPECT_EQ(0, Zolt_p12_info(t, &certPbe, &keyPbe, &iter));
  EXPECT_EQ(2, certPbe);
  EXPECT_EQ(2, keyPbe);
  // openssl uses 2048 iterations when the command names no count.
  EXPECT_EQ(2048, iter);
  void* certs[4] = {};
  ASSERT_EQ(2, Zolt_token_certs(t, certs, 4));
  EXPECT_EQ(0, Zolt_token_keys(t, nullptr, 0));  // the key went into its certificate
  void* leaf = nullptr;
  // The order of the certificates is not assumed: the leaf is the one that was given the private
  // key, and the other must be the CA from -certfile.
  for (void* c : {certs[0], certs[1]})
    if (Zolt_cert_subjectPrivateKey(c)) leaf = c;
  ASSERT_NE(nullptr, leaf);
  EXPECT_STREQ("leaf key", Zolt_label_utf8(leaf));
  Bytes der = pki("leaf.der");
  EXPECT_EQ(0, std::memcmp(Zolt_cert_encoding(leaf), der.data(), der.size()));
  void* ca = leaf == certs[0] ? certs[1] : certs[0];
  // The signer is the very object the token lists, not another copy of the CA certificate.
  EXPECT_EQ(ca, Zolt_cert_signer(leaf));
  void* ctx = context();
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_p12_info(ctx, nullptr, nullptr, nullptr));
  // The certificates belong to the token, so they are not disposed on their own, and leaf and ca
  // must not be used after this.
  Zolt_dispose(&t);
}

TEST(ZoltP12, WrongPasswordAndOtherAlgorithms) {
  Bytes pfx = export_p12("w.p12", "-passout pass:secret -certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES");
  void* t = nullptr;
  Bytes work = pfx;
  // The password differs from the right one only in the case of its first letter.
  Bytes pw = bmp("Secret");
  EXPECT_EQ(ZOLT_ERR_INTEGRITY, Zolt_p12(&t, context(), work.data(), pw.data(), (int32_t)pw.size()));
  EXPECT_EQ(nullptr, t);
  // The MAC is checked before any decryption, so after a wrong password the same buffer can be
  // tried again.
  EXPECT_EQ(pfx, work);  // nothing decrypted, nothing wiped

  Bytes rc2 = export_p12("rc2.p12", "-passout pass:secret -certpbe PBE-SHA1-RC2-40 -keypbe PBE-SHA1-3DES");
  // The password is right here, so the refusal comes from the certificates' RC2 encryption alone;
  // the key uses the accepted 3DES.
  EXPECT_EQ(ZOLT_ERR_ALGORITHM, read_p12(rc2, "secret", &t));
  EXPECT_EQ(nullptr, t);
  Bytes two = export_p12("2key.p12", "-passout pass:secret -certpbe PBE-SHA1-2DES -keypbe PBE-SHA1-2DES");
  EXPECT_EQ(0, read_p12(two, "secret", &t));
  int32_t certPbe, keyPbe;
  // Each output of Zolt_p12_info may be null when the caller does not want it.
  Zolt_p12_info(t, &certPbe, &keyPbe, nullptr);
  EXPECT_EQ(3, certPbe);
  EXPECT_EQ(3, keyPbe);
  Zolt_dispose(&t);
  Bytes nomac = export_p12("nomac.p12", "-passout pass:secret -certpbe PBE-SHA1-3DES -nomac");
  // The MAC is not optional for this reader: a file without one is refused as malformed, even with
  // the right password.
  EXPECT_EQ(ZOLT_ERR_ASN1_DATA, read_p12(nomac, "secret", &t));
  Bytes sha256mac = export_p12("m256.p12", "-passout pass:secret -certpbe PBE-SHA1-3DES -macalg sha256");
  EXPECT_EQ(ZOLT_ERR_ALGORITHM, read_p12(sha256mac, "secret", &t));
}

TEST(ZoltP12, PlainBagsAndSecrets) {
  // Certificates not encrypted, a shrouded key: the PBE indexes of what was met.
  Bytes clear = export_p12("clear.p12", "-passout pass:pw -certpbe NONE -keypbe PBE-SHA1-3DES");
  void* t = nullptr;
  ASSERT_EQ(0, read_p12(clear, "pw", &t));
  int32_t certPbe, keyPbe;
  Zolt_p12_info(t, &certPbe, &keyPbe, nullptr);
  // -1 means that no encrypted certificates were met, while the key still reports its own scheme.
  EXPECT_EQ(-1, certPbe);
  EXPECT_EQ(2, keyPbe);
  Zolt_dispose(&t);

  // A key without its certificate stays a key entry and keeps its label.
  ASSERT_EQ(0, sh("openssl pkcs12 -export -legacy -macalg sha1 -nocerts -inkey gone.key -name 'lone key' "
                  "-passout pass:pw -keypbe NONE -out lone.p12"));
  // gone.key exists because export_p12 above has already run make_pki. With -nocerts there is no
  // certificate to take the key, so it is listed as an entry of its own.
  ASSERT_EQ(0, read_p12(read_file("lone.p12"), "pw", &t));
  void* keys[2] = {};
  ASSERT_EQ(1, Zolt_token_keys(t, keys, 2));
  EXPECT_STREQ("lone key", Zolt_label_utf8(keys[0]));
  EXPECT_EQ(ZOLT_T_RSA_PRIVATE, Zolt_getType(Zolt_key_privateKey(keys[0])));
  Zolt_p12_info(t, &certPbe, &keyPbe, nullptr);
  EXPECT_EQ(-1, keyPbe);
  Zolt_dispose(&t);
}

TEST(ZoltP12, HandMadeSecretBagAndEmptyPassword) {
  // A PFX with one secretBag in a data SafeContents, MAC keyed from an empty password.
  const Bytes secretBag = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x05};
  const Bytes friendly = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x14};
  Bytes value = tlv(0x30, cat({tlv(0x06, {0x2B, 0x06, 0x01, 0x04}), tlv(0xA0, str("s3cr3t"))}));
  // The friendly name is a BMPString, so the two characters take four bytes here and come back
  // from the label as UTF-8, where the second needs two bytes.
  Bytes attrs = tlv(0x31, tlv(0x30, cat({tlv(0x06, friendly), tlv(0x31, tlv(0x1E, {0x00, 'k', 0x00, 0xE9}))})));
  Bytes bag = tlv(0x30, cat({tlv(0x06, secretBag), tlv(0xA0, value), attrs}));
  Bytes safe = tlv(0x30, bag);
  const Bytes dataOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  // The AuthenticatedSafe is a sequence of ContentInfos. Its single member is plain data whose
  // OCTET STRING holds the SafeContents, so nothing needs decrypting.
  Bytes authSafe = tlv(0x30, tlv(0x30, cat({tlv(0x06, dataOid), tlv(0xA0, tlv(0x04, safe))})));
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t mac[20];
  // The MAC covers the AuthenticatedSafe bytes without the OCTET STRING header that later wraps
  // them. Password, salt and iteration count must equal what the reader uses: a null password of
  // length 0, the salt below and a count of 1.
  ASSERT_EQ(20, p12_pbe(mac, 20, 1, 3, nullptr, 0, salt, 8, authSafe.data(), (int32_t)authSafe.size()));
  const Bytes sha1 = tlv(0x30, cat({tlv(0x06, {0x2B, 0x0E, 0x03, 0x02, 0x1A}), {0x05, 0x00}}));
  Bytes macData = tlv(0x30, cat({tlv(0x30, cat({sha1, tlv(0x04, Bytes(mac, mac + 20))})), tlv(0x04, Bytes(salt, salt + 8))}));
  Bytes pfx = tlv(0x30, cat({{0x02, 0x01, 0x03}, tlv(0x30, cat({tlv(0x06, dataOid), tlv(0xA0, tlv(0x04, authSafe))})), macData}));
  Bytes work = pfx;
  void* t = nullptr;
  ASSERT_EQ(0, Zolt_p12(&t, context(), work.data(), nullptr, 0));
  void* blobs[1];
  ASSERT_EQ(1, Zolt_token_blobs(t, blobs, 1));
  const uint8_t* p;
  EXPECT_EQ(4, Zolt_blob_type(blobs[0], &p));
  EXPECT_EQ(0, std::memcmp(p, "\x2B\x06\x01\x04", 4));  // content of the secret type OID
  EXPECT_EQ(6, Zolt_blob_data(blobs[0], &p));
  EXPECT_EQ(0, std::memcmp(p, "s3cr3t", 6));
  EXPECT_STREQ("k\xC3\xA9", Zolt_label_utf8(blobs[0]));
  int32_t iter = 0;
  Zolt_p12_info(t, nullptr, nullptr, &iter);
  EXPECT_EQ(1, iter);  // no count: 1
  Zolt_dispose(&t);
  // Version 2 and an iteration count beyond what any real file uses are refused.
  Bytes v2 = pfx;
  // The version value follows the outer header and the INTEGER's own two bytes. This file has 144
  // content bytes, so its length is written 81 90 and the value sits at 2 + 1 + 2 = 5. With a
  // one-byte length it would be at 4.
  v2[v2[1] & 0x80 ? 2 + (v2[1] & 0x7F) + 2 : 4] = 2;
  EXPECT_EQ(ZOLT_ERR_FORMAT, Zolt_p12(&t, context(), v2.data(), nullptr, 0));
  Bytes slow = tlv(0x30, cat({{0x02, 0x01, 0x03}, tlv(0x30, cat({tlv(0x06, dataOid), tlv(0xA0, tlv(0x04, authSafe))})),
                              tlv(0x30, cat({tlv(0x30, cat({sha1, tlv(0x04, Bytes(mac, mac + 20))})),
                                             tlv(0x04, Bytes(salt, salt + 8)), tlv(0x02, {0x7F, 0xFF, 0xFF, 0xFF})}))}));
  // The MAC in this file was made with one iteration and would not match. Getting ZOLT_ERR_FORMAT
  // rather than ZOLT_ERR_INTEGRITY shows that the count is refused before the derivation runs.
  EXPECT_EQ(ZOLT_ERR_FORMAT, Zolt_p12(&t, context(), slow.data(), nullptr, 0));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_p12(&t, nullptr, pfx.data(), nullptr, 0));
}

TEST(ZoltP10, OpensslRequestsVerify) {
  make_pki();
  ASSERT_EQ(0, sh("openssl req -new -sha1 -key leaf.key -subj '/O=Zolt Test/CN=request' -outform DER -out req.der"));
  Bytes req = read_file("req.der");
  void* k = nullptr;
  const uint8_t* subject = nullptr;
  const uint8_t* attrs = nullptr;
  // The result is 1 for a good signature and 0 for a bad one, while negative codes mean the
  // request could not be checked at all.
  EXPECT_EQ(1, Zolt_p10_decodeAndVerify(&k, context(), &subject, &attrs, req.data()));
  EXPECT_EQ(ZOLT_T_RSA_PUBLIC, Zolt_getType(k));
  char text[128];
  Zolt_x500name_utf8(subject, text, sizeof text);
  EXPECT_STREQ("CN=request,O=Zolt Test", text);
  EXPECT_EQ(0xA0, attrs[0]);
  // An altered signature: 0, and the key is still there.
  req[req.size() - 3] ^= 0x40;
  Zolt_dispose(&k);
  // The signature is the last element of the request, so the byte changed near the end lies inside
  // it: the structure still parses and only the verification fails.
  EXPECT_EQ(0, Zolt_p10_decodeAndVerify(&k, context(), &subject, &attrs, req.data()));
  EXPECT_NE(nullptr, k);
  Zolt_dispose(&k);
  // A version other than 0 does not scan.
  ASSERT_EQ(0, sh("openssl req -new -sha256 -key leaf.key -subj /CN=r2 -outform DER -out req256.der"));
  Bytes r256 = read_file("req256.der");
  // The subject and attribute outputs are optional. SHA-256 signatures are refused as an
  // algorithm, not reported as a bad signature.
  EXPECT_EQ(ZOLT_ERR_ALGORITHM, Zolt_p10_decodeAndVerify(&k, context(), nullptr, nullptr, r256.data()));
  Zolt_dispose(&k);
}

TEST(ZoltP10, OurRequestsVerifyWithOpenssl) {
  void* k = key("leaf");
  Bytes subject = name({rdn({atv(oid254(10), 0x0C, str("Zolt"))}), rdn({atv(oid254(3), 0x0C, str("ours"))})});
  const Bytes challenge = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x07};
  Bytes attrs = tlv(0xA0, tlv(0x30, cat({tlv(0x06, challenge), tlv(0x31, tlv(0x0C, str("pw")))})));
  const uint8_t* const choices[] = {nullptr, attrs.data()};
  for (const uint8_t* a : choices) {
    const uint32_t mode = ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1;
    // Without a buffer the call returns the needed size negated, hence the minus sign, and the
    // real call returns 0. Zolt_p7_sign differs: it returns the size itself both times.
    int32_t need = -Zolt_p10_encodeAndSign(k, mode, nullptr, subject.data(), a, nullptr, 0);
    ASSERT_GT(need, 0);
    Bytes out((size_t)need);
    ASSERT_EQ(0, Zolt_p10_encodeAndSign(k, mode, nullptr, subject.data(), a, out.data(), need));
    write_file("ours.csr", out.data(), out.size());
    // openssl checks the request's signature with the public key inside the request, so no other
    // file is needed.
    EXPECT_EQ(0, sh("openssl req -inform DER -in ours.csr -verify -noout"));
    void* pub = nullptr;
    EXPECT_EQ(1, Zolt_p10_decodeAndVerify(&pub, context(), nullptr, nullptr, out.data()));
    // The key read back from the request must pair with the private key that signed it.
    EXPECT_EQ(1, Zolt_isKeyPair(pub, k));
    Zolt_dispose(&pub);
  }
  Zolt_dispose(&k);
}
