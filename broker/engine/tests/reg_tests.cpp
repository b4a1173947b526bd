// Event registrations: the registration table sized by a client's split words, and the
// predicates that tie registrations to variable instances (monitoring started by the first
// user, stopped by the last; links kept when the predicate array moves).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cmd_testkit.h"
#include "engine_kit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_conn.h"
#include "kvqd_inst_later.h"
#include "kvqd_reg.h"
#include "kvqd_vqp.h"
#include "kvqd_vqputils_cmd.h"

namespace {

using engine_kit::Engine;
constexpr uint16_t kClass = 32;

// Split words, a registration id, and what the table makes of it.
TEST(RegTable, SplitWordsSizeNothingButTheRegistrationsHeld) {
  struct {
    const char *what;
    uint32_t words[4];  // mask 1, shift 1, mask 2, shift 2
    uint32_t id;
    int want;
  } cases[] = {
      {"the library's words", {0xFFFF, 8, 0xFF, 0}, 0x123456, REG_TABLE_OK},
      {"the largest indices", {0xFFFF, 16, 0xFFFF, 0}, 0xFFFFFFFF, REG_TABLE_OK},
      {"a first shift of 32", {0xFFFF, 32, 0xFF, 0}, 1, REG_TABLE_BAD_ID},
      {"a second shift of 40", {0xFFFF, 8, 0xFF, 40}, 1, REG_TABLE_BAD_ID},
      {"a first index of 65536", {0x1FFFF, 0, 0, 0}, 0x10000, REG_TABLE_BAD_ID},
      {"a second index of 65536", {0, 0, 0xFFFFFFFF, 0}, 0x10000, REG_TABLE_BAD_ID},
      {"a wide mask below the limit", {0xFFFFFFFF, 16, 0xFF, 0}, 0xFFFF0001, REG_TABLE_OK},
  };
  for (auto &c : cases) {
    log_conn_cb_t lc{};
    std::memcpy(lc.sess_values, c.words, sizeof c.words);
    EXPECT_EQ(reg_table_put(&lc, c.id, 7), c.want) << c.what;
    EXPECT_EQ(reg_table_slots(&lc), c.want == REG_TABLE_OK ? 1u : 0u) << c.what << ": one slot per registration";
    reg_table_free(&lc);
  }
  log_conn_cb_t lc{};
  uint32_t words[4] = {0xFFFF, 8, 0xFF, 0};
  std::memcpy(lc.sess_values, words, sizeof words);
  EXPECT_EQ(reg_table_put(&lc, 0x500, 1), REG_TABLE_OK);
  EXPECT_EQ(reg_table_put(&lc, 0x500, 2), REG_TABLE_IN_USE) << "a reused id is refused, not fatal";
  EXPECT_EQ(reg_table_put(&lc, 0x1000500, 2), REG_TABLE_IN_USE) << "an id naming the same slot";
  EXPECT_EQ(reg_get_reg_ctb(&lc, 0x600, -1), nullptr);
  EXPECT_EQ(lc.reg_count, 1u);
  reg_table_free(&lc);
}

class Reg : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    make_managers(1);
    cc_ = rsrc_class_ctrl_ptrs[kClass];
    state_.ra_data_type = VN_UINT32;
    state_.ra_var_type = 2;
    cc_->rc.u_rc_dattrs = &state_;
    cc_->rc.rc_num_dattrs = 1;
    std::memset(cmd_, 0, sizeof cmd_);
    cmd_[28] = 'd';
  }
  void TearDown() override {
    for (rsrc_handle_cb_t &o : owners_)
      if (auto *ri = static_cast<rsrc_inst_t *>(o.u.inst)) {
        for (uint32_t s = 0; s < ri->var_slots; ++s)
          if (ri->vars[s]) ri->vars[s]->o.flags = 0;
        inst_free_rsrc_inst(ri);
      }
    for (cmd_trkng_blk_t *c : regs_) {
      reg_free_event_reg(c);
      free_ctb_check(c);
    }
    inst_later_reset();
    Engine::TearDown();
  }
  cmd_trkng_blk_t *registration() {
    cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    c->genus = 1;
    reg_new_event_reg(c, nullptr, nullptr);
    regs_.push_back(c);
    return c;
  }
  // The State variables of n resources, linked by req_next.
  var_inst_t *vars(uint32_t n, std::vector<var_inst_t *> *out) {
    var_inst_t *chain = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      var_inst_t *v = inst_find_var_inst(kClass, 0, 'd', &owners_[i]);
      out->push_back(v);
    }
    for (auto it = out->rbegin(); it != out->rend(); ++it) {
      (*it)->req_next = chain;
      chain = *it;
    }
    return chain;
  }
  static uint32_t length(var_inst_t *v) {
    uint32_t n = 0;
    for (; v; v = v->req_next) ++n;
    return n;
  }
  // Each variable's circular list holds exactly has_predicates entries, all naming it.
  static void check_lists(const std::vector<var_inst_t *> &vs) {
    for (var_inst_t *v : vs) {
      uint32_t n = 0;
      if (pred_list_t *h = v->preds) {
        pred_list_t *e = h;
        do {
          EXPECT_EQ(e->vi, v);
          EXPECT_EQ(e->next->prev, e);
          e = e->next;
          ++n;
        } while (e != h && n < 100);
      }
      EXPECT_EQ(n, v->o.has_predicates);
    }
  }
  // A partial unregister {24, 0, seq, id, kind} of some of the fixture's resources: the
  // daemon's own (by block index) or, with a session, a peer's (by registration id).
  cmd_trkng_blk_t *punreg_block(uint32_t seq, uint32_t id, uint32_t kind, const std::vector<int> &resources,
                                log_conn_cb_t *session = nullptr) {
    cmd_trkng_blk_t *p = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    p->genus = 10;
    p->session = session;
    xmit_cb_t *x = alloc_xcb(nullptr, 1, 24, 0);
    x->owner = p;
    x->slots_used = 1;
    x->slots[0].length = 24;
    uint32_t body[6] = {24, 0, seq, id, kind, 0};
    std::memcpy(x->slots[0].buf, body, 24);
    p->cmd_buf = x;
    rsrc_handle_list_t *hl = alloc_rhcl(4);
    for (int r : resources) hl->entries[hl->used++].rhcb = &owners_[r];
    p->hlist[0] = hl;
    return p;
  }
  static void free_punreg(cmd_trkng_blk_t *p) {
    static_cast<rsrc_handle_list_t *>(p->hlist[0])->used = 0;  // the test's records hold no references
    p->session = nullptr;
    free_ctb_check(p);
  }

  rsrc_class_ctrl *cc_;
  rsrc_dattr_t state_{};
  rsrc_pattr_t pattr_{};
  uint8_t cmd_[48];
  rsrc_handle_cb_t owners_[4]{};
  std::vector<cmd_trkng_blk_t *> regs_;
};

// The first registration starts monitoring, a second one waits on it; the last one to go
// stops it.
TEST_F(Reg, FirstUserStartsLastUserStops) {
  std::vector<var_inst_t *> vs;
  var_inst_t *chain = vars(3, &vs);
  cmd_trkng_blk_t *a = registration(), *b = registration();
  uint32_t n = 0;
  EXPECT_EQ(length(reg_assgn_insts(a, cmd_, sizeof cmd_, 0, chain, 3, &n)), 3u);
  EXPECT_EQ(n, 3u);
  chain = nullptr;
  for (auto it = vs.rbegin(); it != vs.rend(); ++it) {
    (*it)->req_next = chain;
    chain = *it;
  }
  EXPECT_EQ(reg_assgn_insts(b, cmd_, sizeof cmd_, 1, chain, 3, &n), nullptr) << "already being started";
  EXPECT_EQ(n, 0u);
  check_lists(vs);
  EXPECT_EQ(vs[0]->preds->next->flags & PRED_F_SELECT, PRED_F_SELECT);

  var_inst_t *stop = nullptr;
  uint32_t nstop = 0, nattrs = 0;
  rsrc_inst_t *attrs = nullptr;
  unlink_preds(static_cast<event_reg_t *>(a->genus_blk), &stop, &nstop, &attrs, &nattrs);
  EXPECT_EQ(nstop, 0u) << "the other registration still uses them";
  EXPECT_EQ(nattrs, 3u);
  check_lists(vs);
  for (rsrc_inst_t *ri = attrs; ri; ri = ri->chain_next) ri->ri_wait_flags &= ~RI_F_IN_CHAIN;
  unlink_preds(static_cast<event_reg_t *>(b->genus_blk), &stop, &nstop, nullptr, nullptr);
  EXPECT_EQ(nstop, 3u);
  EXPECT_EQ(length(stop), 3u);
  for (var_inst_t *v : vs) EXPECT_EQ(v->o.has_predicates, 0u);
}

// A registration that grows one resource at a time moves its array each time; the variables'
// lists, shared with another registration, stay whole.
TEST_F(Reg, PredicatesStayLinkedWhenTheArrayMoves) {
  std::vector<var_inst_t *> vs;
  vars(4, &vs);
  cmd_trkng_blk_t *a = registration(), *b = registration();
  uint32_t n;
  for (var_inst_t *v : vs) {
    v->req_next = nullptr;
    reg_assgn_insts(b, cmd_, sizeof cmd_, 0, v, 1, &n);
    v->pending_mark = 3;
    v->req_next = nullptr;
    reg_assgn_insts(a, cmd_, sizeof cmd_, 0, v, 1, &n);
    check_lists(vs);
  }
  auto *er = static_cast<event_reg_t *>(a->genus_blk);
  EXPECT_EQ(er->preds_used, 4u);
  EXPECT_EQ(er->preds_alloc, 4u) << "grown by what was needed";
  EXPECT_EQ(er->preds[0].flags, PRED_F_REFRESH) << "a refresh arrival";
  EXPECT_EQ(vs[0]->pending_mark, 0);
  var_inst_t *stop = nullptr;
  uint32_t nstop = 0;
  unlink_preds(er, &stop, &nstop, nullptr, nullptr);
  check_lists(vs);
  unlink_preds(static_cast<event_reg_t *>(b->genus_blk), &stop, &nstop, nullptr, nullptr);
  EXPECT_EQ(nstop, 4u);
}

// An unregister keeps what another registration still uses; closing the session ends the
// rest: monitoring stops, cached attributes are disabled, blocks and table go.
TEST_F(Reg, UnregisterAndSessionEnd) {
  std::vector<var_inst_t *> vs;
  vars(2, &vs);
  log_conn_cb_t lc{};
  uint32_t words[4] = {0xFFFF, 8, 0xFF, 0};
  std::memcpy(lc.sess_values, words, sizeof words);
  lc.reg_list = {&lc.reg_list, &lc.reg_list};
  cmd_trkng_blk_t *a = registration(), *b = registration();
  regs_.clear();  // the session owns them now
  // b caches persistent attribute 0 for its expression.
  xmit_cb_t *x = alloc_xcb(nullptr, 1, 56, 0);
  x->owner = b;
  x->slots_used = 1;
  x->slots[0].length = 56;
  std::memset(x->slots[0].buf, 0, 56);
  auto *m = static_cast<uint8_t *>(x->slots[0].buf);
  uint32_t one = 1;
  std::memcpy(m + 44, &one, 4);
  b->cmd_buf = x;
  int32_t ids[] = {0};
  cc_->rc.u_rc_pattrs = &pattr_;
  cc_->rc.rc_num_pattrs = 1;
  pattr_.ra_data_type = VN_UINT32;
  auto *ri0 = static_cast<rsrc_inst_t *>(owners_[0].u.inst);
  ASSERT_EQ(inst_request_pattr_caching(ri0, 1, 'p', 1, ids), 1);
  inst_complete_pattr_caching(ri0, inst_cached_pattr(ri0, 0), 0);
  uint32_t n;
  for (cmd_trkng_blk_t *c : {a, b}) {
    ASSERT_EQ(reg_table_put(&lc, c == a ? 1 : 2, c->index), REG_TABLE_OK);
    c->session = &lc;
    c->flags |= CTB_F_REGISTERED;
    cmd_trkng_blk_t *h = reinterpret_cast<cmd_trkng_blk_t *>(&lc.reg_list), *tail = static_cast<cmd_trkng_blk_t *>(lc.reg_list.prev);
    c->next = h;
    c->prev = tail;
    tail->next = c;
    lc.reg_list.prev = c;
    vs[0]->req_next = c == a ? vs[1] : nullptr;
    vs[1]->req_next = nullptr;
    reg_assgn_insts(c, cmd_, sizeof cmd_, 0, vs[0], c == a ? 2 : 1, &n);
  }
  for (var_inst_t *v : vs) v->o.flags = VI_STARTED_R;  // as the manager answered
  var_inst_t *stop = nullptr;
  rsrc_inst_t *attrs = nullptr;
  uint32_t nstop = 0, nattrs = 0;
  EXPECT_EQ(reg_unreg_event(&lc, 1, &stop, &nstop, &attrs, &nattrs), a);
  EXPECT_EQ(nstop, 1u) << "only the variable no one else uses";
  EXPECT_EQ(stop, vs[1]);
  EXPECT_EQ(nattrs, 0u) << "a caches nothing";
  EXPECT_EQ(reg_get_reg_ctb(&lc, 1, -1), nullptr);
  // a is unregistered but still listed; the session's end takes both.
  uint32_t freed = daemon_cntrs[19];  // tracking blocks freed
  reg_unreg_event_all(&lc);
  EXPECT_EQ(vs[0]->o.flags, VI_NO_VALUE | VI_STOP_PEND | VI_STOP_OUT) << std::hex << vs[0]->o.flags;
  EXPECT_EQ(inst_cached_pattr(ri0, 0)->flags, CPA_STOP_WANTED | CPA_DISABLE_OUT);
  EXPECT_EQ(ri0->ri_wait_flags & RI_F_IN_CHAIN, 0);
  EXPECT_EQ(daemon_cntrs[19], freed + 2) << "both blocks";
  EXPECT_EQ(lc.reg_table, nullptr);
  EXPECT_EQ(lc.reg_list.next, &lc.reg_list);
  cached_pattr_t *cp = inst_cached_pattr(ri0, 0);
  ASSERT_EQ(inst_complete_stop_pattr_caching(ri0, cp, 0), 0);
}

// A partial unregister removes the registration from the resources of its handle list only;
// one for a registration that has gone meanwhile (another sequence number) does nothing.
TEST_F(Reg, PartialUnregister) {
  EXPECT_EQ(reg_punreg_flags(2), 0x21);
  EXPECT_EQ(reg_punreg_flags(4), 0) << "kind 4 announces nothing";
  EXPECT_EQ(reg_punreg_flags(9), 0x1);
  std::vector<var_inst_t *> vs;
  var_inst_t *chain = vars(3, &vs);
  cmd_trkng_blk_t *reg = registration();
  uint32_t n;
  reg_assgn_insts(reg, cmd_, sizeof cmd_, 0, chain, 3, &n);
  for (var_inst_t *v : vs) v->o.flags = VI_STARTED_R;
  auto punreg = [&](uint32_t seq, std::vector<int> resources) { return punreg_block(seq, reg->index, 2, resources); };
  var_inst_t *stop = nullptr;
  uint32_t nstop = 0, nattrs = 0;
  rsrc_inst_t *attrs = nullptr;
  cmd_trkng_blk_t *gone = punreg(reg->seq + 1, {0});
  EXPECT_EQ(reg_punreg_event(gone, &stop, &nstop, &attrs, &nattrs), nullptr);
  cmd_trkng_blk_t *two = punreg(reg->seq, {0, 2});
  EXPECT_EQ(reg_punreg_event(two, &stop, &nstop, &attrs, &nattrs), reg);
  EXPECT_EQ(nstop, 2u);
  EXPECT_EQ(vs[0]->o.has_predicates, 0u);
  EXPECT_EQ(vs[1]->o.has_predicates, 1u);
  EXPECT_EQ(vs[2]->o.has_predicates, 0u);
  EXPECT_EQ(static_cast<event_reg_t *>(reg->genus_blk)->preds_used, 1u);
  EXPECT_EQ(nattrs, 0u) << "the registration caches nothing";
  for (cmd_trkng_blk_t *p : {gone, two}) free_punreg(p);
  var_inst_t *rest = nullptr;
  unlink_preds(static_cast<event_reg_t *>(reg->genus_blk), &rest, &nstop, nullptr, nullptr);
}

// The error events a session got since reset_recording: flags, handle id, node name.
struct GoneEvent {
  uint32_t flags, id3;
  std::string node;
  bool operator==(const GoneEvent &o) const { return flags == o.flags && id3 == o.id3 && node == o.node; }
};
std::ostream &operator<<(std::ostream &os, const GoneEvent &e) {
  return os << "{0x" << std::hex << e.flags << std::dec << ", " << e.id3 << ", " << e.node << "}";
}
std::vector<GoneEvent> gone_events() {
  std::vector<GoneEvent> out;
  for (const cmdtest::Reply &r : cmdtest::replies) {
    auto w = [&](size_t off) {
      uint32_t x = 0;
      if (off + 4 <= r.bytes.size()) std::memcpy(&x, r.bytes.data() + off, 4);
      return x;
    };
    const uint32_t at = w(84);
    std::string node;
    for (size_t i = at; at && i < r.bytes.size() && r.bytes[i]; ++i) node += static_cast<char>(r.bytes[i]);
    out.push_back({w(56), w(60 + 16), node});
  }
  return out;
}

// A partial unregister that cannot reach the resources' node tells the registration's client,
// by the kind, that each resource is gone; nothing for a registration gone meanwhile, one of
// another sequence number, one without a session, or a kind that reports nothing.
TEST_F(Reg, ProxyUnregisterTellsTheClientEachResourceIsGone) {
  struct Case {
    const char *what;
    uint32_t kind;
    int seq_delta;      // the block's sequence number against the registration's
    bool registration;  // the registration is still there
    bool session;       // and has its client
    uint32_t flags;     // of each event; 0: none sent
  } cases[] = {
      {"kind 1", 1, 0, true, true, 0xA0},
      {"kind 2", 2, 0, true, true, 0x120},
      {"kind 3", 3, 0, true, true, 0xA0},
      {"kind 5", 5, 0, true, true, 0x60},
      {"kind 4 reports nothing", 4, 0, true, true, 0},
      {"kind 0 reports nothing", 0, 0, true, true, 0},
      {"kind 6 reports nothing", 6, 0, true, true, 0},
      {"another sequence number", 2, 1, true, true, 0},
      {"the registration went", 2, 0, false, true, 0},
      {"no client session", 2, 0, true, false, 0},
  };
  for (int r = 0; r < 3; ++r) {
    owners_[r].rh.header = kClass;
    owners_[r].rh.id[3] = 100 + static_cast<uint32_t>(r);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    cmdtest::Session client{22};
    cmdtest::reset_recording();
    cmd_trkng_blk_t *reg = registration();
    reg->class_id = kClass;
    if (c.session) reg->session = &client.lc;
    const uint32_t index = reg->index, seq = reg->seq;
    if (!c.registration) {
      regs_.pop_back();
      reg_free_event_reg(reg);
      free_ctb_check(reg);
    }
    cmd_trkng_blk_t *p = punreg_block(seq + static_cast<uint32_t>(c.seq_delta), index, c.kind, {0, 2});
    auto *hl = static_cast<rsrc_handle_list_t *>(p->hlist[0]);
    hl->entries[hl->used++].rhcb = nullptr;  // an entry whose resource went: nothing to report
    const uint32_t sent = reg_proxy_punreg(p, hl->entries, hl->used, "n3");
    std::vector<GoneEvent> want;
    if (c.flags) want = {{c.flags, 100, "n3"}, {c.flags, 102, "n3"}};
    EXPECT_EQ(sent, want.size());
    EXPECT_EQ(gone_events(), want);
    free_punreg(p);
    if (c.registration) reg->session = nullptr;
  }
}

// On the node serving the registration, a partial unregister of a resource the registration no
// longer covers there reports it gone, named with the session's node; one it covers is ended
// as before.
TEST_F(Reg, PartialUnregisterOfAResourceNotCoveredReportsItGone) {
  std::vector<var_inst_t *> vs;
  var_inst_t *chain = vars(2, &vs);
  for (int r = 0; r < 3; ++r) {
    owners_[r].rh.header = kClass;
    owners_[r].rh.id[3] = 100 + static_cast<uint32_t>(r);
  }
  struct Case {
    uint32_t kind;
    std::vector<GoneEvent> want;  // for resource 2, which has no predicate
  } cases[] = {{2, {{0x120, 102, "n1"}}}, {5, {{0x60, 102, "n1"}}}, {4, {}}, {0, {}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    cmdtest::Session peer{22};
    peer.lc.socket = -1;
    peer.lc.node_name = const_cast<char *>("n1");
    uint32_t words[4] = {0xFFFF, 8, 0xFF, 0};
    std::memcpy(peer.lc.sess_values, words, sizeof words);
    cmd_trkng_blk_t *reg = registration();
    reg->class_id = kClass;
    reg->session = &peer.lc;
    xmit_cb_t *x = alloc_xcb(nullptr, 1, sizeof cmd_, 0);  // the closing event reads its command
    x->owner = reg;
    x->slots_used = 1;
    x->slots[0].length = sizeof cmd_;
    std::memcpy(x->slots[0].buf, cmd_, sizeof cmd_);
    reg->cmd_buf = x;
    ASSERT_EQ(reg_table_put(&peer.lc, 9, reg->index), REG_TABLE_OK);
    for (size_t i = 0; i < vs.size(); ++i) vs[i]->req_next = i + 1 < vs.size() ? vs[i + 1] : nullptr;
    uint32_t n;
    reg_assgn_insts(reg, cmd_, sizeof cmd_, 0, chain, 2, &n);
    for (var_inst_t *v : vs) v->o.flags = VI_STARTED_R;
    cmdtest::reset_recording();
    var_inst_t *stop = nullptr;
    uint32_t nstop = 0, nattrs = 0;
    rsrc_inst_t *attrs = nullptr;
    cmd_trkng_blk_t *p = punreg_block(0, 9, c.kind, {0, 2}, &peer.lc);
    EXPECT_EQ(reg_punreg_event(p, &stop, &nstop, &attrs, &nattrs), reg);
    EXPECT_EQ(vs[0]->o.has_predicates, 0u) << "the covered resource is ended";
    std::vector<GoneEvent> got;
    for (const GoneEvent &e : gone_events())
      if (e.id3 == 102) got.push_back(e);
    EXPECT_EQ(got, c.want);
    free_punreg(p);
    var_inst_t *rest = nullptr;
    unlink_preds(static_cast<event_reg_t *>(reg->genus_blk), &rest, &nstop, nullptr, nullptr);
    for (var_inst_t *v : vs) v->o.flags = 0;
    reg_table_free(&peer.lc);
    reg->session = nullptr;
  }
}

// A peer's second register command under an id its connection already holds joins that
// registration: handles appended, or the class registration run here again; the registration
// is routed again once, or waits for its class's cached values.
TEST_F(Reg, PeerMerge) {
  struct {
    const char *what;
    bool prior;           // the id is registered already
    uint32_t handles;     // local handles of the new command
    bool queued;          // the prior registration waits on the routing queue already
    bool class_caching;   // the class waits for cached values, the registration is globalized
    int want;
    uint32_t prior_handles;
    bool routed, waits, local_only;
  } cases[] = {
      {"no prior registration", false, 2, false, false, 1, 0, false, false, false},
      {"handles appended", true, 2, false, false, 0, 3, true, false, false},
      {"a class registration runs here again", true, 0, false, false, 0, 1, true, false, true},
      {"already queued: not twice", true, 2, true, false, 0, 3, false, false, false},
      {"the class still caches: waits", true, 1, false, true, 0, 2, false, true, false},
  };
  uint32_t words[4] = {0xFFFF, 8, 0xFF, 0};
  for (auto &c : cases) {
    log_conn_cb_t peer{};
    std::memcpy(peer.sess_values, words, sizeof words);
    peer.socket = -1;
    cmd_trkng_blk_t *prior = registration();
    prior->class_id = kClass;
    prior->session = &peer;
    auto *pl = alloc_rhcl(1);
    pl->entries[pl->used++].rhcb = &owners_[0];
    prior->hlist[0] = pl;
    if (c.prior) {
      ASSERT_EQ(reg_table_put(&peer, 9, prior->index), REG_TABLE_OK);
    }
    if (c.queued) prior->flags |= CTB_F_ROUTING_QUEUED;
    if (c.class_caching) {
      prior->flags |= RT_PEER_DOMAINS;
      inst_add_pending(cc_, 1);
    }
    cmd_trkng_blk_t *fresh = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    fresh->session = &peer;
    fresh->flags |= 0x8000;
    auto *nl = alloc_rhcl(4);
    for (uint32_t i = 0; i < c.handles; ++i) nl->entries[nl->used++].rhcb = &owners_[1 + i];
    fresh->hlist[0] = nl;
    uint8_t cmd[48] = {};
    uint32_t id = 9;
    std::memcpy(cmd + 12, &id, 4);
    auto on_routing_queue = [](const cmd_trkng_blk_t *b) {
      for (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head); e; e = e->next)
        if (e->item == b) return true;
      return false;
    };
    const bool was_queued = on_routing_queue(prior);
    EXPECT_EQ(reg_check_for_prior_reg(fresh, cmd, sizeof cmd), c.want) << c.what;
    EXPECT_EQ(pl->used, c.prior_handles ? c.prior_handles : 1u) << c.what;
    if (c.want == 0) {
      EXPECT_EQ(nl->used, 0u) << c.what << ": the handles moved";
    }
    EXPECT_EQ(!was_queued && on_routing_queue(prior), c.routed) << c.what;
    EXPECT_EQ((prior->flags2 & 0x8) != 0, c.waits) << c.what;
    EXPECT_EQ((prior->flags & 0x20) != 0, c.local_only) << c.what;
    if (c.local_only) {
      EXPECT_TRUE(prior->flags & 0x8000) << c.what << ": the class refresh is copied";
    }
    // Back to nothing: the queue elements, the lists (the test's records hold no references).
    cmd_move_pending_to_routing(cc_);
    while (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head)) {
      routing_queue.head = e->next;
      static_cast<cmd_trkng_blk_t *>(e->item)->refs--;
      free_element(POOL_GENERIC_Q, e);
    }
    routing_queue.tail = nullptr;
    if (c.class_caching) inst_add_pending(cc_, -1);
    pl->used = nl->used = 0;
    prior->flags &= ~(CTB_F_ROUTING_QUEUED | RT_PEER_DOMAINS);
    prior->session = fresh->session = nullptr;
    free_ctb_check(fresh);
    reg_table_free(&peer);
  }
}

// Registering fills the session's slot and hangs the record on the block; a refusal keeps
// nothing, so the daemon goes on.
TEST_F(Reg, Register) {
  rsrc_dattr_t dattrs[2]{};
  dattrs[0].u_ra_name = const_cast<char *>("OpState");  // the expressions' attribute
  dattrs[0].ra_data_type = VN_UINT32;
  dattrs[0].ra_var_type = 2;
  dattrs[1].ra_data_type = VN_NONE;
  dattrs[1].ra_var_type = 3;  // a Quantum
  cc_->rc.u_rc_dattrs = dattrs;
  cc_->rc.rc_num_dattrs = 2;
  struct {
    const char *what;
    uint32_t id;
    int32_t attr;
    uint32_t expr_at;  // offset of the expression text
    int want;
  } cases[] = {
      {"registered", 1, 0, 48, REG_TABLE_OK},
      {"the same id again", 1, 0, 48, REG_TABLE_IN_USE},
      {"an expression not ending inside the command", 2, 0, 60, REG_EXPR_FAILED},
      {"an expression beyond the command", 3, 0, 4096, REG_EXPR_FAILED},
      {"a Quantum: nothing to compile", 4, 1, 4096, REG_TABLE_OK},
      {"a peer's attribute this node lacks", 5, 7, 4096, REG_TABLE_OK},
  };
  log_conn_cb_t lc{};
  uint32_t words[4] = {0xFFFF, 8, 0xFF, 0};
  std::memcpy(lc.sess_values, words, sizeof words);
  lc.socket = -1;
  for (auto &c : cases) {
    uint8_t cmd[64] = {};
    std::memcpy(cmd + 12, &c.id, 4);
    cmd[28] = 'd';
    std::memcpy(cmd + 32, &c.attr, 4);
    std::memcpy(cmd + 36, &c.expr_at, 4);
    uint32_t none = 0xFFFFFFFF;
    std::memcpy(cmd + 40, &none, 4);
    std::memcpy(cmd + 48, "OpState>1", 10);
    std::memcpy(cmd + 60, "abcd", 4);  // no terminator before the end
    cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    ctb->class_id = kClass;
    ctb->session = &lc;
    uint32_t held = reg_table_slots(&lc);
    EXPECT_EQ(reg_register(ctb, cmd, sizeof cmd), c.want) << c.what;
    EXPECT_EQ(ctb->genus_blk != nullptr, c.want == REG_TABLE_OK) << c.what;
    EXPECT_EQ(reg_table_slots(&lc), held + (c.want == REG_TABLE_OK)) << c.what;
    ctb->session = nullptr;
    regs_.push_back(ctb);
  }
  reg_table_free(&lc);
  cc_->rc.u_rc_dattrs = &state_;  // the local definitions go with this test
  cc_->rc.rc_num_dattrs = 1;
}

}  // namespace
