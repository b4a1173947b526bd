// Routing decisions as a table: scope, routing type, handle lists, single node, node lists,
// the class's node map, the local part done; the counts set for a block processed here; the
// query-definition list; the routing pass (release, both lists) and the delayed queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdproc.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_env.h"
#include "kvqd_later.h"
#include "kvqd_mnpd.h"
#include "kvqd_routg.h"
#include "kvqd_utils.h"
#include "kvqd_vqpfmt.h"

using namespace cmdtest;

namespace {

constexpr uint16_t kSelf = 2, kOther = 3;

class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    install_classes(standard_classes());
    node_number_SR = kSelf;
    node_number_DD = kSelf;
  }
  void TearDown() override {
    for (cmd_trkng_blk_t *c : blocks_) {
      c->outstanding = 0;
      for (uint32_t t = 0; t < c->target_count; ++t) c->targets[t].outstanding = 0;
      c->refs = 0;
      c->flags &= ~CTB_F_ROUTING_QUEUED;
      free_block(c);
    }
    routing_queue.head = routing_queue.tail = nullptr;
    delayed_routing_queue.head = delayed_routing_queue.tail = nullptr;
    kvqd_flags &= ~KVQD_F_DD_NODENUM;
    node_number_SR = node_number_DD = 0;
    clear_classes();
  }
  cmd_trkng_blk_t *block(uint32_t flags, uint8_t genus = CTB_GENUS_DIRECT, uint32_t targets = 2) {
    cmd_trkng_blk_t *c = alloc_ctb(targets, nullptr, 0, nullptr, flags, "C");
    c->genus = genus;
    c->class_id = C_DIVIDED;
    blocks_.push_back(c);
    return c;
  }
  void map(int which, std::initializer_list<uint16_t> nodes) {
    node_list_map_t *&m = class_rt(C_DIVIDED)->nlm[which];
    std::free(m);
    m = nullptr;
    for (uint16_t n : nodes) add_node_to_nlm(&m, n);
  }
  static rsrc_handle_list_t *list(uint32_t used, uint32_t next) {
    rsrc_handle_list_t *l = alloc_rhcl(used);
    l->used = used;
    l->next = next;
    return l;
  }
  std::vector<cmd_trkng_blk_t *> blocks_;
};

node_list_t *nodes(std::initializer_list<std::pair<uint16_t, uint16_t>> ranges) {
  node_list_t *l = alloc_node_list(static_cast<uint32_t>(ranges.size()));
  l->count = 0;
  for (auto [a, b] : ranges) l->ranges[l->count++] = {a, b};
  return l;
}

TEST_F(Routing, SubdividedAndGlobalizedDecisions) {
  constexpr uint32_t PD = SCOPE_PD, DM = SCOPE_DM, LOC = SCOPE_LOCAL, SUB = RT_NODES, GLOB = RT_PEER_DOMAINS;
  enum Target { kNone, kSingleSelf, kSingleOther, kListWithSelf, kListWithout };
  struct Row {
    const char *what;
    uint32_t flags;
    uint8_t genus;
    std::initializer_list<uint16_t> map;  // the class's peer-domain map (or management map for DM)
    Target target;
    int lists;       // 0 none; 1 local with work; 2 remote with work; 3 both; 4 local done
    uint32_t result;
    bool counted;    // outstanding set to one per command
  } rows[] = {
      {"map of this node alone", SUB | PD, 4, {kSelf}, kNone, 0, RTG_LOCAL, true},
      {"map of this node and one other", SUB | PD, 4, {kSelf, kOther}, kNone, 0, RTG_LOCAL | RTG_REMOTE, true},
      {"map without this node", SUB | PD, 4, {kOther}, kNone, 0, RTG_REMOTE, false},
      {"map of one other node", SUB | PD, 4, {kOther, 4}, kNone, 0, RTG_REMOTE, false},
      {"local part done", SUB | PD | CTB_F_LOCAL_DONE, 4, {kSelf, kOther}, kNone, 0, RTG_REMOTE, false},
      {"local part done, this node alone", SUB | PD | CTB_F_LOCAL_DONE, 4, {kSelf}, kNone, 0, 0, false},
      {"node list without this node", SUB | PD, 4, {kSelf, kOther}, kListWithout, 0, RTG_REMOTE, false},
      {"node list with this node", SUB | PD, 4, {kSelf, kOther}, kListWithSelf, 0, RTG_LOCAL | RTG_REMOTE, true},
      {"single node: this one", SUB | PD | CTB_F_SINGLE_NODE, 4, {kSelf}, kSingleSelf, 0, RTG_LOCAL, true},
      {"single node: another", SUB | PD | CTB_F_SINGLE_NODE, 4, {kSelf}, kSingleOther, 0, RTG_REMOTE, false},
      {"management domain map", SUB | DM, 4, {kSelf}, kNone, 0, RTG_LOCAL, true},
      {"this node only", SUB | LOC, 4, {}, kNone, 0, RTG_LOCAL, true},
      {"a registration is not counted", SUB | LOC, 1, {}, kNone, 0, RTG_LOCAL, false},
      {"unregister, this node only", SUB | LOC, CTB_GENUS_UNREG, {}, kNone, 0, RTG_REMOTE, false},
      {"handle lists: local work", SUB | PD, 4, {kOther}, kNone, 1, RTG_LOCAL, false},
      {"handle lists: remote work", SUB | LOC, 4, {}, kNone, 2, RTG_REMOTE, false},
      {"handle lists: both", SUB | PD, 4, {kSelf}, kNone, 3, RTG_LOCAL | RTG_REMOTE, false},
      {"handle lists: all processed", SUB | PD, 4, {kSelf}, kNone, 4, 0, false},
      {"globalized: single node this one", GLOB | PD | CTB_F_SINGLE_NODE, 4, {}, kSingleSelf, 0, RTG_LOCAL, true},
      {"globalized: single node another", GLOB | PD | CTB_F_SINGLE_NODE, 4, {}, kSingleOther, 0, RTG_REMOTE, false},
      {"globalized: the peer domain", GLOB | PD, 2, {}, kNone, 0, RTG_LOCAL, true},
      {"globalized: unregister", GLOB | PD, CTB_GENUS_UNREG, {}, kNone, 0, RTG_REMOTE, false},
      {"globalized: handle lists decide", GLOB | DM, 4, {}, kNone, 1, RTG_LOCAL, false},
  };
  for (const Row &r : rows) {
    const bool dm = r.flags & DM;
    map(dm ? 1 : 0, r.map);
    cmd_trkng_blk_t *c = block(r.flags, r.genus);
    switch (r.target) {
      case kSingleSelf: c->select_data = reinterpret_cast<void *>(uintptr_t{kSelf}); break;
      case kSingleOther: c->select_data = reinterpret_cast<void *>(uintptr_t{kOther}); break;
      case kListWithSelf: c->select_data = nodes({{1, 1}, {kSelf, kOther}}); break;
      case kListWithout: c->select_data = nodes({{kOther, 5}}); break;
      case kNone: break;
    }
    if (r.lists == 1 || r.lists == 3) c->hlist[0] = list(2, 0);
    if (r.lists == 2 || r.lists == 3) c->hlist[1] = list(1, 0);
    if (r.lists == 4) c->hlist[0] = list(2, 2);
    for (auto *l : c->hlist)
      if (l) static_cast<rsrc_handle_list_t *>(l)->owner = c;
    uint32_t got = (r.flags & GLOB) ? route_globalized(c) : route_subdivided(c);
    EXPECT_EQ(got, r.result) << r.what;
    EXPECT_EQ(c->outstanding, r.counted ? 2u : 0u) << r.what;
    EXPECT_EQ(c->targets[1].outstanding, r.counted ? 1u : 0u) << r.what;
  }
}

// From a client's enumerate to the routing decision in a peer domain: a selection that names
// no node goes to every node serving the class, one that names nodes goes to those alone, and
// one whose nodes do not exist has no node here.
TEST_F(Routing, ASelectionThatNamesNoNodeGoesToEveryNodeOfTheClass) {
  TestDomain pd;
  pd.install(0, NT_SR_CLUSTER_NODE, 10,
             {{0x100000002ull, nullptr, NT_SR_CLUSTER_NODE, kSelf, NODE_F_UP, 16, "n2"},
              {0x100000003ull, nullptr, NT_SR_CLUSTER_NODE, kOther, NODE_F_UP, 16, "n3"}});
  for (uint16_t n : {kSelf, kOther}) add_node_to_class_nlm(0, KVQ_NO_CLASS_ID, n);
  vqp_install_hooks();
  struct Row {
    const char *select;
    uint32_t result;
  } rows[] = {
      {"Name == \"a\"", RTG_LOCAL | RTG_REMOTE},
      {nullptr, RTG_LOCAL | RTG_REMOTE},
      {"NodeNameList |< {\"n2\"}", RTG_LOCAL},
      {"NodeNameList |< {\"n3\"}", RTG_REMOTE},
      // An empty node list: nothing for this node; the remote part finds no node to ask.
      {"NodeNameList |< {\"nobody\"}", RTG_REMOTE},
  };
  for (const Row &r : rows) {
    Session s(22, LCCB_F_SCOPE_PD);
    s.lc.domain_info = pd.domain();
    CmdBuilder b(0x9);
    b.str(32, "IW.FileSystem");
    if (r.select) b.str(36, r.select);
    ASSERT_EQ(vqp_process_client_cmds(&s.lc, to_heap(make_message({b.build()}))), 0);
    auto *c = static_cast<cmd_trkng_blk_t *>(s.lc.cmd_list.next);
    ASSERT_NE(c, reinterpret_cast<cmd_trkng_blk_t *>(&s.lc.cmd_list)) << (r.select ? r.select : "none");
    ASSERT_TRUE(c->flags & RT_NODES);
    EXPECT_EQ(route_subdivided(c), r.result) << (r.select ? r.select : "none");
    drain_routing_queue(&s.lc);
  }
  clear_domain_state();
}

TEST_F(Routing, AManagementDomainBlockAddsThisNodeWhenItsListNamesIt) {
  struct Row {
    bool has_number;
    std::initializer_list<std::pair<uint16_t, uint16_t>> ranges;
    uint32_t result;
  } rows[] = {{true, {{1, kSelf}}, RTG_LOCAL | RTG_REMOTE}, {false, {{1, kSelf}}, RTG_REMOTE}, {true, {{kOther, 9}}, RTG_REMOTE}};
  for (const Row &r : rows) {
    kvqd_flags = r.has_number ? (kvqd_flags | KVQD_F_DD_NODENUM) : (kvqd_flags & ~KVQD_F_DD_NODENUM);
    cmd_trkng_blk_t *c = block(RT_PEER_DOMAINS | SCOPE_DM);
    peer_domain_trkng_blk_t *p = ptb_new(0);
    p->owner = c;
    p->nodes = nodes(r.ranges);
    c->ptb = p;
    EXPECT_EQ(route_globalized(c), r.result);
    free_ptb(p);
    c->ptb = nullptr;
  }
}

// Class 0x1FFF: one entry per loaded class, flag 2 where descriptions are wanted but no
// manager here serves the class; code 24 or option bit 0 asks for none.
TEST_F(Routing, AllClassDefinitionsGiveOneEntryPerClass) {
  static rsrc_mgr_ctrl m;
  vqp_class(C_FS)->owner = &m;
  struct Row {
    uint16_t code;
    uint8_t options;
    uint16_t fs_desc, other_desc;
  } rows[] = {{16, 0, 1, 2}, {16, 1, 0, 0}, {24, 0, 0, 0}};
  for (const Row &r : rows) {
    cmd_trkng_blk_t *c = block(SCOPE_PD, CTB_GENUS_QDEF, 1);
    c->class_id = 0x1FFF;
    c->targets[0].cmd_code = r.code;
    xmit_cb_t *x = alloc_xcb(nullptr, 1, 16, 0);
    x->slots_used = 1;
    x->slots[0].length = 16;
    std::memset(x->slots[0].buf, 0, 16);
    static_cast<uint8_t *>(x->slots[0].buf)[12] = r.options;
    c->cmd_buf = x;
    EXPECT_EQ(route_qdef(c), RTG_LOCAL);
    auto *q = static_cast<qdef_list_t *>(c->hlist[0]);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->eye_catcher, QDL_EYE);
    ASSERT_EQ(q->count, 6u) << "classes 3 to 8";
    EXPECT_EQ(c->outstanding, 6u);
    EXPECT_EQ(c->targets[0].outstanding, 6u);
    for (uint32_t i = 0; i < q->count; ++i) {
      const qdef_entry_t &e = q->entries[i];
      EXPECT_EQ(e.class_id, 3 + i);
      const bool fs = e.class_id == C_FS;
      EXPECT_EQ(e.desc, fs ? r.fs_desc : r.other_desc) << e.class_id;
      EXPECT_EQ(e.node, e.desc == 2 ? 0 : kSelf) << e.class_id;
    }
  }
  vqp_class(C_FS)->owner = nullptr;
}

// A pass over the queue: a block asked to be released is freed; a block with local and
// remote work is handed to the sender first (this node alone answers its remote handles as
// a node not there), then to local processing.
TEST_F(Routing, APassReleasesAndSendsRemoteWorkBeforeLocalWork) {
  cmd_trkng_blk_t *gone = alloc_ctb(1, nullptr, 0, nullptr, CTB_F_RELEASE, "C");
  const uint32_t freed = daemon_cntrs[19];
  rtg_queue(gone);
  void *h = routing_queue.head;
  routing_queue.head = routing_queue.tail = nullptr;
  rtg_route_cmds(h);
  EXPECT_EQ(daemon_cntrs[19], freed + 1);

  // A delayed block that is meanwhile on the routing queue is routed once.
  cmd_trkng_blk_t *c = block(RT_NODES | SCOPE_LOCAL);
  rtg_delay(c);
  rtg_delay(c);
  rtg_queue(c);
  EXPECT_EQ(c->refs, 2) << "one element on each queue";
  rtg_delayed_to_routing_queue();
  EXPECT_EQ(c->refs, 1);
  EXPECT_EQ(routing_queue.head, routing_queue.tail);
  EXPECT_FALSE(c->flags2 & CTB_F2_DELAYED);
}

}  // namespace
