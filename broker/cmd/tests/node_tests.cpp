// Node views: functional levels, node-list maps, node-list differences and node lookups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "kvqd_env.h"
#include "kvqd_domain.h"
#include "kvqd_utils_node.h"

// The vector comparison behind EXPECT_EQ finds this operator through the type of its arguments, so
// it stands in the global namespace beside the type. Inside the unnamed namespace below it would
// not be found.
bool operator==(const node_range_t &a, const node_range_t &b) {
  return a.first == b.first && a.last == b.last;
}

namespace {

// Copies the ranges, so the result outlives the list. A null list reads as an empty one; a test
// that must tell the two apart checks the pointer itself.
std::vector<node_range_t> ranges(const node_list_t *l) {
  if (!l) return {};
  return std::vector<node_range_t>(l->ranges, l->ranges + l->count);
}
// Stores no count: ranges() reads l->count, so that must already be set by alloc_node_list. The
// caller frees the list.
node_list_t *list_of(std::initializer_list<node_range_t> r) {
  node_list_t *l = alloc_node_list(static_cast<uint32_t>(r.size()));
  uint32_t i = 0;
  for (auto x : r) l->ranges[i++] = x;
  return l;
}

TEST(FunctionalLevel, ReleaseLevelsMapThroughTheTable) {
  // The level does not simply rise with the number: 0x02030c00 gives 16 while the larger
  // 0x02040409 gives 12. The neighbours 0x02030304 and 0x02030305 pin the step from 10 to 11, and
  // 0 and 0xffffffff pin both ends.
  struct {
    uint32_t vrmf;
    uint16_t dfl;
  } cases[] = {{0x02040500, 13}, {0x02040409, 12}, {0x02030c00, 16}, {0x02030304, 10},
               {0x01000000, 3},  {0x02040700, 16}, {0x02040699, 14}, {0xffffffff, 16},
               {0, 3},           {0x02030305, 11}};
  for (auto c : cases) EXPECT_EQ(vrmf_to_dfl(c.vrmf), c.dfl) << std::hex << c.vrmf;
}

TEST(NodeListMap, GrowsSetsAndFreesWhenEmpty) {
  node_list_map_t *m = nullptr;
  // The map is passed by address because the call creates it from null. The result is 1 for a node
  // newly set and 0 for one already there.
  EXPECT_EQ(add_node_to_nlm(&m, 7), 1);
  EXPECT_EQ(add_node_to_nlm(&m, 7), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->words, 1u);
  EXPECT_EQ(add_node_to_nlm(&m, 40), 1);
  // A word covers 32 nodes: node 7 lies in word 0, node 40 in word 1 (40 / 32), so the map grows
  // to two.
  EXPECT_EQ(m->words, 2u);
  EXPECT_EQ(m->count, 2u);
  EXPECT_EQ(check_node_in_nlm(m, 40), 1);
  EXPECT_EQ(check_node_in_nlm(m, 39), 0);
  EXPECT_EQ(check_node_in_nlm(m, 5000), 0);  // beyond the map
  remove_node_from_nlm(&m, 7);
  remove_node_from_nlm(&m, 7);  // not there: no change
  EXPECT_EQ(m->count, 1u);
  remove_node_from_nlm(&m, 40);
  // The last removal leaves the caller's pointer null, so the test has no map to free.
  EXPECT_EQ(m, nullptr);
}

TEST(NodeListMap, RegistrationSlotKeepsOneNodeInPlace) {
  nlm_reg_slots_t reg{};
  // Mask 0x2 selects slot 1 and mask 0x10 slot 2. While the mask's bit is set in flags, the slot
  // holds the node number itself; with two nodes the bit is cleared and the slot leads to a map.
  EXPECT_EQ(add_node_to_reg_nlm(&reg, 7, 0x2), 1);
  EXPECT_EQ(reg.flags & 0x2, 0x2);
  EXPECT_EQ(reg.slot[1], 7u);
  EXPECT_EQ(add_node_to_reg_nlm(&reg, 7, 0x2), 0);
  EXPECT_EQ(add_node_to_reg_nlm(&reg, 9, 0x2), 1);  // becomes a map of both
  EXPECT_EQ(reg.flags & 0x2, 0);
  EXPECT_EQ(check_node_in_reg_nlm(&reg, 7, 0x2), 1);
  EXPECT_EQ(check_node_in_reg_nlm(&reg, 9, 0x2), 1);
  // Node 9 was registered under 0x2 only; each mask has its own set of nodes.
  EXPECT_EQ(check_node_in_reg_nlm(&reg, 9, 0x10), 0);
  remove_node_from_reg_nlm(&reg, 7, 0x2);
  remove_node_from_reg_nlm(&reg, 9, 0x2);
  EXPECT_EQ(reg.slot[1], 0u);
  add_node_to_reg_nlm(&reg, 3, 0x10);
  remove_node_from_reg_nlm(&reg, 4, 0x10);  // another node: the single one stays
  EXPECT_EQ(check_node_in_reg_nlm(&reg, 3, 0x10), 1);
  remove_node_from_reg_nlm(&reg, 3, 0x10);
  EXPECT_EQ(reg.slot[2], 0u);
  EXPECT_EQ(reg.flags, 0);
  free_reg_nlms(&reg);
}

TEST(NodeLists, Differences) {
  // Ranges include both ends and are listed in ascending order. In the third case, taking 3 to 4
  // and 6 from 1 to 10 leaves three pieces: 1 to 2, 5 alone and 7 to 10.
  struct Case {
    std::vector<node_range_t> a, b, a_b, b_a;
  } cases[] = {
      {{{1, 5}}, {{3, 8}}, {{1, 2}}, {{6, 8}}},
      {{{1, 5}}, {{1, 5}}, {}, {}},
      {{{1, 10}}, {{3, 4}, {6, 6}}, {{1, 2}, {5, 5}, {7, 10}}, {}},
      {{{2, 3}, {8, 9}}, {{1, 10}}, {}, {{1, 1}, {4, 7}, {10, 10}}},
      {{}, {{4, 4}}, {}, {{4, 4}}},
  };
  for (const auto &c : cases) {
    node_list_t *a = alloc_node_list(static_cast<uint32_t>(c.a.size()));
    for (size_t i = 0; i < c.a.size(); ++i) a->ranges[i] = c.a[i];
    node_list_t *b = alloc_node_list(static_cast<uint32_t>(c.b.size()));
    for (size_t i = 0; i < c.b.size(); ++i) b->ranges[i] = c.b[i];
    node_list_t *ab = nullptr, *ba = nullptr;
    get_diff_node_lists(a, b, &ab, &ba);
    EXPECT_EQ(ranges(ab), c.a_b);
    EXPECT_EQ(ranges(ba), c.b_a);
    if (c.a_b.empty()) {
      // An empty difference is a null pointer, which the comparison above cannot show, as ranges()
      // reads null as empty.
      EXPECT_EQ(ab, nullptr);
    }
    std::free(ab);
    std::free(ba);
    // ab still holds the pointer freed above, so the call must store a new one before the next
    // free.
    get_diff_node_lists(a, b, &ab, nullptr);  // the second result only when wanted
    std::free(ab);
    std::free(a);
    std::free(b);
  }
}

TEST(NodeLists, RemovingANodeShrinksOrSplitsItsRange) {
  node_list_t *l = list_of({{2, 6}});
  int removed = 0;
  // The result is a new list and l keeps its ranges, so the later removals start again from 2 to
  // 6.
  node_list_t *r = node_list_without(l, 4, &removed);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(ranges(r), (std::vector<node_range_t>{{2, 3}, {5, 6}}));
  std::free(r);
  r = node_list_without(l, 2, &removed);
  EXPECT_EQ(ranges(r), (std::vector<node_range_t>{{3, 6}}));
  std::free(r);
  r = node_list_without(l, 9, &removed);
  // removed still holds 1 from an earlier call, so this shows that the call stores 0 when the node
  // is absent.
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(ranges(r), ranges(l));
  std::free(r);
  std::free(l);
  l = list_of({{5, 5}});
  r = node_list_without(l, 5, &removed);
  // Removing the only node gives a list with no ranges, not a null pointer as an empty difference
  // does.
  EXPECT_EQ(r->count, 0u);
  std::free(r);
  std::free(l);
}

// A peer domain of three nodes, number 2 unused, node 3 down.
class Domain : public ::testing::Test {
 protected:
  uint32_t table[2] = {0, NT_SR_CLUSTER_NODE};
  node_ID_info_t n1{0x1111000011110008ull, nullptr, NT_SR_CLUSTER_NODE, 1, NODE_F_UP, 13, "alpha"};
  node_ID_info_t n3{0x3333000033330010ull, nullptr, NT_SR_CLUSTER_NODE, 3, 0, 12, "gamma"};
  // Has the ID of n1 but another node type, so both hash to the same bucket and a lookup must
  // compare the type as well.
  node_ID_info_t other{0x1111000011110008ull, nullptr, NT_MANAGED_NODE, 9, NODE_F_UP, 13, "x"};
  node_ID_info_t *by_number[4] = {nullptr, &n1, nullptr, &n3};
  void SetUp() override {
    init_cluster_domain_info();
    cluster_domain_info[0].config_table = table;
    cluster_domain_info[0].nodes_by_number = by_number;
    // Counts the table's slots, the unused slot 0 included, so 3 is the highest number that can be
    // looked up.
    cluster_domain_info[0].node_count = 4;
    node_ID_hash_add(&n1);
    node_ID_hash_add(&n3);
    node_ID_hash_add(&other);
  }
  void TearDown() override {
    // The hash table refers to the fixture's own node entries, so it is emptied before they are
    // destroyed.
    free_node_ID_hash_table();
    init_cluster_domain_info();
  }
};

TEST_F(Domain, LookupsByNumberIDAndName) {
  const cluster_domain_info_t *d = domain_entry(0);
  EXPECT_EQ(domain_node_count(d), 4u);
  EXPECT_EQ(node_entry(d, 1), &n1);
  EXPECT_EQ(node_entry(d, 2), nullptr);
  EXPECT_EQ(node_entry(d, 4), nullptr);
  // Same ID in another table type: the domain's own type decides.
  EXPECT_EQ(get_nodeID_info_from_ID(d, 0x11110008u, 0x11110000u), &n1);
  EXPECT_EQ(get_node_num_from_ID(d, 0x3333000033330010ull), 3);
  // 65535 is the answer for an ID without a node.
  EXPECT_EQ(get_node_num_from_ID(d, 0x42ull), 65535);
  // The ID is in the hash table, but domain 1 has no nodes installed, so the number is not found
  // there.
  EXPECT_EQ(get_node_num_from_ID(domain_entry(1), 0x3333000033330010ull), 65535);
  EXPECT_EQ(get_node_info_from_name(d, "gamma"), &n3);
  EXPECT_EQ(get_node_info_from_name(d, "delta"), nullptr);
  EXPECT_STREQ(get_node_name_from_number(0, 3), "gamma");
  EXPECT_STREQ(get_node_name_from_number(0, 2), "Unknown_Node_Name");
  EXPECT_STREQ(get_node_name_from_number(1, 1), "Unknown_Node_Name");
  EXPECT_STREQ(get_node_name_from_number(7, 1), "Unknown_Node_Name");
}

TEST(NodeIdHash, UsesBitsThreeToTwelveOfTheLowWord) {
  // The bucket is (low word >> 3) & 1023. 0x1ff8 >> 3 is 1023 whatever the high word holds, and
  // 0x2000 >> 3 is 1024, which wraps to bucket 0.
  EXPECT_EQ(node_ID_hash(0x0000000000000008ull), 1u);
  EXPECT_EQ(node_ID_hash(0xffffffff00001ff8ull), 1023u);
  EXPECT_EQ(node_ID_hash(0x0000000000002000ull), 0u);
}

TEST(LocalNodeName, EitherNameMatches) {
  char a[] = "host.example", b[] = "host";
  // The names are global and point at this test's local arrays from here on, so they must be put
  // back before it returns.
  char *saved[2] = {local_node_names[0], local_node_names[1]};
  local_node_names[0] = a;
  local_node_names[1] = b;
  EXPECT_EQ(cmp_local_node_name("host"), 0);
  EXPECT_EQ(cmp_local_node_name("host.example"), 0);
  EXPECT_NE(cmp_local_node_name("other"), 0);
  // A null name counts as a mismatch; as with strcmp, 0 means equal.
  EXPECT_NE(cmp_local_node_name(nullptr), 0);
  local_node_names[0] = saved[0];
  local_node_names[1] = saved[1];
}

}  // namespace
