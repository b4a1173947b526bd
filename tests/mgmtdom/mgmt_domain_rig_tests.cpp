// A management domain of two rig nodes through kvqd: node 1's broker is the management server
// ("vnkvq.isdd", "vnkvq.mntbl" naming node 2), node 2's a managed node ("vnkvq.mcptbl" naming
// node 1) and the only member of a peer domain of its own. Once they reach each other, node 2's
// peer-domain notification makes its record on the server, and a class only node 2 defines is
// fetched into the server's "rmdefs.rem" and then answers the server's kvqlist-api; the record
// goes offline with node 2's broker and away once node 2 reports no peer domain. The rig
// (VN_RIG_DIR) is brought up by a CTest fixture; without it every case skips.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vn/di.h"
#include "vn_e2e.h"
#include "vn_rig.h"
#include "vn_rig_kvqd.h"

namespace {

using vn_e2e::Cmd;

constexpr int kPort = 7021;  // the "kvq" service inside the nodes
// Node 2's peer domain: an identifier whose first three words carry an internal identifier
// (0x1a2b3c4d, 2, 0x80000001; the fourth 0), in the configuration daemon's form.
const std::string kDomainId = "0nNYfZmI7CSzi0B7K2Zits";
const std::string kDomainName = "mgd";

vn_rig_kvqd::Rig rig_of() {
  vn_rig_kvqd::Rig r;
  r.dir = vn_rig::dir();
  r.script = vn_e2e::source("scripts/rig");
  return r;
}

std::string net(const vn_rig_kvqd::Rig &rig) {
  std::string n = vn_e2e::slurp(rig.dir + "/net");
  while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
  return n;
}
uint32_t addr(const vn_rig_kvqd::Rig &rig, int i) {
  in_addr a{};
  inet_pton(AF_INET, ("10." + net(rig) + ".0." + std::to_string(i)).c_str(), &a);
  return a.s_addr;
}

class MgmtDomainRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vn_rig::up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
    rig_ = rig_of();
    for (int i : {1, 2}) ASSERT_TRUE(prepare(i)) << "node " << i;
  }
  void TearDown() override {
    if (!vn_rig::up()) return;
    for (int i : {1, 2}) rig_.ctl(i, "stop kvqd");
    for (int i : {1, 2})
      vn_e2e::eventually([&] { return !rig_.active(i); }, 20000);
  }

  // Once per node: the "kvq" service, the classes (node 2 also ZRQ.Sensor), the ACL file, the
  // tables of its role and the definition under the node's controller.
  bool prepare(int i) {
    const std::string r = rig_.root(i), nd = rig_.dir + "/n" + std::to_string(i);
    if (access((r + "/mgmtdom.ready").c_str(), F_OK) == 0) return true;
    const std::string services = nd + "/services", port = std::to_string(kPort);
    if (vn_e2e::sh("cp /etc/services " + services + " && printf 'kvq " + port + "/tcp\\nkvq " + port + "/udp\\n' >> " +
                   services).code != 0 ||
        vn_rig::run("exec " + std::to_string(i) + " mount --bind " + services + " /etc/services").code != 0)
      return false;
    if (vn_e2e::sh("mkdir -p " + r + "/usr/sbin/vorn/cfg/rmdefs " + r + "/var/vn/cfg " + r + "/var/vn/IW/run/vq && cp " +
                   vn_e2e::source("classdefs/vn_class_ids") + " " + r + "/usr/sbin/vorn/cfg/vn_class_ids").code != 0)
      return false;
    std::ofstream(r + "/var/vn/cfg/vnkvq.acls") << "DEFAULT\n UNAUTHENT * rw\n";
    std::vector<std::string> classes = {"VN.TestTypes"};
    if (i == 2) classes.push_back("ZRQ.Sensor");
    for (const std::string &c : classes)
      if (vn_e2e::sh(vn_e2e::bin("vqcfg") + " -n " + vn_e2e::source("classdefs/" + c + ".cdefsrc") + " " + r +
                     "/usr/sbin/vorn/cfg/rmdefs/" + c + ".cdef").code != 0)
        return false;
    vn::di::Table t;
    vn::di::OwnedEntry e;
    const int other = i == 1 ? 2 : 1;
    e.node_id = vn_rig_kvqd::Rig::node_id(other);
    e.node_flevel = 16;
    e.names = {"n" + std::to_string(other)};
    e.addrs = {addr(rig_, other)};
    t.add(e);
    if (i == 1) {
      // The server: in no peer domain (no peer-domain table), managing node 2.
      std::ofstream(r + "/var/vn/cfg/vnkvq.isdd") << "\n";
      t.type = vn::di::kManagedNodes;
      if (vn::di::write_table_file(r + "/var/vn/cfg/vnkvq.mntbl", t) != 0) return false;
    } else {
      t.type = vn::di::kControlPoints;
      if (vn::di::write_table_file(r + "/var/vn/cfg/vnkvq.mcptbl", t) != 0) return false;
      // The managed node's own peer domain, of itself alone.
      const std::string d = r + "/var/vn/" + kDomainId + "/cfg";
      std::filesystem::create_directories(d);
      std::ofstream(r + "/var/vn/cfg/current_cluster") << kDomainId << "\n";
      std::ofstream(r + "/var/vn/cfg/clusters") << kDomainId << " " << kDomainName << "\n";
      std::ofstream(d + "/nodedef.cfg") << "2 -------- -------- " << kDomainId << " " << kDomainName << " 2\n";
      vn::di::Table p;
      p.type = vn::di::kPeerNodes;
      vn::di::OwnedEntry self;
      self.node_id = vn_rig_kvqd::Rig::node_id(2);
      self.node_number = 2;
      self.names = {"n2"};
      p.add(self);
      if (vn::di::write_table_file(d + "/vnkvq.srcntbl", p) != 0) return false;
    }
    if (rig_.ctl(i, "add kvqd " + rig_.script + " -a 'node-exec " + nd + " " + vn_e2e::bin("kvqd") +
                        " -d gsi=1' -r no").code != 0)
      return false;
    std::ofstream(r + "/mgmtdom.ready") << "1\n";
    return true;
  }
  Cmd list(int i, const std::string &args) {
    return vn_rig::run("exec " + std::to_string(i) + " " + vn_e2e::bin("kvqlist-api") + " " + args);
  }
  std::string statuses() { return rig_.long_status(1) + "\n---- node 2\n" + rig_.long_status(2); }
  vn_rig_kvqd::Rig rig_;
};

TEST_F(MgmtDomainRig, TheManagedNodesRecordAndClassReachTheServer) {
  const std::string fetched = rig_.root(1) + "/var/vn/IW/cfg/rmdefs.rem/ZRQ.Sensor.cdef";
  std::filesystem::remove(fetched);
  // The managed node is in its peer domain before the server hears from it.
  ASSERT_EQ(rig_.ctl(2, "start kvqd").code, 0);
  ASSERT_TRUE(vn_e2e::eventually([&] { return vn_rig_kvqd::member(rig_.long_status(2)); }, 60000)) << statuses();
  ASSERT_EQ(rig_.ctl(1, "start kvqd").code, 0);
  const std::string record = "Peer domain " + kDomainName + ": 1 members, 1 active";
  ASSERT_TRUE(vn_e2e::eventually([&] { return rig_.long_status(1).find(record) != std::string::npos; }, 60000))
      << statuses();
  ASSERT_TRUE(vn_e2e::eventually([&] { return std::filesystem::exists(fetched); }, 30000)) << statuses();
  // Listed on the server: the fetched class is defined there (its manager runs nowhere), a
  // class no node defines is not.
  Cmd sensor = list(1, "-s ZRQ.Sensor::::Name");
  Cmd program = list(1, "-s ZRQ.Program::::Name");
  EXPECT_EQ(sensor.out.find("not defined"), std::string::npos) << sensor.out;
  EXPECT_NE(sensor.out.find("2610-426"), std::string::npos) << sensor.out;
  EXPECT_NE(program.out.find("2612-010 Resource class ZRQ.Program is not defined"), std::string::npos) << program.out;
  // The managed node's broker stops: the server keeps its membership, offline.
  rig_.ctl(2, "stop kvqd");
  const std::string offline = "Peer domain " + kDomainName + ": 1 members, 0 active";
  EXPECT_TRUE(vn_e2e::eventually([&] { return rig_.long_status(1).find(offline) != std::string::npos; }, 60000))
      << statuses();
  // It comes back in no peer domain: it says so, and the server drops its record.
  ASSERT_TRUE(vn_e2e::eventually([&] { return !rig_.active(2); }, 20000));
  const std::string current = rig_.root(2) + "/var/vn/cfg/current_cluster";
  std::ofstream(current) << "IW\n";
  ASSERT_EQ(rig_.ctl(2, "start kvqd").code, 0);
  const bool dropped = vn_e2e::eventually(
      [&] { return rig_.long_status(1).find("Managed peer domains: 0 (members 0") != std::string::npos; }, 60000);
  std::ofstream(current) << kDomainId << "\n";
  EXPECT_TRUE(dropped) << statuses();
}

}  // namespace
