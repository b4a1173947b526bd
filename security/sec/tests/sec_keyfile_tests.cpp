// Typed key files through their calls: the listing's two calls when the file grows between
// them, and the active key refused for deletion under the lock.
#include "vn/sec_keyfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vn/sec_keys.h"
#include "vn_test_root.h"

namespace {

// Members initialise in order, so the folder exists before dir and path are taken from it; k
// itself appears with the first add(). The destructor expects the removal to succeed, so a
// leftover folder fails the test.
struct File {
  vn_test::RunRoot root{"vn_tkf_", vn_test::RunRoot::Env::kLeave};
  std::string dir = root.path(), path = dir + "/k";
  ~File() { EXPECT_TRUE(root.remove()); }
  // Returns the write's own result, so a test can expect a refusal as well as 0. A version of -1
  // leaves the number to the file.
  int add(int32_t version, unsigned char fill) {
    unsigned char v[8];
    for (auto& b : v) b = fill;
    sec_key_desc k{SEC_C_KEYTYPE_DES_CBC, version, 8, v, nullptr};
    return sec_write_typed_key(path.c_str(), &k);
  }
};

TEST(TypedKeyFile, ListingOfAFileGrownBetweenItsTwoCalls) {
  File f;
  ASSERT_EQ(f.add(-1, 1), 0);
  sec_buffer_desc buf{0, nullptr};
  int32_t count = 0;
  sec_key_t keys = nullptr;
  // With length 0 the call still gives 0, and leaves in buf.length the size the second call needs.
  ASSERT_EQ(sec_read_typed_keyfile(f.path.c_str(), &buf, &count, &keys), 0);
  EXPECT_EQ(count, 1);
  std::vector<unsigned char> space(size_t(buf.length));
  buf.value = space.data();
  ASSERT_EQ(f.add(-1, 2), 0);  // grows meanwhile
  // Space sized for one key cannot take two: 7 comes back with length and count brought up to
  // date, so the caller can enlarge and ask again.
  EXPECT_EQ(sec_read_typed_keyfile(f.path.c_str(), &buf, &count, &keys), 7);
  EXPECT_EQ(count, 2);
  space.assign(size_t(buf.length), 0);
  buf.value = space.data();
  ASSERT_EQ(sec_read_typed_keyfile(f.path.c_str(), &buf, &count, &keys), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(keys[0].version, 2);  // the active key first
  EXPECT_EQ(keys[1].version, 1);
  for (int i = 0; i < count; ++i) sec_release_typed_key(&keys[i]);
}

TEST(TypedKeyFile, VersionsTypesAndTheActiveKey) {
  File f;
  ASSERT_EQ(f.add(5, 1), 0);
  EXPECT_EQ(f.add(5, 2), 9);
  ASSERT_EQ(f.add(-1, 3), 0);  // after the highest: 6, now active
  sec_key_desc k{};
  ASSERT_EQ(sec_read_typed_key(f.path.c_str(), -1, &k), 0);
  EXPECT_EQ(k.version, 6);
  sec_release_typed_key(&k);
  // The three refusals come first and must leave key 5 in place for the deletion that then
  // succeeds: 35 for the active key, 27 for another type, 9 for a missing version.
  EXPECT_EQ(sec_delete_typed_key(f.path.c_str(), 1, SEC_C_KEYTYPE_DES_CBC, 6), 35);
  EXPECT_EQ(sec_delete_typed_key(f.path.c_str(), 1, SEC_C_KEYTYPE_DES_MD5, 5), 27);
  EXPECT_EQ(sec_delete_typed_key(f.path.c_str(), 1, SEC_C_KEYTYPE_DES_CBC, 9), 9);
  EXPECT_EQ(sec_delete_typed_key(f.path.c_str(), 1, SEC_C_KEYTYPE_DES_CBC, 5), 0);
  EXPECT_EQ(sec_read_typed_key(f.path.c_str(), 5, &k), 9);
  EXPECT_EQ(sec_read_typed_key((f.dir + "/none").c_str(), -1, &k), 37);
  unsigned char aes[32] = {};
  sec_key_desc other{SEC_C_KEYTYPE_AES256_MD5, -1, 32, aes, nullptr};
  EXPECT_EQ(sec_write_typed_key(f.path.c_str(), &other), 27);
  EXPECT_EQ(sec_write_typed_key((f.dir + "/no/such").c_str(), &other), 37);
}

}  // namespace
