// The switches' request texts, the knet key file and the key switch's rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vn/tpvs_switch.h"

using namespace vn::tpvs;

// Checks the parsers of the switch requests and of the key file, and the function that turns a
// parsed selection into a step. The tests run tables in process: parse_arming, parse_disarming and
// parse_key_select take text, and read_knet_keys takes raw bytes. The last two yield the selection
// pair and the key strings that key_step takes, together with the running key and whether a change
// is under way. A refused input gives an empty result.
TEST(Switch, ArmingTexts) {
  struct {
    const char* text;
    bool ok;
    // Fields stand in the order -g, -e, -h whatever the order in the text: "-h 6 -e 2 -g 1" gives
    // {1, 2, 6}. The rows pin -g to 1-65535000, and -h has holes: 1 to 4, 6 and 100 pass, 0, 5 and
    // 7 do not.
    Arming want;
  } rows[] = {
      {"-g 5000 -e 5000 -h 1", true, {5000, 5000, 1}},
      {"-h 6 -e 2 -g 1", true, {1, 2, 6}},
      {"  -g 65535000\t-e 65535000  -h 100 ", true, {65535000, 65535000, 100}},
      {"-g 3000 -e 3000 -h 2", true, {3000, 3000, 2}},
      {"-g 3000 -e 3000 -h 3", true, {3000, 3000, 3}},
      {"-g 3000 -e 3000 -h 4", true, {3000, 3000, 4}},
      {"-g 0 -e 5000 -h 1", false, {}},
      {"-g 65535001 -e 5000 -h 1", false, {}},
      {"-g 4294972296 -e 5000 -h 1", false, {}},  // would wrap to 5000 in 32 bits
      {"-g 99999999999999999999 -e 5000 -h 1", false, {}},
      {"-g 5000 -h 1", false, {}},
      {"-g 5000 -e 5000 -h 5", false, {}},
      {"-g 5000 -e 5000 -h 7", false, {}},
      {"-g 5000 -e 5000 -h 0", false, {}},
      {"-g 5000 -e 5000 -h 1 more", false, {}},
      {"-g 5000 -g 5000 -h 1", false, {}},
      {"-g 5000 -e 5000 -h -1", false, {}},
      {"-g +5000 -e 5000 -h 1", false, {}},
      {"-g 5000 -e 5000 -x 1", false, {}},
      {"-g5000 -e 5000 -h 1", false, {}},
      {"", false, {}},
  };
  for (const auto& r : rows) {
    std::string why;
    auto a = parse_arming(r.text, why);
    EXPECT_EQ(a.has_value(), r.ok) << r.text;
    if (a) {
      EXPECT_EQ(*a, r.want) << r.text;
    } else {
      EXPECT_FALSE(why.empty()) << r.text;
    }
  }
  std::string why;
  // The explicit length 21 keeps the trailing NUL in the view; built from the bare literal it
  // would end after 20 characters and equal the first row, which is accepted.
  EXPECT_FALSE(parse_arming(std::string_view("-g 5000 -e 5000 -h 1\0", 21), why));
  EXPECT_TRUE(parse_disarming("", why));
  // One blank is already too much here, while an arming text may have blanks before and after its
  // options.
  EXPECT_FALSE(parse_disarming(" ", why));
  EXPECT_FALSE(parse_disarming("-g 1", why));
}

TEST(Switch, KeySelectTexts) {
  struct {
    const char* text;
    bool ok;
    // Each accepted pair has either two equal numbers, a settled state, or 3 as the second number,
    // a change under way. The order counts: "1 3" passes and "3 1" does not.
    KeySelect want;
  } rows[] = {
      {"1 3", true, {1, 3}}, {"2 3", true, {2, 3}}, {"0 0", true, {0, 0}}, {"1 1", true, {1, 1}},
      {"0 3", true, {0, 3}}, {"3 1", false, {}},    {"1 2", false, {}},    {"1 4", false, {}},
      {"x", false, {}},      {"1", false, {}},      {"1 1 1", false, {}},  {"-1 1", false, {}},
      {"", false, {}},       {"1 1x", false, {}},
  };
  for (const auto& r : rows) {
    std::string why;
    auto k = parse_key_select(r.text, why);
    EXPECT_EQ(k.has_value(), r.ok) << r.text;
    if (k) {
      EXPECT_EQ(*k, r.want) << r.text;
    }
  }
}

TEST(Switch, KnetKeyBytes) {
  std::vector<uint8_t> two(512);
  for (size_t i = 0; i < two.size(); ++i) two[i] = static_cast<uint8_t>(i < 256 ? 'a' : 'b');
  std::string why;
  auto k = read_knet_keys(two, why);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, (std::vector<std::string>{std::string(256, 'a'), std::string(256, 'b')}));
  // The span views the first 256 bytes of the same buffer, so exactly one whole key is left.
  k = read_knet_keys(std::span<const uint8_t>(two.data(), 256), why);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 1u);
  std::vector<uint8_t> big(768);
  // Only 256 and 512 bytes make a key file. 768 is refused although it is three whole keys, and 0
  // is refused rather than read as a file with no keys.
  for (size_t n : {0, 1, 255, 257, 511, 768}) EXPECT_FALSE(read_knet_keys(std::span<const uint8_t>(big.data(), n), why)) << n;
}

// The rule over the three changes, every phase, from the files each phase leaves; a second
// step on a node whose corosync another node's reload already switched.
TEST(Switch, KeyStepOverEveryPhase) {
  const std::string O(256, 'o'), N(256, 'n'), none;
  using V = std::vector<std::string>;
  struct {
    const char* what;
    KeySelect sel;
    V keys;
    std::string running;
    // Decides what the first number of a pair ending in 3 means: the present key while false, the
    // target while true. With one key in the file, {1, 3} gives no key when false (disable phase
    // 1) and that key when true (enable phase 2).
    bool changing;
    // The key to have, and whether corosync must be switched to it now. In a settled pair or a
    // running change the flag is true exactly when that key differs from the running one; in a
    // first phase it stays false although they differ.
    KeyStep want;
  } rows[] = {
      {"update phase 1", {1, 3}, {O, N}, O, false, {N, false}},
      {"update phase 2", {2, 3}, {O, N}, O, true, {N, true}},
      {"update phase 2 after another node's reload", {2, 3}, {O, N}, N, true, {N, false}},
      {"update approved", {1, 1}, {N}, N, true, {N, false}},
      {"update rejected after 1", {1, 1}, {O}, O, true, {O, false}},
      {"update rejected after 2", {1, 1}, {O}, N, true, {O, true}},
      {"enable phase 1", {0, 3}, {N}, none, false, {N, false}},
      {"enable phase 2", {1, 3}, {N}, none, true, {N, true}},
      {"enable phase 2 after another node's reload", {1, 3}, {N}, N, true, {N, false}},
      {"enable approved", {1, 1}, {N}, N, true, {N, false}},
      {"enable rejected after 1", {0, 0}, {}, none, true, {none, false}},
      {"enable rejected after 2", {0, 0}, {}, N, true, {none, true}},
      {"disable phase 1", {1, 3}, {O}, O, false, {none, false}},
      {"disable phase 2", {0, 3}, {O}, O, true, {none, true}},
      {"disable phase 2 after another node's reload", {0, 3}, {O}, none, true, {none, false}},
      {"disable approved", {0, 0}, {O}, none, true, {none, false}},
      {"disable rejected after 1", {1, 1}, {O}, O, true, {O, false}},
      {"disable rejected after 2", {1, 1}, {O}, none, true, {O, true}},
      {"settled after a key installed by selection", {1, 1}, {N}, O, false, {N, true}},
  };
  for (const auto& r : rows) {
    std::string why;
    auto s = key_step(r.sel, r.keys, r.running, r.changing, why);
    // Must be fatal, because the next line dereferences the result.
    ASSERT_TRUE(s) << r.what << ": " << why;
    EXPECT_EQ(*s, r.want) << r.what;
  }
  std::string why;
  EXPECT_FALSE(key_step({2, 3}, {O}, O, false, why));  // a key the file lacks
  EXPECT_FALSE(key_step({1, 1}, {}, O, false, why));
  EXPECT_FALSE(key_step({0, 3}, {}, none, false, why));  // nothing to change to
  // With two keys in the file the target of 0 3 is not unique, so it is refused; with one key the
  // same selection yields that key.
  EXPECT_FALSE(key_step({0, 3}, {O, N}, none, false, why));
}
