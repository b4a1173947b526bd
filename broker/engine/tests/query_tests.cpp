// Queries the daemon answers itself: class definitions over every class (one record per class,
// the last final, 2610-414 for a class no manager here serves), and a dynamic query that
// starts monitoring, answers with the first value and stops monitoring again, the manager's
// start and stop answers driven through the response dispatch.
#include <gtest/gtest.h>

#include "engine_kit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_engine_later.h"
#include "kvqd_inst_later.h"
#include "kvqd_query.h"
#include "kvqd_routg.h"
#include "kvqd_vqputils_cmd.h"
#include "kvqd_rstree.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "vn/pmsg.h"

namespace {

using engine_kit::Engine;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint16_t kClass = 32;

uint32_t u32(const Bytes &r, uint32_t off) {
  uint32_t v = 0;
  EXPECT_TRUE(vn::Reader(r, kvqw::kOrder).peek_at(off, v)) << off;
  return v;
}
std::string str(const Bytes &r, uint32_t off) {
  if (off == kNone || off >= r.size()) return "<none>";
  return std::string(reinterpret_cast<const char *>(r.data()) + off);
}

class Query : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    make_managers(3);
    for (int i = 0; i < 3; ++i) {
      rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kClass + i];
      names_[i] = "VN.Class" + std::to_string(i);
      cc->rc.u_rc_name = names_[i].data();
      cc->class_rh.header = static_cast<uint16_t>(kClass + i);
      cc->maps.push_back({static_cast<uint16_t>(kClass + i), static_cast<uint16_t>(i), 1, 9});
      cc->node_ids_attr_id = -1;
      cc->rc.rc_locator = 0xFFFF;
    }
    lc_ = static_cast<log_conn_cb *>(kvqd_malloc_clear(sizeof(log_conn_cb)));
    lc_->eye_catcher = LCCB_EYE;
    lc_->socket = 99;
    lc_->version = 22;
    lc_->reply_order = vn_pmsg_host_order_code();
    lc_->cmd_list.next = lc_->cmd_list.prev = &lc_->cmd_list;
  }
  void TearDown() override {
    records();
    std::free(lc_);
    Engine::TearDown();
  }
  // The records of the session's replies so far, completed or not.
  std::vector<Bytes> records() {
    std::vector<Bytes> out;
    auto take = [&](xmit_cb_t *x) {
      for (uint32_t i = 2; i < x->slots_used; ++i) {
        const auto *b = static_cast<const uint8_t *>(x->slots[i].buf);
        out.emplace_back(b, b + x->slots[i].length);
      }
      free_xcb(x);
    };
    while (xmit_cb_t *x = lc_->replies.head) {
      lc_->replies.head = x->next;
      take(x);
    }
    lc_->replies.tail = nullptr;
    if (xmit_cb_t *x = lc_->reply_cur) take(x);
    lc_->reply_cur = nullptr;
    response_queue.head = response_queue.tail = nullptr;
    return out;
  }
  // A genus-3 block for `code` with its query-definition list, as routing leaves it.
  cmd_trkng_blk_t *qdef_block(uint16_t code, const std::vector<qdef_entry_t> &entries) {
    cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    ctb->genus = CTB_GENUS_QDEF;
    ctb->class_id = 0x1FFF;
    ctb->session = lc_;
    auto n = static_cast<uint32_t>(entries.size());
    ctb->targets[0] = {0, code, 77, n};
    ctb->outstanding = n;
    auto *q = static_cast<qdef_list_t *>(kvqd_malloc_clear(sizeof(qdef_list_t) + sizeof(qdef_entry_t) * n));
    q->eye_catcher = QDL_EYE;
    q->count = n;
    for (uint32_t i = 0; i < n; ++i) q->entries[i] = entries[i];
    ctb->hlist[0] = q;
    return ctb;
  }
  // The block's formatted definition query: words 16 and 24, then the ids.
  static void qdef_cmd(cmd_trkng_blk_t *ctb, uint32_t code, uint32_t w16, uint32_t w24, const std::vector<uint32_t> &ids) {
    auto n = static_cast<uint32_t>(ids.size());
    xmit_cb_t *x = alloc_xcb(nullptr, 1, static_cast<int>(32 + 4 * n + 8), 0);
    x->owner = ctb;
    x->slots_used = 1;
    x->slots[0].length = 32 + 4 * n;
    ctb->cmd_buf = x;
    vn::Writer w(kvqw::kOrder);
    w.u32(32 + 4 * n).u32(code).u32(1).u32(0).u32(w16).u32(0).u32(w24).u32(n);
    for (uint32_t id : ids) w.u32(id);
    Bytes b = w.take();
    std::memcpy(x->slots[0].buf, b.data(), b.size());
  }
  static void free_qdef_block(cmd_trkng_blk_t *ctb) {
    std::free(ctb->hlist[0]);
    ctb->hlist[0] = nullptr;
    EXPECT_EQ(free_ctb_check(ctb), 1);
  }

  std::string names_[3];
  log_conn_cb *lc_ = nullptr;
};

// Every class: one record each in class order, only the last final; a class whose manager is
// not here keeps its definition but loses every text and carries 2610-414.
TEST_F(Query, ClassDefinitionsOfEveryClass) {
  rsrc_class_ctrl *c1 = rsrc_class_ctrl_ptrs[kClass + 1];
  c1->rc.rc_props = 0x1234;
  c1->rc.rc_num_pattrs = 3;
  c1->rc.rc_num_dattrs = 4;
  c1->rc.rc_num_actionsC = 2;
  c1->rc.rc_num_errors = 5;
  c1->node_ids_attr_id = 7;
  c1->rc.rc_locator = 7;
  cmd_trkng_blk_t *ctb = qdef_block(16, {{kClass, 1, 1}, {kClass + 1, 1, 0}, {kClass + 2, 0, 2}});
  query_qdef_rsrc_class(ctb);
  EXPECT_EQ(ctb->outstanding, 0u);
  EXPECT_EQ(ctb->targets[0].outstanding, 0u);
  std::vector<Bytes> recs = records();
  ASSERT_EQ(recs.size(), 3u);
  struct {
    const char *name;
    std::string display, description;
    uint32_t error;
  } want[] = {
      {"VN.Class0", "VN.Class0", "description is not available", 0},
      {"VN.Class1", "<none>", "<none>", 0},
      {"VN.Class2", "<none>", "<none>", 0x4000F},
  };
  for (uint32_t i = 0; i < 3; ++i) {
    const Bytes &r = recs[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(u32(r, 0), r.size());
    EXPECT_EQ(r.size() % 8, 0u);
    EXPECT_EQ(u32(r, 4), 16u);
    EXPECT_EQ(u32(r, 8), 77u);
    EXPECT_EQ(u32(r, 12) & RSP_F_FINAL, i == 2 ? RSP_F_FINAL : 0u) << "only the last record is final";
    EXPECT_EQ(u32(r, 64), kClass + i);
    EXPECT_EQ(str(r, u32(r, 60)), want[i].name);
    EXPECT_EQ(str(r, u32(r, 68)), want[i].display);
    EXPECT_EQ(str(r, u32(r, 72)), want[i].description);
    EXPECT_EQ(u32(r, 32), want[i].error);
    EXPECT_EQ(u32(r, 112), 1u) << "one manager serves the class";
    EXPECT_EQ(str(r, u32(r, 116)), "RM" + std::to_string(i));
    EXPECT_EQ(u32(r, 120), 1u);
    EXPECT_EQ(u32(r, 124), 9u);
  }
  const Bytes &r1 = recs[1];
  EXPECT_EQ(u32(r1, 56), 0x1234u);
  EXPECT_EQ(str(r1, u32(r1, 76)), "NodeNameList") << "the NodeIDs locator is reported by its name list";
  const uint32_t counts[7] = {0, 0, 3, 4, 0, 2, 5};
  for (int k = 0; k < 7; ++k) EXPECT_EQ(u32(r1, 80 + 4 * k), counts[k]) << k;
  EXPECT_EQ(str(recs[0], u32(recs[0], 76)), "<none>") << "no locator";
  EXPECT_EQ(str(recs[2], u32(recs[2], 40)), "2610-414 Descriptions are not available for the resource class %1$s.\n");
  EXPECT_EQ(u32(recs[2], 48), 1u) << "the class name is its argument";
  free_qdef_block(ctb);
  c1->rc = rsrc_class_t{};  // the counts name no arrays

}

// Through routing and local processing: routing makes the list (no manager here for class 34:
// 2610-414), local processing hands the block over once, and every class is answered.
TEST_F(Query, ClassDefinitionsThroughRouting) {
  rsrc_class_ctrl_ptrs[kClass + 2]->owner = nullptr;
  cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, SCOPE_LOCAL, "C");
  ctb->genus = CTB_GENUS_QDEF;
  ctb->class_id = 0x1FFF;
  ctb->session = lc_;
  ctb->targets[0].cmd_code = 16;
  ctb->targets[0].reply_id = 77;
  qdef_cmd(ctb, 16, 0, 0, {});
  ASSERT_EQ(route_qdef(ctb), RTG_LOCAL);
  auto *e = static_cast<gen_q_elem_t *>(alloc_element(POOL_GENERIC_Q));
  e->next = nullptr;
  e->item = ctb;
  ctb->refs++;
  cmd_process_cmds(e);
  std::vector<Bytes> recs = records();
  ASSERT_EQ(recs.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(u32(recs[i], 64), kClass + i);
    EXPECT_EQ(u32(recs[i], 12), i == 2 ? RSP_F_FINAL : 0u);
    EXPECT_EQ(u32(recs[i], 32), i == 2 ? 0x4000Fu : 0u);
  }
  rsrc_class_ctrl_ptrs[kClass + 2]->owner = rms_[2];
}

// A queue reference left on the block (more work queued for it) keeps the last record open.
TEST_F(Query, ClassDefinitionStaysOpenWhileTheBlockIsQueued) {
  cmd_trkng_blk_t *ctb = qdef_block(16, {{kClass, 1, 0}});
  ctb->refs = 1;
  query_qdef_rsrc_class(ctb);
  std::vector<Bytes> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(u32(recs[0], 12) & RSP_F_FINAL, 0u);
  ctb->refs = 0;
  free_qdef_block(ctb);
}

// Action definitions: one record per class with the chosen actions in the given order; the
// built-in class actions by their reported ids; no action: a 48-byte part with count 0.
TEST_F(Query, ActionDefinitions) {
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kClass];
  char start[] = "Start", stop[] = "Stop", b1[] = "Builtin1", b2[] = "Builtin2";
  vl_entry ve[2] = {{1, 2}, {5, 9}};
  variety_list_t vl{0, 2, ve};
  rsrc_action_t ra[1]{}, ca[3]{};
  ra[0] = {0, 0, 0x11, 0, 0, 7, 30, 0x4, start, &vl, nullptr, nullptr};
  ca[0] = {0, 0, 0x22, 0, 0, 0, 10, 0x8, stop, nullptr, nullptr, nullptr};
  ca[1] = {0, 1, 0, 0, 0, 0, 0, 0, b1, nullptr, nullptr, nullptr};
  ca[2] = {0, 2, 0, 0, 0, 0, 0, 0, b2, nullptr, nullptr, nullptr};
  cc->rc.u_rc_actions = ra;
  cc->rc.rc_num_actions = 1;
  cc->rc.u_rc_actionsC = ca;
  cc->rc.rc_num_actionsC = 3;
  cc->num_file_actionsC = 1;
  struct {
    const char *what;
    uint32_t selector;
    std::vector<uint32_t> ids;
    uint16_t desc;
    std::vector<uint32_t> want_ids;
    std::vector<std::string> names;
  } cases[] = {
      {"a resource action with a confirmation and varieties", 0, {0}, 1, {0}, {"Start"}},
      {"class actions, built-ins by their ids, given order", 1, {0x7FFFFFFD, 0, 0x7FFFFFFE}, 1,
       {0x7FFFFFFD, 0, 0x7FFFFFFE}, {"Builtin2", "Stop", "Builtin1"}},
      {"no action", 0, {}, 1, {}, {}},
      {"descriptions not here", 0, {0}, 2, {0}, {"Start"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    cmd_trkng_blk_t *ctb = qdef_block(22, {{kClass, 1, c.desc}});
    qdef_cmd(ctb, 22, c.selector, 0, c.ids);
    query_qdef_action(ctb);
    std::vector<Bytes> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    const Bytes &r = recs[0];
    EXPECT_EQ(u32(r, 12), RSP_F_FINAL);
    EXPECT_EQ(u32(r, 56), kClass);
    ASSERT_EQ(u32(r, 60), c.want_ids.size());
    EXPECT_EQ(u32(r, 32), c.desc == 2 ? 0x4000Fu : 0u);
    if (c.ids.empty()) {
      EXPECT_GE(r.size(), 56u + 8 + 48);
    }
    for (uint32_t i = 0; i < c.want_ids.size(); ++i) {
      const uint32_t e = 64 + 40 * i;
      EXPECT_EQ(str(r, u32(r, e + 4)), c.names[i]);
      EXPECT_EQ(u32(r, e + 20), c.want_ids[i]);
      std::string dflt = c.desc == 1 ? "description is not available" : "<none>";
      EXPECT_EQ(str(r, u32(r, e + 8)), dflt);
      EXPECT_EQ(str(r, u32(r, e + 12)), dflt);
    }
    if (c.selector == 0 && !c.ids.empty()) {
      EXPECT_EQ(u32(r, 64), 0x11u);
      EXPECT_EQ(u32(r, 64 + 16) == kNone, c.desc != 1) << "the confirmation prompt";
      EXPECT_EQ(u32(r, 64 + 28), 2u);
      EXPECT_EQ(u32(r, 64 + 32), 30u);
      EXPECT_EQ(u32(r, 64 + 36), 0x4u);
      const uint32_t v = u32(r, 64 + 24);
      EXPECT_EQ(u32(r, v), 1u);
      EXPECT_EQ(u32(r, v + 12), 9u);
    }
    if (c.selector) {
      EXPECT_EQ(u32(r, 64 + 40 + 16), kNone) << "no confirmation prompt";
    }
    free_qdef_block(ctb);
  }
  cc->rc = rsrc_class_t{};
  cc->rc.u_rc_name = names_[0].data();
}

// Structured data by use: an attribute's fields, a built-in class action's input, an input of
// the class (no id, no name), an id the class does not know (no fields); one record per id,
// only the last final.
TEST_F(Query, StructuredDataDefinitions) {
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kClass];
  char f1[] = "Mode", f2[] = "Level", pname[] = "Config", b1[] = "Builtin1";
  sd_field fields[2] = {{f1, VN_CHAR_PTR, 0, 0, nullptr, 0, 0}, {f2, VN_INT32, 0, 0, nullptr, 0, 0}};
  sd_def_t sd{0, 2, fields};
  rsrc_pattr_t pa[1]{};
  pa[0].ra_attr_id = 3;
  pa[0].u_ra_name = pname;
  pa[0].u_ra_sd = &sd;
  rsrc_action_t ca[3]{};
  ca[1].u_ac_name = b1;
  ca[1].u_ac_sd_input = &sd;
  cc->rc.u_rc_pattrs = pa;
  cc->rc.rc_num_pattrs = 1;
  cc->rc.u_rc_actionsC = ca;
  cc->rc.rc_num_actionsC = 3;
  cc->num_file_actionsC = 1;
  cc->rc.u_rc_def_input = &sd;
  struct Want {
    uint32_t id;
    std::string name;
    uint32_t fields;
  };
  struct {
    const char *what;
    uint32_t use;
    std::vector<uint32_t> ids;
    std::vector<Want> want;
  } cases[] = {
      {"a resource attribute and an unknown one", 1, {3, 9}, {{3, "Config", 2}, {9, "<none>", 0}}},
      {"a built-in class action's input", 6, {0x7FFFFFFE}, {{0x7FFFFFFE, "Builtin1", 2}}},
      {"the define input", 9, {}, {{0, "<none>", 2}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    cmd_trkng_blk_t *ctb = qdef_block(20, {{kClass, 1, 1}});
    qdef_cmd(ctb, 20, 0, c.use, c.ids);
    query_qdef_sd(ctb);
    std::vector<Bytes> recs = records();
    ASSERT_EQ(recs.size(), c.want.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      const Bytes &r = recs[i];
      EXPECT_EQ(u32(r, 12), i + 1 == recs.size() ? RSP_F_FINAL : 0u) << i;
      EXPECT_EQ(u32(r, 56), c.want[i].id);
      EXPECT_EQ(str(r, u32(r, 60)), c.want[i].name);
      EXPECT_EQ(u32(r, 64), c.use);
      ASSERT_EQ(u32(r, 72), c.want[i].fields);
      if (c.want[i].fields) {
        EXPECT_EQ(str(r, u32(r, 96)), "Level");
        EXPECT_EQ(str(r, u32(r, 100)), "description is not available");
        EXPECT_EQ(u32(r, 108), static_cast<uint32_t>(VN_INT32));
        EXPECT_EQ(u32(r, 112), 1u) << "field index";
      }
    }
    free_qdef_block(ctb);
  }
  cc->rc = rsrc_class_t{};
  cc->rc.u_rc_name = names_[0].data();
}

// ---- dynamic attributes --------------------------------------------------------------------

char kState[] = "OpState";

// A manager's answer to start (0x4020) or stop (0x4021) monitoring of one class variable.
Bytes monitor_answer(uint16_t code, uint32_t tracking, uint32_t attr, uint32_t value) {
  bool start = code == 0x4020;
  uint32_t len = (start ? 56 : 48) + (start ? 32 : 16);
  vn::Writer w(kvqw::kOrder);
  w.u32(kvqw::msg_word(3, len)).u16(code).u16(1).u32(tracking).u32(0).u32(0);
  w.u16(2).u16(0).u32(kClass).u32(0).u64(0);
  if (start) w.u32(kNone).u32(0);
  w.u32(1).u32(0);
  if (start) w.u32(0).u16(1).u16(0).u32(attr).u32(VN_UINT32).u32(value).u32(0).u32(kNone).u32(0);
  else w.u32(attr).u32(0).u32(kNone).u32(0);
  return w.take();
}

class QueryD : public Query {
 protected:
  void SetUp() override {
    Query::SetUp();
    m_ = rms_[0];
    cc_ = rsrc_class_ctrl_ptrs[kClass];
    vc_.rvc_obsv_interval = 10;
    rvo_init_obsv_lists(&vc_);
    for (rsrc_dattr_t *d : {&rdattrs_[0], &cdattrs_[0]}) {
      d->ra_attr_id = 0;
      d->u_ra_name = kState;
      d->ra_data_type = VN_UINT32;
      d->ra_var_type = 2;  // a State variable: no shared memory
      d->u_ra_vclass = &vc_;
    }
    cc_->rc.u_rc_dattrs = rdattrs_;
    cc_->rc.rc_num_dattrs = 1;
    cc_->rc.u_rc_dattrsC = cdattrs_;
    cc_->rc.rc_num_dattrsC = 1;
    crh_ = &class_rt(kClass)->class_rh;
  }
  void TearDown() override {
    for (rsrc_handle_cb_t *r : {crh_, &res_})
      if (auto *ri = static_cast<rsrc_inst_t *>(r->u.inst)) {
        for (uint32_t s = 0; s < ri->var_slots; ++s)
          if (var_inst_t *v = ri->vars[s]) v->o.flags = 0;
        inst_free_rsrc_inst(ri);
      }
    inst_later_reset();
    rvo_free_obsv_lists(&vc_);
    Query::TearDown();
  }
  // A genus-2 block asking attribute 0 of kind `kind` (class-level for 'D'), by select string
  // for code word 0x800000B.
  cmd_trkng_blk_t *query_block(char kind, uint32_t answers, uint32_t code = 0) {
    cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    ctb->genus = CTB_GENUS_QDA;
    ctb->class_id = kClass;
    ctb->session = lc_;
    if (kind == 'D') ctb->flags |= CTB_F_CLASS_LEVEL;
    ctb->targets[0] = {0, 14, 55, answers};
    ctb->outstanding = answers;
    xmit_cb_t *x = alloc_xcb(nullptr, 1, 32, 0);
    x->owner = ctb;
    x->slots_used = 1;
    x->slots[0].length = 32;
    ctb->cmd_buf = x;
    vn::Writer w(kvqw::kOrder);
    w.u32(32).u32(code ? code : kind == 'D' ? 0x400003B : 0x4000000D).u32(9).u8(static_cast<uint8_t>(kind)).zeros(3);
    w.u32(28).u32(1).u32(0).u32(1);
    Bytes b = w.take();
    std::memcpy(x->slots[0].buf, b.data(), b.size());
    return ctb;
  }
  // The manager answers a monitoring block noted as sent to it.
  int monitor(uint16_t code, uint32_t value) {
    cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    ctb->class_id = kClass;
    ctb->genus = 5;
    ctb->outstanding = 1;
    ctb_note_sent_to_rm(m_, ctb);
    uint32_t index = ctb->index;
    Bytes b = monitor_answer(code, index, 0, value);
    kvqw::Msg msg{0, 0, static_cast<uint32_t>(b.size()), kvqw::kResponse, vn::Reader(b, kvqw::kOrder)};
    int rc = kvq_process_response(m_, msg);
    if (ctb_sent_to_rm(m_, index)) {
      ctb->outstanding = 0;
      free_ctb_check(ctb);
    }
    return rc;
  }

  static inline rsrc_variable_class_t vc_{};
  rsrc_dattr_t rdattrs_[1]{}, cdattrs_[1]{};
  rsrc_mgr_ctrl *m_ = nullptr;
  rsrc_class_ctrl *cc_ = nullptr;
  rsrc_handle_cb_t *crh_ = nullptr;
  rsrc_handle_cb_t res_{};
};

// Nobody monitors the class's attribute: the query starts it and waits; the manager's first
// value answers it (value, cluster entry, final); the query's monitoring then stops, and the
// stop answer leaves the variable unmonitored. The block is gone with its last answer.
TEST_F(QueryD, StartsMonitoringAnswersAndStops) {
  std::strcpy(cluster_name, "Alpha");
  cmd_trkng_blk_t *ctb = query_block('D', 1);
  query_d_local(ctb);
  var_inst_t *v = inst_find_var_inst(kClass, 0, 'D', crh_);
  EXPECT_EQ(v->o.flags, VI_NO_VALUE | VI_PEND_Q | VI_START_OUT) << std::hex << v->o.flags;
  EXPECT_EQ(query_uses(v), 1u);
  EXPECT_TRUE(records().empty()) << "nothing before the first value";
  EXPECT_EQ(ctb->outstanding, 1u);

  ASSERT_EQ(monitor(0x4020, 42), 0);
  EXPECT_TRUE(records().empty()) << "the answer only wakes the query";
  sched_process_qry_awake_queue();
  std::vector<Bytes> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const Bytes &r = recs[0];
  EXPECT_EQ(u32(r, 4), 14u);
  EXPECT_EQ(u32(r, 8), 55u);
  EXPECT_EQ(u32(r, 12), RSP_F_FINAL | 0x8u) << "final, with the cluster-name entry";
  EXPECT_EQ(u32(r, 32), 0u);
  EXPECT_EQ(u32(r, 56), kClass) << "the class's handle";
  EXPECT_EQ(str(r, u32(r, 76)), "VN.Class0");
  EXPECT_EQ(u32(r, 84), 1u);
  EXPECT_EQ(str(r, u32(r, 88)), "OpState");
  EXPECT_EQ(u32(r, 92), 0u);
  EXPECT_EQ(u32(r, 96), static_cast<uint32_t>(VN_UINT32));
  EXPECT_EQ(u32(r, 104), 42u);
  EXPECT_EQ(u32(r, 28), 112u) << "the cluster-name entry follows the one attribute";
  EXPECT_EQ(str(r, u32(r, 120)), "Alpha");

  EXPECT_EQ(query_uses(v), 0u);
  EXPECT_EQ(v->o.flags & (VI_STOP_PEND | VI_STOP_OUT), VI_STOP_PEND | VI_STOP_OUT) << "the query's monitoring stops";
  ASSERT_EQ(monitor(0x4021, 0), 0);
  EXPECT_EQ(v->o.flags & VI_MONITOR_BITS, 0u) << std::hex << v->o.flags;
}

// Per-resource outcomes of a query on a variable a registration already monitors: answered at
// once without a start or a stop; an undefined or stale resource answers its error.
TEST_F(QueryD, ResourceOutcomes) {
  struct {
    const char *what;
    uint16_t rh_flags;
    uint16_t var_flags;
    uint32_t error;
    uint32_t entries;
  } cases[] = {
      {"monitored by a registration: the value", 0, VI_STARTED_R, 0, 1},
      {"resource undefined", RHCB_F_UNDEFINED, VI_STARTED_R, 0x40002, 0},
      {"resource not defined", RHCB_F_BIND_FAILED, VI_STARTED_R, 0x40001, 0},
      {"stale", 0, VI_STALE, 0x40004, 0},
      {"started, data pending", 0, VI_STARTED_R | VI_NO_DATA, 0x40021, 0},
  };
  res_.rh = {kClass, {1, 2, 3, 5}};
  res_.refs = 1;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    res_.flags = c.rh_flags;
    var_inst_t *v = inst_find_var_inst(kClass, 0, 'd', &res_);
    v->o.flags = c.var_flags;
    v->o.value.val_uint32 = 7;
    cmd_trkng_blk_t *ctb = query_block('d', 1);
    auto *l = alloc_rhcl(1);
    l->entries[0] = {&res_, 0, 0, 0, 0};
    l->used = 1;
    ctb->hlist[0] = l;
    query_d_local(ctb);
    std::vector<Bytes> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(u32(recs[0], 32), c.error);
    EXPECT_EQ(u32(recs[0], 84), c.entries);
    EXPECT_EQ(u32(recs[0], 12) & RSP_F_FINAL, RSP_F_FINAL);
    if (c.entries) {
      EXPECT_EQ(u32(recs[0], 104), 7u);
    }
    EXPECT_EQ(v->o.flags, c.var_flags) << "nothing started or stopped";
    EXPECT_EQ(query_uses(v), 0u);
    l->entries[0].rhcb = nullptr;
    EXPECT_EQ(free_ctb_check(ctb), 1) << "nothing outstanding";
  }
}

// The requester goes while the query waits: no record, the query's monitoring stops, the
// block goes with the wait's end.
TEST_F(QueryD, RequesterGoneWhileWaiting) {
  cmd_trkng_blk_t *ctb = query_block('D', 1);
  query_d_local(ctb);
  var_inst_t *v = inst_find_var_inst(kClass, 0, 'D', crh_);
  ctb->session = nullptr;
  ASSERT_EQ(monitor(0x4020, 42), 0);
  sched_process_qry_awake_queue();
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(query_uses(v), 0u);
  EXPECT_EQ(v->o.flags & (VI_STOP_PEND | VI_STOP_OUT), VI_STOP_PEND | VI_STOP_OUT);
  ASSERT_EQ(monitor(0x4021, 0), 0);
}

// A query by select string over resources of which some were undefined meanwhile: a client
// hears of them only in the last answer, as 2610-407 when nothing came before, else as an
// empty final record marked 0x2.
TEST_F(QueryD, SelectMeetsUndefinedResources) {
  struct {
    const char *what;
    std::vector<bool> undefined;  // per resource, in answer order
    std::vector<uint32_t> errors;  // per record
    uint32_t last_marks;
  } cases[] = {
      {"one resource, undefined", {true}, {0x40008}, RSP_F_FINAL},
      {"both undefined: one record at the end", {true, true}, {0x40008}, RSP_F_FINAL},
      {"a value, then an undefined one", {false, true}, {0, 0}, RSP_F_FINAL | 0x2},
  };
  rsrc_handle_cb_t res[2]{};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto n = static_cast<uint32_t>(c.undefined.size());
    cmd_trkng_blk_t *ctb = query_block('d', n, 0x800000B);
    auto *l = alloc_rhcl(n);
    for (uint32_t i = 0; i < n; ++i) {
      res[i].rh = {kClass, {1, 2, 3, 10 + i}};
      res[i].refs = 1;
      res[i].flags = c.undefined[i] ? RHCB_F_UNDEFINED : 0;
      inst_find_var_inst(kClass, 0, 'd', &res[i])->o.flags = VI_STARTED_R;
      l->entries[i] = {&res[i], 0, 0, 0, 0};
    }
    l->used = n;
    ctb->hlist[0] = l;
    query_d_local(ctb);
    std::vector<Bytes> recs = records();
    ASSERT_EQ(recs.size(), c.errors.size());
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(u32(recs[i], 32), c.errors[i]) << i;
    const Bytes &last = recs.back();
    EXPECT_EQ(u32(last, 12), c.last_marks);
    if (c.undefined.back()) {
      EXPECT_EQ(u32(last, 56), 0xFFFFFFFFu) << "the invalid handle";
      EXPECT_EQ(u32(last, 84), 0u);
    }
    for (uint32_t i = 0; i < n; ++i) l->entries[i].rhcb = nullptr;
    EXPECT_EQ(free_ctb_check(ctb), 1);
    for (uint32_t i = 0; i < n; ++i) {
      auto *ri = static_cast<rsrc_inst_t *>(res[i].u.inst);
      ri->vars[0]->o.flags = 0;
      inst_free_rsrc_inst(ri);
    }
  }
}

// A peer asks for a resource this node knows to be served on node 2: a record without values
// whose trailer names node 2's identifier and the redirect mark; a client of hop count 0 gets
// 2610-426.
TEST_F(QueryD, ResourceServedOnAnotherNode) {
  engine_kit::PeerDomainNodes nodes({0x1111, 0x2222});
  res_.rh = {kClass, {1, 2, 3, 5}};
  res_.refs = 1;
  var_inst_t *v = inst_find_var_inst(kClass, 0, 'd', &res_);
  v->o.flags = VI_STARTED_R;
  v->o.ri->ri_wait_flags |= RI_F_REDIRECTED;
  v->o.ri->redir_node = 2;
  for (bool peer : {true, false}) {
    SCOPED_TRACE(peer ? "peer" : "client");
    lc_->socket = peer ? -1 : 99;
    cmd_trkng_blk_t *ctb = query_block('d', 1);
    auto *l = alloc_rhcl(1);
    l->entries[0] = {&res_, 0, 0, 0, 0};
    l->used = 1;
    ctb->hlist[0] = l;
    query_d_local(ctb);
    std::vector<Bytes> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    const Bytes &r = recs[0];
    EXPECT_EQ(u32(r, 84), 0u) << "no values";
    if (peer) {
      EXPECT_EQ(u32(r, 32), 0u);
      const uint32_t t = u32(r, 52);
      uint64_t id = 0;
      ASSERT_TRUE(vn::Reader(r, kvqw::kOrder).peek_at(t + 16, id));
      EXPECT_EQ(id, 0x2222u);
      uint16_t marks = 0;
      ASSERT_TRUE(vn::Reader(r, kvqw::kOrder).peek_at(t + 12, marks));
      EXPECT_EQ(marks & 0x2, 0x2);
    } else {
      EXPECT_EQ(u32(r, 32), 0x40014u);
    }
    l->entries[0].rhcb = nullptr;
    EXPECT_EQ(free_ctb_check(ctb), 1);
  }
  lc_->socket = 99;
}

}  // namespace
