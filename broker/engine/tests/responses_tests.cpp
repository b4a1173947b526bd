// Answers to the daemon's commands for a class control point, through a tracking block noted
// as sent to the manager: a row per result that closes the connection or ignores the answer,
// and the reply record a refresh answer makes for the command's session.
#include <gtest/gtest.h>

#include "engine_kit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_engine_later.h"
#include "kvqd_domain.h"
#include "kvqd_rmdaemon.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_cmd.h"
#include "kvqd_vqputils_batch.h"
#include "vn/pmsg.h"

namespace {

using engine_kit::Engine;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint16_t kClass = 32;
char kClassName[] = "VN.TestTypes";

struct Rsp {
  uint16_t flags = 1;
  uint32_t target = 0;
  uint16_t kind = 2;
  uint32_t error_at = kNone;  // the block, when given, follows the body
  uint64_t node = 0;
  bool error = false;
};

// 0x400F answering the block at `tracking`: the error offset at 40, an error block at 48.
Bytes refresh(uint32_t tracking, const Rsp &o) {
  vn::Writer w(kvqw::kOrder);
  uint32_t len = 48 + (o.error ? 32 + 8 : 0);
  w.u32(kvqw::msg_word(3, len)).u16(0x400F).u16(o.flags).u32(tracking).u32(0).u32(o.target);
  w.u16(o.kind).u16(0).u32(kClass).u32(0).u64(o.node);
  w.u32(o.error ? 48 : o.error_at).u32(0);
  if (o.error)  // error 0x10005, default text "bad", no arguments
    w.u32(0x10005).u32(kNone).u32(kNone).u32(0).u32(0).u32(80).u16(0).zeros(6).cstr("bad").zeros(4);
  return w.take();
}

// 0x4006 answering the block at `tracking`: the error offset at 40, handles of the given
// classes from 52, then an error block when asked for.
Bytes enumerate(uint32_t tracking, std::vector<uint16_t> classes, bool error) {
  vn::Writer w(kvqw::kOrder);
  uint32_t len = 52 + 20 * static_cast<uint32_t>(classes.size());
  uint32_t eoff = error ? len : kNone;
  if (error) len += 40;
  w.u32(kvqw::msg_word(3, len)).u16(0x4006).u16(1).u32(tracking).u32(0).u32(0);
  w.u16(2).u16(0).u32(kClass).u32(0).u64(0);
  w.u32(eoff).u32(0).u32(static_cast<uint32_t>(classes.size()));
  for (size_t i = 0; i < classes.size(); ++i) w.u32(classes[i]).u32(static_cast<uint32_t>(i)).u32(1).u32(2).u32(3);
  if (error) w.u32(0x10005).u32(kNone).u32(kNone).u32(0).u32(0).u32(eoff + 32).u16(0).zeros(6).cstr("bad").zeros(4);
  return w.take();
}

// An error block of an answer: its id, default text and at most one string argument.
struct Err {
  uint32_t id = 0;  // 0: no block (the offset 0xFFFFFFFF)
  const char *text = "bad";
  const char *arg = nullptr;
  bool block = false;  // a block even with the id 0
};
constexpr uint32_t kErrLen = 64;  // head, one argument, text and argument of up to 9 bytes
void put_error(vn::Writer &w, uint32_t at, const Err &e) {
  w.u32(e.id).u32(kNone).u32(kNone).u32(0).u32(0).u32(at + 44).u16(e.arg ? 1 : 0).zeros(6);
  if (e.arg) w.u32(CU_ERROR_ARG_CHAR_STR).u32(at + 54).u32(0);
  else w.zeros(12);
  char t[10] = {}, a[10] = {};
  std::strncpy(t, e.text, 9);
  if (e.arg) std::strncpy(a, e.arg, 9);
  w.bytes(t, 10).bytes(a, 10);
}

// The header of an answer.
struct Head {
  uint16_t code;
  uint32_t tracking;
  uint16_t flags = 1;
  uint32_t target = 0;
  uint16_t kind = 2;
  uint32_t w24 = kClass, w28 = 0;  // the control point's identifier (and the handle-list index)
  uint64_t node = 0;
};

// An answer built word by word: the header, the body, then the error blocks, whose offsets
// are patched into the body words that name them.
class Answer {
 public:
  explicit Answer(const Head &h) {
    w.u32(0).u16(h.code).u16(h.flags).u32(h.tracking).u32(0).u32(h.target);
    w.u16(h.kind).u16(0).u32(h.w24).u32(h.w28).u64(h.node);
  }
  Answer &err(const Err &e) {
    if (e.id || e.block) errs_.push_back({w.size(), e});
    w.u32(kNone);
    return *this;
  }
  Answer &handle(uint32_t id) {
    w.u32(kClass).u32(1).u32(2).u32(3).u32(id);
    return *this;
  }
  Bytes take() {
    for (auto &[pos, e] : errs_) {
      uint32_t at = static_cast<uint32_t>(w.size());
      w.put_u32_at(pos, at);
      put_error(w, at, e);
    }
    w.put_u32_at(0, kvqw::msg_word(3, static_cast<uint32_t>(w.size())));
    return w.take();
  }
  vn::Writer w{kvqw::kOrder};

 private:
  std::vector<std::pair<size_t, Err>> errs_;
};

class Responses : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    make_managers(1);
    m_ = rms_[0];
    cc_ = rsrc_class_ctrl_ptrs[kClass];
    cc_->rc.u_rc_name = kClassName;
    cc_->class_rh.header = kClass;
    std::strcpy(cluster_name, "IW");
  }
  // A block for class 32 with one target expecting one answer, sent to the manager.
  cmd_trkng_blk_t *sent(log_conn_cb *lc) {
    cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    ctb->class_id = kClass;
    ctb->session = lc;
    ctb->outstanding = 1;
    ctb->targets[0] = {0, 28, 4711, 1};
    ctb_note_sent_to_rm(m_, ctb);
    return ctb;
  }
  // A block for class 32 with `n` targets (replies 10, 11, ...) each expecting one answer,
  // sent to the manager: the command a redirect answers.
  cmd_trkng_blk_t *redirectable(log_conn_cb *lc, uint32_t flags, uint16_t hops, uint32_t flags2, uint32_t n) {
    cmd_trkng_blk_t *ctb = alloc_ctb(n, nullptr, 0, nullptr, flags, "C");
    ctb->class_id = kClass;
    ctb->session = lc;
    ctb->hops = hops;
    ctb->flags2 = flags2;
    ctb->outstanding = n;
    for (uint32_t i = 0; i < n; ++i) ctb->targets[i] = {0, 28, 10 + i, 1};
    ctb_note_sent_to_rm(m_, ctb);
    return ctb;
  }
  // A client session of protocol version 22 (its socket is never used).
  static log_conn_cb *client() {
    auto *lc = static_cast<log_conn_cb *>(kvqd_malloc_clear(sizeof(log_conn_cb)));
    lc->eye_catcher = LCCB_EYE;
    lc->socket = 99;
    lc->version = 22;
    lc->reply_order = vn_pmsg_host_order_code();
    lc->cmd_list.next = lc->cmd_list.prev = &lc->cmd_list;
    return lc;
  }
  // A peer daemon's session (no socket).
  static log_conn_cb *peer() {
    log_conn_cb *lc = client();
    lc->socket = -1;
    return lc;
  }
  // The records of the session's current reply, then the session goes.
  static std::vector<Bytes> records(log_conn_cb *lc) {
    std::vector<Bytes> out;
    if (xmit_cb_t *x = lc->reply_cur) {
      for (uint32_t i = 2; i < x->slots_used; ++i) {
        const auto *b = static_cast<const uint8_t *>(x->slots[i].buf);
        out.emplace_back(b, b + x->slots[i].length);
      }
      free_xcb(x);
    }
    lc->reply_cur = nullptr;
    response_queue.head = response_queue.tail = nullptr;  // the session leaves the reply queue
    return out;
  }
  // The block's target answers through resource control point `slot` of class 32, whose
  // record is the block's local handle-list entry 0: the identifier words of its answers.
  std::pair<uint32_t, uint32_t> resource_cp(cmd_trkng_blk_t *ctb, uint32_t slot = 5) {
    rec_.rh = {kClass, {1, 2, 3, 77}};
    rec_.refs = 100;
    rec_.token[0] = slot;
    rec_.token[1] = uint32_t(kClass) << 16;
    rcp_clear(kClass, slot);
    EXPECT_EQ(rcp_store(kClass, slot, &rec_), 0);
    rsrc_handle_list_t *l = alloc_rhcl(2);
    l->owner = ctb;
    l->used = 1;
    l->entries[0] = {&rec_, 0, 0, 65535, 3};
    ctb->hlist[0] = l;
    return {slot, uint32_t(kClass) << 16};
  }
  void TearDown() override {
    rcp_reset();
    Engine::TearDown();
  }
  rsrc_handle_cb_t rec_{};
  int answer(const Bytes &b) {
    kvqw::Msg msg{0, 0, static_cast<uint32_t>(b.size()), kvqw::kResponse, vn::Reader(b, kvqw::kOrder)};
    return kvq_process_response(m_, msg);
  }
  rsrc_mgr_ctrl *m_;
  rsrc_class_ctrl *cc_;
};

uint32_t w32(const uint8_t *r, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, r + off, 4);
  return v;
}

TEST_F(Responses, ClassControlPointAnswers) {
  struct {
    const char *what;
    uint32_t props;      // of class 32
    bool noted;          // the block was sent to this manager
    uint16_t ctb_class;  // the block's class
    uint32_t ctb_flags2;
    Rsp rsp;
    int want;
    bool freed;          // the block went with the answer
  } cases[] = {
      {"a block never sent to the manager: ignored", 0, false, kClass, 0, {}, 0, false},
      {"a resource control point", 0, true, kClass, 0, {.kind = 3}, 202, false},
      {"an error block beyond the message", 0, true, kClass, 0, {.error_at = 400}, KVQ_BODY_DOES_NOT_FIT, false},
      {"a block of another class", 0, true, 33, 0, {}, 203, false},
      {"a target beyond the block's", 0, true, kClass, 0, {.target = 1}, 204, false},
      {"a redirect of a divided class", 0x2000, true, kClass, 0, {.flags = 3}, 219, false},
      {"a redirect of a batch", 0, true, kClass, 0x10, {.flags = 3}, 219, false},
      {"a local batch redirect of no batch", 0, true, kClass, 0, {.flags = 5}, 219, false},
      {"both redirects", 0, true, kClass, 0x10, {.flags = 7}, 219, false},
      {"a redirect to a node not in the domain", 0, true, kClass, 0, {.flags = 3, .node = 99}, 220, false},
      {"the last answer", 0, true, kClass, 0, {}, 0, true},
      {"an answer that is not the last", 0, true, kClass, 0, {.flags = 0}, 0, false},
  };
  for (auto &c : cases) {
    cc_->rc.rc_props = c.props;
    log_conn_cb *lc = nullptr;
    cmd_trkng_blk_t *ctb = c.noted ? sent(lc) : alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    ctb->class_id = c.ctb_class;
    ctb->flags2 = c.ctb_flags2;
    uint32_t index = ctb->index;
    EXPECT_EQ(answer(refresh(index, c.rsp)), c.want) << c.what;
    bool gone = ctb_sent_to_rm(m_, index) == nullptr;
    EXPECT_EQ(c.noted && gone, c.freed) << c.what;
    if (!c.freed) {
      ctb->outstanding = 0;
      EXPECT_EQ(free_ctb_check(ctb), 1) << c.what;
    }
  }
  // Once its last answer came, the target is done: another answer to it is refused.
  cc_->rc.rc_props = 0;
  cmd_trkng_blk_t *ctb = sent(nullptr);
  ctb->outstanding = 2;
  ctb->target_count = 1;
  EXPECT_EQ(answer(refresh(ctb->index, {})), 0);
  EXPECT_EQ(answer(refresh(ctb->index, {})), 205);
  ctb->outstanding = 0;
  free_ctb_check(ctb);
}

TEST_F(Responses, ABlockResolvesOnlyWhileItLivesAndItsManagerIsThere) {
  cmdu_rm_gone(m_);
  cmd_trkng_blk_t *ctb = sent(nullptr);
  uint32_t index = ctb->index;
  EXPECT_EQ(ctb_sent_to_rm(m_, index), ctb);
  EXPECT_EQ(ctb_may_reach_rm(m_), 1);
  ctb->outstanding = 0;
  free_ctb_check(ctb);
  cmd_trkng_blk_t *later = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
  ASSERT_EQ(later->index, index) << "the index is taken again";
  EXPECT_EQ(ctb_sent_to_rm(m_, index), nullptr) << "by a block not sent to the manager";
  EXPECT_EQ(ctb_may_reach_rm(m_), 0);
  ctb_note_sent_to_rm(m_, later);
  EXPECT_EQ(ctb_sent_to_rm(m_, index), later);
  cmdu_rm_gone(m_);
  EXPECT_EQ(ctb_sent_to_rm(m_, index), nullptr) << "forgotten with its manager";
  free_ctb_check(later);
}

TEST_F(Responses, EnumerateAnswers) {
  struct {
    const char *what;
    std::vector<uint16_t> classes;
    bool error;
    uint32_t ctb_flags;
    int want;
    bool reply;
  } cases[] = {
      {"an error block and handles", {kClass}, true, 0, 214, false},
      {"a handle of another class", {kClass, 33}, false, 0, 216, false},
      {"an error without handles", {}, true, 0, 0, true},
      {"two handles", {kClass, kClass}, false, 0, 0, true},
      {"an enumerate fetching handles for another command", {kClass}, false, 0x10000, 0, false},
  };
  for (auto &c : cases) {
    log_conn_cb *lc = client();
    cmd_trkng_blk_t *ctb = sent(lc);
    ctb->flags |= c.ctb_flags;
    uint32_t index = ctb->index;
    EXPECT_EQ(answer(enumerate(index, c.classes, c.error)), c.want) << c.what;
    EXPECT_EQ(lc->reply_cur != nullptr, c.reply) << c.what;
    if (c.want == 0) {
      EXPECT_EQ(ctb_sent_to_rm(m_, index), nullptr) << c.what << ": released";
    } else {
      ctb->session = nullptr;
      ctb->outstanding = 0;
      free_ctb_check(ctb);
    }
    if (lc->reply_cur) {
      const auto *r = static_cast<const uint8_t *>(lc->reply_cur->slots[2].buf);
      uint32_t h = c.error ? 0 : static_cast<uint32_t>(c.classes.size());
      EXPECT_EQ(w32(r, 4), 9u) << c.what;
      EXPECT_EQ(w32(r, 80), h) << c.what;
      EXPECT_EQ(w32(r, 32), c.error ? 0x10005u : 0u) << c.what;
      uint32_t name_at = w32(r, 76);
      EXPECT_EQ(name_at, h == 2 ? 128u : 104u) << c.what;
      EXPECT_STREQ(reinterpret_cast<const char *>(r + name_at), kClassName) << c.what;
      for (uint32_t i = 0; i < h; ++i) EXPECT_EQ(w32(r, 84 + 20 * i + 4), i) << c.what;
      free_xcb(lc->reply_cur);
    }
    response_queue.head = response_queue.tail = nullptr;  // the session leaves the reply queue
    std::free(lc);
  }
}

// A reply the daemon makes itself for a class carries the class's manager as its source, as
// that manager's answers do, so both share one reply message; no class gives 65535.
TEST_F(Responses, ADaemonMadeReplyCarriesTheClassManagersSourceId) {
  struct Row {
    uint16_t class_id;
    uint16_t src;
  } rows[] = {{kClass, m_->rm.rm_ID}, {KVQ_NO_CLASS_ID, 65535}};
  for (const Row &r : rows) {
    log_conn_cb *lc = client();
    vqprsp_d_common(lc, r.class_id, 0x9, 1, 1, 104, 0x40010, nullptr, nullptr, 0, 0, nullptr);
    ASSERT_NE(lc->reply_cur, nullptr);
    EXPECT_EQ(lc->reply_cur->src_id, r.src) << r.class_id;
    records(lc);
    std::free(lc);
  }
}

TEST_F(Responses, ARefreshAnswerRepliesToTheSession) {
  for (bool with_error : {false, true}) {
    log_conn_cb *lc = client();
    cmd_trkng_blk_t *ctb = sent(lc);
    uint32_t index = ctb->index;
    Rsp rsp;
    rsp.error = with_error;
    ASSERT_EQ(answer(refresh(index, rsp)), 0) << with_error;
    EXPECT_EQ(ctb_sent_to_rm(m_, index), nullptr) << "released with its last answer";
    ASSERT_NE(lc->reply_cur, nullptr);
    EXPECT_EQ(lc->reply_cur->src_id, m_->rm.rm_ID);
    const auto *r = static_cast<const uint8_t *>(lc->reply_cur->slots[2].buf);
    EXPECT_EQ(w32(r, 4), 28u);
    EXPECT_EQ(w32(r, 8), 4711u);
    EXPECT_EQ(w32(r, 12), 1u) << "the last record of the command";
    EXPECT_EQ(w32(r, 56) & 0xFFFF, kClass) << "the class's handle";
    EXPECT_EQ(w32(r, 76), 80u);
    EXPECT_STREQ(reinterpret_cast<const char *>(r + 80), kClassName);
    EXPECT_EQ(w32(r, 32), with_error ? 0x10005u : 0u);
    if (with_error) {
      EXPECT_STREQ(reinterpret_cast<const char *>(r + w32(r, 40)), "bad");
    }
    free_xcb(lc->reply_cur);
    response_queue.head = response_queue.tail = nullptr;  // the session leaves the reply queue
    std::free(lc);
  }
}

}  // namespace

namespace {

using engine_kit::Engine;

uint32_t r32(const Bytes &r, uint32_t off) { return w32(r.data(), off); }
const char *text_in(const Bytes &r, uint32_t off) { return off < r.size() ? reinterpret_cast<const char *>(r.data() + off) : "<beyond>"; }

// Online, offline, reset: the control point is a resource's, found through the handle-list
// entry the answer names and the class's table of resource control points.
TEST_F(Responses, ResourceControlPointAnswers) {
  struct {
    const char *what;
    uint16_t code;
    uint32_t entry;        // handle-list index the answer carries
    int32_t slot_shift;    // added to the control point's slot in the answer
    uint32_t class_bits;   // the identifier's class bits, 0: class 32's
    uint16_t flags;
    uint16_t kind;
    Err err;
    int want;
    uint32_t code_word;    // of the reply, 0: none
    bool other_token = false;  // the control point was bound with another identifier
  } cases[] = {
      {"online", 0x4015, 0, 0, 0, 1, 3, {}, 0, 0x80000026u},
      {"offline with an error", 0x4016, 0, 0, 0, 1, 3, {0x10005}, 0, 0x80000026u},
      {"reset: its own code", 0x4017, 0, 0, 0, 1, 3, {}, 0, 0x80000028u},
      {"a class control point", 0x4015, 0, 0, 0, 1, 2, {}, 202, 0},
      {"no handle-list entry at the index", 0x4015, 1, 0, 0, 1, 3, {}, 204, 0},
      {"no control point at the slot", 0x4015, 0, 1, 0, 1, 3, {}, 212, 0},
      {"a control point of another identifier", 0x4015, 0, 0, 0, 1, 3, {}, 213, 0, true},
      {"an identifier of another class", 0x4015, 0, 0, 33, 1, 3, {}, 203, 0},
      {"a redirect to a node not in the domain", 0x4015, 0, 0, 0, 3, 3, {}, 220, 0},
  };
  cc_->rc.rc_props = 0;
  for (auto &c : cases) {
    log_conn_cb *lc = client();
    cmd_trkng_blk_t *ctb = sent(lc);
    ctb->targets[0].cmd_code = 38;  // online's row
    auto [w24, w28] = resource_cp(ctb);
    if (c.other_token) rec_.token[1] = 33u << 16;
    Head h{c.code, ctb->index, c.flags, 0, c.kind};
    h.w24 = (w24 + c.slot_shift) | (c.entry << 24);
    h.w28 = c.class_bits ? c.class_bits << 16 : w28;
    if (c.kind == 2) h.w24 = kClass;
    Answer a(h);
    a.err(c.err).w.u32(0);
    uint32_t index = ctb->index;
    EXPECT_EQ(answer(a.take()), c.want) << c.what;
    std::vector<Bytes> recs = records(lc);
    ASSERT_EQ(recs.size(), c.code_word ? 1u : 0u) << c.what;
    if (c.code_word) {
      EXPECT_EQ(ctb_sent_to_rm(m_, index), nullptr) << c.what << ": released";
      EXPECT_EQ(r32(recs[0], 4), c.code_word) << c.what;
      EXPECT_EQ(r32(recs[0], 8), 4711u) << c.what;
      EXPECT_EQ(r32(recs[0], 12), 1u) << c.what;
      EXPECT_EQ(r32(recs[0], 56 + 16), 77u) << c.what << ": the resource's handle";
      EXPECT_EQ(r32(recs[0], 32), c.err.id) << c.what;
    } else {
      ctb->session = nullptr;
      ctb->outstanding = 0;
      free_ctb_check(ctb);
    }
    std::free(lc);
  }
}

// The entry a resource's last answer completes records how far its command got.
TEST_F(Responses, AResourceAnswerCompletesItsEntry) {
  cmd_trkng_blk_t *ctb = sent(nullptr);
  ctb->outstanding = 2;
  auto [w24, w28] = resource_cp(ctb);
  Head h{0x4015, ctb->index, 0, 0, 3, w24, w28};
  Answer first(h);
  first.err({}).w.u32(0);
  ASSERT_EQ(answer(first.take()), 0);
  auto *l = static_cast<rsrc_handle_list_t *>(ctb->hlist[0]);
  EXPECT_TRUE(l->entries[0].flags & RHCL_F_ANSWERING) << "answered, not yet complete";
  h.flags = 1;
  Answer last(h);
  last.err({}).w.u32(0);
  ASSERT_EQ(answer(last.take()), 0);
  EXPECT_FALSE(l->entries[0].flags & RHCL_F_ANSWERING);
  EXPECT_EQ(l->entries[0].first_cmd, 1u);
  EXPECT_EQ(ctb->outstanding, 1u);
  ctb->outstanding = 0;
  free_ctb_check(ctb);
}

// Define and undefine: a row per result, the reply's fixed part, and a member of a group for
// one node that the manager did not carry out (0x10016).
TEST_F(Responses, DefineAnswers) {
  struct {
    const char *what;
    uint16_t code;
    uint32_t count;
    uint16_t flags;
    uint32_t flags2;  // of the block
    bool peer;
    Err err;
    int want;
    uint32_t reply_error;  // the reply's, kNone: no reply
  } cases[] = {
      {"a define", 0x400D, 1, 1, 0, false, {}, 0, 0},
      {"an undefine with an error", 0x400E, 1, 1, 0, false, {0x10005}, 0, 0x10005},
      {"a count of 2", 0x400D, 2, 1, 0, false, {}, 214, kNone},
      {"a count of 0", 0x400E, 0, 1, 0, false, {}, 214, kNone},
      {"0x10016 in an answer that is not the last", 0x400D, 1, 0, 0x10, false, {0x10016}, 218, kNone},
      {"0x10016 for no group", 0x400D, 1, 1, 0, false, {0x10016}, 218, kNone},
      {"0x10016 of a peer's group: answered", 0x400D, 1, 1, 0x10, true, {0x10016}, 0, 0x10016},
      {"0x10016 for a member no longer in its slot", 0x400D, 1, 1, 0x10, false, {0x10016}, 218, kNone},
  };
  for (auto &c : cases) {
    log_conn_cb *lc = c.peer ? peer() : client();
    cmd_trkng_blk_t *ctb = sent(lc);
    ctb->flags2 = c.flags2;
    Answer a({c.code, ctb->index, c.flags});
    a.w.u32(c.count).u32(0);
    a.handle(42).w.u32(0);
    a.err(c.err).w.u32(0);
    uint32_t index = ctb->index;
    EXPECT_EQ(answer(a.take()), c.want) << c.what;
    std::vector<Bytes> recs = records(lc);
    ASSERT_EQ(recs.size(), c.reply_error == kNone ? 0u : 1u) << c.what;
    if (!recs.empty()) {
      const Bytes &r = recs[0];
      EXPECT_EQ(ctb_sent_to_rm(m_, index), nullptr) << c.what << ": released";
      EXPECT_EQ(r32(r, 4), c.code == 0x400D ? 26u : 27u) << c.what;
      EXPECT_EQ(r32(r, 32), c.reply_error) << c.what;
      EXPECT_EQ(r32(r, 56) & 0xFFFF, kClass) << c.what;
      EXPECT_EQ(r32(r, 76), 104u) << c.what;
      EXPECT_STREQ(text_in(r, 104), kClassName) << c.what;
      EXPECT_EQ(r32(r, 80 + 16), 42u) << c.what << ": the resource's handle";
      EXPECT_EQ(r32(r, 100), 0u) << c.what;
    } else {
      ctb->session = nullptr;
      ctb->outstanding = 0;
      free_ctb_check(ctb);
    }
    std::free(lc);
  }
}

// Takes the blocks off routing_queue: each was made for it and is released.
std::vector<cmd_trkng_blk_t *> take_routed() {
  std::vector<cmd_trkng_blk_t *> out;
  for (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head); e;) {
    auto *c = static_cast<cmd_trkng_blk_t *>(e->item);
    c->refs--;
    c->flags &= ~CTB_F_ROUTING_QUEUED;
    out.push_back(c);
    auto *next = e->next;
    free_element(POOL_GENERIC_Q, e);
    e = next;
  }
  routing_queue.head = routing_queue.tail = nullptr;
  return out;
}

// A local client's group member that the manager did not carry out goes out again as a command
// of its own; the same member named again is the manager's fault (218), not the daemon's end.
TEST_F(Responses, AMemberNotCarriedOutGoesOutOnceMore) {
  log_conn_cb *lc = client();
  const uint8_t group[24] = {24};
  cmd_trkng_blk_t *b = alloc_ctb(2, group, sizeof group, nullptr, CTB_F_CLIENT | CTB_F_CLASS_LEVEL | RT_NODES | SCOPE_LOCAL, "C");
  b->flags2 |= CTB_F2_SINGLE_NODE_GROUP;
  b->genus = CTB_GENUS_DIRECT;
  b->session = lc;
  b->class_id = kClass;
  b->outstanding = 2;
  for (uint32_t i = 0; i < 2; ++i) {
    xcb_slot_t *slot = vqp_get_next_cmd_buf(b, 16, 2);
    uint32_t words[4] = {16, 0x400D, i + 1, 0};
    std::memcpy(slot->buf, words, sizeof words);
    slot->length = 16;
    b->targets[i] = {0, 36, 100 + i, 1};
  }
  vqp_make_cmd_grp_pkt_hdr(b);
  ctb_note_sent_to_rm(m_, b);
  auto not_carried_out = [&](uint32_t target) {
    Answer a({0x400D, b->index, 1, target});
    a.w.u32(1).u32(0);
    a.handle(0).w.u32(0);
    a.err({0x10016}).w.u32(0);
    return answer(a.take());
  };
  ASSERT_EQ(not_carried_out(1), 0);
  std::vector<cmd_trkng_blk_t *> routed = take_routed();
  ASSERT_EQ(routed.size(), 1u) << "the member, as a command of its own";
  EXPECT_EQ(routed[0]->targets[0].reply_id, 101u);
  EXPECT_EQ(b->outstanding, 1u);
  EXPECT_EQ(records(lc).size(), 0u) << "no reply for the member yet";
  b->targets[1].flags = 0;  // as if the target were open again: its command has left the slot
  EXPECT_EQ(not_carried_out(1), 218);
  EXPECT_TRUE(take_routed().empty());
  routed[0]->outstanding = 0;
  free_ctb_check(routed[0]);
  b->outstanding = 0;
  free_ctb_check(b);
  std::free(lc);
}

// Validating handles: one record per handle, for the block itself or for the client command
// an internal validation serves.
TEST_F(Responses, ValidateAnswers) {
  auto validate = [](uint32_t tracking, std::vector<Err> errs) {
    Answer a({0x4001, tracking});
    a.w.u32(static_cast<uint32_t>(errs.size())).u32(0);
    for (size_t i = 0; i < errs.size(); ++i) {
      a.handle(static_cast<uint32_t>(i + 1)).w.u32(0);
      a.err(errs[i]).w.u32(0);
    }
    return a.take();
  };
  {
    log_conn_cb *lc = client();
    cmd_trkng_blk_t *ctb = sent(lc);
    EXPECT_EQ(answer(validate(ctb->index, {})), 207) << "an empty list";
    ctb->session = nullptr;
    ctb->outstanding = 0;
    free_ctb_check(ctb);
    std::free(lc);
  }
  {
    log_conn_cb *lc = client();
    cmd_trkng_blk_t *ctb = sent(lc);
    uint32_t index = ctb->index;
    ASSERT_EQ(answer(validate(index, {{}, {0x10005}})), 0);
    std::vector<Bytes> recs = records(lc);
    ASSERT_EQ(recs.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r32(recs[i], 4), 25u);
      EXPECT_EQ(r32(recs[i], 56 + 16), i + 1) << "the entry's handle";
      EXPECT_EQ(r32(recs[i], 76), 0u);
      EXPECT_EQ(r32(recs[i], 12), i) << "only the last record is the last";
    }
    EXPECT_EQ(r32(recs[1], 32), 0x10005u);
    EXPECT_EQ(ctb_sent_to_rm(m_, index), nullptr);
    std::free(lc);
  }
  {
    // An internal validation serving a client command that expects two answers.
    log_conn_cb *lc = client();
    cmd_trkng_blk_t *client_cmd = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    client_cmd->session = lc;
    client_cmd->class_id = 8191;
    client_cmd->outstanding = 2;
    client_cmd->targets[0] = {0, 25, 900, 2};
    cmd_trkng_blk_t *internal = sent(nullptr);
    internal->flags |= 0x2;
    internal->origin_index = client_cmd->index;
    internal->origin_seq = client_cmd->seq;
    ASSERT_EQ(answer(validate(internal->index, {{}})), 0);
    EXPECT_EQ(client_cmd->outstanding, 1u);
    EXPECT_EQ(client_cmd->class_id, 8191u) << "the class stands only while the replies are made";
    std::vector<Bytes> recs = records(lc);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(r32(recs[0], 8), 900u);
    EXPECT_EQ(r32(recs[0], 12), 0u) << "the client command expects more";
    internal = sent(nullptr);
    internal->flags |= 0x2;
    internal->origin_index = client_cmd->index;
    internal->origin_seq = client_cmd->seq;
    uint32_t client_index = client_cmd->index;
    ASSERT_EQ(answer(validate(internal->index, {{}})), 0);
    recs = records(lc);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(r32(recs[0], 12), 1u) << "the client command's last reply";
    EXPECT_EQ(idx_lookup(idxctrl_cmd_trkng_blk, client_index), nullptr) << "released";
    std::free(lc);
  }
}

// Entries sharing one error block may not make the daemon copy its text without bound.
TEST_F(Responses, AnAnswerMakesBoundedReplies) {
  log_conn_cb *lc = client();
  cmd_trkng_blk_t *ctb = sent(lc);
  const uint32_t n = 600, text = 64 * 1024;
  Answer a({0x4001, ctb->index});
  a.w.u32(n).u32(0);
  uint32_t block = 48 + 32 * n;
  for (uint32_t i = 0; i < n; ++i) a.handle(i).w.u32(0).u32(block).u32(0);
  a.w.u32(0x10005).u32(kNone).u32(kNone).u32(0).u32(0).u32(block + 32).u16(0).zeros(6);
  a.w.str(std::string(text, 'x')).u8(0);
  EXPECT_EQ(answer(a.take()), KVQ_BODY_DOES_NOT_FIT);
  EXPECT_TRUE(records(lc).empty());
  ctb->session = nullptr;
  ctb->outstanding = 0;
  free_ctb_check(ctb);
  std::free(lc);
}

struct Result {
  uint32_t off, len;
  Err err;
};
Bytes invoke(uint32_t tracking, uint16_t kind, const std::vector<Result> &results, const Bytes &area) {
  Head h{0x4011, tracking, 1, 0, kind};
  if (kind == 3) h.w24 = 5, h.w28 = uint32_t(kClass) << 16;
  Answer a(h);
  uint32_t area_at = 56 + 32 * static_cast<uint32_t>(results.size());
  a.w.u32(area_at).u32(static_cast<uint32_t>(area.size())).u32(static_cast<uint32_t>(results.size())).u32(0);
  for (const Result &r : results) {
    a.w.zeros(16).u32(r.off).u32(r.len);
    a.err(r.err).w.u32(0);
  }
  a.w.bytes(area);
  return a.take();
}

// Invoking an action: the outputs of the results without an error go with the first record,
// each further error gets one of its own.
TEST_F(Responses, InvokeActionAnswers) {
  const Bytes area = {'o', 'n', 'e', 0, 't', 'w', 'o', 0};
  struct {
    const char *what;
    uint16_t kind;
    std::vector<Result> results;
    int want;
    std::vector<uint32_t> outputs;  // per record
    std::vector<uint32_t> errors;
  } cases[] = {
      {"two outputs", 2, {{0, 4, {}}, {4, 4, {}}}, 0, {2}, {0}},
      {"an output and two errors", 2, {{0, 4, {}}, {0, 0, {0x10005}}, {0, 0, {0x10006}}}, 0, {1, 0}, {0x10005, 0x10006}},
      {"a resource action", 3, {{4, 4, {}}}, 0, {1}, {0}},
      {"outputs around an error", 2, {{4, 4, {}}, {0, 0, {0x10005}}, {0, 4, {}}}, 0, {2}, {0x10005}},
      {"a block without an error is an output", 2, {{4, 4, {0, "bad", nullptr, true}}, {0, 4, {}}}, 0, {2}, {0}},
      {"an output beyond the area", 2, {{6, 4, {}}}, KVQ_BODY_DOES_NOT_FIT, {}, {}},
  };
  cc_->rc.rc_props = 0;
  for (auto &c : cases) {
    log_conn_cb *lc = client();
    lc->node_name = "nodeA";
    cmd_trkng_blk_t *ctb = sent(lc);
    ctb->targets[0].cmd_code = 33;
    if (c.kind == 3) resource_cp(ctb);
    EXPECT_EQ(answer(invoke(ctb->index, c.kind, c.results, area)), c.want) << c.what;
    std::vector<Bytes> recs = records(lc);
    ASSERT_EQ(recs.size(), c.outputs.size()) << c.what;
    for (size_t k = 0; k < recs.size(); ++k) {
      const Bytes &r = recs[k];
      EXPECT_EQ(r32(r, 4), 0x80000021u) << c.what;
      EXPECT_EQ(r32(r, 12) & 1, k + 1 == recs.size() ? 1u : 0u) << c.what;
      EXPECT_EQ(r32(r, 32), c.errors[k]) << c.what;
      EXPECT_EQ(r32(r, 84), c.outputs[k]) << c.what;
      EXPECT_STREQ(text_in(r, r32(r, 76)), kClassName) << c.what;
      if (c.kind == 2) {
        EXPECT_STREQ(text_in(r, r32(r, 80)), "nodeA") << c.what;
        EXPECT_EQ(r32(r, 12) & 0x8, 0x8u) << c.what << ": a peer-domain extension";
        uint32_t ext = r32(r, 28);
        EXPECT_EQ(r32(r, ext), kNone) << c.what;
        EXPECT_STREQ(text_in(r, r32(r, ext + 8)), pd_name_sub ? pd_name_sub : "IW") << c.what;
      } else {
        EXPECT_EQ(r32(r, 80), kNone) << c.what;
        EXPECT_EQ(r32(r, 12) & 0x8, 0u) << c.what;
      }
      if (c.outputs[k]) {
        // The results without an error, in order, each with its own offset and length.
        std::vector<Result> outs;
        for (const Result &res : c.results)
          if (!res.err.id) outs.push_back(res);
        ASSERT_EQ(outs.size(), c.outputs[k]) << c.what;
        uint32_t data = r32(r, 20);
        for (uint32_t i = 0; i < c.outputs[k]; ++i) {
          uint32_t off = r32(r, 88 + 8 * i);
          EXPECT_EQ(off, outs[i].off) << c.what;
          EXPECT_EQ(r32(r, 92 + 8 * i), outs[i].len) << c.what;
          EXPECT_STREQ(text_in(r, data + off), reinterpret_cast<const char *>(area.data()) + outs[i].off) << c.what;
        }
      } else {
        EXPECT_EQ(r32(r, 20), kNone) << c.what << ": no data without outputs";
      }
    }
    if (c.want) {
      ctb->session = nullptr;
      ctb->outstanding = 0;
      free_ctb_check(ctb);
    }
    std::free(lc);
  }
}

struct AttrEntry {
  uint32_t index, type, w1, w2;
  Err err;
};
Bytes get_attrs(const Head &h, const std::vector<AttrEntry> &entries, const Bytes &area) {
  Answer a(h);
  uint32_t area_at = 56 + 24 * static_cast<uint32_t>(entries.size());
  a.w.u32(area_at).u32(static_cast<uint32_t>(area.size())).u32(static_cast<uint32_t>(entries.size())).u32(0);
  for (const AttrEntry &e : entries) {
    a.w.u32(e.index).u32(e.type).u32(e.w1).u32(e.w2);
    a.err(e.err).w.u32(0);
  }
  a.w.bytes(area);
  return a.take();
}

class Attributes : public Responses {
 protected:
  void SetUp() override {
    Responses::SetUp();
    cc_->rc.rc_props = 0;
    pattrs_[0].u_ra_name = name0_;
    pattrs_[1].u_ra_name = name1_;
    cc_->rc.u_rc_pattrsC = pattrs_;
    cc_->rc.rc_num_pattrsC = 2;
    cc_->node_ids_attr_id = 1;
  }
  rsrc_pattr_t pattrs_[2]{};
  char name0_[5] = "Size", name1_[8] = "NodeIDs";
};

// Getting attributes: a row per kind of entry, with the attributes the reply lists.
TEST_F(Attributes, GetAnswers) {
  const Bytes area = {'a', 'b', 'c', 0};
  // More attributes than a reply keeps on the stack, and the peer domain's name after them.
  std::vector<AttrEntry> many;
  std::vector<uint32_t> many_listed, many_words;
  for (uint32_t k = 0; k < 20; ++k) {
    many.push_back({0, VN_UINT32, 100 + k, 0, {}});
    many_listed.push_back(0);
    many_words.push_back(100 + k);
  }
  many.push_back({0x7FFFFFFE, VN_CHAR_PTR, kNone, 0, {0x10006}});
  many_listed.push_back(0x7FFFFFFE);
  struct {
    const char *what;
    std::vector<AttrEntry> entries;
    std::vector<uint32_t> listed;  // attribute indexes in the reply
    uint32_t error;                // of the reply
    std::vector<uint32_t> words = {};  // first value words of the listed numbers, when given
  } cases[] = {
      {"more attributes than a few", many, many_listed, 0, many_words},
      {"two values", {{0, VN_UINT32, 7, 0, {}}, {0, VN_CHAR_PTR, 0, 4, {}}}, {0, 0}, 0},
      {"an attribute not permitted: left out", {{0, VN_UINT32, 7, 0, {}}, {1, VN_UINT32, 0, 0, {0x10015}}}, {0}, 0},
      {"a failed attribute: the daemon's error", {{0, VN_UINT32, 7, 0, {}}, {1, VN_UINT32, 0, 0, {0x10005}}}, {}, 0x40006},
      {"the active peer domain: the daemon's value", {{0x7FFFFFFE, VN_CHAR_PTR, kNone, 0, {0x10006}}, {0, VN_UINT32, 7, 0, {}}}, {0, 0x7FFFFFFE}, 0},
      {"an index beyond the class's", {{9, VN_UINT32, 1, 0, {}}}, {9}, 0},
  };
  for (auto &c : cases) {
    log_conn_cb *lc = client();
    cmd_trkng_blk_t *ctb = sent(lc);
    ctb->targets[0].cmd_code = 31;
    testing::internal::CaptureStderr();
    ASSERT_EQ(answer(get_attrs({0x4013, ctb->index}, c.entries, area)), 0) << c.what;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("2610-216 The error 0x00010005 was received when getting the class persistent attribute specified by the ID 1, class VN.TestTypes, resource manager RM0.") != std::string::npos, c.error != 0) << c.what << log;
    std::vector<Bytes> recs = records(lc);
    ASSERT_EQ(recs.size(), 1u) << c.what;
    const Bytes &r = recs[0];
    EXPECT_EQ(r32(r, 32), c.error) << c.what;
    if (c.error) {
      EXPECT_STREQ(text_in(r, r32(r, 40)), "2610-405 Cannot obtain values for %1$d persistent attributes.\n") << c.what;
      EXPECT_EQ(r32(r, 48), 1u) << c.what;
      EXPECT_EQ(r32(r, r32(r, 44) + 8), 1u) << c.what << ": one failed";
      EXPECT_STREQ(text_in(r, r32(r, 76)), kClassName) << c.what;
    }
    ASSERT_EQ(r32(r, 84), c.listed.size()) << c.what;
    for (size_t i = 0; i < c.listed.size(); ++i) {
      uint32_t e = 88 + 24 * static_cast<uint32_t>(i);
      EXPECT_EQ(r32(r, e + 4), c.listed[i]) << c.what;
      const char *want = c.listed[i] == 0 ? "Size" : c.listed[i] == 0x7FFFFFFE ? "ActivePeerDomain" : "locally_undefined_attribute";
      EXPECT_STREQ(text_in(r, r32(r, e)), want) << c.what;
      if (r32(r, e + 8) == VN_CHAR_PTR) {
        const char *value = c.listed[i] == 0x7FFFFFFE ? "" : "abc";  // the cluster name "IW" reads as none
        EXPECT_STREQ(text_in(r, r32(r, 20) + r32(r, e + 16)), value) << c.what;
      }
      if (i < c.words.size()) {
        EXPECT_EQ(r32(r, e + 16), c.words[i]) << c.what << " " << i;
      }
    }
    std::free(lc);
  }
}

// Node identifiers asked for by the daemon come back as node names.
// The records made from a listing's answers share blocks of their reply message. Each keeps
// its own bytes: for two sessions answered in turn, while the replies grow, beside the
// daemon's own records for failed attributes, and once a session's reply has gone and the
// next one starts.
TEST_F(Attributes, ManyAnswersKeepTheirOwnRecords) {
  log_conn_cb *lc[2] = {client(), client()};
  cmd_trkng_blk_t *ctb[2] = {sent(lc[0]), sent(lc[1])};
  for (cmd_trkng_blk_t *c : ctb) c->targets[0].cmd_code = 31;
  auto value = [](int round, int k, int i) {
    return std::to_string(round) + "/" + std::to_string(k) + "/" + std::string(size_t(i % 37), 'v') + std::to_string(i);
  };
  auto failed = [](int i) { return i % 53 == 7; };
  const int n = 300;
  for (int round = 0; round < 2; ++round) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < n; ++i)
      for (int turn = 0; turn < 2; ++turn) {
        // The second round starts with the session answered last: its reply has gone since.
        int k = round ? 1 - turn : turn;
        std::string v = value(round, k, i);
        Bytes area(v.begin(), v.end());
        area.push_back(0);
        Head h{0x4013, ctb[k]->index, uint16_t(round == 1 && i == n - 1 ? 1 : 0)};
        std::vector<AttrEntry> entries = {{0, VN_CHAR_PTR, 0, static_cast<uint32_t>(area.size()), {}}};
        if (failed(i)) entries.push_back({1, VN_UINT32, 0, 0, {0x10005}});
        ASSERT_EQ(answer(get_attrs(h, entries, area)), 0) << round << " " << k << " " << i;
      }
    testing::internal::GetCapturedStderr();
    for (int k = 0; k < 2; ++k) {
      // A record that does not own its memory lies in a block a record of the same message
      // owns: the message frees it, and nothing else does.
      xmit_cb_t *x = lc[k]->reply_cur;
      ASSERT_NE(x, nullptr);
      for (uint32_t i = 2; i < x->slots_used; ++i) {
        if (x->slots[i].capacity) continue;
        const auto *b = static_cast<const uint8_t *>(x->slots[i].buf);
        bool inside = false;
        for (uint32_t j = 2; j < i && !inside; ++j) {
          const auto *o = static_cast<const uint8_t *>(x->slots[j].buf);
          inside = x->slots[j].capacity && b >= o && b + x->slots[i].length <= o + x->slots[j].capacity;
        }
        ASSERT_TRUE(inside) << round << " " << k << " " << i;
      }
      std::vector<Bytes> recs = records(lc[k]);
      ASSERT_EQ(recs.size(), size_t(n)) << round << " " << k;
      for (int i = 0; i < n; ++i) {
        const Bytes &r = recs[size_t(i)];
        ASSERT_EQ(r32(r, 0), r.size()) << round << " " << k << " " << i;
        EXPECT_EQ(r32(r, 8), 4711u) << round << " " << k << " " << i;
        if (failed(i)) {
          EXPECT_EQ(r32(r, 32), 0x40006u) << round << " " << k << " " << i;
          continue;
        }
        ASSERT_EQ(r32(r, 84), 1u) << round << " " << k << " " << i;
        EXPECT_STREQ(text_in(r, r32(r, 88)), "Size") << round << " " << k << " " << i;
        EXPECT_STREQ(text_in(r, r32(r, 20) + r32(r, 88 + 16)), value(round, k, i).c_str()) << round << " " << k << " " << i;
      }
    }
  }
  for (log_conn_cb *l : lc) std::free(l);
}

TEST_F(Attributes, NodeIdentifiersBecomeNodeNames) {
  log_conn_cb *lc = client();
  cmd_trkng_blk_t *ctb = sent(lc);
  ctb->flags |= CTB_F_NODE_ATTR;
  vn::Writer ids(kvqw::kOrder);
  ids.u32(1).u32(0).u64(node_ID);
  Bytes area = ids.take();
  ASSERT_EQ(answer(get_attrs({0x4013, ctb->index}, {{1, VN_UINT64_ARRAY, 0, static_cast<uint32_t>(area.size()), {}}}, area)), 0);
  std::vector<Bytes> recs = records(lc);
  ASSERT_EQ(recs.size(), 1u);
  const Bytes &r = recs[0];
  EXPECT_EQ(r32(r, 88 + 4), 0x7FFFFFFFu);
  EXPECT_EQ(r32(r, 88 + 8), static_cast<uint32_t>(VN_CHAR_PTR_ARRAY));
  uint32_t value = r32(r, 20) + r32(r, 88 + 16);
  EXPECT_EQ(r32(r, value), 1u) << "one name";
  EXPECT_STREQ(text_in(r, value + r32(r, value + 8)), local_node_names[0] ? local_node_names[0] : Unknown_Node_Name);
  std::free(lc);
}

Bytes set_attrs(uint32_t tracking, const Head &head, const std::vector<std::pair<uint32_t, Err>> &entries) {
  Head h = head;
  h.tracking = tracking;
  Answer a(h);
  a.w.u32(static_cast<uint32_t>(entries.size())).u32(0);
  for (const auto &[index, err] : entries) {
    a.w.u32(index).u32(0);
    a.err(err).w.u32(0);
  }
  return a.take();
}

// Setting attributes: the failed attributes with their errors, texts and arguments.
TEST_F(Attributes, SetAnswers) {
  {
    log_conn_cb *lc = client();
    cmd_trkng_blk_t *ctb = sent(lc);
    ASSERT_EQ(answer(set_attrs(ctb->index, {0x4014, 0}, {{0, {}}})), 0);
    std::vector<Bytes> recs = records(lc);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(r32(recs[0], 84), 0u);
    EXPECT_EQ(r32(recs[0], 88 + 20), kNone) << "the one empty entry";
    std::free(lc);
  }
  {
    log_conn_cb *lc = client();
    cmd_trkng_blk_t *ctb = sent(lc);
    ASSERT_EQ(answer(set_attrs(ctb->index, {0x4014, 0}, {{0, {0x10005, "bad %1$s", "arg"}}, {1, {}}, {7, {0x10007, "worse"}}})), 0);
    std::vector<Bytes> recs = records(lc);
    ASSERT_EQ(recs.size(), 1u);
    const Bytes &r = recs[0];
    ASSERT_EQ(r32(r, 84), 2u);
    EXPECT_EQ(r32(r, 88), 0x10005u);
    EXPECT_EQ(r32(r, 88 + 4), kNone) << "no first-failure identifier";
    EXPECT_STREQ(text_in(r, r32(r, 88 + 8)), "bad %1$s");
    EXPECT_EQ(r32(r, 88 + 16), 1u);
    uint32_t args = r32(r, 88 + 12);
    EXPECT_EQ(r32(r, args), static_cast<uint32_t>(CU_ERROR_ARG_CHAR_STR));
    EXPECT_STREQ(text_in(r, r32(r, args + 8)), "arg");
    EXPECT_STREQ(text_in(r, r32(r, 88 + 20)), "Size");
    EXPECT_EQ(r32(r, 112), 0x10007u);
    EXPECT_EQ(r32(r, 112 + 12), kNone) << "no arguments";
    EXPECT_STREQ(text_in(r, r32(r, 112 + 20)), "locally_undefined_attribute");
    EXPECT_STREQ(text_in(r, r32(r, 76)), kClassName);
    std::free(lc);
  }
}

// 0x10016 in a set-attributes answer: only for a resource's last answer of a group; a
// set-by-select group takes the entry back once for a second pass.
TEST_F(Attributes, SetAnswersNotCarriedOut) {
  struct {
    const char *what;
    uint16_t kind;
    uint16_t flags;
    uint32_t flags2;
    int want;
  } refused[] = {
      {"a class control point", 2, 1, 0x20, 218},
      {"not the last answer", 3, 0, 0x20, 218},
      {"no group", 3, 1, 0, 218},
  };
  for (auto &c : refused) {
    cmd_trkng_blk_t *ctb = sent(nullptr);
    ctb->flags2 = c.flags2;
    auto [w24, w28] = resource_cp(ctb);
    Head h{0x4014, 0, c.flags, 0, c.kind, c.kind == 3 ? w24 : kClass, c.kind == 3 ? w28 : 0};
    EXPECT_EQ(answer(set_attrs(ctb->index, h, {{0, {0x10016}}})), c.want) << c.what;
    ctb->outstanding = 0;
    free_ctb_check(ctb);
  }
  cmd_trkng_blk_t *ctb = sent(nullptr);
  ctb->genus = CTB_GENUS_DIRECT;
  ctb->flags2 = 0x20;
  ctb->outstanding = 2;
  ctb->targets[0].outstanding = 2;
  auto [w24, w28] = resource_cp(ctb);
  const uint16_t refs = rec_.refs;
  Head h{0x4014, 0, 1, 0, 3, w24, w28};
  ASSERT_EQ(answer(set_attrs(ctb->index, h, {{0, {0x10016}}})), 0);
  auto *l = static_cast<rsrc_handle_list_t *>(ctb->hlist[0]);
  ASSERT_EQ(l->used, 2u) << "the entry, appended for a second pass";
  EXPECT_EQ(l->entries[1].rhcb, &rec_);
  EXPECT_EQ(l->entries[1].flags, RHCL_F_SECOND_PASS);
  EXPECT_EQ(l->entries[1].hops, 3u);
  EXPECT_EQ(rec_.refs, refs + 1);
  EXPECT_EQ(ctb->outstanding, 2u) << "one more expected, this one completed";
  std::vector<cmd_trkng_blk_t *> routed = take_routed();
  EXPECT_EQ(routed.size(), 1u) << "queued for routing";
  EXPECT_EQ(answer(set_attrs(ctb->index, h, {{0, {0x10016}}})), 218) << "the same entry again";
  h.w24 = (w24 & 0xFFFFFF) | (1u << 24);
  EXPECT_EQ(answer(set_attrs(ctb->index, h, {{0, {0x10016}}})), 218) << "an entry of the second pass";
  ctb->outstanding = 0;
  free_ctb_check(ctb);
}

// A peer's set-by-select group: the records of an entry appended for a second pass carry the
// index of the entry it copies, as the peer numbered them.
TEST_F(Attributes, APeersSecondPassRecordNamesTheEntryItCopies) {
  log_conn_cb *lc = peer();
  cmd_trkng_blk_t *ctb = sent(lc);
  ctb->genus = CTB_GENUS_DIRECT;
  ctb->flags2 = 0x20;
  ctb->outstanding = 3;
  ctb->targets[0].outstanding = 3;
  auto [w24, w28] = resource_cp(ctb);
  auto *l = static_cast<rsrc_handle_list_t *>(ctb->hlist[0]);
  l->entries[1] = l->entries[0];
  l->used = 2;
  Head h{0x4014, 0, 1, 0, 3, (w24 & 0xFFFFFF) | (1u << 24), w28};
  ASSERT_EQ(answer(set_attrs(ctb->index, h, {{0, {0x10016}}})), 0) << "entry 1 goes back";
  take_routed();
  ASSERT_EQ(l->used, 3u);
  EXPECT_TRUE(records(lc).empty());
  h.w24 = (w24 & 0xFFFFFF) | (2u << 24);
  ASSERT_EQ(answer(set_attrs(ctb->index, h, {{0, {}}})), 0) << "its second pass";
  std::vector<Bytes> recs = records(lc);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(r32(recs[0], r32(recs[0], 52) + 8), 1u) << "the entry it copies";
  ctb->session = nullptr;
  ctb->outstanding = 0;
  free_ctb_check(ctb);
  std::free(lc);
}

// A global class's enumerate in a peer domain: handles naming nodes that have left the domain
// are dropped (and logged), the others answered.
TEST_F(Responses, EnumerateDropsStaleGlobalHandles) {
  engine_kit::PeerDomainNodes domain({0x100000001ull});
  cc_->rc.rc_props = 0x8000;
  struct {
    const char *what;
    uint32_t props;
    std::vector<std::pair<uint32_t, uint32_t>> nodes;  // per handle: node id halves, {0, 0}: none
    std::vector<uint32_t> kept;                        // the id words (at 16) answered
  } cases[] = {
      {"a node of the domain and one that left", 0x8000, {{1, 1}, {1, 9}}, {0}},
      {"handles without a node", 0x8000, {{0, 0}, {0, 0}}, {0, 1}},
      {"a class that is not global", 0, {{1, 9}}, {0}},
  };
  testing::internal::CaptureStderr();
  for (auto &c : cases) {
    cc_->rc.rc_props = c.props;
    log_conn_cb *lc = client();
    cmd_trkng_blk_t *ctb = sent(lc);
    Answer a({0x4006, ctb->index});
    a.err({}).w.u32(0).u32(static_cast<uint32_t>(c.nodes.size()));
    for (size_t i = 0; i < c.nodes.size(); ++i) {
      bool with_node = c.nodes[i].first || c.nodes[i].second;
      a.w.u32(kClass | (with_node ? 0x4000 : 0)).u32(c.nodes[i].first).u32(c.nodes[i].second).u32(0).u32(static_cast<uint32_t>(i));
    }
    ASSERT_EQ(answer(a.take()), 0) << c.what;
    std::vector<Bytes> recs = records(lc);
    ASSERT_EQ(recs.size(), 1u) << c.what;
    ASSERT_EQ(r32(recs[0], 80), c.kept.size()) << c.what;
    for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(r32(recs[0], 84 + 20 * static_cast<uint32_t>(i) + 16), c.kept[i]) << c.what;
    std::free(lc);
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("2610-218 Internal error. Error data 32 1 stale global/fixed RH."), std::string::npos) << log;
  EXPECT_EQ(log.find("2610-218", log.find("2610-218") + 1), std::string::npos) << "logged once";
}

// A class that keeps ACLs: its Resource Initial list goes onto each resource it defines; a
// list that cannot be set makes the daemon's answer (2610-437); an undefined resource's list
// is removed.
struct AclStore {
  static inline std::vector<std::pair<uint32_t, uint32_t>> sets;  // {type, handle id word}
  static inline std::vector<uint32_t> unsets;
  static inline int set_result = 0;
};
TEST_F(Responses, DefineSetsTheInitialAcl) {
  const rmd_acl_store saved = rmd_store;
  rmd_store.keeps = [](uint16_t) { return 1; };
  rmd_store.get = [](uint16_t, rsrc_handle_cb *, uint32_t, uint8_t **acl) {
    *acl = static_cast<uint8_t *>(std::malloc(8));
    const uint32_t w[2] = {4, 5};
    std::memcpy(*acl, w, 8);
    return 0;
  };
  rmd_store.set = [](uint16_t, rsrc_handle_cb *b, uint32_t type, uint32_t, const uint8_t *) {
    AclStore::sets.push_back({type, b->rh.id[3]});
    return AclStore::set_result;
  };
  rmd_store.unset = [](uint16_t, rsrc_handle_cb *b) { AclStore::unsets.push_back(b->rh.id[3]); };
  rmd_fetch_class_acls(kClass);
  ASSERT_NE(rmd_class_acl(kClass, 1), nullptr) << "fetched at the class's bind";
  struct {
    const char *what;
    uint16_t code;
    int set_result;
    uint32_t reply_error;
    const char *text;
  } cases[] = {
      {"a define: the list is set", 0x400D, 0, 0, nullptr},
      {"a define whose list cannot be set", 0x400D, 1, 0x4001D,
       "2610-437 The resource was successfully defined but the Resource Initial ACL could not be set.\n"},
      {"an undefine: the list is removed", 0x400E, 0, 0, nullptr},
  };
  for (auto &c : cases) {
    AclStore::sets.clear();
    AclStore::unsets.clear();
    AclStore::set_result = c.set_result;
    log_conn_cb *lc = client();
    cmd_trkng_blk_t *ctb = sent(lc);
    Answer a({c.code, ctb->index});
    a.w.u32(1).u32(0);
    a.handle(42).w.u32(0);
    a.err({}).w.u32(0);
    ASSERT_EQ(answer(a.take()), 0) << c.what;
    if (c.code == 0x400D) {
      ASSERT_EQ(AclStore::sets.size(), 1u) << c.what;
      EXPECT_EQ(AclStore::sets[0], std::make_pair(0u, 42u)) << c.what << ": the resource's list";
    } else {
      EXPECT_EQ(AclStore::unsets, std::vector<uint32_t>{42}) << c.what;
    }
    std::vector<Bytes> recs = records(lc);
    ASSERT_EQ(recs.size(), 1u) << c.what;
    EXPECT_EQ(r32(recs[0], 32), c.reply_error) << c.what;
    EXPECT_EQ(r32(recs[0], 80 + 16), 42u) << c.what;
    EXPECT_STREQ(text_in(recs[0], r32(recs[0], 76)), kClassName) << c.what;
    if (c.text) {
      EXPECT_STREQ(text_in(recs[0], r32(recs[0], 40)), c.text) << c.what;
    }
    std::free(lc);
  }
  // A class list that cannot be read leaves the class none.
  rmd_store.get = [](uint16_t, rsrc_handle_cb *, uint32_t type, uint8_t **acl) {
    if (type == 2) return -1;
    *acl = static_cast<uint8_t *>(std::malloc(8));
    const uint32_t w[2] = {4, 5};
    std::memcpy(*acl, w, 8);
    return 0;
  };
  rmd_fetch_class_acls(kClass);
  for (uint32_t type = 1; type <= 3; ++type) EXPECT_EQ(rmd_class_acl(kClass, type), nullptr) << type;
  rmd_store = saved;
}

// A redirect: a peer's command is answered with the node that serves the resource now; a
// local client's command that may not go on (hops used up, not globalized) is refused for
// this and every later target with 2610-426; a command whose requester went is only completed.
TEST_F(Responses, RedirectAnswers) {
  engine_kit::PeerDomainNodes domain({0x100000001ull, 0x100000002ull});
  cc_->rc.rc_props = 0;
  struct {
    const char *what;
    bool peer, session;
    uint32_t flags;  // of the block
    uint16_t hops;
    uint32_t replies;  // records made
    uint32_t error;    // of each record
    bool batch = false;  // a local batch redirect of a group for one node
  } cases[] = {
      {"a peer's globalized command", true, true, 0x4000, 2, 1, 0},
      {"a local client's command with its hops used up", false, true, 0x4000, 1, 2, 0x40014},
      {"a local client's command not globalized", false, true, 0, 5, 2, 0x40014},
      {"a command whose requester went", false, false, 0x4000, 5, 0, 0},
      {"a peer's globalized batch", true, true, 0x4000, 2, 1, 0, true},
      {"a local client's batch with its hops used up", false, true, 0x4000, 1, 2, 0x40014, true},
      {"a batch whose requester went", false, false, 0x4000, 5, 0, 0, true},
  };
  for (auto &c : cases) {
    log_conn_cb *lc = c.peer ? peer() : client();
    lc->node_name = "n1";
    cmd_trkng_blk_t *ctb = redirectable(c.session ? lc : nullptr, c.flags, c.hops, c.batch ? 0x10 : 0, 2);
    uint32_t index = ctb->index;
    Head h{0x400F, index, static_cast<uint16_t>(c.batch ? 5 : 3)};
    h.node = 0x100000002ull;
    Answer a(h);
    a.err({}).w.u32(0);
    ASSERT_EQ(answer(a.take()), 0) << c.what;
    EXPECT_EQ(ctb_sent_to_rm(m_, index), nullptr) << c.what << ": completed, later targets expecting none";
    std::vector<Bytes> recs = records(lc);
    ASSERT_EQ(recs.size(), c.replies) << c.what;
    for (size_t i = 0; i < recs.size(); ++i) {
      const Bytes &r = recs[i];
      EXPECT_EQ(r32(r, 32), c.error) << c.what;
      EXPECT_EQ(r32(r, 8), 10u + i) << c.what;
      if (c.error) {
        EXPECT_STREQ(text_in(r, r32(r, 40)), "2610-426 The specified resource or resource class is not currently available on node %1$s.\n") << c.what;
      }
      if (c.peer) {
        uint32_t trailer = r32(r, 52);
        uint16_t marks;
        std::memcpy(&marks, r.data() + trailer + 12, 2);
        EXPECT_EQ(marks & 0x6, c.batch ? 0x4 : 0x2) << c.what << ": redirected";
        uint64_t node;
        std::memcpy(&node, r.data() + trailer + 16, 8);
        EXPECT_EQ(node, 0x100000002ull) << c.what;
      }
    }
    std::free(lc);
  }
}

// A redirect's body is not read: a define or undefine redirected with no handle (count 0, as a
// manager that serves none writes it), or any answer redirected with the header alone, goes on
// to the node named instead of closing the manager's connection; an answer that is no redirect
// is still checked.
TEST_F(Responses, ARedirectGoesOnWhateverItsBody) {
  engine_kit::PeerDomainNodes domain({0x100000001ull, 0x100000002ull});
  cc_->rc.rc_props = 0;
  struct {
    const char *what;
    uint16_t code, flags;
    uint32_t flags2;  // of the block
    bool header_only;
    int want;
  } cases[] = {
      {"a define redirected with count 0", 0x400D, 3, 0, false, 0},
      {"an undefine redirected with count 0", 0x400E, 3, 0, false, 0},
      {"a define redirected with the header alone", 0x400D, 3, 0, true, 0},
      {"a class action redirected with the header alone", 0x4011, 3, 0, true, 0},
      {"a single-node group's define batch-redirected with count 0", 0x400D, 5, 0x10, false, 0},
      {"a define answered with count 0", 0x400D, 1, 0, false, 214},
      {"a define answered with the header alone", 0x400D, 1, 0, true, KVQ_BODY_DOES_NOT_FIT},
  };
  for (auto &c : cases) {
    log_conn_cb *lc = client();
    lc->node_name = "n1";
    cmd_trkng_blk_t *ctb = redirectable(lc, 0x4000 | CTB_F_SENT, 5, c.flags2, 1);
    Head h{c.code, ctb->index, c.flags};
    h.node = 0x100000002ull;
    Answer a(h);
    if (!c.header_only) {
      a.w.u32(0).u32(0).zeros(20).u32(0);
      a.err({}).w.u32(0);
    }
    ASSERT_EQ(answer(a.take()), c.want) << c.what;
    EXPECT_TRUE(records(lc).empty()) << c.what;
    std::vector<cmd_trkng_blk_t *> routed = take_routed();
    if (c.want == 0) {
      ASSERT_EQ(routed.size(), 1u) << c.what << ": routed again";
      EXPECT_EQ(reinterpret_cast<uintptr_t>(ctb->select_data), 2u) << c.what << ": the node that serves it";
      EXPECT_EQ(ctb->hops, 4u) << c.what;
    } else {
      EXPECT_TRUE(routed.empty()) << c.what;
    }
    ctb->session = nullptr;
    ctb->outstanding = 0;
    free_ctb_check(ctb);
    std::free(lc);
  }
}

// A local client's globalized command that may still go on is re-targeted at the node that
// serves its class now, with one hop less: nothing is answered, the block is routed again; a
// single command's target and a batch's every target expect one answer less from this manager.
TEST_F(Responses, ALocalClientsRedirectedCommandGoesOn) {
  engine_kit::PeerDomainNodes domain({0x100000001ull, 0x100000002ull});
  cc_->rc.rc_props = 0;
  struct {
    const char *what;
    bool batch;
    uint32_t left;  // answers the block still expects
  } cases[] = {{"a single command", false, 1}, {"a batch for one node", true, 0}};
  for (auto &c : cases) {
    log_conn_cb *lc = client();
    lc->node_name = "n1";
    cmd_trkng_blk_t *ctb = redirectable(lc, 0x4000 | CTB_F_SENT, 5, c.batch ? 0x10 : 0, 2);
    Head h{0x400F, ctb->index, static_cast<uint16_t>(c.batch ? 5 : 3)};
    h.node = 0x100000002ull;
    Answer a(h);
    a.err({}).w.u32(0);
    ASSERT_EQ(answer(a.take()), 0) << c.what;
    EXPECT_TRUE(records(lc).empty()) << c.what;
    std::vector<cmd_trkng_blk_t *> routed = take_routed();
    ASSERT_EQ(routed.size(), 1u) << c.what << ": routed again";
    EXPECT_EQ(routed[0], ctb) << c.what;
    EXPECT_TRUE(ctb->flags & CTB_F_SINGLE_NODE) << c.what;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ctb->select_data), 2u) << c.what << ": the node that serves it";
    EXPECT_EQ(ctb->hops, 4u) << c.what;
    EXPECT_FALSE(ctb->flags & CTB_F_SENT) << c.what;
    EXPECT_EQ(ctb->outstanding, c.left) << c.what;
    EXPECT_EQ(ctb->targets[0].outstanding, 0u) << c.what;
    EXPECT_EQ(ctb->targets[1].outstanding, c.left) << c.what;
    ctb->session = nullptr;
    ctb->outstanding = 0;
    free_ctb_check(ctb);
    std::free(lc);
  }
}

}  // namespace
