// The class-action dispatch of ZRQ.PeerDomain and the refusals of class action "Harvest", over
// the framework's responses that are never sent: which action reaches which handler (or the
// hook, or the bad-action error), and that a request that is not a Harvest request, a node with
// a foreign cluster, an existing domain or a port another udp service owns gets its error and
// no record. The records of a served harvest are shown on the rig.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "domainrm.h"
#include "response_double.h"
#include "vn/files.h"
#include "vn/pd_actions.h"
#include "vn/pdomain_class.h"
#include "vn/rmf_errors.h"
#include "vn/root.h"
#include "vn_test_root.h"

using namespace domainrm;

namespace {

// An action response that keeps what was added until it completes (the framework's answer
// goes nowhere): records, and the (id, message number) of the errors.
struct Action : drmtest::ResponseDouble<vorn_rmf3v::RMActionResponse, 5> {
  explicit Action(vorn_rmf3v::RMVuva* v, uint32_t actionId) : ResponseDouble(v, actionId) { collect_ = true; }
  int records() const { return int(entries_.size() - errors_.size()); }
  std::vector<std::pair<uint32_t, uint32_t>> errors() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& [k, e] : errors_) out.emplace_back(e.id, e.number);
    return out;
  }
};

// A request of n elements, each of the type given (values: options, name, handle, ports).
struct Request {
  explicit Request(std::vector<vn_data_type_t> types, uint32_t options = 3, const char* name = "dom1",
                   std::vector<uint32_t> ports = {12347, 12348, 657}) {
    buf.resize(8 + 16 * types.size());
    auto* sd = reinterpret_cast<vn_structured_data_t*>(buf.data());
    sd->element_count = uint32_t(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
      vn_structured_data_element_t& e = sd->elements[i];
      e.data_type = types[i];
      e.value.val_uint64 = 0;
      switch (types[i]) {
        case VN_CHAR_PTR:
          e.value.ptr_char = const_cast<char*>(name);
          break;
        case VN_RSRC_HANDLE_PTR:
          e.value.ptr_rsrc_handle = &rh;
          break;
        default:
          e.value.val_uint32 = i == 0 ? options : i >= 3 && i - 3 < ports.size() ? ports[i - 3] : 0;
      }
    }
  }
  const vn_structured_data_t* sd() const { return reinterpret_cast<const vn_structured_data_t*>(buf.data()); }
  std::vector<uint8_t> buf;
  vn_resource_handle_t rh{};
};

const std::vector<vn_data_type_t> kHarvestTypes = {VN_UINT32, VN_CHAR_PTR, VN_RSRC_HANDLE_PTR,
                                                   VN_UINT32, VN_UINT32,   VN_UINT32};

class PeerDomainActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.make("pdharvest.").empty());
    ASSERT_NO_FATAL_FAILURE(drmtest::writeClassFile());
    ASSERT_EQ(vn_root_mkdirs("/var/vn/cfg", 0755), 0);
    ASSERT_EQ(vn::write_file_atomic(vn::root_path(kDomainFile), std::string("IW IW\n")), 0);
    cp_ = std::make_unique<DomainRMVuva>(kRmName, 1);
    cls_ = std::make_unique<PeerDomainRccp>(kPeerDomainClass, vorn_rmf::RM_OBJECT_BASIC, cp_.get());
  }
  void TearDown() override {
    peerDomainActionHook = nullptr;
    cls_.reset();
    cp_.reset();
    pCurrentDomain = nullptr;
  }
  // Through the dispatch: whether the response was completed.
  bool dispatch(uint32_t actionId, const vn_structured_data_t* in) {
    Action r(cp_.get(), actionId);
    cls_->invokeClassAction(&r, actionId, in);
    return r.isCompleted();
  }
  struct Harvested {
    int records;
    std::vector<std::pair<uint32_t, uint32_t>> errors;
  };
  Harvested harvest(const vn_structured_data_t* in) {
    Action r(cp_.get(), PD_ACT_HARVEST);
    cls_->harvestAction(PD_ACT_HARVEST, in, &r);
    EXPECT_FALSE(r.isCompleted());  // the dispatch completes
    return {r.records(), r.errors()};
  }

  vn_test::RunRoot root_;
  std::unique_ptr<DomainRMVuva> cp_;
  std::unique_ptr<PeerDomainRccp> cls_;
};

TEST_F(PeerDomainActions, DispatchToTheHookOrBadAction) {
  enum Hook { kUnset, kDeclines, kServes };
  const struct {
    const char* what;
    uint32_t action;
    Hook hook;
    bool hookCalled;
  } rows[] = {
      {"GetConfigDeltas without a hook", PD_ACT_GET_CONFIG_DELTAS, kUnset, false},
      {"GetConfigDeltas the hook declines", PD_ACT_GET_CONFIG_DELTAS, kDeclines, true},
      {"GetConfigDeltas the hook serves", PD_ACT_GET_CONFIG_DELTAS, kServes, true},
      {"GetDomainState the hook serves", PD_ACT_GET_DOMAIN_STATE, kServes, true},
      {"SelectCSSK the hook serves", PD_ACT_SELECT_CSSK, kServes, true},
      {"InformConfigDeltas never reaches the hook", PD_ACT_INFORM_CONFIG_DELTAS, kServes, false},
      {"an id past the table", 16, kServes, false},
      {"a huge id", 0xffffffffu, kServes, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    bool called = false;
    if (r.hook == kUnset)
      peerDomainActionHook = nullptr;
    else
      peerDomainActionHook = [&, serve = r.hook == kServes](PeerDomainRccp* c, vorn_rmf3v::RMActionResponse* rsp,
                                                          uint32_t id, const vn_structured_data_t*) {
        called = true;
        EXPECT_EQ(c, cls_.get());
        EXPECT_EQ(id, r.action);
        if (serve) rsp->complete();
        return serve;
      };
    EXPECT_TRUE(dispatch(r.action, nullptr));
    EXPECT_EQ(called, r.hookCalled);
  }
  // Harvest itself is completed by the dispatch after its handler.
  peerDomainActionHook = nullptr;
  EXPECT_TRUE(dispatch(PD_ACT_HARVEST, nullptr));
}

TEST_F(PeerDomainActions, HarvestRequestsThatAreNotOne) {
  const struct {
    const char* what;
    std::vector<vn_data_type_t> types;
    const char* name;
  } rows[] = {
      {"no elements", {}, "dom1"},
      {"five elements", {VN_UINT32, VN_CHAR_PTR, VN_RSRC_HANDLE_PTR, VN_UINT32, VN_UINT32}, "dom1"},
      {"options signed", {VN_INT32, VN_CHAR_PTR, VN_RSRC_HANDLE_PTR, VN_UINT32, VN_UINT32, VN_UINT32}, "dom1"},
      {"name a number", {VN_UINT32, VN_UINT32, VN_RSRC_HANDLE_PTR, VN_UINT32, VN_UINT32, VN_UINT32}, "dom1"},
      {"handle a text", {VN_UINT32, VN_CHAR_PTR, VN_CHAR_PTR, VN_UINT32, VN_UINT32, VN_UINT32}, "dom1"},
      {"a port 64-bit", {VN_UINT32, VN_CHAR_PTR, VN_RSRC_HANDLE_PTR, VN_UINT32, VN_UINT64, VN_UINT32}, "dom1"},
      {"the last port a text", {VN_UINT32, VN_CHAR_PTR, VN_RSRC_HANDLE_PTR, VN_UINT32, VN_UINT32, VN_CHAR_PTR},
       "dom1"},
      {"a null name", kHarvestTypes, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Request q(r.types, 3, r.name);
    HarvestRequest parsed;
    EXPECT_FALSE(readHarvestRequest(q.sd(), parsed));
    const Harvested a = harvest(q.sd());
    EXPECT_EQ(a.records, 0);
    EXPECT_EQ(a.errors, (std::vector<std::pair<uint32_t, uint32_t>>{{4, 10}}));
  }
  const Harvested none = harvest(nullptr);
  EXPECT_EQ(none.errors, (std::vector<std::pair<uint32_t, uint32_t>>{{4, 10}}));

  // Elements past the sixth are not read.
  std::vector<vn_data_type_t> seven = kHarvestTypes;
  seven.push_back(VN_CHAR_PTR);
  Request q(seven, 0x13, "dom2", {20000, 20001, 20002});
  HarvestRequest parsed;
  ASSERT_TRUE(readHarvestRequest(q.sd(), parsed));
  EXPECT_EQ(parsed.options, 0x13u);
  EXPECT_STREQ(parsed.domainName, "dom2");
  EXPECT_EQ(parsed.rh, &q.rh);
  EXPECT_EQ(std::vector<uint32_t>({parsed.tsPort, parsed.gsPort, parsed.kvqPort}),
            std::vector<uint32_t>({20000, 20001, 20002}));
}

// The guards of a new member, before any record: a foreign cluster in the domain list, a domain
// of the name already here (a re-harvest passes it), a port the services database gives
// another udp service (53 is "domain").
TEST_F(PeerDomainActions, HarvestGuardsOfANewMember) {
  vn_resource_handle_t h{};
  h.id[0] = 0x1a2b3c4d;
  h.id[2] = 0x80000001u;
  h.id[3] = 1;
  new PeerDomainRcp(&h, "dom1", cls_.get(), 12347, 12348, 657, "2.5.0.0", 0, 0, 1);
  const std::string foreignList = "IW IW\nab-cd other\n";
  const struct {
    const char* what;
    std::string list;
    uint32_t options;
    const char* name;
    std::vector<uint32_t> ports;
    std::pair<uint32_t, uint32_t> error;
  } rows[] = {
      {"a foreign cluster", foreignList, 3, "dom2", {12347, 12348, 657}, {7, 79}},
      {"a foreign cluster on a re-harvest", foreignList, 0x13, "dom1", {0, 0, 0}, {7, 79}},
      {"the domain is here", "IW IW\n", 3, "dom1", {12347, 12348, 657}, {1, 6}},
      {"TSPort another service's", "IW IW\n", 3, "dom2", {53, 12348, 657}, {5, 11}},
      {"GSPort another service's", "IW IW\n", 3, "dom2", {12347, 53, 657}, {5, 11}},
      {"KVQPort another service's", "IW IW\n", 3, "dom2", {12347, 12348, 53}, {5, 11}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(vn::write_file_atomic(vn::root_path(kDomainFile), r.list), 0);
    Request q(kHarvestTypes, r.options, r.name, r.ports);
    const Harvested a = harvest(q.sd());
    EXPECT_EQ(a.records, 0);
    EXPECT_EQ(a.errors, (std::vector<std::pair<uint32_t, uint32_t>>{r.error}));
  }
}

}  // namespace
