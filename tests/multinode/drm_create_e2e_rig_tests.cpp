// Creating a domain to the end on machines in no domain ("rig up N --bare", N 3 or 5): node 1
// takes kvqcreate-api ZRQ.PeerDomain naming every machine; each machine's daemon is marked for
// whole creations ("/var/vn/cfg/rig.commit": its own topology, no stop after settling). Then
// every node holds the new domain offline (tree, link, node definition, list entry, machine
// list), or, when a step fails, no node holds anything of it; the committed machine list then
// brings up corosync (vntpvs) on every node, and each node's gsd takes clients. The rig
// (VN_RIG_DIR) is the suite's CTest fixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

struct Answer {
  int code = -1;
  std::vector<int> msgs;
  std::string out;
  bool names(int m) const { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); }
};

Answer define(const std::string& name, const std::vector<int>& nodes, int coe) {
  std::string n;
  for (int i : nodes) n += (n.empty() ? "" : ",") + rig().addr(i);
  const std::string op =
      "ZRQ.PeerDomain::Name::" + name + "::::(VN_CHAR_PTR_ARRAY)::{" + n + "}::(VN_UINT32_ARRAY)::{}::(VN_UINT32)::" +
      std::to_string(coe);
  Answer a;
  vn_e2e::Cmd c = vn_rig::run("exec 1 env VN_MANAGEMENT_SCOPE=1 " + vn_e2e::bin("kvqcreate-api") + " -D '|' '" + op +
                              "' 2>&1");
  a.code = c.code;
  a.out = c.out;
  static const std::regex m("2632-([0-9]{3})");
  for (std::sregex_iterator it(c.out.begin(), c.out.end(), m), end; it != end; ++it)
    a.msgs.push_back(std::atoi((*it)[1].str().c_str()));
  return a;
}

// The folders of a domain's tree and their modes.
const struct {
  const char* path;
  mode_t mode;
} kTree[] = {
    {"", 0755},           {"/log", 0755},       {"/log/vq", 0750},         {"/log/vq/ZRQ.DomainRM", 0750},
    {"/log/vntpvs", 0755}, {"/log/vngpvs", 0755}, {"/cfg", 0755},           {"/cfg/rmdefs", 0750},
    {"/run", 0750},        {"/run/vq", 0750},     {"/run/vq/ZRQ.DomainRM", 0750}, {"/run/vntpvs", 0750},
    {"/run/vngpvs", 0750}, {"/soc", 0755},        {"/soc/vq", 0754},         {"/soc/vngpvs", 0755},
    {"/soc/vntpvs", 0750}, {"/lck", 0750},        {"/lck/vq", 0750},         {"/registry", 0750},
    {"/registry/local_tree", 0750},
};

// Node i's domain folders (22-character identifiers).
std::set<std::string> domainIds(int i) {
  std::set<std::string> out;
  const std::string ls = vn_e2e::sh("ls " + rig().root(i) + "/var/vn | grep -xE '.{22}'").out;
  size_t at = 0;
  while (at < ls.size()) {
    const size_t nl = ls.find('\n', at);
    out.insert(ls.substr(at, nl - at));
    at = nl == std::string::npos ? ls.size() : nl + 1;
  }
  return out;
}

// A machine list's links and each node's address on each of them.
struct Links {
  int count = 0;
  std::map<int, std::vector<std::string>> of;  // node number -> ring addresses by link
};
Links linksOf(const std::string& list) {
  Links l;
  std::istringstream in(list);
  static const std::regex node("^\\s*nodeid: ([0-9]+)$"), ring("^\\s*ring([0-9])_addr: (\\S+)$");
  int at = 0;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (line.find("linknumber:") != std::string::npos) ++l.count;
    if (std::regex_match(line, m, node)) at = std::stoi(m[1]);
    if (std::regex_match(line, m, ring)) {
      auto& v = l.of[at];
      v.resize(std::max(v.size(), size_t(std::stoi(m[1]) + 1)));
      v[size_t(std::stoi(m[1]))] = m[2];
    }
  }
  return l;
}

// The subnet (first three fields) of an address.
std::string subnetOf(const std::string& a) { return a.substr(0, a.rfind('.')); }

bool startDaemon(int i) {
  return rig().start(i, "ZRQ.DomainRM") &&
         vn_e2e::eventually([&] { return rig().drm_status(i).find("Offline") != std::string::npos; }, 60000);
}

// Every machine prepared and marked for whole creations, its broker and daemon running.
bool readyMachines() {
  ::signal(SIGPIPE, SIG_IGN);
  bool ready = rig().bare();
  for (int i = 1; ready && i <= rig().nodes(); ++i) {
    ready = rig().prepare_bare(i);
    rig().cfg(i, "vnkvq.acls", "DEFAULT\n * * rwx\n UNAUTHENT * rwx\n");
    rig().cfg(i, "rig.commit", "1");
  }
  ready = ready && rig().start_all();
  for (int i = 1; ready && i <= rig().nodes(); ++i) ready = startDaemon(i);
  return ready;
}

std::vector<int> all() {
  std::vector<int> v;
  for (int i = 1; i <= rig().nodes(); ++i) v.push_back(i);
  return v;
}

// Nothing of domain `name` on node i: no link, no list entry, no new folder.
void nothingOf(int i, const std::string& name, const std::set<std::string>& before) {
  const std::string r = rig().root(i);
  struct stat st;
  EXPECT_NE(lstat((r + "/var/vn/" + name).c_str(), &st), 0) << i << ": the name link";
  EXPECT_EQ(vn_e2e::slurp(r + "/var/vn/cfg/clusters").find(" " + name), std::string::npos) << i;
  EXPECT_EQ(domainIds(i), before) << i << ": a domain folder left";
}

// The machines of a bare rig, ready for creations.
class MachinesRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ready_ = rig().up() && readyMachines(); }
  void SetUp() override {
    if (!rig().up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ASSERT_TRUE(rig().bare()) << "not a bare rig";
    ASSERT_TRUE(ready_) << rig().pictures(rig().all_nodes());
  }
  static inline bool ready_ = false;
};

class CreateE2eRig : public MachinesRig {};

// A step of node 1's creation held while a machine's broker is killed (the broker comes back,
// its subsystem restarts, before the next row), or a commit step of node 1 failing once.
struct FaultRow {
  const char* what;
  const char* point;  // node 1's pause point
  int victim;         // the node whose kvqd is killed there
  int coe;
  bool debug;         // "/var/vn/cfg/DEBUG" on node 1
  int msg;            // the answer's message, 0 for a plain handle, -1 any failure
  bool created;       // on the others (with msg 0 also on the victim)
  const char* failStep = nullptr;  // node 1's commit step that fails
};

TEST_F(CreateE2eRig, FaultsDuringTheCommitLeaveNothing) {
  const std::string hold = rig().root(1) + "/var/vn/drm_rig/hold", held = rig().root(1) + "/var/vn/drm_rig/held";
  const int last = rig().nodes();
  const FaultRow rows[] = {
      {"a broker killed before its InitConfig", "create seeding", last, 0, false, 45, false},
      {"the same with DEBUG: nothing removed", "create seeding", last, 0, true, 45, false},
      {"the same going on: the others hold the domain", "create seeding", last, 1, false, 59, true},
      // Once its InitConfig succeeded the machine holds the domain; its broker's end later
      // changes nothing of the creation.
      {"a broker killed after its InitConfig succeeded", "create seeded", last, 0, false, 0, true},
      // Every node committed and holds the tree: all of it is taken back.
      {"the row add failing after the local commit", nullptr, 0, 0, false, -1, false, "row"},
  };
  int k = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "fault" + std::to_string(k++);
    std::vector<std::set<std::string>> before;
    for (int i = 1; i <= last; ++i) before.push_back(domainIds(i));
    const std::string thl = vn_e2e::slurp(rig().root(1) + "/var/vn/cfg/vn_has.thl");
    // The daemon looks for the file when it starts.
    if (r.debug) {
      rig().cfg(1, "DEBUG", "");
      ASSERT_TRUE(rig().stop_drm(1) && startDaemon(1));
    }
    const std::string failing = rig().root(1) + "/var/vn/drm_rig/fail-step";
    vn_e2e::sh("mkdir -p " + rig().root(1) + "/var/vn/drm_rig && rm -f " + held + " && echo '" +
               (r.point ? r.point : "") + "' > " + hold);
    if (r.failStep) vn_e2e::sh("echo " + std::string(r.failStep) + " > " + failing);
    Answer a;
    std::thread t([&] { a = define(name, all(), r.coe); });
    const bool reached = !r.point || vn_e2e::eventually([&] { return vn_e2e::slurp(held).find(r.point) == 0; }, 120000);
    if (reached && r.victim) {
      EXPECT_TRUE(rig().kill9(r.victim, "kvqd"));
    }
    vn_e2e::sh("rm -f " + hold);
    t.join();
    ASSERT_TRUE(reached) << rig().trace(1);
    if (r.failStep) {
      EXPECT_NE(access(failing.c_str(), F_OK), 0) << "the step did not fail" << a.out;
    }
    vn_e2e::sh("rm -f " + failing);
    if (r.msg < 0) {
      EXPECT_NE(a.code, 0) << a.out;
    } else if (r.msg) {
      EXPECT_TRUE(a.names(r.msg)) << a.out;
    } else {
      EXPECT_EQ(a.code, 0) << a.out;
      EXPECT_TRUE(a.msgs.empty()) << a.out;
    }
    for (int i = 1; i <= last; ++i) {
      if (r.created && (i != r.victim || !r.msg)) {
        EXPECT_NE(domainIds(i), before[size_t(i - 1)]) << i << ": the domain's tree";
        continue;
      }
      // With DEBUG nothing is removed: this node's tree and the seeded members' stay.
      if (r.debug && i != r.victim) {
        EXPECT_NE(domainIds(i), before[size_t(i - 1)]) << i << ": DEBUG keeps the tree";
        continue;
      }
      nothingOf(i, name, before[size_t(i - 1)]);
    }
    // The keys the creation fetched stay trusted: the list only grew, and names every machine.
    const std::string thlAfter = vn_e2e::slurp(rig().root(1) + "/var/vn/cfg/vn_has.thl");
    EXPECT_GE(thlAfter.size(), thl.size());
    for (int i = 2; i <= last; ++i)
      EXPECT_NE(thlAfter.find(rig().addr(i)), std::string::npos) << "the trusted host list keeps node " << i;
    if (r.debug) {
      vn_e2e::sh("rm -f " + rig().root(1) + "/var/vn/cfg/DEBUG");
      ASSERT_TRUE(rig().stop_drm(1) && startDaemon(1));
    }
    if (r.victim) {
      ASSERT_TRUE(rig().start(r.victim, "kvqd") &&
                  vn_e2e::eventually([&] { return rig().listening(r.victim); }, 60000))
          << "kvqd back";
    }
  }
}

// Every machine named: the handle, and every node holds the domain offline.
TEST_F(CreateE2eRig, EveryNodeHoldsTheNewDomain) {
  std::vector<std::set<std::string>> before;
  for (int i = 1; i <= rig().nodes(); ++i) before.push_back(domainIds(i));
  const Answer a = define("dom" + std::to_string(rig().nodes()), all(), 0);
  ASSERT_EQ(a.code, 0) << a.out << rig().trace(1);
  const std::string name = "dom" + std::to_string(rig().nodes());
  std::string id, machines;
  for (int i = 1; i <= rig().nodes(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    std::set<std::string> ids = domainIds(i);
    for (const std::string& b : before[size_t(i - 1)]) ids.erase(b);
    ASSERT_EQ(ids.size(), 1u);
    if (id.empty()) id = *ids.begin();
    EXPECT_EQ(*ids.begin(), id) << "one domain identifier everywhere";
    const std::string dir = rig().root(i) + "/var/vn/" + id;
    for (const auto& f : kTree) {
      struct stat st;
      ASSERT_EQ(stat((dir + f.path).c_str(), &st), 0) << f.path;
      EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
    }
    char target[512] = {};
    const ssize_t n = readlink((rig().root(i) + "/var/vn/" + name).c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0) << "the name link";
    EXPECT_EQ(std::string(target).substr(std::string(target).rfind('/') + 1), id);
    // nodedef.cfg: the node's number first (gsd and the cluster information read it).
    const std::string nodedef = vn_e2e::slurp(dir + "/cfg/nodedef.cfg");
    EXPECT_EQ(nodedef.substr(0, nodedef.find('\n') + 1),
              std::to_string(i) + " -------- -------- " + id + " " + name + " " + std::to_string(i) + "\n");
    EXPECT_NE(vn_e2e::slurp(rig().root(i) + "/var/vn/cfg/clusters").find(id + " " + name), std::string::npos);
    const std::string list = vn_e2e::slurp(dir + "/cfg/machine.lst");
    EXPECT_FALSE(list.empty()) << "the machine list";
    if (machines.empty()) machines = list;
    EXPECT_EQ(list, machines) << "one machine list everywhere";
  }
  // One subnet (the machines' one harvested interface each): one link, every node on it.
  const Links l = linksOf(machines);
  EXPECT_EQ(l.count, 1) << machines;
  ASSERT_EQ(l.of.size(), size_t(rig().nodes())) << machines;
  for (const auto& [n, rings] : l.of) {
    ASSERT_EQ(rings.size(), 1u) << n;
    EXPECT_EQ(subnetOf(rings[0]), subnetOf(l.of.begin()->second[0])) << n;
    EXPECT_EQ(rings[0].substr(rings[0].rfind('.') + 1), std::to_string(n));
  }
}

// The identifier domain `name` links to on node i, "" without the link.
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

// The committed domain started as its daemon starts it once online: vntpvs over the machine
// list, then gsd. Corosync's membership names every node; each gsd, whose node number check
// passed, serves a client. Both are stopped again at the end (the domain stays offline).
TEST_F(CreateE2eRig, TheNewDomainStartsOnEveryNode) {
  const std::string name = "dom" + std::to_string(rig().nodes());
  const std::string id = idOf(1, name);
  ASSERT_FALSE(id.empty()) << "no domain " << name << " on node 1 (EveryNodeHoldsTheNewDomain comes first)";
  std::set<int> everyone;
  for (int i = 1; i <= rig().nodes(); ++i) everyone.insert(i);
  // Each node lists a domain resource for every domain of its list, all offline (2); an
  // OpState the resource never reported lists as data pending.
  for (int i = 1; i <= rig().nodes(); ++i) {
    const vn_e2e::Cmd c = vn_rig::run("exec " + std::to_string(i) + " env VN_MANAGEMENT_SCOPE=1 " +
                                      vn_e2e::bin("kvqlist-api") + " -i -D '|' -s 'ZRQ.PeerDomain::::OpState' 2>&1");
    EXPECT_EQ(c.code, 0) << i << ": " << c.out;
    size_t rows = 0, offline = 0;
    std::istringstream lines(c.out);
    for (std::string l; std::getline(lines, l);) {
      if (l.empty()) continue;
      ++rows;
      offline += l == "2" || l == "|2";
    }
    // The domain list: "IW IW" first, then one line a domain.
    const std::string list = vn_e2e::slurp(rig().root(i) + "/var/vn/cfg/clusters");
    const size_t domains = size_t(std::count(list.begin(), list.end(), '\n')) - 1;
    EXPECT_GE(domains, 1u) << i;
    EXPECT_EQ(rows, domains) << i << ": " << c.out << list;
    EXPECT_EQ(offline, rows) << i << ": " << c.out;
  }
  auto stopAll = [&] {
    for (int i = 1; i <= rig().nodes(); ++i) rig().stop(i, "vngpvs", "gsd");
    for (int i = 1; i <= rig().nodes(); ++i) rig().stop(i, "vntpvs", "corosync");
  };
  for (int i = 1; i <= rig().nodes(); ++i) {
    ASSERT_EQ(idOf(i, name), id) << i;
    const vn_e2e::Cmd c = rig().ctl(i, "start vntpvs -a '-m /var/vn/" + id + "/cfg/machine.lst -M \"\"' -e VN_CLUSTER_NAME=" +
                                           name + " -R");
    EXPECT_EQ(c.code, 0) << i << ": " << c.out;
  }
  bool ring = true;
  for (int i = 1; i <= rig().nodes(); ++i) {
    ring = vn_e2e::eventually([&] { return joined(i) == everyone; }, 60000);
    EXPECT_TRUE(ring) << i << ": corosync's members " << vn_rig::run("exec " + std::to_string(i) + " corosync-cmapctl -b runtime.members").out
                      << rig().ctl(i, "status -l vntpvs").out;
  }
  for (int i = 1; i <= rig().nodes(); ++i) {
    // A corosync that the rig's end has to kill leaves segments only the pid names.
    const std::string pid = vn_e2e::sh("cat " + rig().root(i) + "/var/vn/" + id + "/run/vntpvs/corosync.pid 2>/dev/null").out;
    if (!pid.empty()) std::ofstream(rig().nd(i) + "/pids", std::ios::app) << std::atoi(pid.c_str()) << " corosync\n";
  }
  if (!ring) return stopAll();
  for (int i = 1; i <= rig().nodes(); ++i) {
    const vn_e2e::Cmd c = rig().ctl(i, "start vngpvs -a 'node-exec " + rig().nd(i) + " " + vn_e2e::bin("gsd") + " -d " + id +
                                           "' -e VN_CLUSTER_NAME=" + name + " -R");
    EXPECT_EQ(c.code, 0) << i << ": " << c.out;
  }
  for (int i = 1; i <= rig().nodes(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_TRUE(vn_e2e::eventually(
        [&] { return access((rig().root(i) + "/var/vn/run/gs/gsd.sock").c_str(), F_OK) == 0; }, 60000));
    // A refused client (node number not corosync's node id) ends in initialize's error.
    const vn_e2e::Cmd p = vn_rig::run("exec " + std::to_string(i) + " " + vn_e2e::bin("gsclprobe") + " e2e" + std::to_string(i));
    EXPECT_EQ(p.code, 0) << p.out << vn_e2e::slurp(rig().root(i) + "/var/vn/run/gs/gsd.log");
    EXPECT_NE(p.out.find("joined GS_IAM_JOINED"), std::string::npos) << p.out;
  }
  // The domain's port is the default one, which the rig's loss rule covers with the seven
  // above it: all of the last node's packets dropped, the others see it leave.
  EXPECT_NE(vn_e2e::slurp(rig().root(1) + "/var/vn/" + id + "/cfg/machine.lst").find("mcastport: 12347\n"),
            std::string::npos);
  const int last = rig().nodes();
  std::set<int> rest = everyone;
  rest.erase(last);
  EXPECT_EQ(rig().rig("loss " + std::to_string(last) + " 100").code, 0);
  for (int i = 1; i < last; ++i)
    EXPECT_TRUE(vn_e2e::eventually([&] { return joined(i) == rest; }, 60000))
        << i << ": " << vn_rig::run("exec " + std::to_string(i) + " corosync-cmapctl -b runtime.members").out;
  rig().rig("heal");
  stopAll();
}

// The topology of new domains on three machines whose second link has an interface of its own
// ("rig up 3 -l 2 --bare"): each row changes the machines' interfaces, creates a domain on all
// three and reads the committed machine list, or the refusal and that nothing was built. The
// rows run in order; the last leaves node 3 without a usable IPv4 interface.
class CreateTopologyRig : public MachinesRig {};

std::string tag() {
  std::string t = vn_e2e::slurp(rig().dir + "/tag");
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}
// Node i's interface of link k, as the rig names it.
std::string dev(int i, int link) { return "vr" + tag() + std::to_string(i) + (link ? "m" : "n"); }
std::string net() { return subnetOf(subnetOf(rig().addr(1))); }
// Node i's address in the rows' extra subnet s (10.<net>.<10 + s>.i, on interface "vtg<s>").
std::string extra(int i, int s) { return net() + "." + std::to_string(10 + s) + "." + std::to_string(i); }

void inNode(int i, const std::string& cmd) {
  const vn_e2e::Cmd c = vn_rig::run("exec " + std::to_string(i) + " sh -c '" + cmd + "' 2>&1");
  ASSERT_EQ(c.code, 0) << i << ": " << cmd << ": " << c.out;
}
// Extra subnets first..last on node i, each on an interface of its own (one end of a veth pair
// inside the node); or taken away.
void extras(int i, int first, int last, bool add) {
  for (int k = first; k <= last; ++k) {
    const std::string g = "vtg" + std::to_string(k), p = "vtp" + std::to_string(k);
    inNode(i, add ? "ip link add " + g + " type veth peer name " + p + " && ip addr add " + extra(i, k) + "/24 dev " + g +
                        " && ip link set " + p + " up && ip link set " + g + " up"
                  : "ip link del " + g);
  }
}

struct TopoRow {
  const char* what;
  std::function<void()> before, after;
  int links;          // of the machine list, 0 when refused
  int msg;            // the refusal's message
  const char* line;   // a text the refusal carries
};

TEST_F(CreateTopologyRig, TheMachineListFollowsTheInterfaces) {
  const TopoRow rows[] = {
      {"two subnets on every node: two links", [] {}, [] {}, 2, 0, nullptr},
      // Nodes 1 and 2 share a third subnet; node 3's first address fills its gap.
      {"a subnet on two of three nodes", [] { extras(1, 2, 2, true), extras(2, 2, 2, true); },
       [] { extras(1, 2, 2, false), extras(2, 2, 2, false); }, 3, 0, nullptr},
      // The builder's exit 1 after the local set-up: taken back, on no node anything.
      {"nine groups: the builder refuses", [] { for (int i = 1; i <= 3; ++i) extras(i, 2, 8, true); },
       [] { for (int i = 1; i <= 3; ++i) extras(i, 2, 8, false); }, 0, 58, "more than 8 groups with adapters"},
      // Node 3's adapter with an IPv6 address alone (renamed: the harvest keeps an interface
      // that lost its address for some rounds), the second one gone; the node is still reached
      // over a host address on its loopback, which no harvest reports. Refused before anything
      // is built.
      {"an IPv6-only member",
       [] {
         const std::string a = rig().addr(3), s = subnetOf(a), v6 = "vr6n3";
         inNode(3, "ip link del " + dev(3, 1) + " && ip addr del " + a + "/24 dev " + dev(3, 0) + " && ip link set " +
                       dev(3, 0) + " down && ip link set " + dev(3, 0) + " name " + v6 + " && ip link set " + v6 +
                       " up && ip -6 addr add fd00:" + std::to_string(std::stoi(s.substr(s.find('.') + 1))) +
                       "::3/64 dev " + v6 + " nodad && ip addr add " + a + "/32 dev lo && ip route add " + s +
                       ".0/24 dev " + v6 + " src " + a);
         // The others may have learnt the address on the adapter that went (both answer on
         // the one bridge).
         for (int i = 1; i <= 2; ++i) inNode(i, "ip neigh flush to " + a);
       },
       [] {}, 0, 10, "IPv4"},
  };
  int k = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "topo" + std::to_string(k++);
    std::vector<std::set<std::string>> before;
    for (int i = 1; i <= 3; ++i) before.push_back(domainIds(i));
    r.before();
    if (HasFatalFailure()) return;
    const Answer a = define(name, all(), 0);
    r.after();
    if (!r.links) {
      EXPECT_TRUE(a.names(r.msg)) << a.out;
      EXPECT_NE(a.out.find(r.line), std::string::npos) << a.out;
      for (int i = 1; i <= 3; ++i) nothingOf(i, name, before[size_t(i - 1)]);
      continue;
    }
    ASSERT_EQ(a.code, 0) << a.out << rig().trace(1);
    const std::string id = idOf(1, name);
    ASSERT_FALSE(id.empty());
    const std::string list = vn_e2e::slurp(rig().root(1) + "/var/vn/" + id + "/cfg/machine.lst");
    for (int i = 2; i <= 3; ++i)
      EXPECT_EQ(vn_e2e::slurp(rig().root(i) + "/var/vn/" + id + "/cfg/machine.lst"), list) << i;
    const Links l = linksOf(list);
    ASSERT_EQ(l.count, r.links) << list;
    ASSERT_EQ(l.of.size(), 3u) << list;
    for (int link = 0; link < l.count; ++link) {
      // A link's subnet is node 1's there; each node has its own address in it, or (node 3
      // outside the extra subnet) its first address.
      const std::string s = subnetOf(l.of.at(1).at(size_t(link)));
      for (int i = 1; i <= 3; ++i) {
        const std::vector<std::string>& rings = l.of.at(i);
        ASSERT_EQ(rings.size(), size_t(l.count)) << i;
        const bool gap = i == 3 && s == subnetOf(extra(1, 2));
        EXPECT_EQ(rings[size_t(link)], gap ? rings[0] : s + "." + std::to_string(i)) << i << " link " << link << list;
      }
    }
    std::set<std::string> subnets;
    for (const std::string& a : l.of.at(1)) subnets.insert(subnetOf(a));
    EXPECT_EQ(subnets.size(), size_t(l.count)) << "one subnet a link: " << list;
    EXPECT_TRUE(subnets.count(subnetOf(rig().addr(1, 0))) && subnets.count(subnetOf(rig().addr(1, 1)))) << list;
  }
}

}  // namespace
