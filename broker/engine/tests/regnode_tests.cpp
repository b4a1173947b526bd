// Registrations across nodes, played through the peer layer's double: match-set resources
// routed to their nodes, registrations not sent twice, refresh marks, node and level errors
// announced once, resources of a departed node, scheduled redirects of registrations, and the
// remote and partial unregisters.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "block_kit.h"
#include "kvqd_cmdutils.h"
#include "kvqd_engine_later.h"
#include "kvqd_evgn.h"
#include "kvqd_reg.h"
#include "kvqd_sami.h"
#include "remote_kit.h"

using namespace remote_kit;
using cmdtest::replies;

namespace {

constexpr uint16_t kRegByHandles = 4;
constexpr uint32_t kClass = 0x8u;

uint32_t u32_at(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v = 0;
  if (off + 4 <= b.size()) std::memcpy(&v, b.data() + off, 4);
  return v;
}
// The body of a peer command message: after the header and its four parts.
std::vector<uint8_t> body_of(const peerdbl::Sent &s) {
  const std::vector<uint8_t> &p = s.payload;
  const size_t at = 32 + u32_at(p, 16) + u32_at(p, 20) + u32_at(p, 24);
  return at <= p.size() ? std::vector<uint8_t>(p.begin() + at, p.end()) : std::vector<uint8_t>{};
}
uint8_t genus_of(const peerdbl::Sent &s) { return s.payload.size() > 4 ? s.payload[4] : 0xFF; }

class RegNodes : public Remote {
 protected:
  std::vector<cmd_trkng_blk_t *> regs;
  uint16_t lc_index = 0;

  void SetUp() override {
    Remote::SetUp();
    lc_index = save_ptr_get_index(&idxctrl_log_conn_cb, &session.lc);
  }
  void TearDown() override {
    for (cmd_trkng_blk_t *c : regs)
      if (live(c)) block_kit::drop_registration(c);
    free_internal();
    remove_ptr_for_index(&idxctrl_log_conn_cb, lc_index);
    Remote::TearDown();
  }
  // A registration recorded on the session, as local registration leaves it.
  cmd_trkng_blk_t *reg(uint32_t flags) {
    cmd_trkng_blk_t *c = block(flags, 64, 1, kRegByHandles, CTB_GENUS_EVENT_REG);
    block_kit::record_registration(&session.lc, c);
    regs.push_back(c);
    return c;
  }
  static event_reg_t *er(cmd_trkng_blk_t *c) { return static_cast<event_reg_t *>(c->genus_blk); }
  static rsrc_handle_cb_t *rec(const vn_resource_handle_t &rh) {
    rsrc_class_rt_t *rt = class_rt(cmdtest::C_FS);
    rsrc_handle_cb_t *spare = rhcb_new();
    rsrc_handle_cb_t *r = rh_find_or_insert(rt, &rh, &spare);
    if (spare) rhcb_free_spare(spare);
    return r;
  }
  // Match-set resources n = first..first+count-1 on `node`, answered by `from`.
  uint32_t match(cmd_trkng_blk_t *c, int kind, uint16_t node, uint32_t first, uint32_t count, uint32_t opts = 0,
                 uint16_t from = 0) {
    std::vector<vn_resource_handle_t> rhs;
    for (uint32_t i = 0; i < count; ++i) rhs.push_back(on_node(node, first + i));
    return reg_add_refresh_event_rsrc_handles(c, rhs.data(), count, kind, opts,
                                              peerdbl::PeerDouble::node_id(0, from ? from : node));
  }
  // A management domain of eight nodes, this one node 1, with peer domains alpha {2, 3} and
  // beta {4}.
  std::pair<mn_pd_blk_t *, mn_pd_blk_t *> managed() {
    peers.management_domain(8, 1);
    const int32_t a[] = {2, 3}, b[] = {4};
    return {mnpd_build_domain("alpha", cmdtest::kAlphaCid, a, 2), mnpd_build_domain("beta", cmdtest::kBetaCid, b, 1)};
  }
  // A resource of the registration sent to `node` (as a redirect or a peer-domain choice
  // leaves it on the remote list).
  rsrc_handle_cb_t *on_remote(cmd_trkng_blk_t *c, uint16_t node, uint32_t n, uint16_t flags) {
    rsrc_handle_cb_t *r = rec(on_node(node, n));
    reg_add_refresh_event_rsrc_list(c, &r, 1, 0, 0);
    if (flags & 0x80) reg_set_refresh_state(c, r, 0, nullptr);
    auto *&l = reinterpret_cast<rsrc_handle_list_t *&>(c->hlist[1]);
    if (!l) {
      l = alloc_rhcl(8);
      l->owner = c;
    }
    ++r->refs;
    l->entries[l->used++] = {r, 0, flags, node, 3};
    return r;
  }
  // Routes the registration's remote handles (the router's remote pass) and delivers them.
  void route(cmd_trkng_blk_t *c, const std::set<uint16_t> &down = {}) {
    take_routed_except_internal();
    send({c});
    peers.send(down);
  }
  // The daemon's own blocks the calls queued (unregisters), kept until the test ends.
  std::vector<cmd_trkng_blk_t *> internal;
  void take_routed_except_internal() {
    for (cmd_trkng_blk_t *c : take_routed())
      if (c->flags & CTB_F_INTERNAL) internal.push_back(c);
  }
  std::vector<cmd_trkng_blk_t *> internal_of(uint8_t genus) {
    take_routed_except_internal();
    std::vector<cmd_trkng_blk_t *> out;
    for (cmd_trkng_blk_t *c : internal)
      if (c->genus == genus) out.push_back(c);
    return out;
  }
  void free_internal() {
    take_routed_except_internal();
    for (cmd_trkng_blk_t *c : internal)
      if (c->eye_catcher == CTB_EYE) cmdtest::free_block(c);
    internal.clear();
  }
  std::vector<uint32_t> event_flags() const {
    std::vector<uint32_t> f;
    for (const cmdtest::Reply &r : replies) f.push_back(u32_at(r.bytes, 56));
    return f;
  }
};

// ---- match sets ---------------------------------------------------------------------------------

TEST_F(RegNodes, MatchSetKindsGiveEachResourceItsStateNodeAndEntry) {
  peers.peer_domain(4, 2);
  struct Case {
    int kind;
    uint8_t state;
    uint16_t entry_state;  // on the wire
  } cases[] = {{1, 0, 0x0}, {2, ERL_S_REFRESH_SENT, 0x1}, {3, ERL_S_REG_SENT, 0x2}, {4, ERL_S_REFRESH_SENT, 0x1}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.kind);
    peers.sent.clear();
    cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_NODES);
    EXPECT_EQ(match(c, k.kind, 3, 1, 2, 0x1), 2u);
    EXPECT_EQ(match(c, k.kind, 2, 9, 1, 0x1), 1u);  // this node's: the local list
    EXPECT_EQ(reg_erl_count(er(c)), 3u);
    EXPECT_EQ(reg_erl_pending(er(c)), k.state ? 3u : 0u);
    auto *local = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
    auto *remote = static_cast<rsrc_handle_list_t *>(c->hlist[1]);
    ASSERT_TRUE(local && remote);
    EXPECT_EQ(local->used, 1u);
    ASSERT_EQ(remote->used, 2u);
    EXPECT_EQ(remote->entries[0].node, 3u);
    EXPECT_TRUE(c->flags & CTB_F_ROUTING_QUEUED);
    route(c);
    ASSERT_EQ(peers.sent.size(), 1u);
    EXPECT_EQ(peers.sent[0].node, 3u);
    ASSERT_EQ(peers.sent[0].handles.size(), 2u);
    EXPECT_EQ(peers.sent[0].handles[1].state, k.entry_state);
    EXPECT_TRUE(check_node_in_reg_nlm(&er(c)->nodes, 3, ER_F_TARGETS));
  }
}

TEST_F(RegNodes, RefreshGenerationEndsWithAPartialUnregisterOfTheOlderResources) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_NODES);
  match(c, 3, 3, 1, 3);
  route(c);
  for (uint32_t g = reg_erl_generation(er(c)); g != 255; ++g) match(c, 4, 3, 1, 0, 0x1);
  ASSERT_EQ(reg_erl_generation(er(c)), 255u);
  // The first part at 255 starts generation 2, every resource held at 1; resource 2 still
  // matches, 1 and 3 do not.
  match(c, 4, 3, 2, 1, 0x1);
  EXPECT_EQ(reg_erl_generation(er(c)), 2u);
  EXPECT_TRUE(internal_of(10).empty());
  match(c, 4, 3, 2, 0, 0x2);
  EXPECT_EQ(reg_erl_count(er(c)), 1u);
  std::vector<cmd_trkng_blk_t *> pu = internal_of(10);
  ASSERT_EQ(pu.size(), 1u);
  peers.sent.clear();
  send({pu[0]});
  peers.send();
  ASSERT_EQ(peers.sent.size(), 1u);
  EXPECT_EQ(peers.sent[0].node, 3u);
  EXPECT_EQ(genus_of(peers.sent[0]), 10u);
  const std::vector<uint8_t> b = body_of(peers.sent[0]);
  EXPECT_EQ(u32_at(b, 8), c->seq);
  EXPECT_EQ(u32_at(b, 12), c->index);
  EXPECT_EQ(u32_at(b, 16), 1u);  // kind 1
  ASSERT_EQ(peers.sent[0].handles.size(), 2u);
  EXPECT_EQ(peers.sent[0].handles[0].rh.id[2], 1u);
  EXPECT_EQ(peers.sent[0].handles[1].rh.id[2], 3u);
}

TEST_F(RegNodes, SubdividedResourcesCarryTheirRefreshStateAndThoseThatLeftAreNotSent) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_NODES);
  match(c, 1, 3, 1, 3);
  reg_set_refresh_state(c, rec(on_node(3, 2)), 0, nullptr);  // pending a refresh
  rsrc_handle_cb_t *third = rec(on_node(3, 3));
  reg_remove_from_event_rsrc_list(c, &third, 1, 0);
  route(c);
  ASSERT_EQ(peers.sent.size(), 1u);
  ASSERT_EQ(peers.sent[0].handles.size(), 2u);
  EXPECT_EQ(peers.sent[0].handles[0].state, 0u);
  EXPECT_EQ(peers.sent[0].handles[1].state, 0x4u);
  EXPECT_EQ(internal_of(10).size(), 1u);  // the third's partial unregister
}

// ---- destinations -------------------------------------------------------------------------------

TEST_F(RegNodes, AClassRegistrationGoesOnlyToNodesThatDoNotHaveItWithItsRefreshMark) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_NODES | kClass);
  add_node_to_reg_nlm(&er(c)->nodes, 3, ER_F_TARGETS);
  add_node_to_reg_nlm(&er(c)->nodes, 4, ER_F_LEFT);  // announced gone: it refreshes there
  send({c});
  EXPECT_EQ(nodes_of(peers.sent), (std::vector<uint16_t>{1, 4}));
  ASSERT_EQ(peers.sent.size(), 2u);
  EXPECT_EQ(peers.sent[0].packets[0].refresh, 0u);
  EXPECT_EQ(peers.sent[1].packets[0].refresh, 1u);
  EXPECT_EQ(c->outstanding, 2u);  // one answer per destination
  peers.send();
  EXPECT_TRUE(check_node_in_reg_nlm(&er(c)->nodes, 1, ER_F_TARGETS));
  // Sent again after a node joined: only the new one.
  peers.sent.clear();
  send({c});
  EXPECT_TRUE(peers.sent.empty());
}

// ---- node errors --------------------------------------------------------------------------------

TEST_F(RegNodes, MonitoringSuspendedIsAnnouncedOnceAndTheResourceStillMovesHere) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_PEER_DOMAINS);
  rsrc_handle_cb_t *r = on_remote(c, 3, 1, 0x80);
  event_rsrc_cb_t *e = reg_erl_find(er(c), r);
  ASSERT_TRUE(e);
  e->state = ERL_S_REG_SENT;  // as sent
  route(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->node, 3u);  // served there since the registration went
  cmdtest::reset_recording();
  EXPECT_EQ(reg_node_error(c, 3, 0x40015, 1), 1u);
  EXPECT_EQ(e->node, 0u);
  EXPECT_EQ(e->state, ERL_S_REFRESH_PEND);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, 0x40015u);
  EXPECT_EQ(event_flags()[0], 0x800u);  // it was being registered there
  auto *local = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  ASSERT_TRUE(local && local->used == 1);
  EXPECT_EQ(local->entries[0].flags, 0x100u);  // back here, pending a refresh
  EXPECT_EQ(local->entries[0].hops, 1u);  // hop count 2, one less
  // Served by node 3 again, it fails again: no second event, but it moves again.
  e->node = 3;
  EXPECT_EQ(reg_node_error(c, 3, 0x40015, 1), 0u);
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(e->node, 0u);
  EXPECT_EQ(local->used, 2u);
  // Without the registration having gone to the node, a redirect mode does nothing.
  EXPECT_EQ(reg_node_error(c, 4, 0x40015, 1), 0u);
}

TEST_F(RegNodes, NodeErrorsOfClassRegistrationsByKind) {
  peers.peer_domain(4, 2);
  struct Case {
    uint32_t error;
    std::vector<uint32_t> sent;  // events of three calls for node 3
  } cases[] = {{0x40011, {1, 0, 0}}, {0x40017, {1, 1, 1}}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.error);
    cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_NODES | kClass);
    std::vector<uint32_t> got;
    for (int i = 0; i < 3; ++i) got.push_back(reg_node_error(c, 3, k.error, 0));
    EXPECT_EQ(got, k.sent);
  }
  // A node-left registration names the node.
  EXPECT_NE(replies.back().text.find("n3"), std::string::npos) << replies.back().text;
}

TEST_F(RegNodes, FunctionalLevelHoldsResourcesBackOnce) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_PEER_DOMAINS);
  match(c, 3, 3, 1, 2);
  take_routed_except_internal();
  uint8_t entries[2 * 24] = {};
  const vn_resource_handle_t a = on_node(3, 1), b = on_node(3, 2);
  std::memcpy(entries, &a, 20);
  std::memcpy(entries + 24, &b, 20);
  cmdtest::reset_recording();
  EXPECT_EQ(reg_node_dfl_error(c, 3, 0x4001B, entries, 2), 2u);
  EXPECT_EQ(reg_node_dfl_error(c, 3, 0x4001B, entries, 2), 0u);
  event_rsrc_cb_t *e = reg_erl_find(er(c), rec(a));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, ERL_S_REFRESH_PEND | ERL_S_HELD_BACK);
  EXPECT_EQ(replies[0].error, 0x4001Bu);
  EXPECT_EQ(event_flags()[0], 0x800u);
  // Class level, subdivided: once per node, which also counts as gone.
  cmd_trkng_blk_t *k = reg(SCOPE_PD | RT_NODES | kClass);
  EXPECT_EQ(reg_node_dfl_error(k, 3, 0x4001B, nullptr, 0), 1u);
  EXPECT_EQ(reg_node_dfl_error(k, 3, 0x4001B, nullptr, 0), 0u);
  EXPECT_TRUE(check_node_in_reg_nlm(&er(k)->nodes, 3, ER_F_LEFT));
}

TEST_F(RegNodes, ADepartedNodesResourcesLeaveEveryRegistrationWithAnEvent) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_NODES);
  match(c, 3, 3, 1, 2);
  match(c, 3, 4, 1, 1);
  route(c);
  ASSERT_TRUE(check_node_in_reg_nlm(&er(c)->nodes, 3, ER_F_TARGETS));
  cmdtest::reset_recording();
  reg_remove_node_rh_from_event_rsrc_list(0, 3, peerdbl::PeerDouble::node_id(0, 3), 0);
  EXPECT_EQ(reg_erl_count(er(c)), 1u);
  EXPECT_EQ(event_flags(), (std::vector<uint32_t>{0xA0, 0xA0}));
  EXPECT_FALSE(check_node_in_reg_nlm(&er(c)->nodes, 3, ER_F_TARGETS));
  EXPECT_TRUE(internal_of(10).empty());  // nothing to tell the node that left
}

TEST_F(RegNodes, ResourcesANewNodeServesAreSentToIt) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_NODES);
  match(c, 1, 3, 1, 2);
  match(c, 1, 4, 1, 1);
  route(c);
  reg_set_refresh_state(c, rec(on_node(3, 2)), 0, nullptr);
  peers.sent.clear();
  EXPECT_EQ(reg_scan_event_rsrc_list_for_send(0, c, 3, 0), 2u);
  route(c);
  ASSERT_EQ(peers.sent.size(), 1u);
  EXPECT_EQ(peers.sent[0].node, 3u);
  ASSERT_EQ(peers.sent[0].handles.size(), 2u);
  EXPECT_EQ(peers.sent[0].handles[1].state, 0x4u);
}

// ---- redirects ----------------------------------------------------------------------------------

TEST_F(RegNodes, AFailedNodesRegistrationIsMovedHereNotAnsweredAsANodeError) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_PEER_DOMAINS);
  rsrc_handle_cb_t *r = on_remote(c, 3, 1, 0x100);
  reg_set_refresh_state(c, r, 0, nullptr);
  route(c, {3});
  EXPECT_EQ(peers.node_errors, 0u);
  while (drain_sched()) {
  }
  EXPECT_EQ(peers.node_errors, 0u);
  auto *local = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  ASSERT_TRUE(local && local->used == 1);
  EXPECT_EQ(local->entries[0].rhcb, r);
  EXPECT_EQ(local->entries[0].flags, 0x100u);
  EXPECT_TRUE(c->flags & CTB_F_ROUTING_QUEUED);
  EXPECT_EQ(c->outstanding, 0u);
}

TEST_F(RegNodes, ARegistrationThatEndedMeanwhileGetsTheNodeError) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_PEER_DOMAINS | kClass);
  to_node(c, 3);
  route(c);
  ASSERT_EQ(peers.sent.size(), 1u);
  c->flags &= ~CTB_F_REGISTERED;
  peers.fail(0, true);
  EXPECT_EQ(peers.node_errors, 1u);
}

// ---- unregisters --------------------------------------------------------------------------------

TEST_F(RegNodes, RemoteUnregisterGoesToTheNodesThatHaveTheRegistration) {
  peers.peer_domain(4, 2);
  struct Case {
    std::vector<uint16_t> had;
    bool single;
  } cases[] = {{{}, false}, {{3}, true}, {{1, 4}, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.had.size());
    peers.sent.clear();
    cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_NODES);
    for (uint16_t n : k.had) add_node_to_reg_nlm(&er(c)->nodes, n, ER_F_TARGETS);
    cmd_trkng_blk_t *u = cmdu_make_runreg_cmd(c);
    if (k.had.empty()) {
      EXPECT_EQ(u, nullptr);
      continue;
    }
    ASSERT_TRUE(u);
    EXPECT_EQ(u->genus, CTB_GENUS_UNREG);
    EXPECT_EQ(bool(u->flags & CTB_F_UNREG_NODE), k.single);
    take_routed_except_internal();
    send({u});
    EXPECT_EQ(nodes_of(peers.sent), k.had);
    const std::vector<uint8_t> b = body_of(peers.sent[0]);
    EXPECT_EQ(u32_at(b, 4), 0x10000008u);
    EXPECT_EQ(u32_at(b, 12), c->index);
  }
}

TEST_F(RegNodes, PartialUnregisterSplitsLocalAndRemoteResources) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_NODES);
  match(c, 1, 2, 1, 1);
  match(c, 1, 3, 1, 2);
  take_routed_except_internal();
  std::vector<rsrc_handle_cb_t *> all = {rec(on_node(2, 1)), rec(on_node(3, 1)), rec(on_node(3, 2))};
  EXPECT_EQ(reg_remove_from_event_rsrc_list(c, all.data(), 3, 2), 3u);
  std::vector<cmd_trkng_blk_t *> pu = internal_of(10);
  ASSERT_EQ(pu.size(), 1u);
  auto *local = static_cast<rsrc_handle_list_t *>(pu[0]->hlist[0]);
  auto *remote = static_cast<rsrc_handle_list_t *>(pu[0]->hlist[1]);
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(local->used, 1u);
  EXPECT_EQ(remote->used, 2u);
  EXPECT_EQ(pu[0]->outstanding, 1u);  // the local list's answer
}

}  // namespace

namespace {

TEST_F(RegNodes, EndingASessionsRegistrationsUnregistersThemWhereTheyWent) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *sent = reg(SCOPE_PD | RT_NODES);
  add_node_to_reg_nlm(&er(sent)->nodes, 3, ER_F_TARGETS);
  reg(SCOPE_PD | RT_NODES);  // never went to another node
  reg_unreg_event_all(&session.lc);
  std::vector<cmd_trkng_blk_t *> u = internal_of(CTB_GENUS_UNREG);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(u[0]->select_data), 3u);
}

TEST_F(RegNodes, ARegistrationFoundServedElsewhereHereFollowsOrIsAnswered) {
  peers.peer_domain(4, 2);
  cmdtest::Session peer{22, LCCB_F_SCOPE_PD};
  peer.lc.socket = -1;
  struct Case {
    const char *name;
    uint32_t flags;
    bool from_peer;
    uint32_t error;     // of the one event, or
    bool retargeted;    // re-targeted at node 4 instead
  } cases[] = {
      {"not globalized", SCOPE_PD | RT_NODES, false, 0x40014, false},
      {"management domain", SCOPE_DM | RT_PEER_DOMAINS, false, 0x40014, false},
      {"a peer's", SCOPE_PD | RT_PEER_DOMAINS, true, 0, false},
      {"a client's, peer domain", SCOPE_PD | RT_PEER_DOMAINS, false, 0, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    cmdtest::reset_recording();
    cmd_trkng_blk_t *c = reg(k.flags);
    if (k.from_peer) c->session = &peer.lc;
    rsrc_handle_cb_t *r = rec(on_node(3, 7));
    reg_add_refresh_event_rsrc_list(c, &r, 1, 0, 0);
    take_routed_except_internal();
    cmdu_redirect_reg_cmd(c, 4, r);
    auto *remote = static_cast<rsrc_handle_list_t *>(c->hlist[1]);
    EXPECT_EQ(remote != nullptr, k.retargeted);
    if (k.retargeted) {
      EXPECT_EQ(remote->entries[0].node, 4u);
      EXPECT_TRUE(replies.empty());
    } else {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].error, k.error);
    }
    take_routed_except_internal();
    c->session = &session.lc;
  }
}

TEST_F(RegNodes, UndefinedResourcesLeaveClientRegistrationsByHandle) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_NODES);
  match(c, 1, 3, 1, 2);
  take_routed_except_internal();
  er(c)->preds_used = 1;  // instances assigned
  const vn_resource_handle_t gone = on_node(3, 2);
  cmdu_undefine_not(vqp_class(cmdtest::C_FS), reinterpret_cast<const uint8_t *>(&gone), 1);
  er(c)->preds_used = 0;
  EXPECT_EQ(reg_erl_count(er(c)), 1u);
  EXPECT_EQ(internal_of(10).size(), 1u);
}

}  // namespace

namespace {

// Found by the peer-registration fuzz target: a resource leaves the list (a match answer)
// while its registration is on the way to its node; delivery then named a resource the list
// no longer had, which ended the daemon.
TEST_F(RegNodes, AResourceThatLeftWhileItsRegistrationWasOnTheWayIsPassedOver) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_PEER_DOMAINS);
  rsrc_handle_cb_t *r = on_remote(c, 3, 1, 0x80);
  rsrc_handle_cb_t *kept = on_remote(c, 3, 2, 0x80);
  take_routed_except_internal();
  send({c});
  reg_remove_from_event_rsrc_list(c, &r, 1, 1);
  peers.send();
  event_rsrc_cb_t *e = reg_erl_find(er(c), kept);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->node, 3u);
  EXPECT_EQ(reg_erl_count(er(c)), 1u);
}

}  // namespace

namespace {

// An event of node 3 says the resource moved to node 4: it goes there with the state it had,
// no longer served by node 3; one the registration let go stays behind.
TEST_F(RegNodes, AnEventRedirectMovesTheResourceWithItsState) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_PEER_DOMAINS);
  rsrc_handle_cb_t *r = on_remote(c, 3, 1, 0x80);
  reg_erl_find(er(c), r)->state = ERL_S_REG_SENT;
  route(c);
  ASSERT_EQ(reg_erl_find(er(c), r)->node, 3u);
  int instance = 0;  // the record's instance (peer domain)
  r->u.inst = &instance;
  const auto to4 = peerdbl::PeerDouble::redirect_answer(peerdbl::PeerDouble::node_id(0, 4));
  const vn_resource_handle_t rh = r->rh;
  EXPECT_EQ(cmdu_redirect_event(c, to4.data(), static_cast<uint32_t>(to4.size()), &rh, -1), REDIR_OK);
  auto *remote = static_cast<rsrc_handle_list_t *>(c->hlist[1]);
  ASSERT_TRUE(remote && remote->used == 1);
  EXPECT_EQ(remote->entries[0].node, 4u);
  EXPECT_EQ(remote->entries[0].flags, 0x80u);
  EXPECT_EQ(reg_erl_find(er(c), r)->node, 0u);
  // Let go meanwhile: nothing moves.
  reg_remove_from_event_rsrc_list(c, &r, 1, 0);
  EXPECT_EQ(cmdu_redirect_event(c, to4.data(), static_cast<uint32_t>(to4.size()), &rh, -1), REDIR_OK);
  EXPECT_EQ(remote->used, 1u);
  r->u.inst = nullptr;
}

}  // namespace

namespace {

// Held back at level 2 for a registration needing 3: re-driven when the level goes from 2 to
// 3, not when it goes from 3 to 4.
TEST_F(RegNodes, HeldBackRegistrationsAreRedrivenWhenTheirLevelIsReached) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_PEER_DOMAINS);
  cmd_trkng_blk_t *k = reg(SCOPE_PD | RT_PEER_DOMAINS | kClass);
  c->func_level = k->func_level = 3;
  rsrc_handle_cb_t *r = rec(on_node(3, 1));
  reg_add_refresh_event_rsrc_list(c, &r, 1, 0, 0);
  uint8_t entry[24] = {};
  std::memcpy(entry, &r->rh, 20);
  ASSERT_EQ(reg_node_dfl_error(c, 2, 0x4001C, entry, 1), 1u);
  ASSERT_EQ(reg_node_dfl_error(k, 2, 0x4001C, nullptr, 0), 1u);
  EXPECT_EQ(cmdu_redrive_SR_global_regs(3, 4), 0u);
  EXPECT_TRUE(take_routed().empty());
  EXPECT_EQ(cmdu_redrive_SR_global_regs(2, 3), 2u);
  auto *local = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  ASSERT_TRUE(local && local->used == 1);
  EXPECT_EQ(local->entries[0].flags, 0x100u);
  EXPECT_EQ(local->entries[0].hops, hop_count_SR);
  EXPECT_TRUE(k->flags & CTB_F_SINGLE_NODE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(k->select_data), 2u);  // this node, with the class's refresh
  EXPECT_TRUE(k->flags & 0x8000u);
  EXPECT_EQ(take_routed().size(), 2u);
  // Re-driven once: a second rise finds nothing held.
  EXPECT_EQ(cmdu_redrive_SR_global_regs(2, 3), 0u);
}

TEST_F(RegNodes, ANodeThatJoinsGetsTheRegistrationsResourcesAndClassRegistrations) {
  peers.peer_domain(4, 2);
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_NODES);
  cmd_trkng_blk_t *k = reg(SCOPE_PD | RT_NODES | kClass);
  cmd_trkng_blk_t *g = reg(SCOPE_PD | RT_PEER_DOMAINS | kClass);  // follows its class instead
  match(c, 1, 4, 1, 2);
  match(c, 1, 3, 1, 1);
  take_routed_except_internal();
  free_rhcl(static_cast<rsrc_handle_list_t *>(c->hlist[1]));
  c->hlist[1] = nullptr;
  EXPECT_EQ(cmdu_reg_to_new_nodes(0, 4, 0), 2u);
  auto *remote = static_cast<rsrc_handle_list_t *>(c->hlist[1]);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->used, 2u);
  EXPECT_EQ(remote->entries[0].node, 4u);
  std::vector<cmd_trkng_blk_t *> routed = take_routed();
  EXPECT_EQ(routed, (std::vector<cmd_trkng_blk_t *>{c, k}));
  (void)g;
}

}  // namespace

namespace {

// In the management domain: a resource held back for its managed peer domain goes to that
// domain's preferred node when the domain's level rises; one of another domain stays held.
TEST_F(RegNodes, AManagedDomainsLevelRedrivesItsHeldBackResources) {
  auto [alpha, beta] = managed();
  ASSERT_TRUE(alpha && beta);
  session.lc.flags = LCCB_F_SCOPE_DM;
  cmd_trkng_blk_t *c = reg(SCOPE_DM | RT_PEER_DOMAINS);
  c->class_id = cmdtest::C_GLOBAL;
  c->func_level = 3;
  rsrc_class_rt_t *rt = class_rt(cmdtest::C_GLOBAL);
  std::vector<rsrc_handle_cb_t *> recs;
  for (uint16_t node : {2, 4}) {
    const uint64_t id = peerdbl::PeerDouble::node_id(1, node);
    const vn_resource_handle_t rh = {static_cast<uint32_t>(cmdtest::C_GLOBAL | VN_RH_HAS_NODE_ID),
                                     {static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id), node, 0}};
    rsrc_handle_cb_t *spare = rhcb_new();
    recs.push_back(rh_find_or_insert(rt, &rh, &spare));
    if (spare) rhcb_free_spare(spare);
  }
  reg_add_refresh_event_rsrc_list(c, recs.data(), 2, 0, 0);
  for (uint16_t i = 0; i < 2; ++i) {
    uint8_t entry[24] = {};
    std::memcpy(entry, &recs[i]->rh, 20);
    ASSERT_EQ(reg_node_dfl_error(c, i == 0 ? 2 : 4, 0x4001C, entry, 1), 1u) << i;
  }
  EXPECT_NE(replies.back().text.find("beta"), std::string::npos) << replies.back().text;
  EXPECT_EQ(cmdu_redrive_DD_global_regs(alpha->id, 2, 3), 1u);
  auto *remote = static_cast<rsrc_handle_list_t *>(c->hlist[1]);
  ASSERT_TRUE(remote && remote->used == 1);
  EXPECT_EQ(remote->entries[0].rhcb, recs[0]);
  EXPECT_TRUE(remote->entries[0].node == 2 || remote->entries[0].node == 3) << remote->entries[0].node;
  EXPECT_EQ(remote->entries[0].flags, 0x100u);
  EXPECT_EQ(reg_erl_find(er(c), recs[1])->state, ERL_S_REFRESH_PEND | ERL_S_HELD_BACK);
  take_routed();
}

}  // namespace

namespace {

TEST_F(RegNodes, ManagedDomainEntriesSkipNodesThatHaveTheRegistration) {
  auto [alpha, beta] = managed();
  ASSERT_TRUE(alpha && beta);
  cmd_trkng_blk_t *c = reg(SCOPE_DM | RT_PEER_DOMAINS | kClass);
  c->class_id = cmdtest::C_GLOBAL;
  peer_domain_trkng_blk_t *ptb = ptb_new(2);
  ptb->count = 2;
  ptb->entries[0] = {alpha->id, 2, 3, 0, 0, 0, 2};
  ptb->entries[1] = {beta->id, 4, 3, 0, 0, PTBE_F_REFRESH, 1};
  ptb->owner = c;
  c->ptb = ptb;
  add_node_to_reg_nlm(&er(c)->nodes, 2, ER_F_TARGETS);
  send({c});
  ASSERT_EQ(nodes_of(peers.sent), (std::vector<uint16_t>{4}));
  EXPECT_EQ(peers.sent[0].packets[0].refresh, 1u);
  peers.send();
  EXPECT_EQ(ptb->entries[1].serving, 4u);  // the node serves the domain's class registration
}

}  // namespace

namespace {

// A registration by select string: its register command first (kept when `keep`), the rewritten
// select string second, the client's (when given) third.
void by_select(cmd_trkng_blk_t *c, const char *sel, bool keep, const char *client = nullptr) {
  free_xcb(c->cmd_buf);
  xmit_cb_t *x = alloc_xcb(nullptr, 3, 64, 0);
  x->owner = c;
  x->slots_used = client ? 3 : 2;
  x->slots[0].length = 64;
  auto *m = static_cast<uint8_t *>(x->slots[0].buf);
  std::memset(m, 0, 64);
  const uint32_t words[] = {64, 0x48000003u, 0, 0, 0, 0, keep ? VQ_REG_OPTS_KEEP_REG : 0u};
  std::memcpy(m, words, sizeof words);
  const uint32_t n = static_cast<uint32_t>(std::strlen(sel)) + 1;
  x->slots[1].buf = kvqd_malloc(n);
  std::memcpy(x->slots[1].buf, sel, n);
  x->slots[1].capacity = x->slots[1].length = n;
  if (client) {
    const uint32_t m2 = static_cast<uint32_t>(std::strlen(client)) + 1;
    x->slots[2].buf = kvqd_malloc(m2);
    std::memcpy(x->slots[2].buf, client, m2);
    x->slots[2].capacity = x->slots[2].length = m2;
  }
  c->cmd_buf = x;
  c->targets[0].cmd_code = 3;
}

// A node target of one range.
void to_range(cmd_trkng_blk_t *c, node_range_t r) {
  node_list_t *l = alloc_node_list(1);
  l->count = 1;
  l->ranges[0] = r;
  c->select_data = l;
}

// A node that joins gets a select-and-monitor start when it is part of a select-string
// registration's target; a managed peer domain's node only as the domain's first active node
// and when the registration has an entry for that domain.
TEST_F(RegNodes, ASelectStringRegistrationExtendsToANodeThatJoinsItsTarget) {
  enum Target { kWhole, kSingle3, kSingle4, kList34, kList13, kByHandles, kPdGlobal };
  struct {
    const char *what;
    Target target;
    bool keep;
    uint16_t node;
    bool start;
  } pd_cases[] = {
      {"the whole domain", kWhole, true, 4, true},
      {"not kept", kWhole, false, 4, true},
      {"another single node", kSingle3, true, 4, false},
      {"its single node", kSingle4, true, 4, true},
      {"in a range of its list", kList34, true, 4, true},
      {"outside its list", kList13, true, 4, false},
      {"by handles: no select string", kByHandles, true, 4, false},
      {"globalized in the peer domain: follows its class", kPdGlobal, true, 4, false},
  };
  peers.peer_domain(4, 2);
  for (const auto &k : pd_cases) {
    cmd_trkng_blk_t *c = reg(SCOPE_PD | (k.target == kPdGlobal ? RT_PEER_DOMAINS : RT_NODES));
    if (k.target != kByHandles) by_select(c, "Load > 5", k.keep);
    if (k.target == kSingle3 || k.target == kSingle4) to_node(c, k.target == kSingle3 ? 3 : 4);
    if (k.target == kList34 || k.target == kList13) {
      to_range(c, k.target == kList34 ? node_range_t{3, 4} : node_range_t{1, 3});
    }
    free_internal();
    cmdu_reg_to_new_nodes(0, k.node, 0);
    std::vector<cmd_trkng_blk_t *> starts = internal_of(6);
    ASSERT_EQ(starts.size(), k.start ? 1u : 0u) << k.what;
    EXPECT_EQ((c->flags & CTB_F_SAMI) != 0, k.start) << k.what;
    if (k.start) {
      cmd_trkng_blk_t *s = starts[0];
      EXPECT_TRUE(s->flags & CTB_F_SINGLE_NODE) << k.what;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(s->select_data), k.node) << k.what;
      uint32_t body[5] = {};
      std::memcpy(body, s->cmd_buf->slots[0].buf, sizeof body);
      EXPECT_EQ(body[1], c->index) << k.what;
      EXPECT_EQ(body[3], SAMI_F_EXTEND | (k.keep ? 0u : SAMI_F_NO_KEEP)) << k.what;
      EXPECT_EQ(std::string(static_cast<const char *>(s->cmd_buf->slots[0].buf) + 18), "Load > 5") << k.what;
    }
    c->flags &= ~CTB_F_REGISTERED;  // out of the next cases
  }
}

TEST_F(RegNodes, AManagementDomainSelectStringRegistrationExtendsByItsPeerDomains) {
  auto [alpha, beta] = managed();
  ASSERT_TRUE(alpha && beta);
  session.lc.flags = LCCB_F_SCOPE_DM;
  struct {
    const char *what;
    bool beta_entry, other_nodes;
    uint16_t node;
    int first;
    uint16_t want_pd;  // 0: no start
    bool start;
  } cases[] = {
      {"first active node of a domain it has", true, false, 4, 1, 0, true},
      {"not the first active node", true, false, 4, 0, 0, false},
      {"a domain it has no entry for", false, false, 4, 1, 0, false},
      {"a node of no managed domain, in its node list", false, true, 5, 0, 0, true},
      {"a node of no managed domain, no node list", true, false, 5, 0, 0, false},
  };
  for (auto &k : cases) {
    if (k.beta_entry) k.want_pd = beta->id;
    cmd_trkng_blk_t *c = reg(SCOPE_DM | RT_PEER_DOMAINS);
    c->class_id = cmdtest::C_GLOBAL;
    by_select(c, "Load > 5", true);
    peer_domain_trkng_blk_t *ptb = ptb_new(2);
    ptb->entries[ptb->count++] = {alpha->id, 2, 3, 2, 0, 0, 2};
    if (k.beta_entry) ptb->entries[ptb->count++] = {beta->id, NO_NODE, 3, 0, 0, 0, 1};
    if (k.other_nodes) {
      ptb->nodes = alloc_node_list(1);
      ptb->nodes->count = 1;
      ptb->nodes->ranges[0] = {5, 6};
    }
    ptb->owner = c;
    c->ptb = ptb;
    free_internal();
    cmdu_reg_to_new_nodes(1, k.node, k.first);
    std::vector<cmd_trkng_blk_t *> starts = internal_of(6);
    ASSERT_EQ(starts.size(), k.start ? 1u : 0u) << k.what;
    if (k.start) {
      auto *to = static_cast<const peer_domain_trkng_blk_t *>(starts[0]->ptb);
      ASSERT_TRUE(to) << k.what;
      if (k.node == 4) {
        ASSERT_EQ(to->count, 1u) << k.what;
        EXPECT_EQ(to->entries[0].pd_id, k.want_pd) << k.what;
        EXPECT_EQ(to->entries[0].preferred, 4u) << k.what;
        EXPECT_EQ(ptb->entries[1].serving, 4u) << "the entry's node is the one the start went to";
      } else {
        ASSERT_TRUE(to->nodes && to->nodes->count == 1) << k.what;
        EXPECT_EQ(to->nodes->ranges[0].first, k.node) << k.what;
      }
    }
    c->flags &= ~CTB_F_REGISTERED;
  }
}

}  // namespace

namespace {

std::vector<std::pair<uint16_t, uint16_t>> target_of(const cmd_trkng_blk_t *c) {
  if (c->flags & CTB_F_SINGLE_NODE) {
    const auto n = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(c->select_data));
    return {{n, n}};
  }
  return c->select_data ? cmdtest::ranges(static_cast<const node_list_t *>(c->select_data))
                        : std::vector<std::pair<uint16_t, uint16_t>>{};
}

// After the node tables changed a select-string registration expands its client's select
// string again: a subdivided one follows the nodes it names (removed nodes lose their
// resources and get a stop, added ones a start; a positive change only announces), one that
// is not subdivided sends its new string to its own target; a string that no longer expands
// or did not change leaves it alone.
TEST_F(RegNodes, ARegistrationBySelectStringFollowsTheNodesItsSelectStringNamesNow) {
  struct {
    const char *what;
    uint32_t routing;
    std::vector<uint16_t> old_target;  // empty: whole domain
    const char *client;
    int change;
    std::vector<uint16_t> stops, starts;  // starts: 0 its own target
    std::vector<std::pair<uint16_t, uint16_t>> target;
    uint32_t resources;  // left of one on each of nodes 3 and 4
    size_t events;
    bool replaced;
  } cases[] = {
      {"a node added", RT_NODES, {3}, "NodeNameList |< {\"n3\", \"n4\"}", 0, {}, {4}, {{3, 4}}, 2, 0, true},
      {"a node removed", RT_NODES, {3, 4}, "NodeNameList == \"n4\"", 0, {3}, {}, {{4, 4}}, 1, 0, true},
      {"a node removed, positive change: announced", RT_NODES, {3, 4}, "NodeNameList == \"n4\"", 3, {}, {},
       {{4, 4}}, 1, 1, true},
      {"no longer expands: left alone", RT_NODES, {3, 4}, "Nope == 1", 0, {}, {}, {{3, 4}}, 2, 0, false},
      {"not subdivided: to its own target", RT_PEER_DOMAINS, {}, "Size > 5", 0, {}, {0}, {}, 2, 0, true},
      {"not subdivided, positive change: string only", RT_PEER_DOMAINS, {}, "Size > 5", 3, {}, {}, {}, 2, 0, true},
  };
  peers.peer_domain(4, 2);
  session.lc.domain_info = &cluster_domain_info[0];
  for (const auto &k : cases) {
    cmd_trkng_blk_t *c = reg(SCOPE_PD | k.routing);
    by_select(c, "old", true, k.client);
    if (k.old_target.size() == 1) to_node(c, k.old_target[0]);
    if (k.old_target.size() == 2) {
      to_range(c, {k.old_target[0], k.old_target[1]});
    }
    match(c, 0, 3, 1, 1);
    match(c, 0, 4, 1, 1);
    free_internal();
    cmdtest::reset_recording();
    cmdu_redo_reg_select(0, k.change);
    std::vector<uint16_t> stops, starts;
    for (cmd_trkng_blk_t *s : internal_of(7))
      stops.push_back(s->flags & CTB_F_SINGLE_NODE ? uint16_t(reinterpret_cast<uintptr_t>(s->select_data)) : 0);
    for (cmd_trkng_blk_t *s : internal_of(6)) {
      starts.push_back(s->flags & CTB_F_SINGLE_NODE ? uint16_t(reinterpret_cast<uintptr_t>(s->select_data)) : 0);
      uint32_t flags = 0;
      std::memcpy(&flags, static_cast<uint8_t *>(s->cmd_buf->slots[0].buf) + 12, 4);
      EXPECT_EQ(flags, SAMI_F_EXTEND) << k.what;
      EXPECT_STRNE(static_cast<const char *>(s->cmd_buf->slots[0].buf) + 18, "old") << k.what;
    }
    EXPECT_EQ(stops, k.stops) << k.what;
    EXPECT_EQ(starts, k.starts) << k.what;
    if (k.routing == RT_NODES) {
      EXPECT_EQ(target_of(c), k.target) << k.what;
    }
    EXPECT_EQ(reg_erl_count(er(c)), k.resources) << k.what;
    EXPECT_EQ(replies.size(), k.events) << k.what;
    EXPECT_EQ(std::string(sami_reg_select(c)) != "old", k.replaced) << k.what;
    if (!k.starts.empty()) {
      EXPECT_TRUE(c->flags & CTB_F_SAMI) << k.what;
    }
    c->flags &= ~CTB_F_REGISTERED;
  }
}

// Run again with nothing changed: no request goes out.
TEST_F(RegNodes, AnUnchangedSelectStringSendsNothing) {
  peers.peer_domain(4, 2);
  session.lc.domain_info = &cluster_domain_info[0];
  cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_NODES);
  by_select(c, "old", true, "NodeNameList |< {\"n3\", \"n4\"}");
  to_node(c, 3);
  EXPECT_EQ(cmdu_redo_reg_select(0, 0), 1u);
  free_internal();
  EXPECT_EQ(cmdu_redo_reg_select(0, 0), 0u);
  EXPECT_TRUE(internal_of(6).empty());
  EXPECT_TRUE(internal_of(7).empty());
}

}  // namespace

namespace {

// When this node leaves, a registration whose select-and-monitor requests are active and
// whose target includes this node stops the match set monitored here.
TEST_F(RegNodes, ThisNodeLeavingStopsTheMatchSetMonitoredHere) {
  struct {
    const char *what;
    uint16_t leaving;
    bool sami;
    std::vector<uint16_t> target;  // empty: every node; one: a single node; two: a range
    bool stop;
  } cases[] = {
      {"every node", 2, true, {}, true},
      {"in its range", 2, true, {1, 3}, true},
      {"its single node", 2, true, {2}, true},
      {"outside its range", 2, true, {3, 4}, false},
      {"another node leaves", 3, true, {}, false},
      {"no requests active", 2, false, {}, false},
  };
  peers.peer_domain(4, 2);
  for (const auto &k : cases) {
    cmd_trkng_blk_t *c = reg(SCOPE_PD | RT_NODES);
    by_select(c, "Load > 5", true);
    if (k.sami) c->flags |= CTB_F_SAMI;
    if (k.target.size() == 1) to_node(c, k.target[0]);
    if (k.target.size() == 2) {
      to_range(c, {k.target[0], k.target[1]});
    }
    free_internal();
    reg_remove_node_rh_from_event_rsrc_list(0, k.leaving, peerdbl::PeerDouble::node_id(0, k.leaving), 0);
    std::vector<cmd_trkng_blk_t *> stops = internal_of(7);
    ASSERT_EQ(stops.size(), k.stop ? 1u : 0u) << k.what;
    if (k.stop) {
      EXPECT_TRUE(stops[0]->flags & CTB_F_LOCAL_ONLY) << "this node alone: " << k.what;
    }
    EXPECT_TRUE(internal_of(6).empty()) << k.what;
    c->flags &= ~CTB_F_REGISTERED;
  }
}

}  // namespace

namespace {

using PdNode = std::pair<uint16_t, uint16_t>;
std::vector<PdNode> pd_nodes(const cmd_trkng_blk_t *c, bool serving) {
  std::vector<PdNode> out;
  const auto *ptb = static_cast<const peer_domain_trkng_blk_t *>(c->ptb);
  for (uint32_t i = 0; ptb && i < ptb->count; ++i)
    out.push_back({ptb->entries[i].pd_id, serving ? ptb->entries[i].serving : ptb->entries[i].preferred});
  for (uint32_t i = 0; ptb && ptb->nodes && i < ptb->nodes->count; ++i)
    out.push_back({NO_NODE, ptb->nodes->ranges[i].first});  // a node of no managed domain
  return out;
}

// A management-domain registration by select string makes its peer-domain block again: a
// domain no longer there gets a stop (only when the tables changed), the domains of the new
// block a start with the new string (not when only the select string is renewed), and the new
// block knows the nodes the starts went to.
TEST_F(RegNodes, AManagementDomainRegistrationMakesItsPeerDomainBlockAgain) {
  auto [alpha, beta] = managed();
  ASSERT_TRUE(alpha && beta);
  session.lc.flags = LCCB_F_SCOPE_DM;
  session.lc.domain_info = &cluster_domain_info[1];
  constexpr uint16_t kGoneDomain = 9;
  struct {
    const char *what;
    int how;  // 0: select redo with change -1, 1: with change 0, 2: block redo flag 0, 3: flag 1
    std::vector<PdNode> stops, starts, after;  // after: the new block's serving nodes
  } cases[] = {
      {"tables changed", 0, {{NO_NODE, 7}}, {{alpha->id, 2}, {beta->id, 4}}, {{alpha->id, 2}, {beta->id, 4}}},
      {"a managed node's answer: left alone", 1, {}, {}, {{alpha->id, 2}, {kGoneDomain, 7}}},
      {"the block only", 2, {}, {}, {{alpha->id, 2}, {beta->id, 0}}},
      {"the block, with starts", 3, {}, {{alpha->id, 2}, {beta->id, 4}}, {{alpha->id, 2}, {beta->id, 4}}},
  };
  for (const auto &k : cases) {
    cmd_trkng_blk_t *c = reg(SCOPE_DM | RT_PEER_DOMAINS);
    c->class_id = cmdtest::C_GLOBAL;
    by_select(c, "old", true, "Name == \"x\"");
    peer_domain_trkng_blk_t *ptb = ptb_new(2);
    ptb->entries[ptb->count++] = {alpha->id, 2, 3, 2, 0, 0, 2};
    ptb->entries[ptb->count++] = {kGoneDomain, 7, 3, 7, 0, 0, 1};
    ptb->owner = c;
    c->ptb = ptb;
    free_internal();
    if (k.how <= 1) cmdu_redo_reg_select(1, k.how == 0 ? -1 : 0);
    else cmdu_redo_reg_ptb(1, k.how == 2 ? 0 : 1);
    std::vector<PdNode> stops, starts;
    for (cmd_trkng_blk_t *s : internal_of(7))
      for (const PdNode &p : pd_nodes(s, true)) stops.push_back(p);
    for (cmd_trkng_blk_t *s : internal_of(6))
      for (const PdNode &p : pd_nodes(s, false)) starts.push_back(p);
    EXPECT_EQ(stops, k.stops) << k.what;
    EXPECT_EQ(starts, k.starts) << k.what;
    EXPECT_EQ(pd_nodes(c, true), k.after) << k.what;
    EXPECT_EQ((c->flags & CTB_F_SAMI) != 0, !k.starts.empty()) << k.what;
    EXPECT_EQ(std::string(sami_reg_select(c)) == "old", k.how == 1) << k.what;
    c->flags &= ~CTB_F_REGISTERED;
  }
}

}  // namespace
