// Adding nodes through a define request of the node class, on a three-node domain of the test's
// own (this node number 1): the request's checks, the examination of the harvested nodes
// against each other and the domain's nodes, with and without continue-on-error, and what the
// request leaves behind: the proposal, the committed node rows, the nodes seeded and the
// configuration removed again after a late failure. The nodes are reached through the request's
// remote-step seam: harvest answers as another node's daemon gives them, seeding and removal
// recorded; names are resolved for real (addresses and "localhost"), the key fetch left out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "domainrm.h"
#include "drm_harvest.h"
#include "drm_parallel.h"
#include "fake_gs.h"
#include "harvest_answer.h"
#include "request_values.h"
#include "response_double.h"
#include "vn/drm_pgmsg.h"
#include "vn/files.h"
#include "vn/pd_prep.h"
#include "vn/pn_define.h"
#include "vn/rmf_tables.h"
#include "vn/sec.h"
#include "vn/sec_hostkey.h"

using namespace domainrm;
using vorn_rmf::rm_attribute_value;

namespace {

constexpr uint32_t kAES = 0x30204, kDES = 0x10202;

using drmtest::El;
using drmtest::Names;
using drmtest::Nums;
using drmtest::S;
using drmtest::U;
using drmtest::Values;

// ---- The nodes' answers --------------------------------------------------------------------------

std::vector<uint8_t> secCfg(std::vector<uint32_t> mechs) {
  // The fourth byte is the count, then each number follows in four bytes, highest first: {77}
  // gives 8 bytes ending in 0, 0, 0, 77. The count has one byte, so the list must stay below 256
  // entries.
  std::vector<uint8_t> b = {0x8C, 1, 0, uint8_t(mechs.size())};
  for (uint32_t m : mechs)
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(m >> s));
  return b;
}

// What a node answers to Harvest.
struct Node {
  uint64_t id = 0;
  std::vector<std::string> addrs;  // one interface each
  std::string version = "2.5.0.0";
  // Both key types are offered by default. The row for a type the node lacks cuts this down to
  // kDES while the domain uses kAES.
  std::vector<uint32_t> cssk = {kDES, kAES};
  std::vector<uint32_t> mechs = {0};
  bool silent = false;  // does not answer
};

// The answer starts with one record for the node (first field 2), followed by one for each address
// (first field 1). The same builder serves each case; rows only change the Node it is given.
drmtest::Answer harvestAnswer(const Node& n) {
  using namespace drmtest;
  std::vector<Record> recs = {{U32(2), U64(n.id), H(uint32_t(n.id)), Str(n.version), Bin(token()), U32(0),
                               U32s(n.cssk), Bin(secCfg(n.mechs))}};
  int k = 0;
  for (const std::string& a : n.addrs)
    recs.push_back({U32(1), Str("eth" + std::to_string(k++)), Str(a), Str("255.255.0.0"), U64(n.id),
                    H(uint32_t(n.id) + 0x100u * uint32_t(k)), U32(1), Str(""), Str("dev0"), U32(0)});
  return Answer(recs);
}

// Message 43 carries the node's name. The caller owns the error and releases it once the target
// vector has been given it.
cu_error_t* noAnswer(const char* name) {
  return pkg_error(23, 43, "test", __LINE__, "test", nullptr, name);
}

// ---- The group -------------------------------------------------------------------------------

// The proposal is applied and committed here at once; the leader is the one the test names.
class Proposing : public drmtest::FakeProvider {
 public:
  using FakeProvider::FakeProvider;
  int send_message_proposal(int request, int32_t, const void*, int) override {
    // Recorded before the answer is chosen, so a refused proposal still counts as one sent.
    requests.push_back(request);
    if (rc) return rc;
    // Committed inside the call, so the new nodes are already in the tree when the request goes on
    // to seed them. With rc set this is not reached and the domain stays as it was.
    drmtest::commitCurrentDomain();
    return 0;
  }
  int getGroupLeaderNodeNumber() override { return leader; }
  std::vector<int> requests;
  int rc = 0;
  int leader = 1;
};

using Errors = std::map<std::string, std::vector<int>>;

// What a request answered and left behind.
struct Outcome {
  // Filled in by define(). The values are copied out of the World, so a test can compare them
  // without knowing where each was kept.
  bool redirected = false;
  uint32_t error = 0;  // id of the reply's error, 0 for none
  int msg = 0;         // its daemon message number
  Errors perNode;      // the combined error's lines: node name -> message numbers
  vn_resource_handle_t handle{};
  std::vector<int> proposals;
  std::set<std::string> added, seeded, removed;
  std::vector<uint32_t> counters;  // MaxNodeNumAllocated, LastNodeNumAssigned
  std::map<std::string, uint32_t> numbers;
  std::map<std::string, std::pair<uint32_t, uint32_t>> flags;  // IsQuorumNode, IsPreferredGSGL
  int topologyCalls = 0, topologyIfs = 0;
};

// Globals, because the hook is a plain function pointer and cannot carry a World. up() sets both
// to 0.
int topologyCalls = 0, topologyIfs = 0;
// Stands in for the topology builder and takes over the interface list, which it counts and frees.
// The next pointer is read before the delete, since it lies in the entry that goes.
void countTopology(PeerDomainRccp*, vorn_rmf3v::RMVerUpd*, const char*, const vn_resource_handle_t*, int, int,
                   NodeIdMap*, vorn_rmf::RMTree*, NetIfInfo* ifs, void*, void*, const char*, int, int) {
  ++topologyCalls;
  while (ifs) {
    NetIfInfo* n = ifs->pNext;
    ++topologyIfs;
    delete ifs;
    ifs = n;
  }
}

Errors parseCombined(const std::string& text) {
  Errors out;
  static const std::regex line(R"(^([^:\n]+): 2632-(\d{3}) )");
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    // Appended, not overwritten, so a node reported twice shows both numbers, as {67, 67} for
    // "localhost".
    if (std::regex_search(l, m, line)) out[m[1]].push_back(std::stoi(m[2]));
  }
  return out;
}

using Reply = drmtest::ResponseDouble<vorn_rmf3v::RMDefineResourceResponse, 3>;

// A three-node domain: this node (number 1, 10.0.1.1), n2 and n3 (10.0.1.2, 10.0.1.3), all
// members and quorum nodes; committed code level 2.4.0.0, active 2.5.0.0.
class World : public drmtest::DomainFixture {
 public:
  using DomainFixture::d_;
  // Empty so that a World can be made as an ordinary object. The tables need a fresh domain for
  // each row, which a gtest fixture would give only once per test.
  void TestBody() override {}
  void up() {
    SetUp();
    // An assertion that fails in SetUp returns only from SetUp, so it has to be looked for here
    // before cp_ and d_ are used.
    if (HasFatalFailure()) return;
    const std::string sec = vn::root_path("/var/vn/cfg/vnsec.cfg");
    ASSERT_EQ(vn::write_file_atomic(sec, std::string("5 none 0 builtin \n")), 0);
    // The variable belongs to the process, so down() removes it again.
    setenv("VN_SEC_CONFIG", sec.c_str(), 1);
    // This node's id is the one the running control point has; the other two ids are fixed and the
    // tests use them as members of the domain.
    self = cp_->getNodeId();
    ASSERT_NE(self, 0u);
    p_ = new Proposing(cp_->getGSController());
    p_->setPeerDomainRcp(d_);
    old_ = cp_->replaceGroupProvider(p_);
    vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
    const uint64_t ids[3] = {self, 0x7002, 0x7003};
    for (uint32_t i = 1; i <= 3; ++i) {
      drmtest::addNode(vu, i, i == 1 ? "n1" : ("n" + std::to_string(i)).c_str(), i, ids[i - 1], 1);
      drmtest::addInterface(vu, 100 + i, ids[i - 1], "10.0.1." + std::to_string(i));
    }
    // Highest number allocated and last number assigned are both 3, so the first new node without
    // a number of its own gets 4.
    PeerNodeRccp::updNodeNumberInfo(vu, 3, 3);
    rm_attribute_value level{3, VN_CHAR_PTR, {}};
    level.rm_value.ptr_char = const_cast<char*>("2.4.0.0");
    vu->chgClass(3, &level, 1, nullptr);
    drmtest::applyAndCommit(vu);
    d_->releaseVerUpd();
    // The interface class serves the node's own tree and reads the domain's from its table.
    vu_ = drmtest::makeDomainClasses(cp_.get(), d_);
    // All three nodes are up, so the domain has quorum until a row takes members away.
    for (int i = 1; i <= 3; ++i) p_->setMembership(i);

    prepTargetsKeyVectorHook = [](KVQTargetVector& keys) {
      // Disabling each target makes the key step skip it, so the later steps are tested without
      // fetching keys over the network.
      for (int i = 0; i < keys.getNumTargets(); ++i) keys.getTargetByIndex(i)->disable();
    };
    topologyCalls = topologyIfs = 0;
    updateTopologyConfigHook = &countTopology;
    addNodeRemoteSteps.harvest = [this](KVQTargetVector* v) {
      for (int i = 0; i < v->getNumTargets(); ++i) {
        auto* h = static_cast<HarvestInfo*>(v->getTargetByIndex(i));
        if (!h->isEnabled()) continue;
        // Looked up by the name used in the request, not by id. This lets two names answer with
        // the same node id, as the rows about one machine under two names need.
        auto it = nodes.find(h->getName());
        if (it == nodes.end() || it->second.silent) {
          cu_error_t* e = noAnswer(h->getName());
          v->addError(h->getName(), e);
          cu_rel_error_1(e);
          // A node that failed is disabled after its error is noted, so later steps that ask
          // isEnabled() pass it over.
          h->disable();
          continue;
        }
        drmtest::Answer a = harvestAnswer(it->second);
        drmtest::answerAction(*h, "Harvest", a);
      }
    };
    // Records which nodes were seeded. A node in initFails gets its error but no seeded mark, so a
    // later removal leaves it alone.
    addNodeRemoteSteps.initConfig = [this](KVQTargetVector* v, const vn_binary_t* cfg, uint32_t len) {
      configLength = len;
      EXPECT_EQ(cfg->length, len);
      for (int i = 0; i < v->getNumTargets(); ++i) {
        auto* h = static_cast<HarvestInfo*>(v->getTargetByIndex(i));
        if (!h->isEnabled()) continue;
        if (initFails.count(h->getName())) {
          cu_error_t* e = pkg_error(17, 17, "test", __LINE__, "test", nullptr, h->getName());
          v->addError(h->getName(), e);
          cu_rel_error_1(e);
          continue;
        }
        h->hasBeenSeeded(1);
        seeded.insert(h->getName());
      }
      // Thrown after the loop, when the nodes have already been marked: this gives the late
      // failure that must take the configuration back.
      if (initThrows) throw vorn_rmf::RMOperError("test", __LINE__, "test", "InitConfig", 5);
    };
    addNodeRemoteSteps.removeConfig = [this](KVQTargetVector* v) {
      for (int i = 0; i < v->getNumTargets(); ++i) {
        auto* h = static_cast<HarvestInfo*>(v->getTargetByIndex(i));
        // Goes by the mark that initConfig set and not by isEnabled(), so it names just the nodes
        // that had received a configuration.
        if (h->hasBeenSeeded()) removed.insert(h->getName());
      }
    };
  }
  void down() {
    // The steps hold lambdas that capture this World, so they are cleared before it goes. The
    // other hooks are global too and would otherwise reach the next row.
    addNodeRemoteSteps = {};
    prepTargetsKeyVectorHook = nullptr;
    updateTopologyConfigHook = nullptr;
    drmtest::deleteDomainClasses();
    // Null when up() stopped early, in which case there is nothing to release.
    if (vu_) d_->releaseVerUpd();
    if (old_) cp_->replaceGroupProvider(old_);
    delete p_;
    TearDown();
    unsetenv("VN_SEC_CONFIG");
  }


  // Runs one request and gathers what it answered and what it left in the domain. A reply with
  // neither handle nor error counts as handed on to another node.
  Outcome define(const std::vector<rm_attribute_value>& v, const vn_structured_data_t* opts) {
    Reply r(cp_.get());
    pPeerNodeRccp->defineResource(&r, opts, v.data(), uint32_t(v.size()));
    Outcome o;
    EXPECT_TRUE(r.isCompleted());
    const auto& raw = r.raw();
    o.redirected = raw.handles.empty() && !raw.error;
    if (raw.error) {
      o.error = raw.error->id;
      // The message number is taken from the error itself if it comes from this catalog. Otherwise
      // it is read from the start of the text, so "2632-077 ..." gives 77.
      if (raw.error->catalog && *raw.error->catalog == kCatalog) o.msg = int(raw.error->number);
      if (raw.error->text) o.perNode = parseCombined(*raw.error->text);
      if (o.msg == 0 && raw.error->text) {
        std::smatch m;
        if (std::regex_search(*raw.error->text, m, std::regex(R"(^2632-(\d{3}))"))) o.msg = std::stoi(m[1]);
      }
    }
    if (!raw.handles.empty()) o.handle = raw.handles[0];
    o.proposals = p_->requests;
    o.seeded = seeded;
    o.removed = removed;
    o.topologyCalls = topologyCalls;
    o.topologyIfs = topologyIfs;
    // Read from the committed tree with no filter, so nodes added by the request appear beside n1
    // to n3. Whatever has another name than those three counts as added.
    NodeList* l = PeerNodeRccp::getNodeList(NodeList::kName | NodeList::kNodeNumber, vu_->getTree(), nullptr);
    for (uint32_t i = 0; i < l->numEntries; ++i) {
      std::string name = l->nodes[i].pName ? l->nodes[i].pName : "";
      o.numbers[name] = l->nodes[i].nodeNumber;
      if (name != "n1" && name != "n2" && name != "n3") o.added.insert(name);
    }
    PeerNodeRccp::freeNodeList(l);
    o.flags = drmtest::committedNodeFlags(vu_);
    o.counters = counters();
    return o;
  }
  std::vector<uint32_t> counters() { return drmtest::committedNodeCounters(vu_); }

  uint64_t self = 0;
  Proposing* p_ = nullptr;
  DomainRMProvider* old_ = nullptr;
  vorn_rmf3v::RMVerUpd* vu_ = nullptr;
  // The keys are the names the requests use. Each node has one address equal to its name, and an
  // id that no node of the domain has.
  std::map<std::string, Node> nodes = {
      {"10.9.0.4", {0x8004, {"10.9.0.4"}}},
      {"10.9.0.5", {0x8005, {"10.9.0.5"}}},
      {"10.9.0.6", {0x8006, {"10.9.0.6"}}},
  };
  std::set<std::string> initFails, seeded, removed;
  bool initThrows = false;
  // Stays 0 as long as InitConfig is not reached.
  uint32_t configLength = 0;
};

// ---- The request's checks and the examination, as one table --------------------------------

struct Want {
  // The expected result of one run. The empty default stands for a run without error that adds
  // nothing, so a successful row has to name its added nodes.
  uint32_t error = 0;  // 0: no error
  int msg = 0;
  Errors perNode;
  std::set<std::string> added;
};

struct Case {
  const char* what;
  std::vector<std::pair<int32_t, El>> attrs;
  // Options: the further names, then (the runner's) element 1 and 2, then these.
  std::vector<std::string> further;
  El numbers = Nums({});
  std::vector<El> flags;
  Want without, with;  // continue-on-error 0 and 1
  std::function<void(World&)> setup = nullptr;
  // These replace the runner's options entirely, so the value of continue-on-error cannot be put
  // in. Both runs of such a row then send the same request and expect the same refusal.
  std::vector<El> rawOpts = {};  // when set, the options as they stand (no continue-on-error)
};

constexpr uint32_t kBadId = vorn_rmf::RM_EBADATTRID, kBadType = vorn_rmf::RM_EBADTYPE;

// A refusal before anything is done: the same whatever continue-on-error says.
Want refused(uint32_t error, int msg) { return {error, msg, {}, {}}; }
// Nothing added: 2632-077 listing these.
Want none(Errors e) { return {7, 77, std::move(e), {}}; }
// Added with problems: 2632-074 listing these.
Want partly(Errors e, std::set<std::string> added) { return {512, 74, std::move(e), std::move(added)}; }

std::pair<int32_t, El> name(const char* n) { return {0, S(n)}; }

TEST(AddNodes, RequestChecksAndExaminationTable) {
  const Case cases[] = {
      {"no current domain", {name("10.9.0.4")}, {}, Nums({}), {}, refused(6, 12), refused(6, 12),
       [](World&) { pCurrentDomain = nullptr; }},
      {"attribute id above 11", {name("10.9.0.4"), {12, U(1)}}, {}, Nums({}), {}, refused(kBadId, 0),
       refused(kBadId, 0)},
      {"attribute twice", {name("10.9.0.4"), {10, U(1)}, {10, U(0)}}, {}, Nums({}), {}, refused(0x18004, 2),
       refused(0x18004, 2)},
      {"a value of the wrong type", {name("10.9.0.4"), {10, S("1")}}, {}, Nums({}), {}, refused(kBadType, 0),
       refused(kBadType, 0)},
      {"an attribute refused at definition", {name("10.9.0.4"), {9, U(1)}}, {}, Nums({}), {}, refused(0x10006, 1),
       refused(0x10006, 1)},
      {"NodeList of two numbers", {name("10.9.0.4"), {3, Nums({4, 5})}}, {}, Nums({}), {}, refused(34, 73),
       refused(34, 73)},
      {"NodeList 0", {name("10.9.0.4"), {3, Nums({0})}}, {}, Nums({}), {}, refused(34, 73), refused(34, 73)},
      {"NodeList 2048", {name("10.9.0.4"), {3, Nums({2048})}}, {}, Nums({}), {}, refused(34, 73), refused(34, 73)},
      {"NodeList a number in use", {name("10.9.0.4"), {3, Nums({2})}}, {}, Nums({}), {}, refused(34, 73),
       refused(34, 73)},
      {"no Name", {{10, U(1)}}, {}, Nums({}), {}, refused(0x18006, 5), refused(0x18006, 5)},
      {"option 0 not a string array", {name("10.9.0.4")}, {}, Nums({}), {}, refused(2, 41), refused(2, 41), nullptr,
       {Nums({1})}},
      {"continue-on-error 2", {name("10.9.0.4")}, {}, Nums({}), {}, refused(30, 64), refused(30, 64), nullptr,
       {Names({"10.9.0.5"}), Nums({}), U(2)}},
      {"node numbers of the wrong type", {name("10.9.0.4")}, {"10.9.0.5"}, Names({"x"}), {}, refused(30, 65),
       refused(30, 65)},
      {"node numbers of the wrong count", {name("10.9.0.4")}, {"10.9.0.5"}, Nums({7, 8}), {}, refused(30, 65),
       refused(30, 65)},
      {"a node number above 2047", {name("10.9.0.4")}, {"10.9.0.5"}, Nums({2048}), {}, refused(30, 66),
       refused(30, 66)},
      {"a node number twice", {name("10.9.0.4")}, {"10.9.0.5", "10.9.0.6"}, Nums({7, 7}), {}, refused(30, 66),
       refused(30, 66)},
      {"a node number that NodeList has", {name("10.9.0.4"), {3, Nums({7})}}, {"10.9.0.5"}, Nums({7}), {},
       refused(30, 66), refused(30, 66)},
      {"quorum flags of the wrong count", {name("10.9.0.4")}, {"10.9.0.5"}, Nums({}), {Nums({1, 1})},
       refused(30, 153), refused(30, 153)},
      {"preferred flags not an array", {name("10.9.0.4")}, {"10.9.0.5"}, Nums({}), {Nums({}), U(1)}, refused(30, 153),
       refused(30, 153)},
      {"a non-quorum node below 2.5.0.0", {name("10.9.0.4"), {10, U(0)}}, {}, Nums({}), {}, refused(30, 155),
       refused(30, 155), [](World& w) { w.d_->setVORNActiveVersion("2.4.9.0"); }},
      {"a further non-preferred node below 2.5.0.0", {name("10.9.0.4")}, {"10.9.0.5"}, Nums({}), {Nums({1}), Nums({0})},
       refused(30, 156), refused(30, 156), [](World& w) { w.d_->setVORNActiveVersion("2.4.9.0"); }},
      {"no quorum", {name("10.9.0.4")}, {}, Nums({}), {}, refused(33, 72), refused(33, 72),
       [](World& w) {
         // Leaves one member of three, where two are needed for a majority.
         w.p_->unsetMembership(2);
         w.p_->unsetMembership(3);
       }},
      {"a name that does not resolve", {name("10.9.0.4")}, {"no-such-node.invalid"}, Nums({}), {},
       none({{"no-such-node.invalid", {43}}}), partly({{"no-such-node.invalid", {43}}}, {"10.9.0.4"})},
      {"a node that does not answer", {name("10.9.0.4")}, {"10.9.0.5"}, Nums({}), {}, none({{"10.9.0.5", {43}}}),
       partly({{"10.9.0.5", {43}}}, {"10.9.0.4"}), [](World& w) { w.nodes["10.9.0.5"].silent = true; }},
      // Going on, the key query's duplicate is reported as well as the target's.
      {"one machine under two names of one address", {name("127.0.0.1")}, {"localhost"}, Nums({}), {},
       none({{"localhost", {67}}}), partly({{"localhost", {67, 67}}}, {"127.0.0.1"}),
       [](World& w) { w.nodes["127.0.0.1"] = {0x8009, {"127.0.0.1"}}; }},
      {"one machine under two of its addresses: the higher number goes", {name("10.9.0.4")}, {"10.9.0.14"}, Nums({}),
       {}, none({{"10.9.0.14", {67}}}), partly({{"10.9.0.14", {67}}}, {"10.9.0.4"}),
       [](World& w) {
         // Both names answer with one id and the same two addresses, which makes them one machine.
         // Without numbers in the request the first gets 4 and the second 5, so the second is
         // dropped.
         w.nodes["10.9.0.4"] = {0x8004, {"10.9.0.4", "10.9.0.14"}};
         w.nodes["10.9.0.14"] = {0x8004, {"10.9.0.14", "10.9.0.4"}};
       }},
      {"the lower number stays even when it comes later", {name("10.9.0.4"), {3, Nums({9})}}, {"10.9.0.14"},
       Nums({8}), {}, none({{"10.9.0.4", {67}}}), partly({{"10.9.0.4", {67}}}, {"10.9.0.14"}),
       [](World& w) {
         // The same machine again, but the request gives 9 to the first name and 8 to the second.
         // Now the first is dropped, which shows that the number decides and not the place in the
         // request.
         w.nodes["10.9.0.4"] = {0x8004, {"10.9.0.4", "10.9.0.14"}};
         w.nodes["10.9.0.14"] = {0x8004, {"10.9.0.14", "10.9.0.4"}};
       }},
      {"two machines with one node id", {name("10.9.0.4")}, {"10.9.0.5"}, Nums({}), {}, none({{"10.9.0.5", {68}}}),
       partly({{"10.9.0.5", {68}}}, {"10.9.0.4"}), [](World& w) { w.nodes["10.9.0.5"].id = 0x8004; }},
      {"a node of the domain again", {name("10.9.0.4")}, {}, Nums({}), {}, none({{"10.9.0.4", {67}}}),
       none({{"10.9.0.4", {67}}}), [](World& w) { w.nodes["10.9.0.4"] = {0x7002, {"10.0.1.2"}}; }},
      {"a node id of the domain on another machine", {name("10.9.0.4")}, {"10.9.0.5"}, Nums({}), {},
       none({{"10.9.0.4", {68}}}), partly({{"10.9.0.4", {68}}}, {"10.9.0.5"}),
       [](World& w) { w.nodes["10.9.0.4"].id = 0x7003; }},
      {"an old code level", {name("10.9.0.4")}, {"10.9.0.5"}, Nums({}), {}, none({{"10.9.0.4", {71}}}),
       partly({{"10.9.0.4", {71}}}, {"10.9.0.5"}), [](World& w) { w.nodes["10.9.0.4"].version = "2.3.0.0"; }},
      {"no security configuration in common", {name("10.9.0.4")}, {}, Nums({}), {}, none({{"10.9.0.4", {139}}}),
       partly({{"10.9.0.4", {139}}}, {"10.9.0.4"}), [](World& w) { w.nodes["10.9.0.4"].mechs = {77}; }},
      {"below 2.4.7.0 no reconciliation", {name("10.9.0.4")}, {}, Nums({}), {}, {0, 0, {}, {"10.9.0.4"}},
       {0, 0, {}, {"10.9.0.4"}},
       [](World& w) {
         w.nodes["10.9.0.4"].mechs = {77};
         w.nodes["10.9.0.4"].version = "2.4.6.0";
       }},
      {"a shared key and a node below 2.4.7.0", {name("10.9.0.4")}, {}, Nums({}), {}, none({{"10.9.0.4", {136}}}),
       partly({{"10.9.0.4", {136}}}, {"10.9.0.4"}),
       [](World& w) {
         // The domain's shared key has to be set for this row, since without it the same level
         // passes.
         pVORNParametersRccp->setCSSKType(kAES);
         w.nodes["10.9.0.4"].version = "2.4.6.0";
       }},
      {"a shared key type the node lacks", {name("10.9.0.4")}, {}, Nums({}), {}, none({{"10.9.0.4", {137}}}),
       partly({{"10.9.0.4", {137}}}, {"10.9.0.4"}),
       [](World& w) {
         // The domain uses kAES and the node offers only kDES. Going on adds the node all the
         // same, with message 137 in the reply.
         pVORNParametersRccp->setCSSKType(kAES);
         w.nodes["10.9.0.4"].cssk = {kDES};
       }},
      {"a shared key type the node has", {name("10.9.0.4")}, {}, Nums({}), {}, {{}, 0, {}, {"10.9.0.4"}},
       {{}, 0, {}, {"10.9.0.4"}}, [](World&) { pVORNParametersRccp->setCSSKType(kAES); }},
      {"one address on two interfaces of a node", {name("10.9.0.4")}, {}, Nums({}), {}, none({{"10.9.0.4", {76}}}),
       partly({{"10.9.0.4", {76}}}, {"10.9.0.4"}),
       [](World& w) { w.nodes["10.9.0.4"].addrs = {"10.9.0.4", "10.9.1.4", "10.9.1.4"}; }},
      {"an address of a later new node", {name("10.9.0.4")}, {"10.9.0.5"}, Nums({}), {}, none({{"10.9.0.5", {75}}}),
       partly({{"10.9.0.5", {75}}}, {"10.9.0.4", "10.9.0.5"}),
       [](World& w) { w.nodes["10.9.0.5"].addrs = {"10.9.0.5", "10.9.0.4"}; }},
      {"an address of a node of the domain", {name("10.9.0.4")}, {}, Nums({}), {}, none({{"10.9.0.4", {75}}}),
       partly({{"10.9.0.4", {75}}}, {"10.9.0.4"}),
       [](World& w) { w.nodes["10.9.0.4"].addrs = {"10.9.0.4", "10.0.1.3"}; }},
      {"three nodes with their numbers and flags", {name("10.9.0.4"), {3, Nums({40})}, {10, U(0)}},
       {"10.9.0.5", "10.9.0.6"}, Nums({50, 0}), {Nums({1, 0}), Nums({0, 1})},
       {{}, 0, {}, {"10.9.0.4", "10.9.0.5", "10.9.0.6"}}, {{}, 0, {}, {"10.9.0.4", "10.9.0.5", "10.9.0.6"}}},
  };
  for (const Case& c : cases) {
    for (uint32_t coe : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.what) + (coe ? ", continue on error" : ""));
      // Each row is run twice, each time in a domain of its own, so nodes added while continuing
      // on an error are not there for the next run.
      World w;
      w.up();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      // After up(), because a row changes what up() has set: members, versions, the answers, or
      // the current domain.
      if (c.setup) c.setup(w);
      Values vals;
      std::vector<El> opts = c.rawOpts;
      if (opts.empty()) {
        opts = {Names(c.further), c.numbers, U(coe)};
        opts.insert(opts.end(), c.flags.begin(), c.flags.end());
      }
      // Taken after the row's setup and before the request, so that a refused request can be shown
      // to have used up no node numbers.
      const std::vector<uint32_t> before = w.counters();
      Outcome o = w.define(vals.attrs(c.attrs), vals.sd(opts));
      const Want& want = coe ? c.with : c.without;
      EXPECT_FALSE(o.redirected);
      EXPECT_EQ(o.error, want.error);
      EXPECT_EQ(o.msg, want.msg);
      EXPECT_EQ(o.perNode, want.perNode);
      EXPECT_EQ(o.added, want.added);
      if (want.added.empty()) {
        // Nothing changed: no proposal, no record, no seed.
        EXPECT_TRUE(o.proposals.empty());
        EXPECT_EQ(o.counters, before);
        EXPECT_TRUE(o.seeded.empty());
        EXPECT_EQ(o.topologyCalls, 0);
        // A request that adds nothing answers with the invalid handle, whether it was refused or
        // its nodes all failed.
        EXPECT_EQ(o.handle.header, cu_ptr_invld_rsrc_hndl_1->header);
      } else {
        // The reply names the first node added, in request order.
        std::vector<std::string> order = {c.attrs[0].second.s};
        order.insert(order.end(), c.further.begin(), c.further.end());
        for (const std::string& n : order)
          if (want.added.count(n)) {
            EXPECT_EQ(o.handle.id[0], uint32_t(w.nodes[n].id)) << n;
            break;
          }
        EXPECT_EQ(o.proposals, std::vector<int>{UpdateConfigRequest_WithTopology});
        EXPECT_EQ(o.seeded, want.added);
        // One call for the whole request, however many nodes it adds.
        EXPECT_EQ(o.topologyCalls, 1);
        EXPECT_TRUE(o.removed.empty());
      }
      // The row is found by its title, so changing the title in the table would silently skip
      // these checks.
      if (std::string(c.what) == "three nodes with their numbers and flags") {
        // 40 comes from the NodeList attribute of the first node, 50 from the numbers option. The
        // 0 given for the third node asks for a number to be chosen.
        EXPECT_EQ(o.numbers["10.9.0.4"], 40u);
        EXPECT_EQ(o.numbers["10.9.0.5"], 50u);
        EXPECT_EQ(o.numbers["10.9.0.6"], 4u);  // the next free one after the last assigned
        using F = std::pair<uint32_t, uint32_t>;
        // The first node's quorum flag comes from its attribute and its preferred flag is the
        // default 1. The other two take theirs from the option arrays {1, 0} and {0, 1}.
        EXPECT_EQ(o.flags["10.9.0.4"], F(0, 1));
        EXPECT_EQ(o.flags["10.9.0.5"], F(1, 0));
        EXPECT_EQ(o.flags["10.9.0.6"], F(0, 1));
        EXPECT_EQ(o.topologyIfs, 3);
      }
      w.down();
    }
  }
}

// ---- After the checks ------------------------------------------------------------------------

// What happens once the nodes passed: only Name, no topology change to be had, the proposal
// refused, InitConfig failing on one node after the commit, and a failure after the seeding,
// which takes the configuration back.
TEST(AddNodes, ProposalSeedingAndLateFailures) {
  const struct Row {
    const char* what;
    std::vector<std::string> further;
    std::function<void(World&)> setup;
    uint32_t error;
    int msg;
    Errors perNode;
    std::set<std::string> added, seeded, removed;
    // One proposal is the normal case. Only the row without the topology builder sets 0, because
    // that request fails before anything is sent to the group.
    size_t proposals = 1;
  } rows[] = {
      {"only Name", {}, nullptr, 0, 0, {}, {"10.9.0.4"}, {"10.9.0.4"}, {}},
      {"no topology change without the builder", {"10.9.0.5"}, [](World&) { updateTopologyConfigHook = nullptr; },
       0x18001, 0, {}, {}, {}, {}, 0},
      {"the group refuses the proposal", {"10.9.0.5"}, [](World& w) { w.p_->rc = 5; }, 0x18001, 0, {}, {}, {}, {}},
      {"InitConfig fails on one node after the commit", {"10.9.0.5"},
       [](World& w) { w.initFails = {"10.9.0.5"}; }, 512, 74, {{"10.9.0.5", {17}}}, {"10.9.0.4", "10.9.0.5"},
       {"10.9.0.4"}, {}},
      {"a failure after the seeding", {"10.9.0.5"}, [](World& w) { w.initThrows = true; }, 0x18001, 0, {},
       {"10.9.0.4", "10.9.0.5"}, {"10.9.0.4", "10.9.0.5"}, {"10.9.0.4", "10.9.0.5"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    World w;
    w.up();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (r.setup) r.setup(w);
    Values vals;
    // Without further names the options are null, which a request must accept like options that
    // are present.
    const vn_structured_data_t* opts = r.further.empty() ? nullptr : vals.sd({Names(r.further)});
    Outcome o = w.define(vals.attrs({name("10.9.0.4")}), opts);
    EXPECT_EQ(o.error, r.error);
    EXPECT_EQ(o.msg, r.msg);
    EXPECT_EQ(o.perNode, r.perNode);
    EXPECT_EQ(o.added, r.added);
    EXPECT_EQ(o.seeded, r.seeded);
    EXPECT_EQ(o.removed, r.removed);
    EXPECT_EQ(o.proposals.size(), r.proposals);
    // These rows answer with an error and the invalid handle. For the failure after the seeding
    // this holds although both nodes are committed and stay in the tree.
    if (r.error == 0x18001) {
      EXPECT_EQ(o.handle.header, cu_ptr_invld_rsrc_hndl_1->header);
    } else {
      EXPECT_EQ(o.handle.id[0], 0x8004u);
      EXPECT_EQ(o.numbers["10.9.0.4"], 4u);  // the next free number
      EXPECT_EQ(o.flags["10.9.0.4"], (std::pair<uint32_t, uint32_t>(1, 1)));
    }
    // Asks what was added and not whether there was an error, because the late failure has both:
    // its nodes keep their numbers and the configuration had gone out.
    if (r.added.empty()) {
      EXPECT_EQ(o.counters, (std::vector<uint32_t>{3, 3}));
      EXPECT_EQ(w.configLength, 0u);
    } else {
      EXPECT_GT(w.configLength, 0u);  // the whole configuration went out
    }
    // Nothing stays queued for the next request.
    void* buf = nullptr;
    uint32_t len = 0;
    // A failed request could leave its changes in the queue, where they would travel with the next
    // proposal. A null buffer shows that there are none.
    w.vu_->getUpdates(&buf, &len);
    EXPECT_EQ(buf, nullptr);
    std::free(buf);
    w.down();
  }
}

// Routing: a node that is not the group leader hands the request on and does nothing itself,
// except for CritRsrcProtMethod in a mixed domain below 2.3.0.10, which it refuses.
TEST(AddNodes, RedirectToTheGroupLeader) {
  // The rows pair the leader with attribute 9, which is refused at definition. On a node that is
  // not the leader the refusal may come only in the old mixed domain; otherwise the leader has to
  // give it.
  const struct Row {
    const char* what;
    int leader;
    bool mixedOld;
    bool critRsrc;
    bool redirected;
    uint32_t error;
    int msg;
  } rows[] = {
      {"another node leads", 2, false, false, true, 0, 0},
      {"another node leads, CritRsrcProtMethod at the domain's level", 2, false, true, true, 0, 0},
      {"another node leads a mixed domain below 2.3.0.10", 2, true, true, false, 0x10006, 1},
      {"this node leads", 1, false, true, false, 0x10006, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    World w;
    w.up();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    w.p_->leader = r.leader;
    if (r.mixedOld) {
      w.d_->setVORNActiveVersion("2.3.0.9");
      w.d_->setMixedVersions(1);
    }
    bool harvested = false;
    // The original step is copied out before it is replaced. Calling it through addNodeRemoteSteps
    // would make the new step call itself.
    auto harvest = addNodeRemoteSteps.harvest;
    addNodeRemoteSteps.harvest = [&](KVQTargetVector* v) {
      harvested = true;
      harvest(v);
    };
    Values vals;
    std::vector<std::pair<int32_t, El>> a = {name("10.9.0.4")};
    if (r.critRsrc) a.push_back({9, U(1)});
    Outcome o = w.define(vals.attrs(a), nullptr);
    EXPECT_EQ(o.redirected, r.redirected);
    EXPECT_EQ(o.error, r.error);
    EXPECT_EQ(o.msg, r.msg);
    // Neither a redirect nor a refusal may contact the new node. This also holds for the last row,
    // where this node leads but the attribute is refused first.
    EXPECT_FALSE(harvested);
    EXPECT_TRUE(o.proposals.empty());
    EXPECT_TRUE(o.added.empty());
    w.down();
  }
}

// A new host key of this node goes to the group in the same proposal as the new node.
TEST(AddNodes, LocalKeyChangeTravelsWithTheNewNodes) {
  World w;
  w.up();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  sec_buffer_desc pvt{0, nullptr}, pub{0, nullptr};
  ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTKEY_RSA512, SEC_HOSTKEY_FORMAT_V1, &pvt, &pub), 0);
  const std::string keyFile = vn::root_path("/var/vn/cfg/vn_has.pkf");
  // Put where the node keeps its host key before the request runs, so the request finds a key that
  // the domain's row for this node does not have yet.
  ASSERT_EQ(sec__write_hostid_file(keyFile.c_str(), pub.value, size_t(pub.length), 0444), 0);
  // Copied before the two tokens are released, since the comparison at the end needs the bytes.
  const std::vector<uint8_t> hostKey(static_cast<uint8_t*>(pub.value), static_cast<uint8_t*>(pub.value) + pub.length);
  sec_release_host_token(&pvt);
  sec_release_host_token(&pub);
  Values vals;
  Outcome o = w.define(vals.attrs({name("10.9.0.4")}), nullptr);
  EXPECT_EQ(o.error, 0u);
  // A single proposal shows that the key did not go in one of its own.
  EXPECT_EQ(o.proposals.size(), 1u);
  EXPECT_EQ(o.added, std::set<std::string>{"10.9.0.4"});
  // Limited to this node's id, so exactly one entry is expected. The key is read from the
  // committed tree, which means that the group received it and not only this node.
  NodeList* l = PeerNodeRccp::getNodeList(NodeList::kPublicKey, w.vu_->getTree(), w.self);
  ASSERT_EQ(l->numEntries, 1u);
  ASSERT_NE(l->nodes[0].pKey, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(l->nodes[0].pKey->data, l->nodes[0].pKey->data + l->nodes[0].pKey->length), hostKey);
  PeerNodeRccp::freeNodeList(l);
  w.down();
}

}  // namespace
