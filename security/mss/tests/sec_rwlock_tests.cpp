// The lock's orderings, each forced with threads that wait at known points: a thread is known
// to wait for the write hold once `writers` counts it, and holds are recorded in order.
#include "vn/sec_rwlock.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A lock for one test. The counters are read under the lock's own mutex, since the lock calls
// change them under it. A test has to join its threads before this goes out of scope, because the
// destructor destroys the mutex and conditions they use.
struct Lock {
  sec_rwlock_desc l;
  Lock() { sec__lock_init(&l); }
  ~Lock() { sec__lock_destroy(&l); }
  int count() {
    pthread_mutex_lock(&l.mutex);
    int c = l.count;
    pthread_mutex_unlock(&l.mutex);
    return c;
  }
  int writers() {
    pthread_mutex_lock(&l.mutex);
    int w = l.writers;
    pthread_mutex_unlock(&l.mutex);
    return w;
  }
};

// Waits (bounded) until `pred` holds.
template <typename P>
bool eventually(P pred) {
  // At most 5000 sleeps of 1 ms, so about five seconds or somewhat more; the call after the loop
  // gives the predicate one last chance after the final sleep.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

struct Log {
  std::mutex m;
  std::vector<std::string> v;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    v.push_back(s);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(m);
    return v;
  }
};

TEST(SecRwlock, WaitingWriterGoesBeforeLaterReader) {
  Lock k;
  Log log;
  // Three parties: both readers and the test thread. Nobody passes until both read holds are
  // taken, which makes the count of 2 below certain.
  std::barrier both(3);
  std::atomic<bool> release{false};
  auto reader = [&](const char* name) {
    sec__lock_read(&k.l);
    both.arrive_and_wait();
    while (!release) std::this_thread::yield();
    // Logged before the hold is dropped, so both "-out" entries come before "w". Their order
    // between themselves is open, which is why only v[2] and v[3] are compared.
    log.add(std::string(name) + "-out");
    sec__unlock_read(&k.l);
  };
  std::thread r1(reader, "r1"), r2(reader, "r2");
  both.arrive_and_wait();  // two readers hold
  EXPECT_EQ(k.count(), 2);
  std::thread w([&] {
    sec__lock_write(&k.l);
    log.add("w");
    sec__unlock_write(&k.l);
  });
  // The third reader may start only after the writer is counted; earlier it would simply join the
  // other two and raise the count to 3.
  ASSERT_TRUE(eventually([&] { return k.writers() == 1; }));
  std::thread r3([&] {
    sec__lock_read(&k.l);
    log.add("r3");
    sec__unlock_read(&k.l);
  });
  // Gives r3 time to reach the lock. If it is slow the count is 2 all the same, so the sleep
  // cannot fail a correct lock, only expose a wrong one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(k.count(), 2);  // the third reader did not get in
  release = true;
  r1.join();
  r2.join();
  w.join();
  r3.join();
  auto v = log.get();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[2], "w");
  EXPECT_EQ(v[3], "r3");
  EXPECT_EQ(k.count(), 0);
  EXPECT_EQ(k.writers(), 0);
}

struct CancelArg {
  Lock* k;
  std::atomic<bool> got{false};
};

void* writerBody(void* a) {
  auto* c = static_cast<CancelArg*>(a);
  sec__lock_write(&c->k->l);
  c->got = true;
  sec__unlock_write(&c->k->l);
  return nullptr;
}

TEST(SecRwlock, CancelledWaitingWriterLetsReadersIn) {
  Lock k;
  sec__lock_read(&k.l);
  CancelArg arg{&k};
  pthread_t w;
  ASSERT_EQ(pthread_create(&w, nullptr, writerBody, &arg), 0);
  // The writer raises `writers` under the mutex and gives that mutex up only inside
  // pthread_cond_wait, as count is 1. Seeing 1 here thus proves it is in the wait, a cancellation
  // point, where the clean-up handler is already pushed.
  ASSERT_TRUE(eventually([&] { return k.writers() == 1; }));
  std::atomic<bool> in{false};
  std::thread r([&] {
    sec__lock_read(&k.l);
    in = true;
    sec__unlock_read(&k.l);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(in);  // held back by the waiting writer
  pthread_cancel(w);
  pthread_join(w, nullptr);
  EXPECT_FALSE(arg.got);
  // The clean-up takes `writers` from 1 to 0 and finds count at 1, so it wakes the readers; r
  // raises count to 2 and brings it back to 1.
  EXPECT_TRUE(eventually([&] { return in.load(); }));  // while the first read hold stays
  r.join();
  EXPECT_EQ(k.writers(), 0);
  EXPECT_EQ(k.count(), 1);
  sec__unlock_read(&k.l);
  // The mutex was left unlocked by the clean-up: the lock still works.
  EXPECT_EQ(sec__trylock_write(&k.l), 0);
  sec__unlock_write(&k.l);
}

TEST(SecRwlock, TrylockTakesOnlyAFreeLock) {
  Lock k;
  sec__lock_read(&k.l);
  EXPECT_EQ(sec__trylock_write(&k.l), -1);
  EXPECT_EQ(k.count(), 1);
  sec__unlock_read(&k.l);
  EXPECT_EQ(sec__trylock_write(&k.l), 0);
  EXPECT_EQ(k.count(), -1);
  EXPECT_EQ(sec__trylock_write(&k.l), -1);
  sec__unlock_write(&k.l);
  EXPECT_EQ(k.count(), 0);
}

TEST(SecRwlock, PromoterWaitsForOtherReader) {
  Lock k;
  sec__lock_read(&k.l);  // the other reader
  std::atomic<bool> promoted{false};
  std::thread p([&] {
    sec__lock_read(&k.l);
    // Promotion is no atomic upgrade: it drops the read hold (count 2 to 1) and then queues as a
    // writer. Another writer may run in between, so what was read before has to be read again.
    sec__lock_promote(&k.l);
    promoted = true;
    sec__unlock_write(&k.l);
  });
  ASSERT_TRUE(eventually([&] { return k.writers() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(promoted);
  EXPECT_EQ(k.count(), 1);  // its own read hold was given up
  sec__unlock_read(&k.l);
  p.join();
  EXPECT_TRUE(promoted);
  EXPECT_EQ(k.count(), 0);
}

TEST(SecRwlock, TwoPromotersHoldTheWriteLockOneAfterTheOther) {
  Lock k;
  // Both must hold for reading before either promotes. The first then leaves count at 1 and waits;
  // the second brings it to 0 and takes the write hold, so neither waits for the other's read
  // hold.
  std::barrier both(2);
  std::atomic<int> inside{0}, maxInside{0}, done{0};
  std::atomic<bool> go{false};
  auto promoter = [&] {
    sec__lock_read(&k.l);
    both.arrive_and_wait();
    sec__lock_promote(&k.l);
    int n = ++inside;
    if (n > maxInside) maxInside = n;
    EXPECT_EQ(k.count(), -1);
    while (!go) std::this_thread::yield();  // hold until the other one is seen waiting
    --inside;
    ++done;
    sec__unlock_write(&k.l);
  };
  std::thread a(promoter), b(promoter);
  // One holds the write lock, the other is counted as a waiting writer.
  ASSERT_TRUE(eventually([&] { return k.count() == -1 && k.writers() == 1; }));
  EXPECT_EQ(done, 0);
  go = true;
  a.join();
  b.join();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(maxInside, 1);
  EXPECT_EQ(k.count(), 0);
  EXPECT_EQ(k.writers(), 0);
}

TEST(SecRwlock, DemoteWithoutWaitingWriterLetsReadersJoin) {
  Lock k;
  sec__lock_write(&k.l);
  std::atomic<int> in{0};
  // The two readers and the test thread. It pins both read holds until the count of 3 (two readers
  // and the demoted holder) has been seen.
  std::barrier hold(3);
  auto reader = [&] {
    sec__lock_read(&k.l);
    ++in;
    hold.arrive_and_wait();
    sec__unlock_read(&k.l);
  };
  std::thread r1(reader), r2(reader);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(in, 0);
  sec__lock_demote(&k.l);  // holds a read hold at once
  ASSERT_TRUE(eventually([&] { return in.load() == 2; }));
  EXPECT_EQ(k.count(), 3);
  hold.arrive_and_wait();
  r1.join();
  r2.join();
  sec__unlock_read(&k.l);
  EXPECT_EQ(k.count(), 0);
}

TEST(SecRwlock, DemoteLetsWaitingWriterGoFirst) {
  Lock k;
  Log log;
  sec__lock_write(&k.l);
  std::thread w([&] {
    sec__lock_write(&k.l);
    log.add("w");
    sec__unlock_write(&k.l);
  });
  ASSERT_TRUE(eventually([&] { return k.writers() == 1; }));
  // Demoting sets count to 0 and signals the writer, then waits as a reader because `writers` is
  // 1. The writer therefore runs inside this call, and protected data may have changed when it
  // returns.
  sec__lock_demote(&k.l);
  log.add("demoted");
  EXPECT_EQ(k.count(), 1);
  sec__unlock_read(&k.l);
  w.join();
  auto v = log.get();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], "w");
  EXPECT_EQ(v[1], "demoted");
}

}  // namespace
