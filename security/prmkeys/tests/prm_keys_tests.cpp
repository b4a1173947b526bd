// Key halves between two hosts: opened only with the right pair of keys, bound to the greeting.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vn/prm_keys.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_keys.h"

namespace {

// One host's key pair as typed keys. The tokens can be released at once because the typed keys
// hold copies of the material, which the destructor releases.
struct Host {
  sec_key_desc priv{}, pub{};
  Host() {
    sec_buffer_desc pv{0, nullptr}, pb{0, nullptr};
    EXPECT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTKEY_RSA512, SEC_HOSTKEY_FORMAT_V1, &pv, &pb), 0);
    EXPECT_EQ(vn_prm_key_from_token(pv.value, size_t(pv.length), &priv), 0);
    EXPECT_EQ(vn_prm_key_from_token(pb.value, size_t(pb.length), &pub), 0);
    sec_release_host_token(&pv);
    sec_release_host_token(&pb);
  }
  ~Host() {
    sec_release_typed_key(&priv);
    sec_release_typed_key(&pub);
  }
};

TEST(PrmKeys, HalfOpensOnlyUnderTheRightKeysAndGreeting) {
  // a seals for b; c is the outsider whose keys must not fit on either side.
  static Host a, b, c;
  const PrmKeyOps* ops = vn_prm_key_ops();
  std::vector<uint8_t> bind = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t half[32], sealed[1024];
  uint32_t n = sizeof sealed;
  ASSERT_EQ(ops->seal(nullptr, &a.priv, &b.pub, bind.data(), uint32_t(bind.size()), half, sealed, &n), 0);
  std::vector<uint8_t> other = bind;
  // One flipped bit is enough to make it another greeting.
  other[0] ^= 1;
  struct Case {
    const char* what;
    const sec_key_desc *priv, *pub;
    const std::vector<uint8_t>* bind;
    bool opens;
  } cases[] = {
      {"matching", &b.priv, &a.pub, &bind, true},
      {"wrong sender key", &b.priv, &c.pub, &bind, false},
      {"wrong receiver key", &c.priv, &a.pub, &bind, false},
      {"another greeting", &b.priv, &a.pub, &other, false},
      {"no key", &b.priv, nullptr, &bind, false},
  };
  // The refusals come from different steps: a wrong sender key or greeting fails the signature
  // check, while a wrong receiver key passes it and fails at or after decryption. The missing key
  // is turned away before any parsing.
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    uint8_t got[32] = {};
    int r = ops->open(nullptr, k.priv, k.pub, k.bind->data(), uint32_t(k.bind->size()), sealed, n, got);
    EXPECT_EQ(r == 0, k.opens);
    if (k.opens) {
      EXPECT_EQ(std::memcmp(got, half, 32), 0);
    }
  }
  // Cut or grown sealed bytes never open (nor read outside what came).
  for (uint32_t len : {0u, 1u, 2u, n - 1, n / 2}) {
    uint8_t got[32];
    // Lengths 0 and 1 cannot hold the first length field, 2 has no room for the part it announces,
    // and n - 1 misses the exact total.
    EXPECT_NE(ops->open(nullptr, &b.priv, &a.pub, bind.data(), uint32_t(bind.size()), sealed, len, got), 0) << len;
  }
}

TEST(PrmKeys, MacDependsOnKeyAndEveryPiece) {
  const PrmKeyOps* ops = vn_prm_key_ops();
  uint8_t k1[32] = {1}, k2[32] = {2}, m1[32], m2[32], m3[32], m4[32];
  uint8_t x[3] = {1, 2, 3};
  // The same three bytes cut as 1 and 2, 3. Tagging only the first piece has to change the result,
  // while passing all three as one piece must not.
  PrmPiece p[2] = {{x, 1}, {x + 1, 2}};
  ops->mac(k1, p, 2, m1);
  ops->mac(k2, p, 2, m2);
  ops->mac(k1, p, 1, m3);
  PrmPiece whole{x, 3};
  ops->mac(k1, &whole, 1, m4);
  EXPECT_NE(std::memcmp(m1, m2, 32), 0);
  EXPECT_NE(std::memcmp(m1, m3, 32), 0);
  EXPECT_EQ(std::memcmp(m1, m4, 32), 0);  // the pieces are one message
}

}  // namespace
