// HarvestInfo runs through kvqd against the test manager of tests/rm serving ZRQ.PeerDomain: each
// Harvest answer of the case table tests/rm/fixtures/harvest_cases.json (served one run after the
// other, in its order) and what the target keeps of it; an error answer that leaves the node out
// of the InitConfig and RemoveConfig runs that follow; the inputs the manager got (Harvest and
// re-harvest, InitConfig's element count by code version). The targets are this node's loopback
// addresses, pinged for real (root), their sessions local.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "drm_harvest.h"
#include "vn_e2e.h"
#include "vn_test_kvqd.h"
#include "vn_test_root.h"

using namespace domainrm;

namespace {

const char* const kLoopback[] = {"127.0.0.1", "127.0.0.2"};

class HarvestBroker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    root_ = new vn_test::RunRoot;
    ASSERT_FALSE(root_->make("vn-harvest-").empty());
    std::string out;
    ASSERT_TRUE(vn_test::install_broker(*root_, {"ZRQ.PeerDomain"}, "DEFAULT\n UNAUTHENT * rwx\n", &out)) << out;
    const std::string r = root_->path(), cases = vn_e2e::slurp(vn_e2e::source("tests/rm/fixtures/harvest_cases.json"));
    ASSERT_FALSE(cases.empty());
    std::ofstream(r + "/script.json", std::ios::trunc)
        << R"([{"expect": 4097}, {"send": "manager.2002.none"}, {"answer": 600, "handles": 0, "actions": )" << cases
        << "}]";
    std::ofstream(vn_test::rmdefs(*root_) + "/ZRQ.DomainRM.mdef", std::ios::trunc)
        << "ResourceManager\n\tClassKey=1\n\tStartTime=30\n\tStartCommand=\"/usr/bin/python3 "
        << vn_e2e::source("tests/rm/fakerm.py") << " --root " << r << " --name ZRQ.DomainRM --script " << r
        << "/script.json --log " << log() << "\"\n\tStopCommand=/bin/true\n";
    ASSERT_TRUE(root_->start_master(&out)) << out;
    ASSERT_EQ(vn_test::add_kvqd(*root_).code, 0);
    ASSERT_EQ(vn_test::start(*root_, "kvqd").code, 0);
    ASSERT_TRUE(vn_e2e::eventually([] { return vn_test::serves(*root_); }));
  }
  static void TearDownTestSuite() {
    if (root_) {
      vn_test::ctl(*root_, "stop kvqd");
      delete root_;
      root_ = nullptr;
    }
  }
  static std::string log() { return root_->path() + "/fakerm.log"; }
  // The class actions the manager got, in order: (action id, input element count, input).
  struct Got {
    int action;
    size_t elements;
    std::string input;
  };
  static std::vector<Got> actions() {
    std::vector<Got> out;
    std::ifstream f(log());
    std::string line;
    static const std::regex re("^action (\\d+) (.*)$");
    std::smatch m;
    while (std::getline(f, line))
      if (std::regex_match(line, m, re)) {
        const std::string in = m[2];
        static const std::regex pair("\\[(\\d+), ");
        const size_t n = size_t(std::distance(std::sregex_iterator(in.begin(), in.end(), pair), std::sregex_iterator()));
        out.push_back({std::stoi(m[1]), n, in});
      }
    return out;
  }

  // A vector of loopback targets of this node (sessions to the local kvqd).
  static void local(KVQTargetVector& v) {
    v.setNetIfLister([](NetIfList** out, cu_error_t**) {
      *out = nullptr;
      for (const char* a : kLoopback) {
        auto* n = new NetIfList;
        n->ipaddr = a;
        n->pNext = *out;
        *out = n;
      }
    });
  }
  static HarvestInfo* target(KVQTargetVector& v, const char* name, const char* addr) {
    auto* t = new HarvestInfo(name);
    t->addIpAddr(addr, 0);
    v.addTarget(t);
    return t;
  }
  static HarvestInfoParms harvest(uint32_t op = HARVEST_OP_HARVEST) {
    HarvestInfoParms p;
    p.op = op;
    p.pDomainName = "dom";
    p.pRH = &rh_;
    p.u.harvest = {12347, 12348, 657};
    return p;
  }
  static std::string errors(const KVQTargetVector& v) {
    std::string s;
    for (uint32_t i = 0; i < v.getNumErrors(); ++i) {
      const char* key = nullptr;
      const cu_error_t* e = v.getError(i, &key);
      s += std::string(key ? key : "") + ": " + (e && e->cu_msg_default ? e->cu_msg_default : "") +
           " (" + std::to_string(e ? e->cu_error_id : 0) + ")" + "\n";
    }
    return s;
  }

  static vn_test::RunRoot* root_;
  static vn_resource_handle_t rh_;
};
vn_test::RunRoot* HarvestBroker::root_ = nullptr;
vn_resource_handle_t HarvestBroker::rh_ = {0x0007, {0x11, 0x22, 0x33, 0x44}};

// What one Harvest case leaves: harvested or refused, the interface records and their words.
struct Expect {
  const char* name;  // the case's name in the table, in its order
  bool harvested;
  int interfaces;
  uint32_t hb;  // of the first interface
  uint32_t lid;
  uint64_t netId64;
  const char* hw;
};

TEST_F(HarvestBroker, AnswersOfTheCaseTableThenInitAndRemoveConfig) {
  const Expect cases[] = {
      {"host record only", true, 0, 0, 0, 0, ""},
      {"interface of 10 elements", true, 1, 0x1, 0xFFFFFFFFu, 0, ""},
      {"interface of 13 elements", true, 1, 0x1, 7, 0, ""},
      {"interface of 17 elements", true, 1, 0x1, 7, 153, "00:11:22:33:44:55"},
      {"a virtual interface", true, 1, 0x20000000u, 0xFFFFFFFFu, 0, ""},
      {"the first address", true, 1, 0x80000001u, 0xFFFFFFFFu, 0, ""},
      {"the first address excluded", true, 1, 0x10000000u, 0xFFFFFFFFu, 0, ""},
      {"wrong types skipped", true, 1, 0x1, 0xFFFFFFFFu, 0, ""},
      {"an oversized name", false, 0, 0, 0, 0, ""},
      {"a host name for an address", false, 0, 0, 0, 0, ""},
      {"a line end in a name", false, 0, 0, 0, 0, ""},
      {"a key that is no host token", false, 0, 0, 0, 0, ""},
  };
  const std::string table = vn_e2e::slurp(vn_e2e::source("tests/rm/fixtures/harvest_cases.json"));
  size_t at = 0;
  for (const Expect& c : cases) {
    SCOPED_TRACE(c.name);
    // The table and this list stay in step.
    at = table.find("\"name\": \"" + std::string(c.name) + "\"", at);
    ASSERT_NE(at, std::string::npos);
    KVQTargetVector v;
    local(v);
    HarvestInfo* t = target(v, "n1", "127.0.0.1");
    runHarvestInfo(v, harvest(), "HarvestRemoteNodes");
    EXPECT_EQ(t->hasBeenHarvested(), c.harvested ? 1 : 0) << errors(v);
    EXPECT_EQ(v.getNumErrors(), c.harvested ? 0u : 1u) << errors(v);
    EXPECT_EQ(t->isEnabled(), c.harvested);
    ASSERT_EQ(t->getNumNetworkInterfaces(), c.interfaces);
    if (c.harvested) {
      EXPECT_EQ(t->getNodeId(), 4660u);
      EXPECT_EQ(t->getResourceHandle()->id[0], 9u);
      EXPECT_STREQ(t->getVORNVersion(), "2.4.5.0");
      ASSERT_NE(t->getPublicKey(), nullptr);
      EXPECT_EQ(t->getPublicKey()->length, 82u);
      EXPECT_EQ(t->getCSSKTypes(), (std::vector<uint32_t>{1, 2}));
      EXPECT_EQ(t->getSecCfgInfo(), (std::vector<uint8_t>{0xab, 0xcd}));
      EXPECT_EQ(t->getDomainExist(), 0u);
    } else {
      EXPECT_EQ(t->getNodeId(), 0u);
      EXPECT_EQ(t->getPublicKey(), nullptr);
    }
    if (c.interfaces) {
      const NetIfInfo* n = t->getNetIfInfo(0);
      EXPECT_EQ(n->heartbeatActive, c.hb);
      EXPECT_EQ(n->adapterLID, c.lid);
      EXPECT_EQ(n->adapterNetworkID64, c.netId64);
      EXPECT_EQ(n->pHardwareAddress, c.hw);
    }
  }
  std::vector<Got> got = actions();
  ASSERT_EQ(got.size(), std::size(cases));
  EXPECT_EQ(got[0].input, R"([[3, 3], [8, "dom"], [10, "0700000011000000220000003300000044000000"], [3, 12347], [3, 12348], [3, 657]])");

  // An error answer leaves the node out of the runs that follow; the other node is re-harvested,
  // its definition placed and removed.
  KVQTargetVector v;
  local(v);
  HarvestInfo* bad = target(v, "bad", "127.0.0.1");
  HarvestInfo* good = target(v, "good", "127.0.0.2");
  good->disable();
  runHarvestInfo(v, harvest(), "HarvestRemoteNodes");
  EXPECT_FALSE(bad->isEnabled());
  EXPECT_EQ(bad->getActionErrorCode(), 262164u);
  ASSERT_EQ(v.getNumErrors(), 1u);
  const char* key = nullptr;
  v.getError(0, &key);
  EXPECT_STREQ(key, "bad");
  good->enable();
  runHarvestInfo(v, harvest(HARVEST_OP_REHARVEST), "HarvestRemoteNodes");
  EXPECT_EQ(good->hasBeenHarvested(), 1) << errors(v);
  EXPECT_EQ(good->getNodeId(), 4661u);
  EXPECT_EQ(bad->hasBeenHarvested(), 0);
  got = actions();
  ASSERT_EQ(got.size(), std::size(cases) + 2);
  EXPECT_EQ(got.back().input, R"([[3, 19], [8, "dom"], [10, "0700000011000000220000003300000044000000"], [3, 0], [3, 0], [3, 0]])");

  // InitConfig's element count follows the code version; only the enabled node is asked.
  const struct {
    const char* version;
    size_t elements;
  } levels[] = {{"2.3.2.255", 9}, {"2.3.3.0", 11}, {"2.3.3.255", 11}, {"2.3.4.0", 12}};
  for (const auto& l : levels) {
    SCOPED_TRACE(l.version);
    HarvestInfoParms p;
    p.op = HARVEST_OP_INITCONFIG;
    p.pDomainName = "dom";
    p.pRH = &rh_;
    p.u.initConfig = {12347, 12348, 657, l.version, 0, nullptr, 0, 1, 2};
    good->setNodeNumber(4);
    good->hasBeenSeeded(0);
    const size_t before = actions().size();
    runHarvestInfo(v, p, "InitConfigRemoteNodes");
    EXPECT_EQ(good->hasBeenSeeded(), 1) << errors(v);
    got = actions();
    ASSERT_EQ(got.size(), before + 1) << "the disabled node gets no InitConfig";
    EXPECT_EQ(got.back().action, 4);
    EXPECT_EQ(got.back().elements, l.elements) << got.back().input;
    EXPECT_NE(got.back().input.find(std::string("[3, 4], [8, \"") + l.version + "\"]"), std::string::npos)
        << "node number and code version: " << got.back().input;
  }

  // RemoveConfig goes only to a node that holds the definition, even one enabled again.
  bad->enable();
  HarvestInfoParms rm;
  rm.op = HARVEST_OP_REMOVECONFIG;
  rm.pDomainName = "dom";
  rm.pRH = &rh_;
  const size_t before = actions().size();
  runHarvestInfo(v, rm, "RemoveConfigRemoteNodes");
  EXPECT_EQ(good->hasBeenSeeded(), 0) << errors(v);
  got = actions();
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back().action, 5);
  EXPECT_EQ(got.back().input, R"([[8, "dom"], [10, "0700000011000000220000003300000044000000"]])");
  EXPECT_FALSE(bad->isEnabled());
}

}  // namespace
