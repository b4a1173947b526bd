// Digests and HMAC against published vectors (RFC 1321, FIPS 180 examples, RFC 2202, RFC 4231),
// the Wycheproof HMAC files and OpenSSL on random data, on both the portable and the
// accelerated block functions.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "util.h"

namespace {

// One row drives every per-digest loop below. The tests call fn in three ways: a null state gives
// the digest of the whole input in one call, a state with a null output absorbs whole blocks, and
// a state with an output finishes the message.
struct Algo {
  const char* name;
  // The number Zolt_hmacInit takes to pick the digest. The HMAC tests expect 1 and 7, just outside
  // this table's 2 to 6, to be refused.
  int selector;
  Zolt_DigestFn fn;
  Zolt_DigestInitFn init;
  const EVP_MD* (*evp)();
  // Both are in bytes. Neither follows from the other: sha384 and sha512 share a 128-byte block
  // but give 48 and 64 bytes.
  int block, out;
};
const Algo kAlgos[] = {
    {"md5", 2, Zolt_md5, Zolt_md5Init, EVP_md5, 64, 16},
    {"sha1", 3, Zolt_sha, Zolt_shaInit, EVP_sha1, 64, 20},
    {"sha256", 4, Zolt_sha256, Zolt_sha256Init, EVP_sha256, 64, 32},
    {"sha384", 5, Zolt_sha384, Zolt_sha384Init, EVP_sha384, 128, 48},
    {"sha512", 6, Zolt_sha512, Zolt_sha512Init, EVP_sha512, 128, 64},
};
// The comparison is by content, since n is a std::string. A name missing from the table aborts the
// whole test program, because there is no row to return a reference to.
const Algo& algo(const std::string& n) {
  for (auto& a : kAlgos)
    if (n == a.name) return a;
  abort();
}

std::string oneshot(const Algo& a, const Bytes& m) {
  // 64 bytes fit the longest digest in the table, sha512. Shorter ones fill the front, and the hex
  // below covers just a.out bytes.
  uint8_t out[64];
  int32_t r = a.fn(nullptr, m.data(), (int32_t)m.size(), out);
  // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, so it does not
  // compile in a function that returns a string.
  EXPECT_EQ(r, a.out);
  return hex(out, (size_t)a.out);
}

// 56 bytes, or 448 bits. With the 0x80 byte and the 8-byte length the padded text needs 65 bytes,
// one more than a block, so the padding spills into a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, or 896 bits. With 128-byte blocks, 112 + 1 + 16 = 129, so the padding spills over
// just as k448 does for 64-byte blocks. With 64-byte blocks it is one full block and 48 bytes
// more.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
    "mnopqrstnopqrstu";

TEST(ZoltDigest, PublishedVectors) {
  struct V {
    const char* algo;
    std::string msg;
    const char* digest;
  };
  // Besides the empty and short messages, the md5 rows hold one of 62 bytes, whose padding needs a
  // second block, and one of 80 bytes, which fills a block and leaves 16 bytes.
  const V cases[] = {
      {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"md5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha1", k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"sha1", k896, "a49b2446a02c645bf419f995b67091253a04a259"},
      {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256", k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha256", k896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"sha384", "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"sha384", "",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"sha384", k896,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {"sha512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {"sha512", "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
       "63b931bd47417a81a538327af927da3e"},
      {"sha512", k896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
       "c7d329eeb6dd26545e96e55b874be909"},
  };
  // The path label goes into the failure text only; it tells which block functions were in use
  // when a vector failed.
  both_paths([&](const char* path) {
    for (const auto& v : cases)
      EXPECT_EQ(oneshot(algo(v.algo), bytes(v.msg)), v.digest) << v.algo << " '" << v.msg << "' " << path;
  });
}

// The million-'a' message, absorbed in 1000-byte pieces through the digest record.
TEST(ZoltDigest, MillionA) {
  const std::pair<const char*, const char*> cases[] = {
      {"sha1", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"sha256", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"sha384",
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
      {"sha512",
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
       "eb009c5c2c49aa2e4eadb217ad8cc09b"},
      {"md5", "7707d6ae4e027c70eea2a935c2296f21"},
  };
  // 1000 is no multiple of 64 (15 blocks and 40 bytes) or of 128 (7 blocks and 104 bytes), so the
  // record has to carry a partial block from one update to the next. The full million is exactly
  // 15625 blocks of 64, but leaves half a block with 128-byte blocks.
  Bytes piece(1000, 'a');
  both_paths([&](const char* path) {
    for (auto& [name, want] : cases) {
      const Algo& a = algo(name);
      Zolt_Digest_t d;
      // The record reaches the digest through this pair of functions, which must come from the
      // same row. Success is 0 here, while a.init itself returns the digest size.
      ASSERT_EQ(Zolt_digestInit(&d, nullptr, a.init, a.fn), 0);
      for (int i = 0; i < 1000; i++) ASSERT_EQ(Zolt_digestUpdate(&d, piece.data(), 1000), 0);
      uint8_t out[64];
      ASSERT_EQ(Zolt_digestFinish(&d, out), a.out);
      EXPECT_EQ(hex(out, (size_t)a.out), want) << name << " " << path;
      Zolt_digestDispose(&d);
    }
  });
}

// Random lengths around the block and padding boundaries, against OpenSSL, one-shot and as
// absorb-then-finish on a state.
TEST(ZoltDigest, MatchesOpenSSL) {
  // The fixed seed makes a failing length reproducible. The lambda captures g by reference, so a
  // further call of it draws new messages instead of repeating the earlier ones.
  std::mt19937 g(1);
  both_paths([&](const char* path) {
    for (const auto& a : kAlgos) {
      // Steps by 1 up to 300, then by 37 to 670. The dense part passes the padding limits of both
      // block sizes, such as 55/56 and 63/64, or 111/112 and 127/128, at least twice.
      for (int len = 0; len < 700; len += (len < 300 ? 1 : 37)) {
        Bytes m = random_bytes(g, (size_t)len);
        uint8_t want[64];
        unsigned wl = 0;
        EVP_Digest(m.data(), m.size(), want, &wl, a.evp(), nullptr);
        // The expected hex is built from the length OpenSSL reported, so a wrong digest size fails
        // here as well as a wrong byte.
        ASSERT_EQ(oneshot(a, m), hex(want, wl)) << a.name << " len " << len << " " << path;
        // Absorb the whole blocks, finish with the rest.
        void* st = nullptr;
        ASSERT_EQ(a.init(&st, nullptr), a.out);
        // The integer division rounds down to whole blocks. For len 200 this is 192 with a 64-byte
        // block, leaving 8, and 128 with a 128-byte block, leaving 72. Below one block it is 0, so
        // absorbing nothing must work too.
        int whole = len / a.block * a.block;
        // Absorbing returns the block size, not the number of bytes taken: the expected value is
        // the same whether whole is 0 or 640.
        ASSERT_EQ(a.fn(st, m.data(), whole, nullptr), a.block);
        uint8_t out[64];
        // The final piece is shorter than a block and may be empty. The padding must still encode
        // the total length, including the blocks absorbed by the call before.
        ASSERT_EQ(a.fn(st, m.data() + whole, len - whole, out), a.out);
        EXPECT_EQ(hex(out, (size_t)a.out), hex(want, wl));
        Zolt_dispose(&st);
      }
    }
  });
}

// Block counts that end in each place of the four-block groups, their interleaved schedule
// and the single-block tail; random messages and all-ones ones.
TEST(ZoltDigest, Sha512LoopsAgree) {
  std::mt19937 g(8);
  struct {
    size_t n;
    bool ones;
  } cases[] = {{1, false},  {2, false},  {3, false},  {4, false},  {5, false}, {7, false},
               {8, false},  {9, false},  {12, false}, {33, false}, {34, false}, {35, false},
               {36, false}, {1, true},   {4, true},   {9, true}};
  // n counts blocks. With all-ones input each message word is the largest 64-bit value, so the
  // additions wrap around and a lost carry would show.
  for (auto [n, ones] : cases) {
    Bytes m = ones ? Bytes(128 * n, 0xff) : random_bytes(g, 128 * n);
    uint64_t a[8], b[8], d[8];
    // The list holds pointers to the three arrays, so this writes into a, b and d themselves. The
    // block functions update the state in place, hence one copy of the initial state for each.
    for (uint64_t* h : {a, b, d}) std::memcpy(h, SHA512_INIT_STATE, 64);
    zolt::sha512_blocks_portable(a, m.data(), n);
    zolt::sha512_blocks_bmi2(b, m.data(), n);
    if (zolt::cpu().bmi2) {
      EXPECT_EQ(0, std::memcmp(a, b, 64)) << n << " " << ones;
    }
    // Without AVX2, d still holds the initial state, so it can be compared only inside this
    // branch.
    if (zolt::cpu().avx2) {
      zolt::sha512_blocks_avx2(d, m.data(), n);
      EXPECT_EQ(0, std::memcmp(a, d, 64)) << n << " " << ones;
    }
  }
}

TEST(ZoltDigest, PortableAndAcceleratedBlocksAgree) {
  std::mt19937 g(7);
  for (size_t n : {1, 2, 5, 64}) {
    Bytes m = random_bytes(g, 64 * n);
    // Five words for SHA-1 and eight for SHA-256, which is where the 20 and 32 bytes in the copies
    // and comparisons come from.
    uint32_t a1[5], b1[5], a2[8], b2[8];
    std::memcpy(a1, SHA_INIT_STATE, 20);
    std::memcpy(b1, SHA_INIT_STATE, 20);
    std::memcpy(a2, SHA256_INIT_STATE, 32);
    std::memcpy(b2, SHA256_INIT_STATE, 32);
    zolt::sha1_blocks_portable(a1, m.data(), n);
    zolt::sha256_blocks_portable(a2, m.data(), n);
    // The skip returns from the whole test in its first round. Such a processor has then run the
    // portable functions on one block, with nothing compared, and the test is reported as skipped,
    // not passed.
    if (!zolt::cpu().shani) GTEST_SKIP() << "no SHA instructions on this processor";
    zolt::sha1_blocks_shani(b1, m.data(), n);
    zolt::sha256_blocks_shani(b2, m.data(), n);
    EXPECT_EQ(0, std::memcmp(a1, b1, 20));
    EXPECT_EQ(0, std::memcmp(a2, b2, 32));
  }
}

// The steps build on one another: st carries its absorbed data from call to call, so moving a line
// can change what later comparisons mean.
TEST(ZoltDigest, StateRulesAndErrors) {
  // Long enough for one SHA-512 block; the SHA-1 calls use the first 64 bytes.
  uint8_t block[128] = {1, 2, 3};
  uint8_t d1[64], d2[64], d3[64];
  void* st = nullptr;
  // A null handle asks Init for a new state. The result is the digest size, not 0.
  ASSERT_EQ(Zolt_shaInit(&st, nullptr), 20);
  EXPECT_EQ(Zolt_getType(st), ZOLT_T_SHA1);
  // The size of a digest state is its block size in bytes, and Zolt_getBitSize gives the same in
  // bits: 128 and 1024 for the SHA-384 state below.
  EXPECT_EQ(Zolt_getSize(st), 64);
  EXPECT_EQ(Zolt_sha(st, block, 64, nullptr), 64);
  // Finishing twice gives the same digest; it equals the one-shot digest of the 64 bytes.
  EXPECT_EQ(Zolt_sha(st, nullptr, 0, d1), 20);
  EXPECT_EQ(Zolt_sha(st, nullptr, 0, d2), 20);
  EXPECT_EQ(Zolt_sha(nullptr, block, 64, d3), 20);
  EXPECT_EQ(0, std::memcmp(d1, d2, 20));
  EXPECT_EQ(0, std::memcmp(d1, d3, 20));
  // A fork keeps running on its own.
  void* fork = nullptr;
  // The fork is taken after two finishes. Getting d1 from it shows both that the copy took the
  // absorbed block along and that finishing had not used it up.
  ASSERT_EQ(Zolt_copy(&fork, st), 0);
  EXPECT_EQ(Zolt_sha(fork, nullptr, 0, d2), 20);
  EXPECT_EQ(0, std::memcmp(d1, d2, 20));
  // Init on a state of its own type resets it in place.
  void* same = st;
  EXPECT_EQ(Zolt_shaInit(&st, nullptr), 20);
  EXPECT_EQ(st, same);
  // The state now gives the digest of the empty message, so the 64 bytes absorbed earlier are
  // gone. Null data is accepted with length 0, with and without a state.
  Zolt_sha(st, nullptr, 0, d1);
  Zolt_sha(nullptr, nullptr, 0, d2);
  EXPECT_EQ(0, std::memcmp(d1, d2, 20));

  // The null output is what makes 63 wrong. The same length with an output buffer would be a valid
  // last piece.
  EXPECT_EQ(Zolt_sha(st, block, 63, nullptr), ZOLT_ERR_ARGUMENT);       // not whole blocks
  EXPECT_EQ(Zolt_sha(nullptr, block, 64, nullptr), ZOLT_ERR_ARGUMENT);  // absorb needs a state
  EXPECT_EQ(Zolt_md5(st, block, 64, nullptr), ZOLT_ERR_ARGUMENT);       // another digest's state
  // State and output are both good here, so the negative length alone has to cause the refusal.
  EXPECT_EQ(Zolt_sha(st, block, -1, d1), ZOLT_ERR_ARGUMENT);
  void* s512 = nullptr;
  ASSERT_EQ(Zolt_sha512Init(&s512, nullptr), 64);
  // 64 bytes are a whole block for SHA-1 but half of one for SHA-512; the limit follows the
  // state's own digest.
  EXPECT_EQ(Zolt_sha512(s512, block, 64, nullptr), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_sha512(s512, block, 128, nullptr), 128);
  void* s384 = nullptr;
  ASSERT_EQ(Zolt_sha384Init(&s384, nullptr), 48);
  EXPECT_EQ(Zolt_getSize(s384), 128);
  EXPECT_EQ(Zolt_getBitSize(s384), 1024);
  Zolt_dispose(&s384);
  Zolt_dispose(&s512);
  Zolt_dispose(&fork);
  Zolt_dispose(&st);
  // Dispose clears the caller's handle. Init takes a non-null handle as a state to reuse, so a
  // stale pointer left here would be dangerous to pass on.
  EXPECT_EQ(st, nullptr);
}

TEST(ZoltDigest, Md5ShaPair) {
  // 76 bytes: one 64-byte block to absorb and 12 bytes for the finishing call.
  Bytes m = bytes("The quick brown fox jumps over the lazy dog, twice over in one line of text.");
  void* pair = nullptr;
  // 36 is 16 bytes of MD5 followed by 20 of SHA-1, the order in which the output is compared
  // below.
  ASSERT_EQ(Zolt_md5shaInit(&pair, nullptr), 36);
  EXPECT_EQ(Zolt_getType(pair), ZOLT_T_MD5SHA);
  // Both digests use 64-byte blocks, so the pair has a single block size to return and one absorb
  // call feeds both.
  EXPECT_EQ(Zolt_md5sha(pair, m.data(), 64, nullptr), 64);
  uint8_t out[36], md5[16], sha[20];
  EXPECT_EQ(Zolt_md5sha(pair, m.data() + 64, (int32_t)m.size() - 64, out), 36);
  Zolt_md5(nullptr, m.data(), (int32_t)m.size(), md5);
  Zolt_sha(nullptr, m.data(), (int32_t)m.size(), sha);
  EXPECT_EQ(0, std::memcmp(out, md5, 16));
  EXPECT_EQ(0, std::memcmp(out + 16, sha, 20));
  void* copy = nullptr;
  // A pair cannot be forked, unlike the single SHA-1 state above; a caller who needs two branches
  // must absorb the data twice.
  EXPECT_EQ(Zolt_copy(&copy, pair), ZOLT_ERR_TYPE);
  // Re-init resets both members in place.
  EXPECT_EQ(Zolt_md5shaInit(&pair, nullptr), 36);
  Zolt_md5sha(pair, nullptr, 0, out);
  Zolt_md5(nullptr, nullptr, 0, md5);
  EXPECT_EQ(0, std::memcmp(out, md5, 16));
  EXPECT_EQ(Zolt_md5sha(pair, m.data(), 10, nullptr), ZOLT_ERR_ARGUMENT);
  Zolt_dispose(&pair);
}

TEST(ZoltDigest, RecordPiecesMatchWhole) {
  std::mt19937 g(3);
  Bytes m = random_bytes(g, 1000);
  for (const auto& a : kAlgos) {
    Zolt_Digest_t d;
    ASSERT_EQ(Zolt_digestInit(&d, nullptr, a.init, a.fn), 0);
    EXPECT_EQ(d.blockSize, (uint32_t)a.block);
    EXPECT_EQ(d.digestSize, (uint32_t)a.out);
    // One byte at a time takes the record's partial block through each fill level. The 1000 bytes
    // end with 40 left over for 64-byte blocks and 104 for 128-byte ones.
    for (size_t i = 0; i < m.size(); i++) ASSERT_EQ(Zolt_digestUpdate(&d, &m[i], 1), 0);
    uint8_t o1[64], o2[64], o3[64];
    ASSERT_EQ(Zolt_digestFinish(&d, o1), a.out);
    // Finishing must leave the record as it was, so the second call has to give the same digest.
    ASSERT_EQ(Zolt_digestFinish(&d, o2), a.out);
    a.fn(nullptr, m.data(), (int32_t)m.size(), o3);
    EXPECT_EQ(hex(o1, (size_t)a.out), hex(o3, (size_t)a.out)) << a.name;
    EXPECT_EQ(0, std::memcmp(o1, o2, (size_t)a.out));
    // Uneven pieces after a reset.
    ASSERT_GE(Zolt_digestReset(&d), 0);
    size_t at = 0;
    // The pieces are 1, 4, 13, 40, 121 and 364 bytes, 543 in all. The next step would be 1093,
    // which the minimum cuts to the remaining 457.
    for (size_t step = 1; at < m.size(); step = step * 3 + 1) {
      size_t n = std::min(step, m.size() - at);
      ASSERT_EQ(Zolt_digestUpdate(&d, m.data() + at, (int32_t)n), 0);
      at += n;
    }
    Zolt_digestFinish(&d, o1);
    EXPECT_EQ(0, std::memcmp(o1, o3, (size_t)a.out)) << a.name;
    Zolt_digestDispose(&d);
  }
}

// The tag of one call; the same message in pieces (cut at the thirds, before and after the
// first block, with an empty piece between) must give the same tag from the same state.
std::string hmac(int sel, const Bytes& key, const Bytes& msg) {
  void* h = nullptr;
  // The result is the tag length of the chosen digest; n is then the expected return value of each
  // call on this state.
  int32_t n = Zolt_hmacInit(&h, nullptr, sel, key.data(), (int32_t)key.size());
  EXPECT_GT(n, 0);
  uint8_t out[64];
  EXPECT_EQ(Zolt_hmac(h, msg.data(), (int32_t)msg.size(), out), n);
  const size_t len = msg.size();
  // Start and end of the middle piece. For 200 bytes the pairs are 66/133, 0/200, 1/199 and
  // 63/130. The clamping keeps start <= end <= len for short messages, so no piece gets a negative
  // length; for an empty one all cuts are 0/0.
  const size_t cuts[][2] = {{len / 3, 2 * len / 3}, {0, len}, {std::min<size_t>(1, len), len > 1 ? len - 1 : len},
                            {std::min<size_t>(63, len), std::min<size_t>(130, len)}};
  for (const auto& c : cuts) {
    // The third piece is null with length 0, which must be accepted. A null piece with a real
    // length is refused, as a test below checks.
    const void* d[4] = {msg.data(), msg.data() + c[0], nullptr, msg.data() + c[1]};
    int32_t l[4] = {(int32_t)c[0], (int32_t)(c[1] - c[0]), 0, (int32_t)(len - c[1])};
    uint8_t g[64];
    // The same h has already finished one message and goes through all four cuts, so a call that
    // disturbed the keyed state would make a later tag differ.
    EXPECT_EQ(Zolt_hmacGather(h, d, l, 4, g), n);
    EXPECT_EQ(hex(g, (size_t)n), hex(out, (size_t)n)) << "cut at " << c[0] << " and " << c[1];
  }
  Zolt_dispose(&h);
  return hex(out, (size_t)n);
}

TEST(ZoltHmac, PublishedVectors) {
  // The 16- and 20-byte keys are shorter than a block. 80 bytes exceed a 64-byte block and 131
  // exceed a 128-byte one, which makes HMAC hash the key first.
  const Bytes k0b20(20, 0x0b), k0b16(16, 0x0b), kaa80(80, 0xaa), kaa131(131, 0xaa);
  const Bytes hi = bytes("Hi There"), jefe = bytes("Jefe"), what = bytes("what do ya want for nothing?");
  const Bytes big = bytes("Test Using Larger Than Block-Size Key - Hash Key First");
  struct V {
    int sel;
    Bytes key, msg;
    const char* mac;
  };
  const V cases[] = {
      // RFC 2202
      {2, k0b16, hi, "9294727a3638bb1c13f48ef8158bfc9d"},
      {2, jefe, what, "750c783e6ab0b503eaa86e310a5db738"},
      {2, kaa80, big, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {3, k0b20, hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {3, jefe, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {3, kaa80, big, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      // RFC 4231
      {4, k0b20, hi, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {4, jefe, what, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {4, kaa131, big, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {5, k0b20, hi,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {5, jefe, what,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {6, k0b20, hi,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
       "be9d914eeb61f1702e696c203a126854"},
      {6, jefe, what,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
       "caeab1a34d4a6b4b636e070a38bce737"},
      {6, kaa131, big,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
       "95e64f73f63f0aec8b915a985d786598"},
  };
  both_paths([&](const char* path) {
    for (const auto& v : cases) EXPECT_EQ(hmac(v.sel, v.key, v.msg), v.mac) << v.sel << " " << path;
  });
}

TEST(ZoltHmac, MatchesOpenSSLAndStateRules) {
  std::mt19937 g(11);
  for (const auto& a : kAlgos) {
    for (int i = 0; i < 60; i++) {
      // Keys of 0 to 299 bytes fall on both sides of the 64- and 128-byte blocks, so padded and
      // hashed keys both occur. Messages run from empty to 599 bytes.
      Bytes key = random_bytes(g, g() % 300), msg = random_bytes(g, g() % 600);
      uint8_t want[64];
      unsigned wl = 0;
      HMAC(a.evp(), key.data(), (int)key.size(), msg.data(), msg.size(), want, &wl);
      ASSERT_EQ(hmac(a.selector, key, msg), hex(want, wl)) << a.name << " key " << key.size();
    }
  }
  // One keyed state serves many messages; absorbing then finishing equals one call.
  Bytes key = bytes("key"), msg = random_bytes(g, 200);
  void* h = nullptr;
  ASSERT_EQ(Zolt_hmacInit(&h, nullptr, 4, key.data(), 3), 32);
  EXPECT_EQ(Zolt_getType(h), 42);
  // On a match Zolt_isA returns the object's own type, the 42 of the line above, not the 38 asked
  // about; -1 means no match.
  EXPECT_EQ(Zolt_isA(h, 38), 42);
  EXPECT_EQ(Zolt_isA(h, 26), -1);
  uint8_t m1[32], m2[32], m3[32];
  Zolt_hmac(h, msg.data(), 200, m1);
  Zolt_hmac(h, msg.data(), 200, m2);
  EXPECT_EQ(0, std::memcmp(m1, m2, 32));
  // Pieces: the keyed state is left as it was; bad pieces are refused.
  const void* d[2] = {msg.data(), msg.data() + 100};
  // The cut at 100 falls inside the second 64-byte block.
  int32_t l[2] = {100, 100};
  EXPECT_EQ(Zolt_hmacGather(h, d, l, 2, m3), 32);
  EXPECT_EQ(0, std::memcmp(m1, m3, 32));
  Zolt_hmac(h, msg.data(), 200, m2);
  EXPECT_EQ(0, std::memcmp(m1, m2, 32)) << "the state changed";
  // With a count of 0 both arrays may be null.
  EXPECT_EQ(Zolt_hmacGather(h, nullptr, nullptr, 0, m3), 32) << "no pieces: the empty message";
  // The first piece is good and the second is not, so a valid start does not get the call through.
  int32_t bad[2] = {100, -1};
  EXPECT_EQ(Zolt_hmacGather(h, d, bad, 2, m3), ZOLT_ERR_ARGUMENT);
  const void* none[2] = {msg.data(), nullptr};
  EXPECT_EQ(Zolt_hmacGather(h, none, l, 2, m3), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_hmacGather(h, d, l, 2, nullptr), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_hmacGather(nullptr, d, l, 2, m3), ZOLT_ERR_ARGUMENT);
  // A null output absorbs, as with the plain digests: 128 bytes are two blocks and the result is
  // the block size. The 72 bytes below complete the 200, and a tag equal to m1 also shows that the
  // refused calls left nothing in the state.
  EXPECT_EQ(Zolt_hmac(h, msg.data(), 128, nullptr), 64);
  Zolt_hmac(h, msg.data() + 128, 72, m3);
  EXPECT_EQ(0, std::memcmp(m1, m3, 32));
  void* c = nullptr;
  EXPECT_EQ(Zolt_copy(&c, h), ZOLT_ERR_TYPE);
  EXPECT_EQ(Zolt_hmacInit(&h, nullptr, 7, key.data(), 3), ZOLT_ERR_DIGEST);
  EXPECT_EQ(Zolt_hmacInit(&h, nullptr, 1, key.data(), 3), ZOLT_ERR_DIGEST);
  // The digest functions work without a state, but HMAC cannot: the key lives in it.
  EXPECT_EQ(Zolt_hmac(nullptr, msg.data(), 1, m1), ZOLT_ERR_ARGUMENT);
  void* sha = nullptr;
  Zolt_shaInit(&sha, nullptr);
  // The type of the state is checked, so a plain SHA-1 state is not taken for a keyed one.
  EXPECT_EQ(Zolt_hmac(sha, msg.data(), 1, m1), ZOLT_ERR_ARGUMENT);
  Zolt_dispose(&sha);
  Zolt_dispose(&h);
}

// Every case of the Wycheproof HMAC files: valid tags must match, invalid ones must not.
TEST(ZoltHmac, Wycheproof) {
  const std::pair<const char*, int> files[] = {{"hmac_sha1_test.json", 3},
                                               {"hmac_sha256_test.json", 4},
                                               {"hmac_sha384_test.json", 5},
                                               {"hmac_sha512_test.json", 6}};
  for (auto& [file, sel] : files) {
    // Plain copies: not every compiler lets a lambda capture a structured binding.
    const char* name = file;
    int s = sel, declared = 0;
    int run = for_each_case(name, [&](const std::string& group, const std::string& tc) {
      // The tag size belongs to the group and is in bits. A hex digit holds 4 bits, so a 128-bit
      // tag keeps the first 32 characters of the computed one.
      size_t tagBits = (size_t)std::stoi(field(group, "tagSize"));
      Bytes key = unhex(field(tc, "key")), msg = unhex(field(tc, "msg"));
      std::string tag = field(tc, "tag"), result = field(tc, "result");
      std::string mac = hmac(s, key, msg).substr(0, tagBits / 4);
      // A case with any other result still goes through the piece checks inside hmac, but its tag
      // is not compared.
      if (result == "valid") {
        EXPECT_EQ(mac, tag) << name << " " << field(tc, "tcId");
      } else if (result == "invalid") {
        EXPECT_NE(mac, tag) << name << " " << field(tc, "tcId");
      }
    }, &declared);
    // Comparing the number of cases run with the number the file declares keeps a case missed
    // while reading from passing unnoticed.
    EXPECT_EQ(run, declared) << file;
  }
}

}  // namespace
