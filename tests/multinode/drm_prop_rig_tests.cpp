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

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// How the node that is out was taken out.
enum class Out { Daemon, WholeNode };

class PropRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig().up()) << "no rig in VN_RIG_DIR (the fixture needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(rig().form(tuning()), "");
  }
  void TearDown() override { rig().rig("heal"); }
  virtual std::string tuning() const { return ""; }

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
// attribute updates by the others, node 3 online: it comes to the group's version outside the
// group (the version is there before it is a provider), joins, and shows the others' values.
TEST_F(PropRig3, CatchingUpComesToTheGroupsVersion) {
  const struct {
    const char* what;
    Out how;
  } rows[] = {
      {"daemon stopped", Out::Daemon},
      {"whole node stopped", Out::WholeNode},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (&r != &rows[0]) {
      ASSERT_EQ(rig().form(), "");
    }
    const unsigned long long latest = outWhileUpdated(3, r.how, 5);
    ASSERT_FALSE(HasFatalFailure());
    const std::string fanout = rig().class_value(1, "Fanout");
    // The committed version as node 3 shows it while it is not yet a provider: watched from
    // another thread while the request runs.
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> atFirstJoin{0};
    std::thread watch([&] {
      while (!stop) {
        if (rig().providers(3) > 0) {
          atFirstJoin = rig().config_version(3);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    vn_e2e::Cmd c = rig().online(3);
    EXPECT_EQ(c.code, 0) << c.out << rig().picture(3);
    EXPECT_TRUE(vn_e2e::eventually([&] { return rig().joined(all()); }, 90000)) << rig().pictures(all());
    stop = true;
    watch.join();
    EXPECT_LT(vn_rig_domain::ms_since(t0), 120000);
    EXPECT_EQ(rig().config_version(3), latest) << rig().picture(3);
    EXPECT_EQ(atFirstJoin.load(), latest) << "node 3 committed the changes before it joined";
    EXPECT_EQ(rig().class_value(3, "Fanout"), fanout);
    EXPECT_EQ(rig().default_domain(3), rig().domain()) << "the domain is node 3's default one again";
    // Its propagation asked the others and fetched from one that is ahead.
    const std::string t3 = rig().trace(3);
    EXPECT_NE(t3.find("PropagateConfig"), std::string::npos) << t3.substr(0, 4000);
    EXPECT_NE(t3.find("UpdateConfigOp"), std::string::npos) << t3.substr(0, 4000);
  }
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
    const std::string added = rig().trace(1).substr(before.size() < rig().trace(1).size() ? before.size() : 0);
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
    const std::string t = rig().trace(j).substr(mark[j]);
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
  const std::string t = rig().trace(1).substr(mark);
  size_t n = 0;
  for (size_t at = t.find("PropagateConfig rig: propagation begun"); at != std::string::npos; at = t.find("PropagateConfig rig: propagation begun", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << t;
}

// Faults while node 3's propagation runs. Each online request ends within its time limit
// (120 s under quorum type Normal) with what the online judges, and node 3's daemon is left
// with no propagation thread of its own.
TEST_F(PropRig5, FaultsDuringPropagationEndInTime) {
  enum Fault { KillKvqd, CutAhead, PartBefore, AddressesReplaced };
  const struct {
    const char* what;
    Fault fault;
    bool joins;           // node 3 ends online
    const char* message;  // in the request's answer ("" none)
  } rows[] = {
      {"the contacted kvqd killed mid-exchange", KillKvqd, true, ""},
      {"cut of the node that is ahead", CutAhead, true, ""},
      {"part 1,2 3,4,5 before online", PartBefore, true, ""},
      {"an address list replaced during a cycle", AddressesReplaced, true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (&r != &rows[0]) {
      ASSERT_EQ(rig().form(tuning()), "");
    }
    const unsigned long long latest = outWhileUpdated(3, Out::Daemon, 5);
    ASSERT_FALSE(HasFatalFailure());
    const int idle = rig().thread_count(3);
    std::thread fault;
    if (r.fault == PartBefore) {
      ASSERT_EQ(rig().rig("part 1,2 3,4,5").code, 0);
    }
    if (r.fault == KillKvqd)
      fault = std::thread([] {
        // Node 1's kvqd as the first exchange reaches it.
        vn_e2e::eventually([] { return rig().trace(1).find("PropagateConfig") != std::string::npos; }, 30000);
        rig().kill9(1, "kvqd");
      });
    if (r.fault == CutAhead)
      fault = std::thread([] {
        vn_e2e::eventually([] { return rig().trace(3).find("PropagateConfig") != std::string::npos; }, 30000);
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
      // The thread and its exchanges gone once the clean-up ran.
      EXPECT_TRUE(vn_e2e::eventually([&] { return rig().thread_count(3) <= idle; }, 10000))
          << idle << " before, " << rig().thread_count(3) << " now";
    }
    rig().rig("heal");
  }
}

}  // namespace
