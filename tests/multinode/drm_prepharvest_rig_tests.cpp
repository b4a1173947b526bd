// Class action "Harvest" served by the configuration daemon of every node of a rig with three
// domain nodes and two machines beside them ("rig up 5 --domain 3"), asked from node 1 through
// the parallel operation and the asking side's readers (drm_harvest_probe). A machine answers
// who it is (its host key, the seven key types, its security configuration, a new handle) and
// its interfaces without those whose names begin "lo" (a "local1" too); a foreign entry in its
// domain list gives 2632-079, a port its services database gives another udp service 2632-011,
// both without a record. A domain node re-harvested under its domain's name answers that the
// domain exists with the invalid handle; asked as a new member it gives 2632-006. The rig
// (VN_RIG_DIR) is the suite's CTest fixture. The domain nodes' brokers take no TCP session, so
// each domain node is asked from itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vn/mss.h"
#include "vn_e2e.h"
#include "vn_rig_addnode.h"

namespace {

using vn_rig_addnode::Rig;

// The name of the rig's domain (its domain list's entry).
const std::string kDomainName = "rig";

const Rig& rig() {
  static const Rig r = Rig::of_env();
  return r;
}

struct Host {
  std::string nodeId, exist, handle, version, key, types;
  size_t secCfg = 0;
};
struct Harvested {
  std::map<std::string, Host> hosts;
  std::map<std::string, std::vector<std::string>> ifs;  // name -> "interface address"
  std::map<std::string, std::vector<std::string>> errors;
  std::string out;
};

// The probe from node `from` asking the nodes given; name "n<i>" for node i.
Harvested harvest(const std::string& opts, const std::vector<int>& nodes, int from = 1) {
  std::string args;
  for (int i : nodes) args += " n" + std::to_string(i) + "=" + rig().addr(i);
  Harvested h;
  h.out = vn_rig::run("exec " + std::to_string(from) + " " + vn_e2e::bin("../tests/drm_harvest_probe") + " " + opts + args + " 2>&1").out;
  std::istringstream lines(h.out);
  for (std::string l; std::getline(lines, l);) {
    std::istringstream w(l);
    std::string k, name;
    w >> k >> name;
    if (k == "host") {
      Host& x = h.hosts[name];
      w >> x.nodeId >> x.exist >> x.handle >> x.version >> x.key >> x.types >> x.secCfg;
    } else if (k == "if") {
      std::string ifname, addr;
      w >> ifname >> addr;
      h.ifs[name].push_back(ifname + " " + addr);
    } else if (k == "error") {
      std::string num;
      w >> num;
      h.errors[name].push_back(num);
    }
  }
  return h;
}

std::string hexOfFile(const std::string& path) {
  std::string s = vn_e2e::slurp(path), out;
  static const char* d = "0123456789abcdef";
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string keyTypes() {
  int32_t n = 0;
  uint32_t* codes = nullptr;
  if (mss__get_key_types(nullptr, &n, &codes) != 0) return "";
  std::string s;
  for (int32_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(codes[i]);
  std::free(codes);
  return s;
}

class HarvestActionRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rig().mixed()) return;
    ::signal(SIGPIPE, SIG_IGN);
    formed_ = rig().form_domain();
    for (int m = 4; m <= rig().nodes() && formed_.empty(); ++m) {
      if (!rig().prepare_bare(m) || !rig().start(m, "kvqd") || !rig().start(m, "vncas") ||
          !vn_e2e::eventually([&] { return rig().vncas_up(m); }, 30000) || !rig().start(m, "ZRQ.DomainRM"))
        formed_ = "machine " + std::to_string(m) + ": bare kit";
      // A pair of interfaces made now: one whose name begins "lo" without being the loopback,
      // and its peer, which the fresh harvest must bring.
      const std::string k = std::to_string(m);
      vn_rig::run("exec " + k + " sh -c 'ip link add local1 type veth peer name vlocal1 2>/dev/null; ip addr add 10.250." +
                  k + ".1/24 dev local1; ip addr add 10.251." + k + ".1/24 dev vlocal1; ip link set local1 up; " +
                  "ip link set vlocal1 up'");
    }
  }
  void SetUp() override {
    ASSERT_TRUE(rig().mixed()) << "no rig with machines beside its domain in VN_RIG_DIR (root and namespaces needed)";
    ASSERT_EQ(formed_, "");
  }
  static std::string formed_;
};
std::string HarvestActionRig::formed_ = "not formed";

TEST_F(HarvestActionRig, AMachineDescribesItself) {
  const std::string types = keyTypes();
  ASSERT_EQ(std::count(types.begin(), types.end(), ','), 6) << types;
  for (int m = 4; m <= rig().nodes(); ++m) {
    SCOPED_TRACE("machine " + std::to_string(m));
    const std::string name = "n" + std::to_string(m);
    Harvested h;
    // The machine's daemon may still be starting.
    vn_e2e::eventually([&] { return (h = harvest("-d dom1", {m})).hosts.count(name) == 1; }, 60000);
    ASSERT_EQ(h.hosts.count(name), 1u) << h.out;
    const Host& x = h.hosts[name];
    EXPECT_NE(x.nodeId, "0") << h.out;
    EXPECT_EQ(x.exist, "0") << h.out;
    EXPECT_EQ(x.handle, "valid") << h.out;
    EXPECT_NE(x.version, "-") << h.out;
    EXPECT_EQ(x.key, hexOfFile(rig().root(m) + "/var/vn/cfg/vn_has.pkf")) << h.out;
    EXPECT_EQ(x.types, types) << h.out;
    EXPECT_GT(x.secCfg, 0u) << h.out;
    bool own = false;
    for (const std::string& i : h.ifs[name]) {
      EXPECT_NE(i.rfind("lo", 0), 0u) << i << "\n" << h.out;
      if (i.find(" " + rig().addr(m)) != std::string::npos) own = true;
    }
    EXPECT_TRUE(own) << "the machine's own address among its interfaces\n" << h.out;
    const std::vector<std::string>& ifs = h.ifs[name];
    EXPECT_NE(std::find(ifs.begin(), ifs.end(), "vlocal1 10.251." + std::to_string(m) + ".1"), ifs.end())
        << "an interface made just now\n" << h.out;
    EXPECT_TRUE(h.errors.empty()) << h.out;
  }
}

TEST_F(HarvestActionRig, RefusalsOfAMachine) {
  const int m = 4;
  const std::string name = "n4";
  const struct {
    const char* what;
    std::string clusters, opts, error;
  } rows[] = {
      {"a foreign cluster in the domain list", "IW IW\nab-cd other\n", "-d dom1", "79"},
      {"TSPort another udp service's", "IW IW\n", "-d dom1 -p 53,12348,657", "11"},
      {"KVQPort another udp service's", "IW IW\n", "-d dom1 -p 12347,12348,53", "11"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    rig().cfg(m, "clusters", r.clusters);
    const Harvested h = harvest(r.opts, {m});
    EXPECT_EQ(h.hosts.count(name), 0u) << h.out;
    EXPECT_TRUE(h.ifs.empty()) << h.out;
    EXPECT_EQ(h.errors, (std::map<std::string, std::vector<std::string>>{{name, {r.error}}})) << h.out;
  }
  rig().cfg(m, "clusters", "IW IW\n");
}

TEST_F(HarvestActionRig, DomainNodesReharvested) {
  for (int i = 1; i <= rig().members(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const std::string name = "n" + std::to_string(i);
    Harvested h = harvest("-r -d " + kDomainName, {i}, i);
    ASSERT_EQ(h.hosts.count(name), 1u) << h.out;
    EXPECT_EQ(h.hosts[name].exist, "1") << h.out;
    EXPECT_EQ(h.hosts[name].handle, "invalid") << h.out;
    EXPECT_TRUE(h.errors.empty()) << h.out;
    for (const std::string& f : h.ifs[name]) EXPECT_NE(f.rfind("lo", 0), 0u) << f;
    h = harvest("-d " + kDomainName, {i}, i);
    EXPECT_EQ(h.hosts.count(name), 0u) << h.out;
    EXPECT_EQ(h.errors, (std::map<std::string, std::vector<std::string>>{{name, {"6"}}})) << h.out;
  }
}

}  // namespace
