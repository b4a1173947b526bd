// The peer layer over a double of the messaging library: the send pass and its settlement
// with the engine's send-message blocks, the answers a client gets for a node that cannot take
// its command, the redrive timers, response packing, receiving (held packets, the level check
// of notifications, bad packets), and the management domain's set-up and keys.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <algorithm>
#include <arpa/inet.h>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "engine_kit.h"
#include "kvqd.h"
#include "kvqd_cmdsend.h"
#include "kvqd_domain.h"
#include "kvqd_env.h"
#include "kvqd_kvq.h"
#include "kvqd_rminfo.h"
#include "kvqd_mnpd.h"
#include "kvqd_pci.h"
#include "kvqd_peer.h"
#include "kvqd_peer_wire.h"
#include "kvqd_sched.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"
#include "pci_kit.h"
#include "peer_double.h"
#include "test_root.h"
#include "vn/bytes.h"
#include "vn/di.h"
#include "vn/sec_hbafiles.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_thl.h"

using cmdtest::replies;

namespace {

// ---- the library's double -------------------------------------------------------------------

struct Fake {
  // One packet as the send hook saw it. The tag has to go back unchanged to prm_callback, because
  // that is how the layer under test finds its own block again when the packet settles.
  struct Out {
    uint32_t token;
    std::vector<uint8_t> bytes;
    void *tag;
  };
  // One accepted add_node call. The key pointer is reduced to whether one was passed, so nothing
  // here depends on how long the caller keeps the key.
  struct Added {
    uint32_t token;
    int count, policy;
    bool key;
  };
  std::vector<Out> out;
  // Packets waiting to be received, each with its sender's token. The recv hook takes them from
  // the front, so they arrive in the order a test pushed them.
  std::deque<std::pair<uint32_t, std::vector<uint8_t>>> inbox;
  std::vector<int> answers;  // 1 TryAgain, 2 GiveUp
  std::vector<Added> added;
  std::vector<uint32_t> removed;
  // What the next_time hook reports. A time of {-1, 0} means no timed work is due, so by default
  // no message redrive is scheduled.
  struct timeval next = {-1, 0};
  int err = 0;
  int sr_rc = 0, drc_rc = 0;
  uint32_t refuse_token = 0;  // PrmDRCAddNode fails for it
  int authenticated = 1;
  int retries = 0;
  int public_key_changes = 0;
  std::map<uint32_t, uint16_t> level;  // the peer's level by token (the table's when not set)
  std::vector<uint32_t> up_addrs;      // PrmDRCAddIPAddr finds these up
};
// The hooks capture nothing and reach their state through this pointer. It must point at a live
// Fake whenever a hook can run, which covers the sends made while a fixture is being taken down.
Fake *fk;

// Clears the table of library calls and fills in those the tests need. fk has to be set first,
// because the address of fk->err is taken here and kept. Assigning a fresh Fake into the same
// object keeps that address good, while pointing fk at another object needs a new call.
void install_fake() {
  pci_prm = {};
  pci_prm.err = &fk->err;
  // On failure this sets the library's error value as well as the return code. drc_init below
  // returns its code and leaves the error value alone.
  pci_prm.sr_init = [](const char *, PrmCallback, int *sock, int, int) {
    *sock = -1;
    if (fk->sr_rc) fk->err = PRM_EINVAL;
    return fk->sr_rc;
  };
  pci_prm.drc_init = [](const char *, PrmCallback, int *sock, int, const void *, PrmTokenLookup, int, void *,
                        PrmKeyRefresh, const void *, int, PrmAddrStatusCb) {
    *sock = -1;
    return fk->drc_rc;
  };
  pci_prm.set = [](int, int, int, int) { return 0; };
  pci_prm.max_trailer = [] { return 0; };
  // Joins the pieces into one byte string at once, so tests can read a packet after the sender's
  // buffers have changed. Acceptance settles nothing: a packet stays unsettled until a test calls
  // prm_callback with its token and tag.
  pci_prm.send = [](uint32_t token, const PrmPiece *p, int n, void *tag, int) {
    Fake::Out o{token, {}, tag};
    for (int i = 0; i < n; ++i)
      o.bytes.insert(o.bytes.end(), static_cast<const uint8_t *>(p[i].addr),
                     static_cast<const uint8_t *>(p[i].addr) + p[i].len);
    fk->out.push_back(std::move(o));
    return 0;
  };
  // An empty inbox gives -2 with PRM_ENODATA. Otherwise at most *len bytes are copied, and *len
  // then becomes the packet's full size: a 5000-byte packet offered a 4024-byte buffer copies 4024
  // and reports 5000.
  pci_prm.recv = [](uint32_t *token, void *buf, uint32_t *len, void *) {
    if (fk->inbox.empty()) {
      fk->err = PRM_ENODATA;
      return -2;
    }
    auto [t, b] = fk->inbox.front();
    fk->inbox.pop_front();
    *token = t;
    std::memcpy(buf, b.data(), std::min<size_t>(b.size(), *len));
    *len = static_cast<uint32_t>(b.size());
    return 0;
  };
  pci_prm.next_time = [](struct timeval *tv) {
    *tv = fk->next;
    return 0;
  };
  pci_prm.retry = [] {
    ++fk->retries;
    return 0;
  };
  pci_prm.try_again = [](uint32_t, void *, int, int, int) {
    fk->answers.push_back(1);
    return 0;
  };
  pci_prm.give_up = [](uint32_t, void *, int, int, int, int) {
    fk->answers.push_back(2);
    return 0;
  };
  pci_prm.hb_next_time = [](struct timeval *tv) {
    *tv = {-1, 0};
    return 0;
  };
  // A refused token returns before it is recorded, so `added` lists successful adds alone. The
  // default refuse_token of 0 matches no managed node, whose token carries the domain bit and a
  // number from 1.
  pci_prm.add_node = [](uint32_t token, const void *, const void *, int count, int policy, const void *key) {
    if (token == fk->refuse_token) {
      fk->err = PRM_EINVAL;
      return -1;
    }
    fk->added.push_back({token, count, policy, key != nullptr});
    return 0;
  };
  pci_prm.rem_node = [](uint32_t token) {
    fk->removed.push_back(token);
    return 0;
  };
  pci_prm.change_public_key = [](uint32_t, const void *) {
    ++fk->public_key_changes;
    return 0;
  };
  pci_prm.change_private_key = [](void *, const void *) { return 0; };
  pci_prm.sr_authenticated = [] { return fk->authenticated; };
  // The node number is the token's low 16 bits, looked up in domain 1 when the PRM_TOKEN_DD bit is
  // set and in domain 2 otherwise. A level set by the test wins, then the table's, then 16 if
  // there is no such node. With level[2 | PRM_TOKEN_DD] = 6, node 2 answers 6 whatever its table
  // entry says.
  pci_prm.remote_token = [](uint32_t token, void *info) {
    // The level the table gives, unless the test says otherwise.
    auto it = fk->level.find(token);
    const int domain = (token & PRM_TOKEN_DD) ? 1 : 2;
    const node_ID_info_t *e = node_entry(domain_entry(domain), token & 0xFFFFu);
    const uint16_t v = it != fk->level.end() ? it->second : e ? e->dfl : 16;
    std::memcpy(info, &v, sizeof v);
    return 0;
  };
  // Reports state 1 for an address in up_addrs and 0 for the rest. With the list empty, as it is
  // by default, a newly added address starts out down.
  pci_prm.add_ip = [](uint32_t, const void *addr, int *state, const void *) {
    uint32_t a;
    std::memcpy(&a, addr, sizeof a);
    *state = std::find(fk->up_addrs.begin(), fk->up_addrs.end(), a) != fk->up_addrs.end();
    return 0;
  };
  pci_prm.rem_ip = [](uint32_t, const void *) { return 0; };
}

// Seconds, as read through pci_clock. Tests move it forward to let held packets expire without
// sleeping. It is shared by both fixtures and keeps its value between tests, which is why each
// SetUp puts it back to 1000.
double fake_now = 1000;

// Builds one packet with a matching payload length. Packet numbers start at 1. The incarnation is
// fixed at 77, so two packets with the same sender and seq count as parts of one message: no 1 of
// 2 and no 2 of 2 make a whole.
std::vector<uint8_t> packet(uint8_t kind, uint32_t seq, uint16_t no, uint16_t count, std::vector<uint8_t> payload) {
  kvqd::peer::PeerHdr h;
  h.kind = kind;
  h.seq = seq;
  h.incarnation = 77;
  h.pkt_no = no;
  h.pkt_count = count;
  h.payload_len = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> b = kvqd::peer::put_header(h);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Reads in host byte order, the order in which the packet headers and class lists checked below
// are laid out.
uint16_t u16_at(const std::vector<uint8_t> &b, size_t off) {
  uint16_t v = 0;
  vn::Reader(b, vn::host_order()).peek_at(off, v);
  return v;
}
uint32_t u32_at(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v = 0;
  vn::Reader(b, vn::host_order()).peek_at(off, v);
  return v;
}

// Runs the peer layer as node 2 of a domain of four, with the other nodes as targets. The Fake is
// a member, so each test starts with empty records.
class Pci : public pcikit::Fixture {
 public:
  Fake fake;

  // The order matters: fk is set before the hooks take an address inside it, and the domain is
  // installed after wire(), which initialises the cluster's domain information and would otherwise
  // follow the table.
  void SetUp() override {
    fk = &fake;
    pci_reset();
    install_fake();
    fake_now = 1000;
    pci_clock = [] { return fake_now; };
    wire();
    peer_domain(4, 2);
  }
  // unwire() makes one more send pass and can still enter the hooks, so fk is cleared after it.
  void TearDown() override {
    unwire();
    fk = nullptr;
  }
  // Makes a command for one node. The target number itself is stored in select_data, cast to a
  // pointer, so that field must not be dereferenced. The block is registered through made(), which
  // lets unwire() free it if the test leaves it live.
  cmd_trkng_blk_t *block(uint32_t flags, uint16_t to, uint32_t targets = 1, uint16_t code = 9,
                         uint8_t genus = CTB_GENUS_DIRECT) {
    cmd_trkng_blk_t *c = peerdbl::make_block(&session.lc, flags | RT_NODES, 64, targets, code, genus);
    c->flags |= CTB_F_SINGLE_NODE;
    c->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(to));
    return made(c);
  }
  // Every packet handed to the library so far settles with one status.
  void settle_all(int status, int reason = PRM_RSN_UNREACHABLE) {
    // The list is moved out before the callbacks run, because a callback may lead to another send
    // that appends to fake.out. Such packets wait for the next call instead of changing the list
    // being walked.
    std::vector<Fake::Out> o = std::move(fake.out);
    fake.out.clear();
    for (const Fake::Out &p : o) prm_callback(p.token, p.tag, status, reason, 0);
  }
  // Ends because the recv hook removes one packet per call, even when the packet turns out to be
  // bad.
  void receive_all() {
    while (!fake.inbox.empty()) pci_receive(0);
  }
};

// ---- sending ----------------------------------------------------------------------------------

TEST_F(Pci, SendPassCases) {
  struct Case {
    const char *what;
    uint16_t func_level;  // the command needs
    uint16_t node_level;
    bool node_up;
    size_t sent;
    uint32_t error;    // of the client's answer, 0 none yet
    const char *text;  // its message and node
  };
  const Case cases[] = {
      {"up, no level named", 0, 9, true, 1, 0, ""},
      {"up at the level asked", 11, 11, true, 1, 0, ""},
      {"level 11 asked of a level-9 node", 11, 9, true, 0, 0x4001Bu, "[201] n3"},
      {"node down before the pass", 0, 16, false, 0, 0x40007u, "[155] n3"},
  };
  // The cases share node 3 and the recordings, so each one sets the level and flags afresh and
  // empties the records. In the third case 9 is below 11, so the client gets its error from this
  // node and no packet leaves.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    cmdtest::reset_recording();
    fake.out.clear();
    node(3)->dfl = k.node_level;
    node(3)->flags = k.node_up ? NODE_F_UP : 0;
    cmd_trkng_blk_t *c = block(SCOPE_PD, 3);
    c->func_level = k.func_level;
    peerdbl::send_blocks({c});
    pci_send_to_node();
    EXPECT_EQ(fake.out.size(), k.sent);
    vqp_complete_response_queue();
    if (k.error) {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].error, k.error);
      EXPECT_EQ(replies[0].text, k.text);
      EXPECT_TRUE(replies[0].flag_word & RSP_F_FINAL);
      EXPECT_FALSE(live(c)) << "nothing else awaited";
    } else {
      EXPECT_TRUE(replies.empty());
      // Delivery ends the packet's part but not the command's. The unsettled count falls from 1 to
      // 0 while the block stays live, waiting for the node's response.
      EXPECT_EQ(pci_unsettled(0, 3), 1u);
      settle_all(PRM_STATUS_DELIVERED);
      EXPECT_EQ(pci_unsettled(0, 3), 0u);
      EXPECT_TRUE(live(c)) << "delivered: its answer is awaited";
    }
  }
}

TEST_F(Pci, SettlementRetriesWhileUpAndFailsOnceDown) {
  cmd_trkng_blk_t *c = block(SCOPE_PD, 4);
  peerdbl::send_blocks({c});
  pci_send_to_node();
  ASSERT_EQ(fake.out.size(), 1u);
  // A copy of the record, since the same tag is settled twice. After TryAgain the packet still
  // belongs to the library, so a second status for that tag is legitimate.
  const Fake::Out p = fake.out[0];
  EXPECT_EQ(p.token, 4u);
  EXPECT_EQ(p.bytes[3], 1) << "a command packet";
  // The counters run on across tests in one process, so a test compares against the value it read
  // beforehand and not against a fixed number.
  const uint32_t retries = daemon_cntrs[8];
  prm_callback(p.token, p.tag, PRM_STATUS_FAILED, PRM_RSN_UNREACHABLE, 0);
  EXPECT_EQ(fake.answers, std::vector<int>{1}) << "TryAgain while the node is up";
  EXPECT_EQ(daemon_cntrs[8], retries + 1);
  EXPECT_TRUE(live(c));
  // The second settlement has the same status and reason as the first. The node's up flag alone
  // turns the answer from TryAgain (1) into GiveUp (2), and the client is then told and the block
  // freed.
  node(4)->flags = 0;  // the peer group failed it
  prm_callback(p.token, p.tag, PRM_STATUS_FAILED, PRM_RSN_UNREACHABLE, 0);
  EXPECT_EQ(fake.answers, (std::vector<int>{1, 2})) << "then GiveUp";
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, 0x40007u);
  EXPECT_EQ(replies[0].text, "[155] n4");
  EXPECT_FALSE(live(c));
  EXPECT_EQ(pci_unsettled(0, 4), 0u);
}

TEST_F(Pci, RecoveryWaitsForTheLastUnsettledBlock) {
  // The hook captures nothing, so what it records must be static, and is emptied here in case the
  // test is repeated in one process.
  static std::vector<uint16_t> recovered;
  recovered.clear();
  pci_recovery_hook = [](uint32_t, uint16_t n) { recovered.push_back(n); };
  cmd_trkng_blk_t *a = block(SCOPE_PD, 3), *b = block(SCOPE_PD, 3);
  peerdbl::send_blocks({a, b});
  pci_send_to_node();
  ASSERT_EQ(fake.out.size(), 2u);
  // Assigning the whole word clears NODE_F_UP as it sets the recovery flag, so both failures below
  // are final. The first takes the node's unsettled blocks from 2 to 1. The second reaches 0,
  // which calls the hook and clears the flag.
  node(3)->flags = PCI_NF_RECOVERY;
  prm_callback(3, fake.out[0].tag, PRM_STATUS_FAILED, PRM_RSN_UNREACHABLE, 0);
  EXPECT_TRUE(recovered.empty()) << "one block still unsettled";
  prm_callback(3, fake.out[1].tag, PRM_STATUS_FAILED, PRM_RSN_UNREACHABLE, 0);
  EXPECT_EQ(recovered, std::vector<uint16_t>{3});
  EXPECT_FALSE(node(3)->flags & PCI_NF_RECOVERY);
  pci_recovery_hook = nullptr;
}

TEST_F(Pci, TwoNoNodeErrorsAnswerOnce) {
  // One block with two targets on node 3: a single packet goes out, but two replies are owed.
  cmd_trkng_blk_t *c = block(SCOPE_PD, 3, 2);
  peerdbl::send_blocks({c});
  pci_send_to_node();
  ASSERT_EQ(fake.out.size(), 1u);
  // The tag leads to the transmit block, and its owner is the send-message block. Both must
  // outlive the command block, because the packet is still with the library and settle_all() hands
  // the tag back later.
  send_msg_blk_t *s = static_cast<send_msg_blk_t *>(static_cast<xmit_cb_t *>(fake.out[0].tag)->owner);
  // The node fails while the packet is still unsettled, and the failure is seen twice.
  node(3)->flags = 0;
  // The first call answers both commands. The repeat must find nothing left to answer, so the
  // total stays at 2 and does not become 4.
  pci_no_node_error(s, 0);
  pci_no_node_error(s, 0);
  vqp_complete_response_queue();
  EXPECT_EQ(replies.size(), 2u) << "one per command";
  EXPECT_FALSE(live(c));
  settle_all(PRM_STATUS_FAILED);
  vqp_complete_response_queue();
  EXPECT_EQ(replies.size(), 2u) << "the settlement of its packet answers nothing more";
  EXPECT_EQ(pci_unsettled(0, 3), 0u);
}

TEST_F(Pci, RedriveDelays) {
  struct Case {
    long sec, usec;
    double delay;  // -1: nothing scheduled
  } cases[] = {{0, 0, 0.1}, {-1, 0, -1}, {0, 250000, 0.25}, {2, 500000, 2.5}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.sec * 1000000 + k.usec);
    EXPECT_DOUBLE_EQ(pci_redrive_delay(k.sec, k.usec), k.delay);
    // Cleared by hand so that the flag checked after sched_redrive() was set by this case and not
    // left by the one before.
    pci_state.msg_redrive_scheduled = false;
    fake.next = {k.sec, k.usec};
    sched_redrive(1);
    EXPECT_EQ(pci_state.msg_redrive_scheduled, k.delay > 0);
    double d[4];
    const int n = sched_queue_delays(d, 4);
    EXPECT_EQ(n, k.delay > 0 ? 1 : 0);
    // Set back to nothing due before the queue is drained, so that a redrive run by this loop
    // finds no reason to schedule another and the loop comes to an end.
    fake.next = {-1, 0};
    while (peerdbl::run_sched()) {
    }
  }
  EXPECT_GE(fake.retries, 1) << "the message redrive runs the library's timed work";
}

// ---- response packing -------------------------------------------------------------------------

TEST_F(Pci, ResponsePackingCases) {
  // With a packet limit of 4024, a 48-byte header and an 8-byte record head, kFill is 3968. Such a
  // record gives a payload of 3976, which is the whole room after the header.
  constexpr uint32_t kFill = PEER_PKT_MAX - PEER_HDR_LEN - 8;  // one record filling a packet
  struct Case {
    const char *what;
    std::vector<uint32_t> records;
    std::vector<uint32_t> payloads;  // per packet
    std::vector<uint32_t> head_at;   // where each record's head lands: packet * 10000 + offset
  };
  // A head is never split, but a record's bytes may be. A record of 3964 makes a payload of 3972
  // and leaves 4 bytes, too few for a head, so the next one opens packet 2 at offset 48. A record
  // of 4068 puts 3968 bytes in the first packet and the other 100 in the second, with no second
  // head.
  const Case cases[] = {
      {"a record of 4024 - 48 - 8 bytes fills one packet", {kFill}, {kFill + 8}, {48}},
      {"a record ending at a packet's end: the next head opens the next packet",
       {kFill, 100},
       {kFill + 8, 108},
       {48, 10048}},
      {"fewer than 8 bytes left: the head moves on", {kFill - 4, 16}, {kFill + 4, 24}, {48, 10048}},
      {"a record split across packets", {kFill + 100}, {kFill + 8, 100}, {48}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::vector<uint8_t>> recs;
    std::vector<const uint8_t *> ptrs;
    for (uint32_t len : k.records) {
      recs.emplace_back(len, static_cast<uint8_t>(recs.size() + 1));
    }
    // The pointers are collected once the list of records has stopped growing, and the records
    // stay alive until the case has been sent and settled.
    for (auto &r : recs) ptrs.push_back(r.data());
    send_msg_blk_t *s = pci_pack_responses(3, 0, ptrs.data(), k.records.data(), static_cast<uint32_t>(recs.size()));
    EXPECT_EQ(s->packets, k.payloads.size());
    fake.out.clear();
    pci_send_to_node();
    ASSERT_EQ(fake.out.size(), k.payloads.size());
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < fake.out.size(); ++i) {
      const auto &b = fake.out[i].bytes;
      EXPECT_LE(b.size(), PEER_PKT_MAX) << "header included";
      EXPECT_EQ(b[3], 2);
      // Offsets 20, 22 and 24 of the header hold the packet's number counted from 1, the number of
      // packets in the message, and the payload length without the header.
      EXPECT_EQ(u16_at(b, 20), i + 1);
      EXPECT_EQ(u16_at(b, 22), fake.out.size());
      EXPECT_EQ(u32_at(b, 24), k.payloads[i]);
    }
    // Each head where the case says, with its record's length.
    for (size_t r = 0; r < k.head_at.size(); ++r) {
      // A position of 10048 splits into packet index 1 and offset 48. This works because offsets
      // stay well below 10000.
      const auto &b = fake.out[k.head_at[r] / 10000].bytes;
      EXPECT_EQ(u32_at(b, k.head_at[r] % 10000), k.records[r]) << r;
    }
    const uint32_t resp = daemon_cntrs[42];
    settle_all(PRM_STATUS_DELIVERED);
    EXPECT_EQ(daemon_cntrs[42], resp + 1) << "one message counted at its last packet";
  }
}

TEST_F(Pci, AResponseForANodeGoneBeforeThePassIsFreedUnsent) {
  const uint32_t rec = 200;
  std::vector<uint8_t> r(rec, 1);
  const uint8_t *p = r.data();
  const uint32_t freed = daemon_cntrs[21];
  pci_pack_responses(3, 0, &p, &rec, 1);
  // The node goes down between packing and the pass. No client waits on an outgoing response, so
  // the pass has nobody to answer and just frees the block.
  node(3)->flags = 0;
  pci_send_to_node();
  EXPECT_TRUE(fake.out.empty());
  EXPECT_EQ(daemon_cntrs[21], freed + 1) << "the block is freed";
}

TEST(PciClassList, PacketsFillTo4024Bytes) {
  // Entries of 12 bytes and names of 20 (19 and the NUL): 4 + 32 x 125 = 4004; one of 8 more
  // (7 and NUL) with its 12 reaches exactly 4024.
  std::vector<kvqd::peer::ClassListEntry> list;
  for (uint32_t i = 0; i < 125; ++i) list.push_back({i, 1, std::string(19, 'a')});
  list.push_back({999, 1, std::string(7, 'b')});
  auto one = kvqd::peer::class_list_payloads(list);
  ASSERT_EQ(one.size(), 1u) << "exactly 4024 bytes stay in one packet";
  EXPECT_EQ(one[0].size(), 4024u);
  EXPECT_EQ(u16_at(one[0], 0), 126);
  // The second field is where the fixed entries end: 4 + 12 x 126 = 1516.
  EXPECT_EQ(u16_at(one[0], 2), 4 + 12 * 126);
  // This entry needs 12 bytes and a 2-byte name. 4024 + 14 = 4038 is over the limit, so a second
  // payload is started.
  list.push_back({1000, 1, "c"});
  auto two = kvqd::peer::class_list_payloads(list);
  ASSERT_EQ(two.size(), 2u) << "one more entry starts a second packet";
  // The sum shows that no entry is lost or sent twice, without fixing where the list is divided.
  EXPECT_EQ(u16_at(two[0], 0) + u16_at(two[1], 0), 127);
  for (const auto &p : two) EXPECT_LE(p.size(), 4024u);
}

// ---- receiving --------------------------------------------------------------------------------

TEST_F(Pci, ReceiveCases) {
  pci_init_prm_SR();
  ASSERT_TRUE(pci_state.sr_init_done);
  const auto bad = daemon_cntrs[46];
  struct Case {
    const char *what;
    uint32_t token;
    std::vector<std::vector<uint8_t>> packets;
    uint32_t responses, bad;  // complete responses dispatched, packets counted bad
  };
  // Each response case uses its own seq, so none is taken as a continuation of an earlier one. The
  // third case is both dispatched and counted bad: the packet is sound and complete, and the fault
  // lies in the record head, which is read after dispatch. Node 9 is past a table of four.
  const Case cases[] = {
      // Responses without records: the response processor has nothing to match.
      {"one response", 3, {packet(2, 5, 1, 1, {})}, 1, 0},
      {"two packets of one response", 3, {packet(2, 6, 1, 2, {}), packet(2, 6, 2, 2, {})}, 1, 0},
      {"a response whose record head says nothing", 3, {packet(2, 8, 1, 1, std::vector<uint8_t>(16))}, 1, 1},
      {"node 0", 0, {packet(2, 7, 1, 1, {})}, 0, 1},
      {"past the table", 9, {packet(2, 7, 1, 1, {})}, 0, 1},
      {"kind 11", 3, {packet(11, 7, 1, 1, {})}, 0, 1},
      {"kind 0", 3, {packet(0, 7, 1, 1, {})}, 0, 1},
      {"short", 3, {std::vector<uint8_t>(20, 1)}, 0, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // `dispatched` is indexed by packet kind, and 2 is a response. The two-packet case adds 1 and
    // not 2, since a message is dispatched when its last part is in.
    const uint32_t before = pci_state.dispatched[2], bad_before = daemon_cntrs[46];
    for (const auto &p : k.packets) fake.inbox.push_back({k.token, p});
    receive_all();
    EXPECT_EQ(pci_state.dispatched[2] - before, k.responses);
    EXPECT_EQ(daemon_cntrs[46] - bad_before, k.bad);
    EXPECT_TRUE(fake.out.empty()) << "nothing is ever answered";
  }
  EXPECT_GT(daemon_cntrs[46], bad);
  // The inbox is empty here, so the hook answers PRM_ENODATA. That is counted apart from the bad
  // packets.
  pci_receive(0);
  EXPECT_GT(daemon_cntrs[44], 0u) << "nothing waiting: counted";
}

TEST_F(Pci, EarlyPacketsAreHeldUntilTheNodeIsUp) {
  pci_init_prm_SR();
  struct Case {
    const char *what;
    double wait;  // seconds before the node comes up
    uint32_t dispatched;
  } cases[] = {{"up after 1 s: offered then", 1, 1}, {"up after 6 s: gone", 6, 0}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    // The earlier case left the node up, so it is taken down again before the packet arrives.
    node(4)->flags = 0;
    const uint32_t before = pci_state.dispatched[4];
    std::vector<uint8_t> rej(16, 0);
    fake.inbox.push_back({4, packet(4, 9, 1, 1, rej)});
    receive_all();
    EXPECT_EQ(pci_state.dispatched[4], before);
    // The clock runs on between cases, from 1000 to 1001 and then to 1007, but the wait is
    // measured from each packet's own arrival. The holding time therefore lies somewhere from 1 to
    // 6 seconds.
    fake_now += k.wait;
    node(4)->flags = NODE_F_UP;
    // Setting the flag does not release the held packets. This call notices the change and offers
    // those that have not expired.
    pci_sr_nodes_changed();
    EXPECT_EQ(pci_state.dispatched[4] - before, k.dispatched);
  }
}

TEST_F(Pci, PeerDomainWithoutASharedKeyStartsUnauthenticated) {
  fake.authenticated = 0;
  testing::internal::CaptureStderr();
  // A missing shared key gives a message on stderr and nothing worse: the peer domain still
  // starts.
  pci_init_prm_SR();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not authenticated"), std::string::npos) << err;
  EXPECT_TRUE(pci_state.sr_init_done);
}

TEST_F(Pci, ALibraryFailureAtInitDoesNotEndTheDaemon) {
  // The failure is counted and the call returns, leaving the domain's set-up undone. Contrast the
  // management domain with required authentication, which exits.
  fake.sr_rc = -1;
  pci_init_prm_SR();
  EXPECT_FALSE(pci_state.sr_init_done);
  EXPECT_EQ(pci_state.lib_errors, 1u);
}

}  // namespace

// ---- the management domain ----------------------------------------------------------------------

namespace {

std::string cfg(const std::string &f) { return KvqdRootEnv::root() + "/var/vn/cfg/" + f; }

// Addresses are derived from the id so that nodes do not overlap: id 0x10 starts at 0x0A001000,
// and id 0x11 at 0x0A001100. This holds for up to 256 addresses a node.
vn::di::OwnedEntry managed(uint64_t id, const std::string &name, size_t addrs = 1, uint16_t level = 16) {
  vn::di::OwnedEntry e;
  e.node_id = id;
  e.node_flevel = level;
  e.names = {name};
  for (size_t a = 0; a < addrs; ++a) e.addrs.push_back(0x0A000000u + static_cast<uint32_t>(id * 256 + a));
  return e;
}

// Runs the management domain from real files under the test root: a test writes keys and a node
// table, loads the table with domain(), then starts messaging with pci_init_prm_DM(). The engine
// wiring and client session of the other fixture are not used.
class PciDM : public ::testing::Test {
 public:
  Fake fake;
  // Also called from inside a test, once per case. It wipes the directory tree, so keys and tables
  // must be written after it, and it assigns kvqd_flags outright, so extra flags must be added
  // after it too.
  void SetUp() override {
    fk = &fake;
    pci_reset();
    install_fake();
    fake_now = 1000;
    pci_clock = [] { return fake_now; };
    init_cluster_domain_info();
    ASSERT_EQ(std::system(("rm -rf " + KvqdRootEnv::root() + "/var/vn && mkdir -p " + KvqdRootEnv::root() +
                           "/var/vn/cfg " + KvqdRootEnv::root() + "/var/vn/IW/run/vq")
                              .c_str()),
              0);
    kvqd_flags = KVQD_F_DD;
  }
  // The connections go first, while the domain they belong to is still loaded. The hooks are
  // removed before fk, so none is left installed that would use a null pointer.
  void TearDown() override {
    pcikit::Fixture::drop_peer_conns();  // the connections notifications made
    dcfg_reset();
    kvqd_flags = 0;
    pci_reset();
    pci_prm = {};
    fk = nullptr;
  }
  // Managed nodes m1..mN; `keyed` of them listed with a public key, and a local key pair.
  void domain(const std::vector<vn::di::OwnedEntry> &nodes) {
    // Nodes are numbered from 1 in the order given, so the second entry is node 2 with token 2 |
    // PRM_TOKEN_DD. Loading the table adds nothing to the library; that waits for
    // pci_init_prm_DM().
    vn::di::Table t;
    t.type = vn::di::kManagedNodes;
    for (const vn::di::OwnedEntry &e : nodes) t.add(e);
    ASSERT_EQ(vn::di::write_table_file(cfg("vnkvq.mntbl"), t), 0);
    dcfg_init_dd_domain();
  }
  // Records a new key pair as this host's own. It must run before pci_init_prm_DM(), which needs
  // it to start the session-key cache.
  static void local_keys() {
    sec_buffer_desc pvt{0, nullptr}, pub{0, nullptr};
    ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTKEY_RSA512, SEC_HOSTKEY_FORMAT_V1, &pvt, &pub), 0);
    int which = 0, err = 0;
    ASSERT_EQ(sec__record_host_keypair(cfg("vn_has.qkf").c_str(), cfg("vn_has.pkf").c_str(), &pvt, &pub, 1, &which,
                                       &err),
              0);
    sec_release_host_token(&pvt);
    sec_release_host_token(&pub);
  }
  // Generates a new pair on each call and lists the public half under the name. Calling it again
  // for a listed name therefore gives that node a different key, which the refresh test relies on.
  static void listed(const std::string &name) {
    sec_buffer_desc pvt{0, nullptr}, pub{0, nullptr};
    ASSERT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTKEY_RSA512, SEC_HOSTKEY_FORMAT_V1, &pvt, &pub), 0);
    ASSERT_EQ(sec_store_host_token(name.c_str(), &pub), 0);
    sec_release_host_token(&pvt);
    sec_release_host_token(&pub);
  }
  node_ID_info_t *dd(uint16_t n) { return node_entry(domain_entry(1), n); }
};

TEST_F(PciDM, NewNodesTakeThePolicyOfTheFlagsAndTheirListedKeys) {
  struct Case {
    const char *what;
    uint32_t flags;
    bool local_key;
    int policy;
    uint32_t fallbacks;
  } cases[] = {
      {"enabled", 0, true, 2, 0},
      {"disabled", KVQD_F_DMSG_DISABLED, true, 1, 0},
      {"enabled without a local key: the key cache cannot start", 0, false, 1, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Assigned in place, so fk and the error address stay good. The case then runs its own SetUp()
    // and TearDown() inside those of the framework, so both must bear being run twice.
    fake = Fake{};
    SetUp();
    kvqd_flags |= k.flags;
    if (k.local_key) local_keys();
    listed("m1");
    domain({managed(0x10, "m1"), managed(0x11, "m2")});
    pci_init_prm_DM();
    ASSERT_TRUE(pci_state.drc_init_done);
    ASSERT_EQ(fake.added.size(), 2u);
    // Policy 2 needs both the feature enabled and a working key cache. Without a local key the
    // layer falls back to policy 1, counts the fallback and mentions it in the status text.
    for (const Fake::Added &a : fake.added) EXPECT_EQ(a.policy, k.policy);
    EXPECT_TRUE(fake.added[0].key) << "m1 is in the trusted host list";
    EXPECT_FALSE(fake.added[1].key) << "m2 is not";
    EXPECT_EQ(fake.added[0].token & 0x30000000u, PRM_TOKEN_DD);
    EXPECT_EQ(pci_state.key_cache_fallbacks, k.fallbacks);
    EXPECT_EQ(pci_status_text().find("session-key cache could not start") != std::string::npos, k.fallbacks > 0);
    for (uint16_t n : {1, 2}) EXPECT_TRUE(dd(n)->flags & PCI_NF_ADDED);
    EXPECT_EQ(pci_state.drc_node_count, 2u);
    TearDown();
  }
}

TEST_F(PciDM, RequiredAuthenticationWithoutAKeyCacheStops) {
  kvqd_flags |= KVQD_F_DMSG_REQUIRED;
  domain({managed(0x10, "m1")});
  // No local key was written, so the key cache cannot start, and the required flag rules out the
  // fallback. The exit happens in a child process, so the test program itself goes on.
  EXPECT_EXIT(pci_init_prm_DM(), ::testing::ExitedWithCode(1), "");
}

TEST_F(PciDM, AFailedAddLeavesTheNodeOutUntilTheNextChange) {
  fake.refuse_token = 2 | PRM_TOKEN_DD;
  std::vector<vn::di::OwnedEntry> nodes = {managed(0x10, "m1", 70), managed(0x11, "m2"), managed(0x12, "m3")};
  domain(nodes);
  pci_init_prm_DM();
  // The refusal of node 2 does not stop the loop: nodes 1 and 3 are both added.
  ASSERT_EQ(fake.added.size(), 2u);
  EXPECT_EQ(fake.added[0].count, 64) << "70 addresses: the first 64";
  EXPECT_FALSE(dd(2)->flags & PCI_NF_ADDED);
  EXPECT_TRUE(dd(3)->flags & PCI_NF_ADDED);
  EXPECT_EQ(pci_state.drc_node_count, 2u);
  // The address states follow the table: all 70 of m1, and m2's though the library refused it.
  EXPECT_EQ(dm_status_count(1), 70u);
  EXPECT_EQ(dm_status_count(2), 1u);
  fake.refuse_token = 0;
  // A second call passes over nodes already marked PCI_NF_ADDED, so the count goes from 2 to 3
  // with node 2 alone, not to 5.
  pci_init_prm_DM();
  ASSERT_EQ(fake.added.size(), 3u);
  EXPECT_EQ(fake.added[2].token, 2 | PRM_TOKEN_DD);
}

TEST_F(PciDM, KeyRefreshAndTokenLookup) {
  local_keys();
  listed("m1");
  domain({managed(0x10, "m1"), managed(0x11, "m2")});
  pci_init_prm_DM();
  // Starts at -1 so that the first case shows refresh_keys() writes 0 even when it fails.
  int flags = -1;
  struct Case {
    const char *what;
    uint32_t token;
    int rc;
  } cases[] = {
      {"a node outside the table", 9 | PRM_TOKEN_DD, -1},
      {"a peer-domain token", 1, -1},
      {"both domain bits", 1 | PRM_TOKEN_DD | PRM_TOKEN_MN, -1},
      {"a management server that is not there", 1 | PRM_TOKEN_MN, -1},
      {"a node whose key is current", 1 | PRM_TOKEN_DD, 0},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(refresh_keys(k.token, &flags), k.rc);
    EXPECT_EQ(flags, 0) << "nothing reloaded";
  }
  EXPECT_EQ(fake.public_key_changes, 0);
  // The list touched (a new key for m1, a later time stamp): the next refresh reloads and tells.
  listed("m1");
  // The list is reread when its time stamp changes, and two writes in quick succession could carry
  // the same one. Moving it ten seconds ahead makes the change certain to show.
  struct timeval later[2] = {{time(nullptr) + 10, 0}, {time(nullptr) + 10, 0}};
  ASSERT_EQ(utimes(cfg("vn_has.thl").c_str(), later), 0);
  ++loop_count;
  EXPECT_EQ(refresh_keys(1 | PRM_TOKEN_DD, &flags), 0);
  EXPECT_EQ(flags, 2) << "the public key changed";
  EXPECT_EQ(fake.public_key_changes, 1);
  // The turn counter moves on again, so the unchanged time stamp is what prevents a second read
  // here, not a repeat within one turn.
  ++loop_count;
  EXPECT_EQ(refresh_keys(1 | PRM_TOKEN_DD, &flags), 0);
  EXPECT_EQ(flags, 0) << "the same time stamp: not read again";
  EXPECT_EQ(fake.public_key_changes, 1);
  uint32_t token = 0;
  const uint64_t id = 0x11;
  EXPECT_EQ(get_node_token_from_ID(&id, &token), 0);
  EXPECT_EQ(token, 2 | PRM_TOKEN_DD);
  const uint64_t unknown = 0x99;
  EXPECT_EQ(get_node_token_from_ID(&unknown, &token), -1);
}

TEST_F(PciDM, NotificationsOfKinds5And6AreTakenFromLevel9Up) {
  domain({managed(0x10, "m1", 1, 9), managed(0x11, "m2", 1, 8)});
  pci_init_prm_DM();
  struct Case {
    const char *what;
    uint16_t node;
    uint8_t kind;
    bool reachable;  // 1029 reported first
    uint32_t dispatched;
    // The order of the first two cases matters: both use node 1, which stays up once its reachable
    // event has come. In the third, level 8 is below 9, so the node comes up but its notification
    // is not dispatched.
    bool up;
  } cases[] = {
      {"not yet reported reachable: dropped", 1, 6, false, 0, false},
      {"level 9, reachable: up and processed", 1, 6, true, 1, true},
      {"level 8: up at its reachable event, its notification ignored", 2, 5, true, 0, true},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    const uint32_t token = k.node | PRM_TOKEN_DD;
    if (k.reachable) prm_callback(token, nullptr, PRM_STATUS_NODE_EVENT, PRM_RSN_REACHABLE, 0);
    const uint32_t before = pci_state.dispatched[k.kind];
    fake.inbox.push_back({token, packet(k.kind, 3, 1, 1, std::vector<uint8_t>(32))});
    pci_receive(0);
    EXPECT_EQ(pci_state.dispatched[k.kind] - before, k.dispatched);
    EXPECT_EQ((dd(k.node)->flags & PCI_NF_UP) != 0, k.up);
  }
}


// A manager that asked for address states and managed nodes' states, connected: the messages
// the daemon queues for it.
class IpManager {
 public:
  // Puts one connected manager on the list that status messages go to. Create it before
  // pci_init_prm_DM() if the reports made as nodes are added are to be seen.
  IpManager() {
    rms_ = engine_tables::make({"IPRM"}, {});
    m_ = rms_[0];
    m_->rm.rm_props = RM_PROP_REQ_IP | RM_PROP_REQ_MANAGED_NODE;
    m_->rm_flags = RMF_CONNECTED;
    rsrc_mgr_spec_prop_list_head = m_;
    kvqd_flags |= KVQD_F_IP_STATUS | KVQD_F_NODE_STATUS;
  }
  // The list head is cleared before the manager is torn down, so nothing can reach it through the
  // list afterwards.
  ~IpManager() {
    rsrc_mgr_spec_prop_list_head = nullptr;
    kvq_free_rm_rt(m_);
    cdef_reset_all();
  }
  rsrc_mgr_ctrl *rm() { return m_; }
  // The messages queued since the last call, each whole.
  std::vector<std::vector<uint8_t>> take() {
    std::vector<std::vector<uint8_t>> out;
    rsrc_mgr_rt *rt = rm_rt(m_);
    // The bytes are copied out before the queue is freed, so the result does not depend on the
    // transmit blocks.
    for (xmit_cb_t *x = rt->sendq.head; x; x = x->next)
      for (uint32_t i = 0; i < x->slots_used; ++i) {  // a block may gather several messages
        const uint8_t *b = static_cast<const uint8_t *>(x->slots[i].buf);
        out.emplace_back(b, b + x->slots[i].length);
      }
    free_xcb_queue(&rt->sendq);
    // Reset along with the queue, so that later framing cannot add to a block that has just been
    // freed.
    rt->last_framed = nullptr;
    return out;
  }

 private:
  std::vector<rsrc_mgr_ctrl *> rms_;
  rsrc_mgr_ctrl *m_ = nullptr;
};

// What a type-1 status message says, read as the manager protocol lays it out: the node and,
// per address, its text and whether it is up.
struct IpReport {
  uint64_t node = 0;
  std::vector<std::pair<std::string, bool>> addrs;
  // Equality and PrintTo let the test framework compare whole lists of reports and print the node
  // and addresses when they differ.
  bool operator==(const IpReport &) const = default;
  friend void PrintTo(const IpReport &r, std::ostream *os) {
    *os << std::hex << "node 0x" << r.node << std::dec;
    for (const auto &[a, up] : r.addrs) *os << " " << a << (up ? " up" : " down");
  }
};
// Keeps messages with code 0x1007 at offset 4 and type 1 at offset 20, and skips the rest. The
// data starts at 32 with its length at 28; a message shorter than that length claims is skipped
// too.
std::vector<IpReport> ip_reports(const std::vector<std::vector<uint8_t>> &msgs) {
  std::vector<IpReport> out;
  for (const auto &m : msgs) {
    vn::Reader r(m, vn::host_order());
    uint16_t code = 0;
    uint32_t type = 0, len = 0;
    if (!r.peek_at(4, code) || code != 0x1007 || !r.peek_at(20, type) || type != 1 || !r.peek_at(28, len)) continue;
    std::vector<uint8_t> d;
    if (!r.seek(32) || m.size() < 32 + size_t(len)) continue;
    d.assign(m.begin() + 32, m.begin() + 32 + len);
    vn::Reader dr(d, vn::host_order());
    IpReport rep;
    uint32_t n = 0;
    EXPECT_TRUE(dr.peek_at(0, rep.node) && dr.peek_at(8, n));
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t up = 0, at = 0;
      // The table starts at byte 16 of the data with 8 bytes per address: its state, then the
      // offset of its text from the start of the data. For i = 1 these are read at 24 and 28.
      EXPECT_TRUE(dr.peek_at(16 + 8 * i, up) && dr.peek_at(20 + 8 * i, at));
      std::string text;
      for (uint32_t k = at; k < d.size() && d[k]; ++k) text.push_back(char(d[k]));
      // An address text with its NUL must fit in 32 bytes.
      EXPECT_LE(text.size() + 1, 32u);
      rep.addrs.emplace_back(text, up == 1);
    }
    out.push_back(rep);
  }
  return out;
}

// The message types of the status messages (0x1007) among them, in order.
std::vector<uint32_t> status_types(const std::vector<std::vector<uint8_t>> &msgs) {
  std::vector<uint32_t> out;
  for (const auto &m : msgs) {
    uint16_t code = 0;
    uint32_t type = 0;
    vn::Reader r(m, vn::host_order());
    // Unlike ip_reports(), this keeps every type, so the order of address reports (1) and node
    // states (6) can be checked.
    if (r.peek_at(4, code) && code == 0x1007 && r.peek_at(20, type)) out.push_back(type);
  }
  return out;
}

// Stores addresses in network byte order, the same form ip() gives, so a test can name one in text
// and have it match the table.
vn::di::OwnedEntry with_addrs(uint64_t id, const std::string &name, std::vector<const char *> addrs, uint16_t level = 16) {
  vn::di::OwnedEntry e = managed(id, name, 0, level);
  for (const char *a : addrs) {
    in_addr x{};
    inet_pton(AF_INET, a, &x);
    e.addrs.push_back(x.s_addr);
  }
  return e;
}
uint32_t ip(const char *a) {
  in_addr x{};
  inet_pton(AF_INET, a, &x);
  return x.s_addr;
}

TEST_F(PciDM, AddressStatesReachTheManagersThatAskForThem) {
  IpManager mgr;
  EXPECT_FALSE(dm_status_active()) << "no status before the domain's messaging starts";
  domain({with_addrs(0x0102030405060708ull, "m1", {"10.0.0.1", "10.0.0.2"}), with_addrs(0x22, "m2", {"10.0.0.9"})});
  pci_init_prm_DM();
  ASSERT_TRUE(dm_status_active());
  const IpReport m1_down{0x0102030405060708ull, {{"10.0.0.1", false}, {"10.0.0.2", false}}};
  const auto added = mgr.take();
  EXPECT_EQ(ip_reports(added), (std::vector<IpReport>{m1_down, {0x22, {{"10.0.0.9", false}}}}))
      << "each node added reports its addresses";
  EXPECT_EQ(status_types(added), (std::vector<uint32_t>{1, 6, 1, 6})) << "and its state";

  const uint32_t m1 = 1 | PRM_TOKEN_DD;
  // The table lists m2 at level 16. The override makes the library report 6, so m2's address event
  // below is ignored.
  fake.level[2 | PRM_TOKEN_DD] = 6;
  struct Case {
    const char *what;
    uint32_t token;
    const char *addr;
    int state;
    std::vector<IpReport> told;
  } cases[] = {
      {"up: that address alone", m1, "10.0.0.1", 1, {{0x0102030405060708ull, {{"10.0.0.1", true}}}}},
      {"told again: told again", m1, "10.0.0.1", 1, {{0x0102030405060708ull, {{"10.0.0.1", true}}}}},
      {"not one of its addresses", m1, "10.0.0.3", 1, {}},
      {"a state that is neither", m1, "10.0.0.2", 2, {}},
      {"a peer below level 7", 2 | PRM_TOKEN_DD, "10.0.0.9", 1, {}},
      {"a management server", 1 | PRM_TOKEN_MN, "10.0.0.1", 0, {}},
      {"a node outside the table", 7 | PRM_TOKEN_DD, "10.0.0.1", 1, {}},
      {"down", m1, "10.0.0.2", 0, {{0x0102030405060708ull, {{"10.0.0.2", false}}}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const uint32_t a = ip(k.addr);
    prm_ip_stat_callback(k.token, &a, k.state);
    // take() empties the queue, so each case sees its own messages alone. A repeated state is
    // reported again, and an event that is not accepted leaves an empty list.
    EXPECT_EQ(ip_reports(mgr.take()), k.told);
  }
  // A manager asking for every node's states (its message type 2) gets the bits as they stand;
  // the layout is the one both sides share.
  kvq_send_ip_status(-1, nullptr, mgr.rm());
  auto msgs = mgr.take();
  ASSERT_EQ(msgs.size(), 2u);
  // After the cases above, m1 has its first address up and its second down. This compares the
  // whole message byte for byte, header included, and not just the decoded fields.
  EXPECT_EQ(msgs[0], engine_kit::fixture("daemon.1007.type1.up_down"));
  // Nobody asked: nothing is queued.
  kvqd_flags &= ~KVQD_F_IP_STATUS;
  const uint32_t a = ip("10.0.0.2");
  prm_ip_stat_callback(m1, &a, 1);
  kvq_send_ip_status(1, nullptr, nullptr);
  EXPECT_TRUE(mgr.take().empty());
}

// A peer below level 7 reports no address states: its addresses go up and down with the node.
TEST_F(PciDM, APeerBelowLevel7HasItsAddressesFollowTheNode) {
  IpManager mgr;
  domain({with_addrs(0x33, "m1", {"10.0.0.1", "10.0.0.2"}, 6)});
  pci_init_prm_DM();
  // Discards the reports made when the node was added, so the next take() shows just what the
  // reachable event causes.
  mgr.take();
  const uint32_t token = 1 | PRM_TOKEN_DD;
  fake.level[token] = 6;
  prm_callback(token, nullptr, PRM_STATUS_NODE_EVENT, PRM_RSN_REACHABLE, 0);
  // A single node event brings up both addresses in one report, though prm_ip_stat_callback() was
  // never called.
  EXPECT_EQ(ip_reports(mgr.take()), (std::vector<IpReport>{{0x33, {{"10.0.0.1", true}, {"10.0.0.2", true}}}}));
  prm_callback(token, nullptr, PRM_STATUS_NODE_EVENT, PRM_RSN_LOST, 0);
  EXPECT_EQ(ip_reports(mgr.take()), (std::vector<IpReport>{{0x33, {{"10.0.0.1", false}, {"10.0.0.2", false}}}}));
}

// A new table that lists the node again with a higher sequence number: the addresses both
// versions list keep their state, the library says what the new ones are, and the managers
// hear it once.
TEST_F(PciDM, AnUpdatedNodeKeepsTheStateOfTheAddressesItKeeps) {
  IpManager mgr;
  domain({with_addrs(0x44, "m1", {"10.0.0.1", "10.0.0.2"})});
  pci_init_prm_DM();
  const uint32_t a = ip("10.0.0.1");
  prm_ip_stat_callback(1 | PRM_TOKEN_DD, &a, 1);
  mgr.take();
  vn::di::OwnedEntry next = with_addrs(0x44, "m1", {"10.0.0.1", "10.0.0.3"});
  // The higher sequence number marks the entry as an update of the node already loaded, which is
  // recognised by its id 0x44.
  next.seq_no = 5;
  vn::di::Table t;
  t.type = vn::di::kManagedNodes;
  t.add(next);
  ASSERT_EQ(vn::di::write_table_file(cfg("vnkvq.mntbl.new"), t), 0);
  fake.up_addrs = {ip("10.0.0.1"), ip("10.0.0.3")};
  ASSERT_EQ(dcfg_request(0, 0, "new"), 0);
  EXPECT_EQ(ip_reports(mgr.take()), (std::vector<IpReport>{{0x44, {{"10.0.0.1", true}, {"10.0.0.3", true}}}}));
  EXPECT_EQ(dm_status_count(1), 2u);
}

}  // namespace
