// vntpvs's dead-man switch (556, 557) and key switch (559) on a rig of 3 or 5 nodes with the
// shared key on, through `sxmctl request vntpvs`. The cases take turns on one rig and leave it
// whole; node 3 takes the faults.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tpvs_rig.h"

namespace {

// Sends one request through sxmctl and returns its exit code and answer. with_text false leaves -x
// out altogether, which is not the same request as an empty text. The text stands in single quotes
// in the shell, so it must not contain one itself.
Cmd req(int i, int code, const std::string& text, bool with_text = true) {
  return ctl(i, "request vntpvs " + std::to_string(code) + (with_text ? " -x '" + text + "'" : ""));
}
std::string protect_log(int i) { return vn_e2e::slurp(node_root(i) + "/var/vn/run/protect.log"); }
std::string log_of(int i) { return vn_e2e::slurp(node_root(i) + "/var/vn/" + domain() + "/log/vntpvs/vntpvs.log"); }
// Counts hits that do not overlap, as the search goes on behind each one. what must not be empty,
// or the position would stay where it is and the loop not end.
int count(const std::string& all, const std::string& what) {
  int n = 0;
  for (size_t p = 0; (p = all.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}
// 0 when no such process runs, since atoi makes 0 of an empty text. Callers that send a signal
// check for that first, because kill with pid 0 reaches the test's own process group.
pid_t pid_of(int i, const char* prog) { return std::atoi(rig("pidof " + std::to_string(i) + " " + prog).out.c_str()); }
void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
// The rig's nodes but one (0: all), as the long status lists members.
std::string members_but(int gone) {
  std::string out;
  // The blank depends on what is already in out and not on i, so leaving out node 1 gives no
  // leading blank. On 5 nodes members_but(3) is "1 2 4 5".
  for (int i = 1; i <= nodes(); ++i)
    if (i != gone) out += (out.empty() ? "" : " ") + std::to_string(i);
  return out;
}

// Fixture of the switch cases: each starts on a whole ring or is skipped. restart is the way back
// for a row that ended node 3's vntpvs; a row that left it running needs only to disarm and wait
// for the members.
class TpvsSwitchRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vn_rig::up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ASSERT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
  }
  // Node i's vntpvs (and gsd, which ends with its corosync) started again.
  static void restart(int i) {
    // The order is the point: gsd must be gone and vntpvs inoperative before the new start, and
    // vngpvs comes last, on a ring that is whole again. Static and void, so cases can call it
    // while ASSERT returns from it.
    ctl(i, "stop vngpvs");
    ASSERT_TRUE(vn_e2e::eventually([&] { return rig("pidof " + std::to_string(i) + " gsd").out.empty(); }, 10000));
    ASSERT_TRUE(vn_e2e::eventually([&] { return ctl(i, "status vntpvs").out.find("inoperative") != std::string::npos; }, 15000));
    ASSERT_TRUE(vn_e2e::eventually([&] { return rig("start " + std::to_string(i) + " vntpvs").code == 0; }, 15000));
    ASSERT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
    ASSERT_TRUE(vn_e2e::eventually([&] { return rig("start " + std::to_string(i) + " vngpvs").code == 0; }, 15000));
  }
};

// Runs on node 2 and causes no fault there, so the armings have no reason to expire; the expiries
// belong to node 3.
TEST_F(TpvsSwitchRig, ArmingAndDisarming) {
  // The rows are one sequence. A good 556 replaces the arming before it, and a refused request
  // must leave the last good one, so the refused rows go on showing "-g 65535000 -e 7000 -h 2".
  // They test the edges: 65535000 is taken, 0 and 65535001 are not, and method 5 is refused
  // between 4 and 6. A second 557 succeeds although nothing is armed.
  struct {
    int code;
    std::string text;
    bool with_text;
    std::string reply;   // "" done, else a piece of sxmctl's answer
    std::string shown;   // the long status's "Switch:" after it
  } rows[] = {
      {556, "-g 5000 -e 5000 -h 1", true, "", "armed -g 5000 -e 5000 -h 1"},
      {556, "-g 5000 -e 5000 -h 2", true, "", "armed -g 5000 -e 5000 -h 2"},
      {556, "-g 5000 -e 5000 -h 3", true, "", "armed -g 5000 -e 5000 -h 3"},
      {556, "-g 5000 -e 5000 -h 4", true, "", "armed -g 5000 -e 5000 -h 4"},
      {556, "-g 5000 -e 5000 -h 6", true, "", "armed -g 5000 -e 5000 -h 6"},
      {556, "-g 5000 -e 5000 -h 100", true, "", "armed -g 5000 -e 5000 -h 100"},
      {556, "-g 65535000 -e 7000 -h 2", true, "", "armed -g 65535000 -e 7000 -h 2"},  // replaces
      {556, "-g 0 -e 5000 -h 1", true, "-g is 1 to 65535000 milliseconds (-9087)", "armed -g 65535000 -e 7000 -h 2"},
      {556, "-g 65535001 -e 5000 -h 1", true, "-g is 1 to 65535000 milliseconds (-9087)", "armed -g 65535000 -e 7000 -h 2"},
      {556, "-g 5000 -h 1", true, "556 takes \"-g G -e E -h H\" (-9087)", "armed -g 65535000 -e 7000 -h 2"},
      {556, "-g 5000 -e 5000 -h 5", true, "-h is 1, 2, 3, 4, 6 or 100 (-9087)", "armed -g 65535000 -e 7000 -h 2"},
      {556, "-g 5000 -e 5000 -h 7", true, "-h is 1, 2, 3, 4, 6 or 100 (-9087)", "armed -g 65535000 -e 7000 -h 2"},
      {556, "-g 5000 -e 5000 -h 1 now", true, "556 takes \"-g G -e E -h H\" (-9087)", "armed -g 65535000 -e 7000 -h 2"},
      {556, "", false, "556 takes \"-g G -e E -h H\" (-9087)", "armed -g 65535000 -e 7000 -h 2"},
      {557, "x", true, "557 takes no text (-9087)", "armed -g 65535000 -e 7000 -h 2"},
      {557, "", false, "", "not armed"},
      {557, "", false, "", "not armed"},
      {558, "", false, "the request is not served by this subsystem (-9129)", "not armed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.code) + " \"" + r.text + "\"");
    Cmd c = req(2, r.code, r.text, r.with_text);
    if (r.reply.empty()) {
      EXPECT_EQ(c.code, 0) << c.out;
    } else {
      EXPECT_EQ(c.code, 1);
      EXPECT_NE(c.out.find(r.reply), std::string::npos) << c.out;
    }
    // Checked after refusals as well: the answer alone would not show that a bad request had
    // disarmed the switch or changed its times.
    EXPECT_EQ(status_of(2, "Switch:"), r.shown);
  }
  // Each method was armed once, yet nothing may have been recorded: arming, replacing and
  // disarming do not set the switch off.
  EXPECT_EQ(protect_log(2), "");
}

// Node 3's switch under each fault, armed critical unless the row says otherwise.
TEST_F(TpvsSwitchRig, Expiry) {
  // Which process gets the fault. Stopping corosync or killing it tests G, stopping vntpvs itself
  // tests E, and the last two are events that must not fire the switch.
  enum How { kStopCorosync, kStopVntpvs, kKillCorosync, kKillSender, kCleanStop };
  // In the rows that are to fire, the limit not under test is 60000, far beyond the fault, so only
  // one of the two can run out: corosync stopped for 4000 is past G 2000, vntpvs stopped for 3500
  // is past E 2000. Stopped for 2000 under G 5000 is the counterpart where nothing may happen.
  // hold_ms 0 with a stopped corosync means that the test does not let it go again.
  struct {
    const char* what;
    std::string arm;  // "" disarmed
    How how;
    int hold_ms;      // how long the fault lasts
    std::string record;  // what protect.log gets ("" nothing)
    bool ends;        // vntpvs ends with exit code 1
  } rows[] = {
      {"corosync stopped past G", "-g 2000 -e 60000 -h 1", kStopCorosync, 4000, "1", false},
      {"corosync stopped for less than G", "-g 5000 -e 60000 -h 1", kStopCorosync, 2000, "", false},
      {"armed non-critical", "-g 2000 -e 60000 -h 100", kStopCorosync, 4000, "", false},
      {"disarmed", "", kStopCorosync, 4000, "", false},
      {"vntpvs stopped past E", "-g 60000 -e 2000 -h 3", kStopVntpvs, 3500, "3", false},
      {"kill -9 of corosync", "-g 2000 -e 60000 -h 2", kKillCorosync, 0, "2", true},
      {"the process that sent 556 killed", "-g 2000 -e 60000 -h 4", kKillSender, 0, "", false},
      {"a clean stop", "-g 2000 -e 2000 -h 1", kCleanStop, 0, "", false},
      {"method 6", "-g 2000 -e 60000 -h 6", kStopCorosync, 0, "6", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // protect.log keeps the records of earlier rows, so a row is judged by what it adds. The pids
    // are read anew because a restart may have replaced both processes.
    const std::string before = protect_log(3);
    const pid_t cpid = pid_of(3, "corosync"), vpid = pid_of(3, "vntpvs");
    ASSERT_GT(cpid, 0);
    ASSERT_GT(vpid, 0);
    if (r.how == kKillSender) {
      // The sender dies while vntpvs keeps the arming.
      Cmd s = vn_e2e::sh("VN_ROOT=" + node_root(3) + " sh -c '" + vn_e2e::bin("sxmctl") + " request vntpvs 556 -x \"" +
                         r.arm + "\"; sleep 60' >/dev/null 2>&1 & echo $!");
      // The shell stays alive in its sleep after sxmctl has returned, so there is still a sender
      // to kill once the arming shows.
      ASSERT_TRUE(vn_e2e::eventually([&] { return status_of(3, "Switch:") == "armed " + r.arm; }, 5000));
      ASSERT_EQ(::kill(std::atoi(s.out.c_str()), SIGKILL), 0);
      // Longer than G 2000, so an arming that fell with its sender would show by now, as a record
      // or as a changed status.
      pause_ms(3000);
      EXPECT_EQ(status_of(3, "Switch:"), "armed " + r.arm);
      // Disarmed here because the continue passes over the common end of the loop.
      ASSERT_EQ(req(3, 557, "", false).code, 0);
      EXPECT_EQ(protect_log(3), before);
      continue;
    }
    if (!r.arm.empty()) {
      ASSERT_EQ(req(3, 556, r.arm).code, 0);
    }
    // Taken before the signal, so hold_ms counts from the fault itself and contains the look at
    // 1300 ms below; two pauses one after the other would add up to more.
    const auto t0 = std::chrono::steady_clock::now();
    if (r.how == kStopCorosync || r.how == kStopVntpvs) {
      ::kill(r.how == kStopCorosync ? cpid : vpid, SIGSTOP);
      if (r.hold_ms == 0) {
        // Method 6: the switch's kill ends the stopped corosync.
        EXPECT_TRUE(vn_e2e::eventually([&] { return !vn_e2e::alive(cpid); }, 6000)) << "corosync lives";
      } else {
        // A look at 1300 ms, well before G 2000, shows that the switch waits its time; without it,
        // one that fired at once would pass the later check too.
        if (r.record != "" && r.how == kStopCorosync) {
          pause_ms(1300);
          EXPECT_EQ(protect_log(3), before) << "fired before G";
        }
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(r.hold_ms));
        ::kill(r.how == kStopCorosync ? cpid : vpid, SIGCONT);
      }
    } else if (r.how == kKillCorosync) {
      ::kill(cpid, SIGKILL);
      // Half of G 2000: an armed vntpvs outlives its corosync until G has passed, and only then
      // records and ends.
      pause_ms(1000);
      EXPECT_TRUE(vn_e2e::alive(vpid)) << "vntpvs ended before G";
    } else if (r.how == kCleanStop) {
      ASSERT_EQ(ctl(3, "stop vntpvs").code, 0);
      EXPECT_TRUE(vn_e2e::eventually([&] { return !vn_e2e::alive(vpid); }, 6000));
      // Beyond both limits of 2000, so a switch that was still armed somewhere after the stop
      // would have fired by now.
      pause_ms(2500);
    }
    if (r.record.empty()) {
      pause_ms(1000);
      EXPECT_EQ(protect_log(3), before);
    } else {
      EXPECT_TRUE(vn_e2e::eventually([&] { return protect_log(3) != before; }, 5000));
      // Time for a second record to appear; the count below must still be one line.
      pause_ms(1500);  // once per arming
      // Only the part added in this row. Its first word is the method that was carried out, so "-h
      // 2" must give a line that begins with "2 ".
      const std::string added = protect_log(3).substr(before.size());
      EXPECT_EQ(count(added, "\n"), 1) << added;
      EXPECT_EQ(added.substr(0, added.find(' ')), r.record) << added;
    }
    const std::string l = log_of(3);
    // Method 100 runs out like the others, and the status says "expired", but it leaves a line in
    // vntpvs's log instead of a record in protect.log.
    if (r.arm.find("-h 100") != std::string::npos) {
      EXPECT_NE(l.find("non-critical: nothing done"), std::string::npos);
      EXPECT_EQ(status_of(3, "Switch:"), "expired " + r.arm);
    }
    if (r.how == kCleanStop) {
      EXPECT_NE(l.rfind("dead-man switch disarmed: vntpvs stops"), std::string::npos) << l;
    }
    // The pid in the searched text ties the exit code to this row's vntpvs. Node 1 is asked for
    // the members because the others must carry on as a ring without node 3.
    if (r.ends) {
      EXPECT_TRUE(vn_e2e::eventually([&] { return !vn_e2e::alive(vpid); }, 6000)) << "vntpvs lives";
      EXPECT_TRUE(vn_e2e::eventually(
          [&] {
            return vn_e2e::slurp(node_root(3) + "/var/vn/sxm/sxmmstr.log")
                       .find("vntpvs (pid " + std::to_string(vpid) + ") ended with exit code 1") != std::string::npos;
          },
          3000));
      EXPECT_TRUE(vn_e2e::eventually([] { return status_of(1, "Members:") == members_but(3); }, 10000)) << "the ring goes on";
      EXPECT_TRUE(vn_e2e::eventually([] { return rig("pidof 3 gsd").out.empty(); }, 10000)) << "gsd ends with corosync";
    }
    // With vntpvs gone there is nothing to disarm and the node has to be started. Otherwise the
    // arming is taken back first, so that it cannot fire in the next row, and the members are
    // awaited, since a corosync stopped for longer than the token may have dropped out.
    if (r.ends || r.how == kCleanStop) {
      restart(3);
    } else {
      req(3, 557, "", false);
      ASSERT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
    }
  }
}

// The knet key files of every node, as the key-file writer leaves them: names of keys written
// by the test ("" removes the file).
void write_knet(const std::vector<std::string>& names) {
  // The order of names is the numbering: the first 256 bytes are "key 1", the next "key 2". The
  // file is put together under another name, given mode 0600 and then renamed, so vntpvs cannot
  // read it half written or with the wrong mode.
  for (int i = 1; i <= nodes(); ++i) {
    const std::string kf = cfg(i) + "/vn_cssk.kf.knet";
    std::string files;
    for (const auto& n : names) files += " " + vn_rig::dir() + "/" + n;
    Cmd c = vn_e2e::sh(names.empty() ? "rm -f " + kf : "cat" + files + " >" + kf + ".new && chmod 0600 " + kf + ".new && mv " + kf + ".new " + kf);
    ASSERT_EQ(c.code, 0) << c.out;
  }
}
// Summed over all nodes, because the key switch's claim is about the cluster: one reload on one
// node may be all it takes. Only differences between two calls mean anything, as the logs also
// hold earlier reloads.
int reloads() {
  int n = 0;
  for (int i = 1; i <= nodes(); ++i) n += count(log_of(i), ", reloaded\n");
  return n;
}

// An update, an enable and a disable, each approved and rejected after phase 1 and after phase
// 2, every phase sent to every node in turn as the domain daemon does. The test's keys: "authkey"
// the rig's, "keyA", "keyB" new ones. Phase 2's first reload switches every node at once; a
// rejection after phase 2 has nothing staged on the other nodes, so each node's reload takes the
// ring back a node at a time (the ring parts until the last one).
TEST_F(TpvsSwitchRig, KeySwitchOverEveryPhase) {
  ASSERT_EQ(vn_e2e::sh("cd " + vn_rig::dir() + " && head -c 256 /dev/urandom >keyA && head -c 256 /dev/urandom >keyB").code, 0);
  using V = std::vector<std::string>;
  // Stands for a count that depends on the rig's size: 3 or 5 reloads, one a node.
  constexpr int kEvery = -1;
  struct Step {
    const char* what;
    V knet;           // the knet key file before the request
    std::string req;  // on every node
    // Expected on each node once the request has reached them all. In every step the first number
    // of req is the key expected to run: 0 none, 1 the first of the file, 2 the second.
    std::string staged, running, cipher;
    int reloads;      // of all nodes together (kEvery: one a node)
  };
  // The changes form a chain, each starting from the key the one before left: authkey to keyA, two
  // rejected updates back to keyA, off, two rejected enables, authkey on, two rejected disables.
  // So the rig ends with its own key. "key 1" and "key 2" are places in the file, not keys: in
  // phase 3 of the first change keyA moves from second to first, and the running key changes its
  // name without a reload.
  struct Change {
    const char* what;
    bool approved;
    std::vector<Step> steps;
  } changes[] = {
      {"update approved", true,
       {{"phase 1", {"authkey", "keyA"}, "1 3", "key 2", "key 1", "aes256", 0},
        {"phase 2", {"authkey", "keyA"}, "2 3", "key 2", "key 2", "aes256", 1},
        {"phase 3", {"keyA"}, "1 1", "key 1", "key 1", "aes256", 0}}},
      {"update rejected after phase 1", false,
       {{"phase 1", {"keyA", "keyB"}, "1 3", "key 2", "key 1", "aes256", 0},
        {"phase 0", {"keyA"}, "1 1", "key 1", "key 1", "aes256", 0}}},
      {"update rejected after phase 2", false,
       {{"phase 1", {"keyA", "keyB"}, "1 3", "key 2", "key 1", "aes256", 0},
        {"phase 2", {"keyA", "keyB"}, "2 3", "key 2", "key 2", "aes256", 1},
        {"phase 0", {"keyA"}, "1 1", "key 1", "key 1", "aes256", kEvery}}},
      {"disable approved", true,
       {{"phase 1", {"keyA"}, "1 3", "none", "key 1", "aes256", 0},
        {"phase 2", {"keyA"}, "0 3", "none", "none", "none", 1},
        {"phase 3", {"keyA"}, "0 0", "none", "none", "none", 0}}},
      {"enable rejected after phase 1", false,
       {{"phase 1", {"keyB"}, "0 3", "key 1", "none", "none", 0},
        {"phase 0", {}, "0 0", "none", "none", "none", 0}}},
      {"enable rejected after phase 2", false,
       {{"phase 1", {"keyB"}, "0 3", "key 1", "none", "none", 0},
        {"phase 2", {"keyB"}, "1 3", "key 1", "key 1", "aes256", 1},
        {"phase 0", {}, "0 0", "none", "none", "none", kEvery}}},
      {"enable approved", true,
       {{"phase 1", {"authkey"}, "0 3", "key 1", "none", "none", 0},
        {"phase 2", {"authkey"}, "1 3", "key 1", "key 1", "aes256", 1},
        {"phase 3", {"authkey"}, "1 1", "key 1", "key 1", "aes256", 0}}},
      {"disable rejected after phase 1", false,
       {{"phase 1", {"authkey"}, "1 3", "none", "key 1", "aes256", 0},
        {"phase 0", {"authkey"}, "1 1", "key 1", "key 1", "aes256", 0}}},
      {"disable rejected after phase 2", false,
       {{"phase 1", {"authkey"}, "1 3", "none", "key 1", "aes256", 0},
        {"phase 2", {"authkey"}, "0 3", "none", "none", "none", 1},
        {"phase 0", {"authkey"}, "1 1", "key 1", "key 1", "aes256", kEvery}}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    const std::string ring = ring_of(1);
    for (const Step& st : c.steps) {
      SCOPED_TRACE(st.what);
      // All nodes have the new file before the first request goes out, since a request given to
      // one node may switch the others too.
      write_knet(st.knet);
      const int before = reloads();
      for (int i = 1; i <= nodes(); ++i) {
        Cmd r = req(i, 559, st.req);
        EXPECT_EQ(r.code, 0) << "node " << i << ": " << r.out;
      }
      // "phase 2" goes to each node, yet only one reload may be counted in total: the requests
      // after the first find the switch already made. After a rejected phase 2 each node reloads
      // for itself, so 3 nodes give 3.
      EXPECT_EQ(reloads() - before, st.reloads == kEvery ? nodes() : st.reloads);
      for (int i = 1; i <= nodes(); ++i) {
        SCOPED_TRACE("node " + std::to_string(i));
        EXPECT_TRUE(vn_e2e::eventually([&] { return status_of(i, "Key running:") == st.running; }, 5000))
            << status_of(i, "Key running:");
        EXPECT_EQ(status_of(i, "Key staged:"), st.staged);
        EXPECT_TRUE(vn_e2e::eventually([&] { return cmap_value(cmap(i), "totem.crypto_cipher") == st.cipher; }, 5000))
            << cmap_value(cmap(i), "totem.crypto_cipher");
        // Read once without waiting, so a node that dropped out during an approved change is not
        // given time to return. Rejected changes are left out here because going back node by node
        // may part the ring.
        if (c.approved) {
          EXPECT_EQ(status_of(i, "Members:"), members_but(0));
        }
      }
      ASSERT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
    }
    // The same ring id from before phase 1 to after phase 3 shows that no node left in between,
    // not even between two checks of the members.
    if (c.approved) {
      EXPECT_EQ(ring_of(1), ring) << "the membership changed";
    }
    ASSERT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
  }
}

// Requests and files the key switch refuses: the reply says why and nothing changes.
TEST_F(TpvsSwitchRig, KeySwitchRefusals) {
  // Everything happens on node 2, whose knet file holds one key here. conf and the authkey beside
  // it are what corosync would be given, so they are the files to watch for a change.
  const std::string kf = cfg(2) + "/vn_cssk.kf.knet";
  const std::string conf = vn_rig::corosync_conf(vn_rig::dir(), 2);
  const std::string authkey = conf.substr(0, conf.rfind('/')) + "/authkey";
  // The first three rows leave the file alone and send a request that does not suit it or is
  // malformed; the last two send a good "1 1" against a file one byte short or readable by others.
  struct {
    const char* what;
    std::string fault;  // shell, on node 2's knet file
    std::string text;
    std::string reply;
  } rows[] = {
      {"\"2 3\" with one key", "true", "2 3", "the knet key file has no key 2 (-9087)"},
      {"\"3 1\"", "true", "3 1", "559 takes \"S A\": S 0, 1 or 2, A 0, 1 or 3 (-9087)"},
      {"\"x\"", "true", "x", "559 takes \"S A\": S 0, 1 or 2, A 0, 1 or 3 (-9087)"},
      {"a 255-byte key file", "head -c 255 /dev/urandom >" + kf, "1 1", "a knet key file holds 256 or 512 bytes (-9087)"},
      {"a key file of mode 0644", "chmod 0644 " + kf, "1 1", "not a regular file of root with mode 0600 (-9087)"},
  };
  // Taken once for all rows: since each refusal must change nothing, the same contents hold from
  // the first row to the last.
  const std::string c0 = vn_e2e::slurp(conf), k0 = vn_e2e::slurp(authkey);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(vn_e2e::sh("cp " + kf + " " + kf + ".ok && " + r.fault).code, 0);
    const int before = reloads();
    Cmd c = req(2, 559, r.text);
    EXPECT_EQ(c.code, 1);
    EXPECT_NE(c.out.find(r.reply), std::string::npos) << c.out;
    EXPECT_EQ(vn_e2e::slurp(conf), c0);
    EXPECT_EQ(vn_e2e::slurp(authkey), k0);
    EXPECT_EQ(reloads(), before);
    // Put back before the status is read, so the answers below are about the key vntpvs holds and
    // not about the broken file. "key 1" for both also shows that the refused "2 3" staged
    // nothing.
    ASSERT_EQ(vn_e2e::sh("mv " + kf + ".ok " + kf + " && chmod 0600 " + kf).code, 0);
    EXPECT_EQ(status_of(2, "Key running:"), "key 1");
    EXPECT_EQ(status_of(2, "Key staged:"), "key 1");
  }
}

// Node 3 stops during an update and starts again with the old key (the first of its knet file)
// after the others settled on the new one: it stays out of the ring until its knet file holds
// the new key and "1 1" reaches it.
TEST_F(TpvsSwitchRig, ANodeStoppedDuringAnUpdateRejoinsOnceSettled) {
  ASSERT_EQ(vn_e2e::sh("cd " + vn_rig::dir() + " && head -c 256 /dev/urandom >keyC").code, 0);
  // Node 3 gets this file too and keeps it while it is down. Its first key is the old one, and
  // that decides which key it starts with later.
  write_knet({"authkey", "keyC"});
  for (int i = 1; i <= nodes(); ++i) ASSERT_EQ(req(i, 559, "1 3").code, 0);
  ctl(3, "stop vngpvs");
  ASSERT_EQ(ctl(3, "stop vntpvs").code, 0);
  ASSERT_TRUE(vn_e2e::eventually([] { return ctl(3, "status vntpvs").out.find("inoperative") != std::string::npos; }, 8000));
  // Phase 2 and the settling go round node 3, and each finishes on all the others before the next
  // begins, as in a change where every node is up.
  for (int i = 1; i <= nodes(); ++i) {
    if (i != 3) {
      ASSERT_EQ(req(i, 559, "2 3").code, 0);
    }
  }
  for (int i = 1; i <= nodes(); ++i) {
    if (i != 3) {
      // cp writes into the existing file, which keeps its mode 0600; the key file would be refused
      // with another.
      ASSERT_EQ(vn_e2e::sh("cp " + vn_rig::dir() + "/keyC " + cfg(i) + "/vn_cssk.kf.knet").code, 0);
    }
  }
  for (int i = 1; i <= nodes(); ++i) {
    if (i != 3) {
      ASSERT_EQ(req(i, 559, "1 1").code, 0);
    }
  }
  ASSERT_EQ(rig("start 3 vntpvs").code, 0);
  // "active" says only that its corosync answers, not that it has found the others; the member
  // lists below tell that.
  ASSERT_TRUE(vn_e2e::eventually([] { return status_of(3, "State:") == "active"; }, 10000));
  // Time in which node 3 could join if the keys did let it; read at once, the lists would prove
  // nothing.
  pause_ms(3000);
  // Both sides are asked: the others go on without node 3, and node 3 forms a ring of its own with
  // the old key.
  EXPECT_EQ(status_of(1, "Members:"), members_but(3));
  EXPECT_EQ(status_of(3, "Members:"), "3");
  EXPECT_EQ(status_of(3, "Key running:"), "key 1");  // the old key, first of its file
  ASSERT_EQ(vn_e2e::sh("cp " + vn_rig::dir() + "/keyC " + cfg(3) + "/vn_cssk.kf.knet").code, 0);
  Cmd r = req(3, 559, "1 1");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
  // The same words as before the new file, but another key: the first place of node 3's file now
  // holds keyC, and the joined ring is the proof that it runs.
  EXPECT_EQ(status_of(3, "Key running:"), "key 1");
  EXPECT_EQ(status_of(3, "Key staged:"), "key 1");
  ASSERT_TRUE(vn_e2e::eventually([] { return rig("start 3 vngpvs").code == 0; }, 15000));
  // The rig's own key again, as an approved update.
  write_knet({"keyC", "authkey"});
  // The outer loop is over the steps, so all nodes have the new key staged before the first one is
  // told to switch to it.
  for (const char* step : {"1 3", "2 3"})
    for (int i = 1; i <= nodes(); ++i) ASSERT_EQ(req(i, 559, step).code, 0);
  // Now authkey moves from second place to the only one, and "1 1" settles on it. The case ends
  // with the key file the rig began with.
  write_knet({"authkey"});
  for (int i = 1; i <= nodes(); ++i) ASSERT_EQ(req(i, 559, "1 1").code, 0);
  EXPECT_TRUE(vn_e2e::eventually(all_joined, 30000)) << ctl(1, "status vntpvs -l").out;
}

}  // namespace
