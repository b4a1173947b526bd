// Peer messaging on the multi-node rig: real corosync per node, prmprobe clients joined to the
// SR group. The rig (VN_RIG_DIR) is brought up by a CTest fixture; without it every case skips.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string rig_dir() { return vn_rig::dir(); }
bool rig_up() { return vn_rig::up(); }
vn_e2e::Cmd rig(const std::string& args) { return vn_rig::run(args); }

// One prmprobe (or another probe) in a node; its output goes to a file, its input is a pipe
// it reads until closed.
class Probe : public vn_rig::Program {
 public:
  Probe(int node, const std::vector<std::string>& args, const char* prog = "prmprobe")
      : Program(node, vn_e2e::bin(prog), args, next_file()) {}
  // The first line matching `re` within `ms`, else "".
  std::string wait_for(const std::string& re, int ms) const {
    std::regex r(re);
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    do {
      std::string all = output();
      std::smatch m;
      if (std::regex_search(all, m, r)) return m.str(0);
      usleep(50000);
    } while (Clock::now() < until);
    return "";
  }

 private:
  static std::string next_file() {
    static int serial = 0;
    return rig_dir() + "/prmprobe." + std::to_string(getpid()) + "." + std::to_string(++serial);
  }
};

class PrmRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig_up()) GTEST_SKIP() << "no rig (VN_RIG_DIR)";
  }
  void TearDown() override {
    if (rig_up()) rig("heal");
  }
};

// Every node streams to both others at once; each stream arrives whole, once and in order,
// and every packet sent is settled as delivered. The 4 KiB run fills corosync's queues.
TEST_F(PrmRig, ThreeSendersEachStreamOnceAndInOrder) {
  struct Case {
    int count, size;
  } cases[] = {{10000, 100}, {2000, 4072}};
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
    std::vector<std::unique_ptr<Probe>> ps;
    for (int i = 1; i <= 3; ++i) {
      std::vector<std::string> a = {"-t", "120"};
      for (int j = 1; j <= 3; ++j) {
        if (i == j) continue;
        a.insert(a.end(), {"-s", std::to_string(j) + ":" + std::to_string(c.count) + ":" + std::to_string(c.size),
                           "-e", std::to_string(j) + ":" + std::to_string(c.count)});
      }
      ps.push_back(std::make_unique<Probe>(i, a));
    }
    for (int i = 0; i < 3; ++i) {
      ASSERT_NE(ps[i]->wait_for("done", 150000), "") << ps[i]->output();
      std::string out = ps[i]->output();
      for (int j = 1; j <= 3; ++j) {
        if (j == i + 1) continue;
        std::string n = std::to_string(j), k = std::to_string(c.count);
        EXPECT_NE(out.find("sent " + n + " delivered " + k + " failed 0\n"), std::string::npos) << out;
        EXPECT_NE(out.find("recv " + n + " " + k + " ok\n"), std::string::npos) << out;
      }
      EXPECT_EQ(out.find(" bad"), out.find(" bad 0 ")) << out;
      EXPECT_NE(out.find(" unsettled 0\n"), std::string::npos) << out;
    }
    for (auto& p : ps) p->stop();
  }
}

// The destination goes mid-stream (its process killed, or its node cut off): every packet the
// sender handed in settles, delivered or failed, and the failures end in a give-up.
TEST_F(PrmRig, DestinationGoneMidStreamSettlesEveryPacket) {
  for (std::string how : {"kill", "cut"}) {
    SCOPED_TRACE(how);
    Probe dest(2, {"-e", "1:1000000", "-t", "60"});
    ASSERT_NE(dest.wait_for("ready", 20000), "") << dest.output();
    Probe src(1, {"-s", "2:30000:2000", "-g", "3", "-t", "90"});
    ASSERT_NE(dest.wait_for("recv 1 2000 ok", 30000), "") << dest.output() << src.output();
    if (how == "kill") dest.kill9();
    else ASSERT_EQ(rig("cut 2").code, 0);
    std::string line = src.wait_for("sent 2 delivered [0-9]+ failed [0-9]+", 60000);
    ASSERT_NE(line, "") << src.output();
    std::smatch m;
    std::regex r("delivered ([0-9]+) failed ([0-9]+)");
    ASSERT_TRUE(std::regex_search(line, m, r));
    int d = std::stoi(m[1]), f = std::stoi(m[2]);
    EXPECT_EQ(d + f, 30000) << line;
    EXPECT_GE(d, 2000) << line;
    EXPECT_GT(f, 0) << line;
    ASSERT_NE(src.wait_for("done", 20000), "") << src.output();
    EXPECT_NE(src.output().find(" unsettled 0\n"), std::string::npos) << src.output();
    src.stop();
    dest.kill9();
    if (how == "cut") {
      rig("heal");
      // The ring joins again before the next case.
      auto until = Clock::now() + std::chrono::seconds(30);
      std::regex three("Nodes:\\s+3\\b");
      while (Clock::now() < until && !std::regex_search(rig("exec 1 corosync-quorumtool -s").out, three))
        usleep(200000);
    }
  }
}

// A member that writes its own heads: a forged source, another version and a short head are
// counted bad and reach nobody as packets; the good one arrives.
TEST_F(PrmRig, ForeignHeadsAreCountedBad) {
  Probe dest(2, {"-e", "1:1", "-t", "30"});
  ASSERT_NE(dest.wait_for("ready", 20000), "") << dest.output();
  auto c = vn_e2e::sh(vn_rig::cmd("exec 1 " + vn_e2e::bin("prminject")));
  ASSERT_EQ(c.code, 0) << c.out;
  ASSERT_NE(dest.wait_for("done", 20000), "") << dest.output();
  std::string out = dest.output();
  EXPECT_NE(out.find("recv 1 1 ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" bad 3 "), std::string::npos) << out;
  size_t bad = 0;
  for (size_t at = 0; (at = out.find("badpacket 1\n", at)) != std::string::npos; ++at) ++bad;
  EXPECT_EQ(bad, 3u) << out;
}

// DD and MN: node 1 manages node 2 (node 2 sees node 1 as a management server). Keys of
// nodes 1, 2 and a stranger 9 are made once; each node has its own copy of the peer's key.
class DdRig : public PrmRig {
 protected:
  static constexpr const char* kPort = "7001";
  static constexpr const char* kTo2 = "10000002";  // node 1's token for node 2
  static constexpr const char* kTo1 = "20000001";  // node 2's token for node 1
  void SetUp() override {
    PrmRig::SetUp();
    if (IsSkipped()) return;
    keys_ = rig_dir() + "/prmkeys";
    net_ = vn_e2e::slurp(rig_dir() + "/net");
    while (!net_.empty() && (net_.back() == '\n' || net_.back() == ' ')) net_.pop_back();
    if (access((keys_ + "/9.pvt").c_str(), F_OK) != 0) {
      mkdir(keys_.c_str(), 0700);
      ASSERT_EQ(vn_e2e::sh(vn_e2e::bin("prmddprobe") + " -G " + keys_ + " 1 2 9").code, 0);
    }
    view(1, 2, "right");
    view(2, 1, "right");
  }
  void TearDown() override {
    if (!keys_.empty()) {
      rig("exec 2 nft delete table inet vnprmt");
      std::filesystem::remove_all(keys_);
    }
    PrmRig::TearDown();
  }
  std::string addr(int i) const { return "10." + net_ + ".0." + std::to_string(i); }
  // Node `a`'s copy of node `b`'s public key: b's own, the stranger's, or none.
  void view(int a, int b, const std::string& which) {
    std::string to = keys_ + "/" + std::to_string(a) + "-sees-" + std::to_string(b) + ".pub";
    std::filesystem::remove(to);
    if (which == "none") return;
    std::string from = keys_ + "/" + (which == "right" ? std::to_string(b) : std::string("9")) + ".pub";
    std::filesystem::copy_file(from, to);
  }
  std::unique_ptr<Probe> probe(int node, const std::string& policy, std::vector<std::string> more,
                               const std::string& addrs = "") {
    std::string peer = node == 1 ? std::string(kTo2) + ":2:" + policy + ":" + (addrs.empty() ? addr(2) : addrs)
                                 : std::string(kTo1) + ":1:" + policy + ":" + addr(1);
    std::vector<std::string> a = {"-i", std::to_string(node), "-p", kPort, "-K", keys_, "-n", peer, "-h", "1:3"};
    a.insert(a.end(), more.begin(), more.end());
    return std::make_unique<Probe>(node, a, "prmddprobe");
  }
  std::string keys_, net_;
};

struct Tally {
  int delivered = -1, failed = -1, got = -1, dups = -1;
};
Tally tally(const std::string& sender, const std::string& receiver, const std::string& to, const std::string& from) {
  Tally t;
  std::smatch m;
  if (std::regex_search(sender, m, std::regex("sent 0x" + to + " delivered ([0-9]+) failed ([0-9]+)"))) {
    t.delivered = std::stoi(m[1]);
    t.failed = std::stoi(m[2]);
  }
  std::string last;
  std::regex rr("recv 0x" + from + " ([0-9]+) dup ([0-9]+)");
  for (std::sregex_iterator it(receiver.begin(), receiver.end(), rr), e; it != e; ++it)
    last = (*it)[0];
  if (std::regex_search(last, m, std::regex("recv 0x[0-9a-f]+ ([0-9]+) dup ([0-9]+)"))) {
    t.got = std::stoi(m[1]);
    t.dups = std::stoi(m[2]);
  }
  return t;
}

// Both ways at once under loss of node 2's incoming segments, and with the connection reset
// mid-stream: what arrives arrives once, and what the sender counts delivered is exactly what
// arrived; the rest failed back to it.
TEST_F(DdRig, StreamsUnderLossAndResetArriveOnceOrFailBack) {
  struct Case {
    int loss;
    bool reset;
    int count;
  } cases[] = {{0, true, 3000}, {5, false, 2000}, {30, false, 300}, {5, true, 2000}};
  for (auto c : cases) {
    SCOPED_TRACE("loss " + std::to_string(c.loss) + (c.reset ? " with reset" : ""));
    rig("exec 2 nft delete table inet vnprmt");
    if (c.loss) {
      std::string pct = std::to_string(c.loss);
      ASSERT_EQ(rig("exec 2 nft add table inet vnprmt").code, 0);
      ASSERT_EQ(rig("exec 2 nft add chain inet vnprmt in '{ type filter hook input priority 0; }'").code, 0);
      ASSERT_EQ(rig("exec 2 nft add rule inet vnprmt in tcp dport " + std::string(kPort) +
                    " numgen random mod 100 '<' " + pct + " drop").code, 0);
      ASSERT_EQ(rig("exec 2 nft add rule inet vnprmt in tcp sport " + std::string(kPort) +
                    " numgen random mod 100 '<' " + pct + " drop").code, 0);
    }
    std::string n = std::to_string(c.count);
    std::string hb = c.loss >= 30 ? "2:10" : "1:10";
    auto p1 = probe(1, "2", {"-s", std::string(kTo2) + ":" + n + ":1000", "-t", "150", "-h", hb});
    auto p2 = probe(2, "2", {"-s", std::string(kTo1) + ":" + n + ":1000", "-t", "150", "-h", hb});
    ASSERT_NE(p1->wait_for("event 0x10000002 1029", 20000), "") << p1->output() << p2->output();
    if (c.reset) {
      ASSERT_NE(p2->wait_for("recv 0x20000001 1000 ", 30000), "") << p2->output();
      auto k = rig("exec 1 ss -K dport = :" + std::string(kPort));
      ASSERT_EQ(k.code, 0) << k.out;
    }
    ASSERT_NE(p1->wait_for("sent 0x10000002 delivered", 140000), "") << p1->output();
    ASSERT_NE(p2->wait_for("sent 0x20000001 delivered", 140000), "") << p2->output();
    usleep(300000);
    p1->say("q");
    p2->say("q");
    p1->stop();
    p2->stop();
    std::string o1 = p1->output(), o2 = p2->output();
    Tally a = tally(o1, o2, kTo2, kTo1), b = tally(o2, o1, kTo1, kTo2);
    // A sender that lost its peer (1030: nothing heard for interval x count, which heavy loss
    // can cause while TCP backs off) fails what was unsettled without knowing whether it came
    // through, as the broker's recovery of a lost node expects; it never counts a packet
    // delivered that did not arrive, and nothing arrives twice.
    struct Dir {
      Tally t;
      const std::string* sender;
      const char* what;
      const char* lost;
    } dirs[] = {{a, &o1, "1 to 2", "event 0x10000002 1030"}, {b, &o2, "2 to 1", "event 0x20000001 1030"}};
    for (auto& d : dirs) {
      SCOPED_TRACE(d.what);
      bool lost = d.sender->find(d.lost) != std::string::npos;
      EXPECT_EQ(d.t.dups, 0) << o1 << o2;
      EXPECT_EQ(d.t.delivered + d.t.failed, c.count) << o1 << o2;
      if (lost) {
        EXPECT_GE(d.t.got, d.t.delivered) << o1 << o2;
      } else {
        EXPECT_EQ(d.t.got, d.t.delivered) << o1 << o2;
      }
      if (!c.reset && !lost) {
        EXPECT_EQ(d.t.failed, 0) << o1 << o2;
      }
    }
  }
  rig("exec 2 nft delete table inet vnprmt");
}

// Heartbeats of 1 s, 3 missed: a node cut off is lost on both sides within 3 s (plus the
// test's polling), and reachable again after the heal.
TEST_F(DdRig, LostHeartbeatsReportLossWithinIntervalTimesCount) {
  // Node 1 streams meanwhile: what was in flight at the loss is settled exactly by node 2's
  // count once it is back within interval x count.
  auto p1 = probe(1, "2", {"-t", "90", "-s", std::string(kTo2) + ":30000:1000"});
  auto p2 = probe(2, "2", {"-t", "90"});
  ASSERT_NE(p1->wait_for("event 0x10000002 1029", 20000), "") << p1->output() << p2->output();
  ASSERT_NE(p2->wait_for("event 0x20000001 1029", 20000), "") << p2->output();
  auto cut = Clock::now();
  ASSERT_EQ(rig("cut 2").code, 0);
  ASSERT_NE(p1->wait_for("event 0x10000002 1030", 10000), "") << p1->output();
  double s1 = std::chrono::duration<double>(Clock::now() - cut).count();
  ASSERT_NE(p2->wait_for("event 0x20000001 1030", 10000), "") << p2->output();
  double s2 = std::chrono::duration<double>(Clock::now() - cut).count();
  EXPECT_LE(s1, 3.0 + 0.6) << p1->output();
  EXPECT_LE(s2, 3.0 + 0.6) << p2->output();
  EXPECT_GE(s1, 1.5) << "lost before the heartbeats ran out";
  ASSERT_EQ(rig("heal").code, 0);
  std::regex again("event 0x10000002 1029[^]*event 0x10000002 1030[^]*event 0x10000002 1029");
  auto until = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < until && !std::regex_search(p1->output(), again)) usleep(100000);
  EXPECT_TRUE(std::regex_search(p1->output(), again)) << p1->output();
  ASSERT_NE(p1->wait_for("sent 0x10000002 delivered", 60000), "") << p1->output();
  usleep(300000);
  p1->say("q");
  p2->say("q");
  p1->stop();
  p2->stop();
  Tally t = tally(p1->output(), p2->output(), kTo2, kTo1);
  EXPECT_EQ(t.dups, 0) << p1->output() << p2->output();
  EXPECT_EQ(t.delivered + t.failed, 30000) << p1->output();
  EXPECT_EQ(t.got, t.delivered) << p1->output() << p2->output();
}

// A peer whose process is gone refuses the call on every address: lost at once, well within
// interval x count.
TEST_F(DdRig, EveryAddressRefusingLosesThePeerAtOnce) {
  auto p1 = probe(1, "2", {"-t", "60", "-h", "2:5"}, addr(3) + "," + addr(2));
  auto p2 = probe(2, "2", {"-t", "60", "-h", "2:5"});
  ASSERT_NE(p1->wait_for("event 0x10000002 1029", 20000), "") << p1->output() << p2->output();
  auto t = Clock::now();
  p2->kill9();
  ASSERT_NE(p1->wait_for("event 0x10000002 1030", 10000), "") << p1->output();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t).count(), 2.0) << p1->output();
}

// 70 addresses: the first 64 are taken. The first 63 refuse at once (node 3 does not listen),
// the 64th is node 2's; what follows is never counted.
TEST_F(DdRig, SeventyAddressesAddTheFirst64) {
  std::string list;
  for (int i = 0; i < 63; ++i) list += addr(3) + ",";
  list += addr(2);
  for (int i = 0; i < 6; ++i) list.append(",").append(addr(2));
  auto p1 = probe(1, "2", {"-t", "60"}, list);
  auto p2 = probe(2, "2", {"-t", "60"});
  ASSERT_NE(p1->wait_for("event 0x10000002 1029", 30000), "") << p1->output() << p2->output();
  p1->say("n");
  std::string line = p1->wait_for("node 0x10000002 addrs [0-9]+ connected -?[0-9]+", 5000);
  EXPECT_EQ(line, "node 0x10000002 addrs 64 connected 63") << p1->output();
  p1->say("a 10000002 " + addr(1));
  EXPECT_NE(p1->wait_for("addaddr 0x10000002 -1", 5000), "") << "a 65th address is refused\n" << p1->output();
}

// Keys are read only when handed in or asked for: a key file changed under a running pair
// changes nothing, not even across a reset. A reachable peer whose greeting then stops checking
// out (node 2 is handed the stranger's key for node 1, and the connection starts again) is lost
// for 1037 and suspended; node 2 asked for fresh keys first, and its file had not changed since.
// Suspended, nothing comes through. With the right key file in place (touched) and the node
// released, the next greeting fails once, the refresh reloads the file and hands the key in,
// and the node comes back.
TEST_F(DdRig, SuspensionOn1037AndReleaseWithFreshKey) {
  auto p1 = probe(1, "4", {"-t", "60"});
  auto p2 = probe(2, "4", {"-t", "60"});
  ASSERT_NE(p2->wait_for("event 0x20000001 1029", 20000), "") << p1->output() << p2->output();
  p2->say("n");
  EXPECT_NE(p2->wait_for("node 0x20000001 .* signed 1", 5000), "") << p2->output();
  view(2, 1, "wrong");
  ASSERT_EQ(rig("exec 1 ss -K dport = :" + std::string(kPort)).code, 0);
  usleep(1500000);
  p2->say("n");
  EXPECT_NE(p2->wait_for("node 0x20000001 addrs 1 connected 0 reachable 1 suspended 0 signed 1", 5000), "") << p2->output();
  EXPECT_EQ(p2->output().find("refresh"), std::string::npos) << "keys read while nothing failed\n" << p2->output();
  EXPECT_EQ((p1->output() + p2->output()).find("1030"), std::string::npos) << "a reset alone lost the node\n"
                                                                          << p1->output() << p2->output();
  p2->say("k 20000001");
  ASSERT_NE(p2->wait_for("rekey 0x20000001 0", 5000), "") << p2->output();
  ASSERT_EQ(rig("exec 1 ss -K dport = :" + std::string(kPort)).code, 0);
  ASSERT_NE(p2->wait_for("event 0x20000001 1037", 10000), "") << p2->output();
  EXPECT_NE(p2->output().find("refresh 0x20000001 unchanged"), std::string::npos) << p2->output();
  ASSERT_NE(p2->wait_for("suspended 0x20000001", 5000), "") << p2->output();
  ASSERT_NE(p1->wait_for("event 0x10000002 1030", 10000), "") << p1->output();
  usleep(3000000);
  std::string o = p2->output();
  EXPECT_EQ(o.find("event 0x20000001 1029", o.find("1037")), std::string::npos) << "a suspended node came back\n" << o;
  view(2, 1, "right");
  p2->say("u 20000001");
  ASSERT_NE(p2->wait_for("event 0x20000001 1037[^]*refresh 0x20000001 reloaded[^]*event 0x20000001 1029", 15000), "")
      << p2->output();
  EXPECT_NE(p1->wait_for("event 0x10000002 1030[^]*event 0x10000002 1029", 10000), "") << p1->output();
}

// Keys and policies: node 1's copy of node 2's key and both policies decide whether the pair
// talks, and whether signed. A refusing side counts the greeting bad and never reports 1029.
TEST_F(DdRig, KeysAndPoliciesDecideTheSession) {
  struct Case {
    const char* p1;
    const char* p2;
    const char* key;  // node 1's copy of node 2's key
    int talks;        // 1 signed, 0 unsigned, -1 not at all (a side counts the greeting bad)
  } cases[] = {
      {"4", "4", "right", 1}, {"2", "2", "right", 1}, {"4", "4", "wrong", -1}, {"2", "2", "wrong", -1},
      {"1", "1", "wrong", 0}, {"2", "2", "none", 0},  {"4", "2", "none", -1},  {"2", "4", "none", -1},
      {"2", "1", "right", 0}, {"4", "1", "right", -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string("policies ") + c.p1 + "/" + c.p2 + ", key " + c.key);
    view(1, 2, c.key);
    auto p1 = probe(1, c.p1, {"-t", "30"});
    auto p2 = probe(2, c.p2, {"-t", "30"});
    ASSERT_NE(p1->wait_for("ready", 10000), "") << p1->output();
    ASSERT_NE(p2->wait_for("ready", 10000), "") << p2->output();
    if (c.talks >= 0) {
      ASSERT_NE(p1->wait_for("event 0x10000002 1029", 10000), "") << p1->output() << p2->output();
      ASSERT_NE(p2->wait_for("event 0x20000001 1029", 10000), "") << p2->output();
      p1->say("n");
      p2->say("n");
      std::string s = "signed " + std::to_string(c.talks);
      EXPECT_NE(p1->wait_for("node 0x10000002 .* " + s, 5000), "") << p1->output();
      EXPECT_NE(p2->wait_for("node 0x20000001 .* " + s, 5000), "") << p2->output();
    } else {
      // The side that finds the fault first refuses: the holder of the wrong or missing key,
      // or the policy-4 side.
      auto until = Clock::now() + std::chrono::seconds(8);
      while (Clock::now() < until && (p1->output() + p2->output()).find("badpacket") == std::string::npos)
        usleep(100000);
      EXPECT_NE((p1->output() + p2->output()).find("badpacket"), std::string::npos) << p1->output() << p2->output();
      EXPECT_EQ(p1->output().find("1029"), std::string::npos) << p1->output();
      EXPECT_EQ(p2->output().find("1029"), std::string::npos) << p2->output();
    }
    p1->say("q");
    p2->say("q");
  }
}

}  // namespace
