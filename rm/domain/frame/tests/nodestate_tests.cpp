// The node-state bitmap, the quorum decisions and a proposal's collision back-off.
#include <gtest/gtest.h>

#include <vector>

#include "vn/drm_nodestate.h"

using namespace domainrm;

namespace {

TEST(NodeStateBitmap, GrowsInStepsOf64) {
  struct Case {
    int32_t node;
    int32_t max;  // after setMembership on an empty bitmap
  };
  const Case cases[] = {{0, 63}, {62, 63}, {63, 127}, {64, 127}, {2047, 2111}, {65535, 65599}, {-1, -1}, {65536, -1},
                        {INT32_MIN, -1}};
  for (const Case& c : cases) {
    NodeStateBitmap b;
    EXPECT_EQ(b.maxNodeNumber(), -1);
    b.setMembership(c.node);
    EXPECT_EQ(b.maxNodeNumber(), c.max) << c.node;
    EXPECT_EQ(b.testMembership(c.node), c.max >= 0 ? 1 : 0) << c.node;
    // Every entry below it is there and clear.
    if (c.max >= 0) {
      EXPECT_EQ(b.testMembership(c.max), c.node == c.max ? 1 : 0) << c.node;
    }
  }
  // Grown once, a node that fits changes nothing.
  NodeStateBitmap b;
  std::lock_guard<std::mutex> g(b.mutex());
  EXPECT_EQ(b.alloc_nodestate_space(5), 1);
  EXPECT_EQ(b.alloc_nodestate_space(63), 0);
  EXPECT_EQ(b.alloc_nodestate_space(-1), -1);
  EXPECT_EQ(b.alloc_nodestate_space(64), 1);
}

// Node -1 ("none") and numbers past the bitmap: read as a node not held, never stored.
TEST(NodeStateBitmap, NodeMinusOneAndNodesOutsideAreIgnored) {
  NodeStateBitmap b;
  b.setMembership(5);
  b.setHostMembership(5);
  b.changeBits(5, NODESTATE_CRIT_RSRC | NODESTATE_KVQ_NOT_CONNECTED, true);
  for (int32_t n : {-1, -64, 64, 1000, INT32_MAX}) {
    EXPECT_EQ(b.testMembership(n), 0) << n;
    EXPECT_EQ(b.testHostMembership(n), 0) << n;
    EXPECT_EQ(b.testCritRsrcActive(n), 0) << n;
    EXPECT_EQ(b.testKVQConnected(n), 1) << n;
    b.unsetMembership(n);
    b.unsetHostMembership(n);
    EXPECT_FALSE(b.changeBits(n, NODESTATE_CRIT_RSRC, true)) << n;
    uint8_t cur = 9, nw = 9;
    EXPECT_FALSE(b.applyAnnouncement(n, NODESTATE_CRIT_RSRC, false, &cur, &nw)) << n;
    {
      std::lock_guard<std::mutex> g(b.mutex());
      EXPECT_EQ(b.GetNodeState(n), 0) << n;
      EXPECT_FALSE(b.SetNodeState(n, 0xF)) << n;
    }
    EXPECT_EQ(b.maxNodeNumber(), 63) << n;
  }
  std::lock_guard<std::mutex> g(b.mutex());
  EXPECT_EQ(b.GetNodeState(5), 0xF);
  uint8_t old = 0;
  EXPECT_TRUE(b.SetNodeState(5, 1, &old));
  EXPECT_EQ(old, 0xF);
}

TEST(NodeStateBitmap, BitsAndTheirTests) {
  NodeStateBitmap b;
  b.setMembership(1);
  b.setHostMembership(1);
  b.setMembership(2);
  EXPECT_EQ(b.testKVQConnected(1), 1);
  uint8_t was = 0, now = 0;
  EXPECT_TRUE(b.changeBits(1, NODESTATE_KVQ_NOT_CONNECTED, true, &was, &now));
  EXPECT_EQ(was, NODESTATE_MEMBER | NODESTATE_HOST_MEMBER);
  EXPECT_EQ(now, NODESTATE_MEMBER | NODESTATE_HOST_MEMBER | NODESTATE_KVQ_NOT_CONNECTED);
  EXPECT_FALSE(b.changeBits(1, NODESTATE_KVQ_NOT_CONNECTED, true));  // unchanged
  EXPECT_EQ(b.testKVQConnected(1), 0);
  // Critical resources count only on a node in host membership.
  b.changeBits(2, NODESTATE_CRIT_RSRC, true);
  EXPECT_EQ(b.testCritRsrcActive(2), 1);
  EXPECT_EQ(b.testAnyCritRsrcActiveAmongAll(), 0);
  b.changeBits(1, NODESTATE_CRIT_RSRC, true);
  EXPECT_EQ(b.testAnyCritRsrcActiveAmongAll(), 1);
  // A leave clears bits 0 to 2 and keeps host membership.
  b.unsetMembership(1);
  EXPECT_EQ(b.testMembership(1), 0);
  EXPECT_EQ(b.testCritRsrcActive(1), 0);
  EXPECT_EQ(b.testKVQConnected(1), 1);
  EXPECT_EQ(b.testHostMembership(1), 1);
  b.unsetHostMembership(1);
  EXPECT_EQ(b.testHostMembership(1), 0);
}

TEST(NodeStateBitmap, JoinBroadcastAndAnnouncements) {
  NodeStateBitmap b;
  b.setMembership(3);
  b.setHostMembership(3);
  b.changeBits(3, NODESTATE_CRIT_RSRC, true);
  b.setMembership(70);
  {
    std::lock_guard<std::mutex> g(b.mutex());
    b.setLastSentNodeState(NODESTATE_CRIT_RSRC);
  }
  // Joining as node 2, not connected, no critical resources.
  b.resetForJoin(2, false, false);
  EXPECT_EQ(b.lastSentNodeState(), 0);
  EXPECT_EQ(b.testMembership(2), 0);
  EXPECT_EQ(b.testMembership(70), 0);
  EXPECT_EQ(b.testHostMembership(3), 1);
  EXPECT_EQ(b.testCritRsrcActive(3), 0);
  EXPECT_EQ(b.testKVQConnected(2), 0);
  // A joiner the bitmap does not hold yet is grown to.
  NodeStateBitmap fresh;
  fresh.resetForJoin(200, true, true);
  EXPECT_EQ(fresh.maxNodeNumber(), 255);
  EXPECT_EQ(fresh.testCritRsrcActive(200), 1);
  EXPECT_EQ(fresh.testKVQConnected(200), 1);

  // Nothing to announce when the bits and the last announcement are 0; non-zero bits are sent
  // even when unchanged.
  uint8_t cur = 9, last = 9;
  EXPECT_EQ(b.announcementPayload(2, true), 0);
  EXPECT_FALSE(b.broadcastWanted(2, &cur, &last));
  EXPECT_EQ(b.announcementPayload(2, false), NODESTATE_KVQ_NOT_CONNECTED);
  EXPECT_TRUE(b.broadcastWanted(2, &cur, &last));
  EXPECT_EQ(cur, NODESTATE_KVQ_NOT_CONNECTED);
  EXPECT_EQ(last, 0);

  // Another node's approved announcement replaces its bits 1 and 2.
  b.setMembership(3);
  uint8_t nw = 0;
  EXPECT_FALSE(b.applyAnnouncement(3, NODESTATE_CRIT_RSRC, false, &cur, &nw));
  EXPECT_EQ(cur, NODESTATE_MEMBER | NODESTATE_HOST_MEMBER);
  EXPECT_EQ(nw, NODESTATE_MEMBER | NODESTATE_HOST_MEMBER | NODESTATE_CRIT_RSRC);
  EXPECT_EQ(b.testCritRsrcActive(3), 1);
  EXPECT_FALSE(b.applyAnnouncement(3, 0, false, &cur, &nw));
  EXPECT_EQ(b.testCritRsrcActive(3), 0);
  // This node's own: recorded as last sent; consistent bits are stored, others are not and
  // ask for a fresh broadcast.
  EXPECT_FALSE(b.applyAnnouncement(2, NODESTATE_KVQ_NOT_CONNECTED, true, &cur, &nw));
  EXPECT_EQ(b.lastSentNodeState(), NODESTATE_KVQ_NOT_CONNECTED);
  b.changeBits(2, NODESTATE_KVQ_NOT_CONNECTED, false);
  EXPECT_TRUE(b.applyAnnouncement(2, NODESTATE_KVQ_NOT_CONNECTED, true, &cur, &nw));
  EXPECT_EQ(b.testKVQConnected(2), 1);
  EXPECT_EQ(b.lastSentNodeState(), NODESTATE_KVQ_NOT_CONNECTED);
}

// ---- Quorum -----------------------------------------------------------------------------

TEST(Quorum, HaveQuorum) {
  struct Case {
    const char* what;
    QuorumInputs in;
    int special, nodeDelta, memberDelta;
    int want;
  };
  auto normal = [](uint32_t type, int nodes, int members) {
    QuorumInputs q;
    q.haveNodeClass = true;
    q.quorumType = type;
    q.quorumNodes = nodes;
    q.quorumMembers = members;
    return q;
  };
  auto domain = [](uint32_t type, bool current, int opState) {
    QuorumInputs q;
    q.haveNodeClass = true;
    q.quorumType = type;
    q.quorumNodes = 3;
    q.quorumMembers = 0;
    q.haveCurrentDomain = current;
    q.opQuorumState = opState;
    return q;
  };
  QuorumInputs noClass = normal(QUORUM_NORMAL, 3, 3);
  noClass.haveNodeClass = false;
  const Case cases[] = {
      {"no node class", noClass, 0, 0, 0, 0},
      {"3 nodes, 2 members", normal(QUORUM_NORMAL, 3, 2), 0, 0, 0, 1},
      {"3 nodes, 1 member", normal(QUORUM_NORMAL, 3, 1), 0, 0, 0, 0},
      {"4 nodes, 2 members", normal(QUORUM_NORMAL, 4, 2), 1, 0, 0, 0},
      {"5 nodes, 3 members", normal(QUORUM_QUICK, 5, 3), 0, 0, 0, 1},
      {"2 nodes, 1 member, special case", normal(QUORUM_NORMAL, 2, 1), 1, 0, 0, 1},
      {"2 nodes, 1 member", normal(QUORUM_NORMAL, 2, 1), 0, 0, 0, 0},
      {"2 nodes, 2 members", normal(QUORUM_NORMAL, 2, 2), 0, 0, 0, 1},
      {"3 nodes, 1 member, one node removed, special", normal(QUORUM_NORMAL, 3, 1), 1, -1, 0, 1},
      {"3 nodes, 2 members, two added", normal(QUORUM_NORMAL, 3, 2), 0, 2, 0, 0},
      {"3 nodes, 2 members, two members added", normal(QUORUM_NORMAL, 3, 2), 0, 2, 2, 1},
      {"Override with quorum", domain(QUORUM_OVERRIDE, true, 0), 0, 0, 0, 1},
      {"Override without", domain(QUORUM_OVERRIDE, true, 2), 0, 0, 0, 0},
      {"TRELS pending", domain(QUORUM_TRELS, true, 1), 0, 0, 0, 0},
      {"TRELS, no current domain", domain(QUORUM_TRELS, false, 0), 0, 0, 0, 0},
      {"unknown type", domain(7, true, 0), 0, 0, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(haveQuorumOf(c.in, c.special, c.nodeDelta, c.memberDelta), c.want) << c.what;
}

TEST(Quorum, ProposedDeltasAndMembershipState) {
  NodeStateBitmap b;
  b.setMembership(5);
  b.setMembership(7);
  b.setHostMembership(6);  // held, not a member
  int nd = 0, md = 0;
  proposedQuorumDeltas({5, 6, -1}, {7}, b, &nd, &md);
  EXPECT_EQ(nd, 2);
  EXPECT_EQ(md, 0);
  proposedQuorumDeltas({}, {5, 7, 300}, b, &nd, &md);
  EXPECT_EQ(nd, -3);
  EXPECT_EQ(md, -2);

  struct Case {
    int32_t nodes, count;
    int want;
  };
  const Case cases[] = {{4, 2, 0}, {4, 3, 1}, {4, 1, -1}, {3, 2, 1}, {3, 1, -1}, {2, 1, 0}, {5, 2, -1}, {0, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(membershipStateOf(c.nodes, c.count), c.want) << c.nodes << "/" << c.count;
}

// Announcement 9: taken under Override and TRELS, else only on a tie; state 2 halts a node
// with critical resources.
TEST(Quorum, OpQuorumAnnouncements) {
  struct Case {
    uint32_t type;
    int membership;
    bool take;
  };
  const Case cases[] = {{QUORUM_NORMAL, 1, false}, {QUORUM_NORMAL, 0, true},   {QUORUM_QUICK, -1, false},
                        {QUORUM_OVERRIDE, 1, true}, {QUORUM_TRELS, -1, true}};
  for (const Case& c : cases)
    EXPECT_EQ(takeOpQuorumAnnouncement(c.type, c.membership), c.take) << c.type << "/" << c.membership;
  EXPECT_TRUE(opQuorumAnnouncementHalts(2, true));
  EXPECT_FALSE(opQuorumAnnouncementHalts(2, false));
  EXPECT_FALSE(opQuorumAnnouncementHalts(1, true));
  EXPECT_FALSE(opQuorumAnnouncementHalts(0, true));
}

// ---- Collision back-off -----------------------------------------------------------------

// The proposer's rounds: a collision is sent again while budget is left; each retry sleeps
// 100 ms + 3 ms per member first.
TEST(ProposalBackoff, SpendsThreeHundredSixtySecondsOfDelays) {
  struct Case {
    int members;
    int retries;      // until a collision is final
    int64_t sleptUs;  // on the fake clock
  };
  const Case cases[] = {{0, 3600, 360'000'000}, {5, 3131, 3131ll * 115'000}, {3, 3303, 3303ll * 109'000}};
  for (const Case& c : cases) {
    int64_t clock = 0;
    ProposalBackoff b([&clock](int64_t us) { clock += us; });
    EXPECT_EQ(ProposalBackoff::retryDelayUs(c.members), 100'000 + 3'000 * c.members);
    int sends = 1;  // the first round collides
    while (b.collisionMayRetry()) {
      b.beforeRetry(c.members);
      ++sends;
    }
    EXPECT_EQ(b.retries(), c.retries) << c.members;
    EXPECT_EQ(sends, c.retries + 1) << c.members;
    EXPECT_EQ(clock, c.sleptUs) << c.members;
    EXPECT_LE(b.budgetUs(), 0);
    // A completed protocol gives a fresh budget.
    b.resetBudget();
    EXPECT_TRUE(b.collisionMayRetry());
    EXPECT_EQ(b.budgetUs(), ProposalBackoff::kBudgetUs);
  }
  EXPECT_EQ(ProposalBackoff::retryDelayUs(-4), 100'000);
}

}  // namespace
