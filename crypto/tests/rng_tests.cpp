// Random-number generators: the FIPS 186-2 construction recomputed with OpenSSL's SHA-1, the
// seeding rules, the entropy injections, the policy, the unseeded marker and the pool order.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "util.h"

namespace {

struct Ctx {
  void* c = nullptr;
  explicit Ctx(bool seeded = true) {
    EXPECT_EQ(seeded ? Zolt_getDefaultContext(&c) : Zolt_getUnseededSwContext(&c), 0);
  }
  ~Ctx() { Zolt_dispose(&c); }
  zolt::SwContext* sw() const { return static_cast<zolt::SwContext*>(c); }
};

// The generator's output for a given XSEED with XKEY 0 and no injections.
Bytes reference(const uint8_t xseed[20], size_t n) {
  uint8_t xkey[20] = {0};
  Bytes out;
  while (out.size() < n) {
    uint8_t xval[20], md[20];
    unsigned c = 0;
    for (int i = 19; i >= 0; i--) {
      c += (unsigned)xkey[i] + xseed[i];
      xval[i] = (uint8_t)c;
      c >>= 8;
    }
    SHA1(xval, 20, md);
    c = 1;
    for (int i = 19; i >= 0; i--) {
      c += (unsigned)xkey[i] + md[i];
      xkey[i] = (uint8_t)c;
      c >>= 8;
    }
    out.insert(out.end(), md, md + 20);
  }
  out.resize(n);
  return out;
}

Bytes draw(void* g, size_t n) {
  Bytes b(n);
  EXPECT_EQ(Zolt_rng(g, b.data(), (int32_t)n), (int32_t)n);
  return b;
}

TEST(ZoltRng, Fips186Construction) {
  Ctx ctx;
  void* g = nullptr;
  ASSERT_EQ(Zolt_rngNew(&g, ctx.c, 0, 0), 0);
  auto* r = static_cast<zolt::Rng*>(g);
  EXPECT_EQ(r->next, 21u);
  EXPECT_EQ(r->seeded, 0);
  Bytes seed = bytes("twenty bytes of seed");
  ASSERT_EQ(Zolt_rngSeed(g, seed.data(), 20), 0);
  EXPECT_EQ(r->seeded, 1);
  Bytes first = draw(g, 7), rest = draw(g, 93);
  EXPECT_EQ(hex(first) + hex(rest), hex(reference(seed.data(), 100)));
  Zolt_dispose(&g);
}

TEST(ZoltRng, SeedMixing) {
  Ctx ctx;
  std::mt19937 mt(3);
  Bytes forty = random_bytes(mt, 40), fortyOne = random_bytes(mt, 41);
  uint8_t folded[20], hashed[20];
  for (int i = 0; i < 20; i++) folded[i] = forty[i] ^ forty[i + 20];
  SHA1(fortyOne.data(), 41, hashed);
  void* g = nullptr;
  Zolt_rngNew(&g, ctx.c, 0, 0);
  Zolt_rngSeed(g, forty.data(), 40);  // bytes 20..39 land on 0..19 again
  EXPECT_EQ(draw(g, 40), reference(folded, 40));
  Zolt_rngNew(&g, ctx.c, 0, 0);
  Zolt_rngSeed(g, fortyOne.data(), 41);  // reduced to its SHA-1 first
  EXPECT_EQ(draw(g, 40), reference(hashed, 40));
  EXPECT_EQ(Zolt_rngSeed(g, forty.data(), -1), ZOLT_ERR_LENGTH);
  Zolt_dispose(&g);
}

TEST(ZoltRng, FirstUseSeedsFromThePool) {
  Ctx ctx;
  void* g = nullptr;
  Zolt_rngNew(&g, ctx.c, 0, 30);
  auto* r = static_cast<zolt::Rng*>(g);
  uint8_t zero[20] = {0};
  EXPECT_EQ(Zolt_rng(g, nullptr, 0), 0);  // count 0 still seeds
  EXPECT_EQ(r->seeded, 1);
  EXPECT_NE(std::memcmp(r->xseed, zero, 20), 0);
  EXPECT_GE(r->nextReseed, (uint32_t)time(nullptr) + 29);
  EXPECT_EQ(Zolt_rng(g, nullptr, -3), -3);
  // Two generators seeded from the source differ.
  void* h = nullptr;
  Zolt_rngNew(&h, ctx.c, 0, 0);
  EXPECT_NE(draw(g, 32), draw(h, 32));
  Zolt_dispose(&h);
  Zolt_dispose(&g);
}

TEST(ZoltRng, InjectionsFollowTheInterval) {
  Ctx ctx;
  void* g = nullptr;
  Zolt_rngNew(&g, ctx.c, 128, 0);
  Bytes seed(20, 1);
  Zolt_rngSeed(g, seed.data(), 20);
  auto* r = static_cast<zolt::Rng*>(g);
  // Six blocks (bytes 0..119) cross no multiple of 128: same output as without injections.
  EXPECT_EQ(draw(g, 120), reference(seed.data(), 120));
  uint8_t before[20];
  std::memcpy(before, r->xseed, 20);
  int32_t pool = ctx.sw()->poolCount;
  draw(g, 1);  // the seventh block holds byte 128: one pool byte into XSEED byte 1
  for (int i = 0; i < 20; i++) {
    if (i != 1) {
      EXPECT_EQ(r->xseed[i], before[i]) << i;
    }
  }
  EXPECT_EQ(ctx.sw()->poolCount, pool > 0 ? pool - 1 : 7);
  EXPECT_EQ(r->outCount, 140u);
  Zolt_dispose(&g);
}

TEST(ZoltRng, EmptyPoolWaitsForTheReseedTime) {
  Ctx ctx;
  void* g = nullptr;
  Zolt_rngNew(&g, ctx.c, 20, 3600);
  Bytes seed(20, 2);
  Zolt_rngSeed(g, seed.data(), 20);
  auto* r = static_cast<zolt::Rng*>(g);
  r->nextReseed = (uint32_t)time(nullptr) + 3600;
  ctx.sw()->poolCount = 0;
  // Every block crosses a multiple of 20, but the pool is empty and the time has not come.
  EXPECT_EQ(draw(g, 100), reference(seed.data(), 100));
  EXPECT_EQ(ctx.sw()->poolCount, 0);
  Zolt_dispose(&g);
}

TEST(ZoltRng, PolicyAndArguments) {
  Ctx ctx;
  void* g = nullptr;
  Zolt_rngNew(&g, ctx.c, -5, -5);
  auto* r = static_cast<zolt::Rng*>(g);
  EXPECT_EQ(r->interval, 0u);
  EXPECT_EQ(r->seconds, 0u);
  EXPECT_EQ(Zolt_rngPolicy(g, 64, 9), 0);
  EXPECT_EQ(Zolt_rngPolicy(g, -1, 5), 0);
  EXPECT_EQ(r->interval, 64u);
  EXPECT_EQ(r->seconds, 5u);
  // A context stands for its own generator (interval 128, seconds 30).
  auto* own = static_cast<zolt::Rng*>(ctx.sw()->rng);
  EXPECT_EQ(own->interval, 128u);
  EXPECT_EQ(own->seconds, 30u);
  EXPECT_EQ(Zolt_rngPolicy(ctx.c, 7, -1), 0);
  EXPECT_EQ(own->interval, 7u);
  void* sha = nullptr;
  Zolt_shaInit(&sha, nullptr);
  EXPECT_EQ(Zolt_rngNew(&g, sha, 0, 0), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_rngByte(sha), ZOLT_ERR_TYPE);
  EXPECT_EQ(Zolt_rngSeed(sha, nullptr, 0), ZOLT_ERR_TYPE);
  EXPECT_EQ(Zolt_rngPolicy(sha, 1, 1), ZOLT_ERR_TYPE);
  // A generator whose context is not a software context.
  void* orphan = nullptr;
  Zolt_new(&orphan, nullptr, ZOLT_T_RNG, sizeof(zolt::Rng));
  EXPECT_EQ(Zolt_rngByte(orphan), ZOLT_ERR_TYPE);
  for (void** p : {&sha, &orphan, &g}) Zolt_dispose(p);
}

TEST(ZoltRng, UnseededContext) {
  Ctx ctx(false);
  auto* own = static_cast<zolt::Rng*>(ctx.sw()->rng);
  EXPECT_EQ(0, std::memcmp(own, "(( THIS OBJECT CAN'T PROVIDE RANDOMNESS ))", 43));
  EXPECT_EQ(own->seeded, 0);
  uint8_t b[4] = {0};
  EXPECT_EQ(Zolt_rng(ctx.c, b, 4), ZOLT_ERR_NO_RANDOM);
  Bytes seed(16, 5);
  EXPECT_EQ(Zolt_rngSeed(ctx.c, seed.data(), 16), 0);  // seeding keeps the marker
  EXPECT_EQ(Zolt_rngByte(ctx.c), ZOLT_ERR_NO_RANDOM);
  EXPECT_EQ(Zolt_rngByte(own), ZOLT_ERR_NO_RANDOM);
  EXPECT_EQ(b[0], 0);
  // A generator made later in the unseeded context works, on that context's source.
  void* g = nullptr;
  ASSERT_EQ(Zolt_rngNew(&g, ctx.c, 0, 0), 0);
  EXPECT_GE(Zolt_rngByte(g), 0);
  Zolt_dispose(&g);
}

TEST(ZoltRng, PoolDeliversBytesSevenToZero) {
  Ctx ctx;
  zolt::SwContext* c = ctx.sw();
  c->poolCount = 0;
  uint32_t before = c->samples;
  EXPECT_GT(before, 0u);  // seeding the context ran collections
  int32_t first = Zolt_trng(ctx.c);
  EXPECT_EQ(c->poolCount, 7);
  EXPECT_EQ(first, c->pool[7]);
  EXPECT_EQ(Zolt_trng(ctx.c), c->pool[6]);
  for (int i = 5; i >= 0; i--) EXPECT_EQ(Zolt_trng(ctx.c), c->pool[i]);
  EXPECT_EQ(c->poolCount, 0);
  EXPECT_GE(c->samples, 64u);
  EXPECT_EQ(Zolt_trng(nullptr), ZOLT_ERR_TYPE);
}

// Output of a seeded context looks uniform: every byte value turns up in 64 KiB.
TEST(ZoltRng, OutputCoversAllByteValues) {
  Ctx ctx;
  Bytes b = draw(ctx.c, 65536);
  std::vector<int> counts(256);
  for (uint8_t x : b) counts[x]++;
  for (int v = 0; v < 256; v++) EXPECT_GT(counts[v], 128) << v;
}

}  // namespace
