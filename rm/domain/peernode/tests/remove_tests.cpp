// Removing nodes through an undefine request of node resources and the class action
// DelMultipleNodes, on a four-node domain of the test's own: this node n1 (number 1) and n2
// online, n3 and n4 offline. Each row of the table sets the nodes' quorum and preferred flags,
// the quorum type, the shared key and what fails, and shows what the request answered, which
// nodes left the committed configuration, the order of RemoveConfig, the key renewal, the
// topology change and the proposal, and the flags the remaining nodes end with. RemoveConfig
// goes through the request's seam; the proposal is applied and committed here at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "domainrm.h"
#include "drm_harvest.h"
#include "drm_parallel.h"
#include "fake_gs.h"
#include "response_double.h"
#include "vn/drm_pgmsg.h"
#include "vn/pn_remove.h"

using namespace domainrm;
using vorn_rmf::rm_attribute_value;

namespace {

constexpr uint32_t kAES = 0x30204;

std::vector<std::string> events;  // RemoveConfig, proposals and the topology change, in order

int msgOf(const vorn_rmf::wire::ErrorInfo& e) {
  if (e.catalog && *e.catalog == kCatalog && e.number) return int(e.number);
  std::smatch m;
  if (e.text && std::regex_search(*e.text, m, std::regex(R"(2632-(\d{3}))"))) return std::stoi(m[1]);
  return 0;
}

// The responses' answers kept as they are completed (the framework's are never sent here).
struct UndefineReply : drmtest::ResponseDouble<vorn_rmf3v::RMUndefineResourcesResponse, 3> {
  using ResponseDouble::ResponseDouble;
  void fillOpen(const vorn_rmf::wire::ErrorInfo* err) override {
    filled = true;
    items = rsp_.items;
    ResponseDouble::fillOpen(err);
  }
  bool filled = false;
  std::vector<vorn_rmf::wire::RspItem> items;
};
struct ActionReply : drmtest::ResponseDouble<vorn_rmf3v::RMActionResponse, 3> {
  using ResponseDouble::ResponseDouble;
  void fillOpen(const vorn_rmf::wire::ErrorInfo* err) override {
    filled = true;
    for (const auto& [k, e] : errors_) msgs.push_back(msgOf(e));
    ResponseDouble::fillOpen(err);
  }
  bool filled = false;
  std::vector<int> msgs;
};

class Proposing : public drmtest::FakeProvider {
 public:
  using FakeProvider::FakeProvider;
  int send_message_proposal(int request, int32_t len, const void*, int force) override {
    events.push_back("propose " + std::to_string(request) + (force ? " forced" : ""));
    if (request == UpdateCSSKRequest) {
      keyLength = len;
      return 0;
    }
    if (rc) return rc;
    drmtest::commitCurrentDomain();
    return 0;
  }
  int getGroupLeaderNodeNumber() override { return leader; }
  int rc = 0;
  int leader = 1;
  int32_t keyLength = 0;
};

struct NodeSpec {
  uint32_t quorum = 1, preferred = 1;
};

// The topology change: the remaining nodes' numbers and the interfaces it takes over.
std::set<uint32_t> topologyMap;
std::vector<std::pair<std::string, uint32_t>> topologyIfs;  // address, flags
void recordTopology(PeerDomainRccp*, vorn_rmf3v::RMVerUpd*, const char*, const vn_resource_handle_t*, int, int,
                    NodeIdMap* map, vorn_rmf::RMTree*, NetIfInfo* ifs, void*, void*, const char*, int, int) {
  events.push_back("topology");
  for (uint32_t k = 0; map && k < map->usedEntries; ++k) topologyMap.insert(map->nodeList[k].nodeNumber);
  while (ifs) {
    NetIfInfo* n = ifs->pNext;
    topologyIfs.emplace_back(ifs->pIpAddr, ifs->flags);
    delete ifs;
    ifs = n;
  }
}

class World : public drmtest::DomainFixture {
 public:
  using DomainFixture::cp_;
  using DomainFixture::d_;
  void TestBody() override {}
  void up(const std::map<std::string, NodeSpec>& specs, uint32_t quorumType) {
    SetUp();
    if (HasFatalFailure()) return;
    self = cp_->getNodeId();
    p_ = new Proposing(cp_->getGSController());
    p_->setPeerDomainRcp(d_);
    old_ = cp_->replaceGroupProvider(p_);
    vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
    for (uint32_t i = 1; i <= 4; ++i) {
      const std::string name = "n" + std::to_string(i);
      const NodeSpec s = specs.count(name) ? specs.at(name) : NodeSpec{};
      const uint64_t id = i == 1 ? self : 0x7000 + i;
      vn_resource_handle_t h{};
      h.id[3] = i;
      PeerNodeRccp::addNode(vu, name.c_str(), &h, id, int32_t(i), "2.5.0.0", nullptr, nullptr, s.quorum, s.preferred);
      drmtest::addInterface(vu, 100 + i, id, "10.0.1." + std::to_string(i));
    }
    PeerNodeRccp::updNodeNumberInfo(vu, 4, 4);
    PeerNodeRccp::proposeQuorumType(vu, quorumType);
    drmtest::applyAndCommit(vu);
    d_->releaseVerUpd();
    // The interface class serves the node's own tree and reads the domain's from its table.
    vu_ = drmtest::makeDomainClasses(cp_.get(), d_);
    for (int i : {1, 2}) p_->setMembership(i);
    for (PeerNodeRcp* r : pPeerNodeRccp->nodes()) r->updateOpState();

    events.clear();
    topologyMap.clear();
    topologyIfs.clear();
    updateTopologyConfigHook = &recordTopology;
    removeNodeRemoteSteps.removeConfig = [this](KVQTargetVector* v) {
      std::string e = "RemoveConfig";
      for (int i = 0; i < v->getNumTargets(); ++i) {
        auto* t = static_cast<HarvestInfo*>(v->getTargetByIndex(i));
        e += std::string(" ") + t->getName();
        EXPECT_TRUE(t->hasBeenSeeded()) << t->getName();
        EXPECT_EQ(t->getNumIpAddrs(), 1) << t->getName() << ": its interface's address";
        if (t->getNumIpAddrs() == 1) {
          EXPECT_EQ(std::string(t->getIpAddr(0)), "10.0.1." + std::string(t->getName()).substr(1));
        }
        if (unreachable.count(t->getName())) {
          cu_error_t* err = pkg_error(23, 40, "test", __LINE__, "test", nullptr, t->getName());
          v->addError(t->getName(), err);
          cu_rel_error_1(err);
        } else {
          t->hasBeenSeeded(0);
        }
      }
      events.push_back(e);
    };
  }
  void down() {
    removeNodeRemoteSteps = {};
    updateTopologyConfigHook = nullptr;
    drmtest::deleteDomainClasses();
    if (vu_) d_->releaseVerUpd();
    if (old_) cp_->replaceGroupProvider(old_);
    delete p_;
    TearDown();
  }


  vn_resource_handle_t handleOf(const std::string& name) {
    if (PeerNodeRcp* r = pPeerNodeRccp->findRcpByName(name.c_str())) return *r->getResourceHandle();
    vn_resource_handle_t none{};
    none.id[3] = 0x99;  // of no node
    return none;
  }
  std::string nameOf(const vn_resource_handle_t& h) {
    for (int i = 1; i <= 4; ++i) {
      vn_resource_handle_t x{};
      x.id[3] = uint32_t(i);
      if (std::memcmp(&x, &h, sizeof h) == 0) return "n" + std::to_string(i);
    }
    return "x";
  }
  std::map<std::string, std::pair<uint32_t, uint32_t>> committed() { return drmtest::committedNodeFlags(vu_); }

  uint64_t self = 0;
  Proposing* p_ = nullptr;
  DomainRMProvider* old_ = nullptr;
  vorn_rmf3v::RMVerUpd* vu_ = nullptr;
  std::set<std::string> unreachable;
};

// One value of the request's options or the action's input.
struct In {
  enum Kind { U32, Str, Names } kind = U32;
  uint32_t u = 0;
  std::vector<std::string> names;
};
In U(uint32_t v) { return {In::U32, v, {}}; }
In S() { return {In::Str, 0, {}}; }
In Names(std::vector<std::string> n) { return {In::Names, 0, std::move(n)}; }

struct Input {
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<std::string> texts;
  const vn_structured_data_t* of(const std::vector<In>& els) {
    texts.reserve(64);
    auto& b = blocks.emplace_back(sizeof(vn_structured_data_t) + els.size() * sizeof(vn_structured_data_element_t));
    auto* d = reinterpret_cast<vn_structured_data_t*>(b.data());
    d->element_count = uint32_t(els.size());
    for (size_t i = 0; i < els.size(); ++i) {
      vn_structured_data_element_t& e = d->elements[i];
      switch (els[i].kind) {
        case In::U32:
          e.data_type = VN_UINT32;
          e.value.val_uint32 = els[i].u;
          break;
        case In::Str:
          e.data_type = VN_CHAR_PTR;
          e.value.ptr_char = texts.emplace_back("1").data();
          break;
        case In::Names: {
          auto& a = blocks.emplace_back(sizeof(vn_array_t) + els[i].names.size() * sizeof(vn_value_t));
          auto* arr = reinterpret_cast<vn_array_t*>(a.data());
          arr->element_count = uint32_t(els[i].names.size());
          for (size_t k = 0; k < els[i].names.size(); ++k)
            arr->elements[k].ptr_char = texts.emplace_back(els[i].names[k]).data();
          e.data_type = VN_CHAR_PTR_ARRAY;
          e.value.ptr_array = arr;
          break;
        }
      }
    }
    return d;
  }
};

enum Form { Undefine, Action };

struct Row {
  const char* what;
  Form form;
  std::vector<std::string> names;  // the nodes asked for ("x": a handle of no node)
  std::vector<In> extra;           // undefine: the options; action: elements after the names
  std::map<std::string, NodeSpec> specs = {};
  uint32_t quorumType = 0;
  std::function<void(World&)> setup = nullptr;
  // What it shows.
  std::map<std::string, int> results = {};  // undefine: per node, daemon message (0 success, -1 another error)
  int actionMsg = 0;                        // action: the error's message (0 none)
  bool redirected = false;
  std::set<std::string> gone = {};
  std::vector<std::string> order = {};
  std::map<std::string, std::pair<uint32_t, uint32_t>> flagsAfter = {};  // empty: unchanged
};

const std::pair<uint32_t, uint32_t> kBoth{1, 1};
NodeSpec Q(uint32_t q, uint32_t p) { return {q, p}; }

TEST(RemoveNodes, RemovalTable) {
  const Row rows[] = {
      {"an online and an offline node: the offline one goes", Undefine, {"n2", "n3"}, {}, {}, 2, nullptr,
       {{"n2", 26}, {"n3", 0}}, 0, false, {"n3"}, {"RemoveConfig n3", "topology", "propose 2"}},
      {"the same to DelMultipleNodes removes nothing", Action, {"n2", "n3"}, {}, {}, 2, nullptr, {}, 26},
      {"the last quorum node without force", Undefine, {"n3"}, {}, {{"n1", Q(0, 1)}, {"n2", Q(0, 1)}, {"n4", Q(0, 1)}},
       0, nullptr, {{"n3", 154}}},
      {"options other than a uint32 1 ask for no force", Undefine, {"n3"}, {U(2)},
       {{"n1", Q(0, 1)}, {"n2", Q(0, 1)}, {"n4", Q(0, 1)}}, 0, nullptr, {{"n3", 154}}},
      {"a text 1 asks for no force either", Undefine, {"n3"}, {S()}, {{"n1", Q(0, 1)}, {"n2", Q(0, 1)}, {"n4", Q(0, 1)}},
       0, nullptr, {{"n3", 154}}},
      {"the last quorum node with force: every remaining node a quorum node", Undefine, {"n3"}, {U(1)},
       {{"n1", Q(0, 1)}, {"n2", Q(0, 1)}, {"n4", Q(0, 1)}}, 0, nullptr, {{"n3", 0}}, 0, false, {"n3"},
       {"RemoveConfig n3", "topology", "propose 2 forced"}, {{"n1", kBoth}, {"n2", kBoth}, {"n4", kBoth}}},
      {"the last preferred node without force", Action, {"n4"}, {}, {{"n1", Q(1, 0)}, {"n2", Q(1, 0)}, {"n3", Q(1, 0)}},
       0, nullptr, {}, 154},
      {"Forced 2 is no force", Action, {"n4"}, {U(2)}, {{"n1", Q(1, 0)}, {"n2", Q(1, 0)}, {"n3", Q(1, 0)}}, 0, nullptr,
       {}, 154},
      {"the last preferred node with force: every remaining node preferred", Action, {"n4"}, {U(1)},
       {{"n1", Q(1, 0)}, {"n2", Q(1, 0)}, {"n3", Q(1, 0)}}, 0, nullptr, {}, 0, false, {"n4"},
       {"RemoveConfig n4", "topology", "propose 2 forced"}, {{"n1", kBoth}, {"n2", kBoth}, {"n3", kBoth}}},
      {"every node a quorum and preferred node: the set test never refuses", Undefine, {"n1", "n2", "n3", "n4"}, {},
       {}, 2, nullptr, {{"n1", 26}, {"n2", 26}, {"n3", 0}, {"n4", 0}}, 0, false, {"n3", "n4"},
       {"RemoveConfig n3 n4", "topology", "propose 2"}},
      {"Normal with exactly half of the quorum nodes in the group", Undefine, {"n3"}, {}, {}, 0, nullptr,
       {{"n3", 72}}},
      {"Quick, half of the quorum nodes", Action, {"n4"}, {}, {}, 1, nullptr, {}, 72},
      {"TRELS without the domain's quorum", Undefine, {"n3"}, {}, {}, 3, nullptr, {{"n3", 72}}},
      {"half of the quorum nodes with force asks no quorum", Undefine, {"n3"}, {U(1)}, {}, 0, nullptr, {{"n3", 0}}, 0,
       false, {"n3"}, {"RemoveConfig n3", "topology", "propose 2 forced"}},
      {"Override asks no quorum", Undefine, {"n3"}, {}, {}, 2, nullptr, {{"n3", 0}}, 0, false, {"n3"},
       {"RemoveConfig n3", "topology", "propose 2"}},
      {"a node RemoveConfig cannot reach is removed all the same", Undefine, {"n3", "n4"}, {}, {}, 2,
       [](World& w) { w.unreachable = {"n4"}; }, {{"n3", 0}, {"n4", 0}}, 0, false, {"n3", "n4"},
       {"RemoveConfig n3 n4", "topology", "propose 2"}},
      {"the shared key renewed before the proposal", Action, {"n3"}, {}, {}, 2,
       [](World&) { pVORNParametersRccp->setCSSKType(kAES); }, {}, 0, false, {"n3"},
       {"RemoveConfig n3", "propose 14", "topology", "propose 2"}},
      {"the proposal fails after RemoveConfig: the nodes stay defined", Undefine, {"n3"}, {}, {}, 2,
       [](World& w) { w.p_->rc = 5; }, {{"n3", -1}}, 0, false, {}, {"RemoveConfig n3", "topology", "propose 2"}},
      {"a handle of no node among removable ones", Undefine, {"x", "n3"}, {}, {}, 2, nullptr, {{"x", -1}, {"n3", 0}},
       0, false, {"n3"}, {"RemoveConfig n3", "topology", "propose 2"}},
      {"not the group leader at 2.5.0.0: redirected", Undefine, {"n3"}, {}, {}, 2, [](World& w) { w.p_->leader = 2; },
       {}, 0, true},
      {"not the group leader, the action redirected too", Action, {"n3"}, {}, {}, 2,
       [](World& w) { w.p_->leader = 2; }, {}, 0, true},
      {"no current domain", Undefine, {"n3", "n4"}, {}, {}, 2, [](World&) { pCurrentDomain = nullptr; },
       {{"n3", 12}, {"n4", 12}}},
      {"a name given twice", Action, {"n3", "n3"}, {}, {}, 2, nullptr, {}, 127},
      {"a name of no node", Action, {"n3", "n9"}, {}, {}, 2, nullptr, {}, 124},
      {"no names", Action, {}, {}, {}, 2, nullptr, {}, 10},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    World w;
    w.up(r.specs, r.quorumType);
    if (w.HasFatalFailure()) return;
    if (r.setup) r.setup(w);
    const auto before = w.committed();
    Input in;
    if (r.form == Undefine) {
      std::vector<vn_resource_handle_t> hs;
      for (const std::string& n : r.names) hs.push_back(w.handleOf(n));
      UndefineReply rsp(w.cp_.get(), hs);
      pPeerNodeRccp->undefineResources(&rsp, r.extra.empty() ? nullptr : in.of(r.extra), hs.data(),
                                       uint32_t(hs.size()));
      EXPECT_TRUE(rsp.isCompleted());
      EXPECT_EQ(!rsp.filled, r.redirected);
      std::map<std::string, int> got;
      for (const auto& it : rsp.items) {
        const int m = it.error ? msgOf(*it.error) : 0;
        got[w.nameOf(it.handle)] = it.error && m == 0 ? -1 : m;
      }
      EXPECT_EQ(got, r.results);
    } else {
      std::vector<In> els = {Names(r.names)};
      els.insert(els.end(), r.extra.begin(), r.extra.end());
      ActionReply rsp(w.cp_.get(), 3u);
      pPeerNodeRccp->invokeClassAction(&rsp, 3, in.of(els));
      EXPECT_TRUE(rsp.isCompleted());
      EXPECT_EQ(!rsp.filled, r.redirected);
      if (!r.redirected) {
        if (r.actionMsg)
          EXPECT_EQ(rsp.msgs, std::vector<int>{r.actionMsg});
        else
          EXPECT_TRUE(rsp.msgs.empty());
      }
    }
    pCurrentDomain = w.d_;
    const auto after = w.committed();
    std::set<std::string> gone;
    for (const auto& [n, f] : before)
      if (!after.count(n)) gone.insert(n);
    EXPECT_EQ(gone, r.gone);
    EXPECT_EQ(events, r.order);
    if (!r.flagsAfter.empty()) {
      EXPECT_EQ(after, r.flagsAfter);
    } else if (r.gone.empty()) {
      EXPECT_EQ(after, before);
    }
    if (!r.gone.empty()) {
      // The topology change holds the remaining nodes and the removed nodes' interfaces marked
      // for deletion; the class counts follow the commit.
      std::set<uint32_t> left;
      std::set<std::pair<std::string, uint32_t>> ifs;
      for (const auto& [n, f] : after) left.insert(uint32_t(std::stoul(n.substr(1))));
      for (const std::string& n : r.gone) ifs.insert({"10.0.1." + n.substr(1), 2u});
      EXPECT_EQ(topologyMap, left);
      using IfSet = std::set<std::pair<std::string, uint32_t>>;
      EXPECT_EQ(IfSet(topologyIfs.begin(), topologyIfs.end()), ifs);
      EXPECT_EQ(pPeerNodeRccp->getNumNodes(), after.size());
      EXPECT_EQ(pPeerNodeRccp->findRcpByName(r.gone.begin()->c_str()), nullptr);
    }
    if (std::find(r.order.begin(), r.order.end(), "propose 14") != r.order.end()) {
      EXPECT_GT(w.p_->keyLength, 8) << "the key's version and the marshalled key";
    }
    w.down();
  }
}

}  // namespace
