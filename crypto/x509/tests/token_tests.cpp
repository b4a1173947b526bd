// Tokens: membership rules, the links made on adding, duplicates, deletion and listing.
#include "pki.h"

using namespace x509test;

namespace {

// A token to fill by hand: the one an empty PKCS#7 read gives.
void* empty_token() {
  void* t = nullptr;
  EXPECT_EQ(0, Zolt_p7(&t, context(), nullptr, 0));
  return t;
}

int32_t count_certs(void* t) { return Zolt_token_certs(t, nullptr, 0); }
int32_t count_keys(void* t) { return Zolt_token_keys(t, nullptr, 0); }

}  // namespace

TEST(ZoltToken, IssuerLinksInEitherOrder) {
  for (bool caFirst : {true, false}) {
    void* t = empty_token();
    void* ca = cert("ca");
    void* leaf = cert("leaf");
    EXPECT_EQ(1, Zolt_token_addCert(t, caFirst ? ca : leaf));
    EXPECT_EQ(1, Zolt_token_addCert(t, caFirst ? leaf : ca));
    EXPECT_EQ(ca, Zolt_cert_signer(leaf));
    EXPECT_EQ(ca, Zolt_cert_signer(ca));
    EXPECT_EQ(t, Zolt_inToken(leaf));
    EXPECT_EQ(ZOLT_ERR_IN_TOKEN, Zolt_token_addCert(t, leaf));
    Zolt_dispose(&leaf);
    Zolt_dispose(&ca);
    Zolt_dispose(&t);
  }
}

TEST(ZoltToken, DuplicateCertificate) {
  void* t = empty_token();
  void* a = cert("leaf");
  void* b = cert("leaf");
  EXPECT_EQ(1, Zolt_token_addCert(t, a));
  EXPECT_EQ(ZOLT_ERR_DUP_CERT, Zolt_token_addCert(t, b));
  // A refused duplicate that carries a private key hands it to the one present.
  void* k = key("leaf");
  ASSERT_EQ(1, Zolt_cert_matchingKey(b, k));
  EXPECT_EQ(ZOLT_ERR_DUP_CERT, Zolt_token_addCert(t, b));
  EXPECT_EQ(k, Zolt_cert_subjectPrivateKey(a));
  EXPECT_EQ(nullptr, Zolt_inToken(b));
  Zolt_dispose(&k);
  Zolt_dispose(&b);
  Zolt_dispose(&a);
  Zolt_dispose(&t);
}

TEST(ZoltToken, KeysFindTheirCertificates) {
  // Certificate first: the key goes into it and the handle names the certificate.
  void* t = empty_token();
  void* leaf = cert("leaf");
  Zolt_token_addCert(t, leaf);
  void* k = key("leaf");
  void* h = k;
  EXPECT_EQ(1, Zolt_token_addKey(&h, t, k));
  EXPECT_EQ(leaf, h);
  EXPECT_EQ(k, Zolt_cert_subjectPrivateKey(leaf));
  EXPECT_EQ(0, count_keys(t));
  void* again = key("leaf");
  void* h2 = nullptr;
  EXPECT_EQ(ZOLT_ERR_DUP_CERT, Zolt_token_addKey(&h2, t, again));
  Zolt_dispose(&again);
  Zolt_dispose(&leaf);
  Zolt_dispose(&t);

  // Key first: a key entry, whose key moves into the certificate when it arrives.
  t = empty_token();
  k = key("leaf");
  h = k;
  EXPECT_EQ(0, Zolt_token_addKey(&h, t, k));
  EXPECT_EQ(ZOLT_T_KEY_ENTRY, Zolt_getType(h));
  EXPECT_EQ(k, Zolt_key_privateKey(h));
  EXPECT_EQ(t, Zolt_inToken(h));
  EXPECT_EQ(0, Zolt_setLabel_utf8(h, "my key"));
  EXPECT_STREQ("my key", Zolt_label_utf8(h));
  void* dup = key("leaf");
  void* h3 = nullptr;
  EXPECT_EQ(ZOLT_ERR_DUPLICATE, Zolt_token_addKey(&h3, t, dup));
  Zolt_dispose(&dup);
  EXPECT_EQ(1, count_keys(t));
  leaf = cert("leaf");
  EXPECT_EQ(1, Zolt_token_addCert(t, leaf));
  EXPECT_EQ(0, count_keys(t));
  EXPECT_EQ(k, Zolt_cert_subjectPrivateKey(leaf));
  // A certificate that arrives with its key removes the equal key entry.
  void* other = key("gone");
  void* h4 = nullptr;
  EXPECT_EQ(0, Zolt_token_addKey(&h4, t, other));
  Zolt_dispose(&other);  // the entry holds its own use
  void* gone = cert("gone");
  void* gk = key("gone");
  ASSERT_EQ(1, Zolt_cert_matchingKey(gone, gk));
  Zolt_dispose(&gk);
  EXPECT_EQ(1, Zolt_token_addCert(t, gone));
  EXPECT_EQ(0, count_keys(t));
  void* ca = cert("ca");
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_token_addKey(&h4, t, Zolt_cert_subjectPublicKey(ca)));
  Zolt_dispose(&ca);
  Zolt_dispose(&gone);
  Zolt_dispose(&leaf);
  Zolt_dispose(&t);
}

TEST(ZoltToken, CrlsSignerInfosAndBlobs) {
  void* t = empty_token();
  Bytes der = pki("crl1.der");
  void* c1 = nullptr;
  void* c2 = nullptr;
  ASSERT_EQ(0, Zolt_crl(&c1, context(), der.data()));
  ASSERT_EQ(0, Zolt_crl(&c2, context(), der.data()));
  EXPECT_EQ(1, Zolt_token_addCrl(t, c1));
  EXPECT_EQ(ZOLT_ERR_IN_TOKEN, Zolt_token_addCrl(t, c1));
  EXPECT_EQ(ZOLT_ERR_DUP_CRL, Zolt_token_addCrl(t, c2));
  EXPECT_EQ(t, Zolt_inToken(c1));

  void* leaf = cert("leaf");
  void* si = nullptr;
  ASSERT_EQ(0, Zolt_signerInfo_params(&si, leaf, nullptr, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, nullptr, nullptr, 0,
                                      nullptr, nullptr));
  EXPECT_EQ(1, Zolt_token_addSignerInfo(t, si));
  EXPECT_EQ(ZOLT_ERR_IN_TOKEN, Zolt_token_addSignerInfo(t, si));
  EXPECT_EQ(1, Zolt_token_addCert(t, leaf));  // links the signer info to it

  const uint8_t type[] = {1, 2, 3}, data[] = {9, 8, 7, 6};
  void* blob = nullptr;
  EXPECT_EQ(0, Zolt_token_addBlob(&blob, t, type, 3, data, 4));
  void* notEmpty = blob;
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_token_addBlob(&notEmpty, t, type, 3, data, 4));
  const uint8_t* p = nullptr;
  EXPECT_EQ(3, Zolt_blob_type(blob, &p));
  EXPECT_EQ(0, std::memcmp(p, type, 3));
  EXPECT_EQ(4, Zolt_blob_data(blob, &p));
  EXPECT_EQ(0, std::memcmp(p, data, 4));
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_blob_data(leaf, &p));
  EXPECT_EQ(1, Zolt_token_blobs(t, nullptr, 0));
  EXPECT_EQ(0, Zolt_token_delete(t, blob));
  EXPECT_EQ(0, Zolt_token_blobs(t, nullptr, 0));

  // Deleting the certificate unlinks the signer info; a member of another token is refused.
  void* other = empty_token();
  EXPECT_EQ(ZOLT_ERR_IN_TOKEN, Zolt_token_delete(other, leaf));
  EXPECT_EQ(0, Zolt_token_delete(t, leaf));
  EXPECT_EQ(nullptr, Zolt_inToken(leaf));
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_token_delete(leaf, leaf));
  Zolt_dispose(&other);
  Zolt_dispose(&leaf);
  Zolt_dispose(&si);
  Zolt_dispose(&c2);
  Zolt_dispose(&c1);
  Zolt_dispose(&t);
}

TEST(ZoltToken, Listing) {
  void* t = empty_token();
  std::vector<void*> mine;
  for (const char* b : {"ca", "leaf", "gone", "late", "dsa"}) {
    void* c = cert(b);
    EXPECT_EQ(1, Zolt_token_addCert(t, c));
    mine.push_back(c);
  }
  void* two[2] = {};
  EXPECT_EQ(5, Zolt_token_certs(t, two, 2));
  EXPECT_EQ(mine[0], two[0]);
  EXPECT_EQ(mine[1], two[1]);
  EXPECT_EQ(5, count_certs(t));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_token_certs(t, nullptr, 3));
  EXPECT_EQ(ZOLT_ERR_TYPE, Zolt_token_certs(mine[0], nullptr, 0));
  // The token's own use ends with it; ours stay.
  Zolt_dispose(&t);
  for (void* c : mine) {
    EXPECT_EQ(nullptr, Zolt_inToken(c));
    Zolt_dispose(&c);
  }
}

TEST(ZoltToken, GrowsPastOneBlockOfMembers) {
  void* t = empty_token();
  const uint8_t type[] = {1};
  for (int i = 0; i < 70; i++) {
    uint8_t data[] = {(uint8_t)i};
    void* b = nullptr;
    ASSERT_EQ(0, Zolt_token_addBlob(&b, t, type, 1, data, 1));
  }
  void* all[70] = {};
  EXPECT_EQ(70, Zolt_token_blobs(t, all, 70));
  const uint8_t* p = nullptr;
  Zolt_blob_data(all[69], &p);
  EXPECT_EQ(69, p[0]);
  Zolt_dispose(&t);
}
