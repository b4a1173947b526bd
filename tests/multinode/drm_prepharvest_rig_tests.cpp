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
//
// Target preparation, as one table on a bare rig of five machines ("rig up 5 --bare"): node 1
// prepares targets among the others (drm_prep_probe); its trusted host list, as vntrustlist
// lists it, then holds exactly the tokens of the targets whose keys came (the first host name,
// the host names that are addresses, the key query's address) with those keys. Node 1's own
// hosts file names node 3 "n3.rig" (official) and "n3"; node 5 lets no unauthenticated session
// read its host key.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vn/mss.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_thl.h"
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

// "InformConfigDeltas" has no handler on any node: the framework's bad action, completed.
TEST_F(HarvestActionRig, AnActionWithoutAHandler) {
  for (int i = 1; i <= rig().members(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    vn_e2e::Cmd c = rig().in_root(
        i, vn_e2e::bin("kvqinvoke-api") + " -c 'ZRQ.PeerDomain::::InformConfigDeltas::IPAddress::10.0.0.1' 2>&1");
    EXPECT_EQ(c.code, 1) << c.out;
    EXPECT_NE(c.out.find("::65550::2620-008 "), std::string::npos) << c.out;
  }
}

// ---- Target preparation -------------------------------------------------------------------

// Node 1's trusted host list: identity -> key.
std::map<std::string, std::string> trusted() {
  std::map<std::string, std::string> out;
  const std::string list = vn_rig::run("exec 1 " + vn_e2e::bin("vntrustlist") + " -l 2>&1").out;
  std::istringstream lines(list);
  const char* was = std::getenv("VN_ROOT");
  const std::string keep = was ? was : "";
  setenv("VN_ROOT", rig().root(1).c_str(), 1);
  for (std::string l; std::getline(lines, l);) {
    const std::string mark = "Host Identity:";
    if (l.rfind(mark, 0) != 0) continue;
    std::string id = l.substr(mark.size());
    id.erase(0, id.find_first_not_of(' '));
    sec_buffer_desc t{0, nullptr};
    std::string key;
    if (sec_get_host_token(id.c_str(), &t) == 0) key.assign(static_cast<const char*>(t.value), size_t(t.length));
    sec_release_host_token(&t);
    out[id] = key;
  }
  if (was)
    setenv("VN_ROOT", keep.c_str(), 1);
  else
    unsetenv("VN_ROOT");
  return out;
}

class PrepTargetsTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rig().bare()) return;
    ::signal(SIGPIPE, SIG_IGN);
    // Node 5 lets no unauthenticated session read (its key stays unread), though it may act.
    if (!rig().prepare_bare(5)) return;
    rig().cfg(5, "vnkvq.acls", "DEFAULT\n UNAUTHENT * x\n");
    if (!rig().start_all()) return;
    for (int i = 1; i <= rig().nodes(); ++i)
      if (!vn_e2e::eventually([&] { return rig().listening(i); }, 60000)) return;
    const std::string hosts = rig().nd(1) + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n" << rig().addr(3) << " n3.rig n3\n";
    if (vn_rig::run("exec 1 mount --bind " + hosts + " /etc/hosts").code != 0) return;
    ready_ = true;
  }
  void SetUp() override {
    ASSERT_TRUE(rig().bare()) << "no bare rig in VN_RIG_DIR (root and namespaces needed)";
    ASSERT_TRUE(ready_);
  }
  static bool ready_;
};
bool PrepTargetsTable::ready_ = false;

TEST_F(PrepTargetsTable, NamesDuplicatesKeysAndTheList) {
  std::map<int, std::string> key;
  for (int i = 2; i <= rig().nodes(); ++i) key[i] = vn_e2e::slurp(rig().root(i) + "/var/vn/cfg/vn_has.pkf");
  const std::string a2 = rig().addr(2), a3 = rig().addr(3), a4 = rig().addr(4), a5 = rig().addr(5);
  using Errors = std::map<std::string, std::vector<std::string>>;
  using Listed = std::map<std::string, int>;  // identity -> node whose key it holds
  const struct {
    const char* what;
    std::string args;
    std::map<std::string, std::string> names;  // target -> its host names
    Errors errors;
    Listed listed;
  } rows[] = {
      {"a name that does not resolve stops the key queries", "-c 0 nosuch.invalid " + a2, {{a2, a2}},
       {{"nosuch.invalid", {"43"}}}, {}},
      {"going on, the others' keys come", "-c 1 nosuch.invalid " + a2, {{a2, a2}}, {{"nosuch.invalid", {"43"}}},
       {{a2, 2}}},
      {"an address with a reverse name", "-c 0 " + a3, {{a3, "n3.rig " + a3}}, {}, {{"n3.rig", 3}, {a3, 3}}},
      {"an address without one", "-c 0 " + a4, {{a4, a4}}, {}, {{a4, 4}}},
      {"one node by name and by address", "-c 1 n3 " + a3, {{"n3", "n3.rig n3"}, {a3, "n3.rig " + a3}},
       {{a3, {"67", "67"}}}, {{"n3.rig", 3}, {a3, 3}}},
      {"the same stopping at the duplicate", "-c 0 n3 " + a3, {{"n3", "n3.rig n3"}}, {{a3, {"67"}}}, {}},
      {"a node whose key query fails", "-c 1 " + a5 + " " + a2, {{a5, a5}, {a2, a2}}, {{a5, {"*"}}}, {{a2, 2}}},
  };
  const std::string thl = rig().root(1) + "/var/vn/cfg/vn_has.thl", saved = rig().nd(1) + "/thl.before";
  const bool hadList = access(thl.c_str(), F_OK) == 0;
  if (hadList) ASSERT_EQ(vn_e2e::sh("cp -p " + thl + " " + saved).code, 0);
  const std::map<std::string, std::string> before = trusted();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row starts from node 1's list as it was.
    if (hadList)
      ASSERT_EQ(vn_e2e::sh("cp -p " + saved + " " + thl).code, 0);
    else
      unlink(thl.c_str());
    const std::string out =
        vn_rig::run("exec 1 " + vn_e2e::bin("../tests/drm_prep_probe") + " " + r.args + " 2>&1").out;
    Errors errors;
    std::map<std::string, std::string> names;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      std::istringstream w(l);
      std::string k, name, v;
      w >> k >> name;
      if (k == "error" && (w >> v)) errors[name].push_back(v);
      if (k == "names") {
        std::string rest;
        std::getline(w, rest);
        names[name] = rest.empty() ? "" : rest.substr(1);
      }
    }
    for (const auto& [t, want] : r.names) EXPECT_EQ(names[t], want) << t << "\n" << out;
    // A failed key query's message is the broker's: only that it is that node's matters.
    Errors want = r.errors;
    for (auto& [n, v] : want)
      if (v == std::vector<std::string>{"*"} && errors.count(n) && errors[n].size() == 1) v = errors[n];
    EXPECT_EQ(errors, want) << out;
    std::map<std::string, std::string> now = trusted(), added;
    for (const auto& [id, k] : now)
      if (!before.count(id) || before.at(id) != k) added[id] = k;
    std::map<std::string, std::string> expected;
    for (const auto& [id, node] : r.listed) expected[id] = key[node];
    EXPECT_EQ(added.size(), expected.size()) << out;
    for (const auto& [id, k] : expected) {
      ASSERT_EQ(added.count(id), 1u) << id << "\n" << out;
      EXPECT_EQ(added[id], k) << id;
    }
  }
}

// While the key queries run, another thread's sessions to node 3 use what vnsec.cfg lists (the
// test mechanism "tstid", stating alice@h1): node 3's broker names that identity when it denies
// their reads, and node 3's key, readable by unauthenticated sessions alone, still comes.
TEST_F(PrepTargetsTable, ASessionOpenedMeanwhileKeepsTheConfiguredMechanism) {
  const std::string mechs = "1 tstid 0x7e570001 " + vn_e2e::bin("../mpm/vn_mpm_tstid.so") + " \n9 none 0 builtin \n";
  rig().cfg(3, "vnsec.cfg", mechs);
  rig().cfg(3, "vnsec_map.local", "tstid: alice@h1=root\n");
  rig().cfg(3, "vnkvq.acls", "ZRQ.HostPublic\n UNAUTHENT * r\nDEFAULT\n UNAUTHENT * x\n");
  rig().ctl(3, "stop kvqd");
  ASSERT_TRUE(vn_e2e::eventually([] { return !rig().is_active(3, "kvqd"); }, 30000));
  ASSERT_TRUE(rig().start(3, "kvqd"));
  ASSERT_TRUE(vn_e2e::eventually([] { return rig().listening(3); }, 60000));
  const std::string cfg = rig().nd(1) + "/vnsec_tstid.cfg";
  std::ofstream(cfg) << mechs;
  const std::string a3 = rig().addr(3);
  std::string out, side;
  // Node 3's broker may still be starting its host manager at the first query.
  vn_e2e::eventually([&] {
    out = vn_rig::run("exec 1 env VN_SEC_CONFIG=" + cfg + " VN_TSTID_IDENTITY=alice@h1 " +
                      vn_e2e::bin("../tests/drm_prep_probe") + " -c 1 -s " + a3 + " " + a3 + " 2>&1")
              .out;
    return out.find("\nerror ") == std::string::npos && out.rfind("error ", 0) != 0;
  }, 60000);
  std::istringstream lines(out);
  int sessions = 0;
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("side ", 0) == 0) {
      std::istringstream w(l.substr(5));
      w >> sessions;
      std::getline(w, side);
    }
  EXPECT_GT(sessions, 0) << out;
  EXPECT_NE(side.find("alice@h1/root"), std::string::npos) << out;
  EXPECT_EQ(side.find("UNAUTHENT"), std::string::npos) << out;
  EXPECT_EQ(out.find("error "), std::string::npos) << out;
  const std::map<std::string, std::string> now = trusted();
  ASSERT_EQ(now.count(a3), 1u) << out;
  EXPECT_EQ(now.at(a3), vn_e2e::slurp(rig().root(3) + "/var/vn/cfg/vn_has.pkf"));
}

}  // namespace
