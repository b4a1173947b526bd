// Peers coming and going and the management-domain notifications, over a small double of the
// messaging library: which servers hear a managed node's peer domain and how often, the states
// and packing of kinds 5 and 6, the server's records from them (joining, offline, leaving), the
// code level of kind 7, a lost node recovered only once its last block settled, a connection
// closed mid-fetch, and the servers' domain carried by the send pass. The notifications are
// built here from the wire layout, independently of the code under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd_cmdsend.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_sched.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"
#include "peer_double.h"
#include "kvqd.h"
#include "kvqd_domain.h"
#include "kvqd_env.h"
#include "kvqd_gsi.h"
#include "kvqd_mnpd.h"
#include "kvqd_pcdef.h"
#include "kvqd_pci.h"
#include "kvqd_pci_rec.h"
#include "kvqd_peer.h"
#include "kvqd_peer_wire.h"
#include "block_kit.h"
#include "pci_kit.h"
#include "prm_double.h"
#include "kvqd_platform.h"
#include "kvqd_reg.h"
#include "kvqd_smb.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "test_root.h"
#include "vn/bytes.h"
#include "vn/di.h"

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// ---- the library's double, with the calls recovery makes recorded ---------------------------

struct Lib : prmdbl::Library {
  // Both lists keep the tokens in the order of the calls, so a test can check which node was
  // recovered or suspended and how many times.
  std::vector<uint32_t> recovered, suspended;
  uint16_t level[2][16] = {};  // what PrmDRCGetRemoteToken tells, by DD/MN and node
};
// The callbacks below capture nothing and reach the running fixture's double through this pointer.
// Both fixtures set it first in SetUp and null it last in TearDown, so a callback that reads it
// may run only between the two.
Lib *lib;

// The three entries are assigned after prmdbl::install, so they stand whatever that call puts into
// pci_prm. A fixture must set lib beforehand, because it is dereferenced here at once.
void install_lib() {
  prmdbl::install(*lib);
  pci_prm.remote_token = [](uint32_t token, void *info) {
    // A token carries the node number in its low 16 bits and the domain as a flag above them. For
    // example 1 | PRM_TOKEN_MN reads level[1][1], while node 16 or more would run past the row and
    // is answered with -1.
    const int d = (token & PRM_TOKEN_DD) ? 0 : 1;
    const uint32_t n = token & 0xFFFFu;
    if (n >= 16) return -1;
    std::memcpy(info, &lib->level[d][n], 2);
    return 0;
  };
  pci_prm.node_recovered = [](uint32_t token) {
    lib->recovered.push_back(token);
    return 0;
  };
  pci_prm.suspend = [](uint32_t token) {
    lib->suspended.push_back(token);
    return 0;
  };
}

std::string cfg(const std::string &f) { return KvqdRootEnv::root() + "/var/vn/cfg/" + f; }

// The table entry gets the same node_flevel of 16 for every node. Tests vary the level through
// Lib::level instead, which remote_token reports. The address is derived from the id, so different
// ids get different addresses.
vn::di::OwnedEntry node(uint64_t id, const std::string &name) {
  vn::di::OwnedEntry e;
  e.node_id = id;
  e.node_flevel = 16;
  e.names = {name};
  e.addrs = {0x0A000000u + static_cast<uint32_t>(id)};
  return e;
}

template <typename T>
T at(const std::vector<uint8_t> &b, size_t off) {
  // Offsets count from the start of the packet, header included. The payload begins at byte 48, so
  // a payload field at offset 2 is read at 50.
  T v{};
  vn::Reader(b, vn::host_order()).peek_at(off, v);
  return v;
}

// A packet of a notification as a managed node sends it: state, count, name length, name
// offset, (kind 6: level, zero), domain id, ids (one zero slot for none), name.
std::vector<uint8_t> pd_packet(uint8_t kind, uint16_t no, uint16_t count, uint16_t state, const std::string &name,
                               uint64_t pd, const std::vector<uint64_t> &ids, uint32_t level = 0) {
  vn::Writer w(vn::host_order());
  // At least one identifier slot is written even when ids is empty, while the count field still
  // says 0. The name offset counts from the payload, not the packet: for kind 6 with three ids it
  // is 24 + 8 * 3 = 48, and "pdA" with its NUL ends the payload at 52.
  const size_t fixed = kind == 6 ? 24 : 16, slots = std::max<size_t>(ids.size(), 1);
  const uint16_t nlen = name.empty() ? 0 : static_cast<uint16_t>(name.size() + 1);
  w.u16(state).u16(static_cast<uint16_t>(ids.size())).u16(nlen).u16(static_cast<uint16_t>(fixed + 8 * slots));
  if (kind == 6) w.u32(level).u32(0);
  w.u64(pd);
  for (size_t k = 0; k < slots; ++k) w.u64(k < ids.size() ? ids[k] : 0);
  if (nlen) w.str(name).u8(0);
  return prmdbl::packet(kind, no, count, w.data().data(), w.size(), 5, 1);
}

// The code under test keeps its state in globals, so this fixture builds and clears them around
// each test. Tests that loop over cases also call SetUp and TearDown by hand for each row. SetUp
// must therefore stand being run twice in a row, and TearDown being run again when everything is
// already gone and lib is null.
class Prec : public ::testing::Test {
 public:
  Lib fake;
  cmdtest::TestDomain sr;
  // The peer domain's entries point into these strings, so they must stay unchanged for as long as
  // the domain is installed.
  std::vector<std::string> names;

  // The configuration directory is emptied so that no node table from an earlier test can be read.
  // The flags are assigned rather than added to, which drops the roles a former test had set. The
  // recovery hook is what leads from a lost-node event to the recovery these tests count.
  void SetUp() override {
    lib = &fake;
    pci_reset();
    pcdef_reset();
    install_lib();
    init_cluster_domain_info();
    ASSERT_EQ(std::system(("rm -rf " + KvqdRootEnv::root() + "/var/vn && mkdir -p " + KvqdRootEnv::root() +
                           "/var/vn/cfg " + KvqdRootEnv::root() + "/var/vn/IW/run/vq")
                              .c_str()),
              0);
    kvqd_flags = KVQD_F_DMSG_DISABLED;
    pci_recovery_hook = pci_recovery_due;
  }
  // Whatever a test left queued is sent and settled first, while the node tables and the double
  // are still in place. The domain tables are freed after that, for index 0 (the peer domain), 1
  // (managed nodes) and 2 (servers), and the double is removed near the end.
  void TearDown() override {
    pci_send_to_node();
    settle(PRM_STATUS_DELIVERED);
    for (uint32_t d = 0; d < 3; ++d) free_pma_table(d);
    dcfg_clear_mn_pds();
    pcdef_reset();
    cluster_domain_info[0].nodes_by_number = nullptr;  // the kit's, not the tables'
    dcfg_reset();  // before the domain records are cleared: it frees the tables' node maps
    cmdtest::clear_domain_state();
    kvqd_flags = 0;
    std::memset(cluster_name, 0, sizeof cluster_name);
    internal_cluster_id = offline_internal_cluster_id = 0;
    vorn_active_version = 0;
    pci_reset();
    prmdbl::uninstall();
    lib = nullptr;
  }
  // The servers of this managed node (their levels as the library reports them).
  void servers(const std::vector<uint16_t> &levels) {
    // Server i + 1 gets the name s(i+1), the id 0x500 + i + 1 and its level in fake.level[1][i +
    // 1], so levels {15, 12} make s1 with id 0x501 at level 15. The level row has 16 places and
    // place 0 is unused, which limits a test to 15 servers. The table travels through the file, so
    // it is written before the domain is initialised.
    vn::di::Table t;
    t.type = vn::di::kControlPoints;
    for (size_t i = 0; i < levels.size(); ++i) {
      t.add(node(0x500 + i + 1, std::string("s").append(std::to_string(i + 1))));
      fake.level[1][i + 1] = levels[i];
    }
    ASSERT_EQ(vn::di::write_table_file(cfg("vnkvq.mcptbl"), t), 0);
    kvqd_flags |= KVQD_F_MN;
    dcfg_init_mn_domain();
    pci_init_prm_DM();
  }
  // The managed nodes of this server, m1..mN at the given levels.
  void managed(const std::vector<uint16_t> &levels) {
    // This mirrors servers() for the other side: ids start at 0x101, the levels go to row 0, and
    // the role flag is KVQD_F_DD. The same limit of 15 nodes holds.
    vn::di::Table t;
    t.type = vn::di::kManagedNodes;
    for (size_t i = 0; i < levels.size(); ++i) {
      t.add(node(0x100 + i + 1, std::string("m").append(std::to_string(i + 1))));
      fake.level[0][i + 1] = levels[i];
    }
    ASSERT_EQ(vn::di::write_table_file(cfg("vnkvq.mntbl"), t), 0);
    kvqd_flags |= KVQD_F_DD;
    dcfg_init_dd_domain();
    pci_init_prm_DM();
  }
  // This node in an online peer domain "pdX" of `count` nodes, itself node 1.
  void in_peer_domain(uint16_t count, bool online = true) {
    // The names are indexed by node number with place 0 as filler. They are all pushed before the
    // first c_str() is taken, because a later push_back could move the strings and leave the
    // entries with dangling pointers.
    names.clear();
    for (uint16_t n = 0; n <= count; ++n) names.push_back(std::string("p").append(std::to_string(n)));
    std::vector<node_ID_info_t> entries;
    for (uint16_t n = 1; n <= count; ++n)
      entries.push_back({0x900000000ull + n, nullptr, NT_SR_CLUSTER_NODE, n, NODE_F_UP, 16, names[n].c_str()});
    sr.install(0, NT_SR_CLUSTER_NODE, count + 1u, std::move(entries));
    node_ID = 0x900000001ull;
    std::snprintf(cluster_name, sizeof cluster_name, "pdX");
    std::snprintf(offline_cluster_name, sizeof offline_cluster_name, "pdX");
    internal_cluster_id = offline_internal_cluster_id = 0xC1C1C1C100000001ull;
    // Without the online flag the node still has its peer domain's name and identifier, but the
    // domain counts as offline. That is the case reported as state 2.
    kvqd_flags |= KVQD_F_SR | (online ? KVQD_F_PD_ONLINE : 0);
  }
  void event(int domain, uint16_t n, int reason) {
    // Domain 1 becomes a managed-node token and any other value a server token, so this helper
    // cannot raise an event in the peer domain, index 0.
    prm_callback(n | (domain == 1 ? PRM_TOKEN_DD : PRM_TOKEN_MN), nullptr, PRM_STATUS_NODE_EVENT, reason, 0);
  }
  node_ID_info_t *entry(int domain, uint16_t n) { return node_entry(domain_entry(domain), n); }
  // What left for the servers since the last call, by kind and node.
  struct Msg {
    uint16_t node;
    uint8_t kind;
    std::vector<std::vector<uint8_t>> packets;
  };
  // Runs the send pass, groups the packets into messages and then settles them as delivered, so
  // that nothing stays in flight for the next call. The packet number at byte 20 starts at 1 for
  // each message, and any higher number is appended to the message before it. This relies on the
  // packets of one message leaving one after another.
  std::vector<Msg> sent() {
    pci_send_to_node();
    std::vector<Msg> m;
    for (const prmdbl::Out &o : fake.out) {
      const uint16_t no = at<uint16_t>(o.bytes, 20);
      if (no == 1 || m.empty()) m.push_back({static_cast<uint16_t>(o.token & 0xFFFF), o.bytes[3], {}});
      m.back().packets.push_back(o.bytes);
    }
    settle(PRM_STATUS_DELIVERED);
    return m;
  }
  // By default every block in flight is settled. A count of 1 lets a test step through them and
  // look at the state between two settlements.
  void settle(int status, size_t count = SIZE_MAX) { prmdbl::settle(status, PRM_RSN_FINAL, count); }
  // The kind is taken from the first packet's header, so the list must not be empty. In these
  // tests 0 means the message was accepted or quietly ignored, and 1 that it was refused.
  int receive(uint16_t from, Packets p, int domain = 1) {
    const uint32_t token = from | (domain == 1 ? PRM_TOKEN_DD : PRM_TOKEN_MN);
    (void)token;
    return pci_rec_receive(p[0][3], from, domain, p, 0);
  }
  // A missing array, a number beyond it and an entry without a peer domain all give null, so tests
  // treat each of them as "no record".
  const mn_peer_entry_t *record(uint16_t n) const {
    return mn_peer_entry_array && n < mn_peer_entry_count && mn_peer_entry_array[n].pd ? &mn_peer_entry_array[n]
                                                                                        : nullptr;
  }
};

// ---- the managed node's side ----------------------------------------------------------------------

TEST_F(Prec, ServersHearThePeerDomainAsTheirLevelsAsk) {
  in_peer_domain(3);
  // s1 level 15, s2 12, s3 16, s4 8, s5 7, s6 5.
  servers({15, 12, 16, 8, 7, 5});
  for (uint16_t n = 1; n <= 6; ++n) event(2, n, PRM_RSN_REACHABLE);
  std::vector<Msg> first = sent();
  // Both triggers run before a single send pass. A server that follows changes must get two
  // separate notifications, which shows that queued ones are not merged into one.
  for (int trigger = 0; trigger < 2; ++trigger) pci_send_mn_pd_notification(0);
  std::vector<Msg> again = sent();
  // Levels 15 and 16 get the full list at the reachable event and then one notification for each
  // trigger. Level 12 gets the full list once and no repeats. Level 8 gets a kind 6 and level 7 a
  // kind 5, both with state 0 and no ids, and level 5 gets neither kind.
  struct Case {
    uint16_t server;
    uint8_t kind;      // of the notification at the reachable event, 0 none
    uint16_t state;
    uint16_t ids;      // in its first packet
    size_t repeated;   // notifications of the two later triggers
  } cases[] = {
      {1, 6, 1, 3, 2}, {2, 6, 1, 3, 0}, {3, 6, 1, 3, 2}, {4, 6, 0, 0, 0}, {5, 5, 0, 0, 0}, {6, 0, 0, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE("server s" + std::to_string(k.server));
    size_t seen = 0;
    for (const Msg &m : first) {
      if (m.node != k.server || (m.kind != 5 && m.kind != 6)) continue;
      ++seen;
      EXPECT_EQ(m.kind, k.kind);
      EXPECT_EQ(at<uint16_t>(m.packets[0], 48), k.state);
      EXPECT_EQ(at<uint16_t>(m.packets[0], 50), k.ids);
      // The domain identifier is read at payload offset 16 because kind 6 puts the level and a
      // zero word between the common 8 bytes and the identifier. The first node id follows at 24.
      if (k.kind == 6) {
        EXPECT_EQ(at<uint64_t>(m.packets[0], 48 + 16), k.state ? 0xC1C1C1C100000001ull : 0u);
      }
    }
    EXPECT_EQ(seen, k.kind ? 1u : 0u);
    size_t repeats = 0;
    for (const Msg &m : again)
      if (m.node == k.server && (m.kind == 5 || m.kind == 6)) {
        ++repeats;
        EXPECT_EQ(at<uint16_t>(m.packets[0], 50), 1u) << "a server already told gets our own id";
        EXPECT_EQ(at<uint64_t>(m.packets[0], 48 + 24), node_ID);
      }
    EXPECT_EQ(repeats, k.repeated);
  }
  // s2 lost and back: told once more, in full.
  event(2, 2, PRM_RSN_LOST);
  event(2, 2, PRM_RSN_REACHABLE);
  // The reachable event alone already queues the full notification. The trigger after it must add
  // nothing for a level 12 server, so the count below stays at 1 and the three ids show that the
  // loss made the server count as not yet told.
  pci_send_mn_pd_notification(0);
  size_t to_s2 = 0;
  for (const Msg &m : sent())
    if (m.node == 2 && m.kind == 6) {
      ++to_s2;
      EXPECT_EQ(at<uint16_t>(m.packets[0], 50), 3u);
    }
  EXPECT_EQ(to_s2, 1u);
}

TEST_F(Prec, TheNotificationsStateFollowsThePeerDomain) {
  // The 1200-node row follows from the payload limit of 4024 bytes: 24 fixed bytes and 4 for the
  // name leave 3996, which holds 499 ids of 8 bytes. The packets then carry 499, 499 and 202 ids,
  // three in all.
  struct Case {
    const char *what;
    int domain;  // 0 none, 1 online, 2 offline
    uint16_t nodes;
    uint16_t state;
    size_t packets;
    uint16_t ids_first;
  } cases[] = {
      {"in no peer domain", 0, 0, 0, 1, 0},
      {"online: every member", 1, 3, 1, 1, 3},
      {"offline: its own id", 2, 3, 2, 1, 1},
      {"online in a domain of 1200 nodes: spread over packets", 1, 1200, 1, 3, 499},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Each row needs a fresh set of globals, since the peer domain and the servers' table of the
    // row before would otherwise still be in force.
    SetUp();
    if (k.domain) in_peer_domain(k.nodes, k.domain == 1);
    servers({16});
    event(2, 1, PRM_RSN_REACHABLE);
    std::vector<Msg> m = sent();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0].kind, 6);
    ASSERT_EQ(m[0].packets.size(), k.packets);
    EXPECT_EQ(at<uint16_t>(m[0].packets[0], 48), k.state);
    EXPECT_EQ(at<uint16_t>(m[0].packets[0], 50), k.ids_first);
    size_t ids = 0;
    for (const auto &p : m[0].packets) {
      ids += at<uint16_t>(p, 50);
      EXPECT_LE(p.size(), 48u + 4024u);
      // State and name are checked in every packet and not just the first, because each one
      // repeats the fixed part and the name. The name offset is relative to the payload, hence the
      // added 48.
      if (k.state) {
        EXPECT_EQ(at<uint16_t>(p, 52), 4u) << "the name \"pdX\" with its NUL";
        const uint16_t off = at<uint16_t>(p, 54);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.data()) + 48 + off), "pdX");
      }
    }
    // The sum over the packets shows that no id is lost or doubled where the list is split. An
    // offline domain contributes the node's own id, and no domain contributes none.
    EXPECT_EQ(ids, k.state == 1 ? k.nodes : k.state == 2 ? 1u : 0u);
    TearDown();
  }
}

TEST_F(Prec, MessagesToTheServersLeaveThroughTheSendPass) {
  servers({16});
  event(2, 1, PRM_RSN_REACHABLE);
  // This takes away the notifications queued by the reachable event, so the answer to the fetch is
  // the one packet found further down.
  sent();
  // A fetch request from the server for a class this node does not have: answered not found.
  vn::Writer w(vn::host_order());
  // The 10 is the length of the class name with its NUL: nine characters and one more.
  w.u32(77).u32(3).u16(10).u16(0).str("VN.Absent").u8(0);
  const std::vector<uint8_t> b = prmdbl::packet(9, 1, 1, w.data().data(), w.size(), 4);
  Packets p{b};
  EXPECT_EQ(pcdef_receive(9, 1, 2, p, 0), 0);
  // Receiving the request just queues the answer, and a packet appears after the send pass.
  // Nothing is settled between the two passes of this test, so the output grows from one packet to
  // two.
  pci_send_to_node();
  ASSERT_EQ(fake.out.size(), 1u);
  EXPECT_EQ(fake.out[0].token, 1u | PRM_TOKEN_MN);
  EXPECT_EQ(fake.out[0].bytes[3], 10);
  EXPECT_EQ(pcdef_stats.unsent, 0u);
  pci_send_vrmf_notification();
  pci_send_to_node();
  ASSERT_EQ(fake.out.size(), 2u);
  EXPECT_EQ(fake.out[1].bytes[3], 7);
}

// ---- the server's side ------------------------------------------------------------------------------

TEST_F(Prec, NotificationsMakeTheManagedNodesRecords) {
  managed({16, 16, 16, 8});
  for (uint16_t n = 1; n <= 4; ++n) event(1, n, PRM_RSN_REACHABLE);
  EXPECT_TRUE(entry(1, 1)->flags & PCI_NF_WAITING) << "above level 8: waits for its notification";
  EXPECT_TRUE(entry(1, 4)->flags & PCI_NF_UP) << "level 8: up at once";
  const uint64_t m1 = 0x101, m2 = 0x102, stranger = 0x777;
  // The steps build on each other: each one starts from the records the former left, so their
  // order matters. After the first, m2 stands as offline although m1's message says online,
  // because it was merely named by m1. It turns online when it reports itself. The stranger is in
  // no table and gets no record.
  struct Step {
    const char *what;
    uint16_t from;
    Packets packets;
    int rc;
    // expected afterwards: m1's and m2's membership (0 none, 1 online, 2 offline), domains
    int m1, m2;
    uint32_t domains;
  } steps[] = {
      {"m1 joins pdA with m2 and a stranger", 1, {pd_packet(6, 1, 1, 1, "pdA", 0xAA, {m1, m2, stranger}, 0x02040500)}, 0,
       1, 2, 1},
      {"the same again changes nothing", 1, {pd_packet(6, 1, 1, 1, "pdA", 0xAA, {m1})}, 0, 1, 2, 1},
      {"m1's domain goes offline", 1, {pd_packet(5, 1, 1, 2, "pdA", 0xAA, {m1})}, 0, 2, 2, 1},
      {"a state 2 in a message of two packets stops", 1,
       {pd_packet(6, 1, 2, 2, "pdA", 0xAA, {m1}), pd_packet(6, 2, 2, 1, "pdA", 0xAA, {m1})}, 0, 2, 2, 1},
      {"m1 leaves its peer domain", 1, {pd_packet(5, 1, 1, 0, "", 0, {})}, 0, 0, 2, 1},
      {"m2 reports itself in pdB", 2, {pd_packet(6, 1, 1, 1, "pdB", 0xBB, {m2})}, 0, 0, 1, 1},
      {"a name past the payload is dropped", 2, {[&] {
         std::vector<uint8_t> b = pd_packet(5, 1, 1, 1, "pdC", 0xCC, {m2});
         // The name should start at payload offset 16 + 8 = 24, in a payload of 28 bytes. With
         // this byte changed the offset is at least 240 in either byte order, so it points beyond
         // the end.
         b[48 + 6] = 0xF0;
         return b;
       }()},
       1, 0, 1, 1},
      {"a count beyond the identifiers is dropped", 2, {[&] {
         std::vector<uint8_t> b = pd_packet(5, 1, 1, 1, "pdC", 0xCC, {m2});
         // The count grows from 1 to at least 64 while the payload still has one slot. Trusting it
         // would read 512 bytes of identifiers or more from a payload of 28.
         b[48 + 2] = 0x40;
         return b;
       }()},
       1, 0, 1, 1},
      {"level 8 is not heard", 4, {pd_packet(5, 1, 1, 1, "pdC", 0xCC, {0x104})}, 0, 0, 1, 1},
      {"from a server's domain: refused", 3, {pd_packet(5, 1, 1, 1, "pdC", 0xCC, {0x103})}, 1, 0, 1, 1},
  };
  for (Step &s : steps) {
    SCOPED_TRACE(s.what);
    // The sending domain is picked from the row's text: a description containing "server" is
    // delivered from domain 2. A new row for a managed node must therefore avoid that word.
    const int domain = std::string(s.what).find("server") != std::string::npos ? 2 : 1;
    EXPECT_EQ(receive(s.from, s.packets, domain), s.rc);
    auto state = [&](uint16_t n) {
      // Bit 0x8000 of member marks a node that counts as offline in its peer domain, and a node
      // without a record is in none.
      const mn_peer_entry_t *r = record(n);
      return !r ? 0 : (r->member & 0x8000) ? 2 : 1;
    };
    EXPECT_EQ(state(1), s.m1);
    EXPECT_EQ(state(2), s.m2);
    // When m2 moves from pdA to pdB the count stays at 1, so the old domain must go in the same
    // step that adds the new one.
    EXPECT_EQ(mn_peer_domains_count, s.domains);
  }
  EXPECT_TRUE(entry(1, 1)->flags & PCI_NF_UP) << "up once its notification came";
  EXPECT_FALSE(entry(1, 3)->flags & PCI_NF_UP) << "m3 sent nothing yet";
  // pdA went with m1 (its only member of its own); m2's pdB stays.
  ASSERT_NE(record(2), nullptr);
  EXPECT_STREQ(record(2)->pd->name, "pdB");
}

TEST_F(Prec, TheCodeLevelOfAManagedPeerDomainOnlyRises) {
  managed({16, 16});
  event(1, 1, PRM_RSN_REACHABLE);
  ASSERT_EQ(receive(1, {pd_packet(6, 1, 1, 1, "pdA", 0xAA, {0x101}, 0x02040200)}), 0);
  ASSERT_NE(record(1), nullptr);
  // The pointer is kept across the later messages, so the test also relies on the domain block
  // being updated in place rather than replaced.
  mn_pd_blk_t *pd = record(1)->pd;
  EXPECT_EQ(pd->vrmf, 0x02040200u);
  EXPECT_EQ(pd->dfl, 12);
  // The payload is the level in 4 bytes followed by 12 zero bytes, 16 in total.
  auto level = [](uint32_t vrmf) {
    vn::Writer w(vn::host_order());
    w.u32(vrmf).zeros(12);
    const std::vector<uint8_t> b = prmdbl::packet(7, 1, 1, w.data().data(), w.size(), 8);
    return Packets{b};
  };
  // The order of the rows matters: the lower level has to arrive after the raise, or keeping the
  // higher one would not be tested. The derived dfl moves with vrmf, from 12 at 0x02040200 to 16
  // at 0x02040700.
  struct Case {
    const char *what;
    uint32_t vrmf;
    uint32_t want_vrmf;
    uint16_t want_dfl;
  } cases[] = {
      {"higher: raised", 0x02040700, 0x02040700, 16},
      {"lower: kept", 0x02040000, 0x02040700, 16},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(receive(1, level(k.vrmf)), 0);
    EXPECT_EQ(pd->vrmf, k.want_vrmf);
    EXPECT_EQ(pd->dfl, k.want_dfl);
  }
  EXPECT_EQ(receive(2, level(0x03000000)), 0) << "m2 has no record: nothing to raise";
  // The level inside is higher than the stored one, so an accepted message would show. Just 8 of
  // the 16 payload bytes are left and header byte 24 is set to 8 as well. The message is refused
  // and the stored level stays.
  Packets short_one = level(0x03000000);
  short_one[0].resize(48 + 8);
  short_one[0][24] = 8;
  EXPECT_EQ(receive(1, short_one), 1);
  EXPECT_EQ(pd->vrmf, 0x02040700u);
}

// ---- nodes lost --------------------------------------------------------------------------------------

TEST_F(Prec, ALostNodeIsRecoveredOnlyOnceItsLastBlockSettled) {
  struct Case {
    const char *what;
    int reason;
    bool suspended;
  } cases[] = {
      {"lost", PRM_RSN_LOST, false},
      {"lost for its key: suspended after the recovery", PRM_RSN_LOST_SUSPEND, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // The double still holds the tokens recorded for the row before. It is replaced before SetUp
    // installs it again, so the lists compared below belong to this row alone.
    fake = Lib{};
    SetUp();
    servers({16});
    event(2, 1, PRM_RSN_REACHABLE);
    sent();
    // Three separate messages give three blocks in flight. Recovery must wait for the last of
    // them, since each settlement still refers to the lost node.
    for (int i = 0; i < 3; ++i) pci_queue_message(2, 1, 7, {std::vector<uint8_t>(16)}, false, false);
    pci_send_to_node();
    ASSERT_EQ(fake.out.size(), 3u);
    EXPECT_EQ(pci_unsettled(2, 1), 3u);
    // The statistics are compared with this earlier value, so the test does not depend on what ran
    // before.
    const uint32_t before = pci_rec_stats.recoveries;
    event(2, 1, k.reason);
    EXPECT_TRUE(entry(2, 1)->flags & PCI_NF_RECOVERY);
    // The first two failures leave one block unsettled and must start nothing, neither a recovery
    // nor a suspension. The third one, after the loop, starts both where the reason asks for it.
    for (size_t i = 0; i < 2; ++i) {
      settle(PRM_STATUS_FAILED, 1);
      EXPECT_EQ(pci_rec_stats.recoveries, before) << "a block is still unsettled";
      EXPECT_TRUE(fake.suspended.empty());
    }
    settle(PRM_STATUS_FAILED, 1);
    EXPECT_EQ(pci_rec_stats.recoveries, before + 1);
    EXPECT_EQ(fake.recovered, std::vector<uint32_t>{1u | PRM_TOKEN_MN});
    EXPECT_EQ(fake.suspended.size(), k.suspended ? 1u : 0u);
    EXPECT_FALSE(entry(2, 1)->flags & (PCI_NF_RECOVERY | PCI_NF_SUSPEND_DUE));
    TearDown();
  }
}

TEST_F(Prec, AConnectionClosedMidFetchMovesTheClassToItsNextOffer) {
  managed({16, 16});
  for (uint16_t n = 1; n <= 2; ++n) event(1, n, PRM_RSN_REACHABLE);
  // It is static so that the hook, which captures nothing, can reach it. For the same reason it
  // outlives the test and is cleared before use.
  static std::vector<std::pair<uint16_t, uint8_t>> asked;
  asked.clear();
  pcdef_send_hook = [](int, uint16_t n, uint8_t kind, Packets &, bool) { asked.push_back({n, kind}); };
  auto offer = [](uint16_t from, uint32_t version) {
    vn::Writer w(vn::host_order()), names(vn::host_order());
    w.u16(1).u16(16).u32(90).u32(version).u16(0).u16(10);
    w.str("VN.Remote").u8(0);
    const std::vector<uint8_t> b = prmdbl::packet(8, 1, 1, w.data().data(), w.size(), 3);
    Packets p{b};
    return pcdef_receive(8, from, 1, p, 0);
  };
  // Version 7 from m1 is asked for at once with kind 9. The later offer of version 5 from m2
  // causes no second request and is kept as the fallback, which the loss of m1 then brings into
  // use.
  ASSERT_EQ(offer(1, 7), 0);
  ASSERT_EQ(offer(2, 5), 0);
  ASSERT_EQ(asked, (std::vector<std::pair<uint16_t, uint8_t>>{{1, 9}})) << "the best offer is asked";
  ASSERT_NE(pci_peer_conn_find(1, 1), nullptr);
  event(1, 1, PRM_RSN_LOST);
  EXPECT_EQ(pci_peer_conn_find(1, 1), nullptr) << "its connection went";
  EXPECT_EQ(asked, (std::vector<std::pair<uint16_t, uint8_t>>{{1, 9}, {2, 9}})) << "the next offer is asked";
}

TEST_F(Prec, EventsOfNodesOutsideTheTablesAreDropped) {
  managed({16});
  const uint32_t before = pci_rec_stats.dropped;
  // With one managed node the only valid number is 1. Number 9 lies beyond the table and 0 belongs
  // to no node, and each of the two events adds one to the dropped count.
  event(1, 9, PRM_RSN_REACHABLE);
  event(1, 0, PRM_RSN_LOST);
  EXPECT_EQ(pci_rec_stats.dropped, before + 2);
  event(1, 1, PRM_RSN_REACHABLE);
  event(1, 1, PRM_RSN_REACHABLE);
  EXPECT_EQ(domain_entry(1)->nodes_up, 1u) << "reachable twice counts once";
}


// ---- commands outstanding at a lost node ------------------------------------------------------

class PrecCommands : public pcikit::Fixture {
 public:
  Lib fake;

  // lib must point at this fixture's double before install_lib dereferences it, and the peer
  // domain is set up last, once the library double is in place.
  void SetUp() override {
    lib = &fake;
    pci_reset();
    install_lib();
    wire();
    peer_domain(4, 2);
  }
  void TearDown() override {
    unwire();
    lib = nullptr;
  }
  cmd_trkng_blk_t *block(uint16_t to) {
    cmd_trkng_blk_t *c = peerdbl::make_block(&session.lc, SCOPE_PD | RT_NODES, 64, 1, 9, CTB_GENUS_DIRECT);
    c->flags |= CTB_F_SINGLE_NODE;
    // The pointer field carries the target's node number itself, as CTB_F_SINGLE_NODE tells. It is
    // no address and must not be dereferenced or freed.
    c->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(to));
    return made(c);
  }
  // A class-level registration of the session that went to `node` (as routing leaves it).
  cmd_trkng_blk_t *registration(uint16_t node) {
    cmd_trkng_blk_t *c = peerdbl::make_block(&session.lc, SCOPE_PD | RT_NODES | CTB_F_CLASS_LEVEL, 64, 1, 4,
                                             CTB_GENUS_EVENT_REG);
    block_kit::record_registration(&session.lc, c);
    // The node is entered in the registration's map by hand. Recovery finds the affected
    // registrations by this map, so without the entry the loss of the node would go unnoticed.
    add_node_to_reg_nlm(&static_cast<event_reg_t *>(c->genus_blk)->nodes, node, ER_F_TARGETS);
    regs.push_back(c);
    return made(c);
  }
  std::vector<cmd_trkng_blk_t *> regs;
  void drop_registrations() {
    for (cmd_trkng_blk_t *c : regs)
      if (live(c)) block_kit::drop_registration(c);
    regs.clear();
  }
};

TEST_F(PrecCommands, ARegistrationThatWentToTheLostNodeHearsItLeft) {
  cmd_trkng_blk_t *there = registration(3), *elsewhere = registration(4);
  const size_t before = cmdtest::replies.size();
  pci_peer_recovery(0, 3, 0);
  ASSERT_EQ(cmdtest::replies.size(), before + 1) << "one node-left event, for the registration that went there";
  EXPECT_EQ(cmdtest::replies.back().error, 0x40011u);
  EXPECT_NE(cmdtest::replies.back().text.find("n3"), std::string::npos) << cmdtest::replies.back().text;
  auto *er = static_cast<event_reg_t *>(there->genus_blk);
  EXPECT_FALSE(check_node_in_reg_nlm(&er->nodes, 3, ER_F_TARGETS)) << "out of its node map";
  EXPECT_TRUE(check_node_in_reg_nlm(&static_cast<event_reg_t *>(elsewhere->genus_blk)->nodes, 4, ER_F_TARGETS));
  drop_registrations();
}

TEST_F(PrecCommands, ALostNodesDeliveredCommandsAreAnsweredAndInFlightOnesLeftToSettlement) {
  // The three commands leave in this order, so out[0] belongs to delivered and out[1] to
  // in_flight. The two to node 3 differ just in whether their packet has been acknowledged when
  // recovery runs.
  cmd_trkng_blk_t *delivered = block(3), *in_flight = block(3), *elsewhere = block(4);
  peerdbl::send_blocks({delivered, in_flight, elsewhere});
  pci_send_to_node();
  ASSERT_EQ(fake.out.size(), 3u);
  // The first packet (to node 3) is acknowledged; its command awaits node 3's answer.
  prm_callback(fake.out[0].token, fake.out[0].tag, PRM_STATUS_DELIVERED, 0, 0);
  ASSERT_TRUE(live(delivered));
  const uint32_t skipped = pci_rec_stats.unsettled_skipped;
  pci_peer_recovery(0, 3, 0);
  ASSERT_EQ(cmdtest::replies.size(), 1u) << "only the delivered command is answered now";
  EXPECT_EQ(cmdtest::replies[0].error, 0x40007u);
  EXPECT_EQ(cmdtest::replies[0].text, "[155] n3");
  EXPECT_FALSE(live(delivered));
  EXPECT_TRUE(live(in_flight));
  EXPECT_TRUE(live(elsewhere)) << "node 4's command is not node 3's";
  EXPECT_EQ(pci_rec_stats.unsettled_skipped, skipped + 1);
  // The packet in flight fails once node 3 is down: answered once, by its settlement.
  node_entry(domain_entry(0), 3)->flags = 0;
  prm_callback(fake.out[1].token, fake.out[1].tag, PRM_STATUS_FAILED, PRM_RSN_FINAL, 0);
  ASSERT_EQ(cmdtest::replies.size(), 2u);
  EXPECT_FALSE(live(in_flight));
  pci_peer_recovery(0, 3, 0);
  EXPECT_EQ(cmdtest::replies.size(), 2u) << "nothing is answered twice";
}

// The lost node's command is the only one tracked: failing it frees the last tracking block,
// and with it the table recovery walks.
TEST_F(PrecCommands, RecoveryOfTheOnlyCommandTrackedEndsWithItsTable) {
  cmd_trkng_blk_t *only = block(3);
  peerdbl::send_blocks({only});
  pci_send_to_node();
  ASSERT_EQ(fake.out.size(), 1u);
  prm_callback(fake.out[0].token, fake.out[0].tag, PRM_STATUS_DELIVERED, 0, 0);
  ASSERT_TRUE(live(only));
  pci_peer_recovery(0, 3, 0);
  ASSERT_EQ(cmdtest::replies.size(), 1u);
  EXPECT_EQ(cmdtest::replies[0].error, 0x40007u);
  EXPECT_EQ(idxctrl_cmd_trkng_blk, nullptr);
  // The first recovery ended with the table itself gone, so this second one starts from a null
  // table and must cope with it.
  pci_peer_recovery(0, 3, 0);
  EXPECT_EQ(cmdtest::replies.size(), 1u);
}

// A partial unregister of resources a lost node serves expects no answer; when it cannot be
// delivered the registration's client hears, by the node's name, that each resource is gone.
TEST_F(PrecCommands, APartialUnregisterALostNodeCannotTakeTellsTheClientEachResourceIsGone) {
  enum class Fate { DownAtSend, FailedInFlight, Delivered, RegistrationGone };
  struct Case {
    const char *what;
    Fate fate;
    uint32_t events;
  } cases[] = {
      {"node down when sent", Fate::DownAtSend, 2},
      {"packet failed in flight", Fate::FailedInFlight, 2},
      {"delivered: no answer, no event", Fate::Delivered, 0},
      {"the registration went meanwhile", Fate::RegistrationGone, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    fake.out.clear();
    // The rows share one fixture, and some of them leave node 3 down, so it is brought up again
    // for each row.
    node_entry(domain_entry(0), 3)->flags = NODE_F_UP;
    cmd_trkng_blk_t *reg = peerdbl::make_block(&session.lc, SCOPE_PD | RT_NODES, 64, 1, 4, CTB_GENUS_EVENT_REG);
    reg_new_event_reg(reg, nullptr, nullptr);
    blocks.push_back({reg, reg->index, reg->seq});
    // Two of node 3's resources leave the registration (kind 3: their node went from its list).
    event_rsrc_cb_t *chain = nullptr;
    // Each entry is put in front of the chain, so going through 2 and then 1 gives a chain of 1,
    // 2. The events are expected in that same order at the end.
    for (uint32_t n : {2u, 1u}) {
      const vn_resource_handle_t rh = peerdbl::on_node(3, n);
      rsrc_handle_cb_t *spare = rhcb_new();
      // The spare is offered in case the handle has no record yet. If it is still held afterwards
      // the record existed already and the spare is given back. Each chain entry then counts as
      // one reference to the record.
      rsrc_handle_cb_t *rec = rh_find_or_insert(class_rt(cmdtest::C_FS), &rh, &spare);
      if (spare) rhcb_free_spare(spare);
      ++rec->refs;
      auto *r = static_cast<event_rsrc_cb_t *>(std::calloc(1, sizeof(event_rsrc_cb_t)));
      r->rhcb = rec;
      r->next = chain;
      chain = r;
    }
    cmd_trkng_blk_t *pu = cmdu_make_punreg_cmd(reg, chain, 2, 3);
    // The block is gone by the time it is looked up again, so its index and sequence number are
    // noted here and the old pointer is not used for the check.
    const uint32_t pu_index = pu->index, pu_seq = pu->seq;
    peerdbl::take_routed();
    // The registration is freed while its partial unregister is still to be sent. The later
    // delivery failure then finds no client to tell, and the end of the loop must not free the
    // registration a second time.
    if (k.fate == Fate::RegistrationGone) {
      reg_free_event_reg(reg);
      cmdtest::free_block(reg);
    }
    if (k.fate == Fate::DownAtSend) node_entry(domain_entry(0), 3)->flags = 0;
    cmdtest::reset_recording();
    peerdbl::send_blocks({pu});
    pci_send_to_node();
    if (k.fate != Fate::DownAtSend) {
      ASSERT_EQ(fake.out.size(), 1u);
      if (k.fate == Fate::Delivered) {
        prm_callback(fake.out[0].token, fake.out[0].tag, PRM_STATUS_DELIVERED, 0, 0);
      } else {
        // As the packet left while the node was up, the node is marked down between the sending
        // and the failure. This makes the case differ from the one where no packet leaves at all.
        node_entry(domain_entry(0), 3)->flags = 0;
        prm_callback(fake.out[0].token, fake.out[0].tag, PRM_STATUS_FAILED, PRM_RSN_FINAL, 0);
      }
    } else {
      EXPECT_TRUE(fake.out.empty());
    }
    EXPECT_EQ(ctb_find(pu_index, pu_seq), nullptr) << "the partial unregister is done with";
    ASSERT_EQ(cmdtest::replies.size(), k.events);
    std::vector<uint32_t> ids;
    for (const cmdtest::Reply &r : cmdtest::replies) {
      uint32_t flags = 0, id = 0, at = 0;
      std::memcpy(&flags, r.bytes.data() + 56, 4);
      std::memcpy(&id, r.bytes.data() + 60 + 12, 4);  // the resource number, third id word
      std::memcpy(&at, r.bytes.data() + 84, 4);
      EXPECT_EQ(flags, 0xA0u);
      EXPECT_EQ(r.error, 0u);
      // The name's offset counts from the start of the reply, and it is checked against the size
      // before the string there is read.
      ASSERT_LT(at, r.bytes.size());
      EXPECT_STREQ(reinterpret_cast<const char *>(r.bytes.data() + at), "n3");
      ids.push_back(id);
    }
    if (k.events) {
      EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
    }
    if (k.fate != Fate::RegistrationGone) {
      reg_free_event_reg(reg);
      cmdtest::free_block(reg);
    }
  }
}

// A managed node's peer domain is known to its servers by the internal identifier its domain
// identifier carries; an identifier cannot hold dots, so its three words come as 24 digits.
TEST(PrecDomainId, TheInternalIdentifierComesFromTheDomainIdentifier) {
  // Three written forms are accepted: dotted hexadecimal words, whose last word may be short (8001
  // gives 0x8001), 24 hexadecimal digits in either case, and a form of 22 characters. One digit
  // more or less than 24 is refused. In the 22-character form a final 7 gives three words of all
  // ones, and the same text ending in 8 is refused as too large.
  struct Case {
    const char *text;
    int rc;
    uint32_t w0, w1, w2;
  } cases[] = {
      {"1a2b3c4d.00000002.80000001", 0, 0x1a2b3c4d, 2, 0x80000001},
      // Dotted words of 22 characters are dotted words, not the peer domain's form.
      {"1a2b3c4d.00000002.8001", 0, 0x1a2b3c4d, 2, 0x8001},
      {"1a2b3c4d0000000280000001", 0, 0x1a2b3c4d, 2, 0x80000001},
      {"1A2B3C4D0000000280000001", 0, 0x1a2b3c4d, 2, 0x80000001},
      {"1a2b3c4d000000028000000", 1, 0, 0, 0},
      {"1a2b3c4d00000002800000011", 1, 0, 0, 0},
      {"vnrigabcde0000000000000", 1, 0, 0, 0},
      {"1a2b3c4d00000002800000zz", 1, 0, 0, 0},
      // A peer domain's identifier as cu_rsrc_id_to_string_1 writes it; a character more or less.
      {"0000000000000000000010", 0, 0, 0, 0},
      {"7n42DGM5Tflk9n8mt7Fhc7", 0, 0xffffffff, 0xffffffff, 0xffffffff},
      {"7n42DGM5Tflk9n8mt7Fhc8", 1, 0, 0, 0},
      {"7n42DGM5Tflk9n8mt7Fhc", 1, 0, 0, 0},
      {"7n42DGM5Tflk9n8mt7Fh-7", 1, 0, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.text);
    uint32_t w[3] = {};
    EXPECT_EQ(kvqd_cu_rsrc_id_from_string(k.text, w), k.rc);
    // The words are compared on success alone, so the test fixes nothing about what a refused text
    // leaves in them.
    if (k.rc == 0) {
      EXPECT_EQ(w[0], k.w0);
      EXPECT_EQ(w[1], k.w1);
      EXPECT_EQ(w[2], k.w2);
    }
  }
}

}  // namespace
