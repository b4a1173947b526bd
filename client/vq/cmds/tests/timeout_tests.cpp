// The action time-out of the client library against a fake broker that holds commands back:
// each blocking call family gives up with 19, abandons its request (late records reach
// nobody) and leaves the session usable; 0 means no time-out; answers that come as the
// time-out fires go either to the call or nowhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_broker.h"
#include "vn/cu_error.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"

namespace {

using fake::Bytes;
using fake::Cmd;
using fake::Msg;
using fake::N;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

vn_resource_handle_t handle(uint32_t last) {
  vn_resource_handle_t h{};
  h.header = 0x20;
  h.id[3] = last;
  return h;
}

bool has(const Bytes &b, const std::string &s) { return std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end(); }

// A fake broker that answers by the test's rule, and a session on it; commands the rule
// holds back are answered later by the test.
class Timeout : public ::testing::Test {
 protected:
  void start(fake::Broker::Handler rule) {
    fb_ = std::make_unique<fake::Broker>(vn::host_order(), std::move(rule));
    ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s_), 0);
  }
  void TearDown() override {
    if (s_) vq_end_session_1(s_);
    fb_.reset();
  }
  void hold(const Cmd &c) {
    std::lock_guard<std::mutex> g(mu_);
    held_.push_back(c);
  }
  // Takes the held commands.
  std::vector<Cmd> held() {
    std::lock_guard<std::mutex> g(mu_);
    return std::move(held_);
  }
  // Room for the fixed part of every reply used here.
  Bytes reply(const Cmd &c, uint32_t err, uint32_t flags = 1) { return fake::reply(fb_->order(), c, err, flags, N, 120); }

  std::unique_ptr<fake::Broker> fb_;
  vq_sess_hndl_t s_ = 0;
  std::mutex mu_;
  std::vector<Cmd> held_;
};

// The thread's library error: {code, call}.
std::pair<int, std::string> thread_error() {
  cu_error_t *e = nullptr;
  std::pair<int, std::string> out{-1, ""};
  if (cu_get_error_1(&e) == 0 && e) {
    out.first = e->cu_error_id;
    if (e->cu_arg_cnt >= 2 && e->cu_args[1].cu_arg_value.cu_arg_char_str) out.second = e->cu_args[1].cu_arg_value.cu_arg_char_str;
  }
  cu_rel_error_1(e);
  return out;
}

// What the callbacks and responses of one call family handed out, by error number.
struct Got {
  std::mutex mu;
  std::vector<uint32_t> errs;
  void add(uint32_t e) {
    std::lock_guard<std::mutex> g(mu);
    errs.push_back(e);
  }
  std::vector<uint32_t> all() {
    std::lock_guard<std::mutex> g(mu);
    return errs;
  }
  static void cb(vq_sess_hndl_t, void *rsp, void *arg) {
    static_cast<Got *>(arg)->add(static_cast<vq_errnum_t *>(rsp)->vq_errnum);
    vq_free_response_1(rsp);
  }
};

struct Family {
  const char *call;  // as the thread's error names it
  std::function<int(vq_sess_hndl_t, Got &)> run;
  std::vector<uint32_t> first;  // handed out by the timed-out call (its partial record)
  std::vector<uint32_t> both;   // after the next call too
};

int reset_bp(vq_sess_hndl_t s, Got &got) {
  vq_rsrc_hndl_rsp_t *r = nullptr;
  int rc = vq_reset_bp_2(s, &r, handle(1), nullptr);
  if (r) got.add(r->vq_error.vq_errnum);
  vq_free_response_1(r);
  return rc;
}

int action_bp(vq_sess_hndl_t s, Got &got) {
  vq_action_rsp_t *r = nullptr;
  uint32_t n = 0;
  int rc = vq_invoke_action_bp_1(s, &r, &n, handle(1), "Ping", nullptr);
  for (uint32_t i = 0; i < n; ++i) got.add(r[i].vq_error.vq_errnum);
  vq_free_response_1(r);
  return rc;
}

int action_bc(vq_sess_hndl_t s, Got &got) { return vq_invoke_action_bc_1(s, Got::cb, &got, handle(1), "Ping", nullptr); }

// A callback command and a slot command: the partial record goes to the first.
int group_wait(vq_sess_hndl_t s, Got &got) {
  vq_cmdgrp_hndl_t g = 0;
  vq_rsrc_hndl_rsp_t *slot = nullptr;
  if (vq_start_cmd_grp_1(s, 0, &g) || vq_set_handle_ac_1(g, Got::cb, &got, handle(1), nullptr, 0) ||
      vq_undefine_resource_ap_1(g, &slot, handle(2), nullptr))
    return -1;
  int rc = vq_send_cmd_grp_wait_1(g);
  if (slot) got.add(slot->vq_error.vq_errnum);
  vq_free_response_1(slot);
  return rc;
}

// The first call gets a partial record (0x11) and then nothing: it returns 19 after about the
// time-out. The late final records (0x99) of the abandoned commands reach nobody, and the next
// call on the session is answered (0x77) as usual.
TEST_F(Timeout, EachBlockingCallFamilyGivesUpAndTheSessionStaysUsable) {
  const std::vector<Family> families = {
      {"vq_reset_bp_2", reset_bp, {}, {0x77}},
      {"vq_invoke_action_bp_1", action_bp, {}, {0x77}},
      {"vq_invoke_action_bc_1", action_bc, {0x11}, {0x11, 0x77}},
      {"vq_send_cmd_grp_wait_1", group_wait, {0x11}, {0x11, 0x77, 0x77}},
  };
  std::atomic<bool> first{true};  // the first message of each family is held
  start([&](fake::Broker &b, const Msg &m) {
    if (first.exchange(false)) {
      b.send({reply(m.cmds[0], 0x11, 0)});
      for (const Cmd &c : m.cmds) hold(c);
    } else {
      std::vector<Bytes> recs;
      for (const Cmd &c : m.cmds) recs.push_back(reply(c, 0x77));
      b.send(recs);
    }
  });
  ASSERT_EQ(vq_set_action_timeout_1(s_, 1), 0);
  for (const Family &f : families) {
    SCOPED_TRACE(f.call);
    first = true;
    Got got;
    auto t0 = Clock::now();
    EXPECT_EQ(f.run(s_, got), VQ_ETIMEDOUT);
    auto took = Clock::now() - t0;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 20s);
    EXPECT_EQ(thread_error(), (std::pair<int, std::string>{VQ_ETIMEDOUT, f.call}));
    EXPECT_EQ(got.all(), f.first);
    std::vector<Bytes> late;
    for (const Cmd &c : held()) late.push_back(reply(c, 0x99));
    fb_->send(late);
    EXPECT_EQ(f.run(s_, got), 0);
    EXPECT_EQ(got.all(), f.both);
  }
  EXPECT_EQ(vq_dispatch_1(s_, VQ_DISPATCH_POLL), 0) << "nothing of the abandoned requests was queued";
}

// 0 takes the time-out away again: a call answered after 1.5 s completes.
TEST_F(Timeout, ZeroMeansNoTimeout) {
  start([&](fake::Broker &, const Msg &m) { hold(m.cmds[0]); });
  ASSERT_EQ(vq_set_action_timeout_1(s_, 1), 0);
  ASSERT_EQ(vq_set_action_timeout_1(s_, 0), 0);
  std::thread late([&] {
    std::this_thread::sleep_for(1500ms);
    fb_->send({reply(held().at(0), 0x77)});
  });
  Got got;
  auto t0 = Clock::now();
  EXPECT_EQ(reset_bp(s_, got), 0);
  EXPECT_GE(Clock::now() - t0, 1500ms);
  late.join();
  EXPECT_EQ(got.all(), std::vector<uint32_t>{0x77});
}

// Not a session: 5; a lost one: 3; the thread's error names the call.
TEST_F(Timeout, SettingItNeedsALiveSession) {
  start([](fake::Broker &, const Msg &) {});
  EXPECT_EQ(vq_set_action_timeout_1(s_, 5), 0);
  EXPECT_EQ(thread_error().first, 0);
  auto lost = [this] {
    fb_->drop();
    for (int i = 0; i < 1000 && vq_dispatch_1(s_, VQ_DISPATCH_POLL) != VQ_ECOMM; ++i) std::this_thread::sleep_for(5ms);
    return s_;
  };
  auto ended = [this] {
    vq_sess_hndl_t h = s_;
    vq_end_session_1(h);
    s_ = 0;
    return h;
  };
  struct Case {
    const char *what;
    std::function<vq_sess_hndl_t()> session;
    int rc;
  };
  const Case cases[] = {
      {"no handle", [] { return vq_sess_hndl_t(0); }, VQ_EBADSESS},
      {"stale", [this] { return s_ + 0x10000; }, VQ_EBADSESS},
      {"lost", lost, VQ_ECOMM},
      {"ended", ended, VQ_EBADSESS},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(vq_set_action_timeout_1(c.session(), 5), c.rc) << c.what;
    EXPECT_EQ(thread_error(), (std::pair<int, std::string>{c.rc, "vq_set_action_timeout_1"})) << c.what;
  }
}

// Calls on several threads whose answers come around the deadline: each returns its own
// answer or 19, never another's, and the session goes on.
TEST_F(Timeout, AnswersAsTheTimeoutFiresGoToTheCallOrNowhere) {
  constexpr int kCalls = 16;
  std::vector<std::thread> answers;
  std::mutex am;
  std::atomic<bool> sync{false};  // the last call is answered at once
  start([&](fake::Broker &b, const Msg &m) {
    const Cmd c = m.cmds[0];
    if (sync) return b.send({reply(c, 0x77)});
    int i = 0;
    while (i < kCalls && !has(c.b, "T" + std::to_string(i) + "."))
      ++i;
    std::lock_guard<std::mutex> g(am);
    answers.emplace_back([&b, c, i, this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(960 + 5 * i));
      b.send({reply(c, 0x100 + uint32_t(i))});
    });
  });
  ASSERT_EQ(vq_set_action_timeout_1(s_, 1), 0);
  std::atomic<int> answered{0}, timedOut{0}, wrong{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.emplace_back([&, i] {
      vq_action_rsp_t *r = nullptr;
      uint32_t n = 0;
      std::string action = "T" + std::to_string(i) + ".";
      int rc = vq_invoke_action_bp_1(s_, &r, &n, handle(1), action.c_str(), nullptr);
      if (rc == 0 && n == 1 && r[0].vq_error.vq_errnum == 0x100u + uint32_t(i)) ++answered;
      else if (rc == VQ_ETIMEDOUT && !r && n == 0) ++timedOut;
      else ++wrong;
      vq_free_response_1(r);
    });
  for (auto &t : calls) t.join();
  ASSERT_TRUE(fb_->wait_messages(kCalls));
  {
    std::lock_guard<std::mutex> g(am);
    for (auto &t : answers) t.join();
    answers.clear();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(answered + timedOut, kCalls);
  sync = true;
  Got got;
  EXPECT_EQ(reset_bp(s_, got), 0);
  EXPECT_EQ(got.all(), std::vector<uint32_t>{0x77});
}

}  // namespace
