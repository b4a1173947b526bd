// Resource control points: references of handle blocks (index and generation, per manager),
// the bounded table, and the entries of resource bind and unbind answers.
#include <gtest/gtest.h>

#include "engine_kit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_rmdaemon.h"

namespace {

using engine_kit::Engine;

constexpr uint32_t kNone = 0xFFFFFFFF;

// Works against process-wide reference and table state through free functions, so each test starts
// from a reset and hands its blocks back at the end. Bind and unbind answers are delivered as
// coming from rms_[0]; rms_[1] exists to own references that must not resolve for the first
// manager.
class Rcp : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    make_managers(2);
    rcp_reset();
  }
  void TearDown() override {
    // The reset comes before the blocks are freed, so the table is not left pointing at released
    // memory.
    rcp_reset();
    for (rsrc_handle_cb_t *b : blocks_)
      if (b) free_element(POOL_RSRC_HANDLE_CB, b);
    Engine::TearDown();
  }
  // Returns a zeroed block with one reference, the fixture's own. The pointer is also kept in
  // blocks_, and TearDown frees it whatever its refs say, so a test whose calls free a block must
  // null its entry there.
  rsrc_handle_cb_t *block(uint32_t id, uint16_t flags = RHCB_F_BIND_REQ) {
    kvqd_pool_set_size(POOL_RSRC_HANDLE_CB, sizeof(rsrc_handle_cb_t));
    auto *b = static_cast<rsrc_handle_cb_t *>(alloc_element(POOL_RSRC_HANDLE_CB));
    std::memset(b, 0, sizeof *b);
    b->rh.header = 32;
    b->rh.id[0] = id;
    b->flags = flags;
    b->refs = 1;
    blocks_.push_back(b);
    return b;
  }
  // A 0x400B answer of class 32 with these entries {block, reference, index, error id}.
  struct Entry {
    const rsrc_handle_cb_t *b;
    uint32_t ref, index, error;
  };
  // Lays out a 48-byte head, 40 bytes per entry, then a 32-byte error block for each entry that
  // failed. A count other than kNone replaces only the count word, which lets a message claim more
  // entries than it carries.
  static std::vector<uint8_t> bind_answer(std::initializer_list<Entry> entries, uint32_t count = kNone) {
    uint32_t n = static_cast<uint32_t>(entries.size());
    uint32_t errors_at = 48 + 40 * n;
    vn::Writer w(kvqw::kOrder);
    w.u32(kvqw::msg_word(3, 0)).u16(0x400B).u16(1).u32(1).u32(0).u32(0).u16(2).u16(0).u32(32).u32(0).u64(0);
    w.u32(count == kNone ? n : count).zeros(4);
    uint32_t k = 0;  // error blocks so far
    for (const Entry &e : entries) {
      w.bytes(&e.b->rh, 20).u32(e.index).u32(32u << 16).u32(e.ref);
      // Only failed entries advance k. With two entries of which the second failed, errors_at is
      // 48 + 80 = 128 and the second entry points at 128, while the first carries kNone.
      w.u32(e.error ? errors_at + 32 * k++ : kNone).u32(0);
    }
    for (const Entry &e : entries)
      if (e.error) w.u32(e.error).u32(kNone).u32(kNone).u32(0).u32(0).u32(kNone).u16(0).zeros(6);
    std::vector<uint8_t> out = w.take();
    // The size is known only once everything is written, so the first word, written with size 0,
    // is replaced here.
    vn::store_u32(out.data(), kvqw::msg_word(3, static_cast<uint32_t>(out.size())), kvqw::kOrder);
    return out;
  }
  int bind(const std::vector<uint8_t> &m) {
    kvqw::Msg msg{0, 0, static_cast<uint32_t>(m.size()), 3, vn::Reader(m, kvqw::kOrder)};
    return kvqrsp_bind_rcp_entries(rms_[0], rsrc_class_ctrl_ptrs[32], msg);
  }
  // Entries are 16 bytes after a 48-byte head. A nonzero error applies to every index: all entries
  // point at the one error block behind them, at 64 for a single index.
  int unbind(std::initializer_list<uint32_t> indexes, uint32_t error = 0) {
    vn::Writer w(kvqw::kOrder);
    w.u32(0).u16(0x400C).u16(1).zeros(32).u32(static_cast<uint32_t>(indexes.size())).zeros(4);
    for (uint32_t i : indexes) w.u32(i).u32(0).u32(error ? 48 + 16 * static_cast<uint32_t>(indexes.size()) : kNone).u32(0);
    if (error) w.u32(error).u32(kNone).u32(kNone).u32(0).u32(0).u32(kNone).u16(0).zeros(6);
    std::vector<uint8_t> m = w.take();
    kvqw::Msg msg{0, 0, static_cast<uint32_t>(m.size()), 3, vn::Reader(m, kvqw::kOrder)};
    return kvqrsp_unbind_rcp_entries(rms_[0], rsrc_class_ctrl_ptrs[32], msg);
  }
  std::vector<rsrc_handle_cb_t *> blocks_;
};

TEST_F(Rcp, ReferencesResolveOnlyForTheirManagerWhileIssued) {
  rsrc_handle_cb_t *a = block(1);
  uint32_t ref = rcp_issue_ref(rms_[0], a);
  EXPECT_EQ(rcp_resolve_ref(rms_[0], ref), a);
  EXPECT_EQ(rcp_resolve_ref(rms_[1], ref), nullptr) << "another manager";
  // The low 16 bits hold the generation and the high 16 the index, so flipping bit 0 keeps the
  // slot and changes only the generation.
  EXPECT_EQ(rcp_resolve_ref(rms_[0], ref ^ 1), nullptr) << "another generation";
  EXPECT_EQ(rcp_resolve_ref(rms_[0], ref + (1u << 16)), nullptr) << "an index never issued";
  rcp_retire_ref(ref);
  EXPECT_EQ(rcp_resolve_ref(rms_[0], ref), nullptr) << "retired";
  uint32_t again = rcp_issue_ref(rms_[0], block(2));
  EXPECT_EQ(again >> 16, ref >> 16) << "the slot is reused";
  EXPECT_EQ(rcp_resolve_ref(rms_[0], ref), nullptr) << "an old reference stays dead";
}

TEST_F(Rcp, TheTableGrowsOnlySoFar) {
  EXPECT_EQ(rcp_store(32, KVQ_RCP_INDEX_MAX, block(1)), KVQ_RCP_BEYOND_BOUND);
  EXPECT_EQ(rcp_store(32, 0xFFFFFF, block(2)), KVQ_RCP_BEYOND_BOUND) << "the largest index a manager can send";
  rsrc_handle_cb_t *b = block(3);
  // The bound is exclusive: the maximum itself is refused above, one less is accepted.
  EXPECT_EQ(rcp_store(32, KVQ_RCP_INDEX_MAX - 1, b), 0);
  EXPECT_EQ(rcp_at(32, KVQ_RCP_INDEX_MAX - 1), b);
  EXPECT_EQ(b->refs, 2) << "the table holds one";
  EXPECT_EQ(rcp_store(32, KVQ_RCP_INDEX_MAX - 1, block(4)), 211);
  EXPECT_EQ(rcp_at(33, 0), nullptr);
}

TEST_F(Rcp, BindAnswers) {
  rsrc_handle_cb_t *a = block(1), *b = block(2), *c = block(3), *other = block(4);
  uint32_t ra = rcp_issue_ref(rms_[0], a), rb = rcp_issue_ref(rms_[0], b), rc = rcp_issue_ref(rms_[0], c);
  uint32_t r_other = rcp_issue_ref(rms_[1], other);
  // The bound case has to stay last. It uses up ra, and if it ran earlier the mismatched handle
  // would still give 210, but because of the dead reference.
  struct {
    const char *what;
    std::vector<uint8_t> m;
    int result;
  } refused[] = {
      {"empty", bind_answer({}), 207},
      {"count beyond the message", bind_answer({{a, ra, 5, 0}}, 1000), KVQ_BODY_DOES_NOT_FIT},
      {"a reference never issued", bind_answer({{a, 0x7777, 5, 0}}), 210},
      {"another manager's reference", bind_answer({{other, r_other, 5, 0}}), 210},
      {"a handle other than the block's", bind_answer({{b, ra, 5, 0}}), 210},
      {"an index beyond the bound", bind_answer({{a, ra, 0xFFFFFF, 0}}), KVQ_RCP_BEYOND_BOUND},
  };
  for (auto &r : refused) {
    a->flags = RHCB_F_BIND_REQ;
    EXPECT_EQ(bind(r.m), r.result) << r.what;
  }
  ra = rcp_issue_ref(rms_[0], a);  // the bound refusal used it up
  a->flags = RHCB_F_BIND_REQ;
  // One failed entry does not fail the answer: the call returns 0, a is bound at 7 and b is only
  // marked as failed.
  ASSERT_EQ(bind(bind_answer({{a, ra, 7, 0}, {b, rb, 8, 0x10008}})), 0);
  EXPECT_EQ(a->flags, RHCB_F_BOUND);
  EXPECT_EQ(a->token[0], 7u);
  EXPECT_EQ(rcp_at(32, 7), a);
  EXPECT_TRUE(b->flags & RHCB_F_BIND_FAILED);
  EXPECT_EQ(rcp_at(32, 8), nullptr);
  EXPECT_EQ(bind(bind_answer({{a, ra, 7, 0}})), 210) << "a reference answers once";
  c->flags = RHCB_F_BIND_FAILED;
  EXPECT_EQ(bind(bind_answer({{c, rc, 9, 0}})), 208) << "not being bound";
  c->flags |= RHCB_F_BIND_REQ;
  // Getting 217 and not 210 shows that the 208 refusal left rc usable.
  EXPECT_EQ(bind(bind_answer({{c, rc, 9, 0x10008}})), 217) << "failed twice";
  rsrc_handle_cb_t *d = block(5);
  EXPECT_EQ(bind(bind_answer({{d, rcp_issue_ref(rms_[0], d), 7, 0}})), 211) << "index in use";
}

TEST_F(Rcp, UnbindAnswers) {
  rsrc_handle_cb_t *a = block(1, RHCB_F_BOUND), *b = block(2, RHCB_F_BOUND | RHCB_F_UNBIND_REQ);
  ASSERT_EQ(rcp_store(32, 3, a), 0);
  ASSERT_EQ(rcp_store(32, 4, b), 0);
  // Storing raised refs to 2. Dropping the fixture's share makes the table the last holder, so a
  // successful unbind frees the block.
  a->refs = b->refs = 1;  // held by the table alone
  EXPECT_EQ(unbind({}), 207);
  EXPECT_EQ(unbind({99}), 215) << "an index beyond the table";
  EXPECT_EQ(unbind({5}), 215) << "an empty slot";
  EXPECT_EQ(unbind({3}), 209) << "not being unbound";
  // A manager's error leaves the slot filled, which is why the same index can still be unbound
  // next.
  EXPECT_EQ(unbind({4}, 0x10008), 218);
  EXPECT_EQ(unbind({4}), 0);
  EXPECT_EQ(rcp_at(32, 4), nullptr);
  blocks_[1] = nullptr;  // freed by the unbind
}

// A bound resource of a class that keeps ACLs takes its list from the store: none when the
// list is empty, an empty list when it cannot be read.
TEST_F(Rcp, ABoundResourceTakesItsAclFromTheStore) {
  const rmd_acl_store saved = rmd_store;
  // Answers yes for any class, so class 32 counts as one that keeps ACLs.
  rmd_store.keeps = [](uint16_t) { return 1; };
  rmd_store.empty = [] { return static_cast<uint8_t *>(std::calloc(1, 12)); };
  struct {
    const char *what;
    int (*get)(uint16_t, rsrc_handle_cb *, uint32_t, uint8_t **);
    uint32_t want_len;  // of the record's list, kNone: none
  } cases[] = {
      {"a list", [](uint16_t, rsrc_handle_cb *, uint32_t, uint8_t **acl) {
         *acl = static_cast<uint8_t *>(std::malloc(8));
         // The first word is the list's length in bytes, the second its 4 bytes of content.
         const uint32_t w[2] = {4, 5};
         std::memcpy(*acl, w, 8);
         return 0;
       }, 4},
      {"an empty list", [](uint16_t, rsrc_handle_cb *, uint32_t, uint8_t **acl) {
         *acl = static_cast<uint8_t *>(std::calloc(1, 8));
         return 0;
       }, kNone},
      {"a list that cannot be read", [](uint16_t, rsrc_handle_cb *, uint32_t, uint8_t **) { return -1; }, 0},
  };
  uint32_t index = 1;
  for (auto &c : cases) {
    rmd_store.get = c.get;
    rsrc_handle_cb_t *b = block(index);
    uint32_t ref = rcp_issue_ref(rms_[0], b);
    ASSERT_EQ(bind(bind_answer({{b, ref, index, 0}})), 0) << c.what;
    if (c.want_len == kNone) {
      EXPECT_EQ(b->acl, nullptr) << c.what;
    } else {
      ASSERT_NE(b->acl, nullptr) << c.what;
      uint32_t len;
      std::memcpy(&len, b->acl, 4);
      EXPECT_EQ(len, c.want_len) << c.what;
    }
    std::free(b->acl);
    b->acl = nullptr;
    // Earlier blocks stay in the table, so reusing an index would be refused with 211.
    ++index;
  }
  rmd_store = saved;
}

}  // namespace
