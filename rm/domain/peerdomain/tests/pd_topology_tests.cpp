// The topology change: interfaces placed in communication groups (a table of registry
// configurations and their changes), the topology daemon's three files against golden copies
// and against the daemon's own reader, and the builder's run: its arguments, its failure, a
// full disk under the writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "domainrm.h"
#include "vn/files.h"
#include "vn/pd_topology.h"
#include "vn/tpvs.h"
#include "vn_small_fs.h"
#include "vn_test_root.h"

using namespace domainrm;
namespace fs = std::filesystem;

namespace {

// Tests the topology code on small literal interface rows. The rows become linked NetIfInfo and
// CGInfo lists, mergeTopology works them into a TopologyMerge in place, and the result is
// flattened into maps that a table can compare. A second set of hand-made groups goes through the
// text makers and writeTopologyFiles; the texts must equal golden copies, and those copies are fed
// to the daemon's own reader. The last fixture takes the whole path through a domain's class
// object, a real builder run and a commit, then reads tree and files back. Fixtures create the cfg
// folder under a private root before anything is written.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// A golden file that can't be opened reads as empty text, so a wrong name shows up as a text
// mismatch and not as an open error.
std::string golden(const std::string& name) { return slurp(std::string(VN_GOLDEN_DIR) + "/" + name); }

// An interface row (or change record): node, name, address, subnet, group, flags.
struct If {
  uint64_t node;
  std::string name, ip, subnet, group;
  // The tables use 1 on interfaces that have no committed row and 4 on change records for one that
  // has; outcome() reads bit 2 as deleted.
  uint32_t flags = 0;
  // Heartbeated unless a row says otherwise; the last merge case passes 0 here.
  uint32_t hb = HB_ACTIVE;
  uint32_t handle = 0;  // 0: node * 100 + order
};
// Without a handle of its own, a row's handle comes from its node and its place in the list: node
// 2 in second place gets 2 * 100 + 2 = 202. Places are unique in a list, so rows of small tables
// don't share a handle by accident.
NetIfInfo* makeIf(const If& d, uint32_t order) {
  auto* n = new NetIfInfo;
  n->nodeId = d.node;
  n->pName = d.name;
  n->pIpAddr = d.ip;
  // The mask is the same in every row; the tables move an interface to another subnet through the
  // address and the subnet id.
  n->pSubnetMask = "255.255.255.0";
  n->pSubnetId = d.subnet;
  n->pCommGroup = d.group;
  n->flags = d.flags;
  n->heartbeatActive = d.hb;
  n->rh.id[0] = d.handle ? d.handle : uint32_t(d.node * 100 + order);
  return n;
}
NetIfInfo* makeIfs(const std::vector<If>& v) {
  NetIfInfo* head = nullptr;
  // The index is tested before it is lowered, so an empty vector gives a null list and the
  // unsigned count never wraps inside the body. Walking backwards while putting each node in front
  // keeps the list in the order of the vector.
  for (size_t k = v.size(); k-- > 0;) {
    // Places count from 1, so the first row of node 1 gets handle 101.
    NetIfInfo* n = makeIf(v[k], uint32_t(k + 1));
    n->pNext = head;
    head = n;
  }
  return head;
}
CGInfo* makeGroups(const std::vector<std::string>& names) {
  CGInfo* head = nullptr;
  // Built backwards like the interface list, so the groups stand in the order the case names them.
  for (size_t k = names.size(); k-- > 0;) {
    auto* g = new CGInfo;
    g->pName = names[k];
    // Handles start at 1000 and follow the place in the vector: the second group gets 1001.
    g->rh.id[0] = uint32_t(1000 + k);
    g->pNext = head;
    head = g;
  }
  return head;
}

// "node/name=group" for every interface that is not deleted and not invalid, "name!" for an
// invalid one; the groups left as "name:flags".
struct Outcome {
  // Keyed by "node/name", for example "2/eth0". The value is the group's name, or the word
  // "invalid", or the word "deleted" when only deleted records of that interface exist.
  std::map<std::string, std::string> placed;
  std::map<std::string, uint32_t> groups;
};
Outcome outcome(const TopologyMerge& m) {
  Outcome o;
  for (NetIfInfo* i = m.ifs; i; i = i->pNext) {
    const std::string key = std::to_string(i->nodeId) + "/" + i->pName;
    if (i->flags & 2) {
      // A deleted record never replaces a live one of the same key, while a live one met later
      // overwrites the "deleted" entry. The outcome therefore doesn't depend on which of the two
      // stands first in the list.
      if (!o.placed.count(key)) o.placed[key] = "deleted";
      continue;
    }
    // An invalid interface shows as "invalid" whatever group name it still carries, so a case
    // can't see a leftover name there.
    o.placed[key] = (i->heartbeatActive & HB_FLAGS_INVALID) ? "invalid" : i->pCommGroup;
  }
  // Just the low four flag bits are compared; a merge may set higher bits without failing a case.
  for (CGInfo* g = m.groups; g; g = g->pNext) o.groups[g->pName] = g->flags & 0xf;
  return o;
}

// One configuration, the change records laid over it, and the state expected after the merge.
struct MergeCase {
  const char* what;
  std::vector<If> committed;
  std::vector<std::string> groups;
  std::vector<If> changes;
  std::map<std::string, std::string> placed;
  std::map<std::string, uint32_t> groupsAfter;
  int changed;  // -1: any number above 0
};

// Each row is merged on its own, with the result judged twice: by the placement of interfaces and
// groups, and by the count of changes that mergeTopology returns.
TEST(TopologyMerge, PlacesInterfacesInGroups) {
  // In the second case both eth0 interfaces share CG1, but eth1 of node 1 is on the same subnet as
  // its own node's eth0 and must open CG2. In the numbering case 7 is the highest number that
  // counts, so the new group is CG8. CG7a is empty yet keeps flags 0, because it isn't a generated
  // name; empty groups with CG and digits get flag 2.
  const std::vector<MergeCase> cases = {
      {"nothing to do", {{1, "eth0", "10.1.0.1", "10.1.0.0", "CG1"}, {2, "eth0", "10.1.0.2", "10.1.0.0", "CG1"}},
       {"CG1"}, {}, {{"1/eth0", "CG1"}, {"2/eth0", "CG1"}}, {{"CG1", 0}}, 0},
      {"one subnet, two on one node: two groups",
       {},
       {},
       {{1, "eth0", "10.1.0.1", "10.1.0.0", "", 1}, {1, "eth1", "10.1.0.9", "10.1.0.0", "", 1},
        {2, "eth0", "10.1.0.2", "10.1.0.0", "", 1}},
       {{"1/eth0", "CG1"}, {"2/eth0", "CG1"}, {"1/eth1", "CG2"}},
       {{"CG1", 1}, {"CG2", 1}},
       -1},
      {"numbers go on after the highest; CG7a and a 30-digit CG do not count (the empty one goes)",
       {{1, "eth0", "10.1.0.1", "10.1.0.0", "CG1"}, {2, "eth0", "10.1.0.2", "10.1.0.0", "CG1"},
        {1, "eth1", "10.2.0.1", "10.2.0.0", "CG7"}, {2, "eth1", "10.2.0.2", "10.2.0.0", "CG7"}},
       {"CG1", "CG7", "CG7a", "CG123456789012345678901234567890"},
       {{1, "eth2", "10.3.0.1", "10.3.0.0", "", 1}, {2, "eth2", "10.3.0.2", "10.3.0.0", "", 1}},
       {{"1/eth0", "CG1"}, {"2/eth0", "CG1"}, {"1/eth1", "CG7"}, {"2/eth1", "CG7"}, {"1/eth2", "CG8"},
        {"2/eth2", "CG8"}},
       {{"CG1", 0}, {"CG7", 0}, {"CG7a", 0}, {"CG123456789012345678901234567890", 2}, {"CG8", 1}},
       -1},
      {"two records of one interface: the later wins",
       {{1, "eth0", "10.1.0.1", "10.1.0.0", "CG1"}, {2, "eth0", "10.1.0.2", "10.1.0.0", "CG1"}},
       {"CG1"},
       {{2, "eth0", "10.9.0.2", "10.9.0.0", "", 4, HB_ACTIVE, 201}, {2, "eth0", "10.1.0.7", "10.1.0.0", "", 4,
                                                                       HB_ACTIVE, 201}},
       {{"1/eth0", "CG1"}, {"2/eth0", "CG1"}},
       {{"CG1", 0}},
       -1},
      {"a subnet change leaves the group for a new one",
       {{1, "eth0", "10.1.0.1", "10.1.0.0", "CG1"}, {2, "eth0", "10.1.0.2", "10.1.0.0", "CG1"},
        {1, "eth1", "10.2.0.1", "10.2.0.0", "CG2"}, {2, "eth1", "10.2.0.2", "10.2.0.0", "CG2"}},
       {"CG1", "CG2"},
       {{2, "eth0", "10.5.0.2", "10.5.0.0", "CG1", 4, HB_ACTIVE, 201}},
       {{"1/eth0", "CG1"}, {"2/eth0", "CG3"}, {"1/eth1", "CG2"}, {"2/eth1", "CG2"}},
       {{"CG1", 0}, {"CG2", 0}, {"CG3", 1}},
       -1},
      {"re-created with the same addresses keeps the group",
       {{1, "eth0", "10.1.0.1", "10.1.0.0", "CG1"}, {2, "eth0", "10.1.0.2", "10.1.0.0", "CG1"}},
       {"CG1"},
       {{2, "eth0", "10.1.0.2", "10.1.0.0", "", 4, HB_ACTIVE, 999}},
       {{"1/eth0", "CG1"}, {"2/eth0", "CG1"}},
       {{"CG1", 0}},
       -1},
      {"one address on two nodes: both invalid and out of their groups",
       {{1, "eth0", "10.1.0.1", "10.1.0.0", "CG1"}, {2, "eth0", "10.1.0.2", "10.1.0.0", "CG1"},
        {1, "eth1", "10.2.0.1", "10.2.0.0", "CG2"}, {2, "eth1", "10.2.0.2", "10.2.0.0", "CG2"}},
       {"CG1", "CG2"},
       {{2, "eth0", "10.1.0.1", "10.1.0.0", "CG1", 4, HB_ACTIVE, 201}},
       {{"1/eth0", "invalid"}, {"2/eth0", "invalid"}, {"1/eth1", "CG2"}, {"2/eth1", "CG2"}},
       {{"CG1", 2}, {"CG2", 0}},
       -1},
      {"an empty generated group stays while an interface that is not heartbeated names it",
       {{1, "eth0", "10.1.0.1", "10.1.0.0", "CG1", 0, 0}, {1, "eth1", "10.2.0.1", "10.2.0.0", "CG2"},
        {2, "eth1", "10.2.0.2", "10.2.0.0", "CG2"}},
       {"CG1", "CG2", "Blue", "CG3"},
       {},
       {{"1/eth0", "CG1"}, {"1/eth1", "CG2"}, {"2/eth1", "CG2"}},
       {{"CG1", 8}, {"CG2", 0}, {"Blue", 0}, {"CG3", 2}},
       -1},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TopologyMerge m;
    m.ifs = makeIfs(c.committed);
    m.groups = makeGroups(c.groups);
    // Committed members are in their groups as the tree says.
    const int n = mergeTopology(m, makeIfs(c.changes), nullptr, 0, nullptr);
    // Read after the merge, since the lists in m are what it changes.
    const Outcome o = outcome(m);
    EXPECT_EQ(o.placed, c.placed);
    EXPECT_EQ(o.groups, c.groupsAfter);
    // Only the case with nothing to do fixes the count, at 0: an unchanged configuration must not
    // count as a change. The others just need some change to be reported.
    if (c.changed < 0)
      EXPECT_GT(n, 0);
    else
      EXPECT_EQ(n, c.changed);
  }
}

// These inputs must end in an exception that carries the expected message number, instead of a
// merged result.
TEST(TopologyMerge, RefusesPartitionsAndNamesThatWouldAddLines) {
  struct Case {
    const char* what;
    std::vector<If> committed;
    std::vector<std::string> groups;
    std::vector<If> changes;
    const char* message;
  };
  // In the first case nodes 1 and 2 are on one subnet and nodes 3 and 4 on another, so no node has
  // an interface in both groups. In the others the names would break a file made of lines and
  // blank-separated words: "G\nADAPTER" would begin a line of its own with the ADAPTER keyword.
  const std::vector<Case> cases = {
      {"two groups without a common node",
       {{1, "eth0", "10.1.0.1", "10.1.0.0", "CG1"}, {2, "eth0", "10.1.0.2", "10.1.0.0", "CG1"}},
       {"CG1"},
       {{3, "eth0", "10.2.0.3", "10.2.0.0", "", 1}, {4, "eth0", "10.2.0.4", "10.2.0.0", "", 1}},
       "2632-057"},
      {"a blank in an interface name", {}, {}, {{1, "eth0 9", "10.1.0.1", "10.1.0.0", "", 1}}, "2632-010"},
      {"a line end in a group name", {}, {}, {{1, "eth0", "10.1.0.1", "10.1.0.0", "G\nADAPTER", 1}}, "2632-010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TopologyMerge m;
    m.ifs = makeIfs(c.committed);
    m.groups = makeGroups(c.groups);
    try {
      mergeTopology(m, makeIfs(c.changes), nullptr, 0, nullptr);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // Looks for the message number alone; the wording around it can change without touching this
      // test.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Runs three checks on the same text, which shows where they differ: "2.5.0" is a good word but no
// version, and "CG7a" is a good word but no generated group name.
TEST(TopologyTexts, NameAndVersionChecks) {
  struct Case {
    const char* text;
    bool word, version;
    // The number behind "CG", or -1 when the name isn't a generated one.
    long group;
  };
  // Bare "CG" counts as number 0. The highest number taken is 2147483646, so one more still fits a
  // signed 32-bit value; 2147483647 gives -1. A trailing blank, tab or line end fails both word
  // and version, so the checks cover the text to its very end.
  const std::vector<Case> cases = {
      {"2.5.0.0", true, true, -1},       {"255.255.255.255", true, true, -1}, {"2.5.0.256", true, false, -1},
      {"2.5.0", true, false, -1},        {"2.5.0.0.1", true, false, -1},      {"2.5.0.0 -x", false, false, -1},
      {"2.5.0.0\n", false, false, -1},   {"", false, false, -1},              {"CG", true, false, 0},
      {"CG8", true, false, 8},           {"CG7a", true, false, -1},           {"cg3", true, false, -1},
      {"CG123456789012345678901234567890", true, false, -1},               {"CG2147483646", true, false, 2147483646},
      {"CG2147483647", true, false, -1}, {"eth0\t", false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isTopologyWord(c.text), c.word);
    EXPECT_EQ(isVersionText(c.text), c.version);
    EXPECT_EQ(generatedGroupNumber(c.text), c.group);
  }
}

// The groups of the golden topology: Blue (priority 2), Cyan and Amber (priority 1), an empty
// group, one whose only member is invalid; node 2 is no quorum node, node 9 not in the map.
struct GoldenGroups {
  // Owns the interfaces. The groups' member lists only point at them, so one destructor can free
  // everything once.
  std::vector<NetIfInfo*> ifs;
  CGInfo* groups = nullptr;
  NodeIdMap* map = nullptr;
  NetIfInfo* add(uint64_t node, const char* name, const char* ip, uint32_t hb = HB_ACTIVE) {
    auto* n = new NetIfInfo;
    n->nodeId = node;
    n->pName = name;
    n->pIpAddr = ip;
    n->heartbeatActive = hb;
    ifs.push_back(n);
    return n;
  }
  // Puts the new group at the head, so the list runs opposite to the calls: the group made last
  // comes first.
  CGInfo* group(const char* name, uint32_t prio) {
    auto* g = new CGInfo;
    g->pName = name;
    g->priority = prio;
    g->pNext = groups;
    groups = g;
    return g;
  }
  explicit GoldenGroups(bool withMap = true) {
    // Room for a few nodes, as the node table's reader makes it.
    map = static_cast<NodeIdMap*>(std::calloc(1, sizeof(NodeIdMap) + 8 * sizeof(NodeIdMap::Entry)));
    // Has to agree with the allocation above it; room for more nodes means raising both. The
    // memory is zeroed, so the map starts without entries.
    map->maxEntries = 9;
    if (withMap) {
      // Node id 0x11 becomes number 1 with a quorum vote and 0x22 number 2 without. Ids such as
      // 0x77 and 0x99 are left out on purpose, for the cases with unmapped members.
      PeerNodeRccp::insNodeIdMapEntry(map, 0x11, 1, 1, nullptr);
      PeerNodeRccp::insNodeIdMapEntry(map, 0x22, 2, 0, nullptr);
    }
  }
  // The groups go first, while the interfaces they point at still exist. The object must not be
  // copied, as both copies would free the same lists.
  ~GoldenGroups() {
    freeCGInfo(groups);
    for (NetIfInfo* i : ifs) delete i;
    PeerNodeRccp::freeNodeIdMap(map);
  }
};

// Fills g with the groups behind priorities.topology.info. Any change here changes the text, and
// the golden file has to follow.
void priorities(GoldenGroups& g) {
  g.group("Invalid", 1)->members = {g.add(0x11, "eth9", "10.9.0.1", HB_ACTIVE | HB_FLAGS_INVALID)};
  // Node 0x99 has no entry in the map, so this group has one member with a node number and one
  // without.
  g.group("Blue", 2)->members = {g.add(0x11, "eth2", "10.3.0.1"), g.add(0x99, "eth2", "10.3.0.9")};
  // The one group with its own period, sensitivity, routing, broadcast and NIM settings; the
  // others keep the defaults of CGInfo.
  CGInfo* cyan = g.group("Cyan", 1);
  cyan->members = {g.add(0x11, "eth1", "10.2.0.1"), g.add(0x22, "eth1", "10.2.0.2")};
  cyan->period = 2;
  cyan->sensitivity = 6;
  cyan->useSourceRouting = 0;
  cyan->useBroadcast = 0;
  cyan->pNIMPath = "/opt/nim";
  cyan->pNIMParameters = "-x 1";
  g.group("Empty", 0);
  g.group("Amber", 1)->members = {g.add(0x11, "eth0", "10.1.0.1"), g.add(0x22, "eth0", "10.1.0.2")};
}

TEST(TopologyFiles, GoldenTextsThatTheDaemonsReaderTakes) {
  struct Case {
    const char* what;
    const char* goldenName;
    // A function, so the text is made while its row runs and a failure in it is reported under
    // that row's trace.
    std::function<std::string()> text;
  };
  const std::vector<Case> cases = {
      {"priorities, empty NIM lines, quorum field, invalid and unmapped members", "priorities.topology.info",
       [] {
         GoldenGroups g;
         priorities(g);
         // The head is passed by address, so the call may change it; the destructor then frees
         // whatever list g holds. Each row builds its own groups for the same reason.
         return topologyInfoText(&g.groups, g.map);
       }},
      {"a member missing from the map keeps its stanza", "unmapped.topology.info",
       [] {
         GoldenGroups g;
         g.group("CG1", 1)->members = {g.add(0x11, "eth0", "10.1.0.1"), g.add(0x77, "eth0", "10.1.0.7")};
         return topologyInfoText(&g.groups, g.map);
       }},
      {"PIN 0", "pin0.tpvs.info", [] { return tpvsInfoText(12347, {38, 0, 5000}); }},
      {"PIN 0x100", "pin256.tpvs.info", [] { return tpvsInfoText(12347, {38, 0x100, 5000}); }},
      {"PIN 0x7", "pin7.tpvs.info", [] { return tpvsInfoText(12347, {38, 0x7, 5000}); }},
      {"PIN 0x3", "pin3.tpvs.info", [] { return tpvsInfoText(12347, {38, 0x3, 5000}); }},
      {"PIN of no known bit", "pin8.tpvs.info", [] { return tpvsInfoText(12347, {38, 0x8, 5000}); }},
      {"cluster", "dom1.cluster.info", [] { return clusterInfoText("dom1", "0123456789abcdef_0", 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole text must match, down to blanks and the last line end.
    EXPECT_EQ(c.text(), golden(c.goldenName));
  }
  // The three together build a machine list: the reader's view of the votes and the groups.
  vn::tpvs::Inputs in;
  // The reader works on texts in memory, each with a name beside it; no file has to be written for
  // this part.
  in.tpvs_name = "tpvs.info";
  in.tpvs = golden("pin7.tpvs.info");
  in.cluster_name = "cluster.info";
  in.cluster = golden("dom1.cluster.info");
  in.topology_name = "topology.info";
  // Takes the golden copy and not a fresh text; the loop above has compared the two.
  in.topology = golden("priorities.topology.info");
  vn::tpvs::Fault f;
  auto conf = vn::tpvs::build(in, f);
  ASSERT_TRUE(conf) << f.text();
  // Stops here on a wrong count, because the next lines index both nodes. Only numbers 1 and 2
  // appear: the unmapped 0x99 adds no node.
  ASSERT_EQ(conf->nodes.size(), 2u);
  EXPECT_EQ(conf->nodes[0].votes, 1);
  EXPECT_EQ(conf->nodes[1].votes, 0) << "IsQuorumNode 0 gives no vote";
  // Five groups were made but three become links, as Empty has no member and Invalid has just an
  // invalid one.
  EXPECT_EQ(conf->links.size(), 3u) << "Amber, Cyan, Blue";
}

TEST(TopologyFiles, RefusesNamesBeforeWritingAnything) {
  GoldenGroups g;
  g.group("CG1", 1)->members = {g.add(0x11, "eth0 x", "10.1.0.1")};
  // The text maker itself throws, so a bad name is found before there is any text to put in a
  // file.
  EXPECT_THROW(topologyInfoText(&g.groups, g.map), std::exception);
}

class Builder : public ::testing::Test {
 protected:
  // Gives each test its own root with the two folders the run needs: the one the builder is
  // started from and the domain's cfg folder.
  void SetUp() override {
    ASSERT_FALSE(root_.make("pdtopo.").empty());
    fs::create_directories(root_ / "usr/sbin/vorn/bin");
    fs::create_directories(root_ / ("var/vn/" + id_ + "/cfg"));
  }
  // A stand-in builder: records its words, says one line on its error output, exits `code`.
  void builder(int code) {
    // Each argument goes on a line of its own, so an argument split at a blank would show up as
    // two lines. The args file is truncated by every run and holds the words of the last one only.
    const std::string p = root_ / "usr/sbin/vorn/bin/vntpvs";
    // It writes under the run root it was given, as the real one does.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$VN_ROOT/args\"\n"
                     << "echo 'topology.info: line 3: unknown line' >&2\nexit " << code << "\n";
    // The file is created without execute permission, so it needs this before it can be started.
    // The stream above is a temporary, already closed and flushed at this point.
    chmod(p.c_str(), 0755);
  }
  // The file's real place, with the temporary root in front, for the test's own reads and writes.
  std::string cfg(const char* f) { return root_ / ("var/vn/" + id_ + "/cfg/" + f); }
  // As the builder is given it: it finds the path under the run root it is passed.
  std::string fixed(const char* f) { return "/var/vn/" + id_ + "/cfg/" + f; }
  vn_test::RunRoot root_;
  // The same id stands in the cluster text of the golden comparison.
  std::string id_ = "0123456789abcdef_0";
};

TEST_F(Builder, ArgumentsExitCodeAndNothingStaged) {
  struct Case {
    const char* what;
    const char* version;
    // The words expected after the part that both cases share.
    std::vector<std::string> tail;
  };
  const std::vector<Case> cases = {
      {"no version: no -l", nullptr, {"-m", fixed("machine.new")}},
      {"a version stays one word", "2.5.0.0", {"-m", fixed("machine.new"), "-l", "2.5.0.0"}},
  };
  // Exit code 1 makes every run in the loop a failed build.
  builder(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GoldenGroups g;
    priorities(g);
    // Planted so that its absence at the end proves the failed run removes it.
    std::ofstream(cfg("machine.new")) << "left over\n";
    try {
      // The parameters 38, 7, 5000 are those of pin7.tpvs.info, and the groups those of
      // priorities.topology.info, so the files can be held against the golden copies.
      writeTopologyFiles(nullptr, "dom1", id_.c_str(), 1, 12347, {38, 7, 5000}, &g.groups, g.map, c.version);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("2632-058"), std::string::npos) << e.what();
      // What the builder says on its error output has to reach the caller inside the exception
      // text.
      EXPECT_NE(std::string(e.what()).find("topology.info: line 3: unknown line"), std::string::npos) << e.what();
    }
    std::vector<std::string> words;
    std::ifstream a(root_ / "args");
    for (std::string w; std::getline(a, w);) words.push_back(w);
    // The order is part of the check: -b first, then the three inputs, and the output among the
    // tail words.
    const std::vector<std::string> head = {"-b", "-i", fixed("tpvs.info"), "-c", fixed("cluster.info"), "-t",
                                           fixed("topology.info")};
    std::vector<std::string> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(words, want);
    // The input files stay in place after a failed build; only machine.new is removed.
    EXPECT_EQ(slurp(cfg("topology.info")), golden("priorities.topology.info"));
    EXPECT_EQ(slurp(cfg("tpvs.info")), golden("pin7.tpvs.info"));
    EXPECT_FALSE(fs::exists(cfg("machine.new")));
  }
  GoldenGroups g;
  EXPECT_THROW(writeTopologyFiles(nullptr, "dom1", id_.c_str(), 1, 12347, {}, &g.groups, g.map, "2.5.0.0 -x"),
               std::exception)
      << "a version of more than four numbers never reaches the command";
}

TEST(TopologyFilesFullDisk, FailsWithTheWriteErrorAndLeavesNoFile) {
  vn_test::SmallFs fs_(64);
  if (!fs_.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  // Set after the skip above, so a skipped test leaves the environment as it was.
  setenv("VN_ROOT", fs_.dir().c_str(), 1);
  const std::string id = "0123456789abcdef_0";
  const std::string dir = fs_.dir() + "/var/vn/" + id + "/cfg";
  fs::create_directories(dir);
  GoldenGroups g;
  // A topology larger than the room left.
  CGInfo* big = g.group("CG1", 1);
  for (int k = 1; k <= 1500; ++k) {
    const std::string ip = "10.1." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1);
    big->members.push_back(g.add(0x11, "eth0", ip.c_str()));
  }
  fs_.fill(8 * 1024);
  try {
    writeTopologyFiles(nullptr, "dom1", id.c_str(), 1, 12347, {}, &g.groups, g.map, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    // The error has to name the failing write, not a later step that tripped over a short file.
    EXPECT_NE(std::string(e.what()).find("write_file_atomic"), std::string::npos) << e.what();
  }
  fs_.unfill();
  // The two small files may have been written before the space ran out. Anything else, a
  // half-written temporary file included, counts as left behind.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename();
    EXPECT_TRUE(n == "cluster.info" || n == "tpvs.info") << "left behind: " << n;
  }
  EXPECT_FALSE(fs::exists(dir + "/topology.info"));
  EXPECT_FALSE(fs::exists(dir + "/machine.new"));
  // The variable belongs to the whole process and would point later tests at this file system
  // after it is gone.
  unsetenv("VN_ROOT");
}

}  // namespace

namespace {

// A new domain's topology end to end: the harvested interfaces of three nodes (one subnet, one
// node with a second interface on a subnet only it has) into the domain's object, the topology
// daemon's real builder run, and the machine list and groups committed.
class NewDomain : public drmtest::DomainFixture {
 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    // An ASSERT that fails in the base SetUp only returns from that function, so it is checked
    // here before d_ is used.
    ASSERT_FALSE(HasFatalFailure());
    fs::create_directories(root_ / "usr/sbin/vorn/bin");
    // The real builder appears at the path the code starts it from, so no test needs to pass its
    // location.
    fs::create_symlink(VN_TPVS_BIN, root_ / "usr/sbin/vorn/bin/vntpvs");
    fs::create_directories(root_ / ("var/vn/" + std::string(d_->getDomainId()) + "/cfg"));
    map_ = static_cast<NodeIdMap*>(std::calloc(1, sizeof(NodeIdMap) + 8 * sizeof(NodeIdMap::Entry)));
    map_->maxEntries = 9;
    // Ids 0x101 to 0x103 become numbers 1 to 3, and k != 3 leaves node 3 without a quorum vote.
    for (uint32_t k = 1; k <= 3; ++k) PeerNodeRccp::insNodeIdMapEntry(map_, 0x100 + k, k, k != 3, nullptr);
  }
  void TearDown() override {
    PeerNodeRccp::freeNodeIdMap(map_);
    DomainFixture::TearDown();
  }
  NetIfInfo* harvested(const std::vector<If>& v) {
    NetIfInfo* l = makeIfs(v);
    // Marks every row as new, whatever the table said; the group names stay empty, so the merge
    // picks them.
    for (NetIfInfo* i = l; i; i = i->pNext) i->flags = 1;
    return l;
  }
  NodeIdMap* map_ = nullptr;
};

TEST_F(NewDomain, MachineListAndGroupsCommitted) {
  vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
  const vn_resource_handle_t* rh = d_->getResourceHandle();
  // The three eth0 interfaces share a subnet and go to CG1; eth1 of the first node is alone on its
  // subnet and gets CG2.
  NetIfInfo* ifs = harvested({{0x101, "eth0", "10.1.0.1", "10.1.0.0", ""},
                              {0x102, "eth0", "10.1.0.2", "10.1.0.0", ""},
                              {0x103, "eth0", "10.1.0.3", "10.1.0.0", ""},
                              {0x101, "eth1", "10.2.0.1", "10.2.0.0", ""}});
  TopologyParams params{38, 0, 5000};
  cls_->updateTopologyConfig(vu, "dom1", rh, 1, 12347, map_, vu->getTree(), ifs, nullptr, &params, "2.5.0.0", 0, 0);
  ASSERT_NO_FATAL_FAILURE(drmtest::applyAndCommit(vu));
  // Read from the tree after the commit, so the names come from what was stored and not from the
  // list passed in. The list is the caller's to free.
  CGInfo* groups = readCGInfo(vu->getTree());
  std::set<std::string> names;
  for (CGInfo* g = groups; g; g = g->pNext) names.insert(g->pName);
  freeCGInfo(groups);
  d_->releaseVerUpd();
  EXPECT_EQ(names, (std::set<std::string>{"CG1", "CG2"}));

  const std::string dir = root_ / ("var/vn/" + std::string(d_->getDomainId()) + "/cfg/");
  EXPECT_FALSE(fs::exists(dir + "machine.new"));
  vn::tpvs::Fault f;
  auto list = vn::tpvs::parse_machine_list(slurp(dir + "machine.lst"), "machine.lst", f);
  ASSERT_TRUE(list) << f.text();
  // The next line takes the third node, so a shorter list has to stop the test here.
  ASSERT_EQ(list->nodes.size(), 3u);
  EXPECT_EQ(list->nodes[2].votes, 0) << "node 3 is no quorum node";
  EXPECT_EQ(list->links.size(), 2u) << "a link for each group, the builder fills the gaps: "
                                    << slurp(dir + "topology.info");
  // The 3 after the interface name is the node number that the map gives for 0x103, not the id
  // itself.
  EXPECT_NE(slurp(dir + "topology.info").find("ADAPTER 10.1.0.3 eth0 3 CG1 0\n"), std::string::npos);
}

TEST_F(NewDomain, SplitsQueueNothingAndAnUnchangedTopologyWritesNothingWhenAsked) {
  const std::string dir = root_ / ("var/vn/" + std::string(d_->getDomainId()) + "/cfg/");
  vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
  const vn_resource_handle_t* rh = d_->getResourceHandle();
  TopologyParams params{38, 0, 5000};
  // Tells whether vu has updates waiting, without applying them. The buffer is the caller's to
  // free.
  auto queued = [&] {
    void* buf = nullptr;
    uint32_t len = 0;
    vu->getUpdates(&buf, &len);
    std::free(buf);
    return buf != nullptr && len > 0;
  };
  // Nodes 1 and 2 on one subnet, node 3 alone on another: no node joins the two networks.
  NetIfInfo* split = harvested({{0x101, "eth0", "10.1.0.1", "10.1.0.0", ""},
                                {0x102, "eth0", "10.1.0.2", "10.1.0.0", ""},
                                {0x103, "eth0", "10.3.0.3", "10.3.0.0", ""}});
  // The split has to be found before anything is queued or written; the same vu is used again
  // below and must not carry remains of this attempt.
  try {
    cls_->updateTopologyConfig(vu, "dom1", rh, 1, 12347, map_, vu->getTree(), split, nullptr, &params, nullptr, 0, 0);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("2632-057"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(queued());
  EXPECT_FALSE(fs::exists(dir + "topology.info"));

  NetIfInfo* ifs = harvested({{0x101, "eth0", "10.1.0.1", "10.1.0.0", ""},
                              {0x102, "eth0", "10.1.0.2", "10.1.0.0", ""},
                              {0x103, "eth0", "10.1.0.3", "10.1.0.0", ""}});
  cls_->updateTopologyConfig(vu, "dom1", rh, 1, 12347, map_, vu->getTree(), ifs, nullptr, &params, nullptr, 0, 0);
  ASSERT_NO_FATAL_FAILURE(drmtest::applyAndCommit(vu));
  // With the file gone, its presence after a call shows that this call wrote it.
  fs::remove(dir + "topology.info");
  // No change records, and the last argument is 1: the call may stop once it sees that the merge
  // changed nothing. The call further down differs only in that argument.
  cls_->updateTopologyConfig(vu, "dom1", rh, 1, 12347, map_, vu->getTree(), nullptr, nullptr, &params, nullptr, 0, 1);
  EXPECT_FALSE(fs::exists(dir + "topology.info")) << "nothing changed, stop asked: no file";
  EXPECT_FALSE(queued());
  cls_->updateTopologyConfig(vu, "dom1", rh, 1, 12347, map_, vu->getTree(), nullptr, nullptr, &params, nullptr, 0, 0);
  EXPECT_EQ(slurp(dir + "topology.info").find("NETWORK_NAME CG1\n"), 0u) << "rewritten without the stop";
  // Drops whatever the last call queued, so nothing uncommitted is left when the use is given
  // back.
  vu->clearUpdates();
  d_->releaseVerUpd();
}

}  // namespace
