// Bringing a domain online through its propagation, over the domain resource and its tree: the
// request's checks, a node alone in its domain, and the follow-up that hands the node to the
// online share.
#include <gtest/gtest.h>

#include "domain_fixture.h"
#include "harvest_answer.h"
#include "drm_prop.h"
#include "response_double.h"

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

TEST_F(DomainOnline, TheOnlineRequestAnswersOnceAndHandsTheNodeOn) {
  ASSERT_NO_FATAL_FAILURE(defineThisNode());
  using Rsp = ResponseDouble<vorn_rmf3v::RMSimpleResponse, 5>;
  struct Row {
    const char* what;
    Record opts;
    int wantMsg;
    int wantHooked;
  };
  const Row rows[] = {
      {"criterion 3", {U32(3), U32(0)}, 49, 0},
      {"Override asked of a Normal domain", {U32(0), U32(0), U32(2)}, 116, 0},
      {"fan-out of another type", {U32(0), U32(0), U32(0), U64(32)}, 123, 0},
      {"fan-out 3000", {U32(0), U32(0), U32(0), U32(3000)}, 123, 0},
      {"no options: found, handed on", {}, 0, 1},
      {"Quick asked of a Normal domain: found, handed on", {U32(0), U32(5), U32(1), U32(16)}, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    hooked = 0;
    Rsp rsp(cp_.get(), uint16_t(0x4009));
    Answer store(r.opts.empty() ? std::vector<Record>{} : std::vector<Record>{r.opts});
    vq_class_action_rsp_2_t raw = store.raw();
    d_->online(&rsp, nullptr, 0, r.opts.empty() ? nullptr : raw.vq_sd_list[0]);
    EXPECT_TRUE(rsp.isCompleted());
    const auto& e = rsp.raw().error;
    EXPECT_EQ(e ? int(e->number) : 0, r.wantMsg);
    EXPECT_EQ(hooked.load(), r.wantHooked);
  }
}

// An interface row of the node (interface class, object 1).
void addInterface(vorn_rmf3v::RMVerUpd* vu, uint32_t k, uint64_t nodeId, const char* addr) {
  struct Array {
    uint32_t n, reserved;
    vn_value_t e[1];
  } ids{1, 0, {}};
  ids.e[0].val_uint64 = nodeId;
  vorn_rmf::rm_attribute_value v[3] = {{1, VN_CHAR_PTR, {}}, {3, VN_UINT64_ARRAY, {}}, {5, VN_CHAR_PTR, {}}};
  v[0].rm_value.ptr_char = const_cast<char*>("eth0");
  v[1].rm_value.ptr_void = &ids;
  v[2].rm_value.ptr_char = const_cast<char*>(addr);
  vn_resource_handle_t h{};
  h.id[3] = 0x500 + k;
  vu->addResource(1, &h, v, 3, nullptr);
}

TEST_F(DomainOnline, AnOfflineNodeAnswersFromItsTreeBeforeItsInterfaceClassExists) {
  const uint64_t self = cp_->getNodeId(), other = self ^ 0x10;
  vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
  addNode(vu, 1, "n1", 1, self, 1);
  addNode(vu, 2, "n2", 2, other, 0);
  addInterface(vu, 1, self, "10.0.0.1");
  addInterface(vu, 2, other, "10.0.0.2");
  ASSERT_NO_FATAL_FAILURE(applyAndCommit(vu));
  const uint64_t v = vu->getCommittedVersion();
  d_->releaseVerUpd();
  delete pNetworkInterfaceRccp;
  pNetworkInterfaceRccp = nullptr;
  Record req{U32(1), Str("dom1"), U32(0), U64(0), U32(0), U32(0), U32(20), U32(1), U32(0), Str("10.0.0.9")};
  Answer store({req});
  vq_class_action_rsp_2_t raw = store.raw();
  struct Got : PropAnswerSink {
    std::vector<std::vector<uint64_t>> recs;
    std::vector<std::string> addrs;
    bool completed = false, failed = false;
    void add(const vn_structured_data_t* sd) override {
      std::vector<uint64_t> r;
      for (uint32_t i = 0; i < sd->element_count; ++i) {
        const auto& e = sd->elements[i];
        if (e.data_type == VN_CHAR_PTR)
          addrs.push_back(e.value.ptr_char);
        else
          r.push_back(e.data_type == VN_UINT64 ? e.value.val_uint64 : e.value.val_uint32);
      }
      recs.push_back(r);
    }
    void error(const cu_error_t*) override { failed = true; }
    void complete() override { completed = true; }
  } got;
  d_->getPropagation()->processMessage(raw.vq_sd_list[0], got);
  EXPECT_TRUE(got.completed);
  EXPECT_FALSE(got.failed);
  // The asker is behind: both nodes, the other one without a version and not a quorum node.
  ASSERT_EQ(got.recs.size(), 3u);
  EXPECT_EQ(got.recs[0], (std::vector<uint64_t>{1, self, v, 1}));
  EXPECT_EQ(got.recs[1], (std::vector<uint64_t>{2, self, v, 0, 1}));
  EXPECT_EQ(got.recs[2], (std::vector<uint64_t>{2, other, 0, 0x20, 1}));
  EXPECT_EQ(got.addrs, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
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
}

}  // namespace
}  // namespace drmtest
