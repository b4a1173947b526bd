/*
 * Tests the configuration blob that a node reports and the reconciling of several such blobs into
 * one. A global environment first writes a configuration file with two mechanisms and registers
 * the one that isn't built in. The tests then compare the library's results with blobs that cfg
 * builds independently of it, so the byte format is checked too. One test covers the node's own
 * blob, one the choice and order of common codes, and one damaged blobs and bad arguments.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/sec.h"
#include "vn/sec_cfg.h"
#include "vn_test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A configuration blob as a peer would send it, written out byte by byte.
Bytes cfg(std::initializer_list<uint32_t> codes) {
  // Four header bytes with the count in the last, then each code in four bytes, highest first.
  // cfg({77, 0}) is 12 bytes: the header with count 2, then 0 0 0 77 and 0 0 0 0. An empty list
  // gives the bare header.
  Bytes b{SEC_CFG_TYPE, SEC_CFG_FORMAT, 0, static_cast<uint8_t>(codes.size())};
  for (uint32_t c : codes)
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(c >> s));
  return b;
}
Bytes bytes_of(const sec_buffer_desc &b) {
  const auto *p = static_cast<const uint8_t *>(b.value);
  // A null value becomes an empty vector, which lets a null result be compared with an empty want.
  return p ? Bytes(p, p + b.length) : Bytes{};
}

int accept_none(sec_context_t, const uint8_t *, size_t, sec_buffer_t) { return SEC_S_UNAUTHENTICATED; }
// The code 77 and the name must match the first line that Config writes. Its accept calls just
// refuse, as these tests establish no context.
const sec_mech_ops_t kTwo = {77, "tworound", accept_none, accept_none, nullptr, nullptr, nullptr, nullptr};

// vnsec.cfg naming "tworound" (carried by this program) before "none".
class Config : public ::testing::Environment {
 public:
  // Runs once before the first test. The library path in the file doesn't exist, so "tworound" has
  // to come from the registration below.
  void SetUp() override {
    dir = root.make("vn_sec_cfg_");
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/vnsec.cfg";
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("1 tworound 77 /nonexistent/tworound.so \n5 none 0 builtin \n", f);
    std::fclose(f);
    setenv("VN_SEC_CONFIG", path.c_str(), 1);
    ASSERT_EQ(sec_register_mechanism(&kTwo), 0);
  }
  vn_test::RunRoot root;
  std::string dir;
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may. Registration
// happens during static initialisation, before the tests are run.
const auto *g_config = ::testing::AddGlobalTestEnvironment(new Config);

// The node's configuration is its client method list, in the same order.
TEST(SecCfg, LocalConfigurationIsTheClientMethodList) {
  // With the variable unset the order of the file counts, 77 before 0. A set variable both selects
  // and orders: "none tworound" turns it round to 0, 77. All cases run in one process, so the
  // library must look at the variable on each call.
  struct Case {
    const char *mechs;  // VN_SEC_IMP_MECHS, null for unset
    Bytes want;
  } cases[] = {{nullptr, cfg({77, 0})}, {"none", cfg({0})}, {"none tworound", cfg({0, 77})}};
  for (const auto &c : cases) {
    if (c.mechs) setenv("VN_SEC_IMP_MECHS", c.mechs, 1);
    else unsetenv("VN_SEC_IMP_MECHS");
    sec_buffer_desc out{};
    ASSERT_EQ(sec_get_cfg(&out), 0) << (c.mechs ? c.mechs : "unset");
    EXPECT_EQ(bytes_of(out), c.want) << (c.mechs ? c.mechs : "unset");
    // What a node gives, a peer takes: one entry reconciles to itself.
    sec_buffer_desc rec{};
    EXPECT_EQ(sec_reconcile_cfg_v(1, &out, &rec), 0);
    EXPECT_EQ(bytes_of(rec), c.want);
    sec_release_buffer(&rec);
    sec_release_buffer(&out);
  }
  // The variable is process-wide and would otherwise carry the last case into later tests.
  unsetenv("VN_SEC_IMP_MECHS");
  EXPECT_EQ(sec_get_cfg(nullptr), SEC_S_BAD_ARG);
}

// The result is the first entry's list without the codes that some other entry lacks. In
// "several", 4 3 2 1 loses 4 to the second entry and 2 to the third, and the fourth takes nothing
// more, which leaves 3 1. Having nothing in common is a success with an empty result, not an
// error.
TEST(SecCfg, ReconcileKeepsWhatEveryEntryOffersInTheFirstOnesOrder) {
  struct Case {
    const char *what;
    std::vector<Bytes> in;
    Bytes want;  // empty: null result
  } cases[] = {
      {"one list", {cfg({5, 3, 9})}, cfg({5, 3, 9})},
      {"two equal", {cfg({1, 2}), cfg({1, 2})}, cfg({1, 2})},
      {"order of the first", {cfg({3, 1, 2}), cfg({2, 1, 3})}, cfg({3, 1, 2})},
      {"order of the first, reversed", {cfg({2, 1, 3}), cfg({3, 1, 2})}, cfg({2, 1, 3})},
      {"subset", {cfg({7, 0}), cfg({0})}, cfg({0})},
      {"several", {cfg({4, 3, 2, 1}), cfg({1, 2, 3}), cfg({3, 1, 9}), cfg({8, 1, 3})}, cfg({3, 1})},
      {"nothing common", {cfg({1, 2}), cfg({3, 4})}, {}},
      {"nothing common with the third", {cfg({1, 2}), cfg({2, 1}), cfg({3})}, {}},
      {"none and a mechanism", {cfg({77, 0}), cfg({0})}, cfg({0})},
      {"largest list", {cfg({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                             22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42,
                             43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63}),
                        cfg({63, 0xFFFFFFFFu, 0})},
       cfg({0, 63})},
  };
  for (const auto &c : cases) {
    std::vector<sec_buffer_desc> v;
    for (const auto &b : c.in) v.push_back({static_cast<int32_t>(b.size()), const_cast<uint8_t *>(b.data())});
    // Starts with a false length and pointer, so a call that succeeds without setting the result
    // is noticed.
    sec_buffer_desc out{99, &out};
    ASSERT_EQ(sec_reconcile_cfg_v(static_cast<int>(v.size()), v.data(), &out), 0) << c.what;
    EXPECT_EQ(bytes_of(out), c.want) << c.what;
    if (c.want.empty()) {
      EXPECT_EQ(out.length, 0) << c.what;
    }
    sec_release_buffer(&out);
  }
}

// Peers' blobs: anything but the format is refused, wherever it stands in the array.
TEST(SecCfg, DamagedOrMissingEntriesAreRefused) {
  Bytes dup = cfg({1, 1}), good = cfg({1, 2});
  Bytes too_many = cfg({});
  // The count is patched by hand and the loop, which includes its limit, adds SEC_CFG_MAX_MECHS +
  // 1 codes. Length and count therefore agree, and the refusal has to come from the limit.
  too_many[3] = SEC_CFG_MAX_MECHS + 1;
  for (uint32_t i = 0; i <= SEC_CFG_MAX_MECHS; ++i) too_many.insert(too_many.end(), {0, 0, 0, static_cast<uint8_t>(i)});
  Bytes trailing = good;
  trailing.push_back(0);
  // good has 12 bytes. This copy has 11, and wide_count below claims three codes where the bytes
  // hold two.
  Bytes short_by_one(good.begin(), good.end() - 1);
  Bytes wide_count = good;
  wide_count[3] = 3;
  struct Case {
    const char *what;
    Bytes blob;
  } cases[] = {
      {"empty blob", {}},
      {"header only, no mechanism", cfg({})},
      {"header cut", {SEC_CFG_TYPE, SEC_CFG_FORMAT, 0}},
      {"other type", {0x81, 1, 0, 1, 0, 0, 0, 0}},
      {"method list instead", {0x81, 1, 0, 0, 0, 0}},
      {"other format", {SEC_CFG_TYPE, 2, 0, 1, 0, 0, 0, 0}},
      {"code cut", short_by_one},
      {"byte after the last code", trailing},
      {"count above the bytes", wide_count},
      {"count above the limit", too_many},
      {"mechanism twice", dup},
  };
  for (const auto &c : cases) {
    sec_buffer_desc bad{static_cast<int32_t>(c.blob.size()), c.blob.empty() ? nullptr : const_cast<uint8_t *>(c.blob.data())};
    sec_buffer_desc ok{static_cast<int32_t>(good.size()), good.data()};
    // Each damaged blob stands once before and once after a good one, so checking the first entry
    // alone would not pass.
    for (int at = 0; at < 2; ++at) {
      sec_buffer_desc v[2] = {at == 0 ? bad : ok, at == 0 ? ok : bad};
      sec_buffer_desc out{};
      EXPECT_EQ(sec_reconcile_cfg_v(2, v, &out), SEC_S_BAD_CFG) << c.what << " at " << at;
      EXPECT_EQ(out.value, nullptr);
      EXPECT_EQ(out.length, 0);
    }
  }
  // A length that disagrees with the bytes held: negative, or a value without bytes.
  sec_buffer_desc neg{-4, good.data()}, novalue{static_cast<int32_t>(good.size()), nullptr}, out{};
  EXPECT_EQ(sec_reconcile_cfg_v(1, &neg, &out), SEC_S_BAD_CFG);
  EXPECT_EQ(sec_reconcile_cfg_v(1, &novalue, &out), SEC_S_BAD_CFG);
  // A damaged later entry is refused also when the first ones already share nothing.
  Bytes a = cfg({1}), b = cfg({2});
  // The lists 1 and 2 already share nothing, so the result is settled after two entries. The third
  // must be examined all the same.
  sec_buffer_desc v[3] = {{static_cast<int32_t>(a.size()), a.data()}, {static_cast<int32_t>(b.size()), b.data()}, neg};
  EXPECT_EQ(sec_reconcile_cfg_v(3, v, &out), SEC_S_BAD_CFG);
  // Arguments.
  sec_buffer_desc one{static_cast<int32_t>(good.size()), good.data()};
  // Just one element stands behind the pointer, so a count out of range has to be refused before
  // the array is walked.
  EXPECT_EQ(sec_reconcile_cfg_v(0, &one, &out), SEC_S_BAD_ARG);
  EXPECT_EQ(sec_reconcile_cfg_v(-1, &one, &out), SEC_S_BAD_ARG);
  EXPECT_EQ(sec_reconcile_cfg_v(SEC_CFG_MAX_ENTRIES + 1, &one, &out), SEC_S_BAD_ARG);
  EXPECT_EQ(sec_reconcile_cfg_v(1, nullptr, &out), SEC_S_BAD_ARG);
  EXPECT_EQ(sec_reconcile_cfg_v(1, &one, nullptr), SEC_S_BAD_ARG);
}

}  // namespace
