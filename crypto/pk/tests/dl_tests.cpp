// DSA and Diffie-Hellman: parameter generation limits, the FIPS 186-2 appendix 5 example
// rebuilt from its seed and counter, signatures against OpenSSL in both directions, the
// signature checks' edge values, the built-in groups, agreement and the peer-value check;
// the secret exponentiations: equal to the sliding-window ones, and on the constant-time path.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>

#include "bn64.h"
#include "pk_internal.h"
#include "pk_test_util.h"

namespace {

using zolt::pk::DlKey;

// Drops leading zero bytes, because the buffer is sized by bn_byteLen, and always gives two digits
// for each byte kept. A zero value has length 0 and becomes an empty string, so expected strings
// compared with this must begin at their first non-zero byte.
std::string words_hex(const uint32_t* a, int32_t n) {
  Bytes b((size_t)bn_byteLen(a, n));
  zolt::pk::words_to_field(b.data(), (int32_t)b.size(), a, n);
  return hex(b);
}

// A DSA private key of the given numbers in PKCS#8, built by OpenSSL (which does not check
// them); empty when it refuses.
Bytes dsa_pkcs8(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* x) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
  // Only the private number is pushed, with no public y, so whoever imports the result has to
  // compute y = g^x mod p itself.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, x);
  OSSL_PARAM* prm = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* pk = nullptr;
  Bytes out;
  if (EVP_PKEY_fromdata_init(pc) == 1 && EVP_PKEY_fromdata(pc, &pk, EVP_PKEY_KEYPAIR, prm) == 1) {
    if (PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pk)) {
      // Starting from null makes i2d allocate the buffer, which is why it goes back through
      // OPENSSL_free after the copy.
      unsigned char* der = nullptr;
      int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
      if (n > 0) out.assign(der, der + n);
      OPENSSL_free(der);
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
  }
  // Reached on refusal too: pk is then still null, which the OpenSSL free functions accept, and
  // out is still empty.
  EVP_PKEY_free(pk);
  EVP_PKEY_CTX_free(pc);
  OSSL_PARAM_free(prm);
  OSSL_PARAM_BLD_free(bld);
  return out;
}

// Seed, p and q belong together with counter 105; the tests that rebuild these parameters pass
// that counter.
const char kFipsSeed[] = "d5014e4b60ef2ba8b6211b4062ba3224e0427dd3";
const char kFipsP[] =
    "8df2a494492276aa3d25759bb06869cbeac0d83afb8d0cf7cbb8324f0d7882e5d0762fc5b7210eafc2e9adac32ab7aac"
    "49693dfbf83724c2ec0736ee31c80291";
const char kFipsQ[] = "c773218c737ec8ee993b4f2ded30f48edace915f";

TEST(Dsa, ParameterArguments) {
  Ctx ctx;
  Obj o;
  uint8_t seed[20] = {1};
  int32_t counter = 0;
  // 1000 is not a multiple of 64 (15 · 64 = 960). 448 on the next line is one, but lies below 512,
  // the smallest DSA size.
  EXPECT_EQ(Zolt_dsaParamGen(&o, ctx, 1000, nullptr, nullptr), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_dsaParamGen(&o, ctx, 448, nullptr, nullptr), ZOLT_ERR_ARGUMENT);
  // Seed and counter go together: either one without the other is refused, here and in the next
  // call.
  EXPECT_EQ(Zolt_dsaParamGen(&o, ctx, 512, seed, nullptr), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_dsaParamGen(&o, ctx, 512, nullptr, &counter), ZOLT_ERR_ARGUMENT);
  Ctx unseeded(false);
  EXPECT_EQ(Zolt_dsaParamGen(&o, unseeded, 512, nullptr, nullptr), ZOLT_ERR_NO_RANDOM);
  ASSERT_EQ(Zolt_dsaParamGen(&o, ctx, 576, nullptr, nullptr), 0);
  auto* k = static_cast<const DlKey*>(o.h);
  EXPECT_EQ(Zolt_getType(o), ZOLT_T_DSA_PARAMS);
  EXPECT_EQ(bn_bitLen(k->p, k->pw), 576);
  EXPECT_EQ(bn_bitLen(k->q, 5), 160);
  // The size is in bytes of p: 576 / 8 = 72.
  EXPECT_EQ(getsize(o, 0), 72);
}

TEST(Dsa, FipsAppendixExampleRebuildsFromSeedAndCounter) {
  Ctx ctx;
  Bytes seed = unhex(kFipsSeed);
  Obj o;
  int32_t counter = 105;
  // A counter of 0 or more asks for the parameters to be rebuilt from exactly this seed and
  // counter, so p and q are fully determined and can be compared digit by digit.
  ASSERT_EQ(Zolt_dsaParamGen(&o, ctx, 512, seed.data(), &counter), 0);
  auto* k = static_cast<const DlKey*>(o.h);
  EXPECT_EQ(words_hex(k->p, k->pw), kFipsP);
  EXPECT_EQ(words_hex(k->q, 5), kFipsQ);
  // g is of order q.
  uint32_t one[32] = {0};
  // Computes g^q mod p. A trimmed length of 1 together with a low word of 1 means the whole result
  // is 1, so the order of g divides q.
  bn_montgomeryExp(one, k->g, k->q, 5, k->p, k->pw, k->mont);
  EXPECT_EQ(bn_trimDigits(one, k->pw), 1);
  EXPECT_EQ(one[0], 1u);
  // One step before the right counter the candidate is not the prime p. The call must report that
  // instead of searching on to 105.
  counter = 104;
  Obj bad;
  EXPECT_EQ(Zolt_dsaParamGen(&bad, ctx, 512, seed.data(), &counter), ZOLT_ERR_DATA);
}

// The counter is both input and output, and its sign selects the mode: -1 generates and hands back
// a fresh seed and counter, 0 or more rebuilds from the given pair, and -2 searches from the given
// seed. All three must end at the same parameters.
TEST(Dsa, GeneratedSeedAndCounterCheckAgain) {
  Ctx ctx;
  uint8_t seed[20];
  int32_t counter = -1;
  Obj a;
  ASSERT_EQ(Zolt_dsaParamGen(&a, ctx, 512, seed, &counter), 0);
  ASSERT_GE(counter, 0);
  ASSERT_LE(counter, 4095);
  Obj b;
  // Passed as a copy, since the call takes a pointer it may write through, and the original
  // counter is still needed for the last comparison.
  int32_t again = counter;
  ASSERT_EQ(Zolt_dsaParamGen(&b, ctx, 512, seed, &again), 0);
  auto* x = static_cast<const DlKey*>(a.h);
  auto* y = static_cast<const DlKey*>(b.h);
  EXPECT_EQ(words_hex(x->p, x->pw), words_hex(y->p, y->pw));
  EXPECT_EQ(words_hex(x->q, 5), words_hex(y->q, 5));
  // -2: the caller's seed starts the search.
  int32_t from = -2;
  Obj c;
  ASSERT_EQ(Zolt_dsaParamGen(&c, ctx, 512, seed, &from), 0);
  // The search replaced the -2 by the counter at which it found p, which must be the one the first
  // generation reported.
  EXPECT_EQ(from, counter);
}

TEST(Dsa, SixtyFourKeysPassOpensslCheck) {
  // x lies in [1, q - 1]. The appendix example's q is about 0.78 of 2^160: 160 random bits
  // would reach q or more in one key of five, and openssl refuses such a key.
  Ctx ctx;
  TempDir dir;
  Bytes seed = unhex(kFipsSeed);
  int32_t counter = 105;
  Obj params;
  ASSERT_EQ(Zolt_dsaParamGen(&params, ctx, 512, seed.data(), &counter), 0);
  // Points into params, so params has to stay alive for the whole loop.
  const uint32_t* q = static_cast<const DlKey*>(params.h)->q;
  for (int i = 0; i < 64; i++) {
    Obj key;
    ASSERT_EQ(Zolt_dsaKeyGen(&key, ctx, params, 0), 0);
    const uint32_t* x = static_cast<const DlKey*>(key.h)->x;
    // Checks 1 <= x <= q - 1: a trimmed length above 0 rules out zero, and the comparison over all
    // 5 words rules out q and above.
    EXPECT_TRUE(bn_trimDigits(x, 5) > 0 && bn_cmp(x, q, 5) < 0) << i;
    write_file(dir / (std::string("k").append(std::to_string(i)) + ".der"), export_key(key, ZOLT_KEY_PKCS8));
  }
  int rc = 0;
  // The loop prints the name of each file openssl refuses, then the number of files seen.
  // Comparing the whole output therefore catches a refused key as well as a missing file, and one
  // shell serves all 64 keys.
  std::string refused = run("cd " + dir.path + " && n=0; for f in k*.der; do n=$((n+1)); openssl pkey -inform DER -in $f "
                            "-check -noout >/dev/null 2>&1 || echo $f; done; echo checked $n", &rc);
  EXPECT_EQ(refused, "checked 64\n");
}

// Parameter generation is slow, so the suite makes one 1024-bit key and shares it between its
// tests, which must leave it unchanged. The public half comes from an SPKI export and import, so
// verification with pub works on a key that has no private number.
struct DsaKeys : ::testing::Test {
  static void* ctx;
  static void* key;
  static void* pub;
  static void SetUpTestSuite() {
    Zolt_getDefaultContext(&ctx);
    ASSERT_EQ(Zolt_dsaKeyGen(&key, ctx, nullptr, 1024), 0);
    Bytes spki = export_key(key, ZOLT_KEY_SPKI);
    ASSERT_EQ(Zolt_importKey(&pub, ctx, ZOLT_KEY_SPKI, spki.data(), (int32_t)spki.size()), 0);
  }
  static void TearDownTestSuite() {
    Zolt_dispose(&key);
    Zolt_dispose(&pub);
    Zolt_dispose(&ctx);
  }
};
void* DsaKeys::ctx = nullptr;
void* DsaKeys::key = nullptr;
void* DsaKeys::pub = nullptr;

// Each round signs here and verifies in OpenSSL, then does the reverse. The private key crosses
// over as PKCS#8, so a wrong export would show up as failing signatures too.
TEST_F(DsaKeys, SignaturesAgreeWithOpenSsl) {
  EXPECT_EQ(Zolt_getType(key), ZOLT_T_DSA_PRIVATE);
  EXPECT_EQ(Zolt_isKeyPair(key, pub), 1);
  Bytes der = export_key(key, ZOLT_KEY_PKCS8);
  // d2i_PrivateKey advances the pointer it is given, so it gets a separate one.
  const uint8_t* p = der.data();
  EVP_PKEY* pk = d2i_PrivateKey(EVP_PKEY_DSA, nullptr, &p, (long)der.size());
  ASSERT_NE(pk, nullptr);
  const std::string text = "dsa message";
  for (int i = 0; i < 4; i++) {
    // 48 bytes is the longest DER form: each INTEGER takes up to 2 + 21 bytes (20 value bytes and
    // a sign byte), and the SEQUENCE header adds 2, so 2 · 23 + 2 = 48. The actual length varies
    // with r and s, hence the resize below.
    Bytes sig(48);
    int32_t n = Zolt_dsaSign(key, ZOLT_DSA_HASH_DATA | ZOLT_DSA_DER, nullptr, text.data(), (int32_t)text.size(),
                             sig.data());
    ASSERT_GT(n, 0);
    sig.resize((size_t)n);
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(m, nullptr, EVP_sha1(), nullptr, pk);
    EXPECT_EQ(EVP_DigestVerify(m, sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(text.data()),
                               text.size()), 1);
    EVP_MD_CTX_free(m);
    // And OpenSSL's signature verifies here.
    Bytes os(80);
    // In and out: the capacity going in, the signature's real length coming out, which is what the
    // verification below must be given.
    size_t oslen = os.size();
    m = EVP_MD_CTX_new();
    EVP_DigestSignInit(m, nullptr, EVP_sha1(), nullptr, pk);
    EVP_DigestSign(m, os.data(), &oslen, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EVP_MD_CTX_free(m);
    EXPECT_EQ(Zolt_dsaVerify(pub, ZOLT_DSA_HASH_DATA | ZOLT_DSA_DER, nullptr, text.data(),
                             (int32_t)text.size(), os.data(), (int32_t)oslen), 1);
  }
  EVP_PKEY_free(pk);
}

TEST_F(DsaKeys, SignatureEdgeValues) {
  Bytes h(20, 0x42), raw(40), der(48);
  // With no output buffer the call returns the size to reserve, and the digest length of 0 is not
  // objected to. Raw form is 2 · 20 bytes, DER at most 48.
  EXPECT_EQ(Zolt_dsaSign(key, 0, nullptr, h.data(), 0, nullptr), 40);
  EXPECT_EQ(Zolt_dsaSign(key, ZOLT_DSA_DER, nullptr, h.data(), 0, nullptr), 48);
  EXPECT_EQ(Zolt_dsaSign(key, 0, nullptr, h.data(), 19, raw.data()), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_dsaSign(key, 2, nullptr, h.data(), 20, raw.data()), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_dsaSign(pub, 0, nullptr, h.data(), 20, raw.data()), ZOLT_ERR_TYPE);
  ASSERT_EQ(Zolt_dsaSign(key, 0, nullptr, h.data(), 20, raw.data()), 40);
  EXPECT_EQ(Zolt_dsaVerify(pub, 0, nullptr, h.data(), 20, raw.data(), 40), 1);
  // The same r and s in DER form.
  auto* k = static_cast<const DlKey*>(key);
  uint32_t r[5], s[5];
  // The raw form is r followed by s, each big-endian and padded to 20 bytes.
  bn_readData(r, 5, raw.data(), 20);
  bn_readData(s, 5, raw.data() + 20, 20);
  // Builds the DER from the end of the buffer backwards, so each length is known before its header
  // is written: s, then r, then the SEQUENCE. bn_writeData returns the start of what it wrote and
  // puts a 0 byte before a value whose top bit is set, so a full 160-bit r starting with 0xc7
  // gives 02 15 00 c7 and so on. The body is at most 46 bytes, so one length byte is enough.
  auto make_der = [](const uint32_t* r, const uint32_t* s) {
    uint8_t buf[64];
    uint8_t* p = bn_writeData(buf + 64, 0, s, 5);
    uint8_t slen = (uint8_t)(buf + 64 - p);
    *--p = slen, *--p = 2;
    uint8_t* q = bn_writeData(p, 0, r, 5);
    uint8_t rlen = (uint8_t)(p - q);
    *--q = rlen, *--q = 2;
    uint8_t body = (uint8_t)(buf + 64 - q);
    *--q = body, *--q = 0x30;
    return Bytes(q, buf + 64);
  };
  Bytes same = make_der(r, s);
  EXPECT_EQ(Zolt_dsaVerify(pub, ZOLT_DSA_DER, nullptr, h.data(), 20, same.data(), (int32_t)same.size()), 1);
  Bytes longer = same;
  // The SEQUENCE now claims one byte more than r and s fill. The first check passes the old
  // length, so the claim runs past the input; the second includes the extra byte, which is then
  // left over after s. Both must fail.
  longer[1]++;
  longer.push_back(0);
  EXPECT_EQ(Zolt_dsaVerify(pub, ZOLT_DSA_DER, nullptr, h.data(), 20, longer.data(), (int32_t)same.size()), 0);
  EXPECT_EQ(Zolt_dsaVerify(pub, ZOLT_DSA_DER, nullptr, h.data(), 20, longer.data(), (int32_t)longer.size()), 0);
  uint32_t zero[5] = {0};
  const uint32_t* q = k->q;
  // Valid r and s lie in [1, q - 1], so 0 and q are the nearest values outside. Each pair spoils
  // one half and keeps the other from a good signature, so both range checks are exercised
  // separately.
  struct {
    const uint32_t *r, *s;
  } bad[] = {{zero, s}, {r, zero}, {q, s}, {r, q}};
  for (auto& b : bad) {
    Bytes raw2(40);
    zolt::pk::words_to_field(raw2.data(), 20, b.r, 5);
    zolt::pk::words_to_field(raw2.data() + 20, 20, b.s, 5);
    EXPECT_EQ(Zolt_dsaVerify(pub, 0, nullptr, h.data(), 20, raw2.data(), 40), 0);
    Bytes d = make_der(b.r, b.s);
    EXPECT_EQ(Zolt_dsaVerify(pub, ZOLT_DSA_DER, nullptr, h.data(), 20, d.data(), (int32_t)d.size()), 0);
  }
  // Truncated DER never reads past its length.
  for (size_t n = 0; n < same.size(); n++)
    EXPECT_EQ(Zolt_dsaVerify(pub, ZOLT_DSA_DER, nullptr, h.data(), 20, same.data(), (int32_t)n), 0);
}

// The nonce is drawn uniformly below q and is never 0: with many signatures of one digest,
// r takes as many values as there are signatures.
TEST_F(DsaKeys, NoncesDiffer) {
  // Digest and key stay the same, so r = (g^k mod p) mod q can change only through the nonce k.
  Bytes h(20, 7);
  std::vector<std::string> seen;
  for (int i = 0; i < 32; i++) {
    Bytes raw(40);
    ASSERT_EQ(Zolt_dsaSign(key, 0, nullptr, h.data(), 20, raw.data()), 40);
    seen.push_back(hex(raw.data(), 20));
  }
  // std::unique compares neighbours only, so equal values have to be sorted together first.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

// Negative selectors choose the built-in groups. For each one, two keys made without a parameter
// object exchange public values and must reach the same secret.
TEST(Dh, BuiltInGroupsAndAgreement) {
  Ctx ctx;
  struct {
    int32_t sel, bits;
    const char* tail;
  } groups[] = {{-1, 512, "ff6b1b"}, {-2, 1024, "ef5127"}, {-3, 2048, "e25cef"}};
  for (auto& g : groups) {
    Obj params;
    ASSERT_EQ(Zolt_dhParamGen(&params, ctx, g.sel), 0);
    auto* k = static_cast<const DlKey*>(params.h);
    EXPECT_EQ(bn_bitLen(k->p, k->pw), g.bits);
    // A p of g.bits bits has g.bits / 4 hex digits, so this takes the last six: from position 122
    // of 128 for 512 bits.
    EXPECT_EQ(words_hex(k->p, k->pw).substr((size_t)g.bits / 4 - 6), g.tail);
    Obj a, b;
    ASSERT_EQ(Zolt_dhKeyGen(&a, ctx, nullptr, g.sel), 0);
    ASSERT_EQ(Zolt_dhKeyGen(&b, ctx, nullptr, g.sel), 0);
    Bytes ya(g.bits / 8), yb(g.bits / 8), za(g.bits / 8), zb(g.bits / 8);
    // Without a peer value the call writes the key's own public value, padded to the size of p,
    // and returns that length.
    ASSERT_EQ(Zolt_dh(a, nullptr, 0, ya.data()), g.bits / 8);
    ASSERT_EQ(Zolt_dh(b, nullptr, 0, yb.data()), g.bits / 8);
    ASSERT_EQ(Zolt_dh(a, yb.data(), (int32_t)yb.size(), za.data()), g.bits / 8);
    ASSERT_EQ(Zolt_dh(b, ya.data(), (int32_t)ya.size(), zb.data()), g.bits / 8);
    EXPECT_EQ(za, zb);
  }
  Obj o;
  EXPECT_EQ(Zolt_dhParamGen(&o, ctx, -4), ZOLT_ERR_ARGUMENT);
}

TEST(Dh, PeerValueMustLieInTheGroup) {
  Ctx ctx;
  Obj a;
  ASSERT_EQ(Zolt_dhKeyGen(&a, ctx, nullptr, -1), 0);
  auto* k = static_cast<const DlKey*>(a.h);
  Bytes p(64), out(64);
  zolt::pk::words_to_field(p.data(), 64, k->p, k->pw);
  Bytes pm1 = p;
  // p is odd, so its last byte is not 0 and the subtraction needs no borrow.
  pm1[63] -= 1;
  Bytes zero(64, 0), one(64, 0);
  one[63] = 1;
  // These are the values next to the accepted range 2 to p - 2. 0 and p are 0 mod p, while 1 and p
  // - 1 have order 1 and 2, so the shared secret would be one of at most two known values.
  for (auto* bad : {&zero, &one, &pm1, &p})
    EXPECT_EQ(Zolt_dh(a, bad->data(), 64, out.data()), ZOLT_ERR_DATA);
  // More bytes than p has is an argument error, reported differently from a value of the right
  // length that lies outside the group.
  Bytes longer(65, 1);
  EXPECT_EQ(Zolt_dh(a, longer.data(), 65, out.data()), ZOLT_ERR_ARGUMENT);
  // A public key cannot agree.
  Bytes spki = export_key(a, ZOLT_KEY_SPKI);
  Obj pub;
  ASSERT_EQ(Zolt_importKey(&pub, ctx, ZOLT_KEY_SPKI, spki.data(), -1), 0);
  EXPECT_EQ(Zolt_getType(pub), ZOLT_T_DH_PUBLIC);
  // The peer value 1 would be refused as well, so getting the type error shows that the key's type
  // is judged first.
  EXPECT_EQ(Zolt_dh(pub, one.data(), 64, out.data()), ZOLT_ERR_TYPE);
  // DSA-style parameters have a q: values outside its subgroup are refused.
  Obj params, x, y;
  ASSERT_EQ(Zolt_dhParamGen(&params, ctx, 512), 0);
  ASSERT_EQ(Zolt_dhKeyGen(&x, ctx, params, 0), 0);
  ASSERT_EQ(Zolt_dhKeyGen(&y, ctx, params, 0), 0);
  Bytes yy(64), zx(64), zy(64), yx(64);
  Zolt_dh(y, nullptr, 0, yy.data());
  Zolt_dh(x, nullptr, 0, yx.data());
  ASSERT_EQ(Zolt_dh(x, yy.data(), 64, zx.data()), 64);
  ASSERT_EQ(Zolt_dh(y, yx.data(), 64, zy.data()), 64);
  EXPECT_EQ(zx, zy);
  // 2 passes the range check, since it lies between 1 and p - 1, which leaves the subgroup check
  // (y^q mod p must be 1) to refuse it.
  Bytes two(64, 0);
  two[63] = 2;  // generates far more than the order-q subgroup
  EXPECT_EQ(Zolt_dh(x, two.data(), 64, out.data()), ZOLT_ERR_DATA);
}

// The secret exponentiations give what the sliding-window one gives, over parameters with q,
// without q (exponent padded to the words of p) and of an odd word count, with edge and
// random exponents and bases, on the ADX and the portable products.
TEST(DlSecretExp, EqualsTheSlidingWindowPath) {
  Ctx ctx;
  std::mt19937 rnd(19);
  Bytes seed = unhex(kFipsSeed);
  int32_t counter = 105;
  Obj fips, dsa, dh512, dh2048, odd;
  ASSERT_EQ(Zolt_dsaParamGen(&fips, ctx, 512, seed.data(), &counter), 0);
  ASSERT_EQ(Zolt_dsaKeyGen(&dsa, ctx, fips, 0), 0);
  ASSERT_EQ(Zolt_dhKeyGen(&dh512, ctx, nullptr, -1), 0);
  ASSERT_EQ(Zolt_dhKeyGen(&dh2048, ctx, nullptr, -3), 0);
  // 17 words, no q: a random odd modulus is enough for the arithmetic.
  DlKey* o = zolt::pk::new_dl(&odd, ctx, ZOLT_T_DH_PRIVATE, 17, 0, true, 17);
  ASSERT_NE(o, nullptr);
  for (int i = 0; i < 17; i++) o->p[i] = rnd(), o->g[i] = rnd();
  // Montgomery arithmetic needs an odd p. The top bit makes p fill all 17 words, and clearing it
  // in g keeps g below p. The Montgomery block is derived from p, so p must be final before the
  // next line.
  o->p[0] |= 1, o->p[16] |= 0x80000000u, o->g[16] &= 0x7fffffffu;
  bn_montgomeryParams(o->mont, o->p, 17, 2);
  zolt::pk::dl_sizes(o);
  for (void* h : {dsa.h, dh512.h, dh2048.h, odd.h}) {
    auto* k = static_cast<const DlKey*>(h);
    const int32_t pw = k->pw;
    // A key without q has its q pointer set to p, so comparing the pointers tells the two kinds
    // apart.
    const bool has_q = k->q != k->p;
    std::vector<std::vector<uint32_t>> exps;
    // Private numbers of keys with q have 5 words. Without q the exponent is padded to the words
    // of p, so both a short and a full-length one are tried.
    for (int32_t xw : has_q ? std::vector<int32_t>{5} : std::vector<int32_t>{5, pw}) {
      std::vector<uint32_t> e(xw, 0);
      exps.push_back(e);  // 0
      e[0] = 1;
      exps.push_back(e);
      e[0] = 2;
      exps.push_back(e);
      // All ones fills every exponent window, while the lone top bit below leaves all later
      // windows zero.
      std::fill(e.begin(), e.end(), 0xffffffffu);
      exps.push_back(e);
      std::fill(e.begin(), e.end(), 0u);
      e[xw - 1] = 0x80000000u;
      exps.push_back(e);
      for (auto& w : e) w = rnd();
      exps.push_back(e);
    }
    if (has_q) {
      std::vector<uint32_t> qm1(k->q, k->q + 5);
      qm1[0] -= 1;  // q is odd
      exps.push_back(qm1);
      exps.emplace_back(k->x, k->x + 5);
    }
    std::vector<uint32_t> rb(pw), pm1(k->p, k->p + pw);
    for (auto& w : rb) w = rnd();
    // p has its top bit set, so clearing the top two bits of the base is enough to keep it below
    // p.
    rb[pw - 1] &= 0x3fffffffu;
    pm1[0] -= 1;
    for (bool portable : {false, true}) {
      zolt::bn64::set_portable(portable);
      for (const uint32_t* base : {(const uint32_t*)k->g, (const uint32_t*)rb.data(), (const uint32_t*)pm1.data()}) {
        for (size_t i = 0; i < exps.size(); i++) {
          const auto& e = exps[i];
          std::vector<uint32_t> want(pw), got(pw);
          bn_montgomeryExp(want.data(), base, e.data(), (int32_t)e.size(), k->p, pw, k->mont);
          // The random base and p - 1 need not have order q, so reducing an exponent mod q on the
          // way, for instance the all-ones one, would give a different result here.
          zolt::pk::dl_secret_exp(k, got.data(), base, e.data(), (int32_t)e.size());
          EXPECT_EQ(got, want) << "pw " << pw << " exponent " << i << " portable " << portable;
        }
      }
    }
    // The switch outlives this test, so it is put back for the tests that follow.
    zolt::bn64::set_portable(false);
  }
}

// Every exponentiation with a secret exponent or base takes the constant-time routine, with the
// exponent at its fixed length (5 words with q, the words of p without), also when the
// value is short; the public ones (verification, the subgroup check) keep the fast path.
TEST(DlSecretExp, SecretPathsTakeTheConstantTimeRoutine) {
  Ctx ctx;
  Bytes seed = unhex(kFipsSeed);
  int32_t counter = 105;
  Obj params, dhq;
  ASSERT_EQ(Zolt_dsaParamGen(&params, ctx, 512, seed.data(), &counter), 0);
  ASSERT_EQ(Zolt_dhParamGen(&dhq, ctx, 512), 0);
  Obj dsa, dsa2, dh1, dh2, dhq1, dhq2, imported;
  Bytes h(20, 3), sig(40), pkcs8, ya(256), yb(256), z(256), zs(256);
  // Gives d2 its type for now. The lambdas capture it by reference, and the step that makes dh2
  // sets it to the real key.
  auto* d2 = static_cast<const DlKey*>(dh2.h);
  // calls and words are the increases expected in the constant-time counters, words being the sum
  // of the exponent lengths. Signing takes two exponentiations of 5 words each, so 2 and 10;
  // verification works on public values, so 0 and 0. The steps run in order and use the objects
  // and buffers left by earlier ones.
  struct Step {
    const char* what;
    std::function<void()> run;
    uint64_t calls, words;
  } steps[] = {
      {"dsa key", [&] { ASSERT_EQ(Zolt_dsaKeyGen(&dsa, ctx, params, 0), 0); }, 1, 5},
      // g^k, and k^-1 as k^(q-2)
      {"dsa sign", [&] { ASSERT_EQ(Zolt_dsaSign(dsa, 0, nullptr, h.data(), 20, sig.data()), 40); }, 2, 10},
      {"dsa verify", [&] { ASSERT_EQ(Zolt_dsaVerify(dsa, 0, nullptr, h.data(), 20, sig.data(), 40), 1); }, 0, 0},
      {"dsa import", [&] {
         // Exporting costs no exponentiation. The one call counted comes from the import, which
         // computes y from x.
         pkcs8 = export_key(dsa, ZOLT_KEY_PKCS8);
         ASSERT_EQ(Zolt_importKey(&imported, ctx, ZOLT_KEY_PKCS8, pkcs8.data(), (int32_t)pkcs8.size()), 0);
       }, 1, 5},
      {"dh built-in keys", [&] {
         ASSERT_EQ(Zolt_dhKeyGen(&dh1, ctx, nullptr, -3), 0);
         ASSERT_EQ(Zolt_dhKeyGen(&dh2, ctx, nullptr, -3), 0);
         d2 = static_cast<const DlKey*>(dh2.h);
         // Reading out the public value adds nothing to the counters: the 2 calls are those of the
         // two key generations.
         ASSERT_EQ(Zolt_dh(dh1, nullptr, 0, ya.data()), 256);
       }, 2, 10},
      {"dh agreement, short x", [&] {
         // The structure is const but the words x points to are not, so the stored private number
         // can be overwritten in place. The key's y no longer matches x = 5, which the agreement
         // does not depend on.
         std::fill(d2->x, d2->x + d2->xw, 0u);
         d2->x[0] = 5;
         ASSERT_EQ(Zolt_dh(dh2, ya.data(), 256, zs.data()), 256);
       }, 1, 5},  // padded to the key's 5 stored words, whatever the value
      {"dh keys with q", [&] {
         ASSERT_EQ(Zolt_dhKeyGen(&dhq1, ctx, dhq, 0), 0);
         ASSERT_EQ(Zolt_dhKeyGen(&dhq2, ctx, dhq, 0), 0);
         ASSERT_EQ(Zolt_dh(dhq2, nullptr, 0, yb.data()), 64);
       }, 2, 10},
      {"dh agreement with q", [&] { ASSERT_EQ(Zolt_dh(dhq1, yb.data(), 64, z.data()), 64); }, 1, 5},
  };
  for (auto& s : steps) {
    auto before = zolt::bn64::ct_exp_stats();
    // A failed ASSERT inside the lambda leaves only the lambda, so the counters are still compared
    // and the remaining steps still run. The counters accumulate, hence the differences.
    s.run();
    auto after = zolt::bn64::ct_exp_stats();
    EXPECT_EQ(after.calls - before.calls, s.calls) << s.what;
    EXPECT_EQ(after.words - before.words, s.words) << s.what;
  }
  // The short x agreed what the sliding-window path gives.
  std::vector<uint32_t> y(64), want(64);
  bn_readData(y.data(), 64, ya.data(), 256);
  // With x = 5 this is dh1's public value to the 5th power mod p, computed from the same stored
  // words the agreement used.
  bn_montgomeryExp(want.data(), y.data(), d2->x, d2->xw, d2->p, 64, d2->mont);
  Bytes wb(256);
  zolt::pk::words_to_field(wb.data(), 256, want.data(), 64);
  EXPECT_EQ(hex(zs), hex(wb));
}

// The appendix example's x gives its y and its nonce k gives its r, through the constant-time
// path; its (r, s) for "abc" verifies.
TEST(DlSecretExp, FipsAppendixKeyAndNonce) {
  const char* g =
      "626d027839ea0a13413163a55b4cb500299d5522956cefcb3bff10f399ce2c2e71cb9de5fa24babf58e5b79521925c9c"
      "c42e9f6f464b088cc572af53e6d78802";
  const char* y =
      "19131871d75b1612a819f29d78d1b0d7346f7aa77bb62a859bfd6c5675da9d212d3a36ef1672ef660b8c7c255cc0ec74"
      "858fba33f44c06699630a76b030ee333";
  const char* x = "2070b3223dba372fde1c0ffc7b2e3b498b260614";
  const char* k = "358dad571462710f50e254cf1a376b2bdeaadfbf";
  const char* r = "8bac1ab66410435cb7181f95b16ab97c92b341c0";
  const char* s = "41e2345f1f56df2458f426d155b4ba2db6dcd8c8";
  // BN_hex2bn allocates the number because the pointer is null; the caller owns it and frees it
  // once the PKCS#8 bytes exist.
  auto bn = [](const char* h) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, h);
    return b;
  };
  BIGNUM *bp = bn(kFipsP), *bq = bn(kFipsQ), *bg = bn(g), *bx = bn(x);
  Bytes pkcs8 = dsa_pkcs8(bp, bq, bg, bx);
  ASSERT_FALSE(pkcs8.empty());
  for (BIGNUM* b : {bp, bq, bg, bx}) BN_free(b);

  Ctx ctx;
  Obj key;
  ASSERT_EQ(Zolt_importKey(&key, ctx, ZOLT_KEY_PKCS8, pkcs8.data(), (int32_t)pkcs8.size()), 0);
  auto* dk = static_cast<const DlKey*>(key.h);
  // The PKCS#8 was built without y, so this value was computed during the import as g^x mod p.
  EXPECT_EQ(words_hex(dk->y, dk->pw), y);
  uint32_t kw[5], rr[5] = {0};
  Bytes kb = unhex(k);
  bn_readData(kw, 5, kb.data(), 20);
  std::vector<uint32_t> gk(dk->pw);
  zolt::pk::dl_secret_exp(dk, gk.data(), dk->g, kw, 5);
  // Only the remainder is wanted, so the quotient is null: r = (g^k mod p) mod q.
  bn_div_qr(nullptr, rr, gk.data(), dk->pw, dk->q, 5);
  EXPECT_EQ(words_hex(rr, 5), r);
  Bytes sig = unhex(std::string(r) + s);
  EXPECT_EQ(Zolt_dsaVerify(key, ZOLT_DSA_HASH_DATA, nullptr, "abc", 3, sig.data(), 40), 1);
}

// The nonce's inverse k^(q-2) through the constant-time routine is the extended Euclid's
// k^-1 mod q, for edge and random k below a generated and the appendix's q.
TEST(DsaNonceInverse, FermatEqualsEuclid) {
  Ctx ctx;
  Obj params;
  ASSERT_EQ(Zolt_dsaParamGen(&params, ctx, 512, nullptr, nullptr), 0);
  uint32_t fips[5];
  Bytes fq = unhex(kFipsQ);
  bn_readData(fips, 5, fq.data(), 20);
  std::mt19937 rng(7);
  const uint32_t* qs[] = {static_cast<const DlKey*>(params.h)->q, fips};
  for (const uint32_t* q : qs) {
    uint32_t qm2[5], block[6];
    // For prime q, k^(q-1) = 1 mod q, so k^(q-2) is the inverse of k. With q = 7 and k = 3: 3^5 =
    // 243 = 5 mod 7, and 3 · 5 = 15 = 1 mod 7.
    bn_sub_1(qm2, q, 5, 2);
    bn_montgomeryParams(block, q, 5, 2);
    // Small values, a full low word, and 2^128, whose lower four words are all zero. q - 1, which
    // is its own inverse, and q - 2 are added below.
    std::vector<std::array<uint32_t, 5>> ks = {{1}, {2}, {3}, {0xffffffffu}, {0, 0, 0, 0, 1}};
    std::array<uint32_t, 5> e;
    bn_sub_1(e.data(), q, 5, 1);
    ks.push_back(e);
    bn_sub_1(e.data(), q, 5, 2);
    ks.push_back(e);
    for (int i = 0; i < 40; i++) {
      for (auto& w : e) w = rng();
      // Reduces the random value below q. The dividend is a temporary copy, so the remainder can
      // be written over e; the copy lives until the call has returned.
      bn_div_qr(nullptr, e.data(), std::array<uint32_t, 5>(e).data(), 5, q, 5);
      // 0 has no inverse and is left out.
      if (bn_trimDigits(e.data(), 5)) ks.push_back(e);
    }
    for (auto& k : ks) {
      uint32_t want[5], got[5];
      // A positive result means an inverse exists; without one bn_modinv returns 0 and want could
      // not be compared.
      ASSERT_EQ(bn_modinv(want, k.data(), 5, q, 5) > 0, true);
      zolt::bn64::mont_exp_ct(got, k.data(), qm2, 5, q, 5, block);
      EXPECT_EQ(words_hex(got, 5), words_hex(want, 5)) << words_hex(k.data(), 5);
    }
  }
}

// Imported parameters whose q is not prime (two 80-bit primes), with g of order q: Fermat's
// inverse is wrong there, and the signatures still verify, as they did with Euclid's.
TEST(DsaNonceInverse, CompositeQStillSigns) {
  BN_CTX* bc = BN_CTX_new();
  BIGNUM *q1 = BN_new(), *q2 = BN_new(), *q = BN_new(), *add = BN_new(), *one = BN_new(),
         *p = BN_new(), *e = BN_new(), *g = BN_new(), *x = BN_new();
  ASSERT_EQ(BN_generate_prime_ex(q1, 80, 0, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(BN_generate_prime_ex(q2, 80, 0, nullptr, nullptr, nullptr), 1);
  BN_mul(q, q1, q2, bc);
  // add = 2q, so the search below yields p = 1 + 2q · j: p is odd and q divides p - 1, although q
  // itself is composite.
  BN_lshift1(add, q);
  BN_one(one);
  ASSERT_EQ(BN_generate_prime_ex(p, 512, 0, add, one, nullptr), 1);  // p = 1 mod 2q
  BN_sub(e, p, one);
  // e = (p - 1) / q is exact, so g = 2^e satisfies g^q = 2^(p-1) = 1 mod p. If g came out as 1 it
  // would be useless as a generator, which the assertion below excludes.
  BN_div(e, nullptr, e, q, bc);
  BN_set_word(g, 2);
  BN_mod_exp(g, g, e, p, bc);
  ASSERT_FALSE(BN_is_one(g));
  BN_rand_range(x, q);
  Bytes pkcs8 = dsa_pkcs8(p, q, g, x);
  for (BIGNUM* b : {q1, q2, q, add, one, p, e, g, x}) BN_free(b);
  BN_CTX_free(bc);
  ASSERT_FALSE(pkcs8.empty());
  Ctx ctx;
  Obj key;
  // The import accepts these parameters, so a composite q does reach the signing code.
  ASSERT_EQ(Zolt_importKey(&key, ctx, ZOLT_KEY_PKCS8, pkcs8.data(), (int32_t)pkcs8.size()), 0);
  Bytes h(20, 0x5a), sig(40);
  for (int i = 0; i < 8; i++) {
    h[0] = (uint8_t)i;
    // With composite q, k^(q-2) is in general not the inverse: for q = 15 and k = 2, 2^13 = 2 mod
    // 15, and 2 · 2 = 4 rather than 1. A signature made with such a value would fail the
    // verification below, so signing has to end up with a true inverse. Eight digests give eight
    // different nonces a chance to show it.
    ASSERT_EQ(Zolt_dsaSign(key, 0, nullptr, h.data(), 20, sig.data()), 40);
    EXPECT_EQ(Zolt_dsaVerify(key, 0, nullptr, h.data(), 20, sig.data(), 40), 1) << i;
  }
}

}  // namespace
