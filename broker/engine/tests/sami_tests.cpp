// Select-and-monitor: a registration by select string follows the set of resources its select
// string matches (the manager's start answer adds them, a change of the set removes those that
// stop matching or are undefined, with their closing events), errors reach the client as
// events, a refresh renews the generation, and a peer's records answer the requesting broker
// in packets of at most 200 handles. The peer layer is a recorder of the blocks handed to it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "block_kit.h"
#include "cmd_testkit.h"
#include "engine_kit.h"
#include "kvqd_cmdsend.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_engine_later.h"
#include "kvqd_evgn.h"
#include "kvqd_inst_later.h"
#include "kvqd_inst_var.h"
#include "kvqd_kvq.h"
#include "kvqd_later.h"
#include "kvqd_mnpd.h"
#include "kvqd_reg.h"
#include "kvqd_routg.h"
#include "kvqd_rstree.h"
#include "kvqd_sami.h"
#include "kvqd_smb.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/bytes.h"
#include "vn/rm_wire.h"

// The peer layer: every block handed over is kept, its packets readable, and counts as
// delivered (so that it is freed when let go).
std::vector<send_msg_blk_t *> g_sent;
void pci_enqueue_smb(send_msg_blk *s) {
  s->delivered = s->packets;
  g_sent.push_back(s);
}
void clear_sent() {
  for (send_msg_blk_t *s : g_sent) free_smb(s);
  g_sent.clear();
}

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kClass = 32;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kRegId = 0x501;

uint32_t r32(const Bytes &b, size_t off) {
  uint32_t v = 0;
  vn::Reader(b, vn::host_order()).peek_at(off, v);
  return v;
}
uint16_t r16(const Bytes &b, size_t off) {
  uint16_t v = 0;
  vn::Reader(b, vn::host_order()).peek_at(off, v);
  return v;
}

// Resource n of class 32: {n, 2, 3, 4} (resource 1 is the shared fixtures' filter handle).
vn_resource_handle_t handle(uint32_t n) {
  vn_resource_handle_t rh{};
  rh.header = kClass;
  rh.id[0] = n;
  rh.id[1] = 2;
  rh.id[2] = 3;
  rh.id[3] = 4;
  return rh;
}
Bytes handles(uint32_t from, uint32_t count) {
  Bytes out(20ull * count);
  for (uint32_t i = 0; i < count; ++i) {
    vn_resource_handle_t rh = handle(from + i);
    std::memcpy(out.data() + 20ull * i, &rh, 20);
  }
  return out;
}

struct Event {
  uint32_t error, reg_id, flags;
  uint32_t rh;  // the resource's number (its first id word)
  std::string text;
};

class Sami : public engine_kit::Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    make_managers(1);
    m_ = rms_[0];
    cc_ = rsrc_class_ctrl_ptrs[kClass];
    cc_->class_rh.header = kClass;
    cc_->rc.u_rc_name = const_cast<char *>("VN.TestTypes");
    state_.ra_data_type = VN_UINT32;
    state_.ra_var_type = 2;
    state_.u_ra_name = const_cast<char *>("State");
    cc_->rc.u_rc_dattrs = &state_;
    cc_->rc.rc_num_dattrs = 1;
    cc_->node_ids_attr_id = -1;
    if (!cc_->active_peer_domain.u_ra_name) cc_->active_peer_domain.u_ra_name = const_cast<char *>("ActivePeerDomain");
    uint32_t words[4] = {0xFFFF, 8, 0xFF, 0};
    std::memcpy(s_.lc.sess_values, words, sizeof words);
    class_rt(kClass)->class_rh.flags |= RHCB_F_BOUND;
    locale_saved_ = daemon_locale_info;
    locale_len_saved_ = daemon_locale_info_len;
    daemon_locale_info = locale_;
    daemon_locale_info_len = sizeof locale_;
    clear_sent();
    cmdtest::reset_recording();
  }
  void TearDown() override {
    if (s_.lc.reg_table || s_.lc.reg_list.next != &s_.lc.reg_list) reg_unreg_event_all(&s_.lc);
    pump();
    take_sent();
    clear_sent();
    sami_reset();
    release_instances();
    // Blocks still waiting for a manager's answer go with the test.
    for (uint32_t i = 0; idxctrl_cmd_trkng_blk && i < idxctrl_cmd_trkng_blk->capacity; ++i) {
      auto *c = static_cast<cmd_trkng_blk_t *>(idx_lookup(idxctrl_cmd_trkng_blk, i));
      if (!c || c->eye_catcher != CTB_EYE || c->session) continue;
      c->outstanding = 0;
      c->refs = 0;
      c->flags &= ~CTB_F_KEEP;
      free_ctb_check(c);
    }
    inst_later_reset();
    routing_queue.head = routing_queue.tail = nullptr;
    daemon_locale_info = locale_saved_;
    daemon_locale_info_len = locale_len_saved_;
    free_class_rts();
    Engine::TearDown();
  }
  void release_instances() {
    rsrc_class_rt_t *rt = class_rt(kClass);
    if (!rt) return;
    void **recs = nullptr;
    uint32_t n = 0;
    rst_array(&rt->rh_tree, &recs, &n);
    for (uint32_t i = 0; i < n; ++i)
      if (auto *ri = static_cast<rsrc_inst_t *>(static_cast<rsrc_handle_cb_t *>(recs[i])->u.inst)) {
        for (uint32_t s = 0; s < ri->var_slots; ++s)
          if (ri->vars[s]) ri->vars[s]->o.flags = 0, ri->vars[s]->o.has_predicates = 0;
        inst_free_rsrc_inst(ri);
      }
    std::free(recs);
  }

  // A client's register command by select string on State (kept when `keep`), on the session's
  // registration list, with the client's identity.
  cmd_trkng_blk_t *reg_block(const char *select, bool keep = false, uint32_t id = kRegId) {
    uint32_t ident[8] = {32, 1, 0, 0, 0, 0, 0, 0};
    cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, ident, CTB_F_CLIENT | RT_NODES | SCOPE_LOCAL | CTB_F_FIRST_PASS, "C");
    c->session = &s_.lc;
    c->genus = 1;
    c->class_id = kClass;
    c->targets[0].cmd_code = 3;
    c->targets[0].reply_id = 7;
    const char expr[] = "State>1";
    xmit_cb_t *x = alloc_xcb(nullptr, 3, 64, 0);
    x->owner = c;
    x->slots_used = 3;
    x->slots[0].length = 64;
    auto *m = static_cast<uint8_t *>(x->slots[0].buf);
    std::memset(m, 0, 64);
    auto put = [&](uint32_t off, uint32_t v) { vn::store_u32(m + off, v, vn::host_order()); };
    put(0, 64);
    put(4, 0x48000003u);
    put(12, id);
    put(24, keep ? VQ_REG_OPTS_KEEP_REG : 0);
    put(28, 'd');
    put(32, 0);
    put(36, 48);
    put(40, kNone);
    std::memcpy(m + 48, expr, sizeof expr);
    for (int s = 1; s < 3; ++s) {
      const uint32_t n = static_cast<uint32_t>(std::strlen(select)) + 1;
      x->slots[s].buf = kvqd_malloc(n);
      std::memcpy(x->slots[s].buf, select, n);
      x->slots[s].capacity = x->slots[s].length = n;
    }
    c->cmd_buf = x;
    block_kit::link_registration(&s_.lc, c);
    return c;
  }
  static void *element(cmd_trkng_blk_t *c) { return block_kit::element(c); }
  // A block of the session with a daemon command of `len` bytes, words at their offsets.
  static cmd_trkng_blk_t *daemon_block(log_conn_cb_t *lc, uint8_t genus, uint32_t flags, uint32_t len,
                                       std::vector<std::pair<uint32_t, uint32_t>> words) {
    cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, nullptr, flags, "C");
    c->session = lc;
    c->genus = genus;
    c->class_id = kClass;
    xmit_cb_t *x = alloc_xcb(nullptr, 1, static_cast<int>(len), 0);
    x->owner = c;
    x->slots_used = 1;
    x->slots[0].length = len;
    std::memset(x->slots[0].buf, 0, len);
    for (auto [off, v] : words) vn::store_u32(static_cast<uint8_t *>(x->slots[0].buf) + off, v, vn::host_order());
    c->cmd_buf = x;
    return c;
  }
  // Registers and runs what follows until the manager is asked for the match set.
  cmd_trkng_blk_t *registered(const char *select = "Load > 5", bool keep = false) {
    cmd_trkng_blk_t *c = reg_block(select, keep);
    cmd_pre_register(element(c));
    pump();
    return c;
  }
  static void drop_routed() { block_kit::drop_routed(); }
  // Routes until the routing queue stays empty.
  static void pump() {
    for (int i = 0; i < 50 && routing_queue.head; ++i) {
      void *chain = routing_queue.head;
      routing_queue.head = routing_queue.tail = nullptr;
      rtg_route_cmds(chain);
    }
  }

  // A match-set command that reached the manager's stream: its block and the message bytes.
  struct ToRm {
    uint16_t code;
    cmd_trkng_blk_t *ctb;
    Bytes bytes;
  };
  std::vector<ToRm> take_sent() {
    std::vector<ToRm> out;
    xcb_queue_t &q = rm_rt(m_)->sendq;
    for (xmit_cb_t *x = q.head, *next; x; x = next) {
      next = x->next;
      x->next = nullptr;
      if (x->owner == m_ || !x->owner) {
        free_xcb(x);
        continue;
      }
      auto *ctb = static_cast<cmd_trkng_blk_t *>(x->owner);
      Bytes b;
      for (uint32_t i = x->first_slot; i < x->slots_used; ++i) {
        const auto *p = static_cast<const uint8_t *>(x->slots[i].buf);
        b.insert(b.end(), p, p + x->slots[i].length);
      }
      uint16_t code = 0;
      if (ctb->genus == 4 && x->slots_used > 1) std::memcpy(&code, static_cast<uint8_t *>(x->slots[1].buf) + 4, 2);
      if (code == 0x4023 || code == 0x4024) out.push_back({code, ctb, b});
    }
    q.head = q.tail = nullptr;
    command_queue.head = command_queue.tail = nullptr;
    return out;
  }
  // The start the manager was sent (exactly one expected).
  cmd_trkng_blk_t *start_sent() {
    std::vector<ToRm> s = take_sent();
    EXPECT_EQ(s.size(), 1u);
    if (s.size() != 1) return nullptr;
    EXPECT_EQ(s[0].code, 0x4023);
    return s[0].ctb;
  }

  int respond(const Bytes &b) {
    kvqw::Msg msg{0, 0, static_cast<uint32_t>(b.size()), kvqw::kResponse, vn::Reader(b, kvqw::kOrder)};
    return kvq_process_response(m_, msg);
  }
  int notify(const Bytes &b) {
    kvqw::Msg msg{0, 0, static_cast<uint32_t>(b.size()), kvqw::kNotify, vn::Reader(b, kvqw::kOrder)};
    return kvq_process_notify(m_, msg);
  }
  // The manager's 0x4023 answer to the block: the handles, or an error block.
  static Bytes match_answer(const cmd_trkng_blk_t *to, const Bytes &hs, uint32_t error = 0) {
    const uint32_t h = static_cast<uint32_t>(hs.size() / 20);
    uint32_t len = 52 + 20 * h;
    const uint32_t eoff = error ? len : kNone;
    if (error) len += 40;
    vn::Writer w(kvqw::kOrder);
    w.u32(kvqw::msg_word(3, len)).u16(0x4023).u16(1).u32(to->index).u32(0).u32(0);
    w.u16(2).u16(0).u32(kClass).u32(0).u64(0).u32(eoff).u32(0).u32(h);
    w.bytes(hs.data(), hs.size());
    if (error) w.u32(error).u32(kNone).u32(kNone).u32(0).u32(0).u32(eoff + 32).u16(0).zeros(6).cstr("bad").zeros(4);
    return w.take();
  }
  // 0x2008: one change of `type` for the record, about resource n.
  static Bytes change(const sami_record_t *r, uint32_t n, uint32_t type) {
    vn::Writer w(kvqw::kOrder);
    vn_resource_handle_t f = handle(n);
    w.u32(kvqw::msg_word(1, 60)).u16(0x2008).u16(0).u16(2).u16(0).u32(kClass).u32(0);
    w.u32(f.header).u32(f.id[0]).u32(f.id[1]).u32(f.id[2]).u32(f.id[3]).u32(1).u32(0);
    w.u32(r->index).u32(r->seq).u32(type);
    return w.take();
  }
  sami_record_t *only_record() {
    sami_record_t *r[4] = {};
    EXPECT_EQ(sami_class_records(kClass, r, 4), 1u);
    return r[0];
  }
  // The State variable of resource n, with its registration count.
  var_inst_t *state_of(uint32_t n) {
    vn_resource_handle_t rh = handle(n);
    rsrc_handle_cb_t *b = rh_find(&rh);
    auto *ri = b ? static_cast<rsrc_inst_t *>(b->u.inst) : nullptr;
    return ri ? ri->vars[inst_slot(ri, 0)] : nullptr;
  }
  // The events queued since the last call.
  std::vector<Event> events() {
    std::vector<Event> out;
    for (size_t i = seen_; i < cmdtest::replies.size(); ++i) {
      const cmdtest::Reply &r = cmdtest::replies[i];
      if (r.bytes.size() < 60 || r32(r.bytes, 16) != kRegId || r.code_word < 0x20000000u) continue;
      out.push_back({r.error, r32(r.bytes, 16), r32(r.bytes, 56), r32(r.bytes, 64), r.text});
    }
    seen_ = cmdtest::replies.size();
    return out;
  }
  static void value(var_inst_t *v, uint32_t x) {
    v->o.flags = VI_STARTED_R;
    v->o.prev_value = v->o.value;
    v->o.value = vn_value_t{};
    v->o.value.val_uint32 = x;
    v->o.eval_next = nullptr;
    evgen_eval(&v->o, -1, 0);
  }

  rsrc_mgr_ctrl *m_ = nullptr;
  rsrc_class_ctrl *cc_ = nullptr;
  rsrc_dattr_t state_{};
  cmdtest::Session s_{22};
  size_t seen_ = 0;
  unsigned char locale_[8] = {'L', 'O', 'C', 'A', 'L', 'E', '!', 0};
  unsigned char *locale_saved_ = nullptr;
  int locale_len_saved_ = 0;
};

// The register reply comes first; the manager is asked for the match set (the bytes the
// framework reads); its answer adds the resources, a resource that stops matching ends with a
// 0x0A0 event and an undefined one with 0x060; unregistering stops the match set.
TEST_F(Sami, ARegistrationBySelectStringFollowsItsMatchSet) {
  cmd_trkng_blk_t *reg = reg_block("Load > 5");
  cmd_pre_register(element(reg));
  ASSERT_EQ(cmdtest::replies.size(), 1u);
  EXPECT_EQ(r32(cmdtest::replies[0].bytes, 16), kRegId) << "the register reply";
  EXPECT_TRUE(reg->flags & CTB_F_SAMI);
  pump();
  sami_record_t *rec = only_record();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->reg_index, reg->index);
  EXPECT_EQ(rec->node, 0xffff);
  ASSERT_EQ(cmd_pending_rccp(cc_) + cmd_pending_rcp(cc_), 0u);
  EXPECT_EQ(rm_class_has_work(cc_), 1) << "the manager stays while its match set is monitored";
  std::vector<ToRm> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  // The framework reads it as its fixture (record 5 of sequence 9 there), the parts aside.
  namespace wire = vorn_rmf::wire;
  wire::CommandMsg got, want;
  ASSERT_EQ(wire::decode_command_msg(sent[0].bytes, got), "");
  ASSERT_EQ(wire::decode_command_msg(engine_kit::fixture("daemon.4023.class32.match", "framework.txt"), want), "");
  ASSERT_EQ(got.commands.size(), 1u);
  ASSERT_EQ(got.targets.size(), 1u);
  const wire::Command &c = got.commands[0], &f = want.commands[0];
  EXPECT_EQ(c.code, f.code);
  EXPECT_EQ(c.length, f.length);
  EXPECT_EQ(c.select, f.select);
  EXPECT_EQ(c.match_options, f.match_options) << "the registration is not kept";
  EXPECT_EQ(c.match_id, (uint64_t(rec->seq) << 32) | rec->index);
  EXPECT_EQ(got.targets[0].kind, want.targets[0].kind);
  EXPECT_EQ(got.targets[0].class_id(), want.targets[0].class_id());
  EXPECT_EQ(got.locale, want.locale);
  EXPECT_FALSE(got.has_identity);

  ASSERT_EQ(respond(match_answer(sent[0].ctb, handles(1, 2))), 0);
  EXPECT_TRUE(rec->flags & SAMI_F_STARTED);
  pump();
  auto *er = static_cast<event_reg_t *>(reg->genus_blk);
  EXPECT_EQ(reg_erl_count(er), 2u);
  var_inst_t *v1 = state_of(1), *v2 = state_of(2);
  ASSERT_NE(v1, nullptr);
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v1->o.has_predicates, 1u) << "the local pass tied the resource";
  EXPECT_EQ(v2->o.has_predicates, 1u);
  value(v1, 0);
  events();

  // The manager's changes as the shared fixtures give them (record 5 of sequence 9 there).
  auto for_record = [&](const char *name) {
    Bytes b = engine_kit::fixture(name);
    std::memcpy(b.data() + 48, &rec->index, 4);
    std::memcpy(b.data() + 52, &rec->seq, 4);
    return b;
  };
  ASSERT_EQ(notify(for_record("manager.2008.class32.stopped")), 0);  // resource 1 stopped matching
  pump();
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags & 0x1E0u, 0x0A0u) << std::hex << ev[0].flags;
  EXPECT_EQ(ev[0].rh, 1u);
  EXPECT_EQ(v1->o.has_predicates, 0u);
  EXPECT_EQ(reg_erl_count(er), 1u);

  // It matches again (change type 1), has an event, and is undefined: 0x060.
  ASSERT_EQ(notify(change(rec, 1, 1)), 0);
  pump();
  EXPECT_EQ(reg_erl_count(er), 2u);
  ASSERT_EQ(state_of(1), v1);
  EXPECT_EQ(v1->o.has_predicates, 1u);
  value(v1, 7);
  ASSERT_EQ(events().size(), 1u);
  ASSERT_EQ(notify(for_record("manager.2008.class32.undefined")), 0);
  pump();
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags & 0x1E0u, 0x060u) << std::hex << ev[0].flags;
  EXPECT_EQ(ev[0].rh, 1u);
  EXPECT_EQ(reg_erl_count(er), 1u);

  // One that never had an event is dropped silently when undefined.
  value(v2, 0);
  events();
  ASSERT_EQ(notify(change(rec, 2, 3)), 0);
  pump();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(reg_erl_count(er), 0u);

  cmd_trkng_blk_t *unreg = daemon_block(&s_.lc, 8, CTB_F_CLIENT | CTB_F_LOCAL_ONLY, 24, {{12, kRegId}});
  cmd_unreg(element(unreg));
  pump();
  sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 0x4024) << "the match set's monitoring stops";
  EXPECT_EQ(sami_class_records(kClass, nullptr, 0), 0u);
}

// Error answers become one error event each; answers for another sequence number or a
// registration that went, and error kinds no one sends, change nothing.
TEST_F(Sami, ErrorsReachTheClientAsEvents) {
  struct {
    const char *what;
    int kind;
    bool stale;      // the answer names an older sequence number
    bool gone;       // the registration was withdrawn meanwhile
    uint32_t error;  // of the event, 0: none
    const char *text;
    uint16_t flags;  // of the record afterwards
  } cases[] = {
      {"manager gone", SAMI_ERR_RM_GONE, false, false, 0x4000d, "[129]", SAMI_F_FAILED},
      {"enumeration failed", SAMI_ERR_ENUM, false, false, 0x4000e, "[130]", SAMI_F_FAILED},
      {"permission denied", SAMI_ERR_ACCESS, false, false, 0x40010, "[215]", SAMI_F_FAILED},
      {"not available here", SAMI_ERR_NOT_HERE, false, false, 0x40014, "[156] Unknown_Node_Name", SAMI_F_FAILED | SAMI_F_NOT_HERE},
      {"an unknown kind", 9, false, false, 0, nullptr, SAMI_F_FAILED},
      {"another sequence number", SAMI_ERR_ENUM, true, false, 0, nullptr, 0},
      {"the registration went", SAMI_ERR_ENUM, false, true, 0, nullptr, SAMI_F_FAILED},
  };
  for (auto &k : cases) {
    cmd_trkng_blk_t *reg = registered();
    take_sent();
    sami_record_t *rec = only_record();
    ASSERT_NE(rec, nullptr) << k.what;
    events();
    if (k.gone) reg->seq += 1000;  // a later block at the index
    sami_match_rsp(rec->index, rec->seq + (k.stale ? 1 : 0), nullptr, 0, SAMI_MATCH_START, k.kind, nullptr, nullptr, 0, 0);
    std::vector<Event> ev = events();
    if (k.error) {
      ASSERT_EQ(ev.size(), 1u) << k.what;
      EXPECT_EQ(ev[0].error, k.error) << k.what;
      EXPECT_NE(ev[0].text.find(k.text), std::string::npos) << k.what << ": " << ev[0].text;
    } else {
      EXPECT_TRUE(ev.empty()) << k.what;
    }
    EXPECT_EQ(rec->flags & ~(SAMI_F_NO_KEEP | SAMI_F_EXTEND), k.flags) << k.what;
    if (k.gone) reg->seq -= 1000;
    reg_unreg_event_all(&s_.lc);
    sami_match_rsp(rec->index, rec->seq, nullptr, 0, SAMI_MATCH_START, SAMI_OK, nullptr, nullptr, 0, 0);
    pump();
    take_sent();
    sami_reset();
  }
}

// The manager goes before it answers: the block's manager-gone answer reaches the record.
TEST_F(Sami, AManagerGoneBeforeItsAnswerIsAnErrorEvent) {
  registered();
  cmd_trkng_blk_t *start = start_sent();
  ASSERT_NE(start, nullptr);
  events();
  sami_record_t *rec = only_record();
  cmdu_rm_gone_irsp(start, m_, 1);
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, 0x4000du);
  EXPECT_TRUE(rec->flags & SAMI_F_FAILED);
}

// A refresh (the match set of a restarted monitoring) renews the generation: after 255 the
// count starts again at 2, and a resource the refresh no longer names has stopped matching.
TEST_F(Sami, RefreshGenerationsWrapFrom255To2) {
  cmd_trkng_blk_t *reg = registered();
  cmd_trkng_blk_t *start = start_sent();
  ASSERT_NE(start, nullptr);
  ASSERT_EQ(respond(match_answer(start, handles(1, 2))), 0);
  pump();
  sami_record_t *rec = only_record();
  auto *er = static_cast<event_reg_t *>(reg->genus_blk);
  EXPECT_EQ(reg_erl_generation(er), 1u);
  Bytes both = handles(1, 2), one = handles(2, 1);
  for (int i = 0; i < 254; ++i)
    sami_match_rsp(rec->index, rec->seq, both.data(), 2, SAMI_MATCH_RESTART, SAMI_OK, nullptr, nullptr, 0, 0);
  EXPECT_EQ(reg_erl_generation(er), 255u);
  EXPECT_EQ(reg_erl_count(er), 2u);
  // The manager comes back: monitoring restarts with the restart mark; the answer names 2 only.
  sami_re_enable_notification(kClass);
  EXPECT_TRUE(rec->flags & SAMI_F_EXTEND);
  pump();
  cmd_trkng_blk_t *restart = start_sent();
  ASSERT_NE(restart, nullptr);
  value(state_of(1), 0);
  events();
  ASSERT_EQ(respond(match_answer(restart, one)), 0);
  EXPECT_EQ(reg_erl_generation(er), 2u);
  EXPECT_EQ(reg_erl_count(er), 1u);
  EXPECT_EQ(reg_erl_first(er)->gen, 2u);
  pump();
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].rh, 1u);
  EXPECT_EQ(ev[0].flags & 0x1E0u, 0x0A0u) << std::hex << ev[0].flags;
  // A restarted match set that names nothing: the last resource stopped matching too.
  sami_match_rsp(rec->index, rec->seq, nullptr, 0, SAMI_MATCH_RESTART, SAMI_OK, nullptr, nullptr, 0, 0);
  EXPECT_EQ(reg_erl_count(er), 0u);
  EXPECT_EQ(reg_erl_generation(er), 3u);
}

// Resources the manager reports undefined leave every registration that follows a match set.
TEST_F(Sami, UndefinedResourcesLeaveTheMatchSet) {
  cmd_trkng_blk_t *reg = registered();
  cmd_trkng_blk_t *start = start_sent();
  ASSERT_NE(start, nullptr);
  ASSERT_EQ(respond(match_answer(start, handles(1, 2))), 0);
  pump();
  auto *er = static_cast<event_reg_t *>(reg->genus_blk);
  ASSERT_EQ(reg_erl_count(er), 2u);
  ASSERT_EQ(notify(engine_kit::fixture("manager.2003.class32.one")), 0);  // resource 1
  EXPECT_EQ(reg_erl_count(er), 1u);
  EXPECT_EQ(reg_erl_first(er)->rhcb->rh.id[0], 2u);
}

// A second extending start while the first answer is awaited waits in the record; a third
// takes its place; the answer runs the waiting one, which replaces the record.
TEST_F(Sami, AnExtendingStartWaitsForThePendingAnswer) {
  cmd_trkng_blk_t *reg = registered();
  cmd_trkng_blk_t *start = start_sent();
  ASSERT_NE(start, nullptr);
  sami_record_t *rec = only_record();
  cmd_trkng_blk_t *second = cmdu_make_sami_cmd(reg, 0, -1, 0, 1, "Load > 5");
  const uint32_t second_index = second->index, second_seq = second->seq;
  pump();
  EXPECT_NE(rec->parked, nullptr);
  cmd_trkng_blk_t *third = cmdu_make_sami_cmd(reg, 0, -1, 0, 1, "Load > 5");
  pump();
  ASSERT_NE(rec->parked, nullptr);
  EXPECT_EQ(static_cast<gen_q_elem_t *>(rec->parked)->item, third);
  EXPECT_EQ(ctb_find(second_index, second_seq), nullptr) << "the second was released";
  EXPECT_EQ(take_sent().size(), 0u) << "nothing more asked meanwhile";
  const uint32_t old_seq = rec->seq;
  ASSERT_EQ(respond(match_answer(start, handles(1, 1))), 0);
  pump();
  std::vector<ToRm> sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].code, 0x4024) << "the started record is stopped";
  EXPECT_EQ(sent[1].code, 0x4023) << "and made again";
  sami_record_t *now = only_record();
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now->seq, old_seq);
}

// A command without the identity block its permission checks need is dropped.
TEST_F(Sami, ACommandWithoutIdentityIsDropped) {
  cmd_trkng_blk_t *reg = reg_block("Load > 5");
  reg->identity = nullptr;  // its copy lies inside the block and goes with it
  cmd_pre_register(element(reg));
  pump();
  EXPECT_EQ(sami_class_records(kClass, nullptr, 0), 0u);
  EXPECT_TRUE(take_sent().empty());
}

// Commands for other nodes carry the formatted command of their first slot: a register by
// select string (its strings in the slots after it) and a select-and-monitor start.
TEST_F(Sami, CommandsForOtherNodesCarryTheirFormattedCommand) {
  cmd_trkng_blk_t *reg = reg_block("Load > 5", true);
  cmd_trkng_blk_t *start = cmdu_make_sami_cmd(reg, 1, 2, 0, 1, "Load > 5");
  routing_queue.head = routing_queue.tail = nullptr;
  start->flags &= ~CTB_F_ROUTING_QUEUED;
  --start->refs;
  for (cmd_trkng_blk_t *c : {reg, start}) {
    cmd_fmt_sm_command(c);
    auto *common = static_cast<const common_smb_t *>(c->common_smb);
    ASSERT_NE(common, nullptr);
    Bytes msg(common->msg, common->msg + common->len);
    const uint32_t l4 = r32(msg, 28), at = static_cast<uint32_t>(msg.size()) - l4;
    const xcb_slot_t &f = c->cmd_buf->slots[0];
    ASSERT_EQ(l4, f.length) << int(c->genus);
    Bytes want(static_cast<const uint8_t *>(f.buf), static_cast<const uint8_t *>(f.buf) + f.length);
    if (c == reg) std::memcpy(want.data() + 12, &reg->index, 4);  // named by the registering block
    EXPECT_EQ(Bytes(msg.begin() + at, msg.end()), want) << int(c->genus);
  }
  EXPECT_EQ(r32(Bytes(static_cast<uint8_t *>(start->cmd_buf->slots[0].buf), static_cast<uint8_t *>(start->cmd_buf->slots[0].buf) + 16), 12),
            SAMI_F_EXTEND) << "kept, extending";
  start->outstanding = 0;
  free_ctb_check(start);
  reg->session = nullptr;
  reg->next = reg->prev = nullptr;
  s_.lc.reg_list.next = s_.lc.reg_list.prev = &s_.lc.reg_list;
  free_ctb_check(reg);
}

// ---- a peer's records -------------------------------------------------------------------------

// One packet read back: header fields, the match header of the first, the handles.
struct Packet {
  uint8_t kind = 0;
  uint16_t number = 0, packets = 0, data_at = 0, count = 0;
  uint32_t match_len = 0;
  uint32_t error_kind = 0, reg_index = 0, reg_seq = 0, code = 0;
  std::string text, text2;
  uint32_t first_rh = 0;  // the first handle's resource number
};
std::vector<Packet> packets(const send_msg_blk_t *s) {
  std::vector<Packet> out;
  for (const xmit_cb_t *x = s->chain.head; x; x = x->next) {
    Bytes b(static_cast<const uint8_t *>(x->slots[0].buf), static_cast<const uint8_t *>(x->slots[0].buf) + x->slots[0].length);
    Packet p{};
    p.kind = b[3];
    p.number = r16(b, 20);
    p.packets = r16(b, 22);
    p.data_at = r16(b, 28);
    p.count = r16(b, 30);
    p.match_len = r32(b, 24);
    if (p.number == 1) {
      p.error_kind = r32(b, 48);
      p.reg_index = r32(b, 52);
      p.reg_seq = r32(b, 56);
      p.code = r32(b, 60);
      if (p.error_kind) {
        p.text = reinterpret_cast<const char *>(b.data() + 72);
        if (p.count) p.text2 = reinterpret_cast<const char *>(b.data() + p.count);
      }
    }
    if (p.count && !p.error_kind && b.size() >= p.data_at + 20u) p.first_rh = r32(b, p.data_at + 4);
    out.push_back(p);
  }
  return out;
}

class SamiPeer : public Sami {
 protected:
  void SetUp() override {
    Sami::SetUp();
    peer_.lc.socket = -1;
    peer_.lc.peer_node = 3;
    nodes_ = std::make_unique<engine_kit::PeerDomainNodes>(std::vector<uint64_t>{0x101, 0x102, 0x103});
  }
  void TearDown() override {
    Sami::TearDown();
    nodes_.reset();
  }
  // A peer broker's select-and-monitor start for its registration 77/5.
  sami_record_t *peer_record() {
    uint32_t ident[8] = {32, 1, 0, 0, 0, 0, 0, 0};
    cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, ident, RT_NODES | SCOPE_PD | CTB_F_LOCAL_ONLY, "C");
    c->session = &peer_.lc;
    c->genus = 6;
    c->class_id = kClass;
    c->outstanding = 1;
    xmit_cb_t *x = alloc_xcb(nullptr, 1, 32, 0);
    x->owner = c;
    x->slots_used = 1;
    x->slots[0].length = 32;
    vn::Writer w(vn::host_order());
    w.u32(32).u32(77).u32(5).u32(0).u16(8).bytes("Load > 5", 9).zeros(5);
    std::memcpy(x->slots[0].buf, w.data().data(), 32);
    c->cmd_buf = x;
    cmd_sami(element(c));
    pump();
    sami_record_t *r[2] = {};
    EXPECT_EQ(sami_class_records(kClass, r, 2), 1u);
    return r[0];
  }
  cmdtest::Session peer_{22, LCCB_F_SCOPE_PD};
  std::unique_ptr<engine_kit::PeerDomainNodes> nodes_;
};

// The peer is answered at once (code 7); the match set goes back in packets of at most 200
// handles; a change that undefines a resource is sent as 5 to a broker below level 10; long
// error texts are cut.
TEST_F(SamiPeer, MatchResponsesGoBackInPacketsOf200) {
  sami_record_t *rec = peer_record();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->node, 3u);
  ASSERT_EQ(g_sent.size(), 1u);
  std::vector<Packet> p = packets(g_sent[0]);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].kind, 3u);
  EXPECT_EQ(p[0].code, uint32_t(SAMI_MATCH_ACK));
  EXPECT_EQ(p[0].reg_index, 77u);
  EXPECT_EQ(p[0].reg_seq, 5u);
  EXPECT_EQ(g_sent[0]->node, 3u);
  cmd_trkng_blk_t *start = start_sent();
  ASSERT_NE(start, nullptr);
  node_entry(&cluster_domain_info[0], 3)->dfl = 9;

  struct {
    const char *what;
    uint32_t count;
    int code, kind;
    std::vector<uint16_t> per_packet;
    uint32_t code_sent;
  } cases[] = {
      {"450 handles", 450, SAMI_MATCH_START, SAMI_OK, {200, 200, 50}, SAMI_MATCH_START},
      {"no handles", 0, SAMI_MATCH_RESTART, SAMI_OK, {0}, SAMI_MATCH_RESTART},
      {"undefined to level 9", 1, SAMI_MATCH_UNDEFINED, SAMI_OK, {1}, SAMI_MATCH_REMOVE},
      {"an error", 3, SAMI_MATCH_START, SAMI_ERR_ENUM, {0}, SAMI_MATCH_START},
  };
  for (auto &k : cases) {
    clear_sent();
    Bytes hs = handles(1000, k.count);
    sami_match_rsp(rec->index, rec->seq, hs.data(), static_cast<int>(k.count), k.code, k.kind, "failed", nullptr, 0, 0);
    ASSERT_EQ(g_sent.size(), 1u) << k.what;
    p = packets(g_sent[0]);
    std::vector<uint16_t> counts;
    for (const Packet &x : p) counts.push_back(x.count);
    EXPECT_EQ(counts, k.per_packet) << k.what;
    EXPECT_EQ(p[0].code, k.code_sent) << k.what;
    EXPECT_EQ(p[0].match_len, 24u) << k.what;
    EXPECT_EQ(p[0].data_at, 72u) << k.what;
    for (size_t i = 1; i < p.size(); ++i) {
      EXPECT_EQ(p[i].match_len, 0u) << k.what;
      EXPECT_EQ(p[i].data_at, 48u) << k.what;
      EXPECT_EQ(p[i].packets, p.size()) << k.what;
    }
    if (p.size() == 3) {
      EXPECT_EQ(p[2].first_rh, 1400u) << "handles in order";
    }
    if (k.kind) {
      EXPECT_EQ(p[0].text, "failed") << k.what;
    }
  }
  clear_sent();
  std::string longer(5000, 'x');
  sami_send_rsp(rec, nullptr, 0, SAMI_MATCH_START, SAMI_ERR_ACCESS, longer.c_str(), "identity", 0, 0);
  ASSERT_EQ(g_sent.size(), 1u);
  p = packets(g_sent[0]);
  EXPECT_EQ(p[0].text.size(), SAMI_ERR_TEXT_MAX) << "cut, not the end of the daemon";
  EXPECT_TRUE(p[0].text2.empty()) << "no room left for the second";
}

// Not available here for a registration globalized in the peer domain: the request moves to
// the node the answer names (a stop here, a start there with the extend flag) instead of an
// error event.
TEST_F(SamiPeer, NotAvailableHereMovesAPeerDomainRegistrationsRequest) {
  cmd_trkng_blk_t *reg = reg_block("Load > 5", true);
  reg->flags = (reg->flags & ~(RT_NODES | SCOPE_LOCAL)) | RT_PEER_DOMAINS | SCOPE_PD;
  cmd_pre_register(element(reg));
  pump();
  ASSERT_NE(start_sent(), nullptr);
  sami_record_t *rec = only_record();
  events();
  sami_match_rsp(rec->index, rec->seq, nullptr, 0, SAMI_MATCH_START, SAMI_ERR_NOT_HERE, nullptr, nullptr, 0x102, 0);
  EXPECT_TRUE(events().empty()) << "no error event";
  EXPECT_TRUE(reg->flags & CTB_F_SINGLE_NODE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(reg->select_data), 2u) << "the registration's target";
  std::vector<cmd_trkng_blk_t *> made;
  for (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head); e; e = e->next)
    made.push_back(static_cast<cmd_trkng_blk_t *>(e->item));
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->genus, 7) << "the stop to the old target";
  EXPECT_FALSE(made[0]->flags & CTB_F_SINGLE_NODE);
  EXPECT_EQ(made[1]->genus, 6);
  EXPECT_TRUE(made[1]->flags & CTB_F_SINGLE_NODE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(made[1]->select_data), 2u);
  const auto *body = static_cast<const uint8_t *>(made[1]->cmd_buf->slots[0].buf);
  EXPECT_EQ(r32(Bytes(body, body + 16), 12), uint32_t(SAMI_F_EXTEND)) << "kept, extending";
  EXPECT_STREQ(reinterpret_cast<const char *>(body + 18), "Load > 5");
}

// The routing queue's blocks, in order, taken off it (the tests read them; the fixture lets
// them go).
std::vector<cmd_trkng_blk_t *> queued_blocks() {
  std::vector<cmd_trkng_blk_t *> out;
  for (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head); e; e = e->next)
    out.push_back(static_cast<cmd_trkng_blk_t *>(e->item));
  return out;
}
uint32_t sami_flags(const cmd_trkng_blk_t *c) {
  uint32_t f = 0;
  std::memcpy(&f, static_cast<const uint8_t *>(c->cmd_buf->slots[0].buf) + 12, 4);
  return f;
}

// A peer-domain registration's request moves: to the node a redirect answer names, here when
// the command to a node failed, here when its node was lost; nothing moves for an unknown node,
// a registration that is not globalized or a node that was not its target.
TEST_F(SamiPeer, APeerDomainRegistrationsRequestMoves) {
  struct {
    const char *what;
    int how;              // 0 redirect answer, 1 failed command, 2 lost node
    uint64_t id;          // the redirect's node id
    uint16_t node;        // the failed or lost node; the target before
    bool globalized;
    int rc;               // of the redirect calls
    uint16_t target;      // the registration's target afterwards
    std::vector<uint8_t> genera;
    int start_node;       // the start's single node, -1 this node alone
    uint32_t start_flags;
  } cases[] = {
      {"a redirect answer", 0, 0x103, 2, true, 0, 3, {7, 6}, 3, SAMI_F_EXTEND},
      {"a redirect to an unknown node", 0, 0x999, 2, true, 1, 2, {}, 0, 0},
      {"not globalized", 0, 0x103, 2, false, 1, 2, {}, 0, 0},
      {"the command failed", 1, 0, 2, true, 0, 1, {6}, -1, SAMI_F_EXTEND},
      {"its node was lost", 2, 0, 2, true, 0, 1, {6}, -1, SAMI_F_EXTEND},
      {"another node was lost", 2, 0, 3, true, 0, 2, {}, 0, 0},
  };
  for (auto &k : cases) {
    cmd_trkng_blk_t *reg = reg_block("Load > 5", true);
    reg->flags = (reg->flags & ~(RT_NODES | SCOPE_LOCAL)) | SCOPE_PD | (k.globalized ? RT_PEER_DOMAINS : RT_NODES);
    reg->flags |= CTB_F_REGISTERED | CTB_F_SINGLE_NODE;
    reg->flags &= ~CTB_F_FIRST_PASS;
    reg->select_data = reinterpret_cast<void *>(uintptr_t(2));
    reg->genus_blk = reg_new_event_reg(reg, nullptr, nullptr);
    cmd_trkng_blk_t *failed = nullptr;
    if (k.how == 1) {
      failed = cmdu_make_sami_cmd(reg, 1, 2, 0, 1, "Load > 5");
      routing_queue.head = routing_queue.tail = nullptr;
      failed->flags &= ~CTB_F_ROUTING_QUEUED;
      --failed->refs;
    }
    int rc = 0;
    if (k.how == 0) rc = sami_redirect_rsp(reg, k.id, SAMI_ERR_NOT_HERE);
    else if (k.how == 1) rc = sami_redirect_err(failed, k.node);
    else sami_redirect_alternate(reg, k.node);
    EXPECT_EQ(rc, k.rc) << k.what;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(reg->select_data), k.target) << k.what;
    std::vector<cmd_trkng_blk_t *> made = queued_blocks();
    std::vector<uint8_t> genera;
    for (cmd_trkng_blk_t *c : made) genera.push_back(c->genus);
    EXPECT_EQ(genera, k.genera) << k.what;
    if (!made.empty() && made.back()->genus == 6) {
      cmd_trkng_blk_t *start = made.back();
      if (k.start_node < 0) {
        EXPECT_TRUE(start->flags & CTB_F_LOCAL_ONLY) << k.what;
      } else {
        EXPECT_TRUE(start->flags & CTB_F_SINGLE_NODE) << k.what;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(start->select_data), uintptr_t(k.start_node)) << k.what;
      }
      EXPECT_EQ(sami_flags(start), k.start_flags) << k.what << ": kept";
    }
    if (failed) {
      failed->outstanding = 0;
      free_ctb_check(failed);
    }
    reg_unreg_event_all(&s_.lc);
    drop_routed();
    sami_reset();
  }
}

// A management-domain registration's request goes to the peer domains that have a preferred
// node (the registration remembers where the start went) and its stop to those it went to.
TEST_F(Sami, AManagementDomainRequestNamesItsPeerDomains) {
  cmd_trkng_blk_t *reg = reg_block("Load > 5", true);
  reg->flags = (reg->flags & ~(RT_NODES | SCOPE_LOCAL)) | SCOPE_DM | RT_PEER_DOMAINS;
  const int32_t a[] = {7}, b[] = {8}, c[] = {9};
  mn_pd_blk_t *pa = mnpd_build_domain("PDA", 0xA1, a, 1), *pb = mnpd_build_domain("PDB", 0xB1, b, 1),
              *pc = mnpd_build_domain("PDC", 0xC1, c, 1);
  ASSERT_TRUE(pa && pb && pc);
  auto *ptb = ptb_new(3);
  ptb->owner = reg;
  ptb->entries[ptb->count++] = {pa->id, 7, 2, 0, 0, 0, 0};
  ptb->entries[ptb->count++] = {pb->id, NO_NODE, 2, 0, 0, 0, 0};  // no preferred node
  ptb->entries[ptb->count++] = {pc->id, 9, 2, 0, 0, PTBE_F_DONE, 0};  // removed
  reg->ptb = ptb;
  cmd_trkng_blk_t *start = cmdu_make_sami_cmd(reg, 1, 0, 0, 0, "Load > 5");
  auto *sp = static_cast<peer_domain_trkng_blk_t *>(start->ptb);
  ASSERT_NE(sp, nullptr);
  ASSERT_EQ(sp->count, 1u);
  EXPECT_EQ(sp->entries[0].pd_id, pa->id);
  EXPECT_EQ(sp->entries[0].preferred, 7u);
  EXPECT_EQ(sp->owner, start);
  EXPECT_EQ(ptb->entries[0].serving, 7u) << "where the start went";
  cmd_trkng_blk_t *stop = cmdu_make_sami_cmd(reg, 0, 0, 0, 0, nullptr);
  auto *tp = static_cast<peer_domain_trkng_blk_t *>(stop->ptb);
  ASSERT_EQ(tp->count, 1u);
  EXPECT_EQ(tp->entries[0].preferred, 7u) << "the stop goes where the start went";
  cmd_trkng_blk_t *one = cmdu_make_sami_cmd(reg, 0, 5, 0, 0, nullptr);
  auto *op = static_cast<peer_domain_trkng_blk_t *>(one->ptb);
  ASSERT_NE(op->nodes, nullptr);
  EXPECT_EQ(op->nodes->count, 1u);
  EXPECT_EQ(op->nodes->ranges[0].first, 5u) << "a node in no peer domain of its own";
  for (cmd_trkng_blk_t *b : {start, stop, one}) {  // the daemon's release hooks free these
    free_ptb(static_cast<peer_domain_trkng_blk_t *>(b->ptb));
    b->ptb = nullptr;
  }
  drop_routed();
  free_ptb(ptb);
  reg->ptb = nullptr;
  reg->session = nullptr;
  reg->next = reg->prev = nullptr;
  s_.lc.reg_list.next = s_.lc.reg_list.prev = &s_.lc.reg_list;
  free_ctb_check(reg);
  dcfg_clear_mn_pds();
}

// A class whose instance a redirect answer marked as served on another node: a globalized
// registration goes to that node instead of this one.
TEST_F(SamiPeer, AClassServedElsewhereTakesItsRegistrations) {
  rsrc_inst_t *ri = inst_get_rsrc_inst(kClass, 'D', &class_rt(kClass)->class_rh);
  ASSERT_NE(ri, nullptr);
  cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, nullptr, RT_PEER_DOMAINS | SCOPE_PD, "C");
  c->genus = 1;
  c->class_id = kClass;
  EXPECT_EQ(route_globalized(c), RTG_LOCAL);
  ri->ri_wait_flags |= RI_F_REDIRECTED;
  ri->redir_node = 3;
  EXPECT_EQ(route_globalized(c), RTG_REMOTE);
  EXPECT_TRUE(c->flags & CTB_F_SINGLE_NODE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c->select_data), 3u);
  ri->ri_wait_flags &= ~RI_F_REDIRECTED;
  ri->redir_node = 0;
  free_ctb_check(c);
  inst_free_rsrc_inst(ri);
}

// A peer broker's registration loses resources here: its broker hears of them by a match
// response of code 8 naming its registering block (the register command's id and sequence).
TEST_F(SamiPeer, ResourcesAPeersRegistrationLostAreSentBack) {
  cmd_trkng_blk_t *reg = daemon_block(&peer_.lc, 1, RT_NODES | SCOPE_PD, 48, {{12, 77}, {20, 5}});
  rsrc_class_rt_t *rt = class_rt(kClass);
  rsrc_handle_cb_t *spare = nullptr;
  std::vector<rsrc_handle_cb_t *> recs;
  for (uint32_t n : {3u, 4u}) {
    vn_resource_handle_t rh = handle(n);
    recs.push_back(rh_find_or_insert(rt, &rh, &spare));
  }
  rhcb_free_spare(spare);
  clear_sent();
  cmdu_send_rh_to_unlink_from_erl(reg, recs.data(), 2);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0]->node, 3u);
  std::vector<Packet> p = packets(g_sent[0]);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].code, uint32_t(SAMI_MATCH_UNLINK));
  EXPECT_EQ(p[0].reg_index, 77u);
  EXPECT_EQ(p[0].reg_seq, 5u);
  EXPECT_EQ(p[0].count, 2u);
  EXPECT_EQ(p[0].first_rh, 3u);
  reg->session = nullptr;
  free_ctb_check(reg);
}

// A peer's connection closes while the manager's answer is awaited: the record stays until the
// answer, then goes and, the answer being a success, the match set's monitoring stops.
TEST_F(SamiPeer, ALostPeersRecordGoesWithThePendingAnswer) {
  sami_record_t *rec = peer_record();
  cmd_trkng_blk_t *start = start_sent();
  ASSERT_NE(start, nullptr);
  sami_clean_up(&cluster_domain_info[0], 3);
  ASSERT_EQ(sami_class_records(kClass, nullptr, 0), 1u);
  EXPECT_TRUE(rec->flags & SAMI_F_REMOVE);
  clear_sent();
  ASSERT_EQ(respond(match_answer(start, handles(1, 1))), 0);
  EXPECT_EQ(sami_class_records(kClass, nullptr, 0), 0u);
  EXPECT_TRUE(g_sent.empty()) << "nothing goes to a broker that is gone";
  pump();
  std::vector<ToRm> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 0x4024);

  // Answered already: removed at once, monitoring stopped.
  rec = peer_record();
  start = start_sent();
  ASSERT_EQ(respond(match_answer(start, handles(1, 1))), 0);
  sami_clean_up(&cluster_domain_info[0], 3);
  EXPECT_EQ(sami_class_records(kClass, nullptr, 0), 0u);
  pump();
  sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 0x4024);
}

}  // namespace
