// Local processing of routed commands against one manager on a socket pair: the class bind,
// then one resource bind for all handles, then the commands; denied and gone handles; handle
// fetches that find nothing or reach no manager; a manager that goes away mid-command; the
// collection of handle records; and the checks on what peers and managers send.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_cmdutils.h"
#include "kvqd_engine_later.h"
#include "kvqd_domain.h"
#include "kvqd_vqpacl.h"
#include "kvqd_kvq.h"
#include "kvqd_later.h"
#include "kvqd_routg.h"
#include "kvqd_sched.h"
#include "kvqd_utils.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "vn/bytes.h"
#include "vn/root.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

using namespace cmdtest;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint16_t kClass = C_DIVIDED;
constexpr uint16_t kOnlineRow = 53, kQueryBySelectRow = 10;

struct Sent {
  uint16_t code;
  uint32_t tracking;
  std::vector<uint8_t> msg;  // the whole command message
  uint32_t cmd_at;           // offset of its first command
};

class CmdProc : public ::testing::Test {
 protected:
  Session s{22, LCCB_F_SCOPE_LOCAL};
  void SetUp() override {
    root_ = run_root_.make("vn-cmdproc-");
    ASSERT_FALSE(root_.empty());
    for (const char *d : {"/var/vn/IW/log/vq", "/var/adm/ffdc"}) ASSERT_EQ(vn_root_mkdirs(d, 0755), 0);
    install_classes(standard_classes());
    reset_recording();
    init_handler_tables();
    FD_ZERO(&read_select_mask);
    FD_ZERO(&write_select_mask);
    command_queue.head = command_queue.tail = nullptr;
    sched_timer = {[](long, long) { return 0; }, [](long *sec, long *us) {
                     *sec = *us = 0;
                     return 0;
                   }};
    m_ = new rsrc_mgr_ctrl();
    m_->rm_strings[0] = "RM0";
    m_->rm.rm_name = m_->rm_strings[0].data();
    m_->rm.rm_classkey = 1;
    m_->rm_cmd_output = -1;
    rsrc_mgr_ctrl_ptrs = new rsrc_mgr_ctrl *[1]{m_};
    num_rsrc_mgr_ctrl_ptrs = 1;
    CDB_max_rm_id = 0;
    cc_ = vqp_class(kClass);
    cc_->owner = m_;
    cc_->next = cc_->prev = cc_;
    m_->rm_class_list = cc_;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    m_->rm_socket = sv[0];
    peer_ = sv[1];
    m_->rm_flags = RMF_CONNECTED | RMF_READY;
    created_ = daemon_cntrs[18];
    freed_ = daemon_cntrs[19];
  }
  void TearDown() override {
    EXPECT_EQ(overruns, 0);
    cmdu_reset();
    cmdproc_reset();
    rcp_reset();
    close(peer_);
    if (m_->rm_socket >= 0) close(m_->rm_socket);
    kvq_free_rm_rt(m_);
    delete m_;
    delete[] rsrc_mgr_ctrl_ptrs;
    rsrc_mgr_ctrl_ptrs = nullptr;
    num_rsrc_mgr_ctrl_ptrs = 0;
    CDB_max_rm_id = 0xFFFF;
    routing_queue.head = routing_queue.tail = nullptr;
    delayed_routing_queue.head = delayed_routing_queue.tail = nullptr;
    clear_classes();
  }
  std::string deflog() const {
    std::ifstream f(root_ + "/var/vn/IW/log/vq/default");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  static vn_resource_handle_t rh(uint32_t id) {
    vn_resource_handle_t h{};
    h.header = kClass;
    h.id[3] = id;
    return h;
  }

  // A client's command of one target for the class's manager: by handles (a resource command)
  // or, with a select string, by select string (its handles are fetched first).
  cmd_trkng_blk_t *command(uint16_t row, uint16_t code, const std::vector<uint32_t> &ids, const char *select = nullptr,
                           const void *identity = nullptr) {
    cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, identity, CTB_F_CLIENT | RT_NODES | SCOPE_LOCAL, "C");
    c->session = &s.lc;
    c->genus = CTB_GENUS_DIRECT;
    c->class_id = kClass;
    c->targets[0].cmd_code = row;
    c->targets[0].reply_id = 7;
    std::vector<vn_resource_handle_t> hs;
    for (uint32_t id : ids) hs.push_back(rh(id));
    if (!hs.empty()) cmdu_assign_rsrc_hndls(c, hs.data(), static_cast<uint32_t>(hs.size()));
    xcb_slot_t *sl = vqp_get_next_cmd_buf(c, 16, 1);
    std::memset(sl->buf, 0, 16);
    vn::store_u32(static_cast<uint8_t *>(sl->buf), 16, vn::host_order());
    std::memcpy(static_cast<uint8_t *>(sl->buf) + 4, &code, 2);
    sl->length = 16;
    if (select) {
      c->flags |= CTB_F_LOCAL_ONLY | CTB_F_FIRST_PASS;
      xcb_slot_t &last = c->cmd_buf->slots[c->cmd_buf->slot_count - 1];
      size_t n = std::strlen(select) + 1;
      last.buf = kvqd_malloc(n);
      std::memcpy(last.buf, select, n);
      last.capacity = last.length = static_cast<uint32_t>(n);
    }
    vqp_make_cmd_grp_pkt_hdr(c);
    rtg_queue(c);
    return c;
  }
  cmd_trkng_blk_t *online(const std::vector<uint32_t> &ids, const void *identity = nullptr) {
    return command(kOnlineRow, 0x4015, ids, nullptr, identity);
  }

  // The loop's steps that matter here, until nothing moves.
  void turn() {
    for (int i = 0; i < 4; ++i) {
      while (routing_queue.head) {
        void *h = routing_queue.head;
        routing_queue.head = routing_queue.tail = nullptr;
        rtg_route_cmds(h);
      }
      vqp_complete_response_queue();
      if (command_queue.head) kvq_process_command_queue();
      if (delayed_routing_queue.head) rtg_delayed_to_routing_queue();
    }
  }

  // Every command message the manager has been sent since the last call.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (;;) {
      uint8_t hdr[4];
      if (recv(peer_, hdr, 4, MSG_DONTWAIT | MSG_PEEK) != 4) break;
      uint32_t total;
      std::memcpy(&total, hdr, 4);
      std::vector<uint8_t> st(total);
      size_t got = 0;
      while (got < total) {
        ssize_t n = recv(peer_, st.data() + got, total - got, 0);
        if (n <= 0) return out;
        got += static_cast<size_t>(n);
      }
      vn::Reader r(st, vn::host_order());
      uint32_t count = 0;
      r.peek_at(8, count);
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t off = 0, word = 0, cmd_at = 0, tracking = 0;
        uint16_t code = 0;
        r.peek_at(16 + 8 * i, off);
        r.peek_at(off, word);
        if ((word >> 24) != 2) continue;
        r.peek_at(off + 4, tracking);
        r.peek_at(off + 56, cmd_at);
        r.peek_at(off + cmd_at + 4, code);
        out.push_back({code, tracking, std::vector<uint8_t>(st.begin() + off, st.begin() + off + (word & 0xFFFFFF)), cmd_at});
      }
    }
    return out;
  }
  static std::vector<uint16_t> codes(const std::vector<Sent> &v) {
    std::vector<uint16_t> out;
    for (const Sent &x : v) out.push_back(x.code);
    return out;
  }

  // Hands one response to the daemon as a stream of its own.
  void feed(const std::vector<uint8_t> &msg) {
    uint32_t len = static_cast<uint32_t>(msg.size());
    std::vector<uint8_t> st = kvqw::stream_header({&len, 1});
    st.insert(st.end(), msg.begin(), msg.end());
    EXPECT_EQ(parse_rsp_msg(m_, st.data(), static_cast<uint32_t>(st.size())), 0);
  }
  static vn::Writer head(uint16_t code, uint32_t tracking, uint16_t kind, uint32_t id0, uint16_t flags = 1) {
    vn::Writer w(vn::host_order());
    w.u32(0).u16(code).u16(flags).u32(tracking).u32(0).u32(0).u16(kind).u16(0).u32(id0).u32(0).u64(0);
    return w;
  }
  static std::vector<uint8_t> done(vn::Writer &w) {
    std::vector<uint8_t> out = w.take();
    vn::store_u32(out.data(), kvqw::msg_word(3, static_cast<uint32_t>(out.size())), vn::host_order());
    return out;
  }
  void answer_class_bind() {
    vn::Writer w = head(0x4002, 0, 1, 0);
    w.u32(1).zeros(4).u16(kClass).zeros(6).u32(kNone).u32(0);
    feed(done(w));
  }
  // Binds every handle of a 0x400B command: token index first + i.
  void answer_rcp_bind(const Sent &b, uint32_t first = 1) {
    vn::Reader r(b.msg, vn::host_order());
    uint32_t n = 0;
    r.peek_at(b.cmd_at + 8, n);
    vn::Writer w = head(0x400B, b.tracking, 2, kClass);
    w.u32(n).zeros(4);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t ref = 0;
      r.peek_at(b.cmd_at + 12 + 24 * i + 20, ref);
      w.bytes(b.msg.data() + b.cmd_at + 12 + 24 * i, 20).u32(first + i).u32(uint32_t(kClass) << 16).u32(ref);
      w.u32(kNone).u32(0);
    }
    feed(done(w));
  }
  void answer_enumerate(const Sent &e, uint32_t handles) {
    vn::Writer w = head(e.code, e.tracking, 2, kClass);
    w.u32(kNone).u32(0).u32(handles);
    for (uint32_t i = 0; i < handles; ++i) {
      vn_resource_handle_t h = rh(100 + i);
      w.bytes(&h, 20);
    }
    feed(done(w));
  }
  // A query by select string on a bound class: its internal enumerate as sent.
  Sent fetch_by_select(cmd_trkng_blk_t **c) {
    *c = command(kQueryBySelectRow, 0x4013, {}, "Name == \"x\"");
    turn();
    sent();
    answer_class_bind();
    turn();
    std::vector<Sent> e = sent();
    EXPECT_EQ(codes(e), std::vector<uint16_t>{0x4007});
    return e.empty() ? Sent{} : e[0];
  }
  // Runs the first three steps: class bind, resource bind, the commands sent.
  std::vector<Sent> bind_all() {
    turn();
    answer_class_bind();
    turn();
    std::vector<Sent> b = sent();
    EXPECT_EQ(codes(b).back(), 0x400B);
    answer_rcp_bind(b.back());
    turn();
    return sent();
  }

  rsrc_mgr_ctrl *m_ = nullptr;
  rsrc_class_ctrl *cc_ = nullptr;
  uint32_t created_ = 0, freed_ = 0;  // tracking blocks before the test
  vn_test::RunRoot run_root_;
  std::string root_;
  int peer_ = -1;
};

TEST_F(CmdProc, AClassIsBoundOnceThenAllHandlesInOneBindAndASecondCommandAddsNone) {
  cmd_trkng_blk_t *first = online({1, 2, 3});
  turn();
  EXPECT_EQ(codes(sent()), std::vector<uint16_t>{0x4002}) << "the class bind alone";
  cmd_trkng_blk_t *second = online({1, 2, 3});
  turn();
  EXPECT_TRUE(sent().empty()) << "waiting for the class bind: nothing more";
  EXPECT_EQ(cmd_pending_rcp(cc_), 2u) << "both wait for the handles' bind";
  answer_class_bind();
  turn();
  std::vector<Sent> b = sent();
  ASSERT_EQ(codes(b), std::vector<uint16_t>{0x400B}) << "one bind for the three handles";
  uint32_t n = 0;
  vn::Reader(b[0].msg, vn::host_order()).peek_at(b[0].cmd_at + 8, n);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(cmd_pending_rcp(cc_), 2u) << "both still wait for the resource bind";
  answer_rcp_bind(b[0], 5);
  turn();
  std::vector<Sent> cmds = sent();
  ASSERT_EQ(codes(cmds), (std::vector<uint16_t>{0x4015, 0x4015}));
  EXPECT_EQ(cmds[0].tracking, first->index);
  EXPECT_EQ(cmds[1].tracking, second->index);
  // Each message's three targets name the handles by token index, with their place spliced in.
  vn::Reader r(cmds[0].msg, vn::host_order());
  uint32_t ntargets = 0, toff = 0;
  r.peek_at(16, ntargets);
  r.peek_at(48, toff);
  ASSERT_EQ(ntargets, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    uint16_t kind = 0;
    uint32_t id0 = 0, id1 = 0;
    r.peek_at(toff + 16 * i, kind);
    r.peek_at(toff + 16 * i + 4, id0);
    r.peek_at(toff + 16 * i + 8, id1);
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(id0, (i << 24) | (5 + i)) << i;
    EXPECT_EQ(id1 >> 16, kClass) << i;
  }
  EXPECT_EQ(ctb_sent_to_rm(m_, first->index), first);
  EXPECT_TRUE(replies.empty());
}

// The block last found for a manager's answer is remembered; whatever takes its entry away, or
// gives its index to another block, must not leave the remembered one answering.
TEST_F(CmdProc, ABlockIsFoundForAnAnswerOnlyWhileItsEntryStands) {
  struct Case {
    const char *what;
    bool manager_goes, block_goes, new_one_sent;
  } cases[] = {
      {"nothing changed", false, false, false},
      {"its manager went", true, false, false},
      {"it went and another took its index", false, true, false},
      {"another took its index and was sent", false, true, true},
  };
  for (const Case &k : cases) {
    cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, nullptr, RT_NODES | SCOPE_LOCAL, "C");
    const uint32_t index = c->index;
    ctb_note_sent_to_rm(m_, c);
    ASSERT_EQ(ctb_sent_to_rm(m_, index), c) << k.what;
    ASSERT_EQ(ctb_sent_to_rm(m_, index), c) << k.what << ": found again";
    if (k.manager_goes) cmdu_rm_gone(m_);
    cmd_trkng_blk_t *now = c;
    if (k.block_goes) {
      ASSERT_TRUE(free_ctb_check(c)) << k.what;
      now = alloc_ctb(1, nullptr, 0, nullptr, RT_NODES | SCOPE_LOCAL, "C");
      ASSERT_EQ(now->index, index) << k.what << ": the index is taken again";
      if (k.new_one_sent) ctb_note_sent_to_rm(m_, now);
    }
    const bool stands = !k.manager_goes && (!k.block_goes || k.new_one_sent);
    EXPECT_EQ(ctb_sent_to_rm(m_, index), stands ? now : nullptr) << k.what;
    ASSERT_TRUE(free_ctb_check(now)) << k.what;
    EXPECT_EQ(ctb_sent_to_rm(m_, index), nullptr) << k.what << ": once freed";
  }
}

TEST_F(CmdProc, ACommandWhoseEveryHandleIsDeniedNeverReachesTheManager) {
  // An unauthenticated client with no ACL in force.
  acl_reset();  // the kit's grant-all ACLs go: nothing is granted
  uint8_t id[24] = {};  // an unauthenticated client's record
  vn::store_u32(id, 24, vn::host_order());
  cmd_trkng_blk_t *c = online({1, 2, 3}, id);
  ASSERT_NE(cmdu_access_check(c, &class_rt(kClass)->class_rh, 0x80), 0) << "denied";
  std::vector<Sent> after = bind_all();
  EXPECT_TRUE(after.empty()) << "no online command was sent";
  ASSERT_EQ(replies.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(replies[i].error, 0x40010u) << i;
    EXPECT_EQ(replies[i].flag_word & RSP_F_FINAL, i == 2 ? RSP_F_FINAL : 0u) << i;
  }
  EXPECT_EQ(daemon_cntrs[18] - created_, daemon_cntrs[19] - freed_) << "every block was freed";
}

// A select string: its handles are fetched by an enumerate first. Nothing found: 2610-407;
// the manager goes before it answers: 2610-412, then 2610-408 (no node answered); no manager
// serves the class here: 2610-426 (not available) at once, then 2610-408.
TEST_F(CmdProc, AFetchThatFindsNothingOrReachesNoManager) {
  struct Row {
    const char *what;
    bool kill, no_manager;
    std::vector<uint16_t> first_sent;  // the class bind, once
    std::vector<uint32_t> errors;
  } rows[] = {{"nothing matches", false, false, {0x4002}, {0x40008}},
              {"the manager goes", true, false, {0x4007}, {0x4000D, 0x40009}},
              {"no manager here", false, true, {}, {0x40014, 0x40009}}};
  for (const Row &row : rows) {
    reset_recording();
    if (row.no_manager) {
      cc_->owner = nullptr;
      cmd_class_unbound(cc_);
    }
    command(kQueryBySelectRow, 0x4013, {}, "Name == \"x\"");
    turn();
    EXPECT_EQ(codes(sent()), row.first_sent) << row.what;
    if (row.no_manager) {
      cc_->owner = m_;
    } else if (row.kill) {
      process_disconnect(m_, 0);
    } else {
      answer_class_bind();
      turn();
      std::vector<Sent> e = sent();
      ASSERT_EQ(codes(e), std::vector<uint16_t>{0x4007}) << row.what;
      answer_enumerate(e[0], 0);
    }
    turn();
    ASSERT_EQ(replies.size(), row.errors.size()) << row.what;
    for (size_t i = 0; i < row.errors.size(); ++i) EXPECT_EQ(replies[i].error, row.errors[i]) << row.what << " " << i;
    EXPECT_EQ(replies.back().flag_word & RSP_F_FINAL, RSP_F_FINAL) << row.what;
    EXPECT_EQ(daemon_cntrs[18] - created_, daemon_cntrs[19] - freed_) << row.what << ": every block was freed";
    sent();
  }
}

TEST_F(CmdProc, AFetchThatFindsHandlesSendsTheCommandForThem) {
  cmd_trkng_blk_t *c = nullptr;
  Sent e = fetch_by_select(&c);
  answer_enumerate(e, 2);
  turn();
  std::vector<Sent> b = sent();
  ASSERT_EQ(codes(b), std::vector<uint16_t>{0x400B});
  answer_rcp_bind(b[0]);
  turn();
  std::vector<Sent> q = sent();
  ASSERT_EQ(codes(q), std::vector<uint16_t>{0x4013});
  EXPECT_EQ(q[0].tracking, c->index);
  EXPECT_EQ(c->outstanding, 2u) << "one answer per handle found";
}

// A set-attributes batch whose entries change kind (a second pass re-targeted by the manager)
// sends the leading run of one kind, then the rest a loop turn later.
TEST_F(CmdProc, ASplitBatchSendsOneKindPerMessage) {
  cmd_trkng_blk_t *c = command(30, 0x4014, {1, 2});
  c->flags2 |= CTB_F2_GROUPED_SET;
  auto *l = static_cast<rsrc_handle_list_t *>(c->hlist[0]);
  rhcl_entry_t *e = &l->entries[0];
  ASSERT_EQ(cmdu_reassign_tgt_batch_tgt(c, &e), 0);
  std::vector<Sent> both = bind_all();  // the loop turns after the bind: two messages
  ASSERT_EQ(codes(both), (std::vector<uint16_t>{0x4014, 0x4014}));
  std::vector<Sent> first{both[0]}, second{both[1]};
  auto word = [](const Sent &x, uint32_t off) {
    uint32_t v = 0;
    vn::Reader(x.msg, vn::host_order()).peek_at(off, v);
    return v;
  };
  EXPECT_EQ(word(first[0], 16), 2u) << "the two first-pass entries";
  EXPECT_EQ(word(first[0], 12) & 0x4, 0x4u) << "marked a batch";
  EXPECT_EQ(word(second[0], 16), 1u) << "the second pass";
  EXPECT_EQ(word(second[0], 12) & 0x4, 0u);
  EXPECT_EQ(l->next, 3u);
}

TEST_F(CmdProc, AManagerKilledMidCommandAnswersEachHandleByWhatItHadSent) {
  cmd_trkng_blk_t *c = online({1, 2, 3});
  ASSERT_EQ(codes(bind_all()), std::vector<uint16_t>{0x4015});
  // The manager began answering the second handle.
  static_cast<rsrc_handle_list_t *>(c->hlist[0])->entries[1].flags |= RHCL_F_ANSWERING;
  process_disconnect(m_, 0);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].error, 0x4000Cu);  // 2610-417
  EXPECT_EQ(replies[1].error, 0x4000Bu);  // 2610-416
  EXPECT_EQ(replies[2].error, 0x4000Cu);
  EXPECT_EQ(replies[1].text, "[133] RM0");  // 2610-416, the manager's name
  EXPECT_EQ(replies[0].text, "[134] RM0");  // 2610-417
  EXPECT_EQ(replies[2].flag_word & RSP_F_FINAL, RSP_F_FINAL);
  EXPECT_EQ(daemon_cntrs[18] - created_, daemon_cntrs[19] - freed_) << "every block was freed";
  // Commands after the loss: the class is down, answered 2610-415 without waiting.
  reset_recording();
  online({4});
  turn();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, 0x4000Au);
}

// An idle manager the daemon stopped: the class it had bound is unbound, so the next command
// binds it again and starts the manager instead of waiting on the connection that went.
TEST_F(CmdProc, AfterAnIdleStopTheNextCommandBindsTheClassAgainAndStartsTheManager) {
  cmd_bind_to_RCCP(cc_);
  turn();
  EXPECT_EQ(codes(sent()), std::vector<uint16_t>{0x4002});
  answer_class_bind();
  ASSERT_TRUE(class_rt(kClass)->class_rh.flags & RHCB_F_BOUND);
  kvq_rm_shutdown(m_);
  ASSERT_TRUE(m_->rm_flags & RMF_STOPPING) << "idle: stopped";
  EXPECT_FALSE(class_rt(kClass)->class_rh.flags & (RHCB_F_BOUND | RHCB_F_RM_DOWN)) << "unbound, not down";
  close(peer_);
  peer_ = -1;
  soc_call_tbl[m_->rm_socket].handler(soc_call_tbl[m_->rm_socket].arg);  // the manager went
  ASSERT_EQ(m_->rm_socket, -1);
  command(kQueryBySelectRow, 0x4013, {}, "Name == \"x\"");
  turn();
  EXPECT_TRUE(class_rt(kClass)->class_rh.flags & RHCB_F_BIND_REQ);
  EXPECT_TRUE(m_->rm_flags & RMF_START_WINDOW) << "the manager is started again";
  EXPECT_EQ(cmd_pending_rccp(cc_), 1u) << "the command waits for the class bind";
  EXPECT_TRUE(replies.empty());
  // The manager does not come back within its start window: the command fails, not hangs.
  sched_process_work_queue();
  turn();
  EXPECT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().flag_word & RSP_F_FINAL, RSP_F_FINAL);
}

TEST_F(CmdProc, CollectionKeepsARecordInUseAndUnbindsABoundOneFirst) {
  cmd_trkng_blk_t *c = online({1, 2});
  ASSERT_EQ(codes(bind_all()), std::vector<uint16_t>{0x4015});
  vn_resource_handle_t h1 = rh(1), h2 = rh(2);
  rsrc_handle_cb_t *r1 = rh_find(&h1);
  ASSERT_NE(r1, nullptr);
  ASSERT_TRUE(r1->flags & RHCB_F_BOUND);
  // Undefined while the command still names both.
  ASSERT_EQ(rm_undefined_rh_block(cc_, reinterpret_cast<const uint8_t *>(&h1)), r1);
  cmdu_garbage_collect_rh(0);
  EXPECT_EQ(rh_find(&h1), r1) << "kept while in use";
  EXPECT_EQ(cmdu_ng_rh_count(cc_), 1u);
  EXPECT_TRUE(sent().empty());
  // The command goes; the next collection unbinds the bound record, the answer frees it.
  c->outstanding = c->targets[0].outstanding = 0;
  c->flags &= ~(CTB_F_CMD_QUEUED | CTB_F_SENT);
  ASSERT_TRUE(free_ctb_check(c));
  cmdu_garbage_collect_rh(0);
  EXPECT_EQ(rh_find(&h1), nullptr) << "out of the tree";
  EXPECT_EQ(rcp_at(kClass, r1->token[0] & 0xFFFFFF), r1) << "the token table holds it until the answer";
  turn();
  std::vector<Sent> u = sent();
  ASSERT_EQ(codes(u), std::vector<uint16_t>{0x400C});
  uint32_t n = 0, token = 0;
  vn::Reader ur(u[0].msg, vn::host_order());
  ur.peek_at(u[0].cmd_at + 8, n);
  ur.peek_at(u[0].cmd_at + 12, token);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(token, r1->token[0] & 0xFFFFFF);
  vn::Writer w = head(0x400C, u[0].tracking, 2, kClass);
  w.u32(1).zeros(4).u32(token).u32(0).u32(kNone).u32(0);
  feed(done(w));
  EXPECT_EQ(rcp_at(kClass, token), nullptr) << "freed with the answer";
  EXPECT_NE(rh_find(&h2), nullptr) << "the other record stays cached";
  EXPECT_EQ(cmdu_ng_rh_count(cc_), 0u);
}

// Inputs from peers and managers that used to end the daemon or free a record in use.
TEST_F(CmdProc, WhatPeersAndManagersSendIsChecked) {
  // One resource named by more than 65,535 commands' entries.
  std::vector<vn_resource_handle_t> many(70000, rh(9));
  cmd_trkng_blk_t *big = alloc_ctb(1, nullptr, 0, nullptr, RT_NODES | SCOPE_LOCAL, "C");
  big->genus = CTB_GENUS_DIRECT;
  big->class_id = kClass;
  ASSERT_EQ(cmdu_assign_rsrc_hndls(big, many.data(), 70000), 70000u);
  EXPECT_EQ(rh_find(&many[0])->refs, 70001u);
  big->outstanding = big->targets[0].outstanding = 0;
  ASSERT_TRUE(free_ctb_check(big));
  EXPECT_EQ(rh_find(&many[0])->refs, 1u) << "the tree's alone";

  // Peer handle records: a first command index beyond the block's commands is refused.
  cmd_trkng_blk_t *p = alloc_ctb(2, nullptr, 0, nullptr, RT_NODES | SCOPE_LOCAL, "C");
  p->genus = CTB_GENUS_DIRECT;
  p->class_id = kClass;
  auto rec = [](uint32_t id, uint16_t first) {
    vn::Writer w(vn::host_order());
    vn_resource_handle_t h = rh(id);
    w.bytes(&h, 20).u16(first).u16(0);
    return w.take();
  };
  std::vector<uint8_t> two = rec(1, 0), bad = rec(2, 2);
  two.insert(two.end(), bad.begin(), bad.end());
  EXPECT_EQ(cmdu_assign_rhs_from_peer(p, two.data(), 2), 1);
  EXPECT_EQ(p->hlist[0], nullptr) << "nothing assigned";
  std::vector<uint8_t> good = rec(1, 1);
  EXPECT_EQ(cmdu_assign_rhs_from_peer(p, good.data(), 1), 0);
  EXPECT_EQ(p->targets[1].outstanding, 1u);
  EXPECT_EQ(p->targets[0].outstanding, 0u);
  p->outstanding = p->targets[1].outstanding = 0;
  ASSERT_TRUE(free_ctb_check(p));

  // A set-attributes batch re-targeted again and again by a manager: 218 past its entries.
  cmd_trkng_blk_t *b = alloc_ctb(1, nullptr, 0, nullptr, RT_NODES | SCOPE_LOCAL, "C");
  b->genus = CTB_GENUS_DIRECT;
  b->class_id = kClass;
  b->flags2 |= CTB_F2_GROUPED_SET;
  std::vector<vn_resource_handle_t> hs{rh(1), rh(2)};
  cmdu_assign_rsrc_hndls(b, hs.data(), 2);
  auto *l = static_cast<rsrc_handle_list_t *>(b->hlist[0]);
  int results[3];
  for (int &r : results) {
    rhcl_entry_t *e = &l->entries[0];
    r = cmdu_reassign_tgt_batch_tgt(b, &e);
  }
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 218);
  EXPECT_EQ(l->used, 4u);
  b->outstanding = b->targets[0].outstanding = 0;
  b->flags |= CTB_F_RELEASE;  // queued for its second pass: routing lets it go
  turn();
  EXPECT_TRUE(sent().empty());

  // An enumerate answer whose fetching block went (or whose index another block took).
  cmd_trkng_blk_t *fetch = nullptr;
  Sent e = fetch_by_select(&fetch);
  fetch->flags &= ~CTB_F_HFETCH;
  ASSERT_TRUE(free_ctb_check(fetch));
  answer_enumerate(e, 1);  // dropped as stale: the daemon goes on
  turn();
  EXPECT_TRUE(replies.empty());
}

// A monitoring block whose resources all went away is freed at completion, not sent; a peer
// block whose identity part lies outside its record is answered, not sent.
TEST_F(CmdProc, CompletionFreesAnEmptyMonitoringBlockAndRefusesABadIdentityPart) {
  rsrc_handle_cb_t *r = nullptr;
  cmd_trkng_blk_t *mon = alloc_ctb(1, nullptr, 0, nullptr, CTB_F_INTERNAL | CTB_F_LOCAL_ONLY, "C");
  mon->genus = 5;
  mon->class_id = kClass;
  vn_resource_handle_t h = rh(1);
  cmdu_assign_rsrc_hndls(mon, &h, 1);
  r = rh_find(&h);
  ASSERT_NE(r, nullptr);
  xcb_slot_t *seg = vqp_get_next_mcmd_buf(mon, 96, 0);
  std::memset(seg->buf, 0, 96);
  seg->length = 96;
  static_cast<rsrc_handle_list_t *>(mon->hlist[0])->entries[0].flags |= RHCL_F_ERROR;
  mon->outstanding = 1;
  uint32_t freed = daemon_cntrs[19];
  class_rt(kClass)->class_rh.flags |= RHCB_F_BOUND;
  cmdu_complete_direct_cmd(mon, cc_);
  EXPECT_EQ(daemon_cntrs[19], freed + 1) << "freed";
  turn();
  EXPECT_TRUE(sent().empty());

  // A peer session's block whose identity record is too short for its identity part.
  Session peer{22, LCCB_F_SCOPE_LOCAL};
  peer.lc.socket = -1;
  uint8_t id[24] = {};
  vn::store_u32(id, 24, vn::host_order());
  vn::store_u32(id + 4, 1, vn::host_order());
  vn::store_u32(id + 16, 200, vn::host_order());  // the part would start far past the record
  cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, id, CTB_F_CLIENT | RT_NODES | SCOPE_LOCAL, "C");
  c->session = &peer.lc;
  c->flags2 |= CTB_F2_IDENTITY;
  c->genus = CTB_GENUS_DIRECT;
  c->class_id = kClass;
  c->flags |= CTB_F_CLASS_LEVEL;
  c->targets[0].cmd_code = 28;  // refresh
  xcb_slot_t *sl = vqp_get_next_cmd_buf(c, 8, 1);
  vn::store_u32(static_cast<uint8_t *>(sl->buf), 8, vn::host_order());
  uint16_t code = 0x400F;
  std::memcpy(static_cast<uint8_t *>(sl->buf) + 4, &code, 2);
  std::memset(static_cast<uint8_t *>(sl->buf) + 6, 0, 2);
  sl->length = 8;
  vqp_make_cmd_grp_pkt_hdr(c);
  c->outstanding = c->targets[0].outstanding = 1;
  cmdu_complete_direct_cmd(c, cc_);
  turn();
  EXPECT_TRUE(sent().empty()) << "not sent to the manager";
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, 0x40010u);
}

}  // namespace
