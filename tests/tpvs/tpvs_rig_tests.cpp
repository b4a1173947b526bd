// vntpvs on the 3-node rig (two links): what corosync runs with, refresh on every node in
// turn, and how vntpvs and corosync end. The cases take turns on one rig and leave it whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tpvs_rig.h"

namespace {

// Fixture of the cases on the shared 3-node rig. Its SetUp is the gate between them: it skips a
// case where no rig can be had and otherwise holds it until every node lists every other. A case
// can therefore compare ring ids and member lists from its first line, and has to end with vntpvs
// and vngpvs running on all nodes again, since the next one starts from what it leaves.
class TpvsRig : public ::testing::Test {
 protected:
  // GTEST_SKIP and a failed ASSERT both return from SetUp, and gtest then leaves out the case's
  // body, so no case edits files or kills processes on a ring that is not whole.
  void SetUp() override {
    if (!vn_rig::up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ASSERT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
  }
};

// Compares three views of one configuration on each node: the values built into the inputs, what
// corosync holds in its cmap, and what vntpvs prints in its long status.
TEST_F(TpvsRig, CorosyncRunsTheBuiltConfigurationAndTheLongStatusShowsIt) {
  // The number goes into the middle of an address, so a newline left in it would break the
  // comparison: trimmed takes the trailing ones and the regex any inside.
  const std::string net = std::regex_replace(trimmed(vn_e2e::slurp(vn_rig::dir() + "/net")), std::regex("\n"), "");
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    // One snapshot serves all the rows below. cmap_value answers "" for a key that is not there,
    // and since no row expects "", a missing key fails like a wrong one.
    std::string c = cmap(i);
    // The nodelist index counts from 0 while node ids count from 1: nodelist.node.0 has nodeid 1,
    // and nodelist.node.2 is n3, whose address on link 1 ends in .1.3. Link 1 takes the port after
    // link 0's, 12348 after 12347.
    struct {
      const char* key;
      std::string value;
    } rows[] = {
        {"totem.cluster_name", domain()},
        {"totem.token", "1000"},
        {"totem.token_coefficient", "0"},
        {"totem.link_mode", "passive"},
        {"totem.crypto_cipher", "aes256"},
        {"totem.interface.0.knet_link_priority", "8"},
        {"totem.interface.1.knet_link_priority", "7"},
        {"totem.interface.0.knet_ping_interval", "250"},
        {"totem.interface.1.knet_ping_timeout", "500"},
        {"totem.interface.0.mcastport", "12347"},
        {"totem.interface.1.mcastport", "12348"},
        {"nodelist.node.0.nodeid", "1"},
        {"nodelist.node.2.name", "n3"},
        {"nodelist.node.2.ring1_addr", "10." + net + ".1.3"},
        {"system.sched_rr", "yes"},
    };
    for (const auto& r : rows) EXPECT_EQ(cmap_value(c, r.key), r.value) << r.key;
    EXPECT_EQ(status_of(i, "State:"), "active");
    EXPECT_EQ(status_of(i, "Node:"), std::to_string(i));
    EXPECT_EQ(status_of(i, "Key:"), "aes256/sha256");
    // The pid comes from the process table and the ring id below from corosync-quorumtool, so the
    // status is held against sources that do not pass through vntpvs.
    EXPECT_EQ(status_of(i, "Corosync pid:"), trimmed(rig("pidof " + std::to_string(i) + " corosync").out));
    EXPECT_EQ(status_of(i, "Ring id:"), ring_of(i));
  }
  // Polled, unlike the values above: all_joined looks at members only, and a node can be a member
  // over one link while the other is still coming up. "n2:0,1" is peer n2 reached on links 0 and
  // 1; node 1 does not list itself.
  EXPECT_TRUE(vn_e2e::eventually([] { return status_of(1, "Links up:") == "n2:0,1 n3:0,1"; }, 10000))
      << status_of(1, "Links up:");
}

// Each row edits the inputs of every node, rebuilds each machine list, and refreshes vntpvs on
// each node in turn; the last refresh leaves every corosync with the new files.
TEST_F(TpvsRig, RefreshOnEveryNode) {
  // The rig's own key. The "crypto on" row installs it where "crypto off" removed the knet file,
  // so the node has the same key as before and nothing waits any longer.
  const std::string key = vn_rig::dir() + "/authkey";
  // The order of the rows matters: a change is followed by the row that takes it back, and "the
  // link added again" needs the topology.two that "a link removed" wrote. At S 3 the token is
  // 1363, and the ping values fit a quarter and a half of it rounded down, 340 and 681, as 250 and
  // 500 do for 1000. A row with a text in waiting changes something a running corosync does not
  // take over; "port" therefore checks no cmap value.
  struct Row {
    const char* what;
    std::string edit;  // shell, run with $C the node's cfg folder
    std::vector<std::pair<std::string, std::string>> cmap;  // after it
    std::string waiting;  // what the long status names for the next start
    std::string list_edit = "";  // shell on the built list: what the inputs cannot say
  } rows[] = {
      {"unchanged", "true", {{"totem.token", "1000"}}, ""},
      {"token and ping timing (S 3)", "sed -i 's/^NETWORK_SENS 2$/NETWORK_SENS 3/' $C/topology.info",
       {{"totem.token", "1363"}, {"totem.interface.0.knet_ping_interval", "340"}, {"totem.interface.1.knet_ping_timeout", "681"}},
       ""},
      {"token back (S 2)", "sed -i 's/^NETWORK_SENS 3$/NETWORK_SENS 2/' $C/topology.info",
       {{"totem.token", "1000"}, {"totem.interface.0.knet_ping_interval", "250"}}, ""},
      // Node by node a key change would split the ring: it waits for the key switch or a start.
      {"crypto off", "rm -f $C/vn_cssk.kf.knet", {{"totem.crypto_cipher", "aes256"}}, "key"},
      {"crypto on", "install -m 0600 " + key + " $C/vn_cssk.kf.knet", {{"totem.crypto_cipher", "aes256"}}, ""},
      {"port", "sed -i 's/^PORT 12347$/PORT 12357/' $C/tpvs.info", {}, "port"},
      {"port back", "sed -i 's/^PORT 12357$/PORT 12347/' $C/tpvs.info", {{"totem.interface.0.mcastport", "12347"}}, ""},
      {"a link removed",
       "cp $C/topology.info $C/topology.two && awk '/^NETWORK_NAME g1$/ {exit} {print}' $C/topology.two >$C/topology.info",
       {{"totem.interface.0.knet_link_priority", "8"}}, "link count"},
      {"the link added again", "mv $C/topology.two $C/topology.info", {{"totem.interface.1.knet_link_priority", "7"}}, ""},
      {"link priority (link 1 at 5)", "true", {{"totem.interface.1.knet_link_priority", "5"}}, "",
       "sed -i 's/knet_link_priority: 7$/knet_link_priority: 5/' $C/machine.lst"},
      {"link priority back", "true", {{"totem.interface.1.knet_link_priority", "7"}}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Read before the row touches anything, and compared at its end: a reload that made a node
    // leave and come back would show as another ring id.
    const std::string ring = ring_of(1);
    // All three lists are built before the first refresh, so during the refreshes the nodes differ
    // only in whether their corosync has taken the new files yet.
    for (int i = 1; i <= 3; ++i) {
      const std::string c = cfg(i);
      // The semicolon is needed: it sets C before the shell expands the edit. Written as a prefix
      // of the command, the assignment would come too late for the $C in its arguments.
      ASSERT_EQ(vn_e2e::sh("C=" + c + "; " + r.edit).code, 0);
      Cmd b = build_list(i);
      ASSERT_EQ(b.code, 0) << b.out;
      // Has to follow build_list, which writes machine.lst anew and would wipe the edit out. The
      // row "link priority back" relies on just that: its edit is "true", and the rebuild alone
      // brings 7 back.
      if (!r.list_edit.empty()) {
        ASSERT_EQ(vn_e2e::sh("C=" + c + "; " + r.list_edit).code, 0);
      }
    }
    for (int i = 1; i <= 3; ++i) {
      Cmd f = ctl(i, "refresh vntpvs");
      EXPECT_EQ(f.code, 0) << "node " << i << ": " << f.out;
    }
    // A pass of its own after the last refresh, because the nodes do not all have the new files
    // before that.
    for (int i = 1; i <= 3; ++i) {
      for (const auto& [k, v] : r.cmap)
        EXPECT_TRUE(vn_e2e::eventually([&] { return cmap_value(cmap(i), k) == v; }, 5000))
            << "node " << i << " " << k << " = " << cmap_value(cmap(i), k) << ", not " << v;
      // status_of gives "" both for a label without a value and for no such line, so "" here
      // stands for nothing waiting.
      EXPECT_EQ(status_of(i, "Waiting for restart:"), r.waiting) << "node " << i;
      const std::string what = r.what;
      // rfind(..., 0) == 0 tests for a prefix, so both crypto rows expect " unchanged": a key that
      // waits causes no reload. "port" expects " reloaded" although it leaves the port waiting,
      // because the refresh still hands corosync new files.
      const std::string done = what == "unchanged" || what.rfind("crypto", 0) == 0 ? " unchanged" : " reloaded";
      EXPECT_NE(status_of(i, "Last refresh:").find(done), std::string::npos) << status_of(i, "Last refresh:");
    }
    EXPECT_TRUE(all_joined()) << ctl(1, "status vntpvs -l").out;
    EXPECT_EQ(ring_of(1), ring) << "a reload changes no membership";
  }
  // A damaged list: non-zero, the old files stay.
  const std::string conf = vn_e2e::slurp(vn_rig::corosync_conf(vn_rig::dir(), 2));
  // cp and not mv for the copy, since the append needs the list in place. The list already has a
  // totem section, so the added line opens a second one, which is what the refusal names.
  ASSERT_EQ(vn_e2e::sh("cp " + cfg(2) + "/machine.lst " + cfg(2) + "/machine.ok && echo 'totem {' >>" + cfg(2) + "/machine.lst").code, 0);
  Cmd f = ctl(2, "refresh vntpvs");
  EXPECT_NE(f.code, 0) << f.out;
  EXPECT_NE(f.out.find("section totem twice"), std::string::npos) << f.out;
  // Node 2's corosync.conf must be byte for byte what it was before the refresh: the list is
  // checked before anything is written over the old file.
  EXPECT_EQ(vn_e2e::slurp(vn_rig::corosync_conf(vn_rig::dir(), 2)), conf);
  // Copied back, so that machine.ok is still there after the next fault; the mv at the end of the
  // case then uses it up.
  vn_e2e::sh("cp " + cfg(2) + "/machine.ok " + cfg(2) + "/machine.lst");
  // Another cluster name is another domain: refused, the old files stay.
  ASSERT_EQ(vn_e2e::sh("sed -i 's/cluster_name: .*/cluster_name: otherdomain/' " + cfg(2) + "/machine.lst").code, 0);
  f = ctl(2, "refresh vntpvs");
  EXPECT_NE(f.code, 0) << f.out;
  EXPECT_NE(f.out.find("the list is of another domain"), std::string::npos) << f.out;
  EXPECT_EQ(vn_e2e::slurp(vn_rig::corosync_conf(vn_rig::dir(), 2)), conf);
  vn_e2e::sh("mv " + cfg(2) + "/machine.ok " + cfg(2) + "/machine.lst");
}

// The result is grep's exit code, the last of the pipe: 0 when a name matched. The dash after the
// pid keeps pid 123 from matching the segments of pid 1234, and the optional part covers both
// forms of the name.
bool qb_segments_of(const std::string& pid) {
  return vn_e2e::sh("ls /dev/shm | grep -E '^qb-(corosync-)?" + pid + "-'").code == 0;
}

// Node 3's vntpvs or corosync ends; the rig is repaired after each.
TEST_F(TpvsRig, Ends) {
  // In the last row vntpvs itself is not touched: it ends with exit code 1 because its corosync
  // went, while in the third the controller sees the signal. All four rows share the checks after
  // the fault, so corosync must be gone in each of them, also when vntpvs was killed and could do
  // nothing about it.
  struct {
    const char* what;
    std::string how;    // "stop", "term", "kill_vntpvs", "kill_corosync"
    std::string ended;  // what the controller saw of vntpvs's end
  } rows[] = {{"stop", "stop", "ended with exit code 0"},
              {"SIGTERM", "term", "ended with exit code 0"},
              {"kill -9 of vntpvs", "kill_vntpvs", "ended by signal 9"},
              {"kill -9 of corosync", "kill_corosync", "ended with exit code 1"}};
  // The controller's log tells how the process ended, vntpvs's own log why. After SIGKILL only the
  // first can say anything, which is why the checks on the second depend on the row.
  const std::string master_log = node_root(3) + "/var/vn/sxm/sxmmstr.log";
  const std::string log = node_root(3) + "/var/vn/" + domain() + "/log/vntpvs/vntpvs.log";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Taken before the fault, since pidof cannot name a process that is gone. Each row has new
    // pids because the repair started both again.
    const std::string cpid = trimmed(rig("pidof 3 corosync").out);
    const std::string vpid = trimmed(rig("pidof 3 vntpvs").out);
    // atoi turns an empty string into 0, and kill with pid 0 signals the caller's own process
    // group, the test included.
    ASSERT_FALSE(cpid.empty());
    ASSERT_FALSE(vpid.empty());
    if (r.how == "stop") {
      Cmd c = ctl(3, "stop vntpvs");
      ASSERT_EQ(c.code, 0) << c.out;
    } else if (r.how == "term") {
      ::kill(std::atoi(vpid.c_str()), SIGTERM);
    } else {
      ::kill(std::atoi((r.how == "kill_vntpvs" ? vpid : cpid).c_str()), SIGKILL);
    }
    EXPECT_TRUE(vn_e2e::eventually([&] { return !vn_e2e::alive(std::atoi(cpid.c_str())); }, 6000)) << "corosync lives";
    EXPECT_TRUE(vn_e2e::eventually([&] { return !vn_e2e::alive(std::atoi(vpid.c_str())); }, 6000)) << "vntpvs lives";
    EXPECT_TRUE(vn_e2e::eventually([&] { return ctl(3, "status vntpvs").out.find("inoperative") != std::string::npos; }, 6000))
        << ctl(3, "status vntpvs").out;
    // Asked by the old corosync's pid, so segments of other nodes' corosyncs in the same /dev/shm
    // do not count.
    EXPECT_TRUE(vn_e2e::eventually([&] { return !qb_segments_of(cpid); }, 3000)) << "libqb segments left";
    EXPECT_TRUE(vn_e2e::eventually([] { return status_of(1, "Members:") == "1 2"; }, 10000)) << status_of(1, "Members:");
    // The pid is part of the text searched for: the log still holds the ends of the rows before,
    // and only this row's process may satisfy the check.
    EXPECT_TRUE(vn_e2e::eventually(
        [&] { return vn_e2e::slurp(master_log).find("vntpvs (pid " + vpid + ") " + r.ended) != std::string::npos; }, 3000))
        << vn_e2e::slurp(master_log);
    std::string l = vn_e2e::slurp(log);
    // The newline belongs to the text: it tells an orderly end from "vntpvs: ended: corosync
    // ended", the line of the last row.
    if (r.how == "stop" || r.how == "term") {
      EXPECT_NE(l.rfind("vntpvs: ended\n"), std::string::npos) << l;
    }
    if (r.how == "kill_corosync") {
      EXPECT_NE(l.find("corosync ended: signal 9 (Killed)"), std::string::npos) << l;
      EXPECT_NE(l.rfind("vntpvs: ended: corosync ended\n"), std::string::npos) << l;
      // gsd's corosync is gone: it ends too.
      EXPECT_TRUE(vn_e2e::eventually([] { return rig("pidof 3 gsd").out.empty(); }, 10000));
    }
    // The repair has a fixed order: gsd has to be gone before a new corosync comes, vntpvs starts
    // next, and vngpvs follows once the ring is whole. The result of the stop is not checked, as
    // gsd may have ended with its corosync already.
    ctl(3, "stop vngpvs");
    EXPECT_TRUE(vn_e2e::eventually([] { return rig("pidof 3 gsd").out.empty(); }, 10000));
    ASSERT_TRUE(vn_e2e::eventually([] { return rig("start 3 vntpvs").code == 0; }, 15000));
    ASSERT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
    ASSERT_TRUE(vn_e2e::eventually([] { return rig("start 3 vngpvs").code == 0; }, 15000));
  }
}

// A vntpvs that cannot start ends at once, every time, and leaves no corosync and no file that
// grows: node 3 started again and again with each fault.
TEST_F(TpvsRig, AStartThatCannotWorkEndsAtOnce) {
  // The starts are made one at a time, and each must be over before the next. What could pile up
  // is measured around them: processes, names in the run folder, lines in the log and ends seen by
  // the controller.
  const std::string c = cfg(3), id = domain();
  const std::string run = node_root(3) + "/var/vn/" + id + "/run/vntpvs";
  const std::string log = node_root(3) + "/var/vn/" + id + "/log/vntpvs/vntpvs.log";
  const std::string kf = c + "/vn_cssk.kf.knet";
  ctl(3, "stop vngpvs");
  ASSERT_EQ(ctl(3, "stop vntpvs").code, 0);
  ASSERT_TRUE(vn_e2e::eventually([] { return ctl(3, "status vntpvs").out.find("inoperative") != std::string::npos; }, 8000));
  // Both originals are set aside once and copied back at the head of each row, so a row meets its
  // own fault and not the one before it as well.
  ASSERT_EQ(vn_e2e::sh("cp " + c + "/machine.lst " + c + "/machine.ok && cp " + kf + " " + c + "/key.ok").code, 0);
  // Only the damaged list expects no line in vntpvs's log; the other three expect one a start. The
  // sed row touches just the addresses that end in .3, node 3's own, and puts the link number last
  // in the new ones, so its two links stay distinct while neither address is on this host.
  struct {
    const char* what;
    std::string fault;  // shell
    int starts;
    bool logs;  // one line a start in the (rotated) log
  } rows[] = {
      {"a damaged list", "echo 'totem {' >" + c + "/machine.lst", 20, false},
      {"no node with an address of this host", "sed -i 's/ring\\([01]\\)_addr: 10\\.\\([0-9]*\\)\\.\\([01]\\)\\.3$/ring\\1_addr: 192.0.2.\\3/' " + c + "/machine.lst", 3, true},
      {"a key file not of mode 0600", "chmod 0644 " + kf, 3, true},
      {"a key file of 100 bytes", "head -c 100 /dev/urandom >" + kf + " && chmod 0600 " + kf, 3, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The chmod after the cp is needed: cp into an existing file keeps that file's mode, so the
    // 0644 of one row would otherwise last into the next.
    ASSERT_EQ(vn_e2e::sh("cp " + c + "/machine.ok " + c + "/machine.lst && cp " + c + "/key.ok " + kf + " && chmod 0600 " + kf +
                         " && " + r.fault).code, 0);
    const std::string before = vn_e2e::sh("ls -R " + run).out;
    // Counts ends with exit code 1 in the controller's log. The search goes on one character past
    // each hit, or it would find the same one for ever.
    auto failed_starts = [&] {
      const std::string m = vn_e2e::slurp(node_root(3) + "/var/vn/sxm/sxmmstr.log");
      int n = 0;
      for (size_t p = 0; (p = m.find(") ended with exit code 1", p)) != std::string::npos; ++p) ++n;
      return n;
    };
    // The log already holds ends of earlier rows and cases, so only the difference counts: 20
    // starts must add exactly 20.
    const int failed = failed_starts();
    const size_t lines = vn_e2e::sh("cat " + log + " | wc -l").out.empty() ? 0 : std::stoul(vn_e2e::sh("cat " + log + " | wc -l").out);
    for (int k = 0; k < r.starts; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      Cmd s = ctl(3, "start vntpvs -R -a '-m /var/vn/" + id + "/cfg/machine.lst -M \"\"'");
      // The start command succeeds although vntpvs is about to fail: it answers for the launch,
      // and the failure shows in the status and in the controller's log.
      ASSERT_EQ(s.code, 0) << s.out;
      ASSERT_TRUE(vn_e2e::eventually([] { return ctl(3, "status vntpvs").out.find("inoperative") != std::string::npos; }, 3000));
      // The clock includes both sxmctl calls. The wait above allows 3 s so that a slow end is
      // reported here as too slow and the remaining starts still run.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "start " << k;
    }
    EXPECT_EQ(rig("pidof 3 corosync").out, "");
    EXPECT_TRUE(vn_e2e::eventually([&] { return failed_starts() == failed + r.starts; }, 3000)) << failed_starts();
    // ls -R lists names without sizes, so this finds files left behind by a start; growth is
    // checked on the log below.
    EXPECT_EQ(vn_e2e::sh("ls -R " + run).out, before) << "files of the run folder";
    const size_t after = std::stoul(vn_e2e::sh("cat " + log + " | wc -l").out);
    // A row that logs adds exactly its number of starts, 3 lines for 3 starts; the damaged list
    // adds none after 20.
    EXPECT_EQ(after, lines + (r.logs ? r.starts : 0)) << vn_e2e::slurp(log);
    if (r.logs) {
      EXPECT_NE(vn_e2e::slurp(log).find("cannot start: "), std::string::npos);
    }
  }
  ASSERT_EQ(vn_e2e::sh("mv " + c + "/machine.ok " + c + "/machine.lst && mv " + c + "/key.ok " + kf + " && chmod 0600 " + kf).code, 0);
  ASSERT_TRUE(vn_e2e::eventually([] { return rig("start 3 vntpvs").code == 0; }, 15000));
  ASSERT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
  ASSERT_TRUE(vn_e2e::eventually([] { return rig("start 3 vngpvs").code == 0; }, 15000));
}

// The rig started again with a gap: node 2 has no adapter in the second group, so its first
// address serves that link too, and the ring forms on both links.
TEST_F(TpvsRig, AGapStartsWithTheFirstAddressFillingIt) {
  const std::string net = trimmed(vn_e2e::slurp(vn_rig::dir() + "/net"));
  // Stops the whole cluster, edits the inputs and starts it again, so the new list arrives by a
  // start and not by a refresh. All nodes are down before the first edit. The lambda returns
  // nothing because ASSERT leaves it with a plain return; that ends the lambda, not the case.
  auto restart = [&](const std::string& edit) {
    for (int i = 1; i <= 3; ++i) ctl(i, "stop vngpvs");
    for (int i = 1; i <= 3; ++i) ctl(i, "stop vntpvs");
    for (int i = 1; i <= 3; ++i)
      EXPECT_TRUE(vn_e2e::eventually([&] { return ctl(i, "status vntpvs").out.find("inoperative") != std::string::npos; }, 8000));
    for (int i = 1; i <= 3; ++i) {
      ASSERT_EQ(vn_e2e::sh("C=" + cfg(i) + "; " + edit).code, 0);
      Cmd b = build_list(i);
      ASSERT_EQ(b.code, 0) << b.out;
    }
    // All three are started before the wait, as all_joined can hold only once the last one is up.
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(rig("start " + std::to_string(i) + " vntpvs").code, 0);
    ASSERT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(vn_e2e::eventually([&] { return rig("start " + std::to_string(i) + " vngpvs").code == 0; }, 15000));
  };
  // Drops node 2's ADAPTER line of the second group, the address ending in .1.2; the blank after
  // it keeps longer numbers out of the match. topology.two holds the full file for the restart at
  // the end.
  restart("cp $C/topology.info $C/topology.two && grep -v '^ADAPTER 10\\.[0-9]*\\.1\\.2 ' $C/topology.two >$C/topology.info");
  // nodelist.node.1 is node 2, and both its rings must show the address of its first adapter.
  // nodelist.node.2 is node 3, which has no gap and must keep its own address on link 1.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(cmap_value(cmap(i), "nodelist.node.1.ring0_addr"), "10." + net + ".0.2");
    EXPECT_EQ(cmap_value(cmap(i), "nodelist.node.1.ring1_addr"), "10." + net + ".0.2");
    EXPECT_EQ(cmap_value(cmap(i), "nodelist.node.2.ring1_addr"), "10." + net + ".1.3");
  }
  // Node 2's two links both reach node 1: the gap's link connects where routing lets it.
  EXPECT_TRUE(vn_e2e::eventually([] { return status_of(1, "Links up:") == "n2:0,1 n3:0,1"; }, 10000))
      << status_of(1, "Links up:");
  restart("mv $C/topology.two $C/topology.info");
}

// Until corosync's cfg answers, the long status says "starting": node 3's new corosync is stopped
// (SIGSTOP) as soon as its pid is written, and let go again.
TEST_F(TpvsRig, TheLongStatusSaysStartingUntilCorosyncAnswers) {
  const std::string id = domain();
  const std::string pidfile = node_root(3) + "/var/vn/" + id + "/run/vntpvs/corosync.pid";
  ctl(3, "stop vngpvs");
  ASSERT_EQ(ctl(3, "stop vntpvs").code, 0);
  ASSERT_TRUE(vn_e2e::eventually([] { return ctl(3, "status vntpvs").out.find("inoperative") != std::string::npos; }, 8000));
  // The pid file may still hold the pid of the run just stopped; the catcher compares with this to
  // tell a new pid from the old one.
  const std::string old = vn_e2e::slurp(pidfile);
  // Written by the catcher and read by both threads, hence atomic. 0 means that no corosync has
  // been caught.
  std::atomic<pid_t> stopped{0};
  // Runs before the start is given, since corosync has to be stopped before it can answer. It
  // looks about once a millisecond and gives up after 10000 tries, so the join below ends even if
  // no pid appears.
  std::thread catcher([&] {
    for (int k = 0; k < 10000 && !stopped; ++k) {
      const std::string t = vn_e2e::slurp(pidfile);
      pid_t p = std::atoi(t.c_str());
      // p > 1 guards the kill: 0 from an unreadable text would stop the test's own process group,
      // and 1 is init.
      if (!t.empty() && t != old && p > 1 && ::kill(p, SIGSTOP) == 0) stopped = p;
      else ::usleep(1000);
    }
  });
  Cmd s = ctl(3, "start vntpvs -R -a '-m /var/vn/" + id + "/cfg/machine.lst -M \"\"'");
  // Joined before the first ASSERT: a return with the thread still joinable would end the whole
  // test program in std::terminate.
  catcher.join();
  ASSERT_EQ(s.code, 0) << s.out;
  ASSERT_NE(stopped.load(), 0) << "no corosync pid written";
  ::usleep(1000000);
  // EXPECT and not ASSERT from here to the SIGCONT, so that a failed check cannot return and leave
  // corosync stopped.
  EXPECT_EQ(status_of(3, "State:"), "starting") << ctl(3, "status vntpvs -l").out;
  EXPECT_EQ(status_of(3, "Corosync pid:"), std::to_string(stopped.load()));
  EXPECT_EQ(status_of(3, "Members:"), "") << "no cfg handle yet";
  ::kill(stopped.load(), SIGCONT);
  EXPECT_TRUE(vn_e2e::eventually([] { return status_of(3, "State:") == "active"; }, 10000)) << ctl(3, "status vntpvs -l").out;
  ASSERT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
  ASSERT_TRUE(vn_e2e::eventually([] { return rig("start 3 vngpvs").code == 0; }, 15000));
}

// A corosync that an earlier vntpvs left running (it holds corosync's pid file of the node's
// /run) is stopped before the new one starts.
TEST_F(TpvsRig, AnEarlierCorosyncIsStoppedFirst) {
  // Plays the leftover by hand: with vntpvs stopped, a corosync is started on the node's own
  // configuration and its pid written to the pid file, which is where the new vntpvs finds it.
  ctl(3, "stop vngpvs");
  ASSERT_EQ(ctl(3, "stop vntpvs").code, 0);
  ASSERT_TRUE(vn_e2e::eventually([] { return ctl(3, "status vntpvs").out.find("inoperative") != std::string::npos; }, 8000));
  const std::string conf = vn_rig::corosync_conf(vn_rig::dir(), 3);
  const std::string pidfile = node_root(3) + "/var/vn/" + domain() + "/run/vntpvs/corosync.pid";
  // setsid gives corosync a session of its own, and the inner exec leaves no shell between it and
  // the pid that is echoed. The redirections keep it from holding the output that sh collects.
  Cmd old = vn_e2e::sh(vn_rig::cmd("exec 3 setsid sh -c 'exec /usr/sbin/corosync -f -c " + conf +
                                   " >/dev/null 2>&1 </dev/null' & echo $!"));
  const std::string opid = trimmed(old.out);
  ASSERT_FALSE(opid.empty());
  vn_e2e::sh("echo " + opid + " >" + pidfile);
  // Asked of node 1, as node 3 has no vntpvs to ask. It proves that the old corosync really runs
  // in the ring, so its end below is the new vntpvs's doing.
  ASSERT_TRUE(vn_e2e::eventually([] { return status_of(1, "Members:") == "1 2 3"; }, 15000)) << "the old corosync joined";
  ASSERT_EQ(rig("start 3 vntpvs").code, 0);
  EXPECT_TRUE(vn_e2e::eventually([&] { return !vn_e2e::alive(std::atoi(opid.c_str())); }, 6000)) << "the old corosync lives";
  ASSERT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
  EXPECT_NE(trimmed(rig("pidof 3 corosync").out), opid);
  EXPECT_NE(vn_e2e::slurp(node_root(3) + "/var/vn/" + domain() + "/log/vntpvs/vntpvs.log")
                .find("stopping the corosync of an earlier vntpvs, pid " + opid),
            std::string::npos);
  ASSERT_TRUE(vn_e2e::eventually([] { return rig("start 3 vngpvs").code == 0; }, 15000));
}

// On a rig of its own, as it leaves the rig with node 4 stopped: every node's refresh lists
// node 4, which joins, and every long status counts it; then node 4 stops and the others'
// refreshes drop it from their lists without another change of the ring.
TEST_F(TpvsRig, ANodeAddedByRefreshingEveryNode) {
  // Two ring ids serve this case: this one must change when node 4 joins, and the one read after
  // node 4 has left must survive the refreshes.
  const std::string ring = ring_of(1);
  Cmd a = rig("add-node");
  ASSERT_EQ(a.code, 0) << a.out;
  EXPECT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(status_of(i, "Members:"), "1 2 3 4");
    EXPECT_EQ(cmap_value(cmap(i), "nodelist.node.3.nodeid"), "4");
    EXPECT_EQ(status_of(i, "Waiting for restart:"), "");
  }
  EXPECT_NE(ring_of(1), ring) << "node 4 joined the ring";

  ctl(4, "stop vngpvs");
  ASSERT_EQ(ctl(4, "stop vntpvs").code, 0);
  ASSERT_TRUE(vn_e2e::eventually([] { return status_of(1, "Members:") == "1 2 3"; }, 15000)) << status_of(1, "Members:");
  // Read only after node 1 has seen node 4 go, so the change that its leaving makes is not blamed
  // on the refreshes.
  const std::string three = ring_of(1);
  for (int i = 1; i <= 3; ++i) {
    // Removes the ADAPTER lines whose third value is 4. The copy is needed because the redirection
    // empties topology.info before grep could read it.
    ASSERT_EQ(vn_e2e::sh("C=" + cfg(i) + "; cp $C/topology.info $C/topology.four && "
                         "grep -v '^ADAPTER [^ ]* [^ ]* 4 ' $C/topology.four >$C/topology.info && rm $C/topology.four").code, 0);
    Cmd b = build_list(i);
    ASSERT_EQ(b.code, 0) << b.out;
  }
  for (int i = 1; i <= 3; ++i) {
    Cmd f = ctl(i, "refresh vntpvs");
    EXPECT_EQ(f.code, 0) << "node " << i << ": " << f.out;
  }
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("node " + std::to_string(i) + " after node 4 left the lists");
    // The key must vanish: cmap_value gives "" once nodelist.node.3 is gone. The next check makes
    // sure that node 3 kept its place at index 2, so the entry removed was node 4's.
    EXPECT_TRUE(vn_e2e::eventually([&] { return cmap_value(cmap(i), "nodelist.node.3.nodeid").empty(); }, 5000))
        << cmap_value(cmap(i), "nodelist.node.3.nodeid");
    EXPECT_EQ(cmap_value(cmap(i), "nodelist.node.2.nodeid"), "3");
    EXPECT_EQ(status_of(i, "Members:"), "1 2 3");
    EXPECT_EQ(status_of(i, "Waiting for restart:"), "");
    EXPECT_NE(status_of(i, "Last refresh:").find(" reloaded"), std::string::npos) << status_of(i, "Last refresh:");
  }
  EXPECT_EQ(ring_of(1), three) << "a reload changes no membership";
}

}  // namespace
