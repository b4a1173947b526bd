// Get-ACL and set-ACL commands answered by the daemon: the requests read from a block (its
// own slots, another node's command group), and the answers per resource and per class.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <tuple>

#include "cmd_testkit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_rmdaemon.h"
#include "kvqd_utils.h"
#include "vn/bytes.h"

using namespace cmdtest;

namespace {

constexpr uint16_t kGet = 0x4019, kSet = 0x401A;

// Builds one command in host byte order: a length word, the code, a zero half word, the type, and
// for a set the ACL's length word and bytes. A get is 12 bytes padded to 16; a set with a 4-byte
// ACL is 20 padded to 24. A negative acl_len means the true size, so passing 4000 makes the
// command claim more ACL than it carries.
std::vector<uint8_t> request(uint16_t code, uint32_t type, std::vector<uint8_t> acl = {}, int32_t acl_len = -1) {
  vn::Writer w(vn::host_order());
  w.u32(0).u16(code).u16(0).u32(type);
  if (code == kSet) w.u32(acl_len < 0 ? static_cast<uint32_t>(acl.size()) : static_cast<uint32_t>(acl_len)).bytes(acl);
  w.align(8);
  std::vector<uint8_t> out = w.take();
  // The total is known after padding, so it overwrites the zero written first.
  vn::store_u32(out.data(), static_cast<uint32_t>(out.size()), vn::host_order());
  return out;
}

// Another node's command group in one buffer: 56 header bytes, an offset per command.
std::vector<uint8_t> group(const std::vector<std::vector<uint8_t>> &cmds, uint32_t bad_offset = 0) {
  // With two 24-byte commands the offset table ends at 56 + 16 = 72, so the offsets are 72 and 96.
  // A nonzero bad_offset replaces each of them while the commands stay where they were.
  vn::Writer w(vn::host_order());
  w.zeros(56);
  uint32_t at = 56 + 8 * static_cast<uint32_t>(cmds.size());
  for (const auto &c : cmds) {
    w.u32(bad_offset ? bad_offset : at).u32(0);
    at += static_cast<uint32_t>(c.size());
  }
  for (const auto &c : cmds) w.bytes(c);
  return w.take();
}

// What the fake ACL store was asked to write; which call of set fails.
struct Store {
  std::vector<std::tuple<uint16_t, void *, uint32_t, std::vector<uint8_t>>> sets;
  // Calls are counted from 0 and rejected ones count too, so 1 rejects the second call and -1
  // rejects none.
  int fail_set_call = -1, calls = 0;
};
Store store;

class RmDaemon : public ::testing::Test {
 protected:
  Session s{22, LCCB_F_SCOPE_LOCAL};
  void SetUp() override {
    install_classes(standard_classes());
    reset_recording();
    store = Store{};
    // Both hooks are set again before each test, so a test may replace one without affecting the
    // next.
    rmd_store.set = [](uint16_t cls, rsrc_handle_cb *rhcb, uint32_t type, uint32_t len, const uint8_t *acl) {
      if (store.calls++ == store.fail_set_call) return -1;
      // acl points at its length word, so the recorded copy is 4 + len bytes. A rejected call
      // returns earlier and leaves no record.
      store.sets.emplace_back(cls, rhcb, type, std::vector<uint8_t>(acl, acl + 4 + len));
      return 0;
    };
    // Hands back a heap buffer holding the length word 4 and then four bytes with the value 0x77.
    rmd_store.get = [](uint16_t, rsrc_handle_cb *, uint32_t, uint8_t **acl) {
      *acl = static_cast<uint8_t *>(std::malloc(8));
      uint32_t len = 4, v = 0x77;
      std::memcpy(*acl, &len, 4);
      std::memcpy(*acl + 4, &v, 4);
      return 0;
    };
  }
  void TearDown() override {
    EXPECT_EQ(overruns, 0);
    clear_classes();
  }
  // A block of n targets with the commands in its slots (or as one group), class C_FS.
  cmd_trkng_blk_t *block(const std::vector<std::vector<uint8_t>> &cmds, uint16_t client_code, bool peer = false,
                         std::vector<uint8_t> grp = {}) {
    // The number of commands sets the number of targets, even when grp supplies the bytes. Slot 0
    // is kept apart from the commands, hence n + 1 slots: command i goes to slot i + 1, while a
    // group from another node goes whole into slot 0.
    uint32_t n = static_cast<uint32_t>(cmds.size());
    cmd_trkng_blk_t *c = alloc_ctb(n, nullptr, 0, nullptr, peer ? CTB_F_FROM_PEER : 0, "C");
    c->session = &s.lc;
    c->class_id = C_FS;
    c->cmd_buf = alloc_xcb(nullptr, n + 1, 64, -1);
    if (peer) {
      std::vector<uint8_t> g = grp.empty() ? group(cmds) : grp;
      // A group can outgrow the slot's first buffer, so the buffer is resized and its capacity
      // updated before the copy.
      c->cmd_buf->slots[0].buf = std::realloc(c->cmd_buf->slots[0].buf, g.size());
      c->cmd_buf->slots[0].capacity = static_cast<uint32_t>(g.size());
      std::memcpy(c->cmd_buf->slots[0].buf, g.data(), g.size());
      c->cmd_buf->slots[0].length = static_cast<uint32_t>(g.size());
      c->cmd_buf->slots_used = 1;
    } else {
      for (uint32_t i = 0; i < n; ++i) {
        std::memcpy(c->cmd_buf->slots[i + 1].buf, cmds[i].data(), cmds[i].size());
        c->cmd_buf->slots[i + 1].length = static_cast<uint32_t>(cmds[i].size());
      }
      c->cmd_buf->slots_used = n + 1;
    }
    for (uint32_t i = 0; i < n; ++i) {
      c->targets[i].cmd_code = client_code;
      c->targets[i].reply_id = 0x100 + i;
    }
    return c;
  }
  // Resources as the first handle list: each target expects one answer per resource.
  std::vector<rsrc_handle_cb_t *> resources(cmd_trkng_blk_t *c, int n) {
    auto *l = alloc_rhcl(static_cast<uint32_t>(n));
    std::vector<rsrc_handle_cb_t *> out;
    // The pool's element size has to be set before an element is taken, because the memset below
    // writes a whole control block.
    kvqd_pool_set_size(POOL_RSRC_HANDLE_CB, sizeof(rsrc_handle_cb_t));
    for (int i = 0; i < n; ++i) {
      auto *b = static_cast<rsrc_handle_cb_t *>(alloc_element(POOL_RSRC_HANDLE_CB));
      // Zeroing also leaves acl null, which the set test relies on for the rejected resource.
      std::memset(b, 0, sizeof *b);
      b->rh = {C_FS, {static_cast<uint32_t>(i + 1), 0, 0, 0}};
      // The second reference lets a test look at a resource after the block and its list are gone;
      // the test gives it back with rhcb_drop.
      b->refs = 2;  // the list's and the test's
      l->entries[i].rhcb = b;
      out.push_back(b);
    }
    l->used = static_cast<uint32_t>(n);
    l->owner = c;
    c->hlist[0] = l;
    // The two counts must agree: one target with three resources waits for 3 answers, and so does
    // the block.
    for (uint32_t t = 0; t < c->target_count; ++t) c->targets[t].outstanding = static_cast<uint32_t>(n);
    c->outstanding = c->target_count * static_cast<uint32_t>(n);
    return out;
  }
  // Completes the pending response, then returns a copy of all replies recorded since SetUp. A
  // second call in the same test therefore still has the earlier ones in front.
  std::vector<Reply> answers() {
    vqp_complete_response(&s.lc);
    return replies;
  }
};

TEST_F(RmDaemon, RequestsAreReadOnlyWhenTheyHoldTogether) {
  std::vector<uint8_t> acl = {4, 0, 0, 0, 1, 2, 3, 4};
  struct {
    const char *what;
    std::vector<uint8_t> cmd;
    bool class_level, peer;
    int result;
  } cases[] = {
      {"get of a resource", request(kGet, 0), false, false, 0},
      {"set of a class list", request(kSet, 2, acl), true, false, 0},
      {"from another node", request(kSet, 0, acl), false, true, 0},
      {"an ACL longer than its command", request(kSet, 0, acl, 4000), false, false, -1},
      {"the same from another node", request(kSet, 0, acl, 4000), false, true, -1},
      {"an unknown ACL type", request(kGet, 5), true, false, -1},
      {"a resource ACL at class level", request(kGet, 0), true, false, -1},
      {"a class list at resource level", request(kGet, 3), false, true, -1},
      {"another code", request(0x4013, 0), false, false, -1},
  };
  for (auto &c : cases) {
    // The client code is 63 for sets as well, so the expected results follow from the command's
    // own code, type and lengths, and the level asked for.
    cmd_trkng_blk_t *b = block({c.cmd}, 63, c.peer);
    rmd_request r;
    EXPECT_EQ(rmd_read_request(b, 0, c.class_level, &r), c.result) << c.what;
    EXPECT_EQ(rmd_read_request(b, 1, c.class_level, &r), -1) << c.what << ": no second target";
    free_block(b);
  }
  // A group whose offset leaves it, or whose command's length does.
  for (uint32_t off : {5000u, 0xFFFFFFF8u, 60u}) {
    cmd_trkng_blk_t *b = block({request(kGet, 0)}, 63, true, group({request(kGet, 0)}, off));
    rmd_request r;
    EXPECT_EQ(rmd_read_request(b, 0, 0, &r), -1) << off;
    free_block(b);
  }
}

TEST_F(RmDaemon, SetOnThreeResourcesWhereTheStoreRejectsTheSecond) {
  std::vector<uint8_t> acl = {4, 0, 0, 0, 9, 0, 0, 0};  // its length word, then the ACL
  cmd_trkng_blk_t *b = block({request(kSet, 0, {9, 0, 0, 0})}, 66);
  std::vector<rsrc_handle_cb_t *> rs = resources(b, 3);
  // Counted from 0, so this hits the second resource; the third must still be written and
  // answered.
  store.fail_set_call = 1;
  rmd_direct(b);  // answers everything: the block is released
  std::vector<Reply> a = answers();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].error, 0u);
  EXPECT_EQ(a[1].error, 0x4001Fu);
  EXPECT_EQ(a[1].text, "[213]") << "2610-439";
  EXPECT_EQ(a[2].error, 0u);
  EXPECT_EQ(a[2].flag_word & RSP_F_FINAL, RSP_F_FINAL) << "the last answer is final";
  EXPECT_EQ(a[0].flag_word & RSP_F_FINAL, 0u);
  ASSERT_NE(rs[0]->acl, nullptr);
  EXPECT_EQ(std::memcmp(rs[0]->acl, acl.data(), acl.size()), 0);
  EXPECT_EQ(rs[1]->acl, nullptr) << "the rejected one keeps what it had";
  EXPECT_NE(rs[2]->acl, nullptr);
  for (rsrc_handle_cb_t *r : rs) rhcb_drop(r);
}

TEST_F(RmDaemon, GetAnswersWithTheStoredAclAndAFailedReadWithItsCode) {
  cmd_trkng_blk_t *b = block({request(kGet, 0)}, 63);
  std::vector<rsrc_handle_cb_t *> rs = resources(b, 2);
  rs[1]->flags = 0;
  static_cast<rsrc_handle_list_t *>(b->hlist[0])->entries[1].flags = RHCL_F_ACCESS_DENIED;
  // Raises the target's count from 2 to 3, so the one answer sent here cannot use it up.
  ++b->targets[0].outstanding;  // the denied entry is answered elsewhere
  rmd_direct(b);
  std::vector<Reply> a = answers();
  ASSERT_EQ(a.size(), 1u) << "the denied entry is skipped";
  EXPECT_EQ(a[0].error, 0u);
  uint32_t len;
  // The length word found at byte 108 of the reply is the 4 that the fake get wrote.
  std::memcpy(&len, a[0].bytes.data() + 108, 4);
  EXPECT_EQ(len, 4u);
  free_block(b);  // still waits for the denied entry's answer
  rmd_store.get = [](uint16_t, rsrc_handle_cb *, uint32_t, uint8_t **) { return -1; };
  b = block({request(kGet, 0)}, 63);
  std::vector<rsrc_handle_cb_t *> more = resources(b, 1);
  rmd_direct(b);
  a = answers();
  // The first answer is still recorded, so the failed read is at index 1.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].error, 0x4001Eu);
  EXPECT_EQ(a[1].text, "[212]") << "2610-438";
  for (rsrc_handle_cb_t *r : rs) rhcb_drop(r);
  rhcb_drop(more[0]);
}

TEST_F(RmDaemon, AnEmptyAclLeavesNoCopyAndAGoneRequesterGetsNoAnswer) {
  // Empty here does not mean a zero length: the command carries a 4-byte ACL whose bytes are all
  // zero.
  cmd_trkng_blk_t *b = block({request(kSet, 0, {0, 0, 0, 0})}, 66);
  std::vector<rsrc_handle_cb_t *> rs = resources(b, 1);
  // An earlier copy is planted so that the null checked at the end shows it was removed, not that
  // it was never there.
  rs[0]->acl = static_cast<uint8_t *>(std::malloc(8));
  b->session = nullptr;
  rmd_direct(b);
  EXPECT_EQ(s.lc.reply_cur, nullptr) << "no reply begun";
  EXPECT_TRUE(std::vector<Reply>(replies).empty());
  EXPECT_EQ(store.sets.size(), 1u) << "the store is still written";
  EXPECT_EQ(rs[0]->acl, nullptr);
  rhcb_drop(rs[0]);
}

TEST_F(RmDaemon, ClassLevelFromAnotherNodeWithABadTargetAnswersItsFailure) {
  std::vector<uint8_t> acl = {4, 0, 0, 0, 5, 0, 0, 0};
  std::vector<std::vector<uint8_t>> cmds = {request(kSet, 3, {5, 0, 0, 0}), request(kSet, 9, {5, 0, 0, 0})};
  cmd_trkng_blk_t *b = block(cmds, 67, true);
  // There is no handle list at class level, so each target expects a single answer and the counts
  // are set by hand.
  b->targets[0].outstanding = b->targets[1].outstanding = 1;
  b->outstanding = 2;
  rmd_direct(b);
  std::vector<Reply> a = answers();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].error, 0u);
  EXPECT_EQ(a[1].error, 0x4001Fu) << "type 9";
  ASSERT_NE(rmd_class_acl(C_FS, 3), nullptr);
  EXPECT_EQ(std::memcmp(rmd_class_acl(C_FS, 3), acl.data(), acl.size()), 0);
  // Type 3 was set, and the list of another type in the same class must stay unset.
  EXPECT_EQ(rmd_class_acl(C_FS, 1), nullptr);
}

}  // namespace
