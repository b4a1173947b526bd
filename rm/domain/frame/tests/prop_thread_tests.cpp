// The propagation thread against nodes of the test's own: when each end criterion is met, what
// the time limit leaves behind, stopping mid-cycle, the exchange's session rules, and what
// follows a completed propagation.
#include <gtest/gtest.h>

#include <thread>

#include "prop_host.h"

namespace drmtest {
namespace {

using domainrm::Propagation;
constexpr uint64_t kSelf = 0x1001, kB = 0x1002, kC = 0x1003;
const std::string aB = "10.0.0.2", aC = "10.0.0.3";

// Sorts the numbers so that a test doesn't depend on the order in which the errors were recorded;
// expected lists therefore have to be written in ascending order, as {99, 100} is.
std::vector<int> msgNums(Propagation& p) {
  std::vector<int> out;
  for (uint32_t i = 0; i < p.getNumErrors(); ++i) out.push_back(p.getError(i)->cu_msg_num);
  std::sort(out.begin(), out.end());
  return out;
}

// How a node answers PropagateConfig.
struct NodeSays {
  // kSilent leaves the node's address unreachable, while kBlock is reachable but holds the
  // exchange open without an answer. kEmpty answers with error 6 and no records, and kIpAuthOnce
  // refuses only requests that ask for IP authentication.
  enum Kind { kSilent, kVersion, kOnline, kEmpty, kBlock, kIpAuthOnce } kind = kSilent;
  uint64_t version = 5;
};

// One propagation and its expected outcome. make() reads only qt, b, c and threeNodes; the want
// fields count only where a test compares them, which EndCriteria does for each row.
struct Case {
  const char* what;
  uint32_t qt, endCrit, limit;
  NodeSays b, c;  // c: kSilent and not in the domain when `threeNodes` is false
  bool threeNodes;
  bool wantComplete;
  std::vector<int> wantMsgs;
  bool wantOnline;
};

// Builds a propagation over a fake host set up from the row. `host` is an out parameter that
// doesn't own: the Propagation takes the host over, so the pointer may be used only while the
// returned object lives.
std::unique_ptr<Propagation> make(FakeHost*& host, const Case& r) {
  auto h = std::make_unique<FakeHost>();
  host = h.get();
  host->qt = r.qt;
  host->node(kSelf, {"10.0.0.1"});
  host->node(kB, {aB});
  if (r.threeNodes) host->node(kC, {aC});
  for (auto [addr, says] : {std::pair{aB, r.b}, std::pair{aC, r.c}})
    if (says.kind != NodeSays::kSilent) host->reachable.insert(addr);
  // Turns a node's behaviour into a reply. It keeps no count of requests: kIpAuthOnce looks at the
  // options of the request at hand, so a repeat without IP authentication gets the normal records.
  auto say = [](uint64_t id, NodeSays s, uint32_t opts) {
    Reply rep;
    switch (s.kind) {
      case NodeSays::kVersion: rep.recs = {summaryRec(id, s.version), reportRec(id, s.version, 0, {})}; break;
      case NodeSays::kOnline: rep.recs = {summaryRec(id, s.version), reportRec(id, s.version, 0x12, {})}; break;
      case NodeSays::kEmpty: rep.errnum = 6; break;
      case NodeSays::kBlock: rep.kind = Reply::kBlock; break;
      case NodeSays::kIpAuthOnce:
        if (opts & VQ_SESSION_OPTS_IP_AUTHENTICATION)
          rep.errnum = 0x40010;
        else
          rep.recs = {summaryRec(id, s.version), reportRec(id, s.version, 0, {})};
        break;
      default: break;
    }
    // Node reports carry their node's addresses.
    for (auto& rec : rep.recs)
      if (rec[0].n == 2) {
        // The reports above were built with an empty address list, so the count in element 4 and
        // the appended string have to change together.
        rec[4] = U32(1);
        rec.push_back(Str(id == kB ? aB : aC));
      }
    return rep;
  };
  // Both captures are copies because the handler outlives this function's locals and runs during
  // the propagation. Any address other than aB gets node C's answer.
  host->answer = [say, r](const std::string& addr, uint32_t opts, const vn_structured_data_t*) {
    return addr == aB ? say(kB, r.b, opts) : say(kC, r.c, opts);
  };
  return std::make_unique<Propagation>(std::move(h), kSelf);
}

TEST(PropagationThread, EndCriteria) {
  const NodeSays silent{}, v5{NodeSays::kVersion, 5}, on5{NodeSays::kOnline, 5},
      on7{NodeSays::kOnline, 7}, empty{NodeSays::kEmpty}, block{NodeSays::kBlock};
  // The asking node is at version 5 and counts towards the majority: with three nodes, itself and
  // B make 2 of 3 at once, while with two nodes it is 1 of 2 and has to wait. In the time-limit
  // rows B is silent and gives 99, C blocks and gives 100, and only the Normal run reports them.
  const Case rows[] = {
      {"two nodes, Normal, the other answers", 0, 1, 20, v5, silent, false, true, {}, true},
      {"two nodes, Normal, the other silent: a majority after a second", 0, 1, 20, silent, silent, false, true, {},
       true},
      {"three nodes, Normal, one answers: a majority", 0, 1, 20, v5, silent, true, true, {}, true},
      {"Quick: the first online answer", 1, 1, 20, on5, block, true, true, {}, true},
      {"criterion 2, an empty node counts as answered", 0, 2, 20, empty, v5, true, true, {}, true},
      {"criterion 3, a node online at another version", 0, 3, 20, on7, silent, false, false, {84}, false},
      {"criterion 3, a node online at this version", 0, 3, 20, on5, silent, false, true, {}, true},
      {"Normal time limit: unreachable 099, reachable but unanswered 100", 0, 2, 3, silent, block, true, false,
       {99, 100}, false},
      {"Quick time limit: complete", 1, 2, 3, silent, block, true, true, {}, true},
  };
  for (const Case& r : rows) {
    SCOPED_TRACE(r.what);
    FakeHost* host = nullptr;
    auto p = make(host, r);
    // Read before the start, since the limits on onlineAt below are differences from this value.
    const uint64_t t0 = host->clock.load();
    p->startPropagation(r.endCrit, r.limit, 1, 0, 1, r.qt);
    // The propagation runs on its own thread, so its results and the host's counters are compared
    // only after this returns.
    p->waitCompletion();
    EXPECT_FALSE(p->isActive());
    EXPECT_EQ(p->isPropagationComplete() != 0, r.wantComplete);
    EXPECT_EQ(msgNums(*p), r.wantMsgs);
    EXPECT_EQ(host->onlines.load() == 1, r.wantOnline);
    EXPECT_EQ(host->bailOuts.load() == 1, !r.wantOnline) << "the default domain is this one";
    // The row's text selects the timing check: only the second row contains "after a second" and
    // only the first "other answers". Rewording either one drops its check without a failure.
    if (std::string(r.what).find("after a second") != std::string::npos) {
      EXPECT_GE(host->onlineAt.load() - t0, 2000000u) << "alone a majority of two only after a second";
    }
    if (std::string(r.what).find("other answers") != std::string::npos) {
      EXPECT_LT(host->onlineAt.load() - t0, 1000000u);
    }
  }
}

// This node and B are at version 5 and C is at 7, so C is the one source worth fetching from. A
// failed fetch is expected to be tried once and not repeated at B; it leaves a Normal run
// incomplete but not a Quick one.
TEST(PropagationThread, BehindFetchesFromTheNodeThatIsAhead) {
  struct Row {
    const char* what;
    uint32_t qt;
    int fetchResult;
    bool wantComplete;
    std::vector<uint64_t> wantFrom;
  };
  const Row rows[] = {
      {"Normal, fetched", 0, 1, true, {kC}},
      {"Normal, the fetch fails", 0, 0, false, {kC}},
      {"Quick, the fetch fails: still complete", 1, 0, true, {kC}},
  };
  for (const Row& w : rows) {
    SCOPED_TRACE(w.what);
    // The kinds given for B and C serve to make both reachable; their answers are replaced below,
    // and the expectations come from the Row rather than from this Case.
    Case r{w.what, w.qt, 2, 20, {NodeSays::kVersion, 5}, {NodeSays::kOnline, 7}, true, true, {}, true};
    FakeHost* host = nullptr;
    auto p = make(host, r);
    host->fetch = [&](uint64_t) { return w.fetchResult; };
    // Node C is ahead and, the asker being behind, reports every node.
    host->answer = [](const std::string& addr, uint32_t, const vn_structured_data_t*) {
      Reply rep;
      if (addr == aC)
        rep.recs = {summaryRec(kC, 7), reportRec(kSelf, 5, 0, {"10.0.0.1"}), reportRec(kB, 5, 0, {aB}),
                    reportRec(kC, 7, 0x12, {aC})};
      else
        rep.recs = {summaryRec(kB, 5), reportRec(kB, 5, 0, {aB})};
      return rep;
    };
    p->startPropagation(2, 20, 1, 0, 1, w.qt);
    p->waitCompletion();
    EXPECT_EQ(host->fetchedFrom, w.wantFrom);
    EXPECT_EQ(p->getLatestVersion(), 7u);
    EXPECT_EQ(p->isPropagationComplete() != 0, w.wantComplete);
    EXPECT_EQ(host->onlines.load(), w.wantComplete ? 1 : 0);
  }
}

TEST(PropagationThread, ANodeLeftOutOfTheLatestVersionDropsItsDefinition) {
  Case r{"removed", 0, 2, 20, {}, {}, false, true, {}, false};
  FakeHost* host = nullptr;
  auto p = make(host, r);
  // The Case leaves B silent, so make() didn't mark it reachable; without this line the handler
  // below would have no reachable node to answer for.
  host->reachable.insert(aB);
  // Node B is at version 9, which no longer has this node.
  host->answer = [](const std::string&, uint32_t, const vn_structured_data_t*) {
    Reply rep;
    // B's report names B alone at version 9, above this node's 5. The absence of kSelf is what
    // calls for a removal instead of a fetch, unlike the previous test, where the node ahead still
    // lists the asker.
    rep.recs = {summaryRec(kB, 9), reportRec(kB, 9, 2, {aB})};
    return rep;
  };
  p->startPropagation(2, 20, 1, 0, 1, 0);
  p->waitCompletion();
  EXPECT_EQ(host->removals.load(), 1);
  EXPECT_EQ(host->onlines.load(), 0);
  EXPECT_TRUE(host->fetchedFrom.empty());
}

TEST(PropagationThread, StopMidCycleEndsTheOpenExchange) {
  // The limit of 1000 keeps the time limit from ending the run before the stop does, and the
  // blocking node keeps the exchange open.
  Case r{"stop", 0, 2, 1000, {NodeSays::kBlock}, {}, false, false, {}, false};
  FakeHost* host = nullptr;
  auto p = make(host, r);
  p->startPropagation(2, 1000, 1, 0, 1, 0);
  {
    std::unique_lock<std::mutex> g(host->m);
    // Waits until the request is really held in the host, so that the stop hits an open exchange
    // and not the time before it. The enclosing scope gives the lock back before stopPropagation
    // is called.
    ASSERT_TRUE(host->cv.wait_for(g, std::chrono::seconds(20), [&] { return host->blocked == 1; }));
  }
  EXPECT_EQ(p->stopPropagation(), 1);
  EXPECT_FALSE(p->isActive());
  EXPECT_FALSE(p->isPropagationComplete());
  EXPECT_EQ(host->onlines.load(), 0);
  EXPECT_EQ(host->bailOuts.load(), 0) << "a stop is not a failed online";
  EXPECT_TRUE(host->fetchedFrom.empty());
  // The first stop returned 1 for a running propagation; with nothing left to stop the result is
  // 0.
  EXPECT_EQ(p->stopPropagation(), 0);
}

TEST(PropagationThread, IpAuthenticationRefusedIsAskedAgainOnlyWhereTheSecurityConfigurationAllows) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allowed" : "not allowed");
    Case r{"auth", 0, 2, 20, {NodeSays::kIpAuthOnce, 5}, {}, false, allow, {}, allow};
    FakeHost* host = nullptr;
    auto p = make(host, r);
    host->allowUnauth = allow;
    p->startPropagation(2, 20, 0, 0, 1, 0);
    p->waitCompletion();
    // An ASSERT because the entries are indexed below. Where allowed, the refused request is
    // followed by a second one without IP authentication; otherwise the single refusal stands and
    // is reported as message 24.
    ASSERT_EQ(host->sent.size(), allow ? 2u : 1u);
    EXPECT_NE(host->sent[0].opts & VQ_SESSION_OPTS_IP_AUTHENTICATION, 0u);
    if (allow) {
      EXPECT_EQ(host->sent[1].opts & VQ_SESSION_OPTS_IP_AUTHENTICATION, 0u);
      EXPECT_NE(host->sent[1].opts & VQ_SESSION_OPTS_MECH_NONE, 0u);
    }
    EXPECT_EQ(p->isPropagationComplete() != 0, allow);
    EXPECT_EQ(msgNums(*p), allow ? std::vector<int>{} : std::vector<int>{24});
  }
}

TEST(PropagationThread, TheRequestCarriesThePropagation) {
  Case r{"request", 0, 2, 20, {NodeSays::kVersion, 5}, {}, false, true, {}, false};
  FakeHost* host = nullptr;
  auto p = make(host, r);
  p->startPropagation(2, 20, 0, 1, 1, 0);
  p->waitCompletion();
  ASSERT_EQ(host->sent.size(), 1u);
  const Record& q = host->sent[0].req;
  ASSERT_EQ(q.size(), 10u);
  EXPECT_EQ(q[0].n, 1u);
  EXPECT_EQ(q[1].s, "dom1");
  EXPECT_EQ(q[2].n, p->getStartTime());
  EXPECT_EQ(q[3].n, 5u);
  EXPECT_EQ(q[5].n, 1u);
  // The limit of 20 comes before criterion 2 in the request, the reverse of their order in
  // startPropagation's arguments.
  EXPECT_EQ(q[6].n, 20u);
  EXPECT_EQ(q[7].n, 2u);
  EXPECT_EQ(q[9].s, "10.0.0.1");
  EXPECT_EQ(host->sent[0].addr, aB);
}

TEST(PropagationThread, SessionStartsRetriedThenAFinishedRunIsFollowedByANewOne) {
  Case r{"again", 0, 2, 20, {NodeSays::kVersion, 5}, {}, false, true, {}, false};
  FakeHost* host = nullptr;
  auto p = make(host, r);
  host->startCodes[aB] = {2, 2};  // no session yet, twice
  p->startPropagation(2, 20, 0, 0, 1, 0);
  p->waitCompletion();
  EXPECT_TRUE(p->isPropagationComplete());
  // Two refused starts and the one that succeeds make three opens for the single other node.
  EXPECT_EQ(host->opens.size(), 3u);
  // Without a scheduler the finished thread waits for its clean-up: the next start joins it and
  // runs a propagation of its own.
  p->freePropagTable();
  // Emptied so that the count of 1 at the end belongs to the second run alone.
  host->sent.clear();
  p->startPropagation(2, 20, 0, 0, 1, 0);
  p->waitCompletion();
  EXPECT_TRUE(p->isPropagationComplete());
  EXPECT_EQ(host->sent.size(), 1u);
}

TEST(PropagationThread, NoPingSocket) {
  Case r{"ping", 0, 2, 20, {NodeSays::kVersion, 5}, {}, false, false, {}, false};
  FakeHost* host = nullptr;
  auto p = make(host, r);
  // Set before the start, because the propagation thread uses the host from then on.
  host->pingFails = true;
  p->startPropagation(2, 20, 1, 0, 1, 0);
  p->waitCompletion();
  EXPECT_FALSE(p->isActive());
  EXPECT_FALSE(p->isPropagationComplete());
  EXPECT_EQ(p->getNumErrors(), 1u);
  // B would have answered, yet no session was opened: the run ends with its one error before any
  // exchange begins.
  EXPECT_TRUE(host->opens.empty());
}

}  // namespace
}  // namespace drmtest
