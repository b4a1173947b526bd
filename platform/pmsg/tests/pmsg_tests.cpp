#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vn/bytes.h"
#include "vn/pmsg.h"

namespace {

vn::Order other_order() {
  return vn::host_order() == vn::Order::little ? vn::Order::big : vn::Order::little;
}

// A negotiate message written by a host of the other order: header, one command
// {len 56, 0x2c, id 7, ..., 40: 2 versions, 44: 22, 48: 17}.
std::vector<uint8_t> foreign_negotiate(uint32_t versions = 2) {
  vn::Writer w(other_order());
  w.u32(32 + 56).u8(22).u8(other_order() == vn::Order::big ? 1 : 2).u8(1).u8(0);
  w.u32(VN_PMSG_MAGIC).u16(VN_PMSG_KIND_REQUEST).u16(0).u32(1).u32(32).u32(1).u32(32);
  w.u32(56).u32(0x2c).u32(7).u32(0).u32(0).u32(0).u32(0).u32(0);
  w.u32(0xFFFFFFFFu).u32(0).u32(versions).u32(22).u32(17).u32(0);
  return w.take();
}

uint32_t word(const std::vector<uint8_t> &m, size_t off) {
  uint32_t v;
  std::memcpy(&v, m.data() + off, 4);
  return v;
}

TEST(PmsgOrder, ForeignMessageConvertsToHostValues) {
  auto m = foreign_negotiate();
  int cnv = -1;
  ASSERT_EQ(vn_pmsg_cnv_required_1(m.data(), &cnv), 0);
  EXPECT_EQ(cnv, 1);
  ASSERT_EQ(vn_pmsg_convert_kvqcp_hdr_1(m.data(), 1), 0);
  EXPECT_EQ(word(m, 0), 88u);
  EXPECT_EQ(word(m, 8), VN_PMSG_MAGIC);
  uint16_t kind;
  std::memcpy(&kind, m.data() + 12, 2);
  EXPECT_EQ(kind, VN_PMSG_KIND_REQUEST);
  EXPECT_EQ(word(m, 28), 32u);
  ASSERT_EQ(vn_pmsg_convert_kvqcp_commands_1(m.data()), 0);
  EXPECT_EQ(word(m, 32), 56u);
  EXPECT_EQ(word(m, 36), 0x2cu);
  EXPECT_EQ(word(m, 40), 7u);
  EXPECT_EQ(word(m, 32 + 32), 0xFFFFFFFFu);
  EXPECT_EQ(word(m, 32 + 40), 2u);
  EXPECT_EQ(word(m, 32 + 44), 22u);
  EXPECT_EQ(word(m, 32 + 48), 17u);
}

TEST(PmsgOrder, HostMessageNeedsNoConversionAndBadCodeIsRefused) {
  auto m = foreign_negotiate();
  m[5] = vn_pmsg_host_order_code();
  int cnv = -1;
  ASSERT_EQ(vn_pmsg_cnv_required_1(m.data(), &cnv), 0);
  EXPECT_EQ(cnv, 0);
  m[5] = 0;
  EXPECT_EQ(vn_pmsg_cnv_required_1(m.data(), &cnv), -1);
}

TEST(PmsgOrder, CommandsOutsideTheMessageAreRefused) {
  struct Case {
    const char *name;
    size_t off;
    uint32_t value;  // written in the foreign order after the header conversion
    bool swap;
  } cases[] = {
      {"length beyond message", 32, 200, true},
      {"length below head", 32, 8, true},
      {"offset beyond message", 28, 400, false},
      {"version count beyond command", 32 + 40, 1000, true},
  };
  for (const auto &c : cases) {
    auto m = foreign_negotiate();
    ASSERT_EQ(vn_pmsg_convert_kvqcp_hdr_1(m.data(), 1), 0);
    uint32_t v = c.swap ? __builtin_bswap32(c.value) : c.value;
    std::memcpy(m.data() + c.off, &v, 4);
    EXPECT_EQ(vn_pmsg_convert_kvqcp_commands_1(m.data()), -1) << c.name;
  }
}

TEST(PmsgLocale, RoundTripAndRefusals) {
  char ctype[] = "en_US.UTF-8", msgs[] = "de_DE", cs[] = "UTF-8", c[] = "C";
  cu_locale_info_t li{};
  for (auto &p : li.li_category) p = c;
  li.li_category[0] = ctype;
  li.li_category[5] = msgs;
  li.li_codeset = cs;
  cu_locale_info_t *pli = &li;
  int size = 0;
  ASSERT_EQ(vn_pmsg_size_protocol_locale_info_1(&pli, &size), 0);
  EXPECT_GE(size, 36);
  EXPECT_EQ(size % 8, 0);
  std::vector<uint8_t> b(size);
  ASSERT_EQ(vn_pmsg_build_protocol_locale_info_1(&pli, b.data(), size), 0);
  EXPECT_EQ(pli, &li);
  char *out = nullptr;
  ASSERT_EQ(vn_pmsg_get_locale_1(b.data(), size, 5, &out), 0);
  EXPECT_STREQ(out, "de_DE");
  std::free(out);
  ASSERT_EQ(vn_pmsg_get_locale_1(b.data(), size, 6, &out), 0);
  EXPECT_STREQ(out, "UTF-8");
  std::free(out);
  EXPECT_EQ(vn_pmsg_get_locale_1(b.data(), size, 7, &out), -1);
  EXPECT_EQ(vn_pmsg_get_locale_1(b.data(), 20, 5, &out), -1);  // truncated
  auto bad = b;
  bad[0] ^= 1;
  EXPECT_EQ(vn_pmsg_get_locale_1(bad.data(), size, 5, &out), -1);
  char evil[] = "../x";
  li.li_category[5] = evil;
  ASSERT_EQ(vn_pmsg_build_protocol_locale_info_1(&pli, b.data(), size), 0);
  EXPECT_EQ(vn_pmsg_get_locale_1(b.data(), size, 5, &out), -1);
}

}  // namespace
