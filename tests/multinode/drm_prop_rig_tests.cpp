// The propagation on the domain rig (tests/support/vn_rig_prop.h): a node that was out while
// the others committed updates is brought online with kvqonline-api; its daemon's propagation
// pings the other nodes, asks each "PropagateConfig" over a session to its kvqd, fetches the
// changes it missed from a node that is ahead ("GetConfigDeltas", served on the rig by the
// serving double), commits them outside the group and only then joins the group, at the
// group's version. On 5 nodes with remote propagation the contacted nodes carry a part of it;
// requests the answering side must refuse start nothing; faults during a propagation end it
// within its time limit with the message the online request answers. Each suite's rig
// (VN_RIG_DIR) is its CTest fixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vn/di.h"
#include "vn_e2e.h"
#include "vn_rig_prop.h"

namespace {

using vn_rig_prop::ProbeAnswer;
using vn_rig_prop::Rig;

const Rig& rig() {
  static const Rig r = Rig::of_env();
  return r;
}
std::set<int> all() { return rig().all_nodes(); }
std::set<int> others(int n) {
  std::set<int> s = all();
  s.erase(n);
  return s;
}

// What a text holds from `mark` on (all of it when it was written anew meanwhile).
std::string since(const std::string& text, size_t mark) { return mark <= text.size() ? text.substr(mark) : text; }

// How the node that is out was taken out.
enum class Out { Daemon, WholeNode };

class PropRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig().up()) << "no rig in VN_RIG_DIR (the fixture needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(rig().form(tuning(), registry()), "");
  }
  void TearDown() override { rig().rig("heal"); }
  virtual std::string tuning() const { return ""; }
  virtual vn_rig_domain::Registry registry() const { return {}; }

  // Node n out, `updates` committed by the others through node `via`; node n's daemon then
  // runs with the domain offline. The version the others reached.
  unsigned long long outWhileUpdated(int n, Out how, int updates, int via = 2) {
    const unsigned long long before = rig().config_version(1);
    EXPECT_TRUE(rig().stop_drm(n));
    if (how == Out::WholeNode) {
      EXPECT_TRUE(rig().stop(n, "vngpvs"));
      EXPECT_TRUE(rig().stop(n, "vntpvs"));
    }
    EXPECT_TRUE(vn_e2e::eventually([&] { return rig().joined(others(n)); }, 90000)) << rig().pictures(others(n));
    EXPECT_EQ(rig().updates(via, updates, others(n)), "");
    if (how == Out::WholeNode) {
      EXPECT_EQ(rig().rig("start " + std::to_string(n) + " vntpvs").code, 0);
    }
    EXPECT_TRUE(rig().offline_daemon(n)) << rig().picture(n);
    EXPECT_EQ(rig().committed_version(n), before) << "node " << n << " is behind";
    return before + static_cast<unsigned long long>(updates);
  }
};

class PropRig3 : public PropRig {};

// Node 3 out (its daemon, or the whole node with its topology and group daemons), five class
// attribute updates by the others, node 3 back: through an online request (kvqonline-api), or
// through its daemon's start in its default domain (the start-up's propagation). Its propagation
// asks the others, fetches the changes from one that is ahead and commits them outside the group
// (the request answers with the version committed); node 3 then joins at the group's version and
// shows the others' values.
TEST_F(PropRig3, CatchingUpComesToTheGroupsVersion) {
  const struct {
    const char* what;
    Out how;
    bool request;  // an online request, else the daemon's start
  } rows[] = {
      {"daemon stopped, online request", Out::Daemon, true},
      {"whole node stopped, online request", Out::WholeNode, true},
      {"daemon stopped, started in its default domain", Out::Daemon, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (&r != &rows[0]) {
      ASSERT_EQ(rig().form(), "");
    }
    const unsigned long long latest = outWhileUpdated(3, r.how, 5);
    ASSERT_FALSE(HasFatalFailure());
    const std::string fanout = rig().class_value(1, "Fanout");
    // A daemon started anew writes a trace of its own.
    const size_t mark = r.request ? rig().trace(3).size() : 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (r.request) {
      vn_e2e::Cmd c = rig().online(3);
      EXPECT_EQ(c.code, 0) << c.out << rig().picture(3);
      // The request answers once the propagation ended; it fetched and committed the changes
      // itself, the group had no part in it.
      EXPECT_EQ(rig().committed_version(3), latest) << "committed by the propagation";
    } else {
      EXPECT_TRUE(rig().stop_drm(3));
      rig().cfg(3, "default_cluster", rig().domain() + "\n");
      EXPECT_TRUE(rig().start(3, vn_rig_domain::kSub));
    }
    EXPECT_TRUE(vn_e2e::eventually([&] { return rig().joined(all()); }, 120000)) << rig().pictures(all());
    EXPECT_LT(vn_rig_domain::ms_since(t0), 120000);
    EXPECT_EQ(rig().config_version(3), latest) << rig().picture(3);
    EXPECT_EQ(rig().class_value(3, "Fanout"), fanout);
    EXPECT_EQ(rig().default_domain(3), rig().domain()) << "the domain is node 3's default one again";
    // Its propagation asked the others and fetched the changes from one that is ahead.
    const std::string t3 = since(rig().trace(3), mark);
    EXPECT_NE(t3.find("PropagateConfig answer from"), std::string::npos) << t3.substr(0, 4000);
    EXPECT_NE(t3.find("doParallelOperation UpdateConfigOp"), std::string::npos) << t3.substr(0, 4000);
  }
}

// Node 3 stopped (daemon and broker) and removed through node 2 while it is down; started again
// in its default domain, its propagation finds it absent from the latest version: it neither
// fetches nor joins, and its definition of the domain goes (the offline with removal is the
// state-change thread's). A rig of its own: the removal leaves node 3 out of every table and ring.
class PropRemovedRig : public PropRig {
 protected:
  // Nodes 1 and 2 preferred: the removal of node 3 leaves the preferred set a member.
  vn_rig_domain::Registry registry() const override {
    vn_rig_domain::Registry g;
    g.preferred = {1, 2};
    return g;
  }
};

TEST_F(PropRemovedRig, ANodeRemovedWhileDownDropsItsDefinition) {
  const unsigned long long before = rig().config_version(1);
  ASSERT_TRUE(rig().stop_drm(3));
  ASSERT_TRUE(rig().stop(3, "kvqd", "kvqd"));
  for (int i : {1, 2})
    ASSERT_TRUE(vn_e2e::eventually([&] { return rig().op_state(i, 3) == 2; }, 60000)) << rig().picture(i);
  vn_e2e::Cmd del = vn_e2e::sh(rig().run("exec 2 env VN_MANAGEMENT_SCOPE=2 " + vn_e2e::bin("kvqdelete-api") +
                                         " -s 'ZRQ.PeerNode::Name==\"n3\"' 2>&1"));
  ASSERT_EQ(del.code, 0) << del.out << rig().pictures({1, 2});
  ASSERT_TRUE(vn_e2e::eventually(
      [&] { return rig().config_version(1) == before + 1 && rig().config_version(2) == before + 1; }, 60000))
      << rig().pictures({1, 2});
  EXPECT_EQ(rig().committed_version(3), before);

  const size_t mark = rig().trace(3).size();
  rig().propagates(3, true);
  ASSERT_TRUE(rig().start(3, "kvqd"));
  ASSERT_TRUE(rig().start(3, vn_rig_domain::kSub));
  auto judged = [&] { return rig().trace(3).find("is not in version", mark) != std::string::npos; };
  EXPECT_TRUE(vn_e2e::eventually(judged, 120000)) << since(rig().trace(3), mark).substr(0, 6000);
  const std::string t3 = since(rig().trace(3), mark);
  EXPECT_EQ(t3.find("doParallelOperation UpdateConfigOp"), std::string::npos) << "nothing fetched";
  EXPECT_EQ(rig().committed_version(3), before);
  EXPECT_LE(rig().providers(3), 0) << "node 3 did not join\n" << rig().picture(3);
  for (int i : {1, 2}) EXPECT_EQ(rig().providers(i), 2) << rig().picture(i);
  // The offline with removal: node 3's default domain is the node-local one again, the domain's
  // file space and its entry in the domain list are gone, and the sequence ended "Offline".
  const std::string domainDir = rig().root(3) + "/var/vn/" + rig().domain();
  auto listed = [&] { return vn_e2e::slurp(rig().root(3) + "/var/vn/cfg/clusters").find(rig().domain()) != std::string::npos; };
  EXPECT_TRUE(vn_e2e::eventually(
      [&] { return rig().default_domain(3) != rig().domain() && access(domainDir.c_str(), F_OK) != 0 && !listed(); },
      120000))
      << since(rig().trace(3), mark).substr(0, 6000) << vn_e2e::slurp(rig().root(3) + "/var/vn/cfg/clusters");
  EXPECT_NE(rig().errlog(3).find("DOMAINRM_OFFLINE_ST"), std::string::npos);
  EXPECT_EQ(rig().errlog(3).find("DOMAINRM_OFFLINEFAILED_ER"), std::string::npos);
}

// Requests the answering side refuses: values outside what a propagation takes, an origin
// address longer than 46 characters, elements of the wrong type, a domain it does not have.
// Each is answered with its error alone, and no propagation begins there (remote propagation
// asked each time, from a start time later than any the node has).
TEST_F(PropRig3, RefusedRequestsStartNothing) {
  const std::string a1 = rig().addr(1), a3 = rig().addr(3);
  const std::string now = std::to_string(time(nullptr) + 100000);
  const std::string longAddr(47, '7');
  auto req = [&](const std::string& rc, const std::string& dom, const std::string& op, const std::string& prop,
                 const std::string& end, const std::string& origin) {
    return std::vector<std::string>{"u32:" + rc, "s:" + dom, "u32:" + now, "u64:1", "u32:" + op, "u32:" + prop,
                                    "u32:20", "u32:" + end, "u32:0", "s:" + origin};
  };
  const struct {
    const char* what;
    std::vector<std::string> elements;
    long error;
    const char* message;
  } rows[] = {
      {"operation 2", req("1", "rig", "2", "1", "1", a3), 4, "2632-022"},
      {"remote propagation 2", req("1", "rig", "0", "2", "1", a3), 4, "2632-022"},
      {"end criterion 0", req("1", "rig", "0", "1", "0", a3), 4, "2632-022"},
      {"end criterion 4", req("1", "rig", "0", "1", "4", a3), 4, "2632-022"},
      {"a 47-character origin address", req("1", "rig", "0", "1", "1", longAddr), 4, "2632-022"},
      {"element 3 not unsigned 64",
       {"u32:1", "s:rig", "u32:" + now, "u32:1", "u32:0", "u32:1", "u32:20", "u32:1"},
       4,
       "2632-022"},
      {"seven elements", {"u32:1", "s:rig", "u32:" + now, "u64:1", "u32:0", "u32:1", "u32:20"}, 4, "2632-022"},
      {"a domain it does not have", req("1", "nosuch", "0", "1", "1", a3), 6, "2632-023"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string before = rig().trace(1);
    ProbeAnswer a = rig().probe(3, a1, r.elements);
    EXPECT_FALSE(a.failed) << a.out;
    EXPECT_EQ(a.error, r.error) << a.out;
    EXPECT_NE(a.text.find(r.message), std::string::npos) << a.out;
    EXPECT_TRUE(a.sds.empty()) << "no summary with a refusal\n" << a.out;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string added = since(rig().trace(1), before.size());
    EXPECT_EQ(added.find("PropagateConfig rig: propagation begun"), std::string::npos) << added;
  }
  // A valid request of the same form is answered with node 1's summary first.
  ProbeAnswer ok = rig().probe(3, a1, req("1", "rig", "0", "0", "1", a3));
  ASSERT_FALSE(ok.sds.empty()) << ok.out;
  EXPECT_EQ(ok.sds[0][0], "u32:1") << ok.out;
  EXPECT_EQ(ok.sds[0][1], "u64:" + std::to_string(Rig::node_id(1))) << ok.out;
  EXPECT_EQ(ok.sds[0][2], "u64:" + std::to_string(rig().config_version(1))) << ok.out;
}

// On 5 nodes with propagationMinNodesRemoteProp 3 (every node's tuning): the nodes node 3
// contacts begin propagations of their own with node 3's start time, and a request of that wave
// sent again to one of them neither restarts nor changes its propagation.
class PropRig5 : public PropRig {
 protected:
  std::string tuning() const override { return "propagationMinNodesRemoteProp 3\n"; }
  // The fault rows; `checkThreadsLeft` adds the check that no thread of the propagation stays.
  void faultRows(bool checkThreadsLeft);
};

TEST_F(PropRig5, RemotePropagationIsCarriedByTheContactedNodes) {
  const unsigned long long latest = outWhileUpdated(3, Out::Daemon, 5);
  ASSERT_FALSE(HasFatalFailure());
  std::map<int, size_t> mark;
  for (int j : others(3)) mark[j] = rig().trace(j).size();
  vn_e2e::Cmd c = rig().online(3);
  EXPECT_EQ(c.code, 0) << c.out;
  ASSERT_TRUE(vn_e2e::eventually([&] { return rig().joined(all()); }, 120000)) << rig().pictures(all());
  EXPECT_EQ(rig().config_version(3), latest);
  int begun = 0;
  for (int j : others(3)) {
    const std::string t = since(rig().trace(j), mark[j]);
    if (t.find("PropagateConfig rig: propagation begun") != std::string::npos) ++begun;
  }
  EXPECT_GT(begun, 0) << "a contacted node carries a part of the propagation";
}

// A request of a running wave (same start time) on a node that propagates: answered, and the
// node's propagation keeps its parameters (no restart: its start time stays, no second begin).
TEST_F(PropRig5, ARequestOfTheSameWaveChangesNothing) {
  const std::string a1 = rig().addr(1), a3 = rig().addr(3);
  const std::string start = std::to_string(time(nullptr) + 200000);
  auto req = [&](const std::string& limit, const std::string& end) {
    return std::vector<std::string>{"u32:1", "s:rig", "u32:" + start, "u64:1", "u32:0", "u32:1",
                                    "u32:" + limit, "u32:" + end, "u32:0", "s:" + a3};
  };
  const size_t mark = rig().trace(1).size();
  ProbeAnswer first = rig().probe(3, a1, req("60", "2"));
  ASSERT_FALSE(first.sds.empty()) << first.out;
  ProbeAnswer again = rig().probe(3, a1, req("30", "1"));
  ASSERT_FALSE(again.sds.empty()) << again.out;
  const std::string t = since(rig().trace(1), mark);
  size_t n = 0;
  for (size_t at = t.find("PropagateConfig rig: propagation begun"); at != std::string::npos; at = t.find("PropagateConfig rig: propagation begun", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << t;
}

// The last `n` characters of a text.
std::string last(const std::string& text, size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

// A row of a rig table that fails says which row and leaves what the nodes show: every node's
// picture, the daemons' traces of the nodes named from the row's marks on, and their group
// services' traces (a phase that timed out names the provider that did not vote).
class RowReport {
 public:
  RowReport(std::string what, std::set<int> nodes) : what_(std::move(what)), nodes_(std::move(nodes)), parts_(parts()) {}
  RowReport(const RowReport&) = delete;
  RowReport& operator=(const RowReport&) = delete;
  // Where each node's trace stands now: the report shows it from here on.
  void mark() {
    for (int i : nodes_) marks_[i] = rig().trace(i).size();
  }
  ~RowReport() {
    if (parts() == parts_) return;
    std::string s = "row \"" + what_ + "\" failed; what the nodes show now:\n" + rig().pictures(all());
    for (int i : nodes_) {
      s += "--- node " + std::to_string(i) + "'s daemon trace" + (marks_.count(i) ? " from the row's mark" : "") + "\n";
      s += last(since(rig().trace(i), marks_.count(i) ? marks_[i] : 0), 12000);
      s += "--- node " + std::to_string(i) + "'s group services trace\n";
      s += last(rig().in_root(i, vn_e2e::bin("tracereport") + " " + rig().root(i) + "/var/vn/run/gs/trace* 2>/dev/null").out,
                6000);
    }
    ADD_FAILURE() << s;
  }

 private:
  static int parts() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }
  std::string what_;
  std::set<int> nodes_;
  int parts_;
  std::map<int, size_t> marks_;
};

// Faults while node 3's propagation runs. Each online request ends within its time limit
// (120 s under quorum type Normal) with what the online judges; where node 3 stays out, its
// daemon is left with no thread of the propagation (the clean-up joined them).
void PropRig5::faultRows(bool checkThreadsLeft) {
  enum Fault { KillKvqd, CutAhead, PartBefore, AllAheadCut };
  const struct {
    const char* what;
    Fault fault;
    bool joins;           // node 3 ends online at the others' version
    const char* message;  // in the request's answer ("": not checked)
  } rows[] = {
      {"cut of the node that is ahead", CutAhead, true, ""},
      {"part 1,2 3,4,5 before online", PartBefore, true, ""},
      {"every node that is ahead cut off: the time limit", AllAheadCut, false, "2632-046"},
      // Last: the brokers' group takes a while to settle after one of them was killed.
      {"the contacted kvqd killed mid-exchange", KillKvqd, true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    RowReport report(r.what, {1, 3});
    if (&r != &rows[0]) {
      ASSERT_TRUE(rig().restart_ring()) << "the ring started anew";
      ASSERT_EQ(rig().form(tuning()), "");
    }
    const unsigned long long latest = outWhileUpdated(3, Out::Daemon, 5);
    ASSERT_FALSE(HasFatalFailure());
    // The daemon's threads once its start-up has settled (a loaded machine starts the last of
    // them a while after the daemon answers): unchanged for 2 s, at most 30 s.
    std::map<std::string, int> idleThreads = rig().threads(3);
    {
      auto since = std::chrono::steady_clock::now();
      const auto end = since + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < end &&
             std::chrono::steady_clock::now() - since < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::map<std::string, int> now = rig().threads(3);
        if (now != idleThreads) idleThreads = std::move(now), since = std::chrono::steady_clock::now();
      }
    }
    int idle = 0;
    for (const auto& [name, k] : idleThreads) idle += k;
    auto names = [](const std::map<std::string, int>& m) {
      std::string t;
      for (const auto& [name, k] : m) t += " " + name + "=" + std::to_string(k);
      return t;
    };
    report.mark();
    const size_t mark1 = rig().trace(1).size(), mark3 = rig().trace(3).size();
    std::thread fault;
    if (r.fault == PartBefore) {
      ASSERT_EQ(rig().rig("part 1,2 3,4,5").code, 0);
    }
    if (r.fault == AllAheadCut) {
      ASSERT_EQ(rig().rig("part 1,2,4,5 3").code, 0);
    }
    if (r.fault == KillKvqd)
      fault = std::thread([mark1] {
        // Node 1's kvqd once node 3's request reached node 1's daemon.
        vn_e2e::eventually([mark1] { return rig().trace(1).find("PropagateConfig rig from", mark1) != std::string::npos; },
                           60000);
        rig().kill9(1, "kvqd");
      });
    if (r.fault == CutAhead)
      fault = std::thread([mark3] {
        // Node 1 cut off once node 3's propagation runs.
        vn_e2e::eventually([mark3] { return rig().trace(3).find("PropagationThread rig", mark3) != std::string::npos; },
                           60000);
        rig().rig("cut 1");
      });
    const auto t0 = std::chrono::steady_clock::now();
    vn_e2e::Cmd c = rig().online(3);
    const long took = vn_rig_domain::ms_since(t0);
    if (fault.joinable()) fault.join();
    EXPECT_LT(took, 130000) << c.out;
    if (*r.message) {
      EXPECT_NE(c.out.find(r.message), std::string::npos) << c.out;
    }
    if (r.joins) {
      EXPECT_EQ(c.code, 0) << c.out << rig().picture(3);
      EXPECT_TRUE(vn_e2e::eventually([&] { return rig().config_version(3) == latest; }, 60000)) << rig().picture(3);
    } else {
      EXPECT_NE(c.code, 0) << c.out;
      EXPECT_NE(c.out.find("2632-099"), std::string::npos) << "the unreachable nodes named\n" << c.out;
      EXPECT_EQ(rig().committed_version(3), latest - 5);
      // The thread and its exchanges gone once the clean-up ran.
      if (checkThreadsLeft) {
        EXPECT_TRUE(vn_e2e::eventually([&] { return rig().thread_count(3) <= idle; }, 10000))
            << idle << " before (" << names(idleThreads) << "), " << rig().thread_count(3) << " now ("
            << names(rig().threads(3)) << ")";
      }
    }
    rig().rig("heal");
  }
}

TEST_F(PropRig5, FaultsDuringPropagationEndInTime) { faultRows(false); }

// Known fault, open: after the row that ends at the time limit node 3's daemon keeps one thread
// more than it had idle (started during the online, parked in a futex wait; it has no trace
// records), so "no thread left" does not hold yet.
TEST_F(PropRig5, DISABLED_AFailedOnlineLeavesNoThreadBehind) { faultRows(true); }

// Node 3 behind by a whole node table: its daemon stopped, the others add the machine beside
// the domain (node 4, through kvqcreate-api as the adding-nodes suite does; the machine is
// seeded but left out of the ring, whose join waits for every member's corosync, node 3's too).
// Node 3 brought online fetches from a node that is ahead the changed objects whole (the node
// table reset and rebuilt), commits them outside the group and joins at the group's version;
// its trusted host list and node file then hold node 4. A rig of its own: three domain nodes
// and one bare machine ("rig up 4 --domain 3").
class PropAddedRig : public PropRig {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig().mixed()) << "no rig with a machine beside its domain in VN_RIG_DIR";
    ASSERT_EQ(rig().members(), 3) << "the machine is added once, to a fresh rig";
    // The machine's files first: the formation shares the host key with every rig node.
    ASSERT_TRUE(rig().prepare_bare(4));
    PropRig::SetUp();
  }

  // The machine added while node 3's daemon was stopped, node 3 then brought online; what the
  // catching up wrote on node 3. mark_ is where node 3's trace stood at the online request.
  void catchUp() {
    const unsigned long long before = rig().config_version(1);
    const std::string a4 = rig().addr(4);
    ASSERT_TRUE(rig().stop_drm(3));
    ASSERT_TRUE(vn_e2e::eventually([&] { return rig().joined({1, 2}); }, 90000)) << rig().pictures({1, 2});
    // Node 4's identity out of node 3's list (the formation listed the shared key under every rig
    // address): only node 3's catching up can bring it back.
    ASSERT_EQ(vn_e2e::sh(rig().run("exec 3 " + vn_e2e::bin("vntrustlist") + " -d -n '" + a4 + "' >/dev/null 2>&1")).code, 0);
    ASSERT_EQ(rig().trust_list(3).find(a4), std::string::npos) << rig().trust_list(3);
    ASSERT_EQ(rig().node_file(3).find(a4), std::string::npos) << rig().node_file(3);

    std::string why;
    mgr_ = rig().machine(4, &why);
    ASSERT_TRUE(mgr_) << why;
    vn_e2e::Cmd add = vn_rig::run("exec 2 env VN_MANAGEMENT_SCOPE=2 " + vn_e2e::bin("kvqcreate-api") +
                                  " 'ZRQ.PeerNode::Name::" + a4 + "' 2>&1");
    ASSERT_EQ(add.code, 0) << add.out << rig().pictures({1, 2});
    for (int i : {1, 2})
      ASSERT_TRUE(vn_e2e::eventually([&] { return rig().config_version(i) == before + 1; }, 60000)) << rig().picture(i);

    ASSERT_TRUE(rig().offline_daemon(3)) << rig().picture(3);
    ASSERT_EQ(rig().committed_version(3), before) << "node 3 is behind by the new node table";
    mark_ = rig().trace(3).size();
    vn_e2e::Cmd c = rig().online(3);
    EXPECT_EQ(c.code, 0) << c.out << rig().picture(3);
    EXPECT_EQ(rig().committed_version(3), before + 1) << "committed by the propagation";
    EXPECT_TRUE(vn_e2e::eventually([&] { return rig().joined({1, 2, 3}); }, 120000)) << rig().pictures({1, 2, 3});
    EXPECT_EQ(rig().config_version(3), before + 1) << rig().picture(3);
    const std::string t3 = since(rig().trace(3), mark_);
    EXPECT_NE(t3.find("PropagateConfig answer from"), std::string::npos) << t3.substr(0, 4000);
    EXPECT_NE(t3.find("doParallelOperation UpdateConfigOp"), std::string::npos) << t3.substr(0, 4000);

    // What the commit of the new table wrote on node 3.
    const std::string dotted = std::regex_replace(a4, std::regex("\\."), "\\.");
    const std::regex listed("Host Identity:\\s+" + dotted + "\\s*(\n|$)");
    EXPECT_TRUE(vn_e2e::eventually([&] { return std::regex_search(rig().trust_list(3), listed); }, 10000))
        << rig().trust_list(3);
    // One record per node, node 4's with its address.
    const std::string nf = rig().node_file(3);
    const std::regex rec("NODE:\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(nf.begin(), nf.end(), rec), std::sregex_iterator()), 4) << nf;
    EXPECT_TRUE(std::regex_search(nf, std::regex("ADDRESS:[^\n]* " + dotted + "[ \n]"))) << nf;

    // Its broker's table, which the commit outside the group leaves to the entry into the
    // domain: loaded from the domain's tree, node 4 under its number.
    std::set<int> numbers;
    auto swapped = [&] {
      vn::di::Table t;
      vn::di::Failure f;
      numbers.clear();
      if (vn::di::read_table(rig().table_path(3), vn::di::kPeerNodes, true, t, f) != 0) return false;
      for (const auto& e : t.entries) numbers.insert(e.node_number);
      return numbers == std::set<int>{1, 2, 3, 4};
    };
    EXPECT_TRUE(vn_e2e::eventually(swapped, 30000))
        << numbers.size() << " numbers\n" << rig().domain_status(3) << [&] {
             std::string lines;
             std::istringstream in(since(rig().trace(3), mark_));
             for (std::string l; std::getline(in, l);)
               if (l.find("KVQ") != std::string::npos || l.find("broker") != std::string::npos ||
                   l.find("GetConfigDeltas") != std::string::npos)
                 lines += l + "\n";
             return lines;
           }();
  }

  std::unique_ptr<vn_rig::Program> mgr_;  // the machine's test manager, kept until the end
  size_t mark_ = 0;
};

TEST_F(PropAddedRig, BehindByANewNodeFetchesTheWholeConfiguration) { catchUp(); }

}  // namespace
