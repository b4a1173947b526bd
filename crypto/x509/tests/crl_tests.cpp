// CRLs made by openssl ca: both versions parse, their fields land where the readers expect
// them, and the structural refusals of the parser.
#include <cstring>

#include "pki.h"

using namespace x509test;

namespace {

// No length goes with the pointer: Zolt_crl takes the extent of the CRL from the DER header
// itself.
int32_t parse(const Bytes& der, void** crl) { return Zolt_crl(crl, context(), der.data()); }

// The CRL with its to-be-signed part replaced.
Bytes with_tbs(const Bytes& der, const Bytes& tbs) {
  // The pattern numbers its captures 1 and 2, so e[0] stays zero. The plus sign captures an
  // element with its tag and length, which lets the algorithm and the signature be joined on
  // unchanged. The signature then no longer fits a changed tbs, yet some changed cases below
  // expect 0: parsing does not check it.
  Zolt_asn1elem e[3] = {};
  EXPECT_GE(Zolt_asn1_scan("30(30:30[1+]03[2+])", der.data(), (int32_t)der.size(), e), 0);
  return tlv(0x30, cat({tbs, Bytes(e[1].value, e[1].value + e[1].len), Bytes(e[2].value, e[2].value + e[2].len)}));
}

Bytes elem(const Zolt_asn1elem& e) { return Bytes(e.value, e.value + e.len); }

}  // namespace

TEST(ZoltCrl, BothVersionsFromOpensslParse) {
  for (const char* base : {"crl1", "crl2"}) {
    Bytes der = pki(std::string(base) + ".der");
    void* crl = nullptr;
    ASSERT_EQ(0, parse(der, &crl)) << base;
    char text[256];
    Zolt_x500name_utf8(Zolt_crl_issuerName(crl), text, sizeof text);
    std::string want = sh_out(std::string("openssl crl -in ") + base + ".pem -noout -issuer -nameopt RFC2253");
    // The expected text keeps openssl's "issuer=" label and final newline, so both are added to
    // our rendering.
    EXPECT_EQ(want, std::string("issuer=") + text + "\n");
    EXPECT_EQ(nullptr, Zolt_inToken(crl));
    Zolt_dispose(&crl);
  }
  // crl1 has no extensions, so openssl wrote it without a version.
  Bytes v1 = pki("crl1.der");
  // The inner pattern starts with 30, the algorithm, so a version INTEGER (tag 02) in first place
  // would not match.
  Zolt_asn1elem e[1] = {};
  EXPECT_GE(Zolt_asn1_scan("30(30(30:*[0])*)", v1.data(), (int32_t)v1.size(), e), 0);
}

TEST(ZoltCrl, StructuralRefusals) {
  Bytes der = pki("crl2.der");
  Zolt_asn1elem e[8] = {};
  // X accepts either tag a time may have. The outer algorithm and signature are only checked for
  // presence, since with_tbs copies them itself.
  ASSERT_GE(Zolt_asn1_scan("30(30(02[0+]30[1+]30[2+]X[3+]X[4+]30[5+]A0[6+])30:03:)", der.data(),
                           (int32_t)der.size(), e), 0);
  const Bytes version = elem(e[0]), alg = elem(e[1]), issuer = elem(e[2]), thisU = elem(e[3]),
              nextU = elem(e[4]), revoked = elem(e[5]), ext = elem(e[6]);
  const Bytes md5Alg = tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04}), {0x05, 0x00}}));
  // 1.2.840.113549.1.0.66: the hash of sha1WithRSAEncryption, the outer algorithm.
  const Bytes lookalikeAlg =
      tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x00, 0x42}), {0x05, 0x00}}));
  // A missing next update is accepted only where the tbs ends: alg, issuer, thisU gives 0, but
  // revoked entries or extensions after it are refused. The bad time has 11 characters, so its
  // seconds are cut to one digit and the Z is gone.
  const struct {
    const char* what;
    Bytes tbs;
    int32_t result;
  } cases[] = {
      {"as made", tlv(0x30, cat({version, alg, issuer, thisU, nextU, revoked, ext})), 0},
      {"version 3", tlv(0x30, cat({{0x02, 0x01, 0x02}, alg, issuer, thisU, nextU, revoked, ext})), ZOLT_ERR_FORMAT},
      {"algorithms differ", tlv(0x30, cat({version, md5Alg, issuer, thisU, nextU, revoked, ext})), ZOLT_ERR_MISMATCH},
      {"algorithms share a hash", tlv(0x30, cat({version, lookalikeAlg, issuer, thisU, nextU, revoked, ext})),
       ZOLT_ERR_MISMATCH},
      {"no next update, nothing after", tlv(0x30, cat({alg, issuer, thisU})), 0},
      {"no next update, revoked entries", tlv(0x30, cat({alg, issuer, thisU, revoked})), ZOLT_ERR_ASN1_DATA},
      {"no next update, extensions", tlv(0x30, cat({version, alg, issuer, thisU, ext})), ZOLT_ERR_ASN1_DATA},
      {"bad time", tlv(0x30, cat({alg, issuer, tlv(0x17, str("99123123595")), nextU})), ZOLT_ERR_ASN1_DATA},
  };
  for (const auto& c : cases) {
    Bytes crl = with_tbs(der, c.tbs);
    void* h = nullptr;
    EXPECT_EQ(c.result, parse(crl, &h)) << c.what;
    // A refused parse must leave the handle null, so the dispose below also runs on null handles.
    EXPECT_EQ(c.result == 0, h != nullptr) << c.what;
    Zolt_dispose(&h);
  }
}

TEST(ZoltCrl, ArgumentsAndOtherObjects) {
  Bytes der = pki("crl1.der");
  void* h = nullptr;
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_crl(&h, nullptr, der.data()));
  EXPECT_EQ(ZOLT_ERR_ARGUMENT, Zolt_crl(&h, context(), nullptr));
  void* c = cert("ca");
  // The accessor checks the object's type: a certificate has an issuer too, but gets null here.
  EXPECT_EQ(nullptr, Zolt_crl_issuerName(c));
  // A CRL object in the handle is reused for the next parse.
  ASSERT_EQ(0, Zolt_crl(&h, context(), der.data()));
  void* first = h;
  ASSERT_EQ(0, Zolt_crl(&h, context(), der.data()));
  EXPECT_EQ(first, h);
  // Both parses filled one object, so one dispose releases it.
  Zolt_dispose(&h);
  Zolt_dispose(&c);
}
