// Handle questions against handles written byte by byte.
#include <gtest/gtest.h>

#include <cstring>

#include "vn/cu_rsrc.h"

namespace {

vn_resource_handle_t make(uint16_t h0, uint16_t h1, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  vn_resource_handle_t rh;
  std::memcpy(reinterpret_cast<unsigned char *>(&rh.header), &h0, 2);
  std::memcpy(reinterpret_cast<unsigned char *>(&rh.header) + 2, &h1, 2);
  rh.id[0] = a, rh.id[1] = b, rh.id[2] = c, rh.id[3] = d;
  return rh;
}

TEST(ResourceHandles, ClassNodeAndSameness) {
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
    EXPECT_EQ(cu_get_resource_node_id_1(&c.rh, &n), c.fixed ? 0 : -1);
    if (c.fixed) {
      EXPECT_EQ(n, c.node);
    }
  }
  vn_resource_handle_t a = make(0x4005, 1, 1, 2, 3, 4), b = make(0x4005, 9, 1, 2, 3, 4);
  EXPECT_EQ(cu_rsrcs_are_same_1(&a, &b), 1);  // the second half is no part of the name
  b = make(0x4006, 1, 1, 2, 3, 4);
  EXPECT_EQ(cu_rsrcs_are_same_1(&a, &b), 0);
  b = make(0x4005, 1, 1, 2, 3, 5);
  EXPECT_EQ(cu_rsrcs_are_same_1(&a, &b), 0);
  EXPECT_EQ(cu_rsrcs_are_same_1(&a, nullptr), 0);
  EXPECT_EQ(cu_rsrc_is_fixed_1(nullptr), 0);
  EXPECT_EQ(cu_get_resource_class_id_1(nullptr, nullptr), -1);
}

}  // namespace
