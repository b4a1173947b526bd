// Typed keys, random numbers and this host's identities.
#include "vn/sec_keys.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vn/sec_locid.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(SecKeys, SymmetricKeysOfEachType) {
  // parity marks the DES family, where each key byte must have an odd number of one bits; AES keys
  // use all their bits, so nothing is checked there.
  struct Case {
    uint32_t type;
    int32_t length;
    bool parity;
  } cases[] = {
      {SEC_C_KEYTYPE_DES_CBC, 8, true},      {SEC_C_KEYTYPE_DES_MD5, 8, true},
      {SEC_C_KEYTYPE_3DES_MD5, 24, true},    {SEC_C_KEYTYPE_AES128_MD5, 16, false},
      {SEC_C_KEYTYPE_AES256_MD5, 32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    sec_key_desc a{}, b{};
    ASSERT_EQ(sec_generate_sym_key2(c.type, &a), 0);
    ASSERT_EQ(sec_generate_sym_key2(c.type, &b), 0);
    EXPECT_EQ(a.type, c.type);
    ASSERT_EQ(a.length, c.length);
    // Two keys of one type must differ, which a generator returning a constant or unfilled buffer
    // would fail.
    EXPECT_NE(Bytes(a.value, a.value + a.length), Bytes(b.value, b.value + b.length));
    for (int32_t i = 0; c.parity && i < a.length; ++i) EXPECT_EQ(__builtin_popcount(a.value[i]) % 2, 1);
    // Marshalled and back, whole.
    sec_buffer_desc m{0, nullptr};
    ASSERT_EQ(sec_marshal_typed_key(&a, &m), 0);
    // Type, version and length take four bytes each ahead of the value, so an 8-byte DES key
    // marshals to 20 bytes and an AES-256 key to 44.
    EXPECT_EQ(m.length, 12 + c.length);
    sec_key_desc back{};
    ASSERT_EQ(sec_unmarshal_typed_key(&m, &back), 0);
    EXPECT_EQ(back.type, a.type);
    EXPECT_EQ(back.version, a.version);
    EXPECT_EQ(Bytes(back.value, back.value + back.length), Bytes(a.value, a.value + a.length));
    // The marshalled buffer comes from malloc and belongs to the caller; the keys go back through
    // their own release call, which also clears the value pointer.
    free(m.value);
    sec_release_typed_key(&a);
    sec_release_typed_key(&b);
    sec_release_typed_key(&back);
    EXPECT_EQ(a.value, nullptr);
  }
  sec_key_desc k{};
  // An RSA type is known but is not symmetric, so it gets the same 4 as a type that does not
  // exist.
  EXPECT_EQ(sec_generate_sym_key2(SEC_C_KEYTYPE_RSA512_SHA, &k), 4);
  EXPECT_EQ(sec_generate_sym_key2(0x12345, &k), 4);
}

TEST(SecKeys, MarshalledKeysFromOutsideAreChecked) {
  // Builds the marshalled form by hand: three big-endian words, then as many filler bytes as
  // asked. The stated length and the real byte count are separate arguments so that a case can
  // make them disagree, as 8 against 7 does.
  auto key = [](uint32_t type, int32_t version, uint32_t length, size_t bytes) {
    Bytes b;
    for (uint32_t w : {type, uint32_t(version), length})
      for (int i = 3; i >= 0; --i) b.push_back(uint8_t(w >> (8 * i)));
    b.insert(b.end(), bytes, 0x5A);
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    int rc;
  } cases[] = {
      {"good DES", key(SEC_C_KEYTYPE_DES_MD5, 1, 8, 8), 0},
      {"good RSA material", key(SEC_C_KEYTYPE_RSA512_SHA, -1, 69, 69), 0},
      {"truncated header", Bytes{0, 1, 2, 2, 0}, 27},
      {"length beyond the bytes", key(SEC_C_KEYTYPE_DES_MD5, 1, 8, 7), 27},
      {"bytes beyond the length", key(SEC_C_KEYTYPE_DES_MD5, 1, 8, 9), 27},
      {"length not the type's", key(SEC_C_KEYTYPE_AES256_MD5, 1, 16, 16), 27},
      {"unknown type", key(0x00090909, 1, 8, 8), 27},
      {"huge length", key(SEC_C_KEYTYPE_RSA1024_SHA, 1, 0xFFFFFFF0u, 4), 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sec_buffer_desc in{int32_t(c.bytes.size()), const_cast<uint8_t*>(c.bytes.data())};
    sec_key_desc k{};
    // k starts zeroed, so the null check below shows that a refused key leaves no value behind,
    // and the release is made after failures as well as successes.
    EXPECT_EQ(sec_unmarshal_typed_key(&in, &k), c.rc);
    if (c.rc) {
      EXPECT_EQ(k.value, nullptr);
    }
    sec_release_typed_key(&k);
  }
}

TEST(SecKeys, CipherBlockSizes) {
  struct Case {
    uint32_t type;
    int32_t size;
  } cases[] = {{SEC_C_KEYTYPE_RSA512_SHA, 64}, {SEC_C_KEYTYPE_RSA1024_SHA, 128}, {SEC_C_KEYTYPE_DES_MD5, 8},
               {SEC_C_KEYTYPE_3DES_MD5, 8},    {SEC_C_KEYTYPE_AES256_MD5, 16}};
  for (const auto& c : cases) {
    // The key has no value and length 0: the block size must follow from the type alone. For RSA
    // it is the modulus in bytes, 512 / 8 = 64.
    sec_key_desc k{c.type, -1, 0, nullptr, nullptr};
    int32_t s = 0;
    EXPECT_EQ(sec_cipher_block_size(&k, &s), 0);
    EXPECT_EQ(s, c.size);
  }
}

TEST(SecKeys, RandomInManyThreads) {
  ASSERT_EQ(sec__seed_random(), 0);
  // Each thread writes to its own vector and its own rc slot, and all are allocated before the
  // threads start, so the test itself needs no lock. The -1 marks a thread that never reported.
  std::vector<Bytes> got(8, Bytes(64 * 100));
  std::vector<std::thread> t;
  std::vector<int> rc(8, -1);
  for (size_t i = 0; i < 8; ++i)
    t.emplace_back([&, i] {
      int r = 0;
      // The draw stops at the first failure, and that code reaches rc[i] for the check after the
      // join.
      for (int k = 0; k < 100 && !r; ++k) r = sec__generate_random(got[i].data() + 64 * k, 64);
      rc[i] = r;
    });
  for (auto& x : t) x.join();
  std::set<Bytes> blocks;
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(rc[i], 0);
    // Each thread's 6400 bytes are cut back into its 100 draws of 64, so 8 threads give 800 blocks
    // and a repeated one would shrink the set.
    for (size_t k = 0; k < 100; ++k) blocks.insert(Bytes(got[i].begin() + long(64 * k), got[i].begin() + long(64 * (k + 1))));
  }
  EXPECT_EQ(blocks.size(), 800u);  // no draw handed out twice
  // A null buffer is refused only when bytes are wanted; a request for none succeeds.
  EXPECT_EQ(sec__generate_random(nullptr, 4), 4);
  EXPECT_EQ(sec__generate_random(nullptr, 0), 0);
}

TEST(SecLocid, NamesThenAddressesWithoutRepeats) {
  sec_locid_t names = nullptr, all = nullptr;
  ASSERT_EQ(sec_get_locid_list(&names, 0), 0);
  ASSERT_EQ(sec_get_locid_list(&all, SEC_LOCID_ADDRS), 0);
  ASSERT_NE(names, nullptr);
  for (sec_locid_t l = names; l; l = l->sls_next) EXPECT_EQ(l->sls_type, SEC_LOCID_HOSTNAME);
  char host[256] = {};
  // One byte less than the array is offered, so the zeroed last byte still ends a name that fills
  // it.
  gethostname(host, sizeof host - 1);
  EXPECT_STREQ(names->sls_name, host);
  std::set<std::string> seen;
  bool loopback = false, afterAddr = false;
  for (sec_locid_t l = all; l; l = l->sls_next) {
    // The key joins type and name in lower case, so names differing only in case count as a
    // repeat, while the same text under two types does not.
    std::string key = std::to_string(l->sls_type) + ":" + l->sls_name;
    for (char& ch : key) ch = char(tolower(ch));
    EXPECT_TRUE(seen.insert(key).second) << key;
    if (l->sls_type == SEC_LOCID_IPADDR) {
      afterAddr = true;
      // Sixteen bytes hold an IPv6 address, the larger of the two families inet_pton writes here.
      unsigned char a[16];
      EXPECT_EQ(inet_pton(l->sls_family, l->sls_name, a), 1) << l->sls_name;
      // Link-local IPv6 addresses must be left out of the list: they mean nothing without the
      // interface they belong to.
      EXPECT_NE(strncasecmp(l->sls_name, "fe80:", 5), 0);
      if (!strcmp(l->sls_name, "127.0.0.1")) loopback = true;
    } else {
      EXPECT_FALSE(afterAddr);  // names come first
    }
  }
  EXPECT_TRUE(loopback);
  sec_release_locid_list(names);
  sec_release_locid_list(all);
  EXPECT_EQ(sec_get_locid_list(nullptr, 0), 4);
}

}  // namespace
