// The node-id map of a full node table (2,047 shuffled rows whose upper words differ, rows
// without node numbers or ids), its look-ups, a tree whose node table cannot be read, and the
// domain's cached map looked up while other threads invalidate it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "class_file.h"
#include "domainrm.h"
#include "pd_node_rows.h"
#include "vn/files.h"
#include "vn/pd_nodeidmap.h"
#include "vn/rm_wire.h"
#include "vn/rmf_tables.h"
#include "vn/root.h"
#include "vn_test_root.h"

using namespace domainrm;
namespace fs = std::filesystem;

namespace {

using pdtest::Node;

class NodeMap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.make("pdnodemap.").empty());
    fs::create_directories(root_ / "tree");
    tree_ = std::make_unique<vorn_rmf::RMTree>((root_ / "tree").c_str());
    tree_->mountTree();
  }
  void TearDown() override {
    tree_->unmountTree();
    tree_.reset();
  }
  vn_test::RunRoot root_;
  std::unique_ptr<vorn_rmf::RMTree> tree_;
};

TEST_F(NodeMap, AFullNodeTableComesOutSorted) {
  const std::vector<Node> nodes = pdtest::nodeTable();
  ASSERT_EQ(nodes.size(), 2047u);
  pdtest::writeNodeTable(tree_.get(), nodes);
  NodeIdMap* map = nullptr;
  PeerNodeRccp::getNodeIdMap(tree_.get(), 4, &map, 1);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->maxEntries, nodes.size() + 4);
  ASSERT_EQ(map->usedEntries, nodes.size() - 3);
  for (uint32_t i = 1; i < map->usedEntries; ++i)
    ASSERT_LT(map->nodeList[i - 1].nodeId, map->nodeList[i].nodeId) << i;
  for (const Node& n : nodes) {
    const bool in = n.numbered && n.identified;
    uint32_t q = 99;
    EXPECT_EQ(PeerNodeRccp::lookupNodeNumber(map, n.id, &q), in ? int(n.number) : -1) << n.name;
    if (!in) continue;
    EXPECT_EQ(q, n.quorum);
    EXPECT_EQ(PeerNodeRccp::lookupQuorumNodeNumber(map, n.id), n.quorum ? int(n.number) : -1) << n.name;
    EXPECT_STREQ(PeerNodeRccp::lookupNodeName(map, n.id), n.name.c_str());
  }
  // The room beyond the rows (the extra and what the skipped rows left) takes new nodes; then
  // the map is full.
  for (uint64_t id : {1ull, 0x4000000000000000ull, 0x2a00000000ull, 0xffffffffffffffffull, 3ull, 4ull, 5ull})
    EXPECT_EQ(PeerNodeRccp::insNodeIdMapEntry(map, id, 3000, 1, "new"), 0);
  EXPECT_EQ(map->usedEntries, map->maxEntries);
  const uint32_t used = map->usedEntries;
  EXPECT_EQ(PeerNodeRccp::insNodeIdMapEntry(map, 2, 3001, 1, "full"), -1);
  EXPECT_EQ(map->usedEntries, used);
  EXPECT_EQ(PeerNodeRccp::lookupNodeNumber(map, 2, nullptr), -1);
  EXPECT_EQ(PeerNodeRccp::lookupNodeNumber(map, 0xffffffffffffffffull, nullptr), 3000);
  PeerNodeRccp::freeNodeIdMap(map);
}

// Equal ids: the number look-up takes the entry it meets, the quorum look-up passes a
// non-quorum entry and goes on to the right.
TEST_F(NodeMap, QuorumLookUpAgainstNumberLookUp) {
  NodeIdMap* map = nullptr;
  PeerNodeRccp::getNodeIdMap(tree_.get(), 6, &map, 0);  // no node table: only the room
  ASSERT_NE(map, nullptr);
  const struct {
    uint64_t id;
    uint32_t number, quorum;
  } adds[] = {{0x500000001ull, 1, 0}, {0x500000001ull, 2, 1}, {0x100000005ull, 3, 0}, {7, 4, 1}, {7, 5, 0}};
  for (const auto& a : adds) ASSERT_EQ(PeerNodeRccp::insNodeIdMapEntry(map, a.id, a.number, a.quorum, nullptr), 0);
  const struct {
    uint64_t id;
    int number, quorumNumber;
  } cases[] = {{0x500000001ull, -2, 2}, {0x100000005ull, 3, -1}, {7, -2, 4}, {0x500000002ull, -1, -1}, {8, -1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const int n = PeerNodeRccp::lookupNodeNumber(map, c.id, nullptr);
    if (c.number == -2)
      EXPECT_TRUE(n == (c.id == 7 ? 4 : 1) || n == (c.id == 7 ? 5 : 2)) << n;
    else
      EXPECT_EQ(n, c.number);
    EXPECT_EQ(PeerNodeRccp::lookupQuorumNodeNumber(map, c.id), c.quorumNumber);
  }
  PeerNodeRccp::freeNodeIdMap(map);
}

// A domain tree through its version-update object: the number of a committed node, and -1 once
// the node table cannot be read.
TEST_F(NodeMap, LookupNodeNumberFromTree) {
  ASSERT_EQ(vn_root_mkdirs("/var/vn/cfg", 0755), 0);
  ASSERT_EQ(vn::write_file_atomic(vn::root_path("/var/vn/cfg/vq.ZRQ.DomainRM.cdb"), drmtest::managerClassFile()), 0);
  auto cp = std::make_unique<DomainRMVuva>(kRmName, 1);
  {
    PeerNodeRccp nodes("ZRQ.PeerNode", vorn_rmf::RM_OBJECT_BASIC, cp.get(), nullptr);
    std::unique_ptr<vorn_rmf3v::RMVerUpd> vu(makeDomainVerUpd(cp.get(), "0nNYfZmI7CSzi0B7K2Zits", 0x02050000));
    struct {
      uint32_t n, reserved;
      vn_value_t e[1];
    } numbers{1, 0, {}}, ids{1, 0, {}};
    numbers.e[0].val_uint32 = 9;
    ids.e[0].val_uint64 = 0x7700000001ull;
    // The node class's attribute ids NodeList 3 and NodeIDs 4.
    vorn_rmf::rm_attribute_value v[2] = {{3, VN_UINT32_ARRAY, {}}, {4, VN_UINT64_ARRAY, {}}};
    v[0].rm_value.ptr_void = &numbers;
    v[1].rm_value.ptr_void = &ids;
    vn_resource_handle_t h{};
    h.id[3] = 1;
    vu->addResource(3, &h, v, 2, nullptr);
    void* buf = nullptr;
    uint32_t len = 0;
    vu->getUpdates(&buf, &len);
    ASSERT_NE(buf, nullptr);
    vu->applyUpdates(buf, len);
    vu->commitUpdates(buf, len);
    std::free(buf);
    vu->clearUpdates();
    EXPECT_EQ(nodes.lookupNodeNumberFromTree(0x7700000001ull, vu.get()), 9);
    EXPECT_EQ(nodes.lookupNodeNumberFromTree(0x7700000002ull, vu.get()), -1);
    // Every file of the node table spoilt.
    const std::string tree = vu->getTree()->getPath();
    size_t spoilt = 0;
    for (const auto& e : fs::recursive_directory_iterator(tree))
      if (e.is_regular_file() && e.path().string().find("PeerNode") != std::string::npos) {
        ASSERT_EQ(vn::write_file_atomic(e.path().string(), std::string(64, '\xff')), 0);
        ++spoilt;
      }
    EXPECT_GT(spoilt, 0u);
    EXPECT_EQ(nodes.lookupNodeNumberFromTree(0x7700000001ull, vu.get()), -1);
  }
  cp.reset();
}

// Look-ups on many threads while others invalidate: every answer is the node's own, and no
// name is read after its map was freed (the sanitizer pass would see it).
TEST_F(NodeMap, CachedMapLookUpsRaceInvalidation) {
  struct Lock : vorn_rmf3v::RMControlPoint {
    bool isResource() const override { return true; }
    uint16_t classIdOf() const override { return 0; }
    bool boundNow() const override { return false; }
  } lock;
  std::atomic<int> builds{0};
  const uint32_t kNodes = 64;
  NodeIdMapCache cache(lock, [&]() -> NodeIdMap* {
    ++builds;
    NodeIdMap* map = nullptr;
    PeerNodeRccp::getNodeIdMap(tree_.get(), kNodes, &map, 1);
    for (uint32_t i = 0; i < kNodes; ++i)
      PeerNodeRccp::insNodeIdMapEntry(map, uint64_t(i) << 33 | i, i + 1, i & 1, ("n" + std::to_string(i)).c_str());
    return map;
  });
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t k = 0; k < 20000; ++k) {
        const uint32_t i = (k * 7 + uint32_t(t)) % (kNodes + 1);  // kNodes: absent
        const uint64_t id = uint64_t(i) << 33 | i;
        if (k % 2) {
          const auto name = cache.lookupNodeName(id);
          if (i == kNodes ? name.has_value() : (!name || *name != "n" + std::to_string(i))) ++wrong;
        } else if (cache.lookupNodeNumber(id) != (i == kNodes ? -1 : int(i + 1))) {
          ++wrong;
        }
      }
    });
  std::thread invalidator([&] {
    while (!stop) {
      cache.invalidate();
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  invalidator.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(builds.load(), 1);

  // A build that fails passes its error on and caches nothing; the next look-up builds again.
  bool fail = true;
  NodeIdMapCache failing(lock, [&]() -> NodeIdMap* {
    if (fail) throw std::runtime_error("no tree");
    NodeIdMap* map = nullptr;
    PeerNodeRccp::getNodeIdMap(tree_.get(), 1, &map, 1);
    PeerNodeRccp::insNodeIdMapEntry(map, 5, 2, 1, "five");
    return map;
  });
  EXPECT_THROW(failing.lookupNodeNumber(5), std::runtime_error);
  EXPECT_FALSE(failing.isCached());
  fail = false;
  EXPECT_EQ(failing.lookupNodeName(5), std::optional<std::string>("five"));
  EXPECT_TRUE(failing.isCached());
  failing.invalidate();
  EXPECT_FALSE(failing.isCached());
}

}  // namespace
