// Who reads a session's socket: a dispatcher that waits until the end reads it itself, the
// reader thread when none does or while callbacks run with blocking calls outstanding. Against a
// fake broker that answers every command at once while the test streams events: events keep
// their order, blocking calls of other threads and of callbacks are answered, a callback that
// waits for another thread's call is not stuck, and the end or the loss of the session in the
// middle of the stream ends the dispatcher and the calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_broker.h"
#include "vn/vq.h"
#include "vn/vq_session.h"

namespace {

using fake::Bytes;
using fake::Msg;
using fake::N;
using namespace std::chrono_literals;

constexpr uint32_t kEvent = 0x20000001u;

Bytes event(vn::Order o, uint32_t reg, uint32_t seq) {
  fake::Rec r(o);
  r.head(kEvent, N, 0, 0, reg);
  r.f.w(seq).w(0);
  return r.done();
}

// A command the fake broker answers with a plain reply.
vq::Command ping() {
  vq::Command c;
  c.bytes.assign(64, 0);
  uint32_t code = 0x33;
  std::memcpy(c.bytes.data() + 4, &code, 4);
  return c;
}

int blocking_ping(vq_sess_hndl_t s) {
  std::vector<vq::Record> out;
  return vq::call(s, {ping()}, 0, out);
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    fb_ = std::make_unique<fake::Broker>(vn::host_order(), [](fake::Broker &b, const Msg &m) {
      std::vector<Bytes> recs;
      for (const fake::Cmd &c : m.cmds) recs.push_back(fake::reply(b.order(), c, 0, 1, N, 120));
      b.send(recs);
    });
    ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s_), 0);
  }
  void TearDown() override {
    if (dispatcher_.joinable()) {
      if (s_) vq_end_session_1(s_);
      s_ = 0;
      dispatcher_.join();
    }
    if (s_) vq_end_session_1(s_);
    s_ = 0;
    fb_.reset();
  }
  void dispatch() {
    dispatcher_ = std::thread([this] { dispatch_rc_ = vq_dispatch_1(s_, VQ_DISPATCH_UNTIL_END); });
  }
  // Events seq first.. first+n-1, `per` records a message.
  void stream(uint32_t reg, uint32_t first, uint32_t n, uint32_t per) {
    for (uint32_t i = 0; i < n; i += per) {
      std::vector<Bytes> recs;
      for (uint32_t k = i; k < std::min(n, i + per); ++k) recs.push_back(event(fb_->order(), reg, first + k));
      fb_->send(recs);
    }
  }

  std::unique_ptr<fake::Broker> fb_;
  vq_sess_hndl_t s_ = 0;
  std::thread dispatcher_;
  std::atomic<int> dispatch_rc_{-1};
};

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> seq;
  void add(uint32_t v) {
    std::lock_guard<std::mutex> g(mu);
    seq.push_back(v);
    cv.notify_all();
  }
  bool wait(size_t n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, 20s, [&] { return seq.size() >= n; });
  }
};

struct Case {
  const char *what;
  uint32_t events, per_message;
  bool calls_aside;    // another thread makes blocking calls meanwhile
  bool call_in_cb;     // every 50th callback makes a blocking call
  bool wait_in_cb;     // every 50th callback waits for another thread's blocking call
};

TEST_F(Dispatch, EventsInOrderWithBlockingCallsAroundAndInside) {
  const Case cases[] = {
      {"one event a message", 2000, 1, false, false, false},
      {"several a message", 2000, 7, false, false, false},
      {"calls of another thread meanwhile", 2000, 3, true, false, false},
      {"a blocking call in a callback", 1000, 1, false, true, false},
      {"a callback waits for another thread's call", 1000, 1, true, false, true},
  };
  Seen seen;
  std::atomic<const Case *> now{nullptr};
  std::atomic<int> cb_calls{0}, cb_errors{0};
  std::atomic<bool> aside_done{false};
  std::mutex am;
  std::condition_variable acv;
  uint64_t aside_answers = 0;
  uint32_t reg = 0;
  ASSERT_EQ(vq::add_registration(s_, [&](vq::Record r) {
              uint32_t v = r.u32(56);
              const Case *c = now.load();
              if (c && v % 50 == 49) {
                if (c->call_in_cb && blocking_ping(s_) != 0) ++cb_errors;
                if (c->wait_in_cb) {
                  // the other thread's next answer must come while this callback holds the dispatcher
                  std::unique_lock<std::mutex> g(am);
                  uint64_t before = aside_answers;
                  if (!acv.wait_for(g, 10s, [&] { return aside_answers > before; })) ++cb_errors;
                }
                ++cb_calls;
              }
              seen.add(v);
            }, reg),
            0);
  dispatch();
  uint32_t first = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    now = &c;
    aside_done = false;
    std::thread aside;
    std::atomic<int> aside_errors{0};
    if (c.calls_aside)
      aside = std::thread([&] {
        while (!aside_done) {
          if (blocking_ping(s_) != 0) ++aside_errors;
          std::lock_guard<std::mutex> g(am);
          ++aside_answers;
          acv.notify_all();
        }
      });
    size_t base = seen.seq.size();
    stream(reg, first, c.events, c.per_message);
    EXPECT_TRUE(seen.wait(base + c.events));
    aside_done = true;
    if (aside.joinable()) aside.join();
    std::lock_guard<std::mutex> g(seen.mu);
    ASSERT_EQ(seen.seq.size(), base + c.events);
    for (uint32_t i = 0; i < c.events; ++i) ASSERT_EQ(seen.seq[base + i], first + i) << "event " << i;
    EXPECT_EQ(aside_errors.load(), 0);
    EXPECT_EQ(cb_errors.load(), 0);
    first += c.events;
  }
  // blocking calls of this thread between streams, with the dispatcher waiting
  for (int i = 0; i < 200; ++i) ASSERT_EQ(blocking_ping(s_), 0);
}

// The end or the loss of the session in the middle of a stream: the dispatcher returns its
// code, calls in flight return, and the end returns (the reader thread is joined).
TEST_F(Dispatch, EndAndLossInTheMiddleOfAStream) {
  for (bool loss : {false, true}) {
    SCOPED_TRACE(loss ? "loss" : "end");
    if (loss) SetUp();
    std::atomic<uint32_t> got{0};
    uint32_t reg = 0;
    ASSERT_EQ(vq::add_registration(s_, [&](vq::Record) { ++got; }, reg), 0);
    dispatch();
    std::atomic<bool> stop{false};
    std::thread caller([&] {
      while (!stop && blocking_ping(s_) == 0) {
      }
    });
    std::thread streamer([&] { stream(reg, 0, 20000, 5); });
    while (got < 500) std::this_thread::sleep_for(1ms);
    auto t0 = std::chrono::steady_clock::now();
    if (loss) {
      fb_->drop();
    } else {
      EXPECT_EQ(vq_end_session_1(s_), 0);
    }
    dispatcher_.join();
    EXPECT_EQ(dispatch_rc_.load(), loss ? VQ_ECOMM : VQ_ESESSEND);
    stop = true;
    caller.join();
    streamer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    if (!loss) s_ = 0;
    TearDown();
  }
}

// Several threads making blocking calls on one session at once: each waiter reads the socket
// itself while no other thread does, so records it reads for other calls and events must reach
// their owners, and the input must pass on to another waiter, the dispatcher or the reader
// thread when it leaves. The fake broker echoes a token of each command; code 0x34 is answered
// in two messages (a record, then the final one), so a waiter leaves the input with its command
// still open.
constexpr uint32_t kSplit = 0x34;

vq::Command token_cmd(uint32_t code, uint32_t token) {
  vq::Command c = ping();
  std::memcpy(c.bytes.data() + 4, &code, 4);
  std::memcpy(c.bytes.data() + 56, &token, 4);
  return c;
}

Bytes echo(vn::Order o, const fake::Cmd &c, uint32_t flags) {
  fake::Rec r(o);
  r.head(c.code(), c.id(), flags);
  r.f.w(c.w(56)).w(flags);
  return r.done();
}

// The fake broker's answers: each command's token echoed, kSplit in two messages.
void echo_all(fake::Broker &b, const Msg &m) {
  std::vector<Bytes> recs;
  for (const fake::Cmd &cmd : m.cmds)
    if (cmd.code() == kSplit) b.send({echo(b.order(), cmd, 0)});
  for (const fake::Cmd &cmd : m.cmds) recs.push_back(echo(b.order(), cmd, 1));
  b.send(recs);
}

// One thread's calls: every answer carries this call's token; false on the first wrong one.
// Stops at the first call that fails (the session ended or was lost) when `cut` is set.
bool calls(vq_sess_hndl_t s, uint32_t who, int n, bool cut, std::atomic<int> &failed) {
  for (int i = 0; i < n; ++i) {
    uint32_t token = who << 20 | static_cast<uint32_t>(i);
    bool split = i % 3 == 2;
    std::vector<vq::Record> out;
    int rc = vq::call(s, {token_cmd(split ? kSplit : 0x33, token)}, 0, out);
    if (rc != 0) {
      if (cut) return true;
      ++failed;
      return false;
    }
    if (out.size() != (split ? 2u : 1u)) return ++failed, false;
    for (const vq::Record &r : out)
      if (r.u32(56) != token) return ++failed, false;
  }
  return true;
}

struct CallCase {
  const char *what;
  int threads, calls;
  bool dispatcher;   // a dispatcher until the end runs
  bool events;       // an event stream meanwhile
  bool call_in_cb;   // every 20th callback makes a blocking call
  int cut;           // 0, or 1 the session is ended, 2 lost, in the middle
};

TEST(Callers, ConcurrentBlockingCallsOnOneSession) {
  const CallCase cases[] = {
      {"2 threads", 2, 800, false, false, false, 0},
      {"4 threads, events queued", 4, 500, false, true, false, 0},
      {"8 threads, dispatcher, events", 8, 300, true, true, false, 0},
      {"4 threads, a blocking call in callbacks", 4, 400, true, true, true, 0},
      {"6 threads, dispatcher without events", 6, 300, true, false, false, 0},
      {"8 threads, the end in the middle", 8, 100000, true, true, true, 1},
      {"5 threads, the loss in the middle", 5, 100000, true, true, false, 2},
      {"3 threads, no dispatcher, the loss in the middle", 3, 100000, false, true, false, 2},
  };
  for (const CallCase &c : cases) {
    SCOPED_TRACE(c.what);
    fake::Broker fb(vn::host_order(), echo_all);
    vq_sess_hndl_t s = 0;
    ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s), 0);
    Seen seen;
    std::atomic<int> cb_errors{0}, failed{0};
    uint32_t reg = 0;
    ASSERT_EQ(vq::add_registration(s, [&](vq::Record r) {
                uint32_t v = r.u32(56);
                if (c.call_in_cb && v % 20 == 19 && blocking_ping(s) != 0 && !c.cut) ++cb_errors;
                seen.add(v);
              }, reg),
              0);
    std::atomic<int> dispatch_rc{-1};
    std::thread dispatcher;
    if (c.dispatcher) dispatcher = std::thread([&] { dispatch_rc = vq_dispatch_1(s, VQ_DISPATCH_UNTIL_END); });
    constexpr uint32_t kEvents = 3000;
    std::atomic<bool> stop{false};
    std::thread streamer;
    if (c.events)
      streamer = std::thread([&] {
        for (uint32_t i = 0; i < kEvents && !(c.cut && stop); i += 3) {
          std::vector<Bytes> recs;
          for (uint32_t k = i; k < std::min(kEvents, i + 3); ++k) recs.push_back(event(fb.order(), reg, k));
          fb.send(recs);
          if (i % 60 == 0) std::this_thread::sleep_for(100us);
        }
      });
    std::vector<std::thread> callers;
    for (int w = 0; w < c.threads; ++w)
      callers.emplace_back([&, w] { calls(s, static_cast<uint32_t>(w + 1), c.calls, c.cut != 0, failed); });
    auto t0 = std::chrono::steady_clock::now();
    if (c.cut) {
      std::this_thread::sleep_for(50ms);
      if (c.cut == 1) EXPECT_EQ(vq_end_session_1(s), 0);
      else fb.drop();
    }
    for (std::thread &t : callers) t.join();
    stop = true;
    if (streamer.joinable()) streamer.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(cb_errors.load(), 0);
    if (c.cut) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
      if (dispatcher.joinable()) dispatcher.join();
      if (c.dispatcher) {
        EXPECT_EQ(dispatch_rc.load(), c.cut == 1 ? VQ_ESESSEND : VQ_ECOMM);
      }
      if (c.cut == 2) {
        EXPECT_EQ(vq_end_session_1(s), 0);
      }
      continue;
    }
    if (!c.dispatcher) {
      // queued for a dispatcher that comes now
      auto until = std::chrono::steady_clock::now() + 20s;
      while (c.events && seen.seq.size() < kEvents && std::chrono::steady_clock::now() < until)
        if (vq_dispatch_1(s, VQ_DISPATCH_POLL) != 0) break;
    } else if (c.events) {
      EXPECT_TRUE(seen.wait(kEvents));
    }
    {
      std::lock_guard<std::mutex> g(seen.mu);
      EXPECT_EQ(seen.seq.size(), c.events ? kEvents : 0);
      for (uint32_t i = 0; i < seen.seq.size(); ++i)
        if (seen.seq[i] != i) {
          ADD_FAILURE() << "event " << i << " is " << seen.seq[i];
          break;
        }
    }
    EXPECT_EQ(vq_end_session_1(s), 0);
    if (dispatcher.joinable()) dispatcher.join();
  }
}

// A session with no registration and no dispatcher: between blocking calls that read for
// themselves, its reader thread only watches for the broker's hang-up. What comes next must
// still be read: the hang-up itself (the session is lost, as before), the events of a
// registration made now, the answers of calls with an action time-out (not read by their
// caller), and a stray record that no call waits for.
TEST(Callers, IdleSessionWithoutRegistrations) {
  enum Then { kHangUp, kRegister, kTimedCalls, kStray };
  struct IdleCase {
    const char *what;
    int threads;
    Then then;
  };
  const IdleCase cases[] = {
      {"the broker hangs up", 1, kHangUp},
      {"the broker hangs up after calls of 3 threads", 3, kHangUp},
      {"a registration, then events", 1, kRegister},
      {"calls with an action time-out", 2, kTimedCalls},
      {"a stray record between calls", 1, kStray},
  };
  for (const IdleCase &c : cases) {
    SCOPED_TRACE(c.what);
    fake::Broker fb(vn::host_order(), echo_all);
    vq_sess_hndl_t s = 0;
    ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s), 0);
    std::atomic<int> failed{0};
    auto round = [&](uint32_t base) {
      std::vector<std::thread> callers;
      for (int w = 0; w < c.threads; ++w)
        callers.emplace_back([&, w] { calls(s, base + static_cast<uint32_t>(w), 300, false, failed); });
      for (std::thread &t : callers) t.join();
    };
    round(1);
    std::this_thread::sleep_for(20ms);  // idle: the reader thread watches
    switch (c.then) {
      case kHangUp: {
        fb.drop();
        int rc = 0;
        for (int i = 0; i < 1000 && (rc = vq_dispatch_1(s, VQ_DISPATCH_POLL)) != VQ_ECOMM; ++i)
          std::this_thread::sleep_for(5ms);
        EXPECT_EQ(rc, VQ_ECOMM) << "the loss is noticed with no call made";
        EXPECT_EQ(blocking_ping(s), VQ_ECOMM);
        break;
      }
      case kRegister: {
        Seen seen;
        uint32_t reg = 0;
        EXPECT_EQ(vq::add_registration(s, [&](vq::Record r) { seen.add(r.u32(56)); }, reg), 0);
        for (uint32_t i = 0; i < 300; i += 30) {  // few messages: nothing must wait for room
          std::vector<Bytes> recs;
          for (uint32_t k = i; k < i + 30; ++k) recs.push_back(event(fb.order(), reg, k));
          fb.send(recs);
        }
        auto until = std::chrono::steady_clock::now() + 10s;
        while (seen.seq.size() < 300 && std::chrono::steady_clock::now() < until)
          if (vq_dispatch_1(s, VQ_DISPATCH_POLL) != 0) break;
        std::lock_guard<std::mutex> g(seen.mu);
        EXPECT_EQ(seen.seq.size(), 300u) << "events nobody read";
        for (uint32_t i = 0; i < seen.seq.size(); ++i)
          if (seen.seq[i] != i) {
            ADD_FAILURE() << "event " << i << " is " << seen.seq[i];
            break;
          }
        break;
      }
      case kTimedCalls:
        EXPECT_EQ(vq_set_action_timeout_1(s, 2), 0);
        round(16);
        EXPECT_EQ(vq_set_action_timeout_1(s, 0), 0);
        round(32);
        break;
      case kStray: {
        fake::Cmd nobody{Bytes(64, 0), vn::host_order()};
        uint32_t code = 0x33, id = 0x7FFFFFF0u;
        std::memcpy(nobody.b.data() + 4, &code, 4);
        std::memcpy(nobody.b.data() + 8, &id, 4);
        fb.send({echo(fb.order(), nobody, 1)});
        std::this_thread::sleep_for(20ms);
        round(16);
        break;
      }
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(vq_end_session_1(s), 0);
  }
}

}  // namespace
