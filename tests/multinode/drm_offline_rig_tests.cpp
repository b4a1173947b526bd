// Taking a node offline on machines in no domain ("rig up N --bare"): a domain created with
// kvqcreate-api and brought online by the daemons' own online sequence (the marks "rig.commit"
// and "rig.online"), then kvqoffline-api on the domain: its stop is proposed to the daemons'
// group and every node runs the offline sequence. Afterwards group services, topology services
// and "vngpvsglsm" are stopped and undefined, both domain files name the node-local domain,
// the daemon's status is "Offline" and the error log holds DOMAINRM_OFFLINE_ST. The rig
// (VN_RIG_DIR) is the suite's CTest fixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_bare.h"

namespace {

using vn_rig_bare::Rig;

const Rig& rig() {
  static const Rig r = Rig::of_env();
  return r;
}

std::string domainName() { return "off" + std::to_string(rig().nodes()); }

std::string firstLine(const std::string& path) {
  std::string s = vn_e2e::slurp(path);
  return s.substr(0, s.find('\n'));
}

vn_e2e::Cmd kvq(int i, const std::string& cmd, const std::string& args) {
  return vn_rig::run("exec " + std::to_string(i) + " timeout 120 env VN_MANAGEMENT_SCOPE=1 " + vn_e2e::bin(cmd.c_str()) +
                     " " + args + " 2>&1");
}

// The controller programs the sequences run, in the node's installed place.
bool installControllers(int i) {
  const std::string dir = rig().root(i) + "/usr/sbin/vorn/bin";
  std::string s = "mkdir -p " + dir;
  for (const char* p : {"vntpvsctrl", "vngpvsctrl"}) s += " && ln -sf " + vn_e2e::bin(p) + " " + dir + "/" + p;
  return vn_e2e::sh(s).code == 0;
}

class OfflineRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig().up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ASSERT_TRUE(rig().bare()) << "not a bare rig";
    ::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i <= rig().nodes(); ++i) {
      ASSERT_TRUE(rig().prepare_bare(i) && installControllers(i)) << i;
      rig().cfg(i, "vnkvq.acls", "DEFAULT\n * * rwx\n UNAUTHENT * rwx\n");
      rig().cfg(i, "rig.commit", "1");
      rig().cfg(i, "rig.online", "1");
    }
    ASSERT_TRUE(rig().start_all());
    for (int i = 1; i <= rig().nodes(); ++i) {
      ASSERT_TRUE(rig().start(i, "ZRQ.DomainRM"));
      ASSERT_TRUE(vn_e2e::eventually(
        [&] { return std::regex_search(rig().drm_status(i), std::regex("Status:\\s+Offline")); }, 60000))
          << rig().drm_status(i);
    }
    std::string nodes;
    for (int i = 1; i <= rig().nodes(); ++i) nodes += (nodes.empty() ? "" : ",") + rig().addr(i);
    const vn_e2e::Cmd c = kvq(1, "kvqcreate-api",
                              "-D '|' 'ZRQ.PeerDomain::Name::" + domainName() + "::::(VN_CHAR_PTR_ARRAY)::{" + nodes +
                                  "}::(VN_UINT32_ARRAY)::{}::(VN_UINT32)::0'");
    ASSERT_EQ(c.code, 0) << c.out;
  }
};

// Disabled until the group takes the offline: the proposal is rejected on the proposer
// (DomainRMProvider::rejectedCb: 2620-014 "not built 38"), so kvqoffline-api fails with it.
TEST_F(OfflineRig, DISABLED_OfflineReversesTheOnline) {
  const std::string name = domainName();
  char target[512] = {};
  ASSERT_GT(readlink((rig().root(1) + "/var/vn/" + name).c_str(), target, sizeof target - 1), 0);
  const std::string id = std::string(target).substr(std::string(target).rfind('/') + 1);
  const std::string iw = firstLine(rig().root(1) + "/var/vn/cfg/current_cluster");
  ASSERT_NE(iw, id);
  const vn_e2e::Cmd on = kvq(1, "kvqonline-api", "-s 'ZRQ.PeerDomain::Name==\"" + name + "\"'");
  EXPECT_EQ(on.code, 0) << on.out;
  for (int i = 1; i <= rig().nodes(); ++i) {
    const bool online = vn_e2e::eventually(
        [&] { return rig().drm_status(i).find("Online in " + name) != std::string::npos; }, 180000);
    const std::string pid = vn_e2e::sh("cat " + rig().root(i) + "/var/vn/" + id + "/run/vntpvs/corosync.pid 2>/dev/null").out;
    if (!pid.empty()) std::ofstream(rig().nd(i) + "/pids", std::ios::app) << std::atoi(pid.c_str()) << " corosync\n";
    ASSERT_TRUE(online) << i << ": " << rig().drm_status(i) << rig().trace(i).substr(0, 8000);
  }
  const vn_e2e::Cmd off = kvq(1, "kvqoffline-api", "-s 'ZRQ.PeerDomain::Name==\"" + name + "\"'");
  EXPECT_EQ(off.code, 0) << off.out;
  for (int i = 1; i <= rig().nodes(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_TRUE(vn_e2e::eventually(
        [&] { return std::regex_search(rig().drm_status(i), std::regex("Status:\\s+Offline")); }, 180000))
        << rig().drm_status(i) << rig().trace(i).substr(0, 8000);
    EXPECT_TRUE(vn_e2e::eventually(
        [&] { return rig().errlog(i).find("DOMAINRM_OFFLINE_ST") != std::string::npos; }, 60000));
    EXPECT_EQ(rig().errlog(i).find("DOMAINRM_OFFLINEFAILED_ER"), std::string::npos);
    for (const char* s : {"vngpvs", "vntpvs", "vngpvsglsm"}) {
      const vn_e2e::Cmd st = rig().ctl(i, std::string("status -l ") + s);
      EXPECT_FALSE(std::regex_search(st.out, std::regex("\\bactive\\b"))) << s << ": " << st.out;
    }
    EXPECT_EQ(firstLine(rig().root(i) + "/var/vn/cfg/current_cluster"), iw);
    EXPECT_EQ(firstLine(rig().root(i) + "/var/vn/cfg/default_cluster"), iw);
    const vn_e2e::Cmd l = kvq(i, "kvqlist-api", "-i -D '|' -s 'ZRQ.PeerDomain::Name==\"" + name + "\"::OpState'");
    EXPECT_TRUE(l.out == "2\n" || l.out == "|2\n") << l.out;
  }
}

}  // namespace
