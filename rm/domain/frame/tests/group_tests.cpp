// The daemon's group-services objects against a double of the client side: the version vote
// of a join and its restart count, the n-phase votes of the stops and of refused messages, what
// approvals and rejections keep and undo, the waits and proposals, the controller's
// responsiveness and domain events, and the subscribers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "domainrm.h"
#include "domain_fixture.h"
#include "fake_gs.h"
#include "vn/drm_nodestate.h"
#include "vn/drm_pgmsg.h"
#include "vn/files.h"
#include "vn/rm_wire.h"
#include "vn/root.h"
#include "vn/vn_quorum.h"
#include "vn_test_root.h"

using namespace domainrm;
using drmtest::FakeProvider;
using drmtest::Note;
using drmtest::WaitStep;
using drmtest::providerU32;
using drmtest::segment;

namespace {

using drmtest::addNode;
using drmtest::applyAndCommit;

class Group : public drmtest::DomainFixture {
 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    p_ = std::make_unique<FakeProvider>(cp_->getGSController());
    p_->setPeerDomainRcp(d_);
  }
  void TearDown() override {
    p_.reset();
    DomainFixture::TearDown();
  }
  // Raises the committed configuration version by one.
  void commitOne() {
    vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
    const uint32_t k = ++rows_;
    addNode(vu, k, ("x" + std::to_string(k)).c_str(), 100 + k, 0x9900 + k, 0);
    applyAndCommit(vu);
    d_->releaseVerUpd();
  }
  // The node class over `nodes` quorum nodes 1..n of the domain (this node is 1).
  void nodeClass(int n) {
    vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
    for (int i = 1; i <= n; ++i)
      addNode(vu, ++rows_, ("n" + std::to_string(i)).c_str(), uint32_t(i), 0x7000 + uint64_t(i), 1);

    applyAndCommit(vu);
    pCurrentDomain = d_;
    pPeerNodeRccp = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), vu);
  }
  void join(uint64_t current, bool haveCurrent, uint64_t proposed = 0, bool haveProposed = false) {
    Note n(GP_VS_JOIN, providerU32(1));
    if (haveCurrent) n.withCurrentState(drmtest::stateValue(current));
    if (haveProposed) n.withProposedState(drmtest::stateValue(proposed));
    p_->nPhaseCb(n.get());
  }
  void message(const std::vector<uint8_t>& m, uint32_t proposer = providerU32(2)) {
    Note n(GP_VS_PROVIDER_MESSAGE, proposer);
    n.withMessage(m);
    p_->nPhaseCb(n.get());
  }

  std::unique_ptr<FakeProvider> p_;
  uint32_t rows_ = 0;
};

// A join: every member compares its committed version with the group's; the first members
// agree on the highest, an older node leaves for a restart.
TEST_F(Group, JoinVotesOnTheConfigurationVersion) {
  commitOne();  // local version 1
  ASSERT_EQ(d_->getConfigVersion(), 1u);
  const struct {
    const char* what;
    bool haveCurrent;
    uint64_t current;
    bool haveProposed;
    uint64_t proposed;
    uint32_t vote;
    const char* reason;
    bool restart;
    bool proposesLocal;
  } cases[] = {
      {"equal to the group's", true, 1, false, 0, GP_VS_VOTE_APPROVE, "", false, false},
      {"older than the group's", true, 2, false, 0, GP_VS_VOTE_REJECT, "2632-158", true, false},
      {"newer than the group's", true, 0, false, 0, GP_VS_VOTE_REJECT, "2632-158", false, false},
      {"new group, nothing proposed", false, 0, false, 0, GP_VS_VOTE_CONTINUE, "", false, true},
      {"new group, newer than proposed", false, 0, true, 0, GP_VS_VOTE_CONTINUE, "", false, true},
      {"new group, as proposed", false, 0, true, 1, GP_VS_VOTE_APPROVE, "", false, false},
      {"new group, older than proposed", false, 0, true, 9, GP_VS_VOTE_REJECT, "2632-159", true, false},
  };
  for (const auto& c : cases) {
    p_->votes.clear();
    p_->restarts.clear();
    join(c.current, c.haveCurrent, c.proposed, c.haveProposed);
    ASSERT_EQ(p_->votes.size(), 1u) << c.what;
    EXPECT_EQ(p_->lastVote(), c.vote) << c.what;
    EXPECT_EQ(p_->lastReason().substr(0, 8), c.reason) << c.what;
    EXPECT_EQ(p_->restarts, c.restart ? std::vector<int>{DOMAINRM_EXIT_CONFIG_ST} : std::vector<int>{}) << c.what;
    EXPECT_EQ(p_->votes[0].state, c.proposesLocal ? drmtest::stateValue(1) : std::vector<uint8_t>{}) << c.what;
  }
}

// A newer joiner is rejected 19 times while the group has quorum and ends on the 20th; without
// quorum on the 5th; another local version counts from 1 again.
TEST_F(Group, NewerJoinerEndsAfterTwentyOrFive) {
  auto rejectionsUntilRestart = [&](uint64_t current) {
    p_->restarts.clear();
    for (int i = 1; i <= 25; ++i) {
      join(current, true);
      if (!p_->restarts.empty()) return i;
    }
    return 0;
  };
  commitOne();
  EXPECT_EQ(rejectionsUntilRestart(0), 5);  // no node class: no quorum
  commitOne();  // version 2: counted anew
  p_->restarts.clear();
  for (int i = 0; i < 3; ++i) join(0, true);
  EXPECT_TRUE(p_->restarts.empty());
  nodeClass(3);  // version 3, three quorum nodes
  p_->setMembership(1);
  p_->setMembership(2);
  ASSERT_EQ(haveQuorum(p_.get(), 0, 0, 0), 1);
  EXPECT_EQ(rejectionsUntilRestart(0), 20);
}

// The n-phase step of the stops and of what is refused: each message's vote and reason.
TEST_F(Group, StopsAndRefusedMessagesInTheNPhaseStep) {
  using drmtest::nodeList;
  using drmtest::nodeText;
  nodeClass(2);  // nodes 1 (this one) and 2, current domain
  std::vector<uint8_t> gap = segment(StopNodeRequest, nodeText(2, "n2"));
  gap[16] = 0x7f;  // endPos past totalLen
  std::vector<uint8_t> negative = segment(StopDomainRequest);
  negative[8] = negative[9] = negative[10] = negative[11] = 0xff;
  std::vector<uint8_t> longText(300, 'a');
  const struct {
    const char* what;
    std::vector<uint8_t> msg;
    uint32_t vote;  // 0: no vote
    const char* reason;
  } cases[] = {
      {"stop of a domain not online", segment(StopDomainRequest), GP_VS_VOTE_REJECT, "2632-021"},
      {"removal of one node: approved, nothing reserved", segment(RemoveNodeRequest, nodeText(2, "n2")),
       GP_VS_VOTE_APPROVE, ""},
      {"stop of a node, empty name", segment(StopNodeRequest, nodeText(2, "")), GP_VS_VOTE_APPROVE, ""},
      {"forced stop of another node", segment(StopNodeRequest_Force, nodeText(2, "n2")), GP_VS_VOTE_APPROVE, ""},
      {"a node text of 300 bytes", segment(StopNodeRequest, longText), GP_VS_VOTE_REJECT, "2632-132"},
      {"stop list naming only unknown numbers", segment(StopMultipleNodesRequest, nodeList({99, 98})),
       GP_VS_VOTE_APPROVE, ""},
      {"stop list shorter than its count", segment(StopMultipleNodesRequest, {3, 0, 0, 0, 1, 0, 0, 0}),
       GP_VS_VOTE_REJECT, "2632-132"},
      // Neither quorum node is a member here: no update is applied; the key handlers find no key.
      {"update with topology", segment(UpdateConfigRequest_WithTopology, {1, 2, 3}), GP_VS_VOTE_REJECT, "2632-072"},
      {"update", segment(UpdateConfigRequest_NoTopology, {1}), GP_VS_VOTE_REJECT, "2632-072"},
      {"update to reconstruct", segment(UpdateConfigRequest_WithTopology_Reconstruct, {1}), GP_VS_VOTE_REJECT,
       "2632-072"},
      {"shared-key update without a key file", segment(UpdateCSSKRequest, {1}), GP_VS_VOTE_REJECT, "2620-014"},
      {"shared key on, data too short", segment(EnableCSSKRequest, {1}), GP_VS_VOTE_REJECT, "2632-160"},
      {"shared key off without a key file", segment(DisableCSSKRequest), GP_VS_VOTE_REJECT, "2632-160"},
      {"a quorum announcement in an n-phase step", segment(InformOpQuorumState, {0, 0, 0, 0}), 0, ""},
      {"removal of a domain not online: coordinated, which fails here unvoted on a member",
       segment(RemoveDomainRequest), 0, ""},
      {"a segment past its totalLen", gap, GP_VS_VOTE_REJECT, "2632-132"},
      {"a negative totalLen", negative, GP_VS_VOTE_REJECT, "2632-132"},
      {"a stop cut in two segments", segment(StopNodeRequest, nodeText(2, "n2"), 3), GP_VS_VOTE_REJECT, "2632-132"},
      {"ten bytes", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, GP_VS_VOTE_REJECT, "2632-132"},
  };
  for (const auto& c : cases) {
    p_->votes.clear();
    message(c.msg);
    if (!c.vote) {
      EXPECT_TRUE(p_->votes.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(p_->votes.size(), 1u) << c.what;
    EXPECT_EQ(p_->lastVote(), c.vote) << c.what;
    EXPECT_EQ(p_->lastReason().substr(0, 8), c.reason) << c.what;
    EXPECT_EQ(p_->heldStateChange(), nullptr) << c.what;
  }
}

// A stop list whose first number the node class lacks: the nodes after it are still asked
// (their coordination, not built here, fails the vote on the proposer).
TEST_F(Group, StopListSkipsAnUnknownFirstNumber) {
  nodeClass(2);
  p_->me = {0, 1};
  Note j(GP_VS_JOIN, providerU32(1));
  j.withProviders({{0, 1}}, {{0, 1}});
  p_->members = {{0, 1}};
  p_->approvedCb(j.get());
  ASSERT_EQ(p_->getProviderID(), providerU32(1));
  message(segment(StopMultipleNodesRequest, drmtest::nodeList({77, 2})), providerU32(1));
  ASSERT_EQ(p_->votes.size(), 1u);
  EXPECT_EQ(p_->lastVote(), uint32_t(GP_VS_VOTE_REJECT));
  EXPECT_NE(p_->lastReason().find("not built"), std::string::npos) << p_->lastReason();
}

// Approved joins and leaves: the provider's own identity comes from its own join only, the
// member bits and the leader follow the membership.
TEST_F(Group, ApprovedMembershipKeepsLeaderBitsAndIdentity) {
  p_->me = {0, 3};
  p_->members = {{0, 3}};
  Note own(GP_VS_JOIN, providerU32(3));
  own.withProviders({{0, 3}}, {{0, 3}});
  p_->approvedCb(own.get());
  EXPECT_EQ(p_->getProviderID(), providerU32(3));
  EXPECT_EQ(p_->getGroupLeader(), 3);

  // Another's join: members see the joiner as proposer; this identity stays.
  p_->members = {{0, 3}, {0, 2}};
  Note other(GP_VS_JOIN, providerU32(2));
  other.withProviders({{0, 3}, {0, 2}}, {{0, 2}});
  p_->approvedCb(other.get());
  EXPECT_EQ(p_->getProviderID(), providerU32(3));
  EXPECT_EQ(p_->testMembership(2), 1);
  EXPECT_EQ(p_->testMembership(1), 0);

  // The leader leaves: the next provider leads.
  p_->members = {{0, 2}};
  Note leave(GP_VS_FAILURE_LEAVE, 0xffffffffu);
  leave.withProviders({{0, 2}}, {{0, 3}});
  p_->approvedCb(leave.get());
  EXPECT_EQ(p_->getGroupLeader(), 2);
  EXPECT_EQ(p_->testMembership(3), 0);

  p_->state = vorn_gscl_V1::GS_IDLE;
  p_->approvedCb(leave.get());
  EXPECT_EQ(p_->getGroupLeader(), -1);
}

// One-phase announcements: the quorum state is taken only from 0 to 2 (the rest dropped); a
// node's state is stored, this node's own inconsistent one is not.
TEST_F(Group, AnnouncementsOfQuorumAndNodeState) {
  pCurrentDomain = d_;
  pPeerNodeRccp = new PeerNodeRccp("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp_.get(), nullptr);
  // No quorum nodes: host membership holds "exactly half" of none, so announcements are taken.
  auto quorum = [&](uint32_t state, uint8_t little) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(little ? state >> (8 * i) : state >> (24 - 8 * i));
    std::vector<uint8_t> seg;
    buildFirstSegment(InformOpQuorumState, std::span<const uint8_t>(b, 4), 0, 16320, seg);
    if (!little) {  // the same segment from a big-endian sender
      groupMessage_hdr_t h;
      h.request = InformOpQuorumState, h.totalLen = 4, h.startPos = 0, h.endPos = 3;
      writeGroupMsgHdr(h, 0, seg.data());
    }
    Note n(GP_VS_PROVIDER_MESSAGE, providerU32(2));
    n.withMessage(seg).onePhase();
    p_->approvedCb(n.get());
  };
  const uint8_t le = getLocalEndian();
  quorum(0, le);
  EXPECT_EQ(d_->getOpQuorumState(), 0);
  quorum(7, le);  // outside 0-2: dropped
  EXPECT_EQ(d_->getOpQuorumState(), 0);
  quorum(1, 0);  // big-endian sender
  EXPECT_EQ(d_->getOpQuorumState(), 1);
  quorum(0x07000000, le);
  EXPECT_EQ(d_->getOpQuorumState(), 1);

  auto nodeState = [&](uint16_t node, uint8_t bits) {
    Note n(GP_VS_PROVIDER_MESSAGE, providerU32(node));
    n.withMessage(segment(InformNodeStateChange, {bits})).onePhase().withProviders({{0, 1}, {0, 2}}, {});
    p_->approvedCb(n.get());
  };
  p_->setMembership(2);
  nodeState(2, NODESTATE_CRIT_RSRC);
  EXPECT_EQ(p_->testCritRsrcActive(2), 1);
  p_->me = {0, 1};
  p_->setMembership(1);
  nodeState(1, NODESTATE_CRIT_RSRC);  // this node's bits say otherwise: not stored
  EXPECT_EQ(p_->testCritRsrcActive(1), 0);
}

// Rejections: the proposer of a stop reports 2632-110 and the rejecting node's reason under its
// id (a node the class does not hold); a forced stop composes nothing; an update whose own step
// failed (no quorum) its own 2632-072 in place of 2632-111.
TEST_F(Group, RejectionsComposeTheProposersError) {
  p_->me = {0, 1};
  p_->members = {{0, 1}};
  Note j(GP_VS_JOIN, providerU32(1));
  j.withProviders({{0, 1}}, {{0, 1}});
  p_->approvedCb(j.get());
  cu_error_t* why = pkg_error(13, 55, "test", __LINE__, __FILE__, nullptr, 4);
  std::vector<uint8_t> reason;
  convertErrorToGSLMsg(2, why, GSLSender{0xabc0de, 2}, reason);
  cu_rel_error_1(why);
  const struct {
    const char* what;
    int request;
    const char* first;  // "" no error
  } cases[] = {{"stop of the domain", StopDomainRequest, "2632-110"},
               {"forced stop", StopDomainRequest_Force, ""},
               {"update", UpdateConfigRequest_NoTopology, "2632-072"}};
  for (const auto& c : cases) {
    message(segment(c.request), providerU32(1));
    Note r(GP_VS_PROVIDER_MESSAGE, providerU32(1));
    r.withReason(reason).summary(GP_VS_EXPLICIT_REJECT);
    p_->rejectedCb(r.get());
    cu_error_t* e = p_->takeError();
    if (!*c.first) {
      EXPECT_EQ(e, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.what;
    const std::string text = FakeProvider::errorText(e);
    cu_rel_error_1(e);
    EXPECT_EQ(text.substr(0, 8), c.first) << c.what;
    EXPECT_NE(text.find("abc0de: 2632-055"), std::string::npos) << c.what << ": " << text;
  }
}

// The wait of a proposal or join, by what the client reports.
TEST_F(Group, WaitEndsByTheOutcome) {
  using vorn_gscl_V1::GS_WAITFOR_PENDING;
  using vorn_gscl_V1::GS_WAITFOR_RECEIVED;
  const struct {
    const char* what;
    std::vector<WaitStep> steps;
    uint32_t delayedRc;
    int result;  // -1: throws
  } cases[] = {
      {"approved after a pending slice",
       {{GS_WAITFOR_PENDING}, {GS_WAITFOR_RECEIVED, GP_VS_APPROVED_NOTIFICATION, 1}}, 0, 0},
      {"explicit reject", {{GS_WAITFOR_RECEIVED, GP_VS_REJECTED_NOTIFICATION, GP_VS_EXPLICIT_REJECT}}, 0, 0},
      {"default reject: send again", {{GS_WAITFOR_RECEIVED, GP_VS_REJECTED_NOTIFICATION, GP_VS_DEFAULT_REJECT}}, 0, 2},
      {"default reject past the time limit",
       {{GS_WAITFOR_RECEIVED, GP_VS_REJECTED_NOTIFICATION, GP_VS_DEFAULT_REJECT | GP_VS_TIME_LIMIT_EXCEEDED}}, 0, -1},
      {"a reject of neither kind", {{GS_WAITFOR_RECEIVED, GP_VS_REJECTED_NOTIFICATION, 0}}, 0, -1},
      {"collision", {{GS_WAITFOR_RECEIVED, GP_VS_DELAYED_ERROR_NOTIFICATION, 0}}, GP_VS_COLLIDE, 1},
      {"another delayed error", {{GS_WAITFOR_RECEIVED, GP_VS_DELAYED_ERROR_NOTIFICATION, 0}}, GP_VS_BAD_ARGUMENT, -1},
      {"not requested", {{vorn_gscl_V1::GS_WAITFOR_NOT_REQUESTED}}, 0, -1},
      {"an n-phase step, then the announcement",
       {{GS_WAITFOR_RECEIVED, GP_VS_N_PHASE_NOTIFICATION}, {GS_WAITFOR_RECEIVED, GP_VS_ANNOUNCEMENT_NOTIFICATION}}, 0, 0},
  };
  for (const auto& c : cases) {
    p_->waits.assign(c.steps.begin(), c.steps.end());
    gp_vs_delayed_error_notification_t de{};
    de.gs_return_code = c.delayedRc;
    p_->delayedErrorCb(&de);
    if (c.result < 0) {
      EXPECT_THROW(p_->waitForProtocolComplete(0), std::exception) << c.what;
    } else {
      EXPECT_EQ(p_->waitForProtocolComplete(0), c.result) << c.what;
    }
  }
}

// Proposals: a collision is sent again after 100 ms + 3 ms a member until 360 s are spent; a
// non-member is refused 2632-069, and so is an update with no payload and no current domain.
TEST_F(Group, ProposalsCollideRetryAndRefuse) {
  p_->members = {{0, 1}, {0, 2}, {0, 3}};
  p_->sendRcs = {GP_VS_COLLIDE, GP_VS_COLLIDE, 0};
  p_->waits = {{vorn_gscl_V1::GS_WAITFOR_RECEIVED, GP_VS_APPROVED_NOTIFICATION, 1}};
  EXPECT_EQ(p_->send_message_proposal(StopDomainRequest, 0, nullptr, 0), 0);
  EXPECT_EQ(p_->sent.size(), 3u);
  EXPECT_EQ(p_->slept, 2 * 109000);
  EXPECT_EQ(p_->sent[0].size(), kGroupMsgHdrLen);

  p_->sent.clear();
  p_->slept = 0;
  p_->sendRcs.assign(4000, GP_VS_COLLIDE);
  EXPECT_THROW(p_->send_message_proposal(StopDomainRequest, 0, nullptr, 0), vorn_rmf::RMOperError);
  EXPECT_GE(p_->slept, 360000000LL);

  auto refusal = [&](int request) {
    try {
      p_->send_message_proposal(request, 0, nullptr, 0);
    } catch (const vorn_base::CErrorException& e) {
      return FakeProvider::errorText(e.getError()).substr(0, 8);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("sent");
  };
  p_->sendRcs = {GP_VS_NOT_A_MEMBER};
  p_->sent.clear();
  p_->state = vorn_gscl_V1::GS_IDLE;
  EXPECT_EQ(refusal(StopDomainRequest), "2632-069");
  pCurrentDomain = nullptr;
  p_->sent.clear();
  EXPECT_EQ(refusal(UpdateConfigRequest_NoTopology), "2632-069");
  EXPECT_TRUE(p_->sent.empty());
}

// A node-state proposal sends this node's bits 1 and 2 whatever its caller passes.
TEST_F(Group, NodeStateProposalCarriesThisNodesBits) {
  p_->me = {0, 1};
  p_->setMembership(1);
  p_->connected = false;
  p_->waits = {{vorn_gscl_V1::GS_WAITFOR_RECEIVED, GP_VS_APPROVED_NOTIFICATION, 1}};
  const uint8_t junk = 0xff;
  EXPECT_EQ(p_->send_message_proposal(InformNodeStateChange, 1, &junk, 0), 0);
  ASSERT_EQ(p_->sent.size(), 1u);
  GroupMsgSegment seg;
  PGMsgFault f;
  ASSERT_TRUE(readGroupMsgSegment(p_->sent[0].data(), p_->sent[0].size(), seg, &f));
  ASSERT_EQ(seg.data.size(), 1u);
  EXPECT_EQ(seg.data[0], NODESTATE_KVQ_NOT_CONNECTED);
}

// A join that group services refuses for a member of the same instance is tried again on a new
// connection; a client not set up ends the daemon for a restart.
TEST_F(Group, JoinRetriesOnANewConnection) {
  p_->joinRcs = {0, 0};
  p_->state = vorn_gscl_V1::GS_JOINING;
  p_->waits = {{vorn_gscl_V1::GS_WAITFOR_RECEIVED, GP_VS_DELAYED_ERROR_NOTIFICATION, 0},
               {vorn_gscl_V1::GS_WAITFOR_RECEIVED, GP_VS_APPROVED_NOTIFICATION, 1, vorn_gscl_V1::GS_IAM_JOINED}};
  gp_vs_delayed_error_notification_t de{};
  de.gs_return_code = GP_VS_DUPLICATE_INSTANCE_NUMBER;
  p_->delayedErrorCb(&de);
  EXPECT_EQ(p_->joinGroup(), 0);
  EXPECT_EQ(p_->joins, 2);
  EXPECT_EQ(p_->reconnects, 1);

  FakeProvider q(cp_->getGSController());
  q.joinRcs = {GP_VS_NO_INIT};
  q.state = vorn_gscl_V1::GS_IDLE;
  EXPECT_EQ(q.joinGroup(), GP_VS_NO_INIT);
  EXPECT_EQ(q.restarts, std::vector<int>{DOMAINRM_EXIT_GS_ER});

  FakeProvider r(cp_->getGSController());
  r.joinRcs = {GP_VS_BAD_ARGUMENT};
  try {
    r.joinGroup();
    ADD_FAILURE();
  } catch (const vorn_base::CErrorException& e) {
    EXPECT_EQ(FakeProvider::errorText(e.getError()).substr(0, 8), "2632-070");
  }
}

// The end of group services protects critical resources first and always ends the daemon.
TEST_F(Group, GroupServicesEndRestartsTheDaemon) {
  gp_vs_announcement_notification_t a{};
  a.gs_summary_code = GP_VS_PROVIDER_IS_SLOW;
  p_->announcementCb(&a);
  EXPECT_TRUE(p_->restarts.empty());
  a.gs_summary_code = GP_VS_GROUP_SERVICES_HAS_DIED_HORRIBLY;
  p_->announcementCb(&a);
  EXPECT_EQ(p_->restarts, std::vector<int>{DOMAINRM_EXIT_GS_ER});
}

// Responsiveness records by kind, from the communication groups' sensitivity and period.
TEST(GroupControl, ResponsivenessRecordsByKind) {
  const struct {
    int kind, sens, period;
    uint32_t type, interval;
    uint16_t limit;
  } cases[] = {
      {DOMRM_GS_NO_RESPONSIVENESS, 4, 1, 0, 0, 0},
      {DOMRM_GS_CRIT_RESPONSIVENESS, 0, 0, 0x4010001, 4, 16},
      {DOMRM_GS_NO_CRIT_RESPONSIVENESS, 0, 0, 0x1000001, 64, 256},
      {DOMRM_GS_AUTO_CLEAR_BLOCKAGE, 2, 3, 0x8010001, 96, 384},
      {DOMRM_GS_NO_CRIT_RESPONSIVENESS, 30, 30, 0x1000001, 14400, 57600},
      {DOMRM_GS_NO_CRIT_RESPONSIVENESS, 100, 30, 0x1000001, 48000, 65535},  // capped
  };
  for (const auto& c : cases) {
    gp_vs_responsiveness_t r{7, 7, 7};
    convert_to_resp_interval_timeout(c.kind, &r, c.sens, c.period);
    EXPECT_EQ(r.gs_responsiveness_type, c.type) << c.kind;
    EXPECT_EQ(r.gs_interval, c.interval) << c.kind;
    EXPECT_EQ(r.gs_response_time_limit, c.limit) << c.kind;
  }
  gp_vs_responsiveness_t r{7, 8, 9};
  convert_to_resp_interval_timeout(9, &r, 1, 1);
  EXPECT_EQ(r.gs_interval, 8u);

  DomainRMController c(nullptr);
  c.setGSResponsiveness(DOMRM_GS_NO_CRIT_RESPONSIVENESS, 0, 0);
  c.setGSResponsiveness(DOMRM_GS_SAME_TYPE_RESPONSIVENESS, 0, 0);
  gp_vs_responsiveness_t got{};
  c.getResponsiveness(got);
  EXPECT_EQ(got.gs_responsiveness_type, 0x1000001u);
  EXPECT_EQ(c.getResponsiveType(), DOMRM_GS_NO_CRIT_RESPONSIVENESS);
}

// Domain events: only this sub-domain's coordinator acts, one event at a time.
TEST_F(Group, DomainEventsOfThisSubDomainOneAtATime) {
  class Recording : public DomainRMController {
   public:
    using DomainRMController::DomainRMController;
    int dissolved = 0;

   protected:
    int gsDissolveDomain(const gp_vs_domain_spec_t&) override { return ++dissolved, 0; }
  } c(cp_.get());
  gp_vs_domain_control_notification_t n{};
  n.gs_domain_control_type = 2;
  n.gs_own.gs_node_number = uint32_t(cp_->getNodeNumber()) + 1;
  c.domainControlCb(&n);
  EXPECT_FALSE(c.domainEventPending());
  n.gs_domain_control_type = 3;
  n.gs_own.gs_node_number = uint32_t(cp_->getNodeNumber());
  c.domainControlCb(&n);
  EXPECT_FALSE(c.domainEventPending());
  n.gs_domain_control_type = 1;
  c.domainControlCb(&n);  // runs at once on the scheduler; negotiateMerge undecided: nothing dissolved
  for (int i = 0; i < 100 && c.domainEventPending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(c.domainEventPending());
  EXPECT_EQ(c.dissolved, 0);
  PeerDomainRccp* keep = pPeerDomainRccp;
  pPeerDomainRccp = nullptr;
  c.domainControlCb(&n);
  EXPECT_FALSE(c.domainEventPending());
  pPeerDomainRccp = keep;
}

// Subscribers: the adapter list in either form, read under its mutex while notifications
// replace it; host leaves clear the node's bit; the quorum group's value; a group that does
// not exist yet is subscribed again later, and not once the subscription is unwanted.
TEST_F(Group, SubscribersKeepMembershipsAndQuorumState) {
  DomainRMSubscriber* adapters = cp_->getAdapterMembershipSubscriber();
  auto addr = [](const char* text) {
    gp_vs_ip_addr a{};
    inet_pton(AF_INET, text, a.gs_bytes);
    return a;
  };
  // Per knet link (two addresses of node 1), then per host after a restart.
  std::vector<gp_vs_ip_addr> perLink = {addr("10.1.0.1"), addr("10.1.1.1"), addr("10.1.0.2")};
  std::vector<gp_vs_ip_addr> perHost = {addr("10.1.0.2"), addr("10.1.0.1")};
  for (auto* list : {&perLink, &perHost}) {
    gp_vs_subscription_notification_t s{};
    s.gs_subscription_type = GP_VS_SUBSCRIBE_MEMBERSHIP;
    s.gs_full_adapter_membership = {uint32_t(list->size()), list->data()};
    adapters->subscribeCb(&s);
    EXPECT_EQ(adapters->IsIPAddrInMembership("10.1.0.2"), 1);
    EXPECT_EQ(adapters->IsIPAddrInMembership("10.1.1.1"), list == &perLink ? 1 : 0);
  }
  {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop) adapters->IsIPAddrInMembership("10.1.0.1");
    });
    for (int i = 0; i < 2000; ++i) {
      gp_vs_subscription_notification_t s{};
      s.gs_subscription_type = GP_VS_SUBSCRIBE_MEMBERSHIP;
      s.gs_full_adapter_membership = {uint32_t(i % 2 ? perLink.size() : 0), perLink.data()};
      adapters->subscribeCb(&s);
    }
    stop = true;
    reader.join();
  }
  gp_vs_subscription_notification_t empty{};
  empty.gs_subscription_type = GP_VS_SUBSCRIBE_MEMBERSHIP;
  adapters->subscribeCb(&empty);
  EXPECT_EQ(adapters->adapterCount(), 0u);
  EXPECT_EQ(adapters->IsIPAddrInMembership("10.1.0.2"), 0);

  // Host membership goes to the control point's provider.
  DomainRMProvider* p = cp_->getGroupProvider();
  std::vector<gp_vs_provider_t> hosts = {{0, 1}, {0, 2}};
  gp_vs_subscription_notification_t h{};
  h.gs_subscription_type = GP_VS_SUBSCRIBE_MEMBERSHIP;
  h.gs_full_membership = {2, hosts.data()};
  cp_->getHostMembershipSubscriber()->subscribeCb(&h);
  EXPECT_EQ(p->testHostMembership(2), 1);
  h.gs_subscription_type = GP_VS_SUBSCRIBE_LEAVES;
  h.gs_changing_membership = {1, hosts.data() + 1};
  cp_->getHostMembershipSubscriber()->subscribeCb(&h);
  EXPECT_EQ(p->testHostMembership(2), 0);
  EXPECT_EQ(p->testHostMembership(1), 1);

  // The quorum group's value.
  QuorumSubscriber* q = cp_->getQuorumSubscriber();
  uint8_t v[32] = {'V', 'N', 'Q', 'G', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
  gp_vs_subscription_notification_t s{};
  s.gs_subscription_type = GP_VS_SUBSCRIBE_STATE;
  s.gs_state_value = {32, v};
  q->subscribeCb(&s);
  EXPECT_EQ(q->getReportedQuorumState(), VNQM_HAS_QUORUM);
  EXPECT_EQ(q->getReportedOwnerNode(), 2);
  s.gs_state_value = {31, v};
  q->subscribeCb(&s);
  EXPECT_EQ(q->getReportedQuorumState(), VNQM_PENDING_QUORUM);

  // A delayed 10 on a subscriber nobody wants subscribes nothing.
  gp_vs_delayed_error_notification_t de{};
  de.gs_return_code = GP_VS_UNKNOWN_GROUP;
  q->delayedErrorCb(&de);
  GroupSubscriber::stubDoSubscribe(q);
  EXPECT_EQ(q->getClientState(), vorn_gscl_V1::GS_IDLE);
  EXPECT_EQ(q->unsubscribeGroup(), 0);  // idle: group services not asked
}

// What a bad message does on the dispatch thread: nothing that would end the daemon.
TEST_F(Group, BadMessagesStayInsideTheCallbacks) {
  nodeClass(1);
  const std::vector<std::vector<uint8_t>> bad = {{}, {0}, {1, 0, 0, 0, 9, 0, 0, 0}, std::vector<uint8_t>(40, 0xff),
                                                 segment(InformOpQuorumState, {1, 2})};
  for (const auto& m : bad) {
    Note a(GP_VS_PROVIDER_MESSAGE, providerU32(2));
    a.withMessage(m).onePhase();
    EXPECT_NO_THROW(p_->approvedCb(a.get()));
    Note b(GP_VS_PROVIDER_MESSAGE, providerU32(2));
    b.withMessage(m);
    EXPECT_NO_THROW(p_->approvedCb(b.get()));  // no reassembly state
    EXPECT_NO_THROW(p_->rejectedCb(b.get()));
    EXPECT_NO_THROW(p_->nPhaseCb(b.get()));
  }
}

}  // namespace

namespace {

// The daemon's own failure inside a callback (not a message it refuses) still ends it with 2,
// after template 16, so that the controller starts it again.
TEST_F(Group, DispatchThreadEndsTheDaemonOnItsOwnFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the control point's scheduler runs
  class Throwing : public DomainRMController {
   public:
    using DomainRMController::DomainRMController;
    int dispatch(int) override { throw vorn_rmf::RMOperError("test", __LINE__, __FILE__, "step", 5); }
  };
  // The child ends with _exit, past every destructor: it names the run root its own set-up made
  // in a file of ours, and we remove that root.
  const std::string note = root_.path() + "/death_root";  // the parent's root
  setenv("DRM_DEATH_ROOT_NOTE", note.c_str(), 0);  // the child runs this body again: keep ours
  EXPECT_EXIT(
      {
        if (const char* f = std::getenv("DRM_DEATH_ROOT_NOTE")) {
          if (std::FILE* o = std::fopen(f, "w")) {
            std::fputs(root_.path().c_str(), o);
            std::fclose(o);
          }
        }
        Throwing c(cp_.get());
        DomainRMGroupThread t(&c);
        t.run(nullptr);
      },
      ::testing::ExitedWithCode(2), "");
  unsetenv("DRM_DEATH_ROOT_NOTE");
  if (std::FILE* i = std::fopen(note.c_str(), "r")) {  // only the parent gets here
    char child[4096] = "";
    if (std::fgets(child, sizeof child, i) && std::string(child).rfind("/tmp/drm_domain.", 0) == 0 &&
        child != root_.path()) {
      std::error_code ec;
      std::filesystem::remove_all(child, ec);
    }
    std::fclose(i);
  }
}

}  // namespace

namespace {

// An approved stop of nodes: a node not in the list changes nothing; a listed node leaves the
// group and, its offline failing here (another state change holds the thread), ends for a
// restart with both domain files local-only.
TEST_F(Group, ApprovedStopOfNodesLeavesOnlyTheListed) {
  nodeClass(3);
  p_->me = {0, 1};
  p_->members = {{0, 1}, {0, 2}, {0, 3}};
  Note j(GP_VS_JOIN, providerU32(1));
  j.withProviders({{0, 1}, {0, 2}, {0, 3}}, {{0, 1}});
  p_->approvedCb(j.get());
  auto approve = [&](std::vector<int32_t> nodes) {
    const std::vector<uint8_t> m = segment(StopMultipleNodesRequest_Force, drmtest::nodeList(nodes));
    message(m);
    Note a(GP_VS_PROVIDER_MESSAGE, providerU32(2));
    a.withMessage(m);
    p_->approvedCb(a.get());
  };
  approve({2, 3});
  EXPECT_EQ(p_->goodbyes, 0);
  ASSERT_NE(cls_->setStateChange(), nullptr);
  EXPECT_THROW(approve({3, 1}), drmtest::Ended);
  cls_->clearStateChange();
  EXPECT_EQ(p_->goodbyes, 1);
  std::string current;
  ASSERT_EQ(vn::read_file(vn::root_path("/var/vn/cfg/current_cluster"), current, 64), 0);
  EXPECT_EQ(current, "IW\n");
}

}  // namespace
