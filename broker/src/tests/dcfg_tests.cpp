// The daemon's domain tables across a swap: what a new table keeps of the old one, and the
// peer-domain table that would drop a live node.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "kvqd.h"
#include "kvqd_env.h"
#include "kvqd_mnpd.h"
#include "kvqd_pci_rec.h"
#include "kvqd_peer.h"
#include "kvqd_session.h"
#include "kvqd_smb.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "test_root.h"
#include "vn/di.h"

namespace {

vn::di::OwnedEntry node(uint64_t id, uint16_t number, uint16_t status = 0, std::string name = "") {
  vn::di::OwnedEntry e;
  e.node_id = id;
  e.node_number = number;
  e.node_status = status;
  e.names = {name.empty() ? "n" + std::to_string(id) : name};
  return e;
}

std::string cfg(const std::string &f) { return KvqdRootEnv::root() + "/var/vn/cfg/" + f; }

void put(const std::string &path, uint32_t type, const std::vector<vn::di::OwnedEntry> &nodes) {
  vn::di::Table t;
  t.type = type;
  for (const vn::di::OwnedEntry &e : nodes) t.add(e);
  ASSERT_EQ(vn::di::write_table_file(path, t), 0);
}

uint16_t number_of(int mode, uint64_t id) {
  return get_node_num_from_ID(domain_entry(mode), id);
}

class Dcfg : public ::testing::Test {
 protected:
  void SetUp() override {
    init_cluster_domain_info();
    ASSERT_EQ(std::system(("mkdir -p " + KvqdRootEnv::root() + "/var/vn/cfg " + KvqdRootEnv::root() +
                           "/var/vn/Dom/cfg").c_str()), 0);
  }
  void TearDown() override {
    dcfg_clear_mn_pds();
    dcfg_reset();
    kvqd_flags = 0;
  }
};

TEST_F(Dcfg, ManagedNodeKeepsItsNumberAndNewOnesTakeFreeOnes) {
  put(cfg("vnkvq.mntbl"), 1, {node(0x10, 0), node(0x11, 0), node(0x12, 0)});
  kvqd_flags = KVQD_F_DD;
  dcfg_init_dd_domain();
  ASSERT_TRUE(kvqd_flags & KVQD_F_DD);
  EXPECT_EQ(number_of(1, 0x12), 3);
  // The new file numbers 0x12 as 1 and leaves the newcomer unnumbered.
  put(cfg("vnkvq.mntbl.v2"), 1, {node(0x20, 0), node(0x12, 1)});
  EXPECT_EQ(dcfg_request(0, 0, "v2"), 0);
  EXPECT_EQ(number_of(1, 0x12), 3);
  EXPECT_EQ(number_of(1, 0x20), 1);
  EXPECT_EQ(number_of(1, 0x10), 65535) << "dropped";
  EXPECT_EQ(dcfg_request(5, 0, nullptr), 2) << "managed nodes are loaded";
}

TEST_F(Dcfg, PeerTableDroppingALiveNodeIsRefused) {
  std::strcpy(cluster_id, "Dom");
  node_ID = 0x77;
  node_number_SR = 1;
  put(KvqdRootEnv::root() + "/var/vn/Dom/cfg/vnkvq.srcntbl", 4, {node(0x77, 1), node(0x78, 2), node(0x79, 3)});
  kvqd_flags = KVQD_F_SR;
  dcfg_init_sr_domain();
  ASSERT_TRUE(kvqd_flags & KVQD_F_SR);
  EXPECT_EQ(hop_count_SR, 4);
  struct {
    uint16_t status;  // of node 0x79 before the swap
    int rc;
  } cases[] = {{0x1, 2}, {0x4, 2}, {0x2, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    node_entry(domain_entry(0), 3)->flags = c.status;  // as the peer group sets it
    put(KvqdRootEnv::root() + "/var/vn/Dom/cfg/vnkvq.srcntbl.n", 4, {node(0x77, 1), node(0x78, 2)});
    EXPECT_EQ(dcfg_request(3, 0, "n"), c.rc);
    struct stat st;
    EXPECT_EQ(stat((KvqdRootEnv::root() + "/var/vn/Dom/cfg/vnkvq.srcntbl.n").c_str(), &st) == 0, c.rc != 0);
  }
  EXPECT_EQ(number_of(0, 0x79), 65535);
  EXPECT_EQ(hop_count_SR, 3);
}

// The per-number anchors made before a swap follow a table that brings a higher number.
TEST_F(Dcfg, PeerTableWithAHigherNumberGrowsTheAnchors) {
  std::strcpy(cluster_id, "Dom");
  node_ID = 0x77;
  node_number_SR = 1;
  put(KvqdRootEnv::root() + "/var/vn/Dom/cfg/vnkvq.srcntbl", 4, {node(0x77, 1), node(0x78, 2)});
  kvqd_flags = KVQD_F_SR;
  dcfg_init_sr_domain();
  ASSERT_NE(get_pma(0, 2), nullptr);
  put(KvqdRootEnv::root() + "/var/vn/Dom/cfg/vnkvq.srcntbl.n", 4, {node(0x77, 1), node(0x78, 2), node(0x7a, 40)});
  ASSERT_EQ(dcfg_request(3, 0, "n"), 0);
  peer_msg_anchor_t *a = get_pma(0, 40);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->node, 40);
  EXPECT_EQ(get_pma(0, 2)->node, 2) << "the anchor made before the swap stays";
  free_pma_table(0);
}

}  // namespace

// Managed nodes in peer domains that a new managed-node table drops, or all of them.
TEST_F(Dcfg, DroppedManagedNodesLeaveTheirPeerDomainsFirst) {
  struct Case {
    const char *what;
    std::vector<uint64_t> kept;
    bool array_left;
  } cases[] = {
      {"one member dropped, one kept", {0x10, 0x11}, true},
      {"every member dropped", {0x10}, false},
      {"empty table", {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    put(cfg("vnkvq.mntbl"), 1, {node(0x10, 0), node(0x11, 0), node(0x12, 0)});
    kvqd_flags = KVQD_F_DD;
    dcfg_init_dd_domain();
    ASSERT_EQ(number_of(1, 0x12), 3);
    EXPECT_EQ(dcfg_add_mn_in_pd("pdx", 3, 3, 0, 0, 0x12, 0x7, 0x1), MN_PD_ONLINE | MN_PD_SELF);
    EXPECT_EQ(dcfg_add_mn_in_pd("pdx", 3, 2, 0, 0, 0x11, 0x7, 0x1), MN_PD_ONLINE | MN_PD_SELF);
    std::vector<vn::di::OwnedEntry> next;
    for (uint64_t id : c.kept) next.push_back(node(id, 0));
    put(cfg("vnkvq.mntbl.v2"), 1, next);
    EXPECT_EQ(dcfg_request(0, 0, "v2"), 0);
    EXPECT_EQ(mn_peer_entry_array != nullptr, c.array_left);
    if (c.array_left) {
      EXPECT_EQ(mn_in_peer_domains_count, 1u);
      EXPECT_EQ(mn_peer_entry_count, domain_node_count(domain_entry(1)));
      EXPECT_NE(mn_peer_entry_array[2].pd, nullptr);
    } else {
      EXPECT_EQ(mn_peer_domains, nullptr);
      EXPECT_EQ(mn_in_peer_domains_count, 0u);
    }
    dcfg_clear_mn_pds();
    dcfg_reset();
  }
}

// A node group keeps every member: one that no managed node bears yet has no entry, and takes
// its node once a managed-node table lists it.
TEST_F(Dcfg, NodeGroupKeepsMembersWithoutAManagedNode) {
  put(cfg("vnkvq.mntbl"), 1, {node(0x10, 0), node(0x11, 0)});
  vn::di::OwnedEntry g;
  g.group_name = "g1";
  g.names = {"n16", "n18", "n17"};
  put(cfg("vnkvq.ngntbl"), 2, {g});
  kvqd_flags = KVQD_F_DD;
  dcfg_init_dd_domain();
  const node_group_t *grp = get_node_group(domain_entry(1), "g1");
  ASSERT_NE(grp, nullptr);
  ASSERT_EQ(grp->count, 3u);
  EXPECT_EQ(grp->nodes[0], number_of(1, 0x10));
  EXPECT_EQ(grp->nodes[1], 0) << "no managed node is n18";
  EXPECT_EQ(grp->nodes[2], number_of(1, 0x11));
  put(cfg("vnkvq.mntbl.v2"), 1, {node(0x10, 0), node(0x11, 0), node(0x12, 0)});
  ASSERT_EQ(dcfg_request(0, 0, "v2"), 0);
  grp = get_node_group(domain_entry(1), "g1");
  ASSERT_NE(grp, nullptr);
  ASSERT_EQ(grp->count, 3u);
  EXPECT_EQ(grp->nodes[1], number_of(1, 0x12));
}

// The name a session shows for this node follows the domain's table: sessions made after it
// and those already there, clients and peers, take it again when a new table comes (the old
// table's strings are gone by then).
TEST_F(Dcfg, SessionsTakeThisNodesNameFromEachNewTable) {
  struct Case {
    const char *what;
    int mode, req;
    std::string table;
    uint32_t type, flags;
    void (*init)();
    uint32_t scope;  // of a client session; 0 none
    const char *peer_before, *peer_after;  // a peer's session: this node, none or the peer
  } cases[] = {
      {"peer domain", 0, 3, KvqdRootEnv::root() + "/var/vn/Dom/cfg/vnkvq.srcntbl", 4, KVQD_F_SR,
       dcfg_init_sr_domain, LCCB_F_SCOPE_PD, "here", "moved"},
      {"management domain", 1, 0, cfg("vnkvq.mntbl"), 1, KVQD_F_DD, dcfg_init_dd_domain,
       LCCB_F_SCOPE_DM, Unknown_Node_Name, Unknown_Node_Name},
      {"control points", 2, 2, cfg("vnkvq.mcptbl"), 3, 0, dcfg_init_mn_domain, 0, "there", "far"},
  };
  std::strcpy(cluster_id, "Dom");
  std::strcpy(cluster_name, "Dom");
  node_ID = 0x77;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto table = [&](const std::string &path, const char *here, const char *there) {
      std::vector<vn::di::OwnedEntry> t{node(0x78, 2, 0, there)};
      if (c.mode != 2) t.insert(t.begin(), node(0x77, 1, 0, here));
      put(path, c.type, t);
    };
    table(c.table, "here", "there");
    kvqd_flags = c.flags;
    c.init();
    log_conn_cb_t client{};
    client.eye_catcher = LCCB_EYE;
    client.socket = 5;
    client.domain_info = &cluster_domain_info[c.mode];
    if (c.scope) {
      EXPECT_STREQ(scope_node_name(c.scope), "here");
      client.node_name = scope_node_name(c.scope);
      client.index = save_ptr_get_index(&idxctrl_log_conn_cb, &client);
    }
    log_conn_cb_t *peer = pci_peer_conn(c.mode, 2);
    ASSERT_NE(peer, nullptr);
    EXPECT_STREQ(peer->node_name, c.peer_before);
    table(c.table + ".n", "moved", "far");
    EXPECT_EQ(dcfg_request(c.req, 0, "n"), 0);
    if (c.scope) {
      EXPECT_STREQ(scope_node_name(c.scope), "moved");
      EXPECT_STREQ(client.node_name, "moved");
      remove_ptr_for_index(&idxctrl_log_conn_cb, client.index);
    }
    EXPECT_STREQ(peer->node_name, c.peer_after);
    pci_peer_conn_reset(nullptr);
    dcfg_reset();
    init_cluster_domain_info();
  }
  EXPECT_STREQ(scope_node_name(LCCB_F_SCOPE_PD), "Unknown_Node_Name") << "no table";
  cluster_name[0] = 0;
}
