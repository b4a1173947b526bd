// The peer group's handling of what group services reports, fed in as notifications: which
// vote each protocol gets, what an approved join or a failure does to the peer-domain entries
// and the peer count, and what is dropped (foreign tokens, lists that are not the group's,
// values that are not ours). No group-services daemon runs here: votes fail with "not set up"
// and are logged, which the cases do not look at.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvqd.h"
#include "kvqd_env.h"
#include "kvqd_gsi.h"
#include "kvqd_peer.h"
#include "kvqd_utils_node.h"
#include "test_root.h"
#include "vn/di.h"

namespace {

constexpr gp_vs_token_t kToken = 7;
constexpr uint16_t kLocal = 1;

std::vector<gp_vs_provider_t> provs(std::initializer_list<std::pair<uint16_t, uint16_t>> l) {
  std::vector<gp_vs_provider_t> v;
  for (auto [node, inst] : l) v.push_back({inst, node});
  return v;
}

struct Note {
  gp_vs_n_phase_notification_t n{};
  std::vector<gp_vs_provider_t> cur, chg;
  std::vector<uint32_t> reasons;
  std::vector<unsigned char> state;
  Note(uint32_t ntype, uint32_t ptype, std::vector<gp_vs_provider_t> c, std::vector<gp_vs_provider_t> j,
       uint32_t by = 0xffffffffu)
      : cur(std::move(c)), chg(std::move(j)) {
    n.gs_header.gs_notification_type = ntype;
    n.gs_header.gs_token = kToken;
    n.gs_protocol_type = ptype;
    n.gs_proposal.gs_protocol_type = ptype;
    n.gs_proposal.gs_proposed_by = by;
    for (size_t i = 0; i < chg.size(); ++i) reasons.push_back(1);
    fix();
  }
  void fix() {
    gp_vs_proposal_t &p = n.gs_proposal;
    p.gs_current_providers = {static_cast<uint32_t>(cur.size()), cur.data()};
    p.gs_changing_providers = {static_cast<uint32_t>(chg.size()), chg.data()};
    p.gs_leave_code_count = static_cast<uint32_t>(reasons.size());
    p.gs_leave_codes = reasons.data();
    p.gs_current_state_value = {static_cast<uint32_t>(state.size()), state.empty() ? nullptr : state.data()};
  }
};

uint16_t status(uint16_t node) { return node_entry(domain_entry(0), node)->flags; }
uint32_t peers() { return cluster_domain_info[0].nodes_up; }

class Gsi : public ::testing::Test {
 protected:
  void SetUp() override {
    init_cluster_domain_info();
    std::strcpy(cluster_id, "Dom");
    node_ID = 0x100 + kLocal;
    node_number_SR = kLocal;
    ASSERT_EQ(std::system(("mkdir -p " + KvqdRootEnv::root() + "/var/vn/Dom/cfg").c_str()), 0);
    vn::di::Table t;
    t.type = vn::di::kPeerNodes;
    for (uint16_t n : {1, 2, 3, 4}) {
      vn::di::OwnedEntry e;
      e.node_id = 0x100 + n;
      e.node_number = n;
      e.names = {std::string("n").append(std::to_string(n))};
      t.add(e);
    }
    ASSERT_EQ(vn::di::write_table_file(KvqdRootEnv::root() + "/var/vn/Dom/cfg/vnkvq.srcntbl", t), 0);
    kvqd_flags = KVQD_F_SR;
    dcfg_init_sr_domain();
    ASSERT_TRUE(kvqd_flags & KVQD_F_SR);
    gsi_reset();
    gsi_test_set_token(kToken);
  }
  void TearDown() override {
    dcfg_reset();
    gsi_reset();
    kvqd_flags = 0;
  }
  // This broker's own join approved with the given members (ourselves among the joiners).
  void joined(std::vector<gp_vs_provider_t> members, std::vector<unsigned char> state = {1, 1, 0, 0, '0', '0', '0', '2', 0}) {
    Note a(GP_VS_APPROVED_NOTIFICATION, GP_VS_JOIN, members, provs({{kLocal, 16}}));
    a.state = std::move(state);
    a.fix();
    gsi_approve_cb(&a.n);
  }
};

TEST_F(Gsi, VotesByProtocolAndStanding) {
  struct {
    const char *what;
    bool member;
    uint32_t ptype;
    std::vector<gp_vs_provider_t> joiners;
    std::vector<unsigned char> group_state;
    gsi_vote_rec_t vote;
  } cases[] = {
      {"first joiner proposes the value", false, GP_VS_JOIN, provs({{kLocal, 16}}), {}, {1, 1, 0}},
      {"joiner of a group whose value starts with 0", false, GP_VS_JOIN, provs({{kLocal, 16}}), {0, 9}, {1, 1, 0}},
      {"later joiner copies", false, GP_VS_JOIN, provs({{kLocal, 16}}), {1, 1}, {1, 0, 0}},
      {"member: joiner in the table", true, GP_VS_JOIN, provs({{3, 16}}), {1}, {1, 0, 0}},
      {"member: joiner at an older level", true, GP_VS_JOIN, provs({{3, 15}}), {1}, {1, 0, 0}},
      {"member: joiner missing from the table", true, GP_VS_JOIN, provs({{3, 16}, {9, 16}}), {1}, {3, 0, 0}},
      {"failure", true, GP_VS_FAILURE_LEAVE, provs({{3, 16}}), {1}, {1, 0, 1}},
      {"leave", true, GP_VS_LEAVE, provs({{3, 16}}), {1}, {1, 0, 1}},
      {"state value change", true, GP_VS_CHANGE_STATE_VALUE, {}, {1}, {1, 0, 1}},
      {"provider message", true, GP_VS_PROVIDER_MESSAGE, {}, {1}, {3, 0, 0}},
      {"expel", true, GP_VS_EXPEL, provs({{3, 16}}), {1}, {3, 0, 0}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    gsi_reset();
    gsi_test_set_token(kToken);
    if (c.member) joined(provs({{kLocal, 16}, {2, 16}}));
    Note n(GP_VS_N_PHASE_NOTIFICATION, c.ptype, provs({{2, 16}}), c.joiners);
    n.state = c.group_state;
    n.fix();
    gsi_last_vote = {99, 99, 99};
    gsi_nphase_cb(&n.n);
    EXPECT_EQ(gsi_last_vote.vote, c.vote.vote);
    EXPECT_EQ(gsi_last_vote.with_state, c.vote.with_state);
    EXPECT_EQ(gsi_last_vote.default_vote, c.vote.default_vote);
  }
}

TEST_F(Gsi, ProposedValueCarriesTheNodeNumber) {
  unsigned char v[GSI_STATE_LEN];
  gsi_make_state_value(v);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 1);
  EXPECT_EQ(v[2], 0);
  EXPECT_EQ(v[3], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(v + 4)), "0001");
  EXPECT_EQ(v[8], 0);
  EXPECT_EQ(v[40], 0) << "the version text ends inside its field";
}

// The own approval: provider id, membership flag, the group's value, every listed peer up.
TEST_F(Gsi, OwnJoinTakesTheGroupAndItsValue) {
  joined(provs({{kLocal, 16}, {2, 16}, {3, 15}}));
  EXPECT_EQ(kvqd_provider_ID, (uint32_t{kLocal} << 16) | 16);
  EXPECT_TRUE(kvqd_flags & KVQD_F_PD_ONLINE);
  EXPECT_EQ(peers(), 2u);
  EXPECT_EQ(status(2), GSI_NODE_MEMBER);
  EXPECT_EQ(status(3), GSI_NODE_MEMBER | GSI_NODE_OLD_LEVEL);
  EXPECT_EQ(node_entry(domain_entry(0), 3)->dfl, 15);
  EXPECT_EQ(cur_group_state_length, 9u);
  char pinst[6], cdb[33];
  gsi_group_state_texts(pinst, cdb);
  EXPECT_STREQ(pinst, "0002");
  EXPECT_STREQ(cdb, "");
  // The same member again at the current level: no second count, the old-level mark goes.
  Note again(GP_VS_APPROVED_NOTIFICATION, GP_VS_JOIN, provs({{kLocal, 16}, {2, 16}}), provs({{3, 16}}));
  gsi_approve_cb(&again.n);
  EXPECT_EQ(peers(), 2u);
  EXPECT_EQ(status(3), GSI_NODE_MEMBER);
}

// The value comes from another broker: an empty one is taken as empty, a long one without any
// NUL is shown cut at its fields' ends.
TEST_F(Gsi, GroupValueIsBoundedWhereverItComesFrom) {
  struct {
    const char *what;
    std::vector<unsigned char> value;
    uint32_t kept;
    const char *pinst, *cdb;
  } cases[] = {
      {"empty", {}, 0, "", ""},
      {"shorter than the texts", {1, 1, 0, 0, '7'}, 5, "7", ""},
      {"no NUL anywhere", std::vector<unsigned char>(300, 'x'), 256, "xxxxx", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    gsi_reset();
    gsi_test_set_token(kToken);
    joined(provs({{kLocal, 16}}), c.value);
    EXPECT_EQ(kvqd_provider_ID != 0, true);
    EXPECT_EQ(cur_group_state_length, c.kept);
    char pinst[6], cdb[33];
    gsi_group_state_texts(pinst, cdb);
    EXPECT_STREQ(pinst, c.pinst);
    EXPECT_STREQ(cdb, c.cdb);
  }
}

// A member the local table lacks: the group and the mode stay, a log line names it.
TEST_F(Gsi, ApprovedJoinOfAnUnknownNodeIsKeptAndLogged) {
  joined(provs({{kLocal, 16}, {2, 16}}));
  testing::internal::CaptureStderr();
  Note j(GP_VS_APPROVED_NOTIFICATION, GP_VS_JOIN, provs({{kLocal, 16}, {2, 16}}), provs({{9, 16}, {3, 16}}));
  gsi_approve_cb(&j.n);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("approved node 9, which the peer-domain table does not list"), std::string::npos) << err;
  EXPECT_TRUE(kvqd_flags & KVQD_F_SR);
  EXPECT_TRUE(kvqd_flags & KVQD_F_PD_ONLINE);
  EXPECT_EQ(status(3), GSI_NODE_MEMBER);
  EXPECT_EQ(peers(), 2u);
}

TEST_F(Gsi, FailuresTurnMembersDown) {
  joined(provs({{kLocal, 16}, {2, 16}, {3, 16}}));
  struct {
    const char *what;
    uint32_t by;
    std::vector<gp_vs_provider_t> gone;
    uint16_t s2, s3;
    uint32_t peers;
  } cases[] = {
      {"not proposed by group services: logged only", 0x20010, provs({{2, 16}}), 0x1, 0x1, 2},
      {"member 2 failed", 0xffffffffu, provs({{2, 16}}), 0x2, 0x1, 1},
      {"2 again (no longer a member): its failed mark clears", 0xffffffffu, provs({{2, 16}}), 0x0, 0x1, 1},
      {"the local node and an unknown one are passed over", 0xffffffffu, provs({{kLocal, 16}, {9, 16}}), 0x0, 0x1, 1},
      {"empty list", 0xffffffffu, {}, 0x0, 0x1, 1},
      {"member 3 failed", 0xffffffffu, provs({{3, 16}}), 0x0, 0x2, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Note f(GP_VS_APPROVED_NOTIFICATION, GP_VS_FAILURE_LEAVE, provs({{kLocal, 16}}), c.gone, c.by);
    gsi_approve_cb(&f.n);
    EXPECT_EQ(status(2), c.s2);
    EXPECT_EQ(status(3), c.s3);
    EXPECT_EQ(peers(), c.peers);
  }
}

// A goodbye comes proposed by the provider that leaves: taken like a failure; one proposed by
// another member is only logged.
TEST_F(Gsi, AGoodbyeIsProposedByTheLeaver) {
  joined(provs({{kLocal, 16}, {2, 16}, {3, 16}}));
  struct {
    const char *what;
    uint32_t by;
    uint16_t s3;
    uint32_t peers;
  } cases[] = {
      {"proposed by member 2: logged only", 0x20010, 0x1, 2},
      {"proposed by 3 itself", 0x30010, 0x2, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Note f(GP_VS_APPROVED_NOTIFICATION, GP_VS_LEAVE, provs({{kLocal, 16}, {2, 16}}), provs({{3, 16}}), c.by);
    gsi_approve_cb(&f.n);
    EXPECT_EQ(status(2), GSI_NODE_MEMBER);
    EXPECT_EQ(status(3), c.s3);
    EXPECT_EQ(peers(), c.peers);
  }
}

// A member reported as not responding counts as failed; a foreign token or a notification of
// another kind changes nothing.
TEST_F(Gsi, AnnouncementsAndForeignNotifications) {
  joined(provs({{kLocal, 16}, {2, 16}, {3, 16}}));
  std::vector<gp_vs_provider_t> slow = provs({{2, 16}});
  gp_vs_announcement_notification_t a{};
  a.gs_header = {GP_VS_ANNOUNCEMENT_NOTIFICATION, kToken + 1};
  a.gs_summary_code = GP_VS_PROVIDER_NOT_RESPONDING;
  a.gs_providers = {1, slow.data()};
  gsi_announce_cb(&a);
  EXPECT_EQ(status(2), GSI_NODE_MEMBER) << "another group's";
  a.gs_header.gs_token = kToken;
  a.gs_summary_code = 0x1;
  gsi_announce_cb(&a);
  EXPECT_EQ(status(2), GSI_NODE_MEMBER) << "not a responsiveness announcement";
  testing::internal::CaptureStderr();
  a.gs_summary_code = GP_VS_PROVIDER_IS_SLOW;
  gsi_announce_cb(&a);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("2610-219 The peer daemon on node n2 is not responding to Group Services."), std::string::npos) << err;
  EXPECT_EQ(status(2), GSI_NODE_FAILED);
  EXPECT_EQ(peers(), 1u);

  Note other(GP_VS_N_PHASE_NOTIFICATION, GP_VS_FAILURE_LEAVE, provs({{kLocal, 16}}), provs({{3, 16}}));
  gsi_approve_cb(&other.n);  // an n-phase handed to the approval callback
  other.n.gs_header.gs_notification_type = GP_VS_APPROVED_NOTIFICATION;
  other.n.gs_header.gs_token = kToken + 1;
  gsi_approve_cb(&other.n);
  other.n.gs_header.gs_token = kToken;
  other.n.gs_proposal.gs_protocol_type = 99;
  gsi_approve_cb(&other.n);
  EXPECT_EQ(status(3), GSI_NODE_MEMBER);
}

// A rejected join that names this member among its joiners: its side of a merge was refused,
// so it is outside the group; its peers are down and it is no member until it joins again.
TEST_F(Gsi, SideRefusedAtAMergeIsOutsideTheGroup) {
  joined(provs({{kLocal, 16}, {2, 16}, {3, 16}}));
  ASSERT_EQ(peers(), 2u);
  Note r(GP_VS_REJECTED_NOTIFICATION, GP_VS_JOIN, provs({{2, 16}}), provs({{kLocal, 16}, {3, 16}}), 0x20010);
  gsi_reject_cb(&r.n);
  EXPECT_EQ(kvqd_provider_ID, 0u);
  EXPECT_FALSE(kvqd_flags & KVQD_F_PD_ONLINE);
  EXPECT_EQ(peers(), 0u);
  EXPECT_TRUE(status(2) & GSI_NODE_FAILED);
  EXPECT_TRUE(status(3) & GSI_NODE_FAILED);
  // Another member's rejected join changes nothing.
  joined(provs({{kLocal, 16}, {2, 16}}));
  Note other(GP_VS_REJECTED_NOTIFICATION, GP_VS_JOIN, provs({{kLocal, 16}, {2, 16}}), provs({{3, 16}}), 0x30010);
  gsi_reject_cb(&other.n);
  EXPECT_NE(kvqd_provider_ID, 0u);
  EXPECT_EQ(peers(), 1u);
}

}  // namespace
