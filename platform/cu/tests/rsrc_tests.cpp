// Handle questions against handles written byte by byte.
#include <gtest/gtest.h>

#include <cstring>

#include "vn/cu_rsrc.h"

namespace {

// Checks the questions asked of a resource handle and the text form of its identifier. make()
// copies two 16-bit halves into the header by their place in memory, so the handles do not depend
// on byte order. One test asks such handles for class, node and sameness; the other turns the four
// identifier words into 22 characters and back.
vn_resource_handle_t make(uint16_t h0, uint16_t h1, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  vn_resource_handle_t rh;
  std::memcpy(reinterpret_cast<unsigned char *>(&rh.header), &h0, 2);
  std::memcpy(reinterpret_cast<unsigned char *>(&rh.header) + 2, &h1, 2);
  rh.id[0] = a, rh.id[1] = b, rh.id[2] = c, rh.id[3] = d;
  return rh;
}

TEST(ResourceHandles, ClassNodeAndSameness) {
  // In the first half 0x4000 is the node mark and the low 13 bits are the class: 0x4005 is class 5
  // with a node, 0x2003 is class 3 without one. The node is id[0] as the high word and id[1] as
  // the low one, so 0x11 and 0x22 give 0x0000001100000022.
  struct Case {
    vn_resource_handle_t rh;
    uint32_t cls;
    int fixed;
    uint64_t node;
  } cases[] = {
      {make(0x4005, 1, 0x11, 0x22, 3, 4), 5, 1, 0x0000001100000022ull},
      {make(0x1fff, 0, 0, 0, 0, 0), 0x1fff, 0, 0},
      {make(0x2003, 7, 1, 2, 3, 4), 3, 0, 0},  // 0x2000 is not the node mark
  };
  for (const Case &c : cases) {
    uint32_t id = 99;
    ASSERT_EQ(cu_get_resource_class_id_1(&c.rh, &id), 0);
    EXPECT_EQ(id, c.cls);
    EXPECT_EQ(cu_rsrc_is_fixed_1(&c.rh), c.fixed);
    uint64_t n = 0;
    // A handle without the node mark has no node to give, so the call must fail.
    EXPECT_EQ(cu_get_resource_node_id_1(&c.rh, &n), c.fixed ? 0 : -1);
    if (c.fixed) {
      EXPECT_EQ(n, c.node);
    }
  }
  vn_resource_handle_t a = make(0x4005, 1, 1, 2, 3, 4), b = make(0x4005, 9, 1, 2, 3, 4);
  EXPECT_EQ(cu_rsrcs_are_same_1(&a, &b), 1);  // the second half is no part of the name
  // Only the class differs here, and further down only the last identifier word; either is enough
  // to make two handles different.
  b = make(0x4006, 1, 1, 2, 3, 4);
  EXPECT_EQ(cu_rsrcs_are_same_1(&a, &b), 0);
  b = make(0x4005, 1, 1, 2, 3, 5);
  EXPECT_EQ(cu_rsrcs_are_same_1(&a, &b), 0);
  EXPECT_EQ(cu_rsrcs_are_same_1(&a, nullptr), 0);
  EXPECT_EQ(cu_rsrc_is_fixed_1(nullptr), 0);
  EXPECT_EQ(cu_get_resource_class_id_1(nullptr, nullptr), -1);
}

TEST(ResourceHandles, DomainIdentifierText) {
  // The text is the 128-bit number in base 62, with id[3] as its lowest word and zeros in front:
  // 61 is z and 62 is 10. The row without a text is checked only by going there and back.
  const struct {
    uint32_t a, b, c, d;
    const char *text;
  } cases[] = {
      {0, 0, 0, 0, "0000000000000000000000"},
      {0, 0, 0, 61, "000000000000000000000z"},
      {0, 0, 0, 62, "0000000000000000000010"},
      {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, "7n42DGM5Tflk9n8mt7Fhc7"},
      {0x1a2b3c4d, 0x00000002, 0x80000001, 0x12345678, nullptr},
  };
  for (const auto &k : cases) {
    vn_resource_handle_t rh = make(5, 0, k.a, k.b, k.c, k.d);
    char buf[32];
    ASSERT_EQ(cu_rsrc_id_to_string_1(&rh, buf, sizeof buf), 0);
    // 22 digits are always enough, as 62^22 is greater than 2^128 while 62^21 is not.
    EXPECT_EQ(std::strlen(buf), 22u);
    EXPECT_EQ(std::strchr(buf, '-'), nullptr);
    if (k.text) {
      EXPECT_STREQ(buf, k.text);
    }
    uint32_t w[4] = {};
    ASSERT_EQ(cu_rsrc_id_from_string_1(buf, w), 0) << buf;
    EXPECT_EQ(w[0], k.a);
    EXPECT_EQ(w[1], k.b);
    EXPECT_EQ(w[2], k.c);
    EXPECT_EQ(w[3], k.d);
  }
  vn_resource_handle_t rh = make(5, 0, 1, 2, 3, 4);
  // One byte too small: 22 characters and the closing zero need 23.
  char small[22];
  EXPECT_EQ(cu_rsrc_id_to_string_1(&rh, small, sizeof small), -1);
  // A character more or less, a dash, another character, or a number past 2^128.
  for (const char *bad : {"000000000000000000000", "00000000000000000000000", "00000000000-0000000000",
                          "0000000000000000000_00", "7n42DGM5Tflk9n8mt7Fhc8", "zzzzzzzzzzzzzzzzzzzzzz", ""}) {
    // The 9s show that a refused text leaves the first word alone. Among the texts, the one ending
    // in c8 is exactly 2^128, one more than the largest value accepted above.
    uint32_t w[4] = {9, 9, 9, 9};
    EXPECT_EQ(cu_rsrc_id_from_string_1(bad, w), -1) << bad;
    EXPECT_EQ(w[0], 9u) << bad;
  }
}

}  // namespace
