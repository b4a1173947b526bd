// The SR head's checks and the calls' refusals of misuse, without a ring.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "prm_core.h"
#include "vn/bytes.h"
#include "vn/prm.h"
#include "vn/prm_sr.h"
#include "vn_test_root.h"

namespace {

using vn::prm::SrCheck;

std::vector<uint8_t> head(uint32_t version, uint32_t dest, uint32_t src, uint32_t seq, size_t body) {
  vn::Writer w(vn::Order::big);
  w.u32(version).u32(dest).u32(src).u32(seq);
  std::vector<uint8_t> v = w.take();
  v.resize(v.size() + body, 0xAB);
  return v;
}

// Both halves hand queued arrivals to the caller through one function: a bad one gives its
// source, a packet too long for the buffer stays queued, a good one leaves the byte count.
TEST(Arrivals, TakenInOrder) {
  using vn::prm::core::Arrival;
  std::deque<Arrival> rx;
  rx.push_back({true, 5, {}});
  rx.push_back({false, 8, {1, 2, 3, 4}});
  rx.push_back({false, 9, {}});
  size_t bytes = 4;
  struct Step {
    uint32_t room;
    int want;
    int err;  // PrmErrno after a failure
    uint32_t token, len;
    size_t left, bytes;
  } steps[] = {
      {16, -3, PRM_EBADPKT, 5, 16, 2, 4},
      {3, -1, PRM_EINVAL, 0, 3, 2, 4},
      {4, 0, 0, 8, 4, 1, 0},
      {16, 0, 0, 9, 0, 0, 0},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << "room " << st.room << " want " << st.want);
    uint8_t buf[16] = {};
    uint32_t token = 0, len = st.room;
    PrmErrno = 0;
    ASSERT_EQ(vn::prm::core::take_arrival(rx, bytes, &token, buf, &len), st.want);
    if (st.want) {
      EXPECT_EQ(PrmErrno, st.err);
    }
    EXPECT_EQ(token, st.token);
    EXPECT_EQ(len, st.len);
    EXPECT_EQ(rx.size(), st.left);
    EXPECT_EQ(bytes, st.bytes);
    if (st.want == 0 && st.len == 4) {
      EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    }
  }
}

// What both halves accept as the pieces of one packet, and what they send of them.
TEST(Pieces, LengthAndBytes) {
  static uint8_t big[PRM_MAX_PACKET + 1];
  const uint8_t a[] = {1, 2, 3}, b[] = {4};
  struct Case {
    const char* name;
    std::vector<PrmPiece> pieces;
    size_t want;
  } cases[] = {
      {"one", {{a, 3}}, 3},
      {"three", {{a, 3}, {nullptr, 0}, {b, 1}}, 4},
      {"no address", {{a, 3}, {nullptr, 1}}, 0},
      {"empty", {{a, 0}, {b, 0}}, 0},
      {"largest", {{big, PRM_MAX_PACKET}}, PRM_MAX_PACKET},
      {"one byte too long", {{big, PRM_MAX_PACKET}, {b, 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vn::prm::core::pieces_length(c.pieces.data(), int(c.pieces.size())), c.want);
  }
  std::vector<uint8_t> to{9};
  vn::prm::core::append_pieces(to, cases[1].pieces.data(), 3);
  EXPECT_EQ(to, (std::vector<uint8_t>{9, 1, 2, 3, 4}));
}

TEST(SrHead, Checks) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    uint32_t sender;
    SrCheck want;
  } cases[] = {
      {"good", head(1, 2, 3, 9, 48), 3, SrCheck::ok},
      {"largest packet", head(1, 2, 3, 9, PRM_MAX_PACKET), 3, SrCheck::ok},
      {"one byte too long", head(1, 2, 3, 9, PRM_MAX_PACKET + 1), 3, SrCheck::too_long},
      {"head only", head(1, 2, 3, 9, 0), 3, SrCheck::empty},
      {"15 bytes", std::vector<uint8_t>(15, 0), 3, SrCheck::short_head},
      {"nothing", {}, 3, SrCheck::short_head},
      {"version 0", head(0, 2, 3, 9, 8), 3, SrCheck::bad_version},
      {"version 2", head(2, 2, 3, 9, 8), 3, SrCheck::bad_version},
      {"destination 0", head(1, 0, 3, 9, 8), 3, SrCheck::bad_token},
      {"DD destination", head(1, PRM_TOKEN_DD | 2, 3, 9, 8), 3, SrCheck::bad_token},
      {"MN source", head(1, 2, PRM_TOKEN_MN | 3, 9, 8), PRM_TOKEN_MN | 3, SrCheck::bad_token},
      {"source not the sender", head(1, 2, 3, 9, 8), 4, SrCheck::spoofed},
  };
  for (auto& c : cases) {
    vn::prm::SrHead h;
    std::span<const uint8_t> pkt;
    EXPECT_EQ(vn::prm::read_sr_head(c.msg, c.sender, h, pkt), c.want) << c.name;
    if (c.want == SrCheck::ok) {
      EXPECT_EQ(h.dest, 2u) << c.name;
      EXPECT_EQ(h.seq, 9u) << c.name;
      EXPECT_EQ(pkt.size(), c.msg.size() - vn::prm::kSrHead) << c.name;
    }
  }
}

TEST(SrHead, WrittenHeadReadsBack) {
  std::vector<uint8_t> v;
  vn::prm::put_sr_head(v, {1, 7, 5, 0xFFFFFFFFu});
  ASSERT_EQ(v.size(), vn::prm::kSrHead);
  EXPECT_EQ(v[7], 7);  // big-endian on every host
  v.push_back(1);
  vn::prm::SrHead h;
  std::span<const uint8_t> pkt;
  ASSERT_EQ(vn::prm::read_sr_head(v, 5, h, pkt), SrCheck::ok);
  EXPECT_EQ(h.seq, 0xFFFFFFFFu);
}

// Before an init every call is misuse, answered -1 with an error number, never a crash.
TEST(Prm, CallsBeforeInitAreRefused) {
  uint8_t b[8] = {};
  PrmPiece pc{b, sizeof b};
  uint32_t tok = 0, len = sizeof b;
  EXPECT_EQ(PrmSendMsg(2, &pc, 1, nullptr, 0), -1);
  EXPECT_EQ(PrmErrno, PRM_EINVAL);
  EXPECT_EQ(PrmRecvFrom(&tok, b, &len, nullptr), -1);
  EXPECT_EQ(PrmRetry(), -1);
  EXPECT_EQ(PrmSet(2, 3, 0, 1), -1);
  EXPECT_EQ(PrmTryAgain(2, b, -1, PRM_RSN_UNREACHABLE, 1), -1);
  EXPECT_EQ(PrmGiveUp(2, b, -1, PRM_RSN_UNREACHABLE, 1, 1), -1);
  timeval tv{5, 5};
  EXPECT_EQ(PrmNextTime(&tv), 0);
  EXPECT_EQ(tv.tv_sec, -1);
  EXPECT_EQ(PrmMaxTrailerSize(), 0);
  EXPECT_EQ(PrmDRCAddNode(PRM_TOKEN_DD | 2, nullptr, nullptr, 0, 4, nullptr), -1);
  EXPECT_EQ(PrmErrno, PRM_EINVAL);
}

// No current domain under the run root: the group cannot be had (1008); bad arguments: misuse.
TEST(Prm, InitNeedsADomain) {
  vn_test::RunRoot root("prm_init.");
  const std::filesystem::path dir = root.path();
  ASSERT_FALSE(dir.empty());
  std::filesystem::create_directories(dir / "var/vn/cfg");
  auto cb = [](uint32_t, void*, int, int, int) {};
  int fd = -1;
  EXPECT_EQ(PrmSRCInit("kvq", cb, &fd, 0, 1), -1);
  EXPECT_EQ(PrmErrno, PRM_ENOPORT);
  { FILE* f = std::fopen((dir / "var/vn/cfg/current_cluster").c_str(), "w"); std::fputs("../x\n", f); std::fclose(f); }
  EXPECT_EQ(PrmSRCInit("kvq", cb, &fd, 0, 1), -1);
  EXPECT_EQ(PrmErrno, PRM_ENOPORT);
  EXPECT_EQ(PrmSRCInit(nullptr, cb, &fd, 0, 1), -1);
  EXPECT_EQ(PrmErrno, PRM_EINVAL);
  EXPECT_EQ(PrmSRCInit("kvq", cb, &fd, 0, 2), -1);
  EXPECT_EQ(PrmErrno, PRM_EINVAL);
}

}  // namespace
