// Commands of a management domain through its peer domains: the handle check of commands by
// handle, the nodes that serve a class, defines and undefines that name or imply a peer domain,
// and the peer-domain tracking blocks that validation builds and formatting hands to the block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_ctb.h"
#include "kvqd_env.h"
#include "kvqd_mnpd.h"
#include "kvqd_domain.h"
#include "kvqd_utils.h"
#include "kvqd_utils_mnpd.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqpval.h"
#include "kvqd_vqputils_cmd.h"

using namespace cmdtest;

namespace {

constexpr uint16_t C_BATCHED = 9;  // globalized, batches defines and undefines
constexpr uint16_t C_REACH = 10;   // globalized with a locator and HasIWAccess
constexpr uint16_t C_LOCATED = 11; // globalized with a locator, without HasIWAccess
constexpr uint64_t kGammaCid = 0x3333333300000030ull;
constexpr uint64_t kOwnCid = 0x5555555500000050ull;     // this daemon's own peer domain
// The fixture builds no peer domain with this ID, so looking it up fails.
constexpr uint64_t kUnknownCid = 0x4444444400000040ull;
// Added to a peer domain's id to form a batch target: beta, with id 1, gives 0xffff0001, while a
// target that is a managed node is the plain node number, such as 7.
constexpr uint64_t kPeer = 0xffff0000ull;
constexpr int kPtbCreated = 26;  // "ptb's created"
// Recognized by its address, not its text, so a case has to pass this constant itself.
constexpr const char *kNullValue = "\x01";

using Ranges = std::vector<std::pair<uint16_t, uint16_t>>;

// What a routed block held: its commands, its peer-domain tracking block and its handles.
struct Block {
  std::vector<uint16_t> codes;
  uint32_t flags = 0;
  bool ptb = false;
  // True when the tracking block's owner field points back at the block that carries it.
  bool owned = false;
  std::vector<uint16_t> domains;
  Ranges ptb_nodes;
  // Sum of the used entries over all the handle lists of the block; 0 when no handle was placed on
  // a node.
  uint32_t handles = 0;
};

// Management domain of managed nodes 1 to 8 (IDs 0x2_0000_0000 + number, table of 10), all up
// and all having every class; peer domains alpha {2, 3} and beta {4, 5} at level 13.
class Pdv : public ::testing::Test {
 protected:
  TestDomain domain;
  mn_pd_blk_t *alpha = nullptr, *beta = nullptr;
  uint64_t saved_cid = 0;
  // The order matters: the classes and the managed nodes are in place before the peer domains are
  // built from node numbers.
  void SetUp() override {
    init_cluster_domain_info();
    auto defs = standard_classes();
    // Can batch both defines and undefines, but lacks HasIWAccess, so a resource on a node outside
    // the peer domains cannot be reached directly.
    ClassDef batched("IW.Batched", C_BATCHED,
                     CP_HasResources | CP_MtypGlobal | CP_CanDefine | CP_CanBatchDefine |
                         CP_CanBatchUndefine | CP_CanControl);
    batched.pattrs = {{"Name", 1, VN_CHAR_PTR}, {"Size", 2, VN_UINT64}};
    batched.pattrsC = {{"Level", 1, VN_UINT32}};
    batched.actions = {{"Check", 2}};
    batched.actionsC = {{"Scan", 3}};
    batched.acls = true;
    ClassDef reach("IW.Reach", C_REACH,
                   CP_HasIWAccess | CP_HasResources | CP_MtypGlobal | CP_CanDefine |
                       CP_CanBatchUndefine);
    reach.pattrs = {{"Name", 1, VN_CHAR_PTR}, {"Where", 2, VN_UINT32}};
    // The locator is an attribute id, here that of "Where".
    reach.locator = 2;
    ClassDef located("IW.Located", C_LOCATED, CP_HasResources | CP_MtypGlobal);
    located.pattrs = {{"Name", 1, VN_CHAR_PTR}, {"Where", 2, VN_UINT32}};
    located.locator = 2;
    defs.push_back(batched);
    defs.push_back(reach);
    defs.push_back(located);
    install_classes(defs);
    install_managed_domain(domain, 8);
    const int32_t a[] = {2, 3}, b[] = {4, 5};
    // alpha is built first and gets id 0, beta gets id 1. The expected domain lists and batch
    // targets below depend on this order.
    alpha = mnpd_build_domain("alpha", kAlphaCid, a, 2);
    beta = mnpd_build_domain("beta", kBetaCid, b, 2);
    ASSERT_TRUE(alpha && beta);
    alpha->dfl = beta->dfl = 13;
    saved_cid = internal_cluster_id;
    // Replaces a global, so that handles with kOwnCid count as resources of the daemon's own peer
    // domain; TearDown puts the saved value back.
    internal_cluster_id = kOwnCid;
    // Drops whatever setting up recorded, so each test counts only its own replies.
    reset_recording();
  }
  void TearDown() override {
    internal_cluster_id = saved_cid;
    reset_recording();
    clear_domain_state();
  }
  static cmd_work_rec_t fresh(uint32_t cw) {
    cmd_work_rec_t rec{};
    // 0xff is what remains when validation does not batch the command; a batched one gets 1 here
    // and a nonzero target_node.
    rec.grouping = 0xff;
    rec.group_size = 1;
    rec.class_id = KVQ_NO_CLASS_ID;
    rec.code_word = cw;
    return rec;
  }
  // A block for one validated command, as the batch makes it.
  static cmd_trkng_blk_t *block_for(const std::vector<uint8_t> &cmd, const cmd_work_rec_t &rec) {
    cmd_trkng_blk_t *b = alloc_ctb(1, cmd.data(), static_cast<uint32_t>(cmd.size()), nullptr,
                                   SCOPE_DM, nullptr);
    // Carries over what validation decided: the routing flags, the class and, for grouping 1, the
    // mark of a single-node group. The formatter reads its block in this state.
    b->flags |= CTB_F_CLIENT | rec.block_flags;
    b->class_id = rec.class_id;
    if (rec.grouping == 1) b->flags2 |= CTB_F2_SINGLE_NODE_GROUP;
    return b;
  }
  static void release(cmd_trkng_blk_t *b) {
    // Frees the tracking block first and clears the field, so the block does not go to free_block
    // with a pointer to freed memory.
    free_ptb(static_cast<peer_domain_trkng_blk_t *>(b->ptb));
    b->ptb = nullptr;
    free_block(b);
  }
  static std::vector<uint16_t> domains_of(const peer_domain_trkng_blk_t *p) {
    std::vector<uint16_t> v;
    // A null tracking block gives an empty list, as p is tested before its count is read.
    for (uint32_t i = 0; p && i < p->count; ++i) v.push_back(p->entries[i].pd_id);
    return v;
  }
  // Formats a validated command into a block of its own, which must take over the validated
  // tracking block (clearing its field) and make none of its own; then releases both.
  template <typename D>
  static void expect_block_takes_ptb(vqp_fmt_fn fmt, void (*rel)(void *), D *d,
                                     const std::vector<uint8_t> &cmd, const cmd_work_rec_t &rec,
                                     uint32_t created_before) {
    // Kept before formatting, because the formatter clears d->ptb and the pointer is needed to
    // show that the block received the same object.
    peer_domain_trkng_blk_t *p = d->ptb;
    cmd_trkng_blk_t *b = block_for(cmd, rec);
    fmt(cmd.data(), d, b, 1);
    EXPECT_EQ(b->ptb, p);
    EXPECT_EQ(p->owner, b);
    EXPECT_EQ(d->ptb, nullptr);
    // created_before is read before validation, so a difference of 1 covers both steps: validation
    // made one tracking block and formatting made none.
    EXPECT_EQ(daemon_cntrs[kPtbCreated] - created_before, 1u);
    // d no longer refers to the tracking block, so releasing the validated data leaves it alone
    // and release() frees it exactly once.
    rel(d);
    release(b);
  }
  // Runs one message in the session and takes what its routed blocks hold.
  static std::vector<Block> run(Session &s, const std::vector<std::vector<uint8_t>> &cmds) {
    // Returns 0 also when a command in the message is refused; refusals show up in replies and not
    // in the result.
    EXPECT_EQ(vqp_process_client_cmds(&s.lc, to_heap(make_message(cmds))), 0);
    std::vector<Block> out;
    // Reads the blocks while they are still queued. Each is copied into a plain Block, so the
    // results stay usable after the queue is drained.
    for (auto *e = static_cast<gen_q_elem_t *>(routing_queue.head); e; e = e->next) {
      auto *c = static_cast<cmd_trkng_blk_t *>(e->item);
      Block k;
      k.flags = c->flags;
      for (uint32_t i = 0; i < c->target_count; ++i) k.codes.push_back(c->targets[i].cmd_code);
      if (auto *p = static_cast<peer_domain_trkng_blk_t *>(c->ptb)) {
        k.ptb = true;
        k.owned = p->owner == c;
        k.domains = domains_of(p);
        k.ptb_nodes = ranges(p->nodes);
        // Frees the tracking block here and clears the field, so draining finds nothing left to
        // release in it.
        free_ptb(p);
        c->ptb = nullptr;
      }
      // Iterates by reference so that each freed list is also cleared in the block itself.
      for (void *&l : c->hlist) {
        if (!l) continue;
        k.handles += static_cast<rsrc_handle_list_t *>(l)->used;
        free_rhcl(static_cast<rsrc_handle_list_t *>(l));
        l = nullptr;
      }
      out.push_back(k);
    }
    // Has to come last, since the loop above still reads the queued blocks.
    drain_routing_queue(&s.lc);
    return out;
  }
  std::vector<uint16_t> ids(std::initializer_list<const mn_pd_blk_t *> pds) const {
    std::vector<uint16_t> v;
    for (const mn_pd_blk_t *p : pds) v.push_back(p->id);
    return v;
  }
};

// A command whose target is the handle.
std::vector<uint8_t> by_handle(uint32_t cw, const vn_resource_handle_t &rh, uint32_t id = 7) {
  CmdBuilder b(cw, id);
  // The header and the four id words are written one by one over the handle's place, from offset
  // 32 to 51, so that a malformed handle, such as one with its mark in the wrong word, reaches the
  // command unchanged.
  b.handle(32, 0).word(32, rh.header);
  for (int i = 0; i < 4; ++i) b.word(36 + 4 * i, rh.id[i]);
  return b.build();
}

// Has neither a node nor a cluster mark: only the last id word is set, to 1, and its top bit is
// clear.
vn_resource_handle_t unmarked(uint16_t class_id) { return {class_id, {0, 0, 0, 1}}; }

// Takes an untyped pointer because the validators return either their data or an error descriptor
// through the same output argument.
std::string text_of(void *ced) { return ced_text(static_cast<cmd_err_desc_t *>(ced)); }

// ---- the handle check ---------------------------------------------------------------------------

TEST_F(Pdv, HandlesMustBeServedInTheSessionsDomain) {
  const int32_t g[] = {-6};  // its only member is marked: no node to prefer
  ASSERT_NE(mnpd_build_domain("gamma", kGammaCid, g, 1), nullptr);
  // Starts as a good handle for alpha, then moves the mark: the top bit is set in id[2], while
  // id[3] becomes 1 and loses it.
  vn_resource_handle_t fifth_word_mark = cluster_handle(C_GLOBAL, kAlphaCid);
  fifth_word_mark.id[2] = 0x80000000u;
  fifth_word_mark.id[3] = 1;
  // A peer-domain session checks only that a node named by the handle exists. A management-domain
  // session also needs a globalized class's handle to name a cluster or a node, and a named
  // cluster to be another known domain with a node to prefer.
  struct Case {
    const char *what;
    uint32_t scope;
    bool table;  // the session has the management domain's node table
    vn_resource_handle_t rh;
    uint32_t err;
    const char *msg;
  } cases[] = {
      {"no class of that id", LCCB_F_SCOPE_LOCAL, false, unmarked(99), VQP_E_HANDLE, "[93]"},
      {"the largest class id", LCCB_F_SCOPE_DM, true, unmarked(0x1fff), VQP_E_HANDLE, "[93]"},
      {"local session: no domain rules", LCCB_F_SCOPE_LOCAL, false, node_handle(C_FS, 9), 0, ""},
      {"peer-domain session, known node", LCCB_F_SCOPE_PD, true, node_handle(C_FS, 3), 0, ""},
      {"peer-domain session, unknown node", LCCB_F_SCOPE_PD, true, node_handle(C_FS, 9),
       VQP_E_NO_NODES, "[145]"},
      {"peer-domain session, globalized class", LCCB_F_SCOPE_PD, true, unmarked(C_GLOBAL), 0, ""},
      {"subdivided class without node", LCCB_F_SCOPE_DM, true, unmarked(C_FS), 0, ""},
      {"cluster resource of a peer domain", LCCB_F_SCOPE_DM, true,
       cluster_handle(C_GLOBAL, kAlphaCid), 0, ""},
      {"no cluster mark", LCCB_F_SCOPE_DM, true, unmarked(C_GLOBAL), VQP_E_HANDLE, "[93]"},
      // The mark is the fourth id word's top bit; the third word's does not count.
      {"mark in the third id word", LCCB_F_SCOPE_DM, true, fifth_word_mark, VQP_E_HANDLE, "[93]"},
      {"this daemon's own peer domain", LCCB_F_SCOPE_DM, true, cluster_handle(C_GLOBAL, kOwnCid),
       VQP_E_DM_SCOPE, "[151] IW.Global"},
      {"unknown cluster", LCCB_F_SCOPE_DM, true, cluster_handle(C_GLOBAL, kUnknownCid),
       VQP_E_NO_NODES, "[145]"},
      {"domain without a node to prefer", LCCB_F_SCOPE_DM, true,
       cluster_handle(C_GLOBAL, kGammaCid), VQP_E_NO_NODES, "[145]"},
      {"managed node", LCCB_F_SCOPE_DM, true, node_handle(C_GLOBAL, 7), 0, ""},
      {"unknown managed node", LCCB_F_SCOPE_DM, true, node_handle(C_GLOBAL, 9), VQP_E_NO_NODES,
       "[145]"},
      {"session without a node table", LCCB_F_SCOPE_DM, false, node_handle(C_GLOBAL, 7),
       VQP_E_NO_NODES, "[145]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Session s(22, c.scope);
    if (c.table) s.lc.domain_info = domain.domain();
    // Preset to a value that the 13-bit class id cannot take, so the check below shows that the
    // call stored one, even when it refuses the handle.
    uint32_t cid = 0xffff;
    cmd_err_desc_t *ced = nullptr;
    EXPECT_EQ(check_resource_handle(&c.rh, &cid, &ced, &s.lc), c.err);
    EXPECT_EQ(cid, c.rh.header & 0x1fffu);  // stored in every case
    EXPECT_EQ(ced ? ced_text(ced) : std::string(), c.msg);
    std::free(ced);
    // No descriptor when none is wanted; the same answer.
    EXPECT_EQ(check_resource_handle(&c.rh, nullptr, nullptr, &s.lc), c.err);
  }
}

// Every command by handle checks its handle before anything else of the command.
TEST_F(Pdv, EveryCommandByHandleChecksItsHandle) {
  // The command code is in the low 24 bits, which is the part the trace prints; the high bits vary
  // between the commands.
  const uint32_t codes[] = {0x40000004u, 0x8000000cu, 0xdu,        0x1bu,       0x8000001fu,
                            0x80000033u, 0x80000035u, 0x80000036u, 0x80000028u, 0x40u, 0x43u};
  struct Case {
    const char *what;
    vn_resource_handle_t rh;
    uint32_t err;
    const char *msg;
  } cases[] = {
      {"no cluster mark", unmarked(C_BATCHED), VQP_E_HANDLE, "[93]"},
      {"unknown cluster", cluster_handle(C_BATCHED, kUnknownCid), VQP_E_NO_NODES, "[145]"},
      {"own cluster", cluster_handle(C_BATCHED, kOwnCid), VQP_E_DM_SCOPE, "[151] IW.Batched"},
  };
  for (const Case &c : cases)
    for (uint32_t cw : codes) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(cw & 0xffffff));
      Session s(22, LCCB_F_SCOPE_DM);
      s.lc.domain_info = domain.domain();
      // Beyond its handle the command is left as the builder made it, without a class name or
      // attributes, so a check that ran earlier would answer with a different error.
      EXPECT_TRUE(run(s, {by_handle(cw, c.rh)}).empty());
      // An assertion, because the lines below index the first reply.
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].error, c.err);
      EXPECT_EQ(replies[0].text, c.msg);
      reset_recording();
    }
}

// A query by handle of a cluster resource reaches its domain's preferred node; a resource of a
// node whose domain gives no node is not placed, and the daemon goes on.
TEST_F(Pdv, QueryByHandlePlacesAClusterResourcesHandle) {
  struct Case {
    const char *what;
    vn_resource_handle_t rh;
    // Handles expected in the routed block. Node 4 is in beta and is reached through it; node 7 is
    // in no domain, so only the class with IW access can be asked there directly.
    uint32_t placed;
  } cases[] = {
      {"cluster resource", cluster_handle(C_BATCHED, kAlphaCid), 1},
      {"node in no domain, class with IW access", node_handle(C_REACH, 7), 1},
      {"node in a domain", node_handle(C_BATCHED, 4), 1},
      {"node in no domain", node_handle(C_BATCHED, 7), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Session s(22, LCCB_F_SCOPE_DM);
    s.lc.domain_info = domain.domain();
    std::vector<uint8_t> q = by_handle(0x8000000cu, c.rh);
    std::vector<Block> got = run(s, {q});
    EXPECT_TRUE(replies.empty()) << (replies.empty() ? "" : replies[0].text);
    // A block is routed even when its handle found no node: the query gets no error reply, only an
    // empty set of handles.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].handles, c.placed);
    reset_recording();
  }
}

// ---- nodes that serve the class -----------------------------------------------------------------

TEST_F(Pdv, ClassesNeedServingNodesInTheManagementDomain) {
  const uint32_t saved_online = online_mn_in_peer_domains_count;
  // The members of alpha and beta, nodes 2 to 5, are all up. The cases below that use 4 rely on
  // this.
  ASSERT_EQ(saved_online, 4u);
  // The last two cases differ only in the class: with node 1 alone in the map and nothing online
  // in a peer domain, C_LOCATED is refused while C_REACH passes, because HasIWAccess lets managed
  // nodes serve it directly.
  struct Case {
    const char *what;
    uint32_t scope;
    uint16_t cls;
    std::vector<uint32_t> map;  // the class's management-domain nodes
    uint32_t online;            // managed nodes online in a peer domain
    uint32_t err;
  } cases[] = {
      {"local session", LCCB_F_SCOPE_LOCAL, C_FS, {}, 0, 0},
      {"peer-domain session", LCCB_F_SCOPE_PD, C_GLOBAL, {}, 0, 0},
      {"no managed node has the class", LCCB_F_SCOPE_DM, C_FS, {}, 4, VQP_E_NO_NODES},
      {"one managed node has it", LCCB_F_SCOPE_DM, C_FS, {3}, 0, 0},
      {"globalized, nodes online in domains", LCCB_F_SCOPE_DM, C_GLOBAL, {1, 2}, 4, 0},
      {"globalized, no node online in a domain", LCCB_F_SCOPE_DM, C_GLOBAL, {1, 2}, 0,
       VQP_E_NO_NODES},
      {"globalized with locator, no IW access", LCCB_F_SCOPE_DM, C_LOCATED, {1}, 0, VQP_E_NO_NODES},
      {"globalized with locator and IW access", LCCB_F_SCOPE_DM, C_REACH, {1}, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty map, since the fixture gives every class to all eight nodes
    // and the previous case left its own nodes behind.
    for (uint16_t n = 1; n <= 8; ++n) remove_node_from_class_nlm(1, c.cls, n);
    for (uint32_t n : c.map) add_node_to_class_nlm(1, c.cls, n);
    online_mn_in_peer_domains_count = c.online;
    Session s(22, c.scope);
    cmd_err_desc_t *ced = nullptr;
    EXPECT_EQ(check_for_nodes_in_cluster(&s.lc, c.cls, &ced), c.err);
    EXPECT_EQ(ced ? ced_text(ced) : std::string(), c.err ? "[145]" : "");
    std::free(ced);
  }
  // The count is global and the loop overwrites it. The loop holds no fatal assertion, so this
  // line is reached even when a case fails.
  online_mn_in_peer_domains_count = saved_online;
}

// ---- undefine -----------------------------------------------------------------------------------

TEST_F(Pdv, UndefineGoesToItsHandlesPeerDomain) {
  // Node 3 is a member of alpha, so its resource goes to domain 0 like a cluster resource of
  // alpha. Node 7 is in no domain: with IW access the tracking block lists no domain but the node
  // range 7 to 7, and the batch target is the node number; without it the handle is refused.
  struct Case {
    const char *what;
    vn_resource_handle_t rh;
    uint32_t err;
    const char *msg;
    std::vector<uint16_t> domains;
    Ranges nodes;
    uint64_t batch_target;  // 0: not batched
  } cases[] = {
      {"cluster resource, batching class", cluster_handle(C_BATCHED, kBetaCid), 0, "", {1}, {},
       kPeer + 1},
      {"cluster resource, one by one", cluster_handle(C_GLOBAL, kAlphaCid), 0, "", {0}, {}, 0},
      {"resource of a node in a domain", node_handle(C_BATCHED, 3), 0, "", {0}, {}, kPeer + 0},
      {"node in no domain, class with IW access", node_handle(C_REACH, 7), 0, "", {}, {{7, 7}}, 7},
      {"node in no domain", node_handle(C_BATCHED, 7), VQP_E_HANDLE, "[93]", {}, {}, 0},
      {"unknown cluster", cluster_handle(C_BATCHED, kUnknownCid), VQP_E_NO_NODES, "[145]", {}, {},
       0},
  };
  // The expected domains and batch targets are written as plain ids, so a changed build order
  // stops the test here instead of failing every case.
  ASSERT_EQ(alpha->id, 0);
  ASSERT_EQ(beta->id, 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Session s(22, LCCB_F_SCOPE_DM);
    s.lc.domain_info = domain.domain();
    const std::vector<uint8_t> cmd = by_handle(0x1bu, c.rh);
    cmd_work_rec_t rec = fresh(0x1bu);
    void *out = nullptr;
    // Read before validation, which may already create the tracking block.
    const uint32_t created = daemon_cntrs[kPtbCreated];
    ASSERT_EQ(vqpval_undefine_rsrc(&s.lc, cmd.data(), &out, &rec), c.err);
    if (c.err) {
      // On an error out holds a descriptor that the test frees; there is no validated data to
      // format.
      EXPECT_EQ(text_of(out), c.msg);
      std::free(out);
      continue;
    }
    // The route is by peer domains in every accepted case, even for node 7, whose tracking block
    // names just a node.
    EXPECT_EQ(rec.block_flags & (RT_NODES | RT_PEER_DOMAINS), RT_PEER_DOMAINS);
    // The class decides about batching: C_BATCHED and C_REACH can batch undefines and get a
    // target, while C_GLOBAL stays at 0 with its grouping untouched.
    EXPECT_EQ(rec.target_node, c.batch_target);
    EXPECT_EQ(rec.grouping, c.batch_target ? 1 : 0xff);
    auto *d = static_cast<vqpvd_undefine_t *>(out);
    ASSERT_NE(d->ptb, nullptr);
    // Must be compared before the call below, which hands over the tracking block and then frees
    // it with d.
    EXPECT_EQ(domains_of(d->ptb), c.domains);
    EXPECT_EQ(ranges(d->ptb->nodes), c.nodes);
    expect_block_takes_ptb(vqpfmt_undefine_rsrc, vqpfvd_undefine_rsrc, d, cmd, rec, created);
  }
}

// ---- define -------------------------------------------------------------------------------------

// A define with a "Name" value and, unless apd is null, an "ActivePeerDomain" value (its string
// in the data area; kNullValue for a null value).
std::vector<uint8_t> define(const char *cls, const char *apd, uint32_t id = 26) {
  const uint32_t n = apd ? 2 : 1;
  // The attribute entries start at offset 48 and take 24 bytes each, so the fixed part is 72 bytes
  // with one entry and 96 with two, the second entry being at 72.
  CmdBuilder b(0x1a, id, 48 + 24 * n);
  b.str(40, cls).word(44, n);
  // The value of "Name" is null: no offset and length 0. The cases below are accepted or refused
  // without regard to it.
  b.str(48, "Name").word(48 + 8, VN_CHAR_PTR).word(48 + 16, CMD_NO_OFFSET).word(48 + 20, 0);
  if (apd) {
    b.str(72, "ActivePeerDomain").word(72 + 8, VN_CHAR_PTR);
    // Compares pointers; the empty string is a value of its own and takes the other branch.
    if (apd == kNullValue) {
      b.word(72 + 16, CMD_NO_OFFSET).word(72 + 20, 0);
    } else {
      std::vector<uint8_t> area(apd, apd + std::strlen(apd) + 1);
      // The string keeps its terminating zero and is padded to a multiple of 8: "beta" takes 5
      // bytes and becomes 8. The padded size is also the length stored in the entry.
      area.resize((area.size() + 7) & ~size_t{7});
      // The offset counts from the start of the data area, where this string is the only content,
      // hence 0.
      b.word(72 + 16, 0).word(72 + 20, static_cast<uint32_t>(area.size()));
      b.data(area);
    }
  }
  return b.build();
}

TEST_F(Pdv, DefineNamesItsPeerDomain) {
  // Names must match whole, so "alph" does not find alpha. A null value is reported like an empty
  // name, with nothing between the two spaces of the message, while a missing attribute has an
  // error of its own that also names the class.
  struct Case {
    const char *what;
    const char *cls;
    const char *apd;
    uint32_t err;
    const char *msg;
    std::vector<uint16_t> domains;
    uint64_t batch_target;
  } cases[] = {
      {"batching class", "IW.Batched", "beta", 0, "", {1}, kPeer + 1},
      {"one by one", "IW.Global", "alpha", 0, "", {0}, 0},
      {"unknown domain", "IW.Global", "gamma", VQP_E_APD_VALUE, "[188] gamma ActivePeerDomain", {},
       0},
      {"part of a domain's name", "IW.Global", "alph", VQP_E_APD_VALUE,
       "[188] alph ActivePeerDomain", {}, 0},
      {"empty name", "IW.Global", "", VQP_E_APD_VALUE, "[188]  ActivePeerDomain", {}, 0},
      {"null value", "IW.Global", kNullValue, VQP_E_APD_VALUE, "[188]  ActivePeerDomain", {}, 0},
      {"no ActivePeerDomain", "IW.Global", nullptr, VQP_E_NO_APD,
       "[187] ActivePeerDomain IW.Global", {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Session s(22, LCCB_F_SCOPE_DM);
    s.lc.domain_info = domain.domain();
    const std::vector<uint8_t> cmd = define(c.cls, c.apd);
    cmd_work_rec_t rec = fresh(0x1au);
    void *out = nullptr;
    const uint32_t created = daemon_cntrs[kPtbCreated];
    ASSERT_EQ(vqpval_define_rsrc(&s.lc, cmd.data(), &out, &rec), c.err);
    if (c.err) {
      EXPECT_EQ(text_of(out), c.msg);
      std::free(out);
      continue;
    }
    auto *d = static_cast<vqpvd_define_t *>(out);
    // Validation stores the batch target both in its own data and in the work record, and the two
    // must agree.
    EXPECT_EQ(d->target, c.batch_target);
    EXPECT_EQ(rec.target_node, c.batch_target);
    // IW.Batched is grouped by its domain; IW.Global cannot batch defines, so its record keeps
    // 0xff.
    EXPECT_EQ(rec.grouping, c.batch_target ? 1 : 0xff);
    ASSERT_NE(d->ptb, nullptr);
    EXPECT_EQ(domains_of(d->ptb), c.domains);
    expect_block_takes_ptb(vqpfmt_define_rsrc, vqpfvd_define_rsrc, d, cmd, rec, created);
  }
}

// Defines and undefines of one domain go out as one batch carrying that domain, those of another
// domain in a block of their own.
TEST_F(Pdv, CommandsOfOneDomainShareItsBlock) {
  const vn_resource_handle_t a1 = cluster_handle(C_BATCHED, kAlphaCid);
  vn_resource_handle_t a2 = a1;
  // Another resource of the same cluster: only the third id word changes, so the cluster that
  // selects the domain stays the same.
  a2.id[2] = 6;
  struct Case {
    const char *what;
    std::vector<std::vector<uint8_t>> cmds;
    // In both cases a command for the other domain stands between the two that belong together, so
    // a batch must survive a command of another domain in the middle.
    std::vector<std::pair<uint16_t, size_t>> blocks;  // {domain, commands}, by domain
  } cases[] = {
      {"undefines",
       {by_handle(0x1bu, a1, 1), by_handle(0x1bu, cluster_handle(C_BATCHED, kBetaCid), 2),
        by_handle(0x1bu, a2, 3)},
       {{0, 2}, {1, 1}}},
      {"defines",
       {define("IW.Batched", "beta", 1), define("IW.Batched", "alpha", 2),
        define("IW.Batched", "beta", 3)},
       {{0, 1}, {1, 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Session s(22, LCCB_F_SCOPE_DM);
    s.lc.domain_info = domain.domain();
    std::vector<std::pair<uint16_t, size_t>> got;
    for (const Block &k : run(s, c.cmds)) {
      EXPECT_TRUE(k.owned);
      EXPECT_EQ(k.domains.size(), 1u);
      // A block without a domain is recorded as 0xffff, which matches no expected entry, instead
      // of reading past an empty vector.
      got.push_back({k.domains.empty() ? 0xffff : k.domains[0], k.codes.size()});
    }
    // The order in which the blocks were routed is not part of the check, so they are sorted by
    // domain.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.blocks);
    EXPECT_TRUE(replies.empty()) << (replies.empty() ? "" : replies[0].text);
    reset_recording();
  }
}

// ---- named peer domains reach the block ---------------------------------------------------------

TEST_F(Pdv, TheDomainsACommandNamesAreItsBlocksDomains) {
  // Announces a target block by the flag at offset 12 and its position at offset 28, then stores
  // the names inside it. With no names the block is still present, so the cases naming none test
  // an empty list and not a missing block.
  auto tb = [](CmdBuilder &b, uint32_t at, const std::vector<std::string> &names) {
    b.word(12, CMD_F_TARGET_BLOCK).word(28, at).names(at + 16, at + 20, names);
  };
  auto class_query = [&](std::vector<std::string> names) {
    CmdBuilder b(0x0400003au, 1, 128);
    b.str(32, "IW.Batched");
    tb(b, 64, names);
    return b.build();
  };
  auto class_action = [&](std::vector<std::string> names) {
    CmdBuilder b(0x0400003du, 2, 128);
    b.str(32, "IW.Batched").str(52, "Scan");
    tb(b, 80, names);
    return b.build();
  };
  // The ACL commands carry their names in fields of their own, without a target block, so they
  // reach the domain lookup by another path than the class query and action.
  auto get_acl = [](std::vector<std::string> names) {
    CmdBuilder b(0x04000041u, 3, 128);
    b.str(32, "IW.Batched").word(56, 3).word(60, 1).names(64, 68, names);
    return b.build();
  };
  auto set_acl = [](std::vector<std::string> names) {
    CmdBuilder b(0x04000044u, 4, 128);
    b.str(32, "IW.Batched").word(56, 3).word(64, CMD_NO_OFFSET).word(76, 1).names(80, 84, names);
    return b.build();
  };
  // Naming no domain selects all of them. The last case names beta before alpha and still expects
  // {0, 1}: the tracking block lists domains by id, not in the order given.
  struct Case {
    const char *what;
    std::vector<uint8_t> cmd;
    std::vector<uint16_t> domains;
  } cases[] = {
      {"class query naming beta", class_query({"beta"}), {1}},
      {"class query naming none", class_query({}), {0, 1}},
      {"class action naming alpha", class_action({"alpha"}), {0}},
      {"class action naming none", class_action({}), {0, 1}},
      {"class get ACL naming beta", get_acl({"beta"}), {1}},
      {"class set ACL naming alpha and beta", set_acl({"beta", "alpha"}), {0, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Session s(22, LCCB_F_SCOPE_DM);
    s.lc.domain_info = domain.domain();
    const uint32_t created = daemon_cntrs[kPtbCreated];
    std::vector<Block> got = run(s, {c.cmd});
    EXPECT_TRUE(replies.empty()) << (replies.empty() ? "" : replies[0].text);
    // One command gives one block even when it goes to two domains; the domains are entries of its
    // tracking block.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].owned);
    EXPECT_EQ(got[0].domains, c.domains);
    EXPECT_EQ(daemon_cntrs[kPtbCreated] - created, 1u);  // validation's, or the formatter's
    reset_recording();
  }
}

}  // namespace
