// Failure identifiers: the number routines, the parts, generation and decoding.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vn/fc_eid.h"
#include "vn_test_root.h"

namespace {

// The worked identifier: version 2 error stack, i-node 4160, 1000000000 s and 4096 us, node
// 192.0.2.10.
const char kWorked[] = "7.//....cgav.../..1U.8....................";

// Digits come out least significant first and stop at the last non-zero one. Eight bytes hold the
// longest result, six digits and a NUL. The check is an EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::string enc(uint64_t v) {
  char b[8];
  EXPECT_EQ(0, fc_l64a_r(v, b, 8));
  return b;
}

// The starting values are markers: a field that still holds -7, 12345 or 77 after a call was not
// written by the decoder. The tests rely on this to tell "left alone" from "set to 0".
struct Decoded {
  int rc;
  int32_t local = -7, version = -7, location = -7, fac = -7, pri = -7, v6 = -7;
  char slots[4 * FC_STACK_SLOT];
  uint32_t templ = 12345;
  struct timeval tv = {77, 77};
  unsigned char addr[16] = {0};
};

// Asks for up to four stack names. The slots are filled with 'x' so that untouched ones can be
// recognised, and the last byte is a NUL so that reading an unwritten slot as a string still ends
// inside the array.
Decoded decode(const char *fid) {
  Decoded d;
  std::memset(d.slots, 'x', sizeof d.slots);
  d.slots[sizeof d.slots - 1] = '\0';
  d.rc = fc_decode_eid_2(0, nullptr, fid, &d.local, &d.version, &d.location, d.slots, 4, &d.templ,
                         &d.fac, &d.pri, &d.tv, d.addr, &d.v6);
  return d;
}

// A run root with a stack directory, and FFDCADDR set to a given address.
class EidEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // In memory where the machine has it: the files are refused on a file system over 95%
    // full, and the build disk of a shared machine may be.
    root_ = run_root_.make("fc_eid_", vn_test::RunRoot::Env::kSet, vn_test::RunRoot::Place::kMemory);
    ASSERT_FALSE(root_.empty());
    stacks_ = root_ + "/var/adm/ffdc/stacks";
    std::filesystem::create_directories(stacks_);
  }
  void TearDown() override { unsetenv("FFDCADDR"); }
  // Builds the 25 characters that the generator expects in FFDCADDR: 24 address digits, then the
  // type character at index 24. The NUL has to move to index 25, since the encoder hands the type
  // back separately.
  void set_addr(const char *ip) {
    char a[26], t;
    ASSERT_EQ(FFDC_SUCCESS, fc_encode_ipaddr_text(ip, a, &t));
    a[24] = t;
    a[25] = '\0';
    setenv("FFDCADDR", a, 1);
  }
  vn_test::RunRoot run_root_;
  std::string root_, stacks_;
};

// The values stay below 2^32 because l64a encodes only the low 32 bits of its argument; wider
// values are checked in BoundsAndWidth. The fixed seed gives the same values on each run.
TEST(Base64, AgreesWithGlibcBelow2To32) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> values = {0, 1, 63, 64, 70, 4095, 4096, 0x7fffffff, 0xffffffffULL};
  for (int i = 0; i < 20000; ++i) values.push_back(rng() & 0xffffffffULL);
  for (uint64_t v : values) {
    std::string ours = enc(v);
    // l64a returns a static buffer that its next call overwrites, so the text is copied into a
    // string at once.
    ASSERT_EQ(std::string(l64a(static_cast<long>(v))), ours) << v;
    ASSERT_EQ(v, fc_a64l(ours.c_str())) << v;
    ASSERT_EQ(static_cast<long>(v), a64l(ours.c_str())) << v;
  }
  // 70 is 6 + 1 * 64. Digit 6 is '4' and digit 1 is '/', low digit first. Zero has no digits at
  // all, so callers that need a fixed width must pad with dots.
  EXPECT_EQ("4/", enc(70));
  EXPECT_EQ("", enc(0));
}

TEST(Base64, BoundsAndWidth) {
  char b[8];
  EXPECT_EQ(-1, fc_l64a_r(5, nullptr, 8));
  EXPECT_EQ(EINVAL, errno);
  // The old text makes the next check meaningful: a refused call has to leave an empty string, not
  // whatever was in the buffer.
  std::strcpy(b, "junk");
  EXPECT_EQ(-1, fc_l64a_r(70, b, 2));  // two digits and a NUL need three
  EXPECT_STREQ("", b);
  EXPECT_EQ(0, fc_l64a_r(70, b, 3));
  // Six digits at most: the low 36 bits.
  EXPECT_EQ(6u, enc(~0ULL).size());
  // Six digits of 6 bits give 36 bits, so the all-ones value comes back as nine hex F digits.
  EXPECT_EQ(0xFFFFFFFFFULL, fc_a64l(enc(~0ULL).c_str()));
  // Every character is read, and filling dots add nothing.
  EXPECT_EQ(70u, fc_a64l("4/......"));
  EXPECT_EQ(0u, fc_a64l(nullptr));
  EXPECT_EQ(0u, fc_a64l(""));
}

// Builds kWorked from its parts, which also shows the layout: header at 0, i-node or template at 1
// to 6, seconds at 7 to 12, microseconds at 13 to 16, address at 17 to 40 and address type at 41.
TEST(Parts, WorkedExample) {
  char h;
  ASSERT_EQ(FFDC_SUCCESS, fc_get_base_64_hdr(2, FC_LOC_STACK, &h));
  EXPECT_EQ('7', h);
  char t[11];
  // 4096 is 64 * 64, so its digits are 0, 0, 1, 0, written "../.". The buffer takes six digits of
  // seconds, four of microseconds and a NUL.
  ASSERT_EQ(FFDC_SUCCESS, fc_get_base_64_time(1000000000, 4096, t));
  EXPECT_STREQ(".cgav.../.", t);
  char a[26], type;
  ASSERT_EQ(FFDC_SUCCESS, fc_encode_ipaddr_text("192.0.2.10", a, &type));
  // The address bytes are taken with the first as the lowest: 192 + 2 * 65536 + 10 * 16777216. 192
  // gives digits 0 and 3 (".1"), 2 * 65536 is 32 * 4096 ("U"), and the 10 lands in the fifth digit
  // ("8").
  EXPECT_EQ(std::string(".1U.8.") + std::string(18, '.'), a);
  EXPECT_EQ('.', type);
  // The zeroed seventh byte ends the six digits for the string comparison.
  char e[7] = {0};
  ASSERT_EQ(FFDC_SUCCESS, fc_get_base_64_templ(4160, e));
  EXPECT_STREQ(".//...", e);
  EXPECT_EQ(std::string(kWorked), std::string(1, h) + e + t + a + type);
}

// In the accepted rows the digit equals (version - 1) * 8 + location: version 2 with location 1 is
// 9, written '7'. Both directions are checked, so a change to one converter alone fails here.
TEST(Parts, HeaderTable) {
  const struct {
    int version, location;
    char c;
  } rows[] = {{1, 0, '.'}, {1, 1, '/'}, {1, 2, '0'}, {2, 0, '6'}, {2, 1, '7'}, {2, 2, '8'}};
  for (const auto &r : rows) {
    char c;
    ASSERT_EQ(FFDC_SUCCESS, fc_get_base_64_hdr(r.version, r.location, &c));
    EXPECT_EQ(r.c, c);
    int v, l;
    ASSERT_EQ(FFDC_SUCCESS, fc_conv_base_64_hdr(r.c, &v, &l));
    EXPECT_EQ(r.version, v);
    EXPECT_EQ(r.location, l);
  }
  int v, l;
  // '9' is digit 11, which under the same rule would be version 2 with location 3, a location that
  // does not exist.
  for (char bad : {'9', 'A', 'E'}) EXPECT_EQ(FFDC_UNSUPPORTED, fc_conv_base_64_hdr(bad, &v, &l));
  char c;
  EXPECT_EQ(FFDC_INV_PARAM3, fc_get_base_64_hdr(3, 0, &c));
  EXPECT_EQ(FFDC_INV_PARAM4, fc_get_base_64_hdr(1, 3, &c));
  EXPECT_EQ(FFDC_INV_PARAM5, fc_get_base_64_hdr(1, 0, nullptr));
}

// The first digit is facility / 8 + 1 and the second is priority + 1, so 24 and 3 both give 4,
// written '2'. The added 1 keeps a real value apart from a filling dot, which is why "2....." is
// refused as having no priority.
TEST(Parts, Selector) {
  char s[7] = {0};
  ASSERT_EQ(FFDC_SUCCESS, fc_get_base_64_selector(24, 3, s));
  EXPECT_STREQ("22....", s);
  EXPECT_EQ(FFDC_INV_PARAM3, fc_get_base_64_selector(185, 3, s));
  EXPECT_EQ(FFDC_INV_PARAM4, fc_get_base_64_selector(24, 8, s));
  int32_t f, p;
  EXPECT_EQ(FFDC_SUCCESS, fc_conv_base_64_selector("22....", &f, &p));
  EXPECT_EQ(24, f);
  EXPECT_EQ(3, p);
  for (const char *bad : {"......", "2.....", "22...x", "N2....", "2A...."})
    EXPECT_EQ(FFDC_INV_PARAM3, fc_conv_base_64_selector(bad, &f, &p)) << bad;
}

// A result of 1 does not prove an IPv6 address: "10.1.2" gets it too, because it is not a full
// dotted address.
TEST(Parts, AddressKinds) {
  EXPECT_EQ(0, fc_is_addr_ipv6_type("10.1.2.3"));
  EXPECT_EQ(1, fc_is_addr_ipv6_type("10.1.2"));
  EXPECT_EQ(1, fc_is_addr_ipv6_type("fe80::1"));
  char a[26], t;
  ASSERT_EQ(FFDC_SUCCESS, fc_encode_ipaddr_text("2001:db8::1", a, &t));
  EXPECT_EQ('/', t);
  unsigned char bytes[16], want[16];
  // inet_pton supplies the expected bytes independently, in network order, so an encoder and a
  // decoder that share a mistake cannot agree unnoticed.
  inet_pton(AF_INET6, "2001:db8::1", want);
  ASSERT_EQ(FFDC_SUCCESS, fc_conv_ipaddr(0, nullptr, a, '/', bytes));
  EXPECT_EQ(0, std::memcmp(want, bytes, 16));
  EXPECT_EQ(FFDC_INV_PARAM4, fc_conv_ipaddr(0, nullptr, a, 'x', bytes));
}

TEST(Parts, AddressList) {
  char list[FC_IPADDR_SLOTS * FC_IPADDR_SLOT] = {0};
  for (int i = 0; i < FC_IPADDR_SLOTS; ++i)
    snprintf(list + i * FC_IPADDR_SLOT, FC_IPADDR_SLOT, "10.0.0.%d", i + 1);
  EXPECT_EQ(FFDC_SUCCESS, fc_test_ipaddr(0, nullptr, "10.0.0.20", list));
  EXPECT_EQ(FFDC_FAILURE, fc_test_ipaddr(0, nullptr, "10.0.0.21", list));
  EXPECT_EQ(FFDC_INV_PARAM3, fc_test_ipaddr(0, nullptr, "", list));
  EXPECT_EQ(FFDC_INV_PARAM4, fc_test_ipaddr(0, nullptr, "10.0.0.1", ""));
}

// Needs a machine that does not own 192.0.2.10. The decoder then reports local as 0 and succeeds
// without naming any file.
TEST(Decode, WorkedIdentifierOnAnotherNode) {
  Decoded d = decode(kWorked);
  ASSERT_EQ(FFDC_SUCCESS, d.rc);
  EXPECT_EQ(2, d.version);
  EXPECT_EQ(FC_LOC_STACK, d.location);
  EXPECT_EQ(0, d.local);
  EXPECT_EQ(1000000000, d.tv.tv_sec);
  EXPECT_EQ(4096, d.tv.tv_usec);
  EXPECT_EQ(0, d.v6);
  const unsigned char want[4] = {192, 0, 2, 10};
  EXPECT_EQ(0, std::memcmp(want, d.addr, 4));
  EXPECT_EQ('x', d.slots[0]);  // the slots of a remote identifier are left alone
  EXPECT_EQ(12345u, d.templ);
}

// The rows damage one field at a time at the offsets shown in WorkedExample. substr(0, 7) keeps
// the header and i-node, so six dots after it make the seconds 0. The codes for a bad address type
// and a bad selector are the same ones that the single converters give.
TEST(Decode, RefusedIdentifiers) {
  const struct {
    std::string fid;
    int rc;
  } rows[] = {
      {std::string(kWorked).substr(0, 41), FFDC_INV_PARAM2},
      {std::string(kWorked) + ".", FFDC_INV_PARAM2},
      {std::string("9").append(std::string(kWorked).substr(1)), FFDC_UNSUPPORTED},
      {std::string("A").append(std::string(kWorked).substr(1)), FFDC_UNSUPPORTED},
      {std::string("E").append(std::string(kWorked).substr(1)), FFDC_UNSUPPORTED},
      {std::string(kWorked).substr(0, 7) + "......" + std::string(kWorked).substr(13), FFDC_INV_FID},
      {std::string(kWorked).substr(0, 41) + "x", FFDC_INV_PARAM4},
      {"7.//..!.cgav.../..1U.8....................", FFDC_INV_FID},
      // Template id 0 (version 1 and 2).
      {"........cgav.../..1U.8....................", FFDC_FAILURE},
      {"6.......cgav.../..1U.8....................", FFDC_FAILURE},
      // Syslog selectors.
      {"8.......cgav.../..1U.8....................", FFDC_INV_PARAM3},
      {"82.....cgav.../..1U.8.....................", FFDC_INV_PARAM3},
  };
  for (const auto &r : rows) EXPECT_EQ(r.rc, decode(r.fid.c_str()).rc) << r.fid;
  Decoded d = decode((std::string(kWorked).substr(0, 7) + "......" + std::string(kWorked).substr(13)).c_str());
  EXPECT_EQ(0, d.tv.tv_sec);  // a refused time stamp clears the time
}

// Four digits can hold up to 16777215, well over a second's worth of microseconds, so the decoder
// has to test the value itself. Both values must encode to exactly four digits, or the splice at
// offset 13 would shift the address.
TEST(Decode, MicrosecondLimit) {
  std::string u_ok = enc(999999), u_bad = enc(1000000);
  ASSERT_EQ(4u, u_ok.size());
  ASSERT_EQ(4u, u_bad.size());
  std::string ok = std::string(kWorked).substr(0, 13) + u_ok + std::string(kWorked).substr(17);
  std::string bad = std::string(kWorked).substr(0, 13) + u_bad + std::string(kWorked).substr(17);
  EXPECT_EQ(FFDC_SUCCESS, decode(ok.c_str()).rc);
  EXPECT_EQ(FFDC_INV_FID, decode(bad.c_str()).rc);
}

TEST(Decode, ArgumentOrder) {
  int32_t x;
  char slot[FC_STACK_SLOT];
  uint32_t t;
  struct timeval tv;
  unsigned char a[16];
  // The identifier is judged before any other argument.
  EXPECT_EQ(FFDC_INV_PARAM2, fc_decode_eid_2(0, nullptr, "short", &x, nullptr, nullptr, nullptr, 0,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(FFDC_INV_PARAM3, fc_decode_eid_2(0, nullptr, kWorked, &x, nullptr, &x, slot, 1, &t, &x,
                                             &x, &tv, a, &x));
  // A priority pointer without a facility pointer is refused as a pair, not as a single bad
  // argument.
  EXPECT_EQ(FFDC_INV_PARAMCOMBO, fc_decode_eid_2(0, nullptr, kWorked, &x, &x, &x, slot, 1, &t,
                                                 nullptr, &x, &tv, a, &x));
  // A version 2 identifier is not for the version 1 decoder.
  EXPECT_EQ(FFDC_UNSUPPORTED, fc_decode_eid(0, nullptr, kWorked, &x, &x, &x, slot, &t, &tv, a, &x));
}

TEST_F(EidEnv, GenerateStackIdentifierAndFindItLocally) {
  // The loopback address makes the decoder treat the identifier as its own node's, which is what
  // lets it search the stack directory.
  set_addr("127.0.0.1");
  std::string f = stacks_ + "/s1";
  { FILE *fp = fopen(f.c_str(), "w"); fclose(fp); }
  // A hard link shares the i-node, and the identifier carries only that number, so decoding has to
  // return both names.
  link(f.c_str(), (stacks_ + "/s1.link").c_str());
  fc_eid_t fid;
  int32_t ts = 0;
  ASSERT_EQ(FFDC_SUCCESS, fc_generate_eid_2(0, nullptr, f.c_str(), 0, -1, 0, &ts, fid));
  EXPECT_EQ(42u, std::strlen(fid));
  EXPECT_EQ('7', fid[0]);
  char e[7] = {0};
  fc_get_base_64_inode(f.c_str(), e);
  EXPECT_EQ(std::string(e), std::string(fid + 1, 6));
  // FFDCADDR is copied unchanged to the end of the identifier, from offset 17.
  EXPECT_EQ(std::string(getenv("FFDCADDR")), std::string(fid + 17));
  EXPECT_NEAR(time(nullptr), ts, 5);

  Decoded d = decode(fid);
  ASSERT_EQ(FFDC_SUCCESS, d.rc);
  EXPECT_EQ(1, d.local);
  // Both names of the file are found.
  std::set<std::string> names = {d.slots, d.slots + FC_STACK_SLOT};
  EXPECT_EQ((std::set<std::string>{"s1", "s1.link"}), names);
  EXPECT_EQ('x', d.slots[2 * FC_STACK_SLOT]);  // slots past the matches stay as they were

  // Version 1 identifiers decode with one slot.
  ASSERT_EQ(FFDC_SUCCESS, fc_generate_eid(0, nullptr, f.c_str(), 0, &ts, fid));
  EXPECT_EQ('/', fid[0]);
  int32_t local, ver, loc, v6;
  char slot[FC_STACK_SLOT] = "";
  uint32_t t;
  struct timeval tv;
  unsigned char a[16];
  EXPECT_EQ(FFDC_SUCCESS, fc_decode_eid(0, nullptr, fid, &local, &ver, &loc, slot, &t, &tv, a, &v6));
  EXPECT_EQ(1, ver);
  EXPECT_TRUE(std::string(slot) == "s1" || std::string(slot) == "s1.link");

  // An error-log identifier carries its template id.
  ASSERT_EQ(FFDC_SUCCESS, fc_generate_eid_2(0, nullptr, nullptr, 5, -1, 0, &ts, fid));
  EXPECT_EQ('6', fid[0]);
  d = decode(fid);
  EXPECT_EQ(FFDC_SUCCESS, d.rc);
  EXPECT_EQ(5u, d.templ);
}

// The file is gone, yet the node, version and time are still filled in, so a caller can report
// them along with FFDC_FILE_MISSING.
TEST_F(EidEnv, RemovedStackGivesFileMissing) {
  set_addr("127.0.0.1");
  std::string f = stacks_ + "/gone";
  { FILE *fp = fopen(f.c_str(), "w"); fclose(fp); }
  fc_eid_t fid;
  ASSERT_EQ(FFDC_SUCCESS, fc_generate_eid_2(0, nullptr, f.c_str(), 0, -1, 0, nullptr, fid));
  unlink(f.c_str());
  Decoded d = decode(fid);
  EXPECT_EQ(FFDC_FILE_MISSING, d.rc);
  EXPECT_EQ(1, d.local);
  EXPECT_EQ(2, d.version);
  EXPECT_NE(0, d.tv.tv_sec);
}

TEST_F(EidEnv, GeneratorChecks) {
  fc_eid_t fid;
  int32_t ts;
  std::string f = stacks_ + "/s";
  { FILE *fp = fopen(f.c_str(), "w"); fclose(fp); }
  // Covers an unset variable and texts of 24 and 26 characters, one either side of the required
  // 25.
  for (const char *bad : {"", "123456789012345678901234", "12345678901234567890123456"}) {
    if (*bad)
      setenv("FFDCADDR", bad, 1);
    else
      unsetenv("FFDCADDR");
    EXPECT_EQ(FFDC_FAILURE, fc_generate_eid(0, nullptr, nullptr, 7, &ts, fid)) << bad;
  }
  set_addr("192.0.2.10");
  EXPECT_EQ(FFDC_INV_PARAMCOMBO, fc_generate_eid(0, nullptr, f.c_str(), 7, &ts, fid));
  EXPECT_EQ(FFDC_INV_PARAM3, fc_generate_eid(0, nullptr, (stacks_ + "/none").c_str(), 0, &ts, fid));
  EXPECT_EQ(FFDC_INV_PARAM3, fc_generate_eid(0, nullptr, "", 0, &ts, fid));
  // Version 1 accepts template 0 without a file, while the version 2 generator refuses the same
  // request below.
  ASSERT_EQ(FFDC_SUCCESS, fc_generate_eid(0, nullptr, nullptr, 0, &ts, fid));
  EXPECT_EQ(std::string("......."), std::string(fid, 7));  // template 0: header "." and "......"
  EXPECT_EQ(FFDC_INV_PARAMCOMBO, fc_generate_eid_2(0, nullptr, f.c_str(), 0, 24, 3, &ts, fid));
  EXPECT_EQ(FFDC_INV_PARAMCOMBO, fc_generate_eid_2(0, nullptr, nullptr, 0, -1, 0, &ts, fid));
  ASSERT_EQ(FFDC_SUCCESS, fc_generate_eid_2(0, nullptr, f.c_str(), 0, -1, 0, &ts, fid));
  EXPECT_EQ('7', fid[0]);
  // Template and facility: the facility wins.
  ASSERT_EQ(FFDC_SUCCESS, fc_generate_eid_2(0, nullptr, nullptr, 9, 32, 4, &ts, fid));
  // Facility 32 gives 32 / 8 + 1 = 5 and priority 4 gives 4 + 1 = 5, both written '3', after the
  // version 2 syslog header '8'. Template 9 leaves no trace.
  EXPECT_EQ("833....", std::string(fid, 7));
  // Priority 8 is out of range. The decode that follows reads the identifier of the earlier call,
  // so a refused call must not disturb fid.
  EXPECT_EQ(FFDC_FAILURE, fc_generate_eid_2(0, nullptr, nullptr, 0, 32, 8, &ts, fid));
  Decoded d = decode(fid);
  EXPECT_EQ(FFDC_SUCCESS, d.rc);
  EXPECT_EQ(32, d.fac);
  EXPECT_EQ(4, d.pri);
  // Exactly six bytes, with no room for a NUL, so the selector has to be written without one.
  char sel[6];
  fc_selector_substr(fid, sel);
  EXPECT_EQ("33....", std::string(sel, 6));
  fc_selector_substr(fid, nullptr);
}

// The second text has the full 42 characters, so only the quote can be the reason it is refused.
TEST(TextCheck, Alphabet) {
  EXPECT_EQ(1, fc_eid_text_ok(kWorked));
  EXPECT_EQ(0, fc_eid_text_ok("7.//....cgav.../..1U.8...........'........"));
  EXPECT_EQ(0, fc_eid_text_ok("7.//"));
  EXPECT_EQ(0, fc_eid_text_ok(nullptr));
}

}  // namespace
