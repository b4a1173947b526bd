// The topology daemon's builder, validator, machine-list reader and vntpvsctrl, through the
// programs where a caller sees them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "vn/tpvs.h"
#include "vn_e2e.h"
#include "vn_test_root.h"

namespace {

using namespace vn_e2e;

// Runs vntpvs and vntpvsctrl as child processes in a run root of their own and compares exit
// codes, output and the files they leave; the machine-list functions are also called in process.
// The helpers compose the three configuration files, the Builder fixture writes them, runs the
// builder and reads back the machine list, which then goes through parse_machine_list and render.
// The Ctrl fixture needs a started controller master, since its rows change the master's subsystem
// table one after the other.
const char* kCluster = "CLUSTER_NAME rig\nCLUSTER_ID vnrigabcde0000000000000\nNODE_NUMBER 1\n";
// The three special values are resolved by the builder: FIXED_PRI -1 becomes sched_rr yes, PIN
// NONE becomes "PIN no", and LOGFILELEN -1 becomes 5000. PORT must stay the third entry, as a
// fault text in the table names its position.
const char* kTpvs = "REALM CLUSTER\nENVIRONMENT cfgmgr\nPORT 12347\nFIXED_PRI -1\nPIN NONE\nLOGFILELEN -1\n";

std::string stanza(const std::string& name, int freq, int sens, const std::string& adapters) {
  return "NETWORK_NAME " + name + "\nNETWORK_TYPE mixed\nNETWORK_FREQ " + std::to_string(freq) +
         "\nNETWORK_SENS " + std::to_string(sens) +
         "\nNETWORK_SRC_ROUTING 0\nNETWORK_BCAST 0\nNETWORK_NIM_EXEC \nNETWORK_NIM_PAR \n" + adapters;
}
// A null q leaves the fifth field out, which is not the same as "0": an absent quorum field counts
// as 1.
std::string adapter(const std::string& ip, int node, const std::string& group, const char* q = nullptr) {
  return "ADAPTER " + ip + " eth0 " + std::to_string(node) + " " + group + (q ? std::string(" ") + q : "") + "\n";
}
// Puts nodes 1 to 3 on one network, the last octet being the node number, so that an address in
// the machine list tells its node. net is the first three octets only.
std::string three(const std::string& g, const std::string& net, const char* q = nullptr) {
  return adapter(net + ".1", 1, g, q) + adapter(net + ".2", 2, g, q) + adapter(net + ".3", 3, g, q);
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// the program starts. It creates no directories; SetUp has to have made them.
void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// Gives each test a fresh run root. The program is passed paths without root_ while the test reads
// and writes below root_, so the program has to resolve them against the run root; its fault texts
// show the short form.
class Builder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("vn-tpvs-");
    // A fatal failure here keeps the test body from running, so no path is ever built from an
    // empty root_.
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(sh("mkdir -p " + root_ + "/var/vn/d/cfg").code, 0);
  }
  // Runs the builder on the three files; its exit code, stderr, and the machine list.
  Cmd run(const std::string& cluster, const std::string& tpvs, const std::string& topo, std::string& out,
          const std::string& extra = "") {
    put(root_ + "/var/vn/d/cfg/cluster.info", cluster);
    put(root_ + "/var/vn/d/cfg/tpvs.info", tpvs);
    put(root_ + "/var/vn/d/cfg/topology.info", topo);
    // A table test calls this many times in one root. Without the removal, the list of an earlier
    // good row would be read as the output of a failing one.
    std::remove((root_ + "/var/vn/d/cfg/machine.new").c_str());
    // Both streams end up in Cmd::out, so an empty out means silence on stdout as well as stderr.
    // The shell parses extra, which is why a row with a semicolon in its value quotes it.
    Cmd c = sh(bin("vntpvs") +
               " -b -i /var/vn/d/cfg/tpvs.info -c /var/vn/d/cfg/cluster.info -t /var/vn/d/cfg/topology.info"
               " -m /var/vn/d/cfg/machine.new" + extra + " 2>&1");
    out = slurp(root_ + "/var/vn/d/cfg/machine.new");
    return c;
  }
  vn_test::RunRoot run_root_;
  std::string root_;
};

// The rig's configuration: one group, S 2, P 1, three nodes.
TEST_F(Builder, GoldenMachineListOfTheRig) {
  std::string out;
  // The timings follow from P 1 and S 2. The product of 2000 ms over 2.2 would be 909, so the
  // token is lifted to its minimum of 1000; the ping interval and timeout are a quarter and a half
  // of that, 250 and 500.
  Cmd c = run(kCluster, kTpvs, stanza("g0", 1, 2, three("g0", "10.1.0")), out);
  ASSERT_EQ(c.code, 0) << c.out;
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(out,
            "# Machine list of the topology service: corosync.conf without node-local sections.\n"
            "# CLUSTER_NAME rig\n"
            "# LOGFILELEN 5000\n"
            "# PIN no\n"
            "totem {\n"
            "    version: 2\n"
            "    cluster_name: vnrigabcde0000000000000\n"
            "    transport: knet\n"
            "    token: 1000\n"
            "    token_coefficient: 0\n"
            "    link_mode: passive\n"
            "    interface {\n"
            "        linknumber: 0\n"
            "        knet_link_priority: 8\n"
            "        knet_ping_interval: 250\n"
            "        knet_ping_timeout: 500\n"
            "        mcastport: 12347\n"
            "    }\n"
            "}\n"
            "nodelist {\n"
            "    node {\n"
            "        nodeid: 1\n"
            "        name: n1\n"
            "        quorum_votes: 1\n"
            "        ring0_addr: 10.1.0.1\n"
            "    }\n"
            "    node {\n"
            "        nodeid: 2\n"
            "        name: n2\n"
            "        quorum_votes: 1\n"
            "        ring0_addr: 10.1.0.2\n"
            "    }\n"
            "    node {\n"
            "        nodeid: 3\n"
            "        name: n3\n"
            "        quorum_votes: 1\n"
            "        ring0_addr: 10.1.0.3\n"
            "    }\n"
            "}\n"
            "quorum {\n"
            "    provider: corosync_votequorum\n"
            "}\n"
            "system {\n"
            "    sched_rr: yes\n"
            "}\n");
  // What the daemon reads back is what was built.
  vn::tpvs::Fault f;
  auto conf = vn::tpvs::parse_machine_list(out, "machine.lst", f);
  ASSERT_TRUE(conf) << f.text();
  // Equality covers the "#" lines at the head as well, so the reader has to carry LOGFILELEN and
  // PIN over from them and may not skip them as plain comments.
  EXPECT_EQ(vn::tpvs::render(*conf), out);
}

// Excerpts of the machine list (each a run of whole lines that must appear), or the fault's
// stderr line.
TEST_F(Builder, Table) {
  std::string eight, nine;
  for (int k = 0; k < 9; ++k) {
    std::string s = stanza("g" + std::to_string(k), 1, 2, three("g" + std::to_string(k), "10." + std::to_string(k) + ".0"));
    if (k < 8) eight += s;
    nine += s;
  }
  const std::string gap = stanza("a", 1, 2, three("a", "10.1.0")) +
                          stanza("b", 1, 2, adapter("10.2.0.1", 1, "b") + adapter("10.2.0.3", 3, "b"));
  // Opposite of kTpvs where it matters: priority 0 switches real time off, and a positive log
  // length is kept instead of being replaced by 5000.
  const std::string tpvs0 = "REALM CLUSTER\nENVIRONMENT cfgmgr\nPORT 12347\nFIXED_PRI 0\nPIN DEFAULT\nLOGFILELEN 100\n";
  // The PIN value contains a blank, so the reader must take the rest of the line and not one word.
  const std::string tpvs50 = "REALM CLUSTER\nENVIRONMENT cfgmgr\nPORT 12347\nFIXED_PRI 50\nPIN TEXT DATA\nLOGFILELEN 5000\n";
  struct Row {
    const char* what;
    // The timing rows trace one rule. The token is the largest S x P in ms over 2.2, at least
    // 1000: 5 x 6 gives 30000 / 2.2 = 13636. A group's pings use its own S x P, capped at the
    // token: group a takes 2000, so its interval is 500, and group b is capped at 13636, so 3409.
    // Alone, group a would be capped at 1000 and get 250.
    std::string tpvs, topo, extra;
    // Decides how has is read: with 0 each entry is searched for in the machine list, otherwise
    // only the first is used and must equal the whole output.
    int code;
    std::vector<std::string> has;  // excerpts, or the one stderr line
  } rows[] = {
      {"two links: priority 8 and 7, port + 1", kTpvs,
       stanza("a", 1, 2, three("a", "10.1.0")) + stanza("b", 1, 2, three("b", "10.2.0")), "", 0,
       {"        linknumber: 1\n        knet_link_priority: 7\n        knet_ping_interval: 250\n"
        "        knet_ping_timeout: 500\n        mcastport: 12348\n",
        "        ring0_addr: 10.1.0.2\n        ring1_addr: 10.2.0.2\n"}},
      {"a gap: node 2's first address fills link 1", kTpvs, gap, "", 0,
       {"        ring0_addr: 10.1.0.2\n        ring1_addr: 10.1.0.2\n",
        "        ring0_addr: 10.1.0.3\n        ring1_addr: 10.2.0.3\n"}},
      {"8 groups", kTpvs, eight, "", 0, {"        linknumber: 7\n        knet_link_priority: 1\n", "mcastport: 12354\n"}},
      {"9 groups", kTpvs, nine, "", 1, {"vntpvs: /var/vn/d/cfg/topology.info: line 89: more than 8 groups with adapters\n"}},
      {"S x P 30 x 30: token 409090, pings of T = token", kTpvs, stanza("a", 30, 30, three("a", "10.1.0")), "", 0,
       {"    token: 409090\n", "        knet_ping_interval: 102272\n        knet_ping_timeout: 204545\n"}},
      {"the largest S x P sets the token, each group its pings", kTpvs,
       stanza("a", 1, 2, three("a", "10.1.0")) + stanza("b", 5, 6, three("b", "10.2.0")), "", 0,
       {"    token: 13636\n", "        linknumber: 0\n        knet_link_priority: 8\n        knet_ping_interval: 500\n",
        "        linknumber: 1\n        knet_link_priority: 7\n        knet_ping_interval: 3409\n"
        "        knet_ping_timeout: 6818\n"}},
      {"FIXED_PRI 0: no real time; LOGFILELEN kept", tpvs0, stanza("a", 1, 2, three("a", "10.1.0")), "", 0,
       {"    sched_rr: no\n", "# LOGFILELEN 100\n# PIN no\n"}},
      {"FIXED_PRI 50: real time; PIN TEXT DATA locks", tpvs50, stanza("a", 1, 2, three("a", "10.1.0")), "", 0,
       {"    sched_rr: yes\n", "# PIN yes\n"}},
      {"quorum fields 1 and 0: two quorum nodes, two_node", kTpvs,
       stanza("a", 1, 2, adapter("10.1.0.1", 1, "a", "1") + adapter("10.1.0.2", 2, "a", "1") + adapter("10.1.0.3", 3, "a", "0")),
       "", 0, {"        name: n3\n        quorum_votes: 0\n", "    provider: corosync_votequorum\n    two_node: 1\n}\n"}},
      {"quorum field absent counts 1", kTpvs,
       stanza("a", 1, 2, adapter("10.1.0.1", 1, "a") + adapter("10.1.0.2", 2, "a", "0")) +
           stanza("b", 1, 2, adapter("10.2.0.1", 1, "b", "1") + adapter("10.2.0.2", 2, "b", "0")),
       "", 0, {"        name: n1\n        quorum_votes: 1\n", "    provider: corosync_votequorum\n}\n"}},
      {"quorum fields of one node disagree", kTpvs,
       stanza("a", 1, 2, adapter("10.1.0.1", 1, "a", "1")) + stanza("b", 1, 2, adapter("10.2.0.1", 1, "b", "0")), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 18: quorum field of node 1 differs from line 9\n"}},
      {"an absent field disagrees with 0", kTpvs,
       stanza("a", 1, 2, adapter("10.1.0.1", 1, "a")) + stanza("b", 1, 2, adapter("10.2.0.1", 1, "b", "0")), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 18: quorum field of node 1 differs from line 9\n"}},
      {"a group without adapters makes no link", kTpvs,
       stanza("empty", 1, 2, "") + stanza("a", 1, 2, three("a", "10.1.0")), "", 0,
       {"        linknumber: 0\n        knet_link_priority: 8\n"}},
      {"-l with a version", kTpvs, stanza("a", 1, 2, three("a", "10.1.0")), " -l 3.1.0.0", 0, {"    token: 1000\n"}},
      // Faults.
      {"-l not a version", kTpvs, stanza("a", 1, 2, three("a", "10.1.0")), " -l '3.1;rm'", 1,
       {"vntpvs: -l: not four dotted numbers 0-255\n"}},
      {"-l with a number past 255", kTpvs, stanza("a", 1, 2, three("a", "10.1.0")), " -l 3.1.256.0", 1,
       {"vntpvs: -l: not four dotted numbers 0-255\n"}},
      {"an interface name with a blank", kTpvs, stanza("a", 1, 2, "ADAPTER 10.1.0.1 eth 0 1 a\n"), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 9: ADAPTER node not in 1-2047\n"}},
      {"a group name with blanks", kTpvs, stanza("a b", 1, 2, "ADAPTER 10.1.0.1 eth0 1 a b x\n"), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 9: ADAPTER needs 4 or 5 fields\n"}},
      {"three fields", kTpvs, stanza("a", 1, 2, "ADAPTER 10.1.0.1 eth0 1\n"), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 9: ADAPTER needs 4 or 5 fields\n"}},
      {"a bad address", kTpvs, stanza("a", 1, 2, adapter("10.1.0.256", 1, "a")), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 9: ADAPTER address is not IPv4\n"}},
      {"an IPv6 address", kTpvs, stanza("a", 1, 2, adapter("fe80::1", 1, "a")), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 9: ADAPTER address is not IPv4\n"}},
      {"node 0", kTpvs, stanza("a", 1, 2, adapter("10.1.0.1", 0, "a")), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 9: ADAPTER node not in 1-2047\n"}},
      {"node 2048", kTpvs, stanza("a", 1, 2, adapter("10.1.0.1", 2048, "a")), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 9: ADAPTER node not in 1-2047\n"}},
      {"a node twice in a group", kTpvs, stanza("a", 1, 2, adapter("10.1.0.1", 1, "a") + adapter("10.1.0.9", 1, "a")), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 10: node 1 twice in the group\n"}},
      {"an address on two nodes", kTpvs,
       stanza("a", 1, 2, adapter("10.1.0.1", 1, "a")) + stanza("b", 1, 2, adapter("10.1.0.1", 2, "b")), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 18: address 10.1.0.1 on nodes 1 and 2\n"}},
      {"no usable group", kTpvs, stanza("a", 1, 2, ""), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: no group with an adapter\n"}},
      {"an adapter of another group", kTpvs, stanza("a", 1, 2, adapter("10.1.0.1", 1, "b")), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 9: ADAPTER of another group\n"}},
      {"sensitivity 1", kTpvs, stanza("a", 1, 1, three("a", "10.1.0")), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 4: NETWORK_SENS not in 2-30\n"}},
      {"period 31", kTpvs, stanza("a", 31, 2, three("a", "10.1.0")), "", 1,
       {"vntpvs: /var/vn/d/cfg/topology.info: line 3: NETWORK_FREQ not in 1-30\n"}},
      {"PORT past the last link's port", "REALM CLUSTER\nENVIRONMENT cfgmgr\nPORT 65530\nFIXED_PRI -1\nPIN NONE\nLOGFILELEN -1\n",
       stanza("a", 1, 2, three("a", "10.1.0")), "", 1, {"vntpvs: /var/vn/d/cfg/tpvs.info: line 3: PORT not in 1-65528\n"}},
      {"no PORT", "REALM CLUSTER\nFIXED_PRI -1\n", stanza("a", 1, 2, three("a", "10.1.0")), "", 1,
       {"vntpvs: /var/vn/d/cfg/tpvs.info: no PORT\n"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string out;
    Cmd c = run(kCluster, r.tpvs, r.topo, out, r.extra);
    // Fatal on purpose of what follows: with an unexpected exit code the list may be missing and
    // r.has would be read the wrong way. It also ends the test, so later rows do not run.
    ASSERT_EQ(c.code, r.code) << c.out;
    if (r.code != 0) {
      EXPECT_EQ(c.out, r.has.at(0));
      // Reading an empty list is meaningful only because run() removed the file first.
      EXPECT_EQ(out, "") << "no machine list after a fault";
      continue;
    }
    // An excerpt of several lines also proves that they are adjacent and in this order, which ties
    // a ping interval to its link number.
    for (const std::string& h : r.has) EXPECT_NE(out.find(h), std::string::npos) << h << "\nin\n" << out;
    vn::tpvs::Fault f;
    auto conf = vn::tpvs::parse_machine_list(out, "machine.lst", f);
    ASSERT_TRUE(conf) << f.text();
    // Repeats the round trip of the golden test for every good row, so that a form the builder can
    // write, such as two_node or several links, is also one the daemon's reader accepts unchanged.
    EXPECT_EQ(vn::tpvs::render(*conf), out);
  }
}

TEST_F(Builder, ClusterInfoFaults) {
  // Valid, as is kTpvs, so that cluster.info is the only possible cause of the fault.
  const std::string topo = stanza("a", 1, 2, three("a", "10.1.0"));
  struct {
    const char* what;
    std::string cluster;
    std::string err;
  } rows[] = {
      {"no CLUSTER_ID", "CLUSTER_NAME rig\n", "vntpvs: /var/vn/d/cfg/cluster.info: no CLUSTER_ID\n"},
      {"an id that would break the conf", "CLUSTER_NAME rig\nCLUSTER_ID a}b\n",
       "vntpvs: /var/vn/d/cfg/cluster.info: line 2: CLUSTER_ID is not a domain id\n"},
      {"a name with a control character", "CLUSTER_NAME r\tg\nCLUSTER_ID abc\n",
       "vntpvs: /var/vn/d/cfg/cluster.info: line 1: CLUSTER_NAME empty or not printable\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string out;
    Cmd c = run(r.cluster, kTpvs, topo, out);
    EXPECT_EQ(c.code, 1);
    // Whole output compared: exactly one fault is reported, with the file and, where an entry is
    // at fault, its line. A missing entry has no line to name.
    EXPECT_EQ(c.out, r.err);
  }
  std::string out;
  // Bypasses run() because that would write the inputs. The test creates none of the three, yet
  // only the -i file is reported: the program stops at the first one it cannot read.
  Cmd c = sh(bin("vntpvs") + " -b -i /nonexistent -c /x -t /y -m /z 2>&1");
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.out, "vntpvs: /nonexistent: No such file or directory\n");
}

TEST(Validator, Table) {
  struct {
    std::string arg;
    // 0 is a value in range, 1 a number out of range, 2 a text that is no number or a name the
    // validator does not know. The twenty nines exceed 64 bits and still count as out of range,
    // not as malformed. The limits are those the builder enforces, 2-30 for NETWORK_SENS and 1-30
    // for NETWORK_FREQ.
    int code;
  } rows[] = {
      {"NETWORK_SENS:1", 1},  {"NETWORK_SENS:2", 0},  {"NETWORK_SENS:30", 0}, {"NETWORK_SENS:31", 1},
      {"NETWORK_SENS:-5", 1}, {"NETWORK_SENS:4x", 2}, {"NETWORK_SENS:", 2},   {"NETWORK_FREQ:1", 0},
      {"NETWORK_FREQ:2", 0},  {"NETWORK_FREQ:30", 0}, {"NETWORK_FREQ:31", 1}, {"NETWORK_FREQ:-5", 1},
      {"NETWORK_FREQ:4x", 2}, {"NETWORK_FREQ:99999999999999999999", 1},   {"NETWORK_MTU:4", 2},
      {"bogus", 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.arg);
    Cmd c = sh(bin("vntpvs") + " -V '" + r.arg + "' 2>&1");
    EXPECT_EQ(c.code, r.code);
    // The verdict is in the exit code alone, even for a refused value.
    EXPECT_EQ(c.out, "");
  }
  // The priority alone, as its caller reads it with a number conversion.
  Cmd c = sh(bin("vntpvs") + " -V PRIO");
  EXPECT_EQ(c.code, 0);
  // Asks the running system for the limit and so holds no fixed number. The command above does not
  // redirect stderr, unlike the others, as the caller converts stdout only.
  EXPECT_EQ(c.out, std::to_string(sched_get_priority_max(SCHED_RR)) + "\n");
}

TEST(MachineList, FaultsOfAListTheBuilderDidNotWrite) {
  // Three pairs of a file name and its text; no file is read, and the names serve the fault texts.
  vn::tpvs::Inputs in{"tpvs.info", kTpvs, "cluster.info", kCluster, "topology.info",
                      stanza("a", 1, 2, three("a", "10.1.0")), ""};
  vn::tpvs::Fault f;
  auto c = vn::tpvs::build(in, f);
  ASSERT_TRUE(c);
  // Base for the rows below. Its line positions are those of the golden list, because one group on
  // three nodes gives the same layout.
  const std::string good = vn::tpvs::render(*c);
  // Replaces the first occurrence only, in a copy, so the rows do not affect each other.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t p = s.find(from);
    // When the builder's wording changes and from is no longer found, the row gets a text that
    // cannot produce the expected fault and fails visibly, instead of testing an unedited list.
    return p == std::string::npos ? std::string("missing ") + from : s.replace(p, from.size(), to);
  };
  struct {
    const char* what;
    std::string text;
    std::string fault;
  } rows[] = {
      {"a node-local section", edit("system {", "logging {\n    logfile: /etc/passwd\n}\nsystem {"),
       "machine.lst: line 43: section logging not expected here"},
      {"a key file named", edit("    link_mode: passive\n", "    link_mode: passive\n    keyfile: /etc/shadow\n"),
       "machine.lst: line 12: entry keyfile not expected in totem"},
      {"an unclosed section", good.substr(0, good.size() - 2), "machine.lst: line 44: section system not closed"},
      {"a node without its address", edit("        ring0_addr: 10.1.0.2\n", ""), "machine.lst: line 31: node incomplete"},
      {"a name that is not n<id>", edit("name: n2", "name: other"), "machine.lst: line 29: value other is not n2"},
      {"a link count that differs", edit("        ring0_addr: 10.1.0.3\n", "        ring0_addr: 10.1.0.3\n        ring1_addr: 10.2.0.3\n"),
       "machine.lst: node 3 has not one address a link"},
      {"two_node without two quorum nodes", edit("corosync_votequorum\n", "corosync_votequorum\n    two_node: 1\n"),
       "machine.lst: two_node does not match the quorum nodes"},
      {"a token below 1000", edit("token: 1000", "token: 999"), "machine.lst: line 9: value 999 not in 1000-10000000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // New for each row, so a text left by the row before cannot satisfy the comparison.
    vn::tpvs::Fault g;
    EXPECT_FALSE(vn::tpvs::parse_machine_list(r.text, "machine.lst", g));
    EXPECT_EQ(g.text(), r.fault);
  }
}

// Starts a controller master in the run root before the test, because vntpvsctrl works on that
// master's table.
class Ctrl : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = run_root_.make("vn-tpvsctrl-");
    ASSERT_FALSE(root_.empty());
    std::string out;
    // If the start fails, its output is printed and the test body is skipped.
    ASSERT_TRUE(run_root_.start_master(&out)) << out;
  }
  vn_test::RunRoot run_root_;
  std::string root_;
};

TEST_F(Ctrl, DefineUpdateRemove) {
  struct {
    const char* what;
    // The rows are one sequence on one master, so their order is part of the test: the refused
    // ports have to leave the definition of the first two rows in place, and the second -d has to
    // find nothing.
    std::string args;
    int code;
    std::string err;  // stderr, or "" when it succeeds silently
    int defined;      // definition lines of vntpvs after it
  } rows[] = {
      {"define", "-a -p 12347", 0, "", 1},
      {"define again: one definition", "-a -p 12348", 0, "", 1},
      {"port 0", "-a -p 0", 1, "vntpvsctrl: port 0 not in 1-65535\n", 1},
      {"port 65536", "-a -p 65536", 1, "vntpvsctrl: port 65536 not in 1-65535\n", 1},
      {"port not a number", "-a -p 12x", 1, "vntpvsctrl: port 12x not in 1-65535\n", 1},
      {"no port", "-a", 1, "usage: vntpvsctrl -a -p PORT | -d\n", 1},
      {"remove", "-d", 0, "", 0},
      {"remove what is not defined", "-d", 1, "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Cmd c = sh(bin("vntpvsctrl") + " " + r.args + " 2>&1");
    EXPECT_EQ(c.code, r.code) << c.out;
    // A failing row with an empty err goes to the other branch, which checks only the start of the
    // message; the rest is the text and code that remove_definition reports.
    if (r.code == 0 || !r.err.empty()) {
      EXPECT_EQ(c.out, r.err);
    } else {
      EXPECT_NE(c.out.find("vntpvsctrl: cannot remove vntpvs: "), std::string::npos) << c.out;
    }
    // Read from the file and not asked of a program, so it shows what was really stored.
    std::string table = slurp(root_ + "/var/vn/sxm/subsystems");
    int n = 0;
    // The blank after the name keeps longer names that begin with vntpvs out of the count; ++p
    // steps past each hit so the search moves on. Counting is what shows that a second -a replaces
    // the entry and does not add another.
    for (size_t p = 0; (p = table.find("name=vntpvs ", p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, r.defined) << table;
    // After a removal there is no entry to look at. The values below are those vntpvsctrl sets in
    // its Def; the port is not among them, as it is checked but not stored.
    if (n) {
      EXPECT_NE(table.find("comm=socket"), std::string::npos) << table;
      EXPECT_NE(table.find("restart=no"), std::string::npos) << table;
      EXPECT_NE(table.find("wait=10"), std::string::npos) << table;
      // vntpvsctrl builds this path from its own location, so it must name the vntpvs in the
      // directory the test ran it from.
      EXPECT_NE(table.find("path=" + bin("vntpvs")), std::string::npos) << table;
    }
  }
}

}  // namespace
