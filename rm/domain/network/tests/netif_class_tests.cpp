// The interface class outside a domain with the harvest's enumeration, clock, device list and
// scheduler replaced: the node-local table and the resources the harvest keeps, the marks it
// derives, its shortcut, and the class attributes (HarvestInterval and its schedule).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "response_double.h"
#include "domainrm.h"
#include "vn/files.h"
#include "vn/netif.h"
#include "vn/netif_class.h"
#include "vn/root.h"
#include "vn_test_root.h"
// The framework's own unit of a command: a test's responses are made on one that sends nothing.
#include "core_unit.h"

using namespace domainrm;

namespace {

// One interface as the kernel would list it.
struct Kif {
  Kif(std::string n, std::string a, std::string m = "255.255.255.0", std::string d = "", uint32_t f = 0x43,
      uint32_t t = 0)
      : name(std::move(n)), ip(std::move(a)), mask(std::move(m)), dst(std::move(d)), flags(f), adapterType(t) {}
  std::string name, ip, mask, dst;
  uint32_t flags;  // up, running, broadcast by default
  uint32_t adapterType;
};

// What a response answered: attribute id, error id or 0.
struct Item {
  uint32_t id, error;
  bool operator==(const Item&) const = default;
};
template <class R>
struct Answer : drmtest::ResponseDouble<R, 1> {
  using drmtest::ResponseDouble<R, 1>::ResponseDouble;
  std::vector<Item> items() {
    std::vector<Item> out;
    for (const auto& it : this->rsp_.items) out.push_back({it.index, it.error ? it.error->id : 0u});
    return out;
  }
};
using Values = Answer<vorn_rmf3v::RMAttributeValueResponse>;
using Ids = Answer<vorn_rmf3v::RMAttributeIdResponse>;

// The class with the ConfigChanged events it sends counted.
class CountingClass : public NetworkInterfaceRccp {
 public:
  using NetworkInterfaceRccp::NetworkInterfaceRccp;
  void reportDynAttributeValues(const int32_t* ids, uint32_t n, vorn_rmf3v::RMAttributeValueResponse* rsp) override {
    if (!rsp)
      for (uint32_t i = 0; i < n; ++i) ++events[ids[i]];
    NetworkInterfaceRccp::reportDynAttributeValues(ids, n, rsp);
  }
  std::map<int32_t, int> events;
};

class NetIfClass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.make("netif_class.").empty());
    ASSERT_NO_FATAL_FAILURE(drmtest::writeClassFile());
    // Every test runs on a console: "sl0" is unusable there.
    ASSERT_EQ(vn_root_mkdirs("/opt/pxs/bin", 0755), 0);
    ASSERT_EQ(vn::write_file_atomic(vn::root_path("/opt/pxs/bin/lspxs"), std::string("")), 0);
    runningOnAnPXCResetForTest();
    cp_ = std::make_unique<DomainRMVuva>(kRmName, 1);
    pVuva = cp_.get();
    HarvestSeams& s = harvestSeams();
    s.enumerate = [this](NetIfList** out, cu_error_t**) {
      *out = nullptr;
      ++enumerations;
      for (auto it = kernel.rbegin(); it != kernel.rend(); ++it) {
        auto* r = new NetIfList;
        r->pName = it->name;
        r->family = 2;
        r->ipaddr = it->ip;
        r->netmask = it->mask;
        r->flags = it->flags;
        r->variety = (it->flags & 0x10) ? 2 : 1;
        if (r->variety == 2)
          r->dstaddr = it->dst;
        else
          r->pHardwareAddress = "02:00:00:00:00:01";
        r->adapterType = it->adapterType;
        r->pNext = *out;
        *out = r;
      }
    };
    s.now = [this](struct timespec* ts) {
      ts->tv_sec = clock;
      ts->tv_nsec = 0;
    };
    s.inDeviceList = [this](const char* name) { return devices.count(name) ? 1 : 0; };
    s.schedule = [this](const char*, void (*)(void*), void*, const struct timespec* due) {
      dues.push_back(due->tv_sec);
      return vorn_rmf::core::RMScheduleHandle(dues.size());
    };
    s.unschedule = [this](vorn_rmf::core::RMScheduleHandle) { ++unscheduled; };
    NetworkInterfaceRccp::itsHarvestCountForDeletions = 0;
    NetworkInterfaceRccp::itsHaveHPCIF = HarvestHPCNoIF;
    (void)queryAndClearForceReEvalOpStates();
    node = cp_->getNodeId();
  }
  void TearDown() override {
    cls_.reset();
    pNetworkInterfaceRccp = nullptr;
    harvestSeams() = HarvestSeams{};
    pVuva = nullptr;
    cp_.reset();
  }
  void make() {
    cls_ = std::make_unique<CountingClass>(kNetIfClassName, vorn_rmf::RM_OBJECT_BASIC, cp_.get(), nullptr);
    pNetworkInterfaceRccp = cls_.get();
  }
  // The interface rows of the node-local tree by name (several for one name in table order).
  std::multimap<std::string, NetIfInfo> rows() {
    NetIfInfo* l = nullptr;
    vorn_rmf::RMTree* t = cp_->openClusterTree("IW");
    t->mountTree();
    NetworkInterfaceRccp::getNetIfInfo(&l, t, nullptr);
    t->unmountTree();
    cp_->closeClusterTree(t);
    std::multimap<std::string, NetIfInfo> out;
    for (NetIfInfo* r = l; r; r = r->pNext) {
      NetIfInfo copy = *r;
      copy.pNext = nullptr;
      out.emplace(r->pName, copy);
    }
    NetworkInterfaceRccp::freeNetIfInfo(l);
    return out;
  }
  // A row planted in the node-local table before the class is made.
  void plant(const char* name, const char* ip, uint64_t nodeId, uint32_t hb, uint32_t word) {
    vorn_rmf::RMTree* t = cp_->openClusterTree("IW");
    t->mountTree();
    vorn_rmf::RMBaseTable* table = NetworkInterfaceRccp::makeResourceTable(t);
    vn_resource_handle_t h{};
    h.id[3] = word;
    struct {
      uint32_t n = 1, reserved = 0;
      vn_value_t e[1];
    } ids;
    ids.e[0].val_uint64 = nodeId;
    const char* cols[] = {"ResourceHandle", "Name", "IPAddress", "SubnetMask", "NodeIDs", "HeartbeatActive", "Variety"};
    vn_value_t v[7]{};
    v[0].ptr_rsrc_handle = &h;
    v[1].ptr_char = const_cast<char*>(name);
    v[2].ptr_char = const_cast<char*>(ip);
    v[3].ptr_char = const_cast<char*>("255.255.255.0");
    v[4].ptr_void = &ids;
    v[5].val_uint32 = hb;
    v[6].val_uint32 = 1;
    const vn_data_type_t types[] = {VN_RSRC_HANDLE_PTR, VN_CHAR_PTR, VN_CHAR_PTR, VN_CHAR_PTR, VN_UINT64_ARRAY,
                                    VN_UINT32, VN_UINT32};
    table->addRow(cols, v, types, 7);
    t->closeTable(table);
    t->unmountTree();
    cp_->closeClusterTree(t);
  }
  void setClassValue(uint32_t harvestInterval) {
    vorn_rmf::RMTree* t = cp_->openClusterTree("IW");
    t->mountTree();
    vorn_rmf::RMBaseTable* table = NetworkInterfaceRccp::makeClassTable(t);
    const char* col = "HarvestInterval";
    const vn_data_type_t type = VN_UINT32;
    vn_value_t v{};
    v.val_uint32 = harvestInterval;
    table->setValues(0, &col, &type, &v, 1);
    t->closeTable(table);
    t->unmountTree();
    cp_->closeClusterTree(t);
  }
  NetworkInterfaceRcp* rcp(const std::string& ip) { return cls_->findRcpByIpAddr(ip.c_str()); }
  std::vector<Item> set(std::vector<std::pair<int32_t, uint32_t>> values) {
    std::vector<vorn_rmf::rm_attribute_value> v;
    std::vector<int32_t> ids;
    for (auto [id, x] : values) {
      vorn_rmf::rm_attribute_value a{id, VN_UINT32, {}};
      a.rm_value.val_uint64 = 0;
      a.rm_value.val_uint32 = x;
      v.push_back(a);
      ids.push_back(id);
    }
    Ids r(cp_.get(), uint16_t(0x4014), ids);
    cls_->setClassAttributeValues(&r, v.data(), uint32_t(v.size()));
    EXPECT_TRUE(r.isCompleted());
    return r.items();
  }

  vn_test::RunRoot root_;
  std::unique_ptr<DomainRMVuva> cp_;
  std::unique_ptr<CountingClass> cls_;
  std::vector<Kif> kernel;
  std::set<std::string> devices;
  int64_t clock = 1700000000;
  std::vector<int64_t> dues;
  int unscheduled = 0, enumerations = 0;
  uint64_t node = 0;
};

// The rows and resources of the first harvest: one per interface with an IPv4 address but lo,
// with the subnet, the peer address of a point-to-point interface and the kernel's state.
TEST_F(NetIfClass, FirstHarvestMakesARowAndAResourcePerInterface) {
  kernel = {{"lo", "127.0.0.1", "255.0.0.0"},
            {"eth0", "10.1.2.3", "255.255.0.0"},
            {"tun0", "10.9.0.1", "255.255.255.255", "10.9.0.2", 0x51},
            {"eth1", "10.3.0.1", "255.255.255.0", "", 0x3}};  // up, not running
  make();
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.count("lo"), 0u);
  const NetIfInfo& eth0 = r.find("eth0")->second;
  EXPECT_EQ(eth0.pSubnetId, "10.1.0.0");
  EXPECT_EQ(eth0.nodeId, node);
  EXPECT_EQ(eth0.variety, 1u);
  EXPECT_EQ(eth0.pHardwareAddress, "02:00:00:00:00:01");
  EXPECT_EQ(eth0.heartbeatActive, 0u);
  const NetIfInfo& tun0 = r.find("tun0")->second;
  EXPECT_EQ(tun0.variety, 2u);
  EXPECT_EQ(tun0.pDstAddr, "10.9.0.2");
  ASSERT_NE(rcp("10.1.2.3"), nullptr);
  EXPECT_EQ(rcp("10.1.2.3")->getOpState(), 1);
  EXPECT_STREQ(rcp("10.1.2.3")->getDeviceName(), "eth0");
  EXPECT_EQ(rcp("10.9.0.1")->getOpState(), 1);
  EXPECT_EQ(rcp("10.3.0.1")->getOpState(), 2);
  EXPECT_EQ(rcp("127.0.0.1"), nullptr);
  EXPECT_EQ(cls_->rcps().size(), 3u);
  // The harvest after the constructor's is due one interval later.
  ASSERT_EQ(dues.size(), 1u);
  EXPECT_EQ(dues[0], clock + 60);
}

// The local pass over a table of kernel states: each harvest's enumeration, then the rows the
// interface has (address, the harvest's marks) and how many rows it keeps.
TEST_F(NetIfClass, VanishedAddressIsGivenUpAtTheSixthHarvestOnce) {
  devices = {"eth1"};
  kernel = {{"eth1", "10.5.0.1"}};
  make();  // harvest 1
  const vn_resource_handle_t h = rows().find("eth1")->second.rh;
  const struct {
    bool listed;
    const char* ip;
    uint32_t marks;
    int opState;
  } steps[] = {
      {false, "10.5.0.1", 0, 2},                  // 2
      {false, "10.5.0.1", 0, 2},                  // 3
      {false, "10.5.0.1", 0, 2},                  // 4
      {false, "10.5.0.1", 0, 2},                  // 5
      {false, "0.0.0.0", HB_FLAGS_UNUSABLE, 2},   // 6: given up
      {false, "0.0.0.0", HB_FLAGS_UNUSABLE, 2},   // 7: once
      {true, "10.5.0.1", 0, 1},                   // the address is back: the mark goes
  };
  int harvest = 1;
  for (const auto& s : steps) {
    ++harvest;
    SCOPED_TRACE(harvest);
    kernel = s.listed ? std::vector<Kif>{{"eth1", "10.5.0.1"}} : std::vector<Kif>{};
    cls_->doHarvest(0);
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    const NetIfInfo& l = r.begin()->second;
    EXPECT_EQ(l.pIpAddr, s.ip);
    EXPECT_EQ(l.heartbeatActive & HB_FLAGS_HARVEST_MASK, s.marks);
    EXPECT_EQ(std::memcmp(&l.rh, &h, sizeof h), 0);
    ASSERT_EQ(cls_->rcps().size(), 1u);
    auto* o = static_cast<NetworkInterfaceRcp*>(cls_->rcps()[0]);
    EXPECT_EQ(o->getIpAddress(), s.ip);
    EXPECT_EQ(o->getOpState(), s.opState);
  }
  // Gone from the kernel: the row and the resource go.
  devices.clear();
  kernel.clear();
  requestReEvaluateNeworkInterfaceOpStates();
  cls_->doHarvest(0);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(cls_->rcps().empty());
}

TEST_F(NetIfClass, RowOfAnotherNodeIsDeletedAndMadeAgain) {
  plant("eth0", "10.1.2.3", node + 7, 1, 0x4242);
  kernel = {{"eth0", "10.1.2.3"}};
  make();
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.begin()->second.nodeId, node);
  EXPECT_NE(r.begin()->second.rh.id[3], 0x4242u);
  ASSERT_EQ(cls_->rcps().size(), 1u);
  EXPECT_NE(cls_->rcps()[0]->getResourceHandle()->id[3], 0x4242u);
}

// The harvest's marks: a bonding slave (bit 0 cleared), "sl0" on a console, a virtual name;
// a query answers only the setting's 16 bits.
TEST_F(NetIfClass, MarksOfTheHarvest) {
  plant("bond0s", "10.6.0.1", node, 1, 0x51);
  plant("eth2", "10.6.1.1", node, 0x10001, 0x52);
  kernel = {{"bond0s", "10.6.0.1", "255.255.255.0", "", 0x843},
            {"sl0", "10.6.2.1"},
            {"dummy0", "10.6.3.1"},
            {"dummyx", "10.6.4.1"},
            {"eth2", "10.6.1.1"}};
  make();
  auto r = rows();
  const struct {
    const char* name;
    uint32_t word;
  } want[] = {{"bond0s", HB_FLAGS_BOND_SLAVE | HB_FLAGS_VIRTUAL},
              {"sl0", HB_FLAGS_UNUSABLE},
              {"dummy0", HB_FLAGS_VIRTUAL},
              {"dummyx", 0},
              {"eth2", 0x10001}};
  for (const auto& w : want) {
    ASSERT_EQ(r.count(w.name), 1u) << w.name;
    EXPECT_EQ(r.find(w.name)->second.heartbeatActive, w.word) << w.name;
  }
  NetworkInterfaceRcp* eth2 = rcp("10.6.1.1");
  ASSERT_NE(eth2, nullptr);
  // The class's re-evaluation after its first harvest: a heartbeating interface whose address
  // is not in the adapter membership is offline although the kernel has it up.
  EXPECT_EQ(eth2->getOpState(), 2);
  EXPECT_EQ(rcp("10.6.3.1")->getOpState(), 1);
  int32_t id = NI_HEARTBEAT;
  Values q(cp_.get(), uint16_t(0x4003), std::vector<int32_t>{id});
  eth2->getAttributeValues(&q, &id, 1);
  vn::pval::Arena a;
  auto v = q.collected(a);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].rm_value.val_uint32, 1u);
}

// Two harvests with the same enumeration: the second ends at the shortcut (nothing read, so a
// row changed behind its back stays); a requested re-evaluation makes the next one go through.
TEST_F(NetIfClass, ShortcutAndForcedReEvaluation) {
  kernel = {{"eth0", "10.1.2.3"}};
  make();
  cls_->doHarvest(0);  // stores nothing new: the list is the one stored
  vorn_rmf::RMTree* t = cp_->openClusterTree("IW");
  t->mountTree();
  vorn_rmf::RMBaseTable* table = t->openServerTable(kNetIfResourceTable, 2);
  const vn_resource_handle_t h = rows().find("eth0")->second.rh;
  const char* col = "SubnetMask";
  const vn_data_type_t type = VN_CHAR_PTR;
  vn_value_t v{};
  v.ptr_char = const_cast<char*>("255.0.0.0");
  table->setValuesByKey(&h, VN_RSRC_HANDLE_PTR, &col, &type, &v, 1);
  t->closeTable(table);
  t->unmountTree();
  cp_->closeClusterTree(t);
  cls_->doHarvest(0);
  EXPECT_EQ(rows().find("eth0")->second.pSubnetMask, "255.0.0.0");
  requestReEvaluateNeworkInterfaceOpStates();
  cls_->doHarvest(0);
  EXPECT_EQ(rows().find("eth0")->second.pSubnetMask, "255.255.255.0");
  EXPECT_EQ(cls_->events[NI_DYN_RESOURCE_DEFINED], 0);  // nobody monitors it
}

// An interface with two IPv4 addresses (listed twice under one name) keeps one row for each,
// unchanged over three harvests.
TEST_F(NetIfClass, TwoAddressesOfOneNameKeepTheirRows) {
  kernel = {{"va", "10.77.0.1"}, {"va", "10.77.1.1"}};
  make();
  auto first = rows();
  ASSERT_EQ(first.size(), 2u);
  for (int i = 0; i < 3; ++i) {
    requestReEvaluateNeworkInterfaceOpStates();  // past the shortcut each time
    cls_->doHarvest(0);
    auto now = rows();
    ASSERT_EQ(now.size(), 2u);
    auto a = first.begin(), b = now.begin();
    for (; a != first.end(); ++a, ++b) {
      EXPECT_EQ(std::memcmp(&a->second.rh, &b->second.rh, sizeof a->second.rh), 0);
      EXPECT_EQ(a->second.pIpAddr, b->second.pIpAddr);
    }
  }
  EXPECT_NE(rcp("10.77.0.1"), nullptr);
  EXPECT_NE(rcp("10.77.1.1"), nullptr);
  EXPECT_EQ(cls_->rcps().size(), 2u);
}

TEST_F(NetIfClass, HighPerformanceInterfaceMarksTheLeaderStateManagerForStart) {
  kernel = {{"ib0", "10.8.0.1", "255.255.255.0", "", 0x43, 32}};
  make();
  EXPECT_EQ(NetworkInterfaceRccp::itsHaveHPCIF.load(), int(HarvestHPCShouldStartVUZO));
  EXPECT_EQ(NetworkInterfaceRccp::shouldStartVUZO(), 1);
}

// HarvestInterval: the range, the errors of a request and the schedule a change gives.
TEST_F(NetIfClass, HarvestIntervalChanges) {
  make();
  ASSERT_EQ(dues.size(), 1u);
  const struct {
    std::vector<std::pair<int32_t, uint32_t>> values;
    std::vector<Item> answers;
    uint32_t interval;  // afterwards
    int64_t due;        // the schedule after it (seconds after the clock), 0 none
  } cases[] = {
      {{{1, 4}}, {{1, 0x1000f}}, 60, 0},
      {{{1, 0}}, {{1, 0x1000f}}, 60, 0},
      {{{1, 14401}}, {{1, 0x1000f}}, 60, 0},
      {{{1, 5}}, {{1, 0}}, 5, 5},
      {{{1, 14400}}, {{1, 0}}, 14400, 14400},
      {{{1, 14400}}, {{1, 0}}, 14400, 0},  // its current value: nothing rescheduled
      {{{0, 2}}, {{0, 0x10005}}, 14400, 0},
      {{{1, 30}, {0, 2}}, {{0, 0x10005}, {1, 0x18026}}, 14400, 0},
      {{{1, 30}, {1, 40}}, {{1, 0x18026}, {1, 0x18004}}, 14400, 0},
      {{{7, 30}}, {{7, 0x10006}}, 14400, 0},
  };
  int events = 0;
  Values on(cp_.get(), uint16_t(0x4013), std::vector<int32_t>{1});
  int32_t one = 1;
  cls_->enablePersClassAttrsNotification(&on, &one, 1);
  vorn_rmf::rm_monitoring_data m{};
  m.rm_attribute_id = NI_DYN_CONFIG_CHANGED;
  Values mon(cp_.get(), uint16_t(0x4017), std::vector<int32_t>{NI_DYN_CONFIG_CHANGED});
  cls_->startMonitoringClassAttrs(&mon, &m, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values.front().second));
    const size_t before = dues.size();
    clock += 100;
    auto got = set(c.values);
    std::sort(got.begin(), got.end(), [](const Item& a, const Item& b) { return a.error < b.error; });
    auto want = c.answers;
    std::sort(want.begin(), want.end(), [](const Item& a, const Item& b) { return a.error < b.error; });
    EXPECT_EQ(got, want);
    EXPECT_EQ(HarvestInterval, c.interval);
    if (c.due) {
      ASSERT_EQ(dues.size(), before + 1);
      EXPECT_EQ(dues.back(), clock + c.due);
      ++events;
    } else {
      EXPECT_EQ(dues.size(), before);
    }
  }
  // ConfigChanged is reported for the two changes only: not for a request in which a value
  // failed and nothing changed.
  EXPECT_EQ(cls_->events[NI_DYN_CONFIG_CHANGED], events + 1);  // and the unchanged value
  Values q(cp_.get(), uint16_t(0x4013), std::vector<int32_t>{1, 1, 7});
  const int32_t ids[] = {1, 1, 7};
  cls_->getClassAttributeValues(&q, ids, 3);
  auto items = q.items();
  // A committed 0 (written by another node's commit) is scheduled with the default period.
  vorn_rmf::rm_attribute_value zero{NI_CLASS_HARVEST_INTERVAL, VN_UINT32, {}};
  zero.rm_value.val_uint64 = 0;
  clock += 100;
  const size_t before = dues.size();
  cls_->chgClassCommitted(&zero, 1, nullptr);
  EXPECT_EQ(HarvestInterval, 0u);
  ASSERT_EQ(dues.size(), before + 1);
  EXPECT_EQ(dues.back(), clock + 60);
  // Errors and values are kept apart in the answer: compared as sets.
  std::vector<Item> wantGet = {{1, 0}, {7, 0x10006}, {1, 0x18004}};
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.error < b.error; });
  EXPECT_EQ(items, wantGet);
}

// A HarvestInterval read from the class table is used as read; 0 is scheduled with 60 (the
// stored value stays 0), 3 with 3.
TEST_F(NetIfClass, StoredHarvestIntervalOutsideTheRange) {
  for (uint32_t stored : {0u, 3u, 20000u}) {
    SCOPED_TRACE(stored);
    setClassValue(stored);
    dues.clear();
    make();
    EXPECT_EQ(HarvestInterval, stored);
    ASSERT_EQ(dues.size(), 1u);
    EXPECT_EQ(dues[0], clock + (stored ? stored : 60));
    cls_.reset();
    pNetworkInterfaceRccp = nullptr;
  }
}

TEST_F(NetIfClass, ValidateAnswersEveryHandleInOrder) {
  kernel = {{"eth0", "10.1.2.3"}};
  make();
  vn_resource_handle_t unknown{};
  unknown.id[3] = 0x999;
  const vn_resource_handle_t hs[3] = {unknown, *cls_->rcps()[0]->getResourceHandle(), unknown};
  Answer<vorn_rmf3v::RMValidateResourceHandlesResponse> r(cp_.get(), std::vector<vn_resource_handle_t>(hs, hs + 3));
  cls_->validateResourceHandles(&r, hs, 3);
  auto items = r.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].error, 0x10008u);
  EXPECT_EQ(items[1].error, 0u);
  EXPECT_EQ(items[2].error, 0x10008u);
}

// In a domain the class's copy of the table loses the rows of node ids the domain's node table
// does not hold, before any resource object is made.
class NetIfDomainClass : public drmtest::DomainFixture {};

TEST_F(NetIfDomainClass, RowsOfNodesNotInTheDomainArePruned) {
  harvestSeams().enumerate = [](NetIfList** out, cu_error_t**) { *out = nullptr; };  // nothing new
  harvestSeams().schedule = [](const char*, void (*)(void*), void*, const struct timespec*) {
    return vorn_rmf::core::RMScheduleHandle(1);
  };
  harvestSeams().unschedule = [](vorn_rmf::core::RMScheduleHandle) {};
  vorn_rmf3v::RMVerUpd* vu = d_->obtainVerUpd();
  drmtest::addNode(vu, 1, "node1", 1, 0x1111, 1);
  struct {
    uint32_t n = 1, reserved = 0;
    vn_value_t e[1];
  } ids;
  const struct {
    uint32_t word;
    uint64_t node;
    const char* ip;
  } rows[] = {{0x31, 0x1111, "10.1.0.1"}, {0x32, 0x2222, "10.2.0.1"}, {0x33, 0x1111, "10.1.0.2"}};
  for (const auto& r : rows) {
    ids.e[0].val_uint64 = r.node;
    vorn_rmf::rm_attribute_value v[3] = {{NI_NAME, VN_CHAR_PTR, {}}, {NI_NODEIDS, VN_UINT64_ARRAY, {}},
                                         {NI_IPADDRESS, VN_CHAR_PTR, {}}};
    v[0].rm_value.ptr_char = const_cast<char*>("eth0");
    v[1].rm_value.ptr_void = &ids;
    v[2].rm_value.ptr_char = const_cast<char*>(r.ip);
    vn_resource_handle_t h{};
    h.id[3] = r.word;
    vu->addResource(1, &h, v, 3, nullptr);
    drmtest::applyAndCommit(vu);
  }
  {
    NetworkInterfaceRccp c(kNetIfClassName, vorn_rmf::RM_OBJECT_BASIC, cp_.get(), vu);
    EXPECT_EQ(pNetworkInterfaceRccp, &c);
    EXPECT_EQ(c.rcps().size(), 2u);
    EXPECT_NE(c.findRcpByIpAddr("10.1.0.1"), nullptr);
    EXPECT_EQ(c.findRcpByIpAddr("10.2.0.1"), nullptr);
    NetIfInfo* left = nullptr;
    vu->getTree()->mountTree();
    NetworkInterfaceRccp::getNetIfInfo(&left, vu->getTree(), nullptr);
    vu->getTree()->unmountTree();
    int n = 0;
    for (NetIfInfo* r = left; r; r = r->pNext, ++n) EXPECT_EQ(r->nodeId, 0x1111u);
    EXPECT_EQ(n, 2);
    NetworkInterfaceRccp::freeNetIfInfo(left);
  }
  EXPECT_EQ(pNetworkInterfaceRccp, nullptr);
  d_->releaseVerUpd();
  harvestSeams() = HarvestSeams{};
}

}  // namespace
