// Settling the members of a new domain on five machines in no domain ("rig up 5 --bare"): each
// machine's configuration daemon answers Harvest with what it is (its installed level through
// the installed-version seam, its vnsec.cfg, its interfaces), node 1 takes kvqcreate-api
// ZRQ.PeerDomain and settles the members. Until the commit is built the rig's daemon ends a
// creation there, the settled table in its trace, and nothing is written on any node. The rig
// (VN_RIG_DIR) is the suite's CTest fixture.
#include <gtest/gtest.h>
#include <signal.h>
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

vn_e2e::Cmd exec(int i, const std::string& shell) {
  return vn_rig::run("exec " + std::to_string(i) + " sh -c '" + shell + "'");
}

// The messages an answer names, in order ("2632-044" ...), and the command's output.
struct Answer {
  int code = -1;
  std::vector<int> msgs;
  std::string out;
  bool names(int m) const { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); }
};

Answer define(const std::string& operand) {
  Answer a;
  vn_e2e::Cmd c = vn_rig::run("exec 1 env VN_MANAGEMENT_SCOPE=1 " + vn_e2e::bin("kvqcreate-api") + " -D '|' '" +
                              operand + "' 2>&1");
  a.code = c.code;
  a.out = c.out;
  static const std::regex m("2632-([0-9]{3})");
  for (std::sregex_iterator it(c.out.begin(), c.out.end(), m), end; it != end; ++it)
    a.msgs.push_back(std::atoi((*it)[1].str().c_str()));
  return a;
}

// The last settled table in node 1's trace: the domain line's values and the members
// (name -> "number local").
struct Table {
  std::map<std::string, std::string> domain;
  std::map<std::string, std::string> members;
  size_t at = std::string::npos;  // where its domain line starts in the trace
};
Table settled() {
  Table t;
  const std::string trace = rig().trace(1);
  t.at = trace.rfind("settled domain ");
  if (t.at == std::string::npos) return t;
  const size_t end = trace.find('\n', t.at);
  const std::string line = trace.substr(t.at, end == std::string::npos ? std::string::npos : end - t.at);
  static const std::regex kv("([a-z]+)=([^ ]*)");
  for (std::sregex_iterator it(line.begin(), line.end(), kv), stop; it != stop; ++it) t.domain[(*it)[1]] = (*it)[2];
  // The shared security's mechanisms: a blob of 4 + 4 a mechanism bytes, in hexadecimal.
  if (t.domain.count("seccfg") && t.domain["seccfg"].size() >= 8)
    t.domain["mechanisms"] = std::to_string((t.domain["seccfg"].size() / 2 - 4) / 4);
  // Its member lines are the ones written just before it, after the previous domain line.
  const size_t from = trace.rfind("settled domain ", t.at == 0 ? 0 : t.at - 1);
  const size_t start = from == std::string::npos || from == t.at ? 0 : from;
  const std::string before = trace.substr(start, t.at - start);
  static const std::regex member("settled member ([^ ]+) number=([0-9]+) .* local=([01])");
  for (std::sregex_iterator it(before.begin(), before.end(), member), stop; it != stop; ++it)
    t.members[(*it)[1]] = (*it)[2].str() + " " + (*it)[3].str();
  return t;
}

// What a row makes the machines report, put back after it.
struct Machines {
  std::map<int, std::string> levels = {};  // installed code levels ("" the build's)
  std::map<int, std::string> sec = {};     // vnsec.cfg: "hba2", "none" or "" (both)
  std::vector<int> shared = {};            // machines given one more address, the same on each
  int second = 0;                     // a machine given a second address on its rig interface
};

std::string hba2Line() { return "1 hba2 0x00000003 " + vn_e2e::bin("../mpm/vn_mpm_hba2.so") + " \n"; }
constexpr const char* kNoneLine = "9 none 0 builtin \n";
constexpr const char* kShared = "10.254.7.9";

class SettleRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rig().up()) return;
    ::signal(SIGPIPE, SIG_IGN);
    ready_ = rig().bare();
    for (int i = 1; ready_ && i <= rig().nodes(); ++i) {
      ready_ = rig().prepare_bare(i);
      // The local client authenticates as root of the machine: defining needs "d" (in "w").
      rig().cfg(i, "vnkvq.acls", "DEFAULT\n * * rwx\n UNAUTHENT * rwx\n");
    }
    ready_ = ready_ && rig().start_all();
    for (int i = 1; ready_ && i <= rig().nodes(); ++i) ready_ = startDaemon(i);
  }
  void SetUp() override {
    if (!rig().up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ASSERT_TRUE(rig().bare()) << "not a bare rig";
    ASSERT_TRUE(ready_) << rig().pictures(rig().all_nodes());
  }
  static bool startDaemon(int i) {
    return rig().start(i, "ZRQ.DomainRM") &&
           vn_e2e::eventually([&] { return rig().drm_status(i).find("Offline") != std::string::npos; }, 60000);
  }
  // The installed level is read once when a daemon starts: a node whose level changes is
  // started again.
  static bool level(int i, const std::string& v) {
    const std::string seam = rig().root(i) + "/var/vn/cfg/test_installed_version";
    const std::string was = vn_e2e::slurp(seam);
    if (was == (v.empty() ? "" : v + "\n")) return true;
    if (v.empty()) {
      unlink(seam.c_str());
    } else {
      std::ofstream(seam, std::ios::trunc) << v << "\n";
    }
    return rig().stop_drm(i) && startDaemon(i);
  }
  static void security(int i, const std::string& which) {
    rig().cfg(i, "vnsec.cfg", which == "none" ? std::string(kNoneLine)
                              : which == "hba2" ? hba2Line()
                                                : hba2Line() + kNoneLine);
  }
  void apply(const Machines& s) {
    for (int i = 1; i <= rig().nodes(); ++i) {
      auto l = s.levels.find(i);
      ASSERT_TRUE(level(i, l == s.levels.end() ? "" : l->second)) << "node " << i << "\n" << rig().drm_status(i);
      auto m = s.sec.find(i);
      if (m != s.sec.end()) {
        security(i, m->second);
        // What Harvest answers of it is read where the daemon starts.
        ASSERT_TRUE(rig().stop_drm(i) && startDaemon(i)) << "node " << i;
      }
      // A node that offers hba2 alone authenticates node 1's sessions: it trusts node 1's key.
      if (m != s.sec.end() && m->second == "hba2") {
        ASSERT_TRUE(rig().list_key(i, vn_e2e::slurp(rig().root(1) + "/var/vn/cfg/vn_has.pkf"), true));
        ASSERT_TRUE(rig().refresh_vncas(i));
      }
    }
    // One veth pair in each machine's own namespace, the same address on its up end.
    for (int i : s.shared) {
      ASSERT_EQ(exec(i, std::string("ip link add vsx0 type veth peer name vsy0 && ip link set vsx0 up && ") +
                            "ip link set vsy0 up && ip addr add " + kShared + "/32 dev vsx0")
                    .code,
                0);
    }
    if (s.second) {
      ASSERT_EQ(exec(s.second, "ip addr add " + second(s.second) + "/24 dev " + dev(s.second)).code, 0);
    }
  }
  void restore(const Machines& s) {
    for (const auto& [i, which] : s.sec) {
      security(i, "");
      EXPECT_TRUE(rig().stop_drm(i) && startDaemon(i)) << "node " << i;
    }
    for (int i : s.shared) exec(i, "ip link del vsx0");
    if (s.second) exec(s.second, "ip addr del " + second(s.second) + "/24 dev " + dev(s.second));
  }
  static std::string second(int i) { return "10." + std::to_string(rig().net()) + ".0." + std::to_string(40 + i); }
  static std::string dev(int i) {
    return "$(ip -o -4 addr show | awk \"/ " + rig().addr(i) + "\\\\//{print \\$2}\")";
  }
  // Nothing of a domain on any node.
  static void nothingWritten() {
    for (int i = 1; i <= rig().nodes(); ++i) {
      const std::string r = rig().root(i);
      EXPECT_EQ(vn_e2e::slurp(r + "/var/vn/cfg/clusters"), "IW IW\n") << i;
      EXPECT_EQ(vn_e2e::slurp(r + "/var/vn/cfg/current_cluster"), "IW\n") << i;
      EXPECT_EQ(vn_e2e::sh("ls " + r + "/var/vn | grep -xE '.{22}'").out, "") << i;
    }
  }
  static inline bool ready_ = false;
};

// The operand: Name and QuorumType, then the options up to the key type.
std::string operand(const std::string& name, uint32_t quorumType, const std::vector<std::string>& names,
                    const std::vector<int>& numbers, int coe, const std::string& keyType) {
  std::string n, k;
  for (const std::string& s : names) n += (n.empty() ? "" : ",") + s;
  for (int x : numbers) k += (k.empty() ? "" : ",") + std::to_string(x);
  std::string op = "ZRQ.PeerDomain::Name::" + name;
  if (quorumType) op += "::QuorumType::" + std::to_string(quorumType);
  op += "::::(VN_CHAR_PTR_ARRAY)::{" + n + "}::(VN_UINT32_ARRAY)::{" + k + "}::(VN_UINT32)::" + std::to_string(coe);
  if (!keyType.empty()) op += "::(VN_CHAR_PTR)::\"\"::(VN_UINT32)::0::(VN_CHAR_PTR)::" + keyType;
  return op;
}

struct Row {
  std::string what = "";
  Machines setup = {};
  std::vector<std::string> names = {};  // node numbers as "1".."5" name the rig's addresses
  std::vector<int> numbers = {};
  int coe = 0;
  uint32_t quorumType = 0;
  std::string keyType = "";
  std::function<void()> during = nullptr;  // while node 1 holds before the harvest
  std::vector<int> msgs = {};              // messages the answer names
  std::vector<std::string> texts = {};     // and what they say
  bool settles = false;
  std::map<std::string, std::string> members = {};  // name -> "number local"
  std::map<std::string, std::string> domain = {};   // values of the domain line
};

TEST_F(SettleRig, EdgeCasesOneTable) {
  auto a = [](int i) { return rig().addr(i); };
  const std::string hold = rig().root(1) + "/var/vn/drm_rig/hold", held = rig().root(1) + "/var/vn/drm_rig/held";
  const std::vector<Row> rows = {
      {.what = "five machines",
       .names = {a(1), a(2), a(3), a(4), a(5)},
       .settles = true,
       .members = {{a(1), "1 1"}, {a(2), "2 0"}, {a(3), "3 0"}, {a(4), "4 0"}, {a(5), "5 0"}},
       .domain = {{"mixed", "0"},
                  {"local", "1"},
                  {"localnumber", "1"},
                  {"maxnumber", "5"},
                  {"seccfgs", "5"},
                  {"mechanisms", "2"}}},
      {.what = "a name that does not resolve",
       .names = {"nx1.invalid", a(2), a(3), a(4), a(5)},
       .msgs = {44, 43},
       .texts = {"nx1.invalid: 2632-043 "}},
      {.what = "a name that does not resolve, going on: the other four settle",
       .names = {"nx1.invalid", a(2), a(3), a(4), a(5)},
       .coe = 1,
       .msgs = {59, 43},
       .settles = true,
       .members = {{a(2), "2 0"}, {a(3), "3 0"}, {a(4), "4 0"}, {a(5), "5 0"}},
       .domain = {{"local", "0"}, {"maxnumber", "5"}}},
      {.what = "one machine under two addresses, numbers 1 and 2",
       .setup = {.second = 2},
       .names = {a(2), second(2), a(3)},
       .numbers = {1, 2, 3},
       .msgs = {44, 67},
       .texts = {second(2) + ": 2632-067 This node is a duplicate of node " + a(2) + " "}},
      {.what = "one machine under two addresses, going on: the higher number goes",
       .setup = {.second = 2},
       .names = {a(2), second(2), a(3)},
       .numbers = {1, 2, 3},
       .coe = 1,
       .msgs = {59, 67},
       .settles = true,
       .members = {{a(2), "1 0"}, {a(3), "3 0"}}},
      {.what = "two machines sharing a usable address: both stay",
       .setup = {.shared = {4, 5}},
       .names = {a(1), a(4), a(5)},
       .coe = 1,
       .msgs = {59, 75},
       .texts = {a(5) + ": 2632-075 This node has a duplicate IP address (" + std::string(kShared) + ") with node " + a(4) +
                 "."},
       .settles = true,
       .members = {{a(1), "1 1"}, {a(4), "2 0"}, {a(5), "3 0"}}},
      {.what = "2.4.7.0 and 2.4.6.0 with a key type",
       .setup = {.levels = {{1, "2.4.7.0"}, {2, "2.4.7.0"}, {3, "2.4.6.0"}, {4, "2.4.7.0"}, {5, "2.4.7.0"}}},
       .names = {a(1), a(2), a(3), a(4), a(5)},
       .coe = 1,
       .keyType = "CSSKTYPE_AES256_MD5",
       .msgs = {59, 136},
       .texts = {a(3) + ": 2632-136 The installed VORN version 2.4.6.0 on node \"" + a(3) + "\"",
                 a(5) + ": 2632-136 The installed VORN version 2.4.7.0 on node \"" + a(5) + "\""},
       .settles = true,
       .members = {{a(1), "1 1"}, {a(2), "2 0"}, {a(3), "3 0"}, {a(4), "4 0"}, {a(5), "5 0"}},
       .domain = {{"version", "2.4.6.0"}, {"mixed", "1"}, {"seccfgs", "4"}}},
      {.what = "vnsec.cfg files with nothing in common",
       .setup = {.sec = {{4, "hba2"}, {5, "none"}}},
       .names = {a(1), a(4), a(5)},
       .coe = 1,
       .msgs = {138},
       .texts = {"2632-138 The nodes specified do not share a common security configuration."}},
      {.what = "vnsec.cfg files with one mechanism in common",
       .setup = {.sec = {{5, "none"}}},
       .names = {a(1), a(4), a(5)},
       .settles = true,
       .members = {{a(1), "1 1"}, {a(4), "2 0"}, {a(5), "3 0"}},
       .domain = {{"seccfgs", "3"}, {"mechanisms", "1"}}},
      {.what = "quorum type 1 with a machine below 2.3.4.0",
       .setup = {.levels = {{5, "2.3.3.0"}}},
       .names = {a(1), a(2), a(5)},
       .coe = 1,
       .quorumType = 1,
       .msgs = {117},
       .texts = {"earlier than \"2.3.4.0\""}},
      {.what = "the receiving node not named",
       .names = {a(2), a(3), a(4), a(5)},
       .settles = true,
       .members = {{a(2), "1 0"}, {a(3), "2 0"}, {a(4), "3 0"}, {a(5), "4 0"}},
       .domain = {{"local", "0"}, {"localnumber", "0"}, {"maxnumber", "4"}}},
      {.what = "kvqd of one machine killed before its harvest, going on",
       .names = {a(1), a(2), a(3), a(4), a(5)},
       .coe = 1,
       .during = [] { EXPECT_TRUE(rig().kill9(5, "kvqd")); },
       .msgs = {59},
       .settles = true,
       .members = {{a(1), "1 1"}, {a(2), "2 0"}, {a(3), "3 0"}, {a(4), "4 0"}}},
  };
  int round = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(apply(r.setup));
    const size_t before = settled().at;
    const std::string op = operand("dset" + std::to_string(++round), r.quorumType, r.names, r.numbers, r.coe, r.keyType);
    Answer ans;
    if (r.during) {
      ASSERT_EQ(vn_e2e::sh("mkdir -p $(dirname " + hold + ") && rm -f " + held + " && echo harvest > " + hold).code, 0);
      std::thread t([&] { ans = define(op); });
      const bool reached = vn_e2e::eventually([&] { return access(held.c_str(), F_OK) == 0; }, 60000);
      EXPECT_TRUE(reached) << "node 1 never reached the harvest";
      if (reached) r.during();
      unlink(hold.c_str());
      t.join();
    } else {
      ans = define(op);
    }
    for (int m : r.msgs) EXPECT_TRUE(ans.names(m)) << m << "\n" << ans.out;
    for (const std::string& x : r.texts) EXPECT_NE(ans.out.find(x), std::string::npos) << x << "\n" << ans.out;
    const Table t = settled();
    if (r.settles) {
      EXPECT_NE(t.at, before) << "no settled table\n" << ans.out;
      // The command shows the new handle when no warning comes with it.
      if (!ans.names(59)) {
        EXPECT_TRUE(std::regex_search(ans.out, std::regex("0x[0-9a-f]{4} 0x[0-9a-f]{4}"))) << "the new handle\n" << ans.out;
      }
      EXPECT_EQ(t.members, r.members);
      for (const auto& [k, v] : r.domain) EXPECT_EQ(t.domain.count(k) ? t.domain.at(k) : "-", v) << k;
    } else {
      EXPECT_EQ(t.at, before) << "settled though refused\n" << ans.out;
    }
    restore(r.setup);
    if (r.during) {
      ASSERT_TRUE(rig().start(5, "kvqd"));
      ASSERT_TRUE(vn_e2e::eventually([] { return rig().listening(5); }, 60000));
    }
  }
  for (int i = 1; i <= rig().nodes(); ++i) ASSERT_TRUE(level(i, ""));
  nothingWritten();
}

}  // namespace
