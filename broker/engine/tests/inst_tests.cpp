// Resource and variable instances: the monitoring state machine of a variable as a table of
// transitions, the shared slot of unknown attribute ids, persistent-attribute caching, the
// manager going down and coming back, and the managers' monitoring answers (0x401E, 0x401F,
// 0x4020, 0x4021) through the response dispatch with a tracking block noted as sent.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include "engine_kit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_engine_later.h"
#include "kvqd_inst_later.h"
#include "kvqd_inst_var.h"
#include "kvqd_kvqmon.h"
#include "kvqd_later.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_cmdproc.h"
#include "kvqd_routg.h"
#include "kvqd_rstree.h"
#include "kvqd_vqp.h"

namespace {

using engine_kit::Engine;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint16_t kClass = 32;
char kClassName[] = "VN.TestTypes", kState[] = "OpState", kQty[] = "Load", kCnt[] = "Ticks", kCfg[] = "ConfigChanged";

enum : uint32_t { kCounter = 0, kQuantity = 1, kStateVar = 2, kQuantum = 3 };

struct Entry {
  uint32_t index;
  uint32_t error = 0;      // 0: no error block
  uint16_t start_flags = 1;
  uint32_t slot = 0;
  uint32_t type = VN_UINT32, w1 = 0, w2 = 0;
};

struct Rsp {
  uint16_t flags = 1;
  uint16_t kind = 2;
  uint32_t id0 = kClass, id1 = 0;
  uint64_t node = 0;
};

// An answer `code` to the block at `tracking` with its entries; error blocks follow them.
Bytes answer_msg(uint16_t code, uint32_t tracking, const Rsp &o, const std::vector<Entry> &es) {
  bool start = code == 0x4020, enable = code == 0x401E;
  uint32_t first = start || enable ? 56 : 48, size = start ? 32 : enable ? 24 : 16;
  uint32_t len = first + size * static_cast<uint32_t>(es.size());
  std::vector<uint32_t> eoffs;
  for (const Entry &e : es) {
    eoffs.push_back(e.error ? len : kNone);
    if (e.error) len += 40;
  }
  vn::Writer w(kvqw::kOrder);
  w.u32(kvqw::msg_word(3, len)).u16(code).u16(o.flags).u32(tracking).u32(0).u32(0);
  w.u16(o.kind).u16(0).u32(o.id0).u32(o.id1).u64(o.node);
  if (start || enable) w.u32(kNone).u32(0);
  w.u32(static_cast<uint32_t>(es.size())).u32(0);
  for (size_t i = 0; i < es.size(); ++i) {
    const Entry &e = es[i];
    if (start) w.u32(e.slot).u16(e.start_flags).u16(0).u32(e.index).u32(e.type).u32(e.w1).u32(e.w2).u32(eoffs[i]).u32(0);
    else if (enable) w.u32(e.index).u32(e.type).u32(e.w1).u32(e.w2).u32(eoffs[i]).u32(0);
    else w.u32(e.index).u32(0).u32(eoffs[i]).u32(0);
  }
  for (size_t i = 0; i < es.size(); ++i)
    if (es[i].error)
      w.u32(es[i].error).u32(kNone).u32(kNone).u32(0).u32(0).u32(eoffs[i] + 32).u16(0).zeros(6).cstr("bad").zeros(4);
  return w.take();
}

class Inst : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    make_managers(1);
    m_ = rms_[0];
    cc_ = rsrc_class_ctrl_ptrs[kClass];
    cc_->rc.u_rc_name = kClassName;
    cc_->class_rh.header = kClass;
    vc_.rvc_obsv_interval = 10;
    rvo_init_obsv_lists(&vc_);
    dattr(rdattrs_[0], 0, kState, VN_UINT32, kStateVar);
    dattr(rdattrs_[1], 1, kQty, VN_UINT32, kQuantity);
    dattr(rdattrs_[2], 2, kCnt, VN_INT32, kCounter);
    dattr(rdattrs_[3], 3, kCfg, VN_UINT32, kStateVar);
    dattr(cdattrs_[0], 0, kState, VN_UINT32, kStateVar);
    dattr(cdattrs_[1], 1, kCfg, VN_NONE, kQuantum);
    pattrs_[0].ra_attr_id = 0;
    pattrs_[0].ra_data_type = VN_UINT32;
    pattrs_[1].ra_attr_id = 1;
    pattrs_[1].ra_data_type = VN_CHAR_PTR;
    cc_->rc.u_rc_dattrs = rdattrs_;
    cc_->rc.rc_num_dattrs = 4;
    cc_->rc.u_rc_dattrsC = cdattrs_;
    cc_->rc.rc_num_dattrsC = 2;
    cc_->rc.u_rc_pattrs = pattrs_;
    cc_->rc.rc_num_pattrs = 2;
    crh_ = &class_rt(kClass)->class_rh;
  }
  void TearDown() override {
    for (rsrc_handle_cb_t *r : owners_) release(r);
    release(crh_);
    inst_later_reset();
    rvo_free_obsv_lists(&vc_);
    Engine::TearDown();
  }
  static void dattr(rsrc_dattr_t &d, int32_t id, char *name, vn_data_type_t t, uint32_t var_type) {
    d.ra_attr_id = id;
    d.u_ra_name = name;
    d.ra_data_type = t;
    d.ra_var_type = var_type;
    d.u_ra_vclass = &vc_;
  }
  // Frees whatever instance the owner still has, as if every use had ended.
  static void release(rsrc_handle_cb_t *r) {
    auto *ri = static_cast<rsrc_inst_t *>(r->u.inst);
    if (!ri) return;
    for (uint32_t s = 0; s < ri->cpa_slots; ++s)
      if (cached_pattr_t *cp = ri->cpa[s]) {
        cp->uses = 0;
        cp->flags &= CPA_UNSUPPORTED | CPA_LOCAL_UNDEF;
        if (cp->var) cp->var->o.has_predicates = 0;
      }
    for (uint32_t s = 0; s < ri->var_slots; ++s)
      if (var_inst_t *v = ri->vars[s]) {
        rvo_del_shm_var(&v->o);
        v->o.flags = 0;
        v->o.has_predicates = 0;
      }
    inst_free_rsrc_inst(ri);
    ASSERT_EQ(r->u.inst, nullptr);
  }
  // A resource's record in the class's tree, its manager token words {index, class << 16}.
  rsrc_handle_cb_t *resource(uint32_t n) {
    kvqd_pool_set_size(POOL_RSRC_HANDLE_CB, sizeof(rsrc_handle_cb_t));
    auto *r = static_cast<rsrc_handle_cb_t *>(alloc_element(POOL_RSRC_HANDLE_CB));
    std::memset(r, 0, sizeof *r);
    r->rh.header = kClass;
    r->rh.id[3] = n;
    r->refs = 1;
    r->token[0] = n;
    r->token[1] = uint32_t(kClass) << 16;
    void *obj = r;
    EXPECT_EQ(rst_insert(&class_rt(kClass)->rh_tree, &obj), 1);
    owners_.push_back(r);
    return r;
  }
  // A monitoring block with one target expecting one answer, sent to the manager.
  cmd_trkng_blk_t *sent() {
    cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    ctb->class_id = kClass;
    ctb->genus = 5;
    ctb->outstanding = 1;
    ctb_note_sent_to_rm(m_, ctb);
    return ctb;
  }
  int answer(const Bytes &b) {
    kvqw::Msg msg{0, 0, static_cast<uint32_t>(b.size()), kvqw::kResponse, vn::Reader(b, kvqw::kOrder)};
    return kvq_process_response(m_, msg);
  }
  // An answer to a new block; the block goes afterwards if the answer left it.
  int answer_new(uint16_t code, const Rsp &o, const std::vector<Entry> &es) {
    cmd_trkng_blk_t *ctb = sent();
    uint32_t index = ctb->index;
    int rc = answer(answer_msg(code, index, o, es));
    if (ctb_sent_to_rm(m_, index)) {
      ctb->outstanding = 0;
      free_ctb_check(ctb);
    }
    return rc;
  }
  // A class variable whose start command is out (as the start-monitor maker leaves it).
  var_inst_t *starting(int32_t id, rsrc_handle_cb_t *owner = nullptr, char kind = 'D') {
    var_inst_t *v = inst_find_var_inst(kClass, id, kind, owner ? owner : crh_);
    EXPECT_EQ(inst_request_monitor_var(v, 'r'), 2);
    v->o.flags |= VI_START_OUT;
    return v;
  }

  static inline rsrc_variable_class_t vc_{};
  rsrc_dattr_t rdattrs_[4]{}, cdattrs_[2]{};
  rsrc_pattr_t pattrs_[2]{};
  rsrc_mgr_ctrl *m_;
  rsrc_class_ctrl *cc_;
  rsrc_handle_cb_t *crh_;
  std::vector<rsrc_handle_cb_t *> owners_;
};

// Every transition of a variable's monitoring state (a State variable, so that no shared
// memory is involved): the state before, the step, its result and the state after.
TEST_F(Inst, MonitoringStateMachine) {
  enum Op { ReqR, ReqQ, StopR, StopQ, DoneStart, DoneStop };
  struct {
    const char *what;
    uint16_t before;
    Op op;
    uint32_t error;
    uint16_t data_code;
    int want;
    uint16_t after;
    bool owner_undefined;  // the resource's has-been-undefined mark was set
  } cases[] = {
      {"first start request: send", 0x0001, ReqR, 0, 0, 2, 0x0041, false},
      {"a query's first start request: send", 0x0001, ReqQ, 0, 0, 2, 0x0081, false},
      {"a query while the registration's start is pending: wait", 0x0041, ReqQ, 0, 0, 1, 0x00c1, false},
      {"a query once the registration's is started: nothing", 0x0010, ReqQ, 0, 0, 0, 0x0030, false},
      {"a start while the stop command is out: wait, stop cancelled", 0x0500, ReqR, 0, 0, 1, 0x0440, false},
      {"a start while a stop is pending, no command out: send", 0x0100, ReqR, 0, 0, 2, 0x0040, false},
      {"stale: nothing", 0x0002, ReqR, 0, 0, 0, 0x0002, false},
      {"undefined: nothing", 0x0008, ReqQ, 0, 0, 0, 0x0008, false},
      {"not supported: nothing", 0x0800, ReqR, 0, 0, 0, 0x0800, false},
      {"start done", 0x0241, DoneStart, 0, 1, 0, 0x0011, false},
      {"start done for both requesters", 0x02c1, DoneStart, 0, 1, 0, 0x0031, false},
      {"start done while a stop is pending: send the stop", 0x0301, DoneStart, 0, 1, 1, 0x0101, false},
      {"started, no data yet", 0x0241, DoneStart, 0, 3, 0, 0x2011, false},
      {"an error with monitoring started counts as started", 0x0241, DoneStart, 0x12345, 1, 0, 0x0011, false},
      {"not supported", 0x0241, DoneStart, 0x10015, 0, 0, 0x0801, false},
      {"undefined", 0x0241, DoneStart, 0x1000a, 0, 0, 0x0009, true},
      {"redirected", 0x0241, DoneStart, 0x20002, 0, 0, 0x1001, false},
      {"stop by the only user: send", 0x0010, StopR, 0, 0, 2, 0x0101, false},
      {"stop while the query uses it: nothing", 0x0030, StopR, 0, 0, 0, 0x0020, false},
      {"stop while the start command is out: wait", 0x0240, StopR, 0, 0, 1, 0x0301, false},
      {"stop of a query never started, undefined: nothing", 0x0008, StopQ, 0, 0, 0, 0x0008, false},
      {"stop of a started, undefined variable: send", 0x0018, StopR, 0, 0, 2, 0x0108, false},
      {"stop of a redirected variable: nothing", 0x1001, StopR, 0, 0, 0, 0x1001, false},
      {"stop of a stale variable: nothing", 0x0012, StopR, 0, 0, 0, 0x0012, false},
      {"stop done", 0x0501, DoneStop, 0, 0, 0, 0x0001, false},
      {"stop done with a start pending: send the start", 0x0541, DoneStop, 0, 0, 1, 0x0141, false},
      {"stop failed: undefined", 0x0511, DoneStop, 0x1000a, 0, 0, 0x0009, true},
  };
  rsrc_handle_cb_t *owner = resource(1);
  var_inst_t *v = inst_find_var_inst(kClass, 0, 'd', owner);
  for (auto &c : cases) {
    v->o.flags = c.before;
    owner->flags = 0;
    int got = -1;
    switch (c.op) {
      case ReqR: got = inst_request_monitor_var(v, 'r'); break;
      case ReqQ: got = inst_request_monitor_var(v, 'q'); break;
      case StopR: got = inst_request_stop_monitor_var(v, 'r'); break;
      case StopQ: got = inst_request_stop_monitor_var(v, 'q'); break;
      case DoneStart: got = inst_complete_monitor_var(v, 0, c.error, c.data_code); break;
      case DoneStop: got = inst_complete_stop_monitor_var(v, c.error); break;
    }
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(v->o.flags, c.after) << c.what << std::hex << " flags 0x" << v->o.flags;
    EXPECT_EQ((owner->flags & RHCB_F_UNDEFINED) != 0, c.owner_undefined) << c.what;
  }
}

// A new variable starts stale, undefined or without a value by its owner's state; an id the
// class does not define (a peer's) takes the one shared dummy slot, however large it is.
TEST_F(Inst, NewVariablesAndUnknownIds) {
  struct {
    uint16_t owner_flags;
    uint16_t want;
  } states[] = {{0, VI_NO_VALUE}, {RHCB_F_RM_DOWN, VI_STALE}, {RHCB_F_UNDEFINED, VI_UNDEFINED},
                {RHCB_F_BIND_FAILED, VI_UNDEFINED}};
  for (auto &s : states) {
    rsrc_handle_cb_t *r = resource(static_cast<uint32_t>(100 + s.owner_flags));
    r->flags = s.owner_flags;
    EXPECT_EQ(inst_find_var_inst(kClass, 0, 'd', r)->o.flags, s.want) << s.owner_flags;
  }
  rsrc_handle_cb_t *r = resource(1);
  var_inst_t *known = inst_find_var_inst(kClass, 3, 'd', r);
  auto *ri = static_cast<rsrc_inst_t *>(r->u.inst);
  EXPECT_EQ(ri->var_slots, 5u) << "four attributes and the shared slot";
  var_inst_t *a = inst_find_var_inst(kClass, 4, 'd', r);
  var_inst_t *b = inst_find_var_inst(kClass, 0x7ffffff0, 'd', r);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, known);
  EXPECT_EQ(ri->var_slots, 5u) << "an id far beyond the class grows nothing";
  EXPECT_EQ(a->o.flags, VI_UNSUPPORTED);
  EXPECT_EQ(a->attr_id, INST_ATTR_LOCAL_UNDEF);
  EXPECT_STREQ(a->o.attr->u_ra_name, "locally_undefined_attribute");
  EXPECT_EQ(ri->ri_present[0], 1u << 4) << "the dummy's value is present at once";
  EXPECT_EQ(inst_request_monitor_var(a, 'r'), 0) << "nothing to ask the manager";
  EXPECT_EQ(inst_find_var_inst(kClass, 1, 'D', crh_)->o.attr, &cdattrs_[1]) << "class level";
}

// Caching: the ActivePeerDomain sentinel alone asks nothing; a new attribute is enabled once
// for two users; the enable answer makes it valid; the last user's stop disables it.
TEST_F(Inst, PersistentAttributeCaching) {
  rsrc_handle_cb_t *r = resource(1);
  inst_find_var_inst(kClass, 0, 'd', r);
  auto *ri = static_cast<rsrc_inst_t *>(r->u.inst);
  int32_t only_sentinel[] = {INST_ATTR_ACTIVE_PD};
  ri->ri_wait_flags |= RI_F_IN_CHAIN;
  EXPECT_EQ(inst_request_pattr_caching(ri, 1, 'p', 1, only_sentinel), 0);
  EXPECT_EQ(ri->ri_wait_flags & RI_F_IN_CHAIN, 0);
  EXPECT_EQ(ri->cpa_slots, 0u);

  int32_t ids[] = {0, 9, INST_ATTR_ACTIVE_PD};
  EXPECT_EQ(inst_request_pattr_caching(ri, 1, 'p', 3, ids), 1) << "the unknown id is never waited for";
  cached_pattr_t *cp = inst_cached_pattr(ri, 0);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->flags, CPA_WANTED | CPA_ENABLE_OUT);
  EXPECT_EQ(inst_cached_pattr(ri, 9)->flags, CPA_UNSUPPORTED | CPA_LOCAL_UNDEF);
  EXPECT_EQ(inst_class_pending(cc_), 1u);
  EXPECT_EQ(inst_request_pattr_caching(ri, 1, 'p', 3, ids), 1) << "a second user waits, nothing more sent";
  EXPECT_EQ(inst_class_pending(cc_), 1u);
  EXPECT_EQ(cp->uses, 2u);
  EXPECT_EQ(inst_complete_pattr_caching(ri, cp, 0), 0);
  EXPECT_EQ(cp->flags, CPA_VALID);
  EXPECT_EQ(inst_class_pending(cc_), 0u);

  inst_request_stop_pattr_caching(ri, 1, 'p', 3, ids);
  EXPECT_EQ(cp->flags, CPA_VALID) << "one user left";
  inst_request_stop_pattr_caching(ri, 1, 'p', 3, ids);
  EXPECT_EQ(cp->flags, CPA_STOP_WANTED | CPA_DISABLE_OUT);
  EXPECT_EQ(inst_cached_pattr(ri, 9), nullptr) << "the unknown id's record went with its last use";
  EXPECT_EQ(inst_complete_stop_pattr_caching(ri, cp, 0), 0);
  EXPECT_EQ(inst_cached_pattr(ri, 0), nullptr);
}

// The manager goes down: started variables become stale, leave shared-memory observation and
// report damage; back: variables with predicates are restarted, a query's is not.
TEST_F(Inst, ManagerDownAndBack) {
  rsrc_handle_cb_t *r = resource(1);
  var_inst_t *reg = inst_find_var_inst(kClass, 0, 'd', r);
  var_inst_t *qry = inst_find_var_inst(kClass, 3, 'd', r);
  reg->o.has_predicates = 1;
  reg->o.flags = VI_STARTED_R;
  qry->o.flags = VI_STARTED_Q;
  var_inst_t *cls = inst_find_var_inst(kClass, 0, 'D', crh_);
  cls->o.flags = VI_STARTED_R | VI_PEND_Q | VI_START_OUT;
  cls->o.has_predicates = 1;

  inst_change_state(m_, INST_UNAVAILABLE, 1);
  EXPECT_EQ(reg->o.flags, VI_STALE);
  EXPECT_EQ(qry->o.flags, VI_STALE);
  EXPECT_EQ(cls->o.flags, VI_STALE);
  EXPECT_TRUE(r->flags & RHCB_F_RM_DOWN);
  EXPECT_TRUE(crh_->flags & RHCB_F_RM_DOWN);
  EXPECT_EQ(inst_request_monitor_var(reg, 'r'), 0) << "nothing is asked of a manager that is down";
  var_inst_t *late = inst_find_var_inst(kClass, 1, 'd', r);
  EXPECT_EQ(late->o.flags, VI_STALE) << "a variable made while the manager is down";

  inst_change_state(m_, INST_AVAILABLE, 0);
  EXPECT_FALSE(r->flags & RHCB_F_RM_DOWN);
  EXPECT_EQ(reg->o.flags, VI_NO_VALUE | VI_PEND_R | VI_START_OUT) << "restarted";
  EXPECT_EQ(qry->o.flags, VI_NO_VALUE) << "a query is not restarted";
  EXPECT_EQ(cls->o.flags, VI_NO_VALUE | VI_PEND_R | VI_START_OUT);
}

// At the manager's shutdown instances no one uses go; one a registration still uses stays
// (the busy test should have kept the manager), without ending the daemon.
TEST_F(Inst, CleanupKeepsWhatIsInUse) {
  rsrc_handle_cb_t *r = resource(1);
  inst_find_var_inst(kClass, 0, 'd', r);
  var_inst_t *held = inst_find_var_inst(kClass, 0, 'D', crh_);
  held->o.has_predicates = 1;
  inst_cleanup(m_);
  EXPECT_EQ(r->u.inst, nullptr);
  ASSERT_NE(crh_->u.inst, nullptr);
  held->o.has_predicates = 0;
}

// A Counter started with data in shared memory is observed; the manager's segment going
// bad marks it damaged and stale and takes it out of observation.
TEST_F(Inst, SharedMemoryVariablesFollowTheirState) {
  rm_rt(m_)->seg_size = 4 * static_cast<uint32_t>(kvqd_pagesize);
  rsrc_handle_cb_t *r = resource(1);
  var_inst_t *v = starting(2, r, 'd');
  uint32_t off = static_cast<uint32_t>(kvqd_pagesize) + 8;
  EXPECT_EQ(inst_complete_monitor_var(v, off, 0, 1), 0);
  EXPECT_EQ(v->o.offset, off);
  EXPECT_NE(v->o.next, nullptr) << "observed";
  inst_change_state(m_, INST_UNAVAILABLE, 1);
  EXPECT_EQ(v->o.next, nullptr);
  EXPECT_EQ(v->o.offset, 0u);
  EXPECT_EQ(v->o.flags, VI_STALE | VI_SHM_DAMAGED);
  inst_change_state(m_, INST_AVAILABLE, 0);
  var_inst_t *w = starting(1, r, 'd');
  EXPECT_EQ(inst_complete_monitor_var(w, off, 0, 3), 0);
  EXPECT_EQ(w->o.next, nullptr) << "no data yet: observed once a value is notified";
  EXPECT_EQ(w->o.flags & VI_NO_DATA, VI_NO_DATA);
}

// Answers to start monitoring (0x4020) for class variables and resources: a row per outcome.
TEST_F(Inst, StartMonitoringAnswers) {
  rm_rt(m_)->seg_size = 4 * static_cast<uint32_t>(kvqd_pagesize);
  uint32_t good = static_cast<uint32_t>(kvqd_pagesize) + 4;
  struct {
    const char *what;
    int32_t id;     // class (kind 2) or resource (kind 3) variable
    bool resource;
    Entry entry;
    bool noted;     // the block was sent to this manager
    int want;
    uint16_t after;
    bool stop_meanwhile;
  } cases[] = {
      {"a State value taken", 0, false, {.index = 0, .w1 = 7}, true, 0, VI_STARTED_R, false},
      {"no block: ignored", 0, false, {.index = 0}, false, 0, VI_NO_VALUE | VI_PEND_R | VI_START_OUT, false},
      {"not supported: evaluated without a value", 0, false, {.index = 0, .error = 0x10015, .start_flags = 0}, true, 0,
       VI_UNSUPPORTED, false},
      {"an error outside the accepted set: 218, unmonitored", 0, false,
       {.index = 0, .error = 0x10005, .start_flags = 0}, true, 218, VI_NO_VALUE, false},
      {"a class's undefined: 218", 0, false, {.index = 0, .error = 0x1000a, .start_flags = 0}, true, 218, VI_NO_VALUE,
       false},
      {"a resource's undefined", 0, true, {.index = 0, .error = 0x1000a, .start_flags = 0}, true, 0, VI_UNDEFINED,
       false},
      {"a value of another type", 0, false, {.index = 0, .type = VN_INT32}, true, 105, VI_NO_VALUE | VI_STARTED_R, false},
      {"a Quantity's offset in the first page", 1, true, {.index = 1, .slot = 8}, true, KVQ_BODY_DOES_NOT_FIT,
       VI_NO_VALUE | VI_PEND_R | VI_START_OUT, false},
      {"a Quantity's offset past the segment", 1, true, {.index = 1, .slot = 4 * 4096 * 64}, true,
       KVQ_BODY_DOES_NOT_FIT, VI_NO_VALUE | VI_PEND_R | VI_START_OUT, false},
      {"a Quantity's offset not aligned", 1, true, {.index = 1, .slot = good + 1}, true, KVQ_BODY_DOES_NOT_FIT,
       VI_NO_VALUE | VI_PEND_R | VI_START_OUT, false},
      {"a Quantity observed", 1, true, {.index = 1, .slot = good}, true, 0, VI_NO_VALUE | VI_STARTED_R, false},
      {"unregistered meanwhile: the stop goes out", 0, false, {.index = 0}, true, 0, VI_NO_VALUE | VI_STOP_PEND | VI_STOP_OUT,
       true},
      {"a variable with no start out: 218", 1, false, {.index = 1}, true, 218, VI_NO_VALUE, false},
  };
  rsrc_handle_cb_t *r = resource(5);
  ASSERT_EQ(rcp_store(kClass, 5, r), 0);
  for (auto &c : cases) {
    release(crh_);
    release(r);
    r->flags = 0;
    var_inst_t *v = c.id == 1 && !c.resource ? inst_find_var_inst(kClass, 1, 'D', crh_)
                                             : starting(c.id, c.resource ? r : nullptr, c.resource ? 'd' : 'D');
    if (c.stop_meanwhile) {
      EXPECT_EQ(inst_request_stop_monitor_var(v, 'r'), 1);
    }
    cmd_trkng_blk_t *ctb = c.noted ? sent() : alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    uint32_t index = ctb->index;
    Rsp o;
    if (c.resource) o = {.kind = 3, .id0 = 5, .id1 = uint32_t(kClass) << 16};
    EXPECT_EQ(answer(answer_msg(0x4020, index, o, {c.entry})), c.want) << c.what;
    EXPECT_EQ(v->o.flags, c.after) << c.what << std::hex << " flags 0x" << v->o.flags;
    if (c.want == 0 && c.entry.w1) {
      EXPECT_EQ(v->o.value.val_uint32, c.entry.w1) << c.what;
    }
    if (c.want == 0 && c.entry.error == 0x10015) {
      EXPECT_TRUE(v->o.ri->ri_present[0] & 1) << c.what;
    }
    bool freed = ctb_sent_to_rm(m_, index) == nullptr;
    if (c.noted) {
      EXPECT_EQ(freed, c.want == 0) << c.what << ": the last answer releases the block";
    }
    if (!freed || !c.noted) {
      ctb->outstanding = 0;
      free_ctb_check(ctb);
    }
    rvo_del_shm_var(&v->o);
  }
  rcp_clear(kClass, 5);
}

// Stop answers (0x4021) start again what was asked for meanwhile; enable answers (0x401E)
// apply their value; disable answers (0x401F) free the cached attribute.
TEST_F(Inst, StopEnableDisableAnswers) {
  var_inst_t *v = starting(0);
  ASSERT_EQ(inst_complete_monitor_var(v, 0, 0, 1), 0);
  ASSERT_EQ(inst_request_stop_monitor_var(v, 'r'), 2);
  v->o.flags |= VI_STOP_OUT;
  EXPECT_EQ(inst_request_monitor_var(v, 'r'), 1) << "registered again meanwhile";
  EXPECT_EQ(answer_new(0x4021, {}, {{.index = 0}}), 0);
  EXPECT_EQ(v->o.flags, VI_NO_VALUE | VI_PEND_R | VI_START_OUT) << std::hex << v->o.flags;
  EXPECT_EQ(answer_new(0x4021, {}, {{.index = 0}}), 218) << "no stop is out any more";
  EXPECT_EQ(answer_new(0x4021, {}, {}), 207);

  rsrc_inst_t *ri = v->o.ri;
  int32_t ids[] = {0};
  ASSERT_EQ(inst_request_pattr_caching(ri, 1, 'P', 1, ids), 0) << "the class has no persistent attributes";
  rsrc_handle_cb_t *r = resource(5);
  ASSERT_EQ(rcp_store(kClass, 5, r), 0);
  inst_find_var_inst(kClass, 0, 'd', r);
  rsrc_inst_t *rri = static_cast<rsrc_inst_t *>(r->u.inst);
  ASSERT_EQ(inst_request_pattr_caching(rri, 1, 'p', 1, ids), 1);
  Rsp res{.kind = 3, .id0 = 5, .id1 = uint32_t(kClass) << 16};
  EXPECT_EQ(answer_new(0x401E, res, {{.index = 0, .type = VN_INT32, .w1 = 1}}), 105);
  cached_pattr_t *cp = inst_cached_pattr(rri, 0);
  EXPECT_EQ(cp->flags, CPA_VALID) << "completed before the value was refused";
  cp->flags = CPA_WANTED | CPA_ENABLE_OUT;
  EXPECT_EQ(answer_new(0x401E, res, {{.index = 0, .w1 = 42}}), 0);
  EXPECT_EQ(cp->flags, CPA_VALID);
  EXPECT_EQ(cp->value.val_uint32, 42u);
  inst_request_stop_pattr_caching(rri, 1, 'p', 1, ids);
  EXPECT_EQ(cp->flags, CPA_STOP_WANTED | CPA_DISABLE_OUT);
  EXPECT_EQ(answer_new(0x401F, res, {{.index = 0, .error = 0x10005}}), 218);
  EXPECT_EQ(answer_new(0x401F, res, {{.index = 0}}), 0);
  EXPECT_EQ(inst_cached_pattr(rri, 0), nullptr);
  rcp_clear(kClass, 5);
}

// Notified values (0x2005) reach monitored variables of the instance; ConfigChanged values
// the daemon makes itself are applied as a notified one.
TEST_F(Inst, NotifiedValuesAndConfigChanged) {
  rsrc_handle_cb_t *r = resource(5);
  ASSERT_EQ(rcp_store(kClass, 5, r), 0);
  var_inst_t *state = starting(0, r, 'd');
  var_inst_t *cfg = starting(3, r, 'd');
  ASSERT_EQ(inst_complete_monitor_var(state, 0, 0, 1), 0);
  ASSERT_EQ(inst_complete_monitor_var(cfg, 0, 0, 1), 0);
  vn::Writer w(kvqw::kOrder);
  w.u32(kvqw::msg_word(1, 32 + 48)).u16(0x2005).u16(0).u16(3).u16(0).u32(5).u32(uint32_t(kClass) << 16);
  w.u32(kNone).u32(0).u32(3);
  w.u32(0).u32(VN_UINT32).u32(11).u32(0);  // applied
  w.u32(2).u32(VN_INT32).u32(12).u32(0);   // not monitored: traced only
  w.u32(3).u32(VN_INT32).u32(13).u32(0);   // wrong type: refused, the first stays applied
  Bytes b = w.take();
  kvqw::Msg msg{0, 0, static_cast<uint32_t>(b.size()), kvqw::kNotify, vn::Reader(b, kvqw::kOrder)};
  EXPECT_EQ(kvq_process_notify(m_, msg), 105);
  EXPECT_EQ(state->o.value.val_uint32, 11u);
  EXPECT_EQ(state->o.flags & VI_NO_VALUE, 0);
  EXPECT_EQ(cfg->o.flags & VI_NO_VALUE, VI_NO_VALUE);

  kvq_assert_config_changed(kClass, &r->rh, 'd');
  EXPECT_EQ(cfg->o.value.val_uint32, 2u) << "the access lists changed";
  EXPECT_EQ(cfg->o.flags, VI_STARTED_R);
  kvq_assert_config_changed(kClass, nullptr, 'D');  // the class has no instance: nothing
  rcp_clear(kClass, 5);
}

// Match-set answers (0x4023, 0x4024): an error block never comes with handles, handles are
// of the class, a stop may fail only as undefined; the last answer releases the block.
TEST_F(Inst, MatchSetAnswers) {
  auto match = [](uint16_t code, uint32_t tracking, bool error, uint32_t error_id, std::vector<uint16_t> classes) {
    uint32_t h = static_cast<uint32_t>(classes.size());
    uint32_t len = (code == 0x4023 ? 52 : 48) + 20 * h;
    uint32_t eoff = error ? len : kNone;
    if (error) len += 40;
    vn::Writer w(kvqw::kOrder);
    w.u32(kvqw::msg_word(3, len)).u16(code).u16(1).u32(tracking).u32(0).u32(0);
    w.u16(2).u16(0).u32(kClass).u32(0).u64(0).u32(eoff).u32(0);
    if (code == 0x4023) w.u32(h);
    for (uint32_t i = 0; i < h; ++i) w.u32(classes[i]).u32(i).u32(1).u32(2).u32(3);
    if (error) w.u32(error_id).u32(kNone).u32(kNone).u32(0).u32(0).u32(eoff + 32).u16(0).zeros(6).cstr("bad").zeros(4);
    return w.take();
  };
  struct {
    const char *what;
    uint16_t code;
    bool error;
    uint32_t error_id;
    std::vector<uint16_t> handles;
    int want;
  } cases[] = {
      {"matches", 0x4023, false, 0, {kClass, kClass}, 0},
      {"an error block with handles", 0x4023, true, 0x10005, {kClass}, 214},
      {"an error block of id 0 with handles", 0x4023, true, 0, {kClass}, 214},
      {"an error without handles", 0x4023, true, 0x10005, {}, 0},
      {"a handle of another class", 0x4023, false, 0, {kClass, 33}, 216},
      {"stopped", 0x4024, false, 0, {}, 0},
      {"stopped, undefined", 0x4024, true, 0x1000a, {}, 0},
      {"a stop failing otherwise", 0x4024, true, 0x10005, {}, 218},
  };
  for (auto &c : cases) {
    cmd_trkng_blk_t *ctb = sent();
    uint32_t index = ctb->index;
    EXPECT_EQ(answer(match(c.code, index, c.error, c.error_id, c.handles)), c.want) << c.what;
    bool freed = ctb_sent_to_rm(m_, index) == nullptr;
    EXPECT_EQ(freed, c.want == 0) << c.what;
    if (!freed) {
      ctb->outstanding = 0;
      free_ctb_check(ctb);
    }
  }
  EXPECT_EQ(answer(match(0x4023, 12345, false, 0, {kClass})), 0) << "no block: ignored";
}

// The shared fixtures of the manager's answers (as the framework writes them), each for a
// block the daemon sent, with the state it moves on.
TEST_F(Inst, SharedFixtureAnswers) {
  auto tracked = [this](const char *name) {
    Bytes b = engine_kit::fixture(name);
    uint32_t index = sent()->index;
    std::memcpy(b.data() + 8, &index, 4);  // the fixtures name block 5
    return b;
  };
  var_inst_t *v = starting(0);
  EXPECT_EQ(answer(tracked("manager.4020.class32.started_with_value")), 0);
  EXPECT_EQ(v->o.flags, VI_STARTED_R);
  EXPECT_EQ(v->o.value.val_uint32, 42u);
  ASSERT_EQ(inst_request_stop_monitor_var(v, 'r'), 2);
  v->o.flags |= VI_STOP_OUT;
  EXPECT_EQ(answer(tracked("manager.4021.class32")), 0);
  EXPECT_EQ(v->o.flags, VI_NO_VALUE);
  ASSERT_EQ(inst_request_monitor_var(v, 'r'), 2);
  v->o.flags |= VI_START_OUT;
  EXPECT_EQ(answer(tracked("manager.4020.class32.not_supported")), 0);
  EXPECT_EQ(v->o.flags, VI_UNSUPPORTED);

  cc_->rc.u_rc_pattrsC = pattrs_;
  cc_->rc.rc_num_pattrsC = 1;
  int32_t ids[] = {0};
  ASSERT_EQ(inst_request_pattr_caching(v->o.ri, 1, 'P', 1, ids), 1);
  EXPECT_EQ(answer(tracked("manager.401E.class32.value")), 0);
  cached_pattr_t *cp = inst_cached_pattr(v->o.ri, 0);
  EXPECT_EQ(cp->flags, CPA_VALID);
  EXPECT_EQ(cp->value.val_uint32, 42u);
  inst_request_stop_pattr_caching(v->o.ri, 1, 'P', 1, ids);
  EXPECT_EQ(answer(tracked("manager.401F.class32")), 0);
  EXPECT_EQ(inst_cached_pattr(v->o.ri, 0), nullptr);
  EXPECT_EQ(answer(tracked("manager.4023.class32.two")), 0);
  EXPECT_EQ(answer(tracked("manager.4024.class32")), 0);
}

}  // namespace

namespace {

// The daemon's monitoring commands as they leave for the manager: routed, completed with the
// resource's token, queued on the manager's stream as the framework's fixtures show them
// (block index aside), and let go by the manager's last answer.
class InstCommands : public Inst {
 protected:
  void SetUp() override {
    Inst::SetUp();
    saved_locale_ = daemon_locale_info;
    saved_len_ = daemon_locale_info_len;
    daemon_locale_info = locale_;
    daemon_locale_info_len = sizeof locale_;
    vc_.rvc_report_interval = 10;
  }
  void TearDown() override {
    // Blocks still waiting for an answer go with the test.
    for (auto [index, seq] : routed_) {
      auto *c = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, index));
      if (!c || c->eye_catcher != CTB_EYE || c->seq != seq) continue;
      c->outstanding = 0;
      free_ctb_check(c);
    }
    vc_.rvc_report_interval = 0;
    rdattrs_[3].u_ra_vclass = &vc_;
    daemon_locale_info = saved_locale_;
    daemon_locale_info_len = saved_len_;
    Inst::TearDown();
  }
  // Routes what is queued; the bytes of the monitoring block then on the manager's stream
  // (its index in word 1 set to the fixtures' 7) and the block, taken off the stream.
  std::pair<Bytes, cmd_trkng_blk_t *> route() {
    void *chain = routing_queue.head;
    routing_queue.head = routing_queue.tail = nullptr;
    rtg_route_cmds(chain);
    Bytes out;
    cmd_trkng_blk_t *ctb = nullptr;
    xcb_queue_t &q = rm_rt(m_)->sendq;
    for (xmit_cb_t *x = q.head, *next; x; x = next) {
      next = x->next;
      x->next = nullptr;
      if (x->kind != XCB_MCMDLIST || x->owner == m_) {  // the daemon's own messages
        free_xcb(x);
        continue;
      }
      ctb = static_cast<cmd_trkng_blk_t *>(x->owner);
      routed_.push_back({ctb->index, ctb->seq});
      for (uint32_t i = x->first_slot; i < x->slots_used; ++i) {
        const auto *p = static_cast<const uint8_t *>(x->slots[i].buf);
        out.insert(out.end(), p, p + x->slots[i].length);
      }
    }
    q.head = q.tail = nullptr;
    command_queue.head = command_queue.tail = nullptr;
    if (out.size() >= 8) {
      uint32_t seven = 7;
      std::memcpy(out.data() + 4, &seven, 4);
    }
    return {out, ctb};
  }

  // Attributes 0 and 1 of a bound resource, each wanted by a registration (null if not so).
  std::pair<var_inst_t *, var_inst_t *> two_wanted() {
    rsrc_handle_cb_t *a = resource(4);
    a->flags |= RHCB_F_BOUND;
    var_inst_t *v0 = inst_find_var_inst(kClass, 0, 'd', a), *v1 = inst_find_var_inst(kClass, 1, 'd', a);
    for (var_inst_t *v : {v0, v1}) {
      if (inst_request_monitor_var(v, 'r') != 2) return {nullptr, nullptr};
      v->req_next = nullptr;
    }
    return {v0, v1};
  }

  unsigned char locale_[8] = {'L', 'O', 'C', 'A', 'L', 'E', '!', 0};
  unsigned char *saved_locale_ = nullptr;
  int saved_len_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> routed_;
};

TEST_F(InstCommands, StartAndStopOfAResourceReachTheManagerAndItsAnswersCompleteThem) {
  rsrc_handle_cb_t *r = resource(4);
  r->flags |= RHCB_F_BOUND;
  ASSERT_EQ(rcp_store(kClass, 4, r), 0);
  rdattrs_[3].u_ra_vclass = nullptr;  // no variable class: interval 0
  var_inst_t *v0 = inst_find_var_inst(kClass, 0, 'd', r), *v3 = inst_find_var_inst(kClass, 3, 'd', r);
  ASSERT_EQ(inst_request_monitor_var(v0, 'r'), 2);
  ASSERT_EQ(inst_request_monitor_var(v3, 'r'), 2);
  v0->req_next = v3;
  v3->req_next = nullptr;
  cmdu_start_stop_monitor(1, kClass, 2, v0, 0, 0);
  EXPECT_TRUE(v0->o.flags & VI_START_OUT);
  auto [start, sctb] = route();
  EXPECT_EQ(start, engine_kit::fixture("daemon.4020.resource.start", "framework.txt"));
  ASSERT_NE(sctb, nullptr);
  const uint32_t index = sctb->index;
  int32_t ids[4] = {};
  ASSERT_EQ(cmdu_sent_attr_ids(sctb, 0, ids, 4), 2u);
  EXPECT_EQ(ids[1], 3);
  EXPECT_EQ(cmdu_sent_attr_ids(sctb, 1, ids, 4), 0u) << "no segment for another position";
  Rsp res{.kind = 3, .id0 = 4, .id1 = uint32_t(kClass) << 16};
  EXPECT_EQ(answer(answer_msg(0x4020, index, res, {{.index = 0, .w1 = 7}, {.index = 3, .w1 = 1}})), 0);
  EXPECT_EQ(v0->o.flags, VI_STARTED_R);
  EXPECT_EQ(v3->o.flags, VI_STARTED_R);
  EXPECT_EQ(ctb_sent_to_rm(m_, index), nullptr) << "the last answer lets the block go";

  ASSERT_EQ(inst_request_stop_monitor_var(v0, 'r'), 2);
  ASSERT_EQ(inst_request_stop_monitor_var(v3, 'r'), 2);
  v0->req_next = v3;
  cmdu_start_stop_monitor(0, kClass, 2, v0, 0, 0);
  auto [stop, tctb] = route();
  EXPECT_EQ(stop, engine_kit::fixture("daemon.4021.resource.stop", "framework.txt"));
  ASSERT_NE(tctb, nullptr);
  const uint32_t sindex = tctb->index;
  EXPECT_EQ(answer(answer_msg(0x4021, sindex, res, {{.index = 0}, {.index = 3}})), 0);
  EXPECT_EQ(v0->o.flags, VI_NO_VALUE);
  EXPECT_EQ(ctb_sent_to_rm(m_, sindex), nullptr);
  rcp_clear(kClass, 4);
}

// Starts with the same keys collect in one block until it is routed; other keys, or a block
// already routed, start another. A block that got no segment is let go by routing.
TEST_F(InstCommands, StartsCollectPerKeysUntilRouted) {
  rsrc_handle_cb_t *a = resource(4), *b = resource(5);
  a->flags |= RHCB_F_BOUND;
  b->flags |= RHCB_F_BOUND;
  var_inst_t *va = inst_find_var_inst(kClass, 0, 'd', a), *vb = inst_find_var_inst(kClass, 0, 'd', b);
  var_inst_t *vc = inst_find_var_inst(kClass, 1, 'd', b);
  for (var_inst_t *v : {va, vb, vc}) {
    ASSERT_EQ(inst_request_monitor_var(v, 'r'), 2);
    v->req_next = nullptr;
  }
  cmdu_start_stop_monitor(1, kClass, 1, va, 1, 2);
  cmdu_start_stop_monitor(1, kClass, 1, vb, 1, 2);
  cmdu_start_stop_monitor(1, kClass, 1, vc, 9, 9);
  cmd_trkng_blk_t *empty = cmdu_make_common_mcmd(kClass);
  const uint32_t empty_index = empty->index, empty_seq = empty->seq;
  void *chain = routing_queue.head;
  uint32_t queued = 0;
  for (auto *e = static_cast<gen_q_elem_t *>(chain); e; e = e->next) ++queued;
  EXPECT_EQ(queued, 3u) << "two blocks with segments and the empty one";
  auto [bytes, ctb] = route();
  (void)ctb;
  auto *left = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, empty_index));
  EXPECT_FALSE(left && left->seq == empty_seq && left->eye_catcher == CTB_EYE) << "the empty block is gone";
  uint32_t segments = 0;
  vn::Reader rd(bytes, vn::host_order());
  for (uint32_t at = 0, w0 = 0; rd.peek_at(at, w0) && (w0 & 0xFFFFFF); at += w0 & 0xFFFFFF) ++segments;
  EXPECT_EQ(segments, 3u) << "one segment per resource and request";
  // Routed: the next start with the same keys makes a new block.
  va = inst_find_var_inst(kClass, 1, 'd', a);
  ASSERT_EQ(inst_request_monitor_var(va, 'r'), 2);
  va->req_next = nullptr;
  cmdu_start_stop_monitor(1, kClass, 1, va, 1, 2);
  EXPECT_NE(routing_queue.head, nullptr);
}

TEST_F(InstCommands, ABlockOnItsWayToTheManagerCollectsNoMoreEvenWhenQueuedAgain) {
  auto [v0, v1] = two_wanted();
  ASSERT_TRUE(v0 && v1);
  cmdu_start_stop_monitor(1, kClass, 1, v0, 1, 2);
  auto [bytes, sent] = route();
  ASSERT_NE(sent, nullptr);
  const uint32_t before = sent->outstanding;
  // Queued for routing again (a re-drive): a start with the same keys still makes its own block.
  rtg_queue(sent);
  cmdu_start_stop_monitor(1, kClass, 1, v1, 1, 2);
  EXPECT_EQ(sent->outstanding, before);
  uint32_t queued = 0;
  for (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head); e; e = e->next) ++queued;
  EXPECT_EQ(queued, 2u);
  // Off the queue again: the test's blocks are freed at its end.
  for (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head), *n = e; e; e = n) {
    n = e->next;
    auto *c = static_cast<cmd_trkng_blk_t *>(e->item);
    c->flags &= ~CTB_F_ROUTING_QUEUED;
    routed_.push_back({c->index, c->seq});
    cmd_drop_elem(e);
  }
  routing_queue.head = routing_queue.tail = nullptr;
}

// A class whose manager came back counts its internal commands: the manager hears that
// recovery is complete once, after the last of them.
TEST_F(InstCommands, RecoveryCompleteFollowsTheLastCountedCommandOnce) {
  auto [v0, v1] = two_wanted();
  ASSERT_TRUE(v0 && v1);
  cmdu_class_recovery(kClass, 1);
  cmdu_start_stop_monitor(1, kClass, 1, v0, 1, 2);
  cmdu_start_stop_monitor(1, kClass, 1, v1, 3, 4);  // other keys: a block of its own
  cmdu_class_recovery(kClass, 0);
  void *chain = routing_queue.head;
  routing_queue.head = routing_queue.tail = nullptr;
  rtg_route_cmds(chain);
  const Bytes told = kvqw::msg_recovery_complete(kClass);
  std::string order;
  xcb_queue_t &q = rm_rt(m_)->sendq;
  for (xmit_cb_t *x = q.head, *next; x; x = next) {
    next = x->next;
    x->next = nullptr;
    if (x->kind == XCB_MCMDLIST && x->owner != m_) {
      auto *c = static_cast<cmd_trkng_blk_t *>(x->owner);
      routed_.push_back({c->index, c->seq});
      order += 'B';
    } else {
      Bytes b;
      for (uint32_t i = x->first_slot; i < x->slots_used; ++i) {
        const auto *p = static_cast<const uint8_t *>(x->slots[i].buf);
        b.insert(b.end(), p, p + x->slots[i].length);
      }
      order += b == told ? 'R' : '?';
      free_xcb(x);
    }
  }
  q.head = q.tail = nullptr;
  command_queue.head = command_queue.tail = nullptr;
  EXPECT_EQ(order, "BBR");
}

// Notification of class attributes: one class-level segment with the ids.
TEST_F(InstCommands, EnablingClassAttributesReachesTheManager) {
  crh_->flags |= RHCB_F_BOUND;
  var_inst_t *v = inst_find_var_inst(kClass, 0, 'D', crh_);
  cmd_trkng_blk_t *mcmd = cmdu_make_common_mcmd(kClass);
  mcmd->flags |= CTB_F_CLASS_LEVEL;
  int32_t ids[] = {1, 3};
  cmdu_enable_disable_pattr_notify(1, 1, mcmd, v->o.ri, ids, 2);
  EXPECT_EQ(mcmd->outstanding, 1u);
  auto [bytes, ctb] = route();
  EXPECT_EQ(bytes, engine_kit::fixture("daemon.401E.class32.enable", "framework.txt"));
  ASSERT_EQ(ctb, mcmd);
  int32_t got[4] = {};
  ASSERT_EQ(cmdu_sent_attr_ids(ctb, 0xFFFFFF, got, 4), 2u);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 3);
}

}  // namespace
