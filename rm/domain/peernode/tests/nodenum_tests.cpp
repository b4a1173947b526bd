// Node numbers handed out to new nodes (the wrap at each block of 512, the wrap past the
// highest number, requested numbers refused when out of range or taken) and the node and class
// changes the node class records, read back from the committed tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "domainrm.h"
#include "drm_harvest.h"
#include "drm_parallel.h"
#include "vn/peernode.h"
#include "vn/rmf_tables.h"

using namespace domainrm;

namespace {

std::vector<int32_t> range(int32_t lo, int32_t hi, int32_t except = -1) {
  std::vector<int32_t> v;
  for (int32_t k = lo; k <= hi; ++k)
    if (k != except) v.push_back(k);
  return v;
}

class NodeNum : public drmtest::DomainFixture {
 protected:
  void TearDown() override {
    delete pPeerNodeRccp;
    pPeerNodeRccp = nullptr;
    if (vu_) d_->releaseVerUpd();
    DomainFixture::TearDown();
  }
  // The class counters committed, the node class loaded over them, nodes with these numbers.
  PeerNodeRccp* load(uint32_t max, uint32_t last, const std::vector<int32_t>& numbers) {
    vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
    PeerNodeRccp::updNodeNumberInfo(vu, max, last);
    drmtest::applyAndCommit(vu);
    d_->releaseVerUpd();
    pCurrentDomain = d_;
    vu_ = d_->obtainVerUpd();
    pPeerNodeRccp = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), vu_);
    uint32_t k = 1000;
    for (int32_t n : numbers) {
      struct {
        uint32_t count = 1, reserved = 0;
        vn_value_t e[1] = {};
      } a;
      a.e[0].val_uint32 = uint32_t(n);
      vn_resource_handle_t h{};
      h.id[3] = ++k;
      vorn_rmf::rm_attribute_value v{3, VN_UINT32_ARRAY, {}};
      v.rm_value.ptr_void = &a;
      pPeerNodeRccp->createRCP(&h, &v, 1);
    }
    return pPeerNodeRccp;
  }
  std::vector<uint32_t> committedCounters() { return drmtest::committedNodeCounters(vu_); }
  vorn_rmf3v::RMVerUpd* vu_ = nullptr;
};

TEST_F(NodeNum, NumbersForNewNodes) {
  const struct Case {
    const char* what;
    uint32_t max, last;
    std::vector<int32_t> nodes;
    std::vector<uint32_t> requested;  // 0: none
    std::vector<uint32_t> given;      // empty: refused with 2632-073
    uint32_t newMax, newLast;
  } cases[] = {
      {"two after 5", 5, 5, range(1, 5), {0, 0}, {6, 7}, 7, 7},
      {"a block of 512 done: the free 3, then 512", 511, 511, range(1, 511, 3), {0, 0}, {3, 512}, 512, 512},
      {"past 2047 the search wraps to 1", 2000, 2047, {1, 2}, {0}, {3}, 2000, 3},
      {"a full domain", 2047, 2047, range(1, 2047), {0}, {}, 0, 0},
      {"a full domain, the wrap not at a block", 2040, 100, range(1, 2047), {0}, {}, 0, 0},
      {"4 is taken by a node", 5, 5, range(1, 5), {4}, {}, 0, 0},
      {"9 asked twice", 5, 5, range(1, 5), {9, 9}, {}, 0, 0},
      {"4096 is no node number", 5, 5, range(1, 5), {4096}, {}, 0, 0},
      {"2048 is no node number", 5, 5, range(1, 5), {2048, 0}, {}, 0, 0},
      {"only a requested 12: the counters move on from the start", 5, 5, range(1, 5), {12}, {12}, 5, 6},
      {"requested and free mixed", 5, 5, range(1, 5), {7, 0, 0}, {7, 6, 8}, 8, 8},
      {"a node without number does not stop the marking", 0, 0, {0, 1, 2}, {0}, {3}, 3, 3},
      {"no targets", 9, 4, range(1, 9), {}, {}, 9, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerNodeRccp* rccp = load(c.max, c.last, c.nodes);
    KVQTargetVector targets;
    for (size_t i = 0; i < c.requested.size(); ++i) {
      auto* t = new HarvestInfo(("new" + std::to_string(i)).c_str());
      t->setNodeNumber(c.requested[i]);
      targets.addTarget(t);
    }
    const bool refused = c.given.empty() && !c.requested.empty();
    try {
      rccp->assignNewNodeNumbers(vu_, &targets);
      EXPECT_FALSE(refused);
      for (size_t i = 0; i < c.given.size(); ++i)
        EXPECT_EQ(static_cast<HarvestInfo*>(targets.getTargetByIndex(int(i)))->getNodeNumber(), c.given[i]) << i;
      drmtest::applyAndCommit(vu_);
      EXPECT_EQ(committedCounters(), (std::vector<uint32_t>{c.newMax, c.newLast}));
    } catch (const vorn_base::CErrorException& x) {
      EXPECT_TRUE(refused);
      ASSERT_NE(x.getError(), nullptr);
      EXPECT_EQ(x.getError()->cu_error_id, 34);
      EXPECT_EQ(x.getError()->cu_msg_num, 73);
      // Nothing is recorded on a refusal.
      void* buf = nullptr;
      uint32_t len = 0;
      vu_->getUpdates(&buf, &len);
      EXPECT_EQ(buf, nullptr);
      std::free(buf);
      EXPECT_EQ(committedCounters(), (std::vector<uint32_t>{c.max, c.last}));
    }
    delete pPeerNodeRccp;
    pPeerNodeRccp = nullptr;
    d_->releaseVerUpd();
    vu_ = nullptr;
  }
}

// A node record, the quorum type and an unnamed quorum group committed, then the node removed.
TEST_F(NodeNum, NodeAndClassRecords) {
  load(0, 0, {});
  vn_resource_handle_t h{};
  h.id[3] = 42;
  struct {
    uint32_t count = 2, reserved = 0;
    vn_value_t e[2] = {};
  } names;
  names.e[0].ptr_char = const_cast<char*>("n4.example");
  names.e[1].ptr_char = const_cast<char*>("n4");
  PeerNodeRccp::addNode(vu_, "n4.example", &h, 0x44, 4, "2.5.0.0", nullptr, reinterpret_cast<vn_array_t*>(&names), 0,
                        1);
  PeerNodeRccp::proposeQuorumType(vu_, 2);
  PeerNodeRccp::proposeQuorumGroupName(vu_, nullptr);
  drmtest::applyAndCommit(vu_);
  delete pPeerNodeRccp;
  pPeerNodeRccp = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), vu_);
  PeerNodeRcp* n = pPeerNodeRccp->findRcpByNodeNumber(4);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->getNodeName(), "n4.example");
  EXPECT_EQ(n->getNodeId(), 0x44u);
  EXPECT_EQ(n->getIsQuorumNode(), 0u);
  EXPECT_EQ(n->getIsPreferredGSGL(), 1u);
  EXPECT_EQ(n->getVORNVersionNum(), 0x02050000u);
  EXPECT_EQ(pPeerNodeRccp->getQuorumType(), 2u);
  EXPECT_STREQ(pPeerNodeRccp->getQuorumGroupName(), "");
  EXPECT_EQ(pPeerNodeRccp->getNumQuorumNodes(), 0u);

  PeerNodeRccp::removeNode(vu_, &h);
  drmtest::applyAndCommit(vu_);
  delete pPeerNodeRccp;
  pPeerNodeRccp = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), vu_);
  EXPECT_EQ(pPeerNodeRccp->getNumNodes(), 0u);
}

TEST(NodeNumFlags, NonQuorumAndNonPreferredNodesByCodeLevel) {
  struct Flags {
    uint32_t count, reserved;
    vn_value_t e[2];
  };
  Flags ones{2, 0, {}}, withZero{2, 0, {}};
  ones.e[0].val_uint32 = ones.e[1].val_uint32 = 1;
  withZero.e[0].val_uint32 = 1;
  auto* a1 = reinterpret_cast<const vn_array_t*>(&ones);
  auto* a0 = reinterpret_cast<const vn_array_t*>(&withZero);
  const struct {
    uint32_t level, quorum, preferred;
    const vn_array_t *quorumFlags, *preferredFlags;
    int msg;  // 0: allowed
  } cases[] = {
      {0x02040900, 1, 1, nullptr, nullptr, 0},  {0x02040900, 1, 0, nullptr, nullptr, 156},
      {0x02040900, 0, 0, nullptr, nullptr, 155}, {0x02040900, 1, 1, a1, a0, 156},
      {0x02040900, 1, 1, a0, a0, 155},           {0x02040900, 1, 1, a1, a1, 0},
      {0x02050000, 0, 0, a0, a0, 0},             {0x02060000, 0, 1, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    cu_error_t* e =
        PeerNodeRccp::quorumAndPreferredGSGLNodesSupported(c.level, c.quorum, c.preferred, c.quorumFlags, c.preferredFlags);
    SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.quorum) + std::to_string(c.preferred));
    if (!c.msg) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cu_error_id, 30);
    EXPECT_EQ(e->cu_msg_num, c.msg);
    ASSERT_EQ(e->cu_arg_cnt, 1u);
    EXPECT_STREQ(e->cu_args[0].cu_arg_value.cu_arg_char_str, PeerNodeRccp::kQuorumFlagsLevelText);
    cu_rel_error_1(e);
  }
}

}  // namespace
