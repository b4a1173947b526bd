// Node lists over registry trees the tests write: no nodes, no table, rows whose values are
// empty or missing, every mask bit, one node by id, the index look-up, and interfaces hung on
// their nodes (those of unknown nodes freed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "domain_fixture.h"
#include "domainrm.h"
#include "drm_harvest.h"
#include "vn/peernode.h"
#include "vn/rmf_tables.h"
#include "vn_test_root.h"

using namespace domainrm;
namespace fs = std::filesystem;

// Live blocks of operator new while counting is on: what a call leaves behind.
namespace {
bool counting = false;
long live = 0;
}  // namespace
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (counting) ++live;
  return p;
}
void operator delete(void* p) noexcept {
  if (p && counting) --live;
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

struct Node {
  std::string name;
  std::vector<uint32_t> numbers;
  std::vector<uint64_t> ids;
  std::string key;  // PublicKey bytes
  std::string version;
  std::vector<std::string> hostNames;
  uint32_t handle;
};

template <class T>
struct Array {
  uint32_t n = 0, reserved = 0;
  vn_value_t e[4] = {};
};

// The rows in the node table of the class's own definition, and an empty interface table beside
// it (as a domain's tree has one).
void writeNodes(vorn_rmf::RMTree* tree, const std::vector<Node>& nodes) {
  {
    const auto* nd = static_cast<const vorn_rmf::RMClassDef*>(kDomainObjects[0].data);
    vorn_rmf::RMCreateResourceTable ifs(tree, "/ZRQ/NetworkInterface/Resources", nd->pPersResAttrs,
                                        nd->persResAttrCount);
  }
  std::unique_ptr<vorn_rmf::RMBaseTable> t(PeerNodeRccp::makeResourceTable(tree));
  for (const Node& n : nodes) {
    Array<uint32_t> nums;
    Array<uint64_t> ids;
    Array<char*> names;
    nums.n = uint32_t(n.numbers.size());
    for (size_t i = 0; i < n.numbers.size(); ++i) nums.e[i].val_uint32 = n.numbers[i];
    ids.n = uint32_t(n.ids.size());
    for (size_t i = 0; i < n.ids.size(); ++i) ids.e[i].val_uint64 = n.ids[i];
    names.n = uint32_t(n.hostNames.size());
    for (size_t i = 0; i < n.hostNames.size(); ++i) names.e[i].ptr_char = const_cast<char*>(n.hostNames[i].c_str());
    std::vector<uint8_t> key(4 + n.key.size());
    const uint32_t len = uint32_t(n.key.size());
    std::memcpy(key.data(), &len, 4);
    std::memcpy(key.data() + 4, n.key.data(), n.key.size());
    vn_resource_handle_t h{};
    h.id[3] = n.handle;
    const char* cols[] = {"Name", "ResourceHandle", "NodeList", "NodeIDs", "VORNVersion", "PublicKey", "NodeNames"};
    const vn_data_type_t types[] = {VN_CHAR_PTR,  VN_RSRC_HANDLE_PTR, VN_UINT32_ARRAY,  VN_UINT64_ARRAY,
                                    VN_CHAR_PTR, VN_BINARY_PTR,      VN_CHAR_PTR_ARRAY};
    vn_value_t v[7];
    v[0].ptr_char = const_cast<char*>(n.name.c_str());
    v[1].ptr_rsrc_handle = &h;
    v[2].ptr_void = &nums;
    v[3].ptr_void = &ids;
    v[4].ptr_char = const_cast<char*>(n.version.c_str());
    v[5].ptr_void = key.data();
    v[6].ptr_void = &names;
    t->addRow(cols, v, types, 7);
  }
}

class TreeNodeLists : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.make("nodelist.").empty());
    fs::create_directories(root_ / "tree");
    tree_ = std::make_unique<vorn_rmf::RMTree>((root_ / "tree").c_str());
    tree_->mountTree();
  }
  void TearDown() override {
    tree_->unmountTree();
    tree_.reset();
  }
  void write(const std::vector<Node>& nodes) { writeNodes(tree_.get(), nodes); }
  vn_test::RunRoot root_;
  std::unique_ptr<vorn_rmf::RMTree> tree_;
};

struct ListHolder {
  NodeList* l;
  ~ListHolder() { PeerNodeRccp::freeNodeList(l); }
};

TEST_F(TreeNodeLists, NoNodesAndNoTable) {
  // No node table at all: the table is missing.
  try {
    NodeList* l = PeerNodeRccp::getNodeList(0x7f & ~NodeList::kNetIfs, tree_.get(), nullptr);
    PeerNodeRccp::freeNodeList(l);
    ADD_FAILURE() << "a tree without a node table gave a list";
  } catch (const vorn_rmf::RMOperError& e) {
    EXPECT_NE(std::string(e.what()).find("pTable"), std::string::npos) << e.what();
  }
  write({});
  ListHolder h{PeerNodeRccp::getNodeList(0x6f, tree_.get(), nullptr)};
  ASSERT_NE(h.l, nullptr);
  EXPECT_EQ(h.l->numEntries, 0u);
  EXPECT_EQ(h.l->maxEntries, 0u);
  EXPECT_EQ(PeerNodeRccp::findNodeListIndexByNodeId(h.l, 0), -1);
  EXPECT_EQ(PeerNodeRccp::findNodeListIndexByNodeId(nullptr, 0), -1);
  NodeList* none = nullptr;
  PeerNodeRccp::freeNodeList(none);  // left alone
  EXPECT_EQ(none, nullptr);
  // A selection that matches nothing.
  ListHolder one{PeerNodeRccp::getNodeList(0x01, tree_.get(), uint64_t(5))};
  EXPECT_EQ(one.l->numEntries, 0u);
}

// Each row against each mask: what was asked for and is not empty, nothing else.
TEST_F(TreeNodeLists, FieldsByMaskEmptyValuesNull) {
  const std::vector<Node> nodes = {
      {"full", {3}, {0x1111222233334444ull}, "KEY1", "2.5.0.0", {"full.example", "10.1.1.1"}, 1},
      {"", {4}, {0x55}, "", "", {}, 2},    // empty Name, PublicKey, VORNVersion, NodeNames
      {"noids", {}, {}, "K", "2.4.0.0", {"noids"}, 3},  // no NodeIDs, no NodeList elements
  };
  write(nodes);
  const uint32_t masks[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x20, 0x40, 0x6f};
  for (uint32_t mask : masks) {
    SCOPED_TRACE(mask);
    ListHolder h{PeerNodeRccp::getNodeList(mask, tree_.get(), nullptr)};
    ASSERT_EQ(h.l->numEntries, 3u);
    EXPECT_EQ(h.l->maxEntries, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const Node& n = nodes[i];
      const NodeList::NodeInfo& e = h.l->nodes[i];
      EXPECT_EQ(e.nodeId, n.ids.empty() ? 0 : n.ids[0]);
      EXPECT_EQ(e.nodeNumber, (mask & 0x02) && !n.numbers.empty() ? n.numbers[0] : 0u);
      if ((mask & 0x01) && !n.name.empty()) {
        ASSERT_NE(e.pName, nullptr);
        EXPECT_EQ(std::string(e.pName), n.name);
      } else {
        EXPECT_EQ(e.pName, nullptr);
      }
      if ((mask & 0x04) && !n.key.empty()) {
        ASSERT_NE(e.pKey, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.pKey->data), e.pKey->length), n.key);
      } else {
        EXPECT_EQ(e.pKey, nullptr);
      }
      if ((mask & 0x08) && !n.version.empty()) {
        ASSERT_NE(e.pVornVersion, nullptr);
        EXPECT_EQ(std::string(e.pVornVersion), n.version);
      } else {
        EXPECT_EQ(e.pVornVersion, nullptr);
      }
      if (mask & 0x20) {
        ASSERT_NE(e.pNodeNames, nullptr);
        ASSERT_EQ(e.pNodeNames->element_count, n.hostNames.size());
        for (size_t k = 0; k < n.hostNames.size(); ++k)
          EXPECT_STREQ(e.pNodeNames->elements[k].ptr_char, n.hostNames[k].c_str());
      } else {
        EXPECT_EQ(e.pNodeNames, nullptr);
      }
      EXPECT_EQ(e.rh.id[3], (mask & 0x40) ? n.handle : 0u);
      EXPECT_EQ(e.pNetIfList, nullptr);
    }
  }
}

// One node by id (the hexadecimal form without leading zeros), the select string by id, and the
// index look-up that takes the first of two entries of one id.
TEST_F(TreeNodeLists, ByNodeIdAndIndex) {
  write({{"a", {1}, {0xabcdef0123ull}, "", "", {}, 1},
         {"b", {2}, {0x7}, "", "", {}, 2},
         {"b2", {3}, {0x7}, "", "", {}, 3}});
  ListHolder h{PeerNodeRccp::getNodeList(0x03, tree_.get(), uint64_t(0xabcdef0123ull))};
  ASSERT_EQ(h.l->numEntries, 1u);
  EXPECT_STREQ(h.l->nodes[0].pName, "a");
  EXPECT_EQ(h.l->nodes[0].nodeNumber, 1u);
  char sel[30];
  PeerNodeRccp::buildNodeIdSelectString(sel, 0xffffffffffffffffull);
  EXPECT_STREQ(sel, "NodeIDs=={0xffffffffffffffff}");
  PeerNodeRccp::buildNodeIdSelectString(sel, 7);
  EXPECT_STREQ(sel, "NodeIDs=={0x7}");
  ListHolder two{PeerNodeRccp::getNodeList(0x01, tree_.get(), sel)};
  ASSERT_EQ(two.l->numEntries, 2u);
  EXPECT_STREQ(two.l->nodes[0].pName, "b");
  ListHolder all{PeerNodeRccp::getNodeList(0x01, tree_.get(), nullptr)};
  EXPECT_EQ(PeerNodeRccp::findNodeListIndexByNodeId(all.l, 7), 1);
  EXPECT_EQ(PeerNodeRccp::findNodeListIndexByNodeId(all.l, 0xabcdef0123ull), 0);
  EXPECT_EQ(PeerNodeRccp::findNodeListIndexByNodeId(all.l, 8), -1);
}

NetIfInfo* netIf(uint64_t nodeId, const char* addr, NetIfInfo* next) {
  NetIfInfo* n = NetworkInterfaceRccp::allocNetIfInfo("eth0", 0, nullptr, nodeId, 1, addr, "255.255.255.0", nullptr,
                                                      nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr);
  n->pNext = next;
  return n;
}

// Each node's interfaces in the reverse of the table order on its first entry; an unknown
// node's interfaces freed and hung nowhere; the list freed whole.
TEST_F(TreeNodeLists, InterfacesOnTheirNodes) {
  write({{"a", {1}, {0x10}, "", "", {}, 1}, {"b", {2}, {0x20}, "", "", {}, 2}, {"a2", {3}, {0x10}, "", "", {}, 3}});
  counting = true;
  const long before = live;
  {
    NodeList* l = PeerNodeRccp::getNodeList(0x01, tree_.get(), nullptr);
    // Table order: a .1, unknown .9, b .2, a .3, unknown .8.
    NetIfInfo* all =
        netIf(0x10, "10.0.0.1", netIf(0x99, "10.0.0.9", netIf(0x20, "10.0.0.2", netIf(0x10, "10.0.0.3", netIf(0x98, "10.0.0.8", nullptr)))));
    const long withAll = live;
    attachNetIfInfo(l, all);
    EXPECT_EQ(live, withAll - 2);  // the two of unknown nodes
    std::vector<std::string> got[3];
    for (int i = 0; i < 3; ++i)
      for (NetIfInfo* n = l->nodes[i].pNetIfList; n; n = n->pNext) got[i].push_back(n->pIpAddr);
    EXPECT_EQ(got[0], (std::vector<std::string>{"10.0.0.3", "10.0.0.1"}));
    EXPECT_EQ(got[1], (std::vector<std::string>{"10.0.0.2"}));
    EXPECT_TRUE(got[2].empty());
    for (auto& g : got) g.clear(), g.shrink_to_fit();
    PeerNodeRccp::freeNodeList(l);
    EXPECT_EQ(l, nullptr);
  }
  EXPECT_EQ(live, before);
  counting = false;
  // Interfaces without a list go too.
  counting = true;
  const long again = live;
  attachNetIfInfo(nullptr, netIf(0x10, "10.0.0.1", nullptr));
  EXPECT_EQ(live, again);
  counting = false;
}

// The targets of a tree's nodes: none without nodes (fan-out 32 outside a domain, the
// domain's inside one), seeded targets with node numbers and ids (0 without NodeIDs), nodes of
// excluded providers left out, every node excluded.
class NodeTargets : public drmtest::DomainFixture {
 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    fs::create_directories(root_ / "tree");
    tree_ = std::make_unique<vorn_rmf::RMTree>((root_ / "tree").c_str());
    tree_->mountTree();
    pNetworkInterfaceRccp = new NetworkInterfaceRccp("ZRQ.NetworkInterface", vorn_rmf::RM_OBJECT_BASIC, cp_.get(),
                                                     nullptr);
  }
  void TearDown() override {
    delete pNetworkInterfaceRccp;
    tree_->unmountTree();
    tree_.reset();
    DomainFixture::TearDown();
  }
  std::unique_ptr<vorn_rmf::RMTree> tree_;
};

TEST_F(NodeTargets, TargetsOfTheNodes) {
  writeNodes(tree_.get(), {});
  KVQTargetVector* v = nullptr;
  PeerNodeRccp::getNodeInfo(&v, tree_.get(), nullptr, nullptr, 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->getNumTargets(), 0);
  EXPECT_EQ(v->getFanout(), 32u);
  delete v;

  writeNodes(tree_.get(), {{"n1", {1}, {0x10}, "", "", {}, 1}, {"n2", {2}, {0x20}, "", "", {}, 2},
                           {"n3", {3}, {}, "", "", {}, 3}});
  const gp_vs_provider_t two[] = {{0, 2}}, all[] = {{0, 3}, {1, 1}, {0, 2}};
  const struct {
    const char* what;
    const char* select;
    const gp_vs_provider_t* excluded;
    int n;
    std::vector<std::pair<std::string, uint64_t>> want;
  } cases[] = {
      {"all nodes", nullptr, nullptr, 0, {{"n1", 0x10}, {"n2", 0x20}, {"n3", 0}}},
      {"node 2 excluded", nullptr, two, 1, {{"n1", 0x10}, {"n3", 0}}},
      {"every node excluded", nullptr, all, 3, {}},
      {"a selection", "Name==\"n2\"", nullptr, 0, {{"n2", 0x20}}},
  };
  pCurrentDomain = d_;
  d_->setFanout(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    v = nullptr;
    PeerNodeRccp::getNodeInfo(&v, tree_.get(), c.select, c.excluded, c.n);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->getFanout(), 7u);
    std::vector<std::pair<std::string, uint64_t>> got;
    for (int i = 0; i < v->getNumTargets(); ++i) {
      auto* h = dynamic_cast<HarvestInfo*>(v->getTargetByIndex(i));
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->hasBeenSeeded(), 1);
      EXPECT_EQ(h->getNodeNumber(), uint32_t(h->getName()[1] - '0'));
      EXPECT_EQ(h->getNumIpAddrs(), 0);
      got.emplace_back(h->getName(), h->getNodeId());
    }
    EXPECT_EQ(got, c.want);
    delete v;
  }
  pCurrentDomain = nullptr;
}

}  // namespace
