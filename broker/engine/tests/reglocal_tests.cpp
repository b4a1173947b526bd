// Registering, querying and unregistering events on this node, from a client session: the
// register reply comes before monitoring starts; an unregister stops monitoring only when no
// other registration uses it; refused ids are command errors; the session's end withdraws
// every registration.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "block_kit.h"
#include "cmd_testkit.h"
#include "engine_kit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_engine_later.h"
#include "kvqd_inst_later.h"
#include "kvqd_intake.h"
#include "kvqd_kvqmon.h"
#include "kvqd_domain.h"
#include "kvqd_reg.h"
#include "kvqd_sched.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_batch.h"
#include "vn/bytes.h"

namespace {

constexpr uint16_t kClass = 32;
constexpr uint16_t kRegisterRow = 3, kUnregRow = 0, kQeventRow = 0;

uint32_t r32(const std::vector<uint8_t> &b, uint32_t off) {
  uint32_t v = 0;
  vn::Reader(b, vn::host_order()).peek_at(off, v);
  return v;
}

class RegLocal : public engine_kit::Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    make_managers(1);
    state_.ra_data_type = VN_UINT32;
    state_.ra_var_type = 2;
    state_.u_ra_name = const_cast<char *>("State");  // the expressions' attribute
    rsrc_class_ctrl_ptrs[kClass]->rc.u_rc_dattrs = &state_;
    rsrc_class_ctrl_ptrs[kClass]->rc.rc_num_dattrs = 1;
    uint32_t words[4] = {0xFFFF, 8, 0xFF, 0};
    std::memcpy(s_.lc.sess_values, words, sizeof words);
    saved_release_ = rhcb_release;
    rhcb_release = nullptr;  // the kit's handle records are the test's
    for (rsrc_handle_cb_t &o : owners_) o.refs = 1;  // as the class's tree holds them
    cmdtest::reset_recording();
  }
  void TearDown() override {
    if (s_.lc.reg_table || s_.lc.reg_list.next != &s_.lc.reg_list) reg_unreg_event_all(&s_.lc);
    for (rsrc_handle_cb_t &o : owners_)
      if (auto *ri = static_cast<rsrc_inst_t *>(o.u.inst)) drop(ri);
    inst_later_reset();
    routing_queue.head = routing_queue.tail = nullptr;
    rhcb_release = saved_release_;
    Engine::TearDown();
  }

  // Frees an instance the test leaves in use: no manager answers the enables and disables it
  // still waits for, so its variables and cached attributes are let go as their answers would.
  static void drop(rsrc_inst_t *ri) {
    for (uint32_t i = 0; i < ri->var_slots; ++i)
      if (ri->vars[i]) ri->vars[i]->o.flags = 0;
    for (uint32_t i = 0; i < ri->cpa_slots; ++i)
      if (cached_pattr_t *cp = ri->cpa[i]) {
        cp->uses = 0;
        cp->flags &= CPA_UNSUPPORTED | CPA_REDIRECTED | CPA_LOCAL_UNDEF;
      }
    inst_free_rsrc_inst(ri);
  }
  // A block of the session with one command of `len` bytes (words given at their offsets).
  cmd_trkng_blk_t *block(uint8_t genus, uint16_t row, uint32_t len, std::vector<std::pair<uint32_t, uint32_t>> words,
                         uint32_t flags = 0) {
    cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, nullptr, CTB_F_CLIENT | RT_NODES | SCOPE_LOCAL | flags, "C");
    c->session = &s_.lc;
    c->genus = genus;
    c->class_id = kClass;
    c->targets[0].cmd_code = row;
    c->targets[0].reply_id = 7;
    xmit_cb_t *x = alloc_xcb(nullptr, 1, len, 0);
    x->owner = c;
    x->slots_used = 1;
    x->slots[0].length = len;
    auto *m = static_cast<uint8_t *>(x->slots[0].buf);
    std::memset(m, 0, len);
    for (auto [off, v] : words) vn::store_u32(m + off, v, vn::host_order());
    c->cmd_buf = x;
    return c;
  }
  // A client's register command by handle on the State of resource `r` (the formatter put the
  // block on the session's registration list).
  // With `cache`, its events carry persistent attribute 0. With r < 0: on the class's State.
  cmd_trkng_blk_t *reg_block(uint32_t id, int r, bool cache = false) {
    const uint32_t expr = cache ? 52 : 48;
    const bool cls = r < 0;
    cmd_trkng_blk_t *c = block(1, kRegisterRow, 64,
                               {{4, cls ? 0x44000038u : 0x40000004u}, {12, id}, {28, cls ? 'D' : 'd'}, {32, 0},
                                {36, expr}, {40, 0xFFFFFFFFu}, {44, cache ? 1u : 0u}},
                               CTB_F_FIRST_PASS | (cls ? CTB_F_CLASS_LEVEL : 0));
    std::memcpy(static_cast<uint8_t *>(c->cmd_buf->slots[0].buf) + expr, "State>1", 8);
    if (!cls) {
      auto *l = alloc_rhcl(1);
      l->owner = c;
      l->entries[0] = {&owners_[r], 0, 0, 0, 0};
      ++owners_[r].refs;
      l->used = 1;
      c->hlist[0] = l;
    }
    block_kit::link_registration(&s_.lc, c);
    return c;
  }
  static void *element(cmd_trkng_blk_t *c) { return block_kit::element(c); }
  // Runs what the first pass put on the routing queue through the local pass.
  void route_locally() {
    auto *e = static_cast<gen_q_elem_t *>(routing_queue.head);
    routing_queue.head = routing_queue.tail = nullptr;
    while (e) {
      auto *next = e->next;
      auto *c = static_cast<cmd_trkng_blk_t *>(e->item);
      c->flags &= ~CTB_F_ROUTING_QUEUED;
      e->next = nullptr;
      if (c->genus == 1) cmd_register_local(e);
      else cmd_qevent(e);
      e = next;
    }
  }
  var_inst_t *state_of(int r) {
    auto *ri = static_cast<rsrc_inst_t *>(owners_[r].u.inst);
    return ri ? ri->vars[inst_slot(ri, 0)] : nullptr;
  }
  void unregister(uint32_t id) { cmd_unreg(element(block(8, kUnregRow, 24, {{12, id}}))); }

  cmdtest::Session s_{22};
  rsrc_dattr_t state_{};
  // A persistent attribute a test defines: the fixture's, since the instances' cached values
  // point at it until TearDown frees them.
  rsrc_pattr_t pattr_{};
  rsrc_handle_cb_t owners_[2]{};
  void (*saved_release_)(void *) = nullptr;
};

// The client is answered with its id before monitoring starts; monitoring starts once for two
// registrations of one resource and stops with the last of them.
TEST_F(RegLocal, RegisterAnswersFirstUnregisterStopsWithTheLastUser) {
  cmd_pre_register(element(reg_block(0x101, 0)));
  ASSERT_EQ(cmdtest::replies.size(), 1u);
  const cmdtest::Reply &r = cmdtest::replies[0];
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r32(r.bytes, 16), 0x101u) << "the registration id";
  EXPECT_EQ(r.flag_word & RSP_F_FINAL, RSP_F_FINAL);
  EXPECT_EQ(state_of(0), nullptr) << "nothing monitored before the reply";
  ASSERT_NE(routing_queue.head, nullptr) << "routed on";
  route_locally();
  var_inst_t *v = state_of(0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->o.has_predicates, 1u);
  EXPECT_TRUE(v->o.flags & VI_START_OUT) << std::hex << v->o.flags;

  cmd_pre_register(element(reg_block(0x102, 0)));
  route_locally();
  EXPECT_EQ(v->o.has_predicates, 2u);
  v->o.flags = VI_STARTED_R;  // as the manager answered

  unregister(0x101);
  ASSERT_EQ(cmdtest::replies.size(), 3u);
  EXPECT_EQ(cmdtest::replies[2].error, 0u);
  EXPECT_EQ(r32(cmdtest::replies[2].bytes, 16), 0x101u);
  EXPECT_EQ(v->o.has_predicates, 1u);
  EXPECT_FALSE(v->o.flags & VI_STOP_OUT) << "the other registration still uses it";
  unregister(0x102);
  EXPECT_EQ(v->o.has_predicates, 0u);
  EXPECT_TRUE(v->o.flags & VI_STOP_OUT) << std::hex << v->o.flags;
  EXPECT_EQ(s_.lc.reg_list.next, &s_.lc.reg_list) << "both blocks left the session";
}

// Ids the session cannot hold and ids it does not know are command errors 0x30027 naming the
// id; the daemon goes on and the registration already held stays.
TEST_F(RegLocal, RefusedAndUnknownIds) {
  cmd_pre_register(element(reg_block(0x201, 0)));
  struct {
    const char *what;
    uint32_t id;
    bool reg;            // a register (else an unregister)
    uint32_t words[4];   // the session's split words for it
  } cases[] = {
      {"an id already held", 0x201, true, {0xFFFF, 8, 0xFF, 0}},
      {"an index of 65536 or more", 0x10000, true, {0x1FFFF, 0, 0xFF, 0}},
      {"a shift of 32", 0x5, true, {0xFFFF, 32, 0xFF, 0}},
      {"unregistering an unknown id", 0x999, false, {0xFFFF, 8, 0xFF, 0}},
  };
  uint32_t saved[4];
  std::memcpy(saved, s_.lc.sess_values, sizeof saved);
  for (auto &c : cases) {
    std::memcpy(s_.lc.sess_values, c.words, sizeof c.words);
    size_t before = cmdtest::replies.size();
    if (c.reg) cmd_pre_register(element(reg_block(c.id, 1)));
    else unregister(c.id);
    ASSERT_EQ(cmdtest::replies.size(), before + 1) << c.what;
    const cmdtest::Reply &r = cmdtest::replies[before];
    EXPECT_EQ(r.error, REG_ERR_BAD_REG_ID) << c.what;
    EXPECT_EQ(r32(r.bytes, 16), c.id) << c.what;
    EXPECT_EQ(r.text, "[88]") << c.what;  // 2610-345
    std::memcpy(s_.lc.sess_values, saved, sizeof saved);
  }
  EXPECT_NE(reg_get_reg_ctb(&s_.lc, 0x201, -1), nullptr) << "the first registration stays";
  EXPECT_EQ(reg_table_slots(&s_.lc), 1u);
}

// A query event answers once per resource of the registration, the last reply final; a
// resource served on another node now is answered 0x40014 (2610-426) with this node's name;
// an unknown id gets 0x30027.
TEST_F(RegLocal, QueryEvent) {
  cmd_pre_register(element(reg_block(0x301, 0)));
  route_locally();
  struct {
    const char *what;
    uint32_t id;
    bool moved;
    uint32_t error;
    const char *text;
    uint32_t events;  // forced evaluations before the reply, which counts them
  } cases[] = {
      {"the registration's resource", 0x301, false, 0, "", 1},
      {"its resource moved to another node", 0x301, true, 0x40014, "[156] Unknown_Node_Name", 0},
      {"an unknown id", 0x302, false, REG_ERR_BAD_REG_ID, "[88]", 0},
  };
  for (auto &c : cases) {
    auto *ri = static_cast<rsrc_inst_t *>(owners_[0].u.inst);
    ASSERT_NE(ri, nullptr);
    if (c.moved) ri->ri_wait_flags |= RI_F_REDIRECTED;
    size_t before = cmdtest::replies.size();
    cmd_trkng_blk_t *q = block(11, kQeventRow, 32, {{12, c.id}}, CTB_F_FIRST_PASS);
    cmd_pre_qevent(element(q));
    route_locally();
    ri->ri_wait_flags &= ~RI_F_REDIRECTED;
    ASSERT_EQ(cmdtest::replies.size(), before + c.events + 1) << c.what;
    for (uint32_t i = 0; i < c.events; ++i)
      EXPECT_EQ(r32(cmdtest::replies[before + i].bytes, 56) & 0x200u, 0x200u) << c.what << ": a forced evaluation";
    const cmdtest::Reply &r = cmdtest::replies[before + c.events];
    EXPECT_EQ(r.rsp_size, 64u) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
    EXPECT_EQ(r32(r.bytes, 16), c.id) << c.what;
    EXPECT_EQ(r32(r.bytes, 56), c.events) << c.what << ": the count";
    EXPECT_EQ(r.flag_word & RSP_F_FINAL, RSP_F_FINAL) << c.what;
  }
}

// Closing the session withdraws every registration through the hook the first one set.
TEST_F(RegLocal, SessionCloseWithdrawsAll) {
  cmd_pre_register(element(reg_block(0x401, 0)));
  cmd_pre_register(element(reg_block(0x402, 1)));
  route_locally();
  ASSERT_EQ(cci_unreg_handler, &reg_unreg_event_all);
  for (int r : {0, 1}) state_of(r)->o.flags = VI_STARTED_R;
  uint32_t freed = daemon_cntrs[19];
  cci_unreg_handler(&s_.lc);
  for (int r : {0, 1}) {
    EXPECT_EQ(state_of(r)->o.has_predicates, 0u) << r;
    EXPECT_TRUE(state_of(r)->o.flags & VI_STOP_OUT) << r;
  }
  EXPECT_EQ(daemon_cntrs[19], freed + 2) << "both blocks";
  EXPECT_EQ(s_.lc.reg_table, nullptr);
  EXPECT_EQ(s_.lc.reg_list.next, &s_.lc.reg_list);
}

}  // namespace

namespace {

// The registration's resource list: a client's handle enters it at the first pass; undefined
// resources met in one completion (two here) all leave it, each keeping its variable.
TEST_F(RegLocal, ResourceListAndUndefinedResources) {
  cmd_trkng_blk_t *c = reg_block(0x501, 0);
  cmd_pre_register(element(c));
  auto *er = static_cast<event_reg_t *>(c->genus_blk);
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(reg_erl_count(er), 1u);
  EXPECT_EQ(reg_erl_pending(er), 0u) << "kind 0 sends nothing";
  EXPECT_EQ(owners_[0].refs, 3u) << "the tree, the handle list and the resource list";
  // Both resources are undefined by the time the local pass completes.
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  auto *more = alloc_rhcl(2);
  more->owner = c;
  more->entries[0] = l->entries[0];
  more->entries[1] = {&owners_[1], 0, 0, 0, 0};
  ++owners_[1].refs;
  more->used = 2;
  l->used = 0;
  free_rhcl(l);
  c->hlist[0] = more;
  reg_add_refresh_event_rsrc_list(c, std::vector<rsrc_handle_cb_t *>{&owners_[1]}.data(), 1, 0, 0);
  EXPECT_EQ(reg_erl_count(er), 2u);
  for (rsrc_handle_cb_t &o : owners_) o.flags |= RHCB_F_UNDEFINED;
  route_locally();
  EXPECT_EQ(reg_erl_count(er), 0u) << "each undefined resource left the list";
  for (int r : {0, 1}) ASSERT_NE(state_of(r), nullptr) << r;
  EXPECT_EQ(state_of(0)->o.has_predicates + state_of(1)->o.has_predicates, 2u);
}

// Refresh generations and pending states: a kind-4 answer starting at generation 255 restarts
// at 2 with the resources held at 1; each resource counts once as pending.
TEST_F(RegLocal, RefreshGenerationsAndStates) {
  cmd_trkng_blk_t *c = reg_block(0x601, 0);
  cmd_pre_register(element(c));
  auto *er = static_cast<event_reg_t *>(c->genus_blk);
  for (int i = 0; i < 253; ++i) reg_add_refresh_event_rsrc_list(c, nullptr, 0, 4, 0x1);
  EXPECT_EQ(reg_erl_generation(er), 254);
  reg_add_refresh_event_rsrc_list(c, nullptr, 0, 4, 0x1);
  EXPECT_EQ(reg_erl_generation(er), 255);
  rsrc_handle_cb_t *one = &owners_[1];
  EXPECT_EQ(reg_add_refresh_event_rsrc_list(c, &one, 1, 4, 0x1), 1u);
  EXPECT_EQ(reg_erl_generation(er), 2) << "255 goes to 2";
  EXPECT_EQ(reg_erl_first(er)->gen, 1) << "what was held takes 1";
  EXPECT_EQ(reg_erl_first(er)->next->gen, 2);
  EXPECT_EQ(reg_erl_pending(er), 1u) << "a refresh sent";
  struct {
    const char *what;
    int r, mode, want;
    uint32_t pending;
  } cases[] = {
      {"read the refresh sent", 1, 2, ERL_S_REFRESH_SENT, 1},
      {"refresh pending replaces it, counted once", 1, 0, ERL_S_REFRESH_PEND, 1},
      {"the other one pending too", 0, 0, ERL_S_REFRESH_PEND, 2},
      {"the first event clears it", 1, 1, 0, 1},
  };
  for (auto &k : cases) {
    EXPECT_EQ(reg_set_refresh_state(c, &owners_[k.r], k.mode, nullptr), k.want) << k.what;
    EXPECT_EQ(reg_erl_pending(er), k.pending) << k.what;
  }
  rsrc_handle_cb_t stranger{};
  EXPECT_EQ(reg_set_refresh_state(c, &stranger, 2, nullptr), -1);
  EXPECT_EQ(reg_remove_from_event_rsrc_list(c, &one, 1, 0), 1u);
  EXPECT_EQ(reg_erl_count(er), 1u);
}

}  // namespace

namespace {

// A registration whose events carry a persistent attribute waits for its value before it is
// tied to the resource; one unregistered while it waits withdraws the caching at the wait's end.
TEST_F(RegLocal, WaitsForCachedAttributes) {
  rsrc_pattr_t &pattr = pattr_;
  pattr.ra_data_type = VN_UINT32;
  pattr.u_ra_name = const_cast<char *>("Level");  // a name the events do not use
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kClass];
  cc->rc.u_rc_pattrs = &pattr;
  cc->rc.rc_num_pattrs = 1;
  for (bool unreg_first : {false, true}) {
    SCOPED_TRACE(unreg_first ? "unregistered meanwhile" : "completed");
    const int r = unreg_first ? 1 : 0;
    const uint32_t id = unreg_first ? 0x702 : 0x701;
    cmd_trkng_blk_t *c = reg_block(id, r, true);
    cmd_pre_register(element(c));
    route_locally();
    EXPECT_TRUE(c->flags & CTB_F_PATTR_WAIT);
    EXPECT_EQ(state_of(r), nullptr) << "nothing tied before the value";
    auto *ri = static_cast<rsrc_inst_t *>(owners_[r].u.inst);
    ASSERT_NE(ri, nullptr);
    cached_pattr_t *cp = inst_cached_pattr(ri, 0);
    ASSERT_NE(cp, nullptr);
    if (unreg_first) unregister(id);
    inst_complete_pattr_caching(ri, cp, 0);
    sched_wakeup(cc, -1, 0);
    sched_process_awake_queue();
    if (unreg_first) {
      EXPECT_TRUE(inst_cached_pattr(ri, 0)->flags & CPA_STOP_WANTED) << std::hex << inst_cached_pattr(ri, 0)->flags;
      EXPECT_EQ(state_of(r), nullptr);
    } else {
      EXPECT_FALSE(c->flags & CTB_F_PATTR_WAIT);
      ASSERT_NE(state_of(r), nullptr);
      EXPECT_EQ(state_of(r)->o.has_predicates, 1u);
    }
  }
  reg_unreg_event_all(&s_.lc);
  cc->rc.u_rc_pattrs = nullptr;
  cc->rc.rc_num_pattrs = 0;
}

}  // namespace

namespace {

// A peer's broker asking about a globalized registration whose resource moved is not refused:
// its reply names the serving node and the peer redirects.
TEST_F(RegLocal, PeerQueryEventOfAMovedResource) {
  engine_kit::PeerDomainNodes nodes({0x1111, 0x2222});
  cmdtest::Session peer{22};
  peer.lc.socket = -1;
  std::memcpy(peer.lc.sess_values, s_.lc.sess_values, sizeof s_.lc.sess_values);
  cmd_trkng_blk_t *c = reg_block(0x801, 0);
  // The block is the peer's: off the client session's list, a globalized registration.
  static_cast<cmd_trkng_blk_t *>(c->prev)->next = c->next;
  static_cast<cmd_trkng_blk_t *>(c->next)->prev = c->prev;
  c->next = c->prev = nullptr;
  c->session = &peer.lc;
  c->flags = (c->flags & ~CTB_F_CLIENT) | RT_PEER_DOMAINS;
  cmd_pre_register(element(c));
  route_locally();
  ASSERT_NE(reg_get_reg_ctb(&peer.lc, 0x801, -1), nullptr);
  auto *ri = static_cast<rsrc_inst_t *>(owners_[0].u.inst);
  ASSERT_NE(ri, nullptr);
  ri->ri_wait_flags |= RI_F_REDIRECTED;
  ri->redir_node = 2;
  size_t before = cmdtest::replies.size();
  cmd_trkng_blk_t *q = block(11, kQeventRow, 32, {{12, 0x801}, {24, 0}});
  q->session = &peer.lc;
  static_cast<uint8_t *>(q->cmd_buf->slots[0].buf)[20] = 'd';
  auto *l = alloc_rhcl(1);
  l->owner = q;
  l->entries[0] = {&owners_[0], 0, 0, 0, 0};
  ++owners_[0].refs;
  l->used = 1;
  q->hlist[0] = l;
  q->targets[0].outstanding = q->outstanding = 1;
  cmd_qevent(element(q));
  ri->ri_wait_flags &= ~RI_F_REDIRECTED;
  ri->redir_node = 0;
  ASSERT_EQ(cmdtest::replies.size(), before + 1);
  EXPECT_EQ(cmdtest::replies[before].error, 0u) << "redirected by the peer, not refused";
  EXPECT_EQ(cmdtest::replies[before].flag_word & RSP_F_FINAL, RSP_F_FINAL);
  reg_unreg_event_all(&peer.lc);
}

}  // namespace

namespace {

// A client's handle the formatter could not place leaves the registration without resources:
// it is answered, and the daemon goes on.
TEST_F(RegLocal, ARegistrationWithoutItsHandleIsAnswered) {
  cmd_trkng_blk_t *c = reg_block(0x901, 0);
  static_cast<rsrc_handle_list_t *>(c->hlist[0])->used = 0;
  --owners_[0].refs;
  cmd_pre_register(element(c));
  ASSERT_EQ(cmdtest::replies.size(), 1u);
  EXPECT_EQ(cmdtest::replies[0].error, 0u);
  EXPECT_EQ(reg_erl_count(static_cast<event_reg_t *>(c->genus_blk)), 0u);
  route_locally();
  EXPECT_EQ(state_of(0), nullptr);
}

}  // namespace

namespace {

// A peer's registration of a globalized class waits on the class's list while the class still
// expects cached values; the end of the class's caching wait sends it on, and one unregistered
// meanwhile is let go.
TEST_F(RegLocal, PeerRegistrationsWaitForTheClassesCachedValues) {
  rsrc_pattr_t &pattr = pattr_;
  pattr.ra_data_type = VN_UINT32;
  pattr.u_ra_name = const_cast<char *>("Level");
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kClass];
  cc->rc.u_rc_pattrs = &pattr;
  cc->rc.rc_num_pattrs = 1;
  cmd_trkng_blk_t *client = reg_block(0xA01, 1, true);
  cmd_pre_register(element(client));
  route_locally();
  ASSERT_TRUE(client->flags & CTB_F_PATTR_WAIT);
  ASSERT_GT(inst_class_pending(cc), 0u);

  cmdtest::Session peer{22};
  peer.lc.socket = -1;
  std::memcpy(peer.lc.sess_values, s_.lc.sess_values, sizeof s_.lc.sess_values);
  auto peer_reg = [&](uint32_t id) {
    cmd_trkng_blk_t *c = reg_block(id, 0);
    static_cast<cmd_trkng_blk_t *>(c->prev)->next = c->next;
    static_cast<cmd_trkng_blk_t *>(c->next)->prev = c->prev;
    c->next = c->prev = nullptr;
    c->session = &peer.lc;
    c->flags = (c->flags & ~CTB_F_CLIENT) | RT_PEER_DOMAINS;
    cmd_pre_register(element(c));
    return c;
  };
  auto queued = [](const cmd_trkng_blk_t *c) {
    for (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head); e; e = e->next)
      if (e->item == c) return true;
    return false;
  };
  cmd_trkng_blk_t *stays = peer_reg(0xA02), *goes = peer_reg(0xA03);
  EXPECT_FALSE(queued(stays) || queued(goes)) << "nothing routed while the class waits";
  EXPECT_EQ(cmd_class_waiting(cc), 2u);
  EXPECT_TRUE(stays->flags2 & 0x8);
  const uint32_t goes_index = goes->index, goes_seq = goes->seq;
  cmd_trkng_blk_t *unreg = block(8, kUnregRow, 24, {{12, 0xA03}});
  unreg->session = &peer.lc;
  cmd_unreg(element(unreg));
  // The peer's unregister is not answered; the block it ended is held by the wait list only.
  EXPECT_EQ(goes->session, nullptr);

  auto *ri = static_cast<rsrc_inst_t *>(owners_[1].u.inst);
  ASSERT_NE(ri, nullptr);
  inst_complete_pattr_caching(ri, inst_cached_pattr(ri, 0), 0);
  sched_wakeup(cc, -1, 0);
  sched_process_awake_queue();
  EXPECT_EQ(cmd_class_waiting(cc), 0u);
  EXPECT_FALSE(stays->flags2 & 0x8);
  EXPECT_TRUE(queued(stays)) << "routed on";
  auto *left = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, goes_index));
  EXPECT_FALSE(left && left->eye_catcher == CTB_EYE && left->seq == goes_seq) << "released";
  route_locally();
  reg_unreg_event_all(&peer.lc);
  reg_unreg_event_all(&s_.lc);
  for (uint32_t s = 0; s < ri->cpa_slots; ++s)  // the stop answered: the instance can go
    if (cached_pattr_t *cp = ri->cpa[s]) cp->uses = 0, cp->flags = 0;
  cc->rc.u_rc_pattrs = nullptr;
  cc->rc.rc_num_pattrs = 0;
}

}  // namespace

namespace {

// A peer-domain registration's resource moves to node 3: its predicate ends here, monitoring
// no one else uses stops, and the registration follows the resource there.
TEST_F(RegLocal, AMovedResourcesRegistrationFollowsIt) {
  cmd_trkng_blk_t *c = reg_block(0x201, 0);
  c->flags = (c->flags & ~(RT_NODES | SCOPE_LOCAL)) | SCOPE_PD | RT_PEER_DOMAINS;
  cmd_pre_register(element(c));
  route_locally();
  var_inst_t *v = state_of(0);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->o.has_predicates, 1u);
  v->o.flags = VI_STARTED_R;  // as the manager answered
  kvqnot_rsrc_moved_to(&owners_[0], 3);
  EXPECT_EQ(v->o.has_predicates, 0u);
  EXPECT_TRUE(v->o.flags & VI_STOP_OUT) << std::hex << v->o.flags;
  auto *remote = static_cast<rsrc_handle_list_t *>(c->hlist[1]);
  ASSERT_NE(remote, nullptr);
  ASSERT_EQ(remote->used, 1u);
  EXPECT_EQ(remote->entries[0].rhcb, &owners_[0]);
  EXPECT_EQ(remote->entries[0].node, 3u);
  EXPECT_TRUE(c->flags & CTB_F_ROUTING_QUEUED);
  // Off the queue before the session ends (the stop goes with the test).
  inst_later_reset();
  for (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head), *n = e; e; e = n) {
    n = e->next;
    static_cast<cmd_trkng_blk_t *>(e->item)->flags &= ~CTB_F_ROUTING_QUEUED;
    cmd_drop_elem(e);
  }
  routing_queue.head = routing_queue.tail = nullptr;
}

// The peer domain runs below the level the registration needs: its resource gets the
// domain-level error event and nothing is monitored (the hold-back: regnode_tests).
TEST_F(RegLocal, BelowTheDomainsLevelTheRegistrationIsHeldBack) {
  cmd_trkng_blk_t *c = reg_block(0x202, 0);
  c->flags = (c->flags & ~(RT_NODES | SCOPE_LOCAL)) | SCOPE_PD | RT_PEER_DOMAINS;
  c->func_level = 9;
  const uint16_t saved = active_dfl;
  active_dfl = 8;
  cmd_pre_register(element(c));
  route_locally();
  active_dfl = saved;
  EXPECT_EQ(state_of(0), nullptr) << "nothing monitored";
  ASSERT_EQ(cmdtest::replies.size(), 2u);
  EXPECT_EQ(cmdtest::replies[1].error, 0x4001Cu);
  EXPECT_EQ(c->hlist[0], nullptr);
}

}  // namespace

namespace {

// A registration whose events carry a persistent attribute, on a resource or the class whose
// instance an earlier registration made: the caching goes to that instance (no second one).
TEST_F(RegLocal, CachingOnAnInstanceThatExists) {
  rsrc_pattr_t &pattr = pattr_;
  pattr.ra_data_type = VN_UINT32;
  pattr.u_ra_name = const_cast<char *>("Level");
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kClass];
  cc->rc.u_rc_pattrs = cc->rc.u_rc_pattrsC = &pattr;
  cc->rc.rc_num_pattrs = cc->rc.rc_num_pattrsC = 1;
  cc->rc.u_rc_dattrsC = &state_;
  cc->rc.rc_num_dattrsC = 1;
  rsrc_class_rt_t *rt = class_rt(kClass);
  ASSERT_NE(rt, nullptr);
  for (int r : {0, -1}) {
    SCOPED_TRACE(r < 0 ? "class" : "resource");
    rsrc_handle_cb_t &owner = r < 0 ? rt->class_rh : owners_[r];
    const uint32_t id = r < 0 ? 0x721 : 0x711;
    cmd_pre_register(element(reg_block(id, r)));
    route_locally();
    auto *ri = static_cast<rsrc_inst_t *>(owner.u.inst);
    ASSERT_NE(ri, nullptr);
    cmd_trkng_blk_t *c = reg_block(id + 1, r, true);
    cmd_pre_register(element(c));
    route_locally();
    EXPECT_EQ(owner.u.inst, ri);
    EXPECT_TRUE(c->flags & CTB_F_PATTR_WAIT);
    cached_pattr_t *cp = inst_cached_pattr(ri, 0);
    ASSERT_NE(cp, nullptr);
    inst_complete_pattr_caching(ri, cp, 0);
    sched_wakeup(cc, -1, 0);
    sched_process_awake_queue();
    EXPECT_FALSE(c->flags & CTB_F_PATTR_WAIT);
    var_inst_t *v = ri->vars[inst_slot(ri, 0)];
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->o.has_predicates, 2u);
  }
  reg_unreg_event_all(&s_.lc);
  if (auto *ri = static_cast<rsrc_inst_t *>(rt->class_rh.u.inst)) {
    drop(ri);
    rt->class_rh.u.inst = nullptr;
  }
  cc->rc.u_rc_pattrs = cc->rc.u_rc_pattrsC = nullptr;
  cc->rc.rc_num_pattrs = cc->rc.rc_num_pattrsC = 0;
  cc->rc.u_rc_dattrsC = nullptr;
  cc->rc.rc_num_dattrsC = 0;
}

}  // namespace
