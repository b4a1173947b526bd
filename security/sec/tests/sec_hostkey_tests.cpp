#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vn/sec.h"
#include "vn/sec_hostkey.h"

namespace {

std::vector<uint8_t> token(int kind, int method, std::vector<uint8_t> key) {
  std::vector<uint8_t> t = {0, uint8_t(kind), 0, 1, 0, 0, uint8_t(method >> 8), uint8_t(method)};
  t.insert(t.end(), key.begin(), key.end());
  return t;
}

struct Dir {
  std::string d;
  Dir() {
    char t[] = "/tmp/vn_hostkey_XXXXXX";
    d = mkdtemp(t);
    setenv("VNSEC_TESTING_PVTK_FILE", (d + "/key.qkf").c_str(), 1);
    setenv("VNSEC_TESTING_PUBK_FILE", (d + "/key.pkf").c_str(), 1);
  }
  ~Dir() {
    unsetenv("VNSEC_TESTING_PVTK_FILE");
    unsetenv("VNSEC_TESTING_PUBK_FILE");
    std::string c = "rm -rf " + d;
    if (system(c.c_str()) != 0) ADD_FAILURE();
  }
};

}  // namespace

// The private key file is 0600 from its creation on, whatever the umask lets through.
TEST(HostKey, PrivateFileModeFromTheFirstByte) {
  Dir dir;
  mode_t old = umask(0);
  auto t = token(1, SEC_HOSTKEY_RSA1024, {0x30, 0x01, 0x02});
  ASSERT_EQ(sec__record_hostid_token((dir.d + "/key.qkf").c_str(), t.data(), t.size(), 0600), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir.d + "/key.qkf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Replacing it keeps the mode and leaves no temporary file behind.
  ASSERT_EQ(sec__record_hostid_token((dir.d + "/key.qkf").c_str(), t.data(), t.size(), 0600), 0);
  int files = 0;
  std::string ls = "ls " + dir.d + " | wc -l > " + dir.d + "/../vn_hostkey_count";
  ASSERT_EQ(system(ls.c_str()), 0);
  std::ifstream(dir.d + "/../vn_hostkey_count") >> files;
  unlink((dir.d + "/../vn_hostkey_count").c_str());
  EXPECT_EQ(files, 1);
  EXPECT_EQ(sec__record_hostid_token((dir.d + "/no/such/dir/k").c_str(), t.data(), t.size(), 0600), 21);
}

TEST(HostKey, TokensAndPrintableForm) {
  Dir dir;
  sec_buffer_desc b{0, nullptr};
  EXPECT_EQ(sec_get_localhost_token(2, &b), 21);  // no key file
  struct {
    std::vector<uint8_t> bytes;
    int rc;
  } cases[] = {
      {token(2, SEC_HOSTKEY_RSA512, {0xab, 0xcd}), 0},
      {token(1, SEC_HOSTKEY_RSA512, {0xab}), 27},   // a private token in the public file
      {token(2, 8195, {0xab}), 27},                 // unknown method
      {token(2, SEC_HOSTKEY_RSA512, {}), 27},       // no key bytes
      {{0, 2, 0}, 27},                              // torn header
  };
  for (auto& c : cases) {
    std::ofstream(dir.d + "/key.pkf", std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()),
                                                             std::streamsize(c.bytes.size()));
    ASSERT_EQ(sec_get_localhost_token(2, &b), c.rc);
    if (c.rc == 0) {
      ASSERT_EQ(size_t(b.length), c.bytes.size());
      EXPECT_EQ(memcmp(b.value, c.bytes.data(), c.bytes.size()), 0);
      sec_release_buffer(&b);
      char *text = nullptr, *type = nullptr;
      ASSERT_EQ(sec_print_localhost_token(&text, &type), 0);
      EXPECT_STREQ(text, "0x00020001000020" "01abcd");
      EXPECT_STREQ(type, "rsa512");
      free(text);
      free(type);
    }
  }
  EXPECT_EQ(sec_get_localhost_token(3, &b), 4);
}
