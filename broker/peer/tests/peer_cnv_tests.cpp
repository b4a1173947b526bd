// Byte-order conversion: packets of every kind from an independent encoder in both orders, and
// the converters' edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kvqd_peer_cnv.h"
#include "kvqd_peer_wire.h"
#include "vn/bytes.h"
#include "vn/cu_types.h"
#include "vn_e2e.h"

namespace {

using namespace kvqd::peer;

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return v;
}

// The packet of the other order, converted, equals this order's packet: exactly the fields the
// receiver reads were swapped, everything else is as sent.
TEST(PeerFixtures, EveryKindConvertsToTheOtherOrder) {
  auto c = vn_e2e::sh("python3 " + vn_e2e::source("broker/peer/tests/peer_fixtures.py"));
  ASSERT_EQ(c.code, 0) << c.out;
  std::istringstream in(c.out);
  int kind, seen = 0;
  std::string be, le;
  bool little = vn::host_order() == vn::Order::little;
  while (in >> kind >> be >> le) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    std::vector<uint8_t> other = unhex(little ? be : le), mine = unhex(little ? le : be);
    // Both read as they are in this machine's order.
    PeerHdr hm;
    int cnv = -1;
    ASSERT_EQ(check_header(mine, hm, cnv), Bad::none);
    EXPECT_EQ(cnv, 0);
    PeerHdr h;
    ASSERT_EQ(check_header(other, h, cnv), Bad::none);
    EXPECT_EQ(cnv, little ? 1 : 2);
    EXPECT_EQ(h.kind, kind);
    EXPECT_EQ(h.seq, 0x11223344u);
    EXPECT_EQ(h.incarnation, 0x0102030405060708ull);
    ASSERT_EQ(convert_payload(other, h), kCnvOk);
    other[1] = mine[1];
    ASSERT_EQ(other.size(), mine.size());
    for (size_t i = 0; i < mine.size(); ++i) ASSERT_EQ(other[i], mine[i]) << "byte " << i;
    ++seen;
  }
  EXPECT_EQ(seen, 10);
}

// Puts bytes in the order opposite to this machine's, as a peer of the other order would.
struct Foreign {
  vn::Writer w{vn::host_order() == vn::Order::big ? vn::Order::little : vn::Order::big};
  std::vector<uint8_t> b() { return w.data(); }
};

TEST(PeerCnv, ValueCases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t type;
    int want;
  };
  std::vector<Case> cases;
  {
    Foreign f;
    double one = 1.0;
    uint64_t bits;
    std::memcpy(&bits, &one, 8);
    f.w.u64(bits);
    cases.push_back({"float64 1.0", f.b(), VN_FLOAT64, kCnvOk});
  }
  {
    Foreign f;
    f.w.u32(0xFFFFFFFFu).u32(5);
    cases.push_back({"string without value", f.b(), VN_CHAR_PTR, kCnvOk});
  }
  {
    // Slot -> SD of one element, an array of SD -> one SD of one int32.
    Foreign f;
    f.w.u32(8).u32(0);                                  // 0: slot, SD at 8
    f.w.u32(1).u32(0);                                  // 8: SD count 1
    f.w.u32(VN_SD_PTR_ARRAY).u32(0).u32(24).u32(0);     // 16: element: array at SD + 24 = 32
    f.w.u32(1).u32(0);                                  // 32: array count 1
    f.w.u32(16).u32(0);                                 // 40: slot: SD at array + 16 = 48
    f.w.u32(1).u32(0);                                  // 48: SD count 1
    f.w.u32(VN_INT32).u32(0).u32(0x01020304).u32(0);    // 56: int32 in the slot at 64
    cases.push_back({"SD holding an array of SD", f.b(), VN_SD_PTR, kCnvOk});
  }
  {
    Foreign f;
    f.w.u32(0).u32(0);  // an SD at its own slot: the count would be the slot again
    cases.push_back({"target reached twice", f.b(), VN_SD_PTR, kCnvBad});
  }
  {
    Foreign f;
    f.w.u32(0x7FFFFFF0).u32(4);
    cases.push_back({"offset past the bytes", f.b(), VN_BINARY_PTR, kCnvBad});
  }
  {
    Foreign f;
    f.w.u32(8).u32(0).u32(0x7FFFFFFF).u32(0);
    cases.push_back({"count past the bytes", f.b(), VN_INT32_ARRAY, kCnvBad});
  }
  {
    Foreign f;
    f.w.u32(0).u32(0);
    cases.push_back({"type above 22", f.b(), 23, kCnvOk});
    cases.push_back({"structured byte string", f.b(), VN_SBS_PTR, kCnvBad});
  }
  {
    // Twelve SDs, each the single element of the one before: deeper than conversion goes.
    Foreign f;
    f.w.u32(8).u32(0);
    for (int k = 0; k < 12; ++k) f.w.u32(1).u32(0).u32(k < 11 ? VN_SD_PTR : VN_INT32).u32(0).u32(24).u32(0);
    cases.push_back({"nesting too deep", f.b(), VN_SD_PTR, kCnvBad});
  }
  for (auto& c : cases) {
    std::vector<uint8_t> b = c.bytes;
    CnvView v(b);
    EXPECT_EQ(convert_peer_value(v, 0, c.type, 0), c.want) << c.name;
    if (std::string(c.name) == "float64 1.0") {
      double d;
      std::memcpy(&d, b.data(), 8);
      EXPECT_EQ(d, 1.0);
    }
    if (std::string(c.name) == "SD holding an array of SD") {
      uint32_t x;
      std::memcpy(&x, b.data() + 64, 4);
      EXPECT_EQ(x, 0x01020304u) << "the innermost int32 converted against its own base";
    }
    if (std::string(c.name) == "string without value") {
      uint32_t len;
      std::memcpy(&len, b.data() + 4, 4);
      EXPECT_EQ(len, 5u);
    }
  }
}

TEST(PeerCnv, CommandCases) {
  struct Case {
    const char* name;
    uint16_t code;
    std::vector<uint32_t> words;  // after the 8-byte head
    int want;
  } cases[] = {
      {"0x4025 has no row", 0x4025, {0}, kCnvBad},
      {"a row of another code", 0x5011, {0, 0, 0, 0, 0, 0, 0, 0}, kCnvBad},
      {"0x4013 with two words", 0x4013, {2, 7, 8}, kCnvOk},
      {"0x4013 counting past its bytes", 0x4013, {9, 7, 8}, kCnvBad},
      {"0x4004 has no fields", 0x4004, {}, kCnvOk},
  };
  for (auto& c : cases) {
    Foreign f;
    f.w.u32(static_cast<uint32_t>(8 + 4 * c.words.size())).u16(c.code).u16(0);
    for (uint32_t x : c.words) f.w.u32(x);
    std::vector<uint8_t> b = f.b();
    CnvView v(b);
    EXPECT_EQ(convert_rm_command(v, 0), c.want) << c.name;
  }
  // A count of 2 from a peer of the other order arrives as 0x02000000 and means 2.
  Foreign f;
  f.w.u32(20).u16(0x4013).u16(0).u32(2).u32(0x0a).u32(0x0b);
  std::vector<uint8_t> b = f.b();
  uint32_t raw;
  std::memcpy(&raw, b.data() + 8, 4);
  EXPECT_EQ(raw, 0x02000000u);
  CnvView v(b);
  ASSERT_EQ(convert_rm_command(v, 0), kCnvOk);
  uint32_t n, w1;
  std::memcpy(&n, b.data() + 8, 4);
  std::memcpy(&w1, b.data() + 16, 4);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(w1, 0x0bu);
}

// A manager command group as a broker packs it: one offset at 56, the locale block right
// behind the 64-byte header, the commands one behind the other. Written in the other order and
// converted, it is the group this machine writes; its block is swapped once.
TEST(PeerCnv, AGroupPackedBehindOneOffsetConvertsEveryCommand) {
  auto group = [](vn::Order o, uint32_t commands) {
    vn::Writer w(o);
    const uint32_t loc = 40, first = 64 + loc, total = first + commands * 24;
    w.u32(total + 0x02000000u).u32(7).u32(0).u32(0).u32(0).u32(commands).u32(0).u32(loc);
    w.u32(0xFFFFFFFFu).u32(0).u32(64).u32(0).u32(first).u32(0).u32(first).u32(0);
    w.u32(0x564E4C49u).u8(0).u8(1).u8(0).u8(7);  // the locale block: the words a peer converts
    for (int k = 0; k < 7; ++k) w.u32(36);
    w.u32(0x43000000u);
    for (uint32_t k = 0; k < commands; ++k) w.u32(24).u16(0x4013).u16(0).u32(2).u32(6 + k).u32(9).u32(0);
    return w.take();
  };
  const vn::Order other = vn::host_order() == vn::Order::big ? vn::Order::little : vn::Order::big;
  for (uint32_t n : {1u, 2u, 3u}) {
    std::vector<uint8_t> b = group(other, n);
    CnvView v(b);
    ASSERT_EQ(vn_convert_peer_commands(v, 0, 4), kCnvOk) << n;
    std::vector<uint8_t> want = group(vn::host_order(), n);
    // the block's last bytes are a name, and word 0x24 of each command is not a field: as sent
    std::memcpy(want.data() + 64 + 36, b.data() + 64 + 36, 4);
    for (uint32_t k = 0; k < n; ++k) std::memcpy(want.data() + 104 + 24 * k + 20, b.data() + 104 + 24 * k + 20, 4);
    EXPECT_EQ(b, want) << n;
  }
}

TEST(PeerCnv, CommandHeaderNeedsFourLengthWords) {
  for (uint32_t words : {3u, 4u, 5u}) {
    Foreign f;
    f.w.u16(1).u16(0).u8(4).u8(1).u16(32).u32(1).u32(words).u32(0).u32(0).u32(0).u32(0);
    std::vector<uint8_t> b = f.b();
    CnvView v(b);
    EXPECT_EQ(vn_convert_peer_pmc(v, 0), words == 4 ? kCnvOk : kCnvBad) << words;
  }
}

TEST(PeerCnv, ByteOrderBits) {
  for (int bits : {0, 1, 2, 3, 0x41, 0xFE}) {
    std::vector<uint8_t> p(48, 0);
    p[1] = static_cast<uint8_t>(bits);
    int flag = -1;
    int want = ((bits & 3) == 1 || (bits & 3) == 2) ? kCnvOk : kCnvBadOrder;
    EXPECT_EQ(vn_peer_cnv_required(p, flag), want) << bits;
  }
}

}  // namespace
