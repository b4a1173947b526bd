// Answers to the daemon's commands for a class control point, through a tracking block noted
// as sent to the manager: a row per result that closes the connection or ignores the answer,
// and the reply record a refresh answer makes for the command's session.
#include <gtest/gtest.h>

#include "engine_kit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_engine_later.h"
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
    if (e.id) errs_.push_back({w.size(), e});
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

}  // namespace
