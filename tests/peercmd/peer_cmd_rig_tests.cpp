// Commands between brokers on the rig: per node a kvqd under its sxmmstr, the fake manager and
// the sensor manager behind it; the clients are the command-line tools run inside a node. The
// rig (VN_RIG_DIR) is brought up by a CTest fixture; without it every case skips.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <vector>
#include <string>

#include "peercmd_rig.h"

namespace {

using peercmd::Brokers;

class PeerCmdRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vn_rig::up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(b.start({1, 2, 3}, 2)) << b.rig.long_status(1) << b.log(1);
  }
  static void TearDownTestSuite() {
    if (vn_rig::up()) Brokers().stop_all();
  }
  // After a fault of node 2: the rig healed, its ring and group services running, its manager
  // answering again, and (true) the three brokers one peer group again, so that what runs next
  // starts from a whole group.
  bool repair() const {
    vn_e2e::sh(b.rig.run("heal"));
    for (const char* sub : {"vntpvs", "vngpvs"})
      if (b.rig.ctl(2, std::string("status ") + sub).out.find("active") == std::string::npos)
        vn_e2e::sh(b.rig.run(std::string("start 2 ") + sub));
    peercmd::fakerm_ctl(b.root(2), "{\"op\": \"release\"}");
    peercmd::served_on(b, 1, 0x21, 0);
    const auto t0 = peercmd::Clock::now();
    const bool ok = b.start({1, 2, 3}, 2);
    std::printf("repair: one group again after %.2f s\n", std::chrono::duration<double>(peercmd::Clock::now() - t0).count());
    return ok;
  }
  // The brokers' redirect delay (kvqd -R, 1 s unless given).
  static constexpr double kRedirectDelay = 1.0;
  Brokers b;
};

// Every broker serves its own node: the fake manager's two resources and a sensor defined
// there, through the manager each broker starts from its ".mdef".
TEST_F(PeerCmdRig, EachBrokerServesItsOwnManagers) {
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    vn_e2e::Cmd l = b.tool(i, "kvqlist-api", "-i -s 'VN.TestTypes::::I32'", "1");
    EXPECT_EQ(l.code, 0) << l.out << b.log(i);
    EXPECT_EQ(peercmd::lines(l.out), (std::multiset<std::string>{"7", "7"})) << l.out;
    const std::string name = std::string("s").append(std::to_string(i));
    vn_e2e::Cmd c = b.tool(i, "kvqcreate-api", "'ZRQ.Sensor::Name::" + name +
                                                    "::Command::true::RefreshInterval::0::UserName::daemon'", "1");
    EXPECT_TRUE(c.code == 0 || c.out.find("already defined") != std::string::npos) << c.out << b.log(i);
    vn_e2e::Cmd s = b.tool(i, "kvqlist-api", "-i -s 'ZRQ.Sensor::::Name'", "1");
    EXPECT_EQ(s.code, 0) << s.out;
    EXPECT_EQ(peercmd::lines(s.out).count(name), 1u) << s.out;
  }
}

// Through node 1's broker, commands on node 2's resources: by a node-name selection, by a
// resource named with its node, a set and an action; node 2's own listing shows the change.
TEST_F(PeerCmdRig, CommandsOnAnotherNodesResources) {
  vn_e2e::Cmd c = b.tool(2, "kvqcreate-api", "'ZRQ.Sensor::Name::far2::Command::true::RefreshInterval::0::UserName::daemon'", "1");
  ASSERT_TRUE(c.code == 0 || c.out.find("already defined") != std::string::npos) << c.out;
  struct Row {
    const char* what;
    std::string prog, args;
    std::multiset<std::string> want;  // the lines printed; empty: only the exit code counts
    std::string shows;                 // a pattern the output matches
  };
  // node 2's identifier as a handle carries it
  const std::string node2 = peercmd::fake_handle(2).substr(14, 21);
  const std::vector<Row> rows = {
      {"a node-name selection", "kvqlist-api", "-i -s \"VN.TestTypes::NodeNameList |< {'n2'}::I32\"", {"7", "7"}, ""},
      {"a resource named with its node", "kvqlist-api", "-i -o 'ZRQ.Sensor::far2::n2::Name'", {"far2"}, ""},
      {"a set", "kvqset-api", "-o 'ZRQ.Sensor::far2::n2::Description::from n1'", {}, ""},
      {"an action", "kvqinvoke-api", "-o 'ZRQ.Sensor::far2::n2::RunCommand::WaitCommandEnd::1'", {}, node2 + ".*::Result::1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vn_e2e::Cmd out = b.tool(1, r.prog, r.args);
    EXPECT_EQ(out.code, 0) << out.out << b.log(1);
    if (!r.want.empty()) {
      EXPECT_EQ(peercmd::lines(out.out), r.want) << out.out;
    }
    EXPECT_TRUE(std::regex_search(out.out, std::regex(r.shows))) << out.out;
  }
  vn_e2e::Cmd l = b.tool(2, "kvqlist-api", "-i -s \"ZRQ.Sensor::Name=='far2'::Description\"", "1");
  EXPECT_EQ(peercmd::lines(l.out), (std::multiset<std::string>{"from n1"})) << l.out;
}

// The nodes whose brokers have a session on node i's broker, as its long status lists them.
std::set<int> listed_peers(const std::string& ls) {
  std::set<int> out;
  const size_t at = ls.find("Logical Connection Information for Peers");
  if (at == std::string::npos) return out;
  const size_t end = ls.find("\n\n", at);
  const std::string part = ls.substr(at, end == std::string::npos ? std::string::npos : end - at);
  static const std::regex line("\n +[0-9]+ +([0-9]+)(?=\n|$)");
  for (std::sregex_iterator m(part.begin(), part.end(), line), e; m != e; ++m) out.insert(std::stoi((*m)[1].str()));
  return out;
}

// A command from node 1 leaves node 1's session on node 2's broker, and node 2's long status
// lists it among the peers.
TEST_F(PeerCmdRig, TheLongStatusListsThePeerSessions) {
  vn_e2e::Cmd l = b.tool(1, "kvqlist-api", "-i -s \"VN.TestTypes::NodeNameList |< {'n2'}::I32\"");
  ASSERT_EQ(l.code, 0) << l.out << b.log(1);
  const std::string ls = b.rig.long_status(2);
  EXPECT_EQ(listed_peers(ls).count(1), 1u) << ls;
}

// A listing of every node merges the three brokers' answers; a selection no node matches gives
// what one node finding nothing gives: one "not found", and the command ends.
TEST_F(PeerCmdRig, ListingsOfEveryNodeMergeTheirAnswers) {
  vn_e2e::Cmd all = b.tool(1, "kvqlist-api", "-i -s 'VN.TestTypes::::I32'");
  EXPECT_EQ(all.code, 0) << all.out << b.log(1);
  EXPECT_EQ(peercmd::lines(all.out), (std::multiset<std::string>{"7", "7", "7", "7", "7", "7"})) << all.out;
  vn_e2e::Cmd one = b.tool(1, "kvqlist-api", "-i -s 'VN.TestTypes::Name==\"none\"::I32'", "1");
  vn_e2e::Cmd three = b.tool(1, "kvqlist-api", "-i -s 'VN.TestTypes::Name==\"none\"::I32'");
  EXPECT_EQ(three.code, one.code) << one.out << three.out;
  EXPECT_EQ(peercmd::lines(three.out), peercmd::lines(one.out)) << one.out << three.out;
}

// Node 2 lost while its manager holds the answer to a command from node 1: node 1's client gets
// 2610-425 (0x40007, 262151) for node 2's targets, within the rig's failure time plus the
// failure leave, never a hang; a listing of every node keeps the other nodes' answers. A
// resource of a globalized class that node 1's manager said node 2 serves, and that has come
// back to node 1 meanwhile, is asked again on node 1 after the broker's redirect delay and
// answered there.
TEST_F(PeerCmdRig, ANodeLostMidCommandFailsItsTargets) {
  struct Row {
    const char* what;
    std::string target;  // the listing's operands
    std::string fault;   // a shell command (rig verbs through $RIG)
    bool ring;           // the ring notices it (else group services alone)
    size_t others;       // answers of the other nodes the client still prints
    bool redirected;     // answered elsewhere: no error, the client ends well
  };
  const std::string rig = b.rig.run("");
  // node 2's first resource by its handle, or every node's resources
  const std::string one = std::string("-r '") + peercmd::fake_handle(2) + "::I32'";
  const std::string all = "-s 'VN.TestTypes::::I32'";
  const std::string global = std::string("-r '") + peercmd::fake_handle(2, 0x21) + "::Name'";
  const std::vector<Row> rows = {
      {"kvqd killed", one, "kill -KILL $(" + rig + "pidof 2 kvqd)", false, 0, false},
      {"corosync killed", one, "kill -KILL $(" + rig + "pidof 2 corosync)", true, 0, false},
      {"cut", one, rig + "cut 2", true, 0, false},
      {"one answer of three begun", all, rig + "cut 2", true, 4, false},
      {"a globalized class, cut", global, rig + "cut 2", true, 1, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(b.start({1, 2, 3}, 2)) << b.rig.long_status(1);
    // node 2's manager is running and keeps every get-attributes
    ASSERT_EQ(b.tool(2, "kvqlist-api", "-i -s 'VN.TestTypes::::I32'", "1").code, 0);
    ASSERT_TRUE(peercmd::hold_gets(b, 2));
    const std::string out = b.rig.dir + "/lost.out";
    vn_e2e::sh("rm -f " + out);
    if (r.redirected) {
      ASSERT_TRUE(peercmd::served_on(b, 1, 0x21, vn_rig_kvqd::Rig::node_id(2)));
    }
    peercmd::start_client(b, 1, "kvqlist-api", "-i " + r.target, out);
    ASSERT_TRUE(vn_e2e::eventually([&] { return peercmd::keeps_one(b, 2); }, 30000)) << vn_e2e::slurp(out);
    if (r.redirected) {
      ASSERT_TRUE(peercmd::served_on(b, 1, 0x21, 0));
    }
    const auto t0 = peercmd::Clock::now();
    vn_e2e::sh(r.fault);
    const double bound = peercmd::loss_bound(b.rig.dir, r.ring) + 2.0 + (r.redirected ? kRedirectDelay : 0.0);
    const bool done = vn_e2e::eventually([&] { return peercmd::ended(out); }, 60000);
    const double took = std::chrono::duration<double>(peercmd::Clock::now() - t0).count();
    const std::string got = vn_e2e::slurp(out);
    ASSERT_TRUE(done) << "the client still waits after 60 s\n" << got;
    EXPECT_LE(took, bound) << got;
    std::printf("%s: the client ended %.2f s after the fault (bound %.2f s)\n", r.what, took, bound);
    if (r.redirected) {
      EXPECT_EQ(got.find("2610-425"), std::string::npos) << got;
      EXPECT_TRUE(std::regex_search(got, std::regex("(^|\n)exit 0\n$"))) << got;
    } else {
      EXPECT_NE(got.find("2610-425"), std::string::npos) << got;
      EXPECT_NE(got.find("262151"), std::string::npos) << got;
    }
    size_t sevens = 0;
    for (const std::string& l : peercmd::lines(got)) sevens += l == "7";
    EXPECT_EQ(sevens, r.others) << got;
    EXPECT_TRUE(b.rig.active(1)) << b.log(1);
    EXPECT_TRUE(repair()) << b.rig.long_status(1);
  }
}

// Node 2 cut while its manager keeps a command from node 1, and three more commands for node 2
// sent before the group counts it lost: their blocks cannot settle while node 2 counts as up
// (each failed delivery is tried again), so the lost node's recovery, which fails the kept
// command, waits for the third of them to settle; every client gets 2610-425.
TEST_F(PeerCmdRig, ALostNodesRecoveryWaitsForItsThirdUnsettledBlock) {
  ASSERT_EQ(b.tool(2, "kvqlist-api", "-i -s 'VN.TestTypes::::I32'", "1").code, 0);
  ASSERT_TRUE(peercmd::hold_gets(b, 2));
  const std::string target = std::string("-i -r '") + peercmd::fake_handle(2) + "::I32'";
  std::vector<std::string> outs;
  for (int k = 0; k < 4; ++k) {
    outs.push_back(b.rig.dir + "/unsettled" + std::to_string(k) + ".out");
    vn_e2e::sh("rm -f " + outs.back());
  }
  peercmd::start_client(b, 1, "kvqlist-api", target, outs[0]);
  ASSERT_TRUE(vn_e2e::eventually([&] { return peercmd::keeps_one(b, 2); }, 30000)) << vn_e2e::slurp(outs[0]);
  const std::regex recovery("pci: recovery of node 2 of domain 0");
  auto count = [](const std::string& s, const std::regex& re) {
    return static_cast<size_t>(std::distance(std::sregex_iterator(s.begin(), s.end(), re), std::sregex_iterator()));
  };
  const size_t before = count(peercmd::trace(b, 1), recovery);
  vn_e2e::sh(b.rig.run("cut 2"));
  for (int k = 1; k < 4; ++k) peercmd::start_client(b, 1, "kvqlist-api", target, outs[k]);
  ASSERT_TRUE(vn_e2e::eventually([&] { return std::all_of(outs.begin(), outs.end(), peercmd::ended); }, 60000))
      << vn_e2e::slurp(outs[0]) << vn_e2e::slurp(outs[3]);
  for (const std::string& o : outs) {
    const std::string got = vn_e2e::slurp(o);
    EXPECT_NE(got.find("2610-425"), std::string::npos) << o << "\n" << got;
    EXPECT_NE(got.find("262151"), std::string::npos) << o << "\n" << got;
  }
  // In node 1's trace: the three blocks settle failed (2, 1, then 0 left unsettled) and only
  // then does the recovery of node 2 run.
  const std::string t = peercmd::trace(b, 1);
  const std::string settled = "pci: failed block to node 2 of domain 0 settled, ";
  const size_t p2 = t.rfind(settled + "2 unsettled");
  ASSERT_NE(p2, std::string::npos) << t.substr(t.size() > 6000 ? t.size() - 6000 : 0);
  const size_t p1 = t.find(settled + "1 unsettled", p2), p0 = t.find(settled + "0 unsettled", p2);
  ASSERT_TRUE(p1 != std::string::npos && p0 != std::string::npos && p1 < p0) << t.substr(p2);
  EXPECT_EQ(count(t.substr(0, p0), recovery), before) << t.substr(p2);
  EXPECT_GE(count(t.substr(p0), recovery), 1u) << t.substr(p2);
  EXPECT_TRUE(b.rig.active(1)) << b.log(1);
  EXPECT_TRUE(repair()) << b.rig.long_status(1);
}

// Node 3's ring under another shared key: it never joins the others' ring, hence neither their
// peer group, and a client command for it ends with 2610-425 (0x40007) at once.
TEST_F(PeerCmdRig, ACommandForANodeWithoutTheRingsKeyEndsAsNotInTheCluster) {
  const std::string d = b.rig.dir;
  auto restart_ring = [&](const std::string& key) {
    b.rig.ctl(3, "stop kvqd");
    b.rig.ctl(3, "stop vngpvs");
    b.rig.ctl(3, "stop vntpvs");
    vn_e2e::eventually([&] { return b.rig.ctl(3, "status vntpvs").out.find("inoperative") != std::string::npos; }, 15000);
    // Another key is another key file: vntpvs copies it for corosync at its start.
    vn_e2e::sh("install -m 0600 " + key + " " + d + "/n3/root/var/vn/$(cat " + d + "/domain)/cfg/vn_cssk.kf.knet");
    vn_e2e::sh(b.rig.run("start 3 vntpvs") + " && " + b.rig.run("start 3 vngpvs"));
    b.rig.ctl(3, "start kvqd");
  };
  vn_e2e::sh("head -c 256 /dev/urandom >" + d + "/otherkey && chmod 0400 " + d + "/otherkey");
  restart_ring(d + "/otherkey");
  ASSERT_TRUE(vn_e2e::eventually([&] { return vn_rig_kvqd::peer_count(b.rig.long_status(1)) == 1; }, 30000))
      << b.rig.long_status(1);
  vn_e2e::Cmd c = b.tool(1, "kvqlist-api", std::string("-i -r '") + peercmd::fake_handle(3) + "::I32'");
  EXPECT_NE(c.code, 0) << c.out;
  EXPECT_NE(c.out.find("2610-425"), std::string::npos) << c.out << b.log(1);
  EXPECT_NE(c.out.find("262151"), std::string::npos) << c.out;
  EXPECT_EQ(vn_rig_kvqd::peer_count(b.rig.long_status(1)), 1);
  restart_ring(d + "/authkey");
  EXPECT_TRUE(vn_e2e::eventually([&] { return vn_rig_kvqd::peer_count(b.rig.long_status(1)) == 2; }, 60000))
      << b.rig.long_status(1);
}

// Node 3 played by a broker of the other byte order (foreign_peer, big-endian packets written
// from the packet format alone): node 1's client reads its answers; its own command on node 1's
// resource gets node 1's answer with a trailer that names it; an answer it sends after node 1
// failed the command is dropped as stale.
class ForeignPeerRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vn_rig::up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
    b.rig.ctl(3, "stop kvqd");
    ASSERT_TRUE(vn_e2e::eventually([&] { return !b.rig.active(3); }, 15000));
    ASSERT_TRUE(b.start({1, 2}, 1)) << b.rig.long_status(1) << b.log(1);
    seeds = b.rig.dir + "/seeds";
    vn_e2e::sh("rm -rf " + seeds + " && mkdir -p " + seeds);
    ASSERT_TRUE(far.start(b.rig.script, b.rig.dir, 3, vn_e2e::bin("foreign_peer") + " --seeds " + seeds, b.rig.dir + "/far.out"));
    ASSERT_TRUE(far.expect("messaging")) << far.output();
    ASSERT_TRUE(vn_e2e::eventually([&] { return vn_rig_kvqd::peer_count(b.rig.long_status(1)) == 2; }, 30000))
        << b.rig.long_status(1);
  }
  void TearDown() override { far.stop(); }
  static void TearDownTestSuite() {
    if (vn_rig::up()) Brokers().stop_all();
  }
  std::string trace(int i) const { return peercmd::trace(b, i); }
  Brokers b;
  peercmd::NodeProc far;
  std::string seeds;
};

const std::string kFarHandle = peercmd::fake_handle(3);

TEST_F(ForeignPeerRig, ABigEndianBrokerAnswersAndAsks) {
  vn_e2e::Cmd got = b.tool(1, "kvqlist-api", std::string("-r '") + kFarHandle + "::F64::Info'");
  EXPECT_EQ(got.code, 0) << got.out << far.output() << b.log(1);
  // the double and the structured value with its array, as the client prints them
  EXPECT_EQ(peercmd::lines(got.out), (std::multiset<std::string>{"1.5::[3,far,{10,20,30}]"})) << got.out;
  ASSERT_TRUE(far.expect("answered 1 records 1")) << far.output();
  // its own command on node 1's resource (the fake manager's first, by its handle)
  far.send("ask 1 " + peercmd::fake_handle(1));
  EXPECT_TRUE(far.expect("answer from 1 records 1 trailer ok last 1 value 7")) << far.output() << b.log(1);
}

TEST_F(ForeignPeerRig, AnAnswerAfterTheCommandFailedIsDroppedAsStale) {
  far.send("hold on");
  const std::string out = b.rig.dir + "/stale.out";
  vn_e2e::sh("(" + b.rig.run("exec 1 env VN_MANAGEMENT_SCOPE=2 timeout 120 " + vn_e2e::bin("kvqlist-api") + " -r '" +
                             kFarHandle + "::F64'") + " >" + out + " 2>&1; echo $? >>" + out + ") </dev/null >/dev/null 2>&1 &");
  ASSERT_TRUE(far.expect("held 1")) << far.output();
  const auto t0 = peercmd::Clock::now();
  far.send("leave");
  ASSERT_TRUE(vn_e2e::eventually([&] { return std::regex_search(vn_e2e::slurp(out), std::regex("(^|\n)[0-9]+\n$")); }, 60000))
      << vn_e2e::slurp(out);
  const double took = std::chrono::duration<double>(peercmd::Clock::now() - t0).count();
  const std::string got = vn_e2e::slurp(out);
  EXPECT_NE(got.find("2610-425"), std::string::npos) << got;
  EXPECT_NE(got.find("262151"), std::string::npos) << got;
  EXPECT_LE(took, peercmd::loss_bound(b.rig.dir, false) + 2.0) << got;
  far.send("join");
  ASSERT_TRUE(far.expect("joined[^]*joined", 30000)) << far.output();
  ASSERT_TRUE(vn_e2e::eventually([&] { return vn_rig_kvqd::peer_count(b.rig.long_status(1)) == 2; }, 30000));
  far.send("release");
  ASSERT_TRUE(far.expect("released 1")) << far.output();
  EXPECT_TRUE(vn_e2e::eventually([&] { return trace(1).find("stale response") != std::string::npos; }, 10000))
      << trace(1).substr(0, 4000);
  EXPECT_TRUE(b.rig.active(1));
  EXPECT_EQ(vn_e2e::slurp(out), got);
}

}  // namespace
