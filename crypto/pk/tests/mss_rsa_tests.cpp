// RSA message encryption of the message-security layer: the version-1 and version-2 layouts
// at their block boundaries, both directions of the key pair, version-one and DER key
// material, and every malformed ciphertext the layouts name.
#include <cstdlib>

#include "pk_internal.h"
#include "pk_test_util.h"
#include "vn/mss.h"
#include "vn/mss_rsa.h"

namespace {

using zolt::pk::RsaKey;

// One RSA key in four encodings, so that a test can give either side of an operation version-one
// material or DER.
struct Pair {
  Bytes pub, prv;  // version-one material
  Bytes spki, pkcs8;
};

// Generates a key and lays out its version-one material by hand, independently of the converters
// under test. It uses EXPECT because ASSERT cannot be used in a function that returns a value; on
// a failed generation the pair comes back empty.
Pair make_pair(void* ctx, int bits) {
  const uint8_t e[] = {0x02, 0x03, 0x01, 0x00, 0x01};  // 2^16 + 1
  Obj key;
  EXPECT_EQ(Zolt_rsaKeyGen(&key, ctx, bits, e), 0);
  auto* k = static_cast<const RsaKey*>(key.h);
  Pair p;
  int32_t kb = k->k, half = kb / 2;
  EXPECT_GT(kb, 0);
  if (kb <= 0) return p;
  // The bit size is stored big-endian after the type byte, so 512 becomes 02 00 and 1024 becomes
  // 04 00.
  p.pub = {0x12, (uint8_t)(bits >> 8), (uint8_t)bits};
  // The resize zero-fills what is added, so the byte before the final 16 stays 0. For 512 bits the
  // total is 3 + 64 + 2 = 69.
  p.pub.resize(3 + (size_t)kb + 2);
  zolt::pk::words_to_field(p.pub.data() + 3, kb, k->n, k->nw);
  p.pub[3 + (size_t)kb + 1] = 16;
  p.prv = {0x11, (uint8_t)(bits >> 8), (uint8_t)bits};
  p.prv.resize(3 + 2 * (size_t)kb);
  const uint32_t* parts[4] = {k->p, k->q, k->dP, k->dQ};
  // Each part takes exactly half the modulus length, so its offset is fixed. With 512 bits they
  // start at 3, 35, 67 and 99 and end at 131.
  for (int i = 0; i < 4; i++) zolt::pk::words_to_field(p.prv.data() + 3 + i * half, half, parts[i], k->h);
  p.spki = export_key(key, ZOLT_KEY_SPKI);
  p.pkcs8 = export_key(key, ZOLT_KEY_PKCS8);
  return p;
}

struct MssRsa : ::testing::Test {
  static void* ctx;
  static Pair k512, k1024, other512;
  // The context must exist before the keys are made from it. The second 512-bit pair has the same
  // sizes as the first, so tests that swap them can fail on the key values alone.
  static void SetUpTestSuite() {
    Zolt_getDefaultContext(&ctx);
    k512 = make_pair(ctx, 512);
    k1024 = make_pair(ctx, 1024);
    other512 = make_pair(ctx, 512);
  }
  static void TearDownTestSuite() { Zolt_dispose(&ctx); }
};
void* MssRsa::ctx = nullptr;
Pair MssRsa::k512, MssRsa::k1024, MssRsa::other512;

// The descriptor borrows the material and does not copy it, so the Bytes must outlive it. The
// non-const reference also keeps temporaries out.
sec_key_desc typed(uint32_t type, Bytes& material) {
  return sec_key_desc{type, 1, (int32_t)material.size(), material.data(), nullptr};
}

// Owns a buffer that the library allocates and frees it with std::free. It starts out null, so a
// call that fails without setting it leaves nothing to release.
struct Out {
  sec_buffer_desc b{0, nullptr};
  ~Out() { std::free(b.value); }
  Bytes bytes() const { return Bytes((uint8_t*)b.value, (uint8_t*)b.value + b.length); }
};

TEST_F(MssRsa, VersionOneMaterialConvertsToTheKeysDer) {
  sec_buffer_desc m = {(int32_t)k512.pub.size(), k512.pub.data()};
  Out spki, pk8;
  ASSERT_EQ(sec__generate_pub_spki(&m, &spki.b), 0);
  EXPECT_EQ(hex(spki.bytes()), hex(k512.spki));
  sec_buffer_desc pm = {(int32_t)k512.prv.size(), k512.prv.data()};
  // The private material holds p, q, dP and dQ, while PKCS#8 also needs the modulus, the private
  // exponent and the CRT coefficient. The converter must derive these, and equality with the
  // exported key checks them.
  ASSERT_EQ(sec__generate_prv_crpld(&pm, &pk8.b), 0);
  EXPECT_EQ(hex(pk8.bytes()), hex(k512.pkcs8));
  EXPECT_EQ(k512.pub.size(), 69u);
  EXPECT_EQ(k512.prv.size(), 131u);
  EXPECT_EQ(k1024.pub.size(), 133u);
  EXPECT_EQ(k1024.prv.size(), 259u);
  Bytes bad = k512.pub;
  // One missing byte is enough for a refusal: the length must match the bit size in the header.
  bad.pop_back();
  sec_buffer_desc b = {(int32_t)bad.size(), bad.data()};
  Out none;
  EXPECT_EQ(sec__generate_pub_spki(&b, &none.b), MSS_E_ARGUMENT);
}

// A block of k bytes carries k - 2 bytes. Version 1 has a 5-byte clear header, so 62 bytes fill
// one 64-byte block and 63 need two. Version 2 has one clear byte and puts a 4-byte length inside
// the encrypted stream, so with 1024 bits 122 + 4 = 126 fits one block and 123 needs two. An empty
// version-2 message still takes a block for its length.
TEST_F(MssRsa, LayoutSizesAtBlockBoundaries) {
  struct {
    Pair* pair;
    uint32_t type;
    bool v2;
    int32_t L, size;
  } cases[] = {
      {&k512, SEC_C_KEYTYPE_RSA512_SHA, false, 62, 5 + 64},    {&k512, SEC_C_KEYTYPE_RSA512_SHA, false, 63, 5 + 128},
      {&k1024, SEC_C_KEYTYPE_RSA1024_SHA, true, 122, 1 + 128}, {&k1024, SEC_C_KEYTYPE_RSA1024_SHA, true, 123, 1 + 256},
      {&k512, SEC_C_KEYTYPE_RSA512_SHA, true, 0, 1 + 64},
  };
  for (auto& c : cases) {
    Bytes msg((size_t)c.L);
    // Since 13 is odd, no byte value repeats within these lengths, so a swapped or shifted block
    // would show in the comparison.
    for (size_t i = 0; i < msg.size(); i++) msg[i] = (uint8_t)(i * 13 + 1);
    // Both directions, each with version-one and DER material.
    struct {
      Bytes *enc, *dec;
    } dirs[] = {{&c.pair->pub, &c.pair->prv},  {&c.pair->prv, &c.pair->pub},
                {&c.pair->spki, &c.pair->pkcs8}, {&c.pair->pkcs8, &c.pair->spki}};
    for (auto& d : dirs) {
      // Puts the index into dirs in a failure message: 0 and 1 are version-one material, 2 and 3
      // are DER.
      SCOPED_TRACE(&d - dirs);
      sec_key_desc ek = typed(c.type, *d.enc), dk = typed(c.type, *d.dec);
      sec_buffer_desc in = {c.L, msg.data()};
      Out ct, pt;
      int32_t r = c.v2 ? mss_rsa_encrypt_message3(&ek, &in, &ct.b) : mss_rsa_encrypt_message(&ek, &in, &ct.b);
      ASSERT_EQ(r, 0) << c.L;
      EXPECT_EQ(ct.b.length, c.size) << c.L;
      r = c.v2 ? mss_rsa_decrypt_message3(&dk, &ct.b, &pt.b) : mss_rsa_decrypt_message(&dk, &ct.b, &pt.b);
      ASSERT_EQ(r, 0) << c.L;
      EXPECT_EQ(pt.bytes(), msg) << c.L;
    }
  }
}

TEST_F(MssRsa, MalformedCiphertexts) {
  Bytes msg(40, 0x77);
  sec_key_desc pub = typed(SEC_C_KEYTYPE_RSA512_SHA, k512.pub), prv = typed(SEC_C_KEYTYPE_RSA512_SHA, k512.prv);
  sec_buffer_desc in = {40, msg.data()};
  Out v1, v2;
  ASSERT_EQ(mss_rsa_encrypt_message(&pub, &in, &v1.b), 0);
  ASSERT_EQ(mss_rsa_encrypt_message3(&pub, &in, &v2.b), 0);
  // Takes its bytes by value because the descriptor needs a writable pointer. A failed decryption
  // must also leave the output null.
  auto dec1 = [&](Bytes b) {
    sec_buffer_desc x = {(int32_t)b.size(), b.data()};
    Out o;
    int32_t r = mss_rsa_decrypt_message(&prv, &x, &o.b);
    if (r) {
      EXPECT_EQ(o.b.value, nullptr);
    }
    return r;
  };
  auto dec2 = [&](Bytes b) {
    sec_buffer_desc x = {(int32_t)b.size(), b.data()};
    Out o;
    return mss_rsa_decrypt_message3(&prv, &x, &o.b);
  };
  Bytes c1 = v1.bytes(), c2 = v2.bytes();
  // The version-1 ciphertext is a version byte, a big-endian length in bytes 1 to 4 and one
  // 64-byte block. Changing index 4 from 40 to 63 claims two blocks where one follows.
  Bytes shortened(c1.begin(), c1.end() - 1), wrongVersion = c1, tooLong = c1;
  wrongVersion[0] = 0x02;
  tooLong[4] = 63;  // one more than one block holds
  EXPECT_EQ(dec1(shortened), MSS_E_BUFFER);
  EXPECT_EQ(dec1(wrongVersion), MSS_E_BUFFER);
  EXPECT_EQ(dec1(tooLong), MSS_E_BUFFER);
  // The header alone, without the block that its length calls for.
  EXPECT_EQ(dec1(Bytes(c1.begin(), c1.begin() + 5)), MSS_E_BUFFER);
  Bytes c2v1 = c2;
  c2v1[0] = 0x01;
  EXPECT_EQ(dec2(c2v1), MSS_E_BUFFER);
  EXPECT_EQ(dec2(Bytes(c2.begin(), c2.end() - 3)), MSS_E_BUFFER);
  // The other key of another pair fails the frame check.
  sec_key_desc stranger = typed(SEC_C_KEYTYPE_RSA512_SHA, other512.prv);
  sec_buffer_desc x = {(int32_t)c1.size(), c1.data()};
  Out o;
  // The layout is intact here, so the error comes from the decryption and not from the buffer
  // checks.
  EXPECT_EQ(mss_rsa_decrypt_message(&stranger, &x, &o.b), MSS_E_CRYPTO);
  // A version-2 stream whose inner length is 4 more than the capacity minus 4.
  const int32_t C = 62;
  Bytes stream((size_t)C, 0x55);
  // The inner length says 62, but only 58 bytes follow it in the 62-byte stream. The regular
  // encryptor writes a true length, so the block layer is called directly; the padding is then
  // valid and only the length check can refuse.
  stream[0] = 0, stream[1] = 0, stream[2] = 0, stream[3] = (uint8_t)C;
  sec_buffer_desc s = {C, stream.data()};
  Bytes forged(1 + 64);
  forged[0] = 0x02;
  ASSERT_EQ(mss__rsa_encrypt_message(&pub, &s, 64, forged.data() + 1), 0);
  EXPECT_EQ(dec2(forged), MSS_E_BUFFER);
  // The block layer never writes past the length it is given.
  Bytes small(63);
  // The 40-byte message would fit one block, but a block is 64 bytes and the caller offers 63.
  EXPECT_NE(mss__rsa_encrypt_message(&pub, &in, 63, small.data()), 0);
}

TEST_F(MssRsa, KeyTypesAndArguments) {
  Bytes msg(10, 1);
  sec_buffer_desc in = {10, msg.data()};
  Out o;
  sec_key_desc des = {SEC_C_KEYTYPE_DES_CBC, 1, 8, msg.data(), nullptr};
  EXPECT_EQ(mss_rsa_encrypt_message(&des, &in, &o.b), MSS_E_ARGUMENT);
  EXPECT_EQ(mss_rsa_encrypt_message2(&des, &in, &o.b), MSS_E_ARGUMENT);
  EXPECT_EQ(mss_rsa_encrypt_message(nullptr, &in, &o.b), MSS_E_ARGUMENT);
  sec_key_desc pub = typed(SEC_C_KEYTYPE_RSA512_SHA, k512.pub);
  EXPECT_EQ(mss_rsa_encrypt_message(&pub, nullptr, &o.b), MSS_E_ARGUMENT);
  EXPECT_EQ(mss_rsa_encrypt_message(&pub, &in, nullptr), MSS_E_ARGUMENT);
  // Material whose modulus does not have its type's length.
  sec_key_desc wrong = typed(SEC_C_KEYTYPE_RSA1024_SHA, k512.spki);
  EXPECT_EQ(mss_rsa_encrypt_message2(&wrong, &in, &o.b), MSS_E_KEYTYPE);
  EXPECT_EQ(o.b.value, nullptr);
  // DER that is not an RSA key.
  Obj dsa;
  ASSERT_EQ(Zolt_dsaKeyGen(&dsa, ctx, nullptr, 512), 0);
  Bytes dsaspki = export_key(dsa, ZOLT_KEY_SPKI);
  sec_key_desc notrsa = typed(SEC_C_KEYTYPE_RSA512_SHA, dsaspki);
  EXPECT_EQ(mss_rsa_encrypt_message2(&notrsa, &in, &o.b), MSS_E_KEYTYPE);
  // The key type of DER material, through the layer's key checks.
  uint32_t type = 0;
  sec_buffer_desc m = {(int32_t)k1024.spki.size(), k1024.spki.data()};
  EXPECT_EQ(mss__rsa_key_type(&m, &type), 0);
  EXPECT_EQ(type, SEC_C_KEYTYPE_RSA1024_SHA);
  // The key check takes the private PKCS#8 form as well as the public one.
  sec_key_desc der = typed(SEC_C_KEYTYPE_RSA1024_SHA, k1024.pkcs8);
  EXPECT_EQ(mss__key_valid(&der), 1);
}

// A verification that fails leaves the caller's signature as it was given: it is the caller's
// buffer, which the caller still frees.
TEST_F(MssRsa, FailedVerificationKeepsTheSignature) {
  sec_key_desc prv = typed(SEC_C_KEYTYPE_RSA512_SHA, k512.prv), pub = typed(SEC_C_KEYTYPE_RSA512_SHA, k512.pub),
               other = typed(SEC_C_KEYTYPE_RSA512_SHA, other512.pub);
  Bytes msg(40, 7), changed = msg;
  changed[3] ^= 1;
  sec_buffer_desc data = {(int32_t)msg.size(), msg.data()}, changed_data = {(int32_t)changed.size(), changed.data()};
  Out sig;
  ASSERT_EQ(sec_sign_message(&prv, &data, &sig.b), 0);
  // Copied before any verification runs, so the check after the loop has an untouched reference.
  const Bytes signed_bytes = sig.bytes();
  Bytes flipped = signed_bytes;
  flipped[5] ^= 0x20;
  sec_buffer_desc flipped_sig = {(int32_t)flipped.size(), flipped.data()};
  struct {
    const char* what;
    sec_key_desc* key;
    sec_buffer_desc* data;
    sec_buffer_desc* signature;
    int32_t rc;
  } cases[] = {
      {"changed data", &pub, &changed_data, &sig.b, MSS_E_SIGNATURE},
      {"a flipped signature byte", &pub, &data, &flipped_sig, MSS_E_SIGNATURE},
      {"another key", &other, &data, &sig.b, MSS_E_SIGNATURE},
      {"no data", &pub, nullptr, &sig.b, MSS_E_ARGUMENT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Copies the pointer and the length, not the bytes. The loop shows that the descriptor is
    // unchanged, and the comparison after it covers the contents.
    const sec_buffer_desc before = *c.signature;
    EXPECT_EQ(sec_verify_message(c.key, c.data, c.signature), c.rc);
    EXPECT_EQ(c.signature->value, before.value);
    EXPECT_EQ(c.signature->length, before.length);
  }
  EXPECT_EQ(sig.bytes(), signed_bytes);
  // The same signature still verifies after all the failures, so those came from the altered
  // inputs and not from a bad signature.
  EXPECT_EQ(sec_verify_message(&pub, &data, &sig.b), 0);
}

}  // namespace
