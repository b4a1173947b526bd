// Answers to the daemon's commands for a class control point, through a tracking block noted
// as sent to the manager: a row per result that closes the connection or ignores the answer,
// and the reply record a refresh answer makes for the command's session.
#include <gtest/gtest.h>

#include "engine_kit.h"
#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_engine_later.h"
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
    return lc;
  }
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
