// Interface records: subnets, the helpers about interfaces, the changes queued for marked
// records and the interface table read into lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "domainrm.h"
#include "vn/netif.h"
#include "vn/rmf_tables.h"
#include "vn_test_root.h"

using namespace domainrm;
namespace fs = std::filesystem;

namespace {

TEST(NetIfHelpers, SubnetOfAddressAndMask) {
  const struct {
    const char *addr, *mask;
    int rc;
    const char* subnet;
  } cases[] = {
      {"192.168.1.5", "255.255.255.0", 0, "192.168.1.0"},
      {"10.200.7.130", "255.255.255.128", 0, "10.200.7.128"},
      {"2001:db8:1:2:3:4:5:6", "ffff:ffff:ffff:ffff::", 0, "2001:db8:1:2::"},
      {"fe80::1", "255.255.255.0", -1, ""},  // an IPv6 address under an IPv4 mask
      {"fe80::g1", "ffff:ffff:ffff:ffff::", -2, ""},
      {"2001:db8::1::2", "ffff::", -2, ""},
      {"192.168.1.x", "255.255.255.0", -1, ""},
      {"192.168.1.5", "255.255.255.0.0", -1, ""},
      {"", "255.0.0.0", -1, ""},
      {"10.1.2", "255.255.0.0", 0, "10.1.0.0"},  // the short form the IPv4 parser takes
  };
  for (const auto& c : cases) {
    char out[46];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(NetworkInterfaceRccp::computeSubnetId(c.addr, c.mask, out), c.rc) << c.addr << " " << c.mask;
    EXPECT_STREQ(out, c.subnet) << c.addr;
  }
}

TEST(NetIfHelpers, NamesAddressesAndTypes) {
  const struct {
    const char* name;
    int virt;
  } names[] = {{"dummy0", 1}, {"dummy12", 1}, {"dummy", 0}, {"dummyx", 0}, {"eth0", 0},
               {"veth0", 0},  {"xdummy0", 0}, {nullptr, 0}};
  for (const auto& n : names) EXPECT_EQ(isInterfaceVirtual(n.name), n.virt) << (n.name ? n.name : "null");

  const struct {
    const char* addr;
    int invalid;
  } addrs[] = {{"0.0.0.0", 1}, {"0.0.0.00", 0}, {"", 0}, {"10.0.0.1", 0}, {nullptr, 0}};
  for (const auto& a : addrs) EXPECT_EQ(isInvalidIPAddress(a.addr), a.invalid) << (a.addr ? a.addr : "null");
  NetIfInfo r;
  r.pIpAddr = "0.0.0.0";
  EXPECT_EQ(isInvalidForHeartbeat(&r), 1);

  const struct {
    int kernel, mapped;
  } types[] = {{1, 1},     {6, 6},     {32, 32},   {256, 256}, {257, 256}, {258, 256}, {259, 256}, {512, 256},
               {772, 772}, {774, 774}, {780, 780}, {800, 800}, {0, 0},     {24, 0},    {65534, 0}};
  for (const auto& t : types) EXPECT_EQ(mapInterfaceType(t.kernel), t.mapped) << t.kernel;

  for (uint32_t t : {32u, 9314u, 9315u, 9696u, 9697u, 9698u, 9699u}) EXPECT_EQ(isHPCIF(t), 1) << t;
  for (uint32_t t : {0u, 1u, 31u, 9313u, 9700u}) EXPECT_EQ(isHPCIF(t), 0) << t;
}

TEST(NetIfHelpers, ForcedReEvaluationIsOneShot) {
  queryAndClearForceReEvalOpStates();
  requestReEvaluateNeworkInterfaceOpStates();
  requestReEvaluateNeworkInterfaceOpStates();
  EXPECT_EQ(queryAndClearForceReEvalOpStates(), 1);
  EXPECT_EQ(queryAndClearForceReEvalOpStates(), 0);
}

TEST(NetIfHelpers, RecordsCopyByVarietyAndEpochTwoIsFiltered) {
  vn_resource_handle_t h{};
  h.id[0] = 7;
  NetIfInfo* p2p = NetworkInterfaceRccp::allocNetIfInfo("tun0", 1, &h, 5, 2, "10.9.0.1", "255.255.255.255",
                                                         "10.9.0.1", "10.9.0.2", "", "CG1", 1, 0, uint32_t(-1), 0, 0,
                                                         0, "aa:bb:cc:dd:ee:ff", "");
  EXPECT_EQ(p2p->pDstAddr, "10.9.0.2");
  EXPECT_EQ(p2p->pHardwareAddress, "");
  EXPECT_EQ(p2p->adapterLID, -1);
  EXPECT_EQ(p2p->rh.id[0], 7u);
  EXPECT_EQ(p2p->if_UpRun, 0);
  NetIfInfo* eth = NetworkInterfaceRccp::allocNetIfInfo("eth0", 0, nullptr, 5, 1, "10.0.0.1", "255.0.0.0",
                                                         "10.0.0.0", "10.0.0.9", nullptr, nullptr, 1, 1, 3, 4,
                                                         0x100000004ull, 2, "aa:bb:cc:dd:ee:ff", "/pci/1");
  EXPECT_EQ(eth->pDstAddr, "");
  EXPECT_EQ(eth->pHardwareAddress, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(eth->rh.id[0], 0u);
  filterOutAttrByEpoch(eth, 1);
  EXPECT_EQ(eth->adapterPortID, 2u);
  filterOutAttrByEpoch(eth, 2);
  EXPECT_EQ(eth->adapterNetworkID64, 0u);
  EXPECT_EQ(eth->adapterPortID, 0u);
  EXPECT_EQ(eth->pHardwareAddress, "");
  EXPECT_EQ(eth->pDevicePathName, "");
  EXPECT_EQ(eth->adapterNetworkID, 4u);  // epoch 1 stays
  p2p->pNext = eth;
  NetworkInterfaceRccp::freeNetIfInfo(p2p);
  NetworkInterfaceRccp::freeNetIfInfo(nullptr);

  char* c = NetworkInterfaceRccp::lclStrDup("abc", "test");
  EXPECT_STREQ(c, "abc");
  std::free(c);
  EXPECT_EQ(NetworkInterfaceRccp::lclStrDup(nullptr, "test"), nullptr);
}

TEST(NetIfHelpers, ConsoleAnswerIsCachedOnceKnown) {
  vn_test::RunRoot root("netifpxc.");
  const std::string lspxs = root / "opt/pxs/bin/lspxs";
  runningOnAnPXCResetForTest();
  EXPECT_EQ(runningOnAnPXC(), 0);  // missing: cached
  fs::create_directories(fs::path(lspxs).parent_path());
  std::ofstream(lspxs) << "";
  EXPECT_EQ(runningOnAnPXC(), 0);
  runningOnAnPXCResetForTest();
  EXPECT_EQ(runningOnAnPXC(), 1);  // present: cached
  fs::remove(lspxs);
  EXPECT_EQ(runningOnAnPXC(), 1);
  runningOnAnPXCResetForTest();
}

TEST(NetIfHelpers, HarvestScheduleLockIsRecursive) {
  pthread_mutex_t* m = harvestScheduleLock();
  EXPECT_EQ(m, harvestScheduleLock());
  ASSERT_EQ(pthread_mutex_lock(m), 0);
  EXPECT_EQ(pthread_mutex_trylock(m), 0);
  pthread_mutex_unlock(m);
  pthread_mutex_unlock(m);
}

// ---- Queued changes ----------------------------------------------------------------------

// What the version-update object was asked to queue.
struct Queued {
  char op;  // 'a', 'c', 'd'
  vn_resource_handle_t h;
  std::vector<std::pair<int32_t, std::string>> values;  // id, value as text
};

std::string valueText(const vorn_rmf::rm_attribute_value& v) {
  switch (v.rm_data_type) {
    case VN_CHAR_PTR:
      return v.rm_value.ptr_char ? v.rm_value.ptr_char : "(null)";
    case VN_UINT32:
      return std::to_string(v.rm_value.val_uint32);
    case VN_INT32:
      return std::to_string(v.rm_value.val_int32);
    case VN_UINT64:
      return std::to_string(v.rm_value.val_uint64);
    case VN_UINT64_ARRAY: {
      std::string s = "[";
      for (uint32_t i = 0; i < v.rm_value.ptr_array->element_count; ++i)
        s += std::to_string(v.rm_value.ptr_array->elements[i].val_uint64);
      return s + "]";
    }
    case VN_RSRC_HANDLE_PTR:
      return "h" + std::to_string(v.rm_value.ptr_rsrc_handle->id[0]);
    default:
      return "?";
  }
}

struct FakeQueue {
  std::vector<Queued> seen;
  int epochs = 2;  // the highest epoch available
  uint32_t nextHandle = 100;
  NetIfQueue queue() {
    NetIfQueue q;
    auto rec = [this](char op, const vn_resource_handle_t* h, const vorn_rmf::rm_attribute_value* v, uint32_t n) {
      Queued x{op, *h, {}};
      for (uint32_t i = 0; i < n; ++i) x.values.emplace_back(v[i].rm_attribute_id, valueText(v[i]));
      seen.push_back(std::move(x));
    };
    q.add = [rec](const vn_resource_handle_t* h, const vorn_rmf::rm_attribute_value* v, uint32_t n) {
      rec('a', h, v, n);
    };
    q.chg = [rec](const vn_resource_handle_t* h, const vorn_rmf::rm_attribute_value* v, uint32_t n) {
      rec('c', h, v, n);
    };
    q.del = [rec](const vn_resource_handle_t* h) { rec('d', h, nullptr, 0); };
    q.newHandle = [this](uint16_t classId, vn_resource_handle_t* h) {
      *h = vn_resource_handle_t{};
      h->header = classId;
      h->id[0] = nextHandle++;
    };
    q.epoch = [this](int e) { return e <= epochs ? 1 : 0; };
    return q;
  }
};

NetIfInfo* record(const char* name, uint32_t flags, uint32_t handle, uint32_t variety = 1) {
  vn_resource_handle_t h{};
  h.id[0] = handle;
  return NetworkInterfaceRccp::allocNetIfInfo(name, flags, &h, 0x11, variety, "10.0.0.1", "255.255.255.0", "10.0.0.0",
                                              "10.0.0.2", nullptr, "CG1", 0x20000001, 1, 5, 6, 7, 8,
                                              "02:00:00:00:00:01", "/pci/0");
}

TEST(NetIfUpdates, MarksSelectTheChange) {
  const struct {
    uint32_t flags;
    char op;  // 0: nothing queued
  } cases[] = {{0, 0},   {1, 'a'}, {2, 'd'}, {3, 0},     {4, 'c'},   {5, 'a'},
               {6, 0},   {7, 0},   {8, 0},   {9, 'a'},   {0xc, 'c'}, {0x80000002, 'd'}};
  for (const auto& c : cases) {
    FakeQueue f;
    NetIfInfo* r = record("eth0", c.flags, 9);
    EXPECT_EQ(domainrm::updateNetIfInfo(r, f.queue(), 0x24), c.op ? 1 : 0) << c.flags;
    ASSERT_EQ(f.seen.size(), c.op ? 1u : 0u) << c.flags;
    if (c.op) {
      EXPECT_EQ(f.seen[0].op, c.op) << c.flags;
      EXPECT_EQ(f.seen[0].h.id[0], 9u) << c.flags;  // a handle already carried is kept
    }
    NetworkInterfaceRccp::freeNetIfInfo(r);
  }
}

TEST(NetIfUpdates, ValuesFollowTheEpochsAndTheVariety) {
  using V = std::vector<std::pair<int32_t, std::string>>;
  const V base = {{1, "eth0"}, {3, "[17]"}, {5, "10.0.0.1"}, {6, "255.255.255.0"}, {7, "10.0.0.0"},
                  {8, "CG1"},  {9, "536870913"}, {2, "1"}, {11, ""}, {4, ""}};
  const V epoch1 = {{12, "1"}, {13, "5"}, {14, "6"}};
  const V epoch2 = {{15, "7"}, {16, "8"}, {17, "02:00:00:00:00:01"}, {18, "/pci/0"}};
  for (int epochs : {0, 1, 2}) {
    FakeQueue f;
    f.epochs = epochs;
    NetIfInfo* r = record("eth0", 4, 9);
    EXPECT_EQ(domainrm::updateNetIfInfo(r, f.queue(), 0x24), 1);
    V want = base;
    if (epochs >= 1) want.insert(want.end(), epoch1.begin(), epoch1.end());
    if (epochs >= 2) want.insert(want.end(), epoch2.begin(), epoch2.end());
    ASSERT_EQ(f.seen.size(), 1u);
    EXPECT_EQ(f.seen[0].values, want) << epochs;
    NetworkInterfaceRccp::freeNetIfInfo(r);
  }
  // A point-to-point record queues its destination; a new one gets a handle before its row is
  // added, and the handle goes last.
  FakeQueue f;
  NetIfInfo* list = record("tun0", 1, 0, 2);
  list->pNext = record("eth1", 1, 0);
  list->pNext->pDstAddr = "10.0.0.2";  // never queued for variety 1
  list->pNext->pNext = record("eth2", 2, 33);
  EXPECT_EQ(domainrm::updateNetIfInfo(list, f.queue(), 0x24), 3);
  ASSERT_EQ(f.seen.size(), 3u);
  EXPECT_EQ(list->rh.id[0], 100u);
  EXPECT_EQ(list->rh.header, 0x24u);
  EXPECT_EQ(list->pNext->rh.id[0], 101u);
  EXPECT_EQ(f.seen[0].h.id[0], 100u);
  EXPECT_EQ(f.seen[0].values[8], (std::pair<int32_t, std::string>{11, "10.0.0.2"}));
  EXPECT_EQ(f.seen[0].values.back(), (std::pair<int32_t, std::string>{0, "h100"}));
  EXPECT_EQ(f.seen[1].values[8], (std::pair<int32_t, std::string>{11, ""}));
  EXPECT_EQ(f.seen[2].op, 'd');
  EXPECT_EQ(f.seen[2].h.id[0], 33u);
  NetworkInterfaceRccp::freeNetIfInfo(list);
}

// ---- The interface table -----------------------------------------------------------------

class NetIfTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.make("netiftable.").empty());
    fs::create_directories(root_ / "tree");
    tree_ = std::make_unique<vorn_rmf::RMTree>((root_ / "tree").c_str());
    tree_->mountTree();
  }
  void TearDown() override {
    tree_->unmountTree();
    tree_.reset();
  }
  // The table with the rows' name, node id and handle word; the rest fixed.
  void writeRows(const std::vector<std::tuple<const char*, uint64_t, uint32_t>>& rows) {
    const vorn_rmf::RMPersAttrDefs cols[] = {
        {"Name", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},           {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, {}},
        {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0, {}},    {"IPAddress", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
        {"SubnetMask", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},     {"Subnet", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
        {"CommGroup", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},      {"HeartbeatActive", VN_UINT32, nullptr, nullptr, 0, 0, {}},
        {"Variety", VN_UINT32, nullptr, nullptr, 0, 0, {}},          {"DstAddress", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},
        {"DeviceName", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}},     {"DeviceSubType", VN_UINT32, nullptr, nullptr, 0, 0, {}},
        {"LogicalID", VN_INT32, nullptr, nullptr, 0, 0, {}},         {"NetworkID", VN_UINT32, nullptr, nullptr, 0, 0, {}},
        {"NetworkID64", VN_UINT64, nullptr, nullptr, 0, 0, {}},      {"PortID", VN_UINT32, nullptr, nullptr, 0, 0, {}},
        {"HardwareAddress", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}}, {"DevicePathName", VN_CHAR_PTR, nullptr, nullptr, 0, 0, {}}};
    vorn_rmf::RMCreateResourceTable t(tree_.get(), "/ZRQ/NetworkInterface/Resources", cols, 18);
    for (const auto& [name, node, handle] : rows) {
      struct {
        uint32_t n, reserved;
        vn_value_t e[1];
      } ids{1, 0, {}};
      ids.e[0].val_uint64 = node;
      vn_resource_handle_t h{};
      h.id[0] = handle;
      const char* names[18];
      vn_data_type_t types[18];
      vn_value_t v[18];
      for (int i = 0; i < 18; ++i) {
        names[i] = cols[i].pName;
        types[i] = cols[i].dataType;
        v[i].val_uint64 = 0;
      }
      auto text = [&](int i, const char* s) { v[i].ptr_char = const_cast<char*>(s); };
      text(0, name);
      v[1].ptr_rsrc_handle = &h;
      v[2].ptr_void = &ids;
      text(3, "10.1.0.5");
      text(4, "255.255.0.0");
      text(5, "10.1.0.0");
      text(6, "CG2");
      v[7].val_uint32 = 0x20000001;
      v[8].val_uint32 = 1;
      text(9, "");
      text(10, "mlx");
      v[11].val_uint32 = 32;
      v[12].val_int32 = 0x30007;
      v[13].val_uint32 = 1;
      v[14].val_uint64 = 4294967297ull;
      v[15].val_uint32 = 2;
      text(16, "02:00:00:00:00:05");
      text(17, "/dev/x");
      t.addRow(names, v, types, 18);
    }
  }
  vn_test::RunRoot root_;
  std::unique_ptr<vorn_rmf::RMTree> tree_;
};

TEST_F(NetIfTable, RowsInTableOrderAndEmptySelections) {
  NetIfInfo* list = reinterpret_cast<NetIfInfo*>(1);
  EXPECT_THROW(NetworkInterfaceRccp::getNetIfInfo(&list, tree_.get(), nullptr), std::exception);  // no table
  EXPECT_EQ(list, nullptr);

  writeRows({});
  list = reinterpret_cast<NetIfInfo*>(1);
  NetworkInterfaceRccp::getNetIfInfo(&list, tree_.get(), nullptr);
  EXPECT_EQ(list, nullptr);

  writeRows({{"eth0", 0x11, 3}, {"eth1", 0x22, 1}, {"ib0", 0x11, 2}});
  NetworkInterfaceRccp::getNetIfInfo(&list, tree_.get(), nullptr);
  std::vector<std::string> names;
  for (NetIfInfo* p = list; p; p = p->pNext) names.push_back(p->pName);
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "eth1", "ib0"}));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->rh.id[0], 3u);
  EXPECT_EQ(list->nodeId, 0x11u);
  EXPECT_EQ(list->flags, 0u);
  EXPECT_EQ(list->if_UpRun, 0);
  EXPECT_EQ(list->heartbeatActive, 0x20000001u);
  EXPECT_EQ(list->pCommGroup, "CG2");
  EXPECT_EQ(list->pSubnetId, "10.1.0.0");
  EXPECT_EQ(list->adapterType, 32u);
  EXPECT_EQ(list->adapterLID, 0x30007);
  EXPECT_EQ(list->adapterNetworkID64, 4294967297ull);
  EXPECT_EQ(list->pHardwareAddress, "02:00:00:00:00:05");
  NetworkInterfaceRccp::freeNetIfInfo(list);

  NetworkInterfaceRccp::getNetIfInfo(&list, tree_.get(), "NodeIDs |< 0x11");
  names.clear();
  for (NetIfInfo* p = list; p; p = p->pNext) names.push_back(p->pName);
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "ib0"}));
  NetworkInterfaceRccp::freeNetIfInfo(list);

  list = reinterpret_cast<NetIfInfo*>(1);
  NetworkInterfaceRccp::getNetIfInfo(&list, tree_.get(), "NodeIDs |< 0x33");
  EXPECT_EQ(list, nullptr);
}

}  // namespace
