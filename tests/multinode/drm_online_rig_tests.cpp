// Bringing a created domain online on machines in no domain ("rig up N --bare"): node 1 creates
// the domain with kvqcreate-api (every machine marked for whole creations, "rig.commit"), then
// kvqonline-api on node 1 brings every node online through StartNode. The daemons run their own
// online sequence (the mark "/var/vn/cfg/rig.online"). Each node then shows the sequence's
// status texts in its trace, corosync's membership names every node, vntpvs and gsd are
// active, kvqd is a member of the broker's group and lists every node, the domain resource is
// online, both domain files name the domain, and every daemon is in one "ZRQ.DomainRM" group. The rig (VN_RIG_DIR) is the suite's CTest fixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_bare.h"

namespace {

using vn_rig_bare::Rig;

const Rig& rig() {
  static const Rig r = Rig::of_env();
  return r;
}

std::string domainName() { return "onl" + std::to_string(rig().nodes()); }

// The identifier the domain's name links to on node i, "" without the link.
std::string idOf(int i, const std::string& name) {
  char target[512] = {};
  const ssize_t n = readlink((rig().root(i) + "/var/vn/" + name).c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  const std::string t(target);
  return t.substr(t.rfind('/') + 1);
}

// The node ids corosync's membership on node i holds as joined.
std::set<int> joined(int i) {
  const std::string out = vn_rig::run("exec " + std::to_string(i) + " corosync-cmapctl -b runtime.members").out;
  std::set<int> ids;
  static const std::regex member("runtime\\.members\\.([0-9]+)\\.status \\(str\\) = joined");
  for (std::sregex_iterator it(out.begin(), out.end(), member), end; it != end; ++it) ids.insert(std::stoi((*it)[1]));
  return ids;
}

std::string firstLine(const std::string& path) {
  std::string s = vn_e2e::slurp(path);
  return s.substr(0, s.find('\n'));
}

vn_e2e::Cmd kvq(int i, const std::string& cmd, const std::string& args) {
  // A client that waits on a broker without the manager would hang the suite.
  return vn_rig::run("exec " + std::to_string(i) + " timeout 120 env VN_MANAGEMENT_SCOPE=1 " + vn_e2e::bin(cmd.c_str()) + " " + args +
                     " 2>&1");
}

class OnlineRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rig().up()) return;
    ::signal(SIGPIPE, SIG_IGN);
    ready_ = rig().bare();
    for (int i = 1; ready_ && i <= rig().nodes(); ++i) {
      ready_ = rig().prepare_bare(i) && installControllers(i);
      rig().cfg(i, "vnkvq.acls", "DEFAULT\n * * rwx\n UNAUTHENT * rwx\n");
      rig().cfg(i, "rig.commit", "1");
      rig().cfg(i, "rig.online", "1");
    }
    ready_ = ready_ && rig().start_all();
    for (int i = 1; ready_ && i <= rig().nodes(); ++i) ready_ = startDaemon(i);
    if (!ready_) return;
    std::string nodes;
    for (int i = 1; i <= rig().nodes(); ++i) nodes += (nodes.empty() ? "" : ",") + rig().addr(i);
    const vn_e2e::Cmd c = kvq(1, "kvqcreate-api",
                              "-D '|' 'ZRQ.PeerDomain::Name::" + domainName() + "::::(VN_CHAR_PTR_ARRAY)::{" + nodes +
                                  "}::(VN_UINT32_ARRAY)::{}::(VN_UINT32)::0'");
    created_ = c.code == 0 ? "" : c.out;
  }
  void SetUp() override {
    if (!rig().up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ASSERT_TRUE(rig().bare()) << "not a bare rig";
    ASSERT_TRUE(ready_) << rig().pictures(rig().all_nodes());
    ASSERT_EQ(created_, "") << "kvqcreate-api";
  }
  static bool startDaemon(int i) {
    return rig().start(i, "ZRQ.DomainRM") &&
           vn_e2e::eventually([&] { return rig().drm_status(i).find("Offline") != std::string::npos; }, 60000);
  }
  // The controller programs the online sequence runs, in the node's installed place.
  static bool installControllers(int i) {
    const std::string dir = rig().root(i) + "/usr/sbin/vorn/bin";
    std::string s = "mkdir -p " + dir;
    for (const char* p : {"vntpvsctrl", "vngpvsctrl"}) s += " && ln -sf " + vn_e2e::bin(p) + " " + dir + "/" + p;
    return vn_e2e::sh(s).code == 0;
  }
  static inline bool ready_ = false;
  static inline std::string created_ = "not run";
};

// The status texts of the sequence, in its order (each set once at least).
const char* const kSteps[] = {
    "Pending Online %s: begin",
    "Pending Online %s: stopping Topology/Group Services subsystems",
    "Checking the validity of NodeId",
    "Pending Online %s: configuring Topology/Group Services subsystems",
    "Pending Online %s: starting Topology/Group Services subsystems",
    "Pending Online %s: connecting to Group Services",
    "Pending Online %s: stopping KVQ daemon",
    "Pending Online %s: cleaning up connection to KVQ daemon",
    "Pending Online %s: deleting RCCPs",
    "Pending Online %s: configuring DomainRM environment",
    "Pending Online %s: starting KVQ daemon",
    "Pending Online %s: connecting to KVQ daemon",
    "Pending Online %s: joining DomainRM group",
    "Online in %s, security disabled",
};

TEST_F(OnlineRig, OneRequestBringsEveryNodeOnline) {
  const std::string name = domainName(), id = idOf(1, name);
  ASSERT_FALSE(id.empty());
  const vn_e2e::Cmd c = kvq(1, "kvqonline-api", "-s 'ZRQ.PeerDomain::Name==\"" + name + "\"'");
  EXPECT_EQ(c.code, 0) << c.out;
  std::set<int> everyone;
  for (int i = 1; i <= rig().nodes(); ++i) everyone.insert(i);
  for (int i = 1; i <= rig().nodes(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const bool online = vn_e2e::eventually(
        [&] { return rig().drm_status(i).find("Online in " + name) != std::string::npos; }, 180000);
    // A corosync that the rig's end has to kill leaves segments only the pid names.
    const std::string pid = vn_e2e::sh("cat " + rig().root(i) + "/var/vn/" + id + "/run/vntpvs/corosync.pid 2>/dev/null").out;
    if (!pid.empty()) std::ofstream(rig().nd(i) + "/pids", std::ios::app) << std::atoi(pid.c_str()) << " corosync\n";
    ASSERT_TRUE(online) << rig().drm_status(i) << rig().trace(i);
  }
  for (int i = 1; i <= rig().nodes(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const std::string tr = rig().trace(i);
    size_t at = 0;
    for (const char* step : kSteps) {
      char text[256];
      std::snprintf(text, sizeof text, step, name.c_str());
      const size_t found = tr.find(text, at);
      EXPECT_NE(found, std::string::npos) << "status \"" << text << "\" in order";
      if (found != std::string::npos) at = found;
    }
    EXPECT_TRUE(vn_e2e::eventually([&] { return joined(i) == everyone; }, 60000)) << "corosync's members";
    EXPECT_NE(rig().ctl(i, "status -l vntpvs").out.find("active"), std::string::npos);
    EXPECT_NE(rig().ctl(i, "status -l vngpvs").out.find("active"), std::string::npos);
    const std::string ls = rig().ctl(i, "status -l kvqd").out;
    EXPECT_NE(ls.find("Daemon is a member of the peer domain"), std::string::npos) << ls;
    const std::string ds = rig().ctl(i, "request kvqd 262").out;
    for (int j = 1; j <= rig().nodes(); ++j) EXPECT_NE(ds.find(rig().addr(j)), std::string::npos) << j << ": " << ds;
    EXPECT_EQ(firstLine(rig().root(i) + "/var/vn/cfg/current_cluster"), id);
    EXPECT_EQ(firstLine(rig().root(i) + "/var/vn/cfg/default_cluster"), id);
    // The node's one domain resource (a selection by Name finds none on the node's scope); the
    // broker's connection to the daemon comes up again after the sequence ends.
    vn_e2e::Cmd l;
    EXPECT_TRUE(vn_e2e::eventually(
        [&] {
          l = kvq(i, "kvqlist-api", "-i -D '|' -s 'ZRQ.PeerDomain::::OpState'");
          return l.out == "1\n" || l.out == "|1\n";
        },
        60000))
        << l.out;
  }
  // Every daemon in one "ZRQ.DomainRM" group, and none restarted: gsd starts once corosync's
  // ring has settled, so no node makes an incarnation of its own that a merge later dissolves.
  for (int i = 1; i <= rig().nodes(); ++i) {
    EXPECT_TRUE(vn_e2e::eventually([&] { return rig().providers(i) == rig().nodes(); }, 60000))
        << i << ": providers of ZRQ.DomainRM\n" << rig().drm_status(i);
    const std::string log = vn_e2e::slurp(rig().root(i) + "/var/vn/sxm/sxmmstr.log");
    size_t starts = 0;
    for (size_t at = log.find("started ZRQ.DomainRM"); at != std::string::npos; at = log.find("started ZRQ.DomainRM", at + 1))
      ++starts;
    EXPECT_EQ(starts, 1u) << i << ": the daemon restarted\n" << log;
  }
}

}  // namespace
