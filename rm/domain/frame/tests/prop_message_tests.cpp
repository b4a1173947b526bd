// The answering side of "PropagateConfig": what a request must hold, what is answered from a
// table and from the configuration, and when the request begins a propagation here.
#include <gtest/gtest.h>

#include "prop_host.h"

namespace drmtest {
namespace {

using domainrm::Propagation;
constexpr uint64_t kSelf = 0x1001, kB = 0x1002, kC = 0x1003;

struct Message : ::testing::Test {
  void SetUp() override {
    auto h = std::make_unique<FakeHost>();
    host = h.get();
    host->node(kSelf, {"10.0.0.1"});
    host->node(kB, {"10.0.0.2"});
    host->node(kC, {"10.0.0.3"}, false);
    p = std::make_unique<Propagation>(std::move(h), kSelf);
  }
  void TearDown() override { p->stopPropagation(); }
  Sink ask(const Record& r) {
    Sd sd(r);
    Sink s;
    p->processMessage(sd.sd, s);
    return s;
  }
  FakeHost* host = nullptr;
  std::unique_ptr<Propagation> p;
};

TEST_F(Message, BadRequestsAreRefusedAndStartNothing) {
  Record good = request(500, 5, 0, 1);
  auto with = [&](size_t i, Val v) {
    Record r = good;
    r[i] = std::move(v);
    return r;
  };
  struct Row {
    const char* what;
    Record req;
  };
  const Row rows[] = {
      {"seven elements", Record(good.begin(), good.begin() + 7)},
      {"version not unsigned 64", with(3, U32(5))},
      {"domain name not a string", with(1, U32(1))},
      {"operation 2", with(4, U32(2))},
      {"remote flag 2", with(5, U32(2))},
      {"end criterion 0", with(7, U32(0))},
      {"end criterion 4", with(7, U32(4))},
      {"quorum type 4", with(8, U32(4))},
      {"quorum type of another type", with(8, U64(1))},
      {"a 47-character origin", with(9, Str(std::string(47, '1')))},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Sink s = ask(r.req);
    EXPECT_TRUE(s.completed);
    EXPECT_EQ(s.errors, (std::vector<int>{22}));
    EXPECT_TRUE(s.recs.empty());
    EXPECT_FALSE(p->isActive());
    EXPECT_EQ(p->getPropagTable(), nullptr);
    EXPECT_EQ(p->getStartTime(), 0u);
  }
}

TEST_F(Message, AnswerFromTheConfiguration) {
  Record eight = request(0, 5);
  eight.resize(8);
  struct Row {
    const char* what;
    Record req;
    int state;
    std::set<uint64_t> peersOnline;
    std::vector<Record> want;
  };
  const Row rows[] = {
      {"eight elements, offline, asker as new", eight, 2, {}, {summaryRec(kSelf, 5, 2), reportRec(kSelf, 5, 0, {"10.0.0.1"})}},
      {"offline, asker behind: every node, the others without version", request(0, 3), 2, {},
       {summaryRec(kSelf, 5, 2), reportRec(kSelf, 5, 0, {"10.0.0.1"}), reportRec(kB, 0, 0, {"10.0.0.2"}),
        reportRec(kC, 0, 0x20, {"10.0.0.3"})}},
      {"online: online peers with this version", request(0, 5), 1, {kB},
       {summaryRec(kSelf, 5, 2), reportRec(kSelf, 5, 0x12, {"10.0.0.1"}), reportRec(kB, 5, 0x12, {"10.0.0.2"})}},
      {"online, asker ahead: peers not vouched for", request(0, 6), 1, {kB},
       {summaryRec(kSelf, 5, 2), reportRec(kSelf, 5, 0x12, {"10.0.0.1"})}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    host->state = r.state;
    host->quorumState = 0;
    host->peersOnline = r.peersOnline;
    Sink s = ask(r.req);
    EXPECT_TRUE(s.completed);
    EXPECT_TRUE(s.errors.empty());
    ASSERT_EQ(s.recs.size(), r.want.size());
    for (size_t i = 0; i < r.want.size(); ++i) {
      ASSERT_EQ(s.recs[i].size(), r.want[i].size()) << i;
      for (size_t k = 0; k < r.want[i].size(); ++k) {
        EXPECT_EQ(s.recs[i][k].t, r.want[i][k].t) << i << "." << k;
        EXPECT_EQ(s.recs[i][k].n, r.want[i][k].n) << i << "." << k;
        EXPECT_EQ(s.recs[i][k].s, r.want[i][k].s) << i << "." << k;
      }
    }
    EXPECT_FALSE(p->isActive());
  }
}

TEST_F(Message, RemotePropagationBeginsOncePerWave) {
  // The nodes never answer: the propagation begun here runs until it is stopped.
  Sink s = ask(request(500, 5, 0, 1, 30, 2));
  EXPECT_TRUE(s.completed);
  ASSERT_TRUE(p->isActive());
  EXPECT_EQ(p->getStartTime(), 500u);
  EXPECT_EQ(p->getEndCriteria(), 2u);
  EXPECT_EQ(p->getTimeLimit(), 30u);
  EXPECT_EQ(p->shouldPropagate(), 1u);
  EXPECT_FALSE(p->keepTable());

  // The same wave with other values: neither restarted nor changed.
  ask(request(500, 5, 1, 1, 99, 1));
  EXPECT_EQ(p->getStartTime(), 500u);
  EXPECT_EQ(p->getEndCriteria(), 2u);
  EXPECT_EQ(p->getTimeLimit(), 30u);
  EXPECT_EQ(p->getOperation(), 0u);

  // A later wave with other values: taken over, the nodes asked again.
  ask(request(600, 5, 0, 1, 40, 1));
  EXPECT_EQ(p->getStartTime(), 600u);
  EXPECT_EQ(p->getEndCriteria(), 1u);
  EXPECT_EQ(p->getTimeLimit(), 40u);
  EXPECT_EQ(p->stopPropagation(), 1);
}

TEST_F(Message, AnswerFromATableReachesTheAsker) {
  p->initPropagTable(100);
  {
    Sd addr(Record{Str("10.5.0.2")});
    std::lock_guard<std::recursive_mutex> g(p->mutex());
    p->updateNodeConfig(kB, 6, 2, 1, 1, addr.sd->elements);
    p->setLatestVersion(6);
  }
  // An asker at version 6 hears of the nodes whose version is known.
  Sink s = ask(request(50, 6));
  ASSERT_EQ(s.recs.size(), 3u);
  EXPECT_EQ(s.recs[0][2].n, 6u);
  // Its own propagation merges the answer.
  auto h2 = std::make_unique<FakeHost>();
  FakeHost* asker = h2.get();
  asker->node(kC, {"10.0.0.3"});
  asker->node(kB, {"10.0.0.2"});
  asker->version = 4;
  Propagation q(std::move(h2), kC);
  q.initPropagTable(1);
  domainrm::PropagTableEntry* b = nullptr;
  for (auto* e = q.getPropagTable(); e; e = e->pNext)
    if (e->nodeId == kB) b = e;
  ASSERT_NE(b, nullptr);
  domainrm::PropagateInfo cb(&q, b, "10.0.0.2", 0);
  Answer a(s.recs);
  answerAction(cb, "PropagateConfig", a);
  EXPECT_EQ(q.getNumErrors(), 0u);
  EXPECT_EQ(q.getLatestVersion(), 6u);
  EXPECT_EQ(b->configVersion, 6u);
  ASSERT_NE(b->pnwIp, nullptr);
  EXPECT_EQ(b->pnwIp->ip, "10.5.0.2");
}

}  // namespace
}  // namespace drmtest
