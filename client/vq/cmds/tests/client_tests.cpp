// Command groups and event registrations of the client library against a fake broker: what
// goes out in one message, how the records come back to callbacks, slots and the dispatcher,
// and what the loss or the end of the session does to them. Events come in both byte orders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_broker.h"
#include "fixture.h"
#include "vn/vq.h"
#include "vn/vq_cmds.h"
#include "vn/vq_session.h"
#include "vn/vq_wire.h"

namespace {

using fake::Bytes;
using fake::Cmd;
using fake::Msg;
using fake::N;
using vn::Order;
using namespace std::chrono_literals;

template <class P>
bool eventually(P p, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

// A fake broker whose answers the test sets, and a session on it.
class Client : public ::testing::TestWithParam<Order> {
 protected:
  void SetUp() override {
    fb_ = std::make_unique<fake::Broker>(order(), [this](fake::Broker &b, const Msg &m) {
      std::function<void(fake::Broker &, const Msg &)> h;
      {
        std::lock_guard<std::mutex> g(hmu_);
        h = on_;
      }
      if (h) h(b, m);
    });
    ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s_), 0);
  }
  void TearDown() override {
    if (s_) vq_end_session_1(s_);
    fb_.reset();
  }
  virtual Order order() { return vn::host_order(); }
  void answer(std::function<void(fake::Broker &, const Msg &)> h) {
    std::lock_guard<std::mutex> g(hmu_);
    on_ = std::move(h);
  }
  // Room for the fixed part of every reply kind used here, so that it decodes.
  Bytes reply(const Cmd &c, uint32_t err, uint32_t flags = 1, uint32_t reg = N, size_t fixed = 120) {
    return fake::reply(fb_->order(), c, err, flags, reg, fixed);
  }
  // Polls the dispatcher until p holds.
  template <class P>
  bool dispatch_until(P p) {
    return eventually([&] {
      vq_dispatch_1(s_, VQ_DISPATCH_POLL);
      return p();
    });
  }

  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(hmu_); }
  std::unique_ptr<fake::Broker> fb_;
  vq_sess_hndl_t s_ = 0;
  std::mutex hmu_;
  std::function<void(fake::Broker &, const Msg &)> on_;
};

class Orders : public Client {
  Order order() override { return GetParam(); }
};

// What callbacks got: which command, the error, the thread.
struct Log {
  struct One {
    int which;
    uint32_t errnum;
    std::thread::id thread;
  };
  std::mutex mu;
  std::vector<One> got;
  std::vector<std::pair<Log *, int>> tags;
  explicit Log(int n) {
    for (int i = 0; i < n; ++i) tags.push_back({this, i});
  }
  void *tag(int i) { return &tags[size_t(i)]; }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return got.size();
  }
  static void keep(vq_sess_hndl_t, void *rsp, void *arg) {
    auto *t = static_cast<std::pair<Log *, int> *>(arg);
    std::lock_guard<std::mutex> g(t->first->mu);
    t->first->got.push_back({t->second, static_cast<vq_errnum_t *>(rsp)->vq_errnum, std::this_thread::get_id()});
    vq_free_response_1(rsp);
  }
};

vn_resource_handle_t handle(uint32_t last) {
  vn_resource_handle_t h{};
  h.header = 0x20;
  h.id[3] = last;
  return h;
}

// ---- command groups -----------------------------------------------------------------------

// Records of several commands, interleaved and over two messages, reach their own callbacks
// in arrival order on the sender's thread; empty completion records reach nobody; the slot
// keeps the first response; the group went out as one message.
TEST_F(Client, GroupIsOneMessageAndRecordsReachTheirCommands) {
  answer([this](fake::Broker &b, const Msg &m) {
    ASSERT_EQ(m.cmds.size(), 3u);
    const Cmd &set = m.cmds[0], &act = m.cmds[1], &undef = m.cmds[2];
    b.send({reply(act, 0x100, 0), reply(set, 0x200, 0), reply(undef, 0x300, 0)});
    b.send({reply(act, 0, 3) /* empty completion, final */, reply(undef, 0x301, 0), reply(set, 0x201, 1),
            reply(undef, 0, 1)});
  });
  vq_cmdgrp_hndl_t g = 0;
  ASSERT_EQ(vq_start_cmd_grp_1(s_, VQ_CMDGRP_OPTS_NONE, &g), 0);
  Log log(2);
  vq_rsrc_hndl_rsp_t *slot = nullptr;
  ASSERT_EQ(vq_set_handle_ac_1(g, Log::keep, log.tag(0), handle(1), nullptr, 0), 0);
  ASSERT_EQ(vq_invoke_action_ac_1(g, Log::keep, log.tag(1), handle(2), "Ping", nullptr), 0);
  ASSERT_EQ(vq_undefine_resource_ap_1(g, &slot, handle(3), nullptr), 0);
  ASSERT_EQ(vq_send_cmd_grp_wait_1(g), 0);
  struct {
    int which;
    uint32_t errnum;
  } want[] = {{1, 0x100}, {0, 0x200}, {0, 0x201}};
  ASSERT_EQ(log.got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log.got[i].which, want[i].which) << i;
    EXPECT_EQ(log.got[i].errnum, want[i].errnum) << i;
    EXPECT_EQ(log.got[i].thread, std::this_thread::get_id());
  }
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->vq_error.vq_errnum, 0x300u) << "the first response stays in the slot";
  EXPECT_EQ(vq_free_response_1(slot), 0);
  auto msgs = fb_->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].flags, 0u);
  std::vector<uint32_t> codes, ids;
  for (auto &c : msgs[0].cmds) {
    codes.push_back(c.code());
    ids.push_back(c.id());
  }
  EXPECT_EQ(codes, (std::vector<uint32_t>{vq::wire::SET_HANDLE, vq::wire::ACTION, vq::wire::UNDEFINE}));
  EXPECT_TRUE(ids[0] && ids[1] != ids[0] && ids[2] != ids[1] && ids[2] != ids[0]) << "distinct identifiers";
}

// A broker forwards another broker's records in that broker's byte order, in a reply of their
// own whose header is in that order too: one session reads replies of both orders in turn.
TEST_F(Client, RepliesOfEitherOrderFollowEachOtherInOneSession) {
  const Order other = vn::host_order() == Order::little ? Order::big : Order::little;
  int n = 0;
  answer([&](fake::Broker &b, const Msg &m) {
    const Cmd &c = m.cmds[0];
    const Order o = n++ % 2 ? other : vn::host_order();
    if (o == vn::host_order()) b.send({fake::reply(o, c, 0x100 + n, 1, N, 120)});
    else b.send_in(o, {fake::reply(o, c, 0x100 + n, 1, N, 120)});
  });
  for (int i = 1; i <= 4; ++i) {
    vq_rsrc_hndl_rsp_t *r = nullptr;
    ASSERT_EQ(vq_undefine_resource_bp_1(s_, &r, handle(i), nullptr), 0) << i;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->vq_error.vq_errnum, 0x100u + i) << i;
    vq_free_response_1(r);
  }
}

// Groups larger than the pending table's first sizes, while one command stays unanswered:
// identifiers come round to its slot and are placed beside it. Records come last command
// first, then the final ones first command first; each reaches its own command.
TEST_F(Client, LargeGroupsAnsweredOutOfOrderReachTheirCommands) {
  answer([this](fake::Broker &b, const Msg &m) {
    if (m.cmds.size() == 1) return;  // the command left waiting
    std::vector<Bytes> first, last;
    for (size_t i = 0; i < m.cmds.size(); ++i) {
      first.insert(first.begin(), reply(m.cmds[i], 0x1000 + uint32_t(i), 0));
      last.push_back(reply(m.cmds[i], 0x2000 + uint32_t(i), 1));
    }
    b.send(first);
    b.send(last);
  });
  vq_cmdgrp_hndl_t waiting = 0;
  ASSERT_EQ(vq_start_cmd_grp_1(s_, VQ_CMDGRP_OPTS_NONE, &waiting), 0);
  ASSERT_EQ(vq_set_handle_ac_1(waiting, Log::keep, nullptr, handle(1), nullptr, 0), 0);
  ASSERT_EQ(vq_send_cmd_grp_1(waiting, [](vq_sess_hndl_t, int, void *) {}, 0, nullptr), 0);
  for (int n : {300, 300, 70}) {
    vq_cmdgrp_hndl_t g = 0;
    ASSERT_EQ(vq_start_cmd_grp_1(s_, VQ_CMDGRP_OPTS_NONE, &g), 0);
    Log log(n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(vq_set_handle_ac_1(g, Log::keep, log.tag(i), handle(1), nullptr, 0), 0);
    ASSERT_EQ(vq_send_cmd_grp_wait_1(g), 0);
    ASSERT_EQ(log.got.size(), size_t(2 * n));
    for (size_t k = 0; k < log.got.size(); ++k) {
      uint32_t which = uint32_t(log.got[k].which);
      EXPECT_EQ(log.got[k].errnum, (k < size_t(n) ? 0x1000u : 0x2000u) + which) << n << " " << k;
      EXPECT_EQ(which, k < size_t(n) ? uint32_t(n - 1) - uint32_t(k) : uint32_t(k) - uint32_t(n)) << n << " " << k;
    }
  }
}

// In an ordered group only the commands that may be ordered are added; the message carries
// the ordered flag. An empty group sends nothing.
TEST_F(Client, OrderedGroupTakesOnlyCommandsThatMayBeOrdered) {
  answer([this](fake::Broker &b, const Msg &m) {
    std::vector<Bytes> recs;
    for (auto &c : m.cmds) recs.push_back(reply(c, 0x30001));
    b.send(recs);
  });
  vq_cmdgrp_hndl_t g = 0;
  ASSERT_EQ(vq_start_cmd_grp_1(s_, VQ_CMDGRP_OPTS_ORDERED, &g), 0);
  Log log(1);
  void *t = log.tag(0);
  vq_rsrc_hndl_rsp_t *slot = nullptr;
  vq_acl_t acl{};
  vq_attribute_t attr{};
  attr.vq_at_name = const_cast<char *>("U32");
  attr.vq_at_dtype = VN_UINT32;
  struct Case {
    const char *what;
    std::function<int()> add;
    int rc;
  } cases[] = {
      {"set by handle", [&] { return vq_set_handle_ac_1(g, Log::keep, t, handle(1), &attr, 1); }, 0},
      {"set by select", [&] { return vq_set_select_ac_1(g, Log::keep, t, "C", nullptr, &attr, 1); }, 0},
      {"invoke action", [&] { return vq_invoke_action_ac_1(g, Log::keep, t, handle(1), "Ping", nullptr); }, 0},
      {"define", [&] { return vq_define_resource_ac_1(g, Log::keep, t, "C", &attr, 1, nullptr, 0); }, VQ_ENOTSUPP},
      {"undefine", [&] { return vq_undefine_resource_ap_1(g, &slot, handle(1), nullptr); }, VQ_ENOTSUPP},
      {"get ACL by select", [&] { return vq_get_acl_select_ac_4(g, Log::keep, t, "C", nullptr); }, VQ_ENOTSUPP},
      {"class get ACL", [&] { return vq_class_get_acl_ac_4(g, Log::keep, t, "C", nullptr, 0, 0, VQ_ACL_TYPE_CLASS); },
       VQ_ENOTSUPP},
      {"set ACL by handle", [&] { return vq_set_acl_handle_ac_4(g, Log::keep, t, handle(1), acl); }, VQ_ENOTSUPP},
      {"class set ACL", [&] { return vq_class_set_acl_ac_4(g, Log::keep, t, "C", nullptr, 0, 0, acl); }, VQ_ENOTSUPP},
  };
  for (auto &c : cases) EXPECT_EQ(c.add(), c.rc) << c.what;
  ASSERT_EQ(vq_send_cmd_grp_wait_1(g), 0);
  EXPECT_EQ(log.got.size(), 3u);
  auto msgs = fb_->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].flags, 1u);
  EXPECT_EQ(msgs[0].cmds.size(), 3u);

  ASSERT_EQ(vq_start_cmd_grp_1(s_, 0, &g), 0);
  EXPECT_EQ(vq_send_cmd_grp_wait_1(g), 0);
  EXPECT_EQ(fb_->messages().size(), 1u) << "an empty group sends nothing";
}

// A sink that shares takes its records where they came: in the buffer of their reply message,
// which each of them holds, the records of one message in one buffer; a sink that does not share
// gets copies. Either way the bytes are those the broker sent.
TEST_F(Client, SharingSinksTakeTheirRecordsInTheReplyBuffer) {
  std::mutex mu;
  std::vector<Bytes> sent;
  answer([&](fake::Broker &b, const Msg &m) {
    std::vector<Bytes> first, second;
    for (const Cmd &c : m.cmds) first.push_back(reply(c, 0x100 + c.w(8), 0, N, 200));
    for (const Cmd &c : m.cmds) second.push_back(reply(c, 0x200 + c.w(8), 1, N, 96));
    {
      std::lock_guard<std::mutex> g(mu);
      sent.insert(sent.end(), first.begin(), first.end());
      sent.insert(sent.end(), second.begin(), second.end());
    }
    b.send(first);
    b.send(second);
  });
  for (bool share : {true, false}) {
    SCOPED_TRACE(share ? "sharing" : "copying");
    {
      std::lock_guard<std::mutex> g(mu);
      sent.clear();
    }
    std::vector<vq::Command> cmds(3);
    for (auto &c : cmds) {
      Fx f(vn::host_order());
      f.w(16).w(0x80000033).w(0).w(0);
      c.bytes = f.b;
    }
    auto sink = std::make_shared<vq::WaitSink>();
    if (share) sink->share();
    ASSERT_EQ(vq::send_wait(s_, cmds, 0, sink), 0);
    std::vector<vq::Record> got;
    vq::WaitSink::Item it;
    int rc = 0;
    while (sink->next(it, rc)) got.push_back(std::move(it.rec));
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(got.size(), 6u);
    std::lock_guard<std::mutex> g(mu);
    for (size_t i = 0; i < got.size(); ++i) {
      const vq::Record &r = got[i];
      EXPECT_EQ(bool(r.in), share) << i;
      EXPECT_EQ(r.bytes.empty(), share) << i;
      // The reply's identifier word is the command's: find what was sent for it.
      bool found = false;
      for (const Bytes &b : sent)
        found |= b.size() == r.size() && std::memcmp(b.data(), r.data(), b.size()) == 0;
      EXPECT_TRUE(found) << i;
      EXPECT_EQ(r.u32(32) >> 8, i < 3 ? 1u : 2u) << i;
    }
    if (!share) continue;
    auto same_buffer = [](const vq::Record &a, const vq::Record &b) {
      return !a.in.owner_before(b.in) && !b.in.owner_before(a.in);
    };
    EXPECT_TRUE(same_buffer(got[0], got[2]));
    EXPECT_TRUE(same_buffer(got[3], got[5]));
    EXPECT_FALSE(same_buffer(got[0], got[3]));
  }
}

TEST_F(Client, GroupCallsRefuseBadArgumentsAndSpentGroups) {
  vq_cmdgrp_hndl_t g = 0;
  Log log(1);
  EXPECT_EQ(vq_start_cmd_grp_1(s_, 0, nullptr), VQ_EINVAL);
  EXPECT_EQ(vq_start_cmd_grp_1(s_, 2, &g), VQ_EINVAL);
  EXPECT_EQ(vq_start_cmd_grp_1(s_ + 0x10000, 0, &g), VQ_EBADSESS);
  EXPECT_EQ(vq_send_cmd_grp_wait_1(0), VQ_EBADGRP);
  EXPECT_EQ(vq_cancel_cmd_grp_1(12345), VQ_EBADGRP);
  ASSERT_EQ(vq_start_cmd_grp_1(s_, 0, &g), 0);
  EXPECT_EQ(vq_set_handle_ac_1(g, nullptr, nullptr, handle(1), nullptr, 0), VQ_EINVAL);
  EXPECT_EQ(vq_undefine_resource_ap_1(g, nullptr, handle(1), nullptr), VQ_EINVAL);
  ASSERT_EQ(vq_invoke_action_ac_1(g, Log::keep, log.tag(0), handle(1), "Ping", nullptr), 0);
  // A send with a bad argument consumes the group as well: nothing is sent.
  EXPECT_EQ(vq_send_cmd_grp_1(g, nullptr, 0, nullptr), VQ_EINVAL);
  EXPECT_EQ(vq_send_cmd_grp_1(g, [](vq_sess_hndl_t, int, void *) {}, 0, nullptr), VQ_EBADGRP);
  EXPECT_EQ(vq_cancel_cmd_grp_1(g), VQ_EBADGRP);
  EXPECT_TRUE(fb_->messages().empty());
  // A group outlives nothing: its session ended, its send finds no session.
  ASSERT_EQ(vq_start_cmd_grp_1(s_, 0, &g), 0);
  ASSERT_EQ(vq_invoke_action_ac_1(g, Log::keep, log.tag(0), handle(1), "Ping", nullptr), 0);
  ASSERT_EQ(vq_end_session_1(s_), 0);
  EXPECT_EQ(vq_send_cmd_grp_wait_1(g), VQ_EBADSESS);
  s_ = 0;
}

// Sent without waiting: every callback, then the completion, on the dispatcher's thread.
TEST_F(Client, AsyncGroupIsAnsweredOnTheDispatcherThread) {
  std::atomic<bool> release{false};
  answer([&](fake::Broker &b, const Msg &m) {
    ASSERT_EQ(m.cmds.size(), 2u);
    b.send({reply(m.cmds[1], 0x40008, 0), reply(m.cmds[0], 0)});
    eventually([&] { return release.load(); });
    b.send({reply(m.cmds[1], 0x40001, 1)});
  });
  vq_cmdgrp_hndl_t g = 0;
  ASSERT_EQ(vq_start_cmd_grp_1(s_, 0, &g), 0);
  Log log(2);
  ASSERT_EQ(vq_class_get_acl_ac_4(g, Log::keep, log.tag(0), "C", nullptr, 0, 0, VQ_ACL_TYPE_CLASS), 0);
  ASSERT_EQ(vq_get_acl_select_ac_4(g, Log::keep, log.tag(1), "C", nullptr), 0);
  struct Done {
    std::atomic<int> code{-1};
    size_t seen = 0;
    Log *log;
    std::thread::id thread;
  } done;
  done.log = &log;
  auto complete = [](vq_sess_hndl_t, int code, void *arg) {
    auto *d = static_cast<Done *>(arg);
    d->seen = d->log->size();
    d->thread = std::this_thread::get_id();
    d->code = code;
  };
  ASSERT_EQ(vq_send_cmd_grp_1(g, complete, 0, &done), 0);
  std::atomic<int> drc{-1};
  std::thread::id dispatcher;
  std::thread d([&] {
    dispatcher = std::this_thread::get_id();
    drc = vq_dispatch_1(s_, VQ_DISPATCH_UNTIL_END);
  });
  EXPECT_TRUE(eventually([&] { return log.size() == 2; }));
  EXPECT_EQ(done.code, -1) << "the group is not complete before its last record";
  release = true;
  EXPECT_TRUE(eventually([&] { return done.code >= 0; }));
  EXPECT_EQ(vq_dispatch_1(s_, VQ_DISPATCH_POLL), VQ_EBUSY) << "one dispatcher per session";
  ASSERT_EQ(vq_end_session_1(s_), 0);
  s_ = 0;
  d.join();
  EXPECT_EQ(drc, VQ_ESESSEND);
  EXPECT_EQ(done.code, 0);
  EXPECT_EQ(done.seen, 3u) << "the completion follows the last callback";
  EXPECT_EQ(done.thread, dispatcher);
  ASSERT_EQ(log.got.size(), 3u);
  for (auto &x : log.got) EXPECT_EQ(x.thread, dispatcher);
  EXPECT_EQ(log.got[0].which, 1);
  EXPECT_EQ(log.got[2].errnum, 0x40001u);
}

// The connection breaks with a waiting group and an async group outstanding.
TEST_F(Client, LossEndsWaitingAndAsyncGroupsWithSentInterrupted) {
  answer([](fake::Broker &b, const Msg &m) {
    if (m.cmds[0].code() == vq::wire::RESET) b.drop();  // the second group's
  });
  Log log(2);
  vq_cmdgrp_hndl_t a = 0, w = 0;
  ASSERT_EQ(vq_start_cmd_grp_1(s_, 0, &a), 0);
  ASSERT_EQ(vq_invoke_action_ac_1(a, Log::keep, log.tag(0), handle(1), "Ping", nullptr), 0);
  std::atomic<int> code{-1};
  ASSERT_EQ(vq_send_cmd_grp_1(a, [](vq_sess_hndl_t, int c, void *arg) { *static_cast<std::atomic<int> *>(arg) = c; }, 0,
                              &code),
            0);
  ASSERT_TRUE(fb_->wait_messages(1));
  ASSERT_EQ(vq_start_cmd_grp_1(s_, 0, &w), 0);
  ASSERT_EQ(vq_set_handle_ac_1(w, Log::keep, log.tag(1), handle(2), nullptr, 0), 0);
  std::atomic<int> wrc{-1};
  std::thread waiter([&] { wrc = vq_send_cmd_grp_wait_1(w); });
  ASSERT_TRUE(fb_->wait_messages(2));
  vq_rsrc_hndl_rsp_t *r = nullptr;
  EXPECT_EQ(vq_reset_bp_2(s_, &r, handle(3), nullptr), VQ_ESENTINTRPT);
  waiter.join();
  EXPECT_EQ(wrc, VQ_ESENTINTRPT);
  EXPECT_EQ(vq_dispatch_1(s_, VQ_DISPATCH_UNTIL_END), VQ_ECOMM) << "after the queued completion";
  EXPECT_EQ(code, VQ_ESENTINTRPT);
  EXPECT_EQ(log.size(), 0u);
  vq_cmdgrp_hndl_t g = 0;
  EXPECT_EQ(vq_start_cmd_grp_1(s_, 0, &g), VQ_ECOMM);
  EXPECT_EQ(vq_reset_bp_2(s_, &r, handle(3), nullptr), VQ_ECOMM);
}

// vq_end_session_1 inside a callback: the wait returns 4 and no later callback runs.
TEST_F(Client, EndingTheSessionInsideACallbackStopsTheGroup) {
  answer([this](fake::Broker &b, const Msg &m) { b.send({reply(m.cmds[0], 7), reply(m.cmds[1], 8)}); });
  vq_cmdgrp_hndl_t g = 0;
  ASSERT_EQ(vq_start_cmd_grp_1(s_, 0, &g), 0);
  struct Ctx {
    vq_sess_hndl_t s;
    int calls = 0;
  } ctx{s_};
  auto end_it = [](vq_sess_hndl_t s, void *rsp, void *arg) {
    auto *c = static_cast<Ctx *>(arg);
    ++c->calls;
    vq_free_response_1(rsp);
    EXPECT_EQ(vq_end_session_1(s), 0);
  };
  ASSERT_EQ(vq_set_handle_ac_1(g, end_it, &ctx, handle(1), nullptr, 0), 0);
  ASSERT_EQ(vq_set_handle_ac_1(g, end_it, &ctx, handle(2), nullptr, 0), 0);
  EXPECT_EQ(vq_send_cmd_grp_wait_1(g), VQ_ESESSEND);
  EXPECT_EQ(ctx.calls, 1);
  s_ = 0;
}

// A bc call hands each record over as it arrives, before the command's final record.
TEST_F(Client, BlockingCallbackCallRunsAsRecordsArrive) {
  std::atomic<int> calls{0};
  answer([&](fake::Broker &b, const Msg &m) {
    b.send({reply(m.cmds[0], 0x11, 0, N, 88)});
    eventually([&] { return calls.load() == 1; });
    b.send({reply(m.cmds[0], 0x12, 1, N, 88)});
  });
  auto cb = [](vq_sess_hndl_t, void *rsp, void *arg) {
    ++*static_cast<std::atomic<int> *>(arg);
    vq_free_response_1(rsp);
  };
  EXPECT_EQ(vq_invoke_action_bc_1(s_, cb, &calls, handle(1), "Ping", nullptr), 0);
  EXPECT_EQ(calls, 2);
}

// A query record of a listing: entry i of the command, the command's identifier in the
// handle, one attribute with a name of its own.
Bytes listed(vn::Order o, const Cmd &c, uint32_t i, bool final) {
  fake::Rec r(o);
  r.head(c.code(), c.id(), final ? 1 : 0);
  r.f.w(7).w(i).w(c.id()).w(0).w(0);                 // the handle at 56
  r.f.w(0).w(0).w(1);                                // one attribute (count at 84)
  r.f.w(112).w(3).w(VN_UINT32).w(0).w(i * 3).w(0);   // its entry at 88, its name at 112
  std::string name = "Attr" + std::to_string(i);
  r.f.s(name.c_str(), name.size() + 1);
  return r.done();
}

constexpr uint32_t kListEvent = 0x20000001u;

// `n` records in messages of `per`, an event of registration `reg` (when not N) after every
// 7th record, in the same messages.
void send_listing(fake::Broker &b, const Cmd &c, uint32_t n, uint32_t per, uint32_t reg) {
  std::vector<Bytes> recs;
  for (uint32_t i = 0; i < n; ++i) {
    recs.push_back(listed(b.order(), c, i, i + 1 == n));
    if (reg != N && i % 7 == 6) {
      fake::Rec e(b.order());
      e.head(kListEvent, N, 0, 0, reg);
      e.f.w(i).w(0);
      recs.push_back(e.done());
    }
    if (recs.size() >= per || i + 1 == n) {
      b.send(recs);
      recs.clear();
    }
  }
}

// Checks a listing's response block: every entry and what it points to, in arrival order.
void check_block(const vq_query_rsp_t *r, uint32_t n, uint32_t want) {
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(n, want);
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(r[i].vq_error.vq_errnum, 0u) << i;
    ASSERT_EQ(r[i].vq_rsrc_hndl.id[0], i) << i;
    ASSERT_EQ(r[i].vq_attr_count, 1u) << i;
    ASSERT_NE(r[i].vq_attrs[0].vq_at_name, nullptr) << i;
    ASSERT_STREQ(r[i].vq_attrs[0].vq_at_name, ("Attr" + std::to_string(i)).c_str());
    ASSERT_EQ(r[i].vq_attrs[0].vq_at_value.val_uint32, i * 3) << i;
  }
}

// A blocking query takes its records as they come, over several reply messages: each becomes
// an entry, in arrival order, with texts of its own that live as long as the one response
// block (freed whole by vq_free_response_1).
TEST_F(Client, BlockingQueryKeepsEveryRecordOfManyReplies) {
  constexpr uint32_t kRecords = 2500, kPerMessage = 700;
  answer([&](fake::Broker &b, const Msg &m) { send_listing(b, m.cmds[0], kRecords, kPerMessage, N); });
  const char *names[] = {"Attr"};
  vq_query_rsp_t *r = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(vq_query_p_select_bp_1(s_, &r, &n, "ZRQ.X", nullptr, names, 1), 0);
  check_block(r, n, kRecords);
  EXPECT_EQ(vq_free_response_1(r), 0);
}

// ---- listings decoded by the thread that reads them -------------------------------------

// What a listing's caller saw: entries in order as `each` got them, all of its own command.
struct Listing {
  uint32_t seen = 0, id = N;
  bool wrong = false;
  int slow_ms = 0;  // the first entry waits: the reader gets far ahead meanwhile
  static void each(void *arg, const vq_query_rsp_t *e) {
    auto *l = static_cast<Listing *>(arg);
    if (l->seen == 0 && l->slow_ms) std::this_thread::sleep_for(std::chrono::milliseconds(l->slow_ms));
    if (l->id == N) l->id = e->vq_rsrc_hndl.id[1];
    if (e->vq_rsrc_hndl.id[0] != l->seen || e->vq_rsrc_hndl.id[1] != l->id || e->vq_attr_count != 1 ||
        std::string(e->vq_attrs[0].vq_at_name) != "Attr" + std::to_string(l->seen))
      l->wrong = true;
    ++l->seen;
  }
};

struct ListCase {
  const char *what;
  uint32_t records, per_message;
  int threads, rounds;
  bool events;  // a registration's events among the records, a dispatcher until the end running
  int slow_ms;
};

// Listings whose records the reading thread decodes while the caller takes entries: large
// answers over many messages, several callers at once, events among the records for a
// dispatcher on its own thread, and a caller so slow that more records wait than are decoded
// ahead (the rest come as they are). Every caller gets its own entries, in order, in `each` and
// in the block.
TEST_F(Client, ListingsDecodedAheadKeepOrderAndOwner) {
  const ListCase cases[] = {
      {"one caller, many messages", 20000, 300, 1, 2, false, 0},
      {"one record a message", 3000, 1, 1, 1, false, 0},
      {"callers at once, events, a dispatcher", 6000, 97, 4, 3, true, 0},
      {"a slow caller: past what is decoded ahead", 40000, 500, 1, 1, false, 300},
  };
  std::atomic<const ListCase *> now{nullptr};
  answer([&](fake::Broker &b, const Msg &m) {
    const ListCase *c = now.load();
    uint32_t reg = m.cmds[0].code() == vq::wire::QUERY_P_SELECT && c->events ? 1 : N;
    send_listing(b, m.cmds[0], c->records, c->per_message, reg);
  });
  for (const ListCase &c : cases) {
    SCOPED_TRACE(c.what);
    now = &c;
    std::atomic<uint32_t> events{0};
    std::thread dispatcher;
    uint32_t reg = 0;
    if (c.events) {
      ASSERT_EQ(vq::add_registration(s_, [&](vq::Record) { ++events; }, reg), 0);
      ASSERT_EQ(reg, 1u);
      dispatcher = std::thread([this] { vq_dispatch_1(s_, VQ_DISPATCH_UNTIL_END); });
    }
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    for (int t = 0; t < c.threads; ++t)
      callers.emplace_back([&] {
        for (int k = 0; k < c.rounds; ++k) {
          Listing l;
          l.slow_ms = c.slow_ms;
          vq_query_rsp_t *r = nullptr;
          uint32_t n = 0;
          const char *names[] = {"Attr"};
          int rc = vq_query_select_each_bp(s_, 0, &r, &n, "ZRQ.X", nullptr, names, 1, Listing::each, &l);
          if (rc != 0 || l.wrong || l.seen != c.records) ++failed;
          check_block(r, n, c.records);
          if (::testing::Test::HasFatalFailure()) ++failed;
          vq_free_response_1(r);
        }
      });
    for (auto &t : callers) t.join();
    EXPECT_EQ(failed.load(), 0);
    if (c.events) {
      uint32_t want = uint32_t(c.threads * c.rounds) * (c.records / 7);
      EXPECT_TRUE(eventually([&] { return events.load() == want; })) << events.load() << " of " << want;
      vq::forget_registration(s_, reg);
      vq_end_session_1(s_);
      dispatcher.join();
      s_ = 0;
      ASSERT_EQ(vq_start_session_1(nullptr, 0, 0, &s_), 0);
    }
  }
}

// A listing cut short: the session lost in the middle of the answer, or ended by the caller's
// own callback. The call fails with the session's code and hands out no block; what was decoded
// ahead and not taken goes with it (the sanitizer runs see a leak or a use after free).
TEST_F(Client, ListingsCutShortWhileDecodedAhead) {
  struct Cut {
    const char *what;
    bool end_in_callback;
    int rc;
  };
  const Cut cuts[] = {{"the session lost mid-answer", false, VQ_ESENTINTRPT},
                      {"ended in the callback", true, VQ_ESESSEND}};
  for (const Cut &c : cuts) {
    SCOPED_TRACE(c.what);
    answer([&](fake::Broker &b, const Msg &m) {
      std::vector<Bytes> recs;
      for (uint32_t i = 0; i < 5000; ++i) {
        recs.push_back(listed(b.order(), m.cmds[0], i, false));
        if (recs.size() == 250) b.send(recs), recs.clear();
      }
      if (!c.end_in_callback) b.drop();
    });
    struct Ctx {
      vq_sess_hndl_t s;
      bool end;
      uint32_t seen;
    } ctx{s_, c.end_in_callback, 0};
    auto each = [](void *arg, const vq_query_rsp_t *) {
      auto *x = static_cast<Ctx *>(arg);
      if (++x->seen == 1000 && x->end) vq_end_session_1(x->s);
    };
    vq_query_rsp_t *r = nullptr;
    uint32_t n = 0;
    const char *names[] = {"Attr"};
    EXPECT_EQ(vq_query_select_each_bp(s_, 0, &r, &n, "ZRQ.X", nullptr, names, 1, each, &ctx), c.rc);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(n, 0u);
    if (c.end_in_callback) {
      EXPECT_EQ(ctx.seen, 1000u);
    } else {
      vq_end_session_1(s_);
    }
    s_ = 0;
    TearDown();
    SetUp();
  }
}

// ---- action answers decoded by the thread that reads them ---------------------------------

// Answer `i` of an action: `k` outputs, output j being {i * 1000 + j, "r<i>s<j>"}. With many
// outputs it is one of the large records that the reading thread decodes for a waiting caller.
Bytes action_answer(vn::Order o, const Cmd &c, uint32_t i, uint32_t k, bool final) {
  Fx area(o);
  std::vector<std::pair<uint32_t, uint32_t>> at;
  for (uint32_t j = 0; j < k; ++j) {
    uint32_t from = uint32_t(area.b.size());
    std::string t = "r" + std::to_string(i) + "s" + std::to_string(j);
    area.w(2).w(0).w(VN_INT32).w(0).w(i * 1000 + j).w(0).w(VN_CHAR_PTR).w(0).w(40).w(0);
    area.s(t.c_str(), t.size() + 1).pad();
    at.push_back({from, uint32_t(area.b.size()) - from});
  }
  fake::Rec r(o);
  r.head(c.code(), c.id(), final ? 1 : 0);
  r.f.at(20, 88 + 8 * k).at(24, uint32_t(area.b.size()));
  r.f.w(7).w(i).w(c.id()).w(0).w(0);  // the handle at 56
  r.f.w(N).w(N).w(k);                 // the outputs' count at 84, their places from 88
  for (auto [from, len] : at) r.f.w(from).w(len);
  r.f.b.insert(r.f.b.end(), area.b.begin(), area.b.end());
  return r.done();
}

// Outputs of answer i: large ones mostly, a few small enough to come as they are.
uint32_t outputs_of(uint32_t i) { return i % 5 == 3 ? 2 : 40 + i % 7; }

// What one command's callback saw: its answers in order, each whole, on the caller's thread.
struct Answers {
  uint32_t seen = 0, want = 0;
  std::thread::id thread;
  bool wrong = false;
  int slow_ms = 0;  // the first answer waits: the reader gets far ahead meanwhile
  vq_sess_hndl_t end_at_session = 0;
  uint32_t end_at = 0;  // ends that session in answer `end_at`
  static void cb(vq_sess_hndl_t, void *rsp, void *arg) {
    auto *a = static_cast<Answers *>(arg);
    auto *r = static_cast<vq_action_rsp_t *>(rsp);
    if (a->seen == 0 && a->slow_ms) std::this_thread::sleep_for(std::chrono::milliseconds(a->slow_ms));
    uint32_t i = a->seen++;
    bool ok = std::this_thread::get_id() == a->thread && r->vq_error.vq_errnum == 0 && r->vq_rsrc_hndl.id[0] == i &&
              r->vq_sd_count == outputs_of(i);
    for (uint32_t j = 0; ok && j < r->vq_sd_count; ++j) {
      const vn_structured_data_t *sd = r->vq_sd_list[j];
      ok = sd && sd->element_count == 2 && sd->elements[0].value.val_int32 == int32_t(i * 1000 + j) &&
           sd->elements[1].value.ptr_char &&
           std::string(sd->elements[1].value.ptr_char) == "r" + std::to_string(i) + "s" + std::to_string(j);
    }
    if (!ok) a->wrong = true;
    if (vq_free_response_1(rsp) != 0) a->wrong = true;
    if (a->end_at_session && a->seen == a->end_at) vq_end_session_1(a->end_at_session);
  }
};

// Sends `n` answers to each command of a message, the commands' answers interleaved, `per`
// to a reply message; the last of each is final unless `finish` is false.
void send_answers(fake::Broker &b, const Msg &m, uint32_t n, uint32_t per, bool finish = true) {
  std::vector<Bytes> recs;
  for (uint32_t i = 0; i < n; ++i)
    for (const Cmd &c : m.cmds) {
      recs.push_back(action_answer(b.order(), c, i, outputs_of(i), finish && i + 1 == n));
      if (recs.size() >= per) b.send(recs), recs.clear();
    }
  if (!recs.empty()) b.send(recs);
}

struct AnswerCase {
  const char *what;
  uint32_t answers, per_message;
  int commands;  // 0: a bc call, else a waiting group of that many actions
  int threads;
  int slow_ms;
};

// Action answers that the reading thread decodes while the caller's callbacks run: a bc call
// and waiting groups, several callers at once, and a caller so slow that more waits than is
// decoded ahead (the rest come as they are and are decoded by the caller). Each callback gets
// its own command's answers, whole and in order, on the caller's thread, and frees them.
TEST_F(Client, ActionAnswersDecodedAheadKeepOrderAndOwner) {
  const AnswerCase cases[] = {
      {"a bc call over many messages", 400, 7, 0, 1, 0},
      {"a waiting group, answers interleaved", 150, 5, 3, 1, 0},
      {"callers at once", 120, 3, 2, 4, 0},
      {"a slow caller: past what is decoded ahead", 900, 20, 0, 1, 300},
  };
  std::atomic<const AnswerCase *> now{nullptr};
  answer([&](fake::Broker &b, const Msg &m) { send_answers(b, m, now.load()->answers, now.load()->per_message); });
  for (const AnswerCase &c : cases) {
    SCOPED_TRACE(c.what);
    now = &c;
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < c.threads; ++t)
      callers.emplace_back([&] {
        std::vector<Answers> got(size_t(std::max(c.commands, 1)));
        for (Answers &a : got) a.thread = std::this_thread::get_id(), a.slow_ms = c.slow_ms;
        int rc;
        if (c.commands == 0) {
          rc = vq_invoke_action_bc_1(s_, Answers::cb, &got[0], handle(1), "List", nullptr);
        } else {
          vq_cmdgrp_hndl_t g = 0;
          if (vq_start_cmd_grp_1(s_, 0, &g) != 0) return void(++failed);
          for (Answers &a : got)
            if (vq_invoke_action_ac_1(g, Answers::cb, &a, handle(2), "List", nullptr) != 0) return void(++failed);
          rc = vq_send_cmd_grp_wait_1(g);
        }
        if (rc != 0) ++failed;
        for (const Answers &a : got)
          if (a.wrong || a.seen != c.answers) ++failed;
      });
    for (auto &t : callers) t.join();
    EXPECT_EQ(failed.load(), 0);
  }
}

// Action answers cut short while decoded ahead: the session lost mid-answer, ended by the
// caller's own callback, or the action time-out passing. The wait ends with the session's code,
// no callback runs after that, and what was decoded ahead and not handed out is freed (the
// sanitizer runs see a leak or a use after free).
TEST_F(Client, ActionAnswersCutShortWhileDecodedAhead) {
  struct Cut {
    const char *what;
    enum { lost, ended, timed_out } how;
    int rc;
  };
  const Cut cuts[] = {{"the session lost mid-answer", Cut::lost, VQ_ESENTINTRPT},
                      {"ended in the callback", Cut::ended, VQ_ESESSEND},
                      {"the action time-out passed", Cut::timed_out, VQ_ETIMEDOUT}};
  for (const Cut &c : cuts) {
    SCOPED_TRACE(c.what);
    answer([&](fake::Broker &b, const Msg &m) {
      send_answers(b, m, 300, 10, false);
      if (c.how == Cut::lost) b.drop();
    });
    if (c.how == Cut::timed_out) {
      ASSERT_EQ(vq_set_action_timeout_1(s_, 1), 0);
    }
    Answers a;
    a.thread = std::this_thread::get_id();
    a.slow_ms = c.how == Cut::ended ? 0 : 200;
    if (c.how == Cut::ended) a.end_at_session = s_, a.end_at = 100;
    EXPECT_EQ(vq_invoke_action_bc_1(s_, Answers::cb, &a, handle(1), "List", nullptr), c.rc);
    EXPECT_FALSE(a.wrong);
    if (c.how == Cut::ended) {
      EXPECT_EQ(a.seen, 100u);
    }
    if (c.how != Cut::ended) vq_end_session_1(s_);
    s_ = 0;
    TearDown();
    SetUp();
  }
}

// ---- events ------------------------------------------------------------------------------

struct EvAttr {
  const char *name;
  int32_t id;
  uint32_t type;
  uint64_t num = 0;
  const char *str = nullptr;  // a VN_CHAR_PTR value in the data area
};

struct Ev {
  uint32_t reg;
  uint32_t flags = 0;
  uint32_t err = 0;
  const char *cls = "VN.TestTypes";
  const char *node = nullptr;
  const char *domain = nullptr;
  std::vector<EvAttr> attrs;
  int64_t sec = 1700000000;
  uint32_t usec = 250;
  uint32_t code = vq::wire::EVENT;
};

// An event record laid out as the broker builds it: entries from 104, the node element, the
// value data area, then the strings.
Bytes event(Order o, const Ev &e) {
  const uint32_t n = uint32_t(e.attrs.size());
  const uint32_t node_el = 104 + 24 * n, data = node_el + (e.domain ? 16 : 0);
  Fx area(o);
  std::vector<std::pair<uint32_t, uint32_t>> cells;
  for (auto &a : e.attrs) {
    if (!a.str) continue;
    cells.push_back({uint32_t(area.b.size()), uint32_t(std::strlen(a.str) + 1)});
    area.s(a.str, std::strlen(a.str) + 1).pad();
  }
  uint32_t at = data + uint32_t(area.b.size());
  Fx strs(o);
  auto put = [&](const char *t) {
    if (!t) return 0u;
    uint32_t off = at + uint32_t(strs.b.size());
    strs.s(t, std::strlen(t) + 1);
    return off;
  };
  uint32_t cls_off = put(e.cls), node_off = put(e.node), dom_off = put(e.domain);
  std::vector<uint32_t> names;
  for (auto &a : e.attrs) names.push_back(put(a.name));
  fake::Rec r(o);
  r.head(e.code, 0, e.domain ? 0x8 : 0, e.err, e.reg);
  if (!area.b.empty()) r.f.at(20, data).at(24, uint32_t(area.b.size()));
  if (e.domain) r.f.at(28, node_el);
  r.f.w(e.flags).h(0x20).h(0).w(1).w(2).w(3).w(4);
  r.f.w(cls_off ? cls_off : N).w(node_off);
  vn::Writer ts(o);
  ts.i64(e.sec);
  r.f.s(reinterpret_cast<const char *>(ts.data().data()), 8).w(e.usec).w(n);
  size_t k = 0;
  for (size_t i = 0; i < e.attrs.size(); ++i) {
    const EvAttr &a = e.attrs[i];
    r.f.w(names[i]).w(uint32_t(a.id)).w(a.type).w(0);
    if (a.str) {
      r.f.w(cells[k].first).w(cells[k].second);
      ++k;
    } else {
      vn::Writer v(o);
      if (a.type == VN_INT32 || a.type == VN_UINT32) v.u32(uint32_t(a.num)).u32(0);
      else v.u64(a.num);
      r.f.s(reinterpret_cast<const char *>(v.data().data()), 8);
    }
  }
  if (e.domain) r.f.w(N).w(0).w(dom_off).w(0);
  r.f.b.insert(r.f.b.end(), area.b.begin(), area.b.end());
  r.f.b.insert(r.f.b.end(), strs.b.begin(), strs.b.end());
  return r.done();
}

// Events as the callback got them, each a copy of the fields the tests read.
struct Events {
  struct One {
    uint32_t reg, flags, errnum;
    int64_t sec;
    uint32_t usec;
    std::string cls, node, domain, error_msg;
    std::vector<std::string> attr_names;
    std::vector<uint32_t> attr_types;
    std::vector<int32_t> attr_ids;
    int32_t first_value = 0;
    std::string string_value;
    uint16_t class_id = 0;
    std::thread::id thread;
  };
  std::mutex mu;
  std::vector<One> got;
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return got.size();
  }
  static void cb(vq_sess_hndl_t, vq_event_2_t *e, void *arg) {
    auto *self = static_cast<Events *>(arg);
    One o;
    o.reg = e->vq_reg_id;
    o.flags = e->vq_event_flags;
    o.errnum = e->vq_error.vq_errnum;
    o.error_msg = e->vq_error.vq_error_msg ? e->vq_error.vq_error_msg : "";
    o.sec = e->vq_timestamp.vq_sec;
    o.usec = e->vq_timestamp.vq_usec;
    o.cls = e->vq_class_name ? e->vq_class_name : "";
    o.node = e->vq_node_name ? e->vq_node_name : "";
    o.domain = e->vq_domain_name ? e->vq_domain_name : "";
    o.class_id = vn_rh_half(&e->vq_rsrc_hndl, 0);
    for (uint32_t i = 0; i < e->vq_attr_count; ++i) {
      const vq_attribute_t &a = e->vq_attrs[i];
      o.attr_names.push_back(a.vq_at_name ? a.vq_at_name : "");
      o.attr_types.push_back(uint32_t(a.vq_at_dtype));
      o.attr_ids.push_back(a.vq_at_id);
      if (i == 0) o.first_value = a.vq_at_value.val_int32;
      if (a.vq_at_dtype == VN_CHAR_PTR && a.vq_at_value.ptr_char) o.string_value = a.vq_at_value.ptr_char;
    }
    o.thread = std::this_thread::get_id();
    EXPECT_EQ(vq_free_response_1(e), 0) << "each event is a block of its own";
    std::lock_guard<std::mutex> g(self->mu);
    self->got.push_back(o);
  }
};

// Answers registrations with their id and no error, unregisters alike; `events` are sent
// behind the reply of the register command, in the same message.
struct RegScript {
  std::function<std::vector<Bytes>(uint32_t reg)> events;
  uint32_t reg_error = 0;
};

// The register command carries the library's id; the broker's events for it reach the
// callback on the dispatcher, fully decoded; events for other ids do not.
TEST_P(Orders, EventsReachTheirCallbackOnTheDispatcher) {
  const Order o = GetParam();
  answer([&](fake::Broker &b, const Msg &m) {
    const Cmd &c = m.cmds[0];
    uint32_t reg = c.w(16);
    b.send({reply(c, 0, 1, reg),
            event(o, {.reg = reg, .flags = 0x004, .node = "nodeA", .domain = "dom1",
                      .attrs = {{"Value", 3, VN_INT32, 7}, {"Name", 0, VN_CHAR_PTR, 0, "alpha"}}}),
            event(o, {.reg = 999, .attrs = {{"Value", 3, VN_INT32, 8}}})});
    // A monitoring error (no attributes) and a damaged event, both for the registration.
    Bytes bad = event(o, {.reg = reg, .attrs = {{"Value", 3, VN_INT32, 9}}});
    vn::store_u32(bad.data() + 100, 1000, o);  // more entries than the record holds
    b.send({event(o, {.reg = reg, .flags = 0x0A0, .err = 0x4000d, .attrs = {}}), bad});
  });
  Events ev;
  vq_reg_event_rsp_t *r = nullptr;
  const char *attrs[] = {"Name"};
  ASSERT_EQ(vq_reg_event_select_bp_2(s_, &r, VQ_REG_OPTS_IMMED_EVAL, "VN.TestTypes", "Name == \"alpha\"", attrs, 1,
                                     "Value > 5", nullptr, Events::cb, &ev),
            0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->vq_error.vq_errnum, 0u);
  uint32_t id = r->vq_reg_id;
  EXPECT_EQ(id, 1u) << "ids count from 1";
  vq_free_response_1(r);
  auto msgs = fb_->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].cmds[0].code(), vq::wire::REG_SELECT);
  EXPECT_EQ(msgs[0].cmds[0].w(16), id);
  EXPECT_EQ(msgs[0].cmds[0].w(52), VQ_REG_OPTS_IMMED_EVAL);
  std::thread::id dispatcher;
  std::thread d([&] {
    dispatcher = std::this_thread::get_id();
    EXPECT_TRUE(eventually([&] {
      vq_dispatch_1(s_, VQ_DISPATCH_POLL);
      return ev.size() >= 3;
    }));
  });
  d.join();
  ASSERT_EQ(ev.got.size(), 3u);
  const Events::One &e = ev.got[0];
  EXPECT_EQ(e.thread, dispatcher);
  EXPECT_EQ(e.reg, id);
  EXPECT_EQ(e.flags, 0x004u);
  EXPECT_EQ(e.sec, 1700000000);
  EXPECT_EQ(e.usec, 250u);
  EXPECT_EQ(e.cls, "VN.TestTypes");
  EXPECT_EQ(e.class_id, 0x20);
  EXPECT_EQ(e.node, "nodeA");
  EXPECT_EQ(e.domain, "dom1");
  EXPECT_EQ(e.attr_names, (std::vector<std::string>{"Value", "Name"}));
  EXPECT_EQ(e.attr_ids, (std::vector<int32_t>{3, 0}));
  EXPECT_EQ(e.first_value, 7);
  EXPECT_EQ(e.string_value, "alpha");
  EXPECT_EQ(ev.got[1].errnum, 0x4000du);
  EXPECT_EQ(ev.got[1].flags, 0x0A0u);
  EXPECT_TRUE(ev.got[1].attr_names.empty());
  EXPECT_EQ(ev.got[1].node, "") << "a node-name offset of 0 is no name";
  EXPECT_EQ(ev.got[2].errnum, uint32_t(VQ_EPROTO));
  EXPECT_EQ(ev.got[2].error_msg.rfind("malformed reply", 0), 0u) << ev.got[2].error_msg;
}

INSTANTIATE_TEST_SUITE_P(BothOrders, Orders, ::testing::Values(Order::little, Order::big),
                         [](const auto &i) { return i.param == Order::little ? "little" : "big"; });

// A registration that failed, a check-only one and an unregistered one get no events, also
// none already queued before the unregister reply; a live one still does.
TEST_F(Client, ForgottenRegistrationsGetNoEvents) {
  std::atomic<uint32_t> reg_error{0};
  answer([&](fake::Broker &b, const Msg &m) {
    const Cmd &c = m.cmds[0];
    uint32_t reg = c.w(16);
    if (c.code() == vq::wire::REG_SELECT) b.send({reply(c, reg_error, 1, reg)});
    else if (c.code() == vq::wire::QUERY_EVENT)
      // An event queued behind the reply to the query of that registration.
      b.send({event(b.order(), {.reg = reg, .flags = 0x200, .attrs = {{"Value", 3, VN_INT32, 1}}}),
              reply(c, 0, 1, reg, 64)});
    else if (c.code() == vq::wire::UNREG)
      b.send({reply(c, 0, 1, reg), event(b.order(), {.reg = reg, .attrs = {{"Value", 3, VN_INT32, 2}}})});
  });
  Events ev;
  vq_reg_event_rsp_t *r = nullptr;
  auto reg = [&](uint32_t opts) {
    r = nullptr;
    EXPECT_EQ(vq_reg_event_select_bp_2(s_, &r, opts, "C", nullptr, nullptr, 0, "Value > 0", nullptr, Events::cb, &ev), 0);
    uint32_t id = r ? r->vq_reg_id : 0;
    vq_free_response_1(r);
    return id;
  };
  reg_error = 0x30026;
  uint32_t checked = reg(VQ_REG_OPTS_CHECK_ONLY);
  reg_error = 0x30002;
  uint32_t failed = reg(0);
  reg_error = 0;
  uint32_t live = reg(0), gone = reg(0);
  EXPECT_EQ(std::vector<uint32_t>({checked, failed, live, gone}), std::vector<uint32_t>({1, 2, 3, 4}));
  for (uint32_t id : {checked, failed})
    fb_->send({event(fb_->order(), {.reg = id, .attrs = {{"Value", 3, VN_INT32, 3}}})});
  vq_query_event_rsp_t *q = nullptr;
  ASSERT_EQ(vq_query_event_bp_2(s_, &q, gone), 0);  // its event is now queued, undelivered
  vq_free_response_1(q);
  ASSERT_EQ(vq_unreg_event_bp_1(s_, &r, gone), 0);
  vq_free_response_1(r);
  ASSERT_EQ(vq_query_event_bp_2(s_, &q, live), 0);  // the marker: an event of the live one
  vq_free_response_1(q);
  EXPECT_TRUE(dispatch_until([&] { return ev.size() >= 1; }));
  vq_dispatch_1(s_, VQ_DISPATCH_POLL);
  ASSERT_EQ(ev.got.size(), 1u);
  EXPECT_EQ(ev.got[0].reg, live);
  EXPECT_EQ(ev.got[0].flags, 0x200u);
}

TEST_F(Client, RegistrationRefusesTheBrokersOwnOptionAndAMissingCallback) {
  Events ev;
  vq_reg_event_rsp_t *r = nullptr;
  EXPECT_EQ(vq_reg_event_select_bp_2(s_, &r, VQ_REG_OPTS_KEEP_REG, "C", nullptr, nullptr, 0, "V > 0", nullptr,
                                     Events::cb, &ev),
            VQ_EINVAL);
  EXPECT_EQ(vq_reg_event_select_bp_2(s_, &r, 0, "C", nullptr, nullptr, 0, "V > 0", nullptr, nullptr, nullptr),
            VQ_EINVAL);
  EXPECT_EQ(vq_reg_event_select_bp_2(s_, nullptr, 0, "C", nullptr, nullptr, 0, "V > 0", nullptr, Events::cb, &ev),
            VQ_EINVAL);
  EXPECT_TRUE(fb_->messages().empty());
}

// The records of a query event are merged; the evaluation's events come through dispatch.
TEST_F(Client, QueryEventSumsItsRecordsAndItsEventsFollow) {
  answer([this](fake::Broker &b, const Msg &m) {
    const Cmd &c = m.cmds[0];
    uint32_t reg = c.w(16);
    if (c.code() == vq::wire::REG_SELECT) return b.send({reply(c, 0, 1, reg)});
    Bytes r1 = reply(c, 0, 0, reg, 64), r2 = reply(c, 0, 1, reg, 64);
    vn::store_u32(r1.data() + 56, 2, b.order());
    vn::store_u32(r2.data() + 56, 3, b.order());
    b.send({event(b.order(), {.reg = reg, .flags = 0x200, .attrs = {{"Value", 3, VN_INT32, 1}}}), r1});
    b.send({event(b.order(), {.reg = reg, .flags = 0x202, .attrs = {{"Value", 3, VN_NONE, 0}}}), r2});
  });
  Events ev;
  vq_reg_event_rsp_t *r = nullptr;
  ASSERT_EQ(vq_reg_event_select_bp_2(s_, &r, 0, "C", nullptr, nullptr, 0, "Value > 0", nullptr, Events::cb, &ev), 0);
  uint32_t id = r->vq_reg_id;
  vq_free_response_1(r);
  vq_query_event_rsp_t *q = nullptr;
  ASSERT_EQ(vq_query_event_bp_2(s_, &q, id), 0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->vq_status, 5u);
  EXPECT_EQ(q->vq_reg_id, id);
  vq_free_response_1(q);
  EXPECT_TRUE(dispatch_until([&] { return ev.size() == 2; }));
  ASSERT_EQ(ev.got.size(), 2u);
  EXPECT_EQ(ev.got[1].flags, 0x202u);
  EXPECT_EQ(ev.got[1].attr_types, (std::vector<uint32_t>{VN_NONE})) << "a value the variable did not have";
}

// An unregister returns only after a handler of that registration running on the dispatcher
// returned, so the caller may free the callback's argument.
TEST_F(Client, UnregisterWaitsForTheHandlerRunningOnTheDispatcher) {
  answer([this](fake::Broker &b, const Msg &m) {
    const Cmd &c = m.cmds[0];
    uint32_t reg = c.w(16);
    b.send({reply(c, 0, 1, reg)});
    if (c.code() == vq::wire::REG_SELECT)
      b.send({event(b.order(), {.reg = reg, .attrs = {{"Value", 3, VN_INT32, 1}}})});
  });
  struct Slow {
    std::atomic<bool> in{false}, out{false};
  } slow;
  auto cb = [](vq_sess_hndl_t, vq_event_2_t *e, void *arg) {
    auto *s = static_cast<Slow *>(arg);
    s->in = true;
    std::this_thread::sleep_for(200ms);
    s->out = true;
    vq_free_response_1(e);
  };
  vq_reg_event_rsp_t *r = nullptr;
  ASSERT_EQ(vq_reg_event_select_bp_2(s_, &r, 0, "C", nullptr, nullptr, 0, "Value > 0", nullptr, cb, &slow), 0);
  uint32_t id = r->vq_reg_id;
  vq_free_response_1(r);
  std::thread d([&] { vq_dispatch_1(s_, VQ_DISPATCH_UNTIL_END); });
  ASSERT_TRUE(eventually([&] { return slow.in.load(); }));
  ASSERT_EQ(vq_unreg_event_bp_1(s_, &r, id), 0);
  EXPECT_TRUE(slow.out) << "unregister returned while its handler ran";
  vq_free_response_1(r);
  ASSERT_EQ(vq_end_session_1(s_), 0);
  s_ = 0;
  d.join();
}

}  // namespace
