// kvqd as the management server of a managed node on the rig: node 1's kvqd has node 2 in its
// managed-node table ("m2") and the keys of its trusted host list; on node 2 a DD/MN client of
// the messaging library stands in for the managed node's broker. Whether the two talk follows
// the keys each holds of the other and the policies: kvqd's long status counts the managed
// nodes reachable and the bad packets, the client reports its events. The rig (VN_RIG_DIR) is
// brought up by a CTest fixture; without it every case skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vn/di.h"
#include "vn/sec_thl.h"
#include "vn_e2e.h"
#include "vn_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using vn_e2e::Cmd;

constexpr int kPort = 7021;  // the "kvq" service inside the nodes

std::string rig_dir() { return vn_rig::dir(); }
std::string root(int i) { return rig_dir() + "/n" + std::to_string(i) + "/root"; }
std::string net() {
  std::string n = vn_e2e::slurp(rig_dir() + "/net");
  while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
  return n;
}
std::string addr(int i) { return "10." + net() + ".0." + std::to_string(i); }
Cmd ctl(int i, const std::string& args) {
  return vn_e2e::sh("VN_ROOT=" + root(i) + " " + vn_e2e::bin("sxmctl") + " " + args);
}

// The client on node 2, its output in a file; it reads its input until the pipe closes.
class Client : public vn_rig::Program {
 public:
  explicit Client(const std::vector<std::string>& args)
      : Program(2, vn_e2e::bin("prmddprobe"), args, rig_dir() + "/ddclient." + std::to_string(getpid())) {}
};

int reachable(const std::string& ls) {
  std::smatch m;
  static const std::regex r("DD/MN nodes added, ([0-9]+) reachable");
  return std::regex_search(ls, m, r) ? std::atoi(m[1].str().c_str()) : -1;
}
int bad_packets(const std::string& ls) {
  std::smatch m;
  static const std::regex r("PRM_BADMSG errs += +([0-9]+)");
  return std::regex_search(ls, m, r) ? std::atoi(m[1].str().c_str()) : -1;
}

class KvqdPeerRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vn_rig::up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ::signal(SIGPIPE, SIG_IGN);
    keys_ = rig_dir() + "/kvqdkeys";
    if (access((keys_ + "/9.pvt").c_str(), F_OK) != 0) {
      std::filesystem::create_directories(keys_);
      ASSERT_EQ(vn_e2e::sh(vn_e2e::bin("prmddprobe") + " -G " + keys_ + " 1 2 9").code, 0);
    }
    prepare();
  }
  void TearDown() override {
    if (!keys_.empty() && vn_rig::up()) {
      ctl(1, "stop kvqd");
      vn_e2e::eventually([] { return ctl(1, "status kvqd").out.find("active") == std::string::npos; }, 20000);
    }
  }

  // Node 1: the "kvq" service (a services file of its own, bound over the node's view only),
  // node identifier 1, a class, an ACL file, the managed-node table and its own key pair.
  void prepare() {
    const std::string r = root(1), nd = rig_dir() + "/n1";
    if (access((r + "/kvqd.ready").c_str(), F_OK) == 0) return;
    const std::string services = nd + "/services";
    const std::string port = std::to_string(kPort);
    ASSERT_EQ(vn_e2e::sh("cp /etc/services " + services + " && printf 'kvq " + port + "/tcp\\nkvq " + port +
                         "/udp\\n' >> " + services)
                  .code,
              0);
    ASSERT_EQ(vn_rig::run("exec 1 mount --bind " + services + " /etc/services").code, 0);
    ASSERT_EQ(vn_e2e::sh("mkdir -p " + r + "/usr/sbin/vorn/cfg/rmdefs " + r + "/var/vn/cfg " + r +
                         "/var/vn/IW/run/vq && cp " + vn_e2e::source("classdefs/vn_class_ids") + " " + r +
                         "/usr/sbin/vorn/cfg/vn_class_ids")
                  .code,
              0);
    std::ofstream(r + "/var/vn/cfg/vnkvq.acls") << "DEFAULT\n UNAUTHENT * rw\n";
    std::ofstream(r + "/var/vn/cfg/vn_node_id") << "0x0000000000000001\n";
    std::ofstream(r + "/var/vn/cfg/vnkvq.isdd") << "\n";
    ASSERT_EQ(vn_e2e::sh(vn_e2e::bin("vqcfg") + " -n " + vn_e2e::source("classdefs/VN.TestTypes.cdefsrc") + " " + r +
                         "/usr/sbin/vorn/cfg/rmdefs/VN.TestTypes.cdef")
                  .code,
              0);
    vn::di::Table t;
    t.type = vn::di::kManagedNodes;
    vn::di::OwnedEntry e;
    e.node_id = 2;
    e.node_flevel = 16;
    e.names = {"m2"};
    in_addr a{};
    inet_pton(AF_INET, addr(2).c_str(), &a);
    e.addrs = {a.s_addr};
    t.add(e);
    ASSERT_EQ(vn::di::write_table_file(r + "/var/vn/cfg/vnkvq.mntbl", t), 0);
    std::filesystem::copy_file(keys_ + "/1.pvt", r + "/var/vn/cfg/vn_has.qkf",
                               std::filesystem::copy_options::overwrite_existing);
    chmod((r + "/var/vn/cfg/vn_has.qkf").c_str(), 0400);
    std::ofstream(r + "/kvqd.ready") << "1\n";
  }
  // kvqd's trusted host list: m2 with its own key, the stranger's, or not listed.
  void kvqd_sees(const std::string& which) {
    const std::string thl = root(1) + "/var/vn/cfg/vn_has.thl";
    std::filesystem::remove(thl);
    if (which == "none") return;
    std::string tok = vn_e2e::slurp(keys_ + "/" + (which == "right" ? "2" : "9") + ".pub");
    setenv("VN_ROOT", root(1).c_str(), 1);
    sec_buffer_desc b{static_cast<int32_t>(tok.size()), tok.data()};
    ASSERT_EQ(sec_store_host_token("m2", &b), 0);
    unsetenv("VN_ROOT");
  }
  // The client's copy of kvqd's public key.
  void client_sees(const std::string& which) {
    std::string to = keys_ + "/2-sees-1.pub";
    std::filesystem::remove(to);
    if (which == "none") return;
    std::filesystem::copy_file(keys_ + "/" + (which == "right" ? "1" : "9") + ".pub", to);
  }
  void start_kvqd(const std::string& options) {
    // The last one may still be on its way out: its definition goes once it has ended.
    ASSERT_TRUE(vn_e2e::eventually(
        [] {
          Cmd r = ctl(1, "remove kvqd");
          return r.code == 0 || r.out.find("(-9011)") != std::string::npos;
        },
        20000))
        << ctl(1, "status kvqd").out;
    const std::string nd = rig_dir() + "/n1";
    Cmd a = ctl(1, "add kvqd " + vn_e2e::source("scripts/rig") + " -a 'node-exec " + nd + " " + vn_e2e::bin("kvqd") +
                       (options.empty() ? "" : " " + options) + "' -r no");
    ASSERT_EQ(a.code, 0) << a.out;
    ASSERT_EQ(ctl(1, "start kvqd").code, 0);
    ASSERT_TRUE(vn_e2e::eventually([] { return reachable(ctl(1, "status -l kvqd").out) >= 0; }, 20000))
        << ctl(1, "status -l kvqd").out;
  }
  std::string keys_;
};

// The client names node 1 as its management server (token 0x20000001, identifier 1).
std::vector<std::string> client_args(int policy, const std::string& keys) {
  return {"-i", "2", "-p", std::to_string(kPort), "-K", keys, "-n",
          "20000001:1:" + std::to_string(policy) + ":" + addr(1), "-h", "1:3", "-t", "60"};
}

TEST_F(KvqdPeerRig, KeysAndPoliciesDecideWhetherTheManagedNodeIsReached) {
  struct Case {
    const char* what;
    const char* kvqd_sees;    // m2's key in kvqd's trusted host list
    const char* options;      // kvqd's: -n authentication required, -N off
    int client_policy;
    const char* client_sees;  // the client's copy of kvqd's key
    bool reached;
  } cases[] = {
      {"matching keys, both enabled: a signed session", "right", "", 2, "right", true},
      {"kvqd holds a wrong key for m2: refused", "wrong", "", 2, "right", false},
      {"the client holds a wrong key for kvqd: refused", "right", "", 2, "wrong", false},
      {"kvqd has no key for m2, both enabled: unsigned", "none", "", 2, "right", true},
      {"kvqd has no key for m2 and requires signing: refused", "none", "-n", 2, "right", false},
      {"kvqd signs nothing, the client requires it: refused", "right", "-N", 4, "right", false},
      {"kvqd signs nothing, the client takes both: unsigned", "right", "-N", 2, "right", true},
      {"matching keys, kvqd requires signing: signed", "right", "-n", 4, "right", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    kvqd_sees(k.kvqd_sees);
    client_sees(k.client_sees);
    start_kvqd(k.options);
    Client c(client_args(k.client_policy, keys_));
    const bool reached =
        vn_e2e::eventually([] { return reachable(ctl(1, "status -l kvqd").out) == 1; }, k.reached ? 20000 : 8000);
    const std::string ls = ctl(1, "status -l kvqd").out;
    EXPECT_EQ(reached, k.reached) << ls << c.output();
    EXPECT_EQ(c.output().find("event 0x20000001 1029") != std::string::npos, k.reached) << c.output();
    if (!k.reached) {
      // What the other side sent counts as bad on one side at least, and is never answered as
      // from a reachable node.
      EXPECT_TRUE(bad_packets(ls) > 0 || c.output().find("badpacket") != std::string::npos) << ls << c.output();
    }
    ctl(1, "stop kvqd");
    ASSERT_TRUE(vn_e2e::eventually([] { return ctl(1, "status kvqd").out.find("active") == std::string::npos; },
                                   20000));
  }
}

// The address states of type-1 messages (0x1007) in a fake manager's log, read as the manager
// protocol lays them out: per message the node and its addresses with their up bits.
struct AddrState {
  uint64_t node;
  std::string addr;
  bool up;
};
std::vector<AddrState> addr_states(const std::string& log) {
  std::vector<AddrState> out;
  std::istringstream in(log);
  std::string line;
  auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
    return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                    uint32_t(b[at + 3]) << 24
                              : 0u;
  };
  while (std::getline(in, line)) {
    if (line.rfind("msg 0x1007 ", 0) != 0) continue;
    std::vector<uint8_t> m;
    for (size_t k = 11; k + 1 < line.size(); k += 2) m.push_back(uint8_t(std::stoi(line.substr(k, 2), nullptr, 16)));
    if (u32(m, 20) != 1 || m.size() < 32 + size_t(u32(m, 28))) continue;
    std::vector<uint8_t> d(m.begin() + 32, m.begin() + 32 + u32(m, 28));
    const uint64_t node = u32(d, 0) | uint64_t(u32(d, 4)) << 32;
    for (uint32_t i = 0; i < u32(d, 8); ++i) {
      std::string text;
      for (size_t k = u32(d, 20 + 8 * i); k < d.size() && d[k]; ++k) text.push_back(char(d[k]));
      out.push_back({node, text, u32(d, 16 + 8 * i) == 1});
    }
  }
  return out;
}
bool last_state_is(const std::string& log, const std::string& addr, bool up) {
  std::vector<AddrState> v = addr_states(log);
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if (it->node == 2 && it->addr == addr) return it->up == up;
  return false;
}

// What kvqd's managers hear of a managed node's address: a fake manager on node 1 whose
// definition asks for address states asks for them (its message type 2) and then hears m2's
// address go up while the client on node 2 answers, down when the client's process goes (its
// connection ends), and up again when it is back.
TEST_F(KvqdPeerRig, AManagedNodesAddressStateReachesTheManagers) {
  const std::string mdef = root(1) + "/usr/sbin/vorn/cfg/rmdefs/VN.TestRM.mdef";
  std::ofstream(mdef) << "ResourceManager\n\tClassKey=1\n\tStartCommand=/bin/true\n\tStopCommand=/bin/true\n"
                         "\tStartTime=30\n\tProperties=ReqIPStat\n";
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::filesystem::remove(path); }
  } cleanup{mdef};
  kvqd_sees("right");
  client_sees("right");
  start_kvqd("");
  auto client = std::make_unique<Client>(client_args(2, keys_));
  ASSERT_TRUE(vn_e2e::eventually([] { return reachable(ctl(1, "status -l kvqd").out) == 1; }, 20000))
      << ctl(1, "status -l kvqd").out << client->output();

  const std::string script = rig_dir() + "/ipstat.json", log = rig_dir() + "/ipstat.log";
  std::ofstream(script) << R"([{"send": "manager.200B.type2"}, {"watch": 120}])";
  std::filesystem::remove(log);
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  vn_rig::Program rm(1, python,
                     {vn_e2e::source("tests/rm/fakerm.py"), "--root", root(1), "--name", "VN.TestRM", "--script", script,
                      "--log", log},
                     rig_dir() + "/ipstat.out");
  const std::string a2 = addr(2);
  auto state = [&](bool up) { return [&, up] { return last_state_is(vn_e2e::slurp(log), a2, up); }; };
  EXPECT_TRUE(vn_e2e::eventually(state(true), 20000)) << "asked: up\n" << vn_e2e::slurp(log) << rm.output();
  client->kill9();
  EXPECT_TRUE(vn_e2e::eventually(state(false), 10000)) << "the client gone: down\n" << vn_e2e::slurp(log);
  client = std::make_unique<Client>(client_args(2, keys_));
  EXPECT_TRUE(vn_e2e::eventually(state(true), 20000)) << "back: up\n" << vn_e2e::slurp(log) << client->output();
  for (const AddrState& s : addr_states(vn_e2e::slurp(log))) EXPECT_EQ(s.node, 2u) << "only m2 is managed";
  rm.kill9();
}

}  // namespace
