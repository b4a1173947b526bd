// Group services on the multi-node rig: real corosync and gsd per node, probe clients driven
// through libgp_vs. The rig (VN_RIG_DIR) is brought up by a CTest fixture; without it every
// case skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rig_plan.h"
#include "vn_e2e.h"
#include "vn_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string rig_dir() {
  const char* d = std::getenv("VN_RIG_DIR");
  return d ? d : "";
}
bool rig_up() { return !rig_dir().empty() && access((rig_dir() + "/tag").c_str(), F_OK) == 0; }
int rig_nodes() { return std::atoi(vn_e2e::slurp(rig_dir() + "/nodes").c_str()); }
std::string rig_cmd(const std::string& args) {
  return vn_e2e::source("scripts/rig") + " -d " + rig_dir() + " " + args;
}
vn_e2e::Cmd rig(const std::string& args) { return vn_e2e::sh(rig_cmd(args)); }

// One gsprobe in node `node`, fed commands on its standard input.
class Probe {
 public:
  Probe(int node) : node_(node) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::string rigp = vn_e2e::source("scripts/rig"), probe = vn_e2e::bin("gsprobe");
      std::string n = std::to_string(node);
      std::string d = rig_dir();
      execl(rigp.c_str(), rigp.c_str(), "-d", d.c_str(), "exec", n.c_str(), probe.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] {
      std::string buf;
      char b[4096];
      while (true) {
        ssize_t k = read(from_, b, sizeof b);
        if (k <= 0) break;
        buf.append(b, static_cast<size_t>(k));
        size_t at;
        while ((at = buf.find('\n')) != std::string::npos) {
          std::lock_guard<std::mutex> lk(mu_);
          lines_.push_back(buf.substr(0, at));
          buf.erase(0, at + 1);
        }
      }
    });
  }
  ~Probe() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) close(to_);
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) close(from_);
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    if (write(to_, l.data(), l.size()) < 0) {
    }
  }
  // The first line from the cursor on that matches; "" after `ms`. Moves the cursor past it.
  // The default leaves room for a rig on a loaded machine, where a join can take many seconds.
  std::string expect(const std::string& re, int ms = 60000) {
    std::regex r(re);
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (size_t i = cursor_; i < lines_.size(); ++i)
          if (std::regex_search(lines_[i], r)) {
            cursor_ = i + 1;
            return lines_[i];
          }
      }
      usleep(20000);
    }
    return "";
  }
  // Whether any line (from the start) matches.
  bool saw(const std::string& re) {
    std::regex r(re);
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& l : lines_)
      if (std::regex_search(l, r)) return true;
    return false;
  }
  std::string all() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string s;
    for (auto& l : lines_) s += l + "\n";
    return s;
  }
  void kill9() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Whether the process has ended (reaped here).
  bool ended() {
    if (pid_ <= 0) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  int node() const { return node_; }

 private:
  int node_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  size_t cursor_ = 0;
};

bool gsd_ready(int i) {
  return access((rig_dir() + "/n" + std::to_string(i) + "/root/var/vn/run/gs/gsd.sock").c_str(), F_OK) == 0;
}

// Every node's corosync sees all nodes.
void wait_corosync(int n) {
  for (int i = 1; i <= n; ++i) {
    bool ok = vn_e2e::eventually(
        [&] {
          auto c = rig("exec " + std::to_string(i) + " corosync-quorumtool -s");
          return c.out.find("Nodes:            " + std::to_string(n)) != std::string::npos;
        },
        40000);
    ASSERT_TRUE(ok) << "node " << i << " did not rejoin";
  }
}

// ... and every gsd answers.
void wait_whole(int n) {
  wait_corosync(n);
  for (int i = 1; i <= n; ++i) ASSERT_TRUE(vn_e2e::eventually([&] { return gsd_ready(i); }, 20000)) << "gsd " << i;
}

std::string prov(int node, int inst = 16) { return std::to_string(node) + "\\." + std::to_string(inst); }

// Joins one probe per node in the order given; returns them indexed by node.
std::vector<std::unique_ptr<Probe>> join_all(const std::string& group, const std::vector<int>& order,
                                             const std::string& opts = "") {
  std::vector<std::unique_ptr<Probe>> p(rig_nodes() + 1);
  for (int node : order) {
    p[node] = std::make_unique<Probe>(node);
    p[node]->send("setup");
    EXPECT_NE(p[node]->expect("^rc setup 0"), "") << p[node]->all();
    p[node]->send("join " + group + " 16 " + opts);
    EXPECT_NE(p[node]->expect("^approved " + group + " type=1 .*changing=" + prov(node)), "")
        << "node " << node << ":\n" << p[node]->all();
  }
  return p;
}

// The rig's totem token timeout in seconds (its corosync.conf).
double token_s() { return vn_rig::token_s(rig_dir()); }

// How long a fault may take to show as an approved protocol on the survivors, from the rig's
// token timeout: a fault only totem notices waits for the token's loss and the consensus
// (2.2 tokens with token_coefficient 0), corosync's sync after the new ring takes a few more
// rounds; the protocol is a PROPOSE and a vote round per phase, each within one token (a
// longer round would itself be a membership change).
double fault_bound(bool ring, int phases) {
  double t = token_s();
  return (ring ? 2.2 * t + 2 * t : t) + (1 + phases) * t;
}

class GsRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig_up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);  // a killed probe's input pipe
  }
};

// Membership: join order 3, 2, 1 makes 3 the leader, and each fault ends in the failure-leave
// (or leave) protocol on every survivor.
struct Fault {
  const char* name;
  const char* expect_type;    // protocol type seen by survivors
  const char* expect_reason;  // leave code
  bool ring;                  // only totem's failure detection sees it
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class Membership : public GsRig, public ::testing::WithParamInterface<Fault> {};

TEST_P(Membership, FaultOfNodeTwoLeavesTheGroup) {
  const Fault& f = GetParam();
  std::string g = std::string("m_") + f.name;
  auto p = join_all(g, {3, 2, 1});
  for (int n : {1, 2, 3}) {
    p[n]->send("members " + g);
    EXPECT_NE(p[n]->expect("^members " + g + " " + prov(3) + "," + prov(2) + "," + prov(1) + "$"), "")
        << "leader is position 0 of the join order:\n" << p[n]->all();
  }
  std::string net = vn_e2e::slurp(rig_dir() + "/net");
  while (!net.empty() && net.back() == '\n') net.pop_back();
  std::vector<std::string> addrs2 = {"10\\." + net + "\\.0\\.2"};
  if (vn_e2e::slurp(rig_dir() + "/links").find('2') != std::string::npos) addrs2.push_back("10\\." + net + "\\.1\\.2");
  // Node 2's links come back after its host when an earlier case restarted its corosync:
  // start from an adapter membership that holds them.
  if (f.ring) {
    EXPECT_TRUE(vn_e2e::eventually([&] {
      Probe a(1);
      a.send("setup");
      a.send("sub allAdapterMembership 526");
      std::string l = a.expect("^sub allAdapterMembership type=8 ", 5000);
      a.send("quit");
      for (const auto &x : addrs2)
        if (!std::regex_search(l, std::regex("addrs=([0-9.]+,)*" + x + "[ ,]"))) return false;
      return true;
    }, 30000)) << "node 2's adapters never came back";
  }
  // Node 1 watches the hosts, the adapters and the quorum group.
  Probe s(1);
  s.send("setup");
  ASSERT_NE(s.expect("^rc setup 0"), "") << s.all();
  s.send("sub HostMembership 6");
  s.send("sub allAdapterMembership 526");
  s.send("sub QuorumGroup 15");
  ASSERT_NE(s.expect("^sub QuorumGroup "), "") << s.all();
  auto t0 = Clock::now();
  std::string fault = f.name;
  if (fault == "goodbye") {
    p[2]->send("goodbye " + g);
  } else if (fault == "kill_client") {
    p[2]->kill9();
  } else if (fault == "kill_gsd") {
    auto pid = rig("pidof 2 gsd").out;
    ASSERT_FALSE(pid.empty());
    ::kill(std::atoi(pid.c_str()), SIGKILL);
  } else if (fault == "kill_corosync") {
    auto pid = rig("pidof 2 corosync").out;
    ASSERT_FALSE(pid.empty());
    ::kill(std::atoi(pid.c_str()), SIGKILL);
  } else if (fault == "stop_corosync") {
    auto c = vn_e2e::sh("VN_ROOT=" + rig_dir() + "/n2/root " + vn_e2e::bin("sxmctl") + " stop vntpvs");
    ASSERT_EQ(c.code, 0) << c.out;
  } else if (fault == "partition") {
    std::string rest = "1";
    for (int i = 3; i <= rig_nodes(); ++i) rest += "," + std::to_string(i);
    ASSERT_EQ(rig("part " + rest + " 2").code, 0);
  }
  for (int n : {1, 3}) {
    std::string line = p[n]->expect("^approved " + g + " type=" + f.expect_type + " .*changing=" + prov(2) +
                                        " reasons=" + f.expect_reason,
                                    20000);
    EXPECT_NE(line, "") << "node " << n << ":\n" << p[n]->all();
    if (std::string(f.expect_type) == "2") {
      EXPECT_NE(line.find("by=gs"), std::string::npos) << line;
    }
    EXPECT_NE(line.find("cur=" + std::string("3.16,1.16")), std::string::npos) << line;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%s: failure seen after %.2f s\n", f.name, secs);
  EXPECT_LT(secs, fault_bound(f.ring, 2)) << "token " << token_s() << " s";
  // A host leaves only when its corosync is gone from the ring; its adapters go with it, and
  // the quorum group tells the survivors they keep quorum.
  if (f.ring) {
    // In any order: knet may lose the links before totem the token, and each link on its own,
    // so node 2's addresses may leave in one notification or one each.
    std::vector<std::string> res = {"^sub HostMembership type=4 full=- changing=2\\.0 ",
                                    "^sub QuorumGroup type=9 full=[0-9.,]+ .*state=564e5147000000010000000000000001"};
    for (const auto &a : addrs2) res.push_back("^sub allAdapterMembership type=12 .* caddrs=([0-9.]+,)*" + a + "[ ,]");
    for (const auto &re : res)
      EXPECT_TRUE(vn_e2e::eventually([&] { return s.saw(re); }, 20000)) << re << "\n" << s.all();
  } else {
    EXPECT_FALSE(s.saw("^sub (HostMembership|allAdapterMembership) type=(4|12) ")) << s.all();
  }
  s.send("quit");
  // The leaver of a goodbye does not vote.
  if (fault == "goodbye") {
    EXPECT_FALSE(p[2]->saw("^nphase " + g + " type=3"));
  }
  // Repairs, so that the next case finds the whole rig.
  if (fault == "kill_gsd") {
    ASSERT_EQ(rig("start 2 vngpvs").code, 0);
  }
  if (fault == "kill_corosync" || fault == "stop_corosync") {
    EXPECT_TRUE(vn_e2e::eventually([&] { return rig("pidof 2 gsd").out.empty(); }, 10000));
    EXPECT_TRUE(vn_e2e::eventually([&] { return rig("pidof 2 corosync").out.empty(); }, 15000));
    // The controller may still count it as stopping for a moment.
    ASSERT_TRUE(vn_e2e::eventually([&] { return rig("start 2 vntpvs").code == 0; }, 15000));
    wait_corosync(rig_nodes());
    ASSERT_EQ(rig("start 2 vngpvs").code, 0);
  }
  if (fault == "partition") {
    // Node 2 alone failed the others; at the heal the larger side's groups win.
    EXPECT_NE(p[2]->expect("^approved " + g + " type=2 .*changing=" + prov(3) + "," + prov(1), 20000), "")
        << p[2]->all();
    ASSERT_EQ(rig("heal").code, 0);
    // Merge control 3: both sides hear the merge (the larger side's members current, node 2's
    // joining), then node 2's provider joins again in one protocol.
    for (int k : {1, 2, 3})
      EXPECT_NE(p[k]->expect("^merge " + g + " type=1 .*by=gs cur=" + prov(3) + "," + prov(1) + " changing=" + prov(2), 30000), "")
          << "node " << k << ":\n" << p[k]->all();
    for (int k : {1, 2, 3})
      EXPECT_NE(p[k]->expect("^approved " + g + " type=1 .*cur=" + prov(3) + "," + prov(1) + "," + prov(2) +
                                 " changing=" + prov(2)),
                "")
          << "node " << k << ":\n" << p[k]->all();
    // No dissolve-on-merge group on either side: nothing for domain control.
    for (int k : {1, 2, 3}) EXPECT_FALSE(p[k]->saw("^domain ")) << p[k]->all();
  }
  wait_whole(rig_nodes());
  for (int n : {1, 3}) p[n]->send("quit");
}

INSTANTIATE_TEST_SUITE_P(Rig, Membership,
                         ::testing::Values(Fault{"goodbye", "3", "1", false}, Fault{"kill_client", "2", "2", false},
                                           Fault{"kill_gsd", "2", "4", false}, Fault{"kill_corosync", "2", "4", true},
                                           Fault{"stop_corosync", "2", "4", true}, Fault{"partition", "2", "4", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A merged group keeps the state value of the side with the lower coordinator, even when
// that is the smaller side: node 1 alone against nodes 2 and 3, each side changing the value.
TEST_F(GsRig, MergeKeepsTheLowerCoordinatorsState) {
  auto p = join_all("s_merge", {1, 2, 3});
  std::string rest;
  for (int i = 2; i <= rig_nodes(); ++i) rest.append(rest.empty() ? "" : ",").append(std::to_string(i));
  ASSERT_EQ(rig("part 1 " + rest).code, 0);
  EXPECT_NE(p[1]->expect("^approved s_merge type=2 .*changing=" + prov(2) + "," + prov(3), 20000), "") << p[1]->all();
  for (int k : {2, 3}) EXPECT_NE(p[k]->expect("^approved s_merge type=2 .*changing=" + prov(1), 20000), "") << p[k]->all();
  p[1]->send("state s_merge 1 30 alone");
  EXPECT_NE(p[1]->expect("^approved s_merge type=5 .*state=616c6f6e65 "), "") << p[1]->all();  // "alone"
  p[2]->send("state s_merge 1 30 many");
  for (int k : {2, 3}) EXPECT_NE(p[k]->expect("^approved s_merge type=5 .*state=6d616e79 "), "") << p[k]->all();
  ASSERT_EQ(rig("heal").code, 0);
  for (int k : {1, 2, 3})
    EXPECT_NE(p[k]->expect("^approved s_merge type=1 .*changing=" + prov(1) + " .*state=616c6f6e65 ", 30000), "")
        << "node " << k << ":\n" << p[k]->all();
  wait_whole(rig_nodes());
  for (int k : {1, 2, 3}) p[k]->send("quit");
}

// A client that ends while its gsd takes part in a merge: node 2 is cut off until every side
// has failed the other, its gsd is held (SIGSTOP) across the heal while its probe is killed,
// so that the end of the probe's connection is sent after the merge began and before that
// gsd has the merged state. The failure must still reach the merged group: its provider
// does not linger there as a joiner that never votes, and a new provider of node 2 with the
// same instance joins within a fault's time (not after the join's 60 s limit).
TEST_F(GsRig, ClientEndedDuringAMergeFailsInTheMergedGroup) {
  auto p = join_all("h_end", {1, 2, 3});
  ASSERT_EQ(rig("cut 2").code, 0);
  const double bound = fault_bound(true, 2);
  EXPECT_NE(p[1]->expect("^approved h_end type=2 .*changing=" + prov(2), static_cast<int>(bound * 1000) + 10000), "")
      << p[1]->all();
  EXPECT_NE(p[2]->expect("^approved h_end type=2 .*changing=" + prov(1) + "," + prov(3), 20000), "") << p[2]->all();
  const pid_t gsd2 = std::atoi(rig("pidof 2 gsd").out.c_str());
  ASSERT_GT(gsd2, 0);
  ASSERT_EQ(::kill(gsd2, SIGSTOP), 0);
  ASSERT_EQ(rig("heal").code, 0);
  wait_corosync(rig_nodes());
  p[2]->kill9();
  EXPECT_TRUE(vn_e2e::eventually([&] { return p[2]->ended(); }, 5000));
  ::usleep(300000);
  ::kill(gsd2, SIGCONT);
  const auto t0 = Clock::now();
  Probe q(2);
  q.send("setup");
  ASSERT_NE(q.expect("^rc setup 0", 20000), "") << q.all();
  // Until the merged group has failed the old provider, the new one is a duplicate (15).
  bool in = false;
  while (!in && Clock::now() - t0 < std::chrono::duration<double>(bound + 10)) {
    q.send("join h_end 16");
    std::string r = q.expect("^(approved h_end type=1 .*changing=" + prov(2) + "|error h_end |rejected h_end )", 20000);
    in = r.rfind("approved", 0) == 0;
    if (!in) ::usleep(500000);
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_TRUE(in) << "node 2's new provider still outside after " << took << " s\n" << q.all() << p[1]->all();
  EXPECT_LE(took, bound + 10) << q.all();
  std::printf("the new provider joined %.2f s after the held gsd went on\n", took);
  wait_whole(rig_nodes());
  for (int k : {1, 3}) p[k]->send("quit");
  q.send("quit");
}

// Merges of dissolve-on-merge groups (merge control 0): node 2 is cut off and healed; every
// client hears domain-control event 2 with its own side first, both sides keep serving their
// own copy of the group, until one side dissolves (or, undecided, the smaller after 60 s).
struct MergeCase {
  const char* name;
  int dissolver;  // the node whose client dissolves its side; 0: nobody
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class Merges : public GsRig, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(Merges, DomainControl) {
  const MergeCase& c = GetParam();
  std::string g = std::string("d_") + c.name;
  auto p = join_all(g, {1, 2, 3}, "merge 0");
  Probe s(2);  // a subscriber on the small side
  s.send("setup");
  ASSERT_NE(s.expect("^rc setup 0"), "") << s.all();
  s.send("sub " + g + " 15");
  ASSERT_NE(s.expect("^sub " + g + " type=8 full=" + prov(1) + "," + prov(2) + "," + prov(3) + " "), "") << s.all();
  ASSERT_EQ(rig("part 1,3 2").code, 0);
  EXPECT_NE(p[2]->expect("^approved " + g + " type=2 .*changing=" + prov(1) + "," + prov(3), 20000), "") << p[2]->all();
  for (int k : {1, 3})
    EXPECT_NE(p[k]->expect("^approved " + g + " type=2 .*changing=" + prov(2), 20000), "") << p[k]->all();
  ASSERT_EQ(rig("heal").code, 0);
  // Own side first: {coordinator, incarnation, nodes}; the two sides name each other alike.
  std::map<int, std::smatch> ev;
  std::map<int, std::string> lines;
  for (int k : {1, 2, 3}) {
    lines[k] = p[k]->expect("^domain type=2 ", 30000);
    ASSERT_NE(lines[k], "") << "node " << k << ":\n" << p[k]->all();
  }
  auto t_event = Clock::now();
  std::regex form("own=([0-9]+)/([0-9a-f]+)/([0-9]+) other=([0-9]+)/([0-9a-f]+)/([0-9]+)");
  std::smatch m1, m2, m3;
  ASSERT_TRUE(std::regex_search(lines[1], m1, form)) << lines[1];
  ASSERT_TRUE(std::regex_search(lines[2], m2, form)) << lines[2];
  ASSERT_TRUE(std::regex_search(lines[3], m3, form)) << lines[3];
  EXPECT_EQ(m1[1].str() + "/" + m1[3].str() + " " + m1[4].str() + "/" + m1[6].str(), "1/2 2/1") << lines[1];
  EXPECT_EQ(m2[1].str() + "/" + m2[3].str() + " " + m2[4].str() + "/" + m2[6].str(), "2/1 1/2") << lines[2];
  EXPECT_EQ(m3.str(0), m1.str(0)) << "nodes of one side hear the same";
  EXPECT_EQ(m1[2].str(), m2[5].str());
  EXPECT_EQ(m2[2].str(), m1[5].str());
  EXPECT_NE(m1[2].str(), m2[2].str());
  // Undecided, each side goes on in its own copy.
  p[2]->send("send " + g + " 1 30 small");
  EXPECT_NE(p[2]->expect("^approved " + g + " type=6 .*cur=" + prov(2) + " .*msg=small"), "") << p[2]->all();
  p[1]->send("send " + g + " 1 30 large");
  for (int k : {1, 3})
    EXPECT_NE(p[k]->expect("^approved " + g + " type=6 .*cur=" + prov(1) + "," + prov(3) + " .*msg=large"), "")
        << p[k]->all();
  EXPECT_FALSE(p[2]->saw("msg=large")) << p[2]->all();
  // A side dissolves only itself.
  p[1]->send("dissolve " + m2[2].str());
  EXPECT_NE(p[1]->expect("^rc dissolve 2"), "") << p[1]->all();
  std::vector<int> ended = {2}, kept = {1, 3};
  if (c.dissolver == 1) ended = {1, 3}, kept = {2};
  if (c.dissolver) {
    p[c.dissolver]->send("dissolve");
    EXPECT_NE(p[c.dissolver]->expect("^rc dissolve 0"), "") << p[c.dissolver]->all();
  }
  for (int k : ended) {
    EXPECT_NE(p[k]->expect("^announce " + g + " summary=512", c.dissolver ? 20000 : 90000), "") << p[k]->all();
    EXPECT_NE(p[k]->expect("^closed", 5000), "") << p[k]->all();
  }
  if (!c.dissolver) {
    // Decision after the undecided limit, timed by the coordinator from its own view of the
    // merge: at least 60 s after the event, at most a token round and a tick later (plus the
    // event's own delivery).
    double secs = std::chrono::duration<double>(Clock::now() - t_event).count();
    std::printf("undecided merge ended after %.2f s\n", secs);
    EXPECT_GT(secs, 59.0);
    EXPECT_LT(secs, 60.0 + 3 * token_s() + 1.0);
  }
  // The subscriber on node 2 hears the dissolve (0x80) of its side only, and stays connected.
  if (c.dissolver != 1) {
    EXPECT_NE(s.expect("^sub " + g + " type=128 ", 10000), "") << s.all();
    s.send("sub " + g + " 15");
    EXPECT_NE(s.expect("^sub " + g + " type=8 full=" + prov(1) + "," + prov(3) + " "), "") << s.all();
  } else {
    EXPECT_FALSE(s.saw("type=128")) << s.all();
  }
  EXPECT_FALSE(s.saw("^closed")) << s.all();
  // The surviving side goes on alone and the ring is whole.
  int k0 = kept.front();
  p[k0]->send("send " + g + " 1 30 after");
  EXPECT_NE(p[k0]->expect("^approved " + g + " type=6 .*msg=after"), "") << p[k0]->all();
  for (int k : kept) EXPECT_FALSE(p[k]->saw("summary=512")) << p[k]->all();
  wait_whole(rig_nodes());
  for (int k : kept) p[k]->send("quit");
  s.send("quit");
}

INSTANTIATE_TEST_SUITE_P(Rig, Merges,
                         ::testing::Values(MergeCase{"small_side_dissolves", 2}, MergeCase{"large_side_dissolves", 1},
                                           MergeCase{"undecided", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// dissolveDomain without a merge ends the whole sub-domain: providers hear 512 and are closed,
// subscribers hear 0x80 and stay; the group is gone (10) until someone joins it again.
TEST_F(GsRig, DissolveEndsTheIncarnation) {
  auto p = join_all("x_dissolve", {1, 2, 3});
  Probe s(3);
  s.send("setup");
  ASSERT_NE(s.expect("^rc setup 0"), "") << s.all();
  s.send("sub x_dissolve 15");
  EXPECT_NE(s.expect("^sub x_dissolve type=8 "), "") << s.all();
  s.send("sub HostMembership 6");
  EXPECT_NE(s.expect("^sub HostMembership type=8 "), "") << s.all();
  p[1]->send("dump");
  std::string inc = p[1]->expect("^dump\\| incarnation ");
  ASSERT_NE(inc, "") << p[1]->all();
  inc = inc.substr(std::string("dump| incarnation ").size());
  p[1]->send("dissolve 1");  // not its incarnation
  EXPECT_NE(p[1]->expect("^rc dissolve 2"), "") << p[1]->all();
  p[1]->send("dissolve " + inc);
  EXPECT_NE(p[1]->expect("^rc dissolve 0"), "") << p[1]->all();
  for (int k : {1, 2, 3}) {
    EXPECT_NE(p[k]->expect("^announce x_dissolve summary=512", 20000), "") << p[k]->all();
    EXPECT_NE(p[k]->expect("^closed", 5000), "") << p[k]->all();
  }
  EXPECT_NE(s.expect("^sub x_dissolve type=128 ", 10000), "") << s.all();
  EXPECT_NE(s.expect("^sub HostMembership type=128 ", 10000), "") << s.all();
  s.send("sub x_dissolve 15");
  EXPECT_NE(s.expect("^error x_dissolve req=6 rc=10"), "") << s.all();
  s.send("sub HostMembership 6");
  EXPECT_NE(s.expect("^sub HostMembership type=8 "), "") << s.all();
  EXPECT_FALSE(s.saw("^closed")) << s.all();
  s.send("quit");
}

// n-phase protocols: how the members vote and what every member then sees. Where the limit is
// not what a case checks it is far beyond the wait for the outcome, so a loaded machine's slow
// votes are not taken for silence.
struct NPhase {
  const char* name;
  const char* policies[3];  // node 1, 2, 3
  const char* proposal;     // what node 1 proposes
  const char* outcome;      // regex of the final line every surviving member sees
  // "voter": node 3's client is killed once the first phase is announced; "coordinator": node
  // 1's gsd (the lowest node times the phases) is killed halfway through the phase's limit.
  const char* kill = "";
  int proposer = 1;
};

void PrintTo(const NPhase& c, std::ostream* os) { *os << c.name; }

class NPhases : public GsRig, public ::testing::WithParamInterface<NPhase> {};

TEST_P(NPhases, Outcome) {
  const NPhase& c = GetParam();
  std::string kill = c.kill;
  std::string g = std::string("n_") + c.name;
  auto p = join_all(g, {1, 2, 3});
  for (int n : {1, 2, 3})
    if (c.policies[n - 1][0]) {
      // In force before the proposal goes out.
      p[n]->send(std::string("policy ") + g + " " + c.policies[n - 1]);
      ASSERT_NE(p[n]->expect("^rc policy 0"), "") << p[n]->all();
    }
  p[c.proposer]->send(std::string("send ") + g + " " + c.proposal);
  EXPECT_NE(p[c.proposer]->expect("^rc send 0"), "") << p[c.proposer]->all();
  auto t0 = Clock::now();
  int gone = 0;
  if (kill == "voter") {
    EXPECT_NE(p[3]->expect("^nphase " + g + " type=6"), "") << p[3]->all();
    p[3]->kill9();
    gone = 3;
  }
  double limit = std::atof(std::strchr(c.proposal, ' ') + 1);
  if (kill == "coordinator") {
    EXPECT_NE(p[1]->expect("^nphase " + g + " type=6"), "") << p[1]->all();
    usleep(static_cast<useconds_t>(limit / 2 * 1e6));
    auto pid = rig("pidof 1 gsd").out;
    ASSERT_FALSE(pid.empty());
    ::kill(std::atoi(pid.c_str()), SIGKILL);
    gone = 1;
  }
  for (int n : {1, 2, 3}) {
    if (n == gone) continue;
    EXPECT_NE(p[n]->expect(std::string("^") + c.outcome, 90000), "") << "node " << n << ":\n" << p[n]->all();
  }
  if (kill == "coordinator") {
    // The new coordinator timed the rest of the phase from its own start of it, not a new
    // limit from the failure: the outcome comes about one limit after the proposal.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("coordinator killed: outcome after %.2f s (limit %.0f s)\n", secs, limit);
    EXPECT_GT(secs, limit - 0.5);
    EXPECT_LT(secs, limit + limit / 2) << "timed again from the failure";
    ASSERT_EQ(rig("start 1 vngpvs").code, 0);
    wait_whole(rig_nodes());
  }
  for (int n : {1, 2, 3})
    if (n != gone) p[n]->send("quit");
}

INSTANTIATE_TEST_SUITE_P(
    Rig, NPhases,
    ::testing::Values(
        // One phase: approved at delivery, no votes.
        NPhase{"one_phase", {"", "", ""}, "1 30 hello", "approved [^ ]+ type=6 num=[0-9]+ phase=1 summary=1 .*msg=hello"},
        // Two phases, all approve.
        NPhase{"approve", {"", "", ""}, "2 120 hello", "approved [^ ]+ type=6 num=[0-9]+ phase=1 summary=1 "},
        // Node 2 continues once with a message: phase 2 carries it (changed bit 16).
        NPhase{"continue", {"", "cont 1 msg seg2", ""}, "2 120 hello",
               "approved [^ ]+ type=6 num=[0-9]+ phase=2 summary=1 changed=1[67] .*msg=seg2"},
        // Three phases of continues.
        NPhase{"three_phases", {"cont 2", "", ""}, "2 120 hello", "approved [^ ]+ type=6 num=[0-9]+ phase=3 summary=1 "},
        // A reject with a message and one without: that message, summary 2.
        NPhase{"reject", {"", "reject msg no2", "reject"}, "2 120 hello",
               "rejected [^ ]+ type=6 num=[0-9]+ phase=1 summary=2 .*msg=no2"},
        // A silent voter and a short limit: its default (the group's reject), summary 8 and 16.
        NPhase{"silent_voter", {"", "", "silent"}, "2 2 hello", "rejected [^ ]+ type=6 num=[0-9]+ phase=1 summary=24 "},
        // A voter killed mid-phase votes its default at its failure: summary 8 without 16.
        NPhase{"voter_killed", {"", "", "silent"}, "2 120 hello", "rejected [^ ]+ type=6 num=[0-9]+ phase=1 summary=8 ",
               "voter"},
        // The coordinator's gsd killed mid-phase: the next lowest node times the rest, and the
        // silent voter's default ends it (summary 8 and 16).
        NPhase{"coordinator_killed", {"", "", "silent"}, "2 8 hello",
               "rejected [^ ]+ type=6 num=[0-9]+ phase=1 summary=24 ", "coordinator", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A second proposal while one runs collides at once (16); a second provider with a taken
// instance is a duplicate (delayed error 15).
TEST_F(GsRig, CollisionAndDuplicate) {
  auto p = join_all("c_collide", {1, 2, 3});
  p[2]->send("policy c_collide silent");
  ASSERT_NE(p[2]->expect("^rc policy 0"), "") << p[2]->all();
  p[1]->send("send c_collide 2 30 first");
  EXPECT_NE(p[1]->expect("^rc send 0"), "");
  EXPECT_NE(p[1]->expect("^nphase c_collide type=6"), "");
  p[1]->send("send c_collide 2 30 second");
  EXPECT_NE(p[1]->expect("^rc send 16"), "") << p[1]->all();
  Probe dup(1);
  dup.send("setup");
  EXPECT_NE(dup.expect("^rc setup 0"), "");
  // Told as a delayed error, as in the group: the joiner retries later (and may on this
  // connection).
  dup.send("join c_collide 16");
  EXPECT_NE(dup.expect("^rc join 0$"), "") << dup.all();
  EXPECT_NE(dup.expect("^error c_collide req=1 rc=15"), "") << dup.all();
  dup.send("join c_collide 16");
  EXPECT_NE(dup.expect("^rc join 0$"), "") << dup.all();
  EXPECT_NE(dup.expect("^error c_collide req=1 rc=15"), "") << dup.all();
  for (int n : {1, 2, 3}) p[n]->send("quit");
}

// A joiner that a member rejects joins again on the same connection, as often as it takes
// (more times than the connection has groups): each attempt is answered, voted and decided,
// and the one approved reaches the joiner.
TEST_F(GsRig, RejectedJoinerJoinsAgainOnItsConnection) {
  auto p = join_all("r_again", {1, 2});
  p[2]->send("policy r_again reject");
  ASSERT_NE(p[2]->expect("^rc policy 0"), "") << p[2]->all();
  Probe j(3);
  j.send("setup");
  ASSERT_NE(j.expect("^rc setup 0"), "") << j.all();
  for (int attempt = 0; attempt < 9; ++attempt) {
    j.send("join r_again 16");
    ASSERT_NE(j.expect("^rc join 0$"), "") << "attempt " << attempt << ":\n" << j.all();
    ASSERT_NE(j.expect("^rejected r_again type=1 .*changing=" + prov(3)), "") << "attempt " << attempt << ":\n" << j.all();
  }
  p[2]->send("policy r_again approve");
  ASSERT_NE(p[2]->expect("^rc policy 0"), "") << p[2]->all();
  j.send("join r_again 16");
  ASSERT_NE(j.expect("^rc join 0$"), "") << j.all();
  EXPECT_NE(j.expect("^approved r_again type=1 .*cur=" + prov(1) + "," + prov(2) + "," + prov(3) + " changing=" + prov(3)), "")
      << j.all();
  j.send("members r_again");
  EXPECT_NE(j.expect("^members r_again " + prov(1) + "," + prov(2) + "," + prov(3) + "$"), "") << j.all();
  for (int n : {1, 2}) p[n]->send("quit");
  j.send("quit");
}

// Two proposals sent before either is delivered collide later: node 2's corosync is stopped
// for less than a token, so the ring orders nothing while nodes 1 and 3 both find the group
// idle and send; the one ordered second gets the delayed error 16, the first runs.
TEST_F(GsRig, DelayedCollision) {
  auto p = join_all("c_delayed", {1, 2, 3});
  auto pid = rig("pidof 2 corosync").out;
  ASSERT_FALSE(pid.empty());
  pid_t cs = std::atoi(pid.c_str());
  ASSERT_EQ(::kill(cs, SIGSTOP), 0);
  p[1]->send("send c_delayed 2 30 one");
  p[3]->send("send c_delayed 2 30 three");
  std::string r1 = p[1]->expect("^rc send ", 5000), r3 = p[3]->expect("^rc send ", 5000);
  ::kill(cs, SIGCONT);
  EXPECT_EQ(r1, "rc send 0") << p[1]->all();
  EXPECT_EQ(r3, "rc send 0") << p[3]->all();
  std::string won = p[1]->expect("^approved c_delayed type=6 ");
  ASSERT_NE(won, "") << p[1]->all();
  int winner = won.find("msg=one") != std::string::npos ? 1 : 3, loser = 4 - winner;
  EXPECT_TRUE(vn_e2e::eventually([&] { return p[loser]->saw("^error c_delayed req=5 rc=16"); }, 5000)) << p[loser]->all();
  EXPECT_FALSE(p[winner]->saw("^error c_delayed")) << p[winner]->all();
  for (int k : {2, 3}) EXPECT_NE(p[k]->expect("^approved c_delayed type=6 .*msg=" + std::string(winner == 1 ? "one" : "three")), "") << p[k]->all();
  wait_whole(rig_nodes());
  for (int n : {1, 2, 3}) p[n]->send("quit");
}

// The peer-domain node table as the configuration daemon writes it (this machine's byte
// order): a 64-byte header, then one 36-byte entry per node, node `flagged` with 0x0100.
void write_node_table(int flagged) {
  int n = rig_nodes();
  std::vector<uint32_t> words(16 + 9 * n, 0);
  words[0] = static_cast<uint32_t>(words.size() * 4);
  words[3] = 4;
  words[5] = 64;
  words[6] = 36 * n;
  words[7] = n;
  for (int i = 0; i < n; ++i) {
    uint32_t* e = &words[16 + 9 * i];
    e[0] = 0x1000 + i + 1;  // node ID
    e[3] = 4;
    e[4] = static_cast<uint32_t>(i + 1);  // node number (low half on this little-endian machine)
    e[8] = (i + 1 == flagged ? 0x0100u : 0u) << 16;
  }
  uint32_t check = words[0];
  for (size_t k = 2; k < words.size(); ++k) check ^= words[k];
  words[1] = check;
  std::string id = vn_e2e::slurp(rig_dir() + "/n1/root/var/vn/cfg/current_cluster");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  for (int i = 1; i <= n; ++i) {
    std::ofstream f(rig_dir() + "/n" + std::to_string(i) + "/root/var/vn/" + id + "/cfg/vnkvq.srcntbl", std::ios::binary);
    f.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
  }
}

vn_e2e::Cmd sxmctl(int node, const std::string& args) {
  return vn_e2e::sh("VN_ROOT=" + rig_dir() + "/n" + std::to_string(node) + "/root " + vn_e2e::bin("sxmctl") + " " + args);
}

// "vngpvs" under the controller: a refresh reads the preferred group leaders again (the first
// member on a preferred node leads from the group's next outcome on); request 783 makes the
// domain's active version higher, and every client hears it (domain control 3); a lower one
// is refused. The refreshed
// daemon sends the preference through the ring: a proposal from its own node is ordered after
// it, one from another node may be ordered first, so the first proposal is node 1's.
TEST_F(GsRig, RefreshAndActiveVersion) {
  auto p = join_all("v_pref", {3, 1, 2});
  write_node_table(2);
  auto r = sxmctl(1, "refresh vngpvs");
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string preferred = "cur=" + prov(2) + "," + prov(3) + "," + prov(1) + " ";
  p[1]->send("send v_pref 1 30 after_refresh");
  for (int k : {1, 2, 3})
    EXPECT_NE(p[k]->expect("^approved v_pref type=6 .*" + preferred + ".*msg=after_refresh"), "") << p[k]->all();
  p[3]->send("send v_pref 1 30 from_three");
  for (int k : {1, 2, 3})
    EXPECT_NE(p[k]->expect("^approved v_pref type=6 .*" + preferred + ".*msg=from_three"), "") << p[k]->all();
  // A table without the flag: join order from now on.
  write_node_table(0);
  ASSERT_EQ(sxmctl(2, "refresh vngpvs").code, 0);
  p[2]->send("goodbye v_pref");
  for (int k : {1, 3})
    EXPECT_NE(p[k]->expect("^approved v_pref type=3 .*cur=" + prov(3) + "," + prov(1) + " "), "") << p[k]->all();
  // The active version: only a higher one is taken.
  p[1]->send("version");
  std::string before = p[1]->expect("^version ");
  ASSERT_NE(before, "") << p[1]->all();
  r = sxmctl(2, "request vngpvs 783 -x \"complete 9.1.0.3\"");
  EXPECT_EQ(r.code, 0) << r.out;
  for (int k : {1, 3}) EXPECT_NE(p[k]->expect("^domain type=3 version=09010003 "), "") << p[k]->all();
  r = sxmctl(3, "request vngpvs 783 -x \"complete 1.0.0.0\"");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("1.0.0.0 is below the active version 9.1.0.3 (2)"), std::string::npos) << r.out;
  r = sxmctl(3, "request vngpvs 783 -x \"finished\"");
  EXPECT_NE(r.code, 0) << r.out;
  Probe late(2);
  late.send("setup");
  ASSERT_NE(late.expect("^rc setup 0"), "") << late.all();
  late.send("version");
  EXPECT_NE(late.expect("^version 09010003 9.1.0.3"), "") << late.all();
  p[1]->send("version");
  EXPECT_NE(p[1]->expect("^version 09010003 "), "") << p[1]->all();
  EXPECT_EQ(p[1]->all().find("domain type=3 version=01000000"), std::string::npos) << p[1]->all();
  late.send("quit");
  for (int k : {1, 3}) p[k]->send("quit");
}

// gsd of each node in `nodes` stopped, then started again with `options` (none: as the rig
// defines it). Stopped together, the gsds start a new domain.
void restart_gsds(const std::vector<int>& nodes, const std::string& options) {
  for (int i : nodes) ASSERT_EQ(sxmctl(i, "stop vngpvs").code, 0);
  for (int i : nodes) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(vn_e2e::eventually([&] { return rig("pidof " + n + " gsd").out.empty(); }, 20000)) << "gsd " << i;
    std::string args = "node-exec " + rig_dir() + "/n" + n + " " + vn_e2e::bin("gsd") + " " + options;
    std::string start = options.empty() ? "start vngpvs -R" : "start vngpvs -R -a '" + args + "'";
    vn_e2e::Cmd r{};
    EXPECT_TRUE(vn_e2e::eventually([&] { return (r = sxmctl(i, start)).code == 0; }, 20000)) << r.out;
  }
  wait_whole(rig_nodes());
}

std::string gsd_trace(int node) {
  return vn_e2e::sh(vn_e2e::bin("tracereport") + " " + rig_dir() + "/n" + std::to_string(node) + "/root/var/vn/run/gs/trace")
      .out;
}

// The domain's active version: gsd starts at the one it is given (-l, the domain's), else at
// the installed code level; request 783 raises it and nothing lowers it: a lower one is
// refused, with its reason, and logged. A gsd that joins a running domain takes the domain's.
TEST_F(GsRig, ActiveVersionFromTheStartAndOnlyRaised) {
  const int n = rig_nodes();
  std::vector<int> all;
  for (int i = 1; i <= n; ++i) all.push_back(i);
  // As the rig defines gsd, without -l: the installed code level.
  restart_gsds(all, "");
  {
    Probe a(1);
    a.send("setup");
    ASSERT_NE(a.expect("^rc setup 0"), "") << a.all();
    a.send("version");
    EXPECT_NE(a.expect("^version 02050000 2.5.0.0$"), "") << a.all();
    auto r = sxmctl(n, "request vngpvs 783 -x \"complete 2.4.5.0\"");
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("2.4.5.0 is below the active version 2.5.0.0 (2)"), std::string::npos) << r.out;
    EXPECT_TRUE(vn_e2e::eventually([&] {
      return gsd_trace(n).find("(complete 2.4.5.0) refused: 2.4.5.0 is below the active version 2.5.0.0") !=
             std::string::npos;
    })) << gsd_trace(n);
    r = sxmctl(1, "request vngpvs 783 -x \"complete 2.5.0.0\"");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("2.5.0.0 is the active version already"), std::string::npos) << r.out;
    a.send("version");
    EXPECT_NE(a.expect("^version 02050000 2.5.0.0$"), "") << a.all();
    EXPECT_FALSE(a.saw("^domain type=3 ")) << a.all();
    a.send("quit");
  }
  // The domain's version, given: 783 raises it, and every client hears it.
  restart_gsds(all, "-l 2.4.5.0");
  Probe a(1), b(n);
  for (Probe* p : {&a, &b}) {
    p->send("setup");
    ASSERT_NE(p->expect("^rc setup 0"), "") << p->all();
    p->send("version");
    EXPECT_NE(p->expect("^version 02040500 2.4.5.0$"), "") << p->all();
  }
  auto r = sxmctl(2, "request vngpvs 783 -x \"complete 2.5.0.0\"");
  EXPECT_EQ(r.code, 0) << r.out;
  for (Probe* p : {&a, &b}) {
    EXPECT_NE(p->expect("^domain type=3 version=02050000 "), "") << p->all();
    p->send("version");
    EXPECT_NE(p->expect("^version 02050000 2.5.0.0$"), "") << p->all();
  }
  // Whatever a joining gsd is given, the domain's version holds.
  restart_gsds({2}, "-l 2.4.0.0");
  Probe c(2);
  c.send("setup");
  ASSERT_NE(c.expect("^rc setup 0"), "") << c.all();
  for (Probe* p : {&a, &c}) {
    p->send("version");
    EXPECT_NE(p->expect("^version 02050000 "), "") << p->all();
  }
  EXPECT_FALSE(a.saw("^domain type=3 version=0204")) << a.all();
  for (Probe* p : {&a, &b, &c}) p->send("quit");
  restart_gsds(all, "");  // the rig's gsds again
}

// Host membership: the full list at subscribe; the quorum group's value names quorum and owner.
TEST_F(GsRig, HostMembershipAndQuorumGroup) {
  Probe s(1);
  s.send("setup");
  EXPECT_NE(s.expect("^rc setup 0"), "");
  s.send("sub HostMembership 6");
  std::string full;
  for (int i = 1; i <= rig_nodes(); ++i) full.append(i > 1 ? "," : "").append(std::to_string(i) + "\\.0");
  EXPECT_NE(s.expect("^sub HostMembership type=8 full=" + full + " "), "") << s.all();
  s.send("sub QuorumGroup 15");
  // "VNQG", version 1, state 0 (quorum), owner 1, 16 zero bytes.
  EXPECT_NE(s.expect("^sub QuorumGroup type=9 .*state=564e5147000000010000000000000001" + std::string(32, '0') + "$"),
            "")
      << s.all();
  s.send("sub no_such_group 15");
  EXPECT_NE(s.expect("^error no_such_group req=6 rc=10"), "") << s.all();
  s.send("quit");
}

// The quorum group's value as an independent reader decodes it.
std::string quorum_of(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("state=([0-9a-f]+)$"))) return "no value";
  auto c = vn_e2e::sh("python3 " + vn_e2e::source("tests/gs/quorum_value.py") + " " + m[1].str());
  std::string out = c.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Subscriptions: the full list, then deltas as a node is cut off and comes back; the quorum
// group's value on both sides; 0x100 when the subscriber's gsd dies.
TEST_F(GsRig, SubscriptionsFollowCutAndHeal) {
  int n = rig_nodes();
  Probe s(1), q(n);
  for (Probe* p : {&s, &q}) {
    p->send("setup");
    ASSERT_NE(p->expect("^rc setup 0"), "") << p->all();
    p->send("sub QuorumGroup 15");
  }
  EXPECT_EQ(quorum_of(s.expect("^sub QuorumGroup ")), "state=0 owner=1") << s.all();
  s.send("sub HostMembership 6");
  EXPECT_NE(s.expect("^sub HostMembership type=8 "), "") << s.all();
  EXPECT_EQ(quorum_of(q.expect("^sub QuorumGroup ")), "state=0 owner=1") << q.all();
  ASSERT_EQ(rig("cut " + std::to_string(n)).code, 0);
  EXPECT_NE(s.expect("^sub HostMembership type=4 full=- changing=" + std::to_string(n) + "\\.0 ", 20000), "") << s.all();
  // The cut-off node has no quorum and no owner; the others keep theirs.
  EXPECT_EQ(quorum_of(q.expect("^sub QuorumGroup .*state=564e514700000001000000(01|02)", 20000)), "state=2 owner=-1")
      << q.all();
  ASSERT_EQ(rig("heal").code, 0);
  EXPECT_NE(s.expect("^sub HostMembership type=2 full=- changing=" + std::to_string(n) + "\\.0 ", 30000), "") << s.all();
  EXPECT_EQ(quorum_of(q.expect("^sub QuorumGroup .*state=564e514700000001000000000", 30000)), "state=0 owner=1")
      << q.all();
  wait_whole(n);
  auto pid = rig("pidof 1 gsd").out;
  ASSERT_FALSE(pid.empty());
  ::kill(std::atoi(pid.c_str()), SIGKILL);
  EXPECT_NE(s.expect("^sub HostMembership type=256 ", 10000), "") << s.all();
  EXPECT_NE(s.expect("^closed", 5000), "") << s.all();
  ASSERT_EQ(rig("start 1 vngpvs").code, 0);
  wait_whole(n);
  q.send("quit");
}

// A seeded random run (joins, votes, proposals, kills, partitions, heals): afterwards every
// gsd of one incarnation holds the same groups. VN_GS_SEED repeats a run's actions (the same
// actions the fuzz target gs_rigseed_fuzz plays against engines in one process).
TEST_F(GsRig, SeededRandomRun) {
  unsigned seed = std::getenv("VN_GS_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("VN_GS_SEED"))) : 1;
  std::printf("seed %u\n", seed);
  int n = rig_nodes();
  std::vector<std::unique_ptr<Probe>> probes;
  int step = 0;
  for (const vn::gs::RigStep& st : vn::gs::rig_plan(seed, n)) {
    std::printf("step %d: action %d node %d\n", step, static_cast<int>(st.kind), st.node);
    if (st.kind == vn::gs::RigStep::kJoin) {
      auto p = std::make_unique<Probe>(st.node);
      p->send("setup");
      EXPECT_NE(p->expect("^rc setup 0"), "") << p->all();
      if (st.cont) p->send("policy rnd cont 1");
      p->send("join rnd " + std::to_string(st.instance) + " tl 4");
      probes.push_back(std::move(p));
    } else if (st.kind == vn::gs::RigStep::kSend) {
      probes[st.probe]->send("send rnd 2 4 step" + std::to_string(step));
    } else if (st.kind == vn::gs::RigStep::kKillClient) {
      probes[st.probe]->kill9();
    } else if (st.kind == vn::gs::RigStep::kKillGsd) {
      auto pid = rig("pidof " + std::to_string(st.node) + " gsd").out;
      if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGKILL);
      usleep(500000);
      ASSERT_EQ(rig("start " + std::to_string(st.node) + " vngpvs").code, 0);
      wait_whole(n);
    } else {
      std::string a = "1", b = std::to_string(st.split + 1);
      for (int i = 2; i <= st.split; ++i) a.append(",").append(std::to_string(i));
      for (int i = st.split + 2; i <= n; ++i) b.append(",").append(std::to_string(i));
      ASSERT_EQ(rig("part " + a + " " + b).code, 0);
      usleep(3000000);
      ASSERT_EQ(rig("heal").code, 0);
      wait_whole(n);
    }
    ++step;
    usleep(1500000);
  }
  wait_whole(n);
  usleep(5000000);  // time limits of 4 s end what still runs
  std::map<std::string, std::vector<std::pair<int, std::string>>> by_incarnation;
  for (int i = 1; i <= n; ++i) {
    Probe d(i);
    d.send("setup");
    ASSERT_NE(d.expect("^rc setup 0"), "") << d.all();
    d.send("dump");
    ASSERT_NE(d.expect("^rc dump 0"), "") << d.all();
    std::string text, inc;
    std::istringstream lines(d.all());
    for (std::string l; std::getline(lines, l);) {
      if (l.rfind("dump| incarnation ", 0) == 0) inc = l.substr(18);
      else if (l.rfind("dump| ", 0) == 0) text += l.substr(6) + "\n";
    }
    by_incarnation[inc].push_back({i, text});
    d.send("quit");
  }
  EXPECT_EQ(by_incarnation.size(), 1u) << "after the last heal one incarnation is left";
  for (auto& [inc, nodes] : by_incarnation)
    for (auto& [node, text] : nodes)
      EXPECT_EQ(text, nodes.front().second) << "node " << node << " differs from node " << nodes.front().first;
  std::printf("groups:\n%s", by_incarnation.begin()->second.front().second.c_str());
}

// With two links, cutting node 3's second link takes only that address out of the adapter
// membership; no host leaves.
TEST_F(GsRig, AdapterMembershipFollowsOneLink) {
  if (vn_e2e::slurp(rig_dir() + "/links").find('2') == std::string::npos) GTEST_SKIP() << "a rig of one link";
  std::string net = vn_e2e::slurp(rig_dir() + "/net");
  while (!net.empty() && net.back() == '\n') net.pop_back();
  int n = rig_nodes();
  std::string all;
  for (int l = 0; l < 2; ++l)
    for (int i = 1; i <= n; ++i) all.append(all.empty() ? "" : ",").append("10\\." + net + "\\." + std::to_string(l) + "\\." + std::to_string(i));
  std::string cut = "10\\." + net + "\\.1\\." + std::to_string(n);
  Probe s(1);
  s.send("setup");
  ASSERT_NE(s.expect("^rc setup 0"), "") << s.all();
  s.send("sub HostMembership 6");
  s.send("sub allAdapterMembership 526");
  // The full list, or (when gsd has just learnt its links) an empty one and then their joins.
  EXPECT_NE(s.expect("^sub allAdapterMembership type=(8|10) .* addrs=" + all + " ", 10000), "") << s.all();
  ASSERT_EQ(rig("cut " + std::to_string(n) + " 1").code, 0);
  EXPECT_NE(s.expect("^sub allAdapterMembership type=12 .* caddrs=" + cut + " ", 20000), "") << s.all();
  ASSERT_EQ(rig("heal").code, 0);
  EXPECT_NE(s.expect("^sub allAdapterMembership type=10 .* caddrs=" + cut + " ", 20000), "") << s.all();
  EXPECT_FALSE(s.saw("^sub HostMembership type=4")) << s.all();
  wait_whole(n);
  s.send("quit");
}

// The classes: three dispatch threads; the thread waiting for its own proposal wakes only
// after the approval callback has returned.
TEST_F(GsRig, ClassesWakeTheRequesterAfterTheCallback) {
  auto c = rig("exec 1 " + vn_e2e::bin("gsclprobe") + " w_threads");
  EXPECT_EQ(c.code, 0) << c.out;
  EXPECT_NE(c.out.find("joined GS_IAM_JOINED"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("woke GP_VS_APPROVED_NOTIFICATION after-callback=1"), std::string::npos) << c.out;
}

// Responsiveness against a client stopped with SIGSTOP: kind 1 kills it, kind 4 closes its
// socket (both then fail its providers), kind 2 announces it (bit 0x10) naming its provider.
struct Resp {
  const char* name;
  const char* setup;  // type interval limit
  const char* seen;   // what the other members see
  bool killed;
};

void PrintTo(const Resp& r, std::ostream* os) { *os << r.name; }

class Responsiveness : public GsRig, public ::testing::WithParamInterface<Resp> {};

TEST_P(Responsiveness, StoppedClient) {
  const Resp& c = GetParam();
  std::string g = std::string("r_") + c.name;
  auto p = join_all(g, {1, 3});
  Probe slow(2);
  slow.send(std::string("setup ") + c.setup);
  ASSERT_NE(slow.expect("^rc setup 0"), "") << slow.all();
  slow.send("join " + g + " 16");
  ASSERT_NE(slow.expect("^approved " + g + " type=1 .*changing=" + prov(2)), "") << slow.all();
  slow.signal(SIGSTOP);
  for (int n : {1, 3}) {
    std::string re = std::string("^") + c.seen;
    EXPECT_NE(p[n]->expect(std::regex_replace(re, std::regex("GROUP"), g), 20000), "") << p[n]->all();
  }
  if (c.killed) {
    EXPECT_TRUE(vn_e2e::eventually([&] { return slow.ended(); }, 5000)) << "the client still runs";
  } else {
    slow.signal(SIGCONT);
  }
  for (int n : {1, 3}) p[n]->send("quit");
}

INSTANTIATE_TEST_SUITE_P(
    Rig, Responsiveness,
    ::testing::Values(Resp{"kill", "67174401 1 2", "approved GROUP type=2 .*changing=2\\.16 reasons=2", true},
                      Resp{"close", "134283265 1 2", "approved GROUP type=2 .*changing=2\\.16 reasons=2", false},
                      Resp{"announce", "16777217 1 2", "announce GROUP summary=16 providers=2\\.16", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
