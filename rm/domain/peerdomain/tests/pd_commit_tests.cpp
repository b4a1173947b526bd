// Committing a new domain: the settled members' configuration committed here (when this node
// is one), sent to the others, the domain made and the request answered once; each failure
// rolled back on the nodes that got something, and nothing after the answer rolled back.
// The nodes are doubles: the harvest answers, the local set-up, InitConfig and RemoveConfig
// are the test's, the version-update object and the class's table are real.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "domainrm.h"
#include "drm_harvest.h"
#include "harvest_answer.h"
#include "request_values.h"
#include "response_double.h"
#include "vn/cu_rsrc.h"
#include "vn/pd_commit.h"
#include "vn/pd_create.h"
#include "vn/pd_settle.h"
#include "vn/rmf_tables.h"
#include "vn/rmf_verupd.h"

using namespace domainrm;
using drmtest::El;
using drmtest::Names;
using drmtest::S;
using drmtest::U;

namespace {

using Reply = drmtest::ResponseDouble<vorn_rmf3v::RMDefineResourceResponse, 1>;

// What the doubles saw.
struct Seen {
  std::vector<std::string> calls;        // "setup 1", "cleanup 0", "init n2,n3", "remove n3", "topology"
  // Stays -1 when the "local commit" step is not reached; otherwise the number of table rows at
  // that moment.
  int rowsAtLocalCommit = -1;
};

// The step's name goes in as the failing call, which is how a row can look for "row" or "local
// commit" in the answer's text.
void throwStep(const char* what) { throw vorn_rmf::RMOperError("test", __LINE__, "test", what, EIO); }

// The topology hook takes a plain function, which cannot capture the fixture, so the double
// reaches the running test's record through this pointer. SetUp sets it and TearDown clears it.
Seen* gSeen = nullptr;
bool gTopologyFails = false;

void topologyDouble(PeerDomainRccp*, vorn_rmf3v::RMVerUpd*, const char*, const vn_resource_handle_t*, int, int,
                    NodeIdMap* map, vorn_rmf::RMTree*, NetIfInfo* ifs, void*, void*, const char*, int, int) {
  // The interface list is the double's to free, and this comes first because the refusal at the
  // end leaves the function early.
  NetworkInterfaceRccp::freeNetIfInfo(ifs);
  // A set gives each node number once and in ascending order, so the recorded call does not depend
  // on the order or repetition of the map's entries.
  std::set<uint32_t> numbers;
  for (uint32_t k = 0; map && k < map->usedEntries; ++k) numbers.insert(map->nodeList[k].nodeNumber);
  std::string s = "topology";
  for (uint32_t n : numbers) s += " " + std::to_string(n);
  gSeen->calls.push_back(s);
  if (gTopologyFails) DRDException("test", __LINE__, "test", 1, 58, 1, "vntpvs: no link for node 2");
}

// Lists the enabled targets in vector order, on request only those marked as seeded. With n2
// failed and n3 seeded it gives "n2,n3" for all and "n3" for the seeded; with none seeded it is
// empty, hence the expected call "remove " with nothing after the blank.
std::string joined(KVQTargetVector* v, bool seededOnly) {
  std::string s;
  for (int i = 0; i < v->getNumTargets(); ++i) {
    auto* h = static_cast<HarvestInfo*>(v->getTargetByIndex(i));
    if (!h->isEnabled() || (seededOnly && !h->hasBeenSeeded())) continue;
    s += (s.empty() ? "" : ",") + std::string(h->getName());
  }
  return s;
}

// Puts doubles in the places where a creation would touch this node's files or other nodes, and
// leaves the rest of defineResource real. The doubles write to seen_ in the order they are called,
// and the fields failInit_, failAt_ and cleanupThrows_ choose what fails, so a row must set them
// before define().
class CommitDomain : public drmtest::DomainFixture {
 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    gSeen = &seen_;
    updateTopologyConfigHook.store(topologyDouble);
    const uint64_t self = cp_->getNodeId();
    // Preparing does nothing, so each requested name stays a target and reaches the harvest.
    settleSteps.prep = [](KVQTargetVector*, int) {};
    // "me" answers as this node, "nX" as node X; every one with an IPv4 interface.
    settleSteps.harvest = [self](KVQTargetVector* v) {
      using namespace drmtest;
      for (int i = 0; i < v->getNumTargets(); ++i) {
        auto* h = static_cast<HarvestInfo*>(v->getTargetByIndex(i));
        const std::string name = h->getName();
        // Names other than "me" must have a digit second: "n2" gives 0x5000 + 2 = 0x5002. The ids
        // must differ from this node's own, since that is how a creation without "me" counts as
        // one this node is no member of.
        const uint64_t id = name == "me" ? self : 0x5000 + uint64_t(name[1] - '0');
        Answer a({{U32(2), U64(id), H(7 + i), Str("2.5.0.0"), Bin({}), U32(0), U32s({0x30204}),
                   Bin({0x8C, 1, 0, 1, 0, 0, 0, 1})},
                  {U32(1), Str("eth0"), Str("10.0.0." + std::to_string(i + 1)), Str("255.0.0.0"), U64(id), H(30 + i),
                   U32(1), Str(""), Str("eth0"), U32(0)}});
        answerAction(*h, "Harvest", a);
      }
    };
    // The local flag is 1 when this node is a member and 0 when it is not. The update object is
    // made for the resource's own id in text form and handed to the caller through `out`.
    commitSteps.setupLocal = [this](int local, const char*, const vn_resource_handle_t* rh, uint32_t, uint32_t version,
                                    vorn_rmf3v::RMVerUpd** out) {
      seen_.calls.push_back("setup " + std::to_string(local));
      char id[64] = {};
      ASSERT_EQ(cu_rsrc_id_to_string_1(rh, id, sizeof id), 0);
      *out = makeDomainVerUpd(cp_.get(), id, version);
    };
    commitSteps.cleanupLocal = [this](int local, const char*, const vn_resource_handle_t*) {
      // Recorded before the throw, so a clean-up that fails still appears among the calls.
      seen_.calls.push_back("cleanup " + std::to_string(local));
      if (cleanupThrows_) throwStep("rm -rf");
    };
    commitSteps.initConfig = [this](KVQTargetVector* v, const vn_binary_t* cfg, uint32_t len) {
      seen_.calls.push_back("init " + joined(v, false));
      EXPECT_EQ(cfg->length, len);
      EXPECT_GT(len, 0u) << "the configuration travels";
      for (int i = 0; i < v->getNumTargets(); ++i) {
        auto* h = static_cast<HarvestInfo*>(v->getTargetByIndex(i));
        if (!h->isEnabled()) continue;
        // A target ends either with an error or marked as seeded. That mark is what removeConfig
        // reads to find the nodes that have something to give back.
        if (failInit_.count(h->getName())) {
          cu_error_t* e = pkg_error(21, 2, "test", __LINE__, "test", nullptr, "InitConfig");
          v->addError(h->getName(), e);
          cu_rel_error_1(e);
        } else {
          h->hasBeenSeeded(1);
        }
      }
    };
    commitSteps.removeConfig = [this](KVQTargetVector* v) { seen_.calls.push_back("remove " + joined(v, true)); };
    commitSteps.at = [this](const char* step) {
      // The rows are counted before a possible throw, so the creation cut short at this very step
      // is checked as well.
      if (step == std::string("local commit")) seen_.rowsAtLocalCommit = int(cls_->getTable()->getNumRows());
      if (failAt_ == step) throwStep(step);
    };
  }
  void TearDown() override {
    // The steps and the hook are global and the lambdas hold `this`, so they are emptied before
    // the fixture goes away.
    commitSteps = {};
    settleSteps = {};
    updateTopologyConfigHook.store(nullptr);
    gTopologyFails = false;
    DomainRMDebug = 0;
    gSeen = nullptr;
    DomainFixture::TearDown();
  }

  struct Outcome {
    uint32_t error = 0;
    std::string text;
    bool handle = false;
    size_t answers = 0;
  };
  // Runs one whole creation of "dom2" through the class and condenses the response. A quorumType
  // of 0 leaves the attribute out; the empty number list leaves the numbering to the code.
  Outcome define(const std::vector<std::string>& names, uint32_t continueOnError, uint32_t quorumType = 0) {
    drmtest::Values vals;
    std::vector<std::pair<int32_t, El>> attrs = {{0, S("dom2")}};
    if (quorumType) attrs.push_back({9, U(quorumType)});
    std::vector<vorn_rmf::rm_attribute_value> v = vals.attrs(attrs);
    const std::vector<El> opts = {Names(names), drmtest::Nums({}), U(continueOnError)};
    Reply r(cp_.get());
    cls_->defineResource(&r, vals.sd(opts), v.data(), uint32_t(v.size()));
    Outcome a;
    const auto& raw = r.raw();
    if (raw.error) {
      a.error = raw.error->id;
      cu_error_t* e = vorn_rmf::wire::error_record(*raw.error);
      a.text = drmtest::errorText(e);
      if (e) cu_rel_error_1(e);
    }
    a.answers = raw.handles.size();
    // A refused request also carries one handle, the invalid one, so the count alone does not tell
    // success. Only a single handle that differs from the invalid one counts.
    a.handle = a.answers == 1 && std::memcmp(&raw.handles[0], cu_ptr_invld_rsrc_hndl_1, sizeof raw.handles[0]) != 0;
    return a;
  }
  bool domainMade() {
    for (vorn_rmf3v::RMRcp* r : cls_->rcps())
      if (auto* d = dynamic_cast<PeerDomainRcp*>(r); d && std::string(d->getName()) == "dom2") return true;
    return false;
  }

  Seen seen_;
  std::set<std::string> failInit_;
  std::string failAt_;
  bool cleanupThrows_ = false;
};

// Each creation as one row: the calls the nodes saw in order, the answer, and whether this
// node holds the domain (resource and row) afterwards.
TEST_F(CommitDomain, PlacedEverywhereOrRolledBack) {
  // Reading a row: {"me","n2","n3"} with n2 failing and no continue on error expects the set-up,
  // the topology, InitConfig to both, then "remove n3" alone, because n2 got nothing, and last the
  // local clean-up. With continue on error the same failure ends after "init n2,n3", with the
  // handle and a warning of code 512.
  const struct {
    const char* what;
    std::vector<std::string> names;
    uint32_t continueOnError;
    std::set<std::string> failInit;
    std::string failAt;      // a step of this node that fails
    bool topologyFails;      // the builder refuses the members
    bool debug;              // "/var/vn/cfg/DEBUG" exists
    bool cleanupThrows;      // this node's clean-up fails
    std::vector<std::string> calls;
    // 0 leaves the code itself unchecked; such a row relies on the text and on the handle.
    uint32_t error;          // of the answer
    std::vector<std::string> has;  // in its text
    bool handle;
    // Differs from `handle` when this node is no member: the creation succeeds, but the domain
    // does not stay here.
    bool made;               // the domain resource and its row here
  } rows[] = {
      {"this node alone: committed here, nothing sent", {"me"}, 0, {}, "", false, false, false,
       {"setup 1", "topology 1"}, 0, {}, true, true},
      {"three members", {"me", "n2", "n3"}, 0, {}, "", false, false, false,
       {"setup 1", "topology 1 2 3", "init n2,n3"}, 0, {}, true, true},
      {"one InitConfig fails: the seeded one gives it back", {"me", "n2", "n3"}, 0, {"n2"}, "", false, false, false,
       {"setup 1", "topology 1 2 3", "init n2,n3", "remove n3", "cleanup 1"}, 21, {"2632-045", "n2: "}, false, false},
      {"one InitConfig fails, continue on error", {"me", "n2", "n3"}, 1, {"n2"}, "", false, false, false,
       {"setup 1", "topology 1 2 3", "init n2,n3"}, 512, {"2632-059", "n2: "}, true, true},
      {"not a member, every InitConfig fails, continue on error", {"n2", "n3"}, 1, {"n2", "n3"}, "", false, false,
       false, {"setup 0", "topology 1 2", "init n2,n3", "remove ", "cleanup 0"}, 21, {"2632-045", "n2: ", "n3: "},
       false, false},
      {"not a member: the tree here goes after the answer", {"n2", "n3"}, 0, {}, "", false, false, false,
       {"setup 0", "topology 1 2", "init n2,n3", "cleanup 0"}, 0, {}, true, false},
      {"not a member, its clean-up after the answer fails: nothing rolled back", {"n2", "n3"}, 0, {}, "", false,
       false, true, {"setup 0", "topology 1 2", "init n2,n3", "cleanup 0"}, 0, {}, true, false},
      {"a failure after the answer: the domain stays", {"me", "n2"}, 0, {}, "answered", false, false, false,
       {"setup 1", "topology 1 2", "init n2"}, 0, {}, true, true},
      {"the builder refuses: nothing sent", {"me", "n2", "n3"}, 0, {}, "", true, false, false,
       {"setup 1", "topology 1 2 3", "remove ", "cleanup 1"}, 1, {"2632-058", "no link for node 2"}, false, false},
      {"the row cannot be added after the local commit", {"me", "n2", "n3"}, 0, {}, "row", false, false, false,
       {"setup 1", "topology 1 2 3", "init n2,n3", "remove n2,n3", "cleanup 1"}, 0, {"row"}, false, false},
      {"the same with DEBUG: nothing removed", {"me", "n2", "n3"}, 0, {}, "row", false, true, false,
       {"setup 1", "topology 1 2 3", "init n2,n3"}, 0, {"row"}, false, false},
      {"this node's commit cut short", {"me", "n2"}, 0, {}, "local commit", false, false, false,
       {"setup 1", "topology 1 2", "remove ", "cleanup 1"}, 0, {"local commit"}, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    seen_ = {};
    failInit_ = r.failInit;
    failAt_ = r.failAt;
    gTopologyFails = r.topologyFails;
    DomainRMDebug = r.debug ? 1 : 0;
    cleanupThrows_ = r.cleanupThrows;
    const Outcome a = define(r.names, r.continueOnError);
    EXPECT_EQ(seen_.calls, r.calls);
    if (r.error) {
      EXPECT_EQ(a.error, r.error) << a.text;
    }
    // Ties code and handle together. A valid handle with row error 0 demands an answer without
    // error, one with 512 demands an error beside it; without a handle both sides are false and
    // the check above decides.
    EXPECT_EQ(a.error != 0 && r.handle, r.error == 512) << a.text;
    for (const std::string& h : r.has) EXPECT_NE(a.text.find(h), std::string::npos) << a.text;
    EXPECT_EQ(a.handle, r.handle) << a.text;
    EXPECT_EQ(a.answers, 1u) << "answered once";
    EXPECT_EQ(domainMade(), r.made);
    EXPECT_EQ(cls_->getTable()->getNumRows(), r.made ? 1u : 0u);
    // Skipped at -1, when the creation ended before its local commit.
    if (seen_.rowsAtLocalCommit >= 0) {
      EXPECT_EQ(seen_.rowsAtLocalCommit, 0) << "the row comes after the commit";
    }
    // The next row starts from a class without the new domain.
    for (vorn_rmf3v::RMRcp* rc : cls_->rcps())
      if (auto* d = dynamic_cast<PeerDomainRcp*>(rc); d && std::string(d->getName()) == "dom2") d->deleteRcp();
    // The resource and its table row are separate, so deleting the resource above is not enough: a
    // row left here would upset the next count.
    cls_->getTable()->deleteRows("Name == 'dom2'", nullptr, 0);
  }
}

}  // namespace
