// RSA: key generation, the paddings and signature formats at their size limits, the CRT and
// plain private operations, OpenSSL as the outside PKCS#1 oracle, and every Wycheproof case of
// the PKCS#1 v1.5 encryption, OAEP and signature files.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <random>
#include <thread>

#include "bn64.h"
#include "pk_internal.h"
#include "pk_test_util.h"

namespace {

const uint8_t kE65537[] = {0x02, 0x03, 0x01, 0x00, 0x01};

struct RsaFixture : ::testing::Test {
  static void* ctx;
  static void* key1024;  // private
  static void* pub1024;
  static void SetUpTestSuite() {
    Zolt_getDefaultContext(&ctx);
    ASSERT_EQ(Zolt_rsaKeyGen(&key1024, ctx, 1024, kE65537), 0);
    Bytes spki = export_key(key1024, ZOLT_KEY_SPKI);
    ASSERT_EQ(Zolt_importKey(&pub1024, ctx, ZOLT_KEY_SPKI, spki.data(), (int32_t)spki.size()), 0);
  }
  static void TearDownTestSuite() {
    Zolt_dispose(&key1024);
    Zolt_dispose(&pub1024);
    Zolt_dispose(&ctx);
  }
};
void* RsaFixture::ctx = nullptr;
void* RsaFixture::key1024 = nullptr;
void* RsaFixture::pub1024 = nullptr;

EVP_PKEY* to_openssl(const void* key) {
  Bytes der = export_key(key, ZOLT_KEY_PKCS8);
  const uint8_t* p = der.data();
  return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, (long)der.size());
}

TEST_F(RsaFixture, KeyGenerationSizesAndArguments) {
  auto* k = static_cast<const zolt::pk::RsaKey*>(key1024);
  EXPECT_EQ(bn_bitLen(k->n, k->nw), 1024);
  EXPECT_EQ(getsize(key1024, 0), 128);
  EXPECT_EQ(getsize(key1024, 1), 1024);
  EXPECT_GT(bn_cmp(k->p, k->q, k->h), 0);
  Obj o;
  EXPECT_EQ(Zolt_rsaKeyGen(&o, ctx, 32, kE65537), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_rsaKeyGen(&o, ctx, 1023, kE65537), ZOLT_ERR_ARGUMENT);
  const uint8_t even[] = {0x02, 0x01, 0x04};
  EXPECT_EQ(Zolt_rsaKeyGen(&o, ctx, 512, even), ZOLT_ERR_ARGUMENT);
  Ctx unseeded(false);
  EXPECT_EQ(Zolt_rsaKeyGen(&o, unseeded, 512, kE65537), ZOLT_ERR_NO_RANDOM);
  // Tiny keys make equal primes likely; none may come out.
  const uint8_t three[] = {0x02, 0x01, 0x03};
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(Zolt_rsaKeyGen(&o, ctx, 34, three), 0);
    auto* s = static_cast<const zolt::pk::RsaKey*>(o.h);
    ASSERT_NE(bn_cmp(s->p, s->q, s->h), 0);
    EXPECT_EQ(bn_bitLen(s->n, s->nw), 34);
  }
}

TEST_F(RsaFixture, EncryptionLimitsAndRoundTrips) {
  Bytes msg(120, 0x5a), out(128), back(128);
  struct {
    uint32_t mode;
    int32_t ok, too_long, err;
  } cases[] = {{ZOLT_RSA_PKCS1, 116, 117, ZOLT_ERR_SIZE}, {ZOLT_RSA_OAEP, 86, 87, ZOLT_ERR_LENGTH}};
  for (auto& c : cases) {
    EXPECT_EQ(Zolt_rsaEncrypt(pub1024, c.mode, nullptr, msg.data(), c.ok, out.data()), 128);
    EXPECT_EQ(Zolt_rsaDecrypt(key1024, c.mode, nullptr, out.data(), 128, back.data()), c.ok);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + c.ok), Bytes(msg.begin(), msg.begin() + c.ok));
    EXPECT_EQ(Zolt_rsaEncrypt(pub1024, c.mode, nullptr, msg.data(), c.too_long, out.data()), c.err);
    // An empty message is a message.
    EXPECT_EQ(Zolt_rsaEncrypt(pub1024, c.mode, nullptr, msg.data(), 0, out.data()), 128);
    EXPECT_EQ(Zolt_rsaDecrypt(key1024, c.mode, nullptr, out.data(), 128, back.data()), 0);
  }
  EXPECT_EQ(Zolt_rsaEncrypt(pub1024, 0, nullptr, msg.data(), 0, nullptr), 128);
  EXPECT_EQ(Zolt_rsaEncrypt(pub1024, 0x10, nullptr, msg.data(), 1, out.data()), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_rsaDecrypt(pub1024, 0, nullptr, out.data(), 128, back.data()), ZOLT_ERR_TYPE);
  EXPECT_EQ(Zolt_rsaDecrypt(key1024, 0, nullptr, out.data(), 127, back.data()), ZOLT_ERR_SIZE);
  // Padding needs randomness: a key from an unseeded context cannot pad.
  Ctx unseeded(false);
  Obj pub;
  Bytes spki = export_key(pub1024, ZOLT_KEY_SPKI);
  ASSERT_EQ(Zolt_importKey(&pub, unseeded, ZOLT_KEY_SPKI, spki.data(), -1), 0);
  EXPECT_EQ(Zolt_rsaEncrypt(pub, ZOLT_RSA_PKCS1, nullptr, msg.data(), 10, out.data()), ZOLT_ERR_NO_RANDOM);
  EXPECT_EQ(Zolt_rsaEncrypt(pub, ZOLT_RSA_RAW, nullptr, msg.data(), 10, out.data()), 128);
}

// Hand-made type-2 blocks: exactly 8 padding bytes decrypt, 7 are an error (not "0 bytes",
// which a caller cannot tell from an empty message).
TEST_F(RsaFixture, Pkcs1DecryptionFailureIsAnError) {
  for (int pad : {8, 7, 0}) {
    Bytes block(128, 0x11);
    block[0] = 0;
    block[1] = 2;
    block[2 + pad] = 0;
    Bytes ct(128), out(128);
    ASSERT_EQ(Zolt_rsaEncrypt(pub1024, ZOLT_RSA_RAW, nullptr, block.data(), 128, ct.data()), 128);
    int32_t r = Zolt_rsaDecrypt(key1024, ZOLT_RSA_PKCS1, nullptr, ct.data(), 128, out.data());
    if (pad == 8)
      EXPECT_EQ(r, 128 - 11);
    else
      EXPECT_EQ(r, ZOLT_ERR_DATA) << pad;
  }
  Bytes block(128, 0x11), ct(128), out(128);
  block[0] = 0;
  block[1] = 1;  // wrong block type
  block[20] = 0;
  Zolt_rsaEncrypt(pub1024, ZOLT_RSA_RAW, nullptr, block.data(), 128, ct.data());
  EXPECT_EQ(Zolt_rsaDecrypt(key1024, ZOLT_RSA_PKCS1, nullptr, ct.data(), 128, out.data()), ZOLT_ERR_DATA);
}

TEST_F(RsaFixture, Pkcs1SignaturesMatchOpenSsl) {
  EVP_PKEY* pk = to_openssl(key1024);
  ASSERT_NE(pk, nullptr);
  struct {
    uint32_t sel;
    const EVP_MD* md;
  } cases[] = {{ZOLT_HASH_MD5, EVP_md5()},       {ZOLT_HASH_SHA1, EVP_sha1()},
               {ZOLT_HASH_SHA256, EVP_sha256()}, {ZOLT_HASH_SHA384, EVP_sha384()},
               {ZOLT_HASH_SHA512, EVP_sha512()}};
  const std::string text = "signed by zolt";
  for (auto& c : cases) {
    Bytes sig(128);
    ASSERT_EQ(Zolt_rsaSign(key1024, ZOLT_RSA_PKCS1 | c.sel | ZOLT_HASH_DATA, nullptr, text.data(),
                           (int32_t)text.size(), sig.data()), 128);
    Bytes ref(256);
    size_t reflen = ref.size();
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_DigestSignInit(m, nullptr, c.md, nullptr, pk);
    EVP_DigestSign(m, ref.data(), &reflen, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EVP_MD_CTX_free(m);
    ref.resize(reflen);
    EXPECT_EQ(hex(sig), hex(ref)) << c.sel;
    EXPECT_EQ(Zolt_rsaVerify(pub1024, ZOLT_RSA_PKCS1 | c.sel | ZOLT_HASH_DATA, nullptr, text.data(),
                             (int32_t)text.size(), sig.data(), 128), 1);
    sig[50] ^= 1;
    EXPECT_EQ(Zolt_rsaVerify(pub1024, ZOLT_RSA_PKCS1 | c.sel | ZOLT_HASH_DATA, nullptr, text.data(),
                             (int32_t)text.size(), sig.data(), 128), 0);
  }
  EVP_PKEY_free(pk);
  Bytes digest(21, 1), sig(128);
  EXPECT_EQ(Zolt_rsaSign(key1024, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, nullptr, digest.data(), 21, sig.data()),
            ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_rsaSign(key1024, ZOLT_RSA_PKCS1 | 1, nullptr, digest.data(), 20, sig.data()), ZOLT_ERR_ARGUMENT);
  ASSERT_EQ(Zolt_rsaSign(key1024, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, nullptr, digest.data(), 20, sig.data()), 128);
  EXPECT_EQ(Zolt_rsaVerify(pub1024, ZOLT_RSA_PKCS1 | ZOLT_HASH_SHA1, nullptr, digest.data(), 20, sig.data(), 127), 0);
  EXPECT_EQ(Zolt_rsaSign(pub1024, ZOLT_RSA_PKCS1, nullptr, digest.data(), 20, sig.data()), ZOLT_ERR_TYPE);
  // Raw and bare PKCS#1 (selector 0) of any data length.
  for (uint32_t mode : {ZOLT_RSA_RAW, ZOLT_RSA_PKCS1}) {
    ASSERT_EQ(Zolt_rsaSign(key1024, mode, nullptr, digest.data(), 17, sig.data()), 128);
    EXPECT_EQ(Zolt_rsaVerify(pub1024, mode, nullptr, digest.data(), 17, sig.data(), 128), 1);
    EXPECT_EQ(Zolt_rsaVerify(pub1024, mode, nullptr, digest.data(), 16, sig.data(), 128), 0);
  }
}

TEST_F(RsaFixture, Iso9796Signatures) {
  Bytes data(65), sig(128), b(128);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 3);
  EXPECT_EQ(Zolt_rsaSign(key1024, ZOLT_RSA_ISO9796, nullptr, data.data(), 65, sig.data()), ZOLT_ERR_SIZE);
  for (int32_t z : {1, 20, 64}) {
    ASSERT_EQ(Zolt_rsaSign(key1024, ZOLT_RSA_ISO9796, nullptr, data.data(), z, sig.data()), 128);
    EXPECT_EQ(Zolt_rsaVerify(pub1024, ZOLT_RSA_ISO9796, nullptr, data.data(), z, sig.data(), 128), 1);
    ASSERT_EQ(_Zolt_rsa(pub1024, 0x40, b.data(), sig.data()), 128);
    EXPECT_EQ(b[127] & 15, 6);
    data[0] ^= 1;
    EXPECT_EQ(Zolt_rsaVerify(pub1024, ZOLT_RSA_ISO9796, nullptr, data.data(), z, sig.data(), 128), 0);
    data[0] ^= 1;
  }
}

// The private operation agrees with and without the prime factors (a key imported from a
// PKCS#1 encoding whose factors are zero), and with a key completed from e, p and q alone.
TEST_F(RsaFixture, CrtAndPlainPrivateOperationsAgree) {
  Zolt_material m[8];
  Bytes pkcs1 = export_key(key1024, ZOLT_KEY_PKCS1);
  ASSERT_EQ(Zolt_key_decodeMaterial(pkcs1.data(), (int32_t)pkcs1.size(), m), 0);
  const uint8_t zero = 0;
  Zolt_material plain[8] = {m[0], m[1], m[2], {&zero, 1}, {&zero, 1}, {&zero, 1}, {&zero, 1}, {&zero, 1}};
  Zolt_material partial[8] = {{&zero, 1}, m[1], {&zero, 1}, m[3], m[4], {&zero, 1}, {&zero, 1}, {&zero, 1}};
  Bytes in(128), a(128), b(128);
  for (size_t i = 1; i < in.size(); i++) in[i] = (uint8_t)(i * 31);
  ASSERT_EQ(_Zolt_rsa(key1024, 1, a.data(), in.data()), 128);
  for (auto* mat : {plain, partial}) {
    Bytes enc(2000);
    int32_t start = Zolt_key_encodeMaterial(4, enc.data(), (int32_t)enc.size(), mat);
    ASSERT_GE(start, 0);
    Obj k;
    ASSERT_EQ(Zolt_importKey(&k, ctx, ZOLT_KEY_PKCS1, enc.data() + start, (int32_t)enc.size() - start), 0);
    ASSERT_EQ(_Zolt_rsa(k, 1, b.data(), in.data()), 128);
    EXPECT_EQ(a, b);
    EXPECT_EQ(Zolt_compare(key1024, k), mat == partial ? 3 : 1);
  }
  // An even modulus is no key: refused (with or without the primes), while the public half
  // of one still imports.
  Bytes even_n(m[0].data, m[0].data + m[0].len);
  even_n.back() &= 0xfe;
  Zolt_material even_plain[8] = {{even_n.data(), (int32_t)even_n.size()}, m[1], m[2], {&zero, 1}, {&zero, 1},
                                 {&zero, 1}, {&zero, 1}, {&zero, 1}};
  Zolt_material even_crt[8] = {{even_n.data(), (int32_t)even_n.size()}, m[1], m[2], m[3], m[4], m[5], m[6], m[7]};
  for (auto* mat : {even_plain, even_crt}) {
    Bytes enc(2000);
    int32_t start = Zolt_key_encodeMaterial(4, enc.data(), (int32_t)enc.size(), mat);
    ASSERT_GE(start, 0);
    Obj k;
    EXPECT_EQ(Zolt_importKey(&k, ctx, ZOLT_KEY_PKCS1, enc.data() + start, (int32_t)enc.size() - start),
              ZOLT_ERR_DATA);
    EXPECT_EQ(k.h, nullptr);
  }
  Bytes fields;
  for (const Zolt_material& f : {Zolt_material{even_n.data(), (int32_t)even_n.size()}, m[1]}) {
    fields.push_back((uint8_t)(f.len >> 8));
    fields.push_back((uint8_t)f.len);
    fields.insert(fields.end(), f.data, f.data + f.len);
  }
  {
    Obj k;
    EXPECT_EQ(Zolt_importKey(&k, ctx, ZOLT_KEY_FIELDS, fields.data(), (int32_t)fields.size()), 0);
  }
  // Input at or above the modulus is refused rather than silently reduced.
  Bytes big(128, 0xff);
  EXPECT_EQ(_Zolt_rsa(key1024, 1, a.data(), big.data()), ZOLT_ERR_SIZE);
  EXPECT_EQ(Zolt_isKeyPair(key1024, pub1024), 1);
  EXPECT_EQ(Zolt_isKeyPair(pub1024, key1024), 1);
  EXPECT_EQ(Zolt_isKeyPair(pub1024, pub1024), 0);
  EXPECT_EQ(Zolt_compare(pub1024, key1024), 2);
  EXPECT_EQ(Zolt_compare(key1024, pub1024), 0);
}

// y^d mod n from OpenSSL, the k-byte block in and out.
Bytes openssl_raw_private(EVP_PKEY* pk, const Bytes& in) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(pk, nullptr);
  EVP_PKEY_decrypt_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
  Bytes out(in.size());
  size_t n = out.size();
  if (EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size()) <= 0) out.clear();
  EVP_PKEY_CTX_free(c);
  return out;
}

// Zolt's key from encoded material, with one value (index `swap`) replaced.
void* key_from_material(const void* key, void* ctx, int swap = -1, Zolt_material with = {}) {
  Zolt_material m[8];
  Bytes pkcs1 = export_key(key, ZOLT_KEY_PKCS1);
  if (Zolt_key_decodeMaterial(pkcs1.data(), (int32_t)pkcs1.size(), m) != 0) return nullptr;
  if (swap >= 0) m[swap] = with;
  Bytes enc(4000);
  int32_t start = Zolt_key_encodeMaterial(4, enc.data(), (int32_t)enc.size(), m);
  void* k = nullptr;
  if (start < 0 || Zolt_importKey(&k, ctx, ZOLT_KEY_PKCS1, enc.data() + start, (int32_t)enc.size() - start) < 0)
    return nullptr;
  return k;
}

// Edge blocks (0, 1, 2, n - 2, n - 1) and random ones below n.
std::vector<Bytes> private_inputs(const void* key, int randoms, uint32_t seed) {
  auto* k = static_cast<const zolt::pk::RsaKey*>(key);
  Bytes n(k->k);
  zolt::pk::words_to_field(n.data(), k->k, k->n, k->nw);
  std::vector<Bytes> out;
  for (int v : {0, 1, 2}) {
    Bytes b(n.size(), 0);
    b.back() = (uint8_t)v;
    out.push_back(b);
  }
  for (int v : {2, 1}) {
    Bytes b = n;
    // n - v with the borrow carried: an odd n may end in 0x01.
    int borrow = v;
    for (size_t i = b.size(); borrow && i-- > 0;) {
      int x = b[i] - borrow;
      borrow = x < 0;
      b[i] = (uint8_t)(x + (borrow ? 256 : 0));
    }
    out.push_back(b);
  }
  std::mt19937 g(seed);
  for (int i = 0; i < randoms; i++) {
    Bytes b(n.size());
    for (auto& x : b) x = (uint8_t)g();
    b[0] = (uint8_t)(b[0] % n[0]);
    out.push_back(b);
  }
  return out;
}

// The private operation (blinded, with the constant-time exponentiation) gives OpenSSL's raw
// result on edge and random inputs, over more uses than one blinding pair serves: for a key
// with even and one with odd word counts, without its prime factors, with a public exponent
// that does not belong to its private half (the blinding cannot be undone with it, so the
// plain private result must still come out), and in several threads at once.
TEST_F(RsaFixture, BlindedPrivateOperationMatchesOpenSsl) {
  Obj odd;
  ASSERT_EQ(Zolt_rsaKeyGen(&odd, ctx, 1056, kE65537), 0);
  ASSERT_EQ(static_cast<const zolt::pk::RsaKey*>(odd.h)->nw % 2, 1);
  const uint8_t zero = 0, three = 3;
  struct Case {
    const char* name;
    const void* base;  // the key OpenSSL computes with
    void* zolt;
    bool blinds;
  } cases[] = {
      {"crt 1024", key1024, key1024, true},
      {"crt 1056", odd.h, odd.h, true},
      {"no factors", key1024, key_from_material(key1024, ctx, 3, {&zero, 1}), true},
      {"foreign e", key1024, key_from_material(key1024, ctx, 1, {&three, 1}), false},
  };
  ASSERT_NE(cases[2].zolt, nullptr);
  ASSERT_EQ(static_cast<const zolt::pk::RsaKey*>(cases[2].zolt)->h, 0);
  for (auto& c : cases) {
    ASSERT_NE(c.zolt, nullptr) << c.name;
    EVP_PKEY* pk = to_openssl(c.base);
    ASSERT_NE(pk, nullptr) << c.name;
    auto* k = static_cast<const zolt::pk::RsaKey*>(c.zolt);
    int refused = 0;
    const auto inputs = private_inputs(c.base, 40, 3);
    for (const Bytes& in : inputs) {
      const Bytes want = openssl_raw_private(pk, in);
      Bytes got(in.size());
      ASSERT_EQ(_Zolt_rsa(c.zolt, 1, got.data(), in.data()), (int32_t)in.size()) << c.name;
      EXPECT_EQ(hex(got), hex(want)) << c.name << " " << hex(in);
      // The blinded computation itself, which the public check would otherwise mend; with a
      // foreign e only the input 0 survives the blinding.
      std::vector<uint32_t> y(k->nw), m(k->nw);
      bn_readData(y.data(), k->nw, in.data(), k->k);
      if (!zolt::pk::rsa_private_blinded(k, m.data(), y.data())) {
        refused++;
        continue;
      }
      zolt::pk::words_to_field(got.data(), k->k, m.data(), k->nw);
      EXPECT_EQ(hex(got), hex(want)) << c.name << " " << hex(in);
    }
    EXPECT_EQ(refused, c.blinds ? 0 : (int)inputs.size() - 1) << c.name;
    EVP_PKEY_free(pk);
  }
  for (int i = 2; i < 4; i++) Zolt_dispose(&cases[i].zolt);

  EVP_PKEY* pk = to_openssl(key1024);
  auto inputs = private_inputs(key1024, 60, 9);
  std::vector<Bytes> want;
  for (auto& in : inputs) want.push_back(openssl_raw_private(pk, in));
  EVP_PKEY_free(pk);
  // New threads start with empty per-thread moduli, so the second pass makes them, and runs
  // every product, on the portable loops.
  for (bool portable : {false, true}) {
    zolt::bn64::set_portable(portable);
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < inputs.size(); i++) {
          Bytes got(128);
          _Zolt_rsa(key1024, 1, got.data(), inputs[(i + 7 * t) % inputs.size()].data());
          wrong[t] += got != want[(i + 7 * t) % inputs.size()];
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0)) << portable;
  }
  zolt::bn64::set_portable(false);
}

TEST(RsaWycheproof, Pkcs1Decryption) {
  int declared;
  auto cases = wycheproof("rsa_pkcs1_2048_test.json", &declared);
  ASSERT_EQ((int)cases.size(), declared);
  Ctx ctx;
  Bytes lastkey;
  Obj key;
  int valid = 0;
  for (auto& c : cases) {
    if (c.key != lastkey) {
      Zolt_dispose(&key);
      ASSERT_EQ(Zolt_importKey(&key, ctx, ZOLT_KEY_PKCS8, c.key.data(), (int32_t)c.key.size()), 0);
      lastkey = c.key;
    }
    Bytes out(256);
    int32_t r = Zolt_rsaDecrypt(key, ZOLT_RSA_PKCS1, nullptr, c.data.data(), (int32_t)c.data.size(), out.data());
    if (c.result == "valid") {
      valid++;
      ASSERT_GE(r, 0) << c.id;
      EXPECT_EQ(Bytes(out.begin(), out.begin() + r), c.msg) << c.id;
    } else {
      EXPECT_TRUE(ZOLT_IS_ERROR(r)) << c.id << " " << r;
    }
  }
  EXPECT_GT(valid, 0);
}

TEST(RsaWycheproof, OaepDecryption) {
  int declared;
  auto cases = wycheproof("rsa_oaep_2048_sha1_mgf1sha1_test.json", &declared);
  ASSERT_EQ((int)cases.size(), declared);
  Ctx ctx;
  Obj key;
  ASSERT_FALSE(cases.empty());
  ASSERT_EQ(Zolt_importKey(&key, ctx, ZOLT_KEY_PKCS8, cases[0].key.data(), (int32_t)cases[0].key.size()), 0);
  for (auto& c : cases) {
    Bytes out(256);
    int32_t r = Zolt_rsaDecrypt(key, ZOLT_RSA_OAEP, nullptr, c.data.data(), (int32_t)c.data.size(), out.data());
    // The library's OAEP has an empty label: a ciphertext made with a label must not open.
    if (c.result == "valid" && c.label.empty()) {
      ASSERT_GE(r, 0) << c.id;
      EXPECT_EQ(Bytes(out.begin(), out.begin() + r), c.msg) << c.id;
    } else {
      EXPECT_TRUE(ZOLT_IS_ERROR(r)) << c.id << " " << r;
    }
  }
}

TEST(RsaWycheproof, Pkcs1Signatures) {
  struct {
    const char* file;
    uint32_t sel;
  } files[] = {{"rsa_signature_2048_sha256_test.json", ZOLT_HASH_SHA256},
               {"rsa_signature_2048_sha512_test.json", ZOLT_HASH_SHA512}};
  Ctx ctx;
  for (auto& f : files) {
    int declared;
    auto cases = wycheproof(f.file, &declared);
    ASSERT_EQ((int)cases.size(), declared) << f.file;
    Bytes lastkey;
    Obj key;
    for (auto& c : cases) {
      if (c.key != lastkey) {
        Zolt_dispose(&key);
        ASSERT_EQ(Zolt_importKey(&key, ctx, ZOLT_KEY_SPKI, c.key.data(), (int32_t)c.key.size()), 0);
        lastkey = c.key;
      }
      int32_t r = Zolt_rsaVerify(key, ZOLT_RSA_PKCS1 | f.sel | ZOLT_HASH_DATA, nullptr, c.msg.data(),
                                 (int32_t)c.msg.size(), c.data.data(), (int32_t)c.data.size());
      if (c.result == "valid")
        EXPECT_EQ(r, 1) << f.file << " " << c.id;
      else if (c.result == "invalid")
        EXPECT_EQ(r, 0) << f.file << " " << c.id;
      else
        EXPECT_TRUE(r == 0 || r == 1) << f.file << " " << c.id;
    }
  }
}

}  // namespace
