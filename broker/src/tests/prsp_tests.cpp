// Answers of other brokers through the receive path: the engine makes the send-message blocks,
// the send pass hands them to a double of the messaging library, and the peers' kind-2 and
// kind-3 answers (records written by the independent encoder of peer_fixtures.py, in either
// byte order) come back through pci_receive, rcv_response and parse_response to the client.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd.h"
#include "kvqd_cmdsend.h"
#include "kvqd_cmdproc.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_cmdutils.h"
#include "kvqd_conn.h"
#include "kvqd_domain.h"
#include "kvqd_engine_later.h"
#include "kvqd_env.h"
#include "kvqd_kvq.h"
#include "kvqd_mnpd.h"
#include "kvqd_pci.h"
#include "kvqd_pci_rec.h"
#include "kvqd_pci_rsp.h"
#include "kvqd_reg.h"
#include "kvqd_peer.h"
#include "kvqd_sched.h"
#include "kvqd_utils.h"
#include "kvqd_utils_node.h"
#include "kvqd_vqp.h"
#include "kvqd_vqpfmt.h"
#include "kvqd_vqputils_cmd.h"
#include "kvqd_wire.h"
#include "pci_kit.h"
#include "prm_double.h"
#include "peer_double.h"
#include "vn/bytes.h"
#include "vn_e2e.h"

using cmdtest::replies;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string &h) {
  Bytes v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return v;
}

// Records from the independent encoder, one a line of "<order> key=value ...".
std::vector<Bytes> encode(const std::vector<std::string> &lines) {
  std::string in;
  for (const std::string &l : lines) in += l + "\n";
  const std::string file = ::testing::TempDir() + "prsp_records." + std::to_string(getpid()) + ".txt";
  FILE *f = std::fopen(file.c_str(), "w");
  std::fputs(in.c_str(), f);
  std::fclose(f);
  auto c = vn_e2e::sh("python3 " + vn_e2e::source("broker/peer/tests/peer_fixtures.py") + " records < " + file);
  std::remove(file.c_str());
  EXPECT_EQ(c.code, 0) << c.out;
  std::vector<Bytes> out;
  std::istringstream s(c.out);
  std::string h;
  while (s >> h) out.push_back(unhex(h));
  EXPECT_EQ(out.size(), lines.size());
  return out;
}

const char *other_order() { return vn::host_order() == vn::Order::little ? ">" : "<"; }
const char *own_order() { return vn::host_order() == vn::Order::little ? "<" : ">"; }

// Kind-2 packets of a responder writing in `order`: records back to back behind 8-byte heads,
// at most `room` payload bytes a packet, a head never split.
std::vector<Bytes> packets_of(const std::vector<Bytes> &records, const char *order, uint32_t room = 4024 - 48) {
  const vn::Order o = *order == '>' ? vn::Order::big : vn::Order::little;
  Bytes stream;
  std::vector<size_t> heads;
  for (const Bytes &r : records) {
    vn::Writer w(o);
    w.u32(static_cast<uint32_t>(r.size())).u32(0);
    heads.push_back(stream.size());
    stream.insert(stream.end(), w.data().begin(), w.data().end());
    stream.insert(stream.end(), r.begin(), r.end());
  }
  std::vector<Bytes> payloads(1);
  size_t h = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    if (h < heads.size() && heads[h] == i) {
      if (room - payloads.back().size() < 8) payloads.emplace_back();
      ++h;
    }
    if (payloads.back().size() == room) payloads.emplace_back();
    payloads.back().push_back(stream[i]);
  }
  std::vector<Bytes> out;
  for (size_t k = 0; k < payloads.size(); ++k) {
    vn::Writer w(o);
    w.u8(1).u8(*order == '>' ? 1 : 2).u8(1).u8(2).u32(0x5151).u64(99).u32(0x6161);
    w.u16(static_cast<uint16_t>(k + 1)).u16(static_cast<uint16_t>(payloads.size()));
    w.u32(static_cast<uint32_t>(payloads[k].size())).u16(0).u16(0).u16(0).zeros(14);
    Bytes p = w.take();
    p.insert(p.end(), payloads[k].begin(), payloads[k].end());
    out.push_back(std::move(p));
  }
  return out;
}

class Prsp : public pcikit::Fixture {
 public:
  prmdbl::Library fake;

  void SetUp() override {
    pci_reset();
    pci_rsp_reset();
    prmdbl::install(fake);
    wire();
    peer_domain(4, 2);
  }
  void TearDown() override {
    unwire();
    EXPECT_EQ(cmdtest::overruns, 0);
  }
  // A direct command of the file-system class to one node (0: every other node of the domain).
  cmd_trkng_blk_t *block(uint16_t to, uint32_t targets = 1, uint16_t code = 9) {
    cmd_trkng_blk_t *c = peerdbl::make_block(&session.lc, SCOPE_PD | RT_NODES, 64, targets, code, CTB_GENUS_DIRECT);
    if (to) {
      c->flags |= CTB_F_SINGLE_NODE;
      c->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(to));
    }
    return made(c);
  }
  // Sends the blocks; every packet is delivered. Returns the packets by node.
  std::vector<prmdbl::Out> send(const std::vector<cmd_trkng_blk_t *> &cs) {
    fake.out.clear();
    peerdbl::send_blocks(cs);
    pci_send_to_node();
    std::vector<prmdbl::Out> o = fake.out;
    for (const prmdbl::Out &p : o) prm_callback(p.token, p.tag, PRM_STATUS_DELIVERED, 0, 0);
    return o;
  }
  static const prmdbl::Out &to(const std::vector<prmdbl::Out> &o, uint32_t node) {
    for (const prmdbl::Out &p : o)
      if (p.token == node) return p;
    ADD_FAILURE() << "nothing went to node " << node;
    return o.front();
  }
  // Hands packets to the receive path as node `from` sent them.
  void receive(uint32_t from, const std::vector<Bytes> &packets) {
    for (const Bytes &p : packets) fake.inbox.push_back({from, p});
    prmdbl::receive_all();
  }
  // One answer line for the block that went to a node.
  static std::string line(const char *order, const prmdbl::Out &o, const std::string &rest) {
    return std::string(order) + " msg_index=" + std::to_string(o.index()) + " seq=" + std::to_string(o.seq()) + " " + rest;
  }
  uint32_t bad_count() const { return daemon_cntrs[46]; }
};

// ---- plain answers -------------------------------------------------------------------------------

TEST_F(Prsp, AnswersReachTheClientAndTheLastCarriesTheFlag) {
  cmd_trkng_blk_t *c = block(3);
  const auto o = send({c});
  ASSERT_EQ(o.size(), 1u);
  const auto recs = encode({line(own_order(), o[0], "code=9 error=0 flags=0 index=0 tflags=0 value=0 handles=1"),
                            line(own_order(), o[0], "code=9 error=0 flags=0 index=0 tflags=1 value=0 handles=2")});
  receive(3, packets_of({recs[0]}, own_order()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].cmd_id, 0x100u) << "the client's command id";
  EXPECT_EQ(replies[0].code_word & 0xFFFF, 9u);
  EXPECT_FALSE(replies[0].flag_word & RSP_F_FINAL) << "more to come";
  EXPECT_TRUE(live(c));
  receive(3, packets_of({recs[1]}, own_order()));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[1].flag_word & RSP_F_FINAL) << "the node's last answer of the command's only node";
  EXPECT_EQ(replies[1].rsp_size, 128u) << "the client sees the record up to the trailer";
  EXPECT_FALSE(live(c)) << "nothing more awaited";
  EXPECT_EQ(pci_rsp_stats.forwarded, 2u);
  EXPECT_EQ(pci_rsp_stats.bad, 0u);
}

// A record of a responder of the other byte order travels on in that order: the client's reply
// says so, and the fields rewritten for the client are written in it.
TEST_F(Prsp, AForeignOrderRecordKeepsItsOrder) {
  cmd_trkng_blk_t *c = block(4);
  const auto o = send({c});
  const auto recs = encode({line(other_order(), o[0], "code=9 error=0 flags=0 index=0 tflags=1 value=0 handles=1")});
  receive(4, packets_of(recs, other_order()));
  EXPECT_EQ(pci_rsp_stats.forwarded, 1u);
  EXPECT_FALSE(live(c));
  vqp_complete_response_queue();
  const xmit_cb_t *x = session.lc.replies.head;
  ASSERT_NE(x, nullptr);
  const auto *h = static_cast<const uint8_t *>(x->slots[1].buf);
  EXPECT_EQ(h[5], *other_order() == '>' ? 1 : 2) << "the reply's byte order";
  ASSERT_EQ(x->slots_used, 3u);
  const auto *r = static_cast<const uint8_t *>(x->slots[2].buf);
  const vn::Order fo = *other_order() == '>' ? vn::Order::big : vn::Order::little;
  EXPECT_EQ(vn::load_u32(r, fo), x->slots[2].length) << "word 0: the trailer's offset";
  EXPECT_EQ(vn::load_u32(r + 8, fo), 0x100u);
  EXPECT_EQ(vn::load_u32(r + 12, fo), RSP_F_FINAL);
  EXPECT_EQ(vn::load_u32(r + 52, fo), 0xFFFFFFFFu);
  EXPECT_EQ(vn::load_u32(r + 80, fo), 1u) << "the rest as the responder wrote it";
  cmdtest::reset_recording();  // the kit reads records in this machine's order only
}

// Three nodes answer a listing; "not found" reaches the client once, flagged last, and not at
// all (only as a terminator it may ignore) when another node found resources.
TEST_F(Prsp, NotFoundFromEveryNodeIsAnsweredOnce) {
  struct Case {
    const char *what;
    std::vector<int> found;  // per answering node 1, 3, 4 in answer order: 1 found, 0 not found
    std::vector<uint32_t> errors;  // what the client gets, in order
    uint32_t last_flags;           // flags word of the client's last record
  };
  const Case cases[] = {
      {"three not found", {0, 0, 0}, {0x40008u}, RSP_F_FINAL},
      {"one found first", {1, 0, 0}, {0u, 0x40008u}, RSP_F_FINAL | 0x2u},
      {"one found last", {0, 0, 1}, {0u}, RSP_F_FINAL},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    cmdtest::reset_recording();
    cmd_trkng_blk_t *c = block(0);
    const auto o = send({c});
    ASSERT_EQ(o.size(), 3u) << "nodes 1, 3, 4";
    const uint32_t from[3] = {1, 3, 4};
    for (int i = 0; i < 3; ++i) {
      const std::string rest = k.found[i] ? "code=9 error=0 flags=0 index=0 tflags=1 value=0 handles=1"
                                          : "code=9 error=0x40008 flags=0 index=0 tflags=1 value=0";
      receive(from[i], packets_of(encode({line(own_order(), to(o, from[i]), rest)}), own_order()));
    }
    ASSERT_EQ(replies.size(), k.errors.size());
    for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i].error, k.errors[i]) << i;
    EXPECT_EQ(replies.back().flag_word, k.last_flags);
    for (size_t i = 0; i + 1 < replies.size(); ++i) EXPECT_FALSE(replies[i].flag_word & RSP_F_FINAL);
    EXPECT_FALSE(live(c));
  }
}

TEST_F(Prsp, TheClientGetsTheCodeOfItsProtocolVersion) {
  // Code 15 goes out as itself; a client of version 20 asked it as code 59.
  struct Case {
    uint8_t version;
    uint32_t code;
  } cases[] = {{16, 15}, {19, 15}, {20, 59}, {22, 59}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.version);
    cmdtest::reset_recording();
    cmd_trkng_blk_t *c = block(3, 1, 15);
    c->version = k.version;
    const auto o = send({c});
    receive(3, packets_of(encode({line(own_order(), o[0], "code=15 error=0 flags=0 index=0 tflags=1 value=0")}),
                          own_order()));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code_word & 0xFFFF, k.code);
  }
}

// A record may span packets at any byte: it is parsed once, after its last byte.
TEST_F(Prsp, ARecordSpanningThreePacketsIsParsedOnceItIsWhole) {
  cmd_trkng_blk_t *c = block(3);
  const auto o = send({c});
  for (const char *order : {own_order(), other_order()}) {
    SCOPED_TRACE(order);
    cmdtest::reset_recording();
    const uint32_t before = pci_rsp_stats.records;
    const auto recs = encode({line(order, o[0], "code=9 error=0 flags=0 index=0 tflags=0 value=0 handles=10")});
    ASSERT_GT(recs[0].size(), 200u);
    const auto pkts = packets_of(recs, order, 120);
    ASSERT_EQ(pkts.size(), 3u);
    receive(3, {pkts[0], pkts[1]});
    EXPECT_EQ(pci_rsp_stats.records, before) << "not yet whole";
    receive(3, {pkts[2]});
    EXPECT_EQ(pci_rsp_stats.records, before + 1);
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(pci_rsp_stats.bad, 0u);
    cmdtest::reset_recording();  // the kit reads records in this machine's order only
  }
  EXPECT_TRUE(live(c)) << "no last answer yet";
}

// ---- what is dropped -----------------------------------------------------------------------------

TEST_F(Prsp, AnswersThatDoNotFitTheirBlocksAreDropped) {
  struct Case {
    const char *what;
    std::string rest;   // the record's fields, or "" for the raw bytes below
    uint32_t from;
    bool stale;         // dropped as stale (not counted bad)
    int cut = 0;        // bytes the record's head claims beyond what came
    int toff = -1;      // a trailer offset written over the encoder's
  };
  const Case cases[] = {
      {"answer from another node", "code=9 error=0 flags=0 index=0 tflags=1 value=0", 4, false},
      {"command index past the block", "code=9 error=0 flags=0 index=5 tflags=1 value=0", 3, false},
      {"trailer offset inside the head", "code=9 error=0 flags=0 index=0 tflags=1 value=0", 3, false, 0, 48},
      {"trailer offset past length - 24", "code=9 error=0 flags=0 index=0 tflags=1 value=0", 3, false, 0, 64},
      {"trailer offset none", "code=9 error=0 flags=0 index=0 tflags=1 value=0", 3, false, 0, -2},
      {"a record incomplete after the last packet", "code=9 error=0 flags=0 index=0 tflags=1 value=0", 3, false, 16},
      {"sequence number 0", "", 3, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    cmdtest::reset_recording();
    cmd_trkng_blk_t *c = block(3);
    const auto o = send({c});
    const std::string l = k.rest.empty() ? std::string(own_order()) + " msg_index=" + std::to_string(o[0].index()) +
                                               " seq=0 code=9 error=0 flags=0 index=0 tflags=1 value=0"
                                         : line(own_order(), o[0], k.rest);
    Bytes rec = encode({l})[0];
    if (k.toff != -1) vn::store_u32(rec.data() + 52, k.toff == -2 ? 0xFFFFFFFFu : uint32_t(k.toff), vn::host_order());
    auto pkts = packets_of({rec}, own_order());
    if (k.cut) vn::store_u32(pkts[0].data() + 48, static_cast<uint32_t>(rec.size() + k.cut), vn::host_order());
    const uint32_t bad = bad_count(), st = pci_rsp_stats.stale;
    receive(k.from, pkts);
    EXPECT_TRUE(replies.empty());
    EXPECT_TRUE(live(c)) << "its answer is still awaited";
    EXPECT_EQ(bad_count(), bad + (k.stale ? 0 : 1)) << "counted with the unrecognized messages";
    EXPECT_EQ(pci_rsp_stats.stale, st + (k.stale ? 1 : 0));
  }
}

// A block whose node was lost was failed (its sequence number set to 0): the node's late answer
// finds nothing and is dropped as stale.
TEST_F(Prsp, ALateAnswerFromALostNodeIsStale) {
  cmd_trkng_blk_t *c = block(3);
  fake.out.clear();
  peerdbl::send_blocks({c});
  pci_send_to_node();
  ASSERT_EQ(fake.out.size(), 1u);
  const prmdbl::Out o = fake.out[0];
  node(3)->flags = 0;  // the peer group failed it
  prm_callback(o.token, o.tag, PRM_STATUS_FAILED, PRM_RSN_UNREACHABLE, 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, 0x40007u);
  EXPECT_FALSE(live(c));
  node(3)->flags = NODE_F_UP;  // back before its answer arrives
  const uint32_t bad = bad_count();
  receive(3, packets_of(encode({line(own_order(), o, "code=9 error=0 flags=0 index=0 tflags=1 value=0")}), own_order()));
  EXPECT_EQ(replies.size(), 1u) << "nothing more for the client";
  EXPECT_EQ(pci_rsp_stats.stale, 1u);
  EXPECT_EQ(bad_count(), bad);
}

}  // namespace

namespace {

// ---- handle lists, redirects, batches, registrations -----------------------------------------

// A resource-level command to two resources of node 3: each handle-list entry answers for
// itself; the command's last answer is the one that leaves nothing outstanding.
TEST_F(Prsp, EachHandleListEntryIsAnsweredOnItsOwn) {
  cmd_trkng_blk_t *c = block(3, 1, 38);
  const vn_resource_handle_t rhs[] = {peerdbl::on_node(3, 1), peerdbl::on_node(3, 2)};
  ASSERT_EQ(cmdu_assign_rsrc_hndls(c, rhs, 2), 2u);
  const auto o = send({c});
  ASSERT_EQ(o.size(), 1u);
  const uint32_t bad = bad_count();
  const auto recs = encode({line(own_order(), o[0], "code=38 error=0 flags=0 index=1 tflags=1 value=0"),
                            line(own_order(), o[0], "code=38 error=0 flags=0 index=2 tflags=1 value=0"),
                            line(own_order(), o[0], "code=38 error=0 flags=0 index=1 tflags=1 value=0"),
                            line(own_order(), o[0], "code=38 error=0 flags=0 index=0 tflags=0 value=0"),
                            line(own_order(), o[0], "code=38 error=0 flags=0 index=0 tflags=1 value=0")});
  receive(3, packets_of({recs[0]}, own_order()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].flag_word & RSP_F_FINAL) << "the other resource's answer is awaited";
  receive(3, packets_of({recs[1]}, own_order()));
  receive(3, packets_of({recs[2]}, own_order()));
  EXPECT_EQ(replies.size(), 1u) << "an entry past the list, and an entry already done, are dropped";
  EXPECT_EQ(bad_count(), bad + 2);
  receive(3, packets_of({recs[3], recs[4]}, own_order()));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_FALSE(replies[1].flag_word & RSP_F_FINAL);
  EXPECT_TRUE(replies[2].flag_word & RSP_F_FINAL);
  EXPECT_FALSE(live(c));
}

TEST_F(Prsp, ARedirectSendsTheCommandOnToTheNodeNamed) {
  cmd_trkng_blk_t *c = block(3);
  c->flags = (c->flags & ~RT_NODES) | RT_PEER_DOMAINS;
  c->hops = 3;
  const auto o = send({c});
  ASSERT_EQ(o.size(), 1u);
  receive(3, packets_of(encode({line(own_order(), o[0], "code=9 error=0x40014 flags=0 index=0 tflags=3 value=" +
                                                         std::to_string(0x100000004ull))}),
                        own_order()));
  EXPECT_TRUE(replies.empty()) << "the client hears from the next node";
  const auto routed = peerdbl::take_routed();
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0], c);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c->select_data), 4u);
  EXPECT_EQ(pci_rsp_stats.bad, 0u);
}

// A member of a batch the responder did not carry out goes out again on its own; the others
// are answered as they come.
TEST_F(Prsp, ABatchMemberNotCarriedOutIsReissuedAlone) {
  cmd_trkng_blk_t *c = made(peerdbl::make_group(&session.lc, 3, SCOPE_PD | RT_NODES | CTB_F_CLASS_LEVEL, 9));
  c->flags |= CTB_F_SINGLE_NODE;
  c->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(3));
  const auto o = send({c});
  ASSERT_EQ(o.size(), 1u);
  const auto recs = encode({line(own_order(), o[0], "code=9 error=0 flags=0 index=0 tflags=1 value=0"),
                            line(own_order(), o[0], "code=9 error=0x10016 flags=0 index=1 tflags=1 value=0"),
                            line(own_order(), o[0], "code=9 error=0 flags=0 index=2 tflags=1 value=0")});
  receive(3, packets_of(recs, own_order()));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].cmd_id, 100u);
  EXPECT_EQ(replies[1].cmd_id, 102u);
  const auto routed = peerdbl::take_routed();
  ASSERT_EQ(routed.size(), 1u) << "the second command alone";
  EXPECT_EQ(routed[0]->target_count, 1u);
  EXPECT_EQ(routed[0]->targets[0].reply_id, 101u);
  made(routed[0]);
}

TEST_F(Prsp, ARegistrationsAnswerMustBeOneAndMarked) {
  cmd_trkng_blk_t *c = made(peerdbl::make_block(&session.lc, SCOPE_PD | RT_NODES, 64, 1, 3, CTB_GENUS_EVENT_REG));
  const auto o = send({c});
  ASSERT_EQ(o.size(), 3u) << "every other node";
  const uint32_t bad = bad_count();
  receive(1, packets_of(encode({line(own_order(), to(o, 1), "code=3 error=0 flags=0 index=0 tflags=1 value=0")}),
                        own_order()));
  EXPECT_EQ(bad_count(), bad + 1) << "a registration's answer carries bit 30";
  for (uint32_t n : {1u, 3u, 4u})
    receive(n, packets_of(encode({line(own_order(), to(o, n), "code=0x40000003 error=0 flags=0 index=0 tflags=1 value=0")}),
                          own_order()));
  EXPECT_FALSE(live(c)) << "every node answered";
  EXPECT_TRUE(replies.empty()) << "the registration's client is answered by this node";
}

}  // namespace

namespace {

// ---- registrations: select-and-monitor answers and events ------------------------------------

class PrspReg : public Prsp {
 public:
  std::vector<cmd_trkng_blk_t *> regs;
  void TearDown() override {
    for (cmd_trkng_blk_t *c : regs)
      if (live(c)) reg_free_event_reg(c);
    Prsp::TearDown();
  }
  // A client's registration on the file-system class (its registration id 0x55) that went to
  // node 3.
  cmd_trkng_blk_t *registration(uint32_t more_flags = 0) {
    cmd_trkng_blk_t *c = alloc_ctb(1, nullptr, 0, nullptr,
                                   CTB_F_CLIENT | RT_NODES | SCOPE_PD | CTB_F_REGISTERED | more_flags, "C");
    c->session = &session.lc;
    c->genus = CTB_GENUS_EVENT_REG;
    c->class_id = cmdtest::C_FS;
    c->version = 22;
    c->targets[0].cmd_code = 3;
    c->targets[0].reply_id = 7;
    xmit_cb_t *x = alloc_xcb(nullptr, 1, 64, 0);
    x->owner = c;
    x->slots_used = 1;
    x->slots[0].length = 64;
    auto *m = static_cast<uint8_t *>(x->slots[0].buf);
    std::memset(m, 0, 64);
    vn::store_u32(m, 64, vn::host_order());
    vn::store_u32(m + 4, 0x48000003u, vn::host_order());
    vn::store_u32(m + 12, 0x55, vn::host_order());
    c->cmd_buf = x;
    event_reg_t *er = reg_new_event_reg(c, nullptr, nullptr);
    add_node_to_reg_nlm(&er->nodes, 3, ER_F_TARGETS);
    regs.push_back(c);
    return made(c);
  }
  // A kind-3 answer: the 24-byte answer, then the name and identity of a failed one, or
  // handles at the list offset.
  static Bytes sami(const cmd_trkng_blk_t *reg, uint32_t status, uint32_t sub, const std::string &name,
                    const std::string &identity, uint32_t handles = 0) {
    vn::Writer w(vn::host_order());
    const uint16_t id_off = identity.empty() ? 0 : static_cast<uint16_t>(72 + name.size() + 1);
    w.u8(1).u8(vn::host_order() == vn::Order::big ? 1 : 2).u8(1).u8(3).u32(0x7171).u64(99).u32(0x7272);
    w.u16(1).u16(1).u32(24).u16(72).u16(status ? id_off : static_cast<uint16_t>(handles)).u16(0).zeros(14);
    w.u32(status).u32(reg->index).u32(reg->seq).u32(sub).u64(0);
    if (status) {
      w.cstr(name);
      if (!identity.empty()) w.cstr(identity);
    }
    for (uint32_t i = 0; i < handles; ++i) {
      const vn_resource_handle_t rh = peerdbl::on_node(3, 20 + i);
      w.bytes(&rh, sizeof rh);
    }
    return w.take();
  }
};

TEST_F(PrspReg, AFailedSelectAndMonitorAnswerIsAnErrorEvent) {
  struct Case {
    const char *what;
    uint32_t status;
    std::string identity;
    uint32_t error;
    const char *text;  // the start of the event's message
  };
  const Case cases[] = {
      {"manager terminated", 1, "", 0x4000Du, "[129]"},
      {"enumerate error", 2, "", 0x4000Eu, "[130]"},
      {"permission denied", 3, "", 0x40010u, "[135]"},
      {"permission denied to an identity", 3, "bob@n3", 0x40010u, "[215] bob@n3"},
      {"not available there, no redirect possible", 4, "", 0x40014u, "[156] n3"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    cmdtest::reset_recording();
    cmd_trkng_blk_t *r = registration();
    receive(3, {sami(r, k.status, 2, "fsys", k.identity)});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error, k.error);
    EXPECT_EQ(replies[0].text.rfind(k.text, 0), 0u) << replies[0].text;
    EXPECT_TRUE(live(r)) << "the registration stays";
  }
  const uint32_t bad = bad_count();
  cmd_trkng_blk_t *r = registration();
  receive(3, {sami(r, 9, 2, "fsys", "")});
  EXPECT_EQ(bad_count(), bad + 1) << "an unknown status";
}

TEST_F(PrspReg, MatchedResourcesJoinTheRegistrationOnlyFromItsNodes) {
  cmd_trkng_blk_t *r = registration();
  auto *er = static_cast<event_reg_t *>(r->genus_blk);
  receive(4, {sami(r, 0, 2, "", "", 2)});
  EXPECT_EQ(reg_erl_count(er), 0u) << "node 4 was not asked";
  receive(3, {sami(r, 0, 2, "", "", 2)});
  EXPECT_EQ(reg_erl_count(er), 2u);
  receive(3, {sami(r, 0, 5, "", "", 1)});
  EXPECT_EQ(reg_erl_count(er), 1u) << "sub-kind 5 removes";
  peerdbl::take_routed();
}

// An event of a peer for a registration of this node goes to the registration's client under
// the client's own registration id.
TEST_F(PrspReg, AnEventReachesTheRegistrationsClient) {
  cmd_trkng_blk_t *r = registration();
  const std::string base = std::string(own_order()) + " msg_index=0 seq=" + std::to_string(r->seq) +
                           " code=0x20000030 error=0 flags=0 index=0 tflags=0 value=0 fixed=104 handle_at=60 word16=";
  receive(3, packets_of(encode({base + std::to_string(r->index)}), own_order()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].code_word, 0x20000030u);
  EXPECT_EQ(replies[0].cmd_id, 0x55u);
  receive(3, packets_of(encode({base + std::to_string(r->index + 1)}), own_order()));
  EXPECT_EQ(replies.size(), 1u) << "an event for no registration is stale";
  receive(4, packets_of(encode({base + std::to_string(r->index)}), own_order()));
  EXPECT_EQ(replies.size(), 1u) << "so is one from a node the registration did not go to";
  EXPECT_EQ(pci_rsp_stats.stale, 2u);
  // Redirected: the suspension reaches the client; a plain redirected event only moves it.
  const std::string moved = std::string(own_order()) + " msg_index=0 seq=" + std::to_string(r->seq) +
                            " code=0x20000030 flags=0 index=0 tflags=2 value=" + std::to_string(0x100000004ull) +
                            " fixed=104 handle_at=60 word16=" + std::to_string(r->index) + " error=";
  receive(3, packets_of(encode({moved + "0x40015", moved + "0"}), own_order()));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].error, 0x40015u);
}

}  // namespace

namespace {

// ---- blocks the node cannot take: registrations and the internal commands ------------------

TEST_F(PrspReg, ARegistrationsLostNodeIsReportedAndLeavesItsMaps) {
  cmd_trkng_blk_t *r = registration(CTB_F_CLASS_LEVEL);
  r->flags |= CTB_F_SINGLE_NODE;
  r->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(3));
  auto *er = static_cast<event_reg_t *>(r->genus_blk);
  remove_node_from_reg_nlm(&er->nodes, 3, ER_F_TARGETS);
  fake.out.clear();
  peerdbl::send_blocks({r});
  pci_send_to_node();
  ASSERT_EQ(fake.out.size(), 1u);
  EXPECT_TRUE(check_node_in_reg_nlm(&er->nodes, 3, ER_F_TARGETS)) << "sent there";
  node(3)->flags = 0;
  prm_callback(fake.out[0].token, fake.out[0].tag, PRM_STATUS_FAILED, PRM_RSN_UNREACHABLE, 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, 0x40011u) << "the node left";
  EXPECT_FALSE(check_node_in_reg_nlm(&er->nodes, 3, ER_F_TARGETS));
  EXPECT_EQ(r->outstanding, 0u);
  EXPECT_TRUE(live(r)) << "the registration stays";
}

// A validation of handles made for a client's command: that command answers each handle of
// the validation with the node's error, the last one flagged.
TEST_F(Prsp, AValidationForAnotherCommandAnswersItsHandles) {
  cmd_trkng_blk_t *parent = made(alloc_ctb(1, nullptr, 0, nullptr, CTB_F_CLIENT | SCOPE_PD, "C"));
  parent->session = &session.lc;
  parent->genus = CTB_GENUS_VALRH;
  parent->class_id = cmdtest::C_FS;
  parent->targets[0].cmd_code = 25;
  parent->targets[0].reply_id = 0x300;
  parent->outstanding = 1;
  cmd_trkng_blk_t *v = made(alloc_ctb(1, nullptr, 0, nullptr,
                                      CTB_F_INTERNAL | 0x4u | CTB_F_CLASS_LEVEL | RT_NODES | SCOPE_PD | CTB_F_SINGLE_NODE,
                                      "C"));
  v->genus = CTB_GENUS_DIRECT;
  v->class_id = cmdtest::C_FS;
  v->version = 22;
  v->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(3));
  v->origin_index = parent->index;
  v->origin_seq = parent->seq;
  v->targets[0].cmd_code = 25;
  xcb_slot_t *s = vqp_get_next_cmd_buf(v, 56, 1);
  vn::Writer w(vn::host_order());
  w.u32(56).u32(0x4001).u32(2);
  const vn_resource_handle_t rhs[] = {peerdbl::on_node(3, 1), peerdbl::on_node(3, 2)};
  w.bytes(rhs, sizeof rhs).zeros(4);
  std::memcpy(s->buf, w.data().data(), 56);
  s->length = 56;
  vqp_make_cmd_grp_pkt_hdr(v);
  fake.out.clear();
  peerdbl::send_blocks({v});
  pci_send_to_node();
  ASSERT_EQ(fake.out.size(), 1u);
  node(3)->flags = 0;
  prm_callback(fake.out[0].token, fake.out[0].tag, PRM_STATUS_FAILED, PRM_RSN_UNREACHABLE, 0);
  ASSERT_EQ(replies.size(), 2u);
  for (const auto &r : replies) {
    EXPECT_EQ(r.error, 0x40007u);
    EXPECT_EQ(r.cmd_id, 0x300u);
  }
  EXPECT_FALSE(replies[0].flag_word & RSP_F_FINAL);
  EXPECT_TRUE(replies[1].flag_word & RSP_F_FINAL);
  EXPECT_FALSE(live(parent));
  EXPECT_FALSE(live(v));
}

}  // namespace

namespace {

// ---- handle fetches -----------------------------------------------------------------------------

// A client's command waits for the handles an internal enumerate fetches from node 3; the
// node's answer gives the command its handles, or its error.
class PrspFetch : public Prsp {
 public:
  cmd_trkng_blk_t *fetching = nullptr, *enumerate = nullptr;
  void start() {
    fetching = made(alloc_ctb(1, nullptr, 0, nullptr, CTB_F_CLIENT | SCOPE_PD | RT_NODES | CTB_F_HFETCH, "C"));
    fetching->session = &session.lc;
    fetching->genus = CTB_GENUS_DIRECT;
    fetching->class_id = cmdtest::C_FS;
    fetching->version = 22;
    fetching->targets[0].cmd_code = 10;  // a query of attributes by select string
    fetching->targets[0].reply_id = 0x400;
    enumerate = made(peerdbl::make_block(nullptr, CTB_F_INTERNAL | CTB_F_ENUM_FETCH | CTB_F_CLASS_LEVEL | SCOPE_PD | RT_NODES,
                                         64, 1, 9, CTB_GENUS_DIRECT));
    enumerate->session = nullptr;
    enumerate->origin_index = fetching->index;
    enumerate->origin_seq = fetching->seq;
    enumerate->flags |= CTB_F_SINGLE_NODE;
    enumerate->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(3));
  }
};

TEST_F(PrspFetch, TheNodesHandlesGoToTheWaitingCommand) {
  start();
  const auto o = send({enumerate});
  ASSERT_EQ(o.size(), 1u);
  receive(3, packets_of(encode({line(own_order(), o[0], "code=9 error=0 flags=0 index=0 tflags=1 value=0 handles=2 handle_node=3")}),
                        own_order()));
  EXPECT_FALSE(live(enumerate)) << "its one answer came";
  EXPECT_TRUE(replies.empty()) << "nothing for the client yet: its command goes on";
  EXPECT_FALSE(fetching->flags & CTB_F_HFETCH);
  const auto *remote = static_cast<const rsrc_handle_list_t *>(fetching->hlist[1]);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->used, 2u) << "both handles, to node 3";
  EXPECT_EQ(remote->entries[0].node, 3);
}

TEST_F(PrspFetch, APermissionDeniedToAnIdentityNamesItAndTheNode) {
  start();
  const auto o = send({enumerate});
  receive(3, packets_of(encode({line(own_order(), o[0], "code=9 error=0x40010 flags=0 index=0 tflags=1 value=0 denied=bob@n3")}),
                        own_order()));
  EXPECT_FALSE(live(enumerate));
  ASSERT_GE(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, 0x40010u);
  EXPECT_EQ(replies[0].cmd_id, 0x400u);
  EXPECT_EQ(replies[0].text.rfind("[215] bob@n3", 0), 0u) << replies[0].text;
  EXPECT_NE(replies[0].text.find("n3"), std::string::npos);
  EXPECT_TRUE(replies.back().flag_word & RSP_F_FINAL) << "the fetch ends the command";
}

TEST(PrspArgs, TheDeniedIdentityOfAFetchError) {
  struct Case {
    const char *what;
    std::string fields;
    uint32_t scope;
    int want;
    const char *identity;
  };
  const Case cases[] = {
      {"a text argument", "denied=alice", SCOPE_PD, 1, "alice"},
      {"no error data", "", SCOPE_PD, 0, ""},
      {"a block of no peer scope", "denied=alice", SCOPE_LOCAL, -1, ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    for (const char *order : {own_order(), other_order()}) {
      const Bytes r = encode({std::string(order) + " msg_index=1 seq=1 code=9 error=0x40010 flags=0 index=0 tflags=1 value=0 " +
                              k.fields})[0];
      cmd_trkng_blk_t c{};
      c.flags = k.scope;
      std::string node, identity;
      const int cnv = std::string(order) == own_order() ? 0 : (*order == '>' ? 1 : 2);
      EXPECT_EQ(get_fetch_error_args(&c, r.data(), static_cast<uint32_t>(r.size()), cnv, 3, &node, &identity), k.want);
      EXPECT_EQ(identity, k.identity);
      if (k.want == 1) {
        EXPECT_EQ(node, "Unknown_Node_Name") << "no peer domain loaded here";
      }
    }
  }
}

}  // namespace

namespace {

// ---- both sides ---------------------------------------------------------------------------------

// The responder's side of this daemon answers the command as a peer's: its reply record (the
// class error reply with its trailer) is packed as a response message and sent; that message,
// received back, answers the client.
TEST_F(Prsp, AResponseMessageOfTheResponderSideAnswersTheClient) {
  cmd_trkng_blk_t *c = block(3);
  const auto o = send({c});
  ASSERT_EQ(o.size(), 1u);
  log_conn_cb_t *lc = pci_peer_conn(0, 3);
  ASSERT_NE(lc, nullptr);
  cmd_trkng_blk_t *r = alloc_ctb(1, nullptr, 0, nullptr, SCOPE_PD, "C");
  r->session = lc;
  r->class_id = cmdtest::C_FS;
  r->targets[0].cmd_code = 9;
  r->targets[0].reply_id = 0x99;
  r->origin_index = o[0].index();
  r->origin_seq = o[0].seq();
  cmd_err_desc_t *ced = vqp_make_ced("C", 124, nullptr);
  ASSERT_NE(cmd_vgf_funcs[9].class_error_reply(r, 0, 1, nullptr, 0x40008, nullptr, ced, 0, 0), nullptr);
  std::free(ced);
  cmdtest::free_block(r);
  fake.out.clear();
  pci_packet_rsp(lc);
  pci_send_to_node();
  ASSERT_EQ(fake.out.size(), 1u);
  EXPECT_EQ(fake.out[0].token, 3u);
  EXPECT_EQ(fake.out[0].bytes[3], 2) << "a response message";
  const Bytes answer = fake.out[0].bytes;
  prm_callback(fake.out[0].token, fake.out[0].tag, PRM_STATUS_DELIVERED, 0, 0);
  receive(3, {answer});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, 0x40008u);
  EXPECT_EQ(replies[0].cmd_id, 0x100u);
  EXPECT_EQ(replies[0].text, "[124]");
  EXPECT_TRUE(replies[0].flag_word & RSP_F_FINAL) << "the responder marked it its last";
  EXPECT_FALSE(live(c));
}

}  // namespace

namespace {

// A registration globalized in the peer domain whose serving node is lost: its client hears
// that monitoring is suspended there, and the registration moves on after the redirect delay.
TEST_F(PrspReg, AGlobalizedRegistrationsLostNodeIsReportedAndMovedOn) {
  cmd_trkng_blk_t *r = registration(CTB_F_CLASS_LEVEL);
  r->flags = (r->flags & ~RT_NODES) | RT_PEER_DOMAINS | CTB_F_SINGLE_NODE;
  r->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(3));
  auto *er = static_cast<event_reg_t *>(r->genus_blk);
  remove_node_from_reg_nlm(&er->nodes, 3, ER_F_TARGETS);
  er->serving = 3;
  fake.out.clear();
  peerdbl::send_blocks({r});
  pci_send_to_node();
  ASSERT_EQ(fake.out.size(), 1u);
  node(3)->flags = 0;
  prm_callback(fake.out[0].token, fake.out[0].tag, PRM_STATUS_FAILED, PRM_RSN_UNREACHABLE, 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error, 0x40015u) << "monitoring suspended on the node";
  EXPECT_FALSE(check_node_in_reg_nlm(&er->nodes, 3, ER_F_TARGETS));
  while (peerdbl::run_sched()) {
  }
  EXPECT_TRUE(live(r));
  peerdbl::take_routed();
}

}  // namespace

namespace {

// A select-and-monitor command's final acknowledgement settles its message; one from another
// node, or a second one, settles nothing.
TEST_F(PrspReg, TheFinalAcknowledgementSettlesTheCommand) {
  cmd_trkng_blk_t *c = made(peerdbl::make_block(&session.lc, SCOPE_PD | RT_NODES, 64, 1, 9, 6));
  c->flags |= CTB_F_SINGLE_NODE;
  c->select_data = reinterpret_cast<void *>(static_cast<uintptr_t>(3));
  const auto o = send({c});
  ASSERT_EQ(o.size(), 1u);
  EXPECT_TRUE(live(c)) << "the acknowledgement is awaited";
  auto ack = [&](uint32_t index, uint32_t seq) {
    vn::Writer w(vn::host_order());
    w.u8(1).u8(vn::host_order() == vn::Order::big ? 1 : 2).u8(1).u8(3).u32(0x7171).u64(99).u32(0x7272);
    w.u16(1).u16(1).u32(24).u16(0).u16(0).u16(0).zeros(14);
    w.u32(0).u32(index).u32(seq).u32(7).u64(0);
    return w.take();
  };
  receive(4, {ack(o[0].index(), o[0].seq())});
  EXPECT_TRUE(live(c)) << "node 4 was not asked";
  receive(3, {ack(o[0].index(), o[0].seq())});
  EXPECT_FALSE(live(c));
  const uint32_t stale = pci_rsp_stats.stale;
  receive(3, {ack(o[0].index(), o[0].seq())});
  EXPECT_EQ(pci_rsp_stats.stale, stale + 1);
}

}  // namespace

namespace {

// A globalized command whose node is lost waits for its redirect; the node's late answer in
// the meantime is stale, and the redirect still sends the command on.
TEST_F(Prsp, ALateAnswerDuringARedirectIsStale) {
  cmd_trkng_blk_t *c = block(3);
  c->flags = (c->flags & ~RT_NODES) | RT_PEER_DOMAINS;
  c->hops = 3;
  fake.out.clear();
  peerdbl::send_blocks({c});
  pci_send_to_node();
  ASSERT_EQ(fake.out.size(), 1u);
  const prmdbl::Out o = fake.out[0];
  node(3)->flags = 0;
  prm_callback(o.token, o.tag, PRM_STATUS_FAILED, PRM_RSN_UNREACHABLE, 0);
  EXPECT_TRUE(replies.empty()) << "redirected, not answered";
  node(3)->flags = NODE_F_UP;
  receive(3, packets_of(encode({line(own_order(), o, "code=9 error=0 flags=0 index=0 tflags=1 value=0")}), own_order()));
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(pci_rsp_stats.stale, 1u);
  while (peerdbl::run_sched()) {
  }
  const auto routed = peerdbl::take_routed();
  ASSERT_EQ(routed.size(), 1u) << "the redirect took it on";
  EXPECT_EQ(routed[0], c);
}

}  // namespace

namespace {

// ---- a class command answered here and by the other nodes -----------------------------------

// A listing of every node: this node's manager and nodes 1, 3 and 4 each answer once, in any
// order. The nodes' forwarded answers must not make the manager's answer one too many (the
// manager's connection would close and the command never end), nor keep the manager's loss
// from answering the command.
class PrspAndManager : public Prsp {
 public:
  rsrc_mgr_ctrl rm{};
  rsrc_class_ctrl *cc = nullptr;
  void SetUp() override {
    Prsp::SetUp();
    rm.rm_strings[0] = "VN.FsRM";
    rm.rm.rm_name = rm.rm_strings[0].data();
    rm.rm.rm_ID = 7;
    rm.rm_socket = rm.rm_cmd_output = -1;
    cc = rsrc_class_ctrl_ptrs[cmdtest::C_FS];
    cc->owner = &rm;
  }
  void TearDown() override {
    cc->owner = nullptr;
    Prsp::TearDown();
  }
  // The enumerate, expecting this node's one answer (as routing counts it) and the nodes'.
  cmd_trkng_blk_t *sent_here_and_there(std::vector<prmdbl::Out> &o) {
    cmd_trkng_blk_t *c = block(0);
    c->flags |= CTB_F_CLASS_LEVEL;
    c->outstanding = 1;
    c->targets[0].outstanding = 1;
    o = send({c});
    c->flags |= CTB_F_SENT;
    ctb_note_sent_to_rm(&rm, c);
    return c;
  }
  // The manager's last answer, no handles.
  int manager_answers(const cmd_trkng_blk_t *c) {
    vn::Writer w(kvqw::kOrder);
    w.u32(kvqw::msg_word(3, 56)).u16(0x4007).u16(1).u32(c->index).u32(0).u32(0);
    w.u16(2).u16(0).u32(cmdtest::C_FS).u32(0).u64(0);
    w.u32(0xFFFFFFFFu).u32(0).u32(0).u32(0);
    const Bytes b = w.take();
    kvqw::Msg msg{0, 0, static_cast<uint32_t>(b.size()), kvqw::kResponse, vn::Reader(b, kvqw::kOrder)};
    return kvq_process_response(&rm, msg);
  }
  void nodes_answer(const std::vector<prmdbl::Out> &o) {
    for (uint32_t n : {1u, 3u, 4u})
      receive(n, packets_of(encode({line(own_order(), to(o, n), "code=9 error=0 flags=0 index=0 tflags=1 value=0 handles=1")}),
                            own_order()));
  }
};

TEST_F(PrspAndManager, EachAnswerCountsOnceWhateverComesFirst) {
  enum Step { kNodes, kManager, kManagerGone };
  struct Case {
    const char *what;
    std::vector<Step> steps;
    uint32_t last_error;  // of the client's last record
  };
  const Case cases[] = {
      {"the manager first", {kManager, kNodes}, 0},
      {"the nodes first", {kNodes, kManager}, 0},
      {"the nodes, then the manager goes", {kNodes, kManagerGone}, 0x4000Cu},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    cmdtest::reset_recording();
    std::vector<prmdbl::Out> o;
    cmd_trkng_blk_t *c = sent_here_and_there(o);
    ASSERT_EQ(o.size(), 3u) << "nodes 1, 3, 4";
    for (Step s : k.steps) {
      if (s == kNodes) nodes_answer(o);
      if (s == kManager) {
        EXPECT_EQ(manager_answers(c), 0) << "an answer the command awaits";
      }
      if (s == kManagerGone) cmdu_rm_gone(&rm);
    }
    vqp_complete_response_queue();
    ASSERT_EQ(replies.size(), 4u);
    for (size_t i = 0; i + 1 < replies.size(); ++i) EXPECT_FALSE(replies[i].flag_word & RSP_F_FINAL) << i;
    EXPECT_TRUE(replies.back().flag_word & RSP_F_FINAL);
    EXPECT_EQ(replies.back().error, k.last_error);
    EXPECT_FALSE(live(c)) << "the command ended";
    cmdu_rm_gone(&rm);
  }
}

}  // namespace
