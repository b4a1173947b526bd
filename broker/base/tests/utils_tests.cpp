// Element pools, index tables, the busy test and utilisation sampling.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "kvqd.h"
#include "kvqd_utils.h"
#include "test_root.h"

namespace {

// Copies the first four bytes out with memcpy, so an element of whatever type, or one already back
// in its pool, can be read without an aliasing or alignment assumption.
uint32_t eye_of(const void *e) {
  uint32_t w;
  std::memcpy(&w, e, 4);
  return w;
}

// The exact counts hold only if nothing in this process has taken from these three pools before:
// the first allocation must be the one that creates the chunk.
TEST(Pools, ElementsAreReusedLastFreedFirstAndCounted) {
  struct {
    int kind;
    uint32_t eye;
    unsigned per_chunk;
  } cases[] = {{POOL_GENERIC_Q, 0x67716530, 16}, {POOL_NG_RH_REF, 0x6e727230, 16},
               {POOL_NODE_NAME, 0x6e6e6230, 64}};
  for (const auto &c : cases) {
    // Each kind owns two neighbouring counters, elements created and then elements free, hence the
    // factor 2.
    uint32_t *created = &daemon_cntrs[CNT_POOL_BASE + 2 * c.kind];
    uint32_t *free_cnt = created + 1;
    void *a = alloc_element(c.kind);
    EXPECT_EQ(*created, c.per_chunk) << c.kind;
    EXPECT_EQ(*free_cnt, c.per_chunk - 1) << c.kind;
    EXPECT_EQ(eye_of(a), c.eye) << c.kind;
    void *b = alloc_element(c.kind);
    EXPECT_EQ(static_cast<char *>(b) - static_cast<char *>(a), alloc_ctrl_table[c.kind].element_size)
        << "elements are handed out in address order";
    free_element(c.kind, a);
    EXPECT_NE(eye_of(a), c.eye) << "the eye-catcher is cleared on free";
    // Two were taken and one is back: with a chunk of 16 that is 16 - 2 + 1 = 15 free.
    EXPECT_EQ(*free_cnt, c.per_chunk - 1);
    free_element(c.kind, b);
    // b was freed after a, so it comes out first.
    EXPECT_EQ(alloc_element(c.kind), b);
    EXPECT_EQ(alloc_element(c.kind), a);
    free_element(c.kind, a);
    free_element(c.kind, b);
    EXPECT_EQ(*free_cnt, c.per_chunk);
  }
}

// Seventeen is one more than a generic chunk of 16, so 32 are created and 32 - 17 = 15 stay free.
// The numbers come out the same whether the pool starts unused or with one wholly free chunk.
TEST(Pools, AnEmptyPoolGrowsByOneChunk) {
  std::vector<void *> taken;
  std::set<void *> distinct;
  for (int i = 0; i < 17; ++i) {
    taken.push_back(alloc_element(POOL_GENERIC_Q));
    distinct.insert(taken.back());
  }
  EXPECT_EQ(distinct.size(), 17u);
  EXPECT_EQ(daemon_cntrs[CNT_POOL_BASE], 32u);
  EXPECT_EQ(daemon_cntrs[CNT_POOL_BASE + 1], 15u);
  for (void *e : taken) free_element(POOL_GENERIC_Q, e);
  EXPECT_EQ(daemon_cntrs[CNT_POOL_BASE + 1], 32u);
}

TEST(Pools, ASizeSetByTheRecordsModuleIsKept) {
  kvqd_pool_set_size(POOL_RSRC_HANDLE_CB, 60);
  EXPECT_EQ(alloc_ctrl_table[POOL_RSRC_HANDLE_CB].element_size, 64);  // pointer-aligned
  void *e = alloc_element(POOL_RSRC_HANDLE_CB);
  EXPECT_EQ(eye_of(e), 0x72686362u);
  free_element(POOL_RSRC_HANDLE_CB, e);
  EXPECT_EQ(daemon_cntrs[CNT_POOL_BASE + 4], 127u);
}

// Each statement runs in a child process, so the exit ends only the child and this process's pools
// stay as they were.
TEST(PoolsDeath, UnknownKindOrUnsizedPoolEndsTheDaemon) {
  EXPECT_EXIT(alloc_element(9), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(free_element(-1, nullptr), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(alloc_element(POOL_CACHED_PATTR), ::testing::ExitedWithCode(1), "");
}

struct Rec {
  int v;
};

TEST(IndexTables, FreshTableHandsOutLowestFirstAndGrowsBy64) {
  idx_table_t *t = nullptr;
  std::vector<Rec> recs(130);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(save_ptr_get_index(&t, &recs[i]), i);
  EXPECT_EQ(t->capacity, 64u);
  EXPECT_EQ(save_ptr_get_index(&t, &recs[64]), 64);
  EXPECT_EQ(t->capacity, 128u);
  EXPECT_EQ(idx_lookup(t, 64), &recs[64]);
  // Empties all 65 slots, 64 down to 0; the caller's pointer is passed by address so that the last
  // removal can null it.
  for (int i = 64; i >= 0; --i) remove_ptr_for_index(&t, i);
  EXPECT_EQ(t, nullptr);  // the last removal frees the table
  EXPECT_EQ(save_ptr_get_index(&t, &recs[0]), 0);
  remove_ptr_for_index(&t, 0);
}

TEST(IndexTables, FreedSlotsAreReusedLastFreedFirst) {
  idx_table_t *t = nullptr;
  Rec r[5];
  for (int i = 0; i < 3; ++i) save_ptr_get_index(&t, &r[i]);
  remove_ptr_for_index(&t, 1);
  remove_ptr_for_index(&t, 0);
  EXPECT_EQ(idx_lookup(t, 0), nullptr) << "a removed index yields null";
  EXPECT_EQ(idx_lookup(t, 1), nullptr);
  EXPECT_EQ(idx_lookup(t, 2), &r[2]);
  // Index 1 was freed first and 0 last, so 0 is handed out before 1.
  EXPECT_EQ(save_ptr_get_index(&t, &r[3]), 0);
  EXPECT_EQ(save_ptr_get_index(&t, &r[4]), 1);
  // Removing a free slot or one past the capacity changes nothing.
  remove_ptr_for_index(&t, 5);
  remove_ptr_for_index(&t, 64);
  remove_ptr_for_index(&t, 100000);
  // Had a bad index lowered the count, the table would be freed while records were still in it.
  EXPECT_EQ(t->in_use, 3u);
  EXPECT_EQ(idx_lookup(t, 64), nullptr);
  EXPECT_EQ(idx_lookup(nullptr, 0), nullptr);
  for (int i = 0; i < 3; ++i) remove_ptr_for_index(&t, i);
  EXPECT_EQ(t, nullptr);
}

// The same address is stored every time and still gets a new index, as duplicates are not merged.
// The failing save happens in a child process, so the table here still holds exactly 65536 entries
// for the loop that empties it.
TEST(IndexTables, ATableHoldsAt65536Records) {
  idx_table_t *t = nullptr;
  static Rec r;
  for (int i = 0; i < 65536; ++i) save_ptr_get_index(&t, &r);
  EXPECT_EQ(t->capacity, 65536u);
  EXPECT_EXIT(save_ptr_get_index(&t, &r), ::testing::ExitedWithCode(1), "");
  for (int i = 0; i < 65536; ++i) remove_ptr_for_index(&t, i);
  EXPECT_EQ(t, nullptr);
}

TEST(Busy, SendMessageBlocksDecide) {
  static Rec r;
  EXPECT_EQ(daemon_busy(0), 0);  // no send-message block at all
  // A table holds at most 65536 records, so 49152 in use leave 16384 free, the last count that is
  // not busy; the next save leaves 16383, the number the log line carries.
  for (int i = 0; i < 49152; ++i) save_ptr_get_index(&idxctrl_send_msg_blk, &r);
  EXPECT_EQ(daemon_busy(0), 0);  // 16384 free
  save_ptr_get_index(&idxctrl_send_msg_blk, &r);
  testing::internal::CaptureStderr();
  EXPECT_EQ(daemon_busy(0), 1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("2610-218 Internal error. Error data 16383 0 daemon_busy."), std::string::npos) << log;
  EXPECT_EQ(daemon_busy(1), 0);
  // The table is a global, so it must be emptied here or later tests in this process would start
  // under load.
  for (int i = 0; i < 49153; ++i) remove_ptr_for_index(&idxctrl_send_msg_blk, i);
  EXPECT_EQ(idxctrl_send_msg_blk, nullptr);
}

TEST(Utilisation, IntervalsAreSinceTheLastSampleAndFreezeHolds) {
  init_misc();
  get_utilization_stats();
  get_utilization_stats();
  EXPECT_EQ(daemon_cntrs[CNT_INTVL_USR], 0u);
  EXPECT_EQ(daemon_cntrs[CNT_INTVL_SYS], 0u);
  kvqd_flags |= KVQD_F_UTIL_FROZEN;
  uint32_t total = daemon_cntrs[CNT_TOTAL_USR];
  // volatile keeps the compiler from dropping the loop, whose result is never used.
  volatile double x = 0;
  for (int i = 0; i < 30000000; ++i) x = x + i;  // processor time that a sample would see
  get_utilization_stats();
  EXPECT_EQ(daemon_cntrs[CNT_TOTAL_USR], total);
  kvqd_flags &= ~KVQD_F_UTIL_FROZEN;
  get_utilization_stats();
  // The frozen sample must not move the starting point either: time spent while frozen shows up in
  // the first interval after the flag is cleared.
  EXPECT_EQ(daemon_cntrs[CNT_INTVL_USR], daemon_cntrs[CNT_TOTAL_USR] - total);
}

// Compared as unsigned, -1 would be the largest value and sort last; the expected order is -1, 3,
// 5.
TEST(Comparators, SignedFirstWord) {
  int32_t a[] = {5, -1, 3};
  qsort(a, 3, sizeof a[0], kvqd_cmp_attr_id);
  EXPECT_EQ(a[0], -1);
  EXPECT_EQ(a[2], 5);
}

}  // namespace
