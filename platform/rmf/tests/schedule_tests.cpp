// The framework's timers and locks: RMSchedule's order and harmless removals, RMCallback's clean-up,
// RMMonitor's grouping, cadence and one report at a time per control point.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "vn/rmf_core.h"
#include "vn/rmf_schedule.h"

using namespace vorn_rmf;
using namespace vorn_rmf::core;

namespace {

struct timespec in_ms(int ms) {
  struct timespec t = RMSchedule::getCurrentTime();
  t.tv_nsec += long(ms % 1000) * 1000000;
  t.tv_sec += ms / 1000 + t.tv_nsec / 1000000000;
  t.tv_nsec %= 1000000000;
  return t;
}

struct Log {
  std::mutex m;
  std::vector<int> seen;
  void add(int v) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(v);
  }
  std::vector<int> get() {
    std::lock_guard<std::mutex> g(m);
    return seen;
  }
};

struct Mark {
  Log* log;
  int v;
};
void mark(void* a) {
  auto* m = static_cast<Mark*>(a);
  m->log->add(m->v);
}
void throws(void*) { throw std::runtime_error("scheduled failure"); }

struct Slow {
  std::atomic<bool> started{false}, done{false};
};
void slow(void* a) {
  auto* s = static_cast<Slow*>(a);
  s->started = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s->done = true;
}

template <typename P>
bool eventually(P p, int ms = 5000) {
  for (int i = 0; i < ms / 10 && !p(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return p();
}

TEST(RmfSchedule, DueOrderTiesInInsertionOrderAndHarmlessRemovals) {
  RMSchedule s;
  Log log;
  Mark m[5] = {{&log, 1}, {&log, 2}, {&log, 3}, {&log, 4}, {&log, 5}};
  struct timespec later = in_ms(150), past = in_ms(-5000);
  s.addOperation("b", mark, &m[1], &later);
  s.addOperation("c", mark, &m[2], &later);  // same due time: after b
  RMScheduleHandle gone = s.addOperation("d", mark, &m[3], &later);
  s.addOperation("fails", throws, nullptr, &past);  // traced; the schedule goes on
  s.addOperation("a", mark, &m[0], &past);
  EXPECT_EQ(s.removeOperation(gone), 0);
  ASSERT_TRUE(eventually([&] { return log.get().size() >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.get(), (std::vector<int>{1, 2, 3}));
  // Removing what ran, what was removed, 0 or a handle never given: 1, nothing happens.
  EXPECT_EQ(s.removeOperation(gone), 1);
  EXPECT_EQ(s.removeOperation(0), 1);
  EXPECT_EQ(s.removeOperation(999999), 1);
}

TEST(RmfSchedule, RemoveAndWaitWaitsForTheRunningOperation) {
  RMSchedule s;
  Slow op;
  RMScheduleHandle h = s.addOperation("slow", slow, &op, nullptr);
  ASSERT_TRUE(eventually([&] { return op.started.load(); }));
  EXPECT_EQ(s.removeOperation(h), 1);  // running: not pending, does not wait
  EXPECT_FALSE(op.done.load());
  EXPECT_EQ(s.removeAndWait(h), 1);
  EXPECT_TRUE(op.done.load());
  // A class that never scheduled anything removes handle 0 while the schedule is idle.
  EXPECT_EQ(s.removeAndWait(0), 1);
}

std::atomic<int> callbacks{0};
struct Counting : RMCallback {
  void callback(void*) override { ++callbacks; }
};

TEST(RmfSchedule, CallbackObjectsTakeTheirOperationsWithThem) {
  RMSchedule s;
  struct timespec t = in_ms(300);
  {
    Counting c;
    s.addOperation("cb", &c, nullptr, nullptr);
    s.addOperation("cb later", &c, nullptr, &t);
    ASSERT_TRUE(eventually([&] { return callbacks.load() == 1; }));
  }  // the later one goes with the object: nothing reaches a destroyed callback
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(callbacks.load(), 1);
}

struct Cp : RMControlPoint {
  std::mutex m;
  std::vector<std::vector<int32_t>> calls;
  std::atomic<int> inside{0}, most{0};
  int sleepMs = 0;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, RMAttributeValueResponse* rsp) override {
    EXPECT_EQ(rsp, nullptr);
    int now = ++inside;
    most = std::max(most.load(), now);
    {
      std::lock_guard<std::mutex> g(m);
      calls.emplace_back(ids, ids + n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    --inside;
  }
  bool isResource() const override { return true; }
  uint16_t classIdOf() const override { return 32; }
  bool boundNow() const override { return true; }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return calls.size();
  }
};

TEST(RmfMonitor, GroupsFlaggedEntriesReportsOncePerIntervalAndStopsOnRemove) {
  RMMonitor mon;
  Cp a, b;
  EXPECT_THROW(mon.add(&a, 0, 1, 0), vorn_base::CErrorException);
  auto t0 = std::chrono::steady_clock::now();
  mon.add(&a, 1, 1, 0x1);
  mon.add(&a, 1, 2, 0x1);  // due together with 1 and flagged: one call
  mon.add(&b, 1, 5, 0);
  mon.add(&b, 1, 6, 0);    // flags 0: alone
  ASSERT_TRUE(eventually([&] { return a.count() >= 1 && b.count() >= 2; }));
  // The first report one interval after add, not before.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  {
    std::lock_guard<std::mutex> g(a.m);
    EXPECT_EQ(a.calls[0], (std::vector<int32_t>{1, 2}));
  }
  {
    std::lock_guard<std::mutex> g(b.m);
    EXPECT_EQ(b.calls[0].size() + b.calls[1].size(), 2u);
  }
  mon.removeAll(&a);
  mon.remove(&b, 5);
  mon.remove(&b, 77);  // unknown: nothing
  mon.waitIdle(&a);
  mon.waitIdle(&b);
  size_t aNow = a.count(), bNow = b.count();
  ASSERT_TRUE(eventually([&] { return b.count() > bNow; }, 3000));
  EXPECT_EQ(a.count(), aNow);
  std::lock_guard<std::mutex> g(b.m);
  for (size_t i = bNow; i < b.calls.size(); ++i) EXPECT_EQ(b.calls[i], std::vector<int32_t>{6});
}

TEST(RmfMonitor, NeverTwoReportsOfOneControlPointAtOnce) {
  RMMonitor mon;
  Cp slowCp;
  slowCp.sleepMs = 1500;  // longer than the interval: rounds are skipped, not stacked
  mon.add(&slowCp, 1, 1, 0);
  mon.add(&slowCp, 1, 2, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(slowCp.most.load(), 1);
  mon.removeAll(&slowCp);
  mon.waitIdle(&slowCp);
  EXPECT_EQ(slowCp.inside.load(), 0);
}

}  // namespace

namespace {

// The version-update locks: re-entrant for their holders, an upgrade refused instead of a
// deadlock, an exclusive hold waits for other threads' shared ones.
TEST(RmfVerUpdLocks, ReentryUpgradeAndWaiting) {
  RMReentrantRwLock l;
  l.lockShared();
  l.lockShared();  // shared re-entry
  EXPECT_THROW(l.lockExclusive(), vorn_rmf::RMOperError);
  l.unlock();
  l.unlock();
  l.lockExclusive();
  l.lockExclusive();  // exclusive re-entry
  l.lockShared();     // shared inside the own exclusive hold
  l.unlock();
  l.unlock();
  l.unlock();

  std::atomic<bool> got{false};
  l.lockShared();
  std::thread t([&] {
    l.lockExclusive();
    got = true;
    l.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  l.unlock();
  t.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
