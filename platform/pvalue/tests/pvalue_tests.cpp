// The protocol value codec: exact relocatable blocks, both byte orders, round trips, damaged
// blocks, and blocks the expression evaluator reads as they stand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vn/cu_expr.h"
#include "vn/pvalue.h"
#include "fixture.h"

namespace {

using vn::Order;
using Bytes = std::vector<uint8_t>;

// Native values built in one arena for the tests.
struct Build {
  std::vector<std::unique_ptr<uint64_t[]>> mem;
  template <class T>
  T *alloc(size_t bytes) {
    mem.emplace_back(new uint64_t[(bytes + 7) / 8 + 1]());
    return reinterpret_cast<T *>(mem.back().get());
  }
  vn_array_t *array(std::initializer_list<vn_value_t> cells) {
    auto *a = alloc<vn_array_t>(8 + 8 * cells.size());
    a->element_count = uint32_t(cells.size());
    size_t i = 0;
    for (auto &c : cells) a->elements[i++] = c;
    return a;
  }
  vn_structured_data_t *sd(std::initializer_list<vn_structured_data_element_t> els) {
    auto *s = alloc<vn_structured_data_t>(8 + 16 * els.size());
    s->element_count = uint32_t(els.size());
    size_t i = 0;
    for (auto &e : els) s->elements[i++] = e;
    return s;
  }
  vn_binary_t *bin(const char *bytes, uint32_t n) {
    auto *b = alloc<vn_binary_t>(4 + n);
    b->length = n;
    std::memcpy(b->data, bytes, n);
    return b;
  }
};

vn_value_t P(const void *p) {
  vn_value_t v{};
  v.ptr_void = const_cast<void *>(p);
  return v;
}
vn_value_t U32(uint32_t x) {
  vn_value_t v{};
  v.val_uint32 = x;
  return v;
}
vn_value_t I64(int64_t x) {
  vn_value_t v{};
  v.val_int64 = x;
  return v;
}

Bytes enc(int32_t type, const vn_value_t &v, Order o, uint8_t cell[8]) {
  vn::Writer area(o);
  std::string err;
  EXPECT_TRUE(vn::pval::encode(area, type, v, cell, &err)) << err;
  return area.take();
}

TEST(PvalueEncode, ExactBlocks) {
  Build m;
  vn_resource_handle_t rh{};
  uint16_t h0 = 0x4005, h1 = 0x0001;
  std::memcpy(&rh.header, &h0, 2);
  std::memcpy(reinterpret_cast<uint8_t *>(&rh.header) + 2, &h1, 2);
  rh.id[0] = 0x11111111, rh.id[1] = 0x22222222, rh.id[2] = 3, rh.id[3] = 4;
  char str[] = "ab";
  char s1[] = "x", s2[] = "yz";
  auto *strs = m.array({P(s1), P(nullptr), P(s2)});
  auto *sd = m.sd({{VN_UINT32, 0, U32(7)}, {VN_CHAR_PTR, 0, P(str)}});
  char s3[] = "xyz";
  auto *two = m.sd({{VN_CHAR_PTR, 0, P(str)}, {VN_CHAR_PTR, 0, P(s3)}});
  auto *mixed = m.sd({{VN_INT64, 0, I64(0x0102030405060708)}, {VN_CHAR_PTR, 0, P(nullptr)},
                      {VN_FLOAT32, 0, U32(0x3F800000)}, {VN_CHAR_PTR, 0, P(s3)}});
  // Texts of an sd inside an sd array count from their own sd, not from the array.
  auto *sds = m.array({P(two), P(nullptr), P(sd)});
  struct Case {
    const char *name;
    int32_t type;
    vn_value_t v;
    Order o;
    Bytes block;
  };
  std::vector<Case> cases = {
      {"string", VN_CHAR_PTR, P(str), Order::little, Fx{Order::little}.s("ab", 3).b},
      {"binary BE", VN_BINARY_PTR, P(m.bin("\x01\x02\x03", 3)), Order::big,
       Fx{Order::big}.w(3).s("\x01\x02\x03", 3).b},
      {"handle BE: two halves, four words", VN_RSRC_HANDLE_PTR, P(&rh), Order::big,
       Fx{Order::big}.h(0x4005).h(1).w(0x11111111).w(0x22222222).w(3).w(4).b},
      {"int32 array", VN_INT32_ARRAY, P(m.array({U32(uint32_t(-2)), U32(5)})), Order::little,
       Fx{Order::little}.w(2).w(0).w(0xFFFFFFFE).w(0).w(5).w(0).b},
      {"int64 array BE", VN_INT64_ARRAY, P(m.array({I64(0x0102030405060708)})), Order::big,
       Fx{Order::big}.w(1).w(0).w(0x01020304).w(0x05060708).b},
      // Cells hold offsets from the array block; a missing element is offset 0.
      {"string array", VN_CHAR_PTR_ARRAY, P(strs), Order::little,
       Fx{Order::little}.w(3).w(0).w(32).w(0).w(0).w(0).w(40).w(0).s("x", 2).z(6).s("yz", 3).b},
      {"sd with a string", VN_SD_PTR, P(sd), Order::big,
       Fx{Order::big}.w(2).w(0).w(VN_UINT32).w(0).w(7).w(0).w(VN_CHAR_PTR).w(0).w(40).w(0).s("ab", 3).b},
      // Each text of an sd starts 8-aligned; the last one is not padded.
      {"sd with two strings", VN_SD_PTR, P(two), Order::little,
       Fx{Order::little}.w(2).w(0).w(VN_CHAR_PTR).w(0).w(40).w(0).w(VN_CHAR_PTR).w(0).w(48).w(0).s("ab", 3).z(5).s("xyz", 4).b},
      // A null text is offset 0; numbers of either width sit in their cells.
      {"sd of numbers, a null text and a text", VN_SD_PTR, P(mixed), Order::big,
       Fx{Order::big}.w(4).w(0).w(VN_INT64).w(0).w(0x01020304).w(0x05060708).w(VN_CHAR_PTR).w(0).w(0).w(0)
           .w(VN_FLOAT32).w(0).w(0x3F800000).w(0).w(VN_CHAR_PTR).w(0).w(72).w(0).s("xyz", 4).b},
      {"sd array", VN_SD_PTR_ARRAY, P(sds), Order::little,
       Fx{Order::little}.w(3).w(0).w(32).w(0).w(0).w(0).w(88).w(0)
           .w(2).w(0).w(VN_CHAR_PTR).w(0).w(40).w(0).w(VN_CHAR_PTR).w(0).w(48).w(0).s("ab", 3).z(5).s("xyz", 4).pad()
           .w(2).w(0).w(VN_UINT32).w(0).w(7).w(0).w(VN_CHAR_PTR).w(0).w(40).w(0).s("ab", 3).b},
  };
  // Many elements, past what is laid out in one step, give the same layout.
  std::deque<std::string> texts;  // where the elements point
  for (uint32_t n : {64u, 65u, 200u}) {
    std::vector<vn_structured_data_element_t> els;
    Fx want{Order::little};
    want.w(n).w(0);
    for (uint32_t i = 0; i < n; ++i) {
      texts.push_back(std::string(i % 13, char('a' + i % 26)));
      if (i % 3 == 1) els.push_back({VN_UINT32, 0, U32(i)});
      else els.push_back({VN_CHAR_PTR, 0, P(texts.back().c_str())});
    }
    size_t at = 8 + 16 * size_t(n);
    for (uint32_t i = 0; i < n; ++i) {
      if (els[i].data_type == VN_UINT32) {
        want.w(VN_UINT32).w(0).w(i).w(0);
        continue;
      }
      at = (at + 7) & ~size_t(7);
      want.w(VN_CHAR_PTR).w(0).w(uint32_t(at)).w(0);
      at += std::strlen(els[i].value.ptr_char) + 1;
    }
    for (uint32_t i = 0; i < n; ++i)
      if (els[i].data_type == VN_CHAR_PTR) want.pad().s(els[i].value.ptr_char, std::strlen(els[i].value.ptr_char) + 1);
    auto *big = m.alloc<vn_structured_data_t>(8 + 16 * size_t(n));
    big->element_count = n;
    std::copy(els.begin(), els.end(), big->elements);
    cases.push_back({"sd of many elements", VN_SD_PTR, P(big), Order::little, want.b});
  }
  for (auto &c : cases) {
    uint8_t cell[8];
    Bytes area = enc(c.type, c.v, c.o, cell);
    EXPECT_EQ(area, c.block) << c.name;
    EXPECT_EQ(vn::load_u32(cell, c.o), 0u) << c.name;
    EXPECT_EQ(vn::load_u32(cell + 4, c.o), c.block.size()) << c.name;
  }
}

TEST(PvalueEncode, NumbersNullAndPlacement) {
  uint8_t cell[8];
  vn::Writer area(Order::big);
  ASSERT_TRUE(vn::pval::encode(area, VN_UINT32, U32(0xA1B2C3D4), cell));
  EXPECT_EQ(Bytes(cell, cell + 8), (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 0}));
  ASSERT_TRUE(vn::pval::encode(area, VN_INT64, I64(-2), cell));
  EXPECT_EQ(Bytes(cell, cell + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  ASSERT_TRUE(vn::pval::encode(area, VN_SD_PTR, P(nullptr), cell));
  EXPECT_EQ(Bytes(cell, cell + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  EXPECT_EQ(area.size(), 0u);
  // A second block starts 8-aligned after the first; its offset counts from the area start.
  char a[] = "abc", b[] = "de";
  ASSERT_TRUE(vn::pval::encode(area, VN_CHAR_PTR, P(a), cell));
  ASSERT_TRUE(vn::pval::encode(area, VN_CHAR_PTR, P(b), cell));
  EXPECT_EQ(vn::load_u32(cell, Order::big), 8u);
  EXPECT_EQ(vn::load_u32(cell + 4, Order::big), 3u);
  EXPECT_EQ(area.size(), 11u);
  std::string err;
  EXPECT_FALSE(vn::pval::encode(area, 23, U32(0), cell, &err));
  EXPECT_EQ(area.size(), 11u);
}

// A caller that knows its texts' lengths gets the blocks encode() makes, wherever the area
// ends before (the alignment goes in with the value), for texts of every short length the
// copy treats apart, in both orders; values of other elements and null values take the general
// path with the lengths unused.
TEST(PvalueEncode, KnownTextLengthsGiveTheSameBlocks) {
  Build m;
  std::deque<std::string> texts;
  std::vector<vn_structured_data_t *> values;
  for (size_t n = 0; n <= 20; ++n) {
    texts.push_back(std::string(n, char('a' + n)));
    texts.back()[n / 2 < n ? n / 2 : 0] = n ? '\x80' : '\0';
    values.push_back(m.sd({{VN_INT64, 0, I64(-int64_t(n))}, {VN_CHAR_PTR, 0, P(texts.back().c_str())},
                           {VN_CHAR_PTR, 0, P(nullptr)}, {VN_UINT32, 0, U32(uint32_t(n))},
                           {VN_CHAR_PTR, 0, P(texts[n / 2].c_str())}}));
  }
  values.push_back(m.sd({}));
  values.push_back(m.sd({{VN_CHAR_PTR, 0, P("x")}, {VN_BINARY_PTR, 0, P(m.bin("\x01\x02", 2))}}));
  values.push_back(m.sd({{VN_CHAR_PTR, 0, P("y")}, {VN_SD_PTR, 0, P(values[3])}}));
  values.push_back(nullptr);
  for (Order o : {Order::little, Order::big}) {
    for (size_t before = 0; before < 10; ++before) {
      for (vn_structured_data_t *sd : values) {
        uint32_t lens[8] = {};
        for (uint32_t i = 0; sd && i < sd->element_count; ++i)
          if (sd->elements[i].data_type == VN_CHAR_PTR && sd->elements[i].value.ptr_char)
            lens[i] = uint32_t(std::strlen(sd->elements[i].value.ptr_char));
        vn::Writer want(o), got(o);
        for (size_t k = 0; k < before; ++k) want.u8(0xEE), got.u8(0xEE);
        uint8_t wantCell[8], gotCell[8];
        ASSERT_TRUE(vn::pval::encode(want, VN_SD_PTR, P(sd), wantCell));
        ASSERT_TRUE(vn::pval::encode_sd(got, sd, lens, gotCell));
        EXPECT_EQ(got.data(), want.data()) << before << " " << (sd ? sd->element_count : 0);
        EXPECT_EQ(Bytes(gotCell, gotCell + 8), Bytes(wantCell, wantCell + 8));
      }
    }
  }
  // The layout itself, a text of each length after an area of 3 bytes.
  for (size_t n = 0; n <= 20; ++n) {
    vn_structured_data_t *sd = values[n];
    const std::string &t = texts[n], &u = texts[n / 2];
    uint32_t lens[5] = {0, uint32_t(t.size()), 0, 0, uint32_t(u.size())};
    vn::Writer got(Order::big);
    got.u8(1).u8(2).u8(3);
    uint8_t cell[8];
    ASSERT_TRUE(vn::pval::encode_sd(got, sd, lens, cell));
    const uint32_t second = uint32_t((8 + 16 * 5 + t.size() + 1 + 7) & ~size_t(7));
    Fx want{Order::big};
    want.s("\x01\x02\x03", 3).pad();
    want.w(5).w(0).w(VN_INT64).w(0).w(n ? 0xFFFFFFFF : 0).w(uint32_t(-int64_t(n))).w(VN_CHAR_PTR).w(0).w(88).w(0);
    want.w(VN_CHAR_PTR).w(0).w(0).w(0).w(VN_UINT32).w(0).w(uint32_t(n)).w(0).w(VN_CHAR_PTR).w(0).w(second).w(0);
    want.s(t.c_str(), t.size() + 1).pad().s(u.c_str(), u.size() + 1);
    EXPECT_EQ(got.data(), want.b) << n;
    EXPECT_EQ(vn::load_u32(cell, Order::big), 8u);
    EXPECT_EQ(vn::load_u32(cell + 4, Order::big), got.size() - 8);
  }
}

// Values encoded one after another in runs give the bytes and cells encode_sd gives each of
// them, whatever the run keeps: numbers of every kind anywhere, later texts of any length or
// none, kept texts (or a null one), values it cannot keep, runs that change, no lengths, run 0,
// the other byte order and every padding before.
TEST(PvalueEncode, RunsOfOneShapeGiveEachValuesOwnBytes) {
  Build m;
  std::deque<std::string> texts;
  auto text = [&](size_t n, char c) { return texts.emplace_back(n, c).c_str(); };
  const vn_data_type_t nums[] = {VN_UNKNOWN, VN_NONE, VN_INT32, VN_UINT32, VN_INT64, VN_UINT64, VN_FLOAT32, VN_FLOAT64};
  auto num = [](vn_data_type_t t, uint64_t bits) {
    vn_value_t v{};
    v.val_uint64 = bits;
    return vn_structured_data_element_t{t, 0, v};
  };
  struct Step {
    vn_structured_data_t *sd;
    uint64_t run;
    uint32_t fixed;
  };
  std::vector<Step> steps;
  // A listing's shape: six leading values with two kept texts, then later texts and numbers.
  const char *name = text(5, 'B'), *format = text(13, 'f');
  // Runs of three values; the numbers' types go round every kind from run to run.
  for (uint64_t k = 0; k < 30; ++k) {
    const vn_data_type_t t = nums[k / 3 % 8];
    steps.push_back({m.sd({num(VN_INT64, 0x0102030405060708ull + k), {VN_CHAR_PTR, 0, P(name)},
                           num(VN_INT64, k), num(t, ~0ull - k), num(VN_UINT32, 1), {VN_CHAR_PTR, 0, P(format)},
                           {VN_CHAR_PTR, 0, P(k % 5 == 4 ? nullptr : text(k % 21, char('a' + k % 26)))},
                           num(nums[(k / 3 + 3) % 8], 0xF0E0D0C0B0A09080ull ^ k),
                           {VN_CHAR_PTR, 0, P(text(20 - k % 21, 'z'))}}),
                     1 + k / 3, 6});
  }
  // A kept null text, nothing kept, everything kept, no elements.
  for (uint64_t k = 0; k < 3; ++k)
    steps.push_back({m.sd({{VN_CHAR_PTR, 0, P(nullptr)}, num(VN_FLOAT32, k), {VN_CHAR_PTR, 0, P(text(k, 'q'))}}), 17, 1});
  for (uint64_t k = 0; k < 3; ++k)
    steps.push_back({m.sd({{VN_CHAR_PTR, 0, P(text(k + 1, 'r'))}, num(VN_INT32, uint64_t(-1) - k)}), 18, 0});
  for (uint64_t k = 0; k < 2; ++k) steps.push_back({m.sd({{VN_CHAR_PTR, 0, P(name)}, num(VN_UINT64, k)}), 19, 2});
  for (uint64_t k = 0; k < 2; ++k) steps.push_back({m.sd({}), 20, 0});
  // Values a run cannot keep, between values it can: a binary, a nested value, a null pointer of
  // another type, more elements than a flat value has; then run 0 and a run given again.
  vn_structured_data_t *flat = m.sd({{VN_CHAR_PTR, 0, P(name)}, num(VN_INT32, 5), {VN_CHAR_PTR, 0, P("x")}});
  steps.push_back({flat, 21, 1});
  steps.push_back({m.sd({{VN_CHAR_PTR, 0, P(name)}, {VN_BINARY_PTR, 0, P(m.bin("\x01\x02", 2))}}), 25, 1});
  steps.push_back({flat, 21, 1});
  steps.push_back({m.sd({{VN_CHAR_PTR, 0, P(name)}, {VN_SD_PTR, 0, P(flat)}}), 22, 1});
  steps.push_back({m.sd({{VN_CHAR_PTR, 0, P(name)}, {VN_BINARY_PTR, 0, P(nullptr)}}), 23, 1});
  steps.push_back({m.sd({{VN_CHAR_PTR, 0, P(name)}, {VN_BINARY_PTR, 0, P(nullptr)}}), 23, 1});
  {
    auto *big = m.alloc<vn_structured_data_t>(8 + 16 * 65);
    big->element_count = 65;
    for (uint32_t i = 0; i < 65; ++i) big->elements[i] = num(VN_UINT32, i);
    steps.push_back({big, 24, 0});
    steps.push_back({big, 24, 0});
  }
  steps.push_back({flat, 0, 1});
  steps.push_back({flat, 0, 1});
  steps.push_back({flat, 21, 1});
  steps.push_back({flat, 21, 1});
  steps.push_back({nullptr, 21, 1});
  // The area written may be a buffer used before, its old bytes still in its room (and that
  // room swept to zeros ahead, or not): none of them may show through a padding or a value's end.
  enum Area { kFresh, kUsed, kUsedPrefilled };
  for (Order o : {Order::little, Order::big}) {
    for (bool withLens : {true, false}) {
      for (size_t before = 0; before < 10; ++before) {
        for (Area used : {kFresh, kUsed, kUsedPrefilled}) {
          vn::pval::SdRun run;
          vn::Writer want(o), got(o);
          if (used != kFresh) got.adopt(std::vector<uint8_t>(64u << 10, 0xA5));
          for (size_t k = 0; k < before; ++k) want.u8(0xEE), got.u8(0xEE);
          for (size_t i = 0; i < steps.size(); ++i) {
            if (used == kUsedPrefilled && i % 5 == 0) got.prefill(i % 2 ? 24 : 1000);
            const Step &st = steps[i];
            std::vector<uint32_t> lens(st.sd ? st.sd->element_count : 0);
            for (size_t j = 0; j < lens.size(); ++j)
              if (st.sd->elements[j].data_type == VN_CHAR_PTR && st.sd->elements[j].value.ptr_char)
                lens[j] = uint32_t(std::strlen(st.sd->elements[j].value.ptr_char));
            const uint32_t *l = withLens ? lens.data() : nullptr;
            uint8_t wantCell[8], gotCell[8];
            ASSERT_TRUE(vn::pval::encode_sd(want, st.sd, l, wantCell));
            ASSERT_TRUE(run.encode(got, st.sd, l, st.run, st.fixed, gotCell)) << i;
            // (reading the bytes gives back the prefilled room: a few values go into it first)
            ASSERT_EQ(got.size(), want.size()) << i;
            if (used != kUsedPrefilled || i % 5 == 4 || i + 1 == steps.size()) {
              ASSERT_EQ(got.data(), want.data())
                  << "step " << i << " before " << before << " order " << int(o) << " area " << int(used);
            }
            ASSERT_EQ(Bytes(gotCell, gotCell + 8), Bytes(wantCell, wantCell + 8)) << i;
            if (i % 7 == 6) want.u8(0x11), got.u8(0x11);  // later values start unaligned too
          }
        }
      }
    }
  }
}

// A text nests as deep as any other value: at the deepest level it is written, one level
// deeper the whole value is refused and the area left as it was.
TEST(PvalueEncode, TextsNestAsDeepAsAnyValue) {
  char text[] = "t";
  for (unsigned levels : {vn::pval::kMaxDepth, vn::pval::kMaxDepth + 1}) {
    Build m;
    vn_structured_data_t *sd = m.sd({{VN_CHAR_PTR, 0, P(text)}});
    for (unsigned k = 1; k < levels; ++k) sd = m.sd({{VN_SD_PTR, 0, P(sd)}});
    uint8_t cell[8];
    vn::Writer area(Order::little);
    std::string err;
    bool ok = vn::pval::encode(area, VN_SD_PTR, P(sd), cell, &err);
    EXPECT_EQ(ok, levels == vn::pval::kMaxDepth) << levels << ": " << err;
    if (!ok) {
      EXPECT_NE(err.find("too deeply"), std::string::npos) << err;
      EXPECT_EQ(area.size(), 0u);
    }
  }
}

// Encode in each order and decode back: the native value must be the same.
TEST(PvalueDecode, RoundTripsBothOrders) {
  Build m;
  char s[] = "hello", t[] = "";
  auto *inner = m.sd({{VN_CHAR_PTR, 0, P(s)}, {VN_INT32, 0, U32(uint32_t(-9))}});
  auto *sda = m.array({P(inner), P(inner)});
  auto *outer = m.sd({{VN_SD_PTR_ARRAY, 0, P(sda)},
                      {VN_BINARY_PTR_ARRAY, 0, P(m.array({P(m.bin("\0\1", 2))}))},
                      {VN_FLOAT64, 0, I64(0x400921FB54442D18)},
                      {VN_CHAR_PTR, 0, P(t)},
                      {VN_CHAR_PTR, 0, P(nullptr)}});
  for (Order o : {Order::little, Order::big}) {
    uint8_t cell[8];
    Bytes area = enc(VN_SD_PTR, P(outer), o, cell);
    vn::pval::Arena ar;
    vn_value_t v;
    std::string err;
    ASSERT_TRUE(vn::pval::decode(area.data(), area.size(), o, VN_SD_PTR, cell, ar, v, &err)) << err;
    const vn_structured_data_t *d = v.ptr_sd;
    ASSERT_EQ(d->element_count, 5u);
    const vn_array_t *a = d->elements[0].value.ptr_array;
    ASSERT_EQ(a->element_count, 2u);
    for (int i = 0; i < 2; ++i) {
      const vn_structured_data_t *e = a->elements[i].ptr_sd;
      EXPECT_STREQ(e->elements[0].value.ptr_char, "hello");
      EXPECT_EQ(e->elements[1].value.val_int32, -9);
    }
    const vn_binary_t *b = d->elements[1].value.ptr_array->elements[0].ptr_binary;
    EXPECT_EQ(b->length, 2u);
    EXPECT_EQ(b->data[1], 1);
    EXPECT_DOUBLE_EQ(d->elements[2].value.val_float64, 3.141592653589793);
    EXPECT_STREQ(d->elements[3].value.ptr_char, "");
    EXPECT_EQ(d->elements[4].value.ptr_char, nullptr);
  }
}

// Structured values of numbers and texts, the common answer: texts of every length around the
// word and scan boundaries, with bytes that have high bits or are one above zero, null and
// empty texts, in both orders.
TEST(PvalueDecode, TextsOfStructuredValuesKeepEveryByte) {
  std::string bytes;
  while (bytes.size() < 200) bytes += "\x01\x80\xff\x7f" "abcdefghijklmnopqrstuvwxyz0123456789" "\x01";
  std::vector<std::string> texts;
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 71, 72, 200}) texts.push_back(bytes.substr(0, n));
  texts.push_back("\x01");  // a byte one above the end, right before it
  for (Order o : {Order::little, Order::big}) {
    for (const std::string &t : texts) {
      Build m;
      std::string before = t + "\x01";
      auto *sd = m.sd({{VN_INT64, 0, I64(-5)},
                       {VN_CHAR_PTR, 0, P(t.c_str())},
                       {VN_CHAR_PTR, 0, P(nullptr)},
                       {VN_UINT32, 0, U32(7)},
                       {VN_CHAR_PTR, 0, P(before.c_str())},
                       {VN_CHAR_PTR, 0, P("")}});
      uint8_t cell[8];
      Bytes area = enc(VN_SD_PTR, P(sd), o, cell);
      vn::pval::Arena ar;
      vn_value_t v;
      std::string err;
      ASSERT_TRUE(vn::pval::decode(area.data(), area.size(), o, VN_SD_PTR, cell, ar, v, &err)) << t.size() << err;
      const vn_structured_data_t *d = v.ptr_sd;
      ASSERT_EQ(d->element_count, 6u);
      EXPECT_EQ(d->elements[0].data_type, VN_INT64);
      EXPECT_EQ(d->elements[0].value.val_int64, -5);
      EXPECT_EQ(d->elements[1].value.ptr_char, t) << t.size();
      EXPECT_EQ(d->elements[2].data_type, VN_CHAR_PTR);
      EXPECT_EQ(d->elements[2].value.ptr_char, nullptr);
      EXPECT_EQ(d->elements[3].value.val_uint64, 7u);
      EXPECT_EQ(d->elements[4].value.ptr_char, before) << t.size();
      EXPECT_STREQ(d->elements[5].value.ptr_char, "");
    }
  }
}

TEST(PvalueDecode, DamagedBlocksAreRefused) {
  Order o = Order::little;
  auto cell_of = [&](uint32_t off, uint32_t len) {
    Bytes c(8);
    vn::store_u32(c.data(), off, o);
    vn::store_u32(c.data() + 4, len, o);
    return c;
  };
  // Nested sd in sd, each one word-cell further on: deeper than any value may nest.
  Bytes deep;
  {
    Fx f{o};
    for (int k = 0; k < 20; ++k) f.w(1).w(0).w(VN_SD_PTR).w(0).w(24).w(0);
    f.z(8);
    deep = f.b;
  }
  struct Case {
    const char *name;
    int32_t type;
    Bytes area, cell;
    const char *why;
  };
  std::vector<Case> cases = {
      {"block beyond the area", VN_CHAR_PTR, Fx{o}.s("ab", 3).b, cell_of(1, 3), "beyond the data area"},
      {"offset far beyond", VN_CHAR_PTR, Fx{o}.s("ab", 3).b, cell_of(0xFFFFFFF0, 3), "beyond the data area"},
      {"string without NUL", VN_CHAR_PTR, Fx{o}.s("abc", 3).b, cell_of(0, 3), "without its end"},
      {"binary longer than block", VN_BINARY_PTR, Fx{o}.w(9).s("abc", 3).b, cell_of(0, 7), "binary length"},
      {"short handle", VN_RSRC_HANDLE_PTR, Bytes(19), cell_of(0, 19), "handle cut short"},
      {"array count too big", VN_INT32_ARRAY, Fx{o}.w(3).w(0).w(1).w(0).b, cell_of(0, 16), "array count"},
      {"huge array count", VN_UINT64_ARRAY, Fx{o}.w(0xFFFFFFFF).w(0).b, cell_of(0, 8), "array count"},
      {"sd count too big", VN_SD_PTR, Fx{o}.w(2).w(0).w(2).w(0).w(1).w(0).b, cell_of(0, 24), "count beyond"},
      {"sd element of unknown type", VN_SD_PTR, Fx{o}.w(1).w(0).w(99).w(0).w(0).w(0).b, cell_of(0, 24),
       "unknown element type"},
      {"inner offset beyond", VN_CHAR_PTR_ARRAY, Fx{o}.w(1).w(0).w(64).w(0).b, cell_of(0, 16), "inner offset"},
      {"inner string cut", VN_CHAR_PTR_ARRAY, Fx{o}.w(1).w(0).w(16).w(0).s("ab", 2).b, cell_of(0, 18),
       "without its end"},
      {"unknown type", 40, Bytes{}, cell_of(0, 0), "unknown value type"},
      {"nested too deeply", VN_SD_PTR, deep, cell_of(0, uint32_t(deep.size())), "too deeply"},
      {"missing inner elements are fine", VN_CHAR_PTR_ARRAY, Fx{o}.w(2).w(0).w(0).w(0).w(0).w(0).b,
       cell_of(0, 24), nullptr},
      {"sd text cut at the block's end", VN_SD_PTR,
       Fx{o}.w(2).w(0).w(VN_INT32).w(0).w(5).w(0).w(VN_CHAR_PTR).w(0).w(40).w(0).s("abcdefghijk", 11).b,
       cell_of(0, 51), "without its end"},
      {"short sd text cut at the block's end", VN_SD_PTR,
       Fx{o}.w(1).w(0).w(VN_CHAR_PTR).w(0).w(24).w(0).s("abc", 3).b, cell_of(0, 27), "without its end"},
      {"sd text offset beyond its block", VN_SD_PTR, Fx{o}.w(1).w(0).w(VN_CHAR_PTR).w(0).w(24).w(0).b,
       cell_of(0, 24), "inner offset"},
      {"sd of a text and an unknown type", VN_SD_PTR,
       Fx{o}.w(2).w(0).w(VN_CHAR_PTR).w(0).w(40).w(0).w(77).w(0).w(0).w(0).s("ab", 3).z(5).b, cell_of(0, 48),
       "unknown element type"},
  };
  for (auto &c : cases) {
    vn::pval::Arena ar;
    vn_value_t v;
    std::string err;
    bool ok = vn::pval::decode(c.area.data(), c.area.size(), o, c.type, c.cell.data(), ar, v, &err);
    if (!c.why) {
      EXPECT_TRUE(ok) << c.name << ": " << err;
      continue;
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_NE(err.find(c.why), std::string::npos) << c.name << ": " << err;
  }
}

// Blocks that share an inner block would expand without bound; the budget stops them.
TEST(PvalueDecode, SharedInnerBlocksCannotExplode) {
  Order o = Order::little;
  // Level k: an sd of two sd elements that both point at level k+1 (12 deep): 2^12 copies
  // of the bottom if followed blindly.
  const int depth = 12;
  Bytes area(40 * depth + 8, 0);
  for (int k = 0; k < depth; ++k) {
    uint8_t *b = area.data() + 40 * k;
    vn::store_u32(b, 2, o);
    for (int e = 0; e < 2; ++e) {
      vn::store_u32(b + 8 + 16 * e, VN_SD_PTR, o);
      vn::store_u32(b + 16 + 16 * e, 40, o);
    }
  }
  Bytes cell(8);
  vn::store_u32(cell.data(), 0, o);
  vn::store_u32(cell.data() + 4, uint32_t(area.size()), o);
  vn::pval::Arena ar;
  vn_value_t v;
  std::string err;
  EXPECT_FALSE(vn::pval::decode(area.data(), area.size(), o, VN_SD_PTR, cell.data(), ar, v, &err));
  EXPECT_NE(err.find("expands"), std::string::npos) << err;
}

// Many cells naming one structured value with a long text: each copy is charged in full.
TEST(PvalueDecode, SharedTextsOfStructuredValuesCannotExplode) {
  Order o = Order::little;
  const uint32_t cells = 1000;
  const uint32_t sd_at = 8 + 8 * cells;
  Fx f{o};
  f.w(cells).w(0);
  for (uint32_t i = 0; i < cells; ++i) f.w(sd_at).w(0);
  f.w(1).w(0).w(VN_CHAR_PTR).w(0).w(24).w(0).s(std::string(1000, 'x').c_str(), 1000).z(8);
  Bytes cell(8);
  vn::store_u32(cell.data(), 0, o);
  vn::store_u32(cell.data() + 4, uint32_t(f.b.size()), o);
  vn::pval::Arena ar;
  vn_value_t v;
  std::string err;
  EXPECT_FALSE(vn::pval::decode(f.b.data(), f.b.size(), o, VN_SD_PTR_ARRAY, cell.data(), ar, v, &err));
  EXPECT_NE(err.find("expands"), std::string::npos) << err;
}

// A list of structured values decodes as each value alone does, except that a text equal to
// the same element's text of the value before is that value's copy; a damaged value stops the
// list with the message decode() gives for it.
TEST(PvalueDecode, ListsOfStructuredValuesShareRepeatedTexts) {
  // Texts of every length the word-wise measuring and comparing take apart, each followed by
  // itself and by texts that differ from it in the first, a middle or the last byte only.
  std::string bytes;
  while (bytes.size() < 80) bytes += "abcdefghijklmnopqrstuvwxyz\x01\x7f\x80\xff";
  std::deque<std::string> texts;
  struct Rec {
    const char *a, *b;  // texts (null: no value in the element)
    bool null = false;  // the whole value null
  };
  std::vector<Rec> recs;
  for (size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 64, 80}) {
    const char *t = texts.emplace_back(bytes.substr(0, n)).c_str();
    recs.push_back({t, t});
    recs.push_back({t, t});
    for (size_t at : {size_t(0), n / 2, n - 1}) {
      if (n == 0) break;
      std::string u = bytes.substr(0, n);
      u[at] = char(u[at] ^ 0x20);
      recs.push_back({texts.emplace_back(u).c_str(), t});
      recs.push_back({t, nullptr});
    }
  }
  recs.push_back({nullptr, nullptr, true});
  recs.push_back({"x", "y"});
  for (Order o : {Order::little, Order::big}) {
    Build m;
    vn::Writer area(o);
    Bytes cells;
    std::vector<std::string> tails;
    for (size_t i = 0; i < recs.size(); ++i) tails.push_back(std::string(1 + i % 7, char('a' + i % 26)));
    for (size_t i = 0; i < recs.size(); ++i) {
      uint8_t cell[8];
      vn_value_t v = P(nullptr);
      if (!recs[i].null)
        v = P(m.sd({{VN_CHAR_PTR, 0, P(recs[i].a)},
                    {VN_INT64, 0, I64(-int64_t(i))},
                    {VN_CHAR_PTR, 0, P(recs[i].b)},
                    {VN_CHAR_PTR, 0, P(tails[i].c_str())}}));
      ASSERT_TRUE(vn::pval::encode(area, VN_SD_PTR, v, cell));
      cells.insert(cells.end(), cell, cell + 8);
    }
    Bytes a = area.take();
    const uint32_t k = uint32_t(recs.size());
    vn::pval::Arena ar;
    std::vector<vn_structured_data_t *> out(k);
    std::string err;
    ASSERT_TRUE(vn::pval::decode_sd_list(a.data(), a.size(), o, cells.data(), k, ar, out.data(), &err)) << err;
    for (uint32_t i = 0; i < k; ++i) {
      vn_value_t alone;
      ASSERT_TRUE(vn::pval::decode(a.data(), a.size(), o, VN_SD_PTR, cells.data() + 8 * i, ar, alone));
      const vn_structured_data_t *d = out[i], *w = alone.ptr_sd;
      if (!w) {
        EXPECT_EQ(d, nullptr) << i;
        continue;
      }
      ASSERT_NE(d, nullptr) << i;
      ASSERT_EQ(d->element_count, w->element_count) << i;
      EXPECT_EQ(d->elements[1].value.val_int64, -int64_t(i));
      for (uint32_t e = 0; e < d->element_count; ++e) {
        const auto &x = d->elements[e], &y = w->elements[e];
        EXPECT_EQ(x.data_type, y.data_type) << i << "/" << e;
        if (x.data_type != VN_CHAR_PTR) continue;
        ASSERT_EQ(x.value.ptr_char == nullptr, y.value.ptr_char == nullptr) << i << "/" << e;
        if (!x.value.ptr_char) continue;
        EXPECT_STREQ(x.value.ptr_char, y.value.ptr_char) << i << "/" << e;
        const vn_structured_data_t *before = i ? out[i - 1] : nullptr;
        const char *was = before ? before->elements[e].value.ptr_char : nullptr;
        bool same = was && std::strcmp(was, x.value.ptr_char) == 0;
        EXPECT_EQ(x.value.ptr_char == was, same) << i << "/" << e << " '" << x.value.ptr_char << "'";
      }
    }
    // Read where they lie, the values are the same, their texts inside the area, a text the
    // previous value's exactly when equal to it, and each takes what decode_sd_list took for it.
    struct Counting : vn::pval::Alloc {
      vn::pval::Arena a;
      std::vector<size_t> sizes;
      void *get(size_t n) override {
        sizes.push_back(n);
        return a.get(n);
      }
    } counted;
    std::vector<vn_structured_data_t *> again(k);
    ASSERT_TRUE(vn::pval::decode_sd_list(a.data(), a.size(), o, cells.data(), k, counted, again.data()));
    auto view_all = [&](const Bytes &area, const Bytes &cs, uint32_t &read) -> vn::pval::SdListView::Step {
      vn::pval::SdListView view(area.data(), area.size(), o, cs.data(), k);
      const vn_structured_data_element_t *els, *before = nullptr;
      uint32_t n = 0;
      size_t taken, alloc = 0;
      read = 0;
      for (vn::pval::SdListView::Step st; (st = view.next(els, n, taken)) != vn::pval::SdListView::Step::end; ++read) {
        if (st == vn::pval::SdListView::Step::other) return st;
        const vn_structured_data_t *d = out[read];
        if (st == vn::pval::SdListView::Step::null) {
          EXPECT_EQ(d, nullptr) << read;
          continue;
        }
        if (!d) {
          ADD_FAILURE() << read;
          return st;
        }
        EXPECT_EQ(taken, counted.sizes.at(alloc++)) << read;
        EXPECT_EQ(n, d->element_count) << read;
        if (n != d->element_count) return st;
        for (uint32_t e = 0; e < n; ++e) {
          EXPECT_EQ(els[e].data_type, d->elements[e].data_type) << read << "/" << e;
          if (els[e].data_type != VN_CHAR_PTR) {
            EXPECT_EQ(els[e].value.val_uint64, d->elements[e].value.val_uint64) << read << "/" << e;
            continue;
          }
          const char *x = els[e].value.ptr_char;
          EXPECT_EQ(x == nullptr, d->elements[e].value.ptr_char == nullptr) << read << "/" << e;
          if (!x || !d->elements[e].value.ptr_char) continue;
          EXPECT_STREQ(x, d->elements[e].value.ptr_char) << read << "/" << e;
          const auto *p = reinterpret_cast<const uint8_t *>(x);
          EXPECT_TRUE(p >= area.data() && p + std::strlen(x) < area.data() + area.size()) << read << "/" << e;
          const char *was = before && e < 4 ? before[e].value.ptr_char : nullptr;
          EXPECT_EQ(x == was, was && std::strcmp(was, x) == 0) << read << "/" << e;
        }
        // The elements of the value before stay while the next is read.
        before = els;
      }
      return vn::pval::SdListView::Step::end;
    };
    uint32_t read = 0;
    EXPECT_EQ(view_all(a, cells, read), vn::pval::SdListView::Step::end);
    EXPECT_EQ(read, k);
    // The third value damaged three ways: the list fails as decode() fails on it.
    struct Damage {
      const char *name;
      size_t at;  // from the third value's block
      uint32_t word;
    };
    const size_t third = vn::load_u32(cells.data() + 16, o);
    for (const Damage &dm : {Damage{"unknown element type", 8, 77}, Damage{"count beyond its block", 0, 999},
                             Damage{"text offset beyond its block", 16, 0x7FFFFFFF}}) {
      Bytes bad = a;
      vn::store_u32(bad.data() + third + dm.at, dm.word, o);
      std::string why, alone;
      vn_value_t v;
      EXPECT_FALSE(vn::pval::decode(bad.data(), bad.size(), o, VN_SD_PTR, cells.data() + 16, ar, v, &alone));
      std::vector<vn_structured_data_t *> got(k);
      EXPECT_FALSE(vn::pval::decode_sd_list(bad.data(), bad.size(), o, cells.data(), k, ar, got.data(), &why))
          << dm.name;
      EXPECT_EQ(why, alone) << dm.name;
      EXPECT_NE(got[1], nullptr) << dm.name;
      EXPECT_EQ(view_all(bad, cells, read), vn::pval::SdListView::Step::other) << dm.name;
      EXPECT_EQ(read, 2u) << dm.name;
    }
    Bytes beyond = cells;
    vn::store_u32(beyond.data() + 8, uint32_t(a.size()) + 1, o);
    std::vector<vn_structured_data_t *> got(k);
    EXPECT_FALSE(vn::pval::decode_sd_list(a.data(), a.size(), o, beyond.data(), k, ar, got.data(), &err));
    EXPECT_NE(err.find("beyond the data area"), std::string::npos) << err;
    EXPECT_EQ(view_all(a, beyond, read), vn::pval::SdListView::Step::other);
    EXPECT_EQ(read, 1u);
  }
}

// A value sent in the other order becomes, after the decoder, the block the evaluator reads
// with CU_EXPR_RELOC.
TEST(PvalueEvaluator, HostBlocksEvaluateAsRelocatable) {
  Build m;
  char nm[] = "disk", a1[] = "x", a2[] = "yz";
  auto *sd = m.sd({{VN_UINT32, 0, U32(95)}, {VN_CHAR_PTR, 0, P(nm)}});
  auto *arr = m.array({P(a1), P(a2)});
  std::vector<std::vector<uint8_t>> blocks(2);
  for (Order o : {Order::big, Order::little}) {
    uint8_t c1[8], c2[8];
    vn::Writer area(o);
    ASSERT_TRUE(vn::pval::encode(area, VN_SD_PTR, P(sd), c1));
    ASSERT_TRUE(vn::pval::encode(area, VN_CHAR_PTR_ARRAY, P(arr), c2));
    std::string err;
    ASSERT_TRUE(vn::pval::to_host_block(area.data().data(), area.size(), o, VN_SD_PTR, c1, blocks[0], &err)) << err;
    ASSERT_TRUE(vn::pval::to_host_block(area.data().data(), area.size(), o, VN_CHAR_PTR_ARRAY, c2, blocks[1], &err)) << err;
    vn_value_t slots[2] = {vn::pval::block_value(blocks[0]), vn::pval::block_value(blocks[1])};
    auto res = [](void *, const char *name, uint32_t, int32_t parent, cu_expr_name_t *ans) -> int {
      if (parent == 0) return std::strcmp(name, "Pct") == 0 ? (*ans = {VN_UINT32, 0}, 0)
                           : std::strcmp(name, "Name") == 0 ? (*ans = {VN_CHAR_PTR, 1}, 0) : 3;
      if (std::strcmp(name, "D") == 0) return *ans = {VN_SD_PTR, 0}, 0;
      if (std::strcmp(name, "L") == 0) return *ans = {VN_CHAR_PTR_ARRAY, 1}, 0;
      return 1;
    };
    cu_expr_t *e = nullptr;
    ASSERT_EQ(cu_comp_expr_1("D.Pct > 90 && D.Name == 'disk' && L == {'x','yz'}", CU_EXPR_RELOC, res,
                             nullptr, &e),
              0);
    int r = 0;
    EXPECT_EQ(cu_exec_expr_1(e, CU_EXPR_RELOC, slots, 2, &r), 0);
    EXPECT_EQ(r, 1);
    cu_free_expr_1(e);
  }
}

}  // namespace
