// Creating a peer domain from the front door on three machines in no domain ("rig up 3 --bare"):
// kvqcreate-api ZRQ.PeerDomain on node 1, each refusal of the request's checks with its exact
// message and error number, and for each accepted request the values the daemon hands on to
// the settling of the members (its trace). Until the commit is built the rig's daemon ends a
// creation once the members are settled: nothing is written on any node. The rig (VN_RIG_DIR)
// is the suite's CTest fixture.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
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

// The answer of one define request: the error record's number and text ("" and 0 for none).
struct Answer {
  int code = -1;  // the command's exit code
  unsigned long errnum = 0;
  std::string text;
  std::string out;
};

// kvqcreate-api in node `from` at the node's own scope, records delimited by '|'.
Answer define(int from, const std::string& operand) {
  Answer a;
  vn_e2e::Cmd c = vn_rig::run("exec " + std::to_string(from) + " env VN_MANAGEMENT_SCOPE=1 " +
                              vn_e2e::bin("kvqcreate-api") + " -D '|' '" + operand + "' 2>&1");
  a.code = c.code;
  a.out = c.out;
  // ERROR|operand|code|function|error number|text
  std::istringstream lines(c.out);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("ERROR|", 0) != 0) continue;
    std::vector<std::string> f;
    size_t at = 0;
    for (int k = 0; k < 5; ++k) {
      size_t bar = l.find('|', at);
      if (bar == std::string::npos) break;
      f.push_back(l.substr(at, bar - at));
      at = bar + 1;
    }
    if (f.size() < 5) continue;
    a.errnum = std::strtoul(f[4].c_str(), nullptr, 0);
    a.text = l.substr(at);
    while (!a.text.empty() && (a.text.back() == '\n' || a.text.back() == ' ')) a.text.pop_back();
    break;
  }
  return a;
}

// The daemon's line of the checked request, from the last request it took.
std::string handedOn(int node) {
  const std::string t = rig().trace(node);
  const std::string mark = "PeerDomainRccp::defineResource: Name=";
  size_t at = t.rfind(mark);
  if (at == std::string::npos) return "";
  size_t end = t.find('\n', at);
  return t.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The operand: the attributes after the class, then the options after an empty field.
std::string op(const std::string& attrs, const std::string& options) {
  return "ZRQ.PeerDomain" + (attrs.empty() ? "" : "::" + attrs) + (options.empty() ? "" : "::::" + options);
}

// Names that do not resolve: an accepted request then ends in the settling, no node reached.
const std::string kNames = "(VN_CHAR_PTR_ARRAY)::{nx1.invalid,nx2.invalid}";
// Element 0 and the fillers a client gives to reach a later element (1 to 6).
std::string upTo(int elem) {
  static const char* const fill[] = {"(VN_UINT32_ARRAY)::{}", "(VN_UINT32)::0",   "(VN_CHAR_PTR)::\"\"",
                                     "(VN_UINT32)::0",        "(VN_CHAR_PTR)::\"\"", "(VN_INT32)::0"};
  std::string s = kNames;
  for (int i = 1; i < elem; ++i) s += std::string("::") + fill[i - 1];
  return s;
}

class CreateRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rig().up()) return;
    ::signal(SIGPIPE, SIG_IGN);
    // The local client authenticates as root of the machine: defining needs "d" (in "w").
    ready_ = rig().bare();
    for (int i = 1; ready_ && i <= rig().nodes(); ++i) {
      ready_ = rig().prepare_bare(i);
      rig().cfg(i, "vnkvq.acls", "DEFAULT\n * * rwx\n UNAUTHENT * rwx\n");
    }
    ready_ = ready_ && rig().start_all();
    for (int i = 1; ready_ && i <= rig().nodes(); ++i)
      ready_ = rig().start(i, "ZRQ.DomainRM") &&
               vn_e2e::eventually([&] { return rig().drm_status(i).find("Offline") != std::string::npos; }, 60000);
  }
  void SetUp() override {
    if (!rig().up()) GTEST_SKIP() << "no rig (needs root and network namespaces)";
    ASSERT_TRUE(rig().bare()) << "not a bare rig";
    ASSERT_TRUE(ready_) << rig().pictures(rig().all_nodes());
  }
  // Nothing of a domain on any node: the local domain alone in every domain file, no domain
  // folder (its identifier's 22 characters).
  static void nothingWritten(int except = 0) {
    for (int i = 1; i <= rig().nodes(); ++i) {
      if (i == except) continue;
      const std::string r = rig().root(i);
      EXPECT_EQ(vn_e2e::slurp(r + "/var/vn/cfg/clusters"), "IW IW\n") << i;
      EXPECT_EQ(vn_e2e::slurp(r + "/var/vn/cfg/current_cluster"), "IW\n") << i;
      EXPECT_EQ(vn_e2e::slurp(r + "/var/vn/cfg/default_cluster"), "IW\n") << i;
      EXPECT_EQ(vn_e2e::sh("ls " + r + "/var/vn | grep -xE '.{22}'").out, "") << i;
    }
  }
  static inline bool ready_ = false;
};

struct Row {
  std::string what;
  std::string operand;
  unsigned long errnum;  // 0: accepted by the checks
  std::string text;      // refused: the whole message; accepted: in the line handed on
};

// The table, asked on node `from`.
void checksTable(int from) {
  const std::string n64(64, 'd'), n65(65, 'e'), g127(127, 'q'), g128(128, 'q');
  const std::string dflt = "Name=dom2 TSPort=12347 GSPort=12348 KVQPort=657 QuorumType=0 ";
  auto range = [](const char* attr) {
    return std::string("2632-014 The value specified for ") + attr +
           " is not valid. Valid range is between 1024 and 65000.";
  };
  const std::string bad128 =
      "2632-128 The specified domain name is not valid. The name cannot be the words \"IW\", \".\" or \"..\" or "
      "contain the character '/' or whitespace.";
  const std::string given = " cannot be specified when defining a new resource.";
  const std::string m064 = "2632-064 The specified value of the force option is not valid or has the wrong data type.";
  const std::string m066 = "2632-066 The specified list of node numbers contains out of range values or duplicate values.";
  const std::string m041 = "2632-041 One or more node names must be specified when defining a new domain.";
  const std::string m123 = "2632-123 The fanout value must be in the range 16 to 2048.";
  const std::string m133 =
      "2632-133 The value for CSSKRefreshInterval must be 0 for no refresh or between 30 seconds and 30 days.";
  const std::string m153 = "2632-153 The quorum node and/or preferred node list is invalid.";
  const std::string name = "Name::dom2";
  const Row rows[] = {
      {"no Name", op("TSPort::2000", kNames), 0x18006,
       "2632-005 Attribute \"Name\" must be specified when defining a new resource."},
      // The command refuses a repeated attribute before anything is sent (the daemon's own
      // refusal, 2632-002, is the unit table's).
      {"Name twice", op("Name::a::Name::b", kNames), 0x3001f, "2610-337 The attribute Name is specified more than once."},
      {"Name IW", op("Name::IW", kNames), 2, bad128},
      {"Name .", op("Name::.", kNames), 2, bad128},
      {"Name ..", op("Name::..", kNames), 2, bad128},
      {"Name empty", op("Name::\"\"", kNames), 2, bad128},
      {"Name with a blank", op("Name::\"a b\"", kNames), 2, bad128},
      {"Name with a slash", op("Name::a/b", kNames), 2, bad128},
      {"Name of 64 characters", op("Name::" + n64, kNames), 0, "Name=" + n64 + " "},
      {"Name of 65 characters", op("Name::" + n65, kNames), 3,
       "2632-008 The specified domain name \"" + n65 + "\" is too long."},
      {"ResourceHandle given",
       op(name + "::ResourceHandle::0x0005 0xffff 0x00000001 0x00000002 0x00000003 0x00000004", kNames), 0x10006,
       "2632-001 Attribute \"ResourceHandle\"" + given},
      {"Variety given", op(name + "::Variety::1", kNames), 0x10006, "2632-001 Attribute \"Variety\"" + given},
      {"VORNActiveVersion given", op(name + "::VORNActiveVersion::2.5.0.0", kNames), 0x10006,
       "2632-001 Attribute \"VORNActiveVersion\"" + given},
      {"MixedVersions given", op(name + "::MixedVersions::0", kNames), 0x10006,
       "2632-001 Attribute \"MixedVersions\"" + given},
      {"ResourceClasses given", op(name + "::ResourceClasses::{}", kNames), 0x10006,
       "2632-001 Attribute \"ResourceClasses\"" + given},
      {"TSPort 1023", op(name + "::TSPort::1023", kNames), 8, range("TSPort")},
      {"TSPort 1024", op(name + "::TSPort::1024", kNames), 0, "TSPort=1024 "},
      {"TSPort 65000", op(name + "::TSPort::65000", kNames), 0, "TSPort=65000 "},
      {"TSPort 65001", op(name + "::TSPort::65001", kNames), 8, range("TSPort")},
      {"KVQPort 657 given", op(name + "::KVQPort::657", kNames), 8, range("KVQPort")},
      {"KVQPort left out", op(name, kNames), 0, dflt},
      {"QuorumType 4", op(name + "::QuorumType::4", kNames), 44, "2632-116 The specified QuorumType is not valid."},
      {"a group name with a blank", op(name, upTo(3) + "::(VN_CHAR_PTR)::\"a b\""), 30, m064},
      {"a group name of 127 bytes", op(name, upTo(3) + "::(VN_CHAR_PTR)::" + g127), 0, "QuorumGroupName=" + g127 + " "},
      {"a group name of 128 bytes", op(name, upTo(3) + "::(VN_CHAR_PTR)::" + g128), 30, m064},
      {"options without element 0", op(name, ""), 2, m041},
      {"an empty name list", op(name, "(VN_CHAR_PTR_ARRAY)::{}"), 2, m041},
      {"names of another type", op(name, "(VN_CHAR_PTR)::nx1.invalid"), 2, m041},
      {"numbers {1,1}", op(name, kNames + "::(VN_UINT32_ARRAY)::{1,1}"), 30, m066},
      {"numbers {2048,1}", op(name, kNames + "::(VN_UINT32_ARRAY)::{2048,1}"), 30, m066},
      {"numbers {1,2048}", op(name, kNames + "::(VN_UINT32_ARRAY)::{1,2048}"), 30, m066},
      {"numbers {0,1}", op(name, kNames + "::(VN_UINT32_ARRAY)::{0,1}"), 30, m066},
      {"three numbers for two names", op(name, kNames + "::(VN_UINT32_ARRAY)::{1,2,3}"), 30,
       "2632-065 The specified list of node numbers is not valid."},
      {"an empty number array", op(name, kNames + "::(VN_UINT32_ARRAY)::{}"), 0, "NodeNumbers=- "},
      {"quorum flags {0,0}", op(name, upTo(7) + "::(VN_UINT32_ARRAY)::{0,0}"), 30,
       "2632-151 At least one node must be specified as a member of the quorum set for the domain."},
      {"preferred flags {0,0}", op(name, upTo(7) + "::(VN_UINT32_ARRAY)::{}::(VN_UINT32_ARRAY)::{0,0}"), 30,
       "2632-152 At least one node must be specified as preferred to be the Group Services group leader."},
      {"quorum flags of another length", op(name, upTo(7) + "::(VN_UINT32_ARRAY)::{1,1,1}"), 30, m153},
      {"preferred flags of another length", op(name, upTo(7) + "::(VN_UINT32_ARRAY)::{}::(VN_UINT32_ARRAY)::{1}"), 30,
       m153},
      {"fan-out 15", op(name, upTo(4) + "::(VN_UINT32)::15"), 30, m123},
      {"fan-out 2049", op(name, upTo(4) + "::(VN_UINT32)::2049"), 30, m123},
      {"fan-out 0", op(name, upTo(4) + "::(VN_UINT32)::0"), 0, "Fanout=32 "},
      {"no key type, interval 300", op(name, upTo(6) + "::(VN_INT32)::300"), 0,
       "CSSKType=CSSKTYPE_None CSSKRefreshInterval=0"},
      {"key type none, interval 300", op(name, upTo(5) + "::(VN_CHAR_PTR)::CSSKTYPE_None::(VN_INT32)::300"), 30,
       "2632-135 Cluster shared secret key refresh interval was specified but not key type."},
      {"AES without interval", op(name, upTo(5) + "::(VN_CHAR_PTR)::CSSKTYPE_AES256_MD5"), 0,
       "CSSKType=CSSKTYPE_AES256_MD5 CSSKRefreshInterval=86400"},
      {"AES, interval 29", op(name, upTo(5) + "::(VN_CHAR_PTR)::CSSKTYPE_AES256_MD5::(VN_INT32)::29"), 30, m133},
      {"AES, interval 2592000", op(name, upTo(5) + "::(VN_CHAR_PTR)::CSSKTYPE_AES256_MD5::(VN_INT32)::2592000"), 0,
       "CSSKType=CSSKTYPE_AES256_MD5 CSSKRefreshInterval=2592000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Answer a = define(from, r.operand);
    EXPECT_NE(a.code, 0) << a.out;
    if (r.errnum) {
      EXPECT_EQ(a.errnum, r.errnum) << a.out;
      EXPECT_EQ(a.text, r.text) << a.out;
      continue;
    }
    // Accepted: the values handed on, then the settling, which cannot resolve the names.
    const std::string line = handedOn(from);
    EXPECT_NE(line.find(r.text), std::string::npos) << r.text << "\n" << line;
    EXPECT_EQ(a.errnum, 21u) << a.out;
    EXPECT_NE(a.out.find("2632-044"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("2632-043"), std::string::npos) << a.out;
  }
}

TEST_F(CreateRig, RequestChecksOneTable) {
  checksTable(1);
  nothingWritten();
}

// The same table from a client that only HBA2 lets in: node 2's broker admits root of the
// machine alone (no unauthenticated session), so each request comes through a session that
// vnsec.cfg's hba2 authenticated.
TEST_F(CreateRig, RequestChecksOneTableUnderHba2) {
  const std::string open = "DEFAULT\n * * rwx\n UNAUTHENT * rwx\n";
  // Another identity alone: the refreshed list is the one that decides.
  rig().cfg(2, "vnkvq.acls", "DEFAULT\n root@elsewhere * rwx\n");
  ASSERT_EQ(rig().ctl(2, "refresh kvqd").code, 0);
  EXPECT_TRUE(vn_e2e::eventually([] { return define(2, op("Name::dom2", kNames)).errnum == 0x40010; }, 10000))
      << define(2, op("Name::dom2", kNames)).out;
  rig().cfg(2, "vnkvq.acls", "DEFAULT\n root@" + Rig::host_name() + " * rwx\n");
  ASSERT_EQ(rig().ctl(2, "refresh kvqd").code, 0);
  ASSERT_TRUE(vn_e2e::eventually([] { return define(2, op("Name::IW", kNames)).errnum == 2; }, 10000))
      << define(2, op("Name::IW", kNames)).out;
  checksTable(2);
  rig().cfg(2, "vnkvq.acls", open);
  EXPECT_EQ(rig().ctl(2, "refresh kvqd").code, 0);
  nothingWritten();
}

// The rig's three machines by address, numbers and fan-out left to their defaults: the members
// settle with the numbers 1, 2 and 3, the request answers the new handle, and no node holds
// anything of the domain.
TEST_F(CreateRig, DefaultsReachTheSettledMembers) {
  const std::string names = rig().addr(1) + "," + rig().addr(2) + "," + rig().addr(3);
  const Answer a = define(1, op("Name::dom3", "(VN_CHAR_PTR_ARRAY)::{" + names + "}::(VN_UINT32_ARRAY)::{}::" +
                                                  "(VN_UINT32)::0::(VN_CHAR_PTR)::\"\"::(VN_UINT32)::0"));
  EXPECT_EQ(a.code, 0) << a.out;
  EXPECT_TRUE(std::regex_search(a.out, std::regex("0x[0-9a-f]{4} 0x[0-9a-f]{4}"))) << "the new handle\n" << a.out;
  EXPECT_NE(handedOn(1).find("Fanout=32 ContinueOnError=0 Nodes=3 NodeNumbers=- "), std::string::npos) << handedOn(1);
  const std::string t = rig().trace(1);
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(std::regex_search(t, std::regex("settled member " + std::regex_replace(rig().addr(i), std::regex("\\."),
                                                                                        "\\.") +
                                                " number=" + std::to_string(i) + " ")))
        << "node " << i << "\n" << t.substr(t.size() > 4000 ? t.size() - 4000 : 0);
  nothingWritten();
}

// A name this node already holds a domain of: the machine's own domain list and row name one
// (node 3, its daemon started again on them); the other nodes are left as they were.
TEST_F(CreateRig, ExistingDomainName) {
  ASSERT_TRUE(rig().stop(3, "ZRQ.DomainRM"));
  vn_e2e::Cmd k = rig().in_root(3, Rig::kit() + " -R dom1 2>&1");
  ASSERT_EQ(k.code, 0) << k.out;
  ASSERT_TRUE(rig().start(3, "ZRQ.DomainRM"));
  ASSERT_TRUE(vn_e2e::eventually([&] { return rig().drm_status(3).find("Offline") != std::string::npos; }, 60000))
      << rig().drm_status(3);
  const Answer a = define(3, op("Name::dom1", kNames));
  EXPECT_EQ(a.errnum, 1u) << a.out;
  EXPECT_EQ(a.text, "2632-006 Domain name \"dom1\" is already defined.") << a.out;
  const Answer other = define(3, op("Name::dom1x", kNames));
  EXPECT_NE(other.text.find("2632-044"), std::string::npos) << "another name passes the checks\n" << other.out;
  nothingWritten(3);
}

}  // namespace
