/*
 * Tests the files and tokens of the local host key: file modes, reading and printing, generated
 * pairs and the refusal of bad input. Each test that needs key files makes a Dir, which points the
 * library at a fresh directory through two environment variables and clears them at the end.
 * Tokens are either built byte by byte with token or generated by the library, and files are
 * compared as raw bytes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vn/sec.h"
#include "vn/sec_hostkey.h"
#include "vn_test_root.h"

namespace {

// Builds an eight-byte header and appends the key. Kind 1 is private and 2 public, and the
// method's low 16 bits are stored high byte first. Nothing is checked, so the tests can also make
// tokens that the library must refuse.
std::vector<uint8_t> token(int kind, int method, std::vector<uint8_t> key, int version = 1) {
  std::vector<uint8_t> t;
  t.reserve(8 + key.size());
  for (int b : {0, kind, 0, version, 0, 0, method >> 8, method & 0xff}) t.push_back(uint8_t(b));
  t.insert(t.end(), key.begin(), key.end());
  return t;
}

std::vector<uint8_t> bytesOf(const sec_buffer_desc& b) {
  return std::vector<uint8_t>(static_cast<uint8_t*>(b.value), static_cast<uint8_t*>(b.value) + b.length);
}

// A file that can't be opened gives an empty vector, so a missing file shows up as a failed
// comparison.
std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// root must stay declared before d, since members are initialised in that order and d asks root
// for its path. The variables are process-wide, so two of these must not live at once.
struct Dir {
  vn_test::RunRoot root{"vn_hostkey_", vn_test::RunRoot::Env::kLeave};
  std::string d = root.path();
  Dir() {
    setenv("VNSEC_TESTING_PVTK_FILE", (d + "/key.qkf").c_str(), 1);
    setenv("VNSEC_TESTING_PUBK_FILE", (d + "/key.pkf").c_str(), 1);
  }
  ~Dir() {
    unsetenv("VNSEC_TESTING_PVTK_FILE");
    unsetenv("VNSEC_TESTING_PUBK_FILE");
    // ADD_FAILURE is used because the fatal ASSERT macros return from the function, which a
    // destructor doesn't allow.
    if (!root.remove()) ADD_FAILURE();
  }
};

}  // namespace

// The private key file is 0600 from its creation on, whatever the umask lets through.
TEST(HostKey, PrivateFileModeFromTheFirstByte) {
  Dir dir;
  // With a umask of 0 nothing is masked out, so a 0600 result must come from the writer itself.
  // The old mask is restored right after the call because it applies to the whole process.
  mode_t old = umask(0);
  auto t = token(1, SEC_HOSTKEY_RSA1024, {0x30, 0x01, 0x02});
  ASSERT_EQ(sec__write_hostid_file((dir.d + "/key.qkf").c_str(), t.data(), t.size(), 0600), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir.d + "/key.qkf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Replacing it keeps the mode and leaves no temporary file behind.
  ASSERT_EQ(sec__write_hostid_file((dir.d + "/key.qkf").c_str(), t.data(), t.size(), 0600), 0);
  int files = 0;
  // The count goes to a file in the parent directory, as one inside dir.d would be counted too.
  std::string ls = "ls " + dir.d + " | wc -l > " + dir.d + "/../vn_hostkey_count";
  ASSERT_EQ(system(ls.c_str()), 0);
  std::ifstream(dir.d + "/../vn_hostkey_count") >> files;
  unlink((dir.d + "/../vn_hostkey_count").c_str());
  EXPECT_EQ(files, 1);
  // The parent directories don't exist, and the writer must report that as 21 and not create them.
  EXPECT_EQ(sec__write_hostid_file((dir.d + "/no/such/dir/k").c_str(), t.data(), t.size(), 0600), 21);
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
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the library reads it. Opening it again cuts away the previous case.
    std::ofstream(dir.d + "/key.pkf", std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()),
                                                             std::streamsize(c.bytes.size()));
    ASSERT_EQ(sec_get_localhost_token(2, &b), c.rc);
    if (c.rc == 0) {
      ASSERT_EQ(size_t(b.length), c.bytes.size());
      EXPECT_EQ(memcmp(b.value, c.bytes.data(), c.bytes.size()), 0);
      sec_release_buffer(&b);
      char *text = nullptr, *type = nullptr;
      ASSERT_EQ(sec_print_localhost_token(&text, &type), 0);
      // The text is the whole token in hex, not just the key: 00 02 00 01, the method 00 00 20 01,
      // then the key bytes ab cd.
      EXPECT_STREQ(text, "0x00020001000020" "01abcd");
      EXPECT_STREQ(type, "rsa512");
      free(text);
      free(type);
    }
  }
  EXPECT_EQ(sec_get_localhost_token(3, &b), 4);
}

// A generated pair written through descriptors the caller opened exclusively, then read in
// both private forms.
TEST(HostKey, GeneratedPairRecordedAndReadInBothVersions) {
  Dir dir;
  sec_buffer_desc pvt{0, nullptr}, pub{0, nullptr};
  // The first call has an unknown method, the second an unknown format; both are refused as
  // arguments with 4.
  EXPECT_EQ(sec_generate_rsa_localhost_token(8195, SEC_HOSTKEY_FORMAT_V1, &pvt, &pub), 4);
  EXPECT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTKEY_RSA512, 17, &pvt, &pub), 4);
  ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTKEY_RSA512, SEC_HOSTKEY_FORMAT_V1, &pvt, &pub), 0);
  std::string q = dir.d + "/key.qkf", p = dir.d + "/key.pkf";
  int qfd = open(q.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  int pfd = open(p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(qfd, 0);
  ASSERT_GE(pfd, 0);
  // Whatever the file held before is cut away.
  ASSERT_EQ(write(pfd, std::string(600, 'x').data(), 600), 600);
  EXPECT_EQ(sec__record_pvttoken_zoltv1_pkcs(0, &pvt, q.c_str(), qfd), 0);
  EXPECT_EQ(sec__record_hostid_token(&pub, p.c_str(), pfd), 0);
  close(qfd);
  close(pfd);
  EXPECT_EQ(fileBytes(q), bytesOf(pvt));
  EXPECT_EQ(fileBytes(p), bytesOf(pub));

  sec_buffer_desc v1{0, nullptr}, v2{0, nullptr};
  ASSERT_EQ(sec__get_localhost_token(1, 1, 0, &v1), 0);
  EXPECT_EQ(bytesOf(v1), bytesOf(pvt));
  // The third argument decides about conversion: with 0 a file of the other version is reported as
  // 1, with 1 it is converted.
  EXPECT_EQ(sec__get_localhost_token(1, 2, 0, &v2), 1);  // the file holds version 1
  ASSERT_EQ(sec__get_localhost_token(1, 2, 1, &v2), 0);
  int kind, version, method;
  ASSERT_EQ(sec_parse_host_token_header(v2.value, size_t(v2.length), &kind, &version, &method), 0);
  EXPECT_EQ(version, 2);
  EXPECT_EQ(method, SEC_HOSTKEY_RSA512);
  // 8 header bytes, 3 more and twice 64 make 139.
  EXPECT_EQ(v2.length, 8 + 3 + 2 * 64);
  EXPECT_EQ(static_cast<uint8_t*>(v2.value)[8], 0x11);
  // v2 is passed again but still needed below, so this refused call must leave it untouched.
  EXPECT_EQ(sec__get_localhost_token(2, 2, 1, &v2), 4);  // no version-2 public key
  // A version-2 private token is written in its version-1 form.
  std::string q2 = dir.d + "/again.qkf";
  int fd = open(q2.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  EXPECT_EQ(sec__record_pvttoken_zoltv1_pkcs(0, &v2, q2.c_str(), fd), 0);
  close(fd);
  std::vector<uint8_t> again = fileBytes(q2);
  ASSERT_EQ(sec_parse_host_token_header(again.data(), again.size(), &kind, &version, &method), 0);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(version, 1);

  int32_t keylen = 0;
  sec_buffer_desc parsed{0, nullptr};
  ASSERT_EQ(sec_parse_host_token(&pub, &keylen, &parsed), 0);
  // The reported key length leaves out the 8 header bytes, while parsed holds the whole token.
  EXPECT_EQ(keylen, pub.length - 8);
  EXPECT_EQ(bytesOf(parsed), bytesOf(pub));
  EXPECT_EQ(sec_release_parsed_token(&parsed), 0);
  EXPECT_EQ(parsed.value, nullptr);
  char* name = nullptr;
  ASSERT_EQ(sec__get_keyfile_name(2, &name), 0);
  EXPECT_EQ(std::string(name), p);
  free(name);
  for (sec_buffer_desc* b : {&pvt, &pub, &v1, &v2}) sec_release_host_token(b);
}

TEST(HostKey, DescriptorWritersRefuseAndReportNoSpace) {
  auto t = token(2, SEC_HOSTKEY_RSA512, {1, 2, 3});
  sec_buffer_desc tok{int32_t(t.size()), t.data()};
  // Every write to /dev/full fails with ENOSPC, which gives the out-of-space case without filling
  // a disk.
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_EQ(sec__record_hostid_token(&tok, "/dev/full", full), 21);
  close(full);
  EXPECT_EQ(sec__record_hostid_token(&tok, "x", -1), 4);
  EXPECT_EQ(sec__record_hostid_token(nullptr, "x", 1), 4);
  // A public token is not a private key; a torn token is no token.
  EXPECT_EQ(sec__record_pvttoken_zoltv1_pkcs(0, &tok, "x", 1), 27);
  EXPECT_EQ(sec__record_pvttoken_zoltv1_pkcs(1, &tok, "x", 1), 4);
  // Four bytes end inside the eight-byte header, so there is no method to read.
  sec_buffer_desc torn{4, t.data()};
  int32_t len;
  sec_buffer_desc parsed{0, nullptr};
  EXPECT_EQ(sec_parse_host_token(&torn, &len, &parsed), 27);
  EXPECT_EQ(sec_release_host_token(nullptr), 4);
}
