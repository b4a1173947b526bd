// Class attributes of the node class: a set request's checks (ranges, quorum types, the active
// tie breaker, read-only and repeated attributes, which attribute the others name when one
// fails), the proposal that carries an accepted set to the group, and the notification and
// monitoring bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "attr_values.h"
#include "domain_fixture.h"
#include "response_double.h"
#include "domainrm.h"
#include "fake_gs.h"
#include "vn/drm_pgmsg.h"
#include "vn/peernode.h"
#include "vn/rmf_tables.h"

#include "core_unit.h"

using namespace domainrm;
using vorn_rmf::rm_attribute_value;

namespace {

// What a response answered for one id: error id (0 for none), its message number and its first
// text argument.
struct Item {
  uint32_t id, error, msg;
  std::string arg;
  bool operator==(const Item&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Item& i) {
  return o << "{" << i.id << ", 0x" << std::hex << i.error << std::dec << ", " << i.msg << ", " << i.arg << "}";
}

// A response of the framework over a command that is never sent.
template <class R>
struct Answer : drmtest::ResponseDouble<R, 3> {
  using drmtest::ResponseDouble<R, 3>::ResponseDouble;
  std::vector<Item> items() {
    std::vector<Item> out;
    for (const auto& it : this->rsp_.items) {
      Item i{it.index, 0, 0, ""};
      if (it.error) {
        i.error = it.error->id;
        if (it.error->catalog && *it.error->catalog == kCatalog) i.msg = it.error->number;  // the daemon's own
        if (!it.error->args.empty()) i.arg = it.error->args[0].text;
      }
      out.push_back(i);
    }
    return out;
  }
};
using Values = Answer<vorn_rmf3v::RMAttributeValueResponse>;
using Ids = Answer<vorn_rmf3v::RMAttributeIdResponse>;

// The group: a proposal of the recorded changes is applied and committed here at once.
class Proposing : public drmtest::FakeProvider {
 public:
  using FakeProvider::FakeProvider;
  int send_message_proposal(int request, int32_t, const void*, int) override {
    requests.push_back(request);
    vorn_rmf3v::RMVerUpd* vu = pCurrentDomain->obtainVerUpd();
    drmtest::applyAndCommit(vu);
    pCurrentDomain->releaseVerUpd();
    return rc;
  }
  int getGroupLeaderNodeNumber() override { return leader; }
  std::vector<int> requests;
  int rc = 0;
  int leader = -1;
};

using nodetest::text;
using nodetest::u32;

class NodeAttrs : public drmtest::DomainFixture {
 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    p_ = new Proposing(cp_->getGSController());
    p_->setPeerDomainRcp(d_);
    old_ = cp_->replaceGroupProvider(p_);
    // Three quorum nodes, all members; the active tie breaker "Operator".
    vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
    for (uint32_t i = 1; i <= 3; ++i) drmtest::addNode(vu, i, ("n" + std::to_string(i)).c_str(), i, 0x7000 + i, 1);
    drmtest::applyAndCommit(vu);
    d_->releaseVerUpd();
    pCurrentDomain = d_;
    vu_ = d_->obtainVerUpd();
    pPeerNodeRccp = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), vu_);
    for (int i = 1; i <= 3; ++i) p_->setMembership(i);
  }
  void TearDown() override {
    delete pPeerNodeRccp;
    pPeerNodeRccp = nullptr;
    d_->releaseVerUpd();
    cp_->replaceGroupProvider(old_);
    delete p_;
    DomainFixture::TearDown();
  }
  std::vector<Item> set(const std::vector<rm_attribute_value>& v) {
    std::vector<int32_t> ids;
    for (const auto& x : v) ids.push_back(x.rm_attribute_id);
    Ids r(cp_.get(), uint16_t(0x4014), ids);
    pPeerNodeRccp->setClassAttributeValues(&r, v.data(), uint32_t(v.size()));
    EXPECT_TRUE(r.isCompleted());
    return r.items();
  }
  // The committed Fanout and CritRsrcProtMethod.
  std::vector<uint32_t> committed() {
    vorn_rmf::RMTree* tree = vu_->getTree();
    tree->mountTree();
    vorn_rmf::RMBaseTable* t = PeerNodeRccp::makeClassTable(tree);
    const char* cols[] = {"Fanout", "CritRsrcProtMethod", "QuorumType"};
    vn_data_type_t types[3] = {};
    vn_value_t vals[3] = {};
    t->getValues(0, cols, 3, types, vals);
    delete t;
    tree->unmountTree();
    return {vals[0].val_uint32, vals[1].val_uint32, vals[2].val_uint32};
  }
  Proposing* p_ = nullptr;
  DomainRMProvider* old_ = nullptr;
  vorn_rmf3v::RMVerUpd* vu_ = nullptr;
};

constexpr uint32_t kNotChanged = 0x18026;

TEST_F(NodeAttrs, SetRequests) {
  const struct Case {
    const char* what;
    std::vector<rm_attribute_value> values;
    std::vector<Item> want;             // empty: proposed (every id answered without error)
    std::vector<uint32_t> committed;    // Fanout, CritRsrcProtMethod, QuorumType afterwards
  } cases[] = {
      {"Fanout 16", {u32(10, 16)}, {}, {16, 1, 0}},
      {"Fanout 2048", {u32(10, 2048)}, {}, {2048, 1, 0}},
      {"Fanout 15", {u32(10, 15)}, {{10, 30, 123, ""}}, {2048, 1, 0}},
      {"Fanout 2049", {u32(10, 2049)}, {{10, 30, 123, ""}}, {2048, 1, 0}},
      {"CritRsrcProtMethod 7", {u32(6, 7)}, {}, {2048, 7, 0}},
      {"CritRsrcProtMethod 0", {u32(6, 0)}, {{6, 39, 90, ""}}, {2048, 7, 0}},
      {"CritRsrcProtMethod 8", {u32(6, 8)}, {{6, 39, 90, ""}}, {2048, 7, 0}},
      {"OpQuorumOverride 2", {u32(5, 2)}, {{5, 39, 89, ""}}, {2048, 7, 0}},
      {"QuorumType 0 to 2", {u32(8, 2)}, {{8, 39, 116, ""}}, {2048, 7, 0}},
      {"QuorumType 0 to 3", {u32(8, 3)}, {{8, 39, 116, ""}}, {2048, 7, 0}},
      {"QuorumType 0 to 1", {u32(8, 1)}, {}, {2048, 7, 1}},
      {"QuorumType 0 to 0", {u32(8, 0)}, {}, {2048, 7, 0}},
      {"the active tie breaker", {text(7, "Operator")}, {{7, 39, 96, ""}}, {2048, 7, 0}},
      {"a tie breaker nobody has", {text(7, "Nowhere")}, {{7, 39, 88, "Nowhere"}}, {2048, 7, 0}},
      {"a good value, then a bad one",
       {u32(10, 64), u32(5, 5)},
       {{10, kNotChanged, 0, "OpQuorumOverride"}, {5, 39, 89, ""}},
       {2048, 7, 0}},
      {"a bad value, then a good one",
       {u32(5, 5), u32(10, 64)},
       {{5, 39, 89, ""}, {10, kNotChanged, 0, "Fanout"}},
       {2048, 7, 0}},
      {"Fanout twice",
       {u32(10, 64), u32(10, 65)},
       {{10, kNotChanged, 0, "Fanout"}, {10, 0x18004, 2, "Fanout"}},
       {2048, 7, 0}},
      {"read-only attributes", {u32(1, 9), text(9, "g")}, {{1, 0x10005, 0, "MaxNodeNumAllocated"}, {9, 0x10005, 0, "QuorumGroupName"}}, {2048, 7, 0}},
      {"ids 11 and -1", {u32(11, 1), u32(-1, 1)}, {{11, 0x10006, 0, ""}, {uint32_t(-1), 0x10006, 0, ""}}, {2048, 7, 0}},
      {"a text for a number", {text(10, "64")}, {{10, 0x10014, 0, "Fanout"}}, {2048, 7, 0}},
      {"two good values together", {u32(10, 100), u32(6, 2)}, {}, {100, 2, 0}},
  };
  size_t proposals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Item> got = set(c.values);
    if (c.want.empty()) {
      ++proposals;
      for (const Item& i : got) EXPECT_EQ(i.error, 0u) << i;
      EXPECT_EQ(got.size(), c.values.size());
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(p_->requests.size(), proposals);
    EXPECT_EQ(committed(), c.committed);
  }
  ASSERT_FALSE(p_->requests.empty());
  EXPECT_EQ(p_->requests.back(), UpdateConfigRequest_NoTopology);
}

TEST_F(NodeAttrs, FanoutRangeInTheRefusal) {
  Ids r(cp_.get(), uint16_t(0x4014), std::vector<int32_t>{10});
  const rm_attribute_value v = u32(10, 15);
  pPeerNodeRccp->setClassAttributeValues(&r, &v, 1);
  ASSERT_EQ(r.raw().items.size(), 1u);
  ASSERT_TRUE(r.raw().items[0].error);
  ASSERT_EQ(r.raw().items[0].error->args.size(), 2u);
  EXPECT_EQ(r.raw().items[0].error->args[0].w1, 16u);
  EXPECT_EQ(r.raw().items[0].error->args[1].w1, 2048u);
}

// Without a majority of the quorum nodes, or when the group refuses, nothing changes and the
// first attribute carries the error; no change stays recorded.
TEST_F(NodeAttrs, SetWithoutQuorumOrProposal) {
  p_->unsetMembership(2);
  p_->unsetMembership(3);
  const std::vector<Item> refused = set({u32(10, 64), u32(6, 3)});
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0], (Item{10, 33, 72, ""}));
  EXPECT_TRUE(p_->requests.empty());
  p_->setMembership(2);
  p_->rc = 5;
  const std::vector<Item> got = set({u32(10, 64)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 10u);
  EXPECT_NE(got[0].error, 0u);
  void* buf = nullptr;
  uint32_t len = 0;
  vu_->getUpdates(&buf, &len);
  EXPECT_EQ(buf, nullptr);
  std::free(buf);
}

TEST_F(NodeAttrs, NotificationAndMonitoringBits) {
  const int32_t fanout[] = {10};
  {
    Values r(cp_.get(), uint16_t(0x4015), std::vector<int32_t>{10});
    pPeerNodeRccp->enablePersClassAttrsNotification(&r, fanout, 1);
    EXPECT_EQ(r.raw().items.size(), 1u);  // the value, once
  }
  {
    Values r(cp_.get(), uint16_t(0x4015), std::vector<int32_t>{10, 11});
    const int32_t again[] = {10, 11};
    pPeerNodeRccp->enablePersClassAttrsNotification(&r, again, 2);
    // 10 is not reported again: the framework answers it as without a value.
    EXPECT_EQ(r.items(), (std::vector<Item>{{11, 0x10006, 0, ""}, {10, 0x10015, 0, ""}}));
  }
  EXPECT_EQ(pPeerNodeRccp->notificationFlags(), 1u << 10);
  {
    Ids r(cp_.get(), uint16_t(0x4016), std::vector<int32_t>{10});
    pPeerNodeRccp->disablePersClassAttrsNotification(&r, fanout, 1);
  }
  EXPECT_EQ(pPeerNodeRccp->notificationFlags(), 0u);

  const vorn_rmf::rm_monitoring_data m[] = {{2, 0}, {3, 0}};
  {
    Values r(cp_.get(), uint16_t(0x4017), std::vector<int32_t>{2, 3});
    pPeerNodeRccp->startMonitoringClassAttrs(&r, m, 2);
    const std::vector<Item> got = r.items();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 3u);
    EXPECT_EQ(got[0].error, 0x10006u);
    EXPECT_EQ(got[1].id, 2u);  // ConfigChanged, reported as 1
    EXPECT_EQ(got[1].error, 0u);
  }
  EXPECT_EQ(pPeerNodeRccp->monitoringFlags(), 4u);
  {
    Ids r(cp_.get(), uint16_t(0x4018), std::vector<int32_t>{2});
    const int32_t id = 2;
    pPeerNodeRccp->stopMonitoringClassAttrs(&r, &id, 1);
  }
  EXPECT_EQ(pPeerNodeRccp->monitoringFlags(), 0u);
}

TEST_F(NodeAttrs, FanoutRecordedForANewDomain) {
  PeerNodeRccp::updFanout(vu_, 77);
  drmtest::applyAndCommit(vu_);
  EXPECT_EQ(committed()[0], 77u);
}

// Reads of the class attributes: values in request order, one error per bad, repeated or
// unavailable id.
TEST_F(NodeAttrs, GetRequests) {
  const struct Case {
    const char* what;
    bool inDomain;
    std::vector<int32_t> ids;
    std::vector<Item> want;
  } cases[] = {
      {"values", true, {10, 6}, {{10, 0, 0, ""}, {6, 0, 0, ""}}},
      {"an id twice", true, {10, 10}, {{10, 0x18004, 2, "Fanout"}, {10, 0, 0, ""}}},
      {"ids 11 and -1", true, {11, -1}, {{11, 0x10006, 0, ""}, {uint32_t(-1), 0x10006, 0, ""}}},
      {"outside a domain", false, {10, 3}, {{10, 6, 12, ""}, {3, 6, 12, ""}}},
      {"only bad ids outside a domain", false, {11}, {{11, 0x10006, 0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pCurrentDomain = c.inDomain ? d_ : nullptr;
    Values r(cp_.get(), uint16_t(0x4013), c.ids);
    pPeerNodeRccp->getClassAttributeValues(&r, c.ids.data(), uint32_t(c.ids.size()));
    EXPECT_TRUE(r.isCompleted());
    std::vector<Item> got = r.items();
    std::sort(got.begin(), got.end(), [](const Item& a, const Item& b) { return a.error > b.error; });
    std::vector<Item> want = c.want;
    std::sort(want.begin(), want.end(), [](const Item& a, const Item& b) { return a.error > b.error; });
    EXPECT_EQ(got, want);
  }
  pCurrentDomain = d_;
}

// Class operations that must run on the group leader, and a set on a node that is not the
// leader: redirected before any check of its values.
TEST_F(NodeAttrs, RoutingToTheGroupLeader) {
  // This node as node 4 of the domain.
  drmtest::addNode(vu_, 4, "self", 4, cp_->getNodeId(), 1);
  drmtest::applyAndCommit(vu_);
  const struct Case {
    int op, leader;
    uint64_t target;
  } cases[] = {
      {vorn_rmf::core::RM_CLSOPS_SET_ACL, -1, 0},  // no leader known yet
      {vorn_rmf::core::RM_CLSOPS_SET_ACL, 2, 0x7002},
      {vorn_rmf::core::RM_CLSOPS_SET_NEW_RES_ACL, 3, 0x7003},
      {3, 2, 0},
      {vorn_rmf::core::RM_CLSOPS_SET_ACL, -1, 0x7003},  // the last one found is kept
      {vorn_rmf::core::RM_CLSOPS_SET_ACL, 4, 0},        // this node leads
      {vorn_rmf::core::RM_CLSOPS_SET_ACL, 9, 0},        // no node 9: still this node
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leader);
    p_->leader = c.leader;
    EXPECT_EQ(pPeerNodeRccp->getTargetNodeId(c.op), c.target);
  }
  // A set here is the leader's: a value that would fail is not even looked at.
  p_->leader = 2;
  Ids r(cp_.get(), uint16_t(0x4014), std::vector<int32_t>{10});
  const rm_attribute_value v = u32(10, 15);
  pPeerNodeRccp->setClassAttributeValues(&r, &v, 1);
  EXPECT_TRUE(r.isCompleted());
  EXPECT_TRUE(r.items().empty());
  EXPECT_TRUE(p_->requests.empty());
  p_->leader = 4;
  EXPECT_EQ(set({u32(10, 15)}), (std::vector<Item>{{10, 30, 123, ""}})) << "on the leader itself";
}

TEST_F(NodeAttrs, RefreshAndFanoutHelper) {
  drmtest::ResponseDouble<vorn_rmf3v::RMSimpleResponse, 3> r(cp_.get(), uint16_t(0x4019));
  pPeerNodeRccp->refreshConfig(&r);
  EXPECT_TRUE(r.isCompleted());
  EXPECT_FALSE(r.raw().error.has_value());

  PeerNodeRccp::updFanout(vu_, 77);
  drmtest::applyAndCommit(vu_);
  vn_value_t v{};
  v.val_uint32 = 5;
  PeerNodeRccp::getFanoutAttrVal(vu_->getTree(), &v);
  EXPECT_EQ(v.val_uint32, 77u) << "the class's own table";
  // Another tree: its own table, or nothing when it has none.
  const std::string other = root_.path() + "/other_tree";
  vorn_rmf::RMTree tree(other.c_str());
  v.val_uint32 = 5;
  PeerNodeRccp::getFanoutAttrVal(&tree, &v);
  EXPECT_EQ(v.val_uint32, 5u);
  tree.mountTree();
  {
    std::unique_ptr<vorn_rmf::RMBaseTable> t(PeerNodeRccp::makeClassTable(&tree));
    const char* col = "Fanout";
    const vn_data_type_t type = VN_UINT32;
    vn_value_t x{};
    x.val_uint32 = 300;
    t->setValues(0, &col, &type, &x, 1);
  }
  tree.unmountTree();
  PeerNodeRccp::getFanoutAttrVal(&tree, &v);
  EXPECT_EQ(v.val_uint32, 300u);
  PeerNodeRccp::getFanoutAttrVal(nullptr, &v);
  EXPECT_EQ(v.val_uint32, 300u);
}

}  // namespace
