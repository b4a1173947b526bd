#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vn/bytes.h"
#include "vn/pmsg.h"
#include "vn/pmsg_cmds.h"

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

// A batch command whose own count does not fit is converted as far as it goes and left for
// validation; the commands after it are converted as usual.
TEST(PmsgOrder, BatchCommandWithACountThatDoesNotFitIsLeftToValidation) {
  vn::Writer w(other_order());
  w.u32(40 + 64 + 32).u8(22).u8(other_order() == vn::Order::big ? 1 : 2).u8(1).u8(0);
  w.u32(VN_PMSG_MAGIC).u16(VN_PMSG_KIND_REQUEST).u16(0).u32(1).u32(40).u32(2).u32(40).u32(104).u32(0);
  // A query by select string: class and select offsets, then a name count of 1000.
  w.u32(64).u32(0x8800000au).u32(7).u32(0).u32(0).u32(0xFFFFFFFFu).u32(0).u32(0);
  w.u32(0xFFFFFFFFu).u32(0xFFFFFFFFu).u32(0).u32(0).u32(0).u32(0).u32(1000).u32(0);
  w.u32(32).u32(0x1cu).u32(8).u32(0).u32(0).u32(0xFFFFFFFFu).u32(0).u32(0);  // a refresh
  auto m = w.take();
  ASSERT_EQ(vn_pmsg_convert_kvqcp_hdr_1(m.data(), 1), 0);
  ASSERT_EQ(vn_pmsg_convert_kvqcp_offsets_1(m.data() + 32, 1), 0);
  ASSERT_EQ(vn_pmsg_convert_kvqcp_commands_1(m.data()), 0);
  EXPECT_EQ(word(m, 40 + 4), 0x8800000au);
  EXPECT_EQ(word(m, 40 + 32), 0xFFFFFFFFu);
  EXPECT_EQ(word(m, 40 + 56), 1000u);
  EXPECT_EQ(word(m, 104), 32u);
  EXPECT_EQ(word(m, 104 + 4), 0x1cu);
  EXPECT_EQ(word(m, 104 + 8), 8u);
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
  // Built in host order; a peer of the other order writes (or converts) the magic and the
  // offsets only: either reads the same, and comes back to host order byte for byte.
  auto other = b;
  for (size_t off : {0, 8, 12, 16, 20, 24, 28, 32}) std::reverse(other.begin() + off, other.begin() + off + 4);
  ASSERT_EQ(vn_pmsg_get_locale_1(other.data(), size, 5, &out), 0);
  EXPECT_STREQ(out, "de_DE");
  std::free(out);
  EXPECT_EQ(vn_pmsg_locale_to_host_1(other.data(), size), 0);
  EXPECT_EQ(other, b);
  EXPECT_EQ(vn_pmsg_locale_to_host_1(other.data(), size), 0) << "already in host order";
  EXPECT_EQ(other, b);
  auto swapped_version = b;
  std::swap(swapped_version[4], swapped_version[5]);  // version and count are bytes, never swapped
  EXPECT_EQ(vn_pmsg_get_locale_1(swapped_version.data(), size, 5, &out), -1);
  EXPECT_EQ(vn_pmsg_locale_to_host_1(bad.data(), size), -1);
  char evil[] = "../x";
  li.li_category[5] = evil;
  ASSERT_EQ(vn_pmsg_build_protocol_locale_info_1(&pli, b.data(), size), 0);
  EXPECT_EQ(vn_pmsg_get_locale_1(b.data(), size, 5, &out), -1);
}

// ---- values -------------------------------------------------------------------------------------

constexpr uint32_t kNull = 0xFFFFFFFFu;

// A value's cell {offset, length} in the other order.
std::vector<uint8_t> foreign_cell(uint32_t off, uint32_t len) {
  vn::Writer w(other_order());
  w.u32(off).u32(len);
  return w.take();
}

// Structured data nested `levels` deep, each block {1, 0, {11, 0, 24, 0}} followed by the next;
// the innermost has no element.
std::vector<uint8_t> nested_sd(unsigned levels) {
  vn::Writer w(other_order());
  for (unsigned i = 1; i < levels; ++i) w.u32(1).u32(0).u32(11).u32(0).u32(24).u32(0);
  w.u32(0).u32(0);
  return w.take();
}

// Structured data of `n` elements that all point at one block of 65792 empty elements (a count
// that reads the same in both orders, so every visit gets past it): about 1 MiB, but n times
// that much work for a converter that follows every offset.
std::vector<uint8_t> shared_sd(uint32_t n) {
  constexpr uint32_t kSame = 0x00010100u;
  vn::Writer w(other_order());
  w.u32(n).u32(0);
  for (uint32_t i = 0; i < n; ++i) w.u32(11).u32(0).u32(8 + 16 * n).u32(0);
  w.u32(kSame).u32(0);
  w.zeros(16 * size_t(kSame));
  return w.take();
}

TEST(PmsgValues, BlocksLieInsideTheDataAreaFromItsStart) {
  vn::Writer sd(other_order());
  // {count 3, 0, a string at 56, a missing string, a uint32}, then the string.
  sd.u32(3).u32(0).u32(8).u32(0).u32(56).u32(0).u32(8).u32(0).u32(0).u32(0).u32(3).u32(0);
  sd.u32(0x01020304).u32(0).str("in");
  sd.u8(0);
  const auto nest17 = nested_sd(17), nest18 = nested_sd(18), shared = shared_sd(1000);
  // String arrays {count 1, 0, the string at 16, 0}, then the string with or without its end.
  auto strings = [](bool ended) {
    vn::Writer a(other_order());
    a.u32(1).u32(0).u32(16).u32(0).u8('a').u8('b');
    if (ended) a.u8(0);
    return a.take();
  };
  const auto ended = strings(true), unended = strings(false);
  // Structured data {count 1, 0, a string at 24}, then a string that runs to the block's end.
  vn::Writer sd_open(other_order());
  sd_open.u32(1).u32(0).u32(8).u32(0).u32(24).u32(0).u8('x').u8('y');
  const auto open_sd = sd_open.take();
  struct Case {
    const char *what;
    uint32_t type;
    std::vector<uint8_t> area;
    uint32_t off, len;
    int rc;
    uint32_t count;  // the block's first word after a good conversion
  } cases[] = {
      {"string at the area's start", 8, {'a', 'b', 0, 0}, 0, 3, 0, 0},
      {"null value", 8, {}, kNull, 0, 0, 0},
      {"binary behind another block", 9, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'x', 'y'}, 8, 6, 0, 2},
      {"structured data with a missing element", 11, sd.data(), 0, uint32_t(sd.size()), 0, 3},
      {"offset past the area's end", 8, {'a', 0, 0, 0, 0, 0, 0, 0}, 8, 2, -1, 0},
      {"length past the area's end", 8, {'a', 0, 0, 0, 0, 0, 0, 0}, 0, 9, -1, 0},
      {"block without an area", 8, {}, 0, 2, -1, 0},
      {"nesting as deep as the codec writes", 11, nest17, 0, uint32_t(nest17.size()), 0, 1},
      {"nesting deeper", 11, nest18, 0, uint32_t(nest18.size()), -1, 0},
      {"blocks shared many times over", 11, shared, 0, uint32_t(shared.size()), -1, 0},
      {"string array, its string ended", 19, ended, 0, uint32_t(ended.size()), 0, 1},
      {"string array, its string not ended in the block", 19, unended, 0, uint32_t(unended.size()), -1, 0},
      {"structured data, its string not ended in the block", 11, open_sd, 0, uint32_t(open_sd.size()), -1, 0},
      {"string not ended in its block", 8, {'a', 'b', 0, 0}, 0, 2, -1, 0},
  };
  for (auto &c : cases) {
    std::vector<uint8_t> cell = foreign_cell(c.off, c.len);
    int rc = vn_pmsg_convert_value_1(c.type, cell.data(), c.area.empty() ? nullptr : c.area.data(),
                                     uint32_t(c.area.size()), 1);
    EXPECT_EQ(rc, c.rc) << c.what;
    if (rc != 0) continue;
    EXPECT_EQ(word(cell, 0), c.off) << c.what;
    EXPECT_EQ(word(cell, 4), c.len) << c.what;
    if (c.off != kNull && c.type != 8) {
      EXPECT_EQ(word(c.area, c.off), c.count) << c.what;
    }
  }
  // The structured data in host order: its string element keeps its offset from the block.
  auto &s0 = cases[3];
  EXPECT_EQ(word(s0.area, 16), 56u);
  EXPECT_EQ(word(s0.area, 48), 0x01020304u);
  EXPECT_STREQ(reinterpret_cast<const char *>(s0.area.data() + 56), "in");
}

TEST(PmsgValues, ValueBlocksOfAHostCommand) {
  // A command of 96 bytes with its data area at 64, 16 long.
  std::vector<uint8_t> cmd(96, 0);
  auto put = [&](size_t off, uint32_t v) { std::memcpy(cmd.data() + off, &v, 4); };
  put(0, 96);
  put(20, 64);
  put(24, 16);
  struct Case {
    const char *what;
    uint32_t doff, dlen, off, len;
    int rc;
  } cases[] = {
      {"the whole area", 64, 16, 0, 16, 0},
      {"a block behind another", 64, 16, 8, 8, 0},
      {"null", 64, 16, kNull, 0, 1},
      {"past the area's end", 64, 16, 8, 9, -1},
      {"offset past the area", 64, 16, 17, 0, -1},
      {"no data area", kNull, 0, 0, 0, -1},
      {"null without a data area", kNull, 0, kNull, 0, 1},
      {"area past the command", 88, 16, 0, 8, -1},
  };
  for (const auto &c : cases) {
    put(20, c.doff);
    put(24, c.dlen);
    const uint8_t *blk = nullptr;
    EXPECT_EQ(vn_pmsg_cmd_value_block(cmd.data(), 96, c.off, c.len, &blk), c.rc) << c.what;
    EXPECT_EQ(blk, c.rc == 0 ? cmd.data() + c.doff + c.off : nullptr) << c.what;
  }
}

}  // namespace

// Values from the daemon's memory in the client's form: each block placed at an offset inside a
// data area decodes back, through the client's decoder, to the value it came from.
#include "vn/pvalue.h"

TEST(PmsgProtocolValue, SizeAndBuildDecodeBack) {
  char text[] = "online";
  alignas(8) uint8_t bin_mem[4 + 3] = {3, 0, 0, 0, 'a', 'b', 'c'};
  std::memcpy(bin_mem, "\x03\0\0\0", 4);
  auto *bin = reinterpret_cast<vn_binary_t *>(bin_mem);
  char e0[] = "x", e1[] = "yz";
  alignas(8) uint8_t arr_mem[8 + 16]{};
  auto *arr = reinterpret_cast<vn_array_t *>(arr_mem);
  arr->element_count = 2;
  arr->elements[0].ptr_char = e0;
  arr->elements[1].ptr_char = e1;
  alignas(8) uint8_t sd_mem[8 + 32]{};
  auto *sd = reinterpret_cast<vn_structured_data_t *>(sd_mem);
  sd->element_count = 2;
  sd->elements[0].data_type = VN_CHAR_PTR;
  sd->elements[0].value.ptr_char = text;
  sd->elements[1].data_type = VN_INT64;
  sd->elements[1].value.val_int64 = -5;
  struct Case {
    const char *what;
    uint32_t type;
    vn_value_t v;
    bool block;
  } cases[] = {
      {"a number stays in the cell", VN_INT32, {.val_int32 = -7}, false},
      {"a 64-bit float", VN_FLOAT64, {.val_float64 = 2.5}, false},
      {"a string", VN_CHAR_PTR, {.ptr_char = text}, true},
      {"a null string", VN_CHAR_PTR, {.ptr_void = nullptr}, false},
      {"a binary", VN_BINARY_PTR, {.ptr_binary = bin}, true},
      {"an array of strings", VN_CHAR_PTR_ARRAY, {.ptr_array = arr}, true},
      {"structured data", VN_SD_PTR, {.ptr_sd = sd}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t size = 99;
    ASSERT_EQ(vn_pmsg_size_conv_protocol_value_1(c.type, &c.v, &size), 0);
    EXPECT_EQ(size != 0, c.block);
    const uint32_t at = 24;  // behind another value
    std::vector<uint8_t> area(at + size, 0xEE);
    uint8_t cell[8];
    ASSERT_EQ(vn_pmsg_build_conv_protocol_value_1(c.type, &c.v, area.data() + at, size, at, cell), 0);
    vn::pval::Arena a;
    vn_value_t out{};
    std::string err;
    ASSERT_TRUE(vn::pval::decode(area.data(), area.size(), vn::host_order(), int32_t(c.type), cell, a, out, &err))
        << err;
    switch (c.type) {
      case VN_INT32: EXPECT_EQ(out.val_int32, -7); break;
      case VN_FLOAT64: EXPECT_EQ(out.val_float64, 2.5); break;
      case VN_CHAR_PTR:
        if (c.v.ptr_char) EXPECT_STREQ(out.ptr_char, "online");
        else EXPECT_EQ(out.ptr_void, nullptr);
        break;
      case VN_BINARY_PTR:
        ASSERT_EQ(out.ptr_binary->length, 3u);
        EXPECT_EQ(std::memcmp(out.ptr_binary->data, "abc", 3), 0);
        break;
      case VN_CHAR_PTR_ARRAY:
        ASSERT_EQ(out.ptr_array->element_count, 2u);
        EXPECT_STREQ(out.ptr_array->elements[1].ptr_char, "yz");
        break;
      case VN_SD_PTR:
        ASSERT_EQ(out.ptr_sd->element_count, 2u);
        EXPECT_STREQ(out.ptr_sd->elements[0].value.ptr_char, "online");
        EXPECT_EQ(out.ptr_sd->elements[1].value.val_int64, -5);
        break;
    }
  }
}

TEST(PmsgProtocolValue, RefusesWhatItCannotConvert) {
  char text[] = "abc";
  vn_value_t s{.ptr_char = text};
  uint32_t size = 0;
  uint8_t cell[8], buf[16];
  EXPECT_EQ(vn_pmsg_size_conv_protocol_value_1(23, &s, &size), -1) << "unknown type";
  EXPECT_EQ(vn_pmsg_size_conv_protocol_value_1(VN_CHAR_PTR, nullptr, &size), -1) << "no value";
  ASSERT_EQ(vn_pmsg_size_conv_protocol_value_1(VN_CHAR_PTR, &s, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(vn_pmsg_build_conv_protocol_value_1(VN_CHAR_PTR, &s, buf, size - 1, 0, cell), -1) << "short buffer";
  EXPECT_EQ(vn_pmsg_build_conv_protocol_value_1(VN_CHAR_PTR, &s, nullptr, size, 0, cell), -1) << "no buffer";
}
