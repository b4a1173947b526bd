// The peer-node class control point: the instance of a node in no domain, the instance loaded
// from a domain's committed rows (counts, cached class attributes and their defaults), the node
// resource built from stored values, and the node-information rule of the local code level.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "domain_fixture.h"
#include "response_double.h"
#include "vn/peernode.h"

using namespace domainrm;

namespace {

class PeerNode : public drmtest::DomainFixture {
 protected:
  // The class row's values, by attribute id, and three nodes (two of them quorum nodes).
  void classRow(uint32_t quorumType, uint32_t fanout, const char* committed, const char* groupName) {
    vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
    vorn_rmf::rm_attribute_value v[4] = {
        {8, VN_UINT32, {}}, {10, VN_UINT32, {}}, {3, VN_CHAR_PTR, {}}, {9, VN_CHAR_PTR, {}}};
    v[0].rm_value.val_uint32 = quorumType;
    v[1].rm_value.val_uint32 = fanout;
    v[2].rm_value.ptr_char = const_cast<char*>(committed);
    v[3].rm_value.ptr_char = const_cast<char*>(groupName);
    vu->chgClass(3, v, 4, nullptr);
    drmtest::addNode(vu, 1, "n1", 1, 0x10, 1);
    drmtest::addNode(vu, 2, "n2", 2, 0x20, 0);
    drmtest::addNode(vu, 3, "n3", 3, 0x30, 1);
    drmtest::applyAndCommit(vu);
    d_->releaseVerUpd();
  }
};

TEST_F(PeerNode, NoDomainNoTablesNoNodes) {
  auto* c = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), nullptr);
  EXPECT_EQ(pPeerNodeRccp, c);
  EXPECT_EQ(c->getNumNodes(), 0u);
  EXPECT_EQ(c->getQuorumType(), 0u);
  EXPECT_EQ(c->getFanout(), 32u);
  EXPECT_EQ(c->getClassTable(), nullptr);
  EXPECT_TRUE(c->nodes().empty());
  delete c;
  EXPECT_EQ(pPeerNodeRccp, nullptr);
}

// Stored QuorumType 1 while the domain says 0, Fanout 0, no committed level: quorum type 1,
// fan-out 32, the domain's active level.
TEST_F(PeerNode, LoadedFromTheDomainsRows) {
  classRow(1, 0, "", "QuorumGroup");
  pCurrentDomain = d_;
  vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
  pPeerNodeRccp = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), vu);
  PeerNodeRccp* c = pPeerNodeRccp;
  EXPECT_EQ(c->getNumNodes(), 3u);
  EXPECT_EQ(c->getNumQuorumNodes(), 2u);
  EXPECT_EQ(c->getQuorumType(), 1u);
  EXPECT_EQ(c->getFanout(), 32u);
  EXPECT_STREQ(c->getCommittedVORNVersion(), "2.5.0.0");
  EXPECT_EQ(c->getCommittedVORNVersionNum(), 0x02050000u);
  EXPECT_STREQ(c->getOpQuorumTieBreaker(), "Operator");
  EXPECT_STREQ(c->getQuorumGroupName(), "QuorumGroup");
  ASSERT_NE(c->findRcpByNodeNumber(2), nullptr);
  EXPECT_STREQ(c->findRcpByNodeNumber(2)->getNodeName(), "n2");
  ASSERT_NE(c->findRcpByNodeId(0x30), nullptr);
  EXPECT_EQ(c->findRcpByNodeId(0x30)->getNodeNumber(), 3);
  ASSERT_NE(c->findRcpByName("n1"), nullptr);
  EXPECT_EQ(c->findRcpByName("n1")->getIsQuorumNode(), 1u);
  EXPECT_EQ(c->findRcpByNodeNumber(9), nullptr);

  // A node resource's persistent attributes are its row's: a listing reads them through the
  // framework's default get (Name, NodeList, IsQuorumNode, and an id past the table refused).
  {
    const int32_t ids[] = {0, 3, 10, 12};
    drmtest::ResponseDouble<vorn_rmf3v::RMAttributeValueResponse, 3> r(cp_.get(), uint16_t(0x4013),
                                                                          std::vector<int32_t>(ids, ids + 4));
    c->findRcpByNodeNumber(2)->getAttributeValues(&r, ids, 4);
    ASSERT_TRUE(r.isCompleted());
    std::map<uint32_t, const vorn_rmf::wire::RspItem*> by;
    for (const auto& it : r.raw().items) by[it.index] = &it;
    ASSERT_EQ(by.size(), 4u);
    EXPECT_FALSE(by[0]->error.has_value());
    EXPECT_EQ(by[0]->type, uint32_t(VN_CHAR_PTR));
    EXPECT_FALSE(by[3]->error.has_value());
    EXPECT_EQ(by[3]->type, uint32_t(VN_UINT32_ARRAY));
    ASSERT_FALSE(by[10]->error.has_value());
    uint32_t quorum = 1;
    std::memcpy(&quorum, by[10]->cell, 4);
    EXPECT_EQ(quorum, 0u);
    EXPECT_TRUE(by[12]->error.has_value());
  }
  delete pPeerNodeRccp;
  pPeerNodeRccp = nullptr;
  d_->releaseVerUpd();
}

// A node built from only its name and handle: number 0, id 0, variety 1, quorum node and
// preferred leader.
TEST_F(PeerNode, NodeFromStoredValuesTakesTheDefaults) {
  auto* c = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), nullptr);
  vn_resource_handle_t h{};
  h.id[3] = 77;
  vorn_rmf::rm_attribute_value v[2] = {{0, VN_CHAR_PTR, {}}, {1, VN_RSRC_HANDLE_PTR, {}}};
  v[0].rm_value.ptr_char = const_cast<char*>("solo");
  v[1].rm_value.ptr_void = &h;
  auto* r = dynamic_cast<PeerNodeRcp*>(c->createRCP(&h, v, 2));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->getNodeName(), "solo");
  EXPECT_EQ(r->getNodeNumber(), 0);
  EXPECT_EQ(r->getNodeId(), 0u);
  EXPECT_EQ(r->getIsQuorumNode(), 1u);
  EXPECT_EQ(r->getIsPreferredGSGL(), 1u);
  EXPECT_EQ(r->getOpState(), 2);
  delete c;
}

TEST(PeerNodeLevels, NodeFileWhenTheLocalLevelCrosses2310) {
  const struct {
    const char *stored, *installed;
    bool wanted;
  } cases[] = {{"2.3.0.5", "2.3.1.0", true},
               {"2.3.1.0", "2.4.0.0", false},
               {"2.5.0.0", "2.5.0.0", false},
               {"2.3.0.255", "2.3.1.1", true},
               {nullptr, "2.5.0.0", false}};
  for (const auto& c : cases)
    EXPECT_EQ(storedVersionWantsNodeFile(c.stored, c.installed), c.wanted) << (c.stored ? c.stored : "none");
}

}  // namespace
