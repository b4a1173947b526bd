// Scheduler: rounding, delta-list order, actions held back during a run, the timer's time
// left, disabling through a selector, and the wait queues. The interval timer is replaced by
// a fake so that the tests see what would be armed.
#include <gtest/gtest.h>

#include <vector>

#include "kvqd.h"
#include "kvqd_sched.h"
#include "kvqd_utils.h"
#include "test_root.h"

namespace {
// No time passes unless a test says so: stop reports what was armed, or left_* when set.
struct FakeTimer {
  // Holds for a single stop: fake_stop clears it, so a test has to set it again for each call it
  // wants to influence.
  bool use_left = false;
  long left_sec = 0, left_usec = 0;
  long cur_sec = 0, cur_usec = 0;  // armed now
  std::vector<double> armed;       // every set, in seconds
} fake;

int fake_set(long s, long us) {
  // Joins both parts into seconds, so 2 s and 500000 us are recorded as 2.5.
  fake.armed.push_back(s + us / 1e6);
  fake.cur_sec = s;
  fake.cur_usec = us;
  return 0;
}
int fake_stop(long *s, long *us) {
  *s = fake.use_left ? fake.left_sec : fake.cur_sec;
  *us = fake.use_left ? fake.left_usec : fake.cur_usec;
  // Stopping disarms the timer, so a second stop reports no time left.
  fake.cur_sec = fake.cur_usec = 0;
  fake.use_left = false;
  return 0;
}

std::vector<int> ran;
void rec(uintptr_t a, uintptr_t) { ran.push_back(static_cast<int>(a)); }
void rec1(uintptr_t a) { ran.push_back(static_cast<int>(a)); }
// Schedules itself again with no delay. The limit of ten runs lets drain empty the queue in the
// end.
void again0(uintptr_t a) {
  ran.push_back(static_cast<int>(a));
  if (ran.size() < 10) sched_action(again0, a, 0);
}

// Gives the queue as differences: the first value counts from now and each later one from the
// entry before it.
std::vector<double> delays() {
  double d[64];
  int n = sched_queue_delays(d, 64);
  return std::vector<double>(d, d + n);
}

// Runs every scheduled action, one pass per "signal".
void drain() {
  // The limit of 20 passes keeps a test from hanging if an action goes on rescheduling itself.
  for (int i = 0; i < 20 && !delays().empty(); ++i) sched_process_work_queue();
}

class Sched : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before anything is scheduled, so no real timer is armed.
    sched_timer = {fake_set, fake_stop};
    fake = FakeTimer{};
    ran.clear();
    caught_alrm = 0;
    kvqd_flags = 0;
  }
  void TearDown() override {
    // The queue is global, so what a test leaves behind is run here and its traces cleared.
    drain();
    ran.clear();
  }
};

// Exact halves stay as they are, and zero or negative delays become 0 instead of being rounded up
// to 0.5.
TEST(SchedRound, DelaysGoUpToTheNextHalfSecond) {
  struct {
    double in, out;
  } cases[] = {{2.0, 2.0}, {2.3, 2.5}, {2.5, 2.5}, {2.7, 3.0}, {0.01, 0.5}, {0.5, 0.5},
               {0.51, 1.0}, {0, 0},    {-1.0, 0},  {-2.7, 0},  {120, 120}, {3600.2, 3600.5}};
  for (const auto &c : cases) EXPECT_DOUBLE_EQ(sched_round_delay(c.in), c.out) << c.in;
}

// Unlike a new delay, time left may go down. The turning point is a quarter second: 3.249999 gives
// 3.0 and 3.25 gives 3.5.
TEST(SchedRound, TimeLeftGoesToTheNearestHalfSecond) {
  struct {
    long s, us;
    double out;
  } cases[] = {{3, 200000, 3.0}, {3, 249999, 3.0}, {3, 250000, 3.5}, {3, 600000, 3.5},
               {3, 749999, 3.5}, {3, 750000, 4.0}, {0, 0, 0.0},      {0, 999999, 1.0}};
  for (const auto &c : cases) EXPECT_DOUBLE_EQ(sched_round_left(c.s, c.us), c.out) << c.s << "." << c.us;
}

TEST_F(Sched, DeltaListOrdersByDueTime) {
  sched_action2(rec, 1, 0, 5);
  sched_action2(rec, 2, 0, 2.3);  // 2.5: goes first, the 5 becomes 2.5 after it
  sched_action2(rec, 3, 0, 7);
  // The due times 2.5, 5 and 7 are stored as 2.5, then 5 - 2.5 and 7 - 5.
  EXPECT_EQ(delays(), (std::vector<double>{2.5, 2.5, 2.0}));
  EXPECT_DOUBLE_EQ(fake.armed.back(), 2.5);
  // The fake clock stands still, and a pass treats the first entry as due. The second moves up and
  // the timer is armed with its 2.5.
  sched_process_work_queue();
  EXPECT_EQ(ran, std::vector<int>{2});
  EXPECT_DOUBLE_EQ(fake.armed.back(), 2.5);
  drain();
  EXPECT_EQ(ran, (std::vector<int>{2, 1, 3}));
}

TEST_F(Sched, EqualDelaysRunInOnePassAndALaterOneGoesRightAfterTheFirst) {
  sched_action2(rec, 1, 0, 10);
  sched_action2(rec, 2, 0, 10);
  sched_action2(rec, 3, 0, 10);
  EXPECT_EQ(delays(), (std::vector<double>{10, 0, 0}));
  sched_process_work_queue();
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 2}));  // the third sits right after the first
  EXPECT_TRUE(delays().empty());
}

// In the first case 3.2 s left counts as 3.0. The new action is due after 1.0 and goes in front,
// which leaves 3.0 - 1.0 = 2.0 for the old one. In the second 3.6 counts as 3.5 and leaves 2.5.
TEST_F(Sched, TimeLeftOnTheTimerIsRoundedBeforeInserting) {
  struct {
    long s, us;
    double former_first;
  } cases[] = {{3, 200000, 2.0}, {3, 600000, 2.5}};
  for (const auto &c : cases) {
    sched_action2(rec, 1, 0, 10);
    fake.use_left = true;
    fake.left_sec = c.s;
    fake.left_usec = c.us;
    sched_action2(rec, 2, 0, 1.0);
    EXPECT_EQ(delays(), (std::vector<double>{1.0, c.former_first})) << c.us;
    EXPECT_DOUBLE_EQ(fake.armed.back(), 1.0);
    drain();
  }
}

TEST_F(Sched, ZeroOrNegativeDelayRunsNextTurnWithoutPostponingOthers) {
  sched_action2(rec, 1, 0, 4);
  for (double d : {0.0, -3.0}) {
    caught_alrm = 0;
    kvqd_flags = 0;
    sched_action2(rec, 9, 0, d);
    EXPECT_EQ(caught_alrm, 1) << d;
    EXPECT_TRUE(kvqd_flags & KVQD_F_NO_WAIT) << d;
    std::vector<double> q = delays();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_DOUBLE_EQ(q[0], 0) << d;
    EXPECT_DOUBLE_EQ(q[1], 4) << d;  // the other action keeps its time
    // Removes the immediate action, so the second round again starts with only the action due
    // after 4.
    sched_process_work_queue();
    EXPECT_EQ(ran.back(), 9);
    EXPECT_DOUBLE_EQ(fake.armed.back(), 4);
  }
}

TEST_F(Sched, ActionsAddedDuringARunAreHeldBackToTheNextTurn) {
  sched_action(again0, 7, 0);
  sched_action2(rec, 8, 0, 0);
  sched_process_work_queue();
  EXPECT_EQ(ran, (std::vector<int>{7, 8}));  // rescheduled once, not run again in this pass
  EXPECT_EQ(delays(), std::vector<double>{0});
  EXPECT_EQ(caught_alrm, 1);  // the held-back action is due: next turn without a signal
  sched_process_work_queue();
  EXPECT_EQ(ran, (std::vector<int>{7, 8, 7}));
}

TEST_F(Sched, SelectorZeroDisablesButKeepsTheEntry) {
  sched_action2(rec, 1, 0, 5);
  sched_action2(rec, 2, 0, 6);
  sched_action(rec1, 3, 7);
  std::vector<uintptr_t> offered;
  // A lambda converts to a plain function pointer only without captures, so it reaches the local
  // vector through this static pointer.
  static std::vector<uintptr_t> *seen;
  seen = &offered;
  sched_execute_action_now(
      rec, [](const void *, uintptr_t a1, uintptr_t, uintptr_t) -> int {
        seen->push_back(a1);
        return a1 == 1 ? 0 : 1;
      },
      0);
  EXPECT_EQ(offered, (std::vector<uintptr_t>{1, 2}));  // the one-argument action is not rec
  // The disabled entry stays in the list, because the delays of later entries count from it.
  EXPECT_EQ(delays().size(), 3u);
  drain();
  // Action 1 is missing: its turn came, but nothing ran.
  EXPECT_EQ(ran, (std::vector<int>{2, 3}));
}

TEST_F(Sched, EntriesComeFromAFreeListGrownSixteenAtATime) {
  uint32_t made = daemon_cntrs[CNT_SCHED_Q];
  std::vector<wwq_t *> taken;
  for (int i = 0; i < 17; ++i) taken.push_back(alloc_wwq());
  EXPECT_GE(daemon_cntrs[CNT_SCHED_Q], made + 16);
  EXPECT_EQ(daemon_cntrs[CNT_SCHED_Q] % 16, 0u);
  for (wwq_t *e : taken) free_wwq(e);
}

struct Woken {
  void *obj;
  int kind;
  intptr_t result;
};
std::vector<Woken> woken;
void on_wake(void *o, int k, intptr_t r) { woken.push_back({o, k, r}); }

TEST_F(Sched, WakeupByKindOrAnyKind) {
  // Only the addresses of these matter, as keys for the wait queue; their values are not read.
  int a, b;
  woken.clear();
  sched_wait(on_wake, &a, 1);
  sched_wait(on_wake, &a, 2);
  sched_wait(on_wake, &b, 1);
  sched_wakeup(&a, 2, 42);
  EXPECT_TRUE(kvqd_flags & KVQD_F_AWAKE);
  sched_process_awake_queue();
  // The waiter on the same object with kind 1 and the one on the other object are still asleep.
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].kind, 2);
  EXPECT_EQ(woken[0].result, 42);
  EXPECT_FALSE(kvqd_flags & KVQD_F_AWAKE);
  // A kind of -1 matches any, so this reaches the remaining waiter of kind 1.
  sched_wakeup(&a, -1, 5);
  sched_cancel_wait(&b, -1);
  sched_wakeup(&b, -1, 6);  // cancelled: nothing left to wake
  sched_process_awake_queue();
  ASSERT_EQ(woken.size(), 2u);
  EXPECT_EQ(woken[1].obj, &a);
  EXPECT_EQ(woken[1].kind, 1);
}

TEST_F(Sched, InstanceWaitersWakeWhenTheirValuesArePresent) {
  uint32_t present[2] = {0x1, 0};
  rsrc_inst_t ri{};
  ri.ri_present = present;
  ri.ri_present_bytes = 8;
  // Bits stand for values over two 32-bit words, hence the 8 bytes above. The first need is
  // covered by the 0x1 present; the second also lacks bit 1 of the first word and bit 0 of the
  // second.
  uint32_t need_a[2] = {0x1, 0}, need_b[2] = {0x3, 0x1};
  int cmd_a, cmd_b;
  sched_wait_ri(&ri, &cmd_a, need_a, 0);
  sched_wait_ri(&ri, &cmd_b, need_b, 0);
  EXPECT_EQ(ri.ri_wait_flags & 1, 1);
  sched_wakeup_ri(&ri, 0);
  EXPECT_TRUE(kvqd_flags & KVQD_F_QRY_AWAKE);
  ASSERT_NE(ri.ri_wait_head, nullptr);
  EXPECT_EQ(ri.ri_wait_head->u.ri.cmd, &cmd_b);  // b still misses values
  // Head and tail are the same entry, so exactly one waiter is left. Bit 0 of the flags stays set
  // for as long as there is one.
  EXPECT_EQ(ri.ri_wait_head, ri.ri_wait_tail);
  EXPECT_EQ(ri.ri_wait_flags & 1, 1);
  // A nonzero second argument wakes the waiter although its values are still missing.
  sched_wakeup_ri(&ri, 1);
  EXPECT_EQ(ri.ri_wait_head, nullptr);
  EXPECT_EQ(ri.ri_wait_tail, nullptr);
  EXPECT_EQ(ri.ri_wait_flags & 1, 0);
  sched_process_qry_awake_queue();
  EXPECT_FALSE(kvqd_flags & KVQD_F_QRY_AWAKE);
}

}  // namespace
