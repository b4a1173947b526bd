// The propagation table: its build from the domain's interfaces, the merges of node reports and
// of whole answers, and the control calls that need no thread.
#include <gtest/gtest.h>

#include "prop_host.h"

namespace drmtest {
namespace {

using domainrm::Propagation;
using domainrm::PropagTableEntry;
constexpr uint64_t kSelf = 0x1001, kB = 0x1002, kC = 0x1003;
constexpr uint32_t P = domainrm::HB_PREFERRED, L = domainrm::HB_LAST, U = domainrm::HB_UNUSABLE;

std::vector<std::string> addrsOf(const PropagTableEntry* e) {
  std::vector<std::string> out;
  for (auto* a = e->pnwIp; a; a = a->pNext) out.push_back(a->ip);
  return out;
}

PropagTableEntry* entryOf(Propagation& p, uint64_t id) {
  for (auto* e = p.getPropagTable(); e; e = e->pNext)
    if (e->nodeId == id) return e;
  return nullptr;
}

std::vector<int> msgNums(Propagation& p) {
  std::vector<int> out;
  for (uint32_t i = 0; i < p.getNumErrors(); ++i) out.push_back(p.getError(i)->cu_msg_num);
  return out;
}

struct Table : ::testing::Test {
  void SetUp() override {
    auto h = std::make_unique<FakeHost>();
    host = h.get();
    host->node(kSelf, {"10.0.0.1"});
    p = std::make_unique<Propagation>(std::move(h), kSelf);
  }
  FakeHost* host = nullptr;
  std::unique_ptr<Propagation> p;
};

TEST_F(Table, AddressOrderIsPreferredThenOrdinaryThenLastAndBadOnesAreLeftOut) {
  // Read in the order A, P, L, B, Q (P and Q preferred, L last): tried Q, P, A, B, L.
  host->node(kB, {"A", "P", "L", "B", "Q"}, true, {1, P, L, 1, P});
  // All unusable: an entry without addresses.
  host->node(kC, {"10.0.0.3"}, false, {U});
  // A node the tree does not define, and an address too long to be one.
  host->ifaces.push_back({0x9999, "10.9.9.9", 1});
  host->ifaces.push_back({kB, std::string(47, '1'), 1});
  p->initPropagTable(100);
  ASSERT_NE(entryOf(*p, kB), nullptr);
  EXPECT_EQ(addrsOf(entryOf(*p, kB)), (std::vector<std::string>{"Q", "P", "A", "B", "L"}));
  ASSERT_NE(entryOf(*p, kC), nullptr);
  EXPECT_TRUE(addrsOf(entryOf(*p, kC)).empty());
  EXPECT_EQ(entryOf(*p, kC)->flags, domainrm::PROP_NOT_QUORUM_NODE);
  EXPECT_EQ(entryOf(*p, 0x9999), nullptr);
  EXPECT_EQ(p->numEntries(), 3u);
  // This node's own entry: the committed version, done.
  EXPECT_EQ(p->getItsEntry(), entryOf(*p, kSelf));
  EXPECT_EQ(p->getItsEntry()->configVersion, 5u);
  EXPECT_EQ(p->getItsEntry()->state.load(), domainrm::PROP_DONE);
  EXPECT_EQ(p->getStartTime(), 100u);
}

TEST_F(Table, ControlWithoutAThread) {
  EXPECT_EQ(p->updatePropagationParms(2, 7), 0);
  EXPECT_EQ(p->getTimeLimit(), 0u);
  EXPECT_EQ(p->stopPropagation(), 0);
  // One defined node: complete at once, online through the domain for operation 1.
  p->startPropagation(1, 20, 1, 0, 1, 0);
  EXPECT_TRUE(p->isPropagationComplete());
  EXPECT_FALSE(p->isActive());
  EXPECT_EQ(host->fromPropag.load(), 1);
}

TEST_F(Table, ANodeNotDefinedCannotPropagate) {
  host->nodes.erase(kSelf);
  host->node(kB, {"10.0.0.2"});
  try {
    p->startPropagation(1, 20, 0, 0, 1, 0);
    FAIL() << "started";
  } catch (const vorn_base::CErrorException& e) {
    ASSERT_NE(e.getError(), nullptr);
    EXPECT_EQ(e.getError()->cu_msg_num, 119);
    EXPECT_EQ(e.getError()->cu_error_id, 13);
  }
  EXPECT_FALSE(p->isActive());
  EXPECT_EQ(p->getPropagTable(), nullptr);
}

TEST_F(Table, NodeReportsMerged) {
  host->node(kB, {"10.0.0.2"});
  struct Row {
    const char* what;
    uint32_t endCrit;
    uint64_t id, version;
    uint32_t flags;
    int updateAddrs;
    std::vector<std::string> addrs;
    uint64_t wantVersion;
    uint16_t wantFlags;
    std::vector<std::string> wantAddrs;
    bool wantEntry;
    std::vector<int> wantMsgs;
  };
  const Row rows[] = {
      {"unknown node, criterion 3: dropped", 3, kC, 7, 2, 0, {"10.0.0.3"}, 0, 0, {}, false, {}},
      {"unknown node, criterion 1: added with its addresses", 1, kC, 7, 2, 0, {"10.0.0.3"}, 7, 2, {"10.0.0.3"}, true, {}},
      {"known node, first version", 1, kB, 6, 0x10, 0, {}, 6, 0x10, {"10.0.0.2"}, true, {}},
      {"known node, addresses replaced", 1, kB, 6, 0, 1, {"10.1.0.2", "10.0.0.2"}, 6, 0, {"10.1.0.2", "10.0.0.2"},
       true, {}},
      {"criterion 3: online at another version", 3, kB, 9, 2, 0, {}, 9, 2, {"10.0.0.2"}, true, {84}},
      {"criterion 3: online at this version", 3, kB, 5, 2, 0, {}, 5, 2, {"10.0.0.2"}, true, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    p->freePropagTable();
    p->startPropagation(r.endCrit, 20, 0, 0, 1, 0);  // builds the table; the thread is stopped at once
    p->stopPropagation();
    if (!p->getPropagTable()) p->initPropagTable(1);
    p->emptyList();
    std::vector<Val> vals;
    for (auto& a : r.addrs) vals.push_back(Str(a));
    Record rec;
    for (auto& v : vals) rec.push_back(v);
    if (rec.empty()) rec.push_back(Str("unused"));
    Sd sd(rec);
    {
      std::lock_guard<std::recursive_mutex> g(p->mutex());
      p->updateNodeConfig(r.id, r.version, r.flags, r.updateAddrs, uint32_t(r.addrs.size()), sd.sd->elements);
    }
    PropagTableEntry* e = entryOf(*p, r.id);
    ASSERT_EQ(e != nullptr, r.wantEntry);
    if (e) {
      EXPECT_EQ(e->configVersion, r.wantVersion);
      EXPECT_EQ(e->flags, r.wantFlags);
      EXPECT_EQ(addrsOf(e), r.wantAddrs);
    }
    if (r.wantEntry && r.id == kC) {
      EXPECT_EQ(p->getPropagTable(), e) << "a new entry goes to the front";
    }
    EXPECT_EQ(msgNums(*p), r.wantMsgs);
  }
}

TEST_F(Table, LaterReportsOfAnOnlineNodeAndOlderOnes) {
  host->node(kB, {"10.0.0.2"});
  p->initPropagTable(1);
  Sd none(Record{Str("x")});
  std::lock_guard<std::recursive_mutex> g(p->mutex());
  p->updateNodeConfig(kB, 6, domainrm::PROP_ONLINE, 0, 0, none.sd->elements);
  p->updateNodeConfig(kB, 6, domainrm::PROP_HAS_QUORUM, 0, 0, none.sd->elements);
  EXPECT_EQ(entryOf(*p, kB)->flags, domainrm::PROP_ONLINE | domainrm::PROP_HAS_QUORUM);
  p->resetPropagTable();
  p->updateNodeConfig(kB, 4, 0x20, 0, 0, none.sd->elements);
  EXPECT_EQ(entryOf(*p, kB)->configVersion, 6u) << "a lower version is ignored";
  EXPECT_EQ(entryOf(*p, kB)->flags & domainrm::PROP_NOT_IN_LATEST, 0) << "but the node is in the latest";
}

TEST_F(Table, AGrowingStreamOfUnknownNodesStopsAtTheNodeLimit) {
  p->initPropagTable(1);
  Sd none(Record{Str("x")});
  std::lock_guard<std::recursive_mutex> g(p->mutex());
  for (uint64_t id = 1; id <= domainrm::kPropMaxEntries + 10; ++id)
    p->updateNodeConfig(0x50000 + id, 1, 0, 0, 0, none.sd->elements);
  EXPECT_EQ(p->numEntries(), domainrm::kPropMaxEntries);
  EXPECT_EQ(p->droppedReports(), 11u);  // the table held this node already
}

// A whole answer given to the asker's callback.
struct Merge : Table {
  void SetUp() override {
    Table::SetUp();
    host->node(kB, {"10.0.0.2"});
    host->node(kC, {"10.0.0.3"});
    p->initPropagTable(1);
  }
  int give(std::vector<Record> recs, uint32_t errnum = 0, uint32_t opts = VQ_SESSION_OPTS_IP_AUTHENTICATION) {
    PropagTableEntry* e = entryOf(*p, kB);
    e->state = domainrm::PROP_EXCHANGING;
    domainrm::PropagateInfo cb(p.get(), e, "10.0.0.2", opts);
    Answer a(std::move(recs), errnum, "no such class");
    answerAction(cb, "PropagateConfig", a);
    return cb.ip_auth_failed;
  }
};

TEST_F(Merge, AnswersAndTheirFaults) {
  const std::string a46(46, '7'), a47(47, '7');
  std::vector<std::string> many;
  for (int i = 0; i < 28; ++i) many.push_back("10.2.0." + std::to_string(i));
  struct Row {
    const char* what;
    std::vector<Record> recs;
    uint32_t errnum;
    std::vector<int> wantMsgs;
    uint16_t wantState;
    uint64_t wantLatest;
    uint64_t wantBVersion;
    std::vector<std::string> wantCAddrs;
  };
  const Row rows[] = {
      {"newer summary: address lists replaced", {summaryRec(kB, 7, 2), reportRec(kC, 7, 2, {"10.9.0.3", a46})}, 0,
       {}, 5, 7, 0, {"10.9.0.3", a46}},
      {"same version: only versions and flags", {summaryRec(kB, 5), reportRec(kC, 5, 2, {"10.9.0.3"})}, 0, {}, 5, 5,
       0, {"10.0.0.3"}},
      {"summary of the wrong types", {Record{U32(1), U32(1), U64(9)}, reportRec(kC, 5, 0, {})}, 0, {25}, 5, 5, 0,
       {"10.0.0.3"}},
      {"28 addresses", {summaryRec(kB, 7), reportRec(kC, 7, 2, many)}, 0, {25}, 5, 7, 0, {"10.0.0.3"}},
      {"a 47-character address", {summaryRec(kB, 7), reportRec(kC, 7, 2, {a47})}, 0, {25}, 5, 7, 0, {"10.0.0.3"}},
      {"count disagrees with the elements",
       {summaryRec(kB, 5), Record{U32(2), U64(kC), U64(5), U32(0), U32(2), Str("10.0.0.3")}}, 0, {25}, 5, 5, 0,
       {"10.0.0.3"}},
      {"an empty node", {}, 6, {}, 5, 5, domainrm::kPropEmptyVersion, {"10.0.0.3"}},
      {"busy: again later", {}, 0x4000A, {}, 4, 5, 0, {"10.0.0.3"}},
      {"another error", {}, 0x3003C, {24}, 5, 5, 0, {"10.0.0.3"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    p->freePropagTable();
    p->initPropagTable(1);
    give(r.recs, r.errnum);
    EXPECT_EQ(msgNums(*p), r.wantMsgs);
    EXPECT_EQ(entryOf(*p, kB)->state.load(), r.wantState);
    EXPECT_EQ(p->getLatestVersion(), r.wantLatest);
    EXPECT_EQ(entryOf(*p, kB)->configVersion, r.wantBVersion);
    EXPECT_EQ(addrsOf(entryOf(*p, kC)), r.wantCAddrs);
  }
}

TEST_F(Merge, ANewerSummaryMarksUnreportedNodesAndCriterionThreeNeverRaisesTheVersion) {
  give({summaryRec(kB, 8, 3), reportRec(kB, 8, 2, {"10.0.0.2"})});
  EXPECT_EQ(p->getLatestVersion(), 8u);
  EXPECT_EQ(p->getNumQuorumNodes(), 3u);
  EXPECT_NE(entryOf(*p, kC)->flags & domainrm::PROP_NOT_IN_LATEST, 0);
  EXPECT_NE(p->getItsEntry()->flags & domainrm::PROP_NOT_IN_LATEST, 0);
  EXPECT_EQ(entryOf(*p, kB)->flags & domainrm::PROP_NOT_IN_LATEST, 0);

  p->freePropagTable();
  p->startPropagation(3, 20, 0, 0, 1, 0);
  p->stopPropagation();
  if (!p->getPropagTable()) p->initPropagTable(1);
  give({summaryRec(kB, 9)});
  EXPECT_EQ(p->getLatestVersion(), 5u);
}

TEST_F(Merge, IpAuthenticationFailureAsksForTheExchangeAgain) {
  EXPECT_EQ(give({}, 0x40010), 1);
  EXPECT_EQ(entryOf(*p, kB)->state.load(), domainrm::PROP_EXCHANGING);
  EXPECT_EQ(give({}, 0x40010, 0), 0) << "without IP authentication it is that node's error";
  EXPECT_EQ(msgNums(*p), (std::vector<int>{24}));
}

TEST_F(Table, AnExchangeIsGivenTheAddressInUseOrNothing) {
  host->ifaces.clear();
  host->node(kSelf, {});
  host->node(kB, {"10.0.0.2", "10.1.0.2"});
  p->initPropagTable(1);
  domainrm::RemotePropagationThread x;
  PropagTableEntry* b = entryOf(*p, kB);
  struct Row {
    uint16_t index;
    int want;
    const char* target;
  };
  const Row rows[] = {{1, 0, "10.1.0.2"}, {0, 0, "10.0.0.2"}, {2, 1, "10.0.0.2"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    b->ipIndex = r.index;
    std::lock_guard<std::recursive_mutex> g(p->mutex());
    EXPECT_EQ(x.setParms(p.get(), b), r.want);
    EXPECT_STREQ(x.getTargetAddr(), r.target) << "unchanged when there is no address";
    EXPECT_STREQ(x.getOriginAddr(), "<unspecified>") << "this node has no address";
  }
}

}  // namespace
}  // namespace drmtest
