// Management-node peer domains: the domain blocks and membership array, peer bit maps and
// their conversions, peer-domain tracking blocks and preferred nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_utils.h"
#include "kvqd_utils_mnpd.h"

using namespace cmdtest;

namespace {

// Positions in daemon_cntrs. The tests read a counter before and after an action and compare the
// difference, since the counters may already hold counts from earlier tests.
constexpr int kMnpdCreated = 24, kMnpdFreed = 25, kPtbCreated = 26, kPtbFreed = 27;
// Same bucket as alpha (bits 3 to 10 of the low word), another low word.
constexpr uint64_t kGammaCid = 0x3333333300001010ull;
constexpr uint16_t C_IW_NOLOC = 9, C_LOC_NOIW = 10;

// A management domain of managed nodes (IDs 0x2_0000_0000 + number) in a table of size 10, the
// standard classes plus a HasIWAccess class without a locator and a locator class without
// HasIWAccess, and the preferred-node cache wired as the daemon wires it.
class Mnpd : public ::testing::Test {
 protected:
  TestDomain domain;

  void SetUp() override {
    init_cluster_domain_info();
    auto defs = standard_classes();
    ClassDef iw("IW.IWNoLocator", C_IW_NOLOC, CP_HasIWAccess | CP_HasResources | CP_MtypGlobal);
    iw.pattrs = {{"Name", 1, VN_CHAR_PTR}};
    ClassDef loc("IW.LocatorOnly", C_LOC_NOIW, CP_HasResources | CP_MtypGlobal);
    loc.pattrs = {{"Name", 1, VN_CHAR_PTR}};
    // Zero is a real locator value here; the class above leaves the field at its default and so
    // has none.
    loc.locator = 0;
    defs.push_back(iw);
    defs.push_back(loc);
    install_classes(defs);
    update_mnpd_pnc_with_new_pd_hook = cmd_update_mnpd_pnc_with_new_pd;
    // Numbers 1 to 8 are filled in a table of size 10, so 9 is within range but has no node.
    // Several tests use it as the unknown node.
    managed({1, 2, 3, 4, 5, 6, 7, 8});
  }
  void TearDown() override {
    clear_domain_state();
  }

  // Managed nodes of the given numbers, all up.
  void managed(const std::vector<uint16_t> &numbers) {
    std::vector<node_ID_info_t> entries;
    for (uint16_t n : numbers)
      entries.push_back({0x200000000ull + n, nullptr, NT_MANAGED_NODE, n, NODE_F_UP, 16, nullptr});
    // Installs the whole list anew, so a test may call this again to work with other nodes.
    domain.install(1, NT_MANAGED_NODE, 10, std::move(entries));
  }
  void set_up(uint16_t n, bool up) {
    // Replaces the whole flags field, not just the up bit.
    domain[n]->flags = up ? NODE_F_UP : 0;
  }

  // alpha {2, 3}; beta {4, 5 marked, 6}; managed nodes 1, 7 and 8 are in no domain.
  mn_pd_blk_t *alpha = nullptr, *beta = nullptr;
  // A negative number marks the member as offline, so -5 is node 5 of beta in the offline state.
  // The ASSERTs leave only this helper when they fail; the calling test goes on.
  void two_domains() {
    const int32_t a[] = {2, 3}, b[] = {4, -5, 6};
    alpha = mnpd_build_domain("alpha", kAlphaCid, a, 2);
    beta = mnpd_build_domain("beta", kBetaCid, b, 3);
    ASSERT_NE(alpha, nullptr);
    ASSERT_NE(beta, nullptr);
  }
  // Makes a map whose bits are domain ids. Its size comes from the domain index table, so at least
  // one domain must exist already. The caller frees the map unless it passes it to a routine that
  // consumes it.
  vqp_bit_map_t *peer_map(std::initializer_list<const mn_pd_blk_t *> pds) {
    vqp_bit_map_t *m = alloc_bit_map(idxctrl_mn_pd_blk->capacity - 1);
    for (const mn_pd_blk_t *pd : pds) set_bit_map(m, pd->id);
    return m;
  }
  vqp_bit_map_t *node_map(std::initializer_list<uint32_t> ns) {
    // Highest bit 9 matches the node table of size 10.
    vqp_bit_map_t *m = alloc_bit_map(9);
    for (uint32_t n : ns) set_bit_map(m, n);
    return m;
  }
};

TEST_F(Mnpd, BuildersIndexNameHashAndRecordMembership) {
  uint32_t created = daemon_cntrs[kMnpdCreated], freed = daemon_cntrs[kMnpdFreed];
  two_domains();
  EXPECT_EQ(mnpd_by_id(alpha->id), alpha);
  EXPECT_EQ(mnpd_by_id(beta->id), beta);
  // The list is kept in id order, and the test does not assume which of the two domains got the
  // lower id.
  EXPECT_EQ(mn_peer_domains, alpha->id < beta->id ? alpha : beta);
  EXPECT_EQ(mn_peer_domains_count, 2u);
  EXPECT_EQ(mn_pd_tree.count, 2u);
  EXPECT_EQ(online_mn_in_peer_domains_count, 4u);  // 2, 3, 4, 6
  EXPECT_EQ(beta->node_count, 3u);
  // The marked node 5 counts as a node of beta but not as an active one, which gives 3 and 2.
  EXPECT_EQ(beta->active_nodes, 2u);
  ASSERT_NE(mn_peer_entry_array, nullptr);
  EXPECT_EQ(mn_peer_entry_count, 10u);
  // The number and the offline mark share one field: 0x8000 | 5.
  EXPECT_EQ(mn_peer_entry_array[5].member, 0x8005u);
  EXPECT_EQ(mn_peer_entry_array[5].pd, beta);
  EXPECT_EQ(mn_peer_entry_array[2].member, 2u);
  EXPECT_EQ(mn_peer_entry_array[7].member, 0u);
  ASSERT_NE(icluster_ID_hash_table, nullptr);
  EXPECT_EQ(icluster_ID_hash_table->eye_catcher, ICLUSTER_HASH_EYE);
  EXPECT_EQ(daemon_cntrs[kMnpdCreated], created + 2);

  // Refused: nothing changes.
  const int32_t dup[] = {7, 7}, taken[] = {7, 3}, zero[] = {0}, big[] = {40000}, neg_dup[] = {8, -8};
  // The refused inputs are a name in use, an empty and a null name, a repeated member, node 3
  // which alpha already holds, number zero, 40000 which runs into the 0x8000 mark bit, and 8 with
  // -8, which are the same node.
  struct Bad {
    const char *name;
    const int32_t *members;
    uint32_t count;
  } bad[] = {{"alpha", nullptr, 0}, {"", nullptr, 0}, {nullptr, nullptr, 0}, {"d", dup, 2},
             {"d", taken, 2},       {"d", zero, 1},   {"d", big, 1},         {"d", neg_dup, 2}};
  for (const Bad &b : bad) {
    EXPECT_EQ(mnpd_build_domain(b.name, 0x99, b.members, b.count), nullptr) << (b.name ? b.name : "null");
  }
  EXPECT_EQ(mn_peer_domains_count, 2u);
  // Node 7 stands first in two of the refused lists, ahead of the member that spoils them. Its
  // empty entry shows that no part of a refused list is left behind.
  EXPECT_EQ(mn_peer_entry_array[7].member, 0u);

  // Two domains in one hash bucket: removing the first leaves the second found.
  const int32_t g[] = {7};
  mn_pd_blk_t *gamma = mnpd_build_domain("gamma", kGammaCid, g, 1);
  ASSERT_NE(gamma, nullptr);
  // With bits 3 to 10 as the bucket, the low word 0x1010 gives 0x202 and then 0x02. The shared
  // bucket is what makes the removal below test the chain.
  EXPECT_EQ(icluster_ID_hash(kGammaCid), icluster_ID_hash(kAlphaCid));
  auto rh = cluster_handle(C_GLOBAL, kGammaCid);
  EXPECT_EQ(get_mnpd_from_rh(&rh), gamma);
  dcfg_remove_mn_pd(alpha);
  EXPECT_EQ(get_mnpd_from_rh(&rh), gamma);
  rh = cluster_handle(C_GLOBAL, kAlphaCid);
  EXPECT_EQ(get_mnpd_from_rh(&rh), nullptr);
  EXPECT_EQ(mn_peer_entry_array[2].member, 0u);
  EXPECT_EQ(mn_peer_entry_array[2].pd, nullptr);
  // There were four online members; gamma added node 7 and alpha took away 2 and 3, which leaves
  // 3.
  EXPECT_EQ(online_mn_in_peer_domains_count, 3u);
  const char *names[] = {"alpha"};
  const char *failing = nullptr;
  // The removed name must be gone from the name index too, or this lookup would reach a freed
  // block.
  EXPECT_EQ(make_peer_bit_map_from_names(nullptr, 0, names, 1, &failing), nullptr);
  EXPECT_STREQ(failing, "alpha");

  dcfg_remove_mn_pd(gamma);
  dcfg_remove_mn_pd(beta);
  // With the last domain gone, the list, the entry array, the hash table and the index table must
  // all be released and their pointers null.
  EXPECT_EQ(mn_peer_domains, nullptr);
  EXPECT_EQ(mn_peer_entry_array, nullptr);
  EXPECT_EQ(icluster_ID_hash_table, nullptr);
  EXPECT_EQ(idxctrl_mn_pd_blk, nullptr);
  EXPECT_EQ(mn_pd_tree.count, 0u);
  EXPECT_EQ(daemon_cntrs[kMnpdFreed], freed + 3);
}

// Memberships as managed nodes report them: one report per member, the result bits exact.
struct Report {
  std::string name;  // the bytes reported; `len` of them count
  // Kept apart from the size of name, so a case can report fewer bytes than the string holds.
  uint32_t len;
  uint16_t reporter, member;
  int offline;
  uint32_t rc;
};
constexpr uint32_t kOn = MN_PD_ONLINE, kOff = MN_PD_OFFLINE, kChg = MN_PD_CHANGED, kSelf = MN_PD_SELF;
constexpr uint32_t kCidHi = 0xC1D00000u;

// The full size of the name serves as the low word of the cluster id, so "alphaXY" cut to five
// bytes reports 7 and "alpha" reports 5. The two still have to land in one domain, because the
// counted bytes of the name decide.
uint32_t report(const Report &r) {
  return dcfg_add_mn_in_pd(r.name.data(), r.len, r.reporter, r.offline, 0x2, r.member, kCidHi,
                           static_cast<uint32_t>(r.name.size()));
}

// Each report's result tells what it changed, and a repeated report gives 0. In the third case
// node 2 reports node 5, which is down, so 5 is recorded offline; its report on node 3, which is
// up, records nothing. When 5 then reports itself it turns online, and a later offline report
// about it from node 2 has no effect.
TEST_F(Mnpd, ReportedMembershipsTable) {
  struct Member {
    uint16_t node;
    const char *pd;  // null: in no peer domain
    bool offline;
  };
  struct Case {
    const char *what;
    std::vector<uint16_t> down;  // managed nodes without status bit 0x1 before the first report
    std::vector<Report> reports;
    std::vector<Member> after;
    // Differences over the case for the two counters, and the absolute number of online members at
    // its end.
    uint32_t created, freed, online;
  } cases[] = {
      {"the same report twice",
       {},
       {{"alpha", 5, 2, 2, 0, kOn | kSelf}, {"alpha", 5, 2, 2, 0, 0}, {"alpha", 5, 2, 2, 1, kOff | kChg | kSelf},
        {"alpha", 5, 2, 2, 1, 0}},
       {{2, "alpha", true}},
       1, 0, 0},
      {"a new domain name frees the old block",
       {},
       {{"alpha", 5, 2, 2, 0, kOn | kSelf}, {"beta", 4, 2, 2, 0, kOn | kSelf}},
       {{2, "beta", false}},
       2, 1, 1},
      {"a member reported by another node is offline; one that speaks for itself is not recorded",
       {5},
       {{"alpha", 5, 2, 2, 0, kOn | kSelf}, {"alpha", 5, 2, 5, 0, kOff}, {"alpha", 5, 2, 3, 0, 0},
        {"alpha", 5, 5, 5, 0, kOn | kChg | kSelf}, {"alpha", 5, 2, 5, 1, 0}},
       {{2, "alpha", false}, {5, "alpha", false}, {3, nullptr, false}},
       1, 0, 2},
      {"names are compared by length and bytes",
       {},
       {{"alphaXY", 5, 2, 2, 0, kOn | kSelf}, {"alpha", 5, 3, 3, 0, kOn | kSelf},
        {std::string("al\0ha", 5), 5, 4, 4, 0, 0}, {"", 0, 4, 4, 0, 0},
        {std::string(MN_PD_NAME_MAX + 1, 'p'), MN_PD_NAME_MAX + 1, 4, 4, 0, 0},
        {std::string(MN_PD_NAME_MAX, 'p'), MN_PD_NAME_MAX, 4, 4, 0, kOn | kSelf}},
       {{2, "alpha", false}, {3, "alpha", false}},
       2, 0, 3},
      {"a member that is no managed node",
       {},
       {{"alpha", 5, 2, 9, 0, 0}, {"alpha", 5, 9, 9, 0, 0}},
       {},
       0, 0, 0},
  };
  // In the fourth case the name with a NUL inside, the empty one and the one a byte over the limit
  // are refused, while one of exactly the limit is accepted. That makes two domains and three
  // online members: 2, 3 and 4.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (uint16_t n : c.down) set_up(n, false);
    uint32_t created = daemon_cntrs[kMnpdCreated], freed = daemon_cntrs[kMnpdFreed];
    for (size_t i = 0; i < c.reports.size(); ++i)
      EXPECT_EQ(report(c.reports[i]), c.reports[i].rc) << "report " << i;
    for (const Member &m : c.after) {
      SCOPED_TRACE(m.node);
      // The array exists only while there is a domain, so it is checked before it is indexed.
      ASSERT_NE(mn_peer_entry_array, nullptr);
      const mn_peer_entry_t &e = mn_peer_entry_array[m.node];
      if (!m.pd) {
        EXPECT_EQ(e.pd, nullptr);
        EXPECT_EQ(e.member, 0u);
        continue;
      }
      ASSERT_NE(e.pd, nullptr);
      EXPECT_STREQ(e.pd->name, m.pd);
      EXPECT_EQ(e.member, m.node | (m.offline ? 0x8000u : 0u));
      EXPECT_EQ(e.flags & 0x8000u, m.offline ? 0x8000u : 0u);
      const mn_pd_member_t *end = e.pd->members + e.pd->member_count;
      // The member list stores an offline member as its negative number, so the search looks for
      // -node in that case. The cast gives both ends of the range the same pointer type, which
      // find_if needs.
      EXPECT_NE(std::find_if(static_cast<const mn_pd_member_t *>(e.pd->members), end, [&](const mn_pd_member_t &x) {
                  return x.node == (m.offline ? -m.node : m.node);
                }), end);
    }
    EXPECT_EQ(daemon_cntrs[kMnpdCreated] - created, c.created);
    EXPECT_EQ(daemon_cntrs[kMnpdFreed] - freed, c.freed);
    EXPECT_EQ(online_mn_in_peer_domains_count, c.online);
    // Runs after the counters are compared, so the blocks freed here do not count for the case.
    // The member count is set back by hand and the nodes taken down come up again, so that the
    // next case starts clean.
    dcfg_clear_mn_pds();
    mn_in_peer_domains_count = 0;
    for (uint16_t n : c.down) set_up(n, true);
  }
}

// Reports that build alpha {2, 3} and beta {4, 5 offline, 6} leave the blocks and entries the
// builder makes from the member lists.
TEST_F(Mnpd, ReportsBuildWhatTheBuilderBuilds) {
  two_domains();
  // Holds copies instead of pointers, because the first set of blocks is freed before the second
  // is built.
  struct Shot {
    std::string name;
    uint64_t cid;
    uint16_t node_count, active;
    std::vector<int32_t> members;
    std::vector<std::pair<uint16_t, uint16_t>> entries;  // number, member field
  };
  // Leaves out the domain id, which may differ between the two ways of building. Entries are
  // collected from number 1 on, since 0 is no member number.
  auto shot = [](const mn_pd_blk_t *pd) {
    Shot s{pd->name, pd->internal_cluster_id, pd->node_count, pd->active_nodes, {}, {}};
    for (uint32_t i = 0; i < pd->member_count; ++i) s.members.push_back(pd->members[i].node);
    for (uint32_t n = 1; n < mn_peer_entry_count; ++n)
      if (mn_peer_entry_array[n].pd == pd) s.entries.push_back({static_cast<uint16_t>(n), mn_peer_entry_array[n].member});
    return s;
  };
  Shot want[] = {shot(alpha), shot(beta)};
  uint32_t online = online_mn_in_peer_domains_count;
  dcfg_clear_mn_pds();
  mn_in_peer_domains_count = 0;

  // Node 5 has to be down, or node 4's report about it would record nothing and beta would lack
  // its offline member.
  set_up(5, false);
  // Splits the cluster id into the high and low words that the report call takes, so these domains
  // get the same ids as the built ones.
  auto say = [](const char *name, uint64_t cid, uint16_t reporter, uint16_t member) {
    return dcfg_add_mn_in_pd(name, static_cast<uint32_t>(std::strlen(name)), reporter, 0, 0x2, member,
                             static_cast<uint32_t>(cid >> 32), static_cast<uint32_t>(cid));
  };
  EXPECT_EQ(say("alpha", kAlphaCid, 2, 2), kOn | kSelf);
  EXPECT_EQ(say("alpha", kAlphaCid, 3, 3), kOn | kSelf);
  EXPECT_EQ(say("beta", kBetaCid, 4, 4), kOn | kSelf);
  EXPECT_EQ(say("beta", kBetaCid, 4, 5), kOff);
  EXPECT_EQ(say("beta", kBetaCid, 6, 6), kOn | kSelf);
  // The alpha and beta pointers went stale with the clear, so the new blocks are found through the
  // entries of nodes 2 and 4.
  mn_pd_blk_t *a = mnpd_by_id(mn_peer_entry_array[2].pd->id), *b = mnpd_by_id(mn_peer_entry_array[4].pd->id);
  const Shot got[] = {shot(a), shot(b)};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].cid, want[i].cid);
    EXPECT_EQ(got[i].node_count, want[i].node_count);
    EXPECT_EQ(got[i].active, want[i].active);
    EXPECT_EQ(got[i].members, want[i].members);
    EXPECT_EQ(got[i].entries, want[i].entries);
  }
  EXPECT_EQ(online_mn_in_peer_domains_count, online);
  // All five members count here, the offline node 5 included; the online count leaves it out.
  EXPECT_EQ(mn_in_peer_domains_count, 5u);
  auto rh = cluster_handle(C_GLOBAL, kBetaCid);
  EXPECT_EQ(get_mnpd_from_rh(&rh), b);
}

// Removing by number: a node in no domain loses its reported mark; the last member of the last
// domain takes the array, the hash and the blocks with it.
TEST_F(Mnpd, RemovingTheLastMemberFreesEverything) {
  // The key starts as 7 so that the reset to 0 can be seen.
  uint32_t freed = daemon_cntrs[kMnpdFreed], key = 7;
  EXPECT_EQ(dcfg_rm_mn_in_pd(2, &key), nullptr) << "no array yet";
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(report({"alpha", 5, 2, 2, 0, 0}), kOn | kSelf);
  EXPECT_EQ(report({"beta", 4, 3, 3, 0, 0}), kOn | kSelf);
  ASSERT_NE(mn_peer_entry_array, nullptr);
  // No report named node 7, yet its entry carries the mark. Removing it clears the mark and leaves
  // the key 0, because there was no domain to leave.
  EXPECT_EQ(mn_peer_entry_array[7].flags, MN_PEER_REPORTED);
  mn_peer_entry_t *e = dcfg_rm_mn_in_pd(7, &key);
  ASSERT_EQ(e, &mn_peer_entry_array[7]);
  EXPECT_EQ(e->flags, 0u);
  EXPECT_EQ(key, 0u);
  e = dcfg_rm_mn_in_pd(2, &key);
  EXPECT_EQ(e, &mn_peer_entry_array[2]);
  // The key returns the high word of the cluster id of the domain the node left.
  EXPECT_EQ(key, kCidHi);
  EXPECT_EQ(mn_peer_domains_count, 1u);
  // Shrinks the array to entries 0 to 4. Node 3 lies within them, so its membership must survive.
  resize_mn_peer_entry_array(5);
  EXPECT_EQ(mn_peer_entry_count, 5u);
  EXPECT_EQ(mn_peer_entry_array[3].member, 3u);
  ASSERT_EQ(mn_peer_domains->member_count, 1u);
  EXPECT_EQ(mn_peer_domains->members[0].node, 3);
  // The array goes away with the last member, so there is no entry to return. The null result does
  // not mean failure: the key still names the domain left.
  EXPECT_EQ(dcfg_rm_mn_in_pd(3, &key), nullptr);
  EXPECT_EQ(key, kCidHi);
  EXPECT_EQ(mn_peer_entry_array, nullptr);
  EXPECT_EQ(icluster_ID_hash_table, nullptr);
  EXPECT_EQ(mn_peer_domains, nullptr);
  EXPECT_EQ(mn_pd_tree.count, 0u);
  EXPECT_EQ(mn_in_peer_domains_count, 0u);
  EXPECT_EQ(online_mn_in_peer_domains_count, 0u);
  EXPECT_EQ(daemon_cntrs[kMnpdFreed], freed + 2);
}

// The node range list of a block made without a map: only for a class with a locator and
// HasIWAccess, and only while managed nodes outside the domains exist.
TEST_F(Mnpd, TrackingBlockWithoutMapAndNoDomain) {
  // Leaving out node 4 forces the list to split into the ranges 1 to 3 and 5 to 5.
  managed({1, 2, 3, 5});
  struct Case {
    uint16_t class_id;
    bool iw_flag;
    std::vector<std::pair<uint16_t, uint16_t>> list;
  } cases[] = {
      {C_FS, true, {{1, 3}, {5, 5}}},
      {C_IW_NOLOC, true, {}},
      {C_LOC_NOIW, false, {}},
      {C_GLOBAL, false, {}},
  };
  for (const Case &c : cases) {
    uint32_t created = daemon_cntrs[kPtbCreated], freed = daemon_cntrs[kPtbFreed];
    peer_domain_trkng_blk_t *p = alloc_ptb(c.class_id, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->eye_catcher, PTB_EYE);
    EXPECT_EQ(p->count, 0u) << c.class_id;
    EXPECT_EQ((p->flags & PTB_F_HAS_IW_ACCESS) != 0, c.iw_flag) << c.class_id;
    EXPECT_EQ(ranges(p->nodes), c.list) << c.class_id;
    // A block with nothing to list has a null pointer, not an empty list.
    EXPECT_EQ(c.list.empty(), p->nodes == nullptr) << c.class_id;
    free_ptb(p);
    EXPECT_EQ(daemon_cntrs[kPtbCreated], created + 1);
    EXPECT_EQ(daemon_cntrs[kPtbFreed], freed + 1);
  }
  // Without managed nodes there is nothing outside the domains either.
  init_cluster_domain_info();
  peer_domain_trkng_blk_t *p = alloc_ptb(C_FS, nullptr);
  EXPECT_EQ(p->nodes, nullptr);
  free_ptb(p);
  // Freeing a null block must be harmless.
  free_ptb(nullptr);
}

// Domains appear here with their preferred node and hop count. The hop count is the node count
// plus one, so alpha with 2 nodes has 3 and beta with 3 nodes has 4.
TEST_F(Mnpd, TrackingBlockEntriesFromListOrMap) {
  two_domains();
  set_up(4, false);
  // Without a map: every domain in list order, and the managed nodes in no domain (a marked
  // member counts as outside for a HasIWAccess class).
  peer_domain_trkng_blk_t *p = alloc_ptb(C_FS, nullptr);
  ASSERT_EQ(p->count, 2u);
  const ptb_entry_t &a = p->entries[0], &b = p->entries[1];
  EXPECT_EQ(a.pd_id, alpha->id);
  EXPECT_EQ(a.preferred, 2u);
  EXPECT_EQ(a.hops, 3u);
  EXPECT_EQ(a.node_count, 2u);
  EXPECT_EQ(b.pd_id, beta->id);
  EXPECT_EQ(b.preferred, 6u);  // 4 is down, 5 is marked
  EXPECT_EQ(b.hops, 4u);
  EXPECT_EQ(b.node_count, 3u);
  EXPECT_EQ(b.serving, 0u);
  EXPECT_EQ(b.flags, 0u);
  // Nodes 2, 3, 4 and 6 belong to their domains, and node 4 does so even while it is down. That
  // leaves 1, the marked 5, and 7 to 8.
  EXPECT_EQ(ranges(p->nodes),
            (std::vector<std::pair<uint16_t, uint16_t>>{{1, 1}, {5, 5}, {7, 8}}));
  free_ptb(p);
  // With a map: the map's domains only, in bit order, and no node list.
  vqp_bit_map_t *m = peer_map({beta});
  p = alloc_ptb(C_FS, m);
  ASSERT_EQ(p->count, 1u);
  EXPECT_EQ(p->entries[0].pd_id, beta->id);
  EXPECT_EQ(p->nodes, nullptr);
  EXPECT_TRUE(p->flags & PTB_F_HAS_IW_ACCESS);
  free_ptb(p);
  // The tracking block does not take over the map, so the map is freed here.
  std::free(m);
}

TEST_F(Mnpd, ReleaseHookFreesTheTrackingBlocksPtb) {
  two_domains();
  // Releasing a command block frees its peer-domain block only through this hook. It is a global,
  // so the test sets it back to null at the end and later tests do not run with it.
  ctb_release_parts = cmd_release_ctb_parts;
  cmd_trkng_blk_t *c = alloc_ctb(1, "x", 1, nullptr, 0, "C");
  c->ptb = alloc_ptb(C_GLOBAL, nullptr);
  uint32_t freed = daemon_cntrs[kPtbFreed];
  EXPECT_EQ(free_ctb_check(c), 1);
  EXPECT_EQ(daemon_cntrs[kPtbFreed], freed + 1);
  ctb_release_parts = nullptr;
}

TEST_F(Mnpd, PeerMapsFromNames) {
  // Without the domain index table there is no map; argument mode reports the first name.
  const char *one[] = {"alpha"};
  // Starts with a text of its own, so the test can see that each call sets it, to a name or to
  // null.
  const char *failing = "x";
  EXPECT_EQ(make_peer_bit_map_from_names(nullptr, 0, one, 1, &failing), nullptr);
  EXPECT_STREQ(failing, "alpha");
  EXPECT_EQ(make_peer_bit_map_from_names(nullptr, 1, one, 1, &failing), nullptr);
  EXPECT_EQ(failing, nullptr);

  two_domains();
  // With probe 0 one unknown name refuses the whole list and is reported back. With probe 1
  // unknown names are passed over, and there is no map only when none of the names is found.
  // "alph" shows that a mere prefix does not match.
  struct Case {
    int probe;
    std::vector<const char *> names;
    std::vector<const mn_pd_blk_t *> want;
    const char *failing;
  } cases[] = {
      {0, {"beta", "alpha"}, {alpha, beta}, nullptr},
      {0, {"beta", "nope", "alpha"}, {}, "nope"},
      {0, {"alph"}, {}, "alph"},
      {1, {"beta", "nope", "alpha"}, {alpha, beta}, nullptr},
      {1, {"nope"}, {}, nullptr},
  };
  for (const Case &c : cases) {
    vqp_bit_map_t *m = make_peer_bit_map_from_names(
        nullptr, c.probe, c.names.data(), static_cast<uint32_t>(c.names.size()), &failing);
    // The ids are sorted before comparing, since the map lists its bits in ascending order
    // whatever order the names came in.
    std::vector<uint32_t> want;
    for (const mn_pd_blk_t *pd : c.want) want.push_back(pd->id);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(bits(m), want) << c.names[0];
    if (m) {
      EXPECT_EQ(m->highest, idxctrl_mn_pd_blk->capacity - 1);
    }
    if (c.failing)
      EXPECT_STREQ(failing, c.failing);
    else
      EXPECT_EQ(failing, nullptr);
    std::free(m);
  }

  const char *names[] = {"beta"}, *bad[] = {"alpha", "zeta"};
  peer_domain_trkng_blk_t *p = vqp_make_ptb_from_names(nullptr, C_GLOBAL, names, 1, &failing);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->count, 1u);
  EXPECT_EQ(p->entries[0].pd_id, beta->id);
  EXPECT_EQ(p->entries[0].preferred, 4u);
  free_ptb(p);
  // The first name is known and the second is not, so no block is made and the unknown one is
  // reported.
  EXPECT_EQ(vqp_make_ptb_from_names(nullptr, C_GLOBAL, bad, 2, &failing), nullptr);
  EXPECT_STREQ(failing, "zeta");
}

TEST_F(Mnpd, InvertDropsDeadDomains) {
  two_domains();
  const int32_t g[] = {7};
  mn_pd_blk_t *gamma = mnpd_build_domain("gamma", kGammaCid, g, 1);
  // The ids are saved now because removing beta frees its block.
  uint16_t gamma_id = gamma->id, beta_id = beta->id;
  vqp_bit_map_t *m = peer_map({alpha});
  dcfg_remove_mn_pd(beta);  // its id is dead now
  // Inverting a map with only alpha set would turn on every other bit. Those of beta, removed by
  // now, and of ids not in use must be dropped, which leaves gamma alone and a count of 1.
  m = invert_peer_bit_map(nullptr, m);
  EXPECT_EQ(bits(m), (std::vector<uint32_t>{gamma_id}));
  EXPECT_FALSE(test_bit_map(m, beta_id));
  EXPECT_EQ(m->count, 1u);
  set_bit_map(m, alpha->id);
  // Alpha and gamma are both set now, so the inverse has no domain in it and comes back as null,
  // not as an empty map.
  EXPECT_EQ(invert_peer_bit_map(nullptr, m), nullptr);  // every live domain set
  m = invert_peer_bit_map(nullptr, nullptr);             // no map: every live domain
  EXPECT_EQ(bits(m).size(), 2u);
  std::free(m);
}

TEST_F(Mnpd, ConvertNodeMapsAndPeerMaps) {
  two_domains();
  // Nodes 1, 2, 3, 5 and 7 show both modes. Without keep_marked, 2 and 3 give alpha, 5 gives beta,
  // and 1 and 7 are left. With it, the marked 5 stays among the nodes and beta is not named.
  struct Case {
    std::vector<uint32_t> nodes;
    int keep_marked;
    std::vector<const mn_pd_blk_t *> domains;
    std::vector<uint32_t> left;
  } cases[] = {
      {{1, 2, 3, 5, 7}, 0, {alpha, beta}, {1, 7}},
      {{1, 2, 3, 5, 7}, 1, {alpha}, {1, 5, 7}},
      {{5}, 1, {}, {5}},
      {{1, 8}, 0, {}, {1, 8}},
      {{6}, 0, {beta}, {}},
  };
  for (const Case &c : cases) {
    vqp_bit_map_t *nm = alloc_bit_map(9);
    for (uint32_t n : c.nodes) set_bit_map(nm, n);
    // Works on the node map in place: the nodes turned into domains are cleared from it and the
    // others stay. The caller keeps that map and also gets the new one, so both are freed below.
    vqp_bit_map_t *pm = convert_nbm_to_pbm(domain_entry(1), nm, c.keep_marked);
    std::vector<uint32_t> want;
    for (const mn_pd_blk_t *pd : c.domains) want.push_back(pd->id);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(bits(pm), want) << c.nodes[0] << " keep " << c.keep_marked;
    EXPECT_EQ(bits(nm), c.left);
    // The stored count has to follow the cleared bits.
    EXPECT_EQ(nm->count, c.left.size());
    std::free(pm);
    std::free(nm);
  }
  // Back to nodes: the members of each domain, marked ones skipped; the peer map is consumed.
  vqp_bit_map_t *nm = convert_pbm_to_nbm(domain_entry(1), peer_map({alpha, beta}));
  EXPECT_EQ(bits(nm), (std::vector<uint32_t>{2, 3, 4, 6}));
  EXPECT_EQ(nm->highest, 9u);
  std::free(nm);
  const int32_t only_marked[] = {-7};
  mn_pd_blk_t *gamma = mnpd_build_domain("gamma", kGammaCid, only_marked, 1);
  // Node 7 is gamma's only member and is marked, so no node remains and the result is null.
  EXPECT_EQ(convert_pbm_to_nbm(domain_entry(1), peer_map({gamma})), nullptr);
  EXPECT_EQ(convert_pbm_to_nbm(domain_entry(1), nullptr), nullptr);
  // Without the index table there is no peer map.
  dcfg_clear_mn_pds();
  vqp_bit_map_t *m = node_map({2});
  EXPECT_EQ(convert_nbm_to_pbm(domain_entry(1), m, 0), nullptr);
  // The failed conversion leaves the node map with the caller.
  std::free(m);
}

TEST_F(Mnpd, TrackingBlockForAHandle) {
  two_domains();
  // The class decides how a marked member is seen: for the HasIWAccess class node 5 counts as a
  // plain node and gets a node list, for the other class it leads to beta. A plain node gives a
  // block only for the HasIWAccess class.
  struct Case {
    const char *what;
    vn_resource_handle_t rh;
    const char *domain;  // null: no entry
    uint16_t preferred;
    uint16_t hops;
    uint16_t node;       // the node list's single node; 0: no list
    bool none;           // no block at all
  } cases[] = {
      {"cluster handle of beta", cluster_handle(C_GLOBAL, kBetaCid), "beta", 4, 4, 0, false},
      {"node of alpha, IW class", node_handle(C_FS, 3), "alpha", 2, 3, 0, false},
      {"plain node, IW class", node_handle(C_FS, 7), nullptr, 0, 0, 7, false},
      {"marked member, IW class", node_handle(C_FS, 5), nullptr, 0, 0, 5, false},
      {"marked member, other class", node_handle(C_GLOBAL, 5), "beta", 4, 4, 0, false},
      {"plain node, other class", node_handle(C_GLOBAL, 7), nullptr, 0, 0, 0, true},
      {"unknown node ID", node_handle(C_FS, 9), nullptr, 0, 0, 0, true},
      {"unknown cluster", cluster_handle(C_GLOBAL, 0x77), nullptr, 0, 0, 0, true},
      {"neither node nor cluster", cluster_handle(C_GLOBAL, kBetaCid), nullptr, 0, 0, 0, true},
  };
  // Turns the last row, a copy of beta's cluster handle, into one that is neither a node nor a
  // cluster handle. The index is fixed, so it must change if rows are added before that one.
  cases[8].rh.id[3] = 1;
  for (const Case &c : cases) {
    peer_domain_trkng_blk_t *p = vqp_make_ptb_from_rh(&c.rh);
    if (c.none) {
      EXPECT_EQ(p, nullptr) << c.what;
      free_ptb(p);
      continue;
    }
    ASSERT_NE(p, nullptr) << c.what;
    if (c.domain) {
      const mn_pd_blk_t *pd = std::string(c.domain) == "alpha" ? alpha : beta;
      ASSERT_EQ(p->count, 1u) << c.what;
      EXPECT_EQ(p->entries[0].pd_id, pd->id) << c.what;
      // The preferred node need not be the one in the handle: the handle of node 3 gives node 2,
      // the first member of alpha that is up.
      EXPECT_EQ(p->entries[0].preferred, c.preferred) << c.what;
      EXPECT_EQ(p->entries[0].hops, c.hops) << c.what;
      EXPECT_EQ(p->nodes, nullptr) << c.what;
    } else {
      EXPECT_EQ(p->count, 0u) << c.what;
      EXPECT_EQ(ranges(p->nodes), (std::vector<std::pair<uint16_t, uint16_t>>{{c.node, c.node}}))
          << c.what;
    }
    free_ptb(p);
  }
}

TEST_F(Mnpd, PreferredNodeOptionsAndFilter) {
  two_domains();
  uint16_t hops = 0;
  mn_pd_blk_t *pd = nullptr;
  auto plain = node_handle(C_FS, 7), member = node_handle(C_FS, 4);
  // A node outside the domains is its own preferred node, unless PNP_OPT_SELF_NONE asks for none
  // in that case.
  EXPECT_EQ(get_preferred_node_in_pd(&plain, 0, NO_NODE, &hops, &pd), 7u);
  EXPECT_EQ(pd, nullptr);
  EXPECT_EQ(get_preferred_node_in_pd(&plain, PNP_OPT_SELF_NONE, NO_NODE, &hops, &pd), NO_NODE);
  // With PNP_OPT_DOMAIN the node result stays 0 and the answer comes through the domain pointer
  // and the hop count.
  EXPECT_EQ(get_preferred_node_in_pd(&member, PNP_OPT_DOMAIN, NO_NODE, &hops, &pd), 0u);
  EXPECT_EQ(pd, beta);
  EXPECT_EQ(hops, 4u);
  EXPECT_EQ(get_preferred_node_in_pd(&member, 0, beta->id, &hops, &pd), 4u);
  // The third argument limits the answer to one domain, and NO_NODE sets no limit. Node 4 belongs
  // to beta, so asking for alpha finds nothing and must also clear the pointer that still held
  // beta.
  EXPECT_EQ(get_preferred_node_in_pd(&member, 0, alpha->id, &hops, &pd), NO_NODE);
  EXPECT_EQ(pd, nullptr);
}

TEST_F(Mnpd, PreferredNodeOfAClassInADomain) {
  two_domains();
  struct Case {
    const char *what;
    std::vector<uint16_t> down;
    uint16_t want;
  } cases[] = {
      {"first member up", {}, 4},
      {"first down", {4}, 6},
      {"marked member up is skipped", {4, 6}, 6},  // every non-negative member down: the last
      {"every member down", {4, 5, 6}, 6},
  };
  for (const Case &c : cases) {
    // Every member comes up first, since the nodes taken down by the case before are still down.
    for (uint16_t n : {4, 5, 6}) set_up(n, true);
    for (uint16_t n : c.down) set_up(n, false);
    EXPECT_EQ(get_mnpd_pn(C_GLOBAL, beta), c.want) << c.what;
  }
  // A cached node is used while it is up.
  for (uint16_t n : {4, 5, 6}) set_up(n, true);
  // Puts node 6 into the cache although the search would choose 4, so the next result can only
  // come from the cache. Once 6 is down the search runs again and finds 4.
  update_mnpd_pnc(C_GLOBAL, beta->id, 6);
  EXPECT_EQ(get_mnpd_pn(C_GLOBAL, beta), 6u);
  set_up(6, false);
  EXPECT_EQ(get_mnpd_pn(C_GLOBAL, beta), 4u);
  // A class without a row of the cache has no cached node.
  EXPECT_EQ(get_mnpd_pn(C_FS, beta), 4u);
  // Only marked members: none.
  const int32_t marked[] = {-7, -8};
  mn_pd_blk_t *gamma = mnpd_build_domain("gamma", kGammaCid, marked, 2);
  EXPECT_EQ(get_mnpd_pn(C_GLOBAL, gamma), NO_NODE);
}

TEST_F(Mnpd, DomainOfANodeAndHopCounts) {
  two_domains();
  // The marked node 5 still belongs to beta. Node 7 is in no domain, 0 is no node number, and 200
  // lies beyond the array; each of these must give NO_NODE.
  struct {
    uint16_t node;
    uint16_t want;
  } nodes[] = {{2, alpha->id}, {5, beta->id}, {7, NO_NODE}, {0, NO_NODE}, {200, NO_NODE}};
  for (auto n : nodes) EXPECT_EQ(get_mnpd_id_from_node(n.node), n.want) << n.node;

  // The hop count is the node count plus one and stops at the top of 16 bits: 65534 gives 65535,
  // and 65535 stays there, where plain addition would wrap to 0.
  struct {
    uint16_t count;
    uint16_t hops;
  } counts[] = {{3, 4}, {65533, 65534}, {65534, 65535}, {65535, 65535}};
  for (auto c : counts) {
    // Only the stored count is changed, so large sizes can be tried without building such a
    // domain. The three ways to get a hop count, direct, through a tracking block and through the
    // preferred node, must then agree.
    beta->node_count = c.count;
    EXPECT_EQ(get_pd_hop_count(beta->id), c.hops) << c.count;
    vqp_bit_map_t *m = peer_map({beta});
    peer_domain_trkng_blk_t *p = alloc_ptb(C_GLOBAL, m);
    EXPECT_EQ(p->entries[0].hops, c.hops) << c.count;
    free_ptb(p);
    std::free(m);
    auto rh = cluster_handle(C_GLOBAL, kBetaCid);
    uint16_t hops = 0;
    // The domain pointer may be null when the caller wants only the hop count.
    get_preferred_node_in_pd(&rh, PNP_OPT_DOMAIN, NO_NODE, &hops, nullptr);
    EXPECT_EQ(hops, c.hops) << c.count;
  }
}

}  // namespace
