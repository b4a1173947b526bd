// Event evaluation: registrations compiled on a test class, values handed to the evaluator as
// the monitoring answers hand them, and the event responses read back from the session.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/shm.h>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "engine_kit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_env.h"
#include "kvqd_inst_var.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_acl.h"
#include "kvqd_evgn.h"
#include "kvqd_inst_later.h"
#include "kvqd_reg.h"
#include "kvqd_rvo.h"
#include "kvqd_vqputils.h"

namespace {

using engine_kit::Engine;
constexpr uint16_t kClass = 32;
constexpr uint32_t kNoRearm = 0xFFFFFFFFu;

struct Event {
  uint32_t code, error, reg_id, flags, type;
  int32_t value;
  std::string text;
  uint32_t seconds;  // low word of the time stamp
};

class Evgn : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    make_managers(1);
    cc_ = rsrc_class_ctrl_ptrs[kClass];
    const char *names[] = {"Level", "Hits", "Rate", "Load"};
    const uint32_t vtypes[] = {2, 3, 0, 1};  // State, Quantum, Counter, Quantity
    for (int i = 0; i < 4; ++i) {
      dattrs_[i].u_ra_name = const_cast<char *>(names[i]);
      dattrs_[i].ra_attr_id = i;
      dattrs_[i].ra_data_type = VN_INT32;
      dattrs_[i].ra_var_type = vtypes[i];
    }
    cc_->rc.u_rc_dattrs = dattrs_;
    cc_->rc.rc_num_dattrs = 4;
    cc_->rc.u_rc_name = const_cast<char *>("ZRQ.Test");
    cc_->node_ids_attr_id = -1;
    if (!cc_->active_peer_domain.u_ra_name) cc_->active_peer_domain.u_ra_name = const_cast<char *>("ActivePeerDomain");
    cmdtest::reset_recording();
  }
  void TearDown() override {
    for (cmd_trkng_blk_t *c : regs_) {
      var_inst_t *stop = nullptr;
      uint32_t n = 0;
      if (auto *er = static_cast<event_reg_t *>(c->genus_blk)) unlink_preds(er, &stop, &n, nullptr, nullptr);
      reg_free_event_reg(c);
      c->session = nullptr;
      cmdtest::free_block(c);
    }
    for (rsrc_handle_cb_t &o : owners_)
      if (auto *ri = static_cast<rsrc_inst_t *>(o.u.inst)) {
        for (uint32_t s = 0; s < ri->var_slots; ++s)
          if (ri->vars[s]) ri->vars[s]->o.flags = 0;
        inst_free_rsrc_inst(ri);
      }
    reg_table_free(&s16_.lc);
    reg_table_free(&s22_.lc);
    inst_later_reset();
    cmdtest::reset_recording();
    Engine::TearDown();
  }

  // A register command {id 12, word 20, options 24, kind 28, attribute 32, expression and
  // rearm offsets 36/40, no cached attributes}, registered on the session.
  cmd_trkng_blk_t *reg(cmdtest::Session &s, uint32_t id, int32_t attr, const char *expr, const char *rearm = nullptr,
                       uint32_t options = 0, int *rc = nullptr) {
    uint32_t words[4] = {0xFFFF, 8, 0xFF, 0};
    std::memcpy(s.lc.sess_values, words, sizeof words);
    std::vector<uint8_t> cmd(48);
    auto put = [&](uint32_t off, uint32_t v) { std::memcpy(cmd.data() + off, &v, 4); };
    put(12, id);
    put(20, 0x5151);
    put(24, options);
    put(28, 'd');
    put(32, static_cast<uint32_t>(attr));
    put(36, static_cast<uint32_t>(cmd.size()));
    cmd.insert(cmd.end(), expr, expr + std::strlen(expr) + 1);
    put(40, rearm ? static_cast<uint32_t>(cmd.size()) : kNoRearm);
    if (rearm) cmd.insert(cmd.end(), rearm, rearm + std::strlen(rearm) + 1);
    cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    c->genus = 1;
    c->session = &s.lc;
    c->class_id = kClass;
    xmit_cb_t *x = alloc_xcb(nullptr, 1, static_cast<int>(cmd.size()), 0);
    x->owner = c;
    x->slots_used = 1;
    x->slots[0].length = static_cast<uint32_t>(cmd.size());
    std::memcpy(x->slots[0].buf, cmd.data(), cmd.size());
    c->cmd_buf = x;
    int r = reg_register(c, static_cast<const uint8_t *>(x->slots[0].buf), x->slots[0].length);
    if (rc) *rc = r;
    if (r) {
      cmdtest::free_block(c);
      return nullptr;
    }
    regs_.push_back(c);
    return c;
  }
  // The variable of attribute `attr` of resource `r`, with the registration's predicate on it
  // and monitoring started.
  var_inst_t *assign(cmd_trkng_blk_t *c, int32_t attr, int r = 0) {
    var_inst_t *v = inst_find_var_inst(kClass, attr, 'd', &owners_[r]);
    owners_[r].rh.header = kClass;
    owners_[r].rh.id[3] = 100 + r;
    v->req_next = nullptr;
    uint32_t n = 0;
    const auto *cmd = static_cast<const uint8_t *>(c->cmd_buf->slots[0].buf);
    reg_assgn_insts(c, cmd, c->cmd_buf->slots[0].length, 0, v, 1, &n);
    v->o.flags = VI_STARTED_R;  // the manager's start answer arrived
    return v;
  }
  static int feed(var_inst_t *v, int32_t value) {
    v->o.prev_value = v->o.value;
    v->o.value = vn_value_t{};
    v->o.value.val_int32 = value;
    v->o.eval_next = nullptr;
    return evgen_eval(&v->o, -1, 0);
  }
  // The events queued since the last call.
  std::vector<Event> events() {
    std::vector<Event> out;
    for (size_t i = seen_; i < cmdtest::replies.size(); ++i) {
      const cmdtest::Reply &r = cmdtest::replies[i];
      auto w = [&](size_t off) {
        uint32_t x = 0;
        if (off + 4 <= r.bytes.size()) std::memcpy(&x, r.bytes.data() + off, 4);
        return x;
      };
      bool entry = w(100) > 0;
      out.push_back({r.code_word, r.error, w(16), w(56), entry ? w(112) : 0, entry ? int32_t(w(120)) : 0, r.text, w(88)});
    }
    seen_ = cmdtest::replies.size();
    return out;
  }
  static std::vector<int32_t> values(const std::vector<Event> &ev) {
    std::vector<int32_t> out;
    for (const Event &e : ev) out.push_back(e.value);
    return out;
  }

  rsrc_class_ctrl *cc_;
  rsrc_dattr_t dattrs_[4]{};
  rsrc_handle_cb_t owners_[2]{};
  cmdtest::Session s22_{22}, s16_{16};
  std::vector<cmd_trkng_blk_t *> regs_;
  size_t seen_ = 0;
};

// The arm/rearm alternation over a run of values: which values send an event, with which
// flags.
TEST_F(Evgn, EventsFollowTheArmAndRearmExpressions) {
  struct Case {
    const char *what;
    const char *rearm;
    uint32_t options;
    std::vector<int32_t> feed;
    std::vector<int32_t> sent;
    std::vector<uint32_t> flags;
  } cases[] = {
      {"no rearm: an event per true value", nullptr, 0, {5, 7, 1, 9}, {5, 7, 9}, {0, 0, 0}},
      {"rearm: one event, silence, no rearm event", "Level < 2", 0, {5, 7, 8, 1, 6}, {5, 6}, {0, 0}},
      {"rearm option: the rearm event is sent", "Level < 2", VQ_REG_OPTS_REARM_EVENT, {5, 7, 1, 0, 6},
       {5, 1, 6}, {0, EVF_REARM, 0}},
      {"immediate evaluation: the first false value is reported", nullptr, VQ_REG_OPTS_IMMED_EVAL, {1, 2, 5},
       {1, 5}, {EVF_FALSE | EVF_IMMED, 0}},
  };
  uint32_t id = 0x100;
  for (const Case &c : cases) {
    cmd_trkng_blk_t *r = reg(s22_, id, 0, "Level > 4", c.rearm, c.options);
    ASSERT_NE(r, nullptr) << c.what;
    var_inst_t *v = assign(r, 0, int(id & 1));
    events();
    for (int32_t x : c.feed) feed(v, x);
    std::vector<Event> ev = events();
    EXPECT_EQ(values(ev), c.sent) << c.what;
    for (size_t i = 0; i < ev.size() && i < c.flags.size(); ++i) {
      EXPECT_EQ(ev[i].flags, c.flags[i]) << c.what << " event " << i;
      EXPECT_EQ(ev[i].code, 0x20000030u) << c.what;
      EXPECT_EQ(ev[i].reg_id, id) << c.what;
      EXPECT_EQ(ev[i].type, uint32_t(VN_INT32)) << c.what;
      EXPECT_NE(ev[i].seconds, 0u) << c.what << ": stamped";
    }
    var_inst_t *stop = nullptr;
    uint32_t n = 0;
    unlink_preds(static_cast<event_reg_t *>(r->genus_blk), &stop, &n, nullptr, nullptr);
    id += 0x100;
  }
}

// Error states of a variable and what each client gets.
TEST_F(Evgn, ErrorStatesTravelAsEvents) {
  cmd_trkng_blk_t *r = reg(s22_, 0x100, 0, "Level > 4");
  var_inst_t *v = assign(r, 0);
  v->o.flags |= VI_STALE;
  feed(v, 1);
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u) << "manager down: one event";
  EXPECT_EQ(ev[0].error, EVE_STALE);
  EXPECT_NE(ev[0].text.find("120"), std::string::npos) << ev[0].text;
  v->o.flags &= ~VI_STALE;
  feed(v, 1);
  ev = events();
  ASSERT_EQ(ev.size(), 1u) << "back, and false: a state report";
  EXPECT_EQ(ev[0].error, 0u);
  EXPECT_EQ(ev[0].flags, EVF_FALSE | EVF_ERROR);
  feed(v, 2);
  EXPECT_TRUE(events().empty()) << "reported once";

  // An undefined resource: protocol 16 gets the error, later protocols a flag.
  cmd_trkng_blk_t *r16 = reg(s16_, 0x200, 0, "Level > 4");
  var_inst_t *v1 = assign(r16, 0, 1);
  cmd_trkng_blk_t *r22 = reg(s22_, 0x300, 0, "Level > 4");
  var_inst_t *v2 = assign(r22, 0, 1);
  ASSERT_EQ(v1, v2);
  owners_[1].flags |= RHCB_F_UNDEFINED;
  feed(v1, 1);
  ev = events();
  ASSERT_EQ(ev.size(), 2u) << "replies are read session by session: 22 first";
  EXPECT_EQ(ev[0].error, 0u);
  EXPECT_EQ(ev[0].flags, EVF_FALSE | 0x060u);
  EXPECT_EQ(ev[1].code, 0x20000006u);
  EXPECT_EQ(ev[1].error, EVE_UNDEFINED);
  EXPECT_EQ(ev[1].flags & 0xFC0u, 0u) << "protocol 16 loses the state flags";
  owners_[1].flags &= ~RHCB_F_UNDEFINED;

  // Monitoring moved to another node: a registration not routed globalized hears that the
  // resource is not available here.
  v->o.ri->ri_wait_flags |= RI_F_REDIRECTED;
  feed(v, 9);
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, EVE_NOT_AVAILABLE);
  EXPECT_EQ(ev[0].type, uint32_t(VN_INT32));
  v->o.ri->ri_wait_flags &= ~RI_F_REDIRECTED;
}

// Evaluator codes become the reported numbers; an evaluation that fails reports one.
TEST_F(Evgn, ExpressionErrorsNameTheirNumberAndAttribute) {
  struct {
    int code;
    int32_t number;
  } map[] = {{5, 1}, {6, 2}, {7, 3}, {8, 4}, {13, 5}, {9, 109}, {14, 114}};
  for (auto &m : map) EXPECT_EQ(evgen_expr_error_number(m.code), m.number) << m.code;

  cmd_trkng_blk_t *r = reg(s22_, 0x100, 0, "Level / (Level - Level) > 1");
  ASSERT_NE(r, nullptr);
  var_inst_t *v = assign(r, 0);
  feed(v, 3);
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, EVE_EXPR);
  EXPECT_NE(ev[0].text.find("Level"), std::string::npos) << ev[0].text;
  EXPECT_NE(ev[0].text.find("1"), std::string::npos) << ev[0].text;
}

// A Quantum is registered without an expression, fires on each reported value and is 0
// again after its evaluation.
TEST_F(Evgn, QuantumFiresOncePerValue) {
  cmd_trkng_blk_t *r = reg(s22_, 0x100, 1, "Hits");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(static_cast<event_reg_t *>(r->genus_blk)->expr, nullptr);
  var_inst_t *v = assign(r, 1);
  EXPECT_EQ(feed(v, 1), 1);
  EXPECT_EQ(v->o.value.val_int32, 0);
  v->o.eval_next = nullptr;
  EXPECT_EQ(evgen_eval(&v->o, -1, 0), 0) << "nothing new: no event";
  EXPECT_EQ(values(events()), (std::vector<int32_t>{1}));
}

// A peer's expression naming what this node lacks is refused with an error event, not an
// end of the daemon.
TEST_F(Evgn, PeersExpressionThatDoesNotCompileHere) {
  cmdtest::Session peer{22};
  peer.lc.socket = -1;
  int rc = 0;
  EXPECT_EQ(reg(peer, 0x100, 0, "Elsewhere > 4", nullptr, 0, &rc), nullptr);
  EXPECT_EQ(rc, REG_EXPR_FAILED);
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, EVE_EXPR);
  EXPECT_EQ(reg_table_slots(&peer.lc), 0u) << "nothing kept";
  reg_table_free(&peer.lc);
}

// Shared-memory variables: a Quantity is evaluated as soon as it is read, a Counter once its
// first rate exists (after the delay interval), never on its baseline.
TEST_F(Evgn, QuantityAtOnceCounterRateAfterTheDelay) {
  rsrc_mgr_ctrl *m = rms_[0];
  connect(m);
  ASSERT_EQ(shm_get_shm_seg(m, -1), 0);
  auto *base = static_cast<uint8_t *>(shmat(m->rt->seg->seg_id, nullptr, 0));
  static int64_t now;
  now = 1000000;
  rvo_clock_us = [] { return now; };
  rsrc_variable_class_t vc{};
  vc.rvc_obsv_interval = 10;
  rvo_init_obsv_lists(&vc);
  dattrs_[2].ra_data_type = dattrs_[3].ra_data_type = VN_UINT32;
  dattrs_[2].u_ra_vclass = dattrs_[3].u_ra_vclass = &vc;
  const uint32_t page = static_cast<uint32_t>(kvqd_pagesize);
  auto put = [&](uint32_t off, uint32_t x) { std::memcpy(base + off, &x, 4); };
  var_inst_t *q = assign(reg(s22_, 0x100, 3, "Load > 50"), 3);
  var_inst_t *c = assign(reg(s22_, 0x200, 2, "Rate > 100"), 2);
  q->o.offset = page + 8;
  c->o.offset = page + 16;
  for (var_inst_t *v : {q, c}) {
    v->o.rm = m;
    v->o.flags = VI_STARTED_R | VI_NO_VALUE;
  }
  put(page + 8, 77);
  put(page + 16, 1000);
  ASSERT_EQ(rvo_add_shm_var(&q->o), 0);
  ASSERT_EQ(rvo_add_shm_var(&c->o), 0);
  kvqd_flags &= ~KVQD_F_IMMED_OBSV;
  rvo_immediate();
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u) << "the Quantity at once, the Counter has a baseline only";
  EXPECT_EQ(ev[0].reg_id, 0x100u);
  EXPECT_EQ(ev[0].value, 77);
  put(page + 16, 1500);
  now += 2000000;
  rvo_fire_delayed();  // 500 over 2 s
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reg_id, 0x200u);
  EXPECT_EQ(ev[0].value, 250);
  rvo_del_shm_var(&q->o);
  rvo_del_shm_var(&c->o);
  rvo_free_obsv_lists(&vc);
  dattrs_[2].u_ra_vclass = dattrs_[3].u_ra_vclass = nullptr;  // the class table does not own it
  shmdt(base);
}

}  // namespace

namespace {

// An authenticated client's identity record as the security layer makes it: {length, 1, offset
// of the host part, offset of the mapped local name (0: none), length of the texts}, then the
// network identity with its zero.
void *identity_record(const std::string &network_id, uint32_t host_at) {
  const uint32_t text = static_cast<uint32_t>(network_id.size()) + 1;
  const uint32_t total = (20 + text + 7) & ~7u;
  auto *rec = static_cast<uint8_t *>(kvqd_malloc_clear(total));
  const uint32_t words[5] = {total, 1, host_at, 0, text};
  std::memcpy(rec, words, sizeof words);
  std::memcpy(rec + 20, network_id.c_str(), text);
  return rec;
}

// A permission revoked after the registration was made: one event with 0x40010 naming the
// client, then the predicate is silent whatever the values.
TEST_F(Evgn, ARevokedPermissionIsReportedOnceThenSilent) {
  cmd_trkng_blk_t *r = reg(s22_, 0x600, 0, "Level > 4");
  ASSERT_NE(r, nullptr);
  r->identity = identity_record("alice@nodeA", 6);
  var_inst_t *v = assign(r, 0);
  acl_reset();  // the ACLs in force no longer grant anything
  events();
  for (int32_t x : {5, 7, 9, 1, 8}) feed(v, x);
  std::vector<Event> ev = events();
  acl_refresh(0);  // the kit's grant-all again
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, 0x40010u);
  EXPECT_NE(ev[0].text.find("alice@nodeA"), std::string::npos) << ev[0].text;
  EXPECT_EQ(ev[0].type, uint32_t(VN_NONE)) << "no value for a denied permission";
  EXPECT_TRUE(v->preds->flags & PRED_F_PERM_DENIED);
  feed(v, 6);
  EXPECT_TRUE(events().empty()) << "granted again, the predicate stays ended";
}

// A client that asked for "NodeNameList" gets the class's node ids as node names in its
// events: this node's name, and the unknown name for an id no node has.
TEST_F(Evgn, NodeIdsTravelAsNodeNames) {
  rsrc_pattr_t pattrs[1]{};
  pattrs[0].ra_attr_id = 0;
  pattrs[0].ra_data_type = VN_UINT64_ARRAY;
  pattrs[0].u_ra_name = const_cast<char *>("NodeIDs");
  cc_->rc.u_rc_pattrs = pattrs;
  cc_->rc.rc_num_pattrs = 1;
  cc_->node_ids_attr_id = 0;
  cc_->node_name_list.u_ra_name = const_cast<char *>("NodeNameList");
  const uint64_t saved_id = node_ID;
  char *saved_name = local_node_names[0];
  node_ID = 0x1234;
  local_node_names[0] = const_cast<char *>("nodeA");
  for (bool names : {true, false}) {
    SCOPED_TRACE(names ? "names asked for" : "ids");
    cmd_trkng_blk_t *r = reg(s22_, names ? 0x700 : 0x701, 0, "Level > 4");
    ASSERT_NE(r, nullptr);
    // The events carry persistent attribute 0 (the register command's list at 44).
    auto *cmd = static_cast<uint8_t *>(r->cmd_buf->slots[0].buf);
    uint32_t one = 1, zero = 0;
    std::memcpy(cmd + 44, &one, 4);
    std::memcpy(cmd + 48, &zero, 4);
    if (names) r->flags |= CTB_F_NODE_ATTR;
    var_inst_t *v = assign(r, 0, names ? 0 : 1);
    int32_t ids[] = {0};
    inst_request_pattr_caching(v->o.ri, 1, 'p', 1, ids);
    cached_pattr_t *cp = inst_cached_pattr(v->o.ri, 0);
    ASSERT_NE(cp, nullptr);
    const uint64_t cells[3] = {2, 0x1234, 0x9999};  // {count, 0, ids}
    std::free(cp->value.ptr_void);
    cp->value.ptr_void = kvqd_malloc(sizeof cells);
    std::memcpy(cp->value.ptr_void, cells, sizeof cells);
    cp->len = sizeof cells;
    cp->flags = CPA_VALID;
    events();
    feed(v, 5);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    const cmdtest::Reply &rep = cmdtest::replies.back();
    auto w = [&](size_t off) {
      uint32_t x = 0;
      if (off + 4 <= rep.bytes.size()) std::memcpy(&x, rep.bytes.data() + off, 4);
      return x;
    };
    ASSERT_EQ(w(100), 2u) << "the attribute and the node attribute";
    const uint32_t e = 104 + 24, data_at = w(20);
    const std::string name(reinterpret_cast<const char *>(rep.bytes.data() + w(e)));
    EXPECT_EQ(name, names ? "NodeNameList" : "NodeIDs");
    EXPECT_EQ(w(e + 4), names ? 0x7fffffffu : 0u);
    EXPECT_EQ(w(e + 8), uint32_t(names ? VN_CHAR_PTR_ARRAY : VN_UINT64_ARRAY));
    const uint8_t *val = rep.bytes.data() + data_at + w(e + 16);
    if (names) {
      uint32_t count, off0, off1;
      std::memcpy(&count, val, 4);
      std::memcpy(&off0, val + 8, 4);
      std::memcpy(&off1, val + 16, 4);
      ASSERT_EQ(count, 2u);
      EXPECT_STREQ(reinterpret_cast<const char *>(val + off0), "nodeA");
      EXPECT_STREQ(reinterpret_cast<const char *>(val + off1), Unknown_Node_Name);
    } else {
      uint64_t first;
      std::memcpy(&first, val + 8, 8);
      EXPECT_EQ(first, 0x1234u);
    }
    inst_request_stop_pattr_caching(v->o.ri, 1, 'p', 1, ids);
    cp->uses = 0;  // as the manager's answer to the stop would leave it: the instance can go
    cp->flags = 0;
    std::free(cp->value.ptr_void);
    cp->value.ptr_void = nullptr;
  }
  node_ID = saved_id;
  local_node_names[0] = saved_name;
  cc_->rc.u_rc_pattrs = nullptr;
  cc_->rc.rc_num_pattrs = 0;
  cc_->node_ids_attr_id = -1;
}

}  // namespace

namespace {

// A globalized registration's resource waiting for its refresh: its first event ends the wait;
// a suspension of a resource already waiting is not told again.
TEST_F(Evgn, TheFirstEventEndsAResourcesRefresh) {
  struct {
    const char *what;
    uint32_t routing;
    bool pending, suspended;
    size_t events;
    int state_after;
  } cases[] = {
      {"globalized: the first event ends the wait", RT_PEER_DOMAINS, true, false, 1, 0},
      {"not globalized: the wait is the node's", RT_NODES, true, false, 1, ERL_S_REFRESH_PEND},
      {"suspended while waiting: not told again", RT_PEER_DOMAINS, true, true, 0, ERL_S_REFRESH_PEND},
      {"suspended, not waiting: told", RT_PEER_DOMAINS, false, true, 1, 0},
  };
  uint32_t id = 0x100;
  for (const auto &k : cases) {
    cmd_trkng_blk_t *r = reg(s22_, id, 0, "Level > 4");
    ASSERT_NE(r, nullptr) << k.what;
    r->flags |= SCOPE_PD | k.routing;
    var_inst_t *v = assign(r, 0);
    rsrc_handle_cb_t *owner = &owners_[0];
    reg_add_refresh_event_rsrc_list(r, &owner, 1, 0, 0);
    if (k.pending) reg_set_refresh_state(r, owner, 0, nullptr);
    if (k.suspended) v->o.ri->ri_wait_flags |= RI_F_REDIRECTED;
    events();
    feed(v, 7);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), k.events) << k.what;
    if (k.suspended && k.events) {
      EXPECT_EQ(ev[0].error, EVE_SUSPENDED) << k.what;
    }
    EXPECT_EQ(reg_set_refresh_state(r, owner, 2, nullptr), k.state_after) << k.what;
    EXPECT_EQ(reg_erl_pending(static_cast<event_reg_t *>(r->genus_blk)), k.state_after ? 1u : 0u) << k.what;
    v->o.ri->ri_wait_flags &= ~RI_F_REDIRECTED;
    var_inst_t *stop = nullptr;
    uint32_t n = 0;
    unlink_preds(static_cast<event_reg_t *>(r->genus_blk), &stop, &n, nullptr, nullptr);
    reg_free_erl(static_cast<event_reg_t *>(r->genus_blk));
    id += 0x100;
  }
}

// A class registration of the peer domain keeps its refresh state itself; one of the
// management domain keeps it in its peer-domain entries.
TEST_F(Evgn, AClassRegistrationsRefreshStateIsItsOwn) {
  cmd_trkng_blk_t *r = reg(s22_, 0x100, 0, "Level > 4");
  ASSERT_NE(r, nullptr);
  r->flags |= CTB_F_CLASS_LEVEL | SCOPE_PD | RT_PEER_DOMAINS;
  auto *er = static_cast<event_reg_t *>(r->genus_blk);
  struct {
    int mode, want;
    uint16_t flags_after;
  } steps[] = {{2, 0, 0}, {0, ER_F_REFRESH, ER_F_REFRESH}, {2, ER_F_REFRESH, ER_F_REFRESH}, {1, 0, 0}};
  for (const auto &s : steps) {
    EXPECT_EQ(reg_set_refresh_state(r, nullptr, s.mode, nullptr), s.want) << s.mode;
    EXPECT_EQ(er->nodes.flags & (ER_F_REFRESH | ER_F_HELD), s.flags_after) << s.mode;
  }
  er->nodes.flags |= ER_F_REFRESH | ER_F_HELD;
  EXPECT_EQ(reg_set_refresh_state(r, nullptr, 1, nullptr), 0);
  EXPECT_EQ(er->nodes.flags & ER_F_HELD, 0u) << "ends a hold-back";
  r->flags = (r->flags & ~SCOPE_PD) | SCOPE_DM;
  EXPECT_EQ(reg_set_refresh_state(r, nullptr, 0, nullptr), -1);
}

}  // namespace
