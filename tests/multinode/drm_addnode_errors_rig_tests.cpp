// Define requests of ZRQ.PeerNode that fail on a rig of three domain nodes and two machines
// beside them ("rig up 5 --domain 3"): the refusals and the examination's failures that need
// real machines (their names, addresses and code levels as the machines report them), each
// with and without continue-on-error, asked of the leader. Where nothing may be added, the
// configuration version, every node's listing of ZRQ.PeerNode and the machines stay as they
// were and no machine is given a configuration. A problem that continue-on-error lets pass
// adds the machine and changes the domain, so one row makes that add; the rows after it start
// from the domain it leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vn_e2e.h"
#include "vn_rig_addnode.h"

namespace {

using vn_rig_addnode::Rig;

const Rig& rig() {
  static const Rig r = Rig::of_env();
  return r;
}

vn_e2e::Cmd exec(int i, const std::string& shell) { return vn_rig::run("exec " + std::to_string(i) + " sh -c '" + shell + "'"); }

// Node i's whole listing of ZRQ.PeerNode's persistent attributes.
std::string listing(int i) {
  return rig().in_root(i, "VN_MANAGEMENT_SCOPE=1 " + vn_e2e::bin("kvqlist-api") + " -i -D '|' ZRQ.PeerNode 2>&1").out;
}

// What a machine reports when harvested, changed for one row and put back after it.
struct Machine {
  std::string level;       // the installed code level ("" the build's)
  std::vector<std::string> dummies;  // addresses of interfaces of their own (one veth each)
  std::string second;      // a second address on the rig's interface
};
Machine levelled(const std::string& level) { return {level, {}, ""}; }
Machine dummies(std::vector<std::string> a) { return {"", std::move(a), ""}; }

class AddNodeErrorsRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig().mixed()) << "no rig with machines beside its domain in VN_RIG_DIR (root and namespaces needed)";
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(rig().members(), 3);
    ASSERT_EQ(rig().form_domain(), "");
    version_ = rig().config_version(1);
    ASSERT_NE(version_, ~0ull);
    for (int i = 1; i <= 3; ++i) before_[i] = listing(i);
    // The machines once with the kit's values (their kvqd and vncas keep running).
    for (int m : {4, 5}) {
      std::string why;
      std::unique_ptr<vn_rig::Program> p = rig().machine(m, &why);
      ASSERT_TRUE(p) << why;
    }
    // Node 1 (the leader, which resolves the names) knows node 4's address under two names.
    const std::string hosts = rig().nd(1) + "/hosts";
    ASSERT_EQ(vn_e2e::sh("cp /etc/hosts " + hosts + " && printf '%s m4a m4b\\n' " + rig().addr(4) + " >> " + hosts).code, 0);
    ASSERT_EQ(exec(1, "mount --bind " + hosts + " /etc/hosts").code, 0);
  }
  void TearDown() override {
    exec(1, "umount /etc/hosts");
    rig().rig("heal");
  }

  // Machine m's test manager answering Harvest with what `how` makes it report.
  std::unique_ptr<vn_rig::Program> harvested(int m, const Machine& how, std::string* why) const {
    const std::string c = rig().root(m) + "/var/vn/cfg/";
    if (!how.level.empty()) std::ofstream(c + "test_installed_version", std::ios::trunc) << how.level << "\n";
    const std::string dev = "$(ip -o -4 addr show | awk \"/ " + rig().addr(m) + "\\\\//{print \\$2}\")";
    int k = 0;
    for (const std::string& a : how.dummies) {
      const std::string d = "vdx" + std::to_string(k++);
      exec(m, "ip link add " + d + " type veth peer name vdy" + std::to_string(k - 1) + " && ip link set " + d +
                  " up && ip addr add " + a + "/32 dev " + d);
    }
    if (!how.second.empty()) exec(m, "ip addr add " + how.second + "/24 dev " + dev);
    std::unique_ptr<vn_rig::Program> p = rig().machine(m, why);
    unlink((c + "test_installed_version").c_str());
    return p;
  }
  // Put back what harvested() changed in the machine's namespace.
  void restore(int m, const Machine& how) const {
    for (size_t k = 0; k < how.dummies.size(); ++k) exec(m, "ip link del vdx" + std::to_string(k));
    if (!how.second.empty())
      exec(m, "ip addr del " + how.second + "/24 dev $(ip -o -4 addr show | awk \"/ " + rig().addr(m) + "\\\\//{print \\$2}\")");
  }

  unsigned long long version_ = 0;
  std::map<int, std::string> before_;
};

std::string msg(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "2632-%03d", n);
  return b;
}

TEST_F(AddNodeErrorsRig, NothingAddedTable) {
  const std::string a4 = rig().addr(4), a5 = rig().addr(5);
  const std::string second4 = "10." + std::to_string(rig().net()) + ".0." + std::to_string(40 + 4);
  const struct {
    const char* what;
    std::string name;      // Name
    std::string nodeList;  // NodeList's one number, "" none
    std::vector<std::string> further;
    std::vector<int> numbers;  // the further names' numbers ({} none)
    std::map<int, Machine> machines;
    std::vector<int> want;  // message numbers the answer names
    std::function<void()> before = nullptr, after = nullptr;
    // With continue-on-error the problem only drops what it names and the machine is added:
    // what the answer names then.
    std::vector<int> added = {};
    bool add = false;  // the continue-on-error request is made (one row: the domain changes)
  } cases[] = {
      {"a name that does not resolve", "no-such-node.invalid", "", {}, {}, {}, {43, 77}},
      {"a number in use", a4, "2", {}, {}, {{4, levelled("")}}, {73}},
      {"an old code level", a4, "", {}, {}, {{4, levelled("2.3.0.0")}}, {71, 77}},
      {"two names of one address: the second goes before the harvest", "m4a", "", {"m4b"}, {}, {{4, levelled("2.3.0.0")}},
       {67, 71, 77}},
      {"an address of a node of the domain", a4, "", {}, {}, {{4, dummies({rig().addr(2)})}}, {75, 77}, nullptr, nullptr,
       {75, 74}},
      {"one address on two interfaces", a4, "", {}, {}, {{4, dummies({"10.254.7.4", "10.254.7.4"})}}, {76, 77}, nullptr,
       nullptr, {76, 74}},
      // The one add: with continue-on-error the lower number's address stays and is added.
      {"one machine under two of its addresses: the higher number goes", a4, "9", {second4}, {8},
       {{4, {"", {}, second4}}}, {67, 77}, nullptr, nullptr, {67, 74}, true},
      {"two nodes cut off: no quorum", a4, "", {}, {}, {{4, levelled("")}}, {72},
       [] {
         rig().rig("cut 2");
         rig().rig("cut 3");
         vn_e2e::eventually([] { return rig().providers(1) == 1; }, 60000);
       },
       [] {
         rig().rig("heal");
         vn_e2e::eventually(
             [] {
               for (int i = 1; i <= 3; ++i)
                 if (rig().leader(i) != 1 || rig().providers(i) != 3) return false;
               return true;
             },
             90000);
       }},
  };
  for (const auto& c : cases) {
    for (int coe : {0, 1}) {
      if (coe && !c.added.empty() && !c.add) continue;
      SCOPED_TRACE(std::string(c.what) + (coe ? ", continue on error" : ""));
      std::map<int, std::unique_ptr<vn_rig::Program>> managers;
      for (const auto& [m, how] : c.machines) {
        std::string why;
        managers[m] = harvested(m, how, &why);
        ASSERT_TRUE(managers[m]) << why;
      }
      if (c.before) c.before();
      std::string operand = "ZRQ.PeerNode::Name::" + c.name;
      if (!c.nodeList.empty()) operand += "::NodeList::{" + c.nodeList + "}";
      std::string names, numbers;
      for (const std::string& f : c.further) names += (names.empty() ? "" : ",") + f;
      for (int n : c.numbers) numbers += (numbers.empty() ? "" : ",") + std::to_string(n);
      operand += "::::(VN_CHAR_PTR_ARRAY)::{" + names + "}::(VN_UINT32_ARRAY)::{" + numbers + "}::(VN_UINT32)::" +
                 std::to_string(coe);
      // Asked of the leader, which examines the machines.
      vn_e2e::Cmd d = rig().in_root(1, vn_e2e::bin("kvqcreate-api") + " '" + operand + "' 2>&1");
      EXPECT_NE(d.code, 0) << d.out;
      const bool adds = coe && !c.added.empty();
      for (int n : adds ? c.added : c.want) EXPECT_NE(d.out.find(msg(n)), std::string::npos) << msg(n) << "\n" << d.out;
      if (c.after) c.after();
      if (adds) {
        // The machine is added under the address that stays: one version more everywhere, and
        // it is given the configuration; the other machine is untouched.
        for (int i = 1; i <= 3; ++i)
          EXPECT_TRUE(vn_e2e::eventually([&] { return rig().config_version(i) == version_ + 1; }, 30000)) << "node " << i;
        EXPECT_TRUE(vn_e2e::eventually([] { return !rig().init_config(4).empty(); }, 30000)) << rig().manager_log(4);
        EXPECT_TRUE(rig().init_config(5).empty());
        // What the rows after it keep.
        version_ = rig().config_version(1);
        for (int i = 1; i <= 3; ++i) before_[i] = listing(i);
      } else {
        for (int i = 1; i <= 3; ++i) {
          EXPECT_EQ(rig().config_version(i), version_) << "node " << i;
          EXPECT_EQ(listing(i), before_[i]) << "node " << i;
        }
        for (int m : {4, 5}) {
          EXPECT_TRUE(rig().init_config(m).empty()) << "machine " << m << " was given a configuration";
          EXPECT_FALSE(rig().is_active(m, vn_rig_domain::kSub)) << "machine " << m;
        }
      }
      for (auto& [m, p] : managers) {
        if (p) p->stop();
        restore(m, c.machines.at(m));
      }
    }
  }
}

}  // namespace
