// AES, DES and triple DES against published vectors (FIPS 197, SP 800-38A, SP 800-67 and the
// NBS/SP 800-20 known answers), the Wycheproof AES-CBC file and OpenSSL on random keys, IVs and
// lengths; the bulk-function and cipher-object rules; portable and accelerated paths.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "util.h"

namespace {

// The caller owns the returned schedule and must dispose of it, directly or through a cipher
// object. The check is an EXPECT because a fatal gtest assertion cannot be used in a function that
// returns a value.
void* aes_key(const Bytes& k, int block = 16) {
  void* h = nullptr;
  EXPECT_EQ(Zolt_aesKey(&h, nullptr, 0, k.data(), (int32_t)k.size(), block), 0);
  return h;
}
// The key length alone selects the variant: 8 bytes for single DES, 16 or 24 for triple DES.
// Ownership is as for aes_key.
void* des_key(const Bytes& k) {
  void* h = nullptr;
  EXPECT_EQ(Zolt_desKey(&h, nullptr, 0, k.data(), (int32_t)k.size()), 0);
  return h;
}

// Runs the bulk function over `in`; `iv` empty = ECB.
Bytes run(Zolt_BulkFn fn, void* key, int mode, Bytes iv, const Bytes& in) {
  // iv is taken by value because the bulk function writes the chaining value back into its buffer.
  // The caller's copy stays intact, so the same IV can be given to the decrypting call.
  Bytes out(in.size());
  int32_t r = fn(key, mode, iv.empty() ? nullptr : iv.data(), in.data(), out.data(), (int32_t)in.size());
  EXPECT_GT(r, 0);
  return out;
}

TEST(ZoltAes, PublishedVectors) {
  const std::string sp_pt =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
      "f69f2445df4f9b17ad2b417be66c3710";
  const std::string sp_iv = "000102030405060708090a0b0c0d0e0f";
  // pt is a std::string since some rows share the long sp_pt, while iv points into sp_iv, which
  // therefore has to outlive the table.
  struct V {
    const char* key;
    const char* iv;
    std::string pt;
    const char* ct;
  };
  const V cases[] = {
      // FIPS 197 appendices B and C.
      {"2b7e151628aed2a6abf7158809cf4f3c", "", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      // SP 800-38A F.1.1, F.2.1, F.2.3, F.2.5.
      {"2b7e151628aed2a6abf7158809cf4f3c", "", sp_pt,
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed030688"
       "7b0c785e27e8ad3f8223207104725dd4"},
      {"2b7e151628aed2a6abf7158809cf4f3c", sp_iv.c_str(), sp_pt,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22229516"
       "3ff1caa1681fac09120eca307586e1a7"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", sp_iv.c_str(), sp_pt,
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e0"
       "08b0e27988598881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", sp_iv.c_str(), sp_pt,
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461"
       "b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  both_paths([&](const char* path) {
    for (const auto& v : cases) {
      // The schedule is made anew inside the callback, so key setup runs under the same path as
      // the blocks it is used for.
      void* k = aes_key(unhex(v.key));
      Bytes pt = unhex(v.pt), iv = unhex(v.iv);
      EXPECT_EQ(hex(run(Zolt_aes, k, 0, iv, pt)), v.ct) << v.key << " " << path;
      EXPECT_EQ(hex(run(Zolt_aes, k, 1, iv, unhex(v.ct))), v.pt) << v.key << " " << path;
      Zolt_dispose(&k);
    }
  });
}

TEST(ZoltDes, PublishedVectors) {
  // An empty iv selects ECB through run(). The key's length picks the cipher: 16 hex digits are 8
  // bytes and single DES, 48 are 24 bytes and three keys.
  struct V {
    const char* key;
    const char* iv;
    const char* pt;
    const char* ct;
  };
  const V cases[] = {
      {"133457799bbcdff1", "", "0123456789abcdef", "85e813540f0ab405"},
      {"0123456789abcdef", "", "4e6f772069732074", "3fa40e8a984d4815"},
      // NBS variable-plaintext and variable-key known answers (SP 800-20 tables).
      {"0101010101010101", "", "8000000000000000", "95f8a5e5dd31d900"},
      {"0101010101010101", "", "4000000000000000", "dd7f121ca5015619"},
      {"8001010101010101", "", "0000000000000000", "95a8d72813daa94d"},
      // SP 800-67 triple-DES example (three keys, ECB).
      {"0123456789abcdef23456789abcdef01456789abcdef0123", "",
       "54686520717566636b2062726f776e20666f78206a756d70", "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
  };
  for (const auto& v : cases) {
    void* k = des_key(unhex(v.key));
    EXPECT_EQ(hex(run(Zolt_des, k, 0, unhex(v.iv), unhex(v.pt))), v.ct) << v.key;
    EXPECT_EQ(hex(run(Zolt_des, k, 1, unhex(v.iv), unhex(v.ct))), v.pt) << v.key;
    Zolt_dispose(&k);
  }
}

// OpenSSL as the oracle. Single DES is run as three-key EDE with one key repeated three
// times, which is DES itself, so no legacy provider is needed.
struct Mode {
  // Used as the OpenSSL name for AES only. For DES openssl() substitutes a three-key name, and
  // this one just labels failures.
  const char* name;
  bool aes;
  // In bytes, with the DES parity bits counted: 8, 16 or 24 for DES.
  int keyLen;
  bool cbc;
};
const Mode kModes[] = {
    {"aes-128-ecb", true, 16, false}, {"aes-128-cbc", true, 16, true}, {"aes-192-ecb", true, 24, false},
    {"aes-192-cbc", true, 24, true},  {"aes-256-ecb", true, 32, false}, {"aes-256-cbc", true, 32, true},
    {"des-ecb", false, 8, false},     {"des-cbc", false, 8, true},      {"des-ede-ecb", false, 16, false},
    {"des-ede-cbc", false, 16, true}, {"des-ede3-ecb", false, 24, false}, {"des-ede3-cbc", false, 24, true},
};

// key and iv come in the form the library under test takes, and this function converts them to
// what OpenSSL needs. iv is ignored for ECB.
Bytes openssl(const Mode& m, const Bytes& key, const Bytes& iv, const Bytes& in, bool enc) {
  Bytes k = key;
  std::string name = m.name;
  if (!m.aes) {
    // Both inserts belong to the if, joined by the comma operator. They read from key rather than
    // k, because a vector must not be given its own range to insert.
    if (m.keyLen == 8) k.insert(k.end(), key.begin(), key.end()), k.insert(k.end(), key.begin(), key.end());
    // Two-key triple DES uses the first key again as the third: k1 k2 becomes k1 k2 k1, 24 bytes.
    if (m.keyLen == 16) k.insert(k.end(), key.begin(), key.begin() + 8);
    name = m.cbc ? "des-ede3-cbc" : "des-ede3-ecb";
  }
  // A fetched cipher is owned by the caller, so it has to be freed after use.
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  EXPECT_TRUE(c) << name;
  Bytes out = evp_crypt(c, k, m.cbc ? iv.data() : nullptr, in, enc);
  EVP_CIPHER_free(c);
  return out;
}

TEST(ZoltBlockCiphers, MatchOpenSSL) {
  // The fixed seed makes a failure repeatable. The callback captures the generator by reference,
  // so each further pass continues the sequence with new data.
  std::mt19937 g(5);
  both_paths([&](const char* path) {
    for (const auto& m : kModes) {
      for (int i = 0; i < 40; i++) {
        int bl = m.aes ? 16 : 8;
        Bytes key = random_bytes(g, (size_t)m.keyLen), iv = random_bytes(g, (size_t)bl);
        // 0 to 69 whole blocks, so at most 69 * 16 = 1104 bytes for AES and 552 for DES. A count
        // of zero exercises the empty message.
        Bytes pt = random_bytes(g, (size_t)bl * (g() % 70));
        void* k = m.aes ? aes_key(key) : des_key(key);
        Zolt_BulkFn fn = m.aes ? Zolt_aes : Zolt_des;
        Bytes ivz = m.cbc ? iv : Bytes();
        // Empty input bypasses run(), which demands a positive result and would hand over the
        // pointer of an empty vector. The comparison with OpenSSL below still takes place.
        Bytes ct = pt.empty() ? Bytes() : run(fn, k, 0, ivz, pt);
        ASSERT_EQ(hex(ct), hex(openssl(m, key, iv, pt, true))) << m.name << " " << path << " len " << pt.size();
        if (!pt.empty()) {
          EXPECT_EQ(run(fn, k, 1, ivz, ct), pt) << m.name << " " << path;
        }
        Zolt_dispose(&k);
      }
    }
  });
}

// The table loop, the general Rijndael loop and the AES-NI loop give the same bytes.
TEST(ZoltAes, AllSixteenByteLoopsAgree) {
  std::mt19937 g(9);
  for (int keyLen : {16, 24, 32}) {
    // The counts lie on and around multiples of eight: 9 is eight and one over, 17 is twice eight
    // and one over. A loop that takes several blocks at a time must therefore get its remainder
    // right too.
    for (size_t blocks : {1, 3, 8, 9, 17, 64}) {
      Bytes key = random_bytes(g, (size_t)keyLen), iv = random_bytes(g, 16), in = random_bytes(g, 16 * blocks);
      void* h = aes_key(key);
      // The loops are called directly, below the exported function, so the opaque handle has to be
      // turned back into the schedule type.
      auto* k = static_cast<const zolt::AesKey*>(h);
      for (bool dec : {false, true}) {
        for (bool cbc : {false, true}) {
          // Each loop gets its own copy of the IV, because CBC advances it. Comparing the copies
          // afterwards checks the chaining value as well as the output; in ECB null is passed and
          // the copies stay equal to iv.
          Bytes o1(in.size()), o2(in.size()), o3(in.size()), v1 = iv, v2 = iv, v3 = iv;
          zolt::aes16_portable(k, dec, cbc ? v1.data() : nullptr, in.data(), o1.data(), blocks);
          zolt::aes_general(k, dec, cbc ? v2.data() : nullptr, in.data(), o2.data(), blocks);
          EXPECT_EQ(o1, o2);
          EXPECT_EQ(v1, v2);
          // Without this test the AES-NI instructions would fault on a processor that lacks them.
          if (zolt::cpu().aesni) {
            zolt::aes16_ni(k, dec, cbc ? v3.data() : nullptr, in.data(), o3.data(), blocks);
            EXPECT_EQ(o1, o3) << keyLen << " " << blocks << " dec " << dec << " cbc " << cbc;
            EXPECT_EQ(v1, v3);
          }
        }
      }
      Zolt_dispose(&h);
    }
  }
}

// AES proper has only 16-byte blocks, so OpenSSL cannot serve as the oracle for these Rijndael
// sizes. The test relies on round trips, the reported sizes and the length of the key schedule.
TEST(ZoltAes, WideBlocksRoundTrip) {
  std::mt19937 g(13);
  for (int block : {24, 32}) {
    for (int keyLen : {16, 24, 32}) {
      Bytes key = random_bytes(g, (size_t)keyLen), iv = random_bytes(g, (size_t)block);
      Bytes pt = random_bytes(g, (size_t)block * 5);
      void* k = aes_key(key, block);
      EXPECT_EQ(Zolt_getSize(k), block);
      EXPECT_EQ(Zolt_aes(k, 0, nullptr, nullptr, nullptr, 0), block);
      // 16 is a whole block for AES but not a multiple of 24 or 32, so the length must be judged
      // by the schedule's own block size.
      EXPECT_EQ(Zolt_aes(k, 0, iv.data(), pt.data(), nullptr, 16), ZOLT_ERR_ARGUMENT);
      // First pass ECB, second pass CBC, as run() takes an empty IV to mean ECB.
      for (Bytes ivz : {Bytes(), iv}) {
        Bytes ct = run(Zolt_aes, k, 0, ivz, pt);
        // A round trip alone would also succeed if both directions merely copied their input.
        EXPECT_NE(ct, pt);
        EXPECT_EQ(run(Zolt_aes, k, 1, ivz, ct), pt);
      }
      auto* s = static_cast<const zolt::AesKey*>(k);
      // The round count follows the larger of key and block, in words, plus 6, and the schedule
      // holds one block of words per round plus one. A 16-byte key with a 32-byte block gives 32 /
      // 4 + 6 = 14 rounds and 8 * 15 = 120 words.
      int nr = std::max(keyLen, block) / 4 + 6;
      EXPECT_EQ(s->words, (uint32_t)(block / 4 * (nr + 1)));
      Zolt_dispose(&k);
    }
  }
}

TEST(ZoltBlockCiphers, BulkFunctionRules) {
  std::mt19937 g(17);
  // The sizes serve both ciphers: 64 bytes divide into blocks of 16 and of 8, and DES uses just
  // the first 8 bytes of the IV.
  Bytes key = random_bytes(g, 16), iv = random_bytes(g, 16), pt = random_bytes(g, 64);
  void* a = aes_key(key);
  void* d = des_key(random_bytes(g, 8));
  // Block-length queries.
  EXPECT_EQ(Zolt_aes(a, 0, nullptr, nullptr, nullptr, 0), 16);
  EXPECT_EQ(Zolt_des(d, 0, nullptr, nullptr, nullptr, 0), 8);
  // Wrong schedule type, lengths off the block.
  EXPECT_EQ(Zolt_aes(d, 0, nullptr, pt.data(), pt.data(), 16), ZOLT_ERR_ARGUMENT);
  // The length is valid for the function called, here and in the call before, so it is the type of
  // the schedule that gets refused.
  EXPECT_EQ(Zolt_des(a, 0, nullptr, pt.data(), pt.data(), 8), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_aes(a, 0, nullptr, pt.data(), pt.data(), 15), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_des(d, 0, nullptr, pt.data(), pt.data(), 12), ZOLT_ERR_ARGUMENT);
  // -16 is a multiple of the block size, so a remainder test alone would let it through; the sign
  // has to be checked as well.
  EXPECT_EQ(Zolt_aes(a, 0, nullptr, pt.data(), pt.data(), -16), ZOLT_ERR_ARGUMENT);
  // Two CBC calls over the halves equal one call; in place equals out of place.
  both_paths([&](const char*) {
    for (auto [fn, k] : {std::pair<Zolt_BulkFn, void*>{Zolt_aes, a}, {Zolt_des, d}}) {
      for (int mode : {0, 1}) {
        // v1 and v2 start equal and are advanced by one call and by two calls, so the streams can
        // be compared in both output and final state.
        Bytes v1 = iv, v2 = iv, whole(64), halves(64), inplace = pt;
        fn(k, mode, v1.data(), pt.data(), whole.data(), 64);
        fn(k, mode, v2.data(), pt.data(), halves.data(), 32);
        // Continues from v2 as the first half left it. Starting again from iv would break the
        // chain at byte 32.
        fn(k, mode, v2.data(), pt.data() + 32, halves.data() + 32, 32);
        EXPECT_EQ(whole, halves);
        EXPECT_EQ(v1, v2);
        Bytes v3 = iv;
        // Decrypting in place is the delicate case: writing the plaintext destroys the ciphertext
        // block that the next block is chained with, so the function has to keep that block first.
        fn(k, mode, v3.data(), inplace.data(), inplace.data(), 64);
        EXPECT_EQ(inplace, whole);
        // Null output: only the chaining value advances (a CBC-MAC when encrypting).
        Bytes v4 = iv, untouched = pt;
        EXPECT_GT(fn(k, mode, v4.data(), untouched.data(), nullptr, 64), 0);
        EXPECT_EQ(v4, v1);
        EXPECT_EQ(untouched, pt);
        // The IV buffer ends as the last ciphertext block.
        const Bytes& ctext = mode == 0 ? whole : pt;
        int bl = fn == Zolt_aes ? 16 : 8;
        EXPECT_EQ(Bytes(v1.begin(), v1.begin() + bl), Bytes(ctext.end() - bl, ctext.end()));
      }
    }
  });
  // The schedules are shared by all passes, so they are released only after both_paths has
  // returned.
  Zolt_dispose(&a);
  Zolt_dispose(&d);
}

TEST(ZoltBlockCiphers, KeyChecks) {
  uint8_t k[32] = {0};
  void* h = nullptr;
  // This call and the three after it each spoil one argument: the third parameter, the key length,
  // the block length, then the DES key length. The rest stay valid, so each refusal has a single
  // cause.
  EXPECT_EQ(Zolt_aesKey(&h, nullptr, 1, k, 16, 16), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_aesKey(&h, nullptr, 0, k, 20, 16), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_aesKey(&h, nullptr, 0, k, 16, 20), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_desKey(&h, nullptr, 0, k, 12), ZOLT_ERR_ARGUMENT);
  // A refused call must not leave a handle behind.
  EXPECT_EQ(h, nullptr);
  // Two keys give k1, k2, k1; eight bytes give single DES (= EDE with the key thrice).
  std::mt19937 g(21);
  Bytes k1 = random_bytes(g, 8), k2 = random_bytes(g, 8), pt = random_bytes(g, 32);
  Bytes two = k1, three = k1, single3 = k1;
  two.insert(two.end(), k2.begin(), k2.end());
  three.insert(three.end(), k2.begin(), k2.end());
  three.insert(three.end(), k1.begin(), k1.end());
  single3.insert(single3.end(), k1.begin(), k1.end());
  single3.insert(single3.end(), k1.begin(), k1.end());
  void* a = des_key(two);
  void* b = des_key(three);
  void* c = des_key(k1);
  void* e = des_key(single3);
  EXPECT_EQ(run(Zolt_des, a, 0, {}, pt), run(Zolt_des, b, 0, {}, pt));
  EXPECT_EQ(run(Zolt_des, c, 0, {}, pt), run(Zolt_des, e, 0, {}, pt));
  // Parity bits are ignored.
  Bytes flipped = k1;
  // The lowest bit of each DES key byte is its parity bit, so this changes all eight bytes but
  // none of the 56 bits that take part in the cipher.
  for (auto& x : flipped) x ^= 1;
  void* f = des_key(flipped);
  EXPECT_EQ(run(Zolt_des, c, 0, {}, pt), run(Zolt_des, f, 0, {}, pt));
  // A schedule reused in place by the next key of its kind.
  void* keep = c;
  // c already holds a single-DES schedule; passing its handle in again must refill that same
  // object, even though the new key is of a different length.
  EXPECT_EQ(Zolt_desKey(&c, nullptr, 0, two.data(), 16), 0);
  EXPECT_EQ(c, keep);
  // Matching a, built fresh from the same key, shows that nothing of the earlier key remains in
  // effect.
  EXPECT_EQ(run(Zolt_des, c, 0, {}, pt), run(Zolt_des, a, 0, {}, pt));
  // keep is left out because it is only a second pointer to the schedule in c, and disposing of
  // both would release it twice.
  for (void** p : {&a, &b, &c, &e, &f}) Zolt_dispose(p);
}

// Cipher objects with PKCS#7 against OpenSSL, fed in uneven pieces.
TEST(ZoltCipherObject, PaddedStreamsMatchOpenSSL) {
  std::mt19937 g(23);
  for (int keyLen : {16, 32}) {
    // 0 to 69 covers the empty message, every remainder modulo 16 and messages of up to four whole
    // blocks.
    for (int len = 0; len < 70; len++) {
      Bytes key = random_bytes(g, (size_t)keyLen), iv = random_bytes(g, 16), pt = random_bytes(g, (size_t)len);
      void* k = aes_key(key);
      Zolt_Cipher_t c;
      ASSERT_EQ(Zolt_cipherInit(&c, k, Zolt_aes), 0);
      EXPECT_EQ(c.blockSize, 16u);
      // Starts a new stream: reset sets the flags and the IV, while the schedule given at init
      // stays in place.
      Zolt_cipherReset(&c, ZOLT_CIPHER_PKCS7, iv.data());
      Bytes ct(pt.size() + 32);
      int32_t n = 0;
      // at advances by the old step before the new one is computed. The sizes run 1, 4, 7, 3, 6,
      // 9, 5, 8 and then repeat from 4. All are shorter than a block, so the object has to collect
      // blocks across calls.
      for (size_t at = 0, step = 1; at < pt.size(); at += step, step = step % 7 + 3) {
        size_t take = std::min(step, pt.size() - at);
        int32_t r = Zolt_cipherUpdate(&c, pt.data() + at, (int32_t)take, ct.data() + n);
        ASSERT_GE(r, 0);
        n += r;
      }
      int32_t r = Zolt_cipherFinish(&c, ct.data() + n);
      // Padding adds 1 to 16 bytes, so finishing an encryption yields exactly one block whatever
      // is left over. A length of 15 gives 16 bytes in total, while 16 gives 32.
      ASSERT_EQ(r, 16);
      ct.resize((size_t)(n + r));
      EXPECT_EQ(ct.size(), (size_t)(len / 16 + 1) * 16);
      // OpenSSL with its own padding.
      EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex(x, keyLen == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
      Bytes want(pt.size() + 32);
      int a = 0, b = 0;
      EVP_EncryptUpdate(x, want.data(), &a, pt.data(), (int)pt.size());
      EVP_EncryptFinal_ex(x, want.data() + a, &b);
      want.resize((size_t)(a + b));
      EVP_CIPHER_CTX_free(x);
      ASSERT_EQ(hex(ct), hex(want)) << len;
      // And back, one byte at a time.
      Zolt_cipherReset(&c, ZOLT_CIPHER_PKCS7 | ZOLT_CIPHER_DECRYPT, iv.data());
      Bytes back(ct.size() + 16);
      n = 0;
      for (size_t i = 0; i < ct.size(); i++) {
        // Most calls return 0, as output appears only when a block is complete and known not to be
        // the last one.
        r = Zolt_cipherUpdate(&c, &ct[i], 1, back.data() + n);
        ASSERT_GE(r, 0);
        n += r;
      }
      r = Zolt_cipherFinish(&c, back.data() + n);
      // 0 is a valid result: with a 16-byte message the final block is all padding and contributes
      // no bytes.
      ASSERT_GE(r, 0) << len;
      back.resize((size_t)(n + r));
      EXPECT_EQ(back, pt);
      Zolt_cipherDispose(&c);  // releases the schedule
      // k still holds the old address after the dispose, so it must neither be used nor disposed
      // of again.
      EXPECT_EQ(c.key, nullptr);
    }
  }
}

TEST(ZoltCipherObject, FinishRules) {
  std::mt19937 g(29);
  Bytes key = random_bytes(g, 16), iv(16, 0), pt = random_bytes(g, 32);
  void* k = aes_key(key);
  Zolt_Cipher_t c;
  Zolt_cipherInit(&c, k, Zolt_aes);
  // After init alone: encrypt with padding under a zero IV.
  uint8_t out[64];
  // When encrypting, whole blocks come out at once. Nothing needs to be held back, since the
  // padding is made separately in finish.
  EXPECT_EQ(Zolt_cipherUpdate(&c, pt.data(), 32, out), 32);
  EXPECT_EQ(Zolt_cipherFinish(&c, out + 32), 16);
  Bytes manual = pt;
  manual.insert(manual.end(), 16, 16);  // aligned data gets a whole block of 16s
  Bytes v = iv;
  // Rebuilds the expected bytes without the cipher object: the bulk function does not pad, so the
  // padding block is appended by hand, making 32 + 16 = 48 bytes.
  EXPECT_EQ(hex(out, 48), hex(run(Zolt_aes, k, 0, v, manual)));
  // No padding: whole blocks only.
  Zolt_cipherReset(&c, 0, iv.data());
  // 16 of the 20 bytes come out and 4 stay buffered. Without padding they cannot form a block, so
  // finish must report the length.
  EXPECT_EQ(Zolt_cipherUpdate(&c, pt.data(), 20, out), 16);
  EXPECT_EQ(Zolt_cipherFinish(&c, out), ZOLT_ERR_LENGTH);
  Zolt_cipherReset(&c, 0, iv.data());
  EXPECT_EQ(Zolt_cipherUpdate(&c, pt.data(), 32, out), 32);
  // Here 0 means success with nothing left to write.
  EXPECT_EQ(Zolt_cipherFinish(&c, out), 0);
  // Decrypting with padding: a missing final block, and bad pad bytes.
  Zolt_cipherReset(&c, ZOLT_CIPHER_PKCS7 | 1, iv.data());
  // Ten bytes never complete a block, so there is no output and no final block from which finish
  // could read padding.
  EXPECT_EQ(Zolt_cipherUpdate(&c, pt.data(), 10, out), 0);
  EXPECT_EQ(Zolt_cipherFinish(&c, out), ZOLT_ERR_LENGTH);
  // A pad count has to be 1 to 16. These values lie just below the range, just above it and far
  // above it.
  for (uint8_t last : {0, 17, 200}) {
    Bytes block(16, 3);
    block[15] = last;
    // Encrypting with the bulk function puts the malformed padding under correct ciphertext, which
    // a padding cipher object would not produce itself.
    Bytes vv = iv, ct = run(Zolt_aes, k, 0, vv, block);
    Zolt_cipherReset(&c, ZOLT_CIPHER_PKCS7 | 1, iv.data());
    // Although a full block has arrived, nothing is returned: it may be the last one, so it is
    // held for finish to check and strip.
    EXPECT_EQ(Zolt_cipherUpdate(&c, ct.data(), 16, out), 0);
    EXPECT_EQ(Zolt_cipherFinish(&c, out), ZOLT_ERR_DATA) << (int)last;
  }
  // This time the count is within range, so the refusal has to come from comparing the pad bytes
  // rather than from the range check.
  Bytes block(16, 3);
  block[15] = 4;  // four pad bytes claimed, only three match
  Bytes vv = iv, ct = run(Zolt_aes, k, 0, vv, block);
  Zolt_cipherReset(&c, ZOLT_CIPHER_PKCS7 | 1, iv.data());
  Zolt_cipherUpdate(&c, ct.data(), 16, out);
  EXPECT_EQ(Zolt_cipherFinish(&c, out), ZOLT_ERR_DATA);
  Zolt_cipherDispose(&c);
  // A schedule that does not belong to the bulk function: every call refuses.
  void* d = des_key(random_bytes(g, 8));
  // The object is not initialised by the test, so even a failing init must leave it in a state
  // where update, finish and dispose have defined results.
  Zolt_Cipher_t bad;
  EXPECT_EQ(Zolt_cipherInit(&bad, d, Zolt_aes), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_cipherUpdate(&bad, pt.data(), 16, out), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_cipherFinish(&bad, out), ZOLT_ERR_ARGUMENT);
  Zolt_cipherDispose(&bad);
}

// Every case of the Wycheproof AES-CBC-PKCS5 file through a cipher object: valid cases
// encrypt to the given ciphertext and decrypt back; invalid ones are refused on decryption.
TEST(ZoltCipherObject, Wycheproof) {
  // Filled in by for_each_case and compared with the number of cases run, so that cases skipped by
  // the reader fail the test instead of passing unnoticed.
  int declared = 0;
  int run_ = for_each_case("aes_cbc_pkcs5_test.json", [&](const std::string&, const std::string& tc) {
    Bytes key = unhex(field(tc, "key")), iv = unhex(field(tc, "iv"));
    Bytes msg = unhex(field(tc, "msg")), ct = unhex(field(tc, "ct"));
    std::string result = field(tc, "result"), id = field(tc, "tcId");
    void* k = nullptr;
    // A fatal assertion returns from the callback only, so it ends this case and not the whole
    // test function.
    ASSERT_EQ(Zolt_aesKey(&k, nullptr, 0, key.data(), (int32_t)key.size(), 16), 0) << id;
    Zolt_Cipher_t c;
    Zolt_cipherInit(&c, k, Zolt_aes);
    // Large enough for either direction: the message plus a padding block when encrypting, or the
    // whole ciphertext when decrypting.
    Bytes out(ct.size() + msg.size() + 32);
    // Only valid cases are encrypted, since the ciphertext of an invalid one is not what a correct
    // encryption gives.
    if (result == "valid") {
      Zolt_cipherReset(&c, ZOLT_CIPHER_PKCS7, iv.data());
      int32_t n = Zolt_cipherUpdate(&c, msg.data(), (int32_t)msg.size(), out.data());
      int32_t f = Zolt_cipherFinish(&c, out.data() + n);
      EXPECT_EQ(hex(out.data(), (size_t)(n + f)), hex(ct)) << id;
    }
    Zolt_cipherReset(&c, ZOLT_CIPHER_PKCS7 | ZOLT_CIPHER_DECRYPT, iv.data());
    int32_t n = Zolt_cipherUpdate(&c, ct.data(), (int32_t)ct.size(), out.data());
    // A negative n is an error code, and adding it to the output pointer would point before the
    // buffer. The error is passed on as the final result instead.
    int32_t f = n < 0 ? n : Zolt_cipherFinish(&c, out.data() + n);
    if (result == "valid") {
      // Fatal on purpose: with a negative f, the sum cast to size_t below could become a huge
      // length.
      ASSERT_GE(f, 0) << id;
      EXPECT_EQ(hex(out.data(), (size_t)(n + f)), hex(msg)) << id;
    } else if (result == "invalid") {
      // The refusal may come from update or from finish, as f carries either error. A result that
      // is neither valid nor invalid is decrypted but not judged.
      EXPECT_LT(f, 0) << id;
    }
    Zolt_cipherDispose(&c);
  }, &declared);
  EXPECT_EQ(run_, declared);
}

}  // namespace
