// One operation on many nodes without a network: a pinger double that answers from a table,
// a session opener double that fails session starts from a table, and an operation that
// succeeds, fails, raises or asks for the operation again without IP authentication.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drm_parallel.h"
#include "vn/cu_error.h"
#include "vn/vq.h"
#include "vn_test_root.h"

using namespace domainrm;

namespace {

// Answers a ping to each address in the `answering` set one step after its request; every
// registered address is sent to once, in the order registered.
struct PingLog {
  // The log is kept apart from the pinger because the pinger is handed over to the run as a
  // unique_ptr, while the test reads the log afterwards.
  std::vector<std::string> sentTo;
  bool stopped = false;
};
class FakePinger : public TargetPinger {
 public:
  FakePinger(PingLog* log, std::set<std::string> answering, int startResult = 0)
      : log_(log), answering_(std::move(answering)), startResult_(startResult) {}
  // Lets the run see that an address is already taken. In the test of unreachable nodes, "copy"
  // has the address of "up", gets no ping of its own and ends with an error.
  bool isRegistered(const char* a) override {
    for (auto& r : regs_)
      if (r.first == a) return true;
    return false;
  }
  // Addresses may only be added before the first step. pending_ points into regs_, and a growing
  // vector would move its elements and leave that pointer dangling.
  void add(const char* a, KVQTargetInfo* t) override { regs_.emplace_back(a, t); }
  int numRegistered() override { return int(regs_.size()); }
  int start() override { return startResult_; }
  // Having sent to everyone is not enough: the last answer may still be waiting, and stopping then
  // would lose that node.
  bool complete() override { return next_ == regs_.size() && !pending_; }
  KVQTargetInfo* step(KVQTargetInfo** sent, std::string& from) override {
    KVQTargetInfo* got = nullptr;
    // The waiting answer is taken before the next request goes out, which puts each answer one
    // step behind its request. With a silent A and an answering B, step 1 sends to A, step 2 sends
    // to B and step 3 returns B. Without an answer the result is null and `from` is left as it
    // was.
    if (pending_) {
      got = pending_->second;
      from = pending_->first;
      pending_ = nullptr;
    }
    *sent = nullptr;
    if (next_ < regs_.size()) {
      auto& r = regs_[next_++];
      *sent = r.second;
      log_->sentTo.push_back(r.first);
      if (answering_.count(r.first)) pending_ = &r;
    }
    return got;
  }
  void stop() override { log_->stopped = true; }

 private:
  PingLog* log_;
  std::set<std::string> answering_;
  int startResult_;
  std::vector<std::pair<std::string, KVQTargetInfo*>> regs_;
  size_t next_ = 0;
  std::pair<std::string, KVQTargetInfo*>* pending_ = nullptr;
};

// Makes the error of a failed session start. The return code travels as the first message argument
// (%1$d) and nowhere else, so that is where the code under test can find it. The caller has to
// release the error.
cu_error_t* startError(int rc) {
  cu_error_t* e = nullptr;
  cu_pkg_error_1(&e, 0x18001, nullptr, "vn_rmf.cat", 1, 14, "2620-014 An internal error occurred: %2$s %1$d.\n", rc,
                 "vq_start_session");
  return e;
}

// Session starts by contact: each start takes the next code of its contact's list (0 or an
// exhausted list: started, the session is null).
struct Opener {
  struct Call {
    std::string contact;
    uint32_t options;
    std::chrono::steady_clock::time_point at;
  };
  // The workers start sessions from several threads at once, and both the code lists and the call
  // log change with every start.
  std::mutex m;
  std::map<std::string, std::vector<int>> codes;
  std::vector<Call> calls;

  // The returned function keeps a pointer to this Opener, which therefore has to stay in place for
  // as long as sessions may be started.
  SessionOpener fn() {
    return [this](const char* contact, uint32_t options) -> std::unique_ptr<RMACSessionV1> {
      std::string c = contact ? contact : "";
      int rc = 0;
      {
        std::lock_guard<std::mutex> g(m);
        // Logged before the outcome is known, so failed starts count as well. A null contact,
        // which stands for the local broker, is logged as an empty string.
        calls.push_back({c, options, std::chrono::steady_clock::now()});
        // A contact without a list gets an empty one here and its session starts at once. With
        // {39} the first start fails and the second succeeds.
        auto& v = codes[c];
        if (!v.empty()) {
          rc = v.front();
          v.erase(v.begin());
        }
      }
      if (rc) {
        cu_error_t* e = startError(rc);
        // The exception is built first, our own reference is released next, and only then is it
        // thrown. Nothing after the throw would run, so releasing later would leak the error.
        RMACOperErrorV1 x("test", __LINE__, __FILE__, e);
        cu_rel_error_1(e);
        throw x;
      }
      return nullptr;
    };
  }
  std::vector<Call> callsTo(const std::string& c) {
    std::lock_guard<std::mutex> g(m);
    std::vector<Call> out;
    for (auto& k : calls)
      if (k.contact == c) out.push_back(k);
    return out;
  }
};

// How the operation answers, one entry a run (the last repeats).
enum class Does { kOk, kFail, kThrow, kIpAuthFailed };

// Shared by all targets of the process and reset by OpRun::go, so two runs must not overlap.
std::atomic<int> running{0}, maxRunning{0};

class TestOp : public KVQTargetInfo {
 public:
  // `does` must not be empty: size() - 1 would wrap around and doOperation would read past the end
  // of the list.
  TestOp(const char* name, std::vector<std::string> addrs, std::vector<Does> does = {Does::kOk})
      : KVQTargetInfo(name, 0, nullptr, 0), does_(std::move(does)) {
    for (auto& a : addrs) addIpAddr(a.c_str(), IPADDR_ORDINARY);
  }
  void doOperation(RMACSessionV1*, vorn_rmf::RMErrorList* errs, void*) override {
    int now = ++running;
    int m = maxRunning.load();
    // Raises the maximum to `now` unless another worker has stored a higher one. A failed exchange
    // reloads m: with now = 3 and another thread storing 2 in between, the loop compares again and
    // writes 3.
    while (now > m && !maxRunning.compare_exchange_weak(m, now)) {
    }
    // Holds the worker long enough for others to overlap with it; without the pause, more workers
    // than the fan-out allows could go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Does d = does_[std::min(runs, does_.size() - 1)];
    ++runs;
    slots.push_back(getThreadIndex());
    // A target can run twice, and a code left over from the first run would make the second look
    // like another refused authentication.
    setActionErrorCode(0);
    // Counted down before the outcome is chosen, so that the raising case does not leave the
    // counter too high.
    --running;
    cu_error_t* e = nullptr;
    switch (d) {
      case Does::kOk:
        setState(TGT_DONE);
        return;
      case Does::kThrow:
        throw std::runtime_error("operation raised");
      case Does::kFail:
      case Does::kIpAuthFailed:
        // The action error code is set in addition to the listed error. This is the difference
        // from a plain failure, and with it the run can repeat the operation without IP
        // authentication.
        if (d == Does::kIpAuthFailed) setActionErrorCode(kIpAuthFailedError);
        cu_pkg_error_1(&e, d == Does::kFail ? 0x10008 : int32_t(kIpAuthFailedError), nullptr, nullptr, 0, 0,
                       "answer error of %1$s", getName());
        errs->addError(getName(), e);
        cu_rel_error_1(e);
        setState(TGT_FAILED);
        return;
    }
  }
  size_t runs = 0;
  std::vector<int> slots;

 private:
  std::vector<Does> does_;
};

// A whole run with every outside dependency replaced. Tests fill in the fields and add targets
// first and then call go(), because the pinger takes its copy of `answering` and `startResult`
// only when the run asks for it.
struct OpRun {
  KVQTargetVector v;
  Opener open;
  PingLog ping;
  PingLog* pinger = &ping;
  std::set<std::string> answering;
  bool unauth = true;
  int startResult = 0;

  void go(unsigned fanout = 32) {
    v.setFanout(fanout);
    v.setPingerFactory([this] {
      return std::unique_ptr<TargetPinger>(std::make_unique<FakePinger>(&ping, answering, startResult));
    });
    v.setSessionOpener(open.fn());
    v.setUnauthPolicy([this] { return unauth; });
    // Reports no local interfaces, so every target counts as remote and is contacted by address.
    v.setNetIfLister([](NetIfList** out, cu_error_t** err) {
      *out = nullptr;
      *err = nullptr;
    });
    running = 0;
    maxRunning = 0;
    v.doParallelOperation(nullptr, "test");
  }
  TestOp* add(const char* name, std::vector<std::string> addrs, std::vector<Does> does = {Does::kOk}) {
    auto* t = new TestOp(name, std::move(addrs), std::move(does));
    // The vector owns the target from here on; the returned pointer is good only as long as this
    // OpRun lives.
    v.addTarget(t);
    return t;
  }
  // name -> message numbers of its errors, in the order listed.
  std::map<std::string, std::vector<int>> errors() const {
    std::map<std::string, std::vector<int>> out;
    for (uint32_t i = 0; i < v.getNumErrors(); ++i) {
      const char* k = nullptr;
      const cu_error_t* e = v.getError(i, &k);
      out[k ? k : ""].push_back(e->cu_error_id);
    }
    return out;
  }
};

class Parallel : public ::testing::Test {
 protected:
  vn_test::RunRoot root{"parops"};
};

TEST_F(Parallel, TargetAddressesInsertByTypeAndWrapAsTheirCountAllows) {
  KVQTargetInfo t("n", 7, nullptr, 0);
  t.addIpAddr("10.0.0.1", IPADDR_ORDINARY);
  t.addIpAddr("10.0.0.9", IPADDR_LAST);
  t.addIpAddr("10.0.0.2", IPADDR_ORDINARY);
  t.addIpAddr("10.0.0.5", IPADDR_FIRST);
  t.addIpAddr("10.0.0.6", IPADDR_FIRST);
  t.addIpAddr("10.0.0.7", IPADDR_UNUSABLE);
  t.addIpAddr("10.0.0.8", 3);
  t.addIpAddr("fe80::1", IPADDR_LAST);
  std::vector<std::string> got;
  for (int i = 0; i < t.getNumIpAddrs(); ++i) got.push_back(t.getIpAddr(i));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.6", "10.0.0.5", "10.0.0.1", "10.0.0.2", "10.0.0.9", "fe80::1"}));
  EXPECT_EQ(t.getIpAddr(6), nullptr);

  // Two or more addresses wrap once, a single one three times; then the index stays past the end.
  struct Case {
    int addrs, steps;
    bool past;
  } cases[] = {{2, 3, false}, {2, 4, true}, {1, 3, false}, {1, 4, true}};
  // Both counts run out after four steps: two addresses are gone through twice (2 x 2), a single
  // one four times (1 + 3 wraps). Past the end the current address is null until the index is
  // reset.
  for (const Case& c : cases) {
    KVQTargetInfo k("k", 0, nullptr, 0);
    for (int i = 0; i < c.addrs; ++i) k.addIpAddr(("10.1.0." + std::to_string(i + 1)).c_str(), 0);
    for (int s = 0; s < c.steps; ++s) k.nextIpIndex();
    EXPECT_EQ(k.getCurIpAddr() == nullptr, c.past) << c.addrs << " addresses, " << c.steps << " steps";
    k.resetIpIndex();
    EXPECT_STREQ(k.getCurIpAddr(), "10.1.0.1");
  }
  EXPECT_EQ(t.setCurIpAddr("10.0.0.2"), 1);
  EXPECT_STREQ(t.getCurIpAddr(), "10.0.0.2");
  EXPECT_EQ(t.setCurIpAddr("10.0.0.3"), 0);
  EXPECT_EQ(t.matchIpAddr("fe80::1"), 1);
}

TEST_F(Parallel, HostNamesBecomeTheirFirstAddressAndUnresolvableOnesRaise043) {
  std::string out;
  KVQTargetInfo::lookupDNSname("localhost", out);
  EXPECT_TRUE(out == "127.0.0.1" || out == "::1") << out;
  KVQTargetInfo::lookupDNSname("192.168.7.7", out);
  EXPECT_EQ(out, "192.168.7.7");
  // The .invalid domain is reserved and never resolves, so the constructor has to raise whatever
  // resolver the machine uses.
  const char* bad[] = {"no-such-host.invalid"};
  try {
    KVQTargetInfo t("x", 0, bad, 1);
    FAIL() << "resolved";
  } catch (const vorn_base::CErrorException& e) {
    EXPECT_EQ(e.getError()->cu_error_id, 23);
    EXPECT_EQ(e.getError()->cu_msg_num, 43);
  }
}

TEST_F(Parallel, VectorOwnsGrowsAndRemovesTargets) {
  // Twenty targets go well past the 2 given here, so the vector has to grow. Ids 105 (n5) and
  // index 0 (n0) are then removed and index 99 is ignored, which leaves 18 with n1 in front.
  KVQTargetVector v(2);
  for (int i = 0; i < 20; ++i) {
    auto* t = new KVQTargetInfo(("n" + std::to_string(i)).c_str(), 100 + i, nullptr, 0);
    v.addTarget(t);
  }
  EXPECT_EQ(v.getNumTargets(), 20);
  v.removeTargetByNodeId(105);
  v.removeTargetByIndex(0);
  v.removeTargetByIndex(99);
  EXPECT_EQ(v.getNumTargets(), 18);
  EXPECT_EQ(v.getTargetByNodeId(105), nullptr);
  EXPECT_STREQ(v.getTargetByIndex(0)->getName(), "n1");
  EXPECT_EQ(v.getTargetByIndex(18), nullptr);
  EXPECT_EQ(v.getFanout(), 32u);
  v.setFanout(0);
  EXPECT_EQ(v.getFanout(), 1u);
}

// Four reachable nodes at each fan-out: every node worked on once, never more workers than the
// fan-out, a fan-out of 1 reusing its one slot.
TEST_F(Parallel, FanOutBoundsTheWorkers) {
  for (unsigned fan : {0u, 1u, 2u, 32u}) {
    OpRun r;
    std::vector<TestOp*> ts;
    for (int i = 0; i < 4; ++i) {
      std::string a = "10.0.0." + std::to_string(i + 1);
      r.answering.insert(a);
      ts.push_back(r.add(("node" + std::to_string(i)).c_str(), {a}));
    }
    r.go(fan);
    EXPECT_EQ(r.v.getNumErrors(), 0u) << fan;
    // Only an upper bound, since the scheduler may never let all workers overlap. A fan-out of 0
    // is treated as 1, and the single worker then has slot 0 for every node.
    EXPECT_LE(maxRunning.load(), int(std::max(fan, 1u))) << fan;
    for (TestOp* t : ts) {
      EXPECT_EQ(t->runs, 1u) << fan;
      EXPECT_EQ(t->getState(), TGT_COLLECTED) << fan;
      if (fan <= 1) {
        EXPECT_EQ(t->slots, std::vector<int>{0});
      }
    }
    for (auto& c : r.open.calls) EXPECT_EQ(c.options, VQ_SESSION_OPTS_LOCAL_SCOPE | VQ_SESSION_OPTS_IP_AUTHENTICATION);
    EXPECT_TRUE(r.pinger->stopped);
  }
}

TEST_F(Parallel, ANodeAnsweringOnItsSecondAddressGetsItsSessionThere) {
  OpRun r;
  r.answering = {"10.0.1.2"};
  TestOp* t = r.add("two", {"10.0.0.2", "10.0.1.2"});
  r.go();
  EXPECT_EQ(r.pinger->sentTo, (std::vector<std::string>{"10.0.0.2", "10.0.1.2"}));
  ASSERT_EQ(r.open.calls.size(), 1u);
  EXPECT_EQ(r.open.calls[0].contact, "10.0.1.2");
  // The session goes to the address that answered, yet the target's address list keeps its order.
  EXPECT_STREQ(t->getIpAddr(0), "10.0.0.2");
  EXPECT_EQ(r.v.getNumErrors(), 0u);
}

TEST_F(Parallel, LocalTargetsGetTheLocalBrokerWithoutIpAuthentication) {
  OpRun r;
  r.answering = {"10.0.0.1"};
  r.add("me", {"10.0.0.1"});
  // The listed interface has the target's own address, and this match is what makes the target
  // local: null contact and no IP authentication.
  r.v.setNetIfLister([](NetIfList** out, cu_error_t** err) {
    *out = new NetIfList;
    (*out)->ipaddr = "10.0.0.1";
    *err = nullptr;
  });
  // go() would replace the lister; run by hand.
  r.v.setPingerFactory([&r] {
    return std::unique_ptr<TargetPinger>(std::make_unique<FakePinger>(&r.ping, r.answering));
  });
  r.v.setSessionOpener(r.open.fn());
  r.v.doParallelOperation(nullptr, nullptr);
  ASSERT_EQ(r.open.calls.size(), 1u);
  EXPECT_EQ(r.open.calls[0].contact, "");
  EXPECT_EQ(r.open.calls[0].options, VQ_SESSION_OPTS_LOCAL_SCOPE);
}

// Session starts by their return code, under a security configuration that allows
// unauthenticated sessions and under one that does not.
TEST_F(Parallel, SessionStartFailuresByReturnCodeAndPolicy) {
  const uint32_t ip = VQ_SESSION_OPTS_LOCAL_SCOPE | VQ_SESSION_OPTS_IP_AUTHENTICATION,
                 plain = VQ_SESSION_OPTS_LOCAL_SCOPE | VQ_SESSION_OPTS_MECH_NONE;
  // Code 2 is tried again up to ten starts in all. Codes 39 and 51 lead to one more start without
  // authentication, if the policy allows it, and a second 39 there is final. Codes 52 and 12 end
  // the node at its first start, although the next one would have succeeded.
  struct Case {
    const char* what;
    std::vector<int> codes;
    bool unauth;
    std::vector<uint32_t> opens;  // the options of each start
    int error;                    // 0: done
    uint64_t fallbacks;
  } cases[] = {
      {"2 nine times, then started", {2, 2, 2, 2, 2, 2, 2, 2, 2}, true, std::vector<uint32_t>(10, ip), 0, 0},
      {"2 ten times", std::vector<int>(10, 2), true, std::vector<uint32_t>(10, ip), 0x18001, 0},
      {"39, allowed", {39}, true, {ip, plain}, 0, 1},
      {"51, allowed", {51}, true, {ip, plain}, 0, 1},
      {"39, not allowed", {39}, false, {ip}, 0x18001, 0},
      {"51, not allowed", {51}, false, {ip}, 0x18001, 0},
      {"39 then 39 unauthenticated", {39, 39}, true, {ip, plain}, 0x18001, 1},
      {"52", {52, 0}, true, {ip}, 0x18001, 0},
      {"12", {12}, true, {ip}, 0x18001, 0},
  };
  for (const Case& c : cases) {
    OpRun r;
    r.answering = {"10.0.0.1"};
    r.unauth = c.unauth;
    r.open.codes["10.0.0.1"] = c.codes;
    TestOp* t = r.add("n1", {"10.0.0.1"});
    // The counter runs on through the whole process, so only the difference over this run says
    // anything.
    uint64_t before = unauthFallbackCount();
    auto t0 = std::chrono::steady_clock::now();
    r.go();
    std::vector<uint32_t> opens;
    for (auto& k : r.open.calls) opens.push_back(k.options);
    EXPECT_EQ(opens, c.opens) << c.what;
    EXPECT_EQ(unauthFallbackCount() - before, c.fallbacks) << c.what;
    auto errs = r.errors();
    if (c.error) {
      EXPECT_EQ(errs["n1"], std::vector<int>{c.error}) << c.what;
      EXPECT_EQ(t->runs, 0u) << c.what;
    } else {
      EXPECT_TRUE(errs.empty()) << c.what;
      EXPECT_EQ(t->runs, 1u) << c.what;
    }
    EXPECT_EQ(errs.size(), c.error ? 1u : 0u) << c.what;
    // Tries of return code 2 are 100 ms apart.
    if (c.codes.size() >= 9 && c.codes[0] == 2) {
      // Ten starts have nine pauses between them, 9 x 100 ms = 900 ms. No upper bound is checked,
      // because that would depend on the load of the machine.
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900)) << c.what;
    }
  }
}

TEST_F(Parallel, AnAnswerOf0x40010IsRepeatedWithoutIpAuthenticationOnlyWhereAllowed) {
  for (bool allowed : {true, false}) {
    OpRun r;
    r.answering = {"10.0.0.1"};
    r.unauth = allowed;
    // The first run reports the refused authentication and a second one would succeed, so the
    // outcome depends on the policy alone.
    TestOp* t = r.add("n1", {"10.0.0.1"}, {Does::kIpAuthFailed, Does::kOk});
    r.go();
    ASSERT_EQ(r.open.calls.size(), allowed ? 2u : 1u);
    if (allowed) {
      EXPECT_EQ(r.open.calls[1].options, VQ_SESSION_OPTS_LOCAL_SCOPE | VQ_SESSION_OPTS_MECH_NONE);
      EXPECT_EQ(t->runs, 2u);
      EXPECT_EQ(r.v.getNumErrors(), 0u);  // the first run's error is dropped
    } else {
      EXPECT_EQ(t->runs, 1u);
      EXPECT_EQ(r.errors()["n1"], std::vector<int>{int(kIpAuthFailedError)});
    }
  }
}

// Nodes that cannot take part: never answering, no address of their own, disabled, or the ping
// socket missing.
TEST_F(Parallel, UnreachableAndAddresslessTargetsAreCollectedWith040) {
  OpRun r;
  r.answering = {"10.0.0.1"};
  r.add("up", {"10.0.0.1"});
  r.add("silent", {"10.0.0.2"});
  r.add("none", {});
  r.add("copy", {"10.0.0.1"});
  TestOp* off = r.add("off", {"10.0.0.3"});
  off->disable();
  r.go();
  auto errs = r.errors();
  // The size is checked before errs[n] is used, because operator[] adds an entry for a name that
  // is not there. The three are "silent", "none" and "copy"; the disabled "off" reports nothing.
  EXPECT_EQ(errs.size(), 3u);
  for (const char* n : {"silent", "none", "copy"}) EXPECT_EQ(errs[n], std::vector<int>{20}) << n;
  EXPECT_EQ(r.open.calls.size(), 1u);
  EXPECT_EQ(r.open.callsTo("10.0.0.2").size(), 0u);
  EXPECT_EQ(off->runs, 0u);
  EXPECT_EQ(std::count(r.pinger->sentTo.begin(), r.pinger->sentTo.end(), "10.0.0.3"), 0);

  OpRun alone;
  TestOp* t = alone.add("none", {});
  alone.go();
  EXPECT_EQ(alone.errors()["none"], std::vector<int>{20});
  EXPECT_EQ(t->getState(), TGT_COLLECTED);

  // With nothing but a disabled target the run ends without an error, and the target stays at
  // TGT_DONE and is not moved on to TGT_COLLECTED.
  OpRun disabled;
  TestOp* d = disabled.add("off", {"10.0.0.1"});
  d->disable();
  disabled.go();
  EXPECT_EQ(d->getState(), TGT_DONE);
  EXPECT_EQ(disabled.v.getNumErrors(), 0u);

  OpRun nosock;
  nosock.answering = {"10.0.0.1"};
  nosock.startResult = -1;
  TestOp* n = nosock.add("n", {"10.0.0.1"});
  nosock.go();
  EXPECT_EQ(nosock.v.getNumErrors(), 0u);
  // A pinger that cannot start adds no error to the list. The caller can tell only by the targets,
  // which stay not pinged.
  EXPECT_EQ(n->getState(), TGT_NOT_PINGED);
  EXPECT_TRUE(nosock.pinger->stopped);
}

// Every outcome at once through two workers: each failing node's error once, under its name.
TEST_F(Parallel, EachErrorUnderItsNodeOnce) {
  // Repeated because two workers interleave differently each time, and a lost or doubled error
  // might show up in only some of the orders.
  for (int round = 0; round < 5; ++round) {
    OpRun r;
    // With the fallback allowed, "bad39" would start without authentication and succeed, and
    // "auth" would be run a second time.
    r.unauth = false;
    struct Node {
      const char* name;
      std::vector<Does> does;
      std::vector<int> codes;
      bool answers;
      int error;
    } nodes[] = {
        {"ok1", {Does::kOk}, {}, true, 0},         {"fails", {Does::kFail}, {}, true, 0x10008},
        {"raises", {Does::kThrow}, {}, true, 0x18001}, {"auth", {Does::kIpAuthFailed}, {}, true, int(kIpAuthFailedError)},
        {"nostart", {Does::kOk}, {52}, true, 0x18001}, {"silent", {Does::kOk}, {}, false, 20},
        {"ok2", {Does::kOk}, {}, true, 0},         {"bad39", {Does::kOk}, {39}, true, 0x18001},
    };
    int i = 0;
    for (auto& n : nodes) {
      std::string a = "10.0.2." + std::to_string(++i);
      if (n.answers) r.answering.insert(a);
      r.open.codes[a] = n.codes;
      r.add(n.name, {a}, n.does);
    }
    r.go(2);
    auto errs = r.errors();
    size_t failing = 0;
    for (auto& n : nodes) {
      if (!n.error) {
        EXPECT_EQ(errs.count(n.name), 0u) << n.name;
        continue;
      }
      ++failing;
      EXPECT_EQ(errs[n.name], std::vector<int>{n.error}) << n.name;
    }
    // Six of the eight nodes fail. The total has to match, so that an error filed twice or under
    // an unexpected name is noticed too.
    EXPECT_EQ(r.v.getNumErrors(), failing);
    for (int k = 0; k < r.v.getNumTargets(); ++k) EXPECT_EQ(r.v.getTargetByIndex(k)->getState(), TGT_COLLECTED);
  }
}

}  // namespace
