// The DD/MN stream reader: frames cut at every byte, bounds of the length word and of every
// body, taken through the bounded reader only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "vn/prm.h"
#include "vn/prm_dd.h"

namespace {

namespace dd = vn::prm::dd;

std::vector<uint8_t> raw(uint32_t len, std::vector<uint8_t> rest) {
  rest.insert(rest.begin(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
  return rest;
}

dd::Check feed_all(dd::StreamReader& r, const std::vector<uint8_t>& bytes, std::vector<dd::Frame>* out = nullptr,
                   size_t step = 1 << 20) {
  dd::Check last = dd::Check::more;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = std::min({step, bytes.size() - at, r.space()});
    if (n == 0) return dd::Check::bad_length;
    std::memcpy(r.tail(), bytes.data() + at, n);
    r.commit(n);
    at += n;
    dd::Frame f;
    while ((last = r.next(f)) == dd::Check::ok)
      if (out) out->push_back(f);
    if (last != dd::Check::more) return last;
  }
  return last;
}

// A stream of every frame type arrives whole however the reads cut it.
TEST(DdStream, FramesSurviveAnyCut) {
  std::vector<uint8_t> s;
  dd::Greeting g;
  g.level = 16;
  g.id = 0x0102030405060708ull;
  g.inc = 99;
  std::vector<uint8_t> sealed(70, 0x11);
  g.sealed = sealed;
  dd::put_greeting(s, g);
  dd::put_heartbeat(s, 7, false);
  std::vector<uint8_t> packet(PRM_MAX_PACKET, 0x42);
  dd::put_data_head(s, 3, uint32_t(packet.size()), false);
  s.insert(s.end(), packet.begin(), packet.end());
  dd::put_heartbeat(s, 8, true);
  s.resize(s.size() + dd::kMac, 0xEE);
  for (size_t step : {size_t(1), size_t(3), size_t(4095), size_t(1) << 20}) {
    SCOPED_TRACE(step);
    dd::StreamReader r;
    std::vector<dd::Frame> fs;
    ASSERT_EQ(feed_all(r, s, &fs, step), dd::Check::more);
    ASSERT_EQ(fs.size(), 4u);
    EXPECT_EQ(r.buffered(), 0u);
  }
  // The views of the last call: read the whole stream at once and check each frame in turn.
  dd::StreamReader r;
  std::memcpy(r.tail(), s.data(), s.size());
  r.commit(s.size());
  dd::Frame f;
  ASSERT_EQ(r.next(f), dd::Check::ok);
  dd::Greeting got;
  ASSERT_EQ(dd::read_greeting(f.body, got), dd::Check::ok);
  EXPECT_EQ(got.id, g.id);
  EXPECT_EQ(got.inc, 99u);
  EXPECT_EQ(got.level, 16);
  EXPECT_EQ(got.sealed.size(), 70u);
  ASSERT_EQ(r.next(f), dd::Check::ok);
  uint32_t count = 0;
  ASSERT_EQ(dd::read_heartbeat(f.body, count), dd::Check::ok);
  EXPECT_EQ(count, 7u);
  ASSERT_EQ(r.next(f), dd::Check::ok);
  uint32_t seq = 0;
  std::span<const uint8_t> p;
  ASSERT_EQ(dd::read_data(f.body, seq, p), dd::Check::ok);
  EXPECT_EQ(seq, 3u);
  EXPECT_EQ(p.size(), PRM_MAX_PACKET);
  ASSERT_EQ(r.next(f), dd::Check::ok);
  EXPECT_EQ(f.mac.size(), dd::kMac);
  EXPECT_EQ(f.signed_part.size(), 8u);
  ASSERT_EQ(dd::read_heartbeat(f.body, count), dd::Check::ok);
  EXPECT_EQ(count, 8u);
}

TEST(DdStream, BadFramesAreRefused) {
  std::vector<uint8_t> hb = {2, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    dd::Check want;
  } cases[] = {
      {"length below the frame head", raw(3, {2, 0, 0}), dd::Check::bad_length},
      {"length above the largest frame", raw(uint32_t(dd::kMaxFrame + 1), {}), dd::Check::bad_length},
      {"length 4 GiB", raw(0xffffffffu, {}), dd::Check::bad_length},
      {"type 0", raw(8, {0, 0, 0, 0, 0, 0, 0, 1}), dd::Check::bad_type},
      {"type 4", raw(8, {4, 0, 0, 0, 0, 0, 0, 1}), dd::Check::bad_type},
      {"unknown flag", raw(8, {2, 2, 0, 0, 0, 0, 0, 1}), dd::Check::bad_flags},
      {"reserved word", raw(8, {2, 0, 0, 1, 0, 0, 0, 1}), dd::Check::bad_flags},
      {"signed but shorter than a trailer", raw(12, {2, 1, 0, 0, 0, 0, 0, 1, 9, 9, 9, 9}), dd::Check::bad_body},
      {"a frame not yet whole", raw(8, {2, 0, 0}), dd::Check::more},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    dd::StreamReader r;
    EXPECT_EQ(feed_all(r, c.bytes), c.want);
  }
  // A length word out of bounds leaves the stream unusable: nothing more is taken.
  dd::StreamReader r;
  EXPECT_EQ(feed_all(r, raw(2, {})), dd::Check::bad_length);
  EXPECT_EQ(r.space(), 0u);
  dd::Frame f;
  EXPECT_EQ(r.next(f), dd::Check::bad_length);
}

TEST(DdStream, BodiesAreChecked) {
  auto greeting = [](uint32_t magic, uint16_t version, uint16_t level, uint16_t sealed_len, size_t sealed_has) {
    std::vector<uint8_t> b(8 + 16 + 2 + sealed_has, 1);  // identifier, incarnation: 1s
    const uint8_t head[] = {uint8_t(magic >> 24), uint8_t(magic >> 16), uint8_t(magic >> 8), uint8_t(magic),
                            uint8_t(version >> 8), uint8_t(version), uint8_t(level >> 8), uint8_t(level)};
    std::copy(std::begin(head), std::end(head), b.begin());
    b[24] = uint8_t(sealed_len >> 8);
    b[25] = uint8_t(sealed_len);
    std::fill(b.begin() + 26, b.end(), 7);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    dd::Check want;
  } gs[] = {
      {"good", greeting(dd::kMagic, 1, 16, 4, 4), dd::Check::ok},
      {"no key half", greeting(dd::kMagic, 1, 16, 0, 0), dd::Check::ok},
      {"another magic", greeting(0x12345678, 1, 16, 0, 0), dd::Check::bad_body},
      {"version 2", greeting(dd::kMagic, 2, 16, 0, 0), dd::Check::bad_body},
      {"level 0", greeting(dd::kMagic, 1, 0, 0, 0), dd::Check::bad_body},
      {"half longer than what came", greeting(dd::kMagic, 1, 16, 5, 4), dd::Check::bad_body},
      {"bytes behind the half", greeting(dd::kMagic, 1, 16, 4, 5), dd::Check::bad_body},
      {"half above the bound", greeting(dd::kMagic, 1, 16, uint16_t(dd::kMaxSealed + 1), dd::kMaxSealed + 1),
       dd::Check::bad_body},
      {"cut in the head", std::vector<uint8_t>(10, 0), dd::Check::bad_body},
  };
  for (auto& c : gs) {
    SCOPED_TRACE(c.name);
    dd::Greeting g;
    EXPECT_EQ(dd::read_greeting(c.body, g), c.want);
  }
  uint32_t count = 0, seq = 0;
  std::span<const uint8_t> p;
  EXPECT_EQ(dd::read_heartbeat(std::vector<uint8_t>{0, 0, 1}, count), dd::Check::bad_body);
  EXPECT_EQ(dd::read_heartbeat(std::vector<uint8_t>{0, 0, 0, 1, 0}, count), dd::Check::bad_body);
  EXPECT_EQ(dd::read_data(std::vector<uint8_t>{0, 0, 0, 0, 1}, seq, p), dd::Check::bad_body) << "sequence 0";
  EXPECT_EQ(dd::read_data(std::vector<uint8_t>{0, 0, 0, 1}, seq, p), dd::Check::bad_body) << "no packet";
  std::vector<uint8_t> big(4 + PRM_MAX_PACKET + 1, 1);
  EXPECT_EQ(dd::read_data(big, seq, p), dd::Check::bad_body) << "packet above 4072";
}

// Misuse of the DD/MN calls before set-up, and of the set-up's arguments.
TEST(DdCalls, MisuseIsRefused) {
  uint64_t id = 5;
  int fd = -1;
  auto cb = [](uint32_t, void*, int, int, int) {};
  auto lk = [](const void*, uint32_t*) { return -1; };
  EXPECT_EQ(PrmDRCAddNode(0x10000002, &id, nullptr, 0, 2, nullptr), -1);
  EXPECT_EQ(PrmErrno, PRM_EINVAL);
  EXPECT_EQ(PrmDRCInit("port=1", cb, &fd, 0, &id, lk, 16, nullptr, nullptr, nullptr, 4, nullptr), -1)
      << "version 4";
  EXPECT_EQ(PrmErrno, PRM_EINVAL);
  EXPECT_EQ(PrmDRCInit("nosuchservice-xyz", cb, &fd, 0, &id, lk, 16, nullptr, nullptr, nullptr, 5, nullptr), -1);
  EXPECT_EQ(PrmErrno, PRM_ENOPORT);
  PrmKeyOps half{};
  PrmKeyCache kc{&half, nullptr};
  EXPECT_EQ(PrmDRCInit("port=1", cb, &fd, 0, &id, lk, 16, &kc, nullptr, nullptr, 5, nullptr), -1)
      << "ops without functions";
  EXPECT_EQ(PrmErrno, PRM_EINVAL);
}

}  // namespace
