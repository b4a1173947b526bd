// Peer-domain views: alternate nodes, tracking-block lookups, differences of tracking blocks,
// removing a node from a command's targets, the preferred-node cache, handle records'
// preferred nodes and the classes' node-list maps.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_domain.h"
#include "kvqd_utils.h"
#include "kvqd_utils_mnpd.h"

using namespace cmdtest;

namespace {

constexpr uint16_t C_ALPHA = 9;  // a second MtypGlobal class, first in sorted order

using Ranges = std::vector<std::pair<uint16_t, uint16_t>>;

node_list_t *list_of(const Ranges &r) {
  node_list_t *l = alloc_node_list(static_cast<uint32_t>(r.size()));
  for (size_t i = 0; i < r.size(); ++i) l->ranges[i] = {r[i].first, r[i].second};
  return l;
}

// Management domain: nodes 1 to 9 in a table of 12 (10 and 11 unused), all up unless a test
// says otherwise. Domains X {-2 marked, 3, 4, 5}, Y {6, 7}, Z {-8 marked, 9}.
class MnpdViews : public ::testing::Test {
 protected:
  TestDomain domain;
  mn_pd_blk_t *X = nullptr, *Y = nullptr, *Z = nullptr;
  std::vector<peer_domain_trkng_blk_t *> ptbs;
  void SetUp() override {
    init_cluster_domain_info();
    std::vector<node_ID_info_t> entries;
    for (uint16_t n = 1; n <= 9; ++n)
      entries.push_back({0x100000000ull + n, nullptr, NT_MANAGED_NODE, n, NODE_F_UP, 16, nullptr});
    domain.install(1, NT_MANAGED_NODE, 12, std::move(entries), false);
    auto classes = standard_classes();
    classes.emplace_back("IW.Alpha", C_ALPHA, CP_HasResources | CP_MtypGlobal);
    install_classes(classes);
    update_mnpd_pnc_with_new_pd_hook = cmd_update_mnpd_pnc_with_new_pd;
    const int32_t x[] = {-2, 3, 4, 5}, y[] = {6, 7}, z[] = {-8, 9};
    X = mnpd_build_domain("X", 0x80000011ull, x, 4);
    Y = mnpd_build_domain("Y", 0x80000012ull, y, 2);
    Z = mnpd_build_domain("Z", 0x80000013ull, z, 2);
    ASSERT_TRUE(X && Y && Z);
  }
  void TearDown() override {
    for (auto *p : ptbs) free_ptb(p);
    clear_domain_state();
    kvqd_flags &= ~KVQD_F_CDEFS_LOADED;
  }
  void set_up_nodes(std::set<uint16_t> up) {
    for (auto &n : domain.nodes) n.flags = up.count(n.node_number) ? NODE_F_UP : 0;
  }
  struct E {
    const mn_pd_blk_t *pd;
    uint16_t preferred = 0, serving = 0, flags = 0, count = 0;
  };
  // A tracking block with these entries (owned by the fixture unless taken).
  peer_domain_trkng_blk_t *ptb(std::vector<E> es, const Ranges *nodes_list = nullptr,
                               uint16_t flags = 0, bool keep = true) {
    peer_domain_trkng_blk_t *p = ptb_new(static_cast<uint32_t>(es.size()));
    for (const E &e : es) {
      ptb_entry_t &t = p->entries[p->count++];
      t = ptb_entry_t{};
      t.pd_id = e.pd->id;
      t.preferred = e.preferred;
      t.serving = e.serving;
      t.flags = e.flags;
      t.node_count = e.count ? e.count : e.pd->node_count;
    }
    p->flags = flags;
    if (nodes_list) p->nodes = list_of(*nodes_list);
    if (keep) ptbs.push_back(p);
    return p;
  }
};

// ---- alternate nodes and lookups ---------------------------------------------------------------

TEST_F(MnpdViews, AlternateNodeIsTheFirstUpMemberElseTheLast) {
  enum Ctb { NONE, PTB_XY, PTB_Y, PTB_X_DONE };
  struct Case {
    std::set<uint16_t> up;
    uint16_t failed;
    const char *entry_of;  // a given entry of this domain, or null
    Ctb ctb;
    uint16_t want;
    const char *want_entry;  // domain of the entry handed back
  } cases[] = {
      {{4, 5}, 3, nullptr, NONE, 4, nullptr},
      {{5}, 3, nullptr, NONE, 5, nullptr},
      {{}, 3, nullptr, NONE, 5, nullptr},    // none up: the last member examined
      {{}, 5, nullptr, NONE, 4, nullptr},    // the failed node itself is skipped
      {{2}, 5, nullptr, NONE, 4, nullptr},   // a marked member is never chosen
      {{}, 9, nullptr, NONE, 9, nullptr},    // no other member: the failed node
      {{7}, 3, "Y", NONE, 7, "Y"},           // the given entry's domain, not the node's
      {{3}, 4, nullptr, PTB_XY, 3, "X"},
      {{3}, 4, nullptr, PTB_Y, 65535, nullptr},
      {{3}, 4, nullptr, PTB_X_DONE, 65535, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "failed " << c.failed << " ctb " << c.ctb);
    set_up_nodes(c.up);
    cmd_trkng_blk_t ctb{};
    peer_domain_trkng_blk_t *p = nullptr;
    if (c.ctb == PTB_XY) p = ptb({{X}, {Y}});
    if (c.ctb == PTB_Y) p = ptb({{Y}});
    if (c.ctb == PTB_X_DONE) p = ptb({{X, 0, 0, PTBE_F_DONE}, {Y}});
    ctb.ptb = p;
    ptb_entry_t given{};
    ptb_entry_t *entry = nullptr;
    if (c.entry_of) {
      given.pd_id = (std::strcmp(c.entry_of, "Y") == 0 ? Y : X)->id;
      entry = &given;
    }
    uint16_t got = get_alt_node_in_mnpd(c.ctb == NONE ? nullptr : &ctb, c.failed, &entry);
    EXPECT_EQ(got, c.want);
    if (!c.want_entry) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->pd_id, (std::strcmp(c.want_entry, "Y") == 0 ? Y : X)->id);
      if (p) {
        EXPECT_EQ(entry, &p->entries[0]);
      }
    }
  }
}

TEST_F(MnpdViews, TrackingBlockLookupsByDomainAndNode) {
  peer_domain_trkng_blk_t *p = ptb({{X, 0, 0, PTBE_F_DONE}, {X}, {Y}});
  EXPECT_EQ(get_ptb_info_from_mnpd_id(p, X->id), &p->entries[1]);  // done entries are skipped
  EXPECT_EQ(get_ptb_info_from_mnpd_id(p, Y->id), &p->entries[2]);
  EXPECT_EQ(get_ptb_info_from_mnpd_id(p, Z->id), nullptr);
  struct Case {
    uint16_t node;
    uint16_t flags;
    int want;  // entry index, -1 none
  } cases[] = {
      {3, 0, 0}, {7, 0, 2}, {9, 0, -1},  {1, 0, -1}, {0, 0, -1}, {11, 0, -1}, {500, 0, -1},
      {2, 0, 0}, {2, PTB_F_HAS_IW_ACCESS, -1},  // a marked member is ignored for HasIWAccess
      {3, PTB_F_HAS_IW_ACCESS, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.node);
    p->flags = c.flags;
    EXPECT_EQ(get_ptb_info_from_node(p, c.node), c.want < 0 ? nullptr : &p->entries[c.want]);
  }
}

// ---- differences of tracking blocks --------------------------------------------------------------

using Row = std::array<uint16_t, 4>;  // domain id, preferred, serving, node count
std::vector<Row> rows(const peer_domain_trkng_blk_t *p) {
  std::vector<Row> v;
  if (p)
    for (uint32_t i = 0; i < p->count; ++i)
      v.push_back({p->entries[i].pd_id, p->entries[i].preferred, p->entries[i].serving,
                   p->entries[i].node_count});
  return v;
}

TEST_F(MnpdViews, DiffOfTrackingBlocksMergesByDomain) {
  const uint16_t x = X->id, y = Y->id, z = Z->id;
  const Ranges a_nodes = {{1, 5}}, b_nodes = {{3, 8}};
  struct Case {
    const char *what;
    std::vector<E> a, b;
    bool lists;
    int want_r2, always;
    std::vector<Row> r1, r2;
    Ranges r1_nodes, r2_nodes;
    uint16_t b_serving_of_y;  // B's entry for Y takes A's serving node
  } cases[] = {
      {"only-in-A and only-in-B",
       {{X, 1, 3, 0, 4}, {Y, 6, 7, 0, 2}}, {{Y, 6, 0, 0, 2}, {Z, 9, 0, 0, 2}}, false, 1, 0,
       {{x, 1, 3, 4}}, {{z, 9, 0, 2}}, {}, {}, 7},
      {"always resend",
       {{X, 1, 3, 0, 4}, {Y, 6, 7, 0, 2}}, {{Y, 6, 0, 0, 2}, {Z, 9, 0, 0, 2}}, false, 1, 1,
       {{x, 1, 3, 4}}, {{y, 7, 7, 2}, {z, 9, 0, 2}}, {}, {}, 7},
      {"B in list order", {{X, 1, 3, 0, 4}, {Y, 6, 7, 0, 2}}, {{Z, 9, 0, 0, 2}, {Y, 6, 0, 0, 2}},
       false, 1, 0, {{x, 1, 3, 4}}, {{z, 9, 0, 2}}, {}, {}, 7},
      {"node counts differ", {{Y, 6, 7, 0, 2}}, {{Y, 6, 0, 0, 3}}, false, 1, 0, {},
       {{y, 7, 7, 3}}, {}, {}, 7},
      {"no serving node: nothing to resend", {{Y, 6, 0, 0, 2}}, {{Y, 6, 0, 0, 2}}, false, 1, 1,
       {}, {}, {}, {}, 0},
      {"done entries are not withdrawn", {{X, 1, 3, PTBE_F_DONE, 4}}, {}, false, 1, 0, {}, {}, {},
       {}, 0},
      {"identical blocks", {{Y, 6, 7, 0, 2}}, {{Y, 6, 0, 0, 2}}, false, 1, 0, {}, {}, {}, {}, 7},
      {"node lists differ: domains in both are resent", {{Y, 6, 7, 0, 2}}, {{Y, 6, 0, 0, 2}},
       true, 1, 0, {}, {{y, 7, 7, 2}}, {{1, 2}}, {{6, 8}}, 7},
      {"second result not wanted", {{X, 1, 3, 0, 4}, {Y, 6, 7, 0, 2}},
       {{Y, 6, 0, 0, 3}, {Z, 9, 0, 0, 2}}, true, 0, 1, {{x, 1, 3, 4}}, {}, {{1, 2}}, {}, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    peer_domain_trkng_blk_t *a = ptb(c.a, c.lists ? &a_nodes : nullptr);
    peer_domain_trkng_blk_t *b = ptb(c.b, c.lists ? &b_nodes : nullptr);
    const uint32_t created = daemon_cntrs[26], freed = daemon_cntrs[27];
    peer_domain_trkng_blk_t *r1 = reinterpret_cast<peer_domain_trkng_blk_t *>(1);
    peer_domain_trkng_blk_t *r2 = reinterpret_cast<peer_domain_trkng_blk_t *>(1);
    get_diff_ptbs(a, b, &r1, &r2, c.want_r2, c.always);
    EXPECT_EQ(rows(r1), c.r1);
    EXPECT_EQ(rows(r2), c.r2);
    EXPECT_EQ(ranges(r1 ? r1->nodes : nullptr), c.r1_nodes);
    EXPECT_EQ(ranges(r2 ? r2->nodes : nullptr), c.r2_nodes);
    // Both results were made; the empty ones were freed, not returned.
    EXPECT_EQ(daemon_cntrs[26] - created, 2u);
    EXPECT_EQ(daemon_cntrs[27] - freed, (r1 ? 0u : 1u) + (r2 ? 0u : 1u));
    if (ptb_entry_t *e = get_ptb_info_from_mnpd_id(b, Y->id)) {
      EXPECT_EQ(e->serving, c.b_serving_of_y);
    }
    free_ptb(r1);
    free_ptb(r2);
  }
}

// ---- removing a node from a command's targets ----------------------------------------------------

TEST_F(MnpdViews, RemovingANodeFromTheCommandsNodeList) {
  struct Case {
    Ranges list;        // the block's node list; empty with `single` for the one-node form
    uint16_t single;
    uint16_t node;
    int want;
    Ranges after;
    uint16_t single_after;  // 0: the block keeps a list
  } cases[] = {
      {{{2, 6}}, 0, 4, 1, {{2, 3}, {5, 6}}, 0},
      {{{2, 6}}, 0, 2, 1, {{3, 6}}, 0},
      {{{2, 6}}, 0, 6, 1, {{2, 5}}, 0},
      {{{2, 6}}, 0, 7, 0, {{2, 6}}, 0},
      {{{2, 6}}, 0, 1, 0, {{2, 6}}, 0},
      {{{3, 3}, {5, 6}}, 0, 3, 1, {{5, 6}}, 0},
      {{{3, 4}}, 0, 4, 1, {}, 3},             // back to the one-node form
      {{{3, 3}, {7, 7}}, 0, 7, 1, {}, 3},
      {{}, 5, 5, 1, {}, 0},                    // one node removed: an empty list
      {{}, 5, 6, 0, {}, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "node " << c.node);
    cmd_trkng_blk_t ctb{};
    ctb.flags = RT_NODES;
    if (c.single) {
      ctb.flags |= CTB_F_SINGLE_NODE;
      ctb.select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(c.single));
    } else {
      ctb.select_data = list_of(c.list);
    }
    EXPECT_EQ(remove_node_from_node_list(&ctb, c.node), c.want);
    if (c.single_after) {
      EXPECT_TRUE(ctb.flags & CTB_F_SINGLE_NODE);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(ctb.select_data), c.single_after);
    } else {
      EXPECT_FALSE(ctb.flags & CTB_F_SINGLE_NODE);
      ASSERT_NE(ctb.select_data, nullptr);
      EXPECT_EQ(ranges(static_cast<node_list_t *>(ctb.select_data)), c.after);
      std::free(ctb.select_data);
    }
  }
}

TEST_F(MnpdViews, RemovingANodeFromPeerDomainTargets) {
  const Ranges plain = {{1, 1}, {11, 11}};  // managed nodes in no domain
  const int32_t one[] = {10};
  mn_pd_blk_t *solo = mnpd_build_domain("Solo", 0x80000014ull, one, 1);
  ASSERT_NE(solo, nullptr);
  struct Case {
    bool with_list;
    uint16_t node;
    int want;
    std::vector<uint16_t> done;  // entries marked done afterwards
    Ranges after;
  } cases[] = {
      {true, 10, 1, {2}, {{1, 1}, {11, 11}}},  // the only node of its domain: answered
      {true, 4, 0, {}, {{1, 1}, {11, 11}}},    // one node of several: unchanged
      {true, 1, 1, {}, {{11, 11}}},
      {true, 9, 0, {}, {{1, 1}, {11, 11}}},    // in a domain without an entry here
      {true, 5000, 0, {}, {{1, 1}, {11, 11}}},
      {false, 1, -1, {}, {}},                  // no list for nodes outside domains
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.node);
    peer_domain_trkng_blk_t *p = ptb({{X}, {Y}, {solo}}, c.with_list ? &plain : nullptr);
    cmd_trkng_blk_t ctb{};
    ctb.flags = RT_PEER_DOMAINS;
    ctb.ptb = p;
    EXPECT_EQ(remove_node_from_node_list(&ctb, c.node), c.want);
    std::vector<uint16_t> done;
    for (uint16_t i = 0; i < p->count; ++i)
      if (p->entries[i].flags & PTBE_F_DONE) done.push_back(i);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(ranges(p->nodes), c.after);
  }
  // Removing the last plain node leaves no list; the next removal finds none.
  const Ranges last = {{1, 1}};
  cmd_trkng_blk_t ctb{};
  ctb.ptb = ptb({}, &last);
  EXPECT_EQ(remove_node_from_node_list(&ctb, 1), 1);
  EXPECT_EQ(static_cast<peer_domain_trkng_blk_t *>(ctb.ptb)->nodes, nullptr);
  EXPECT_EQ(remove_node_from_node_list(&ctb, 1), -1);
  cmd_trkng_blk_t bare{};
  EXPECT_EQ(remove_node_from_node_list(&bare, 3), -1);
}

// ---- preferred-node cache -------------------------------------------------------------------------

TEST_F(MnpdViews, CacheGrowsWhenADomainIdReachesItsCapacityAndRowsKeepTheirEntries) {
  ASSERT_NE(mnpd_pnc, nullptr);  // made when the first domain came
  EXPECT_EQ(mnpd_pnc->eye_catcher, PNC_EYE);
  EXPECT_EQ(mnpd_pnc->classes, 2u);
  EXPECT_EQ(mnpd_pnc_row(C_FS), nullptr);  // not MtypGlobal
  update_mnpd_pnc(C_GLOBAL, 3, 7);
  update_mnpd_pnc(C_ALPHA, 5, 9);
  update_mnpd_pnc(C_FS, 3, 4);        // no row: ignored
  update_mnpd_pnc(C_GLOBAL, 900, 4);  // beyond the capacity: ignored
  // Rows in sorted class order: IW.Alpha before IW.Global.
  EXPECT_EQ(mnpd_pnc_row(C_ALPHA), mnpd_pnc->nodes);
  EXPECT_EQ(mnpd_pnc_row(C_GLOBAL), mnpd_pnc->nodes + mnpd_pnc->per_class);
  struct Step {
    uint16_t pd_id;
    uint32_t capacity;
  } steps[] = {{0, 16}, {15, 16}, {16, 32}, {31, 32}, {40, 48}, {65535, 48}, {47, 48}, {48, 64}};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.pd_id);
    cmd_update_mnpd_pnc_with_new_pd(s.pd_id);
    ASSERT_NE(mnpd_pnc, nullptr);
    EXPECT_EQ(mnpd_pnc->per_class, s.capacity);
    EXPECT_EQ(mnpd_pnc->classes, 2u);
    uint16_t *g = mnpd_pnc_row(C_GLOBAL), *a = mnpd_pnc_row(C_ALPHA);
    ASSERT_TRUE(g && a);
    EXPECT_EQ(g[3], 7u);
    EXPECT_EQ(a[5], 9u);
    EXPECT_EQ(g[s.capacity - 1], 0u);  // new columns start empty
    EXPECT_EQ(a[3], 0u);
  }
}

TEST_F(MnpdViews, CacheFollowsTheClassesAndTheLiveDomains) {
  free_mnpd_pnc();
  cmd_update_mnpd_pnc_with_new_pd(65535);  // reloaded classes: wide enough for X, Y, Z
  ASSERT_NE(mnpd_pnc, nullptr);
  EXPECT_EQ(mnpd_pnc->per_class, 16u);
  free_mnpd_pnc();
  // Without any MtypGlobal class there is nothing to cache.
  for (uint16_t id : {C_ALPHA, uint16_t{C_GLOBAL}}) rsrc_class_ctrl_ptrs[id]->rc.rc_props &= ~CP_MtypGlobal;
  cmd_update_mnpd_pnc_with_new_pd(0);
  cmd_update_mnpd_pnc_with_new_pd(65535);
  EXPECT_EQ(mnpd_pnc, nullptr);
}

TEST_F(MnpdViews, ResettingADomainsPreferredNodes) {
  update_mnpd_pnc(C_GLOBAL, X->id, 4);
  update_mnpd_pnc(C_ALPHA, X->id, 5);
  update_mnpd_pnc(C_GLOBAL, Y->id, 4);
  EXPECT_EQ(get_mnpd_pn(C_GLOBAL, X), 4u);  // the cached node while it is up
  reset_mnpd_pn(X, 4);
  EXPECT_EQ(mnpd_pnc_row(C_GLOBAL)[X->id], 0u);
  EXPECT_EQ(mnpd_pnc_row(C_ALPHA)[X->id], 5u);
  EXPECT_EQ(mnpd_pnc_row(C_GLOBAL)[Y->id], 4u);  // another domain's entry stays
  reset_mnpd_pn(X, -1);
  EXPECT_EQ(mnpd_pnc_row(C_ALPHA)[X->id], 0u);
  EXPECT_EQ(mnpd_pnc_row(C_GLOBAL)[Y->id], 4u);
}

TEST_F(MnpdViews, ResetPreferredNodeOfHandleRecordsOfGlobalClasses) {
  struct Rec {
    uint16_t class_id;
    uint16_t flags;
    uint16_t preferred;
    bool cleared;
  } recs[] = {
      {C_GLOBAL, RHCB_F_PN_VALID, 4, true},  {C_GLOBAL, RHCB_F_PN_VALID, 5, false},
      {C_GLOBAL, 0, 4, false},               {C_ALPHA, RHCB_F_PN_VALID | 0x2, 4, true},
      {C_FS, RHCB_F_PN_VALID, 4, false},  // not MtypGlobal
  };
  std::vector<rsrc_handle_cb_t *> made;
  kvqd_pool_set_size(POOL_RSRC_HANDLE_CB, sizeof(rsrc_handle_cb_t));
  uint32_t k = 0;
  for (const Rec &r : recs) {
    auto *h = static_cast<rsrc_handle_cb_t *>(alloc_element(POOL_RSRC_HANDLE_CB));
    std::memset(h, 0, sizeof *h);
    h->rh.header = r.class_id;
    h->rh.id[3] = ++k;
    h->refs = 1;
    h->flags = r.flags;
    h->u.preferred = r.preferred;
    void *obj = h;
    ASSERT_EQ(rst_insert(&class_rt(r.class_id)->rh_tree, &obj), 1);
    made.push_back(h);
  }
  reset_prf_node(4);
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((made[i]->flags & RHCB_F_PN_VALID) == 0,
              recs[i].cleared || !(recs[i].flags & RHCB_F_PN_VALID));
    EXPECT_EQ(made[i]->u.preferred, recs[i].cleared ? 0 : recs[i].preferred);
    EXPECT_EQ(made[i]->flags & 0x2, recs[i].flags & 0x2);
  }
}

// ---- class node-list maps ---------------------------------------------------------------------------

std::vector<uint32_t> map_nodes(const node_list_map_t *m) {
  std::vector<uint32_t> v;
  for (uint32_t n = 0; m && n < m->words * 32; ++n)
    if (check_node_in_nlm(m, n)) v.push_back(n);
  return v;
}

TEST_F(MnpdViews, ClassNodeListMapsPerModeAndForEveryClass) {
  add_node_to_class_nlm(0, C_FS, 3);
  EXPECT_EQ(map_nodes(class_rt(C_FS)->nlm[0]), (std::vector<uint32_t>{3}));
  EXPECT_EQ(class_rt(C_FS)->nlm[1], nullptr);
  add_node_to_class_nlm(1, 8191, 5);
  add_node_to_class_nlm(2, C_GLOBAL, 40);  // any mode but 0 is the other map
  const uint16_t ids[] = {C_FS, C_GLOBAL, C_ALPHA, C_PLAIN};
  for (uint16_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(map_nodes(class_rt(id)->nlm[1]),
              id == C_GLOBAL ? (std::vector<uint32_t>{5, 40}) : (std::vector<uint32_t>{5}));
  }
  remove_node_from_class_nlm(1, 8191, 5);
  EXPECT_EQ(class_rt(C_FS)->nlm[1], nullptr);  // emptied maps are freed
  EXPECT_EQ(map_nodes(class_rt(C_GLOBAL)->nlm[1]), (std::vector<uint32_t>{40}));
  remove_node_from_class_nlm(0, C_FS, 3);
  EXPECT_EQ(class_rt(C_FS)->nlm[0], nullptr);

  // Assigning a domain's nodes waits for the class definitions.
  cmd_assign_nodes_to_nlms(&cluster_domain_info[1], C_PLAIN);
  EXPECT_EQ(class_rt(C_PLAIN)->nlm[1], nullptr);
  kvqd_flags |= KVQD_F_CDEFS_LOADED;
  domain[4] = nullptr;
  cmd_assign_nodes_to_nlms(&cluster_domain_info[1], C_PLAIN);
  EXPECT_EQ(map_nodes(class_rt(C_PLAIN)->nlm[1]), (std::vector<uint32_t>{1, 2, 3, 5, 6, 7, 8, 9}));
  EXPECT_EQ(class_rt(C_PLAIN)->nlm[0], nullptr);
  assign_nodes_to_nlms_hook = cmd_assign_nodes_to_nlms;
  assign_nodes_to_nlms(&cluster_domain_info[1], 8191);  // the loader's call, through the hook
  assign_nodes_to_nlms_hook = nullptr;
  EXPECT_EQ(map_nodes(class_rt(C_ALPHA)->nlm[1]).size(), 8u);
}

TEST_F(MnpdViews, ServingNodeOfASubdividedClassInTheManagementDomain) {
  struct Case {
    std::vector<uint32_t> map;
    std::set<uint16_t> up;
    uint16_t want;
  } cases[] = {
      {{2, 4, 6}, {4, 6}, 4},
      {{2, 4, 6}, {2, 4, 6}, 2},
      {{2, 4, 6}, {}, 6},         // none up: the highest with a node entry
      {{2, 4, 11}, {}, 4},        // 11 has no entry
      {{2, 4, 11}, {9}, 4},
      {{11}, {1, 2, 3}, 65535},   // no node of the map is known
      {{}, {1}, 65535},           // no map: no managed node has the class
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "map of " << c.map.size());
    set_up_nodes(c.up);
    for (uint32_t n : c.map) add_node_to_class_nlm(1, C_DIVIDED, n);
    EXPECT_EQ(find_first_node_in_map_DD(C_DIVIDED), c.want);
    for (uint32_t n : c.map) remove_node_from_class_nlm(1, C_DIVIDED, n);
  }
  EXPECT_EQ(find_first_node_in_map_DD(4000), 65535u);  // no such class
}

}  // namespace
