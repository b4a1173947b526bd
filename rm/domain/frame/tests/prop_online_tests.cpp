// Bringing a domain online through its propagation, over the domain resource and its tree: the
// request's checks, a node alone in its domain, and the follow-up that hands the node to the
// online share.
#include <gtest/gtest.h>

#include "domain_fixture.h"
#include "drm_prop.h"

namespace drmtest {
namespace {

using namespace domainrm;

class DomainOnline : public DomainFixture {
 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    pNetworkInterfaceRccp = new NetworkInterfaceRccp("ZRQ.NetworkInterface", vorn_rmf::RM_OBJECT_BASIC, cp_.get(),
                                                     nullptr);
    hooked = 0;
    onlineNodeHook = [](PeerDomainRcp*, void*) { ++hooked; };
  }
  void TearDown() override {
    onlineNodeHook = nullptr;
    delete pNetworkInterfaceRccp;
    pNetworkInterfaceRccp = nullptr;
    DomainFixture::TearDown();
  }
  // Only this node in the domain's tree.
  void defineThisNode() {
    vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
    addNode(vu, 1, "n1", 1, cp_->getNodeId(), 1);
    ASSERT_NO_FATAL_FAILURE(applyAndCommit(vu));
    d_->releaseVerUpd();
  }
  static int msgOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const vorn_base::CErrorException& e) {
      return e.getError() ? e.getError()->cu_msg_num : -1;
    } catch (const std::exception&) {
      return -2;
    }
    return 0;
  }
  static inline std::atomic<int> hooked{0};
};

TEST_F(DomainOnline, RequestChecks) {
  struct Row {
    const char* what;
    uint32_t criterion, fanout;
    int opState;
    int wantMsg;
  };
  const Row rows[] = {
      {"online criterion 3", 3, 0, 2, 49},
      {"fan-out 15", 0, 15, 2, 123},
      {"fan-out 2049", 0, 2049, 2, 123},
      {"already online: nothing to do", 0, 0, 1, 0},
      {"not defined in the domain", 0, 16, 2, 119},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    d_->setOpState(r.opState);
    EXPECT_EQ(msgOf([&] { cu_rel_error_1(d_->online(r.criterion, 0, r.fanout, -1)); }), r.wantMsg);
    EXPECT_FALSE(d_->getPropagation()->isActive());
  }
  d_->setOpState(2);
}

TEST_F(DomainOnline, ANodeAloneInItsDomainNeedsNoOtherNode) {
  ASSERT_NO_FATAL_FAILURE(defineThisNode());
  cu_error_t* warn = d_->online(0, 0, 0, -1);
  EXPECT_EQ(warn, nullptr);
  EXPECT_TRUE(d_->getPropagation()->isPropagationComplete());
  EXPECT_EQ(hooked.load(), 0) << "an online request brings the node online itself";
  // The daemon's start: operation 1 hands the node to the online share.
  d_->getPropagation()->startPropagation(1, 20, 1, 0, 0, 0);
  EXPECT_EQ(hooked.load(), 1);
}

TEST_F(DomainOnline, OnlineFromPropagationOnlyForTheDefaultDomain) {
  struct Row {
    const char* def;
    int want;
  };
  const Row rows[] = {{kId, 1}, {"IW", 1}, {"0otherDomainId000000000", 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.def);
    hooked = 0;
    ASSERT_NO_FATAL_FAILURE(writeDomainFiles(r.def));
    d_->OnlineFromPropag();
    EXPECT_EQ(hooked.load(), r.want);
  }
  onlineNodeHook = nullptr;
  EXPECT_NE(msgOf([&] { d_->onlineNode(nullptr); }), 0) << "unset, not built";
}

}  // namespace
}  // namespace drmtest
