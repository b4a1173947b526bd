// Zolt objects: life cycle and reuse, type tests, sizes, copies, option lists, labels,
// contexts and the bounded formatter.
#include <gtest/gtest.h>

#include "util.h"

namespace {

int g_hookCalls = 0;
void countingHook(void*) { g_hookCalls++; }

TEST(ZoltObject, LinkAndDispose) {
  void* h = nullptr;
  void* p = Zolt_new(&h, nullptr, ZOLT_T_BLOB, 16);
  ASSERT_TRUE(p);
  EXPECT_EQ(h, p);
  Zolt_link(h);
  Zolt_dispose(&h);
  EXPECT_EQ(h, p);  // another use remains
  Zolt_dispose(&h);
  EXPECT_EQ(h, nullptr);
  Zolt_dispose(&h);  // empty handle: nothing
  Zolt_dispose(nullptr);
}

TEST(ZoltObject, NewReusesLargerUnsharedBlock) {
  void* h = nullptr;
  void* big = Zolt_new(&h, nullptr, ZOLT_T_BLOB, 64);
  Zolt_setDisposeHook(big, countingHook);
  g_hookCalls = 0;
  void* again = Zolt_new(&h, nullptr, ZOLT_T_CRL, 16);
  EXPECT_EQ(again, big);
  EXPECT_EQ(g_hookCalls, 1);  // the old hook ran first
  EXPECT_EQ(Zolt_getType(h), ZOLT_T_CRL);
  EXPECT_EQ(Zolt_getCapacity(h), 64u);  // keeps the larger capacity
  // Too small, or shared: a new block; a shared old one only loses this use.
  Zolt_link(h);
  void* other = Zolt_new(&h, nullptr, ZOLT_T_CRL, 16);
  EXPECT_NE(other, big);
  void* keep = big;
  Zolt_dispose(&keep);
  EXPECT_EQ(keep, nullptr);
  void* larger = Zolt_new(&h, nullptr, ZOLT_T_CRL, 128);
  EXPECT_NE(larger, other);
  EXPECT_EQ(Zolt_getCapacity(h), 128u);
  Zolt_dispose(&h);
  // A null handle: the object is only returned.
  void* loose = Zolt_new(nullptr, nullptr, ZOLT_T_BLOB, 8);
  ASSERT_TRUE(loose);
  Zolt_dispose(&loose);
}

TEST(ZoltObject, TypeTests) {
  struct V {
    uint32_t type;
    int32_t ask, want;
  };
  const V cases[] = {
      {41, 38, 41}, {41, 26, -1}, {9, -2, 6}, {9, -1, 7}, {9, -3, 0}, {9, 6, 9}, {9, 0, 9},
      {30, 26, 30}, {2, 1, 2},    {86, 1, 86}, {80, 79, 80}, {54, 53, 54}, {50, 53, -1},
  };
  for (const auto& v : cases) {
    void* h = nullptr;
    Zolt_new(&h, nullptr, v.type, 8);
    EXPECT_EQ(Zolt_isA(h, v.ask), v.want) << v.type << " " << v.ask;
    Zolt_dispose(&h);
  }
  EXPECT_EQ(Zolt_RTI[0], 0);
  EXPECT_EQ(Zolt_RTI[44], 38);
  EXPECT_EQ(Zolt_RTI[89], 26);
}

TEST(ZoltObject, Sizes) {
  void* aes = nullptr;
  uint8_t key[32] = {0};
  ASSERT_EQ(Zolt_aesKey(&aes, nullptr, 0, key, 16, 32), 0);
  EXPECT_EQ(Zolt_getSize(aes), 32);
  EXPECT_EQ(Zolt_getBitSize(aes), 256);
  void* d16 = nullptr;
  Zolt_new(&d16, nullptr, ZOLT_T_DIGEST16, 8);
  EXPECT_EQ(Zolt_getSize(d16), 16);
  void* ctx = nullptr;
  ASSERT_EQ(Zolt_getUnseededSwContext(&ctx), 0);
  EXPECT_EQ(Zolt_getSize(ctx), ZOLT_ERR_ARGUMENT);
  EXPECT_EQ(Zolt_getSize(nullptr), 0);
  for (void** p : {&aes, &d16, &ctx}) Zolt_dispose(p);
}

TEST(ZoltObject, CopyOnlyDigests) {
  void* md5 = nullptr;
  Zolt_md5Init(&md5, nullptr);
  uint8_t block[64] = {9};
  Zolt_md5(md5, block, 64, nullptr);
  void* c = nullptr;
  ASSERT_EQ(Zolt_copy(&c, md5), 0);
  EXPECT_NE(c, md5);
  EXPECT_EQ(0, std::memcmp(c, md5, sizeof(zolt::Md5State)));
  void* ctx = nullptr;
  Zolt_getUnseededSwContext(&ctx);
  EXPECT_EQ(Zolt_copy(&c, ctx), ZOLT_ERR_TYPE);
  EXPECT_EQ(Zolt_copy(&c, nullptr), ZOLT_ERR_TYPE);
  for (void** p : {&md5, &c, &ctx}) Zolt_dispose(p);
}

TEST(ZoltObject, Options) {
  void* k = nullptr;
  uint8_t key[8] = {1};
  ASSERT_EQ(Zolt_desKey(&k, nullptr, 0, key, 8), 0);
  EXPECT_EQ(optionCount(k, nullptr), 0);
  EXPECT_EQ(Zolt_getOption(k, 5, 1), ZOLT_ERR_NOT_FOUND);
  // Scalar: the second value wins.
  EXPECT_EQ(Zolt_setOption(k, 5, 1), 0);
  EXPECT_EQ(Zolt_setOption(k, 5, 2), 2);
  EXPECT_EQ(Zolt_getOption(k, 5, 2), 1);
  EXPECT_EQ(Zolt_getOption(k, 5, 1), 0);
  EXPECT_EQ(Zolt_getOption(k, 5, -1), 2);
  // Flag set: the union.
  const uint32_t F = 0x40000001;
  EXPECT_EQ(Zolt_setOption(k, F, 0x1), 0);
  EXPECT_EQ(Zolt_setOption(k, F, 0x4), 0x5);
  EXPECT_EQ(Zolt_getOption(k, F, 0), 0x5);
  EXPECT_EQ(Zolt_unsetOption(k, F, 0x1), 0x4);
  EXPECT_EQ(forceOption(k, F, 0x8, 1), 0x8);
  // Unset of a scalar with another value keeps it; with its value removes it.
  EXPECT_EQ(Zolt_unsetOption(k, 5, 3), 0);
  EXPECT_EQ(Zolt_getOption(k, 5, -1), 2);
  Zolt_setOption(k, 6, 7);
  EXPECT_EQ(Zolt_unsetOption(k, 5, 2), 1);
  EXPECT_EQ(Zolt_getOption(k, 5, -1), ZOLT_ERR_NOT_FOUND);
  Zolt_Option* list = nullptr;
  EXPECT_EQ(optionCount(k, &list), 2);
  EXPECT_EQ(list[0].id, F);  // the others keep their order
  EXPECT_EQ(list[1].id, 6u);
  EXPECT_EQ(Zolt_unsetOption(k, 9, 1), ZOLT_ERR_NOT_FOUND);
  // Objects without a list, and none at all.
  void* sha = nullptr;
  Zolt_shaInit(&sha, nullptr);
  EXPECT_EQ(Zolt_getOption(sha, 5, 1), ZOLT_ERR_TYPE);
  EXPECT_EQ(Zolt_setOption(sha, 5, 1), ZOLT_ERR_TYPE);
  EXPECT_EQ(optionCount(sha, nullptr), ZOLT_ERR_TYPE);
  EXPECT_EQ(setOptionPtr(sha, nullptr, 0), ZOLT_ERR_TYPE);
  EXPECT_EQ(Zolt_getOption(nullptr, 5, 1), ZOLT_ERR_DATA);
  // The list goes with the schedule (checked under the address sanitizer).
  Zolt_dispose(&k);
  Zolt_dispose(&sha);
}

TEST(ZoltObject, LabelsAndFormatting) {
  void* cert = nullptr;
  Zolt_new(&cert, nullptr, ZOLT_T_CERT, 48);
  EXPECT_EQ((void*)Zolt__label_address(cert), cert);
  void* sha = nullptr;
  Zolt_shaInit(&sha, nullptr);
  EXPECT_EQ(Zolt__label_address(sha), nullptr);
  Zolt_dispose(&cert);
  Zolt_dispose(&sha);

  char b[8];
  EXPECT_EQ(Zolt_snprintf(b, 8, "%s", "1234567"), 7);
  EXPECT_STREQ(b, "1234567");
  EXPECT_EQ(Zolt_snprintf(b, 8, "%s", "12345678"), -1);  // no room for the terminator
  EXPECT_EQ(Zolt_snprintf(b, 0, "%s", "x"), -1);
  EXPECT_EQ(Zolt_snprintf(b, 8, "%d", 42), 2);
}

TEST(ZoltObject, Contexts) {
  void* sw = nullptr;
  ASSERT_EQ(Zolt_getDefaultContext(&sw), 0);
  EXPECT_EQ(Zolt_getType(sw), ZOLT_T_SW_CONTEXT);
  auto* c = static_cast<zolt::SwContext*>(sw);
  EXPECT_EQ(Zolt_getType(c->rng), ZOLT_T_RNG);
  EXPECT_EQ(Zolt_getContext(c->rng), sw);
  EXPECT_GE(Zolt_rngByte(sw), 0);
  // Re-making a context in the same handle reuses it and replaces its generator.
  void* same = sw;
  ASSERT_EQ(Zolt_getUnseededSwContext(&sw), 0);
  EXPECT_EQ(sw, same);
  EXPECT_EQ(Zolt_rngByte(sw), ZOLT_ERR_NO_RANDOM);
  Zolt_dispose(&sw);

  void* tqz = nullptr;
  ASSERT_EQ(Zolt_getTQZContext(&tqz), 0);
  EXPECT_EQ(Zolt_getType(tqz), ZOLT_T_TQZ_CONTEXT);
  const uint8_t* block = *static_cast<uint8_t**>(tqz);
  EXPECT_EQ(0, std::memcmp(block + 20, "Hello", 5));
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[25], 0);
  void* g = nullptr;
  EXPECT_EQ(Zolt_rngNew(&g, tqz, 0, 0), ZOLT_ERR_ARGUMENT);  // not a software context
  EXPECT_EQ(Zolt_rngByte(tqz), ZOLT_ERR_TYPE);
  Zolt_dispose(&tqz);
}

}  // namespace
