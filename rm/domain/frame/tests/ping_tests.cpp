// The ICMP echo primitives and PingCollection over a double of the raw socket and the clock
// (fake_ping.h), against the datagrams of fixtures/icmp_fixtures.txt (which icmp_encoder.py
// makes from the RFC layouts); then a real raw socket on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_ping.h"
#include "vn/drm_ping.h"
#include "vn_fixture_lines.h"

using namespace domainrm;
using drmtest::Bytes;
using drmtest::FakePingSystem;

namespace {

const std::map<std::string, vn_test::FixtureLine>& fixtures() {
  static const auto all = vn_test::readFixtureLines(DRM_ICMP_FIXTURES);
  return all;
}
const vn_test::FixtureLine& fx(const std::string& name) {
  auto it = fixtures().find(name);
  if (it == fixtures().end()) ADD_FAILURE() << "no fixture " << name;
  static const vn_test::FixtureLine none;
  return it == fixtures().end() ? none : it->second;
}
const Bytes& reply() { return fx("reply").bytes; }

// The collection with its counters in view.
class Probe : public PingCollection {
 public:
  using PingCollection::PingCollection;
  using PingCollection::host_interval_usecs;
  using PingCollection::max_ping_tries;
  using PingCollection::numReplyOutstanding;
  using PingCollection::numTargetCompleted;
  using PingCollection::ping_interval_usecs;
  using PingCollection::sockfd;
};

// Steps until the run is complete (a bound against a loop that never ends).
int runToEnd(PingCollection& pc, const timeval* wait = nullptr) {
  int steps = 0;
  while (!pc.IsPingComplete() && steps < 100000) {
    pc.doPingReceive(wait);
    ++steps;
  }
  return steps;
}

// The monotonic send times of requests to one address.
std::vector<long> sendsTo(const FakePingSystem& s, const std::string& to) {
  std::vector<long> v;
  for (auto& x : s.sent)
    if (x.to == to) v.push_back(x.mono);
  return v;
}

class PingTest : public ::testing::Test {
 protected:
  FakePingSystem sys;
};

// ---- Primitives ----------------------------------------------------------------------------

TEST_F(PingTest, RequestBytesAndChecksum) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "10.0.0.2", &to.sin_addr);
  ASSERT_EQ(pinger(3, to, sys), 64);
  ASSERT_EQ(sys.sent.size(), 1u);
  EXPECT_EQ(sys.sent[0].to, "10.0.0.2");
  EXPECT_EQ(sys.sent[0].bytes, fx("request").bytes);
  // Summed again with its checksum in place a request gives 0.
  EXPECT_EQ(in_cksum(sys.sent[0].bytes.data(), 64), 0);

  struct Row {
    Bytes in;
    int want;
  };
  // A trailing odd byte counts as the first byte of a word whose second byte is 0.
  const uint8_t one = 0x01, two = 0x02;
  Bytes odd{one, two, 0x03};
  Bytes oddAsEven{one, two, 0x03, 0x00};
  for (const Row& r : {Row{{}, 0xffff}, Row{odd, in_cksum(oddAsEven.data(), 4)}, Row{{0xff, 0xff, 0xff, 0xff}, 0}})
    EXPECT_EQ(in_cksum(r.in.data(), static_cast<int>(r.in.size())), r.want);
}

// Every fixture datagram as it comes off the socket: only an echo reply of ours is an answer.
TEST_F(PingTest, ReceivedDatagramsTakenOnlyAsOurEchoReply) {
  int rows = 0;
  for (const auto& [name, f] : fixtures()) {
    if (f.expect == "-") continue;
    ++rows;
    SCOPED_TRACE(name);
    sys.queue("10.0.0.2", f.bytes);
    const timeval zero{0, 0};
    vn_ping_response r;
    std::memset(&r, 'x', sizeof r);
    int rc = vn_receive_ping(FakePingSystem::kFd, &zero, &r, sys);
    EXPECT_EQ(rc, f.expect == "1" ? 1 : 0);
    EXPECT_EQ(parseEchoReply(f.bytes.data(), f.bytes.size(), 0x1234, nullptr), rc == 1);
    if (rc == 1) {
      EXPECT_STREQ(r.RespAddr, "10.0.0.2");
      EXPECT_STREQ(r.SrcAddr, name == "reply_options" ? "192.168.7.9" : "10.0.0.2");
      EXPECT_STREQ(r.DstAddr, name == "reply_options" ? "192.168.7.1" : "10.0.0.1");
    }
  }
  EXPECT_GE(rows, 14);
  EXPECT_EQ(sys.pending(), 0u);
  // A time-out is no answer either.
  const timeval ms{0, 1000};
  EXPECT_EQ(vn_receive_ping(FakePingSystem::kFd, &ms, nullptr, sys), 0);
}

TEST_F(PingTest, ReceiveExtReadsPastForeignDatagramsUntilItsDeadline) {
  const timeval tmo{0, 300000};
  vn_ping_response r{};
  sys.queue("10.0.0.3", fx("unreachable_ours").bytes, 1000);
  sys.queue("10.0.0.2", reply(), 200000);
  EXPECT_EQ(vn_receive_ping_ext(FakePingSystem::kFd, &tmo, &r, sys), 1);
  EXPECT_STREQ(r.RespAddr, "10.0.0.2");

  sys.queue("10.0.0.3", fx("request_ours").bytes, 1000);
  long start = sys.mono;
  EXPECT_EQ(vn_receive_ping_ext(FakePingSystem::kFd, &tmo, &r, sys), 0);
  EXPECT_GE(sys.mono - start, 300000);
  EXPECT_EQ(sys.pending(), 0u);
}

TEST_F(PingTest, SendResolvesDottedThenNames) {
  sys.hosts["nodeb"] = "10.0.0.2";
  struct Row {
    const char* addr;
    ssize_t sendResult;
    int want;
    const char* to;  // null: nothing sent
  };
  for (const Row& r : {Row{"10.0.0.9", -2, 1, "10.0.0.9"}, Row{"nodeb", -2, 1, "10.0.0.2"},
                       Row{"no.such.host", -2, -1, nullptr}, Row{nullptr, -2, -1, nullptr},
                       Row{"10.0.0.9", 10, -5, "10.0.0.9"}, Row{"10.0.0.9", -1, -5, "10.0.0.9"}}) {
    SCOPED_TRACE(r.addr ? r.addr : "(null)");
    sys.sent.clear();
    sys.sendResult = r.sendResult;
    EXPECT_EQ(vn_send_ping(FakePingSystem::kFd, r.addr, sys), r.want);
    ASSERT_EQ(sys.sent.size(), r.to ? 1u : 0u);
    if (r.to) {
      EXPECT_EQ(sys.sent[0].to, r.to);
    }
  }
  sys.sendResult = -2;
  const char* list[] = {"10.0.0.5", "no.such.host", "nodeb", nullptr};
  EXPECT_EQ(vn_send_grping(FakePingSystem::kFd, list, sys), 2);

  char out[64];
  const std::string longName(70, 'n');
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"10.1.2.3", "10.1.2.3"}, {"nodeb", "10.0.0.2"}, {"no.such.host", "no.such.host"}, {longName, longName.substr(0, 63)}}) {
    vn_host_to_dottedip(in.c_str(), out, sys);
    EXPECT_EQ(std::string(out), want);
  }
}

TEST_F(PingTest, PingOneAndFirstOfGroup) {
  // Answered at once.
  sys.responders["10.0.0.2"] = {0, reply()};
  EXPECT_EQ(vn_ping("10.0.0.2", 0, sys), 1);
  EXPECT_EQ(sys.sent.size(), 1u);
  // Never answered: every try, then -4; the socket closed each time.
  sys.sent.clear();
  EXPECT_EQ(vn_ping("10.0.0.3", 3, sys), -4);
  EXPECT_EQ(sys.sent.size(), 3u);
  EXPECT_EQ(sys.opens, sys.closes);
  // An answer from another address costs the try a second's pause.
  sys.sent.clear();
  sys.responders["10.0.0.4"] = {0, reply()};
  sys.queue("10.0.0.8", reply());
  EXPECT_EQ(vn_ping("10.0.0.4", 2, sys), 1);
  EXPECT_EQ(sys.sleeps, std::vector<long>{1000000});
  // No socket.
  sys.failOpen = true;
  EXPECT_EQ(vn_ping("10.0.0.2", 1, sys), -2);
  const char* one[] = {"10.0.0.2", nullptr};
  EXPECT_EQ(vn_ping_any(one, sys), nullptr);
  sys.failOpen = false;

  // The first address of the list that answers, as the caller's text.
  sys.responders.clear();
  sys.responders["10.0.0.6"] = {0, reply()};
  const char* group[] = {"10.0.0.5", "no.such.host", "10.0.0.6", "10.0.0.7", nullptr};
  EXPECT_EQ(vn_ping_any(group, sys), group[2]);
  const char* silent[] = {"10.0.0.5", "10.0.0.7", nullptr};
  EXPECT_EQ(vn_ping_any(silent, sys), nullptr);
}

// ---- PingCollection ------------------------------------------------------------------------

TEST_F(PingTest, InitPingDefaultsAndKeptValues) {
  struct Row {
    int tries;
    long host, ping;
    int wantTries;
    long wantHost, wantPing;
  };
  for (const Row& r : {Row{0, 0, 0, 3, 800000, 10000}, Row{1, 99999, 999, 3, 800000, 10000},
                       Row{2, 100000, 1000, 2, 100000, 1000}}) {
    SCOPED_TRACE(r.tries);
    Probe pc(sys);
    pc.addTarget("10.0.0.2", nullptr, 0);
    EXPECT_EQ(pc.initPing(r.tries, r.host, r.ping), FakePingSystem::kFd);
    EXPECT_EQ(pc.max_ping_tries, r.wantTries);
    EXPECT_EQ(pc.host_interval_usecs, r.wantHost);
    EXPECT_EQ(pc.ping_interval_usecs, r.wantPing);
    EXPECT_FALSE(pc.IsPingComplete());
    EXPECT_EQ(pc.getTarget(0)->state, PING_NOT_STARTED);
  }
  EXPECT_EQ(sys.opens, 3);
  EXPECT_EQ(sys.closes, 3);  // each collection's socket closed with it
}

TEST_F(PingTest, NoSocketLeavesTheCollectionAlone) {
  sys.failOpen = true;
  Probe pc(sys);
  pc.addTarget("10.0.0.2", nullptr, 0);
  EXPECT_LT(pc.initPing(0, 0, 0), 0);
  EXPECT_EQ(pc.doPingReceive(nullptr), nullptr);
  EXPECT_EQ(pc.getTarget(0)->state, PING_NOT_STARTED);
  EXPECT_TRUE(sys.sent.empty());
}

TEST_F(PingTest, EmptyCollectionCompleteAfterFirstStep) {
  Probe pc(sys);
  ASSERT_GE(pc.initPing(0, 0, 0), 0);
  EXPECT_FALSE(pc.IsPingComplete());
  EXPECT_EQ(pc.doPingReceive(nullptr), nullptr);
  EXPECT_TRUE(pc.IsPingComplete());
}

// A silent address: 3 requests at least 800 ms apart, unreachable more than 500 ms after the
// third. Run as it stands, and with the clock set back 10 s after the first request: the send
// times move back with it and nothing is declared early.
TEST_F(PingTest, SilentAddressTriedThriceThenUnreachable) {
  for (bool setBack : {false, true}) {
    SCOPED_TRACE(setBack ? "clock set back" : "steady clock");
    FakePingSystem s;
    Probe pc(s);
    pc.addTarget("10.0.0.2", nullptr, 0);
    ASSERT_GE(pc.initPing(0, 0, 0), 0);
    long unreachableAt = -1;
    timeval firstSend{};
    for (int step = 0; step < 100000 && !pc.IsPingComplete(); ++step) {
      size_t before = s.sent.size();
      pc.doPingReceive(nullptr);
      if (setBack && before == 0 && s.sent.size() == 1) {
        firstSend = pc.getTarget(0)->send_time;
        s.setBack(10000000);
        pc.doPingReceive(nullptr);
        // Moved by the clock's jump less the step's wait.
        const timeval& moved = pc.getTarget(0)->send_time;
        long back = (firstSend.tv_sec - moved.tv_sec) * 1000000L + (firstSend.tv_usec - moved.tv_usec);
        EXPECT_GT(back, 9900000);
        EXPECT_LE(back, 10000000);
      }
      if (unreachableAt < 0 && pc.getTarget(0)->state == PING_UNREACHABLE) unreachableAt = s.mono;
    }
    auto t = sendsTo(s, "10.0.0.2");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_GE(t[1] - t[0], 800000);
    EXPECT_GE(t[2] - t[1], 800000);
    EXPECT_LT(t[2] - t[1], 900000);  // not held back further than the steps' 10 ms
    ASSERT_GE(unreachableAt, 0);
    EXPECT_GT(unreachableAt - t[2], 500000);
    EXPECT_LT(unreachableAt - t[2], 600000);
    EXPECT_EQ(pc.numTargetCompleted, 1);
  }
}

// First requests wait only for the ping interval between any two requests, not for the host
// interval; answers make their targets reachable, each counted once.
TEST_F(PingTest, FirstRequestsPacedByPingIntervalAndAnswersCount) {
  const char* addrs[] = {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
  {
    FakePingSystem silent;
    Probe pc(4, addrs, silent);
    ASSERT_GE(pc.initPing(0, 0, 0), 0);
    runToEnd(pc);
    std::vector<long> firsts;
    for (auto a : addrs) firsts.push_back(sendsTo(silent, a).at(0));
    std::sort(firsts.begin(), firsts.end());
    for (int i = 1; i < 4; ++i) {
      EXPECT_GT(firsts[i] - firsts[i - 1], 10000) << i;
      EXPECT_LT(firsts[i] - firsts[i - 1], 100000) << i;
    }
  }
  for (int i = 0; i < 3; ++i) sys.responders[addrs[i]] = {2000, reply()};
  Probe pc(4, addrs, sys);
  int tags[4];
  for (int i = 0; i < 4; ++i) pc.getTarget(i)->handle = &tags[i];
  ASSERT_GE(pc.initPing(0, 0, 0), 0);
  std::map<std::string, int> returned;
  for (int step = 0; step < 100000 && !pc.IsPingComplete(); ++step)
    if (PingTarget* t = pc.doPingReceive(nullptr)) {
      ++returned[t->pAddr];
      EXPECT_EQ(t, pc.getLastPingReceived());
    }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pc.getTarget(i)->state, PING_REACHABLE) << addrs[i];
    EXPECT_EQ(sendsTo(sys, addrs[i]).size(), 1u);
    EXPECT_EQ(returned[addrs[i]], 1);
    EXPECT_STREQ(pc.getTarget(i)->response.RespAddr, addrs[i]);
    EXPECT_EQ(pc.getTarget(i)->handle, &tags[i]);
  }
  EXPECT_EQ(pc.getTarget(3)->state, PING_UNREACHABLE);
  EXPECT_EQ(pc.numTargetCompleted, 4);
}

// A's answer comes after A was declared unreachable (B still running): A becomes reachable
// and is not counted twice.
TEST_F(PingTest, LateAnswerCountedOnce) {
  Probe pc(sys);
  pc.addTarget("10.0.0.2", nullptr, 0);
  pc.addTarget("10.0.0.3", nullptr, 0);
  ASSERT_GE(pc.initPing(0, 0, 0), 0);
  while (pc.getTarget(0)->state != PING_UNREACHABLE && !pc.IsPingComplete()) pc.doPingReceive(nullptr);
  ASSERT_EQ(pc.getTarget(0)->state, PING_UNREACHABLE);
  ASSERT_EQ(pc.getTarget(1)->state, PING_SENT);
  EXPECT_EQ(pc.numTargetCompleted, 1);
  int outstanding = pc.numReplyOutstanding;
  sys.queue("10.0.0.2", reply());
  EXPECT_EQ(pc.doPingReceive(nullptr), pc.getTarget(0));
  EXPECT_EQ(pc.getTarget(0)->state, PING_REACHABLE);
  EXPECT_EQ(pc.numTargetCompleted, 1);
  EXPECT_EQ(pc.numReplyOutstanding, outstanding - 1);
  runToEnd(pc);
  EXPECT_EQ(pc.getTarget(1)->state, PING_UNREACHABLE);
  EXPECT_EQ(pc.numTargetCompleted, 2);
}

// What arrives while 10.0.0.2 waits for its answer and is not one changes nothing.
TEST_F(PingTest, ForgedOrForeignDatagramChangesNothing) {
  struct Row {
    const char* what;
    const char* from;
    std::string fixture;
  };
  for (const Row& r : {Row{"our identifier, type 3", "10.0.0.2", "unreachable_ours"},
                       Row{"our own request", "10.0.0.2", "request_ours"},
                       Row{"a reply of ours from no target's address", "10.0.0.9", "reply"},
                       Row{"another process's reply", "10.0.0.2", "reply_other_ident"},
                       Row{"a reply cut short", "10.0.0.2", "reply_short"}}) {
    SCOPED_TRACE(r.what);
    FakePingSystem s;
    Probe pc(s);
    pc.addTarget("10.0.0.2", nullptr, 0);
    ASSERT_GE(pc.initPing(0, 0, 0), 0);
    pc.doPingReceive(nullptr);
    ASSERT_EQ(pc.getTarget(0)->state, PING_SENT);
    const PingTarget before = *pc.getTarget(0);
    s.queue(r.from, fx(r.fixture).bytes);
    EXPECT_EQ(pc.doPingReceive(nullptr), nullptr);
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_EQ(pc.getLastPingReceived(), nullptr);
    const PingTarget& after = *pc.getTarget(0);
    EXPECT_EQ(after.state, PING_SENT);
    EXPECT_EQ(after.num_pending, before.num_pending);
    EXPECT_EQ(std::memcmp(&after.response, &before.response, sizeof before.response), 0);
    EXPECT_EQ(pc.numReplyOutstanding, 1);
    EXPECT_EQ(pc.numTargetCompleted, 0);
  }
}

TEST_F(PingTest, TargetsByAddressTextAndHostNames) {
  // An address of 60 characters keeps its first 45.
  Probe pc(sys);
  const std::string sixty(60, '7');
  int i = pc.addTarget(sixty.c_str(), nullptr, 5);
  EXPECT_EQ(std::string(pc.getTarget(i)->pAddr), sixty.substr(0, 45));
  EXPECT_EQ(pc.getTarget(i)->subhandle, 5);
  EXPECT_EQ(pc.findTarget(sixty.substr(0, 45).c_str()), pc.getTarget(i));
  EXPECT_EQ(pc.findTarget(sixty.c_str()), nullptr);
  EXPECT_EQ(pc.getTarget(1), nullptr);
  pc.eraseAllTargets();
  EXPECT_EQ(pc.getNumTargets(), 0);

  // A host name is sent to (its address answers) but never matched; a name that does not
  // resolve fails only its sends. Both end unreachable after their tries.
  sys.hosts["nodeb"] = "10.0.0.2";
  sys.responders["10.0.0.2"] = {1000, reply()};
  pc.addTarget("nodeb", nullptr, 0);
  pc.addTarget("no.such.host", nullptr, 0);
  for (int k = 0; k < 20; ++k) pc.addTarget(("10.1.0." + std::to_string(k)).c_str(), nullptr, k);  // past 16 slots
  ASSERT_GE(pc.initPing(0, 0, 0), 0);
  runToEnd(pc);
  EXPECT_EQ(pc.getTarget(0)->state, PING_UNREACHABLE);
  EXPECT_EQ(pc.getTarget(1)->state, PING_UNREACHABLE);
  EXPECT_EQ(sendsTo(sys, "10.0.0.2").size(), 3u);
  EXPECT_EQ(pc.getTarget(21)->subhandle, 19);
  EXPECT_EQ(pc.numTargetCompleted, 22);
}

TEST_F(PingTest, RetryAndDisable) {
  sys.responders["10.0.0.2"] = {1000, reply()};
  Probe pc(sys);
  pc.addTarget("10.0.0.2", nullptr, 0);
  pc.addTarget("10.0.0.3", nullptr, 0);
  pc.addTarget("10.0.0.4", nullptr, 0);
  ASSERT_GE(pc.initPing(0, 0, 0), 0);
  pc.disableTarget(pc.getTarget(2));
  runToEnd(pc);
  EXPECT_EQ(pc.getTarget(0)->state, PING_REACHABLE);
  EXPECT_EQ(pc.getTarget(1)->state, PING_UNREACHABLE);
  EXPECT_EQ(pc.getTarget(2)->state, PING_DISABLED);
  EXPECT_TRUE(sendsTo(sys, "10.0.0.4").empty());
  // A reachable target is not disabled; a retried one runs again, leaving the count.
  pc.disableTarget(pc.getTarget(0));
  pc.disableTarget(nullptr);
  pc.retryTarget(nullptr);
  EXPECT_EQ(pc.getTarget(0)->state, PING_REACHABLE);
  pc.retryTarget(pc.getTarget(0));
  EXPECT_FALSE(pc.IsPingComplete());
  EXPECT_EQ(pc.getTarget(0)->state, PING_NOT_STARTED);
  EXPECT_EQ(pc.numTargetCompleted, 1);
  runToEnd(pc);
  EXPECT_EQ(pc.getTarget(0)->state, PING_REACHABLE);
  EXPECT_EQ(sendsTo(sys, "10.0.0.2").size(), 2u);
  EXPECT_EQ(pc.termPing(), 0);
  EXPECT_TRUE(pc.IsPingComplete());
  EXPECT_EQ(pc.doPingReceive(nullptr), nullptr);
}

// ---- A real raw socket on loopback (tests run as root) --------------------------------------

// A local address answers with a real reply (our own request on the raw socket is no answer);
// "localhost" is sent to but never matched. Four collections at once, each its own socket and
// look-ups.
TEST(PingLoopback, LocalAddressAnswersWithARealReply) {
  ASSERT_EQ(geteuid(), 0u) << "the raw socket needs root";
  constexpr int kThreads = 4;
  std::vector<std::vector<PingState_t>> states(kThreads);
  std::vector<std::string> src(kThreads);
  std::vector<int> fds(kThreads, -1);
  std::vector<std::thread> th;
  for (int k = 0; k < kThreads; ++k)
    th.emplace_back([&, k] {
      // A loaded machine can keep a thread from its socket past the collection's half-second
      // wait after the last try: a round that misses a reply is run again, at most three times.
      const std::vector<PingState_t> want{PING_REACHABLE, PING_UNREACHABLE, PING_REACHABLE};
      for (int round = 0; round < 3 && states[k] != want; ++round) {
        PingCollection pc;
        pc.addTarget("127.0.0.1", nullptr, 0);
        pc.addTarget("localhost", nullptr, 1);
        pc.addTarget("127.0.0.2", nullptr, 2);
        fds[k] = pc.initPing(0, 0, 0);
        if (fds[k] < 0) return;
        // Steps come as fast as the loop runs once no answer is outstanding: a bound in time.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pc.IsPingComplete() && std::chrono::steady_clock::now() < until) pc.doPingReceive(nullptr);
        states[k].clear();
        for (int i = 0; i < pc.getNumTargets(); ++i) states[k].push_back(pc.getTarget(i)->state);
        src[k] = pc.getTarget(0)->response.SrcAddr;
      }
    });
  for (auto& t : th) t.join();
  for (int k = 0; k < kThreads; ++k) {
    ASSERT_GE(fds[k], 0);
    EXPECT_EQ(states[k], (std::vector<PingState_t>{PING_REACHABLE, PING_UNREACHABLE, PING_REACHABLE})) << k;
    EXPECT_EQ(src[k], "127.0.0.1");
  }
}

}  // namespace
