// Knet keys: HKDF-SHA256 against RFC 5869's vectors, and OpenSSL's HKDF as the other side.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vn/sec_keys.h"
#include "vn/sec_knet.h"
#include "vn_test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string &h) {
  Bytes b;
  // Takes two digits at a time; the i + 1 bound leaves out a lone last digit instead of reading
  // past the end.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}
// Both ends are included, so range(0x00, 0x0c) gives 13 bytes. The counter is an int, which lets a
// range end at 0xff without wrapping round for ever.
Bytes range(int from, int to) {
  Bytes b;
  for (int i = from; i <= to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// Extract and expand in one derivation, with len as the output size wanted. The && chain stops at
// the first step that fails, and the context is freed either way.
Bytes openssl_hkdf(const Bytes &ikm, const Bytes &salt, const Bytes &info, size_t len) {
  Bytes out(len);
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok = c && EVP_PKEY_derive_init(c) > 0 && EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256()) > 0 &&
            // OpenSSL refuses an empty salt or info given: left out, they are empty.
            (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(c, salt.data(), static_cast<int>(salt.size())) > 0) &&
            EVP_PKEY_CTX_set1_hkdf_key(c, ikm.data(), static_cast<int>(ikm.size())) > 0 &&
            (info.empty() || EVP_PKEY_CTX_add1_hkdf_info(c, info.data(), static_cast<int>(info.size())) > 0) &&
            EVP_PKEY_derive(c, out.data(), &len) > 0;
  EVP_PKEY_CTX_free(c);
  EXPECT_TRUE(ok);
  return out;
}

// Same arguments and result as openssl_hkdf, so the two can be compared directly. An empty vector
// may pass a null pointer with size 0, which the call has to accept.
Bytes ours(const Bytes &ikm, const Bytes &salt, const Bytes &info, size_t len) {
  Bytes out(len);
  EXPECT_EQ(sec__hkdf_sha256(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(), out.data(), len), 0);
  return out;
}

TEST(SecKnet, HkdfMatchesRfc5869AndOpenSsl) {
  struct Case {
    const char *what;
    Bytes ikm, salt, info;
    std::string okm;
  } cases[] = {
      {"basic", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"longer inputs and outputs", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info", Bytes(22, 0x0b), {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto &c : cases) {
    Bytes want = unhex(c.okm);
    EXPECT_EQ(ours(c.ikm, c.salt, c.info, want.size()), want) << c.what;
    EXPECT_EQ(openssl_hkdf(c.ikm, c.salt, c.info, want.size()), want) << c.what;
  }
  // Lengths around the blocks, up to the largest HKDF allows.
  for (size_t len : {1u, 31u, 32u, 33u, 256u, 255u * 32u}) {
    // HKDF-SHA256 produces 32 bytes a round: 31, 32 and 33 fall just before, on and just after a
    // block's end, and 255 rounds give the maximum of 8160 bytes.
    Bytes ikm = range(1, 40), salt = range(7, 9), info = range(200, 230);
    EXPECT_EQ(ours(ikm, salt, info, len), openssl_hkdf(ikm, salt, info, len)) << len;
  }
  uint8_t out[1];
  // Out of range at both ends: no output wanted, and 8161 bytes, one more than 255 rounds can
  // give.
  EXPECT_EQ(sec__hkdf_sha256("k", 1, nullptr, 0, nullptr, 0, out, 0), 4);
  std::vector<uint8_t> big(255 * 32 + 1);
  EXPECT_EQ(sec__hkdf_sha256("k", 1, nullptr, 0, nullptr, 0, big.data(), big.size()), 4);
  // Null input with a length of 1 is refused, unlike the null salt and info above, whose lengths
  // are 0.
  EXPECT_EQ(sec__hkdf_sha256(nullptr, 1, nullptr, 0, nullptr, 0, out, 1), 4);
}

// A marshalled AES-256 key, as the shared key file holds it.
Bytes marshalled_key() {
  sec_key_desc k{};
  EXPECT_EQ(sec_generate_sym_key2(SEC_C_KEYTYPE_AES256_MD5, &k), 0);
  sec_buffer_desc m{};
  EXPECT_EQ(sec_marshal_typed_key(&k, &m), 0);
  // The bytes are copied out before the marshalled buffer is freed, so the result outlives both it
  // and the key.
  Bytes b(static_cast<uint8_t *>(m.value), static_cast<uint8_t *>(m.value) + m.length);
  std::free(m.value);
  sec_release_typed_key(&k);
  return b;
}

// The info OpenSSL is given is written out by hand: the version's node number first.
Bytes knet_info(uint32_t nodenum, uint32_t iterator) {
  Bytes info{'v', 'o', 'r', 'n', ' ', 'k', 'n', 'e', 't'};
  // Each word goes in most significant byte first, whatever the host's order: node 1 becomes 00 00
  // 00 01. With the nine letters in front, the info is 17 bytes.
  for (uint32_t w : {nodenum, iterator})
    for (int s = 24; s >= 0; s -= 8) info.push_back(static_cast<uint8_t>(w >> s));
  return info;
}

TEST(SecKnet, KeyIsHkdfOfTheMarshalledKeyUnderDomainAndVersion) {
  Bytes key = marshalled_key();
  sec_buffer_desc m{static_cast<int32_t>(key.size()), key.data()};
  const std::string dom = "dom1";
  // The domain name's characters are the salt, without a terminating zero; counting the zero would
  // give a different key.
  const Bytes salt(dom.begin(), dom.end());
  struct Case {
    // The two halves of the 64-bit version. The cases cover zero in either half and the top bit of
    // the node number, where a sign extension or a swapped half would show up as a different key.
    uint32_t nodenum, iterator;
  } cases[] = {{1, 1767000000}, {2047, 0}, {0, 0}, {0xFFFFFFFFu, 0x01020304u}};
  std::vector<Bytes> seen;
  for (const auto &c : cases) {
    uint8_t out[SEC_KNET_KEY_LEN];
    // The node number is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. For {1, 1767000000} the version is 2^32 + 1767000000.
    ASSERT_EQ(sec_derive_knet_key(&m, dom.c_str(), (uint64_t{c.nodenum} << 32) | c.iterator, out), 0);
    Bytes got(out, out + sizeof out);
    EXPECT_EQ(got, openssl_hkdf(key, salt, knet_info(c.nodenum, c.iterator), SEC_KNET_KEY_LEN)) << c.nodenum;
    // Same key and domain throughout, so each difference comes from the version alone.
    for (const auto &s : seen) EXPECT_NE(got, s);
    seen.push_back(got);
  }
  // Another domain gives another key.
  uint8_t a[SEC_KNET_KEY_LEN], b[SEC_KNET_KEY_LEN];
  ASSERT_EQ(sec_derive_knet_key(&m, "dom1", 5, a), 0);
  ASSERT_EQ(sec_derive_knet_key(&m, "dom2", 5, b), 0);
  EXPECT_NE(0, std::memcmp(a, b, sizeof a));
  // The pointer is good and only the length is 0: an empty key is refused by its length. A missing
  // or empty domain, a null key and a null output get the same 4.
  sec_buffer_desc empty{0, key.data()};
  EXPECT_EQ(sec_derive_knet_key(&empty, "dom1", 5, a), 4);
  EXPECT_EQ(sec_derive_knet_key(&m, "", 5, a), 4);
  EXPECT_EQ(sec_derive_knet_key(&m, nullptr, 5, a), 4);
  EXPECT_EQ(sec_derive_knet_key(nullptr, "dom1", 5, a), 4);
  EXPECT_EQ(sec_derive_knet_key(&m, "dom1", 5, nullptr), 4);
}

Bytes read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened reads as empty, so a missing file shows up in the comparisons as
  // a content mismatch.
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// "<file>.knet" as vntpvs takes it: 256 bytes a key, in file order, root's with mode 0600.
TEST(SecKnet, FileHoldsEveryKeyInOrderAndIsReplacedWhole) {
  vn_test::RunRoot root("vn_sec_knet_");
  const std::string kf = root.path() + "/vn_cssk.kf", knet = kf + ".knet";
  Bytes k1 = marshalled_key(), k2 = marshalled_key();
  // Each source pairs a marshalled key with its own version, and the buffers point into k1 and k2,
  // which must outlive the calls. The node numbers 1 and 3 match those given to knet_info below.
  sec_knet_src_desc keys[2] = {{{static_cast<int32_t>(k1.size()), k1.data()}, (uint64_t{1} << 32) | 100},
                               {{static_cast<int32_t>(k2.size()), k2.data()}, (uint64_t{3} << 32) | 200}};
  const Bytes salt{'d', '7'};
  Bytes want = openssl_hkdf(k1, salt, knet_info(1, 100), SEC_KNET_KEY_LEN);
  Bytes second = openssl_hkdf(k2, salt, knet_info(3, 200), SEC_KNET_KEY_LEN);
  // The expected file is the two derived keys end to end, with no header or separator: 512 bytes
  // for two keys.
  Bytes both = want;
  both.insert(both.end(), second.begin(), second.end());

  ASSERT_EQ(sec_write_knet_keys(kf.c_str(), "d7", keys, 2), 0);
  EXPECT_EQ(read_all(knet), both);
  struct stat st{};
  ASSERT_EQ(stat(knet.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the set-id and sticky bits along with the permissions, so any extra bit fails
  // the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  // One key left: the file shrinks to it.
  ASSERT_EQ(sec_write_knet_keys(kf.c_str(), "d7", keys, 1), 0);
  EXPECT_EQ(read_all(knet), want);
  // Refused calls leave the file as it was.
  sec_knet_src_desc three[3] = {keys[0], keys[1], keys[0]};
  // The good key comes first and the empty one second, so the refusal must come without the first
  // key having reached the file.
  sec_knet_src_desc damaged[2] = {keys[1], {{0, nullptr}, 1}};
  EXPECT_EQ(sec_write_knet_keys(kf.c_str(), "d7", three, 3), 4);
  EXPECT_EQ(sec_write_knet_keys(kf.c_str(), "d7", keys, 0), 4);
  EXPECT_EQ(sec_write_knet_keys(kf.c_str(), "d7", damaged, 2), 4);
  EXPECT_EQ(sec_write_knet_keys(kf.c_str(), "", keys, 1), 4);
  EXPECT_EQ(sec_write_knet_keys(nullptr, "d7", keys, 1), 4);
  // Checked once after the five refusals: a partial write by one of them would show here as
  // anything but the single key.
  EXPECT_EQ(read_all(knet), want);
  // A folder that does not exist.
  EXPECT_EQ(sec_write_knet_keys((root.path() + "/none/vn_cssk.kf").c_str(), "d7", keys, 1), 23);
}

}  // namespace
