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
#include "vn/vq_wire.h"

namespace {

using engine_kit::Engine;
using Bytes = std::vector<uint8_t>;
// Marks an offset word whose text or area is absent from the record.
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint16_t kClass = 32;

uint32_t u32(const Bytes &r, uint32_t off) {
  uint32_t v = 0;
  // A record too short for the offset fails the test with that offset shown, and the helper
  // returns 0 so the remaining checks still run.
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
    query_reset();  // uses are kept by address: an earlier test's freed variable may share it
    // Classes 32, 33 and 34 get one manager each, so class 32 + i belongs to manager i. Tests that
    // need an unserved class take its owner away.
    make_managers(3);
    for (int i = 0; i < 3; ++i) {
      rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kClass + i];
      names_[i] = "VN.Class" + std::to_string(i);
      // The class keeps a pointer into the fixture's string, so names_[i] must not be changed or
      // moved while the class is in use.
      cc->rc.u_rc_name = names_[i].data();
      cc->class_rh.header = static_cast<uint16_t>(kClass + i);
      // The last two numbers, 1 and 9, come back as words 120 and 124 of a class definition.
      cc->maps.push_back({static_cast<uint16_t>(kClass + i), static_cast<uint16_t>(i), 1, 9});
      // Value -1 here and 0xFFFF below stand for no NodeIDs attribute and no locator. The class
      // definition test sets both to 7 to see the locator reported by another name.
      cc->node_ids_attr_id = -1;
      cc->rc.rc_locator = 0xFFFF;
    }
    lc_ = static_cast<log_conn_cb *>(kvqd_malloc_clear(sizeof(log_conn_cb)));
    lc_->eye_catcher = LCCB_EYE;
    lc_->socket = 99;
    lc_->version = 22;
    lc_->reply_order = vn_pmsg_host_order_code();
    // An empty circular list points at itself, which zeroed memory would not give.
    lc_->cmd_list.next = lc_->cmd_list.prev = &lc_->cmd_list;
  }
  void TearDown() override {
    // Called for its side effect: it frees the reply buffers still hanging on the session before
    // the session itself goes.
    records();
    std::free(lc_);
    Engine::TearDown();
  }
  // The records of the session's replies so far, completed or not.
  std::vector<Bytes> records() {
    std::vector<Bytes> out;
    auto take = [&](xmit_cb_t *x) {
      // Records begin at slot 2; the two slots before them are left out.
      for (uint32_t i = 2; i < x->slots_used; ++i) {
        const auto *b = static_cast<const uint8_t *>(x->slots[i].buf);
        out.emplace_back(b, b + x->slots[i].length);
      }
      free_xcb(x);
    };
    while (xmit_cb_t *x = lc_->replies.head) {
      // The buffer is unlinked before take frees it.
      lc_->replies.head = x->next;
      take(x);
    }
    lc_->replies.tail = nullptr;
    // The buffer still being filled counts too, so a reply without a final record can be examined.
    if (xmit_cb_t *x = lc_->reply_cur) take(x);
    lc_->reply_cur = nullptr;
    // The replies are read straight off the session instead of being sent, so whatever their
    // queueing left here is dropped as well.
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
    // The single target awaits one answer per list entry. Reply id 77 is what the tests look for
    // in word 8 of a record.
    ctb->targets[0] = {0, code, 77, n};
    ctb->outstanding = n;
    // The entries follow the list head in the same allocation, so its size grows with n.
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
    // A command is eight words and then the ids, so three ids give 32 + 12 = 44 bytes. The buffer
    // has 8 bytes to spare, while the slot's length is the exact size.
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
    // The list was allocated by the test, so it is freed here and the pointer cleared, leaving the
    // block nothing to release there. The free check must then return 1: nothing may be
    // outstanding or still hold the block.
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
  // The locator is given the same id as NodeIDs, which makes the record name NodeNameList in place
  // of the attribute itself.
  c1->rc.rc_locator = 7;
  // The third number decides the texts: 1 gives the default ones, 0 leaves them out without an
  // error, and 2 leaves them out with error 0x4000F. The three classes try one each.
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
    // Records are padded to a multiple of 8 bytes, and the length in word 0 includes the padding.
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
  // The counts sit in words 80 to 104: 3 persistent attributes at 88, 4 dynamic ones at 92, 2
  // class actions at 100 and 5 errors at 104. The zeros are counts that were not set.
  const uint32_t counts[7] = {0, 0, 3, 4, 0, 2, 5};
  for (int k = 0; k < 7; ++k) EXPECT_EQ(u32(r1, 80 + 4 * k), counts[k]) << k;
  EXPECT_EQ(str(recs[0], u32(recs[0], 76)), "<none>") << "no locator";
  // The message travels with its placeholder unfilled; the class name goes along as a separate
  // argument, counted in word 48.
  EXPECT_EQ(str(recs[2], u32(recs[2], 40)), "2610-414 Descriptions are not available for the resource class %1$s.\n");
  EXPECT_EQ(u32(recs[2], 48), 1u) << "the class name is its argument";
  free_qdef_block(ctb);
  c1->rc = rsrc_class_t{};  // the counts name no arrays

}

// Through routing and local processing: routing makes the list (no manager here for class 34:
// 2610-414), local processing hands the block over once, and every class is answered.
TEST_F(Query, ClassDefinitionsThroughRouting) {
  // Without an owner, routing finds no manager for class 34. The owner is put back at the end, so
  // the class is left as SetUp made it.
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
  // The queue element refers to the block, so the reference count goes up with it. Processing
  // takes over both: neither is touched again after the call, and the test frees neither.
  ctb->refs++;
  cmd_process_cmds(e);
  std::vector<Bytes> recs = records();
  ASSERT_EQ(recs.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(u32(recs[i], 64), kClass + i);
    // The whole flag word is compared here, so a stray bit next to the final flag would fail too.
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
  // With the reference left on, the free check could not report the block as freed.
  ctb->refs = 0;
  free_qdef_block(ctb);
}

// Action definitions: one record per class with the chosen actions in the given order; the
// built-in class actions by their reported ids; no action: a 48-byte part with count 0.
TEST_F(Query, ActionDefinitions) {
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kClass];
  char start[] = "Start", step[] = "Step", stop[] = "Stop", b1[] = "Builtin1", b2[] = "Builtin2";
  vl_entry ve[2] = {{1, 2}, {5, 9}};
  variety_list_t vl{0, 2, ve};
  rsrc_action_t ra[2]{}, ca[3]{};
  ra[0] = {0, 0, 0x11, 0, 0, 7, 30, 0x4, start, &vl, nullptr, nullptr};
  // This action's identifier is 5 although its place is 1. Asking for 5 must find it and asking
  // for 1 must find nothing, which shows that the search goes by identifier.
  ra[1] = {0, 5, 0x11, 0, 0, 7, 30, 0x4, step, &vl, nullptr, nullptr};
  ca[0] = {0, 0, 0x22, 0, 0, 0, 10, 0x8, stop, nullptr, nullptr, nullptr};
  ca[1] = {0, 1, 0, 0, 0, 0, 0, 0, b1, nullptr, nullptr, nullptr};
  ca[2] = {0, 2, 0, 0, 0, 0, 0, 0, b2, nullptr, nullptr, nullptr};
  cc->rc.u_rc_actions = ra;
  cc->rc.rc_num_actions = 2;
  cc->rc.u_rc_actionsC = ca;
  cc->rc.rc_num_actionsC = 3;
  // One of the three class actions comes from the class's own definition, and the two after it
  // count as built-in. Place 1 is reported as 0x7FFFFFFE and place 2 as 0x7FFFFFFD.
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
      {"an action whose identifier is not its place", 0, {5}, 1, {5}, {"Step"}},
      {"an identifier no action has", 0, {1}, 1, {}, {}},
      {"no action", 0, {}, 1, {}, {}},
      {"descriptions not here", 0, {0}, 2, {0}, {"Start"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    cmd_trkng_blk_t *ctb = qdef_block(22, {{kClass, 1, c.desc}});
    // Word 16 selects the kind: 0 for resource actions, 1 for class actions.
    qdef_cmd(ctb, 22, c.selector, 0, c.ids);
    query_qdef_action(ctb);
    std::vector<Bytes> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    const Bytes &r = recs[0];
    EXPECT_EQ(u32(r, 12), RSP_F_FINAL);
    EXPECT_EQ(u32(r, 56), kClass);
    ASSERT_EQ(u32(r, 60), c.want_ids.size());
    EXPECT_EQ(u32(r, 32), c.desc == 2 ? 0x4000Fu : 0u);
    if (c.want_ids.empty()) {
      // Even with a count of 0 the record has room for the 48-byte part behind the 64 bytes of
      // fixed fields, at least 112 bytes in all.
      EXPECT_GE(r.size(), 56u + 8 + 48);
    }
    for (uint32_t i = 0; i < c.want_ids.size(); ++i) {
      // Entries are 40 bytes long and start at 64, so the third is at 144. Within an entry the
      // name is at +4, the texts at +8 and +12, and the identifier at +20.
      const uint32_t e = 64 + 40 * i;
      EXPECT_EQ(str(r, u32(r, e + 4)), c.names[i]);
      EXPECT_EQ(u32(r, e + 20), c.want_ids[i]);
      std::string dflt = c.desc == 1 ? "description is not available" : "<none>";
      EXPECT_EQ(str(r, u32(r, e + 8)), dflt);
      EXPECT_EQ(str(r, u32(r, e + 12)), dflt);
    }
    if (c.selector == 0 && !c.want_ids.empty()) {
      EXPECT_EQ(u32(r, 64), 0x11u);
      // Both sides are true or false together: the prompt is present exactly when descriptions are
      // available.
      EXPECT_EQ(u32(r, 64 + 16) == kNone, c.desc != 1) << "the confirmation prompt";
      EXPECT_EQ(u32(r, 64 + 28), 2u);
      EXPECT_EQ(u32(r, 64 + 32), 30u);
      EXPECT_EQ(u32(r, 64 + 36), 0x4u);
      // The variety list is found by its offset from the record's start. Its pairs are 8 bytes
      // each, so with {1, 2} and {5, 9} the first word is 1 and the word at +12 is 9.
      const uint32_t v = u32(r, 64 + 24);
      EXPECT_EQ(u32(r, v), 1u);
      EXPECT_EQ(u32(r, v + 12), 9u);
    }
    if (c.selector) {
      // In the class action case the second entry is "Stop", and its prompt word is at 64 + 40 +
      // 16 = 120.
      EXPECT_EQ(u32(r, 64 + 40 + 16), kNone) << "no confirmation prompt";
    }
    free_qdef_block(ctb);
  }
  // The class points at arrays on this test's stack, so its definition is wiped before they go.
  // The name is then put back as SetUp had it.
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
  // With one action of the class's own, place 1 is the first built-in one, asked for as
  // 0x7FFFFFFE.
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
  // The use decides where the id is looked up. The define input needs no id: an empty id list
  // still yields one record, with id 0 and no name.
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
    // The block has one list entry however many ids are asked for. Ids 3 and 9 give two records,
    // of which the first is not final.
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
        // These offsets lie in the second field's entry, hence "Level" and field index 1.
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

// ---- attribute definitions and valid values, read back by the client library's decoders ------

// Decodes one record the way the client library does; the decoded entry lives in `b`.
template <class T>
T &client_decode(const Bytes &r, vq::wire::RspBlock &b,
                 bool (*decode)(const uint8_t *, size_t, vn::Order, vq::wire::RspBlock &, T &)) {
  // The result refers to storage inside b, so b has to outlive it. A failed decode is reported,
  // but the reference is still returned.
  T &out = *static_cast<T *>(b.entry(0));
  EXPECT_TRUE(decode(r.data(), r.size(), kvqw::kOrder, b, out)) << "the client reads the record";
  return out;
}
std::string text(const char *s) { return s ? s : "<none>"; }

// Persistent attributes: by kind and id, one record per id, the last final; a default held by
// reference in the data area at 104, a number in its cell; the daemon's own attributes (and
// NodeIDs) with the daemon's texts; no descriptions here: every text absent and 2610-414.
TEST_F(Query, PersistentAttributeDefinitions) {
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kClass];
  char mode[] = "Mode", level[] = "Level", ids_name[] = "NodeIDs", idle[] = "idle", nnl[] = "NodeNameList",
       apd[] = "ActivePeerDomain";
  vl_entry ve[1] = {{1, 4}};
  variety_list_t vl{0, 1, ve};
  rsrc_pattr_t rp[2]{}, cp[1]{};
  rp[0].ra_attr_id = 0;
  rp[0].u_ra_name = mode;
  rp[0].ra_props = 0x21;
  rp[0].ra_group_id = 3;
  rp[0].ra_data_type = VN_CHAR_PTR;
  rp[0].ra_dflt_value.ptr_char = idle;
  rp[0].u_ra_variety_list = &vl;
  rp[1].ra_attr_id = 1;
  rp[1].u_ra_name = ids_name;
  rp[1].ra_data_type = VN_UINT64_ARRAY;
  rp[1].ra_dflt_value.ptr_array = const_cast<vn_array_t *>(cu_ptr_empty_array_1);
  // These message numbers lead to the daemon's own texts, which is why NodeIDs shows "Node
  // Identifiers" while "Mode", which has none, shows its program name.
  rp[1].ra_disp_msgid = 178;
  rp[1].ra_dscr_msgid = 179;
  cp[0].ra_attr_id = 0;
  cp[0].u_ra_name = level;
  cp[0].ra_data_type = VN_INT32;
  cp[0].ra_dflt_value.val_int32 = -3;
  cc->rc.u_rc_pattrs = rp;
  cc->rc.rc_num_pattrs = 2;
  cc->rc.u_rc_pattrsC = cp;
  cc->rc.rc_num_pattrsC = 1;
  cc->node_ids_attr_id = 1;
  // This attribute is kept beside the class definition, not in its arrays, and is found by its
  // reserved id 0x7FFFFFFF. It is cleared first so that just the fields set here count.
  cc->node_name_list = rsrc_pattr_t{};
  cc->node_name_list.u_ra_name = nnl;
  cc->node_name_list.ra_attr_id = 0x7FFFFFFF;
  cc->node_name_list.ra_data_type = VN_CHAR_PTR_ARRAY;
  cc->node_name_list.ra_dflt_value.ptr_array = const_cast<vn_array_t *>(cu_ptr_empty_array_1);
  cc->node_name_list.ra_disp_msgid = 180;
  cc->node_name_list.ra_dscr_msgid = 181;
  cc->active_peer_domain = rsrc_pattr_t{};
  cc->active_peer_domain.u_ra_name = apd;
  cc->active_peer_domain.ra_attr_id = 0x7FFFFFFE;
  cc->active_peer_domain.ra_data_type = VN_CHAR_PTR;
  cc->active_peer_domain.ra_dflt_value.ptr_char = const_cast<char *>(cu_ptr_empty_char_1);
  cc->active_peer_domain.ra_disp_msgid = 197;
  cc->active_peer_domain.ra_dscr_msgid = 198;
  // Only this attribute has a group message, so it reports "General" while the others show the
  // default text as their group.
  cc->active_peer_domain.ra_group_msgid = 199;
  struct Want {
    std::string name, display, group;
    bool daemon_description;
    vn_data_type_t type;
  };
  const std::string none = "description is not available";
  struct {
    const char *what;
    char kind;
    std::vector<uint32_t> ids;
    uint16_t desc;
    std::vector<Want> want;
  } cases[] = {
      {"a string default and a NodeIDs with the daemon's texts", 'p', {0, 1}, 1,
       {{"Mode", "Mode", none, false, VN_CHAR_PTR}, {"NodeIDs", "Node Identifiers", none, true, VN_UINT64_ARRAY}}},
      {"a class attribute's number", 'P', {0}, 1, {{"Level", "Level", none, false, VN_INT32}}},
      {"the daemon's own attributes", 'p', {0x7FFFFFFE, 0x7FFFFFFF}, 1,
       {{"ActivePeerDomain", "Active Peer Domain", "General", true, VN_CHAR_PTR},
        {"NodeNameList", "Node Name List", none, true, VN_CHAR_PTR_ARRAY}}},
      {"descriptions not here", 'p', {0}, 2, {{"Mode", "<none>", "<none>", false, VN_CHAR_PTR}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    cmd_trkng_blk_t *ctb = qdef_block(17, {{kClass, 1, c.desc}});
    qdef_cmd(ctb, 17, 0, 0, c.ids);
    // qdef_cmd wrote word 20 as zero. Its first byte carries the kind letter: 'p' for resource
    // attributes, 'P' for class attributes.
    static_cast<uint8_t *>(ctb->cmd_buf->slots[0].buf)[20] = static_cast<uint8_t>(c.kind);
    query_qdef_pattr(ctb);
    std::vector<Bytes> recs = records();
    ASSERT_EQ(recs.size(), c.want.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes &r = recs[i];
      EXPECT_EQ(u32(r, 12), i + 1 == recs.size() ? RSP_F_FINAL : 0u);
      EXPECT_EQ(u32(r, 32), c.desc == 2 ? 0x4000Fu : 0u);
      vq::wire::RspBlock b(sizeof(vq_qdef_pattr_rsp_t), 1);
      auto &d = client_decode<vq_qdef_pattr_rsp_t>(r, b, vq::wire::decode_qdef_pattr);
      const Want &w = c.want[i];
      EXPECT_EQ(text(d.vq_program_name), w.name);
      EXPECT_EQ(d.vq_attr_id, static_cast<int32_t>(c.ids[i]));
      EXPECT_EQ(d.vq_data_type, w.type);
      EXPECT_EQ(text(d.vq_display_name), w.display);
      EXPECT_EQ(text(d.vq_group_name), w.group);
      if (c.desc == 2) {
        EXPECT_EQ(text(d.vq_description), "<none>");
      } else if (w.daemon_description) {
        // Finding the text at position 0 is a test for a prefix, so the rest of the daemon's
        // wording is free to change.
        EXPECT_EQ(text(d.vq_description).rfind("This attribute ", 0), 0u) << text(d.vq_description);
      } else {
        EXPECT_EQ(text(d.vq_description), none);
      }
      if (w.type == VN_CHAR_PTR) {
        EXPECT_EQ(u32(r, 20), w.name == "Mode" ? 104u : u32(r, 20));
        EXPECT_STREQ(d.vq_default_value.ptr_char, w.name == "Mode" ? "idle" : "");
      } else if (w.type == VN_INT32) {
        EXPECT_EQ(d.vq_default_value.val_int32, -3);
        // A number travels in its own cell, so the record has no data area: its offset is absent
        // and its length 0.
        EXPECT_EQ(u32(r, 20), kNone) << "nothing in a data area";
        EXPECT_EQ(u32(r, 24), 0u);
      } else {
        // An empty array default must arrive as an array with no elements, not as a null pointer.
        ASSERT_NE(d.vq_default_value.ptr_array, nullptr);
        EXPECT_EQ(d.vq_default_value.ptr_array->element_count, 0u);
      }
    }
    const Bytes &r0 = recs[0];
    // Both cases that ask for "Mode" come through here, so its properties, group number and
    // variety list are shown to be sent even when descriptions are not available.
    if (c.ids[0] == 0 && c.kind == 'p') {
      EXPECT_EQ(u32(r0, 56), 0x21u);
      EXPECT_EQ(u32(r0, 80), 3u);
      ASSERT_EQ(u32(r0, 92), 1u);
      // The list is the single pair {1, 4}, so its second word is 4.
      EXPECT_EQ(u32(r0, u32(r0, 88) + 4), 4u) << "the variety entry";
    }
    free_qdef_block(ctb);
  }
  cc->rc = rsrc_class_t{};
  cc->rc.u_rc_name = names_[0].data();
  // The wipe of rc does not reach this field, so it goes back to SetUp's value separately.
  cc->node_ids_attr_id = -1;
}

// Dynamic attributes: a string's initial value in the data area at 152 and no limits; a
// number's initial value and limits in their cells, its expressions, and no re-arm description
// when it has no message.
TEST_F(Query, DynamicAttributeDefinitions) {
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kClass];
  char state[] = "State", load[] = "Load", none_text[] = "none", expr[] = "Load > 5", rearm[] = "Load < 2";
  rsrc_dattr_t rd[1]{}, cd[1]{};
  // The identifier is 2 while the place is 0, so the query has to search by identifier.
  rd[0].ra_attr_id = 2;
  rd[0].u_ra_name = state;
  rd[0].ra_data_type = VN_CHAR_PTR;
  rd[0].ra_var_type = 2;
  rd[0].ra_init_value.ptr_char = none_text;
  cd[0].ra_attr_id = 0;
  cd[0].u_ra_name = load;
  cd[0].ra_data_type = VN_UINT32;
  cd[0].ra_var_type = 1;
  cd[0].ra_init_value.val_uint32 = 3;
  cd[0].ra_min_value.val_uint32 = 1;
  cd[0].ra_max_value.val_uint32 = 9;
  cd[0].u_ra_express = expr;
  cd[0].u_ra_rearm_expr = rearm;
  // Only the expression gets a message number. The re-arm expression has none, which is what
  // leaves its description absent below.
  cd[0].ra_expr_desc = 5;
  cc->rc.u_rc_dattrs = rd;
  cc->rc.rc_num_dattrs = 1;
  cc->rc.u_rc_dattrsC = cd;
  cc->rc.rc_num_dattrsC = 1;
  // The small letter asks for the resource attribute and the capital for the class one. Their ids
  // differ, 2 and 0, so a mix-up of the two arrays would find nothing.
  for (char kind : {'d', 'D'}) {
    SCOPED_TRACE(kind);
    cmd_trkng_blk_t *ctb = qdef_block(18, {{kClass, 1, 1}});
    qdef_cmd(ctb, 18, 0, 0, {kind == 'd' ? 2u : 0u});
    static_cast<uint8_t *>(ctb->cmd_buf->slots[0].buf)[20] = static_cast<uint8_t>(kind);
    query_qdef_dattr(ctb);
    std::vector<Bytes> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    const Bytes &r = recs[0];
    EXPECT_EQ(u32(r, 12), RSP_F_FINAL);
    vq::wire::RspBlock b(sizeof(vq_qdef_dattr_rsp_t), 1);
    auto &d = client_decode<vq_qdef_dattr_rsp_t>(r, b, vq::wire::decode_qdef_dattr);
    EXPECT_EQ(u32(r, 144), kNone);
    EXPECT_EQ(text(d.vq_group_name), "description is not available");
    if (kind == 'd') {
      EXPECT_EQ(text(d.vq_program_name), "State");
      EXPECT_EQ(d.vq_variable_type, 2u);
      // A string cannot fit the value cell, so it goes behind the 152 bytes of fixed fields, and
      // word 20 says where that area starts.
      EXPECT_EQ(u32(r, 20), 152u) << "the data area";
      EXPECT_STREQ(d.vq_init_value.ptr_char, "none");
      // The limits of a string are sent as absent, whereas a number's limits arrive in their cells
      // as 1 and 9.
      EXPECT_EQ(u32(r, 112), kNone) << "no minimum";
      EXPECT_EQ(u32(r, 120), kNone) << "no maximum";
      EXPECT_EQ(text(d.vq_expression), "<none>");
    } else {
      EXPECT_EQ(text(d.vq_program_name), "Load");
      EXPECT_EQ(d.vq_init_value.val_uint32, 3u);
      EXPECT_EQ(d.vq_min_value.val_uint32, 1u);
      EXPECT_EQ(d.vq_max_value.val_uint32, 9u);
      EXPECT_EQ(u32(r, 20), kNone);
      EXPECT_EQ(text(d.vq_expression), "Load > 5");
      EXPECT_EQ(text(d.vq_expression_description), "description is not available");
      EXPECT_EQ(text(d.vq_rearm_expression), "Load < 2");
      EXPECT_EQ(text(d.vq_rearm_description), "<none>") << "no re-arm message";
    }
    free_qdef_block(ctb);
  }
  cc->rc = rsrc_class_t{};
  cc->rc.u_rc_name = names_[0].data();
}

// Valid values by use: an attribute's own numbers; strings of an array attribute by their
// element type in the data area, high value 0; a structured-data attribute's and an input's
// fields that have lists; a built-in class action's input; nothing: one empty entry, count 0.
TEST_F(Query, ValidValues) {
  rsrc_class_ctrl *cc = rsrc_class_ctrl_ptrs[kClass];
  char num[] = "Num", names[] = "Names", cfg[] = "Config", b1[] = "Builtin1", f0[] = "F0", f1[] = "F1",
       red[] = "red", green[] = "green";
  // A range has a low and a high value; a single number such as 10 is stored with both equal. The
  // strings set just the low one.
  vv_entry nums[2]{}, strs[2]{};
  nums[0].vv_low_val.val_int32 = 1;
  nums[0].vv_high_val.val_int32 = 5;
  nums[1].vv_low_val.val_int32 = 10;
  nums[1].vv_high_val.val_int32 = 10;
  strs[0].vv_low_val.ptr_char = red;
  strs[1].vv_low_val.ptr_char = green;
  valid_values_t num_vv{0, 2, nums}, str_vv{0, 2, strs};
  // The first field has no list and the second has the strings, so the values must come back with
  // field index 1, not 0.
  sd_field fields[2] = {{f0, VN_INT32, 0, 0, nullptr, 0, 0}, {f1, VN_CHAR_PTR, 0, 0, &str_vv, 0, 1}};
  sd_def_t sd{0, 2, fields};
  rsrc_pattr_t rp[3]{};
  rp[0].ra_attr_id = 0;
  rp[0].u_ra_name = num;
  rp[0].ra_data_type = VN_INT32;
  rp[0].u_ra_valid_vals = &num_vv;
  rp[1].ra_attr_id = 1;
  rp[1].u_ra_name = names;
  rp[1].ra_data_type = VN_CHAR_PTR_ARRAY;
  rp[1].u_ra_valid_vals = &str_vv;
  rp[2].ra_attr_id = 2;
  rp[2].u_ra_name = cfg;
  rp[2].ra_data_type = VN_SD_PTR;
  rp[2].u_ra_valid_vals = &num_vv;  // not used: the fields' lists are
  rp[2].u_ra_sd = &sd;
  rsrc_action_t ca[3]{};
  ca[1].u_ac_name = b1;
  ca[1].u_ac_sd_input = &sd;
  cc->rc.u_rc_pattrs = rp;
  cc->rc.rc_num_pattrs = 3;
  cc->rc.u_rc_actionsC = ca;
  cc->rc.rc_num_actionsC = 3;
  cc->num_file_actionsC = 1;
  cc->rc.u_rc_def_input = &sd;
  struct {
    const char *what;
    uint32_t use, id;
    vn_data_type_t type;
    std::vector<std::string> values;  // numbers as "low-high"
    uint32_t field;
  } cases[] = {
      {"numbers", 1, 0, VN_INT32, {"1-5", "10-10"}, 0},
      {"strings of an array", 1, 1, VN_CHAR_PTR_ARRAY, {"red", "green"}, 0},
      {"a structured-data attribute's field", 1, 2, VN_SD_PTR, {"red", "green"}, 1},
      {"the define input", 7, 0, VN_SD_PTR, {"red", "green"}, 1},
      {"a built-in class action's input", 5, 0x7FFFFFFE, VN_SD_PTR, {"red", "green"}, 1},
      {"an id the class does not know", 1, 9, VN_UNKNOWN, {}, 0},
      {"an error input", 6, 0, VN_SD_PTR, {}, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    cmd_trkng_blk_t *ctb = qdef_block(21, {{kClass, 1, 1}});
    qdef_cmd(ctb, 21, 0, c.use, {c.id});
    query_qdef_vv(ctb);
    std::vector<Bytes> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    const Bytes &r = recs[0];
    EXPECT_EQ(u32(r, 12), RSP_F_FINAL);
    EXPECT_EQ(u32(r, 68), kNone);
    vq::wire::RspBlock b(sizeof(vq_qdef_valid_vals_rsp_t), 1);
    auto &d = client_decode<vq_qdef_valid_vals_rsp_t>(r, b, vq::wire::decode_qdef_vv);
    EXPECT_EQ(d.vq_id, static_cast<int32_t>(c.id));
    EXPECT_EQ(static_cast<uint32_t>(d.vq_usage), c.use);
    EXPECT_EQ(d.vq_data_type, c.type);
    ASSERT_EQ(d.vq_value_count, c.values.size());
    if (c.values.empty()) {
      // The fixed part is 80 bytes and an entry 32, so an answer without values still has at least
      // 112 bytes. The text offset of that empty entry, at 96, is absent.
      EXPECT_GE(r.size(), 80u + 32) << "one empty entry";
      EXPECT_EQ(u32(r, 80 + 16), kNone);
    }
    for (uint32_t i = 0; i < d.vq_value_count; ++i) {
      const vq_valid_value_t &v = d.vq_values[i];
      EXPECT_EQ(v.vq_field_index, c.field);
      EXPECT_EQ(text(v.vq_description), "description is not available");
      if (c.type == VN_INT32) {
        EXPECT_EQ(std::to_string(v.vq_low_value.val_int32) + "-" + std::to_string(v.vq_high_value.val_int32),
                  c.values[i]);
      } else {
        EXPECT_EQ(text(v.vq_low_value.ptr_char), c.values[i]);
        // The high value is at +8 in an entry, so for "green", the second one, the word checked is
        // 80 + 32 + 8 = 120.
        EXPECT_EQ(u32(r, 80 + 32 * i + 8), 0u) << "high value 0";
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
  // A start answer is 56 bytes with a 32-byte entry, 88 in all; a stop answer is 48 with a 16-byte
  // entry, 64 in all. Both sums must match the words written below.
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

// Adds one monitored variable to class 32, once as a resource attribute and once as a class
// attribute, and a way to play the manager's monitoring answers. Queries run through
// query_d_local; when they have to wait, a test delivers an answer with monitor() and then runs
// the awake queue.
class QueryD : public Query {
 protected:
  void SetUp() override {
    Query::SetUp();
    m_ = rms_[0];
    cc_ = rsrc_class_ctrl_ptrs[kClass];
    vc_.rvc_obsv_interval = 10;
    // The variable class is static and shared by the fixture's tests, so its observation lists are
    // set up here and freed in TearDown around each one.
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
        // The flags are cleared first so that the instances are freed as unmonitored, whatever
        // state the test left them in. A record that got no instance is skipped.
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
    // Command code 14 and reply id 55 come back in words 4 and 8 of the answer. The last number is
    // how many answers the block owes, one per resource.
    ctb->targets[0] = {0, 14, 55, answers};
    ctb->outstanding = answers;
    xmit_cb_t *x = alloc_xcb(nullptr, 1, 32, 0);
    x->owner = ctb;
    x->slots_used = 1;
    x->slots[0].length = 32;
    ctb->cmd_buf = x;
    vn::Writer w(kvqw::kOrder);
    // Three words, the kind letter padded to a word and four more words make 32 bytes, the length
    // given to the slot. With no code passed, the code word follows the kind.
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
    // The answer is matched through its tracking number, so the block has to be noted as sent to
    // this manager and its index used as that number.
    ctb_note_sent_to_rm(m_, ctb);
    uint32_t index = ctb->index;
    Bytes b = monitor_answer(code, index, 0, value);
    kvqw::Msg msg{0, 0, static_cast<uint32_t>(b.size()), kvqw::kResponse, vn::Reader(b, kvqw::kOrder)};
    int rc = kvq_process_response(m_, msg);
    // Processing may already have freed the block, so it is looked up by the saved index, and ctb
    // is touched only if it is still noted.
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
  // With a cluster name set, the answer gets an additional entry for it, checked below by flag 0x8
  // and the offset in word 28.
  std::strcpy(cluster_name, "Alpha");
  cmd_trkng_blk_t *ctb = query_block('D', 1);
  query_d_local(ctb);
  var_inst_t *v = inst_find_var_inst(kClass, 0, 'D', crh_);
  // The variable has no value yet, a query is pending on it and the start request is out to the
  // manager.
  EXPECT_EQ(v->o.flags, VI_NO_VALUE | VI_PEND_Q | VI_START_OUT) << std::hex << v->o.flags;
  EXPECT_EQ(query_uses(v), 1u);
  EXPECT_TRUE(records().empty()) << "nothing before the first value";
  EXPECT_EQ(ctb->outstanding, 1u);

  ASSERT_EQ(monitor(0x4020, 42), 0);
  EXPECT_TRUE(records().empty()) << "the answer only wakes the query";
  // The manager's answer just puts the waiting query on the awake queue. The record is made when
  // that queue is processed, hence the empty check before and the one record after.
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
  // The single attribute entry ends at 112, where the cluster entry begins; its name offset is the
  // word at 112 + 8 = 120.
  EXPECT_EQ(u32(r, 28), 112u) << "the cluster-name entry follows the one attribute";
  EXPECT_EQ(str(r, u32(r, 120)), "Alpha");

  EXPECT_EQ(query_uses(v), 0u);
  // The last use is gone, so a stop is wanted and already sent. The monitoring bits stay until the
  // manager's stop answer arrives in the next step.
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
  // This reference stands for the fixture, which holds the record as a member, so the count does
  // not reach zero when others let go.
  res_.refs = 1;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    res_.flags = c.rh_flags;
    var_inst_t *v = inst_find_var_inst(kClass, 0, 'd', &res_);
    // The same instance serves all the cases, so flags and value are set again for each.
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
    // A registration already monitors the variable, so the query must neither start nor stop
    // anything and must leave no use behind.
    EXPECT_EQ(v->o.flags, c.var_flags) << "nothing started or stopped";
    EXPECT_EQ(query_uses(v), 0u);
    // The record belongs to the fixture, so it is taken out of the list before the block, which
    // releases the list, is freed.
    l->entries[0].rhcb = nullptr;
    EXPECT_EQ(free_ctb_check(ctb), 1) << "nothing outstanding";
  }
}

// A value held by reference: copied into the record's data area, which the head's words 20 and
// 24 locate, with its cell counting from the area's start, as the client library reads it.
TEST_F(QueryD, StringValueReadByTheClient) {
  // The type is changed before the instance is made, because the instance gets its initial value
  // by that type.
  rdattrs_[0].ra_data_type = VN_CHAR_PTR;
  res_.rh = {kClass, {1, 2, 3, 5}};
  res_.refs = 1;
  var_inst_t *v = inst_find_var_inst(kClass, 0, 'd', &res_);
  v->o.flags = VI_STARTED_R;
  std::free(v->o.value.ptr_void);  // the initial value the instance was made with
  v->o.value.ptr_void = std::malloc(3);
  std::memcpy(v->o.value.ptr_void, "up", 3);
  // The length counts the terminating zero: "up" is 3 bytes.
  v->len = 3;
  cmd_trkng_blk_t *ctb = query_block('d', 1);
  auto *l = alloc_rhcl(1);
  l->entries[0] = {&res_, 0, 0, 0, 0};
  l->used = 1;
  ctb->hlist[0] = l;
  query_d_local(ctb);
  std::vector<Bytes> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const Bytes &r = recs[0];
  EXPECT_EQ(u32(r, 20), 112u) << "the area follows the one entry";
  // The 3 bytes of the string are padded to 8 in the data area.
  EXPECT_EQ(u32(r, 24), 8u);
  vq::wire::RspBlock b(sizeof(vq_query_rsp_t), 1);
  auto &q = client_decode<vq_query_rsp_t>(r, b, vq::wire::decode_query);
  ASSERT_EQ(q.vq_attr_count, 1u);
  EXPECT_EQ(q.vq_attrs[0].vq_at_dtype, VN_CHAR_PTR);
  EXPECT_EQ(text(q.vq_attrs[0].vq_at_value.ptr_char), "up");
  l->entries[0].rhcb = nullptr;
  EXPECT_EQ(free_ctb_check(ctb), 1);
}

// The requester goes while the query waits: no record, the query's monitoring stops, the
// block goes with the wait's end.
TEST_F(QueryD, RequesterGoneWhileWaiting) {
  cmd_trkng_blk_t *ctb = query_block('D', 1);
  query_d_local(ctb);
  var_inst_t *v = inst_find_var_inst(kClass, 0, 'D', crh_);
  // Clearing the session is how the block learns that its requester has left. The wait itself goes
  // on until the manager's first value wakes the query.
  ctb->session = nullptr;
  ASSERT_EQ(monitor(0x4020, 42), 0);
  sched_process_qry_awake_queue();
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(query_uses(v), 0u);
  EXPECT_EQ(v->o.flags & (VI_STOP_PEND | VI_STOP_OUT), VI_STOP_PEND | VI_STOP_OUT);
  // The stop answer is played as well, so the variable is not left with a stop request out.
  ASSERT_EQ(monitor(0x4021, 0), 0);
}

// A query by select string over resources of which some were undefined meanwhile: a client
// hears of them only in the last answer, as 2610-407 when nothing came before, else as an
// empty final record marked 0x2.
TEST_F(QueryD, SelectMeetsUndefinedResources) {
  // In the third case the value goes out at once as an ordinary record. The undefined resource
  // then needs no error: the last record has error 0, no entries and mark 0x2. In the second case
  // nothing came before, so the two resources share one record with 0x40008.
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
    // This code word makes it a query by select string, for which undefined resources are not
    // reported one by one.
    cmd_trkng_blk_t *ctb = query_block('d', n, 0x800000B);
    auto *l = alloc_rhcl(n);
    for (uint32_t i = 0; i < n; ++i) {
      // The last id word is 10 or 11, which keeps the two resources apart.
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
    // The records live on this test's stack, so they are detached before the block goes. Their
    // instances are freed after that, with the flags cleared first.
    for (uint32_t i = 0; i < n; ++i) l->entries[i].rhcb = nullptr;
    EXPECT_EQ(free_ctb_check(ctb), 1);
    for (uint32_t i = 0; i < n; ++i) {
      auto *ri = static_cast<rsrc_inst_t *>(res[i].u.inst);
      ri->vars[0]->o.flags = 0;
      inst_free_rsrc_inst(ri);
    }
  }
}

// A client of hop count 0 asking for a resource this node knows to be served on node 2 gets
// 2610-426. A peer that sent its query here expects this node to serve it: the mark is reset and
// the query waits for the value here.
TEST_F(QueryD, ResourceServedOnAnotherNode) {
  // Nodes are numbered from 1 in this order, so the id 0x2222 belongs to node 2, the node named in
  // the mark below.
  engine_kit::PeerDomainNodes nodes({0x1111, 0x2222});
  res_.rh = {kClass, {1, 2, 3, 5}};
  res_.refs = 1;
  var_inst_t *v = inst_find_var_inst(kClass, 0, 'd', &res_);
  v->o.flags = VI_STARTED_R;
  // Both fields together say that the resource is served elsewhere: the flag that it was
  // redirected, and the node it went to.
  v->o.ri->ri_wait_flags |= RI_F_REDIRECTED;
  v->o.ri->redir_node = 2;
  // The client has to come first: its query leaves the mark in place, while the peer's resets it,
  // after which a client would no longer be refused.
  for (bool peer : {false, true}) {
    SCOPED_TRACE(peer ? "peer" : "client");
    // A socket of -1 makes the session count as a peer's.
    lc_->socket = peer ? -1 : 99;
    cmd_trkng_blk_t *ctb = query_block('d', 1);
    auto *l = alloc_rhcl(1);
    l->entries[0] = {&res_, 0, 0, 0, 0};
    l->used = 1;
    ctb->hlist[0] = l;
    query_d_local(ctb);
    if (peer) {
      EXPECT_FALSE(v->o.ri->ri_wait_flags & RI_F_REDIRECTED);
      EXPECT_EQ(v->o.ri->redir_node, 0u);
      EXPECT_TRUE(records().empty()) << "waits for the value here";
      // The manager goes: the waiting query lets go.
      ctb->session = nullptr;
      // With the session cleared, waking the instance ends the wait without a record. The block
      // goes with it, so the loop is left before the clean-up that frees a block by hand.
      sched_wakeup_ri(v->o.ri, 1);
      sched_process_qry_awake_queue();
      break;
    }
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
